/*
 * restapi_handler.cpp: the legacy table API served under /api/ (also run
 * from SQL by wirehall_handle).
 *
 * The table API must never let client text change what a statement does:
 * names only ever enter statements through identifier quoting, values and
 * row identifiers as quoted literals; and it never serves a request as a
 * superuser.
 */
#include "restapi_settings.h"
#include "restapi_routes.h"
#include "restapi_legacy.h"
#include "restapi_auth.h"
#include "restapi_driver.h"
#include "restapi_exposure.h"

#include <cstring>

extern "C" {
#include "access/xact.h"
#include "catalog/namespace.h"
#include "catalog/pg_class.h"
#include "executor/spi.h"
#include "lib/stringinfo.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/snapmgr.h"
}

/* ====================================================================== */
/* Legacy table API: /api/<table>[/<id>]                                  */
/* ====================================================================== */

static char *find_primary_key(const char *schema, const char *table);

namespace {

constexpr int kTableListLimit = 100;

const char *
table_schema(void)
{
    return (restapi_schema != NULL && restapi_schema[0] != '\0') ? restapi_schema : "public";
}

/* A JSON text answer; "null" stands in for a SQL NULL. */
RestApiResponse *
table_answer(int status, const char *json)
{
    RestApiResponse *resp = (RestApiResponse *) palloc0(sizeof(RestApiResponse));

    if (json == NULL)
        json = "null";
    resp->status_code = status;
    resp->body = pstrdup(json);
    resp->body_len = (int) strlen(json);
    return resp;
}

bool
table_name_chars_ok(const char *s)
{
    for (const char *c = s; *c; c++)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') ||
              (*c >= '0' && *c <= '9') || *c == '_'))
            return false;
    return true;
}

/* "schema"."table", both quoted whatever the client or the setting wrote. */
const char *
qualified(const char *schema, const char *table)
{
    return psprintf("%s.%s", quote_identifier(schema), quote_identifier(table));
}

/*
 * The body's keys, or NIL when it has none. The body only ever enters the
 * statement as a quoted literal; text that is not a JSON object is the
 * server's error.
 */
List *
body_keys(const char *body)
{
    List       *keys = NIL;

    if (SPI_execute(psprintf("SELECT pg_catalog.json_object_keys(%s::pg_catalog.json)",
                             quote_literal_cstr(body)),
                    true, 0) != SPI_OK_SELECT)
        return NIL;
    for (uint64 i = 0; i < SPI_processed; i++)
    {
        char       *k = SPI_getvalue(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 1);

        if (k != NULL)
            keys = lappend(keys, k);
    }
    return keys;
}

RestApiResponse *
restapi_table_select(const char *schema, const char *table)
{
    char       *json;

    if (SPI_execute(psprintf("SELECT pg_catalog.json_agg(pg_catalog.row_to_json(t)) "
                             "FROM (SELECT * FROM %s LIMIT %d) t",
                             qualified(schema, table), kTableListLimit),
                    true, 0) != SPI_OK_SELECT)
        return restapi_error_response(500, "SELECT query failed");
    if (SPI_processed == 0)
        return table_answer(200, "[]");
    json = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);
    return table_answer(200, json != NULL ? json : "[]");
}

RestApiResponse *
table_select_row(const char *schema, const char *table, const char *pk, const char *id)
{
    if (SPI_execute(psprintf("SELECT pg_catalog.row_to_json(t) FROM %s t WHERE %s = %s LIMIT 1",
                             qualified(schema, table), quote_identifier(pk),
                             quote_literal_cstr(id)),
                    true, 1) != SPI_OK_SELECT)
        return restapi_error_response(500, "SELECT query failed");
    if (SPI_processed == 0)
        return restapi_error_response(404, "row not found");
    return table_answer(200, SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1));
}

RestApiResponse *
restapi_table_insert(const char *schema, const char *table, const char *body)
{
    List       *keys;
    StringInfoData cols;
    const char *rel = qualified(schema, table);

    if (body == NULL || body[0] == '\0')
        return restapi_error_response(400, "request body is required for POST");
    keys = body_keys(body);
    if (keys == NIL)
        return restapi_error_response(400, "could not parse JSON body keys");

    initStringInfo(&cols);
    foreach_ptr(char, key, keys)
    {
        if (cols.len > 0)
            appendStringInfoString(&cols, ", ");
        appendStringInfoString(&cols, quote_identifier(key));
    }
    if (SPI_execute(psprintf("WITH ins AS (INSERT INTO %s (%s) SELECT %s FROM "
                             "pg_catalog.json_populate_record(NULL::%s, %s::pg_catalog.json) "
                             "RETURNING *) SELECT pg_catalog.row_to_json(ins) FROM ins",
                             rel, cols.data, cols.data, rel, quote_literal_cstr(body)),
                    false, 1) != SPI_OK_SELECT)
        return restapi_error_response(500, "INSERT query failed");
    if (SPI_processed == 0)
        return restapi_error_response(500, "INSERT returned no rows");
    return table_answer(201, SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1));
}

RestApiResponse *
restapi_table_update(const char *schema, const char *table, const char *id, const char *body)
{
    char       *pk;
    List       *keys;
    StringInfoData sql;
    const char *rel = qualified(schema, table);
    const char *literal;
    bool        any = false;

    if (body == NULL || body[0] == '\0')
        return restapi_error_response(400, "request body is required for PUT/PATCH");
    if (id == NULL)
        return restapi_error_response(400, "row ID is required for PUT/PATCH");
    pk = find_primary_key(schema, table);
    if (pk == NULL)
        return restapi_error_response(400, "table has no primary key");
    keys = body_keys(body);
    if (keys == NIL)
        return restapi_error_response(400, "could not parse JSON body keys");

    literal = quote_literal_cstr(body);
    initStringInfo(&sql);
    appendStringInfo(&sql, "UPDATE %s SET ", rel);
    foreach_ptr(char, key, keys)
    {
        const char *col;

        /* the row stays where the path says it is */
        if (strcmp(key, pk) == 0)
            continue;
        col = quote_identifier(key);
        if (any)
            appendStringInfoString(&sql, ", ");
        appendStringInfo(&sql, "%s = (SELECT %s FROM pg_catalog.json_populate_record(NULL::%s, "
                         "%s::pg_catalog.json))", col, col, rel, literal);
        any = true;
    }
    if (!any)
        return restapi_error_response(400, "no updatable columns in request body");
    appendStringInfo(&sql, " WHERE %s = %s RETURNING pg_catalog.row_to_json(%s.*)",
                     quote_identifier(pk), quote_literal_cstr(id), quote_identifier(table));

    if (SPI_execute(sql.data, false, 1) != SPI_OK_UPDATE_RETURNING)
        return restapi_error_response(500, "UPDATE query failed");
    if (SPI_processed == 0)
        return restapi_error_response(404, "row not found");
    return table_answer(200, SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1));
}

RestApiResponse *
restapi_table_delete(const char *schema, const char *table, const char *id)
{
    char       *pk;

    if (id == NULL)
        return restapi_error_response(400, "row ID is required for DELETE");
    pk = find_primary_key(schema, table);
    if (pk == NULL)
        return restapi_error_response(400, "table has no primary key");
    if (SPI_execute(psprintf("DELETE FROM %s WHERE %s = %s", qualified(schema, table),
                             quote_identifier(pk), quote_literal_cstr(id)),
                    false, 0) != SPI_OK_DELETE)
        return restapi_error_response(500, "DELETE query failed");
    if (SPI_processed == 0)
        return restapi_error_response(404, "row not found");
    return table_answer(200, "{\"deleted\": true}");
}

} // namespace

/*
 * Only a key of one column names one row: with a key of several columns a
 * row identifier would match (and a DELETE remove) every row sharing one
 * of its columns, so such tables are served as if they had none.
 */
static char *
find_primary_key(const char *schema, const char *table)
{
    char       *name;

    if (SPI_execute(psprintf("SELECT a.attname FROM pg_catalog.pg_index i "
                             "JOIN pg_catalog.pg_attribute a ON a.attrelid = i.indrelid "
                             "AND a.attnum = ANY(i.indkey) "
                             "WHERE i.indrelid = %s::pg_catalog.regclass AND i.indisprimary "
                             "AND i.indnkeyatts = 1 LIMIT 1",
                             quote_literal_cstr(qualified(schema, table))),
                    true, 1) != SPI_OK_SELECT || SPI_processed == 0)
        return NULL;
    name = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);
    return name != NULL ? pstrdup(name) : NULL;
}

RestApiResponse *
restapi_handle_request(RestApiRequest *req)
{
    const char *schema = table_schema();
    const char *rest;
    const char *slash;
    char       *table;
    char       *id = NULL;
    size_t      tlen;

    if (strncmp(req->path, "/api/", 5) != 0)
        return restapi_error_response(404, "path must start with /api/");
    rest = req->path + 5;
    if (rest[0] == '\0')
        return restapi_error_response(400, "table name is required in path");

    slash = strchr(rest, '/');
    tlen = slash != NULL ? (size_t) (slash - rest) : strlen(rest);
    if (slash != NULL && slash[1] != '\0')
    {
        size_t      ilen = strlen(slash + 1);

        if (slash[ilen] == '/')
            ilen--;
        if (ilen > 0)
            id = pnstrdup(slash + 1, ilen);
    }
    if (tlen == 0 || tlen > 63)
        return restapi_error_response(400, "invalid table name");
    table = pnstrdup(rest, tlen);
    if (!table_name_chars_ok(table))
        return restapi_error_response(400, "invalid table name: only alphanumeric and underscore allowed");

    if (SPI_execute(psprintf("SELECT 1 FROM pg_catalog.pg_tables "
                             "WHERE schemaname = %s AND tablename = %s",
                             quote_literal_cstr(schema), quote_literal_cstr(table)),
                    true, 1) != SPI_OK_SELECT || SPI_processed == 0)
        return restapi_error_response(404, "table not found");

    if (req->role[0] != '\0')
    {
        /*
         * Over HTTP the request authentication has put this role in place
         * already, and may have locked it against any further SET ROLE; only
         * a caller that has not (wirehall_handle) switches here.
         */
        Oid         roleid = get_role_oid(req->role, true);

        if ((!OidIsValid(roleid) || GetUserId() != roleid) &&
            SPI_execute(psprintf("SET LOCAL ROLE %s", quote_identifier(req->role)), false, 0) !=
            SPI_OK_UTILITY)
            return restapi_error_response(500, "failed to set role");
        if (superuser())
            return restapi_error_response(403, "refusing to serve REST requests as a superuser role");
    }

    /* an extension's table is served only to roles granted it by name */
    {
        AclMode     rights = strcmp(req->method, "GET") == 0    ? ACL_SELECT
                             : strcmp(req->method, "POST") == 0 ? ACL_INSERT
                             : strcmp(req->method, "DELETE") == 0 ? ACL_DELETE
                                                                   : ACL_UPDATE;
        Oid         nsp = get_namespace_oid(schema, true);
        Oid         relid = OidIsValid(nsp) ? get_relname_relid(table, nsp) : InvalidOid;

        if (!restapi_member_exposed(RelationRelationId, relid, rights))
            return restapi_error_response(404, "table not found");
    }

    /*
     * Nothing checks the encoding of text that enters a statement as a
     * literal: bytes invalid in the database encoding (a NUL among them)
     * would be stored as they are, or cut the body short. Refused with the
     * server's own error.
     */
    if (req->body != NULL)
        (void) pg_verifymbstr(req->body, req->body_len, false);
    if (id != NULL)
        (void) pg_verifymbstr(id, (int) strlen(id), false);

    if (strcmp(req->method, "GET") == 0)
    {
        char       *pk;

        if (id == NULL)
            return restapi_table_select(schema, table);
        pk = find_primary_key(schema, table);
        if (pk == NULL)
            return restapi_error_response(400, "table has no primary key");
        return table_select_row(schema, table, pk, id);
    }
    if (strcmp(req->method, "POST") == 0)
        return restapi_table_insert(schema, table, req->body);
    if (strcmp(req->method, "PUT") == 0 || strcmp(req->method, "PATCH") == 0)
        return restapi_table_update(schema, table, id, req->body);
    if (strcmp(req->method, "DELETE") == 0)
        return restapi_table_delete(schema, table, id);
    return restapi_error_response(405, "method not allowed");
}

namespace {

RestApiResponse *
table_work(void *arg, bool *rollback)
{
    RestApiRequest *req = (RestApiRequest *) arg;
    RestApiResponse *answer = restapi_authenticate(req, "table API");

    (void) rollback;
    return answer != NULL ? answer : restapi_handle_request(req);
}

RestApiResponse *
table_error(void *arg, ErrorData *edata)
{
    RestApiRequest *req = (RestApiRequest *) arg;

    /*
     * A missing privilege is the client's answer, as the data API gives it:
     * 401 for the anonymous role (a token may help), 403 for a signed-in
     * one. Anything else stays in the log; the client learns nothing of it.
     */
    if (edata->sqlerrcode == ERRCODE_INSUFFICIENT_PRIVILEGE)
    {
        bool        anon = strcmp(req->role, "anon") == 0 ||
            (restapi_default_role != NULL && strcmp(req->role, restapi_default_role) == 0);

        return restapi_error_response(anon ? 401 : 403, "permission denied");
    }
    return restapi_error_response(500, "internal server error");
}

/*
 * Unlike the other routes the table API commits every answer: a refused
 * operation changed nothing, and an API key's use is recorded all the same.
 */
const RestApiRoute table_route = {"wirehall: handling request", RESTAPI_COMMIT_ALWAYS,
                                  table_work, table_error, false, true};

} // namespace

RestApiResponse *
restapi_run_table_request(RestApiRequest *req, MemoryContext work_cxt)
{
    return restapi_run_route(&table_route, req, work_cxt, NULL);
}
