/*
 * restapi_dataapi_openapi.cpp: GET and HEAD on /rest/v1/: the Swagger 2.0
 * description of what the caller may use in the request's schema, made by
 * one read-only statement so that it shows the catalog and the caller's
 * privileges as they are inside the request's transaction.
 *
 * The statement runs as the request's role and must only read: it may
 * list nothing that the role could not use (relations without any column
 * privilege, functions without EXECUTE). The request's texts (schema,
 * Host) reach it only as parameters.
 */
#include "restapi_request.h"
#include "restapi_dapi.h"
#include "restapi_exposure.h"

extern "C" {
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "utils/builtins.h"
}

namespace {

/* The input arguments of p: modes in, inout and variadic, in order. */
#define OA_INPUT_ARGS(EXPR) \
    "ARRAY(SELECT " EXPR " FROM pg_catalog.unnest(COALESCE(p.proallargtypes, " \
    "p.proargtypes::pg_catalog.oid[])) WITH ORDINALITY AS a(t, o) WHERE p.proargmodes IS NULL " \
    "OR p.proargmodes[a.o] IN ('i', 'b', 'v') ORDER BY a.o)"

// An SQL expression, not bare JSON: the single quotes delimit the SQL literal and the double
// quotes belong to the JSON inside it, so a description containing an apostrophe would need it
// doubled. It stands as the value after 'responses' in jsonb_build_object, and both the post and
// the get operation of an /rpc/ path use it.
#define OA_OK "'{\"200\": {\"description\": \"OK\"}}'::pg_catalog.jsonb"
// The same kind of SQL literal, shared by the patch and delete operations of a relation. Get and
// post on a relation spell out their own responses, since they announce 200 with a schema, 206 or
// 201.
#define OA_NO_CONTENT "'{\"204\": {\"description\": \"No Content\"}}'::pg_catalog.jsonb"
// NAME must be a string literal, because it is joined to its neighbours at compile time:
// OA_REF("limit") yields {"$ref": "#/parameters/limit"}. The name has to match a key of the
// 'parameters' object near the end of the statement; nothing checks this, and a mismatch gives a
// dangling reference. References that depend on a row, such as rowFilter.films.id or body.films,
// cannot use the macro and are concatenated in SQL.
#define OA_REF(NAME) "pg_catalog.jsonb_build_object('$ref', '#/parameters/" NAME "')"
// Unlike OA_REF this expands to one member of a JSON object, valid only inside the large
// single-quoted '{...}' literal of 'parameters'. It therefore must contain no single quote, and
// the caller writes the commas between members, with none after the last. ENUM arrives as a
// finished list of double-quoted strings. The header is Prefer in each case; NAME is only the key,
// so that an operation can refer to just the preferences that apply to it.
#define OA_HEADER_PARAM(NAME, ENUM) \
    "\"" NAME "\": {\"name\": \"Prefer\", \"in\": \"header\", \"required\": false, " \
    "\"type\": \"string\", \"enum\": [" ENUM "], \"description\": \"Preference\"}"

// Works only where c is the alias of pg_class, as in rels; elsewhere in the statement c stands for
// cols. PRIVS is a list of SQL-quoted privilege names. In rels each can_ flag needs both this test
// and has_table_privilege, which wants a grant on the whole table. The row filter of rels instead
// accepts a privilege on a single column, so a column grant alone lists the relation in the
// definitions but sets no flag. DELETE is missing from that filter: a role holding nothing else
// does not see the relation.
#define OA_REL_OPEN(PRIVS) RESTAPI_OPEN_SQL("pg_catalog.pg_class", "c.oid", "c.relacl", "r", "c.relowner", PRIVS)

/*
 * $1 the schema, $2 the Host, $3 the base path. rels are the relations the
 * caller can use at all, cols their columns, funcs one function per name
 * (the oldest overload) that the caller may execute, fargs their named
 * input arguments.
 */
constexpr const char openapi_sql[] =
    "WITH rels AS ("
    "SELECT c.oid, c.relname::pg_catalog.text AS name, "
    "pg_catalog.obj_description(c.oid, 'pg_class') AS descr, "
    "pg_catalog.has_table_privilege(c.oid, 'SELECT') AND " OA_REL_OPEN("'SELECT'") " AS can_select, "
    "pg_catalog.has_table_privilege(c.oid, 'INSERT') AND " OA_REL_OPEN("'INSERT'") " AS can_insert, "
    "pg_catalog.has_table_privilege(c.oid, 'UPDATE') AND " OA_REL_OPEN("'UPDATE'") " AS can_update, "
    "pg_catalog.has_table_privilege(c.oid, 'DELETE') AND " OA_REL_OPEN("'DELETE'") " AS can_delete "
    "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
    "WHERE n.nspname = $1 AND c.relkind IN ('r', 'v', 'm', 'f', 'p') "
    "AND pg_catalog.has_any_column_privilege(c.oid, 'SELECT, INSERT, UPDATE') "
    "AND " OA_REL_OPEN("'SELECT', 'INSERT', 'UPDATE'") "), "
    "cols AS ("
    "SELECT r.oid AS rel, r.name AS relname, a.attnum, a.attname::pg_catalog.text AS name, "
    "pg_catalog.format_type(a.atttypid, a.atttypmod) AS type, "
    "a.attnotnull AND NOT a.atthasdef AND a.attidentity = '' AS required, "
    "pg_catalog.col_description(r.oid, a.attnum) AS descr, "
    "EXISTS (SELECT 1 FROM pg_catalog.pg_index i WHERE i.indrelid = r.oid AND i.indisprimary "
    "AND a.attnum = ANY (i.indkey)) AS pk, "
    "(SELECT 'Note:' || pg_catalog.chr(10) || 'This is a Foreign Key to `' || ft.relname || '.' "
    "|| fa.attname || '`.<fk table=''' || ft.relname || ''' column=''' || fa.attname || '''/>' "
    "FROM pg_catalog.pg_constraint k JOIN pg_catalog.pg_class ft ON ft.oid = k.confrelid "
    "JOIN pg_catalog.pg_attribute fa ON fa.attrelid = k.confrelid AND fa.attnum = k.confkey[1] "
    "WHERE k.contype = 'f' AND k.conrelid = r.oid AND k.conkey = ARRAY[a.attnum] "
    "ORDER BY k.conname LIMIT 1) AS fk, "
    "CASE WHEN t.typcategory = 'A' THEN 'array' "
    "WHEN a.atttypid IN ('pg_catalog.int8'::pg_catalog.regtype, 'pg_catalog.int2'::pg_catalog.regtype, "
    "'pg_catalog.int4'::pg_catalog.regtype) THEN 'integer' "
    "WHEN a.atttypid IN ('pg_catalog.float4'::pg_catalog.regtype, "
    "'pg_catalog.float8'::pg_catalog.regtype, 'pg_catalog.numeric'::pg_catalog.regtype) "
    "THEN 'number' "
    "WHEN a.atttypid = 'pg_catalog.bool'::pg_catalog.regtype THEN 'boolean' "
    "WHEN a.atttypid IN ('pg_catalog.json'::pg_catalog.regtype, "
    "'pg_catalog.jsonb'::pg_catalog.regtype) THEN NULL ELSE 'string' END AS jtype, "
    "(SELECT pg_catalog.jsonb_agg(e.enumlabel ORDER BY e.enumsortorder) FROM pg_catalog.pg_enum e "
    "WHERE e.enumtypid = a.atttypid) AS labels, "
    "CASE WHEN a.attgenerated = '' THEN pg_catalog.pg_get_expr(d.adbin, d.adrelid) END AS dflt "
    "FROM rels r JOIN pg_catalog.pg_attribute a ON a.attrelid = r.oid AND a.attnum > 0 "
    "AND NOT a.attisdropped "
    "JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
    "LEFT JOIN pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum), "
    "funcs AS ("
    "SELECT DISTINCT ON (p.proname) p.oid, p.proname::pg_catalog.text AS name, p.provolatile, "
    "pg_catalog.obj_description(p.oid, 'pg_proc') AS descr, "
    OA_INPUT_ARGS("COALESCE(p.proargnames[a.o], '')") " AS names, "
    OA_INPUT_ARGS("pg_catalog.format_type(a.t, NULL)") " AS types, "
    "p.pronargs - p.pronargdefaults AS nreq "
    "FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace n ON n.oid = p.pronamespace "
    "WHERE n.nspname = $1 AND p.prokind = 'f' "
    "AND pg_catalog.has_function_privilege(p.oid, 'EXECUTE') "
    "AND " RESTAPI_OPEN_SQL("pg_catalog.pg_proc", "p.oid", "p.proacl", "f", "p.proowner", "'EXECUTE'") " "
    "ORDER BY p.proname, p.oid), "
    "fargs AS ("
    "SELECT f.name AS fname, u.o, u.name, u.type, u.o <= f.nreq AS required, "
    "CASE WHEN u.type IN ('integer', 'bigint', 'smallint') THEN 'integer' "
    "WHEN u.type IN ('numeric', 'real', 'double precision') THEN 'number' "
    "WHEN u.type = 'boolean' THEN 'boolean' "
    "WHEN u.type LIKE '%[]' THEN 'array' "
    "WHEN u.type IN ('json', 'jsonb') THEN 'object' ELSE 'string' END AS jtype "
    "FROM funcs f CROSS JOIN LATERAL ROWS FROM (pg_catalog.unnest(f.names), "
    "pg_catalog.unnest(f.types)) WITH ORDINALITY AS u(name, type, o) WHERE u.name <> ''), "
    "filters AS ("
    "SELECT r.oid AS rel, COALESCE((SELECT pg_catalog.jsonb_agg(pg_catalog.jsonb_build_object("
    "'$ref', '#/parameters/rowFilter.' || c.relname || '.' || c.name) ORDER BY c.attnum) "
    "FROM cols c WHERE c.rel = r.oid), '[]') AS refs FROM rels r) "
    "SELECT pg_catalog.jsonb_build_object("
    "'swagger', '2.0', "
    "'info', pg_catalog.jsonb_build_object('title', 'Norvane REST API (wirehall)', "
    "'description', COALESCE((SELECT pg_catalog.obj_description(n.oid, 'pg_namespace') "
    "FROM pg_catalog.pg_namespace n WHERE n.nspname = $1), ''), 'version', '1.0'), "
    "'host', $2::pg_catalog.text, 'basePath', $3::pg_catalog.text, "
    "'schemes', '[\"http\", \"https\"]'::pg_catalog.jsonb, "
    "'consumes', '[\"application/json\", \"application/vnd.dapi.object+json\"]'::pg_catalog.jsonb, "
    "'produces', '[\"application/json\", \"application/vnd.dapi.object+json\", \"text/csv\"]'"
    "::pg_catalog.jsonb, "
    "'paths', '{\"/\": {\"get\": {\"produces\": [\"application/openapi+json\", "
    "\"application/json\"], \"responses\": {\"200\": {\"description\": \"OK\"}}, "
    "\"summary\": \"OpenAPI description (this document)\", \"tags\": [\"Introspection\"]}}}'"
    "::pg_catalog.jsonb "
    "|| COALESCE((SELECT pg_catalog.jsonb_object_agg('/' || r.name, pg_catalog.jsonb_strip_nulls("
    "pg_catalog.jsonb_build_object("
    "'get', CASE WHEN r.can_select THEN pg_catalog.jsonb_build_object("
    "'tags', pg_catalog.jsonb_build_array(r.name), 'summary', r.descr, "
    "'parameters', fl.refs || pg_catalog.jsonb_build_array(" OA_REF("select") ", "
    OA_REF("order") ", " OA_REF("range") ", " OA_REF("rangeUnit") ", " OA_REF("offset") ", "
    OA_REF("limit") ", " OA_REF("preferCount") "), "
    "'responses', pg_catalog.jsonb_build_object('200', pg_catalog.jsonb_build_object("
    "'description', 'OK', 'schema', pg_catalog.jsonb_build_object('type', 'array', 'items', "
    "pg_catalog.jsonb_build_object('$ref', '#/definitions/' || r.name))), "
    "'206', pg_catalog.jsonb_build_object('description', 'Partial Content'))) END, "
    "'post', CASE WHEN r.can_insert THEN pg_catalog.jsonb_build_object("
    "'tags', pg_catalog.jsonb_build_array(r.name), 'summary', r.descr, "
    "'parameters', pg_catalog.jsonb_build_array(pg_catalog.jsonb_build_object('$ref', "
    "'#/parameters/body.' || r.name), " OA_REF("select") ", " OA_REF("preferPost") "), "
    "'responses', '{\"201\": {\"description\": \"Created\"}}'::pg_catalog.jsonb) END, "
    "'patch', CASE WHEN r.can_update THEN pg_catalog.jsonb_build_object("
    "'tags', pg_catalog.jsonb_build_array(r.name), 'summary', r.descr, "
    "'parameters', fl.refs || pg_catalog.jsonb_build_array(pg_catalog.jsonb_build_object("
    "'$ref', '#/parameters/body.' || r.name), " OA_REF("preferReturn") "), "
    "'responses', " OA_NO_CONTENT ") END, "
    "'delete', CASE WHEN r.can_delete THEN pg_catalog.jsonb_build_object("
    "'tags', pg_catalog.jsonb_build_array(r.name), 'summary', r.descr, "
    "'parameters', fl.refs || pg_catalog.jsonb_build_array(" OA_REF("preferReturn") "), "
    "'responses', " OA_NO_CONTENT ") END))) "
    "FROM rels r JOIN filters fl ON fl.rel = r.oid), '{}') "
    "|| COALESCE((SELECT pg_catalog.jsonb_object_agg('/rpc/' || f.name, pg_catalog.jsonb_strip_nulls("
    "pg_catalog.jsonb_build_object("
    "'post', pg_catalog.jsonb_build_object("
    "'tags', pg_catalog.jsonb_build_array('(rpc) ' || f.name), 'summary', f.descr, "
    "'parameters', pg_catalog.jsonb_build_array(pg_catalog.jsonb_build_object("
    "'name', 'args', 'in', 'body', 'required', true, 'schema', pg_catalog.jsonb_build_object("
    "'type', 'object', "
    "'required', (SELECT pg_catalog.jsonb_agg(a.name ORDER BY a.o) FROM fargs a "
    "WHERE a.fname = f.name AND a.required), "
    "'properties', COALESCE((SELECT pg_catalog.jsonb_object_agg(a.name, "
    "pg_catalog.jsonb_build_object('format', a.type, 'type', a.jtype)) FROM fargs a "
    "WHERE a.fname = f.name), '{}'))), " OA_REF("preferParams") "), "
    "'responses', " OA_OK "), "
    "'get', CASE WHEN f.provolatile <> 'v' THEN pg_catalog.jsonb_build_object("
    "'parameters', COALESCE((SELECT pg_catalog.jsonb_agg(pg_catalog.jsonb_build_object("
    "'name', a.name, 'in', 'query', 'required', a.required, 'type', 'string', 'format', a.type) "
    "ORDER BY a.o) FROM fargs a WHERE a.fname = f.name), '[]'), "
    "'responses', " OA_OK ") END))) "
    "FROM funcs f), '{}'), "
    "'definitions', COALESCE((SELECT pg_catalog.jsonb_object_agg(r.name, pg_catalog.jsonb_strip_nulls("
    "pg_catalog.jsonb_build_object('type', 'object', 'description', r.descr, "
    "'required', (SELECT pg_catalog.jsonb_agg(c.name ORDER BY c.attnum) FROM cols c "
    "WHERE c.rel = r.oid AND c.required), "
    "'properties', COALESCE((SELECT pg_catalog.jsonb_object_agg(c.name, pg_catalog.jsonb_build_object("
    "'type', c.jtype, 'format', c.type, 'default', c.dflt, 'enum', c.labels, "
    "'items', CASE WHEN c.jtype = 'array' THEN '{\"type\": \"string\"}'::pg_catalog.jsonb END, "
    "'description', NULLIF(pg_catalog.concat_ws(pg_catalog.chr(10) || pg_catalog.chr(10), c.descr, "
    "CASE WHEN c.pk THEN 'Note:' || pg_catalog.chr(10) || 'This is a Primary Key.<pk/>' END, "
    "c.fk), ''))) FROM cols c WHERE c.rel = r.oid), '{}')))) FROM rels r), '{}'), "
    "'parameters', '{"
    "\"select\": {\"name\": \"select\", \"in\": \"query\", \"required\": false, "
    "\"type\": \"string\", \"description\": \"Filtering Columns\"}, "
    "\"order\": {\"name\": \"order\", \"in\": \"query\", \"required\": false, "
    "\"type\": \"string\", \"description\": \"Ordering\"}, "
    "\"range\": {\"name\": \"Range\", \"in\": \"header\", \"required\": false, "
    "\"type\": \"string\", \"description\": \"Limiting and Pagination\"}, "
    "\"rangeUnit\": {\"name\": \"Range-Unit\", \"in\": \"header\", \"required\": false, "
    "\"type\": \"string\", \"default\": \"items\", \"description\": \"Limiting and Pagination\"}, "
    "\"offset\": {\"name\": \"offset\", \"in\": \"query\", \"required\": false, "
    "\"type\": \"string\", \"description\": \"Limiting and Pagination\"}, "
    "\"limit\": {\"name\": \"limit\", \"in\": \"query\", \"required\": false, "
    "\"type\": \"string\", \"description\": \"Limiting and Pagination\"}, "
    OA_HEADER_PARAM("preferCount", "\"count=none\", \"count=exact\", \"count=planned\", "
                    "\"count=estimated\"") ", "
    OA_HEADER_PARAM("preferReturn", "\"return=representation\", \"return=minimal\", "
                    "\"return=none\"") ", "
    OA_HEADER_PARAM("preferPost", "\"return=representation\", \"return=minimal\", "
                    "\"return=none\", \"resolution=ignore-duplicates\", "
                    "\"resolution=merge-duplicates\"") ", "
    OA_HEADER_PARAM("preferParams", "\"params=single-object\"")
    "}'::pg_catalog.jsonb "
    "|| COALESCE((SELECT pg_catalog.jsonb_object_agg('rowFilter.' || c.relname || '.' || c.name, "
    "pg_catalog.jsonb_build_object('name', c.name, 'in', 'query', 'required', false, "
    "'type', 'string', 'format', c.type)) FROM cols c), '{}') "
    "|| COALESCE((SELECT pg_catalog.jsonb_object_agg('body.' || r.name, "
    "pg_catalog.jsonb_build_object('name', r.name, 'in', 'body', 'required', false, "
    "'description', r.name, 'schema', pg_catalog.jsonb_build_object('$ref', "
    "'#/definitions/' || r.name))) FROM rels r), '{}'))::pg_catalog.text";

} // namespace

// Needs an open SPI connection and a non-null c->schema. In the statement, rels feeds cols and
// filters, funcs feeds fargs, and the final SELECT joins them into one jsonb value. An operation
// the role lacks comes out of its CASE as NULL and jsonb_strip_nulls drops the key. The aggregates
// are wrapped in COALESCE because over no rows they return NULL, and NULL || anything would wipe
// out the whole object. Required arguments are the leading ones: with 3 inputs and 1 default, nreq
// is 2, so ordinals 1 and 2 are required and 3 is not.
RestApiResponse *
handle_openapi(Ctx *c)
{
    // The header may be absent, hence the fallback below. When present, its text goes into the
    // document's 'host' as the client sent it, including a port, so that the description names the
    // host the client used.
    char       *host = restapi_req_header(c->req, "Host");
    // The order fixes the parameter numbers: $1 is the schema, used for relations, functions and
    // the description in 'info', $2 the host, $3 the base path. The array only points at the
    // strings; the copies are made in the loop.
    const char *args[3] = {c->schema, host != NULL ? host : "localhost", "/rest/v1/"};
    // The schema is passed as text, not as name: a cast to name would cut an overlong value to 63
    // bytes and could then match a different schema, while the text comparison simply finds
    // nothing.
    Oid         types[3] = {TEXTOID, TEXTOID, TEXTOID};
    Datum       values[3];
    RestApiResponse *r;

    for (int i = 0; i < 3; i++)
    {
        // Must come before the conversion: CStringGetTextDatum copies bytes without looking at
        // their encoding, while the backend expects text values to be valid in the database
        // encoding.
        check_encoding(args[i]);
        // Reads up to the terminating zero byte, so a null pointer would crash here; this is why
        // the host gets its default earlier. The copy lives in the current memory context.
        values[i] = CStringGetTextDatum(args[i]);
    }
    // NULL for the nulls array declares that no parameter is null. The read-only flag makes SPI
    // reject commands that write and run on the current snapshot instead of taking a new one. The
    // outer SELECT has no FROM, so it returns exactly one row even for a schema that does not
    // exist; 'paths' then holds only "/" and 'definitions' is {}. SQL errors are raised inside the
    // call, so this branch covers only an unexpected status or row count, and ereport does not
    // return from it.
    if (SPI_execute_with_args(openapi_sql, 3, types, values, NULL, true, 1) != SPI_OK_SELECT ||
        SPI_processed != 1)
        ereport(ERROR, (errmsg("wirehall: OpenAPI generation failed")));
    // SPI numbers columns from 1 while rows of its result table start at 0, so this is the single
    // column of the single row. The statement has already cast the jsonb to text, so the body
    // needs no further serialising; its key order is that of jsonb, not of the SQL.
    r = answer(200, result_text(0, 1));
    // Set after answer() so that it replaces whatever type the response had. It matches the first
    // type that the document itself lists under 'produces' for "/".
    r->content_type = "application/openapi+json; charset=utf-8";
    return r;
}
