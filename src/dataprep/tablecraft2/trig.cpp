// Element-wise transcendental functions: trigonometry, hyperbolic functions,
// exponentials, logarithms, roots, absolute value, sign and factorial. Per
// row they use the host's math library; vectorised they call the array
// module's own ufunc, so results are numpy's exactly.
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

// The math library's function, resolved once (a borrowed, never freed reference).

#define PER_ROW_MATH(fn, name)                         \
    py::object fn(const Call& c) {                     \
        TC_STD(f, "math", name);                              \
        return call(f, {c.v[0]});                      \
    }

// The ufuncs without an object loop (transcendental ones): a column of
// number objects reaches them as float64. ABS, SIGN, NEGATIVE and SQUARE keep
// the objects' own arithmetic.
bool float_ufunc(std::string_view name) {
    return name != "absolute" && name != "sign" && name != "negative" && name != "square";
}

using coldata::Refusal;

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
                      Refusal rule = Refusal::kNone, coldata::HostFn host = nullptr) {
    const bool floats = float_ufunc(name);
    if (!floats && (is_pandas_series(c.v[2]) || py::isinstance<py::array>(c.v[2]))) {
        // flags are the host's integers 1 and 0 to each row's arithmetic
        py::object dtype = tc::attr(c.v[2], "dtype");
        if (py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).kind() == 'b') {
            py::object ints = tc::attr(c.v[2], "astype")("int64");
            PyObject* const args[] = {c.v[0], c.v[1], ints.ptr()};
            return fast_ufunc(Call{args, c.rest, c.nrest}, name, formula, rule, host);
        }
    }
    if (auto r = floats ? coldata::float_ufunc1(name, c.v[2], formula, rule, host) : coldata::ufunc1(name, c.v[2])) {
        return *r;
    }
    py::object mod = array_module(c.v[2]);
    py::object x = floats ? host_numbers(c.v[2]) : py::reinterpret_borrow<py::object>(c.v[2]);
    if (floats && !x.is(py::handle(c.v[2]))) {
        if (auto r = coldata::float_ufunc1(name, x, formula, rule, host)) return *r;
    }
    py::object r;
    {
        // what the host refuses is refused below, not reported by numpy
        std::optional<coldata::NumpyQuiet> quiet;
        if (rule != Refusal::kNone) quiet.emplace(true);
        r = call(tc::attr(mod, name), {x.ptr()});
    }
    coldata::host_values_into(name, host, x, r);
    coldata::refuse_as_host(formula, rule, x, r);
    return r;
}
#define FAST_UFUNC(fn, name, formula, rule, host) \
    py::object fn(const Call& c) { return fast_ufunc(c, name, formula, Refusal::rule, host); }

PER_ROW_MATH(trv_sin, "sin")
PER_ROW_MATH(trv_cos, "cos")
PER_ROW_MATH(trv_tan, "tan")
PER_ROW_MATH(trv_asin, "asin")
PER_ROW_MATH(trv_acos, "acos")
PER_ROW_MATH(trv_atan, "atan")
PER_ROW_MATH(trv_degrees, "degrees")
PER_ROW_MATH(trv_radians, "radians")
PER_ROW_MATH(trv_sinh, "sinh")
PER_ROW_MATH(trv_cosh, "cosh")
PER_ROW_MATH(trv_tanh, "tanh")
PER_ROW_MATH(trv_arcsinh, "asinh")
PER_ROW_MATH(trv_arccosh, "acosh")
PER_ROW_MATH(trv_arctanh, "atanh")
PER_ROW_MATH(trv_exp, "exp")
PER_ROW_MATH(trv_log2, "log2")
PER_ROW_MATH(trv_log10, "log10")
PER_ROW_MATH(trv_sqrt, "sqrt")
PER_ROW_MATH(trv_cbrt, "cbrt")

FAST_UFUNC(trv_sin_fast, "sin", "SIN", kDomain, ::sin)
FAST_UFUNC(trv_cos_fast, "cos", "COS", kDomain, ::cos)
FAST_UFUNC(trv_tan_fast, "tan", "TAN", kDomain, ::tan)
FAST_UFUNC(trv_asin_fast, "arcsin", "ASIN", kDomain, ::asin)
FAST_UFUNC(trv_acos_fast, "arccos", "ACOS", kDomain, ::acos)
FAST_UFUNC(trv_atan_fast, "arctan", "ATAN", kDomain, ::atan)
FAST_UFUNC(trv_degrees_fast, "degrees", "DEGREES", kNone, nullptr)
FAST_UFUNC(trv_radians_fast, "radians", "RADIANS", kNone, nullptr)
FAST_UFUNC(trv_sinh_fast, "sinh", "SINH", kRange, ::sinh)
FAST_UFUNC(trv_cosh_fast, "cosh", "COSH", kRange, ::cosh)
FAST_UFUNC(trv_tanh_fast, "tanh", "TANH", kDomain, ::tanh)
FAST_UFUNC(trv_arcsinh_fast, "arcsinh", "ARCSINH", kDomain, ::asinh)
FAST_UFUNC(trv_arccosh_fast, "arccosh", "ARCCOSH", kDomain, ::acosh)
FAST_UFUNC(trv_arctanh_fast, "arctanh", "ARCTANH", kDomain, ::atanh)
FAST_UFUNC(trv_exp_fast, "exp", "EXP", kRange, ::exp)
FAST_UFUNC(trv_ln_fast, "log", "LN", kDomain, ::log)
FAST_UFUNC(trv_log2_fast, "log2", "LOG2", kDomain, ::log2)
FAST_UFUNC(trv_log10_fast, "log10", "LOG10", kDomain, ::log10)
py::object trv_sqrt_fast(const Call& c) {
    if (auto r = coldata::exact_float1(coldata::Exact::kSqrt, "SQRT", Refusal::kDomain, c.v[2])) return *r;
    return fast_ufunc(c, "sqrt", "SQRT", Refusal::kDomain, ::sqrt);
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
FAST_UFUNC(trv_cbrt_fast, "cbrt", "CBRT", kDomain, ::cbrt)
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
    return coldata::nan_as_zero(fast_ufunc(Call{args, c.rest, c.nrest}, "sign", "SIGN", Refusal::kNone, nullptr), c.v[2]);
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
    TC_STD(tan, "math", "tan");
    py::object t = call(tan, {c.v[0]});
    return checked(PyNumber_TrueDivide(one().ptr(), t.ptr()));
}
py::object trv_cot_fast(const Call& c) {
    if (auto d = coldata::float_data(c.v[2])) {
        // 1 / tan as a Series is divided: IEEE division, no warnings
        coldata::FloatColumn r = coldata::float_column(*d);
        {
            coldata::NumpyQuiet quiet(true);  // refused below, row by row
            coldata::float_ufunc_into("tan", *d, r.values, nullptr, Refusal::kNone, ::tan);
        }
        coldata::refuse_first("COT", {{Refusal::kDomain, c.v[2], r.values}, {Refusal::kDivisor, c.v[2], r.values}});
        coldata::in_place(r.values, [](double v) { return 1.0 / v; });
        return r.column;
    }
    py::object t;
    {
        coldata::NumpyQuiet quiet(true);  // refused below, row by row
        t = fast_ufunc(c, "tan", nullptr, Refusal::kNone, ::tan);
    }
    coldata::refuse_first("COT", {{Refusal::kDomain, c.v[2], t}, {Refusal::kDivisor, c.v[2], t}});
    coldata::NumpyQuiet quiet(true);  // no zero is left to divide by
    return checked(PyNumber_TrueDivide(one().ptr(), t.ptr()));
}

// ACOT: pi / 2 - atan(n), the principal value between 0 and pi.
py::object trv_acot(const Call& c) {
    TC_STD(atan, "math", "atan");
    TC_STD(pi, "math", "pi");
    py::object half = checked(PyNumber_TrueDivide(pi, py::int_(2).ptr()));
    py::object a = call(atan, {c.v[0]});
    return checked(PyNumber_Subtract(half.ptr(), a.ptr()));
}
py::object trv_acot_fast(const Call& c) {
    if (auto d = coldata::float_data(c.v[2])) {
        py::object half_pi = checked(PyNumber_TrueDivide(tc::attr(numpy(), "pi").ptr(), py::int_(2).ptr()));
        const double half = PyFloat_AsDouble(half_pi.ptr());
        if (half == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        coldata::FloatColumn r = coldata::float_column(*d);
        coldata::float_ufunc_into("arctan", *d, r.values, nullptr, Refusal::kNone, ::atan);
        coldata::in_place(r.values, [half](double v) { return half - v; });
        return r.column;
    }
    py::object mod = array_module(c.v[2]);
    py::object half = checked(PyNumber_TrueDivide(tc::attr(mod, "pi").ptr(), py::int_(2).ptr()));
    py::object a = fast_ufunc(c, "arctan", nullptr, Refusal::kNone, ::atan);
    return checked(PyNumber_Subtract(half.ptr(), a.ptr()));
}

// LN: log(n, e); LOG: log(n, b), always the quotient of two natural logarithms.
py::object trv_ln(const Call& c) {
    TC_STD(log, "math", "log");
    TC_STD(e, "math", "e");
    return call(log, {c.v[0], e});
}
py::object trv_log(const Call& c) {
    TC_STD(log, "math", "log");
    return call(log, {c.v[0], c.v[1]});
}
py::object trv_log_fast(const Call& c) {
    // each row: its logarithm, the base's, then the quotient
    coldata::NumpyQuiet quiet(true);  // what the host refuses is refused, not reported
    std::optional<coldata::Data> d;
    if ((PyFloat_CheckExact(c.v[3]) || PyLong_CheckExact(c.v[3])) && (d = coldata::float_data(c.v[2]))) {
        // a Series divided by a number: IEEE division, no warnings
        coldata::FloatColumn r = coldata::float_column(*d);
        coldata::float_ufunc_into("log", *d, r.values, nullptr, Refusal::kNone, ::log);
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
    TC_STD(sqrt, "math", "sqrt");
    TC_STD(pi, "math", "pi");
    py::object p = checked(PyNumber_Multiply(c.v[0], pi));
    return call(sqrt, {p.ptr()});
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
