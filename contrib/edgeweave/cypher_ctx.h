/*
 * cypher_ctx.h: the per-call Cypher context every stage of the Cypher front
 * works on (lexer, parser, expression compiler, translation, execution), the
 * graph catalog as the context holds it, the error routine that turns a byte
 * offset into a character position, and the table of built-in procedures.
 *
 * The lexer and parser only need the plain parts of this header and also
 * compile outside the server (FRONTEND) for the unit tests and the fuzzer;
 * nothing here may pull server-only declarations into that build.
 */
#pragma once

extern "C" {
#ifdef FRONTEND
#include "postgres_fe.h"
#else
#include "postgres.h"
#include "fmgr.h"
#include "utils/jsonb.h"
#endif
#include "lib/stringinfo.h"
#include "nodes/pg_list.h"
}

struct HTAB;

enum TokType
{
    TK_EOF = 0,
    TK_IDENT = 1,
    TK_INT = 2,
    TK_FLOAT = 3,
    TK_STRING = 4,
    TK_PARAM = 5,
    TK_OP = 6,
};

struct Tok
{
    TokType     type;
    char       *s;
    int         pos;
    int         end;
    bool        quoted;
};

struct ColInfo
{
    char       *name;
    bool        hasdef;
    bool        noassign;
};

struct VLabel
{
    char       *label;
    char       *tbl;
    char       *key;
    List       *cols;
    bool        cols_loaded;
};

struct ELabel
{
    char       *label;
    char       *tbl;
    char       *src;
    char       *dst;
    char       *src_label;
    char       *dst_label;
    char       *vf;
    char       *vt;
    bool        directed;
    bool        enforced;
    bool        cascade;
    List       *cols;
    bool        cols_loaded;
};

struct CyCounters
{
    int64       nodes_created;
    int64       nodes_deleted;
    int64       rels_created;
    int64       rels_deleted;
    int64       props_set;
};

struct CyCtx
{
    char       *query;
    char       *graph;
    char       *schema;
#ifdef FRONTEND
    void       *params;
#else
    Jsonb      *params;
#endif
    Tok        *toks;
    int         ntoks;
    int         cur;
    List       *vlabels;
    List       *elabels;
    int         seq;
    bool        in_agg;
    bool        allow_agg;
    List       *ret_aliases;
    int         mode;
    bool        sp_checked;
    bool        v13_checked;
    CyCounters  counters;
    HTAB       *entmap;
    List       *plans;
};

/* One translation scope: FROM items, WHERE conditions and the variables bound. */
struct Stage
{
    List       *from;
    List       *where;
    List       *vars;
};

enum ProcArgType
{
    PA_VERTEX = 0,
    PA_INT = 1,
    PA_FLOAT = 2,
    PA_TEXT = 3,
    PA_LABELS = 4,
    PA_TIMESTAMP = 5,
};

struct ProcArg
{
    const char *name;
    const char *param;
    int         type;
};

struct ProcCol
{
    const char *yield;
    const char *sql;
    bool        isnode;
};

struct ProcDef
{
    const char *name;
    const char *func;
    int         nreq;
    bool        as_of;
    ProcArg     args[5];
    ProcCol     cols[6];
};

/* The built-in procedures, ended by an all-empty row. */
extern const ProcDef procs[];

/* Raises a Cypher user error at a byte offset of the query; never returns. */
[[noreturn]] void cy_error(CyCtx *cx, const char *sqlstate, int bytepos, const char *fmt, ...)
    pg_attribute_printf(4, 5);

int         vlabel_index(CyCtx *cx, const char *label);
int         elabel_index(CyCtx *cx, const char *label);
void        append_from_where(StringInfo buf, Stage *stage);
char       *proc_signature(const ProcDef *pd);
const ProcDef *find_proc(const char *name);
const ProcDef *find_proc_or_error(CyCtx *cx, const char *name, int pos);
void        check_prop(CyCtx *cx, int pos, List *cols, bool isrel, const char *label,
                       const char *prop);

#ifndef FRONTEND
void        init_ctx(CyCtx *cx, FunctionCallInfo fcinfo);
void        load_catalog(CyCtx *cx);
Oid        *wtypes(int nvars);
/* Member key of the object j (a copy), or nullptr: j is no object or lacks it. */
JsonbValue *jb_get(Jsonb *j, const char *key);
/* Whether j is an object with the member key. */
bool        jb_has(Jsonb *j, const char *key);

/* What a Cypher value in jsonb stands for: a plain value, or an entity. */
enum EntKind
{
    ENT_NONE,
    ENT_NODE,
    ENT_REL,
    ENT_PATH,
};
EntKind     ent_kind(Jsonb *j);
#endif
