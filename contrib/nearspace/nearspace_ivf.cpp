/*
 * nearspace_ivf.cpp: the inverted-file search structure kept in the tables
 * public.nearspace_indexes, public.nearspace_centroids and
 * public.nearspace_entries: training by k-means, insertion and search.
 *
 * Everything runs through SPI in the caller's transaction; names reach SQL
 * only as quoted identifiers and values only as statement parameters.
 * Vectors travel to and from the structure's own tables as binary datums of
 * their column type, so nothing is rounded on the way. Results are built in
 * memory that outlives SPI_finish.
 */
#include <algorithm>
#include <cmath>

#include "nearspace.h"

extern "C" {
#include "funcapi.h"
#include "catalog/namespace.h"
#include "catalog/pg_type.h"
#include "executor/spi.h"
#include "miscadmin.h"
#include "nodes/makefuncs.h"
#include "nodes/miscnodes.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/regproc.h"
#include "utils/tuplestore.h"
}

#include "norvane/common.h"

using namespace nearspace;

namespace {

// Groups vectors into lists around centroids so that a search reads only some of them. Rebuild
// loads the source table, runs k-means in memory and replaces the stored centroids and entries;
// insert files one vector under its nearest stored centroid; search ranks the centroids against
// the query, reads the nearest lists and keeps the k best entries. All three take the metric from
// the index's row, so filing and searching agree on what is near. Each SPI statement replaces
// SPI_processed and SPI_tuptable, so whatever is still needed is copied out first.
constexpr int MAX_ROUNDS = 25;
// Bounds how many source rows SPI holds at once during a rebuild; the parsed vectors themselves
// all stay in memory until training and writing are done.
constexpr int FETCH_BATCH = 1000;

// Compares with the one success code the statement should give, so a statement that succeeds as
// another kind is an error too. The error aborts the caller's transaction, which undoes the writes
// made so far.
void
spi_check(int rc, int expected, const char *what)
{
    if (rc != expected)
        elog(ERROR, "nearspace: %s failed: %s", what, SPI_result_code_string(rc));
}

/* The type of the structure's vector columns: statements pass vectors as
 * datums of that type. */
Oid
vector_column_type()
{
    // The vector type is not built in, so its OID differs between databases and has to be looked
    // up. This statement replaces SPI_tuptable: callers must be done with their previous result.
    int         rc = SPI_execute("SELECT atttypid FROM pg_attribute "
                                 "WHERE attrelid = 'public.nearspace_entries'::regclass "
                                 "AND attname = 'vec'", true, 1);

    spi_check(rc, SPI_OK_SELECT, "reading the vector column type");
    if (SPI_processed != 1)
        elog(ERROR, "nearspace: public.nearspace_entries has no column vec");
    bool        isnull;

    return DatumGetObjectId(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull));
}

// The column in its type's text output form, allocated in the current context, so it outlives the
// SPI result it came from. A NULL column gives a null pointer, which callers test for.
char *
text_col(HeapTuple tup, TupleDesc desc, int col)
{
    return SPI_getvalue(tup, desc, col);
}

/* A vector datum of our own type, detoasted into the current context. */
Vector *
vector_col(HeapTuple tup, TupleDesc desc, int col)
{
    bool        isnull;
    Datum       d = SPI_getbinval(tup, desc, col, &isnull);

    if (isnull)
        return nullptr;
    // The copy is made even when the stored value needs no detoasting, so the vector does not
    // point into the SPI result.
    return (Vector *) PG_DETOAST_DATUM_COPY(d);
}

/*
 * Squared Euclidean distance in float, four lanes at a time: training
 * compares a hundred thousand vectors with hundreds of centroids in each
 * of its rounds, and only which centroid is nearest matters there. Search
 * results keep the double-precision distances.
 */
typedef float v4f __attribute__((vector_size(16)));

// Both arrays must hold n floats; nothing here checks it, so callers compare dimensions first. The
// root is left out because it does not change which distance is smaller. With n = 10 the vector
// loop takes elements 0 to 7 in two steps and the tail loop takes 8 and 9.
float
l2_squared_fast(const float4 *a, const float4 *b, int n)
{
    v4f         acc = {0, 0, 0, 0};
    int         i = 0;

    for (; i + 4 <= n; i += 4)
    {
        v4f         x,
                    y;

        // The data is only sure to be aligned for a float, while a v4f wants 16 bytes; memcpy
        // loads it without assuming that alignment.
        memcpy(&x, a + i, sizeof(x));
        memcpy(&y, b + i, sizeof(y));
        v4f         d = x - y;

        acc += d * d;
    }
    float       sum = acc[0] + acc[1] + acc[2] + acc[3];

    for (; i < n; i++)
    {
        float       d = a[i] - b[i];

        sum += d * d;
    }
    return sum;
}

// Index of the centroid nearest to v by squared L2, used by training when the metric is L2. A tie
// goes to the lower index, which keeps assignments steady from round to round.
int
nearest_l2_fast(Vector *const *cents, int n, const Vector *v)
{
    int         best = 0;
    float       bestd = 0;

    for (int c = 0; c < n; c++)
    {
        float       d = l2_squared_fast(cents[c]->data, v->data, v->ndim);

        // Centroid 0 is taken whatever its distance, so bestd needs no artificial starting
        // maximum.
        if (c == 0 || d < bestd)
        {
            bestd = d;
            best = c;
        }
    }
    return best;
}

// The same choice for the other metrics, through vector_distance in double precision. Ties go to
// the lower index here too.
int
nearest(Metric m, Vector *const *cents, int n, const Vector *v)
{
    int         best = 0;
    // If no distance is below this bound, as when they are all NaN, the result stays 0, which is
    // still a valid list.
    double      bestd = 1e300;

    for (int c = 0; c < n; c++)
    {
        double      d = vector_distance(m, cents[c], v);

        if (d < bestd)
        {
            bestd = d;
            best = c;
        }
    }
    return best;
}

// One entry that search may return. The array of these and the id strings live in the caller's
// context, because they are read after SPI_finish has freed SPI's own memory.
struct Candidate
{
    double      dist;
    int64       seq;            /* order found: ties keep it */
    // Owned by the candidate: it is freed when a nearer entry pushes this one out.
    char       *id;
};

/* whether a ranks before b: nearer, or found first at a tie (a heap on it tops the worst) */
static inline bool
candidate_before(const Candidate &a, const Candidate &b)
{
    return a.dist < b.dist || (a.dist == b.dist && a.seq < b.seq);
}


} // namespace

extern "C" {

PG_FUNCTION_INFO_V1(vector_index_rebuild);
PG_FUNCTION_INFO_V1(vector_index_insert);
PG_FUNCTION_INFO_V1(vector_index_search);

// Trains the index from its source table and rewrites its stored lists. The order matters: the
// settings are read and checked, then all vectors are loaded and their dimensions compared, then
// k-means runs in memory, and only then are the old rows deleted and new ones written. An error at
// any point rolls back with the transaction, so the previous lists survive a failed rebuild.
Datum
vector_index_rebuild(PG_FUNCTION_ARGS)
{
    text       *name_t = PG_GETARG_TEXT_PP(0);
    char       *name = text_to_cstring(name_t);
    Oid         argt1[1] = {TEXTOID};
    Datum       arg1[1] = {PointerGetDatum(name_t)};

    SPI_connect();
    int         rc = SPI_execute_with_args(
        "SELECT n_lists, ndim, source_table, vector_column, id_column, distance_metric "
        "FROM public.nearspace_indexes WHERE index_name = $1",
        1, argt1, arg1, nullptr, true, 1);

    spi_check(rc, SPI_OK_SELECT, "reading the index");
    if (SPI_processed == 0)
        ereport(ERROR,
                (errcode(ERRCODE_NO_DATA_FOUND),
                 errmsg("vector_index_rebuild: index \"%s\" not found", name)));
    HeapTuple   row = SPI_tuptable->vals[0];
    TupleDesc   desc = SPI_tuptable->tupdesc;
    bool        null_lists,
                null_dim;
    int         n_lists = DatumGetInt32(SPI_getbinval(row, desc, 1, &null_lists));
    int         ndim = DatumGetInt32(SPI_getbinval(row, desc, 2, &null_dim));
    // These strings are copies, so they stay valid through the cursor fetches below, which replace
    // SPI_tuptable.
    char       *source = text_col(row, desc, 3);
    char       *vcol = text_col(row, desc, 4);
    char       *idcol = text_col(row, desc, 5);
    Metric      metric = metric_from_name(text_col(row, desc, 6), "vector_index_rebuild");

    if (null_lists || n_lists < 1)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("vector_index_rebuild: n_lists of index \"%s\" must be at least 1", name)));
    if (null_dim || source == nullptr || vcol == nullptr || idcol == nullptr)
        ereport(ERROR,
                (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                 errmsg("vector_index_rebuild: index \"%s\" lacks its ndim, source_table, vector_column or id_column",
                        name)));

    /* read the source through a cursor: a large table must not sit in one result */
    char       *q = psprintf("SELECT %s::text, %s::text FROM %s WHERE %s IS NOT NULL",
                             quote_identifier(idcol), quote_identifier(vcol),
                             norvane::caller_table(source), quote_identifier(vcol));
    // Opened read-only, so the batches all come from one snapshot. Both columns arrive as text,
    // which lets the id be of another type than text; vector_parse turns the vector back into
    // binary form.
    Portal      portal = SPI_cursor_open_with_args(nullptr, q, 0, nullptr, nullptr, nullptr, true, 0);
    int         cap = 1024,
                nvec = 0;
    Vector    **vecs = (Vector **) palloc(sizeof(Vector *) * cap);
    char      **ids = (char **) palloc(sizeof(char *) * cap);

    for (;;)
    {
        SPI_cursor_fetch(portal, true, FETCH_BATCH);
        if (SPI_processed == 0)
            break;
        for (uint64 i = 0; i < SPI_processed; i++)
        {
            HeapTuple   t = SPI_tuptable->vals[i];
            char       *id = text_col(t, SPI_tuptable->tupdesc, 1);
            char       *vt = text_col(t, SPI_tuptable->tupdesc, 2);

            if (nvec == cap)
            {
                // Doubling keeps the number of reallocations small: 1024, 2048, 4096 and so on.
                // The huge variant is needed because an array of pointers may pass palloc's
                // ordinary limit of about 1 GB.
                cap *= 2;
                vecs = (Vector **) repalloc_huge(vecs, sizeof(Vector *) * cap);
                ids = (char **) repalloc_huge(ids, sizeof(char *) * cap);
            }
            // With no error context given, malformed text raises an error and ends the rebuild.
            vecs[nvec] = vector_parse(vt, nullptr);
            // A NULL id is stored as an empty string, so CStringGetTextDatum below is not handed a
            // null pointer.
            ids[nvec] = id ? id : pstrdup("");
            pfree(vt);
            nvec++;
        }
        // Frees the batch's rows; ids and vectors were allocated separately and remain.
        SPI_freetuptable(SPI_tuptable);
        CHECK_FOR_INTERRUPTS();
    }
    SPI_cursor_close(portal);
    if (nvec == 0)
    {
        // Leaves before the deletes further down, so an empty source keeps the lists and the
        // trained state the index already had.
        ereport(WARNING,
                (errmsg("vector_index_rebuild: no vectors found in %s.%s", source, vcol)));
        SPI_finish();
        PG_RETURN_VOID();
    }
    // The training loops index the data arrays by ndim without a check of their own, so a single
    // vector of another length must stop the rebuild here.
    for (int j = 0; j < nvec; j++)
        if (vecs[j]->ndim != ndim)
            ereport(ERROR,
                    (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                     errmsg("vectors must have the same number of dimensions")));

    // There can be no more lists than vectors, since each list is seeded from a vector of its own:
    // n_lists = 100 with 30 vectors trains 30 lists.
    int         lists = Min(n_lists, nvec);
    Vector    **cents = (Vector **) palloc(sizeof(Vector *) * lists);
    int        *assign = (int *) palloc(sizeof(int) * nvec);
    int        *counts = (int *) palloc(sizeof(int) * lists);

    // The first vectors read serve as starting centroids. They are copied, because the rounds
    // below overwrite the centroids in place while the vectors must stay intact for storing.
    for (int c = 0; c < lists; c++)
    {
        cents[c] = vector_alloc(ndim);
        memcpy(cents[c]->data, vecs[c]->data, sizeof(float4) * ndim);
    }
    // A starting assignment for the first round to compare with. With 3 lists, vectors 0 to 4 get
    // 0, 1, 2, 0, 1, so vectors 0 to 2 begin in the list they seeded.
    for (int j = 0; j < nvec; j++)
        assign[j] = j % lists;
    // Each round assigns every vector to its nearest centroid, then moves each centroid to the
    // mean of its vectors. It ends early when a round changes no assignment, since the means would
    // then come out the same, and after MAX_ROUNDS otherwise.
    for (int round = 0; round < MAX_ROUNDS; round++)
    {
        int         changed = 0;

        for (int j = 0; j < nvec; j++)
        {
            int         c = metric == Metric::L2 ? nearest_l2_fast(cents, lists, vecs[j])
                : nearest(metric, cents, lists, vecs[j]);

            if (c != assign[j])
            {
                assign[j] = c;
                changed++;
            }
            /* one vector costs lists x ndim steps, both the caller's choice */
            CHECK_FOR_INTERRUPTS();
        }
        if (changed == 0)
            break;
        // The centroids now double as accumulators: they are zeroed, summed into and divided in
        // place, so nothing may measure a distance until the last loop of the round is done.
        for (int c = 0; c < lists; c++)
        {
            memset(cents[c]->data, 0, sizeof(float4) * ndim);
            counts[c] = 0;
        }
        for (int j = 0; j < nvec; j++)
        {
            float4     *dst = cents[assign[j]]->data;

            for (int d = 0; d < ndim; d++)
                dst[d] += vecs[j]->data[d];
            counts[assign[j]]++;
        }
        for (int c = 0; c < lists; c++)
        {
            // A list that lost all its vectors has no mean, and dividing would be by zero, so it
            // restarts from one of the vectors. The multiplier spreads the picks: list 3 of an
            // index over 1000 vectors takes 23757 % 1000 = vector 757. The product is computed in
            // 64 bits because it would pass the int range from c = 271182 on.
            if (counts[c] == 0)
                memcpy(cents[c]->data, vecs[((int64) c * 7919) % nvec]->data, sizeof(float4) * ndim);
            else
                for (int d = 0; d < ndim; d++)
                    cents[c]->data[d] /= (float4) counts[c];
        }
    }

    Oid         vtype = vector_column_type();

    // The old centroids and entries go together. Entries refer to centroid_id, and a number from
    // the earlier training means nothing among the new centroids.
    rc = SPI_execute_with_args("DELETE FROM public.nearspace_centroids WHERE index_name = $1",
                               1, argt1, arg1, nullptr, false, 0);
    spi_check(rc, SPI_OK_DELETE, "clearing the centroids");
    rc = SPI_execute_with_args("DELETE FROM public.nearspace_entries WHERE index_name = $1",
                               1, argt1, arg1, nullptr, false, 0);
    spi_check(rc, SPI_OK_DELETE, "clearing the entries");

    // Declaring the parameter with the column's own type lets the in-memory Vector be passed as a
    // datum, with no conversion through text.
    Oid         ct[3] = {TEXTOID, INT4OID, vtype};
    SPIPlanPtr  cplan = SPI_prepare("INSERT INTO public.nearspace_centroids (index_name, centroid_id, centroid) "
                                    "VALUES ($1, $2, $3)", 3, ct);
    Oid         et[4] = {TEXTOID, INT4OID, TEXTOID, vtype};
    SPIPlanPtr  eplan = SPI_prepare("INSERT INTO public.nearspace_entries (index_name, centroid_id, entry_id, vec) "
                                    "VALUES ($1, $2, $3, $4)", 4, et);

    if (cplan == nullptr || eplan == nullptr)
        elog(ERROR, "nearspace: could not prepare the index writes: %s", SPI_result_code_string(SPI_result));
    for (int c = 0; c < lists; c++)
    {
        Datum       v[3] = {PointerGetDatum(name_t), Int32GetDatum(c), PointerGetDatum(cents[c])};

        spi_check(SPI_execute_plan(cplan, v, nullptr, false, 0), SPI_OK_INSERT, "writing a centroid");
    }
    /* list by list, so that a search reads each list from few pages */
    int        *order = (int *) palloc(sizeof(int) * nvec);
    // A counting sort of the vectors by list. The counts are stored one place up, so that the
    // running sum leaves in start[c] the first position of list c. For assign = 1, 0, 1 and two
    // lists, start becomes 0, 1, 3 and order comes out as 1, 0, 2: list 0 holds vector 1, list 1
    // holds vectors 0 and 2.
    int        *start = (int *) palloc0(sizeof(int) * (lists + 1));

    for (int j = 0; j < nvec; j++)
        start[assign[j] + 1]++;
    for (int c = 0; c < lists; c++)
        start[c + 1] += start[c];
    // Each placement moves its list's start forward, so the array no longer marks where lists
    // begin afterwards. Within a list the vectors keep the order in which they were read.
    for (int j = 0; j < nvec; j++)
        order[start[assign[j]]++] = j;
    for (int o = 0; o < nvec; o++)
    {
        int         j = order[o];
        Datum       v[4] = {PointerGetDatum(name_t), Int32GetDatum(assign[j]),
                            CStringGetTextDatum(ids[j]), PointerGetDatum(vecs[j])};

        spi_check(SPI_execute_plan(eplan, v, nullptr, false, 0), SPI_OK_INSERT, "writing an entry");
        // The id datum is made anew for each row; freeing it keeps memory from growing with the
        // number of entries.
        pfree(DatumGetPointer(v[2]));
    }
    // Not read-only, so the statement takes a fresh snapshot and the count includes the entries
    // just inserted.
    rc = SPI_execute_with_args(
        "UPDATE public.nearspace_indexes SET trained = true, last_trained_at = now(), "
        "vector_count = (SELECT count(*) FROM public.nearspace_entries WHERE index_name = $1) "
        "WHERE index_name = $1", 1, argt1, arg1, nullptr, false, 0);
    spi_check(rc, SPI_OK_UPDATE, "updating the index row");
    SPI_finish();
    PG_RETURN_VOID();
}

// Files one vector under its nearest centroid without moving any centroid, so the index must have
// been trained. An id already in the index is replaced, not added twice.
Datum
vector_index_insert(PG_FUNCTION_ARGS)
{
    text       *name_t = PG_GETARG_TEXT_PP(0);
    text       *id_t = PG_GETARG_TEXT_PP(1);
    Vector     *vec = DatumGetNearspaceVector(PG_GETARG_DATUM(2));
    char       *name = text_to_cstring(name_t);
    Oid         argt1[1] = {TEXTOID};
    Datum       arg1[1] = {PointerGetDatum(name_t)};

    SPI_connect();
    int         rc = SPI_execute_with_args(
        "SELECT c.centroid_id, c.centroid, i.distance_metric "
        "FROM public.nearspace_centroids c JOIN public.nearspace_indexes i USING (index_name) "
        "WHERE c.index_name = $1 ORDER BY c.centroid_id", 1, argt1, arg1, nullptr, true, 0);

    spi_check(rc, SPI_OK_SELECT, "reading the centroids");
    // The join yields nothing both when the index row is missing and when it has no centroids,
    // hence the one message for both.
    if (SPI_processed == 0)
        ereport(ERROR,
                (errcode(ERRCODE_NO_DATA_FOUND),
                 errmsg("vector_index_insert: index \"%s\" not found or not trained", name)));
    int         n = (int) SPI_processed;
    Metric      metric = metric_from_name(text_col(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 3),
                                          "vector_index_insert");
    // The value -1 means no usable centroid yet; the first one is accepted whatever its distance,
    // so a very large distance still finds a list.
    int         best = -1;
    double      bestd = 1e300;
    int32       best_id = 0;

    for (int c = 0; c < n; c++)
    {
        HeapTuple   t = SPI_tuptable->vals[c];
        bool        isnull;
        int32       cid = DatumGetInt32(SPI_getbinval(t, SPI_tuptable->tupdesc, 1, &isnull));
        Vector     *cv = vector_col(t, SPI_tuptable->tupdesc, 2);

        // A centroid row without a vector cannot be measured. If they are all like that, best
        // stays -1 and the insert is refused below.
        if (cv == nullptr)
            continue;
        double      d = vector_distance(metric, cv, vec);

        if (best < 0 || d < bestd)
        {
            best = c;
            bestd = d;
            // The stored id is kept, not the row position, because the entry has to match
            // centroid_id in the table.
            best_id = cid;
        }
    }
    if (best < 0)
        ereport(ERROR,
                (errcode(ERRCODE_NO_DATA_FOUND),
                 errmsg("vector_index_insert: index \"%s\" not found or not trained", name)));
    // Replaces the centroid result in SPI_tuptable, which is why best_id was copied out of it in
    // the loop.
    Oid         vtype = vector_column_type();
    Oid         types[4] = {TEXTOID, INT4OID, TEXTOID, vtype};
    Datum       vals[4] = {PointerGetDatum(name_t), Int32GetDatum(best_id), PointerGetDatum(id_t),
                           PointerGetDatum(vec)};

    // An existing id gets the new vector and moves to that vector's list; leaving it in the old
    // list would hide it from searches that probe near the new position. SPI reports SPI_OK_INSERT
    // for the update path as well.
    rc = SPI_execute_with_args(
        "INSERT INTO public.nearspace_entries (index_name, centroid_id, entry_id, vec) "
        "VALUES ($1, $2, $3, $4) ON CONFLICT (index_name, entry_id) "
        "DO UPDATE SET centroid_id = EXCLUDED.centroid_id, vec = EXCLUDED.vec",
        4, types, vals, nullptr, false, 0);
    spi_check(rc, SPI_OK_INSERT, "writing the entry");
    // Counted afresh instead of adding one, because a replaced entry leaves the number unchanged.
    // Each insert therefore pays for a count over the index's entries.
    rc = SPI_execute_with_args(
        "UPDATE public.nearspace_indexes SET "
        "vector_count = (SELECT count(*) FROM public.nearspace_entries WHERE index_name = $1) "
        "WHERE index_name = $1", 1, argt1, arg1, nullptr, false, 0);
    spi_check(rc, SPI_OK_UPDATE, "updating the index row");
    SPI_finish();
    PG_RETURN_VOID();
}

// Returns up to k entries, nearest first, from the lists whose centroids are nearest to the query.
// The answer is approximate: an entry in a list that is not probed is not seen, so more probes
// find more at the price of more reading.
Datum
vector_index_search(PG_FUNCTION_ARGS)
{
    // Done before any return, so that the early exit for k <= 0 already has an empty result set to
    // hand back.
    InitMaterializedSRF(fcinfo, 0);
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;

    if (PG_ARGISNULL(0) || PG_ARGISNULL(1) || PG_ARGISNULL(2))
        ereport(ERROR,
                (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                 errmsg("vector_index_search: index name, query vector and k must not be NULL")));
    text       *name_t = PG_GETARG_TEXT_PP(0);
    Vector     *query = DatumGetNearspaceVector(PG_GETARG_DATUM(1));
    int32       k = PG_GETARG_INT32(2);

    if (k <= 0)
        return (Datum) 0;
    char       *name = text_to_cstring(name_t);
    // Saved before SPI_connect switches contexts; the candidates are allocated here so that
    // SPI_finish does not free them.
    MemoryContext callerctx = CurrentMemoryContext;
    Oid         argt1[1] = {TEXTOID};
    Datum       arg1[1] = {PointerGetDatum(name_t)};
    Candidate  *cand = nullptr;
    int         ncand = 0,
                capcand = 0;
    int64       seq = 0;
    bool        heap = true;

    SPI_connect();
    int         rc = SPI_execute_with_args(
        "SELECT n_probes, distance_metric FROM public.nearspace_indexes WHERE index_name = $1",
        1, argt1, arg1, nullptr, true, 1);

    spi_check(rc, SPI_OK_SELECT, "reading the index");
    if (SPI_processed == 0)
        ereport(ERROR,
                (errcode(ERRCODE_NO_DATA_FOUND),
                 errmsg("vector_index_search: index \"%s\" not found", name)));
    bool        null_probes;
    int         probes = DatumGetInt32(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1,
                                                     &null_probes));

    // The number of lists to probe comes from the fourth argument if it is given and not negative,
    // otherwise from the index's n_probes, and 10 stands in for a NULL there. An argument of 0 is
    // honoured and gives an empty result.
    if (null_probes)
        probes = 10;
    if (!PG_ARGISNULL(3) && PG_GETARG_INT32(3) >= 0)
        probes = PG_GETARG_INT32(3);
    Metric      metric = metric_from_name(text_col(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 2),
                                          "vector_index_search");

    rc = SPI_execute_with_args(
        "SELECT centroid_id, centroid FROM public.nearspace_centroids WHERE index_name = $1 "
        "ORDER BY centroid_id", 1, argt1, arg1, nullptr, true, 0);
    spi_check(rc, SPI_OK_SELECT, "reading the centroids");
    int         ncent = (int) SPI_processed;
    int32      *cids = (int32 *) palloc(sizeof(int32) * Max(ncent, 1));
    double     *cdist = (double *) palloc(sizeof(double) * Max(ncent, 1));
    bool       *picked = (bool *) palloc0(sizeof(bool) * Max(ncent, 1));

    for (int c = 0; c < ncent; c++)
    {
        HeapTuple   t = SPI_tuptable->vals[c];
        bool        isnull;
        Vector     *cv = vector_col(t, SPI_tuptable->tupdesc, 2);

        cids[c] = DatumGetInt32(SPI_getbinval(t, SPI_tuptable->tupdesc, 1, &isnull));
        // A centroid without a vector is put at infinite distance, so finite ones are probed
        // before it.
        cdist[c] = cv ? vector_distance(metric, query, cv) : INFINITY;
    }
    // Not more than there are centroids, which guarantees that each probe below still finds one
    // that is not picked. With zero probes no plan is prepared and the loop is skipped.
    int         nprobe = Min(probes, ncent);
    Oid         pt[2] = {TEXTOID, INT4OID};
    SPIPlanPtr  plan = nprobe > 0 ? SPI_prepare(
        "SELECT entry_id, vec FROM public.nearspace_entries WHERE index_name = $1 AND centroid_id = $2",
        2, pt) : nullptr;

    if (nprobe > 0 && plan == nullptr)
        elog(ERROR, "nearspace: could not prepare the list read: %s", SPI_result_code_string(SPI_result));
    for (int p = 0; p < nprobe; p++)
    {
        int         best = -1;

        // Selects the nearest centroid not yet picked, one scan per probe. Ties go to the lower
        // centroid_id, as the rows were read in that order: distances 5, 2, 2 with two probes pick
        // the second, then the third.
        for (int c = 0; c < ncent; c++)
            if (!picked[c] && (best < 0 || cdist[c] < cdist[best]))
                best = c;
        picked[best] = true;
        Datum       v[2] = {PointerGetDatum(name_t), Int32GetDatum(cids[best])};

        spi_check(SPI_execute_plan(plan, v, nullptr, true, 0), SPI_OK_SELECT, "reading a list");
        for (uint64 r = 0; r < SPI_processed; r++)
        {
            /* a list is read whole, and with a large k each insertion may shift every candidate */
            CHECK_FOR_INTERRUPTS();
            HeapTuple   t = SPI_tuptable->vals[r];
            bool        idnull,
                        vnull;
            Datum       idd = SPI_getbinval(t, SPI_tuptable->tupdesc, 1, &idnull);
            Datum       vd = SPI_getbinval(t, SPI_tuptable->tupdesc, 2, &vnull);

            if (idnull || vnull)
                continue;
            Vector     *ev = (Vector *) PG_DETOAST_DATUM(vd);
            double      d = vector_distance(metric, query, ev);

            // Detoasting returns the same pointer when there was nothing to unpack; that memory
            // belongs to the SPI result, so only a separate copy is freed.
            if ((Pointer) ev != DatumGetPointer(vd))
                pfree(ev);
            if (std::isnan(d) && heap)
            {
                /*
                 * A NaN distance (a zero vector under cosine) compares with
                 * nothing, so where it lands depends on the candidates' order:
                 * from here on keep them sorted and insert as always.
                 */
                std::sort(cand, cand + ncand, candidate_before);
                heap = false;
            }
            // Once k candidates are held, a new one must be strictly nearer than the worst, which
            // is the heap's top or the last of the sorted array. An equal distance is refused
            // because the earlier find wins a tie. Written as a negated "less than", the test also
            // refuses a NaN.
            if (ncand == k && !(d < (heap ? cand[0].dist : cand[ncand - 1].dist)))
                continue;
            if (ncand < k && ncand == capcand)
            {
                // Grows with what is found instead of reserving k at once, since k is the caller's
                // choice and may far exceed the entries. For k = 100 the capacity goes 64, then
                // 100.
                capcand = capcand ? Min(capcand * 2, k) : Min(k, 64);
                cand = (Candidate *) (cand ? repalloc_huge(cand, sizeof(Candidate) * capcand)
                                      : MemoryContextAllocHuge(callerctx, sizeof(Candidate) * capcand));
            }
            // Copied only now that the entry is accepted, so refused entries cost no allocation in
            // the caller's context.
            char       *id = MemoryContextStrdup(callerctx, TextDatumGetCString(idd));

            if (heap)
            {
                /*
                 * The k nearest so far in a heap whose top is the one to drop
                 * next: the same set the sorted insertion keeps, in n log k.
                 */
                if (ncand == k)
                {
                    // pop_heap moves the worst candidate to the end of the array, where its id is
                    // freed and its place given up to the new one.
                    std::pop_heap(cand, cand + ncand, candidate_before);
                    pfree(cand[--ncand].id);
                }
                cand[ncand++] = Candidate{d, seq++, id};
                std::push_heap(cand, cand + ncand, candidate_before);
                continue;
            }
            /* the first position whose distance is greater keeps ties in found order */
            int         lo = 0,
                        hi = ncand;

            // Binary search for the end of the run of equal distances. With 1, 2, 2, 3 held and d
            // = 2, mid = 2 moves lo to 3, mid = 3 moves hi to 3, and the entry goes in at 3,
            // behind both equals.
            while (lo < hi)
            {
                int         mid = (lo + hi) / 2;

                if (cand[mid].dist <= d)
                    lo = mid + 1;
                else
                    hi = mid;
            }
            // The worst is dropped before the shift, because the array may have room for exactly
            // k. The admission test has already shown that the new entry is nearer than the one
            // dropped.
            if (ncand == k)
            {
                pfree(cand[ncand - 1].id);
                ncand--;
            }
            memmove(&cand[lo + 1], &cand[lo], sizeof(Candidate) * (ncand - lo));
            cand[lo] = Candidate{d, seq++, id};
            ncand++;
        }
        // Frees this list's rows before the next is read, so memory holds one list at a time
        // besides the candidates.
        SPI_freetuptable(SPI_tuptable);
        CHECK_FOR_INTERRUPTS();
    }
    SPI_finish();
    // A heap is only partly ordered, so it is sorted into final order here. After the switch to
    // sorted insertion the array is already in its order, and NaN distances would not give
    // std::sort a consistent comparison.
    if (heap)
        std::sort(cand, cand + ncand, candidate_before);

    // Gives fewer than k rows when the probed lists hold fewer usable entries.
    for (int i = 0; i < ncand; i++)
    {
        Datum       values[2] = {CStringGetTextDatum(cand[i].id), Float8GetDatum(cand[i].dist)};
        bool        nulls[2] = {false, false};

        tuplestore_putvalues(rsinfo->setResult, rsinfo->setDesc, values, nulls);
    }
    return (Datum) 0;
}

} // extern "C"
