/*
 * restapi_realtime_broadcast.cpp: delivery between the channels of one topic:
 * client broadcasts (text and binary pushes), broadcasts from SQL, and
 * presence. A private and a public channel of the same name live under
 * different keys of the topic table, so they never see each other.
 *
 * A fan-out formats its message at most once per protocol version, so a
 * broadcast to many receivers costs one formatting, not one per receiver.
 *
 * With several workers, what a client of this worker sends is delivered
 * here at once and published on the bus for the others; what arrives from
 * the bus is delivered to this worker's channels only. Each worker keeps
 * the whole presence state of a topic: its own channels' entries and those
 * the other workers published, which go (with their leave diffs) when the
 * worker that published them is gone.
 */
#include "restapi_realtime.h"
#include "restapi_workers.h"

#include <cstring>

extern "C" {
#include "utils/hsearch.h"
#include "utils/json.h"
#include "utils/memutils.h"
}

namespace {

// Keyed by privacy letter and topic name. rt_topic_lookup adds entries, rt_topic_remove drops
// them. Both tables are NULL until rt_topics_init has run.
HTAB       *topics = NULL;
// Presences of the other workers, under the same keys as the topics table. An entry lives as long
// as it holds at least one presence, and it may exist for a topic that has no channel in this
// worker.
HTAB       *remote_topics = NULL;
// Source of the channels' presence ids. It is raised before use, so the first id is 1 and 0 can
// mean that a channel has none yet. The ids are unique within one worker only, hence the origin
// and generation kept beside them.
uint64      presence_counter = 0;
// Generation of each worker slot as of the last check that found a change; a difference from the
// current one tells that the slot changed hands.
uint64      gens_seen[RESTAPI_MAX_WORKERS];
uint64      slot_changes_seen = 0;

/* A presence another worker published: its channel's entry, by origin. */
typedef struct RtRemotePresence
{
    dlist_node  node;
    // Worker slot, checked on receipt to lie from 0 to RESTAPI_MAX_WORKERS - 1, so it can index an
    // array of generations.
    int16       origin;
    // The slot's generation when the entry was published. Once it differs from the slot's current
    // one, the publisher is gone and the entry has to leave.
    uint64      gen;
    uint64      id;
    // This and meta are copies in rt_cxt owned by the entry; remote_entry_free releases them.
    char       *pkey;
    // One complete JSON object as text, placed unchanged into "metas" arrays. It is not NULL while
    // the entry exists: a record without a meta is a leave.
    char       *meta;
} RtRemotePresence;

typedef struct RtRemoteTopic
{
    // Room for the privacy letter, RT_TOPIC_MAX bytes of topic and the closing NUL. It has to stay
    // the first member, because dynahash takes the key from the start of the entry.
    char        key[RT_TOPIC_MAX + 2];
    dlist_head  entries;
} RtRemoteTopic;

// Nesting of exactly 256 is still accepted; the 257th open bracket is refused.
constexpr int kMaxDepth = 256;
constexpr uint8 kPushUserBroadcast = 4;

/*
 * Presence records the ring had no room for (a worker busy elsewhere holds
 * it full), kept in order until it has: unlike a broadcast, a join or leave
 * lost would leave the other workers showing an entry that never ends.
 */
typedef struct RtHeld
{
    char       *rec;
    uint32      len;
} RtHeld;

// Limit in bytes on the records held, not counting the list and the RtHeld structs around them.
constexpr uint64 kHeldMax = 4194304;
List       *held_presence = NIL;
// Sum of len over held_presence; it has to change together with the list, or the limit in
// rt_publish drifts.
uint64      held_bytes = 0;

/* Hands on what was held, oldest first, as far as the ring has room. */
void
flush_held_presence(void)
{
    ListCell   *lc;
    int         done = 0;

    foreach(lc, held_presence)
    {
        RtHeld     *h = (RtHeld *) lfirst(lc);

        // Stops at the first record that finds no room instead of trying the later ones, since a
        // leave overtaking its join would leave the entry standing in the other workers.
        if (rt_bus_append(&h->rec, &h->len, 1, false) == 0)
            break;
        held_bytes -= h->len;
        pfree(h->rec);
        pfree(h);
        done++;
    }
    // The cells are cut off after the loop, so the list does not change while it is walked. Once
    // everything is sent the list is NIL again, which is what lets rt_publish append directly.
    held_presence = list_delete_first_n(held_presence, done);
}

// The sender hears its own broadcast only if it joined with bc_self. Public channels need no read
// permission, private ones do.
bool
accept_broadcast(RtChannel *target, RtChannel *sender)
{
    if (target == sender && !sender->bc_self)
        return false;
    return !target->is_private || target->can_read_broadcast;
}

// The sender is not left out: a channel that tracks itself receives its own presence_diff too.
bool
accept_presence(RtChannel *target, RtChannel *sender)
{
    (void) sender;
    return !target->is_private || target->can_read_presence;
}

// For messages without a sending channel in this worker, whether sent from SQL or by a client of
// another worker, so bc_self plays no part.
bool
accept_server_broadcast(RtChannel *target, RtChannel *sender)
{
    (void) sender;
    return !target->is_private || target->can_read_broadcast;
}

// The letter in front keeps the two kinds apart: "realtime:a" becomes "prealtime:a" when private
// and "nrealtime:a" when public. The key buffer must hold RT_TOPIC_MAX + 2 bytes.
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
    // Five header bytes, then the three texts without separators. With a topic of 10 bytes, an
    // event of 3 and a payload of 4 this is 22. The payload's length is not written: it is
    // whatever follows topic and event.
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
    if (p->payload_len > 0)
        memcpy(w, p->payload, p->payload_len);
    *len = n;
    return out;
}


/* Only where other workers exist is there anyone to tell. */
bool
others_listen(void)
{
    // A single worker, or one that holds no slot on the bus, skips publishing altogether.
    return restapi_nworkers > 1 && rt_bus_slot() >= 0;
}

void
publish_to_topic(uint8 kind, RtTopic *t, const char *data, size_t len)
{
    const char *fields[2];
    uint32      lens[2];

    if (!others_listen() || t == NULL)
        return;
    // The table key travels, not the bare topic name, so the receiver can look it up directly and
    // the private or public letter stays with the message.
    fields[0] = t->key;
    lens[0] = (uint32) strlen(t->key);
    fields[1] = data;
    lens[1] = (uint32) len;
    rt_publish(kind, 0, 2, fields, lens);
}

// Field order is the contract with receive_presence: key, id, presence key, meta, diff. A NULL
// meta goes out as an empty field and is read there as a leave; an empty diff means that none was
// supplied.
void
publish_presence(const char *key, uint64 id, const char *pkey, const char *meta,
                 const char *diff, uint8 flags)
{
    const char *fields[5] = {key, (const char *) &id, pkey, meta != NULL ? meta : "",
                             diff != NULL ? diff : ""};
    uint32      lens[5];

    if (!others_listen())
        return;
    // The id travels as raw bytes that may contain zeros, so its length is fixed and cannot come
    // from strlen.
    for (int i = 0; i < 5; i++)
        lens[i] = i == 1 ? (uint32) sizeof(id) : (uint32) strlen(fields[i]);
    rt_publish(RT_BUS_PRESENCE, flags, 5, fields, lens);
}

/* A diff of one entry, for a change this worker learnt of without one. */
char *
one_diff(const char *pkey, const char *join_meta, const char *leave_meta)
{
    // A leave of key ann with meta {"x":1} gives
    // {"joins":{},"leaves":{"ann":{"metas":[{"x":1}]}}}. The key is escaped here, while the metas
    // must already be valid JSON.
    StringInfoData buf;

    initStringInfo(&buf);
    appendStringInfoString(&buf, "{\"joins\":{");
    if (join_meta != NULL)
    {
        escape_json(&buf, pkey);
        appendStringInfo(&buf, ":{\"metas\":[%s]}", join_meta);
    }
    appendStringInfoString(&buf, "},\"leaves\":{");
    if (leave_meta != NULL)
    {
        escape_json(&buf, pkey);
        appendStringInfo(&buf, ":{\"metas\":[%s]}", leave_meta);
    }
    appendStringInfoString(&buf, "}}");
    return buf.data;
}

RtTopic *
topic_by_key(const char *key)
{
    // The longest valid key is the letter plus RT_TOPIC_MAX bytes. Dynahash compares string keys
    // only up to the key size, so a longer one could match another topic's entry by its beginning.
    if (strlen(key) > RT_TOPIC_MAX + 1)
        return NULL;
    return (RtTopic *) hash_search(topics, key, HASH_FIND, NULL);
}

RtRemoteTopic *
remote_topic(const char *key, bool create)
{
    RtRemoteTopic *rt;
    bool        found;

    if (strlen(key) > RT_TOPIC_MAX + 1)
        return NULL;
    rt = (RtRemoteTopic *) hash_search(remote_topics, key, create ? HASH_ENTER : HASH_FIND,
                                       &found);
    // A non-NULL entry that was not found has just been created. Dynahash fills in the key alone,
    // so the list head must be set up before anyone walks it.
    if (rt != NULL && !found)
        dlist_init(&rt->entries);
    return rt;
}

// Freeing the last entry also removes the topic from the hash table. After the call rt may be
// gone, so callers must not touch it unless they know another entry remains.
void
remote_entry_free(RtRemoteTopic *rt, RtRemotePresence *e)
{
    dlist_delete(&e->node);
    pfree(e->pkey);
    pfree(e->meta);
    pfree(e);
    if (dlist_is_empty(&rt->entries))
        (void) hash_search(remote_topics, rt->key, HASH_REMOVE, NULL);
}

// Brings remote_topics in line with one presence record and then tells this worker's channels. A
// meta means join or update, no meta means leave. Entries match on origin, generation and id
// together, because each worker counts its ids for itself.
void
receive_presence(const RtBusRecord *rec, const uint64 *gens)
{
    char       *key;
    char       *pkey;
    char       *meta;
    uint64      id;
    bool        sync = (rec->flags & RT_BUS_FLAG_SYNC) != 0;
    RtRemoteTopic *rt;
    RtRemotePresence *e = NULL;
    RtTopic    *t;
    char       *diff = NULL;

    // Checked before anything is copied: the id must have its exact size, and the origin is used
    // below as an index into gens.
    if (rec->nfields < 5 || rec->flen[1] != sizeof(id) || rec->origin < 0 ||
        rec->origin >= RESTAPI_MAX_WORKERS)
        return;
    key = pnstrdup(rec->field[0], rec->flen[0]);
    // Copied bytewise because a field inside a record need not be aligned for a uint64.
    memcpy(&id, rec->field[1], sizeof(id));
    pkey = pnstrdup(rec->field[2], rec->flen[2]);
    meta = rec->flen[3] > 0 ? pnstrdup(rec->field[3], rec->flen[3]) : NULL;
    // A leave does not create the topic entry. If the topic holds no remote presence there is
    // nothing to take out, and the function ends below.
    rt = remote_topic(key, meta != NULL);
    if (rt == NULL)
        return;
    rt_foreach(it, &rt->entries)
    {
        RtRemotePresence *r = rt_container(RtRemotePresence, node, it);

        if (r->origin == rec->origin && r->gen == rec->gen && r->id == id)
            e = r;
    }
    if (meta != NULL)
    {
        /* an entry of a worker already gone would never leave again */
        if (gens[rec->origin] != rec->gen)
        {
            // The lookup above may just have created this topic entry; left empty, nothing would
            // remove it later.
            if (dlist_is_empty(&rt->entries))
                (void) hash_search(remote_topics, rt->key, HASH_REMOVE, NULL);
            return;
        }
        if (e == NULL)
        {
            // Allocated in rt_cxt because the entry has to outlive the handling of this record.
            e = (RtRemotePresence *) MemoryContextAllocZero(rt_cxt, sizeof(RtRemotePresence));
            e->origin = rec->origin;
            e->gen = rec->gen;
            e->id = id;
            e->pkey = MemoryContextStrdup(rt_cxt, pkey);
            e->meta = MemoryContextStrdup(rt_cxt, meta);
            dlist_push_tail(&rt->entries, &e->node);
            // Answers to a sync request carry no diff, so one is built here, and only for an entry
            // that was unknown. Every worker sees those answers, and clients must not be told of a
            // join twice.
            if (sync)
                diff = one_diff(pkey, meta, NULL);
        }
        else
        {
            // The same channel tracked again: the meta is replaced in place, and the entry keeps
            // its position in the list.
            pfree(e->meta);
            e->meta = MemoryContextStrdup(rt_cxt, meta);
        }
    }
    else if (e != NULL)
        remote_entry_free(rt, e);
    if (!sync && rec->flen[4] > 0)
        diff = pnstrdup(rec->field[4], rec->flen[4]);
    // Looked up by the local copy of the key, since rt may have been freed with its last entry.
    // With no channel here the diff goes to nobody, but the entry stays stored for a later
    // rt_presence_state.
    t = topic_by_key(key);
    if (diff != NULL && t != NULL)
        rt_topic_fanout(t, NULL, accept_presence, "presence_diff", diff);
}

/* A starting worker learns every presence of the others from their answers. */
void
answer_sync(void)
{
    HASH_SEQ_STATUS st;
    RtTopic    *t;

    hash_seq_init(&st, topics);
    while ((t = (RtTopic *) hash_seq_search(&st)) != NULL)
    {
        rt_foreach(it, &t->channels)
        {
            RtChannel  *ch = rt_container(RtChannel, topic_node, it);

            if (ch->presence_meta == NULL)
                continue;
            // The id has to be fixed before the entry goes out, because the later update or leave
            // of this channel is matched by it.
            if (ch->presence_id == 0)
                ch->presence_id = ++presence_counter;
            publish_presence(t->key, ch->presence_id, ch->presence_key, ch->presence_meta, NULL,
                             RT_BUS_FLAG_SYNC);
        }
    }
}

} // namespace

// Needs rt_cxt to exist already, as both tables live in it. The keys are NUL-terminated strings,
// hence HASH_STRINGS.
void
rt_topics_init(void)
{
    HASHCTL     ctl;

    memset(&ctl, 0, sizeof(ctl));
    ctl.keysize = RT_TOPIC_MAX + 2;
    ctl.entrysize = sizeof(RtTopic);
    ctl.hcxt = rt_cxt;
    topics = hash_create("restapi realtime topics", 256, &ctl,
                         HASH_ELEM | HASH_STRINGS | HASH_CONTEXT);
    memset(&ctl, 0, sizeof(ctl));
    ctl.keysize = RT_TOPIC_MAX + 2;
    ctl.entrysize = sizeof(RtRemoteTopic);
    ctl.hcxt = rt_cxt;
    remote_topics = hash_create("restapi realtime remote presence", 64, &ctl,
                                HASH_ELEM | HASH_STRINGS | HASH_CONTEXT);
    // Starting from zero, a slot with any other generation counts as changed at the first check.
    memset(gens_seen, 0, sizeof(gens_seen));
}

// Returns NULL for a topic over RT_TOPIC_MAX bytes, and for an unknown one when create is false. A
// new entry starts with an empty channel list; linking the channel into it is left to the caller.
RtTopic *
rt_topic_lookup(const char *topic, bool is_private, bool create)
{
    char        key[RT_TOPIC_MAX + 2];
    RtTopic    *t;
    bool        found;

    if (strlen(topic) > RT_TOPIC_MAX)
        return NULL;
    memset(key, 0, sizeof(key));
    make_key(key, topic, is_private);
    t = (RtTopic *) hash_search(topics, key, create ? HASH_ENTER : HASH_FIND, &found);
    if (t != NULL && !found)
        dlist_init(&t->channels);
    return t;
}

// The entry, with the list head inside it, is invalid afterwards; a channel still linked to it
// would keep a dangling topic_ent.
void
rt_topic_remove(RtTopic *t)
{
    (void) hash_search(topics, t->key, HASH_REMOVE, NULL);
}

// Sends one event to this worker's channels of the topic. A NULL accept admits every channel, and
// sender is merely handed to accept. A NULL topic is a no-op.
void
rt_topic_fanout(RtTopic *t, RtChannel *sender, RtAccept accept, const char *event,
                const char *payload)
{
    StringInfoData text[2];
    bool        made[2] = {false, false};

    if (t == NULL)
        return;
    rt_foreach(it, &t->channels)
    {
        RtChannel  *ch = rt_container(RtChannel, topic_node, it);
        // Two text slots: index 1 for protocol version 2, index 0 for anything else.
        int         v = ch->client->vsn == 2 ? 1 : 0;

        if ((accept != NULL && !accept(ch, sender)) || !rt_channel_alive(ch))
            continue;
        // Formatted when the first receiver of a version turns up, so a fan-out nobody accepts
        // formats nothing. Both refs are NULL, which keeps the text free of anything belonging to
        // one receiver.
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

// The text is the complete broadcast payload, not just the user's part. Without write permission
// on a private channel nothing is sent, and the client hears of it only if it joined with bc_ack.
void
rt_handle_broadcast(RtChannel *ch, const char *ref, const char *text)
{
    if (!ch->is_private || ch->can_write_broadcast)
    {
        rt_topic_fanout(ch->topic_ent, ch, accept_broadcast, "broadcast", text);
        publish_to_topic(RT_BUS_BROADCAST, ch->topic_ent, text, strlen(text));
        if (ch->bc_ack)
            rt_reply(ch->client, ch->join_ref, ref, ch->topic, "ok", "{}");
    }
    else if (ch->bc_ack)
        rt_reply_error(ch->client, ch->join_ref, ref, ch->topic, "error",
                       "Unauthorized: You do not have permissions to write to this Channel topic");
}

// A first track passes only join_meta, an untrack only leave_meta, and a repeated track both, so
// the old meta leaves and the new one joins in a single message. The channel must have its
// topic_ent, and both texts must stay valid until the return.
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
    // Assigned once and kept for the life of the channel, so other workers recognise later changes
    // as the same entry.
    if (ch->presence_id == 0)
        ch->presence_id = ++presence_counter;
    // The finished diff travels along, so receivers can pass it on unchanged; a NULL join_meta
    // tells them to drop the entry.
    publish_presence(ch->topic_ent->key, ch->presence_id, ch->presence_key, join_meta, buf.data, 0);
    pfree(buf.data);
}

void
rt_deliver_server_broadcast(const char *topic, bool is_private, const char *event,
                            const char *payload, const char *id)
{
    // Senders in SQL name the topic without the prefix that clients join with: "room1" is looked
    // up as "realtime:room1". Nothing is created, so a topic without channels here ends the
    // delivery.
    char       *full = psprintf("realtime:%s", topic);
    RtTopic    *t = rt_topic_lookup(full, is_private, false);
    StringInfoData buf;

    if (t == NULL)
        return;
    initStringInfo(&buf);
    appendStringInfoString(&buf, "{\"type\":\"broadcast\",\"event\":");
    escape_json(&buf, event);
    // The payload goes in as it stands and must already be valid JSON; event and id are plain text
    // and get escaped.
    appendStringInfo(&buf, ",\"payload\":%s,\"meta\":{\"id\":", payload);
    escape_json(&buf, id);
    appendStringInfoString(&buf, "}}");
    rt_topic_fanout(t, NULL, accept_server_broadcast, "broadcast", buf.data);
    pfree(buf.data);
}

// A single scan that needs no parse and no memory. It bounds the nesting only: mismatched brackets
// and other syntax errors are left for the parser.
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
            // Skips the escaped character, so \" does not end the string and brackets inside
            // strings are not counted.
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
        // A track without a payload object still counts as present, with nothing but its phx_ref.
        own = meta != NULL ? JsonbToCString(NULL, meta, 0) : pstrdup("{}");
        // The ref of the replaced meta is read back out of its stored text; it becomes
        // phx_ref_prev, which links the new meta to the one that leaves.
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
        // Splices the client's object into the one begun above by dropping its opening brace.
        // {"a": 1} leaves "a": 1} and gives {"phx_ref":"...","a": 1}. An empty object leaves just
        // the closing brace, which is then written without a comma.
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
        // Kept in the channel's own context, as the meta must last beyond this message.
        oldcxt = MemoryContextSwitchTo(ch->cxt);
        ch->presence_meta = pstrdup(buf.data);
        MemoryContextSwitchTo(oldcxt);
        // The old text is still needed for the leaves part, so it is freed only after this call.
        rt_presence_diff(ch, ch->presence_meta, old);
        if (old != NULL)
            pfree(old);
        rt_reply(c, ch->join_ref, ref, ch->topic, "ok", "{}");
    }
    else if (event != NULL && strcmp(event, "untrack") == 0)
    {
        // Untracking a channel that is not tracked changes nothing and is still answered with ok.
        if (ch->presence_meta != NULL)
        {
            char       *old = ch->presence_meta;

            // Cleared before the diff goes out, so the channel no longer counts as present while
            // others are told.
            ch->presence_meta = NULL;
            rt_presence_diff(ch, NULL, old);
            pfree(old);
        }
        rt_reply(c, ch->join_ref, ref, ch->topic, "ok", "{}");
    }
    else
        rt_reply_error(c, ch->join_ref, ref, ch->topic, "reason", "unknown presence event");
}

// Sends one channel the whole presence of its topic. The first pass gathers the distinct keys,
// local ones before remote ones; the second collects the metas of each. A user with two channels
// here and one in another worker thus appears once, with three metas. With nobody present the
// state is {}.
void
rt_presence_state(RtChannel *to)
{
    StringInfoData buf;
    List       *keys = NIL;
    ListCell   *lc;
    bool        first_key = true;
    RtRemoteTopic *rt;

    if (to->topic_ent == NULL)
        return;
    rt_foreach(it, &to->topic_ent->channels)
    {
        RtChannel  *ch = rt_container(RtChannel, topic_node, it);
        bool        seen = false;

        if (ch->presence_meta == NULL)
            continue;
        // The list borrows the key strings of channels and remote entries; the list_free at the
        // end releases the cells and not the strings.
        foreach(lc, keys)
            if (strcmp((char *) lfirst(lc), ch->presence_key) == 0)
                seen = true;
        if (!seen)
            keys = lappend(keys, ch->presence_key);
    }
    // Looked up without creating, so rt is NULL when no other worker has a presence on this topic.
    rt = remote_topic(to->topic_ent->key, false);
    if (rt != NULL)
        rt_foreach(it, &rt->entries)
        {
            RtRemotePresence *e = rt_container(RtRemotePresence, node, it);
            bool        seen = false;

            foreach(lc, keys)
                if (strcmp((char *) lfirst(lc), e->pkey) == 0)
                    seen = true;
            if (!seen)
                keys = lappend(keys, e->pkey);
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
        if (rt != NULL)
            rt_foreach(it, &rt->entries)
            {
                RtRemotePresence *e = rt_container(RtRemotePresence, node, it);

                if (strcmp(e->pkey, key) != 0)
                    continue;
                if (!first)
                    appendStringInfoChar(&buf, ',');
                first = false;
                appendStringInfoString(&buf, e->meta);
            }
        appendStringInfoString(&buf, "]}");
    }
    appendStringInfoChar(&buf, '}');
    rt_channel_push(to, "presence_state", buf.data);
    pfree(buf.data);
    list_free(keys);
}

// Handles a binary push in two ways: encoding 0 is forwarded as raw bytes to version 2 clients,
// any other is taken as JSON and becomes an ordinary text broadcast for both kinds of clients. A
// push that does not parse is dropped without a reply.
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

    if (!ws_parse_broadcast_push(data, len, &p))
        return;
    // The parsed fields are counted by length, so they are copied to get the closing NUL that the
    // string functions need.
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
        // Built once and sent unchanged to every receiver, here and, through the bus, in the other
        // workers.
        msg = build_user_broadcast(&p, &mlen);
        rt_foreach(it, &ch->topic_ent->channels)
        {
            RtChannel  *to = rt_container(RtChannel, topic_node, it);

            // Clients of other protocol versions are passed over; this message has no text form to
            // give them.
            if (to->client->vsn == 2 && accept_broadcast(to, ch) && rt_channel_alive(to))
                (void) restapi_ws_send(to->client->ws, 2, msg, mlen);
        }
        publish_to_topic(RT_BUS_BINARY, ch->topic_ent, msg, mlen);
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
        // Filled by rt_store_client_message, and read below only when store is set.
        char        id[37];

        // Depth is checked before the parser sees the text. The parsed value itself is not used:
        // the original text is inserted into the message below, so it has to be known as valid
        // JSON.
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
            // A missing, null or false persist means deliver only; true stores without a ttl; an
            // object stores with its optional ttl; anything else is an error.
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
                    // Written as a negated range, so a NaN fails it too. A fraction is cut off
                    // afterwards: 90.7 becomes 90 seconds.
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
        // Storing comes before delivery, so a message that could not be stored is not broadcast
        // either. Permission is checked here as well, because rt_handle_broadcast would look at it
        // only after the message had been stored.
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
        // Only a stored message carries an id in its meta. For event "e" and payload 1, an
        // unstored one reads {"type":"broadcast","event":"e","payload":1}.
        if (store)
            appendStringInfo(&buf, ",\"meta\":{\"id\":\"%s\"}", id);
        appendStringInfoChar(&buf, '}');
        // Write permission for messages that are not stored is checked in there, as are the
        // acknowledgement and the publishing to other workers.
        rt_handle_broadcast(ch, ref, buf.data);
    }
}

// Broadcasts get one attempt and are dropped if the ring is full; presence and sync records are
// held until rt_presence_check_workers can flush them. The fields stay the caller's.
void
rt_publish(uint8 kind, uint8 flags, int nfields, const char *const *fields, const uint32 *lens)
{
    uint32      len;
    char       *rec = rt_bus_pack(kind, flags, nfields, fields, lens, &len);

    /* a starting worker's request for every presence is held alike, or it learns none */
    if ((kind == RT_BUS_PRESENCE || kind == RT_BUS_SYNC) && rec != NULL)
    {
        /* never ahead of an earlier one still held */
        if (held_presence == NIL && rt_bus_append(&rec, &len, 1, false) == 1)
        {
            pfree(rec);
            return;
        }
        if (held_bytes + len <= kHeldMax)
        {
            // The held copy must outlive the current message, so the copy, its struct and the list
            // cells all go into rt_cxt.
            MemoryContext old = MemoryContextSwitchTo(rt_cxt);
            RtHeld     *h = (RtHeld *) palloc(sizeof(RtHeld));

            h->rec = (char *) palloc(len);
            memcpy(h->rec, rec, len);
            h->len = len;
            held_presence = lappend(held_presence, h);
            held_bytes += len;
            MemoryContextSwitchTo(old);
            pfree(rec);
            return;
        }
        /* held too much already: this one is dropped and counted */
        pfree(rec);
        // A NULL record is what reaches rt_bus_append below, and keeps the freed one from being
        // used or freed again.
        rec = NULL;
    }
    /* too big for the bus, or no room: dropped and counted like a send from SQL */
    (void) rt_bus_append(&rec, &len, 1, true);
    if (rec != NULL)
        pfree(rec);
}

void
rt_bus_receive(const RtBusRecord *rec)
{
    uint64      gens[RESTAPI_MAX_WORKERS];
    char       *key;
    RtTopic    *t;

    // These two kinds are handed on before the test for own records, so they are processed
    // whichever process sent them.
    switch (rec->kind)
    {
        case RT_BUS_SEND:
            rt_deliver_sent(rec);
            return;
        case RT_BUS_CHANGE:
            rt_cdc_enqueue(rec);
            return;
        default:
            break;
    }
    /* this worker's own clients were served when they sent */
    if (rec->own || topics == NULL)
        return;
    switch (rec->kind)
    {
        case RT_BUS_BROADCAST:
        case RT_BUS_BINARY:
            if (rec->nfields < 2)
                return;
            key = pnstrdup(rec->field[0], rec->flen[0]);
            t = topic_by_key(key);
            // No channel of this worker has joined the topic, so there is no one to serve.
            if (t == NULL)
                return;
            if (rec->kind == RT_BUS_BROADCAST)
            {
                char       *text = pnstrdup(rec->field[1], rec->flen[1]);

                // The text is the broadcast payload without its envelope; the fan-out formats it
                // anew for the protocol versions of this worker's clients.
                rt_topic_fanout(t, NULL, accept_server_broadcast, "broadcast", text);
                pfree(text);
            }
            else
            {
                rt_foreach(it, &t->channels)
                {
                    RtChannel  *to = rt_container(RtChannel, topic_node, it);

                    if (to->client->vsn == 2 && accept_server_broadcast(to, NULL) &&
                        rt_channel_alive(to))
                        (void) restapi_ws_send(to->client->ws, 2, rec->field[1], rec->flen[1]);
                }
            }
            return;
        case RT_BUS_PRESENCE:
            // Read afresh for each presence record, so that an entry of a worker which has left in
            // the meantime is not taken in.
            rt_bus_generations(gens);
            receive_presence(rec, gens);
            return;
        case RT_BUS_SYNC:
            answer_sync();
            return;
        default:
            return;
    }
}

// Call it once the worker has its bus slot, otherwise nothing is asked. The answers arrive as
// presence records with the sync flag and pass through receive_presence.
void
rt_presence_start(void)
{
    if (others_listen())
        rt_publish(RT_BUS_SYNC, 0, 0, NULL, NULL);
}

/*
 * The presences of a worker that is gone leave: a slot whose generation
 * changed was left (and perhaps taken by a new process), so every entry
 * published under the old one goes, with its leave diff.
 */
void
rt_presence_check_workers(void)
{
    uint64      gens[RESTAPI_MAX_WORKERS];
    bool        changed = false;
    HASH_SEQ_STATUS st;
    RtRemoteTopic *rt;
    List       *gone = NIL;
    ListCell   *lc;

    // Comes before the early returns, because held records must go out even when no worker has
    // changed. This is the one place that flushes them, so the function has to be called
    // regularly.
    if (held_presence != NIL)
        flush_held_presence();
    // The change counter spares the comparison of all generations on the usual call, where nothing
    // happened.
    if (remote_topics == NULL || !others_listen() || rt_bus_slot_changes() == slot_changes_seen)
        return;
    // Noted before the generations are read: a change that falls in between raises the counter
    // again and is found by the next call.
    slot_changes_seen = rt_bus_slot_changes();
    rt_bus_generations(gens);
    for (int i = 0; i < RESTAPI_MAX_WORKERS; i++)
        if (gens[i] != gens_seen[i])
            changed = true;
    if (!changed)
        return;
    memcpy(gens_seen, gens, sizeof(gens_seen));
    hash_seq_init(&st, remote_topics);
    while ((rt = (RtRemoteTopic *) hash_seq_search(&st)) != NULL)
        gone = lappend(gone, rt);
    /* entries are removed after the walk: removal may drop the hash entry */
    foreach(lc, gone)
    {
        RtRemoteTopic *r = (RtRemoteTopic *) lfirst(lc);
        RtTopic    *t = topic_by_key(r->key);

        rt_foreach(it, &r->entries)
        {
            RtRemotePresence *e = rt_container(RtRemotePresence, node, it);
            // Taken before the entry is freed: if it is the sole one left, remote_entry_free also
            // removes r, and the loop has to stop without reading the list head inside it.
            bool        last = dlist_has_next(&r->entries, &e->node) == false &&
                dlist_has_prev(&r->entries, &e->node) == false;

            // If slot 2 went from generation 5 to 6, its entries of generation 5 leave, while
            // those the new process has already published under 6 stay.
            if (e->gen == gens[e->origin])
                continue;
            if (t != NULL)
            {
                // Built from the entry's own strings, so it has to come before the entry is freed.
                char       *diff = one_diff(e->pkey, NULL, e->meta);

                rt_topic_fanout(t, NULL, accept_presence, "presence_diff", diff);
                pfree(diff);
            }
            remote_entry_free(r, e);
            if (last)
                break;
        }
    }
    list_free(gone);
}
