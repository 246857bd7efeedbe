// LOGIC, vectorised: the connectives fold the array module's logical routines
// over whole columns, IF is numpy's where, IFNA fills the missing cells of a
// column, and the comparisons apply the operator once to their arguments.
#include "families.hpp"
#include "bounds.hpp"
#include "column_data.hpp"
#include "text_kernels.hpp"
#include "objectkinds.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace tablecraft2 {
namespace {

// An operand of a connective: a column of objects (texts, numbers, None) or
// of a nullable pandas kind becomes the truth of each element, as the
// row-wise road tests each value, and so does a column of floats holding a
// NaN; anything else stays as it is. A missing value (pandas' NA, None, NaN,
// NaT) is a missing truth value, as each row's form takes it.
py::object truth_operand(PyObject* v) {
    const bool series = is_pandas_series(v);
    if (!series && !py::isinstance<py::array>(v)) return py::reinterpret_borrow<py::object>(v);
    py::object dtype = tc::attr(v, "dtype");
    const char numpy_kind = py::isinstance<py::dtype>(dtype) ? py::reinterpret_borrow<py::dtype>(dtype).kind() : 0;
    const bool plain = numpy_kind && numpy_kind != 'O';
    if (plain && (numpy_kind != 'f' || !tc::truthy(numpy().attr("isnan")(py::handle(v)).attr("any")()))) {
        return py::reinterpret_borrow<py::object>(v);
    }
    py::handle col(v);
    py::object values = series ? tc::attr(col, "to_numpy")(py::arg("dtype") = "object")
                               : numpy().attr("asarray")(col, py::arg("dtype") = "object");
    py::list items = values.attr("ravel")().attr("tolist")();
    // a missing cell (a category's too, whose values hand it over as NaN) is
    // missing, as each row is handed it
    py::object gaps = pandas().attr("isna")(values).attr("ravel")().attr("tolist")();
    py::array_t<bool> out(static_cast<py::ssize_t>(py::len(items)));
    py::array_t<bool> mask(static_cast<py::ssize_t>(py::len(items)));
    bool* o = out.mutable_data();
    bool* m = mask.mutable_data();
    bool any_missing = false;
    PyObject* na = pandas().attr("NA").ptr();
    py::ssize_t i = 0;
    for (py::handle x : items) {
        // pandas' missing value stays missing (the row-wise road's result)
        m[i] = x.ptr() == na || (gaps && PyObject_IsTrue(PyList_GET_ITEM(gaps.ptr(), i)) == 1);
        any_missing = any_missing || m[i];
        const int t = m[i] ? 0 : PyObject_IsTrue(x.ptr());
        if (t < 0) throw py::error_already_set();
        o[i++] = t != 0;
    }
    // (a column keeps its attrs and flags, as numpy's routines of it keep them)
    if (any_missing && py::len(tc::attr(values, "shape")) == 1) {
        return series ? tc::attr(coldata::as_column(out, mask, tc::attr(col, "index"), tc::attr(col, "name"), true),
                                 "__finalize__")(col)
                      : coldata::as_column(out, mask, py::object(), py::object(), true);
    }
    py::object shaped = out.attr("reshape")(tc::attr(values, "shape"));
    return series ? tc::attr(series_like(shaped, col), "__finalize__")(col) : shaped;
}

// An operand of a connective joining pandas' nullable flags: its truth as
// such flags (each number's truth, a missing constant missing), as each row's
// form takes it; a column of its own nullable kind stays as it is.
py::object nullable_truth(py::object x) {
    const bool series = is_pandas_series(x);
    if (series || py::isinstance<py::array>(x)) {
        py::object dtype = tc::attr(x, "dtype");
        if (py::isinstance<py::dtype>(dtype)) {
            const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
            // (numbers hold no NaN here: truth_operand made a column holding one flags of its own)
            if (kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c') x = tc::attr(x, "astype")("bool");
            if (!series) {
                if (py::len(tc::attr(x, "shape")) != 1) return x;
                return pandas().attr("array")(x, py::arg("dtype") = "boolean");
            }
        }
        return tc::attr(x, "astype")("boolean");
    }
    if (is_masked_array(x)) return x;
    if (is_missing_constant(x.ptr())) return pandas().attr("NA");
    const int t = PyObject_IsTrue(x.ptr());
    if (t < 0) throw py::error_already_set();
    return py::bool_(t != 0);
}

py::object fold(const Call& c, const char* routine) {
    // no condition at all: AND holds (true) and OR does not (false), as each row's form gives it, one value for
    // the step
    if (c.nrest == 0) return py::bool_(std::string_view(routine) == "logical_and");
    std::vector<py::object> operands;
    operands.reserve(c.nrest);
    for (size_t i = 0; i < c.nrest; ++i) operands.push_back(truth_operand(c.rest[i]));
    // the first argument alone chooses the array library, for every step
    py::object mod = array_module(operands[0]);
    py::object fn = tc::attr(mod, routine);
    const bool on_numpy = mod.is(numpy());
    // truth values with a missing one join as pandas' nullable flags join
    // (Kleene's logic: False AND a missing value is False), through pandas'
    // own operators; numpy's logical routines know no missing value
    auto nullable = [](py::handle x) {
        return is_masked_array(x) || x.ptr() == pandas().attr("NA").ptr() ||
               (is_pandas_series(x) && !py::isinstance<py::dtype>(tc::attr(x, "dtype")));
    };
    const std::string_view which(routine);
    auto joined = [&](py::handle a, py::handle b) {
        if (which == "logical_and") return checked(PyNumber_And(a.ptr(), b.ptr()));
        if (which == "logical_or") return checked(PyNumber_Or(a.ptr(), b.ptr()));
        return checked(PyNumber_Xor(a.ptr(), b.ptr()));
    };
    if (on_numpy && std::any_of(operands.begin(), operands.end(), [&](const py::object& x) { return nullable(x); })) {
        // one missing truth anywhere: the whole chain is that of every
        // operand's nullable flags, from the first on (whose labels' flags
        // and attributes the result keeps, as pandas' operators keep them);
        // a bare nullable array is the column it is, numpy's flags beside it
        // flags
        auto flags = [](const py::object& x) {
            return nullable_truth(is_masked_array(x) ? pandas().attr("Series")(x, py::arg("copy") = false) : x);
        };
        py::object acc = flags(operands[0]);
        for (size_t i = 1; i < c.nrest; ++i) acc = joined(acc, flags(operands[i]));
        return acc;
    }
    py::object acc = operands[0];
    for (size_t i = 1; i < c.nrest; ++i) {
        auto r = on_numpy ? coldata::ufunc2(routine, acc, operands[i], nullptr) : std::nullopt;
        acc = r ? std::move(*r) : call(fn, {acc.ptr(), operands[i].ptr()});
    }
    return acc;
}

py::object trv_and_fast(const Call& c) { return fold(c, "logical_and"); }
py::object trv_or_fast(const Call& c) { return fold(c, "logical_or"); }
// The chain of two-operand exclusive ors: true where an odd number is true.
py::object trv_xor_fast(const Call& c) {
    if (c.nrest < 2) tc::raise(PyExc_NotImplementedError, "XOR needs at least 2 arguments");
    return fold(c, "logical_xor");
}
py::object trv_not_fast(const Call& c) {
    py::object x = truth_operand(c.v[2]);
    return call(tc::attr(array_module(x), "logical_not"), {x.ptr()});
}

// The kind of text a branch of IF holds: 'U' for texts (a text, an array of
// fixed-width texts), 'S' for bytes (bytes, an array of fixed-width bytes),
// 0 for anything else.
char if_branch_text_kind(py::handle v) {
    if (PyUnicode_Check(v.ptr())) return 'U';
    if (PyBytes_Check(v.ptr())) return 'S';
    PyObject* d = PyObject_GetAttrString(v.ptr(), "dtype");
    if (!d) {
        PyErr_Clear();
        return 0;
    }
    py::object dtype = py::reinterpret_steal<py::object>(d);
    py::object kind = py::getattr(dtype, "kind", py::none());
    if (kind.equal(py::str("U"))) return 'U';
    if (kind.equal(py::str("S"))) return 'S';
    return 0;
}

// Integer branches on a type numpy's where would get wrong: each one's numpy
// integer type (a host integer's the smallest that holds it, none beyond
// uint64), and the type both are taken as; none where they meet in floats
// (uint64 beside a signed type) or a host integer is beyond every width.
std::optional<py::object> integer_branch_type(py::handle a, py::handle b) {
    py::object np = numpy();
    auto type_of = [&](py::handle v) -> py::object {
        if (!PyLong_Check(v.ptr())) return tc::attr(v, "dtype");
        try {
            return np.attr("min_scalar_type")(v);
        } catch (py::error_already_set&) {
            return py::none();
        }
    };
    py::object ta = type_of(a), tb = type_of(b);
    if (ta.is_none() || tb.is_none()) return std::nullopt;
    py::object both = np.attr("result_type")(ta, tb);
    const char kind = py::reinterpret_borrow<py::dtype>(both).kind();
    if (kind != 'i' && kind != 'u') return std::nullopt;
    return both;
}

// Whether numpy's where of an integer branch beside a float one (which meets
// them in floats) would pick an integer that a float does not hold exactly
// (beyond 2 ** 53): each row then keeps its own value, as on the row-wise
// road. `cond` holds numpy's truth values; `values` the branches' numpy data
// (or host numbers).
bool picks_integers_beyond_floats(py::handle cond, py::handle a, py::handle b) {
    py::object np = numpy();
    auto kind = [](py::handle v) -> char {
        if (PyBool_Check(v.ptr())) return 'b';
        if (PyLong_Check(v.ptr())) return 'i';
        if (PyFloat_Check(v.ptr())) return 'f';
        py::object dtype = attr_if_any(v, "dtype");
        if (!dtype || !py::isinstance<py::dtype>(dtype)) return 0;
        const char k = py::reinterpret_borrow<py::dtype>(dtype).kind();
        return k == 'u' ? 'i' : k;
    };
    const char ka = kind(a), kb = kind(b);
    if (!((ka == 'i' && kb == 'f') || (ka == 'f' && kb == 'i'))) return false;
    py::handle integers = ka == 'i' ? a : b;
    if (PyLong_Check(integers.ptr())) {
        // one integer for every row: beyond floats or not, whichever rows pick it
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(integers.ptr(), &overflow);
        if (!overflow && v <= (1LL << 53) && v >= -(1LL << 53)) return false;
    } else if (py::reinterpret_borrow<py::dtype>(tc::attr(integers, "dtype")).itemsize() < 8) {
        return false;  // narrower integers are all exact in floats
    }
    py::object high = checked(PyObject_RichCompare(integers.ptr(), py::int_(1LL << 53).ptr(), Py_GT));
    py::object low = checked(PyObject_RichCompare(integers.ptr(), py::int_(-(1LL << 53)).ptr(), Py_LT));
    py::object beyond = call(np.attr("logical_or"), {high.ptr(), low.ptr()});
    py::object picks = ka == 'i' ? py::reinterpret_borrow<py::object>(cond) : call(np.attr("logical_not"), {cond.ptr()});
    py::object picked = call(np.attr("logical_and"), {picks.ptr(), beyond.ptr()});
    return tc::truthy(np.attr("any")(picked));
}

// The kind of a branch of numpy's dates ('M') or times ('m'): a column, an
// array or a numpy value; 0 for anything else.
char numpy_time_kind(py::handle v) {
    py::object dtype = attr_if_any(v, "dtype");
    if (!dtype || !py::isinstance<py::dtype>(dtype)) return 0;
    const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
    return kind == 'M' || kind == 'm' ? kind : 0;
}

// A branch's values as objects, as the row-wise road holds them: an array of
// numpy's dates and times as pandas' own (numpy makes a datetime64[ns] an
// integer); one value as it is.
py::object branch_objects(py::handle v) {
    py::object x = py::reinterpret_borrow<py::object>(v);
    if (numpy_time_kind(v) && py::isinstance<py::array>(v) && py::reinterpret_borrow<py::array>(v).ndim() > 0) {
        x = pandas().attr("array")(x);
    }
    return numpy().attr("asarray")(x, py::arg("dtype") = "object");
}

// The host's type of number each value of `v` is, as each row holds it: 'b'
// for flags, 'i' for integers, 'f' for floats (a host value, or a column or
// array of numpy's, pandas' nullable or Arrow's numbers); 0 for anything else.
char number_type(py::handle v) {
    if (PyBool_Check(v.ptr())) return 'b';
    if (PyLong_Check(v.ptr())) return 'i';
    if (PyFloat_Check(v.ptr())) return 'f';
    if (!is_pandas_series(v) && !py::isinstance<py::array>(v)) return 0;
    const std::string kind(tc::utf8(py::str(py::getattr(tc::attr(v, "dtype"), "kind", py::str("")))));
    return kind == "b" ? 'b' : kind == "i" || kind == "u" ? 'i' : kind == "f" ? 'f' : 0;
}

// Whether two sources of a form's values hold numbers of different host types,
// which one numpy type would meet (2 beside 1.5 as 2.0, True beside 2 as 1).
bool number_types_differ(py::handle a, py::handle b) {
    const char ta = number_type(a), tb = number_type(b);
    return ta && tb && ta != tb;
}

// numpy's where; branches of different kinds (a text and a number, a text and
// bytes, a date or time beside anything but numpy's own of its kind, or kinds
// numpy finds no common type for) give an object array holding each branch's
// own values, as the row-wise road does: never numbers or bytes turned into
// texts, dates into integers, never a promotion error.
py::object trv_if_fast(const Call& c_in) {
    py::object np = numpy();
    py::object where = tc::attr(np, "where");
    // a branch holding a function's nullable result (an array of pandas' own, no Series) read as the column it is
    std::vector<PyObject*> given(c_in.v, c_in.v + 5);
    py::object branches[2];
    for (int k : {3, 4}) {
        if (!is_masked_array(given[static_cast<size_t>(k)])) continue;
        branches[k - 3] = pandas().attr("Series")(py::handle(given[static_cast<size_t>(k)]), py::arg("copy") = false);
        given[static_cast<size_t>(k)] = branches[k - 3].ptr();
    }
    Call c = c_in;
    c.v = given.data();
    // a missing condition given as one value (None, pandas' NA, NaN): every
    // row's result is missing, pandas' missing value, as each row's form gives
    // it (numpy's where would take None for false and NaN for true); a column
    // of it where a branch is a column, else the one value
    if (is_missing_constant(c.v[2])) {
        py::object shape = py::tuple();
        for (int k : {3, 4}) {
            py::handle v = c.v[k];
            if (!is_pandas_series(v) && !py::isinstance<py::array>(v)) continue;
            py::object own = tc::attr(v, "shape");
            if (py::len(own) > 0) shape = np.attr("broadcast_shapes")(shape, own);
        }
        if (py::len(shape) == 0) return pandas().attr("NA");
        return np.attr("full")(shape, pandas().attr("NA"), py::arg("dtype") = "object");
    }
    // a condition with missing values (a nullable column's): numpy's where
    // of its values, the result missing in those rows (an Arrow column's
    // truth values read as pandas' nullable ones)
    py::object cond = py::reinterpret_borrow<py::object>(c.v[2]);
    // floats holding a NaN: a missing truth value in those rows, as each row's form takes a NaN
    if ((is_pandas_series(cond) || py::isinstance<py::array>(cond)) && py::isinstance<py::dtype>(tc::attr(cond, "dtype")) &&
        py::reinterpret_borrow<py::dtype>(tc::attr(cond, "dtype")).kind() == 'f') {
        cond = truth_operand(cond.ptr());
    }
    // a function's nullable result (an array of pandas' own, no Series) read as the column it is
    if (is_masked_array(cond)) cond = pandas().attr("Series")(cond, py::arg("copy") = false);
    if (is_pandas_series(cond) && !py::isinstance<py::dtype>(tc::attr(cond, "dtype")) &&
        !is_masked_array(tc::attr(cond, "array"))) {
        // (an Arrow column of numbers by each number's truth)
        const std::string kind(tc::utf8(py::str(py::getattr(tc::attr(cond, "dtype"), "kind", py::str("")))));
        const bool numbers = kind == "i" || kind == "u" || kind == "f";
        if (numbers) cond = checked(PyObject_RichCompare(cond.ptr(), py::int_(0).ptr(), Py_NE));
        if (numbers || kind == "b") cond = tc::attr(cond, "astype")("boolean");
    }
    // any other column of pandas' own storage (nullable numbers, texts) or
    // of objects: the truth of each value, as each row tests it, pandas'
    // missing value missing
    if (is_pandas_series(cond) && !coldata::data_of(cond, "b") &&
        (!py::isinstance<py::dtype>(tc::attr(cond, "dtype")) ||
         py::reinterpret_borrow<py::dtype>(tc::attr(cond, "dtype")).kind() == 'O')) {
        cond = truth_operand(cond.ptr());
    }
    if (auto d = coldata::data_of(cond, "b"); d && d->mask && tc::truthy(np.attr("any")(d->mask))) {
        Call on_values = c;
        std::vector<PyObject*> v(c.v, c.v + 5);
        v[2] = d->values.ptr();
        on_values.v = v.data();
        py::object r = trv_if_fast(on_values);
        if (is_masked_array(r)) {
            py::object mask = call(np.attr("logical_or"), {tc::attr(r, "_mask").ptr(), d->mask.ptr()});
            return coldata::as_column(tc::attr(r, "_data"), mask, py::object(), py::object(), true);
        }
        if (!py::isinstance<py::array>(r) || py::len(r) != py::len(d->mask)) return r;
        if (std::strchr("biuf", py::reinterpret_borrow<py::array>(r).dtype().kind())) {
            return coldata::as_column(r, d->mask, py::object(), py::object());
        }
        // texts and other objects: pandas' missing value, as the row-wise road gives it
        py::object held = branch_objects(r);
        if (PyObject_SetItem(held.ptr(), d->mask.ptr(), pandas().attr("NA").ptr()) != 0) throw py::error_already_set();
        return held;
    }
    // values read by their kinds (their texts): numbers of different types as each row's own
    if (text::values_read() && number_types_differ(c.v[3], c.v[4])) {
        return call(where, {cond.ptr(), branch_objects(c.v[3]).ptr(), branch_objects(c.v[4]).ptr()});
    }
    // nullable numbers on both sides: where of their values and of their masks, a nullable result
    {
        auto a = coldata::data_of(c.v[3], "biuf"), b = coldata::data_of(c.v[4], "biuf");
        auto d = coldata::data_of(cond, "b");
        if (a && b && (a->mask || b->mask) && d && !d->mask) {
            py::object no = np.attr("zeros")(py::len(a->values), py::arg("dtype") = "bool");
            py::object values = call(where, {d->values.ptr(), a->values.ptr(), b->values.ptr()});
            if (py::reinterpret_borrow<py::array>(values).dtype().kind() == 'f' &&
                ((std::strchr("iu", a->kind()) && std::strchr("iu", b->kind())) ||
                 picks_integers_beyond_floats(d->values, a->values, b->values))) {
                // unsigned beside signed integers, or integers beyond floats beside
                // floats: each row's own number, exactly
                return call(where, {d->values.ptr(), row_values(c.v[3]).ptr(), row_values(c.v[4]).ptr()});
            }
            py::object mask = call(where, {d->values.ptr(), (a->mask ? a->mask : no).ptr(), (b->mask ? b->mask : no).ptr()});
            return coldata::as_column(values, mask, py::object(), py::object(), true);
        }
    }
    // a branch of pandas' own storage (Arrow, ...): its values as the row-wise
    // road has them (numpy would make integers with a missing value floats)
    for (int k : {3, 4}) {
        if (is_pandas_series(c.v[k]) && !py::isinstance<py::dtype>(tc::attr(c.v[k], "dtype"))) {
            Call on_values = c;
            std::vector<PyObject*> v(c.v, c.v + 5);
            py::object values = row_values(c.v[k]);
            v[static_cast<size_t>(k)] = values.ptr();
            on_values.v = v.data();
            return trv_if_fast(on_values);
        }
    }
    auto objects = [&] { return call(where, {c.v[2], branch_objects(c.v[3]).ptr(), branch_objects(c.v[4]).ptr()}); };
    if (if_branch_text_kind(c.v[3]) != if_branch_text_kind(c.v[4])) return objects();
    if (numpy_time_kind(c.v[3]) != numpy_time_kind(c.v[4])) return objects();
    const bool numpy_integers = [&] {
        for (int k : {3, 4}) {
            py::handle v = c.v[k];
            if (PyBool_Check(v.ptr())) return false;
            if (PyLong_Check(v.ptr())) continue;
            if (!is_pandas_series(v) && !py::isinstance<py::array>(v)) return false;
            py::object dtype = tc::attr(v, "dtype");
            if (!py::isinstance<py::dtype>(dtype) || !std::strchr("iu", py::reinterpret_borrow<py::dtype>(dtype).kind())) {
                return false;
            }
        }
        // two host integers meet in int64 but for one beyond it, which numpy's where would wrap
        auto beyond_int64 = [](PyObject* v) {
            int overflow = 0;
            PyLong_AsLongLongAndOverflow(v, &overflow);
            return overflow != 0;
        };
        return !PyLong_Check(c.v[3]) || !PyLong_Check(c.v[4]) || beyond_int64(c.v[3]) || beyond_int64(c.v[4]);
    }();
    if (numpy_integers) {
        // integers as integers: a host integer never wrapped into a column's
        // type, unsigned beside signed never met in floats
        auto both = integer_branch_type(c.v[3], c.v[4]);
        if (!both) return objects();
        auto as_type = [&](PyObject* v) { return np.attr("asarray")(py::handle(v), py::arg("dtype") = *both); };
        return call(where, {c.v[2], as_type(c.v[3]).ptr(), as_type(c.v[4]).ptr()});
    }
    try {
        if (picks_integers_beyond_floats(c.v[2], c.v[3], c.v[4])) return objects();
        return call(where, {c.v[2], c.v[3], c.v[4]});
    } catch (py::error_already_set& e) {
        py::object exceptions = py::getattr(np, "exceptions", py::none());
        py::object promotion = py::getattr(exceptions, "DTypePromotionError", py::none());
        if (promotion.is_none() || !e.matches(promotion)) throw;
    }
    return objects();
}

py::object trv_true_fast(const Call&) { return py::reinterpret_borrow<py::object>(Py_True); }
py::object trv_false_fast(const Call&) { return py::reinterpret_borrow<py::object>(Py_False); }
py::object trv_na_fast(const Call&) { return py::none(); }

bool has_dtype(py::handle v) {
    PyObject* d = PyObject_GetAttrString(v.ptr(), "dtype");
    if (!d) {
        py::error_already_set e;
        if (tc::must_propagate(e)) throw e;
        return false;
    }
    Py_DECREF(d);
    return true;
}

// The missing cells of integers `df` filled by the floats `filler` (a float
// constant, or a column of the same rows) in pandas' nullable floats, a NaN of
// the fallback kept as the value it is; a cell stays missing only where the
// fallback's own cell is pandas' missing value.
py::object float_fill(py::handle df, py::handle filler) {
    py::object np = numpy(), nan = np.attr("nan");
    py::object gaps = np.attr("asarray")(tc::attr(df, "isna")(), py::arg("dtype") = "bool");
    py::object values = tc::attr(df, "to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = nan);
    py::object fill = py::reinterpret_borrow<py::object>(filler), fill_gaps = py::bool_(false);
    if (is_pandas_series(filler)) {
        py::object f = py::len(filler) == py::len(df) ? py::reinterpret_borrow<py::object>(filler)
                                                       : tc::attr(filler, "reindex")(tc::attr(df, "index"));
        fill = tc::attr(f, "to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = nan);
        if (!py::isinstance<py::dtype>(tc::attr(f, "dtype"))) {
            fill_gaps = np.attr("asarray")(tc::attr(f, "isna")(), py::arg("dtype") = "bool");
        }
    }
    py::object filled = call(np.attr("where"), {gaps.ptr(), fill.ptr(), values.ptr()});
    py::object mask = checked(PyNumber_And(gaps.ptr(), fill_gaps.ptr()));
    py::object array = tc::lookup("pandas.arrays", "FloatingArray")(filled, np.attr("asarray")(mask, py::arg("dtype") = "bool"));
    return tc::attr(pandas().attr("Series")(array, py::arg("index") = tc::attr(df, "index"),
                                            py::arg("name") = tc::attr(df, "name")), "__finalize__")(df);
}

// The missing cells of the column made of `df` take the fallback: a constant
// fallback as it is (numbers stay numbers), a column by row label.
py::object trv_ifna_fast(const Call& c) {
    // one value (a constant of the formula): as the row-wise form gives it, spread by the step
    const bool scalar_array = py::isinstance<py::array>(c.v[2]) && py::reinterpret_borrow<py::array>(c.v[2]).ndim() == 0;
    if (!has_dtype(c.v[2]) || py::isinstance(c.v[2], numpy().attr("generic")) || scalar_array) {
        return ifna_value(c.v[2], c.v[3]);
    }
    py::object get_column = own("get_column");
    py::object pdx = call(own("get_pdx"), {c.v[0]});
    py::str empty("");
    py::object df = call(get_column, {pdx.ptr(), c.v[1], empty.ptr(), c.v[2]});
    // an array (IF's result, numpy's where, or pandas' own nullable one): its
    // cells as a column of this library's
    if ((py::isinstance<py::array>(df) && py::reinterpret_borrow<py::array>(df).ndim() == 1) || is_masked_array(df)) {
        df = tc::attr(pdx, "Series")(df);
    }
    df = bounds::nan_as_missing(df);
    py::handle fallback(c.v[3]);
    const bool host_int = PyLong_Check(fallback.ptr()) && !PyBool_Check(fallback.ptr());
    py::object filler = host_int || (!has_dtype(fallback) && !fallback.is_none())
                            ? py::reinterpret_borrow<py::object>(fallback)
                            : call(get_column, {pdx.ptr(), c.v[1], empty.ptr(), c.v[3]});
    // integers of numpy's, pandas' nullable or Arrow's storage beside floats
    // (a float constant, a column of floats): in pandas' own common storage of
    // the two (Int64 and float64: Float64; int64 and float64: float64; Arrow's
    // integers: Arrow's doubles), whatever rows this part of a column holds,
    // where every integer is exact in it; where one is not, each row's own
    // value, as the row-wise form gives it (an integer a float holds exactly
    // that float, any other one every digit), never a float in its place
    std::optional<py::object> int_values;
    if (auto ints = coldata::data_of(df, "iu"); ints && is_pandas_series(df)) {
        int_values = ints->values;
    } else if (is_pandas_series(df) && std::strcmp(Py_TYPE(tc::attr(df, "dtype").ptr())->tp_name, "ArrowDtype") == 0 &&
               tc::truthy(tc::lookup("pyarrow.types", "is_integer")(tc::attr(tc::attr(df, "dtype"), "pyarrow_dtype")))) {
        int_values = tc::attr(tc::attr(df, "dropna")(), "to_numpy")();
    }
    if (int_values) {
        py::object np = numpy();
        py::object float_dtype = PyFloat_CheckExact(fallback.ptr()) ? np.attr("dtype")("float64")
                                 : is_pandas_series(filler) ? tc::attr(filler, "dtype")
                                                            : py::object(py::none());
        if (!float_dtype.is_none() && py::getattr(float_dtype, "kind", py::none()).equal(py::str("f"))) {
            py::int_ top(1LL << 53), bottom(-(1LL << 53));
            const py::object& values = *int_values;
            const bool exact = py::len(values) == 0 ||
                               (tc::attr(values, "max")() <= top && tc::attr(values, "min")() >= bottom);
            if (!exact) {
                return each_row({df.ptr(), filler.ptr()},
                                [](PyObject* const* row, size_t) { return ifna_value(row[0], row[1]); });
            }
            py::list both;
            both.append(tc::attr(df, "dtype"));
            both.append(float_dtype);
            py::object common = tc::lookup("pandas.core.dtypes.cast", "find_common_type")(both);
            if (text::inner_result() && std::strcmp(Py_TYPE(common.ptr())->tp_name, "Float64Dtype") == 0) {
                // taken by another form (STR, TEXT...): a fallback's NaN is the float it is in that row, as
                // each row's form hands it on ('nan'), never pandas' missing value its fill makes of it
                return float_fill(df, filler);
            }
            return tc::attr(tc::attr(df, "astype")(common), "fillna")(filler);
        }
    }
    if (is_pandas_series(df) && bounds::is_integer_data(df) && (host_int || (is_pandas_series(filler) &&
                                                                            bounds::is_integer_data(filler)))) {
        // integers of any two storages: in int64, exactly (a fallback the
        // column's own type cannot hold is no refusal), or refused
        py::object x;
        py::object dtype = tc::attr(df, "dtype");
        const bool unsigned64 = py::getattr(dtype, "kind", py::none()).equal(py::str("u")) &&
                                tc::attr(dtype, "itemsize").cast<int>() == 8;
        if (unsigned64 && ((host_int && !(filler < py::int_(0))) || is_missing_constant(fallback.ptr()))) {
            // 64-bit unsigned values stay in their own type whatever values this
            // part of a column holds (a missing fallback fills nothing): every
            // partition of a column gives one storage; a fallback beyond them
            // is refused where a row takes it, as beside every other integer
            const py::object top = py::reinterpret_steal<py::object>(PyLong_FromUnsignedLongLong(~0ULL));
            if (host_int && filler > top) {
                if (tc::truthy(tc::attr(tc::attr(df, "isna")(), "any")())) {
                    tc::raise(PyExc_OverflowError, "IFNA result does not fit in a 64-bit integer");
                }
                return df;  // nothing to fill
            }
            return df.attr("fillna")(filler);
        }
        try {
            x = bounds::int64_operand(df, "IFNA");
        } catch (py::error_already_set& e) {
            // values beyond int64 (unsigned ones): filled in the column's own
            // type; nothing to fill, the integers as they are (host integers
            // held as objects never made another storage by the fill)
            if (!e.matches(PyExc_OverflowError)) throw;
            if (!tc::truthy(tc::attr(tc::attr(df, "isna")(), "any")())) return df;
            return df.attr("fillna")(filler);
        }
        // nothing to fill: the integers as they are, whatever the fallback
        if (!is_masked_array(tc::attr(x, "array")) || !tc::truthy(tc::attr(tc::attr(x, "isna")(), "any")())) return x;
        if (host_int && bounds::leaves_int64(filler)) {
            tc::raise(PyExc_OverflowError, "IFNA result does not fit in a 64-bit integer");
        }
        if (host_int) return tc::attr(x, "fillna")(filler);
        // the fallback's rows that fill a missing cell, by label (its other rows
        // may hold anything), nullable: the labels it lacks are no float NaN
        // that the fill would round every integer through
        py::object missing = numpy().attr("asarray")(tc::attr(x, "isna")(), py::arg("dtype") = "bool");
        py::object needed = py::len(filler) == py::len(x) ? py::object(filler[missing]) : filler;
        return tc::attr(x, "fillna")(tc::attr(bounds::int64_operand(needed, "IFNA"), "astype")("Int64"));
    }
    // values read by their kinds (their texts): a fallback of another type of
    // number than the column's fills its cells as each row's own value; so
    // does any fallback of integers held as objects that floats would not
    // hold exactly (pandas' fill meets them in its floats)
    auto integers_beyond_floats = [&] {
        py::object dtype = tc::attr(df, "dtype");
        if (!py::isinstance<py::dtype>(dtype) || py::reinterpret_borrow<py::dtype>(dtype).kind() != 'O') return false;
        auto cells = py::reinterpret_borrow<py::array>(tc::attr(df, "to_numpy")());
        return !tc::integers_exact_in_floats(static_cast<PyObject* const*>(cells.data()), static_cast<size_t>(cells.size()));
    };
    if (is_pandas_series(df) && ((text::values_read() && number_types_differ(df, filler)) || integers_beyond_floats())) {
        py::object np = numpy();
        py::object missing = np.attr("asarray")(tc::attr(df, "isna")(), py::arg("dtype") = "bool");
        py::object fills = has_dtype(filler) ? row_values(filler) : py::object(filler);
        return series_like(call(np.attr("where"), {missing.ptr(), branch_objects(fills).ptr(), row_values(df).ptr()}), df);
    }
    // Arrow's dates, times and durations would take any fallback into their
    // own type (2 as 2 microseconds): their cells as the row-wise road has them
    const bool arrow_dated = is_pandas_series(df) && bounds::holds_dates_or_times(df) &&
                             std::strcmp(Py_TYPE(tc::attr(df, "dtype").ptr())->tp_name, "ArrowDtype") == 0;
    // numbers of pandas' own storages (nullable, Arrow) would read a column
    // of texts or other objects into their type ("5" as 5, "2.5" as 2.5):
    // each row keeps its own value, as on the row-wise road
    const bool casts_fallback = is_pandas_series(df) && !py::isinstance<py::dtype>(tc::attr(df, "dtype")) &&
                                number_type(df) && is_pandas_series(filler) && !number_type(filler);
    try {
        if (!arrow_dated && !casts_fallback) return df.attr("fillna")(filler);
    } catch (py::error_already_set& e) {
        // a fallback the column's storage cannot hold (a number in a column
        // of Arrow texts or of categories, a text in one of nullable integers,
        // which pandas refuses with a ValueError): the cells as the row-wise road has them
        if (!(e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError)) || !is_pandas_series(df) ||
            py::isinstance<py::dtype>(tc::attr(df, "dtype"))) {
            throw;
        }
    }
    py::object cells = tc::attr(pdx, "Series")(row_values(df), py::arg("index") = tc::attr(df, "index"),
                                               py::arg("name") = tc::attr(df, "name"));
    return cells.attr("fillna")(filler);
}

// Whether the element type of `x` (the type of a constant) is bool; a column
// or an array of objects, or a column of one of pandas' own storages
// (nullable, Arrow, categories), holds values of several types: each row's
// own test.
py::object trv_islogical_fast(const Call& c) {
    if (is_pandas_series(c.v[2])) {
        py::object dtype = tc::attr(c.v[2], "dtype");
        if (!py::isinstance<py::dtype>(dtype) || py::reinterpret_borrow<py::dtype>(dtype).kind() == 'O') {
            return each_row("trv_islogical", {c.v[2]});
        }
    } else if (py::isinstance<py::array>(c.v[2]) && py::reinterpret_borrow<py::array>(c.v[2]).dtype().kind() == 'O' &&
               py::reinterpret_borrow<py::array>(c.v[2]).ndim() == 1) {
        // (an array stays an array: no labels of its own)
        py::object values = pandas().attr("Series")(py::handle(c.v[2]), py::arg("copy") = false);
        return tc::attr(each_row("trv_islogical", {values.ptr()}), "to_numpy")();
    }
    py::object kind;
    PyObject* d = PyObject_GetAttrString(c.v[2], "dtype");
    if (d) {
        kind = py::reinterpret_steal<py::object>(d);
    } else {
        py::error_already_set e;
        if (tc::must_propagate(e)) throw e;
        kind = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(c.v[2])));
    }
    int r = PyObject_RichCompareBool(kind.ptr(), reinterpret_cast<PyObject*>(&PyBool_Type), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(r ? Py_True : Py_False);
}

py::object trv_is_nth_element_fast(const Call& c) {
    // a column beside a missing value (which the catalogue's "any value" lets
    // through): each row's remainder of it
    for (int k : {2, 3}) {
        if (is_pandas_series(c.v[k]) && is_missing_constant(c.v[5 - k])) {
            return each_row("trv_is_nth_element", {c.v[2], c.v[3]});
        }
    }
    // dates, times and durations: each row's remainder of the objects they are
    if (bounds::holds_dates_or_times(c.v[2])) return each_row("trv_is_nth_element", {c.v[2], c.v[3]});
    // integers of every storage exact, a text constant formatted with the
    // column's values: the % operator's one road, as each row takes it
    std::optional<py::object> exact = bounds::int_arith('%', "IS_NTH_ELEMENT", c.v[2], c.v[3]);
    py::object rem = exact ? *exact : bounds::guarded_mod(c.v[2], c.v[3]);
    py::int_ zero(0);
    return checked(PyObject_RichCompare(rem.ptr(), zero.ptr(), Py_EQ));
}

template <int Op>
py::object compare_fast(const Call& c) {
    return bounds::guarded_compare(Op, c.v[2], c.v[3], bounds::Compared::function_rows);
}

}  // namespace

void add_logic_fast_bodies(std::vector<BodyEntry>& out) {
    static const BodyEntry kEntries[] = {
        {"trv_if_fast", trv_if_fast}, {"trv_and_fast", trv_and_fast}, {"trv_or_fast", trv_or_fast},
        {"trv_xor_fast", trv_xor_fast}, {"trv_not_fast", trv_not_fast}, {"trv_true_fast", trv_true_fast},
        {"trv_false_fast", trv_false_fast}, {"trv_na_fast", trv_na_fast}, {"trv_ifna_fast", trv_ifna_fast},
        {"trv_islogical_fast", trv_islogical_fast}, {"trv_is_nth_element_fast", trv_is_nth_element_fast},
        {"trv_is_equal_fast", compare_fast<Py_EQ>}, {"trv_is_unequal_fast", compare_fast<Py_NE>},
        {"trv_is_lt_or_eq_fast", compare_fast<Py_LE>}, {"trv_is_gt_or_eq_fast", compare_fast<Py_GE>},
        {"trv_is_greater_than_fast", compare_fast<Py_GT>}, {"trv_is_less_than_fast", compare_fast<Py_LT>},
    };
    for (const auto& e : kEntries) out.push_back(e);
}

void add_logic_bodies(std::vector<BodyEntry>& out) {
    add_logic_row_bodies(out);
    add_logic_fast_bodies(out);
}

}  // namespace tablecraft2
