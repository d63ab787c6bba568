/*
 * cypher_expr.h: compiled Cypher expressions and the variables in scope,
 * and the expression compiler that turns a parse tree into SQL over jsonb.
 */
#pragma once

#include "cypher_parse.h"

extern "C" {
#include "access/tupdesc.h"
}

enum VarKind
{
    VK_NODE = 0,
    VK_REL = 1,
    VK_VALUE = 2,
};

/* A variable in scope: SQL expressions of its parts, built by the translation. */
struct CVar
{
    char       *name;
    VarKind     kind;
    char       *id;
    char       *label;
    char       *props;
    char       *start;
    char       *end;
    char       *expr;
    char       *eids;
    bool        ispath;
};

/* SQL text of one compiled expression; a boolean expression or a jsonb one. */
struct CExp
{
    char       *sql;
    bool        isbool;
};

/*
 * The most SQL one translation may generate. Every form grows the SQL by a
 * bounded amount over its operands, so only a huge query or graph reaches
 * it; it keeps the statement the server then parses and plans bounded.
 */
constexpr int kCypherMaxSql = 16 * 1024 * 1024;

/* Refuses SQL text longer than kCypherMaxSql with 54000 at a query position. */
void        sql_guard(CyCtx *cx, size_t len, int pos);

/*
 * The properties of the label-table row t: its columns as a jsonb object
 * without null members, floats keeping a fraction.
 */
char       *row_props(CyCtx *cx);

/* fn(args...) for a jsonb builder, in calls of at most 100 arguments joined by || */
char       *build_call(const char *fn, List *args);

CExp        comp(CyCtx *cx, List *vars, CyExpr *e);
char       *compj(CyCtx *cx, List *vars, CyExpr *e);
char       *compb(CyCtx *cx, List *vars, CyExpr *e);
bool        is_agg_name(const char *name);
void        check_nargs(CyCtx *cx, CyExpr *e, int n);
void        check_nargs_range(CyCtx *cx, CyExpr *e, int min, int max);
char       *fn13(CyCtx *cx, const char *name, int pos);
CVar       *lookup_var(List *vars, const char *name);

/* Pattern translation helpers (cypher_pattern.cpp). */
char       *vertex_rel(CyCtx *cx, List *labels);
char       *edge_rel_ext(CyCtx *cx, List *types, bool both, bool labels);
char       *edge_rel(CyCtx *cx, List *types, bool both);
char       *node_form(const CVar *v);
char       *rel_form(const CVar *v);
CVar       *bvar_cvar(VarKind kind, bool ispath, const char *base);
void        translate_patterns(CyCtx *cx, Stage *stage, List *patterns);
void        add_prop_conds(CyCtx *cx, Stage *stage, List *scope, const char *props, List *keys,
                           List *vals);

/* Read translation and execution (cypher_read.cpp). */
char       *translate_clauses(CyCtx *cx, Stage *stage, List *clauses);
char       *translate_query(CyCtx *cx);
bool        has_agg(CyExpr *e);
void        stream_query(const char *sql, int nargs, Oid *types, Datum *values, const char *nulls,
                         bool read_only, struct Tuplestorestate *ts, TupleDesc desc);

/* CALL of a built-in procedure (cypher_call.cpp). */
void        translate_call(CyCtx *cx, Stage *stage, Clause *c);

/* Write queries (cypher_write.cpp). */
struct BVar
{
    char       *name;
    VarKind     kind;
    bool        ispath;
};

/* The rows bound between clauses: one jsonb value (or NULL) per schema entry. */
struct Bindings
{
    List       *schema;         /* BVar */
    List       *rows;           /* Jsonb ** arrays of list_length(schema) */
};

bool        exec_read(CyCtx *cx, Bindings *b, List *clauses, struct Tuplestorestate *ts, TupleDesc desc);
void        exec_write_clause(CyCtx *cx, Bindings *b, Clause *c);
