/*
 * gpu_ops_cpu.cpp: the CPU implementation of the device-operation
 * interface. It reports that no device is present and computes everything
 * on the calling thread; scratch memory comes from malloc so that a failure
 * is a status, never a server error thrown from inside the interface.
 */
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gpu_ops.h"

GpuOpsStatus
gpu_ops_init(int)
{
    return GPU_OPS_OK;
}

bool
gpu_ops_available(void)
{
    return false;
}

GpuOpsStatus
gpu_ops_batch_l2(const float *query, const float *candidates, int dim, int n, float *out)
{
    if (!query || !candidates || !out || dim < 1 || n < 1)
        return GPU_OPS_ERR_INVALID_ARG;
    for (int i = 0; i < n; i++)
    {
        const float *c = candidates + (size_t) i * dim;
        double      s = 0;

        for (int j = 0; j < dim; j++)
        {
            double      d = (double) query[j] - (double) c[j];

            s += d * d;
        }
        out[i] = (float) sqrt(s);
    }
    return GPU_OPS_OK;
}

GpuOpsStatus
gpu_ops_batch_cosine(const float *query, const float *candidates, int dim, int n, float *out)
{
    if (!query || !candidates || !out || dim < 1 || n < 1)
        return GPU_OPS_ERR_INVALID_ARG;
    double      qq = 0;

    for (int j = 0; j < dim; j++)
        qq += (double) query[j] * query[j];
    for (int i = 0; i < n; i++)
    {
        const float *c = candidates + (size_t) i * dim;
        double      dot = 0,
                    cc = 0;

        for (int j = 0; j < dim; j++)
        {
            dot += (double) query[j] * c[j];
            cc += (double) c[j] * c[j];
        }
        /*
         * One root of the product, not the product of two roots: for the
         * query itself dot, cc and qq are the same sum, and sqrt(x * x) is
         * exactly x, so its distance is exactly 0. Float inputs keep the
         * product far from overflow and underflow.
         */
        double      den = sqrt(cc * qq);

        if (den < 2.220446049250313e-16)
            out[i] = 1.0f;
        else
        {
            double      s = dot / den;

            out[i] = s > 1 ? 0.0f : (float) (1 - (s < -1 ? -1 : s));
        }
    }
    return GPU_OPS_OK;
}

static int
cmp_entry(const void *a, const void *b)
{
    const GpuTopKEntry *x = (const GpuTopKEntry *) a;
    const GpuTopKEntry *y = (const GpuTopKEntry *) b;

    if (x->distance != y->distance)
        return x->distance < y->distance ? -1 : 1;
    return x->idx < y->idx ? -1 : (x->idx > y->idx ? 1 : 0);
}

GpuOpsStatus
gpu_ops_topk(const float *query, const float *candidates, int dim, int n, int k,
             GpuTopKEntry *out, int *out_count)
{
    if (!query || !candidates || !out || !out_count || dim < 1 || n < 1 || k < 1)
        return GPU_OPS_ERR_INVALID_ARG;
    float      *dist = (float *) malloc(sizeof(float) * (size_t) n);
    GpuTopKEntry *all = (GpuTopKEntry *) malloc(sizeof(GpuTopKEntry) * (size_t) n);

    if (!dist || !all)
    {
        free(dist);
        free(all);
        return GPU_OPS_ERR_ALLOC;
    }
    gpu_ops_batch_l2(query, candidates, dim, n, dist);
    for (int i = 0; i < n; i++)
        all[i] = {i, dist[i]};
    qsort(all, (size_t) n, sizeof(GpuTopKEntry), cmp_entry);
    int         cnt = k < n ? k : n;

    memcpy(out, all, sizeof(GpuTopKEntry) * (size_t) cnt);
    *out_count = cnt;
    free(dist);
    free(all);
    return GPU_OPS_OK;
}

GpuOpsStatus
gpu_ops_matmul(const float *a, int m, int p, const float *b, int p2, int n, float *out)
{
    if (!a || !b || !out || m < 1 || p < 1 || n < 1 || p != p2)
        return GPU_OPS_ERR_INVALID_ARG;
    memset(out, 0, sizeof(float) * (size_t) m * n);
    for (int i = 0; i < m; i++)
        for (int k = 0; k < p; k++)
        {
            float       av = a[(size_t) i * p + k];
            const float *brow = b + (size_t) k * n;
            float      *orow = out + (size_t) i * n;

            for (int j = 0; j < n; j++)
                orow[j] += av * brow[j];
        }
    return GPU_OPS_OK;
}
