// The names the snippet catalogue binds when it loads: the logging service
// and the engine enumeration of the package, and the host modules it uses.
// The code inspection service is taken only when a snippet is read.
#include "recipebox.hpp"

namespace recipebox {

void import_dependencies(py::module_& m) {
    m.attr("ast") = tc::module("ast");
    m.attr("os") = tc::module("os");
    m.attr("re") = tc::module("re");
    tc::import_names(m, {
        {"enum", "Enum"},
        {"tarvenacore.basekinds", "TRVEng"},
        {"tarvenacore.journaldesk", "Log"},
        {"tarvenacore.journaldesk", "get_logger"},
    });
}

py::object module_class(const char* name) { return tc::lookup("tarvenacore.recipebox", name); }

bool has_attr(py::handle obj, const char* name) {
    PyObject* r = PyObject_GetAttrString(obj.ptr(), name);
    if (!r) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(r);
    return true;
}

bool is_node(py::handle obj, const char* kind) {
    int r = PyObject_IsInstance(obj.ptr(), tc::lookup("ast", kind).ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

}  // namespace recipebox
