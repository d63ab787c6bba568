/*
 * sketchkit.h: what the sketch types share: the seeded byte hash stored
 * sketches depend on, the pieces of their text and binary forms, and the
 * start of their aggregates' transitions.
 *
 * Stored sketches hash items with the server's hash_bytes_extended; any
 * other hash, or a change of seeds, would silently turn every stored
 * filter and count-min sketch into garbage, so the seeds live here once.
 */
#pragma once

#include <span>

extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "lib/stringinfo.h"
#include "nodes/miscnodes.h"
}

namespace sketchkit {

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

/* Whether only blanks are left. */
bool at_end(TextCursor *c);

/* The length of the base64 payload that ends a text form, less trailing blanks. */
Size payload_length(const TextCursor *c);

/*
 * Decodes the payload that ends a text form, exactly len bytes, into the
 * buffer dest() hands out. dest is called only once the text's length is
 * the one len bytes take, so a header claiming a huge payload costs no
 * allocation unless the text really carries it.
 */
template <typename Dest>
bool
read_base64_payload(const TextCursor *c, Size len, Dest dest)
{
    Size        plen = payload_length(c);

    return base64_length_matches(plen, len) && decode_base64(c->p, plen, dest(), len);
}

/*
 * One field of a sketch's header. The text form carries the header as
 * "type(name=value, ...):" and the binary form as the values alone, in the
 * same order; each type lists its fields once and both forms follow it.
 */
struct HeaderField
{
    enum Kind
    {
        UINT32,
        INT32,
        FLOAT8
    };

    const char *name;
    Kind        kind;
    union
    {
        uint32     *u;
        int32      *i;
        double     *d;
    }           value;

    HeaderField(const char *n, uint32 *v) : name(n), kind(UINT32) { value.u = v; }
    HeaderField(const char *n, int32 *v) : name(n), kind(INT32) { value.i = v; }
    HeaderField(const char *n, double *v) : name(n), kind(FLOAT8) { value.d = v; }
};

using Header = std::span<const HeaderField>;

/* Reads "type(name=value, ...):"; false when the text does not match. */
bool read_header(TextCursor *c, const char *type, Header fields);

/* Starts a text form in buf with the header, up to and including ':'. */
void begin_text(StringInfo buf, const char *type, Header fields);

/*
 * Reads the header's binary form. A message cut short inside it is the
 * server's protocol violation error, as for any other binary input.
 */
void recv_header(StringInfo buf, Header fields);

/* Starts a binary form in buf with the header. */
void begin_send(StringInfo buf, Header fields);

/*
 * Whether exactly len bytes follow the header: checked before anything is
 * allocated for the payload a header claims.
 */
bool payload_is(StringInfo buf, Size len);

/* Binary input that is no value of the type; detail may be null. */
pg_noreturn void invalid_external(const char *type, const char *detail = nullptr);

/*
 * Text that is no value of the type, reported softly into escontext. The
 * first is for text that is not the type's form at all (with a hint on how
 * to make one), the second for a form whose contents are wrong. Both return
 * what an input function returns after a soft error.
 */
Datum text_syntax_error(Node *escontext, const char *type, const char *hint);
Datum invalid_text(Node *escontext, const char *type, const char *detail_fmt, ...)
    pg_attribute_printf(3, 4);

/* The aggregate's memory context; an error when fname is called outside an aggregate. */
MemoryContext aggregate_context(FunctionCallInfo fcinfo, const char *fname);

/* The transition state so far, nullptr before the first row. */
template <typename State>
State *
aggregate_state(FunctionCallInfo fcinfo)
{
    return PG_ARGISNULL(0) ? nullptr : (State *) PG_GETARG_POINTER(0);
}

/* What a transition answers for a NULL input: the state as it was. */
Datum state_unchanged(FunctionCallInfo fcinfo, void *state);

} // namespace sketchkit
