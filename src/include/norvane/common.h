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

namespace norvane {

/* Value of one hexadecimal digit, or -1 when c is not one. */
constexpr int
hex_value(unsigned char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/*
 * Percent-decodes length bytes into a palloc'd NUL-terminated string
 * (plus_space: '+' means a space, as in form bodies). False on a malformed
 * escape or a decoded NUL byte, which no caller can carry in a C string.
 */
bool url_decode(const char *bytes, int length, bool plus_space, char **out);

/* Appends s as a quoted JSON string, escaped by the server's own rules. */
void json_escape(StringInfo buf, const char *s);

} // namespace norvane
