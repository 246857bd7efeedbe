// Formula function objects: a vectorcall callable that binds its arguments with
// the host's rules, its errors worded as a compiled extension words them (one
// wording for every function of the library), and carries the attributes of a
// host function (__defaults__, __kwdefaults__, __annotations__, __signature__).
//
// Builtin function objects cannot carry defaults or annotations, and a host
// function wrapping a builtin costs a second frame per call. Formula functions
// run once per row, so they are one small type of their own: the call goes
// straight from the interpreter's vectorcall into the binder below.
#include "tablecraft2.hpp"
#include "bounds.hpp"
#include "column_data.hpp"
#include "text_kernels.hpp"
#include "objectkinds.hpp"

#include <structmember.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace tablecraft2 {

using tc::type_error;
namespace {

constexpr size_t kMaxParams = 16;

struct Record {
    std::string name;
    std::string qualname;
    std::vector<std::string> names;
    std::vector<py::object> interned;
    std::vector<py::object> defaults;  // null: required
    std::vector<tc::Type> types;
    // A text parameter named `args` also admits an exact float: that is how a
    // missing cell of a text column (NaN) reaches the row-wise form.
    std::vector<unsigned char> float_ok;
    std::vector<unsigned char> text;  // declared a text
    // An integer parameter: declared an integer, or marked `whole` (a form that
    // declares no type there, whose host operation takes integers alone: a
    // width, a position)
    std::vector<unsigned char> integer;
    bool row_form = false;            // a per-row form (not a vectorised one)
    // a filter's own form (_filter_compare, _filter_invert): its operands as
    // the query holds them, for the query's meaning
    bool query = false;
    // A vectorised form's parameters that take one value for every row (a
    // declared int or text, or a declared `row`): a column given there runs
    // the per-row form row by row instead.
    std::vector<unsigned char> by_rows;
    // A vectorised form's parameters (engine and row count included; the
    // variable-length tail's, the last one) where its kernel reads None as
    // each row's form reads it (declared `takes_none`): None given there
    // beside a column keeps the call on the vectorised road.
    std::vector<unsigned char> takes_none;
    // A vectorised form's per-row form: it runs row by row where a column
    // comes where one value is taken, or where a text column holds values
    // that are no texts (text::NotTexts).
    std::string per_row;
    // A vectorised form's parameters (after the engine and the row count; a
    // variable-length tail's, the last one), by whether the catalogue
    // says they take numbers or flags alone (no text, no date or time, not
    // any value): a column of objects holding texts or other values that are
    // no number given there (beside numbers or not) runs the per-row form row
    // by row, which computes each value with its own operations ('x' * 2).
    // (The forms of texts, of dates and times and of any value read such a
    // column's values apart themselves.)
    std::vector<unsigned char> numbers_only;
    // The same parameters, by whether the catalogue says they take any value:
    // the vectorised form takes None and pandas' NA there as the values they are.
    std::vector<unsigned char> any_value;
    // The same parameters, by whether the catalogue says they take a text: a
    // number or truth value constant given there is its text (constant_text).
    std::vector<unsigned char> text_param;
    bool tail_in_catalogue = false;  // the catalogue's last parameter takes the rest
    // A vectorised form's parameters (as numbers_only) by what the catalogue
    // says they take: 'd' dates and times, 'a' any value, 0 numbers, flags
    // or texts.
    std::vector<char> takes;
    // The same parameters, by whether the catalogue says they take numbers
    // (integers or decimals): 2 where nothing else but flags, and a flag given
    // there counts as the integer 1 or 0, as each row's arithmetic counts it;
    // 1 where texts too.
    std::vector<unsigned char> counts_flags;
    // an arithmetic operator's own form (_guard_add, ...): its operands are
    // numbers (a comparison reads its operands its own way)
    bool operator_guard = false;
    std::vector<std::pair<std::string, std::string>> decl;
    bool typed = false;
    std::string varname;  // empty: no variable-length tail
    size_t nrequired = 0;
    Body body = nullptr;
    py::object annotations;
    py::object signature;  // made on first request
    py::object doc;
    // the builtin entry of a form that takes the engine and the row count alone
    PyMethodDef entry{};
    std::string text_signature;
};

struct FormulaObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    Record* rec;
};



// "<name>() takes exactly|at least|at most N positional argument[s] (G given)";
// "<name>() takes no arguments (G given)" for a function without parameters.
[[noreturn]] void count_error(const Record& r, size_t given) {
    const size_t max = r.names.size();
    if (max == 0 && r.varname.empty()) {
        type_error(r.name + "() takes no arguments (" + std::to_string(given) + " given)");
    }
    const bool exact = r.nrequired == max && r.varname.empty();
    const bool too_few = given < r.nrequired;
    const size_t expected = exact ? max : too_few ? r.nrequired : max;
    const char* how = exact ? "exactly" : too_few ? "at least" : "at most";
    type_error(r.name + "() takes " + how + " " + std::to_string(expected) + " positional argument" +
               (expected == 1 ? "" : "s") + " (" + std::to_string(given) + " given)");
}

// Binding in a compiled extension's order and wording: too many positional
// arguments, then the first required parameter given neither way (the count
// given is the number bound before it), then keywords naming no parameter or
// one already given by position.
void bind(const Record& r, PyObject* const* args, size_t nargs, PyObject* kwnames, PyObject** slots) {
    const size_t nparams = r.names.size();
    if (nargs > nparams && r.varname.empty()) count_error(r, nargs);
    const size_t npos = nargs < nparams ? nargs : nparams;
    for (size_t i = 0; i < npos; ++i) slots[i] = args[i];
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    std::vector<size_t> target(static_cast<size_t>(nkw), nparams);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        for (size_t i = 0; i < nparams; ++i) {
            if (PyUnicode_Compare(key, r.interned[i].ptr()) == 0) {
                target[static_cast<size_t>(k)] = i;
                break;
            }
        }
    }
    for (size_t i = npos; i < nparams; ++i) {
        bool found = false;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (target[static_cast<size_t>(k)] == i) {
                slots[i] = args[nargs + static_cast<size_t>(k)];
                found = true;
                break;
            }
        }
        if (found) continue;
        if (!r.defaults[i]) count_error(r, i);
        slots[i] = r.defaults[i].ptr();
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        const size_t idx = target[static_cast<size_t>(k)];
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        // %U: the keyword as given, whatever characters it holds
        if (idx == nparams) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", r.name.c_str(), key);
            throw py::error_already_set();
        }
        if (idx < npos) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", r.name.c_str(), key);
            throw py::error_already_set();
        }
    }
}

// A value given where a form takes an integer, as every road reads it: a
// float holding a whole number is that integer (numpy's floats, an object
// column's cells, as the host's); NaN there, pandas' NA, and
// None where the form gives None no meaning of its own (no default of None,
// not declared to take it) a missing value (`missing`); a fraction there is
// refused naming the function. Any other value is left as it is, for the
// declared type's check.
void value_in_parameter(const Record& r, size_t i, PyObject*& v, std::vector<py::object>& read, bool& missing) {
    if (!r.integer[i]) return;
    static PyObject* const na = py::object(pandas().attr("NA")).release().ptr();  // one object for the process
    const bool takes_none = (r.defaults[i] && r.defaults[i].is_none()) || r.takes_none[i];
    if (v == na || (v == Py_None && !takes_none)) {
        missing = true;
        return;
    }
    if (PyLong_Check(v)) return;
    // numpy's integers (an object column's cells) are the host integers they hold
    if (py::object host = bounds::numpy_integer(v)) {
        read.push_back(std::move(host));
        v = read.back().ptr();
        return;
    }
    if (!PyFloat_CheckExact(v)) {
        // numpy's floats (an object column's cells) as the host's
        static PyObject* const floats = tc::lookup("numpy", "floating").release().ptr();  // one object for the process
        const int floating = PyFloat_Check(v) ? 1 : PyObject_IsInstance(v, floats);
        if (floating < 0) throw py::error_already_set();
        if (!floating) return;
    }
    const double d = PyFloat_AsDouble(v);
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isnan(d)) {
        missing = true;
        return;
    }
    std::string fn = r.name.substr(r.name.starts_with("trv_") ? 4 : 0);
    if (fn.ends_with("_fast")) fn.resize(fn.size() - 5);
    for (char& ch : fn) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    read.push_back(py::int_(bounds::whole_number(d, fn.c_str(), r.names[i].c_str())));
    v = read.back().ptr();
}

// Whether `v`, given where a per-row form declares a text, is a missing cell
// (None, NaN, pandas' NA, as pandas' isna sees it) rather than a wrong value.
bool missing_text(const Record& r, size_t i, PyObject* v) {
    return r.text[i] && !PyUnicode_Check(v) && text::is_missing_cell(v);
}

// The catalogue's parameter that the argument at `i` (counted with the engine
// and the row count) is given to: a variable-length tail's last one.
size_t catalogue_at(const Record& r, size_t i) {
    const size_t n = r.takes.size();
    return i - 2 < n || !r.tail_in_catalogue ? i - 2 : n - 1;
}

// Whether a catalogue parameter of type `type` ("Integer, Decimal",
// "Boolean", ...) takes numbers or flags alone: no text, no date or time, not
// any value.
bool takes_numbers_alone(std::string_view type) {
    while (!type.empty()) {
        const size_t comma = type.find(", ");
        const std::string_view part = type.substr(0, comma);
        if (part != "Integer" && part != "Decimal" && part != "Boolean") return false;
        type = comma == type.npos ? std::string_view() : type.substr(comma + 2);
    }
    return true;
}

// Whether a column is of one of pandas' own text storages ("string" of any
// storage and missing marker, pyarrow's string, large_string and dictionary
// of texts), by its dtype alone.
bool pandas_text_storage(py::handle col) {
    py::object dtype = tc::attr(col, "dtype");
    if (std::string_view(Py_TYPE(dtype.ptr())->tp_name) == "StringDtype" || arrow_text_offsets(dtype)) return true;
    if (std::string_view(Py_TYPE(dtype.ptr())->tp_name) != "ArrowDtype") return false;
    py::object type = tc::attr(dtype, "pyarrow_dtype");
    return tc::truthy(tc::lookup("pyarrow.types", "is_dictionary")(type)) &&
           arrow_text_offsets(pandas().attr("ArrowDtype")(tc::attr(type, "value_type")));
}

// Whether a column given to a vectorised form is one that its per-row form
// reads otherwise (see Record::numbers_only): a column of objects holding
// texts or other values that are no number (dates and times among them: each
// row takes or refuses them as they are), beside numbers or not, a column of
// objects holding a missing value (None, pandas' NA: each row gives a missing
// value or refuses it as its form does; a column the formula reads so takes
// each row's road as a whole, IF's array of one and a one-row copy's do not), or
// a column of pandas' own texts; another function's bare values (IF's array)
// are read as the column of the rows they are.
bool objects_by_rows(const Record& r, PyObject* const* slots, size_t nparams, PyObject* const* rest, size_t nrest) {
    if (r.numbers_only.empty()) return false;
    const size_t n = r.numbers_only.size();
    for (size_t i = 2; i < nparams + nrest; ++i) {
        py::handle v = i < nparams ? slots[i] : rest[i - nparams];
        const size_t at = catalogue_at(r, i);
        if (at >= n || !r.numbers_only[at]) continue;
        // (numpy's numbers and flags hold no other value)
        if (py::isinstance<py::array>(v) && py::reinterpret_borrow<py::array>(v).dtype().kind() != 'O') continue;
        py::object col = bounds::bare_values(v) == 1 ? bounds::bare_column(v, py::none())
                                                      : py::reinterpret_borrow<py::object>(v);
        if (!is_pandas_series(col)) continue;
        if (pandas_text_storage(col)) return true;
        tc::ObjectKinds k;
        if (tc::object_column_kinds(col, k) && (k.others || k.missing)) return true;
    }
    return false;
}

// Whether a column given to a vectorised form holds complex numbers (a
// negative base's fractional power: a complex column, or the power's row
// objects, floats beside complex numbers), which the array module computes in
// its complex loops or refuses as floats where each row's form takes or
// refuses them as the host does.
bool complex_by_rows(PyObject* const* slots, size_t nparams, PyObject* const* rest, size_t nrest) {
    for (size_t i = 2; i < nparams + nrest; ++i) {
        py::handle v = i < nparams ? slots[i] : rest[i - nparams];
        if (!is_pandas_series(v) && !py::isinstance<py::array>(v)) continue;
        const py::object kind = py::getattr(tc::attr(v, "dtype"), "kind", py::none());
        if (kind.equal(py::str("c"))) return true;
        if (!kind.equal(py::str("O"))) continue;
        tc::ObjectKinds k;
        if (is_pandas_series(v)) {
            if (tc::object_column_kinds(v, k) && k.complex) return true;
        } else if (auto a = py::reinterpret_borrow<py::array>(v); a.ndim() == 1 && tc::object_kinds(a).complex) {
            return true;
        }
    }
    return false;
}

// Whether an argument given to a vectorised form is read otherwise by each
// row: another function's bare values (IF's array) of dates and times, or,
// where the catalogue takes no value of any kind, of texts, bytes or objects
// other than host integers (each row takes its own value as the object it
// is; the vectorised forms read columns, and those of any value take such
// values as they are), or a list or tuple holding a column (each row takes
// the list or tuple of that row's cells).
bool bare_by_rows(const Record& r, PyObject* const* slots, size_t nparams, PyObject* const* rest, size_t nrest) {
    for (size_t i = 2; i < nparams + nrest; ++i) {
        PyObject* v = i < nparams ? slots[i] : rest[i - nparams];
        if ((PyList_Check(v) || PyTuple_Check(v)) && bounds::rows_of_items(v, py::none())) return true;
        if (!py::isinstance<py::array>(v) || bounds::bare_values(v) != 1) continue;
        const char kind = py::reinterpret_borrow<py::array>(v).dtype().kind();
        if (kind == 'M' || kind == 'm') return true;
        const size_t at = catalogue_at(r, i);
        if (at < r.takes.size() && r.takes[at] == 'a') continue;
        if (std::strchr("US", kind) || (kind == 'O' && !bounds::is_integer_data(v))) return true;
    }
    return false;
}

// The per-row form's arguments `row` run row by row: a column's cells, a
// function's bare values as the column of the rows they are (on the first
// column's labels), a list or tuple holding columns as each row's own, any
// other value the same in every row. Bare values alone give bare values
// back, row for row, as the vectorised form gives them.
py::object each_rows_form(const Record& r, std::vector<PyObject*> row) {
    py::object like;
    for (PyObject* v : row) {
        if (is_pandas_series(v)) {
            like = py::reinterpret_borrow<py::object>(v);
            break;
        }
    }
    std::vector<py::object> columns;
    columns.reserve(row.size());
    bool bare = false;
    for (PyObject*& v : row) {
        py::object rows = PyList_Check(v) || PyTuple_Check(v) ? bounds::rows_of_items(v, like ? like : py::object(py::none()))
                                                              : py::object();
        if (!rows && bounds::bare_values(v) != 1) continue;
        bare = bare || !like;
        columns.push_back(rows ? rows : bounds::bare_column(v, like ? like : py::object(py::none())));
        v = columns.back().ptr();
    }
    py::object out = each_row(r.per_row.c_str(), row);
    if (!bare) return out;
    // (integers beside a missing value stay pandas' nullable ones: numpy's
    // array of them would be floats)
    py::object dtype = tc::attr(out, "dtype");
    if (!py::isinstance<py::dtype>(dtype) && tc::truthy(tc::lookup("pandas.api.types", "is_integer_dtype")(dtype))) {
        return tc::attr(out, "array");
    }
    return tc::attr(out, "to_numpy")();
}

// Whether the arguments `row` hold a column (holds_column), or are constants
// alone: no column and no array of values (constants_alone).
bool holds_column(const std::vector<PyObject*>& row) {
    return std::any_of(row.begin(), row.end(), [](PyObject* v) { return v && is_pandas_series(v); });
}
bool constants_alone(const std::vector<PyObject*>& row) {
    return std::none_of(row.begin(), row.end(), [](PyObject* v) {
        // a column of any library or an array of values (anything that has a
        // dtype but a number of numpy's own), an array of pandas' own that a
        // function hands back, or a tuple or list holding one
        if (!v || is_masked_array(v)) return true;
        if (PyTuple_Check(v) || PyList_Check(v)) {
            py::object items = py::reinterpret_steal<py::object>(PySequence_Fast(v, ""));
            PyObject** first = PySequence_Fast_ITEMS(items.ptr());
            return !constants_alone(std::vector<PyObject*>(first, first + PySequence_Fast_GET_SIZE(items.ptr())));
        }
        if (py::isinstance<py::array>(v)) return py::reinterpret_borrow<py::array>(v).ndim() > 0;
        if (PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v) || v == Py_None) return false;
        return PyObject_HasAttrString(v, "dtype") && !py::isinstance(v, numpy().attr("generic"));
    });
}

// Whether a column given to a vectorised form is one its per-row form reads
// otherwise than the vectorised form would: where dates and times are taken,
// any column but date-times in nanoseconds (each row reads the objects the
// cells are: host dates, times, periods, texts for the parser, numbers it
// refuses; the vectorised form would convert them); where numbers, flags or
// texts are taken, a column of dates, times or durations (each row takes or
// refuses them as the objects they are, never as numbers or texts). Beside a
// column, a constant where dates and times are taken is read alike only as a
// date-time (a host one or numpy's) or a missing value: each row takes or
// refuses any other (a number, a text for the parser) as it is.
bool dates_by_rows(const Record& r, PyObject* const* slots, size_t nparams, PyObject* const* rest, size_t nrest) {
    const size_t n = r.takes.size();
    bool column = false, other_constant = false;
    for (size_t i = 2; n && i < nparams + nrest; ++i) {
        PyObject* v = i < nparams ? slots[i] : rest[i - nparams];
        const size_t at = catalogue_at(r, i);
        if (!is_pandas_series(v)) {
            column = column || !constants_alone({v});
            if (at < n && r.takes[at] == 'd' && constants_alone({v}) && !is_missing_constant(v) &&
                !py::isinstance(v, tc::lookup("datetime", "datetime")) &&
                !py::isinstance(v, numpy().attr("datetime64"))) {
                other_constant = true;
            }
            continue;
        }
        column = true;
        if (at >= n) continue;
        if (r.takes[at] == 'd' ? !bounds::dates_read_alike(v) : !r.takes[at] && bounds::holds_dates_or_times(v)) {
            return true;
        }
    }
    return column && other_constant;
}

// Whether the caller's own arguments (`args`, `nargs` by position and
// `kwnames` by name; the engine, the row count and the defaults aside) hold a
// missing constant (is_missing_constant); with `as_values`, one that the
// vectorised form does not take as a value beside a column (where the
// catalogue takes any value, the vectorised form takes every missing
// constant, None, pandas' NA and NaN, as the value it is; where the form
// declares it takes None, None).
bool gave_missing(const Record& r, PyObject* const* args, size_t nargs, PyObject* kwnames, bool as_values) {
    // `v` given to the parameter at `i` (counted with the engine and the row count)
    auto missing = [&](size_t i, PyObject* v) {
        const size_t n = r.any_value.size();
        const size_t at = catalogue_at(r, i);
        if (as_values && at < n && r.any_value[at]) return false;
        if (as_values && v == Py_None && r.takes_none[std::min(i, r.takes_none.size() - 1)]) return false;
        return is_missing_constant(v);
    };
    for (size_t i = 2; i < nargs; ++i) {
        if (missing(i, args[i])) return true;
    }
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        size_t i = 0;
        while (i < r.names.size() && PyUnicode_Compare(key, r.interned[i].ptr()) != 0) ++i;
        if (i >= 2 && missing(i, args[nargs + static_cast<size_t>(k)])) return true;
    }
    return false;
}

// Whether two cells are both missing or equal values of one kind (a flag is
// no number, a text no other value).
bool same_cell(PyObject* a, PyObject* b) {
    const bool ma = is_missing_constant(a), mb = is_missing_constant(b);
    if (ma || mb) return ma && mb;
    if (PyBool_Check(a) != PyBool_Check(b) || PyUnicode_Check(a) != PyUnicode_Check(b)) return false;
    const int eq = PyObject_RichCompareBool(a, b, Py_EQ);
    if (eq < 0) PyErr_Clear();
    return eq == 1;
}

// Whether a vectorised form's `result` holds each row's values `rows` (a
// column): as long, and cell by cell the same (same_cell).
bool same_values(const py::object& result, const py::object& rows) {
    if (!is_pandas_series(result) &&
        !(py::isinstance<py::array>(result) && py::reinterpret_borrow<py::array>(result).ndim() == 1)) {
        return false;
    }
    py::list got = tc::attr(result, "tolist")(), want = tc::attr(rows, "tolist")();
    if (py::len(got) != py::len(want)) return false;
    for (size_t i = 0, n = py::len(got); i < n; ++i) {
        if (!same_cell(PyList_GET_ITEM(got.ptr(), i), PyList_GET_ITEM(want.ptr(), i))) return false;
    }
    return true;
}

// `value` in the shape of a vectorised form's `result` for `rows` rows (the
// row count the form was given; negative where it counts none): the result
// itself where each of its cells is that value (same_cell), else a column of
// it under a column's labels, the one value of an array (as a form gives one
// value of constants: an array of other cells is the form's reading of a tuple
// or list constant as its items, STR((1, 2)), where each row takes one value,
// and is as long as no row count), or itself. A value of many items (a tuple,
// a list, an array) fills an array of the row count, each cell the value,
// whatever the result (the step would spread its items).
py::object in_shape_of(const py::object& value, const py::object& result, py::ssize_t rows) {
    if (!result) return value;
    if (PyTuple_Check(value.ptr()) || PyList_Check(value.ptr()) ||
        (py::isinstance<py::array>(value) && py::reinterpret_borrow<py::array>(value).ndim() > 0)) {
        if (rows < 0) return value;
        py::object cells = numpy().attr("empty")(rows, py::arg("dtype") = "object");
        tc::attr(cells, "fill")(value);
        return cells;
    }
    const bool many = is_pandas_series(result) || py::isinstance<py::array>(result);
    const bool column_of = many && tc::attr(result, "ndim").equal(py::int_(1));
    if (column_of && rows >= 0 && static_cast<py::ssize_t>(py::len(result)) != rows) {
        // (a tuple or list constant read as its items)
    } else if (column_of && py::len(result) > 0 && !tc::attr(tc::attr(result, "dtype"), "kind").equal(py::str("O"))) {
        // a column of one storage: its first cell's kind, then every cell at once
        py::object first = tc::attr(result, "__getitem__")(0);
        if (is_pandas_series(result)) first = tc::attr(tc::attr(result, "iloc"), "__getitem__")(0);
        if (py::object one = host_constant(first)) first = one;
        py::object column = is_pandas_series(result) ? result : pandas().attr("Series")(result);
        bool same = same_cell(first.ptr(), value.ptr());
        try {
            same = same && tc::truthy(is_missing_constant(value.ptr())
                                          ? tc::attr(tc::attr(column, "isna")(), "all")()
                                          : tc::attr(tc::attr(tc::attr(column, "eq")(value), "fillna")(false), "all")());
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            same = false;  // values that cannot be compared are no same values
        }
        if (same) return result;
    } else if (many || py::isinstance(result, numpy().attr("generic"))) {
        py::object cells = tc::attr(result, "tolist")();
        if (!PyList_Check(cells.ptr())) cells = py::make_tuple(cells);  // one number
        if (std::all_of(PySequence_Fast_ITEMS(cells.ptr()), PySequence_Fast_ITEMS(cells.ptr()) + py::len(cells),
                        [&](PyObject* cell) { return same_cell(cell, value.ptr()); })) {
            return result;
        }
    } else if (same_cell(result.ptr(), value.ptr())) {
        return result;
    }
    if (is_pandas_series(result)) {
        py::list cells;
        for (size_t i = 0, n = py::len(result); i < n; ++i) cells.append(value);
        py::object column = pandas().attr("Series")(cells, py::arg("index") = tc::attr(result, "index"),
                                                    py::arg("name") = tc::attr(result, "name"));
        // the result's own storage where it holds the value as it is
        return bounds::in_storage(column, tc::attr(result, "dtype"));
    }
    if (!py::isinstance<py::array>(result)) return value;
    auto arr = py::reinterpret_borrow<py::array>(result);
    py::object dtype = arr.dtype().kind() == 'O' ? py::object(py::str("object")) : py::object(py::none());
    return numpy().attr("asarray")(value, py::arg("dtype") = dtype);
}

// Whether `v` is a column of numbers or flags of numpy's or of pandas'
// nullable storages (Int8 .. UInt64, Float64, boolean) that the reading of
// the arguments leaves as it is: its dtype alone says it holds no object, no
// date or time, no text, nothing of Arrow's, no complex number and no float
// narrower than the host's (which bounds::host_floats widens).
bool numbers_by_dtype(PyObject* v) {
    if (!is_pandas_series(v)) return false;
    py::object dtype = tc::attr(v, "dtype");
    if (py::isinstance<py::dtype>(dtype)) {
        const auto d = py::reinterpret_borrow<py::dtype>(dtype);
        return std::strchr("biu", d.kind()) || (d.kind() == 'f' && d.itemsize() == 8);
    }
    static constexpr std::string_view kNullable[] = {"Int8Dtype",   "Int16Dtype",  "Int32Dtype",   "Int64Dtype",
                                                     "UInt8Dtype",  "UInt16Dtype", "UInt32Dtype",  "UInt64Dtype",
                                                     "Float64Dtype", "BooleanDtype"};
    const std::string_view name = Py_TYPE(dtype.ptr())->tp_name;
    if (std::find(std::begin(kNullable), std::end(kNullable), name) == std::end(kNullable)) return false;
    py::str module(tc::attr(reinterpret_cast<PyObject*>(Py_TYPE(dtype.ptr())), "__module__"));
    return module.cast<std::string_view>().starts_with("pandas.");
}

// Whether the reading of the arguments and the routing in formula_call leave
// a call as it is given, so that it goes straight to the form's body: the
// engine and the row count are no columns, and every other argument is a
// host value (a per-row form's) or, for a vectorised form, a host number or
// text that is no missing value, or a column of numbers (numbers_by_dtype)
// where the form takes a column of numbers, flags, texts or any value. (Arrow's flags,
// numpy numbers as constants, missing constants, objects, pandas' texts,
// dates and times and a column where one value is taken are what the
// reading and routing look for.) PI, TRUE, NOW, a per-row call of host
// values and SQRT of a float64 column so skip all of it.
bool as_given(const Record& r, PyObject* const* slots, size_t nparams, PyObject* const* rest, size_t nrest) {
    auto no_column = [](PyObject* v) {
        return PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyUnicode_CheckExact(v) || !is_pandas_series(v);
    };
    const bool vectorised = !r.per_row.empty();
    auto own = [&](size_t i, PyObject* v) {
        if (!vectorised) return no_column(v);
        // (where dates and times are taken, a constant is read too)
        const size_t at = catalogue_at(r, i);
        if (at < r.takes.size() && r.takes[at] == 'd') return false;
        if (PyLong_CheckExact(v) || PyUnicode_CheckExact(v)) return true;
        if (PyFloat_CheckExact(v)) return !std::isnan(PyFloat_AS_DOUBLE(v));
        return !(i < nparams && r.by_rows[i]) && numbers_by_dtype(v);
    };
    // (a vectorised form's own arguments without a column are constants
    // alone, which take each row's value)
    bool column = nparams + nrest <= 2 || !vectorised;
    for (size_t i = 0; i < nparams + nrest; ++i) {
        PyObject* v = i < nparams ? slots[i] : rest[i - nparams];
        if (!(i < 2 ? no_column(v) : own(i, v))) return false;
        column = column || (i >= 2 && is_pandas_series(v));
    }
    return column;
}

PyTypeObject* formula_type();

// Whether `v` is a column of Arrow's integers (of any width, signed or not).
bool arrow_integers(PyObject* v) {
    if (!is_pandas_series(v)) return false;
    py::object dtype = tc::attr(v, "dtype");
    return std::strcmp(Py_TYPE(dtype.ptr())->tp_name, "ArrowDtype") == 0 &&
           tc::truthy(tc::lookup("pyarrow.types", "is_integer")(tc::attr(dtype, "pyarrow_dtype")));
}

// Whether `v` is a flag constant (the host's or numpy's), or a column of flags
// (numpy's, pandas' nullable ones, a category of flags).
bool flag_constant(PyObject* v) { return PyBool_Check(v) || py::isinstance(v, tc::attr(numpy(), "bool_")); }
bool flag_column(PyObject* v) {
    return is_pandas_series(v) && tc::truthy(tc::lookup("pandas.api.types", "is_bool_dtype")(tc::attr(v, "dtype")));
}

// Whether `v` is a column of objects holding flags beside missing cells (None,
// NaN, pandas' NA) and nothing else, as a function of texts gives its flags
// for texts with a gap: where numbers are taken, each row takes its flags as
// the integers they count as and its missing cells as missing, which pandas'
// nullable flags mean.
bool flags_beside_gaps(PyObject* v) {
    if (!is_pandas_series(v) || !tc::attr(tc::attr(v, "dtype"), "kind").equal(py::str("O"))) return false;
    static PyObject* const na = py::object(pandas().attr("NA")).release().ptr();  // one object for the process
    bool flags = false, gaps = false;
    for (py::handle cell : py::list(tc::attr(v, "tolist")())) {
        PyObject* c = cell.ptr();
        if (flag_constant(c)) {
            flags = true;
        } else if (c == Py_None || c == na || (PyFloat_CheckExact(c) && std::isnan(PyFloat_AS_DOUBLE(c)))) {
            gaps = true;
        } else {
            return false;
        }
    }
    return flags && gaps;
}

// A vectorised form's per-row form's record (none for a form without one).
const Record* per_row_record(const Record& r) {
    if (r.per_row.empty()) return nullptr;
    py::object form = own(r.per_row.c_str());
    if (Py_TYPE(form.ptr()) != formula_type()) return nullptr;
    return reinterpret_cast<FormulaObject*>(form.ptr())->rec;
}

// The declared types of a vectorised form's per-row form, by the vectorised
// form's parameters after the engine and the row count (none for a form
// without one: an operator's).
const std::vector<tc::Type>* per_row_types(const Record& r) {
    if (r.per_row.empty()) return nullptr;
    py::object form = own(r.per_row.c_str());
    if (Py_TYPE(form.ptr()) != formula_type()) return nullptr;
    return &reinterpret_cast<FormulaObject*>(form.ptr())->rec->types;
}

// Whether a flag constant is given to a vectorised form where its per-row
// form declares a type a flag is not (an int, a text): each row refuses it.
bool refuses_flag_constant(const Record& r, PyObject* const* slots, size_t nparams, const std::vector<PyObject*>& tail) {
    const std::vector<tc::Type>* types = nullptr;
    for (size_t i = 2; i < nparams + tail.size(); ++i) {
        PyObject* v = i < nparams ? slots[i] : tail[i - nparams];
        if (!flag_constant(v) || !(types || (types = per_row_types(r))) || i - 2 >= types->size()) continue;
        try {
            (*types)[i - 2].check(v, i < nparams ? r.names[i] : r.varname);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            PyErr_Clear();
            return true;
        }
    }
    return false;
}

// Flags given where numbers are taken (an operator's operands, a catalogue
// parameter of numbers), read for the vectorised form as each row's
// arithmetic reads them, the integer 1 or 0: a flag constant given to a
// function's number parameter, and beside a column of Arrow's integers, which
// has no arithmetic of flags, every flag operand, constant or column (a
// column where the per-row form declares its own type is that form's to read,
// and refuse); flags held as objects beside missing cells (a function of
// texts gives them so) given to a function or beside numbers alone, as
// pandas' nullable flags. (numpy's and pandas' nullable integers take flags
// in their own storages' arithmetic.)
void flags_as_numbers(const Record& r, PyObject** slots, size_t nparams, std::vector<PyObject*>& tail,
                      std::vector<py::object>& read) {
    if (!r.operator_guard && r.counts_flags.empty()) return;
    const size_t n = nparams + tail.size(), first = r.operator_guard ? 0 : 2;
    auto at = [&](size_t i) -> PyObject*& { return i < nparams ? slots[i] : tail[i - nparams]; };
    // (see Record::counts_flags)
    auto takes = [&](size_t i) -> int {
        if (r.operator_guard) return 2;
        const size_t k = r.counts_flags.size(), c = i - 2 < k || !r.tail_in_catalogue ? i - 2 : k - 1;
        return c < k ? r.counts_flags[c] : 0;
    };
    auto counts = [&](size_t i) { return takes(i) == 2; };
    bool beside_arrow = false;
    for (size_t i = first; i < n && !beside_arrow; ++i) beside_arrow = counts(i) && arrow_integers(at(i));
    // whether an operator's other operands are numbers or flags alone (a text
    // beside an object column is that column's objects' to add or refuse)
    auto numbers_beside = [&](size_t i) {
        for (size_t k = first; k < n; ++k) {
            PyObject* o = at(k);
            if (k == i || PyLong_Check(o) || PyFloat_Check(o) || py::isinstance(o, tc::attr(numpy(), "number"))) continue;
            if (!is_pandas_series(o)) return false;
            const std::string kind = py::str(py::getattr(tc::attr(o, "dtype"), "kind", py::str("O")));
            if (kind.size() != 1 || !std::strchr("biuf", kind[0])) return false;
        }
        return true;
    };
    const std::vector<tc::Type>* types = beside_arrow ? per_row_types(r) : nullptr;
    for (size_t i = first; i < n; ++i) {
        PyObject*& v = at(i);
        if (!takes(i)) continue;
        if ((!r.operator_guard || numbers_beside(i)) && flags_beside_gaps(v)) {
            read.push_back(tc::attr(v, "astype")("boolean"));
            v = read.back().ptr();
        }
        if (!counts(i)) continue;
        if (flag_constant(v)) {
            if (!beside_arrow && r.operator_guard) continue;
            read.push_back(py::int_(PyObject_IsTrue(v)));
            v = read.back().ptr();
            continue;
        }
        if (beside_arrow && flag_column(v) && !(types && i - 2 < types->size() && !(*types)[i - 2].is_any())) {
            read.push_back(tc::attr(v, "astype")(py::isinstance<py::dtype>(tc::attr(v, "dtype")) ? "int64" : "Int64"));
            v = read.back().ptr();
        }
    }
}

PyObject* formula_call(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Record& r = *reinterpret_cast<FormulaObject*>(self)->rec;
    const size_t nparams = r.names.size();
    const size_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* slots[kMaxParams];
    py::object each_rows_value;  // see below: constants alone
    std::optional<py::error_already_set> each_rows_refusal;  // the same, refused
    py::object rows_value;       // see below: a missing constant beside a column
    try {
        if (!kwnames && nargs == nparams) {
            // The common case: every parameter by position.
            for (size_t i = 0; i < nparams; ++i) slots[i] = args[i];
        } else {
            bind(r, args, nargs, kwnames, slots);
        }
        // A number or truth value constant where the catalogue takes a text is
        // its text, as each row's form is handed it (a column's cells are not).
        std::vector<py::object> texts;
        std::vector<PyObject*> text_args;  // the caller's arguments with those of the tail made texts
        if (!r.text_param.empty()) {
            auto text_at = [&](size_t i) {
                const size_t at = catalogue_at(r, i);
                return at < r.text_param.size() && r.text_param[at];
            };
            for (size_t i = 2; i < nparams; ++i) {
                if (!text_at(i)) continue;
                if (py::object t = constant_text(slots[i])) {
                    texts.push_back(t);
                    slots[i] = t.ptr();
                }
            }
            for (size_t i = nparams; i < nargs; ++i) {
                if (!text_at(i)) continue;
                if (py::object t = constant_text(args[i])) {
                    if (text_args.empty()) {
                        const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
                        text_args.assign(args, args + nargs + nkw);
                    }
                    texts.push_back(t);
                    text_args[i] = t.ptr();
                }
            }
            if (!text_args.empty()) args = text_args.data();
        }
        // Arrow's flags are read as pandas' nullable flags by every form and
        // operator: numpy's functions take Arrow's flags as numpy's (its float
        // functions give half-precision floats of them) and Arrow has no
        // arithmetic of flags, where each row takes a flag as the integer 1 or 0.
        // Floats are read as the host's floats each row has (bounds::host_floats):
        // Arrow's as pandas' nullable ones (Arrow has no remainder of floats),
        // float32 in float64 (numpy's arithmetic of float32 rounds to float32).
        // (A filter's comparisons keep the query's meaning of Arrow's flags.)
        // A vectorised form's constants that the vectorised road holds as numpy
        // numbers (a constant's arithmetic: FLOAT('1.5') * 1) are the host
        // values its per-row form has for them on each row's road (the column
        // helpers take them as they are).
        std::vector<py::object> read;  // the values read so, held for the call
        std::vector<PyObject*> tail;   // the variable-length tail as read
        const bool given = as_given(r, slots, nparams, args + nparams, nargs > nparams ? nargs - nparams : 0);
        if (!given) tail.assign(args + nparams, args + (nargs > nparams ? nargs : nparams));
        for (size_t i = 0; i < (r.query || given ? 0 : nparams + tail.size()); ++i) {
            PyObject*& v = i < nparams ? slots[i] : tail[i - nparams];
            py::object nullable = arrow_flags(v);
            if (!nullable) nullable = bounds::host_floats(v);
            if (nullable) {
                read.push_back(nullable);
                v = nullable.ptr();
            }
        }
        // columns of numbers of different storages in one storage (a filter's
        // operators included: their meaning of numbers is the formula's)
        if (!given && !r.query) {
            std::vector<PyObject*> all(slots, slots + nparams);
            all.insert(all.end(), tail.begin(), tail.end());
            coldata::read_in_one_storage(all.data(), all.size(), read, r.operator_guard);
            std::copy(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(nparams), slots);
            std::copy(all.begin() + static_cast<std::ptrdiff_t>(nparams), all.end(), tail.begin());
        }
        const bool flag_refused = !given && !r.per_row.empty() && refuses_flag_constant(r, slots, nparams, tail);
        if (!given && !r.per_row.empty()) {
            // (beside a column, a constant the vectorised road holds as a 0-d
            // array, FLOAT('nan') among them, is the host value too: the
            // column gives the result its shape)
            auto column = [](PyObject* v) { return is_pandas_series(v); };
            const bool beside_column = std::any_of(slots + 2, slots + nparams, column) ||
                                       std::any_of(tail.begin(), tail.end(), column);
            auto host = [&read, beside_column](PyObject*& v) {
                if (PyFloat_CheckExact(v) || PyLong_CheckExact(v) || PyUnicode_CheckExact(v) || v == Py_None ||
                    is_pandas_series(v)) {
                    return;
                }
                if (py::isinstance<py::array>(v) && (!beside_column || py::reinterpret_borrow<py::array>(v).ndim() != 0)) {
                    return;
                }
                if (py::object one = host_constant(v)) {
                    read.push_back(one);
                    v = one.ptr();
                }
            };
            for (size_t i = 2; i < nparams; ++i) host(slots[i]);
            for (PyObject*& v : tail) host(v);
            // a constant where each row's form takes an integer, as that form reads it
            if (const Record* row = per_row_record(r)) {
                bool gap = false;  // (NaN where an integer is taken: the roads below read it)
                for (size_t i = 2; i < nparams && i - 2 < row->names.size(); ++i) {
                    if (!is_pandas_series(slots[i]) && !py::isinstance<py::array>(slots[i])) {
                        value_in_parameter(*row, i - 2, slots[i], read, gap);
                    }
                }
            }
        }
        const size_t nrest = given && nargs > nparams ? nargs - nparams : tail.size();
        PyObject* const* rest = given ? args + nparams : tail.data();
        // after the engine and the row count: the per-row form's own arguments
        auto row_args = [&] {
            std::vector<PyObject*> row(slots + 2, slots + nparams);
            row.insert(row.end(), rest, rest + nrest);
            return row;
        };
        // the per-row form's own arguments as each row has them: a constant
        // the vectorised road gives in numpy's forms is the one host value
        // each row's form has for it (`held` keeps those values)
        auto host_args = [&](std::vector<py::object>& held) {
            std::vector<PyObject*> row = row_args();
            static PyObject* const stamp = py::object(numpy().attr("datetime64")).release().ptr();  // one type for the process
            for (PyObject*& v : row) {
                // (a numpy date-time of any unit is the date-time each row
                // reads from a date-time column's cell)
                if (py::object one = PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(stamp))
                                         ? pandas().attr("Timestamp")(py::handle(v))
                                         : host_constant(v)) {
                    held.push_back(one);
                    v = one.ptr();
                }
            }
            return row;
        };
        auto by_rows = [&] {
            std::vector<py::object> held;
            return each_rows_form(r, host_args(held)).release().ptr();
        };
        // (constants alone: the vectorised form refuses the flag itself)
        const bool flag_by_rows = flag_refused && !constants_alone(row_args());
        if (flag_by_rows) return by_rows();
        if (!given && !r.per_row.empty()) {
            for (size_t i = 0; i < nparams; ++i) {
                if (r.by_rows[i] && is_pandas_series(slots[i])) return by_rows();
            }
            if (dates_by_rows(r, slots, nparams, rest, nrest) ||
                objects_by_rows(r, slots, nparams, rest, nrest) || complex_by_rows(slots, nparams, rest, nrest) ||
                bare_by_rows(r, slots, nparams, rest, nrest)) {
                return by_rows();
            }
            // (a row count that is no integer is the caller's own fault, which
            // no row has: the vectorised form refuses it)
            if ((nparams > 2 || nargs > nparams) && PyIndex_Check(slots[1])) {
                // A missing constant (None, pandas' NA, NaN) among the caller's
                // arguments beside a column: each row's values of it with that
                // row's values (or the first row's refusal), in the vectorised
                // form's storage where that form gives the same values; no
                // column at all: each row's one value or refusal.
                const bool missing = gave_missing(r, args, nargs, kwnames, false);
                const std::vector<PyObject*> row = row_args();
                if (missing && holds_column(row) && gave_missing(r, args, nargs, kwnames, true)) {
                    try {
                        rows_value = py::reinterpret_steal<py::object>(by_rows());
                    } catch (py::error_already_set& e) {
                        // a zero divisor: the vectorised form's infinities and
                        // NaN are the meaning of division by zero on every road
                        if (!e.matches(PyExc_ZeroDivisionError)) throw;
                    }
                }
                if (constants_alone(row)) {
                    // constants alone (a missing one among them or not): the
                    // per-row form's refusal or value of them is every row's
                    // (the value in the vectorised form's shape; a refusal of
                    // the kind the vectorised form refuses with is that form's,
                    // which names the function)
                    std::vector<py::object> held;
                    std::vector<PyObject*> each = host_args(held);
                    PyObject* one = PyObject_Vectorcall(own(r.per_row.c_str()).ptr(), each.data(), each.size(), nullptr);
                    if (one) {
                        each_rows_value = py::reinterpret_steal<py::object>(one);
                    } else {
                        each_rows_refusal.emplace();
                    }
                }
            }
        }
        if (r.typed) {
            // A missing cell where a per-row form takes a text gives a missing
            // value, whatever marker the column's storage uses, once the other
            // arguments have passed their checks; a form whose text is `args`
            // takes the missing cell itself, after checks of its own.
            bool missing = false, missing_integer = false;
            for (size_t i = 0; i < nparams; ++i) {
                bool gap = false;  // (a missing integer: no type to check)
                value_in_parameter(r, i, slots[i], read, gap);
                missing_integer = missing_integer || gap;
                if (gap || r.types[i].is_any()) continue;
                if (r.row_form && missing_text(r, i, slots[i])) {
                    missing = missing || !r.float_ok[i];
                    continue;
                }
                if (r.float_ok[i] && PyFloat_CheckExact(slots[i])) continue;
                r.types[i].check(slots[i], r.names[i]);
            }
            if (missing || missing_integer) return tc::lookup("pandas", "NA").release().ptr();
        }
        if (!given && !r.query && !flag_refused) flags_as_numbers(r, slots, nparams, tail, read);
        Call c{slots, rest, nrest};
        py::object result;
        try {
            // (constants alone: the value is each row's, its warnings none; the vectorised form gives the shape)
            std::optional<coldata::NumpyQuiet> quiet;
            if (each_rows_value || each_rows_refusal) quiet.emplace();
            result = r.body(c);
        } catch (text::NotTexts&) {
            if (r.per_row.empty()) throw;
            return rows_value ? rows_value.release().ptr() : by_rows();
        }
        if (rows_value) return (result && same_values(result, rows_value) ? result : rows_value).release().ptr();
        if (each_rows_refusal) {
            each_rows_refusal->restore();
            return nullptr;
        }
        if (each_rows_value) {
            const py::ssize_t rows = PyIndex_Check(slots[1]) ? PyNumber_AsSsize_t(slots[1], PyExc_OverflowError) : -1;
            if (rows == -1 && PyErr_Occurred()) throw py::error_already_set();
            return in_shape_of(each_rows_value, result, rows).release().ptr();
        }
        if (!result) return py::none().release().ptr();
        return result.release().ptr();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        tc::set_error_from_current();
    }
    if (each_rows_refusal && !PyErr_ExceptionMatches(each_rows_refusal->type().ptr())) {
        PyErr_Clear();
        each_rows_refusal->restore();
        return nullptr;
    }
    if ((rows_value || each_rows_value) && PyErr_ExceptionMatches(PyExc_Exception)) {
        PyErr_Clear();
        return (rows_value ? rows_value : each_rows_value).release().ptr();
    }
    // A row-wise form that cannot take pandas' missing value (a nullable
    // column's cell, NaT of dates and times) gives pandas' NA, as the
    // vectorised forms give a missing value (a form of dates that gives a date
    // gives NaT itself). A text argument's missing value has its own
    // rule above (the form's own checks of the other arguments still refuse),
    // so it is not looked at here.
    const size_t given = nargs + (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
    auto counts = [&](size_t i) {
        if (i < nargs) return i >= nparams || !r.text[i];
        PyObject* key = PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(i - nargs));
        for (size_t k = 0; k < nparams; ++k) {
            if (PyUnicode_Compare(key, r.interned[k].ptr()) == 0) return !r.text[k];
        }
        return true;
    };
    if (r.row_form && PyErr_ExceptionMatches(PyExc_Exception)) {
        PyObject *type, *value, *trace;
        PyErr_Fetch(&type, &value, &trace);
        PyObject* module = PyImport_GetModule(py::str("pandas").ptr());  // a missing value is pandas' own
        PyObject* na = module ? PyObject_GetAttrString(module, "NA") : nullptr;
        Py_XDECREF(module);
        PyErr_Clear();
        bool missing = false;
        for (size_t i = 0; na && i < given && !missing; ++i) {
            missing = counts(i) && (Py_TYPE(args[i]) == Py_TYPE(na) || is_nat(args[i]));
        }
        if (missing) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(trace);
            return na;
        }
        PyErr_Restore(type, value, trace);
    }
    return nullptr;
}

// A form that takes the engine and the row count alone (PI, TRUE, NOW, ...) is
// reached as a builtin function bound to its formula object: the interpreter
// calls a builtin's fast entry directly, where any other callable takes the
// generic call, a cost that shows against a form that returns one value.
// Binding, checks and errors are formula_call's; the engine and the row
// count by position, neither a column (as_given), bind as they are and leave
// nothing for formula_call to read or route (such a form reads no column, so
// no text reader signals its values), and the body is the call.
PyObject* fixed_form_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const Record& r = *reinterpret_cast<FormulaObject*>(self)->rec;
    if (nargs != 2 || kwnames || !as_given(r, args, 2, args + 2, 0)) {
        return formula_call(self, args, static_cast<size_t>(nargs), kwnames);
    }
    try {
        py::object result = r.body(Call{args, args + 2, 0});
        return result ? result.release().ptr() : py::none().release().ptr();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        tc::set_error_from_current();
    }
    return nullptr;
}

Record& rec_of(PyObject* o) { return *reinterpret_cast<FormulaObject*>(o)->rec; }

template <class F>
PyObject* guarded(F&& f) {
    try {
        return f().release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

PyObject* get_name(PyObject* o, void*) {
    return guarded([&] { return py::object(py::str(rec_of(o).name)); });
}
PyObject* get_qualname(PyObject* o, void*) {
    return guarded([&] { return py::object(py::str(rec_of(o).qualname)); });
}
PyObject* get_module(PyObject*, void*) {
    return guarded([&] { return py::object(py::str("tarvenacore.tablecraft2")); });
}
PyObject* get_doc(PyObject* o, void*) {
    return guarded([&] { return rec_of(o).doc ? rec_of(o).doc : py::object(py::none()); });
}
PyObject* get_defaults(PyObject* o, void*) {
    return guarded([&] {
        const Record& r = rec_of(o);
        py::list out;
        for (const auto& d : r.defaults) {
            if (d) out.append(d);
        }
        return out.empty() ? py::object(py::none()) : py::object(py::tuple(out));
    });
}
PyObject* get_kwdefaults(PyObject*, void*) { return py::none().release().ptr(); }
PyObject* get_annotations(PyObject* o, void*) {
    return guarded([&] { return rec_of(o).annotations; });
}
PyObject* get_self(PyObject* o, void*) {
    Py_INCREF(o);
    return o;
}
// (name, annotation text or None) per parameter, the form the type stubs read.
PyObject* get_declared(PyObject* o, void*) {
    return guarded([&] {
        const Record& r = rec_of(o);
        // Named parameters only: a stub shows no type on a variable-length tail.
        const std::vector<std::string>& all = r.names;
        py::tuple out(all.size());
        for (size_t i = 0; i < all.size(); ++i) {
            py::object ann = py::none();
            for (const auto& [n, t] : r.decl) {
                if (n == all[i]) ann = py::str(t == "TRVEng" ? "tarvenacore.basekinds.TRVEng"
                                               : t == "AllEngineTypes" ? "tarvenacore.computekit.AllEngineTypes"
                                               : t == "pd" ? "" : t);
            }
            if (!ann.is_none() && py::len(ann) == 0) ann = py::none();
            out[i] = py::make_tuple(py::str(all[i]), ann);
        }
        return py::object(out);
    });
}
// The parameters whose None the vectorised form reads as each row's form does.
PyObject* get_takes_none(PyObject* o, void*) {
    return guarded([&] {
        const Record& r = rec_of(o);
        py::list out;
        for (size_t i = 0; i < r.takes_none.size(); ++i) {
            if (r.takes_none[i]) out.append(py::str(i < r.names.size() ? r.names[i] : r.varname));
        }
        return py::object(py::tuple(out));
    });
}
PyObject* get_integers(PyObject* o, void*) {
    return guarded([&] {
        const Record& r = rec_of(o);
        py::list out;
        for (size_t i = 0; i < r.integer.size(); ++i) {
            if (r.integer[i]) out.append(py::str(r.names[i]));
        }
        return py::object(py::tuple(out));
    });
}
PyObject* get_signature(PyObject* o, void*) {
    return guarded([&] {
        Record& r = rec_of(o);
        if (r.signature) return r.signature;
        py::object inspect = py::module_::import("inspect");
        py::object P = inspect.attr("Parameter");
        py::object empty = inspect.attr("Parameter").attr("empty");
        py::dict ann = r.annotations;
        py::list params;
        auto param = [&](const std::string& n, py::object kind, py::object def) {
            py::str key(n);
            py::object a = ann.contains(key) ? py::object(ann[key]) : empty;
            params.append(P(key, kind, py::arg("default") = def, py::arg("annotation") = a));
        };
        for (size_t i = 0; i < r.names.size(); ++i) {
            param(r.names[i], P.attr("POSITIONAL_OR_KEYWORD"), r.defaults[i] ? r.defaults[i] : empty);
        }
        if (!r.varname.empty()) param(r.varname, P.attr("VAR_POSITIONAL"), empty);
        py::str ret("return");
        py::object ra = ann.contains(ret) ? py::object(ann[ret]) : py::object(inspect.attr("Signature").attr("empty"));
        r.signature = inspect.attr("Signature")(params, py::arg("return_annotation") = ra);
        return r.signature;
    });
}

PyObject* formula_repr(PyObject* o) {
    return guarded([&] { return py::object(py::str("<function " + rec_of(o).qualname + ">")); });
}

void formula_dealloc(PyObject* o) {
    PyTypeObject* type = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    delete reinterpret_cast<FormulaObject*>(o)->rec;
    PyObject_GC_Del(o);
    Py_DECREF(type);
}

int formula_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(o));
    return 0;
}

PyTypeObject* formula_type() {
    static PyGetSetDef getset[] = {
        {"__name__", get_name, nullptr, nullptr, nullptr},
        {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
        {"__module__", get_module, nullptr, nullptr, nullptr},
        {"__doc__", get_doc, nullptr, nullptr, nullptr},
        {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
        {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
        {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
        {"__signature__", get_signature, nullptr, nullptr, nullptr},
        {"__self__", get_self, nullptr, nullptr, nullptr},
        {"declared", get_declared, nullptr, "Declared parameters: (name, annotation text or None).", nullptr},
        {"takes_none", get_takes_none, nullptr, "Parameters whose None the vectorised form reads as each row does.",
         nullptr},
        {"integers", get_integers, nullptr,
         "Parameters that take an integer: a whole float is that integer, a missing value a missing result.", nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyMemberDef members[] = {
        {"__vectorcalloffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(FormulaObject, vectorcall)), READONLY,
         nullptr},
        {nullptr, 0, 0, 0, nullptr}};
    static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(formula_dealloc)},
                                  {Py_tp_traverse, reinterpret_cast<void*>(formula_traverse)},
                                  {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                  {Py_tp_repr, reinterpret_cast<void*>(formula_repr)},
                                  {Py_tp_getset, getset},
                                  {Py_tp_members, members},
                                  {0, nullptr}};
    static PyType_Spec spec = {"tarvenacore.tablecraft2.formula_function", sizeof(FormulaObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                                   Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                               slots};
    static PyObject* type = PyType_FromSpec(&spec);
    if (!type) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(type);
}

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(' ');
    size_t b = s.find_last_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

}  // namespace

py::object make_formula_function(const std::string& qualname, const std::string& name, const char* params,
                                 const std::vector<std::pair<std::string, std::string>>& decl, py::dict annotations,
                                 Body body, const std::vector<ParamCell>* takes) {
    auto rec = std::make_unique<Record>();
    rec->name = name;
    rec->qualname = qualname;
    rec->body = body;
    rec->row_form = name.starts_with("trv_") && !name.ends_with("_fast");
    rec->query = name.starts_with("_filter_");
    rec->operator_guard = name.starts_with("_guard_") && name != "_guard_compare";
    // `row` and `whole` mark a parameter only: they declare no type
    for (const auto& item : decl) {
        if (item.second != "row" && item.second != "takes_none" && item.second != "whole") rec->decl.push_back(item);
    }
    rec->annotations = annotations;
    std::string text = params;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t comma = text.find(", ", pos);
        if (comma == std::string::npos) comma = text.size();
        std::string item = trim(text.substr(pos, comma - pos));
        pos = comma + 2;
        if (item.empty()) continue;
        if (item[0] == '*') {
            rec->varname = item.substr(1);
            continue;
        }
        size_t eq = item.find('=');
        std::string pname = trim(eq == std::string::npos ? item : item.substr(0, eq));
        py::object def;
        if (eq != std::string::npos) {
            def = tc::literal_python(py::str(item.substr(eq + 1)));
        } else {
            ++rec->nrequired;
        }
        tc::Type type;
        bool float_ok = false, is_text = false, is_integer = false, one_value = false;
        for (const auto& [n, t] : decl) {
            if (n != pname || t == "takes_none") continue;
            if (t == "whole") {
                is_integer = true;
                rec->typed = true;
                continue;
            }
            one_value = t == "int" || t == "str" || t == "row";
            if (t == "int") {
                type = tc::Int;
                is_integer = true;
            }
            if (t == "str") {
                type = tc::Str;
                is_text = true;
                float_ok = pname == "args";
            }
        }
        rec->typed = rec->typed || !type.is_any();
        rec->names.push_back(pname);
        rec->interned.push_back(py::reinterpret_steal<py::object>(PyUnicode_InternFromString(pname.c_str())));
        rec->defaults.push_back(def);
        rec->types.push_back(type);
        rec->float_ok.push_back(float_ok ? 1 : 0);
        rec->text.push_back(is_text ? 1 : 0);
        rec->integer.push_back(is_integer ? 1 : 0);
        rec->by_rows.push_back(one_value ? 1 : 0);
    }
    // (the tail's declaration last: a position past the named parameters reads it)
    std::vector<std::string> own = rec->names;
    own.push_back(rec->varname);
    for (const std::string& pname : own) {
        rec->takes_none.push_back(std::any_of(decl.begin(), decl.end(), [&](const auto& item) {
            return !pname.empty() && item.first == pname && item.second == "takes_none";
        }));
    }
    if (name.starts_with("trv_") && name.ends_with("_fast")) rec->per_row = name.substr(0, name.size() - 5);
    if (takes && !takes->empty() && !rec->per_row.empty()) {
        for (const ParamCell& p : *takes) {
            const std::string_view type(p.type);
            rec->takes.push_back(type == "DateTime" ? 'd' : type.find("Any") != type.npos ? 'a' : 0);
            rec->numbers_only.push_back(takes_numbers_alone(type));
            rec->any_value.push_back(type == "Any");
            rec->text_param.push_back(type == "Text");
            const bool numbers = type.find("Integer") != type.npos || type.find("Decimal") != type.npos;
            rec->counts_flags.push_back(!numbers ? 0 : takes_numbers_alone(type) ? 2 : 1);
        }
        rec->tail_in_catalogue = takes->back().label[0] == '*';
    }
    if (rec->names.size() > kMaxParams) throw std::length_error(qualname + ": too many parameters");
    PyTypeObject* type = formula_type();
    auto* obj = PyObject_GC_New(FormulaObject, type);
    if (!obj) throw py::error_already_set();
    obj->vectorcall = reinterpret_cast<vectorcallfunc>(formula_call);
    Record& r = *(obj->rec = rec.release());
    PyObject_GC_Track(reinterpret_cast<PyObject*>(obj));
    auto made = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(obj));
    const bool fixed = r.names == std::vector<std::string>{"engine", "row_count"} && r.varname.empty() &&
                       !r.typed && r.nrequired == 2 && py::len(annotations) == 0;
    if (!fixed) return made;
    r.text_signature = name + "(engine, row_count)\n--\n\n";
    r.entry.ml_name = r.name.c_str();
    r.entry.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fixed_form_entry));
    r.entry.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    r.entry.ml_doc = r.text_signature.c_str();
    PyObject* fn = PyCFunction_NewEx(&r.entry, made.ptr(), py::str("tarvenacore.tablecraft2").ptr());
    if (!fn) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(fn);
}

}  // namespace tablecraft2
