// The entry point of an extension module of the package.
//
// TC_MODULE(name, m) { ... } is PYBIND11_MODULE with one difference: an error
// raised while the module loads fails the import with that error itself (a
// FileNotFoundError stays a FileNotFoundError), not with a generic
// "ImportError: initialization failed" carrying it as its cause. C++ errors
// (a declaration that does not match its implementation) become ImportError.
#pragma once

#include "gil.hpp"

#include <exception>

#define TC_MODULE(name, variable)                                                              \
    PYBIND11_MODULE_PYINIT(name)                                                               \
    static void PYBIND11_CONCAT(tc_init_, name)(::pybind11::module_ &);                        \
    int PYBIND11_CONCAT(pybind11_exec_, name)(PyObject * pm) {                                 \
        try {                                                                                  \
            ::pybind11::detail::ensure_internals();                                            \
            ::tc::gil::arm_exit();                                                             \
            ::tc::gil::load_unwinder();                                                        \
            auto m = ::pybind11::reinterpret_borrow<::pybind11::module_>(pm);                  \
            PYBIND11_CONCAT(tc_init_, name)(m);                                                \
            return 0;                                                                          \
        } catch (::pybind11::error_already_set & e) {                                          \
            e.restore();                                                                       \
        } catch (::pybind11::builtin_exception & e) {                                          \
            e.set_error();                                                                     \
        } catch (const std::exception& e) {                                                    \
            PyErr_SetString(PyExc_ImportError, e.what());                                      \
        }                                                                                      \
        return -1;                                                                             \
    }                                                                                          \
    void PYBIND11_CONCAT(tc_init_, name)(::pybind11::module_ & (variable))
