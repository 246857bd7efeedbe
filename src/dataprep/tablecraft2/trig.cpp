// Element-wise transcendental functions: trigonometry, hyperbolic functions,
// exponentials, logarithms, roots, absolute value, sign and factorial. Their
// float functions are numpy's on both roads:
// vectorised they call numpy's own ufunc on the column (its loop on this
// machine, vector code and all), per row numpy's ufunc of the one value,
// which numpy's loops give with the same bits as in a column (contiguous or
// strided). The math library gives neither road a value. A value outside a
// function's domain is no refusal on either road: its row gets numpy's value
// (NaN, +-inf), so that one row never fails a column step and an IF guard
// works (both branches are computed over every row).
#include "tablecraft2.hpp"
#include "bounds.hpp"
#include "column_data.hpp"
#include "kernels.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

namespace tablecraft2 {
namespace {

using coldata::Refusal;

// ---- numpy's function of one value (the per-row forms) ----------------------

// numpy's error settings, all "ignore", while one value's function is worked
// out: a row reports nothing (no warning, no FloatingPointError of the user's
// settings), as its column does.
// numpy keeps its settings in a context variable: the call runs in a context
// copied once under errstate(all="ignore"), entered and left around it (tens
// of nanoseconds, where an errstate costs a microsecond a row). The call of a
// ufunc on one float runs no Python code and keeps the interpreter's lock, so
// no other thread enters that context meanwhile; where it cannot be entered
// (a numpy that keeps its settings otherwise would still be quiet in it),
// numpy's errstate does it.
class QuietValue {
public:
    QuietValue() {
        PyObject* context = quiet_context();
        if (context && PyContext_Enter(context) == 0) {
            entered_ = context;
            return;
        }
        PyErr_Clear();
        fallback_.emplace();
    }
    ~QuietValue() {
        if (!entered_) return;
        // the call's error, if any, is kept past the exit
        tc::cleanup_python([this] {
            if (PyContext_Exit(entered_) < 0) PyErr_Clear();
        });
    }
    QuietValue(const QuietValue&) = delete;
    QuietValue& operator=(const QuietValue&) = delete;

private:
    // Made once under the interpreter's lock, with no static guard (errstate
    // runs Python code, during which another thread may come here: it makes
    // one too, and the first kept stays).
    static PyObject* quiet_context() {
        static PyObject* made = nullptr;  // kept for the process
        if (made) return made;
        PyObject* context = nullptr;
        {
            coldata::NumpyQuiet quiet;
            context = PyContext_CopyCurrent();
        }
        if (!context) throw py::error_already_set();
        if (made) {
            Py_DECREF(context);
        } else {
            made = context;
        }
        return made;
    }
    PyObject* entered_ = nullptr;
    std::optional<coldata::NumpyQuiet> fallback_;
};

// numpy's ufunc `f` called quietly on `n` floats, its float result.
double quiet_float_call(PyObject* f, PyObject* const* args, size_t n) {
    PyObject* r = nullptr;
    {
        QuietValue quiet;
        r = PyObject_Vectorcall(f, args, n, nullptr);
    }
    py::object held = checked(r);
    const double v = PyFloat_AsDouble(r);  // numpy's float64 is a float
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// numpy's ufunc `f` of the float x (`given`: x's own float object, or null).
double numpy_value(PyObject* f, double x, PyObject* given = nullptr) {
    py::object arg = given && PyFloat_CheckExact(given) ? py::reinterpret_borrow<py::object>(given)
                                                        : py::reinterpret_steal<py::object>(PyFloat_FromDouble(x));
    if (!arg) throw py::error_already_set();
    PyObject* const args[] = {arg.ptr()};
    return quiet_float_call(f, args, 1);
}

}  // namespace

double numpy_of_floats(PyObject* f, double x, double y) {
    py::float_ a(x), b(y);
    PyObject* const args[] = {a.ptr(), b.ptr()};
    return quiet_float_call(f, args, 2);
}

namespace {

// A value as the math module reads a real number: its float (TypeError for
// anything else; OverflowError for an integer beyond the floats).
double real_value(PyObject* v) {
    const double x = PyFloat_AsDouble(v);
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

// numpy's ufunc `f` of one value, as a float.
py::object numpy_of(PyObject* f, PyObject* v) { return py::float_(numpy_value(f, real_value(v), v)); }

// A logarithm's value (numpy's `f`: log, log2, log10) of one value: numpy's
// value of its float (zero's -inf, NaN below zero), and of an integer above
// zero beyond the floats its exact logarithm (m * 2**e: f(m) + f(2) * e, m
// its float of [0.5, 1)); an integer below zero beyond the floats is NaN.
double numpy_log(PyObject* f, PyObject* v) {
    if (!PyLong_Check(v)) return numpy_value(f, real_value(v), v);
    const double x = PyLong_AsDouble(v);
    if (x != -1.0 || !PyErr_Occurred()) return numpy_value(f, x);
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
    py::int_ zero(0);
    const int positive = PyObject_RichCompareBool(v, zero.ptr(), Py_GT);
    if (positive < 0) throw py::error_already_set();
    if (!positive) return numpy_value(f, -HUGE_VAL);
    py::object bits = checked(PyObject_CallMethod(v, "bit_length", nullptr));
    const long long e = PyLong_AsLongLong(bits.ptr());
    if (e == -1 && PyErr_Occurred()) throw py::error_already_set();
    py::object scale = checked(PyNumber_Lshift(py::int_(1).ptr(), bits.ptr()));
    double m = real_value(checked(PyNumber_TrueDivide(v, scale.ptr())).ptr());  // rounded once
    long long at = e;
    if (m == 1.0) {  // rounded up to the next power of two
        m = 0.5;
        ++at;
    }
    return numpy_value(f, m) + numpy_value(f, 2.0) * static_cast<double>(at);
}

#define PER_ROW_NUMPY(fn, ufunc)                                                        \
    py::object fn(const Call& c) {                                                      \
        static PyObject* const f = tc::attr(numpy(), ufunc).release().ptr(); /* one */ \
        return numpy_of(f, c.v[0]);                                                     \
    }
#define PER_ROW_LOG(fn, ufunc)                                                          \
    py::object fn(const Call& c) {                                                      \
        static PyObject* const f = tc::attr(numpy(), ufunc).release().ptr(); /* one */ \
        return py::float_(numpy_log(f, c.v[0]));                                        \
    }

// The ufuncs without an object loop (transcendental ones): a column of
// number objects reaches them as float64. ABS, SIGN, NEGATIVE and SQUARE keep
// the objects' own arithmetic.
bool float_ufunc(std::string_view name) {
    return name != "absolute" && name != "sign" && name != "negative" && name != "square";
}

// A column of objects that are each a real number to the host's math (its
// float: Decimals, fractions and integers mixed with floats among them) as
// float64; one that is not (a text, None) leaves the column as it is, to be
// refused as that row is.
py::object real_objects(const py::object& x) {
    py::array values = py::reinterpret_borrow<py::array>(is_pandas_series(x) ? tc::attr(x, "to_numpy")() : x);
    const auto n = static_cast<size_t>(values.shape(0));
    py::array_t<double> out(static_cast<ssize_t>(n));
    double* o = out.mutable_data();
    const char* in = static_cast<const char*>(values.data());
    const ssize_t stride = values.strides(0);
    for (size_t i = 0; i < n; ++i) {
        PyObject* v = *reinterpret_cast<PyObject* const*>(in + static_cast<ssize_t>(i) * stride);
        if (PyUnicode_Check(v) || PyBytes_Check(v)) return x;
        o[i] = PyFloat_AsDouble(v);
        if (o[i] == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return x;
        }
    }
    if (!is_pandas_series(x)) return py::object(out);
    return tc::lookup("pandas", "Series")(out, py::arg("index") = tc::attr(x, "index"),
                                          py::arg("name") = tc::attr(x, "name"));
}

// A column as the array module's float functions take it in float64, as
// each row's host number is: number objects as float64, narrow integers,
// float32 values and flags in float64 (pandas' nullable ones in Float64);
// anything else as it is. `reals`: objects that are each a real number to the
// host's math as float64 (for its math functions; its arithmetic keeps them).
py::object host_numbers(py::handle col, bool reals = true) {
    py::object x = bounds::numeric_operand(col);
    if (!is_pandas_series(x) && !py::isinstance<py::array>(x)) return x;
    py::object dtype = tc::attr(x, "dtype");
    const bool numpys = py::isinstance<py::dtype>(dtype);
    if (!numpys && is_pandas_series(x) && py::isinstance(dtype, tc::lookup("pandas", "ArrowDtype")) &&
        tc::truthy(tc::lookup("pandas.api.types", "is_numeric_dtype")(dtype))) {
        return tc::attr(x, "astype")("Float64");  // Arrow's numbers as pandas' nullable floats, missing kept
    }
    if (numpys && py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O') return reals ? real_objects(x) : x;
    if (numpys || (is_pandas_series(x) && is_masked_array(tc::attr(x, "array")))) {
        const char kind = py::cast<std::string>(tc::attr(dtype, "kind")).front();
        const auto size = py::cast<size_t>(tc::attr(dtype, "itemsize"));
        if (kind == 'b' || (std::string_view("iuf").find(kind) != std::string_view::npos && size < 8)) {
            x = tc::attr(x, "astype")(numpys ? "float64" : "Float64");
        }
    }
    return x;
}

// Whether a column of objects holds an integer beyond the floats (whose
// logarithm each row gives exactly).
bool holds_ints_beyond_floats(py::handle x) {
    if (!is_pandas_series(x)) return false;
    py::object dtype = tc::attr(x, "dtype");
    if (!py::isinstance<py::dtype>(dtype) || py::reinterpret_borrow<py::dtype>(dtype).kind() != 'O') return false;
    py::array values = py::reinterpret_borrow<py::array>(tc::attr(x, "to_numpy")());
    const char* in = static_cast<const char*>(values.data());
    for (ssize_t i = 0; i < values.shape(0); ++i) {
        PyObject* v = *reinterpret_cast<PyObject* const*>(in + i * values.strides(0));
        if (!PyLong_Check(v)) continue;
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow && PyLong_AsDouble(v) == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return true;
        }
    }
    return false;
}

// The per-row form of numpy's logarithm `name`; null for other functions.
const char* logarithm_row_form(std::string_view name) {
    if (name == "log") return "trv_ln";
    if (name == "log2") return "trv_log2";
    if (name == "log10") return "trv_log10";
    return nullptr;
}

// numpy's function `name` of the column, by the column's array module, in
// float64 as each row's host number is, with no report of a row outside its
// domain (numpy's value there).
py::object fast_ufunc(const Call& c, const char* name) {
    const bool floats = float_ufunc(name);
    if (!floats && (is_pandas_series(c.v[2]) || py::isinstance<py::array>(c.v[2]))) {
        // flags are the host's integers 1 and 0 to each row's arithmetic
        py::object dtype = tc::attr(c.v[2], "dtype");
        if (py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).kind() == 'b') {
            py::object ints = tc::attr(c.v[2], "astype")("int64");
            PyObject* const args[] = {c.v[0], c.v[1], ints.ptr()};
            return fast_ufunc(Call{args, c.rest, c.nrest}, name);
        }
    }
    // a float function's row outside its domain reports nothing, as each row does
    std::optional<coldata::NumpyQuiet> quiet;
    if (floats) quiet.emplace(true);
    if (auto r = floats ? coldata::float_ufunc1(name, c.v[2]) : coldata::ufunc1(name, c.v[2])) return *r;
    if (const char* row_form = logarithm_row_form(name); row_form && holds_ints_beyond_floats(c.v[2])) {
        return tc::attr(each_row(row_form, {c.v[2]}), "astype")("float64");  // each row's exact logarithm
    }
    py::object mod = array_module(c.v[2]);
    py::object x = floats ? host_numbers(c.v[2]) : py::reinterpret_borrow<py::object>(c.v[2]);
    if (floats && !x.is(py::handle(c.v[2]))) {
        if (auto r = coldata::float_ufunc1(name, x)) return *r;
    }
    return call(tc::attr(mod, name), {x.ptr()});
}
#define FAST_UFUNC(fn, name, formula) \
    py::object fn(const Call& c) { return fast_ufunc(c, name); }

// numpy's functions of the value (an overflow is inf, a value outside the
// domain NaN or +-inf, as numpy gives them)
PER_ROW_NUMPY(trv_sin, "sin")
PER_ROW_NUMPY(trv_cos, "cos")
PER_ROW_NUMPY(trv_tan, "tan")
PER_ROW_NUMPY(trv_asin, "arcsin")
PER_ROW_NUMPY(trv_acos, "arccos")
PER_ROW_NUMPY(trv_atan, "arctan")
PER_ROW_NUMPY(trv_degrees, "degrees")
PER_ROW_NUMPY(trv_radians, "radians")
PER_ROW_NUMPY(trv_sinh, "sinh")
PER_ROW_NUMPY(trv_cosh, "cosh")
PER_ROW_NUMPY(trv_tanh, "tanh")
PER_ROW_NUMPY(trv_arcsinh, "arcsinh")
PER_ROW_NUMPY(trv_arccosh, "arccosh")
PER_ROW_NUMPY(trv_arctanh, "arctanh")
PER_ROW_NUMPY(trv_exp, "exp")
PER_ROW_LOG(trv_log2, "log2")
PER_ROW_LOG(trv_log10, "log10")
PER_ROW_NUMPY(trv_sqrt, "sqrt")
PER_ROW_NUMPY(trv_cbrt, "cbrt")
#undef PER_ROW_NUMPY
#undef PER_ROW_LOG

FAST_UFUNC(trv_sin_fast, "sin", "SIN")
FAST_UFUNC(trv_cos_fast, "cos", "COS")
FAST_UFUNC(trv_tan_fast, "tan", "TAN")
FAST_UFUNC(trv_asin_fast, "arcsin", "ASIN")
FAST_UFUNC(trv_acos_fast, "arccos", "ACOS")
FAST_UFUNC(trv_atan_fast, "arctan", "ATAN")
FAST_UFUNC(trv_degrees_fast, "degrees", "DEGREES")
FAST_UFUNC(trv_radians_fast, "radians", "RADIANS")
FAST_UFUNC(trv_sinh_fast, "sinh", "SINH")
FAST_UFUNC(trv_cosh_fast, "cosh", "COSH")
FAST_UFUNC(trv_tanh_fast, "tanh", "TANH")
FAST_UFUNC(trv_arcsinh_fast, "arcsinh", "ARCSINH")
FAST_UFUNC(trv_arccosh_fast, "arccosh", "ARCCOSH")
FAST_UFUNC(trv_arctanh_fast, "arctanh", "ARCTANH")
FAST_UFUNC(trv_exp_fast, "exp", "EXP")
FAST_UFUNC(trv_ln_fast, "log", "LN")
FAST_UFUNC(trv_log2_fast, "log2", "LOG2")
FAST_UFUNC(trv_log10_fast, "log10", "LOG10")
py::object trv_sqrt_fast(const Call& c) {
    if (auto r = coldata::exact_float1(coldata::Exact::kSqrt, "SQRT", Refusal::kNone, c.v[2])) return *r;
    return fast_ufunc(c, "sqrt");
}
py::object trv_square_fast(const Call& c) {
    if (is_pandas_series(c.v[2]) || py::isinstance<py::array>(c.v[2])) {
        // float32 values squared in float64 and flags as the integers 1 and
        // 0, as each row's host number is
        py::object dtype = tc::attr(c.v[2], "dtype");
        const bool numpys = py::isinstance<py::dtype>(dtype);
        const char kind = numpys ? py::reinterpret_borrow<py::dtype>(dtype).kind() : '?';
        if ((kind == 'f' && py::reinterpret_borrow<py::dtype>(dtype).itemsize() < 8) || kind == 'b') {
            py::object wide = tc::attr(c.v[2], "astype")(kind == 'b' ? "int64" : "float64");
            PyObject* const args[] = {c.v[0], c.v[1], wide.ptr()};
            return trv_square_fast(Call{args, c.rest, c.nrest});
        }
    }
    // floats, booleans and complex numbers: no integer result to bound; a
    // float's square beyond the doubles is inf, as each row's power of floats is
    if (auto r = coldata::exact_float1(coldata::Exact::kSquare, "SQUARE", Refusal::kNone, c.v[2])) return *r;
    {
        coldata::NumpyQuiet quiet(true);
        if (auto r = coldata::ufunc1("square", c.v[2], "fbc")) return *r;
    }
    if (auto r = bounds::int_power("SQUARE", c.v[2], py::int_(2), "square")) return *r;
    if (auto r = coldata::ufunc1("square", c.v[2])) return *r;
    coldata::NumpyQuiet quiet(true);
    return call(tc::attr(array_module(c.v[2]), "square"), {c.v[2]});
}
FAST_UFUNC(trv_cbrt_fast, "cbrt", "CBRT")
py::object trv_sign_fast(const Call& c) {
    auto d = coldata::data_of(c.v[2], "f");
    if (d && d->itemsize() == 8) {
        // float64 values: one pass, a NaN's comparisons both false (0, as each row gives it)
        coldata::FloatColumn r = coldata::float_column(*d);
        coldata::mapped_into(*d, r.values, [](double v) { return static_cast<double>(v > 0) - static_cast<double>(v < 0); });
        return r.column;
    }
    py::object x = bounds::flags_as_integers(c.v[2]);  // nullable flags too
    PyObject* const args[] = {c.v[0], c.v[1], x.ptr()};
    return coldata::nan_as_zero(fast_ufunc(Call{args, c.rest, c.nrest}, "sign"), c.v[2]);
}
// integer columns exact in int64 or refused (the absolute value and the
// negative of -2**63 leave it)
py::object trv_abs_fast(const Call& c) {
    py::object x = bounds::flags_as_integers(c.v[2]);  // each row's abs(True) is 1
    if (auto r = bounds::int_arith('a', "ABS", x, {}, "absolute")) return *r;
    PyObject* const args[] = {c.v[0], c.v[1], x.ptr()};
    return fast_ufunc(Call{args, c.rest, c.nrest}, "absolute");
}
py::object trv_negative_fast(const Call& c) {
    py::object x = bounds::flags_as_integers(c.v[2]);
    if (auto r = bounds::int_arith('n', "NEGATIVE", x, {}, "negative")) return *r;
    PyObject* const args[] = {c.v[0], c.v[1], x.ptr()};
    return fast_ufunc(Call{args, c.rest, c.nrest}, "negative");
}
#undef FAST_UFUNC

py::object one() { return py::int_(1); }

// COT: 1 / tan(n), IEEE division on both roads (a tangent of zero gives
// +-inf, as a Series divided gives it).
py::object trv_cot(const Call& c) {
    py::object t = trv_tan(c);
    return py::float_(1.0 / PyFloat_AS_DOUBLE(t.ptr()));
}
py::object trv_cot_fast(const Call& c) {
    coldata::NumpyQuiet quiet(true);
    if (auto d = coldata::float_data(c.v[2])) {
        coldata::FloatColumn r = coldata::float_column(*d);
        coldata::float_ufunc_into("tan", *d, r.values);
        coldata::in_place(r.values, [](double v) { return 1.0 / v; });
        return r.column;
    }
    py::object t = fast_ufunc(c, "tan");
    return checked(PyNumber_TrueDivide(one().ptr(), t.ptr()));
}

// ACOT: pi / 2 - atan(n), the principal value between 0 and pi.
py::object trv_acot(const Call& c) {
    TC_STD(pi, "math", "pi");
    py::object half = checked(PyNumber_TrueDivide(pi, py::int_(2).ptr()));
    py::object a = trv_atan(c);
    return checked(PyNumber_Subtract(half.ptr(), a.ptr()));
}
py::object trv_acot_fast(const Call& c) {
    if (auto d = coldata::float_data(c.v[2])) {
        py::object half_pi = checked(PyNumber_TrueDivide(tc::attr(numpy(), "pi").ptr(), py::int_(2).ptr()));
        const double half = PyFloat_AsDouble(half_pi.ptr());
        if (half == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        coldata::FloatColumn r = coldata::float_column(*d);
        coldata::float_ufunc_into("arctan", *d, r.values);
        coldata::in_place(r.values, [half](double v) { return half - v; });
        return r.column;
    }
    py::object mod = array_module(c.v[2]);
    py::object half = checked(PyNumber_TrueDivide(tc::attr(mod, "pi").ptr(), py::int_(2).ptr()));
    py::object a = fast_ufunc(c, "arctan");
    return checked(PyNumber_Subtract(half.ptr(), a.ptr()));
}

// LN: the natural logarithm (numpy's log, as the vectorised LN; the math
// module's log(n, e) divided it by log(e), which is 1); LOG: log(n, b), always
// the quotient of two natural logarithms in IEEE division (a base of 1 gives
// +-inf or NaN, as a Series divided gives it).
PyObject* numpy_ln() {
    static PyObject* const f = tc::attr(numpy(), "log").release().ptr();  // one object for the process
    return f;
}
py::object trv_ln(const Call& c) { return py::float_(numpy_log(numpy_ln(), c.v[0])); }
py::object trv_log(const Call& c) {
    const double num = numpy_log(numpy_ln(), c.v[0]);
    return py::float_(num / numpy_log(numpy_ln(), c.v[1]));
}
py::object trv_log_fast(const Call& c) {
    coldata::NumpyQuiet quiet(true);  // a row outside the domain reports nothing, as each row does
    std::optional<coldata::Data> d;
    if ((PyFloat_CheckExact(c.v[3]) || PyLong_CheckExact(c.v[3])) && (d = coldata::float_data(c.v[2]))) {
        // a Series divided by a number: IEEE division, no warnings; the base's logarithm as each row's
        coldata::FloatColumn r = coldata::float_column(*d);
        coldata::float_ufunc_into("log", *d, r.values);
        const double den = numpy_log(numpy_ln(), c.v[3]);
        coldata::in_place(r.values, [den](double v) { return v / den; });
        return r.column;
    }
    py::object mod = array_module(c.v[2]);
    py::object log = tc::attr(mod, "log");
    py::object x = host_numbers(c.v[2]), b = host_numbers(c.v[3]);
    py::object num = call(log, {x.ptr()});
    py::object den = call(log, {b.ptr()});
    return checked(PyNumber_TrueDivide(num.ptr(), den.ptr()));
}

// SQRTPI: sqrt(n * pi).
py::object trv_sqrtpi(const Call& c) {
    TC_STD(pi, "math", "pi");
    py::object p = checked(PyNumber_Multiply(c.v[0], pi));
    PyObject* const args[] = {p.ptr()};
    return trv_sqrt(Call{args, c.rest, c.nrest});
}
py::object trv_sqrtpi_fast(const Call& c) {
    if (auto d = coldata::float_data(c.v[2])) {
        // the Series times pi (IEEE products, no warnings), then numpy's
        // square root of those in place
        const double pi = PyFloat_AsDouble(tc::attr(numpy(), "pi").ptr());
        if (pi == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        coldata::FloatColumn r = coldata::float_column(*d);
        coldata::mapped_into(*d, r.values, [pi](double v) { return v * pi; });
        {
            coldata::NumpyQuiet quiet(true);  // a value below zero: NaN, reported by neither road
            call(tc::attr(numpy(), "sqrt"), {r.values.ptr(), r.values.ptr()});
        }
        return r.column;
    }
    py::object mod = array_module(c.v[2]);
    py::object p = checked(PyNumber_Multiply(host_numbers(c.v[2], false).ptr(), tc::attr(mod, "pi").ptr()));
    coldata::NumpyQuiet quiet(true);
    return call(tc::attr(mod, "sqrt"), {p.ptr()});
}

// SQUARE: the host's power of an integer (exact), of a float its product
// with itself (numpy's square: beyond the doubles inf).
py::object trv_square(const Call& c) {
    if (PyFloat_Check(c.v[0])) {
        const double x = PyFloat_AS_DOUBLE(c.v[0]);
        return py::float_(x * x);
    }
    return checked(PyNumber_Power(c.v[0], py::int_(2).ptr(), Py_None));
}
py::object trv_abs(const Call& c) { return checked(PyNumber_Absolute(c.v[0])); }

// SIGN: 1 above zero, -1 below, 0 otherwise (NaN included).
py::object trv_sign(const Call& c) {
    py::int_ zero(0);
    int gt = PyObject_RichCompareBool(c.v[0], zero.ptr(), Py_GT);
    if (gt < 0) throw py::error_already_set();
    if (gt) return py::int_(1);
    int lt = PyObject_RichCompareBool(c.v[0], zero.ptr(), Py_LT);
    if (lt < 0) throw py::error_already_set();
    return py::int_(lt ? -1 : 0);
}

// NEGATIVE: n * -1 (the host's multiplication, so a text gives an empty text).
py::object trv_negative(const Call& c) { return checked(PyNumber_Multiply(c.v[0], py::int_(-1).ptr())); }

// FACT: the factorial as a float (n is exactly an integer, checked on entry).
py::object trv_fact(const Call& c) {
    TC_STD(factorial, "math", "factorial");
    if (PyLong_Check(c.v[0])) bounds::check_log10(bounds::log10_factorial(c.v[0]), "FACT");
    py::object f = call(factorial, {c.v[0]});
    return checked(PyNumber_Float(f.ptr()));
}

}  // namespace

void add_trig_bodies(std::vector<BodyEntry>& out) {
    static const BodyEntry kEntries[] = {
        {"trv_sin", trv_sin}, {"trv_cos", trv_cos}, {"trv_tan", trv_tan}, {"trv_cot", trv_cot},
        {"trv_asin", trv_asin}, {"trv_acos", trv_acos}, {"trv_atan", trv_atan}, {"trv_acot", trv_acot},
        {"trv_degrees", trv_degrees}, {"trv_radians", trv_radians},
        {"trv_sin_fast", trv_sin_fast}, {"trv_cos_fast", trv_cos_fast}, {"trv_tan_fast", trv_tan_fast},
        {"trv_cot_fast", trv_cot_fast}, {"trv_asin_fast", trv_asin_fast}, {"trv_acos_fast", trv_acos_fast},
        {"trv_atan_fast", trv_atan_fast}, {"trv_acot_fast", trv_acot_fast},
        {"trv_degrees_fast", trv_degrees_fast}, {"trv_radians_fast", trv_radians_fast},
        {"trv_sinh", trv_sinh}, {"trv_cosh", trv_cosh}, {"trv_tanh", trv_tanh},
        {"trv_arcsinh", trv_arcsinh}, {"trv_arccosh", trv_arccosh}, {"trv_arctanh", trv_arctanh},
        {"trv_sinh_fast", trv_sinh_fast}, {"trv_cosh_fast", trv_cosh_fast}, {"trv_tanh_fast", trv_tanh_fast},
        {"trv_arcsinh_fast", trv_arcsinh_fast}, {"trv_arccosh_fast", trv_arccosh_fast},
        {"trv_arctanh_fast", trv_arctanh_fast},
        {"trv_exp", trv_exp}, {"trv_ln", trv_ln}, {"trv_log", trv_log}, {"trv_log2", trv_log2},
        {"trv_log10", trv_log10}, {"trv_exp_fast", trv_exp_fast}, {"trv_ln_fast", trv_ln_fast},
        {"trv_log_fast", trv_log_fast}, {"trv_log2_fast", trv_log2_fast}, {"trv_log10_fast", trv_log10_fast},
        {"trv_sqrt", trv_sqrt}, {"trv_sqrtpi", trv_sqrtpi}, {"trv_square", trv_square}, {"trv_cbrt", trv_cbrt},
        {"trv_abs", trv_abs}, {"trv_sign", trv_sign}, {"trv_negative", trv_negative}, {"trv_fact", trv_fact},
        {"trv_sqrt_fast", trv_sqrt_fast}, {"trv_sqrtpi_fast", trv_sqrtpi_fast},
        {"trv_square_fast", trv_square_fast}, {"trv_cbrt_fast", trv_cbrt_fast}, {"trv_abs_fast", trv_abs_fast},
        {"trv_sign_fast", trv_sign_fast}, {"trv_negative_fast", trv_negative_fast},
    };
    for (const auto& e : kEntries) out.push_back(e);
}

}  // namespace tablecraft2
