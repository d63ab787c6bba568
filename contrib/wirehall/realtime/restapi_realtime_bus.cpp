/*
 * restapi_realtime_bus.cpp: the one ring in shared memory through which the
 * gateway's processes hand each other realtime traffic: broadcasts and
 * presence from clients of one worker to the others, messages sent from
 * SQL at commit, and the database changes one worker reads from the
 * replication slot. Every worker reads the whole ring at its own position;
 * space is free again once the slowest live worker has read it.
 *
 * Each worker holds a slot with a generation that changes whenever a
 * process takes or leaves it, so the others can tell a restarted worker
 * from the one whose presences they still show. A worker that goes away
 * gives up its slot on exit and stops holding back the ring.
 *
 * Records are packed before the lock is taken and copied out of the ring
 * into memory allocated before it: an allocation failing while the lock is
 * held would leave every committing sender waiting.
 *
 * A record larger than one the ring takes (a row change with a large value)
 * travels as parts, appended in order by its one writer, each appended
 * when there is room for it; a reader puts them together in its own memory
 * and takes the whole as if it had come in one. Parts whose start a reader
 * did not see (it attached later) or whose end never came (their writer
 * ended, or began the record again) are thrown away.
 */
#include "restapi_realtime.h"
#include "restapi_workers.h"

#include <cstring>

extern "C" {
#include "miscadmin.h"
#include "port/atomics.h"
#include "storage/dsm_registry.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "storage/lwlock.h"
#include "storage/proc.h"
#include "storage/procarray.h"
#include "utils/injection_point.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
}

namespace {

constexpr uint64 kBusData = 4194304;
constexpr uint32 kRecHeader = 16;      /* len, kind, flags, origin, nfields, generation */
constexpr uint32 kPartHeader = 20;     /* record id, part number, number of parts, whole length */
constexpr uint32 kPartBytes = kBusData / 8;
constexpr uint64 kMaxWhole = Min((uint64) MaxAllocHugeSize, (uint64) PG_UINT32_MAX);

typedef struct RtBusWorker
{
    bool        live;
    int         pid;
    ProcNumber  proc;
    uint64      gen;
    uint64      pos;
    pg_atomic_uint32 nsubs;
} RtBusWorker;

typedef struct RtBus
{
    LWLock      lock;
    int         tranche_id;
    pg_atomic_uint64 head;
    uint64      dropped;
    uint64      dropped_reported;
    TimestampTz dropped_logged_at;
    uint64      gen_counter;
    int         leader;             /* worker slot reading the change stream; -1: none */
    uint64      leader_gen;
    pg_atomic_uint32 cdc_ready;
    pg_atomic_uint32 cdc_epoch;         /* counts the slots made ready */
    pg_atomic_uint32 cdc_kick;
    RtBusWorker workers[RESTAPI_MAX_WORKERS];
    char        data[kBusData];
} RtBus;

RtBus      *bus = NULL;
int         my_slot = -1;
uint64      my_gen = 0;
bool        exit_registered = false;
uint64      part_ids = 0;

/* The record whose parts this process is putting together. */
struct PartsIn
{
    bool        active;
    int16       origin;
    uint64      gen;
    uint64      id;
    uint32      next;
    uint32      nparts;
    uint32      total;
    uint32      have;
    char       *buf;
};

PartsIn     parts_in = {false, 0, 0, 0, 0, 0, 0, 0, NULL};
MemoryContext PartsContext = NULL;

void
bus_init(void *ptr)
{
    RtBus      *b = (RtBus *) ptr;

    b->tranche_id = LWLockNewTrancheId();
    LWLockInitialize(&b->lock, b->tranche_id);
    pg_atomic_init_u64(&b->head, 0);
    b->dropped = 0;
    b->dropped_reported = 0;
    b->dropped_logged_at = 0;
    b->gen_counter = 0;
    b->leader = -1;
    b->leader_gen = 0;
    pg_atomic_init_u32(&b->cdc_ready, 0);
    pg_atomic_init_u32(&b->cdc_epoch, 0);
    pg_atomic_init_u32(&b->cdc_kick, 0);
    for (int i = 0; i < RESTAPI_MAX_WORKERS; i++)
    {
        b->workers[i].live = false;
        b->workers[i].pid = 0;
        b->workers[i].proc = INVALID_PROC_NUMBER;
        b->workers[i].gen = 0;
        b->workers[i].pos = 0;
        pg_atomic_init_u32(&b->workers[i].nsubs, 0);
    }
}

void
ring_write(uint64 head, const char *src, uint32 len)
{
    uint64      at = head % kBusData;
    uint64      first = Min((uint64) len, kBusData - at);

    memcpy(bus->data + at, src, first);
    if (first < len)
        memcpy(bus->data, src + first, len - first);
}

void
ring_read(uint64 pos, char *dst, uint64 len)
{
    uint64      at = pos % kBusData;
    uint64      first = Min(len, kBusData - at);

    memcpy(dst, bus->data + at, first);
    if (first < len)
        memcpy(dst + first, bus->data, len - first);
}

/* The oldest position a live worker has still to read; head when none is live. */
uint64
oldest_unread(uint64 head, bool *any)
{
    uint64      oldest = head;

    *any = false;
    for (int i = 0; i < RESTAPI_MAX_WORKERS; i++)
        if (bus->workers[i].live)
        {
            *any = true;
            if (bus->workers[i].pos < oldest)
                oldest = bus->workers[i].pos;
        }
    return oldest;
}

void
wake(const ProcNumber *procs, int n)
{
    for (int i = 0; i < n; i++)
        SetLatch(&GetPGProcByNumber(procs[i])->procLatch);
}

void
bus_detach(int code, Datum arg)
{
    ProcNumber  procs[RESTAPI_MAX_WORKERS];
    int         n = 0;

    (void) code;
    (void) arg;
    if (bus == NULL || my_slot < 0)
        return;
    LWLockAcquire(&bus->lock, LW_EXCLUSIVE);
    if (bus->workers[my_slot].live && bus->workers[my_slot].gen == my_gen)
    {
        bus->workers[my_slot].live = false;
        bus->workers[my_slot].gen = ++bus->gen_counter;
        pg_atomic_write_u32(&bus->workers[my_slot].nsubs, 0);
        if (bus->leader == my_slot)
        {
            bus->leader = -1;
            pg_atomic_write_u32(&bus->cdc_ready, 0);
        }
    }
    for (int i = 0; i < RESTAPI_MAX_WORKERS; i++)
        if (bus->workers[i].live)
            procs[n++] = bus->workers[i].proc;
    LWLockRelease(&bus->lock);
    my_slot = -1;
    /* the others drop this worker's presences now, not at their next tick */
    wake(procs, n);
}

} // namespace

void
rt_bus_attach(void)
{
    if (bus == NULL)
    {
        bool        found;

        bus = (RtBus *) GetNamedDSMSegment("wirehall_realtime_bus", sizeof(RtBus), bus_init,
                                           &found);
        LWLockRegisterTranche(bus->tranche_id, "wirehall_realtime_bus");
    }
}

bool
rt_bus_worker_attach(void)
{
    rt_bus_attach();
    LWLockAcquire(&bus->lock, LW_EXCLUSIVE);
    for (int i = 0; i < RESTAPI_MAX_WORKERS; i++)
        if (!bus->workers[i].live)
        {
            my_slot = i;
            break;
        }
    if (my_slot >= 0)
    {
        RtBusWorker *w = &bus->workers[my_slot];

        w->live = true;
        w->pid = MyProcPid;
        w->proc = MyProcNumber;
        w->gen = my_gen = ++bus->gen_counter;
        w->pos = pg_atomic_read_u64(&bus->head);
        pg_atomic_write_u32(&w->nsubs, 0);
    }
    LWLockRelease(&bus->lock);
    if (my_slot < 0)
        return false;
    if (!exit_registered)
    {
        before_shmem_exit(bus_detach, (Datum) 0);
        exit_registered = true;
    }
    return true;
}

int
rt_bus_slot(void)
{
    return my_slot;
}

uint64
rt_bus_gen(void)
{
    return my_gen;
}

namespace {

char *
pack(uint8 kind, uint8 flags, int nfields, const char *const *fields, const uint32 *lens,
     uint64 limit, uint32 *len)
{
    uint64      total = kRecHeader;
    char       *rec;
    char       *w;
    uint32      l32;
    int16       origin = (int16) my_slot;
    uint16      nf = (uint16) nfields;

    for (int i = 0; i < nfields; i++)
        total += 4 + (uint64) lens[i];
    if (total > limit)
        return NULL;
    rec = (char *) palloc_extended(total, MCXT_ALLOC_HUGE);
    l32 = (uint32) total;
    memcpy(rec, &l32, 4);
    rec[4] = (char) kind;
    rec[5] = (char) flags;
    memcpy(rec + 6, &origin, 2);
    memcpy(rec + 8, &nf, 2);
    /* only the low 48 bits of the generation travel; they never wrap */
    memcpy(rec + 10, &my_gen, 6);
    w = rec + kRecHeader;
    for (int i = 0; i < nfields; i++)
    {
        memcpy(w, &lens[i], 4);
        if (lens[i] > 0)
            memcpy(w + 4, fields[i], lens[i]);
        w += 4 + lens[i];
    }
    *len = l32;
    return rec;
}

} // namespace

char *
rt_bus_pack(uint8 kind, uint8 flags, int nfields, const char *const *fields, const uint32 *lens,
            uint32 *len)
{
    return pack(kind, flags, nfields, fields, lens, kBusData / 2, len);
}

/* A record of any size the header can tell, to go as parts; NULL when larger. */
char *
rt_bus_pack_whole(uint8 kind, uint8 flags, int nfields, const char *const *fields,
                  const uint32 *lens, uint32 *len)
{
    return pack(kind, flags, nfields, fields, lens, kMaxWhole, len);
}

int
rt_bus_part_count(uint32 len)
{
    return (int) (((uint64) len + kPartBytes - 1) / kPartBytes);
}

/* Names the parts of one record apart from those of any other of this process. */
uint64
rt_bus_part_id(void)
{
    return ++part_ids;
}

char *
rt_bus_pack_part(const char *whole, uint32 len, uint64 id, int part, uint32 *plen)
{
    char        head[kPartHeader];
    uint32      nparts = (uint32) rt_bus_part_count(len);
    uint32      p32 = (uint32) part;
    uint64      from = (uint64) part * kPartBytes;
    const char *fields[2];
    uint32      lens[2];

    Assert(part >= 0 && p32 < nparts);
    memcpy(head, &id, 8);
    memcpy(head + 8, &p32, 4);
    memcpy(head + 12, &nparts, 4);
    memcpy(head + 16, &len, 4);
    fields[0] = head;
    lens[0] = kPartHeader;
    fields[1] = whole + from;
    lens[1] = (uint32) Min((uint64) kPartBytes, (uint64) len - from);
    return pack(RT_BUS_PART, 0, 2, fields, lens, kBusData / 2, plen);
}

int
rt_bus_append(char *const *recs, const uint32 *lens, int n, bool drop_what_does_not_fit)
{
    ProcNumber  procs[RESTAPI_MAX_WORKERS];
    int         nprocs = 0;
    int         written = 0;
    bool        any;
    uint64      head;
    uint64      oldest;

    rt_bus_attach();
    LWLockAcquire(&bus->lock, LW_EXCLUSIVE);
    head = pg_atomic_read_u64(&bus->head);
    oldest = oldest_unread(head, &any);
    if (!drop_what_does_not_fit && n > 1)
    {
        uint64      total = 0;

        /*
         * Records that must not be dropped go in together or not at all:
         * a caller retrying a batch that went in partly (a truncation of
         * several tables) would hand its first records to the workers twice.
         * A batch that could never fit even into half the ring keeps the
         * record-by-record rule, so it cannot stall the reader for good.
         */
        for (int i = 0; i < n; i++)
            total += recs[i] != NULL ? lens[i] : 0;
        if (total <= kBusData / 2 && (!any || head + total - oldest > kBusData))
            n = 0;
    }
    for (int i = 0; i < n; i++)
    {
        if (recs[i] == NULL || !any || head + lens[i] - oldest > kBusData)
        {
            if (!drop_what_does_not_fit)
                break;
            bus->dropped++;
            continue;
        }
        ring_write(head, recs[i], lens[i]);
        head += lens[i];
        written++;
    }
    pg_write_barrier();
    pg_atomic_write_u64(&bus->head, head);
    if (written > 0)
        for (int i = 0; i < RESTAPI_MAX_WORKERS; i++)
            if (bus->workers[i].live)
                procs[nprocs++] = bus->workers[i].proc;
    LWLockRelease(&bus->lock);
    wake(procs, nprocs);
    return written;
}

/* Whether at least half of the ring is free now, which a reader kept waiting by a full ring waits for. */
bool
rt_bus_half_free(void)
{
    uint64      head;
    uint64      oldest;
    bool        any;

    if (bus == NULL)
        return true;
    LWLockAcquire(&bus->lock, LW_SHARED);
    head = pg_atomic_read_u64(&bus->head);
    oldest = oldest_unread(head, &any);
    LWLockRelease(&bus->lock);
    return head - oldest <= kBusData / 2;
}

uint64
rt_bus_dropped(void)
{
    uint64      n;

    rt_bus_attach();
    LWLockAcquire(&bus->lock, LW_SHARED);
    n = bus->dropped;
    LWLockRelease(&bus->lock);
    return n;
}

/*
 * How many drops are newly to be logged, claimed for one caller: the
 * workers share the count, so each drop is logged once, not once per
 * worker, and at most once per interval.
 */
uint64
rt_bus_dropped_to_report(int interval_secs, uint64 *total)
{
    uint64      n = 0;
    TimestampTz now;

    if (bus == NULL || bus->dropped == bus->dropped_reported)
        return 0;
    now = GetCurrentTimestamp();
    LWLockAcquire(&bus->lock, LW_EXCLUSIVE);
    if (bus->dropped > bus->dropped_reported &&
        (bus->dropped_logged_at == 0 ||
         TimestampDifferenceExceeds(bus->dropped_logged_at, now, interval_secs * 1000)))
    {
        n = bus->dropped - bus->dropped_reported;
        bus->dropped_reported = bus->dropped;
        bus->dropped_logged_at = now;
    }
    *total = bus->dropped;
    LWLockRelease(&bus->lock);
    return n;
}

namespace {

/* Reads one record at p of len bytes, its fields pointing into it; false when malformed. */
bool
parse_record(const char *p, uint32 len, RtBusRecord *r)
{
    uint16      nf;
    const char *f;

    memset(r, 0, sizeof(*r));
    r->kind = (uint8) p[4];
    r->flags = (uint8) p[5];
    memcpy(&r->origin, p + 6, 2);
    memcpy(&nf, p + 8, 2);
    memcpy(&r->gen, p + 10, 6);
    f = p + kRecHeader;
    r->nfields = Min((int) nf, RT_BUS_MAX_FIELDS);
    for (int i = 0; i < r->nfields; i++)
    {
        uint32      fl;

        if (f + 4 > p + len)
            return false;
        memcpy(&fl, f, 4);
        if (fl > (uint32) (p + len - f - 4))
            return false;
        r->field[i] = f + 4;
        r->flen[i] = fl;
        f += 4 + fl;
    }
    r->own = r->origin == my_slot && r->gen == (my_gen & UINT64CONST(0xFFFFFFFFFFFF));
    return true;
}

/* Also frees what a handler that failed left of the last record. */
void
parts_discard(void)
{
    if (PartsContext != NULL)
        MemoryContextReset(PartsContext);
    parts_in.buf = NULL;
    parts_in.active = false;
}

/*
 * Takes one part; the whole record, when this part completed it, is
 * handed on as one. Only the next part of the record being put together
 * continues it; a first part starts another in its place.
 */
void
part_receive(const RtBusRecord *r, void (*handle) (const RtBusRecord *rec))
{
    uint64      id;
    uint32      part;
    uint32      nparts;
    uint32      total;
    uint32      clen = r->flen[1];

    if (r->nfields < 2 || r->flen[0] != kPartHeader)
        return;
    memcpy(&id, r->field[0], 8);
    memcpy(&part, r->field[0] + 8, 4);
    memcpy(&nparts, r->field[0] + 12, 4);
    memcpy(&total, r->field[0] + 16, 4);
    if (part == 0)
    {
        parts_discard();
        if (total < kRecHeader || nparts != (uint32) rt_bus_part_count(total))
            return;
        if (PartsContext == NULL)
            PartsContext = AllocSetContextCreate(TopMemoryContext, "wirehall realtime parts",
                                                 ALLOCSET_SMALL_SIZES);
        parts_in.buf = (char *) MemoryContextAllocExtended(PartsContext, total,
                                                           MCXT_ALLOC_HUGE | MCXT_ALLOC_NO_OOM);
        if (parts_in.buf == NULL)
        {
            ereport(WARNING, (errmsg("wirehall: realtime: out of memory for a record of %u bytes "
                                     "from another worker; it is not delivered", total)));
            return;
        }
        parts_in.active = true;
        parts_in.origin = r->origin;
        parts_in.gen = r->gen;
        parts_in.id = id;
        parts_in.next = 0;
        parts_in.nparts = nparts;
        parts_in.total = total;
        parts_in.have = 0;
    }
    else if (!parts_in.active || parts_in.origin != r->origin || parts_in.gen != r->gen ||
             parts_in.id != id || parts_in.next != part || parts_in.nparts != nparts ||
             parts_in.total != total)
    {
        /* a record begun before this worker read the ring, or never finished */
        parts_discard();
        return;
    }
    if (clen > parts_in.total - parts_in.have ||
        (part + 1 < nparts && clen != kPartBytes))
    {
        parts_discard();
        return;
    }
    memcpy(parts_in.buf + parts_in.have, r->field[1], clen);
    parts_in.have += clen;
    parts_in.next++;
    if (parts_in.next == parts_in.nparts)
    {
        RtBusRecord whole;
        uint32      len;
        bool        ok;

        memcpy(&len, parts_in.buf, 4);
        ok = parts_in.have == parts_in.total && len == parts_in.total &&
            parse_record(parts_in.buf, len, &whole) && whole.kind != RT_BUS_PART;
        /* the next record starts afresh even when the handler fails */
        parts_in.active = false;
        if (ok)
            handle(&whole);
        parts_discard();
    }
}

} // namespace

void
rt_bus_drain(void (*handle) (const RtBusRecord *rec))
{
    uint64      pos;
    uint64      head;
    uint64      n;
    char       *copy;
    uint64      at = 0;

    if (bus == NULL || my_slot < 0)
        return;
    pos = bus->workers[my_slot].pos;
    head = pg_atomic_read_u64(&bus->head);
    if (head == pos)
        return;
    n = head - pos;
    copy = (char *) palloc(n);
    /* tests make the allocation fail, and fail while the lock is held */
    INJECTION_POINT("wirehall-realtime-drain-copy", NULL);
    LWLockAcquire(&bus->lock, LW_EXCLUSIVE);
    /* records are whole at any head a writer published; read up to the one seen */
    ring_read(pos, copy, n);
    bus->workers[my_slot].pos = head;
    INJECTION_POINT("wirehall-realtime-drain-locked", NULL);
    LWLockRelease(&bus->lock);

    while (n - at >= kRecHeader)
    {
        RtBusRecord r;
        uint32      len;
        char       *p = copy + at;

        memcpy(&len, p, 4);
        if (len < kRecHeader || len > n - at)
            break;
        if (parse_record(p, len, &r))
        {
            if (r.kind == RT_BUS_PART)
                part_receive(&r, handle);
            else
            {
                /* a change's parts are followed by nothing else of their writer until complete */
                if (r.kind == RT_BUS_CHANGE && parts_in.active)
                    parts_discard();
                handle(&r);
            }
        }
        at += len;
    }
    pfree(copy);
}

/* Changes whenever a worker takes or leaves a slot; read without the lock as a hint. */
uint64
rt_bus_slot_changes(void)
{
    return bus != NULL ? *((volatile uint64 *) &bus->gen_counter) : 0;
}

/* Generation of each worker slot now; 0 for a slot no live worker holds. */
void
rt_bus_generations(uint64 *gens)
{
    if (bus == NULL)
    {
        memset(gens, 0, sizeof(uint64) * RESTAPI_MAX_WORKERS);
        return;
    }
    LWLockAcquire(&bus->lock, LW_SHARED);
    for (int i = 0; i < RESTAPI_MAX_WORKERS; i++)
        gens[i] = bus->workers[i].live ? (bus->workers[i].gen & UINT64CONST(0xFFFFFFFFFFFF)) : 0;
    LWLockRelease(&bus->lock);
}

void
rt_bus_set_nsubs(int n)
{
    /*
     * A full barrier: a joining channel then reads whether the stream is
     * ready, while the slot reader about to drop an idle slot clears that flag
     * and then counts subscribers; one of the two must see the other's write.
     */
    if (bus != NULL && my_slot >= 0)
        (void) pg_atomic_exchange_u32(&bus->workers[my_slot].nsubs, (uint32) Max(n, 0));
}

int
rt_bus_total_subs(void)
{
    int         total = 0;

    if (bus == NULL)
        return 0;
    for (int i = 0; i < RESTAPI_MAX_WORKERS; i++)
        total += (int) pg_atomic_read_u32(&bus->workers[i].nsubs);
    return total;
}

/*
 * True while this worker reads the change stream. Leadership is taken when
 * wanted and nobody holds it: its holder gives it up when it exits, and a
 * holder whose slot shows another generation is gone.
 */
bool
rt_bus_cdc_lead(bool want, bool *taken)
{
    bool        mine;

    *taken = false;
    if (bus == NULL || my_slot < 0)
        return false;
    /* only this worker makes itself leader, and nobody else unmakes it while it lives */
    if (bus->leader == my_slot && bus->leader_gen == my_gen)
        return true;
    if (!want)
        return false;
    LWLockAcquire(&bus->lock, LW_EXCLUSIVE);
    if (bus->leader >= 0 && (!bus->workers[bus->leader].live ||
                             bus->workers[bus->leader].gen != bus->leader_gen))
        bus->leader = -1;
    if (bus->leader < 0 && want)
    {
        bus->leader = my_slot;
        bus->leader_gen = my_gen;
        pg_atomic_write_u32(&bus->cdc_ready, 0);
        *taken = true;
    }
    mine = bus->leader == my_slot && bus->leader_gen == my_gen;
    LWLockRelease(&bus->lock);
    return mine;
}

bool
rt_bus_cdc_ready(void)
{
    return bus != NULL && pg_atomic_read_u32(&bus->cdc_ready) != 0;
}

uint32
rt_bus_cdc_epoch(void)
{
    return bus != NULL ? pg_atomic_read_u32(&bus->cdc_epoch) : 0;
}

void
rt_bus_set_cdc_ready(bool ready, bool new_epoch)
{
    ProcNumber  procs[RESTAPI_MAX_WORKERS];
    int         n = 0;

    if (bus == NULL)
        return;
    if (ready && new_epoch)
        (void) pg_atomic_fetch_add_u32(&bus->cdc_epoch, 1);
    pg_atomic_write_u32(&bus->cdc_ready, ready ? 1 : 0);
    LWLockAcquire(&bus->lock, LW_SHARED);
    for (int i = 0; i < RESTAPI_MAX_WORKERS; i++)
        if (bus->workers[i].live && i != my_slot)
            procs[n++] = bus->workers[i].proc;
    LWLockRelease(&bus->lock);
    wake(procs, n);
}

/* A new subscriber asks the reader of the change stream to try its slot now. */
void
rt_bus_cdc_kick(void)
{
    ProcNumber  proc = INVALID_PROC_NUMBER;

    if (bus == NULL)
        return;
    pg_atomic_write_u32(&bus->cdc_kick, 1);
    LWLockAcquire(&bus->lock, LW_SHARED);
    if (bus->leader >= 0 && bus->workers[bus->leader].live)
        proc = bus->workers[bus->leader].proc;
    else
        for (int i = 0; i < RESTAPI_MAX_WORKERS && proc == INVALID_PROC_NUMBER; i++)
            if (bus->workers[i].live)
                proc = bus->workers[i].proc;
    LWLockRelease(&bus->lock);
    if (proc != INVALID_PROC_NUMBER)
        wake(&proc, 1);
}

bool
rt_bus_cdc_kicked(void)
{
    return bus != NULL && pg_atomic_exchange_u32(&bus->cdc_kick, 0) != 0;
}
