/*
 * bucketlink.h: what the SQL layer (bucketlink.cpp) and the provider clients
 * (bucketlink_s3.cpp, bucketlink_http.cpp) share: the listing record, the
 * credential's settings and the transport helpers. The clients report remote
 * failures as WARNINGs and a none/false result; only the SQL layer decides
 * whether that is an error. No function here may put a secret into a
 * message.
 */
#pragma once

#include <curl/curl.h>

extern "C" {
#include "postgres.h"
#include "lib/stringinfo.h"
#include "utils/jsonb.h"
}

struct BucketlinkListResult
{
    char        key[1024];
    int64       size_bytes;
    int64       last_modified;  /* seconds since 1970, 0 when unknown */
    char        etag[256];
};

/* A listing under construction: room for 64 at first, doubled when full. */
struct BucketlinkList
{
    BucketlinkListResult *items;
    int         count;
    int         cap;
};

BucketlinkListResult *bucketlink_list_add(BucketlinkList *l);

/* Reads a string member of the credential's config, cut to limit bytes; NULL when absent or empty. */
char       *bucketlink_config_get(Jsonb *config, const char *key, int limit);

/*
 * The one meaning of a credential's "endpoint" (shared with filecrane): a URL
 * "scheme://host[:port][/ignored path]" or a bare "host[:port]", which means
 * https. Requests under a configured endpoint use path-style addressing.
 * Plain http is accepted only to a loopback host; anything else raises.
 */
struct BucketlinkEndpoint
{
    char       *scheme;
    char       *authority;
};

void        bucketlink_parse_endpoint(const char *endpoint, const char *what, BucketlinkEndpoint *out);

/* Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (and '/' when keep_slash). */
void        bucketlink_uri_encode(StringInfo buf, const char *s, bool keep_slash);

/* Decodes the five predefined XML entities in place. */
void        bucketlink_xml_unescape(char *s);

/*
 * Finds the text of the first <tag>...</tag> in [from, end); returns a
 * palloc'd copy cut to limit bytes, or NULL. *after is set past the end tag.
 */
char       *bucketlink_xml_text(const char *from, const char *end, const char *tag, int limit,
                                const char **after);

struct BucketlinkResponse
{
    bool        ok;             /* transfer done and status 2xx */
    long        status;
    bytea      *body;           /* set when ok */
};

/*
 * One transfer: no redirects, a 30-second total time-out, http only to
 * loopback hosts. shown_url is the address as messages may show it. Failures
 * are WARNINGs prefixed with who ("bucketlink_s3", "bucketlink_http").
 */
BucketlinkResponse bucketlink_transfer(const char *who, const char *method, const char *url,
                                       const char *shown_url, struct curl_slist *headers,
                                       const char *body, size_t body_len, long timeout_s);

/*
 * A request's header list from lines built beforehand, so that no error can
 * arise while a half-built list is held; raises out of memory (the partial
 * list freed) when libcurl cannot append.
 */
struct curl_slist *bucketlink_headers(const char *const *lines, int n);

/* bucketlink_s3.cpp */
bytea      *s3_object_get(const char *uri, Jsonb *config);
bool        s3_object_put(const char *uri, bytea *data, Jsonb *config);
bool        s3_object_delete(const char *uri, Jsonb *config);
bool        s3_object_list(const char *prefix_uri, Jsonb *config, int max_keys, BucketlinkList *out);

/* bucketlink_http.cpp */
bytea      *http_object_get(const char *uri, Jsonb *config, const char *provider);
bool        http_object_put(const char *uri, bytea *data, Jsonb *config, const char *provider);
bool        http_object_delete(const char *uri, Jsonb *config, const char *provider);
bool        http_object_list(const char *prefix_uri, Jsonb *config, const char *provider,
                             int max_keys, BucketlinkList *out);
