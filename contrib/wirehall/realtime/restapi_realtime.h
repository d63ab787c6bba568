/*
 * restapi_realtime.h: the realtime channel server inside the gateway
 * worker: clients of upgraded connections, joined channels, the topic
 * table, and the hooks the WebSocket transport and the event loop call.
 */
#pragma once

#include "restapi_ws.h"

extern "C" {
#include "lib/ilist.h"
#include "utils/jsonb.h"
}

/* Realtime settings beyond those the transport reads. */
extern char *rt_publication;
extern char *rt_slot_prefix;
extern int  rt_poll_interval_ms;
extern int  rt_max_channels;
extern int  rt_max_subscriptions;
extern int  rt_heartbeat_timeout_s;
extern int  rt_max_changes_per_poll;
extern int  rt_max_record_kb;
extern int  rt_max_events_per_second;
extern int  rt_message_retention_s;
extern int  rt_slot_idle_s;

/* PostgreSQL's dlist_container carries a C-only type check */
#define rt_container(type, member, ptr) \
    ((type *) ((char *) (ptr) - offsetof(type, member)))

/* walks a dlist; the next node is read first, so the current one may go */
#define rt_foreach(n, lhead) \
    for (dlist_node *n = (lhead)->head.next, *n##_next = n->next; n != &(lhead)->head; \
         n = n##_next, n##_next = n->next)

#define RT_TOPIC_MAX 1000
#define RT_API_KEY_PREFIX "nv_"

struct RtTopic;

typedef struct RtClient
{
    dlist_node  node;
    RestApiWs  *ws;
    int         vsn;
    char       *apikey;
    dlist_head  channels;
    int         nchannels;
    double      tokens;
    TimestampTz refill_at;
    bool        limited_logged;
} RtClient;

typedef struct RtChannel
{
    dlist_node  client_node;
    dlist_node  topic_node;
    RtClient   *client;
    struct RtTopic *topic_ent;
    MemoryContext cxt;
    char       *topic;
    const char *subtopic;
    char       *join_ref;
    bool        is_private;
    bool        bc_self;
    bool        bc_ack;
    bool        presence_enabled;
    bool        can_read_broadcast;
    bool        can_read_presence;
    bool        can_write_broadcast;
    bool        can_write_presence;
    char       *role;
    char       *claims;
    char       *ident;
    int64       token_exp;
    char       *presence_key;
    char       *presence_meta;
    uint64      presence_id;
    List       *pg_subs;
    bool        pg_ready_sent;
    bool        replication_ready;
    bool        replay;
    double      replay_since_ms;
    int         replay_limit;
    List       *replay_msgs;
} RtChannel;

typedef struct RtTopic
{
    char        key[RT_TOPIC_MAX + 2];
    dlist_head  channels;
} RtTopic;

typedef bool (*RtAccept) (RtChannel *target, RtChannel *sender);

extern "C" {
/* the transport's and the loop's side */
extern void restapi_realtime_define_gucs(void);
extern long restapi_realtime_tick(void);
extern RtClient *rt_client_open(RestApiWs *ws, const char *query);
extern bool rt_client_message(RtClient *c, const char *data, size_t len, bool binary);
extern void rt_client_closed(RtClient *c);
}

/* core (restapi_realtime.cpp) */
extern MemoryContext rt_cxt;
extern MemoryContext rt_msg_cxt;
extern void rt_channel_push(RtChannel *ch, const char *event, const char *payload);
extern void rt_channel_system(RtChannel *ch, const char *extension, const char *status,
                              const char *message);
extern bool rt_channel_alive(RtChannel *ch);
extern void rt_make_uuid(char *out);
extern long rt_now_unix(void);
extern void rt_format(StringInfo buf, int vsn, const char *join_ref, const char *ref,
                      const char *topic, const char *event, const char *payload);
extern void rt_client_send(RtClient *c, const char *join_ref, const char *ref, const char *topic,
                           const char *event, const char *payload);
extern void rt_reply(RtClient *c, const char *join_ref, const char *ref, const char *topic,
                     const char *status, const char *response);
extern void rt_reply_error(RtClient *c, const char *join_ref, const char *ref, const char *topic,
                           const char *key, const char *reason);
extern RtChannel *rt_find_channel(RtClient *c, const char *topic);
extern void rt_channel_remove(RtChannel *ch);
extern char *rt_new_ref(void);

/* jsonb accessors; a member of another type counts as absent */
extern Jsonb *rt_parse_json(const char *text, size_t len);
extern JsonbValue *jb_key(JsonbContainer *obj, const char *key);
extern JsonbContainer *jb_container(JsonbValue *v);
extern JsonbContainer *jb_obj(JsonbContainer *obj, const char *key);
extern char *jb_str(JsonbContainer *obj, const char *key);
extern bool jb_bool(JsonbContainer *obj, const char *key);
extern char *jb_value_text(JsonbValue *v);
extern char *jb_ref(JsonbValue *v);
extern bool jb_number(JsonbValue *v, double *out);

/* join and authorization (restapi_realtime_join.cpp) */
extern void rt_set_topic(const char *subtopic);
extern void rt_handle_join(RtClient *c, const char *join_ref, const char *ref, const char *topic,
                           JsonbContainer *payload);
extern void rt_handle_access_token(RtChannel *ch, JsonbContainer *payload);
extern bool rt_run_in_xact(void (*fn) (void *), void *arg, const char *what);
extern bool rt_subxact_probe(void (*probe) (void *), void *arg, char **errmsg);
extern void rt_set_identity(const char *role, const char *claims);

/* broadcast and presence (restapi_realtime_broadcast.cpp) */
extern void rt_topics_init(void);
extern RtTopic *rt_topic_lookup(const char *topic, bool is_private, bool create);
extern void rt_topic_remove(RtTopic *t);
extern void rt_topic_fanout(RtTopic *t, RtChannel *sender, RtAccept accept, const char *event,
                            const char *payload);
extern void rt_handle_broadcast(RtChannel *ch, const char *ref, const char *text);
extern void rt_presence_diff(RtChannel *ch, const char *join_meta, const char *leave_meta);
extern void rt_deliver_server_broadcast(const char *topic, bool is_private, const char *event,
                                        const char *payload, const char *id);
extern bool rt_json_depth_ok(const char *s, size_t len);
extern void rt_handle_presence(RtChannel *ch, const char *ref, JsonbContainer *payload);
extern void rt_handle_binary(RtClient *c, const char *data, size_t len);
extern void rt_presence_state(RtChannel *to);

/* the bus between the gateway's processes (restapi_realtime_bus.cpp) */
#define RT_BUS_MAX_FIELDS 16

typedef enum RtBusKind
{
    RT_BUS_SEND = 1,                /* sent from SQL: topic, event, payload, id, private */
    RT_BUS_BROADCAST,               /* topic key, message payload */
    RT_BUS_BINARY,                  /* topic key, binary user broadcast */
    RT_BUS_PRESENCE,                /* topic key, entry id, presence key, meta, diff */
    RT_BUS_SYNC,                    /* a starting worker asks for every presence */
    RT_BUS_CHANGE,                  /* commit time, pgoutput change, its relations */
    RT_BUS_PART                     /* a piece of a record too large for one: place, bytes */
} RtBusKind;

#define RT_BUS_FLAG_SYNC 1

typedef struct RtBusRecord
{
    uint8       kind;
    uint8       flags;
    int16       origin;             /* worker slot; -1 for a backend */
    uint64      gen;                /* the origin slot's generation when sent */
    bool        own;                /* sent by this worker */
    int         nfields;
    const char *field[RT_BUS_MAX_FIELDS];
    uint32      flen[RT_BUS_MAX_FIELDS];
} RtBusRecord;

extern void rt_bus_attach(void);
extern bool rt_bus_worker_attach(void);
extern int  rt_bus_slot(void);
extern char *rt_bus_pack(uint8 kind, uint8 flags, int nfields, const char *const *fields,
                         const uint32 *lens, uint32 *len);
extern int  rt_bus_append(char *const *recs, const uint32 *lens, int n,
                          bool drop_what_does_not_fit);
extern char *rt_bus_pack_whole(uint8 kind, uint8 flags, int nfields, const char *const *fields,
                               const uint32 *lens, uint32 *len);
extern int  rt_bus_part_count(uint32 len);
extern uint64 rt_bus_part_id(void);
extern char *rt_bus_pack_part(const char *whole, uint32 len, uint64 id, int part, uint32 *plen);
extern bool rt_bus_half_free(void);
extern uint64 rt_bus_dropped(void);
extern uint64 rt_bus_dropped_to_report(int interval_secs, uint64 *total);
extern void rt_bus_drain(void (*handle) (const RtBusRecord *rec));
extern uint64 rt_bus_slot_changes(void);
extern void rt_bus_generations(uint64 *gens);
extern void rt_bus_set_nsubs(int n);
extern int  rt_bus_total_subs(void);
extern bool rt_bus_cdc_lead(bool want, bool *taken);
extern bool rt_bus_cdc_ready(void);
extern uint32 rt_bus_cdc_epoch(void);
extern void rt_bus_set_cdc_ready(bool ready, bool new_epoch = true);
extern void rt_bus_cdc_kick(void);
extern bool rt_bus_cdc_kicked(void);

/* what the bus carries, taken in by each worker (restapi_realtime_broadcast.cpp) */
extern void rt_bus_receive(const RtBusRecord *rec);
extern void rt_presence_start(void);
extern void rt_presence_check_workers(void);
extern void rt_publish(uint8 kind, uint8 flags, int nfields, const char *const *fields,
                       const uint32 *lens);

/* messages sent from SQL (restapi_realtime_send.cpp) */
extern void rt_send_report_dropped(void);
extern void rt_deliver_sent(const RtBusRecord *rec);

/* database changes handed over the bus (restapi_realtime_cdc_poll.cpp) */
extern void rt_cdc_enqueue(const RtBusRecord *rec);

/* stored messages (restapi_realtime_replay.cpp) */
extern char *rt_store_client_message(RtChannel *ch, const char *event, const char *payload,
                                     int64 ttl_s, char *id);
extern void rt_replay_fetch(RtChannel *ch);
extern void rt_messages_housekeeping(TimestampTz now);

/* database changes (restapi_realtime_cdc.cpp) */
struct RtPgSub;
extern const char *rt_cdc_prepare_sub(RtChannel *ch, struct RtPgSub *sub, const char *event,
                                      const char *schema, const char *table, const char *filter,
                                      List *select_cols);
extern size_t rt_cdc_sub_size(void);
extern unsigned rt_cdc_sub_id(struct RtPgSub *sub);
extern void rt_cdc_add_sub(struct RtPgSub *sub);
extern void rt_cdc_remove_sub(struct RtPgSub *sub);
extern void rt_cdc_channel_joined(RtChannel *ch);
extern long rt_cdc_tick(void);
