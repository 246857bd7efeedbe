// The static text utilities of Step. They work on text alone, with the host's
// own line splitting and whitespace rules.
#include "steps.hpp"

namespace steps {

py::object remove_code_comments(py::handle code) {
    py::str out("");
    py::list kept;
    for (py::handle line : py::reinterpret_borrow<py::object>(code).attr("splitlines")()) {
        py::object stripped = line.attr("lstrip")();
        if (tc::truthy(stripped.attr("startswith")("#"))) continue;
        Py_ssize_t hash = py::cast<Py_ssize_t>(stripped.attr("find")("#"));
        if (hash >= 0) stripped = stripped[py::slice(0, hash, 1)];
        kept.append(stripped);
        kept.append(py::str("\n"));
    }
    return out.attr("join")(kept);
}

py::object get_developer_friendly_type(py::handle data_type) {
    static const std::pair<const char*, const char*> kNames[] = {
        {"Text", "String"}, {"Decimal", "Double"}, {"Date Time", "DateTime"}};
    for (const auto& [shown, in_code] : kNames) {
        if (tc::text_equal(data_type, py::str(shown))) return py::str(in_code);
    }
    return py::reinterpret_borrow<py::object>(data_type);
}

py::object rename_col_for_spark(py::handle col_name) {
    // The name itself is asked (no conversion first): a number raises the
    // host's AttributeError.
    if (tc::truthy(col_name.attr("startswith")("Unnamed: "))) {
        return tc::to_text(col_name).attr("replace")("Unnamed: ", "_c");
    }
    return py::reinterpret_borrow<py::object>(col_name);
}

}  // namespace steps
