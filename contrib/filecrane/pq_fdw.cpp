/*
 * pq_fdw.cpp: the Parquet foreign data wrapper: option validation, planning
 * with pruning estimates from the footers, serial and parallel paths whose
 * units are row groups, execution through the scan engine with the query's
 * conditions as a row filter, EXPLAIN figures, ANALYZE sampling and IMPORT
 * FOREIGN SCHEMA.
 *
 * Tables are read-only. Pushed clauses only skip data; every returned row
 * is still checked by the plan's conditions. Generated DDL quotes every
 * identifier and literal it takes from file or path names.
 */
#include "pq_internal.h"

extern "C" {
#include "access/parallel.h"
#include "access/table.h"
#include "catalog/pg_collation.h"
#include "catalog/pg_authid.h"
#include "catalog/pg_foreign_server.h"
#include "catalog/pg_foreign_table.h"
#include "catalog/pg_opfamily.h"
#include "catalog/pg_type.h"
#include "catalog/pg_user_mapping.h"
#include "commands/defrem.h"
#include "access/reloptions.h"
#include "commands/explain.h"
#include "commands/explain_state.h"
#include "commands/explain_format.h"
#include "commands/vacuum.h"
#include "access/nbtree.h"
#include "foreign/fdwapi.h"
#include "foreign/foreign.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "nodes/nodeFuncs.h"
#include "optimizer/clauses.h"
#include "optimizer/cost.h"
#include "optimizer/optimizer.h"
#include "optimizer/pathnode.h"
#include "optimizer/paths.h"
#include "optimizer/planmain.h"
#include "optimizer/restrictinfo.h"
#include "parser/parsetree.h"
#include "storage/fd.h"
#include "utils/acl.h"
#include "utils/builtins.h"
#include "utils/fmgroids.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/pg_locale.h"
#include "utils/rel.h"
#include "utils/ruleutils.h"
#include "utils/sampling.h"
#include "utils/selfuncs.h"

PG_FUNCTION_INFO_V1(filecrane_fdw_handler);
PG_FUNCTION_INFO_V1(filecrane_fdw_validator);
}

#include <dirent.h>
#include <sys/stat.h>

// Pairs an option name with the catalog of the object it may be set on. Names are not unique:
// region and url_style are listed for both tables and servers, credential for both servers and
// user mappings, so a lookup has to compare both fields.
struct PqOption
{
    const char *name;
    Oid         catalog;
};

// The entry with a null name ends the table, because the loops over it test the name and not a
// count.
static const PqOption valid_options[] = {
    {"filename", ForeignTableRelationId},
    {"hive_partitioning", ForeignTableRelationId},
    {"region", ForeignTableRelationId},
    {"url_style", ForeignTableRelationId},
    {"column_name", AttributeRelationId},
    {"region", ForeignServerRelationId},
    {"endpoint", ForeignServerRelationId},
    {"url_style", ForeignServerRelationId},
    {"credential", ForeignServerRelationId},
    {"access_key_id", UserMappingRelationId},
    {"secret_access_key", UserMappingRelationId},
    {"session_token", UserMappingRelationId},
    {"credential", UserMappingRelationId},
    {nullptr, InvalidOid},
};

// A pushed condition as the planner holds it: the PqQualOp part describes the comparison, and the
// two expressions are needed until the plan is built. parquetGetForeignRelSize copies just the
// base part into a PqQual.
typedef struct PqPushed : PqQualOp
{
    // The condition as written in the query, kept so that parquetGetForeignPlan can deparse it for
    // EXPLAIN.
    Expr       *clause;
    // The side compared with the column: a scalar for PQQ_CMP, an array for PQQ_IN, and null for
    // the two null tests.
    Expr       *valexpr;
} PqPushed;

// Filled by parquetGetForeignRelSize, hung on baserel->fdw_private, and then read by the path and
// plan callbacks, so the files are expanded and estimated once per relation and planning run.
typedef struct PqPlanState
{
    char       *spec;
    int         hive;
    PqRemoteOpts *ro;
    // Numbers of the columns to read, in step with colnames: entry i of one list belongs to entry
    // i of the other. Both are empty when the query needs no column, as with a bare count(*).
    List       *attnos;
    List       *colnames;
    List       *pushed;
    double      total_rows;
    // Caps the row estimate and is multiplied by the per-row CPU cost, while total_rows is the
    // base for selectivity.
    double      scan_rows;
    double      bytes;
    int         nfiles;
    int         nfiles_pruned;
    int         nrgs;
    int         nrgs_skipped;
    bool        remote;
} PqPlanState;

// State of one scan node in one process. It is allocated in parquetBeginForeignScan; the leader
// and each parallel worker have their own.
typedef struct PqExecState
{
    // Null under plain EXPLAIN, after the scan has ended, and in a parallel-aware worker until
    // parquetInitializeWorkerForeignScan has run. Callbacks that can be reached in these states
    // must test it.
    PqScan     *scan;
    // The node's condition, taken over from the executor so that parquet_filter evaluates it
    // inside the scan. Null if the query has no condition here.
    ExprState  *qual;
    List       *texts;
    List       *estimates;
    char       *spec;
    List       *colnames;
    bool        explain_only;
    // Snapshot of the counters made by save_counters, valid once have_final is set.
    PqScanCounters final;
    bool        have_final;
    ForeignScanState *node;
    PqRemoteOpts *ro;
    int         hive;
    TupleDesc   tupdesc;
    List       *attnos;
    PqQual     *quals;
    int         nquals;
} PqExecState;

// Maps the option text to 1 for on, 0 for off and -1 for auto, which is also the value used when
// the option is absent. Other text raises an error.
static int
parse_hive(const char *v)
{
    if (pg_strcasecmp(v, "true") == 0 || pg_strcasecmp(v, "on") == 0 || strcmp(v, "1") == 0)
        return 1;
    if (pg_strcasecmp(v, "false") == 0 || pg_strcasecmp(v, "off") == 0 || strcmp(v, "0") == 0)
        return 0;
    if (pg_strcasecmp(v, "auto") == 0)
        return -1;
    ereport(ERROR,
            (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
             errmsg("hive_partitioning must be true, false or auto")));
    // Not reached, since ereport(ERROR) does not return; it gives the function a return value on
    // this path.
    return -1;
}

static bool
may_read_server_files(void)
{
    return superuser() || has_privs_of_role(GetUserId(), ROLE_PG_READ_SERVER_FILES);
}

// Runs for the options of one object at a time, with the catalog argument telling which kind of
// object. It either raises an error or returns nothing of interest.
Datum
filecrane_fdw_validator(PG_FUNCTION_ARGS)
{
    List       *options = untransformRelOptions(PG_GETARG_DATUM(0));
    Oid         catalog = PG_GETARG_OID(1);
    bool        have_filename = false;
    ListCell   *lc;

    foreach(lc, options)
    {
        DefElem    *d = (DefElem *) lfirst(lc);
        bool        ok = false;

        // An option counts as valid only if name and catalog both match: endpoint is accepted on a
        // server but refused on a foreign table.
        for (const PqOption *o = valid_options; o->name; o++)
            if (o->catalog == catalog && strcmp(o->name, d->defname) == 0)
                ok = true;
        if (!ok)
        {
            StringInfoData buf;

            initStringInfo(&buf);
            // Builds the hint from the entries of this catalog alone. The length test puts a comma
            // before each name but the first, and an empty buffer means that the catalog takes no
            // options.
            for (const PqOption *o = valid_options; o->name; o++)
                if (o->catalog == catalog)
                    appendStringInfo(&buf, "%s%s", buf.len > 0 ? ", " : "", o->name);
            ereport(ERROR,
                    (errcode(ERRCODE_FDW_INVALID_OPTION_NAME),
                     errmsg("invalid option \"%s\"", d->defname),
                     buf.len > 0 ? errhint("Valid options in this context are: %s", buf.data)
                     : errhint("There are no valid options in this context.")));
        }
        // The privilege is tested against the user who sets the option. The branches below check
        // values too: hive_partitioning and url_style are parsed for the sake of the errors they
        // may raise, and the parsed result is dropped.
        if (strcmp(d->defname, "filename") == 0)
        {
            if (!may_read_server_files())
                ereport(ERROR,
                        (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                         errmsg("only superuser or a role with privileges of the pg_read_server_files role may specify the filename option of a filecrane foreign table")));
            have_filename = true;
        }
        else if (strcmp(d->defname, "endpoint") == 0)
        {
            if (!superuser())
                ereport(ERROR,
                        (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                         errmsg("only superuser may set the endpoint option")));
        }
        else if (strcmp(d->defname, "hive_partitioning") == 0)
            (void) parse_hive(defGetString(d));
        else if (strcmp(d->defname, "url_style") == 0)
            pq_remote_opts_from_list(list_make1(d), nullptr);
    }
    // PostgreSQL hands over the complete resulting list on ALTER as well, so dropping filename
    // from an existing table is refused here too.
    if (catalog == ForeignTableRelationId && !have_filename)
        ereport(ERROR,
                (errcode(ERRCODE_FDW_OPTION_NAME_NOT_FOUND),
                 errmsg("filename is required for filecrane foreign tables")));
    PG_RETURN_VOID();
}

/* Location, hive mode and remote options of a foreign table. */
static void
get_table_options(Oid relid, char **spec, int *hive, PqRemoteOpts **ro)
{
    ForeignTable *ft = GetForeignTable(relid);
    ForeignServer *fs = GetForeignServer(ft->serverid);
    ListCell   *lc;

    *spec = nullptr;
    *hive = -1;
    // Unknown names are skipped, because this list also holds remote options such as region, which
    // are handled further down.
    foreach(lc, ft->options)
    {
        DefElem    *d = (DefElem *) lfirst(lc);

        if (strcmp(d->defname, "filename") == 0)
            *spec = defGetString(d);
        else if (strcmp(d->defname, "hive_partitioning") == 0)
            *hive = parse_hive(defGetString(d));
    }
    if (*spec == nullptr)
        elog(ERROR, "filecrane foreign table %u has no filename", relid);
    *ro = (PqRemoteOpts *) palloc0(sizeof(PqRemoteOpts));
    // A local path returns with the remote options zeroed, and without looking up a user mapping.
    if (!pq_is_url(*spec))
        return;
    // Mapping, server and table options go into the same struct in this order. Since region and
    // url_style can occur in the last two lists and credential in the first two, changing the
    // order can change which value takes effect.
    UserMapping *um = pq_user_mapping(fs->serverid);

    if (um)
        pq_remote_opts_from_list(um->options, *ro);
    pq_remote_opts_from_list(fs->options, *ro);
    pq_remote_opts_from_list(ft->options, *ro);
}

// Gives the name to look for in the file: the column_name option if set, otherwise the column's
// own name. A column number that does not exist raises an error, because get_attname is called
// without missing_ok.
static char *
column_source_name(Oid relid, AttrNumber attno)
{
    List       *opts = GetForeignColumnOptions(relid, attno);
    ListCell   *lc;

    foreach(lc, opts)
    {
        DefElem    *d = (DefElem *) lfirst(lc);

        if (strcmp(d->defname, "column_name") == 0)
            return defGetString(d);
    }
    return get_attname(relid, attno, false);
}

/* ---- clause classification ---- */

static bool
plain_column(Node *n, Index relid, AttrNumber *attno, Oid *type)
{
    // A binary-compatible cast does not change the stored value, so it is looked through: a
    // varchar column compared as text arrives as a RelabelType over the Var. The type returned is
    // the column's own, varchar here, not the type of the cast.
    while (n && IsA(n, RelabelType))
        n = (Node *) ((RelabelType *) n)->arg;
    if (n == nullptr || !IsA(n, Var))
        return false;
    Var        *v = (Var *) n;

    // Refuses columns of other relations and of outer queries. Attribute numbers of zero and below
    // are whole-row references and system columns, which have no single file column behind them.
    if (v->varno != (int) relid || v->varlevelsup != 0 || v->varattno <= 0)
        return false;
    *attno = v->varattno;
    *type = v->vartype;
    return true;
}

// Accepts an expression that can be computed without a row of the relation, so constants,
// parameters and stable functions pass. Volatile functions must be refused: their value may differ
// from row to row, while a pushed value is shared by many rows.
static bool
plain_value(Node *n)
{
    return n != nullptr && !contain_var_clause(n) && !contain_volatile_functions(n) &&
        !contain_subplans(n) && !contain_agg_clause(n) && !contain_window_function(n);
}

// Decides whether skipping by byte order agrees with the condition's collation. Equality needs a
// deterministic collation, where equal means bytewise equal; range operators need C order. In a
// linguistic collation 'a' sorts before 'B', yet in bytes 'B' (66) comes before 'a' (97), so
// skipping on a range could lose rows. On success the comparison is switched to the C collation;
// types without collation pass with InvalidOid.
static bool
collation_ok(Oid coltype, Oid collid, int strategy, Oid *out)
{
    *out = InvalidOid;
    if (!type_is_collatable(coltype))
        return true;
    if (!OidIsValid(collid))
        return false;
    pg_locale_t loc = pg_newlocale_from_collation(collid);

    if (strategy == BTEqualStrategyNumber ? !loc->deterministic : !loc->collate_is_c)
        return false;
    *out = C_COLLATION_OID;
    return true;
}

// Finds how an operator orders the column, using the default btree family of the column's type.
// For int4col < int8 value the strategy is less-than, valtype is int8 and the procedure is the
// int4/int8 comparison, so both sides can differ in type. Operators outside the family, such as
// <>, give false.
static bool
btree_operator(Oid opno, Oid coltype, Oid *valtype, int *strategy, Oid *cmp)
{
    Oid         opclass = GetDefaultOpClass(coltype, BTREE_AM_OID);

    if (!OidIsValid(opclass))
        return false;
    Oid         fam = get_opclass_family(opclass);
    int         st;
    Oid         lt,
                rt;

    // Membership has to be tested first, because get_op_opfamily_properties raises an error for an
    // operator that is not in the family.
    if (!op_in_opfamily(opno, fam))
        return false;
    get_op_opfamily_properties(opno, fam, false, &st, &lt, &rt);
    Oid         proc = get_opfamily_proc(fam, lt, rt, BTORDER_PROC);

    if (!OidIsValid(proc))
        return false;
    *valtype = rt;
    *strategy = st;
    *cmp = proc;
    return true;
}

// Translates one condition into a form the scan can use to skip data, or returns null. Null is
// harmless to the result: the condition stays in the plan and is checked for each row, so when in
// doubt a clause shape should be refused here.
static PqPushed *
classify(Expr *clause, Index relid)
{
    PqPushed    p;
    Oid         coltype;

    // Fields that a branch leaves alone must read as zero: the null tests set neither strategy,
    // procedure nor valexpr, and parquetGetForeignPlan takes a null valexpr to mean that there is
    // no value.
    memset(&p, 0, sizeof(p));
    p.clause = clause;
    if (IsA(clause, OpExpr) && list_length(((OpExpr *) clause)->args) == 2)
    {
        OpExpr     *op = (OpExpr *) clause;
        Node       *l = (Node *) linitial(op->args),
                   *r = (Node *) lsecond(op->args);
        Oid         opno = op->opno;

        if (plain_column(l, relid, &p.attno, &coltype) && plain_value(r))
            p.valexpr = (Expr *) r;
        else if (plain_column(r, relid, &p.attno, &coltype) && plain_value(l))
        {
            // The column is on the right, so the operator is turned round to keep the column as
            // left operand: 5 < x becomes x > 5. Without a commutator the clause cannot be
            // expressed and is not pushed.
            opno = get_commutator(opno);
            if (!OidIsValid(opno))
                return nullptr;
            p.valexpr = (Expr *) l;
        }
        else
            return nullptr;
        if (!btree_operator(opno, coltype, &p.valtype, &p.strategy, &p.cmp_proc))
            return nullptr;
        if (!collation_ok(coltype, op->inputcollid, p.strategy, &p.collation))
            return nullptr;
        p.kind = PQQ_CMP;
    }
    else if (IsA(clause, ScalarArrayOpExpr))
    {
        ScalarArrayOpExpr *sa = (ScalarArrayOpExpr *) clause;

        // useOr distinguishes ANY from ALL. ALL forms, which include NOT IN, are not a list of
        // alternatives and are refused.
        if (!sa->useOr || list_length(sa->args) != 2)
            return nullptr;
        if (!plain_column((Node *) linitial(sa->args), relid, &p.attno, &coltype) ||
            !plain_value((Node *) lsecond(sa->args)))
            return nullptr;
        // Of the ANY forms just equality is taken, that is x IN (...) or x = ANY(array); x <
        // ANY(array) stays with the row filter.
        if (!btree_operator(sa->opno, coltype, &p.valtype, &p.strategy, &p.cmp_proc) ||
            p.strategy != BTEqualStrategyNumber)
            return nullptr;
        if (!collation_ok(coltype, sa->inputcollid, p.strategy, &p.collation))
            return nullptr;
        p.kind = PQQ_IN;
        p.valexpr = (Expr *) lsecond(sa->args);
    }
    else if (IsA(clause, NullTest))
    {
        NullTest   *nt = (NullTest *) clause;

        // With argisrow the test looks at the fields of a composite value and not at the value
        // itself, so it does not match a plain null check of the column.
        if (nt->argisrow || !plain_column((Node *) nt->arg, relid, &p.attno, &coltype))
            return nullptr;
        p.kind = nt->nulltesttype == IS_NULL ? PQQ_ISNULL : PQQ_NOTNULL;
    }
    else if (plain_column((Node *) clause, relid, &p.attno, &coltype) && coltype == BOOLOID)
    {
        // A bare boolean column as condition is treated as column = true. NULL fails both forms,
        // so the meaning is kept.
        p.kind = PQQ_CMP;
        p.strategy = BTEqualStrategyNumber;
        p.cmp_proc = F_BTBOOLCMP;
        p.valtype = BOOLOID;
        p.valexpr = (Expr *) makeBoolConst(true, false);
    }
    else if (is_notclause(clause) &&
             plain_column((Node *) get_notclausearg(clause), relid, &p.attno, &coltype) &&
             coltype == BOOLOID)
    {
        // NOT column is treated as column = false. A NULL column makes NOT column NULL, which
        // rejects the row just as the comparison does.
        p.kind = PQQ_CMP;
        p.strategy = BTEqualStrategyNumber;
        p.cmp_proc = F_BTBOOLCMP;
        p.valtype = BOOLOID;
        p.valexpr = (Expr *) makeBoolConst(false, false);
    }
    else
        return nullptr;
    // Judged by the column's type, not by the type of the value it is compared with.
    p.is_float = coltype == FLOAT4OID || coltype == FLOAT8OID;
    PqPushed   *res = (PqPushed *) palloc(sizeof(PqPushed));

    *res = p;
    return res;
}

/* ---- planning ---- */

static void
parquetGetForeignRelSize(PlannerInfo *root, RelOptInfo *baserel, Oid foreigntableid)
{
    PqPlanState *ps = (PqPlanState *) palloc0(sizeof(PqPlanState));
    Bitmapset  *attrs = nullptr;
    ListCell   *lc;

    // Set before the work below so that the later planner callbacks find the state here.
    baserel->fdw_private = ps;
    get_table_options(foreigntableid, &ps->spec, &ps->hive, &ps->ro);
    ps->remote = pq_is_url(ps->spec);

    // Columns are needed either for the output or for checking conditions. Leaving out the second
    // group would have the row filter evaluate columns that were not read.
    pull_varattnos((Node *) baserel->reltarget->exprs, baserel->relid, &attrs);
    foreach(lc, baserel->baserestrictinfo)
        pull_varattnos((Node *) ((RestrictInfo *) lfirst(lc))->clause, baserel->relid, &attrs);

    // The planner already holds a lock on the table, so no further one is taken.
    Relation    rel = table_open(foreigntableid, NoLock);
    TupleDesc   tupdesc = RelationGetDescr(rel);
    // Attribute numbers may be negative, which a Bitmapset cannot hold, so members are shifted by
    // FirstLowInvalidHeapAttributeNumber. Number 0 stands for a whole-row reference and asks for
    // all columns that are not dropped.
    bool        whole = bms_is_member(0 - FirstLowInvalidHeapAttributeNumber, attrs);

    for (int i = 0; i < tupdesc->natts; i++)
    {
        Form_pg_attribute att = TupleDescAttr(tupdesc, i);

        if (att->attisdropped)
            continue;
        if (whole || bms_is_member(att->attnum - FirstLowInvalidHeapAttributeNumber, attrs))
        {
            ps->attnos = lappend_int(ps->attnos, att->attnum);
            ps->colnames = lappend(ps->colnames,
                                   makeString(column_source_name(foreigntableid, att->attnum)));
        }
    }
    // With the setting off, pushed stays empty and no condition is used to skip data; the result
    // is the same, since the plan keeps its conditions.
    if (pq_enable_pushdown)
        foreach(lc, baserel->baserestrictinfo)
        {
            RestrictInfo *ri = (RestrictInfo *) lfirst(lc);
            PqPushed   *p = classify(ri->clause, baserel->relid);

            if (p)
                ps->pushed = lappend(ps->pushed, p);
        }

    List       *locs = pq_expand(ps->spec, ps->ro, ps->hive);
    int         nq = 0;
    PqQual     *quals = (PqQual *) palloc0(sizeof(PqQual) * Max(list_length(ps->pushed), 1));

    // Builds the conditions used for the estimate alone. nq advances only when an entry is
    // complete, so a condition given up halfway has its slot reused by the next one. It still
    // remains in ps->pushed and can skip data at execution.
    foreach(lc, ps->pushed)
    {
        PqPushed   *p = (PqPushed *) lfirst(lc);
        PqQual     *q = &quals[nq];

        // Copies the comparison part and drops the planner expressions, which PqQual does not
        // share.
        static_cast<PqQualOp &>(*q) = *p;
        if (p->kind == PQQ_ISNULL || p->kind == PQQ_NOTNULL)
        {
            q->ready = true;
            nq++;
            continue;
        }
        // Folds stable functions and known parameters to a constant, so now() - interval '1 day'
        // can prune in the estimate. The folded value must not reach the plan, as it may be out of
        // date at execution; the plan gets the unfolded expression.
        Node       *v = estimate_expression_value(root, (Node *) p->valexpr);

        if (!IsA(v, Const))
            continue;
        Const      *c = (Const *) v;

        if (p->kind == PQQ_CMP)
        {
            q->value_null = c->constisnull;
            q->value = c->constvalue;
            q->ready = true;
            nq++;
        }
        else if (!c->constisnull)
        {
            ArrayType  *arr = DatumGetArrayTypeP(c->constvalue);

            // The elements are about to be read with the length and alignment of valtype, which
            // would misread an array of another type.
            if (ARR_ELEMTYPE(arr) != p->valtype)
                continue;
            int16       len;
            bool        byval;
            char        align;
            Datum      *el;
            bool       *nulls;
            int         n;

            get_typlenbyvalalign(p->valtype, &len, &byval, &align);
            deconstruct_array(arr, p->valtype, len, byval, align, &el, &nulls, &n);
            q->vals = (Datum *) palloc(sizeof(Datum) * Max(n, 1));
            // NULL elements are dropped, because equality with NULL is never true: x IN (1, NULL,
            // 3) can only let through rows with 1 or 3, so two values are kept.
            for (int k = 0; k < n; k++)
                if (!nulls[k])
                    q->vals[q->nvals++] = el[k];
            q->ready = true;
            nq++;
        }
    }
    // There is no expression context at planning time. The values are already filled in, which is
    // why quals_ready is set by hand before the estimate.
    PqScan     *scan = pq_scan_begin(tupdesc, ps->attnos, ps->colnames, locs, ps->ro, quals, nq,
                                     nullptr);
    PqScanEstimate est;

    scan->quals_ready = true;
    pq_scan_estimate(scan, &est);
    pq_scan_end(scan);
    table_close(rel, NoLock);

    ps->total_rows = est.total_rows;
    ps->scan_rows = est.scan_rows;
    ps->bytes = est.bytes;
    ps->nfiles = list_length(locs);
    ps->nfiles_pruned = est.files_pruned;
    ps->nrgs = est.row_groups;
    ps->nrgs_skipped = est.rg_skipped;

    baserel->tuples = ps->total_rows;
    // Selectivity covers all conditions, pushed or not, and applies to the total row count. The
    // result cannot exceed the rows left to scan: with 1,000,000 rows, a selectivity of 0.1 and
    // 40,000 rows to scan, the estimate is 40,000 and not 100,000. clamp_row_est then makes it a
    // whole number of at least 1.
    double      sel = clauselist_selectivity(root, baserel->baserestrictinfo, 0, JOIN_INNER,
                                             nullptr);
    double      rows = Min(sel * ps->total_rows, Max(ps->scan_rows, 1.0));

    baserel->rows = clamp_row_est(rows);
}

// Number of processes among which the work is shared, with the leader counted for less the more
// workers it serves: 2 workers give 2 + 0.4 = 2.4, 3 give 3.1, and from 4 on the leader's share is
// no longer positive and is left out.
static double
parallel_divisor(int workers)
{
    double      d = workers;

    if (parallel_leader_participation)
    {
        double      lc = 1.0 - 0.3 * workers;

        if (lc > 0)
            d += lc;
    }
    return d;
}

// Costs a scan by the data left after pruning. Startup charges 10 per remaining file, and 100 more
// if remote, so 3 remote files cost 330 before any condition setup. Page cost is multiplied by 4
// for remote data, and CPU cost grows with the number of columns read.
static void
plan_costs(PlannerInfo *root, RelOptInfo *baserel, PqPlanState *ps, int workers,
           Cost *startup, Cost *total)
{
    QualCost    qc;
    double      pages = ps->bytes / BLCKSZ;
    int         files = ps->nfiles - ps->nfiles_pruned;

    cost_qual_eval(&qc, baserel->baserestrictinfo, root);
    *startup = 10.0 * files + qc.startup;
    if (ps->remote)
        *startup += 100.0 * files;
    double      io = pages * seq_page_cost * (ps->remote ? 4 : 1);
    double      cpu = (list_length(ps->attnos) * cpu_operator_cost * 0.5 + cpu_tuple_cost +
                       qc.per_tuple) * ps->scan_rows;

    // Page and CPU work is divided among the processes but startup is not. An I/O cost of 12,000
    // with 2 workers becomes 12,000 / 2.4 = 5,000.
    if (workers > 0)
    {
        double      d = parallel_divisor(workers);

        io /= d;
        cpu /= d;
    }
    *total = *startup + io + cpu;
}

static void
parquetGetForeignPaths(PlannerInfo *root, RelOptInfo *baserel, Oid foreigntableid)
{
    PqPlanState *ps = (PqPlanState *) baserel->fdw_private;
    Cost        startup,
                total;

    (void) foreigntableid;
    plan_costs(root, baserel, ps, 0, &startup, &total);
    add_path(baserel, (Path *) create_foreignscan_path(root, baserel, nullptr, baserel->rows, 0,
                                                       startup, total, NIL, nullptr, nullptr,
                                                       NIL, NIL));
    // Row groups are the unit handed out to processes, so with fewer than two left a parallel path
    // has nothing to share.
    int         remaining = ps->nrgs - ps->nrgs_skipped;

    if (baserel->consider_parallel && remaining > 1 && max_parallel_workers_per_gather > 0)
    {
        int         workers = compute_parallel_worker(baserel, ps->bytes / BLCKSZ, -1,
                                                      max_parallel_workers_per_gather);

        // Leaves at least one row group beyond one per worker: with 10 row groups of which 2 can
        // be skipped, 8 remain and at most 7 workers are planned.
        workers = Min(workers, remaining - 1);
        if (workers >= 1)
        {
            plan_costs(root, baserel, ps, workers, &startup, &total);
            // A partial path states the rows of one process, not of the whole scan: 240,000 rows
            // with 2 workers are given as 100,000.
            ForeignPath *p = create_foreignscan_path(root, baserel, nullptr,
                                                     baserel->rows / parallel_divisor(workers), 0,
                                                     startup, total, NIL, nullptr, nullptr, NIL,
                                                     NIL);

            // Being parallel-aware makes the executor call the shared memory callbacks below.
            // Without that each worker would return the full table, and rows would appear several
            // times.
            p->path.parallel_aware = true;
            p->path.parallel_safe = true;
            p->path.parallel_workers = workers;
            add_partial_path(baserel, (Path *) p);
        }
    }
}

static ForeignScan *
parquetGetForeignPlan(PlannerInfo *root, RelOptInfo *baserel, Oid foreigntableid,
                      ForeignPath *best_path, List *tlist, List *scan_clauses, Plan *outer_plan)
{
    PqPlanState *ps = (PqPlanState *) baserel->fdw_private;
    List       *exprs = NIL,
               *ints = NIL,
               *texts = NIL;
    ListCell   *lc;
    List       *dpc = deparse_context_for(get_rel_name(foreigntableid), foreigntableid);

    (void) root;
    (void) best_path;
    // Keeps the pushed conditions as well, since they only skip data; parquet_filter checks the
    // complete list for each row.
    scan_clauses = extract_actual_clauses(scan_clauses, false);
    foreach(lc, ps->pushed)
    {
        PqPushed   *p = (PqPushed *) lfirst(lc);
        int         ei = -1;

        if (p->valexpr)
        {
            ei = list_length(exprs);
            exprs = lappend(exprs, p->valexpr);
        }
        // One condition becomes two consecutive integer lists: attno, kind, strategy, procedure,
        // collation, and then is_float, valtype, index into exprs. parquetBeginForeignScan reads
        // them by position, so both places must change together. For x > 5 AND y IS NULL there are
        // four lists, one expression, and the indexes 0 and -1. OIDs pass through int and are cast
        // back when read.
        ints = lappend(ints, list_make5_int(p->attno, p->kind, p->strategy, (int) p->cmp_proc,
                                            (int) p->collation));
        ints = lappend(ints, list_make3_int(p->is_float, (int) p->valtype, ei));
        texts = lappend(texts, makeString(deparse_expression((Node *) p->clause, dpc, false,
                                                             false)));
    }
    List       *est = list_make4_int(ps->nfiles, ps->nfiles_pruned, ps->nrgs, ps->nrgs_skipped);
    // Must consist of nodes that can be copied and serialized, because plans are cached and sent
    // to parallel workers. The positions 0 to 4 are fixed: parquetBeginForeignScan picks them by
    // number.
    List       *priv = list_make5(ps->attnos, ps->colnames, ints, texts, est);

    // The value expressions travel as fdw_exprs, where the planner processes them like other plan
    // expressions; in the private list parameters would not be set up for execution.
    return make_foreignscan(tlist, scan_clauses, baserel->relid, exprs, priv, NIL, NIL,
                            outer_plan);
}

/* ---- execution ---- */

static bool
parquet_filter(void *arg, Datum *values, bool *nulls)
{
    // Called by the scan for a candidate row. The values and nulls arguments are unused because
    // parquetIterateForeignScan lets the scan write straight into the arrays of this slot.
    PqExecState *es = (PqExecState *) arg;
    ForeignScanState *node = es->node;
    TupleTableSlot *slot = node->ss.ss_ScanTupleSlot;
    ExprContext *ec = node->ss.ps.ps_ExprContext;

    (void) values;
    (void) nulls;
    ExecStoreVirtualTuple(slot);
    // Frees what the evaluation for the previous row allocated; otherwise memory would grow with
    // each rejected row, as many of them can pass within one executor call.
    ResetExprContext(ec);
    ec->ecxt_scantuple = slot;
    if (ExecQual(es->qual, ec))
        return true;
    // The executor no longer sees the condition, so rejected rows are counted here to keep "Rows
    // Removed by Filter" right in EXPLAIN ANALYZE.
    InstrCountFiltered1(node, 1);
    // The slot has to be empty again, as ExecStoreVirtualTuple expects that for the next
    // candidate. An accepted row stays stored.
    ExecClearTuple(slot);
    return false;
}

// Opens the scan over a given list of locations. The serial scan and the leader pass a freshly
// expanded list, a parallel-aware worker the leader's list from shared memory.
static void
start_scan(PqExecState *es, List *locs)
{
    ForeignScanState *node = es->node;

    es->scan = pq_scan_begin(es->tupdesc, es->attnos, es->colnames, locs, es->ro, es->quals,
                             es->nquals, node->ss.ps.ps_ExprContext);
    if (es->qual != nullptr)
    {
        ForeignScan *fs = (ForeignScan *) node->ss.ps.plan;
        Bitmapset  *attrs = nullptr;
        bool        whole;

        pull_varattnos((Node *) fs->scan.plan.qual, fs->scan.scanrelid, &attrs);
        whole = bms_is_member(0 - FirstLowInvalidHeapAttributeNumber, attrs);
        // Marks the columns the condition reads. These must have their values before
        // parquet_filter runs; a whole-row reference marks them all.
        for (int i = 0; i < es->scan->ncols; i++)
            es->scan->cols[i].filter_col = whole ||
                bms_is_member(es->scan->cols[i].attno - FirstLowInvalidHeapAttributeNumber, attrs);
        es->scan->filter = parquet_filter;
        es->scan->filter_arg = es;
    }
}

static void
parquetBeginForeignScan(ForeignScanState *node, int eflags)
{
    ForeignScan *fs = (ForeignScan *) node->ss.ps.plan;
    PqExecState *es = (PqExecState *) palloc0(sizeof(PqExecState));
    Oid         relid = RelationGetRelid(node->ss.ss_currentRelation);

    node->fdw_state = es;
    es->node = node;
    // Location and remote options are looked up again at execution, as the plan does not carry
    // them.
    get_table_options(relid, &es->spec, &es->hive, &es->ro);
    es->attnos = (List *) list_nth(fs->fdw_private, 0);
    es->colnames = (List *) list_nth(fs->fdw_private, 1);
    es->texts = (List *) list_nth(fs->fdw_private, 3);
    es->estimates = (List *) list_nth(fs->fdw_private, 4);
    es->tupdesc = RelationGetDescr(node->ss.ss_currentRelation);
    // Plain EXPLAIN needs the texts and estimates from the plan but no data, so it stops before
    // the location is expanded or a scan is opened.
    if (eflags & EXEC_FLAG_EXPLAIN_ONLY)
    {
        es->explain_only = true;
        return;
    }

    // Keeps the order of fdw_exprs, so the index stored with each condition also finds its
    // compiled expression.
    List       *exprs = ExecInitExprList(fs->fdw_exprs, (PlanState *) node);
    List       *ints = (List *) list_nth(fs->fdw_private, 2);

    // Each condition takes two lists, hence the division by 2.
    es->nquals = list_length(ints) / 2;
    es->quals = (PqQual *) palloc0(sizeof(PqQual) * Max(es->nquals, 1));
    for (int i = 0; i < es->nquals; i++)
    {
        List       *a = (List *) list_nth(ints, 2 * i);
        List       *b = (List *) list_nth(ints, 2 * i + 1);
        PqQual     *q = &es->quals[i];
        int         ei = list_nth_int(b, 2);

        q->attno = (int16) list_nth_int(a, 0);
        q->kind = (PqQualKind) list_nth_int(a, 1);
        q->strategy = list_nth_int(a, 2);
        q->cmp_proc = (Oid) list_nth_int(a, 3);
        q->collation = (Oid) list_nth_int(a, 4);
        q->is_float = list_nth_int(b, 0) != 0;
        q->valtype = (Oid) list_nth_int(b, 1);
        q->valexpr = ei >= 0 ? (ExprState *) list_nth(exprs, ei) : nullptr;
    }
    // Takes the condition away from the node so that ExecScan does not evaluate it a second time.
    // EXPLAIN still shows it, because that output comes from the plan. From here on start_scan
    // must install parquet_filter, or rows would go unchecked.
    if (node->ss.ps.qual != nullptr)
    {
        es->qual = node->ss.ps.qual;
        node->ss.ps.qual = nullptr;
    }
    // A worker running a scan that is not parallel-aware goes on and opens its own complete scan.
    if (IsParallelWorker() && fs->scan.plan.parallel_aware)
        return;                 /* the locations come from the shared area */
    start_scan(es, pq_expand(es->spec, es->ro, es->hive));
}

static TupleTableSlot *
parquetIterateForeignScan(ForeignScanState *node)
{
    PqExecState *es = (PqExecState *) node->fdw_state;
    TupleTableSlot *slot = node->ss.ss_ScanTupleSlot;

    ExecClearTuple(slot);
    // An empty slot tells the executor that there are no more rows.
    if (es->scan == nullptr)
        return slot;
    if (!pq_scan_next(es->scan, slot->tts_values, slot->tts_isnull))
    {
        // The filter works on this same slot, so it is cleared again to make sure that the end of
        // the scan is reported with an empty one.
        ExecClearTuple(slot);
        return slot;
    }
    // With a condition, parquet_filter has already stored the accepted row, and storing it twice
    // is not allowed. Without one the slot is still empty and is filled here.
    if (TTS_EMPTY(slot))
        ExecStoreVirtualTuple(slot);
    return slot;
}

// Restarts the scan of this process over the same locations. The shared state of a parallel scan
// is reset separately, by parquetReInitializeDSMForeignScan.
static void
parquetReScanForeignScan(ForeignScanState *node)
{
    PqExecState *es = (PqExecState *) node->fdw_state;

    if (es->scan)
        pq_scan_rescan(es->scan);
}

// Takes the figures for EXPLAIN ANALYZE once; later calls keep the first snapshot. Skipped pages
// are counted per reader and have to be added to the scan's own counters.
static void
save_counters(PqExecState *es)
{
    if (es->have_final || es->scan == nullptr)
        return;
    es->final = es->scan->cnt;
    for (int i = 0; i < es->scan->nreaders; i++)
        es->final.pages_skipped += es->scan->readers[i].pages_skipped;
    // The leader alone merges the shared counters, and this must happen while the shared memory is
    // still mapped, which is why it is called from the shutdown callback.
    if (es->scan->pstate && !IsParallelWorker())
        pq_parallel_collect(es->scan->pstate, &es->final);
    es->have_final = true;
}

static void
parquetEndForeignScan(ForeignScanState *node)
{
    PqExecState *es = (PqExecState *) node->fdw_state;

    if (es == nullptr || es->scan == nullptr)
        return;
    pq_scan_end(es->scan);
    // Makes a second call harmless and shows the other callbacks that the scan is gone.
    es->scan = nullptr;
}

// The executor calls this before it destroys the shared memory of a parallel query. The scan
// itself stays open until parquetEndForeignScan.
static void
parquetShutdownForeignScan(ForeignScanState *node)
{
    PqExecState *es = (PqExecState *) node->fdw_state;

    if (es)
        save_counters(es);
}

static void
parquetExplainForeignScan(ForeignScanState *node, ExplainState *es_)
{
    PqExecState *es = (PqExecState *) node->fdw_state;
    StringInfoData cols;
    ListCell   *lc;

    // The location goes through pq_redact before it is shown, as EXPLAIN output can be read by
    // users other than the one who set the option.
    ExplainPropertyText("Parquet Location", pq_redact(es->spec), es_);
    initStringInfo(&cols);
    foreach(lc, es->colnames)
        appendStringInfo(&cols, "%s%s", cols.len ? ", " : "", strVal(lfirst(lc)));
    ExplainPropertyText("Parquet Columns", cols.len ? cols.data : "(none, row count only)", es_);
    if (es->texts != NIL)
    {
        StringInfoData f;

        initStringInfo(&f);
        foreach(lc, es->texts)
            appendStringInfo(&f, "%s%s", f.len ? ", " : "", strVal(lfirst(lc)));
        ExplainPropertyText("Parquet Filter", f.data, es_);
    }
    bool        text = es_->format == EXPLAIN_FORMAT_TEXT;

    // With ANALYZE the counted figures are shown: the snapshot if one was taken, otherwise the
    // live counters of this process.
    if (es_->analyze && (es->have_final || es->scan))
    {
        PqScanCounters c;

        if (es->have_final)
            c = es->final;
        else
            c = es->scan->cnt;
        // Both kinds of skipping are contained in the total: of 20 row groups, with 12 skipped by
        // statistics and 3 by page index, 5 were read.
        long long   read = c.row_groups - c.rg_skipped_stats - c.rg_skipped_pages;

        // Text output joins figures and leaves out some, such as zero skipped pages; the
        // structured formats give each figure its own key regardless of its value, so that
        // programs find a stable set.
        if (text)
        {
            ExplainPropertyText("Parquet Files",
                                psprintf("%lld read, %lld pruned", (long long) c.files,
                                         (long long) c.files_pruned), es_);
            ExplainPropertyText("Parquet Row Groups",
                                psprintf("%lld read, %lld skipped by statistics, %lld by page index",
                                         read, (long long) c.rg_skipped_stats,
                                         (long long) c.rg_skipped_pages), es_);
            if (c.pages_skipped > 0)
                ExplainPropertyInteger("Parquet Pages Skipped", nullptr, c.pages_skipped, es_);
            if (es_->verbose)
            {
                ExplainPropertyInteger("Parquet Bytes Read", nullptr, c.bytes_read, es_);
                ExplainPropertyInteger("Parquet Read Requests", nullptr, c.requests, es_);
            }
        }
        else
        {
            ExplainPropertyInteger("Parquet Files Read", nullptr, c.files, es_);
            ExplainPropertyInteger("Parquet Files Pruned", nullptr, c.files_pruned, es_);
            ExplainPropertyInteger("Parquet Row Groups Read", nullptr, read, es_);
            ExplainPropertyInteger("Parquet Row Groups Skipped By Statistics", nullptr,
                                   c.rg_skipped_stats, es_);
            ExplainPropertyInteger("Parquet Row Groups Skipped By Page Index", nullptr,
                                   c.rg_skipped_pages, es_);
            ExplainPropertyInteger("Parquet Pages Skipped", nullptr, c.pages_skipped, es_);
            ExplainPropertyInteger("Parquet Bytes Read", nullptr, c.bytes_read, es_);
            ExplainPropertyInteger("Parquet Read Requests", nullptr, c.requests, es_);
        }
    }
    else if (!es_->analyze)
    {
        // The order is that of the est list made in parquetGetForeignPlan. The first number
        // includes the pruned files: "8 (3 pruned at planning)" leaves 5 to read.
        int         nf = list_nth_int(es->estimates, 0),
                    nfp = list_nth_int(es->estimates, 1),
                    nr = list_nth_int(es->estimates, 2),
                    nrs = list_nth_int(es->estimates, 3);

        if (text)
        {
            ExplainPropertyText("Parquet Files", psprintf("%d (%d pruned at planning)", nf, nfp),
                                es_);
            ExplainPropertyText("Parquet Row Groups",
                                psprintf("%d (%d skippable by statistics at planning)", nr, nrs),
                                es_);
        }
        else
        {
            ExplainPropertyInteger("Parquet Files", nullptr, nf, es_);
            ExplainPropertyInteger("Parquet Files Pruned At Planning", nullptr, nfp, es_);
            ExplainPropertyInteger("Parquet Row Groups", nullptr, nr, es_);
            ExplainPropertyInteger("Parquet Row Groups Skippable At Planning", nullptr, nrs, es_);
        }
    }
}

/* ---- parallel ---- */

static bool
parquetIsForeignScanParallelSafe(PlannerInfo *root, RelOptInfo *rel, RangeTblEntry *rte)
{
    (void) root;
    (void) rel;
    (void) rte;
    // Allows the planner to set consider_parallel, which parquetGetForeignPaths tests. Conditions
    // and output expressions are checked for parallel safety by the planner itself.
    return true;
}

static Size
parquetEstimateDSMForeignScan(ForeignScanState *node, ParallelContext *pcxt)
{
    PqExecState *es = (PqExecState *) node->fdw_state;

    (void) pcxt;
    // Runs in the leader after parquetBeginForeignScan, so the scan whose size is asked for
    // already exists.
    return pq_parallel_size(es->scan);
}

static void
parquetInitializeDSMForeignScan(ForeignScanState *node, ParallelContext *pcxt, void *coordinate)
{
    PqExecState *es = (PqExecState *) node->fdw_state;

    (void) pcxt;
    pq_parallel_init(es->scan, (PqParallelState *) coordinate);
}

static void
parquetReInitializeDSMForeignScan(ForeignScanState *node, ParallelContext *pcxt, void *coordinate)
{
    (void) node;
    (void) pcxt;
    // Used when a Gather node is run again: the same shared memory is set back and not laid out
    // anew.
    pq_parallel_reset((PqParallelState *) coordinate);
}

static void
parquetInitializeWorkerForeignScan(ForeignScanState *node, shm_toc *toc, void *coordinate)
{
    PqExecState *es = (PqExecState *) node->fdw_state;
    PqParallelState *ps = (PqParallelState *) coordinate;

    (void) toc;
    // Uses the leader's list of files. Expanding the location again could find other files if the
    // directory has changed, and the processes would no longer agree on the units they share. The
    // scan has to exist before it can be attached.
    start_scan(es, pq_parallel_locations(ps));
    pq_parallel_attach(es->scan, ps);
}

/* ---- ANALYZE ---- */

static int
parquet_acquire_sample_rows(Relation rel, int elevel, HeapTuple *rows, int targrows,
                            double *totalrows, double *totaldeadrows)
{
    // Reads all columns that are not dropped and keeps a uniform sample of at most targrows rows
    // by reservoir sampling; returns how many entries of rows are filled.
    Oid         relid = RelationGetRelid(rel);
    TupleDesc   tupdesc = RelationGetDescr(rel);
    char       *spec;
    int         hive;
    PqRemoteOpts *ro;
    List       *attnos = NIL,
               *names = NIL;

    get_table_options(relid, &spec, &hive, &ro);
    for (int i = 0; i < tupdesc->natts; i++)
    {
        Form_pg_attribute att = TupleDescAttr(tupdesc, i);

        if (att->attisdropped)
            continue;
        attnos = lappend_int(attnos, att->attnum);
        names = lappend(names, makeString(column_source_name(relid, att->attnum)));
    }
    List       *locs = pq_expand(spec, ro, hive);
    PqScan     *scan = pq_scan_begin(tupdesc, attnos, names, locs, ro, nullptr, 0, nullptr);
    PqScanEstimate est;

    pq_scan_estimate(scan, &est);
    pq_scan_rescan(scan);
    // Large tables are thinned out to about 50 candidates per wanted row: with targrows 30,000 the
    // limit is 1,500,000, so a table of 6,000,000 rows gets a probability of 0.25. Smaller ones
    // leave sample_prob untouched.
    if (50.0 * targrows < est.total_rows)
        scan->sample_prob = 50.0 * targrows / est.total_rows;

    Datum      *values = (Datum *) palloc(sizeof(Datum) * tupdesc->natts);
    bool       *nulls = (bool *) palloc(sizeof(bool) * tupdesc->natts);
    int         numrows = 0;
    double      seen = 0,
                rowstoskip = -1;
    ReservoirStateData rstate;

    reservoir_init_selection_state(&rstate, targrows);
    while (pq_scan_next(scan, values, nulls))
    {
        // Lets ANALYZE react to cancel requests and keep to the cost-based delay during a long
        // read.
        vacuum_delay_point(true);
        if (numrows < targrows)
            rows[numrows++] = heap_form_tuple(tupdesc, values, nulls);
        else
        {
            // Once the reservoir is full, a random number of rows is passed over before the next
            // replacement. If 2 is drawn, this row and the next are passed over, the third
            // replaces an entry, and the counter falls to -1, which calls for a new draw.
            if (rowstoskip < 0)
                rowstoskip = reservoir_get_next_S(&rstate, seen, targrows);
            if (rowstoskip <= 0)
            {
                // The random fraction lies strictly between 0 and 1, so k falls within 0 to
                // targrows - 1. The tuple it points to is freed before it is replaced.
                int         k = (int) (targrows * sampler_random_fract(&rstate.randstate));

                heap_freetuple(rows[k]);
                rows[k] = heap_form_tuple(tupdesc, values, nulls);
            }
            rowstoskip -= 1;
        }
        seen += 1;
    }
    // The total reported next is the estimate for the whole table, not the number of rows seen,
    // which is smaller when sample_prob thins the read.
    pq_scan_end(scan);
    *totalrows = est.total_rows;
    *totaldeadrows = 0;
    ereport(elevel,
            (errmsg("\"%s\": sampled %.0f of %.0f rows from %d Parquet files",
                    RelationGetRelationName(rel), seen, est.total_rows, list_length(locs))));
    return numrows;
}

static bool
parquetAnalyzeForeignTable(Relation relation, AcquireSampleRowsFunc *func, BlockNumber *totalpages)
{
    Oid         relid = RelationGetRelid(relation);
    char       *spec;
    int         hive;
    PqRemoteOpts *ro;
    TupleDesc   tupdesc = RelationGetDescr(relation);
    // Both lists stay empty: only the size is wanted here, and the rows are read later by
    // parquet_acquire_sample_rows.
    List       *attnos = NIL,
               *names = NIL;

    get_table_options(relid, &spec, &hive, &ro);
    List       *locs = pq_expand(spec, ro, hive);
    PqScan     *scan = pq_scan_begin(tupdesc, attnos, names, locs, ro, nullptr, 0, nullptr);
    PqScanEstimate est;

    pq_scan_estimate(scan, &est);
    pq_scan_end(scan);
    // Adding 1 keeps an empty table from being reported as zero pages: 20,000 bytes in 8192-byte
    // blocks give 3.44, cut to 3. The value is capped before the cast, because a double too large
    // for BlockNumber cannot be converted.
    double      pages = est.file_bytes / BLCKSZ + 1;

    *totalpages = pages > MaxBlockNumber ? MaxBlockNumber : (BlockNumber) pages;
    *func = parquet_acquire_sample_rows;
    return true;
}

/* ---- IMPORT FOREIGN SCHEMA ---- */

static char *
table_name_for(const char *loc)
{
    char       *s = pstrdup(loc);
    size_t      n = strlen(s);

    while (n > 0 && s[n - 1] == '/')
        s[--n] = '\0';
    for (;;)
    {
        char       *slash = strrchr(s, '/');
        char       *comp = slash ? slash + 1 : s;

        // An empty component, as left by a doubled slash, is passed over just like one with
        // wildcards.
        if (comp[0] != '\0' && strpbrk(comp, "*?[") == nullptr)
        {
            s = pstrdup(comp);
            break;
        }
        if (slash == nullptr)
        {
            s[0] = '\0';
            break;
        }
        *slash = '\0';
    }
    // The length is taken anew because s has been shortened or replaced. A name that is nothing
    // but the suffix becomes empty and gets the fallback name.
    n = strlen(s);
    if (n >= 8 && pg_strcasecmp(s + n - 8, ".parquet") == 0)
        s[n - 8] = '\0';
    if (s[0] == '\0')
        return pstrdup("parquet_table");
    return s;
}

// Builds the DDL from the footer of the first file only; the other locations serve to choose the
// types of the partition columns. Returns a string allocated in the current memory context.
static char *
create_table_sql(const char *local_schema, const char *server, const char *table,
                 const char *loc, int hive, PqRemoteOpts *ro)
{
    List       *locs = pq_expand(loc, ro, hive);
    PqLocation *first = (PqLocation *) linitial(locs);
    PqSource   *src = pq_source_open(first, ro, nullptr);
    PqFileMeta *fm = pq_meta_get(src, nullptr);
    StringInfoData s;
    bool        any = false;

    initStringInfo(&s);
    appendStringInfo(&s, "CREATE FOREIGN TABLE %s.%s (", quote_identifier(local_schema),
                     quote_identifier(table));
    for (int i = 0; i < fm->nfields; i++)
    {
        PqField    *f = &fm->fields[i];
        bool        is_part = false;

        // A file column that has the name of a partition key is left out here, compared without
        // regard to case, since the loop below adds the key and the column would otherwise be
        // declared twice.
        for (int k = 0; k < first->npart; k++)
            if (pg_strcasecmp(first->part_keys[k], f->name) == 0)
                is_part = true;
        if (is_part)
            continue;
        appendStringInfo(&s, "%s%s %s", any ? ", " : "", quote_identifier(f->name),
                         pq_type_sql(f->typid, f->typmod));
        // PostgreSQL cuts identifiers to NAMEDATALEN - 1 bytes, 63 by default. The full name is
        // kept in column_name so that column_source_name can still find the column in the file.
        if (strlen(f->name) > NAMEDATALEN - 1)
            appendStringInfo(&s, " OPTIONS (column_name %s)", quote_literal_cstr(f->name));
        any = true;
    }
    for (int k = 0; k < first->npart; k++)
    {
        appendStringInfo(&s, "%s%s %s", any ? ", " : "", quote_identifier(first->part_keys[k]),
                         pq_partition_type(locs, first->part_keys[k]));
        any = true;
    }
    // Stores the location as given and not the expanded files, so a pattern or directory is
    // expanded anew when the table is planned or scanned.
    appendStringInfo(&s, ") SERVER %s OPTIONS (filename %s", quote_identifier(server),
                     quote_literal_cstr(loc));
    // Auto is the default of get_table_options and needs no option.
    if (hive != -1)
        appendStringInfo(&s, ", hive_partitioning %s", hive ? "'true'" : "'false'");
    appendStringInfoChar(&s, ')');
    // The metadata came from the source, so it is released before the source is closed.
    pq_meta_release(fm);
    pq_source_close(src);
    return s.data;
}

static int
cstr_cmp(const ListCell *a, const ListCell *b)
{
    return strcmp((char *) lfirst(a), (char *) lfirst(b));
}

static List *
parquetImportForeignSchema(ImportForeignSchemaStmt *stmt, Oid serverOid)
{
    // The remote schema name serves as location unless the filename option replaces it, which
    // helps where a path is too long for an identifier.
    char       *loc = stmt->remote_schema;
    char       *table = nullptr;
    int         hive = -1;
    ListCell   *lc;
    List       *out = NIL;
    ForeignServer *fs = GetForeignServer(serverOid);

    foreach(lc, stmt->options)
    {
        DefElem    *d = (DefElem *) lfirst(lc);

        if (strcmp(d->defname, "filename") == 0)
            loc = defGetString(d);
        else if (strcmp(d->defname, "table_name") == 0)
            table = defGetString(d);
        else if (strcmp(d->defname, "hive_partitioning") == 0)
            hive = parse_hive(defGetString(d));
        else
            ereport(ERROR,
                    (errcode(ERRCODE_FDW_INVALID_OPTION_NAME),
                     errmsg("invalid option \"%s\"", d->defname),
                     errhint("Valid options are filename, table_name and hive_partitioning.")));
    }
    // Checked before a file or directory is touched, so that a user without the privilege cannot
    // learn from the outcome what exists.
    if (!may_read_server_files())
        ereport(ERROR,
                (errcode(ERRCODE_INSUFFICIENT_PRIVILEGE),
                 errmsg("only superuser or a role with privileges of the pg_read_server_files role may import filecrane foreign tables")));
    PqRemoteOpts *ro = (PqRemoteOpts *) palloc0(sizeof(PqRemoteOpts));

    if (pq_is_url(loc))
    {
        UserMapping *um = pq_user_mapping(serverOid);

        if (um)
            pq_remote_opts_from_list(um->options, ro);
        pq_remote_opts_from_list(fs->options, ro);
    }
    // A table name given explicitly means one table over the whole location, even if that is a
    // directory with several entries.
    if (table != nullptr)
        return list_make1(create_table_sql(stmt->local_schema, fs->servername, table, loc, hive, ro));

    struct stat st;

    // Only an absolute local directory without wildcards is split into one table per entry. URLs,
    // patterns and single files fall through to the single table at the end.
    if (!pq_is_url(loc) && loc[0] == '/' && strpbrk(loc, "*?[") == nullptr &&
        stat(loc, &st) == 0 && S_ISDIR(st.st_mode))
    {
        pq_check_local_allowed(loc);
        DIR        *d = AllocateDir(loc);
        struct dirent *de;
        List       *paths = NIL;
        size_t      n = strlen(loc);
        const char *sep = (n > 0 && loc[n - 1] == '/') ? "" : "/";

        if (d == nullptr)
            ereport(ERROR,
                    (errcode_for_file_access(),
                     errmsg("could not open directory \"%s\": %m", loc)));
        while ((de = ReadDir(d, loc)) != nullptr)
        {
            // Covers "." and ".." as well as hidden entries and those with a leading underscore,
            // by custom markers and metadata such as _SUCCESS.
            if (de->d_name[0] == '.' || de->d_name[0] == '_')
                continue;
            char       *p = psprintf("%s%s%s", loc, sep, de->d_name);
            struct stat es;

            // An entry that vanished meanwhile or is a dangling link is passed over and does not
            // fail the whole import.
            if (stat(p, &es) != 0)
                continue;
            size_t      nl = strlen(de->d_name);

            if (S_ISDIR(es.st_mode) ||
                (S_ISREG(es.st_mode) && nl > 8 && pg_strcasecmp(de->d_name + nl - 8, ".parquet") == 0))
                paths = lappend(paths, p);
        }
        FreeDir(d);
        // Directory order is arbitrary; sorting by bytes makes repeated imports produce the
        // statements in the same order.
        list_sort(paths, cstr_cmp);
        foreach(lc, paths)
        {
            char       *p = (char *) lfirst(lc);

            // A subdirectory without Parquet files yields no table, as there would be no footer to
            // take columns from.
            if (pq_has_parquet_files(p))
                out = lappend(out, create_table_sql(stmt->local_schema, fs->servername,
                                                    table_name_for(p), p, hive, ro));
        }
        return out;
    }
    return list_make1(create_table_sql(stmt->local_schema, fs->servername, table_name_for(loc), loc,
                                       hive, ro));
}

Datum
filecrane_fdw_handler(PG_FUNCTION_ARGS)
{
    // makeNode zeroes the struct, so callbacks not set here stay null. With no insert, update or
    // delete callbacks PostgreSQL treats the tables as read-only.
    FdwRoutine *r = makeNode(FdwRoutine);

    (void) fcinfo;
    r->GetForeignRelSize = parquetGetForeignRelSize;
    r->GetForeignPaths = parquetGetForeignPaths;
    r->GetForeignPlan = parquetGetForeignPlan;
    r->BeginForeignScan = parquetBeginForeignScan;
    r->IterateForeignScan = parquetIterateForeignScan;
    r->ReScanForeignScan = parquetReScanForeignScan;
    r->EndForeignScan = parquetEndForeignScan;
    r->ExplainForeignScan = parquetExplainForeignScan;
    r->AnalyzeForeignTable = parquetAnalyzeForeignTable;
    r->ImportForeignSchema = parquetImportForeignSchema;
    r->IsForeignScanParallelSafe = parquetIsForeignScanParallelSafe;
    r->EstimateDSMForeignScan = parquetEstimateDSMForeignScan;
    r->InitializeDSMForeignScan = parquetInitializeDSMForeignScan;
    r->ReInitializeDSMForeignScan = parquetReInitializeDSMForeignScan;
    r->InitializeWorkerForeignScan = parquetInitializeWorkerForeignScan;
    r->ShutdownForeignScan = parquetShutdownForeignScan;
    PG_RETURN_POINTER(r);
}
