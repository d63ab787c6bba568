/*
 * trailwatch.h: what the files of the audit trail call of each other.
 */
#pragma once

extern "C" {
#include "postgres.h"
#include "lib/stringinfo.h"
}

/* trailwatch_redact.cpp */

/*
 * Masks passwords, values of secret settings and decryption keys in SQL
 * text, locating them through the server's own parser; text that does not
 * parse comes back wholly masked. Never raises.
 */
extern char *audit_redact_sql(const char *text);

/* The line-level masking of password=…, SCRAM and md5 hashes. */
extern char *audit_redact_passwords(const char *text);

/*
 * Whether SQL text may carry something audit_redact_sql would mask: a
 * cheap scan for the words involved, or for Unicode escapes that could
 * spell them.
 */
extern bool audit_text_is_sensitive(const char *text);

/* trailwatch_crypt.cpp */

/* "ENC:" + Base64(nonce | ciphertext | tag), or NULL on any failure. */
extern char *audit_encrypt_line(const char *line, const char *hexkey);

extern bool parse_hex_key(const char *hex, unsigned char key[32]);
