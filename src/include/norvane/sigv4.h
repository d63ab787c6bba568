/*
 * sigv4.h: the cryptographic core of AWS Signature Version 4, shared by every
 * deliverable that talks to an S3-compatible store. Each caller builds its
 * own canonical request (they sign different header sets); what they share,
 * and what must never drift apart, is the hashing and the key derivation.
 *
 * Plain C++ over OpenSSL with no server headers, so it runs in a backend and
 * in frontend unit tests alike. Nothing here raises an error or allocates
 * in a memory context: a false result means the hash could not be computed,
 * and the caller decides what that costs.
 */
#pragma once

#include <cstddef>

namespace norvane {

/* Lower-case hex SHA-256 of len bytes. */
bool sha256_hex(const void *data, size_t len, char out[65]);

/*
 * Lower-case hex signature of string_to_sign under the signing key derived
 * from secret for date8 (YYYYMMDD), region and service. Every intermediate
 * key is wiped before returning.
 */
bool sigv4_signature(const char *secret, const char *date8, const char *region,
                     const char *service, const char *string_to_sign, char out[65]);

/* Overwrites n bytes in a way the compiler may not drop. */
void secure_wipe(void *p, size_t n);

} // namespace norvane
