/*
 * restapi_factcache.cpp: catalog answers and generated-statement plans the
 * worker keeps between requests.
 *
 * Invalidation callbacks only bump a generation: they can fire inside any
 * lock acquisition, even while a caller walks a copy of an answer, so
 * nothing is freed there. Entries of an older generation are dropped at the
 * next lookup. Answers are handed out as copies in the caller's context, so
 * dropping them never pulls memory from under a caller.
 */
#include "restapi_factcache.h"

extern "C" {
#include "access/htup_details.h"
#include "catalog/namespace.h"
#include "common/hashfn.h"
#include "utils/inval.h"
#include "utils/memutils.h"
#include "utils/syscache.h"
}

namespace {

/* Bounds: a worker serves a schema's worth of relations and request shapes. */
constexpr int kMaxFacts = 512;
constexpr int kMaxPlans = 128;

struct Fact
{
    uint32      hash;
    char       *key;            /* sql pointer, arguments and search_path */
    Size        keylen;
    TupleDesc   desc;
    uint64      nrows;
    HeapTuple  *rows;
};

struct KeptPlan
{
    uint32      hash;
    char       *sql;
    int         nparams;
    Oid        *types;
    SPIPlanPtr  plan;
    uint64      used;           /* LRU clock */
};

MemoryContext fact_cxt = NULL;
Fact        facts[kMaxFacts];
int         nfacts = 0;
KeptPlan    plans[kMaxPlans];
int         nplans = 0;
uint64      plan_clock = 0;

/* Bumped by every invalidation the caches listen to; 0 is never current. */
uint64      generation = 1;
uint64      facts_generation = 0;
uint64      plans_generation = 0;
bool        registered = false;

void
relcache_changed(Datum, Oid)
{
    generation++;
}

void
syscache_changed(Datum, int, uint32)
{
    generation++;
}

void
register_callbacks(void)
{
    if (registered)
        return;
    CacheRegisterRelcacheCallback(relcache_changed, (Datum) 0);
    CacheRegisterSyscacheCallback(PROCOID, syscache_changed, (Datum) 0);
    CacheRegisterSyscacheCallback(TYPEOID, syscache_changed, (Datum) 0);
    CacheRegisterSyscacheCallback(NAMESPACEOID, syscache_changed, (Datum) 0);
    registered = true;
}

void
drop_stale_facts(void)
{
    if (facts_generation == generation)
        return;
    if (fact_cxt == NULL)
        fact_cxt = AllocSetContextCreate(TopMemoryContext, "wirehall catalog facts",
                                         ALLOCSET_DEFAULT_SIZES);
    else
        MemoryContextReset(fact_cxt);
    nfacts = 0;
    facts_generation = generation;
}

void
drop_stale_plans(void)
{
    if (plans_generation == generation)
        return;
    /*
     * Types of parameters were resolved against the old catalog; a changed
     * column type must resolve them afresh, as an unkept statement would.
     */
    for (int i = 0; i < nplans; i++)
    {
        SPIPlanPtr  p = plans[i].plan;

        pfree(plans[i].sql);
        if (plans[i].types != NULL)
            pfree(plans[i].types);
        plans[i].plan = NULL;
        (void) SPI_freeplan(p);
    }
    nplans = 0;
    plans_generation = generation;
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

} // namespace

bool
factcache_fetch(const char *sql, int nargs, const char **args, uint64 *ticket)
{
    Size        len;
    char       *key;
    uint32      h;

    register_callbacks();
    drop_stale_facts();
    *ticket = generation;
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

void
factcache_store(const char *sql, int nargs, const char **args, uint64 ticket)
{
    MemoryContext old;
    Fact       *f;

    /* an answer read while the catalog changed may already be stale */
    if (ticket != generation || SPI_tuptable == NULL)
        return;
    drop_stale_facts();
    if (nfacts == kMaxFacts)
    {
        MemoryContextReset(fact_cxt);
        nfacts = 0;
    }
    old = MemoryContextSwitchTo(fact_cxt);
    f = &facts[nfacts];
    f->key = fact_key(sql, nargs, args, &f->keylen);
    f->hash = hash_bytes((const unsigned char *) f->key, (int) f->keylen);
    f->desc = CreateTupleDescCopy(SPI_tuptable->tupdesc);
    f->nrows = SPI_processed;
    f->rows = (HeapTuple *) palloc(sizeof(HeapTuple) * Max(f->nrows, 1));
    for (uint64 r = 0; r < f->nrows; r++)
        f->rows[r] = heap_copytuple(SPI_tuptable->vals[r]);
    MemoryContextSwitchTo(old);
    nfacts++;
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
    drop_stale_plans();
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

    drop_stale_plans();
    if (nplans == kMaxPlans)
    {
        int         lru = 0;
        SPIPlanPtr  victim;

        for (int i = 1; i < nplans; i++)
            if (plans[i].used < plans[lru].used)
                lru = i;
        victim = plans[lru].plan;
        pfree(plans[lru].sql);
        if (plans[lru].types != NULL)
            pfree(plans[lru].types);
        plans[lru] = plans[--nplans];
        (void) SPI_freeplan(victim);
    }
    p = &plans[nplans];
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
