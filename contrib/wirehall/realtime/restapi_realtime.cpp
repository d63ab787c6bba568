/*
 * restapi_realtime.cpp: the realtime channel server's core inside the
 * gateway worker: its settings, the Phoenix channel message format
 * (versions 1 and 2), one client per upgraded connection, the dispatch of
 * client messages, the per-connection rate limit and the tick the event
 * loop calls.
 *
 * Every setting is read where it is used, never cached, so that a reload
 * takes effect from the next use. Per-message work allocates in the
 * message context, reset after each message and each tick, so long-lived
 * contexts only grow with clients and channels.
 */
#include "restapi_realtime.h"

#include <cmath>
#include <cstring>

#include "norvane/common.h"

extern "C" {
#include "access/xact.h"
#include "common/jsonapi.h"
#include "miscadmin.h"
#include "nodes/miscnodes.h"
#include "pgstat.h"
#include "storage/condition_variable.h"
#include "storage/lwlock.h"
#include "utils/builtins.h"
#include "utils/fmgrprotos.h"
#include "utils/guc.h"
#include "utils/json.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"
}

// The initial values here equal the boot values given in restapi_realtime_define_gucs, so a change
// to one has to be made in both places. The two string settings start as NULL and get their text
// when they are defined.
bool        rt_enabled = true;
int         rt_max_message_kb = 1024;
int         rt_max_buffer_kb = 4096;
bool        rt_compression = true;
char       *rt_publication = NULL;
char       *rt_slot_prefix = NULL;
int         rt_poll_interval_ms = 100;
int         rt_max_channels = 100;
int         rt_max_subscriptions = 100;
int         rt_heartbeat_timeout_s = 60;
int         rt_max_changes_per_poll = 1000;
int         rt_max_record_kb = 1024;
int         rt_max_events_per_second = 100;
int         rt_message_retention_s = 259200;
int         rt_slot_idle_s = 60;

// rt_cxt holds what outlives a message, such as clients and their API keys, and being non-NULL
// also marks the server as initialised. rt_msg_cxt is its child and is emptied by
// MemoryContextReset, so a pointer into it must not be stored in a client or channel.
MemoryContext rt_cxt = NULL;
MemoryContext rt_msg_cxt = NULL;

namespace {

// Open clients of this process, linked through their node field by rt_client_open and unlinked by
// rt_client_closed. The tick walks the list to find silent connections and expired tokens.
dlist_head  clients = DLIST_STATIC_INIT(clients);
// Shared by rt_new_ref and the fallback of rt_make_uuid, and incremented before use, so no value
// is handed out twice by either in one process.
uint64      ref_counter = 0;
// Zero means housekeeping has not run yet, which makes the first full tick do it at once.
TimestampTz last_housekeeping = 0;

// Can be called again at no cost: both rt_client_open and the tick call it, and whichever comes
// first does the work. The contexts are created before the topic, bus and presence setup that
// follows.
void
rt_init(void)
{
    if (rt_cxt != NULL)
        return;
    rt_cxt = AllocSetContextCreate(TopMemoryContext, "restapi realtime", ALLOCSET_DEFAULT_SIZES);
    rt_msg_cxt = AllocSetContextCreate(rt_cxt, "restapi realtime message",
                                       ALLOCSET_DEFAULT_SIZES);
    rt_topics_init();
    (void) rt_bus_worker_attach();
    rt_presence_start();
}

// Writes a bare null for a missing string and a quoted, escaped one otherwise, so an absent ref
// stays distinct from an empty one.
void
json_str_or_null(StringInfo buf, const char *s)
{
    if (s == NULL)
        appendStringInfoString(buf, "null");
    else
        escape_json(buf, s);
}

/* The first parameter named name, decoded; NULL when there is none. */
char *
url_param(const char *query, const char *name)
{
    size_t      nlen = strlen(name);
    const char *p = query;

    if (query == NULL)
        return NULL;
    while (*p != '\0')
    {
        const char *end = strchr(p, '&');

        if (end == NULL)
            end = p + strlen(p);
        // The length test guarantees that p[nlen] still lies inside this parameter, and the '='
        // test rejects longer names that share the prefix: "apikey2=x" does not match "apikey". A
        // parameter with nothing after its '=' does match and gives an empty string, not NULL.
        if ((size_t) (end - p) > nlen && strncmp(p, name, nlen) == 0 && p[nlen] == '=')
        {
            StringInfoData out;

            initStringInfo(&out);
            for (const char *q = p + nlen + 1; q < end; q++)
            {
                // Form decoding: "a%2Bb+c" becomes "a+b c". A '%' without two hex digits after it
                // inside the same parameter is copied as it stands, and the distance to end is
                // checked first so that the digits are never taken from the next parameter.
                if (*q == '+')
                    appendStringInfoChar(&out, ' ');
                else if (*q == '%' && end - q >= 3 && norvane::hex_value(q[1]) >= 0 &&
                         norvane::hex_value(q[2]) >= 0)
                {
                    appendStringInfoChar(&out, (char) (norvane::hex_value(q[1]) * 16 +
                                                 norvane::hex_value(q[2])));
                    // Skips the two hex digits; the loop's own step passes the '%'.
                    q += 2;
                }
                else
                    appendStringInfoChar(&out, *q);
            }
            return out.data;
        }
        if (*end == '\0')
            break;
        p = end + 1;
    }
    return NULL;
}

/* Token bucket: false when the message is to be dropped. */
bool
rate_ok(RtClient *c)
{
    int         r = rt_max_events_per_second;
    TimestampTz now;
    double      secs;

    // A limit of zero lets everything through and leaves the bucket untouched. When the limit is
    // switched on again, the time since the last refill counts, capped at one second's worth.
    if (r <= 0)
        return true;
    now = GetCurrentTimestamp();
    secs = (double) (now - c->refill_at) / 1000000.0;
    // Refills in proportion to the time passed, up to r tokens. With r = 100, a balance of 0.5 and
    // 20 ms since the last call, 0.02 * 100 = 2 tokens are added, giving 2.5, and 1.5 remain after
    // this message. The cap also cuts an old balance down when a reload lowers the limit. If the
    // clock went backwards nothing is added.
    if (secs > 0)
        c->tokens = Min((double) r, c->tokens + r * secs);
    // Moved forward even when the message is then dropped. The fraction earned so far is already
    // in tokens, so a client that keeps sending over the limit still gets r messages a second
    // through.
    c->refill_at = now;
    if (c->tokens < 1.0)
    {
        // One log line per connection, so a flooding client does not flood the server log as well.
        if (!c->limited_logged)
        {
            c->limited_logged = true;
            ereport(LOG, (errmsg("wirehall: realtime client over "
                                 "wirehall.realtime_max_events_per_second (%d), dropping messages",
                                 r)));
        }
        return false;
    }
    c->tokens -= 1.0;
    return true;
}

// Parses one text message, brings both wire formats to the same five values and routes by topic
// and event. Input that is not a well-formed message is dropped without an answer, while a
// well-formed one for an unknown channel or event gets an error reply if it carries a ref. It runs
// in the message context, so the strings copied here need no pfree.
void
rt_dispatch(RtClient *c, const char *text, size_t len)
{
    Jsonb      *jb;
    JsonbContainer *root;
    JsonbValue *v_join = NULL, *v_ref = NULL, *v_topic = NULL, *v_event = NULL, *v_payload = NULL;
    char       *join_ref;
    char       *ref;
    char       *topic;
    char       *event;
    JsonbContainer *payload = NULL;
    RtChannel  *ch;

    // Checked on the raw text, before the recursive JSON parser sees it.
    if (!rt_json_depth_ok(text, len))
        return;
    jb = rt_parse_json(text, len);
    if (jb == NULL || JB_ROOT_IS_SCALAR(jb))
        return;
    root = &jb->root;
    // The shape of the message picks the format, not c->vsn, which only decides how answers are
    // written. The array form is [join_ref, ref, topic, event, payload] and must have exactly five
    // elements.
    if (JsonContainerIsArray(root))
    {
        if (JsonContainerSize(root) != 5)
            return;
        v_join = getIthJsonbValueFromContainer(root, 0);
        v_ref = getIthJsonbValueFromContainer(root, 1);
        v_topic = getIthJsonbValueFromContainer(root, 2);
        v_event = getIthJsonbValueFromContainer(root, 3);
        v_payload = getIthJsonbValueFromContainer(root, 4);
    }
    else
    {
        v_join = jb_key(root, "join_ref");
        v_ref = jb_key(root, "ref");
        v_topic = jb_key(root, "topic");
        v_event = jb_key(root, "event");
        v_payload = jb_key(root, "payload");
    }
    // Topic and event are required strings; the refs and the payload may be missing.
    if (v_topic == NULL || v_topic->type != jbvString || v_event == NULL ||
        v_event->type != jbvString)
        return;
    topic = pnstrdup(v_topic->val.string.val, v_topic->val.string.len);
    event = pnstrdup(v_event->val.string.val, v_event->val.string.len);
    join_ref = jb_ref(v_join);
    ref = jb_ref(v_ref);
    if (v_payload != NULL)
    {
        // A payload that is a scalar or an array is treated like a missing one, so the handlers
        // get either an object or NULL.
        payload = jb_container(v_payload);
        if (payload != NULL && !JsonContainerIsObject(payload))
            payload = NULL;
    }

    // The "phoenix" topic belongs to the connection and not to a channel, so it is handled before
    // the channel lookup. Events on it other than heartbeat are ignored.
    if (strcmp(topic, "phoenix") == 0)
    {
        if (strcmp(event, "heartbeat") == 0)
            rt_reply(c, NULL, ref, "phoenix", "ok", "{}");
        return;
    }
    // A join comes before the channel lookup because its channel need not exist yet.
    if (strcmp(event, "phx_join") == 0)
    {
        /*
         * What other workers published before this join arrived is taken in
         * first, so the presence state it is given includes it.
         */
        rt_bus_drain(rt_bus_receive);
        rt_handle_join(c, join_ref, ref, topic, payload);
        return;
    }

    ch = rt_find_channel(c, topic);
    // A message that names an earlier join of the same topic must not reach the current channel.
    // If the client has rejoined with join_ref "5", a late phx_leave carrying "1" would otherwise
    // close the new channel. When either side has no join_ref, the topic alone decides.
    if (ch != NULL && join_ref != NULL && ch->join_ref != NULL && strcmp(join_ref, ch->join_ref) != 0)
        ch = NULL;
    if (ch == NULL)
    {
        // Leaving a channel that is already gone succeeds, so a repeated or late leave is harmless
        // to the client.
        if (strcmp(event, "phx_leave") == 0)
            rt_reply(c, join_ref, ref, topic, "ok", "{}");
        else
            rt_reply_error(c, join_ref, ref, topic, "reason", "unmatched topic");
        return;
    }

    if (strcmp(event, "phx_leave") == 0)
    {
        // Both messages read fields of ch, so they have to go out before rt_channel_remove deletes
        // the channel's memory. The client first gets the answer to its leave, then the close
        // event, whose ref is the join_ref.
        rt_reply(c, ch->join_ref, ref, topic, "ok", "{}");
        rt_client_send(c, ch->join_ref, ch->join_ref, ch->topic, "phx_close", "{}");
        rt_channel_remove(ch);
    }
    else if (strcmp(event, "broadcast") == 0)
    {
        char       *ev = payload != NULL ? jb_str(payload, "event") : NULL;

        // Also covers a missing payload, so the JsonbToCString call below never gets NULL. The
        // client hears about the mistake only if the channel has bc_ack set.
        if (ev == NULL)
        {
            if (ch->bc_ack)
                rt_reply_error(c, ch->join_ref, ref, ch->topic, "error", "broadcast needs an event");
            return;
        }
        // The whole payload object is passed on as JSON text, including its "event" key, and not
        // just the name extracted above.
        rt_handle_broadcast(ch, ref, JsonbToCString(NULL, payload, 0));
    }
    else if (strcmp(event, "presence") == 0)
        rt_handle_presence(ch, ref, payload);
    else if (strcmp(event, "access_token") == 0)
    {
        // No reply is sent from here, and a message without a payload object is ignored.
        if (payload != NULL)
            rt_handle_access_token(ch, payload);
    }
    else
        rt_reply_error(c, ch->join_ref, ref, topic, "reason", "unknown event");
}

} // namespace

/* ---- settings ---- */

void
restapi_realtime_define_gucs(void)
{
    // Registers the settings with the server. PGC_SIGHUP means they change by a configuration
    // reload and not per session. The unit flags let values be written with units: "2MB" for a
    // setting in kB is stored as 2048, and code using the variables has to convert from the unit
    // named in their suffix.
    DefineCustomBoolVariable("wirehall.realtime",
                             "Serve the Realtime endpoint (/realtime/v1/websocket).",
                             NULL, &rt_enabled, true, PGC_SIGHUP, 0, NULL, NULL, NULL);
    DefineCustomStringVariable("wirehall.realtime_publication",
                               "Publication whose tables send postgres_changes events.",
                               NULL, &rt_publication, "norvane_realtime", PGC_SIGHUP, 0,
                               NULL, NULL, NULL);
    DefineCustomStringVariable("wirehall.realtime_slot",
                               "Name prefix of the temporary logical replication slot used for "
                               "postgres_changes.",
                               "The worker's process id is appended.", &rt_slot_prefix,
                               "wirehall_realtime", PGC_SIGHUP, 0, NULL, NULL, NULL);
    DefineCustomIntVariable("wirehall.realtime_poll_interval",
                            "How often the change stream is polled while there are "
                            "postgres_changes subscribers.",
                            NULL, &rt_poll_interval_ms, 100, 10, 10000, PGC_SIGHUP, GUC_UNIT_MS,
                            NULL, NULL, NULL);
    DefineCustomIntVariable("wirehall.realtime_max_message_size",
                            "Largest WebSocket message accepted from a realtime client.",
                            NULL, &rt_max_message_kb, 1024, 1, 65536, PGC_SIGHUP,
                            GUC_UNIT_KB, NULL, NULL, NULL);
    DefineCustomIntVariable("wirehall.realtime_max_buffer",
                            "Unsent data allowed per realtime connection before a slow "
                            "client is disconnected.",
                            NULL, &rt_max_buffer_kb, 4096, 64, 1048576, PGC_SIGHUP,
                            GUC_UNIT_KB, NULL, NULL, NULL);
    DefineCustomIntVariable("wirehall.realtime_max_channels",
                            "Channels one realtime connection may join.",
                            NULL, &rt_max_channels, 100, 1, 10000, PGC_SIGHUP, 0,
                            NULL, NULL, NULL);
    DefineCustomIntVariable("wirehall.realtime_max_subscriptions",
                            "postgres_changes subscriptions one realtime connection may hold "
                            "over all its channels.",
                            "Each one's filter is checked against every change of its table.",
                            &rt_max_subscriptions, 100, 1, 10000, PGC_SIGHUP, 0,
                            NULL, NULL, NULL);
    DefineCustomIntVariable("wirehall.realtime_heartbeat_timeout",
                            "Close realtime connections that sent nothing (not even a "
                            "heartbeat) for this long.",
                            NULL, &rt_heartbeat_timeout_s, 60, 5, 3600, PGC_SIGHUP, GUC_UNIT_S,
                            NULL, NULL, NULL);
    DefineCustomIntVariable("wirehall.realtime_max_changes_per_poll",
                            "Changes read from the replication slot per poll (whole "
                            "transactions are always read).",
                            NULL, &rt_max_changes_per_poll, 1000, 1, 1000000, PGC_SIGHUP, 0,
                            NULL, NULL, NULL);
    DefineCustomIntVariable("wirehall.realtime_max_record_size",
                            "Larger postgres_changes records are sent without their column "
                            "values.",
                            NULL, &rt_max_record_kb, 1024, 1, 65536, PGC_SIGHUP, GUC_UNIT_KB,
                            NULL, NULL, NULL);
    DefineCustomIntVariable("wirehall.realtime_max_events_per_second",
                            "Messages per second one realtime connection may send (bursts up "
                            "to as many); excess messages are dropped.",
                            "0 disables the limit.", &rt_max_events_per_second, 100, 0, 1000000,
                            PGC_SIGHUP, 0, NULL, NULL, NULL);
    // The default of 259200 seconds is three days (3 * 86400).
    DefineCustomIntVariable("wirehall.realtime_message_retention",
                            "How long broadcasts stored in realtime.messages (for replay) are "
                            "kept.",
                            "0 keeps them until deleted otherwise.", &rt_message_retention_s,
                            259200, 0, INT_MAX, PGC_SIGHUP, GUC_UNIT_S, NULL, NULL, NULL);
    DefineCustomBoolVariable("wirehall.realtime_compression",
                             "Offer permessage-deflate compression (RFC 7692) to realtime "
                             "clients.",
                             "Needs a build with zlib.", &rt_compression, true, PGC_SIGHUP, 0,
                             NULL, NULL, NULL);
    DefineCustomIntVariable("wirehall.realtime_slot_idle_timeout",
                            "Drop the replication slot after this long without "
                            "postgres_changes subscribers.",
                            NULL, &rt_slot_idle_s, 60, 0, 86400, PGC_SIGHUP, GUC_UNIT_S,
                            NULL, NULL, NULL);
}

/* ---- jsonb accessors ---- */

Jsonb *
rt_parse_json(const char *text, size_t len)
{
    // Collects input errors instead of letting them be thrown: malformed JSON makes the call below
    // return false, and the caller gets NULL without an error to catch.
    ErrorSaveContext escontext = {T_ErrorSaveContext};
    Datum       d;
    char       *copy;

    /* a NUL inside would silently cut the text short */
    if (memchr(text, '\0', len) != NULL)
        return NULL;
    // jsonb_in reads a C string, while the text comes with a length and no promise of a
    // terminating NUL.
    copy = pnstrdup(text, len);
    if (!DirectInputFunctionCallSafe(jsonb_in, copy, InvalidOid, -1, (Node *) &escontext, &d))
        return NULL;
    return DatumGetJsonbP(d);
}

// Checks the container type first, so lookups can be chained without tests in between: a NULL or
// an array gives NULL, the same as a missing key.
JsonbValue *
jb_key(JsonbContainer *obj, const char *key)
{
    if (obj == NULL || !JsonContainerIsObject(obj))
        return NULL;
    return getKeyJsonValueFromContainer(obj, key, strlen(key), NULL);
}

// Nested objects and arrays come out of a jsonb lookup as jbvBinary, so scalars give NULL here.
// The result may be an array; callers that need an object check for it or use jb_obj. It points
// into the parsed document and is valid only as long as that is.
JsonbContainer *
jb_container(JsonbValue *v)
{
    if (v == NULL || v->type != jbvBinary)
        return NULL;
    return v->val.binary.data;
}

JsonbContainer *
jb_obj(JsonbContainer *obj, const char *key)
{
    JsonbContainer *c = jb_container(jb_key(obj, key));

    return c != NULL && JsonContainerIsObject(c) ? c : NULL;
}

char *
jb_str(JsonbContainer *obj, const char *key)
{
    JsonbValue *v = jb_key(obj, key);

    if (v == NULL || v->type != jbvString)
        return NULL;
    // Strings inside jsonb carry a length and no NUL, so they are copied before use as C strings.
    return pnstrdup(v->val.string.val, v->val.string.len);
}

// True only for a JSON true. A missing key, a null and the string "true" all count as false.
bool
jb_bool(JsonbContainer *obj, const char *key)
{
    JsonbValue *v = jb_key(obj, key);

    return v != NULL && v->type == jbvBool && v->val.boolean;
}

// Gives the value as JSON text, so a string keeps its quotes: abc comes back as "abc" with the
// quotation marks. Use jb_str for the bare string.
char *
jb_value_text(JsonbValue *v)
{
    Jsonb      *jb;

    if (v == NULL)
        return NULL;
    jb = JsonbValueToJsonb(v);
    return JsonbToCString(NULL, &jb->root, VARSIZE(jb));
}

// Clients may send refs as strings or numbers; both become text so that they can be compared with
// strcmp. The number 3 becomes "3" and is also sent back as the string "3". JSON null and other
// types count as no ref.
char *
jb_ref(JsonbValue *v)
{
    if (v == NULL)
        return NULL;
    if (v->type == jbvString)
        return pnstrdup(v->val.string.val, v->val.string.len);
    if (v->type == jbvNumeric)
        return DatumGetCString(DirectFunctionCall1(numeric_out, NumericGetDatum(v->val.numeric)));
    return NULL;
}

// Goes through the numeric's decimal text to get a double. *out is left alone when the value is
// missing or not a number, so callers must test the result before using it.
bool
jb_number(JsonbValue *v, double *out)
{
    char       *s;
    char       *end;

    if (v == NULL || v->type != jbvNumeric)
        return false;
    s = DatumGetCString(DirectFunctionCall1(numeric_out, NumericGetDatum(v->val.numeric)));
    *out = strtod(s, &end);
    return end != s;
}

/* ---- messages ---- */

void
rt_format(StringInfo buf, int vsn, const char *join_ref, const char *ref, const char *topic,
          const char *event, const char *payload)
{
    if (vsn == 2)
    {
        appendStringInfoChar(buf, '[');
        json_str_or_null(buf, join_ref);
        appendStringInfoChar(buf, ',');
        json_str_or_null(buf, ref);
        appendStringInfoChar(buf, ',');
        escape_json(buf, topic);
        appendStringInfoChar(buf, ',');
        escape_json(buf, event);
        appendStringInfoChar(buf, ',');
        appendStringInfoString(buf, payload);
        appendStringInfoChar(buf, ']');
        return;
    }
    appendStringInfoString(buf, "{\"topic\":");
    escape_json(buf, topic);
    appendStringInfoString(buf, ",\"event\":");
    escape_json(buf, event);
    appendStringInfoString(buf, ",\"payload\":");
    appendStringInfoString(buf, payload);
    appendStringInfoString(buf, ",\"ref\":");
    json_str_or_null(buf, ref);
    appendStringInfoString(buf, ",\"join_ref\":");
    json_str_or_null(buf, join_ref);
    appendStringInfoChar(buf, '}');
}

// All text messages built here go out through this function. It does nothing once the connection
// is no longer alive, so callers can send without checking. The buffer is freed at once because
// one message or tick may send to many channels before the message context is reset.
void
rt_client_send(RtClient *c, const char *join_ref, const char *ref, const char *topic,
               const char *event, const char *payload)
{
    StringInfoData buf;

    if (!restapi_ws_alive(c->ws))
        return;
    initStringInfo(&buf);
    rt_format(&buf, c->vsn, join_ref, ref, topic, event, payload);
    (void) restapi_ws_send(c->ws, 1, buf.data, buf.len);
    pfree(buf.data);
}

void
rt_reply(RtClient *c, const char *join_ref, const char *ref, const char *topic,
         const char *status, const char *response)
{
    char       *payload;

    // Without a ref the client has nothing to match an answer to, so none is sent. This is why the
    // dispatcher can reply without testing ref itself.
    if (ref == NULL)
        return;
    // Status is not escaped, so it must be a plain word such as "ok" or "error"; response must be
    // complete JSON.
    payload = psprintf("{\"status\":\"%s\",\"response\":%s}", status,
                       response != NULL ? response : "{}");
    rt_client_send(c, join_ref, ref, topic, "phx_reply", payload);
    pfree(payload);
}

// Builds the response object {"key":"reason"} with both parts escaped, then sends it as a reply
// with status "error".
void
rt_reply_error(RtClient *c, const char *join_ref, const char *ref, const char *topic,
               const char *key, const char *reason)
{
    StringInfoData buf;

    if (ref == NULL)
        return;
    initStringInfo(&buf);
    appendStringInfoChar(&buf, '{');
    escape_json(&buf, key);
    appendStringInfoChar(&buf, ':');
    escape_json(&buf, reason);
    appendStringInfoChar(&buf, '}');
    rt_reply(c, join_ref, ref, topic, "error", buf.data);
    pfree(buf.data);
}

// For messages the server starts itself: both refs are null, since they answer no request.
void
rt_channel_push(RtChannel *ch, const char *event, const char *payload)
{
    rt_client_send(ch->client, NULL, NULL, ch->topic, event, payload);
}

void
rt_channel_system(RtChannel *ch, const char *extension, const char *status, const char *message)
{
    StringInfoData buf;

    initStringInfo(&buf);
    appendStringInfoString(&buf, "{\"message\":");
    escape_json(&buf, message);
    appendStringInfoString(&buf, ",\"status\":");
    escape_json(&buf, status);
    appendStringInfoString(&buf, ",\"extension\":");
    escape_json(&buf, extension);
    appendStringInfoString(&buf, ",\"channel\":");
    // The payload names the channel by its subtopic, while the message around it carries the full
    // topic.
    escape_json(&buf, ch->subtopic);
    appendStringInfoChar(&buf, '}');
    rt_channel_push(ch, "system", buf.data);
    pfree(buf.data);
}

bool
rt_channel_alive(RtChannel *ch)
{
    return restapi_ws_alive(ch->client->ws);
}

// A linear search for the exact topic within this one client. It ignores join_ref, so telling an
// old join from the current one is up to the caller.
RtChannel *
rt_find_channel(RtClient *c, const char *topic)
{

    rt_foreach(it, &c->channels)
    {
        RtChannel  *ch = rt_container(RtChannel, client_node, it);

        if (strcmp(ch->topic, topic) == 0)
            return ch;
    }
    return NULL;
}

// Detaches the channel from everything that points to it and frees it. It sends the client
// nothing, so a phx_close has to be sent first, and ch must not be used afterwards.
void
rt_channel_remove(RtChannel *ch)
{
    ListCell   *lc;

    foreach(lc, ch->pg_subs)
        rt_cdc_remove_sub((struct RtPgSub *) lfirst(lc));
    ch->pg_subs = NIL;
    if (ch->topic_ent != NULL)
    {
        RtTopic    *t = ch->topic_ent;

        // Unlinked before the presence leave is published, so that the leaving channel is no
        // longer among the topic's channels. The topic entry goes last, and only when no channel
        // is left on it, because the presence call still needs it.
        dlist_delete(&ch->topic_node);
        /* the leave goes to the channels that remain */
        if (ch->presence_meta != NULL)
            rt_presence_diff(ch, NULL, ch->presence_meta);
        ch->topic_ent = NULL;
        if (dlist_is_empty(&t->channels))
            rt_topic_remove(t);
    }
    dlist_delete(&ch->client_node);
    ch->client->nchannels--;
    // Has to be the last step: the lines above read the channel's fields, and its memory goes with
    // the context.
    MemoryContextDelete(ch->cxt);
}

// Writes a random UUID as 36 characters and a NUL, so out must have room for 37 bytes. If the
// random source fails, the counter's value fills the first eight bytes and the rest are zero, so
// an id is still produced.
void
rt_make_uuid(char *out)
{
    uint8       b[16];

    if (!pg_strong_random(b, sizeof(b)))
    {
        uint64      v = ++ref_counter;

        memset(b, 0, sizeof(b));
        memcpy(b, &v, sizeof(v));
    }
    // Sets the version and variant bits of a version 4 UUID and keeps the other bits: 0xab in byte
    // 6 becomes 0x4b, and 0xff in byte 8 becomes 0xbf.
    b[6] = (uint8) ((b[6] & 0x0f) | 0x40);
    b[8] = (uint8) ((b[8] & 0x3f) | 0x80);
    snprintf(out, 37,
             "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
             b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
             b[13], b[14], b[15]);
}

// The counter is written in hex after the letter: 10 gives "Fa" and 255 gives "Fff". The string
// lives in the caller's current memory context.
char *
rt_new_ref(void)
{
    return psprintf("F%llx", (unsigned long long) ++ref_counter);
}

long
rt_now_unix(void)
{
    // Server timestamps count microseconds from 2000-01-01, so the result is cut to whole seconds
    // and moved by the 946684800 seconds between 1970 and 2000, to be comparable with a token's
    // expiry.
    return (long) (GetCurrentTimestamp() / USECS_PER_SEC) + 946684800L;
}

/* ---- clients ---- */

RtClient *
rt_client_open(RestApiWs *ws, const char *query)
{
    RtClient   *c;
    char       *vsn;
    char       *apikey;

    rt_init();
    // Zeroed memory gives the fields not set below their starting state, such as no channels
    // counted and the rate limit not yet logged.
    c = (RtClient *) MemoryContextAllocZero(rt_cxt, sizeof(RtClient));
    c->ws = ws;
    vsn = url_param(query, "vsn");
    // Only the first character counts: "2.0.0" selects version 2, while "1.0.0", an empty value or
    // no vsn at all selects version 1.
    c->vsn = (vsn != NULL && vsn[0] == '2') ? 2 : 1;
    apikey = url_param(query, "apikey");
    // Copied into the long-lived context and never NULL, so rt_client_closed can free it without a
    // test.
    c->apikey = MemoryContextStrdup(rt_cxt, apikey != NULL ? apikey : "");
    dlist_init(&c->channels);
    // The bucket starts full, so a new client may send its burst of joins at once.
    c->tokens = rt_max_events_per_second;
    c->refill_at = GetCurrentTimestamp();
    dlist_push_tail(&clients, &c->node);
    return c;
}

// Handles one incoming message and keeps an error in it from leaving this function. It returns
// false only when handling threw an error; a message dropped by the rate limit or ignored by the
// dispatcher counts as handled.
bool
rt_client_message(RtClient *c, const char *data, size_t len, bool binary)
{
    MemoryContext old;
    volatile bool ok = true;

    if (!rate_ok(c))
        return true;
    old = MemoryContextSwitchTo(rt_msg_cxt);
    PG_TRY();
    {
        if (binary)
            rt_handle_binary(c, data, len);
        else
            rt_dispatch(c, data, len);
    }
    PG_CATCH();
    {
        // The error may have been thrown with another context current. The report is written
        // before FlushErrorState discards it.
        MemoryContextSwitchTo(rt_msg_cxt);
        EmitErrorReport();
        FlushErrorState();
        // A transaction abort releases locks and ends waits itself, so the steps in the other
        // branch are needed only when none is open.
        if (IsTransactionOrTransactionBlock())
            AbortCurrentTransaction();
        else
        {
            /*
             * Outside a transaction nothing else releases what the error
             * left held: a lightweight lock such as the realtime bus's,
             * which every committing sender of realtime.send() would then
             * wait for without end.
             */
            LWLockReleaseAll();
            // Takes the process off the wait list of a condition variable it may have been
            // sleeping on when the error came; the next line clears the wait shown in the activity
            // views.
            ConditionVariableCancelSleep();
            pgstat_report_wait_end();
        }
        ok = false;
    }
    PG_END_TRY();
    // Also needed after an error, since the handler and a transaction abort change the current
    // context. It comes before the reset so that the caller goes on in its own context.
    MemoryContextSwitchTo(old);
    MemoryContextReset(rt_msg_cxt);
    return ok;
}

// The channels go first, because rt_channel_remove still updates the client they point to. The
// client and its key are freed one by one since their context lives on; c is invalid afterwards.
void
rt_client_closed(RtClient *c)
{

    rt_foreach(it, &c->channels)
        rt_channel_remove(rt_container(RtChannel, client_node, it));
    dlist_delete(&c->node);
    pfree(c->apikey);
    pfree(c);
}

// Does the periodic work and returns how long the event loop may wait before the next call, from 1
// to 1000.
long
restapi_realtime_tick(void)
{
    MemoryContext old;
    TimestampTz now;
    long        wait;

    // A worker without clients so far sets itself up here once the endpoint is served; until then
    // the tick does nothing but ask for the longest wait.
    if (rt_cxt == NULL)
    {
        if (!rt_served())
            return 1000;
        rt_init();
    }
    old = MemoryContextSwitchTo(rt_msg_cxt);
    rt_bus_drain(rt_bus_receive);
    rt_presence_check_workers();
    rt_send_report_dropped();

    now = GetCurrentTimestamp();
    // Runs about once a second however often the tick is called, because it visits every client
    // and channel. The difference is in microseconds, so at least 1000000 must have passed.
    if (last_housekeeping == 0 || now - last_housekeeping > 999999)
    {
        long        unix_now = rt_now_unix();

        last_housekeeping = now;
        rt_foreach(it, &clients)
        {
            RtClient   *c = rt_container(RtClient, node, it);

            // Measured from the last data received, so any traffic keeps a connection open, not
            // just heartbeats. With the default of 60 a client is cut off after more than 60000000
            // microseconds of silence.
            if (now - restapi_ws_last_recv(c->ws) > (int64) rt_heartbeat_timeout_s * USECS_PER_SEC)
            {
                restapi_ws_kill(c->ws, DEBUG1, "heartbeat timeout");
                // The token checks are skipped for a connection that has just been killed.
                continue;
            }
            rt_foreach(cit, &c->channels)
            {
                RtChannel  *ch = rt_container(RtChannel, client_node, cit);

                // A token_exp of zero or less means no expiry. The comparison is strict, so the
                // channel lasts through the second named in the token: with token_exp 1000 it is
                // closed at 1001 at the earliest, and the message then says 1 second.
                if (ch->token_exp > 0 && ch->token_exp < unix_now)
                {
                    char       *msg = psprintf("Token has expired %ld seconds ago",
                                               (long) (unix_now - ch->token_exp));

                    // The client learns the reason first, then that the channel is closed. Only
                    // this channel ends; the connection and its other channels stay open.
                    rt_channel_system(ch, "system", "error", msg);
                    rt_client_send(c, ch->join_ref, ch->join_ref, ch->topic, "phx_close", "{}");
                    rt_channel_remove(ch);
                }
            }
        }
        rt_messages_housekeeping(now);
    }

    // Called on each full tick, outside the once-a-second block, since changes may be polled far
    // more often. Its wish for the next call is raised to 1 so the loop does not spin, and cut to
    // 1000 so that bus messages and housekeeping are not held up.
    wait = rt_cdc_tick();
    if (wait < 1)
        wait = 1;
    if (wait > 1000)
        wait = 1000;
    MemoryContextSwitchTo(old);
    MemoryContextReset(rt_msg_cxt);
    return wait;
}
