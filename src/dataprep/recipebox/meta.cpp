// SnippetMeta: the metadata of one snippet file, in memory only.
#include "recipebox.hpp"

namespace recipebox {
namespace {

// The platform's path separators ("/", and "\\" where that is one too).
struct Separators {
    Py_UCS4 sep = 0;
    // Zero means that the platform has no second separator.
    Py_UCS4 alt = 0;
    Separators() {
        py::str s = tc::lookup("os", "sep");
        sep = tc::chars(s).at(0);
        py::object a = tc::lookup("os", "altsep");
        if (!a.is_none()) alt = tc::chars(a).at(0);
    }
    // Without the test for zero, a null character in a path would count as a separator on
    // platforms with no alternative one.
    bool operator()(Py_UCS4 c) const { return c == sep || (alt != 0 && c == alt); }
};

// The last path component (separators at the end ignored) without its last
// extension, when that "." is neither its first nor its last character.
py::object primary_function_name(py::handle path) {
    // For "/a/b/load_data.py/" the end moves back over the last "/", the start stops after "b/",
    // and the component is "load_data.py". Its last dot is at 9, which gives "load_data". A path
    // made only of separators gives empty text.
    const Separators is_separator;
    Py_ssize_t end = tc::chars(path).length;
    const int kind = tc::chars(path).kind;
    const void* data = tc::chars(path).data;
    while (end > 0 && is_separator(PyUnicode_READ(kind, data, end - 1))) --end;
    Py_ssize_t start = end;
    while (start > 0 && !is_separator(PyUnicode_READ(kind, data, start - 1))) --start;
    py::object component = path[py::slice(start, end, 1)];
    Py_ssize_t dot = py::cast<Py_ssize_t>(component.attr("rfind")("."));
    // rfind gives -1 when there is no dot, which keeps the whole component, as do ".profile" and
    // "name.". Only the last extension goes: "a.tar.gz" gives "a.tar".
    if (dot > 0 && dot < slen(component) - 1) return component[py::slice(0, dot, 1)];
    return component;
}

// Stores the arguments as they are, without copying the params list. A None for supported_engines
// becomes a new list for each record, so records do not share one.
void init(py::handle self, py::handle snippet_path, py::handle system_snippet, py::handle category,
          py::handle short_desc, py::handle long_desc, py::handle params, py::handle worker_required,
          py::handle supported_engines, py::handle has_errors) {
    self.attr("snippet_path") = snippet_path;
    // Worked out once, here: assigning snippet_path later does not change it, whereas file_name
    // follows the new path.
    self.attr("primary_function_name") = primary_function_name(snippet_path);
    self.attr("system_snippet") = system_snippet;
    self.attr("category") = category;
    self.attr("short_desc") = short_desc;
    self.attr("long_desc") = long_desc;
    self.attr("params") = params;
    self.attr("worker_required") = worker_required;
    self.attr("supported_engines") =
        supported_engines.is_none() ? py::object(py::list()) : py::reinterpret_borrow<py::object>(supported_engines);
    self.attr("has_errors") = has_errors;
}

// Differs from primary_function_name at the edges: a path ending in a separator has an empty base
// name and gives empty text, and "name." loses its dot.
py::object get_file_name(py::handle snippet_path) {
    if (snippet_path.is_none()) return py::str("?");
    py::object base = tc::lookup("os.path", "basename")(snippet_path);
    return tc::lookup("os.path", "splitext")(base)[py::int_(0)];
}

// "load_csv_file" becomes "Load csv file". capitalize also lowers the remaining letters, so
// "load_CSV" becomes "Load csv".
py::object get_name_for_users(py::handle file_name) {
    if (slen(file_name) == 0) return py::str("?");
    return file_name.attr("replace")("_", " ").attr("capitalize")();
}

}  // namespace

void register_meta(py::module_& m) {
    tc::ClassBuilder c(m, "SnippetMeta");
    c.doc("The metadata of one snippet file.");
    py::object no = py::bool_(false);
    // The parameters stand in the order in which init takes them after self. All of those are
    // plain handles, so the compiler would not notice two that were swapped.
    c.init({{"snippet_path", tc::Str}, "system_snippet", {"category", tc::Str.or_none()},
            {"short_desc", tc::Str.or_none()}, {"long_desc", tc::Str.or_none()}, {"params", tc::List},
            tc::Param("worker_required", no), tc::opt("supported_engines", tc::List), tc::Param("has_errors", no)},
           init, "A snippet's record; the primary function's name is derived from the path.");
    c.staticmethod("get_file_name", {{"snippet_path", tc::Str.or_none()}}, get_file_name,
                   "The file name without folder and extension; \"?\" for None.");
    // Computed from snippet_path on each read, so nothing has to be kept in step.
    c.property("file_name", [](py::handle self) { return get_file_name(tc::attr(self, "snippet_path")); }, nullptr,
               "The file name of the record's path.");
    c.staticmethod("get_name_for_users", {{"file_name", tc::Str}}, get_name_for_users,
                   "The display name of a file name; \"?\" for an empty name.");
    // Builds on file_name: a None path gives "?" there, and "?" passes through unchanged; an empty
    // file name also ends as "?".
    c.property("name_for_users",
               [](py::handle self) { return get_name_for_users(tc::attr(self, "file_name")); }, nullptr,
               "The display name of the record's file.");
    c.build();
}

}  // namespace recipebox
