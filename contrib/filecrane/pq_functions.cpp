/*
 * pq_functions.cpp: read_parquet_typed (rows of any Parquet location as the
 * record type the caller declares) and parquet_schema (the columns of a
 * location's first file and its partition keys), with the jsonb options
 * both take.
 *
 * Reading server files, local or remote, is the right of superusers and of
 * pg_read_server_files; the allow-lists narrow it further. Remote options
 * named by a foreign server need USAGE on it.
 */
#include "pq_internal.h"

extern "C" {
#include "catalog/pg_authid.h"
#include "catalog/pg_foreign_server.h"
#include "catalog/pg_type.h"
#include "commands/defrem.h"
#include "foreign/foreign.h"
#include "funcapi.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/jsonb.h"
#include "utils/numeric.h"

// The macro also declares the function itself, so keeping these lines inside the extern "C" block
// gives the later definitions C linkage. Without it their symbols would be mangled and the server
// could not find them by name.
PG_FUNCTION_INFO_V1(read_parquet_typed);
PG_FUNCTION_INFO_V1(parquet_schema);
}

// Turns a jsonb scalar into a palloc'd C string, so that all options are handled as text whatever
// their JSON type: 1 gives "1" and true gives "true". Null and container values give nullptr, so
// the caller must filter them out first.
static char *
jsonb_scalar_text(JsonbValue *v)
{
    switch (v->type)
    {
        case jbvString:
            return pnstrdup(v->val.string.val, v->val.string.len);
        case jbvNumeric:
            return DatumGetCString(DirectFunctionCall1(numeric_out, NumericGetDatum(v->val.numeric)));
        case jbvBool:
            return pstrdup(v->val.boolean ? "true" : "false");
        default:
            return nullptr;
    }
}

// Works in two stages. The options are read and checked for every location, but the remote
// privilege, the foreign server and the remote settings matter only for a URL. On return *hive is
// -1 for auto, 0 for off or 1 for on, and *ro_out is never null.
void
pq_parse_options(Datum options, bool options_null, const char *location, int *hive,
                 PqRemoteOpts **ro_out)
{
    List       *opts = NIL;
    const char *server = nullptr;

    *hive = -1;
    *ro_out = (PqRemoteOpts *) palloc0(sizeof(PqRemoteOpts));
    if (!options_null)
    {
        Jsonb      *jb = DatumGetJsonbP(options);

        if (JB_ROOT_IS_OBJECT(jb))
        {
            JsonbIterator *it = JsonbIteratorInit(&jb->root);
            JsonbValue  v;
            JsonbIteratorToken tok;
            char       *key = nullptr;

            // Passing true skips nested containers, so an inner object arrives as one jbvBinary
            // value instead of having its keys mistaken for options. The tokens that open and
            // close the outer object are passed over below.
            while ((tok = JsonbIteratorNext(&it, &v, true)) != WJB_DONE)
            {
                if (tok == WJB_KEY)
                {
                    // Strings inside jsonb carry a length but no terminator, so the key is copied
                    // before strcmp can be used on it.
                    key = pnstrdup(v.val.string.val, v.val.string.len);
                    continue;
                }
                if (tok != WJB_VALUE || key == nullptr)
                    continue;
                if (v.type == jbvBinary || v.type == jbvArray || v.type == jbvObject)
                    ereport(ERROR,
                            (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                             errmsg("option \"%s\" must be a scalar", key)));
                // A JSON null counts as an option not given: {"region": null} adds nothing to the
                // list. This must come before the conversion, which returns nullptr for null.
                if (v.type == jbvNull)
                    continue;
                char       *val = jsonb_scalar_text(&v);

                if (strcmp(key, "hive_partitioning") == 0)
                {
                    bool        b;

                    // "auto" is tested first because parse_bool does not know it. Since values are
                    // already text, true, "on" and the number 1 all end as 1, and false, "off" and
                    // 0 end as 0.
                    if (pg_strcasecmp(val, "auto") == 0)
                        *hive = -1;
                    else if (parse_bool(val, &b))
                        *hive = b ? 1 : 0;
                    else
                        ereport(ERROR,
                                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                                 errmsg("hive_partitioning must be true, false or \"auto\"")));
                }
                else if (strcmp(key, "server") == 0)
                    server = val;
                else if (strcmp(key, "endpoint") == 0)
                {
                    // This is tested while parsing, so it applies to local locations as well.
                    if (!superuser())
                        ereport(ERROR,
                                (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                                 errmsg("only superuser may set the endpoint option"),
                                 errhint("Use a foreign server with an endpoint option instead.")));
                    opts = lappend(opts, makeDefElem(pstrdup(key), (Node *) makeString(val), -1));
                }
                else if (strcmp(key, "region") == 0 || strcmp(key, "url_style") == 0 ||
                         strcmp(key, "credential") == 0)
                    opts = lappend(opts, makeDefElem(pstrdup(key), (Node *) makeString(val), -1));
                else
                    ereport(ERROR,
                            (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                             errmsg("unknown option \"%s\"", key),
                             errhint("Valid options are hive_partitioning, server, credential, region, url_style and endpoint.")));
            }
        }
    }
    // A local path stops here with the zeroed struct still in *ro_out. A server named in the
    // options is then not even looked up.
    if (location == nullptr || !pq_is_url(location))
        return;
    if (!superuser() && !has_privs_of_role(GetUserId(), ROLE_PG_READ_SERVER_FILES))
        ereport(ERROR,
                (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                 errmsg("permission denied to read remote Parquet files"),
                 errdetail("Only roles with privileges of the \"pg_read_server_files\" role may read remote files with this function."),
                 errhint("Grant SELECT on a filecrane foreign table instead.")));
    // The call's own options go in first, then those of the user mapping, then those of the
    // server, all into the same struct. Keep this order, from most specific to most general.
    PqRemoteOpts *ro = pq_remote_opts_from_list(opts, *ro_out);

    if (server != nullptr)
    {
        // With false as its second argument the lookup raises an error for an unknown server, so
        // fs needs no null test. USAGE is checked before the user mapping is read, so its options
        // stay out of reach of roles lacking that right.
        ForeignServer *fs = GetForeignServerByName(server, false);
        AclResult   acl = object_aclcheck(ForeignServerRelationId, fs->serverid, GetUserId(),
                                          ACL_USAGE);

        if (acl != ACLCHECK_OK)
            aclcheck_error(acl, OBJECT_FOREIGN_SERVER, fs->servername);
        UserMapping *um = pq_user_mapping(fs->serverid);

        if (um != nullptr)
            pq_remote_opts_from_list(um->options, ro);
        pq_remote_opts_from_list(fs->options, ro);
    }
    *ro_out = ro;
}

static char *
arg_text(FunctionCallInfo fcinfo, int i)
{
    // The count is tested first because a call may pass fewer arguments than the index asks for. A
    // missing argument and an SQL NULL both give nullptr.
    if (PG_NARGS() <= i || PG_ARGISNULL(i))
        return nullptr;
    return text_to_cstring(PG_GETARG_TEXT_PP(i));
}

Datum
read_parquet_typed(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

    // The output columns come from the caller's AS t(...) list, which arrives as expectedDesc, and
    // the rows are returned in a tuplestore, so both must be available.
    if (rsinfo == nullptr || !IsA(rsinfo, ReturnSetInfo) ||
        !(rsinfo->allowedModes & SFRM_Materialize) || rsinfo->expectedDesc == nullptr)
        ereport(ERROR,
                (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                 errmsg("read_parquet_typed() needs a column definition list"),
                 errhint("Example: SELECT * FROM read_parquet_typed('/path/f.parquet') AS t(id bigint, name text)")));

    char       *location = arg_text(fcinfo, 0);
    int         hive;
    PqRemoteOpts *ro;

    // The general privilege check precedes option parsing and any file access.
    pq_check_read_privilege("Parquet files");
    pq_parse_options(PG_NARGS() > 1 ? PG_GETARG_DATUM(1) : (Datum) 0,
                     PG_NARGS() < 2 || PG_ARGISNULL(1), location, &hive, &ro);
    // This creates setResult and setDesc, which the code below depends on, and takes the row type
    // from the caller's column list.
    InitMaterializedSRF(fcinfo, MAT_SRF_USE_EXPECTED_DESC);

    TupleDesc   tupdesc = rsinfo->setDesc;
    List       *attnos = NIL,
               *names = NIL;

    for (int i = 0; i < tupdesc->natts; i++)
    {
        Form_pg_attribute att = TupleDescAttr(tupdesc, i);

        if (att->attisdropped)
            continue;
        // Attribute numbers start at 1, so index 0 is stored as 1. Both lists grow together and
        // must stay parallel, entry for entry.
        attnos = lappend_int(attnos, i + 1);
        names = lappend(names, makeString(pstrdup(NameStr(att->attname))));
    }
    List       *locs = pq_expand(location, ro, hive);
    PqScan     *scan = pq_scan_begin(tupdesc, attnos, names, locs, ro, nullptr, 0, nullptr);
    // Sized by natts, not by the length of attnos, so that a slot exists for every attribute. Max
    // keeps the allocation non-empty when there are no columns.
    Datum      *values = (Datum *) palloc(sizeof(Datum) * Max(tupdesc->natts, 1));
    bool       *nulls = (bool *) palloc(sizeof(bool) * Max(tupdesc->natts, 1));

    // The tuplestore copies each row, so the same two arrays serve the whole scan.
    while (pq_scan_next(scan, values, nulls))
        tuplestore_putvalues(rsinfo->setResult, tupdesc, values, nulls);
    pq_scan_end(scan);
    // The rows travel through rsinfo; the returned datum carries nothing.
    return (Datum) 0;
}

Datum
parquet_schema(PG_FUNCTION_ARGS)
{
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    char       *location = arg_text(fcinfo, 0);
    int         hive;
    PqRemoteOpts *ro;

    pq_check_read_privilege("Parquet files");
    pq_parse_options(PG_NARGS() > 1 ? PG_GETARG_DATUM(1) : (Datum) 0,
                     PG_NARGS() < 2 || PG_ARGISNULL(1), location, &hive, &ro);
    // Without the flag the row type comes from the function's SQL declaration, which has to match
    // the four values filled below.
    InitMaterializedSRF(fcinfo, 0);

    List       *locs = pq_expand(location, ro, hive);
    // Columns are described from this file alone; the other locations are used only to type the
    // partition keys.
    PqLocation *first = (PqLocation *) linitial(locs);
    PqSource   *src = pq_source_open(first, ro, nullptr);
    PqFileMeta *fm = pq_meta_get(src, nullptr);
    Datum       values[4];
    bool        nulls[4] = {false, false, false, false};

    for (int i = 0; i < fm->nfields; i++)
    {
        PqField    *f = &fm->fields[i];

        values[0] = CStringGetTextDatum(f->name);
        values[1] = CStringGetTextDatum(pq_type_sql(f->typid, f->typmod));
        values[2] = CStringGetTextDatum(f->ptype_desc);
        // Anything but REQUIRED is reported as nullable, so repeated fields are too.
        values[3] = BoolGetDatum(fm->elems[f->elem].repetition != REP_REQUIRED);
        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
    }
    for (int k = 0; k < first->npart; k++)
    {
        values[0] = CStringGetTextDatum(first->part_keys[k]);
        // The whole list is passed, since a key's type may depend on its values in every location,
        // not just the first.
        values[1] = CStringGetTextDatum(pq_partition_type(locs, first->part_keys[k]));
        values[2] = CStringGetTextDatum("partition key");
        values[3] = BoolGetDatum(true);
        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
    }
    // The metadata was obtained through src, so it is released before the source is closed.
    pq_meta_release(fm);
    pq_source_close(src);
    return (Datum) 0;
}
