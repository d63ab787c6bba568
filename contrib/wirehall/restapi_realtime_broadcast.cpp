/*
 * restapi_realtime_broadcast.cpp: delivery between the channels of one topic:
 * client broadcasts (text and binary pushes), broadcasts from SQL, and
 * presence. A private and a public channel of the same name live under
 * different keys of the topic table, so they never see each other.
 *
 * A fan-out formats its message at most once per protocol version, so a
 * broadcast to many receivers costs one formatting, not one per receiver.
 */
#include "restapi_realtime.h"

#include <cstring>

extern "C" {
#include "utils/hsearch.h"
#include "utils/json.h"
#include "utils/memutils.h"
}

namespace {

// Routes a message from one channel to the others joined to the same topic. A hash table maps a
// prefixed topic name to an entry holding a linked list of channels, and rt_topics_init must run
// before the first lookup. Text broadcasts, SQL broadcasts and presence changes each build a JSON
// payload and hand it to rt_topic_fanout with an accept function that decides per receiver. Binary
// pushes enter through rt_handle_binary, which either walks the list itself for raw payloads or
// turns a JSON payload into an ordinary text broadcast. Presence has no table of its own: it is
// kept on each channel and collected on demand.
HTAB       *topics = NULL;

constexpr int kMaxDepth = 256;
constexpr uint8 kPushUserBroadcast = 4;

// The sender gets its own message back when it joined with bc_self set. On a private channel the
// read permission is checked for each receiver, so one topic can hold both readers and channels
// that may not read.
bool
accept_broadcast(RtChannel *target, RtChannel *sender)
{
    if (target == sender && !sender->bc_self)
        return false;
    return !target->is_private || target->can_read_broadcast;
}

// Unlike accept_broadcast, this lets the sender through, so a client also sees the diff caused by
// its own track or untrack.
bool
accept_presence(RtChannel *target, RtChannel *sender)
{
    (void) sender;
    return !target->is_private || target->can_read_presence;
}

// The sender is NULL for messages from SQL, so it must not be dereferenced here.
bool
accept_server_broadcast(RtChannel *target, RtChannel *sender)
{
    (void) sender;
    return !target->is_private || target->can_read_broadcast;
}

// The key is one letter and the topic: "room" becomes "proom" when private and "nroom" when
// public. The buffer must hold RT_TOPIC_MAX + 2 bytes, for the letter, the topic and the
// terminating zero.
void
make_key(char *key, const char *topic, bool is_private)
{
    key[0] = is_private ? 'p' : 'n';
    strlcpy(key + 1, topic, RT_TOPIC_MAX + 1);
}

/* The user-broadcast message of a binary push: kind 4, lengths, then texts. */
char *
build_user_broadcast(const WsBroadcastPush *p, size_t *len)
{
    // Five header bytes come before the texts. With a topic of 5 bytes, an event of 3 and a
    // payload of 10, n is 23 and the payload starts at offset 13. The result is not
    // zero-terminated, so callers must use *len.
    size_t      n = 5 + p->topic_len + p->event_len + p->payload_len;
    char       *out = (char *) palloc(n);
    char       *w = out + 5;

    out[0] = (char) kPushUserBroadcast;
    out[1] = (char) p->topic_len;
    out[2] = (char) p->event_len;
    out[3] = 0;                 /* no meta */
    out[4] = 0;                 /* binary payload */
    memcpy(w, p->topic, p->topic_len);
    w += p->topic_len;
    memcpy(w, p->event, p->event_len);
    w += p->event_len;
    // An empty payload is skipped, so its pointer is not touched.
    if (p->payload_len > 0)
        memcpy(w, p->payload, p->payload_len);
    *len = n;
    return out;
}

} // namespace

void
rt_topics_init(void)
{
    HASHCTL     ctl;

    memset(&ctl, 0, sizeof(ctl));
    ctl.keysize = RT_TOPIC_MAX + 2;
    ctl.entrysize = sizeof(RtTopic);
    ctl.hcxt = rt_cxt;
    // HASH_STRINGS makes the table compare keys as zero-terminated strings, so bytes after the
    // terminator do not matter. The entries live in rt_cxt and outlast the handling of a single
    // message.
    topics = hash_create("restapi realtime topics", 256, &ctl,
                         HASH_ELEM | HASH_STRINGS | HASH_CONTEXT);
}

// Returns NULL for a topic that is too long, even with create set, and for an unknown topic when
// create is false. Callers have to handle both.
RtTopic *
rt_topic_lookup(const char *topic, bool is_private, bool create)
{
    char        key[RT_TOPIC_MAX + 2];
    RtTopic    *t;
    bool        found;

    // Without this test strlcpy would cut the name, and two long topics with the same beginning
    // would share one entry.
    if (strlen(topic) > RT_TOPIC_MAX)
        return NULL;
    memset(key, 0, sizeof(key));
    make_key(key, topic, is_private);
    t = (RtTopic *) hash_search(topics, key, create ? HASH_ENTER : HASH_FIND, &found);
    // A new hash entry has just its key filled in, so the list head must be set up before a
    // channel is linked or the list is walked.
    if (t != NULL && !found)
        dlist_init(&t->channels);
    return t;
}

// The entry's memory goes back to the table for reuse, so neither t nor a channel's topic_ent that
// points to it may be used afterwards.
void
rt_topic_remove(RtTopic *t)
{
    (void) hash_search(topics, t->key, HASH_REMOVE, NULL);
}

// A NULL topic is a no-op, and a NULL accept lets every live channel receive. The payload must
// already be valid JSON text. The sender is handed to accept and not used otherwise, so it may be
// NULL if accept allows that.
void
rt_topic_fanout(RtTopic *t, RtChannel *sender, RtAccept accept, const char *event,
                const char *payload)
{
    // Slot 1 holds the text for protocol version 2 and slot 0 the text for other versions. Each is
    // formatted when the first receiver of that kind turns up, so 60 version 2 clients and 40
    // others cost two formattings, and a topic without receivers costs none.
    StringInfoData text[2];
    bool        made[2] = {false, false};

    if (t == NULL)
        return;
    rt_foreach(it, &t->channels)
    {
        RtChannel  *ch = rt_container(RtChannel, topic_node, it);
        int         v = ch->client->vsn == 2 ? 1 : 0;

        if ((accept != NULL && !accept(ch, sender)) || !rt_channel_alive(ch))
            continue;
        if (!made[v])
        {
            initStringInfo(&text[v]);
            rt_format(&text[v], ch->client->vsn, NULL, NULL, ch->topic, event, payload);
            made[v] = true;
        }
        (void) restapi_ws_send(ch->client->ws, 1, text[v].data, text[v].len);
    }
    for (int v = 0; v < 2; v++)
        if (made[v])
            pfree(text[v].data);
}

// A public channel may always write; a private one needs can_write_broadcast. The acknowledgement
// follows the fan-out and tells that the message was processed, not that somebody received it.
// Without bc_ack a refused write gets no answer.
void
rt_handle_broadcast(RtChannel *ch, const char *ref, const char *text)
{
    if (!ch->is_private || ch->can_write_broadcast)
    {
        rt_topic_fanout(ch->topic_ent, ch, accept_broadcast, "broadcast", text);
        if (ch->bc_ack)
            rt_reply(ch->client, ch->join_ref, ref, ch->topic, "ok", "{}");
    }
    else if (ch->bc_ack)
        rt_reply_error(ch->client, ch->join_ref, ref, ch->topic, "error",
                       "Unauthorized: You do not have permissions to write to this Channel topic");
}

// Either side may be NULL and then leaves an empty object. A first track gives
// {"joins":{"k":{"metas":[...]}},"leaves":{}}, and a repeated track lists the same key on both
// sides, with the new and the old metadata. The metadata is pasted in unescaped, so it must be a
// complete JSON object.
void
rt_presence_diff(RtChannel *ch, const char *join_meta, const char *leave_meta)
{
    StringInfoData buf;

    initStringInfo(&buf);
    appendStringInfoString(&buf, "{\"joins\":{");
    if (join_meta != NULL)
    {
        escape_json(&buf, ch->presence_key);
        appendStringInfo(&buf, ":{\"metas\":[%s]}", join_meta);
    }
    appendStringInfoString(&buf, "},\"leaves\":{");
    if (leave_meta != NULL)
    {
        escape_json(&buf, ch->presence_key);
        appendStringInfo(&buf, ":{\"metas\":[%s]}", leave_meta);
    }
    appendStringInfoString(&buf, "}}");
    rt_topic_fanout(ch->topic_ent, ch, accept_presence, "presence_diff", buf.data);
    pfree(buf.data);
}

void
rt_deliver_server_broadcast(const char *topic, bool is_private, const char *event,
                            const char *payload, const char *id)
{
    // SQL callers name the bare topic while channels are stored under the prefixed one, so "room"
    // is looked up as "realtime:room".
    char       *full = psprintf("realtime:%s", topic);
    RtTopic    *t = rt_topic_lookup(full, is_private, false);
    StringInfoData buf;

    // Looking up without create keeps a broadcast to a topic nobody has joined from leaving an
    // empty entry behind.
    if (t == NULL)
        return;
    initStringInfo(&buf);
    appendStringInfoString(&buf, "{\"type\":\"broadcast\",\"event\":");
    escape_json(&buf, event);
    appendStringInfo(&buf, ",\"payload\":%s,\"meta\":{\"id\":", payload);
    escape_json(&buf, id);
    appendStringInfoString(&buf, "}}");
    rt_topic_fanout(t, NULL, accept_server_broadcast, "broadcast", buf.data);
    pfree(buf.data);
}

// Counts open brackets outside strings without recursion, so deep nesting can be refused before
// the parser sees the text. 256 levels pass and the 257th fails. It does not check the syntax:
// unmatched closing brackets are ignored and left to the parser.
bool
rt_json_depth_ok(const char *s, size_t len)
{
    int         depth = 0;
    bool        in_str = false;

    for (size_t i = 0; i < len; i++)
    {
        char        ch = s[i];

        if (in_str)
        {
            // Skips the escaped character, so that \" does not end the string and brackets after
            // it are still taken as text.
            if (ch == '\\')
                i++;
            else if (ch == '"')
                in_str = false;
            continue;
        }
        if (ch == '"')
            in_str = true;
        else if (ch == '[' || ch == '{')
        {
            if (++depth > kMaxDepth)
                return false;
        }
        else if ((ch == ']' || ch == '}') && depth > 0)
            depth--;
    }
    return true;
}

// A missing payload leaves event NULL and ends in the "unknown presence event" reply.
void
rt_handle_presence(RtChannel *ch, const char *ref, JsonbContainer *payload)
{
    char       *event = payload != NULL ? jb_str(payload, "event") : NULL;
    RtClient   *c = ch->client;

    if (event != NULL && strcmp(event, "track") == 0)
    {
        char       *r = rt_new_ref();
        JsonbContainer *meta = jb_obj(payload, "payload");
        char       *own;
        const char *rest;
        StringInfoData buf;
        char       *old = ch->presence_meta;
        char       *prev = NULL;
        MemoryContext oldcxt;

        if (ch->is_private && !ch->can_write_presence)
        {
            rt_reply_error(c, ch->join_ref, ref, ch->topic, "reason",
                           "Unauthorized: You do not have permissions to track presence on this "
                           "Channel topic");
            return;
        }
        own = meta != NULL ? JsonbToCString(NULL, meta, 0) : pstrdup("{}");
        // The reference of the metadata being replaced goes out as phx_ref_prev, which lets a
        // client match the update to the entry it already holds.
        if (old != NULL)
        {
            Jsonb      *oj = rt_parse_json(old, strlen(old));

            if (oj != NULL)
                prev = jb_str(&oj->root, "phx_ref");
        }
        initStringInfo(&buf);
        appendStringInfoString(&buf, "{\"phx_ref\":");
        escape_json(&buf, r);
        if (prev != NULL)
        {
            appendStringInfoString(&buf, ",\"phx_ref_prev\":");
            escape_json(&buf, prev);
        }
        // Splices the client's object behind the reference by dropping its opening brace: {"a": 1}
        // becomes {"phx_ref":"R","a": 1}. An empty object needs just the closing brace, since a
        // comma before it would be invalid JSON.
        rest = own;
        while (*rest == ' ')
            rest++;
        if (*rest == '{')
            rest++;
        while (*rest == ' ')
            rest++;
        if (*rest == '}')
            appendStringInfoChar(&buf, '}');
        else
        {
            appendStringInfoChar(&buf, ',');
            appendStringInfoString(&buf, rest);
        }
        // The metadata must live as long as the channel, so it is copied into the channel's own
        // context.
        oldcxt = MemoryContextSwitchTo(ch->cxt);
        ch->presence_meta = pstrdup(buf.data);
        MemoryContextSwitchTo(oldcxt);
        // The old text is the leave side of this diff, so it can be freed only after the call.
        rt_presence_diff(ch, ch->presence_meta, old);
        if (old != NULL)
            pfree(old);
        rt_reply(c, ch->join_ref, ref, ch->topic, "ok", "{}");
    }
    else if (event != NULL && strcmp(event, "untrack") == 0)
    {
        // An untrack without a preceding track sends no diff but is still answered with "ok".
        if (ch->presence_meta != NULL)
        {
            char       *old = ch->presence_meta;

            ch->presence_meta = NULL;
            rt_presence_diff(ch, NULL, old);
            pfree(old);
        }
        rt_reply(c, ch->join_ref, ref, ch->topic, "ok", "{}");
    }
    else
        rt_reply_error(c, ch->join_ref, ref, ch->topic, "reason", "unknown presence event");
}

// Sends one channel the presence of its whole topic, itself included. The first pass gathers the
// distinct keys, the second collects the metadata for each. Two channels with key "u1" and one
// with "u2" give {"u1":{"metas":[a,b]},"u2":{"metas":[c]}}. If nobody is tracked, "{}" is sent.
void
rt_presence_state(RtChannel *to)
{
    StringInfoData buf;
    List       *keys = NIL;
    ListCell   *lc;
    bool        first_key = true;

    if (to->topic_ent == NULL)
        return;
    rt_foreach(it, &to->topic_ent->channels)
    {
        RtChannel  *ch = rt_container(RtChannel, topic_node, it);
        bool        seen = false;

        if (ch->presence_meta == NULL)
            continue;
        foreach(lc, keys)
            if (strcmp((char *) lfirst(lc), ch->presence_key) == 0)
                seen = true;
        if (!seen)
            keys = lappend(keys, ch->presence_key);
    }
    initStringInfo(&buf);
    appendStringInfoChar(&buf, '{');
    foreach(lc, keys)
    {
        const char *key = (const char *) lfirst(lc);
        bool        first = true;

        if (!first_key)
            appendStringInfoChar(&buf, ',');
        first_key = false;
        escape_json(&buf, key);
        appendStringInfoString(&buf, ":{\"metas\":[");
        rt_foreach(it, &to->topic_ent->channels)
        {
            RtChannel  *ch = rt_container(RtChannel, topic_node, it);

            if (ch->presence_meta == NULL || strcmp(ch->presence_key, key) != 0)
                continue;
            if (!first)
                appendStringInfoChar(&buf, ',');
            first = false;
            appendStringInfoString(&buf, ch->presence_meta);
        }
        appendStringInfoString(&buf, "]}");
    }
    appendStringInfoChar(&buf, '}');
    rt_channel_push(to, "presence_state", buf.data);
    pfree(buf.data);
    // The list borrows the channels' key strings, so just its cells are freed.
    list_free(keys);
}

void
rt_handle_binary(RtClient *c, const char *data, size_t len)
{
    WsBroadcastPush p;
    char       *join_ref;
    char       *ref = NULL;
    char       *topic;
    char       *event;
    char       *meta;
    RtChannel  *ch;

    // A malformed frame is dropped without a reply, as it gives no reliable reference to answer
    // to.
    if (!ws_parse_broadcast_push(data, len, &p))
        return;
    // The parsed fields are slices of the frame with separate lengths, so they are copied to get
    // terminated strings. An absent ref stays NULL.
    join_ref = pnstrdup(p.join_ref, p.join_ref_len);
    if (p.ref_len > 0)
        ref = pnstrdup(p.ref, p.ref_len);
    topic = pnstrdup(p.topic, p.topic_len);
    event = pnstrdup(p.event, p.event_len);
    meta = pnstrdup(p.meta, p.meta_len);

    ch = rt_find_channel(c, topic);
    if (ch == NULL)
    {
        rt_reply_error(c, join_ref, ref, topic, "reason", "unmatched topic");
        return;
    }

    if (p.encoding == 0)
    {
        char       *msg;
        size_t      mlen;

        if (ch->is_private && !ch->can_write_broadcast)
        {
            if (ch->bc_ack)
                rt_reply_error(c, join_ref, ref, topic, "error", "Unauthorized");
            return;
        }
        if (strstr(meta, "\"persist\"") != NULL)
        {
            rt_reply_error(c, join_ref, ref, topic, "error",
                           "binary payloads cannot be stored (persist needs a JSON payload)");
            return;
        }
        msg = build_user_broadcast(&p, &mlen);
        rt_foreach(it, &ch->topic_ent->channels)
        {
            RtChannel  *to = rt_container(RtChannel, topic_node, it);

            // Raw bytes go to version 2 clients alone; receivers on other versions are passed
            // over. The frame is the same for each receiver and is built once.
            if (to->client->vsn == 2 && accept_broadcast(to, ch) && rt_channel_alive(to))
                (void) restapi_ws_send(to->client->ws, 2, msg, mlen);
        }
        if (ch->bc_ack)
            rt_reply(c, join_ref, ref, topic, "ok", "{}");
        return;
    }

    /* JSON payload */
    {
        const char *ptext = (const char *) p.payload;
        char       *payload_text = pnstrdup(ptext, p.payload_len);
        bool        store = false;
        int64       ttl = 0;
        StringInfoData buf;
        char        id[37];

        // The depth test comes first so that the parser does not meet excessive nesting. The
        // payload must be proven valid here because it is later pasted into the message as it
        // stands.
        if (!rt_json_depth_ok(ptext, p.payload_len) ||
            rt_parse_json(ptext, p.payload_len) == NULL)
        {
            if (ch->bc_ack)
                rt_reply_error(c, join_ref, ref, topic, "error", "invalid JSON payload");
            return;
        }
        if (p.meta_len > 0)
        {
            Jsonb      *mj = rt_parse_json(meta, strlen(meta));
            JsonbValue *pv;

            if (mj == NULL)
            {
                rt_reply_error(c, join_ref, ref, topic, "error", "invalid broadcast metadata");
                return;
            }
            pv = jb_key(&mj->root, "persist");
            // A missing, null or false persist means deliver without storing; true stores with ttl
            // 0; an object stores with its optional ttl.
            if (pv == NULL || pv->type == jbvNull || (pv->type == jbvBool && !pv->val.boolean))
                store = false;
            else if (pv->type == jbvBool)
                store = true;
            else if (jb_container(pv) != NULL && JsonContainerIsObject(jb_container(pv)))
            {
                JsonbValue *tv = jb_key(jb_container(pv), "ttl");
                double      d;

                store = true;
                if (tv != NULL)
                {
                    // The negated range also refuses a NaN. Fractions are cut: 1.5 becomes 1
                    // second, while 0.5 is refused.
                    if (!jb_number(tv, &d) || !(d >= 1 && d <= 1000000000))
                    {
                        rt_reply_error(c, join_ref, ref, topic, "error",
                                       "persist.ttl must be a positive number of seconds");
                        return;
                    }
                    ttl = (int64) d;
                }
            }
            else
            {
                rt_reply_error(c, join_ref, ref, topic, "error", "persist must be true or {ttl}");
                return;
            }
        }
        // Storing comes before the fan-out, so a message that could not be stored is not
        // delivered, and the id is known when the metadata is written. These errors are reported
        // even without bc_ack.
        if (store)
        {
            char       *err;

            if (!ch->is_private)
            {
                rt_reply_error(c, join_ref, ref, topic, "error",
                               "Realtime send() cannot store a message on a public channel.");
                return;
            }
            if (!ch->can_write_broadcast)
            {
                rt_reply_error(c, join_ref, ref, topic, "error",
                               "Unauthorized: You do not have permissions to write to this "
                               "Channel topic");
                return;
            }
            err = rt_store_client_message(ch, event, payload_text, ttl, id);
            if (err != NULL)
            {
                rt_reply_error(c, join_ref, ref, topic, "error", err);
                return;
            }
        }
        initStringInfo(&buf);
        appendStringInfoString(&buf, "{\"type\":\"broadcast\",\"event\":");
        escape_json(&buf, event);
        appendStringInfo(&buf, ",\"payload\":%s", payload_text);
        if (store)
            appendStringInfo(&buf, ",\"meta\":{\"id\":\"%s\"}", id);
        appendStringInfoChar(&buf, '}');
        rt_handle_broadcast(ch, ref, buf.data);
    }
}
