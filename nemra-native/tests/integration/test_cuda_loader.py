"""The CUDA loader and the device paths of nemra._arraycore, against a fake
CUDA runtime and a fake kernel library built here: the device count comes
from FAKE_CUDA_DEVICES and host memory stands in for the device. Each case
runs in its own interpreter, since the loader runs once at import."""
import glob
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

FAKE_RUNTIME = r"""
#include <stdlib.h>
#include <string.h>
static long live;
static int fails(const char *what) {
    const char *f = getenv("FAKE_CUDA_FAIL");
    return f && strstr(f, what) != NULL;
}
int cudaGetDeviceCount(int *n) {
    const char *e = getenv("FAKE_CUDA_DEVICES");
    if (e && strcmp(e, "fail") == 0) { *n = 7; return 100; }
    *n = e ? atoi(e) : 0;
    return 0;
}
int cudaMalloc(void **p, size_t size) {
    if (fails("malloc")) return 2;
    *p = malloc(size ? size : 1);
    live++;
    return 0;
}
int cudaFree(void *p) { free(p); live--; return 0; }
#ifndef WITHOUT_MEMCPY
int cudaMemcpy(void *dst, const void *src, size_t n, int kind) {
    if ((kind == 1 && fails("h2d")) || (kind == 2 && fails("d2h"))) return 700 + kind;
    memcpy(dst, src, n);
    return 0;
}
#endif
long fake_live_buffers(void) { return live; }
"""

FAKE_KERNELS = r"""
#include <stdlib.h>
static long calls;
int cuda_elementwise_add(double *out, const double *a, const double *b, int n) {
    if (n < 0) abort();
    for (int i = 0; i < n; i++) out[i] = a[i] + b[i];
    calls++;
    return 0;
}
int cuda_matmul(double *out, const double *a, const double *b, int m, int k, int n) {
    if (m < 0 || k < 0 || n < 0) abort();
    for (int i = 0; i < m; i++)
        for (int j = 0; j < n; j++) {
            double s = 0;
            for (int x = 0; x < k; x++) s += a[i * k + x] * b[x * n + j];
            out[i * n + j] = s;
        }
    calls++;
    return 0;
}
long fake_kernel_calls(void) { return calls; }
"""


def cc(src, out, *flags, soname=None):
    c = out + ".c"
    with open(c, "w") as f:
        f.write(src)
    args = ["cc", "-shared", "-fPIC", "-O1", "-o", out, c, *flags]
    if soname:
        args.append(f"-Wl,-soname,{soname}")
    subprocess.run(args, check=True)


@pytest.fixture(scope="module")
def fakes(tmp_path_factory, python_dir):
    root = str(tmp_path_factory.mktemp("cuda"))
    full, partial, kernels_dir = (os.path.join(root, d) for d in ("full", "partial", "bylibpath"))
    pkg = os.path.join(root, "pkg")
    for d in (full, partial, kernels_dir):
        os.makedirs(d)
    cc(FAKE_RUNTIME, os.path.join(full, "libcudart.so.13"), soname="libcudart.so.13")
    cc(FAKE_RUNTIME, os.path.join(partial, "libcudart.so.13"), "-DWITHOUT_MEMCPY", soname="libcudart.so.13")
    cc(FAKE_KERNELS, os.path.join(kernels_dir, "_nemra_cuda_kernels.so"))
    # a copy of the package with the kernel library beside the module
    shutil.copytree(os.path.join(python_dir, "nemra"), os.path.join(pkg, "nemra"))
    shutil.copy(os.path.join(kernels_dir, "_nemra_cuda_kernels.so"), os.path.join(pkg, "nemra"))
    return {"full": full, "partial": partial, "kernels": kernels_dir, "pkg": pkg, "plain": python_dir}


def run(code, pythonpath, **env):
    full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONPATH": pythonpath}
    full_env.update(env)
    prelude = "import ctypes\nfrom nemra import _arraycore as ac\nfrom nemra._arraycore import Tensor\n"
    out = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], env=full_env,
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stdout + out.stderr
    return out.stdout.strip()


NO_CUDA = """
assert ac.CUDA_AVAILABLE == 0 and ac.gpu_available() is False
try:
    Tensor([1.0]).to_gpu()
    raise SystemExit("to_gpu worked without CUDA")
except RuntimeError as e:
    assert str(e) == "CUDA not available (no GPU detected)", e
print("host")
"""


@pytest.mark.parametrize("case", ["absent", "missing symbol", "no device", "device count fails"])
def test_unusable_runtimes_leave_the_host(fakes, case):
    env = {
        "absent": {"NEMRA_CUDA_RUNTIME": "libcudart-not-here.so"},
        "missing symbol": {"LD_LIBRARY_PATH": fakes["partial"], "FAKE_CUDA_DEVICES": "1"},
        "no device": {"LD_LIBRARY_PATH": fakes["full"], "FAKE_CUDA_DEVICES": "0"},
        "device count fails": {"LD_LIBRARY_PATH": fakes["full"], "FAKE_CUDA_DEVICES": "fail"},
    }[case]
    assert run(NO_CUDA, fakes["plain"], **env) == "host"


def test_installed_runtime_without_gpu_reports_no_device(fakes):
    found = glob.glob("/usr/local/cuda*/lib*/libcudart.so.1[0-9]*") + \
        glob.glob("/usr/lib/x86_64-linux-gnu/libcudart.so.1[0-9]*")
    if not found or glob.glob("/dev/nvidia[0-9]*"):
        pytest.skip("needs a CUDA runtime installed on a machine without a GPU")
    assert run(NO_CUDA, fakes["plain"], NEMRA_CUDA_RUNTIME=found[0]) == "host"


DEVICE_KERNELS = """
rt = ctypes.CDLL("libcudart.so.13")
kl = ctypes.CDLL(KERNELS)
assert ac.CUDA_AVAILABLE == 1 and ac.gpu_available() is True
a = Tensor([[1.0, 2.0], [3.0, 4.0]]).to_gpu()
b = Tensor([[0.5, -1.0], [2.0, 8.0]]).to_gpu()
assert a.to_gpu() is a and rt.fake_live_buffers() == 2
s = a + b
p = a @ b
assert kl.fake_kernel_calls() == 2
# device results are read back before any host use
assert s.tolist() == [[1.5, 1.0], [5.0, 12.0]], s.tolist()
assert p.sum() == (1*0.5 + 2*2) + (1*-1 + 2*8) + (3*0.5 + 4*2) + (3*-1 + 4*8)
assert (a @ b).to_cpu().tolist() == [[4.5, 15.0], [9.5, 29.0]]
assert repr(a + b).startswith("Tensor([[1.5, 1.0]")
assert (-(a + b)).tolist() == [[-1.5, -1.0], [-5.0, -12.0]] and (a + b)[1, 1] == 12.0
assert (a + b) == Tensor([[1.5, 1.0], [5.0, 12.0]])
# other operations and mixed operands use the host copies
assert (a * b).tolist() == [[0.5, -2.0], [6.0, 32.0]] and (a + Tensor([[1, 1], [1, 1]])).sum() == 14
# an assignment reaches the device copy too
a[0, 0] = 10.0
assert (a + b).to_cpu().tolist()[0][0] == 10.5
# 32-bit kernel sizes: larger extents stay on the host rather than wrap
calls = kl.fake_kernel_calls()
big = (ac.zeros([2 ** 31, 0]).to_gpu() @ ac.zeros([0, 0]).to_gpu())
assert big.shape == (2 ** 31, 0) and kl.fake_kernel_calls() == calls
del a, b, s, p, big
assert rt.fake_live_buffers() == 0, rt.fake_live_buffers()
print("device")
"""


@pytest.mark.parametrize("where", ["beside the module", "by name"])
def test_device_results(fakes, where):
    if where == "beside the module":
        path, kernels, libpath = fakes["pkg"], os.path.join(fakes["pkg"], "nemra", "_nemra_cuda_kernels.so"), \
            fakes["full"]
    else:
        path, kernels = fakes["plain"], os.path.join(fakes["kernels"], "_nemra_cuda_kernels.so")
        libpath = fakes["full"] + ":" + fakes["kernels"]
    code = f"KERNELS = {kernels!r}\n" + textwrap.dedent(DEVICE_KERNELS)
    assert run(code, path, LD_LIBRARY_PATH=libpath, FAKE_CUDA_DEVICES="2") == "device"


def test_device_without_kernel_library_and_copy_failures(fakes):
    code = """
    import os
    rt = ctypes.CDLL("libcudart.so.13")
    assert ac.CUDA_AVAILABLE == 1
    a = Tensor([1.0, 2.0, 3.0]).to_gpu()
    s = a + a  # no kernel library: computed from the host copies
    assert s.tolist() == [2.0, 4.0, 6.0] and s.to_cpu() is s
    c = a.to_cpu()
    assert c is not a and c.tolist() == [1.0, 2.0, 3.0] and c.to_cpu() is c
    for fail, call, msg in [("malloc", lambda: c.to_gpu(), "cudaMalloc failed (error 2)"),
                            ("h2d", lambda: c.to_gpu(), "cudaMemcpy H2D failed (error 701)"),
                            ("d2h", lambda: a.to_cpu(), "cudaMemcpy D2H failed (error 702)")]:
        os.environ["FAKE_CUDA_FAIL"] = fail
        try:
            call()
            raise SystemExit(f"{fail}: no error")
        except RuntimeError as e:
            assert str(e) == msg, e
        del os.environ["FAKE_CUDA_FAIL"]
    del a, s, c
    assert rt.fake_live_buffers() == 0, rt.fake_live_buffers()
    print("ok")
    """
    assert run(code, fakes["plain"], LD_LIBRARY_PATH=fakes["full"], FAKE_CUDA_DEVICES="1") == "ok"


def test_unreadable_device_result_raises(fakes):
    code = """
    import os
    a = Tensor([1.0, 2.0]).to_gpu()
    s = a + a
    os.environ["FAKE_CUDA_FAIL"] = "d2h"
    for read in (lambda: s.tolist(), lambda: s.sum(), lambda: s * 2, lambda: s[0], lambda: repr(s)):
        try:
            read()
            raise SystemExit("a stale host buffer was read")
        except RuntimeError as e:
            assert str(e) == "cudaMemcpy D2H failed (error 702)", e
    del os.environ["FAKE_CUDA_FAIL"]
    assert s.tolist() == [2.0, 4.0]
    print("ok")
    """
    assert run(code, fakes["pkg"], LD_LIBRARY_PATH=fakes["full"], FAKE_CUDA_DEVICES="1") == "ok"
