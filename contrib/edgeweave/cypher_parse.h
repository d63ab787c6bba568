/*
 * cypher_parse.h: the Cypher parse tree and the lexer/parser entry points.
 *
 * The tree is plain data in the call's memory; every list is a server List
 * (NIL when empty). The parser checks syntax only: labels, types, variables
 * and functions are resolved by the compiler and the translation.
 */
#pragma once

#include "cypher_ctx.h"

enum ExprKind
{
    EK_LIT = 0,
    EK_NULL = 1,
    EK_PARAM = 2,
    EK_VAR = 3,
    EK_PROP = 4,
    EK_INDEX = 5,
    EK_HASLABEL = 6,
    EK_LIST = 7,
    EK_MAP = 8,
    EK_BIN = 9,
    EK_UN = 10,
    EK_ISNULL = 11,
    EK_FUNC = 12,
    EK_COUNTSTAR = 13,
    EK_CASE = 14,
    EK_LISTCOMP = 15,
};

struct CyExpr
{
    ExprKind    kind;
    int         pos;
    char       *str;
    List       *args;
    List       *keys;
    CyExpr     *a;
    CyExpr     *b;
    bool        flag;
};

struct NodePat
{
    char       *var;
    List       *labels;
    List       *pkeys;
    List       *pvals;
    int         pos;
};

struct RelPat
{
    char       *var;
    List       *types;
    List       *pkeys;
    List       *pvals;
    int         dir;
    bool        varlen;
    int         minh;
    int         maxh;
    int         pos;
};

struct PathPat
{
    List       *nodes;
    List       *rels;
    char       *pvar;
    int         shortest;
    int         pos;
};

struct ProjItem
{
    CyExpr     *e;
    char       *alias;
    int         pos;
};

struct SortItem
{
    CyExpr     *e;
    bool        desc;
};

struct Projection
{
    bool        distinct;
    bool        star;
    List       *items;
    List       *order;
    CyExpr     *skip;
    CyExpr     *limit;
    int         pos;
};

enum SetKind
{
    SI_PROP = 0,
    SI_MERGE = 1,
    SI_REPLACE = 2,
    SI_REMOVE = 3,
};

struct SetItem
{
    SetKind     kind;
    char       *var;
    char       *prop;
    CyExpr     *e;
    int         pos;
};

struct YieldItem
{
    char       *name;
    char       *alias;
    int         pos;
};

enum ClauseKind
{
    CK_MATCH = 0,
    CK_WITH = 1,
    CK_UNWIND = 2,
    CK_RETURN = 3,
    CK_CREATE = 4,
    CK_MERGE = 5,
    CK_SET = 6,
    CK_REMOVE = 7,
    CK_DELETE = 8,
    CK_FOREACH = 9,
    CK_CALL = 10,
};

struct Clause
{
    ClauseKind  kind;
    bool        optional;
    List       *patterns;
    CyExpr     *where;
    Projection *proj;
    CyExpr     *expr;
    char       *var;
    List       *items;
    List       *on_create;
    List       *on_match;
    List       *exprs;
    bool        detach;
    List       *body;
    char       *proc;
    List       *yields;
    int         pos;
};

/* Lexer (cypher_lex.cpp). */
void        lex(CyCtx *cx);
bool        is_reserved_word(const char *s);

/* Parser (cypher_parse.cpp). */
List       *parse_single_query(CyCtx *cx);
CyExpr     *parse_expr(CyCtx *cx);
bool        accept_op(CyCtx *cx, const char *op);
bool        accept_kw(CyCtx *cx, const char *kw);
void        expect_op(CyCtx *cx, const char *op);
void        expect_kw(CyCtx *cx, const char *kw);
char       *expect_var(CyCtx *cx);
[[noreturn]] void syntax_error(CyCtx *cx, const char *expected);
[[noreturn]] void write_not_allowed(CyCtx *cx, const Tok *tok);
bool        write_clause_kw(const Tok *tok);

/* Escapes a string as a JSON string and quotes that as an SQL literal. */
char       *cypher_json_literal(const char *s);
/* Quotes a string as an SQL literal that reads the same under either
 * setting of standard_conforming_strings. */
char       *cypher_quote_literal(const char *s);
/* A finite double in plain decimal notation with at least one fraction
 * digit: the JSON number text of a Cypher float (1e3 gives 1000.0). */
char       *float_plain_text(double d);
