/*
 * restapi_jwks.cpp: JSON Web Key Sets, the public keys of RS256 and ES256
 * tokens. Defines the key-set settings, keeps one cached source per entry of
 * wirehall.jwt_jwks (files re-read when they change, URLs fetched with
 * libcurl on a refresh period and throttled retries), turns each usable key
 * into an OpenSSL public key, verifies signatures with them, checks "iss",
 * and offers wirehall_jwt_verify_jwks for a key set given as an argument.
 *
 * A broken or unreachable source must never fail a request by itself: it is
 * logged and the keys loaded before stay in force. Nothing here may follow a
 * key-set URL to another scheme than http(s), fetch http:// from anywhere
 * but the local host, skip the TLS peer check, or write a URL's user
 * information to the log. OpenSSL and curl objects are freed on every path.
 */
#include "wirehall.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <sys/stat.h>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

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

char       *restapi_jwt_jwks = NULL;
char       *restapi_jwt_issuers = NULL;
int         restapi_jwt_jwks_refresh = 600;
/* Developer option: the least gap between fetches of one URL (tests shorten it). */
static int  jwks_retry_secs = 30;

namespace {

constexpr int max_keys = 64;
constexpr int max_candidates = 16;
constexpr int kid_max_len = 255;
constexpr size_t max_text = 1048576;
constexpr long fetch_timeout_ms = 5000;
constexpr int retry_after_failure_secs = 300;
constexpr int es256_part_len = 32;

/* Separators of both list settings: commas and white space. */
constexpr const char list_separators[] = ", \t\n";

/* SEQUENCE { OID rsaEncryption, NULL } */
constexpr uint8 rsa_algorithm_id[] = {
    0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00
};

/* SubjectPublicKeyInfo of a P-256 key up to the uncompressed point's 0x04. */
constexpr uint8 p256_spki_prefix[] = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08,
    0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00
};
static_assert(sizeof(rsa_algorithm_id) == 15 && sizeof(p256_spki_prefix) == 26);

/* Room for the largest RSA key accepted: a 512-byte modulus, an 8-byte exponent. */
constexpr int der_max = 1024;

constexpr const char *msg_kid = "invalid \"kid\" in a JSON Web Key";
constexpr const char *msg_too_many = "too many keys in the JSON Web Key Set";
constexpr const char *msg_rsa = "invalid RSA JSON Web Key (\"n\", \"e\")";
constexpr const char *msg_p256 = "invalid P-256 JSON Web Key (\"x\", \"y\")";
constexpr const char *msg_pubkey = "invalid public key in a JSON Web Key";
constexpr const char *msg_rsa_bits = "RSA JSON Web Keys must have 2048 to 4096 bits";
constexpr const char *msg_invalid_sig = "invalid JWT signature";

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
} JwksSource;

MemoryContext jwks_cxt = NULL;
char       *jwks_spec = NULL;
JwksSource *jwks_sources = NULL;
int         jwks_nsources = 0;
bool        jwks_curl_ready = false;

enum class KeyVerdict
{
    added,
    passed_over,                    /* of no use for verification; not an error */
    refused
};

bool
member(JsonbContainer *obj, const char *key, JsonbValue *out)
{
    return getKeyJsonValueFromContainer(obj, key, strlen(key), out) != NULL;
}

bool
is_string(const JsonbValue *v, std::string_view s)
{
    return v->type == jbvString &&
        std::string_view(v->val.string.val, v->val.string.len) == s;
}

bool
array_has_string(const JsonbValue *v, std::string_view s)
{
    if (v->type != jbvBinary || !JsonContainerIsArray(v->val.binary.data))
        return false;
    for (uint32 i = 0; i < JsonContainerSize(v->val.binary.data); i++)
    {
        JsonbValue *elem = getIthJsonbValueFromContainer(v->val.binary.data, i);

        if (elem != NULL && is_string(elem, s))
            return true;
    }
    return false;
}

/* ---- DER ---- */

int
der_header(uint8 *out, uint8 tag, int len)
{
    out[0] = tag;
    if (len <= 127)
    {
        out[1] = (uint8) len;
        return 2;
    }
    if (len <= 255)
    {
        out[1] = 0x81;
        out[2] = (uint8) len;
        return 3;
    }
    out[1] = 0x82;
    out[2] = (uint8) (len >> 8);
    out[3] = (uint8) len;
    return 4;
}

/* An unsigned big-endian number as a DER INTEGER; returns the bytes written. */
int
der_uint(uint8 *out, const uint8 *bytes, int len)
{
    int         n;
    bool        pad;

    while (len > 1 && bytes[0] == 0)
    {
        bytes++;
        len--;
    }
    pad = (bytes[0] & 0x80) != 0;
    n = der_header(out, 0x02, len + (pad ? 1 : 0));
    if (pad)
        out[n++] = 0x00;
    memcpy(out + n, bytes, len);
    return n + len;
}

/* tag, length and a copy of the content; returns the bytes written */
int
der_wrap(uint8 *out, uint8 tag, const uint8 *content, int len)
{
    int         n = der_header(out, tag, len);

    memmove(out + n, content, len);
    return n + len;
}

int
rsa_spki(uint8 *out, const uint8 *n, int nlen, const uint8 *e, int elen)
{
    uint8       a[der_max];
    uint8       b[der_max];
    int         len;

    len = der_uint(a, n, nlen);
    len += der_uint(a + len, e, elen);
    len = der_wrap(b + 1, 0x30, a, len);
    b[0] = 0x00;                    /* no unused bits in the BIT STRING */
    len = der_wrap(a, 0x03, b, len + 1);
    memcpy(b, rsa_algorithm_id, sizeof(rsa_algorithm_id));
    memcpy(b + sizeof(rsa_algorithm_id), a, len);
    return der_wrap(out, 0x30, b, (int) sizeof(rsa_algorithm_id) + len);
}

/* JWS carries ES256 signatures as r || s; OpenSSL wants DER. */
int
es256_der_signature(uint8 *out, const uint8 *sig)
{
    uint8       ints[2 * (4 + es256_part_len + 1)];
    int         len;

    len = der_uint(ints, sig, es256_part_len);
    len += der_uint(ints + len, sig + es256_part_len, es256_part_len);
    return der_wrap(out, 0x30, ints, len);
}

/* ---- keys ---- */

/* Base64url key material of minlen to maxlen bytes, or NULL. */
uint8 *
jwk_bytes(JsonbContainer *obj, const char *name, int minlen, int maxlen, int *len)
{
    JsonbValue  v;
    char       *bytes;

    if (!member(obj, name, &v) || v.type != jbvString || v.val.string.len > 4 * maxlen)
        return NULL;
    bytes = restapi_b64url_decode(v.val.string.val, v.val.string.len, len);
    if (bytes != NULL && (*len < minlen || *len > maxlen))
    {
        pfree(bytes);
        return NULL;
    }
    return (uint8 *) bytes;
}

/* The DER must be one whole key; OpenSSL's reasons are not worth keeping. */
EVP_PKEY *
read_public_key(const uint8 *der, int len)
{
    const unsigned char *p = der;
    EVP_PKEY   *pkey = d2i_PUBKEY(NULL, &p, len);

    if (pkey != NULL && p != der + len)
    {
        EVP_PKEY_free(pkey);
        pkey = NULL;
    }
    ERR_clear_error();
    return pkey;
}

KeyVerdict
jwks_add_key(RestApiJwkSet *set, JsonbContainer *obj, const char **reason)
{
    JsonbValue  v;
    JsonbValue  kidv;
    bool        has_kid;
    int         alg;
    const char *alg_name;
    uint8       der[der_max];
    int         derlen;
    EVP_PKEY   *pkey;
    RestApiJwk *key;

    if (!member(obj, "kty", &v))
        return KeyVerdict::passed_over;
    if (is_string(&v, "RSA"))
    {
        alg = RESTAPI_JWT_ALG_RS256;
        alg_name = "RS256";
    }
    else if (is_string(&v, "EC") && member(obj, "crv", &v) && is_string(&v, "P-256"))
    {
        alg = RESTAPI_JWT_ALG_ES256;
        alg_name = "ES256";
    }
    else
        return KeyVerdict::passed_over;
    if ((member(obj, "alg", &v) && !is_string(&v, alg_name)) ||
        (member(obj, "use", &v) && !is_string(&v, "sig")) ||
        (member(obj, "key_ops", &v) && !array_has_string(&v, "verify")))
        return KeyVerdict::passed_over;

    has_kid = member(obj, "kid", &kidv);
    if (has_kid && (kidv.type != jbvString || kidv.val.string.len > kid_max_len))
    {
        *reason = msg_kid;
        return KeyVerdict::refused;
    }
    if (set->nkeys >= max_keys)
    {
        *reason = msg_too_many;
        return KeyVerdict::refused;
    }

    if (alg == RESTAPI_JWT_ALG_RS256)
    {
        int         nlen;
        int         elen;
        uint8      *n = jwk_bytes(obj, "n", 1, 512, &nlen);
        uint8      *e = jwk_bytes(obj, "e", 1, 8, &elen);

        if (n == NULL || e == NULL)
        {
            *reason = msg_rsa;
            return KeyVerdict::refused;
        }
        derlen = rsa_spki(der, n, nlen, e, elen);
        pfree(n);
        pfree(e);
    }
    else
    {
        int         xlen;
        int         ylen;
        uint8      *x = jwk_bytes(obj, "x", es256_part_len, es256_part_len, &xlen);
        uint8      *y = jwk_bytes(obj, "y", es256_part_len, es256_part_len, &ylen);

        if (x == NULL || y == NULL)
        {
            *reason = msg_p256;
            return KeyVerdict::refused;
        }
        memcpy(der, p256_spki_prefix, sizeof(p256_spki_prefix));
        derlen = (int) sizeof(p256_spki_prefix);
        der[derlen++] = 0x04;
        memcpy(der + derlen, x, es256_part_len);
        memcpy(der + derlen + es256_part_len, y, es256_part_len);
        derlen += 2 * es256_part_len;
        pfree(x);
        pfree(y);
    }

    /* Allocated before the OpenSSL key exists, so that no error can leak it. */
    if (set->keys == NULL)
        set->keys = (RestApiJwk *) MemoryContextAllocZero(set->cxt, max_keys * sizeof(RestApiJwk));
    pkey = read_public_key(der, derlen);
    if (pkey == NULL)
    {
        *reason = msg_pubkey;
        return KeyVerdict::refused;
    }
    if (alg == RESTAPI_JWT_ALG_RS256 &&
        (EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA ||
         EVP_PKEY_get_bits(pkey) < 2048 || EVP_PKEY_get_bits(pkey) > 4096))
    {
        EVP_PKEY_free(pkey);
        *reason = msg_rsa_bits;
        return KeyVerdict::refused;
    }

    /* In the set at once, so that whoever frees the set frees the key. */
    key = &set->keys[set->nkeys++];
    key->alg = alg;
    key->pkey = pkey;
    key->kid = NULL;
    if (has_kid)
    {
        char       *kid = (char *) MemoryContextAlloc(set->cxt, kidv.val.string.len + 1);

        memcpy(kid, kidv.val.string.val, kidv.val.string.len);
        kid[kidv.val.string.len] = '\0';
        key->kid = kid;
    }
    return KeyVerdict::added;
}

bool
verify_with_key(const RestApiJwk *key, const char *msg, int msglen, const uint8 *sig,
                int siglen)
{
    EVP_PKEY   *pkey = (EVP_PKEY *) key->pkey;
    uint8       der[2 * (4 + es256_part_len + 1) + 4];
    EVP_MD_CTX *md;
    bool        ok;

    if (key->alg == RESTAPI_JWT_ALG_ES256)
    {
        if (siglen != 2 * es256_part_len)
            return false;
        siglen = es256_der_signature(der, sig);
        sig = der;
    }
    else if (siglen != EVP_PKEY_get_size(pkey))
        return false;

    md = EVP_MD_CTX_new();
    ok = md != NULL &&
        EVP_DigestVerifyInit(md, NULL, EVP_sha256(), NULL, pkey) == 1 &&
        EVP_DigestVerify(md, sig, siglen, (const unsigned char *) msg, msglen) == 1;
    EVP_MD_CTX_free(md);
    ERR_clear_error();
    return ok;
}

/* ---- sources ---- */

const char *
plural(int n)
{
    return n == 1 ? "" : "s";
}

/*
 * Parses text into a fresh set and, when that gives keys, puts it in place
 * of the source's keys. On failure the old keys stay and err says why.
 */
bool
jwks_install(JwksSource *src, const char *text, const char **err)
{
    RestApiJwkSet fresh;
    volatile bool ok = false;

    memset(&fresh, 0, sizeof(fresh));
    fresh.cxt = jwks_cxt;
    PG_TRY();
    {
        ok = restapi_jwks_parse(text, &fresh, err);
    }
    PG_CATCH();
    {
        restapi_jwks_free(&fresh);
        PG_RE_THROW();
    }
    PG_END_TRY();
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
    f = AllocateFile(src->spec, PG_BINARY_R);
    if (f == NULL)
    {
        ereport(WARNING,
                errmsg("wirehall: could not open JSON Web Key Set \"%s\": %m", src->spec));
        return;
    }
    /* One byte more than allowed shows a file that grew since its status. */
    text = (char *) palloc(max_text + 2);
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

typedef struct FetchBody
{
    char       *data;
    size_t      len;
    size_t      cap;
} FetchBody;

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

bool
jwks_fetch(const char *url, char **text, const char **err)
{
    CURL       *volatile h;
    char        errbuf[CURL_ERROR_SIZE];
    FetchBody   body;
    volatile CURLcode rc = CURLE_OK;
    long        status = 0;

    if (!jwks_curl_ready)
    {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        {
            *err = "could not initialize libcurl";
            return false;
        }
        jwks_curl_ready = true;
    }
    body.cap = 8192;
    body.data = (char *) palloc(body.cap);
    body.data[0] = '\0';
    body.len = 0;
    errbuf[0] = '\0';

    h = curl_easy_init();
    if (h == NULL)
        ereport(ERROR, errcode(ERRCODE_INTERNAL_ERROR), errmsg("curl_easy_init failed"));

    PG_TRY();
    {
        CURL       *c = h;

        /*
         * The URL is a superuser's setting, so fetching it is the point; but
         * neither it nor a redirect may lead to another scheme (file://,
         * ...), and a redirect must not downgrade to cleartext. TLS peers
         * and host names are checked against the system's trust store.
         */
        rc = curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        if (rc == CURLE_OK)
            rc = curl_easy_setopt(c, CURLOPT_URL, url);
        if (rc == CURLE_OK)
            rc = curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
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
            rc = curl_easy_setopt(c, CURLOPT_USERAGENT, "wirehall");
        if (rc == CURLE_OK)
            rc = curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, fetch_timeout_ms);
        if (rc == CURLE_OK)
            rc = curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, fetch_timeout_ms);
        if (rc == CURLE_OK)
            rc = curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        if (rc == CURLE_OK)
            rc = curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, jwks_write_cb);
        if (rc == CURLE_OK)
            rc = curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
        if (rc == CURLE_OK)
            rc = curl_easy_perform(c);
        if (rc == CURLE_OK)
            rc = curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    }
    PG_FINALLY();
    {
        curl_easy_cleanup(h);
    }
    PG_END_TRY();

    if (rc != CURLE_OK)
    {
        *err = psprintf("request failed: %s",
                        errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
        return false;
    }
    if (status != 200)
    {
        *err = psprintf("HTTP status %ld", status);
        return false;
    }
    if (memchr(body.data, '\0', body.len) != NULL)
    {
        *err = "the response contains a NUL byte";
        return false;
    }
    *text = body.data;
    return true;
}

void
jwks_load_url(JwksSource *src, bool force)
{
    TimestampTz now = GetCurrentTimestamp();
    int         gap = src->failed ? retry_after_failure_secs : jwks_retry_secs;
    char       *text;
    const char *err;

    if (src->tried_at != 0 && !TimestampDifferenceExceeds(src->tried_at, now, gap * 1000))
        return;
    if (src->loaded && !force &&
        !TimestampDifferenceExceeds(src->loaded_at, now, restapi_jwt_jwks_refresh * 1000))
        return;
    src->tried_at = now;
    if (!url_acceptable(src->spec))
    {
        ereport(WARNING,
                errmsg("wirehall: JSON Web Key Set URL \"%s\" must use https:// without user "
                       "info (http:// only for localhost)", url_for_log(src->spec)));
        return;
    }

    src->failed = true;
    if (jwks_fetch(src->spec, &text, &err) && jwks_install(src, text, &err))
    {
        src->failed = false;
        src->loaded_at = GetCurrentTimestamp();
        ereport(DEBUG1, errmsg("wirehall: fetched %d signing key%s from \"%s\"",
                               src->set.nkeys, plural(src->set.nkeys), src->spec));
        return;
    }
    ereport(WARNING,
            errmsg("wirehall: could not fetch JSON Web Key Set \"%s\": %s%s", src->spec, err,
                   src->loaded ? "; keeping the keys fetched before" : ""));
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
        restapi_jwks_free(&jwks_sources[i].set);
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

bool
restapi_jwks_parse(const char *json, RestApiJwkSet *set, const char **err)
{
    Jsonb      *jb;
    JsonbValue  keys;

    set->nkeys = 0;
    set->keys = NULL;
    set->nskipped = 0;
    set->skip_reason = NULL;

    jb = parse_json(json);
    if (jb == NULL)
    {
        *err = "the JSON Web Key Set is not valid JSON";
        return false;
    }
    if (!JB_ROOT_IS_OBJECT(jb))
    {
        *err = "a JSON Web Key Set must be a JSON object";
        return false;
    }

    if (!member(&jb->root, "keys", &keys))
    {
        JsonbValue  kty;

        if (member(&jb->root, "kty", &kty))
        {
            const char *reason;

            if (jwks_add_key(set, &jb->root, &reason) == KeyVerdict::refused)
            {
                set->nskipped++;
                set->skip_reason = reason;
            }
        }
    }
    else
    {
        if (keys.type != jbvBinary || !JsonContainerIsArray(keys.val.binary.data))
        {
            *err = "\"keys\" of a JSON Web Key Set must be an array";
            return false;
        }
        for (uint32 i = 0; i < JsonContainerSize(keys.val.binary.data); i++)
        {
            JsonbValue *elem = getIthJsonbValueFromContainer(keys.val.binary.data, i);
            const char *reason;

            if (elem == NULL || elem->type != jbvBinary ||
                !JsonContainerIsObject(elem->val.binary.data))
            {
                restapi_jwks_free(set);
                *err = "each key of a JSON Web Key Set must be an object";
                return false;
            }
            if (jwks_add_key(set, elem->val.binary.data, &reason) == KeyVerdict::refused)
            {
                if (set->nskipped++ == 0)
                    set->skip_reason = reason;
            }
        }
    }

    if (set->nkeys == 0)
    {
        *err = set->skip_reason != NULL ? set->skip_reason
            : "the JSON Web Key Set has no RS256 or ES256 signing key";
        return false;
    }
    *err = NULL;
    return true;
}

void
restapi_jwks_free(RestApiJwkSet *set)
{
    for (int i = 0; i < set->nkeys; i++)
    {
        EVP_PKEY_free((EVP_PKEY *) set->keys[i].pkey);
        if (set->keys[i].kid != NULL)
            pfree(set->keys[i].kid);
    }
    if (set->keys != NULL)
        pfree(set->keys);
    set->keys = NULL;
    set->nkeys = 0;
}

/*
 * candidates counts the keys tried for this token over every set, so that
 * one token never costs more than 16 public-key operations.
 */
bool
restapi_jwks_verify(const RestApiJwkSet *set, int alg, const char *kid, const char *msg,
                    int msglen, const uint8 *sig, int siglen, int *candidates)
{
    for (int i = 0; i < set->nkeys; i++)
    {
        const RestApiJwk *key = &set->keys[i];

        if (*candidates >= max_candidates)
            return false;
        if (key->alg != alg || (kid != NULL && (key->kid == NULL || strcmp(key->kid, kid) != 0)))
            continue;
        (*candidates)++;
        if (verify_with_key(key, msg, msglen, sig, siglen))
            return true;
    }
    return false;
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
     * publishes the new one before using it, so ask again (throttled).
     */
    if (candidates == 0 && any_url)
    {
        for (int i = 0; i < jwks_nsources; i++)
        {
            JwksSource *src = &jwks_sources[i];

            if (!src->url)
                continue;
            jwks_load_url(src, true);
            if (restapi_jwks_verify(&src->set, alg, kid, msg, msglen, sig, siglen, &candidates))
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
