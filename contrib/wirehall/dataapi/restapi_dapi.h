/*
 * restapi_dapi.h: records and parsers of the /rest/v1 data API's text
 * grammar: the query string, the Prefer and Range headers, select lists,
 * filters, logic trees, order lists, parameter keys and column lists.
 *
 * The parsers only read text and allocate their results in the current
 * memory context. They must never touch the database or raise a server
 * error: failures come back as a message through an out-argument, so the
 * same code runs in the server and in frontend unit tests.
 */
#pragma once

extern "C" {
#ifdef FRONTEND
#include "postgres_fe.h"
#else
#include "postgres.h"
#endif
}

/* ---- select lists, fields, filters, logic trees, order, keys ---- */

/* One JSON path step. */
typedef struct DapiJsonOp
{
    const char *key;            /* object key or array index as written */
    bool        as_text;        /* written ->> rather than -> */
    bool        is_index;       /* unquoted [-]digits */
} DapiJsonOp;

/* A column reference with its JSON path. */
typedef struct DapiField
{
    const char *name;
    int         njson;          /* 0 .. DAPI_MAX_JSON_STEPS */
    DapiJsonOp *json;
} DapiField;

typedef enum DapiItemKind
{
    DAPI_ITEM_STAR = 0,
    DAPI_ITEM_COLUMN = 1,
    DAPI_ITEM_COUNT = 2,
    DAPI_ITEM_EMBED = 3,
    DAPI_ITEM_SPREAD = 4,
} DapiItemKind;

typedef enum DapiJoin
{
    DAPI_JOIN_DEFAULT = 0,
    DAPI_JOIN_INNER = 1,
    DAPI_JOIN_LEFT = 2,
} DapiJoin;

/* One entry of a select list; embeds and spreads carry their own list. */
typedef struct DapiItem
{
    DapiItemKind kind;
    const char *alias;
    DapiField   field;          /* columns */
    const char *cast;           /* ::type behind a column */
    const char *agg;            /* sum, avg, min, max or count */
    const char *agg_cast;       /* ::type behind the aggregate's () */
    bool        implicit_count; /* set by the query tree, never here */
    const char *rel;            /* embedded resource (embed, spread) */
    const char *hint;           /* !hint other than inner and left */
    DapiJoin    join;
    int         nitems;
    struct DapiItem *items;
} DapiItem;

typedef enum DapiOp
{
    DAPI_OP_EQ = 0,
    DAPI_OP_NEQ = 1,
    DAPI_OP_GT = 2,
    DAPI_OP_GTE = 3,
    DAPI_OP_LT = 4,
    DAPI_OP_LTE = 5,
    DAPI_OP_LIKE = 6,
    DAPI_OP_ILIKE = 7,
    DAPI_OP_MATCH = 8,
    DAPI_OP_IMATCH = 9,
    DAPI_OP_IN = 10,
    DAPI_OP_IS = 11,
    DAPI_OP_ISDISTINCT = 12,
    DAPI_OP_FTS = 13,
    DAPI_OP_PLFTS = 14,
    DAPI_OP_PHFTS = 15,
    DAPI_OP_WFTS = 16,
    DAPI_OP_CS = 17,
    DAPI_OP_CD = 18,
    DAPI_OP_OV = 19,
    DAPI_OP_SL = 20,
    DAPI_OP_SR = 21,
    DAPI_OP_NXR = 22,
    DAPI_OP_NXL = 23,
    DAPI_OP_ADJ = 24,
} DapiOp;

typedef enum DapiQuant
{
    DAPI_QUANT_NONE = 0,
    DAPI_QUANT_ANY = 1,
    DAPI_QUANT_ALL = 2,
} DapiQuant;

/* No URL word yields DAPI_IS_NOT_NULL: that test is written not.is.null. */
typedef enum DapiIsValue
{
    DAPI_IS_NULL = 0,
    DAPI_IS_NOT_NULL = 1,
    DAPI_IS_TRUE = 2,
    DAPI_IS_FALSE = 3,
    DAPI_IS_UNKNOWN = 4,
} DapiIsValue;

typedef struct DapiFilter
{
    DapiField   field;          /* set by the caller or the logic parser */
    bool        negate;
    DapiOp      op;
    DapiQuant   quant;
    const char *config;         /* text search configuration (fts family) */
    const char *value;          /* operand; in: an array literal; null for is */
    DapiIsValue isval;          /* operand of is */
} DapiFilter;

typedef enum DapiCondKind
{
    DAPI_COND_FILTER = 0,
    DAPI_COND_AND = 1,
    DAPI_COND_OR = 2,
} DapiCondKind;

typedef struct DapiCond
{
    DapiCondKind kind;
    bool        negate;         /* and/or written with not. in front */
    DapiFilter  filter;         /* filter nodes */
    int         nchildren;
    struct DapiCond *children;
} DapiCond;

typedef struct DapiOrder
{
    DapiField   field;
    bool        desc;
    int         nulls;          /* 0 unspecified, 1 first, 2 last */
} DapiOrder;

/* A parameter key split at its embedded-resource path. */
typedef struct DapiKey
{
    int         npath;          /* 0 .. DAPI_MAX_KEY_PATH */
    const char **path;          /* resource names or aliases */
    const char *last;           /* the rest: order, limit, or, a field ... */
} DapiKey;

/* Bounds on what one request can make the parsers do. */
#define DAPI_MAX_JSON_STEPS 64
#define DAPI_MAX_NESTING 32
#define DAPI_MAX_LIST 4096
#define DAPI_MAX_KEY_PATH 32

/*
 * Each parser returns true on success; on failure *err gets a message
 * naming the 1-based byte position and what was expected, and whatever was
 * partly filled in is to be ignored.
 */
extern bool dapi_parse_select(const char *text, DapiItem **items, int *nitems,
                              const char **err);
extern bool dapi_parse_field(const char *text, DapiField *field, const char **err);
/* Leaves filter->field as the caller set it. */
extern bool dapi_parse_filter(const char *text, DapiFilter *filter, const char **err);
extern bool dapi_parse_logic(const char *text, bool is_and, bool negate,
                             DapiCond *cond, const char **err);
extern bool dapi_parse_order(const char *text, DapiOrder **orders, int *norders,
                             const char **err);
extern bool dapi_parse_key(const char *text, DapiKey *key, const char **err);
extern bool dapi_parse_columns(const char *text, const char ***cols, int *ncols,
                               const char **err);
extern bool dapi_valid_cast(const char *text);
extern const char *dapi_op_name(DapiOp op);

/* ---- query string and request headers ---- */

typedef struct DapiParam
{
    const char *key;            /* decoded */
    const char *value;          /* decoded; empty without '=' */
    bool        used;           /* marked by whoever consumes it */
} DapiParam;

typedef struct DapiPrefer
{
    int         ret;            /* 0 unset, 1 minimal, 2 headers-only, 3 representation */
    int         count;          /* 0 none, 1 exact, 2 planned, 3 estimated */
    int         resolution;     /* 0 none, 1 merge-duplicates, 2 ignore-duplicates */
    bool        missing_default;
    bool        params_single;
    int         tx;             /* 0 unset, 1 commit, 2 rollback */
    bool        strict;
    int32       max_affected;   /* -1 unless given */
    const char *timezone;
    const char *invalid;        /* first unrecognised token, as written */
} DapiPrefer;

#define DAPI_MAX_PARAMS 4096

extern bool dapi_parse_int(const char *text, int *value);
extern bool dapi_url_decode(const char *bytes, int length, bool plus_space, char **out);
extern bool dapi_parse_query_string(const char *query, DapiParam **params, int *nparams,
                                    const char **err);
extern void dapi_parse_prefer(const char *header, DapiPrefer *prefer);
extern bool dapi_parse_range(const char *header, long *offset, long *limit);
extern bool tok_eq(const char *text, int length, const char *literal);

/* ---- per-request state, query tree and SQL assembly (restapi_dataapi.cpp) ---- */
#ifndef FRONTEND
extern "C" {
#include "access/htup.h"
#include "access/tupdesc.h"
#include "lib/stringinfo.h"
#include "nodes/pg_list.h"
#include "utils/jsonb.h"
#include "utils/memutils.h"
}

struct RestApiRequest;
struct RestApiResponse;

/* One /rest/v1 request; lives on the driver's stack, its strings in SPI memory. */
typedef struct Ctx
{
    struct RestApiRequest *req;
    const char *method;
    bool        is_read;        /* GET or HEAD */
    bool        is_head;
    const char *schema;
    char      **schemas;        /* exposed schemas, null-terminated */
    int         nschemas;
    DapiPrefer  prefer;
    StringInfoData applied;     /* honoured preferences, ", " separated */
    DapiParam  *params;
    int         nparams;
    bool        singular;       /* application/vnd.dapi.object */
    bool        csv;
    bool        strip_nulls;
    char      **pvals;          /* SQL parameter values $1.. */
    int         npvals;
    int         pcap;
    int         nalias;
    const char *ra;             /* root alias in generated SQL */
    StringInfoData hdrs;        /* extra header lines, each ending in CR LF */
    struct RestApiResponse *err;    /* first error; null while none */
    bool        rollback;
    struct HTAB *alias_rels;    /* the relation behind each alias, by alias */
} Ctx;

typedef struct RelInfo
{
    Oid         oid;
    char        relkind;
    int         ncols;
    char      **cols;
    char      **types;
    char      **defaults;       /* null entries: no default */
    int         npk;
    char      **pk;
} RelInfo;

/* One relationship candidate between a node and its parent. */
typedef struct RelLink
{
    char        kind;           /* m, o, n or c */
    const char *conname;
    Oid         target;
    const char *tname;
    int         ncols;
    char      **cols;           /* parent side; null-terminated */
    char      **tcols;          /* target side, pairwise */
    bool        uniq;
    Oid         jrel;           /* the junction (n), the function (c) */
    const char *jname;
    char      **jcols1;         /* junction columns toward the parent */
    char      **jcols2;         /* junction columns toward the target */
    const char *conname2;
    const char *fname;
    bool        retset;
    bool        by_column;
} RelLink;

typedef struct QNode
{
    const char *key;
    const char *name;
    DapiItem   *item;
    Oid         relid;
    const char *relname;
    int         nitems;
    DapiItem   *items;
    int         nchildren;
    struct QNode **children;
    List       *conds;          /* DapiCond *, combined with AND */
    DapiOrder  *orders;
    int         norders;
    int32       limit;          /* -1 when not given */
    int32       offset;
    RelLink    *link;
    bool        to_one;
    bool        inner;
    bool        spread;
    int         nullfilter;     /* 0 none, 1 is.null, 2 not.is.null */
} QNode;

/* The SQL pieces of one node's SELECT. */
typedef struct SelParts
{
    StringInfoData sel;
    StringInfoData lat;
    StringInfoData latw;        /* the lateral joins the WHERE pieces need */
    StringInfoData where;
    StringInfoData group;
    bool        has_agg;
} SelParts;

/* building blocks */
extern int  catalog_facts_query(const char *sql, int nargs, const char **args);
extern int64 result_int(int row, int col, int64 dflt);
extern char *result_text(int row, int col);
extern bool lookup_relation(Ctx *c, const char *name, RelInfo *ri);
extern void append_qi(StringInfo buf, const char *name);
extern char *qi(const char *name);
extern char *qual(const char *schema, const char *name);
extern void add_param(Ctx *c, StringInfo buf, const char *value);
extern void append_where(Ctx *c, StringInfo buf, const QNode *node, const char *alias);
extern void append_order(Ctx *c, StringInfo buf, const QNode *node, const char *alias);
extern int  run_sql(Ctx *c, const char *sql, long tcount);
extern struct RestApiResponse *dapi_error(int status, const char *code, const char *message,
                                          const char *details, const char *hint);
extern bool fail(Ctx *c, int status, const char *code, const char *message,
                 const char *details, const char *hint);
extern char *json_member(const char *json, const char *key);
extern bool is_reserved_key(const char *key);
extern char *func_signature(Ctx *c, const char *fname, const char **keys, int nkeys);
extern int  cmp_str(const void *a, const void *b);
extern void apply_pref(Ctx *c, const char *token);
extern void check_encoding(const char *s);
extern char **text_array(HeapTuple tuple, TupleDesc desc, int col, int *n);
extern bool col_bool(HeapTuple tuple, TupleDesc desc, int col);
extern bool fail_parse(Ctx *c, const char *what, const char *text, const char *details);
extern Jsonb *parse_jsonb_soft(const char *json);
extern DapiParam *first_param(Ctx *c, const char *key);
extern void append_sep(StringInfo buf, const char *sep);
extern char *text_through(const char *sql, const char *arg, const char *what);
extern struct RestApiResponse *answer(int status, char *body);

/* query tree */
extern QNode *new_node(void);
extern bool parse_select_param(Ctx *c, QNode *root);
extern bool build_tree(Ctx *c, QNode *node);
extern bool apply_params(Ctx *c, QNode *root);

/* reads */
constexpr int max_statement_bytes = 16 * 1024 * 1024;
extern void check_statement_size(size_t len);
extern bool build_node_select(Ctx *c, QNode *node, const char *alias, SelParts *parts);
extern struct RestApiResponse *read_rows(Ctx *c, QNode *root, const char *from_item,
                                         const char *scalar_col, bool single_result);
extern char *convert_body(Ctx *c, const char *json_array);

/* writes (restapi_dataapi_write.cpp) */
extern struct RestApiResponse *handle_insert(Ctx *c, const char *relname);
extern struct RestApiResponse *handle_put(Ctx *c, const char *relname);
extern struct RestApiResponse *handle_update_delete(Ctx *c, const char *relname, bool is_delete);

/* function calls (restapi_dataapi_rpc.cpp) */
extern struct RestApiResponse *handle_rpc(Ctx *c, const char *fname);

/* the OpenAPI document (restapi_dataapi_openapi.cpp) */
extern struct RestApiResponse *handle_openapi(Ctx *c);
#endif                          /* !FRONTEND */
