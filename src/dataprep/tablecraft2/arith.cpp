// Two-operand arithmetic: ADD to REMAINDER, GCD, LCM, HYPOT, HEAVISIDE,
// QUOTIENT, MOD and POWER. Per row they are the host's operators and math
// library; vectorised they are one call of the array module, integers of
// every storage exactly in int64 or refused (bounds::int_arith).
#include "tablecraft2.hpp"
#include "bounds.hpp"
#include "column_data.hpp"
#include "kernels.hpp"

#include <pybind11/numpy.h>

namespace tablecraft2 {
namespace {


py::object trv_add(const Call& c) { return bounds::guarded_add(c.v[0], c.v[1]); }
py::object trv_subtract(const Call& c) { return checked(PyNumber_Subtract(c.v[0], c.v[1])); }
py::object trv_multiply(const Call& c) { return bounds::guarded_mul(c.v[0], c.v[1]); }
py::object trv_divide(const Call& c) { return checked(PyNumber_TrueDivide(c.v[0], c.v[1])); }
py::object trv_remainder(const Call& c) { return bounds::guarded_mod(c.v[0], c.v[1]); }
py::object trv_quotient(const Call& c) { return checked(PyNumber_FloorDivide(c.v[0], c.v[1])); }
py::object trv_mod(const Call& c) { return bounds::guarded_mod(c.v[0], c.v[1]); }
py::object trv_power(const Call& c) {
    if (auto r = bounds::float_power(c.v[0], c.v[1])) return *r;
    if (auto r = bounds::int_power("POWER", c.v[0], c.v[1])) return *r;
    return checked(PyNumber_Power(c.v[0], c.v[1], Py_None));
}

// col1 <op> col2 by the array module of both columns, computed in `dtype`
// (columns of number objects reach a float function as float64).
py::object two_columns(const Call& c, const char* fn, const char* dtype) {
    const bool floats = std::string_view(dtype) == "float";
    auto operand = [&](py::handle v) -> py::object {
        if (floats) return bounds::numeric_operand(v);
        // a column of objects with no row holds nothing an integer function refuses
        if (is_pandas_series(v) && py::len(v) == 0 && tc::attr(tc::attr(v, "dtype"), "kind").equal(py::str("O"))) {
            return tc::attr(v, "astype")("int64");
        }
        return py::reinterpret_borrow<py::object>(v);
    };
    py::object a = operand(c.v[2]), b = operand(c.v[3]);
    if (auto r = coldata::ufunc2(fn, a, b, dtype)) return *r;
    py::object ufunc = tc::attr(array_module2(a, b), fn);
    return ufunc(a, b, py::arg("dtype") = dtype);
}

// ADD, SUBTRACT and MULTIPLY of integer columns: exact in int64 or refused;
// of any other numbers, in floats.
py::object int_or_float(const Call& c, char op, const char* name, const char* fn) {
    if (auto r = bounds::int_arith(op, name, c.v[2], c.v[3], fn)) return *r;
    return two_columns(c, fn, "float");
}
py::object trv_add_fast(const Call& c) { return int_or_float(c, '+', "ADD", "add"); }
py::object trv_subtract_fast(const Call& c) { return int_or_float(c, '-', "SUBTRACT", "subtract"); }
py::object trv_multiply_fast(const Call& c) { return int_or_float(c, '*', "MULTIPLY", "multiply"); }
py::object trv_divide_fast(const Call& c) {
    py::object quotients = two_columns(c, "divide", "float");
    if (auto r = bounds::int_true_divide(c.v[2], c.v[3], quotients)) return *r;
    return quotients;
}
py::object trv_remainder_fast(const Call& c) {
    if (auto r = bounds::int_arith('%', "REMAINDER", c.v[2], c.v[3])) return *r;
    return two_columns(c, "remainder", "float");
}
// GCD and LCM: integers of every storage, each operand as each row takes it.
py::object of_integers(const Call& c, char op, const char* name, const char* fn) {
    py::object a = bounds::refuse_unless_integers(c.v[2], "n1", name);
    py::object b = bounds::refuse_unless_integers(c.v[3], "n2", name);
    if (auto r = bounds::int_arith(op, name, a, b)) return *r;
    PyObject* const v[] = {c.v[0], c.v[1], a.ptr(), b.ptr()};
    return two_columns(Call{v, c.rest, c.nrest}, fn, "int");
}
py::object trv_gcd_fast(const Call& c) { return of_integers(c, 'g', "GCD", "gcd"); }
py::object trv_lcm_fast(const Call& c) { return of_integers(c, 'l', "LCM", "lcm"); }
py::object trv_hypot_fast(const Call& c) { return two_columns(c, "hypot", "float"); }
// `result` of HEAVISIDE(a, b) with b a nullable column: a missing b is each
// row's result only where a is zero; below zero the row gives 0, above it 1.
py::object steps_beside_gaps(py::object result, py::handle a, py::handle b) {
    if (!is_pandas_series(b) || py::isinstance<py::dtype>(tc::attr(b, "dtype")) || !is_pandas_series(result)) {
        return result;
    }
    py::object gaps = tc::attr(b, "isna")();
    if (!tc::truthy(tc::attr(gaps, "any")())) return result;
    // a missing a stays missing (its comparisons are taken as false)
    auto compared = [&](int op) {
        py::object r = checked(PyObject_RichCompare(a.ptr(), py::int_(0).ptr(), op));
        return is_pandas_series(r) ? py::object(tc::attr(tc::attr(r, "fillna")(false), "astype")("bool")) : r;
    };
    py::object nonzero = compared(Py_NE), above = compared(Py_GT);
    py::object where = checked(PyNumber_And(gaps.ptr(), nonzero.ptr()));
    py::object steps = is_pandas_series(above) || py::isinstance<py::array>(above) ? tc::attr(above, "astype")("float64")
                                                                                   : py::object(py::float_(tc::truthy(above) ? 1.0 : 0.0));
    return tc::attr(result, "mask")(where, steps);
}

py::object trv_heaviside_fast(const Call& c) {
    // on one set of labels first, so that each row's NaN and gaps are found where its result is
    py::object a = py::reinterpret_borrow<py::object>(c.v[2]), b = py::reinterpret_borrow<py::object>(c.v[3]);
    bounds::align_labels(a, b);
    PyObject* args[] = {c.v[0], c.v[1], a.ptr(), b.ptr()};
    const Call aligned{args, c.rest, c.nrest};
    auto r = coldata::heaviside(a, b);
    py::object out = r ? *r : two_columns(aligned, "heaviside", "float");
    return coldata::nan_as_zero(steps_beside_gaps(std::move(out), a, b), a);
}

py::object trv_gcd(const Call& c) {
    TC_STD(gcd, "math", "gcd");
    return call(gcd, {c.v[0], c.v[1]});
}
py::object trv_lcm(const Call& c) {
    TC_STD(lcm, "math", "lcm");
    return call(lcm, {c.v[0], c.v[1]});
}
// HYPOT of two real numbers: numpy's hypot of their floats, as a column of
// them gives it; anything else the math module's.
py::object trv_hypot(const Call& c) {
    auto real = [](PyObject* v) { return PyFloat_Check(v) || PyLong_Check(v); };
    if (real(c.v[0]) && real(c.v[1])) {
        const double a = PyFloat_AsDouble(c.v[0]);
        const double b = a == -1.0 && PyErr_Occurred() ? a : PyFloat_AsDouble(c.v[1]);
        if (!PyErr_Occurred()) {
            static PyObject* const f = tc::attr(numpy(), "hypot").release().ptr();  // one object for the process
            return py::float_(numpy_of_floats(f, a, b));
        }
        PyErr_Clear();  // an integer beyond the doubles: the math module's
    }
    TC_STD(hypot, "math", "hypot");
    return call(hypot, {c.v[0], c.v[1]});
}

// HEAVISIDE: 0 below zero, n2 itself at zero, 1 above, 0 when incomparable (NaN).
py::object trv_heaviside(const Call& c) {
    py::int_ zero(0);
    auto cmp = [&](int op) {
        int r = PyObject_RichCompareBool(c.v[0], zero.ptr(), op);
        if (r < 0) throw py::error_already_set();
        return r != 0;
    };
    if (cmp(Py_LT)) return py::int_(0);
    if (cmp(Py_EQ)) return py::reinterpret_borrow<py::object>(c.v[1]);
    if (cmp(Py_GT)) return py::int_(1);
    return py::int_(0);
}

// col and the second operand by the array module of col alone.
py::object by_col(const Call& c, const char* fn) {
    py::object mod = array_module(c.v[2]);
    return call(tc::attr(mod, fn), {c.v[2], c.v[3]});
}

py::object trv_quotient_fast(const Call& c) {
    py::handle col(c.v[2]);
    if (auto r = bounds::int_arith('/', "QUOTIENT", col, c.v[3])) return *r;
    if ((is_pandas_series(col) || py::isinstance<py::array>(col)) && py::len(col) == 0) {
        // pandas' divmod fails on an empty column of objects: an empty
        // column's quotient is the empty floor division
        py::object x = bounds::numeric_operand(col);
        return call(tc::attr(array_module(col), "floor_divide"), {x.ptr(), c.v[3]});
    }
    py::object pair = by_col(c, "divmod");
    return pair[py::int_(0)];
}
py::object trv_mod_fast(const Call& c) {
    if (auto r = bounds::int_arith('%', "MOD", c.v[2], c.v[3])) return *r;
    return by_col(c, "mod");
}
py::object trv_power_fast(const Call& c) {
    // flags are the integers 1 and 0, as the ** operator takes them
    py::object a = bounds::flags_as_integers(c.v[2]), b = bounds::flags_as_integers(c.v[3]);
    if (auto r = bounds::int_power("POWER", a, b)) return *r;
    a = bounds::power_operand(a), b = bounds::power_operand(b);
    if (auto r = coldata::series_power(a, b)) return bounds::host_powers(a, b, *r);
    return bounds::host_powers(a, b, call(tc::attr(array_module(a), "power"), {a.ptr(), b.ptr()}));
}

// A vectorised arithmetic form whose operands are read as each row's
// arithmetic reads them: a flag, constant or column of flags, is the integer
// 1 or 0 (bounds::flags_as_integers, as the operators count flags), so that
// flags beside integers stay exact integers (ADD(col[n], col[flag]) never
// through floats).
// (A column's flags are told by its values, numpy's or pandas' nullable
// flags, so that a column of numbers has its storage read by the body alone.)
bool flags_given(PyObject* v) {
    if (PyBool_Check(v) || py::isinstance(v, tc::attr(numpy(), "bool_"))) return true;
    if (!is_pandas_series(v)) return false;
    py::object values = attr_if_any(v, "_values");
    if (!values) return false;
    if (is_exact_ndarray(values)) return py::reinterpret_borrow<py::array>(values).dtype().kind() == 'b';
    return std::string_view(Py_TYPE(values.ptr())->tp_name) == "BooleanArray";
}

template <Body body>
py::object of_numbers(const Call& c) {
    if (!flags_given(c.v[2]) && !flags_given(c.v[3])) return body(c);
    py::object a = bounds::flags_as_integers(c.v[2]), b = bounds::flags_as_integers(c.v[3]);
    PyObject* const v[] = {c.v[0], c.v[1], a.ptr(), b.ptr()};
    return body(Call{v, c.rest, c.nrest});
}

}  // namespace

void add_arith_bodies(std::vector<BodyEntry>& out) {
    static const BodyEntry kEntries[] = {
        {"trv_add", trv_add}, {"trv_subtract", trv_subtract}, {"trv_multiply", trv_multiply},
        {"trv_divide", trv_divide}, {"trv_remainder", trv_remainder},
        {"trv_add_fast", of_numbers<trv_add_fast>}, {"trv_subtract_fast", of_numbers<trv_subtract_fast>},
        {"trv_multiply_fast", of_numbers<trv_multiply_fast>}, {"trv_divide_fast", of_numbers<trv_divide_fast>},
        {"trv_remainder_fast", of_numbers<trv_remainder_fast>},
        {"trv_gcd", trv_gcd}, {"trv_lcm", trv_lcm}, {"trv_hypot", trv_hypot}, {"trv_heaviside", trv_heaviside},
        {"trv_gcd_fast", trv_gcd_fast}, {"trv_lcm_fast", trv_lcm_fast}, {"trv_hypot_fast", trv_hypot_fast},
        {"trv_heaviside_fast", trv_heaviside_fast},
        {"trv_quotient", trv_quotient}, {"trv_mod", trv_mod}, {"trv_power", trv_power},
        {"trv_quotient_fast", of_numbers<trv_quotient_fast>}, {"trv_mod_fast", of_numbers<trv_mod_fast>},
        {"trv_power_fast", of_numbers<trv_power_fast>},
    };
    for (const auto& e : kEntries) out.push_back(e);
}

}  // namespace tablecraft2
