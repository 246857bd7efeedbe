// Number tests and conversions (ISNUMBER, ISEVEN, ISODD, N, VALUE, FLOAT,
// DECIMAL, BASE, REPLACE_EMPTY_NUM) and the constants, random numbers and
// index columns (PI, RAND, RANDBETWEEN, CREATE_INDICES).
#include "tablecraft2.hpp"
#include "bounds.hpp"
#include "categories.hpp"

#include "kernels.hpp"
#include "text_kernels.hpp"

#include <pybind11/numpy.h>

#include <cmath>

namespace tablecraft2 {
namespace {



// ---- ISNUMBER ------------------------------------------------------------------
// The per-row rule: the test of the value's text form.
bool isnumber_value(py::handle x) {
    return PyUnicode_CheckExact(x.ptr()) ? kernels::isnumber_text(x) : kernels::isnumber_text(py::str(x));
}
py::object trv_isnumber(const Call& c) { return py::bool_(isnumber_value(c.v[0])); }
py::object trv_isnumber_fast(const Call& c) {
    if (auto r = kernels::isnumber_column(c.v[2])) return *r;
    if (PyUnicode_Check(c.v[2]) || PyBytes_Check(c.v[2])) {
        // A text constant is one value, as a number constant is (a character
        // array would make a column of one element of it): the per-row test.
        return numpy().attr("asarray")(py::bool_(isnumber_value(c.v[2])));
    }
    if (is_pandas_series(c.v[2]) || py::isinstance<py::array>(c.v[2])) {
        // Any other pandas or numpy column (texts of any storage, nullable,
        // empty): the row-wise test on every element.
        py::handle col(c.v[2]);
        py::object values = is_pandas_series(col) ? tc::attr(col, "to_numpy")(py::arg("dtype") = "object")
                                                  : numpy().attr("asarray")(col, py::arg("dtype") = "object");
        py::list items = values.attr("ravel")().attr("tolist")();
        py::array_t<bool> out(static_cast<py::ssize_t>(py::len(items)));
        bool* o = out.mutable_data();
        py::ssize_t i = 0;
        for (py::handle x : items) {
            o[i++] = isnumber_value(x);
        }
        py::object shaped = out.attr("reshape")(tc::attr(values, "shape"));
        return shaped;
    }
    py::object mod = array_module(c.v[2]);
    py::object arr = call(tc::attr(tc::attr(mod, "char"), "array"), {c.v[2]});
    py::bytes empty("");
    for (const char* s : {",", ".", "-", "E", "e"}) arr = arr.attr("replace")(py::bytes(s), empty);
    return arr.attr("isdigit")();
}

// ---- ISEVEN / ISODD ------------------------------------------------------------
py::object parity(PyObject* n, bool even) {
    py::object r = checked(PyNumber_Remainder(n, py::int_(2).ptr()));
    return checked(PyObject_RichCompare(r.ptr(), py::int_(0).ptr(), even ? Py_EQ : Py_NE));
}
py::object trv_iseven(const Call& c) { return parity(c.v[0], true); }
py::object trv_isodd(const Call& c) { return parity(c.v[0], false); }
// Integers of any storage by their exact remainder (int64, nullable where one is missing).
py::object parity_fast(py::handle col, bool even) {
    if (auto r = kernels::parity_column(col, even)) return *r;
    if (auto r = bounds::int_arith('%', even ? "ISEVEN" : "ISODD", col, py::int_(2))) {
        return checked(PyObject_RichCompare(r->ptr(), py::int_(0).ptr(), even ? Py_EQ : Py_NE));
    }
    return parity(col.ptr(), even);
}
py::object trv_iseven_fast(const Call& c) { return parity_fast(bounds::refuse_unless_integers(c.v[2], "n", "ISEVEN"), true); }
py::object trv_isodd_fast(const Call& c) { return parity_fast(bounds::refuse_unless_integers(c.v[2], "n", "ISODD"), false); }

// ---- N ------------------------------------------------------------------------
py::object trv_n(const Call& c) {
    py::handle x(c.v[0]);
    if (x.ptr() == Py_True) return py::int_(1);
    if (x.ptr() == Py_False) return py::int_(0);
    if (PyLong_Check(x.ptr())) return checked(PyNumber_Index(x.ptr()));  // an integer keeps every digit
    try {
        py::object f = checked(PyNumber_Float(x.ptr()));
        py::object i = checked(PyNumber_Long(f.ptr()));
        if (i.equal(f)) return i;
        return f;
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
    }
    try {
        py::object datetime = tc::lookup("tarvenacore.tablecraft2", "datetime");
        py::object when = datetime.attr("strptime")(x, "%Y-%m-%d %H:%M:%S");
        py::object origin = datetime(1900, 1, 1, 0, 0, 0);
        py::object days = (when - origin).attr("days");
        return checked(PyNumber_Add(days.ptr(), py::int_(2).ptr()));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
    }
    return py::none();
}

// ---- VALUE / FLOAT -------------------------------------------------------------
py::object trv_value(const Call& c) { return checked(PyFloat_FromString(c.v[0])); }
py::object trv_value_fast(const Call& c) {
    text::refuse_values_but_texts(c.v[2]);
    if (auto r = kernels::value_column(c.v[2])) return *r;
    py::object mod = array_module(c.v[2]);
    py::object arr = py::reinterpret_borrow<py::object>(c.v[2]);
    int is = PyObject_IsInstance(arr.ptr(), tc::attr(mod, "ndarray").ptr());
    if (is < 0) throw py::error_already_set();
    if (!is) arr = call(tc::attr(mod, "array"), {c.v[2]});
    return arr.attr("astype")(tc::lookup("builtins", "float"));
}

// ---- DECIMAL / BASE ------------------------------------------------------------
py::object trv_decimal(const Call& c) {
    TC_STD(to_int, "builtins", "int");
    return call(to_int, {c.v[0], c.v[1]});
}
py::object trv_base(const Call& c) {
    if (c.v[2] != Py_None) tc::raise(PyExc_NotImplementedError, "min_length is not supported");
    py::int_ radix = py::reinterpret_borrow<py::int_>(c.v[1]);
    if (radix.equal(py::int_(2))) {
        TC_STD(bin, "builtins", "bin");
        return call(bin, {c.v[0]}).attr("replace")("0b", "");
    }
    if (radix.equal(py::int_(16))) {
        TC_STD(hex, "builtins", "hex");
        return call(hex, {c.v[0]}).attr("replace")("0x", "").attr("upper")();
    }
    tc::raise(PyExc_NotImplementedError, "Only binary and hex (2 and 16) radix is supported");
}

// ---- REPLACE_EMPTY_NUM ---------------------------------------------------------
// None, NaN and pandas' missing values (NA, NaT) become r (the vectorised
// meaning); infinities, texts and zero stay as they are.
py::object trv_replace_empty_num(const Call& c) {
    PyObject* n = c.v[0];
    const bool empty = n == Py_None || (PyFloat_Check(n) && std::isnan(PyFloat_AS_DOUBLE(n))) ||
                       n == pandas().attr("NA").ptr() || is_nat(n);
    return py::reinterpret_borrow<py::object>(empty ? c.v[1] : n);
}
// Whether a column of fallbacks meets flags (its own or the numbers'): each
// row keeps a flag a flag beside numbers and a missing fallback missing,
// which neither the integers' nor the floats' fill holds.
bool fallbacks_beside_flags(py::handle n, py::handle r) {
    if (!is_pandas_series(r)) return false;
    py::object is_flags = tc::lookup("pandas.api.types", "is_bool_dtype");
    return tc::truthy(is_flags(tc::attr(r, "dtype"))) ||
           (is_pandas_series(n) && tc::truthy(is_flags(tc::attr(n, "dtype"))));
}
// Whether a column of integers holds one that floats do not hold exactly
// (beyond 2 ** 53, or beyond int64).
bool integers_beyond_floats(py::handle col) {
    py::object x;
    try {
        x = bounds::int64_operand(col, "REPLACE_EMPTY_NUM");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OverflowError)) throw;
        return true;
    }
    py::object low = tc::attr(x, "min")(), high = tc::attr(x, "max")();
    if (is_missing_constant(low.ptr())) return false;
    return py::int_(low) < py::int_(-(1LL << 53)) || py::int_(high) > py::int_(1LL << 53);
}
// NaN (and in an object column every missing value) becomes r; infinities
// stay as they are.
py::object trv_replace_empty_num_fast(const Call& c) {
    if (fallbacks_beside_flags(c.v[2], c.v[3])) {
        return each_row("trv_replace_empty_num", {tc::by_values(c.v[2]).ptr(), tc::by_values(c.v[3]).ptr()});
    }
    if (!bounds::gap_of_flags_as_integers(c.v[2]).is(py::handle(c.v[2]))) {
        // flags with a gap: each row's flag as it is, the fallback where one is missing
        py::object cells = tc::attr(c.v[2], "astype")("object");
        return tc::attr(cells, "where")(tc::attr(cells, "notna")(), py::handle(c.v[3]));
    }
    py::object col = py::reinterpret_borrow<py::object>(c.v[2]);
    if (is_pandas_series(col) && PyLong_Check(c.v[3]) && !PyBool_Check(c.v[3]) && bounds::is_integer_data(col)) {
        // integers of every storage keep every digit: int64, the missing ones filled
        py::object x = bounds::int64_operand(col, "REPLACE_EMPTY_NUM");
        if (!is_masked_array(tc::attr(x, "array"))) return x;
        // nothing to fill: the integers as they are, whatever the fallback
        if (!tc::truthy(tc::attr(tc::attr(x, "isna")(), "any")())) return tc::attr(x, "astype")("int64");
        if (bounds::leaves_int64(c.v[3])) {
            tc::raise(PyExc_OverflowError, "REPLACE_EMPTY_NUM result does not fit in a 64-bit integer");
        }
        return tc::attr(tc::attr(x, "fillna")(py::handle(c.v[3])), "astype")("int64");
    }
    // integers with a gap beside a fallback of another type of number (a
    // float, a column of floats): each row's own number where floats would
    // not hold every integer, or where the values are read by their kinds
    // (1 beside the fallback 0.5 stays the integer 1)
    if (is_pandas_series(col) && bounds::is_integer_data(col) && tc::truthy(tc::attr(tc::attr(col, "isna")(), "any")()) &&
        (text::values_read() || integers_beyond_floats(col))) {
        return each_row("trv_replace_empty_num", {tc::by_values(c.v[2]).ptr(), tc::by_values(c.v[3]).ptr()});
    }
    if (is_pandas_series(c.v[2])) {
        py::object dtype = tc::attr(c.v[2], "dtype");
        if (py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O') {
            return tc::attr(c.v[2], "fillna")(py::handle(c.v[3])).attr("to_numpy")();
        }
    }
    if (auto r = kernels::fill_nan_column(c.v[2], c.v[3])) return *r;
    py::object mod = array_module(c.v[2]);
    py::object inf = tc::attr(mod, "inf");
    py::object neg = checked(PyNumber_Negative(inf.ptr()));
    py::object out = tc::attr(mod, "nan_to_num")(py::handle(c.v[2]), true, py::handle(c.v[3]),
                                                 py::arg("posinf") = inf, py::arg("neginf") = neg);
    return out;
}

// ---- PI, RAND, RANDBETWEEN, CREATE_INDICES -------------------------------------
py::object trv_pi(const Call&) {
    TC_STD(pi, "math", "pi");
    return py::reinterpret_borrow<py::object>(pi);
}
// numpy's pi, one float for the whole frame, looked up once (a constant)
py::object trv_pi_fast(const Call&) {
    static PyObject* const pi = tc::attr(numpy(), "pi").release().ptr();
    return py::reinterpret_borrow<py::object>(pi);
}
py::object trv_rand(const Call&) {
    py::object uniform = stdlib("random", "uniform");  // the shared generator, as it is now
    return call(uniform, {py::int_(0).ptr(), py::int_(1).ptr()});
}
py::object trv_randbetween(const Call& c) {
    py::object uniform = stdlib("random", "uniform");
    return call(uniform, {c.v[0], c.v[1]});
}
py::object trv_create_indices(const Call&) { return py::int_(0); }
py::object trv_create_indices_fast(const Call& c) {
    py::object grid = numpy().attr("indices")(py::make_tuple(py::handle(c.v[1]), 1));
    return grid[py::int_(0)];
}

}  // namespace

void add_number_bodies(std::vector<BodyEntry>& out) {
    static const BodyEntry kEntries[] = {
        {"trv_isnumber", trv_isnumber}, {"trv_isnumber_fast", trv_isnumber_fast},
        {"trv_iseven", trv_iseven}, {"trv_isodd", trv_isodd},
        {"trv_iseven_fast", trv_iseven_fast}, {"trv_isodd_fast", trv_isodd_fast},
        {"trv_n", trv_n}, {"trv_value", trv_value}, {"trv_float", trv_value},
        {"trv_value_fast", trv_value_fast}, {"trv_float_fast", trv_value_fast},
        {"trv_decimal", trv_decimal}, {"trv_base", trv_base},
        {"trv_replace_empty_num", trv_replace_empty_num},
        {"trv_replace_empty_num_fast", trv_replace_empty_num_fast},
        {"trv_pi", trv_pi}, {"trv_pi_fast", trv_pi_fast}, {"trv_rand", trv_rand},
        {"trv_randbetween", trv_randbetween}, {"trv_create_indices", trv_create_indices},
        {"trv_create_indices_fast", trv_create_indices_fast},
    };
    for (const auto& e : kEntries) out.push_back(e);
}

}  // namespace tablecraft2
