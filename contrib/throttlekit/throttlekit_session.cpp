/*
 * throttlekit_session.cpp: the session store, per-session key/value pairs
 * with an expiry time in an ordinary table. Needs no preloading.
 *
 * Caller values reach the statements only as parameters, never as text.
 * The table is named with the extension's schema: the store must work for a
 * caller whose search_path lacks that schema, and a table of the caller's
 * own (a temporary one is found first) must never stand in for it.
 */
extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "catalog/pg_type_d.h"
#include "commands/extension.h"
#include "executor/spi.h"
#include "utils/lsyscache.h"
#include "utils/builtins.h"
#include "utils/jsonb.h"
#include "utils/snapmgr.h"

PG_FUNCTION_INFO_V1(session_set);
PG_FUNCTION_INFO_V1(session_get);
PG_FUNCTION_INFO_V1(session_get_all);
PG_FUNCTION_INFO_V1(session_delete);
PG_FUNCTION_INFO_V1(session_touch);
}

namespace {

/* The statement with the store's table qualified by the extension's schema. */
const char *
with_table(const char *fmt)
{
    Oid         ext = get_extension_oid("throttlekit", false);
    char       *schema = get_namespace_name(get_extension_schema(ext));

    if (schema == NULL)
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_SCHEMA),
                        errmsg("throttlekit: the extension's schema does not exist")));
    return psprintf(fmt, quote_identifier(schema));
}

/* Runs one statement with text/jsonb parameters; returns SPI's result code. */
int
run(const char *sql, int nargs, Oid *types, Datum *values, bool read_only)
{
    int         rc = SPI_execute_with_args(sql, nargs, types, values, NULL, read_only, 0);

    if (rc < 0)
        elog(ERROR, "throttlekit: statement failed: %s", SPI_result_code_string(rc));
    return rc;
}

Datum
ttl_arg(FunctionCallInfo fcinfo, int argno)
{
    if (PG_ARGISNULL(argno))
        return PointerGetDatum(cstring_to_text("24 hours"));
    return PG_GETARG_DATUM(argno);
}

} // namespace

extern "C" Datum
session_set(PG_FUNCTION_ARGS)
{
    Oid         types[4] = {TEXTOID, TEXTOID, JSONBOID, TEXTOID};
    Datum       values[4];

    if (PG_ARGISNULL(0) || PG_ARGISNULL(1) || PG_ARGISNULL(2))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                        errmsg("throttlekit session id, key and value must not be NULL")));
    values[0] = PG_GETARG_DATUM(0);
    values[1] = PG_GETARG_DATUM(1);
    values[2] = PG_GETARG_DATUM(2);
    values[3] = ttl_arg(fcinfo, 3);
    SPI_connect();
    run(with_table("INSERT INTO %s.throttlekit_sessions (session_id, key, value, expires_at) "
        "VALUES ($1, $2, $3, now() + $4::interval) "
        "ON CONFLICT (session_id, key) DO UPDATE "
        "SET value = excluded.value, expires_at = excluded.expires_at"),
        4, types, values, false);
    SPI_finish();
    PG_RETURN_VOID();
}

extern "C" Datum
session_get(PG_FUNCTION_ARGS)
{
    Oid         types[2] = {TEXTOID, TEXTOID};
    Datum       values[2] = {PG_GETARG_DATUM(0), PG_GETARG_DATUM(1)};
    Datum       result = (Datum) 0;
    bool        isnull = true;

    SPI_connect();
    run(with_table("SELECT value FROM %s.throttlekit_sessions "
        "WHERE session_id = $1 AND key = $2 AND expires_at > now()"),
        2, types, values, true);
    if (SPI_processed > 0)
    {
        result = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull);
        if (!isnull)
            result = SPI_datumTransfer(result, false, -1);
    }
    SPI_finish();
    if (isnull)
        PG_RETURN_NULL();
    PG_RETURN_DATUM(result);
}

extern "C" Datum
session_get_all(PG_FUNCTION_ARGS)
{
    Oid         types[1] = {TEXTOID};
    Datum       values[1] = {PG_GETARG_DATUM(0)};
    Datum       result;
    bool        isnull;

    SPI_connect();
    run(with_table("SELECT coalesce(jsonb_object_agg(key, value), '{}'::jsonb) FROM %s.throttlekit_sessions "
        "WHERE session_id = $1 AND expires_at > now()"),
        1, types, values, true);
    result = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull);
    result = SPI_datumTransfer(result, false, -1);
    SPI_finish();
    PG_RETURN_DATUM(result);
}

extern "C" Datum
session_delete(PG_FUNCTION_ARGS)
{
    Oid         types[1] = {TEXTOID};
    Datum       values[1] = {PG_GETARG_DATUM(0)};

    SPI_connect();
    run(with_table("DELETE FROM %s.throttlekit_sessions WHERE session_id = $1"), 1, types, values, false);
    SPI_finish();
    PG_RETURN_VOID();
}

extern "C" Datum
session_touch(PG_FUNCTION_ARGS)
{
    Oid         types[2] = {TEXTOID, TEXTOID};
    Datum       values[2];

    if (PG_ARGISNULL(0))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                        errmsg("throttlekit session id must not be NULL")));
    values[0] = PG_GETARG_DATUM(0);
    values[1] = ttl_arg(fcinfo, 1);
    SPI_connect();
    run(with_table("UPDATE %s.throttlekit_sessions SET expires_at = now() + $2::interval "
                    "WHERE session_id = $1"), 2, types, values, false);
    SPI_finish();
    PG_RETURN_VOID();
}
