/*
 * restapi_realtime_send.cpp: broadcasts sent from SQL. Any backend stores the
 * message in realtime.messages and keeps a record until its transaction
 * commits; at commit the records go into the bus that every gateway worker
 * reads on its tick. Rolled-back work never reaches the bus, so it
 * costs no shared-memory traffic and is never delivered.
 *
 * A full bus or an absent worker never fails the sender's commit: the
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
#include "utils/builtins.h"
#include "utils/jsonb.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
}

namespace {

constexpr int kTopicMax = 991;
constexpr int kEventMax = 255;
constexpr uint32 kRecordMax = 524288;
constexpr uint32 kHeader = 45;
constexpr int kDropLogSecs = 60;

typedef struct RtPending
{
    int         level;
    char       *rec;
    uint32      len;
} RtPending;

List       *pending = NIL;
bool        callbacks_registered = false;

/*
 * Every gateway worker reads the bus, so each subscriber, whichever worker
 * serves it, is given the message once; with no worker running the records
 * are dropped and counted. This runs after the commit, where an error could
 * not be undone but only escalate: nothing here allocates, the records go
 * in batches held on the stack.
 */
void
rt_flush_pending(void)
{
    ListCell   *lc;
    char       *recs[64];
    uint32      lens[64];
    int         n = 0;

    foreach(lc, pending)
    {
        RtPending  *p = (RtPending *) lfirst(lc);

        recs[n] = p->rec;
        lens[n] = p->len;
        if (++n == lengthof(recs))
        {
            (void) rt_bus_append(recs, lens, n, true);
            n = 0;
        }
    }
    if (n > 0)
        (void) rt_bus_append(recs, lens, n, true);
}

void
rt_xact_callback(XactEvent event, void *arg)
{
    (void) arg;
    switch (event)
    {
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

            if (p->level >= level)
                p->level = level - 1;
        }
    }
}

/* A growing count is logged by one worker at most once a minute. */
void
report_dropped(void)
{
    uint64      total;
    uint64      n = rt_bus_dropped_to_report(kDropLogSecs, &total);

    if (n == 0)
        return;
    ereport(LOG, (errmsg("wirehall: realtime send ring dropped %llu records (%llu in total)",
                         (unsigned long long) n, (unsigned long long) total),
                  errhint("The ring was full or no gateway worker was running; the messages are "
                          "still in realtime.messages.")));
}

} // namespace

extern "C" {
PG_FUNCTION_INFO_V1(wirehall_realtime_send);
PG_FUNCTION_INFO_V1(wirehall_realtime_send_dropped);
}

extern "C" Datum
wirehall_realtime_send(PG_FUNCTION_ARGS)
{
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
    if (PG_ARGISNULL(0))
        payload = pstrdup("null");
    else
    {
        Jsonb      *jb = PG_GETARG_JSONB_P(0);

        payload = JsonbToCString(NULL, &jb->root, VARSIZE(jb));
    }
    plen = strlen(payload);
    total = (uint64) kHeader + tlen + elen + plen;
    if (total > kRecordMax)
        ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                        errmsg("realtime.send(): message too large (at most %d bytes)",
                               (int) kRecordMax)));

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

    rt_bus_attach();
    if (!callbacks_registered)
    {
        RegisterXactCallback(rt_xact_callback, NULL);
        RegisterSubXactCallback(rt_subxact_callback, NULL);
        callbacks_registered = true;
    }

    old = MemoryContextSwitchTo(TopTransactionContext);
    {
        char        priv = is_private ? 1 : 0;
        const char *fields[5] = {topic, event, payload, id, &priv};
        uint32      lens[5] = {(uint32) tlen, (uint32) elen, (uint32) plen, 36, 1};

        rec = rt_bus_pack(RT_BUS_SEND, 0, 5, fields, lens, &rlen);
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
    (void) fcinfo;
    PG_RETURN_INT64((int64) rt_bus_dropped());
}

void
rt_send_report_dropped(void)
{
    report_dropped();
}

void
rt_deliver_sent(const RtBusRecord *rec)
{
    char        id[37];
    char       *topic;
    char       *event;
    char       *payload;

    if (rec->nfields < 5 || rec->flen[3] != 36 || rec->flen[4] != 1)
        return;
    memcpy(id, rec->field[3], 36);
    id[36] = '\0';
    topic = pnstrdup(rec->field[0], rec->flen[0]);
    event = pnstrdup(rec->field[1], rec->flen[1]);
    payload = pnstrdup(rec->field[2], rec->flen[2]);
    rt_deliver_server_broadcast(topic, rec->field[4][0] != 0, event, payload, id);
    pfree(topic);
    pfree(event);
    pfree(payload);
}
