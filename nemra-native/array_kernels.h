// array_kernels.h: the flat loops behind nemra._arraycore, in two builds
// with identical results: 256-bit AVX, and plain scalar code that keeps the
// same lane order (four running sums, products added in ascending inner
// index, no fused multiply-add). Called without the interpreter lock.
#pragma once

#include <cstdint>

namespace nemra_kernels {

enum BinaryOp { ADD, SUB, MUL, DIV };

struct Kernels {
    const char *name;
    void (*binary)(BinaryOp op, double *out, const double *a, const double *b, int64_t n);
    void (*add_scalar)(double *out, const double *a, double s, int64_t n);
    void (*mul_scalar)(double *out, const double *a, double s, int64_t n);
    void (*negate)(double *out, const double *a, int64_t n);
    double (*sum)(const double *a, int64_t n);
    // P (m x n) = A (m x k) * B (k x n), all row-major; P need not be zeroed.
    void (*matmul)(double *p, const double *a, const double *b, int64_t m, int64_t k, int64_t n);
};

extern const Kernels avx_kernels;
extern const Kernels scalar_kernels;

// The CPU's AVX support, checked at run time.
bool cpu_has_avx();

void transpose(double *out, const double *in, int64_t rows, int64_t cols);

}  // namespace nemra_kernels
