// Naming helpers for formulas registered as Spark functions: a function name
// from the new column's name, the formula with its column references turned
// into positional arguments, and the referenced columns in argument order.
#include "formula.hpp"

#include <algorithm>

namespace tablecraft {
namespace {


// Callers use the closing position right after calling this, so it must never return:
// get_spark_eval would otherwise take the rest of the text as a name, never match it with a "]"
// added, and loop forever.
[[noreturn]] void spark_no_closing() {
    tc::raise(PyExc_AttributeError, "Formula does not have closing ] for column statement col[");
}

// Plain ranges rather than std::isalnum, which depends on the locale and is undefined for the
// negative char values that UTF-8 bytes can take.
bool ascii_alnum(char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

// Every run of characters outside [0-9a-zA-Z] becomes one "_" (on UTF-8, a
// run of non-ASCII characters is a run of non-ASCII bytes).
std::string safe_name(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // True while the last character written stands for a run, so "a - b" gives "a_b". Runs at
    // either end leave their "_" too, and an empty text stays empty.
    bool in_run = false;
    for (char ch : s) {
        if (ascii_alnum(ch)) {
            out.push_back(ch);
            in_run = false;
        } else if (!in_run) {
            out.push_back('_');
            in_run = true;
        }
    }
    return out;
}

py::object get_python_safe_name(py::handle statement) { return tc::make_text(safe_name(tc::utf8(statement))); }

// "Total Price" gives "_trv_formula_total_price". The prefix also keeps the result a valid
// identifier where the column name starts with a digit.
py::object get_spark_final_formula_name(py::handle new_column_name) {
    std::string name = safe_name(tc::utf8(new_column_name));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; });
    return tc::make_text("_trv_formula_" + name);
}

// The result is built apart from the text, so what is inserted is not searched again. `find` must
// not be empty, or the position would never advance.
void replace_every(std::string& text, const std::string& find, const std::string& by) {
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t at = text.find(find, pos);
        if (at == std::string::npos) break;
        out.append(text, pos, at - pos).append(by);
        pos = at + find.size();
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

py::object get_spark_eval(py::handle formula_str) {
    std::string text(tc::utf8(formula_str));
    size_t count = 0;
    while (true) {
        // The search restarts at the front because the last pass changed the text's length; the
        // args[i] already written hold no opening marker to find again.
        size_t open = text.find(kOpen);
        if (open == std::string::npos) break;
        size_t close = text.find(']', open);
        if (close == std::string::npos) spark_no_closing();
        std::string name = text.substr(open + kOpen.size(), close - open - kOpen.size());
        // Every use of the name goes in one pass, so a number is spent per distinct name:
        // "col[b]+col[a]+col[b]" becomes "args[0]+args[1]+args[0]". Matching the closing bracket
        // too keeps col[a] apart from col[ab].
        replace_every(text, std::string(kOpen) + name + "]", "args[" + std::to_string(count++) + "]");
    }
    return tc::make_text(text);
}

py::object get_formula_col_args(py::handle formula_str) {
    std::string_view text = tc::utf8(formula_str);
    std::vector<std::string> names;
    size_t from = 0;
    while (true) {
        size_t open = text.find(kOpen, from);
        if (open == std::string_view::npos) break;
        size_t close = text.find(']', open);
        if (close == std::string_view::npos) spark_no_closing();
        std::string name(text.substr(open + kOpen.size(), close - open - kOpen.size()));
        // A linear search keeps the order of first appearance, which the positional arguments
        // depend on: "col[b]+col[a]+col[b]" gives "b, a", in step with args[0] and args[1].
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        from = open + 1;
    }
    std::string out;
    for (const std::string& name : names) {
        if (out.empty()) out = name;
        else out.append(", ").append(name);
    }
    return tc::make_text(out);
}

}  // namespace

// One call also sets up the translation and batch steps, on the same builder.
void add_spark_naming(tc::ClassBuilder& c) {
    c.staticmethod("_get_python_safe_name", {{"statement", tc::Str}}, get_python_safe_name,
                   "The text with every run of characters outside ASCII letters and digits made one \"_\".");
    c.staticmethod("_get_spark_final_formula_name", {{"new_column_name", tc::Str}}, get_spark_final_formula_name,
                   "\"_trv_formula_\" and the lower-cased safe name of the new column.");
    c.staticmethod("_get_spark_eval", {{"formula_str", tc::Str}}, get_spark_eval,
                   "The formula with each col[NAME] replaced by args[i], i the name's position of first appearance.");
    c.staticmethod("_get_formula_col_args", {{"formula_str", tc::Str}}, get_formula_col_args,
                   "The distinct column names of the formula in order of first appearance, joined with \", \".");
    add_spark_translation(c);
    add_spark_batches(c);
}

}  // namespace tablecraft
