/*
 * restapi_dataapi_write.cpp: the writing methods of /rest/v1/<relation>:
 * POST inserts (and upserts), PUT replaces one row by its primary key,
 * PATCH updates and DELETE deletes what the filters select. Each request
 * becomes one data-changing statement; its rows are read back through a
 * common-table expression when the client asks for them, and the answer
 * follows the Prefer header.
 *
 * The request body reaches the statement only as one jsonb parameter that
 * the server itself takes apart (jsonb_populate_record and friends); member
 * names become identifiers only after they were found among the relation's
 * columns, and then only double-quoted. Never append a value or a name the
 * client wrote to a statement in any other way.
 *
 * Runs inside the request driver's transaction and SPI connection; every
 * allocation is request memory. No object with a destructor may live here.
 */
#include "restapi_request.h"
#include "restapi_dapi.h"

#include <cstring>

extern "C" {
#include "executor/spi.h"
#include "utils/builtins.h"
#include "utils/jsonb.h"
}

namespace {

/* The parsed request body. */
struct Body
{
    const char *json;           /* the rows as a JSON array text */
    const char *raw;            /* the body as sent */
    int         nrows;
    int         nkeys;
    const char **keys;          /* of the first object, in jsonb order */
};

constexpr const char mut_alias[] = "\"_dapi_mut\"";

/* The member names of a JSON object, in the order jsonb keeps them. */
const char **
object_keys(JsonbContainer *obj, int *n)
{
    JsonbIterator *it = JsonbIteratorInit(obj);
    JsonbValue  v;
    JsonbIteratorToken tok;
    int         count = (int) JsonContainerSize(obj);
    const char **keys = (const char **) palloc(sizeof(char *) * (count + 1));
    int         k = 0;

    while ((tok = JsonbIteratorNext(&it, &v, true)) != WJB_DONE)
        if (tok == WJB_KEY && k < count)
            keys[k++] = pnstrdup(v.val.string.val, v.val.string.len);
    keys[k] = NULL;
    *n = k;
    return keys;
}

bool
body_fail(Ctx *c, const char *message)
{
    return fail(c, 400, "DAPI102", message, NULL, NULL);
}

/*
 * Validates the body as the write methods take it: JSON of one object or,
 * when allowed, an array of objects of one shape (any shape with any_keys).
 */
bool
parse_body(Ctx *c, bool allow_array, bool any_keys, Body *b)
{
    const char *ct = restapi_req_header(c->req, "Content-Type");
    const char *raw = c->req->body;
    int         len = c->req->body_len;
    Jsonb      *jb;

    memset(b, 0, sizeof(*b));
    if (ct != NULL && pg_strncasecmp(ct, "application/json", 16) != 0 &&
        pg_strncasecmp(ct, "application/vnd.dapi.object", 27) != 0)
        return fail(c, 415, "DAPI107", psprintf("Content-Type not acceptable: %s", ct), NULL,
                    NULL);
    if (raw == NULL || len <= 0 || memchr(raw, '\0', len) != NULL)
        return body_fail(c, "Empty or invalid json");
    raw = pnstrdup(raw, len);
    check_encoding(raw);
    jb = parse_jsonb_soft(raw);
    if (jb == NULL)
        return body_fail(c, "Empty or invalid json");
    b->raw = raw;
    if (JB_ROOT_IS_SCALAR(jb))
        return body_fail(c, allow_array ? "Empty or invalid json"
                         : "Request body must be a single JSON object");
    if (JB_ROOT_IS_OBJECT(jb))
    {
        b->json = psprintf("[%s]", raw);
        b->nrows = 1;
        b->keys = object_keys(&jb->root, &b->nkeys);
        return true;
    }
    if (!allow_array)
        return body_fail(c, "Request body must be a single JSON object");

    JsonbIterator *it = JsonbIteratorInit(&jb->root);
    JsonbValue  v;
    JsonbIteratorToken tok;

    b->keys = (const char **) palloc0(sizeof(char *));
    while ((tok = JsonbIteratorNext(&it, &v, true)) != WJB_DONE)
    {
        JsonbContainer *obj;

        if (tok != WJB_ELEM)
            continue;
        if (v.type != jbvBinary || !JsonContainerIsObject(v.val.binary.data))
            return body_fail(c, "All array elements must be JSON objects");
        obj = v.val.binary.data;
        if (b->nrows++ == 0)
        {
            b->keys = object_keys(obj, &b->nkeys);
            continue;
        }
        if (any_keys)
            continue;
        if ((int) JsonContainerSize(obj) != b->nkeys)
            return body_fail(c, "All object keys must match");
        for (int i = 0; i < b->nkeys; i++)
            if (getKeyJsonValueFromContainer(obj, b->keys[i], (int) strlen(b->keys[i]),
                                             NULL) == NULL)
                return body_fail(c, "All object keys must match");
    }
    b->json = raw;
    return true;
}

int
column_index(const RelInfo *ri, const char *name)
{
    for (int i = 0; i < ri->ncols; i++)
        if (strcmp(ri->cols[i], name) == 0)
            return i;
    return -1;
}

bool
check_columns(Ctx *c, const RelInfo *ri, const char *relname, const char **cols, int n)
{
    for (int i = 0; i < n; i++)
        if (column_index(ri, cols[i]) < 0)
            return fail(c, 400, "DAPI204",
                        psprintf("Could not find the '%s' column of '%s' in the schema cache",
                                 cols[i], relname), NULL, NULL);
    return true;
}

/* The "columns" parameter when there is one, else the body's keys. */
bool
insert_columns(Ctx *c, const RelInfo *ri, const char *relname, const Body *b,
               const DapiParam *colp, const char ***cols, int *ncols)
{
    const char *err = NULL;

    if (colp != NULL)
    {
        if (!dapi_parse_columns(colp->value, cols, ncols, &err))
            return fail_parse(c, "columns", colp->value, err);
    }
    else
    {
        *cols = b->keys;
        *ncols = b->nkeys;
    }
    return check_columns(c, ri, relname, *cols, *ncols);
}

void
append_qi_list(StringInfo sql, const char *prefix, const char **cols, int n)
{
    for (int i = 0; i < n; i++)
    {
        appendStringInfoString(sql, i > 0 ? ", " : "");
        appendStringInfoString(sql, prefix);
        append_qi(sql, cols[i]);
    }
}

/*
 * The INSERT of the body's rows. A member absent from an object is null,
 * or under missing_default the column's default expression from the
 * catalog; JSON null always stores null.
 */
void
append_insert(Ctx *c, StringInfo sql, const RelInfo *ri, const char *relname, const Body *b,
              const char **cols, int ncols, bool missing_default)
{
    const char *rel = qual(c->schema, relname);

    appendStringInfo(sql, "INSERT INTO %s AS %s", rel, c->ra);
    if (ncols == 0)
    {
        appendStringInfoString(sql, " SELECT FROM pg_catalog.jsonb_array_elements(");
        add_param(c, sql, b->json);
        appendStringInfoString(sql, "::pg_catalog.jsonb) WHERE TRUE");
        return;
    }
    appendStringInfoString(sql, " (");
    append_qi_list(sql, "", cols, ncols);
    appendStringInfoString(sql, ") SELECT ");
    if (!missing_default)
    {
        append_qi_list(sql, "\"_dapi_r\".", cols, ncols);
        appendStringInfo(sql, " FROM pg_catalog.jsonb_populate_recordset(NULL::%s, ", rel);
        add_param(c, sql, b->json);
        appendStringInfoString(sql, "::pg_catalog.jsonb) AS \"_dapi_r\" WHERE TRUE");
        return;
    }
    for (int i = 0; i < ncols; i++)
    {
        const char *dflt = ri->defaults != NULL ? ri->defaults[column_index(ri, cols[i])] : NULL;

        appendStringInfoString(sql, i > 0 ? ", " : "");
        appendStringInfoString(sql, "CASE WHEN \"_dapi_e\".\"j\" ? ");
        add_param(c, sql, cols[i]);
        appendStringInfoString(sql, "::pg_catalog.text THEN \"_dapi_r\".");
        append_qi(sql, cols[i]);
        /* catalog text: the column's own default expression */
        appendStringInfo(sql, " ELSE %s END", dflt != NULL ? dflt : "NULL");
    }
    appendStringInfoString(sql, " FROM pg_catalog.jsonb_array_elements(");
    add_param(c, sql, b->json);
    appendStringInfo(sql, "::pg_catalog.jsonb) AS \"_dapi_e\"(\"j\") CROSS JOIN LATERAL "
                     "pg_catalog.jsonb_populate_record(NULL::%s, \"_dapi_e\".\"j\") AS \"_dapi_r\" "
                     "WHERE TRUE", rel);
    apply_pref(c, "missing=default");
}

void
append_update_set(StringInfo sql, const char **cols, int n)
{
    for (int i = 0; i < n; i++)
    {
        appendStringInfoString(sql, i > 0 ? ", " : "");
        append_qi(sql, cols[i]);
        appendStringInfoString(sql, " = EXCLUDED.");
        append_qi(sql, cols[i]);
    }
}

/* Steps every write begins with: alias, relation, root and select tree. */
bool
start_write(Ctx *c, const char *relname, RelInfo *ri, QNode **rootp)
{
    QNode      *root;

    if (strncmp(relname, "_dapi_", 6) != 0)
        c->ra = qi(relname);
    memset(ri, 0, sizeof(*ri));
    if (!lookup_relation(c, relname, ri))
        return false;
    root = new_node();
    root->key = root->name = root->relname = relname;
    root->relid = ri->oid;
    *rootp = root;
    return parse_select_param(c, root) && build_tree(c, root);
}

/* Percent-encodes every byte that is not a letter, a digit or in keep. */
void
append_encoded(StringInfo buf, const char *s, const char *keep)
{
    for (const unsigned char *p = (const unsigned char *) s; *p; p++)
    {
        if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
            strchr(keep, *p) != NULL)
            appendStringInfoChar(buf, (char) *p);
        else
            appendStringInfo(buf, "%%%02X", *p);
    }
}

/*
 * The Location of the first written row: its primary key as eq filters.
 * The relation name is a path segment that the client decodes, so it is
 * encoded like the key values (a space, '?' or '/' in it would otherwise
 * end the segment, a control byte split the header line).
 */
void
add_location(Ctx *c, const RelInfo *ri, const char *relname, const char *row)
{
    StringInfoData loc;

    initStringInfo(&loc);
    appendStringInfoChar(&loc, '/');
    append_encoded(&loc, relname, "-_.~");
    for (int i = 0; i < ri->npk; i++)
    {
        char       *v = json_member(row, ri->pk[i]);

        appendStringInfoChar(&loc, i == 0 ? '?' : '&');
        append_encoded(&loc, ri->pk[i], "_");
        appendStringInfoString(&loc, "=eq.");
        append_encoded(&loc, v != NULL ? v : "null", "-_.~");
    }
    appendStringInfo(&c->hdrs, "Location: %s\r\n", loc.data);
}

/*
 * Runs the data-changing statement and answers by the return preference;
 * affected, when given, receives the affected row count.
 */
RestApiResponse *
finish_mutation(Ctx *c, QNode *root, const RelInfo *ri, const char *relname, const char *dml,
                int status_repr, int status_min, int64 *affected)
{
    const char *r = c->ra;
    bool        repr = c->prefer.ret == 3;
    char       *body = NULL;
    int64       n;

    if (repr)
    {
        SelParts    rp;
        char       *sql;

        if (!build_node_select(c, root, r, &rp))
            return NULL;
        if (rp.has_agg)
        {
            fail(c, 400, "DAPI100", "aggregate functions are not allowed in a mutation's select",
                 NULL, NULL);
            return NULL;
        }
        sql = psprintf("WITH %s AS (%s RETURNING %s.*) SELECT COALESCE(pg_catalog.json_agg("
                       "\"_dapi_s\"), '[]')::pg_catalog.text, (SELECT pg_catalog.count(*) FROM %s) "
                       "FROM (SELECT %s FROM %s AS %s%s%s%s) AS \"_dapi_s\"",
                       mut_alias, dml, r, mut_alias, rp.sel.data, mut_alias, r, rp.lat.data,
                       rp.where.len > 0 ? " WHERE " : "", rp.where.data);
        check_statement_size(strlen(sql));
        if (run_sql(c, sql, 0) != SPI_OK_SELECT || SPI_processed != 1)
            ereport(ERROR, (errmsg("wirehall: mutation failed")));
        body = result_text(0, 1);
        n = result_int(0, 2, 0);
        apply_pref(c, "return=representation");
    }
    else if (c->prefer.ret == 2 && ri->npk > 0)
    {
        StringInfoData sql;
        char       *row;

        initStringInfo(&sql);
        appendStringInfo(&sql, "WITH %s AS (%s RETURNING %s.*) SELECT (SELECT "
                         "pg_catalog.row_to_json(\"_dapi_s\")::pg_catalog.text FROM (SELECT ",
                         mut_alias, dml, r);
        append_qi_list(&sql, "", (const char **) ri->pk, ri->npk);
        appendStringInfo(&sql, " FROM %s LIMIT 1) AS \"_dapi_s\"), (SELECT pg_catalog.count(*) "
                         "FROM %s)", mut_alias, mut_alias);
        if (run_sql(c, sql.data, 0) != SPI_OK_SELECT || SPI_processed != 1)
            ereport(ERROR, (errmsg("wirehall: mutation failed")));
        row = result_text(0, 1);
        n = result_int(0, 2, 0);
        if (row != NULL)
            add_location(c, ri, relname, row);
        apply_pref(c, "return=headers-only");
    }
    else
    {
        if (run_sql(c, dml, 0) < 0)
            ereport(ERROR, (errmsg("wirehall: mutation failed")));
        n = (int64) SPI_processed;
        if (c->prefer.ret == 1)
            apply_pref(c, "return=minimal");
    }

    if (c->prefer.strict && c->prefer.max_affected >= 0)
    {
        if (n > c->prefer.max_affected)
        {
            fail(c, 400, "DAPI124", "Query result exceeds max-affected preference constraint",
                 psprintf("The query affects %lld rows", (long long) n), NULL);
            return NULL;
        }
        apply_pref(c, psprintf("max-affected=%ld", (long) c->prefer.max_affected));
    }
    if (c->prefer.count == 1)
    {
        appendStringInfo(&c->hdrs, "Content-Range: */%lld\r\n", (long long) n);
        apply_pref(c, "count=exact");
    }
    else
        appendStringInfoString(&c->hdrs, "Content-Range: */*\r\n");
    if (affected != NULL)
        *affected = n;

    if (!repr)
        return answer(status_min, NULL);
    if (c->singular)
    {
        if (n != 1)
        {
            fail(c, 406, "DAPI116", "Cannot coerce the result to a single JSON object",
                 psprintf("The result contains %lld rows", (long long) n), NULL);
            return NULL;
        }
        body = text_through("SELECT ($1::pg_catalog.json OPERATOR(pg_catalog.->) 0)::pg_catalog.text", body,
                            "wirehall: result conversion failed");
    }
    else if (c->csv)
        body = convert_body(c, body);
    return answer(status_repr, body);
}

/*
 * The row selection of a limited PATCH or DELETE: the rows the conditions,
 * order, limit and offset pick, by their physical address, so that only
 * tables (with their partitions) can take it.
 */
bool
append_limited(Ctx *c, StringInfo where, QNode *root, const RelInfo *ri, const char *relname)
{
    const char *l = "\"_dapi_l\"";
    StringInfoData lw;

    if (ri->relkind != 'r' && ri->relkind != 'p')
        return fail(c, 400, "DAPI100", "limit/offset on PATCH or DELETE is only supported for tables",
                    NULL, NULL);
    append_sep(where, " AND ");
    appendStringInfo(where, "(%s.tableoid, %s.ctid) IN (SELECT %s.tableoid, %s.ctid FROM %s AS %s",
                     c->ra, c->ra, l, l, qual(c->schema, relname), l);
    initStringInfo(&lw);
    append_where(c, &lw, root, l);
    if (lw.len > 0)
        appendStringInfo(where, " WHERE %s", lw.data);
    append_order(c, where, root, l);
    if (root->limit >= 0)
        appendStringInfo(where, " LIMIT %ld", (long) root->limit);
    if (root->offset >= 0)
        appendStringInfo(where, " OFFSET %ld", (long) root->offset);
    appendStringInfoChar(where, ')');
    return true;
}

} // namespace

RestApiResponse *
handle_insert(Ctx *c, const char *relname)
{
    RelInfo     ri;
    QNode      *root;
    DapiParam  *colp;
    DapiParam  *ocp;
    Body        b;
    const char **cols;
    int         ncols;
    StringInfoData sql;
    const char *err = NULL;

    if (!start_write(c, relname, &ri, &root))
        return NULL;
    colp = first_param(c, "columns");
    if (colp != NULL)
        colp->used = true;
    if (!parse_body(c, true, colp != NULL, &b) ||
        !insert_columns(c, &ri, relname, &b, colp, &cols, &ncols) || !apply_params(c, root))
        return NULL;

    initStringInfo(&sql);
    append_insert(c, &sql, &ri, relname, &b, cols, ncols, c->prefer.missing_default);
    ocp = first_param(c, "on_conflict");
    if (ocp != NULL)
        ocp->used = true;
    if (c->prefer.resolution != 0)
    {
        const char **target = (const char **) ri.pk;
        int         ntarget = ri.npk;

        if (ocp != NULL && !dapi_parse_columns(ocp->value, &target, &ntarget, &err))
        {
            fail_parse(c, "on_conflict", ocp->value, err);
            return NULL;
        }
        if (ntarget == 0 && c->prefer.resolution == 1)
        {
            fail(c, 400, "DAPI100", "an upsert needs a primary key or on_conflict", NULL, NULL);
            return NULL;
        }
        appendStringInfoString(&sql, " ON CONFLICT");
        if (ntarget > 0)
        {
            appendStringInfoString(&sql, " (");
            append_qi_list(&sql, "", target, ntarget);
            appendStringInfoChar(&sql, ')');
        }
        if (c->prefer.resolution == 2 || ncols == 0)
            appendStringInfoString(&sql, " DO NOTHING");
        else
        {
            appendStringInfoString(&sql, " DO UPDATE SET ");
            append_update_set(&sql, cols, ncols);
        }
        apply_pref(c, c->prefer.resolution == 1 ? "resolution=merge-duplicates"
                   : "resolution=ignore-duplicates");
    }
    return finish_mutation(c, root, &ri, relname, sql.data, 201, 201, NULL);
}

RestApiResponse *
handle_put(Ctx *c, const char *relname)
{
    RelInfo     ri;
    QNode      *root;
    Body        b;
    const char **keyvals;
    int         matched = 0;
    ListCell   *lc;
    StringInfoData sql;
    RestApiResponse *r;
    int64       affected = 0;
    int         hdrs_len;

    if (!start_write(c, relname, &ri, &root) || !apply_params(c, root))
        return NULL;
    if (root->limit >= 0 || root->offset >= 0)
    {
        fail(c, 400, "DAPI114", "limit/offset querystring parameters are not allowed for PUT",
             NULL, NULL);
        return NULL;
    }

    /* exactly one eq filter per key column: the URL names one row */
    keyvals = (const char **) palloc0(sizeof(char *) * (ri.npk + 1));
    foreach(lc, root->conds)
    {
        const DapiCond *cond = (const DapiCond *) lfirst(lc);
        const DapiFilter *f = &cond->filter;
        int         k = -1;

        if (cond->kind == DAPI_COND_FILTER && f->op == DAPI_OP_EQ && !f->negate &&
            f->quant == DAPI_QUANT_NONE && f->field.njson == 0)
            for (int i = 0; i < ri.npk; i++)
                if (strcmp(ri.pk[i], f->field.name) == 0 && keyvals[i] == NULL)
                    k = i;
        if (k < 0)
        {
            matched = -1;
            break;
        }
        keyvals[k] = f->value;
        matched++;
    }
    if (ri.npk == 0 || matched != ri.npk)
    {
        fail(c, 405, "DAPI105",
             "Filters must include all and only primary key columns with 'eq' operators", NULL,
             NULL);
        return NULL;
    }

    if (!parse_body(c, true, false, &b))
        return NULL;
    if (b.nrows != 1)
    {
        fail(c, 400, "DAPI102", "Payload must contain exactly one object", NULL, NULL);
        return NULL;
    }
    if (!check_columns(c, &ri, relname, b.keys, b.nkeys))
        return NULL;
    /* an object without members holds no key value that could match the URL */
    if (b.nkeys == 0)
    {
        fail(c, 400, "DAPI115", "Payload values do not match URL in primary key column(s)", NULL,
             NULL);
        return NULL;
    }

    initStringInfo(&sql);
    append_insert(c, &sql, &ri, relname, &b, b.keys, b.nkeys, false);
    for (int i = 0; i < ri.npk; i++)
    {
        appendStringInfoString(&sql, " AND \"_dapi_r\".");
        append_qi(&sql, ri.pk[i]);
        appendStringInfoString(&sql, " = ");
        add_param(c, &sql, keyvals[i]);
    }
    appendStringInfoString(&sql, " ON CONFLICT (");
    append_qi_list(&sql, "", (const char **) ri.pk, ri.npk);
    appendStringInfoString(&sql, ") DO UPDATE SET ");
    append_update_set(&sql, b.keys, b.nkeys);

    hdrs_len = c->hdrs.len;
    r = finish_mutation(c, root, &ri, relname, sql.data, 200, 204, &affected);
    if (r != NULL && affected == 0)
    {
        /* the headers of the write that did not happen do not go out */
        c->hdrs.len = hdrs_len;
        c->hdrs.data[hdrs_len] = '\0';
        fail(c, 400, "DAPI115", "Payload values do not match URL in primary key column(s)", NULL,
             NULL);
        return NULL;
    }
    return r;
}

RestApiResponse *
handle_update_delete(Ctx *c, const char *relname, bool is_delete)
{
    RelInfo     ri;
    QNode      *root;
    Body        b;
    StringInfoData where;
    StringInfoData sql;
    const char *rel;

    memset(&b, 0, sizeof(b));
    if (!start_write(c, relname, &ri, &root))
        return NULL;
    if (!is_delete &&
        (!parse_body(c, false, false, &b) || !check_columns(c, &ri, relname, b.keys, b.nkeys)))
        return NULL;
    if (!apply_params(c, root))
        return NULL;

    initStringInfo(&where);
    append_where(c, &where, root, c->ra);
    if ((root->limit >= 0 || root->offset >= 0) &&
        !append_limited(c, &where, root, &ri, relname))
        return NULL;

    rel = qual(c->schema, relname);
    initStringInfo(&sql);
    if (is_delete)
        appendStringInfo(&sql, "DELETE FROM %s AS %s", rel, c->ra);
    else if (b.nkeys == 0)
    {
        /* nothing to set: nothing runs */
        appendStringInfoString(&c->hdrs, "Content-Range: */*\r\n");
        return c->prefer.ret == 3 ? answer(200, pstrdup("[]")) : answer(204, NULL);
    }
    else
    {
        appendStringInfo(&sql, "UPDATE %s AS %s SET ", rel, c->ra);
        for (int i = 0; i < b.nkeys; i++)
        {
            appendStringInfoString(&sql, i > 0 ? ", " : "");
            append_qi(&sql, b.keys[i]);
            appendStringInfoString(&sql, " = \"_dapi_r\".");
            append_qi(&sql, b.keys[i]);
        }
        appendStringInfo(&sql, " FROM pg_catalog.jsonb_populate_record(NULL::%s, ", rel);
        add_param(c, &sql, b.raw);
        appendStringInfoString(&sql, "::pg_catalog.jsonb) AS \"_dapi_r\"");
    }
    if (where.len > 0)
        appendStringInfo(&sql, " WHERE %s", where.data);
    return finish_mutation(c, root, &ri, relname, sql.data, 200, 204, NULL);
}
