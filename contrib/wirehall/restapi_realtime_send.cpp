/*
 * restapi_realtime_send.cpp: broadcasts sent from SQL. Any backend stores the
 * message in realtime.messages and keeps a record until its transaction
 * commits; at commit the records go into a shared ring that the gateway
 * worker drains on its tick. Rolled-back work never reaches the ring, so it
 * costs no shared-memory traffic and is never delivered.
 *
 * A full ring or an absent worker never fails the sender's commit: the
 * record is dropped and counted, and the count is reported (rate-limited in
 * the log, and through wirehall_realtime_send_dropped()) so an operator can
 * see that realtime deliveries were lost.
 */
#include "restapi_realtime.h"

#include <cstring>

extern "C" {
#include "access/xact.h"
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "miscadmin.h"
#include "storage/dsm_registry.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "storage/lwlock.h"
#include "storage/proc.h"
#include "storage/procarray.h"
#include "utils/builtins.h"
#include "utils/jsonb.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
}

namespace {

// Carries a broadcast from the SQL function to the gateway worker through shared memory.
// wirehall_realtime_send inserts the row and appends a packed record to a backend-local list,
// which the transaction callbacks prune on rollback and flush into the ring at commit. The flush
// sets the worker's latch, and rt_send_worker_drain copies the ring out, unpacks the records and
// passes them to rt_deliver_server_broadcast. The worker must call rt_send_worker_attach first,
// because records are dropped while no worker is registered.
constexpr uint64 kRingData = 4194304;
constexpr int kTopicMax = 991;
constexpr int kEventMax = 255;
constexpr uint32 kRecordMax = 524288;
// The fixed part of a record: 4 bytes of length, 1 private flag, 2 for the topic length, 2 for the
// event length and 36 of id text make 45. Writer and reader both rely on these offsets.
constexpr uint32 kHeader = 45;
constexpr int kDropLogSecs = 60;

typedef struct RtRing
{
    LWLock      lock;
    int         tranche_id;
    ProcNumber  worker;
    // head and tail count bytes written and read since the start and are not wrapped; the position
    // in data is the count modulo kRingData. So head - tail is the number of unread bytes, and a
    // full ring differs from an empty one.
    uint64      head;
    uint64      tail;
    uint64      dropped;
    char        data[kRingData];
} RtRing;

typedef struct RtPending
{
    // The nesting level of the transaction that currently owns the record, used to decide which
    // records a subtransaction rollback takes away.
    int         level;
    char       *rec;
    uint32      len;
} RtPending;

RtRing     *ring = NULL;
List       *pending = NIL;
bool        callbacks_registered = false;
bool        worker_attached = false;
uint64      dropped_seen = 0;
TimestampTz dropped_logged_at = 0;

// Runs once, in the process that creates the segment. The worker slot starts out invalid because
// zero would be a valid process number.
void
rt_ring_init(void *ptr)
{
    RtRing     *r = (RtRing *) ptr;

    r->tranche_id = LWLockNewTrancheId();
    LWLockInitialize(&r->lock, r->tranche_id);
    r->worker = INVALID_PROC_NUMBER;
    r->head = r->tail = r->dropped = 0;
}

RtRing *
rt_ring_attach(void)
{
    if (ring == NULL)
    {
        bool        found;

        ring = (RtRing *) GetNamedDSMSegment("wirehall_realtime_send", sizeof(RtRing), rt_ring_init,
                                             &found);
        // Tranche names are registered per process, so this is done on each process's first attach
        // and not in rt_ring_init.
        LWLockRegisterTranche(ring->tranche_id, "wirehall_realtime_send");
    }
    return ring;
}

// The caller must hold the lock exclusively and have checked the free space. A write across the
// end is split: with head at 4194300, a record of 10 bytes puts 4 at the end and 6 at the start.
void
ring_write(RtRing *r, const char *src, uint32 len)
{
    uint64      at = r->head % kRingData;
    uint64      first = Min((uint64) len, kRingData - at);

    memcpy(r->data + at, src, first);
    if (first < len)
        memcpy(r->data, src + first, len - first);
    r->head += len;
}

void
ring_read(RtRing *r, uint64 pos, char *dst, uint64 len)
{
    uint64      at = pos % kRingData;
    uint64      first = Min(len, kRingData - at);

    memcpy(dst, r->data + at, first);
    if (first < len)
        memcpy(dst + first, r->data, len - first);
}

void
rt_flush_pending(void)
{
    ListCell   *lc;
    ProcNumber  worker;

    if (pending == NIL)
        return;
    rt_ring_attach();
    // One lock hold covers the whole list, so a transaction's records stay together and in order
    // in the ring.
    LWLockAcquire(&ring->lock, LW_EXCLUSIVE);
    foreach(lc, pending)
    {
        RtPending  *p = (RtPending *) lfirst(lc);

        // With 4194000 bytes unread, a record of 300 fits and one of 305 is dropped. The loop goes
        // on after a drop, so a smaller later record may still get in.
        if (ring->worker == INVALID_PROC_NUMBER || ring->head + p->len - ring->tail > kRingData)
            ring->dropped++;
        else
            ring_write(ring, p->rec, p->len);
    }
    worker = ring->worker;
    LWLockRelease(&ring->lock);
    if (worker != INVALID_PROC_NUMBER)
    {
        PGPROC     *proc = GetPGProcByNumber(worker);

        SetLatch(&proc->procLatch);
    }
}

void
rt_xact_callback(XactEvent event, void *arg)
{
    (void) arg;
    switch (event)
    {
        // The list exists just in this backend's memory, while a prepared transaction may be
        // committed by another session. At this event an error can still stop the PREPARE.
        case XACT_EVENT_PRE_PREPARE:
            if (pending != NIL)
                ereport(ERROR, (errcode(ERRCODE_FEATURE_NOT_SUPPORTED),
                                errmsg("cannot PREPARE a transaction that has called realtime.send()")));
            break;
        case XACT_EVENT_COMMIT:
        case XACT_EVENT_PARALLEL_COMMIT:
            rt_flush_pending();
            pending = NIL;      /* freed with the transaction's memory */
            break;
        case XACT_EVENT_ABORT:
        case XACT_EVENT_PARALLEL_ABORT:
        case XACT_EVENT_PREPARE:
            pending = NIL;
            break;
        default:
            break;
    }
}

void
rt_subxact_callback(SubXactEvent event, SubTransactionId mySubid, SubTransactionId parentSubid,
                    void *arg)
{
    int         level = GetCurrentTransactionNestLevel();
    ListCell   *lc;

    (void) mySubid;
    (void) parentSubid;
    (void) arg;
    // Records of the aborted level and deeper vanish, while those of outer levels stay.
    if (event == SUBXACT_EVENT_ABORT_SUB)
    {
        foreach(lc, pending)
        {
            RtPending  *p = (RtPending *) lfirst(lc);

            if (p->level >= level)
                pending = foreach_delete_current(pending, lc);
        }
    }
    else if (event == SUBXACT_EVENT_COMMIT_SUB)
    {
        foreach(lc, pending)
        {
            RtPending  *p = (RtPending *) lfirst(lc);

            // A committed subtransaction hands its records to its parent. A record from level 3
            // becomes level 2, so a later rollback of level 2 still removes it.
            if (p->level >= level)
                p->level = level - 1;
        }
    }
}

void
rt_worker_detach(int code, Datum arg)
{
    (void) code;
    (void) arg;
    if (ring == NULL)
        return;
    LWLockAcquire(&ring->lock, LW_EXCLUSIVE);
    // The slot is cleared just when it is still this process's own, so a late exit does not
    // unregister a worker that has attached since.
    if (ring->worker == MyProcNumber)
        ring->worker = INVALID_PROC_NUMBER;
    LWLockRelease(&ring->lock);
}

/* A growing count is logged at most once a minute. */
void
report_dropped(uint64 dropped)
{
    TimestampTz now;

    if (dropped <= dropped_seen)
        return;
    now = GetCurrentTimestamp();
    // dropped_seen is left alone when the report is held back, so the next one includes these
    // drops: with 15 reported and 30 counted a minute later, it says 15 new and 30 in total.
    if (dropped_logged_at != 0 &&
        !TimestampDifferenceExceeds(dropped_logged_at, now, kDropLogSecs * 1000))
        return;
    ereport(LOG, (errmsg("wirehall: realtime send ring dropped %llu records (%llu in total)",
                         (unsigned long long) (dropped - dropped_seen),
                         (unsigned long long) dropped),
                  errhint("The ring was full or no gateway worker was running; the messages are "
                          "still in realtime.messages.")));
    dropped_seen = dropped;
    dropped_logged_at = now;
}

} // namespace

extern "C" {
PG_FUNCTION_INFO_V1(wirehall_realtime_send);
PG_FUNCTION_INFO_V1(wirehall_realtime_send_dropped);
}

extern "C" Datum
wirehall_realtime_send(PG_FUNCTION_ARGS)
{
    // A NULL private argument counts as true, so leaving it open does not publish the message on a
    // public channel.
    bool        is_private = PG_ARGISNULL(3) ? true : PG_GETARG_BOOL(3);
    char       *payload;
    char       *event;
    char       *topic;
    size_t      tlen;
    size_t      elen;
    size_t      plen;
    uint64      total;
    char        id[37];
    Oid         types[5] = {UUIDOID, TEXTOID, TEXTOID, JSONBOID, BOOLOID};
    Datum       vals[5];
    char        nulls[5] = {' ', ' ', ' ', ' ', ' '};
    MemoryContext old;
    RtPending  *p;
    char       *rec;
    uint32      rlen;
    uint16      t16;
    uint16      e16;
    int         rc;

    if (PG_ARGISNULL(1) || PG_ARGISNULL(2))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                        errmsg("realtime.send(): event and topic must not be null")));
    event = text_to_cstring(PG_GETARG_TEXT_PP(1));
    topic = text_to_cstring(PG_GETARG_TEXT_PP(2));
    tlen = strlen(topic);
    elen = strlen(event);
    if (tlen == 0 || tlen > (size_t) kTopicMax)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("realtime.send(): topic must have 1 to %d bytes", kTopicMax)));
    if (elen > (size_t) kEventMax)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("realtime.send(): event must have at most %d bytes", kEventMax)));
    // A NULL payload is stored as SQL NULL in the table but travels through the ring as the JSON
    // text null, since the receiver pastes it into a JSON message.
    if (PG_ARGISNULL(0))
        payload = pstrdup("null");
    else
    {
        Jsonb      *jb = PG_GETARG_JSONB_P(0);

        payload = JsonbToCString(NULL, &jb->root, VARSIZE(jb));
    }
    plen = strlen(payload);
    // The sum is taken in 64 bits and checked before the INSERT, so an oversized message leaves no
    // row and the later cast to uint32 loses nothing.
    total = (uint64) kHeader + tlen + elen + plen;
    if (total > kRecordMax)
        ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                        errmsg("realtime.send(): message too large (at most %d bytes)",
                               (int) kRecordMax)));

    // The row and the ring record share this id, so a receiver can match the broadcast to the
    // stored message.
    rt_make_uuid(id);
    vals[0] = DirectFunctionCall1(uuid_in, CStringGetDatum(id));
    vals[1] = CStringGetTextDatum(topic);
    vals[2] = CStringGetTextDatum(event);
    if (PG_ARGISNULL(0))
    {
        vals[3] = (Datum) 0;
        nulls[3] = 'n';
    }
    else
        vals[3] = PG_GETARG_DATUM(0);
    vals[4] = BoolGetDatum(is_private);
    SPI_connect();
    rc = SPI_execute_with_args("INSERT INTO realtime.messages (id, topic, extension, event, payload, "
                               "private) VALUES ($1, $2, 'broadcast', $3, $4, $5)",
                               5, types, vals, nulls, false, 0);
    if (rc != SPI_OK_INSERT)
        ereport(ERROR, (errmsg("could not store the message in realtime.messages")));
    SPI_finish();

    // Attaching here lets a failure be raised while the transaction can still roll back; at commit
    // the ring is then already mapped.
    rt_ring_attach();
    if (!callbacks_registered)
    {
        RegisterXactCallback(rt_xact_callback, NULL);
        RegisterSubXactCallback(rt_subxact_callback, NULL);
        callbacks_registered = true;
    }

    // The record, its RtPending and the list cells must survive until commit, beyond this function
    // call, so they are allocated in the top transaction's context.
    old = MemoryContextSwitchTo(TopTransactionContext);
    rlen = (uint32) total;
    rec = (char *) palloc(rlen);
    {
        // The stored length leaves out its own 4 bytes. A topic of 5, an event of 3 and a payload
        // of 2 bytes give a record of 55 and a stored length of 51.
        uint32      rest = rlen - 4;
        char        priv = is_private ? 1 : 0;

        t16 = (uint16) tlen;
        e16 = (uint16) elen;
        memcpy(rec, &rest, 4);
        rec[4] = priv;
        memcpy(rec + 5, &t16, 2);
        memcpy(rec + 7, &e16, 2);
        memcpy(rec + 9, id, 36);
        memcpy(rec + kHeader, topic, tlen);
        memcpy(rec + kHeader + tlen, event, elen);
        memcpy(rec + kHeader + tlen + elen, payload, plen);
    }
    p = (RtPending *) palloc(sizeof(RtPending));
    p->level = GetCurrentTransactionNestLevel();
    p->rec = rec;
    p->len = rlen;
    pending = lappend(pending, p);
    MemoryContextSwitchTo(old);
    PG_RETURN_VOID();
}

extern "C" Datum
wirehall_realtime_send_dropped(PG_FUNCTION_ARGS)
{
    uint64      n;

    (void) fcinfo;
    rt_ring_attach();
    LWLockAcquire(&ring->lock, LW_SHARED);
    n = ring->dropped;
    LWLockRelease(&ring->lock);
    PG_RETURN_INT64((int64) n);
}

// Gives 0 until this process has attached to the ring, as it does not attach by itself.
uint64
rt_send_dropped(void)
{
    return ring != NULL ? ring->dropped : 0;
}

void
rt_send_worker_attach(void)
{
    rt_ring_attach();
    LWLockAcquire(&ring->lock, LW_EXCLUSIVE);
    ring->worker = MyProcNumber;
    // Skips what an earlier worker left unread, and takes the current drop count as the baseline,
    // so this worker delivers and reports just what happens from now on.
    ring->tail = ring->head;
    dropped_seen = ring->dropped;
    LWLockRelease(&ring->lock);
    // Attaching again must not register the exit hook twice.
    if (!worker_attached)
    {
        before_shmem_exit(rt_worker_detach, (Datum) 0);
        worker_attached = true;
    }
}

void
rt_send_worker_drain(void)
{
    uint64      tail;
    uint64      n;
    uint64      dropped;
    char       *copy;
    uint64      pos = 0;

    if (ring == NULL)
        return;
    if (ring->tail == ring->head)
    {
        // Drops are reported with an empty ring too, because records refused for lack of a worker
        // leave nothing to drain.
        report_dropped(ring->dropped);
        return;
    }
    /*
     * Room for the whole ring is taken before the lock: an allocation that
     * fails while holding it would leave every committing sender waiting.
     */
    copy = (char *) palloc(kRingData);
    LWLockAcquire(&ring->lock, LW_EXCLUSIVE);
    tail = ring->tail;
    n = ring->head - tail;
    Assert(n <= kRingData);
    ring_read(ring, tail, copy, n);
    // The space is released before delivery begins, so senders wait for a memory copy and not for
    // the formatting and sending.
    ring->tail = ring->head;
    dropped = ring->dropped;
    LWLockRelease(&ring->lock);
    report_dropped(dropped);

    while (n - pos >= kHeader)
    {
        uint32      len;
        uint16      tl;
        uint16      el;
        char       *rec = copy + pos;
        char        id[37];
        char       *topic;
        char       *event;
        char       *payload;

        memcpy(&len, rec, 4);
        memcpy(&tl, rec + 5, 2);
        memcpy(&el, rec + 7, 2);
        // Checks that the lengths agree with each other and with the bytes left before they are
        // used. On a mismatch the rest of the batch is given up, since the start of the next
        // record cannot be known.
        if (len < kHeader - 4 || (uint64) len + 4 > n - pos || (uint64) tl + el + kHeader - 4 > len)
            break;
        memcpy(id, rec + 9, 36);
        id[36] = '\0';
        topic = pnstrdup(rec + kHeader, tl);
        event = pnstrdup(rec + kHeader + tl, el);
        // The payload has no length field and is what remains: a stored length of 51 with a topic
        // of 5 and an event of 3 gives 51 + 4 - 45 - 5 - 3 = 2 bytes.
        payload = pnstrdup(rec + kHeader + tl + el, len + 4 - kHeader - tl - el);
        rt_deliver_server_broadcast(topic, rec[4] != 0, event, payload, id);
        pfree(topic);
        pfree(event);
        pfree(payload);
        pos += 4 + (uint64) len;
    }
    pfree(copy);
}
