// Filter step: the user's condition (col[NAME] references, BLANK tests, text
// tests written as column methods) becomes a query text of the frame's engine
// and keeps the matching rows.
//
// Filters come from saved worksheets, so the query text is checked against a
// whitelist before the frame library sees it: comparisons, boolean and
// arithmetic operators, `not`, columns, constants, lists of constants and the
// column methods isnull, notnull, str.startswith, str.endswith, str.contains
// and str.len. "@" (the query language's access to the caller's variables)
// and names with "__" are refused.
#include "formula.hpp"

#include <unordered_set>

namespace tablecraft {
namespace {

py::str replace_all(py::str text, const char* find, const char* by) {
    return py::reinterpret_steal<py::str>(tc::attr(text, "replace")(find, by).release());
}

py::object replace_str_index(py::handle text, py::handle index, py::handle replacement) {
    py::str s = tc::to_text(text);
    py::object builtins = py::module_::import("builtins");
    py::object i = py::reinterpret_borrow<py::object>(index);
    py::object before = get_item(s, builtins.attr("slice")(py::none(), i));
    py::object after = get_item(s, builtins.attr("slice")(i + py::int_(1), py::none()));
    return before + tc::to_text(replacement) + after;
}

py::str to_query(py::handle filter_str, bool plain_columns) {
    py::str text = tc::to_text(filter_str);
    text = replace_all(text, "==  BLANK", "== BLANK");
    text = replace_all(text, "!=  BLANK", "!= BLANK");
    text = replace_all(text, "== BLANK", ".isnull()");
    text = replace_all(text, "!= BLANK", ".notnull()");
    text = replace_all(text, ".startswith(", ".str.startswith(na=False, pat=");
    text = replace_all(text, ".endswith(", ".str.endswith(na=False, pat=");
    text = replace_all(text, ".contains(", ".str.contains(na=False, pat=");
    text = replace_all(text, "\n", "  ");
    text = py::reinterpret_steal<py::str>(tc::attr(text, "lstrip")().release());
    py::str marker(plain_columns ? "" : "`");
    py::object runner = runner_class();
    while (true) {
        py::ssize_t open = py::cast<py::ssize_t>(tc::attr(text, "find")("col["));
        if (open < 0) break;
        py::ssize_t close = py::cast<py::ssize_t>(tc::attr(text, "find")("]", open + 4));
        if (close < 0) tc::raise(PyExc_AttributeError, "Formula does not have closing ] for col[");
        text = tc::to_text(tc::attr(runner, "_replace_str_index")(text, py::int_(close), marker));
        text = py::reinterpret_steal<py::str>(tc::attr(text, "replace")("col[", marker, 1).release());
    }
    return text;
}

bool is_plain_engine(py::handle engine) { return is_engine(engine, "RAPIDS") || is_engine(engine, "RAPIDS_DASK"); }

py::object convert_filter_to_query(py::handle filter_str, py::handle engine) {
    return to_query(filter_str, is_plain_engine(engine));
}

// ---- the whitelist ----------------------------------------------------------

[[noreturn]] void refuse_dunder() {
    tc::raise(PyExc_RuntimeError, "Accessing private members with __ is not supported");
}

// Back-ticked columns become plain placeholder names (as the query language
// itself does); "@" outside quotes and back-ticks is refused.
std::string without_backticks(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    int columns = 0;
    while (i < s.size()) {
        char ch = s[i];
        if (ch == '\'' || ch == '"') {
            size_t j = i + 1;
            while (j < s.size() && s[j] != ch) j += (s[j] == '\\') ? 2 : 1;
            j = std::min(j + 1, s.size());
            out.append(s.substr(i, j - i));
            i = j;
        } else if (ch == '`') {
            size_t j = s.find('`', i + 1);
            if (j == std::string_view::npos) j = s.size();
            out.append(" _trv_column_").append(std::to_string(columns++)).append(" ");
            i = std::min(j + 1, s.size());
        } else {
            if (ch == '@') tc::raise(PyExc_RuntimeError, "Using @ in filters is not supported");
            if (ch == '_' && i + 1 < s.size() && s[i + 1] == '_') refuse_dunder();
            out.push_back(ch);
            ++i;
        }
    }
    return out;
}

struct FilterCheck {
    std::string kind(py::handle node) {
        return std::string(tc::utf8(tc::attr(py::type::handle_of(node), "__name__")));
    }
    [[noreturn]] void refuse(py::handle node) {
        py::str what = tc::attr(py::type::handle_of(node), "__name__");
        tc::raise(PyExc_RuntimeError, py::str("This filter element is not supported: ") + what);
    }
    void name_text(py::handle text) {
        if (tc::utf8(text).find("__") != std::string_view::npos) refuse_dunder();
    }
    void each(py::handle seq) {
        for (py::handle item : seq) expr(item);
    }
    bool column(py::handle node) {
        if (kind(node) != "Name") return false;
        name_text(tc::attr(node, "id"));
        return true;
    }
    void constant_args(py::handle node) {
        for (py::handle arg : tc::attr(node, "args")) literal(arg);
        for (py::handle keyword : tc::attr(node, "keywords")) {
            py::object arg = tc::attr(keyword, "arg");
            if (arg.is_none()) refuse(keyword);
            name_text(arg);
            literal(tc::attr(keyword, "value"));
        }
    }
    void literal(py::handle node) {
        std::string k = kind(node);
        if (k == "Constant") return;
        if (k == "Tuple" || k == "List") {
            for (py::handle item : tc::attr(node, "elts")) literal(item);
            return;
        }
        refuse(node);
    }
    void call(py::handle node) {
        py::object func = tc::attr(node, "func");
        if (kind(func) != "Attribute") refuse(node);
        std::string attr(tc::utf8(tc::attr(func, "attr")));
        name_text(tc::attr(func, "attr"));
        py::object owner = tc::attr(func, "value");
        if (attr == "isnull" || attr == "notnull") {
            if (!column(owner) || py::len(tc::attr(node, "args")) || py::len(tc::attr(node, "keywords"))) refuse(node);
            return;
        }
        static const std::unordered_set<std::string> text_methods{"startswith", "endswith", "contains", "len"};
        if (!text_methods.count(attr) || kind(owner) != "Attribute" ||
            tc::utf8(tc::attr(owner, "attr")) != "str" || !column(tc::attr(owner, "value"))) {
            refuse(node);
        }
        constant_args(node);
    }
    void expr(py::handle node) {
        std::string k = kind(node);
        if (k == "Constant") return;
        if (column(node)) return;
        if (k == "BoolOp") {
            each(tc::attr(node, "values"));
        } else if (k == "BinOp") {
            static const std::unordered_set<std::string> ops{"Add", "Sub", "Mult", "Div", "FloorDiv", "Mod",
                                                             "Pow", "BitAnd", "BitOr", "BitXor"};
            if (!ops.count(kind(tc::attr(node, "op")))) refuse(tc::attr(node, "op"));
            expr(tc::attr(node, "left"));
            expr(tc::attr(node, "right"));
            fold_constants(node);
        } else if (k == "UnaryOp") {
            expr(tc::attr(node, "operand"));
        } else if (k == "Compare") {
            expr(tc::attr(node, "left"));
            each(tc::attr(node, "comparators"));
        } else if (k == "Tuple" || k == "List") {
            each(tc::attr(node, "elts"));
        } else if (k == "Call") {
            call(node);
        } else {
            refuse(node);
        }
    }
};

void check_query(py::handle query_with_backticks) {
    // In parentheses, so leading blanks and line breaks parse as the query
    // language reads them; text that does not parse is refused here.
    std::string text = "(" + without_backticks(tc::utf8(query_with_backticks)) + "\n)";
    py::object tree = tc::attr(tc::module("ast"), "parse")(tc::make_text(text), "<filter>", "eval");
    FilterCheck{}.expr(tc::attr(tree, "body"));
}

py::object run_filter(py::handle df, py::handle step) {
    py::object filter_str = get_param(params_of(step), "FILTER_EXPRESSION");
    py::object engine = engine_of(df);
    py::object runner = runner_class();
    py::str query = tc::to_text(tc::attr(runner, "_convert_filter_to_query")(filter_str, engine));
    check_query(is_plain_engine(engine) ? to_query(filter_str, false) : query);
    if (tc::truthy(query.attr("__contains__")(".str."))) {
        return tc::attr(df, "query")(query, py::arg("engine") = "python");
    }
    return tc::attr(df, "query")(query);
}

}  // namespace

void add_filter_step(tc::ClassBuilder& c) {
    c.staticmethod("_step_run_filter", {"df", "step"}, run_filter,
                   "The rows of the frame for which FILTER_EXPRESSION holds, as a frame of the same engine.");
    c.staticmethod("_convert_filter_to_query", {{"filter_str", tc::Str}, "engine"}, convert_filter_to_query,
                   "The query text of a filter for an engine: BLANK tests, text tests and col[NAME] "
                   "references rewritten.");
    c.staticmethod("_replace_str_index", {"text", {"index", py::int_(0)}, {"replacement", py::str("")}},
                   replace_str_index, "The text with the character at `index` replaced by `replacement`.");
}

}  // namespace tablecraft
