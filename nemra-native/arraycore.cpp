// nemra._arraycore: n-dimensional tensors of doubles with vector kernels,
// and device copies when a CUDA runtime with a GPU is present.
//
// Every operation makes a new contiguous tensor; nothing shares storage.
// A tensor computed on the device has no host values until they are copied
// back: every host read goes through host_data(), which copies them first
// (or raises), so a stale host buffer is never read. Shapes are checked for
// negative extents and for element counts that do not fit memory sizes
// before anything is allocated.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <sys/mman.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "array_kernels.h"
#include "cuda_loader.h"

using nemra_cuda::runtime;
using nemra_kernels::Kernels;

namespace {

constexpr int MAX_DIMS = 32;

struct DType {
    PyObject_HEAD
    char name[16];
    int size;
    char code;
};

struct Tensor {
    PyObject_HEAD
    double *data;
    int64_t shape[MAX_DIMS];
    int64_t strides[MAX_DIMS];
    int ndim;
    int64_t size;
    int64_t offset;
    DType *dtype;
    bool owns_data;
    double *device;
    bool on_device;
    bool host_stale;  // device values not yet copied into data
};

struct Factory {
    PyObject_HEAD
    int64_t shape[MAX_DIMS];
    int ndim;
    DType *dtype;
};

PyTypeObject DTypeType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject TensorType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject FactoryType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyObject *ShapeError;
const Kernels *kern = &nemra_kernels::scalar_kernels;

struct DTypeSpec {
    const char *attr, *name;
    int size;
    char code;
};
const DTypeSpec DTYPES[] = {
    {"float16", "float16", 2, 'e'}, {"float32", "float32", 4, 'f'}, {"float64", "float64", 8, 'd'},
    {"int8", "int8", 1, 'b'},       {"int16", "int16", 2, 'h'},     {"int32", "int32", 4, 'i'},
    {"int64", "int64", 8, 'q'},     {"uint8", "uint8", 1, 'B'},     {"bool_", "bool", 1, 'b'},
};
DType *dtypes[9];
DType *float64_dtype() { return dtypes[2]; }

inline bool is_number(PyObject *o) { return PyFloat_Check(o) || PyLong_Check(o); }
inline bool is_tensor(PyObject *o) { return Py_IS_TYPE(o, &TensorType); }
inline Tensor *T(PyObject *o) { return reinterpret_cast<Tensor *>(o); }
inline PyObject *O(void *o) { return reinterpret_cast<PyObject *>(o); }

// --- shapes -----------------------------------------------------------------

struct Shape {
    int64_t ext[MAX_DIMS];
    int ndim = 0;
};

// Element count of a shape; ShapeError for negative extents and for counts
// whose byte size would not fit a memory size.
bool shape_size(const int64_t *ext, int ndim, int64_t *out)
{
    int64_t n = 1;
    bool overflow = false;
    for (int i = 0; i < ndim; i++) {
        if (ext[i] < 0) {
            PyErr_Format(ShapeError, "negative extent %lld in shape", static_cast<long long>(ext[i]));
            return false;
        }
        if (__builtin_mul_overflow(n, ext[i], &n))
            overflow = true;
    }
    // a zero extent anywhere makes the count 0 whatever the others are
    for (int i = 0; i < ndim; i++)
        if (ext[i] == 0) {
            *out = 0;
            return true;
        }
    if (overflow || n > PY_SSIZE_T_MAX / static_cast<int64_t>(sizeof(double))) {
        PyErr_SetString(ShapeError, "shape has too many elements");
        return false;
    }
    *out = n;
    return true;
}

// Reads a caller's shape: a sequence of ints, at most 32 of them, checked.
bool read_shape(PyObject *seq, Shape *s, const char *not_sequence, PyObject *not_sequence_type)
{
    if (!PyList_Check(seq) && !PyTuple_Check(seq) && !PySequence_Check(seq)) {
        PyErr_SetString(not_sequence_type, not_sequence);
        return false;
    }
    // An extent's __index__ is the caller's code and may change the caller's
    // list while it is read: the extents are read from a tuple of our own.
    PyObject *fast = PySequence_Fast(seq, not_sequence);
    if (!fast)
        return false;
    if (PyList_Check(fast)) {
        Py_SETREF(fast, PyList_AsTuple(fast));
        if (!fast)
            return false;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(fast);
    if (n > MAX_DIMS) {
        Py_DECREF(fast);
        PyErr_Format(ShapeError, "a tensor has at most %d dimensions, got %zd", MAX_DIMS, n);
        return false;
    }
    s->ndim = static_cast<int>(n);
    for (Py_ssize_t i = 0; i < n; i++) {
        long long v = PyLong_AsLongLong(PyTuple_GET_ITEM(fast, i));
        if (v == -1 && PyErr_Occurred()) {
            Py_DECREF(fast);
            return false;
        }
        s->ext[i] = v;
    }
    Py_DECREF(fast);
    int64_t size;
    return shape_size(s->ext, s->ndim, &size);
}

// --- tensor objects ------------------------------------------------------------

// Large buffers are aligned to huge pages and advised as such: a fresh
// result is written once from end to end, and taking its page faults 4 KiB
// at a time would cost more than the arithmetic. Results that a kernel
// overwrites completely skip the zeroing.
double *alloc_doubles(int64_t n, bool zero)
{
    size_t bytes = static_cast<size_t>(n ? n : 1) * sizeof(double);
    constexpr size_t HUGE_PAGE = 2u << 20;
    void *p = nullptr;
    if (bytes >= 2 * HUGE_PAGE) {
        if (posix_memalign(&p, HUGE_PAGE, bytes) != 0)
            return nullptr;
        madvise(p, bytes, MADV_HUGEPAGE);
        if (zero)
            std::memset(p, 0, bytes);
        return static_cast<double *>(p);
    }
    return static_cast<double *>(zero ? std::calloc(1, bytes) : std::malloc(bytes));
}

Tensor *tensor_new(const int64_t *ext, int ndim, DType *dtype, bool zero = true)
{
    int64_t size;
    if (!shape_size(ext, ndim, &size))
        return nullptr;
    double *data = alloc_doubles(size, zero);
    if (!data) {
        PyErr_NoMemory();
        return nullptr;
    }
    Tensor *t = PyObject_New(Tensor, &TensorType);
    if (!t) {
        std::free(data);
        return nullptr;
    }
    t->data = data;
    t->ndim = ndim;
    t->size = size;
    t->offset = 0;
    int64_t stride = 1;
    for (int i = ndim - 1; i >= 0; i--) {
        t->shape[i] = ext[i];
        t->strides[i] = stride;
        stride *= ext[i] ? ext[i] : 1;
    }
    Py_INCREF(dtype);
    t->dtype = dtype;
    t->owns_data = true;
    t->device = nullptr;
    t->on_device = false;
    t->host_stale = false;
    return t;
}

// A result of t's shape that a kernel will overwrite entirely.
Tensor *result_like(Tensor *t) { return tensor_new(t->shape, t->ndim, t->dtype, false); }

void tensor_dealloc(Tensor *self)
{
    if (self->device && runtime.available)
        runtime.free(self->device);
    if (self->owns_data)
        std::free(self->data);
    Py_XDECREF(self->dtype);
    Py_TYPE(self)->tp_free(self);
}

// The host values of a tensor, copied from the device first when they only
// live there; nullptr with an exception when that copy fails.
const double *host_data(Tensor *t)
{
    if (t->host_stale) {
        int err = runtime.memcpy(t->data, t->device, t->size * sizeof(double), nemra_cuda::DEVICE_TO_HOST);
        if (err != 0) {
            PyErr_Format(PyExc_RuntimeError, "cudaMemcpy D2H failed (error %d)", err);
            return nullptr;
        }
        t->host_stale = false;
    }
    return t->data + t->offset;
}

bool same_shape(Tensor *a, Tensor *b)
{
    if (a->ndim != b->ndim)
        return false;
    for (int i = 0; i < a->ndim; i++)
        if (a->shape[i] != b->shape[i])
            return false;
    return true;
}

PyObject *shape_list(const int64_t *ext, int ndim)
{
    PyObject *l = PyList_New(ndim);
    if (!l)
        return nullptr;
    for (int i = 0; i < ndim; i++) {
        PyObject *v = PyLong_FromLongLong(ext[i]);
        if (!v) {
            Py_DECREF(l);
            return nullptr;
        }
        PyList_SET_ITEM(l, i, v);
    }
    return l;
}

// --- DType ---------------------------------------------------------------------

PyObject *dtype_repr(DType *self) { return PyUnicode_FromString(self->name); }
PyObject *dtype_name(DType *self, void *) { return PyUnicode_FromString(self->name); }

Py_hash_t dtype_hash(DType *self)
{
    Py_hash_t h = 0;
    for (const char *p = self->name; *p; p++)
        h = static_cast<Py_hash_t>(static_cast<uint64_t>(h) * 31u + static_cast<uint64_t>(static_cast<signed char>(*p)));
    return h == -1 ? -2 : h;
}

PyObject *dtype_richcompare(PyObject *a, PyObject *b, int op)
{
    if (!Py_IS_TYPE(a, &DTypeType) || !Py_IS_TYPE(b, &DTypeType) || (op != Py_EQ && op != Py_NE))
        Py_RETURN_NOTIMPLEMENTED;
    bool eq = std::strcmp(reinterpret_cast<DType *>(a)->name, reinterpret_cast<DType *>(b)->name) == 0;
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

PyMemberDef dtype_members[] = {
    {"size", T_INT, offsetof(DType, size), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
PyGetSetDef dtype_getset[] = {
    {"name", reinterpret_cast<getter>(dtype_name), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// --- construction from nested data ------------------------------------------

struct Fill {
    Shape shape;
    double *out;
    int64_t pos;
};

bool fill_from(PyObject *o, int depth, Fill *f);

// A leaf that is a subclass of int or float converts through its own
// __float__, which may change or drop any list of the data meanwhile. Each
// level holds its sequence while it walks it, takes each item before
// descending, and checks the length again after every item, so a change can
// neither free what is being read nor move the walk past the end.
bool fill_items(PyObject *o, int depth, Fill *f)
{
    Py_ssize_t n = PySequence_Fast_GET_SIZE(o);
    if (n != f->shape.ext[depth]) {
        PyErr_SetString(ShapeError, "irregular nesting: data is not rectangular");
        return false;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        if (PySequence_Fast_GET_SIZE(o) != n) {
            PyErr_SetString(PyExc_RuntimeError, "data changed size while it was read");
            return false;
        }
        PyObject *item = PySequence_Fast_GET_ITEM(o, i);
        Py_INCREF(item);
        bool ok = fill_from(item, depth + 1, f);
        Py_DECREF(item);
        if (!ok)
            return false;
    }
    return true;
}

bool fill_from(PyObject *o, int depth, Fill *f)
{
    if (depth == f->shape.ndim) {
        if (PyList_Check(o) || PyTuple_Check(o)) {
            PyErr_SetString(ShapeError, "irregular nesting: data is not rectangular");
            return false;
        }
        if (!is_number(o)) {
            PyErr_SetString(PyExc_TypeError, "Cannot create tensor from this type");
            return false;
        }
        double v = PyFloat_AsDouble(o);
        if (v == -1.0 && PyErr_Occurred())
            return false;
        f->out[f->pos++] = v;
        return true;
    }
    if (!PyList_Check(o) && !PyTuple_Check(o)) {
        if (is_number(o))
            PyErr_SetString(ShapeError, "irregular nesting: data is not rectangular");
        else
            PyErr_SetString(PyExc_TypeError, "Cannot create tensor from this type");
        return false;
    }
    Py_INCREF(o);
    bool ok = fill_items(o, depth, f);
    Py_DECREF(o);
    return ok;
}

Tensor *from_nested(PyObject *data, PyObject *shape_arg, DType *dtype)
{
    Shape inferred;
    PyObject *cur = data;
    while (PyList_Check(cur) || PyTuple_Check(cur)) {
        if (inferred.ndim == MAX_DIMS) {
            PyErr_Format(ShapeError, "a tensor has at most %d dimensions", MAX_DIMS);
            return nullptr;
        }
        Py_ssize_t n = PySequence_Fast_GET_SIZE(cur);
        inferred.ext[inferred.ndim++] = n;
        if (n == 0)
            break;
        cur = PySequence_Fast_GET_ITEM(cur, 0);
    }
    if (!PyList_Check(cur) && !PyTuple_Check(cur) && !is_number(cur)) {
        PyErr_SetString(PyExc_TypeError, "Cannot create tensor from this type");
        return nullptr;
    }
    int64_t leaves;
    if (!shape_size(inferred.ext, inferred.ndim, &leaves))
        return nullptr;
    Shape target = inferred;
    if (shape_arg && shape_arg != Py_None) {
        if (!read_shape(shape_arg, &target, "shape must be a sequence", PyExc_TypeError))
            return nullptr;
        int64_t want;
        shape_size(target.ext, target.ndim, &want);
        if (want != leaves) {
            PyErr_Format(ShapeError, "Data has %zd elements but shape requires %zd",
                         static_cast<Py_ssize_t>(leaves), static_cast<Py_ssize_t>(want));
            return nullptr;
        }
    }
    Tensor *t = tensor_new(target.ext, target.ndim, dtype);
    if (!t)
        return nullptr;
    Fill f{inferred, t->data, 0};
    if (!fill_from(data, 0, &f)) {
        Py_DECREF(t);
        return nullptr;
    }
    return t;
}

DType *read_dtype(PyObject *o)
{
    if (!o || o == Py_None)
        return float64_dtype();
    if (!Py_IS_TYPE(o, &DTypeType)) {
        PyErr_SetString(PyExc_TypeError, "dtype must be a DType");
        return nullptr;
    }
    return reinterpret_cast<DType *>(o);
}

PyObject *tensor_init_new(PyTypeObject *, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"data", "shape", "dtype", nullptr};
    PyObject *data = Py_None, *shape = Py_None, *dt = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|OOO:Tensor", const_cast<char **>(kwlist), &data, &shape, &dt))
        return nullptr;
    DType *dtype = read_dtype(dt);
    if (!dtype)
        return nullptr;
    if (data != Py_None && is_number(data) && shape == Py_None) {
        double v = PyFloat_AsDouble(data);
        if (v == -1.0 && PyErr_Occurred())
            return nullptr;
        Tensor *t = tensor_new(nullptr, 0, dtype);
        if (t)
            t->data[0] = v;
        return O(t);
    }
    if (data != Py_None) {
        if (PyList_Check(data) || PyTuple_Check(data))
            return O(from_nested(data, shape, dtype));
        if (!PySequence_Check(data)) {
            PyErr_SetString(PyExc_TypeError, "data must be a nested list/tuple");
            return nullptr;
        }
        PyObject *list = PySequence_List(data);
        if (!list)
            return nullptr;
        PyObject *t = O(from_nested(list, shape, dtype));
        Py_DECREF(list);
        return t;
    }
    if (shape != Py_None) {
        Shape s;
        if (!read_shape(shape, &s, "shape must be a sequence", PyExc_TypeError))
            return nullptr;
        return O(tensor_new(s.ext, s.ndim, dtype));
    }
    PyErr_SetString(PyExc_ValueError, "Either data or shape must be provided");
    return nullptr;
}

// --- elementwise arithmetic -------------------------------------------------------

bool read_number(PyObject *o, double *out)
{
    *out = PyFloat_AsDouble(o);
    return !(*out == -1.0 && PyErr_Occurred());
}

PyObject *device_add(Tensor *a, Tensor *b);

PyObject *binary_tt(Tensor *a, Tensor *b, nemra_kernels::BinaryOp op)
{
    if (!same_shape(a, b)) {
        PyErr_SetString(ShapeError, "Shape mismatch in elementwise operation");
        return nullptr;
    }
    if (op == nemra_kernels::ADD && a->on_device && b->on_device && runtime.available && runtime.elementwise_add &&
        a->size <= INT_MAX)
        return device_add(a, b);
    const double *x = host_data(a), *y = x ? host_data(b) : nullptr;
    if (!y)
        return nullptr;
    Tensor *r = result_like(a);
    if (!r)
        return nullptr;
    int64_t n = a->size;
    double *o = r->data;
    Py_BEGIN_ALLOW_THREADS
    kern->binary(op, o, x, y, n);
    Py_END_ALLOW_THREADS
    return O(r);
}

enum ScalarForm { PLUS, TIMES, NEG_PLUS };

PyObject *scalar_op(Tensor *a, double s, ScalarForm form)
{
    const double *x = host_data(a);
    if (!x)
        return nullptr;
    Tensor *r = result_like(a);
    if (!r)
        return nullptr;
    int64_t n = a->size;
    double *o = r->data;
    Py_BEGIN_ALLOW_THREADS
    if (form == PLUS)
        kern->add_scalar(o, x, s, n);
    else if (form == TIMES)
        kern->mul_scalar(o, x, s, n);
    else {
        kern->negate(o, x, n);
        kern->add_scalar(o, o, s, n);
    }
    Py_END_ALLOW_THREADS
    return O(r);
}

PyObject *tensor_add(PyObject *l, PyObject *r)
{
    double s;
    if (is_tensor(l) && is_tensor(r))
        return binary_tt(T(l), T(r), nemra_kernels::ADD);
    Tensor *t = T(is_tensor(l) ? l : r);
    PyObject *num = is_tensor(l) ? r : l;
    if (!is_number(num))
        Py_RETURN_NOTIMPLEMENTED;
    if (!read_number(num, &s))
        return nullptr;
    return scalar_op(t, s, PLUS);
}

PyObject *tensor_sub(PyObject *l, PyObject *r)
{
    double s;
    if (is_tensor(l) && is_tensor(r))
        return binary_tt(T(l), T(r), nemra_kernels::SUB);
    if (is_tensor(l)) {
        if (!is_number(r))
            Py_RETURN_NOTIMPLEMENTED;
        if (!read_number(r, &s))
            return nullptr;
        return scalar_op(T(l), -s, PLUS);
    }
    if (!is_number(l))
        Py_RETURN_NOTIMPLEMENTED;
    if (!read_number(l, &s))
        return nullptr;
    return scalar_op(T(r), s, NEG_PLUS);
}

PyObject *tensor_mul(PyObject *l, PyObject *r)
{
    double s;
    if (is_tensor(l) && is_tensor(r))
        return binary_tt(T(l), T(r), nemra_kernels::MUL);
    Tensor *t = T(is_tensor(l) ? l : r);
    PyObject *num = is_tensor(l) ? r : l;
    if (!is_number(num))
        Py_RETURN_NOTIMPLEMENTED;
    if (!read_number(num, &s))
        return nullptr;
    return scalar_op(t, s, TIMES);
}

PyObject *tensor_div(PyObject *l, PyObject *r)
{
    double s;
    if (is_tensor(l) && is_tensor(r))
        return binary_tt(T(l), T(r), nemra_kernels::DIV);
    if (!is_tensor(l) || !is_number(r))
        Py_RETURN_NOTIMPLEMENTED;
    if (!read_number(r, &s))
        return nullptr;
    return scalar_op(T(l), 1.0 / s, TIMES);
}

PyObject *tensor_neg(PyObject *o)
{
    Tensor *a = T(o);
    const double *x = host_data(a);
    if (!x)
        return nullptr;
    Tensor *r = result_like(a);
    if (!r)
        return nullptr;
    int64_t n = a->size;
    double *out = r->data;
    Py_BEGIN_ALLOW_THREADS
    kern->negate(out, x, n);
    Py_END_ALLOW_THREADS
    return O(r);
}

// --- matrix multiplication ------------------------------------------------------

PyObject *device_matmul(Tensor *a, Tensor *b, int64_t m, int64_t k, int64_t n);

PyObject *tensor_matmul(PyObject *l, PyObject *r)
{
    if (!is_tensor(l) || !is_tensor(r))
        Py_RETURN_NOTIMPLEMENTED;
    Tensor *a = T(l), *b = T(r);
    if (a->ndim < 2 || b->ndim < 2) {
        PyErr_SetString(ShapeError, "Matrix multiply requires at least 2D tensors");
        return nullptr;
    }
    // Multiplying only the leading matrices of stacked operands would return
    // a plausible, wrong answer: refuse until batches are supported.
    if (a->ndim > 2 || b->ndim > 2) {
        PyErr_Format(ShapeError, "Matrix multiply of %dD and %dD tensors is not supported (2D only)", a->ndim,
                     b->ndim);
        return nullptr;
    }
    int64_t m = a->shape[0], k = a->shape[1], k2 = b->shape[0], n = b->shape[1];
    if (k != k2) {
        PyErr_Format(ShapeError, "Matrix multiply shape mismatch: inner dimensions %zd != %zd",
                     static_cast<Py_ssize_t>(k), static_cast<Py_ssize_t>(k2));
        return nullptr;
    }
    // The kernel library takes 32-bit sizes: larger operands stay on the host.
    if (a->on_device && b->on_device && runtime.available && runtime.matmul && m <= INT_MAX && k <= INT_MAX &&
        n <= INT_MAX)
        return device_matmul(a, b, m, k, n);
    const double *x = host_data(a), *y = x ? host_data(b) : nullptr;
    if (!y)
        return nullptr;
    int64_t ext[2] = {m, n};
    Tensor *p = tensor_new(ext, 2, a->dtype, false);
    if (!p)
        return nullptr;
    double *out = p->data;
    Py_BEGIN_ALLOW_THREADS
    kern->matmul(out, x, y, m, k, n);
    Py_END_ALLOW_THREADS
    return O(p);
}

// --- device ----------------------------------------------------------------------

// A new tensor shaped like `shape_of` with a fresh device buffer of its size.
Tensor *device_tensor(const int64_t *ext, int ndim, DType *dtype)
{
    Tensor *t = tensor_new(ext, ndim, dtype);
    if (!t)
        return nullptr;
    void *buf = nullptr;
    int err = runtime.malloc(&buf, (t->size ? t->size : 1) * sizeof(double));
    if (err != 0) {
        Py_DECREF(t);
        PyErr_Format(PyExc_RuntimeError, "cudaMalloc failed (error %d)", err);
        return nullptr;
    }
    t->device = static_cast<double *>(buf);
    t->on_device = true;
    return t;
}

PyObject *kernel_result(Tensor *r, int err)
{
    if (err != 0) {
        Py_DECREF(r);
        PyErr_Format(PyExc_RuntimeError, "CUDA kernel failed (error %d)", err);
        return nullptr;
    }
    r->host_stale = true;
    return O(r);
}

PyObject *device_add(Tensor *a, Tensor *b)
{
    Tensor *r = device_tensor(a->shape, a->ndim, a->dtype);
    if (!r)
        return nullptr;
    int err;
    int n = static_cast<int>(a->size);
    double *o = r->device, *x = a->device, *y = b->device;
    Py_BEGIN_ALLOW_THREADS
    err = runtime.elementwise_add(o, x, y, n);
    Py_END_ALLOW_THREADS
    return kernel_result(r, err);
}

PyObject *device_matmul(Tensor *a, Tensor *b, int64_t m, int64_t k, int64_t n)
{
    int64_t ext[2] = {m, n};
    Tensor *r = device_tensor(ext, 2, a->dtype);
    if (!r)
        return nullptr;
    int err;
    double *o = r->device, *x = a->device, *y = b->device;
    Py_BEGIN_ALLOW_THREADS
    err = runtime.matmul(o, x, y, static_cast<int>(m), static_cast<int>(k), static_cast<int>(n));
    Py_END_ALLOW_THREADS
    return kernel_result(r, err);
}

PyObject *tensor_to_gpu(Tensor *self, PyObject *)
{
    if (!runtime.available) {
        PyErr_SetString(PyExc_RuntimeError, "CUDA not available (no GPU detected)");
        return nullptr;
    }
    if (self->on_device) {
        Py_INCREF(self);
        return O(self);
    }
    Tensor *r = device_tensor(self->shape, self->ndim, self->dtype);
    if (!r)
        return nullptr;
    std::memcpy(r->data, self->data + self->offset, self->size * sizeof(double));
    int err = runtime.memcpy(r->device, r->data, self->size * sizeof(double), nemra_cuda::HOST_TO_DEVICE);
    if (err != 0) {
        Py_DECREF(r);
        PyErr_Format(PyExc_RuntimeError, "cudaMemcpy H2D failed (error %d)", err);
        return nullptr;
    }
    return O(r);
}

PyObject *tensor_to_cpu(Tensor *self, PyObject *)
{
    if (!self->on_device) {
        Py_INCREF(self);
        return O(self);
    }
    Tensor *r = result_like(self);
    if (!r)
        return nullptr;
    int err = runtime.memcpy(r->data, self->device, self->size * sizeof(double), nemra_cuda::DEVICE_TO_HOST);
    if (err != 0) {
        Py_DECREF(r);
        PyErr_Format(PyExc_RuntimeError, "cudaMemcpy D2H failed (error %d)", err);
        return nullptr;
    }
    return O(r);
}

// --- reductions and reshaping ---------------------------------------------------------

bool no_axis(PyObject *args, PyObject *kw, const char *what)
{
    static const char *kwlist[] = {"axis", nullptr};
    PyObject *axis = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O", const_cast<char **>(kwlist), &axis))
        return false;
    if (axis != Py_None) {
        PyErr_Format(PyExc_NotImplementedError, "Axis-specific %s not yet implemented", what);
        return false;
    }
    return true;
}

bool total(Tensor *self, double *out)
{
    const double *x = host_data(self);
    if (!x)
        return false;
    int64_t n = self->size;
    double s;
    Py_BEGIN_ALLOW_THREADS
    s = kern->sum(x, n);
    Py_END_ALLOW_THREADS
    *out = s;
    return true;
}

PyObject *tensor_sum(Tensor *self, PyObject *args, PyObject *kw)
{
    double s;
    if (!no_axis(args, kw, "sum") || !total(self, &s))
        return nullptr;
    return PyFloat_FromDouble(s);
}

PyObject *tensor_mean(Tensor *self, PyObject *args, PyObject *kw)
{
    double s;
    if (!no_axis(args, kw, "mean") || !total(self, &s))
        return nullptr;
    return PyFloat_FromDouble(s / static_cast<double>(self->size));
}

PyObject *extreme(Tensor *self, PyObject *args, PyObject *kw, bool want_max)
{
    if (!no_axis(args, kw, want_max ? "max" : "min"))
        return nullptr;
    const double *x = host_data(self);
    if (!x)
        return nullptr;
    if (self->size == 0) {
        PyErr_Format(PyExc_ValueError, "%s() of a tensor with no elements", want_max ? "max" : "min");
        return nullptr;
    }
    double best = x[0];
    for (int64_t i = 1; i < self->size; i++)
        if (want_max ? x[i] > best : x[i] < best)
            best = x[i];
    return PyFloat_FromDouble(best);
}

PyObject *tensor_max(Tensor *self, PyObject *args, PyObject *kw) { return extreme(self, args, kw, true); }
PyObject *tensor_min(Tensor *self, PyObject *args, PyObject *kw) { return extreme(self, args, kw, false); }

PyObject *tensor_reshape(Tensor *self, PyObject *args)
{
    PyObject *spec = args;
    if (PyTuple_GET_SIZE(args) == 1 &&
        (PyList_Check(PyTuple_GET_ITEM(args, 0)) || PyTuple_Check(PyTuple_GET_ITEM(args, 0))))
        spec = PyTuple_GET_ITEM(args, 0);
    Shape s;
    if (!read_shape(spec, &s, "shape must be a sequence", PyExc_TypeError))
        return nullptr;
    int64_t want;
    shape_size(s.ext, s.ndim, &want);
    if (want != self->size) {
        PyErr_Format(ShapeError, "Cannot reshape (%zd elements) to (%zd elements)",
                     static_cast<Py_ssize_t>(self->size), static_cast<Py_ssize_t>(want));
        return nullptr;
    }
    const double *x = host_data(self);
    if (!x)
        return nullptr;
    Tensor *r = tensor_new(s.ext, s.ndim, self->dtype, false);
    if (r)
        std::memcpy(r->data, x, self->size * sizeof(double));
    return O(r);
}

PyObject *tensor_transpose(Tensor *self, PyObject *)
{
    if (self->ndim != 2) {
        PyErr_Format(ShapeError, "Transpose requires 2D tensor, got %dD", self->ndim);
        return nullptr;
    }
    const double *x = host_data(self);
    if (!x)
        return nullptr;
    int64_t rows = self->shape[0], cols = self->shape[1];
    int64_t ext[2] = {cols, rows};
    Tensor *r = tensor_new(ext, 2, self->dtype, false);
    if (!r)
        return nullptr;
    double *out = r->data;
    Py_BEGIN_ALLOW_THREADS
    nemra_kernels::transpose(out, x, rows, cols);
    Py_END_ALLOW_THREADS
    return O(r);
}

PyObject *tolist_rec(const double *x, Tensor *t, int depth, int64_t *pos)
{
    if (depth == t->ndim)
        return PyFloat_FromDouble(x[(*pos)++]);
    PyObject *l = PyList_New(t->shape[depth]);
    if (!l)
        return nullptr;
    for (int64_t i = 0; i < t->shape[depth]; i++) {
        PyObject *item = tolist_rec(x, t, depth + 1, pos);
        if (!item) {
            Py_DECREF(l);
            return nullptr;
        }
        PyList_SET_ITEM(l, i, item);
    }
    return l;
}

PyObject *tensor_tolist(Tensor *self, PyObject *)
{
    const double *x = host_data(self);
    if (!x)
        return nullptr;
    int64_t pos = 0;
    return tolist_rec(x, self, 0, &pos);
}

PyObject *tensor_repr(Tensor *self)
{
    PyObject *l = tensor_tolist(self, nullptr);
    if (!l)
        return nullptr;
    PyObject *s = shape_list(self->shape, self->ndim);
    if (!s) {
        Py_DECREF(l);
        return nullptr;
    }
    PyObject *r = PyUnicode_FromFormat("Tensor(%R, shape=%R, dtype=%s)", l, s, self->dtype->name);
    Py_DECREF(l);
    Py_DECREF(s);
    return r;
}

PyObject *tensor_richcompare(PyObject *a, PyObject *b, int op)
{
    if (!is_tensor(a) || !is_tensor(b) || (op != Py_EQ && op != Py_NE))
        Py_RETURN_NOTIMPLEMENTED;
    Tensor *x = T(a), *y = T(b);
    bool eq = same_shape(x, y) && x->size == y->size;
    if (eq) {
        const double *p = host_data(x), *q = p ? host_data(y) : nullptr;
        if (!q)
            return nullptr;
        for (int64_t i = 0; i < x->size && eq; i++)
            eq = p[i] == q[i];
    }
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

// --- indexing ---------------------------------------------------------------------------

bool check_index(PyObject *o, int64_t extent, int64_t *out)
{
    long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            return false;
        PyErr_Clear();
    }
    if (v < 0 || v >= extent) {
        PyErr_SetString(PyExc_IndexError, "index out of range");
        return false;
    }
    *out = v;
    return true;
}

PyObject *index_int(Tensor *t, PyObject *key)
{
    if (t->ndim < 1) {
        PyErr_SetString(PyExc_IndexError, "index out of range");
        return nullptr;
    }
    int64_t i;
    if (!check_index(key, t->shape[0], &i))
        return nullptr;
    const double *x = host_data(t);
    if (!x)
        return nullptr;
    if (t->ndim == 1)
        return PyFloat_FromDouble(x[i]);
    Tensor *r = tensor_new(t->shape + 1, t->ndim - 1, t->dtype);
    if (r)
        std::memcpy(r->data, x + i * t->strides[0], r->size * sizeof(double));
    return O(r);
}

PyObject *index_select(Tensor *t, PyObject *key)
{
    Py_ssize_t entries = PyTuple_GET_SIZE(key);
    if (entries > t->ndim) {
        PyErr_Format(PyExc_IndexError, "too many indices for a tensor of %d dimensions: %zd", t->ndim, entries);
        return nullptr;
    }
    int64_t start[MAX_DIMS], step[MAX_DIMS], len[MAX_DIMS], out_ext[MAX_DIMS];
    int out_ndim = 0;
    for (int d = 0; d < t->ndim; d++) {
        if (d >= entries) {
            start[d] = 0, step[d] = 1, len[d] = t->shape[d];
            out_ext[out_ndim++] = len[d];
            continue;
        }
        PyObject *e = PyTuple_GET_ITEM(key, d);
        if (PyLong_Check(e)) {
            if (!check_index(e, t->shape[d], &start[d]))
                return nullptr;
            step[d] = 0, len[d] = 1;
        } else if (PySlice_Check(e)) {
            Py_ssize_t s0, s1, st;
            if (PySlice_Unpack(e, &s0, &s1, &st) < 0)
                return nullptr;
            len[d] = PySlice_AdjustIndices(static_cast<Py_ssize_t>(t->shape[d]), &s0, &s1, st);
            start[d] = s0, step[d] = st;
            out_ext[out_ndim++] = len[d];
        } else {
            PyErr_SetString(PyExc_TypeError, "Invalid index type");
            return nullptr;
        }
    }
    const double *x = host_data(t);
    if (!x)
        return nullptr;
    Tensor *r = tensor_new(out_ext, out_ndim, t->dtype);
    if (!r || r->size == 0)
        return O(r);
    int64_t idx[MAX_DIMS] = {};
    for (int64_t pos = 0; pos < r->size; pos++) {
        int64_t src = 0;
        for (int d = 0; d < t->ndim; d++)
            src += (start[d] + idx[d] * step[d]) * t->strides[d];
        r->data[pos] = x[src];
        for (int d = t->ndim - 1; d >= 0; d--) {
            if (++idx[d] < len[d])
                break;
            idx[d] = 0;
        }
    }
    return O(r);
}

// Offset of a full tuple of ints; -1 with an exception.
int64_t element_offset(Tensor *t, PyObject *key)
{
    int64_t off = 0;
    for (int d = 0; d < t->ndim; d++) {
        int64_t i;
        if (!check_index(PyTuple_GET_ITEM(key, d), t->shape[d], &i))
            return -1;
        off += i * t->strides[d];
    }
    return off;
}

PyObject *tensor_getitem(PyObject *self, PyObject *key)
{
    Tensor *t = T(self);
    if (PyLong_Check(key))
        return index_int(t, key);
    if (PySlice_Check(key)) {
        PyObject *tup = PyTuple_Pack(1, key);
        if (!tup)
            return nullptr;
        PyObject *r = index_select(t, tup);
        Py_DECREF(tup);
        return r;
    }
    if (!PyTuple_Check(key)) {
        PyErr_SetString(PyExc_TypeError, "Invalid index type");
        return nullptr;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(key);
    for (Py_ssize_t i = 0; i < n; i++)
        if (PySlice_Check(PyTuple_GET_ITEM(key, i)))
            return index_select(t, key);
    for (Py_ssize_t i = 0; i < n; i++)
        if (!PyLong_Check(PyTuple_GET_ITEM(key, i))) {
            PyErr_SetString(PyExc_TypeError, "Invalid index type");
            return nullptr;
        }
    if (n != t->ndim) {
        PyErr_Format(PyExc_IndexError, "Expected %d indices, got %zd", t->ndim, n);
        return nullptr;
    }
    int64_t off = element_offset(t, key);
    if (off < 0)
        return nullptr;
    const double *x = host_data(t);
    return x ? PyFloat_FromDouble(x[off]) : nullptr;
}

int tensor_setitem(PyObject *self, PyObject *key, PyObject *value)
{
    Tensor *t = T(self);
    if (!value) {
        PyErr_SetString(PyExc_TypeError, "Tensor does not support item deletion");
        return -1;
    }
    bool ok = PyTuple_Check(key) && PyTuple_GET_SIZE(key) == t->ndim && is_number(value);
    for (Py_ssize_t i = 0; ok && i < PyTuple_GET_SIZE(key); i++)
        ok = PyLong_Check(PyTuple_GET_ITEM(key, i));
    if (!ok) {
        PyErr_SetString(PyExc_TypeError, "Invalid index for assignment");
        return -1;
    }
    int64_t off = element_offset(t, key);
    double v;
    if (off < 0 || !read_number(value, &v) || !host_data(t))
        return -1;
    t->data[t->offset + off] = v;
    // a device copy must not keep the old value
    if (t->on_device) {
        int err = runtime.memcpy(t->device + off, &v, sizeof(double), nemra_cuda::HOST_TO_DEVICE);
        if (err != 0) {
            PyErr_Format(PyExc_RuntimeError, "cudaMemcpy H2D failed (error %d)", err);
            return -1;
        }
    }
    return 0;
}

Py_ssize_t tensor_len(PyObject *self)
{
    Tensor *t = T(self);
    if (t->ndim == 0) {
        PyErr_SetString(PyExc_TypeError, "len() of a 0-d tensor");
        return -1;
    }
    return static_cast<Py_ssize_t>(t->shape[0]);
}

// --- properties and class subscription ------------------------------------------------------

PyObject *tensor_shape(Tensor *self, void *)
{
    PyObject *l = shape_list(self->shape, self->ndim);
    if (!l)
        return nullptr;
    PyObject *t = PyList_AsTuple(l);
    Py_DECREF(l);
    return t;
}

PyObject *tensor_dtype(Tensor *self, void *)
{
    Py_INCREF(self->dtype);
    return O(self->dtype);
}

PyObject *tensor_ndim(Tensor *self, void *) { return PyLong_FromLong(self->ndim); }
PyObject *tensor_size(Tensor *self, void *) { return PyLong_FromLongLong(self->size); }
PyObject *tensor_T(Tensor *self, void *) { return tensor_transpose(self, nullptr); }

PyObject *tensor_class_getitem(PyObject *, PyObject *key)
{
    if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) {
        PyErr_SetString(PyExc_TypeError, "Tensor requires [shape, dtype], e.g. Tensor[[3, 4], float32]");
        return nullptr;
    }
    PyObject *shape = PyTuple_GET_ITEM(key, 0), *dt = PyTuple_GET_ITEM(key, 1);
    if (!Py_IS_TYPE(dt, &DTypeType)) {
        PyErr_SetString(PyExc_TypeError, "Second argument must be a DType");
        return nullptr;
    }
    if (!PyList_Check(shape) && !PyTuple_Check(shape)) {
        PyErr_SetString(PyExc_TypeError, "Shape must be a list/tuple");
        return nullptr;
    }
    Shape s;
    if (!read_shape(shape, &s, "Shape must be a list/tuple", PyExc_TypeError))
        return nullptr;
    Factory *f = PyObject_New(Factory, &FactoryType);
    if (!f)
        return nullptr;
    std::memcpy(f->shape, s.ext, sizeof(int64_t) * s.ndim);
    f->ndim = s.ndim;
    Py_INCREF(dt);
    f->dtype = reinterpret_cast<DType *>(dt);
    return O(f);
}

PyMethodDef tensor_methods[] = {
    {"reshape", reinterpret_cast<PyCFunction>(tensor_reshape), METH_VARARGS, nullptr},
    {"transpose", reinterpret_cast<PyCFunction>(tensor_transpose), METH_NOARGS, nullptr},
    {"sum", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_sum)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"mean", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_mean)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"max", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_max)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"min", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tensor_min)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"tolist", reinterpret_cast<PyCFunction>(tensor_tolist), METH_NOARGS, nullptr},
    {"to_gpu", reinterpret_cast<PyCFunction>(tensor_to_gpu), METH_NOARGS, "Transfer to GPU."},
    {"to_cpu", reinterpret_cast<PyCFunction>(tensor_to_cpu), METH_NOARGS, "Transfer to CPU."},
    {"__class_getitem__", tensor_class_getitem, METH_O | METH_CLASS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef tensor_getset[] = {
    {"shape", reinterpret_cast<getter>(tensor_shape), nullptr, nullptr, nullptr},
    {"dtype", reinterpret_cast<getter>(tensor_dtype), nullptr, nullptr, nullptr},
    {"ndim", reinterpret_cast<getter>(tensor_ndim), nullptr, nullptr, nullptr},
    {"size", reinterpret_cast<getter>(tensor_size), nullptr, nullptr, nullptr},
    {"T", reinterpret_cast<getter>(tensor_T), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyNumberMethods tensor_as_number = {};
PyMappingMethods tensor_as_mapping = {};

// --- factory ------------------------------------------------------------------------------

void factory_dealloc(Factory *self)
{
    Py_XDECREF(self->dtype);
    Py_TYPE(self)->tp_free(self);
}

PyObject *factory_repr(Factory *self)
{
    PyObject *s = shape_list(self->shape, self->ndim);
    if (!s)
        return nullptr;
    PyObject *r = PyUnicode_FromFormat("Tensor[%R, %s]", s, self->dtype->name);
    Py_DECREF(s);
    return r;
}

PyObject *filled(const int64_t *ext, int ndim, DType *dtype, double v)
{
    Tensor *t = tensor_new(ext, ndim, dtype);
    if (t && v != 0.0)
        for (int64_t i = 0; i < t->size; i++)
            t->data[i] = v;
    return O(t);
}

PyObject *factory_zeros(Factory *self, PyObject *) { return filled(self->shape, self->ndim, self->dtype, 0.0); }
PyObject *factory_ones(Factory *self, PyObject *) { return filled(self->shape, self->ndim, self->dtype, 1.0); }

PyObject *factory_call(PyObject *self, PyObject *args, PyObject *kw)
{
    Factory *f = reinterpret_cast<Factory *>(self);
    PyObject *data;
    if (!PyArg_ParseTuple(args, "O", &data))
        return nullptr;
    (void)kw;
    PyObject *shape = shape_list(f->shape, f->ndim);
    if (!shape)
        return nullptr;
    PyObject *r = PyObject_CallFunctionObjArgs(O(&TensorType), data, shape, O(f->dtype), nullptr);
    Py_DECREF(shape);
    return r;
}

PyMethodDef factory_methods[] = {
    {"zeros", reinterpret_cast<PyCFunction>(factory_zeros), METH_NOARGS, nullptr},
    {"ones", reinterpret_cast<PyCFunction>(factory_ones), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// --- module functions ---------------------------------------------------------------------

PyObject *make_filled(PyObject *args, PyObject *kw, double v)
{
    static const char *kwlist[] = {"shape", "dtype", nullptr};
    PyObject *shape, *dt = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O", const_cast<char **>(kwlist), &shape, &dt))
        return nullptr;
    DType *dtype = read_dtype(dt);
    Shape s;
    if (!dtype || !read_shape(shape, &s, "shape", PyExc_TypeError))
        return nullptr;
    return filled(s.ext, s.ndim, dtype, v);
}

PyObject *mod_zeros(PyObject *, PyObject *args, PyObject *kw) { return make_filled(args, kw, 0.0); }
PyObject *mod_ones(PyObject *, PyObject *args, PyObject *kw) { return make_filled(args, kw, 1.0); }

PyObject *mod_eye(PyObject *, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"n", "dtype", nullptr};
    long long n;
    PyObject *dt = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "L|O", const_cast<char **>(kwlist), &n, &dt))
        return nullptr;
    DType *dtype = read_dtype(dt);
    if (!dtype)
        return nullptr;
    int64_t ext[2] = {n, n};
    Tensor *t = tensor_new(ext, 2, dtype);
    if (t)
        for (int64_t i = 0; i < n; i++)
            t->data[i * n + i] = 1.0;
    return O(t);
}

PyObject *mod_arange(PyObject *, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"start", "stop", "step", "dtype", nullptr};
    double start, stop = -1e308, step = 1.0;
    PyObject *stop_arg = Py_None, *dt = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "d|OdO", const_cast<char **>(kwlist), &start, &stop_arg, &step,
                                     &dt))
        return nullptr;
    DType *dtype = read_dtype(dt);
    if (!dtype)
        return nullptr;
    if (stop_arg != Py_None && !read_number(stop_arg, &stop))
        return nullptr;
    if (stop == -1e308) {
        stop = start;
        start = 0.0;
    }
    int64_t count = 0;
    double *vals = nullptr;
    if (start < stop) {
        // A step that cannot bring start up to stop would count forever.
        if (!(step > 0.0)) {
            PyErr_SetString(PyExc_ValueError, "arange step must be positive when start < stop");
            return nullptr;
        }
        double estimate = (stop - start) / step;
        if (!(estimate < static_cast<double>(PY_SSIZE_T_MAX / sizeof(double) / 2))) {
            PyErr_SetString(ShapeError, "shape has too many elements");
            return nullptr;
        }
        // Reserve the estimate up front so that a range too big for memory
        // fails at once instead of after counting it out.
        int64_t cap = static_cast<int64_t>(estimate) + 16;
        vals = static_cast<double *>(std::malloc(cap * sizeof(double)));
        if (!vals)
            return PyErr_NoMemory();
        for (double c = start; c < stop; c += step) {
            if (c + step == c) {  // the step is lost in rounding: it would never arrive
                std::free(vals);
                PyErr_SetString(PyExc_ValueError, "arange step too small to reach stop");
                return nullptr;
            }
            if (count == cap) {
                cap *= 2;
                auto *grown = static_cast<double *>(std::realloc(vals, cap * sizeof(double)));
                if (!grown) {
                    std::free(vals);
                    return PyErr_NoMemory();
                }
                vals = grown;
            }
            vals[count++] = c;
        }
    }
    Tensor *t = tensor_new(&count, 1, dtype, false);
    if (t && count)
        std::memcpy(t->data, vals, count * sizeof(double));
    std::free(vals);
    return O(t);
}

PyObject *mod_gpu_available(PyObject *, PyObject *) { return PyBool_FromLong(runtime.available); }

#define KWFUNC(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))
PyMethodDef module_methods[] = {
    {"zeros", KWFUNC(mod_zeros), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"ones", KWFUNC(mod_ones), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"eye", KWFUNC(mod_eye), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"arange", KWFUNC(mod_arange), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"gpu_available", mod_gpu_available, METH_NOARGS, "Check if CUDA GPU is available."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_arraycore", "nemra's accelerated tensor with SIMD and CUDA GPU support.", -1,
    module_methods, nullptr, nullptr, nullptr, nullptr,
};

bool ready_types()
{
    DTypeType.tp_name = "nemra._arraycore.DType";
    DTypeType.tp_basicsize = sizeof(DType);
    DTypeType.tp_dealloc = reinterpret_cast<destructor>(PyObject_Del);
    DTypeType.tp_repr = reinterpret_cast<reprfunc>(dtype_repr);
    DTypeType.tp_hash = reinterpret_cast<hashfunc>(dtype_hash);
    DTypeType.tp_flags = Py_TPFLAGS_DEFAULT;
    DTypeType.tp_richcompare = dtype_richcompare;
    DTypeType.tp_members = dtype_members;
    DTypeType.tp_getset = dtype_getset;

    tensor_as_number.nb_add = tensor_add;
    tensor_as_number.nb_subtract = tensor_sub;
    tensor_as_number.nb_multiply = tensor_mul;
    tensor_as_number.nb_true_divide = tensor_div;
    tensor_as_number.nb_negative = tensor_neg;
    tensor_as_number.nb_matrix_multiply = tensor_matmul;
    tensor_as_mapping.mp_length = tensor_len;
    tensor_as_mapping.mp_subscript = tensor_getitem;
    tensor_as_mapping.mp_ass_subscript = tensor_setitem;
    TensorType.tp_name = "nemra._arraycore.Tensor";
    TensorType.tp_basicsize = sizeof(Tensor);
    TensorType.tp_dealloc = reinterpret_cast<destructor>(tensor_dealloc);
    TensorType.tp_repr = reinterpret_cast<reprfunc>(tensor_repr);
    TensorType.tp_as_number = &tensor_as_number;
    TensorType.tp_as_mapping = &tensor_as_mapping;
    TensorType.tp_hash = PyObject_HashNotImplemented;
    TensorType.tp_flags = Py_TPFLAGS_DEFAULT;
    TensorType.tp_doc = "Accelerated tensor with SIMD and optional CUDA GPU support.";
    TensorType.tp_richcompare = tensor_richcompare;
    TensorType.tp_methods = tensor_methods;
    TensorType.tp_getset = tensor_getset;
    TensorType.tp_new = tensor_init_new;

    FactoryType.tp_name = "nemra._arraycore._TensorFactory";
    FactoryType.tp_basicsize = sizeof(Factory);
    FactoryType.tp_dealloc = reinterpret_cast<destructor>(factory_dealloc);
    FactoryType.tp_repr = reinterpret_cast<reprfunc>(factory_repr);
    FactoryType.tp_call = factory_call;
    FactoryType.tp_flags = Py_TPFLAGS_DEFAULT;
    FactoryType.tp_methods = factory_methods;
    return PyType_Ready(&DTypeType) == 0 && PyType_Ready(&TensorType) == 0 && PyType_Ready(&FactoryType) == 0;
}

}  // namespace

PyMODINIT_FUNC PyInit__arraycore(void)
{
    if (!ready_types())
        return nullptr;
    // AVX when the CPU has it; NEMRA_SCALAR_KERNELS=1 forces the scalar
    // loops, which give the same results.
    const char *force = std::getenv("NEMRA_SCALAR_KERNELS");
    bool scalar = force && *force && std::strcmp(force, "0") != 0;
    kern = !scalar && nemra_kernels::cpu_has_avx() ? &nemra_kernels::avx_kernels : &nemra_kernels::scalar_kernels;

    PyObject *m = PyModule_Create(&module_def);
    if (!m)
        return nullptr;
    if (!ShapeError) {
        ShapeError = PyErr_NewException("nemra._arraycore.ShapeError", PyExc_ValueError, nullptr);
        if (!ShapeError)
            goto fail;
    }
    if (PyModule_AddObjectRef(m, "ShapeError", ShapeError) < 0)
        goto fail;
    for (int i = 0; i < 9; i++) {
        if (!dtypes[i]) {
            DType *d = PyObject_New(DType, &DTypeType);
            if (!d)
                goto fail;
            std::memset(d->name, 0, sizeof d->name);
            std::strncpy(d->name, DTYPES[i].name, sizeof d->name - 1);
            d->size = DTYPES[i].size;
            d->code = DTYPES[i].code;
            dtypes[i] = d;
        }
        if (PyModule_AddObjectRef(m, DTYPES[i].attr, O(dtypes[i])) < 0)
            goto fail;
    }
    if (PyModule_AddObjectRef(m, "DType", O(&DTypeType)) < 0 ||
        PyModule_AddObjectRef(m, "Tensor", O(&TensorType)) < 0 ||
        PyModule_AddStringConstant(m, "_kernels", kern->name) < 0)
        goto fail;
    nemra_cuda::load(reinterpret_cast<const void *>(&PyInit__arraycore));
    if (PyModule_AddIntConstant(m, "CUDA_AVAILABLE", runtime.available ? 1 : 0) < 0)
        goto fail;
    return m;
fail:
    Py_DECREF(m);
    return nullptr;
}
