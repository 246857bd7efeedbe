// SnippetParam: one parameter of a snippet's primary function, with the
// naming rule of column parameters: a text parameter named "..._col" or
// "..._col_list" names a column (several for a list), and a type word at the
// end of the rest of its name tells the column type it expects.
#include "recipebox.hpp"

namespace recipebox {
namespace {

// A word counts only as the whole name or after an underscore, so "print" does not match "int". As
// no word here contains an underscore, a name can match at most one entry and the order of the
// table does not affect the result.
constexpr std::pair<const char*, const char*> kTypeWords[] = {
    {"number", "number"},   {"numeric", "number"}, {"float", "number"},   {"int", "integer"},
    {"integer", "integer"}, {"str", "text"},       {"string", "text"},    {"text", "text"},
    {"date", "datetime"},   {"time", "datetime"},  {"bool", "boolean"},   {"boolean", "boolean"},
};

bool ends_with(py::handle text, const char* suffix) { return tc::truthy(text.attr("endswith")(suffix)); }

void param_init(py::handle self, py::handle name, py::handle optional, py::handle param_type, py::handle is_list,
          py::handle default_value, py::handle enum_values, py::handle docs) {
    self.attr("name") = name;
    self.attr("optional") = optional;
    self.attr("param_type") = param_type;
    self.attr("is_list") = is_list;
    self.attr("default_value") = default_value;
    self.attr("enum_values") = enum_values;
    self.attr("docs") = docs;
}

// The type is tested first, so a parameter with no type, or with one not equal to "str", is never
// a column, whatever its name. The comparison is by value, not identity.
bool is_column(py::handle self) {
    py::object type = tc::attr(self, "param_type");
    if (type.is_none() || !type.equal(py::str("str"))) return false;
    py::object name = tc::attr(self, "name");
    return ends_with(name, "_col") || ends_with(name, "_col_list");
}

// (matched, column name, column type or None) for one type word.
py::tuple col_name_and_type(py::handle col_name, py::handle suffix, py::handle col_type) {
    // The underscore is part of what is cut off. For "order_date" and the word "date" the tail
    // "_date" has 5 characters, so 10 - 5 = 5 are kept and the result is "order datetime": the
    // column type is put in place of the word, not the word itself.
    py::str tail = py::str("_") + py::reinterpret_borrow<py::object>(suffix);
    if (tc::truthy(col_name.attr("endswith")(tail))) {
        Py_ssize_t keep = slen(col_name) - slen(tail);
        py::object renamed = py::object(col_name[py::slice(0, keep, 1)]) + py::str(" ") + py::reinterpret_borrow<py::object>(col_type);
        return py::make_tuple(true, renamed, col_type);
    }
    // A name that is nothing but the type word has no front part to keep, so the type becomes the
    // whole name: "date" gives "datetime".
    if (py::reinterpret_borrow<py::object>(col_name).equal(suffix)) return py::make_tuple(true, col_type, col_type);
    return py::make_tuple(false, col_name, py::none());
}

// Both results are None unless the parameter is a column. Example: "order_date_col_list" loses its
// 9-character ending, "order_date" matches the word "date", and the result is ("order datetime",
// "datetime").
py::tuple column_name_and_type(py::handle self) {
    if (!is_column(self)) return py::make_tuple(py::none(), py::none());
    py::object name = tc::attr(self, "name");
    // The cuts are the lengths of "_col_list" (9) and "_col" (4). is_column has already made sure
    // that the name has one of these endings, so the slice removes exactly that ending.
    Py_ssize_t cut = ends_with(name, "_col_list") ? 9 : 4;
    py::object col_name = name[py::slice(0, slen(name) - cut, 1)];
    for (const auto& [word, type] : kTypeWords) {
        py::tuple r = col_name_and_type(col_name, py::str(word), py::str(type));
        if (tc::truthy(r[0])) return py::make_tuple(r[1], r[2]);
    }
    // Without a type word the name keeps its underscores: "home_town_col" gives "home_town".
    // name_for_users replaces them later, but user_friendly_column_name returns them as they are.
    return py::make_tuple(col_name, py::none());
}

py::object name_for_users(py::handle self) {
    py::object text;
    if (is_column(self)) {
        py::object col_name = column_name_and_type(self)[0];
        // A parameter named just "_col" or "_col_list" leaves an empty column name, which is what
        // this assertion guards against.
        tc::host_assert(tc::truthy(col_name));
        text = col_name + py::str(" column");
        // The plural follows the is_list flag and not the "_col_list" ending, so the two are
        // independent here.
        if (tc::truthy(tc::attr(self, "is_list"))) text = text + py::str("s");
    } else {
        text = tc::attr(self, "name");
    }
    // capitalize also lowers every letter after the first, so "max_ROWS" is shown as "Max rows".
    return text.attr("replace")("_", " ").attr("capitalize")();
}

py::object label_text(py::handle self) {
    // The name is read through the Python property, so the label is built from whatever
    // name_for_users gives: a required "max_rows" becomes "* Max rows:" and an optional one "Max
    // rows:".
    py::str mark(tc::truthy(tc::attr(self, "optional")) ? "" : "* ");
    return mark + tc::attr(self, "name_for_users") + py::str(":");
}

}  // namespace

void register_param(py::module_& m) {
    tc::ClassBuilder c(m, "SnippetParam");
    c.doc("One parameter of a snippet's primary function (the leading df excepted).");
    c.init({{"name", tc::Str}, "optional", "param_type", "is_list", "default_value", "enum_values", "docs"},
           param_init, "A parameter with its name, optionality, type text, list flag, default, choices and documentation.");
    // The properties have no setter and are worked out at each read, so they follow later changes
    // to name, param_type, is_list or optional.
    c.property("name_for_users", name_for_users, nullptr, "The parameter's display name.");
    c.property("label_text", label_text, nullptr, "The display name as a form label, marked \"* \" when required.");
    c.property("is_column", [](py::handle self) -> py::object { return py::bool_(is_column(self)); }, nullptr,
               "Whether the parameter names a column: a text parameter ending in _col or _col_list.");
    c.property("actual_column_type", [](py::handle self) -> py::object { return column_name_and_type(self)[1]; },
               nullptr, "The column type a column parameter expects, or None.");
    c.property("user_friendly_column_name",
               [](py::handle self) -> py::object { return column_name_and_type(self)[0]; }, nullptr,
               "The readable column name of a column parameter, or None.");
    c.method("_get_user_friendly_colum_name_and_type", {},
             [](py::handle self) -> py::object { return column_name_and_type(self); },
             "(readable column name or None, column type or None).");
    // This is the name Python gives to a private __get_col_name_and_type written inside a class
    // SnippetParam. Python applies that rule only when it compiles source text, so the full form
    // has to be spelled out here.
    c.method("_SnippetParam__get_col_name_and_type", {{"col_name", tc::Str}, {"suffix", tc::Str}, {"col_type", tc::Str}},
             [](py::handle, py::handle col_name, py::handle suffix, py::handle col_type) -> py::object {
                 return col_name_and_type(col_name, suffix, col_type);
             },
             "(matched, column name, column type or None) for one type word.");
    c.build();
}

}  // namespace recipebox
