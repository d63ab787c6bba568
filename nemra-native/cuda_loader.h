// cuda_loader.h: the CUDA runtime and nemra's kernel library, found once at
// import and kept loaded for the life of the process.
//
// No CUDA header is used: the few runtime entry points are declared here
// with the C types the runtime documents (error codes are ints, 0 success).
#pragma once

#include <cstddef>

namespace nemra_cuda {

enum MemcpyKind { HOST_TO_DEVICE = 1, DEVICE_TO_HOST = 2 };

struct Runtime {
    bool available = false;  // a runtime with every entry point and a device
    int (*malloc)(void **ptr, size_t size) = nullptr;
    int (*free)(void *ptr) = nullptr;
    int (*memcpy)(void *dst, const void *src, size_t count, int kind) = nullptr;
    int (*device_count)(int *count) = nullptr;
    // Kernels of the nemra kernel library: output buffer first, then the
    // inputs, then 32-bit sizes; a non-zero result is a CUDA error code.
    int (*elementwise_add)(double *out, const double *a, const double *b, int n) = nullptr;
    int (*matmul)(double *out, const double *a, const double *b, int m, int k, int n) = nullptr;
};

extern Runtime runtime;

// Runs the loader; `module_anchor` is any address inside this module, used
// to find the directory the module file lives in. Never raises: a missing
// or unusable runtime leaves runtime.available false.
void load(const void *module_anchor);

}  // namespace nemra_cuda
