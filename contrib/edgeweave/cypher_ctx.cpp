/*
 * cypher_ctx.cpp: filling a Cypher context from an entry point's arguments,
 * loading the graph's catalog into it, and raising user errors at their
 * character position in the query.
 *
 * Catalog statements are read-only and take the graph name as a parameter;
 * nothing read here outlives the call.
 */
#include "cypher_ctx.h"

extern "C" {
#include "access/xact.h"
#include "access/xlog.h"
#include "catalog/pg_type.h"
#include "executor/spi.h"
#include "mb/pg_wchar.h"
#include "utils/builtins.h"
#include "utils/fmgrprotos.h"
#include "utils/lsyscache.h"
#include "utils/resowner.h"
#include "norvane/run_as.h"
}

#include "graph_loader.h"

void
cy_error(CyCtx *cx, const char *sqlstate, int bytepos, const char *fmt, ...)
{
    StringInfoData buf;
    int         len = cx->query != nullptr ? (int) strlen(cx->query) : 0;

    initStringInfo(&buf);
    for (;;)
    {
        va_list     ap;
        int         needed;

        va_start(ap, fmt);
        needed = appendStringInfoVA(&buf, fmt, ap);
        va_end(ap);
        if (needed == 0)
            break;
        enlargeStringInfo(&buf, needed);
    }
    if (bytepos < 0)
        bytepos = 0;
    if (bytepos > len)
        bytepos = len;
    int         chars = bytepos > 0 ? pg_mbstrlen_with_len(cx->query, bytepos) : 0;

    ereport(ERROR,
            errcode(MAKE_SQLSTATE(sqlstate[0], sqlstate[1], sqlstate[2], sqlstate[3], sqlstate[4])),
            errmsg("Cypher error at position %d: %s", chars + 1, buf.data));
    pg_unreachable();
}

void
init_ctx(CyCtx *cx, FunctionCallInfo fcinfo)
{
    memset(cx, 0, sizeof(*cx));
    if (PG_ARGISNULL(0))
        ereport(ERROR, errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("graph must not be NULL"));
    if (PG_ARGISNULL(1))
        ereport(ERROR, errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED), errmsg("query must not be NULL"));
    cx->graph = text_to_cstring(PG_GETARG_TEXT_PP(0));
    cx->query = text_to_cstring(PG_GETARG_TEXT_PP(1));
    if (PG_NARGS() >= 3 && !PG_ARGISNULL(2))
        cx->params = PG_GETARG_JSONB_P_COPY(2);
    else
        cx->params = DatumGetJsonbP(DirectFunctionCall1(jsonb_in, CStringGetDatum("{}")));
    if (!JB_ROOT_IS_OBJECT(cx->params))
        ereport(ERROR, errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                errmsg("params must be a jsonb object"));
}

namespace {

void
catalog_query(const char *sql, const char *graph)
{
    Oid         argtypes[1] = {TEXTOID};
    Datum       values[1] = {CStringGetTextDatum(graph)};
    int         rc = SPI_execute_with_args(sql, 1, argtypes, values, nullptr, true, 0);

    if (rc != SPI_OK_SELECT)
        elog(ERROR, "SPI_execute_with_args failed: %s", SPI_result_code_string(rc));
}

char *
col(uint64 row, int n)
{
    return SPI_getvalue(SPI_tuptable->vals[row], SPI_tuptable->tupdesc, n);
}

bool
col_true(uint64 row, int n)
{
    char       *v = col(row, n);

    return v != nullptr && strcmp(v, "true") == 0;
}

/*
 * Label tables that were never analysed: autovacuum analyses a table only
 * after some fifty rows changed, so a small new graph has none, and the
 * planner then takes each table for ten pages of rows and each join key
 * for one of two hundred values. Over the many joins of a pattern that
 * estimate reaches 10^11 rows for a graph of ten vertices, and the plan it
 * gets (hash joins of millions of buckets) takes minutes. Each such table
 * is analysed once, as its owner and restricted, as ANALYZE itself runs a
 * table's code; a table another session is analysing is skipped, and a
 * read-only transaction or a standby plans without.
 */
void
analyze_unanalysed_labels(const char *schema, const char *graph)
{
    if (RecoveryInProgress() || XactReadOnly)
        return;
    catalog_query(psprintf("SELECT c.oid FROM (SELECT table_name FROM %1$s.edgeweave_vertex_labels "
                           "WHERE graph_name = $1 UNION SELECT table_name FROM %1$s.edgeweave_edge_labels "
                           "WHERE graph_name = $1) l JOIN pg_catalog.pg_class c ON c.oid = l.table_name "
                           "WHERE c.reltuples < 0 AND c.relkind OPERATOR(pg_catalog.=) 'r'",
                           schema),
                  graph);

    uint64      n = SPI_processed;
    Oid        *rels = (Oid *) palloc(sizeof(Oid) * (n + 1));

    for (uint64 i = 0; i < n; i++)
    {
        bool        isnull;

        rels[i] = DatumGetObjectId(SPI_getbinval(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 1, &isnull));
    }
    for (uint64 i = 0; i < n; i++)
    {
        MemoryContext cxt = CurrentMemoryContext;
        ResourceOwner owner = CurrentResourceOwner;
        char       *nsp = get_namespace_name(get_rel_namespace(rels[i]));
        char       *rel = get_rel_name(rels[i]);

        if (nsp == nullptr || rel == nullptr)
            continue;

        char       *sql = psprintf("ANALYZE (SKIP_LOCKED) %s", quote_qualified_identifier(nsp, rel));
        Oid         relowner = norvane_relation_owner(rels[i]);

        /* statistics are a help, never a reason for the query to fail */
        BeginInternalSubTransaction(nullptr);
        MemoryContextSwitchTo(cxt);
        PG_TRY();
        {
            norvane::run_as(relowner, SECURITY_RESTRICTED_OPERATION, [&] {
                if (SPI_execute(sql, false, 0) < 0)
                    elog(ERROR, "ANALYZE of a label table failed");
            });
            ReleaseCurrentSubTransaction();
            MemoryContextSwitchTo(cxt);
            CurrentResourceOwner = owner;
        }
        PG_CATCH();
        {
            MemoryContextSwitchTo(cxt);
            FlushErrorState();
            RollbackAndReleaseCurrentSubTransaction();
            MemoryContextSwitchTo(cxt);
            CurrentResourceOwner = owner;
        }
        PG_END_TRY();
    }
}

}   /* namespace */

void
load_catalog(CyCtx *cx)
{
    cx->schema = graph_catalog_schema();

    catalog_query(psprintf("SELECT 1 FROM %s.edgeweave_graphs WHERE graph_name = $1", cx->schema),
                  cx->graph);
    if (SPI_processed == 0)
        ereport(ERROR, errcode(ERRCODE_UNDEFINED_OBJECT),
                errmsg("graph \"%s\" does not exist", cx->graph));

    catalog_query(psprintf("SELECT label, table_name::pg_catalog.text, key_column::pg_catalog.text "
                           "FROM %s.edgeweave_vertex_labels WHERE graph_name = $1 ORDER BY label",
                           cx->schema),
                  cx->graph);
    for (uint64 i = 0; i < SPI_processed; i++)
    {
        VLabel     *v = (VLabel *) palloc0(sizeof(VLabel));

        v->label = col(i, 1);
        v->tbl = col(i, 2);
        v->key = col(i, 3);
        cx->vlabels = lappend(cx->vlabels, v);
    }

    catalog_query(psprintf("SELECT label, table_name::pg_catalog.text, src_column::pg_catalog.text, "
                           "dst_column::pg_catalog.text, valid_from_column::pg_catalog.text, "
                           "valid_to_column::pg_catalog.text, directed::pg_catalog.text, "
                           "enforced::pg_catalog.text, src_label, dst_label, "
                           "on_delete_cascade::pg_catalog.text FROM %s.edgeweave_edge_labels "
                           "WHERE graph_name = $1 ORDER BY label",
                           cx->schema),
                  cx->graph);
    for (uint64 i = 0; i < SPI_processed; i++)
    {
        ELabel     *e = (ELabel *) palloc0(sizeof(ELabel));

        e->label = col(i, 1);
        e->tbl = col(i, 2);
        e->src = col(i, 3);
        e->dst = col(i, 4);
        e->vf = col(i, 5);
        e->vt = col(i, 6);
        e->directed = col_true(i, 7);
        e->enforced = col_true(i, 8);
        e->src_label = col(i, 9);
        e->dst_label = col(i, 10);
        e->cascade = col_true(i, 11);
        cx->elabels = lappend(cx->elabels, e);
    }
    analyze_unanalysed_labels(cx->schema, cx->graph);
}

Oid *
wtypes(int nvars)
{
    Oid        *t = (Oid *) palloc(sizeof(Oid) * (nvars + 7));

    t[0] = JSONBOID;
    t[1] = TIMESTAMPTZOID;
    t[2] = INT8OID;
    t[3] = INT8OID;
    t[4] = JSONBOID;
    t[5] = TEXTOID;
    t[6] = TEXTOID;
    for (int i = 0; i < nvars; i++)
        t[7 + i] = JSONBOID;
    return t;
}

JsonbValue *
jb_get(Jsonb *j, const char *key)
{
    JsonbValue  k;

    if (j == nullptr || !JB_ROOT_IS_OBJECT(j))
        return nullptr;
    k.type = jbvString;
    k.val.string.val = (char *) key;
    k.val.string.len = (int) strlen(key);
    return findJsonbValueFromContainer(&j->root, JB_FOBJECT, &k);
}

bool
jb_has(Jsonb *j, const char *key)
{
    return jb_get(j, key) != nullptr;
}

EntKind
ent_kind(Jsonb *j)
{
    if (j == nullptr || !JB_ROOT_IS_OBJECT(j))
        return ENT_NONE;
    if (jb_has(j, "nodes") && jb_has(j, "relationships"))
        return ENT_PATH;
    if (!jb_has(j, "id") || !jb_has(j, "properties"))
        return ENT_NONE;
    if (jb_has(j, "label"))
        return ENT_NODE;
    if (jb_has(j, "type"))
        return ENT_REL;
    return ENT_NONE;
}
