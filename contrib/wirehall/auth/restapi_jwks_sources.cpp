/*
 * restapi_jwks_sources.cpp: where the keys of RS256 and ES256 tokens come
 * from. Defines the key-set settings and keeps one cached source per entry
 * of wirehall.jwt_jwks: files re-read when they change, URLs fetched with
 * libcurl on a refresh period and with throttled retries. Verifies a token
 * against the keys in hand, checks "iss", and offers wirehall_jwt_verify_jwks
 * for a key set given as an argument.
 *
 * In the gateway worker a URL is fetched by a non-blocking transfer that the
 * event loop drives (restapi_jwks_tick): a request is judged at once against
 * the keys in hand and never waits for the network; a token that names an
 * unknown key only asks for a fetch, whose keys serve later requests. A
 * backend calling wirehall_jwt_verify has no loop and waits for its fetch.
 *
 * A broken or unreachable source must never fail a request by itself: it is
 * logged and the keys loaded before stay in force. Nothing here may follow a
 * key-set URL to another scheme than http(s), fetch http:// from anywhere
 * but the local host, skip the TLS peer check, or write a URL's user
 * information to the log. curl handles are freed on every path.
 */
#include "restapi_auth.h"
#include "restapi_credentials.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <sys/stat.h>

#include <curl/curl.h>

#include "norvane/http_client.h"

extern "C" {
#include "fmgr.h"
#include "miscadmin.h"
#include "storage/fd.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/memutils.h"
#include "utils/timestamp.h"

PG_FUNCTION_INFO_V1(wirehall_jwt_verify_jwks);
}

static char *restapi_jwt_jwks = NULL;
char       *restapi_jwt_issuers = NULL;
static int  restapi_jwt_jwks_refresh = 600;
/* Developer option: the least gap between fetches of one URL (tests shorten it). */
static int  jwks_retry_secs = 30;

namespace {

constexpr size_t max_text = 1048576;
constexpr long fetch_timeout_ms = 5000;

/* The suite's outbound set-up: no signals, bounded time, the gateway's name. */
const NorvaneHttpOptions fetch_options = {
    .protocols = "http,https",
    .connect_timeout_ms = fetch_timeout_ms,
    .timeout_ms = fetch_timeout_ms,
    .user_agent = "wirehall",
};
constexpr int retry_after_failure_secs = 300;
/* How often the loop looks at a transfer in flight (its sockets are not in the wait set). */
constexpr long transfer_poll_ms = 10;

/* Separators of both list settings: commas and white space. */
constexpr const char list_separators[] = ", \t\n";

constexpr const char *msg_invalid_sig = "invalid JWT signature";

typedef struct FetchBody
{
    char       *data;
    size_t      len;
    size_t      cap;
} FetchBody;

/* One entry of wirehall.jwt_jwks with the keys currently in force for it. */
typedef struct JwksSource
{
    char       *spec;               /* URL, or the file path made absolute */
    bool        url;
    RestApiJwkSet set;
    bool        loaded;             /* a set is installed and in force */
    time_t      mtime;              /* -1: the last examination failed */
    off_t       size;               /* -1: never examined */
    TimestampTz loaded_at;          /* last successful fetch */
    TimestampTz tried_at;           /* last fetch attempt; 0 never */
    bool        failed;             /* the last fetch attempt failed */
    CURL       *xfer;               /* the fetch in flight, or NULL */
    FetchBody   body;               /* its answer so far (jwks_cxt) */
    NorvaneHttpXfer *hx;            /* its libcurl error text and state (jwks_cxt) */
} JwksSource;

MemoryContext jwks_cxt = NULL;
char       *jwks_spec = NULL;
JwksSource *jwks_sources = NULL;
int         jwks_nsources = 0;
bool        jwks_curl_ready = false;
CURLM      *jwks_multi = NULL;
int         jwks_in_flight = 0;

/* Set by the first tick: an event loop drives the transfers of this process. */
bool        jwks_loop_driven = false;

const char *
plural(int n)
{
    return n == 1 ? "" : "s";
}

/*
 * Parses text into a fresh set and, when that gives keys, puts it in place
 * of the source's keys. On failure the old keys stay and err says why. The
 * parse's scratch memory goes with a context of its own: in the worker this
 * runs between requests, where the current context lives for ever.
 */
bool
jwks_install(JwksSource *src, const char *text, const char **err)
{
    RestApiJwkSet fresh;
    volatile bool ok = false;
    MemoryContext scratch = AllocSetContextCreate(CurrentMemoryContext, "wirehall JWKS parse",
                                                  ALLOCSET_DEFAULT_SIZES);
    MemoryContext old = MemoryContextSwitchTo(scratch);

    memset(&fresh, 0, sizeof(fresh));
    fresh.cxt = jwks_cxt;
    PG_TRY();
    {
        ok = restapi_jwks_parse(text, &fresh, err);
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(old);
        restapi_jwks_free(&fresh);
        MemoryContextDelete(scratch);
        PG_RE_THROW();
    }
    PG_END_TRY();
    MemoryContextSwitchTo(old);
    MemoryContextDelete(scratch);
    if (!ok)
        return false;
    if (fresh.nskipped > 0)
        ereport(WARNING,
                errmsg("wirehall: skipped %d key%s of JSON Web Key Set \"%s\": %s",
                       fresh.nskipped, plural(fresh.nskipped), src->spec, fresh.skip_reason));
    restapi_jwks_free(&src->set);
    src->set = fresh;
    src->loaded = true;
    return true;
}

/* Re-reads a key-set file when its time or size changed since last looked at. */
void
jwks_check_file(JwksSource *src)
{
    struct stat st;
    FILE       *f;
    char       *text;
    size_t      n;
    const char *why;

    if (stat(src->spec, &st) != 0)
    {
        int         save_errno = errno;

        if (src->mtime != -1)
        {
            errno = save_errno;
            ereport(WARNING,
                    errmsg("wirehall: could not read JSON Web Key Set \"%s\": %m%s", src->spec,
                           src->loaded ? "; its keys are no longer accepted" : ""));
        }
        restapi_jwks_free(&src->set);
        src->loaded = false;
        src->mtime = -1;
        return;
    }
    if (st.st_mtime == src->mtime && st.st_size == src->size)
        return;
    src->mtime = st.st_mtime;
    src->size = st.st_size;

    if ((size_t) st.st_size > max_text)
    {
        ereport(WARNING,
                errmsg("wirehall: JSON Web Key Set \"%s\" is larger than 1 MB", src->spec));
        return;
    }
    /*
     * The buffer comes first: the gateway worker ends no transaction that
     * would close a file left open by an error in between.  One byte more
     * than allowed shows a file that grew since its status.
     */
    text = (char *) palloc(max_text + 2);
    f = AllocateFile(src->spec, PG_BINARY_R);
    if (f == NULL)
    {
        int         save_errno = errno;

        pfree(text);
        errno = save_errno;
        ereport(WARNING,
                errmsg("wirehall: could not open JSON Web Key Set \"%s\": %m", src->spec));
        return;
    }
    n = fread(text, 1, max_text + 1, f);
    if (ferror(f))
    {
        int         save_errno = errno;

        FreeFile(f);
        pfree(text);
        errno = save_errno;
        ereport(WARNING,
                errmsg("wirehall: could not read JSON Web Key Set \"%s\": %m", src->spec));
        return;
    }
    FreeFile(f);
    if (n > max_text)
    {
        pfree(text);
        ereport(WARNING,
                errmsg("wirehall: JSON Web Key Set \"%s\" is larger than 1 MB", src->spec));
        return;
    }
    text[n] = '\0';

    if (memchr(text, '\0', n) != NULL)
        why = "the file contains a NUL byte";
    else if (jwks_install(src, text, &why))
    {
        /*
         * In a backend a LOG line carries the statement, which here holds
         * the bearer token being verified.
         */
        ereport(LOG, errmsg("wirehall: loaded %d signing key%s from \"%s\"",
                            src->set.nkeys, plural(src->set.nkeys), src->spec),
                errhidestmt(true));
        why = NULL;
    }
    if (why != NULL)
        ereport(WARNING,
                errmsg("wirehall: JSON Web Key Set \"%s\" not loaded: %s%s", src->spec, why,
                       src->loaded ? "; keeping the keys loaded before" : ""));
    pfree(text);
}

bool
host_is_local(std::string_view host)
{
    for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"})
    {
        std::string_view port;

        if (host.size() < name.size() ||
            pg_strncasecmp(host.data(), name.data(), name.size()) != 0)
            continue;
        port = host.substr(name.size());
        if (port.empty())
            return true;
        if (port[0] != ':' || port.size() == 1)
            continue;
        if (port.substr(1).find_first_not_of("0123456789") == std::string_view::npos)
            return true;
    }
    return false;
}

/*
 * The URL as it may be logged: any user information (up to and including
 * the last at sign of the host part) left out.
 */
char *
url_for_log(const char *url)
{
    const char *host = strstr(url, "://") + 3;
    std::string_view part(host, strcspn(host, "/?#"));
    size_t      at = part.rfind('@');

    if (at == std::string_view::npos)
        return pstrdup(url);
    return psprintf("%.*s%s", (int) (host - url), url, host + at + 1);
}

/*
 * https:// to any host; http:// only to this machine, where nobody on the
 * way can swap the keys. User information is refused rather than sent.
 */
bool
url_acceptable(const char *url)
{
    const char *host = strstr(url, "://") + 3;
    std::string_view part(host, strcspn(host, "/?#"));

    if (part.empty() || part.find('@') != std::string_view::npos)
        return false;
    return pg_strncasecmp(url, "https://", 8) == 0 || host_is_local(part);
}


/*
 * Runs inside libcurl, so it must not raise: memory is taken without the
 * server's out-of-memory error, and a refusal (returning less than given)
 * aborts the transfer.
 */
size_t
jwks_write_cb(char *ptr, size_t size, size_t nmemb, void *userdata)
{
    FetchBody  *body = (FetchBody *) userdata;
    size_t      n = size * nmemb;

    if (n > max_text - body->len)
        return 0;
    if (body->len + n + 1 > body->cap)
    {
        size_t      cap = Max(body->cap * 2, body->len + n + 1);
        char       *grown;

        cap = Min(cap, max_text + 1);
        grown = (char *) repalloc_extended(body->data, cap, MCXT_ALLOC_NO_OOM);
        if (grown == NULL)
            return 0;
        body->data = grown;
        body->cap = cap;
    }
    memcpy(body->data + body->len, ptr, n);
    body->len += n;
    body->data[body->len] = '\0';
    return n;
}


/*
 * Gives up a transfer in flight without a verdict: the setting that named
 * its source changed, or an error is unwinding through it.
 */
void
fetch_abandon(JwksSource *src)
{
    if (src->xfer == NULL)
        return;
    curl_multi_remove_handle(jwks_multi, src->xfer);
    curl_easy_cleanup(src->xfer);
    src->xfer = NULL;
    jwks_in_flight--;
}

/*
 * Starts fetching the source's URL as a transfer of the process's multi
 * handle; false with err when it could not even start. The URL is a
 * superuser's setting, so fetching it is the point; but neither it nor a
 * redirect may lead to another scheme (file://, ...), and a redirect must
 * not downgrade to cleartext. TLS peers and host names are checked against
 * the system's trust store.
 */
bool
fetch_start(JwksSource *src, const char **err)
{
    CURL       *c;
    CURLcode    rc = CURLE_OK;

    if (!jwks_curl_ready)
    {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        {
            *err = "could not initialize libcurl";
            return false;
        }
        jwks_curl_ready = true;
    }
    if (jwks_multi == NULL && (jwks_multi = curl_multi_init()) == NULL)
    {
        *err = "could not initialize libcurl";
        return false;
    }
    if (src->hx == NULL)
        src->hx = (NorvaneHttpXfer *) MemoryContextAllocZero(jwks_cxt, sizeof(NorvaneHttpXfer));
    src->hx->errbuf[0] = '\0';
    if (src->body.data == NULL)
    {
        src->body.cap = 8192;
        src->body.data = (char *) MemoryContextAlloc(jwks_cxt, src->body.cap);
    }
    src->body.len = 0;
    src->body.data[0] = '\0';

    /* in the worker an error here must not end the loop: a failed fetch, as any other */
    c = curl_easy_init();
    if (c == NULL)
    {
        if (!jwks_loop_driven)
            ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("curl_easy_init failed"));
        *err = "curl_easy_init failed";
        return false;
    }
    if (!norvane_http_setup(c, &fetch_options, src->hx))
        rc = CURLE_BAD_FUNCTION_ARGUMENT;
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(c, CURLOPT_URL, src->spec);
    /* libcurl follows here: the URL carries no credentials to leak, and a
     * hop may only go to https */
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(c, CURLOPT_MAXREDIRS, 3L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, jwks_write_cb);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(c, CURLOPT_WRITEDATA, &src->body);
    if (rc == CURLE_OK)
        rc = curl_easy_setopt(c, CURLOPT_PRIVATE, src);
    if (rc == CURLE_OK && curl_multi_add_handle(jwks_multi, c) != CURLM_OK)
        rc = CURLE_FAILED_INIT;
    if (rc != CURLE_OK)
    {
        curl_easy_cleanup(c);
        *err = psprintf("request failed: %s",
                        norvane_http_failure(rc, src->hx));
        return false;
    }
    src->xfer = c;
    jwks_in_flight++;
    return true;
}

/* The verdict on a fetch that failed before its transfer, or has ended. */
void
fetch_finished(JwksSource *src, bool ok, const char *err)
{
    if (ok && jwks_install(src, src->body.data, &err))
    {
        src->failed = false;
        src->loaded_at = GetCurrentTimestamp();
        ereport(DEBUG1, errmsg("wirehall: fetched %d signing key%s from \"%s\"",
                               src->set.nkeys, plural(src->set.nkeys), src->spec));
    }
    else
        ereport(WARNING,
                errmsg("wirehall: could not fetch JSON Web Key Set \"%s\": %s%s", src->spec, err,
                       src->loaded ? "; keeping the keys fetched before" : ""));
    /* the answer's buffer may have grown to a megabyte: not kept between fetches */
    if (src->body.cap > 8192)
    {
        pfree(src->body.data);
        src->body.data = NULL;
        src->body.cap = 0;
    }
}

/* A transfer libcurl reports done: its outcome, then the keys or the warning. */
void
transfer_done(JwksSource *src, CURLcode rc)
{
    long        status = 0;
    const char *err = NULL;

    if (rc == CURLE_OK)
        rc = curl_easy_getinfo(src->xfer, CURLINFO_RESPONSE_CODE, &status);
    fetch_abandon(src);
    if (rc != CURLE_OK)
        err = psprintf("request failed: %s",
                       norvane_http_failure(rc, src->hx));
    else if (status != 200)
        err = psprintf("HTTP status %ld", status);
    else if (memchr(src->body.data, '\0', src->body.len) != NULL)
        err = "the response contains a NUL byte";
    fetch_finished(src, err == NULL, err);
}

/* Moves every transfer in flight as far as it goes without waiting. */
void
transfers_drive(void)
{
    int         running;
    int         left;
    CURLMsg    *msg;

    if (jwks_in_flight == 0)
        return;
    (void) curl_multi_perform(jwks_multi, &running);
    while ((msg = curl_multi_info_read(jwks_multi, &left)) != NULL)
    {
        char       *priv = NULL;

        if (msg->msg != CURLMSG_DONE)
            continue;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
        transfer_done((JwksSource *) priv, msg->data.result);
    }
}

/* Without an event loop (a backend's SQL call) the caller waits for its fetch. */
void
transfer_wait(JwksSource *src)
{
    while (src->xfer != NULL)
    {
        (void) curl_multi_poll(jwks_multi, NULL, 0, 100, NULL);
        transfers_drive();
    }
}

void
jwks_load_url(JwksSource *src, bool force)
{
    TimestampTz now = GetCurrentTimestamp();
    int         gap = src->failed ? retry_after_failure_secs : jwks_retry_secs;
    const char *err;

    if (src->xfer != NULL)
        return;
    if (src->tried_at != 0 && !TimestampDifferenceExceeds(src->tried_at, now, gap * 1000))
        return;
    if (src->loaded && !force &&
        !TimestampDifferenceExceeds(src->loaded_at, now, restapi_jwt_jwks_refresh * 1000))
        return;
    src->tried_at = now;
    if (!url_acceptable(src->spec))
    {
        /* the worker asks again by itself: not every 30 seconds for a setting's mistake */
        src->failed = true;
        ereport(WARNING,
                errmsg("wirehall: JSON Web Key Set URL \"%s\" must use https:// without user "
                       "info (http:// only for localhost)", url_for_log(src->spec)));
        return;
    }

    src->failed = true;
    if (!fetch_start(src, &err))
    {
        fetch_finished(src, false, err);
        return;
    }
    if (!jwks_loop_driven)
    {
        PG_TRY();
        {
            transfer_wait(src);
        }
        PG_CATCH();
        {
            fetch_abandon(src);
            PG_RE_THROW();
        }
        PG_END_TRY();
    }
}

bool
absolute_path(const char *p)
{
    if (p[0] == '/' || p[0] == '\\')
        return true;
    return ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
        p[1] == ':' && (p[2] == '/' || p[2] == '\\');
}

/* Rebuilds the sources from scratch whenever wirehall.jwt_jwks changed. */
void
jwks_sync(void)
{
    const char *setting = restapi_jwt_jwks != NULL ? restapi_jwt_jwks : "";
    MemoryContext old;
    char       *copy;
    char       *spec;
    int         n = 0;
    JwksSource *sources;

    if (jwks_spec != NULL && strcmp(jwks_spec, setting) == 0)
        return;

    if (jwks_cxt == NULL)
        jwks_cxt = AllocSetContextCreate(TopMemoryContext, "wirehall JWKS",
                                         ALLOCSET_SMALL_SIZES);
    for (int i = 0; i < jwks_nsources; i++)
    {
        fetch_abandon(&jwks_sources[i]);
        restapi_jwks_free(&jwks_sources[i].set);
    }
    jwks_sources = NULL;
    jwks_nsources = 0;
    jwks_spec = NULL;
    MemoryContextReset(jwks_cxt);

    old = MemoryContextSwitchTo(jwks_cxt);
    spec = pstrdup(setting);
    copy = pstrdup(setting);
    for (char *tok = strtok(copy, list_separators); tok != NULL;
         tok = strtok(NULL, list_separators))
        n++;
    sources = (JwksSource *) palloc0(Max(n, 1) * sizeof(JwksSource));
    strcpy(copy, setting);
    n = 0;
    for (char *tok = strtok(copy, list_separators); tok != NULL;
         tok = strtok(NULL, list_separators))
    {
        JwksSource *src = &sources[n++];

        src->url = pg_strncasecmp(tok, "https://", 8) == 0 ||
            pg_strncasecmp(tok, "http://", 7) == 0;
        src->spec = src->url || absolute_path(tok) ? tok : psprintf("%s/%s", DataDir, tok);
        src->set.cxt = jwks_cxt;
        src->mtime = 0;
        src->size = -1;
    }
    MemoryContextSwitchTo(old);

    jwks_sources = sources;
    jwks_nsources = n;
    jwks_spec = spec;
}


}   // namespace

void
restapi_jwks_define_gucs(void)
{
    DefineCustomStringVariable("wirehall.jwt_jwks",
                               "JSON Web Key Sets with the public keys of RS256/ES256 tokens: "
                               "files or https:// URLs, comma-separated.",
                               "Files are re-read when they change; URLs are fetched every "
                               "wirehall.jwt_jwks_refresh and when a token names an unknown "
                               "key.  Relative paths are relative to the data directory.",
                               &restapi_jwt_jwks, "", PGC_SIGHUP, GUC_SUPERUSER_ONLY,
                               NULL, NULL, NULL);
    DefineCustomStringVariable("wirehall.jwt_issuers",
                               "Accepted \"iss\" claims of RS256/ES256 tokens "
                               "(comma-separated); \"*\" accepts any.",
                               "Required when wirehall.jwt_jwks is set: public keys of an "
                               "identity provider may sign tokens for other applications too.",
                               &restapi_jwt_issuers, "", PGC_SIGHUP, GUC_LIST_INPUT,
                               NULL, NULL, NULL);
    DefineCustomIntVariable("wirehall.jwt_jwks_refresh",
                            "How often JSON Web Key Set URLs are fetched again.", NULL,
                            &restapi_jwt_jwks_refresh, 600, 60, 86400, PGC_SIGHUP, GUC_UNIT_S,
                            NULL, NULL, NULL);
    /* Hidden like the server's own developer options; tests set it low. */
    DefineCustomIntVariable("wirehall.jwks_retry_interval",
                            "Least time between two fetches of one JSON Web Key Set URL "
                            "when a token names an unknown key.", NULL,
                            &jwks_retry_secs, 30, 1, 3600, PGC_SIGHUP,
                            GUC_UNIT_S | GUC_NOT_IN_SAMPLE | GUC_NO_SHOW_ALL | GUC_SUPERUSER_ONLY,
                            NULL, NULL, NULL);
}

bool
restapi_jwks_configured(void)
{
    return restapi_jwt_jwks != NULL && restapi_jwt_jwks[0] != '\0';
}

long
restapi_jwks_tick(void)
{
    static MemoryContext tick_cxt = NULL;
    MemoryContext old;
    long        wait = -1;

    jwks_loop_driven = true;
    if (!restapi_jwks_configured() && jwks_nsources == 0)
        return -1;
    if (tick_cxt == NULL)
        tick_cxt = AllocSetContextCreate(TopMemoryContext, "wirehall JWKS tick",
                                         ALLOCSET_SMALL_SIZES);
    old = MemoryContextSwitchTo(tick_cxt);

    /*
     * Nothing raised here may reach the loop, which would end the worker: a
     * failure (memory, mostly) costs this round's fetches and is logged.
     */
    PG_TRY();
    {
        jwks_sync();
        /* keys for the first token, before any token asks */
        for (int i = 0; i < jwks_nsources; i++)
            if (jwks_sources[i].url && !jwks_sources[i].loaded)
                jwks_load_url(&jwks_sources[i], false);
        transfers_drive();
    }
    PG_CATCH();
    {
        MemoryContextSwitchTo(old);
        EmitErrorReport();
        FlushErrorState();
        for (int i = 0; i < jwks_nsources; i++)
            fetch_abandon(&jwks_sources[i]);
    }
    PG_END_TRY();
    MemoryContextSwitchTo(old);
    MemoryContextReset(tick_cxt);
    if (jwks_in_flight > 0)
    {
        long        curl_ms = -1;

        (void) curl_multi_timeout(jwks_multi, &curl_ms);
        wait = curl_ms >= 0 && curl_ms < transfer_poll_ms ? curl_ms : transfer_poll_ms;
    }
    return wait;
}

bool
restapi_jwks_verify_configured(int alg, const char *kid, const char *msg, int msglen,
                               const uint8 *sig, int siglen, const char **err)
{
    int         candidates = 0;
    bool        any_url = false;

    jwks_sync();
    for (int i = 0; i < jwks_nsources; i++)
    {
        JwksSource *src = &jwks_sources[i];

        if (src->url)
        {
            /* in the worker only asks for a refresh that is due: these keys judge now */
            any_url = true;
            jwks_load_url(src, false);
        }
        else
            jwks_check_file(src);
        if (restapi_jwks_verify(&src->set, alg, kid, msg, msglen, sig, siglen, &candidates))
            return true;
    }

    /*
     * No key known to us fits the token: a provider that rotated its keys
     * publishes the new one before using it, so ask again (throttled). The
     * worker's fetch serves later tokens; a backend waits for it and tries.
     */
    if (candidates == 0 && any_url)
    {
        for (int i = 0; i < jwks_nsources; i++)
        {
            JwksSource *src = &jwks_sources[i];

            if (!src->url)
                continue;
            jwks_load_url(src, true);
            if (!jwks_loop_driven &&
                restapi_jwks_verify(&src->set, alg, kid, msg, msglen, sig, siglen, &candidates))
                return true;
        }
    }
    *err = candidates > 0 ? msg_invalid_sig
        : "no JWT signing key matches the token (see wirehall.jwt_jwks)";
    return false;
}

bool
restapi_jwt_issuer_ok(const char *iss, int len)
{
    char       *copy;
    bool        ok = false;

    if (restapi_jwt_issuers == NULL || restapi_jwt_issuers[0] == '\0')
        return false;
    copy = pstrdup(restapi_jwt_issuers);
    for (char *tok = strtok(copy, list_separators); tok != NULL && !ok;
         tok = strtok(NULL, list_separators))
    {
        if (strcmp(tok, "*") == 0)
            ok = true;
        else if (iss != NULL && strlen(tok) == (size_t) len && memcmp(tok, iss, len) == 0)
            ok = true;
    }
    pfree(copy);
    return ok;
}

/*
 * wirehall_jwt_verify_jwks(token text, jwks jsonb): STRICT. Only the given
 * key set counts; no setting but the leeway of the time checks is read, and
 * no issuer, audience or role is checked.
 */
extern "C" Datum
wirehall_jwt_verify_jwks(PG_FUNCTION_ARGS)
{
    char       *token = text_to_cstring(PG_GETARG_TEXT_PP(0));
    Jsonb      *jwks = PG_GETARG_JSONB_P(1);
    RestApiJwtParts parts;
    RestApiJwkSet set;
    const char *err = NULL;
    char       *text;
    volatile bool parsed = false;
    volatile bool verified = false;
    int         candidates = 0;

    if (!restapi_jwt_split(token, &parts, &err))
        ereport(ERROR, errcode(ERRCODE_INVALID_AUTHORIZATION_SPECIFICATION),
                errmsg("%s", err));
    if (parts.alg != RESTAPI_JWT_ALG_RS256 && parts.alg != RESTAPI_JWT_ALG_ES256)
        ereport(ERROR, errcode(ERRCODE_INVALID_AUTHORIZATION_SPECIFICATION),
                errmsg("unsupported JWT algorithm (RS256 or ES256 required)"));

    text = JsonbToCString(NULL, &jwks->root, VARSIZE(jwks));
    memset(&set, 0, sizeof(set));
    set.cxt = CurrentMemoryContext;
    PG_TRY();
    {
        parsed = restapi_jwks_parse(text, &set, &err);
        if (parsed)
            verified = restapi_jwks_verify(&set, parts.alg, parts.kid, token, parts.signed_len,
                                           parts.sig, parts.siglen, &candidates);
    }
    PG_FINALLY();
    {
        restapi_jwks_free(&set);
    }
    PG_END_TRY();

    if (!parsed)
        ereport(ERROR, errcode(ERRCODE_INVALID_PARAMETER_VALUE), errmsg("%s", err));
    if (!verified)
        ereport(ERROR, errcode(ERRCODE_INVALID_AUTHORIZATION_SPECIFICATION),
                errmsg("%s", candidates > 0 ? msg_invalid_sig
                       : "no key of the JSON Web Key Set matches the token"));
    if (!restapi_jwt_check_times(parts.payload, &err))
        ereport(ERROR, errcode(ERRCODE_INVALID_AUTHORIZATION_SPECIFICATION),
                errmsg("%s", err));
    PG_RETURN_JSONB_P(parts.payload);
}
