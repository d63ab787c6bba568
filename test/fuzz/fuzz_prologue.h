/*
 * fuzz_prologue.h: what every standalone libFuzzer target of a server
 * parser needs around it: the memory functions the parser calls, backed by
 * malloc and released together after each input (as the call's memory
 * context would be), a string buffer, and the invariant check that stops
 * the run.
 *
 * Include once per target, after the parser's own header (it brings in the
 * server's StringInfo and palloc declarations); it defines those functions.
 */
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

extern "C" {
#include "lib/stringinfo.h"
}

/* The C library's formatting, not libpgport's, which is not linked. */
#undef vsnprintf
#undef snprintf
#undef fprintf

namespace fuzz {

inline std::vector<void *> allocations;

inline void *
track(void *p)
{
    if (p == nullptr)
        abort();
    allocations.push_back(p);
    return p;
}

/* Call after each input: everything the parser allocated goes at once. */
inline void
release_all()
{
    for (void *p : allocations)
        free(p);
    allocations.clear();
}

inline void
check(bool cond, const char *what)
{
    if (!cond)
    {
        fprintf(stderr, "invariant violated: %s\n", what);
        abort();
    }
}

}                               /* namespace fuzz */

extern "C" {

void *
palloc(Size size)
{
    return fuzz::track(malloc(size ? size : 1));
}

void *
palloc0(Size size)
{
    return fuzz::track(calloc(1, size ? size : 1));
}

void *
repalloc(void *pointer, Size size)
{
    for (size_t i = fuzz::allocations.size(); i-- > 0;)
        if (fuzz::allocations[i] == pointer)
        {
            void       *p = realloc(pointer, size ? size : 1);

            if (p == nullptr)
                abort();
            fuzz::allocations[i] = p;
            return p;
        }
    abort();
}

void
pfree(void *pointer)
{
    (void) pointer;             /* released with the rest of the input's */
}

char *
pstrdup(const char *in)
{
    size_t      n = strlen(in);
    char       *p = (char *) palloc(n + 1);

    memcpy(p, in, n + 1);
    return p;
}

char *
pnstrdup(const char *in, Size size)
{
    size_t      n = strnlen(in, size);
    char       *p = (char *) palloc(n + 1);

    memcpy(p, in, n);
    p[n] = '\0';
    return p;
}

char *
psprintf(const char *fmt, ...)
{
    va_list     ap;

    va_start(ap, fmt);
    int         n = vsnprintf(nullptr, 0, fmt, ap);

    va_end(ap);
    char       *p = (char *) palloc(n + 1);

    va_start(ap, fmt);
    vsnprintf(p, n + 1, fmt, ap);
    va_end(ap);
    return p;
}

void
initStringInfo(StringInfo s)
{
    s->maxlen = 64;
    s->data = (char *) palloc(s->maxlen);
    s->len = 0;
    s->data[0] = '\0';
    s->cursor = 0;
}

void
enlargeStringInfo(StringInfo s, int needed)
{
    if (s->len + needed + 1 <= s->maxlen)
        return;
    int         n = s->maxlen;

    while (n < s->len + needed + 1)
        n *= 2;
    s->data = (char *) repalloc(s->data, n);
    s->maxlen = n;
}

void
appendBinaryStringInfo(StringInfo s, const void *data, int len)
{
    enlargeStringInfo(s, len);
    memcpy(s->data + s->len, data, len);
    s->len += len;
    s->data[s->len] = '\0';
}

void
appendStringInfoString(StringInfo s, const char *str)
{
    appendBinaryStringInfo(s, str, (int) strlen(str));
}

void
appendStringInfoChar(StringInfo s, char c)
{
    appendBinaryStringInfo(s, &c, 1);
}

void
appendStringInfo(StringInfo s, const char *fmt, ...)
{
    va_list     ap;

    va_start(ap, fmt);
    int         n = vsnprintf(nullptr, 0, fmt, ap);

    va_end(ap);
    enlargeStringInfo(s, n);
    va_start(ap, fmt);
    vsnprintf(s->data + s->len, n + 1, fmt, ap);
    va_end(ap);
    s->len += n;
}

}                               /* extern "C" */
