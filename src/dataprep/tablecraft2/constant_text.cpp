// A number or truth value written as a constant where a function takes a text
// is that text, on every road: the vectorised forms turn such a constant into
// its text themselves (formula_call), and on the per-row road the formula's
// constant arguments of text parameters are marked here, so that their value,
// worked out once, reaches each row's form as its text. A number a column
// holds is no constant: each row's form refuses it, as it refuses any value
// that is no text.
#include "tablecraft2.hpp"

#include <pybind11/numpy.h>

#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace tablecraft2 {

py::object constant_text(py::handle v) {
    PyObject* p = v.ptr();
    if (PyUnicode_Check(p) || p == Py_None || is_pandas_series(v)) return {};
    py::object value = host_constant(v);  // numpy's numbers and flags as the host values they are
    if (!value) {
        if (py::isinstance<py::array>(v)) return {};
        value = py::reinterpret_borrow<py::object>(v);
    }
    p = value.ptr();
    const bool number = PyBool_Check(p) || PyLong_Check(p) || PyFloat_Check(p) || PyComplex_Check(p) ||
                        (!PyUnicode_Check(p) && py::isinstance(value, tc::lookup("numbers", "Number")));
    if (!number || is_missing_constant(p)) return {};
    return py::str(value);
}

namespace {

std::string_view kind(py::handle node) { return Py_TYPE(node.ptr())->tp_name; }

// The text parameters of a per-row form: the catalogue's parameters of type
// Text, its named ones by their place among the form's named parameters, its
// variable-length one as the form's tail.
struct TextParams {
    std::vector<std::string> names;  // the form's named parameters
    std::vector<unsigned char> text;  // by place among them
    bool tail = false;
};

struct Forms {
    std::unordered_map<std::string, TextParams> text;  // by attribute name (trv_upper)
    std::unordered_set<std::string> own;               // attribute names of each_rows_own functions
};

const Forms& forms() {
    static const Forms* table = [] {
        auto* t = new Forms();
        for (auto rows : {math_rows, text_rows, logic_rows, datetime_rows, statistics_rows}) {
            for (const CatalogueRow& r : rows()) {
                if (each_rows_own(r)) {  // (the catalogue row says so)
                    for (const Form* f : {&r.per_row, &r.fast}) {
                        if (f->name) t->own.insert(f->name);
                    }
                }
                if (!r.per_row.name) continue;
                TextParams p;
                bool varargs = false;
                p.names = split_params(r.per_row.params, &varargs);
                p.text.assign(p.names.size(), 0);
                size_t at = 0;
                bool any = false;
                for (const ParamCell& c : r.params) {
                    const bool text = std::strcmp(c.type, "Text") == 0;
                    if (c.label[0] == '*') {
                        p.tail = p.tail || (text && varargs);
                    } else if (at < p.names.size()) {
                        p.text[at++] = text;
                    } else {
                        p.tail = p.tail || (text && varargs);
                    }
                    any = any || text;
                }
                if (any) t->text.emplace(r.per_row.name, std::move(p));
            }
        }
        return t;
    }();
    return *table;
}

// The library's attribute a call node calls (TableCraftC2.<attr>), or empty
// (for any other node too).
std::string called(py::handle node) {
    if (kind(node) != "Call") return {};
    py::object func = tc::attr(node, "func");
    if (kind(func) != "Attribute") return {};
    py::object owner = tc::attr(func, "value");
    if (kind(owner) != "Name" || tc::utf8(tc::attr(owner, "id")) != "TableCraftC2") return {};
    return std::string(tc::utf8(tc::attr(func, "attr")));
}

// A vectorised form's attribute name (trv_upper_fast) as its per-row form's
// (trv_upper); empty for anything else.
std::string per_row_of(const std::string& attr) {
    if (!attr.starts_with("trv_") || !attr.ends_with("_fast")) return {};
    return attr.substr(0, attr.size() - 5);
}

struct Marking {
    explicit Marking(bool on_vectorised_road) : vectorised(on_vectorised_road) {}
    bool vectorised;
    py::object ast = tc::module("ast");
    const Forms& table = forms();
    std::unordered_map<PyObject*, bool> known;  // whether a node is a constant
    std::vector<py::object> held;               // the nodes `known` is keyed by, kept alive

    // Whether a node reads no column and calls no function of each row's own.
    bool constant(py::handle node) {
        if (auto it = known.find(node.ptr()); it != known.end()) return it->second;
        bool c = true;
        const std::string_view k = kind(node);
        if (k == "Constant") {
            c = true;
        } else if (k == "Call") {
            const std::string attr = called(node);
            c = !attr.empty() && !table.own.count(attr);
            for (py::handle arg : tc::attr(node, "args")) c = c && constant(arg);
            for (py::handle keyword : tc::attr(node, "keywords")) c = c && constant(tc::attr(keyword, "value"));
        } else if (k == "BinOp" || k == "UnaryOp" || k == "BoolOp" || k == "Compare" || k == "IfExp" ||
                   k == "Tuple" || k == "List") {
            // (an operator is a node too, of no value)
            for (py::handle child : tc::lookup("ast", "iter_child_nodes")(node)) {
                if (py::isinstance(child, tc::attr(ast, "expr"))) c = c && constant(child);
            }
        } else {
            c = false;  // a column read, a name of the namespace
        }
        held.push_back(py::reinterpret_borrow<py::object>(node));
        known.emplace(node.ptr(), c);
        return c;
    }

    // A copy of a constant of the vectorised road as each row's road writes
    // it: each vectorised form's call a call of its per-row form.
    py::object rows_copy(py::handle node) {
        py::object copy = tc::lookup("copy", "deepcopy")(node);
        for (py::handle n : tc::lookup("ast", "walk")(copy)) {
            const std::string row = per_row_of(called(n));
            if (row.empty()) continue;
            py::setattr(tc::attr(n, "func"), "attr", py::str(row));
            py::list args = tc::attr(n, "args");
            tc::attr(args, "__delitem__")(tc::lookup("builtins", "slice")(0, 2));  // the engine and the row count
        }
        Marking(false).walk(copy);
        return copy;
    }

    // `arg`, given to a text parameter, as the formula hands it on: a literal
    // number or truth value as its text, another constant through
    // TableCraftC2._constant_text (on the vectorised road, worked out by the
    // per-row forms, as each row's road works it out), anything else as it is.
    py::object given_to_text(py::handle arg) {
        if (kind(arg) == "Constant") {
            py::object text = constant_text(tc::attr(arg, "value"));
            if (!text) return py::reinterpret_borrow<py::object>(arg);
            py::object made = tc::attr(ast, "Constant")(text);
            tc::attr(ast, "copy_location")(made, arg);
            return made;
        }
        if (!constant(arg) || called(arg) == "_constant_text") return py::reinterpret_borrow<py::object>(arg);
        py::object load = tc::attr(ast, "Load")();
        py::object func = tc::attr(ast, "Attribute")(tc::attr(ast, "Name")("TableCraftC2", load), "_constant_text", load);
        py::list args;
        args.append(vectorised ? rows_copy(arg) : py::reinterpret_borrow<py::object>(arg));
        py::object made = tc::attr(ast, "Call")(func, args, py::list());
        for (py::handle n : {made, py::object(tc::attr(func, "value")), func}) tc::attr(ast, "copy_location")(n, arg);
        return made;
    }

    // The call's arguments given to text parameters handed on so (the
    // engine and the row count of a vectorised form left out; keywords by the
    // per-row form's names, as the formula writes them).
    void call(py::handle node) {
        std::string attr = called(node);
        size_t skip = 0;
        if (vectorised) {
            attr = per_row_of(attr);
            skip = 2;
        } else if (attr.ends_with("_fast")) {
            return;
        }
        auto it = table.text.find(attr);
        if (it == table.text.end()) return;
        const TextParams& p = it->second;
        py::list args = tc::attr(node, "args");
        for (size_t i = skip; i < py::len(args); ++i) {
            if (i - skip < p.text.size() ? p.text[i - skip] : p.tail) args[i] = given_to_text(args[i]);
        }
        for (py::handle keyword : tc::attr(node, "keywords")) {
            py::object name = tc::attr(keyword, "arg");
            if (name.is_none()) continue;
            for (size_t i = 0; i < p.names.size(); ++i) {
                if (p.text[i] && p.names[i] == tc::utf8(name)) {
                    py::setattr(keyword, "value", given_to_text(tc::attr(keyword, "value")));
                }
            }
        }
    }

    // (a call's own arguments first)
    void walk(py::handle node) {
        call(node);
        if (vectorised && called(node) == "_constant_text") return;  // (its per-row copy is marked already)
        for (py::handle child : tc::lookup("ast", "iter_child_nodes")(node)) walk(child);
    }
};

}  // namespace

void mark_constant_texts(py::handle tree, bool vectorised) { Marking(vectorised).walk(tree); }

}  // namespace tablecraft2
