/*
 * msgline.cpp: message queues kept in three tables. Competing consumers
 * lease messages with row locks that skip locked rows; consumer groups read
 * a queue like a log from their committed offset.
 *
 * Every statement runs through SPI in the caller's transaction, with names
 * and values passed as parameters, never spliced into statement text.
 *
 * Consumer groups read by id, so a message that commits after a higher id
 * was already read would be skipped for ever. Every send therefore holds a
 * per-queue lock in share mode until its transaction ends, and a poll takes
 * that lock in exclusive mode for an instant: then no send is in flight,
 * every id drawn so far is settled, and the poll reads up to that id with a
 * snapshot taken at that instant. Senders never wait for each other.
 *
 * The extension's tables are named with its schema in every statement: the
 * queues must work from any search_path, and a table of the caller's of the
 * same name (a temporary one is found first) must never stand in for them.
 */
extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "funcapi.h"
#include "catalog/pg_type.h"
#include "commands/extension.h"
#include "executor/spi.h"
#include "common/hashfn.h"
#include "miscadmin.h"
#include "storage/lock.h"
#include "storage/proc.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/lsyscache.h"
#include "utils/snapmgr.h"
#include "utils/tuplestore.h"
#include "norvane/module_magic.h"

NORVANE_MODULE_MAGIC;

PG_FUNCTION_INFO_V1(queue_create);
PG_FUNCTION_INFO_V1(queue_drop);
PG_FUNCTION_INFO_V1(queue_send);
PG_FUNCTION_INFO_V1(queue_send_batch);
PG_FUNCTION_INFO_V1(queue_receive);
PG_FUNCTION_INFO_V1(queue_ack);
PG_FUNCTION_INFO_V1(queue_nack);
PG_FUNCTION_INFO_V1(queue_purge);
PG_FUNCTION_INFO_V1(queue_stats);
PG_FUNCTION_INFO_V1(queue_subscribe);
PG_FUNCTION_INFO_V1(queue_poll);
PG_FUNCTION_INFO_V1(queue_commit_offset);
}

#include "norvane/spi_stream.h"

namespace {

/*
 * The queue's send lock: "msgl" and the queue name's hash under the lock tag
 * type that no SQL function takes. Under the advisory type any role could
 * take the same tag with pg_advisory_lock and stall every sender.
 */
constexpr uint32 QUEUE_LOCK_KEY = 0x6d73676c;

void
spi_begin()
{
    if (SPI_connect() != SPI_OK_CONNECT)
        elog(ERROR, "msgline: SPI_connect failed");
    PushActiveSnapshot(GetTransactionSnapshot());
}

void
spi_end()
{
    PopActiveSnapshot();
    SPI_finish();
}

constexpr const char *own_names[] = {
    "msgline_queues", "msgline_messages_msg_id_seq", "msgline_messages", "msgline_consumers",
};

/* The kept plans, dropped together when the extension's schema is another. */
constexpr int MAX_KEPT_PLANS = 32;
SPIPlanPtr *kept_slots[MAX_KEPT_PLANS];
int         n_kept_slots = 0;
Oid         kept_schema = InvalidOid;
char       *kept_schema_name = nullptr;
LocalTransactionId schema_checked_in = InvalidLocalTransactionId;

/*
 * The extension's schema, quoted, looked up once per transaction (it can
 * only move between transactions); kept plans of an earlier one are let go.
 */
const char *
own_schema()
{
    if (kept_schema_name != nullptr && schema_checked_in == MyProc->vxid.lxid)
        return kept_schema_name;

    Oid         schema = get_extension_schema(get_extension_oid("msgline", false));
    char       *name = get_namespace_name(schema);

    if (name == nullptr)
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_SCHEMA),
                        errmsg("msgline: the extension's schema does not exist")));
    if (schema != kept_schema)
    {
        for (int i = 0; i < n_kept_slots; i++)
        {
            SPI_freeplan(*kept_slots[i]);
            *kept_slots[i] = nullptr;
        }
        n_kept_slots = 0;
        if (kept_schema_name)
            pfree(kept_schema_name);
        kept_schema_name = MemoryContextStrdup(TopMemoryContext, quote_identifier(name));
        kept_schema = schema;
    }
    schema_checked_in = MyProc->vxid.lxid;
    return kept_schema_name;
}

/* The statement with every name of the extension's qualified by its schema. */
char *
qualify(const char *sql)
{
    const char *schema = own_schema();
    StringInfoData out;
    const char *c = sql;

    initStringInfo(&out);
    while (*c)
    {
        bool        done = false;

        if (strncmp(c, "msgline_", 8) == 0 &&
            (c == sql || !(isalnum((unsigned char) c[-1]) || c[-1] == '_' || c[-1] == '.')))
        {
            for (const char *t : own_names)
            {
                size_t      n = strlen(t);

                if (strncmp(c, t, n) == 0 && !(isalnum((unsigned char) c[n]) || c[n] == '_'))
                {
                    appendStringInfo(&out, "%s.%s", schema, t);
                    c += n;
                    done = true;
                    break;
                }
            }
        }
        if (!done)
            appendStringInfoChar(&out, *c++);
    }
    return out.data;
}

int
run(const char *sql, int nargs, const Oid *types, const Datum *values, const char *nulls,
    bool read_only, long count = 0)
{
    return SPI_execute_with_args(qualify(sql), nargs, const_cast<Oid *>(types), const_cast<Datum *>(values),
                                 nulls, read_only, count);
}

/*
 * A statement's plan prepared once per session: the hot paths (send,
 * receive, ack) would otherwise parse and plan on every call. The plan
 * cache replans when the tables change.
 */
SPIPlanPtr
kept_plan(SPIPlanPtr *slot, const char *sql, int nargs, const Oid *types, int cursor_options)
{
    (void) own_schema();
    if (*slot == nullptr)
    {
        SPIPlanPtr  plan = SPI_prepare_cursor(qualify(sql), nargs, const_cast<Oid *>(types),
                                              cursor_options);

        if (plan == nullptr)
            elog(ERROR, "msgline: could not prepare statement: %s", SPI_result_code_string(SPI_result));
        if (n_kept_slots == MAX_KEPT_PLANS)
            elog(ERROR, "msgline: too many kept plans");
        SPI_keepplan(plan);
        *slot = plan;
        kept_slots[n_kept_slots++] = slot;
    }
    return *slot;
}

/* Runs a statement through its kept plan. */
int
run_cached(SPIPlanPtr *slot, const char *sql, int nargs, const Oid *types, const Datum *values,
           const char *nulls, bool read_only, long count = 0, int cursor_options = 0)
{
    return SPI_execute_plan(kept_plan(slot, sql, nargs, types, cursor_options), const_cast<Datum *>(values),
                            nulls, read_only, count);
}

/*
 * run() and run_cached() with their rows going into the result set as the
 * executor makes them: a set spills past work_mem, never gathered in SPI.
 */
int
run_to_set(ReturnSetInfo *rsinfo, const char *sql, int nargs, const Oid *types, const Datum *values,
           const char *nulls, bool read_only)
{
    return norvane_spi_stream_to_set(rsinfo, qualify(sql), nargs, types, values, nulls, read_only, nullptr);
}

int
run_cached_to_set(ReturnSetInfo *rsinfo, SPIPlanPtr *slot, const char *sql, int nargs, const Oid *types,
                  const Datum *values, const char *nulls, bool read_only, int cursor_options)
{
    return norvane_spi_stream_plan_to_set(rsinfo, kept_plan(slot, sql, nargs, types, cursor_options), nargs,
                                          types, values, nulls, read_only, nullptr);
}

void
require_arg(FunctionCallInfo fcinfo, int i, const char *what)
{
    if (PG_ARGISNULL(i))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                        errmsg("msgline: %s must not be NULL", what)));
}

[[noreturn]] void
fail(const char *fmt_prefix, const char *a, const char *b = nullptr)
{
    if (b)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg(fmt_prefix, a, b)));
    ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg(fmt_prefix, a)));
    pg_unreachable();
}

void
queue_locktag(LOCKTAG *tag, Datum queue)
{
    text       *name = DatumGetTextPP(queue);

    tag->locktag_field1 = MyDatabaseId;
    tag->locktag_field2 = QUEUE_LOCK_KEY;
    tag->locktag_field3 = hash_bytes((const unsigned char *) VARDATA_ANY(name), VARSIZE_ANY_EXHDR(name));
    tag->locktag_field4 = 0;
    tag->locktag_type = LOCKTAG_USERLOCK;
    tag->locktag_lockmethodid = USER_LOCKMETHOD;
}

void
take_send_lock(Datum queue)
{
    LOCKTAG     tag;

    queue_locktag(&tag, queue);
    (void) LockAcquire(&tag, ShareLock, false, false);
}

/*
 * Waits until no send to the queue is in flight and returns the highest id
 * drawn so far, with a snapshot taken at that instant left active: every
 * message up to that id is then either visible in it or never will be.
 */
int64
settled_watermark(Datum queue)
{
    LOCKTAG     tag;
    volatile int64 watermark = 0;

    queue_locktag(&tag, queue);
    (void) LockAcquire(&tag, ExclusiveLock, true, false);
    PG_TRY();
    {
        bool        isnull;

        if (SPI_execute(qualify("SELECT CASE WHEN is_called THEN last_value ELSE 0 END "
                                "FROM msgline_messages_msg_id_seq"), false, 1) != SPI_OK_SELECT || SPI_processed != 1)
            elog(ERROR, "msgline: could not read the message id sequence");
        watermark = DatumGetInt64(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull));
        PushActiveSnapshot(GetLatestSnapshot());
    }
    PG_FINALLY();
    {
        LockRelease(&tag, ExclusiveLock, true);
    }
    PG_END_TRY();
    return watermark;
}

} // namespace

extern "C" Datum
queue_create(PG_FUNCTION_ARGS)
{
    char       *name = text_to_cstring(PG_GETARG_TEXT_PP(0));
    Oid         types[3] = {TEXTOID, INTERVALOID, INTERVALOID};
    Datum       values[3] = {PG_GETARG_DATUM(0), PG_GETARG_DATUM(1), PG_GETARG_DATUM(2)};

    spi_begin();
    if (run("INSERT INTO msgline_queues (name, visibility_timeout, retention_period) "
            "VALUES ($1, $2, $3)", 3, types, values, nullptr, false) != SPI_OK_INSERT
        || SPI_processed != 1)
        fail("msgline: failed to create queue \"%s\"", name);
    spi_end();
    PG_RETURN_VOID();
}

extern "C" Datum
queue_drop(PG_FUNCTION_ARGS)
{
    char       *name = text_to_cstring(PG_GETARG_TEXT_PP(0));
    Oid         types[1] = {TEXTOID};
    Datum       values[1] = {PG_GETARG_DATUM(0)};

    spi_begin();
    if (run("DELETE FROM msgline_messages WHERE queue_name = $1", 1, types, values, nullptr, false)
        != SPI_OK_DELETE)
        fail("msgline: failed to delete messages for queue \"%s\"", name);
    if (run("DELETE FROM msgline_consumers WHERE queue_name = $1", 1, types, values, nullptr, false)
        != SPI_OK_DELETE)
        fail("msgline: failed to delete consumers for queue \"%s\"", name);
    if (run("DELETE FROM msgline_queues WHERE name = $1", 1, types, values, nullptr, false)
        != SPI_OK_DELETE)
        fail("msgline: failed to drop queue \"%s\"", name);
    spi_end();
    PG_RETURN_VOID();
}

extern "C" Datum
queue_send(PG_FUNCTION_ARGS)
{
    require_arg(fcinfo, 0, "queue name");
    require_arg(fcinfo, 1, "message body");
    char       *name = text_to_cstring(PG_GETARG_TEXT_PP(0));
    Oid         types[3] = {TEXTOID, JSONBOID, JSONBOID};
    Datum       values[3] = {PG_GETARG_DATUM(0), PG_GETARG_DATUM(1),
                             PG_ARGISNULL(2) ? (Datum) 0 : PG_GETARG_DATUM(2)};
    char        nulls[4] = {' ', ' ', PG_ARGISNULL(2) ? 'n' : ' ', '\0'};
    bool        isnull;
    int64       id;

    spi_begin();
    take_send_lock(values[0]);
    static SPIPlanPtr plan = nullptr;

    if (run_cached(&plan, "INSERT INTO msgline_messages (queue_name, body, headers, created_at, updated_at) "
                   "VALUES ($1, $2, $3, now(), now()) RETURNING msg_id",
                   3, types, values, nulls, false) != SPI_OK_INSERT_RETURNING
        || SPI_processed != 1)
        fail("msgline: failed to send message to queue \"%s\"", name);
    id = DatumGetInt64(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull));
    spi_end();
    PG_RETURN_INT64(id);
}

extern "C" Datum
queue_send_batch(PG_FUNCTION_ARGS)
{
    char       *name = text_to_cstring(PG_GETARG_TEXT_PP(0));
    ArrayType  *bodies = PG_GETARG_ARRAYTYPE_P(1);
    Datum      *elems;
    bool       *elem_nulls;
    int         n;

    if (ARR_NDIM(bodies) > 1)
        ereport(ERROR, (errcode(ERRCODE_ARRAY_SUBSCRIPT_ERROR),
                        errmsg("msgline: bodies must be a one-dimensional array")));
    deconstruct_array(bodies, JSONBOID, -1, false, TYPALIGN_INT, &elems, &elem_nulls, &n);
    if (n == 0)
        PG_RETURN_INT64(0);
    for (int i = 0; i < n; i++)
        if (elem_nulls[i])
            ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                            errmsg("msgline: message body must not be NULL")));

    Oid         types[2] = {TEXTOID, JSONBARRAYOID};
    Datum       values[2] = {PG_GETARG_DATUM(0), PointerGetDatum(bodies)};
    int64       inserted;

    spi_begin();
    take_send_lock(values[0]);
    /* WITH ORDINALITY keeps array order, so ids follow the array */
    if (run("INSERT INTO msgline_messages (queue_name, body, created_at, updated_at) "
            "SELECT $1, b, now(), now() FROM unnest($2) WITH ORDINALITY AS u(b, n) ORDER BY n",
            2, types, values, nullptr, false) != SPI_OK_INSERT)
        fail("msgline: failed to send batch to queue \"%s\"", name);
    inserted = (int64) SPI_processed;
    spi_end();
    PG_RETURN_INT64(inserted);
}

extern "C" Datum
queue_receive(PG_FUNCTION_ARGS)
{
    require_arg(fcinfo, 0, "queue name");
    require_arg(fcinfo, 1, "max_messages");
    char       *name = text_to_cstring(PG_GETARG_TEXT_PP(0));
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    Oid         types[3] = {TEXTOID, INT4OID, INTERVALOID};
    Datum       values[3] = {PG_GETARG_DATUM(0), PG_GETARG_DATUM(1),
                             PG_ARGISNULL(2) ? (Datum) 0 : PG_GETARG_DATUM(2)};
    char        nulls[4] = {' ', ' ', PG_ARGISNULL(2) ? 'n' : ' ', '\0'};

    InitMaterializedSRF(fcinfo, 0);
    spi_begin();
    /*
     * A lease needs a timeout: without the queue's row a NULL visibility time
     * would hide the leased messages for ever.
     */
    static SPIPlanPtr lookup = nullptr, lease = nullptr;

    if (run_cached(&lookup, "SELECT visibility_timeout FROM msgline_queues WHERE name = $1", 1, types, values,
                   nullptr, true, 1) != SPI_OK_SELECT)
        fail("msgline: failed to receive from queue \"%s\"", name);
    if (SPI_processed == 0)
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_OBJECT),
                        errmsg("msgline: queue \"%s\" does not exist", name)));
    /*
     * The candidates come from the offer index, whatever the table's history:
     * ordered by (queue_name, msg_id) under a range on queue_name (an equality
     * would reduce the order to msg_id, which the primary key also gives, and
     * a plan walking the primary key reads past every acknowledged message).
     * The status test is the offer index's own predicate (the table's check
     * allows no other status). Planned afresh for each call, so no plan made
     * while the table was empty is kept.
     */
    if (run_cached_to_set(rsinfo, &lease, "WITH c AS ("
            "  SELECT msg_id FROM msgline_messages"
            "  WHERE queue_name >= $1 AND queue_name <= $1 AND status <> 'acknowledged'"
            "  AND visible_after <= now()"
            "  ORDER BY queue_name, msg_id LIMIT $2 FOR UPDATE SKIP LOCKED),"
            " q AS (SELECT visibility_timeout FROM msgline_queues WHERE name = $1),"
            " u AS (UPDATE msgline_messages m SET status = 'delivered',"
            "   visible_after = now() + coalesce($3, (SELECT visibility_timeout FROM q)),"
            "   delivery_count = m.delivery_count + 1, updated_at = now()"
            "  FROM c WHERE m.msg_id = c.msg_id"
            "  RETURNING m.msg_id, m.body, m.headers, m.delivery_count)"
            " SELECT msg_id, body, headers, delivery_count FROM u ORDER BY msg_id",
            3, types, values, nulls, false, CURSOR_OPT_CUSTOM_PLAN) != SPI_OK_SELECT)
        fail("msgline: failed to receive from queue \"%s\"", name);
    spi_end();
    return (Datum) 0;
}

namespace {

bool
set_status(FunctionCallInfo fcinfo, SPIPlanPtr *plan, const char *sql, const char *failure)
{
    Oid         types[2] = {TEXTOID, INT8OID};
    Datum       values[2] = {PG_GETARG_DATUM(0), PG_GETARG_DATUM(1)};
    bool        changed;

    spi_begin();
    if (run_cached(plan, sql, 2, types, values, nullptr, false) != SPI_OK_UPDATE)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg(failure, (long long) PG_GETARG_INT64(1))));
    changed = SPI_processed > 0;
    spi_end();
    return changed;
}

} // namespace

extern "C" Datum
queue_ack(PG_FUNCTION_ARGS)
{
    static SPIPlanPtr plan = nullptr;

    PG_RETURN_BOOL(set_status(fcinfo, &plan,
                              "UPDATE msgline_messages SET status = 'acknowledged', updated_at = now() "
                              "WHERE queue_name = $1 AND msg_id = $2",
                              "msgline: failed to ack message %lld"));
}

extern "C" Datum
queue_nack(PG_FUNCTION_ARGS)
{
    static SPIPlanPtr plan = nullptr;

    PG_RETURN_BOOL(set_status(fcinfo, &plan,
                              "UPDATE msgline_messages SET status = 'ready', visible_after = now(), "
                              "updated_at = now() WHERE queue_name = $1 AND msg_id = $2",
                              "msgline: failed to nack message %lld"));
}

extern "C" Datum
queue_purge(PG_FUNCTION_ARGS)
{
    char       *name = text_to_cstring(PG_GETARG_TEXT_PP(0));
    Oid         types[1] = {TEXTOID};
    Datum       values[1] = {PG_GETARG_DATUM(0)};
    int64       deleted;

    spi_begin();
    if (run("DELETE FROM msgline_messages WHERE queue_name = $1", 1, types, values, nullptr, false)
        != SPI_OK_DELETE)
        fail("msgline: failed to purge queue \"%s\"", name);
    deleted = (int64) SPI_processed;
    spi_end();
    PG_RETURN_INT64(deleted);
}

extern "C" Datum
queue_stats(PG_FUNCTION_ARGS)
{
    char       *name = text_to_cstring(PG_GETARG_TEXT_PP(0));
    Oid         types[1] = {TEXTOID};
    Datum       values[1] = {PG_GETARG_DATUM(0)};
    TupleDesc   desc;
    Datum       out[4];
    bool        nulls[4] = {false, false, false, false};
    HeapTuple   tuple;

    if (get_call_result_type(fcinfo, nullptr, &desc) != TYPEFUNC_COMPOSITE)
        elog(ERROR, "msgline: queue_stats must return a composite type");
    desc = BlessTupleDesc(desc);
    spi_begin();
    if (run("SELECT count(*), count(*) FILTER (WHERE status = 'ready'),"
            " count(*) FILTER (WHERE status = 'delivered'),"
            " count(*) FILTER (WHERE status = 'acknowledged')"
            " FROM msgline_messages WHERE queue_name = $1",
            1, types, values, nullptr, true) != SPI_OK_SELECT || SPI_processed != 1)
        fail("msgline: failed to get stats for queue \"%s\"", name);
    for (int c = 0; c < 4; c++)
    {
        bool        isnull;

        out[c] = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, c + 1, &isnull);
    }
    spi_end();
    tuple = heap_form_tuple(desc, out, nulls);
    PG_RETURN_DATUM(HeapTupleGetDatum(tuple));
}

extern "C" Datum
queue_subscribe(PG_FUNCTION_ARGS)
{
    char       *group = text_to_cstring(PG_GETARG_TEXT_PP(0));
    char       *name = text_to_cstring(PG_GETARG_TEXT_PP(1));
    Oid         types[2] = {TEXTOID, TEXTOID};
    Datum       values[2] = {PG_GETARG_DATUM(0), PG_GETARG_DATUM(1)};

    spi_begin();
    if (run("INSERT INTO msgline_consumers (consumer_group, queue_name, last_offset) "
            "VALUES ($1, $2, 0) ON CONFLICT (consumer_group, queue_name) DO NOTHING",
            2, types, values, nullptr, false) != SPI_OK_INSERT)
        fail("msgline: failed to subscribe consumer group \"%s\" to queue \"%s\"", group, name);
    spi_end();
    PG_RETURN_VOID();
}

extern "C" Datum
queue_poll(PG_FUNCTION_ARGS)
{
    char       *group = text_to_cstring(PG_GETARG_TEXT_PP(0));
    char       *name = text_to_cstring(PG_GETARG_TEXT_PP(1));
    ReturnSetInfo *rsinfo = (ReturnSetInfo *) fcinfo->resultinfo;
    Oid         types[4] = {TEXTOID, TEXTOID, INT4OID, INT8OID};
    Datum       values[4] = {PG_GETARG_DATUM(0), PG_GETARG_DATUM(1), PG_GETARG_DATUM(2), 0};

    InitMaterializedSRF(fcinfo, 0);
    spi_begin();
    values[3] = Int64GetDatum(settled_watermark(values[1]));
    if (run_to_set(rsinfo, "SELECT m.msg_id, m.body, m.headers, m.delivery_count"
            " FROM msgline_consumers c JOIN msgline_messages m"
            "   ON m.queue_name = c.queue_name AND m.msg_id > c.last_offset"
            " WHERE c.consumer_group = $1 AND c.queue_name = $2 AND m.msg_id <= $4"
            " ORDER BY m.msg_id LIMIT $3",
            4, types, values, nullptr, true) != SPI_OK_SELECT)
        fail("msgline: failed to poll queue \"%s\" for consumer group \"%s\"", name, group);
    PopActiveSnapshot();
    spi_end();
    return (Datum) 0;
}

extern "C" Datum
queue_commit_offset(PG_FUNCTION_ARGS)
{
    char       *group = text_to_cstring(PG_GETARG_TEXT_PP(0));
    char       *name = text_to_cstring(PG_GETARG_TEXT_PP(1));
    Oid         types[3] = {TEXTOID, TEXTOID, INT8OID};
    Datum       values[3] = {PG_GETARG_DATUM(0), PG_GETARG_DATUM(1), PG_GETARG_DATUM(2)};

    spi_begin();
    if (run("UPDATE msgline_consumers SET last_offset = $3"
            " WHERE consumer_group = $1 AND queue_name = $2",
            3, types, values, nullptr, false) != SPI_OK_UPDATE)
        fail("msgline: failed to commit offset for consumer group \"%s\" on queue \"%s\"", group, name);
    if (SPI_processed == 0)
        ereport(ERROR, (errcode(ERRCODE_UNDEFINED_OBJECT),
                        errmsg("msgline: consumer group \"%s\" is not subscribed to queue \"%s\"",
                               group, name)));
    spi_end();
    PG_RETURN_VOID();
}
