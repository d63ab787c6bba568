/*
 * trailwatch_crypt.cpp: line-by-line AES-256-GCM of the audit trail and the
 * SQL function that opens one line again.
 *
 * Every line carries its own nonce and tag so that a damaged file loses only
 * the damaged line. The key is read from the setting for every line and
 * never kept, logged or returned; errors of the decryption function hide the
 * statement that holds the key from the server log.
 */
#include "trailwatch.h"

extern "C" {
#include "fmgr.h"
#include "utils/builtins.h"
}

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "norvane/hex_digit.h"

namespace {

// Both lengths fix the layout of a written line and audit_decrypt_log splits by them, so changing
// either one makes existing lines unreadable.
constexpr int NONCE_LEN = 12;
constexpr int TAG_LEN = 16;

constexpr char b64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

char *
b64_encode(const unsigned char *in, int len)
{
    // Rounds up to whole groups of four and adds the terminator: 28 input bytes take ((28 + 2) /
    // 3) * 4 + 1 = 41.
    char       *out = (char *) palloc(((len + 2) / 3) * 4 + 1);
    char       *o = out;

    for (int i = 0; i < len; i += 3)
    {
        // Bytes absent from a short last group stay zero bits here and come out as '='. The single
        // byte 0x41 gives v = 0x410000, indexes 16 and 16, and so "QQ==".
        uint32      v = (uint32) in[i] << 16;

        if (i + 1 < len)
            v |= (uint32) in[i + 1] << 8;
        if (i + 2 < len)
            v |= in[i + 2];
        *o++ = b64_alphabet[(v >> 18) & 63];
        *o++ = b64_alphabet[(v >> 12) & 63];
        *o++ = i + 1 < len ? b64_alphabet[(v >> 6) & 63] : '=';
        *o++ = i + 2 < len ? b64_alphabet[v & 63] : '=';
    }
    *o = '\0';
    return out;
}

int
b64_value(char c)
{
    const char *p = strchr(b64_alphabet, c);

    /* lenient: a stray character reads as zero bits, the tag check rejects */
    return (c && p) ? (int) (p - b64_alphabet) : 0;
}

/* Decoded length, or -1; out must hold len bytes. */
int
b64_decode(const char *in, int len, unsigned char *out)
{
    int         outlen = len / 4 * 3;
    int         pad = 0;

    if (len >= 1 && in[len - 1] == '=')
        pad++;
    if (len >= 2 && in[len - 2] == '=')
        pad++;
    // Padding decodes to zero bits and is written like any other byte; only the returned length
    // leaves it out. "QQ==" writes three bytes and returns 3 - 2 = 1. Characters after the last
    // full group of four are ignored.
    for (int i = 0, o = 0; i + 3 < len; i += 4)
    {
        uint32      v = (b64_value(in[i]) << 18) | (b64_value(in[i + 1]) << 12) |
            (b64_value(in[i + 2]) << 6) | b64_value(in[i + 3]);

        out[o++] = (v >> 16) & 0xff;
        out[o++] = (v >> 8) & 0xff;
        out[o++] = v & 0xff;
    }
    outlen -= pad;
    return outlen < 0 ? -1 : outlen;
}

// The tag is written when encrypting and read when decrypting. GCM output is as long as its input,
// so out needs len bytes. Decryption fills out before the tag is checked, so a caller must not use
// it when the result is false.
bool
gcm(bool encrypt, const unsigned char key[32], const unsigned char *nonce,
    const unsigned char *in, int len, unsigned char *out, unsigned char *tag)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int         n = 0;
    int         fin = 0;
    bool        ok;

    if (!ctx)
        return false;
    // The cipher must be chosen before the nonce length can be set, and the length set before the
    // nonce is loaded, hence two init calls.
    ok = (encrypt ? EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), NULL, NULL, NULL)
                  : EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), NULL, NULL, NULL)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_LEN, NULL) == 1 &&
        (encrypt ? EVP_EncryptInit_ex(ctx, NULL, NULL, key, nonce)
                 : EVP_DecryptInit_ex(ctx, NULL, NULL, key, nonce)) == 1;
    // An empty line skips the update, yet the final step still produces or checks its tag.
    if (ok && len > 0)
        ok = (encrypt ? EVP_EncryptUpdate(ctx, out, &n, in, len)
                      : EVP_DecryptUpdate(ctx, out, &n, in, len)) == 1;
    if (ok && encrypt)
        ok = EVP_EncryptFinal_ex(ctx, out + n, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TAG_LEN, tag) == 1;
    else if (ok)
        ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, TAG_LEN, tag) == 1 &&
            EVP_DecryptFinal_ex(ctx, out + n, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

} // namespace

bool
parse_hex_key(const char *hex, unsigned char key[32])
{
    if (strlen(hex) != 64)
        return false;
    for (int i = 0; i < 32; i++)
    {
        int         hi = norvane::hex_value(hex[2 * i]);
        int         lo = norvane::hex_value(hex[2 * i + 1]);

        if (hi < 0 || lo < 0)
            return false;
        key[i] = (unsigned char) (hi << 4 | lo);
    }
    return true;
}

char *
audit_encrypt_line(const char *line, const char *hexkey)
{
    unsigned char key[32];
    int         len = (int) strlen(line);
    unsigned char *buf;
    char       *b64;
    char       *result;
    bool        ok;

    if (!parse_hex_key(hexkey, key))
        return NULL;
    // One buffer in the order audit_decrypt_log reads it. A 5-byte line takes 12 + 5 + 16 = 33
    // bytes, hence 44 Base64 characters after the prefix.
    buf = (unsigned char *) palloc(NONCE_LEN + len + TAG_LEN);
    // Repeating a nonce under one key breaks GCM, so when the random source fails nothing is
    // encrypted.
    ok = RAND_bytes(buf, NONCE_LEN) == 1 &&
        gcm(true, key, buf, (const unsigned char *) line, len, buf + NONCE_LEN,
            buf + NONCE_LEN + len);
    // Wiped before ok is tested, so the key is cleared whether or not encryption worked.
    explicit_bzero(key, sizeof(key));
    if (!ok)
    {
        pfree(buf);
        return NULL;
    }
    b64 = b64_encode(buf, NONCE_LEN + len + TAG_LEN);
    result = psprintf("ENC:%s", b64);
    pfree(b64);
    pfree(buf);
    return result;
}

extern "C" {

PG_FUNCTION_INFO_V1(audit_decrypt_log);

Datum
audit_decrypt_log(PG_FUNCTION_ARGS)
{
    unsigned char key[32];
    char       *line;
    char       *keytext;
    // A NULL third argument counts as true: only an explicit false returns the text unmasked.
    bool        redact = PG_ARGISNULL(2) ? true : PG_GETARG_BOOL(2);
    int         paylen;
    int         declen;
    unsigned char *dec;
    char       *plain = NULL;
    bool        ok;

    if (PG_ARGISNULL(0) || PG_ARGISNULL(1))
        PG_RETURN_NULL();
    line = text_to_cstring(PG_GETARG_TEXT_PP(0));
    keytext = text_to_cstring(PG_GETARG_TEXT_PP(1));
    ok = parse_hex_key(keytext, key);
    // Wiped before the check, since ereport(ERROR) does not return.
    explicit_bzero(keytext, strlen(keytext));
    if (!ok)
        ereport(ERROR,
                errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                errmsg("key must be a 64-character hex string (256-bit)"),
                errhidestmt(true));

    // A line without the prefix gives -1 and a bare prefix gives 0; both leave declen at -1 and
    // end in the same error as a failed tag.
    paylen = strncmp(line, "ENC:", 4) == 0 ? (int) strlen(line + 4) : -1;
    dec = (unsigned char *) palloc(paylen > 0 ? paylen : 1);
    declen = paylen > 0 ? b64_decode(line + 4, paylen, dec) : -1;
    // Anything shorter cannot hold nonce and tag. Exactly 28 bytes is an encrypted empty line,
    // with ctlen 0.
    ok = declen >= NONCE_LEN + TAG_LEN;
    if (ok)
    {
        int         ctlen = declen - NONCE_LEN - TAG_LEN;

        plain = (char *) palloc(ctlen + 1);
        ok = gcm(false, key, dec, dec + NONCE_LEN, ctlen, (unsigned char *) plain,
                 dec + NONCE_LEN + ctlen);
        plain[ctlen] = '\0';
    }
    explicit_bzero(key, sizeof(key));
    if (!ok)
        ereport(ERROR,
                errcode(ERRCODE_DATA_EXCEPTION),
                errmsg("decryption failed — invalid key or corrupted data"),
                errhidestmt(true));
    PG_RETURN_TEXT_P(cstring_to_text(redact ? audit_redact_passwords(plain) : plain));
}

} // extern "C"
