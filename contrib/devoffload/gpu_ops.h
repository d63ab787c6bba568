/*
 * gpu_ops.h: the device-operation interface behind devoffload's SQL
 * functions. Plain float arrays in, status codes out; candidates are packed
 * back to back, dim floats each. An implementation must never raise a
 * server error: it reports every failure through its status.
 */
#pragma once

enum GpuOpsStatus
{
    GPU_OPS_OK = 0,
    GPU_OPS_ERR_NO_DEVICE = 1,
    GPU_OPS_ERR_ALLOC = 2,
    GPU_OPS_ERR_LAUNCH = 3,
    GPU_OPS_ERR_MEMCPY = 4,
    GPU_OPS_ERR_INVALID_ARG = 5
};

struct GpuTopKEntry
{
    int         idx;
    float       distance;
};

GpuOpsStatus gpu_ops_init(int device_id);
bool        gpu_ops_available(void);
GpuOpsStatus gpu_ops_batch_l2(const float *query, const float *candidates, int dim, int n_candidates,
                              float *out);
GpuOpsStatus gpu_ops_batch_cosine(const float *query, const float *candidates, int dim, int n_candidates,
                                  float *out);
GpuOpsStatus gpu_ops_topk(const float *query, const float *candidates, int dim, int n_candidates, int k,
                          GpuTopKEntry *out, int *out_count);
GpuOpsStatus gpu_ops_matmul(const float *a, int m, int p, const float *b, int p2, int n, float *out);
