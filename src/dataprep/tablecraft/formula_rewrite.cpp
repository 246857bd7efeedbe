// Formula rewriting: a formula written with capital-letter functions and
// col[NAME] references becomes an expression over TableCraftC2 and either the
// frame (`df`, vectorised) or the current row (`_trv_row`, per row).
//
// Formulas come from saved worksheets and imported spreadsheets, so the
// rewritten text is parsed and checked against a whitelist of expression
// nodes before anything compiles it for evaluation: only literals, operators,
// conditionals, tuples and lists, column reads of `df` / `_trv_row` by a text
// constant and calls of TableCraftC2.trv_* pass.
#include "formula.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

namespace tablecraft {
namespace {


bool is_upper(char ch) { return ch >= 'A' && ch <= 'Z'; }
bool in_name_run(char ch) { return is_upper(ch) || (ch >= '0' && ch <= '9') || ch == '.' || ch == '_'; }

[[noreturn]] void no_closing() { tc::raise(PyExc_AttributeError, "Formula does not have closing ] for col["); }

std::string quoted_name(std::string_view name) {
    std::string out;
    out.reserve(name.size() + 4);
    for (char ch : name) {
        if (ch == '\\' || ch == '\'') out.push_back('\\');
        out.push_back(ch);
    }
    return out;
}

// Length of a "col[...]" reference starting at `i`, 0 when none starts there
// (or it has no closing bracket: the column step reports that).
size_t column_ref_at(std::string_view s, size_t i) {
    if (s.substr(i, kOpen.size()) != kOpen) return 0;
    size_t close = s.find(']', i + kOpen.size());
    return close == std::string_view::npos ? 0 : close + 1 - i;
}

// What a call search steps over whole: a column reference of the user's text
// and any text constant or comment (the quoted names of the column reads the
// column step wrote among them), so that a capital word followed by "(" inside
// quotes is never taken for a call.
size_t not_calls_at(std::string_view s, size_t i) {
    if (size_t n = column_ref_at(s, i)) return n;
    return text_constant_at(s, i);
}

struct Call {
    size_t start;
    size_t end;  // one past the "("
};

// Matches of [A-Z]+[A-Z0-9\.\_]*\( left to right without overlap, skipping
// the column references that `skip` recognises.
template <class Skip>
std::vector<Call> find_calls(std::string_view s, Skip skip) {
    std::vector<Call> calls;
    size_t i = 0;
    while (i < s.size()) {
        if (size_t n = skip(s, i)) {
            i += n;
            continue;
        }
        if (!is_upper(s[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < s.size() && in_name_run(s[j])) ++j;
        if (j < s.size() && s[j] == '(') {
            calls.push_back({i, j + 1});
            i = j + 1;
        } else {
            // Every later start inside the run ends at the same character.
            i = j;
        }
    }
    return calls;
}

std::string lower_name(std::string_view name) {
    std::string out(name);
    for (char& ch : out) {
        if (ch == '.') ch = '_';
        else if (is_upper(ch)) ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}


std::unordered_set<std::string> catalogue_names() {
    std::unordered_set<std::string> names;
    py::object rows = tc::attr(library(), "arr_fn");
    names.reserve(256);
    for (py::handle row : rows) {
        PyObject* name = PyList_CheckExact(row.ptr()) && PyList_GET_SIZE(row.ptr()) > 1
                             ? PyList_GET_ITEM(row.ptr(), 1)
                             : nullptr;
        if (name && PyUnicode_CheckExact(name)) {
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(name, &size);
            if (!data) throw py::error_already_set();
            names.emplace(data, static_cast<size_t>(size));
        } else {
            py::object item = py::reinterpret_borrow<py::object>(row)[py::int_(1)];
            names.insert(std::string(tc::utf8(tc::to_text(item))));
        }
    }
    return names;
}

py::str make(const std::string& s) { return tc::make_text(s); }

// ---- the AST whitelist ------------------------------------------------------

struct AstCheck {
    py::object ast;
    std::vector<std::string>* row_columns;
    py::handle row_count;
    std::unordered_set<std::string> seen;

    [[noreturn]] void refuse(py::handle node) {
        py::str what = tc::attr(py::type::handle_of(node), "__name__");
        tc::raise(PyExc_RuntimeError, py::str("This formula element is not supported: ") + what);
    }
    std::string kind(py::handle node) { return std::string(tc::utf8(tc::attr(py::type::handle_of(node), "__name__"))); }
    bool name_is(py::handle node, const char* id) {
        return kind(node) == "Name" && tc::utf8(tc::attr(node, "id")) == id;
    }
    void each(py::handle seq) {
        for (py::handle item : seq) expr(item);
    }
    void expr(py::handle node) {
        std::string k = kind(node);
        if (k == "Constant") return;
        if (k == "BinOp") {
            expr(tc::attr(node, "left"));
            expr(tc::attr(node, "right"));
        } else if (k == "UnaryOp") {
            expr(tc::attr(node, "operand"));
        } else if (k == "BoolOp") {
            each(tc::attr(node, "values"));
        } else if (k == "Compare") {
            expr(tc::attr(node, "left"));
            each(tc::attr(node, "comparators"));
        } else if (k == "IfExp") {
            expr(tc::attr(node, "test"));
            expr(tc::attr(node, "body"));
            expr(tc::attr(node, "orelse"));
        } else if (k == "Tuple" || k == "List") {
            each(tc::attr(node, "elts"));
        } else if (k == "Subscript") {
            subscript(node);
        } else if (k == "Call") {
            call(node);
        } else if (k == "Name") {
            unbound(node);
            refuse(node);
        } else {
            refuse(node);
        }
    }
    // A name the evaluation namespaces never bind (a built-in such as `len`,
    // any other lower-case word): the NameError its evaluation would raise,
    // raised here before anything runs. The namespace's own names used any
    // other way than the whitelist allows are refused as elements.
    void unbound(py::handle node) {
        std::string_view id = tc::utf8(tc::attr(node, "id"));
        if (id == "df" || id == "_trv_row" || id == "TableCraftC2") return;
        tc::raise(PyExc_NameError, py::str("name '{}' is not defined").format(tc::attr(node, "id")));
    }
    void subscript(py::handle node) {
        py::object value = tc::attr(node, "value");
        py::object key = tc::attr(node, "slice");
        bool frame = name_is(value, "df");
        bool row = name_is(value, "_trv_row");
        if (!(frame || row) || kind(key) != "Constant" || !PyUnicode_CheckExact(tc::attr(key, "value").ptr())) {
            refuse(node);
        }
        if (row_columns) {
            std::string name(tc::utf8(tc::attr(key, "value")));
            if (seen.insert(name).second) row_columns->push_back(name);
        }
    }
    void call(py::handle node) {
        py::object func = tc::attr(node, "func");
        if (kind(func) == "Name") unbound(func);
        if (kind(func) != "Attribute" || !name_is(tc::attr(func, "value"), "TableCraftC2")) refuse(node);
        std::string_view attr = tc::utf8(tc::attr(func, "attr"));
        if (attr.substr(0, 4) != "trv_" || attr.find("__") != std::string_view::npos) refuse(node);
        if (attr.ends_with("_fast")) {
            // the row count a vectorised function spreads constants to is the frame's
            py::list args = tc::attr(node, "args");
            if (!row_count || py::len(args) < 2 || kind(args[1]) != "Constant" ||
                !tc::attr(args[1], "value").equal(row_count)) {
                refuse(node);
            }
        }
        for (py::handle arg : tc::attr(node, "args")) {
            if (kind(arg) == "Starred") refuse(arg);
            expr(arg);
        }
        for (py::handle keyword : tc::attr(node, "keywords")) {
            if (tc::attr(keyword, "arg").is_none()) refuse(keyword);
            expr(tc::attr(keyword, "value"));
        }
    }
};

// ---- operations -------------------------------------------------------------

py::object replace_column_names_op(py::handle formula_str, py::handle use_fast, py::handle remove_col_names) {
    return make(replace_columns(tc::utf8(formula_str), tc::truthy(use_fast), tc::truthy(remove_col_names)));
}

py::object replace_function_names_op(py::handle engine, py::handle row_count, py::handle formula_str,
                                     py::handle use_fast) {
    return make(replace_functions(engine, row_count, tc::utf8(formula_str), tc::truthy(use_fast)));
}

py::object find_f(py::handle f_name) {
    py::object make_entry = tc::lookup("tarvenacore.basekinds", "TRVFunction");
    for (py::handle row : tc::attr(library(), "arr_fn")) {
        py::object entry = make_entry(row);
        if (tc::attr(entry, "name").equal(f_name)) return entry;
    }
    return py::none();
}

py::object has_fast_f(py::handle f_name) {
    std::string name = "trv_" + lower_name(tc::utf8(tc::lower(f_name))) + "_fast";
    return py::bool_(py::hasattr(library(), name.c_str()));
}

py::object all_f_has_fast(py::handle formula_str) {
    std::string_view s = tc::utf8(formula_str);
    py::object runner = runner_class();
    for (const Call& c : find_calls(s, not_calls_at)) {
        py::str name = make(std::string(s.substr(c.start, c.end - 1 - c.start)));
        py::object entry = tc::attr(runner, "_find_f")(name);
        if (entry.is_none()) continue;
        if (!tc::truthy(tc::attr(runner, "_has_fast_f")(tc::attr(entry, "name")))) return py::bool_(false);
    }
    return py::bool_(true);
}

void validate_eval(py::handle formula) {
    std::string check = replace_columns(tc::utf8(formula), false, true);
    check = replace_functions(engine_member("PANDAS"), py::int_(-1), check, false);
    std::string joined;
    joined.reserve(check.size());
    for (char ch : check) {
        if (ch != '\'' && ch != '"' && ch != '\n' && ch != '+' && ch != ' ') joined.push_back(ch);
    }
    auto has = [&](const char* part) { return joined.find(part) != std::string::npos; };
    if (has(".__") || has("__.") || has(")__") || has("__(")) {
        tc::raise(PyExc_RuntimeError, "Accessing private members with __ is not supported");
    }
    if (has("import")) tc::raise(PyExc_RuntimeError, "Importing libraries is not supported");
    if (has("ast.")) tc::raise(PyExc_RuntimeError, "Using ast is not supported");
    if (has("lambda")) tc::raise(PyExc_RuntimeError, "Using lambda functions is not supported");
    if (has("eval(")) tc::raise(PyExc_RuntimeError, "Using eval is not supported");
    if (has("exec(")) tc::raise(PyExc_RuntimeError, "Using exec is not supported");
}

// The last text the conversion checked, with what the check gave: the
// evaluation that asked for it takes them instead of parsing the same text
// again. Read and written with the GIL held, by identity of the text object
// (held here, so no other text can have its address).
struct CheckedText {
    py::object text;
    bool fast = false;
    long long row_count = 0;
    py::object tree;
    std::vector<std::string> row_columns;
};

CheckedText& last_checked() {
    static CheckedText* last = new CheckedText();  // never destroyed: no release after the interpreter ends
    return *last;
}

// The row count the check compares vectorised calls with, when it is a
// 64-bit integer.
std::optional<long long> checked_rows(py::handle row_count) {
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(row_count.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return std::nullopt;
    return n;
}

py::object convert_to_pandas_function(py::handle engine, py::handle row_count, py::handle formula_str,
                                      py::handle use_fast) {
    validate_eval(formula_str);
    bool fast = tc::truthy(use_fast);
    std::string text = replace_columns(tc::utf8(formula_str), fast, false);
    py::str rewritten = make(replace_functions(engine, row_count, text, fast));
    CheckedText checked;
    checked.tree = check_rewritten(rewritten, &checked.row_columns, fast ? row_count : py::handle());
    std::optional<long long> rows = fast ? checked_rows(row_count) : std::optional<long long>(0);
    if (rows) {
        checked.text = rewritten;
        checked.fast = fast;
        checked.row_count = *rows;
        std::swap(last_checked(), checked);  // the previous one is released here, after the swap
    }
    return rewritten;
}

}  // namespace

size_t text_constant_at(std::string_view s, size_t i) {
    if (i >= s.size()) return 0;
    const char ch = s[i];
    if (ch == '#') {
        const size_t end = s.find('\n', i);
        return (end == std::string_view::npos ? s.size() : end) - i;
    }
    if (ch != '\'' && ch != '"') return 0;
    const bool triple = s.size() - i >= 3 && s[i + 1] == ch && s[i + 2] == ch;
    const size_t quote = triple ? 3 : 1;
    size_t j = i + quote;
    while (j < s.size()) {
        if (s[j] == '\\') {
            j += 2;
            continue;
        }
        if (s[j] == ch && (!triple || (s.size() - j >= 3 && s[j + 1] == ch && s[j + 2] == ch))) {
            return std::min(j + quote, s.size()) - i;
        }
        ++j;
    }
    return s.size() - i;  // (left open: the host's compiler says so)
}

size_t next_column_ref(std::string_view s, size_t from) {
    size_t i = from;
    while (i < s.size()) {
        if (s.substr(i, kOpen.size()) == kOpen) return i;
        const size_t n = text_constant_at(s, i);
        i += n ? n : 1;
    }
    return std::string_view::npos;
}

std::string replace_columns(std::string_view s, bool use_fast, bool remove_col_names,
                            std::vector<std::string>* names, std::vector<ColumnPlace>* places) {
    std::string out;
    out.reserve(s.size() + 16);
    size_t pos = 0;
    while (true) {
        size_t open = next_column_ref(s, pos);
        if (open == std::string_view::npos) break;
        size_t close = s.find(']', open + kOpen.size());
        if (close == std::string_view::npos) no_closing();
        out.append(s.substr(pos, open - pos));
        std::string_view name = s.substr(open + kOpen.size(), close - open - kOpen.size());
        if (names) names->emplace_back(name);
        const size_t made_from = out.size();
        if (use_fast) out.append("df['").append(quoted_name(name)).append("']");
        else if (remove_col_names) out.append("_col_name_");
        else out.append("_trv_row['").append(quoted_name(name)).append("']");
        if (places) places->push_back({open, close + 1, made_from, out.size()});
        pos = close + 1;
    }
    out.append(s.substr(pos));
    return out;
}

std::string replace_functions(py::handle engine, py::handle row_count, std::string_view s, bool use_fast) {
    std::vector<Call> calls = find_calls(s, not_calls_at);
    if (calls.empty()) return std::string(s);
    std::unordered_set<std::string> known = catalogue_names();
    std::string head;
    if (use_fast) {
        head.append("('").append(tc::utf8(tc::to_text(engine))).append("', ");
        head.append(tc::utf8(tc::to_text(row_count))).append(",");
    }
    std::string out;
    out.reserve(s.size() + calls.size() * 32);
    size_t pos = 0;
    for (const Call& c : calls) {
        std::string name(s.substr(c.start, c.end - 1 - c.start));
        if (!known.count(name)) tc::raise(PyExc_NameError, "Unknown function " + name + ". ");
        out.append(s.substr(pos, c.start - pos));
        out.append("TableCraftC2.trv_").append(lower_name(name));
        if (use_fast) out.append("_fast").append(head);
        else out.push_back('(');
        pos = c.end;
    }
    out.append(s.substr(pos));
    return out;
}

py::object take_checked(py::handle text, std::vector<std::string>* row_columns, py::handle row_count) {
    CheckedText& last = last_checked();
    if (last.text && last.text.ptr() == text.ptr() && last.fast == static_cast<bool>(row_count)) {
        std::optional<long long> rows = row_count ? checked_rows(row_count) : std::optional<long long>(0);
        if (rows && *rows == last.row_count) {
            CheckedText taken;
            std::swap(taken, last);
            if (row_columns) *row_columns = std::move(taken.row_columns);
            return std::move(taken.tree);
        }
    }
    return check_rewritten(text, row_columns, row_count);
}

py::object check_rewritten(py::handle text, std::vector<std::string>* row_columns, py::handle row_count) {
    AstCheck check{tc::module("ast"), row_columns, row_count, {}};
    py::object tree = tc::parse_python(text, "<formula>", "eval");
    check.expr(tc::attr(tree, "body"));
    check_constants(tree);
    return tree;
}

namespace {

// The source position of `node` given to a node made in its place (what
// ast.copy_location does, without walking the whole tree afterwards).
void guard_place_like(py::handle made, py::handle node) {
    for (const char* field : {"lineno", "col_offset", "end_lineno", "end_col_offset"}) {
        PyObject* value = PyObject_GetAttr(node.ptr(), tc::interned(field));
        if (!value) throw py::error_already_set();
        const int failed = PyObject_SetAttr(made.ptr(), tc::interned(field), value);
        Py_DECREF(value);
        if (failed) throw py::error_already_set();
    }
}

// A call of the library's guard `helper` with `args`, placed where `node` was.
py::object guard_call(py::handle ast, py::handle node, const char* helper, py::list args) {
    py::object load = tc::attr(ast, "Load")();
    py::object name = tc::attr(ast, "Name")("TableCraftC2", load);
    py::object func = tc::attr(ast, "Attribute")(name, helper, load);
    py::object call = tc::attr(ast, "Call")(func, args, py::list());
    for (py::handle made : {name, func, call}) guard_place_like(made, node);
    return call;
}

// Each child of `node` (a node, or a list's item) in place of what `rewrite` makes of it.
template <class F>
void rewrite_children(py::handle ast, py::handle node, F&& rewrite) {
    for (py::handle field : tc::attr(node, "_fields")) {
        py::object value = py::getattr(node, field, py::none());
        if (PyList_Check(value.ptr())) {
            py::list items;
            for (py::handle item : value) items.append(rewrite(item));
            py::setattr(node, field, items);
        } else if (py::isinstance(value, tc::attr(ast, "AST"))) {
            py::setattr(node, field, rewrite(value));
        }
    }
}

py::object guard_node(py::handle ast, py::handle node, bool vectorised) {
    if (!py::isinstance(node, tc::attr(ast, "AST"))) return py::reinterpret_borrow<py::object>(node);
    rewrite_children(ast, node, [&](py::handle child) { return guard_node(ast, child, vectorised); });
    const std::string_view k = Py_TYPE(node.ptr())->tp_name;
    if (k == "Compare" && vectorised) {
        // columns compared as each row's values compare, a chain as the host
        // chains it (each row's own road is the host's comparison itself)
        py::list args;
        args.append(tc::attr(node, "left"));
        py::list comparators = tc::attr(node, "comparators");
        size_t i = 0;
        for (py::handle op : tc::attr(node, "ops")) {
            const char* text = comparison_text(Py_TYPE(op.ptr())->tp_name);
            if (!text) return py::reinterpret_borrow<py::object>(node);  // in, is: left as they are
            py::object constant = tc::attr(ast, "Constant")(py::str(text));
            guard_place_like(constant, node);
            args.append(constant);
            args.append(comparators[i++]);
        }
        return guard_call(ast, node, "_guard_compare", args);
    }
    if (k != "BinOp" && k != "UnaryOp") return py::reinterpret_borrow<py::object>(node);
    std::string_view op = Py_TYPE(tc::attr(node, "op").ptr())->tp_name;
    // a negative number written in the formula is no column's: left as it is
    const bool constant = k == "UnaryOp" && std::string_view(Py_TYPE(tc::attr(node, "operand").ptr())->tp_name) == "Constant";
    const char* helper = k == "UnaryOp" ? (constant ? nullptr : unary_guard_helper(op)) : guard_helper(op);
    if (!helper) return py::reinterpret_borrow<py::object>(node);
    py::list args;
    if (k == "UnaryOp") {
        args.append(tc::attr(node, "operand"));
    } else {
        args.append(tc::attr(node, "left"));
        args.append(tc::attr(node, "right"));
    }
    return guard_call(ast, node, helper, args);
}

}  // namespace

const char* guard_helper(std::string_view op) {
    return op == "Mult" ? "_guard_mul" : op == "Pow" ? "_guard_pow" : op == "LShift" ? "_guard_lshift"
           : op == "Add" ? "_guard_add" : op == "Mod" ? "_guard_mod" : op == "Sub" ? "_guard_sub"
           : op == "FloorDiv" ? "_guard_floordiv" : op == "BitAnd" ? "_guard_and" : op == "BitOr" ? "_guard_or"
           : op == "BitXor" ? "_guard_xor" : op == "RShift" ? "_guard_rshift" : op == "Div" ? "_guard_div"
           : op == "MatMult" ? "_guard_matmul" : nullptr;
}

const char* comparison_text(std::string_view op) {
    return op == "Lt" ? "<" : op == "LtE" ? "<=" : op == "Eq" ? "==" : op == "NotEq" ? "!=" : op == "Gt" ? ">"
           : op == "GtE" ? ">=" : nullptr;
}

const char* unary_guard_helper(std::string_view op) {
    return op == "USub" ? "_guard_neg" : op == "UAdd" ? "_guard_pos" : op == "Invert" ? "_guard_invert" : nullptr;
}

namespace {

// The vectorised forms that read their arguments' values by their own kinds,
// as each row reads them: those giving texts (a value's text) and those of any
// value giving no value of their own (its type, whether it is a flag, ...).
std::unordered_set<std::string> forms_reading_kinds() {
    std::unordered_set<std::string> out;
    for (py::handle row : tc::attr(library(), "arr_fn")) {
        const std::string result(tc::utf8(row[py::int_(7)]));
        bool any = false;
        for (py::handle param : row[py::int_(6)]) any = any || tc::utf8(param[py::int_(1)]).find("Any") != std::string_view::npos;
        if (result == "Text" || (any && result != "Any")) {
            out.insert("trv_" + lower_name(tc::utf8(row[py::int_(1)])) + "_fast");
        }
    }
    return out;
}

// The vectorised forms and powers called below the formula's top (`top`:
// `node` is the formula's own result) are called through
// TableCraftC2._inner_form: a result that another form or an operator takes
// holds its missing texts, and a power its real rows beside complex ones, as
// each row gives them. Below a form that reads its values by their kinds (`read`: at
// any depth, through operators and other forms), through _inner_values_form:
// their values are each row's own kinds of number (see text::values_read).
py::object mark_inner_forms(py::handle ast, py::handle node, bool top, bool read,
                            const std::unordered_set<std::string>& reading) {
    if (!py::isinstance(node, tc::attr(ast, "AST"))) return py::reinterpret_borrow<py::object>(node);
    const bool call = std::string_view(Py_TYPE(node.ptr())->tp_name) == "Call";
    py::object func = call ? tc::attr(node, "func") : py::object();
    const bool attribute = call && std::string_view(Py_TYPE(func.ptr())->tp_name) == "Attribute";
    const std::string name = attribute ? std::string(tc::utf8(tc::attr(func, "attr"))) : std::string();
    const bool below_read = read || reading.count(name) > 0;
    rewrite_children(ast, node, [&](py::handle child) { return mark_inner_forms(ast, child, false, below_read, reading); });
    if (top || !attribute) return py::reinterpret_borrow<py::object>(node);
    if (!(name.starts_with("trv_") && name.ends_with("_fast")) && name != "_guard_pow") {
        return py::reinterpret_borrow<py::object>(node);
    }
    py::list args;
    args.append(func);
    for (py::handle arg : tc::attr(node, "args")) args.append(arg);
    py::object inner = guard_call(ast, node, read ? "_inner_values_form" : "_inner_form", args);
    py::setattr(inner, "keywords", tc::attr(node, "keywords"));
    return inner;
}

// The parameter names of a form after those a call never gives by keyword
// (the engine and the row count of a vectorised form), the variable-length
// tail's left out.
std::vector<std::string> named_parameters(py::handle form, size_t skip) {
    std::vector<std::string> out;
    py::object signature = tc::lookup("inspect", "signature")(form);
    py::object var_positional = tc::lookup("inspect", "Parameter").attr("VAR_POSITIONAL");
    size_t at = 0;
    for (py::handle p : tc::attr(tc::attr(signature, "parameters"), "values")()) {
        if (at++ < skip || tc::attr(p, "kind").equal(var_positional)) continue;
        out.emplace_back(tc::utf8(tc::attr(p, "name")));
    }
    return out;
}

// A formula names a function's arguments by its per-row form's parameters on
// every road: on the vectorised one each keyword becomes the vectorised
// form's parameter of the same place (MULTIPLY(col[x], n2=2) gives `col2`),
// and a keyword the per-row form has not is refused as that form refuses it.
void keywords_of_rows(py::handle ast, py::handle node) {
    if (!py::isinstance(node, tc::attr(ast, "AST"))) return;
    rewrite_children(ast, node, [&](py::handle child) {
        keywords_of_rows(ast, child);
        return py::reinterpret_borrow<py::object>(child);
    });
    if (std::string_view(Py_TYPE(node.ptr())->tp_name) != "Call") return;
    py::list keywords = tc::attr(node, "keywords");
    py::object func = tc::attr(node, "func");
    if (py::len(keywords) == 0 || std::string_view(Py_TYPE(func.ptr())->tp_name) != "Attribute") return;
    const std::string fast(tc::utf8(tc::attr(func, "attr")));
    if (!fast.starts_with("trv_") || !fast.ends_with("_fast")) return;
    const std::string row_name = fast.substr(0, fast.size() - 5);
    py::object row_form = py::getattr(library(), row_name.c_str(), py::none());
    if (row_form.is_none()) return;
    const std::vector<std::string> rows = named_parameters(row_form, 0);
    const std::vector<std::string> cols = named_parameters(py::getattr(library(), fast.c_str()), 2);
    for (py::handle keyword : keywords) {
        const std::string given(tc::utf8(tc::attr(keyword, "arg")));
        const auto at = std::find(rows.begin(), rows.end(), given);
        if (at == rows.end() || static_cast<size_t>(at - rows.begin()) >= cols.size()) {
            tc::raise(PyExc_TypeError, row_name + "() got an unexpected keyword argument '" + given + "'");
        }
        py::setattr(keyword, "arg", py::str(cols[static_cast<size_t>(at - rows.begin())]));
    }
}

}  // namespace

namespace {

// The calls of TableCraftC2._constant_text in `node` (none inside another)
// made calls of _trv_const(i), each call's own tree appended to `hoisted`.
py::object hoist_constants(py::handle ast, py::handle node, py::list& hoisted) {
    if (!py::isinstance(node, tc::attr(ast, "AST"))) return py::reinterpret_borrow<py::object>(node);
    if (std::string_view(Py_TYPE(node.ptr())->tp_name) == "Call") {
        py::object func = tc::attr(node, "func");
        if (std::string_view(Py_TYPE(func.ptr())->tp_name) == "Attribute" &&
            tc::utf8(tc::attr(func, "attr")) == "_constant_text") {
            py::object load = tc::attr(ast, "Load")();
            py::list args;
            args.append(tc::attr(ast, "Constant")(py::len(hoisted)));
            hoisted.append(node);
            py::object name = tc::attr(ast, "Name")("_trv_const", load);
            py::object call = tc::attr(ast, "Call")(name, args, py::list());
            for (py::handle made : {call, name, py::object(args[0])}) guard_place_like(made, node);
            return call;
        }
    }
    rewrite_children(ast, node, [&](py::handle child) { return hoist_constants(ast, child, hoisted); });
    return py::reinterpret_borrow<py::object>(node);
}

// Each call of a function whose value is a constant of the step in `node`, as
// the rewrite writes it (the per-row form without arguments, the vectorised
// form with the engine and the row count alone), made a read of the step's
// value of that form; `forms`: form's name -> catalogue name. A call given
// anything else stays as it is, so that its form refuses it as before.
py::object read_step_constants(py::handle ast, py::handle node, const py::dict& forms, std::vector<std::string>& frozen) {
    if (!py::isinstance(node, tc::attr(ast, "AST"))) return py::reinterpret_borrow<py::object>(node);
    rewrite_children(ast, node, [&](py::handle child) { return read_step_constants(ast, child, forms, frozen); });
    if (std::string_view(Py_TYPE(node.ptr())->tp_name) != "Call") return py::reinterpret_borrow<py::object>(node);
    py::object func = tc::attr(node, "func");
    if (std::string_view(Py_TYPE(func.ptr())->tp_name) != "Attribute") return py::reinterpret_borrow<py::object>(node);
    py::object owner = tc::attr(func, "value");
    if (std::string_view(Py_TYPE(owner.ptr())->tp_name) != "Name" || tc::utf8(tc::attr(owner, "id")) != "TableCraftC2") {
        return py::reinterpret_borrow<py::object>(node);
    }
    py::object attr = tc::attr(func, "attr");
    if (!forms.contains(attr)) return py::reinterpret_borrow<py::object>(node);
    const bool fast = tc::utf8(attr).ends_with("_fast");
    if (py::len(tc::attr(node, "args")) != (fast ? 2u : 0u) || py::len(tc::attr(node, "keywords")) != 0) {
        return py::reinterpret_borrow<py::object>(node);
    }
    const std::string name(tc::utf8(forms[attr]));
    if (std::find(frozen.begin(), frozen.end(), name) == frozen.end()) frozen.push_back(name);
    py::object load = tc::attr(ast, "Load")();
    py::object values = tc::attr(ast, "Name")(kStepValues, load);
    py::object key = tc::attr(ast, "Constant")(attr);
    py::object read = tc::attr(ast, "Subscript")(values, key, load);
    for (py::handle made : {read, values, key}) guard_place_like(made, node);
    return read;
}

// The forms of the functions whose value is a constant of the step, as the
// catalogue lists them: form's name -> catalogue name.
py::dict step_constant_forms() {
    py::dict forms;
    for (auto item : py::reinterpret_borrow<py::dict>(tc::lookup("builtins", "dict")(
             tc::attr(library(), "_step_constants")))) {
        for (py::handle form : item.second) {
            if (!form.is_none()) forms[form] = item.first;
        }
    }
    return forms;
}

void freeze_step_constants(py::handle ast, py::handle tree, std::vector<std::string>* frozen) {
    std::vector<std::string> found;
    py::setattr(tree, "body", read_step_constants(ast, tc::attr(tree, "body"), step_constant_forms(), found));
    if (frozen) *frozen = std::move(found);
}

}  // namespace

py::object compile_guarded(py::handle tree, bool vectorised, py::object* constants, std::vector<std::string>* frozen) {
    py::object ast = tc::module("ast");
    py::object compile = py::module_::import("builtins").attr("compile");
    py::object guarded = guard_node(ast, tree, vectorised);
    if (constants) *constants = py::tuple();
    if (vectorised) {
        tc::attr(library(), "_mark_constant_texts")(guarded, true);
        freeze_step_constants(ast, guarded, frozen);
        keywords_of_rows(ast, tc::attr(guarded, "body"));
        py::setattr(guarded, "body", mark_inner_forms(ast, tc::attr(guarded, "body"), true, false, forms_reading_kinds()));
    } else {
        // (the tree keeps the marks, which the size analysis reads; the code
        // reads each constant once)
        tc::attr(library(), "_mark_constant_texts")(guarded, false);
        freeze_step_constants(ast, guarded, frozen);
        if (!constants) return compile(guarded, "<formula>", "eval");
        py::list hoisted;
        py::object rows = hoist_constants(ast, tc::lookup("copy", "deepcopy")(guarded), hoisted);
        if (py::len(hoisted) > 0) {
            py::list codes;
            for (py::handle one : hoisted) {
                py::object expression = tc::attr(ast, "Expression")(one);
                codes.append(compile(expression, "<formula>", "eval"));
            }
            *constants = py::tuple(codes);
            return compile(rows, "<formula>", "eval");
        }
    }
    return compile(guarded, "<formula>", "eval");
}

py::object constant_values(py::handle codes, py::handle step) {
    static py::object* maker = new py::object(tc::source_function(
        "def _trv_constants(codes, lib, evaluate, imports, step, step_name):\n"
        "    values = {}\n"
        "    names = {'TableCraftC2': lib}\n"
        "    if step is not None:\n"
        "        names[step_name] = step\n"
        "    def _trv_const(i):\n"
        "        if i not in values:\n"
        "            values[i] = evaluate(codes[i], {'__builtins__': {'__import__': imports}}, dict(names))\n"
        "        return values[i]\n"
        "    return _trv_const\n",
        "_trv_constants", "_trv_formula_rows", "<formula>"));
    py::object builtins = py::module_::import("builtins");
    return (*maker)(codes, library(), builtins.attr("eval"), builtins.attr("__import__"), step, kStepValues);
}

void add_formula_rewriting(tc::ClassBuilder& c) {
    c.staticmethod("_convert_to_pandas_function",
                   {"engine", {"row_count", tc::Int}, {"formula_str", tc::Str}, {"use_fast", py::bool_(false)}},
                   convert_to_pandas_function,
                   "The formula validated and rewritten into an expression over TableCraftC2 and the frame "
                   "(use_fast) or the current row.");
    c.staticmethod("_all_f_has_fast", {{"formula_str", tc::Str}}, all_f_has_fast,
                   "Whether every catalogue function the formula calls has a vectorised form.");
    c.staticmethod("_validate_eval", {{"formula", tc::Str}}, [](py::handle f) { validate_eval(f); },
                   "Returns when the formula is acceptable; raises for unknown functions, unclosed column "
                   "references and refused constructs.");
    c.staticmethod("_replace_column_names_for_pandas",
                   {{"formula_str", tc::Str}, {"use_fast", py::bool_(false)}, {"remove_col_names", py::bool_(false)}},
                   replace_column_names_op,
                   "The formula with each col[NAME] turned into a frame column read (use_fast), _col_name_ "
                   "(remove_col_names) or a row value read.");
    c.staticmethod("_replace_function_names",
                   {"engine", {"row_count", tc::Int}, {"formula_str", tc::Str}, {"use_fast", py::bool_(false)}},
                   replace_function_names_op,
                   "The formula with each capital-letter call turned into a call of its TableCraftC2 form; "
                   "words inside column reads are left alone.");
    c.staticmethod("_find_f", {{"f_name", tc::Str}}, find_f, "The catalogue entry of a function name, or None.");
    c.staticmethod("_has_fast_f", {{"f_name", tc::Str}}, has_fast_f,
                   "Whether TableCraftC2 has the vectorised form of the catalogue function.");
}

}  // namespace tablecraft
