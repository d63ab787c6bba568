/*
 * restapi_dataapi.cpp: the /rest/v1 data API inside the gateway worker:
 * catalog lookups, the SQL fragment builders, the query tree with its
 * embedded resources, the read statement, and the request driver that runs
 * one request in its own transaction and maps server errors to answers.
 * The writes, function calls and the OpenAPI document build on these in
 * restapi_dataapi_write.cpp, restapi_dataapi_rpc.cpp and
 * restapi_dataapi_openapi.cpp.
 *
 * Client text reaches a statement only as a statement parameter or as an
 * identifier in double quotes. The only other text in generated SQL is our
 * own, text taken from the catalog (type names, column defaults) and JSON
 * array indexes made of an optional minus and digits. Keep it so: never
 * append a value the client wrote to a statement.
 *
 * Everything allocates in the request's SPI memory; the driver copies the
 * answer into the response context before SPI_finish. No object with a
 * destructor may live here: most calls can raise a server error.
 */
#include "restapi_settings.h"
#include "norvane/common.h"
#include "norvane/json_text.h"
#include "restapi_routes.h"
#include "restapi_auth.h"
#include "restapi_driver.h"
#include "restapi_guard.h"
#include "restapi_dapi.h"
#include "restapi_factcache.h"
#include "restapi_exposure.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

extern "C" {
#include "access/genam.h"
#include "access/htup_details.h"
#include "access/relation.h"
#include "access/table.h"
#include "access/xact.h"
#include "catalog/dependency.h"
#include "catalog/indexing.h"
#include "catalog/pg_attrdef.h"
#include "catalog/pg_attribute.h"
#include "catalog/pg_class.h"
#include "catalog/pg_depend.h"
#include "catalog/pg_index.h"
#include "catalog/pg_proc.h"
#include "catalog/pg_type_d.h"
#include "catalog/namespace.h"
#include "nodes/nodeFuncs.h"
#include "parser/parsetree.h"
#include "rewrite/rewriteHandler.h"
#include "utils/rel.h"
#include "utils/reltrigger.h"
#include "utils/ruleutils.h"
#include "utils/fmgroids.h"
#include "utils/guc.h"
#include "utils/syscache.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "nodes/miscnodes.h"
#include "nodes/params.h"
#include "parser/parse_param.h"
#include "parser/parse_type.h"
#include "pgstat.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/fmgrprotos.h"
#include "utils/hsearch.h"
#include "utils/jsonb.h"
#include "utils/lsyscache.h"
#include "utils/snapmgr.h"
#include "utils/varlena.h"
}

/* Helpers of this file that are called before their definitions. */
static int  catalog_query(const char *sql, int nargs, const char **args);
static char *new_alias(Ctx *c);
static void note_alias(Ctx *c, const char *alias, Oid relid);
static void check_column(Ctx *c, const char *alias, const char *name);
static void append_field(Ctx *c, StringInfo buf, const char *alias, const DapiField *field);
static void append_cond(Ctx *c, StringInfo buf, const char *alias, const DapiCond *cond);
static char *cols_text(const char *rel, char **cols, int n);
static bool str_in(char **array, int n, const char *s);
static void init_parts(SelParts *p);
// child_query and build_node_select call each other, one round per level of embedding, so the
// recursion ends at a node whose select list embeds nothing. select_one and has_agg may be null
// when the caller has no use for them.
static char *child_query(Ctx *c, QNode *child, const char *parent_alias, char **select_one,
                         bool *has_agg);
static RestApiResponse *handle_read(Ctx *c, const char *relname);

/* ====================================================================== */
/* Catalog queries and their kept plans                                   */
/* ====================================================================== */

namespace {

// Slots are matched by the address of the SQL text, not by its content, so a text passed to
// catalog_query must be a constant that lives as long as the worker. Two equal texts at different
// addresses would take two slots.
struct CatalogPlan
{
    // Null marks a slot that was never used. Slots fill from the front and are not given back, so
    // the first null ends the search in catalog_query.
    const char *sql;
    // May be null while sql is set: keeping the plan failed then, and the next call with that text
    // prepares it again and retries the same slot.
    SPIPlanPtr  plan;
};

/* Lives as long as the worker: the catalog queries are constant texts. */
CatalogPlan catalog_plans[12];

/* A relation R exposes the attributes K of its base B under their own names. */
#define EXPOSES(R, B, K) \
    "NOT EXISTS (SELECT 1 FROM pg_catalog.unnest(" K ") AS x(n) WHERE NOT EXISTS (" \
    "SELECT 1 FROM m WHERE m.rel = " R " AND m.base = " B " AND m.battnum = x.n))"

/*
 * The columns of the relations RELS in schema $2: each row maps a column
 * to the table column it is (tables) or that it selects under the same
 * name (views, through their rule's dependencies), so keys of a view's
 * base tables serve the view.
 */
#define REL_COLUMNS(RELS) \
    "SELECT c.oid AS rel, a.attname, c.oid AS base, a.attnum AS battnum " \
    "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace " \
    "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped " \
    "WHERE c.oid IN (" RELS ") AND n.nspname = $2 AND c.relkind IN ('r', 'p', 'f') " \
    "UNION " \
    "SELECT v.oid, va.attname, ba.attrelid, ba.attnum " \
    "FROM pg_catalog.pg_class v JOIN pg_catalog.pg_namespace n ON n.oid = v.relnamespace " \
    "JOIN pg_catalog.pg_rewrite r ON r.ev_class = v.oid " \
    "JOIN pg_catalog.pg_depend d ON d.classid = 'pg_catalog.pg_rewrite'::pg_catalog.regclass " \
    "AND d.objid = r.oid AND d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass " \
    "AND d.refobjsubid > 0 " \
    "JOIN pg_catalog.pg_class bc ON bc.oid = d.refobjid AND bc.relkind IN ('r', 'p', 'f') " \
    "JOIN pg_catalog.pg_attribute ba ON ba.attrelid = d.refobjid AND ba.attnum = d.refobjsubid " \
    "JOIN pg_catalog.pg_attribute va ON va.attrelid = v.oid AND va.attnum > 0 " \
    "AND NOT va.attisdropped AND va.attname = ba.attname " \
    "WHERE v.oid IN (" RELS ") AND n.nspname = $2 AND v.relkind IN ('v', 'm')"

/*
 * Every relationship candidate of the parent $1 in schema $2; functions
 * only of the name $3. Only top-level constraints count: the copies a
 * partitioned table's key leaves on its partitions are not relationships
 * of their own.
 *
 * The lookup runs again after every catalog change, so it reaches only
 * the catalog rows of the relations involved, each through an index: mp
 * holds the parent's columns, kr the keys referencing its base tables
 * (found through their dependency on the referenced table, as
 * pg_constraint has no index on confrelid), f those keys, the keys on the
 * parent's bases and the keys on the tables that reference them (junction
 * candidates), and m the columns of every relation those keys can lead
 * to, including the views that select from their tables. Each step is a
 * lateral subquery fenced with OFFSET 0, so it runs once per relation
 * with that relation's oid as the key of an index scan instead of joining
 * a whole catalog.
 */
constexpr const char relationship_sql[] =
    "WITH mp AS (" REL_COLUMNS("$1::pg_catalog.oid") "), "
    "pb AS (SELECT DISTINCT base FROM mp), "
    "kr AS (SELECT k.oid, k.conrelid FROM pb CROSS JOIN LATERAL ("
    "SELECT k.oid, k.conrelid FROM pg_catalog.pg_depend d "
    "JOIN pg_catalog.pg_constraint k ON k.oid = d.objid "
    "WHERE d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass AND d.refobjid = pb.base "
    "AND d.classid = 'pg_catalog.pg_constraint'::pg_catalog.regclass "
    "AND k.contype = 'f' AND k.confrelid = pb.base OFFSET 0) k), "
    "ko AS (SELECT oid FROM kr UNION "
    "SELECT k.oid FROM (SELECT base FROM pb UNION SELECT conrelid FROM kr) AS o(rel) "
    "CROSS JOIN LATERAL (SELECT k.oid FROM pg_catalog.pg_constraint k "
    "WHERE k.conrelid = o.rel AND k.contype = 'f' OFFSET 0) k), "
    "f AS (SELECT k.* FROM ko CROSS JOIN LATERAL ("
    "SELECT k.oid, k.conname::pg_catalog.text AS conname, k.conrelid, k.confrelid, "
    "k.conkey, k.confkey, "
    "ARRAY(SELECT a.attname::pg_catalog.text FROM pg_catalog.unnest(k.conkey) WITH ORDINALITY AS u(n, o) "
    "JOIN pg_catalog.pg_attribute a ON a.attrelid = k.conrelid AND a.attnum = u.n ORDER BY u.o) AS src, "
    "ARRAY(SELECT a.attname::pg_catalog.text FROM pg_catalog.unnest(k.confkey) WITH ORDINALITY AS u(n, o) "
    "JOIN pg_catalog.pg_attribute a ON a.attrelid = k.confrelid AND a.attnum = u.n ORDER BY u.o) AS dst "
    "FROM pg_catalog.pg_constraint k "
    "WHERE k.oid = ko.oid AND k.contype = 'f' AND k.conparentid = 0 OFFSET 0) k), "
    "ft AS (SELECT conrelid AS rel FROM f UNION SELECT confrelid FROM f), "
    "rels AS (SELECT $1::pg_catalog.oid AS rel UNION SELECT rel FROM ft UNION "
    "SELECT v.ev_class FROM ft CROSS JOIN LATERAL (SELECT r.ev_class FROM pg_catalog.pg_depend d "
    "JOIN pg_catalog.pg_rewrite r ON r.oid = d.objid "
    "WHERE d.refclassid = 'pg_catalog.pg_class'::pg_catalog.regclass AND d.refobjid = ft.rel "
    "AND d.classid = 'pg_catalog.pg_rewrite'::pg_catalog.regclass OFFSET 0) v), "
    "m AS (SELECT m.* FROM rels CROSS JOIN LATERAL (" REL_COLUMNS("rels.rel") ") m), "
    "b AS (SELECT DISTINCT rel, base FROM m) "
    "SELECT 'm'::pg_catalog.text AS kind, f.conname, t.rel AS target, "
    "tc.relname::pg_catalog.text AS tname, f.src AS cols, f.dst AS tcols, false AS uniq, "
    "0::pg_catalog.oid AS jrel, ''::pg_catalog.text AS jname, NULL::pg_catalog.text[] AS jcols1, "
    "NULL::pg_catalog.text[] AS jcols2, ''::pg_catalog.text AS conname2, "
    "''::pg_catalog.text AS fname, false AS retset "
    "FROM f JOIN b p ON p.rel = $1::pg_catalog.oid AND p.base = f.conrelid "
    "JOIN b t ON t.base = f.confrelid JOIN pg_catalog.pg_class tc ON tc.oid = t.rel "
    "WHERE " EXPOSES("p.rel", "f.conrelid", "f.conkey") " AND "
    EXPOSES("t.rel", "f.confrelid", "f.confkey") " "
    "UNION ALL "
    "SELECT 'o', f.conname, t.rel, tc.relname::pg_catalog.text, f.dst, f.src, "
    "EXISTS (SELECT 1 FROM pg_catalog.pg_index i WHERE i.indrelid = f.conrelid AND i.indisunique "
    "AND i.indpred IS NULL AND (SELECT pg_catalog.array_agg(u.k ORDER BY u.k) "
    "FROM pg_catalog.unnest(i.indkey::pg_catalog.int2[]) WITH ORDINALITY AS u(k, o) "
    "WHERE u.o <= i.indnkeyatts) = (SELECT pg_catalog.array_agg(u.k ORDER BY u.k) "
    "FROM pg_catalog.unnest(f.conkey) AS u(k))), "
    "0, '', NULL, NULL, '', '', false "
    "FROM f JOIN b p ON p.rel = $1::pg_catalog.oid AND p.base = f.confrelid "
    "JOIN b t ON t.base = f.conrelid JOIN pg_catalog.pg_class tc ON tc.oid = t.rel "
    "WHERE " EXPOSES("p.rel", "f.confrelid", "f.confkey") " AND "
    EXPOSES("t.rel", "f.conrelid", "f.conkey") " "
    "UNION ALL "
    "SELECT 'n', f2.conname, t.rel, tc.relname::pg_catalog.text, f1.dst, f2.dst, false, "
    "j.oid, j.relname::pg_catalog.text, f1.src, f2.src, f1.conname, '', false "
    "FROM f f1 JOIN pg_catalog.pg_class j ON j.oid = f1.conrelid "
    "JOIN pg_catalog.pg_namespace jn ON jn.oid = j.relnamespace "
    "CROSS JOIN LATERAL (SELECT x.indkey FROM pg_catalog.pg_index x "
    "WHERE x.indrelid = j.oid AND x.indisprimary OFFSET 0) x "
    "JOIN f f2 ON f2.conrelid = j.oid AND f2.oid <> f1.oid "
    "JOIN b p ON p.rel = $1::pg_catalog.oid AND p.base = f1.confrelid "
    "JOIN b t ON t.base = f2.confrelid JOIN pg_catalog.pg_class tc ON tc.oid = t.rel "
    "WHERE jn.nspname = $2 AND j.relkind = 'r' "
    "AND f1.conkey <@ x.indkey::pg_catalog.int2[] AND f2.conkey <@ x.indkey::pg_catalog.int2[] AND "
    EXPOSES("p.rel", "f1.confrelid", "f1.confkey") " AND "
    EXPOSES("t.rel", "f2.confrelid", "f2.confkey") " "
    "UNION ALL "
    "SELECT 'c', '', t.oid, t.relname::pg_catalog.text, NULL, NULL, false, p.oid, '', NULL, NULL, '', "
    "p.proname::pg_catalog.text, p.proretset "
    "FROM pg_catalog.pg_proc p JOIN pg_catalog.pg_namespace pn ON pn.oid = p.pronamespace "
    "JOIN pg_catalog.pg_class pc ON pc.oid = $1::pg_catalog.oid "
    "JOIN pg_catalog.pg_type rt ON rt.oid = p.prorettype "
    "JOIN pg_catalog.pg_class t ON t.oid = rt.typrelid AND t.relnamespace = pn.oid "
    "WHERE pn.nspname = $2 AND p.proname = $3 AND p.prokind = 'f' AND p.pronargs = 1 "
    "AND p.proargtypes[0] = pc.reltype AND t.relkind IN ('r', 'v', 'm', 'f', 'p') "
    "ORDER BY 1, 4, 2, 9";

} // namespace

/*
 * Text that enters the server must be valid in its encoding; the parsers
 * and input functions behind SPI trust that it is, so invalid bytes are
 * refused with the server's own error before they get that far.
 */
void
check_encoding(const char *s)
{
    (void) pg_verifymbstr(s, (int) strlen(s), false);
}

// Runs a constant catalog query with text parameters, reusing a plan kept across transactions when
// there is one. The rows are left in SPI_tuptable and SPI_processed, so a caller must read them
// before its next SPI call. With all twelve slots taken, a further text still works but is
// prepared and freed on each call.
static int
catalog_query(const char *sql, int nargs, const char **args)
{
    Oid         types[4];
    Datum       values[4];
    SPIPlanPtr  plan = NULL;
    int         slot = -1;
    bool        kept = false;
    int         rc;

    // The two local arrays hold four entries. A query with more parameters needs larger arrays, as
    // a build without assertions does not stop here.
    Assert(nargs <= 4);
    for (int i = 0; i < nargs; i++)
    {
        // The check must come before CStringGetTextDatum and the plan's execution, since casts in
        // the query such as $1::pg_catalog.oid read the text without checking its bytes again.
        check_encoding(args[i]);
        types[i] = TEXTOID;
        values[i] = CStringGetTextDatum(args[i]);
    }
    for (int i = 0; i < (int) lengthof(catalog_plans); i++)
    {
        // An empty slot means that no later slot can hold this text either, so it is claimed for
        // the plan prepared below. If all slots belong to other texts, slot stays -1 and the plan
        // is not kept.
        if (catalog_plans[i].sql == NULL)
        {
            slot = i;
            break;
        }
        if (catalog_plans[i].sql == sql)
        {
            if (catalog_plans[i].plan != NULL)
            {
                plan = catalog_plans[i].plan;
                kept = true;
            }
            else
                slot = i;
            break;
        }
    }
    if (plan == NULL)
    {
        // SPI_prepare raises most failures itself. The slot is written only after it succeeded, so
        // an error here leaves the table as it was.
        plan = SPI_prepare(sql, nargs, types);
        if (plan == NULL)
            ereport(ERROR, (errmsg("wirehall: could not prepare catalog query: %s",
                                   SPI_result_code_string(SPI_result))));
        if (slot >= 0)
        {
            /* a failed keep must not leave a slot that claims a plan */
            catalog_plans[slot].sql = sql;
            catalog_plans[slot].plan = NULL;
            // A prepared plan normally goes away with the SPI connection. SPI_keepplan moves it to
            // lasting memory, and only after that may the slot point to it, or a later request
            // would follow a dangling pointer.
            if (SPI_keepplan(plan) == 0)
            {
                catalog_plans[slot].plan = plan;
                kept = true;
            }
        }
    }
    // The read-only flag makes the query use the snapshot that is already active and refuses
    // anything that writes. The count of 0 means no row limit. Freeing an unkept plan afterwards
    // does no harm to the result, because the rows belong to SPI_tuptable.
    rc = SPI_execute_plan(plan, values, NULL, true, 0);
    if (!kept)
        SPI_freeplan(plan);
    return rc;
}

/*
 * A catalog query whose answer depends only on the catalog, its arguments
 * and the search path: answered from the worker's memory until any
 * relation, function, type or schema changes.
 */
int
catalog_facts_query(const char *sql, int nargs, const char **args)
{
    uint64      ticket;
    int         rc;

    // A hit leaves the remembered rows where a real query would, so callers read SPI_processed and
    // SPI_tuptable the same way in both cases. On a miss the ticket is filled in before the query
    // runs and is handed to the store together with the rows.
    if (factcache_fetch(sql, nargs, args, &ticket))
        return SPI_OK_SELECT;
    rc = catalog_query(sql, nargs, args);
    if (rc == SPI_OK_SELECT)
        factcache_store(sql, nargs, args, ticket, NULL, FACTCACHE_ANY_RELATION);
    // Codes other than SPI_OK_SELECT are passed on without being stored, so a failed lookup is
    // tried anew next time.
    return rc;
}

// Rows count from 0 and columns from 1, as SPI numbers them. A missing row and a null cell both
// give dflt, which lets read_rows use -1 for an unknown total.
int64
result_int(int row, int col, int64 dflt)
{
    char       *s;

    // The cast makes a negative row a huge number, so it too falls under the missing rows instead
    // of reading before the array.
    if (SPI_tuptable == NULL || (uint64) row >= SPI_processed)
        return dflt;
    s = SPI_getvalue(SPI_tuptable->vals[row], SPI_tuptable->tupdesc, col);
    if (s == NULL)
        return dflt;
    return strtoll(s, NULL, 10);
}

// A missing row and a null cell both come back as NULL, so a caller that must tell them apart has
// to look at SPI_processed first. The string is allocated in the current memory context.
char *
result_text(int row, int col)
{
    if (SPI_tuptable == NULL || (uint64) row >= SPI_processed)
        return NULL;
    return SPI_getvalue(SPI_tuptable->vals[row], SPI_tuptable->tupdesc, col);
}

/* A text[] cell as a null-terminated array; null elements become "". */
char **
text_array(HeapTuple tuple, TupleDesc desc, int col, int *n)
{
    bool        isnull;
    Datum       d = SPI_getbinval(tuple, desc, col, &isnull);
    Datum      *elems;
    bool       *nulls;
    int         count;
    char      **out;

    // A null cell gives a null pointer, while an empty array gives an allocated array holding just
    // the closing null entry. Both set the count to 0, so a loop over the count works for either.
    if (isnull)
    {
        *n = 0;
        return NULL;
    }
    deconstruct_array_builtin(DatumGetArrayTypeP(d), TEXTOID, &elems, &nulls, &count);
    out = (char **) palloc(sizeof(char *) * (count + 1));
    for (int i = 0; i < count; i++)
        out[i] = nulls[i] ? pstrdup("") : TextDatumGetCString(elems[i]);
    out[count] = NULL;
    *n = count;
    return out;
}

// Null counts as false. The relationship query relies on this for nothing but plain flags, the
// unique and the set-returning one.
bool
col_bool(HeapTuple tuple, TupleDesc desc, int col)
{
    bool        isnull;
    Datum       d = SPI_getbinval(tuple, desc, col, &isnull);

    return !isnull && DatumGetBool(d);
}

namespace {

/* The cache's key for relation rows; the text is never run. */
constexpr const char relation_key[] = "relation";

// A growing list of relation oids that a cached row depends on. It starts as all zeros and may
// hold the same oid more than once.
struct RegclassRefs
{
    Oid        *oids;
    int         n;
    int         cap;
};

void
add_ref(RegclassRefs *refs, Oid oid)
{
    if (refs->n == refs->cap)
    {
        // The capacity grows 0, 4, 12, 28 and so on. The added 4 is what gets the list off zero,
        // and the first allocation is separate because repalloc does not accept a null pointer.
        refs->cap = refs->cap * 2 + 4;
        refs->oids = refs->oids == NULL ? (Oid *) palloc(sizeof(Oid) * refs->cap)
            : (Oid *) repalloc(refs->oids, sizeof(Oid) * refs->cap);
    }
    refs->oids[refs->n++] = oid;
}

/* Relations a default names (nextval('s'::regclass)): renaming one changes its text. */
bool
regclass_walker(Node *node, void *arg)
{
    if (node == NULL)
        return false;
    if (IsA(node, Const))
    {
        Const      *k = (Const *) node;

        if (k->consttype == REGCLASSOID && !k->constisnull)
            add_ref((RegclassRefs *) arg, DatumGetObjectId(k->constvalue));
        // False means go on: expression_tree_walker stops the whole walk at the first true. A
        // constant has no children, so there is nothing to descend into.
        return false;
    }
    return expression_tree_walker(node, regclass_walker, arg);
}

/* The sequence behind an identity column, as pg_get_serial_sequence finds it. */
Oid
identity_sequence(Oid relid, AttrNumber attnum)
{
    Relation    dep = table_open(DependRelationId, AccessShareLock);
    ScanKeyData key[3];
    SysScanDesc scan;
    HeapTuple   tup;
    Oid         seq = InvalidOid;

    // The three keys are the leading columns of the index used for the scan, in index order, so
    // only the dependency rows of this one column are read.
    ScanKeyInit(&key[0], Anum_pg_depend_refclassid, BTEqualStrategyNumber, F_OIDEQ,
                ObjectIdGetDatum(RelationRelationId));
    ScanKeyInit(&key[1], Anum_pg_depend_refobjid, BTEqualStrategyNumber, F_OIDEQ,
                ObjectIdGetDatum(relid));
    ScanKeyInit(&key[2], Anum_pg_depend_refobjsubid, BTEqualStrategyNumber, F_INT4EQ,
                Int32GetDatum(attnum));
    scan = systable_beginscan(dep, DependReferenceIndexId, true, NULL, 3, key);
    while (HeapTupleIsValid(tup = systable_getnext(scan)))
    {
        Form_pg_depend d = (Form_pg_depend) GETSTRUCT(tup);

        // objsubid 0 asks for a dependency of the whole object and not of one of its columns.
        // Other relations can depend on the column in the same way, an index for example, so the
        // relkind is checked as well. The first sequence found is taken.
        if (d->classid == RelationRelationId && d->objsubid == 0 &&
            (d->deptype == DEPENDENCY_AUTO || d->deptype == DEPENDENCY_INTERNAL) &&
            get_rel_relkind(d->objid) == RELKIND_SEQUENCE)
        {
            seq = d->objid;
            break;
        }
    }
    systable_endscan(scan);
    table_close(dep, AccessShareLock);
    return seq;
}

/* pg_get_expr(adbin, relid), which is null when the relation went away meanwhile. */
char *
default_text(Datum adbin, Oid relid)
{
    LOCAL_FCINFO(fcinfo, 2);
    Datum       r;

    // The call frame is built by hand because DirectFunctionCall2 raises an error when a function
    // returns null, and here null is an expected answer. It becomes an empty string, which the row
    // uses for no default.
    InitFunctionCallInfoData(*fcinfo, NULL, 2, InvalidOid, NULL, NULL);
    fcinfo->args[0].value = adbin;
    fcinfo->args[0].isnull = false;
    fcinfo->args[1].value = ObjectIdGetDatum(relid);
    fcinfo->args[1].isnull = false;
    r = pg_get_expr(fcinfo);
    return fcinfo->isnull ? pstrdup("") : TextDatumGetCString(r);
}

/*
 * The default a column of an auto-updatable view takes when an INSERT
 * through the view leaves it out: the view's own (read from the catalog by
 * the caller), else the one of the column it writes to, through any chain
 * of such views, as the server's rewriter takes it; NULL when there is
 * none. The relations passed are added to refs, so that a change of a
 * base table's default reaches the cached row.
 */
char *
view_column_default(Oid viewid, AttrNumber attnum, RegclassRefs *refs)
{
    Oid         relid = viewid;

    /* a view over itself is refused by the server; the bound only guards the walk */
    for (int depth = 0; depth < 64; depth++)
    {
        Relation    view = relation_open(relid, AccessShareLock);
        Query      *q;
        TargetEntry *tle;
        RangeTblRef *rtr;
        RangeTblEntry *rte;
        Relation    base;
        Node       *expr;
        Form_pg_attribute att;
        char       *text = NULL;
        bool        own;

        CHECK_FOR_INTERRUPTS();
        // The lock on a relation is given up between two rounds, so its kind is tested again after
        // it is opened. On the first round this also ends the walk for a view that was replaced in
        // the meantime.
        if (view->rd_rel->relkind != RELKIND_VIEW)
        {
            relation_close(view, AccessShareLock);
            return NULL;
        }
        q = get_view_query(view);
        /* an INSTEAD OF trigger writes the row itself: only the view's own defaults apply */
        if ((view->trigdesc != NULL && view->trigdesc->trig_insert_instead_row) ||
            view_query_is_auto_updatable(q, false) != NULL ||
            list_length(q->jointree->fromlist) != 1 ||
            !IsA(linitial(q->jointree->fromlist), RangeTblRef))
        {
            relation_close(view, AccessShareLock);
            return NULL;
        }
        // Only a column that is a plain reference to a user column of the single FROM item can be
        // written through. For a view selecting id and upper(name), id leads on to the table's
        // column, while the second column is an expression and ends the walk without a default.
        tle = get_tle_by_resno(q->targetList, attnum);
        rtr = (RangeTblRef *) linitial(q->jointree->fromlist);
        if (tle == NULL || tle->expr == NULL || !IsA(tle->expr, Var) ||
            ((Var *) tle->expr)->varno != rtr->rtindex || ((Var *) tle->expr)->varattno <= 0)
        {
            relation_close(view, AccessShareLock);
            return NULL;
        }
        rte = rt_fetch(rtr->rtindex, q->rtable);
        // The view's query belongs to its relation cache entry and may go away after the close.
        // The column number and the relation it leads to are therefore copied out first. From here
        // on attnum counts in the base relation and no longer in the view.
        attnum = ((Var *) tle->expr)->varattno;
        relid = rte->relid;
        relation_close(view, AccessShareLock);

        // Noted before it is known whether the base has a default, because adding one later must
        // also reach the cached row.
        add_ref(refs, relid);
        base = relation_open(relid, AccessShareLock);
        // The base was opened after the view was closed, so the number is checked before it is
        // used as an index into the tuple descriptor.
        if (attnum > RelationGetNumberOfAttributes(base))
        {
            relation_close(base, AccessShareLock);
            return NULL;
        }
        att = TupleDescAttr(RelationGetDescr(base), attnum - 1);
        // A generated column computes its value and accepts none, so its expression does not count
        // as a default. An identity column has no stored default but still produces a value, hence
        // the second test.
        own = !att->attisdropped && att->attgenerated == '\0' &&
            (att->atthasdef || att->attidentity != '\0');
        if (own)
        {
            // build_column_default also covers identity columns, for which it returns the
            // expression that draws from the sequence. The deparsed text is what later goes into
            // generated SQL.
            expr = build_column_default(base, attnum);
            if (expr != NULL)
            {
                (void) regclass_walker(expr, refs);
                text = deparse_expression(expr,
                                          deparse_context_for(RelationGetRelationName(base), relid),
                                          false, false);
            }
        }
        else if (base->rd_rel->relkind == RELKIND_VIEW && !att->attisdropped)
        {
            // Nothing of its own on this view's column: go one level down with relid and attnum
            // already set to it. For view a over view b over table t, the first round reads a and
            // looks at b, the second reads b and looks at t.
            relation_close(base, AccessShareLock);
            continue;
        }
        relation_close(base, AccessShareLock);
        return text;
    }
    // Reached after 64 levels without an answer, and treated as no default.
    return NULL;
}

// Zero elements give an empty array and not a null, so that text_array later returns a usable
// array for relations without columns or without a key.
Datum
text_array_datum(Datum *elems, int n)
{
    return PointerGetDatum(construct_array_builtin(elems, n, TEXTOID));
}

/*
 * The row of facts about schema.name the data API works from (oid, relkind,
 * column names, their types, their defaults as SQL, the primary key's
 * columns), read through the server's caches and catalog indexes; false
 * when there is no table, view or foreign table of that name. *deps gets
 * the relations the row depends on.
 */
bool
relation_row(const char *schema, const char *name, TupleDesc *descp, HeapTuple *tupp,
             Oid **deps, int *ndeps)
{
    // The lookups go from schema to relation to columns, and each returns false as soon as
    // something is missing. Whatever was found up to that point is left to the memory context.
    Oid         nsp;
    Oid         relid;
    HeapTuple   tup;
    char        relkind;
    int         natts;
    Datum      *names, *types, *defs, *keys;
    AttrNumber *attnums;
    // Decides which later pass fills a column's default: 'i' the identity loop, 'd' the scan of
    // pg_attrdef, 0 the view walk. A 'g' column is left by all of them with its empty text.
    char       *special;        /* per column: 'g'enerated, 'i'dentity, 'd'efault, or 0 */
    int         n = 0;
    int         nkeys = 0;
    bool        any_default = false;
    RegclassRefs refs = {NULL, 0, 0};
    TupleDesc   desc;
    Datum       values[6];
    bool        nulls[6] = {false, false, false, false, false, false};

    /* a longer text matches no name, though a name key would compare only its prefix */
    if (strlen(schema) >= NAMEDATALEN || strlen(name) >= NAMEDATALEN)
        return false;
    nsp = get_namespace_oid(schema, true);
    if (!OidIsValid(nsp))
        return false;
    relid = get_relname_relid(name, nsp);
    if (!OidIsValid(relid))
        return false;
    // The relation may be dropped between the name lookup and this one, as no lock is held. The
    // invalid tuple is then answered like an unknown name.
    tup = SearchSysCache1(RELOID, ObjectIdGetDatum(relid));
    if (!HeapTupleIsValid(tup))
        return false;
    // Both values are copied before the release, since the tuple belongs to the system cache.
    relkind = ((Form_pg_class) GETSTRUCT(tup))->relkind;
    natts = ((Form_pg_class) GETSTRUCT(tup))->relnatts;
    ReleaseSysCache(tup);
    if (relkind != RELKIND_RELATION && relkind != RELKIND_VIEW && relkind != RELKIND_MATVIEW &&
        relkind != RELKIND_FOREIGN_TABLE && relkind != RELKIND_PARTITIONED_TABLE)
        return false;
    add_ref(&refs, relid);

    // Sized by the attribute count, which includes dropped columns, so the arrays may be larger
    // than needed but not too small. Max keeps the request above zero for a relation without
    // columns.
    names = (Datum *) palloc(sizeof(Datum) * Max(natts, 1));
    types = (Datum *) palloc(sizeof(Datum) * Max(natts, 1));
    defs = (Datum *) palloc(sizeof(Datum) * Max(natts, 1));
    keys = (Datum *) palloc(sizeof(Datum) * INDEX_MAX_KEYS);
    attnums = (AttrNumber *) palloc(sizeof(AttrNumber) * Max(natts, 1));
    special = (char *) palloc0(Max(natts, 1));
    // Dropped columns keep their attribute numbers, so positions in the arrays and attribute
    // numbers drift apart. With four attributes of which the second was dropped, n ends at 3 and
    // attnums holds 1, 3 and 4. All later passes go through attnums for this reason.
    for (AttrNumber a = 1; a <= natts; a++)
    {
        Form_pg_attribute att;

        tup = SearchSysCache2(ATTNUM, ObjectIdGetDatum(relid), Int16GetDatum(a));
        if (!HeapTupleIsValid(tup))
            continue;
        att = (Form_pg_attribute) GETSTRUCT(tup);
        if (att->attisdropped)
        {
            ReleaseSysCache(tup);
            continue;
        }
        names[n] = CStringGetTextDatum(NameStr(att->attname));
        types[n] = CStringGetTextDatum(format_type_extended(att->atttypid, att->atttypmod,
                                                            FORMAT_TYPE_TYPEMOD_GIVEN |
                                                            FORMAT_TYPE_ALLOW_INVALID));
        // An empty text stands for no default. The three arrays must stay parallel, so a slot is
        // filled for every live column, and lookup_relation_facts turns the empty text into a null
        // pointer.
        defs[n] = CStringGetTextDatum("");
        attnums[n] = a;
        if (att->attgenerated != '\0')
            special[n] = 'g';
        else if (att->attidentity != '\0')
            special[n] = 'i';
        else if (att->atthasdef)
        {
            special[n] = 'd';
            any_default = true;
        }
        ReleaseSysCache(tup);
        n++;
    }

    for (int i = 0; i < n; i++)
    {
        Oid         seq;
        char       *seqname;
        char       *seqnsp;

        if (special[i] != 'i')
            continue;
        // Done after the column loop so that no system cache tuple is held while pg_depend is
        // scanned.
        seq = identity_sequence(relid, attnums[i]);
        if (!OidIsValid(seq))
            continue;
        add_ref(&refs, seq);
        /* dropped meanwhile: no default, as the catalog query found none */
        seqname = get_rel_name(seq);
        seqnsp = seqname != NULL ? get_namespace_name_or_temp(get_rel_namespace(seq)) : NULL;
        if (seqnsp == NULL)
            continue;
        // The name is quoted twice, first as an identifier and then as a literal, because regclass
        // parses the literal's content as an identifier. For sequence s in schema My the result is
        // pg_catalog.nextval('"My".s'::pg_catalog.regclass).
        defs[i] = CStringGetTextDatum(psprintf(
            "pg_catalog.nextval(%s::pg_catalog.regclass)",
            quote_literal_cstr(quote_qualified_identifier(seqnsp, seqname))));
    }

    // The scan is skipped when no column has a plain default, which spares opening pg_attrdef for
    // many relations.
    if (any_default)
    {
        Relation    ad = table_open(AttrDefaultRelationId, AccessShareLock);
        ScanKeyData key;
        SysScanDesc scan;

        ScanKeyInit(&key, Anum_pg_attrdef_adrelid, BTEqualStrategyNumber, F_OIDEQ,
                    ObjectIdGetDatum(relid));
        scan = systable_beginscan(ad, AttrDefaultIndexId, true, NULL, 1, &key);
        while (HeapTupleIsValid(tup = systable_getnext(scan)))
        {
            Form_pg_attrdef d = (Form_pg_attrdef) GETSTRUCT(tup);
            bool        isnull;
            Datum       adbin;

            for (int i = 0; i < n; i++)
            {
                // pg_attrdef also holds the expressions of generated columns. The second test
                // leaves those out, so their text is not offered as a default.
                if (attnums[i] != d->adnum || special[i] != 'd')
                    continue;
                adbin = heap_getattr(tup, Anum_pg_attrdef_adbin, RelationGetDescr(ad), &isnull);
                if (isnull)
                    break;
                // The tuple is valid only until the next one is fetched. The copy detaches the
                // expression from it, and both the walk for sequence names and the deparsing work
                // on that copy.
                adbin = PointerGetDatum(PG_DETOAST_DATUM_COPY(adbin));
                (void) regclass_walker((Node *) stringToNode(TextDatumGetCString(adbin)), &refs);
                defs[i] = CStringGetTextDatum(default_text(adbin, relid));
                break;
            }
        }
        systable_endscan(scan);
        table_close(ad, AccessShareLock);
    }

    // Columns with a default set on the view itself were filled above and are marked 'd', so the
    // walk down to the base relations is made just for the rest. This is the rewriter's order: the
    // view's default wins over the table's.
    if (relkind == RELKIND_VIEW)
        for (int i = 0; i < n; i++)
        {
            char       *d;

            if (special[i] != 0)
                continue;
            d = view_column_default(relid, attnums[i], &refs);
            if (d != NULL)
                defs[i] = CStringGetTextDatum(d);
        }

    /* the key's own columns; INCLUDE columns are not part of it */
    {
        Relation    ix = table_open(IndexRelationId, AccessShareLock);
        ScanKeyData key;
        SysScanDesc scan;

        ScanKeyInit(&key, Anum_pg_index_indrelid, BTEqualStrategyNumber, F_OIDEQ,
                    ObjectIdGetDatum(relid));
        scan = systable_beginscan(ix, IndexIndrelidIndexId, true, NULL, 1, &key);
        while (HeapTupleIsValid(tup = systable_getnext(scan)))
        {
            Form_pg_index idx = (Form_pg_index) GETSTRUCT(tup);

            // A table has at most one primary key, so the columns collected below come from a
            // single index and stand in key order.
            if (!idx->indisprimary)
                continue;
            for (int k = 0; k < idx->indnkeyatts && nkeys < INDEX_MAX_KEYS; k++)
            {
                // A null name means the column vanished during the lookup; it is left out instead
                // of raising an error.
                char       *col = get_attname(relid, idx->indkey.values[k], true);

                if (col != NULL)
                    keys[nkeys++] = CStringGetTextDatum(col);
            }
        }
        systable_endscan(scan);
        table_close(ix, AccessShareLock);
    }

    // lookup_relation_facts reads these columns by position, 1 for the oid up to 6 for the key. A
    // change of order or number has to be made in both places.
    desc = CreateTemplateTupleDesc(6);
    TupleDescInitEntry(desc, 1, "oid", OIDOID, -1, 0);
    TupleDescInitEntry(desc, 2, "relkind", TEXTOID, -1, 0);
    TupleDescInitEntry(desc, 3, "cols", TEXTARRAYOID, -1, 0);
    TupleDescInitEntry(desc, 4, "types", TEXTARRAYOID, -1, 0);
    TupleDescInitEntry(desc, 5, "defaults", TEXTARRAYOID, -1, 0);
    TupleDescInitEntry(desc, 6, "pk", TEXTARRAYOID, -1, 0);
    values[0] = ObjectIdGetDatum(relid);
    values[1] = PointerGetDatum(cstring_to_text_with_len(&relkind, 1));
    values[2] = text_array_datum(names, n);
    values[3] = text_array_datum(types, n);
    values[4] = text_array_datum(defs, n);
    values[5] = text_array_datum(keys, nkeys);
    *descp = desc;
    *tupp = heap_form_tuple(desc, values, nulls);
    *deps = refs.oids;
    *ndeps = refs.n;
    return true;
}

} // namespace

/*
 * A copy of an array of n strings with its closing null entry (null for
 * null), in the current context: the strings themselves too when deep,
 * else shared.
 */
char **
copy_strings(char *const *strs, int n, bool deep = false)
{
    char      **out;

    // Null is passed through, so a copy keeps the difference between no array and an empty one.
    if (strs == NULL)
        return NULL;
    out = (char **) palloc(sizeof(char *) * (n + 1));
    for (int i = 0; i < n; i++)
        out[i] = deep && strs[i] != NULL ? pstrdup(strs[i]) : strs[i];
    out[n] = NULL;
    return out;
}

// Fills ri from the first source that has the relation: the parsed facts kept in worker memory,
// the cached row, or the catalog. A miss in the catalog is cached too, as an answer without rows,
// so repeated requests for an unknown name stay cheap. Returns false with the 404 already recorded
// in the context.
static bool
lookup_relation_facts(Ctx *c, const char *name, RelInfo *ri)
{
    const char *args[2] = {c->schema, name};
    HeapTuple   tup;
    TupleDesc   desc;
    char       *kind;
    int         n;
    int         ntypes;
    uint64      ticket;
    MemoryContext memo_cxt;
    void      **memo;

    check_encoding(c->schema);
    check_encoding(name);
    // The memo hangs on the cache entry of the same key and holds the facts already parsed into a
    // RelInfo. It is null when there is no entry, and points to null when the entry has not been
    // parsed yet.
    memo = factcache_memo(relation_key, 2, args, &memo_cxt);
    if (memo != NULL && *memo != NULL)
    {
        const RelInfo *kept = (const RelInfo *) *memo;

        /* the request may rearrange its arrays, never the kept ones */
        *ri = *kept;
        // Fresh pointer arrays, shared strings: a request may reorder or replace entries in its
        // copy, but must not write into the strings, which belong to the worker's cache.
        ri->cols = copy_strings(kept->cols, kept->ncols);
        ri->types = copy_strings(kept->types, kept->ncols);
        ri->defaults = copy_strings(kept->defaults, kept->ncols);
        ri->pk = copy_strings(kept->pk, kept->npk);
        return true;
    }
    // On a hit the row is found in SPI_tuptable. Zero rows is a valid hit and means that the name
    // was looked up before and did not exist.
    if (factcache_fetch(relation_key, 2, args, &ticket))
    {
        tup = SPI_processed > 0 ? SPI_tuptable->vals[0] : NULL;
        desc = SPI_tuptable->tupdesc;
    }
    else
    {
        Oid        *deps = NULL;
        // Stays at any relation unless the lookup succeeds and supplies its own list. A missing
        // relation has no oid to depend on, so a change to whatever relation has to void that
        // answer.
        int         ndeps = FACTCACHE_ANY_RELATION;

        /* a relation created under the name is news to a missing one */
        if (relation_row(c->schema, name, &desc, &tup, &deps, &ndeps))
            factcache_store_rows(relation_key, 2, args, ticket, desc, &tup, 1, deps, ndeps);
        else
        {
            tup = NULL;
            desc = CreateTemplateTupleDesc(0);
            factcache_store_rows(relation_key, 2, args, ticket, desc, NULL, 0, NULL,
                                 FACTCACHE_ANY_RELATION);
        }
    }
    if (tup == NULL)
    {
        char       *msg = psprintf("Could not find the table '%s.%s' in the schema cache",
                                   c->schema, name);

        return fail(c, 404, "DAPI205", msg, NULL, NULL);
    }
    // SPI_getvalue works on any tuple with its descriptor, so the same code reads a row from the
    // cache and one that relation_row has just formed.
    ri->oid = (Oid) strtoul(SPI_getvalue(tup, desc, 1), NULL, 10);
    kind = SPI_getvalue(tup, desc, 2);
    ri->relkind = kind != NULL ? kind[0] : 'r';
    ri->cols = text_array(tup, desc, 3, &ri->ncols);
    ri->types = text_array(tup, desc, 4, &ntypes);
    ri->defaults = text_array(tup, desc, 5, &n);
    // Back from the array's convention to the struct's: an empty text becomes a null pointer,
    // which means no default.
    for (int i = 0; i < n; i++)
        if (ri->defaults[i][0] == '\0')
            ri->defaults[i] = NULL;
    ri->pk = text_array(tup, desc, 6, &ri->npk);

    /* kept with the answer the row came from, if that is remembered */
    memo = factcache_memo(relation_key, 2, args, &memo_cxt);
    // The copies below use ncols as the length of all three column arrays, so the facts are kept
    // only when the lengths agree. An existing memo is left alone, since other code may already
    // point into it.
    if (memo != NULL && *memo == NULL && n == ri->ncols && ntypes == ri->ncols)
    {
        // The copies are deep because the strings of ri live in the request's memory and the memo
        // outlasts it. Everything is allocated between the two context switches, and the memo
        // pointer is set last, once the copy is complete.
        MemoryContext old = MemoryContextSwitchTo(memo_cxt);
        RelInfo    *kept = (RelInfo *) palloc(sizeof(RelInfo));

        *kept = *ri;
        kept->cols = copy_strings(ri->cols, ri->ncols, true);
        kept->types = copy_strings(ri->types, ri->ncols, true);
        kept->defaults = copy_strings(ri->defaults, ri->ncols, true);
        kept->pk = copy_strings(ri->pk, ri->npk, true);
        MemoryContextSwitchTo(old);
        *memo = kept;
    }
    return true;
}

/* The rights a request of this method uses on its root relation. */
static AclMode
method_rights(const Ctx *c)
{
    // Covers GET and HEAD, for which rest_work sets is_read.
    if (c->is_read)
        return ACL_SELECT;
    if (strcmp(c->method, "POST") == 0)
        return ACL_INSERT;
    // PUT inserts the row or updates the one that is there, so both rights are named.
    if (strcmp(c->method, "PUT") == 0)
        return ACL_INSERT | ACL_UPDATE;
    if (strcmp(c->method, "PATCH") == 0)
        return ACL_UPDATE;
    if (strcmp(c->method, "DELETE") == 0)
        return ACL_DELETE;
    return ACL_SELECT;
}

/*
 * The relation's facts, when the request may use it at all. An extension's
 * table that the role was not granted by name is answered as missing: the
 * cached facts are the same for every role, so the check runs per request.
 */
bool
lookup_relation(Ctx *c, const char *name, RelInfo *ri)
{
    if (!lookup_relation_facts(c, name, ri))
        return false;
    // The answer has the same status, code and message as the one for a name that does not exist,
    // so a client cannot tell the two cases apart.
    if (!restapi_member_exposed(RelationRelationId, ri->oid, method_rights(c)))
        return fail(c, 404, "DAPI205",
                    psprintf("Could not find the table '%s.%s' in the schema cache", c->schema,
                             name),
                    NULL, NULL);
    return true;
}

/* ---- identifiers, aliases and parameters ---- */

void
append_qi(StringInfo buf, const char *name)
{
    // An embedded double quote is doubled, which is the only escape a quoted identifier needs: a"b
    // becomes "a""b". Going byte by byte is correct in multibyte text, as no server encoding uses
    // the quote's byte inside a longer character.
    appendStringInfoChar(buf, '"');
    for (const char *p = name; *p; p++)
    {
        if (*p == '"')
            appendStringInfoChar(buf, '"');
        appendStringInfoChar(buf, *p);
    }
    appendStringInfoChar(buf, '"');
}

char *
qi(const char *name)
{
    StringInfoData buf;

    initStringInfo(&buf);
    append_qi(&buf, name);
    return buf.data;
}

// Both parts are quoted separately, so a dot inside a name stays part of that name. The result is
// resolved without the search path.
char *
qual(const char *schema, const char *name)
{
    StringInfoData buf;

    initStringInfo(&buf);
    append_qi(&buf, schema);
    appendStringInfoChar(&buf, '.');
    append_qi(&buf, name);
    return buf.data;
}

// The alias comes back already in double quotes and must not go through append_qi again. Counting
// up before use makes the first one "_dapi_1", which leaves "_dapi_0" for the root of the
// statement.
static char *
new_alias(Ctx *c)
{
    return psprintf("\"_dapi_%d\"", ++c->nalias);
}

// Appends the next placeholder and stores its value: the first call writes $1 and fills pvals[0].
// Numbers follow the order of calls, not the place in the final text. A piece of SQL that is used
// twice simply repeats its numbers, and a piece that is dropped leaves a parameter the statement
// does not mention, which run_sql allows for.
void
add_param(Ctx *c, StringInfo buf, const char *value)
{
    check_encoding(value);
    if (c->pvals == NULL)
    {
        c->pcap = 16;
        c->pvals = (char **) palloc(sizeof(char *) * c->pcap);
    }
    else if (c->npvals == c->pcap)
    {
        c->pcap *= 2;
        c->pvals = (char **) repalloc(c->pvals, sizeof(char *) * c->pcap);
    }
    c->pvals[c->npvals++] = pstrdup(value);
    appendStringInfo(buf, "$%d", c->npvals);
}

/* ---- fields, conditions, order ---- */

namespace {

/* Keyed by the alias text, not by its pointer: a request has one entry per alias. */
struct AliasRel
{
    const char *alias;
    Oid         relid;
};

} // namespace

/*
 * Remembers which relation an alias of the statement reads. A hash table,
 * since every field of every embedded level looks its alias up.
 */
static void
note_alias(Ctx *c, const char *alias, Oid relid)
{
    AliasRel   *ar;
    bool        found;

    // A source without a relation, such as the result of a function returning scalars, is not
    // noted, and check_column then lets its fields through to the server.
    if (!OidIsValid(relid))
        return;
    if (c->alias_rels == NULL)
        c->alias_rels = restapi_text_key_table("wirehall data API aliases", sizeof(AliasRel));
    // The first relation noted for an alias stays. build_node_select, append_where and
    // append_order all note the same pair again, so repeated calls change nothing.
    ar = (AliasRel *) hash_search(c->alias_rels, &alias, HASH_ENTER, &found);
    if (!found)
        ar->relid = relid;
}

/*
 * The server reads alias.name as name(alias) when the relation has no such
 * column: "count", "json_agg" and any function of the row type would become
 * a call, an aggregate over the whole relation among them. A field must be a
 * column; anything else gets the server's own unknown-column error.
 */
static void
check_column(Ctx *c, const char *alias, const char *name)
{
    AliasRel   *known;

    if (c->alias_rels == NULL)
        return;
    known = (AliasRel *) hash_search(c->alias_rels, &alias, HASH_FIND, NULL);
    // An alias that was not noted is not checked. get_attnum gives system columns such as ctid a
    // negative number, so they pass, while unknown and dropped columns give InvalidAttrNumber.
    if (known != NULL && get_attnum(known->relid, name) == InvalidAttrNumber)
    {
        size_t      n = strlen(alias);
        const char *shown = alias;

        // The alias is stored in its quoted form. The quotes are taken off for the message, so an
        // unknown column foo of orders reads: column orders.foo does not exist.
        if (n >= 2 && alias[0] == '"' && alias[n - 1] == '"')
            shown = pnstrdup(alias + 1, n - 2);
        ereport(ERROR, errcode(ERRCODE_UNDEFINED_COLUMN),
                errmsg("column %s.%s does not exist", shown, name));
    }
}

// Writes a column, or a column with its JSON path in parentheses. For alias t and the path
// data->a->>0 the text is (t."data"->($1::pg_catalog.text)->>(0)) with a as the value of $1. The
// outer parentheses let callers append an operator or a cast that applies to the whole path.
static void
append_field(Ctx *c, StringInfo buf, const char *alias, const DapiField *field)
{
    check_column(c, alias, field->name);
    if (field->njson == 0)
    {
        appendStringInfo(buf, "%s.", alias);
        append_qi(buf, field->name);
        return;
    }
    appendStringInfo(buf, "(%s.", alias);
    append_qi(buf, field->name);
    for (int i = 0; i < field->njson; i++)
    {
        const DapiJsonOp *op = &field->json[i];

        appendStringInfoString(buf, op->as_text ? "->>" : "->");
        if (op->is_index)
            appendStringInfo(buf, "(%s)", op->key);     /* [-]digits only */
        else
        {
            appendStringInfoChar(buf, '(');
            // The cast settles which operator is meant. The JSON arrows exist for text keys and
            // for integer positions, and a parameter of unknown type would leave that open.
            add_param(c, buf, op->key);
            appendStringInfoString(buf, "::pg_catalog.text)");
        }
    }
    appendStringInfoChar(buf, ')');
}

namespace {

// One row per operator that is written between the field and a parameter.
struct OpSql
{
    DapiOp      op;
    const char *sql;
};

// The texts bring their own spaces, as nothing else separates field and value. IS, IN and the four
// text search operators are not listed because append_filter builds those itself.
constexpr OpSql op_sql[] = {
    {DAPI_OP_EQ, " = "}, {DAPI_OP_NEQ, " <> "}, {DAPI_OP_GT, " > "}, {DAPI_OP_GTE, " >= "},
    {DAPI_OP_LT, " < "}, {DAPI_OP_LTE, " <= "}, {DAPI_OP_LIKE, " LIKE "},
    {DAPI_OP_ILIKE, " ILIKE "}, {DAPI_OP_MATCH, " ~ "}, {DAPI_OP_IMATCH, " ~* "},
    {DAPI_OP_ISDISTINCT, " IS DISTINCT FROM "}, {DAPI_OP_CS, " @> "}, {DAPI_OP_CD, " <@ "},
    {DAPI_OP_OV, " && "}, {DAPI_OP_SL, " << "}, {DAPI_OP_SR, " >> "}, {DAPI_OP_NXR, " &< "},
    {DAPI_OP_NXL, " &> "}, {DAPI_OP_ADJ, " -|- "},
};

// Null means that the operator is not a text search one, which append_filter uses to choose its
// branch.
const char *
tsquery_function(DapiOp op)
{
    switch (op)
    {
        case DAPI_OP_FTS:
            return "to_tsquery";
        case DAPI_OP_PLFTS:
            return "plainto_tsquery";
        case DAPI_OP_PHFTS:
            return "phraseto_tsquery";
        case DAPI_OP_WFTS:
            return "websearch_to_tsquery";
        default:
            return NULL;
    }
}

void
append_filter(Ctx *c, StringInfo buf, const char *alias, const DapiFilter *f)
{
    const char *ts = tsquery_function(f->op);

    // Negation wraps the whole comparison, so SQL's null rule holds: a row whose column is null
    // matches neither the filter nor its negation.
    if (f->negate)
        appendStringInfoString(buf, "NOT (");
    append_field(c, buf, alias, &f->field);
    if (f->op == DAPI_OP_IS)
    {
        static const char *const is_sql[] = {" IS NULL", " IS NOT NULL", " IS TRUE",
            " IS FALSE", " IS UNKNOWN"};

        // The array follows the order of the isval constants, from null to unknown. A number
        // beyond the last one reads the first entry instead of memory past the array.
        appendStringInfoString(buf, is_sql[f->isval <= DAPI_IS_UNKNOWN ? f->isval : 0]);
    }
    else if (f->op == DAPI_OP_IN)
    {
        // The whole list travels as a single parameter, which the parser resolves to the array
        // type of the column. The statement text therefore does not depend on how many values the
        // client sent, and one kept plan serves lists of any length.
        appendStringInfoString(buf, " = ANY (");
        add_param(c, buf, f->value);
        appendStringInfoChar(buf, ')');
    }
    else if (ts != NULL)
    {
        appendStringInfo(buf, " @@ pg_catalog.%s(", ts);
        if (f->config != NULL)
        {
            // The configuration is added first so that it gets the lower number, as in
            // to_tsquery($1::pg_catalog.regconfig, $2::pg_catalog.text). Without one the server's
            // default text search configuration applies.
            add_param(c, buf, f->config);
            appendStringInfoString(buf, "::pg_catalog.regconfig, ");
        }
        add_param(c, buf, f->value);
        appendStringInfoString(buf, "::pg_catalog.text)");
    }
    else
    {
        for (const OpSql &o : op_sql)
            if (o.op == f->op)
                appendStringInfoString(buf, o.sql);
        if (f->quant != DAPI_QUANT_NONE)
        {
            // With a quantifier the single parameter is an array and the operator is applied to
            // its elements, as in t."a" > ANY ($1).
            appendStringInfoString(buf, f->quant == DAPI_QUANT_ANY ? "ANY (" : "ALL (");
            add_param(c, buf, f->value);
            appendStringInfoChar(buf, ')');
        }
        else
            add_param(c, buf, f->value);
    }
    if (f->negate)
        appendStringInfoChar(buf, ')');
}

} // namespace

// Turns a condition tree into SQL. A leaf handles its own negation in append_filter, while a group
// writes NOT in front of its parenthesis. The parentheses around each group keep the tree's shape:
// or(a, and(b, c)) becomes (a OR (b AND c)).
static void
append_cond(Ctx *c, StringInfo buf, const char *alias, const DapiCond *cond)
{
    if (cond->kind == DAPI_COND_FILTER)
    {
        append_filter(c, buf, alias, &cond->filter);
        return;
    }
    if (cond->negate)
        appendStringInfoString(buf, "NOT ");
    appendStringInfoChar(buf, '(');
    for (int i = 0; i < cond->nchildren; i++)
    {
        if (i > 0)
            appendStringInfoString(buf, cond->kind == DAPI_COND_AND ? " AND " : " OR ");
        append_cond(c, buf, alias, &cond->children[i]);
    }
    appendStringInfoChar(buf, ')');
}

// Adds the node's filters to a buffer that holds bare conditions, possibly with join conditions
// already in it. The word WHERE must not be in there, since a non-empty buffer is taken as a
// reason to start with AND.
void
append_where(Ctx *c, StringInfo buf, const QNode *node, const char *alias)
{
    ListCell   *lc;

    note_alias(c, alias, node->relid);
    foreach(lc, node->conds)
    {
        if (buf->len > 0)
            appendStringInfoString(buf, " AND ");
        append_cond(c, buf, alias, (const DapiCond *) lfirst(lc));
    }
}

// Writes directly behind the statement so far, with a leading space, and writes nothing when the
// node has no order. It has to be called after the WHERE and GROUP BY parts and before LIMIT.
void
append_order(Ctx *c, StringInfo buf, const QNode *node, const char *alias)
{
    note_alias(c, alias, node->relid);
    for (int i = 0; i < node->norders; i++)
    {
        const DapiOrder *o = &node->orders[i];

        appendStringInfoString(buf, i == 0 ? " ORDER BY " : ", ");
        append_field(c, buf, alias, &o->field);
        appendStringInfoString(buf, o->desc ? " DESC" : " ASC");
        // Values other than 1 and 2 leave out the clause, and the server's rule applies: nulls
        // last when ascending, first when descending.
        if (o->nulls == 1)
            appendStringInfoString(buf, " NULLS FIRST");
        else if (o->nulls == 2)
            appendStringInfoString(buf, " NULLS LAST");
    }
}

/* ---- running statements ---- */

namespace {

// What the parser hook works on. The parser can replace the array with a larger one and raise n
// when it meets a higher parameter number, so both are handed over by address.
struct VarParams
{
    Oid        *types;
    int         n;
};

void
var_params_setup(ParseState *pstate, void *arg)
{
    VarParams  *vp = (VarParams *) arg;

    setup_parse_variable_parameters(pstate, &vp->types, &vp->n);
}

/* Prepares sql again with its resolved parameter types and keeps the plan. */
void
keep_plan(const char *sql, int nparams, const Oid *intypes, int nresolved, const Oid *resolved)
{
    Oid        *types = (Oid *) palloc(sizeof(Oid) * Max(nparams, 1));
    SPIPlanPtr  plan;

    for (int i = 0; i < nparams; i++)
    {
        types[i] = i < nresolved ? resolved[i] : InvalidOid;
        // A parameter the statement does not use stays unknown. Preparing with a fixed type list
        // would have no type to give it, so such a statement is not kept and is parsed afresh each
        // time.
        if (types[i] == InvalidOid || types[i] == UNKNOWNOID)
            return;
    }
    // The plan that just ran cannot be kept itself: its parser setup points to a local variable of
    // run_sql, and the server calls that setup again whenever it has to parse the statement anew.
    // The second preparation uses fixed types and has no such pointer.
    plan = SPI_prepare(sql, nparams, types);
    if (plan == NULL)
        return;
    if (SPI_keepplan(plan) != 0)
    {
        SPI_freeplan(plan);
        return;
    }
    // Stored under the types the caller starts from, all unknown, and not under the resolved ones,
    // as those are what run_sql has at hand when it looks for a plan.
    plancache_store(sql, nparams, intypes, plan);
}

} // namespace

/*
 * Every parameter starts as unknown and the parser gives each the type its
 * use calls for, so a filter value compares as the column's own type
 * without the client ever naming one.
 */
int
run_sql(Ctx *c, const char *sql, long tcount)
{
    // Lives on the stack for the duration of this call, which is long enough for the plan prepared
    // here but not for a kept one.
    VarParams   vp;
    SPIPrepareOptions opts;
    SPIPlanPtr  plan;
    SPIPlanPtr  kept;
    ParamListInfo pl;
    Oid        *intypes;
    int         rc;

    check_encoding(sql);
    intypes = (Oid *) palloc(sizeof(Oid) * Max(c->npvals, 1));
    for (int i = 0; i < c->npvals; i++)
        intypes[i] = UNKNOWNOID;
    // A separate copy of the types, since the parser overwrites it with what it resolved while
    // intypes has to stay as the key of the plan cache.
    vp.n = c->npvals;
    vp.types = (Oid *) palloc(sizeof(Oid) * Max(c->npvals, 1));
    memcpy(vp.types, intypes, sizeof(Oid) * Max(c->npvals, 1));

    /*
     * A request shape that repeats reuses the plan the server keeps for it.
     * Its parameters carry the types they resolved to the first time; the
     * kept plans are dropped on any catalog change, so they resolve afresh
     * exactly when an unkept statement would resolve differently.
     */
    plan = kept = plancache_fetch(sql, c->npvals, intypes);
    if (plan == NULL)
    {
        memset(&opts, 0, sizeof(opts));
        opts.parserSetup = var_params_setup;
        opts.parserSetupArg = &vp;
        opts.parseMode = RAW_PARSE_DEFAULT;
        plan = SPI_prepare_extended(sql, &opts);
        if (plan == NULL)
            ereport(ERROR, (errmsg("wirehall: could not prepare query: %s",
                                   SPI_result_code_string(SPI_result))));
    }
    else
        for (int i = 0; i < c->npvals; i++)
            vp.types[i] = SPI_getargtypeid(kept, i);

    pl = makeParamList(c->npvals);
    for (int i = 0; i < c->npvals; i++)
    {
        ParamExternData *p = &pl->params[i];
        // A parameter that no part of the statement uses has no resolved type. This happens when
        // planned_count runs just the counted part of a read whose select list added parameters of
        // its own. It is passed as unknown and stays unused.
        Oid         type = i < vp.n && vp.types[i] != InvalidOid ? vp.types[i] : UNKNOWNOID;
        Oid         input;
        Oid         ioparam;

        getTypeInputInfo(type, &input, &ioparam);
        // The value becomes a datum of the resolved type here, before the statement runs. Text
        // that does not fit the type raises the input function's error: abc against an integer
        // column gives SQLSTATE 22P02, which status_for_sqlstate answers with 400.
        p->value = OidInputFunctionCall(input, c->pvals[i], ioparam, -1);
        p->isnull = false;
        // Marks the value as constant for planning, so the planner may use the actual values for
        // its estimates.
        p->pflags = PARAM_FLAG_CONST;
        p->ptype = type;
    }
    /* a plan kept from an earlier request runs under the same text */
    restapi_guard_begin(sql, restapi_guard_answer_memory((int64) restapi_max_response_size * 1024),
                        "wirehall.max_response_size");
    // Not read-only: the statement may write or call functions that do, and it sees the changes
    // made earlier in the transaction. tcount limits the rows, with 0 for no limit.
    rc = SPI_execute_plan_with_paramlist(plan, pl, false, tcount);
    restapi_guard_end();
    // Callers read SPI_processed and SPI_tuptable after this returns, so nothing in this block may
    // execute a statement. Preparing a plan leaves both as they are.
    if (kept == NULL)
    {
        SPI_freeplan(plan);
        /* kept only once it ran: a statement that fails is not worth a slot */
        if (rc >= 0)
            keep_plan(sql, c->npvals, intypes, vp.n, vp.types);
    }
    return rc;
}

/* ---- the data API's error body ---- */

namespace {

void
append_json_or_null(StringInfo buf, const char *s)
{
    if (s != NULL)
        restapi_json_escape(buf, s);
    else
        appendStringInfoString(buf, "null");
}

// The zeroed answer has no content type and no headers. copy_answer or rest_failed adds them,
// depending on which way the request ends.
RestApiResponse *
error_with_body(int status, char *body)
{
    RestApiResponse *r = (RestApiResponse *) palloc0(sizeof(RestApiResponse));

    r->status_code = status;
    r->body = body;
    r->body_len = (int) strlen(body);
    return r;
}

} // namespace

// Builds the JSON error object with its four members in a fixed order. A null argument is written
// as the JSON value null, so a client finds all four members in the body.
RestApiResponse *
dapi_error(int status, const char *code, const char *message, const char *details,
           const char *hint)
{
    StringInfoData b;

    initStringInfo(&b);
    appendStringInfoString(&b, "{\"code\":");
    append_json_or_null(&b, code);
    appendStringInfoString(&b, ",\"details\":");
    append_json_or_null(&b, details);
    appendStringInfoString(&b, ",\"hint\":");
    append_json_or_null(&b, hint);
    appendStringInfoString(&b, ",\"message\":");
    append_json_or_null(&b, message);
    appendStringInfoChar(&b, '}');
    return error_with_body(status, b.data);
}

// Records an error and returns false, so that a bool function can leave with return fail(...). The
// first error is the one that is answered; later calls on the way out do not replace it. A
// function that returns an answer calls this and then returns NULL.
bool
fail(Ctx *c, int status, const char *code, const char *message, const char *details,
     const char *hint)
{
    if (c->err == NULL)
        c->err = dapi_error(status, code, message, details, hint);
    // Set even when an error was recorded before, so that no path through here lets the
    // transaction commit.
    c->rollback = true;
    return false;
}

// The quote marks around the message are part of its text. A bad order value x gives "failed to
// parse order (x)" including the quotes, and they appear escaped in the JSON body.
bool
fail_parse(Ctx *c, const char *what, const char *text, const char *details)
{
    return fail(c, 400, "DAPI100", psprintf("\"failed to parse %s (%s)\"", what, text),
                details, NULL);
}

/* A JSON text as jsonb, or null when it is not JSON; never raises for bad input. */
Jsonb *
parse_jsonb_soft(const char *json)
{
    // With this context an input function that supports soft errors reports failure by its return
    // value instead of raising it, so the transaction stays usable.
    ErrorSaveContext escontext = {T_ErrorSaveContext};
    Datum       d;

    if (json == NULL ||
        !DirectInputFunctionCallSafe(jsonb_in, (char *) json, InvalidOid, -1,
                                     (Node *) &escontext, &d))
        return NULL;
    return DatumGetJsonbP(d);
}

namespace {

// Strings come without quotes, objects and arrays as JSON text. A JSON null gives a null pointer,
// so callers treat it like a missing member.
char *
jsonb_value_text(JsonbValue *v)
{
    switch (v->type)
    {
        case jbvNull:
            return NULL;
        case jbvString:
            // Strings inside a jsonb value are not null-terminated, so the length has to be used.
            return pnstrdup(v->val.string.val, v->val.string.len);
        case jbvNumeric:
            return DatumGetCString(DirectFunctionCall1(numeric_out,
                                                       NumericGetDatum(v->val.numeric)));
        case jbvBool:
            return pstrdup(v->val.boolean ? "true" : "false");
        case jbvBinary:
            return JsonbToCString(NULL, v->val.binary.data, v->val.binary.len);
        default:
            return NULL;
    }
}

} // namespace

// The member's text, or NULL when the input is not JSON, is not an object, lacks the key or has
// null there. error_from_edata can therefore pass the results straight to dapi_error.
char *
json_member(const char *json, const char *key)
{
    Jsonb      *jb = parse_jsonb_soft(json);
    JsonbValue *v;

    if (jb == NULL || !JB_ROOT_IS_OBJECT(jb))
        return NULL;
    v = getKeyJsonValueFromContainer(&jb->root, key, (int) strlen(key), NULL);
    return v != NULL ? jsonb_value_text(v) : NULL;
}

// Keys that steer the request and are not filters. The whole key is compared, so a path such as
// orders.select is not reserved here.
bool
is_reserved_key(const char *key)
{
    return strcmp(key, "select") == 0 || strcmp(key, "columns") == 0 ||
        strcmp(key, "on_conflict") == 0;
}

// For messages only, as the names are not quoted: api.add(a, b), or api.add without parameters
// when there are no keys.
char *
func_signature(Ctx *c, const char *fname, const char **keys, int nkeys)
{
    StringInfoData b;

    initStringInfo(&b);
    appendStringInfo(&b, "%s.%s", c->schema, fname);
    if (nkeys == 0)
        appendStringInfoString(&b, " without parameters");
    else
    {
        appendStringInfoChar(&b, '(');
        for (int i = 0; i < nkeys; i++)
            appendStringInfo(&b, "%s%s", i > 0 ? ", " : "", keys[i]);
        appendStringInfoChar(&b, ')');
    }
    return b.data;
}

// Text for the details of an ambiguous embedding, for example orders(customer_id). It is not
// quoted and must not be used in a statement.
static char *
cols_text(const char *rel, char **cols, int n)
{
    StringInfoData b;

    initStringInfo(&b);
    appendStringInfo(&b, "%s(", rel);
    for (int i = 0; i < n; i++)
        appendStringInfo(&b, "%s%s", i > 0 ? ", " : "", cols[i]);
    appendStringInfoChar(&b, ')');
    return b.data;
}

// Takes pointers to the array's elements, as qsort passes them, so for an array of strings each
// argument points to a char pointer.
int
cmp_str(const void *a, const void *b)
{
    return strcmp(*(const char *const *) a, *(const char *const *) b);
}

static bool
str_in(char **array, int n, const char *s)
{
    for (int i = 0; i < n; i++)
        if (strcmp(array[i], s) == 0)
            return true;
    return false;
}

// Collects the preferences that were honoured, separated by commas. rest_steps sends them as one
// Preference-Applied header.
void
apply_pref(Ctx *c, const char *token)
{
    if (c->applied.len > 0)
        appendStringInfoString(&c->applied, ", ");
    appendStringInfoString(&c->applied, token);
}

/* ====================================================================== */
/* Query tree and resource embedding                                      */
/* ====================================================================== */

DapiParam *
first_param(Ctx *c, const char *key)
{
    // With a repeated key the first one wins here. A second select is then ignored, as
    // apply_params skips reserved keys.
    for (int i = 0; i < c->nparams; i++)
        if (strcmp(c->params[i].key, key) == 0)
            return &c->params[i];
    return NULL;
}

// Limit and offset start at -1 for not given, because 0 is a limit a client may ask for and means
// no rows.
QNode *
new_node(void)
{
    QNode      *n = (QNode *) palloc0(sizeof(QNode));

    n->limit = -1;
    n->offset = -1;
    return n;
}

namespace {

// Gives the columns of a link a non-null array in all cases, so loops and str_count need no test.
// The empty array is shared by all callers and must not be written to.
char **
str_array_or_empty(char **a)
{
    static char *empty[1] = {NULL};

    return a != NULL ? a : empty;
}

int
str_count(char **a)
{
    int         n = 0;

    while (a != NULL && a[n] != NULL)
        n++;
    return n;
}

/* Names match the hint for m and o: the key's name or one of its columns. */
bool
hint_matches(const RelLink *l, const char *h)
{
    switch (l->kind)
    {
        case 'm':
        case 'o':
            return strcmp(h, l->conname) == 0 || str_in(l->cols, l->ncols, h) ||
                str_in(l->tcols, l->ncols, h);
        case 'n':
            return strcmp(h, l->jname) == 0 || strcmp(h, l->conname) == 0 ||
                strcmp(h, l->conname2) == 0;
        case 'c':
            return strcmp(h, l->fname) == 0;
        default:
            return false;
    }
}

// The words a client sees in the details. A function relationship counts as many-to-one unless the
// function returns a set.
const char *
cardinality(const RelLink *l)
{
    switch (l->kind)
    {
        case 'n':
            return "many-to-many";
        case 'o':
            return l->uniq ? "one-to-one" : "one-to-many";
        case 'm':
            return "many-to-one";
        default:
            return l->retset ? "one-to-many" : "many-to-one";
    }
}

// Answers 300 with a list of the relationships to choose from. The body is built here and not by
// dapi_error, because details is an array of objects and dapi_error would write it as a string. It
// records the error as fail does and returns false.
bool
ambiguous(Ctx *c, QNode *parent, QNode *child, RelLink **cands, int n)
{
    StringInfoData b;
    StringInfoData options;

    initStringInfo(&b);
    initStringInfo(&options);
    appendStringInfoString(&b, "{\"code\":\"DAPI201\",\"details\":[");
    for (int i = 0; i < n; i++)
    {
        RelLink    *l = cands[i];
        const char *rel;
        const char *opt;

        if (l->kind == 'c')
            rel = psprintf("%s(%s)", l->fname, parent->relname);
        else if (l->kind == 'n')
            rel = psprintf("%s using %s and %s", l->jname, l->conname, l->conname2);
        else
            rel = psprintf("%s using %s and %s", l->conname,
                           cols_text(parent->relname, l->cols, l->ncols),
                           cols_text(l->tname, l->tcols, l->ncols));
        // The word the client can put behind the exclamation mark to choose this link: the
        // junction table, the function or the constraint. The hint then lists entries such as
        // 'orders!orders_customer_fkey'.
        opt = l->kind == 'n' ? l->jname : l->kind == 'c' ? l->fname : l->conname;
        if (i > 0)
            appendStringInfoChar(&b, ',');
        appendStringInfoString(&b, "{\"cardinality\":");
        restapi_json_escape(&b, cardinality(l));
        appendStringInfoString(&b, ",\"embedding\":");
        restapi_json_escape(&b, psprintf("%s with %s", parent->relname, l->tname));
        appendStringInfoString(&b, ",\"relationship\":");
        restapi_json_escape(&b, rel);
        appendStringInfoChar(&b, '}');
        appendStringInfo(&options, "%s'%s!%s'", i > 0 ? ", " : "", child->name, opt);
    }
    appendStringInfoString(&b, "],\"hint\":");
    restapi_json_escape(&b, psprintf("Try changing '%s' to one of the following: %s. Find the "
                                     "desired relationship in the 'details' key.",
                                     child->name, options.data));
    appendStringInfoString(&b, ",\"message\":");
    restapi_json_escape(&b, psprintf("Could not embed because more than one relationship was "
                                     "found for '%s' and '%s'", parent->relname, child->name));
    appendStringInfoChar(&b, '}');
    if (c->err == NULL)
        c->err = error_with_body(300, b.data);
    c->rollback = true;
    return false;
}

// Finds the relationship an embedded name stands for and fills the child's link, relation and
// to_one. The query returns the candidates of the parent, the name and hint reduce them, and
// exactly one has to remain: none is answered with 400, several with 300. It must run before the
// child's own embeds, which need its relid as their parent.
bool
resolve_link(Ctx *c, QNode *parent, QNode *child)
{
    const char *n = child->name;
    const char *h = child->item->hint;
    const char *args[3];
    RelLink   **cands;
    int         ncands = 0;
    bool        any_o = false;
    RelLink    *link;

    // A parent without a relation, such as a function that returns scalars, has nothing to look up
    // keys for.
    if (parent->relid == InvalidOid)
        return fail(c, 400, "DAPI200",
                    psprintf("Could not find a relationship between '%s' and '%s' in the "
                             "schema cache", parent->relname ? parent->relname : "result", n),
                    NULL, NULL);

    // Parameters travel as text, so the oid is written as a number and the query casts it back.
    args[0] = psprintf("%u", parent->relid);
    args[1] = c->schema;
    args[2] = n;
    if (catalog_facts_query(relationship_sql, 3, args) != SPI_OK_SELECT)
        ereport(ERROR, (errmsg("relationship lookup failed")));

    // The two globals are copied because a later SPI call would replace them while the loop still
    // reads the rows.
    SPITupleTable *tt = SPI_tuptable;
    uint64      rows = SPI_processed;

    cands = (RelLink **) palloc(sizeof(RelLink *) * (rows + 1));
    for (uint64 r = 0; r < rows; r++)
    {
        HeapTuple   tup = tt->vals[r];
        TupleDesc   desc = tt->tupdesc;
        RelLink    *l = (RelLink *) palloc0(sizeof(RelLink));
        int         dummy;
        bool        keep;

        // The numbers follow the select list of relationship_sql. cols belong to the parent and
        // tcols to the target, whichever side holds the key. For a junction, jcols1 are its
        // columns that point to the parent and jcols2 those that point to the target.
        l->kind = SPI_getvalue(tup, desc, 1)[0];
        l->conname = SPI_getvalue(tup, desc, 2);
        l->target = (Oid) strtoul(SPI_getvalue(tup, desc, 3), NULL, 10);
        l->tname = SPI_getvalue(tup, desc, 4);
        l->cols = str_array_or_empty(text_array(tup, desc, 5, &l->ncols));
        l->tcols = str_array_or_empty(text_array(tup, desc, 6, &dummy));
        l->uniq = col_bool(tup, desc, 7);
        l->jrel = (Oid) strtoul(SPI_getvalue(tup, desc, 8), NULL, 10);
        l->jname = SPI_getvalue(tup, desc, 9);
        l->jcols1 = str_array_or_empty(text_array(tup, desc, 10, &dummy));
        l->jcols2 = str_array_or_empty(text_array(tup, desc, 11, &dummy));
        l->conname2 = SPI_getvalue(tup, desc, 12);
        l->fname = SPI_getvalue(tup, desc, 13);
        l->retset = col_bool(tup, desc, 14);

        switch (l->kind)
        {
            case 'm':
                // A many-to-one link may also be named by its key column when the key has just
                // one. For a table orders whose customer_id references customers, all of
                // customers, the constraint's name and customer_id lead to the same link.
                l->by_column = l->ncols == 1 && strcmp(n, l->cols[0]) == 0;
                keep = strcmp(n, l->tname) == 0 || strcmp(n, l->conname) == 0 || l->by_column;
                break;
            case 'o':
                keep = strcmp(n, l->tname) == 0 || strcmp(n, l->conname) == 0;
                break;
            case 'n':
                keep = strcmp(n, l->tname) == 0;
                // Junction links are found by the target's name alone. The junction's or a
                // constraint's name may select among them as the hint.
                break;
            default:
                keep = true;    /* the query matched the function's name */
                break;
        }
        if (keep && h != NULL)
            keep = hint_matches(l, h);
        /* an extension's table not granted by name is no relationship of this role's */
        if (keep)
            keep = restapi_member_exposed(RelationRelationId, l->target, ACL_SELECT) &&
                   (l->kind == 'c'
                    ? restapi_member_exposed(ProcedureRelationId, l->jrel, ACL_EXECUTE)
                    : restapi_member_exposed(RelationRelationId, l->jrel, ACL_SELECT));
        if (!keep)
            continue;
        cands[ncands++] = l;
        if (l->kind == 'o')
            any_o = true;
    }

    /* a self-referencing key is offered once, as the one-to-many side */
    if (ncands > 1 && any_o)
    {
        // A table employees whose manager_id references itself matches the name employees twice,
        // once as 'm' and once as 'o', and would be ambiguous. The 'm' entry is dropped unless the
        // client named the column, which asks for the manager.
        int         kept = 0;

        for (int i = 0; i < ncands; i++)
        {
            RelLink    *l = cands[i];
            bool        drop = false;

            if (l->kind == 'm' && !l->by_column && l->target == parent->relid)
                for (int j = 0; j < ncands; j++)
                    if (cands[j]->kind == 'o' && strcmp(cands[j]->conname, l->conname) == 0)
                        drop = true;
            if (!drop)
                cands[kept++] = l;
        }
        ncands = kept;
    }

    if (ncands == 0)
    {
        const char *details = h != NULL
            ? psprintf("Searched for a foreign key relationship between '%s' and '%s' using the "
                       "hint '%s' in the schema '%s', but no matches were found.",
                       parent->relname, n, h, c->schema)
            : psprintf("Searched for a foreign key relationship between '%s' and '%s' in the "
                       "schema '%s', but no matches were found.",
                       parent->relname, n, c->schema);

        return fail(c, 400, "DAPI200",
                    psprintf("Could not find a relationship between '%s' and '%s' in the "
                             "schema cache", parent->relname, n),
                    details, NULL);
    }
    if (ncands > 1)
        return ambiguous(c, parent, child, cands, ncands);

    link = cands[0];
    child->link = link;
    child->relid = link->target;
    child->relname = link->tname;
    switch (link->kind)
    {
        case 'm':
            child->to_one = true;
            break;
        case 'o':
            // uniq means that a unique index without a predicate covers exactly the key's columns,
            // in whatever order. At most one row can then reference a parent, and the child
            // becomes an object instead of a list.
            child->to_one = link->uniq;
            break;
        case 'n':
            child->to_one = false;
            break;
        default:
            child->to_one = !link->retset;
            break;
    }
    // A spread puts the child's columns into the parent's row. With several child rows the join
    // would repeat the parent, so only links that yield at most one row are accepted.
    if (child->spread && !child->to_one)
        return fail(c, 400, "DAPI119",
                    psprintf("A spread operation on '%s' is not possible", n),
                    psprintf("'%s' does not have a many-to-one or one-to-one relationship "
                             "with '%s'", n, parent->relname),
                    NULL);
    return true;
}

/*
 * A plain column named count in an embedded list counts the related rows,
 * unless the relation really has a column of that name.
 */
void
mark_implicit_counts(QNode *child)
{
    for (int i = 0; i < child->nitems; i++)
    {
        DapiItem   *it = &child->items[i];

        // A path, a cast or an aggregate shows that a column was meant, so those items stay as
        // they are.
        if (it->kind != DAPI_ITEM_COLUMN || strcmp(it->field.name, "count") != 0 ||
            it->field.njson > 0 || it->cast != NULL || it->agg != NULL)
            continue;
        if (get_attnum(child->relid, "count") > 0)
            continue;
        it->kind = DAPI_ITEM_COUNT;
        it->agg = "count";
        // Keeps the count apart from one the client wrote as an aggregate: build_node_select
        // allows this one even when aggregates are switched off.
        it->implicit_count = true;
    }
}

// Output keys are tried before relation names. With select=a:orders(*),orders(*) the path orders
// means the second embed, although the first one also reads orders. Among equal names the first is
// taken.
QNode *
find_child(QNode *node, const char *seg)
{
    for (int i = 0; i < node->nchildren; i++)
        if (strcmp(node->children[i]->key, seg) == 0)
            return node->children[i];
    for (int i = 0; i < node->nchildren; i++)
        if (strcmp(node->children[i]->name, seg) == 0)
            return node->children[i];
    return NULL;
}

// Parses one filter and attaches it to the node. When the field is the name of an embedded
// resource, the filter asks whether that resource has rows and is stored on the child; otherwise
// it joins the node's conditions.
bool
apply_filter(Ctx *c, QNode *node, const DapiParam *p, const char *last)
{
    DapiCond   *cond = (DapiCond *) palloc0(sizeof(DapiCond));
    const char *err = NULL;

    cond->kind = DAPI_COND_FILTER;
    if (!dapi_parse_field(last, &cond->filter.field, &err))
        return fail_parse(c, "filter", p->key, err);
    if (!dapi_parse_filter(p->value, &cond->filter, &err))
        return fail_parse(c, "filter", p->value, err);
    if (cond->filter.field.njson == 0)
    {
        for (int i = 0; i < node->nchildren; i++)
        {
            QNode      *ch = node->children[i];

            if (strcmp(ch->key, cond->filter.field.name) != 0 &&
                strcmp(ch->name, cond->filter.field.name) != 0)
                continue;
            if (cond->filter.op != DAPI_OP_IS || cond->filter.isval != DAPI_IS_NULL)
                return fail(c, 400, "DAPI120",
                            "Only is null or not is null filters are allowed on embedded "
                            "resources", NULL, NULL);
            // 1 asks for parents without a matching child, 2 for parents with one. Returning here
            // keeps the filter out of conds, where it would be checked as a column that does not
            // exist.
            ch->nullfilter = cond->filter.negate ? 2 : 1;
            return true;
        }
    }
    node->conds = lappend(node->conds, cond);
    return true;
}

} // namespace

// Must run before build_tree, which works on the items parsed here. Without the parameter the
// request reads as select=*.
bool
parse_select_param(Ctx *c, QNode *root)
{
    DapiParam  *p = first_param(c, "select");
    const char *text = "*";
    const char *err = NULL;

    if (p != NULL)
    {
        p->used = true;
        text = p->value;
    }
    if (!dapi_parse_select(text, &root->items, &root->nitems, &err))
        return fail_parse(c, "select parameter", text, err);
    return true;
}

// Creates a node for each embedded item and goes down into it. The children are stored in the
// order of their items, and build_node_select counts on that when it pairs the two again.
bool
build_tree(Ctx *c, QNode *node)
{
    node->children = (QNode **) palloc0(sizeof(QNode *) * Max(node->nitems, 1));
    for (int i = 0; i < node->nitems; i++)
    {
        DapiItem   *it = &node->items[i];
        QNode      *child;

        if (it->kind != DAPI_ITEM_EMBED && it->kind != DAPI_ITEM_SPREAD)
            continue;
        child = new_node();
        child->item = it;
        child->name = it->rel;
        // The key names the member in the output and comes first when a filter path is resolved;
        // the name is what the relationship search uses.
        child->key = it->alias != NULL ? it->alias : it->rel;
        child->items = it->items;
        child->nitems = it->nitems;
        child->spread = it->kind == DAPI_ITEM_SPREAD;
        child->inner = it->join == DAPI_JOIN_INNER;
        node->children[node->nchildren++] = child;
        if (!resolve_link(c, node, child))
            return false;
        // Possible only after resolve_link, as it looks for a real column named count in the
        // child's relation. The items are shared with the parsed select list, so the change is
        // made in place.
        mark_implicit_counts(child);
        if (!build_tree(c, child))
            return false;
    }
    return true;
}

// Hands the remaining query parameters to the nodes they address. The tree has to be complete,
// since the leading parts of a key are looked up as embedded resources: orders.total filters the
// child orders, total the root. Conditions add up, while a repeated order, limit or offset
// replaces the earlier one.
bool
apply_params(Ctx *c, QNode *root)
{
    for (int i = 0; i < c->nparams; i++)
    {
        DapiParam  *p = &c->params[i];
        DapiKey     key;
        const char *err = NULL;
        QNode      *node = root;
        bool        negate = false;
        int         npath;

        // A parameter that an earlier step has consumed is marked used and is not read as a filter
        // a second time.
        if (p->used || is_reserved_key(p->key))
            continue;
        p->used = true;
        if (!dapi_parse_key(p->key, &key, &err))
            return fail_parse(c, "filter", p->key, err);
        npath = key.npath;
        // In the key orders.not.or the word not belongs to the operator and not to the path. Here
        // npath goes from 2 to 1, so only orders is looked up, and the tree is negated.
        if ((strcmp(key.last, "or") == 0 || strcmp(key.last, "and") == 0) && npath > 0 &&
            strcmp(key.path[npath - 1], "not") == 0)
        {
            npath--;
            negate = true;
        }
        for (int s = 0; s < npath; s++)
        {
            QNode      *next = find_child(node, key.path[s]);

            if (next == NULL)
            {
                StringInfoData path;

                initStringInfo(&path);
                for (int k = 0; k < npath; k++)
                    appendStringInfo(&path, "%s%s", k > 0 ? "." : "", key.path[k]);
                return fail(c, 400, "DAPI108",
                            psprintf("'%s' is not an embedded resource in this request",
                                     path.data), NULL,
                            psprintf("Verify that '%s' is included in the 'select' query "
                                     "parameter.", path.data));
            }
            node = next;
        }

        if (strcmp(key.last, "order") == 0)
        {
            if (!dapi_parse_order(p->value, &node->orders, &node->norders, &err))
                return fail_parse(c, "order", p->value, err);
        }
        else if (strcmp(key.last, "limit") == 0 || strcmp(key.last, "offset") == 0)
        {
            int         v;

            if (!dapi_parse_int(p->value, &v))
                return fail_parse(c, key.last, p->value,
                                  "unexpected input expecting a non-negative integer");
            if (key.last[0] == 'l')
                node->limit = v;
            else
                node->offset = v;
        }
        else if (strcmp(key.last, "or") == 0 || strcmp(key.last, "and") == 0)
        {
            DapiCond   *cond = (DapiCond *) palloc0(sizeof(DapiCond));

            if (!dapi_parse_logic(p->value, key.last[0] == 'a', negate, cond, &err))
                return fail_parse(c, "logic tree", p->value, err);
            node->conds = lappend(node->conds, cond);
        }
        else if (!apply_filter(c, node, p, key.last))
            return false;
    }
    return true;
}

/* ====================================================================== */
/* The read statement                                                     */
/* ====================================================================== */

static void
init_parts(SelParts *p)
{
    initStringInfo(&p->sel);
    initStringInfo(&p->lat);
    initStringInfo(&p->latw);
    initStringInfo(&p->where);
    initStringInfo(&p->group);
    p->has_agg = false;
}

namespace {

/*
 * A cast the client wrote, as the server's own name of the type it
 * denotes: the grammar only lets type-name words through, and resolving
 * them here means no client text enters the statement. An unknown type
 * raises the server's error, as the statement itself would.
 */
const char *
type_sql(const char *cast)
{
    // For example int comes back as integer. The result is text made by the server and may be
    // placed in a statement without quoting.
    Oid         typid;
    int32       typmod;

    check_encoding(cast);
    (void) parseTypeString(cast, &typid, &typmod, NULL);
    return format_type_extended(typid, typmod,
                                FORMAT_TYPE_TYPEMOD_GIVEN | FORMAT_TYPE_FORCE_QUALIFY);
}

/* The grammar admits only these; anything else never reaches SQL. */
const char *
aggregate_sql(const char *agg)
{
    static const char *const known[] = {"sum", "avg", "min", "max", "count"};

    // The pointer returned is the one from this table, not the client's copy.
    for (const char *k : known)
        if (strcmp(agg, k) == 0)
            return k;
    return NULL;
}

} // namespace

/*
 * Each level of a select can carry its filtered children's text more than
 * once, so a short request could still ask for a statement far beyond any
 * sensible size; it is refused as a limit of the program.
 */
void
check_statement_size(size_t len)
{
    // Tested at every level, so growth stops before the text is copied into the next one. The
    // error belongs to SQLSTATE class 54, which status_for_sqlstate answers with 413.
    if (len > (size_t) max_statement_bytes)
        ereport(ERROR, errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                errmsg("the generated statement would exceed %d bytes", max_statement_bytes),
                errhint("Embed fewer or less deeply nested resources with filters."));
}

// Lets callers add parts in a row without tracking which one is first.
void
append_sep(StringInfo buf, const char *sep)
{
    if (buf->len > 0)
        appendStringInfoString(buf, sep);
}

namespace {

// The alias comes first, then the aggregate's name, then the last key of a JSON path, then the
// column. data->a->>b is shown as b, while data->tags->0 ends in an index and falls back to data.
const char *
output_name(const DapiItem *it)
{
    if (it->alias != NULL)
        return it->alias;
    if (it->agg != NULL)
        return it->agg;
    if (it->field.njson > 0 && !it->field.json[it->field.njson - 1].is_index)
        return it->field.json[it->field.njson - 1].key;
    return it->field.name;
}

} // namespace

namespace {

/*
 * Whether the child has a row (past offset; never with none), as a column
 * that is null when it has none. A subquery with a LIMIT is planned once
 * where it stands; the server plans an EXISTS it cannot turn into a join
 * twice (also as a hashed alternative), which doubles the planning at each
 * nested level.
 */
void
append_exists_join(StringInfo buf, const char *one, const char *alias, long offset, bool none)
{
    // The same alias is used inside and outside the subquery, which are separate scopes. Its
    // column "b" is 1 when there is a row and null when there is none, so the same test on "b"
    // fits here and on the JSON join.
    appendStringInfo(buf, " LEFT JOIN LATERAL (SELECT 1 AS \"b\" FROM (%s) AS %s", one, alias);
    if (offset > 0)
        appendStringInfo(buf, " OFFSET %ld", offset);
    appendStringInfo(buf, " LIMIT %d) AS %s ON TRUE", none ? 0 : 1, alias);
}

} // namespace

// Fills p with the parts of one level's statement, and calls child_query for each embed. The
// statement itself is assembled by child_query or read_rows. Returns false with the error
// recorded; p is then incomplete and must not be used.
bool
build_node_select(Ctx *c, QNode *node, const char *alias, SelParts *p)
{
    int         pos = 0;
    int         ci = 0;
    bool        explicit_agg = false;
    bool        star = false;
    bool        embeds = false;

    CHECK_FOR_INTERRUPTS();
    note_alias(c, alias, node->relid);
    init_parts(p);
    for (int i = 0; i < node->nitems; i++)
    {
        DapiItem   *it = &node->items[i];

        CHECK_FOR_INTERRUPTS();
        switch (it->kind)
        {
            case DAPI_ITEM_STAR:
                append_sep(&p->sel, ", ");
                appendStringInfo(&p->sel, "%s.*", alias);
                // Noted only for the test at the end: a star next to an aggregate would need all
                // columns in the grouping.
                star = true;
                break;
            case DAPI_ITEM_COUNT:
                append_sep(&p->sel, ", ");
                appendStringInfoString(&p->sel, "pg_catalog.count(*)");
                if (it->agg_cast != NULL)
                    appendStringInfo(&p->sel, "::%s", type_sql(it->agg_cast));
                appendStringInfoString(&p->sel, " AS ");
                append_qi(&p->sel, it->alias != NULL ? it->alias : "count");
                // Counts output columns for the GROUP BY positions. Stars and embeds do not move
                // it, which is harmless as they are refused together with aggregates below.
                pos++;
                p->has_agg = true;
                if (!it->implicit_count)
                    explicit_agg = true;
                break;
            case DAPI_ITEM_COLUMN:
                {
                    const char *agg = it->agg != NULL ? aggregate_sql(it->agg) : NULL;

                    append_sep(&p->sel, ", ");
                    if (agg != NULL)
                        appendStringInfo(&p->sel, "pg_catalog.%s(", agg);
                    else
                        appendStringInfoChar(&p->sel, '(');
                    append_field(c, &p->sel, alias, &it->field);
                    if (it->cast != NULL)
                        appendStringInfo(&p->sel, ")::%s", type_sql(it->cast));
                    else
                        appendStringInfoChar(&p->sel, ')');
                    if (it->agg_cast != NULL)
                        appendStringInfo(&p->sel, "::%s", type_sql(it->agg_cast));
                    appendStringInfoString(&p->sel, " AS ");
                    append_qi(&p->sel, output_name(it));
                    pos++;
                    if (agg != NULL)
                    {
                        p->has_agg = true;
                        explicit_agg = true;
                    }
                    else
                    {
                        // Grouping is by position, which avoids repeating expressions with
                        // parameters in them. For select=total.sum(),city the sum is column 1 and
                        // city column 2, so the clause is GROUP BY 2.
                        append_sep(&p->group, ", ");
                        appendStringInfo(&p->group, "%d", pos);
                    }
                    break;
                }
            case DAPI_ITEM_EMBED:
            case DAPI_ITEM_SPREAD:
                {
                    // Advanced before any early exit, so that items and children stay in step.
                    QNode      *child = node->children[ci++];
                    char       *e = new_alias(c);
                    // A filtered embed decides which parents are kept: an inner join wants a child
                    // row, and a null filter wants one or wants none.
                    bool        filtered = child->inner || child->nullfilter != 0;

                    embeds = true;
                    if (!child->spread)
                    {
                        char       *q;
                        char       *q1 = NULL;
                        bool        child_agg = false;
                        char       *join;

                        // An embed with empty parentheses and no filter has no influence on the
                        // answer, so no SQL is made for it.
                        if (!filtered && child->nitems == 0)
                            break;
                        q = child_query(c, child, alias, filtered ? &q1 : NULL, &child_agg);
                        if (q == NULL)
                            return false;
                        if (!filtered && !child->to_one)
                        {
                            /*
                             * An aggregate without grouping is one row, so a
                             * subquery in the select list answers as a lateral
                             * join would; and each further lateral join costs
                             * the server's parser and planner time in the
                             * number of joins before it, so a select of many
                             * embeds would be quadratic.
                             */
                            append_sep(&p->sel, ", ");
                            // json_agg over no rows gives null, which would show as null in the
                            // output. COALESCE turns it into an empty list.
                            appendStringInfo(&p->sel,
                                             "COALESCE((SELECT pg_catalog.json_agg(%s) FROM (%s) "
                                             "AS %s), '[]'::pg_catalog.json) AS ", e, q, e);
                            append_qi(&p->sel, child->key);
                            break;
                        }
                        // The aggregate makes a list into one row, and a to-one child has at most
                        // one, so the join does not multiply the parent's rows. In both forms "b"
                        // is null when there is no child row, which the condition below tests.
                        join = psprintf(" LEFT JOIN LATERAL (SELECT %s(%s) AS \"b\" FROM (%s) "
                                        "AS %s) AS %s ON TRUE",
                                        child->to_one ? "pg_catalog.row_to_json"
                                        : "pg_catalog.json_agg", e, q, e, e);
                        appendStringInfoString(&p->lat, join);
                        if (filtered)
                        {
                            /*
                             * The WHERE pieces only ask whether the child has
                             * a row. A second copy of the child's whole
                             * statement would double the text at every level
                             * where such an embed sits under a filtered
                             * spread. The joins that only the whole statement
                             * has are outer joins yielding one row each, so
                             * the existence form has as many rows, and its
                             * OFFSET and LIMIT 0 answer alike. Only grouping
                             * changes the count; an aggregating child embeds
                             * nothing, so its statement is short.
                             */
                            if (child_agg)
                                appendStringInfoString(&p->latw, join);
                            else
                                append_exists_join(&p->latw, q1, e,
                                                   child->offset > 0 ? child->offset : 0,
                                                   child->limit == 0);
                            // The condition goes by the alias e, which names the join in lat as
                            // well as the one in latw. One text therefore serves the full
                            // statement and the existence form. An inner join without a null
                            // filter takes the NOT NULL branch.
                            append_sep(&p->where, " AND ");
                            appendStringInfo(&p->where, "%s.\"b\" IS %s", e,
                                             child->nullfilter == 1 ? "NULL" : "NOT NULL");
                        }
                        if (child->nitems > 0)
                        {
                            // A child with a filter but no items takes part in the conditions
                            // without adding a member to the output.
                            append_sep(&p->sel, ", ");
                            if (child->to_one)
                                appendStringInfo(&p->sel, "%s.\"b\" AS ", e);
                            else
                                appendStringInfo(&p->sel,
                                                 "COALESCE(%s.\"b\", '[]'::pg_catalog.json) AS ",
                                                 e);
                            append_qi(&p->sel, child->key);
                        }
                    }
                    else if (child->nitems > 0 || filtered)
                    {
                        /* one generation serves both the columns and the filter */
                        char       *q1 = NULL;
                        char       *q = child_query(c, child, alias, filtered ? &q1 : NULL, NULL);

                        if (q == NULL)
                            return false;
                        if (child->nitems > 0)
                        {
                            // A left join, so a parent without a child row keeps its place and
                            // gets nulls in the spread columns.
                            appendStringInfo(&p->lat, " LEFT JOIN LATERAL (%s) AS %s ON TRUE",
                                             q, e);
                            append_sep(&p->sel, ", ");
                            appendStringInfo(&p->sel, "%s.*", e);
                        }
                        if (filtered)
                        {
                            // The existence test needs its own alias because e already names the
                            // columns' join, which is absent when the child has no items.
                            char       *f = new_alias(c);

                            append_exists_join(&p->lat, q1, f, 0, false);
                            append_exists_join(&p->latw, q1, f, 0, false);
                            append_sep(&p->where, " AND ");
                            appendStringInfo(&p->where, "%s.\"b\" IS %s", f,
                                             child->nullfilter == 1 ? "NULL" : "NOT NULL");
                        }
                    }
                    break;
                }
        }
    }

    // The first operand is widened, so the sum is formed in size_t and cannot overflow an int.
    check_statement_size((size_t) p->sel.len + p->lat.len + p->latw.len + p->where.len);
    // Positions were collected for every plain column before it was known whether an aggregate
    // follows. Without one they are dropped, and no GROUP BY is written.
    if (!p->has_agg)
        resetStringInfo(&p->group);
    else if (explicit_agg && !restapi_rest_aggregates)
        return fail(c, 400, "DAPI123", "Use of aggregate functions is not allowed", NULL, NULL);
    else if (star || embeds)
        return fail(c, 400, "DAPI100",
                    "aggregate functions cannot be combined with \"*\" or embedded resources "
                    "in the same select level", NULL, NULL);
    return true;
}

/*
 * The child's statement, and when select_one is given also the form that
 * only asks whether a row passes the child's filters: both from one
 * generation of the subtree, as generating it once per form doubles the
 * work at every filtered level.
 */
static char *
child_query(Ctx *c, QNode *child, const char *p, char **select_one, bool *has_agg)
{
    RelLink    *l = child->link;
    char       *e = new_alias(c);
    StringInfoData from;
    StringInfoData where;
    StringInfoData q;
    SelParts    cp;

    CHECK_FOR_INTERRUPTS();
    initStringInfo(&from);
    initStringInfo(&where);
    // Each kind supplies its source and the condition that ties it to the parent's alias p. If
    // customers is the parent of orders, cols is id and tcols is customer_id, which gives
    // e."customer_id" = p."id".
    switch (l->kind)
    {
        case 'm':
        case 'o':
            appendStringInfo(&from, "%s AS %s", qual(c->schema, l->tname), e);
            for (int i = 0; i < l->ncols; i++)
            {
                append_sep(&where, " AND ");
                appendStringInfo(&where, "%s.%s = %s.%s", e, qi(l->tcols[i]), p, qi(l->cols[i]));
            }
            break;
        case 'n':
            {
                char       *j = new_alias(c);
                int         n2 = str_count(l->jcols2);
                int         n1 = str_count(l->jcols1);

                // The target is joined to the junction through the second key, and the first key
                // ties the junction to the parent. For films and actors over roles: actors e JOIN
                // roles j ON j."actor_id" = e."id", with j."film_id" = p."id" in the WHERE.
                appendStringInfo(&from, "%s AS %s JOIN %s AS %s ON ", qual(c->schema, l->tname),
                                 e, qual(c->schema, l->jname), j);
                for (int i = 0; i < n2; i++)
                    appendStringInfo(&from, "%s%s.%s = %s.%s", i > 0 ? " AND " : "", j,
                                     qi(l->jcols2[i]), e, qi(l->tcols[i]));
                for (int i = 0; i < n1; i++)
                {
                    append_sep(&where, " AND ");
                    appendStringInfo(&where, "%s.%s = %s.%s", j, qi(l->jcols1[i]), p,
                                     qi(l->cols[i]));
                }
                break;
            }
        default:
            // The parent's alias alone, given as an argument, is its whole row. It is what a
            // function taking the parent's row type expects, so no further condition is needed.
            appendStringInfo(&from, "%s(%s) AS %s", qual(c->schema, l->fname), p, e);
            break;
    }

    if (!build_node_select(c, child, e, &cp))
        return NULL;
    // The join condition is already in the buffer, and the child's own filters and those from its
    // embeds follow with AND. All of them end up in both forms of the statement.
    append_where(c, &where, child, e);
    if (cp.where.len > 0)
    {
        append_sep(&where, " AND ");
        appendStringInfoString(&where, cp.where.data);
    }

    if (has_agg != NULL)
        *has_agg = cp.has_agg;
    initStringInfo(&q);
    // This form has neither the select list nor order, limit and grouping, and it uses latw in
    // place of lat. It shares the parameter numbers of the full statement, so no value is sent
    // twice.
    if (select_one != NULL)
    {
        appendStringInfo(&q, "SELECT 1 FROM %s%s", from.data, cp.latw.data);
        if (where.len > 0)
            appendStringInfo(&q, " WHERE %s", where.data);
        check_statement_size((size_t) q.len);
        *select_one = q.data;
        // Starts a new buffer. The old one now belongs to the caller through select_one and must
        // not be reset or reused.
        initStringInfo(&q);
    }
    // A child can be needed for its filter while its select list is empty. The constant column
    // keeps the statement valid and gives the enclosing query something to select from.
    appendStringInfo(&q, "SELECT %s FROM %s%s",
                     cp.sel.len > 0 ? cp.sel.data : "1 AS \"_dapi_none\"", from.data,
                     cp.lat.data);
    if (where.len > 0)
        appendStringInfo(&q, " WHERE %s", where.data);
    if (cp.group.len > 0)
        appendStringInfo(&q, " GROUP BY %s", cp.group.data);
    append_order(c, &q, child, e);
    // 0 is a limit the client asked for and is written out; only -1 means that there is none.
    if (child->limit >= 0)
        appendStringInfo(&q, " LIMIT %ld", (long) child->limit);
    if (child->offset >= 0)
        appendStringInfo(&q, " OFFSET %ld", (long) child->offset);
    check_statement_size((size_t) q.len);
    return q.data;
}

namespace {

/* The planner's row estimate for the counted FROM text; -1 when unknown. */
int64
planned_count(Ctx *c, const char *counted)
{
    char       *plan;
    const char *p;

    // Runs with the request's parameters, as the counted text refers to them by number. It
    // replaces SPI_tuptable and SPI_processed, so the caller must have read its own result before.
    if (run_sql(c, psprintf("EXPLAIN (FORMAT JSON) SELECT 1 FROM %s", counted), 0) < 0 ||
        SPI_processed < 1)
        return -1;
    plan = result_text(0, 1);
    // The first match belongs to the top node of the plan, whose own values are printed before
    // those of its children. That node's estimate is the one for the whole query.
    if (plan == NULL || (p = strstr(plan, "\"Plan Rows\":")) == NULL)
        return -1;
    p += strlen("\"Plan Rows\":");
    while (*p == ' ')
        p++;
    if (*p < '0' || *p > '9')
        return -1;
    return (int64) strtod(p, NULL);
}

} // namespace

/* One text parameter through a fixed statement; the first column of its row. */
char *
text_through(const char *sql, const char *arg, const char *what)
{
    Oid         types[1] = {TEXTOID};
    Datum       values[1] = {CStringGetTextDatum(arg)};

    if (SPI_execute_with_args(sql, 1, types, values, NULL, true, 1) != SPI_OK_SELECT ||
        SPI_processed != 1)
        ereport(ERROR, (errmsg("%s", what)));
    return result_text(0, 1);
}

RestApiResponse *
answer(int status, char *body)
{
    RestApiResponse *r = (RestApiResponse *) palloc0(sizeof(RestApiResponse));

    r->status_code = status;
    r->body = body;
    r->body_len = body != NULL ? (int) strlen(body) : 0;
    return r;
}

namespace {

/*
 * The CSV of a JSON array of objects: the first object's keys make the
 * header and the column order of every line.
 */
constexpr const char csv_sql[] =
    "WITH a AS (SELECT x.e, x.o FROM pg_catalog.json_array_elements($1::pg_catalog.json) "
    "WITH ORDINALITY AS x(e, o)), "
    "k AS (SELECT y.key, y.o FROM pg_catalog.json_each((SELECT a.e FROM a WHERE a.o = 1)) "
    "WITH ORDINALITY AS y(key, value, o)) "
    "SELECT CASE WHEN NOT EXISTS (SELECT 1 FROM a) THEN '' ELSE "
    "COALESCE((SELECT pg_catalog.string_agg(CASE WHEN k.key ~ '[\",\\r\\n]' "
    "THEN '\"' || pg_catalog.replace(k.key, '\"', '\"\"') || '\"' ELSE k.key END, ',' "
    "ORDER BY k.o) FROM k), '') || "
    "COALESCE((SELECT pg_catalog.string_agg(E'\\n' || COALESCE((SELECT pg_catalog.string_agg("
    "CASE WHEN v.t ~ '[\",\\r\\n]' THEN '\"' || pg_catalog.replace(v.t, '\"', '\"\"') || '\"' "
    "ELSE v.t END, ',' ORDER BY k.o) FROM k CROSS JOIN LATERAL "
    "(SELECT COALESCE(a.e ->> k.key, '') AS t) AS v), ''), '' ORDER BY a.o) FROM a), '') END";

} // namespace

char *
convert_body(Ctx *c, const char *json_array)
{
    Oid         types[1] = {TEXTOID};
    Datum       values[1] = {CStringGetTextDatum(json_array)};
    char       *out;

    (void) c;
    if (SPI_execute_with_args(csv_sql, 1, types, values, NULL, true, 1) != SPI_OK_SELECT ||
        SPI_processed != 1)
        return pstrdup("");
    out = result_text(0, 1);
    return out != NULL ? out : pstrdup("");
}

// Builds and runs the one statement that yields the page as JSON, its row count and, when asked
// for, the total, then turns that into an answer with its Content-Range. from_item must carry the
// alias in c->ra. scalar_col names the single column of a function returning plain values, and the
// select tree is not used then.
RestApiResponse *
read_rows(Ctx *c, QNode *root, const char *from_item, const char *scalar_col,
          bool single_result)
{
    const char *r = c->ra;
    long        offset = root->offset >= 0 ? root->offset : 0;
    long        limit = root->limit;
    SelParts    rp;
    StringInfoData where;
    StringInfoData counted;
    StringInfoData sql;
    char       *body;
    int64       rows;
    int64       total = -1;
    int64       col3 = -1;
    int         maxrows = restapi_rest_max_rows;
    char        totaltext[32];

    // Only reads take a Range header, and a limit or offset in the query goes before it. Each of
    // the two is decided on its own, so a range can supply the offset while the query sets the
    // limit.
    if (c->is_read)
    {
        char       *range = restapi_req_header(c->req, "Range");
        long        roff;
        long        rlim;

        if (range != NULL && dapi_parse_range(range, &roff, &rlim))
        {
            if (root->offset < 0)
                offset = roff;
            if (root->limit < 0 && rlim >= 0)
                limit = rlim;
        }
    }
    // The configured maximum also applies when the client gave no limit. With a maximum of 100
    // both limit=500 and no limit give 100, while limit=20 stays.
    if (maxrows > 0)
        limit = limit < 0 ? maxrows : Min(limit, (long) maxrows);

    if (scalar_col != NULL)
    {
        init_parts(&rp);
        appendStringInfo(&rp.sel, "%s.", r);
        append_qi(&rp.sel, scalar_col);
    }
    else if (!build_node_select(c, root, r, &rp))
        return NULL;

    initStringInfo(&where);
    append_where(c, &where, root, r);
    if (rp.where.len > 0)
    {
        append_sep(&where, " AND ");
        appendStringInfoString(&where, rp.where.data);
    }
    // The rows the total is about: filters and existence joins, but neither the select list's
    // joins nor order, limit or offset.
    initStringInfo(&counted);
    appendStringInfo(&counted, "%s%s", from_item, rp.latw.data);
    if (where.len > 0)
        appendStringInfo(&counted, " WHERE %s", where.data);

    initStringInfo(&sql);
    // The page is a subquery and the aggregates stand around it, so count(*) here is the number of
    // rows on this page. COALESCE makes an empty page the text [].
    appendStringInfoString(&sql, "SELECT COALESCE(pg_catalog.json_agg(\"_dapi_s\"");
    /* CSV takes objects: a set of scalars becomes one column named as it is */
    if (scalar_col != NULL && !c->csv)
    {
        appendStringInfoChar(&sql, '.');
        append_qi(&sql, scalar_col);
    }
    appendStringInfoString(&sql, "), '[]')::pg_catalog.text, pg_catalog.count(*)");
    // 1 is an exact and 3 an estimated total; both add a third column. The planned total, 2, needs
    // no counting in this statement.
    if (c->prefer.count == 1 || c->prefer.count == 3)
    {
        // With aggregates the answer's rows are groups, so the total counts the grouped result and
        // not the rows of the table.
        if (rp.has_agg)
        {
            /* an aggregate without grouping columns is one row, no GROUP BY */
            appendStringInfo(&sql, ", (SELECT pg_catalog.count(*) FROM (SELECT %s FROM %s%s%s) "
                             "AS \"_dapi_c\")", rp.sel.data, counted.data,
                             rp.group.len > 0 ? " GROUP BY " : "", rp.group.data);
        }
        else if (c->prefer.count == 3 && maxrows > 0)
            appendStringInfo(&sql, ", (SELECT pg_catalog.count(*) FROM (SELECT 1 FROM %s "
                             "LIMIT %lld) AS \"_dapi_c\")", counted.data,
                             (long long) maxrows + 1);   /* INT_MAX + 1 must not wrap */
        else
            appendStringInfo(&sql, ", (SELECT pg_catalog.count(*) FROM %s)", counted.data);
    }
    appendStringInfo(&sql, " FROM (SELECT %s FROM %s%s", rp.sel.data, from_item, rp.lat.data);
    if (where.len > 0)
        appendStringInfo(&sql, " WHERE %s", where.data);
    if (rp.group.len > 0)
        appendStringInfo(&sql, " GROUP BY %s", rp.group.data);
    append_order(c, &sql, root, r);
    if (limit >= 0)
        appendStringInfo(&sql, " LIMIT %ld", limit);
    if (offset > 0)
        appendStringInfo(&sql, " OFFSET %ld", offset);
    appendStringInfoString(&sql, ") AS \"_dapi_s\"");
    check_statement_size((size_t) sql.len);

    if (run_sql(c, sql.data, 0) != SPI_OK_SELECT || SPI_processed != 1)
        ereport(ERROR, (errmsg("wirehall: read query failed")));
    // All values are taken out before planned_count can run, because it executes a statement of
    // its own and replaces the result.
    body = result_text(0, 1);
    rows = result_int(0, 2, 0);
    if (c->prefer.count == 1 || c->prefer.count == 3)
        col3 = result_int(0, 3, -1);

    switch (c->prefer.count)
    {
        case 1:
            total = col3;
            apply_pref(c, "count=exact");
            break;
        case 3:
            // The count stopped at one row above the maximum. With a maximum of 1000, a value of
            // 1001 means more than that, and the planner's estimate is used; a value up to 1000 is
            // the true total.
            total = maxrows > 0 && col3 > maxrows ? planned_count(c, counted.data) : col3;
            apply_pref(c, "count=estimated");
            break;
        case 2:
            total = planned_count(c, counted.data);
            apply_pref(c, "count=planned");
            break;
        default:
            break;
    }

    // For a call whose result is one value and not a list. It leaves before the Content-Range
    // header and the checks on the number of rows.
    if (single_result)
    {
        char       *one = text_through("SELECT COALESCE(($1::pg_catalog.json OPERATOR(pg_catalog.->) 0)::pg_catalog.text, 'null')",
                                       body, "wirehall: result conversion failed");

        return answer(200, one);
    }

    // An offset at or past a known total cannot be satisfied. Offset 0 is left out, so reading an
    // empty table answers 200 with an empty list.
    if (offset > 0 && total >= 0 && total <= offset && rows == 0)
    {
        fail(c, 416, "DAPI103", "Requested range not satisfiable",
             psprintf("An offset of %ld was requested, but there are only %lld rows.", offset,
                      (long long) total), NULL);
        return NULL;
    }
    if (total >= 0)
        snprintf(totaltext, sizeof(totaltext), "%lld", (long long) total);
    else
        strlcpy(totaltext, "*", sizeof(totaltext));
    // The range is inclusive at both ends: offset 20 with 10 rows of 57 gives 20-29/57. An empty
    // page has no such range and shows a star in its place, and an unknown total is a star as
    // well.
    if (rows > 0)
        appendStringInfo(&c->hdrs, "Content-Range: %ld-%lld/%s\r\n", offset,
                         (long long) (offset + rows - 1), totaltext);
    else
        appendStringInfo(&c->hdrs, "Content-Range: */%s\r\n", totaltext);

    if (c->singular)
    {
        // The count is that of the page, so limit=1 makes a longer result acceptable. It must be
        // exactly one row, as there is no object to send for none.
        if (rows != 1)
        {
            fail(c, 406, "DAPI116", "Cannot coerce the result to a single JSON object",
                 psprintf("The result contains %lld rows", (long long) rows), NULL);
            return NULL;
        }
        return answer(200, text_through("SELECT ($1::pg_catalog.json OPERATOR(pg_catalog.->) 0)::pg_catalog.text", body,
                                        "wirehall: result conversion failed"));
    }
    if (c->csv)
        body = convert_body(c, body);
    // 206 says that the page is a part of a known larger total. Without a total the answer is 200
    // even if the limit cut it short.
    return answer(total >= 0 && rows < total ? 206 : 200, body);
}

static RestApiResponse *
handle_read(Ctx *c, const char *relname)
{
    RelInfo     ri;
    QNode      *root;

    // The root is read under its own name, which is then the name in error messages. A relation
    // whose name starts with _dapi_ could collide with a generated alias, so it keeps the
    // "_dapi_0" set by rest_work.
    if (strncmp(relname, "_dapi_", 6) != 0)
        c->ra = qi(relname);
    memset(&ri, 0, sizeof(ri));
    if (!lookup_relation(c, relname, &ri))
        return NULL;
    root = new_node();
    root->key = root->name = root->relname = relname;
    root->relid = ri.oid;
    // The order is fixed: the tree is made from the parsed select list, and the filters need the
    // tree to find the node they belong to. Each step records its own error.
    if (!parse_select_param(c, root) || !build_tree(c, root) || !apply_params(c, root))
        return NULL;
    return read_rows(c, root, psprintf("%s AS %s", qual(c->schema, relname), c->ra), NULL,
                     false);
}

/* ====================================================================== */
/* Request driver, negotiation and error mapping                         */
/* ====================================================================== */

namespace {

constexpr const char expose_headers[] =
    "Access-Control-Expose-Headers: Content-Range, Content-Profile, Location, "
    "Preference-Applied, Range-Unit\r\n";

constexpr const char json_type[] = "application/json; charset=utf-8";

/*
 * Statements of every request, kept like the catalog queries: they are
 * constant texts, and parsing them anew would cost each request.
 */
/*
 * The request's own settings are made as set_config(name, value, true)
 * makes them, called directly: the same checks and errors, without a
 * statement per request.
 */
void
set_local(const char *name, const char *value)
{
    // The value may come from a header or the URL, so its bytes are checked before the server
    // stores it. The setting is local to the transaction and ends with it, which keeps it from the
    // worker's next request.
    check_encoding(value);
    (void) set_config_option(name, value, superuser() ? PGC_SUSET : PGC_USERSET, PGC_S_SESSION,
                             GUC_ACTION_LOCAL, true, 0, false);
    /* set_config reads the new value back, which may be refused */
    (void) GetConfigOptionByName(name, NULL, false);
}

/* Set before anything can raise; read by the catch to choose 401 or 403. */
bool rest_anon = false;

// The comparison is case-sensitive, as HTTP methods are. dispatch relies on this list: what is
// left after its own tests can only be PATCH or DELETE.
bool
method_known(const char *m)
{
    static const char *const known[] = {"GET", "HEAD", "POST", "PATCH", "PUT", "DELETE"};

    for (const char *k : known)
        if (strcmp(m, k) == 0)
            return true;
    return false;
}

// A line feed or carriage return in either part would end the line early and begin another one,
// and a colon in the name would move the border between name and value. An empty value is
// accepted, an empty name is not.
bool
safe_header(const char *name, int nlen, const char *value, int vlen)
{
    if (nlen == 0)
        return false;
    for (int i = 0; i < nlen; i++)
    {
        unsigned char ch = (unsigned char) name[i];

        if (ch == ':' || ((ch < 0x20 && ch != '\t') || ch == 0x7f))
            return false;
    }
    for (int i = 0; i < vlen; i++)
    {
        unsigned char ch = (unsigned char) value[i];

        if ((ch < 0x20 && ch != '\t') || ch == 0x7f)
            return false;
    }
    return true;
}

/*
 * Header lines from JSON that SQL produced: every member with a string
 * value (inside nested objects too when nested is set) that makes a clean
 * header line; anything that could split or forge a line is dropped.
 */
void
headers_from_json(StringInfo out, const char *json, bool nested)
{
    Jsonb      *jb = parse_jsonb_soft(json);
    JsonbIterator *it;
    JsonbValue  v;
    JsonbIteratorToken tok;
    char       *key = NULL;
    int         klen = 0;
    int         depth = 0;

    if (jb == NULL)
        return;
    it = JsonbIteratorInit(&jb->root);
    while ((tok = JsonbIteratorNext(&it, &v, false)) != WJB_DONE)
    {
        // The depth tells the members of the outermost object, at depth 1, from those further in.
        // With nested set, as for an array of objects, the depth plays no part.
        if (tok == WJB_BEGIN_OBJECT || tok == WJB_BEGIN_ARRAY)
            depth++;
        else if (tok == WJB_END_OBJECT || tok == WJB_END_ARRAY)
            depth--;
        else if (tok == WJB_KEY)
        {
            // The key points into the jsonb value and has a length but no end mark. It is
            // remembered because the iterator returns key and value in separate steps.
            key = v.val.string.val;
            klen = v.val.string.len;
        }
        else if (tok == WJB_VALUE && v.type == jbvString && key != NULL &&
                 (nested || depth == 1) &&
                 safe_header(key, klen, v.val.string.val, v.val.string.len))
        {
            appendBinaryStringInfo(out, key, klen);
            appendStringInfoString(out, ": ");
            appendBinaryStringInfo(out, v.val.string.val, v.val.string.len);
            appendStringInfoString(out, "\r\n");
        }
    }
}

// Turns the raw header block into one JSON object for the request.headers setting. Names are
// lowered so that SQL code can look them up in one spelling. A line X-Tag: a gives the member
// x-tag with the value a.
char *
headers_json(RestApiRequest *req)
{
    StringInfoData b;
    const char *p = req->headers;
    const char *end = p != NULL ? p + req->headers_len : NULL;
    bool        first = true;

    initStringInfo(&b);
    appendStringInfoChar(&b, '{');
    while (p != NULL && p < end)
    {
        const char *eol = (const char *) memchr(p, '\n', end - p);
        const char *line_end = eol != NULL ? eol : end;
        const char *colon = (const char *) memchr(p, ':', line_end - p);

        if (line_end > p && line_end[-1] == '\r')
            line_end--;
        // A line without a colon is not a header and is skipped. The end of the line was moved
        // before a carriage return just above, so the position is compared again.
        if (colon != NULL && colon < line_end)
        {
            char       *name = pnstrdup(p, colon - p);
            const char *v = colon + 1;

            for (char *n = name; *n; n++)
                *n = pg_ascii_tolower((unsigned char) *n);
            while (v < line_end && (*v == ' ' || *v == '\t'))
                v++;
            if (!first)
                appendStringInfoChar(&b, ',');
            first = false;
            /* header bytes need not be UTF-8; the setting must read back as JSON */
            norvane::json_escape_bytes(&b, name, strlen(name), norvane::JSON_REPAIR_UTF8);
            appendStringInfoChar(&b, ':');
            norvane::json_escape_bytes(&b, v, (size_t) (line_end - v), norvane::JSON_REPAIR_UTF8);
        }
        // The last line may lack its line feed; the position then goes to the end, which finishes
        // the loop.
        p = eol != NULL ? eol + 1 : end;
    }
    appendStringInfoChar(&b, '}');
    return b.data;
}

/* A percent-decoded path segment: non-empty and without '/'; null otherwise. */
char *
path_segment(const char *s)
{
    char       *out;

    // The slash is looked for after decoding, so %2F is refused just like a slash written out.
    if (!dapi_url_decode(s, (int) strlen(s), false, &out) || out[0] == '\0' ||
        strchr(out, '/') != NULL)
        return NULL;
    return out;
}

// Chooses the schema of the request: the first configured one, unless a profile header names
// another from the list. Returns false with the error recorded when nothing is configured or the
// name is not on the list.
bool
setup_profile(Ctx *c)
{
    // SplitIdentifierString writes into its input and returns pointers into it. The setting itself
    // must not be changed, and the copy has to live as long as the schema names are used.
    char       *copy = pstrdup(restapi_rest_schemas != NULL ? restapi_rest_schemas : "");
    List       *names = NIL;
    ListCell   *lc;
    const char *want;
    StringInfoData all;

    if (!SplitIdentifierString(copy, ',', &names) || names == NIL)
        return fail(c, 404, "DAPI002", "/rest/v1 is disabled: set wirehall.rest_schemas",
                    NULL, NULL);
    c->nschemas = list_length(names);
    c->schemas = (char **) palloc(sizeof(char *) * (c->nschemas + 1));
    foreach(lc, names)
        c->schemas[foreach_current_index(lc)] = (char *) lfirst(lc);
    c->schemas[c->nschemas] = NULL;
    c->schema = c->schemas[0];

    want = restapi_req_header(c->req, c->is_read ? "Accept-Profile" : "Content-Profile");
    if (want != NULL && want[0] != '\0')
    {
        // The header must match an entry exactly, including case, while unquoted names in the
        // setting have been folded to lower case.
        if (!str_in(c->schemas, c->nschemas, want))
        {
            initStringInfo(&all);
            for (int i = 0; i < c->nschemas; i++)
                appendStringInfo(&all, "%s%s", i > 0 ? ", " : "", c->schemas[i]);
            return fail(c, 406, "DAPI106", psprintf("Invalid schema: %s", want), NULL,
                        psprintf("Only the following schemas are exposed: %s", all.data));
        }
        c->schema = want;
    }
    if (c->nschemas > 1)
        appendStringInfo(&c->hdrs, "Content-Profile: %s\r\n", c->schema);
    return true;
}

// Goes through the media types in the order the client wrote them and takes the first one that is
// known; weights are not considered. For text/html,
// application/vnd.dapi.object+json;nulls=stripped the first entry is passed over, and the second
// sets singular and strip_nulls.
bool
setup_accept(Ctx *c)
{
    char       *accept = restapi_req_header(c->req, "Accept");
    char       *copy;
    char       *save = NULL;

    if (accept == NULL || accept[0] == '\0')
        return true;
    copy = pstrdup(accept);
    for (char *entry = strtok_r(copy, ",", &save); entry != NULL;
         entry = strtok_r(NULL, ",", &save))
    {
        char       *semi;
        bool        stripped = false;
        char       *e;

        while (*entry == ' ')
            entry++;
        semi = strchr(entry, ';');
        if (semi != NULL)
        {
            // Parameters are read before they are cut off, as the comparisons below need the bare
            // type.
            stripped = strstr(semi + 1, "nulls=stripped") != NULL;
            *semi = '\0';
        }
        e = entry + strlen(entry);
        while (e > entry && e[-1] == ' ')
            *--e = '\0';

        if (strcmp(entry, "application/json") == 0 || strcmp(entry, "*/*") == 0 ||
            strcmp(entry, "application/*") == 0 || strcmp(entry, "application/openapi+json") == 0)
            return true;
        if (strcmp(entry, "application/vnd.dapi.array+json") == 0 ||
            strcmp(entry, "application/vnd.dapi.array") == 0)
        {
            c->strip_nulls = stripped;
            return true;
        }
        if (strcmp(entry, "application/vnd.dapi.object+json") == 0 ||
            strcmp(entry, "application/vnd.dapi.object") == 0)
        {
            c->singular = true;
            c->strip_nulls = stripped;
            return true;
        }
        if (strcmp(entry, "text/csv") == 0)
        {
            c->csv = true;
            return true;
        }
    }
    // Reached when no entry matched. The message shows the header as it was sent, which is why
    // strtok_r works on a copy.
    return fail(c, 406, "DAPI107", psprintf("None of these media types are available: %s", accept),
                NULL, NULL);
}

// Sends the request to its handler by what follows /rest/v1: nothing or a slash for the API
// description, /rpc/ for a function, anything else for a relation. It returns NULL when a handler
// or a check here has recorded an error.
RestApiResponse *
dispatch(Ctx *c, const char *rest)
{
    if (rest[0] == '\0' || strcmp(rest, "/") == 0)
    {
        if (c->is_read)
            return handle_openapi(c);
        fail(c, 405, "DAPI117", psprintf("Unsupported HTTP method: %s", c->method), NULL, NULL);
        return NULL;
    }
    if (strncmp(rest, "/rpc/", 5) == 0)
    {
        char       *fname = path_segment(rest + 5);

        if (fname == NULL)
        {
            fail(c, 404, "DAPI202", "Could not find the function in the schema cache", NULL, NULL);
            return NULL;
        }
        return handle_rpc(c, fname);
    }
    char       *rel = path_segment(rest + 1);

    if (rel == NULL)
    {
        fail(c, 404, "DAPI125", "Invalid path specified in request URL", NULL, NULL);
        return NULL;
    }
    if (c->is_read)
        return handle_read(c, rel);
    if (strcmp(c->method, "POST") == 0)
        return handle_insert(c, rel);
    if (strcmp(c->method, "PUT") == 0)
        return handle_put(c, rel);
    // method_known let six methods in and four were handled above, so this is PATCH or DELETE.
    return handle_update_delete(c, rel, strcmp(c->method, "DELETE") == 0);
}

// Lets SQL code that ran in the request change the answer through two settings. It must run inside
// the transaction, as the settings are local to it and gone afterwards.
void
apply_response_gucs(Ctx *c, RestApiResponse *r)
{
    char       *status;
    char       *headers;

    /* as current_setting(name, true) reads them */
    status = GetConfigOptionByName("response.status", NULL, true);
    headers = GetConfigOptionByName("response.headers", NULL, true);
    if (status != NULL && status[0] != '\0')
    {
        char       *end;
        long        v = strtol(status, &end, 10);

        // The whole text must be a number from 100 to 599; anything else leaves the status as the
        // handler set it.
        if (*end == '\0' && v >= 100 && v <= 599)
            r->status_code = (int) v;
    }
    if (headers != NULL && headers[0] != '\0')
    {
        Jsonb      *jb = parse_jsonb_soft(headers);

        // The expected form is an array of objects. The scalar test is needed because jsonb stores
        // a bare scalar as an array with one element.
        if (jb != NULL && JB_ROOT_IS_ARRAY(jb) && !JB_ROOT_IS_SCALAR(jb))
            headers_from_json(&c->hdrs, headers, true);
    }
    if (c->strip_nulls && r->body != NULL && r->body_len > 0)
    {
        r->body = text_through("SELECT pg_catalog.json_strip_nulls($1::pg_catalog.json)::pg_catalog.text",
                               r->body, "could not strip nulls");
        // The body is now a different string, so its length has to be taken again; copy_answer
        // copies by length.
        r->body_len = (int) strlen(r->body);
    }
}

// Recasts the authentication module's answer in this API's error format. A 403 for a request with
// neither credentials nor a configured default role becomes 401, as signing in could help; with
// either of them it stays 403.
RestApiResponse *
auth_error(Ctx *c, RestApiResponse *r)
{
    char       *msg = r->body != NULL ? json_member(r->body, "error") : NULL;
    bool        credential = c->req->authorization[0] != '\0' || c->req->apikey[0] != '\0';

    if (r->status_code == 401)
        fail(c, 401, "DAPI301", msg != NULL ? msg : "JWT invalid", NULL, NULL);
    else if (r->status_code == 403 &&
             (credential || (restapi_default_role != NULL && restapi_default_role[0] != '\0')))
        fail(c, 403, "DAPI302", msg != NULL ? msg : "Anonymous access is disabled", NULL, NULL);
    else if (r->status_code == 403)
        fail(c, 401, "DAPI302", "Anonymous access is disabled", msg, NULL);
    else
        fail(c, r->status_code, "DAPI000", msg != NULL ? msg : "authentication failed", NULL,
             NULL);
    return NULL;
}

/* Steps that run inside the transaction; the answer, or null with c->err set. */
RestApiResponse *
rest_steps(Ctx *c)
{
    RestApiRequest *req = c->req;
    RestApiResponse *auth;
    const char *err = NULL;

    // An answer means refusal and null means success. The code after it reads req->role, so it
    // counts on that being set by then.
    auth = restapi_authenticate(req, "REST API");
    if (auth != NULL)
        return auth_error(c, auth);
    rest_anon = strcmp(req->role, "anon") == 0 ||
        (restapi_default_role != NULL && strcmp(req->role, restapi_default_role) == 0);

    // Makes the server itself refuse writes during GET and HEAD, also those inside functions. Such
    // an attempt raises SQLSTATE 25006, which becomes a 405.
    if (c->is_read)
        set_local("transaction_read_only", "on");

    if (c->prefer.strict && c->prefer.invalid != NULL)
    {
        fail(c, 400, "DAPI122", "Invalid preferences given with handling=strict",
             psprintf("Invalid preferences: %s", c->prefer.invalid), NULL);
        return NULL;
    }
    if (!setup_profile(c) || !setup_accept(c))
        return NULL;
    if (!dapi_parse_query_string(req->query, &c->params, &c->nparams, &err))
    {
        fail(c, 400, "DAPI100", err, NULL, NULL);
        return NULL;
    }
    // Checked once for all keys and values, before one of them is compared with catalog names or
    // put in an error message.
    for (int i = 0; i < c->nparams; i++)
    {
        check_encoding(c->params[i].key);
        check_encoding(c->params[i].value);
    }

    // The chosen schema comes first, so unqualified names inside functions resolve there before
    // public. For public itself the second entry would be a repetition and is left out.
    set_local("search_path", strcmp(c->schema, "public") == 0
              ? "\"public\"" : psprintf("%s, \"public\"", qi(c->schema)));
    set_local("request.method", c->method);
    set_local("request.path", req->path);
    set_local("request.headers", headers_json(req));

    if (c->prefer.timezone != NULL)
    {
        set_local("timezone", c->prefer.timezone);
        apply_pref(c, psprintf("timezone=%s", c->prefer.timezone));
    }
    if (c->prefer.tx == 2)
    {
        // The work is done and answered as usual, and only the transaction's end differs.
        c->rollback = true;
        apply_pref(c, "tx=rollback");
    }

    RestApiResponse *r = dispatch(c, req->path + strlen("/rest/v1"));

    if (r == NULL)
    {
        // A handler that returns NULL should have recorded its error. This supplies one if it did
        // not, because rest_work hands c.err to copy_answer without a further test for null.
        if (c->err == NULL)
            fail(c, 500, "DAPI000", "internal error", NULL, NULL);
        return NULL;
    }
    // An error answer keeps its status and headers; the settings made by SQL count only for
    // statuses up to 399.
    if (r->status_code <= 399)
        apply_response_gucs(c, r);
    if (c->applied.len > 0)
        appendStringInfo(&c->hdrs, "Preference-Applied: %s\r\n", c->applied.data);
    return r;
}

/* The answer in resp_cxt, since SPI memory is released next. */
RestApiResponse *
copy_answer(Ctx *c, RestApiResponse *r, MemoryContext resp_cxt)
{
    MemoryContext old = MemoryContextSwitchTo(resp_cxt);
    RestApiResponse *out = (RestApiResponse *) palloc0(sizeof(RestApiResponse));
    StringInfoData h;

    out->status_code = r->status_code;
    if (r->content_type != NULL)
        out->content_type = pstrdup(r->content_type);
    else if (r->status_code < 300 && c->csv)
        out->content_type = "text/csv; charset=utf-8";
    else if (r->status_code < 300 && c->singular)
        out->content_type = "application/vnd.dapi.object+json; charset=utf-8";
    else
        out->content_type = json_type;
    out->body_len = r->body != NULL ? r->body_len : 0;
    // A HEAD answer has no body but keeps the length that a GET would have had.
    if (r->body != NULL && !c->is_head)
        out->body = restapi_memdup(r->body, r->body_len);
    initStringInfo(&h);
    appendStringInfoString(&h, c->hdrs.data);
    appendStringInfoString(&h, expose_headers);
    out->headers = h.data;
    MemoryContextSwitchTo(old);
    return out;
}

// Carries the request and the response's memory context to both callbacks, since rest_failed gets
// no access to the Ctx of rest_work.
struct RestCall
{
    RestApiRequest *req;
    MemoryContext resp_cxt;
};

// The part that runs inside the transaction. It reports through rollback whether the work is to be
// undone, and returns the answer in the response's memory context. Errors raised by the server
// leave it without a return and are answered by rest_failed.
RestApiResponse *
rest_work(void *arg, bool *rollback)
{
    RestCall   *call = (RestCall *) arg;
    RestApiRequest *req = call->req;
    Ctx         c;
    RestApiResponse *r;

    memset(&c, 0, sizeof(c));
    c.req = req;
    c.method = req->method;
    c.is_head = strcmp(req->method, "HEAD") == 0;
    c.is_read = c.is_head || strcmp(req->method, "GET") == 0;
    initStringInfo(&c.hdrs);
    initStringInfo(&c.applied);
    // The default alias of the root. Generated aliases start at 1, so it is not handed out again.
    c.ra = "\"_dapi_0\"";
    dapi_parse_prefer(restapi_req_header(req, "Prefer"), &c.prefer);

    r = rest_steps(&c);
    if (r == NULL)
        r = c.err;
    // The limit is in kB, and the product is formed in 64 bits so that a large setting does not
    // overflow. Raising an error also rolls back what the request wrote, and class 54 gives the
    // client a 413.
    if (r != NULL && r->body != NULL && r->body_len > (int64) restapi_max_response_size * 1024)
        ereport(ERROR,
                errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                errmsg("the response is too large"),
                errdetail("It is %d bytes long; wirehall.max_response_size allows %d kB.",
                          r->body_len, restapi_max_response_size),
                errhint("Ask for fewer rows or fewer nested resources."));
    *rollback = c.rollback;
    return copy_answer(&c, r, call->resp_cxt);
}

// Single codes are tested before their classes, which would answer differently: 25006 gives 405
// but class 25 gives 500, and P0001 gives 400 but class P0 gives 500. What matches nothing is put
// down to the request, so 22P02 and 23502 give 400.
int
status_for_sqlstate(const char *s, bool anon)
{
    auto cls = [s](const char *k) { return strncmp(s, k, 2) == 0; };

    // Missing rights: someone who is not signed in gets 401, a known role gets 403.
    if (strcmp(s, "42501") == 0)
        return anon ? 401 : 403;
    if (strcmp(s, "23503") == 0 || strcmp(s, "23505") == 0)
        return 409;
    if (strcmp(s, "25006") == 0)
        return 405;
    if (strcmp(s, "42883") == 0 || strcmp(s, "42P01") == 0)
        return 404;
    if (strcmp(s, "42P17") == 0)
        return 500;
    if (strcmp(s, "P0001") == 0)
        return 400;
    if (cls("08") || cls("53"))
        return 503;
    if (cls("0L") || cls("0P") || cls("28"))
        return 403;
    if (cls("54"))
        return 413;
    for (const char *k : {"09", "25", "2D", "38", "39", "3B", "40", "55", "57", "58", "F0", "HV",
                          "P0", "XX"})
        if (cls(k))
            return 500;
    return 400;
}

RestApiResponse *
error_from_edata(ErrorData *edata, bool anon, StringInfo hdrs)
{
    const char *code = unpack_sql_state(edata->sqlerrcode);
    RestApiResponse *r;

    // A SQLSTATE with which SQL code raises a complete answer of its own. The message carries the
    // error's members as JSON, the detail the status and an object of headers. With unusable JSON
    // in the message the members become null, and without a usable status it stays at 400.
    if (strcmp(code, "DAPIR") == 0 && edata->message != NULL)
    {
        char       *status = edata->detail != NULL ? json_member(edata->detail, "status") : NULL;
        char       *headers = edata->detail != NULL ? json_member(edata->detail, "headers")
            : NULL;
        int         st = 400;

        if (status != NULL)
        {
            char       *end;
            long        v = strtol(status, &end, 10);

            if (end != status && *end == '\0' && v >= 100 && v <= 599)
                st = (int) v;
        }
        if (headers != NULL)
        {
            Jsonb      *jb = parse_jsonb_soft(headers);

            // Here the headers are one flat object, unlike the array in response.headers, so
            // members of nested objects are not taken.
            if (jb != NULL && JB_ROOT_IS_OBJECT(jb))
                headers_from_json(hdrs, headers, false);
        }
        return dapi_error(st, json_member(edata->message, "code"),
                          json_member(edata->message, "message"),
                          json_member(edata->message, "details"),
                          json_member(edata->message, "hint"));
    }
    // Internal and system errors may name files or server internals, so the client sees a fixed
    // text. Both classes give 500, for which rest_failed writes the real message to the log.
    if (strncmp(code, "XX", 2) == 0 || strncmp(code, "58", 2) == 0)
        r = dapi_error(status_for_sqlstate(code, anon), code, "internal error", NULL, NULL);
    else
        r = dapi_error(status_for_sqlstate(code, anon), code,
                       edata->message != NULL ? edata->message : "error", edata->detail,
                       edata->hint);
    return r;
}

// Builds the answer for an error the server raised. The headers collected in rest_work are lost
// with its Ctx, so the content type and the header lines are set here afresh.
RestApiResponse *
rest_failed(void *arg, ErrorData *edata)
{
    RestApiRequest *req = ((RestCall *) arg)->req;
    StringInfoData hdrs;
    RestApiResponse *r;

    initStringInfo(&hdrs);
    r = error_from_edata(edata, rest_anon, &hdrs);
    // Appended after headers that the error itself supplied through DAPIR, which were written by
    // error_from_edata.
    appendStringInfoString(&hdrs, expose_headers);
    r->content_type = json_type;
    r->headers = hdrs.data;
    if (r->status_code >= 500)
        ereport(LOG, (errmsg("wirehall: /rest/v1 %s %s failed: %s", req->method, req->path,
                             edata->message != NULL ? edata->message : "error")));
    return r;
}

/* An error answer, or tx=rollback, rolls back. */
const RestApiRoute rest_route = {"wirehall: /rest/v1", RESTAPI_COMMIT_BELOW_400, rest_work,
                                 rest_failed, true};

} // namespace

RestApiResponse *
restapi_handle_rest(RestApiRequest *req, MemoryContext resp_cxt)
{
    // Answers that are not made by rest_work, such as the 405 below, are allocated in this context
    // and stay valid for the caller.
    MemoryContextSwitchTo(resp_cxt);
    // Refused before a transaction is opened or the client is authenticated. This answer does not
    // pass through copy_answer, so it gets its content type and headers here.
    if (!method_known(req->method))
    {
        RestApiResponse *r = dapi_error(405, "DAPI117",
                                        psprintf("Unsupported HTTP method: %s", req->method),
                                        NULL, NULL);

        r->content_type = json_type;
        r->headers = pstrdup(expose_headers);
        return r;
    }

    RestCall    call = {req, resp_cxt};

    // The flag outlives a request, so it is cleared first. An error raised before authentication
    // has finished is then not judged by the previous client's role.
    rest_anon = false;
    return restapi_run_route(&rest_route, &call, resp_cxt, NULL);
}
