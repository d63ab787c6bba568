/*
 * quantia_units.cpp: the vocabulary of units and prefixes, the unit
 * expression grammar and the unit algebra.
 *
 * Everything here is pure computation over static tables; the row order of
 * the tables is part of the stored and binary measurement formats and must
 * never change. Errors are reported through errsave so that the type's
 * input function can report them softly.
 */
#include <cmath>

#include "quantia.h"

extern "C" {
#include "mb/pg_wchar.h"
}

namespace quantia {

namespace {

// One row of the unit vocabulary. A unit is worth scale times 10^p10 in coherent SI units, and a
// nonzero offset marks it as affine, which restricts how it may be combined.
struct UnitDef
{
    const char *name;
    // Spelling used for output in a UTF-8 database and also accepted there as input; null means
    // name serves everywhere.
    const char *pretty;
    double      scale;
    // Kept apart from scale so that powers of ten from units and prefixes add up as integers and
    // are applied once, with a single rounding.
    int         p10;
    // Kelvin reading of the unit's own zero point: 273.15 for degC, and 459.67 * 5/9 = 255.372...
    // for degF.
    double      offset;
    // Exponents of the base dimensions, in the order of dim_ascii.
    int8        dim[NDIM];
    bool        prefixable;
};

// Rows are referred to by number from unit_aliases, order_unit and stored factors. Mass is counted
// in kilograms, so g carries p10 -3; likewise L is 10^-3 cubic metres and bar is 10^5 pascals.
const UnitDef unit_table[NUNITS] = {
    {"m", nullptr, 1, 0, 0, {1, 0, 0, 0, 0, 0, 0}, true},
    {"g", nullptr, 1, -3, 0, {0, 1, 0, 0, 0, 0, 0}, true},
    {"s", nullptr, 1, 0, 0, {0, 0, 1, 0, 0, 0, 0}, true},
    {"A", nullptr, 1, 0, 0, {0, 0, 0, 1, 0, 0, 0}, true},
    {"K", nullptr, 1, 0, 0, {0, 0, 0, 0, 1, 0, 0}, true},
    {"mol", nullptr, 1, 0, 0, {0, 0, 0, 0, 0, 1, 0}, true},
    {"cd", nullptr, 1, 0, 0, {0, 0, 0, 0, 0, 0, 1}, true},
    {"N", nullptr, 1, 0, 0, {1, 1, -2, 0, 0, 0, 0}, true},
    {"J", nullptr, 1, 0, 0, {2, 1, -2, 0, 0, 0, 0}, true},
    {"W", nullptr, 1, 0, 0, {2, 1, -3, 0, 0, 0, 0}, true},
    {"Pa", nullptr, 1, 0, 0, {-1, 1, -2, 0, 0, 0, 0}, true},
    {"Hz", nullptr, 1, 0, 0, {0, 0, -1, 0, 0, 0, 0}, true},
    {"Bq", nullptr, 1, 0, 0, {0, 0, -1, 0, 0, 0, 0}, true},
    {"C", nullptr, 1, 0, 0, {0, 0, 1, 1, 0, 0, 0}, true},
    {"V", nullptr, 1, 0, 0, {2, 1, -3, -1, 0, 0, 0}, true},
    {"ohm", "\xCE\xA9", 1, 0, 0, {2, 1, -3, -2, 0, 0, 0}, true},
    {"S", nullptr, 1, 0, 0, {-2, -1, 3, 2, 0, 0, 0}, true},
    {"F", nullptr, 1, 0, 0, {-2, -1, 4, 2, 0, 0, 0}, true},
    {"T", nullptr, 1, 0, 0, {0, 1, -2, -1, 0, 0, 0}, true},
    {"Wb", nullptr, 1, 0, 0, {2, 1, -2, -1, 0, 0, 0}, true},
    {"H", nullptr, 1, 0, 0, {2, 1, -2, -2, 0, 0, 0}, true},
    {"lm", nullptr, 1, 0, 0, {0, 0, 0, 0, 0, 0, 1}, true},
    {"lx", nullptr, 1, 0, 0, {-2, 0, 0, 0, 0, 0, 1}, true},
    {"Gy", nullptr, 1, 0, 0, {2, 0, -2, 0, 0, 0, 0}, true},
    {"Sv", nullptr, 1, 0, 0, {2, 0, -2, 0, 0, 0, 0}, true},
    {"kat", nullptr, 1, 0, 0, {0, 0, -1, 0, 0, 1, 0}, true},
    {"min", nullptr, 60, 0, 0, {0, 0, 1, 0, 0, 0, 0}, false},
    {"h", nullptr, 3600, 0, 0, {0, 0, 1, 0, 0, 0, 0}, false},
    {"d", nullptr, 86400, 0, 0, {0, 0, 1, 0, 0, 0, 0}, false},
    {"L", nullptr, 1, -3, 0, {3, 0, 0, 0, 0, 0, 0}, true},
    {"eV", nullptr, 1.602176634e-19, 0, 0, {2, 1, -2, 0, 0, 0, 0}, true},
    {"cal", nullptr, 4.184, 0, 0, {2, 1, -2, 0, 0, 0, 0}, true},
    {"bar", nullptr, 1, 5, 0, {-1, 1, -2, 0, 0, 0, 0}, true},
    {"atm", nullptr, 101325, 0, 0, {-1, 1, -2, 0, 0, 0, 0}, false},
    {"mmHg", nullptr, 133.322387415, 0, 0, {-1, 1, -2, 0, 0, 0, 0}, false},
    {"degC", "\xC2\xB0" "C", 1, 0, 273.15, {0, 0, 0, 0, 1, 0, 0}, false},
    {"degF", "\xC2\xB0" "F", 0.5555555555555556, 0, 255.3722222222222, {0, 0, 0, 0, 1, 0, 0}, false},
    {"in", nullptr, 0.0254, 0, 0, {1, 0, 0, 0, 0, 0, 0}, false},
    {"ft", nullptr, 0.3048, 0, 0, {1, 0, 0, 0, 0, 0, 0}, false},
    {"mi", nullptr, 1609.344, 0, 0, {1, 0, 0, 0, 0, 0, 0}, false},
    {"lb", nullptr, 0.45359237, 0, 0, {0, 1, 0, 0, 0, 0, 0}, false},
    {"mph", nullptr, 0.44704, 0, 0, {1, 0, -1, 0, 0, 0, 0}, false},
    {"Wh", nullptr, 3600, 0, 0, {2, 1, -2, 0, 0, 0, 0}, true},
    {"Da", nullptr, 1.66053906892e-27, 0, 0, {0, 1, 0, 0, 0, 0, 0}, true},
    {"angstrom", "\xC3\x85", 1, -10, 0, {1, 0, 0, 0, 0, 0, 0}, false},
};

// An extra input spelling for a unit_table row. Output never uses it, so a unit typed as "l" is
// written back as "L".
struct UnitAlias
{
    const char *spelling;
    int         unit;
    // Set for spellings made of UTF-8 bytes, which would mean other characters in a different
    // encoding.
    bool        utf8only;
};

const UnitAlias unit_aliases[] = {
    {"l", 29, false},
    {"Ohm", 15, false},
    {"Angstrom", 44, false},
    {"\xE2\x84\xA6", 15, true},
    {"\xE2\x84\x83", 35, true},
    {"\xE2\x84\x89", 36, true},
    {"\xE2\x84\xAB", 44, true},
};

struct PrefixDef
{
    const char *name;
    const char *pretty;
    int         p10;
};

// Row 0 must stay the empty prefix, since lookup_symbol starts its search at 1 and uses 0 for "no
// prefix". Rows 9 (u) and 15 (k) are also addressed by literal number in lookup_symbol and
// unit_set_si.
const PrefixDef prefix_table[NPREFIXES] = {
    {"", nullptr, 0}, {"q", nullptr, -30}, {"r", nullptr, -27}, {"y", nullptr, -24},
    {"z", nullptr, -21}, {"a", nullptr, -18}, {"f", nullptr, -15}, {"p", nullptr, -12},
    {"n", nullptr, -9}, {"u", "\xC2\xB5", -6}, {"m", nullptr, -3}, {"c", nullptr, -2},
    {"d", nullptr, -1}, {"da", nullptr, 1}, {"h", nullptr, 2}, {"k", nullptr, 3},
    {"M", nullptr, 6}, {"G", nullptr, 9}, {"T", nullptr, 12}, {"P", nullptr, 15},
    {"E", nullptr, 18}, {"Z", nullptr, 21}, {"Y", nullptr, 24}, {"R", nullptr, 27},
    {"Q", nullptr, 30},
};

// Unicode has both a micro sign and a Greek small mu that look alike. Both are accepted as input,
// while output uses the first, the one in prefix_table.
const char *const micro_utf8[] = {"\xC2\xB5", "\xCE\xBC"};

// 10^22 is the largest power of ten that a double holds exactly, so the table stops there.
constexpr double exact_pow10[] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

const char *const dim_ascii[NDIM] = {"L", "M", "T", "I", "Theta", "N", "J"};
const char *const dim_utf8[NDIM] = {"L", "M", "T", "I", "\xCE\x98", "N", "J"};
// SI output order, which puts mass before length to give kg*m^2/s^2. These are unit_table rows,
// while order_dim holds dimension indexes; the numbers agree only because the first seven units
// are listed in dimension order.
const int   order_unit[NDIM] = {1, 0, 2, 3, 4, 5, 6};
const int   order_dim[NDIM] = {1, 0, 2, 3, 4, 5, 6};

const char *const AFFINE_DETAIL =
    "Affine temperature units (degC, degF) cannot be combined with other units or raised to a power.";

// Finds a symbol without splitting off a prefix, and returns its unit_table row or -1. The
// comparison is case-sensitive, which keeps "s" and "S" or "h" and "H" apart.
int
lookup_unit_exact(const char *sym, bool utf8)
{
    for (int i = 0; i < NUNITS; i++)
    {
        if (strcmp(sym, unit_table[i].name) == 0 ||
            (utf8 && unit_table[i].pretty && strcmp(sym, unit_table[i].pretty) == 0))
            return i;
    }
    for (const UnitAlias &a : unit_aliases)
    {
        if (a.utf8only && !utf8)
            continue;
        if (strcmp(sym, a.spelling) == 0)
            return a.unit;
    }
    return -1;
}

// Splits a symbol into prefix and unit. The outputs are written only when the function returns
// true.
bool
lookup_symbol(const char *sym, bool utf8, int *unit, int *prefix)
{
    // A whole-symbol match wins over any split, so "cd" is the candela and not a centi-day, and
    // "Pa" is never tried as a prefixed unit.
    int         u = lookup_unit_exact(sym, utf8);

    if (u >= 0)
    {
        *unit = u;
        *prefix = 0;
        return true;
    }
    size_t      symlen = strlen(sym);
    size_t      best = 0;

    // Tries every prefix and keeps the longest that leaves a prefixable unit. For "dam", "d"
    // leaves "am", which is no unit, while "da" leaves "m", giving prefix 13 and unit 0.
    for (int p = 1; p < NPREFIXES; p++)
    {
        const char *spellings[3] = {prefix_table[p].name, nullptr, nullptr};

        if (p == 9 && utf8)
        {
            spellings[1] = micro_utf8[0];
            spellings[2] = micro_utf8[1];
        }
        for (const char *sp : spellings)
        {
            if (sp == nullptr)
                continue;
            size_t      len = strlen(sp);

            // The prefix must be shorter than the symbol, because a prefix alone is not a unit.
            if (len <= best || len >= symlen || strncmp(sym, sp, len) != 0)
                continue;
            int         r = lookup_unit_exact(sym + len, utf8);

            // Rejects forms such as "kmin" or "mdegC"; an affine unit can therefore never carry a
            // prefix when it comes from the parser.
            if (r >= 0 && unit_table[r].prefixable)
            {
                best = len;
                *unit = r;
                *prefix = p;
            }
        }
    }
    return best > 0;
}

bool
is_white(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Divides for negative powers instead of multiplying by 10^-n, which has no exact double. With p10
// = -3, 1 / 1000 is rounded once and yields the double nearest to 0.001. Beyond 22 the power comes
// from std::pow and may overflow to infinity, which unit_finalize checks for.
double
apply_pow10(double v, int p10)
{
    int         a = p10 < 0 ? -p10 : p10;
    double      f = a <= 22 ? exact_pow10[a] : std::pow(10.0, a);

    return p10 >= 0 ? v * f : v / f;
}

// The exponent is passed separately from f->exp so that render_unit can give the negated one after
// a "/".
void
append_factor(StringInfo buf, const MeasFactor *f, int exp, bool utf8)
{
    const PrefixDef *p = &prefix_table[f->prefix];
    const UnitDef *u = &unit_table[f->unit];

    appendStringInfoString(buf, utf8 && p->pretty ? p->pretty : p->name);
    appendStringInfoString(buf, utf8 && u->pretty ? u->pretty : u->name);
    if (exp != 1)
        appendStringInfo(buf, "^%d", exp);
}

} // namespace

bool
db_is_utf8()
{
    return GetDatabaseEncoding() == PG_UTF8;
}

// The argument must be a valid unit_table row, as no bounds are checked here.
bool
unit_is_prefixable(int unit)
{
    return unit_table[unit].prefixable;
}

// Compares dimensions alone, ignoring scale, offset and factors, so J matches cal, and also Hz
// matches Bq.
bool
same_dim(const MeasUnit *a, const MeasUnit *b)
{
    return memcmp(a->dim, b->dim, NDIM) == 0;
}

// Multiplies the unit by one factor, merging it with an existing factor of the same unit and
// prefix. Different prefixes stay separate, so km/m keeps two factors. Returns false with the unit
// unchanged if the exponent leaves the int8 range or no slot is free. It updates only the factor
// list; unit_finalize must run afterwards to refresh dim, scale and offset.
bool
unit_add_factor(MeasUnit *u, int unit, int prefix, int exp)
{
    for (int i = 0; i < u->nfactors; i++)
    {
        if (u->f[i].unit == unit && u->f[i].prefix == prefix)
        {
            int         sum = u->f[i].exp + exp;

            if (sum < -128 || sum > 127)
                return false;
            // A cancelled factor is removed, so no stored exponent is ever zero; unit_render_order
            // and render_unit count on that. Later factors close the gap in order, and the vacated
            // slot is zeroed.
            if (sum == 0)
            {
                for (int j = i; j + 1 < u->nfactors; j++)
                    u->f[j] = u->f[j + 1];
                u->nfactors--;
                memset(&u->f[u->nfactors], 0, sizeof(MeasFactor));
            }
            else
                u->f[i].exp = (int8) sum;
            return true;
        }
    }
    if (exp == 0)
        return true;
    if (u->nfactors >= MAX_FACTORS || exp < -128 || exp > 127)
        return false;
    u->f[u->nfactors].unit = (int16) unit;
    u->f[u->nfactors].prefix = (int8) prefix;
    u->f[u->nfactors].exp = (int8) exp;
    u->nfactors++;
    return true;
}

/*
 * Multiplied factors first, then divided ones, each group in order of first
 * appearance: the order render_unit writes them in. The scale is the product
 * of the factors in stored order, so a unit kept in any other order would
 * read back from its own text with the factors moved and, for non-decimal
 * factors, a scale one unit in the last place away.
 */
void
unit_render_order(MeasUnit *u)
{
    // Both passes together copy every factor because none has exponent zero, so n ends equal to
    // nfactors.
    MeasFactor  f[MAX_FACTORS];
    int         n = 0;

    for (int i = 0; i < u->nfactors; i++)
        if (u->f[i].exp > 0)
            f[n++] = u->f[i];
    for (int i = 0; i < u->nfactors; i++)
        if (u->f[i].exp < 0)
            f[n++] = u->f[i];
    memcpy(u->f, f, sizeof(MeasFactor) * n);
}

// Derives dim, scale and offset from the factor list, and must follow any change to it. For km/h,
// mant becomes 1/3600 and p10 becomes 3, giving a scale of about 0.27778 and dimension L 1, T -1.
// With a null escontext a failure is raised as an ordinary error; otherwise it is saved there and
// false is returned. An empty list yields a dimensionless unit of scale 1.
bool
unit_finalize(MeasUnit *u, Node *escontext)
{
    // Summed as int, since the total of several int8 products can pass the int8 range before it is
    // checked.
    int         dims[NDIM] = {0, 0, 0, 0, 0, 0, 0};
    int         p10 = 0;
    double      mant = 1.0;
    double      offset = 0;

    unit_render_order(u);
    for (int i = 0; i < u->nfactors; i++)
    {
        const UnitDef *d = &unit_table[u->f[i].unit];
        int         e = u->f[i].exp;

        for (int k = 0; k < NDIM; k++)
            dims[k] += d->dim[k] * e;
        if (e > 0)
            for (int j = 0; j < e; j++)
                mant *= d->scale;
        else
            for (int j = 0; j < -e; j++)
                mant /= d->scale;
        if (d->offset != 0)
        {
            // An offset has meaning only for a plain temperature reading, so an affine unit must
            // be the sole factor, with exponent 1 and no prefix.
            if (u->nfactors > 1 || e != 1 || u->f[i].prefix != 0)
                ereturn(escontext, false,
                        (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                         errmsg("affine temperature unit \"%s\" cannot be combined with other units or raised to a power",
                                d->name),
                         errhint("Use K for temperature differences and compound units.")));
            offset = d->offset;
        }
        // For kg this is 1 * (-3 + 3) = 0, so the kilogram has a scale of exactly 1.
        p10 += e * (d->p10 + prefix_table[u->f[i].prefix].p10);
    }
    for (int k = 0; k < NDIM; k++)
    {
        if (dims[k] < -128 || dims[k] > 127)
            ereturn(escontext, false,
                    (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                     errmsg("measurement dimension exponent out of range")));
        u->dim[k] = (int8) dims[k];
    }
    double      scale = apply_pow10(mant, p10);

    // Large exponents can push the scale to infinity or down to zero: Da^20 would be around
    // 10^-536, below the smallest double.
    if (!std::isfinite(scale) || !(scale > 0))
        ereturn(escontext, false,
                (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                 errmsg("unit scale factor out of range")));
    u->scale = scale;
    u->offset = offset;
    return true;
}

// Builds the coherent SI unit of a dimension, always with scale 1 and offset 0. For {2, 1, -2, 0,
// 0, 0, 0} the factors are kg, m^2 and s^-2. The result of unit_add_factor is not looked at, so
// MAX_FACTORS has to be at least NDIM.
void
unit_set_si(MeasUnit *u, const int8 *dim)
{
    // Copied first because dim may point into u itself, which the memset clears.
    int8        d[NDIM];

    memcpy(d, dim, NDIM);
    memset(u, 0, sizeof(MeasUnit));
    for (int k = 0; k < NDIM; k++)
    {
        int         e = d[order_dim[k]];

        // Mass takes prefix row 15, k, as its table unit is the gram.
        if (e != 0)
            unit_add_factor(u, order_unit[k], order_unit[k] == 1 ? 15 : 0, e);
    }
    unit_finalize(u, nullptr);
}

// Testing the offset is enough, because unit_finalize sets a nonzero one only for a lone degC or
// degF.
bool
unit_is_affine(const MeasUnit *u)
{
    return u->offset != 0;
}

// Gives the unit to use where an offset would make no sense: degC and degF become K, and other
// units are copied as they are. Only the unit changes here; converting the number is up to the
// caller.
void
unit_for_linear_result(const MeasUnit *src, MeasUnit *dst)
{
    if (unit_is_affine(src))
        unit_set_si(dst, src->dim);
    else
        *dst = *src;
}

// Multiplies two units when bsign is 1 and divides them when it is -1. Equal factors cancel on the
// way, so km/h times h gives km. The object out must not be b, whose dim is still read after *out
// has been overwritten. Failures are raised as ordinary errors, as there is no escontext.
void
unit_combine(const MeasUnit *a, const MeasUnit *b, int bsign, MeasUnit *out)
{
    MeasUnit    a2,
                b2;

    unit_for_linear_result(a, &a2);
    unit_for_linear_result(b, &b2);
    *out = a2;
    bool        ok = true;

    for (int i = 0; ok && i < b2.nfactors; i++)
        ok = unit_add_factor(out, b2.f[i].unit, b2.f[i].prefix, bsign * b2.f[i].exp);
    if (ok)
    {
        unit_finalize(out, nullptr);
        return;
    }
    // The factors did not fit, so the result falls back to SI units of the same dimension. Its
    // scale is then 1 and not the product of the operands' scales, so values have to be converted
    // by the scale found in out.
    int8        dim[NDIM];

    for (int k = 0; k < NDIM; k++)
    {
        int         d = a->dim[k] + bsign * b->dim[k];

        if (d < -128 || d > 127)
            ereport(ERROR,
                    (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                     errmsg("measurement dimension exponent out of range")));
        dim[k] = (int8) d;
    }
    unit_set_si(out, dim);
}

// Raises a unit to the power p, keeping the user's factors if each new exponent is a whole number
// in the int8 range. Otherwise the result is the SI unit of newdim, which the caller must have
// worked out for the same p. With p = 0.5, m^2 becomes m, whereas Gy would need exponent 0.5 and
// becomes m/s from newdim {1, 0, -1}.
void
unit_pow(const MeasUnit *src, double p, const int8 *newdim, MeasUnit *out)
{
    MeasUnit    base;

    unit_for_linear_result(src, &base);
    memset(out, 0, sizeof(MeasUnit));
    if (base.nfactors == 0)
    {
        // The memset left scale at 0; finalizing the empty unit sets it to 1.
        unit_finalize(out, nullptr);
        return;
    }
    bool        integral = true;

    for (int i = 0; i < base.nfactors; i++)
    {
        double      e = base.f[i].exp * p;

        // A NaN exponent fails the first comparison and an infinite one the range test, so neither
        // reaches the cast to int below.
        if (e != std::floor(e) || e < -128 || e > 127)
            integral = false;
    }
    if (integral)
    {
        // With p = 0 every exponent is zero, unit_add_factor adds nothing, and the result is
        // dimensionless.
        for (int i = 0; i < base.nfactors; i++)
            unit_add_factor(out, base.f[i].unit, base.f[i].prefix, (int) (base.f[i].exp * p));
        unit_finalize(out, nullptr);
    }
    else
        unit_set_si(out, newdim);
}

/*
 * The grammar's errors: one primary message per caller kind, the detail
 * saying what went wrong.
 */
static bool
unit_syntax_error(Node *escontext, bool for_input, const char *text, const char *whole,
                  const char *detail_fmt, const char *arg)
{
    if (for_input)
        ereturn(escontext, false,
                (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                 errmsg("invalid input syntax for type %s: \"%s\"", "measurement", whole),
                 arg ? errdetail(detail_fmt, arg) : errdetail("%s", detail_fmt)));
    ereturn(escontext, false,
            (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
             errmsg("invalid unit expression \"%s\"", text),
             arg ? errdetail(detail_fmt, arg) : errdetail("%s", detail_fmt)));
}

// Reads factors joined by "*", "/" or, in UTF-8, a middle dot, strictly from left to right. A "/"
// applies only to the factor after it, so kg/m*s means kg*s/m. There are no parentheses and no
// leading "1/"; a reciprocal is written s^-1. The argument whole is quoted only when for_input is
// set. Returns false once an error has been saved in escontext.
bool
parse_unit_expr(const char *text, MeasUnit *out, const char *whole, bool for_input,
                Node *escontext)
{
    bool        utf8 = db_is_utf8();
    const char *p = text;

#define UNIT_FAIL(fmt, arg) return unit_syntax_error(escontext, for_input, text, whole, fmt, arg)

    memset(out, 0, sizeof(MeasUnit));
    while (is_white(*p))
        p++;
    // Blank text is the dimensionless unit, matching render_unit, which writes nothing for it.
    if (*p == '\0')
        return unit_finalize(out, escontext);

    int         sign = 1;
    bool        first_affine = false;

    for (int i = 1;; i++)
    {
        // Room for 32 bytes and the terminator; the length test before the memcpy keeps to that.
        char        sym[33];
        int         len = 0;
        const char *s = p;

        // Collects ASCII letters and whole multibyte characters. In UTF-8 it stops before the
        // plus-minus sign, superscript two, superscript three and the middle dot, which are not
        // part of a symbol; this lets "m" followed by a superscript two be split correctly.
        for (;;)
        {
            unsigned char ch = (unsigned char) *s;

            if (ch == '\0')
                break;
            if (ch < 0x80)
            {
                if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')))
                    break;
            }
            else if (utf8 && ch == 0xC2 &&
                     ((unsigned char) s[1] == 0xB1 || (unsigned char) s[1] == 0xB2 ||
                      (unsigned char) s[1] == 0xB3 || (unsigned char) s[1] == 0xB7))
                break;
            int         l = pg_mblen(s);

            // A multibyte character cut short by the end of the text is trimmed to the bytes
            // present, so the copy never runs past the terminator.
            for (int j = 0; j < l; j++)
                if (s[j] == '\0')
                    l = j;
            if (l <= 0)
                break;
            if (len + l > 32)
                UNIT_FAIL("Unit symbol is too long.", nullptr);
            memcpy(sym + len, s, l);
            len += l;
            s += l;
        }
        sym[len] = '\0';
        if (len == 0)
        {
            if (*p == '\0')
                UNIT_FAIL("Unit expression ends with an operator.", nullptr);
            UNIT_FAIL("Expected a unit symbol at \"%s\".", p);
        }
        p = s;

        int         unit,
                    prefix;

        if (!lookup_symbol(sym, utf8, &unit, &prefix))
            UNIT_FAIL("Unknown unit \"%s\".", sym);
        bool        affine = unit_table[unit].offset != 0;

        while (is_white(*p))
            p++;
        int         exp = 1;

        if (*p == '^')
        {
            p++;
            while (is_white(*p))
                p++;
            int         esign = 1;

            if (*p == '+' || *p == '-')
            {
                esign = *p == '-' ? -1 : 1;
                p++;
            }
            int         nd = 0,
                        val = 0;

            while (*p >= '0' && *p <= '9')
            {
                // Three digits at most, leading zeros included, which keeps val at or below 999
                // and clear of overflow.
                if (++nd > 3)
                    UNIT_FAIL("Unit exponent is out of range.", nullptr);
                val = val * 10 + (*p - '0');
                p++;
            }
            if (nd == 0)
                UNIT_FAIL("Expected an integer exponent after \"^\".", nullptr);
            if (val == 0)
                UNIT_FAIL("Unit exponent must not be zero.", nullptr);
            exp = esign * val;
            /*
             * The range is the stored exponent's, after a "/": output writes
             * a factor of exponent -128 after a multiplied one as "/x^128".
             */
            if (sign * exp < -128 || sign * exp > 127)
                UNIT_FAIL("Unit exponent is out of range.", nullptr);
        }
        else if (utf8 && (unsigned char) p[0] == 0xC2 &&
                 ((unsigned char) p[1] == 0xB2 || (unsigned char) p[1] == 0xB3))
        {
            if (affine)
                UNIT_FAIL(AFFINE_DETAIL, nullptr);
            exp = (unsigned char) p[1] == 0xB2 ? 2 : 3;
            p += 2;
        }
        // "degC^1" passes, while "degC^2" and "m*degC" do not.
        if (affine && (i != 1 || exp != 1))
            UNIT_FAIL(AFFINE_DETAIL, nullptr);
        // Checking here and not only in unit_finalize matters because factors can cancel:
        // "degC*K/K" would end up as a lone degC and be accepted there.
        if (i == 1)
            first_affine = affine;
        else if (first_affine)
            UNIT_FAIL(AFFINE_DETAIL, nullptr);
        // Fails when there are too many distinct factors, or when merging goes out of range, as in
        // m^100*m^100.
        if (!unit_add_factor(out, unit, prefix, sign * exp))
            UNIT_FAIL("Unit expression is too complex.", nullptr);

        // White space may surround an operator but is not one itself, so "m s" ends in the
        // unexpected character error.
        while (is_white(*p))
            p++;
        if (*p == '\0')
            return unit_finalize(out, escontext);
        if (*p == '*')
        {
            sign = 1;
            p++;
        }
        else if (*p == '/')
        {
            sign = -1;
            p++;
        }
        else if (utf8 && (unsigned char) p[0] == 0xC2 && (unsigned char) p[1] == 0xB7)
        {
            sign = 1;
            p += 2;
        }
        else
            UNIT_FAIL("Unexpected character at \"%s\".", p);
        while (is_white(*p))
            p++;
    }
#undef UNIT_FAIL
}

// Writes a unit so that parse_unit_expr reads the same factors back: multiplied ones joined by
// "*", then each divided one after its own "/", as in kg*m^2/s^2.
void
render_unit(StringInfo buf, const MeasUnit *u)
{
    bool        utf8 = db_is_utf8();
    bool        anypos = false;

    for (int i = 0; i < u->nfactors; i++)
    {
        if (u->f[i].exp > 0)
        {
            if (anypos)
                appendStringInfoChar(buf, '*');
            append_factor(buf, &u->f[i], u->f[i].exp, utf8);
            anypos = true;
        }
    }
    bool        first = true;

    for (int i = 0; i < u->nfactors; i++)
    {
        if (u->f[i].exp < 0)
        {
            if (anypos)
            {
                appendStringInfoChar(buf, '/');
                // The exponent is negated as an int, so -128 becomes 128 without overflow.
                append_factor(buf, &u->f[i], -u->f[i].exp, utf8);
            }
            else
            {
                // With nothing to divide, negative exponents are written out, as in m^-1*s^-1,
                // since the grammar does not accept "1/m".
                if (!first)
                    appendStringInfoChar(buf, '*');
                append_factor(buf, &u->f[i], u->f[i].exp, utf8);
            }
            first = false;
        }
    }
}

// Describes a dimension for display: {1, 0, -1, 0, 0, 0, 0} gives L*T^-1, with a middle dot
// instead of "*" in UTF-8, and a dimensionless one gives "1". The string is allocated in the
// current memory context and belongs to the caller.
char *
dimension_string(const int8 *dim)
{
    bool        utf8 = db_is_utf8();
    StringInfoData buf;
    bool        any = false;

    initStringInfo(&buf);
    for (int k = 0; k < NDIM; k++)
    {
        if (dim[k] == 0)
            continue;
        if (any)
            appendStringInfoString(&buf, utf8 ? "\xC2\xB7" : "*");
        appendStringInfoString(&buf, utf8 ? dim_utf8[k] : dim_ascii[k]);
        if (dim[k] != 1)
            appendStringInfo(&buf, "^%d", dim[k]);
        any = true;
    }
    if (!any)
        appendStringInfoChar(&buf, '1');
    return buf.data;
}

} // namespace quantia
