/*
 * restapi_realtime_cdc_poll.cpp: the change stream behind postgres_changes. While
 * any channel of any worker subscribes, one worker (the first to find none
 * doing it, taken over when it exits) keeps a temporary logical slot with
 * pgoutput on the realtime publication, reads it through SQL and publishes
 * each row change, with the relation messages it needs, on the bus; every
 * worker, that one too, decodes what it reads there and hands it to the
 * delivery for its own subscribers, in a transaction of its own.
 *
 * A full bus only delays: the reader publishes what fits and moves the slot
 * past that alone, so the rest is read again once the workers caught up.
 *
 * The slot is read without consuming (peek) and moved on only afterwards,
 * past the transactions whose changes were handed to their channels: a
 * poll that fails half way leaves the rest in the slot for the next poll,
 * and the transactions and changes it did deliver are remembered by their
 * WAL position so that the re-read does not send them again. Nothing here
 * may advance the slot past a change that no channel was given.
 */
#include "restapi_realtime_cdc.h"

#include <cstring>

extern "C" {
#include "access/xlog.h"
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "miscadmin.h"
#include "replication/slot.h"
#include "utils/builtins.h"
#include "utils/datetime.h"
#include "utils/hsearch.h"
#include "utils/memutils.h"
#include "utils/pg_lsn.h"
#include "utils/timestamp.h"
}

char        poll_commit_ts[64];

namespace {

constexpr int kFetchRows = 256;
constexpr int kMaxBackoffS = 60;
constexpr int kMaxPollRetryMs = 30000;

char        cdc_slot[NAMEDATALEN];
TimestampTz cdc_last_poll = 0;
XLogRecPtr  cdc_last_flush = InvalidXLogRecPtr;
bool        cdc_warned = false;
int         cdc_backoff_s = 0;
MemoryContext CdcContext = NULL;
HTAB       *rt_rels = NULL;

/*
 * Delivery bookkeeping, kept across failed polls: the slot's confirmed
 * position as last set, the end of the last transaction handed over whole,
 * and, for a transaction a failed poll left half done, its commit position
 * and how many of its changes were handed over.
 */
XLogRecPtr  cdc_confirmed = InvalidXLogRecPtr;
XLogRecPtr  cdc_delivered_upto = InvalidXLogRecPtr;
XLogRecPtr  cdc_partial_lsn = InvalidXLogRecPtr;
int         cdc_partial_done = 0;
int         cdc_poll_failures = 0;
TimestampTz cdc_next_poll_at = 0;
bool        poll_bus_full = false;

/*
 * A change that went to the workers in parts, of which the ring took only
 * the first ones: the transaction and place in it of the change, and how
 * many parts are out. Read again, it goes on with the next part under the
 * same id; the workers still hold the earlier ones.
 */
uint64      cdc_parts_id = 0;
XLogRecPtr  cdc_parts_lsn = InvalidXLogRecPtr;
int         cdc_parts_index = 0;
uint32      cdc_parts_len = 0;
int         cdc_parts_sent = 0;
bool        local_ready = false;
uint32      local_epoch = 0;

/* Changes read from the bus, waiting for this worker's delivery. */
typedef struct CdcQueued
{
    dlist_node  node;
    int         attempts;
    int         nfields;
    char       *field[RT_BUS_MAX_FIELDS];
    uint32      flen[RT_BUS_MAX_FIELDS];
} CdcQueued;

constexpr int kMaxDeliverAttempts = 5;

MemoryContext CdcQueueContext = NULL;
dlist_head  cdc_queue = DLIST_STATIC_INIT(cdc_queue);
TimestampTz cdc_queue_retry_at = 0;

typedef struct SlotCtx
{
    bool        create;
    bool        missing_pub;
    bool        exists;
} SlotCtx;

typedef struct PollCtx
{
    int         nchanges;
    XLogRecPtr  flush;              /* flushed WAL position before the read */
} PollCtx;

typedef struct AdvanceCtx
{
    XLogRecPtr  to;
} AdvanceCtx;

typedef struct PgoReader
{
    const uint8 *p;
    const uint8 *end;
    bool        bad;
} PgoReader;

/* The transaction being decoded. */
struct TxnCursor
{
    XLogRecPtr  final_lsn;
    bool        skip_all;           /* delivered whole by an earlier poll */
    int         skip;               /* changes an earlier poll delivered */
    int         done;               /* changes handed over in this one */
};

uint8
rd_u8(PgoReader *r)
{
    if (r->bad || r->end - r->p < 1)
    {
        r->bad = true;
        return 0;
    }
    return *r->p++;
}

uint32
rd_u32(PgoReader *r)
{
    uint32      v = 0;

    if (r->bad || r->end - r->p < 4)
    {
        r->bad = true;
        return 0;
    }
    for (int i = 0; i < 4; i++)
        v = (v << 8) | *r->p++;
    return v;
}

uint16
rd_u16(PgoReader *r)
{
    uint16      v;

    if (r->bad || r->end - r->p < 2)
    {
        r->bad = true;
        return 0;
    }
    v = (uint16) ((r->p[0] << 8) | r->p[1]);
    r->p += 2;
    return v;
}

uint64
rd_u64(PgoReader *r)
{
    uint64      hi = rd_u32(r);

    return (hi << 32) | rd_u32(r);
}

char *
rd_str(PgoReader *r)
{
    const uint8 *nul;

    if (r->bad)
        return pstrdup("");
    nul = (const uint8 *) memchr(r->p, '\0', r->end - r->p);
    if (nul == NULL)
    {
        r->bad = true;
        return pstrdup("");
    }
    char       *s = pstrdup((const char *) r->p);

    r->p = nul + 1;
    return s;
}

RtTuple *
rd_tuple(PgoReader *r)
{
    RtTuple    *t = (RtTuple *) palloc0(sizeof(RtTuple));
    int         n;

    if (r->end - r->p < 2)
    {
        r->bad = true;
        n = 0;
    }
    else
        n = rd_u16(r);
    t->ncols = n;
    t->kind = (char *) palloc0(n + 1);
    t->vals = (char **) palloc0(sizeof(char *) * (n + 1));
    for (int i = 0; i < n && !r->bad; i++)
    {
        char        k = (char) rd_u8(r);

        t->kind[i] = k;
        if (k == 't' || k == 'b')
        {
            uint32      len = rd_u32(r);

            if (r->bad || (uint64) len > (uint64) (r->end - r->p))
            {
                r->bad = true;
                break;
            }
            t->vals[i] = pnstrdup((const char *) r->p, len);
            r->p += len;
        }
    }
    return t;
}

void
set_commit_ts(int64 ts)
{
    struct pg_tm tm;
    fsec_t      fsec;

    poll_commit_ts[0] = '\0';
    if (timestamp2tm((TimestampTz) ts, NULL, &tm, &fsec, NULL, NULL) != 0)
        return;
    snprintf(poll_commit_ts, sizeof(poll_commit_ts), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
             tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
             (int) (fsec / 1000));
}

void
rels_destroy(void)
{
    if (rt_rels != NULL)
        hash_destroy(rt_rels);
    rt_rels = NULL;
    if (CdcContext != NULL)
        MemoryContextReset(CdcContext);
}

void
rels_create(void)
{
    HASHCTL     ctl;

    if (rt_rels != NULL)
        return;
    memset(&ctl, 0, sizeof(ctl));
    ctl.keysize = sizeof(uint32);
    ctl.entrysize = sizeof(RtRel);
    ctl.hcxt = CdcContext;
    rt_rels = hash_create("restapi realtime relations", 64, &ctl,
                          HASH_ELEM | HASH_BLOBS | HASH_CONTEXT);
}

void
handle_relation(PgoReader *r, const uint8 *raw, size_t rawlen)
{
    MemoryContext old = MemoryContextSwitchTo(CdcContext);
    uint32      relid = rd_u32(r);
    char       *nsp = rd_str(r);
    char       *rel = rd_str(r);
    char        ident = (char) rd_u8(r);
    int         natts = rd_u16(r);
    char      **names = (char **) palloc0(sizeof(char *) * (natts + 1));
    bool       *key = (bool *) palloc0(sizeof(bool) * (natts + 1));
    RtRel      *e;
    bool        found;

    for (int i = 0; i < natts && !r->bad; i++)
    {
        key[i] = (rd_u8(r) & 1) != 0;
        names[i] = rd_str(r);
        (void) rd_u32(r);
        (void) rd_u32(r);
    }
    MemoryContextSwitchTo(old);
    if (r->bad)
    {
        for (int i = 0; i < natts; i++)
            if (names[i] != NULL)
                pfree(names[i]);
        pfree(names);
        pfree(key);
        pfree(nsp);
        pfree(rel);
        return;
    }
    e = (RtRel *) hash_search(rt_rels, &relid, HASH_ENTER, &found);
    if (found)
    {
        for (int i = 0; i < e->natts; i++)
            pfree(e->attnames[i]);
        pfree(e->attnames);
        pfree(e->attkey);
        pfree(e->nspname);
        pfree(e->relname);
        if (e->raw != NULL)
            pfree(e->raw);
    }
    e->raw = (char *) MemoryContextAlloc(CdcContext, rawlen);
    memcpy(e->raw, raw, rawlen);
    e->rawlen = (uint32) rawlen;
    e->relid = relid;
    e->nspname = nsp;
    e->relname = rel;
    e->replident = ident;
    e->natts = natts;
    e->attnames = names;
    e->attkey = key;
}

RtRel *
find_rel(uint32 relid)
{
    return (RtRel *) hash_search(rt_rels, &relid, HASH_FIND, NULL);
}

/* true when the message was a row change or truncation handed on */
bool
handle_change(PgoReader *r, char type, MemoryContext change_cxt)
{
    MemoryContext old = MemoryContextSwitchTo(change_cxt);
    bool        handled = false;

    if (type == 'I' || type == 'U' || type == 'D')
    {
        RtRel      *rel = find_rel(rd_u32(r));
        RtTuple    *newt = NULL;
        RtTuple    *oldt = NULL;
        char        oldkind = '\0';
        char        k = (char) rd_u8(r);

        if (type == 'I')
        {
            if (k == 'N')
                newt = rd_tuple(r);
            else
                r->bad = true;
        }
        else
        {
            if (k == 'K' || k == 'O')
            {
                oldkind = k;
                oldt = rd_tuple(r);
                if (type == 'U')
                    k = (char) rd_u8(r);
            }
            else if (type == 'D')
                r->bad = true;
            if (type == 'U')
            {
                if (k == 'N')
                    newt = rd_tuple(r);
                else
                    r->bad = true;
            }
        }
        if (rel != NULL && !r->bad)
            deliver_change(change_cxt, type, rel, newt, oldt, oldkind);
        handled = true;
    }
    else if (type == 'T')
    {
        uint32      nrels = rd_u32(r);

        (void) rd_u8(r);
        for (uint32 i = 0; i < nrels && !r->bad; i++)
        {
            RtRel      *rel = find_rel(rd_u32(r));

            if (!r->bad && rel != NULL)
                deliver_truncate(change_cxt, rel);
        }
        handled = true;
    }
    MemoryContextSwitchTo(old);
    MemoryContextReset(change_cxt);
    return handled;
}

uint32
be32(const uint8 *p)
{
    return ((uint32) p[0] << 24) | ((uint32) p[1] << 16) | ((uint32) p[2] << 8) | p[3];
}

/* A change too large for one record, in parts; false when the ring has no room for the rest now. */
bool
publish_parts(const char *whole, uint32 len, const TxnCursor *txn)
{
    int         nparts = rt_bus_part_count(len);

    if (cdc_parts_id == 0 || cdc_parts_lsn != txn->final_lsn || cdc_parts_index != txn->done ||
        cdc_parts_len != len)
    {
        cdc_parts_id = rt_bus_part_id();
        cdc_parts_lsn = txn->final_lsn;
        cdc_parts_index = txn->done;
        cdc_parts_len = len;
        cdc_parts_sent = 0;
    }
    while (cdc_parts_sent < nparts)
    {
        uint32      plen;
        char       *part = rt_bus_pack_part(whole, len, cdc_parts_id, cdc_parts_sent, &plen);
        int         written;

        if (part == NULL)
            return false;
        written = rt_bus_append(&part, &plen, 1, false);
        pfree(part);
        if (written == 0)
            return false;
        cdc_parts_sent++;
    }
    cdc_parts_id = 0;
    return true;
}

/*
 * One change on the bus, with the relation messages it refers to; a
 * truncation of several tables goes as one record per table, all or none.
 * A row change too large for one record goes in parts. False when the bus
 * has no room now.
 */
bool
publish_change(const uint8 *data, size_t len, const TxnCursor *txn)
{
    char      **recs;
    uint32     *lens;
    int         n = 0;
    uint32      nrels = 1;
    bool        ok;

    if (len < 5)
        return true;
    if (data[0] == 'T')
    {
        if (len < 10)
            return true;
        nrels = be32(data + 1);
        if ((uint64) nrels * 4 > len - 6)
            return true;
    }
    recs = (char **) palloc0(sizeof(char *) * nrels);
    lens = (uint32 *) palloc0(sizeof(uint32) * nrels);
    for (uint32 i = 0; i < nrels; i++)
    {
        uint32      relid = data[0] == 'T' ? be32(data + 6 + 4 * i) : be32(data + 1);
        RtRel      *rel = find_rel(relid);
        uint8       one[10];
        const char *fields[3];
        uint32      flens[3];
        int         nf = 2;

        fields[0] = poll_commit_ts;
        flens[0] = (uint32) strlen(poll_commit_ts);
        if (data[0] == 'T')
        {
            /* the same message naming one table */
            one[0] = 'T';
            one[1] = one[2] = one[3] = 0;
            one[4] = 1;
            one[5] = data[5];
            memcpy(one + 6, data + 6 + 4 * i, 4);
            fields[1] = (const char *) one;
            flens[1] = 10;
        }
        else
        {
            fields[1] = (const char *) data;
            flens[1] = (uint32) len;
        }
        if (rel != NULL && rel->raw != NULL)
        {
            fields[2] = rel->raw;
            flens[2] = rel->rawlen;
            nf = 3;
        }
        recs[n] = rt_bus_pack(RT_BUS_CHANGE, 0, nf, fields, flens, &lens[n]);
        if (recs[n] == NULL && data[0] != 'T')
        {
            uint32      wlen;
            char       *whole = rt_bus_pack_whole(RT_BUS_CHANGE, 0, nf, fields, flens, &wlen);

            if (whole != NULL)
            {
                ok = publish_parts(whole, wlen, txn);
                pfree(whole);
                pfree(recs);
                pfree(lens);
                return ok;
            }
        }
        if (recs[n] == NULL)
        {
            ereport(WARNING, (errmsg("wirehall: realtime: a change on %s.%s is too large to hand "
                                     "to the workers and is not delivered",
                                     rel != NULL ? rel->nspname : "?",
                                     rel != NULL ? rel->relname : "?")));
            continue;
        }
        n++;
    }
    ok = n == 0 || rt_bus_append(recs, lens, n, false) == n;
    for (int i = 0; i < n; i++)
        pfree(recs[i]);
    pfree(recs);
    pfree(lens);
    return ok;
}

void
handle_message(const uint8 *data, size_t len, TxnCursor *txn, MemoryContext change_cxt)
{
    PgoReader   r = {data + 1, data + len, false};
    char        type;

    if (len == 0)
        return;
    type = (char) data[0];
    switch (type)
    {
        case 'B':
            {
                XLogRecPtr  final_lsn = rd_u64(&r);
                int64       ts;

                r.bad = false;  /* missing bytes of the time count as zero */
                ts = (int64) rd_u64(&r);
                if (r.bad)
                    ts = 0;
                set_commit_ts(ts);
                txn->final_lsn = final_lsn;
                txn->skip_all = final_lsn < cdc_delivered_upto;
                txn->skip = final_lsn == cdc_partial_lsn ? cdc_partial_done : 0;
                txn->done = 0;
                return;
            }
        case 'C':
            {
                XLogRecPtr  end_lsn;

                /* a transaction the bus had no room for all of is not done */
                if (poll_bus_full)
                    return;

                (void) rd_u8(&r);
                (void) rd_u64(&r);
                end_lsn = rd_u64(&r);
                if (!r.bad && end_lsn > cdc_delivered_upto)
                    cdc_delivered_upto = end_lsn;
                cdc_partial_lsn = InvalidXLogRecPtr;
                cdc_partial_done = 0;
                return;
            }
        case 'R':
            handle_relation(&r, data, len);
            return;
        case 'I':
        case 'U':
        case 'D':
        case 'T':
            if (txn->skip_all)
                return;
            if (txn->skip > 0)
            {
                txn->skip--;
                txn->done++;
                return;
            }
            (void) change_cxt;
            if (poll_bus_full)
                return;
            if (!publish_change(data, len, txn))
            {
                poll_bus_full = true;
                return;
            }
            txn->done++;
            cdc_partial_lsn = txn->final_lsn;
            cdc_partial_done = txn->done;
            return;
        default:
            return;
    }
}

void
slot_name(void)
{
    const char *prefix = (rt_slot_prefix != NULL && rt_slot_prefix[0] != '\0') ?
        rt_slot_prefix : "wirehall_realtime";

    snprintf(cdc_slot, sizeof(cdc_slot), "%s_%d", prefix, MyProcPid);
    for (char *p = cdc_slot; *p != '\0'; p++)
    {
        char        c = *p;

        if (c >= 'A' && c <= 'Z')
            c = (char) (c - 'A' + 'a');
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            c = '_';
        *p = c;
    }
}

void
quiet_decoding(bool on)
{
    /* the server logs every start of decoding at LOG level */
    if (SPI_execute(on ? "SET LOCAL log_min_messages = fatal" : "RESET log_min_messages",
                    false, 0) != SPI_OK_UTILITY)
        ereport(ERROR, (errmsg("could not set log_min_messages")));
}

void
slot_xact(void *arg)
{
    SlotCtx    *ctx = (SlotCtx *) arg;
    Oid         types[1] = {TEXTOID};
    Datum       vals[1] = {CStringGetTextDatum(cdc_slot)};

    if (!ctx->create)
    {
        if (SPI_execute_with_args("SELECT pg_catalog.pg_drop_replication_slot("
                                  "$1::pg_catalog.name) WHERE EXISTS (SELECT 1 FROM "
                                  "pg_catalog.pg_replication_slots WHERE slot_name = "
                                  "$1::pg_catalog.name)",
                                  1, types, vals, NULL, false, 0) != SPI_OK_SELECT)
            ereport(ERROR, (errmsg("could not drop replication slot")));
        return;
    }
    {
        Datum       pv[1] = {CStringGetTextDatum(rt_publication != NULL ? rt_publication : "")};

        if (SPI_execute_with_args("SELECT 1 FROM pg_catalog.pg_publication WHERE pubname = "
                                  "$1::pg_catalog.name",
                                  1, types, pv, NULL, true, 0) != SPI_OK_SELECT)
            ereport(ERROR, (errmsg("catalog lookup failed")));
        if (SPI_processed == 0)
        {
            ctx->missing_pub = true;
            return;
        }
    }
    if (SPI_execute("SET LOCAL lock_timeout = '500ms'", false, 0) != SPI_OK_UTILITY)
        ereport(ERROR, (errmsg("could not set lock_timeout")));
    quiet_decoding(true);
    if (SPI_execute_with_args("SELECT lsn FROM pg_catalog.pg_create_logical_replication_slot("
                              "$1::pg_catalog.name, 'pgoutput', true)",
                              1, types, vals, NULL, false, 0)
        != SPI_OK_SELECT || SPI_processed != 1)
        ereport(ERROR, (errmsg("could not create replication slot")));
    {
        bool        isnull;
        Datum       d = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull);

        cdc_confirmed = isnull ? InvalidXLogRecPtr : DatumGetLSN(d);
    }
    ctx->exists = true;
}

void
slot_exists_xact(void *arg)
{
    SlotCtx    *ctx = (SlotCtx *) arg;
    Oid         types[1] = {TEXTOID};
    Datum       vals[1] = {CStringGetTextDatum(cdc_slot)};

    if (SPI_execute_with_args("SELECT 1 FROM pg_catalog.pg_replication_slots WHERE slot_name = "
                              "$1::pg_catalog.name", 1, types, vals, NULL, true, 0)
        != SPI_OK_SELECT)
        ereport(ERROR, (errmsg("catalog lookup failed")));
    ctx->exists = SPI_processed == 1;
}

/* Moves the slot's confirmed position to to (never backwards). */
void
advance_slot(XLogRecPtr to)
{
    Oid         types[2] = {TEXTOID, PG_LSNOID};
    Datum       vals[2] = {CStringGetTextDatum(cdc_slot), LSNGetDatum(to)};

    if (to == InvalidXLogRecPtr || to <= cdc_confirmed)
        return;
    quiet_decoding(true);
    if (SPI_execute_with_args("SELECT pg_catalog.pg_replication_slot_advance("
                              "$1::pg_catalog.name, $2)",
                              2, types, vals, NULL, false, 0) != SPI_OK_SELECT)
        ereport(ERROR, (errmsg("could not advance replication slot")));
    quiet_decoding(false);
    cdc_confirmed = to;
}

void
advance_xact(void *arg)
{
    advance_slot(((AdvanceCtx *) arg)->to);
}

void
poll_xact(void *arg)
{
    PollCtx    *ctx = (PollCtx *) arg;
    MemoryContext poll_cxt = AllocSetContextCreate(CurTransactionContext, "restapi realtime poll",
                                                   ALLOCSET_DEFAULT_SIZES);
    MemoryContext batch_cxt = AllocSetContextCreate(poll_cxt, "restapi realtime batch",
                                                    ALLOCSET_DEFAULT_SIZES);
    MemoryContext change_cxt = AllocSetContextCreate(poll_cxt, "restapi realtime change",
                                                     ALLOCSET_DEFAULT_SIZES);
    MemoryContext old = CurrentMemoryContext;
    Oid         types[2] = {TEXTOID, INT4OID};
    Datum       vals[2] = {CStringGetTextDatum(cdc_slot), Int32GetDatum(rt_max_changes_per_poll)};
    char       *sql;
    Portal      portal;
    bool        first = true;
    TxnCursor   txn = {InvalidXLogRecPtr, false, 0, 0};

    poll_commit_ts[0] = '\0';
    poll_bus_full = false;
    sql = psprintf("SELECT data FROM pg_catalog.pg_logical_slot_peek_binary_changes("
                   "$1::pg_catalog.name, NULL, "
                   "$2, 'proto_version', '1', 'publication_names', %s)",
                   quote_literal_cstr(rt_publication != NULL ? rt_publication : ""));
    quiet_decoding(true);
    portal = SPI_cursor_open_with_args(NULL, sql, 2, types, vals, NULL, false, 0);
    for (;;)
    {
        List       *msgs = NIL;
        ListCell   *lc;
        SPITupleTable *tab;
        uint64      n;

        SPI_cursor_fetch(portal, true, kFetchRows);
        /* taken before any other statement replaces them */
        tab = SPI_tuptable;
        n = SPI_processed;
        if (first)
        {
            quiet_decoding(false);
            first = false;
        }
        if (n == 0)
        {
            SPI_freetuptable(tab);
            break;
        }
        MemoryContextSwitchTo(batch_cxt);
        for (uint64 i = 0; i < n; i++)
        {
            bool        isnull;
            Datum       d = SPI_getbinval(tab->vals[i], tab->tupdesc, 1, &isnull);

            if (!isnull)
                msgs = lappend(msgs, DatumGetByteaPCopy(d));
        }
        MemoryContextSwitchTo(old);
        SPI_freetuptable(tab);
        foreach(lc, msgs)
        {
            bytea      *b = (bytea *) lfirst(lc);

            CHECK_FOR_INTERRUPTS();
            ctx->nchanges++;
            handle_message((const uint8 *) VARDATA_ANY(b), VARSIZE_ANY_EXHDR(b), &txn, change_cxt);
            if (poll_bus_full)
                break;
        }
        MemoryContextReset(batch_cxt);
        if (poll_bus_full)
            break;
    }
    SPI_cursor_close(portal);

    /*
     * A read that stopped short of its limit decoded every record that began
     * before the position flushed when it started, so the slot may move
     * there even when no published table changed (else the slot would keep
     * all WAL since the last change and every read would decode it again);
     * a read cut by the limit moves it only past what was delivered.
     */
    advance_slot(ctx->nchanges < rt_max_changes_per_poll && !poll_bus_full ?
                 Max(ctx->flush, cdc_delivered_upto) : cdc_delivered_upto);
}

long        ms_until(TimestampTz now, TimestampTz at);
void        release_slot(bool drop_temporary);

void
announce_ready(void)
{

    rt_foreach(it, &rt_subs)
    {
        RtPgSub    *s = rt_container(RtPgSub, node, it);

        if (!s->ch->pg_ready_sent)
        {
            rt_channel_system(s->ch, "postgres_changes", "ok", "Subscribed to PostgreSQL");
            s->ch->pg_ready_sent = true;
        }
    }
}

/*
 * This worker's channels follow the state of the slot, whichever worker
 * holds it. A slot that replaced the one they were told of (its reader
 * ended, and another worker made a new one) is announced again even when
 * this worker never saw the stream down in between.
 */
void
follow_ready(void)
{
    bool        ready = rt_bus_cdc_ready();
    uint32      epoch = rt_bus_cdc_epoch();

    if ((!ready && local_ready) || (ready && local_ready && epoch != local_epoch))
        rt_foreach(it, &rt_subs)
            rt_container(RtPgSub, node, it)->ch->pg_ready_sent = false;
    if (ready && (!local_ready || epoch != local_epoch))
        announce_ready();
    local_ready = ready;
    local_epoch = epoch;
}

void
deliver_xact(void *arg)
{
    MemoryContext poll_cxt = AllocSetContextCreate(CurTransactionContext, "restapi realtime delivery",
                                                   ALLOCSET_DEFAULT_SIZES);
    MemoryContext change_cxt = AllocSetContextCreate(poll_cxt, "restapi realtime change",
                                                     ALLOCSET_DEFAULT_SIZES);

    (void) arg;
    rels_create();
    rt_cdc_poll_caches_reset(poll_cxt);
    while (!dlist_is_empty(&cdc_queue))
    {
        CdcQueued  *q = rt_container(CdcQueued, node, dlist_head_node(&cdc_queue));

        CHECK_FOR_INTERRUPTS();
        /* the relations first: a change names its table only by number */
        for (int i = 2; i < q->nfields; i++)
        {
            PgoReader   r = {(const uint8 *) q->field[i] + 1,
                             (const uint8 *) q->field[i] + q->flen[i], false};

            if (q->flen[i] > 0 && q->field[i][0] == 'R')
                handle_relation(&r, (const uint8 *) q->field[i], q->flen[i]);
        }
        if (q->nfields >= 2 && q->flen[1] > 0)
        {
            PgoReader   r = {(const uint8 *) q->field[1] + 1,
                             (const uint8 *) q->field[1] + q->flen[1], false};

            strlcpy(poll_commit_ts, q->field[0], Min(sizeof(poll_commit_ts), q->flen[0] + 1));
            (void) handle_change(&r, q->field[1][0], change_cxt);
        }
        dlist_delete(&q->node);
        pfree(q);
    }
    rt_cdc_poll_caches_reset(NULL);
}

/*
 * Delivers what the bus brought, in order. A delivery that fails leaves the
 * change first in line for the next attempt; one that keeps failing is
 * given up with a warning so that it does not hold back every later one.
 * Only failed deliveries count: a change that waits for room in the ring
 * (whole or in parts) is not queued here until all of it has been read.
 */
long
deliver_queue(TimestampTz now)
{
    CdcQueued  *head;
    int         attempts;

    if (dlist_is_empty(&cdc_queue))
        return 1000;
    if (now < cdc_queue_retry_at)
        return ms_until(now, cdc_queue_retry_at);
    if (rt_run_in_xact(deliver_xact, NULL, "wirehall: realtime changes"))
    {
        cdc_queue_retry_at = 0;
        return 1000;
    }
    release_slot(false);
    if (dlist_is_empty(&cdc_queue))
        return 1000;
    head = rt_container(CdcQueued, node, dlist_head_node(&cdc_queue));
    attempts = ++head->attempts;
    if (attempts >= kMaxDeliverAttempts)
    {
        ereport(WARNING, (errmsg("wirehall: realtime: a change could not be delivered after %d "
                                 "attempts and is skipped", kMaxDeliverAttempts)));
        dlist_delete(&head->node);
        pfree(head);
    }
    cdc_queue_retry_at = now + (int64) Min(rt_poll_interval_ms << Min(attempts, 10),
                                           kMaxPollRetryMs) * 1000;
    return rt_poll_interval_ms;
}

long
ms_until(TimestampTz now, TimestampTz at)
{
    long        ms = (long) ((at - now + 999) / 1000);

    return ms < 1 ? 1 : ms;
}

/*
 * After a failed step: the server's own error recovery (which a worker
 * does not run) releases the slot a failed read left acquired and, when
 * asked, drops the temporary slots of this process, such as one whose
 * creation was cut short by the lock time-out; it would otherwise stand in
 * the way of every later attempt under the same name.
 */
void
release_slot(bool drop_temporary)
{
    if (MyReplicationSlot != NULL)
        ReplicationSlotRelease();
    if (drop_temporary)
        ReplicationSlotCleanup(false);
}

} // namespace

long
rt_cdc_tick(void)
{
    TimestampTz now = GetCurrentTimestamp();

    long        queue_wait;
    int         nsubs;
    bool        taken;

    if (CdcContext == NULL)
        CdcContext = AllocSetContextCreate(TopMemoryContext, "restapi realtime cdc",
                                           ALLOCSET_DEFAULT_SIZES);

    queue_wait = deliver_queue(now);
    follow_ready();
    nsubs = rt_bus_total_subs();
    if (!rt_bus_cdc_lead(nsubs > 0, &taken))
        return queue_wait;
    if (taken)
        cdc_retry_at = 0;
    if (rt_bus_cdc_kicked())
        cdc_retry_at = 0;

    if (nsubs == 0)
    {
        if (cdc_idle_since == 0)
            cdc_idle_since = now;
        if (cdc_state == CDC_READY &&
            now - cdc_idle_since >= (int64) rt_slot_idle_s * USECS_PER_SEC)
        {
            SlotCtx     ctx = {false, false, false};

            rt_bus_set_cdc_ready(false);
            pg_memory_barrier();
            if (rt_bus_total_subs() > 0)
            {
                /*
                 * A channel on another worker subscribed since the count
                 * above and may already have been told the stream is ready:
                 * keep the slot (the same slot, so nobody is told again).
                 */
                rt_bus_set_cdc_ready(true, false);
                cdc_idle_since = 0;
                return Min(queue_wait, 1000);
            }
            (void) rt_run_in_xact(slot_xact, &ctx, "wirehall: realtime slot");
            cdc_state = CDC_NOSLOT;
            rels_destroy();
            ereport(LOG, (errmsg("wirehall: realtime replication slot \"%s\" dropped (no subscribers)",
                                 cdc_slot)));
            follow_ready();
        }
        return Min(queue_wait, 1000);
    }
    cdc_idle_since = 0;
    if (!rt_cdc_available(NULL))
        return 1000;

    if (cdc_state == CDC_NOSLOT)
    {
        SlotCtx     ctx = {true, false, false};
        bool        ok;

        if (now < cdc_retry_at)
            return ms_until(now, cdc_retry_at);
        slot_name();
        ok = rt_run_in_xact(slot_xact, &ctx, "wirehall: realtime slot");
        if (!ok)
            release_slot(true);
        if (!ok || ctx.missing_pub)
        {
            const char *pub = rt_publication != NULL ? rt_publication : "";

            if (ctx.missing_pub && !cdc_warned)
                ereport(WARNING,
                        (errmsg("wirehall: publication \"%s\" does not exist; postgres_changes are "
                                "not delivered", pub),
                         errhint("CREATE PUBLICATION %s; ALTER PUBLICATION %s ADD TABLE ...",
                                 pub, pub)));
            cdc_backoff_s = Min(Max(cdc_backoff_s * 2, 2), kMaxBackoffS);
            cdc_warned = true;
            cdc_retry_at = now + (int64) cdc_backoff_s * USECS_PER_SEC;
            return 2000;
        }
        cdc_warned = false;
        cdc_backoff_s = 0;
        cdc_state = CDC_READY;
        cdc_last_flush = InvalidXLogRecPtr;
        cdc_partial_lsn = InvalidXLogRecPtr;
        cdc_partial_done = 0;
        cdc_parts_id = 0;
        cdc_poll_failures = 0;
        cdc_next_poll_at = 0;
        ereport(LOG, (errmsg("wirehall: realtime replication slot \"%s\" created", cdc_slot)));
        rt_bus_set_cdc_ready(true);
        follow_ready();
    }

    rels_create();
    if (now < cdc_next_poll_at)
        return ms_until(now, cdc_next_poll_at);
    if (now - cdc_last_poll < (int64) rt_poll_interval_ms * 1000)
        return ms_until(now, cdc_last_poll + (int64) rt_poll_interval_ms * 1000);
    /*
     * A worker that has not read the ring keeps it full: reading the slot
     * again before it has caught up would decode the same changes for nothing.
     */
    if (poll_bus_full && !rt_bus_half_free())
        return rt_poll_interval_ms;
    cdc_last_poll = now;
    {
        XLogRecPtr  flush = GetFlushRecPtr(NULL);
        PollCtx     pc = {0, flush};

        if (flush == cdc_last_flush)
            return rt_poll_interval_ms;
        cdc_last_flush = flush;
        if (!rt_run_in_xact(poll_xact, &pc, "wirehall: realtime changes"))
        {
            SlotCtx     sc = {false, false, true};

            /* a failed read may leave the slot acquired; it is ours to use again */
            release_slot(false);
            if (cdc_delivered_upto > cdc_confirmed)
            {
                AdvanceCtx  ac = {cdc_delivered_upto};

                (void) rt_run_in_xact(advance_xact, &ac, "wirehall: realtime slot");
                release_slot(false);
            }
            if (rt_run_in_xact(slot_exists_xact, &sc, "wirehall: realtime slot") && !sc.exists)
            {

                cdc_retry_at = now + 2 * USECS_PER_SEC;
                cdc_state = CDC_NOSLOT;
                rels_destroy();
                rt_bus_set_cdc_ready(false);
                follow_ready();
                return rt_poll_interval_ms;
            }

            /*
             * The changes it read are still in the slot: read them again, but
             * not at every interval while the fault lasts.
             */
            cdc_last_flush = InvalidXLogRecPtr;
            cdc_poll_failures++;
            cdc_next_poll_at = now + (int64) Min(rt_poll_interval_ms << Min(cdc_poll_failures, 10),
                                                 kMaxPollRetryMs) * 1000;
            return rt_poll_interval_ms;
        }
        cdc_poll_failures = 0;
        if (pc.nchanges >= rt_max_changes_per_poll || poll_bus_full)
            cdc_last_flush = InvalidXLogRecPtr;
        /* this worker's own subscribers need not wait for another turn of the loop */
        rt_bus_drain(rt_bus_receive);
        (void) deliver_queue(GetCurrentTimestamp());
    }
    return rt_poll_interval_ms;
}

void
rt_cdc_enqueue(const RtBusRecord *rec)
{
    CdcQueued  *q;
    size_t      size = sizeof(CdcQueued);
    char       *w;

    /* a change no channel of this worker subscribed to when it came is nobody's here */
    if (rec->nfields < 2 || rt_nsubs == 0)
        return;
    if (CdcQueueContext == NULL)
        CdcQueueContext = AllocSetContextCreate(TopMemoryContext, "restapi realtime change queue",
                                                ALLOCSET_DEFAULT_SIZES);
    for (int i = 0; i < rec->nfields; i++)
        size += rec->flen[i] + 1;
    q = (CdcQueued *) MemoryContextAllocZero(CdcQueueContext, size);
    w = (char *) (q + 1);
    q->nfields = rec->nfields;
    for (int i = 0; i < rec->nfields; i++)
    {
        q->field[i] = w;
        q->flen[i] = rec->flen[i];
        memcpy(w, rec->field[i], rec->flen[i]);
        w[rec->flen[i]] = '\0';
        w += rec->flen[i] + 1;
    }
    dlist_push_tail(&cdc_queue, &q->node);
}
