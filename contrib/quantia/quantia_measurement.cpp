/*
 * quantia_measurement.cpp: the `measurement` type, its text and binary
 * forms, arithmetic with first-order uncertainty propagation, comparisons
 * and the mean aggregates.
 *
 * A measurement is stored in SI units; its display unit only decides how it
 * is printed and which unit results carry. Text output must read back to
 * the same stored value, so it prints the shortest digits that re-parse to
 * the stored SI value and uncertainty through the display unit.
 */
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "quantia.h"

extern "C" {
#include "fmgr.h"
#include "libpq/pqformat.h"
#include "utils/builtins.h"
#include "varatt.h"
}

#include "norvane/module_magic.h"

extern "C" {
NORVANE_MODULE_MAGIC;
}

using namespace quantia;

namespace {

struct MeasAggState
{
    int64       n;
    double      sum;
    double      sumu2;
    double      sumw;
    double      sumwv;
    bool        anyzero;
    Measurement proto;
};

Measurement *
new_meas()
{
    return (Measurement *) palloc0(sizeof(Measurement));
}

Measurement *
check_result(Measurement *r)
{
    if (!std::isfinite(r->value) || !std::isfinite(r->unc) ||
        !std::isfinite((r->value - r->unit.offset) / r->unit.scale) ||
        !std::isfinite(r->unc / r->unit.scale))
        ereport(ERROR,
                (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                 errmsg("measurement value out of range")));
    if (r->value == 0)
        r->value = 0;
    return r;
}

void
check_float_arg(double x, const char *what)
{
    if (!std::isfinite(x))
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("%s must be a finite number", what)));
}

void
check_same_dim(const Measurement *a, const Measurement *b, const char *what)
{
    if (!same_dim(&a->unit, &b->unit))
        ereport(ERROR,
                (errcode(ERRCODE_DATATYPE_MISMATCH),
                 errmsg("incompatible measurement dimensions in %s: %s vs %s", what,
                        dimension_string(a->unit.dim), dimension_string(b->unit.dim))));
}

void
check_unit_dim(const Measurement *m, const MeasUnit *u, const char *unittext)
{
    if (!same_dim(&m->unit, u))
        ereport(ERROR,
                (errcode(ERRCODE_DATATYPE_MISMATCH),
                 errmsg("cannot express a measurement of dimension %s in unit \"%s\" (dimension %s)",
                        dimension_string(m->unit.dim), unittext, dimension_string(u->dim))));
}

double
coverage_factor(double k)
{
    check_float_arg(k, "coverage factor");
    if (k < 0)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("coverage factor must not be negative")));
    return k;
}

void
require_dimensionless(const Measurement *m, const char *fname)
{
    for (int k = 0; k < NDIM; k++)
        if (m->unit.dim[k] != 0)
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("%s requires a dimensionless measurement, got dimension %s", fname,
                            dimension_string(m->unit.dim))));
}

double
display_value(const Measurement *m)
{
    return (m->value - m->unit.offset) / m->unit.scale;
}

void
parse_unit_arg(text *t, MeasUnit *u, char **str)
{
    *str = text_to_cstring(t);
    parse_unit_expr(*str, u, *str, false, nullptr);
}

bool
is_white(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool
is_digit(char c)
{
    return c >= '0' && c <= '9';
}

/*
 * The mantissa of a number: optional sign (when allowed), digits with an
 * optional fraction, or "." and at least one digit. Returns its end, or
 * nullptr when there is none; *ndec gets the number of fraction digits.
 */
const char *
scan_mantissa(const char *p, bool signed_ok, int *ndec)
{
    const char *s = p;
    int         intd = 0,
                frac = 0;

    if (signed_ok && (*s == '+' || *s == '-'))
        s++;
    while (is_digit(*s))
    {
        s++;
        intd++;
    }
    if (*s == '.')
    {
        const char *t = s + 1;

        while (is_digit(*t))
        {
            t++;
            frac++;
        }
        if (intd > 0 || frac > 0)
            s = t;
    }
    if (intd == 0 && frac == 0)
        return nullptr;
    *ndec = frac;
    return s;
}

/* Exponent: 'e' or 'E', optional sign, 1..6 digits; -1 = too many digits. */
int
scan_exponent(const char **pp, int *e10)
{
    const char *p = *pp;

    *e10 = 0;
    if (*p != 'e' && *p != 'E')
        return 0;
    const char *s = p + 1;
    int         sign = 1;

    if (*s == '+' || *s == '-')
    {
        sign = *s == '-' ? -1 : 1;
        s++;
    }
    int         nd = 0,
                v = 0;

    while (is_digit(*s))
    {
        if (++nd > 6)
            return -1;
        v = v * 10 + (*s - '0');
        s++;
    }
    if (nd == 0)
        return 0;
    *e10 = sign * v;
    *pp = s;
    return 1;
}

bool
convert_number(const char *digits, int len, int e10, double *out)
{
    char        buf[160];
    char       *end;

    snprintf(buf, sizeof(buf), "%.*se%d", len, digits, e10);
    errno = 0;
    *out = strtod(buf, &end);
    return *end == '\0' && std::isfinite(*out);
}

/*
 * From this many significant digits on, a number written in a unit is read
 * as the correctly rounded value of decimal x scale + offset, computed
 * exactly, rather than from the number's nearest double. Only such numbers
 * reach the SI values that lie between the images of two doubles; output
 * never prints more than 17 digits for a value an ordinary number reaches,
 * so older text reads as it always did.
 */
constexpr int EXACT_READ_DIGITS = 18;

/* Digits of the mantissa after its leading zeros, trailing zeros included. */
int
significant_digits(const char *s, int len)
{
    int         n = 0;
    bool        lead = true;

    for (int i = 0; i < len; i++)
    {
        if (!is_digit(s[i]) || (lead && s[i] == '0'))
            continue;
        lead = false;
        n++;
    }
    return n;
}

/*
 * An exact decimal: ±dig (least significant digit first) x 10^exp10. A
 * double has at most about 770 significant decimal digits (m x 5^k for the
 * smallest), a product of one with a 100-digit mantissa some 870, and a sum
 * aligns the two to one exponent.
 */
constexpr int BIGDEC_MAX = 2600;

struct BigDec
{
    uint8       dig[BIGDEC_MAX];
    int         n;
    int         exp10;
    bool        neg;
};

bool
bigdec_mul_small(BigDec *x, uint32 k)
{
    uint64      carry = 0;

    for (int i = 0; i < x->n; i++)
    {
        uint64      t = (uint64) x->dig[i] * k + carry;

        x->dig[i] = (uint8) (t % 10);
        carry = t / 10;
    }
    while (carry > 0)
    {
        if (x->n >= BIGDEC_MAX)
            return false;
        x->dig[x->n++] = (uint8) (carry % 10);
        carry /= 10;
    }
    return true;
}

/* The exact value of a finite double: m x 2^e is m x 5^-e x 10^e for e < 0. */
bool
bigdec_of_double(double d, BigDec *x)
{
    x->n = 0;
    x->exp10 = 0;
    x->neg = std::signbit(d);
    if (!std::isfinite(d))
        return false;
    if (d == 0)
        return true;
    int         e;
    double      fr = std::frexp(std::fabs(d), &e);
    uint64      m = (uint64) std::ldexp(fr, 53);

    e -= 53;
    while (m > 0)
    {
        x->dig[x->n++] = (uint8) (m % 10);
        m /= 10;
    }
    /* in steps whose carries fit 64 bits */
    int         left = e >= 0 ? e : -e;
    uint32      base = e >= 0 ? 2 : 5;
    int         chunk = e >= 0 ? 30 : 13;

    while (left > 0)
    {
        int         k = left < chunk ? left : chunk;
        uint32      f = 1;

        for (int i = 0; i < k; i++)
            f *= base;
        if (!bigdec_mul_small(x, f))
            return false;
        left -= k;
    }
    if (e < 0)
        x->exp10 = e;
    return true;
}

/* A mantissa as scan_mantissa accepts it (sign, digits, "."), times 10^e10. */
bool
bigdec_of_text(const char *mant, int mlen, int e10, BigDec *x)
{
    int         frac = 0;
    bool        dot = false;

    x->n = 0;
    x->neg = false;
    for (int i = 0; i < mlen; i++)
    {
        if (mant[i] == '-')
            x->neg = true;
        else if (mant[i] == '.')
            dot = true;
        else if (dot && is_digit(mant[i]))
            frac++;
    }
    for (int i = mlen - 1; i >= 0; i--)
        if (is_digit(mant[i]))
        {
            if (x->n >= BIGDEC_MAX)
                return false;
            x->dig[x->n++] = (uint8) (mant[i] - '0');
        }
    x->exp10 = e10 - frac;
    return true;
}

bool
bigdec_mul(const BigDec *a, const BigDec *b, BigDec *out)
{
    int         n = a->n + b->n;

    /* a column sums at most min(a->n, b->n) products of two digits */
    if (n > BIGDEC_MAX)
        return false;
    uint32      acc[BIGDEC_MAX];

    memset(acc, 0, sizeof(uint32) * n);
    for (int i = 0; i < a->n; i++)
    {
        if (a->dig[i] == 0)
            continue;
        for (int j = 0; j < b->n; j++)
            acc[i + j] += (uint32) a->dig[i] * b->dig[j];
    }
    uint32      carry = 0;

    for (int i = 0; i < n; i++)
    {
        uint32      t = acc[i] + carry;

        out->dig[i] = (uint8) (t % 10);
        carry = t / 10;
    }
    out->n = n;
    out->exp10 = a->exp10 + b->exp10;
    out->neg = a->neg != b->neg;
    return true;
}

/* digit i of x at exponent base (x->exp10 >= base) */
inline int
bigdec_digit_at(const BigDec *x, int base, int i)
{
    int         k = i - (x->exp10 - base);

    return (k >= 0 && k < x->n) ? x->dig[k] : 0;
}

/*
 * a + b. When the two are so far apart that they cannot be aligned here,
 * the smaller is far below half a unit in the last place of the larger,
 * which is a double or a product too large for one, so the sum is the larger.
 */
bool
bigdec_add(const BigDec *a, const BigDec *b, BigDec *out)
{
    if (a->n == 0)
    {
        *out = *b;
        return true;
    }
    if (b->n == 0)
    {
        *out = *a;
        return true;
    }
    int         base = Min(a->exp10, b->exp10);
    int64       na = (int64) a->exp10 - base + a->n,
                nb = (int64) b->exp10 - base + b->n;

    if (na >= BIGDEC_MAX || nb >= BIGDEC_MAX)
    {
        *out = (a->exp10 + a->n > b->exp10 + b->n) ? *a : *b;
        return true;
    }
    int         n = (int) Max(na, nb) + 1;

    out->exp10 = base;
    if (a->neg == b->neg)
    {
        int         carry = 0;

        for (int i = 0; i < n; i++)
        {
            int         t = bigdec_digit_at(a, base, i) + bigdec_digit_at(b, base, i) + carry;

            out->dig[i] = (uint8) (t % 10);
            carry = t / 10;
        }
        out->n = n;
        out->neg = a->neg;
        return true;
    }
    /* magnitudes: subtract the smaller from the larger */
    int         cmp = 0;

    for (int i = n - 1; i >= 0 && cmp == 0; i--)
        cmp = bigdec_digit_at(a, base, i) - bigdec_digit_at(b, base, i);
    const BigDec *hi = cmp >= 0 ? a : b,
               *lo = cmp >= 0 ? b : a;
    int         borrow = 0;

    for (int i = 0; i < n; i++)
    {
        int         t = bigdec_digit_at(hi, base, i) - bigdec_digit_at(lo, base, i) - borrow;

        borrow = t < 0;
        out->dig[i] = (uint8) (t < 0 ? t + 10 : t);
    }
    out->n = n;
    out->neg = hi->neg;
    return true;
}

/* Rounded once, by strtod, which rounds any decimal correctly. */
double
bigdec_to_double(const BigDec *x)
{
    char        txt[BIGDEC_MAX + 32];
    int         len = 0,
                n = x->n;

    while (n > 0 && x->dig[n - 1] == 0)
        n--;
    if (n == 0)
        return x->neg ? -0.0 : 0.0;
    if (x->neg)
        txt[len++] = '-';
    for (int i = n - 1; i >= 0; i--)
        txt[len++] = (char) ('0' + x->dig[i]);
    snprintf(txt + len, sizeof(txt) - len, "e%d", x->exp10);
    return strtod(txt, nullptr);
}

/* A unit's scale and offset as exact decimals, made once per value. */
struct ExactUnit
{
    BigDec      scale;
    BigDec      offset;
    BigDec      tmp;
    BigDec      prod;
    BigDec      sum;
};

bool
exact_unit(double scale, double offset, ExactUnit *eu)
{
    return scale > 0 && bigdec_of_double(scale, &eu->scale) &&
        bigdec_of_double(offset, &eu->offset);
}

/* decimal x scale + offset, rounded once */
bool
exact_read(const char *mant, int mlen, int e10, ExactUnit *eu, bool with_offset, double *out)
{
    if (!bigdec_of_text(mant, mlen, e10, &eu->tmp) || !bigdec_mul(&eu->tmp, &eu->scale, &eu->prod))
        return false;
    if (with_offset && eu->offset.n > 0)
    {
        if (!bigdec_add(&eu->prod, &eu->offset, &eu->sum))
            return false;
        *out = bigdec_to_double(&eu->sum);
    }
    else
        *out = bigdec_to_double(&eu->prod);
    return std::isfinite(*out);
}

/*
 * The SI value of a number read in a unit: v x scale + offset for ordinary
 * numbers (v is the number's double), the exact value rounded once for long
 * ones. The caller adds the offset of an ordinary number itself, so that
 * the arithmetic stays the one a measurement was always read with.
 */
bool
scaled_value(const char *mant, int mlen, int e10, double v, const MeasUnit *u, bool with_offset,
             double *out)
{
    if (significant_digits(mant, mlen) < EXACT_READ_DIGITS)
    {
        *out = v * u->scale;
        if (with_offset)
            *out = *out + u->offset;
        return true;
    }
    ExactUnit  *eu = (ExactUnit *) palloc(sizeof(ExactUnit));
    bool        ok = exact_unit(u->scale, u->offset, eu) &&
        exact_read(mant, mlen, e10, eu, with_offset, out);

    pfree(eu);
    return ok;
}

bool
parse_measurement(const char *str, Measurement *m, Node *escontext)
{
    bool        utf8 = db_is_utf8();
    const char *p = str;
    bool        paren = false;
    int         ndec = 0;

#define MEAS_FAIL(...) \
    ereturn(escontext, false, \
            (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION), \
             errmsg("invalid input syntax for type %s: \"%s\"", "measurement", str), \
             errdetail(__VA_ARGS__)))

    while (is_white(*p))
        p++;
    if (*p == '(')
    {
        paren = true;
        p++;
        while (is_white(*p))
            p++;
    }
    const char *mstart = p;
    const char *mend = scan_mantissa(p, true, &ndec);

    if (mend == nullptr)
        MEAS_FAIL("Expected a number at \"%s\".", p);
    if (mend - mstart > 100)
        MEAS_FAIL("Number has too many digits.");
    p = mend;

    const char *ustart = nullptr;
    int         ulen = 0;
    const char *uspan = nullptr;    /* the uncertainty as written, either notation */
    int         uspanlen = 0,
                uspane10 = 0;

    if (*p == '(' && is_digit(p[1]))
    {
        const char *s = p + 1;

        while (is_digit(*s))
            s++;
        if (*s != ')')
            MEAS_FAIL("Concise uncertainty notation must be digits in parentheses, as in \"12.5(3)\".");
        if (s - (p + 1) > 31)
            MEAS_FAIL("Number has too many digits.");
        ustart = p + 1;
        ulen = (int) (s - ustart);
        p = s + 1;
    }
    int         e10;

    if (scan_exponent(&p, &e10) < 0)
        MEAS_FAIL("Exponent is out of range.");
    double      v,
                u = 0;

    if (!convert_number(mstart, (int) (mend - mstart), e10, &v))
        MEAS_FAIL("Value is out of range.");
    if (ustart && !convert_number(ustart, ulen, e10 - ndec, &u))
        MEAS_FAIL("Uncertainty is out of range.");
    if (ustart)
    {
        uspan = ustart;
        uspanlen = ulen;
        uspane10 = e10 - ndec;
    }

    while (is_white(*p))
        p++;
    int         pm = 0;

    if (strncmp(p, "+/-", 3) == 0)
        pm = 3;
    else if (strncmp(p, "+-", 2) == 0)
        pm = 2;
    else if (utf8 && strncmp(p, "\xC2\xB1", 2) == 0)
        pm = 2;
    if (pm)
    {
        if (ustart)
            MEAS_FAIL("Concise and \"+/-\" uncertainty notations cannot be combined.");
        p += pm;
        while (is_white(*p))
            p++;
        if (*p == '-')
            MEAS_FAIL("Uncertainty must not be negative.");
        if (*p == '+')
            p++;
        int         und;
        const char *us = p;
        const char *ue = scan_mantissa(p, false, &und);

        if (ue == nullptr)
            MEAS_FAIL("Expected an uncertainty value at \"%s\".", p);
        if (ue - us > 100)
            MEAS_FAIL("Number has too many digits.");
        p = ue;
        int         ue10;

        if (scan_exponent(&p, &ue10) < 0)
            MEAS_FAIL("Exponent is out of range.");
        if (!convert_number(us, (int) (ue - us), ue10, &u))
            MEAS_FAIL("Uncertainty is out of range.");
        uspan = us;
        uspanlen = (int) (ue - us);
        uspane10 = ue10;
        while (is_white(*p))
            p++;
    }
    if (paren)
    {
        if (*p != ')')
            MEAS_FAIL("Missing closing parenthesis.");
        p++;
    }
    if (!parse_unit_expr(p, &m->unit, str, true, escontext))
        return false;
    double      sv,
                su = 0;

    if (!scaled_value(mstart, (int) (mend - mstart), e10, v, &m->unit, true, &sv) ||
        (uspan && !scaled_value(uspan, uspanlen, uspane10, u, &m->unit, false, &su)))
        MEAS_FAIL("Value is out of range.");
    m->value = sv;
    m->unc = su;
    if (!std::isfinite(m->value) || !std::isfinite(m->unc))
        MEAS_FAIL("Value is out of range.");
    if (m->value == 0)
        m->value = 0;
    return true;
#undef MEAS_FAIL
}

/* The text of n x 10^q, positional when short; every digit of n is kept. */
void
format_long_decimal(const char *d, int nd, int q, bool neg, StringInfo b)
{
    int         e = q + nd - 1;     /* decimal exponent of the first digit */

    if (neg)
        appendStringInfoChar(b, '-');
    if (e >= 0 && e < nd && e < 21)
    {
        appendBinaryStringInfo(b, d, e + 1);
        if (e + 1 < nd)
        {
            appendStringInfoChar(b, '.');
            appendBinaryStringInfo(b, d + e + 1, nd - e - 1);
        }
    }
    else if (e < 0 && e >= -5)
    {
        appendStringInfoString(b, "0.");
        for (int i = 0; i < -e - 1; i++)
            appendStringInfoChar(b, '0');
        appendBinaryStringInfo(b, d, nd);
    }
    else
    {
        appendStringInfoChar(b, d[0]);
        appendStringInfoChar(b, '.');
        appendBinaryStringInfo(b, d + 1, nd - 1);
        appendStringInfo(b, "e%d", e);
    }
}

int
int128_digits(unsigned __int128 n, char *d)
{
    char        r[48];
    int         k = 0;

    do
    {
        r[k++] = (char) ('0' + (int) (n % 10));
        n /= 10;
    } while (n > 0);
    for (int i = 0; i < k; i++)
        d[i] = r[k - 1 - i];
    return k;
}

/* What the input makes of ±n x 10^q in the unit. */
bool
read_long(unsigned __int128 n, int q, bool neg, ExactUnit *eu, bool with_offset, double *out)
{
    char        d[50];
    int         nd = int128_digits(n, d + 1);

    d[0] = neg ? '-' : '+';
    return exact_read(d, nd + 1, q, eu, with_offset, out);
}

/*
 * A decimal of at least EXACT_READ_DIGITS significant digits that reads
 * back to target exactly; x approximates it. What the input makes of a
 * decimal grows monotonically with it, so for each digit count a bisection
 * over the last digits around x's own digits finds one when that many
 * digits suffice. More digits are needed only where an offset makes the
 * SI values denser than the displayed ones (values near absolute zero in
 * degC).
 */
bool
long_decimal_for(double target, double x, double eu_scale, double eu_offset, ExactUnit *eu,
                 bool with_offset, StringInfo out)
{
    bool        neg = std::signbit(x);

    /*
     * x's leading 18 digits and power of ten. x may be subnormal (a tiny
     * uncertainty in a large unit), with too few bits for 17 digits, so the
     * quotient is formed again in the wider long double.
     */
    long double xl = std::fabs((long double) target - (long double) (with_offset ? eu_offset : 0)) /
        (long double) eu_scale;
    int         e10 = (int) std::floor(std::log10(xl));
    auto        leading = [&](int e) { return std::round(xl / std::pow(10.0L, (long double) (e - 17))); };
    long double m18 = leading(e10);

    if (m18 >= 1e18L)
        m18 = leading(++e10);
    else if (m18 < 1e17L)
        m18 = leading(--e10);
    if (!(m18 >= 1e17L && m18 < 1e18L))
        return false;

    for (int nd = EXACT_READ_DIGITS; nd <= 36; nd++)
    {
        /* x's 18 leading digits, scaled to nd digits */
        unsigned __int128 n0 = (unsigned __int128) (uint64) m18;
        int         q = e10 - (nd - 1);
        unsigned __int128 lo_bound = 1,
                    span = 1;

        for (int i = 0; i < nd - 18; i++)
            n0 *= 10;
        for (int i = 0; i < nd - 1; i++)
            lo_bound *= 10;
        for (int i = 0; i < nd - 15; i++)
            span *= 10;     /* x is within a few units of its 17th digit */

        double      v;

        /* the wider quotient's own digits nearly always read back at once */
        if (read_long(n0, q, neg, eu, with_offset, &v) && v == target)
        {
            char        d[50];
            int         len = int128_digits(n0, d);

            format_long_decimal(d, len, q, neg, out);
            return true;
        }

        unsigned __int128 hi_bound = lo_bound * 10 - 1;
        unsigned __int128 lo = n0 > lo_bound + span ? n0 - span : lo_bound;
        unsigned __int128 hi = n0 + span < hi_bound ? n0 + span : hi_bound;

        /* the read value grows with n for x > 0, falls for x < 0 */
        auto        below = [&](double r) { return neg ? r > target : r < target; };

        if (!read_long(hi, q, neg, eu, with_offset, &v) || below(v))
            continue;
        while (lo < hi)
        {
            unsigned __int128 mid = lo + (hi - lo) / 2;

            if (!read_long(mid, q, neg, eu, with_offset, &v))
                return false;
            if (below(v))
                lo = mid + 1;
            else
                hi = mid;
        }
        if (!read_long(lo, q, neg, eu, with_offset, &v) || v != target)
            continue;

        char        d[50];
        int         len = int128_digits(lo, d);

        format_long_decimal(d, len, q, neg, out);
        return true;
    }
    return false;
}

/*
 * Appends the digits of x (a value or uncertainty in a unit of scale s,
 * plus the offset o for a value) that read back, through that unit, to
 * exactly `target`: the shortest "%.*g" form that does, as the input reads
 * it (at most 17 digits, the number's double times the scale). A target
 * between the images of two such numbers is written with more significant
 * digits, which the input reads exactly. Only if even 36 digits do not
 * reach it are the closest 17 written.
 */
void
append_reparsable(StringInfo buf, double x, double s, double o, double target)
{
    char        num[64];

    for (int prec = 1; prec <= 17; prec++)
    {
        snprintf(num, sizeof(num), "%.*g", prec, x);
        if (strtod(num, nullptr) * s + o != target)
            continue;
        /* "%g" turns 5000 at one digit into 5e+03; write such values positionally */
        double      ax = std::fabs(x);

        if (strchr(num, 'e') != nullptr && ax >= 1 && ax < 1e15)
        {
            char        pos[64];

            snprintf(pos, sizeof(pos), "%.0f", x);
            if (strtod(pos, nullptr) * s + o == target)
                strcpy(num, pos);
        }
        if (strcmp(num, "-0") == 0)
            strcpy(num, "0");
        appendStringInfoString(buf, num);
        return;
    }

    ExactUnit  *eu = (ExactUnit *) palloc(sizeof(ExactUnit));
    bool        done = x != 0 && std::isfinite(x) && exact_unit(s, o, eu) &&
        long_decimal_for(target, x, s, o, eu, o != 0, buf);

    pfree(eu);
    if (done)
        return;
    snprintf(num, sizeof(num), "%.17g", x == 0 ? 0.0 : x);
    appendStringInfoString(buf, num);
}

Measurement *
make_linear(const Measurement *a, double value, double unc)
{
    Measurement *r = new_meas();

    unit_for_linear_result(&a->unit, &r->unit);
    r->value = value;
    r->unc = unc;
    return check_result(r);
}

Measurement *
meas_pow(const Measurement *a, double p)
{
    check_float_arg(p, "exponent");
    int8        nd[NDIM];

    for (int k = 0; k < NDIM; k++)
    {
        double      d = a->unit.dim[k] * p;

        if (d != std::floor(d))
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                     errmsg("raising a measurement of dimension %s to the power %g gives a fractional dimension",
                            dimension_string(a->unit.dim), p)));
        if (d < -128 || d > 127)
            ereport(ERROR,
                    (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                     errmsg("measurement dimension exponent out of range")));
        nd[k] = (int8) d;
    }
    Measurement *r = new_meas();

    unit_pow(&a->unit, p, nd, &r->unit);
    double      x = a->value,
                ua = a->unc;

    if (x < 0 && p != std::floor(p))
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_ARGUMENT_FOR_POWER_FUNCTION),
                 errmsg("a negative measurement cannot be raised to a non-integer power")));
    if (x == 0)
    {
        if (p < 0)
            ereport(ERROR,
                    (errcode(ERRCODE_DIVISION_BY_ZERO),
                     errmsg("zero raised to a negative power is undefined")));
        r->value = std::pow(0.0, p);
        if (p == 0 || ua == 0 || p > 1)
            r->unc = 0;
        else if (p == 1)
            r->unc = ua;
        else
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_ARGUMENT_FOR_POWER_FUNCTION),
                     errmsg("uncertainty propagation is undefined for a zero value raised to a power below 1")));
    }
    else
    {
        r->value = std::pow(x, p);
        r->unc = (p == 0 || ua == 0) ? 0 : std::fabs(r->value * p / x) * ua;
    }
    return check_result(r);
}

int
meas_cmp(const Measurement *a, const Measurement *b)
{
    check_same_dim(a, b, "comparison");
    if (a->value < b->value)
        return -1;
    if (a->value > b->value)
        return 1;
    return 0;
}

#define ARG_MEAS(n) ((Measurement *) PG_GETARG_POINTER(n))

} // namespace

extern "C" {

PG_FUNCTION_INFO_V1(measurement_in);
PG_FUNCTION_INFO_V1(measurement_out);
PG_FUNCTION_INFO_V1(measurement_recv);
PG_FUNCTION_INFO_V1(measurement_send);
PG_FUNCTION_INFO_V1(measurement_make);
PG_FUNCTION_INFO_V1(measurement_from_float8);
PG_FUNCTION_INFO_V1(measurement_to_float8);
PG_FUNCTION_INFO_V1(m_value);
PG_FUNCTION_INFO_V1(m_uncertainty);
PG_FUNCTION_INFO_V1(m_relative_uncertainty);
PG_FUNCTION_INFO_V1(m_unit);
PG_FUNCTION_INFO_V1(m_dimension);
PG_FUNCTION_INFO_V1(m_convert);
PG_FUNCTION_INFO_V1(m_interval_lower);
PG_FUNCTION_INFO_V1(m_interval_upper);
PG_FUNCTION_INFO_V1(m_compatible);
PG_FUNCTION_INFO_V1(m_consistent);
PG_FUNCTION_INFO_V1(measurement_add);
PG_FUNCTION_INFO_V1(measurement_sub);
PG_FUNCTION_INFO_V1(measurement_neg);
PG_FUNCTION_INFO_V1(measurement_mul);
PG_FUNCTION_INFO_V1(measurement_div);
PG_FUNCTION_INFO_V1(measurement_mul_float8);
PG_FUNCTION_INFO_V1(float8_mul_measurement);
PG_FUNCTION_INFO_V1(measurement_div_float8);
PG_FUNCTION_INFO_V1(m_pow);
PG_FUNCTION_INFO_V1(m_sqrt);
PG_FUNCTION_INFO_V1(m_exp);
PG_FUNCTION_INFO_V1(m_ln);
PG_FUNCTION_INFO_V1(measurement_eq);
PG_FUNCTION_INFO_V1(measurement_ne);
PG_FUNCTION_INFO_V1(measurement_lt);
PG_FUNCTION_INFO_V1(measurement_le);
PG_FUNCTION_INFO_V1(measurement_gt);
PG_FUNCTION_INFO_V1(measurement_ge);
PG_FUNCTION_INFO_V1(measurement_larger);
PG_FUNCTION_INFO_V1(measurement_smaller);
PG_FUNCTION_INFO_V1(measurement_cmp);
PG_FUNCTION_INFO_V1(m_agg_trans);
PG_FUNCTION_INFO_V1(m_mean_final);
PG_FUNCTION_INFO_V1(m_wmean_final);

Datum
measurement_in(PG_FUNCTION_ARGS)
{
    char       *str = PG_GETARG_CSTRING(0);
    Measurement *m = new_meas();

    if (!parse_measurement(str, m, fcinfo->context))
        PG_RETURN_NULL();
    PG_RETURN_POINTER(m);
}

Datum
measurement_out(PG_FUNCTION_ARGS)
{
    Measurement *m = ARG_MEAS(0);
    StringInfoData buf;

    /*
     * The digits are chosen against the unit as its text reads back: a value
     * stored before units were kept in rendering order may carry its
     * factors, and so a scale one unit in the last place away, in another.
     */
    MeasUnit    ru = m->unit;
    ErrorSaveContext esc = {T_ErrorSaveContext};

    if (!unit_finalize(&ru, (Node *) &esc))
        ru = m->unit;
    initStringInfo(&buf);
    append_reparsable(&buf, (m->value - ru.offset) / ru.scale, ru.scale, ru.offset, m->value);
    appendStringInfoString(&buf, db_is_utf8() ? " \xC2\xB1 " : " +/- ");
    append_reparsable(&buf, m->unc / ru.scale, ru.scale, 0, m->unc);
    if (ru.nfactors > 0)
    {
        appendStringInfoChar(&buf, ' ');
        render_unit(&buf, &ru);
    }
    PG_RETURN_CSTRING(buf.data);
}

Datum
measurement_recv(PG_FUNCTION_ARGS)
{
    StringInfo  buf = (StringInfo) PG_GETARG_POINTER(0);
    Measurement *m = new_meas();

    m->value = pq_getmsgfloat8(buf);
    m->unc = pq_getmsgfloat8(buf);
    int         n = pq_getmsgbyte(buf);

    if (n > MAX_FACTORS)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_BINARY_REPRESENTATION),
                 errmsg("invalid number of unit factors in external \"measurement\" value")));
    for (int i = 0; i < n; i++)
    {
        int         unit = (int16) pq_getmsgint(buf, 2);
        int         prefix = (int8) pq_getmsgbyte(buf);
        int         exp = (int8) pq_getmsgbyte(buf);

        if (unit < 0 || unit >= NUNITS || prefix < 0 || prefix >= NPREFIXES ||
            (prefix != 0 && !unit_is_prefixable(unit)) || exp == 0)
            ereport(ERROR,
                    (errcode(ERRCODE_INVALID_BINARY_REPRESENTATION),
                     errmsg("invalid unit factor in external \"measurement\" value")));
        for (int j = 0; j < m->unit.nfactors; j++)
            if (m->unit.f[j].unit == unit && m->unit.f[j].prefix == prefix)
                ereport(ERROR,
                        (errcode(ERRCODE_INVALID_BINARY_REPRESENTATION),
                         errmsg("duplicate unit factor in external \"measurement\" value")));
        unit_add_factor(&m->unit, unit, prefix, exp);
    }
    unit_finalize(&m->unit, nullptr);
    if (!std::isfinite(m->value) || !std::isfinite(m->unc) || m->unc < 0)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_BINARY_REPRESENTATION),
                 errmsg("invalid value in external \"measurement\" value")));
    PG_RETURN_POINTER(check_result(m));
}

Datum
measurement_send(PG_FUNCTION_ARGS)
{
    Measurement *m = ARG_MEAS(0);
    StringInfoData buf;

    pq_begintypsend(&buf);
    pq_sendfloat8(&buf, m->value);
    pq_sendfloat8(&buf, m->unc);
    pq_sendbyte(&buf, m->unit.nfactors);
    for (int i = 0; i < m->unit.nfactors; i++)
    {
        pq_sendint16(&buf, (uint16) m->unit.f[i].unit);
        pq_sendbyte(&buf, (uint8) m->unit.f[i].prefix);
        pq_sendbyte(&buf, (uint8) m->unit.f[i].exp);
    }
    PG_RETURN_BYTEA_P(pq_endtypsend(&buf));
}

Datum
measurement_make(PG_FUNCTION_ARGS)
{
    double      v = PG_GETARG_FLOAT8(0);
    double      u = PG_GETARG_FLOAT8(1);
    char       *ustr;

    check_float_arg(v, "measurement value");
    check_float_arg(u, "measurement uncertainty");
    if (u < 0)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                 errmsg("measurement uncertainty must not be negative")));
    Measurement *m = new_meas();

    parse_unit_arg(PG_GETARG_TEXT_PP(2), &m->unit, &ustr);
    m->value = v * m->unit.scale + m->unit.offset;
    m->unc = m->unit.scale * u;
    PG_RETURN_POINTER(check_result(m));
}

Datum
measurement_from_float8(PG_FUNCTION_ARGS)
{
    double      x = PG_GETARG_FLOAT8(0);

    check_float_arg(x, "measurement value");
    Measurement *m = new_meas();

    unit_finalize(&m->unit, nullptr);
    m->value = x;
    PG_RETURN_POINTER(check_result(m));
}

Datum
measurement_to_float8(PG_FUNCTION_ARGS)
{
    PG_RETURN_FLOAT8(ARG_MEAS(0)->value);
}

static Datum
value_in_unit(FunctionCallInfo fcinfo, bool uncertainty)
{
    if (PG_ARGISNULL(0))
        PG_RETURN_NULL();
    Measurement *m = ARG_MEAS(0);

    if (PG_ARGISNULL(1))
        PG_RETURN_FLOAT8(uncertainty ? m->unc / m->unit.scale : display_value(m));
    MeasUnit    u;
    char       *ustr;

    parse_unit_arg(PG_GETARG_TEXT_PP(1), &u, &ustr);
    check_unit_dim(m, &u, ustr);
    PG_RETURN_FLOAT8(uncertainty ? m->unc / u.scale : (m->value - u.offset) / u.scale);
}

Datum
m_value(PG_FUNCTION_ARGS)
{
    return value_in_unit(fcinfo, false);
}

Datum
m_uncertainty(PG_FUNCTION_ARGS)
{
    return value_in_unit(fcinfo, true);
}

Datum
m_relative_uncertainty(PG_FUNCTION_ARGS)
{
    Measurement *m = ARG_MEAS(0);

    if (m->value == 0)
        PG_RETURN_NULL();
    PG_RETURN_FLOAT8(m->unc / std::fabs(m->value));
}

Datum
m_unit(PG_FUNCTION_ARGS)
{
    StringInfoData buf;

    initStringInfo(&buf);
    render_unit(&buf, &ARG_MEAS(0)->unit);
    PG_RETURN_TEXT_P(cstring_to_text(buf.data));
}

Datum
m_dimension(PG_FUNCTION_ARGS)
{
    PG_RETURN_TEXT_P(cstring_to_text(dimension_string(ARG_MEAS(0)->unit.dim)));
}

Datum
m_convert(PG_FUNCTION_ARGS)
{
    Measurement *m = ARG_MEAS(0);
    Measurement *r = new_meas();
    char       *ustr;

    parse_unit_arg(PG_GETARG_TEXT_PP(1), &r->unit, &ustr);
    check_unit_dim(m, &r->unit, ustr);
    r->value = m->value;
    r->unc = m->unc;
    PG_RETURN_POINTER(check_result(r));
}

Datum
m_interval_lower(PG_FUNCTION_ARGS)
{
    Measurement *m = ARG_MEAS(0);
    double      k = coverage_factor(PG_GETARG_FLOAT8(1));

    PG_RETURN_FLOAT8((m->value - k * m->unc - m->unit.offset) / m->unit.scale);
}

Datum
m_interval_upper(PG_FUNCTION_ARGS)
{
    Measurement *m = ARG_MEAS(0);
    double      k = coverage_factor(PG_GETARG_FLOAT8(1));

    PG_RETURN_FLOAT8((k * m->unc + m->value - m->unit.offset) / m->unit.scale);
}

Datum
m_compatible(PG_FUNCTION_ARGS)
{
    PG_RETURN_BOOL(same_dim(&ARG_MEAS(0)->unit, &ARG_MEAS(1)->unit));
}

Datum
m_consistent(PG_FUNCTION_ARGS)
{
    Measurement *a = ARG_MEAS(0);
    Measurement *b = ARG_MEAS(1);
    double      k = coverage_factor(PG_GETARG_FLOAT8(2));

    check_same_dim(a, b, "m_consistent");
    PG_RETURN_BOOL(std::fabs(a->value - b->value) <= std::hypot(a->unc, b->unc) * k);
}

Datum
measurement_add(PG_FUNCTION_ARGS)
{
    Measurement *a = ARG_MEAS(0);
    Measurement *b = ARG_MEAS(1);

    check_same_dim(a, b, "addition");
    PG_RETURN_POINTER(make_linear(a, a->value + b->value, std::hypot(a->unc, b->unc)));
}

Datum
measurement_sub(PG_FUNCTION_ARGS)
{
    Measurement *a = ARG_MEAS(0);
    Measurement *b = ARG_MEAS(1);

    check_same_dim(a, b, "subtraction");
    PG_RETURN_POINTER(make_linear(a, a->value - b->value, std::hypot(a->unc, b->unc)));
}

Datum
measurement_neg(PG_FUNCTION_ARGS)
{
    Measurement *a = ARG_MEAS(0);

    PG_RETURN_POINTER(make_linear(a, -a->value, a->unc));
}

Datum
measurement_mul(PG_FUNCTION_ARGS)
{
    Measurement *a = ARG_MEAS(0);
    Measurement *b = ARG_MEAS(1);
    Measurement *r = new_meas();

    unit_combine(&a->unit, &b->unit, 1, &r->unit);
    r->value = a->value * b->value;
    r->unc = std::hypot(b->value * a->unc, a->value * b->unc);
    PG_RETURN_POINTER(check_result(r));
}

Datum
measurement_div(PG_FUNCTION_ARGS)
{
    Measurement *a = ARG_MEAS(0);
    Measurement *b = ARG_MEAS(1);

    if (b->value == 0)
        ereport(ERROR,
                (errcode(ERRCODE_DIVISION_BY_ZERO),
                 errmsg("division by zero")));
    Measurement *r = new_meas();

    unit_combine(&a->unit, &b->unit, -1, &r->unit);
    double      q = a->value / b->value;

    r->value = q;
    r->unc = std::hypot(a->unc, q * b->unc) / std::fabs(b->value);
    PG_RETURN_POINTER(check_result(r));
}

Datum
measurement_mul_float8(PG_FUNCTION_ARGS)
{
    Measurement *a = ARG_MEAS(0);
    double      f = PG_GETARG_FLOAT8(1);

    check_float_arg(f, "scale factor");
    PG_RETURN_POINTER(make_linear(a, a->value * f, std::fabs(f) * a->unc));
}

Datum
float8_mul_measurement(PG_FUNCTION_ARGS)
{
    double      f = PG_GETARG_FLOAT8(0);
    Measurement *a = ARG_MEAS(1);

    check_float_arg(f, "scale factor");
    PG_RETURN_POINTER(make_linear(a, a->value * f, std::fabs(f) * a->unc));
}

Datum
measurement_div_float8(PG_FUNCTION_ARGS)
{
    Measurement *a = ARG_MEAS(0);
    double      f = PG_GETARG_FLOAT8(1);

    if (f == 0)
        ereport(ERROR,
                (errcode(ERRCODE_DIVISION_BY_ZERO),
                 errmsg("division by zero")));
    check_float_arg(f, "divisor");
    double      inv = 1.0 / f;

    check_float_arg(inv, "scale factor");
    PG_RETURN_POINTER(make_linear(a, a->value * inv, std::fabs(inv) * a->unc));
}

Datum
m_pow(PG_FUNCTION_ARGS)
{
    PG_RETURN_POINTER(meas_pow(ARG_MEAS(0), PG_GETARG_FLOAT8(1)));
}

Datum
m_sqrt(PG_FUNCTION_ARGS)
{
    PG_RETURN_POINTER(meas_pow(ARG_MEAS(0), 0.5));
}

Datum
m_exp(PG_FUNCTION_ARGS)
{
    Measurement *a = ARG_MEAS(0);

    require_dimensionless(a, "m_exp");
    Measurement *r = new_meas();

    unit_finalize(&r->unit, nullptr);
    r->value = std::exp(a->value);
    r->unc = r->value * a->unc;
    PG_RETURN_POINTER(check_result(r));
}

Datum
m_ln(PG_FUNCTION_ARGS)
{
    Measurement *a = ARG_MEAS(0);

    require_dimensionless(a, "m_ln");
    if (a->value <= 0)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_ARGUMENT_FOR_LOG),
                 errmsg("cannot take logarithm of a non-positive measurement")));
    Measurement *r = new_meas();

    unit_finalize(&r->unit, nullptr);
    r->value = std::log(a->value);
    r->unc = a->unc / a->value;
    PG_RETURN_POINTER(check_result(r));
}

Datum
measurement_eq(PG_FUNCTION_ARGS)
{
    PG_RETURN_BOOL(meas_cmp(ARG_MEAS(0), ARG_MEAS(1)) == 0);
}

Datum
measurement_ne(PG_FUNCTION_ARGS)
{
    PG_RETURN_BOOL(meas_cmp(ARG_MEAS(0), ARG_MEAS(1)) != 0);
}

Datum
measurement_lt(PG_FUNCTION_ARGS)
{
    PG_RETURN_BOOL(meas_cmp(ARG_MEAS(0), ARG_MEAS(1)) < 0);
}

Datum
measurement_le(PG_FUNCTION_ARGS)
{
    PG_RETURN_BOOL(meas_cmp(ARG_MEAS(0), ARG_MEAS(1)) <= 0);
}

Datum
measurement_gt(PG_FUNCTION_ARGS)
{
    PG_RETURN_BOOL(meas_cmp(ARG_MEAS(0), ARG_MEAS(1)) > 0);
}

Datum
measurement_ge(PG_FUNCTION_ARGS)
{
    PG_RETURN_BOOL(meas_cmp(ARG_MEAS(0), ARG_MEAS(1)) >= 0);
}

Datum
measurement_larger(PG_FUNCTION_ARGS)
{
    PG_RETURN_POINTER(meas_cmp(ARG_MEAS(0), ARG_MEAS(1)) < 0 ? ARG_MEAS(1) : ARG_MEAS(0));
}

Datum
measurement_smaller(PG_FUNCTION_ARGS)
{
    PG_RETURN_POINTER(meas_cmp(ARG_MEAS(0), ARG_MEAS(1)) > 0 ? ARG_MEAS(1) : ARG_MEAS(0));
}

Datum
measurement_cmp(PG_FUNCTION_ARGS)
{
    PG_RETURN_INT32(meas_cmp(ARG_MEAS(0), ARG_MEAS(1)));
}

Datum
m_agg_trans(PG_FUNCTION_ARGS)
{
    MemoryContext aggctx;

    if (!AggCheckCallContext(fcinfo, &aggctx))
        elog(ERROR, "m_agg_trans called in non-aggregate context");
    MeasAggState *st = PG_ARGISNULL(0) ? nullptr : (MeasAggState *) PG_GETARG_POINTER(0);

    if (PG_ARGISNULL(1))
    {
        if (st == nullptr)
            PG_RETURN_NULL();
        PG_RETURN_POINTER(st);
    }
    Measurement *m = ARG_MEAS(1);

    if (st == nullptr)
    {
        st = (MeasAggState *) MemoryContextAllocZero(aggctx, sizeof(MeasAggState));
        st->proto = *m;
    }
    else
        check_same_dim(&st->proto, m, "aggregate");
    st->n++;
    st->sum += m->value;
    st->sumu2 += m->unc * m->unc;
    if (m->unc != 0)
    {
        double      w = 1.0 / (m->unc * m->unc);

        if (!std::isfinite(w))
            st->anyzero = true;
        else
        {
            st->sumw += w;
            st->sumwv += w * m->value;
        }
    }
    else
        st->anyzero = true;
    PG_RETURN_POINTER(st);
}

static Measurement *
mean_of(const MeasAggState *st)
{
    Measurement *r = new_meas();

    r->unit = st->proto.unit;
    r->value = st->sum / st->n;
    r->unc = std::sqrt(st->sumu2) / st->n;
    return check_result(r);
}

Datum
m_mean_final(PG_FUNCTION_ARGS)
{
    if (PG_ARGISNULL(0))
        PG_RETURN_NULL();
    MeasAggState *st = (MeasAggState *) PG_GETARG_POINTER(0);

    if (st->n == 0)
        PG_RETURN_NULL();
    PG_RETURN_POINTER(mean_of(st));
}

Datum
m_wmean_final(PG_FUNCTION_ARGS)
{
    if (PG_ARGISNULL(0))
        PG_RETURN_NULL();
    MeasAggState *st = (MeasAggState *) PG_GETARG_POINTER(0);

    if (st->n == 0)
        PG_RETURN_NULL();
    if (st->anyzero)
        PG_RETURN_POINTER(mean_of(st));
    Measurement *r = new_meas();

    r->unit = st->proto.unit;
    r->value = st->sumwv / st->sumw;
    r->unc = 1.0 / std::sqrt(st->sumw);
    PG_RETURN_POINTER(check_result(r));
}

} // extern "C"
