// Python callables backed by C++.
//
// A function made here is a real builtin function object with Python's own
// calling rules: parameters by position or keyword, defaults, *args and
// **kwargs, and the interpreter's usual TypeError texts for a wrong call
// ("f() got an unexpected keyword argument 'x'", ...). Its docstring carries a
// text signature, so inspect.signature() works on it.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace tc {

// One named parameter; a parameter without a default is required.
struct Param {
    std::string name;
    py::object def;  // null: required
    Param(const char* n) : name(n) {}  // NOLINT(google-explicit-constructor)
    Param(const char* n, py::object d) : name(n), def(std::move(d)) {}
};

// Shorthand for a parameter whose default is None.
inline Param opt(const char* name) { return Param(name, py::none()); }

enum CallFlags : unsigned {
    NO_FLAGS = 0,
    VAR_ARGS = 1,  // accepts *args
    VAR_KW = 2,    // accepts **kwargs
};

// The arguments of one call, bound to the declared parameters.
class Args {
public:
    Args(PyObject* const* slots, size_t n, const unsigned char* given)
        : slots_(slots), n_(n), given_(given) {}
    // Borrowed reference to the value bound to parameter i (the default when
    // the caller left it out).
    py::handle operator[](size_t i) const { return slots_[i]; }
    size_t size() const { return n_; }
    // Whether the caller passed parameter i itself.
    bool given(size_t i) const { return given_[i] != 0; }
    // Extra positional / keyword arguments: a tuple and a dict when the
    // function takes VAR_ARGS / VAR_KW, empty handles otherwise.
    py::object varargs;
    py::object varkw;

private:
    PyObject* const* slots_;
    size_t n_;
    const unsigned char* given_;
};

using Impl = std::function<py::object(Args&)>;

// A builtin function object. `qualname` is used in call errors
// ("OPResult.__init__() missing ..."), `name` is the function's __name__.
py::object make_function(const std::string& module, const std::string& qualname,
                         const std::string& name, std::vector<Param> params, Impl impl,
                         const std::string& doc = "", unsigned flags = NO_FLAGS);

// A module-level function added to `m`.
void def_function(py::module_& m, const char* name, std::vector<Param> params, Impl impl,
                  const char* doc = "", unsigned flags = NO_FLAGS);

}  // namespace tc
