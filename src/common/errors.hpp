// Raising, argument type checks, assertions and the handled-exception scope.
#pragma once

#include "gil.hpp"

#include <string>

namespace py = pybind11;

namespace tc {

// Sets a Python exception of `type` with `msg` and throws it to the caller.
[[noreturn]] void raise(PyObject* type, const std::string& msg);
// The same with a message that is a Python text (a path that is not valid
// UTF-8 stays as the host gives it).
[[noreturn]] void raise(PyObject* type, py::handle msg);
// Raises an already built exception instance (or class).
[[noreturn]] void raise_object(py::handle exc);
// `raise type(msg) from cause`: the caught error becomes the new one's
// __cause__ (and __context__).
[[noreturn]] void raise_from(PyObject* type, const std::string& msg, py::error_already_set& cause);
[[noreturn]] void raise_from(PyObject* type, py::handle msg, py::error_already_set& cause);

// Inside a catch block at the boundary to the interpreter: the exception in
// flight becomes the pending Python error (a Python error as it was, pybind11's
// builtin exceptions as theirs, bad_alloc as MemoryError, any other standard
// exception as RuntimeError with its text); others propagate.
void set_error_from_current();

// Declared types of values that are not parameters of the call (parameters
// declare their type, see function.hpp): `value` must be exactly of `type` (no
// subclass); None passes only when `optional`. Otherwise TypeError
// "Argument '<name>' has incorrect type (expected <type>, got <type of value>)".
void check_exact(py::handle value, PyTypeObject* type, const char* name, bool optional = false);
// The same for a value of either of two exact types ("expected int or float").
void check_exact_either(py::handle value, PyTypeObject* type, PyTypeObject* other, const char* name,
                        bool optional = false);
// Same check against a class given as a Python object (e.g. another module's class).
void check_exact_class(py::handle value, py::handle cls, const char* name, bool optional = false);
// The same for an instance of `cls` or of a class derived from it.
void check_instance(py::handle value, py::handle cls, const char* name, bool optional = false);

// Whether `assert` statements run (false under `python -O`).
bool assertions_enabled();
// An assertion of the host: AssertionError (with `msg` when given) unless the
// interpreter runs with -O.
inline void host_assert(bool cond, const char* msg = nullptr) {
    if (!cond && assertions_enabled()) {
        if (msg) raise(PyExc_AssertionError, msg);
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
}

// Python truth test; propagates errors of __bool__.
bool truthy(py::handle v);

// Makes a caught exception the one being handled for the lifetime of the
// scope, so sys.exc_info(), traceback.format_exc() and logging's exc_info see
// it, as inside a Python `except` block. Restores the previous one afterwards.
class HandledScope {
public:
    explicit HandledScope(py::error_already_set& e);
    ~HandledScope();
    HandledScope(const HandledScope&) = delete;
    HandledScope& operator=(const HandledScope&) = delete;

private:
    PyObject* previous_;
};

// Whether a caught error must pass through catch-alls (KeyboardInterrupt and
// SystemExit are never absorbed).
bool must_propagate(py::error_already_set& e);

}  // namespace tc
