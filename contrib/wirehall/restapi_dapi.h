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
