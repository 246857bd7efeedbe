// Rounding and truncation: CEILING, FLOOR, CEILING2, FLOOR2, ROUND, AROUND,
// TRUNC, INT, INT2 and FIX.
#include "tablecraft2.hpp"
#include "bounds.hpp"

#include "column_data.hpp"
#include "kernels.hpp"

#include <pybind11/numpy.h>

#include <cmath>

namespace tablecraft2 {
namespace {


// CEILING / FLOOR: n quantized to the decimal places that the text form of
// `significance` shows, in a private copy of the thread's decimal context.
py::object quantize(const Call& c, const char* rounding) {
    py::int_ one(1), zero(0);
    int gt = PyObject_RichCompareBool(c.v[1], one.ptr(), Py_GT);
    if (gt < 0) throw py::error_already_set();
    if (gt) tc::raise(PyExc_NotImplementedError, "significance > 1 not supported");
    int lt = PyObject_RichCompareBool(c.v[1], zero.ptr(), Py_LT);
    if (lt < 0) throw py::error_already_set();
    if (lt) tc::raise(PyExc_NotImplementedError, "significance < 0 not supported");
    py::object decimal = tc::module("decimal");
    py::object ctx = decimal.attr("getcontext")().attr("copy")();
    ctx.attr("rounding") = decimal.attr(rounding);
    py::object Decimal = decimal.attr("Decimal");
    py::object value = Decimal(py::str(py::handle(c.v[0])), py::arg("context") = ctx);
    py::object exp = Decimal(py::str(py::handle(c.v[1])), py::arg("context") = ctx);
    py::object q = value.attr("quantize")(exp, py::arg("context") = ctx);
    return checked(PyNumber_Float(q.ptr()));
}
py::object trv_ceiling(const Call& c) { return quantize(c, "ROUND_CEILING"); }
py::object trv_floor(const Call& c) { return quantize(c, "ROUND_FLOOR"); }

namespace {
// A NaN is a missing value: the whole-number functions give it back as it is
// (the host's own ceil, floor, trunc and round refuse it).
bool missing_float(PyObject* x) { return PyFloat_Check(x) && std::isnan(PyFloat_AS_DOUBLE(x)); }
}  // namespace

py::object trv_ceiling2(const Call& c) {
    if (missing_float(c.v[0])) return py::reinterpret_borrow<py::object>(c.v[0]);
    TC_STD(ceil, "math", "ceil");
    return call(ceil, {c.v[0]});
}
py::object trv_floor2(const Call& c) {
    if (missing_float(c.v[0])) return py::reinterpret_borrow<py::object>(c.v[0]);
    TC_STD(floor, "math", "floor");
    return call(floor, {c.v[0]});
}
// FIX rounds toward zero on both roads.
py::object trv_fix(const Call& c) {
    if (missing_float(c.v[0])) return py::reinterpret_borrow<py::object>(c.v[0]);
    TC_STD(trunc, "math", "trunc");
    return call(trunc, {c.v[0]});
}
// AROUND: the nearest whole number, ties to even, as the vectorised form.
py::object trv_around(const Call& c) {
    if (missing_float(c.v[0])) return py::reinterpret_borrow<py::object>(c.v[0]);
    TC_STD(round, "builtins", "round");
    return call(round, {c.v[0]});
}
// A float's decimal places one rule for every road (kernels::round_places),
// the host's round where it leaves a value to it.
std::optional<double> float_places(PyObject* x, PyObject* digits) {
    if (!PyFloat_Check(x) || !PyLong_CheckExact(digits)) return std::nullopt;
    double out = 0;
    if (!kernels::round_places(PyFloat_AS_DOUBLE(x), kernels::places_of(digits), out)) return std::nullopt;
    return out;
}
py::object trv_round(const Call& c) {
    if (PyLong_Check(c.v[0]) && PyLong_Check(c.v[1])) return bounds::round_int(c.v[0], c.v[1]);
    if (auto r = float_places(c.v[0], c.v[1])) return py::float_(*r);
    TC_STD(round, "builtins", "round");
    return call(round, {c.v[0], c.v[1]});
}
py::object trv_int2(const Call& c) { return checked(PyNumber_Long(c.v[0])); }
py::object trv_int(const Call& c) {
    if (missing_float(c.v[0])) return py::reinterpret_borrow<py::object>(c.v[0]);
    return trv_int2(c);
}

// TRUNC(n, digits): n cut toward zero after `digits` decimal places of its
// text form; an integer when no decimal place is kept.
py::object trv_trunc(const Call& c) {
    // a flag is the integer it stands for (its text is no number)
    py::object flag = PyBool_Check(c.v[0]) ? py::object(py::int_(c.v[0] == Py_True ? 1 : 0)) : py::object();
    py::handle n(flag ? flag.ptr() : c.v[0]);
    // The host's own arithmetic refuses what cannot be scaled (None, a text,
    // more digits than a float can hold).
    py::object step = checked(PyNumber_Power(py::float_(10.0).ptr(), c.v[1], Py_None));
    checked(PyNumber_Multiply(step.ptr(), n.ptr()));
    int overflow = 0;
    long digits = PyLong_AsLongAndOverflow(c.v[1], &overflow);
    if (overflow < 0 || digits < -400) digits = -400;  // nothing of any float is kept
    py::object decimal = tc::module("decimal");
    py::object Decimal = decimal.attr("Decimal");
    py::object d = Decimal(py::str(n));
    if (!tc::truthy(d.attr("is_finite")())) {
        if (missing_float(n.ptr())) return py::reinterpret_borrow<py::object>(n);
        if (digits <= 0) return checked(PyNumber_Long(checked(PyNumber_Float(n.ptr())).ptr()));
        return checked(PyNumber_Float(n.ptr()));
    }
    py::object ctx = decimal.attr("Context")(py::arg("prec") = decimal.attr("MAX_PREC"),
                                             py::arg("rounding") = decimal.attr("ROUND_DOWN"),
                                             py::arg("Emax") = decimal.attr("MAX_EMAX"),
                                             py::arg("Emin") = decimal.attr("MIN_EMIN"));
    py::object exp = Decimal(py::make_tuple(0, py::make_tuple(1), -digits));
    py::object q = d.attr("quantize")(exp, py::arg("context") = ctx);
    if (digits <= 0) return checked(PyNumber_Long(q.ptr()));
    return checked(PyNumber_Float(q.ptr()));
}

// ---- vectorised -------------------------------------------------------------

// INT, INT2, CEILING2, FLOOR2, FIX and AROUND of integers: the integers
// themselves (a host integer itself), of every storage, as an
// array of int64 (pandas' nullable one where a value is missing), 64-bit
// unsigned ones as an array of uint64 (UInt64 where a value is missing).
std::optional<py::object> whole_integers(py::handle col) {
    if (PyLong_Check(col.ptr()) && !PyBool_Check(col.ptr())) return py::reinterpret_borrow<py::object>(col);
    if (!bounds::is_integer_data(col) || (!is_pandas_series(col) && !py::isinstance<py::array>(col))) {
        return std::nullopt;
    }
    py::object x;
    py::object dtype = tc::attr(col, "dtype");
    const bool plain = py::isinstance<py::dtype>(dtype);
    if (py::getattr(dtype, "kind", py::none()).equal(py::str("u")) && tc::attr(dtype, "itemsize").cast<int>() == 8) {
        // 64-bit unsigned values as they are (nullable where one is missing), whatever values this part of a
        // column holds: every partition of a column gives one storage
        x = plain ? py::reinterpret_borrow<py::object>(col) : tc::attr(col, "astype")("UInt64");
    } else {
        x = bounds::int64_operand(col, "INT");
    }
    if (!is_pandas_series(x)) return x;
    return is_masked_array(tc::attr(x, "array")) ? tc::attr(x, "array") : tc::attr(x, "to_numpy")();
}

// Whether numpy's own functions take the column's numbers as they are (a
// numpy dtype of numbers, not objects, or pandas' nullable numbers); Arrow,
// category and object columns would reach them as floats or objects.
bool plain_numbers(py::handle col) {
    if (!is_pandas_series(col) && !py::isinstance<py::array>(col)) return false;
    py::object dtype = tc::attr(col, "dtype");
    if (!py::isinstance<py::dtype>(dtype)) return is_pandas_series(col) && is_masked_array(tc::attr(col, "array"));
    return py::reinterpret_borrow<py::dtype>(dtype).kind() != 'O';
}

// Integers of every storage are whole already: themselves, as each row's
// ceil, floor, trunc and round give them. ceil and floor are ufuncs: a
// Series' data goes to them straight (see column_data.hpp), numpy's integers
// coming back as they are; fix and around are numpy functions of their own.
// Each row's whole number of an infinity is refused, so the column's is; a
// flag's is its integer (each row's ceil(True) is 1).
#define FAST_UFUNC(fn, name, ufunc, formula, exact)                       \
    py::object fn(const Call& c) {                                        \
        if (auto r = coldata::exact_float1(coldata::Exact::exact, formula, coldata::Refusal::kWhole, c.v[2])) { \
            return *r;                                                    \
        }                                                                 \
        coldata::refuse_as_host(formula, coldata::Refusal::kWhole, c.v[2], c.v[2]); \
        py::object x = bounds::flags_as_integers(c.v[2]);                 \
        if (ufunc) {                                                      \
            if (auto r = coldata::ufunc1(name, x)) return *r;             \
        }                                                                 \
        if (!plain_numbers(x)) {                                          \
            if (auto r = whole_integers(x)) return *r;                    \
        }                                                                 \
        py::object mod = array_module(x);                                 \
        return call(tc::attr(mod, name), {x.ptr()});                      \
    }
FAST_UFUNC(trv_ceiling2_fast, "ceil", true, "CEILING2", kCeil)
FAST_UFUNC(trv_floor2_fast, "floor", true, "FLOOR2", kFloor)
FAST_UFUNC(trv_fix_fast, "fix", false, "FIX", kTrunc)
FAST_UFUNC(trv_around_fast, "around", false, "AROUND", kRint)
#undef FAST_UFUNC

py::object trv_round_fast(const Call& c) {
    if (auto r = bounds::int_round("ROUND", c.v[2], c.v[3], false)) return *r;
    if (auto r = kernels::round_column(c.v[2], c.v[3])) return *r;
    if (auto r = float_places(c.v[2], c.v[3])) {
        // a number: the one rule's value, in the array module's float
        return tc::attr(numpy(), "float64")(*r);
    }
    if (PyFloat_Check(c.v[2]) && PyLong_CheckExact(c.v[3])) {
        // one the rule leaves to the host: the host's round of it
        TC_STD(round, "builtins", "round");
        return tc::attr(numpy(), "float64")(call(round, {c.v[2], c.v[3]}));
    }
    py::handle col(c.v[2]);
    auto objects = [](py::handle values) {
        return py::isinstance<py::array>(values) && py::reinterpret_borrow<py::array>(values).dtype().kind() == 'O';
    };
    if (is_pandas_series(col) && objects(tc::attr(col, "_values"))) {
        // objects (floats among missing values or integers): each row's ROUND of its value
        return each_row("trv_round", {c.v[2], c.v[3]});
    }
    if (is_pandas_series(col)) {
        py::object values = tc::attr(col, "array");
        if (py::isinstance(values, tc::lookup("pandas.arrays", "ArrowExtensionArray")) &&
            tc::attr(tc::attr(values, "dtype"), "kind").equal(py::str("f"))) {
            // Arrow's floats as pandas' nullable ones, missing kept
            if (auto r = kernels::round_column(tc::attr(col, "astype")("Float64"), c.v[3])) return *r;
        }
    }
    return call(tc::attr(array_module(col), "round"), {col.ptr(), c.v[3]});
}

// TRUNC keeping no decimal place of floats beyond 2 ** 53: each row's integer
// there, cut from the float's text form (1.152921504606847e+18 gives
// 1152921504606847000), which no float holds, and the kernel's cuts of the
// other floats as the integers each row gives, as objects; none where the
// column holds no such float.
std::optional<py::object> trunc_beyond_floats(py::handle col, py::handle digits) {
    int overflow = 0;
    if (!PyLong_CheckExact(digits.ptr()) || PyLong_AsLongAndOverflow(digits.ptr(), &overflow) > 0 || overflow > 0) {
        return std::nullopt;
    }
    if (!is_pandas_series(col) || !kernels::floats_beyond_integers(col)) return std::nullopt;
    auto cut = kernels::trunc_column(col, digits);
    if (!cut) return std::nullopt;
    py::object np = numpy();
    py::object floats = tc::attr(col, "to_numpy")();
    py::object beyond = np.attr("logical_and")(np.attr("isfinite")(floats),
                                               np.attr("abs")(floats).attr("__ge__")(py::float_(9007199254740992.0)));
    // each row's integer: the kernel's whole floats (exact below 2 ** 53) as
    // integers, NaN staying missing
    py::list cells = tc::attr(*cut, "tolist")();
    py::object row_form = own("trv_trunc");
    for (py::handle i : np.attr("flatnonzero")(beyond).attr("tolist")()) {
        cells[i] = row_form(floats[i].attr("item")(), digits);
    }
    py::object out = np.attr("empty")(py::len(cells), py::arg("dtype") = "object");
    auto* o = static_cast<PyObject**>(py::reinterpret_borrow<py::array>(out).mutable_data());
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cells.ptr()); ++i) {
        PyObject* v = PyList_GET_ITEM(cells.ptr(), i);
        const bool whole_float = PyFloat_Check(v) && std::isfinite(PyFloat_AS_DOUBLE(v));
        Py_XSETREF(o[i], whole_float ? PyNumber_Long(v) : Py_NewRef(v));
        if (!o[i]) throw py::error_already_set();
    }
    return series_like(out, col);
}

py::object trv_trunc_fast(const Call& c) {
    // no decimal place kept: each row's whole number
    int overflow = 0;
    if (PyLong_CheckExact(c.v[3]) && PyLong_AsLongAndOverflow(c.v[3], &overflow) <= 0 && overflow <= 0) {
        coldata::refuse_as_host("TRUNC", coldata::Refusal::kWhole, c.v[2], c.v[2]);
    }
    if (auto r = bounds::int_round("TRUNC", c.v[2], c.v[3], true)) return *r;
    if (auto r = trunc_beyond_floats(c.v[2], c.v[3])) return *r;
    if (auto r = kernels::trunc_column(c.v[2], c.v[3])) return *r;
    if (PyFloat_Check(c.v[2]) || (PyLong_CheckExact(c.v[2]))) {
        // A number (numpy's float64 included) is cut as a column holding it
        // is, into the array module's scalar.
        const double x = PyFloat_AsDouble(c.v[2]);
        if (!(x == -1.0 && PyErr_Occurred())) {
            py::array_t<double> one(1);
            one.mutable_data()[0] = x;
            if (auto r = kernels::trunc_column(one, c.v[3])) return (*r)[py::int_(0)];
        }
        PyErr_Clear();  // an integer beyond the doubles: the general road says what it gives
    }
    if (is_pandas_series(c.v[2])) {
        // A nullable number column is cut as its float64 values are (one
        // result whatever the dtype), missing values staying missing.
        py::handle col(c.v[2]);
        py::object dtype = tc::attr(col, "dtype");
        py::object types = pandas().attr("api").attr("types");
        const bool numpy_dtype = py::isinstance(dtype, numpy().attr("dtype"));
        const bool nullable = !numpy_dtype && tc::truthy(types.attr("is_numeric_dtype")(dtype)) &&
                              !tc::truthy(types.attr("is_bool_dtype")(dtype));
        const bool objects = numpy_dtype && tc::truthy(types.attr("is_object_dtype")(dtype)) &&
                             tc::truthy(pandas().attr("api").attr("types").attr("infer_dtype")(col, py::arg("skipna") = true)
                                            .attr("__eq__")("floating"));
        if (nullable || objects) {
            py::object values = tc::attr(col, "to_numpy")(py::arg("dtype") = "float64",
                                                           py::arg("na_value") = numpy().attr("nan"));
            py::object plain = pandas().attr("Series")(values, py::arg("index") = tc::attr(col, "index"),
                                                       py::arg("name") = tc::attr(col, "name"));
            if (auto r = trunc_beyond_floats(plain, c.v[3])) {
                return nullable ? r->attr("mask")(tc::attr(col, "isna")(), pandas().attr("NA")) : *r;
            }
            if (auto r = kernels::trunc_column(plain, c.v[3])) return nullable ? r->attr("astype")("Float64") : *r;
        }
    }
    py::object mod = array_module(c.v[2]);
    py::object step = checked(PyNumber_Power(py::float_(10.0).ptr(), c.v[3], Py_None));
    py::object scaled = checked(PyNumber_Multiply(step.ptr(), c.v[2]));
    py::object cut = call(tc::attr(mod, "trunc"), {scaled.ptr()});
    return checked(PyNumber_TrueDivide(cut.ptr(), step.ptr()));
}

// The column as an array of the module (a series loses its index here).
py::object as_array(py::handle mod, py::handle col) {
    int is = PyObject_IsInstance(col.ptr(), tc::attr(mod, "ndarray").ptr());
    if (is < 0) throw py::error_already_set();
    if (is) return py::reinterpret_borrow<py::object>(col);
    return call(tc::attr(mod, "array"), {col.ptr()});
}


py::object trv_int_fast(const Call& c) {
    // a float Series' whole numbers, as the array numpy cuts them into
    if (auto r = coldata::exact_float1(coldata::Exact::kTrunc, "INT", coldata::Refusal::kWhole, c.v[2], false)) return *r;
    coldata::refuse_as_host("INT", coldata::Refusal::kWhole, c.v[2], c.v[2]);
    py::object col = bounds::flags_as_integers(c.v[2]);  // each row's int(True) is 1
    if (auto r = whole_integers(col)) return *r;
    if (auto r = kernels::int_column(col, false)) return *r;
    py::object mod = array_module(col);
    py::object arr = as_array(mod, col);
    return call(tc::attr(mod, "trunc"), {arr.ptr()});
}

py::object trv_int2_fast(const Call& c) {
    if (auto r = whole_integers(c.v[2])) return *r;
    if (is_pandas_series(c.v[2]) && !py::isinstance<py::dtype>(tc::attr(c.v[2], "dtype"))) {
        // pandas' nullable and Arrow's numbers: a missing value is no row to refuse and stays missing
        py::handle col(c.v[2]);
        py::object missing = tc::attr(col, "isna")().attr("to_numpy")();
        if (tc::truthy(missing.attr("any")())) {
            py::object values = tc::attr(col, "to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = 0.0);
            py::object plain = pandas().attr("Series")(values, py::arg("index") = tc::attr(col, "index"),
                                                       py::arg("name") = tc::attr(col, "name"));
            PyObject* const args[] = {c.v[0], c.v[1], plain.ptr()};
            py::object r = trv_int2_fast(Call{args, c.rest, c.nrest});
            if (py::str(tc::attr(r, "dtype")).equal(py::str("int64"))) {
                return pandas().attr("Series")(pandas().attr("arrays").attr("IntegerArray")(numpy().attr("asarray")(r),
                                                                                           missing),
                                               py::arg("index") = tc::attr(col, "index"),
                                               py::arg("name") = tc::attr(col, "name"));
            }
            return tc::attr(pandas().attr("Series")(r, py::arg("index") = tc::attr(col, "index"),
                                                    py::arg("name") = tc::attr(col, "name")),
                            "mask")(missing, pandas().attr("NA"));
        }
    }
    if (auto r = kernels::int_column(c.v[2], true)) return *r;
    py::object mod = array_module(c.v[2]);
    py::object arr = as_array(mod, c.v[2]);
    py::object builtins = tc::module("builtins");
    py::object floats = arr.attr("astype")(builtins.attr("float"));
    py::object cut = call(tc::attr(mod, "trunc"), {floats.ptr()});
    if (tc::truthy(tc::attr(mod, "isnan")(cut).attr("any")())) {
        tc::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    }
    if (tc::truthy(tc::attr(mod, "isinf")(cut).attr("any")())) {
        tc::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    }
    // each row's whole number is a Python integer: one beyond 64 bits keeps its digits, as an object
    py::object beyond = tc::attr(mod, "logical_or")(cut.attr("__lt__")(py::float_(-9223372036854775808.0)),
                                                   cut.attr("__ge__")(py::float_(9223372036854775808.0)));
    if (tc::truthy(beyond.attr("any")())) {
        return tc::attr(numpy(), "frompyfunc")(builtins.attr("int"), 1, 1)(cut).attr("astype")("O");
    }
    return cut.attr("astype")(builtins.attr("int"));
}

}  // namespace

void add_rounding_bodies(std::vector<BodyEntry>& out) {
    static const BodyEntry kEntries[] = {
        {"trv_ceiling", trv_ceiling}, {"trv_floor", trv_floor}, {"trv_ceiling2", trv_ceiling2},
        {"trv_floor2", trv_floor2}, {"trv_fix", trv_fix}, {"trv_around", trv_around}, {"trv_round", trv_round},
        {"trv_int", trv_int}, {"trv_int2", trv_int2}, {"trv_trunc", trv_trunc},
        {"trv_ceiling2_fast", trv_ceiling2_fast}, {"trv_floor2_fast", trv_floor2_fast},
        {"trv_fix_fast", trv_fix_fast}, {"trv_around_fast", trv_around_fast}, {"trv_round_fast", trv_round_fast},
        {"trv_trunc_fast", trv_trunc_fast}, {"trv_int_fast", trv_int_fast}, {"trv_int2_fast", trv_int2_fast},
    };
    for (const auto& e : kEntries) out.push_back(e);
}

}  // namespace tablecraft2
