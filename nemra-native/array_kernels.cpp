// array_kernels.cpp: AVX and scalar loops of _arraycore.
//
// The scalar build is not merely "close": it performs the same operations
// in the same order, so both give the same bits and either may serve any
// machine. The build compiles with -ffp-contract=off so that no multiply
// and add are ever fused behind our back.
#include "array_kernels.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace nemra_kernels {

namespace {

constexpr int64_t TILE = 32;

// --- scalar ------------------------------------------------------------------

void s_binary(BinaryOp op, double *o, const double *a, const double *b, int64_t n)
{
    switch (op) {
    case ADD: for (int64_t i = 0; i < n; i++) o[i] = a[i] + b[i]; break;
    case SUB: for (int64_t i = 0; i < n; i++) o[i] = a[i] - b[i]; break;
    case MUL: for (int64_t i = 0; i < n; i++) o[i] = a[i] * b[i]; break;
    case DIV: for (int64_t i = 0; i < n; i++) o[i] = a[i] / b[i]; break;
    }
}

void s_add_scalar(double *o, const double *a, double s, int64_t n)
{
    for (int64_t i = 0; i < n; i++)
        o[i] = a[i] + s;
}

void s_mul_scalar(double *o, const double *a, double s, int64_t n)
{
    for (int64_t i = 0; i < n; i++)
        o[i] = a[i] * s;
}

void s_negate(double *o, const double *a, int64_t n)
{
    for (int64_t i = 0; i < n; i++)
        o[i] = -a[i];
}

double s_sum(const double *a, int64_t n)
{
    double lane[4] = {0.0, 0.0, 0.0, 0.0};
    int64_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int l = 0; l < 4; l++)
            lane[l] = lane[l] + a[i + l];
    double total = lane[0] + lane[1] + lane[2] + lane[3];
    for (; i < n; i++)
        total += a[i];
    return total;
}

void s_matmul(double *p, const double *a, const double *b, int64_t m, int64_t k, int64_t n)
{
    std::memset(p, 0, sizeof(double) * m * n);
    for (int64_t i0 = 0; i0 < m; i0 += TILE)
        for (int64_t j0 = 0; j0 < k; j0 += TILE)
            for (int64_t k0 = 0; k0 < n; k0 += TILE) {
                int64_t i1 = std::min(i0 + TILE, m), j1 = std::min(j0 + TILE, k), k1 = std::min(k0 + TILE, n);
                for (int64_t l = i0; l < i1; l++)
                    for (int64_t x = j0; x < j1; x++) {
                        double av = a[l * k + x];
                        const double *brow = b + x * n;
                        double *prow = p + l * n;
                        for (int64_t e = k0; e < k1; e++) {
                            double prod = av * brow[e];
                            prow[e] = prow[e] + prod;
                        }
                    }
            }
}

// --- AVX ---------------------------------------------------------------------

#define AVX __attribute__((target("avx")))

AVX void v_binary(BinaryOp op, double *o, const double *a, const double *b, int64_t n)
{
    int64_t i = 0;
    switch (op) {
    case ADD:
        for (; i + 4 <= n; i += 4)
            _mm256_storeu_pd(o + i, _mm256_add_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i)));
        break;
    case SUB:
        for (; i + 4 <= n; i += 4)
            _mm256_storeu_pd(o + i, _mm256_sub_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i)));
        break;
    case MUL:
        for (; i + 4 <= n; i += 4)
            _mm256_storeu_pd(o + i, _mm256_mul_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i)));
        break;
    case DIV:
        for (; i + 4 <= n; i += 4)
            _mm256_storeu_pd(o + i, _mm256_div_pd(_mm256_loadu_pd(a + i), _mm256_loadu_pd(b + i)));
        break;
    }
    s_binary(op, o + i, a + i, b + i, n - i);
}

AVX void v_add_scalar(double *o, const double *a, double s, int64_t n)
{
    __m256d sv = _mm256_set1_pd(s);
    int64_t i = 0;
    for (; i + 4 <= n; i += 4)
        _mm256_storeu_pd(o + i, _mm256_add_pd(_mm256_loadu_pd(a + i), sv));
    s_add_scalar(o + i, a + i, s, n - i);
}

AVX void v_mul_scalar(double *o, const double *a, double s, int64_t n)
{
    __m256d sv = _mm256_set1_pd(s);
    int64_t i = 0;
    for (; i + 4 <= n; i += 4)
        _mm256_storeu_pd(o + i, _mm256_mul_pd(_mm256_loadu_pd(a + i), sv));
    s_mul_scalar(o + i, a + i, s, n - i);
}

AVX void v_negate(double *o, const double *a, int64_t n)
{
    __m256d sign = _mm256_set1_pd(-0.0);
    int64_t i = 0;
    for (; i + 4 <= n; i += 4)
        _mm256_storeu_pd(o + i, _mm256_xor_pd(_mm256_loadu_pd(a + i), sign));
    s_negate(o + i, a + i, n - i);
}

AVX double v_sum(const double *a, int64_t n)
{
    __m256d acc = _mm256_setzero_pd();
    int64_t i = 0;
    for (; i + 4 <= n; i += 4)
        acc = _mm256_add_pd(acc, _mm256_loadu_pd(a + i));
    double lane[4];
    _mm256_storeu_pd(lane, acc);
    double total = lane[0] + lane[1] + lane[2] + lane[3];
    for (; i < n; i++)
        total += a[i];
    return total;
}

// A full 32-column tile row keeps its eight partial rows in registers across
// the inner loop; each element still receives its products in ascending
// inner index, exactly as the scalar loop adds them.
AVX void v_matmul(double *p, const double *a, const double *b, int64_t m, int64_t k, int64_t n)
{
    std::memset(p, 0, sizeof(double) * m * n);
    for (int64_t i0 = 0; i0 < m; i0 += TILE)
        for (int64_t j0 = 0; j0 < k; j0 += TILE)
            for (int64_t k0 = 0; k0 < n; k0 += TILE) {
                int64_t i1 = std::min(i0 + TILE, m), j1 = std::min(j0 + TILE, k), k1 = std::min(k0 + TILE, n);
                for (int64_t l = i0; l < i1; l++) {
                    double *prow = p + l * n;
                    const double *arow = a + l * k;
                    if (k1 - k0 == TILE) {
                        __m256d c0 = _mm256_loadu_pd(prow + k0), c1 = _mm256_loadu_pd(prow + k0 + 4);
                        __m256d c2 = _mm256_loadu_pd(prow + k0 + 8), c3 = _mm256_loadu_pd(prow + k0 + 12);
                        __m256d c4 = _mm256_loadu_pd(prow + k0 + 16), c5 = _mm256_loadu_pd(prow + k0 + 20);
                        __m256d c6 = _mm256_loadu_pd(prow + k0 + 24), c7 = _mm256_loadu_pd(prow + k0 + 28);
                        for (int64_t x = j0; x < j1; x++) {
                            __m256d av = _mm256_broadcast_sd(arow + x);
                            const double *br = b + x * n + k0;
                            c0 = _mm256_add_pd(c0, _mm256_mul_pd(av, _mm256_loadu_pd(br)));
                            c1 = _mm256_add_pd(c1, _mm256_mul_pd(av, _mm256_loadu_pd(br + 4)));
                            c2 = _mm256_add_pd(c2, _mm256_mul_pd(av, _mm256_loadu_pd(br + 8)));
                            c3 = _mm256_add_pd(c3, _mm256_mul_pd(av, _mm256_loadu_pd(br + 12)));
                            c4 = _mm256_add_pd(c4, _mm256_mul_pd(av, _mm256_loadu_pd(br + 16)));
                            c5 = _mm256_add_pd(c5, _mm256_mul_pd(av, _mm256_loadu_pd(br + 20)));
                            c6 = _mm256_add_pd(c6, _mm256_mul_pd(av, _mm256_loadu_pd(br + 24)));
                            c7 = _mm256_add_pd(c7, _mm256_mul_pd(av, _mm256_loadu_pd(br + 28)));
                        }
                        _mm256_storeu_pd(prow + k0, c0);
                        _mm256_storeu_pd(prow + k0 + 4, c1);
                        _mm256_storeu_pd(prow + k0 + 8, c2);
                        _mm256_storeu_pd(prow + k0 + 12, c3);
                        _mm256_storeu_pd(prow + k0 + 16, c4);
                        _mm256_storeu_pd(prow + k0 + 20, c5);
                        _mm256_storeu_pd(prow + k0 + 24, c6);
                        _mm256_storeu_pd(prow + k0 + 28, c7);
                        continue;
                    }
                    for (int64_t x = j0; x < j1; x++) {
                        double avs = arow[x];
                        __m256d av = _mm256_set1_pd(avs);
                        const double *brow = b + x * n;
                        int64_t e = k0;
                        for (; e + 4 <= k1; e += 4)
                            _mm256_storeu_pd(prow + e, _mm256_add_pd(_mm256_loadu_pd(prow + e),
                                                                     _mm256_mul_pd(av, _mm256_loadu_pd(brow + e))));
                        for (; e < k1; e++) {
                            double prod = avs * brow[e];
                            prow[e] = prow[e] + prod;
                        }
                    }
                }
            }
}

}  // namespace

const Kernels avx_kernels = {"avx", v_binary, v_add_scalar, v_mul_scalar, v_negate, v_sum, v_matmul};
const Kernels scalar_kernels = {"scalar", s_binary, s_add_scalar, s_mul_scalar, s_negate, s_sum, s_matmul};

bool cpu_has_avx()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
}

void transpose(double *out, const double *in, int64_t rows, int64_t cols)
{
    for (int64_t i0 = 0; i0 < rows; i0 += TILE)
        for (int64_t j0 = 0; j0 < cols; j0 += TILE) {
            int64_t i1 = std::min(i0 + TILE, rows), j1 = std::min(j0 + TILE, cols);
            for (int64_t i = i0; i < i1; i++)
                for (int64_t j = j0; j < j1; j++)
                    out[j * rows + i] = in[i * cols + j];
        }
}

}  // namespace nemra_kernels
