// Element-wise transcendental functions: trigonometry, hyperbolic functions,
// exponentials, logarithms, roots, absolute value, sign and factorial. Their
// float functions are numpy's on both roads:
// vectorised they call numpy's own ufunc on the column (its loop on this
// machine, vector code and all), per row numpy's ufunc of the one value,
// which numpy's loops give with the same bits as in a column (contiguous or
// strided). The math library gives neither road a value; each row's refusals
// stay the math module's (math_1's: a NaN of a number or an infinity of a
// finite number), judged on numpy's value.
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
// out: a row reports nothing but the math module's refusals, as the math
// module does (no warning, no FloatingPointError of the user's settings).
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

// numpy's ufunc `f` of the float x (`given`: x's own float object, or null).
double numpy_value(PyObject* f, double x, PyObject* given = nullptr) {
    py::object arg = given && PyFloat_CheckExact(given) ? py::reinterpret_borrow<py::object>(given)
                                                        : py::reinterpret_steal<py::object>(PyFloat_FromDouble(x));
    if (!arg) throw py::error_already_set();
    PyObject* const args[] = {arg.ptr()};
    PyObject* r = nullptr;
    {
        QuietValue quiet;
        r = PyObject_Vectorcall(f, args, 1, nullptr);
    }
    py::object held = checked(r);
    const double v = PyFloat_AsDouble(r);  // numpy's float64 is a float
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// A value as the math module reads a real number: its float (TypeError for
// anything else; OverflowError for an integer beyond the floats).
double real_value(PyObject* v) {
    const double x = PyFloat_AsDouble(v);
    if (x == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return x;
}

// The math module's refusal of a result r of x under `rule` (math_1's): a NaN
// of a number is a domain error; an infinity of a finite number is a range
// error (kRange: an overflow) or a domain error (a pole).
void refuse_as_math(double x, double r, Refusal rule) {
    if (rule == Refusal::kNone) return;
    if (std::isnan(r) && !std::isnan(x)) tc::raise(PyExc_ValueError, "math domain error");
    if (std::isinf(r) && std::isfinite(x)) {
        if (rule == Refusal::kRange) tc::raise(PyExc_OverflowError, "math range error");
        tc::raise(PyExc_ValueError, "math domain error");
    }
}

// numpy's ufunc `f` of one value, as a float, refused as the math module's
// function of the same name refuses it.
py::object numpy_of(PyObject* f, PyObject* v, Refusal rule) {
    const double x = real_value(v);
    const double r = numpy_value(f, x, v);
    refuse_as_math(x, r, rule);
    return py::float_(r);
}

// A logarithm's value (numpy's `f`: log, log2, log10) of one value, as the
// math module's logarithms take it: an integer above zero (True among them)
// gives a value, however large (one beyond the floats as m * 2**e, its
// logarithm f(m) + f(2) * e, m its float of [0.5, 1)); zero or below, and
// False, is a domain error; any other value is read as a float and refused
// as numpy_of refuses it.
double numpy_log(PyObject* f, PyObject* v) {
    if (!PyLong_Check(v)) {
        const double x = real_value(v);
        const double r = numpy_value(f, x, v);
        refuse_as_math(x, r, Refusal::kDomain);
        return r;
    }
    py::int_ zero(0);
    const int positive = PyObject_RichCompareBool(v, zero.ptr(), Py_GT);
    if (positive < 0) throw py::error_already_set();
    if (!positive) tc::raise(PyExc_ValueError, "math domain error");
    const double x = PyLong_AsDouble(v);
    if (x != -1.0 || !PyErr_Occurred()) return numpy_value(f, x);
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
    PyErr_Clear();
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

#define PER_ROW_NUMPY(fn, ufunc, rule)                                                  \
    py::object fn(const Call& c) {                                                      \
        static PyObject* const f = tc::attr(numpy(), ufunc).release().ptr(); /* one */ \
        return numpy_of(f, c.v[0], Refusal::rule);                                      \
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

// numpy's function `name` of the column, by the column's array module, in
// float64 as each row's host number is, refused under `rule` as the host's
// math refuses the row (`formula`: the formula's name, for the message).
py::object fast_ufunc(const Call& c, const char* name, const char* formula = nullptr,
                      Refusal rule = Refusal::kNone) {
    const bool floats = float_ufunc(name);
    if (!floats && (is_pandas_series(c.v[2]) || py::isinstance<py::array>(c.v[2]))) {
        // flags are the host's integers 1 and 0 to each row's arithmetic
        py::object dtype = tc::attr(c.v[2], "dtype");
        if (py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).kind() == 'b') {
            py::object ints = tc::attr(c.v[2], "astype")("int64");
            PyObject* const args[] = {c.v[0], c.v[1], ints.ptr()};
            return fast_ufunc(Call{args, c.rest, c.nrest}, name, formula, rule);
        }
    }
    if (auto r = floats ? coldata::float_ufunc1(name, c.v[2], formula, rule) : coldata::ufunc1(name, c.v[2])) {
        return *r;
    }
    py::object mod = array_module(c.v[2]);
    py::object x = floats ? host_numbers(c.v[2]) : py::reinterpret_borrow<py::object>(c.v[2]);
    if (floats && !x.is(py::handle(c.v[2]))) {
        if (auto r = coldata::float_ufunc1(name, x, formula, rule)) return *r;
    }
    py::object r;
    {
        // what the host refuses is refused below, not reported by numpy
        std::optional<coldata::NumpyQuiet> quiet;
        if (rule != Refusal::kNone) quiet.emplace(true);
        r = call(tc::attr(mod, name), {x.ptr()});
    }
    coldata::refuse_as_host(formula, rule, x, r);
    return r;
}
#define FAST_UFUNC(fn, name, formula, rule) \
    py::object fn(const Call& c) { return fast_ufunc(c, name, formula, Refusal::rule); }

// numpy's functions, refused as the math module's of the same name (its
// overflows: SINH, COSH, EXP; DEGREES and RADIANS refuse nothing)
PER_ROW_NUMPY(trv_sin, "sin", kDomain)
PER_ROW_NUMPY(trv_cos, "cos", kDomain)
PER_ROW_NUMPY(trv_tan, "tan", kDomain)
PER_ROW_NUMPY(trv_asin, "arcsin", kDomain)
PER_ROW_NUMPY(trv_acos, "arccos", kDomain)
PER_ROW_NUMPY(trv_atan, "arctan", kDomain)
PER_ROW_NUMPY(trv_degrees, "degrees", kNone)
PER_ROW_NUMPY(trv_radians, "radians", kNone)
PER_ROW_NUMPY(trv_sinh, "sinh", kRange)
PER_ROW_NUMPY(trv_cosh, "cosh", kRange)
PER_ROW_NUMPY(trv_tanh, "tanh", kDomain)
PER_ROW_NUMPY(trv_arcsinh, "arcsinh", kDomain)
PER_ROW_NUMPY(trv_arccosh, "arccosh", kDomain)
PER_ROW_NUMPY(trv_arctanh, "arctanh", kDomain)
PER_ROW_NUMPY(trv_exp, "exp", kRange)
PER_ROW_LOG(trv_log2, "log2")
PER_ROW_LOG(trv_log10, "log10")
PER_ROW_NUMPY(trv_sqrt, "sqrt", kDomain)
PER_ROW_NUMPY(trv_cbrt, "cbrt", kDomain)
#undef PER_ROW_NUMPY
#undef PER_ROW_LOG

FAST_UFUNC(trv_sin_fast, "sin", "SIN", kDomain)
FAST_UFUNC(trv_cos_fast, "cos", "COS", kDomain)
FAST_UFUNC(trv_tan_fast, "tan", "TAN", kDomain)
FAST_UFUNC(trv_asin_fast, "arcsin", "ASIN", kDomain)
FAST_UFUNC(trv_acos_fast, "arccos", "ACOS", kDomain)
FAST_UFUNC(trv_atan_fast, "arctan", "ATAN", kDomain)
FAST_UFUNC(trv_degrees_fast, "degrees", "DEGREES", kNone)
FAST_UFUNC(trv_radians_fast, "radians", "RADIANS", kNone)
FAST_UFUNC(trv_sinh_fast, "sinh", "SINH", kRange)
FAST_UFUNC(trv_cosh_fast, "cosh", "COSH", kRange)
FAST_UFUNC(trv_tanh_fast, "tanh", "TANH", kDomain)
FAST_UFUNC(trv_arcsinh_fast, "arcsinh", "ARCSINH", kDomain)
FAST_UFUNC(trv_arccosh_fast, "arccosh", "ARCCOSH", kDomain)
FAST_UFUNC(trv_arctanh_fast, "arctanh", "ARCTANH", kDomain)
FAST_UFUNC(trv_exp_fast, "exp", "EXP", kRange)
FAST_UFUNC(trv_ln_fast, "log", "LN", kDomain)
FAST_UFUNC(trv_log2_fast, "log2", "LOG2", kDomain)
FAST_UFUNC(trv_log10_fast, "log10", "LOG10", kDomain)
py::object trv_sqrt_fast(const Call& c) {
    if (auto r = coldata::exact_float1(coldata::Exact::kSqrt, "SQRT", Refusal::kDomain, c.v[2])) return *r;
    return fast_ufunc(c, "sqrt", "SQRT", Refusal::kDomain);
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
    // float's square beyond the doubles is refused, as each row's power is
    if (auto r = coldata::exact_float1(coldata::Exact::kSquare, "SQUARE", Refusal::kRange, c.v[2])) return *r;
    {
        coldata::NumpyQuiet quiet(true);
        if (auto r = coldata::ufunc1("square", c.v[2], "fbc")) {
            coldata::refuse_as_host("SQUARE", Refusal::kRange, c.v[2], *r);
            return *r;
        }
    }
    if (auto r = bounds::int_power("SQUARE", c.v[2], py::int_(2), "square")) return *r;
    if (auto r = coldata::ufunc1("square", c.v[2])) return *r;
    py::object r;
    {
        coldata::NumpyQuiet quiet(true);
        r = call(tc::attr(array_module(c.v[2]), "square"), {c.v[2]});
    }
    coldata::refuse_as_host("SQUARE", Refusal::kRange, c.v[2], r);
    return r;
}
FAST_UFUNC(trv_cbrt_fast, "cbrt", "CBRT", kDomain)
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
    return coldata::nan_as_zero(fast_ufunc(Call{args, c.rest, c.nrest}, "sign", "SIGN", Refusal::kNone), c.v[2]);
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

// COT: 1 / tan(n).
py::object trv_cot(const Call& c) {
    py::object t = trv_tan(c);
    return checked(PyNumber_TrueDivide(one().ptr(), t.ptr()));
}
py::object trv_cot_fast(const Call& c) {
    if (auto d = coldata::float_data(c.v[2])) {
        // 1 / tan as a Series is divided: IEEE division, no warnings
        coldata::FloatColumn r = coldata::float_column(*d);
        {
            coldata::NumpyQuiet quiet(true);  // refused below, row by row
            coldata::float_ufunc_into("tan", *d, r.values);
        }
        coldata::refuse_first("COT", {{Refusal::kDomain, c.v[2], r.values}, {Refusal::kDivisor, c.v[2], r.values}});
        coldata::in_place(r.values, [](double v) { return 1.0 / v; });
        return r.column;
    }
    py::object t;
    {
        coldata::NumpyQuiet quiet(true);  // refused below, row by row
        t = fast_ufunc(c, "tan");
    }
    coldata::refuse_first("COT", {{Refusal::kDomain, c.v[2], t}, {Refusal::kDivisor, c.v[2], t}});
    coldata::NumpyQuiet quiet(true);  // no zero is left to divide by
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
// the quotient of two natural logarithms, refused as math.log(n, b) refuses it
// (n's logarithm, then b's, then the quotient).
PyObject* numpy_ln() {
    static PyObject* const f = tc::attr(numpy(), "log").release().ptr();  // one object for the process
    return f;
}
py::object trv_ln(const Call& c) { return py::float_(numpy_log(numpy_ln(), c.v[0])); }
py::object trv_log(const Call& c) {
    py::float_ num(numpy_log(numpy_ln(), c.v[0]));
    py::float_ den(numpy_log(numpy_ln(), c.v[1]));
    return checked(PyNumber_TrueDivide(num.ptr(), den.ptr()));
}
py::object trv_log_fast(const Call& c) {
    // each row: its logarithm, the base's, then the quotient
    coldata::NumpyQuiet quiet(true);  // what the host refuses is refused, not reported
    std::optional<coldata::Data> d;
    if ((PyFloat_CheckExact(c.v[3]) || PyLong_CheckExact(c.v[3])) && (d = coldata::float_data(c.v[2]))) {
        // a Series divided by a number: IEEE division, no warnings
        coldata::FloatColumn r = coldata::float_column(*d);
        coldata::float_ufunc_into("log", *d, r.values);
        py::object den_obj = call(tc::attr(numpy(), "log"), {c.v[3]});
        coldata::refuse_first("LOG", {{Refusal::kDomain, c.v[2], r.values}, {Refusal::kDomain, c.v[3], den_obj},
                                      {Refusal::kDivisor, c.v[3], den_obj}});
        const double den = PyFloat_AsDouble(den_obj.ptr());
        if (den == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        coldata::in_place(r.values, [den](double v) { return v / den; });
        return r.column;
    }
    py::object mod = array_module(c.v[2]);
    py::object log = tc::attr(mod, "log");
    py::object x = host_numbers(c.v[2]), b = host_numbers(c.v[3]);
    py::object num = call(log, {x.ptr()});
    py::object den = call(log, {b.ptr()});
    coldata::refuse_first("LOG", {{Refusal::kDomain, x, num}, {Refusal::kDomain, b, den},
                                  {Refusal::kDivisor, b, den}});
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
            coldata::NumpyQuiet quiet(true);  // a value below zero is refused below
            call(tc::attr(numpy(), "sqrt"), {r.values.ptr(), r.values.ptr()});
        }
        // NaN of a number: a value below zero
        coldata::refuse_as_host("SQRTPI", Refusal::kNaN, *d, r.values);
        return r.column;
    }
    py::object mod = array_module(c.v[2]);
    py::object p = checked(PyNumber_Multiply(host_numbers(c.v[2], false).ptr(), tc::attr(mod, "pi").ptr()));
    py::object r;
    {
        coldata::NumpyQuiet quiet(true);
        r = call(tc::attr(mod, "sqrt"), {p.ptr()});
    }
    coldata::refuse_as_host("SQRTPI", Refusal::kDomain, p, r);
    return r;
}

py::object trv_square(const Call& c) { return checked(PyNumber_Power(c.v[0], py::int_(2).ptr(), Py_None)); }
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
