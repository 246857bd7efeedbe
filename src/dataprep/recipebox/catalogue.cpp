// The snippet catalogue of a folder tree: one category per sub-folder of the
// root (an ordering prefix of digits and "_" is dropped from its name), the
// ".py" files directly inside each, and the sharing-friendly form of a
// snippet's path.
#include "recipebox.hpp"

namespace recipebox {
namespace {

py::object path_fn(const char* name) { return tc::lookup("os.path", name); }

}  // namespace

py::object generate_snippets_for_root_dir(py::handle cls, py::handle snippet_root_dir, py::handle system_snippet) {
    py::list names = tc::lookup("os", "listdir")(snippet_root_dir);
    names.attr("sort")();
    py::list out;
    for (py::handle name : names) {
        if (tc::truthy(name.attr("startswith")("."))) continue;
        py::object folder = path_fn("join")(snippet_root_dir, name);
        if (!tc::truthy(path_fn("isdir")(folder))) continue;
        py::object category = cls.attr("get_category_name")(name);
        py::object records = cls.attr("generate_snippets_for_dir")(folder, system_snippet, category);
        out.append(py::make_tuple(category, records));
    }
    return out;
}

py::object generate_snippets_for_dir(py::handle cls, py::handle snippet_dir_path, py::handle system_snippet,
                                     py::handle category) {
    py::list records;
    py::object names;
    try {
        names = tc::lookup("os", "listdir")(snippet_dir_path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return records;  // missing, not a folder or not listable: no entries
    }
    py::object matches = tc::lookup("fnmatch", "fnmatch");
    for (py::handle name : names) {
        if (!tc::truthy(matches(name, "*.py"))) continue;
        py::object path = path_fn("join")(snippet_dir_path, name);
        try {
            // regular files only (or links to them): a pipe or a device named
            // like a snippet must not block or flood the catalogue
            py::object code = tc::read_regular_text_file(path);
            py::object shared = cls.attr("get_snippet_sharing_friendly_path")(tc::to_text(path));
            records.append(cls.attr("get_snippet_meta")(py::arg("snippet_path") = shared, py::arg("code_block") = code,
                                                        py::arg("system_snippet") = system_snippet,
                                                        py::arg("category") = category));
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
            tc::HandledScope scope(e);
            tc::log(tc::attr(cls, "logger"), "error", py::str("Could not get snippet code for ") + tc::to_text(path),
                    true);
        }
    }
    return records;
}

py::object get_category_name(py::handle, py::handle snippet_dir) {
    py::object name = py::reinterpret_borrow<py::object>(snippet_dir);
    Py_ssize_t cut = py::cast<Py_ssize_t>(name.attr("find")("_"));
    if (cut > 0 && tc::truthy(name[py::slice(0, cut, 1)].attr("isnumeric")())) {
        name = name[py::slice(cut + 1, PY_SSIZE_T_MAX, 1)];
    }
    name = name.attr("replace")("_", " ");
    if (!name.equal(name.attr("upper")())) {
        name = name[py::slice(0, 1, 1)].attr("upper")() + name[py::slice(1, PY_SSIZE_T_MAX, 1)].attr("lower")();
    }
    return name;
}

// The path with the home folder written "~" (only where the path begins with
// the home folder followed by a separator or its end) and "/" as separator.
// A home folder that is the file-system root is left as it is.
py::object get_snippet_sharing_friendly_path(py::handle snippet_path) {
    py::object path = py::reinterpret_borrow<py::object>(snippet_path);
    py::object sep = tc::lookup("os", "sep");
    py::object alt = tc::lookup("os", "altsep");
    py::object seps = alt.is_none() ? sep : sep + alt;
    py::object home = tc::to_text(path_fn("expanduser")("~")).attr("rstrip")(seps);
    const Py_ssize_t n = slen(home);
    if (n > 0 && tc::truthy(path.attr("startswith")(home))) {
        py::object rest = path[py::slice(n, PY_SSIZE_T_MAX, 1)];
        if (slen(rest) == 0 || seps.contains(rest[py::slice(0, 1, 1)])) path = py::str("~") + rest;
    }
    return path.attr("replace")("\\", "/");
}

}  // namespace recipebox
