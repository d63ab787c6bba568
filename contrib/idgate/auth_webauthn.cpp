/*
 * auth_webauthn.cpp: WebAuthn registration (attestation) and sign-in
 * (assertion) checks, and the CBOR inspection function.
 *
 * Everything here reads attacker-supplied bytes. OpenSSL objects are plain
 * pointers owned by one Verify record that is released before any error is
 * raised, and OpenSSL's error queue is left empty, so an ERROR never strands
 * a key or a certificate. The client data JSON (type, challenge, origin) and
 * the signature counter's progress are judged by the SQL caller, which
 * alone knows the ceremony it started.
 */
#include "auth_cbor.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

extern "C" {
#include "access/htup_details.h"
#include "catalog/pg_type.h"
#include "fmgr.h"
#include "funcapi.h"
#include "utils/array.h"
#include "utils/builtins.h"
#include "utils/uuid.h"

// The function manager looks up these records by symbol name, so each name must match its function
// below exactly, and both need C linkage.
PG_FUNCTION_INFO_V1(idgate_cbor_diag);
PG_FUNCTION_INFO_V1(idgate_have_webauthn);
PG_FUNCTION_INFO_V1(idgate_webauthn_attestation);
PG_FUNCTION_INFO_V1(idgate_webauthn_assertion);
}

// ereport(ERROR) leaves by a long jump and does not return, so no later statement and no C++
// destructor runs. Whatever OpenSSL object is held must be freed before this is used.
#define WA_ERROR(...) \
    ereport(ERROR, (errcode(ERRCODE_INVALID_AUTHORIZATION_SPECIFICATION), errmsg(__VA_ARGS__)))

// Bits of the flags byte at offset 32 of the authenticator data. A value of 0x45, for instance, is
// AT, UV and UP together. AT and ED also decide which variable parts follow the 37-byte head.
#define FLAG_UP 0x01
#define FLAG_UV 0x04
#define FLAG_BE 0x08
#define FLAG_BS 0x10
#define FLAG_AT 0x40
#define FLAG_ED 0x80

// COSE algorithm numbers. They appear in the credential key and in the packed statement, are
// returned to SQL at registration, and come back as an argument at sign-in.
#define COSE_ES256 (-7)
#define COSE_EDDSA (-8)
#define COSE_RS256 (-257)

// Sizes the certs array of AttestCerts, so the x5c item count has to be checked against it before
// the array is filled.
#define MAX_X5C 5
#define MAX_ROOTS 32

// These 26 bytes, followed by the 65-byte point, make the 91-byte encoding that verify_sig tests
// for. The fido-u2f branch also uses this array's size to find the point again.
static const uint8 spki_p256_prefix[] = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01,
    0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
// The 32 raw key bytes follow directly, giving a 44-byte encoding.
static const uint8 spki_ed25519_prefix[] = {
    0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
static const uint8 rsa_alg_id[] = {
    0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};

// A parsed view of authenticator data. The hash, AAGUID and credential ID pointers point into the
// caller's buffer, which must outlive this record. Without the AT flag, aaguid, cred_id and cose
// stay NULL and cred_id_len stays 0.
struct AuthData
{
    const uint8 *rp_id_hash;
    uint8       flags;
    uint32      sign_count;
    const uint8 *aaguid;
    const uint8 *cred_id;
    int         cred_id_len;
    CborItem   *cose;
};

/* ------------------------------------------------------------------------
 * Arguments
 * ------------------------------------------------------------------------ */

static bytea *
bytea_arg(FunctionCallInfo fcinfo, int n, const char *what, int limit)
{
    // A NULL argument is turned into an ordinary error here, so these SQL functions need not be
    // declared strict.
    if (PG_ARGISNULL(n))
        WA_ERROR("webauthn: %s is missing", what);
    bytea *b = PG_GETARG_BYTEA_PP(n);
    // The limit is inclusive and an empty value passes; later length checks deal with that. The
    // packed form may carry a short header, which is why the _ANY macros are used to measure and
    // read it.
    if ((int) VARSIZE_ANY_EXHDR(b) > limit)
        WA_ERROR("webauthn: %s is too large", what);
    return b;
}

static const uint8 *
client_hash_arg(FunctionCallInfo fcinfo, int n)
{
    if (PG_ARGISNULL(n))
        WA_ERROR("webauthn: client data hash is missing");
    bytea *b = PG_GETARG_BYTEA_PP(n);
    // The length must be exact because callers append 32 bytes from the returned pointer without
    // carrying a length along.
    if (VARSIZE_ANY_EXHDR(b) != 32)
        WA_ERROR("webauthn: client data hash must be 32 bytes");
    return (const uint8 *) VARDATA_ANY(b);
}

// Returns a palloc'd, NUL-terminated copy of 1 to 253 bytes. check_auth_data hashes it byte for
// byte, so letter case matters.
static char *
rp_id_arg(FunctionCallInfo fcinfo, int n)
{
    if (PG_ARGISNULL(n))
        WA_ERROR("webauthn: relying party ID is missing");
    char *s = text_to_cstring(PG_GETARG_TEXT_PP(n));
    size_t len = strlen(s);
    if (len == 0 || len > 253)
        WA_ERROR("webauthn: invalid relying party ID");
    return s;
}

// Both callers run this before any OpenSSL object exists, so a wrongly declared SQL function fails
// with nothing to release. Blessing registers the row type, which a composite Datum needs for its
// readers to interpret it.
static TupleDesc
row_result(FunctionCallInfo fcinfo)
{
    TupleDesc td;
    if (get_call_result_type(fcinfo, NULL, &td) != TYPEFUNC_COMPOSITE)
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR),
                        errmsg("return type must be a row type")));
    return BlessTupleDesc(td);
}

/* ------------------------------------------------------------------------
 * CBOR inspection
 * ------------------------------------------------------------------------ */

extern "C" Datum
idgate_cbor_diag(PG_FUNCTION_ARGS)
{
    // The buffer and the decoded tree are palloc'd or borrowed from the argument, so this function
    // has no cleanup of its own on the error path.
    bytea      *in = bytea_arg(fcinfo, 0, "CBOR input", 65536);
    const char *err = NULL;
    CborItem   *item = cbor_decode((const uint8 *) VARDATA_ANY(in), VARSIZE_ANY_EXHDR(in),
                                   NULL, &err);
    if (item == NULL)
        WA_ERROR("webauthn: %s", err);

    StringInfoData buf;
    initStringInfo(&buf);
    cbor_to_diag(&buf, item);
    PG_RETURN_TEXT_P(cstring_to_text_with_len(buf.data, buf.len));
}

extern "C" Datum
idgate_have_webauthn(PG_FUNCTION_ARGS)
{
    PG_RETURN_BOOL(true);
}

/* ------------------------------------------------------------------------
 * Authenticator data
 * ------------------------------------------------------------------------ */

/* Returns NULL on success, else the reason. */
static const char *
parse_auth_data(const uint8 *p, size_t len, AuthData *ad)
{
    const char *err = NULL;
    size_t      pos = 37;

    // Clearing the record first is what lets callers read NULL pointers as "no attested
    // credential".
    memset(ad, 0, sizeof(*ad));
    ad->rp_id_hash = p;
    ad->flags = p[32];
    // The counter is big-endian: bytes 00 00 01 02 give 258. The casts keep a first byte of 0x80
    // or more from being shifted into the sign bit of an int.
    ad->sign_count = ((uint32) p[33] << 24) | ((uint32) p[34] << 16) |
        ((uint32) p[35] << 8) | (uint32) p[36];

    // Backed up (BS) is only meaningful for a credential that is eligible for backup (BE), so 0x10
    // without 0x08 is refused.
    if ((ad->flags & FLAG_BS) && !(ad->flags & FLAG_BE))
        return "authenticator data flags are inconsistent (BS without BE)";

    if (ad->flags & FLAG_AT)
    {
        // The 37-byte head, a 16-byte AAGUID and a 2-byte length end at offset 55. The subtraction
        // len - pos below relies on this check, as size_t would otherwise wrap around.
        if (len < 55)
            return "attested credential data is truncated";
        ad->aaguid = p + 37;
        // Also big-endian: bytes 01 00 mean a 256-byte credential ID. Zero and anything above 1023
        // are refused, as is a length that runs past the remaining input.
        int l = (p[53] << 8) | p[54];
        pos = 55;
        if (l < 1 || l > 1023 || (size_t) l > len - pos)
            return "invalid credential ID length";
        ad->cred_id = p + pos;
        ad->cred_id_len = l;
        pos += l;
        // The key has no length field of its own. The decoder reports how many bytes it consumed,
        // and that locates the extensions or the end of the data.
        size_t used = 0;
        ad->cose = cbor_decode(p + pos, len - pos, &used, &err);
        if (ad->cose == NULL)
            return err;
        pos += used;
    }
    // The extensions are decoded only to check that they form a map and to learn their length;
    // their contents are not kept. If AT is clear, they start at offset 37.
    if (ad->flags & FLAG_ED)
    {
        size_t used = 0;
        CborItem *ext = cbor_decode(p + pos, len - pos, &used, &err);
        if (ext == NULL)
            return err;
        if (ext->type != CBOR_MAP)
            return "authenticator extensions are not a map";
        pos += used;
    }
    // With neither AT nor ED set, pos is still 37, so the data must be exactly 37 bytes long.
    if (pos != len)
        return "trailing bytes in authenticator data";
    return NULL;
}

// Checks the parts of the authenticator data that do not depend on a signature, raising on the
// first failure. Both ceremonies call it before they create any key or certificate, so its errors
// leave nothing behind.
static void
check_auth_data(const AuthData *ad, const char *rp_id, bool require_uv)
{
    uint8       digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;

    // A digest failure is a server fault, so it is reported as an internal error and not as a
    // failed authorization.
    if (!EVP_Digest(rp_id, strlen(rp_id), digest, &dlen, EVP_sha256(), NULL) || dlen != 32)
    {
        ERR_clear_error();
        ereport(ERROR, (errcode(ERRCODE_INTERNAL_ERROR), errmsg("SHA-256 failed")));
    }
    if (memcmp(digest, ad->rp_id_hash, 32) != 0)
        WA_ERROR("webauthn: the authenticator data is for another relying party (rpIdHash mismatch)");
    if (!(ad->flags & FLAG_UP))
        WA_ERROR("webauthn: user presence (UP) flag not set");
    // UV matters only when the caller asks for it. With require_uv false, a response with presence
    // alone is accepted, and the returned flags still tell the caller whether UV was set.
    if (require_uv && !(ad->flags & FLAG_UV))
        WA_ERROR("webauthn: user verification (UV) required but not performed");
}

/* ------------------------------------------------------------------------
 * Keys and signatures
 * ------------------------------------------------------------------------ */

static void
der_len(StringInfo buf, size_t len)
{
    if (len <= 127)
        appendStringInfoChar(buf, (char) len);
    else if (len <= 255)
    {
        appendStringInfoChar(buf, (char) 0x81);
        appendStringInfoChar(buf, (char) len);
    }
    else
    {
        appendStringInfoChar(buf, (char) 0x82);
        appendStringInfoChar(buf, (char) (len >> 8));
        appendStringInfoChar(buf, (char) (len & 0xff));
    }
}

static void
der_tlv(StringInfo buf, uint8 tag, const void *data, size_t len)
{
    appendStringInfoChar(buf, (char) tag);
    der_len(buf, len);
    appendBinaryStringInfo(buf, (const char *) data, (int) len);
}

// Writes an unsigned big-endian number as a DER INTEGER, which is signed and minimal. The bytes 01
// 00 01 become 02 03 01 00 01.
static void
der_integer(StringInfo buf, const uint8 *data, size_t len)
{
    // Stops at the last byte, so a number made only of zeros still yields one content byte. An
    // empty input is not allowed; the callers guarantee at least one byte.
    while (len > 1 && data[0] == 0)
    {
        data++;
        len--;
    }
    StringInfoData v;
    initStringInfo(&v);
    // A set top bit would make the INTEGER negative, so a zero byte goes in front. A 256-byte
    // modulus starting with 0xc1 therefore takes 257 content bytes.
    if (data[0] & 0x80)
        appendStringInfoChar(&v, '\0');
    appendBinaryStringInfo(&v, (const char *) data, (int) len);
    der_tlv(buf, 0x02, v.data, v.len);
    pfree(v.data);
}

// Returns a key the caller must free, or NULL for anything unusable. It does not raise, which
// leaves the wording of the error to the caller, and it empties OpenSSL's error queue either way.
static EVP_PKEY *
decode_spki(const uint8 *der, size_t len)
{
    const unsigned char *p = der;
    EVP_PKEY   *key;

    if (len < 1 || len > 1024)
        return NULL;
    key = d2i_PUBKEY(NULL, &p, (long) len);
    // d2i_PUBKEY moves p past what it parsed. If p stops short of the end there are extra bytes,
    // and the key is refused so that one key cannot be stored under several encodings.
    if (key != NULL && p != der + len)
    {
        EVP_PKEY_free(key);
        key = NULL;
    }
    ERR_clear_error();
    return key;
}

// False covers both an absent label and a value of another type; *out is then left unset, so
// callers must test the result before using it.
static bool
int_label(CborItem *map, int64 label, int64 *out)
{
    CborItem *v = cbor_map_get_int(map, label);
    if (v == NULL || v->type != CBOR_INT)
        return false;
    *out = v->ival;
    return true;
}

// Both bounds are inclusive. Passing 32 and 32 demands an exact coordinate size, which the
// fixed-length appends in spki_from_cose depend on.
static bool
bytes_label(CborItem *map, int64 label, size_t min, size_t max, CborItem **out)
{
    CborItem *v = cbor_map_get_int(map, label);
    if (v == NULL || v->type != CBOR_BYTES || v->len < min || v->len > max)
        return false;
    *out = v;
    return true;
}

/* The COSE key as DER SubjectPublicKeyInfo; raises on anything unusable. */
static StringInfo
spki_from_cose(CborItem *cose, int64 *alg_out)
{
    int64       kty, alg, crv;
    CborItem   *x, *y, *n, *e;
    StringInfo  out = makeStringInfo();

    if (cose == NULL || cose->type != CBOR_MAP || !int_label(cose, 1, &kty) ||
        !int_label(cose, 3, &alg))
        WA_ERROR("webauthn: the credential public key is not a valid COSE key");

    if (kty == 2 && alg == COSE_ES256)
    {
        if (!int_label(cose, -1, &crv) || crv != 1 || !bytes_label(cose, -2, 32, 32, &x) ||
            !bytes_label(cose, -3, 32, 32, &y))
            WA_ERROR("webauthn: invalid ES256 (P-256) COSE key");
        appendBinaryStringInfo(out, (const char *) spki_p256_prefix, sizeof(spki_p256_prefix));
        // Marks an uncompressed point, so 1 + 32 + 32 bytes follow the prefix and the total is 91.
        appendStringInfoChar(out, 0x04);
        appendBinaryStringInfo(out, (const char *) x->data, 32);
        appendBinaryStringInfo(out, (const char *) y->data, 32);
    }
    else if (kty == 1 && alg == COSE_EDDSA)
    {
        if (!int_label(cose, -1, &crv) || crv != 6 || !bytes_label(cose, -2, 32, 32, &x))
            WA_ERROR("webauthn: invalid EdDSA COSE key (only Ed25519 is supported)");
        appendBinaryStringInfo(out, (const char *) spki_ed25519_prefix, sizeof(spki_ed25519_prefix));
        appendBinaryStringInfo(out, (const char *) x->data, 32);
    }
    else if (kty == 3 && alg == COSE_RS256)
    {
        // In an RSA key, labels -1 and -2 hold byte strings, the modulus and the exponent, and not
        // a curve and a coordinate. 513 bytes leave room for a 4096-bit modulus with one leading
        // zero; the true bit size is checked after parsing.
        if (!bytes_label(cose, -1, 1, 513, &n) || !bytes_label(cose, -2, 1, 8, &e))
            WA_ERROR("webauthn: invalid RS256 COSE key");
        // The DER is built from the inside out because each outer length depends on the finished
        // inner part: two INTEGERs, a SEQUENCE around them, a BIT STRING, then the outer SEQUENCE.
        StringInfoData ints, rsakey, bits;
        initStringInfo(&ints);
        der_integer(&ints, n->data, n->len);
        der_integer(&ints, e->data, e->len);
        initStringInfo(&rsakey);
        der_tlv(&rsakey, 0x30, ints.data, ints.len);
        initStringInfo(&bits);
        // The first content byte of a BIT STRING counts the unused bits at its end; whole bytes
        // leave none.
        appendStringInfoChar(&bits, '\0');
        appendBinaryStringInfo(&bits, rsakey.data, rsakey.len);
        StringInfoData body;
        initStringInfo(&body);
        appendBinaryStringInfo(&body, (const char *) rsa_alg_id, sizeof(rsa_alg_id));
        der_tlv(&body, 0x03, bits.data, bits.len);
        der_tlv(out, 0x30, body.data, body.len);
    }
    else
        WA_ERROR("webauthn: unsupported credential algorithm (kty %lld, alg %lld); ES256, EdDSA and RS256 are supported",
                 (long long) kty, (long long) alg);

    // Parsing catches what the length checks cannot, such as P-256 coordinates that do not lie on
    // the curve.
    EVP_PKEY *key = decode_spki((const uint8 *) out->data, out->len);
    if (key == NULL)
        WA_ERROR("webauthn: the credential public key is invalid");
    // The result is saved before the key is freed, because raising first would leak the key.
    bool rsa_bad = EVP_PKEY_base_id(key) == EVP_PKEY_RSA &&
        (EVP_PKEY_bits(key) < 2048 || EVP_PKEY_bits(key) > 4096);
    EVP_PKEY_free(key);
    if (rsa_bad)
        WA_ERROR("webauthn: RSA credential keys must have 2048 to 4096 bits");

    *alg_out = alg;
    return out;
}

/*
 * One-shot verification under a COSE algorithm. The key is checked against
 * the algorithm first so that, say, an RSA key can never stand in for an
 * ES256 credential.
 */
static bool
verify_sig(EVP_PKEY *key, const uint8 *spki, size_t spki_len, int64 alg,
           const uint8 *sig, size_t siglen, const uint8 *msg, size_t msglen)
{
    const EVP_MD *md = NULL;
    bool        ok = false;

    // Accepting a NULL key here lets callers pass on the result of X509_get_pubkey without testing
    // it.
    if (key == NULL || siglen < 1 || siglen > 1024)
        return false;
    switch (alg)
    {
        case COSE_ES256:
            // A P-256 encoding is the 26-byte prefix plus a 65-byte point. Comparing the prefix
            // pins the curve as well as the key type, so a key on another curve fails although it
            // is also an EC key.
            if (spki != NULL && (spki_len != 91 ||
                                 memcmp(spki, spki_p256_prefix, sizeof(spki_p256_prefix)) != 0))
                return false;
            if (spki == NULL)
            {
                /* a certificate's key: the same rule, judged on its encoding */
                unsigned char *der = NULL;
                // i2d_PUBKEY allocates the buffer and returns its length. On failure the length is
                // not 91, so der is not read, and freeing a NULL pointer does nothing.
                int dl = i2d_PUBKEY(key, &der);
                bool p256 = dl == 91 && memcmp(der, spki_p256_prefix, sizeof(spki_p256_prefix)) == 0;
                OPENSSL_free(der);
                if (!p256)
                {
                    ERR_clear_error();
                    return false;
                }
            }
            md = EVP_sha256();
            break;
        case COSE_EDDSA:
            if (EVP_PKEY_base_id(key) != EVP_PKEY_ED25519)
                return false;
            // md stays NULL because Ed25519 hashes internally, and OpenSSL requires a NULL digest
            // for it. This is also why the one-shot EVP_DigestVerify is used below.
            break;
        case COSE_RS256:
            if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_bits(key) < 2048)
                return false;
            md = EVP_sha256();
            break;
        // Any other number ends here, including the 0 that the assertion function substitutes for
        // a NULL algorithm.
        default:
            return false;
    }

    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // Only 1 means a valid signature; 0 and negative values cover mismatches and malformed
    // signatures, and both become false.
    if (ctx != NULL && EVP_DigestVerifyInit(ctx, NULL, md, NULL, key) == 1)
        ok = EVP_DigestVerify(ctx, sig, siglen, msg, msglen) == 1;
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    return ok;
}

/* ------------------------------------------------------------------------
 * Attestation certificates
 * ------------------------------------------------------------------------ */

/* The OpenSSL objects of one attestation, freed together before any error. */
struct AttestCerts
{
    X509       *certs[MAX_X5C];
    int         ncerts;
    EVP_PKEY   *leaf_key;
    ASN1_OBJECT *aaguid_oid;
    X509_STORE *store;
    X509_STORE_CTX *store_ctx;
    STACK_OF(X509) *chain;
};

// Works on a partly filled record, since the OpenSSL free functions accept NULL, and may be called
// twice because each pointer is reset.
static void
attest_free(AttestCerts *ac)
{
    for (int i = 0; i < ac->ncerts; i++)
        X509_free(ac->certs[i]);
    ac->ncerts = 0;
    EVP_PKEY_free(ac->leaf_key);
    ac->leaf_key = NULL;
    ASN1_OBJECT_free(ac->aaguid_oid);
    ac->aaguid_oid = NULL;
    X509_STORE_CTX_free(ac->store_ctx);
    ac->store_ctx = NULL;
    X509_STORE_free(ac->store);
    ac->store = NULL;
    // This frees only the stack. Its certificates are borrowed from certs[], so sk_X509_pop_free
    // here would release them a second time.
    sk_X509_free(ac->chain);
    ac->chain = NULL;
    ERR_clear_error();
}

// The caller owns the returned certificate. NULL stands for a wrong CBOR type, a size outside 1 to
// 8192 bytes, malformed DER, or bytes left over after the certificate.
static X509 *
decode_cert(const CborItem *it)
{
    if (it->type != CBOR_BYTES || it->len < 1 || it->len > 8192)
        return NULL;
    const unsigned char *p = it->data;
    X509 *c = d2i_X509(NULL, &p, (long) it->len);
    if (c != NULL && p != it->data + it->len)
    {
        X509_free(c);
        c = NULL;
    }
    ERR_clear_error();
    return c;
}

static bool
name_has(X509_NAME *name, int nid)
{
    return X509_NAME_get_index_by_NID(name, nid, -1) >= 0;
}

/* The packed format's rules for its attestation certificate; NULL when met. */
static const char *
check_packed_cert(AttestCerts *ac, X509 *cert, const uint8 *aaguid)
{
    // X.509 stores the version counting from zero, so 2 means version 3.
    if (X509_get_version(cert) != 2)
        return "attestation certificate is not X.509 version 3";

    // The decoded extension is a separate allocation, so the flag is copied out before it is
    // freed. A certificate without the extension yields NULL and counts as not being a CA.
    BASIC_CONSTRAINTS *bc = (BASIC_CONSTRAINTS *) X509_get_ext_d2i(cert, NID_basic_constraints, NULL, NULL);
    bool is_ca = bc != NULL && bc->ca;
    BASIC_CONSTRAINTS_free(bc);
    if (is_ca)
        return "attestation certificate is a CA certificate";

    // The name and the entry data read below belong to the certificate and must not be freed here.
    X509_NAME  *subj = X509_get_subject_name(cert);
    int idx = X509_NAME_get_index_by_NID(subj, NID_organizationalUnitName, -1);
    if (idx < 0)
        return "attestation certificate subject has no OU";
    ASN1_STRING *ou = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subj, idx));
    // Comparing the length first makes this an exact match and keeps memcmp within the string. The
    // search started at -1, so the first OU in the subject is the one judged.
    if (ASN1_STRING_length(ou) != 25 ||
        memcmp(ASN1_STRING_get0_data(ou), "Authenticator Attestation", 25) != 0)
        return "attestation certificate subject OU is not \"Authenticator Attestation\"";
    if (!name_has(subj, NID_countryName) || !name_has(subj, NID_organizationName) ||
        !name_has(subj, NID_commonName))
        return "attestation certificate subject lacks C, O or CN";

    // The 1 makes OpenSSL take the text strictly as a dotted OID. The object is kept in ac so that
    // attest_free releases it whichever return is taken below.
    ac->aaguid_oid = OBJ_txt2obj("1.3.6.1.4.1.45724.1.1.4", 1);
    if (ac->aaguid_oid == NULL)
        return "could not look up the AAGUID extension";
    int ei = X509_get_ext_by_OBJ(cert, ac->aaguid_oid, -1);
    // The extension is optional: a certificate without it passes. When present, it must name the
    // same authenticator model as the authenticator data.
    if (ei >= 0)
    {
        X509_EXTENSION *ext = X509_get_ext(cert, ei);
        if (X509_EXTENSION_get_critical(ext))
            return "attestation certificate AAGUID extension is critical";
        ASN1_OCTET_STRING *val = X509_EXTENSION_get_data(ext);
        const unsigned char *d = ASN1_STRING_get0_data(val);
        // The value is itself an OCTET STRING: tag 04, length 10 hex, then 16 bytes, 18 in total.
        // The length test comes first so that d[0] and d[1] exist.
        if (ASN1_STRING_length(val) != 18 || d[0] != 0x04 || d[1] != 0x10 ||
            memcmp(d + 2, aaguid, 16) != 0)
            return "attestation certificate AAGUID does not match the authenticator data";
    }
    return NULL;
}

/*
 * A certificate's signature proves only that whoever holds its key signed;
 * the attestation is "basic" only when the certificates lead to a root the
 * caller trusts. Without roots, or when the path does not verify, the
 * registration is reported as carrying no trusted attestation ("none").
 */
struct RootList
{
    int         n;
    const unsigned char **der;
    size_t     *len;
};

/* Detoasts the roots up front, so nothing is palloc'd while OpenSSL owns objects. */
static RootList
root_list(ArrayType *roots)
{
    RootList    rl = {0, NULL, NULL};
    Datum      *elems;
    bool       *nulls;
    int         n;

    if (roots == NULL)
        return rl;
    deconstruct_array(roots, BYTEAOID, -1, false, TYPALIGN_INT, &elems, &nulls, &n);
    if (n > MAX_ROOTS)
        WA_ERROR("webauthn: too many attestation roots (at most %d)", MAX_ROOTS);
    // The extra slot keeps the allocation from being zero-sized for an empty array.
    rl.der = (const unsigned char **) palloc0(sizeof(char *) * (n + 1));
    rl.len = (size_t *) palloc0(sizeof(size_t) * (n + 1));
    for (int i = 0; i < n; i++)
    {
        // NULL elements are dropped and the rest close up: {A, NULL, B} gives n = 2 with B at
        // index 1. An array holding only NULLs behaves like no roots at all.
        if (nulls[i])
            continue;
        bytea *b = DatumGetByteaPP(elems[i]);
        rl.der[rl.n] = (const unsigned char *) VARDATA_ANY(b);
        rl.len[rl.n] = VARSIZE_ANY_EXHDR(b);
        rl.n++;
    }
    return rl;
}

/*
 * A certificate's signature proves only that whoever holds its key signed;
 * the attestation is "basic" only when the certificates lead to a root the
 * caller trusts. Without roots, or when the path does not verify, the
 * registration is reported as carrying no trusted attestation ("none").
 */
static bool
chain_trusted(AttestCerts *ac, const RootList *roots)
{
    // Returns before any allocation. On a normal return, true or false, the caller still has to
    // call attest_free; only the raising paths below do it themselves.
    if (roots->n == 0)
        return false;

    ac->store = X509_STORE_new();
    ac->chain = sk_X509_new_null();
    ac->store_ctx = X509_STORE_CTX_new();
    if (ac->store == NULL || ac->chain == NULL || ac->store_ctx == NULL)
    {
        attest_free(ac);
        ereport(ERROR, (errcode(ERRCODE_OUT_OF_MEMORY), errmsg("out of memory")));
    }

    int nroots = 0;
    for (int i = 0; i < roots->n; i++)
    {
        const unsigned char *p = roots->der[i];
        X509 *root = d2i_X509(NULL, &p, (long) roots->len[i]);
        // A malformed root is a configuration error and raises, unlike an unverifiable path, which
        // just returns false. X509_free accepts the NULL left by a failed parse.
        if (root == NULL || p != roots->der[i] + roots->len[i])
        {
            X509_free(root);
            attest_free(ac);
            WA_ERROR("webauthn: attestation root %d is not a DER X.509 certificate", i + 1);
        }
        // The store takes its own reference, so the local one is dropped at once.
        int ok = X509_STORE_add_cert(ac->store, root);
        X509_free(root);
        if (ok)
            nroots++;
        ERR_clear_error();
    }
    if (nroots == 0)
        return false;

    // Starts at 1 because certs[0] is the certificate being verified. The others only help to
    // build the path; being in this stack does not make a certificate a root, as only the store
    // supplies those.
    for (int i = 1; i < ac->ncerts; i++)
        sk_X509_push(ac->chain, ac->certs[i]);
    if (X509_STORE_CTX_init(ac->store_ctx, ac->store, ac->certs[0], ac->chain) != 1)
    {
        ERR_clear_error();
        return false;
    }
    // Negative results signal an error and not a verdict, so the comparison with 1 treats them as
    // a failed path too.
    bool ok = X509_verify_cert(ac->store_ctx) == 1;
    ERR_clear_error();
    return ok;
}

/* ------------------------------------------------------------------------
 * SQL functions
 * ------------------------------------------------------------------------ */

extern "C" Datum
idgate_webauthn_attestation(PG_FUNCTION_ARGS)
{
    bytea      *obj = bytea_arg(fcinfo, 0, "attestation object", 65536);
    const uint8 *cdh = client_hash_arg(fcinfo, 1);
    char       *rp_id = rp_id_arg(fcinfo, 2);
    bool        require_uv = PG_ARGISNULL(3) ? false : PG_GETARG_BOOL(3);
    // PG_NARGS is checked before argument 4 is touched, so the function also works when declared
    // in SQL with four arguments. A missing or NULL array means no roots.
    RootList    roots = root_list(PG_NARGS() > 4 && !PG_ARGISNULL(4) ? PG_GETARG_ARRAYTYPE_P(4) : NULL);
    TupleDesc   tupdesc = row_result(fcinfo);
    const char *err = NULL;

    CborItem *top = cbor_decode((const uint8 *) VARDATA_ANY(obj), VARSIZE_ANY_EXHDR(obj), NULL, &err);
    if (top == NULL)
        WA_ERROR("webauthn: invalid attestation object: %s", err);

    CborItem *fmt = cbor_map_get_text(top, "fmt");
    CborItem *stmt = cbor_map_get_text(top, "attStmt");
    CborItem *auth = cbor_map_get_text(top, "authData");
    if (top->type != CBOR_MAP || fmt == NULL || fmt->type != CBOR_TEXT || fmt->len < 1 ||
        fmt->len > 32 || stmt == NULL || auth == NULL || auth->type != CBOR_BYTES ||
        auth->len > 16384)
        WA_ERROR("webauthn: the attestation object needs fmt, attStmt and authData");

    AuthData ad;
    // parse_auth_data reads its first 37 bytes unconditionally, so this test has to come before
    // it.
    if (auth->len < 37)
        WA_ERROR("webauthn: invalid authenticator data: %s", "authenticator data is too short");
    if ((err = parse_auth_data(auth->data, auth->len, &ad)) != NULL)
        WA_ERROR("webauthn: invalid authenticator data: %s", err);
    // Registration is pointless without a new credential. From here on aaguid, cred_id and cose
    // are known to be set.
    if (!(ad.flags & FLAG_AT) || ad.cose == NULL)
        WA_ERROR("webauthn: the authenticator data has no attested credential");
    check_auth_data(&ad, rp_id, require_uv);

    int64       alg = 0;
    StringInfo  spki = spki_from_cose(ad.cose, &alg);

    if (stmt->type != CBOR_MAP)
        WA_ERROR("webauthn: attStmt is not a map");

    // Authenticator data followed by the client data hash is the message that a packed signature
    // covers. The fido-u2f branch builds its own message, and "none" has no signature.
    StringInfoData signed_data;
    initStringInfo(&signed_data);
    appendBinaryStringInfo(&signed_data, (const char *) auth->data, (int) auth->len);
    appendBinaryStringInfo(&signed_data, (const char *) cdh, 32);

    char *fmt_s = pnstrdup((const char *) fmt->data, fmt->len);
    const char *att_type;
    // Kept outside the branches and zeroed so that attest_free is valid even before the first
    // certificate is stored.
    AttestCerts ac;
    memset(&ac, 0, sizeof(ac));

    if (strcmp(fmt_s, "none") == 0)
    {
        if (stmt->nitems != 0)
            WA_ERROR("webauthn: attestation format \"none\" with a non-empty statement");
        att_type = "none";
    }
    else if (strcmp(fmt_s, "packed") == 0)
    {
        CborItem *salg = cbor_map_get_text(stmt, "alg");
        CborItem *sig = cbor_map_get_text(stmt, "sig");
        CborItem *x5c = cbor_map_get_text(stmt, "x5c");

        if (x5c != NULL && (x5c->type != CBOR_ARRAY || x5c->nitems < 1 || x5c->nitems > MAX_X5C))
            WA_ERROR("webauthn: invalid x5c in attestation statement");
        if (salg == NULL || salg->type != CBOR_INT || sig == NULL || sig->type != CBOR_BYTES)
            WA_ERROR("webauthn: packed attestation statement lacks alg or sig");
        if (cbor_map_get_text(stmt, "ecdaaKeyId") != NULL)
            WA_ERROR("webauthn: ECDAA attestation is not supported");

        // Without x5c the credential key signs for itself, so the statement's algorithm must equal
        // the credential's. This shows possession of the new key but says nothing about the
        // device's maker, hence "self".
        if (x5c == NULL)
        {
            if (salg->ival != alg)
                WA_ERROR("webauthn: self attestation algorithm differs from the credential's");
            // spki_from_cose released the key it parsed, so it is parsed again from the same
            // bytes. A NULL result is handled by verify_sig.
            EVP_PKEY *key = decode_spki((const uint8 *) spki->data, spki->len);
            bool ok = verify_sig(key, (const uint8 *) spki->data, spki->len, alg,
                                 sig->data, sig->len, (const uint8 *) signed_data.data,
                                 signed_data.len);
            EVP_PKEY_free(key);
            if (!ok)
                WA_ERROR("webauthn: invalid self attestation signature");
            att_type = "self";
        }
        else
        {
            for (int i = 0; i < x5c->nitems; i++)
            {
                X509 *c = decode_cert(&x5c->items[i]);
                if (c == NULL)
                {
                    // Releases the certificates from earlier rounds. ncerts grows only after a
                    // successful decode, so it covers exactly those.
                    attest_free(&ac);
                    if (i == 0)
                        WA_ERROR("webauthn: invalid attestation certificate");
                    WA_ERROR("webauthn: invalid certificate in x5c");
                }
                ac.certs[ac.ncerts++] = c;
            }
            const char *why = check_packed_cert(&ac, ac.certs[0], ad.aaguid);
            if (why == NULL)
            {
                ac.leaf_key = X509_get_pubkey(ac.certs[0]);
                // Uses the statement's algorithm and not alg: the attestation key is separate from
                // the credential key, so an ES256 certificate may vouch for an RS256 credential.
                if (!verify_sig(ac.leaf_key, NULL, 0, salg->ival, sig->data, sig->len,
                                (const uint8 *) signed_data.data, signed_data.len))
                    why = "invalid packed attestation signature";
            }
            if (why != NULL)
            {
                attest_free(&ac);
                WA_ERROR("webauthn: %s", why);
            }
            // Reached only after the signature has verified. An unproven path does not reject the
            // registration; it lowers the type to "none". Both strings are literals, so att_type
            // outlives the attest_free that follows.
            att_type = chain_trusted(&ac, &roots) ? "basic" : "none";
            attest_free(&ac);
        }
    }
    else if (strcmp(fmt_s, "fido-u2f") == 0)
    {
        CborItem *sig = cbor_map_get_text(stmt, "sig");
        CborItem *x5c = cbor_map_get_text(stmt, "x5c");
        if (sig == NULL || sig->type != CBOR_BYTES || x5c == NULL || x5c->type != CBOR_ARRAY ||
            x5c->nitems != 1)
            WA_ERROR("webauthn: fido-u2f attestation statement needs sig and exactly one certificate");
        if (alg != COSE_ES256)
            WA_ERROR("webauthn: fido-u2f attestation needs an ES256 credential");
        // The U2F message: a zero byte, the relying party hash, the client data hash, the
        // credential ID and the public point. With a 64-byte ID that is 1 + 32 + 32 + 64 + 65 =
        // 194 bytes.
        StringInfoData vd;
        initStringInfo(&vd);
        appendStringInfoChar(&vd, '\0');
        appendBinaryStringInfo(&vd, (const char *) ad.rp_id_hash, 32);
        appendBinaryStringInfo(&vd, (const char *) cdh, 32);
        appendBinaryStringInfo(&vd, (const char *) ad.cred_id, ad.cred_id_len);
        /* the uncompressed point is the tail of the P-256 SubjectPublicKeyInfo */
        appendBinaryStringInfo(&vd, spki->data + sizeof(spki_p256_prefix), 65);

        // The message is complete before the first OpenSSL object is created. If decoding fails,
        // ac is still empty and there is nothing to free.
        X509 *c = decode_cert(&x5c->items[0]);
        if (c == NULL)
            WA_ERROR("webauthn: invalid attestation certificate");
        ac.certs[ac.ncerts++] = c;

        ac.leaf_key = X509_get_pubkey(c);
        // U2F fixes the algorithm, so ES256 is passed directly, and verify_sig then also insists
        // that the certificate's key is on P-256.
        bool ok = verify_sig(ac.leaf_key, NULL, 0, COSE_ES256, sig->data, sig->len,
                             (const uint8 *) vd.data, vd.len);
        if (!ok)
        {
            attest_free(&ac);
            WA_ERROR("webauthn: invalid fido-u2f attestation signature");
        }
        att_type = chain_trusted(&ac, &roots) ? "basic" : "none";
        attest_free(&ac);
    }
    else
        WA_ERROR("webauthn: unsupported attestation format \"%s\" (none, packed and fido-u2f are supported)",
                 fmt_s);

    // All OpenSSL objects are gone by now, so a failing allocation from here on cannot strand one.
    pg_uuid_t  *uuid = (pg_uuid_t *) palloc(sizeof(pg_uuid_t));
    memcpy(uuid->data, ad.aaguid, 16);

    bytea *cred = (bytea *) palloc(VARHDRSZ + ad.cred_id_len);
    SET_VARSIZE(cred, VARHDRSZ + ad.cred_id_len);
    memcpy(VARDATA(cred), ad.cred_id, ad.cred_id_len);
    bytea *pk = (bytea *) palloc(VARHDRSZ + spki->len);
    SET_VARSIZE(pk, VARHDRSZ + spki->len);
    memcpy(VARDATA(pk), spki->data, spki->len);

    Datum values[8];
    bool nulls[8] = {false, false, false, false, false, false, false, false};
    // The order must match the row type declared in SQL, since heap_form_tuple matches by
    // position. att_type is the verdict, while fmt_s is what the client sent, so "packed" can
    // appear beside "none".
    values[0] = PointerGetDatum(cred);
    values[1] = PointerGetDatum(pk);
    values[2] = Int32GetDatum((int32) alg);
    // Widened because the counter is an unsigned 32-bit number; values above 2147483647 would turn
    // negative in an int32.
    values[3] = Int64GetDatum((int64) ad.sign_count);
    values[4] = UUIDPGetDatum(uuid);
    values[5] = PointerGetDatum(cstring_to_text(fmt_s));
    values[6] = PointerGetDatum(cstring_to_text(att_type));
    values[7] = Int32GetDatum((int32) ad.flags);
    PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(tupdesc, values, nulls)));
}

extern "C" Datum
idgate_webauthn_assertion(PG_FUNCTION_ARGS)
{
    bytea      *authb = bytea_arg(fcinfo, 0, "authenticator data", 16384);
    const uint8 *cdh = client_hash_arg(fcinfo, 1);
    bytea      *sig = bytea_arg(fcinfo, 2, "signature", 1024);
    char       *rp_id = rp_id_arg(fcinfo, 3);
    bool        require_uv = PG_ARGISNULL(4) ? false : PG_GETARG_BOOL(4);
    bytea      *pkb = bytea_arg(fcinfo, 5, "public key", 1024);
    // NULL becomes 0, which verify_sig does not recognise, so the call ends as an invalid
    // signature.
    int64       alg = PG_ARGISNULL(6) ? 0 : PG_GETARG_INT32(6);
    TupleDesc   tupdesc = row_result(fcinfo);
    const uint8 *auth = (const uint8 *) VARDATA_ANY(authb);
    size_t      auth_len = VARSIZE_ANY_EXHDR(authb);
    const char *err;
    AuthData    ad;

    if (auth_len < 37)
        WA_ERROR("webauthn: invalid authenticator data: %s", "authenticator data is too short");
    if ((err = parse_auth_data(auth, auth_len, &ad)) != NULL)
        WA_ERROR("webauthn: invalid authenticator data: %s", err);
    // Attested credential data belongs to registration. Here the key must come from the caller,
    // not from the message, so such data is refused and not ignored. Extensions remain allowed.
    if (ad.flags & FLAG_AT)
        WA_ERROR("webauthn: unexpected attested credential data in an assertion");
    check_auth_data(&ad, rp_id, require_uv);

    const uint8 *spki = (const uint8 *) VARDATA_ANY(pkb);
    size_t      spki_len = VARSIZE_ANY_EXHDR(pkb);
    EVP_PKEY   *key = decode_spki(spki, spki_len);
    if (key == NULL)
        WA_ERROR("webauthn: the stored public key is invalid");

    StringInfoData msg;
    initStringInfo(&msg);
    // The signature covers the authenticator data exactly as received, then the hash: 37 + 32 = 69
    // bytes when there are no extensions. Rebuilding it from parsed fields would risk changing
    // what was signed.
    appendBinaryStringInfo(&msg, (const char *) auth, (int) auth_len);
    appendBinaryStringInfo(&msg, (const char *) cdh, 32);
    bool ok = verify_sig(key, spki, spki_len, alg, (const uint8 *) VARDATA_ANY(sig),
                         VARSIZE_ANY_EXHDR(sig), (const uint8 *) msg.data, msg.len);
    // The key is freed before the verdict is examined, so the success and failure paths share one
    // release.
    EVP_PKEY_free(key);
    if (!ok)
        WA_ERROR("webauthn: invalid assertion signature");

    Datum values[2];
    bool nulls[2] = {false, false};
    // The counter is returned unjudged, in 64 bits for the same reason as at registration. The
    // flags go with it so the caller can see UV and the backup bits.
    values[0] = Int64GetDatum((int64) ad.sign_count);
    values[1] = Int32GetDatum((int32) ad.flags);
    PG_RETURN_DATUM(HeapTupleGetDatum(heap_form_tuple(tupdesc, values, nulls)));
}
