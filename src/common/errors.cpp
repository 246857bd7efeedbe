/*
 * Carries errors between C++ and the interpreter. The raising helpers set the pending Python error
 * and throw py::error_already_set, which takes it over; set_error_from_current makes a C++
 * exception pending again at the boundary. The type checks return silently on a match and
 * otherwise reach one shared TypeError text through wrong_type. HandledScope swaps the
 * interpreter's handled exception, so nested scopes must end in reverse order.
 */
#include "errors.hpp"

#include <cstdio>
#include <exception>
#include <new>
#include <string>

namespace tc {

void raise(PyObject* type, const std::string& msg) {
    PyErr_SetString(type, msg.c_str());
    throw py::error_already_set();
}

// An instance goes out under its own type; a class is set without a value, so Python builds it
// with no arguments.
void raise_object(py::handle exc) {
    if (PyExceptionInstance_Check(exc.ptr())) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    } else {
        PyErr_SetNone(exc.ptr());
    }
    throw py::error_already_set();
}

void raise(PyObject* type, py::handle msg) {
    raise_object(py::handle(type)(msg));
}

void raise_from(PyObject* type, py::handle msg, py::error_already_set& cause) {
    py::object exc = py::handle(type)(msg);
    py::object c = cause.value();
    if (c) {
        // Each setter takes over one reference, so both get a fresh one while c keeps its own.
        PyException_SetCause(exc.ptr(), c.inc_ref().ptr());    // steals
        PyException_SetContext(exc.ptr(), c.inc_ref().ptr());  // steals
    }
    raise_object(exc);
}

void raise_from(PyObject* type, const std::string& msg, py::error_already_set& cause) {
    raise_from(type, py::str(msg), cause);
}

// The bare throw ends the process when no exception is in flight. The std::exception handler must
// stay last: the types above it derive from it and would all become RuntimeError.
void set_error_from_current() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
}

namespace {
// A type as the host names it ("DataFrame"), or with its module when the other
// type of the message has the same name, so a message never reads "expected
// DataFrame, got DataFrame".
std::string type_label(PyTypeObject* type, PyTypeObject* other) {
    std::string name = type->tp_name;
    // Differing names, or one and the same type, need no module to tell them apart.
    if (!other || name != other->tp_name || type == other) return name;
    py::handle cls(reinterpret_cast<PyObject*>(type));
    py::object module = py::getattr(cls, "__module__", py::none());
    py::object qualname = py::getattr(cls, "__qualname__", py::none());
    if (!PyUnicode_Check(module.ptr()) || !PyUnicode_Check(qualname.ptr())) return name;
    return std::string(py::str(module)) + "." + std::string(py::str(qualname));
}

[[noreturn]] void wrong_type_text(const char* name, const std::string& expected, const std::string& got) {
    char buf[700];
    // Each part is cut at 200 bytes, so the text takes at most 48 + 3 * 200 = 648 bytes, within
    // the 700.
    std::snprintf(buf, sizeof buf, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                  name, expected.c_str(), got.c_str());
    raise(PyExc_TypeError, buf);
}

[[noreturn]] void wrong_type(py::handle value, const std::string& expected, const char* name) {
    wrong_type_text(name, expected, Py_TYPE(value.ptr())->tp_name);
}

[[noreturn]] void wrong_type(py::handle value, PyTypeObject* expected, const char* name) {
    PyTypeObject* got = Py_TYPE(value.ptr());
    wrong_type_text(name, type_label(expected, got), type_label(got, expected));
}
}  // namespace

void check_exact(py::handle value, PyTypeObject* type, const char* name, bool optional) {
    // A subclass fails too: True checked against int gives "expected int, got bool".
    if (Py_IS_TYPE(value.ptr(), type)) return;
    if (optional && value.is_none()) return;
    wrong_type(value, type, name);
}

void check_exact_either(py::handle value, PyTypeObject* type, PyTypeObject* other, const char* name, bool optional) {
    if (Py_IS_TYPE(value.ptr(), type) || Py_IS_TYPE(value.ptr(), other)) return;
    if (optional && value.is_none()) return;
    std::string expected = std::string(type->tp_name) + " or " + other->tp_name;
    wrong_type(value, expected, name);
}

void check_instance(py::handle value, py::handle cls, const char* name, bool optional) {
    if (optional && value.is_none()) return;
    // A class's own __instancecheck__ may raise, which gives -1. cls must be a single class, not a
    // tuple as isinstance allows, because a mismatch casts it to a type for the message.
    int r = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    if (r == 0) wrong_type(value, reinterpret_cast<PyTypeObject*>(cls.ptr()), name);
}

void check_exact_class(py::handle value, py::handle cls, const char* name, bool optional) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())) == cls.ptr()) return;
    if (optional && value.is_none()) return;
    wrong_type(value, reinterpret_cast<PyTypeObject*>(cls.ptr()), name);
}

bool assertions_enabled() {
    // sys.flags.optimize cannot change once the interpreter runs.
    static const int optimize =
        with_gil([] { return py::module_::import("sys").attr("flags").attr("optimize").cast<int>(); });
    // -O gives 1 and -OO gives 2; both turn assertions off.
    return optimize == 0;
}

bool truthy(py::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// previous_ owns the new reference returned here, null when nothing was being handled.
HandledScope::HandledScope(py::error_already_set& e) : previous_(PyErr_GetHandledException()) {
    // The caught error keeps its traceback apart from the exception object;
    // attach it, so logging's exc_info and traceback.format_exc() print it.
    PyObject* own = PyException_GetTraceback(e.value().ptr());
    if (own) {
        Py_DECREF(own);
    } else if (e.trace()) {
        PyException_SetTraceback(e.value().ptr(), e.trace().ptr());
    }
    PyErr_SetHandledException(e.value().ptr());
}

HandledScope::~HandledScope() {
    if (python_cut_off()) return;
    // This call does not take the reference over, hence the release after it; a null previous_
    // clears the handled exception.
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
}

bool must_propagate(py::error_already_set& e) {
    return e.matches(PyExc_KeyboardInterrupt) || e.matches(PyExc_SystemExit);
}

}  // namespace tc
