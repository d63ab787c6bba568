/*
 * sketchkit.h: what the sketch types share: the seeded byte hash stored
 * sketches depend on, and the pieces of their text forms.
 *
 * Stored sketches hash items with the server's hash_bytes_extended; any
 * other hash, or a change of seeds, would silently turn every stored
 * filter and count-min sketch into garbage, so the seeds live here once.
 */
#pragma once

extern "C" {
#include "postgres.h"
#include "lib/stringinfo.h"
#include "nodes/miscnodes.h"
}

namespace sketchkit {

/* Appends the shortest digits that read back to the same double. */
void append_double(StringInfo buf, double d);

/* Appends the base64 form of len bytes. */
void append_base64(StringInfo buf, const uint8 *data, Size len);

/*
 * Whether base64 text of textlen characters can hold exactly len bytes (the
 * padded form append_base64 writes): checked before anything is allocated
 * for a payload whose size the text's header claims.
 */
bool base64_length_matches(Size textlen, Size len);

/*
 * Decodes base64 text of exactly `len` bytes into dst; false when the text
 * is malformed or of another length.
 */
bool decode_base64(const char *text, Size textlen, uint8 *dst, Size len);

/*
 * A small cursor over a sketch's text form: "name(key=value, ...)" then
 * ":" and the payload. Each reader returns false when the text does not
 * match, leaving the caller to report the error softly.
 */
struct TextCursor
{
    const char *p;
};

bool expect_literal(TextCursor *c, const char *lit);
bool read_uint32(TextCursor *c, uint32 *out);
bool read_int32(TextCursor *c, int32 *out);
bool read_double(TextCursor *c, double *out);

} // namespace sketchkit
