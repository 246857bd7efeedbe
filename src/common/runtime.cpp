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
        if (timeout_msg.empty()) {
            PyErr_SetNone(PyExc_TimeoutError);
            throw py::error_already_set();
        }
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

std::pair<py::object, py::object> unpack2(py::handle value) {
    if (PyTuple_CheckExact(value.ptr()) || PyList_CheckExact(value.ptr())) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(value.ptr());
        if (n == 2) {
            PyObject** items = PySequence_Fast_ITEMS(value.ptr());
            return {py::reinterpret_borrow<py::object>(items[0]),
                    py::reinterpret_borrow<py::object>(items[1])};
        }
        if (n < 2) {
            raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
        }
        raise(PyExc_ValueError, "too many values to unpack (expected 2, got " + std::to_string(n) + ")");
    }
    py::iterator it = py::iter(value);
    py::object out[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyIter_Next(it.ptr());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
        }
        out[i] = py::reinterpret_steal<py::object>(item);
    }
    PyObject* extra = PyIter_Next(it.ptr());
    if (extra) {
        Py_DECREF(extra);
        raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {out[0], out[1]};
}

py::object json_dumps(py::handle v) { return py::module_::import("json").attr("dumps")(v); }
py::object json_loads(py::handle s) { return py::module_::import("json").attr("loads")(s); }

}  // namespace tc
