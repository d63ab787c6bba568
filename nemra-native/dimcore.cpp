// nemra._dimcore: dimensions, units and quantities over the seven SI base
// dimensions.
//
// A Dimension packs seven signed 8-bit exponents into one word, so that
// multiplying dimensions is byte-wise addition; an exponent that leaves the
// byte's range raises OverflowError rather than wrapping into a different
// dimension. Two direct-mapped caches share the common results of unit
// arithmetic; they hold strong references and are only touched with the GIL.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Holds one exponent per byte: byte i belongs to SYMBOLS[i] and the top byte stays 0. No code here
// changes a Dim once it is built, which is what lets the cache hand the same object to many units.
struct Dim {
    PyObject_HEAD
    uint64_t word;
    PyObject *name;  // str or None
};

// Owns a reference to its dimension, name and symbol. A missing text is stored as Py_None rather
// than nullptr, so the formatting code can print the fields without a null check.
struct Unit {
    PyObject_HEAD
    Dim *dimension;
    // Factor from this unit to the base units of its dimension: with metres at 1.0, a kilometre
    // has 1000.0.
    double scale;
    PyObject *name;    // str or None
    PyObject *symbol;  // str or None
};

// The value is kept as given, in terms of its unit; value * unit->scale is the amount in base
// units, and comparison uses that product.
struct Quantity {
    PyObject_HEAD
    double value;
    Unit *unit;
};

// Only the object headers are set here. PyInit__dimcore fills the slots and readies the types, and
// no object of these types may be created before that.
PyTypeObject DimType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject UnitType = {PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject QuantityType = {PyVarObject_HEAD_INIT(nullptr, 0)};
// Owned by this global once the module is initialised; it derives from TypeError, so handlers for
// TypeError catch it too.
PyObject *DimensionError;

constexpr int NDIM = 7;
// The order fixes which byte each base dimension uses, and with it the order of the constructor's
// sequence and of _exponents. Reordering the table changes the meaning of both.
const char *const SYMBOLS[NDIM] = {"m", "kg", "s", "A", "K", "mol", "cd"};

// The array sizes match the index masks 0x7f in dim_cached() and 0xff in derived(); change a size
// and its mask together.
Dim *dim_cache[128];
Unit *unit_cache[256];

// Accepts subclasses as well, so a bool counts as a number.
inline bool is_number(PyObject *o) { return PyFloat_Check(o) || PyLong_Check(o); }
// An exact type test is enough here and in the two below: none of the types sets
// Py_TPFLAGS_BASETYPE, so Python code cannot subclass them.
inline bool is_dim(PyObject *o) { return Py_IS_TYPE(o, &DimType); }
inline bool is_unit(PyObject *o) { return Py_IS_TYPE(o, &UnitType); }
inline bool is_quantity(PyObject *o) { return Py_IS_TYPE(o, &QuantityType); }

// The cast to int8_t restores the sign: a stored byte 0xff reads back as -1, 0x80 as -128.
inline int exponent(uint64_t word, int i) { return static_cast<int8_t>((word >> (8 * i)) & 0xff); }

// Packs seven exponents; OverflowError when one does not fit a signed byte.
bool pack(const long long e[NDIM], uint64_t *out)
{
    uint64_t w = 0;
    for (int i = 0; i < NDIM; i++) {
        if (e[i] < -128 || e[i] > 127) {
            PyErr_Format(PyExc_OverflowError, "exponent of %s out of range: %lld", SYMBOLS[i], e[i]);
            return false;
        }
        // The step through uint8_t drops the sign bits. Widening a negative int8_t directly would
        // set every higher byte and corrupt the later exponents. For metre per second, exponents
        // 1, 0, -1 give 0x01 | 0xff << 16 = 0xff0001.
        w |= static_cast<uint64_t>(static_cast<uint8_t>(static_cast<int8_t>(e[i]))) << (8 * i);
    }
    *out = w;
    return true;
}

// Py_CLEAR empties each slot before releasing its object, so a slot never points at something
// already freed.
void clear_caches()
{
    for (auto &d : dim_cache)
        Py_CLEAR(d);
    for (auto &u : unit_cache)
        Py_CLEAR(u);
}

// --- Dimension -------------------------------------------------------------

Dim *dim_alloc(uint64_t word, PyObject *name)
{
    // The new object takes its own reference to the name; the caller keeps its own. Pass Py_None
    // for no name, not nullptr.
    Dim *d = PyObject_New(Dim, &DimType);
    if (!d)
        return nullptr;
    d->word = word;
    Py_INCREF(name);
    d->name = name;
    return d;
}

// The shared unnamed dimension of a word (new reference).
Dim *dim_cached(uint64_t word)
{
    // The index is the low seven bits of the metre byte alone, so metre (0x01) and metre per
    // second (0xff0001) share slot 1. The full word is therefore compared before a hit, and a miss
    // replaces the slot's occupant.
    Dim *&slot = dim_cache[word & 0x7f];
    if (slot && slot->word == word && slot->name == Py_None) {
        Py_INCREF(slot);
        return slot;
    }
    Dim *d = dim_alloc(word, Py_None);
    if (!d)
        return nullptr;
    // Two references are needed, one for the slot and one for the caller. Py_XSETREF stores the
    // new pointer before it releases the old entry, which lives on if units still refer to it.
    Py_INCREF(d);
    Py_XSETREF(slot, d);
    return d;
}

void dim_dealloc(Dim *self)
{
    Py_XDECREF(self->name);
    Py_TYPE(self)->tp_free(self);
}

// With no exponents the result is dimensionless. A name that is not a str is treated as no name.
PyObject *dim_new(PyTypeObject *, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"exponents", "name", nullptr};
    PyObject *exps = Py_None, *name = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|OO:Dimension", const_cast<char **>(kwlist), &exps, &name))
        return nullptr;
    long long e[NDIM] = {};
    if (exps != Py_None) {
        if (!PySequence_Check(exps)) {
            PyErr_SetString(PyExc_TypeError, "exponents must be a sequence");
            return nullptr;
        }
        Py_ssize_t n = PySequence_Size(exps);
        if (n < 0)
            return nullptr;
        if (n != NDIM) {
            PyErr_SetString(PyExc_ValueError, "exponents must have exactly 7 elements");
            return nullptr;
        }
        for (int i = 0; i < NDIM; i++) {
            PyObject *item = PySequence_GetItem(exps, i);
            if (!item)
                return nullptr;
            int overflow = 0;
            e[i] = PyLong_AsLongLongAndOverflow(item, &overflow);
            Py_DECREF(item);
            if (e[i] == -1 && PyErr_Occurred())
                return nullptr;
            if (overflow)
                e[i] = overflow > 0 ? 128 : -129;  // reported by pack()
        }
    }
    uint64_t word;
    if (!pack(e, &word))
        return nullptr;
    // Named dimensions bypass the cache. Placing one there would make its name appear on unrelated
    // results that have the same word.
    if (!PyUnicode_Check(name))
        return reinterpret_cast<PyObject *>(dim_cached(word));
    return reinterpret_cast<PyObject *>(dim_alloc(word, name));
}

// Joins the non-zero exponents with '*' and leaves out an exponent of 1, so 1, 0, -2 prints as
// "m*s^-2".
PyObject *dim_repr_word(uint64_t word)
{
    if (word == 0)
        return PyUnicode_FromString("dimensionless");
    // The longest possible text, with all seven exponents at three digits and a minus sign, has 52
    // characters and fits easily. The length checks still matter if symbols grow, because snprintf
    // returns the length it wanted to write, not what it wrote.
    char buf[256];
    size_t len = 0;
    buf[0] = '\0';
    for (int i = 0; i < NDIM; i++) {
        int e = exponent(word, i);
        if (!e)
            continue;
        char part[32];
        if (e == 1)
            snprintf(part, sizeof part, "%s", SYMBOLS[i]);
        else
            snprintf(part, sizeof part, "%s^%d", SYMBOLS[i], e);
        if (len > 0 && len < 250)
            len += snprintf(buf + len, sizeof buf - len, "*");
        if (len < sizeof buf - 1)
            len += snprintf(buf + len, sizeof buf - len, "%s", part);
        if (len > sizeof buf - 1)
            len = sizeof buf - 1;
    }
    return PyUnicode_FromString(buf);
}

// A name replaces the exponent text entirely, also in unit reprs without a symbol and in
// DimensionError messages.
PyObject *dim_repr(Dim *self)
{
    if (self->name != Py_None)
        return PyUnicode_FromFormat("%S", self->name);
    return dim_repr_word(self->word);
}

// The name takes no part, in line with equality: a named and an unnamed dimension with the same
// exponents are the same dict key.
Py_hash_t dim_hash(Dim *self)
{
    // the top byte is always 0, so the word is never -1
    return static_cast<Py_hash_t>(self->word);
}

// Dimensions have no order, so for '<' and the like NotImplemented leads Python to raise
// TypeError.
PyObject *dim_richcompare(PyObject *a, PyObject *b, int op)
{
    if (!is_dim(a) || !is_dim(b) || (op != Py_EQ && op != Py_NE))
        Py_RETURN_NOTIMPLEMENTED;
    bool eq = reinterpret_cast<Dim *>(a)->word == reinterpret_cast<Dim *>(b)->word;
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

// Byte-wise combination of two words: sign +1 adds, -1 subtracts.
bool combine(uint64_t a, uint64_t b, int sign, uint64_t *out)
{
    // The sums are formed in wider integers so that pack() sees the true result: 127 + 1 arrives
    // as 128 and raises instead of wrapping to -128.
    long long e[NDIM];
    for (int i = 0; i < NDIM; i++)
        e[i] = exponent(a, i) + sign * exponent(b, i);
    return pack(e, out);
}

// Multiplies every exponent by n, for powers. An n of 0 gives the dimensionless word, and a zero
// exponent stays 0 for any n.
bool scale_word(uint64_t a, long long n, uint64_t *out)
{
    long long e[NDIM];
    for (int i = 0; i < NDIM; i++) {
        if (__builtin_mul_overflow(static_cast<long long>(exponent(a, i)), n, &e[i]))
            e[i] = 128;  // reported by pack()
    }
    return pack(e, out);
}

// An int exponent (nullptr error-free when the object is not an int).
bool read_power(PyObject *o, long long *n, bool *is_int)
{
    *is_int = PyLong_Check(o);
    // Success with *is_int false and *n untouched: the callers then return NotImplemented, so a
    // float power is refused without an exception being set here.
    if (!*is_int)
        return true;
    int overflow = 0;
    *n = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow) {
        PyErr_SetString(PyExc_OverflowError, "exponent out of range");
        return false;
    }
    // -1 is also a valid power, so only a pending exception marks a failure.
    return !(*n == -1 && PyErr_Occurred());
}

// Python calls this slot when either operand is a Dimension, so both have to be checked before the
// casts.
PyObject *dim_mul(PyObject *a, PyObject *b)
{
    if (!is_dim(a) || !is_dim(b))
        Py_RETURN_NOTIMPLEMENTED;
    uint64_t w;
    if (!combine(reinterpret_cast<Dim *>(a)->word, reinterpret_cast<Dim *>(b)->word, 1, &w))
        return nullptr;
    return reinterpret_cast<PyObject *>(dim_cached(w));
}

PyObject *dim_div(PyObject *a, PyObject *b)
{
    if (!is_dim(a) || !is_dim(b))
        Py_RETURN_NOTIMPLEMENTED;
    uint64_t w;
    if (!combine(reinterpret_cast<Dim *>(a)->word, reinterpret_cast<Dim *>(b)->word, -1, &w))
        return nullptr;
    return reinterpret_cast<PyObject *>(dim_cached(w));
}

PyObject *dim_pow(PyObject *a, PyObject *b, PyObject *)
{
    long long n = 0;
    bool is_int;
    // The left operand can be something else, since Python also tries this slot for an expression
    // such as 2 ** dimension.
    if (!is_dim(a))
        Py_RETURN_NOTIMPLEMENTED;
    if (!read_power(b, &n, &is_int))
        return nullptr;
    if (!is_int)
        Py_RETURN_NOTIMPLEMENTED;
    uint64_t w;
    if (!scale_word(reinterpret_cast<Dim *>(a)->word, n, &w))
        return nullptr;
    return reinterpret_cast<PyObject *>(dim_cached(w));
}

PyObject *dim_is_dimensionless(Dim *self, void *) { return PyBool_FromLong(self->word == 0); }

PyObject *dim_exponents(Dim *self, void *)
{
    return Py_BuildValue("(iiiiiii)", exponent(self->word, 0), exponent(self->word, 1),
                         exponent(self->word, 2), exponent(self->word, 3), exponent(self->word, 4),
                         exponent(self->word, 5), exponent(self->word, 6));
}

PyGetSetDef dim_getset[] = {
    {"is_dimensionless", reinterpret_cast<getter>(dim_is_dimensionless), nullptr, nullptr, nullptr},
    {"_exponents", reinterpret_cast<getter>(dim_exponents), nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyNumberMethods dim_as_number = {};

// --- Unit ------------------------------------------------------------------

Unit *unit_alloc(Dim *dim, double scale, PyObject *name, PyObject *symbol)
{
    // Takes new references to all three objects, so callers passing a temporary must still release
    // their own, as derived() does.
    Unit *u = PyObject_New(Unit, &UnitType);
    if (!u)
        return nullptr;
    Py_INCREF(dim);
    u->dimension = dim;
    u->scale = scale;
    Py_INCREF(name);
    u->name = name;
    Py_INCREF(symbol);
    u->symbol = symbol;
    return u;
}

void unit_dealloc(Unit *self)
{
    Py_XDECREF(self->dimension);
    Py_XDECREF(self->name);
    Py_XDECREF(self->symbol);
    Py_TYPE(self)->tp_free(self);
}

// Equal scales: identical, or within a relative 1e-9 (so a zero scale
// equals itself).
inline bool scales_equal(double a, double b)
{
    // The tolerance follows the larger scale: near 1000 a difference below 1e-6 counts as equal.
    // The test a == b is needed for two zeros, where the strict '<' would compare 0 with 0 and
    // fail.
    return a == b || std::fabs(a - b) < std::fmax(std::fabs(a), std::fabs(b)) * 1e-9;
}

// Copies the bit pattern with memcpy because reading a double through an integer pointer breaks
// the aliasing rules. The bits only choose a cache slot.
uint64_t scale_bits(double s)
{
    uint64_t bits;
    std::memcpy(&bits, &s, sizeof bits);
    return bits;
}

// The derived unit of a word and scale (new reference); text is stolen and
// names a new unit.
PyObject *derived(uint64_t word, double scale, PyObject *text)
{
    // A null text means that formatting it failed with an exception set. Checking here lets
    // callers pass the result of PyUnicode_FromFormat straight in.
    if (!text)
        return nullptr;
    // Mixes the metre byte with the lowest byte of the scale's bits; for 1.0 that byte is 0, so
    // the metre exponent alone picks the slot. Scales that are equal within tolerance can fall in
    // different slots, which costs a missed share but not a wrong result.
    Unit *&slot = unit_cache[(word ^ scale_bits(scale)) & 0xff];
    if (slot && slot->dimension->word == word && scales_equal(slot->scale, scale)) {
        // On a hit the new text is dropped, and the unit keeps the name and symbol it was first
        // created with.
        Py_DECREF(text);
        Py_INCREF(slot);
        return reinterpret_cast<PyObject *>(slot);
    }
    Dim *d = dim_cached(word);
    if (!d) {
        Py_DECREF(text);
        return nullptr;
    }
    Unit *u = unit_alloc(d, scale, text, text);
    // unit_alloc() holds its own references by now, so the local ones are released before its
    // result is tested, which covers success and failure alike.
    Py_DECREF(d);
    Py_DECREF(text);
    if (!u)
        return nullptr;
    Py_INCREF(u);
    Py_XSETREF(slot, u);
    return reinterpret_cast<PyObject *>(u);
}

PyObject *quantity_make(double value, Unit *unit);

PyObject *unit_new(PyTypeObject *, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"dimension", "scale", "name", "symbol", nullptr};
    PyObject *dim, *name = Py_None, *symbol = Py_None;
    double scale = 1.0;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O!|dOO:Unit", const_cast<char **>(kwlist), &DimType, &dim,
                                     &scale, &name, &symbol))
        return nullptr;
    // Name is settled before symbol because symbol falls back to it: a unit given only the name
    // "km" also prints as "km". These are borrowed references, and unit_alloc() takes its own.
    if (!PyUnicode_Check(name))
        name = Py_None;
    if (!PyUnicode_Check(symbol))
        symbol = name;
    return reinterpret_cast<PyObject *>(unit_alloc(reinterpret_cast<Dim *>(dim), scale, name, symbol));
}

PyObject *unit_repr(Unit *self)
{
    if (self->symbol != Py_None)
        return PyUnicode_FromFormat("%S", self->symbol);
    return dim_repr(self->dimension);
}

// Equality is relative in the scale, so no rounding of the scale can keep
// equal units in one bucket: the hash covers only the dimension, which
// equality compares exactly.
Py_hash_t unit_hash(Unit *self)
{
    Py_hash_t h = static_cast<Py_hash_t>(self->dimension->word ^ 0x5bd1e995u);
    // A hash slot reports an error by returning -1, so that value is mapped to -2.
    return h == -1 ? -2 : h;
}

PyObject *unit_richcompare(PyObject *a, PyObject *b, int op)
{
    if (!is_unit(a) || !is_unit(b) || (op != Py_EQ && op != Py_NE))
        Py_RETURN_NOTIMPLEMENTED;
    Unit *x = reinterpret_cast<Unit *>(a), *y = reinterpret_cast<Unit *>(b);
    bool eq = x->dimension->word == y->dimension->word && scales_equal(x->scale, y->scale);
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

// Builds a quantity from a number and a unit in either order, so 3 * metre and metre * 3 agree.
// unit_mul() calls it only when the operands are not both units, and then one of them is.
PyObject *unit_number_quantity(PyObject *a, PyObject *b)
{
    PyObject *num = is_unit(a) ? b : a;
    Unit *u = reinterpret_cast<Unit *>(is_unit(a) ? a : b);
    if (!is_number(num))
        Py_RETURN_NOTIMPLEMENTED;
    double v = PyFloat_AsDouble(num);
    // An int too large for a double raises OverflowError; -1.0 by itself is an ordinary value.
    if (v == -1.0 && PyErr_Occurred())
        return nullptr;
    return quantity_make(v, u);
}

// Combines exponents and scales in step. Kilometre (1000) over hour (3600) gives the word
// 0xff0001, a scale of about 0.2778 and, with symbols "km" and "h", the text "km/h". The exponents
// come first, so an overflow there returns before any text is made.
PyObject *unit_product(Unit *x, Unit *y, int sign)
{
    uint64_t w;
    if (!combine(x->dimension->word, y->dimension->word, sign, &w))
        return nullptr;
    double s = sign > 0 ? x->scale * y->scale : x->scale / y->scale;
    return derived(w, s, PyUnicode_FromFormat(sign > 0 ? "%S*%S" : "%S/%S", x->symbol, y->symbol));
}

// The scale is raised to the same power as the exponents: kilometre squared has metre exponent 2,
// scale 1000000 and symbol "km^2".
PyObject *unit_power(Unit *x, long long n)
{
    uint64_t w;
    if (!scale_word(x->dimension->word, n, &w))
        return nullptr;
    return derived(w, std::pow(x->scale, static_cast<double>(n)),
                   PyUnicode_FromFormat("%S^%lld", x->symbol, n));
}

PyObject *unit_mul(PyObject *a, PyObject *b)
{
    if (is_unit(a) && is_unit(b))
        return unit_product(reinterpret_cast<Unit *>(a), reinterpret_cast<Unit *>(b), 1);
    return unit_number_quantity(a, b);
}

// Handles only unit by unit; unlike in multiplication, a plain number on either side gets
// NotImplemented.
PyObject *unit_div(PyObject *a, PyObject *b)
{
    if (is_unit(a) && is_unit(b))
        return unit_product(reinterpret_cast<Unit *>(a), reinterpret_cast<Unit *>(b), -1);
    Py_RETURN_NOTIMPLEMENTED;
}

PyObject *unit_pow(PyObject *a, PyObject *b, PyObject *)
{
    long long n = 0;
    bool is_int;
    if (!is_unit(a))
        Py_RETURN_NOTIMPLEMENTED;
    if (!read_power(b, &n, &is_int))
        return nullptr;
    if (!is_int)
        Py_RETURN_NOTIMPLEMENTED;
    return unit_power(reinterpret_cast<Unit *>(a), n);
}

PyMemberDef unit_members[] = {
    {"dimension", T_OBJECT, offsetof(Unit, dimension), READONLY, nullptr},
    {"scale", T_DOUBLE, offsetof(Unit, scale), READONLY, nullptr},
    {"name", T_OBJECT, offsetof(Unit, name), READONLY, nullptr},
    {"symbol", T_OBJECT, offsetof(Unit, symbol), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyNumberMethods unit_as_number = {};

// --- Quantity --------------------------------------------------------------

PyObject *quantity_make(double value, Unit *unit)
{
    // The quantity takes its own reference to the unit. A caller that holds a fresh unit hands it
    // over through quantity_steal() instead.
    Quantity *q = PyObject_New(Quantity, &QuantityType);
    if (!q)
        return nullptr;
    q->value = value;
    Py_INCREF(unit);
    q->unit = unit;
    return reinterpret_cast<PyObject *>(q);
}

// Steals a new reference to a unit.
PyObject *quantity_steal(double value, PyObject *unit)
{
    // Passes on a failed unit computation, so calls that build a unit can be nested directly in
    // the argument.
    if (!unit)
        return nullptr;
    PyObject *q = quantity_make(value, reinterpret_cast<Unit *>(unit));
    Py_DECREF(unit);
    return q;
}

void quantity_dealloc(Quantity *self)
{
    Py_XDECREF(self->unit);
    Py_TYPE(self)->tp_free(self);
}

PyObject *quantity_new(PyTypeObject *, PyObject *args, PyObject *kw)
{
    static const char *kwlist[] = {"value", "unit", nullptr};
    double value;
    PyObject *unit;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "dO!:Quantity", const_cast<char **>(kwlist), &value, &UnitType,
                                     &unit))
        return nullptr;
    return quantity_make(value, reinterpret_cast<Unit *>(unit));
}

PyObject *quantity_repr(Quantity *self)
{
    // PyUnicode_FromFormat has no conversion for a C double, so the value goes through a temporary
    // float object; quantity_format() does the same.
    PyObject *v = PyFloat_FromDouble(self->value);
    if (!v)
        return nullptr;
    PyObject *r = PyUnicode_FromFormat("Quantity(%R, %R)", v, self->unit);
    Py_DECREF(v);
    return r;
}

PyObject *quantity_format(Quantity *self, PyObject *args)
{
    PyObject *spec = nullptr;
    if (!PyArg_ParseTuple(args, "|U:__format__", &spec))
        return nullptr;
    PyObject *v = PyFloat_FromDouble(self->value);
    if (!v)
        return nullptr;
    // The format spec applies to the number alone and the symbol follows after a space: 3.14159
    // metres with ".2f" gives "3.14 m".
    PyObject *text = spec && PyUnicode_GET_LENGTH(spec) > 0 ? PyObject_Format(v, spec) : PyObject_Str(v);
    Py_DECREF(v);
    if (!text)
        return nullptr;
    PyObject *r = PyUnicode_FromFormat("%S %S", text, self->unit->symbol);
    Py_DECREF(text);
    return r;
}

// Takes units but prints their dimensions, so fmt needs exactly two %R. The null result lets
// callers raise and return in one statement.
PyObject *dimension_error(const char *fmt, Unit *a, Unit *b)
{
    PyErr_Format(DimensionError, fmt, a->dimension, b->dimension);
    return nullptr;
}

PyObject *quantity_to(Quantity *self, PyObject *arg)
{
    if (!is_unit(arg)) {
        PyErr_Format(PyExc_TypeError, "to() argument must be Unit, not %.200s", Py_TYPE(arg)->tp_name);
        return nullptr;
    }
    Unit *target = reinterpret_cast<Unit *>(arg);
    if (target->dimension->word != self->unit->dimension->word)
        return dimension_error("Cannot convert %R to %R", self->unit, target);
    // Gives a plain float, not a Quantity. For 5 km to metres: 5 * (1000 / 1) = 5000.0.
    return PyFloat_FromDouble(self->value * (self->unit->scale / target->scale));
}

PyObject *quantity_addsub(PyObject *a, PyObject *b, int sign)
{
    if (!is_quantity(a) || !is_quantity(b))
        Py_RETURN_NOTIMPLEMENTED;
    Quantity *x = reinterpret_cast<Quantity *>(a), *y = reinterpret_cast<Quantity *>(b);
    if (x->unit->dimension->word != y->unit->dimension->word)
        return dimension_error("Cannot combine %R with %R", x->unit, y->unit);
    // The right operand is converted to the left one's unit, which the result keeps: 1 km + 500 m
    // gives 500 * (1 / 1000) = 0.5 and so 1.5 km, while 500 m + 1 km gives 1500 m.
    double other = y->value * (y->unit->scale / x->unit->scale);
    return quantity_make(sign > 0 ? x->value + other : x->value - other, x->unit);
}

PyObject *quantity_add(PyObject *a, PyObject *b) { return quantity_addsub(a, b, 1); }
PyObject *quantity_sub(PyObject *a, PyObject *b) { return quantity_addsub(a, b, -1); }

bool read_number(PyObject *o, double *out)
{
    *out = PyFloat_AsDouble(o);
    return !(*out == -1.0 && PyErr_Occurred());
}

PyObject *quantity_mul(PyObject *a, PyObject *b)
{
    if (is_quantity(a) && is_quantity(b)) {
        Quantity *x = reinterpret_cast<Quantity *>(a), *y = reinterpret_cast<Quantity *>(b);
        return quantity_steal(x->value * y->value, unit_product(x->unit, y->unit, 1));
    }
    // Python calls this slot only when at least one operand is a Quantity, so if a is not one, b
    // is.
    Quantity *q = reinterpret_cast<Quantity *>(is_quantity(a) ? a : b);
    PyObject *num = is_quantity(a) ? b : a;
    double v;
    if (!is_number(num))
        Py_RETURN_NOTIMPLEMENTED;
    if (!read_number(num, &v))
        return nullptr;
    return quantity_make(q->value * v, q->unit);
}

// Covers quantity by quantity, quantity by number and number by quantity. The last is the only one
// that has to invert a unit.
PyObject *quantity_div(PyObject *a, PyObject *b)
{
    double v;
    if (is_quantity(a) && is_quantity(b)) {
        Quantity *x = reinterpret_cast<Quantity *>(a), *y = reinterpret_cast<Quantity *>(b);
        return quantity_steal(x->value / y->value, unit_product(x->unit, y->unit, -1));
    }
    if (is_quantity(a)) {
        if (!is_number(b))
            Py_RETURN_NOTIMPLEMENTED;
        if (!read_number(b, &v))
            return nullptr;
        Quantity *q = reinterpret_cast<Quantity *>(a);
        return quantity_make(q->value / v, q->unit);
    }
    if (!is_number(a))
        Py_RETURN_NOTIMPLEMENTED;
    if (!read_number(a, &v))
        return nullptr;
    Quantity *q = reinterpret_cast<Quantity *>(b);
    uint64_t w;
    // Subtracting from the zero word negates every exponent. An exponent of -128 has no positive
    // counterpart in a byte and raises OverflowError.
    if (!combine(0, q->unit->dimension->word, -1, &w))
        return nullptr;
    // The scale is inverted along with the dimension: 10 / (2 s) gives the value 5 with scale 1
    // and symbol "1/s"; for a kilometre the scale would be 0.001.
    return quantity_steal(v / q->value,
                          derived(w, 1.0 / q->unit->scale, PyUnicode_FromFormat("1/%S", q->unit->symbol)));
}

PyObject *quantity_pow(PyObject *a, PyObject *b, PyObject *)
{
    long long n = 0;
    bool is_int;
    if (!is_quantity(a))
        Py_RETURN_NOTIMPLEMENTED;
    if (!read_power(b, &n, &is_int))
        return nullptr;
    if (!is_int)
        Py_RETURN_NOTIMPLEMENTED;
    Quantity *q = reinterpret_cast<Quantity *>(a);
    // Value and unit are raised separately, so (3 m) ** 2 is 9 with unit "m^2". If the unit's
    // exponents overflow, quantity_steal() receives null and passes the exception on.
    return quantity_steal(std::pow(q->value, static_cast<double>(n)), unit_power(q->unit, n));
}

// Python calls a unary slot only with an object of the type itself, so the cast needs no check;
// the same holds for quantity_abs().
PyObject *quantity_neg(PyObject *a)
{
    Quantity *q = reinterpret_cast<Quantity *>(a);
    return quantity_make(-q->value, q->unit);
}

PyObject *quantity_abs(PyObject *a)
{
    Quantity *q = reinterpret_cast<Quantity *>(a);
    return quantity_make(std::fabs(q->value), q->unit);
}

PyObject *quantity_richcompare(PyObject *a, PyObject *b, int op)
{
    if (!is_quantity(a) || !is_quantity(b))
        Py_RETURN_NOTIMPLEMENTED;
    Quantity *x = reinterpret_cast<Quantity *>(a), *y = reinterpret_cast<Quantity *>(b);
    bool same = x->unit->dimension->word == y->unit->dimension->word;
    // Both sides are brought to base units, so 1 km and 1000 m both become 1000. For different
    // dimensions the products mean nothing, and the code below uses them only when same is true.
    double p = x->value * x->unit->scale, q = y->value * y->unit->scale;
    if (op == Py_EQ || op == Py_NE) {
        // The tolerance is relative, about 1e-6 at 1000. The floor of 1e-15 keeps it at 1e-24 or
        // more, so 0 equals 1e-25. Quantities of different dimensions are simply unequal.
        bool eq = same && std::fabs(p - q) <= std::fmax(std::fmax(std::fabs(p), std::fabs(q)), 1e-15) * 1e-9;
        return PyBool_FromLong(op == Py_EQ ? eq : !eq);
    }
    // Unlike equality, ordering across dimensions raises. The comparisons that follow are exact
    // and use no tolerance.
    if (!same)
        return dimension_error("Cannot combine %R with %R", x->unit, y->unit);
    bool r = op == Py_LT ? p < q : op == Py_LE ? p <= q : op == Py_GT ? p > q : p >= q;
    return PyBool_FromLong(r);
}

PyMemberDef quantity_members[] = {
    {"value", T_DOUBLE, offsetof(Quantity, value), READONLY, nullptr},
    {"unit", T_OBJECT, offsetof(Quantity, unit), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef quantity_methods[] = {
    {"to", reinterpret_cast<PyCFunction>(quantity_to), METH_O, "Convert to target unit."},
    {"__format__", reinterpret_cast<PyCFunction>(quantity_format), METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyNumberMethods quantity_as_number = {};

// The size of -1 says that the module keeps its state in globals, here the types, the caches and
// DimensionError, and so has no separate state per interpreter.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_dimcore", "nemra's accelerated physical units.", -1,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__dimcore(void)
{
    // All slots must be set before PyType_Ready, which reads them and fills in inherited ones,
    // such as the tp_free that the dealloc functions call.
    dim_as_number.nb_multiply = dim_mul;
    dim_as_number.nb_true_divide = dim_div;
    dim_as_number.nb_power = dim_pow;
    DimType.tp_name = "nemra._dimcore.Dimension";
    DimType.tp_basicsize = sizeof(Dim);
    DimType.tp_dealloc = reinterpret_cast<destructor>(dim_dealloc);
    DimType.tp_repr = reinterpret_cast<reprfunc>(dim_repr);
    DimType.tp_as_number = &dim_as_number;
    DimType.tp_hash = reinterpret_cast<hashfunc>(dim_hash);
    DimType.tp_flags = Py_TPFLAGS_DEFAULT;
    DimType.tp_doc = "Physical dimension with packed exponents.";
    DimType.tp_richcompare = dim_richcompare;
    DimType.tp_getset = dim_getset;
    DimType.tp_new = dim_new;

    unit_as_number.nb_multiply = unit_mul;
    unit_as_number.nb_true_divide = unit_div;
    unit_as_number.nb_power = unit_pow;
    UnitType.tp_name = "nemra._dimcore.Unit";
    UnitType.tp_basicsize = sizeof(Unit);
    UnitType.tp_dealloc = reinterpret_cast<destructor>(unit_dealloc);
    UnitType.tp_repr = reinterpret_cast<reprfunc>(unit_repr);
    UnitType.tp_as_number = &unit_as_number;
    UnitType.tp_hash = reinterpret_cast<hashfunc>(unit_hash);
    UnitType.tp_flags = Py_TPFLAGS_DEFAULT;
    UnitType.tp_doc = "Physical unit with dimension and scale.";
    UnitType.tp_richcompare = unit_richcompare;
    UnitType.tp_members = unit_members;
    UnitType.tp_new = unit_new;

    quantity_as_number.nb_add = quantity_add;
    quantity_as_number.nb_subtract = quantity_sub;
    quantity_as_number.nb_multiply = quantity_mul;
    quantity_as_number.nb_true_divide = quantity_div;
    quantity_as_number.nb_power = quantity_pow;
    quantity_as_number.nb_negative = quantity_neg;
    quantity_as_number.nb_absolute = quantity_abs;
    QuantityType.tp_name = "nemra._dimcore.Quantity";
    QuantityType.tp_basicsize = sizeof(Quantity);
    QuantityType.tp_dealloc = reinterpret_cast<destructor>(quantity_dealloc);
    QuantityType.tp_repr = reinterpret_cast<reprfunc>(quantity_repr);
    QuantityType.tp_as_number = &quantity_as_number;
    // Makes hash() raise TypeError, so a quantity cannot be a dict key or a set member.
    QuantityType.tp_hash = PyObject_HashNotImplemented;
    QuantityType.tp_flags = Py_TPFLAGS_DEFAULT;
    QuantityType.tp_doc = "Numeric value with physical unit.";
    QuantityType.tp_richcompare = quantity_richcompare;
    QuantityType.tp_members = quantity_members;
    QuantityType.tp_methods = quantity_methods;
    QuantityType.tp_new = quantity_new;

    if (PyType_Ready(&DimType) < 0 || PyType_Ready(&UnitType) < 0 || PyType_Ready(&QuantityType) < 0)
        return nullptr;
    PyObject *m = PyModule_Create(&module_def);
    if (!m)
        return nullptr;
    // The class is kept if initialisation runs again, so handlers that hold the earlier
    // DimensionError still match.
    if (!DimensionError) {
        DimensionError = PyErr_NewException("nemra._dimcore.DimensionError", PyExc_TypeError, nullptr);
        if (!DimensionError) {
            Py_DECREF(m);
            return nullptr;
        }
    }
    struct {
        const char *name;
        PyObject *obj;
    } attrs[] = {
        {"DimensionError", DimensionError},
        {"Dimension", reinterpret_cast<PyObject *>(&DimType)},
        {"Unit", reinterpret_cast<PyObject *>(&UnitType)},
        {"Quantity", reinterpret_cast<PyObject *>(&QuantityType)},
    };
    // PyModule_AddObjectRef does not take over the caller's reference, so the global
    // DimensionError stays valid and a failure only has to release the module.
    for (auto &a : attrs)
        if (PyModule_AddObjectRef(m, a.name, a.obj) < 0) {
            Py_DECREF(m);
            return nullptr;
        }
    // Drops whatever an earlier initialisation left in the caches; on the first one they are
    // already empty.
    clear_caches();
    return m;
}
