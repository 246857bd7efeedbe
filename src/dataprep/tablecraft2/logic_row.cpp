// LOGIC, row by row: truth tests, connectives, comparisons and IFNA on the
// single values of one row, with the host's own truth value and operators.
#include "families.hpp"
#include "bounds.hpp"

#include <cmath>

namespace tablecraft2 {

// IFNA of one value: a missing value as the vectorised form's fillna sees it
// (None, NaN, pandas' NA and NaT) takes the fallback; texts, the empty one
// included, are values. Any error while testing the value counts as missing.
//
// An integer value beside a float fallback is the float it is in the common
// storage of the two, as the vectorised form fills a column of integers with
// floats: 2 beside 2.5 is 2.0; an integer no float holds exactly keeps every
// digit. (A missing value's fallback is that value as it is.)
namespace {
bool integer_in_floats(PyObject* v) {
    if (!PyLong_CheckExact(v)) return false;  // (a flag is no integer here)
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    return overflow == 0 && n >= -(1LL << 53) && n <= (1LL << 53);
}
}  // namespace

py::object ifna_value(PyObject* value, PyObject* fallback_value) {
    py::object fallback = py::reinterpret_borrow<py::object>(fallback_value);
    if (value == Py_None) return fallback;
    if (PyFloat_CheckExact(fallback_value) && integer_in_floats(value)) {
        return py::float_(static_cast<double>(PyLong_AsLongLong(value)));
    }
    if (PyUnicode_Check(value) || PyLong_Check(value)) return py::reinterpret_borrow<py::object>(value);
    if (PyFloat_Check(value)) return std::isnan(PyFloat_AS_DOUBLE(value)) ? fallback : py::reinterpret_borrow<py::object>(value);
    try {
        if (tc::truthy(tc::lookup("pandas._libs.missing", "checknull")(py::handle(value)))) return fallback;
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return fallback;
    }
    return py::reinterpret_borrow<py::object>(value);
}

namespace {

bool truth(PyObject* v) {
    int r = PyObject_IsTrue(v);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::object boolean(bool b) { return py::reinterpret_borrow<py::object>(b ? Py_True : Py_False); }

// A missing truth value (pandas' NA, None, a float NaN, NaT: what pandas'
// nullable flags hold as missing) is missing on every road: a truth test of
// it gives pandas' missing value, as the vectorised forms give it in that row.
py::object missing() { return pandas().attr("NA"); }
bool is_missing(PyObject* v) { return is_missing_constant(v); }
bool any_missing(const Call& c) {
    for (size_t i = 0; i < c.nrest; ++i) {
        if (is_missing(c.rest[i])) return true;
    }
    return false;
}

py::object trv_if(const Call& c) {
    if (is_missing(c.v[0])) return missing();
    return py::reinterpret_borrow<py::object>(truth(c.v[0]) ? c.v[1] : c.v[2]);
}

// AND / OR as pandas' nullable flags join (Kleene's logic): an argument that
// decides (False for AND, True for OR) decides, a missing one beside no such
// argument makes the result missing.
py::object trv_and(const Call& c) {
    bool gap = false;
    for (size_t i = 0; i < c.nrest; ++i) {
        if (is_missing(c.rest[i])) gap = true;
        else if (!truth(c.rest[i])) return boolean(false);
    }
    return gap ? missing() : boolean(true);
}
py::object trv_or(const Call& c) {
    bool gap = false;
    for (size_t i = 0; i < c.nrest; ++i) {
        if (is_missing(c.rest[i])) gap = true;
        else if (truth(c.rest[i])) return boolean(true);
    }
    return gap ? missing() : boolean(false);
}

// XOR is true where an odd number of the arguments is true, the same parity
// the vectorised chain of two-operand exclusive ors gives.
py::object trv_xor(const Call& c) {
    if (c.nrest < 2) tc::raise(PyExc_NotImplementedError, "XOR needs at least 2 arguments");
    if (any_missing(c)) return missing();
    bool odd = false;
    for (size_t i = 0; i < c.nrest; ++i) odd ^= truth(c.rest[i]);
    return boolean(odd);
}

py::object trv_not(const Call& c) {
    if (is_missing(c.v[0])) return missing();
    return boolean(!truth(c.v[0]));
}
py::object trv_true(const Call&) { return boolean(true); }
py::object trv_false(const Call&) { return boolean(false); }
py::object trv_na(const Call&) { return py::none(); }
py::object trv_iserr(const Call&) { return boolean(false); }
py::object trv_islogical(const Call& c) { return boolean(PyBool_Check(c.v[0])); }

py::object trv_ifna(const Call& c) { return ifna_value(c.v[0], c.v[1]); }

// col % nth (the % operator's: a text's formatting bounded) compared with 0:
// host integers and floats give True / False, any other remainder gives its
// own equality with 0.
py::object trv_is_nth_element(const Call& c) {
    py::object rem = bounds::guarded_mod(c.v[0], c.v[1]);
    if (PyLong_Check(rem.ptr())) return boolean(!truth(rem.ptr()));
    if (PyFloat_Check(rem.ptr())) return boolean(PyFloat_AS_DOUBLE(rem.ptr()) == 0.0);
    py::int_ zero(0);
    return checked(PyObject_RichCompare(rem.ptr(), zero.ptr(), Py_EQ));
}

template <int Op>
py::object compare(const Call& c) {
    return checked(PyObject_RichCompare(c.v[0], c.v[1], Op));
}

}  // namespace

void check_result(py::handle result, PyTypeObject* type, const char* what) {
    if (result.is_none() || Py_TYPE(result.ptr()) == type) return;
    std::string name = Py_TYPE(result.ptr())->tp_name;
    if (name.size() > 200) name.resize(200);
    tc::raise(PyExc_TypeError, std::string("Expected ") + what + ", got " + name);
}

void add_logic_row_bodies(std::vector<BodyEntry>& out) {
    static const BodyEntry kEntries[] = {
        {"trv_if", trv_if}, {"trv_and", trv_and}, {"trv_or", trv_or}, {"trv_xor", trv_xor},
        {"trv_not", trv_not}, {"trv_true", trv_true}, {"trv_false", trv_false}, {"trv_na", trv_na},
        {"trv_ifna", trv_ifna}, {"trv_iserr", trv_iserr}, {"trv_iserror", trv_iserr},
        {"trv_islogical", trv_islogical}, {"trv_is_nth_element", trv_is_nth_element},
        {"trv_is_equal", compare<Py_EQ>}, {"trv_is_unequal", compare<Py_NE>},
        {"trv_is_lt_or_eq", compare<Py_LE>}, {"trv_is_gt_or_eq", compare<Py_GE>},
        {"trv_is_greater_than", compare<Py_GT>}, {"trv_is_less_than", compare<Py_LT>},
    };
    for (const auto& e : kEntries) out.push_back(e);
}

}  // namespace tablecraft2
