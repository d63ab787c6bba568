// cuda_loader.cpp: finds the CUDA runtime and the kernel library.
//
// Every failure is silent and leaves the module on the host. A runtime that
// is installed but cannot report a device (no GPU, no driver: the device
// count call itself fails) counts as no device. The runtime's names are
// tried in one place; NEMRA_CUDA_RUNTIME names the one library to try
// instead. The kernel library is looked up beside the module file first,
// then by name through the loader's search path, never the working directory.
#include "cuda_loader.h"

#include <Python.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace nemra_cuda {

Runtime runtime;

namespace {

const char *const RUNTIME_NAMES[] = {
    "libcudart.so.13", "libcudart.so.12", "libcudart.so.11.0", "libcudart.so",
};
const char KERNEL_LIBRARY[] = "_nemra_cuda_kernels.so";

void *open_runtime()
{
    const char *chosen = std::getenv("NEMRA_CUDA_RUNTIME");
    if (chosen && *chosen)
        return dlopen(chosen, RTLD_NOW | RTLD_LOCAL);
    for (const char *name : RUNTIME_NAMES)
        if (void *h = dlopen(name, RTLD_NOW | RTLD_LOCAL))
            return h;
    return nullptr;
}

template <typename F>
void resolve(void *handle, const char *name, F *out)
{
    *out = reinterpret_cast<F>(dlsym(handle, name));
}

}  // namespace

void load(const void *module_anchor)
{
    void *rt = open_runtime();
    if (!rt)
        return;
    resolve(rt, "cudaMalloc", &runtime.malloc);
    resolve(rt, "cudaFree", &runtime.free);
    resolve(rt, "cudaMemcpy", &runtime.memcpy);
    resolve(rt, "cudaGetDeviceCount", &runtime.device_count);
    if (!runtime.malloc || !runtime.free || !runtime.memcpy || !runtime.device_count) {
        runtime = Runtime();
        dlclose(rt);
        return;
    }
    int devices = 0;
    if (runtime.device_count(&devices) != 0 || devices <= 0)
        return;  // the runtime stays loaded; nothing uses it

    void *kernels = nullptr;
    Dl_info info;
    if (dladdr(module_anchor, &info) && info.dli_fname) {
        std::string dir(info.dli_fname);
        size_t slash = dir.rfind('/');
        if (slash != std::string::npos) {
            std::string path = dir.substr(0, slash + 1) + KERNEL_LIBRARY;
            kernels = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        }
    }
    if (!kernels) {
        Py_BEGIN_ALLOW_THREADS
        kernels = dlopen(KERNEL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        Py_END_ALLOW_THREADS
    }
    if (kernels) {
        resolve(kernels, "cuda_elementwise_add", &runtime.elementwise_add);
        resolve(kernels, "cuda_matmul", &runtime.matmul);
    }
    runtime.available = true;
}

}  // namespace nemra_cuda
