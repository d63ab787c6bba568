/*
 * cypher_parse.cpp: recursive-descent parser from the token array of a
 * Cypher context to a list of clause records, one single query at a time.
 *
 * Every error is raised at the token that caused it, through cy_error, and
 * every recursion (expressions, FOREACH bodies) checks the stack depth first:
 * the query text is user input and may nest without limit.
 */
#include "cypher_parse.h"
#include "norvane/json_text.h"

#include <cmath>

extern "C" {
#include "common/shortest_dec.h"
#ifdef FRONTEND
// A FRONTEND build does not include miscadmin.h, so the prototype is declared here and the program
// that links this code has to supply the function.
extern void check_stack_depth(void);
#else
#include "miscadmin.h"
#endif
}

namespace {

Tok *
cur(CyCtx *cx)
{
    return &cx->toks[cx->cur];
}

/* The token n places ahead, or the end token past the array. */
Tok *
peek(CyCtx *cx, int n)
{
    int         i = cx->cur + n;

    if (i >= cx->ntoks)
        i = cx->ntoks - 1;
    return &cx->toks[i];
}

// The cursor never passes the end token, so cur() is valid however often this is called. Code that
// adds to cx->cur directly gives up that guard and must already have seen the tokens it skips.
void
advance(CyCtx *cx)
{
    if (cx->toks[cx->cur].type != TK_EOF)
        cx->cur++;
}

// The type is compared as well as the text because a string literal '(' carries the same text as
// the operator.
bool
is_op(const Tok *t, const char *op)
{
    return t->type == TK_OP && strcmp(t->s, op) == 0;
}

// The match ignores case and skips backquoted identifiers. It does not consult the reserved list,
// so it also recognizes unreserved words such as ON where the grammar expects them.
bool
is_kw(const Tok *t, const char *kw)
{
    return t->type == TK_IDENT && !t->quoted && pg_strcasecmp(t->s, kw) == 0;
}

// Backquoting lifts the reservation: match is refused as a variable, while `match` is accepted.
bool
is_var_tok(const Tok *t)
{
    return t->type == TK_IDENT && (t->quoted || !is_reserved_word(t->s));
}

/* The end of a single query: end of input, an unquoted UNION or ";". */
bool
at_query_end(CyCtx *cx)
{
    Tok        *t = cur(cx);

    return t->type == TK_EOF || is_kw(t, "UNION") || is_op(t, ";");
}

// The node is zeroed, so lists start as NIL, operands as null and flag as false; parser code sets
// only what its kind uses.
CyExpr *
new_expr(ExprKind kind, int pos)
{
    CyExpr     *e = (CyExpr *) palloc0(sizeof(CyExpr));

    e->kind = kind;
    e->pos = pos;
    return e;
}

CyExpr *
new_bin(const char *op, int pos, CyExpr *a, CyExpr *b)
{
    CyExpr     *e = new_expr(EK_BIN, pos);

    e->str = pstrdup(op);
    e->a = a;
    e->b = b;
    return e;
}

Clause *
new_clause(ClauseKind kind, int pos)
{
    Clause     *c = (Clause *) palloc0(sizeof(Clause));

    c->kind = kind;
    c->pos = pos;
    return c;
}

// Folds ASCII letters only, independent of locale, so the bytes of multibyte characters stay as
// they are.
char *
ascii_lower(const char *s)
{
    char       *r = pstrdup(s);

    for (char *p = r; *p; p++)
        *p = pg_ascii_tolower((unsigned char) *p);
    return r;
}

char *
ascii_upper(const char *s)
{
    char       *r = pstrdup(s);

    for (char *p = r; *p; p++)
        *p = pg_ascii_toupper((unsigned char) *p);
    return r;
}

/* An identifier token of any kind (reserved words included), or the error. */
char *
expect_ident(CyCtx *cx, const char *what)
{
    // A reserved word is fine here because labels, types and property names stand where no keyword
    // can, as in n.order. The returned text is the token's own string, not a copy.
    Tok        *t = cur(cx);

    if (t->type != TK_IDENT)
        syntax_error(cx, what);
    advance(cx);
    return t->s;
}

CyExpr     *parse_or(CyCtx *cx);
CyExpr     *parse_additive(CyCtx *cx);

/* A map literal; the current token is "{". */
void
parse_map(CyCtx *cx, List **keys, List **vals)
{
    expect_op(cx, "{");
    *keys = NIL;
    *vals = NIL;
    // An empty map returns here with both lists NIL. Past this point a key is required after every
    // comma, so {a: 1,} is a syntax error.
    if (accept_op(cx, "}"))
        return;
    do
    {
        Tok        *k = cur(cx);

        if (k->type != TK_IDENT && k->type != TK_STRING)
            syntax_error(cx, "property key");
        // Keys are compared by exact text, whether written as identifiers or strings: {a: 1, "a":
        // 2} is a duplicate, {a: 1, A: 2} is not. Keys and values are appended in step, so the two
        // lists correspond by position.
        foreach_ptr(char, seen, *keys)
        {
            if (strcmp(seen, k->s) == 0)
                cy_error(cx, "42601", k->pos, "duplicate map key \"%s\"", k->s);
        }
        advance(cx);
        expect_op(cx, ":");
        *keys = lappend(*keys, k->s);
        *vals = lappend(*vals, parse_expr(cx));
    } while (accept_op(cx, ","));
    expect_op(cx, "}");
}

/* A hop bound: an integer token of at most 10000. */
int
parse_hop(CyCtx *cx)
{
    Tok        *t = cur(cx);
    int         v = 0;

    if (t->type != TK_INT)
        syntax_error(cx, "hop count");
    // The length is tested first so that atoi never sees a number too large for an int. Five
    // digits leave room for 10000, and the comparison then refuses 10001 to 99999. The lexer has
    // already rejected leading zeros, so length follows magnitude.
    if (strlen(t->s) > 5 || (v = atoi(t->s)) > 10000)
        cy_error(cx, "22023", t->pos, "hop count %s out of range", t->s);
    advance(cx);
    return v;
}

NodePat *
parse_node(CyCtx *cx)
{
    NodePat    *n = (NodePat *) palloc0(sizeof(NodePat));

    n->pos = cur(cx)->pos;
    expect_op(cx, "(");
    if (is_var_tok(cur(cx)))
    {
        n->var = cur(cx)->s;
        advance(cx);
    }
    // Each label has its own colon, so (n:A:B) collects A and B in that order. Name, labels and
    // map are each optional, and () is a valid node.
    while (accept_op(cx, ":"))
        n->labels = lappend(n->labels, expect_ident(cx, "label"));
    if (cur(cx)->type == TK_PARAM)
        cy_error(cx, "0A000", cur(cx)->pos,
                 "parameter maps in patterns are not supported; use {key: $param}");
    if (is_op(cur(cx), "{"))
        parse_map(cx, &n->pkeys, &n->pvals);
    expect_op(cx, ")");
    return n;
}

RelPat *
parse_rel(CyCtx *cx)
{
    RelPat     *r = (RelPat *) palloc0(sizeof(RelPat));
    bool        left;
    bool        right;

    r->pos = cur(cx)->pos;
    // Without a "*" the pattern stands for exactly one hop.
    r->minh = 1;
    r->maxh = 1;
    left = accept_op(cx, "<");
    expect_op(cx, "-");
    if (accept_op(cx, "["))
    {
        if (is_var_tok(cur(cx)))
        {
            r->var = cur(cx)->s;
            advance(cx);
        }
        if (accept_op(cx, ":"))
        {
            r->types = lappend(r->types, expect_ident(cx, "relationship type"));
            while (accept_op(cx, "|"))
            {
                // The colon after "|" is optional, so [:A|B] and [:A|:B] give the same list of
                // types.
                accept_op(cx, ":");
                r->types = lappend(r->types, expect_ident(cx, "relationship type"));
            }
        }
        if (accept_op(cx, "*"))
        {
            r->varlen = true;
            r->minh = 1;
            // An upper bound of -1 means none was written. The forms come out as: * is 1 to -1, *3
            // is 3 to 3, *2.. is 2 to -1, *..4 is 1 to 4, and *2..4 is 2 to 4.
            r->maxh = -1;
            // A float token is let in only so that parse_hop can refuse *1.5 with a message about
            // the hop count; otherwise the complaint would be about a missing "]".
            if (cur(cx)->type == TK_INT || cur(cx)->type == TK_FLOAT)
            {
                int         n = parse_hop(cx);

                if (accept_op(cx, ".."))
                {
                    r->minh = n;
                    if (cur(cx)->type == TK_INT || cur(cx)->type == TK_FLOAT)
                    {
                        Tok        *ut = cur(cx);

                        r->maxh = parse_hop(cx);
                        if (r->maxh < r->minh)
                            cy_error(cx, "22023", ut->pos,
                                     "upper hop bound %d is smaller than lower bound %d",
                                     r->maxh, r->minh);
                    }
                }
                else
                    r->minh = r->maxh = n;
            }
            else if (accept_op(cx, ".."))
            {
                if (cur(cx)->type == TK_INT || cur(cx)->type == TK_FLOAT)
                {
                    Tok        *ut = cur(cx);

                    r->maxh = parse_hop(cx);
                    // The lower bound is still the default 1 here, so *..0 is refused, whereas
                    // *0..0 passes the matching check above.
                    if (r->maxh < r->minh)
                        cy_error(cx, "22023", ut->pos,
                                 "upper hop bound %d is smaller than lower bound %d",
                                 r->maxh, r->minh);
                }
            }
        }
        if (cur(cx)->type == TK_PARAM)
            cy_error(cx, "0A000", cur(cx)->pos,
                     "parameter maps in patterns are not supported; use {key: $param}");
        if (is_op(cur(cx), "{"))
            parse_map(cx, &r->pkeys, &r->pvals);
        expect_op(cx, "]");
    }
    expect_op(cx, "-");
    right = accept_op(cx, ">");
    // An arrow on the left only gives 1, on the right only gives 0; no arrow, or one at each end,
    // gives 2.
    r->dir = (left && !right) ? 1 : (right && !left) ? 0 : 2;
    return r;
}

// Builds one path in which nodes always holds one entry more than rels, with rels[i] joining
// nodes[i] and nodes[i + 1]. The flag in_match is false for CREATE and MERGE, which then refuse
// path names and the shortest-path functions.
PathPat *
parse_path(CyCtx *cx, bool in_match)
{
    PathPat    *p = (PathPat *) palloc0(sizeof(PathPat));
    Tok        *t = cur(cx);

    p->pos = t->pos;
    // A node pattern starts with "(", so an identifier followed by "=" can only be a path name. A
    // reserved word gets this far too and is refused by expect_var.
    if (t->type == TK_IDENT && is_op(peek(cx, 1), "="))
    {
        if (!in_match)
            cy_error(cx, "0A000", t->pos, "named paths are only supported in MATCH");
        p->pvar = expect_var(cx);
        expect_op(cx, "=");
        // The token is read again because the shortest-path test has to look at what follows the
        // "=", and later errors quote that token.
        t = cur(cx);
    }
    if (t->type == TK_IDENT && !t->quoted && is_op(peek(cx, 1), "(") &&
        (pg_strcasecmp(t->s, "shortestPath") == 0 || pg_strcasecmp(t->s, "allShortestPaths") == 0))
    {
        if (!in_match)
            cy_error(cx, "0A000", t->pos, "%s() is only supported in MATCH", t->s);
        // 1 asks for a single shortest path, 2 for all of them; 0, from the zeroed struct, marks
        // an ordinary pattern.
        p->shortest = pg_strcasecmp(t->s, "shortestPath") == 0 ? 1 : 2;
        advance(cx);
        expect_op(cx, "(");
    }
    p->nodes = lappend(p->nodes, parse_node(cx));
    // Either "-" or "<" can begin a relationship; parse_rel consumes the whole arrow, and a node
    // must follow it.
    while (is_op(cur(cx), "-") || is_op(cur(cx), "<"))
    {
        p->rels = lappend(p->rels, parse_rel(cx));
        p->nodes = lappend(p->nodes, parse_node(cx));
    }
    if (p->shortest != 0)
    {
        // The check looks at the number of relationship patterns, not hops, so a single
        // variable-length one such as [*..5] is accepted.
        if (list_length(p->rels) != 1)
            cy_error(cx, "42601", t->pos, "%s() requires a pattern with exactly one relationship",
                     t->s);
        expect_op(cx, ")");
    }
    return p;
}

List *
parse_patterns(CyCtx *cx, bool in_match)
{
    List       *l = NIL;

    do
        l = lappend(l, parse_path(cx, in_match));
    while (accept_op(cx, ","));
    return l;
}

/*
 * A float token as the text of a JSON number that keeps a fraction: jsonb
 * stores numbers as numerics and prints 1e3 as 1000, which every later step
 * would take for an integer. The value is the token's nearest double, as
 * Cypher floats are doubles.
 */
char *
float_literal(CyCtx *cx, const Tok *t)
{
    double      d = strtod(t->s, nullptr);

    // Only overflow is refused: 1e400 becomes infinity, which JSON numbers cannot express. A
    // number too small for a double is not an error and is kept as whatever strtod returns.
    if (std::isinf(d))
        cy_error(cx, "22003", t->pos, "floating-point number %s is out of range", t->s);
    return float_plain_text(d);
}

/* Postfix operators and atoms. */
CyExpr *
parse_atom(CyCtx *cx)
{
    // The token pointer stays valid throughout, because parsing only moves the cursor and never
    // changes the token array.
    Tok        *t = cur(cx);
    CyExpr     *e;

    switch (t->type)
    {
        case TK_INT:
            e = new_expr(EK_LIT, t->pos);
            // The text can go between quotes unescaped because the lexer puts nothing but digits
            // in an integer token.
            e->str = psprintf("'%s'::pg_catalog.jsonb", t->s);
            advance(cx);
            return e;
        case TK_FLOAT:
            e = new_expr(EK_LIT, t->pos);
            e->str = psprintf("'%s'::pg_catalog.jsonb", float_literal(cx, t));
            advance(cx);
            return e;
        case TK_STRING:
            e = new_expr(EK_LIT, t->pos);
            e->str = psprintf("%s::pg_catalog.jsonb", cypher_json_literal(t->s));
            advance(cx);
            return e;
        case TK_PARAM:
            e = new_expr(EK_PARAM, t->pos);
            // Only the parameter's name is recorded; its value plays no part in parsing.
            e->str = t->s;
            advance(cx);
            return e;
        default:
            break;
    }
    if (is_kw(t, "NULL"))
    {
        advance(cx);
        // Null gets a kind of its own and not a literal, so later steps can tell it from a JSON
        // value without comparing SQL text.
        return new_expr(EK_NULL, t->pos);
    }
    if (is_kw(t, "TRUE") || is_kw(t, "FALSE"))
    {
        e = new_expr(EK_LIT, t->pos);
        e->str = pstrdup(is_kw(t, "TRUE") ? "'true'::pg_catalog.jsonb" : "'false'::pg_catalog.jsonb");
        advance(cx);
        return e;
    }
    if (is_kw(t, "CASE"))
    {
        // For CASE, a holds the operand of the form CASE x WHEN and is null in the form CASE WHEN.
        // The conditions go to args and the results to keys, paired by position; b is the ELSE
        // value, or null when there is none.
        e = new_expr(EK_CASE, t->pos);
        advance(cx);
        // END is excluded as well so that CASE END is answered with a request for WHEN and not
        // with an error about an expression.
        if (!is_kw(cur(cx), "WHEN") && !is_kw(cur(cx), "END"))
            e->a = parse_expr(cx);
        if (!is_kw(cur(cx), "WHEN"))
            syntax_error(cx, "WHEN");
        while (accept_kw(cx, "WHEN"))
        {
            e->args = lappend(e->args, parse_expr(cx));
            expect_kw(cx, "THEN");
            e->keys = lappend(e->keys, parse_expr(cx));
        }
        if (accept_kw(cx, "ELSE"))
            e->b = parse_expr(cx);
        expect_kw(cx, "END");
        return e;
    }
    if (is_op(t, "("))
    {
        advance(cx);
        e = parse_expr(cx);
        expect_op(cx, ")");
        if ((is_op(cur(cx), "-") && (is_op(peek(cx, 1), "-") || is_op(peek(cx, 1), "["))) ||
            (is_op(cur(cx), "<") && is_op(peek(cx, 1), "-")))
            cy_error(cx, "0A000", t->pos, "pattern expressions are not supported in expressions");
        return e;
    }
    if (is_op(t, "["))
    {
        // Two tokens of look-ahead settle the meaning: "[x IN" always opens a comprehension. A
        // list holding one membership test therefore needs parentheses, as in [(x IN xs)].
        if (is_var_tok(peek(cx, 1)) && is_kw(peek(cx, 2), "IN"))
        {
            e = new_expr(EK_LISTCOMP, t->pos);
            advance(cx);
            e->str = expect_var(cx);
            expect_kw(cx, "IN");
            // In a comprehension a is the source list, b the filter or null, and args holds the
            // mapped expression. With no "|" part args stays NIL, which tells [x IN xs] from [x IN
            // xs | x].
            e->a = parse_expr(cx);
            if (accept_kw(cx, "WHERE"))
                e->b = parse_expr(cx);
            if (accept_op(cx, "|"))
                e->args = list_make1(parse_expr(cx));
            expect_op(cx, "]");
            return e;
        }
        e = new_expr(EK_LIST, t->pos);
        advance(cx);
        if (!accept_op(cx, "]"))
        {
            do
                e->args = lappend(e->args, parse_expr(cx));
            while (accept_op(cx, ","));
            expect_op(cx, "]");
        }
        return e;
    }
    if (is_op(t, "{"))
    {
        e = new_expr(EK_MAP, t->pos);
        parse_map(cx, &e->keys, &e->args);
        return e;
    }
    if (t->type == TK_IDENT)
    {
        Tok        *n1 = peek(cx, 1);

        if (!t->quoted && is_op(n1, "{") &&
            (pg_strcasecmp(t->s, "EXISTS") == 0 || pg_strcasecmp(t->s, "COUNT") == 0))
            cy_error(cx, "0A000", t->pos, "subquery expressions (%s { ... }) are not supported",
                     t->s);
        // This has to come before the general call below, where the "*" would be parsed as an
        // argument and refused.
        if (!t->quoted && pg_strcasecmp(t->s, "COUNT") == 0 && is_op(n1, "(") &&
            is_op(peek(cx, 2), "*") && is_op(peek(cx, 3), ")"))
        {
            // The cursor may jump over the four tokens directly because all of them were just
            // matched, so the end token cannot be among them.
            cx->cur += 4;
            return new_expr(EK_COUNTSTAR, t->pos);
        }
        // Calls are tested before variables, which lets a reserved word such as ALL name a
        // function when "(" follows it. The name is folded to lower case so that later comparisons
        // need only one spelling.
        if (is_op(n1, "("))
        {
            e = new_expr(EK_FUNC, t->pos);
            e->str = ascii_lower(t->s);
            cx->cur += 2;
            // DISTINCT is accepted for every function at this stage; only the flag records it.
            e->flag = accept_kw(cx, "DISTINCT");
            if (!accept_op(cx, ")"))
            {
                do
                    e->args = lappend(e->args, parse_expr(cx));
                while (accept_op(cx, ","));
                expect_op(cx, ")");
            }
            return e;
        }
        if (is_var_tok(t))
        {
            e = new_expr(EK_VAR, t->pos);
            e->str = t->s;
            advance(cx);
            return e;
        }
    }
    syntax_error(cx, "expression");
}

CyExpr *
parse_postfix(CyCtx *cx)
{
    // Each suffix wraps what has been read so far, so a.b[0].c becomes property c of index 0 of
    // property b of a. The outermost node is the last suffix.
    CyExpr     *e = parse_atom(cx);

    for (;;)
    {
        Tok        *t = cur(cx);

        if (is_op(t, "."))
        {
            advance(cx);
            Tok        *k = cur(cx);
            // The node takes the position of the key and not of the dot, so an error about a
            // property points at its name.
            CyExpr     *p = new_expr(EK_PROP, k->pos);

            p->str = expect_ident(cx, "property name");
            p->a = e;
            e = p;
        }
        else if (is_op(t, "["))
        {
            advance(cx);
            if (is_op(cur(cx), ".."))
                cy_error(cx, "0A000", cur(cx)->pos, "list slices are not supported");
            CyExpr     *ix = new_expr(EK_INDEX, t->pos);

            ix->a = e;
            ix->b = parse_expr(cx);
            if (is_op(cur(cx), ".."))
                cy_error(cx, "0A000", cur(cx)->pos, "list slices are not supported");
            expect_op(cx, "]");
            e = ix;
        }
        else if (is_op(t, ":") && e->kind == EK_VAR)
        {
            // A colon is read as a label test only directly after a variable. After any other
            // expression it is left for the caller, which may need it or report it.
            CyExpr     *h = new_expr(EK_HASLABEL, t->pos);

            h->a = e;
            while (accept_op(cx, ":"))
                h->args = lappend(h->args, expect_ident(cx, "label"));
            e = h;
        }
        else
            return e;
    }
}

CyExpr *
parse_unary(CyCtx *cx)
{
    Tok        *t = cur(cx);

    // A run of signs such as - - - x recurses here without passing through parse_expr, so the
    // depth has to be checked here too.
    check_stack_depth();
    if (is_op(t, "-"))
    {
        advance(cx);
        CyExpr     *e = new_expr(EK_UN, t->pos);

        e->str = pstrdup("-");
        e->a = parse_unary(cx);
        /* the smallest integer: its magnitude alone is not an integer */
        if (e->a->kind == EK_LIT && strcmp(e->a->str, "'9223372036854775808'::pg_catalog.jsonb") == 0)
        {
            // The node is turned into a literal in place and its operand cleared, so a later walk
            // of the tree finds one constant and no negation.
            e->kind = EK_LIT;
            e->str = pstrdup("'-9223372036854775808'::pg_catalog.jsonb");
            e->a = nullptr;
        }
        return e;
    }
    if (is_op(t, "+"))
    {
        advance(cx);
        // A unary plus is dropped without a node, so nothing later can tell +x from x.
        return parse_unary(cx);
    }
    return parse_postfix(cx);
}

// Signs bind tighter than "^", so -2 ^ 2 is (-2) ^ 2 = 4, and 2 ^ -1 needs no parentheses.
// Repeated powers group from the left: 2 ^ 3 ^ 2 is (2 ^ 3) ^ 2 = 64.
CyExpr *
parse_power(CyCtx *cx)
{
    CyExpr     *e = parse_unary(cx);

    while (is_op(cur(cx), "^"))
    {
        int         pos = cur(cx)->pos;

        advance(cx);
        e = new_bin("^", pos, e, parse_unary(cx));
    }
    return e;
}

CyExpr *
parse_mult(CyCtx *cx)
{
    CyExpr     *e = parse_power(cx);

    for (;;)
    {
        Tok        *t = cur(cx);

        if (!is_op(t, "*") && !is_op(t, "/") && !is_op(t, "%"))
            return e;
        advance(cx);
        e = new_bin(t->s, t->pos, e, parse_power(cx));
    }
}

// The loop builds a left-leaning tree, as subtraction needs: 10 - 4 - 3 becomes (10 - 4) - 3 = 3.
// Multiplication above it works the same way, one level tighter.
CyExpr *
parse_additive(CyCtx *cx)
{
    CyExpr     *e = parse_mult(cx);

    for (;;)
    {
        Tok        *t = cur(cx);

        if (!is_op(t, "+") && !is_op(t, "-"))
            return e;
        advance(cx);
        e = new_bin(t->s, t->pos, e, parse_mult(cx));
    }
}

CyExpr *
parse_predicate(CyCtx *cx)
{
    CyExpr     *e = parse_additive(cx);

    // Looping lets these tests follow one another, each applied to the result so far: x IN xs IS
    // NULL asks whether the membership test is null.
    for (;;)
    {
        Tok        *t = cur(cx);

        if (is_kw(t, "IS"))
        {
            advance(cx);
            CyExpr     *n = new_expr(EK_ISNULL, t->pos);

            // The flag is true for IS NOT NULL and false for IS NULL; both share one kind.
            n->flag = accept_kw(cx, "NOT");
            expect_kw(cx, "NULL");
            n->a = e;
            e = n;
        }
        else if (is_kw(t, "IN") || is_kw(t, "CONTAINS") || is_op(t, "=~"))
        {
            advance(cx);
            // The operator is stored in a fixed upper-case spelling, whatever case the query used,
            // so the tree can be compared with plain string tests.
            e = new_bin(t->type == TK_OP ? "=~" : is_kw(t, "IN") ? "IN" : "CONTAINS", t->pos, e,
                        parse_additive(cx));
        }
        else if (is_kw(t, "STARTS") || is_kw(t, "ENDS"))
        {
            advance(cx);
            expect_kw(cx, "WITH");
            e = new_bin(is_kw(t, "STARTS") ? "STARTS" : "ENDS", t->pos, e, parse_additive(cx));
        }
        else
            return e;
    }
}

// Returns one of the fixed strings, or null when the token is not a comparison. "!=" comes back as
// "<>", so later steps see only one spelling of inequality.
const char *
comparison_op(const Tok *t)
{
    static const char *const ops[] = {"=", "<>", "!=", "<", ">", "<=", ">="};

    if (t->type != TK_OP)
        return nullptr;
    for (const char *op : ops)
        if (strcmp(t->s, op) == 0)
            return strcmp(op, "!=") == 0 ? "<>" : op;
    return nullptr;
}

CyExpr *
parse_comparison(CyCtx *cx)
{
    CyExpr     *left = parse_predicate(cx);
    CyExpr     *result = nullptr;
    const char *op;

    while ((op = comparison_op(cur(cx))) != nullptr)
    {
        int         pos = cur(cx)->pos;

        advance(cx);
        CyExpr     *right = parse_predicate(cx);
        CyExpr     *cmp = new_bin(op, pos, left, right);

        /*
         * a < b < c means a < b AND b < c, the middle operand shared; the
         * flag marks such an AND so that the compiler and the tree walks
         * visit the shared operand once
         */
        if (result == nullptr)
            result = cmp;
        else
        {
            result = new_bin("AND", pos, result, cmp);
            result->flag = true;
        }
        // The right operand becomes the left one of the next comparison, by pointer and not by
        // copy. For a < b < c < d the result is ((a < b AND b < c) AND c < d), with b and c each
        // reached from two places.
        left = right;
    }
    return result != nullptr ? result : left;
}

CyExpr *
parse_not(CyCtx *cx)
{
    Tok        *t = cur(cx);

    // NOT NOT NOT x recurses here without returning to parse_expr, hence the separate check.
    check_stack_depth();
    if (is_kw(t, "NOT"))
    {
        advance(cx);
        CyExpr     *e = new_expr(EK_UN, t->pos);

        e->str = pstrdup("NOT");
        // NOT takes everything down to the comparisons as its operand, so NOT a = b means NOT (a =
        // b).
        e->a = parse_not(cx);
        return e;
    }
    return parse_comparison(cx);
}

CyExpr *
parse_and(CyCtx *cx)
{
    CyExpr     *e = parse_not(cx);

    while (is_kw(cur(cx), "AND"))
    {
        int         pos = cur(cx)->pos;

        advance(cx);
        // An AND written in the query leaves flag false, which sets it apart from the one made for
        // a comparison chain, where an operand is shared.
        e = new_bin("AND", pos, e, parse_not(cx));
    }
    return e;
}

CyExpr *
parse_xor(CyCtx *cx)
{
    CyExpr     *e = parse_and(cx);

    while (is_kw(cur(cx), "XOR"))
    {
        int         pos = cur(cx)->pos;

        advance(cx);
        e = new_bin("XOR", pos, e, parse_and(cx));
    }
    return e;
}

// The loosest level: a OR b XOR c AND d groups as a OR (b XOR (c AND d)).
CyExpr *
parse_or(CyCtx *cx)
{
    CyExpr     *e = parse_xor(cx);

    while (is_kw(cur(cx), "OR"))
    {
        int         pos = cur(cx)->pos;

        advance(cx);
        e = new_bin("OR", pos, e, parse_xor(cx));
    }
    return e;
}

Projection *
parse_projection(CyCtx *cx, bool is_return, int pos)
{
    Projection *p = (Projection *) palloc0(sizeof(Projection));

    p->pos = pos;
    p->distinct = accept_kw(cx, "DISTINCT");
    bool        first = true;

    do
    {
        // The star counts only in first place; later it would go to parse_expr and fail. The
        // continue jumps to the loop's condition, so a comma after the star still brings further
        // items, as in RETURN *, 1 AS x.
        if (first && accept_op(cx, "*"))
        {
            p->star = true;
            first = false;
            continue;
        }
        first = false;
        Tok        *start = cur(cx);
        ProjItem   *it = (ProjItem *) palloc0(sizeof(ProjItem));

        it->pos = start->pos;
        it->e = parse_expr(cx);
        if (accept_kw(cx, "AS"))
            it->alias = expect_var(cx);
        else if (it->e->kind == EK_VAR)
            it->alias = it->e->str;
        else if (is_return)
        {
            // The last consumed token marks where the expression ends, so the column of RETURN
            // n.age + 1 is named "n.age + 1", with the spacing the query used. In a WITH the alias
            // stays null here, and parse_single_query refuses the item.
            int         end = cx->toks[cx->cur - 1].end;

            it->alias = pnstrdup(cx->query + start->pos, end - start->pos);
        }
        p->items = lappend(p->items, it);
    } while (accept_op(cx, ","));

    if (accept_kw(cx, "ORDER"))
    {
        expect_kw(cx, "BY");
        do
        {
            SortItem   *s = (SortItem *) palloc0(sizeof(SortItem));

            s->e = parse_expr(cx);
            // Ascending is the default, so ASC and ASCENDING are consumed without setting
            // anything.
            if (accept_kw(cx, "DESC") || accept_kw(cx, "DESCENDING"))
                s->desc = true;
            else if (!accept_kw(cx, "ASC"))
                accept_kw(cx, "ASCENDING");
            p->order = lappend(p->order, s);
        } while (accept_op(cx, ","));
    }
    // The order is fixed: ORDER BY, then SKIP, then LIMIT. A SKIP written after LIMIT is left
    // unread and becomes an error in the caller.
    if (accept_kw(cx, "SKIP"))
        p->skip = parse_expr(cx);
    if (accept_kw(cx, "LIMIT"))
        p->limit = parse_expr(cx);
    return p;
}

List *
parse_set_items(CyCtx *cx)
{
    List       *items = NIL;

    do
    {
        Tok        *vt = cur(cx);
        SetItem    *s = (SetItem *) palloc0(sizeof(SetItem));

        s->pos = vt->pos;
        s->var = expect_var(cx);
        // This is the token after the variable; it is kept because accept_op moves the cursor, and
        // the later branches need its position and end.
        Tok        *t = cur(cx);

        if (accept_op(cx, "."))
        {
            s->kind = SI_PROP;
            s->prop = expect_ident(cx, "property name");
            expect_op(cx, "=");
        }
        else if (is_op(t, "+") && is_op(peek(cx, 1), "=") && peek(cx, 1)->pos == t->end)
        {
            // The lexer delivers "+=" as two tokens, and the test above accepts them only when the
            // second starts where the first ends. "n += m" merges, while "n + = m" is a syntax
            // error.
            s->kind = SI_MERGE;
            cx->cur += 2;
        }
        else if (accept_op(cx, "="))
            s->kind = SI_REPLACE;
        else if (is_op(t, ":"))
            cy_error(cx, "0A000", t->pos, "setting labels is not supported (a label is a table)");
        else
            syntax_error(cx, "\".\", \"=\" or \"+=\"");
        s->e = parse_expr(cx);
        items = lappend(items, s);
    } while (accept_op(cx, ","));
    return items;
}

Clause     *parse_write_clause(CyCtx *cx);

// LOAD is missing here although write_clause_kw has it, so FOREACH answers it with the list of
// clauses its body accepts.
bool
body_clause_kw(const Tok *t)
{
    return is_kw(t, "CREATE") || is_kw(t, "MERGE") || is_kw(t, "SET") || is_kw(t, "REMOVE") ||
        is_kw(t, "DELETE") || is_kw(t, "DETACH") || is_kw(t, "FOREACH");
}

Clause *
parse_write_clause(CyCtx *cx)
{
    Tok        *t = cur(cx);
    Clause     *c;

    // A FOREACH inside a FOREACH calls this function again, so the nesting depth of the query sets
    // the depth of the stack.
    check_stack_depth();
    if (is_kw(t, "CREATE"))
    {
        advance(cx);
        c = new_clause(CK_CREATE, t->pos);
        c->patterns = parse_patterns(cx, false);
        return c;
    }
    if (is_kw(t, "MERGE"))
    {
        advance(cx);
        c = new_clause(CK_MERGE, t->pos);
        // MERGE takes a single path, so a comma after it is left over and refused by the caller,
        // unlike in CREATE.
        c->patterns = list_make1(parse_path(cx, false));
        // ON CREATE and ON MATCH may come in any order and more than once; items of the same sort
        // are joined in the order written.
        while (accept_kw(cx, "ON"))
        {
            bool        create;

            if (accept_kw(cx, "CREATE"))
                create = true;
            else if (accept_kw(cx, "MATCH"))
                create = false;
            else
                syntax_error(cx, "CREATE or MATCH after ON");
            expect_kw(cx, "SET");
            List       *items = parse_set_items(cx);

            if (create)
                c->on_create = list_concat(c->on_create, items);
            else
                c->on_match = list_concat(c->on_match, items);
        }
        return c;
    }
    if (is_kw(t, "SET"))
    {
        advance(cx);
        c = new_clause(CK_SET, t->pos);
        c->items = parse_set_items(cx);
        return c;
    }
    if (is_kw(t, "REMOVE"))
    {
        advance(cx);
        c = new_clause(CK_REMOVE, t->pos);
        do
        {
            SetItem    *s = (SetItem *) palloc0(sizeof(SetItem));

            // The item reuses SetItem with its value e left null, since a removal names only a
            // variable and a property.
            s->kind = SI_REMOVE;
            s->pos = cur(cx)->pos;
            s->var = expect_var(cx);
            if (is_op(cur(cx), ":"))
                cy_error(cx, "0A000", cur(cx)->pos,
                         "removing labels is not supported (a label is a table)");
            expect_op(cx, ".");
            s->prop = expect_ident(cx, "property name");
            c->items = lappend(c->items, s);
        } while (accept_op(cx, ","));
        return c;
    }
    if (is_kw(t, "DETACH") || is_kw(t, "DELETE"))
    {
        c = new_clause(CK_DELETE, t->pos);
        // Neither word has been consumed yet. This takes DETACH if it is there, and DELETE is then
        // required in both forms, so DETACH alone is a syntax error.
        c->detach = accept_kw(cx, "DETACH");
        expect_kw(cx, "DELETE");
        do
            c->exprs = lappend(c->exprs, parse_expr(cx));
        while (accept_op(cx, ","));
        return c;
    }
    if (is_kw(t, "FOREACH"))
    {
        advance(cx);
        c = new_clause(CK_FOREACH, t->pos);
        expect_op(cx, "(");
        c->var = expect_var(cx);
        expect_kw(cx, "IN");
        c->expr = parse_expr(cx);
        expect_op(cx, "|");
        for (;;)
        {
            // The closing parenthesis is accepted only once the body has a clause, so an empty
            // FOREACH body is refused with the list of clauses it could hold. The clauses follow
            // one another without separators.
            if (c->body != NIL && accept_op(cx, ")"))
                break;
            if (!body_clause_kw(cur(cx)))
                syntax_error(cx, "CREATE, MERGE, SET, REMOVE, DELETE or FOREACH inside FOREACH");
            c->body = lappend(c->body, parse_write_clause(cx));
        }
        return c;
    }
    /* LOAD and anything else never reach here: callers refuse them first */
    write_not_allowed(cx, t);
}

Clause *
parse_call(CyCtx *cx)
{
    Tok        *t = cur(cx);
    Clause     *c = new_clause(CK_CALL, t->pos);
    StringInfoData name;

    advance(cx);
    if (is_op(cur(cx), "{"))
        cy_error(cx, "0A000", cur(cx)->pos, "CALL subqueries (CALL { ... }) are not supported");
    // The dotted parts are joined into one string with their case kept, so a . b and a.b name the
    // same procedure.
    initStringInfo(&name);
    appendStringInfoString(&name, expect_ident(cx, "procedure name"));
    while (accept_op(cx, "."))
    {
        appendStringInfoChar(&name, '.');
        appendStringInfoString(&name, expect_ident(cx, "procedure name"));
    }
    c->proc = name.data;
    // The argument list may be left out: CALL p and CALL p() both leave exprs NIL and cannot be
    // told apart later.
    if (accept_op(cx, "("))
    {
        if (!accept_op(cx, ")"))
        {
            do
                c->exprs = lappend(c->exprs, parse_expr(cx));
            while (accept_op(cx, ","));
            expect_op(cx, ")");
        }
    }
    if (accept_kw(cx, "YIELD"))
    {
        // YIELD * leaves yields NIL, just as a CALL without YIELD does; its one difference here is
        // that a WHERE may follow.
        if (!accept_op(cx, "*"))
        {
            do
            {
                YieldItem  *y = (YieldItem *) palloc0(sizeof(YieldItem));

                y->pos = cur(cx)->pos;
                y->name = expect_ident(cx, "procedure output column");
                // Without AS the column keeps its own name, so alias is never null and users of
                // the list need no fallback.
                y->alias = accept_kw(cx, "AS") ? expect_var(cx) : y->name;
                c->yields = lappend(c->yields, y);
            } while (accept_op(cx, ","));
        }
        if (accept_kw(cx, "WHERE"))
            c->where = parse_expr(cx);
    }
    else if (is_kw(cur(cx), "WHERE"))
        cy_error(cx, "42601", cur(cx)->pos, "WHERE after CALL requires YIELD");
    return c;
}

/* The RETURN a query ending in CALL implies: what the call yields. */
Clause *
implied_return(CyCtx *cx, Clause *call)
{
    const ProcDef *pd = find_proc_or_error(cx, call->proc, call->pos);

    Clause     *r = new_clause(CK_RETURN, call->pos);
    Projection *p = (Projection *) palloc0(sizeof(Projection));

    p->pos = call->pos;
    r->proj = p;
    // Adds the item "name AS name": one string serves as both the variable and the output column.
    auto add = [&](const char *name, int epos) {
        ProjItem   *it = (ProjItem *) palloc0(sizeof(ProjItem));
        CyExpr     *v = new_expr(EK_VAR, epos);

        v->str = pstrdup(name);
        it->e = v;
        it->alias = v->str;
        it->pos = call->pos;
        p->items = lappend(p->items, it);
    };
    if (call->yields != NIL)
    {
        // The alias is used and not the name, so after YIELD a AS b the result column is b.
        foreach_ptr(YieldItem, y, call->yields)
            add(y->alias, y->pos);
    }
    else
    {
        // The columns end at the first one without a yield name, or after six when none is
        // missing.
        for (int i = 0; i < 6 && pd->cols[i].yield != nullptr; i++)
            add(pd->cols[i].yield, call->pos);
    }
    return r;
}

}   /* namespace */

// Consumes the token only when it matches, so callers can try several operators in turn at the
// same place. expect_op and expect_kw build on this and turn a mismatch into an error.
bool
accept_op(CyCtx *cx, const char *op)
{
    if (!is_op(cur(cx), op))
        return false;
    advance(cx);
    return true;
}

bool
accept_kw(CyCtx *cx, const char *kw)
{
    if (!is_kw(cur(cx), kw))
        return false;
    advance(cx);
    return true;
}

void
expect_op(CyCtx *cx, const char *op)
{
    if (!accept_op(cx, op))
        syntax_error(cx, psprintf("\"%s\"", op));
}

void
expect_kw(CyCtx *cx, const char *kw)
{
    if (!accept_kw(cx, kw))
        syntax_error(cx, kw);
}

// Returns the token's own string. Backquoted reserved words are accepted; bare ones give the
// error.
char *
expect_var(CyCtx *cx)
{
    Tok        *t = cur(cx);

    if (!is_var_tok(t))
        syntax_error(cx, "variable name");
    advance(cx);
    return t->s;
}

// The message describes the token under the cursor, so a caller must report before it advances;
// otherwise the error would name the token after the bad one.
void
syntax_error(CyCtx *cx, const char *expected)
{
    Tok        *t = cur(cx);
    const char *found;

    switch (t->type)
    {
        case TK_EOF:
            found = "end of query";
            break;
        case TK_STRING:
            found = psprintf("'%s'", t->s);
            break;
        case TK_PARAM:
            found = psprintf("$%s", t->s);
            break;
        default:
            found = psprintf("\"%s\"", t->s);
            break;
    }
    cy_error(cx, "42601", t->pos, "syntax error: expected %s, found %s", expected, found);
}

// The reason depends on cx->mode: 0 is the read-only function and 2 a query with UNION. In mode 1,
// where write clauses are allowed, the last message remains, and LOAD is what reaches it.
void
write_not_allowed(CyCtx *cx, const Tok *tok)
{
    char       *kw = ascii_upper(tok->s);

    if (cx->mode == 0)
        cy_error(cx, "0A000", tok->pos, "%s is not supported: graph_cypher is read-only", kw);
    if (cx->mode == 2)
        cy_error(cx, "0A000", tok->pos, "%s cannot be used in a query with UNION", kw);
    cy_error(cx, "0A000", tok->pos, "%s is not supported", kw);
}

bool
write_clause_kw(const Tok *tok)
{
    static const char *const kws[] = {"CREATE", "MERGE", "SET", "DELETE",
                                      "DETACH", "REMOVE", "FOREACH", "LOAD"};

    for (const char *kw : kws)
        if (is_kw(tok, kw))
            return true;
    return false;
}

CyExpr *
parse_expr(CyCtx *cx)
{
    // Parentheses, lists, maps, arguments and CASE parts all nest by coming back through here, so
    // this one check covers them.
    check_stack_depth();
    return parse_or(cx);
}

// Reads clauses up to the end of one single query and leaves the cursor on the UNION, ";" or end
// token for the caller. A query must end in RETURN, in a write clause, or in a CALL, which is
// given a RETURN of its own.
List *
parse_single_query(CyCtx *cx)
{
    List       *clauses = NIL;

    for (;;)
    {
        Tok        *t = cur(cx);
        Clause     *c;

        if (at_query_end(cx))
            break;
        if (is_kw(t, "OPTIONAL") || is_kw(t, "MATCH"))
        {
            c = new_clause(CK_MATCH, t->pos);
            c->optional = accept_kw(cx, "OPTIONAL");
            expect_kw(cx, "MATCH");
            c->patterns = parse_patterns(cx, true);
            if (accept_kw(cx, "WHERE"))
                c->where = parse_expr(cx);
        }
        else if (is_kw(t, "WITH"))
        {
            advance(cx);
            c = new_clause(CK_WITH, t->pos);
            c->proj = parse_projection(cx, false, t->pos);
            foreach_ptr(ProjItem, it, c->proj->items)
            {
                // A bare variable already got its own name as alias, so this refuses only computed
                // items such as WITH n.age. Without a name later clauses could not refer to the
                // value.
                if (it->alias == nullptr)
                    cy_error(cx, "42601", it->pos, "expression in WITH must be aliased (use AS)");
            }
            if (accept_kw(cx, "WHERE"))
                c->where = parse_expr(cx);
        }
        else if (is_kw(t, "UNWIND"))
        {
            advance(cx);
            c = new_clause(CK_UNWIND, t->pos);
            c->expr = parse_expr(cx);
            expect_kw(cx, "AS");
            c->var = expect_var(cx);
        }
        else if (is_kw(t, "RETURN"))
        {
            advance(cx);
            c = new_clause(CK_RETURN, t->pos);
            c->proj = parse_projection(cx, true, t->pos);
            clauses = lappend(clauses, c);
            if (at_query_end(cx))
                return clauses;
            // A write clause after RETURN is answered with the reason writes are refused in this
            // mode, which says more than a plain syntax error would.
            if (write_clause_kw(cur(cx)) && cx->mode != 1)
                write_not_allowed(cx, cur(cx));
            syntax_error(cx, "end of query or UNION after RETURN");
        }
        else if (is_kw(t, "CALL"))
            c = parse_call(cx);
        else if (write_clause_kw(t))
        {
            // LOAD is stopped here even when writes are allowed, because parse_write_clause has no
            // branch for it.
            if (cx->mode != 1 || is_kw(t, "LOAD"))
                write_not_allowed(cx, t);
            c = parse_write_clause(cx);
        }
        else
            syntax_error(cx, cx->mode == 1
                         ? "MATCH, OPTIONAL MATCH, WITH, UNWIND, CALL, CREATE, MERGE, SET, REMOVE, "
                         "DELETE, FOREACH or RETURN"
                         : "MATCH, OPTIONAL MATCH, WITH, UNWIND, CALL or RETURN");
        clauses = lappend(clauses, c);
    }

    Clause     *last = clauses != NIL ? (Clause *) llast(clauses) : nullptr;

    // The range test depends on the order of ClauseKind: the write kinds must lie together between
    // CK_CREATE and CK_FOREACH, and a new one has to go inside that span.
    if (last != nullptr && last->kind >= CK_CREATE && last->kind <= CK_FOREACH)
        return clauses;
    if (last != nullptr && last->kind == CK_CALL)
        return lappend(clauses, implied_return(cx, last));
    // An empty query ends here too, as does one whose last clause is MATCH, WITH or UNWIND; the
    // error stands at the token where the query stopped.
    cy_error(cx, "42601", cur(cx)->pos, "query must end with a RETURN clause");
}

char *
cypher_quote_literal(const char *s)
{
    StringInfoData buf;

    initStringInfo(&buf);
    // Backslashes are doubled below, which reads back correctly only in an E string; the prefix
    // fixes that meaning whatever the server's string setting. Thus it's becomes 'it''s', and a\b
    // becomes E'a\\b'.
    if (strchr(s, '\\') != nullptr)
        appendStringInfoChar(&buf, 'E');
    appendStringInfoChar(&buf, '\'');
    for (const char *p = s; *p; p++)
    {
        if (*p == '\'' || *p == '\\')
            appendStringInfoChar(&buf, *p);
        appendStringInfoChar(&buf, *p);
    }
    appendStringInfoChar(&buf, '\'');
    return buf.data;
}

char *
cypher_json_literal(const char *s)
{
    StringInfoData buf;

    initStringInfo(&buf);
    // JSON escaping has to come first: it can add backslashes of its own, and the SQL quoting must
    // then double those as well.
    norvane::json_escape_bytes(&buf, s, strlen(s));
    return cypher_quote_literal(buf.data);
}

// Writes a double without an exponent and always with a fraction. The value must be finite, since
// the splitting below expects digits; float_literal refuses infinity before it calls. Zero comes
// out as 0.0.
char *
float_plain_text(double d)
{
    char        shortest[DOUBLE_SHORTEST_DECIMAL_LEN];

    (void) double_to_shortest_decimal_buf(d, shortest);

    /* shortest is [-]digits[.digits][e[+-]digits]: split it */
    const char *p = shortest;
    bool        neg = *p == '-';

    if (neg)
        p++;
    StringInfoData digits;
    // point counts the digits that stand before the decimal point; -1 means no point has been met
    // yet.
    int         point = -1;
    int         exp10 = 0;

    initStringInfo(&digits);
    for (; *p != '\0' && *p != 'e'; p++)
    {
        if (*p == '.')
            point = digits.len;
        else
            appendStringInfoChar(&digits, *p);
    }
    if (*p == 'e')
        exp10 = atoi(p + 1);
    if (point < 0)
        point = digits.len;
    // The exponent simply moves the point: 1.5e+20 gives digits 15 with point 1 + 20 = 21, and
    // 2.5e-07 gives digits 25 with point 1 - 7 = -6.
    point += exp10;             /* digits before the decimal point */

    StringInfoData out;

    initStringInfo(&out);
    if (neg)
        appendStringInfoChar(&out, '-');
    if (point <= 0)
    {
        appendStringInfoString(&out, "0.");
        // A negative point is the number of zeros between the decimal point and the first digit:
        // for -6 and digits 25 the result is 0.00000025.
        for (int i = point; i < 0; i++)
            appendStringInfoChar(&out, '0');
        appendStringInfoString(&out, digits.data);
    }
    else
    {
        // Places beyond the known digits are filled with zeros, so digits 15 with point 21 become
        // 15 followed by 19 zeros.
        for (int i = 0; i < point; i++)
            appendStringInfoChar(&out, i < digits.len ? digits.data[i] : '0');
        appendStringInfoChar(&out, '.');
        // Digits left over form the fraction, as in 125 with point 2, which gives 12.5. With none
        // left a "0" is written, and that keeps 1000 as 1000.0, a float.
        appendStringInfoString(&out, point < digits.len ? digits.data + point : "0");
    }
    return out.data;
}
