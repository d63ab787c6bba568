/*
 * norvane/http_client.h: the one outbound HTTP client set-up every
 * deliverable shares over libcurl (link norvane_http).
 *
 * libcurl runs our callbacks from inside curl_easy_perform(), which must
 * never be left by a longjmp: nothing here raises a server error and no
 * callback allocates with palloc. The callers check interrupts, report
 * failures and free what they own after the transfer has returned.
 *
 * What each transfer gets from norvane_http_setup(): no signals, only the
 * protocols named, a connect and a total time-out, a response byte cap, a
 * CA file trusted besides the system's, libcurl's own redirect following
 * off (redirects are the caller's, hop by hop: norvane_http_redirect()), and
 * a progress callback that ends the transfer as soon as the backend is asked
 * to cancel (query cancel, statement_timeout) or to terminate.
 *
 * Declared with C linkage whether included inside extern "C" or not.
 */
#ifndef NORVANE_HTTP_CLIENT_H
#define NORVANE_HTTP_CLIENT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <curl/curl.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A response part kept in malloc'd memory, never beyond its limit. */
typedef struct NorvaneHttpBuf
{
    char       *data;           /* NUL-terminated; NULL until something came */
    size_t      len;
    size_t      cap;
    size_t      limit;          /* bytes allowed; 0 = unlimited */
    bool        too_large;      /* the limit ended the transfer */
    bool        out_of_memory;  /* malloc failed: the transfer ended */
} NorvaneHttpBuf;

/* Appends; false (and the flag set) when over the limit or out of memory. */
extern bool norvane_http_buf_append(NorvaneHttpBuf *b, const char *p, size_t n);
extern void norvane_http_buf_reset(NorvaneHttpBuf *b);
extern void norvane_http_buf_free(NorvaneHttpBuf *b);

/* CURLOPT_WRITEFUNCTION into the NorvaneHttpBuf given as WRITEDATA. */
extern size_t norvane_http_write_cb(char *p, size_t size, size_t nmemb, void *buf);

/*
 * CURLOPT_HEADERFUNCTION into the NorvaneHttpBuf given as HEADERDATA: keeps
 * only the last response's header block (informational 1xx blocks and
 * earlier hops go).
 */
extern size_t norvane_http_header_cb(char *p, size_t size, size_t nmemb, void *buf);

/* Which redirects a caller follows. */
typedef enum NorvaneHttpRedirects
{
    NORVANE_HTTP_REDIRECT_NONE,     /* a 3xx is the answer */
    NORVANE_HTTP_REDIRECT_FOLLOW,   /* each hop checked by the caller's allow rule */
} NorvaneHttpRedirects;

typedef struct NorvaneHttpOptions
{
    const char *protocols;      /* e.g. "http,https"; NULL = "http,https" */
    long        connect_timeout_ms; /* 0 = libcurl's default */
    long        timeout_ms;     /* whole transfer; 0 = none */
    long        low_speed_time_s;   /* with low_speed_limit: give up on a stalled peer */
    long        low_speed_limit;
    int64_t     max_bytes;      /* refuse a declared larger body; 0 = no cap */
    const char *ca_file;        /* trusted besides the system's; NULL or "" = none */
    const char *user_agent;     /* NULL = none */
    /* ends the transfer when true; NULL = the backend's cancel/terminate */
    bool        (*cancel) (void *arg);
    void       *cancel_arg;
} NorvaneHttpOptions;

/* The state the progress callback writes; lives as long as the transfer. */
typedef struct NorvaneHttpXfer
{
    const NorvaneHttpOptions *opts;
    bool        interrupted;    /* the cancel rule ended the transfer */
    char        errbuf[CURL_ERROR_SIZE];
} NorvaneHttpXfer;

/*
 * Applies the options to h (after curl_easy_reset or on a new handle) and
 * points the progress callback and error buffer at x. Never raises; returns
 * false when libcurl refused an option (e.g. an unknown protocol name).
 */
extern bool norvane_http_setup(CURL *h, const NorvaneHttpOptions *o, NorvaneHttpXfer *x);

/* True when the backend has a cancel or termination pending. */
extern bool norvane_http_backend_interrupted(void);

/* libcurl's message for a failed transfer: the error buffer or the code's. */
extern const char *norvane_http_failure(CURLcode rc, const NorvaneHttpXfer *x);

/*
 * One redirect hop: resolves location against from into *to (malloc'd,
 * caller frees with curl_free) and tells whether the origin (scheme, host,
 * port) changed, in which case the caller drops credentials (Authorization,
 * Cookie, Proxy-Authorization, user and password). False when the location
 * is not a valid URL.
 */
extern bool norvane_http_redirect(const char *from, const char *location, char **to,
                                  bool *origin_changed);

/*
 * Appends a header line to *list; when libcurl cannot, frees the whole list,
 * sets *list to NULL and returns false (a list missing a line is never
 * sent). Build every line first: an error raised between appends would
 * leave the list behind.
 */
extern bool norvane_http_header_add(struct curl_slist **list, const char *line);

/* Whether a request header carries credentials that stay with one origin. */
extern bool norvane_http_is_credential_header(const char *name, size_t len);

/*
 * A URL as it may appear in a message, written into out (at most outlen
 * bytes, always terminated): user information removed, and with
 * drop_query also everything from the query or fragment on.
 */
extern void norvane_http_redact_url(const char *url, bool drop_query, char *out, size_t outlen);

/* The same, palloc'd in the current memory context (never inside a callback). */
extern char *norvane_http_redacted(const char *url, bool drop_query);

#ifdef __cplusplus
}
#endif

#endif                          /* NORVANE_HTTP_CLIENT_H */
