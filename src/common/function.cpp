#include "function.hpp"

#include "errors.hpp"

#include <memory>

namespace tc {
namespace {

constexpr size_t kMaxParams = 48;

struct FuncRecord {
    std::string qualname;
    std::string name;
    std::string doc;  // text signature + docstring
    std::vector<std::string> names;
    std::vector<py::object> interned;  // parameter names as interned str
    std::vector<py::object> defaults;  // null: required
    unsigned flags = NO_FLAGS;
    Impl impl;
    PyMethodDef def{};
};

const char* kCapsuleName = "tarvenacore.function";

std::string quote_list(const std::vector<std::string>& names) {
    // 'a'  /  'a' and 'b'  /  'a', 'b', and 'c'   (the interpreter's wording)
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) {
                out += " and ";
            } else {
                out += (i + 1 == names.size()) ? ", and " : ", ";
            }
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

[[noreturn]] void type_error(const std::string& msg) {
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw py::error_already_set();
}

void too_many_positional(const FuncRecord& r, size_t given) {
    size_t max = r.names.size();
    size_t min = 0;
    for (const auto& d : r.defaults) {
        if (!d) ++min;
    }
    std::string takes;
    if (min == max) {
        takes = std::to_string(max) + " positional argument" + (max == 1 ? "" : "s");
    } else {
        takes = "from " + std::to_string(min) + " to " + std::to_string(max) +
                " positional arguments";
    }
    type_error(r.qualname + "() takes " + takes + " but " + std::to_string(given) +
               (given == 1 ? " was" : " were") + " given");
}

std::string default_text(const py::object& d) {
    if (!d) return "";
    try {
        py::str text = py::repr(d);
        // inspect reads a text signature back as literals: a default it cannot
        // read (an enumeration member, any other object) would make the whole
        // signature unreadable, so it is written "...".
        py::module_::import("ast").attr("literal_eval")(text);
        std::string out = "=";
        out += text.cast<std::string>();
        return out;
    } catch (py::error_already_set& e) {
        if (must_propagate(e)) throw;
        return "=...";
    }
}

PyObject* call_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                     PyObject* kwnames) {
    auto* rec = static_cast<FuncRecord*>(PyCapsule_GetPointer(self, kCapsuleName));
    if (!rec) return nullptr;
    const size_t nparams = rec->names.size();
    const size_t nargs = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
    PyObject* slots[kMaxParams] = {nullptr};
    unsigned char given[kMaxParams] = {0};
    try {
        Args a(slots, nparams, given);
        size_t npos = nargs < nparams ? nargs : nparams;
        for (size_t i = 0; i < npos; ++i) {
            slots[i] = args[i];
            given[i] = 1;
        }
        if (nargs > nparams) {
            if (!(rec->flags & VAR_ARGS)) too_many_positional(*rec, nargs);
            a.varargs = py::reinterpret_steal<py::object>(PyTuple_New(
                static_cast<Py_ssize_t>(nargs - nparams)));
            if (!a.varargs) throw py::error_already_set();
            for (size_t i = nparams; i < nargs; ++i) {
                Py_INCREF(args[i]);
                PyTuple_SET_ITEM(a.varargs.ptr(), static_cast<Py_ssize_t>(i - nparams), args[i]);
            }
        }
        if (kwnames) {
            const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                PyObject* value = args[nargs + static_cast<size_t>(k)];
                size_t idx = nparams;
                for (size_t i = 0; i < nparams; ++i) {
                    if (key == rec->interned[i].ptr()) {
                        idx = i;
                        break;
                    }
                }
                if (idx == nparams) {
                    for (size_t i = 0; i < nparams; ++i) {
                        int eq = PyUnicode_Compare(key, rec->interned[i].ptr());
                        if (eq == 0) {
                            idx = i;
                            break;
                        }
                    }
                }
                if (idx == nparams) {
                    if (!(rec->flags & VAR_KW)) {
                        type_error(rec->qualname + "() got an unexpected keyword argument '" +
                                   py::str(key).cast<std::string>() + "'");
                    }
                    if (!a.varkw) a.varkw = py::dict();
                    if (PyDict_SetItem(a.varkw.ptr(), key, value) < 0) throw py::error_already_set();
                    continue;
                }
                if (given[idx]) {
                    type_error(rec->qualname + "() got multiple values for argument '" +
                               rec->names[idx] + "'");
                }
                slots[idx] = value;
                given[idx] = 1;
            }
        }
        if ((rec->flags & VAR_KW) && !a.varkw) a.varkw = py::dict();
        if ((rec->flags & VAR_ARGS) && !a.varargs) a.varargs = py::tuple();
        std::vector<std::string> missing;
        for (size_t i = 0; i < nparams; ++i) {
            if (given[i]) continue;
            if (rec->defaults[i]) {
                slots[i] = rec->defaults[i].ptr();
            } else {
                missing.push_back(rec->names[i]);
            }
        }
        if (!missing.empty()) {
            type_error(rec->qualname + "() missing " + std::to_string(missing.size()) +
                       " required positional argument" + (missing.size() == 1 ? "" : "s") +
                       ": " + quote_list(missing));
        }
        py::object result = rec->impl(a);
        if (!result) return py::none().release().ptr();
        return result.release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (py::builtin_exception& e) {
        e.set_error();
    } catch (std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
    return nullptr;
}

}  // namespace

py::object make_function(const std::string& module, const std::string& qualname,
                         const std::string& name, std::vector<Param> params, Impl impl,
                         const std::string& doc, unsigned flags) {
    if (params.size() > kMaxParams) throw std::length_error("too many parameters");
    auto rec = std::make_unique<FuncRecord>();
    rec->qualname = qualname;
    rec->name = name;
    rec->flags = flags;
    rec->impl = std::move(impl);
    std::string sig = name + "(";
    bool first = true;
    for (auto& p : params) {
        if (!first) sig += ", ";
        first = false;
        sig += p.name + default_text(p.def);
        rec->names.push_back(p.name);
        PyObject* s = PyUnicode_InternFromString(p.name.c_str());
        if (!s) throw py::error_already_set();
        rec->interned.push_back(py::reinterpret_steal<py::object>(s));
        rec->defaults.push_back(std::move(p.def));
    }
    if (flags & VAR_ARGS) {
        sig += first ? "*args" : ", *args";
        first = false;
    }
    if (flags & VAR_KW) sig += first ? "**kwargs" : ", **kwargs";
    sig += ")\n--\n\n";
    rec->doc = sig + doc;
    rec->def.ml_name = rec->name.c_str();
    rec->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_entry));
    rec->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    rec->def.ml_doc = rec->doc.c_str();

    PyObject* capsule = PyCapsule_New(rec.get(), kCapsuleName, [](PyObject* o) {
        delete static_cast<FuncRecord*>(PyCapsule_GetPointer(o, kCapsuleName));
    });
    if (!capsule) throw py::error_already_set();
    auto cap = py::reinterpret_steal<py::object>(capsule);
    FuncRecord* raw = rec.release();
    py::str modname(module);
    PyObject* fn = PyCFunction_NewEx(&raw->def, cap.ptr(), modname.ptr());
    if (!fn) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(fn);
}

void def_function(py::module_& m, const char* name, std::vector<Param> params, Impl impl,
                  const char* doc, unsigned flags) {
    std::string module = py::str(m.attr("__name__"));
    m.attr(name) = make_function(module, name, name, std::move(params), std::move(impl), doc, flags);
}

}  // namespace tc
