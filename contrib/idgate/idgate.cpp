/*
 * idgate.cpp: module initialisation, the mail outbox worker, and the two
 * network functions of the authentication helpers (SMTP submission and one
 * HTTP request) with their probes.
 *
 * The worker only supplies a schedule, a transaction and a role switch; what
 * is delivered and how is decided by auth.process_outbox() in SQL. The
 * network functions run synchronously in the calling backend with a client
 * handle of their own, and must never leave a handle or list allocated when
 * an error leaves them, nor show credentials or query strings of a URL in a
 * message.
 */
#include <cstdio>
#include <cstring>
#include <ctime>

#include <curl/curl.h>

#include "norvane/module_magic.h"
#include "norvane/worker_loop.h"
#include "norvane/http_client.h"
#include "norvane/log_redact.h"

extern "C" {
#include "postgres.h"

#include "access/htup_details.h"
#include "access/xact.h"
#include "catalog/pg_type.h"
#include "common/base64.h"
#include "executor/spi.h"
#include "fmgr.h"
#include "funcapi.h"
#include "mb/pg_wchar.h"
#include "miscadmin.h"
#include "pgstat.h"
#include "postmaster/bgworker.h"
#include "postmaster/interrupt.h"
#include "storage/ipc.h"
#include "storage/latch.h"
#include "tcop/tcopprot.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/guc.h"
#include "utils/snapmgr.h"
#include "utils/timestamp.h"
#include "utils/wait_event.h"

NORVANE_MODULE_MAGIC;

PGDLLEXPORT void _PG_init(void);
PGDLLEXPORT void idgate_worker_main(Datum main_arg);

PG_FUNCTION_INFO_V1(idgate_have_curl);
PG_FUNCTION_INFO_V1(idgate_smtp_send);
PG_FUNCTION_INFO_V1(idgate_http_fetch);
}

static char *idgate_database = NULL;
static int  idgate_mail_interval = 5;
static char *idgate_ssl_ca_file = NULL;

#define IDGATE_FETCH_LIMIT 1048576

/* ------------------------------------------------------------------------
 * Module initialisation
 * ------------------------------------------------------------------------ */

extern "C" void
_PG_init(void)
{
    DefineCustomStringVariable("idgate.database",
                               "Database whose auth.email_outbox the idgate mail worker delivers.",
                               "Read when the worker starts.",
                               &idgate_database, "postgres", PGC_SIGHUP, 0,
                               NULL, NULL, NULL);
    DefineCustomIntVariable("idgate.mail_interval",
                            "Seconds between mail outbox runs of the idgate worker; 0 pauses it.",
                            NULL, &idgate_mail_interval, 5, 0, 3600, PGC_SIGHUP,
                            GUC_UNIT_S, NULL, NULL, NULL);
    /*
     * Peers of the SMTP and HTTP functions are verified against the system's
     * trust store; a deployment with a private CA names it here instead of
     * turning verification off.
     */
    DefineCustomStringVariable("idgate.ssl_ca_file",
                               "File of CA certificates trusted for SMTP and HTTPS peers in addition to the system's.",
                               NULL, &idgate_ssl_ca_file, "", PGC_SIGHUP, GUC_SUPERUSER_ONLY,
                               NULL, NULL, NULL);

    /*
     * Passwords, tokens, relay passwords and signing keys pass through the
     * authentication service's functions as arguments: a failed call's
     * statement and context must not carry them into the log.
     */
    norvane_log_redact_install();

    if (!process_shared_preload_libraries_in_progress)
        return;

    MarkGUCPrefixReserved("idgate");
    if (IsBinaryUpgrade)
        return;

    norvane_worker_register("idgate", "idgate_worker_main", "idgate mail worker", "idgate", 10);
}

/* ------------------------------------------------------------------------
 * Mail outbox worker
 * ------------------------------------------------------------------------ */

static void
process_outbox(void *arg)
{
    (void) arg;
    SPI_execute("SELECT auth.process_outbox()", false, 1);
}

/*
 * One delivery run. A failure is the loop's to report and recover from; the
 * outbox runs as auth_admin in the security context that refuses SET ROLE and
 * RESET ROLE, so nothing auth_admin can change reaches the worker's rights.
 */
static void
deliver_once(void)
{
    if (idgate_mail_interval == 0)
        return;
    norvane_worker_begin("idgate: mail outbox");
    int ret = SPI_execute("SELECT 1 FROM pg_catalog.pg_extension WHERE extname = 'idgate'",
                          true, 1);
    if (ret == SPI_OK_SELECT && SPI_processed == 1)
    {
        Oid admin = norvane_worker_role_oid("auth_admin");

        if (!OidIsValid(admin))
            ereport(ERROR, (errcode(ERRCODE_UNDEFINED_OBJECT),
                            errmsg("role \"auth_admin\" does not exist")));
        norvane_worker_as_role(admin, process_outbox, NULL);
    }
    norvane_worker_commit();
}

static const char *
worker_database(void)
{
    return idgate_database;
}

/* A paused worker still wakes now and then; reloads wake it at once. */
static int
worker_interval(void)
{
    return idgate_mail_interval > 0 ? idgate_mail_interval * 1000 : 60000;
}

static void
worker_started(void)
{
    elog(LOG, "idgate: mail worker started for database \"%s\"", idgate_database);
}

extern "C" void
idgate_worker_main(Datum main_arg)
{
    static const NorvaneWorker w = {
        .name = "idgate",
        .wait_event = "IdgateMail",
        .database = worker_database,
        .interval_ms = worker_interval,
        .cycle = deliver_once,
        .reloaded = NULL,
        .started = worker_started,
    };

    (void) main_arg;
    norvane_worker_run(&w);
}

/* ------------------------------------------------------------------------
 * Probes
 * ------------------------------------------------------------------------ */

extern "C" Datum
idgate_have_curl(PG_FUNCTION_ARGS)
{
    PG_RETURN_BOOL(true);
}

/* ------------------------------------------------------------------------
 * Shared pieces of the network functions
 * ------------------------------------------------------------------------ */

static bool curl_ready = false;

static void
ensure_curl(void)
{
    if (curl_ready)
        return;
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("could not initialize libcurl")));
    curl_ready = true;
}

/*
 * The shared client's set-up for one transfer: the caller's time limit (at
 * least 100 ms, connecting within 10 s of it), the protocols the function
 * speaks, the private CA trusted besides the system's, and cancellation
 * through the backend's interrupts.
 */
static NorvaneHttpOptions
transfer_options(int timeout_ms, const char *protocols, const char *user_agent)
{
    NorvaneHttpOptions o;

    memset(&o, 0, sizeof(o));
    o.protocols = protocols;
    o.timeout_ms = timeout_ms < 100 ? 100 : timeout_ms;
    o.connect_timeout_ms = timeout_ms <= 100 ? 100 : (timeout_ms < 10000 ? timeout_ms : 10000);
    o.ca_file = idgate_ssl_ca_file;
    o.user_agent = user_agent;
    return o;
}

static void
setup_transfer(CURL *h, const NorvaneHttpOptions *o, NorvaneHttpXfer *x)
{
    if (!norvane_http_setup(h, o, x))
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("could not set up the transfer")));
}

static bool
prefix_ci(const char *s, const char *prefix)
{
    return pg_strncasecmp(s, prefix, strlen(prefix)) == 0;
}

static void
check_header_safe(const char *value, const char *what)
{
    if (strpbrk(value, "\r\n") != NULL)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("%s must not contain line breaks", what)));
}

/*
 * A URL as it may appear in a message: user information and everything from
 * the query or fragment on are credentials or tokens often enough that they
 * never reach a log.
 */
static char *
redact_url(const char *url)
{
    return norvane_http_redacted(url, true);
}

/* ------------------------------------------------------------------------
 * idgate_smtp_send
 * ------------------------------------------------------------------------ */

struct ReadBuf
{
    const char *data;
    size_t      len;
    size_t      pos;
};

static size_t
read_cb(char *dest, size_t size, size_t nmemb, void *userp)
{
    ReadBuf    *rb = (ReadBuf *) userp;
    size_t      want = size * nmemb;
    size_t      left = rb->len - rb->pos;
    size_t      n = want < left ? want : left;

    memcpy(dest, rb->data + rb->pos, n);
    rb->pos += n;
    return n;
}

static void
check_address(const char *addr, const char *what)
{
    size_t      len = strlen(addr);
    const char *at = strchr(addr, '@');

    if (len == 0 || len > 320 || at == NULL || at == addr || at[1] == '\0' ||
        strpbrk(addr, " \t\r\n<>,;\"()") != NULL)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("invalid %s address", what)));
}

static bool
is_ascii(const char *s)
{
    for (; *s; s++)
        if ((unsigned char) *s >= 0x80)
            return false;
    return true;
}

static void
append_b64(StringInfo buf, const char *src, int len)
{
    int need = pg_b64_enc_len(len);

    enlargeStringInfo(buf, need + 1);
    int n = pg_b64_encode((const uint8 *) src, len, buf->data + buf->len, need);
    if (n < 0)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("could not encode base64")));
    buf->len += n;
    buf->data[buf->len] = '\0';
}

/*
 * Bytes of UTF-8 text per encoded word: 39 bytes give 52 Base64 characters,
 * a 64-character word, so that even "Subject: " and the word stay within the
 * 76 characters a line holding encoded words may have.
 */
#define ENCODED_WORD_BYTES 39

/*
 * Header text: ASCII as it is, anything else as RFC 2047 encoded words of
 * bounded length, folded onto continuation lines and never splitting a
 * UTF-8 character, so that no receiving agent has to cope with a word longer
 * than the standard allows.
 */
static void
append_header_text(StringInfo buf, const char *value)
{
    if (is_ascii(value))
    {
        appendStringInfoString(buf, value);
        return;
    }

    const char *p = value;
    const char *end = value + strlen(value);
    bool        first = true;

    while (p < end)
    {
        const char *q = p;
        while (q < end)
        {
            int clen = pg_utf_mblen((const unsigned char *) q);
            if (clen < 1)
                clen = 1;
            if (q + clen > end)
                clen = end - q;
            if ((q - p) + clen > ENCODED_WORD_BYTES && q > p)
                break;
            q += clen;
        }
        if (!first)
            appendStringInfoString(buf, "\r\n ");
        appendStringInfoString(buf, "=?UTF-8?B?");
        append_b64(buf, p, (int) (q - p));
        appendStringInfoString(buf, "?=");
        first = false;
        p = q;
    }
}

/*
 * A display name with address punctuation in it ("Support <a@b>, x") would
 * otherwise be read as more addresses or another sender: such an ASCII name
 * goes out as one quoted string.
 */
static void
append_display_name(StringInfo buf, const char *name)
{
    if (!is_ascii(name) || strpbrk(name, "()<>[]:;@\\,.\"") == NULL)
    {
        append_header_text(buf, name);
        return;
    }
    appendStringInfoChar(buf, '"');
    for (const char *p = name; *p; p++)
    {
        if (*p == '"' || *p == '\\')
            appendStringInfoChar(buf, '\\');
        appendStringInfoChar(buf, *p);
    }
    appendStringInfoChar(buf, '"');
}

static void
append_b64_body(StringInfo buf, const char *value)
{
    int len = (int) strlen(value);

    if (len == 0)
        return;

    StringInfoData enc;
    initStringInfo(&enc);
    append_b64(&enc, value, len);
    for (int i = 0; i < enc.len; i += 76)
    {
        int n = enc.len - i < 76 ? enc.len - i : 76;
        appendBinaryStringInfo(buf, enc.data + i, n);
        appendStringInfoString(buf, "\r\n");
    }
    pfree(enc.data);
}

static char *
text_arg(FunctionCallInfo fcinfo, int n, const char *dflt)
{
    if (PG_ARGISNULL(n))
        return dflt ? pstrdup(dflt) : NULL;
    return text_to_cstring(PG_GETARG_TEXT_PP(n));
}

extern "C" Datum
idgate_smtp_send(PG_FUNCTION_ARGS)
{
    time_t      now = time(NULL);

    if (PG_ARGISNULL(0) || PG_ARGISNULL(4) || PG_ARGISNULL(6) || PG_ARGISNULL(7))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                        errmsg("url, from_addr, to_addr and subject are required")));

    char *url = text_arg(fcinfo, 0, NULL);
    char *username = text_arg(fcinfo, 1, "");
    char *password = text_arg(fcinfo, 2, "");
    char *tls = text_arg(fcinfo, 3, "try");
    char *from_addr = text_arg(fcinfo, 4, NULL);
    char *from_name = text_arg(fcinfo, 5, "");
    char *to_addr = text_arg(fcinfo, 6, NULL);
    char *subject = text_arg(fcinfo, 7, NULL);
    char *html = text_arg(fcinfo, 8, NULL);
    char *plain = text_arg(fcinfo, 9, NULL);
    int   timeout_ms = PG_ARGISNULL(10) ? 30000 : PG_GETARG_INT32(10);

    bool smtps = prefix_ci(url, "smtps://");
    if (!smtps && !prefix_ci(url, "smtp://"))
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("SMTP URL must start with smtp:// or smtps://")));

    /*
     * An unknown TLS mode used to mean no TLS at all, so a typo sent mail
     * and passwords in clear: only the three known modes are accepted.
     */
    curl_usessl use_ssl;
    if (strcmp(tls, "require") == 0)
        use_ssl = CURLUSESSL_ALL;
    else if (strcmp(tls, "try") == 0)
        use_ssl = CURLUSESSL_TRY;
    else if (strcmp(tls, "none") == 0)
        use_ssl = CURLUSESSL_NONE;
    else
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("invalid tls mode \"%s\"", tls),
                        errhint("Use \"require\", \"try\" or \"none\".")));

    /*
     * "try" falls back to plain text when a man in the middle strips the
     * STARTTLS offer; with a login that would hand over the password, so a
     * login needs TLS unless the caller asked for none in so many words.
     */
    if (username[0] != '\0' && use_ssl == CURLUSESSL_TRY)
        use_ssl = CURLUSESSL_ALL;

    check_address(from_addr, "sender");
    check_address(to_addr, "recipient");
    check_header_safe(from_name, "sender name");
    check_header_safe(subject, "subject");
    if (html == NULL && plain == NULL)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("a message needs an HTML or a text body")));

    unsigned char rnd[16];
    char        token[33];
    if (!pg_strong_random(rnd, sizeof(rnd)))
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("could not generate random bytes")));
    for (int i = 0; i < 16; i++)
        snprintf(token + 2 * i, 3, "%02x", rnd[i]);

    char *boundary = psprintf("=_idgate_%s", token);
    char *message_id = psprintf("<%s@%s>", token, strchr(from_addr, '@') + 1);

    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm   tmv;
    gmtime_r(&now, &tmv);
    char *date = psprintf("%s, %02d %s %04d %02d:%02d:%02d +0000",
                          days[tmv.tm_wday], tmv.tm_mday, months[tmv.tm_mon],
                          tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);

    StringInfoData msg;
    initStringInfo(&msg);
    appendStringInfo(&msg, "Date: %s\r\n", date);
    appendStringInfoString(&msg, "From: ");
    if (from_name[0] != '\0')
    {
        append_display_name(&msg, from_name);
        appendStringInfo(&msg, " <%s>\r\n", from_addr);
    }
    else
        appendStringInfo(&msg, "<%s>\r\n", from_addr);
    appendStringInfo(&msg, "To: <%s>\r\n", to_addr);
    appendStringInfoString(&msg, "Subject: ");
    append_header_text(&msg, subject);
    appendStringInfo(&msg, "\r\nMessage-ID: %s\r\nMIME-Version: 1.0\r\n", message_id);
    appendStringInfo(&msg, "Content-Type: multipart/alternative; boundary=\"%s\"\r\n\r\n", boundary);
    if (plain != NULL)
    {
        appendStringInfo(&msg, "--%s\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                         "Content-Transfer-Encoding: base64\r\n\r\n", boundary);
        append_b64_body(&msg, plain);
    }
    if (html != NULL)
    {
        appendStringInfo(&msg, "--%s\r\nContent-Type: text/html; charset=UTF-8\r\n"
                         "Content-Transfer-Encoding: base64\r\n\r\n", boundary);
        append_b64_body(&msg, html);
    }
    appendStringInfo(&msg, "--%s--\r\n", boundary);

    ensure_curl();

    char       *sender = psprintf("<%s>", from_addr);
    char       *rcpt = psprintf("<%s>", to_addr);
    NorvaneHttpOptions opts = transfer_options(timeout_ms, "smtp,smtps", NULL);
    NorvaneHttpXfer xfer;
    ReadBuf     rb = {msg.data, (size_t) msg.len, 0};
    CURL       *volatile h = NULL;
    struct curl_slist *volatile rcpts = NULL;
    CURLcode    rc = CURLE_OK;

    xfer.errbuf[0] = '\0';
    PG_TRY();
    {
        h = curl_easy_init();
        if (h == NULL)
            ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("curl_easy_init failed")));
        rcpts = curl_slist_append(NULL, rcpt);
        if (rcpts == NULL)
            ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));

        setup_transfer(h, &opts, &xfer);
        curl_easy_setopt(h, CURLOPT_URL, url);
        if (username[0] != '\0')
        {
            curl_easy_setopt(h, CURLOPT_USERNAME, username);
            curl_easy_setopt(h, CURLOPT_PASSWORD, password);
        }
        if (!smtps)
            curl_easy_setopt(h, CURLOPT_USE_SSL, (long) use_ssl);
        curl_easy_setopt(h, CURLOPT_MAIL_FROM, sender);
        curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpts);
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, read_cb);
        curl_easy_setopt(h, CURLOPT_READDATA, &rb);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, (curl_off_t) msg.len);

        rc = curl_easy_perform(h);
    }
    PG_CATCH();
    {
        curl_slist_free_all(rcpts);
        curl_easy_cleanup(h);
        PG_RE_THROW();
    }
    PG_END_TRY();
    curl_slist_free_all(rcpts);
    curl_easy_cleanup(h);
    CHECK_FOR_INTERRUPTS();

    if (rc != CURLE_OK)
        ereport(ERROR, (errcode(ERRCODE_CONNECTION_FAILURE),
                        errmsg("SMTP delivery failed: %s", norvane_http_failure(rc, &xfer))));

    PG_RETURN_TEXT_P(cstring_to_text(message_id));
}

/* ------------------------------------------------------------------------
 * idgate_http_fetch
 * ------------------------------------------------------------------------ */

extern "C" Datum
idgate_http_fetch(PG_FUNCTION_ARGS)
{
    char       *body = text_arg(fcinfo, 3, NULL);
    int         timeout_ms = PG_ARGISNULL(4) ? 10000 : PG_GETARG_INT32(4);

    if (PG_ARGISNULL(0) || PG_ARGISNULL(1))
        ereport(ERROR, (errcode(ERRCODE_NULL_VALUE_NOT_ALLOWED),
                        errmsg("method and url are required")));
    char *method = text_arg(fcinfo, 0, NULL);
    char *url = text_arg(fcinfo, 1, NULL);

    if (!prefix_ci(url, "http://") && !prefix_ci(url, "https://"))
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("only http and https URLs are allowed")));
    check_header_safe(method, "method");

    TupleDesc   tupdesc;
    if (get_call_result_type(fcinfo, NULL, &tupdesc) != TYPEFUNC_COMPOSITE)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("return type must be a row type")));
    tupdesc = BlessTupleDesc(tupdesc);

    /* Header lines are checked before anything is allocated outside palloc. */
    int         nheaders = 0;
    char      **header_lines = NULL;
    if (!PG_ARGISNULL(2))
    {
        Datum      *elems;
        bool       *nulls;
        int         n;
        deconstruct_array_builtin(PG_GETARG_ARRAYTYPE_P(2), TEXTOID, &elems, &nulls, &n);
        header_lines = (char **) palloc0(sizeof(char *) * (n + 1));
        for (int i = 0; i < n; i++)
        {
            if (nulls[i])
                continue;
            char *line = TextDatumGetCString(elems[i]);
            check_header_safe(line, "header");
            header_lines[nheaders++] = line;
        }
    }

    ensure_curl();

    NorvaneHttpOptions opts = transfer_options(timeout_ms, "http,https", "idgate");
    NorvaneHttpXfer xfer;
    /* malloc'd by the transfer, which must not raise: freed below */
    NorvaneHttpBuf wb;
    CURL       *volatile h = NULL;
    struct curl_slist *volatile hdrs = NULL;
    CURLcode    rc = CURLE_OK;
    long        status = 0;

    xfer.errbuf[0] = '\0';
    memset(&wb, 0, sizeof(wb));
    wb.limit = IDGATE_FETCH_LIMIT;

    PG_TRY();
    {
        h = curl_easy_init();
        if (h == NULL)
            ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("curl_easy_init failed")));
        for (int i = 0; i <= nheaders; i++)
        {
            struct curl_slist *next =
                curl_slist_append(hdrs, i < nheaders ? header_lines[i] : "Expect:");
            if (next == NULL)
                ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
            hdrs = next;
        }

        setup_transfer(h, &opts, &xfer);
        curl_easy_setopt(h, CURLOPT_URL, url);
        if (body != NULL)
        {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) strlen(body));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body);
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
        }
        else if (pg_strcasecmp(method, "GET") == 0)
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        else if (pg_strcasecmp(method, "HEAD") == 0)
        {
            /* a HEAD answer has no body to wait for */
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
        }
        else
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, norvane_http_write_cb);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &wb);

        rc = curl_easy_perform(h);
        if (rc == CURLE_OK)
            curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    }
    PG_CATCH();
    {
        curl_slist_free_all(hdrs);
        curl_easy_cleanup(h);
        norvane_http_buf_free(&wb);
        PG_RE_THROW();
    }
    PG_END_TRY();
    curl_slist_free_all(hdrs);
    curl_easy_cleanup(h);

    /* the response moves into palloc'd memory before anything can raise */
    StringInfoData got;
    bool        overflow = wb.too_large;
    bool        oom = wb.out_of_memory;

    initStringInfo(&got);
    if (wb.len > 0)
        appendBinaryStringInfo(&got, wb.data, (int) wb.len);
    norvane_http_buf_free(&wb);
    CHECK_FOR_INTERRUPTS();

    if (overflow)
        ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                        errmsg("HTTP response from %s exceeds 1 MB", redact_url(url))));
    if (oom)
        ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
    if (rc != CURLE_OK)
        ereport(ERROR, (errcode(ERRCODE_CONNECTION_FAILURE),
                        errmsg("HTTP request to %s failed: %s", redact_url(url),
                               norvane_http_failure(rc, &xfer))));

    /*
     * The body becomes text: bytes that are not valid in the database
     * encoding (a NUL among them) are refused rather than cut or stored
     * broken.
     */
    pg_verify_mbstr(GetDatabaseEncoding(), got.data, got.len, false);

    Datum       values[2];
    bool        nulls[2] = {false, false};
    values[0] = Int32GetDatum((int32) status);
    values[1] = PointerGetDatum(cstring_to_text_with_len(got.data, got.len));
    PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(tupdesc, values, nulls)));
}
