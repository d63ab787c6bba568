/*
 * nearspace.h: the stored form of `nearspace_vector` and the measures the
 * search structure shares with the SQL distance functions.
 *
 * The layout is stored in user tables and in the search structure's own
 * tables; it must never change.
 */
#pragma once

extern "C" {
#include "postgres.h"
#include "fmgr.h"
}

namespace nearspace {

struct Vector
{
    int32       vl_len_;
    int16       ndim;
    int16       _unused;
    float4      data[FLEXIBLE_ARRAY_MEMBER];
};

constexpr int VECTOR_MAX_DIM = 32767;

enum class Metric
{
    L2,
    Cosine,
    InnerProduct
};

Vector     *vector_alloc(int ndim);

/* Parses the text form; errors are raised (or saved into escontext). */
Vector     *vector_parse(const char *str, Node *escontext);
char       *vector_format(const Vector *v);

double      vector_l2_dist(const Vector *a, const Vector *b);
double      vector_cosine_dist(const Vector *a, const Vector *b);
double      vector_dot_product(const Vector *a, const Vector *b);
double      vector_distance(Metric m, const Vector *a, const Vector *b);

/* The metric a `distance_metric` value names; NULL means l2. */
Metric      metric_from_name(const char *name, const char *caller);

#define DatumGetNearspaceVector(d) ((nearspace::Vector *) PG_DETOAST_DATUM(d))

} // namespace nearspace
