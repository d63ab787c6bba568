/*
 * restapi_realtime_join.cpp: joining a channel and replacing its token. The
 * token is authenticated as for any request; a private channel's rights
 * come from row-level security on realtime.messages, probed as the
 * channel's role inside subtransactions that are always rolled back, so no
 * probe row, role switch or setting survives, nor a temporary object (a
 * domain named like a type the worker casts to) that a policy's code made.
 *
 * Database errors here become refusals and warnings, never closed
 * connections: one bad join must not cost a client its other channels.
 */
#include "restapi_realtime.h"
#include "restapi_auth.h"
#include "restapi_driver.h"

#include <cmath>
#include <cstring>

extern "C" {
#include "access/xact.h"
#include "catalog/pg_type_d.h"
#include "executor/spi.h"
#include "miscadmin.h"
#include "utils/builtins.h"
#include "utils/json.h"
#include "utils/memutils.h"
#include "utils/resowner.h"
}

namespace {

// Handles a client's request to join a channel or to replace the token on one it holds. A join
// builds an unlinked channel in its own memory context, runs authentication, rights checks and
// subscription preparation in one transaction, and links the channel to its client and topic only
// once that has succeeded. A token change runs the same authentication and rights checks on a live
// channel and removes it if they fail. Refusals travel back as text in a context struct, while
// thrown errors show up as a transaction that did not commit. Rights probes run inside that
// transaction and use the role and claims stored on the channel, so the identity must be set
// first.
constexpr int kMaxPgChanges = 100;
// Both the default and the ceiling for a replay: a missing limit gives 25, a limit of 10 stays 10,
// and 40 is cut to 25.
constexpr int kReplayMaxLimit = 25;

// One requested postgres_changes entry as the client sent it. Strings stay NULL when the key gave
// none, and the reply later echoes them as JSON null.
typedef struct RtPgReq
{
    char       *event;
    char       *schema;
    char       *table;
    char       *filter;
    List       *select_cols;
    bool        has_filter;
} RtPgReq;

// Carries a join into rt_join_xact and its outcome back. error stays NULL on success. pg_subs ends
// up with one entry per pg_reqs entry, in the same order, unless the join is refused.
typedef struct RtJoinCtx
{
    RtChannel  *ch;
    const char *token;
    List       *pg_reqs;
    List       *pg_subs;
    char       *error;
} RtJoinCtx;

typedef struct RtTokenCtx
{
    RtChannel  *ch;
    const char *token;
    char       *error;
} RtTokenCtx;

typedef struct RtProbe
{
    RtChannel  *ch;
    const char *extension;
    // Starts false and is set only by a probe that ran to its end, so an error part way leaves a
    // denial.
    bool        result;
} RtProbe;

// Adapts a plain function and its argument to the work callback that a route expects.
typedef struct XactRun
{
    void        (*fn) (void *);
    void       *arg;
} XactRun;

RestApiResponse *
xact_work(void *arg, bool *rollback)
{
    XactRun    *run = (XactRun *) arg;

    (void) rollback;
    // A refusal is recorded through arg and returns normally, so rollback is left alone and the
    // transaction is still committed; only a thrown error counts as failure.
    run->fn(run->arg);
    return NULL;
}

RestApiResponse *
xact_error(void *arg, ErrorData *edata)
{
    (void) arg;
    /* into the log, as a warning: the caller turns it into a refusal */
    edata->elevel = WARNING;
    // At WARNING level this call returns. At ERROR it would jump out of the handler again and the
    // return below would not be reached.
    ThrowErrorData(edata);
    return NULL;
}

bool
starts_with_api_key(const char *s)
{
    return strncmp(s, RT_API_KEY_PREFIX, strlen(RT_API_KEY_PREFIX)) == 0;
}

/* NULL on success, else the refusal text; results in cxt. */
char *
rt_authenticate(const char *token, MemoryContext cxt, char **role, char **claims, int64 *exp)
{
    // A zeroed request carries nothing but the credential, so the ordinary request authentication
    // can be reused. The token must not be NULL; an empty one leaves the authorization field
    // blank.
    RestApiRequest *req = (RestApiRequest *) palloc0(sizeof(RestApiRequest));
    RestApiResponse *resp;
    int         rc;
    bool        isnull;
    char       *c;
    Datum       d;

    if (token[0] != '\0')
    {
        // "Bearer " takes 7 bytes and the terminator one more, so the longest token that fits is 8
        // bytes shorter than the buffer. A longer one is flagged instead of being cut silently
        // into a different credential.
        if (strlen(token) + 7 >= sizeof(req->authorization))
            req->credential_cut = true;
        else
            snprintf(req->authorization, sizeof(req->authorization), "Bearer %s", token);
    }
    resp = restapi_authenticate(req, "realtime");
    if (resp != NULL)
    {
        char       *text = NULL;

        if (resp->body != NULL && resp->body_len > 0)
        {
            // The refusal comes as an HTTP style response. Its JSON "error" string is used when
            // there is one, otherwise a generic text, so the caller gets a non-NULL reason.
            Jsonb      *jb = rt_parse_json(resp->body, (size_t) resp->body_len);

            if (jb != NULL)
                text = jb_str(&jb->root, "error");
        }
        // The role lock is released on this return as well as on the successful one; a new return
        // path after authentication has to do the same.
        restapi_role_unlock();
        return text != NULL ? text : pstrdup("authentication failed");
    }

    // Reads back the claims that apply to this transaction, with '{}' standing in for unset or
    // empty ones. exp is taken only if it is a JSON number and is rounded down: 1700000000.9 gives
    // 1700000000, while a missing or string exp gives NULL. A number beyond int8 raises an error
    // and fails the whole transaction.
    rc = SPI_execute("SELECT s.c, CASE WHEN pg_catalog.jsonb_typeof(s.c::pg_catalog.jsonb "
                     "OPERATOR(pg_catalog.->) 'exp') = 'number' THEN pg_catalog.floor("
                     "(s.c::pg_catalog.jsonb OPERATOR(pg_catalog.->>) 'exp')::pg_catalog.numeric"
                     ")::pg_catalog.int8 END "
                     "FROM (SELECT COALESCE(NULLIF(pg_catalog.current_setting("
                     "'request.jwt.claims', true), ''), '{}') AS c) s",
                     true, 0);
    if (rc != SPI_OK_SELECT || SPI_processed != 1)
        ereport(ERROR, (errmsg("could not read request.jwt.claims")));
    // SPI results do not outlive the SPI connection, so claims and role are copied into the
    // caller's context. A NULL exp is reported as 0.
    c = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);
    d = SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 2, &isnull);
    *exp = isnull ? 0 : DatumGetInt64(d);
    *claims = MemoryContextStrdup(cxt, c != NULL ? c : "{}");
    *role = MemoryContextStrdup(cxt, req->role);
    restapi_role_unlock();
    return NULL;
}

// Replaces role, claims, ident and expiry together. The new copies are made before the old strings
// are freed, and NULL old values on a first join are skipped.
void
rt_set_channel_identity(RtChannel *ch, char *role, char *claims, int64 exp)
{
    char       *old_role = ch->role;
    char       *old_claims = ch->claims;
    char       *old_ident = ch->ident;

    ch->role = MemoryContextStrdup(ch->cxt, role);
    ch->claims = MemoryContextStrdup(ch->cxt, claims);
    // Role and claims joined by a newline form one string that can be compared as a whole, for
    // example anon, a newline, then {}. It has to be rebuilt whenever either part changes.
    ch->ident = MemoryContextStrdup(ch->cxt, psprintf("%s\n%s", role, claims));
    ch->token_exp = exp;
    if (old_role != NULL)
        pfree(old_role);
    if (old_claims != NULL)
        pfree(old_claims);
    if (old_ident != NULL)
        pfree(old_ident);
}

// Tests reading by inserting a row and then looking for it as the channel's role. It must run
// under rt_subxact_probe, which removes the row and undoes the role and setting changes.
void
probe_read(void *arg)
{
    RtProbe    *p = (RtProbe *) arg;
    Oid         types[2] = {TEXTOID, TEXTOID};
    Datum       vals[2] = {CStringGetTextDatum(p->ch->subtopic), CStringGetTextDatum(p->extension)};
    Oid         idtypes[1] = {TEXTOID};
    Datum       idvals[1];
    char       *id;

    // The insert comes before this function switches identity, so that a role allowed to read but
    // not to write can still pass the read probe.
    if (SPI_execute_with_args("INSERT INTO realtime.messages (topic, extension, event, payload, private) "
                              "VALUES ($1, $2, 'access_check', '{}', true) "
                              "RETURNING id::pg_catalog.text",
                              2, types, vals, NULL, false, 0) != SPI_OK_INSERT_RETURNING ||
        SPI_processed != 1)
        ereport(ERROR, (errmsg("could not insert probe row")));
    id = SPI_getvalue(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1);
    rt_set_topic(p->ch->subtopic);
    rt_set_identity(p->ch->role, p->ch->claims);
    idvals[0] = CStringGetTextDatum(id);
    // The read_only argument is false although this is a SELECT: SPI then takes a fresh snapshot
    // that includes the row just inserted. With true the row could be missed and a permitted
    // reader refused.
    if (SPI_execute_with_args("SELECT 1 FROM realtime.messages WHERE id = $1::pg_catalog.uuid",
                              1, idtypes, idvals, NULL, false, 0) != SPI_OK_SELECT)
        ereport(ERROR, (errmsg("probe select failed")));
    // Row-level security hides rows rather than raising an error, so zero rows is the usual form
    // of a denial here.
    p->result = SPI_processed == 1;
}

void
probe_write(void *arg)
{
    RtProbe    *p = (RtProbe *) arg;
    Oid         types[2] = {TEXTOID, TEXTOID};
    Datum       vals[2] = {CStringGetTextDatum(p->ch->subtopic), CStringGetTextDatum(p->extension)};

    // Topic and identity are set before the insert, since here the insert itself is what the
    // policies have to judge.
    rt_set_topic(p->ch->subtopic);
    rt_set_identity(p->ch->role, p->ch->claims);
    // There is no RETURNING clause, because PostgreSQL would then also apply the SELECT policies
    // to the new row, and a role that may write but not read would fail.
    if (SPI_execute_with_args("INSERT INTO realtime.messages (topic, extension, event, payload, private) "
                              "VALUES ($1, $2, 'access_check', '{}', true)",
                              2, types, vals, NULL, false, 0) != SPI_OK_INSERT)
        ereport(ERROR, (errmsg("probe insert failed")));
    p->result = true;
}

// Returns false both when the probe raised an error, such as a policy violation on insert, and
// when it finished without seeing its row.
bool
rt_probe(RtChannel *ch, const char *extension, bool write)
{
    RtProbe     p = {ch, extension, false};
    char       *err = NULL;

    /* a refusal by a policy is an answer, not a fault: debug level only */
    if (!rt_subxact_probe(write ? probe_write : probe_read, &p, &err))
    {
        ereport(DEBUG1, (errmsg("wirehall: realtime: %s probe of %s on \"%s\" failed: %s",
                                 write ? "write" : "read", extension, ch->subtopic, err)));
        return false;
    }
    return p.result;
}

void
rt_private_checks(RtChannel *ch)
{
    int         rc;
    bool        isnull;
    bool        exists;

    // All four rights are cleared first, so a token change cannot keep rights from the previous
    // identity when the function returns early.
    ch->can_read_broadcast = ch->can_read_presence = false;
    ch->can_write_broadcast = ch->can_write_presence = false;
    // to_regclass yields NULL for a missing table instead of an error. Without the table no right
    // is granted, and the callers then refuse the private channel.
    rc = SPI_execute("SELECT pg_catalog.to_regclass('realtime.messages') IS NOT NULL", true, 0);
    if (rc != SPI_OK_SELECT || SPI_processed != 1)
        ereport(ERROR, (errmsg("catalog lookup failed")));
    exists = DatumGetBool(SPI_getbinval(SPI_tuptable->vals[0], SPI_tuptable->tupdesc, 1, &isnull));
    if (isnull || !exists)
        return;
    ch->can_read_broadcast = rt_probe(ch, "broadcast", false);
    ch->can_read_presence = rt_probe(ch, "presence", false);
    ch->can_write_broadcast = rt_probe(ch, "broadcast", true);
    ch->can_write_presence = rt_probe(ch, "presence", true);
}

// Transaction body of a join. It stops at the first refusal, leaving the text in ctx->error.
// Partial results may remain on the channel, which is harmless because the caller then deletes the
// channel's whole context.
void
rt_join_xact(void *arg)
{
    RtJoinCtx  *ctx = (RtJoinCtx *) arg;
    RtChannel  *ch = ctx->ch;
    char       *role;
    char       *claims;
    int64       exp;
    char       *err;
    ListCell   *lc;

    err = rt_authenticate(ctx->token, ch->cxt, &role, &claims, &exp);
    if (err != NULL)
    {
        // Refusal texts are copied to rt_msg_cxt because the caller reads them after the
        // transaction has ended, when memory belonging to it is gone.
        ctx->error = MemoryContextStrdup(rt_msg_cxt, psprintf("Unauthorized: %s", err));
        return;
    }
    // This must precede the private checks, as the probes take role and claims from the channel.
    rt_set_channel_identity(ch, role, claims, exp);
    if (ch->is_private)
    {
        rt_private_checks(ch);
        // Replay needs the broadcast read right. A role that can read only presence still joins,
        // but gets no old messages.
        if (ch->can_read_broadcast && ch->replay)
            rt_replay_fetch(ch);
        // One of the two read rights is enough to join. Write rights are recorded but do not
        // decide the join.
        if (!ch->can_read_broadcast && !ch->can_read_presence)
        {
            ctx->error = MemoryContextStrdup(rt_msg_cxt,
                                             psprintf("Unauthorized: You do not have permissions "
                                                      "to read from this Channel topic: %s",
                                                      ch->subtopic));
            return;
        }
    }
    foreach(lc, ctx->pg_reqs)
    {
        RtPgReq    *r = (RtPgReq *) lfirst(lc);
        // The subscription and whatever is allocated while preparing it go into the channel's
        // context, so they live past this transaction and vanish with the channel if a later entry
        // is refused.
        MemoryContext old = MemoryContextSwitchTo(ch->cxt);
        struct RtPgSub *sub = (struct RtPgSub *) palloc0(rt_cdc_sub_size());
        const char *msg;

        msg = rt_cdc_prepare_sub(ch, sub, r->event, r->schema, r->table,
                                 r->has_filter ? r->filter : NULL, r->select_cols);
        MemoryContextSwitchTo(old);
        if (msg != NULL)
        {
            ctx->error = MemoryContextStrdup(rt_msg_cxt,
                                             psprintf("Invalid postgres_changes subscription "
                                                      "(%s.%s): %s",
                                                      r->schema != NULL ? r->schema : "*",
                                                      r->table != NULL ? r->table : "*", msg));
            return;
        }
        // The list cells must live as long as the subscriptions, so the append also runs in the
        // channel's context.
        old = MemoryContextSwitchTo(ch->cxt);
        ctx->pg_subs = lappend(ctx->pg_subs, sub);
        MemoryContextSwitchTo(old);
    }
}

void
rt_token_xact(void *arg)
{
    RtTokenCtx *ctx = (RtTokenCtx *) arg;
    RtChannel  *ch = ctx->ch;
    char       *role;
    char       *claims;
    int64       exp;
    char       *err;

    err = rt_authenticate(ctx->token, ch->cxt, &role, &claims, &exp);
    if (err != NULL)
    {
        ctx->error = MemoryContextStrdup(rt_msg_cxt, err);
        return;
    }
    // The new identity replaces the old one before the rights are known. On refusal the channel is
    // left with it, which works because rt_handle_access_token removes the channel.
    rt_set_channel_identity(ch, role, claims, exp);
    if (ch->is_private)
    {
        rt_private_checks(ch);
        if (!ch->can_read_broadcast && !ch->can_read_presence)
            ctx->error = MemoryContextStrdup(rt_msg_cxt, "You do not have permissions to read "
                                             "from this Channel topic");
    }
}

// Builds a channel that is not yet on any list. The struct itself lives in its own context, so
// until it is linked, deleting ch->cxt undoes everything.
RtChannel *
rt_channel_new(RtClient *c, const char *topic, const char *join_ref)
{
    MemoryContext cxt = AllocSetContextCreate(rt_cxt, "restapi realtime channel",
                                              ALLOCSET_SMALL_SIZES);
    RtChannel  *ch = (RtChannel *) MemoryContextAllocZero(cxt, sizeof(RtChannel));

    ch->client = c;
    ch->cxt = cxt;
    ch->topic = MemoryContextStrdup(cxt, topic);
    // Points into ch->topic rather than to a copy, so it must not be freed by itself.
    // "realtime:room1" gives "room1"; a topic without the prefix is used whole.
    ch->subtopic = strncmp(topic, "realtime:", 9) == 0 ? ch->topic + 9 : ch->topic;
    if (join_ref != NULL)
        ch->join_ref = MemoryContextStrdup(cxt, join_ref);
    return ch;
}

/* NULL, or the refusal text. */
const char *
rt_parse_replay(RtChannel *ch, JsonbValue *replay)
{
    JsonbContainer *obj = jb_container(replay);
    JsonbValue *since;
    JsonbValue *limit;
    double      s;
    double      l = kReplayMaxLimit;

    if (!ch->is_private)
        return "UnableToReplayMessages: Replay is only allowed on private channels";
    if (obj == NULL || !JsonContainerIsObject(obj))
        return "UnableToReplayMessages: replay must be an object {since, limit}";
    since = jb_key(obj, "since");
    // The finite and range checks keep since usable as a millisecond count; zero is accepted,
    // negative values are not.
    if (!jb_number(since, &s) || !std::isfinite(s) || s < 0 || s > 1e15)
        return "UnableToReplayMessages: replay.since must be a timestamp in milliseconds since "
            "the Unix epoch";
    limit = jb_key(obj, "limit");
    if (limit != NULL && limit->type != jbvNull)
    {
        // Comparing with floor rejects 2.5, and NaN too, since NaN is unequal to itself.
        if (!jb_number(limit, &l) || l < 1 || l != std::floor(l))
            return "UnableToReplayMessages: replay.limit must be a positive integer";
    }
    ch->replay_since_ms = s;
    // The cap is applied while the value is still a double, so a huge limit never reaches the int
    // conversion.
    ch->replay_limit = (int) Min(l, (double) kReplayMaxLimit);
    ch->replay = true;
    return NULL;
}

} // namespace

/* The topic the private-channel policies read, for the current transaction. */
void
rt_set_topic(const char *subtopic)
{
    Oid         types[1] = {TEXTOID};
    Datum       vals[1] = {CStringGetTextDatum(subtopic)};

    // The last set_config argument makes the setting local to the transaction, so rolling back a
    // probe's subtransaction restores the earlier value.
    if (SPI_execute_with_args("SELECT pg_catalog.set_config('realtime.topic', $1, true)", 1, types,
                              vals, NULL, false, 0) != SPI_OK_SELECT)
        ereport(ERROR, (errmsg("could not set realtime.topic")));
}

void
rt_set_identity(const char *role, const char *claims)
{
    // A failed role switch must raise an error; carrying on would run the following statements
    // under the wrong role and give a false answer about rights.
    if (!restapi_set_local_role(role))
        ereport(ERROR, (errmsg("could not set role")));
    restapi_set_request_claims(claims);
}

// Runs fn in a transaction of its own and returns whether it committed. True does not mean the
// request was accepted: fn reports refusals through arg, so callers check both.
bool
rt_run_in_xact(void (*fn) (void *), void *arg, const char *what)
{
    RestApiRoute route;
    RestApiOutcome outcome;
    XactRun     run = {fn, arg};
    MemoryContext old = CurrentMemoryContext;

    memset(&route, 0, sizeof(route));
    route.activity = what;
    route.commit = RESTAPI_COMMIT_ALWAYS;
    route.work = xact_work;
    route.error = xact_error;
    route.answer_in_resp_cxt = true;
    (void) restapi_run_route(&route, &run, old, &outcome);
    // Starting and ending a transaction changes the current memory context, so the caller's is put
    // back before anything else is allocated.
    MemoryContextSwitchTo(old);
    if (outcome.edata != NULL)
        FreeErrorData(outcome.edata);
    return outcome.committed;
}

// Runs probe in a subtransaction that is rolled back on success as well as on failure. Answers
// must therefore leave through plain memory such as RtProbe.result, not through rows or SPI
// tables. errmsg is written only when the probe fails.
bool
rt_subxact_probe(void (*probe) (void *), void *arg, char **errmsg)
{
    MemoryContext old = CurrentMemoryContext;
    ResourceOwner owner = CurrentResourceOwner;
    volatile bool ok = true;

    BeginInternalSubTransaction(NULL);
    // Beginning a subtransaction switches to a context that dies with it. Going back to the
    // caller's lets what the probe allocates outlast the rollback.
    MemoryContextSwitchTo(old);
    PG_TRY();
    {
        probe(arg);
    }
    PG_CATCH();
    {
        ErrorData  *edata;

        // CopyErrorData must not run in ErrorContext, which is current when an error is caught, so
        // the switch comes first.
        MemoryContextSwitchTo(old);
        edata = CopyErrorData();
        FlushErrorState();
        if (errmsg != NULL)
            *errmsg = pstrdup(edata->message != NULL ? edata->message : "error");
        FreeErrorData(edata);
        ok = false;
    }
    PG_END_TRY();
    // Sits after PG_END_TRY so that both outcomes pass through it; a caught error leaves a
    // subtransaction that has to be ended before the outer transaction can go on.
    RollbackAndReleaseCurrentSubTransaction();
    MemoryContextSwitchTo(old);
    CurrentResourceOwner = owner;
    return ok;
}

void
rt_handle_join(RtClient *c, const char *join_ref, const char *ref, const char *topic,
               JsonbContainer *payload)
{
    JsonbContainer *config = jb_obj(payload, "config");
    JsonbContainer *bc = jb_obj(config, "broadcast");
    JsonbContainer *presence = jb_obj(config, "presence");
    JsonbValue *replay = jb_key(bc, "replay");
    JsonbContainer *changes = jb_container(jb_key(config, "postgres_changes"));
    char       *access_token = jb_str(payload, "access_token");
    RtChannel  *old;
    RtChannel  *ch;
    char       *pkey;
    const char *err;
    RtJoinCtx   ctx;
    StringInfoData resp;
    ListCell   *lc;
    ListCell   *lr;
    bool        first = true;

    if (strlen(topic) > RT_TOPIC_MAX)
    {
        rt_reply_error(c, join_ref, ref, topic, "reason", "TopicTooLong: topic is too long");
        return;
    }
    // Joining a topic again replaces the earlier channel, before the limits below are checked. The
    // close message carries the old join_ref, so the client can tell which join ended. The old
    // channel stays gone even if the new join is refused.
    old = rt_find_channel(c, topic);
    if (old != NULL)
    {
        rt_client_send(c, old->join_ref, old->join_ref, old->topic, "phx_close", "{}");
        rt_channel_remove(old);
    }
    if (c->nchannels >= rt_max_channels)
    {
        rt_reply_error(c, join_ref, ref, topic, "reason",
                       "ChannelRateLimitReached: too many channels (wirehall.realtime_max_channels)");
        return;
    }

    ch = rt_channel_new(c, topic, join_ref);
    ch->bc_self = jb_bool(bc, "self");
    ch->bc_ack = jb_bool(bc, "ack");
    ch->is_private = jb_bool(config, "private");
    ch->replication_ready = jb_bool(bc, "replication_ready");
    pkey = jb_str(presence, "key");
    // A non-empty presence key switches presence on even without the enabled flag. With no key, a
    // generated UUID is stored instead.
    ch->presence_enabled = jb_bool(presence, "enabled") || (pkey != NULL && pkey[0] != '\0');
    if (pkey == NULL || pkey[0] == '\0')
    {
        char        uuid[37];

        rt_make_uuid(uuid);
        pkey = uuid;
        ch->presence_key = MemoryContextStrdup(ch->cxt, uuid);
    }
    else
        ch->presence_key = MemoryContextStrdup(ch->cxt, pkey);

    if (replay != NULL && replay->type != jbvNull &&
        (err = rt_parse_replay(ch, replay)) != NULL)
    {
        // The channel is not linked anywhere yet, so deleting its context is the whole cleanup.
        // err survives because the replay refusals are string constants.
        MemoryContextDelete(ch->cxt);
        rt_reply_error(c, join_ref, ref, topic, "reason", err);
        return;
    }

    memset(&ctx, 0, sizeof(ctx));
    ctx.ch = ch;
    // The connection's API key is used when the payload has no token, an empty one, or one that
    // itself begins with the API key prefix.
    ctx.token = (access_token != NULL && access_token[0] != '\0' &&
                 !starts_with_api_key(access_token)) ? access_token : c->apikey;

    if (changes != NULL && JsonContainerIsArray(changes))
    {
        int         n = JsonContainerSize(changes);
        int         held = 0;

        /* every subscription's filter is evaluated for each change of its table */
        rt_foreach(it, &c->channels)
            held += list_length(rt_container(RtChannel, client_node, it)->pg_subs);
        // Counts what the client's linked channels hold plus this request: with a limit of 100, 95
        // held and 10 asked for, the sum 105 is refused. A join that asks for none passes whatever
        // is held.
        if (n > 0 && held + n > rt_max_subscriptions)
        {
            MemoryContextDelete(ch->cxt);
            rt_reply_error(c, join_ref, ref, topic, "reason",
                           psprintf("TooManySubscriptions: at most %d postgres_changes "
                                    "subscriptions per connection "
                                    "(wirehall.realtime_max_subscriptions), %d held",
                                    rt_max_subscriptions, held));
            return;
        }
        if (n > kMaxPgChanges)
        {
            MemoryContextDelete(ch->cxt);
            rt_reply_error(c, join_ref, ref, topic, "reason",
                           psprintf("too many postgres_changes entries (at most %d per channel)",
                                    kMaxPgChanges));
            return;
        }
        for (int i = 0; i < n; i++)
        {
            JsonbContainer *e = jb_container(getIthJsonbValueFromContainer(changes, i));
            RtPgReq    *r = (RtPgReq *) palloc0(sizeof(RtPgReq));

            // An entry that is not an object still adds an empty request, leaving the verdict to
            // rt_cdc_prepare_sub and keeping one request per array element.
            if (e != NULL && JsonContainerIsObject(e))
            {
                JsonbContainer *sel = jb_container(jb_key(e, "select"));

                r->event = jb_str(e, "event");
                r->schema = jb_str(e, "schema");
                r->table = jb_str(e, "table");
                r->filter = jb_str(e, "filter");
                r->has_filter = r->filter != NULL;
                if (sel != NULL && JsonContainerIsArray(sel))
                {
                    int         m = JsonContainerSize(sel);

                    for (int j = 0; j < m; j++)
                    {
                        JsonbValue *sv = getIthJsonbValueFromContainer(sel, j);

                        // Elements that are not strings are skipped. JSONB strings have a length
                        // but no terminator, hence pnstrdup.
                        if (sv != NULL && sv->type == jbvString)
                            r->select_cols = lappend(r->select_cols,
                                                     pnstrdup(sv->val.string.val, sv->val.string.len));
                    }
                }
            }
            ctx.pg_reqs = lappend(ctx.pg_reqs, r);
        }
    }

    // False means an error was thrown or the commit failed; the client gets a generic text, as the
    // details went to the log.
    if (!rt_run_in_xact(rt_join_xact, &ctx, "wirehall: realtime join"))
        ctx.error = pstrdup("UnknownErrorOnChannel: internal error");
    if (ctx.error != NULL)
    {
        /* subscriptions prepared before the refusal were never added */
        MemoryContextDelete(ch->cxt);
        rt_reply_error(c, join_ref, ref, topic, "reason", ctx.error);
        return;
    }

    // From here the channel is linked to its topic and client, so deleting the context alone would
    // leave dangling list nodes.
    ch->topic_ent = rt_topic_lookup(topic, ch->is_private, true);
    dlist_push_tail(&ch->topic_ent->channels, &ch->topic_node);
    dlist_push_tail(&c->channels, &ch->client_node);
    c->nchannels++;
    ch->pg_subs = ctx.pg_subs;

    initStringInfo(&resp);
    appendStringInfoString(&resp, "{\"postgres_changes\":[");
    // Pairs each subscription id with its request by position, which holds because rt_join_xact
    // adds exactly one subscription per request or refuses the join. One entry might read
    // {"id":7,"event":"INSERT","schema":"public","table":"t"}; filter appears only if it was sent.
    forboth(lc, ch->pg_subs, lr, ctx.pg_reqs)
    {
        RtPgReq    *r = (RtPgReq *) lfirst(lr);

        if (!first)
            appendStringInfoChar(&resp, ',');
        first = false;
        appendStringInfo(&resp, "{\"id\":%u,\"event\":", rt_cdc_sub_id((struct RtPgSub *) lfirst(lc)));
        if (r->event != NULL)
            escape_json(&resp, r->event);
        else
            appendStringInfoString(&resp, "null");
        appendStringInfoString(&resp, ",\"schema\":");
        if (r->schema != NULL)
            escape_json(&resp, r->schema);
        else
            appendStringInfoString(&resp, "null");
        appendStringInfoString(&resp, ",\"table\":");
        if (r->table != NULL)
            escape_json(&resp, r->table);
        else
            appendStringInfoString(&resp, "null");
        if (r->has_filter)
        {
            appendStringInfoString(&resp, ",\"filter\":");
            escape_json(&resp, r->filter);
        }
        appendStringInfoChar(&resp, '}');
    }
    appendStringInfoString(&resp, "]}");
    // The ok reply is sent before replayed messages, presence state and subscription activation,
    // so the client knows the join succeeded, and its subscription ids, before anything else
    // arrives.
    rt_reply(c, join_ref, ref, topic, "ok", resp.data);

    foreach(lc, ch->replay_msgs)
        rt_channel_push(ch, "broadcast", (const char *) lfirst(lc));
    list_free_deep(ch->replay_msgs);
    // Cleared because the list was just freed and the channel lives on.
    ch->replay_msgs = NIL;

    if (ch->replication_ready)
        rt_channel_system(ch, "system", "ok", "Replication connection established");
    // Public channels need no right for this; private ones need the presence read right found by
    // the probes.
    if (ch->presence_enabled && (!ch->is_private || ch->can_read_presence))
        rt_presence_state(ch);
    if (ch->pg_subs != NIL)
    {
        foreach(lc, ch->pg_subs)
            rt_cdc_add_sub((struct RtPgSub *) lfirst(lc));
        rt_cdc_channel_joined(ch);
    }
}

void
rt_handle_access_token(RtChannel *ch, JsonbContainer *payload)
{
    char       *token = jb_str(payload, "access_token");
    RtTokenCtx  ctx;

    // Nothing changes for a missing or empty token or an API key: the channel keeps its present
    // identity and no reply is sent.
    if (token == NULL || token[0] == '\0' || starts_with_api_key(token))
        return;
    memset(&ctx, 0, sizeof(ctx));
    ctx.ch = ch;
    ctx.token = token;
    if (!rt_run_in_xact(rt_token_xact, &ctx, "wirehall: realtime access_token"))
        ctx.error = pstrdup("internal error");
    if (ctx.error != NULL)
    {
        RtClient   *c = ch->client;

        // Both messages read fields of the channel, so they go out before it is removed. Only this
        // channel closes; the client's connection and other channels stay.
        rt_channel_system(ch, "system", "error", psprintf("Invalid access token: %s", ctx.error));
        rt_client_send(c, ch->join_ref, ch->join_ref, ch->topic, "phx_close", "{}");
        rt_channel_remove(ch);
    }
}
