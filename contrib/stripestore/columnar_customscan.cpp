/*
 * columnar_customscan.cpp: the ColumnarScan custom scan, which replaces the
 * sequential scan of columnar tables, reads only the columns the query
 * needs and hands the reader skip keys built from simple comparisons.
 *
 * Skip keys only save reading: every qual stays on the plan node and is
 * evaluated on each returned row, so a wrong bound can cost time but never
 * change a result.
 */
#include "stripestore.h"

extern "C" {
#include "access/nbtree.h"
#include "access/parallel.h"
#include "access/table.h"
#include "catalog/pg_am.h"
#include "catalog/pg_class.h"
#include "commands/defrem.h"
#include "commands/explain.h"
#include "commands/explain_format.h"
#include "commands/explain_state.h"
#include "executor/executor.h"
#include "miscadmin.h"
#include "nodes/extensible.h"
#include "nodes/makefuncs.h"
#include "nodes/nodeFuncs.h"
#include "optimizer/clauses.h"
#include "optimizer/cost.h"
#include "optimizer/optimizer.h"
#include "optimizer/pathnode.h"
#include "optimizer/paths.h"
#include "optimizer/restrictinfo.h"
#include "parser/parsetree.h"
#include "utils/builtins.h"
#include "utils/datum.h"
#include "utils/lsyscache.h"
#include "utils/memutils.h"
#include "utils/rel.h"
#include "utils/ruleutils.h"
#include "utils/spccache.h"
}

namespace {

// Plans and runs scans of columnar tables as a custom scan node. The pathlist hook, which calls
// the hook saved here first, replaces sequential scan paths with a ColumnarScan path;
// columnar_plan_path stores the needed columns and the usable quals in the plan. At execution
// columnar_begin turns those quals into key templates, and setup_read evaluates their values and
// passes keys and columns to the reader whenever a scan is opened or restarted. In a parallel scan
// the leader and the workers share a scan descriptor and one counter of removed chunk groups.
set_rel_pathlist_hook_type prev_set_rel_pathlist_hook = NULL;

// The part of a skip key that stays fixed for the whole execution; the comparison value is filled
// in by setup_read. Length and by-value flag describe the value's type, which may differ from the
// column's, as with an integer column compared to a bigint.
struct KeyTemplate
{
	ColumnarSkipKey key;
	int16		vtyplen;
	bool		vtypbyval;
};

struct ColumnarScanState
{
	// Must stay the first member, because the executor's CustomScanState pointer is cast to this
	// struct and back.
	CustomScanState css;
	TableScanDesc scan;
	bool	   *needed;
	int			natts;
	List	   *quals;
	KeyTemplate *keys;
	// Runs parallel to keys: entry k computes the value for keys[k]. Only the first nkeys entries
	// of either array are filled.
	ExprState **value_states;
	int		   *key_qual;
	int			nkeys;
	uint64		removed_total;
	// Once set, removed_total holds the final figure from shared memory, and the scan's own
	// counter must no longer replace it.
	bool		have_shared_total;
	pg_atomic_uint64 *shared_removed;
	ParallelTableScanDesc pscan;
};

struct ColumnarSharedState
{
	pg_atomic_uint64 removed;
};

// Offset of the parallel scan descriptor behind the counter. It must cover ColumnarSharedState,
// and the estimate, the leader and the workers must all use the same value.
constexpr Size SHARED_HEADER = 8;

Plan	   *columnar_plan_path(PlannerInfo *root, RelOptInfo *rel, CustomPath *best_path, List *tlist,
							   List *clauses, List *custom_plans);
Node	   *columnar_create_state(CustomScan *cscan);
void		columnar_begin(CustomScanState *node, EState *estate, int eflags);
TupleTableSlot *columnar_exec(CustomScanState *node);
void		columnar_end(CustomScanState *node);
void		columnar_rescan(CustomScanState *node);
Size		columnar_estimate_dsm(CustomScanState *node, ParallelContext *pcxt);
void		columnar_init_dsm(CustomScanState *node, ParallelContext *pcxt, void *coordinate);
void		columnar_reinit_dsm(CustomScanState *node, ParallelContext *pcxt, void *coordinate);
void		columnar_init_worker(CustomScanState *node, shm_toc *toc, void *coordinate);
void		columnar_shutdown(CustomScanState *node);
void		columnar_explain(CustomScanState *node, List *ancestors, ExplainState *es);

const CustomPathMethods columnar_path_methods = {
	.CustomName = "ColumnarScan",
	.PlanCustomPath = columnar_plan_path,
	.ReparameterizeCustomPathByChild = NULL,
};

const CustomScanMethods columnar_scan_methods = {
	.CustomName = "ColumnarScan",
	.CreateCustomScanState = columnar_create_state,
};

const CustomExecMethods columnar_exec_methods = {
	.CustomName = "ColumnarScan",
	.BeginCustomScan = columnar_begin,
	.ExecCustomScan = columnar_exec,
	.EndCustomScan = columnar_end,
	.ReScanCustomScan = columnar_rescan,
	.MarkPosCustomScan = NULL,
	.RestrPosCustomScan = NULL,
	.EstimateDSMCustomScan = columnar_estimate_dsm,
	.InitializeDSMCustomScan = columnar_init_dsm,
	.ReInitializeDSMCustomScan = columnar_reinit_dsm,
	.InitializeWorkerCustomScan = columnar_init_worker,
	.ShutdownCustomScan = columnar_shutdown,
	.ExplainCustomScan = columnar_explain,
};

// A RelabelType changes only the type label and not the stored value, so a column beneath one can
// still be recognised.
Node *
strip_relabel(Node *n)
{
	while (n && IsA(n, RelabelType))
		n = (Node *) ((RelabelType *) n)->arg;
	return n;
}

// Decides whether a clause has the form column-operator-value and can serve as a skip key. The
// outputs are complete only when it returns true; *value may already be set on a false return. It
// runs at plan time to pick the quals and again in columnar_begin, because the plan keeps only the
// expressions and not these derived facts.
bool
analyze_qual(Expr *clause, Index varno, AttrNumber *attno, Oid *opno, Expr **value, Oid *opfamily,
			 int *strategy, Oid *coltype)
{
	if (!IsA(clause, OpExpr))
		return false;
	OpExpr	   *op = (OpExpr *) clause;

	if (list_length(op->args) != 2)
		return false;
	Node	   *l = strip_relabel((Node *) linitial(op->args));
	Node	   *r = strip_relabel((Node *) lsecond(op->args));
	Var		   *var;
	Oid			oper = op->opno;

	if (IsA(l, Var) && ((Var *) l)->varno == (int) varno && ((Var *) l)->varlevelsup == 0)
	{
		var = (Var *) l;
		*value = (Expr *) lsecond(op->args);
	}
	else if (IsA(r, Var) && ((Var *) r)->varno == (int) varno && ((Var *) r)->varlevelsup == 0)
	{
		var = (Var *) r;
		*value = (Expr *) linitial(op->args);
		// The column must end up on the left, so the operator is swapped for its commutator: 5 < x
		// is handled as x > 5. Without a commutator the clause is not usable.
		oper = get_commutator(oper);
		if (!OidIsValid(oper))
			return false;
	}
	else
		return false;
	// Whole-row references have number 0 and system columns are negative; neither is a single
	// stored user column.
	if (var->varattno <= 0)
		return false;
	// The value is computed once when a scan starts, not per row, so it must not depend on a
	// column, change between calls or need a subplan.
	if (contain_vars_of_level((Node *) *value, 0) || contain_volatile_functions((Node *) *value) ||
		contain_subplans((Node *) *value))
		return false;
	Oid			opclass = GetDefaultOpClass(var->vartype, BTREE_AM_OID);

	if (!OidIsValid(opclass))
		return false;
	Oid			family = get_opclass_family(opclass);
	int			strat;
	Oid			lefttype,
				righttype;

	if (!op_in_opfamily(oper, family))
		return false;
	get_op_opfamily_properties(oper, family, false, &strat, &lefttype, &righttype);
	// Strategies 1 to 5 are btree's <, <=, =, >= and >. The operator must also take the column's
	// exact type on its left, since a key compares column values without conversion.
	if (strat < 1 || strat > 5 || lefttype != var->vartype)
		return false;
	// Another collation may sort the same strings differently, so bounds ordered one way would
	// prove nothing about a comparison made the other way.
	if (OidIsValid(var->varcollid) && var->varcollid != op->inputcollid)
		return false;
	// Equality is checked as a range: x = 5 needs both x <= 5 and x >= 5, so the operator family
	// must offer both for this pair of types.
	if (strat == BTEqualStrategyNumber &&
		(!OidIsValid(get_opfamily_member(family, lefttype, righttype, BTLessEqualStrategyNumber)) ||
		 !OidIsValid(get_opfamily_member(family, lefttype, righttype, BTGreaterEqualStrategyNumber))))
		return false;
	*attno = var->varattno;
	*opno = oper;
	*opfamily = family;
	*strategy = strat;
	*coltype = var->vartype;
	return true;
}

// Adds a charge per row fetched by row address, so that such paths compete fairly with the
// columnar scan. For 1000 rows an index scan costs 250 more and a bitmap heap scan 20 more; other
// path types are unchanged.
void
penalize_tid_fetches(Path *path)
{
	if (path->pathtype == T_IndexScan || path->pathtype == T_IndexOnlyScan)
		path->total_cost += 0.25 * path->rows;
	else if (path->pathtype == T_BitmapHeapScan)
		path->total_cost += 0.02 * path->rows;
}

// Builds the serial path when workers is 0 and a partial, parallel-aware path otherwise. The cost
// is CPU work over all the table's tuples plus page reads scaled to the share of columns needed.
Path *
create_columnar_path(PlannerInfo *root, RelOptInfo *rel, int workers)
{
	CustomPath *cpath = makeNode(CustomPath);
	Path	   *path = &cpath->path;

	path->pathtype = T_CustomScan;
	path->parent = rel;
	path->pathtarget = rel->reltarget;
	path->param_info = get_baserel_parampathinfo(root, rel, rel->lateral_relids);
	path->parallel_aware = workers > 0;
	path->parallel_safe = rel->consider_parallel;
	path->parallel_workers = workers;
	path->pathkeys = NIL;
	cpath->flags = 0;
	cpath->methods = &columnar_path_methods;

	Bitmapset  *attrs = NULL;

	pull_varattnos((Node *) rel->reltarget->exprs, rel->relid, &attrs);
	foreach_ptr(RestrictInfo, ri, rel->baserestrictinfo)
		pull_varattnos((Node *) ri->clause, rel->relid, &attrs);
	int			natts = rel->max_attr;
	int			nneeded = 0;

	// pull_varattnos stores attribute numbers shifted by FirstLowInvalidHeapAttributeNumber so
	// that negative ones fit in the set. Shifted number 0 is a whole-row reference, which needs
	// every column.
	if (bms_is_member(0 - FirstLowInvalidHeapAttributeNumber, attrs))
		nneeded = natts;
	else
	{
		int			x = -1;

		while ((x = bms_next_member(attrs, x)) >= 0)
			if (x + FirstLowInvalidHeapAttributeNumber > 0)
				nneeded++;
	}
	QualCost	qcost;
	double		rows;

	// A parameterized path also checks the clauses that come with its parameters, so their cost is
	// added and their smaller row estimate is used.
	if (path->param_info)
	{
		cost_qual_eval(&qcost, path->param_info->ppi_clauses, root);
		qcost.startup += rel->baserestrictcost.startup;
		qcost.per_tuple += rel->baserestrictcost.per_tuple;
		rows = path->param_info->ppi_rows;
	}
	else
	{
		qcost = rel->baserestrictcost;
		rows = rel->rows;
	}
	double		spc_seq_page_cost;

	get_tablespace_page_costs(rel->reltablespace, NULL, &spc_seq_page_cost);
	Cost		cpu_run_cost = (cpu_tuple_cost + qcost.per_tuple) * rel->tuples;
	// Reading 2 of 10 columns charges a fifth of the pages. A query that needs no column, such as
	// a bare count, is still charged for one.
	double		fraction = natts <= 0 ? 1.0 : (double) Max(nneeded, 1) / (double) natts;
	Cost		disk_run_cost = spc_seq_page_cost * rel->pages * fraction;

	if (workers > 0)
	{
		// The leader helps less the more workers it has to serve. With 2 workers it counts as 0.4,
		// giving a divisor of 2.4; with 4 its share would be negative, so the divisor stays 4.
		// Only CPU cost and rows are divided, not the page reads.
		double		divisor = workers;
		double		leader = 1.0 - 0.3 * workers;

		if (parallel_leader_participation && leader > 0)
			divisor += leader;
		cpu_run_cost /= divisor;
		rows = clamp_row_est(rows / divisor);
	}
	path->rows = rows;
	path->startup_cost = qcost.startup + path->pathtarget->cost.startup;
	path->total_cost = path->startup_cost + cpu_run_cost + disk_run_cost +
		path->pathtarget->cost.per_tuple * rows;
	return path;
}

void
columnar_set_rel_pathlist(PlannerInfo *root, RelOptInfo *rel, Index rti, RangeTblEntry *rte)
{
	if (prev_set_rel_pathlist_hook)
		prev_set_rel_pathlist_hook(root, rel, rti, rte);
	// Leaves alone anything that is not a plain scan of one stored table: sampling, other relation
	// kinds and inheritance parents, whose children are planned separately. With the setting off,
	// the sequential scan paths stay as they were.
	if (!columnar_enable_custom_scan || rte->rtekind != RTE_RELATION || rte->tablesample != NULL ||
		(rte->relkind != RELKIND_RELATION && rte->relkind != RELKIND_MATVIEW) ||
		(rel->reloptkind != RELOPT_BASEREL && rel->reloptkind != RELOPT_OTHER_MEMBER_REL) || rte->inh)
		return;
	Relation	r = RelationIdGetRelation(rte->relid);

	if (!RelationIsValid(r))
		return;
	bool		columnar = columnar_is_columnar_rel(r);

	RelationClose(r);
	if (!columnar)
		return;
	List	   *paths = rel->pathlist;
	List	   *partial = rel->partial_pathlist;

	// Both lists are rebuilt from empty because add_path compares costs, and the penalty changes
	// them. Surviving paths have to be weighed again, against each other and against the new path.
	rel->pathlist = NIL;
	rel->partial_pathlist = NIL;
	foreach_ptr(Path, p, paths)
	{
		if (p->pathtype == T_SeqScan)
			continue;
		penalize_tid_fetches(p);
		add_path(rel, p);
	}
	foreach_ptr(Path, p, partial)
	{
		if (p->pathtype == T_SeqScan)
			continue;
		penalize_tid_fetches(p);
		add_partial_path(rel, p);
	}
	add_path(rel, create_columnar_path(root, rel, 0));
	// Partial paths cannot depend on lateral references to other relations, so such a scan gets
	// only the serial path.
	if (columnar_enable_parallel_scan && rel->consider_parallel && bms_is_empty(rel->lateral_relids) &&
		max_parallel_workers_per_gather > 0)
	{
		int			workers = compute_parallel_worker(rel, rel->pages, -1, max_parallel_workers_per_gather);

		if (workers > 0)
			add_partial_path(rel, create_columnar_path(root, rel, workers));
	}
}

Plan *
columnar_plan_path(PlannerInfo *, RelOptInfo *rel, CustomPath *best_path, List *tlist, List *clauses, List *)
{
	CustomScan *cscan = makeNode(CustomScan);
	List	   *quals = extract_actual_clauses(clauses, false);

	cscan->scan.plan.targetlist = tlist;
	// All the quals stay here for the executor to check on each row; custom_exprs below only
	// repeats the ones that can give a skip key.
	cscan->scan.plan.qual = quals;
	cscan->scan.scanrelid = rel->relid;
	cscan->flags = best_path->flags;
	cscan->methods = &columnar_scan_methods;
	Bitmapset  *attrs = NULL;

	// The columns come from the target list, the relation's own output and the quals together. One
	// missed here would not be requested from the reader.
	pull_varattnos((Node *) tlist, rel->relid, &attrs);
	pull_varattnos((Node *) rel->reltarget->exprs, rel->relid, &attrs);
	pull_varattnos((Node *) quals, rel->relid, &attrs);
	List	   *needed = NIL;

	// The list carries column numbers counted from 1, and a single 0 stands for all columns;
	// columnar_begin decodes the same convention.
	if (bms_is_member(0 - FirstLowInvalidHeapAttributeNumber, attrs))
		needed = list_make1_int(0);
	else
	{
		int			x = -1;

		while ((x = bms_next_member(attrs, x)) >= 0)
		{
			int			a = x + FirstLowInvalidHeapAttributeNumber;

			if (a > 0)
				needed = lappend_int(needed, a);
		}
	}
	List	   *pushable = NIL;

	foreach_ptr(Expr, q, quals)
	{
		AttrNumber	attno;
		Oid			opno,
					fam,
					ct;
		Expr	   *value;
		int			strat;

		// Copied so that custom_exprs and plan.qual share no nodes when later planning steps
		// rewrite the expressions.
		if (analyze_qual(q, rel->relid, &attno, &opno, &value, &fam, &strat, &ct))
			pushable = lappend(pushable, copyObjectImpl(q));
	}
	cscan->custom_exprs = pushable;
	cscan->custom_private = list_make1(needed);
	return &cscan->scan.plan;
}

// newNode returns zeroed memory, so scan starts as NULL, which columnar_next takes to mean that no
// scan is open yet.
Node *
columnar_create_state(CustomScan *)
{
	ColumnarScanState *st = (ColumnarScanState *) newNode(sizeof(ColumnarScanState), T_CustomScanState);

	st->css.slotOps = &TTSOpsHeapTuple;
	st->css.methods = &columnar_exec_methods;
	return (Node *) st;
}

// Prepares everything that does not depend on run-time values and opens no scan, so a plain
// EXPLAIN reads no table data through this node.
void
columnar_begin(CustomScanState *node, EState *, int)
{
	ColumnarScanState *st = (ColumnarScanState *) node;
	CustomScan *cscan = (CustomScan *) node->ss.ps.plan;
	Relation	rel = node->ss.ss_currentRelation;

	st->natts = RelationGetDescr(rel)->natts;
	st->needed = (bool *) palloc0(sizeof(bool) * Max(st->natts, 1));
	foreach_int(a, (List *) linitial(cscan->custom_private))
	{
		if (a == 0)
		{
			for (int i = 0; i < st->natts; i++)
				st->needed[i] = true;
			break;
		}
		if (a <= st->natts)
			st->needed[a - 1] = true;
	}
	st->quals = cscan->custom_exprs;
	int			nq = list_length(st->quals);

	st->keys = (KeyTemplate *) palloc0(sizeof(KeyTemplate) * Max(nq, 1));
	st->value_states = (ExprState **) palloc0(sizeof(ExprState *) * Max(nq, 1));
	st->key_qual = (int *) palloc0(sizeof(int) * Max(nq, 1));
	st->nkeys = 0;
	int			qi = 0;

	foreach_ptr(Expr, q, st->quals)
	{
		AttrNumber	attno;
		Oid			opno,
					fam,
					coltype;
		Expr	   *value;
		int			strat;

		if (!analyze_qual(q, cscan->scan.scanrelid, &attno, &opno, &value, &fam, &strat, &coltype))
		{
			qi++;
			continue;
		}
		KeyTemplate *t = &st->keys[st->nkeys];
		Oid			vtype = exprType((Node *) value);

		// A qual abandoned further down does not advance nkeys, so the next one reuses its slot
		// and has to start clean.
		memset(t, 0, sizeof(*t));
		t->key.attno = attno;
		t->key.strategy = strat;
		t->key.collation = ((OpExpr *) q)->inputcollid;
		// Fills one or both bounds: x = 5 gets le_fn and ge_fn, x < 5 only le_fn, x > 5 only
		// ge_fn. The functions are looked up for the value's actual type; if a member is missing,
		// the qual simply yields no key.
		if (strat == BTEqualStrategyNumber)
		{
			Oid			le = get_opfamily_member(fam, coltype, vtype, BTLessEqualStrategyNumber);
			Oid			ge = get_opfamily_member(fam, coltype, vtype, BTGreaterEqualStrategyNumber);

			if (!OidIsValid(le) || !OidIsValid(ge))
			{
				qi++;
				continue;
			}
			fmgr_info(get_opcode(le), &t->key.le_fn);
			fmgr_info(get_opcode(ge), &t->key.ge_fn);
			t->key.have_le = t->key.have_ge = true;
		}
		else if (strat == BTLessStrategyNumber || strat == BTLessEqualStrategyNumber)
		{
			fmgr_info(get_opcode(opno), &t->key.le_fn);
			t->key.have_le = true;
		}
		else
		{
			fmgr_info(get_opcode(opno), &t->key.ge_fn);
			t->key.have_ge = true;
		}
		get_typlenbyval(vtype, &t->vtyplen, &t->vtypbyval);
		st->value_states[st->nkeys] = ExecInitExpr(value, &node->ss.ps);
		st->key_qual[st->nkeys] = qi;
		st->nkeys++;
		qi++;
	}
}

// Gives the open scan its columns, its keys and the shared counter. It must run again after each
// rescan, because the parameters behind the values may have changed, and shared_removed must be
// set before it is called.
void
setup_read(ColumnarScanState *st)
{
	ColumnarScanDesc scan = (ColumnarScanDesc) st->scan;
	ColumnarReadState *rs = scan->rs;

	for (int a = 0; a < Min(st->natts, rs->natts); a++)
		rs->needed[a] = st->needed[a];
	ColumnarSkipKey *keys = (ColumnarSkipKey *) MemoryContextAllocZero(scan->scan_cxt,
																		sizeof(ColumnarSkipKey) * Max(st->nkeys, 1));
	int			n = 0;
	ExprContext *econtext = st->css.ss.ps.ps_ExprContext;

	for (int k = 0; k < st->nkeys; k++)
	{
		bool		isnull;
		Datum		v = ExecEvalExprSwitchContext(st->value_states[k], econtext, &isnull);

		// A NULL value yields no key, and the keys stay packed: of three templates whose second
		// value is NULL, two keys are passed on.
		if (isnull)
			continue;
		MemoryContext old = MemoryContextSwitchTo(scan->scan_cxt);

		keys[n] = st->keys[k].key;
		// The evaluated value may point into per-tuple memory, which is reset below, so the key
		// needs its own copy in the scan's context.
		keys[n].value = datumCopy(v, st->keys[k].vtypbyval, st->keys[k].vtyplen);
		MemoryContextSwitchTo(old);
		n++;
	}
	ResetExprContext(econtext);
	columnar_set_skip_keys(rs, keys, n);
	rs->shared_removed = st->shared_removed;
}

TupleTableSlot *
columnar_next(ScanState *ss)
{
	ColumnarScanState *st = (ColumnarScanState *) ss;

	// A serial scan is opened here on the first fetch. In a parallel scan the leader or worker
	// setup has already opened it, and opening another here would bypass the shared descriptor.
	if (!st->scan)
	{
		st->scan = table_beginscan(ss->ss_currentRelation, ss->ps.state->es_snapshot, 0, NULL);
		setup_read(st);
	}
	TupleTableSlot *slot = ss->ss_ScanTupleSlot;

	if (columnar_read_next_row(((ColumnarScanDesc) st->scan)->rs, slot))
		return slot;
	ExecClearTuple(slot);
	return NULL;
}

// This scan applies no condition of its own that would need testing again; ExecScan evaluates the
// plan's quals on a rechecked row itself.
bool
columnar_recheck(ScanState *, TupleTableSlot *)
{
	return true;
}

TupleTableSlot *
columnar_exec(CustomScanState *node)
{
	return ExecScan(&node->ss, (ExecScanAccessMtd) columnar_next, (ExecScanRecheckMtd) columnar_recheck);
}

void
columnar_end(CustomScanState *node)
{
	ColumnarScanState *st = (ColumnarScanState *) node;

	if (st->scan)
	{
		// The counter belongs to the scan's read state, so it is fetched before the scan ends,
		// unless the shared total has already been saved.
		if (!st->have_shared_total)
			st->removed_total = ((ColumnarScanDesc) st->scan)->rs->chunk_groups_removed;
		table_endscan(st->scan);
		st->scan = NULL;
	}
}

void
columnar_rescan(CustomScanState *node)
{
	ColumnarScanState *st = (ColumnarScanState *) node;

	// Without an open scan there is nothing to rewind: the next fetch opens one and evaluates the
	// keys with the values current by then.
	if (st->scan)
	{
		table_rescan(st->scan, NULL);
		setup_read(st);
	}
	ExecScanReScan(&node->ss);
}

Size
columnar_estimate_dsm(CustomScanState *node, ParallelContext *)
{
	return table_parallelscan_estimate(node->ss.ss_currentRelation, node->ss.ps.state->es_snapshot) + SHARED_HEADER;
}

void
columnar_init_dsm(CustomScanState *node, ParallelContext *, void *coordinate)
{
	ColumnarScanState *st = (ColumnarScanState *) node;
	ColumnarSharedState *shared = (ColumnarSharedState *) coordinate;

	// Only the leader initialises the counter. This happens before any worker starts, and workers
	// merely attach to it.
	pg_atomic_init_u64(&shared->removed, 0);
	st->shared_removed = &shared->removed;
	st->pscan = (ParallelTableScanDesc) ((char *) coordinate + SHARED_HEADER);
	table_parallelscan_initialize(node->ss.ss_currentRelation, st->pscan, node->ss.ps.state->es_snapshot);
	st->scan = table_beginscan_parallel(node->ss.ss_currentRelation, st->pscan);
	setup_read(st);
}

void
columnar_reinit_dsm(CustomScanState *node, ParallelContext *, void *)
{
	ColumnarScanState *st = (ColumnarScanState *) node;

	// Rewinds only the shared scan position; keys and local read state are renewed by
	// columnar_rescan.
	table_parallelscan_reinitialize(node->ss.ss_currentRelation, st->pscan);
}

void
columnar_init_worker(CustomScanState *node, shm_toc *, void *coordinate)
{
	ColumnarScanState *st = (ColumnarScanState *) node;

	// Set before setup_read, which copies this pointer into the read state.
	st->shared_removed = &((ColumnarSharedState *) coordinate)->removed;
	st->pscan = (ParallelTableScanDesc) ((char *) coordinate + SHARED_HEADER);
	st->scan = table_beginscan_parallel(node->ss.ss_currentRelation, st->pscan);
	setup_read(st);
}

void
columnar_shutdown(CustomScanState *node)
{
	ColumnarScanState *st = (ColumnarScanState *) node;

	// Serial scans have no shared counter, and only the leader reports the total, so both cases
	// leave here.
	if (IsParallelWorker() || !st->shared_removed)
		return;
	// Shared memory goes away after shutdown while EXPLAIN still needs the figure, so it is copied
	// to local memory and both pointers into the segment are cleared.
	st->have_shared_total = true;
	st->removed_total = pg_atomic_read_u64(st->shared_removed);
	st->shared_removed = NULL;
	if (st->scan)
		((ColumnarScanDesc) st->scan)->rs->shared_removed = NULL;
}

void
columnar_explain(CustomScanState *node, List *ancestors, ExplainState *es)
{
	ColumnarScanState *st = (ColumnarScanState *) node;

	if (st->quals != NIL)
	{
		List	   *context = set_deparse_context_plan(es->deparse_cxt, node->ss.ps.plan, ancestors);
		bool		useprefix = list_length(es->rtable) > 1 || es->verbose;
		// A list of quals is implicitly ANDed; it is made one explicit AND expression so that it
		// can be printed as a single condition.
		Node	   *expr = list_length(st->quals) == 1 ? (Node *) linitial(st->quals)
			: (Node *) make_ands_explicit(st->quals);

		ExplainPropertyText("Columnar Chunk Group Filters", deparse_expression(expr, context, useprefix, false), es);
	}
	if (es->verbose)
	{
		TupleDesc	desc = RelationGetDescr(node->ss.ss_currentRelation);
		StringInfoData buf;

		initStringInfo(&buf);
		for (int a = 0; a < st->natts; a++)
		{
			Form_pg_attribute attr = TupleDescAttr(desc, a);

			if (!st->needed[a] || attr->attisdropped)
				continue;
			if (buf.len)
				appendStringInfoString(&buf, ", ");
			appendStringInfoString(&buf, quote_identifier(NameStr(attr->attname)));
		}
		ExplainPropertyText("Columnar Projected Columns", buf.len ? buf.data : "<none>", es);
	}
	if (es->analyze && st->quals != NIL)
	{
		// A serial scan is usually still open when EXPLAIN prints, so its live counter is read;
		// otherwise the total saved at shutdown or at the end of the scan is used.
		uint64		n = (st->scan && !st->have_shared_total)
			? ((ColumnarScanDesc) st->scan)->rs->chunk_groups_removed : st->removed_total;

		ExplainPropertyInteger("Columnar Chunk Groups Removed by Filter", NULL, (int64) n, es);
	}
}

}							/* namespace */

void
columnar_customscan_init(void)
{
	// Registration by name lets a parallel worker find these methods again when it reads the
	// serialized plan.
	RegisterCustomScanMethods(&columnar_scan_methods);
	// The previous hook must be saved before ours is installed, or the hook would call itself
	// without end.
	prev_set_rel_pathlist_hook = set_rel_pathlist_hook;
	set_rel_pathlist_hook = columnar_set_rel_pathlist;
}
