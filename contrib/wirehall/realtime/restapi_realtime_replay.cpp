/*
 * restapi_realtime_replay.cpp: broadcasts kept in realtime.messages: storing a
 * client's persisted push as the channel's role, fetching stored
 * broadcasts for a private channel that asks for replay at its join, and
 * deleting old and expired rows from the worker.
 *
 * Replay is bounded (25 messages, half a connection's output limit) so
 * replayed data can never by itself push a joiner over its queue limit.
 */
#include "restapi_realtime.h"

#include <cstring>

extern "C" {
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "utils/builtins.h"
#include "utils/json.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
}

namespace {

// Carries the arguments of rt_store_client_message through the single void pointer that
// rt_run_in_xact hands to its callback. The pointers are borrowed from the caller.
typedef struct StoreCtx
{
    RtChannel  *ch;
    const char *event;
    const char *payload;
    // Zero or a negative value means the row gets no expiry.
    int64       ttl_s;
    char       *id;
} StoreCtx;

typedef struct CleanupCtx
{
    uint64      deleted;
} CleanupCtx;

// Zero lies in the past, so the first housekeeping call runs a pass at once.
TimestampTz next_cleanup = 0;
// Serves both to notice a changed setting and as the retention that cleanup_xact applies.
int         last_retention = -1;

void
store_xact(void *arg)
{
    StoreCtx   *ctx = (StoreCtx *) arg;
    Oid         types[5] = {TEXTOID, TEXTOID, TEXTOID, TEXTOID, INT8OID};
    Datum       vals[5];

    // Topic and identity have to be in place before the INSERT, or it would not run as the
    // channel's role with its claims.
    rt_set_topic(ctx->ch->subtopic);
    rt_set_identity(ctx->ch->role, ctx->ch->claims);
    vals[0] = CStringGetTextDatum(ctx->id);
    vals[1] = CStringGetTextDatum(ctx->ch->subtopic);
    vals[2] = CStringGetTextDatum(ctx->event);
    vals[3] = CStringGetTextDatum(ctx->payload);
    vals[4] = Int64GetDatum(ctx->ttl_s);
    // The CASE has no ELSE, so a ttl of 0 stores a NULL expires_at, while 3600 stores one hour
    // after the start of the transaction. A payload that is not valid JSON fails in the jsonb cast
    // and raises an error.
    if (SPI_execute_with_args("INSERT INTO realtime.messages (id, topic, extension, event, payload, "
                              "private, expires_at) VALUES ($1::pg_catalog.uuid, $2, 'broadcast', "
                              "$3, $4::pg_catalog.jsonb, true, CASE WHEN $5 > 0 THEN "
                              "pg_catalog.now() + $5 * "
                              "interval '1 second' END)",
                              5, types, vals, NULL, false, 0) != SPI_OK_INSERT)
        ereport(ERROR, (errmsg("could not store the message")));
}

void
replay_probe(void *arg)
{
    RtChannel  *ch = (RtChannel *) arg;
    Oid         types[3] = {TEXTOID, FLOAT8OID, INT4OID};
    Datum       vals[3];
    size_t      total = 0;
    // Half the output limit in bytes: a setting of 1024 KB gives 524288. The cast comes first so
    // that the product is not computed as an int.
    size_t      budget = (size_t) rt_max_buffer_kb * 512;
    MemoryContext old;

    rt_set_topic(ch->subtopic);
    rt_set_identity(ch->role, ch->claims);
    vals[0] = CStringGetTextDatum(ch->subtopic);
    vals[1] = Float8GetDatum(ch->replay_since_ms);
    vals[2] = Int32GetDatum(ch->replay_limit);
    // Newest first, so LIMIT cuts off the oldest rows; id settles equal timestamps. The start
    // arrives in milliseconds since the epoch, and to_timestamp takes seconds.
    if (SPI_execute_with_args("SELECT id::pg_catalog.text, event, payload::pg_catalog.text "
                              "FROM realtime.messages "
                              "WHERE topic = $1 AND extension = 'broadcast' AND private "
                              "AND inserted_at >= pg_catalog.to_timestamp($2 / 1000.0) "
                              "AND (expires_at IS NULL OR expires_at > pg_catalog.now()) "
                              "ORDER BY inserted_at DESC, id DESC LIMIT $3",
                              3, types, vals, NULL, true, 0) != SPI_OK_SELECT)
        ereport(ERROR, (errmsg("replay query failed")));

    for (uint64 i = 0; i < SPI_processed; i++)
    {
        char       *id = SPI_getvalue(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 1);
        char       *event = SPI_getvalue(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 2);
        char       *payload = SPI_getvalue(SPI_tuptable->vals[i], SPI_tuptable->tupdesc, 3);
        StringInfoData buf;

        initStringInfo(&buf);
        appendStringInfoString(&buf, "{\"type\":\"broadcast\",\"event\":");
        // escape_json adds the surrounding quotes itself.
        escape_json(&buf, event != NULL ? event : "");
        // The payload is jsonb text, already valid JSON, and goes in unescaped; an SQL NULL
        // becomes a JSON null.
        appendStringInfo(&buf, ",\"payload\":%s,\"meta\":{\"replayed\":true,\"id\":",
                         payload != NULL ? payload : "null");
        escape_json(&buf, id != NULL ? id : "");
        appendStringInfoString(&buf, "}}");
        // Stops instead of skipping, so what is kept is an unbroken run of the newest messages.
        // With a budget of 524288 and sizes 300000, 200000 and 100000, the first two are kept
        // (500000) and the third ends the loop. If the newest alone exceeds the budget, nothing is
        // replayed.
        if (total + (size_t) buf.len > budget)
            break;
        total += (size_t) buf.len;
        /* copied out of the subtransaction's memory before it goes */
        old = MemoryContextSwitchTo(ch->cxt);
        // Prepending turns the newest-first rows round: C, B, A are read and the list ends as A,
        // B, C, oldest first.
        ch->replay_msgs = lcons(pstrdup(buf.data), ch->replay_msgs);
        MemoryContextSwitchTo(old);
    }
}

int64
delete_batch(const char *sql, int nargs, Oid *types, Datum *vals)
{
    if (SPI_execute_with_args(sql, nargs, types, vals, NULL, false, 0) != SPI_OK_DELETE)
        ereport(ERROR, (errmsg("cleanup failed")));
    // Read right after the statement, because the next SPI call overwrites SPI_processed.
    return (int64) SPI_processed;
}

void
cleanup_xact(void *arg)
{
    CleanupCtx *ctx = (CleanupCtx *) arg;
    bool        isnull;
    Oid         types[1] = {INT8OID};
    Datum       vals[1];

    // to_regclass yields NULL for a missing table where a plain reference would raise an error, so
    // a database without realtime.messages is passed over quietly.
    if (SPI_execute("SELECT pg_catalog.to_regclass('realtime.messages') IS NOT NULL", true, 0) !=
        SPI_OK_SELECT || SPI_processed != 1 ||
        !DatumGetBool(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull)))
        return;
    // SET LOCAL ends with this transaction, so the worker's later transactions keep their own
    // timeouts.
    SPI_execute("SET LOCAL statement_timeout = '5s'", false, 0);
    SPI_execute("SET LOCAL lock_timeout = '1s'", false, 0);
    // A retention of zero or less turns off deletion by age; expired rows are still removed below.
    if (last_retention > 0)
    {
        vals[0] = Int64GetDatum((int64) last_retention);
        ctx->deleted += delete_batch("DELETE FROM realtime.messages WHERE id IN (SELECT id FROM "
                                     "realtime.messages  WHERE inserted_at < pg_catalog.now() - "
                                     "$1 * interval '1 second'  LIMIT 10000)",
                                     1, types, vals);
    }
    // Sees the effect of the delete above, so a row that is both old and expired is counted once.
    ctx->deleted += delete_batch("DELETE FROM realtime.messages WHERE id IN (SELECT id FROM "
                                 "realtime.messages  WHERE expires_at IS NOT NULL AND expires_at "
                                 "< pg_catalog.now()  LIMIT 10000)",
                                 0, NULL, NULL);
}

} // namespace

// Returns NULL on success, or a palloc'd message that leaves out the underlying error. The id
// buffer needs 37 bytes and is filled even when storing fails.
char *
rt_store_client_message(RtChannel *ch, const char *event, const char *payload, int64 ttl_s,
                        char *id)
{
    StoreCtx    ctx = {ch, event, payload, ttl_s, id};

    rt_make_uuid(id);
    if (!rt_run_in_xact(store_xact, &ctx, "wirehall: realtime store message"))
        return pstrdup("could not store the message");
    return NULL;
}

void
rt_replay_fetch(RtChannel *ch)
{
    char       *err = NULL;

    list_free_deep(ch->replay_msgs);
    ch->replay_msgs = NIL;
    // The messages live in the channel's context, which a rollback of the subtransaction does not
    // free. A failure halfway would leave a partial list, so it is dropped and the caller finds an
    // empty one.
    if (!rt_subxact_probe(replay_probe, ch, &err))
    {
        list_free_deep(ch->replay_msgs);
        ch->replay_msgs = NIL;
        ereport(WARNING, (errmsg("wirehall: realtime: broadcast replay for \"%s\" failed: %s",
                                 ch->subtopic, err != NULL ? err : "error")));
    }
}

void
rt_messages_housekeeping(TimestampTz now)
{
    CleanupCtx  ctx = {0};

    // A changed retention setting starts a pass at once, without waiting for the scheduled time.
    if (now < next_cleanup && rt_message_retention_s == last_retention)
        return;
    // Must precede the transaction, since cleanup_xact reads the retention from here.
    last_retention = rt_message_retention_s;
    // The result is tested before the count, since a failed run may have counted deletes that were
    // rolled back.
    if (rt_run_in_xact(cleanup_xact, &ctx, "wirehall: realtime message cleanup") && ctx.deleted > 0)
    {
        ereport(DEBUG1, (errmsg("wirehall: realtime: deleted %llu stored messages",
                                (unsigned long long) ctx.deleted)));
        // Each delete stops at 10000 rows, so a total that high suggests a backlog and the next
        // pass follows after a second; 9999 waits the usual minute.
        next_cleanup = TimestampTzPlusSeconds(now, ctx.deleted >= 10000 ? 1 : 60);
    }
    else
        next_cleanup = TimestampTzPlusSeconds(now, 60);
}
