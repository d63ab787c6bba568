/*
 * graphql_resolver.cpp: turns a parsed GraphQL document into SQL over the
 * caller's tables, and describes schema public as SDL and as JSON.
 *
 * A query field becomes one statement: its rows are built as jsonb, nested
 * fields as correlated subqueries linked through the real columns of a
 * foreign key between the two tables. Table and column names enter SQL
 * only as quoted identifiers and values only as quoted literals or
 * parameters; argument values are read with the server's JSON parser, so
 * no value can add conditions or change a statement. A delete always has
 * at least one condition.
 */
#include "fieldtree.h"

extern "C" {
#include "fmgr.h"
#include "miscadmin.h"
#include "access/detoast.h"
#include "catalog/namespace.h"
#include "catalog/pg_type.h"
#include "common/jsonapi.h"
#include "executor/spi.h"
#include "mb/pg_wchar.h"
#include "nodes/makefuncs.h"
#include "utils/builtins.h"
#include "utils/json.h"
#include "utils/jsonb.h"
#include "utils/jsonfuncs.h"
#include "utils/hsearch.h"
#include "utils/lsyscache.h"
#include "utils/snapmgr.h"

PG_FUNCTION_INFO_V1(graphql_execute);
PG_FUNCTION_INFO_V1(graphql_schema);
PG_FUNCTION_INFO_V1(graphql_schema_json);
PG_FUNCTION_INFO_V1(graphql_answer_part);
}

#include <string_view>

namespace {

/* ---- flat JSON objects (where, order_by) -------------------------------- */

struct FlatEntry
{
    char       *key;
    char       *value;          /* scalar text; NULL for JSON null */
    JsonTokenType kind;
};

struct FlatObject
{
    const char *argname;
    FlatEntry  *entries;
    int         n, cap;
    int         depth;
    char       *pending_key;
};

[[noreturn]] void
not_flat(FlatObject *o)
{
    ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                    errmsg("GraphQL: '%s' must be an object of column names and scalar values", o->argname)));
    pg_unreachable();
}

JsonParseErrorType
flat_object_start(void *state)
{
    FlatObject *o = (FlatObject *) state;

    if (o->depth++ > 0)
        not_flat(o);
    return JSON_SUCCESS;
}

JsonParseErrorType
flat_object_end(void *state)
{
    ((FlatObject *) state)->depth--;
    return JSON_SUCCESS;
}

JsonParseErrorType
flat_array_start(void *state)
{
    not_flat((FlatObject *) state);
}

JsonParseErrorType
flat_field_start(void *state, char *fname, bool isnull)
{
    ((FlatObject *) state)->pending_key = fname;
    (void) isnull;
    return JSON_SUCCESS;
}

JsonParseErrorType
flat_scalar(void *state, char *token, JsonTokenType kind)
{
    FlatObject *o = (FlatObject *) state;

    if (o->depth == 0)
        not_flat(o);
    if (o->n == o->cap)
    {
        o->cap = o->cap ? o->cap * 2 : 8;
        o->entries = (FlatEntry *) (o->entries ? repalloc(o->entries, sizeof(FlatEntry) * o->cap)
                                    : palloc(sizeof(FlatEntry) * o->cap));
    }
    o->entries[o->n].key = o->pending_key;
    o->entries[o->n].value = kind == JSON_TOKEN_NULL ? nullptr : token;
    o->entries[o->n].kind = kind;
    o->n++;
    return JSON_SUCCESS;
}

/* Reads a flat object in document order, duplicates kept, with the server's JSON parser. */
FlatObject
read_flat_object(const char *json, const char *argname)
{
    FlatObject  o = {argname, nullptr, 0, 0, 0, nullptr};
    JsonSemAction sem = {};
    JsonLexContext *lex = makeJsonLexContextCstringLen(NULL, json, strlen(json), GetDatabaseEncoding(), true);

    sem.semstate = &o;
    sem.object_start = flat_object_start;
    sem.object_end = flat_object_end;
    sem.array_start = flat_array_start;
    sem.object_field_start = flat_field_start;
    sem.scalar = flat_scalar;
    pg_parse_json_or_ereport(lex, &sem);
    return o;
}

/* ---- arguments ---------------------------------------------------------- */

const char *
find_argument(const GqlNode *field, const char *name)
{
    for (const GqlNode *a = field->args; a; a = a->next)
        if (strcmp(a->name, name) == 0)
            return a->value;
    return nullptr;
}

/* Appends "alias.col = 'v'" terms joined by AND; returns how many were written. */
int
append_where_clause(StringInfo sql, const char *alias, const char *where_json)
{
    FlatObject  w = read_flat_object(where_json, "where");

    for (int i = 0; i < w.n; i++)
    {
        if (i > 0)
            appendStringInfoString(sql, " AND ");
        if (w.entries[i].value == nullptr)
            appendStringInfo(sql, "%s.%s IS NULL", alias, quote_identifier(w.entries[i].key));
        else
            appendStringInfo(sql, "%s.%s = %s", alias, quote_identifier(w.entries[i].key),
                             quote_literal_cstr(w.entries[i].value));
    }
    return w.n;
}

int
append_order_by_clause(StringInfo sql, const char *alias, const char *order_json)
{
    FlatObject  o = read_flat_object(order_json, "order_by");

    for (int i = 0; i < o.n; i++)
    {
        bool        desc = o.entries[i].kind == JSON_TOKEN_STRING && pg_strcasecmp(o.entries[i].value, "desc") == 0;

        appendStringInfo(sql, "%s%s.%s%s", i > 0 ? ", " : "", alias, quote_identifier(o.entries[i].key),
                         desc ? " DESC" : " ASC");
    }
    return o.n;
}

/* ---- relationships ------------------------------------------------------ */

Oid
table_oid(const char *name)
{
    return RangeVarGetRelid(makeRangeVar(NULL, pstrdup(name), -1), NoLock, true);
}

/*
 * Writes the link of a nested table (alias a) to its parent row (alias p):
 * the nested table's foreign key to the parent, or else the parent's
 * foreign key to it, column by column. Returns false when there is none.
 */
bool
append_link(StringInfo sql, Oid child, const char *a, Oid parent, const char *p)
{
    static const char *fk_sql =
        "SELECT fa.attname, ra.attname FROM (SELECT conrelid, confrelid, conkey, confkey "
        "FROM pg_catalog.pg_constraint WHERE contype = 'f' AND conrelid = $1 AND confrelid = $2 "
        "ORDER BY conname LIMIT 1) c CROSS JOIN LATERAL unnest(c.conkey, c.confkey) WITH ORDINALITY AS k(fk, rk, n) "
        "JOIN pg_catalog.pg_attribute fa ON fa.attrelid = c.conrelid AND fa.attnum = k.fk "
        "JOIN pg_catalog.pg_attribute ra ON ra.attrelid = c.confrelid AND ra.attnum = k.rk ORDER BY k.n";
    Oid         types[2] = {OIDOID, OIDOID};

    if (!OidIsValid(child) || !OidIsValid(parent))
        return false;
    for (int direction = 0; direction < 2; direction++)
    {
        Datum       values[2] = {ObjectIdGetDatum(direction == 0 ? child : parent),
                                 ObjectIdGetDatum(direction == 0 ? parent : child)};

        if (SPI_execute_with_args(fk_sql, 2, types, values, nullptr, true, 0) != SPI_OK_SELECT)
            elog(ERROR, "GraphQL: foreign key lookup failed");
        if (SPI_processed == 0)
            continue;
        for (uint64 r = 0; r < SPI_processed; r++)
        {
            const char *fk = quote_identifier(SPI_getvalue(SPI_tuptable->vals[r], SPI_tuptable->tupdesc, 1));
            const char *rk = quote_identifier(SPI_getvalue(SPI_tuptable->vals[r], SPI_tuptable->tupdesc, 2));

            if (r > 0)
                appendStringInfoString(sql, " AND ");
            if (direction == 0)
                appendStringInfo(sql, "%s.%s = %s.%s", a, fk, p, rk);
            else
                appendStringInfo(sql, "%s.%s = %s.%s", a, rk, p, fk);
        }
        SPI_freetuptable(SPI_tuptable);
        return true;
    }
    return false;
}

/* ---- queries ------------------------------------------------------------ */

/*
 * Every level of nesting is a correlated subquery, planned and run once per
 * row of the level above; the planner's memory grows faster than the depth,
 * and the server's own parser gives up at about a thousand levels.
 */
constexpr int GQL_MAX_SELECTION_DEPTH = 64;

/*
 * Each nested field is a subplan of the field's one statement, and the
 * server keeps them all while it runs: bound them, as nesting is bounded.
 */
constexpr int GQL_MAX_STATEMENT_TABLES = 500;

/*
 * Nested fields multiply rows (every row of a level repeats the levels
 * below it), so a short document can ask for far more than the tables
 * hold: each nested array is counted as the server produces it, each time
 * a row takes it in, through the bound function the generated SQL wraps
 * around it, and the call fails once the count passes
 * fieldtree.max_answer_size. A nested array costs a little even when
 * empty, so the count also bounds how often nested subqueries run.
 */
constexpr uint64 GQL_NESTED_ARRAY_COST = 16;

uint64      gql_answer_bytes;
const char *gql_bound_function;    /* schema-qualified, for the generated SQL */

void
gql_count_answer(uint64 bytes)
{
    gql_answer_bytes += bytes;
    if (gql_answer_bytes > (uint64) fieldtree_max_answer_kb * 1024)
        ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                        errmsg("GraphQL: the answer exceeds fieldtree.max_answer_size (%d kB)",
                               fieldtree_max_answer_kb),
                        errhint("Select fewer rows or fewer nested fields, or page with limit and offset.")));
}

/* names are at most 255 bytes (the tokenizer cuts longer ones), plus a kind */
constexpr Size GQL_FIELD_KEY_BYTES = 258;

struct LastField
{
    char        key[GQL_FIELD_KEY_BYTES];
    const GqlNode *field;
};

void
field_key(char *key, const GqlNode *f, bool by_kind)
{
    memset(key, 0, GQL_FIELD_KEY_BYTES);
    key[0] = by_kind && f->children ? 'n' : 'c';
    strlcpy(key + 1, f->name, GQL_FIELD_KEY_BYTES - 1);
}

/*
 * Of fields of one name the answer keeps the last (an object names each key
 * once), so the earlier ones are not run: a name repeated ten thousand times
 * costs one column, not ten thousand per row. Within a row columns and
 * nested fields are apart (by_kind), as a nested field's key follows the
 * columns' and so stands over a column of its name.
 */
HTAB *
last_fields(const GqlNode *first, bool by_kind)
{
    HASHCTL     ctl = {};
    HTAB       *h;
    char        key[GQL_FIELD_KEY_BYTES];

    ctl.keysize = GQL_FIELD_KEY_BYTES;
    ctl.entrysize = sizeof(LastField);
    ctl.hcxt = CurrentMemoryContext;
    h = hash_create("GraphQL fields", 16, &ctl, HASH_ELEM | HASH_STRINGS | HASH_CONTEXT);
    for (const GqlNode *f = first; f; f = f->next)
    {
        field_key(key, f, by_kind);
        ((LastField *) hash_search(h, key, HASH_ENTER, nullptr))->field = f;
    }
    return h;
}

bool
answered(HTAB *last, const GqlNode *f, bool by_kind)
{
    char        key[GQL_FIELD_KEY_BYTES];

    field_key(key, f, by_kind);
    return ((LastField *) hash_search(last, key, HASH_FIND, nullptr))->field == f;
}

/* a select list holds at most 1664 entries, the table's columns among them */
constexpr int GQL_MAX_RECORD_FIELDS = 1000;

/* How a row of a query field is written as json. */
enum class RowForm
{
    Record,                     /* the subquery's own record through json_agg */
    WholeRow,                   /* no field named: every column */
    Object,                     /* one json_build_object call */
    Concat                      /* jsonb_build_object calls of at most 50 pairs, joined by || */
};

/*
 * Appends the SQL expression (a scalar subquery yielding a json array) of
 * one query field over table T to sql; nested fields become correlated
 * subqueries written in place, so each level's text is written once and
 * the whole grows with the document.
 */
void
resolve_query_field(const GqlNode *field, Oid parent_oid, const char *parent_alias, int *alias_counter,
                    int depth, StringInfo sql)
{
    check_stack_depth();
    CHECK_FOR_INTERRUPTS();
    if (depth > GQL_MAX_SELECTION_DEPTH)
        ereport(ERROR, (errcode(ERRCODE_STATEMENT_TOO_COMPLEX),
                        errmsg("GraphQL: query is nested too deeply: fields nest at most %d levels",
                               GQL_MAX_SELECTION_DEPTH)));

    if (*alias_counter >= GQL_MAX_STATEMENT_TABLES)
        ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                        errmsg("GraphQL: query is too large: a top-level field reads at most %d tables, "
                               "nested fields included", GQL_MAX_STATEMENT_TABLES)));

    const char *table = quote_identifier(field->name);
    const char *alias = psprintf("t%d", (*alias_counter)++);
    Oid         oid = table_oid(field->name);
    const char *where = find_argument(field, "where");
    const char *order_by = find_argument(field, "order_by");
    const char *limit = find_argument(field, "limit");
    const char *offset = find_argument(field, "offset");
    int         ncols = 0, nnested = 0;
    bool        names_fit = true;
    HTAB       *last = last_fields(field->children, true);

    for (const GqlNode *f = field->children; f; f = f->next)
    {
        if (!answered(last, f, true))
            continue;
        (f->children ? nnested : ncols)++;
        /* a longer name would be cut as a column label but not as a key */
        names_fit = names_fit && strlen(f->name) < NAMEDATALEN;
    }

    /*
     * Rows are built as json text, which costs far less than jsonb; the
     * answer is read into jsonb once at the end. Only a row that needs
     * concatenation (every column plus nested fields, or more than 50
     * pairs) goes through jsonb. The record form lets row_to_json look up
     * the row type once per row, where json_build_object also looks up
     * every key's type and unpacks a variadic call; the keys are the
     * column labels and the values go through the same conversion either
     * way.
     */
    RowForm     form;

    /*
     * A level holding nested arrays stays json text too: converting each
     * row's nested text to jsonb and back costs many times the text, once
     * per row of every level above it. Every column plus nested fields is
     * alias.* followed by the nested fields, whose keys come after a
     * column's of the same name and so stand in the answer.
     */
    if (ncols == 0 && nnested == 0)
        form = RowForm::WholeRow;
    else if (names_fit && ncols + nnested <= GQL_MAX_RECORD_FIELDS)
        form = RowForm::Record;
    else if (ncols > 0 && ncols + nnested <= 50)
        form = RowForm::Object;
    else
        form = RowForm::Concat;

    /*
     * Whole rows are written alias.*, which names the row even where the
     * table has a column of the alias's name.
     */
    appendStringInfo(sql, "%s((SELECT coalesce(json_agg(%s), '[]'::json) FROM (SELECT ",
                     gql_bound_function, form == RowForm::Record ? "q.*" : "q.r");
    if (form == RowForm::WholeRow)
        appendStringInfo(sql, "row_to_json(%s.*)", alias);
    else if (form == RowForm::Object)
        appendStringInfoString(sql, "json_build_object(");
    else if (form == RowForm::Concat)
    {
        appendStringInfoChar(sql, '(');
        if (ncols == 0)
            appendStringInfo(sql, "to_jsonb(%s.*)", alias);
    }

    if (form == RowForm::Record && ncols == 0)
        appendStringInfo(sql, "%s.*", alias);

    /* columns first, then nested fields, each in document order */
    for (int pass = 0; pass < 2; pass++)
    {
        bool        nested = pass == 1;
        int         i = 0;

        for (const GqlNode *f = field->children; f; f = f->next)
        {
            if ((f->children != nullptr) != nested || !answered(last, f, true))
                continue;
            if (form == RowForm::Concat)
            {
                /* jsonb_build_object takes at most 100 arguments */
                if (i == 0)
                    appendStringInfoString(sql, nested ? " || jsonb_build_object(" : "jsonb_build_object(");
                else if (i % 50 == 0)
                    appendStringInfoString(sql, ") || jsonb_build_object(");
                else
                    appendStringInfoString(sql, ", ");
            }
            else if (i > 0 || (nested && (ncols > 0 || form == RowForm::Record)))
                appendStringInfoString(sql, ", ");
            i++;
            if (form != RowForm::Record)
                appendStringInfo(sql, "%s, ", quote_literal_cstr(f->name));
            if (nested)
                resolve_query_field(f, oid, alias, alias_counter, depth + 1, sql);
            else
                appendStringInfo(sql, "%s.%s", alias, quote_identifier(f->name));
            if (form == RowForm::Record)
                appendStringInfo(sql, " AS %s", quote_identifier(f->name));
        }
        if (form == RowForm::Concat && i > 0)
            appendStringInfoChar(sql, ')');
    }

    if (form == RowForm::Object)
        appendStringInfoChar(sql, ')');
    else if (form == RowForm::Concat)
        appendStringInfoString(sql, ")::json");
    appendStringInfo(sql, "%s FROM %s AS %s", form == RowForm::Record ? "" : " AS r", table, alias);

    bool        have_condition = false;

    if (parent_alias)
    {
        StringInfoData link;

        initStringInfo(&link);
        if (append_link(&link, oid, alias, parent_oid, parent_alias))
        {
            appendStringInfo(sql, " WHERE %s", link.data);
            have_condition = true;
        }
        pfree(link.data);
    }
    if (where)
    {
        StringInfoData cond;

        initStringInfo(&cond);
        if (append_where_clause(&cond, alias, where) > 0)
            appendStringInfo(sql, "%s%s", have_condition ? " AND " : " WHERE ", cond.data);
        pfree(cond.data);
    }
    if (order_by)
    {
        StringInfoData keys;

        initStringInfo(&keys);
        if (append_order_by_clause(&keys, alias, order_by) > 0)
            appendStringInfo(sql, " ORDER BY %s", keys.data);
        pfree(keys.data);
    }
    if (limit)
        appendStringInfo(sql, " LIMIT %s::bigint", quote_literal_cstr(limit));
    if (offset)
        appendStringInfo(sql, " OFFSET %s::bigint", quote_literal_cstr(offset));
    appendStringInfoString(sql, ") AS q))");
}

void
resolve_query(const GqlNode *root, StringInfo answer)
{
    int         fields = 0;

    HTAB       *last = last_fields(root->children, false);

    for (const GqlNode *f = root->children; f; f = f->next)
    {
        int         counter = 0;
        StringInfoData sql;

        CHECK_FOR_INTERRUPTS();
        if (!answered(last, f, false))
            continue;
        initStringInfo(&sql);
        appendStringInfoString(&sql, "SELECT ");
        resolve_query_field(f, InvalidOid, nullptr, &counter, 1, &sql);

        int         rc = SPI_execute(sql.data, true, 0);

        if (rc != SPI_OK_SELECT || SPI_processed != 1)
            ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                            errmsg("GraphQL: failed to execute query for field \"%s\": SPI error %d", f->name, rc)));
        pfree(sql.data);
        if (fields++ > 0)
            appendStringInfoString(answer, ", ");
        escape_json(answer, f->name);
        appendStringInfoString(answer, ": ");
        appendStringInfoString(answer, SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1));
        SPI_freetuptable(SPI_tuptable);
    }
}

/* ---- mutations ---------------------------------------------------------- */

bool
is_finite_number_text(const char *s)
{
    return strcmp(s, "NaN") != 0 && strcmp(s, "Infinity") != 0 && strcmp(s, "-Infinity") != 0;
}

/*
 * The fields a mutation returns: the served schema answers a mutation with
 * a response object, so a client selects `returning { columns }`; a flat
 * selection of columns is read as those columns too. A column that happens
 * to be named "returning" is one only when selected without a selection of
 * its own.
 */
const GqlNode *
returned_fields(const GqlNode *field)
{
    for (const GqlNode *f = field->children; f; f = f->next)
        if (strcmp(f->name, "returning") == 0 && f->children != nullptr)
            return f->children;
    return field->children;
}

/* Appends one object per returned row with the selected fields that are result columns. */
void
append_returned_rows(StringInfo out, const GqlNode *field, int *nrows)
{
    TupleDesc   desc = SPI_tuptable->tupdesc;

    for (uint64 r = 0; r < SPI_processed; r++)
    {
        HeapTuple   tuple = SPI_tuptable->vals[r];
        bool        first = true;

        if ((*nrows)++ > 0)
            appendStringInfoString(out, ", ");
        appendStringInfoChar(out, '{');
        for (const GqlNode *f = returned_fields(field); f; f = f->next)
        {
            int         col = SPI_fnumber(desc, f->name);

            if (col <= 0)
                continue;
            if (!first)
                appendStringInfoString(out, ", ");
            first = false;
            escape_json(out, f->name);
            appendStringInfoString(out, ": ");

            char       *v = SPI_getvalue(tuple, desc, col);

            if (v == nullptr)
            {
                appendStringInfoString(out, "null");
                continue;
            }
            switch (SPI_gettypeid(desc, col))
            {
                case BOOLOID:
                    appendStringInfoString(out, v[0] == 't' ? "true" : "false");
                    break;
                case INT2OID:
                case INT4OID:
                case INT8OID:
                    appendStringInfoString(out, v);
                    break;
                case FLOAT4OID:
                case FLOAT8OID:
                case NUMERICOID:
                    /* NaN and the infinities are not JSON numbers */
                    if (is_finite_number_text(v))
                        appendStringInfoString(out, v);
                    else
                        escape_json(out, v);
                    break;
                default:
                    escape_json(out, v);
            }
        }
        appendStringInfoChar(out, '}');
    }
}

void
resolve_insert(const GqlNode *field, const char *table_name, StringInfo out)
{
    const char *objects = find_argument(field, "objects");

    if (objects == nullptr)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("GraphQL: insert_%s requires an 'objects' argument", table_name)));
    Jsonb      *list = DatumGetJsonbP(DirectFunctionCall1(jsonb_in, CStringGetDatum(objects)));

    if (!JB_ROOT_IS_ARRAY(list) || JB_ROOT_IS_SCALAR(list))
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("GraphQL: insert_%s 'objects' must be a list of objects", table_name)));

    const char *table = quote_identifier(table_name);
    JsonbIterator *it = JsonbIteratorInit(&list->root);
    JsonbValue  v;
    JsonbIteratorToken tok;
    int         nrows = 0;

    appendStringInfoString(out, "{\"returning\": [");
    while ((tok = JsonbIteratorNext(&it, &v, true)) != WJB_DONE)
    {
        if (tok != WJB_ELEM)
            continue;
        if (v.type != jbvBinary || !JsonContainerIsObject(v.val.binary.data))
            ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                            errmsg("GraphQL: insert_%s 'objects' must be a list of objects", table_name)));

        /* only the columns the object names: the others keep their defaults */
        StringInfoData cols;
        JsonbIterator *kit = JsonbIteratorInit(v.val.binary.data);
        JsonbValue  k;

        initStringInfo(&cols);
        while ((tok = JsonbIteratorNext(&kit, &k, true)) != WJB_DONE)
            if (tok == WJB_KEY)
                appendStringInfo(&cols, "%s%s", cols.len ? ", " : "",
                                 quote_identifier(pnstrdup(k.val.string.val, k.val.string.len)));

        Jsonb      *row = JsonbValueToJsonb(&v);
        Oid         types[1] = {JSONBOID};
        Datum       values[1] = {JsonbPGetDatum(row)};
        char       *sql;
        int         rc;

        if (cols.len == 0)
            sql = psprintf("INSERT INTO %s DEFAULT VALUES RETURNING *", table);
        else
            sql = psprintf("INSERT INTO %s (%s) SELECT %s FROM jsonb_populate_record(NULL::%s, $1) RETURNING *",
                           table, cols.data, cols.data, table);
        rc = SPI_execute_with_args(sql, 1, types, values, nullptr, false, 0);
        if (rc != SPI_OK_INSERT_RETURNING)
            ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                            errmsg("GraphQL: insert_%s failed: SPI error %d", table_name, rc)));
        append_returned_rows(out, field, &nrows);
    }
    appendStringInfoString(out, "]}");
}

void
resolve_delete(const GqlNode *field, const char *table_name, StringInfo out)
{
    const char *where = find_argument(field, "where");
    StringInfoData sql;
    int         nrows = 0;
    int         rc;

    initStringInfo(&sql);
    appendStringInfo(&sql, "DELETE FROM %s AS t_del WHERE ", quote_identifier(table_name));
    /* a delete without a condition would empty the table */
    if (where == nullptr || append_where_clause(&sql, "t_del", where) == 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("GraphQL: delete_%s requires a 'where' argument", table_name)));
    appendStringInfoString(&sql, " RETURNING *");
    rc = SPI_execute(sql.data, false, 0);
    if (rc != SPI_OK_DELETE_RETURNING)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("GraphQL: delete_%s failed: SPI error %d", table_name, rc)));
    appendStringInfoString(out, "{\"returning\": [");
    append_returned_rows(out, field, &nrows);
    appendStringInfoString(out, "]}");
}

void
resolve_mutation(const GqlNode *root, StringInfo answer)
{
    int         fields = 0;

    for (const GqlNode *f = root->children; f; f = f->next)
    {
        std::string_view name(f->name);

        if (fields++ > 0)
            appendStringInfoString(answer, ", ");
        escape_json(answer, f->name);
        appendStringInfoString(answer, ": ");
        if (name.substr(0, 7) == "insert_")
            resolve_insert(f, f->name + 7, answer);
        else if (name.substr(0, 7) == "delete_")
            resolve_delete(f, f->name + 7, answer);
        else
            ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                            errmsg("GraphQL: unsupported mutation \"%s\"; expected insert_TABLE or delete_TABLE",
                                   f->name)));
    }
}

/* ---- schema ------------------------------------------------------------- */

const char *
gql_type_for_pg_type(const char *t)
{
    static const struct
    {
        const char *sql;
        const char *gql;
    }           map[] = {
        {"integer", "Int"}, {"int4", "Int"}, {"smallint", "Int"}, {"int2", "Int"}, {"bigint", "Int"},
        {"int8", "Int"}, {"serial", "Int"}, {"bigserial", "Int"},
        {"real", "Float"}, {"float4", "Float"}, {"double precision", "Float"}, {"float8", "Float"},
        {"numeric", "Float"}, {"decimal", "Float"},
        {"boolean", "Boolean"}, {"bool", "Boolean"}, {"json", "JSON"}, {"jsonb", "JSON"},
    };

    if (t == nullptr)
        t = "text";
    for (const auto &m : map)
        if (strcmp(m.sql, t) == 0)
            return m.gql;
    return "String";
}

/* GraphQL names: [_A-Za-z][_0-9A-Za-z]*, and not the reserved "__" prefix. */
bool
is_graphql_name(const char *s)
{
    if (s == nullptr || !(s[0] == '_' || (s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')))
        return false;
    if (s[0] == '_' && s[1] == '_')
        return false;
    for (const char *p = s; *p; p++)
        if (!(*p == '_' || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9')))
            return false;
    return true;
}

constexpr const char *TYPE_SUFFIXES[] = {"", "WhereInput", "OrderBy", "Input", "MutationResponse"};
constexpr const char *RESERVED_TYPES[] = {"Query", "Mutation", "JSON", "OrderDirection", "Int", "Float",
                                          "String", "Boolean", "ID"};

struct SdlTable
{
    char       *name;
    int         ncols;
    char      **cols;
    const char **types;
    bool       *not_null;
};

bool
name_taken(char **used, int nused, const char *name)
{
    for (const char *r : RESERVED_TYPES)
        if (strcmp(r, name) == 0)
            return true;
    for (int i = 0; i < nused; i++)
        if (strcmp(used[i], name) == 0)
            return true;
    return false;
}

void
build_sdl_schema(StringInfo sdl)
{
    if (SPI_execute("SELECT table_name FROM information_schema.tables WHERE table_schema = 'public' "
                    "AND table_type = 'BASE TABLE' ORDER BY table_name", true, 0) != SPI_OK_SELECT)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("GraphQL: failed to query information_schema.tables")));

    SPITupleTable *tables = SPI_tuptable;
    uint64      ntables = SPI_processed;
    SdlTable   *kept = (SdlTable *) palloc0(sizeof(SdlTable) * (ntables + 1));
    char      **used = (char **) palloc(sizeof(char *) * (ntables * 5 + 1));
    int         nkept = 0, nused = 0;
    bool        any_json = false;

    for (uint64 t = 0; t < ntables; t++)
    {
        char       *name = SPI_getvalue(tables->vals[t], tables->tupdesc, 1);
        bool        clash = false;

        /* a table whose name is no GraphQL name, or whose types would clash, stays out */
        if (!is_graphql_name(name))
            continue;
        for (const char *suffix : TYPE_SUFFIXES)
            clash = clash || name_taken(used, nused, psprintf("%s%s", name, suffix));
        if (clash)
            continue;

        Oid         types[1] = {TEXTOID};
        Datum       values[1] = {CStringGetTextDatum(name)};
        SdlTable   *st = &kept[nkept];

        if (SPI_execute_with_args("SELECT column_name, data_type, is_nullable FROM information_schema.columns "
                                  "WHERE table_schema = 'public' AND table_name = $1 ORDER BY ordinal_position",
                                  1, types, values, nullptr, true, 0) != SPI_OK_SELECT)
            continue;
        st->name = name;
        st->cols = (char **) palloc(sizeof(char *) * (SPI_processed + 1));
        st->types = (const char **) palloc(sizeof(char *) * (SPI_processed + 1));
        st->not_null = (bool *) palloc(sizeof(bool) * (SPI_processed + 1));
        for (uint64 c = 0; c < SPI_processed; c++)
        {
            char       *col = SPI_getvalue(SPI_tuptable->vals[c], SPI_tuptable->tupdesc, 1);
            char       *nullable = SPI_getvalue(SPI_tuptable->vals[c], SPI_tuptable->tupdesc, 3);

            if (!is_graphql_name(col))
                continue;
            st->cols[st->ncols] = col;
            st->types[st->ncols] = gql_type_for_pg_type(SPI_getvalue(SPI_tuptable->vals[c], SPI_tuptable->tupdesc, 2));
            st->not_null[st->ncols] = nullable && strcmp(nullable, "NO") == 0;
            any_json = any_json || strcmp(st->types[st->ncols], "JSON") == 0;
            st->ncols++;
        }
        if (st->ncols == 0)
            continue;           /* a type needs at least one field */
        for (const char *suffix : TYPE_SUFFIXES)
            used[nused++] = psprintf("%s%s", name, suffix);
        nkept++;
    }

    if (nkept == 0)
    {
        appendStringInfoString(sdl, "# No tables found in public schema\n");
        return;
    }
    for (int t = 0; t < nkept; t++)
    {
        appendStringInfo(sdl, "type %s {\n", kept[t].name);
        for (int c = 0; c < kept[t].ncols; c++)
            appendStringInfo(sdl, "  %s: %s%s\n", kept[t].cols[c], kept[t].types[c], kept[t].not_null[c] ? "!" : "");
        appendStringInfoString(sdl, "}\n\n");
    }
    appendStringInfoString(sdl, "type Query {\n");
    for (int t = 0; t < nkept; t++)
        appendStringInfo(sdl, "  %1$s(where: %1$sWhereInput, limit: Int, offset: Int, order_by: %1$sOrderBy): [%1$s!]!\n",
                         kept[t].name);
    appendStringInfoString(sdl, "}\n\ntype Mutation {\n");
    for (int t = 0; t < nkept; t++)
        appendStringInfo(sdl, "  insert_%1$s(objects: [%1$sInput!]!): %1$sMutationResponse!\n"
                         "  delete_%1$s(where: %1$sWhereInput!): %1$sMutationResponse!\n", kept[t].name);
    appendStringInfoString(sdl, "}\n");

    /* every type the lines above name is defined */
    for (int t = 0; t < nkept; t++)
    {
        const SdlTable &st = kept[t];

        appendStringInfo(sdl, "\ninput %sWhereInput {\n", st.name);
        for (int c = 0; c < st.ncols; c++)
            appendStringInfo(sdl, "  %s: %s\n", st.cols[c], st.types[c]);
        appendStringInfo(sdl, "}\n\ninput %sOrderBy {\n", st.name);
        for (int c = 0; c < st.ncols; c++)
            appendStringInfo(sdl, "  %s: OrderDirection\n", st.cols[c]);
        appendStringInfo(sdl, "}\n\ninput %sInput {\n", st.name);
        for (int c = 0; c < st.ncols; c++)
            appendStringInfo(sdl, "  %s: %s\n", st.cols[c], st.types[c]);
        appendStringInfo(sdl, "}\n\ntype %1$sMutationResponse {\n  returning: [%1$s!]!\n}\n", st.name);
    }
    appendStringInfoString(sdl, "\nenum OrderDirection {\n  asc\n  desc\n}\n");
    if (any_json)
        appendStringInfoString(sdl, "\nscalar JSON\n");
}

} // namespace

extern "C" Datum
graphql_execute(PG_FUNCTION_ARGS)
{
    if (PG_ARGISNULL(0))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("GraphQL query must not be NULL")));
    char       *query = text_to_cstring(PG_GETARG_TEXT_PP(0));
    GqlNode    *root = gql_parse(query);
    StringInfoData answer;      /* lives in the caller's context, outside SPI's */
    uint64      outer_bytes = gql_answer_bytes;
    const char *outer_function = gql_bound_function;

    /* the bound function lives beside this one, in the extension's schema */
    gql_answer_bytes = 0;
    gql_bound_function = psprintf("%s.graphql_answer_part",
                                  quote_identifier(get_namespace_name(get_func_namespace(fcinfo->flinfo->fn_oid))));
    initStringInfo(&answer);
    appendStringInfoString(&answer, "{\"data\": {");
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "GraphQL: SPI_connect failed");
    PushActiveSnapshot(GetTransactionSnapshot());
    if (root->type == GQL_QUERY)
        resolve_query(root, &answer);
    else if (root->type == GQL_MUTATION)
        resolve_mutation(root, &answer);
    else
        ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED), errmsg("GraphQL: unsupported operation type")));
    PopActiveSnapshot();
    SPI_finish();
    gql_answer_bytes = outer_bytes;
    gql_bound_function = outer_function;
    appendStringInfoString(&answer, "}}");
    gql_free(root);
    pfree(query);
    PG_RETURN_DATUM(DirectFunctionCall1(jsonb_in, CStringGetDatum(answer.data)));
}

/* Counts one nested array of an answer as the server produces it. */
extern "C" Datum
graphql_answer_part(PG_FUNCTION_ARGS)
{
    gql_count_answer(toast_raw_datum_size(PG_GETARG_DATUM(0)) - VARHDRSZ + GQL_NESTED_ARRAY_COST);
    PG_RETURN_DATUM(PG_GETARG_DATUM(0));
}

extern "C" Datum
graphql_schema(PG_FUNCTION_ARGS)
{
    StringInfoData sdl;

    initStringInfo(&sdl);
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "GraphQL: SPI_connect failed");
    PushActiveSnapshot(GetTransactionSnapshot());
    build_sdl_schema(&sdl);
    PopActiveSnapshot();
    SPI_finish();
    PG_RETURN_TEXT_P(cstring_to_text(sdl.data));
}

extern "C" Datum
graphql_schema_json(PG_FUNCTION_ARGS)
{
    Datum       result;
    bool        isnull;

    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "GraphQL: SPI_connect failed");
    PushActiveSnapshot(GetTransactionSnapshot());
    /* built by the server's jsonb functions, so every name is escaped */
    if (SPI_execute("SELECT jsonb_build_object('types', coalesce(jsonb_agg(jsonb_build_object("
                    "'name', t.table_name, 'fields', (SELECT coalesce(jsonb_agg(jsonb_build_object("
                    "'name', coalesce(c.column_name::text, ''), 'type', CASE "
                    "WHEN c.data_type IN ('integer', 'int4', 'smallint', 'int2', 'bigint', 'int8', 'serial', 'bigserial') THEN 'Int' "
                    "WHEN c.data_type IN ('real', 'float4', 'double precision', 'float8', 'numeric', 'decimal') THEN 'Float' "
                    "WHEN c.data_type IN ('boolean', 'bool') THEN 'Boolean' "
                    "WHEN c.data_type IN ('json', 'jsonb') THEN 'JSON' ELSE 'String' END, "
                    "'nullable', c.is_nullable IS DISTINCT FROM 'NO') ORDER BY c.ordinal_position), '[]'::jsonb) "
                    "FROM information_schema.columns c WHERE c.table_schema = 'public' AND c.table_name = t.table_name)"
                    ") ORDER BY t.table_name), '[]'::jsonb)) "
                    "FROM information_schema.tables t WHERE t.table_schema = 'public' AND t.table_type = 'BASE TABLE'",
                    true, 0) != SPI_OK_SELECT || SPI_processed != 1)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("GraphQL: failed to query information_schema.tables")));
    result = SPI_datumTransfer(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull), false, -1);
    PopActiveSnapshot();
    SPI_finish();
    PG_RETURN_DATUM(result);
}
