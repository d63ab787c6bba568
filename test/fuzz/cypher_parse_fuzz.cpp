/*
 * cypher_parse_fuzz.cpp: libFuzzer target for edgeweave's Cypher lexer and
 * parser, which read query text straight from SQL callers.
 *
 * Each input is lexed once and parsed as every kind of entry point would
 * (read-only, writing, UNION); besides the sanitizers' checks:
 *   - tokens lie inside the query, in order, ending in one end token;
 *   - a query that is valid UTF-8 yields only string tokens that are valid
 *     UTF-8 (escapes never produce half characters);
 *   - every string literal compiles to SQL text that stays one quoted
 *     literal (no way out of the quotes);
 *   - every tree position lies inside the query;
 *   - a refusal is a Cypher error with a known SQLSTATE and a position
 *     within the query, or the stack check.
 */
#include "cypher_fe_support.h"

#include "fuzz_prologue.h"

#include <initializer_list>

namespace {

int         qlen;

bool
valid_utf8(const unsigned char *s, size_t n)
{
    size_t      i = 0;

    while (i < n)
    {
        unsigned char c = s[i];
        size_t      len;
        uint32_t    cp;

        if (c < 0x80)
        {
            i++;
            continue;
        }
        if ((c & 0xE0) == 0xC0)
            len = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0)
            len = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0)
            len = 4, cp = c & 0x07;
        else
            return false;
        if (i + len > n)
            return false;
        for (size_t k = 1; k < len; k++)
        {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

void
check_pos(int pos)
{
    fuzz::check(pos >= 0 && pos <= qlen, "position inside the query");
}

/* E'...' or '...' followed by the jsonb cast, with every inner quote doubled. */
void
check_literal(const char *sql)
{
    const char *cast = "::pg_catalog.jsonb";
    size_t      n = strlen(sql);
    size_t      c = strlen(cast);

    fuzz::check(n > c && strcmp(sql + n - c, cast) == 0, "literal cast");
    n -= c;
    size_t      i = sql[0] == 'E' ? 1 : 0;
    bool        e = i == 1;

    fuzz::check(sql[i] == '\'' && n >= i + 2 && sql[n - 1] == '\'', "literal quotes");
    for (size_t k = i + 1; k < n - 1; k++)
    {
        if (sql[k] == '\'' || (e && sql[k] == '\\'))
        {
            fuzz::check(k + 1 < n - 1 && sql[k + 1] == sql[k], "doubled quote or backslash");
            k++;
        }
    }
}

void check_expr(const CyExpr *e);

void
check_exprs(List *l)
{
    foreach_ptr(CyExpr, e, l)
        check_expr(e);
}

void
check_expr(const CyExpr *e)
{
    if (e == nullptr)
        return;
    fuzz::check(e->kind >= EK_LIT && e->kind <= EK_LISTCOMP, "expression kind");
    check_pos(e->pos);
    if (e->kind == EK_LIT)
        check_literal(e->str);
    if (e->kind == EK_MAP)
        fuzz::check(list_length(e->keys) == list_length(e->args), "map keys and values");
    if (e->kind == EK_CASE)
        fuzz::check(list_length(e->keys) == list_length(e->args) && e->args != NIL, "CASE branches");
    check_expr(e->a);
    check_expr(e->b);
    if (e->kind != EK_HASLABEL)
        check_exprs(e->args);
    if (e->kind == EK_CASE)
        check_exprs(e->keys);
}

void
check_paths(List *l)
{
    foreach_ptr(PathPat, p, l)
    {
        check_pos(p->pos);
        fuzz::check(list_length(p->nodes) == list_length(p->rels) + 1, "nodes and relationships");
        fuzz::check(p->shortest == 0 || list_length(p->rels) == 1, "shortest path shape");
        foreach_ptr(NodePat, n, p->nodes)
        {
            check_pos(n->pos);
            check_exprs(n->pvals);
        }
        foreach_ptr(RelPat, r, p->rels)
        {
            check_pos(r->pos);
            fuzz::check(r->dir >= 0 && r->dir <= 2, "direction");
            fuzz::check(r->minh >= 0 && r->minh <= 10000 && r->maxh >= -1 && r->maxh <= 10000 &&
                        (r->maxh == -1 || r->maxh >= r->minh), "hop bounds");
            check_exprs(r->pvals);
        }
    }
}

void
check_clauses(List *l)
{
    foreach_ptr(Clause, c, l)
    {
        fuzz::check(c->kind >= CK_MATCH && c->kind <= CK_CALL, "clause kind");
        check_pos(c->pos);
        check_paths(c->patterns);
        check_expr(c->where);
        check_expr(c->expr);
        check_exprs(c->exprs);
        if (c->proj != nullptr)
        {
            foreach_ptr(ProjItem, it, c->proj->items)
            {
                check_expr(it->e);
                fuzz::check(c->kind != CK_RETURN || it->alias != nullptr, "RETURN alias");
            }
            foreach_ptr(SortItem, s, c->proj->order)
                check_expr(s->e);
            check_expr(c->proj->skip);
            check_expr(c->proj->limit);
        }
        for (List *items : {c->items, c->on_create, c->on_match})
            foreach_ptr(SetItem, s, items)
                check_expr(s->e);
        check_clauses(c->body);
    }
}

void
check_error(const CyError &e, const char *q)
{
    static const char *const states[] = {"42601", "0A000", "22023", "42883", "54001"};
    bool        known = false;
    int         chars = 0;

    for (const char *s : states)
        known = known || e.sqlstate == s;
    fuzz::check(known, "known SQLSTATE");
    fuzz::check(!e.message.empty(), "error message");
    for (const char *p = q; *p; p++)
        if ((((unsigned char) *p) & 0xC0) != 0x80)
            chars++;
    fuzz::check(e.position >= (e.sqlstate == "54001" ? 0 : 1) && e.position <= chars + 1,
                "error position");
}

}   /* namespace */

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char        base;
    char       *q = (char *) palloc(size + 1);

    cypher_fe_set_stack_base(&base);
    memcpy(q, data, size);
    q[size] = '\0';             /* SQL text never holds a NUL: stop at the first */
    qlen = (int) strlen(q);
    bool        utf8 = valid_utf8((const unsigned char *) q, qlen);

    for (int mode = 0; mode <= 2; mode++)
    {
        CyCtx       cx{};

        cx.query = q;
        cx.graph = pstrdup("g");
        cx.mode = mode;
        try
        {
            lex(&cx);
            fuzz::check(cx.ntoks >= 1 && cx.toks[cx.ntoks - 1].type == TK_EOF &&
                        cx.toks[cx.ntoks - 1].pos == qlen, "end token");
            for (int i = 0; i < cx.ntoks; i++)
            {
                const Tok  &t = cx.toks[i];

                fuzz::check(t.pos <= t.end && t.end <= qlen, "token extent");
                fuzz::check(i == 0 || cx.toks[i - 1].end <= t.pos, "token order");
                fuzz::check(t.type != TK_EOF || i == cx.ntoks - 1, "one end token");
                if (t.type == TK_STRING && utf8)
                    fuzz::check(valid_utf8((const unsigned char *) t.s, strlen(t.s)),
                                "string token is valid UTF-8");
            }
            /* UNION parts one after another, as the read entry point loops */
            for (;;)
            {
                check_clauses(parse_single_query(&cx));
                Tok        *t = &cx.toks[cx.cur];

                if (t->type == TK_EOF)
                    break;
                cx.cur++;
                if (t->type == TK_OP)   /* ";" */
                {
                    fuzz::check(strcmp(t->s, ";") == 0, "query ends at ';'");
                    if (cx.toks[cx.cur].type == TK_EOF)
                        break;
                    continue;
                }
                fuzz::check(pg_strcasecmp(t->s, "UNION") == 0, "query ends at UNION");
                if (cx.toks[cx.cur].type == TK_IDENT && pg_strcasecmp(cx.toks[cx.cur].s, "ALL") == 0)
                    cx.cur++;
            }
        }
        catch (const CyError &e)
        {
            check_error(e, q);
        }
    }
    fuzz::release_all();
    return 0;
}
