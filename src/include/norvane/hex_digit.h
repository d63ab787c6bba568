/*
 * norvane/hex_digit.h: the value of a hexadecimal digit, for code that runs
 * in the server and outside it (parsers under unit tests and fuzzers):
 * header-only and free of server headers, so both builds take the same
 * lines. norvane/common.h brings it to server code.
 */
#pragma once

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

} // namespace norvane
