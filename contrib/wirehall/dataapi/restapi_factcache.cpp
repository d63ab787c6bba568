/*
 * restapi_factcache.cpp: catalog answers and generated-statement plans the
 * worker keeps between requests.
 *
 * Invalidation callbacks only take note (which relation, or everything):
 * they can fire inside any lock acquisition, even while a caller walks a
 * copy of an answer, so nothing is freed there. Noted changes are applied
 * at the next lookup. Answers are handed out as copies in the caller's
 * context, so dropping them never pulls memory from under a caller.
 */
#include "restapi_factcache.h"

extern "C" {
#include "access/htup_details.h"
#include "catalog/namespace.h"
#include "common/hashfn.h"
#include "nodes/pg_list.h"
#include "utils/inval.h"
#include "utils/memutils.h"
#include "utils/plancache.h"
#include "utils/syscache.h"
}

namespace {

/* Bounds: a worker serves a schema's worth of relations and request shapes. */
constexpr int kMaxFacts = 512;
constexpr int kMaxPlans = 128;
constexpr int kMaxPending = 64;

struct Fact
{
    uint32      hash;
    MemoryContext cxt;          /* everything below */
    char       *key;            /* sql pointer, arguments and search_path */
    Size        keylen;
    TupleDesc   desc;
    uint64      nrows;
    HeapTuple  *rows;
    int         ndeps;          /* < 0: any relation */
    Oid        *deps;
    void       *memo;           /* the caller's reading of the answer, in cxt */
};

struct KeptPlan
{
    uint32      hash;
    char       *sql;
    int         nparams;
    Oid        *types;
    SPIPlanPtr  plan;
    uint64      used;           /* LRU clock */
    int         ndeps;
    Oid        *deps;
};

MemoryContext fact_cxt = NULL;
Fact        facts[kMaxFacts];
int         nfacts = 0;
KeptPlan    plans[kMaxPlans];
int         nplans = 0;
uint64      plan_clock = 0;

/*
 * Every invalidation bumps the count, so an answer read while one arrived
 * is not kept; the changed relations wait in pending until applied.
 */
uint64      inval_count = 1;
bool        changed_all = false;
Oid         pending[kMaxPending];
int         npending = 0;
bool        registered = false;

void
relcache_changed(Datum, Oid relid)
{
    inval_count++;
    if (!OidIsValid(relid) || npending == kMaxPending)
        changed_all = true;
    else if (npending == 0 || pending[npending - 1] != relid)
        pending[npending++] = relid;
}

/*
 * Functions, types and schemas are named in answers and plans of any
 * relation; roles decide the privilege checks some answers hold.
 */
void
syscache_changed(Datum, int, uint32)
{
    inval_count++;
    changed_all = true;
}

void
register_callbacks(void)
{
    if (registered)
        return;
    fact_cxt = AllocSetContextCreate(TopMemoryContext, "wirehall catalog facts",
                                     ALLOCSET_DEFAULT_SIZES);
    CacheRegisterRelcacheCallback(relcache_changed, (Datum) 0);
    CacheRegisterSyscacheCallback(PROCOID, syscache_changed, (Datum) 0);
    CacheRegisterSyscacheCallback(TYPEOID, syscache_changed, (Datum) 0);
    CacheRegisterSyscacheCallback(NAMESPACEOID, syscache_changed, (Datum) 0);
    /* privilege checks kept in answers follow role attributes and memberships */
    CacheRegisterSyscacheCallback(AUTHOID, syscache_changed, (Datum) 0);
    CacheRegisterSyscacheCallback(AUTHMEMROLEMEM, syscache_changed, (Datum) 0);
    registered = true;
}

bool
depends_on(int ndeps, const Oid *deps, Oid relid)
{
    if (ndeps < 0)
        return true;
    for (int i = 0; i < ndeps; i++)
        if (deps[i] == relid)
            return true;
    return false;
}

void
drop_fact(int i)
{
    MemoryContextDelete(facts[i].cxt);
    facts[i] = facts[--nfacts];
}

void
drop_plan(int i)
{
    SPIPlanPtr  p = plans[i].plan;

    pfree(plans[i].sql);
    if (plans[i].types != NULL)
        pfree(plans[i].types);
    if (plans[i].deps != NULL)
        pfree(plans[i].deps);
    plans[i] = plans[--nplans];
    (void) SPI_freeplan(p);
}

/* Forgets what the changes noted since the last lookup made stale. */
void
apply_changes(void)
{
    if (changed_all)
    {
        changed_all = false;
        npending = 0;
        MemoryContextReset(fact_cxt);
        nfacts = 0;
        while (nplans > 0)
            drop_plan(nplans - 1);
        return;
    }
    for (int p = 0; p < npending; p++)
    {
        for (int i = nfacts - 1; i >= 0; i--)
            if (depends_on(facts[i].ndeps, facts[i].deps, pending[p]))
                drop_fact(i);
        for (int i = nplans - 1; i >= 0; i--)
            if (depends_on(plans[i].ndeps, plans[i].deps, pending[p]))
                drop_plan(i);
    }
    npending = 0;
}

/* The key as bytes in the current context. */
char *
fact_key(const char *sql, int nargs, const char **args, Size *len)
{
    StringInfoData buf;
    const char *path = namespace_search_path != NULL ? namespace_search_path : "";

    initStringInfo(&buf);
    appendBinaryStringInfo(&buf, (const char *) &sql, sizeof(sql));
    appendBinaryStringInfo(&buf, (const char *) &nargs, sizeof(nargs));
    for (int i = 0; i < nargs; i++)
        appendBinaryStringInfo(&buf, args[i], (int) strlen(args[i]) + 1);
    /* format_type and pg_get_expr qualify names by the search path */
    appendBinaryStringInfo(&buf, path, (int) strlen(path) + 1);
    *len = buf.len;
    return buf.data;
}

Oid *
copy_deps(const Oid *deps, int ndeps)
{
    Oid        *out;

    if (ndeps <= 0)
        return NULL;
    out = (Oid *) palloc(sizeof(Oid) * ndeps);
    memcpy(out, deps, sizeof(Oid) * ndeps);
    return out;
}

} // namespace

bool
factcache_fetch(const char *sql, int nargs, const char **args, uint64 *ticket)
{
    Size        len;
    char       *key;
    uint32      h;

    register_callbacks();
    apply_changes();
    *ticket = inval_count;
    key = fact_key(sql, nargs, args, &len);
    h = hash_bytes((const unsigned char *) key, (int) len);
    for (int i = 0; i < nfacts; i++)
    {
        Fact       *f = &facts[i];
        SPITupleTable *tt;

        if (f->hash != h || f->keylen != len || memcmp(f->key, key, len) != 0)
            continue;
        pfree(key);
        tt = (SPITupleTable *) palloc0(sizeof(SPITupleTable));
        tt->tuptabcxt = CurrentMemoryContext;
        tt->tupdesc = CreateTupleDescCopy(f->desc);
        tt->alloced = tt->numvals = f->nrows;
        tt->vals = (HeapTuple *) palloc(sizeof(HeapTuple) * Max(f->nrows, 1));
        for (uint64 r = 0; r < f->nrows; r++)
            tt->vals[r] = heap_copytuple(f->rows[r]);
        SPI_tuptable = tt;
        SPI_processed = f->nrows;
        return true;
    }
    pfree(key);
    return false;
}

void **
factcache_memo(const char *sql, int nargs, const char **args, MemoryContext *cxt)
{
    Size        len;
    char       *key;
    uint32      h;

    register_callbacks();
    apply_changes();
    key = fact_key(sql, nargs, args, &len);
    h = hash_bytes((const unsigned char *) key, (int) len);
    for (int i = 0; i < nfacts; i++)
    {
        Fact       *f = &facts[i];

        if (f->hash != h || f->keylen != len || memcmp(f->key, key, len) != 0)
            continue;
        pfree(key);
        *cxt = f->cxt;
        return &f->memo;
    }
    pfree(key);
    return NULL;
}

void
factcache_store_rows(const char *sql, int nargs, const char **args, uint64 ticket,
                     TupleDesc desc, HeapTuple *rows, uint64 nrows, const Oid *deps, int ndeps)
{
    MemoryContext old;
    Fact       *f;

    /* an answer read while the catalog changed may already be stale */
    if (ticket != inval_count)
        return;
    if (nfacts == kMaxFacts)
    {
        MemoryContextReset(fact_cxt);
        nfacts = 0;
    }
    f = &facts[nfacts];
    f->cxt = AllocSetContextCreate(fact_cxt, "wirehall catalog fact", ALLOCSET_SMALL_SIZES);
    old = MemoryContextSwitchTo(f->cxt);
    f->key = fact_key(sql, nargs, args, &f->keylen);
    f->hash = hash_bytes((const unsigned char *) f->key, (int) f->keylen);
    f->desc = CreateTupleDescCopy(desc);
    f->nrows = nrows;
    f->rows = (HeapTuple *) palloc(sizeof(HeapTuple) * Max(nrows, 1));
    for (uint64 r = 0; r < nrows; r++)
        f->rows[r] = heap_copytuple(rows[r]);
    f->ndeps = ndeps;
    f->deps = copy_deps(deps, ndeps);
    f->memo = NULL;
    MemoryContextSwitchTo(old);
    nfacts++;
}

void
factcache_store(const char *sql, int nargs, const char **args, uint64 ticket, const Oid *deps,
                int ndeps)
{
    if (SPI_tuptable == NULL)
        return;
    factcache_store_rows(sql, nargs, args, ticket, SPI_tuptable->tupdesc, SPI_tuptable->vals,
                         SPI_processed, deps, ndeps);
}

namespace {

uint32
plan_hash(const char *sql, int nparams)
{
    return hash_bytes((const unsigned char *) sql, (int) strlen(sql)) ^ (uint32) nparams;
}

} // namespace

SPIPlanPtr
plancache_fetch(const char *sql, int nparams, const Oid *types)
{
    uint32      h;

    register_callbacks();
    apply_changes();
    h = plan_hash(sql, nparams);
    for (int i = 0; i < nplans; i++)
    {
        KeptPlan   *p = &plans[i];

        if (p->hash != h || p->nparams != nparams || strcmp(p->sql, sql) != 0 ||
            (nparams > 0 && memcmp(p->types, types, sizeof(Oid) * nparams) != 0))
            continue;
        p->used = ++plan_clock;
        return p->plan;
    }
    return NULL;
}

void
plancache_store(const char *sql, int nparams, const Oid *types, SPIPlanPtr plan)
{
    KeptPlan   *p;
    List       *rels = NIL;

    register_callbacks();
    apply_changes();
    if (nplans == kMaxPlans)
    {
        int         lru = 0;

        for (int i = 1; i < nplans; i++)
            if (plans[i].used < plans[lru].used)
                lru = i;
        drop_plan(lru);
    }
    foreach_ptr(CachedPlanSource, src, SPI_plan_get_plan_sources(plan))
        rels = list_concat_unique_oid(rels, src->relationOids);
    p = &plans[nplans];
    p->ndeps = list_length(rels);
    p->deps = NULL;
    if (p->ndeps > 0)
    {
        int         i = 0;

        p->deps = (Oid *) MemoryContextAlloc(TopMemoryContext, sizeof(Oid) * p->ndeps);
        foreach_oid(relid, rels)
            p->deps[i++] = relid;
    }
    p->hash = plan_hash(sql, nparams);
    p->sql = MemoryContextStrdup(TopMemoryContext, sql);
    p->nparams = nparams;
    p->types = NULL;
    if (nparams > 0)
    {
        p->types = (Oid *) MemoryContextAlloc(TopMemoryContext, sizeof(Oid) * nparams);
        memcpy(p->types, types, sizeof(Oid) * nparams);
    }
    p->plan = plan;
    p->used = ++plan_clock;
    nplans++;
}
