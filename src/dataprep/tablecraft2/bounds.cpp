#include "bounds.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <limits>

namespace tablecraft2::bounds {
namespace {

constexpr double kNone = -std::numeric_limits<double>::infinity();

// What an operand may hold, as far as the bounds care: the longest text or
// sequence, the largest host integer (as its decimal logarithm) and the
// largest count (any integer, as a double). Arrays of fixed-width numbers hold
// no host integers (their arithmetic wraps or overflows, it does not grow).
struct Extent {
    double len = kNone;
    double log10 = kNone;
    double count = kNone;

    void value(PyObject* v) {
        if (PyUnicode_Check(v)) {
            len = std::max(len, static_cast<double>(PyUnicode_GET_LENGTH(v)));
        } else if (PyBytes_Check(v) || PyTuple_Check(v) || PyList_Check(v)) {
            len = std::max(len, static_cast<double>(Py_SIZE(v)));
        } else if (PyLong_Check(v)) {
            log10 = std::max(log10, log10_abs(v));
            count = std::max(count, PyLong_AsDouble(v));
            if (PyErr_Occurred()) {
                PyErr_Clear();
                count = std::numeric_limits<double>::infinity();
            }
        } else if (!PyFloat_Check(v) && !py::isinstance<py::array>(v) && PyIndex_Check(v)) {
            // another integer (numpy's): it counts, it does not grow
            py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v));
            if (!i) throw py::error_already_set();
            count = std::max(count, PyLong_AsDouble(i.ptr()));
            if (PyErr_Occurred()) {
                PyErr_Clear();
                count = std::numeric_limits<double>::infinity();
            }
        }
    }
};

}  // namespace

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

Extent extent_of(py::handle x) {
    Extent e;
    if (py::object values = object_values(x)) {
        auto arr = py::reinterpret_borrow<py::array>(values);
        const auto n = static_cast<size_t>(arr.size());
        if (arr.ndim() == 1) {
            const char* d = static_cast<const char*>(arr.data());
            for (size_t i = 0; i < n; ++i) {
                e.value(*reinterpret_cast<PyObject* const*>(d + static_cast<Py_ssize_t>(i) * arr.strides(0)));
            }
        } else {
            for (py::handle v : values.attr("ravel")()) e.value(v.ptr());
        }
        return e;
    }
    if (py::isinstance<py::array>(x) || is_pandas_series(x)) {
        py::object arr = py::isinstance<py::array>(x) ? py::reinterpret_borrow<py::object>(x) : tc::attr(x, "to_numpy")();
        auto a = py::reinterpret_borrow<py::array>(arr);
        const char k = a.dtype().kind();
        if ((k == 'U' || k == 'S') && a.size() > 0) {
            e.len = static_cast<double>(a.itemsize()) / (k == 'U' ? 4 : 1);
        } else if ((k == 'i' || k == 'u' || k == 'b') && a.size() > 0) {
            e.count = py::cast<double>(numpy().attr("max")(arr));
        }
        return e;
    }
    e.value(x.ptr());
    return e;
}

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

py::object guarded_mul(py::handle a, py::handle b) {
    for (auto [seq, n] : {std::pair{a, b}, std::pair{b, a}}) {
        if (may_hold_sequences(seq) && may_hold_counts(n)) {
            const double count = extent_of(n).count;
            if (count > 0 && extent_of(seq).len * count > kMaxChars) too_long("*");
        }
    }
    if (may_hold_big_ints(a) && may_hold_big_ints(b)) {
        const double la = extent_of(a).log10, lb = extent_of(b).log10;
        if (la > 0 && lb > 0) check_log10(la + lb, "The *");
    }
    return checked(PyNumber_Multiply(a.ptr(), b.ptr()));
}

py::object guarded_pow(py::handle a, py::handle b) {
    if (may_hold_big_ints(a) && may_hold_counts(b)) {
        const double base = extent_of(a).log10, exp = extent_of(b).count;
        if (base > 0 && exp > 0) check_log10(base * exp, "The **");
    }
    return checked(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
}

py::object guarded_lshift(py::handle a, py::handle b) {
    if (may_hold_big_ints(a) && may_hold_counts(b)) {
        const double base = extent_of(a).log10, shift = extent_of(b).count;
        if (base >= 0 && shift > 0) check_log10(base + shift * std::log10(2.0), "The <<");
    }
    return checked(PyNumber_Lshift(a.ptr(), b.ptr()));
}

py::object guarded_add(py::handle a, py::handle b) {
    if (may_hold_sequences(a) && may_hold_sequences(b)) {
        const double la = extent_of(a).len, lb = extent_of(b).len;
        if (la > 0 && lb > 0 && la + lb > kMaxChars) too_long("+");
    }
    return checked(PyNumber_Add(a.ptr(), b.ptr()));
}

void check_text_length(double length, const char* op) {
    if (length > kMaxChars) too_long(op);
}

bool is_integer_data(py::handle x) {
    PyObject* o = x.ptr();
    if (PyBool_Check(o)) return false;
    if (PyLong_Check(o)) return true;
    if (py::isinstance<py::array>(x) || is_pandas_series(x)) {
        py::object kind = py::getattr(tc::attr(x, "dtype"), "kind", py::none());
        return !kind.is_none() && (kind.equal(py::str("i")) || kind.equal(py::str("u")));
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

void check_int64(const char* name, py::handle magnitude) {
    py::object np = numpy();
    py::object big = np.attr("greater_equal")(magnitude, 9.2233720368547758e18);
    if (tc::truthy(np.attr("any")(big))) {
        tc::raise(PyExc_OverflowError, std::string(name) + " result does not fit in a 64-bit integer");
    }
}

}  // namespace tablecraft2::bounds
