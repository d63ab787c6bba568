/*
 * common.h: small helpers that several deliverables need, linked into each
 * from src/common (norvane_common). Server code only: these palloc in the
 * current memory context and may raise errors like any server function.
 */
#pragma once

extern "C" {
#include "postgres.h"
#include "lib/stringinfo.h"
}

#include "norvane/hex_digit.h"

namespace norvane {

/*
 * Percent-decodes length bytes into a palloc'd NUL-terminated string
 * (plus_space: '+' means a space, as in form bodies). False on a malformed
 * escape or a decoded NUL byte, which no caller can carry in a C string.
 */
bool url_decode(const char *bytes, int length, bool plus_space, char **out);

/*
 * Appends s as a quoted JSON string, escaped by the server's own rules;
 * norvane/json_text.h has the form with a length and options, for code
 * that also runs outside the server.
 */
void json_escape(StringInfo buf, const char *s);

/*
 * A table a caller names in a text argument, as a quoted schema-qualified
 * name fit for SQL text. The text is first one identifier found through the
 * search path, so a name holding a dot, a quote or a semicolon names the
 * table of that very name; failing that it is read as regclass input reads
 * it: an optionally schema-qualified name whose parts may be quoted. An
 * unknown table is error 42P01.
 */
const char *caller_table(const char *name);


} // namespace norvane
