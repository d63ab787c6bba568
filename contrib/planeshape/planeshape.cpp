/*
 * planeshape.cpp: four small planar geometry types in double precision,
 * their text and binary forms, and a handful of measures and predicates.
 *
 * Text output prints every coordinate with the shortest digits that read
 * back to the same double, so a dump and restore, or any text copy, gives
 * back exactly the stored shape. Binary input checks the vertex count the
 * text input checks, so no stored polygon can be one the functions here
 * cannot handle.
 */
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

extern "C" {
#include "postgres.h"
#include "fmgr.h"
#include "lib/stringinfo.h"
#include "libpq/pqformat.h"
#include "utils/builtins.h"
#include "varatt.h"
}

#include "norvane/float_text.h"
#include "norvane/module_magic.h"

extern "C" {
NORVANE_MODULE_MAGIC;
}

namespace {

// Only doubles and no padding, so a point is 16 bytes. The same struct is the element of
// GeoPolygon's array, so a change here also changes the layout of stored polygons.
struct GeoPoint
{
    double      x;
    double      y;
};

// Nothing in this struct orders the corners: the input functions and geo_make_bbox store the four
// values as they are given.
struct GeoBBox
{
    double      xmin;
    double      ymin;
    double      xmax;
    double      ymax;
};

struct GeoCircle
{
    double      cx;
    double      cy;
    double      radius;
};

// Variable-length value. The length word must stay first because the server reads it to find the
// size. It is written through SET_VARSIZE and not assigned directly. The two int32 fields take 8
// bytes, which leaves pts aligned for doubles.
struct GeoPolygon
{
    int32       vl_len_;
    int32       npts;
    GeoPoint    pts[FLEXIBLE_ARRAY_MEMBER];
};

// Text and binary input both enforce this limit. The text error message spells the number out, so
// the two must change together. It also keeps 16 * n in geo_polygon_recv within int32: 16 * 65536
// is 1048576.
constexpr int MAX_VERTICES = 65536;
// In metres, which makes metres the unit of geo_st_distance_sphere.
constexpr double EARTH_RADIUS_M = 6371008.8;

/*
 * Every NaN is stored as the one NaN the text input reads: the text form
 * cannot tell NaNs apart, so a NaN of another sign or payload (from binary
 * input or from arithmetic on infinities) would not survive a dump.
 */
inline double
canon(double d)
{
    // Only NaNs are replaced; infinities and negative zero pass through unchanged.
    return std::isnan(d) ? std::numeric_limits<double>::quiet_NaN() : d;
}

// Both fixed_recv and geo_polygon_recv read coordinates through this, so no binary value reaches
// storage without canon.
inline double
getmsg_coord(StringInfo buf)
{
    return canon(pq_getmsgfloat8(buf));
}

/* ---- text input ---- */

struct Parse
{
    const char *p;
    const char *whole;
    Node       *escontext;
};

void
skip_space(Parse *ps)
{
    while (*ps->p == ' ' || *ps->p == '\t' || *ps->p == '\n' || *ps->p == '\r' ||
           *ps->p == '\v' || *ps->p == '\f')
        ps->p++;
}

bool
parse_double(Parse *ps, double *out)
{
    skip_space(ps);
    char       *end;

    errno = 0;
    *out = canon(strtod(ps->p, &end));
    // strtod leaves end at the start when it finds no number, which also covers the end of the
    // string.
    if (end == ps->p)
        ereturn(ps->escontext, false,
                (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                 errmsg("expected a floating-point number near \"%s\"", ps->p)));
    ps->p = end;
    return true;
}

bool
expect_char(Parse *ps, char c)
{
    skip_space(ps);
    // At the end of the text *p is the terminator, which matches no expected character, so the
    // cursor cannot step past it. The message shows '?' there because a NUL has no printable form.
    if (*ps->p != c)
        ereturn(ps->escontext, false,
                (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                 errmsg("expected '%c' but got '%c'", c, *ps->p ? *ps->p : '?')));
    ps->p++;
    return true;
}

/* Consumes the keyword (any case) when the text starts with it. */
bool
take_keyword(Parse *ps, const char *kw)
{
    skip_space(ps);
    size_t      n = strlen(kw);

    // On a mismatch only leading space has been consumed, so fixed_parse can go on to read the
    // bare coordinates from the same cursor.
    if (pg_strncasecmp(ps->p, kw, n) != 0)
        return false;
    ps->p += n;
    return true;
}

/* ---- shared operations ---- */

bool
geo_point_in_polygon(const GeoPolygon *poly, double px, double py)
{
    // Even-odd rule: a ray runs from the point towards larger x, and each edge it crosses flips
    // the answer. For the square (0,0) (4,0) (4,4) (0,4) and the point (1,2), only the edge at x =
    // 4 lies to the right, so there is one flip and the result is true.
    bool        inside = false;
    int         n = poly->npts;

    // j trails i by one and starts at the last vertex, so the closing edge is included without the
    // first vertex being repeated.
    for (int i = 0, j = n - 1; i < n; j = i++)
    {
        double      xi = poly->pts[i].x,
                    yi = poly->pts[i].y;
        double      xj = poly->pts[j].x,
                    yj = poly->pts[j].y;

        // The first test is true only when the edge's ends lie on different sides of py, so a
        // horizontal edge never reaches the division by yj - yi. Using < for both ends counts a
        // vertex shared by two edges consistently. The strict > puts a point on the square's right
        // edge outside and one on its left edge inside. A NaN in px or py fails these comparisons,
        // so such a point is outside.
        if (((py < yi) != (py < yj)) && ((xj - xi) * (py - yi) / (yj - yi) + xi > px))
            inside = !inside;
    }
    return inside;
}

bool
geo_bbox_intersects(const GeoBBox *a, const GeoBBox *b)
{
    // The comparisons are inclusive, so boxes that merely touch intersect: (0,0,1,1) and (1,1,2,2)
    // share one corner and give true. Any NaN involved makes the result false.
    return b->xmax >= a->xmin && a->xmax >= b->xmin && b->ymax >= a->ymin && a->ymax >= b->ymin;
}

double
geo_point_distance(const GeoPoint *a, const GeoPoint *b)
{
    double      dx = a->x - b->x,
                dy = a->y - b->y;

    return std::sqrt(dx * dx + dy * dy);
}

double
geo_polygon_area(const GeoPolygon *poly)
{
    double      sum = 0;
    int         n = poly->npts;

    // Trapezoid sum over the edges, with the closing edge taken first as in geo_point_in_polygon.
    // The sign follows the vertex order: (0,0) (0,1) (1,1) (1,0) sums to 2 and gives 1, and the
    // reverse order gives -1.
    for (int i = 0, j = n - 1; i < n; j = i++)
        sum += (poly->pts[j].x + poly->pts[i].x) * (poly->pts[j].y - poly->pts[i].y);
    return 0.5 * sum;
}

void
geo_polygon_bbox(const GeoPolygon *poly, GeoBBox *b)
{
    // Starting from the first vertex needs npts to be at least 1; both polygon input functions
    // require 3.
    b->xmin = b->xmax = poly->pts[0].x;
    b->ymin = b->ymax = poly->pts[0].y;
    for (int i = 1; i < poly->npts; i++)
    {
        b->xmin = Min(b->xmin, poly->pts[i].x);
        b->xmax = Max(b->xmax, poly->pts[i].x);
        b->ymin = Min(b->ymin, poly->pts[i].y);
        b->ymax = Max(b->ymax, poly->pts[i].y);
    }
}

GeoPolygon *
polygon_alloc(int npts)
{
    // Total size including the header, which is what SET_VARSIZE expects: three vertices take 8 +
    // 3 * 16 = 56 bytes.
    Size        size = offsetof(GeoPolygon, pts) + sizeof(GeoPoint) * (Size) npts;
    GeoPolygon *poly = (GeoPolygon *) palloc0(size);

    SET_VARSIZE(poly, size);
    poly->npts = npts;
    return poly;
}

template <typename T>
T *
new_fixed()
{
    // Allocated in the current memory context, so the value lives as long as that context and
    // nothing here frees it.
    return (T *) palloc0(sizeof(T));
}

/*
 * The fixed types (point, box, circle) are a row of coordinates: their text
 * is the coordinates separated by commas, their binary form the float8s in
 * the same order. Fields names that order.
 */
template <typename T, size_t N>
char *
fixed_out(const T *v, double T::*const (&fields)[N])
{
    StringInfoData buf;

    initStringInfo(&buf);
    for (size_t i = 0; i < N; i++)
    {
        if (i > 0)
            appendStringInfoChar(&buf, ',');
        norvane::append_float8(&buf, v->*fields[i]);
    }
    return buf.data;
}

template <typename T, size_t N>
T *
fixed_recv(StringInfo buf, double T::*const (&fields)[N])
{
    T          *v = new_fixed<T>();

    for (size_t i = 0; i < N; i++)
        v->*fields[i] = getmsg_coord(buf);
    return v;
}

template <typename T, size_t N>
bytea *
fixed_send(const T *v, double T::*const (&fields)[N])
{
    StringInfoData buf;

    // pq_begintypsend reserves room for the length word that pq_endtypsend fills in, so the buffer
    // itself becomes the returned bytea.
    pq_begintypsend(&buf);
    for (size_t i = 0; i < N; i++)
        pq_sendfloat8(&buf, v->*fields[i]);
    return pq_endtypsend(&buf);
}

/*
 * Text input of a fixed type: either the keyword form, whose punctuation
 * `pattern` spells with a '#' for each coordinate in field order ("(##,##)"
 * reads "BOX(xmin ymin, xmax ymax)"), or the bare coordinates separated by
 * commas. Text that is neither is reported into the call's error context
 * and gives NULL, as the server expects of a soft input error.
 */
template <typename T, size_t N>
T *
fixed_parse(char *str, Node *escontext, const char *keyword, const char *pattern,
            double T::*const (&fields)[N])
{
    Parse       ps = {str, str, escontext};
    T          *v = new_fixed<T>();

    if (take_keyword(&ps, keyword))
    {
        size_t      i = 0;

        for (const char *p = pattern; *p; p++)
        {
            // A pattern must hold exactly N '#' marks: more would index past fields, fewer would
            // leave coordinates at zero.
            Assert(*p != '#' || i < N);
            // i advances only on a '#'. For "(##,##)" the first two marks fill fields 0 and 1, the
            // comma is matched, and the last two fill fields 2 and 3. Patterns contain no spaces
            // because both readers skip them.
            if (*p == '#' ? !parse_double(&ps, &(v->*fields[i++])) : !expect_char(&ps, *p))
                return nullptr;
        }
        return v;
    }
    for (size_t i = 0; i < N; i++)
        if ((i > 0 && !expect_char(&ps, ',')) || !parse_double(&ps, &(v->*fields[i])))
            return nullptr;
    return v;
}

template <typename T, size_t N>
Datum
fixed_in(FunctionCallInfo fcinfo, const char *keyword, const char *pattern,
         double T::*const (&fields)[N])
{
    T          *v = fixed_parse(PG_GETARG_CSTRING(0), fcinfo->context, keyword, pattern, fields);

    // Reached only for a soft error, already recorded by the reader that failed. Without an
    // error-saving context ereturn raises the error and does not come back.
    if (v == nullptr)
        PG_RETURN_NULL();
    PG_RETURN_POINTER(v);
}

// The order in these arrays is the external format, text and binary, for both input and output.
// Reordering one would make existing dumps load into the wrong fields.
constexpr double GeoPoint::*point_fields[] = {&GeoPoint::x, &GeoPoint::y};
constexpr double GeoBBox::*bbox_fields[] = {&GeoBBox::xmin, &GeoBBox::ymin, &GeoBBox::xmax, &GeoBBox::ymax};
constexpr double GeoCircle::*circle_fields[] = {&GeoCircle::cx, &GeoCircle::cy, &GeoCircle::radius};

// Polygons may arrive compressed, stored out of line or with a short header. Detoasting gives the
// plain layout that npts and pts rely on, so every polygon argument must go through this.
#define ARG_POLY(n) ((GeoPolygon *) PG_DETOAST_DATUM(PG_GETARG_DATUM(n)))

} // namespace

extern "C" {

PG_FUNCTION_INFO_V1(geo_point_in);
PG_FUNCTION_INFO_V1(geo_point_out);
PG_FUNCTION_INFO_V1(geo_point_recv);
PG_FUNCTION_INFO_V1(geo_point_send);
PG_FUNCTION_INFO_V1(geo_bbox_in);
PG_FUNCTION_INFO_V1(geo_bbox_out);
PG_FUNCTION_INFO_V1(geo_bbox_recv);
PG_FUNCTION_INFO_V1(geo_bbox_send);
PG_FUNCTION_INFO_V1(geo_circle_in);
PG_FUNCTION_INFO_V1(geo_circle_out);
PG_FUNCTION_INFO_V1(geo_circle_recv);
PG_FUNCTION_INFO_V1(geo_circle_send);
PG_FUNCTION_INFO_V1(geo_polygon_in);
PG_FUNCTION_INFO_V1(geo_polygon_out);
PG_FUNCTION_INFO_V1(geo_polygon_recv);
PG_FUNCTION_INFO_V1(geo_polygon_send);
PG_FUNCTION_INFO_V1(geo_make_point);
PG_FUNCTION_INFO_V1(geo_make_bbox);
PG_FUNCTION_INFO_V1(geo_st_distance);
PG_FUNCTION_INFO_V1(geo_st_distance_sphere);
PG_FUNCTION_INFO_V1(geo_st_contains);
PG_FUNCTION_INFO_V1(geo_st_within);
PG_FUNCTION_INFO_V1(geo_st_intersects_bbox);
PG_FUNCTION_INFO_V1(geo_bbox_overlap);
PG_FUNCTION_INFO_V1(geo_st_area);
PG_FUNCTION_INFO_V1(geo_st_bbox);
PG_FUNCTION_INFO_V1(geo_st_buffer);

/* "POINT(x y)" or "x, y" */
Datum
geo_point_in(PG_FUNCTION_ARGS)
{
    return fixed_in(fcinfo, "POINT", "(##)", point_fields);
}

Datum
geo_point_out(PG_FUNCTION_ARGS)
{
    PG_RETURN_CSTRING(fixed_out((GeoPoint *) PG_GETARG_POINTER(0), point_fields));
}

Datum
geo_point_recv(PG_FUNCTION_ARGS)
{
    PG_RETURN_POINTER(fixed_recv((StringInfo) PG_GETARG_POINTER(0), point_fields));
}

Datum
geo_point_send(PG_FUNCTION_ARGS)
{
    PG_RETURN_BYTEA_P(fixed_send((GeoPoint *) PG_GETARG_POINTER(0), point_fields));
}

/* "BOX(xmin ymin, xmax ymax)" or "xmin, ymin, xmax, ymax" */
Datum
geo_bbox_in(PG_FUNCTION_ARGS)
{
    return fixed_in(fcinfo, "BOX", "(##,##)", bbox_fields);
}

Datum
geo_bbox_out(PG_FUNCTION_ARGS)
{
    PG_RETURN_CSTRING(fixed_out((GeoBBox *) PG_GETARG_POINTER(0), bbox_fields));
}

Datum
geo_bbox_recv(PG_FUNCTION_ARGS)
{
    PG_RETURN_POINTER(fixed_recv((StringInfo) PG_GETARG_POINTER(0), bbox_fields));
}

Datum
geo_bbox_send(PG_FUNCTION_ARGS)
{
    PG_RETURN_BYTEA_P(fixed_send((GeoBBox *) PG_GETARG_POINTER(0), bbox_fields));
}

/* "CIRCLE(cx cy r)" or "cx, cy, r" */
Datum
geo_circle_in(PG_FUNCTION_ARGS)
{
    // The keyword form separates the three numbers by space alone, while the bare form requires
    // commas.
    return fixed_in(fcinfo, "CIRCLE", "(###)", circle_fields);
}

Datum
geo_circle_out(PG_FUNCTION_ARGS)
{
    PG_RETURN_CSTRING(fixed_out((GeoCircle *) PG_GETARG_POINTER(0), circle_fields));
}

Datum
geo_circle_recv(PG_FUNCTION_ARGS)
{
    PG_RETURN_POINTER(fixed_recv((StringInfo) PG_GETARG_POINTER(0), circle_fields));
}

Datum
geo_circle_send(PG_FUNCTION_ARGS)
{
    PG_RETURN_BYTEA_P(fixed_send((GeoCircle *) PG_GETARG_POINTER(0), circle_fields));
}

/* "POLYGON((x y, x y, ...))" */
Datum
geo_polygon_in(PG_FUNCTION_ARGS)
{
    char       *str = PG_GETARG_CSTRING(0);
    Parse       ps = {str, str, fcinfo->context};

    if (!take_keyword(&ps, "POLYGON"))
        ereturn(fcinfo->context, (Datum) 0,
                (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                 errmsg("polygon must start with POLYGON")));
    if (!expect_char(&ps, '(') || !expect_char(&ps, '('))
        PG_RETURN_NULL();

    int         cap = 16,
                n = 0;
    GeoPoint   *pts = (GeoPoint *) palloc(sizeof(GeoPoint) * cap);

    for (;;)
    {
        while (*ps.p == ',' || *ps.p == ' ' || *ps.p == '\t' || *ps.p == '\n' || *ps.p == '\r' ||
               *ps.p == '\v' || *ps.p == '\f')
            ps.p++;
        if (*ps.p == ')' || *ps.p == '\0')
            break;
        // Tested before the array grows. Capacity doubles from 16 and reaches exactly 65536, so it
        // is never doubled beyond the limit.
        if (n >= MAX_VERTICES)
            ereturn(fcinfo->context, (Datum) 0,
                    (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                     errmsg("polygon exceeds 65536 vertices")));
        if (n == cap)
        {
            cap *= 2;
            pts = (GeoPoint *) repalloc(pts, sizeof(GeoPoint) * cap);
        }
        // parse_double has already reported the error, so only the NULL result is left to return.
        if (!parse_double(&ps, &pts[n].x) || !parse_double(&ps, &pts[n].y))
            PG_RETURN_NULL();
        n++;
    }
    if (n < 3)
        ereturn(fcinfo->context, (Datum) 0,
                (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                 errmsg("polygon must have at least 3 vertices")));
    // The scratch array may have spare capacity, so the vertices are copied into a value of exact
    // size.
    GeoPolygon *poly = polygon_alloc(n);

    memcpy(poly->pts, pts, sizeof(GeoPoint) * n);
    PG_RETURN_POINTER(poly);
}

Datum
geo_polygon_out(PG_FUNCTION_ARGS)
{
    GeoPolygon *poly = ARG_POLY(0);
    StringInfoData buf;

    initStringInfo(&buf);
    // Writes the form geo_polygon_in reads, such as "POLYGON((0 0,1 0,1 1))".
    appendStringInfoString(&buf, "POLYGON((");
    for (int i = 0; i < poly->npts; i++)
    {
        if (i > 0)
            appendStringInfoChar(&buf, ',');
        norvane::append_float8(&buf, poly->pts[i].x);
        appendStringInfoChar(&buf, ' ');
        norvane::append_float8(&buf, poly->pts[i].y);
    }
    appendStringInfoString(&buf, "))");
    PG_RETURN_CSTRING(buf.data);
}

Datum
geo_polygon_recv(PG_FUNCTION_ARGS)
{
    StringInfo  buf = (StringInfo) PG_GETARG_POINTER(0);
    int32       n = (int32) pq_getmsgint(buf, 4);

    // The remaining bytes must be exactly two float8s per vertex, 48 for a triangle. The range
    // tests come first so that the multiplication cannot overflow, and the whole check precedes
    // the allocation so that a false count reserves no memory.
    if (n < 3 || n > MAX_VERTICES || buf->len - buf->cursor != 16 * n)
        ereport(ERROR,
                (errcode(ERRCODE_INVALID_BINARY_REPRESENTATION),
                 errmsg("invalid number of vertices in external \"geo_polygon\" value")));
    GeoPolygon *poly = polygon_alloc(n);

    for (int i = 0; i < n; i++)
    {
        poly->pts[i].x = getmsg_coord(buf);
        poly->pts[i].y = getmsg_coord(buf);
    }
    PG_RETURN_POINTER(poly);
}

Datum
geo_polygon_send(PG_FUNCTION_ARGS)
{
    GeoPolygon *poly = ARG_POLY(0);
    StringInfoData buf;

    pq_begintypsend(&buf);
    // The count comes first, then x and y for each vertex, the order geo_polygon_recv reads.
    pq_sendint32(&buf, (uint32) poly->npts);
    for (int i = 0; i < poly->npts; i++)
    {
        pq_sendfloat8(&buf, poly->pts[i].x);
        pq_sendfloat8(&buf, poly->pts[i].y);
    }
    PG_RETURN_BYTEA_P(pq_endtypsend(&buf));
}

Datum
geo_make_point(PG_FUNCTION_ARGS)
{
    GeoPoint   *pt = new_fixed<GeoPoint>();

    // Arguments can be NaNs produced by arithmetic, so they are normalised here just as the input
    // functions do.
    pt->x = canon(PG_GETARG_FLOAT8(0));
    pt->y = canon(PG_GETARG_FLOAT8(1));
    PG_RETURN_POINTER(pt);
}

Datum
geo_make_bbox(PG_FUNCTION_ARGS)
{
    GeoBBox    *b = new_fixed<GeoBBox>();

    b->xmin = canon(PG_GETARG_FLOAT8(0));
    b->ymin = canon(PG_GETARG_FLOAT8(1));
    b->xmax = canon(PG_GETARG_FLOAT8(2));
    b->ymax = canon(PG_GETARG_FLOAT8(3));
    PG_RETURN_POINTER(b);
}

Datum
geo_st_distance(PG_FUNCTION_ARGS)
{
    PG_RETURN_FLOAT8(geo_point_distance((GeoPoint *) PG_GETARG_POINTER(0),
                                        (GeoPoint *) PG_GETARG_POINTER(1)));
}

Datum
geo_st_distance_sphere(PG_FUNCTION_ARGS)
{
    GeoPoint   *a = (GeoPoint *) PG_GETARG_POINTER(0);
    GeoPoint   *b = (GeoPoint *) PG_GETARG_POINTER(1);
    // Converts degrees to radians: x is taken as longitude and y as latitude.
    const double rad = 3.141592653589793 / 180;
    double      phi1 = a->y * rad,
                phi2 = b->y * rad;
    double      dphi = (b->y - a->y) * rad,
                dlam = (b->x - a->x) * rad;
    double      s1 = std::sin(dphi / 2),
                s2 = std::sin(dlam / 2);
    // Haversine formula. From (0,0) to (90,0), s1 is 0 and s2 is sin 45 degrees, so h is 0.5;
    // atan2 then gives pi/4, and twice that times the radius is about 10007557 metres.
    double      h = s1 * s1 + std::cos(phi1) * std::cos(phi2) * s2 * s2;

    PG_RETURN_FLOAT8(2 * std::atan2(std::sqrt(h), std::sqrt(1 - h)) * EARTH_RADIUS_M);
}

Datum
geo_st_contains(PG_FUNCTION_ARGS)
{
    GeoPoint   *pt = (GeoPoint *) PG_GETARG_POINTER(1);

    PG_RETURN_BOOL(geo_point_in_polygon(ARG_POLY(0), pt->x, pt->y));
}

Datum
geo_st_within(PG_FUNCTION_ARGS)
{
    // The same test as geo_st_contains with the arguments swapped: here the point comes first and
    // the polygon second.
    GeoPoint   *pt = (GeoPoint *) PG_GETARG_POINTER(0);

    PG_RETURN_BOOL(geo_point_in_polygon(ARG_POLY(1), pt->x, pt->y));
}

Datum
geo_st_intersects_bbox(PG_FUNCTION_ARGS)
{
    PG_RETURN_BOOL(geo_bbox_intersects((GeoBBox *) PG_GETARG_POINTER(0),
                                       (GeoBBox *) PG_GETARG_POINTER(1)));
}

Datum
geo_bbox_overlap(PG_FUNCTION_ARGS)
{
    PG_RETURN_BOOL(geo_bbox_intersects((GeoBBox *) PG_GETARG_POINTER(0),
                                       (GeoBBox *) PG_GETARG_POINTER(1)));
}

Datum
geo_st_area(PG_FUNCTION_ARGS)
{
    PG_RETURN_FLOAT8(geo_polygon_area(ARG_POLY(0)));
}

Datum
geo_st_bbox(PG_FUNCTION_ARGS)
{
    GeoBBox    *b = new_fixed<GeoBBox>();

    geo_polygon_bbox(ARG_POLY(0), b);
    PG_RETURN_POINTER(b);
}

Datum
geo_st_buffer(PG_FUNCTION_ARGS)
{
    GeoPoint   *pt = (GeoPoint *) PG_GETARG_POINTER(0);
    GeoCircle  *c = new_fixed<GeoCircle>();

    c->cx = pt->x;
    c->cy = pt->y;
    // The centre comes from an existing point, whose coordinates were normalised when it was made;
    // only the radius is new and needs canon.
    c->radius = canon(PG_GETARG_FLOAT8(1));
    PG_RETURN_POINTER(c);
}

} // extern "C"
