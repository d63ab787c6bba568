/*
 * quantia.h: the unit record embedded in every stored measurement, and the
 * unit algebra the measurement functions call.
 *
 * A MeasUnit is part of the stored 72-byte measurement image: its layout,
 * the order of the unit and prefix tables (factors are stored as row
 * indices) and the rule that scale, offset and dimensions are always
 * derived from the factors must never change.
 */
#pragma once

extern "C" {
#include "postgres.h"
#include "lib/stringinfo.h"
#include "nodes/miscnodes.h"
}

namespace quantia {

constexpr int MAX_FACTORS = 8;
constexpr int NDIM = 7;
constexpr int NUNITS = 45;
constexpr int NPREFIXES = 25;

struct MeasFactor
{
    int16       unit;
    int8        prefix;
    int8        exp;
};

struct MeasUnit
{
    double      scale;
    double      offset;
    int8        dim[NDIM];
    uint8       nfactors;
    MeasFactor  f[MAX_FACTORS];
};

struct Measurement
{
    double      value;
    double      unc;
    MeasUnit    unit;
};

static_assert(sizeof(MeasUnit) == 56, "stored unit layout");
static_assert(sizeof(Measurement) == 72, "stored measurement layout");

bool        db_is_utf8();
bool        unit_is_prefixable(int unit);
bool        unit_add_factor(MeasUnit *u, int unit, int prefix, int exp);
void        unit_render_order(MeasUnit *u);
bool        unit_finalize(MeasUnit *u, Node *escontext);
void        unit_set_si(MeasUnit *u, const int8 *dim);
bool        unit_is_affine(const MeasUnit *u);
void        unit_for_linear_result(const MeasUnit *src, MeasUnit *dst);
void        unit_combine(const MeasUnit *a, const MeasUnit *b, int bsign, MeasUnit *out);
void        unit_pow(const MeasUnit *src, double p, const int8 *newdim, MeasUnit *out);
bool        parse_unit_expr(const char *text, MeasUnit *out, const char *whole,
                            bool for_input, Node *escontext);
void        render_unit(StringInfo buf, const MeasUnit *u);
char       *dimension_string(const int8 *dim);
bool        same_dim(const MeasUnit *a, const MeasUnit *b);

} // namespace quantia
