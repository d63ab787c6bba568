/*
 * norvane/float_text.h: a float's text, the shortest digits that read back
 * to the same value (as the server's float8out gives with the default
 * extra_float_digits), with NaN and the infinities spelt as the server
 * spells them. In JSON those three are strings, for JSON has no such
 * numbers. Header-only, so code built for unit tests and fuzzers takes the
 * same lines.
 */
#pragma once

extern "C" {
#include "common/shortest_dec.h"
#include "lib/stringinfo.h"
}

#include <cmath>

namespace norvane {

enum class FloatSpecials
{
    SQL,                        /* NaN, Infinity, -Infinity */
    JSON,                       /* "NaN", "Infinity", "-Infinity" */
};

inline void
append_float8(StringInfo buf, double d, FloatSpecials specials = FloatSpecials::SQL)
{
    const char *quote = specials == FloatSpecials::JSON ? "\"" : "";
    char        num[DOUBLE_SHORTEST_DECIMAL_LEN];

    if (std::isnan(d))
        appendStringInfo(buf, "%sNaN%s", quote, quote);
    else if (std::isinf(d))
        appendStringInfo(buf, "%s%s%s", quote, d > 0 ? "Infinity" : "-Infinity", quote);
    else
    {
        double_to_shortest_decimal_buf(d, num);
        appendStringInfoString(buf, num);
    }
}

/* The same for a float4, whose shortest digits are its own, not its double's. */
inline void
append_float4(StringInfo buf, float f, FloatSpecials specials = FloatSpecials::SQL)
{
    char        num[FLOAT_SHORTEST_DECIMAL_LEN];

    if (std::isnan(f) || std::isinf(f))
    {
        append_float8(buf, (double) f, specials);
        return;
    }
    float_to_shortest_decimal_buf(f, num);
    appendStringInfoString(buf, num);
}

} // namespace norvane
