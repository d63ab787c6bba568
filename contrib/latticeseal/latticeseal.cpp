/*
 * latticeseal.cpp: ML-KEM, ML-DSA, the X-Wing hybrid and sealed envelopes.
 *
 * All cryptography is libcrypto's, through its generic key interfaces. The
 * libcrypto linked here is a private static copy (the server's own is too
 * old for the lattice algorithms); its symbols stay inside this library, so
 * the server's TLS and this code never share state.
 *
 * Every libcrypto object lives in one helper that frees it before returning a
 * status; errors are raised only after that, so no libcrypto object leaks
 * when the server unwinds. Buffers that the helpers fill are palloc'd before
 * any libcrypto object is created. Secrets are zero-filled on allocation and
 * cleansed before release. A private key argument that the server detoasted
 * (a stored key usually is: it is too long to stay in line) is a copy of
 * ours: it is wiped once used, and on any other way out (an error) by a
 * reset callback of the memory context it lives in.
 */
extern "C" {
#include "postgres.h"

#include "fmgr.h"
#include "funcapi.h"
#include "utils/memutils.h"
#include "utils/builtins.h"
#include "varatt.h"
}

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "norvane/module_magic.h"

extern "C" {
NORVANE_MODULE_MAGIC;

// The entry points pair up by data layout. What pq_kem_keypair and pq_sign_keypair return is
// accepted by the others only at the exact lengths in pq_algs. pq_encrypt and pq_decrypt run the
// same encapsulate and decapsulate as the raw KEM functions, then turn the shared secret into an
// AES-256-GCM key, so a change to the key or ciphertext layout touches both levels at once.
PG_FUNCTION_INFO_V1(pq_available);
PG_FUNCTION_INFO_V1(pq_kem_keypair);
PG_FUNCTION_INFO_V1(pq_sign_keypair);
PG_FUNCTION_INFO_V1(pq_kem_encapsulate);
PG_FUNCTION_INFO_V1(pq_kem_decapsulate);
PG_FUNCTION_INFO_V1(pq_sign);
PG_FUNCTION_INFO_V1(pq_verify);
PG_FUNCTION_INFO_V1(pq_public_key);
PG_FUNCTION_INFO_V1(pq_encrypt);
PG_FUNCTION_INFO_V1(pq_decrypt);
}

namespace {

enum PqKind { PQ_KEM, PQ_SIG };

// One row per algorithm name accepted from SQL. The hybrid and plain ML-KEM-768 rows share the
// same libcrypto algorithm and differ only in the flag and the scheme number.
struct PqAlg
{
    const char *name;
    // The name handed to libcrypto. For the hybrid it names the lattice half alone; the X25519
    // half is requested separately by a literal name.
    const char *ossl;
    PqKind      kind;
    bool        hybrid;
    // Byte 4 of a pq_encrypt envelope. Envelopes already stored depend on these numbers, so an
    // assigned one must keep its meaning; 0 marks algorithms that pq_encrypt does not offer.
    int         scheme;
    // Sizes of the lattice part only. For a hybrid, the full_ functions add the 32 X25519 bytes
    // that follow it. ct_len is 0 for signature algorithms, which have no KEM ciphertext.
    size_t      pub_len, priv_len, ct_len;
};

constexpr PqAlg pq_algs[] = {
    {"X25519-ML-KEM-768", "ML-KEM-768", PQ_KEM, true, 1, 1184, 2400, 1088},
    {"ML-KEM-768", "ML-KEM-768", PQ_KEM, false, 2, 1184, 2400, 1088},
    {"ML-KEM-1024", "ML-KEM-1024", PQ_KEM, false, 3, 1568, 3168, 1568},
    {"ML-KEM-512", "ML-KEM-512", PQ_KEM, false, 0, 800, 1632, 768},
    {"ML-DSA-44", "ML-DSA-44", PQ_SIG, false, 0, 1312, 2560, 0},
    {"ML-DSA-65", "ML-DSA-65", PQ_SIG, false, 0, 1952, 4032, 0},
    {"ML-DSA-87", "ML-DSA-87", PQ_SIG, false, 0, 2592, 4896, 0},
};

constexpr size_t X_LEN = 32;
// Length of each shared secret and also of the data key: 32 bytes is both the SHA3-256 output and
// the AES-256 key size, which is why data_key can copy one to the other.
constexpr size_t SS_LEN = 32;
constexpr size_t NONCE_LEN = 12;
constexpr size_t TAG_LEN = 16;
// Hashed last by xwing_combine. Changing a byte changes every hybrid shared secret, so existing
// hybrid ciphertexts and envelopes would no longer open.
constexpr unsigned char XWING_LABEL[6] = {'\\', '.', '/', '/', '^', '\\'};
/* domain separation of the non-hybrid data key: 25 ASCII bytes */
constexpr char DATA_KEY_LABEL[] = "latticeseal envelope v1.0";
// sizeof counts the terminating NUL, which is not hashed; data_key subtracts the same 1.
static_assert(sizeof(DATA_KEY_LABEL) - 1 == 25, "the data key label is 25 bytes");

// Keys and ciphertexts of a hybrid are the lattice part followed by the X25519 part. For
// X25519-ML-KEM-768 that gives 1184 + 32 = 1216 public, 2400 + 32 = 2432 private and 1088 + 32 =
// 1120 ciphertext bytes.
size_t full_pub_len(const PqAlg *a) { return a->pub_len + (a->hybrid ? X_LEN : 0); }
size_t full_priv_len(const PqAlg *a) { return a->priv_len + (a->hybrid ? X_LEN : 0); }
size_t full_ct_len(const PqAlg *a) { return a->ct_len + (a->hybrid ? X_LEN : 0); }

unsigned char *pq_secret_alloc(size_t n)
{
    return (unsigned char *) palloc0(n);
}

// n must be the length given at allocation, or part of the secret would stay in the freed chunk.
// OPENSSL_cleanse is used because a plain memset just before a free may be optimized away.
void pq_secret_free(unsigned char *p, size_t n)
{
    if (p)
    {
        OPENSSL_cleanse(p, n);
        pfree(p);
    }
}

// Tracks one private key argument so that it can be wiped either explicitly or by the memory
// context. It is allocated in the same context as the copy, so both live until the callback has
// run.
struct SecretArg
{
    MemoryContextCallback cb;
    unsigned char *copy;        /* the detoasted copy; NULL when none or wiped */
    size_t      len;
};

// Runs up to twice: called directly after the last use of the key, then again as the reset
// callback. Clearing the pointer makes the second run do nothing. The length includes the varlena
// header, so the bytea is unreadable afterwards and must not be passed to bytes() or check_len()
// again.
void secret_arg_wipe(void *arg)
{
    SecretArg  *s = (SecretArg *) arg;

    if (s->copy)
    {
        explicit_bzero(s->copy, s->len);
        s->copy = nullptr;
    }
}

/*
 * Argument i, detoasted. A value that was already plain is the caller's
 * (a tuple's, a constant's) and is left alone; a detoasted one is palloc'd
 * in the current context, where the callback, registered there first, wipes
 * it before the context's memory is released.
 */
bytea *secret_arg(FunctionCallInfo fcinfo, int i, SecretArg **out)
{
    Datum       d = PG_GETARG_DATUM(i);
    SecretArg  *s = (SecretArg *) palloc0(sizeof(SecretArg));

    s->cb.func = secret_arg_wipe;
    s->cb.arg = s;
    // Registered before the detoasting, so no step that could raise stands between the appearance
    // of the plain copy and its protection. Until copy is set below, the callback has nothing to
    // do.
    MemoryContextRegisterResetCallback(CurrentMemoryContext, &s->cb);
    bytea      *b = (bytea *) PG_DETOAST_DATUM_PACKED(d);

    // Detoasting returns the same pointer when the value needed no work. Only a different pointer
    // is our own memory; wiping in the other case would destroy the caller's data.
    if ((Pointer) b != DatumGetPointer(d))
    {
        s->copy = (unsigned char *) b;
        s->len = VARSIZE_ANY(b);
    }
    *out = s;
    return b;
}

/* the oldest queued library error as the detail of a 38000 failure */
pg_noreturn void ossl_error(const char *what)
{
    char        detail[256];
    // ERR_get_error removes the oldest entry, which is normally the root cause. The rest are
    // dropped below, so that a later failure in this session does not report them as its own.
    unsigned long e = ERR_get_error();

    if (e)
        ERR_error_string_n(e, detail, sizeof(detail));
    else
        strlcpy(detail, "no detail", sizeof(detail));
    ERR_clear_error();
    ereport(ERROR,
            (errcode(ERRCODE_EXTERNAL_ROUTINE_EXCEPTION),
             errmsg("%s failed", what),
             errdetail("OpenSSL: %s", detail)));
}

// Case-insensitive lookup over both kinds; returns null for an unknown name. pq_public_key uses it
// directly because it accepts KEM and signature keys alike.
const PqAlg *find_alg_any(const char *name)
{
    for (const PqAlg &a : pq_algs)
        if (pg_strcasecmp(a.name, name) == 0)
            return &a;
    return nullptr;
}

// Raises rather than returning null, so callers use the result unchecked. An unknown name and a
// known name of the wrong kind get separate errors: ML-DSA-65 passed to a KEM function is reported
// as a signature algorithm.
const PqAlg *find_alg(text *name_t, PqKind kind)
{
    char       *name = text_to_cstring(name_t);
    const PqAlg *a = find_alg_any(name);

    if (a == nullptr)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("unknown post-quantum algorithm \"%s\"", name),
                 errhint(kind == PQ_KEM ? "Use X25519-ML-KEM-768, ML-KEM-512, ML-KEM-768 or ML-KEM-1024."
                                        : "Use ML-DSA-44, ML-DSA-65 or ML-DSA-87.")));
    if (a->kind != kind)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("\"%s\" is a %s algorithm", a->name,
                        a->kind == PQ_KEM ? "key encapsulation" : "signature")));
    return a;
}

// The helpers further down read fixed lengths from the table and take no actual length, so this
// check is what keeps them inside the argument. It must come before any pointer from bytes() is
// handed to them.
void check_len(bytea *v, size_t wanted, const char *what, const PqAlg *a)
{
    size_t have = VARSIZE_ANY_EXHDR(v);
    if (have != wanted)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("%s for %s must be %zu bytes, not %zu", what, a->name, wanted, have)));
}

// VARDATA_ANY is needed because packed arguments may carry a 1-byte header. Values from new_bytea
// have the 4-byte header, so VARDATA is enough for those.
const unsigned char *bytes(bytea *v)
{
    return (const unsigned char *) VARDATA_ANY(v);
}

// The contents are uninitialized: the caller must fill all n bytes or shrink the size, as pq_sign
// does.
bytea *new_bytea(size_t n)
{
    bytea *b = (bytea *) palloc(VARHDRSZ + n);
    SET_VARSIZE(b, VARHDRSZ + n);
    return b;
}

bytea *bytea_from(const unsigned char *p, size_t n)
{
    bytea *b = new_bytea(n);
    memcpy(VARDATA(b), p, n);
    return b;
}

/* ---- libcrypto helpers: each frees what it made; false leaves the queue for ossl_error ---- */

EVP_PKEY *import_key_raw(const char *ossl, bool is_private, const unsigned char *p, size_t n)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, ossl, nullptr);
    EVP_PKEY   *key = nullptr;
    OSSL_PARAM  params[2];

    // The parameter only points at the caller's bytes. Its constructor wants a non-const pointer,
    // though the import merely reads them, hence the cast.
    params[0] = OSSL_PARAM_construct_octet_string(is_private ? OSSL_PKEY_PARAM_PRIV_KEY : OSSL_PKEY_PARAM_PUB_KEY,
                                                  const_cast<unsigned char *>(p), n);
    params[1] = OSSL_PARAM_construct_end();
    // The short-circuit covers a failed context creation too. All failures come out as a null key,
    // with the reason left in the error queue.
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) <= 0 ||
        EVP_PKEY_fromdata(ctx, &key, is_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) <= 0)
        key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    return key;
}

/* imports or raises "invalid ... key"; the caller owns the result and must
 * free it before anything else can raise */
EVP_PKEY *import_key(const char *ossl, bool is_private, const unsigned char *p, size_t n)
{
    EVP_PKEY *key = import_key_raw(ossl, is_private, p, n);
    if (key == nullptr)
    {
        // A malformed key is reported as a bad argument without library detail, so the queue is
        // emptied here instead of by ossl_error.
        ERR_clear_error();
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("invalid %s %s key", ossl, is_private ? "private" : "public")));
    }
    return key;
}

// Succeeds only if exactly the wanted number of bytes was written, so a table length that
// disagrees with libcrypto is a failure and not a partly filled buffer.
bool export_octets(EVP_PKEY *key, const char *param, unsigned char *out, size_t want)
{
    size_t got = 0;
    return EVP_PKEY_get_octet_string_param(key, param, out, want, &got) == 1 && got == want;
}

/* a fresh key of the given algorithm, its public and private octets exported */
bool generate(const char *ossl, unsigned char *pub, size_t pub_len, unsigned char *priv, size_t priv_len,
              const char **what)
{
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, ossl, nullptr);
    EVP_PKEY   *key = nullptr;
    bool        ok = false;

    *what = "key generation";
    // *what names the step in progress, so on failure the caller can pass it straight to
    // ossl_error. On success it still holds the last step's name, so callers must go by the return
    // value.
    if (ctx && EVP_PKEY_keygen_init(ctx) > 0 && EVP_PKEY_generate(ctx, &key) > 0)
    {
        *what = "key export";
        if (strcmp(ossl, "X25519") == 0)
        {
            // The raw key calls use the length as buffer size on the way in and as bytes written
            // on the way out, so each is compared again after the call.
            size_t a = pub_len, b = priv_len;
            ok = EVP_PKEY_get_raw_public_key(key, pub, &a) == 1 && a == pub_len &&
                EVP_PKEY_get_raw_private_key(key, priv, &b) == 1 && b == priv_len;
        }
        else
            ok = export_octets(key, OSSL_PKEY_PARAM_PUB_KEY, pub, pub_len) &&
                export_octets(key, OSSL_PKEY_PARAM_PRIV_KEY, priv, priv_len);
    }
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

// Recomputes the X25519 public key from the private one. A stored hybrid private key holds only
// the 32 private bytes, while the combiner and pq_public_key need the public half.
bool x25519_public(const unsigned char *priv, unsigned char *pub)
{
    EVP_PKEY *k = EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, priv, X_LEN);
    size_t n = X_LEN;
    bool ok = k && EVP_PKEY_get_raw_public_key(k, pub, &n) == 1 && n == X_LEN;
    EVP_PKEY_free(k);
    return ok;
}

bool x25519(const unsigned char *mine, const unsigned char *peer_public, unsigned char *ss)
{
    EVP_PKEY   *me = EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, mine, X_LEN);
    EVP_PKEY   *peer = EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer_public, X_LEN);
    // The peer may be null here; the chain below tests it before use. The free functions accept
    // null, so one cleanup serves every way out.
    EVP_PKEY_CTX *ctx = me ? EVP_PKEY_CTX_new_from_pkey(nullptr, me, nullptr) : nullptr;
    size_t      n = SS_LEN;
    bool        ok = ctx && peer && EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_derive_set_peer(ctx, peer) > 0 &&
        EVP_PKEY_derive(ctx, ss, &n) > 0 && n == SS_LEN;

    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(me);
    return ok;
}

// Hashes the parts in order with no separators or length prefixes. The result is unambiguous only
// because each caller passes parts whose lengths are fixed by the algorithm. out must hold 32
// bytes.
bool sha3_256(const unsigned char *const *parts, const size_t *lens, int nparts, unsigned char *out)
{
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_MD     *sha3 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
    unsigned int n = 0;
    bool        ok = md && sha3 && EVP_DigestInit_ex2(md, sha3, nullptr) == 1;

    for (int i = 0; ok && i < nparts; i++)
        ok = EVP_DigestUpdate(md, parts[i], lens[i]) == 1;
    ok = ok && EVP_DigestFinal_ex(md, out, &n) == 1 && n == 32;
    EVP_MD_free(sha3);
    EVP_MD_CTX_free(md);
    return ok;
}

// Derives the hybrid secret from both component secrets, the ephemeral X25519 public key and the
// recipient's X25519 public key: 32 + 32 + 32 + 32 + 6 = 134 bytes. Both sides must use this same
// order, or they get different secrets without an error.
bool xwing_combine(const unsigned char *ss_m, const unsigned char *ss_x, const unsigned char *ct_x,
                   const unsigned char *pk_x, unsigned char *ss)
{
    const unsigned char *parts[] = {ss_m, ss_x, ct_x, pk_x, XWING_LABEL};
    const size_t lens[] = {SS_LEN, SS_LEN, X_LEN, X_LEN, sizeof(XWING_LABEL)};
    return sha3_256(parts, lens, 5, ss);
}

// Writes the ciphertext and a fresh shared secret. Only the first pub_len bytes of pub are read,
// so a hybrid public key can be passed whole.
bool mlkem_encaps(const PqAlg *a, const unsigned char *pub, unsigned char *ct, unsigned char *ss)
{
    EVP_PKEY   *key = import_key_raw(a->ossl, false, pub, a->pub_len);
    EVP_PKEY_CTX *ctx = key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr;
    size_t      ctlen = a->ct_len, sslen = SS_LEN;
    bool        ok = ctx && EVP_PKEY_encapsulate_init(ctx, nullptr) > 0 &&
        EVP_PKEY_encapsulate(ctx, ct, &ctlen, ss, &sslen) > 0 && ctlen == a->ct_len && sslen == SS_LEN;

    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

// With ML-KEM, a well-formed but wrong ciphertext or key does not fail here: it yields an
// unrelated secret. True therefore does not mean that both sides agree; pq_decrypt finds that out
// from the GCM tag.
bool mlkem_decaps(const PqAlg *a, const unsigned char *priv, const unsigned char *ct, unsigned char *ss)
{
    EVP_PKEY   *key = import_key_raw(a->ossl, true, priv, a->priv_len);
    EVP_PKEY_CTX *ctx = key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr) : nullptr;
    size_t      sslen = SS_LEN;
    bool        ok = ctx && EVP_PKEY_decapsulate_init(ctx, nullptr) > 0 &&
        EVP_PKEY_decapsulate(ctx, ss, &sslen, ct, a->ct_len) > 0 && sslen == SS_LEN;

    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    return ok;
}

/* ---- the operations, raising after every libcrypto object is gone ---- */

void encapsulate(const PqAlg *a, const unsigned char *pub, unsigned char *ct, unsigned char *ss)
{
    /* the public key's form is checked first, so a malformed one is an argument error */
    EVP_PKEY_free(import_key(a->ossl, false, pub, a->pub_len));
    if (!a->hybrid)
    {
        if (!mlkem_encaps(a, pub, ct, ss))
            ossl_error("ML-KEM encapsulation");
        return;
    }
    // The hybrid path keeps both component secrets in buffers of its own, and only the combined
    // one reaches the caller. These are allocated before any libcrypto object exists, since palloc
    // can raise.
    unsigned char *ss_m = pq_secret_alloc(SS_LEN);
    unsigned char *ss_x = pq_secret_alloc(SS_LEN);
    unsigned char *eph = pq_secret_alloc(X_LEN);
    const unsigned char *pk_x = pub + a->pub_len;
    // The ephemeral X25519 public key is generated directly into the tail of the ciphertext, at
    // offset 1088; the recipient needs it for its side of the agreement.
    unsigned char *ct_x = ct + a->ct_len;
    const char *what = nullptr;

    // Each branch records the failing step. The branch for generate is empty because generate has
    // already set what, and the final else resets it, since a successful generate leaves "key
    // export" there. Raising waits until the three secrets are wiped.
    if (!mlkem_encaps(a, pub, ct, ss_m))
        what = "ML-KEM encapsulation";
    else if (!generate("X25519", ct_x, X_LEN, eph, X_LEN, &what))
        ;
    else if (!x25519(eph, pk_x, ss_x))
        what = "X25519 key agreement";
    else if (!xwing_combine(ss_m, ss_x, ct_x, pk_x, ss))
        what = "SHA3-256";
    else
        what = nullptr;
    pq_secret_free(ss_m, SS_LEN);
    pq_secret_free(ss_x, SS_LEN);
    pq_secret_free(eph, X_LEN);
    if (what)
        ossl_error(what);
}

void decapsulate(const PqAlg *a, const unsigned char *priv, const unsigned char *ct, unsigned char *ss)
{
    // Imports the key once just to validate it, so a malformed private key gives an argument
    // error; mlkem_decaps imports it again for the real work.
    EVP_PKEY_free(import_key(a->ossl, true, priv, a->priv_len));
    if (!a->hybrid)
    {
        if (!mlkem_decaps(a, priv, ct, ss))
            ossl_error("ML-KEM decapsulation");
        return;
    }
    unsigned char *ss_m = pq_secret_alloc(SS_LEN);
    unsigned char *ss_x = pq_secret_alloc(SS_LEN);
    unsigned char pk_x[X_LEN];
    const unsigned char *sk_x = priv + a->priv_len;
    const unsigned char *ct_x = ct + a->ct_len;
    const char *what = nullptr;

    // Mirrors encapsulate: the private key's tail is combined with the ephemeral public key in the
    // ciphertext's tail. The recipient's public key is recomputed because the combiner hashes it.
    // No final reset is needed, as nothing here sets what on success.
    if (!mlkem_decaps(a, priv, ct, ss_m))
        what = "ML-KEM decapsulation";
    else if (!x25519_public(sk_x, pk_x) || !x25519(sk_x, ct_x, ss_x))
        what = "X25519 key agreement";
    else if (!xwing_combine(ss_m, ss_x, ct_x, pk_x, ss))
        what = "SHA3-256";
    pq_secret_free(ss_m, SS_LEN);
    pq_secret_free(ss_x, SS_LEN);
    if (what)
        ossl_error(what);
}

// Returns two bytea values as one row, in the order given. The descriptor is blessed so that the
// row type, if anonymous, can be identified by whoever reads the datum.
Datum pair_result(FunctionCallInfo fcinfo, bytea *a, bytea *b)
{
    TupleDesc   td;
    Datum       values[2] = {PointerGetDatum(a), PointerGetDatum(b)};
    bool        nulls[2] = {false, false};

    if (get_call_result_type(fcinfo, nullptr, &td) != TYPEFUNC_COMPOSITE)
        ereport(ERROR,
                (errcode(ERRCODE_INTERNAL_ERROR),
                 errmsg("return type must be a row type")));
    td = BlessTupleDesc(td);
    return HeapTupleGetDatum(heap_form_tuple(td, values, nulls));
}

// For a hybrid, two independent keys are generated, the X25519 one written directly behind the
// lattice one in each buffer. The private octets are built in a scratch buffer that is wiped on
// success and on failure.
Datum make_keypair(FunctionCallInfo fcinfo, PqKind kind)
{
    const PqAlg *a = find_alg(PG_GETARG_TEXT_PP(0), kind);
    bytea      *pub = new_bytea(full_pub_len(a));
    unsigned char *priv = pq_secret_alloc(full_priv_len(a));
    const char *what = nullptr;
    bool        ok = generate(a->ossl, (unsigned char *) VARDATA(pub), a->pub_len, priv, a->priv_len, &what);

    if (ok && a->hybrid)
        ok = generate("X25519", (unsigned char *) VARDATA(pub) + a->pub_len, X_LEN, priv + a->priv_len, X_LEN,
                      &what);
    if (!ok)
    {
        // Wiped before ossl_error, which does not return. what points to a string literal, so it
        // is still valid.
        pq_secret_free(priv, full_priv_len(a));
        ossl_error(what);
    }
    bytea *privb = bytea_from(priv, full_priv_len(a));
    pq_secret_free(priv, full_priv_len(a));
    return pair_result(fcinfo, pub, privb);
}

/* derives the data key and wipes the shared secret, whatever happens */
void data_key(const PqAlg *a, unsigned char *ss, const unsigned char *ct, unsigned char *key)
{
    bool ok = true;
    // The hybrid secret is already a SHA3-256 output that covers the X25519 exchange, so it serves
    // as the key directly. The plain KEM secret is hashed with its ciphertext and the label.
    if (a->hybrid)
        memcpy(key, ss, SS_LEN);
    else
    {
        const unsigned char *parts[] = {ss, ct, (const unsigned char *) DATA_KEY_LABEL};
        const size_t lens[] = {SS_LEN, a->ct_len, sizeof(DATA_KEY_LABEL) - 1};
        ok = sha3_256(parts, lens, 3, key);
    }
    // Ownership of ss ends here for the caller on every path. key stays the caller's on success,
    // but on failure it is wiped and freed too, because the error skips the caller's cleanup.
    pq_secret_free(ss, SS_LEN);
    if (!ok)
    {
        pq_secret_free(key, SS_LEN);
        ossl_error("SHA3-256");
    }
}

// Returns the first match, so only the distinct numbers 1 to 3 are meaningful; 0 is shared by
// several rows. Callers limit the range before asking.
const PqAlg *alg_by_scheme(int scheme)
{
    for (const PqAlg &a : pq_algs)
        if (a.scheme == scheme)
            return &a;
    return nullptr;
}

/* AES-256-GCM in one place; returns 1 on success, 0 on a library failure, -1 on a tag mismatch */
int aes_gcm(bool encrypt, const unsigned char *key, const unsigned char *nonce, const unsigned char *aad,
            size_t aad_len, const unsigned char *in, size_t len, unsigned char *out, unsigned char *tag)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int         outl = 0, result = 0;
    // Passing a null output makes the update take its input as additional authenticated data. That
    // has to happen before any of the message is fed in.
    bool        ok = ctx != nullptr &&
        EVP_CipherInit_ex2(ctx, EVP_aes_256_gcm(), key, nonce, encrypt ? 1 : 0, nullptr) == 1 &&
        EVP_CipherUpdate(ctx, nullptr, &outl, aad, (int) aad_len) == 1;

    /* the update takes an int length: feed long data in slices */
    size_t      done = 0;
    // Each slice is at most 2^30 bytes, which fits an int. An empty message skips the loop and
    // still gets a tag that covers the additional data.
    while (ok && done < len)
    {
        int chunk = (int) Min(len - done, (size_t) (1 << 30));
        ok = EVP_CipherUpdate(ctx, out + done, &outl, in + done, chunk) == 1 && outl == chunk;
        done += chunk;
    }
    // When decrypting, the expected tag must be set before the final call, because that is where
    // it is compared. When encrypting, the tag exists only after the final call and is fetched
    // then.
    if (ok && !encrypt)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG_LEN, tag) == 1;
    if (ok)
    {
        if (EVP_CipherFinal_ex(ctx, out + done, &outl) == 1)
            result = encrypt ? (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG_LEN, tag) == 1) : 1;
        else
            result = encrypt ? 0 : -1;
    }
    EVP_CIPHER_CTX_free(ctx);
    return result;
}

} // namespace

extern "C" Datum
pq_available(PG_FUNCTION_ARGS)
{
    EVP_KEYMGMT *kem = EVP_KEYMGMT_fetch(nullptr, "ML-KEM-768", nullptr);
    EVP_KEYMGMT *dsa = EVP_KEYMGMT_fetch(nullptr, "ML-DSA-65", nullptr);
    bool        ok = kem && dsa;

    EVP_KEYMGMT_free(kem);
    EVP_KEYMGMT_free(dsa);
    // A fetch of an absent algorithm leaves an entry in the queue. It is an expected answer here,
    // and must not surface as the detail of some later error.
    ERR_clear_error();
    PG_RETURN_BOOL(ok);
}

extern "C" Datum
pq_kem_keypair(PG_FUNCTION_ARGS)
{
    return make_keypair(fcinfo, PQ_KEM);
}

extern "C" Datum
pq_sign_keypair(PG_FUNCTION_ARGS)
{
    return make_keypair(fcinfo, PQ_SIG);
}

extern "C" Datum
pq_kem_encapsulate(PG_FUNCTION_ARGS)
{
    bytea      *pub = PG_GETARG_BYTEA_PP(0);
    const PqAlg *a = find_alg(PG_GETARG_TEXT_PP(1), PQ_KEM);

    check_len(pub, full_pub_len(a), "public key", a);
    // The ciphertext is not secret and is written straight into the result, while the shared
    // secret goes through a wiped buffer and is copied into its bytea only after success.
    bytea      *ct = new_bytea(full_ct_len(a));
    unsigned char *ss = pq_secret_alloc(SS_LEN);
    encapsulate(a, bytes(pub), (unsigned char *) VARDATA(ct), ss);
    bytea      *ssb = bytea_from(ss, SS_LEN);
    pq_secret_free(ss, SS_LEN);
    return pair_result(fcinfo, ct, ssb);
}

extern "C" Datum
pq_kem_decapsulate(PG_FUNCTION_ARGS)
{
    SecretArg  *wipe;
    bytea      *priv = secret_arg(fcinfo, 0, &wipe);
    bytea      *ct = PG_GETARG_BYTEA_PP(1);
    const PqAlg *a = find_alg(PG_GETARG_TEXT_PP(2), PQ_KEM);

    check_len(priv, full_priv_len(a), "private key", a);
    check_len(ct, full_ct_len(a), "ciphertext", a);
    bytea      *out = new_bytea(SS_LEN);
    unsigned char *ss = pq_secret_alloc(SS_LEN);
    decapsulate(a, bytes(priv), bytes(ct), ss);
    // The private key is not read past this point, so our copy is wiped now instead of waiting for
    // the context reset. An error raised earlier leaves that to the callback.
    secret_arg_wipe(wipe);
    memcpy(VARDATA(out), ss, SS_LEN);
    pq_secret_free(ss, SS_LEN);
    PG_RETURN_BYTEA_P(out);
}

extern "C" Datum
pq_public_key(PG_FUNCTION_ARGS)
{
    SecretArg  *wipe;
    bytea      *priv = secret_arg(fcinfo, 0, &wipe);
    char       *name = text_to_cstring(PG_GETARG_TEXT_PP(1));
    const PqAlg *a = find_alg_any(name);

    if (a == nullptr)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("unknown post-quantum algorithm \"%s\"", name)));
    check_len(priv, full_priv_len(a), "private key", a);
    bytea      *pub = new_bytea(full_pub_len(a));
    // For a hybrid only the leading lattice part is imported; the trailing 32 bytes are handled
    // separately below. pub is allocated first, so nothing can raise while the key object is
    // alive.
    EVP_PKEY   *key = import_key(a->ossl, true, bytes(priv), a->priv_len);
    bool        ok = export_octets(key, OSSL_PKEY_PARAM_PUB_KEY, (unsigned char *) VARDATA(pub), a->pub_len);
    EVP_PKEY_free(key);
    if (!ok)
        ossl_error("key export");
    if (a->hybrid && !x25519_public(bytes(priv) + a->priv_len, (unsigned char *) VARDATA(pub) + a->pub_len))
        ossl_error("key export");
    secret_arg_wipe(wipe);
    PG_RETURN_BYTEA_P(pub);
}

extern "C" Datum
pq_sign(PG_FUNCTION_ARGS)
{
    bytea      *msg = PG_GETARG_BYTEA_PP(0);
    SecretArg  *wipe;
    bytea      *priv = secret_arg(fcinfo, 1, &wipe);
    const PqAlg *a = find_alg(PG_GETARG_TEXT_PP(2), PQ_SIG);

    check_len(priv, a->priv_len, "private key", a);
    /* an ML-DSA signature's size is fixed by the parameter set: 2420, 3309 or 4627 bytes */
    bytea      *sig = new_bytea(4627);
    EVP_PKEY   *key = import_key(a->ossl, true, bytes(priv), a->priv_len);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    size_t      siglen = 0;
    // Signing takes two calls: the first, with a null output, only reports the size, which is
    // checked against the buffer before the second writes the signature and its final length.
    bool        ok = md && EVP_DigestSignInit_ex(md, nullptr, nullptr, nullptr, nullptr, key, nullptr) == 1 &&
        EVP_DigestSign(md, nullptr, &siglen, bytes(msg), VARSIZE_ANY_EXHDR(msg)) == 1 && siglen <= 4627 &&
        EVP_DigestSign(md, (unsigned char *) VARDATA(sig), &siglen, bytes(msg), VARSIZE_ANY_EXHDR(msg)) == 1;

    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    secret_arg_wipe(wipe);
    if (!ok)
        ossl_error("ML-DSA signing");
    // Shrinks the value to the real length, for example 4 + 2420 bytes for ML-DSA-44; the rest of
    // the chunk is simply unused.
    SET_VARSIZE(sig, VARHDRSZ + siglen);
    PG_RETURN_BYTEA_P(sig);
}

extern "C" Datum
pq_verify(PG_FUNCTION_ARGS)
{
    bytea      *msg = PG_GETARG_BYTEA_PP(0);
    bytea      *sig = PG_GETARG_BYTEA_PP(1);
    bytea      *pub = PG_GETARG_BYTEA_PP(2);
    const PqAlg *a = find_alg(PG_GETARG_TEXT_PP(3), PQ_SIG);

    check_len(pub, a->pub_len, "public key", a);
    EVP_PKEY   *key = import_key(a->ossl, false, bytes(pub), a->pub_len);
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    // Setup is kept apart from the verdict: failing to set up is an error, whereas a signature
    // that does not verify, including one of the wrong length, returns false.
    bool        setup = md && EVP_DigestVerifyInit_ex(md, nullptr, nullptr, nullptr, nullptr, key, nullptr) == 1;
    bool        good = setup && EVP_DigestVerify(md, bytes(sig), VARSIZE_ANY_EXHDR(sig), bytes(msg),
                                                VARSIZE_ANY_EXHDR(msg)) == 1;

    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    if (!setup)
        ossl_error("ML-DSA verification");
    // A rejected signature can leave entries in the queue; they are dropped because false is a
    // normal result.
    ERR_clear_error();
    PG_RETURN_BOOL(good);
}

extern "C" Datum
pq_encrypt(PG_FUNCTION_ARGS)
{
    bytea      *data = PG_GETARG_BYTEA_PP(0);
    bytea      *pub = PG_GETARG_BYTEA_PP(1);
    size_t      publen = VARSIZE_ANY_EXHDR(pub);
    const PqAlg *a = nullptr;

    // The algorithm is recognized by key length alone, which works because the three full lengths
    // differ: 1216, 1184 and 1568. Another scheme with one of these lengths would be ambiguous
    // here. An ML-KEM-512 key, 800 bytes, matches none and is refused.
    for (int s = 1; s <= 3 && a == nullptr; s++)
    {
        const PqAlg *c = alg_by_scheme(s);
        if (full_pub_len(c) == publen)
            a = c;
    }
    if (a == nullptr)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("not a pq_encrypt public key (%zu bytes)", publen),
                 errhint("Make one with pq_kem_keypair('X25519-ML-KEM-768'), pq_kem_keypair('ML-KEM-768') or "
                         "pq_kem_keypair('ML-KEM-1024').")));

    // The header is 4 bytes of magic, 1 scheme byte and the KEM ciphertext: 5 + 1120 = 1125 bytes
    // for the hybrid. The envelope continues with the nonce, the encrypted data and the tag.
    size_t      h = 5 + full_ct_len(a);
    size_t      len = VARSIZE_ANY_EXHDR(data);
    // The limit is PostgreSQL's largest palloc, 1073741823 bytes, less 32: the 4-byte varlena
    // header, the 12-byte nonce and the 16-byte tag. Comparing against the difference avoids
    // adding to len.
    if (len > 1073741791 - h)
        ereport(ERROR,
                (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                 errmsg("data too large for pq_encrypt")));

    bytea      *env = new_bytea(h + NONCE_LEN + len + TAG_LEN);
    unsigned char *p = (unsigned char *) VARDATA(env);
    unsigned char *ss = pq_secret_alloc(SS_LEN);
    unsigned char *key = pq_secret_alloc(SS_LEN);

    memcpy(p, "PQE1", 4);
    p[4] = (unsigned char) a->scheme;
    encapsulate(a, bytes(pub), p + 5, ss);
    data_key(a, ss, p + 5, key);

    unsigned char *nonce = p + h;
    if (RAND_bytes(nonce, NONCE_LEN) != 1)
    {
        pq_secret_free(key, SS_LEN);
        ossl_error("random nonce");
    }
    // The whole header is passed as additional data, so changing the magic, the scheme or the KEM
    // ciphertext makes decryption fail. The encrypted data and the tag are written in place behind
    // the nonce.
    int rc = aes_gcm(true, key, nonce, p, h, bytes(data), len, nonce + NONCE_LEN, nonce + NONCE_LEN + len);
    pq_secret_free(key, SS_LEN);
    if (rc != 1)
        ossl_error("AES-256-GCM encryption");
    PG_RETURN_BYTEA_P(env);
}

extern "C" Datum
pq_decrypt(PG_FUNCTION_ARGS)
{
    bytea      *env = PG_GETARG_BYTEA_PP(0);
    SecretArg  *wipe;
    bytea      *priv = secret_arg(fcinfo, 1, &wipe);
    const unsigned char *p = bytes(env);
    size_t      n = VARSIZE_ANY_EXHDR(env);
    const PqAlg *a = nullptr;

    // The length test comes first, so neither the magic nor the scheme byte is read from a shorter
    // value.
    if (n >= 5 && memcmp(p, "PQE1", 4) == 0 && p[4] >= 1 && p[4] <= 3)
        a = alg_by_scheme(p[4]);
    if (a == nullptr)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("not a pq_encrypt envelope")));
    size_t      h = 5 + full_ct_len(a);
    // Guards the unsigned subtraction below from wrapping. The smallest hybrid envelope is 1125 +
    // 12 + 16 = 1153 bytes, which holds empty data.
    if (n < h + NONCE_LEN + TAG_LEN)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("pq_encrypt envelope is truncated")));
    check_len(priv, full_priv_len(a), "private key", a);

    size_t      len = n - h - NONCE_LEN - TAG_LEN;
    bytea      *out = new_bytea(len);
    unsigned char *ss = pq_secret_alloc(SS_LEN);
    unsigned char *key = pq_secret_alloc(SS_LEN);
    unsigned char tag[TAG_LEN];

    decapsulate(a, bytes(priv), p + 5, ss);
    secret_arg_wipe(wipe);
    data_key(a, ss, p + 5, key);
    // aes_gcm takes a writable tag, as encryption stores into it, so the expected tag is copied
    // out of the read-only envelope.
    memcpy(tag, p + n - TAG_LEN, TAG_LEN);
    int rc = aes_gcm(false, key, p + h, p, h, p + h + NONCE_LEN, len, (unsigned char *) VARDATA(out), tag);
    pq_secret_free(key, SS_LEN);
    // A wrong private key of the right form ends up here as well, since decapsulation gives an
    // unrelated secret and therefore another data key. The two causes cannot be told apart, so the
    // message names both.
    if (rc == -1)
    {
        // GCM decrypts before the tag is checked, so the output already holds unverified
        // plaintext; it is wiped before the error is raised.
        OPENSSL_cleanse(VARDATA(out), len);
        ERR_clear_error();
        ereport(ERROR,
                (errcode(ERRCODE_DATA_EXCEPTION),
                 errmsg("pq_decrypt: wrong key or corrupted data")));
    }
    if (rc != 1)
    {
        OPENSSL_cleanse(VARDATA(out), len);
        ossl_error("AES-256-GCM decryption");
    }
    ERR_clear_error();
    PG_RETURN_BYTEA_P(out);
}
