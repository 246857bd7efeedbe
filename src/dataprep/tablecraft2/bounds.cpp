#include "bounds.hpp"
#include "objectkinds.hpp"
#include "column_data.hpp"
#include "kernels.hpp"
#include "text_kernels.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace tablecraft2::bounds {
namespace {

// A number: its magnitude (that of 1 for 0, so that a number is never taken
// for none), and the integer itself when it is one.
void number(Extent& e, double value, bool integer) {
    const double a = std::fabs(value);
    if (std::isnan(a)) return;
    // an infinite float is as large as floats go (what works on it stays a float)
    e.mag = std::max(e.mag, std::isinf(a) ? kFloatMag : a > 0 ? std::log10(a) : 0.0);
    if (integer) {
        e.low = e.ints ? std::min(e.low, value) : value;
        e.ints = true;
        e.top = std::max(e.top, value);
        e.form = std::max(e.form, digits_form(a > 0 ? std::log10(a) : 0));
    } else {
        e.form = std::max(e.form, kFloatForm);
    }
    e.cased = std::max(e.cased, e.form);
}

void host_int(Extent& e, PyObject* v) {
    double d = PyLong_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) {  // beyond a double: its digits from its bits
        PyErr_Clear();
        const double mag = log10_abs(v);
        e.mag = std::max(e.mag, mag);
        // (an integer above every double is above the largest one)
        e.low = Py_SIZE(v) < 0 ? kNone : e.ints ? std::min(e.low, std::numeric_limits<double>::max())
                                                : std::numeric_limits<double>::max();
        e.ints = true;
        if (Py_SIZE(v) > 0) e.top = kAll;
        e.form = std::max(e.form, digits_form(mag));
        e.cased = std::max(e.cased, e.form);
        return;
    }
    number(e, d, true);
}

// The decimal logarithm of the size of a number whose float is infinite or
// overflows: a Decimal's from its exponent, a Fraction's from its numerator
// and denominator; an infinite value as the largest float (what works on it
// keeps it infinite or refuses it); anything else that overflows a float,
// unbounded.
double beyond_float(PyObject* v, bool overflowed) {
    py::handle n(v);
    try {
        if (py::hasattr(n, "adjusted") && py::hasattr(n, "is_finite")) {  // Decimal
            if (!tc::truthy(n.attr("is_finite")())) return kFloatMag;
            return py::cast<double>(n.attr("adjusted")()) + 1;  // |n| < 10 ** (adjusted + 1)
        }
        if (py::hasattr(n, "numerator") && py::hasattr(n, "denominator")) {  // Fraction and other rationals
            py::object num = n.attr("numerator"), den = n.attr("denominator");
            if (PyLong_Check(num.ptr()) && PyLong_Check(den.ptr()) && tc::truthy(den)) {
                return log10_abs(num) - log10_abs(den) + 1;
            }
        }
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
    }
    return overflowed ? kAll : kFloatMag;
}

// A text form that is not a number's: its length and its case-mapped length.
void text_form(Extent& e, PyObject* text) {
    if (!e.forms) return;
    e.form = std::max(e.form, static_cast<double>(tc::chars(text).length));
    e.cased = std::max(e.cased, text::cased_length(text));
}

}  // namespace

Extent Extent::unknown() { return Extent{kAll, kAll, kAll, kAll, kAll, kNone, true, true}; }

void Extent::widen(const Extent& o) {
    len = std::max(len, o.len);
    form = std::max(form, o.form);
    cased = std::max(cased, o.cased);
    mag = std::max(mag, o.mag);
    top = std::max(top, o.top);
    low = !ints ? o.low : !o.ints ? low : std::min(low, o.low);
    ints = ints || o.ints;
}

void Extent::value(PyObject* v) {
    if (v == Py_None) return;
    if (PyUnicode_Check(v)) {
        len = std::max(len, static_cast<double>(tc::chars(v).length));
        text_form(*this, v);
    } else if (PyBool_Check(v)) {
        const double b = v == Py_True ? 1.0 : 0.0;
        low = ints ? std::min(low, b) : b;
        ints = true;
        mag = std::max(mag, 0.0);
        top = std::max(top, v == Py_True ? 1.0 : 0.0);
        form = std::max(form, 5.0);
        cased = std::max(cased, 5.0);
    } else if (PyLong_Check(v)) {
        host_int(*this, v);
    } else if (PyFloat_Check(v)) {
        number(*this, PyFloat_AS_DOUBLE(v), false);
    } else if (PyBytes_Check(v) || PyByteArray_Check(v)) {
        const double n = static_cast<double>(PyBytes_Check(v) ? PyBytes_GET_SIZE(v) : PyByteArray_GET_SIZE(v));
        len = std::max(len, n);
        form = std::max(form, 4 * n + 14);  // repr: every byte escaped, in "bytearray(b'')"
        cased = std::max(cased, form);
    } else {
        if (PyIndex_Check(v)) {  // numpy's integers and the like
            if (PyObject* i = PyNumber_Index(v)) {
                py::object held = py::reinterpret_steal<py::object>(i);
                host_int(*this, i);
                return;
            }
            PyErr_Clear();
        }
        if (tc::pandas_null(tc::lookup("pandas._libs.missing", "checknull"), v)) return;
        if (PyTuple_Check(v) || PyList_Check(v) || PyDict_Check(v) || PyAnySet_Check(v)) {
            len = std::max(len, static_cast<double>(PyObject_Length(v)));
        }
        if (forms && (PyList_CheckExact(v) || PyTuple_CheckExact(v))) {
            // a list cell (an Arrow list column's, read by value): its text
            // bounded item by item, numbers by their longest forms, without
            // making it (a large cell's text could pass the bound itself)
            double n = 4;  // brackets, and a one-item tuple's comma
            PyObject* const* items = PySequence_Fast_ITEMS(v);
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(v); ++i) {
                PyObject* item = items[i];
                if (PyFloat_CheckExact(item)) {
                    n += kFloatForm + 2;
                } else if (PyLong_CheckExact(item)) {
                    n += std::max(2.0, digits_form(log10_abs(item))) + 2;
                } else {
                    PyObject* text = PyObject_Repr(item);
                    if (!text) throw py::error_already_set();
                    n += static_cast<double>(tc::chars(text).length) + 2;
                    Py_DECREF(text);
                }
            }
            form = std::max(form, n);
            cased = std::max(cased, 3 * n);  // case mapping of the items' texts
            return;
        }
        if (forms) {
            PyObject* text = PyObject_Str(v);
            if (!text) throw py::error_already_set();
            py::object held = py::reinterpret_steal<py::object>(text);
            text_form(*this, text);
        }
        if (py::isinstance<py::array>(v)) {
            // an array in a cell (a list column read from Parquet or Arrow):
            // arithmetic on it works element by element, so its elements'
            // texts and numbers are what grows; read row by row the same cell
            // is a list, which repeats and joins as a sequence of its length
            elements(v);
        } else if (PyNumber_Check(v)) {  // numpy's other floats, Decimal, Fraction: their size as floats
            PyObject* f = PyNumber_Float(v);
            double a = 0;
            bool overflowed = false;
            if (f) {
                a = std::fabs(PyFloat_AS_DOUBLE(f));
                Py_DECREF(f);
            } else if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
                PyErr_Clear();
                a = std::numeric_limits<double>::infinity();
                overflowed = true;
            } else {
                PyErr_Clear();
                a = std::numeric_limits<double>::quiet_NaN();
            }
            if (std::isinf(a)) {
                mag = std::max(mag, beyond_float(v, overflowed));
            } else if (!std::isnan(a)) {
                mag = std::max(mag, a > 0 ? std::log10(a) : 0.0);
            }
        }
    }
}

namespace {

// Whether object_values gives x's values (its type and dtype only).
bool holds_objects(py::handle x) {
    if (py::isinstance<py::array>(x)) return py::reinterpret_borrow<py::array>(x).dtype().kind() == 'O';
    if (!is_pandas_series(x)) return false;
    py::object dtype = tc::attr(x, "dtype");
    if (py::isinstance<py::dtype>(dtype)) return py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O';
    return std::string_view(Py_TYPE(dtype.ptr())->tp_name) == "StringDtype" || arrow_text_offsets(dtype) != 0;
}

}  // namespace

py::object object_values(py::handle x) {
    if (!holds_objects(x)) return {};
    if (py::isinstance<py::array>(x)) return py::reinterpret_borrow<py::object>(x);
    if (py::isinstance<py::dtype>(tc::attr(x, "dtype"))) return tc::attr(x, "to_numpy")();
    return tc::attr(x, "to_numpy")(py::arg("dtype") = "object");
}

namespace {

// Whether an operand may hold texts or sequences / host integers at all
// (cheap: types and dtypes only).
bool may_hold_sequences(py::handle x) {
    PyObject* o = x.ptr();
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyTuple_Check(o) || PyList_Check(o)) return true;
    if (py::isinstance<py::array>(x)) {
        const char k = py::reinterpret_borrow<py::array>(x).dtype().kind();
        return k == 'O' || k == 'U' || k == 'S';
    }
    return is_pandas_series(x) && holds_objects(x);
}
bool may_hold_big_ints(py::handle x) {
    return PyLong_Check(x.ptr()) || holds_objects(x);
}
bool may_hold_counts(py::handle x) {
    if (py::isinstance<py::array>(x)) {
        const char k = py::reinterpret_borrow<py::array>(x).dtype().kind();
        return k == 'O' || k == 'i' || k == 'u' || k == 'b';
    }
    if (!is_pandas_series(x)) return PyLong_Check(x.ptr()) || (!PyFloat_Check(x.ptr()) && PyIndex_Check(x.ptr()));
    py::object dtype = tc::attr(x, "dtype");
    if (py::isinstance<py::dtype>(dtype)) {
        const char k = py::reinterpret_borrow<py::dtype>(dtype).kind();
        return k == 'O' || k == 'i' || k == 'u' || k == 'b';
    }
    return tc::truthy(tc::lookup("pandas.api.types", "is_integer_dtype")(dtype));
}

// The objects of a one-dimensional object array (or of any array, raveled).
Extent objects_extent(const py::array& arr, bool forms) {
    Extent e;
    e.forms = forms;
    if (arr.ndim() != 1) {
        for (py::handle v : py::reinterpret_borrow<py::object>(arr).attr("ravel")()) e.value(v.ptr());
        return e;
    }
    PyObject* na = tc::lookup("pandas", "NA").ptr();
    const char* d = static_cast<const char*>(arr.data());
    const auto n = static_cast<size_t>(arr.size());
    for (size_t i = 0; i < n; ++i) {
        PyObject* v = *reinterpret_cast<PyObject* const*>(d + static_cast<Py_ssize_t>(i) * arr.strides(0));
        if (i + text::kAhead < n) {
            text::prefetch_text(*reinterpret_cast<PyObject* const*>(
                d + static_cast<Py_ssize_t>(i + text::kAhead) * arr.strides(0)));
        }
        if (v != na) e.value(v);
    }
    return e;
}

// A numpy array of any dtype.
Extent array_extent(const py::array& arr, bool forms) {
    Extent e;
    const char k = arr.dtype().kind();
    if (k == 'O') return objects_extent(arr, forms);
    if (arr.size() == 0) return e;
    py::object np = numpy();
    py::object a = py::reinterpret_borrow<py::object>(arr);
    if (k == 'U' || k == 'S') {
        // fixed width: every text as long as the widest
        const double width = static_cast<double>(arr.itemsize()) / (k == 'U' ? 4 : 1);
        e.len = width;
        e.form = k == 'U' ? width : 4 * width + 3;
        e.cased = k == 'U' ? 3 * width : e.form;
    } else if (k == 'b') {
        e.value(tc::truthy(np.attr("any")(a)) ? Py_True : Py_False);
    } else if (k == 'i' || k == 'u') {
        e.value(np.attr("max")(a).ptr());
        e.value(np.attr("min")(a).ptr());
    } else if (k == 'f') {
        py::object largest = np.attr("fmax").attr("reduce")(np.attr("absolute")(a), py::arg("axis") = py::none());
        number(e, py::cast<double>(largest), false);
    } else {
        e.form = e.cased = kFixedForm;
    }
    return e;
}

}  // namespace

void Extent::elements(py::handle array) {
    // arrays of arrays (nested lists) as deep as data may make them; deeper
    // ones (or an array that holds itself) are taken as anything at all
    constexpr int kMostNesting = 64;
    thread_local int depth = 0;
    Extent in = Extent::unknown();
    if (depth < kMostNesting) {
        ++depth;
        struct Out {
            ~Out() { --depth; }
        } out;
        in = array_extent(py::reinterpret_borrow<py::array>(array), forms);
    }
    const py::array arr = py::reinterpret_borrow<py::array>(array);
    if (arr.ndim() > 0) len = std::max(len, static_cast<double>(arr.shape(0)));
    len = std::max(len, in.len);
    mag = std::max(mag, in.mag);
    top = std::max(top, in.top);
    low = !ints ? in.low : !in.ints ? low : std::min(low, in.low);
    ints = ints || in.ints;
}

Extent dtype_extent(py::handle dtype) {
    Extent e;
    py::object kind = py::getattr(dtype, "kind", py::none());
    const std::string k = PyUnicode_Check(kind.ptr()) ? std::string(tc::utf8(kind)) : std::string();
    if (k == "b") {
        e.value(Py_True);
    } else if (k == "i" || k == "u") {
        // any width up to 64 bits
        e.ints = true;
        e.top = 18446744073709551615.0;
        e.mag = std::log10(e.top);
        e.form = e.cased = digits_form(e.mag);
    } else if (k == "f") {
        e.mag = kFloatMag;
        e.form = e.cased = kFloatForm;
    } else if (k == "c" || k == "M" || k == "m") {
        e.form = e.cased = kFixedForm;
    } else {
        return Extent::unknown();
    }
    return e;
}

Extent extent_of(py::handle x, bool forms) {
    if (py::isinstance<py::array>(x)) return array_extent(py::reinterpret_borrow<py::array>(x), forms);
    if (!is_pandas_series(x)) {
        Extent e;
        e.forms = forms;
        e.value(x.ptr());
        return e;
    }
    py::object dtype = tc::attr(x, "dtype");
    if (py::isinstance<py::dtype>(dtype)) {
        return array_extent(py::reinterpret_borrow<py::array>(tc::attr(x, "to_numpy")()), forms);
    }
    if (std::strcmp(Py_TYPE(dtype.ptr())->tp_name, "CategoricalDtype") == 0) {
        // the categories: what the column's values are made of
        return extent_of(tc::attr(tc::attr(tc::attr(x, "cat"), "categories"), "to_numpy")(), forms);
    }
    py::object kind = py::getattr(dtype, "kind", py::none());
    const std::string k = PyUnicode_Check(kind.ptr()) ? std::string(tc::utf8(kind)) : std::string();
    if (k == "b" || k == "i" || k == "u" || k == "f") {
        // nullable and Arrow numbers: their largest and smallest values, missing ones skipped
        Extent e;
        e.value(tc::attr(x, "max")().ptr());
        e.value(tc::attr(x, "min")().ptr());
        if (k == "f") e.ints = false;
        return e;
    }
    if (k == "M" || k == "m") return dtype_extent(dtype);
    // texts of every storage and any other values, one by one as the host
    // objects the per-row road and the text forms read (a list cell a list)
    return array_extent(py::reinterpret_borrow<py::array>(row_values(x)), forms);
}

namespace {

[[noreturn]] void too_long(const char* op) {
    tc::raise(PyExc_ValueError, std::string("The result of ") + op + " would be longer than 100000000 characters");
}

}  // namespace

void check_log10(double log10, const char* what) {
    if (std::isnan(log10) || std::floor(log10) + 1 > kMaxDigits) {
        tc::raise(PyExc_ValueError, std::string(what) + " result would have more than 1000000 digits");
    }
}

double log10_abs(py::handle n) {
    int overflow = 0;
    const long long small = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow) return small == 0 ? kNone : std::log10(std::fabs(static_cast<double>(small)));
    return py::cast<double>(stdlib("math", "log10")(py::handle(checked(PyNumber_Absolute(n.ptr())))));
}

double log10_factorial(py::handle n) {
    const double d = PyLong_AsDouble(n.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::numeric_limits<double>::infinity();
    }
    return d < 2 ? 0 : std::lgamma(d + 1) / std::log(10.0);
}

namespace {

[[noreturn]] void int64_overflow(const char* name) {
    tc::raise(PyExc_OverflowError, std::string(name) + " result does not fit in a 64-bit integer");
}

// (a nullable array that a function handed back, INT's of a nullable column
// say, is a column too: its values must take the guards as a series' do)
bool is_column(py::handle x) { return is_pandas_series(x) || py::isinstance<py::array>(x) || is_masked_array(x); }

// Host integers (and missing values) held as objects: a pandas object column
// or a function's bare object array of one dimension (IF's of branches of
// different kinds); one of missing values alone is one (a Dask partition of
// an integer object column may hold nothing else), its cells missing integers.
// A bare array's missing cell is pandas' missing value alone (None is the
// host's None there, which each row's integers refuse beside a number), and
// one of missing values alone is of no kind (a function of texts takes it).
bool object_integers(py::handle x) {
    if (!is_pandas_series(x)) {
        if (!py::isinstance<py::array>(x) || bare_values(x) != 1) return false;
        auto values = py::reinterpret_borrow<py::array>(x);
        if (values.dtype().kind() != 'O') return false;
        PyObject* na = pandas().attr("NA").ptr();
        const char* cell = static_cast<const char*>(values.data());
        bool integers = false;
        for (py::ssize_t i = 0; i < values.size(); ++i, cell += values.strides(0)) {
            PyObject* v = *reinterpret_cast<PyObject* const*>(cell);
            if (v == na) continue;
            if (!PyLong_Check(v) || PyBool_Check(v)) return false;
            integers = true;
        }
        return integers;
    }
    py::object dtype = tc::attr(x, "dtype");
    if (!py::isinstance<py::dtype>(dtype) || py::reinterpret_borrow<py::dtype>(dtype).kind() != 'O' || py::len(x) == 0) {
        return false;
    }
    py::object kind = tc::lookup("pandas.api.types", "infer_dtype")(x, py::arg("skipna") = true);
    return kind.equal(py::str("integer")) || kind.equal(py::str("empty"));
}

// The categories of a category dtype whose categories are integers (of a
// fixed width, host integers of an object index, or none at all); none for
// any other dtype.
py::object integer_categories(py::handle dtype) {
    if (py::isinstance<py::dtype>(dtype) || !py::isinstance(dtype, tc::lookup("pandas", "CategoricalDtype"))) {
        return {};
    }
    py::object cats = tc::attr(dtype, "categories");
    py::object kind = py::getattr(tc::attr(cats, "dtype"), "kind", py::none());
    // no category at all: a column of missing values only
    if (kind.equal(py::str("i")) || kind.equal(py::str("u")) || py::len(cats) == 0) return cats;
    // host integers beyond one fixed width (negative ones beside ones of 2 ** 63 and more)
    if (kind.equal(py::str("O")) &&
        tc::lookup("pandas.api.types", "infer_dtype")(cats, py::arg("skipna") = true).equal(py::str("integer"))) {
        return cats;
    }
    return {};
}

}  // namespace

py::object int64_operand(py::handle x, const char* name) {
    if (PyLong_Check(x.ptr())) return py::reinterpret_borrow<py::object>(x);
    if (!is_column(x)) return checked(PyNumber_Index(x.ptr()));
    py::object dtype = tc::attr(x, "dtype");
    if (object_integers(x)) {
        // host integers held as objects, as int64 (nullable where one is
        // missing); a bare array stays a bare array of them
        const bool bare = !is_pandas_series(x);
        py::object column = bare ? bare_column(x, py::none()) : py::reinterpret_borrow<py::object>(x);
        const bool missing = tc::truthy(tc::attr(tc::attr(column, "isna")(), "any")());
        py::object held;
        try {
            held = tc::attr(column, "astype")(missing ? "Int64" : "int64");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OverflowError) && !e.matches(PyExc_TypeError)) throw;
            int64_overflow(name);
        }
        if (bare) held = missing ? tc::attr(held, "array") : tc::attr(held, "to_numpy")();
        return int64_operand(held, name);
    }
    if (py::object cats = integer_categories(dtype)) {
        // a category column by its values, exactly (nullable where one is missing)
        py::object np = numpy();
        py::object codes = tc::attr(tc::attr(tc::attr(x, "cat"), "codes"), "to_numpy")();
        py::object mask = np.attr("less")(codes, 0);
        if (py::object(tc::attr(tc::attr(cats, "dtype"), "kind")).equal(py::str("O"))) {
            // host integers: as an object column of them, missing cells None
            py::object values = tc::attr(np.attr("asarray")(cats, py::arg("dtype") = "object"), "take")(
                np.attr("where")(mask, 0, codes));
            values[mask] = py::none();
            return int64_operand(series_like(values, x), name);
        }
        py::object known = tc::attr(cats, "to_numpy")(py::arg("dtype") = py::len(cats) ? tc::attr(cats, "dtype") : py::object(py::str("int64")));
        py::object values = py::len(cats) ? tc::attr(known, "take")(np.attr("where")(mask, 0, codes))
                                          : np.attr("zeros")(py::len(x), py::arg("dtype") = "int64");
        py::object array = tc::truthy(np.attr("any")(mask)) ? tc::lookup("pandas.arrays", "IntegerArray")(values, mask) : values;
        return int64_operand(series_like(array, x), name);
    }
    const bool plain = py::isinstance<py::dtype>(dtype);
    if (plain && py::reinterpret_borrow<py::dtype>(dtype).kind() == 'i' &&
        py::reinterpret_borrow<py::dtype>(dtype).itemsize() == 8) {
        return py::reinterpret_borrow<py::object>(x);
    }
    if (!plain && coldata::data_of(x, "i") && tc::attr(dtype, "itemsize").cast<int>() == 8) {
        return py::reinterpret_borrow<py::object>(x);  // pandas' Int64
    }
    if (py::len(x) > 0 && tc::attr(dtype, "kind").equal(py::str("u"))) {
        py::object largest = tc::attr(x, "max")();
        if (PyIndex_Check(largest.ptr())) {
            py::int_ top(checked(PyNumber_Index(largest.ptr())));
            if (tc::truthy(top.attr("__ge__")(py::int_(INT64_MAX)))) {
                if (!top.equal(py::int_(INT64_MAX))) int64_overflow(name);
            }
        }
    }
    if (plain) return tc::attr(x, "astype")("int64");
    if (is_pandas_series(x) && is_masked_array(tc::attr(x, "array"))) return tc::attr(x, "astype")("Int64");
    // pandas' own conversion of an Arrow column passes through floats: the
    // values and the mask are taken apart, exactly (attrs and flags kept)
    py::object values = tc::attr(x, "to_numpy")(py::arg("dtype") = "int64", py::arg("na_value") = 0);
    py::object mask = numpy().attr("asarray")(tc::attr(x, "isna")(), py::arg("dtype") = "bool");
    py::object array = tc::lookup("pandas.arrays", "IntegerArray")(values, mask);
    return is_pandas_series(x) ? tc::attr(series_like(array, x), "__finalize__")(x) : array;
}

namespace {

PyObject* int_op(char op, PyObject* a, PyObject* b) {
    switch (op) {
        case '+': return PyNumber_Add(a, b);
        case '-': return PyNumber_Subtract(a, b);
        case '*': return PyNumber_Multiply(a, b);
        case '/': return PyNumber_FloorDivide(a, b);
        case '%': return PyNumber_Remainder(a, b);
        case 'p': return PyNumber_Power(a, b, Py_None);
        case 'n': return PyNumber_Negative(a);
        case '&': return PyNumber_And(a, b);
        case '|': return PyNumber_Or(a, b);
        case '^': return PyNumber_Xor(a, b);
        case '~': return PyNumber_Invert(a);
        case '<': return PyNumber_Lshift(a, b);
        case '>': return PyNumber_Rshift(a, b);
        case 'g': {
            TC_STD(gcd, "math", "gcd");
            PyObject* args[] = {a, b};
            return PyObject_Vectorcall(gcd, args, 2, nullptr);
        }
        case 'l': {
            TC_STD(lcm, "math", "lcm");
            PyObject* args[] = {a, b};
            return PyObject_Vectorcall(lcm, args, 2, nullptr);
        }
        case 'R': {  // a to b (<= 0) decimal places, ties to even
            try {
                return round_int(a, b).release().ptr();
            } catch (py::error_already_set& e) {
                e.restore();
                return nullptr;
            }
        }
        case 'T': {  // a cut toward zero to b (<= 0) decimal places
            py::object m = py::reinterpret_steal<py::object>(PyNumber_Negative(b));
            if (m) m = py::reinterpret_steal<py::object>(PyNumber_Power(py::int_(10).ptr(), m.ptr(), Py_None));
            py::object size = m ? py::reinterpret_steal<py::object>(PyNumber_Absolute(a)) : py::object();
            py::object q = size ? py::reinterpret_steal<py::object>(PyNumber_FloorDivide(size.ptr(), m.ptr())) : py::object();
            if (q) q = py::reinterpret_steal<py::object>(PyNumber_Multiply(q.ptr(), m.ptr()));
            if (!q) return nullptr;
            return Py_SIZE(a) < 0 ? PyNumber_Negative(q.ptr()) : q.release().ptr();
        }
        default: return PyNumber_Absolute(a);
    }
}

bool is_zero(PyObject* v) {
    if (!PyLong_Check(v)) return false;
    const int r = PyObject_Not(v);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// What a zero divisor gives an int64 column: inf / -inf for a floor
// division (NaN for 0 // 0), NaN for a remainder.
double zero_divisor_value(char op, PyObject* x) {
    const int sign = Py_SIZE(x) > 0 ? 1 : Py_SIZE(x) < 0 ? -1 : 0;
    if (op == '%' || sign == 0) return std::numeric_limits<double>::quiet_NaN();
    return sign * std::numeric_limits<double>::infinity();
}

// Whether x << y (op '<') or x ** y ('p') of host integers leaves int64 by
// its count alone (x not 0, or not -1, 0 or 1 for a power; y of 64 or more),
// worked out without shifting or multiplying: the host would build the whole
// number first.
bool count_beyond_int64(char op, PyObject* x, PyObject* y) {
    if ((op != '<' && op != 'p') || !PyLong_Check(x) || !PyLong_Check(y) || Py_SIZE(y) <= 0) return false;
    if (op == '<' && is_zero(x)) return false;
    if (op == 'p') {
        int overflow = 0;
        const long long base = PyLong_AsLongLongAndOverflow(x, &overflow);
        if (overflow == 0 && base >= -1 && base <= 1) return false;
    }
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(y, &overflow);
    return overflow > 0 || count >= 64;
}

// A column's values as a list of host values, numpy's integers (an object
// column may hold them beside host integers) as host integers; nothing for
// an operand that is no column.
py::object host_values(py::handle x) {
    if (!is_column(x)) return {};
    py::object listed = tc::attr(x, "tolist")();
    if (!PyList_Check(listed.ptr())) return listed;
    py::object integer = numpy().attr("integer");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.ptr()); ++i) {
        PyObject* v = PyList_GET_ITEM(listed.ptr(), i);
        if (PyLong_Check(v) || PyFloat_Check(v) || v == Py_None) continue;
        const int numpy_int = PyObject_IsInstance(v, integer.ptr());
        if (numpy_int < 0) throw py::error_already_set();
        if (numpy_int) PyList_SetItem(listed.ptr(), i, checked(PyNumber_Index(v)).release().ptr());
    }
    return listed;
}

// Each row's result worked out exactly (host integers) and checked against
// int64, for operands the kernel does not take (bare arrays, columns on other
// labels, which pandas aligns by position here when their lengths agree).
void check_rows(char op, const char* name, py::handle a, py::handle b) {
    py::object va = host_values(a), vb = b ? host_values(b) : py::object();
    const Py_ssize_t n = va ? PyList_GET_SIZE(va.ptr()) : vb ? PyList_GET_SIZE(vb.ptr()) : 0;
    if ((va && PyList_GET_SIZE(va.ptr()) != n) || (vb && PyList_GET_SIZE(vb.ptr()) != n)) return;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* x = va ? PyList_GET_ITEM(va.ptr(), i) : a.ptr();
        PyObject* y = !b ? Py_None : vb ? PyList_GET_ITEM(vb.ptr(), i) : b.ptr();
        if (!PyLong_Check(x) || (b && !PyLong_Check(y))) continue;  // a missing value
        if (op == 'p' && Py_SIZE(y) < 0) continue;                  // a float
        if ((op == '/' || op == '%') && is_zero(y)) continue;
        if (count_beyond_int64(op, x, y)) int64_overflow(name);
        py::object r = checked(int_op(op, x, y));
        if (!PyLong_Check(r.ptr())) continue;
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(r.ptr(), &overflow);
        if (overflow) int64_overflow(name);
    }
}

}  // namespace

py::object exact_rows(char op, const char* name, const std::vector<py::handle>& operands) {
    const size_t k = operands.size();
    std::vector<py::object> values(k);
    Py_ssize_t n = 0;
    py::handle like;
    for (size_t j = 0; j < k; ++j) {
        values[j] = host_values(operands[j]);
        if (!values[j]) continue;
        if (!like && is_pandas_series(operands[j])) like = operands[j];
        const Py_ssize_t rows = PyList_GET_SIZE(values[j].ptr());
        if (n && rows != n) int64_overflow(name);
        n = rows;
    }
    auto at = [&](size_t j, Py_ssize_t i) {
        return values[j] ? PyList_GET_ITEM(values[j].ptr(), i) : operands[j].ptr();
    };
    PyObject* na = pandas().attr("NA").ptr();
    py::array_t<int64_t> out(n);
    py::array_t<bool> mask(n);
    std::vector<std::optional<double>> by_zero;  // rows divided by zero, when any is
    bool any_missing = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        bool missing = false, na_row = false;
        for (size_t j = 0; j < k; ++j) {
            missing = missing || !PyLong_Check(at(j, i));
            na_row = na_row || at(j, i) == na;
        }
        out.mutable_data()[i] = 0;
        py::object r;
        if (missing && op == 'p' && k == 2 && na_row) {
            // pandas' NA to the power 0, and 1 to its power, are 1 as in each row
            r = checked(PyNumber_Power(at(0, i), at(1, i), Py_None));
            missing = !PyLong_Check(r.ptr());
        }
        mask.mutable_data()[i] = missing;
        any_missing = any_missing || missing;
        if (missing) continue;
        if (!r && (op == '/' || op == '%') && k == 2 && is_zero(at(1, i))) {
            by_zero.resize(static_cast<size_t>(n));
            by_zero[static_cast<size_t>(i)] = zero_divisor_value(op, at(0, i));
            continue;
        }
        if (!r) {
            // left to right, as each row's operators (and SUM and PRODUCT) take them
            r = k == 1 ? checked(int_op(op, at(0, i), nullptr)) : py::reinterpret_borrow<py::object>(at(0, i));
            for (size_t j = 1; j < k; ++j) {
                if (count_beyond_int64(op, r.ptr(), at(j, i))) int64_overflow(name);
                r = checked(int_op(op, r.ptr(), at(j, i)));
            }
        }
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(r.ptr(), &overflow);
        if (overflow) int64_overflow(name);
        out.mutable_data()[i] = v;
    }
    py::object result;
    if (!by_zero.empty()) {
        // as an int64 column gives it: every row in floats
        py::array_t<double> floats(n);
        for (Py_ssize_t i = 0; i < n; ++i) {
            const auto& z = by_zero[static_cast<size_t>(i)];
            floats.mutable_data()[i] = z ? *z : static_cast<double>(out.data()[i]);
        }
        result = any_missing ? tc::lookup("pandas.arrays", "FloatingArray")(floats, mask) : py::object(floats);
    } else {
        result = any_missing ? tc::lookup("pandas.arrays", "IntegerArray")(out, mask) : py::object(out);
    }
    return like ? series_like(result, like) : result;
}

namespace {

// An int64 operand's values (a missing value as `fill`), its missing rows
// joined into `mask`; a host integer as it is.
py::object plain_int64(py::handle v, long fill, py::object& mask) {
    if (!is_column(v)) return py::reinterpret_borrow<py::object>(v);
    py::object array = is_pandas_series(v) ? tc::attr(v, "array") : py::reinterpret_borrow<py::object>(v);
    if (!is_masked_array(array)) return is_pandas_series(v) ? tc::attr(v, "to_numpy")() : py::reinterpret_borrow<py::object>(v);
    py::object missing = numpy().attr("asarray")(tc::attr(array, "isna")());
    mask = mask ? numpy().attr("logical_or")(mask, missing) : missing;
    return tc::attr(array, "to_numpy")(py::arg("dtype") = "int64", py::arg("na_value") = fill);
}

}  // namespace

// Two columns on other labels, as pandas aligns them before it works them
// out: each on the labels of both (its outer join), a label one lacks a
// missing value of that column's own nullable form, so that no integer
// passes through floats on the way. Other operands stay as they are.
void align_labels(py::object& a, py::object& b) {
    if (!a || !b || !is_pandas_series(a) || !is_pandas_series(b)) return;
    py::object ia = tc::attr(a, "index"), ib = tc::attr(b, "index");
    if (tc::truthy(tc::attr(ia, "equals")(ib))) return;
    py::tuple joined = tc::attr(ia, "join")(ib, py::arg("how") = "outer", py::arg("return_indexers") = true);
    py::object index = joined[0];
    py::object np = numpy(), series = pandas().attr("Series");
    auto on_labels = [&](const py::object& x, py::handle indexer) {
        py::object values = tc::attr(x, "array");
        if (!indexer.is_none()) {
            const bool gaps = tc::truthy(np.attr("any")(np.attr("less")(indexer, 0)));
            py::object dtype = tc::attr(x, "dtype");
            const char kind = py::isinstance<py::dtype>(dtype) ? py::reinterpret_borrow<py::dtype>(dtype).kind() : 0;
            if (gaps && kind && std::strchr("iubf", kind)) {
                // its nullable form, a NaN among floats still a value
                const char* form = kind == 'f' ? "FloatingArray" : kind == 'b' ? "BooleanArray" : "IntegerArray";
                py::object held = tc::attr(x, "to_numpy")();
                values = tc::lookup("pandas.arrays", form)(held, np.attr("zeros")(py::len(held), py::arg("dtype") = "bool"));
            }
            values = tc::attr(values, "take")(indexer, py::arg("allow_fill") = gaps);
        }
        py::object out = series(values, py::arg("index") = index, py::arg("name") = tc::attr(x, "name"),
                                py::arg("copy") = false);
        return py::object(tc::attr(out, "__finalize__")(x));
    };
    a = on_labels(a, joined[1]);
    b = on_labels(b, joined[2]);
}

namespace {

// A result of a and b's rows on the labels of the column among them (none: as
// it is), attrs and flags as pandas carries them over, and the name both share.
py::object on_labels_of(const py::object& result, py::handle a, py::handle b) {
    py::handle like = is_pandas_series(a) ? a : is_pandas_series(b) ? b : py::handle();
    if (!like) return result;
    py::object out = tc::attr(series_like(result, like), "__finalize__")(like);
    if (is_pandas_series(a) && is_pandas_series(b)) {
        if (auto labels = kernels::shared_labels(a, b)) py::setattr(out, "name", labels->name);
    }
    return out;
}

}  // namespace

py::object int_divide(char op, py::handle a, py::handle b) {
    if (is_pandas_series(a) && is_pandas_series(b) &&
        !tc::truthy(tc::attr(tc::attr(a, "index"), "equals")(tc::attr(b, "index")))) {
        return checked(int_op(op, a.ptr(), b.ptr()));  // pandas aligns the labels first
    }
    py::object mask;
    py::object x = plain_int64(a, 0, mask), y = plain_int64(b, 1, mask);
    // a row missing on either side divides by nothing: its divisor is no zero
    if (mask && (is_column(y) || is_zero(y.ptr()))) y = numpy().attr("where")(mask, 1, y);
    // and a column without rows has nothing divided by zero: int64 stays
    if (!is_column(y) && is_zero(y.ptr()) && is_column(x) && py::len(x) == 0) y = py::int_(1);
    // an int64 Series' own meaning, on the values of every storage
    py::object series = pandas().attr("Series");
    auto as_series = [&](py::object v) { return is_column(v) ? series(v, py::arg("copy") = false) : v; };
    py::object r = checked(int_op(op, as_series(x).ptr(), as_series(y).ptr()));
    py::object values = tc::attr(r, "to_numpy")();
    py::object result = values;
    if (mask) {
        const bool floats = py::reinterpret_borrow<py::array>(values).dtype().kind() == 'f';
        result = tc::lookup("pandas.arrays", floats ? "FloatingArray" : "IntegerArray")(values, mask);
    }
    return on_labels_of(result, a, b);
}


namespace {

// The storage of a column of texts that pandas' + adds only to itself: "" for
// none (numbers, object columns, anything else); "cells" for the ones it adds
// to nothing (Arrow large_string and dictionary texts, categories of texts).
std::string text_storage(py::handle x) {
    if (!is_pandas_series(x)) return "";
    py::object dtype = tc::attr(x, "dtype");
    const char* kind = Py_TYPE(dtype.ptr())->tp_name;
    if (std::strcmp(kind, "CategoricalDtype") == 0) {
        // categories of texts, or none at all (every cell missing)
        py::object categories = tc::attr(dtype, "categories");
        return py::len(categories) == 0 || tc::attr(categories, "inferred_type").equal(py::str("string")) ? "cells" : "";
    }
    if (std::strcmp(kind, "ArrowDtype") == 0) {
        const int offsets = arrow_text_offsets(dtype);
        if (offsets == 32) return py::str(dtype);
        return offsets || tc::truthy(tc::lookup("pyarrow.types", "is_dictionary")(tc::attr(dtype, "pyarrow_dtype")))
                   ? "cells" : "";
    }
    return std::strcmp(kind, "StringDtype") == 0 ? std::string(py::str(dtype)) : "";
}

// Whether x is a column of a text storage that pandas computes itself ("string",
// Arrow's string): it holds its missing values as a column of its texts does,
// gaps alone too, and its own operations give them (a Dask partition of its
// gaps alone gives them as the other partitions' texts' gaps are given).
bool own_text_storage(py::handle x) {
    const std::string storage = text_storage(x);
    return !storage.empty() && storage != "cells";
}

// A column as the object cells the row-wise road has (any other value as it is).
py::object as_cells(py::handle x) {
    if (!is_pandas_series(x)) return py::reinterpret_borrow<py::object>(x);
    // held as objects: pandas would read a column of NaT alone as dates
    return pandas().attr("Series")(row_values(x), py::arg("index") = tc::attr(x, "index"),
                                   py::arg("name") = tc::attr(x, "name"), py::arg("dtype") = "object");
}

// Whether a missing cell is a NaN the host computes with: a float's or a
// complex number's, never a missing value of its own.
bool host_nan(PyObject* v) { return PyFloat_Check(v) || PyComplex_Check(v); }

// An object column whose missing cells pandas' operators would compute (a
// Decimal's NaN repeated or added is a Decimal) with those cells as pandas'
// NA, the missing value each row gives there; None and NaN (a float's or a
// complex number's, which the host computes with), and any other column as
// they are.
py::object missing_cells_as_na(py::handle x) {
    if (!is_pandas_series(x) || !tc::attr(tc::attr(x, "dtype"), "kind").equal(py::str("O"))) {
        return py::reinterpret_borrow<py::object>(x);
    }
    // (a storage of kind "O" need not hand over objects: a category gives its values' own array)
    py::object held = tc::attr(x, "to_numpy")();
    if (!py::isinstance<py::array>(held) || py::reinterpret_borrow<py::array>(held).dtype().kind() != 'O') {
        return py::reinterpret_borrow<py::object>(x);
    }
    py::array values = py::reinterpret_borrow<py::array>(held);
    py::object na = pandas().attr("NA"), checknull = stdlib("pandas._libs.missing", "checknull");
    const auto* at = static_cast<const char*>(values.data());
    py::list places;
    for (py::ssize_t i = tc::first_not_text(values); i < values.shape(0); ++i) {
        PyObject* v = *reinterpret_cast<PyObject* const*>(at + i * values.strides(0));
        if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || host_nan(v) || v == Py_None || v == na.ptr() ||
            !text::is_missing(v, na.ptr(), checknull.ptr())) {
            continue;
        }
        places.append(py::int_(i));
    }
    if (places.empty()) return py::reinterpret_borrow<py::object>(x);
    py::object out = tc::attr(x, "copy")();
    tc::attr(out, "iloc")[places] = na;
    return out;
}

}  // namespace

namespace {

// Whether `a` and `b` are plain host numbers whose sum or product needs no
// guard: floats, or integers of a machine word (a product of two of them holds
// at most 127 bits), never flags, texts, missing cells or columns.
bool plain_numbers(py::handle a, py::handle b) {
    auto plain = [](PyObject* v) {
        if (PyFloat_CheckExact(v)) return true;
        if (!PyLong_CheckExact(v)) return false;
        int overflow = 0;
        (void)PyLong_AsLongLongAndOverflow(v, &overflow);
        return overflow == 0;
    };
    return plain(a.ptr()) && plain(b.ptr());
}
}  // namespace

py::object guarded_mul(py::handle a_in, py::handle b_in) {
    if (plain_numbers(a_in, b_in)) return checked(PyNumber_Multiply(a_in.ptr(), b_in.ptr()));
    // flags are counted as the integers 1 and 0 (see flags_as_integers)
    py::object a = flags_as_integers(a_in), b = flags_as_integers(b_in);
    // a missing cell (not NaN, which the host multiplies) repeated: a missing value
    auto repeated_missing = [](PyObject* cell) {
        return !host_nan(cell) && !PyUnicode_Check(cell) && text::is_missing_cell(cell);
    };
    if (!is_pandas_series(a) && !is_pandas_series(b)) {
        for (auto [cell, n] : {std::pair{a.ptr(), b.ptr()}, std::pair{b.ptr(), a.ptr()}}) {
            if (repeated_missing(cell) && PyLong_Check(n)) return pandas().attr("NA");
        }
        // a function's bare objects (IF's) repeated by integers: each such cell pandas' missing value
        for (auto [cells, n] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
            if (bare_values(*cells) != 1 || !py::isinstance<py::array>(*cells) || !is_integer_data(*n)) continue;
            auto values = py::reinterpret_borrow<py::array>(*cells);
            if (values.dtype().kind() != 'O') continue;
            py::object held;
            for (py::ssize_t i = 0; i < values.size(); ++i) {
                PyObject* v = *reinterpret_cast<PyObject* const*>(static_cast<const char*>(values.data()) + i * values.strides(0));
                if (!repeated_missing(v)) continue;
                if (!held) held = tc::attr(values, "copy")();
                held[py::int_(i)] = pandas().attr("NA");
            }
            if (held) *cells = held;
        }
    } else {
        // texts of storages pandas' * does not repeat: their cells, repeated as object columns
        a = text_storage(a) == "cells" ? as_cells(a) : missing_cells_as_na(a);
        b = text_storage(b) == "cells" ? as_cells(b) : missing_cells_as_na(b);
    }
    for (auto [seq, n] : {std::pair{a, b}, std::pair{b, a}}) {
        if (may_hold_sequences(seq) && may_hold_counts(n)) {
            const double count = extent_of(n, false).top;
            if (count > 0 && extent_of(seq, false).len * count > kMaxChars) too_long("*");
        }
    }
    if (may_hold_big_ints(a) && may_hold_big_ints(b)) {
        const double la = extent_of(a, false).mag, lb = extent_of(b, false).mag;
        if (la > 0 && lb > 0) check_log10(la + lb, "The *");
    }
    if (auto r = int_arith('*', "The *", a, b)) return *r;
    return checked(PyNumber_Multiply(a.ptr(), b.ptr()));
}

namespace {

// Whether an integer exponent is odd beyond 2 ** 53, where its float (every
// float that large is even) no longer tells its parity: an integer to such a
// negative power is +-0.0, +-1.0 or inf, its sign the base's where the exponent
// is odd, as the exact power's is.
bool odd_beyond_floats(PyObject* y) {
    if (!PyLong_Check(y) || PyBool_Check(y)) return false;
    if (_PyLong_NumBits(y) <= 53) return false;
    py::object low = checked(PyNumber_And(y, py::int_(1).ptr()));
    return PyObject_IsTrue(low.ptr()) == 1;
}

}  // namespace

std::optional<py::object> float_power(PyObject* x, PyObject* y) {
    auto real = [](PyObject* v) { return PyFloat_Check(v) || PyLong_Check(v); };
    if (!real(x) || !real(y)) return std::nullopt;
    if (!PyFloat_Check(x) && !PyFloat_Check(y) && Py_SIZE(y) >= 0) return std::nullopt;
    const double a = PyFloat_AsDouble(x);
    if (a == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // an integer beyond the doubles: the host's
        return std::nullopt;
    }
    const double b = PyFloat_AsDouble(y);
    if (b == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    static PyObject* const power = tc::attr(numpy(), "power").release().ptr();  // one object for the process
    const double r = numpy_of_floats(power, a, b);
    return py::float_(!PyFloat_Check(x) && odd_beyond_floats(y) ? std::copysign(r, a) : r);
}

py::object row_power(PyObject* x, PyObject* y) {
    if (auto r = float_power(x, y)) return *r;
    return checked(PyNumber_Power(x, y, Py_None));
}

py::object guarded_pow(py::handle a_in, py::handle b_in) {
    py::object a = flags_as_integers(a_in), b = flags_as_integers(b_in);
    if (auto r = float_power(a.ptr(), b.ptr())) return *r;
    if (may_hold_big_ints(a) && may_hold_counts(b)) {
        const double base = extent_of(a, false).mag, exp = extent_of(b, false).top;
        if (base > 0 && exp > 0) check_log10(base * exp, "The **");
    }
    if (auto r = int_power("The **", a, b)) return *r;
    a = power_operand(a), b = power_operand(b);
    return host_powers(a, b, checked(PyNumber_Power(a.ptr(), b.ptr(), Py_None)));
}

py::object filter_pow(py::handle a_in, py::handle b_in) {
    py::object powers = guarded_pow(a_in, b_in);
    auto complex_kind = [](py::handle v) {
        if (PyComplex_Check(v.ptr())) return true;
        py::object dtype = py::getattr(v, "dtype", py::none());
        return !dtype.is_none() && tc::attr(dtype, "kind").equal(py::str("c"));
    };
    if (!is_column(powers) || !complex_kind(powers) || complex_kind(a_in) || complex_kind(b_in)) return powers;
    py::object a = power_operand(flags_as_integers(a_in)), b = power_operand(flags_as_integers(b_in));
    return checked(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
}

py::object host_powers(py::handle a, py::handle b, py::object powers) {
    // complex powers (of a complex operand): each row's, whose last digits numpy's complex loop does not keep;
    // powers of objects (the host's own, a negative integer's root complex) each row's too (row_power); real
    // ones are numpy's on every road, a row outside the domain its NaN or inf
    if (!is_column(powers)) return powers;
    py::object kind = py::getattr(tc::attr(powers, "dtype"), "kind", py::none());
    if (!kind.equal(py::str("c")) && !kind.equal(py::str("O"))) return powers;
    // a function's bare values as the column of the rows they are
    py::handle like = is_pandas_series(a) ? a : b;
    py::object ca = bare_values(a) == 1 ? bare_column(a, like) : py::reinterpret_borrow<py::object>(a);
    py::object cb = bare_values(b) == 1 ? bare_column(b, like) : py::reinterpret_borrow<py::object>(b);
    py::object rows = each_row({ca.ptr(), cb.ptr()}, [](PyObject* const* row, size_t) { return row_power(row[0], row[1]); });
    // floats beside complex numbers in one complex column, as each row's column of them is; the
    // column's flags and attributes those of numpy's powers. Powers another part of the formula
    // takes stay each row's objects where a row is complex (a real row's power a float, not the
    // complex number it is in a complex column).
    py::object out = tc::attr(rows, "infer_objects")();
    const bool some_complex = tc::attr(tc::attr(out, "dtype"), "kind").equal(py::str("c"));
    if (some_complex && text::inner_result()) out = rows;
    if (!is_pandas_series(out) || !is_pandas_series(powers)) return out;
    if (!some_complex) out = in_storage(out, tc::attr(powers, "dtype"));
    return tc::attr(out, "__finalize__")(powers);
}

py::object in_storage(py::object column, py::handle dtype) {
    try {
        py::object kept = tc::attr(column, "astype")(dtype);
        if (tc::truthy(tc::attr(tc::attr(kept, "astype")("object"), "equals")(tc::attr(column, "astype")("object")))) {
            return kept;
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    return column;
}

namespace {

// A nullable column's missing cell beside an integer or a flag (the host's
// integer 1 or 0), on the row road: missing, as the column's own operator
// gives it beside an integer.
bool missing_beside_integer(py::handle a, py::handle b) {
    py::object na = pandas().attr("NA");
    auto integer = [](py::handle v) { return PyLong_Check(v.ptr()); };
    return (a.is(na) && (integer(b) || b.is(na))) || (b.is(na) && integer(a));
}

}  // namespace

py::object guarded_lshift(py::handle a_in, py::handle b_in) {
    py::object a = flags_as_integers(a_in), b = flags_as_integers(b_in);
    if (may_hold_big_ints(a) && may_hold_counts(b)) {
        const double base = extent_of(a, false).mag, shift = extent_of(b, false).top;
        if (base >= 0 && shift > 0) check_log10(base + shift * std::log10(2.0), "The <<");
    }
    if (auto r = int_arith('<', "The <<", a, b)) return *r;
    if (missing_beside_integer(a, b)) return pandas().attr("NA");
    return checked(PyNumber_Lshift(a.ptr(), b.ptr()));
}

py::object guarded_rshift(py::handle a_in, py::handle b_in) {
    py::object a = flags_as_integers(a_in), b = flags_as_integers(b_in);
    if (auto r = int_arith('>', "The >>", a, b)) return *r;
    if (missing_beside_integer(a, b)) return pandas().attr("NA");
    return checked(PyNumber_Rshift(a.ptr(), b.ptr()));
}

namespace {
// Whether one of two values is pandas' missing value (an Arrow or nullable
// cell) and the other an instant (with `instants`) or a duration, which pandas'
// missing value does not add, subtract or divide by itself: a missing value
// there, as the column's operator of the two gives one in that row.
bool missing_beside_time(PyObject* a, PyObject* b, bool instants) {
    static PyObject* const na = py::object(pandas().attr("NA")).release().ptr();  // one object for the process
    if (a != na && b != na) return false;
    PyObject* other = a == na ? b : a;
    static PyObject* const durations = py::make_tuple(tc::lookup("datetime", "timedelta"),
                                                       tc::lookup("numpy", "timedelta64")).release().ptr();
    static PyObject* const times = py::make_tuple(tc::lookup("datetime", "datetime"),
                                                  tc::lookup("numpy", "datetime64")).release().ptr();
    const int duration = PyObject_IsInstance(other, durations);
    if (duration < 0) throw py::error_already_set();
    if (duration || !instants) return duration != 0;
    const int instant = PyObject_IsInstance(other, times);
    if (instant < 0) throw py::error_already_set();
    return instant != 0;
}
}  // namespace

py::object guarded_add(py::handle a_in, py::handle b_in) {
    if (plain_numbers(a_in, b_in)) return checked(PyNumber_Add(a_in.ptr(), b_in.ptr()));
    py::object a = flags_as_integers(a_in), b = flags_as_integers(b_in);
    if (!is_pandas_series(a) && !is_pandas_series(b)) {
        // a missing cell beside a text or another missing cell (two NaN
        // aside, which the host adds): a missing value, as a column's + gives one
        const bool a_missing = !PyUnicode_Check(a.ptr()) && text::is_missing_cell(a.ptr());
        const bool b_missing = !PyUnicode_Check(b.ptr()) && text::is_missing_cell(b.ptr());
        if ((a_missing && (b_missing || PyUnicode_Check(b.ptr())) && !(host_nan(a.ptr()) && host_nan(b.ptr()))) ||
            (b_missing && PyUnicode_Check(a.ptr())) || missing_beside_time(a.ptr(), b.ptr(), true)) {
            return pandas().attr("NA");
        }
    } else {
        // texts of storages pandas' + does not add together (nor a text storage
        // to an object column, which it adds only where every cell is a text):
        // their cells, added as object columns
        const std::string x = text_storage(a), y = text_storage(b);
        auto is_object = [](py::handle s) {
            return is_pandas_series(s) && tc::attr(tc::attr(s, "dtype"), "kind").equal(py::str("O"));
        };
        if (x == "cells" || y == "cells" || (!x.empty() && !y.empty() && x != y) ||
            (!x.empty() && is_object(b)) || (!y.empty() && is_object(a))) {
            a = as_cells(a);
            b = as_cells(b);
        }
        a = missing_cells_as_na(a);
        b = missing_cells_as_na(b);
    }
    if (may_hold_sequences(a) && may_hold_sequences(b)) {
        const double la = extent_of(a, false).len, lb = extent_of(b, false).len;
        if (la > 0 && lb > 0 && la + lb > kMaxChars) too_long("+");
    }
    if (auto r = int_arith('+', "The +", a, b)) return *r;
    return checked(PyNumber_Add(a.ptr(), b.ptr()));
}

void check_text_length(double length, const char* op) {
    if (length > kMaxChars) too_long(op);
}

bool is_integer_data(py::handle x) {
    PyObject* o = x.ptr();
    if (PyBool_Check(o)) return false;
    if (PyLong_Check(o)) return true;
    if (is_column(x)) {
        py::object dtype = tc::attr(x, "dtype");
        py::object kind = py::getattr(dtype, "kind", py::none());
        return (!kind.is_none() && (kind.equal(py::str("i")) || kind.equal(py::str("u")))) ||
               static_cast<bool>(integer_categories(dtype)) || object_integers(x);
    }
    return !PyFloat_Check(o) && tc::truthy(tc::lookup("pandas.api.types", "is_integer")(x));
}

py::object numeric_operand(py::handle x) {
    const bool series = is_pandas_series(x);
    if (!series && !py::isinstance<py::array>(x)) return py::reinterpret_borrow<py::object>(x);
    py::object dtype = tc::attr(x, "dtype");
    if (!py::isinstance<py::dtype>(dtype) || py::reinterpret_borrow<py::dtype>(dtype).kind() != 'O') {
        return py::reinterpret_borrow<py::object>(x);
    }
    py::object kind = tc::lookup("pandas.api.types", "infer_dtype")(x, py::arg("skipna") = true);
    static const char* const kNumbers[] = {"integer", "floating", "mixed-integer-float", "decimal", "empty"};
    bool numbers = false;
    for (const char* k : kNumbers) numbers = numbers || kind.equal(py::str(k));
    if (!numbers) return py::reinterpret_borrow<py::object>(x);
    return tc::attr(x, "astype")("float64");
}

namespace {
bool holds_no_value(py::handle values, py::handle dtype);

// A 0-d array (a vectorised function's value of constants alone) as the one
// host number it holds: no column, so numpy's wrapping arithmetic never meets it.
py::object one_number(py::handle x) {
    if (py::isinstance<py::array>(x) && py::reinterpret_borrow<py::array>(x).ndim() == 0) {
        return tc::attr(x, "item")();
    }
    return py::reinterpret_borrow<py::object>(x);
}

}  // namespace

std::optional<py::object> beside_missing_constant(py::object (*op)(py::handle, py::handle), py::handle a, py::handle b) {
    const bool sa = is_pandas_series(a), sb = is_pandas_series(b);
    if (!sa && !sb) return std::nullopt;
    // texts of any storage, or objects (which may hold texts)
    auto texts = [](py::handle column) {
        py::object dtype = tc::attr(column, "dtype");
        return !text_storage(column).empty() ||
               (py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O');
    };
    // a column holding missing values alone (NaN of numpy's floats included),
    // or no row at all in a storage of no texts (a partition a filter emptied)
    // beside texts: numpy has no loop for it, each row its value (or refusal)
    // of the pair (a text storage pandas computes itself: its own operation)
    auto no_values = [&](py::handle column) {
        if (own_text_storage(column)) return false;
        return (py::len(column) > 0 || !texts(column)) && !tc::truthy(tc::attr(tc::attr(column, "notna")(), "any")());
    };
    auto each_rows = [&](py::handle x, py::handle y) {
        return each_row({x.ptr(), y.ptr()}, [op](PyObject* const* row, size_t) { return op(row[0], row[1]); });
    };
    if (sa && sb) {
        if (py::len(a) != py::len(b) || !((texts(a) && no_values(b)) || (texts(b) && no_values(a)))) return std::nullopt;
        return each_rows(a, b);
    }
    // a constant the vectorised road gives in numpy's forms: its one value, as each row has it
    py::object constant = host_constant(sa ? b : a);
    if (!constant) constant = one_number(sa ? b : a);
    PyObject* c = constant.ptr();
    if (!is_missing_constant(c) && !(PyUnicode_Check(c) && no_values(sa ? a : b))) return std::nullopt;
    return sa ? each_rows(a, c) : each_rows(c, b);
}

std::optional<py::object> without_values(py::object (*op)(py::handle), py::handle a) {
    if (!is_pandas_series(a) || py::len(a) == 0) return std::nullopt;
    py::object dtype = tc::attr(a, "dtype");
    // a category's missing cell keeps the meaning of a category of integers with a gap
    if (std::strcmp(Py_TYPE(dtype.ptr())->tp_name, "CategoricalDtype") == 0 || !holds_no_value(a, dtype)) {
        return std::nullopt;
    }
    return each_row({a.ptr()}, [op](PyObject* const* row, size_t) { return op(row[0]); });
}

py::object refused_without_values(py::object (*op)(py::handle, py::handle), py::handle a, py::handle b) {
    try {
        return op(a, b);
    } catch (py::error_already_set&) {
        // the storage's own operation refuses a column holding missing values
        // alone (numpy has no loop of floats for & | ^, pandas none for @ of a
        // column without values): each row's value, pandas' NA of each, or
        // each row's refusal
        auto no_values = [](py::handle x) {
            if (!is_pandas_series(x) || py::len(x) == 0) return false;
            py::object dtype = tc::attr(x, "dtype");
            return std::strcmp(Py_TYPE(dtype.ptr())->tp_name, "CategoricalDtype") != 0 && holds_no_value(x, dtype);
        };
        if (!no_values(a) && !no_values(b)) throw;
        if (is_pandas_series(a) && is_pandas_series(b) && py::len(a) != py::len(b)) throw;
    }
    return each_row({a.ptr(), b.ptr()}, [op](PyObject* const* row, size_t) { return op(row[0], row[1]); });
}

py::object guarded_pos(py::handle a) { return checked(PyNumber_Positive(a.ptr())); }

namespace {

// A shift count below zero in any row whose operands both hold a value (not
// `missing`, when given: a missing operand gives a missing row): the host's
// ValueError, as each row's host integers give it, before any row is shifted.
void refuse_negative_shifts(py::handle counts, py::handle missing) {
    py::object negative = checked(PyObject_RichCompare(counts.ptr(), py::int_(0).ptr(), Py_LT));
    if (missing) {
        py::object np = numpy();
        negative = np.attr("logical_and")(negative, np.attr("logical_not")(missing));
    }
    if (tc::truthy(is_column(negative) ? tc::attr(negative, "any")() : negative)) {
        tc::raise(PyExc_ValueError, "negative shift count");
    }
}

}  // namespace

std::optional<py::object> int_arith(char op, const char* name, py::handle a_in, py::handle b_in, const char* ufunc) {
    const bool unary = !b_in;
    py::object a = one_number(a_in), b = unary ? py::object() : one_number(b_in);
    if (!is_integer_data(a) || (!unary && !is_integer_data(b))) return std::nullopt;
    align_labels(a, b);
    if (!is_column(a) && (unary || !is_column(b))) {
        // numbers alone: host integers, exactly, as each row works them out
        py::object x = checked(PyNumber_Index(a.ptr()));
        py::object y = unary ? py::object() : checked(PyNumber_Index(b.ptr()));
        return checked(int_op(op, x.ptr(), unary ? nullptr : y.ptr()));
    }
    // the kernel's operators (a remainder, a divisor and bits never leave int64)
    const bool kernel = std::strchr("+-*/na", op) != nullptr;
    const bool bits = std::strchr("&|^~", op) != nullptr;
    if (kernel) {
        if (auto r = coldata::int_exact(op, name, a, b)) return r;
    }
    py::object x, y;
    try {
        x = int64_operand(a, name);
        y = unary ? py::object() : int64_operand(b, name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OverflowError)) throw;
        // an unsigned value beyond int64 among the operands
        return unary ? exact_rows(op, name, {a}) : exact_rows(op, name, {a, b});
    }
    if (kernel && (!x.is(a) || (!unary && !y.is(b)))) {
        if (auto r = coldata::int_exact(op, name, x, y)) return r;
    }
    if (op == '/' || op == '%') {
        if (op == '/') check_rows(op, name, x, y);
        return int_divide(op, x, y);
    }
    if (op == 'l' || op == 'g' || op == '<' || op == '>') {
        // in int64 on the values (a missing row taken as 1 for GCD, 0 for LCM and a shift: values whose
        // result never leaves int64 whatever the other row holds), its missing rows then masked again
        const bool shift = op == '<' || op == '>';
        auto int64_kernel = [&](py::handle p, py::handle q) {
            return op == 'l' ? kernels::int_lcm(p, q)
                 : op == 'g' ? kernels::int_gcd(p, q) : kernels::int_shift(op, name, p, q);
        };
        // two columns on other labels are aligned first, and a column carrying attrs or flags keeps them
        // as pandas carries them over: numpy's gcd through pandas (LCM and shifts: row by row)
        auto labelled = [](py::handle v) { return !is_pandas_series(v) || coldata::data_of(v, "i"); };
        const bool aligned = !is_pandas_series(x) || !is_pandas_series(y) || kernels::shared_labels(x, y);
        const bool kernel_labels = aligned && (op != 'g' || (labelled(x) && labelled(y)));
        py::object mask;
        const long fill = op == 'g' ? 1 : 0;
        py::object xv = plain_int64(x, fill, mask), yv = plain_int64(y, fill, mask);
        if (shift) refuse_negative_shifts(yv, mask);
        if (!kernel_labels) {
            // numpy's gcd below
        } else if (!mask) {
            if (auto r = int64_kernel(x, y)) return r;
        } else if (auto r = int64_kernel(xv, yv)) {
            py::object values = is_pandas_series(*r) ? tc::attr(*r, "to_numpy")() : *r;
            py::object result = tc::lookup("pandas.arrays", "IntegerArray")(values, mask);
            py::handle like = is_pandas_series(a) ? a : is_pandas_series(b) ? b : py::handle();
            if (!like) return result;
            py::object out = series_like(result, like);
            if (is_pandas_series(a) && is_pandas_series(b)) {
                // the name both share, as pandas names the result
                if (auto labels = kernels::shared_labels(a, b)) py::setattr(out, "name", labels->name);
            }
            return out;
        }
        if (op != 'g') return exact_rows(op, name, {a, b});
        // |a| and |b| fit int64, and so does their divisor but for 2 ** 63 (of -2 ** 63 and 0 or itself)
        py::object r = call(tc::attr(array_module2(x, y), "gcd"), {x.ptr(), y.ptr()});
        py::object negative = checked(PyObject_RichCompare(r.ptr(), py::int_(0).ptr(), Py_LT));
        if (tc::truthy(tc::attr(negative, "any")())) int64_overflow(name);
        return r;
    }
    if (!bits) check_rows(op, name, x, y);
    if (ufunc) {
        py::object fn = tc::attr(unary ? array_module(x) : array_module2(x, y), ufunc);
        return unary ? call(fn, {x.ptr()}) : call(fn, {x.ptr(), y.ptr()});
    }
    return checked(int_op(op, x.ptr(), unary ? nullptr : y.ptr()));
}

bool leaves_int64(py::handle n) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
    return overflow != 0;
}

namespace {

std::optional<py::object> integer_powers(const char* name, py::handle a_in, py::handle b_in, const char* ufunc) {
    py::object a = one_number(a_in), b = one_number(b_in);
    if (!is_integer_data(a) || !is_integer_data(b)) return std::nullopt;
    align_labels(a, b);
    auto any_of = [](py::handle v, int op) {
        py::object holds = checked(PyObject_RichCompare(v.ptr(), py::int_(0).ptr(), op));
        return tc::truthy(tc::attr(holds, "any")());
    };
    // (values read by their kinds, their texts: each row's own number, an
    // integer where its exponent is not negative beside the floats of the
    // negative ones, whatever rows this part of a column holds)
    auto each_rows_powers = [&] {
        return each_row({a.ptr(), b.ptr()}, [](PyObject* const* row, size_t) { return row_power(row[0], row[1]); },
                        text::values_read());
    };
    // a base or an exponent beyond int64 (unsigned or host integers): each
    // row's host powers (1 ** n, 0 ** n, n ** 0 of any n), exact in int64 or
    // refused; to a negative power in a column, a float as below
    auto beyond_int64 = [&](py::error_already_set& e) {
        if (!e.matches(PyExc_OverflowError)) throw;
        return is_column(b) && any_of(b, Py_LT) ? each_rows_powers() : exact_rows('p', name, {a, b});
    };
    py::object x, y;
    try {
        y = int64_operand(b, name);
    } catch (py::error_already_set& e) {
        return beyond_int64(e);
    }
    if (PyLong_Check(y.ptr()) && kernels::widened_by_kernels(a)) {
        if (auto r = kernels::int_power(a, y, name, true)) return *r;
    }
    try {
        x = int64_operand(a, name);
    } catch (py::error_already_set& e) {
        // (to a negative power of its own, floats below)
        if (!PyLong_Check(y.ptr()) || Py_SIZE(y.ptr()) >= 0) return beyond_int64(e);
        x = py::reinterpret_borrow<py::object>(a);
    }
    if (!is_column(a) && !is_column(b)) {
        // numbers alone: host integers, exactly, their size bounded first
        if (Py_SIZE(y.ptr()) > 0) {
            const double base = log10_abs(x);
            if (base > 0) check_log10(base * PyLong_AsDouble(y.ptr()), name);
            if (PyErr_Occurred()) {
                PyErr_Clear();
                check_log10(HUGE_VAL, name);
            }
        }
        return row_power(x.ptr(), y.ptr());
    }
    // a negative exponent in a column of them: each row's host integers (an
    // integer where the exponent is not negative, a float where it is)
    const bool negative_constant = PyLong_Check(y.ptr()) && Py_SIZE(y.ptr()) < 0;
    if (is_column(y) && any_of(y, Py_LT)) return each_rows_powers();
    if (negative_constant) {
        // a negative exponent gives floats, as each row's powers do (numpy's
        // power of the floats, a zero base's inf among them), in the float
        // storage pandas gives the column's own storage to a float power
        py::object dtype = tc::attr(x, "dtype");
        py::object f = tc::attr(x, "astype")(py::isinstance<py::dtype>(dtype) ? "float64" : "Float64");
        py::object powers = checked(PyNumber_Power(f.ptr(), y.ptr(), Py_None));
        return odd_beyond_floats(y.ptr()) ? call(tc::attr(numpy(), "copysign"), {powers.ptr(), f.ptr()}) : powers;
    }
    // a column the kernel does not label (attrs, flags) is numpy's function's, checked row by row
    if (!ufunc || coldata::data_of(x, "i")) {
        if (auto r = kernels::int_power(x, y, name, true)) return *r;
    }
    check_rows('p', name, x, y);
    if (ufunc) {
        py::object fn = tc::attr(array_module2(x, y), ufunc);
        return std::strcmp(ufunc, "square") == 0 ? call(fn, {x.ptr()}) : call(fn, {x.ptr(), y.ptr()});
    }
    return checked(PyNumber_Power(x.ptr(), y.ptr(), Py_None));
}

}  // namespace

std::optional<py::object> int_power(const char* name, py::handle a, py::handle b, const char* ufunc) {
    auto r = integer_powers(name, a, b, ufunc);
    // the attributes and flags of the first column among the operands, as
    // pandas' own power gives them whichever road worked the rows out (the
    // name the road gave kept)
    py::handle like = is_pandas_series(a) ? a : b;
    if (r && is_pandas_series(*r) && is_pandas_series(like)) {
        py::object own_name = tc::attr(*r, "name");
        tc::attr(*r, "__finalize__")(like);
        py::setattr(*r, "name", own_name);
    }
    return r;
}

py::object round_int(py::handle x, py::handle digits) {
    TC_STD(round, "builtins", "round");
    const long long bits = static_cast<long long>(_PyLong_NumBits(x.ptr()));
    int overflow = 0;
    const long long d = PyLong_AsLongLongAndOverflow(digits.ptr(), &overflow);
    if (bits >= 0 && (overflow < 0 || (overflow == 0 && d < -(bits + 1)))) {
        // 10 ** (bits + 1) is more than twice |x|
        return call(round, {x.ptr(), py::int_(-(bits + 1)).ptr()});
    }
    return call(round, {x.ptr(), digits.ptr()});
}

std::optional<py::object> int_round(const char* name, py::handle a_in, py::handle digits, bool toward_zero) {
    // a column of flags is rounded as the integers 1 and 0
    py::object a = flags_as_integers(a_in);
    if (!PyLong_CheckExact(digits.ptr()) || !is_integer_data(a)) return std::nullopt;
    int overflow = 0;
    long d = PyLong_AsLongAndOverflow(digits.ptr(), &overflow);
    if (overflow > 0) d = 1;
    if (overflow < 0 || d < -400) d = -400;  // 10 ** 400: more than any integer a formula holds
    if (toward_zero && d > 0) return std::nullopt;  // a float, as each row gives it
    const char op = toward_zero ? 'T' : 'R';
    if (!is_column(a)) {
        py::object x = checked(PyNumber_Index(a.ptr()));
        if (!toward_zero) return round_int(x, digits);
        return checked(int_op(op, x.ptr(), py::int_(d).ptr()));
    }
    py::object x;
    if (kernels::widened_by_kernels(a)) {
        x = a;
    } else {
        try {
            x = int64_operand(a, name);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OverflowError)) throw;
            // values beyond int64 (unsigned ones, host integers) rounded row by row: the results may fit
            return exact_rows(op, name, {a, py::int_(d > 0 ? 0 : d)});
        }
    }
    return kernels::int_round(name, x, d > 0 ? 0 : d, toward_zero);
}

namespace {

// x / y of two integers as the host divides them: rounded once, so an integer
// beyond 2 ** 53 is never rounded on its own first (floats hold every integer
// up to it, and their division rounds once); a zero divisor as an int64
// column's: inf / -inf, NaN for 0 / 0.
double host_quotient(PyObject* x, PyObject* y) {
    if (is_zero(y)) return zero_divisor_value('/', x);
    constexpr long long kExact = 1LL << 53;
    int ox = 0, oy = 0;
    const long long vx = PyLong_AsLongLongAndOverflow(x, &ox), vy = PyLong_AsLongLongAndOverflow(y, &oy);
    if (!ox && !oy && vx >= -kExact && vx <= kExact && vy >= -kExact && vy <= kExact) {
        return static_cast<double>(vx) / static_cast<double>(vy);
    }
    py::object q = checked(PyNumber_TrueDivide(x, y));
    return PyFloat_AsDouble(q.ptr());
}

// a / b row by row in host integers, for operands holding values beyond int64
// (unsigned ones): floats, nullable where a value is missing, on the labels
// of the column among them.
py::object exact_quotients(py::handle a, py::handle b) {
    py::object va = host_values(a), vb = host_values(b);
    const auto n = static_cast<Py_ssize_t>(py::len(is_column(a) ? a : b));
    py::array_t<double> out(n);
    py::array_t<bool> missing(n);
    bool any_missing = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* p = va ? PyList_GET_ITEM(va.ptr(), i) : a.ptr();
        PyObject* q = vb ? PyList_GET_ITEM(vb.ptr(), i) : b.ptr();
        missing.mutable_data()[i] = !PyLong_Check(p) || !PyLong_Check(q);
        any_missing = any_missing || missing.data()[i];
        out.mutable_data()[i] = missing.data()[i] ? 0 : host_quotient(p, q);
    }
    py::object result = any_missing ? tc::lookup("pandas.arrays", "FloatingArray")(out, missing) : py::object(out);
    return on_labels_of(result, a, b);
}

}  // namespace

std::optional<py::object> int_true_divide(py::handle a_in, py::handle b_in, py::object quotients) {
    py::object a = one_number(a_in), b = one_number(b_in);
    if (!is_integer_data(a) || !is_integer_data(b) || (!is_column(a) && !is_column(b))) return std::nullopt;
    align_labels(a, b);
    py::object x, y;
    try {
        x = int64_operand(a, "The /");
        y = int64_operand(b, "The /");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OverflowError)) throw;
        return exact_quotients(a, b);
    }
    // pandas' division of int64 values (its labels and storage, a zero divisor's inf / -inf / NaN), each row
    // whose operand leaves 2 ** 53 then divided as the host divides it
    if (!quotients) quotients = checked(PyNumber_TrueDivide(x.ptr(), y.ptr()));
    py::object mask;
    py::object xv = plain_int64(x, 0, mask), yv = plain_int64(y, 1, mask);
    using Int64s = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
    const bool xs = is_column(xv), ys = is_column(yv);
    Int64s xa = xs ? Int64s::ensure(xv) : Int64s(0), ya = ys ? Int64s::ensure(yv) : Int64s(0);
    if ((xs && !xa) || (ys && !ya)) throw py::error_already_set();
    auto within = [](py::handle v, const Int64s& values, bool column) {
        constexpr int64_t kExact = int64_t{1} << 53;
        if (!column) {
            int overflow = 0;
            const long long n = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
            return !overflow && n >= -kExact && n <= kExact;
        }
        return std::all_of(values.data(), values.data() + values.size(),
                           [](int64_t n) { return n >= -kExact && n <= kExact; });
    };
    // (a float division of Arrow's integers marks a missing row NaN: it stays missing, as each row gives it)
    const bool masked = mask && tc::truthy(tc::attr(mask, "any")());
    const bool nullable = is_pandas_series(quotients) && is_masked_array(tc::attr(quotients, "array"));
    if (within(xv, xa, xs) && within(yv, ya, ys) && (nullable || !masked)) return quotients;
    py::array missing = masked ? py::array(numpy().attr("asarray")(mask, py::arg("dtype") = "bool")) : py::array();
    py::array_t<double> values = numpy().attr("array")(
        is_pandas_series(quotients) ? tc::attr(quotients, "to_numpy")(py::arg("dtype") = "float64",
                                                                       py::arg("na_value") = std::numeric_limits<double>::quiet_NaN())
                                    : quotients,
        py::arg("dtype") = "float64");
    double* o = values.mutable_data();
    const auto n = static_cast<Py_ssize_t>(values.size());
    if ((xs && xa.size() != n) || (ys && ya.size() != n) || (masked && missing.size() != n)) {
        return exact_quotients(a, b);  // quotients on other labels than the operands'
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (masked && static_cast<const bool*>(missing.data())[i]) continue;
        py::object p = xs ? py::object(py::int_(xa.data()[i])) : xv, q = ys ? py::object(py::int_(ya.data()[i])) : yv;
        o[i] = host_quotient(p.ptr(), q.ptr());
    }
    py::object floating = tc::lookup("pandas.arrays", "FloatingArray");
    if (!is_pandas_series(quotients)) return masked ? floating(values, missing) : py::object(values);
    py::object result = nullable ? floating(values, numpy().attr("asarray")(tc::attr(quotients, "isna")()))
                      : masked   ? floating(values, missing)
                                 : py::object(values);
    return tc::attr(series_like(result, quotients), "__finalize__")(quotients);
}

py::object guarded_sub(py::handle a_in, py::handle b_in) {
    py::object a = flags_as_integers(a_in), b = flags_as_integers(b_in);
    if (auto r = int_arith('-', "The -", a, b)) return *r;
    return checked(PyNumber_Subtract(a.ptr(), b.ptr()));
}

py::object guarded_div(py::handle a_in, py::handle b_in) {
    // a flag beside integers divides as the integer it counts as (never as a float of the integers)
    py::object a = flags_as_integers(a_in), b = flags_as_integers(b_in);
    if (auto r = int_true_divide(a, b)) return *r;
    if (missing_beside_time(a.ptr(), b.ptr(), false)) return pandas().attr("NA");
    return checked(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

py::object guarded_matmul(py::handle a, py::handle b) { return checked(PyNumber_MatrixMultiply(a.ptr(), b.ptr())); }

py::object guarded_floordiv(py::handle a_in, py::handle b_in) {
    py::object a = flags_as_integers(a_in), b = flags_as_integers(b_in);
    if (auto r = int_arith('/', "The //", a, b)) return *r;
    if (missing_beside_time(a.ptr(), b.ptr(), false)) return pandas().attr("NA");
    return checked(PyNumber_FloorDivide(a.ptr(), b.ptr()));
}

namespace {
[[noreturn]] void refuse_as_integer(const char* param, const char* got) {
    tc::raise(PyExc_TypeError, std::string("Argument '") + param + "' has incorrect type (expected int, got " + got +
                                   ")");
}

// One value as each row's form declaring an int takes it: an integer (the
// host's, or numpy's as the host's), or pandas' missing value, whose row's
// result is missing; anything else (None alone among them) with its TypeError.
void refuse_unless_integer(py::handle v, const char* param) {
    if (Py_TYPE(v.ptr()) == Py_TYPE(pandas().attr("NA").ptr())) return;
    py::object np = numpy();
    if (py::isinstance(v, np.attr("integer"))) return;
    if (py::isinstance(v, np.attr("bool_"))) refuse_as_integer(param, "bool");
    tc::Int.check(v, param);
}

// Whether a column of pandas' or Arrow's storage holds no value: none at all,
// or missing values alone (each row's pandas NA). numpy's storages tell it by
// their length alone (NaN is a float).
bool holds_no_value(py::handle values, py::handle dtype) {
    if (py::isinstance<py::dtype>(dtype)) return py::len(values) == 0;
    return !tc::truthy(tc::attr(tc::attr(values, "notna")(), "any")());
}

// `values` (a column, or a category's categories) as each row hands them to a
// form declaring an int: integers pass, and so do missing values (pandas' own,
// whose row's result is missing, in a column of any storage; None among
// integer objects, a column a formula reads by its rows); the first value of
// any other kind is refused with the per-row form's TypeError.
void refuse_unless_integer_values(py::handle values, const char* param) {
    // numpy's dtypes, pandas' nullable ones and Arrow's all tell their kind
    py::object dtype = tc::attr(values, "dtype");
    if (std::strcmp(Py_TYPE(dtype.ptr())->tp_name, "CategoricalDtype") == 0) {
        refuse_unless_integer_values(tc::attr(dtype, "categories"), param);  // a category by its values
        return;
    }
    const std::string kind = py::str(py::getattr(dtype, "kind", py::str("O")));
    if (kind == "i" || kind == "u" || holds_no_value(values, dtype)) return;
    if (kind == "b") refuse_as_integer(param, "bool");
    if (kind == "f" && py::isinstance<py::dtype>(dtype)) refuse_as_integer(param, "float");  // NaN is a float too
    py::object integer = numpy().attr("integer");
    for (py::handle v : py::list(tc::attr(values, "tolist")())) {
        // (integers and None at once: a column of a million of them costs no lookup per value)
        if (PyLong_CheckExact(v.ptr()) || v.is_none() || py::isinstance(v, integer)) continue;
        refuse_unless_integer(v, param);
    }
}
}  // namespace

long long whole_number(double d, const char* fn, const char* param) {
    if (!std::isfinite(d) || d != std::floor(d)) {
        PyErr_Format(PyExc_ValueError, "%s takes a whole number for '%s' (got %R)", fn, param,
                     py::float_(d).ptr());
        throw py::error_already_set();
    }
    // [-2**63, 2**63): every whole float there is an int64
    if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
        PyErr_Format(PyExc_OverflowError, "%s takes a whole number within 64-bit integers for '%s' (got %R)", fn,
                     param, py::float_(d).ptr());
        throw py::error_already_set();
    }
    return static_cast<long long>(d);
}

py::object refuse_unless_integers(py::handle x, const char* param, const char* fn) {
    const bool array = py::isinstance<py::array>(x);
    if (is_pandas_series(x) || (array && py::reinterpret_borrow<py::array>(x).ndim() > 0)) {
        py::object dtype = tc::attr(x, "dtype");
        const std::string kind = py::str(py::getattr(dtype, "kind", py::str("O")));
        if (kind == "f" && is_pandas_series(x)) {
            // floats holding whole numbers (a column with a gap reads so): those integers, NaN missing
            py::array_t<double> values = tc::attr(x, "to_numpy")(py::arg("dtype") = "float64",
                                                                 py::arg("na_value") = numpy().attr("nan"));
            const double* d = values.data();
            for (py::ssize_t i = 0; i < values.size(); ++i) {
                if (!std::isnan(d[i])) whole_number(d[i], fn, param);
            }
            // (from the floats read, so that a NaN a nullable float column holds beside its missing
            // marker is missing too)
            return tc::attr(tc::lookup("pandas", "Series")(values, py::arg("index") = tc::attr(x, "index"),
                                                           py::arg("name") = tc::attr(x, "name")),
                            "astype")("Int64");
        }
        refuse_unless_integer_values(x, param);
        // a column of another kind holding no value: its rows' missing integers
        if (kind != "i" && kind != "u" && std::strcmp(Py_TYPE(dtype.ptr())->tp_name, "CategoricalDtype") != 0 &&
            holds_no_value(x, dtype)) {
            return tc::attr(x, "astype")(array ? "int64" : "Int64");
        }
    } else if (array) {
        refuse_unless_integer(tc::attr(x, "item")(), param);
    } else if (PyFloat_CheckExact(x.ptr()) && !std::isnan(PyFloat_AS_DOUBLE(x.ptr()))) {
        return py::int_(whole_number(PyFloat_AS_DOUBLE(x.ptr()), fn, param));  // one value for every row
    } else if (tc::truthy(numpy().attr("ndim")(x).attr("__eq__")(0))) {
        refuse_unless_integer(x, param);  // one value for every row
    }
    return py::reinterpret_borrow<py::object>(x);
}

py::object numpy_integer(PyObject* v) {
    if (PyLong_Check(v) || PyFloat_Check(v) || PyUnicode_Check(v)) return {};
    static PyObject* const integers = tc::lookup("numpy", "integer").release().ptr();  // one object for the process
    const int integer = PyObject_IsInstance(v, integers);
    if (integer < 0) throw py::error_already_set();
    return integer ? checked(PyNumber_Index(v)) : py::object();
}

py::object flags_as_integers(py::handle x) {
    // (a flag beside an integer column would take numpy's wrapping arithmetic)
    if (PyBool_Check(x.ptr()) || py::isinstance(x, tc::attr(numpy(), "bool_"))) {
        return py::int_(PyObject_IsTrue(x.ptr()));
    }
    // (a category of flags is no storage of flags: it compares as its categories do)
    if (!is_column(x)) return py::reinterpret_borrow<py::object>(x);
    py::object dtype = tc::attr(x, "dtype");
    // (numpy's storages: its flags are of kind 'b', as pandas' check finds them)
    const bool numpys = py::isinstance<py::dtype>(dtype);
    if (numpys ? py::reinterpret_borrow<py::dtype>(dtype).kind() == 'b'
               : std::strcmp(Py_TYPE(dtype.ptr())->tp_name, "CategoricalDtype") != 0 &&
                     tc::truthy(tc::lookup("pandas.api.types", "is_bool_dtype")(dtype))) {
        return tc::attr(x, "astype")(numpys ? "int64" : "Int64");
    }
    return py::reinterpret_borrow<py::object>(x);
}

py::object gap_of_flags_as_integers(py::handle x) {
    if (!is_column(x) || py::isinstance<py::dtype>(tc::attr(x, "dtype")) || !is_pandas_series(x)) {
        return py::reinterpret_borrow<py::object>(x);  // numpy's flags hold no missing cell
    }
    if (!tc::truthy(tc::lookup("pandas.api.types", "is_bool_dtype")(tc::attr(x, "dtype"))) ||
        !tc::truthy(tc::attr(x, "hasnans"))) {
        return py::reinterpret_borrow<py::object>(x);
    }
    return tc::attr(x, "astype")("Int64");
}

py::object guarded_neg(py::handle a) {
    py::object x = flags_as_integers(a);
    if (auto r = int_arith('n', "The unary -", x)) return *r;
    return checked(PyNumber_Negative(x.ptr()));
}

namespace {

// Whether each row reads a column's cells otherwise than pandas compares
// them: an object column (pandas takes its missing cells as unequal to
// everything), complex numbers (numpy orders them, each row refuses to) and
// texts marking a missing one with NaN.
bool compared_by_cells(py::handle x) {
    if (!is_pandas_series(x)) return false;
    py::object dtype = tc::attr(x, "dtype");
    if (py::isinstance<py::dtype>(dtype)) return std::strchr("Oc", py::reinterpret_borrow<py::dtype>(dtype).kind()) != nullptr;
    return std::strcmp(Py_TYPE(dtype.ptr())->tp_name, "StringDtype") == 0 &&
           PyFloat_Check(py::getattr(dtype, "na_value", py::none()).ptr()) && tc::truthy(tc::attr(x, "hasnans"));
}

// The cells of the columns one comparison reads, each column's read once:
// a column named twice hands each row the same cell objects, as each row's
// own values are (a comparison of lists or tuples tests their identity first).
struct CellsOnce {
    std::vector<std::pair<py::object, py::object>> read;
    py::object of(const py::object& column) {
        for (const auto& [col, cells] : read) {
            if (col.ptr() == column.ptr()) return cells;
        }
        read.emplace_back(column, row_values(column));
        return read.back().second;
    }
};

}  // namespace

// Whether x holds a function's values in a bare array (numpy's of one
// dimension, pandas' own) rather than a column or one value: 1, or -1 for a
// numpy array of more dimensions.
int bare_values(py::handle x) {
    if (is_pandas_series(x)) return 0;
    if (py::isinstance<py::array>(x)) {
        const auto ndim = py::reinterpret_borrow<py::array>(x).ndim();
        return ndim == 0 ? 0 : ndim == 1 ? 1 : -1;
    }
    return py::isinstance(x, tc::lookup("pandas.api.extensions", "ExtensionArray")) ? 1 : 0;
}

// Bare values as a column of the rows, on `like`'s labels where it is a
// column, in their own storage: each cell as the function gave it (pandas
// would read an object array of dates as datetimes, a None among them NaT).
py::object bare_column(py::handle x, py::handle like) {
    py::object index = like && is_pandas_series(like) ? tc::attr(like, "index") : py::none();
    return pandas().attr("Series")(x, py::arg("index") = index, py::arg("dtype") = tc::attr(x, "dtype"),
                                   py::arg("copy") = false);
}

// What an operand is to a comparison of dates and times: 'M' numpy's
// datetimes and pandas' own (Timestamp, numpy's datetime64), 'Z' pandas'
// zoned datetimes, 'm' numpy's timedeltas and pandas' own (Timedelta,
// numpy's timedelta64): pandas compares each beside its own kind as each row
// compares them; 'o' any other date or time storage or value (Arrow's dates,
// times and durations, periods, NaT, the host's date, time and timedelta
// objects), which pandas compares by rules of its own; 0 anything else.
char dated(py::handle x) {
    if (is_pandas_series(x)) {
        py::object dtype = tc::attr(x, "dtype");
        if (py::isinstance<py::dtype>(dtype)) {
            const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
            return kind == 'M' || kind == 'm' ? kind : 0;
        }
        const std::string_view name = Py_TYPE(dtype.ptr())->tp_name;
        if (name == "DatetimeTZDtype") return 'Z';
        if (name == "PeriodDtype") return 'o';
        if (name != "ArrowDtype") return 0;
        const std::string kind = py::str(py::getattr(dtype, "kind", py::str("O")));
        return kind == "M" || kind == "m" || tc::truthy(tc::lookup("pyarrow.types", "is_time")(tc::attr(dtype, "pyarrow_dtype")))
                   ? 'o' : 0;
    }
    if (is_column(x)) return 0;
    py::object np = numpy();
    if (x.ptr() == tc::lookup("pandas", "NaT").ptr()) return 'o';
    if (py::isinstance(x, tc::lookup("pandas", "Timestamp"))) return tc::attr(x, "tzinfo").is_none() ? 'M' : 'Z';
    if (py::isinstance(x, tc::lookup("pandas", "Timedelta")) || py::isinstance(x, np.attr("timedelta64"))) return 'm';
    if (py::isinstance(x, np.attr("datetime64"))) return 'M';
    for (const char* host : {"date", "time", "timedelta"}) {
        if (py::isinstance(x, stdlib("datetime", host))) return 'o';
    }
    return py::isinstance(x, tc::lookup("pandas", "Period")) ? 'o' : 0;
}

bool holds_dates_or_times(py::handle x) {
    if (!is_pandas_series(x)) return false;
    if (dated(x)) return true;
    py::object dtype = tc::attr(x, "dtype");
    return std::strcmp(Py_TYPE(dtype.ptr())->tp_name, "CategoricalDtype") == 0 &&
           dated(pandas().attr("Series")(tc::attr(dtype, "categories")));
}

bool dates_read_alike(py::handle x) {
    if (!is_pandas_series(x)) return false;
    py::object dtype = tc::attr(x, "dtype");
    py::object unit = py::getattr(dtype, "unit", py::none());
    if (std::strcmp(Py_TYPE(dtype.ptr())->tp_name, "ArrowDtype") == 0) {
        py::object type = tc::attr(dtype, "pyarrow_dtype");
        if (!tc::truthy(tc::lookup("pyarrow.types", "is_timestamp")(type))) return false;
        unit = tc::attr(type, "unit");
    } else if (py::isinstance<py::dtype>(dtype)) {
        const auto d = py::reinterpret_borrow<py::dtype>(dtype);
        if (d.kind() != 'M') return false;
        unit = tc::lookup("numpy", "datetime_data")(dtype)[py::int_(0)];
    } else if (std::strcmp(Py_TYPE(dtype.ptr())->tp_name, "DatetimeTZDtype") != 0) {
        return false;
    }
    if (unit.equal(py::str("ns"))) return true;
    // another unit: read alike where every value is one of nanoseconds too (converted without loss)
    py::object stamp = pandas().attr("Timestamp"), isna = pandas().attr("isna");
    for (const char* end : {"min", "max"}) {
        py::object t = x.attr(end)();  // Arrow's: a host date-time, or NA
        if (tc::truthy(isna(t))) continue;
        t = stamp(t);
        if (!tc::attr(t, "tz").is_none()) t = t.attr("tz_convert")(py::none());
        if (!(tc::truthy(t.attr("__ge__")(tc::attr(stamp, "min"))) && tc::truthy(t.attr("__le__")(tc::attr(stamp, "max"))))) {
            return false;
        }
    }
    return true;
}

namespace {

// A list or tuple holding columns (in its items, or in lists and tuples
// among them; a function's bare values among them) as each row holds it: a
// column of the rows' lists or tuples of their items' cells; none for any
// other value. `like` takes the first column met, whose rows the others must
// match.
py::object rows_of_sequence(py::handle seq, py::object& like, CellsOnce& once) {
    if (!PyList_Check(seq.ptr()) && !PyTuple_Check(seq.ptr())) return {};
    const auto k = static_cast<size_t>(py::len(seq));
    std::vector<py::object> items(k), cells(k);
    bool columns = false;
    for (size_t j = 0; j < k; ++j) {
        items[j] = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq.ptr(), static_cast<Py_ssize_t>(j)));
        if (py::object rows = rows_of_sequence(items[j], like, once)) items[j] = rows;
        if (bare_values(items[j]) == 1) items[j] = bare_column(items[j], like);
        if (!is_pandas_series(items[j])) continue;
        if (!like) like = items[j];
        if (py::len(items[j]) != py::len(like)) tc::raise(PyExc_ValueError, "Columns of different lengths");
        cells[j] = once.of(items[j]);
        columns = true;
    }
    if (!columns) return {};
    const auto n = static_cast<Py_ssize_t>(py::len(like));
    py::object out = numpy().attr("empty")(n, py::arg("dtype") = "object");
    auto* o = static_cast<PyObject**>(py::reinterpret_borrow<py::array>(out).mutable_data());
    const bool list = PyList_Check(seq.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* row = list ? PyList_New(static_cast<Py_ssize_t>(k)) : PyTuple_New(static_cast<Py_ssize_t>(k));
        if (!row) throw py::error_already_set();
        for (size_t j = 0; j < k; ++j) {
            PyObject* v = cells[j] ? static_cast<PyObject**>(py::reinterpret_borrow<py::array>(cells[j]).mutable_data())[i]
                                   : items[j].ptr();
            if (list) PyList_SET_ITEM(row, static_cast<Py_ssize_t>(j), Py_NewRef(v));
            else PyTuple_SET_ITEM(row, static_cast<Py_ssize_t>(j), Py_NewRef(v));
        }
        Py_XSETREF(o[i], row);
    }
    return pandas().attr("Series")(out, py::arg("index") = tc::attr(like, "index"), py::arg("dtype") = "object");
}

}  // namespace

py::object rows_of_items(py::handle seq, py::handle like) {
    py::object first = like && is_pandas_series(like) ? py::reinterpret_borrow<py::object>(like) : py::object();
    CellsOnce once;
    return rows_of_sequence(seq, first, once);
}

namespace {

// a <op> b compared cell by cell as each row compares them, where pandas
// would not: an object column (pandas takes its missing cells as unequal to
// everything), NaN-marked texts with a gap, a text storage beside anything
// but texts (pandas refuses or compares the values under missing marks
// there), a column beside None (pandas takes None as a missing value) or
// beside a list, tuple, set or mapping (one value to each row), and
// dates and times beside anything but numpy's and pandas' own of their kind
// (pandas takes a missing value beside them as unequal, or refuses what each
// row compares); none elsewhere. Each cell gives the host's exception, its
// missing value (the result then nullable flags) or its flag.
std::optional<py::object> compare_by_cells(int op, py::handle a_in, py::handle b_in, Compared as) {
    // a category column that reaches here (one without categories: every cell
    // missing) is compared by its cells, as each row reads them
    py::object a = text::categorical_values(a_in), b = text::categorical_values(b_in);
    if (!a) a = py::reinterpret_borrow<py::object>(a_in);
    if (!b) b = py::reinterpret_borrow<py::object>(b_in);
    // a bare array (a function's values: numpy's, pandas' own) is a column of the rows too: on the other's
    // rows, or on its own
    for (py::object* x : {&a, &b}) {
        const int bare = bare_values(*x);
        if (bare == -1) return std::nullopt;
        if (bare == 0) continue;  // a column, or one value
        const py::object& other = x == &a ? b : a;
        if (is_pandas_series(other) && py::len(other) != py::len(*x)) return std::nullopt;
        *x = bare_column(*x, other);
    }
    // a list or tuple holding columns: each row's own (an object column, so compared by its cells)
    py::object first = is_pandas_series(a) ? a : is_pandas_series(b) ? b : py::object();
    CellsOnce once;
    if (py::object rows = rows_of_sequence(a, first, once)) a = rows;
    if (py::object rows = rows_of_sequence(b, first, once)) b = rows;
    const bool sa = is_pandas_series(a), sb = is_pandas_series(b);
    // a text storage beside anything but texts (an object column, numbers, a
    // number) is compared by its cells too: pandas refuses or compares the
    // values under missing marks there
    const bool ta = !text_storage(a).empty(), tb = !text_storage(b).empty();
    const char da = dated(a), db = dated(b);
    // a list, tuple, set or mapping is one value to each row (pandas would take a list's items row by row)
    auto container = [](py::handle v) {
        return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyAnySet_Check(v.ptr()) || PyDict_Check(v.ptr());
    };
    // and so is a column of pandas' or Arrow's storages holding no value beside
    // a text: numpy has no loop for it, each row its missing value (a text
    // storage pandas computes itself: its own comparison)
    auto empty_beside_text = [](py::handle x, py::handle other) {
        return is_pandas_series(x) && PyUnicode_Check(other.ptr()) && !own_text_storage(x) &&
               holds_no_value(x, tc::attr(x, "dtype"));
    };
    const bool by_cells = compared_by_cells(a) || compared_by_cells(b) || (ta && !tb && !PyUnicode_Check(b.ptr())) ||
                          (tb && !ta && !PyUnicode_Check(a.ptr())) || (a.is_none() && sb) || (b.is_none() && sa) ||
                          (sa && container(b)) || (sb && container(a)) || empty_beside_text(a, b) ||
                          empty_beside_text(b, a) ||
                          ((da || db) && (sa || sb) && !(da == db && da != 'o'));
    if (!by_cells || !(sa || sb) || (sa && sb && py::len(a) != py::len(b))) return std::nullopt;
    py::handle like = sa ? a : b;
    const auto n = static_cast<Py_ssize_t>(py::len(like));
    py::object xa = sa ? once.of(a) : py::object(), xb = sb ? once.of(b) : py::object();
    // each side's cells (an object array's buffer and stride) or its one value, read once
    struct Side {
        const char* data = nullptr;
        Py_ssize_t stride = 0;
        PyObject* scalar = nullptr;
        PyObject* at(Py_ssize_t i) const {
            return data ? *reinterpret_cast<PyObject* const*>(data + i * stride) : scalar;
        }
    };
    auto side = [](const py::object& cells, py::handle scalar) {
        if (!cells) return Side{nullptr, 0, scalar.ptr()};
        auto arr = py::reinterpret_borrow<py::array>(cells);
        return Side{static_cast<const char*>(arr.data()), arr.strides(0), nullptr};
    };
    // numpy's date and time values beside a column are pandas' own, as pandas reads them there
    auto as_pandas = [](py::object& x) {
        for (auto [numpy_kind, own] : {std::pair{"datetime64", "Timestamp"}, {"timedelta64", "Timedelta"}}) {
            if (py::isinstance(x, numpy().attr(numpy_kind))) x = tc::lookup("pandas", own)(x);
        }
    };
    if (!sa) as_pandas(a);
    if (!sb) as_pandas(b);
    const Side left = side(xa, a), right = side(xb, b);
    py::object na = pandas().attr("NA");
    py::object checknull = stdlib("pandas._libs.missing", "checknull");
    py::array_t<bool> flags(n), mask(n);
    auto f = flags.mutable_unchecked<1>();
    auto m = mask.mutable_unchecked<1>();
    bool any_missing = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* compared = PyObject_RichCompare(left.at(i), right.at(i), op);
        if (!compared && as == Compared::function_rows && PyErr_ExceptionMatches(PyExc_Exception) &&
            (Py_TYPE(left.at(i)) == Py_TYPE(na.ptr()) || Py_TYPE(right.at(i)) == Py_TYPE(na.ptr()) ||
             is_nat(left.at(i)) || is_nat(right.at(i)))) {
            // each row's function gives a missing value for a row it cannot compare beside pandas' missing value
            // (NA, NaT)
            PyErr_Clear();
            compared = Py_NewRef(na.ptr());
        }
        py::object host = checked(compared);
        m(i) = host.ptr() != Py_True && host.ptr() != Py_False && text::is_missing(host.ptr(), na.ptr(), checknull.ptr());
        f(i) = !m(i) && tc::truthy(host);
        any_missing = any_missing || m(i);
    }
    py::object column = any_missing ? pandas().attr("arrays").attr("BooleanArray")(flags, mask) : py::object(flags);
    return pandas().attr("Series")(column, py::arg("index") = tc::attr(like, "index"),
                                   py::arg("name") = tc::attr(like, "name"));
}

}  // namespace

namespace {

// & | ^ of nullable flags as each row's operator gives them: missing where an
// operand is missing (pandas' and Arrow's logic of flags has NA | True True
// and NA & False False); any other result as it is.
py::object missing_where_an_operand_is(py::object result, py::handle a, py::handle b) {
    if (!is_pandas_series(result)) return result;
    const std::string dtype = py::str(tc::attr(result, "dtype"));
    if (dtype != "boolean" && dtype != "bool[pyarrow]") return result;
    py::object np = numpy(), missing;
    for (py::handle x : {a, b}) {
        if (!is_column(x) || py::len(x) != py::len(result)) continue;
        py::object gaps = np.attr("asarray")(pandas().attr("isna")(x), py::arg("dtype") = "bool");
        missing = missing ? np.attr("logical_or")(missing, gaps) : gaps;
    }
    if (!missing || !tc::truthy(tc::attr(missing, "any")())) return result;
    return tc::attr(result, "mask")(missing);
}

}  // namespace

py::object guarded_bits(char op, py::handle a, py::handle b, Compared as) {
    if (b && as != Compared::query) {
        return missing_where_an_operand_is(guarded_bits(op, a, b, Compared::query), a, b);
    }
    const char* name = op == '&' ? "The &" : op == '|' ? "The |" : op == '^' ? "The ^" : "The ~";
    // flags beside integers are the integers 1 and 0 (flags beside flags stay flags)
    if (b && is_integer_data(a) != is_integer_data(b)) {
        if (auto r = int_arith(op, name, is_integer_data(a) ? a : flags_as_integers(a),
                               is_integer_data(b) ? b : flags_as_integers(b))) {
            return *r;
        }
    }
    // flags beside floats, which no bit operator takes, are the integers too:
    // refused as each row refuses True | 1.5 (pandas' | of flags and floats
    // would take the floats' truth)
    auto floats = [](py::handle v) {
        return PyFloat_Check(v.ptr()) ||
               (is_column(v) && py::getattr(tc::attr(v, "dtype"), "kind", py::none()).equal(py::str("f")));
    };
    if (b && (floats(a) || floats(b))) {
        py::object x = flags_as_integers(a), y = flags_as_integers(b);
        return checked(int_op(op, x.ptr(), y.ptr()));
    }
    if (auto r = int_arith(op, name, a, b)) return *r;
    if (b && missing_beside_integer(a, b)) return pandas().attr("NA");
    return checked(int_op(op, a.ptr(), b ? b.ptr() : nullptr));
}

py::object guarded_invert(py::handle a, Compared as) {
    return guarded_bits('~', as == Compared::query ? py::reinterpret_borrow<py::object>(a) : flags_as_integers(a));
}

namespace {

// The kind of an Arrow column of numbers ('i' signed, 'u' unsigned integers,
// 'f' floats); 0 for anything else.
char arrow_number_kind(py::handle x) {
    if (!is_pandas_series(x)) return 0;
    py::object dtype = tc::attr(x, "dtype");
    if (std::strcmp(Py_TYPE(dtype.ptr())->tp_name, "ArrowDtype") != 0) return 0;
    py::object kind = py::getattr(dtype, "kind", py::none());
    for (const char* k : {"i", "u", "f"}) {
        if (kind.equal(py::str(k))) return k[0];
    }
    return 0;
}

// Whether Arrow compares its integer column `arrow` with `other` through a
// cast to the column's type that cannot hold it: a host integer beyond that
// type or beyond int64, integers of the other signedness, host integers of an object column
// or of categories.
bool arrow_cast_fails(py::handle arrow, py::handle other) {
    // floats beside integers: the integers compared exactly beside them (see exact_beside_floats)
    if (arrow_number_kind(arrow) == 'f') return is_integer_data(other);
    if (PyLong_Check(other.ptr()) && !PyBool_Check(other.ptr())) {
        py::object info = numpy().attr("iinfo")(tc::attr(tc::attr(arrow, "dtype"), "numpy_dtype"));
        // (Arrow takes a host integer as an int64 first)
        py::object value = py::reinterpret_borrow<py::object>(other);
        return leaves_int64(value) || value < tc::attr(info, "min") || value > tc::attr(info, "max");
    }
    if (PyFloat_Check(other.ptr()) || (is_column(other) && py::getattr(tc::attr(other, "dtype"), "kind", py::none()).equal(py::str("f")))) {
        return true;  // floats: the integers compared exactly beside them (see exact_beside_floats)
    }
    if (!is_column(other) || !is_integer_data(other)) return false;
    py::object kind = py::getattr(tc::attr(other, "dtype"), "kind", py::none());
    return !kind.equal(py::str(std::string(1, arrow_number_kind(arrow))));
}

// An Arrow column of numbers as pandas' nullable numbers of its own type,
// the values and the mask taken apart exactly (attrs and flags kept).
py::object nullable_numbers(py::handle x) {
    py::object dtype = tc::attr(tc::attr(x, "dtype"), "numpy_dtype");
    py::object values = tc::attr(x, "to_numpy")(py::arg("dtype") = dtype, py::arg("na_value") = 0);
    py::object mask = numpy().attr("asarray")(tc::attr(x, "isna")(), py::arg("dtype") = "bool");
    const bool floats = arrow_number_kind(x) == 'f';
    py::object array = tc::lookup("pandas.arrays", floats ? "FloatingArray" : "IntegerArray")(values, mask);
    return tc::attr(series_like(array, x), "__finalize__")(x);
}

}  // namespace

py::object power_operand(py::handle x) {
    return arrow_number_kind(x) ? nullable_numbers(x) : py::reinterpret_borrow<py::object>(x);
}

py::object nan_as_missing(py::handle x) {
    py::object same = py::reinterpret_borrow<py::object>(x);
    if (!is_pandas_series(x) || !is_masked_array(tc::attr(x, "array")) ||
        !py::getattr(tc::attr(x, "dtype"), "kind", py::none()).equal(py::str("f"))) {
        return same;
    }
    py::object np = numpy();
    py::object values = tc::attr(x, "to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = 0.0);
    py::object nan = np.attr("isnan")(values);
    if (!tc::truthy(np.attr("any")(nan))) return same;
    py::object mask = np.attr("logical_or")(np.attr("asarray")(tc::attr(x, "isna")(), py::arg("dtype") = "bool"), nan);
    py::object array = tc::lookup("pandas.arrays", "FloatingArray")(values, mask);
    return tc::attr(series_like(array, x), "__finalize__")(x);
}

py::object host_floats(py::handle x) {
    if (!is_pandas_series(x)) return {};
    py::object dtype = tc::attr(x, "dtype");
    if (arrow_number_kind(x) == 'f') {
        // the values and the mask taken apart (pandas' own conversion takes a NaN for a missing value)
        py::object values = tc::attr(x, "to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = 0.0);
        py::object mask = numpy().attr("asarray")(tc::attr(x, "isna")(), py::arg("dtype") = "bool");
        py::object array = tc::lookup("pandas.arrays", "FloatingArray")(values, mask);
        return tc::attr(series_like(array, x), "__finalize__")(x);
    }
    if (!py::getattr(dtype, "kind", py::none()).equal(py::str("f")) ||
        py::cast<int>(tc::attr(dtype, "itemsize")) >= 8) {
        return {};
    }
    return tc::attr(x, "astype")(py::isinstance<py::dtype>(dtype) ? "float64" : "Float64");
}

namespace {

// The order of an integer x and a float f, exactly (as the host orders an
// int and a float): -1, 0 or 1, and 2 where f is NaN (unordered).
template <class I>
int exact_order(I x, double f) {
    constexpr double kTop = std::is_signed_v<I> ? 0x1p63 : 0x1p64;
    constexpr double kBottom = std::is_signed_v<I> ? -0x1p63 : 0.0;
    if (std::isnan(f)) return 2;
    if (f >= kTop) return -1;
    if (f < kBottom) return 1;
    const double whole = std::trunc(f);
    const I w = static_cast<I>(whole);
    if (x != w) return x < w ? -1 : 1;
    const double rest = f - whole;
    return rest > 0 ? -1 : rest < 0 ? 1 : 0;
}

bool holds(int op, int order) {
    switch (op) {
        case Py_LT: return order == -1;
        case Py_LE: return order == -1 || order == 0;
        case Py_EQ: return order == 0;
        case Py_NE: return order != 0;
        case Py_GT: return order == 1;
        default: return order == 1 || order == 0;
    }
}

// A comparison's truths `out` as a column like `plain` (the operands' own
// comparison): labels, attrs and flags, missing where `missing` is.
py::object truths_of(py::object out, py::object missing, py::handle plain);

// The numpy data behind a column of 64-bit integers (numpy's or pandas'
// nullable ones) or of floats (numpy's or nullable); none for anything else.
std::optional<coldata::Data> numpy_data(py::handle x, const char* kinds, bool wide_only) {
    if (!is_column(x)) return std::nullopt;
    auto d = coldata::data_of(x, kinds);
    if (!d) {
        if (!py::isinstance<py::array>(x)) return std::nullopt;
        d = coldata::Data{coldata::native_order(py::reinterpret_borrow<py::object>(x)), {}, {}, {}};
        if (!std::strchr(kinds, d->kind())) return std::nullopt;
    }
    if (wide_only && d->itemsize() != 8) return std::nullopt;
    return d;
}

// a <op> b of 64-bit integers beside floats as each row's host int and float
// compare: never the integers taken as floats (which hold them exactly only
// up to 2 ** 53), a NaN unordered (no missing value), a missing value of
// either column missing. `plain` is the operands' own comparison, whose
// labels the result takes; none where the operands are no such pair.
py::object truths_of(py::object out, py::object missing, py::handle plain) {
    py::object result = missing ? tc::lookup("pandas.arrays", "BooleanArray")(out, missing, py::arg("copy") = true)
                                : out;
    return is_pandas_series(plain) ? tc::attr(series_like(result, plain), "__finalize__")(plain) : result;
}

py::object exact_beside_floats(int op, py::handle a, py::handle b, py::handle plain) {
    auto host_int = [](py::handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); };
    if (host_int(a) || host_int(b)) {
        // a host integer beyond 2 ** 53 beside floats: each float compared with it as the host compares them
        py::handle n = host_int(a) ? a : b, floats = host_int(a) ? b : a;
        auto df = numpy_data(floats, "f", false);
        if (!df || !is_column(plain)) return {};
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
        if (!overflow && v <= (1LL << 53) && v >= -(1LL << 53)) return {};
        py::object objects = numpy().attr("asarray")(df->values, py::arg("dtype") = "object");
        py::object r = host_int(a) ? checked(PyObject_RichCompare(n.ptr(), objects.ptr(), op))
                                   : checked(PyObject_RichCompare(objects.ptr(), n.ptr(), op));
        return truths_of(numpy().attr("asarray")(r, py::arg("dtype") = "bool"), df->mask, plain);
    }
    const bool ints_left = numpy_data(a, "iu", true).has_value();
    py::handle ints = ints_left ? a : b, floats = ints_left ? b : a;
    auto di = numpy_data(ints, "iu", true);
    if (!di || !is_column(plain)) return {};
    auto df = PyFloat_Check(floats.ptr()) ? std::nullopt : numpy_data(floats, "f", false);
    if (!df && !PyFloat_Check(floats.ptr())) return {};
    const auto xi = py::reinterpret_borrow<py::array>(di->values);
    const size_t n = static_cast<size_t>(xi.shape(0));
    py::array_t<double, py::array::c_style | py::array::forcecast> xf;
    if (df) {
        xf = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(df->values);
        if (!xf || static_cast<size_t>(xf.shape(0)) != n) return {};
    }
    const double constant = df ? 0.0 : PyFloat_AsDouble(floats.ptr());
    py::array_t<bool> out(static_cast<ssize_t>(n));
    const bool is_signed = xi.dtype().kind() == 'i';
    const char* in = static_cast<const char*>(xi.data());
    const ssize_t stride = xi.strides(0);
    const double* f = df ? xf.data() : nullptr;
    bool* o = out.mutable_data();
    // the integer on the right: its order with the float turned round
    const int flip = ints_left ? 1 : -1;
    tc::without_gil([&] {
        for (size_t i = 0; i < n; ++i) {
            const char* at = in + static_cast<ssize_t>(i) * stride;
            const double y = f ? f[i] : constant;
            const int order = is_signed ? exact_order(*reinterpret_cast<const int64_t*>(at), y)
                                        : exact_order(*reinterpret_cast<const uint64_t*>(at), y);
            o[i] = holds(op, order == 2 ? 2 : order * flip);
        }
    });
    py::object missing = di->mask;
    if (df && df->mask) missing = missing ? call(numpy().attr("logical_or"), {missing.ptr(), df->mask.ptr()}) : df->mask;
    return truths_of(out, missing, plain);
}

// a <op> b of pandas' nullable or Arrow numbers or flags beside numpy's
// floats as each row compares them: a NaN of the floats is a float (unequal to everything,
// unordered), never a missing value (pandas takes it as one); a missing
// value of the nullable side missing. `plain` is the operands' own
// comparison, whose labels the result takes; none where the operands are no
// such pair.
py::object nullable_beside_floats(int op, py::handle a, py::handle b, py::handle plain) {
    if (!is_column(plain)) return {};
    // (Arrow's numbers as pandas' nullable ones; a function's nullable values held in a bare array: the column
    // they are)
    auto data = [](py::handle v) {
        py::object col = py::reinterpret_borrow<py::object>(v);
        if (is_masked_array(v)) col = pandas().attr("Series")(col, py::arg("copy") = false);
        if (arrow_number_kind(v)) col = nullable_numbers(v);
        return numpy_data(col, "biuf", false);
    };
    auto da = data(a), db = data(b);
    if (!da || !db || static_cast<bool>(da->mask) == static_cast<bool>(db->mask)) return {};
    if ((da->mask ? *db : *da).kind() != 'f') return {};
    py::object out = checked(PyObject_RichCompare(da->values.ptr(), db->values.ptr(), op));
    return truths_of(numpy().attr("asarray")(out, py::arg("dtype") = "bool"), da->mask ? da->mask : db->mask, plain);
}

int comparison_of(PyObject* text) {
    static const std::pair<const char*, int> kOps[] = {{"<", Py_LT}, {"<=", Py_LE}, {"==", Py_EQ},
                                                       {"!=", Py_NE}, {">", Py_GT}, {">=", Py_GE}};
    if (PyUnicode_Check(text)) {
        for (const auto& [name, op] : kOps) {
            if (PyUnicode_CompareWithASCIIString(text, name) == 0) return op;
        }
    }
    tc::raise(PyExc_ValueError, "unknown comparison operator");
}

// Whether x is a column of pandas' own texts ("string", string[pyarrow], Arrow's texts).
bool pandas_texts(py::handle x) {
    if (!is_pandas_series(x)) return false;
    py::object dtype = tc::attr(x, "dtype");
    return std::string_view(Py_TYPE(dtype.ptr())->tp_name) == "StringDtype" || arrow_text_offsets(dtype) != 0;
}

// Whether x is a column of numbers or flags whose missing values are pandas'
// own (nullable or Arrow storage).
bool pandas_numbers(py::handle x) {
    if (!is_pandas_series(x)) return false;
    py::object dtype = tc::attr(x, "dtype");
    if (py::isinstance<py::dtype>(dtype)) return false;
    const std::string kind = py::str(py::getattr(dtype, "kind", py::str("O")));
    return kind == "i" || kind == "u" || kind == "f" || kind == "b";
}

}  // namespace

std::optional<py::object> beside_float_nan(py::object (*op)(py::handle, py::handle), py::handle a, py::handle b) {
    auto floats_with_nan = [](py::handle x) {
        if (!is_pandas_series(x)) return false;
        py::object dtype = tc::attr(x, "dtype");
        return py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).kind() == 'f' &&
               tc::truthy(tc::attr(x, "hasnans"));
    };
    if (!(pandas_numbers(a) && floats_with_nan(b)) && !(pandas_numbers(b) && floats_with_nan(a))) return std::nullopt;
    auto as_values = [&](py::handle x) -> py::object {
        if (arrow_number_kind(x)) return nullable_numbers(x);
        if (!floats_with_nan(x)) return py::reinterpret_borrow<py::object>(x);
        // numpy's floats as pandas' nullable floats without a missing value: a NaN stays a number
        py::object values = numpy().attr("asarray")(x, py::arg("dtype") = "float64");
        py::object none_missing = numpy().attr("zeros")(py::len(x), py::arg("dtype") = "bool");
        py::object array = tc::lookup("pandas.arrays", "FloatingArray")(values, none_missing);
        return tc::attr(series_like(array, x), "__finalize__")(x);
    };
    return op(as_values(a), as_values(b));
}

py::object guarded_compare(int op, py::handle a, py::handle b, Compared as) {
    const bool as_rows = as != Compared::query;
    if (as_rows && (op == Py_EQ || op == Py_NE) && !compared_by_cells(a) && !compared_by_cells(b) &&
        ((pandas_texts(a) && pandas_numbers(b)) || (pandas_texts(b) && pandas_numbers(a)))) {
        // a number is no text: every row differs, missing where either value
        // is (texts whose missing mark is NaN are compared by their cells: each
        // row is handed the NaN, which no number equals)
        py::object np = numpy(), isna = pandas().attr("isna");
        py::object missing = np.attr("logical_or")(np.attr("asarray")(isna(a), py::arg("dtype") = "bool"),
                                                   np.attr("asarray")(isna(b), py::arg("dtype") = "bool"));
        py::object out = np.attr("full")(py::len(a), op == Py_NE, py::arg("dtype") = "bool");
        return truths_of(out, missing, pandas_texts(a) ? a : b);
    }
    if (as_rows) {
        // the rest of what pandas compares otherwise than each row: cell by cell
        if (auto cells = compare_by_cells(op, a, b, as)) return *cells;
    }
    auto nan = [](py::handle v) { return PyFloat_Check(v.ptr()) && std::isnan(PyFloat_AS_DOUBLE(v.ptr())); };
    if (!as_rows && (nan(a) || nan(b))) {
        // a NaN is the query's missing value beside any storage (Arrow's numbers: every row missing), not a
        // float the integers are compared with exactly
        return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    }
    py::object x = py::reinterpret_borrow<py::object>(a), y = py::reinterpret_borrow<py::object>(b);
    // flags beside a host integer or an Arrow column of numbers are the integers 1 and 0 (numpy's flags take
    // no integer beyond int64, Arrow's numbers no flags at all)
    auto integer = [](py::handle v) { return (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) || arrow_number_kind(v); };
    if (integer(b)) x = flags_as_integers(a);
    if (integer(a)) y = flags_as_integers(b);
    if ((arrow_number_kind(x) && arrow_cast_fails(x, y)) || (arrow_number_kind(y) && arrow_cast_fails(y, x))) {
        if (arrow_number_kind(a)) x = nullable_numbers(x);
        if (arrow_number_kind(b)) y = nullable_numbers(y);
    }
    py::object plain = checked(PyObject_RichCompare(x.ptr(), y.ptr(), op));
    if (py::object exact = exact_beside_floats(op, x, y, plain)) return exact;
    if (as_rows) {
        if (py::object floats = nullable_beside_floats(op, x, y, plain)) return floats;
    }
    return plain;
}

py::object guarded_chain(PyObject* const* items, size_t n) {
    if (n < 3 || n % 2 == 0) tc::raise(PyExc_TypeError, "a comparison takes operands with an operator between each two");
    py::object np = numpy();
    py::object alive;  // the rows every link so far holds for (none: every row)
    py::object like;   // a column among the links, whose labels the result takes
    auto on_rows = [&](py::object values) { return like && is_pandas_series(like) ? series_like(values, like) : values; };
    for (size_t k = 1; k < n; k += 2) {
        py::object link = guarded_compare(comparison_of(items[k]), items[k - 1], items[k + 1]);
        if (is_masked_array(link)) link = pandas().attr("Series")(link, py::arg("copy") = false);
        const bool last = k + 2 >= n;
        if (!is_column(link)) {
            // one value for every row: the host's truth of it decides, as in each row
            if (!last) {
                const int holds = PyObject_IsTrue(link.ptr());
                if (holds < 0) throw py::error_already_set();
                if (holds) continue;
            }
            if (!alive) return link;
            return on_rows(call(np.attr("where"), {alive.ptr(), link.ptr(), Py_False}));
        }
        if (!like) like = link;
        if (last) {
            if (!alive) return link;
            if (is_pandas_series(link)) return tc::attr(link, "where")(alive, false);
            return call(np.attr("where"), {alive.ptr(), link.ptr(), Py_False});
        }
        // a link that decides which rows go on: a missing value has no truth
        py::object missing = np.attr("asarray")(pandas().attr("isna")(link), py::arg("dtype") = "bool");
        py::object blocked = alive ? call(np.attr("logical_and"), {missing.ptr(), alive.ptr()}) : missing;
        if (tc::truthy(np.attr("any")(blocked))) tc::raise(PyExc_TypeError, "boolean value of NA is ambiguous");
        py::object holds = is_pandas_series(link)
                               ? tc::attr(link, "to_numpy")(py::arg("dtype") = "bool", py::arg("na_value") = false)
                               : np.attr("asarray")(link, py::arg("dtype") = "bool");
        alive = alive ? call(np.attr("logical_and"), {alive.ptr(), holds.ptr()}) : holds;
    }
    return py::none();  // not reached: the last link returns
}

namespace {
// The type of a pandas column's values (its dtype's scalar type) when it is one of `types`.
bool values_of_type(py::handle x, std::initializer_list<py::object> types) {
    if (!is_pandas_series(x)) return false;
    py::object type = tc::attr(tc::attr(x, "dtype"), "type");
    if (!PyType_Check(type.ptr())) return false;
    for (const py::object& t : types) {
        if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type.ptr()), reinterpret_cast<PyTypeObject*>(t.ptr()))) {
            return true;
        }
    }
    return false;
}

// Datetimes as the query knows them: a constant beside them is read as a Timestamp.
bool datetimes(py::handle x) { return values_of_type(x, {stdlib("datetime", "datetime"), numpy().attr("datetime64")}); }

// Dates and times of any storage (datetimes, dates, times, durations, periods; not objects), and where
// `categories`, a category of them.
bool dates_or_times(py::handle x, bool categories = false) {
    if (categories && is_pandas_series(x) && std::strcmp(Py_TYPE(tc::attr(x, "dtype").ptr())->tp_name, "CategoricalDtype") == 0) {
        return dates_or_times(pandas().attr("Series")(tc::attr(tc::attr(x, "dtype"), "categories")));
    }
    return values_of_type(x, {stdlib("datetime", "datetime"), stdlib("datetime", "date"), stdlib("datetime", "time"),
                              stdlib("datetime", "timedelta"), numpy().attr("datetime64"),
                              numpy().attr("timedelta64"), tc::lookup("pandas", "Period")});
}

// A constant (a text, bytes decoded, a number by its text, None) as the query
// reads it beside datetimes: the Timestamp it spells, in UTC where it has a zone.
py::object query_timestamp(py::handle value) {
    PyObject* v = value.ptr();
    py::object text = PyBytes_Check(v) ? tc::attr(value, "decode")("utf-8")
                      : value.is_none() ? py::reinterpret_borrow<py::object>(value)
                                        : py::str(value);
    py::object stamp = tc::lookup("pandas", "Timestamp")(text);
    if (!py::getattr(stamp, "tz", py::none()).is_none()) stamp = tc::attr(stamp, "tz_convert")("UTC");
    return stamp;
}

py::object filter_membership(bool in, py::handle a, py::handle b, bool constant);

// One link of a filter's chain: == and != beside a list or tuple of
// constants are its membership (the query reads them so), any other link
// compared as each row's values compare. `constant` tells that the link is of
// a bare column and a constant (written, or a text computed from constants
// alone), which the query reads beside dates and times as a value of its own:
// == and != of a text as membership of the text (beside a category of them
// too), and beside datetimes any other text, bytes (decoded) or number (by its
// text) as the Timestamp it spells (in UTC where it has a zone).
py::object filter_link(int op, py::handle a, py::handle b, bool constant) {
    auto sequence = [](py::handle v) { return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()); };
    // two values of their own, one of them None: None beside None is missing, as a column's missing cell
    // compared with None is (a filter keeps no row of it, `not` of it none either); a value beside None compares
    // as a column holding that value does with None: only != holds
    if (!is_column(a) && !is_column(b) && !sequence(a) && !sequence(b) && (a.is_none() || b.is_none())) {
        if (a.is_none() && b.is_none()) return pandas().attr("NA");
        return py::bool_(op == Py_NE);
    }
    const bool left = !dates_or_times(a, true);  // the constant's side, where the other holds dates and times
    if (py::handle value = left ? a : b, other = left ? b : a; constant && dates_or_times(other, true)) {
        PyObject* v = value.ptr();
        if (PyUnicode_Check(v) && (op == Py_EQ || op == Py_NE)) {
            py::list values;
            values.append(value);
            return filter_link(op, other, values, false);
        }
        if (datetimes(other) && (PyUnicode_Check(v) || PyBytes_Check(v) || PyLong_Check(v) || PyFloat_Check(v))) {
            py::object stamp = query_timestamp(value);
            return left ? guarded_compare(op, stamp, other, Compared::query)
                        : guarded_compare(op, other, stamp, Compared::query);
        }
    }
    if ((op == Py_EQ || op == Py_NE) && sequence(a) != sequence(b)) {
        py::handle values = sequence(a) ? a : b, other = sequence(a) ? b : a;
        if (is_pandas_series(other)) {
            py::object in = tc::attr(other, "isin")(values);
            return op == Py_EQ ? in : checked(PyNumber_Invert(in.ptr()));
        }
        if (!is_column(other)) return filter_membership(op == Py_EQ, a, b, constant);  // as the query rewrites it
    }
    // None beside a column of datetimes is the query's missing datetime (it reads a constant there as a Timestamp)
    py::object nat = tc::lookup("pandas", "NaT");
    if (a.is_none() && datetimes(b)) return guarded_compare(op, nat, b, Compared::query);
    if (b.is_none() && datetimes(a)) return guarded_compare(op, a, nat, Compared::query);
    // (pandas' texts beside its numbers as they compare: the query's own meaning)
    return guarded_compare(op, a, b, Compared::query);
}

// A link of membership (in, not in) as the query reads it: a text on either
// side is a list of that one text; beside datetimes another value of its own
// is the Timestamp it spells (None: NaT); then the query's own membership (the
// left side's isin, else the right side's isin of a sequence on the left, else
// the host's `in`, which asks a column for its labels).
py::object filter_membership(bool in, py::handle a, py::handle b, bool constant) {
    auto as_read = [&](py::handle value, py::handle other) -> py::object {
        PyObject* v = value.ptr();
        if (PyUnicode_Check(v)) {
            py::list one;
            one.append(value);
            return one;
        }
        if (constant && datetimes(other) && (value.is_none() || PyBytes_Check(v) || PyLong_Check(v) || PyFloat_Check(v))) {
            return query_timestamp(value);
        }
        return py::reinterpret_borrow<py::object>(value);
    };
    py::object x = as_read(a, b), y = as_read(b, a);
    return tc::lookup("pandas.core.computation.ops", in ? "_in" : "_not_in")(x, y);
}

constexpr int kIn = -1, kNotIn = -2;  // a filter's membership links, beside the host's comparisons

// A filter's operator: a comparison or a membership, followed by " constant"
// where the link is of a bare column and a constant.
int filter_comparison(PyObject* text, bool* constant) {
    constexpr std::string_view kConstant = " constant";
    *constant = false;
    if (!PyUnicode_Check(text)) return comparison_of(text);
    std::string_view s = tc::utf8(text);
    if (s.size() > kConstant.size() && s.substr(s.size() - kConstant.size()) == kConstant) {
        *constant = true;
        s = s.substr(0, s.size() - kConstant.size());
    }
    if (s == "in") return kIn;
    if (s == "not in") return kNotIn;
    return comparison_of(tc::make_text(std::string(s)).ptr());
}
}  // namespace

py::object filter_chain(PyObject* const* items, size_t n) {
    if (n < 3 || n % 2 == 0) tc::raise(PyExc_TypeError, "a comparison takes operands with an operator between each two");
    py::object kept;
    for (size_t k = 1; k < n; k += 2) {
        bool constant = false;
        const int op = filter_comparison(items[k], &constant);
        py::object link = op == kIn || op == kNotIn ? filter_membership(op == kIn, items[k - 1], items[k + 1], constant)
                                                    : filter_link(op, items[k - 1], items[k + 1], constant);
        if (is_masked_array(link)) link = pandas().attr("Series")(link, py::arg("copy") = false);
        // truths with missing values (Arrow's among them) as pandas' own, which join with every other kind
        if (is_pandas_series(link) && !py::isinstance<py::dtype>(tc::attr(link, "dtype"))) {
            link = tc::attr(link, "astype")("boolean");
        }
        // == and != beside a text are membership of it: a missing value is no such text
        const bool text = PyUnicode_Check(items[k - 1]) || PyUnicode_Check(items[k + 1]);
        if ((op == Py_EQ || op == Py_NE) && text && is_pandas_series(link)) {
            link = tc::attr(link, "fillna")(py::bool_(op == Py_NE));
        }
        kept = kept ? checked(PyNumber_And(kept.ptr(), link.ptr())) : link;
    }
    return kept;
}

void check_int64(const char* name, py::handle magnitude) {
    py::object np = numpy();
    py::object big = np.attr("greater_equal")(magnitude, 9.2233720368547758e18);
    if (tc::truthy(np.attr("any")(big))) {
        tc::raise(PyExc_OverflowError, std::string(name) + " result does not fit in a 64-bit integer");
    }
}

}  // namespace tablecraft2::bounds
