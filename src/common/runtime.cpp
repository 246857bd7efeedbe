#include "runtime.hpp"

#include "errors.hpp"

namespace tc {

py::object lookup(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

py::object logger(const char* channel) {
    py::module_ jd = py::module_::import("tarvenacore.journaldesk");
    return jd.attr("get_logger")(jd.attr("Log").attr(channel));
}

void log(py::handle logger, const char* level, const std::string& msg, bool exc_info) {
    logger.attr(level)(py::str(msg), py::arg("exc_info") = exc_info);
}

void print_stderr(py::tuple values) {
    py::object print = py::module_::import("builtins").attr("print");
    py::dict kw;
    kw["file"] = py::module_::import("sys").attr("stderr");
    print(*values, **kw);
}

void print_stdout(py::tuple values) {
    py::module_::import("builtins").attr("print")(*values);
}

TimedLock::TimedLock(py::handle lock, const std::string& timeout_msg, double timeout)
    : lock_(py::reinterpret_borrow<py::object>(lock)) {
    bool ok = lock_.attr("acquire")(py::arg("timeout") = timeout).cast<bool>();
    if (!ok) {
        lock_ = py::object();
        raise(PyExc_TimeoutError, timeout_msg);
    }
}

TimedLock::~TimedLock() {
    if (!lock_) return;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);  // release even while an error is pending
    PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
    if (!r) PyErr_WriteUnraisable(lock_.ptr());
    Py_XDECREF(r);
    PyErr_Restore(type, value, tb);
}

py::object new_lock() { return py::module_::import("threading").attr("Lock")(); }

std::string md5_hex(const std::string& text) {
    py::object h = py::module_::import("hashlib").attr("md5")(py::bytes(text));
    return h.attr("hexdigest")().cast<std::string>();
}

py::object md5_uuid(const std::string& text) {
    return py::module_::import("uuid").attr("UUID")(py::str(md5_hex(text)));
}

py::object json_dumps(py::handle v) { return py::module_::import("json").attr("dumps")(v); }
py::object json_loads(py::handle s) { return py::module_::import("json").attr("loads")(s); }

}  // namespace tc
