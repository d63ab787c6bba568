/*
 * cypher_fe_support.cpp: the few backend routines the Cypher lexer and
 * parser call, for running them outside the server (unit tests, fuzzer).
 *
 * cy_error throws a CyError instead of raising a server error; the parser
 * holds no C++ object with a destructor, so unwinding through it is safe.
 * Lists grow as the server's do; the stack check measures the real stack
 * from a base the caller sets, as the server measures from its own.
 */
#include "cypher_fe_support.h"

extern "C" {
#include "mb/pg_wchar.h"
}

#include <cstdarg>
#include <cstddef>

#undef vsnprintf

namespace {

char       *stack_base;

}   /* namespace */

void
cypher_fe_set_stack_base(char *base)
{
    stack_base = base;
}

List *
lappend(List *list, void *datum)
{
    if (list == NIL)
    {
        list = (List *) palloc(offsetof(List, initial_elements) + 4 * sizeof(ListCell));
        list->type = T_List;
        list->length = 0;
        list->max_length = 4;
        list->elements = list->initial_elements;
    }
    else if (list->length == list->max_length)
    {
        ListCell   *cells = (ListCell *) palloc(sizeof(ListCell) * list->max_length * 2);

        memcpy(cells, list->elements, sizeof(ListCell) * list->length);
        list->elements = cells;
        list->max_length *= 2;
    }
    list->elements[list->length++].ptr_value = datum;
    return list;
}

List *
list_make1_impl(NodeTag t, ListCell datum1)
{
    List       *l = lappend(NIL, datum1.ptr_value);

    l->type = t;
    return l;
}

List *
list_concat(List *list1, const List *list2)
{
    if (list2 == NIL)
        return list1;
    for (int i = 0; i < list2->length; i++)
        list1 = lappend(list1, list2->elements[i].ptr_value);
    return list1;
}

extern "C" void
check_stack_depth(void)
{
    char        here;

    if (stack_base != nullptr && stack_base - &here > 1024 * 1024)
        throw CyError{"54001", 0, "stack depth limit exceeded"};
}

void
pg_unicode_to_server(pg_wchar c, unsigned char *s)
{
    /* the tests' server encoding is UTF-8 */
    unicode_to_utf8(c, s);
    s[unicode_utf8len(c)] = '\0';
}

void
cy_error(CyCtx *cx, const char *sqlstate, int bytepos, const char *fmt, ...)
{
    char        msg[1024];
    va_list     ap;
    int         len = (int) strlen(cx->query);
    int         chars = 0;

    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    if (bytepos < 0)
        bytepos = 0;
    if (bytepos > len)
        bytepos = len;
    for (int i = 0; i < bytepos; i++)
        if ((((unsigned char) cx->query[i]) & 0xC0) != 0x80)
            chars++;
    throw CyError{sqlstate, chars + 1, msg};
}
