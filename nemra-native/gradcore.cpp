// nemra._gradcore: scalar reverse-mode automatic differentiation.
//
// Every arithmetic operation on a Variable makes a node that owns its
// operands; backward() orders the graph once and walks it root first. Both
// the ordering and the release of a graph are iterative: a chain of a
// million operations must neither overflow the C stack when differentiated
// nor when it is dropped. Nothing here keeps per-module state.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The _C suffix marks an operation whose other operand is a plain number kept in the node's c
// field; RSUB and RDIV put that number on the left, as in c - x and c / x. Each operation needs a
// matching case in run_backward, because an op without one passes no gradient to its operands.
enum Op : int {
    OP_LEAF = 0, OP_ADD, OP_ADD_C, OP_SUB, OP_SUB_C, OP_RSUB_C, OP_MUL, OP_MUL_C, OP_DIV_C,
    OP_RDIV_C, OP_POW_C, OP_NEG, OP_EXP, OP_LOG, OP_SIN, OP_COS, OP_TAN, OP_TANH, OP_SIGMOID,
    OP_RELU, OP_ABS
};

// One node of the expression graph. Operands exist before the node that uses them and are not
// relinked afterwards, so the graph has no cycles and plain reference counting can release it.
struct Var {
    PyObject_HEAD
    double data;
    // Holds the derivative of the last backward root that reached this node; run_backward resets
    // it on every pass, so separate passes do not add up.
    double grad;
    int op;
    // Owned reference, null only for leaves.
    Var *first;
    // Owned reference, null for leaves and for operations with a single Variable operand. It may
    // be the same node as first, as in x * x, and then two references are held.
    Var *second;
    // The constant operand for the _C operations, or the saved output for tanh and sigmoid, whose
    // derivatives are computed from it. It stays 0.0 for the rest.
    double c;
    // A char and not a bool or int because the member table exposes it as T_BOOL, which reads a
    // single char.
    char requires_grad;
    PyObject *name;
};

// Shared layout of both callable types; what differs is the tp_call function, which decides
// whether the value is returned beside the derivative.
struct GradCallable {
    PyObject_HEAD
    PyObject *f;
    int argnum;
};

PyTypeObject VarType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject GradCallableType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject ValueAndGradCallableType = {PyVarObject_HEAD_INIT(nullptr, 0)};

// An exact type test is enough because the type is not flagged as a base type, so Python code
// cannot subclass it.
inline bool is_var(PyObject *o) { return Py_IS_TYPE(o, &VarType); }
// Subclasses count too, so a Python bool is treated as the number 0 or 1.
inline bool is_number(PyObject *o) { return PyFloat_Check(o) || PyLong_Check(o); }

// Releasing a node releases its operands; done naively, dropping the end of
// a long chain recurses once per link. Nested releases park the references
// here instead and the outermost release drains them in a loop, so the
// native stack stays flat whatever the depth. Only touched with the GIL held.
PyObject **pending;
// Entries from 0 to npending - 1 each hold one owned reference still to be dropped. The array
// keeps its capacity between releases.
Py_ssize_t npending, cappending;
// True while an outer var_dealloc is draining the array; nested calls then only park their
// references and return.
bool releasing;

// Takes over the caller's reference. Null is ignored, so absent operands need no test at the call
// site.
void release_later(PyObject *o)
{
    if (!o)
        return;
    if (npending == cappending) {
        Py_ssize_t cap = cappending ? cappending * 2 : 64;
        auto *p = static_cast<PyObject **>(std::realloc(pending, cap * sizeof(PyObject *)));
        if (!p) {
            Py_DECREF(o);  // out of memory: give up flatness rather than leak
            return;
        }
        pending = p;
        cappending = cap;
    }
    pending[npending++] = o;
}

// Dropping the end of a chain n3 -> n2 -> n1 parks n2, and the loop below then drops it. That
// nested call parks n1 and returns at once, and the same loop picks n1 up, so the stack never
// holds more than one nested release per step.
void var_dealloc(Var *self)
{
    PyObject *a = reinterpret_cast<PyObject *>(self->first);
    PyObject *b = reinterpret_cast<PyObject *>(self->second);
    PyObject *n = self->name;
    // The three references were copied out above because the node's memory is gone after this
    // call.
    Py_TYPE(self)->tp_free(self);
    release_later(a);
    release_later(b);
    release_later(n);
    if (releasing)
        return;
    releasing = true;
    while (npending > 0) {
        // The entry is taken off before its reference is dropped, since the drop can re-enter
        // var_dealloc, which pushes new entries and may move the array.
        PyObject *o = pending[--npending];
        Py_DECREF(o);
    }
    releasing = false;
}

// Returns a new reference, or null with an exception set. The operands are borrowed from the
// caller and the node takes its own references, so a caller that made a temporary operand must
// still drop its own.
Var *make_node(double data, int op, Var *first, Var *second, double c)
{
    Var *v = PyObject_New(Var, &VarType);
    if (!v)
        return nullptr;
    v->data = data;
    v->grad = 0.0;
    v->op = op;
    Py_XINCREF(first);
    Py_XINCREF(second);
    v->first = first;
    v->second = second;
    v->c = c;
    v->requires_grad = 1;
    Py_INCREF(Py_None);
    v->name = Py_None;
    return v;
}

Var *make_leaf(double data, PyObject *name)
{
    Var *v = make_node(data, OP_LEAF, nullptr, nullptr, 0.0);
    if (v && name) {
        // The new name is referenced before Py_SETREF swaps it in and drops the None that
        // make_node stored. A null name leaves that None in place.
        Py_INCREF(name);
        Py_SETREF(v->name, name);
    }
    return v;
}

// --- the backward pass -----------------------------------------------------

// Open-addressing set of node addresses (power-of-two table, linear probing).
struct PtrSet {
    uintptr_t *slots = nullptr;
    size_t cap = 0, count = 0;

    ~PtrSet() { std::free(slots); }
    // Allocated objects are aligned, so the lowest four address bits tell little; they are shifted
    // out before the multiplication spreads the rest.
    static size_t hash(uintptr_t p) { return (p >> 4) * 0x9E3779B97F4A7C15ull; }
    bool grow()
    {
        size_t ncap = cap ? cap * 2 : 128;
        auto *n = static_cast<uintptr_t *>(std::calloc(ncap, sizeof(uintptr_t)));
        if (!n)
            return false;
        // Positions depend on the table size, so each entry is placed afresh. The old table is
        // freed only after the new one is filled, and a failed allocation leaves the set usable as
        // it was.
        for (size_t i = 0; i < cap; i++)
            if (slots[i]) {
                size_t j = hash(slots[i]) & (ncap - 1);
                while (n[j])
                    j = (j + 1) & (ncap - 1);
                n[j] = slots[i];
            }
        std::free(slots);
        slots = n;
        cap = ncap;
        return true;
    }
    // 1 inserted, 0 already present, -1 out of memory
    int insert(const void *p)
    {
        // Keeps the table at most half full, which guarantees an empty slot and so an end to the
        // probing loop. With 128 slots the 64th entry still fits (128 > 128 is false), and the
        // 65th doubles the table to 256. The first insert also allocates here, as cap starts at 0.
        if ((count + 1) * 2 > cap && !grow())
            return -1;
        uintptr_t k = reinterpret_cast<uintptr_t>(p);
        size_t j = hash(k) & (cap - 1);
        while (slots[j]) {
            if (slots[j] == k)
                return 0;
            j = (j + 1) & (cap - 1);
        }
        slots[j] = k;
        count++;
        return 1;
    }
};

template <typename T>
struct Buf {
    T *items = nullptr;
    size_t len = 0, cap = 0;
    ~Buf() { std::free(items); }
    bool push(const T &v)
    {
        if (len == cap) {
            size_t ncap = cap ? cap * 2 : 64;
            auto *n = static_cast<T *>(std::realloc(items, ncap * sizeof(T)));
            if (!n)
                return false;
            items = n;
            cap = ncap;
        }
        items[len++] = v;
        return true;
    }
};

// State 0 means not yet entered, 1 means the first operand has been handled, and 2 means both have
// and the node can be emitted.
struct Frame {
    Var *node;
    int state;
};

// A depth-first walk with its own stack lists every operand before the nodes that use it. Reading
// that list backwards then reaches a node only after all its consumers have added their share, so
// its grad is complete when it is passed on. For y = x * x at x = 3, x is listed once but gets 3
// twice, giving 6. Returns 0, or -1 with MemoryError set.
int run_backward(Var *root)
{
    Buf<Var *> order;
    Buf<Frame> stack;
    PtrSet visited;
    if (!stack.push({root, 0}))
        goto nomem;
    while (stack.len > 0) {
        // This reference dies if a push reallocates the stack, so the node is copied out and the
        // state is updated before each push.
        Frame &top = stack.items[stack.len - 1];
        Var *n = top.node;
        if (top.state == 0) {
            int r = visited.insert(n);
            if (r < 0)
                goto nomem;
            // A node reached by a second path is already listed or in progress; walking it again
            // would list it twice and propagate its gradient twice.
            if (r == 0) {
                stack.len--;
                continue;
            }
            top.state = 1;
            if (n->first && !stack.push({n->first, 0}))
                goto nomem;
        } else if (top.state == 1) {
            top.state = 2;
            if (n->second && !stack.push({n->second, 0}))
                goto nomem;
        } else {
            if (!order.push(n))
                goto nomem;
            stack.len--;
        }
    }
    // Clears only nodes reachable from this root. A leaf outside the graph keeps the grad of an
    // earlier pass, which mod_jacobian has to allow for.
    for (size_t i = 0; i < order.len; i++)
        order.items[i]->grad = 0.0;
    // Must follow the clearing loop, as the root is in the list as well. This is the derivative of
    // the root with respect to itself.
    root->grad = 1.0;
    for (size_t i = order.len; i-- > 0;) {
        Var *n = order.items[i];
        double g = n->grad;
        Var *a = n->first, *b = n->second;
        // Contributions are added and never assigned, because a node may feed several consumers,
        // or one consumer twice.
        switch (n->op) {
        case OP_ADD: a->grad += g; b->grad += g; break;
        case OP_ADD_C: case OP_SUB_C: a->grad += g; break;
        case OP_SUB: a->grad += g; b->grad -= g; break;
        case OP_RSUB_C: case OP_NEG: a->grad -= g; break;
        case OP_MUL: a->grad += g * b->data; b->grad += g * a->data; break;
        case OP_MUL_C: a->grad += g * n->c; break;
        case OP_DIV_C: a->grad += g / n->c; break;
        // The derivative of c / a is -c / a². With c = 6 and a = 2, the operand receives -1.5
        // times g.
        case OP_RDIV_C: a->grad -= n->c / (a->data * a->data) * g; break;
        // Also serves sqrt (c = 0.5) and the reciprocal made by var_div (c = -1). For a = 3 and c
        // = 2 the factor is 2 * 3 = 6.
        case OP_POW_C: a->grad += n->c * std::pow(a->data, n->c - 1) * g; break;
        case OP_EXP: a->grad += g * n->data; break;
        case OP_LOG: a->grad += (1.0 / a->data) * g; break;
        case OP_SIN: a->grad += std::cos(a->data) * g; break;
        case OP_COS: a->grad -= std::sin(a->data) * g; break;
        case OP_TAN: { double k = std::cos(a->data); a->grad += (1.0 / (k * k)) * g; break; }
        // Here c is the saved output, not a constant operand; the same holds for sigmoid below,
        // where an output of 0.5 gives a factor of 0.25.
        case OP_TANH: a->grad += (1.0 - n->c * n->c) * g; break;
        case OP_SIGMOID: a->grad += (1.0 - n->c) * n->c * g; break;
        // At exactly 0, where the slope is undefined, relu uses 0 and abs uses 1.
        case OP_RELU: a->grad += (a->data > 0 ? 1.0 : 0.0) * g; break;
        case OP_ABS: a->grad += (a->data >= 0 ? 1.0 : -1.0) * g; break;
        default: break;
        }
    }
    return 0;
nomem:
    PyErr_NoMemory();
    return -1;
}

// --- Variable --------------------------------------------------------------

PyObject *var_new(PyTypeObject *, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"data", "name", "requires_grad", nullptr};
    PyObject *data, *name = Py_None;
    int requires_grad = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|Op:Variable", const_cast<char **>(kwlist),
                                     &data, &name, &requires_grad))
        return nullptr;
    double d = PyFloat_AsDouble(data);
    // -1.0 is both a valid value and the error marker of PyFloat_AsDouble, so the exception state
    // decides. The same test follows the other conversions in this module.
    if (d == -1.0 && PyErr_Occurred())
        return nullptr;
    Var *v = make_leaf(d, name);
    if (v)
        v->requires_grad = requires_grad ? 1 : 0;
    return reinterpret_cast<PyObject *>(v);
}

PyObject *var_repr(Var *self)
{
    // PyUnicode_FromFormat has no floating-point format, so the number is turned into text first.
    // Six significant digits are kept: 1234567.0 shows as 1.23457e+06.
    char *num = PyOS_double_to_string(self->data, 'g', 6, 0, nullptr);
    if (!num)
        return nullptr;
    PyObject *r = self->name == Py_None ? PyUnicode_FromFormat("Variable(%s)", num)
                                        : PyUnicode_FromFormat("Variable(%s, name=%R)", num, self->name);
    PyMem_Free(num);
    return r;
}

PyObject *var_backward(Var *self, PyObject *)
{
    if (run_backward(self) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject *var_zero_grad(Var *self, PyObject *)
{
    self->grad = 0.0;
    Py_RETURN_NONE;
}

// Computes the value at once and records x for the backward pass. The C math functions raise no
// Python exception, so log of a negative number gives NaN and not a ValueError.
PyObject *unary(Var *x, int op)
{
    double v = x->data, data = 0.0, c = 0.0;
    switch (op) {
    case OP_EXP: data = std::exp(v); break;
    case OP_LOG: data = std::log(v); break;
    case OP_SIN: data = std::sin(v); break;
    case OP_COS: data = std::cos(v); break;
    case OP_TAN: data = std::tan(v); break;
    // The output is stored in c as well, so the backward pass need not evaluate the function
    // again.
    case OP_TANH: data = c = std::tanh(v); break;
    case OP_SIGMOID: data = c = 1.0 / (1.0 + std::exp(-v)); break;
    case OP_RELU: data = v > 0 ? v : 0.0; break;
    case OP_ABS: data = std::fabs(v); break;
    case OP_NEG: data = -v; break;
    }
    return reinterpret_cast<PyObject *>(make_node(data, op, x, nullptr, c));
}

// Adapts unary to the two-argument signature that METH_NOARGS requires.
#define UNARY_METHOD(fn, op) \
    PyObject *fn(Var *self, PyObject *) { return unary(self, op); }
UNARY_METHOD(var_exp, OP_EXP)
UNARY_METHOD(var_log, OP_LOG)
UNARY_METHOD(var_sin, OP_SIN)
UNARY_METHOD(var_cos, OP_COS)
UNARY_METHOD(var_tan, OP_TAN)
UNARY_METHOD(var_tanh, OP_TANH)
UNARY_METHOD(var_sigmoid, OP_SIGMOID)
UNARY_METHOD(var_relu, OP_RELU)
UNARY_METHOD(var_abs, OP_ABS)

PyObject *var_sqrt(Var *self, PyObject *)
{
    // Recorded as a power of 0.5 so that no separate derivative is needed: at 4 the factor is 0.5
    // * 4^-0.5 = 0.25.
    return reinterpret_cast<PyObject *>(make_node(std::sqrt(self->data), OP_POW_C, self, nullptr, 0.5));
}

PyObject *var_neg(PyObject *self) { return unary(reinterpret_cast<Var *>(self), OP_NEG); }
PyObject *var_float(PyObject *self) { return PyFloat_FromDouble(reinterpret_cast<Var *>(self)->data); }

// Truncation through the interpreter's own conversion: NaN raises ValueError
// and infinities OverflowError instead of becoming an arbitrary integer.
PyObject *var_int(PyObject *self) { return PyLong_FromDouble(reinterpret_cast<Var *>(self)->data); }

// A non-number, non-Variable operand read through its float value as a leaf;
// nullptr (error cleared) when it has none.
Var *coerce_leaf(PyObject *o)
{
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return nullptr;
    }
    return make_leaf(d, nullptr);
}

// Handles only OP_ADD, OP_SUB and OP_MUL; any other op would be computed as a product.
PyObject *binary_vv(Var *a, Var *b, int op)
{
    double d = op == OP_ADD ? a->data + b->data : op == OP_SUB ? a->data - b->data : a->data * b->data;
    return reinterpret_cast<PyObject *>(make_node(d, op, a, b, 0.0));
}

// + and *: commutative; a foreign operand on either side becomes a leaf.
PyObject *commutative(PyObject *l, PyObject *r, int vv_op, int c_op)
{
    // Python calls the same slot for x + 2 and 2 + x with the operands in written order, so either
    // side may be the Variable, and at least one is.
    bool lv = is_var(l), rv = is_var(r);
    if (lv && rv)
        return binary_vv(reinterpret_cast<Var *>(l), reinterpret_cast<Var *>(r), vv_op);
    Var *v = reinterpret_cast<Var *>(lv ? l : r);
    PyObject *other = lv ? r : l;
    // A plain number goes into the node itself, which saves a leaf and its reference. An integer
    // too large for a double raises OverflowError here and does not fall through to the leaf path.
    if (is_number(other)) {
        double c = PyFloat_AsDouble(other);
        if (c == -1.0 && PyErr_Occurred())
            return nullptr;
        double d = c_op == OP_ADD_C ? v->data + c : v->data * c;
        return reinterpret_cast<PyObject *>(make_node(d, c_op, v, nullptr, c));
    }
    Var *leaf = coerce_leaf(other);
    if (!leaf)
        Py_RETURN_NOTIMPLEMENTED;
    // The written order is kept so that _children lists the operands as they appeared. The node
    // then holds its own reference and the temporary one is dropped.
    PyObject *res = lv ? binary_vv(v, leaf, vv_op) : binary_vv(leaf, v, vv_op);
    Py_DECREF(leaf);
    return res;
}

PyObject *var_add(PyObject *l, PyObject *r) { return commutative(l, r, OP_ADD, OP_ADD_C); }
PyObject *var_mul(PyObject *l, PyObject *r) { return commutative(l, r, OP_MUL, OP_MUL_C); }

PyObject *var_sub(PyObject *l, PyObject *r)
{
    bool lv = is_var(l), rv = is_var(r);
    if (lv && rv)
        return binary_vv(reinterpret_cast<Var *>(l), reinterpret_cast<Var *>(r), OP_SUB);
    // A foreign right operand is tried as a leaf, whereas on the left only plain numbers are
    // accepted; anything else gets NotImplemented, so Python raises TypeError if no other type
    // handles it.
    if (lv) {
        Var *a = reinterpret_cast<Var *>(l);
        if (is_number(r)) {
            double c = PyFloat_AsDouble(r);
            if (c == -1.0 && PyErr_Occurred())
                return nullptr;
            return reinterpret_cast<PyObject *>(make_node(a->data - c, OP_SUB_C, a, nullptr, c));
        }
        Var *leaf = coerce_leaf(r);
        if (!leaf)
            Py_RETURN_NOTIMPLEMENTED;
        PyObject *res = binary_vv(a, leaf, OP_SUB);
        Py_DECREF(leaf);
        return res;
    }
    if (is_number(l)) {
        Var *b = reinterpret_cast<Var *>(r);
        double c = PyFloat_AsDouble(l);
        if (c == -1.0 && PyErr_Occurred())
            return nullptr;
        // The Variable is subtracted, so RSUB sends it the negated gradient; SUB_C above passes
        // the gradient on unchanged.
        return reinterpret_cast<PyObject *>(make_node(c - b->data, OP_RSUB_C, b, nullptr, c));
    }
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject *var_div(PyObject *l, PyObject *r)
{
    bool lv = is_var(l), rv = is_var(r);
    if (lv && rv) {
        Var *b = reinterpret_cast<Var *>(r);
        // Division of two Variables becomes a * b^-1, with the reciprocal as a node of its own.
        // For 6 / 2 the reciprocal is 0.5 and the result 3; going back, a gets 0.5, the reciprocal
        // gets 6, and b gets -1 * 2^-2 * 6 = -1.5.
        Var *recip = make_node(1.0 / b->data, OP_POW_C, b, nullptr, -1.0);
        if (!recip)
            return nullptr;
        PyObject *res = binary_vv(reinterpret_cast<Var *>(l), recip, OP_MUL);
        Py_DECREF(recip);
        return res;
    }
    // No leaf is made for foreign operands here, unlike addition and multiplication.
    PyObject *other = lv ? r : l;
    if (!is_number(other))
        Py_RETURN_NOTIMPLEMENTED;
    double c = PyFloat_AsDouble(other);
    if (c == -1.0 && PyErr_Occurred())
        return nullptr;
    if (lv) {
        Var *a = reinterpret_cast<Var *>(l);
        return reinterpret_cast<PyObject *>(make_node(a->data / c, OP_DIV_C, a, nullptr, c));
    }
    Var *b = reinterpret_cast<Var *>(r);
    return reinterpret_cast<PyObject *>(make_node(c / b->data, OP_RDIV_C, b, nullptr, c));
}

PyObject *var_pow(PyObject *l, PyObject *r, PyObject *)
{
    if (!is_var(l))
        Py_RETURN_NOTIMPLEMENTED;
    Var *a = reinterpret_cast<Var *>(l);
    if (is_var(r)) {
        // A Variable exponent is rewritten as exp(r * log(l)), so both sides get a gradient. For 2
        // ** 3 the base receives 12 and the exponent 8 * log 2, about 5.545. A negative base gives
        // NaN on this path because of the logarithm.
        Var *lg = reinterpret_cast<Var *>(unary(a, OP_LOG));
        if (!lg)
            return nullptr;
        Var *prod = reinterpret_cast<Var *>(binary_vv(reinterpret_cast<Var *>(r), lg, OP_MUL));
        Py_DECREF(lg);
        if (!prod)
            return nullptr;
        PyObject *res = unary(prod, OP_EXP);
        Py_DECREF(prod);
        return res;
    }
    double c = PyFloat_AsDouble(r);
    if (c == -1.0 && PyErr_Occurred())
        return nullptr;
    // With a constant exponent std::pow is applied directly, so a negative base with an integral
    // exponent works: (-2) ** 3 is -8.
    return reinterpret_cast<PyObject *>(make_node(std::pow(a->data, c), OP_POW_C, a, nullptr, c));
}

// False has two meanings that the caller separates through the exception state: no exception means
// an unsupported type, and a set one means a failed conversion.
bool compare_operand(PyObject *o, double *out)
{
    if (is_var(o)) {
        *out = reinterpret_cast<Var *>(o)->data;
        return true;
    }
    if (is_number(o)) {
        *out = PyFloat_AsDouble(o);
        return !(*out == -1.0 && PyErr_Occurred());
    }
    return false;
}

PyObject *var_richcompare(PyObject *l, PyObject *r, int op)
{
    double a, b;
    if (!compare_operand(l, &a) || !compare_operand(r, &b)) {
        if (PyErr_Occurred())
            return nullptr;
        Py_RETURN_NOTIMPLEMENTED;
    }
    bool res = false;
    switch (op) {
    case Py_LT: res = a < b; break;
    case Py_LE: res = a <= b; break;
    // Equality allows a difference below 1e-9, so 0.1 + 0.2 equals 0.3, while the ordering
    // comparisons are exact.
    case Py_EQ: res = std::fabs(a - b) < 1e-9; break;
    case Py_NE: res = std::fabs(a - b) >= 1e-9; break;
    case Py_GT: res = a > b; break;
    case Py_GE: res = a >= b; break;
    }
    return PyBool_FromLong(res);
}

// Builds a new tuple on each access: empty for a leaf, one entry for a single-operand node,
// otherwise two. For x * x the same object appears twice.
PyObject *var_children(Var *self, void *)
{
    if (!self->first)
        return PyTuple_New(0);
    if (!self->second)
        return PyTuple_Pack(1, self->first);
    return PyTuple_Pack(2, self->first, self->second);
}

PyMethodDef var_methods[] = {
    {"backward", reinterpret_cast<PyCFunction>(var_backward), METH_NOARGS, "Reverse-mode AD backward pass."},
    {"zero_grad", reinterpret_cast<PyCFunction>(var_zero_grad), METH_NOARGS, "Reset gradient to zero."},
    {"exp", reinterpret_cast<PyCFunction>(var_exp), METH_NOARGS, nullptr},
    {"log", reinterpret_cast<PyCFunction>(var_log), METH_NOARGS, nullptr},
    {"sin", reinterpret_cast<PyCFunction>(var_sin), METH_NOARGS, nullptr},
    {"cos", reinterpret_cast<PyCFunction>(var_cos), METH_NOARGS, nullptr},
    {"tan", reinterpret_cast<PyCFunction>(var_tan), METH_NOARGS, nullptr},
    {"tanh", reinterpret_cast<PyCFunction>(var_tanh), METH_NOARGS, nullptr},
    {"sigmoid", reinterpret_cast<PyCFunction>(var_sigmoid), METH_NOARGS, nullptr},
    {"relu", reinterpret_cast<PyCFunction>(var_relu), METH_NOARGS, nullptr},
    {"abs", reinterpret_cast<PyCFunction>(var_abs), METH_NOARGS, nullptr},
    {"sqrt", reinterpret_cast<PyCFunction>(var_sqrt), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// A flag of 0 makes a member writable from Python, so data can change after a node was built;
// stored results of nodes that use it are not recomputed.
PyMemberDef var_members[] = {
    {"data", T_DOUBLE, offsetof(Var, data), 0, nullptr},
    {"grad", T_DOUBLE, offsetof(Var, grad), 0, nullptr},
    {"name", T_OBJECT, offsetof(Var, name), 0, nullptr},
    {"_requires_grad", T_BOOL, offsetof(Var, requires_grad), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef var_getset[] = {
    {"_children", reinterpret_cast<getter>(var_children), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyNumberMethods var_as_number = {};

// --- grad and value_and_grad -------------------------------------------------

void callable_dealloc(GradCallable *self)
{
    Py_XDECREF(self->f);
    Py_TYPE(self)->tp_free(self);
}

PyObject *callable_name(GradCallable *self, void *)
{
    PyObject *n = PyObject_GetAttrString(self->f, "__name__");
    if (!n) {
        // A callable without __name__, such as a functools.partial, gets the placeholder, and the
        // AttributeError must be cleared before returning a value.
        PyErr_Clear();
        return PyUnicode_FromString("grad(<unknown>)");
    }
    PyObject *r = PyUnicode_FromFormat("grad(%S)", n);
    Py_DECREF(n);
    return r;
}

PyGetSetDef callable_getset[] = {
    {"__name__", reinterpret_cast<getter>(callable_name), nullptr, nullptr, nullptr},
    {"__qualname__", reinterpret_cast<getter>(callable_name), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Calls f with the argument at argnum replaced by a fresh leaf; returns f's
// result and the leaf through *leaf_out (both new references).
PyObject *call_with_leaf(GradCallable *self, PyObject *args, PyObject *kw, bool with_count, Var **leaf_out)
{
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    // Only positional arguments are counted, and a negative argnum is rejected and not taken from
    // the end.
    if (self->argnum < 0 || self->argnum >= n) {
        if (with_count)
            PyErr_Format(PyExc_IndexError, "argnum %d out of range (got %zd args)", self->argnum, n);
        else
            PyErr_Format(PyExc_IndexError, "argnum %d out of range", self->argnum);
        return nullptr;
    }
    // A Variable argument is read through its float conversion, so the leaf starts a separate
    // graph and no gradient flows to the caller's Variable.
    double x = PyFloat_AsDouble(PyTuple_GET_ITEM(args, self->argnum));
    if (x == -1.0 && PyErr_Occurred())
        return nullptr;
    PyObject *name = PyUnicode_FromFormat("arg%d", self->argnum);
    if (!name)
        return nullptr;
    Var *leaf = make_leaf(x, name);
    Py_DECREF(name);
    if (!leaf)
        return nullptr;
    PyObject *call_args = PyTuple_New(n);
    if (!call_args) {
        Py_DECREF(leaf);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *a = i == self->argnum ? reinterpret_cast<PyObject *>(leaf) : PyTuple_GET_ITEM(args, i);
        // PyTuple_SET_ITEM takes over a reference, so each item needs one of its own. The leaf
        // therefore outlives the tuple and can be read after f returns.
        Py_INCREF(a);
        PyTuple_SET_ITEM(call_args, i, a);
    }
    PyObject *res = PyObject_Call(self->f, call_args, kw);
    Py_DECREF(call_args);
    if (!res) {
        Py_DECREF(leaf);
        return nullptr;
    }
    *leaf_out = leaf;
    return res;
}

PyObject *grad_call(PyObject *o, PyObject *args, PyObject *kw)
{
    Var *leaf;
    PyObject *res = call_with_leaf(reinterpret_cast<GradCallable *>(o), args, kw, true, &leaf);
    if (!res)
        return nullptr;
    PyObject *out = nullptr;
    // A result that is not a Variable has no graph to walk and counts as a constant, with
    // derivative 0.0.
    if (!is_var(res))
        out = PyFloat_FromDouble(0.0);
    else if (run_backward(reinterpret_cast<Var *>(res)) == 0)
        out = PyFloat_FromDouble(leaf->grad);
    // Released only after the gradient is read. On a failed backward pass out is still null and
    // the MemoryError stays set.
    Py_DECREF(res);
    Py_DECREF(leaf);
    return out;
}

PyObject *value_and_grad_call(PyObject *o, PyObject *args, PyObject *kw)
{
    Var *leaf;
    PyObject *res = call_with_leaf(reinterpret_cast<GradCallable *>(o), args, kw, false, &leaf);
    if (!res)
        return nullptr;
    PyObject *out = nullptr;
    if (!is_var(res)) {
        // Unlike grad_call, the value is needed here, so a result without a float value is an
        // error and not a zero derivative.
        double v = PyFloat_AsDouble(res);
        if (!(v == -1.0 && PyErr_Occurred()))
            out = Py_BuildValue("(dd)", v, 0.0);
    } else if (run_backward(reinterpret_cast<Var *>(res)) == 0) {
        out = Py_BuildValue("(dd)", reinterpret_cast<Var *>(res)->data, leaf->grad);
    }
    Py_DECREF(res);
    Py_DECREF(leaf);
    return out;
}

// Stores f and argnum only; the range of argnum is checked at call time, when the number of
// arguments is known.
PyObject *make_callable(PyTypeObject *type, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"f", "argnum", nullptr};
    PyObject *f;
    int argnum = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|i", const_cast<char **>(kwlist), &f, &argnum))
        return nullptr;
    GradCallable *c = PyObject_New(GradCallable, type);
    if (!c)
        return nullptr;
    Py_INCREF(f);
    c->f = f;
    c->argnum = argnum;
    return reinterpret_cast<PyObject *>(c);
}

PyObject *mod_grad(PyObject *, PyObject *args, PyObject *kw) { return make_callable(&GradCallableType, args, kw); }
PyObject *mod_value_and_grad(PyObject *, PyObject *args, PyObject *kw)
{
    return make_callable(&ValueAndGradCallableType, args, kw);
}

// f is the caller's code and may change whatever it is handed: the list of
// leaves it receives, the result it returns, and (through __float__) the
// input sequence while it is read. So the inputs are read from a tuple of
// their own, the leaves live in a tuple that f never sees (f gets a list
// copy), and the outputs are taken into a tuple before they are checked.
PyObject *mod_jacobian(PyObject *, PyObject *args)
{
    PyObject *f, *x;
    if (!PyArg_ParseTuple(args, "OO:jacobian", &f, &x))
        return nullptr;
    // Returns a list or tuple argument itself, not a copy, which is why a list is turned into a
    // tuple next.
    PyObject *xs = PySequence_Fast(x, "x must be a sequence");
    if (!xs)
        return nullptr;
    if (PyList_Check(xs)) {
        // Py_SETREF stores the new value before dropping the old, so xs is null if the copy failed
        // and the list reference is released either way.
        Py_SETREF(xs, PyList_AsTuple(xs));
        if (!xs)
            return nullptr;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(xs);
    // All objects released at the end are declared before the first goto, because C++ forbids
    // jumping over an initialisation. The new tuple's slots start as null, so it can be released
    // half filled.
    PyObject *leaves = PyTuple_New(n), *arg = nullptr, *result = nullptr, *outs = nullptr, *rows = nullptr;
    if (!leaves)
        goto done;
    for (Py_ssize_t i = 0; i < n; i++) {
        double d = PyFloat_AsDouble(PyTuple_GET_ITEM(xs, i));
        if (d == -1.0 && PyErr_Occurred())
            goto done;
        PyObject *name = PyUnicode_FromFormat("x%zd", i);
        if (!name)
            goto done;
        Var *leaf = make_leaf(d, name);
        Py_DECREF(name);
        if (!leaf)
            goto done;
        PyTuple_SET_ITEM(leaves, i, reinterpret_cast<PyObject *>(leaf));
    }
    arg = PySequence_List(leaves);
    if (!arg)
        goto done;
    result = PyObject_CallOneArg(f, arg);
    if (!result)
        goto done;
    // A single Variable is wrapped so that the result is a matrix in this case too, with one row.
    if (is_var(result))
        outs = PyTuple_Pack(1, result);
    else if ((outs = PySequence_Fast(result, "f must return Variable or list of Variables")) &&
             PyList_Check(outs))
        Py_SETREF(outs, PyList_AsTuple(outs));
    // Catches a failure in any of the three ways outs is produced, including a failed copy to a
    // tuple.
    if (!outs)
        goto done;
    rows = PyList_New(PyTuple_GET_SIZE(outs));
    if (!rows)
        goto done;
    // One backward pass per output fills one row, with a column per input.
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(outs); j++) {
        PyObject *o = PyTuple_GET_ITEM(outs, j);
        if (!is_var(o)) {
            PyErr_SetString(PyExc_TypeError, "Output must be Variable");
            // Clearing rows makes the function return null, as an exception requires, even when
            // earlier rows were finished.
            Py_CLEAR(rows);
            goto done;
        }
        // The backward pass clears only the nodes it reaches. With inputs 2 and 3 and outputs x0 *
        // x1 and x0, the first row is [3, 2]; without this reset the second would read [1, 2] and
        // not [1, 0].
        for (Py_ssize_t i = 0; i < n; i++)
            reinterpret_cast<Var *>(PyTuple_GET_ITEM(leaves, i))->grad = 0.0;
        PyObject *row = nullptr;
        if (run_backward(reinterpret_cast<Var *>(o)) < 0 || !(row = PyList_New(n))) {
            Py_CLEAR(rows);
            goto done;
        }
        // The row is handed over before it is filled, so clearing rows on a later failure frees it
        // as well.
        PyList_SET_ITEM(rows, j, row);
        for (Py_ssize_t i = 0; i < n; i++) {
            PyObject *g = PyFloat_FromDouble(reinterpret_cast<Var *>(PyTuple_GET_ITEM(leaves, i))->grad);
            if (!g) {
                Py_CLEAR(rows);
                goto done;
            }
            PyList_SET_ITEM(row, i, g);
        }
    }
// Reached on success and failure alike; rows is non-null only when the matrix is complete.
done:
    Py_XDECREF(outs);
    Py_XDECREF(result);
    Py_XDECREF(arg);
    Py_XDECREF(leaves);
    Py_DECREF(xs);
    return rows;
}

PyMethodDef module_methods[] = {
    {"grad", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mod_grad)),
     METH_VARARGS | METH_KEYWORDS, "Return gradient function."},
    {"value_and_grad", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mod_value_and_grad)),
     METH_VARARGS | METH_KEYWORDS, "Return function that computes both value and gradient."},
    {"jacobian", mod_jacobian, METH_VARARGS, "Compute Jacobian matrix."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_gradcore", "nemra's accelerated automatic differentiation.", -1,
    module_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__gradcore(void)
{
    // The slots must be set before PyType_Ready runs, as it derives the Python-level methods such
    // as __add__ and __radd__ from them.
    var_as_number.nb_add = var_add;
    var_as_number.nb_subtract = var_sub;
    var_as_number.nb_multiply = var_mul;
    var_as_number.nb_true_divide = var_div;
    var_as_number.nb_power = var_pow;
    var_as_number.nb_negative = var_neg;
    var_as_number.nb_float = var_float;
    var_as_number.nb_int = var_int;

    VarType.tp_name = "nemra._gradcore.Variable";
    VarType.tp_basicsize = sizeof(Var);
    VarType.tp_dealloc = reinterpret_cast<destructor>(var_dealloc);
    VarType.tp_repr = reinterpret_cast<reprfunc>(var_repr);
    VarType.tp_as_number = &var_as_number;
    // Equality with a tolerance cannot be matched by a hash, so Variables are unhashable and
    // cannot be dictionary keys or set members.
    VarType.tp_hash = PyObject_HashNotImplemented;
    VarType.tp_flags = Py_TPFLAGS_DEFAULT;
    VarType.tp_doc = "Differentiable variable with an accelerated backward pass.";
    VarType.tp_richcompare = var_richcompare;
    VarType.tp_methods = var_methods;
    VarType.tp_members = var_members;
    VarType.tp_getset = var_getset;
    VarType.tp_new = var_new;

    // Neither callable type gets a tp_new, and static types do not inherit one from object, so
    // instances come only from the module functions.
    GradCallableType.tp_name = "nemra._gradcore._GradCallable";
    GradCallableType.tp_basicsize = sizeof(GradCallable);
    GradCallableType.tp_dealloc = reinterpret_cast<destructor>(callable_dealloc);
    GradCallableType.tp_call = grad_call;
    GradCallableType.tp_flags = Py_TPFLAGS_DEFAULT;
    GradCallableType.tp_getset = callable_getset;

    ValueAndGradCallableType.tp_name = "nemra._gradcore._ValueAndGradCallable";
    ValueAndGradCallableType.tp_basicsize = sizeof(GradCallable);
    ValueAndGradCallableType.tp_dealloc = reinterpret_cast<destructor>(callable_dealloc);
    ValueAndGradCallableType.tp_call = value_and_grad_call;
    ValueAndGradCallableType.tp_flags = Py_TPFLAGS_DEFAULT;

    if (PyType_Ready(&VarType) < 0 || PyType_Ready(&GradCallableType) < 0 ||
        PyType_Ready(&ValueAndGradCallableType) < 0)
        return nullptr;
    PyObject *m = PyModule_Create(&module_def);
    if (!m)
        return nullptr;
    // PyModule_AddObject takes over a reference on success only, so the extra one taken here must
    // be given back by hand on failure.
    Py_INCREF(&VarType);
    if (PyModule_AddObject(m, "Variable", reinterpret_cast<PyObject *>(&VarType)) < 0) {
        Py_DECREF(&VarType);
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
