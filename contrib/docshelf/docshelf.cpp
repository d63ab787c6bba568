/*
 * docshelf.cpp: document collections. A collection is a table (_id text,
 * data jsonb) with a GIN index, listed in docshelf_collections.
 *
 * Collection names only ever enter statements as quoted identifiers and
 * document values as parameters or quoted literals. The caller's own
 * predicate, group and aggregate texts (doc_query, doc_group) are SQL they
 * hand over to be run, and run as given. The registry is named with the
 * extension's schema: it must be found from any search_path, and a table of
 * the caller's of the same name (a temporary one is found first) must never
 * stand in for it. A collection is registered with the schema its table was
 * created in, so dropping or listing it always reaches that table, never a
 * table of the same name that a later search_path finds first.
 */
#include "docshelf.h"

#include <string_view>

#include "norvane/spi_stream.h"

extern "C" {
#include "fmgr.h"
#include "funcapi.h"
#include "catalog/namespace.h"
#include "catalog/pg_type.h"
#include "commands/defrem.h"
#include "commands/extension.h"
#include "executor/spi.h"
#include "nodes/makefuncs.h"
#include "parser/scansup.h"
#include "utils/lsyscache.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/snapmgr.h"
#include "utils/tuplestore.h"
#include "norvane/module_magic.h"

NORVANE_MODULE_MAGIC;

// These records let the server call the functions with the version-1 convention; it refuses to
// call a C-language function whose record is missing, so a new SQL entry point needs its line here
// as well as an extern "C" definition.
PG_FUNCTION_INFO_V1(doc_create_collection);
PG_FUNCTION_INFO_V1(doc_drop_collection);
PG_FUNCTION_INFO_V1(doc_list_collections);
PG_FUNCTION_INFO_V1(doc_insert);
PG_FUNCTION_INFO_V1(doc_insert_batch);
PG_FUNCTION_INFO_V1(doc_get);
PG_FUNCTION_INFO_V1(doc_put);
PG_FUNCTION_INFO_V1(doc_remove);
PG_FUNCTION_INFO_V1(doc_count);
PG_FUNCTION_INFO_V1(doc_patch);
PG_FUNCTION_INFO_V1(doc_search);
PG_FUNCTION_INFO_V1(doc_query);
PG_FUNCTION_INFO_V1(doc_group);
PG_FUNCTION_INFO_V1(doc_array_append);
PG_FUNCTION_INFO_V1(doc_array_remove);
PG_FUNCTION_INFO_V1(doc_array_add_unique);
}

namespace {

/* The statement with the registry qualified by the extension's schema. */
const char *
with_registry(const char *fmt)
{
    // Looked up by extension name on each call, so the schema is right even after the extension
    // has been moved. A missing extension raises an error here, because missing_ok is false.
    Oid         ext = get_extension_oid("docshelf", false);
    char       *schema = get_namespace_name(get_extension_schema(ext));

    if (schema == NULL)
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_SCHEMA),
                        errmsg("docshelf: the extension's schema does not exist")));
    // The argument is a format string: it must hold exactly one %s, the place of the schema, and a
    // literal percent sign in the SQL would have to be doubled.
    return psprintf(fmt, quote_identifier(schema));
}

// Opens the SPI level and pushes a snapshot, which read-only SPI statements run under. It is
// paired with spi_end on the normal path; the error paths skip spi_end, since the abort that
// follows an ERROR releases both. Memory allocated after this call belongs to SPI and goes away at
// spi_end, while names and conditions built before it stay valid.
void
spi_begin()
{
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "docshelf: SPI_connect failed");
    PushActiveSnapshot(GetTransactionSnapshot());
}

// Undoes spi_begin in reverse order. SPI_finish frees the SPI memory and puts back the SPI globals
// of any outer level, so results must be copied and SPI_processed read before this call.
void
spi_end()
{
    PopActiveSnapshot();
    SPI_finish();
}

// Runs one statement with parameters and returns the SPI code, which each caller compares with the
// code it expects. No null flags are passed, so a parameter cannot be NULL here. A count of 0
// means no row limit. The casts are there because SPI declares its arrays without const, although
// it does not change them.
int
run(const char *sql, int nargs, const Oid *types, const Datum *values, bool read_only, long count = 0)
{
    if (nargs == 0)
        return SPI_execute(sql, read_only, count);
    return SPI_execute_with_args(sql, nargs, const_cast<Oid *>(types), const_cast<Datum *>(values),
                                 nullptr, read_only, count);
}

// For formats that hold a %s for the collection name and then a %d for the SPI code, in that
// order. Most SQL errors are raised inside SPI and never come back as a code; this covers the
// codes that do.
[[noreturn]] void
spi_failure(const char *fmt, const char *name, int code)
{
    ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg(fmt, name, code)));
    pg_unreachable();
}

[[noreturn]] void
spi_failure(const char *fmt, int code)
{
    ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg(fmt, code)));
    pg_unreachable();
}

// Must come before the argument is fetched, since the Datum of a NULL argument is not a valid text
// pointer. The index counts from 0.
void
require_arg(FunctionCallInfo fcinfo, int i, const char *what)
{
    if (PG_ARGISNULL(i))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                        errmsg("docshelf: %s must not be NULL", what)));
}

// Quotes the whole text as one identifier: a name such as a.b becomes "a.b", one table name with a
// dot in it and not table b of schema a. No schema is added, so the table is found through the
// caller's search_path.
const char *
qcollection(FunctionCallInfo fcinfo, int i)
{
    return quote_identifier(text_to_cstring(PG_GETARG_TEXT_PP(i)));
}

char *
arg_cstring(FunctionCallInfo fcinfo, int i)
{
    return text_to_cstring(PG_GETARG_TEXT_PP(i));
}

/* The condition of an optional filter argument, or NULL when there is none. */
char *
filter_condition(FunctionCallInfo fcinfo, int i)
{
    StringInfoData cond;

    // A NULL filter and one that yields no condition text both end as a null pointer, so callers
    // test only the pointer. In doc_remove, doc_count and doc_patch that means every row of the
    // collection.
    if (PG_ARGISNULL(i))
        return nullptr;
    initStringInfo(&cond);
    nosql_jsonb_filter_to_where(&cond, PG_GETARG_JSONB_P(i));
    return cond.len > 0 ? cond.data : nullptr;
}

// Goes through the jsonb input function, so the text must be valid JSON. Callers use it after
// spi_end, which places the result in the function's own memory and not in SPI's.
Datum
jsonb_from_cstring(const char *text)
{
    return DirectFunctionCall1(jsonb_in, CStringGetDatum(text));
}

/* Copies the first column of the first SPI row out of SPI memory. */
Datum
first_value_copy(bool *isnull)
{
    *isnull = true;
    // No row looks the same to the caller as a NULL value: isnull stays true. doc_get depends on
    // this to return NULL for an unknown _id.
    if (SPI_processed == 0)
        return (Datum) 0;
    Datum       d = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, isnull);

    if (*isnull)
        return (Datum) 0;
    // Copies into the memory that was current before SPI_connect, so the value outlives spi_end.
    // The arguments false and -1 describe a variable-length, by-reference type such as jsonb; a
    // bigint or boolean must not be passed through here.
    return SPI_datumTransfer(d, false, -1);
}

/*
 * Runs a query of one jsonb column straight into the result set: its rows
 * never gather in SPI, so the set spills to disk past work_mem as any
 * query's would, however many rows the caller's text makes.
 */
int
query_to_set(ReturnSetInfo *rsinfo, const char *sql)
{
    return norvane_spi_stream_to_set(rsinfo, sql, 0, nullptr, nullptr, nullptr, true, nullptr);
}

// The value must already be known to be numeric, as the union is read without a test. A fraction
// is rounded, so 2.5 gives 3, and a number outside the bigint range raises an error.
int64
jsonb_number_as_int8(const JsonbValue *v)
{
    return DatumGetInt64(DirectFunctionCall1(numeric_int8, NumericGetDatum(v->val.numeric)));
}

} // namespace

// Creates the table, its GIN index and, if asked for and possible, a schema check, then registers
// the collection. All of it happens in the caller's transaction, so an error at any step leaves
// neither a table without its registry row nor a row without its table.
extern "C" Datum
doc_create_collection(PG_FUNCTION_ARGS)
{
    require_arg(fcinfo, 0, "collection name");
    char       *name = arg_cstring(fcinfo, 0);
    StringInfoData sql;
    bool        constrained = false;
    int         rc;

    /* the schema CREATE TABLE would pick, named from here on */
    Oid         nspid = RangeVarGetCreationNamespace(makeRangeVar(NULL, name, -1));
    char       *nspname = get_namespace_name(nspid);
    const char *qname = quote_qualified_identifier(nspname, name);

    spi_begin();
    initStringInfo(&sql);
    appendStringInfo(&sql, "CREATE TABLE %s (_id text PRIMARY KEY DEFAULT gen_random_uuid()::text, "
                     "data jsonb NOT NULL)", qname);
    // Run as not read-only, which SPI demands for DDL. The new table is visible to the catalog
    // lookup below, which must be able to find it when the cut index name equals the table's name.
    if ((rc = SPI_execute(sql.data, false, 0)) != SPI_OK_UTILITY)
        spi_failure("docshelf: failed to create collection table \"%s\": error code %d", name, rc);

    /*
     * <name>_data_gin_idx, cut where it is too long as the server cuts any
     * name (never inside a character). Cut, it can be the table's own name
     * (taken, as the table now exists) or another relation's; only then is
     * a free name derived as the server derives index names.
     */
    char       *idxname = psprintf("%s_data_gin_idx", name);

    // Cuts in place, without a notice. The suffix takes 13 bytes, so with the usual limit of 63 a
    // name of up to 50 bytes keeps it whole, a name of 60 keeps only "_da", and one of 63 loses it
    // all and collides with the table.
    truncate_identifier(idxname, strlen(idxname), false);
    if (OidIsValid(get_relname_relid(idxname, nspid)))
        idxname = ChooseRelationName(name, "data_gin", "idx", nspid, false);
    resetStringInfo(&sql);
    // The jsonb_path_ops class indexes containment (@>) and jsonpath matches. It does not serve
    // the key-existence operators such as ?, so a condition using those gets no help from this
    // index.
    appendStringInfo(&sql, "CREATE INDEX %s ON %s USING gin (data jsonb_path_ops)",
                     quote_identifier(idxname), qname);
    if ((rc = SPI_execute(sql.data, false, 0)) != SPI_OK_UTILITY)
        spi_failure("docshelf: failed to create GIN index for collection \"%s\": error code %d", name, rc);

    if (!PG_ARGISNULL(1))
    {
        // The constraint calls a validation function, so it is added only when the extension is
        // installed. Otherwise the collection is still created, with a warning and has_schema
        // false.
        if ((rc = SPI_execute("SELECT 1 FROM pg_catalog.pg_extension WHERE extname = 'shapecheck'",
                              true, 1)) != SPI_OK_SELECT)
            spi_failure("docshelf: failed to add schema constraint for collection \"%s\": error code %d",
                        name, rc);
        if (SPI_processed > 0)
        {
            resetStringInfo(&sql);
            // DDL takes no parameters, so the schema goes in as a quoted literal. It is cast to
            // jsonb, so text that is not valid JSON makes the statement, and with it the whole
            // creation, fail.
            appendStringInfo(&sql, "ALTER TABLE %s ADD CONSTRAINT %s CHECK (jsonschema_is_valid(data, %s::jsonb))",
                             qname, quote_identifier(psprintf("%s_schema_chk", name)),
                             quote_literal_cstr(arg_cstring(fcinfo, 1)));
            if ((rc = SPI_execute(sql.data, false, 0)) != SPI_OK_UTILITY)
                spi_failure("docshelf: failed to add schema constraint for collection \"%s\": error code %d",
                            name, rc);
            constrained = true;
        }
        else
            ereport(WARNING,
                    (errmsg("docshelf: shapecheck extension not found, schema validation constraint not added for collection \"%s\"",
                            name)));
    }

    /* has_schema says whether documents are checked, not whether a schema was offered */
    Oid         types[3] = {TEXTOID, BOOLOID, TEXTOID};
    Datum       values[3] = {PG_GETARG_DATUM(0), BoolGetDatum(constrained), CStringGetTextDatum(nspname)};

    // The schema stored is the one the table was created in above. doc_drop_collection and
    // doc_list_collections build the table's qualified name from this row.
    if ((rc = run(with_registry("INSERT INTO %s.docshelf_collections (name, has_schema, schema_name) "
                                "VALUES ($1, $2, $3)"),
                  3, types, values, false)) != SPI_OK_INSERT)
        spi_failure("docshelf: failed to register collection \"%s\" in metadata: error code %d", name, rc);
    spi_end();
    PG_RETURN_VOID();
}

// Finds the registry row, drops the table it names, then deletes the row. The lookup locks the
// row, so two concurrent drops of one collection take turns; a locking SELECT is refused in
// read-only mode, hence the false passed to run.
extern "C" Datum
doc_drop_collection(PG_FUNCTION_ARGS)
{
    char       *name = arg_cstring(fcinfo, 0);
    Oid         types[2] = {TEXTOID, TEXTOID};
    // The second slot is filled once the lookup has found the schema. The lookup passes a count of
    // 1 and so never reads it.
    Datum       values[2] = {PG_GETARG_DATUM(0), (Datum) 0};
    int         rc;

    spi_begin();
    /*
     * Only tables this extension made are dropped, never any table of that
     * name: the collection is the registered one in the first schema of the
     * search path that has one, and its table is named with that schema.
     */
    if ((rc = run(with_registry("SELECT c.schema_name FROM %s.docshelf_collections c "
                                "JOIN unnest(pg_catalog.current_schemas(true)) WITH ORDINALITY AS p(nsp, pos) "
                                "ON p.nsp::text = c.schema_name "
                                "WHERE c.name = $1 ORDER BY p.pos LIMIT 1 FOR UPDATE OF c"),
                  1, types, values, false))
        != SPI_OK_SELECT)
        spi_failure("docshelf: failed to drop collection table \"%s\": error code %d", name, rc);
    // Also reached when the collection is registered only in a schema outside the search path.
    // With "notes" registered in a and b and a search_path of b, a, the lookup picks b.notes and
    // leaves a.notes alone.
    if (SPI_processed == 0)
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_TABLE),
                        errmsg("docshelf: collection \"%s\" does not exist", name)));
    // SPI_getvalue returns a fresh string, so the name stays usable while the next statements
    // replace SPI_tuptable.
    char       *nspname = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);

    values[1] = CStringGetTextDatum(nspname);
    // IF EXISTS lets a collection whose table is already gone still lose its registry row below.
    // There is no CASCADE, so a view that depends on the table makes the drop fail and the row
    // stays.
    if ((rc = SPI_execute(psprintf("DROP TABLE IF EXISTS %s", quote_qualified_identifier(nspname, name)),
                          false, 0))
        != SPI_OK_UTILITY)
        spi_failure("docshelf: failed to drop collection table \"%s\": error code %d", name, rc);
    // Matches on the schema too, so a collection of the same name in another schema stays
    // registered.
    if ((rc = run(with_registry("DELETE FROM %s.docshelf_collections WHERE name = $1 AND schema_name = $2"),
                  2, types, values, false))
        != SPI_OK_DELETE)
        spi_failure("docshelf: failed to remove collection \"%s\" from metadata: error code %d", name, rc);
    spi_end();
    PG_RETURN_VOID();
}

// Reads the registry, then counts each collection's rows with a query of its own. The counts are
// exact, so the cost grows with the size of all the collections together.
extern "C" Datum
doc_list_collections(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    int         rc;

    InitMaterializedSRF(fcinfo, 0);
    spi_begin();
    if ((rc = SPI_execute(with_registry("SELECT coalesce(name, ''), coalesce(has_schema, false), schema_name "
                                        "FROM %s.docshelf_collections ORDER BY name, schema_name"), true, 0))
        != SPI_OK_SELECT)
        spi_failure("docshelf: failed to list collections: error code %d", rc);

    // The count query in the loop overwrites both SPI globals, so the registry rows and their
    // number are saved first.
    SPITupleTable *list = SPI_tuptable;
    uint64      n = SPI_processed;

    for (uint64 r = 0; r < n; r++)
    {
        char       *name = SPI_getvalue(list->vals[r], list->tupdesc, 1);
        char       *nspname = SPI_getvalue(list->vals[r], list->tupdesc, 3);
        bool        isnull;
        Datum       out[3];
        bool        nulls[3] = {false, false, false};

        // The order changes between query and result: the registry query gives name, has_schema,
        // schema_name, while the output row is name, row count, has_schema.
        out[2] = SPI_getbinval(list->vals[r], list->tupdesc, 2, &isnull);
        if ((rc = SPI_execute(psprintf("SELECT count(*) FROM %s", quote_qualified_identifier(nspname, name)),
                              true, 0))
            != SPI_OK_SELECT)
            spi_failure("docshelf: failed to list collections: error code %d", rc);
        out[1] = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull);
        out[0] = CStringGetTextDatum(name);
        // The tuplestore takes its own copy of the row, so values that lie in SPI memory remain
        // good after spi_end.
        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, out, nulls);
    }
    spi_end();
    return (Datum) 0;
}

// Stores the document without its "_id" key, which becomes the _id column: {"_id": "a1", "x": 1}
// is stored as _id a1 with data {"x": 1}. A missing or JSON null "_id" gets a random UUID, and a
// number is taken as text, so 7 becomes '7'. A duplicate _id fails on the primary key.
extern "C" Datum
doc_insert(PG_FUNCTION_ARGS)
{
    char       *name = arg_cstring(fcinfo, 0);
    Oid         types[1] = {JSONBOID};
    Datum       values[1] = {PG_GETARG_DATUM(1)};
    Datum       result;
    bool        isnull;
    int         rc;

    spi_begin();
    rc = run(psprintf("INSERT INTO %s (_id, data) VALUES (coalesce($1->>'_id', gen_random_uuid()::text), "
                      "$1 - '_id') RETURNING jsonb_build_object('_id', _id)", quote_identifier(name)),
             1, types, values, false);
    // Exactly one row must come back. If a trigger suppresses the insert, the code is still the
    // expected one but no row is processed, and that counts as a failure.
    if (rc != SPI_OK_INSERT_RETURNING || SPI_processed != 1)
        spi_failure("docshelf: doc_insert failed on collection \"%s\": error code %d", name, rc);
    result = first_value_copy(&isnull);
    spi_end();
    PG_RETURN_DATUM(result);
}

// Inserts each document by the same rule as doc_insert, through one plan prepared once. An error
// on any document ends the call and undoes the documents before it; an empty array gives
// {"inserted": 0}.
extern "C" Datum
doc_insert_batch(PG_FUNCTION_ARGS)
{
    char       *name = arg_cstring(fcinfo, 0);
    ArrayType  *docs = PG_GETARG_ARRAYTYPE_P(1);
    Datum      *elems;
    bool       *elem_nulls;
    int         n;
    int         inserted = 0;

    deconstruct_array(docs, JSONBOID, -1, false, TYPALIGN_INT, &elems, &elem_nulls, &n);
    spi_begin();
    SPIPlanPtr  plan;
    Oid         types[1] = {JSONBOID};

    plan = SPI_prepare(psprintf("INSERT INTO %s (_id, data) VALUES (coalesce($1->>'_id', "
                                "gen_random_uuid()::text), $1 - '_id')", quote_identifier(name)),
                       1, types);
    if (plan == nullptr)
        spi_failure("docshelf: doc_insert_batch failed on document %d in collection \"%s\": error code %d",
                    0, SPI_result);
    for (int i = 0; i < n; i++)
    {
        int         rc;

        // NULL elements are passed over and not counted: an array of two documents with a NULL
        // between them reports 2.
        if (elem_nulls[i])
            continue;
        // The address of the element serves as a parameter array of length one, which matches the
        // single type given to SPI_prepare.
        rc = SPI_execute_plan(plan, &elems[i], nullptr, false, 0);
        if (rc != SPI_OK_INSERT || SPI_processed != 1)
            ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                            errmsg("docshelf: doc_insert_batch failed on document %d in collection \"%s\": error code %d",
                                   i, name, rc)));
        inserted++;
    }
    spi_end();
    PG_RETURN_DATUM(jsonb_from_cstring(psprintf("{\"inserted\": %d}", inserted)));
}

extern "C" Datum
doc_get(PG_FUNCTION_ARGS)
{
    char       *name = arg_cstring(fcinfo, 0);
    Oid         types[1] = {TEXTOID};
    Datum       values[1] = {PG_GETARG_DATUM(1)};
    Datum       result;
    bool        isnull;
    int         rc;

    spi_begin();
    // _id is the primary key, so at most one row can match in a table made by
    // doc_create_collection. An unknown _id is not an error: it gives SQL NULL.
    rc = run(psprintf("SELECT data FROM %s WHERE _id = $1", quote_identifier(name)), 1, types, values, true, 1);
    if (rc != SPI_OK_SELECT)
        spi_failure("docshelf: doc_get failed on collection \"%s\": error code %d", name, rc);
    result = first_value_copy(&isnull);
    spi_end();
    if (isnull)
        PG_RETURN_NULL();
    PG_RETURN_DATUM(result);
}

// Replaces the whole document, where doc_patch merges into it. The _id column is left as it is,
// and an unknown _id inserts nothing and reports {"modified": 0}.
extern "C" Datum
doc_put(PG_FUNCTION_ARGS)
{
    char       *name = arg_cstring(fcinfo, 0);
    Oid         types[2] = {JSONBOID, TEXTOID};
    // The order differs from the SQL arguments: $1 is the document, argument 2, and $2 the _id,
    // argument 1. The types above follow the same order.
    Datum       values[2] = {PG_GETARG_DATUM(2), PG_GETARG_DATUM(1)};
    uint64      modified;
    int         rc;

    spi_begin();
    rc = run(psprintf("UPDATE %s SET data = $1 WHERE _id = $2", quote_identifier(name)), 2, types, values, false);
    if (rc != SPI_OK_UPDATE)
        spi_failure("docshelf: doc_put failed on collection \"%s\": error code %d", name, rc);
    modified = SPI_processed;
    spi_end();
    PG_RETURN_DATUM(jsonb_from_cstring(psprintf("{\"modified\": %llu}", (unsigned long long) modified)));
}

// Deletes the rows that match the filter and reports how many. Without a condition the statement
// has no WHERE and empties the collection, though the table and its registration remain.
extern "C" Datum
doc_remove(PG_FUNCTION_ARGS)
{
    require_arg(fcinfo, 0, "collection name");
    char       *name = arg_cstring(fcinfo, 0);
    char       *cond = filter_condition(fcinfo, 1);
    uint64      deleted;
    int         rc;

    spi_begin();
    rc = SPI_execute(psprintf("DELETE FROM %s%s%s", quote_identifier(name), cond ? " WHERE " : "",
                              cond ? cond : ""), false, 0);
    if (rc != SPI_OK_DELETE)
        spi_failure("docshelf: doc_remove failed on collection \"%s\": error code %d", name, rc);
    // Saved before spi_end, because SPI_finish resets SPI_processed to the outer level's value.
    deleted = SPI_processed;
    spi_end();
    PG_RETURN_DATUM(jsonb_from_cstring(psprintf("{\"deleted\": %llu}", (unsigned long long) deleted)));
}

// Counts the matching rows, or all rows when the filter gives no condition. An empty collection
// gives 0, since count(*) returns one row in any case.
extern "C" Datum
doc_count(PG_FUNCTION_ARGS)
{
    require_arg(fcinfo, 0, "collection name");
    char       *name = arg_cstring(fcinfo, 0);
    char       *cond = filter_condition(fcinfo, 1);
    bool        isnull;
    int64       count;
    int         rc;

    spi_begin();
    rc = SPI_execute(psprintf("SELECT count(*) FROM %s%s%s", quote_identifier(name), cond ? " WHERE " : "",
                              cond ? cond : ""), true, 0);
    if (rc != SPI_OK_SELECT || SPI_processed != 1)
        spi_failure("docshelf: doc_count failed on collection \"%s\": error code %d", name, rc);
    count = DatumGetInt64(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull));
    spi_end();
    PG_RETURN_INT64(count);
}

// Counts the matching rows, then merges the patch into them under the same condition. These are
// two statements, so under READ COMMITTED another session's commit between them can make matched
// and modified differ.
extern "C" Datum
doc_patch(PG_FUNCTION_ARGS)
{
    char       *name = arg_cstring(fcinfo, 0);
    const char *qname = quote_identifier(name);
    char       *cond = filter_condition(fcinfo, 1);
    const char *where = cond ? " WHERE " : "";
    Oid         types[1] = {JSONBOID};
    Datum       values[1] = {PG_GETARG_DATUM(2)};
    bool        isnull;
    int64       matched;
    uint64      modified;
    int         rc;

    // An empty string keeps the %s in both statements valid when there is no condition; where is
    // empty then as well.
    if (cond == nullptr)
        cond = (char *) "";
    spi_begin();
    rc = SPI_execute(psprintf("SELECT count(*) FROM %s%s%s", qname, where, cond), false, 0);
    if (rc != SPI_OK_SELECT || SPI_processed != 1)
        spi_failure("docshelf: doc_patch failed on collection \"%s\": error code %d", name, rc);
    matched = DatumGetInt64(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull));
    // The merge is shallow, a top-level key of the patch replacing the stored one whole: {"a":
    // {"x": 1}, "b": 2} patched with {"a": {"y": 3}} becomes {"a": {"y": 3}, "b": 2}.
    rc = run(psprintf("UPDATE %s SET data = data || $1%s%s", qname, where, cond), 1, types, values, false);
    if (rc != SPI_OK_UPDATE)
        spi_failure("docshelf: doc_patch failed on collection \"%s\": error code %d", name, rc);
    modified = SPI_processed;
    spi_end();
    PG_RETURN_DATUM(jsonb_from_cstring(psprintf("{\"matched\": %lld, \"modified\": %llu}", (long long) matched,
                                                (unsigned long long) modified)));
}

namespace {

/* Reads the options object of doc_search into its SQL pieces. */
void
read_search_options(Jsonb *options, StringInfo result, StringInfo order, int64 *limit, int64 *offset)
{
    JsonbIterator *it;
    JsonbValue  k, v;
    JsonbIteratorToken tok;
    int         nfields = 0;

    // Without an options object the outputs stay as the caller set them: empty buffers and zeros,
    // which doc_search reads as whole documents, no order and no limit.
    if (options == nullptr || !JB_ROOT_IS_OBJECT(options))
        return;
    it = JsonbIteratorInit(&options->root);
    // With skipNested true, a nested object or array comes back as one jbvBinary value. Its inner
    // keys are therefore not mistaken for options, and sort and fields open iterators of their
    // own.
    while ((tok = JsonbIteratorNext(&it, &k, true)) != WJB_DONE)
    {
        if (tok != WJB_KEY)
            continue;
        // Strings inside jsonb are not NUL-terminated, so the length has to travel with the
        // pointer; pnstrdup below serves the same purpose.
        std::string_view key(k.val.string.val, k.val.string.len);

        if (JsonbIteratorNext(&it, &v, true) != WJB_VALUE)
            break;
        // An option of the wrong type matches no branch and is ignored, as is an unknown key:
        // {"limit": "10"} sets no limit.
        if ((key == "limit" || key == "offset") && v.type == jbvNumeric)
            *(key == "limit" ? limit : offset) = jsonb_number_as_int8(&v);
        else if (key == "sort" && v.type == jbvBinary && JsonContainerIsObject(v.val.binary.data))
        {
            JsonbIterator *sit = JsonbIteratorInit(v.val.binary.data);
            JsonbValue  sk, sv;

            while ((tok = JsonbIteratorNext(&sit, &sk, true)) != WJB_DONE)
            {
                if (tok != WJB_KEY)
                    continue;
                char       *field = pnstrdup(sk.val.string.val, sk.val.string.len);

                JsonbIteratorNext(&sit, &sv, true);
                if (order->len > 0)
                    appendStringInfoString(order, ", ");
                // Keys arrive in jsonb's stored order, shorter ones first: {"name": "asc", "age":
                // "desc"} gives data->'age' DESC, data->'name' ASC. The operator -> keeps values
                // as jsonb, so numbers sort as numbers. Documents without the key yield NULL,
                // which sorts last in ASC and first in DESC.
                appendStringInfo(order, "data->%s%s", quote_literal_cstr(field),
                                 pg_strcasecmp(jsonbvalue_to_cstring(&sv), "desc") == 0 ? " DESC" : " ASC");
            }
        }
        else if (key == "fields" && v.type == jbvBinary && JsonContainerIsArray(v.val.binary.data))
        {
            JsonbIterator *fit = JsonbIteratorInit(v.val.binary.data);
            JsonbValue  fv;

            while ((tok = JsonbIteratorNext(&fit, &fv, true)) != WJB_DONE)
            {
                // Skips the tokens that open and close the array as well as elements that are not
                // strings.
                if (tok != WJB_ELEM || fv.type != jbvString)
                    continue;
                const char *q = quote_literal_cstr(pnstrdup(fv.val.string.val, fv.val.string.len));

                /* jsonb_build_object takes at most 100 arguments: 50 names per call */
                if (nfields % 50 == 0)
                    appendStringInfoString(result, nfields == 0 ? "jsonb_build_object(" : ") || jsonb_build_object(");
                else
                    appendStringInfoString(result, ", ");
                // The fields ["a", "b"] give jsonb_build_object('a', data->'a', 'b', data->'b'). A
                // document without the key gets a JSON null there. With 51 names, the last goes
                // into a second object joined by ||.
                appendStringInfo(result, "%s, data->%s", q, q);
                nfields++;
            }
        }
    }
    // Closes the last call left open by the loop. With no usable name the buffer stays empty, and
    // doc_search then selects data whole.
    if (nfields > 0)
        appendStringInfoChar(result, ')');
}

} // namespace

// Builds one SELECT from the filter and the options, its clauses appended in the order SQL
// requires, and streams the rows into the result set.
extern "C" Datum
doc_search(PG_FUNCTION_ARGS)
{
    require_arg(fcinfo, 0, "collection name");
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    char       *name = arg_cstring(fcinfo, 0);
    char       *cond = filter_condition(fcinfo, 1);
    StringInfoData result, order, sql;
    int64       limit = 0, offset = 0;
    int         rc;

    initStringInfo(&result);
    initStringInfo(&order);
    read_search_options(PG_ARGISNULL(2) ? nullptr : PG_GETARG_JSONB_P(2), &result, &order, &limit, &offset);
    initStringInfo(&sql);
    appendStringInfo(&sql, "SELECT %s FROM %s", result.len ? result.data : "data", quote_identifier(name));
    if (cond)
        appendStringInfo(&sql, " WHERE %s", cond);
    if (order.len)
        appendStringInfo(&sql, " ORDER BY %s", order.data);
    // Zero and negative values add no clause, so a limit of 0 returns all rows, not none. The
    // offset is treated likewise.
    if (limit > 0)
        appendStringInfo(&sql, " LIMIT %lld", (long long) limit);
    if (offset > 0)
        appendStringInfo(&sql, " OFFSET %lld", (long long) offset);

    // The result is a set of plain jsonb values, not of a row type, so the descriptor comes from
    // what the calling query expects. doc_list_collections, which returns several columns, passes
    // 0 and takes it from the declared row type.
    InitMaterializedSRF(fcinfo, MAT_SRF_USE_EXPECTED_DESC);
    spi_begin();
    if ((rc = query_to_set(rsinfo, sql.data)) != SPI_OK_SELECT)
        spi_failure("docshelf: doc_search query failed: error code %d", rc);
    spi_end();
    return (Datum) 0;
}

extern "C" Datum
doc_query(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    // The predicate is required: empty text leaves a WHERE with nothing after it, and the
    // statement fails to parse.
    char       *sql = psprintf("SELECT data FROM %s WHERE %s", qcollection(fcinfo, 0), arg_cstring(fcinfo, 1));
    int         rc;

    InitMaterializedSRF(fcinfo, MAT_SRF_USE_EXPECTED_DESC);
    spi_begin();
    if ((rc = query_to_set(rsinfo, sql)) != SPI_OK_SELECT)
        spi_failure("docshelf: doc_query failed: error code %d", rc);
    spi_end();
    return (Datum) 0;
}

// Returns one object per group. The group "data->>'kind'" with the aggregate "count(*)" selects
// jsonb_build_object('group', data->>'kind', 'result', count(*)) and groups by data->>'kind'. The
// filter goes into WHERE, so it picks documents before they are grouped.
extern "C" Datum
doc_group(PG_FUNCTION_ARGS)
{
    require_arg(fcinfo, 0, "collection name");
    require_arg(fcinfo, 1, "group expression");
    require_arg(fcinfo, 2, "aggregate expression");
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    char       *group = arg_cstring(fcinfo, 1);
    char       *cond = filter_condition(fcinfo, 3);
    StringInfoData sql;
    int         rc;

    initStringInfo(&sql);
    appendStringInfo(&sql, "SELECT jsonb_build_object('group', %s, 'result', %s) FROM %s", group,
                     arg_cstring(fcinfo, 2), qcollection(fcinfo, 0));
    if (cond)
        appendStringInfo(&sql, " WHERE %s", cond);
    // The same text stands in the select list and here; the server accepts the first outside an
    // aggregate because the two expressions are equal.
    appendStringInfo(&sql, " GROUP BY %s", group);

    InitMaterializedSRF(fcinfo, MAT_SRF_USE_EXPECTED_DESC);
    spi_begin();
    if ((rc = query_to_set(rsinfo, sql.data)) != SPI_OK_SELECT)
        spi_failure("docshelf: doc_group query failed: error code %d", rc);
    spi_end();
    return (Datum) 0;
}

namespace {

enum class ArrayEdit { append, remove, add_unique };

/* Runs one read-only array edit over ($1 doc, $2 value), the path as a quoted text[] literal. */
Datum
array_edit(FunctionCallInfo fcinfo, ArrayEdit edit, const char *failure)
{
    // The path is the inside of a text[] literal, with commas between steps: "a,tags" gives
    // '{a,tags}' for the array itself and '{a,tags,-1}' for its last element. It is quoted only
    // after the braces are added, so the whole literal is escaped at once.
    char       *path = arg_cstring(fcinfo, 1);
    char       *whole = quote_literal_cstr(psprintf("{%s}", path));
    char       *last = quote_literal_cstr(psprintf("{%s,-1}", path));
    char       *sql;
    Oid         types[2] = {JSONBOID, JSONBOID};
    Datum       values[2] = {PG_GETARG_DATUM(0), PG_GETARG_DATUM(2)};
    Datum       result;
    bool        isnull;
    int         rc;

    switch (edit)
    {
        case ArrayEdit::append:
            // The final true inserts after the addressed element, here the last, so 3 added to [1,
            // 2] gives [1, 2, 3]. If the path to the array does not exist, jsonb_insert returns
            // the document unchanged.
            sql = psprintf("SELECT jsonb_insert($1, %s::text[], $2, true)", last);
            break;
        case ArrayEdit::remove:
            // Rebuilds the array from the elements that differ from the value, in their old order:
            // removing 1 from [1, 2, 1] gives [2]. The coalesce is needed when none is left, since
            // jsonb_agg then gives NULL and jsonb_set would turn the whole document into NULL.
            sql = psprintf("SELECT jsonb_set($1, %s::text[], coalesce((SELECT jsonb_agg(e ORDER BY n) "
                           "FROM jsonb_array_elements($1 #> %s::text[]) WITH ORDINALITY AS a(e, n) "
                           "WHERE e <> $2), '[]'::jsonb))", whole, whole);
            break;
        default:
            // When the array already contains the value, the document comes back as it was. For a
            // missing array the test gives NULL, so the ELSE branch runs, and it too leaves the
            // document unchanged.
            sql = psprintf("SELECT CASE WHEN $1 #> %s::text[] @> jsonb_build_array($2) THEN $1 "
                           "ELSE jsonb_insert($1, %s::text[], $2, true) END", whole, last);
            break;
    }
    spi_begin();
    rc = run(sql, 2, types, values, true, 1);
    if (rc != SPI_OK_SELECT)
        spi_failure(failure, rc);
    result = first_value_copy(&isnull);
    spi_end();
    if (isnull)
        PG_RETURN_NULL();
    PG_RETURN_DATUM(result);
}

} // namespace

// Like the other two array functions, works on the document passed in and returns the edited copy.
// No table is touched, so the caller has to store the result, for instance with doc_put.
extern "C" Datum
doc_array_append(PG_FUNCTION_ARGS)
{
    return array_edit(fcinfo, ArrayEdit::append, "docshelf: doc_array_append failed: error code %d");
}

// Removes every element equal to the value, not just the first.
extern "C" Datum
doc_array_remove(PG_FUNCTION_ARGS)
{
    return array_edit(fcinfo, ArrayEdit::remove, "docshelf: doc_array_remove failed: error code %d");
}

extern "C" Datum
doc_array_add_unique(PG_FUNCTION_ARGS)
{
    return array_edit(fcinfo, ArrayEdit::add_unique, "docshelf: doc_array_add_unique failed: error code %d");
}
