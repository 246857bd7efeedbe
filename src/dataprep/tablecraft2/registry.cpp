// The class TableCraftC2: the catalogue `arr_fn` and, row by row, the per-row
// and vectorised functions, then the column helpers, built once at load.
#include "tablecraft2.hpp"
#include "bounds.hpp"
#include "categories.hpp"
#include "text_kernels.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace tablecraft2 {
namespace {

// "n:Union[int, float];return:int" -> [(n, Union[int, float]), (return, int)]
std::vector<std::pair<std::string, std::string>> parse_decl(const char* text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string s = text ? text : "";
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find(';', pos);
        if (end == std::string::npos) end = s.size();
        std::string item = s.substr(pos, end - pos);
        size_t colon = item.find(':');
        if (colon != std::string::npos) out.emplace_back(item.substr(0, colon), item.substr(colon + 1));
        pos = end + 1;
    }
    return out;
}

class Annotations {
public:
    explicit Annotations(py::module_& m) {
        ns_ = py::dict();
        py::object typing = py::module_::import("typing");
        ns_["Union"] = typing.attr("Union");
        ns_["Any"] = typing.attr("Any");
        ns_["int"] = py::module_::import("builtins").attr("int");
        ns_["float"] = py::module_::import("builtins").attr("float");
        ns_["str"] = py::module_::import("builtins").attr("str");
        ns_["bool"] = py::module_::import("builtins").attr("bool");
        ns_["None"] = py::none();
        ns_["datetime"] = m.attr("datetime");
        ns_["pd"] = m.attr("pd");
        ns_["TRVEng"] = m.attr("TRVEng");
        ns_["AllEngineTypes"] = m.attr("AllEngineTypes");
    }
    py::dict of(const std::vector<std::pair<std::string, std::string>>& decl) {
        py::dict out;
        for (const auto& [name, text] : decl) {
            // no type: a column there is read row by row; None there is each row's; an integer there
            if (text == "row" || text == "takes_none" || text == "whole") continue;
            auto it = cache_.find(text);
            if (it == cache_.end()) {
                py::object v = py::module_::import("builtins").attr("eval")(py::str(text), ns_);
                it = cache_.emplace(text, v).first;
            }
            out[py::str(name)] = it->second;
        }
        return out;
    }

private:
    py::dict ns_;
    std::unordered_map<std::string, py::object> cache_;
};

py::list row_list(const char* category, const CatalogueRow& r) {
    py::list arr_param;
    for (const auto& p : r.params) {
        py::list cell;
        cell.append(py::str(p.label));
        cell.append(py::str(p.type));
        cell.append(py::str(p.help));
        arr_param.append(cell);
    }
    py::list row;
    row.append(py::str(category));
    row.append(py::str(r.name));
    row.append(py::str(r.description));
    row.append(py::str(r.example));
    row.append(py::str(r.help_url));
    row.append(py::str(r.keywords));
    row.append(arr_param);
    row.append(py::str(r.return_type));
    return row;
}

// A guarded operator as a formula function body (a column beside a missing
// constant, nullable numbers beside numpy's NaN: each row's value of it). A
// category operand is read by its values, as formulas read it (a filter hands
// its columns over as they are).
template <py::object (*Op)(py::handle, py::handle)>
py::object guard_body(const Call& c) {
    py::object a = tc::by_values(c.v[0]), b = tc::by_values(c.v[1]);
    if (auto r = bounds::beside_missing_constant(Op, a, b)) return *r;
    if (auto r = bounds::beside_float_nan(Op, a, b)) return *r;
    return bounds::refused_without_values(Op, a, b);
}
// A guarded unary operator as a formula function body (a column without
// values: each row's value of it).
template <py::object (*Op)(py::handle)>
py::object unary_guard_body(const Call& c) {
    py::object a = tc::by_values(c.v[0]);
    if (auto r = bounds::without_values(Op, a)) return *r;
    return Op(a);
}
// ~a of a formula (each row's meaning) and of a filter (the query's)
// (a missing value, a missing flag of an object column among them, stays missing, as pandas' nullable flags keep it)
py::object guarded_invert(py::handle a) {
    if (is_missing_constant(a.ptr())) return pandas().attr("NA");
    if (is_pandas_series(a) && py::len(a) > 0 && py::isinstance<py::dtype>(tc::attr(a, "dtype")) &&
        py::reinterpret_borrow<py::dtype>(tc::attr(a, "dtype")).kind() == 'f' &&
        !tc::truthy(tc::attr(tc::attr(a, "notna")(), "any")())) {
        // numpy's floats holding NaN alone: each row's missing value (any other float is refused, as each row refuses it)
        py::object cells = tc::attr(tc::module("numpy"), "full")(py::len(a), pandas().attr("NA"), py::arg("dtype") = "object");
        return pandas().attr("Series")(cells, py::arg("index") = tc::attr(a, "index"));
    }
    // objects holding a missing value (a function's values beside None, flags with a gap): the ~ of the values
    // the column holds, as of a column of them alone (its integers never leaving int64), each gap missing
    const bool series = is_pandas_series(a);
    if ((series || py::isinstance<py::array>(a)) && py::isinstance<py::dtype>(tc::attr(a, "dtype")) &&
        py::reinterpret_borrow<py::dtype>(tc::attr(a, "dtype")).kind() == 'O') {
        py::object cells = series ? tc::attr(a, "to_numpy")() : tc::attr(a, "ravel")();
        py::list held;
        std::vector<bool> gaps;
        for (py::handle v : cells) {
            gaps.push_back(is_missing_constant(v.ptr()));
            if (!gaps.back()) held.append(v);
        }
        if (std::find(gaps.begin(), gaps.end(), true) != gaps.end()) {
            py::object values = tc::attr(tc::module("numpy"), "empty")(py::len(held), py::arg("dtype") = "object");
            tc::attr(values, "__setitem__")(tc::lookup("builtins", "slice")(py::none()), held);
            py::list inverted = tc::attr(bounds::guarded_invert(values, bounds::Compared::operator_rows), "tolist")();
            py::list out;
            size_t next = 0;
            for (bool gap : gaps) out.append(gap ? py::object(pandas().attr("NA")) : py::object(inverted[next++]));
            py::object array = tc::attr(tc::module("numpy"), "empty")(py::len(out), py::arg("dtype") = "object");
            tc::attr(array, "__setitem__")(tc::lookup("builtins", "slice")(py::none()), out);
            if (!series) return tc::attr(array, "reshape")(tc::attr(a, "shape"));
            return pandas().attr("Series")(array, py::arg("index") = tc::attr(a, "index"));
        }
    }
    return bounds::guarded_invert(a, bounds::Compared::operator_rows);
}
py::object filter_invert(py::handle a) { return bounds::guarded_invert(a, bounds::Compared::query); }
// a & b, a | b, a ^ b of a formula (each row's meaning) and of a filter (the
// query's, for flags)
template <char Op, bounds::Compared As>
py::object guarded_bits_of(py::handle a, py::handle b) {
    return bounds::guarded_bits(Op, a, b, As);
}
template <char Op, bounds::Compared As = bounds::Compared::operator_rows>
py::object guard_bits_body(const Call& c) {
    return guard_body<guarded_bits_of<Op, As>>(c);
}
py::object guard_compare_body(const Call& c) { return bounds::guarded_chain(c.rest, c.nrest); }
py::object filter_compare_body(const Call& c) { return bounds::filter_chain(c.rest, c.nrest); }

}  // namespace

PyObject* g_get_column = nullptr;

void register_imports(py::module_& m) {
    tc::import_names(m, {{"datetime", "datetime"}});
    m.attr("pd") = py::module_::import("pandas");
    // Seconds the host's re may search for a formula's or a filter's regular
    // expression (patterns the linear-time engine runs need no limit).
    m.attr("_REGEX_SECONDS") = py::float_(5.0);
    tc::import_names(m, {{"tarvenacore.basekinds", "TRVEng"},
                         {"tarvenacore.computekit", "AllEngineTypes"},
                         {"typing", "Union"},
                         {"typing", "List"},
                         {"typing", "Any"}});
}

namespace {

// The class namespace being built: each group of members below adds its own.
struct Members {
    py::dict ns;
    py::object staticmethod = py::module_::import("builtins").attr("staticmethod");
    std::unordered_map<std::string, Body> bodies;

    // A formula function object named TableCraftC2.<name>, as a static method.
    void function(const char* name, const char* params, const char* decl_text, Annotations& ann, Body body,
                  const std::vector<ParamCell>* takes = nullptr) {
        auto decl = parse_decl(decl_text);
        ns[py::str(name)] = staticmethod(make_formula_function(std::string("TableCraftC2.") + name, name, params,
                                                               decl, ann.of(decl), body, takes));
    }
    void form(const Form& f, Annotations& ann, const std::vector<ParamCell>* takes = nullptr) {
        auto it = bodies.find(f.name);
        if (it == bodies.end()) throw std::logic_error(std::string("no body for formula function ") + f.name);
        function(f.name, f.params, f.decl, ann, it->second, takes);
    }
    void native(const char* name, py::cpp_function fn) { ns[name] = staticmethod(std::move(fn)); }
};

// Every formula function's body, by name.
std::unordered_map<std::string, Body> all_bodies() {
    std::vector<BodyEntry> entries;
    for (auto add : {add_helper_bodies, add_trig_bodies, add_arith_bodies, add_rounding_bodies, add_aggregate_bodies,
                     add_number_bodies, add_text_bodies, add_logic_bodies, add_datetime_bodies, add_statistics_bodies}) {
        add(entries);
    }
    std::unordered_map<std::string, Body> bodies;
    for (const auto& e : entries) bodies.emplace(e.name, e.body);
    return bodies;
}

// The catalogue `arr_fn` (one row per function, by category) and each
// function's per-row and vectorised forms.
void add_catalogue(Members& m, Annotations& ann) {
    const std::pair<const char*, std::vector<CatalogueRow> (*)()> categories[] = {
        {"MATH", math_rows}, {"TEXT", text_rows}, {"LOGIC", logic_rows}, {"DATETIME", datetime_rows},
        {"STATISTICS", statistics_rows}};
    py::list arr_fn;
    m.ns["arr_fn"] = arr_fn;
    // what each function's value is made of, as its row says (None: the row says nothing)
    py::dict value_of;
    for (const auto& [category, rows] : categories) {
        for (const CatalogueRow& r : rows()) {
            arr_fn.append(row_list(category, r));
            const char* said = r.value_of == ValueOf::arguments       ? "arguments"
                               : r.value_of == ValueOf::step_constant ? "step constant"
                               : r.value_of == ValueOf::each_row      ? "each row's own"
                                                                      : nullptr;
            value_of[py::str(r.name)] = said ? py::object(py::str(said)) : py::object(py::none());
            m.form(r.per_row, ann);
            if (r.fast.name) m.form(r.fast, ann, &r.params);
        }
    }
    m.ns["_value_of"] = tc::lookup("types", "MappingProxyType")(value_of);
}

// ---- the constants of a step ----------------------------------------------------
// A function whose catalogue row says its value is a constant of the step (the
// clock's NOW and TODAY, PI, TRUE, FALSE, NA) is worked out once for a whole
// formula step, when the step starts, by its vectorised form, and every road
// and engine of the step (vectorised, each row's, a Dask partition, a Spark
// batch, elsewhere in another process) reads that one value in every row; each
// row's road reads it in the per-row form's kind (a host date-time for numpy's
// moment or date: a date at its midnight). The list is the catalogue's.
struct StepConstant {
    std::string name;     // the catalogue name
    const char* per_row;  // the forms' names (a form may be missing: null)
    const char* fast;
};

const std::vector<StepConstant>& step_constants() {
    static const auto* table = [] {
        auto* out = new std::vector<StepConstant>();
        for (auto rows : {math_rows, text_rows, logic_rows, datetime_rows, statistics_rows}) {
            for (const CatalogueRow& r : rows()) {
                if (r.value_of == ValueOf::step_constant) out->push_back({r.name, r.per_row.name, r.fast.name});
            }
        }
        return out;
    }();
    return *table;
}

// A value a vectorised form gave as each row's road reads it: numpy's moment or
// date as the host date-time of it (no time zone; a date at midnight), numpy's
// numbers and flags as the host's; anything else as it is.
py::object per_row_value(py::handle v) {
    if (py::isinstance(v, numpy().attr("datetime64"))) {
        return tc::attr(tc::attr(v, "astype")("datetime64[us]"), "item")();
    }
    if (py::object host = host_constant(v)) return host;
    return py::reinterpret_borrow<py::object>(v);
}

// One reading of the constants `which`: each form's name -> its value.
py::dict read_step_constants(const std::vector<const StepConstant*>& which, py::handle engine, py::handle row_count) {
    py::object lib = tc::lookup("tarvenacore.tablecraft2", "TableCraftC2");  // (forms looked up at call time)
    py::dict out;
    for (const StepConstant* c : which) {
        py::object v = c->fast ? tc::attr(lib, c->fast)(engine, row_count) : tc::attr(lib, c->per_row)();
        if (c->fast) out[py::str(c->fast)] = v;
        if (c->per_row) out[py::str(c->per_row)] = c->fast ? per_row_value(v) : v;
    }
    return out;
}

bool same_reading(const py::dict& a, const py::dict& b) {
    for (auto [key, value] : a) {
        if (!b.contains(key)) return false;
        py::object other = b[key];
        if (value.ptr() == other.ptr()) continue;
        const int eq = PyObject_RichCompareBool(value.ptr(), other.ptr(), Py_EQ);
        if (eq < 0) PyErr_Clear();
        if (eq != 1) return false;
    }
    return true;
}

// The values of the constants of a step named (catalogue names): read until
// two readings in a row agree, so that no tick of the clock falls between
// the first reading's values (its NOW and its TODAY are one instant, TODAY the
// date of NOW) and the step reads one of them.
py::object step_values(py::handle names, py::handle engine, py::handle row_count) {
    std::vector<const StepConstant*> which;
    for (py::handle n : names) {
        const std::string_view name = tc::utf8(tc::to_text(n));
        auto it = std::find_if(step_constants().begin(), step_constants().end(),
                               [&](const StepConstant& c) { return c.name == name; });
        if (it == step_constants().end()) {
            tc::raise(PyExc_ValueError, "The value of " + std::string(name) + " is no constant of the step");
        }
        which.push_back(&*it);
    }
    py::dict reading = read_step_constants(which, engine, row_count);
    for (int attempt = 0; attempt < 4; ++attempt) {
        py::dict again = read_step_constants(which, engine, row_count);
        if (same_reading(reading, again)) break;
        reading = again;
    }
    return reading;
}

void add_step_constants(Members& m) {
    py::dict forms;
    for (const StepConstant& c : step_constants()) {
        forms[py::str(c.name)] = py::make_tuple(c.per_row ? py::object(py::str(c.per_row)) : py::object(py::none()),
                                                c.fast ? py::object(py::str(c.fast)) : py::object(py::none()));
    }
    m.ns["_step_constants"] = tc::lookup("types", "MappingProxyType")(forms);
    m.native("_step_values", py::cpp_function(
        [](py::handle names, py::handle engine, py::handle row_count) { return step_values(names, engine, row_count); },
        py::name("_step_values"), py::arg("names"), py::arg("engine"), py::arg("row_count"),
        "The values a formula step reads for the functions named (each a constant of the step: "
        "_step_constants), taken now by their vectorised forms: each form's name -> its value (the per-row "
        "form's in its own kind: numpy's moment as a host date-time)."));
}

// The column helpers the rewritten formulas call.
void add_column_helpers(Members& m, Annotations& ann) {
    m.form(Form{"get_column", "pdx, length, dtype, value", "pdx:pd"}, ann);
    g_get_column = py::object(m.ns["get_column"].attr("__func__")).ptr();
    m.form(Form{"get_column_n", "pdx, length, value", "pdx:pd"}, ann);
    m.form(Form{"get_pdx", "engine", "engine:TRVEng"}, ann);
    // A vectorised form whose result another form or an operator of the
    // formula takes: called so, its texts' missing cells are what each row
    // gives them (see text::InnerResult).
    m.native("_inner_form", py::cpp_function(
        [](py::object form, py::args args, py::kwargs kwargs) {
            text::InnerResult inner;
            return form(*args, **kwargs);
        },
        py::name("_inner_form"), py::arg("form"),
        "form(*args, **kwargs), its result one that another part of the formula takes."));
    // The same for a result whose values a form reads by their own kinds (its
    // texts, its types; see text::values_read).
    m.native("_inner_values_form", py::cpp_function(
        [](py::object form, py::args args, py::kwargs kwargs) {
            text::InnerResult inner(true);
            return form(*args, **kwargs);
        },
        py::name("_inner_values_form"), py::arg("form"),
        "form(*args, **kwargs), its result one whose values another form of the formula reads by their kinds."));
}

namespace {

// Whether a value a function gave is of the kind of texts: a text, a column
// or array of texts of any storage (pandas' strings, Arrow's, numpy's, a
// category of texts), or of objects holding a text.
bool of_texts(py::handle v) {
    if (PyUnicode_Check(v.ptr())) return true;
    const bool series = is_pandas_series(v);
    if (!series && !py::isinstance<py::array>(v)) return false;
    py::object dtype = tc::attr(v, "dtype");
    if (py::isinstance<py::dtype>(dtype)) {
        const char kind = py::reinterpret_borrow<py::dtype>(dtype).kind();
        if (kind == 'U' || kind == 'S') return true;
        if (kind != 'O') return false;
        py::object cells = series ? tc::attr(v, "to_numpy")(py::arg("dtype") = "object")
                                  : tc::attr(v, "ravel")();
        for (py::handle cell : cells) {
            if (PyUnicode_Check(cell.ptr())) return true;
        }
        return false;
    }
    if (py::isinstance(dtype, tc::lookup("pandas", "CategoricalDtype"))) {
        return of_texts(tc::attr(tc::attr(dtype, "categories"), "to_series")());
    }
    return tc::truthy(tc::lookup("pandas.api.types", "is_string_dtype")(dtype));
}

}  // namespace

// A condition given by a function of any result type (IF, IFNA, CHOOSE...):
// its value as it is, unless that value is of the kind of texts, which is no
// truth value, refused naming the function that takes it and the one that gave
// it, as a function typed to give texts is refused before the step runs.
void add_condition_check(Members& m) {
    m.native("_condition_value", py::cpp_function(
        [](py::object value, const std::string& taker, const std::string& giver) {
            if (of_texts(value)) {
                tc::raise(PyExc_TypeError, "The condition of " + taker + " is the text " + giver +
                                               " gives: a text is no truth value");
            }
            return value;
        },
        py::name("_condition_value"), py::arg("value"), py::arg("taker"), py::arg("giver"),
        "value, the condition of `taker` that `giver` gave; TypeError where it is of the kind of texts."));
}

// The operators *, **, %, <<, >>, +, -, /, //, @, &, |, ^, unary -, + and ~ (formulas and
// filters) are evaluated through these, with the size bounds of formula
// results: a <op> b, refused with ValueError when the result would be too
// large, and integer columns' results exact in int64 or refused. They are
// called once per row on the row-wise road, so they are formula function
// objects (called without pybind11's dispatch). Comparisons of columns (the
// vectorised road and filters) take _guard_compare, a chain of them as one
// call: _guard_compare(a, "<", b, "<=", c); a filter's comparisons take
// _filter_compare, the same links joined as the filter keeps rows, its ~
// _filter_invert (the query's logical NOT of flags), its &, | and ^
// _filter_and, _filter_or and _filter_xor (the query's logic of flags) and its
// ** _filter_pow (no complex roots of real columns: the query's NaN).
void add_operator_guards(Members& m, Annotations& ann) {
    const std::pair<const char*, Body> guards[] = {
        {"_guard_mul", guard_body<bounds::guarded_mul>}, {"_guard_pow", guard_body<bounds::guarded_pow>},
        {"_guard_lshift", guard_body<bounds::guarded_lshift>}, {"_guard_rshift", guard_body<bounds::guarded_rshift>},
        {"_guard_add", guard_body<bounds::guarded_add>},
        {"_guard_mod", guard_body<bounds::guarded_mod>}, {"_guard_sub", guard_body<bounds::guarded_sub>},
        {"_guard_floordiv", guard_body<bounds::guarded_floordiv>}, {"_guard_div", guard_body<bounds::guarded_div>},
        {"_guard_matmul", guard_body<bounds::guarded_matmul>}, {"_guard_and", guard_bits_body<'&'>},
        {"_guard_or", guard_bits_body<'|'>}, {"_guard_xor", guard_bits_body<'^'>},
        {"_filter_pow", guard_body<bounds::filter_pow>},
        {"_filter_and", guard_bits_body<'&', bounds::Compared::query>},
        {"_filter_or", guard_bits_body<'|', bounds::Compared::query>},
        {"_filter_xor", guard_bits_body<'^', bounds::Compared::query>}};
    for (const auto& [name, body] : guards) m.function(name, "a, b", "", ann, body);
    m.function("_guard_neg", "a", "", ann, unary_guard_body<bounds::guarded_neg>);
    m.function("_guard_pos", "a", "", ann, unary_guard_body<bounds::guarded_pos>);
    m.function("_guard_invert", "a", "", ann, unary_guard_body<guarded_invert>);
    m.function("_filter_invert", "a", "", ann, unary_guard_body<filter_invert>);
    m.function("_guard_compare", "*args", "", ann, guard_compare_body);
    m.function("_filter_compare", "*args", "", ann, filter_compare_body);
}

// The size analysis every formula and filter goes through before it runs,
// and what constant folding asks before it formats a constant text.
void add_size_analysis(Members& m) {
    m.native("_format_length", py::cpp_function(
        [](py::handle format, py::handle args) -> py::object {
            if (!PyUnicode_Check(format.ptr()) && !PyBytes_Check(format.ptr())) {
                tc::raise(PyExc_TypeError, "format must be a text or bytes");
            }
            return py::float_(bounds::format_length(format, args));
        },
        py::name("_format_length"), py::arg("format"), py::arg("args"),
        "The most characters (bytes for a bytes format) format % args can give, without formatting."));
    m.native("_size_bound", py::cpp_function(
        [](py::handle tree, py::handle frame, py::handle engine, py::handle names, py::handle data) {
            return sizes::size_bound(tree, frame, engine, names, data);
        },
        py::name("_size_bound"), py::arg("tree"), py::arg("frame") = py::none(), py::arg("engine") = py::none(),
        py::arg("names") = py::none(), py::arg("data") = false,
        "The bounds of what a formula's or filter's syntax tree gives on the frame's columns (len, form, cased, "
        "mag, top, ints); ValueError when a part of it could pass the size bounds."));
    m.native("_held_values", py::cpp_function(
        [](py::handle values, py::handle what) { return sizes::held_values(values, what); },
        py::name("_held_values"), py::arg("values"), py::arg("what"),
        "The values (a Series or Index) a filter holds whole for the operator `what`; ValueError when they "
        "pass the size bound (each text counted by its characters, any other value as one)."));
    m.native("_constant_text", py::cpp_function(
        [](py::handle value) -> py::object {
            py::object text = constant_text(value);
            return text ? text : py::reinterpret_borrow<py::object>(value);
        },
        py::name("_constant_text"), py::arg("value"),
        "A constant of a formula given where a function takes a text: a number or truth value as its text, "
        "anything else as it is."));
    m.native("_mark_constant_texts", py::cpp_function(
        [](py::handle tree, bool vectorised) { mark_constant_texts(tree, vectorised); },
        py::name("_mark_constant_texts"), py::arg("tree"), py::arg("vectorised"),
        "Marks a formula's syntax tree in place: each constant argument of a text parameter is handed on through "
        "_constant_text (a literal number or truth value made its text; on the vectorised road the constant "
        "worked out by the per-row forms)."));
    m.native("_column_extents", py::cpp_function(
        [](py::handle frame, py::handle names) { return sizes::column_extents(frame, names); },
        py::name("_column_extents"), py::arg("frame"), py::arg("names"),
        "Seven numbers for each named column of a pandas frame: its longest text or sequence, text form and "
        "case-mapped text, the decimal logarithm of its largest number, its largest integer, whether it "
        "holds integers, and its smallest integer negated (-inf where it holds none)."));
}

}  // namespace

void register_library(py::module_& m) {
    preload_stdlib();
    Members members;
    members.bodies = all_bodies();
    members.ns["__module__"] = py::str("tarvenacore.tablecraft2");
    members.ns["__qualname__"] = py::str("TableCraftC2");
    members.ns["__doc__"] = py::str(
        "The formula library: the catalogue arr_fn of formula functions, each row's per-row function and, "
        "where it has one, its vectorised function, all called on the class; never instantiated.");
    Annotations ann(m);
    add_catalogue(members, ann);
    add_column_helpers(members, ann);
    add_operator_guards(members, ann);
    add_size_analysis(members);
    add_condition_check(members);
    add_step_constants(members);
    py::object type = py::module_::import("builtins").attr("type");
    m.attr("TableCraftC2") = type(py::str("TableCraftC2"), py::tuple(), members.ns);
}

}  // namespace tablecraft2
