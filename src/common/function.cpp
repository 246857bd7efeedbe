/*
 * Builds Python builtin functions whose calls are bound and checked against a declared parameter
 * list before a C++ callable runs. make_function fills a FuncRecord and hands it to a small Python
 * object that becomes the function's `__self__`; call_entry receives that object as `self` and
 * binds the arguments from its record. Introspection reads the same record, either through getters
 * on that object or through find_record. annotate must be given the builtin itself, because the
 * forwarder it returns is a plain Python function with no record behind it.
 */
#include "function.hpp"

#include "errors.hpp"
#include "runtime.hpp"

#include <pybind11/eval.h>

#include <stdexcept>

#include <memory>

namespace tc {

// names, interned, defaults and types are parallel: index i is the same parameter in each, and
// also its slot in a call. They are filled together in make_function and must stay equal in
// length.
struct FuncRecord {
    std::string qualname;
    std::string name;
    std::string doc;  // text signature + docstring
    std::vector<std::string> names;
    std::vector<py::object> interned;  // parameter names as interned str
    std::vector<py::object> defaults;  // null: required
    std::vector<Type> types;
    bool typed = false;  // some parameter has a declared type
    unsigned flags = NO_FLAGS;
    py::object annotations;  // dict given by annotate(); null: none
    RawImpl impl;
    // The interpreter keeps a pointer to this definition, and the definition points into name and
    // doc, so the record must not move and those two strings must not change once the function
    // exists.
    PyMethodDef def{};
};

// given_ points at an array on call_entry's stack, so an Args must not outlive its call. A
// parameter filled from its default reports false, even if the caller could have passed an equal
// value. An undeclared name throws rather than answering false, so a misspelling does not pass
// unnoticed.
bool Args::given(const char* name) const {
    for (size_t i = 0; i < rec_.names.size(); ++i) {
        if (rec_.names[i] == name) return given_[i] != 0;
    }
    throw std::logic_error(rec_.qualname + "() has no parameter '" + name + "'");
}

void Type::check(py::handle value, const std::string& param) const {
    if (unchecked_) return;
    if (exact_ && other_) {
        check_exact_either(value, exact_, other_, param.c_str(), optional_);
    } else if (exact_) {
        check_exact(value, exact_, param.c_str(), optional_);
    } else if (module_) {
        // None is accepted before the lookup, so an optional parameter left as None does not need
        // its class to be resolvable.
        if (unchecked_ || (optional_ && value.is_none())) return;
        if (derived_) {
            check_instance(value, lookup(module_, name_), param.c_str());
        } else {
            check_exact_class(value, lookup(module_, name_), param.c_str());
        }
    }
}

std::string Type::annotation() const {
    std::string out;
    // Handled first so that the result reads "None" and not the type's own name, and so that an
    // optional form does not become "None | None".
    if (exact_ == Py_TYPE(Py_None)) return "None";
    if (exact_) {
        out = exact_->tp_name;
        // With both types and the optional mark set, Number.or_none() gives "int | float | None".
        if (other_) out = out + " | " + other_->tp_name;
    } else if (module_) {
        // a builtin class goes by its bare name, as a stub writes it
        out = std::string(module_) == "builtins" ? std::string(name_) : std::string(module_) + "." + name_;
    } else {
        return out;
    }
    if (optional_) out += " | None";
    return out;
}

// Builds real objects where annotation() builds text. A null result means any type, which differs
// from a result holding Python's None.
py::object Type::annotation_object(py::handle own) const {
    if (exact_ == Py_TYPE(Py_None)) return py::none();
    py::object out;
    if (exact_) {
        out = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(exact_));
        // The `|` here is Python's own operator on two classes, so the result is a union object
        // such as int | float.
        if (other_) out = out | py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(other_));
    } else if (module_) {
        if (std::string(module_) == py::str(own.attr("__name__")).cast<std::string>()) {
            if (!py::hasattr(own, name_)) {
                // the class being built, or one built after it: its name, quoted
                return py::str(std::string(name_) + (optional_ ? " | None" : ""));
            }
            out = own.attr(name_);
        } else {
            out = module(module_).attr(name_);
        }
    } else {
        return py::object();
    }
    if (optional_) out = out | py::none();
    return out;
}

[[noreturn]] void type_error(const std::string& msg) {
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    throw py::error_already_set();
}

std::string quote_list(const std::vector<std::string>& names) {
    // 'a'  /  'a' and 'b'  /  'a', 'b', and 'c'   (the interpreter's wording)
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) {
                out += " and ";
            } else {
                // For three names, i = 1 adds ", " and i = 2, the last, adds ", and ". A single
                // name gets no separator, and an empty list gives an empty string.
                out += (i + 1 == names.size()) ? ", and " : ", ";
            }
        }
        out += "'" + names[i] + "'";
    }
    return out;
}

namespace {

// Sizes the fixed arrays on call_entry's stack. make_function refuses longer parameter lists,
// which is what keeps the indexing there within bounds.
constexpr size_t kMaxParams = 48;

// The object a function is bound to: it owns the function's record and shows
// its declared parameter types to Python (`fn.__self__.declared`, a tuple of
// (name, annotation text or None)), which the type stubs are made from.
struct RecordObject {
    PyObject_HEAD
    FuncRecord* rec;
};

void record_dealloc(PyObject* o) {
    // The type is read before the object is freed, and released after, because an instance of a
    // heap type owns a reference to its type.
    PyTypeObject* type = Py_TYPE(o);
    delete reinterpret_cast<RecordObject*>(o)->rec;
    type->tp_free(o);
    Py_DECREF(type);
}

PyObject* record_declared(PyObject* o, void* /*closure*/) {
    const FuncRecord* rec = reinterpret_cast<RecordObject*>(o)->rec;
    try {
        py::tuple out(rec->names.size());
        for (size_t i = 0; i < rec->names.size(); ++i) {
            std::string ann = rec->types[i].annotation();
            out[i] = py::make_tuple(rec->interned[i], ann.empty() ? py::object(py::none()) : py::object(py::str(ann)));
        }
        return out.release().ptr();
    } catch (py::error_already_set& e) {
        // A getter reports failure by returning null with the Python error set, so the C++
        // exception is turned back into that error here.
        e.restore();
        return nullptr;
    }
}

PyObject* record_annotations(PyObject* o, void* /*closure*/) {
    const FuncRecord* rec = reinterpret_cast<RecordObject*>(o)->rec;
    if (!rec->annotations) Py_RETURN_NONE;
    // Hands out a copy, so that changing the returned dict leaves the record as it was.
    return PyDict_Copy(rec->annotations.ptr());
}

PyTypeObject* record_type() {
    // Static because the type's descriptors keep pointing at this table after the type is made.
    static PyGetSetDef getset[] = {
        {"declared", record_declared, nullptr, "Declared parameters: (name, annotation or None).", nullptr},
        {"annotations", record_annotations, nullptr, "Annotations given to the function (a dict), or None.",
         nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr}};
    static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc)},
                                  {Py_tp_getset, getset},
                                  {0, nullptr}};
    static PyType_Spec spec = {"tarvenacore.FunctionRecord", sizeof(RecordObject), 0, Py_TPFLAGS_DEFAULT,
                               slots};
    static PyObject* type = PyType_FromSpec(&spec);  // one per module, for the process
    if (!type) throw py::error_already_set();
    return reinterpret_cast<PyTypeObject*>(type);
}

// The record of a function made by make_function; null for any other object.
FuncRecord* find_record(py::handle fn) {
    if (!PyCFunction_Check(fn.ptr())) return nullptr;
    PyObject* self = PyCFunction_GET_SELF(fn.ptr());
    // Other builtins also have a `__self__`, often a module, so the exact type is compared before
    // the cast to RecordObject.
    if (!self || Py_TYPE(self) != record_type()) return nullptr;
    return reinterpret_cast<RecordObject*>(self)->rec;
}

// Parameters without a default set the lower bound. For f(a, b=1) called with three values, min is
// 1 and max is 2: "f() takes from 1 to 2 positional arguments but 3 were given". With no defaults
// the bounds meet and a single number is shown.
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

// Gives the "=value" part of the text signature: an empty string for a required parameter, "=None"
// for a None default. Only the text is shortened to "..."; the stored default is not affected.
std::string default_text(const py::object& d) {
    if (!d) return "";
    try {
        py::str text = py::repr(d);
        // inspect reads a text signature back as literals: a default it cannot
        // read (an enumeration member, any other object) would make the whole
        // signature unreadable, so it is written "...".
        literal_python(text);
        std::string out = "=";
        out += text.cast<std::string>();
        return out;
    } catch (py::error_already_set& e) {
        if (must_propagate(e)) throw;
        return "=...";
    }
}

// Binds in the order Python does: positionals, keywords, defaults, then the missing-argument
// error, then type checks, then the implementation. slots holds borrowed references: the caller
// keeps the arguments alive for the call, and the record keeps the defaults alive. Failures leave
// as a null return with a Python error set.
PyObject* call_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                     PyObject* kwnames) {
    // the process's end looks at the calls in flight (gil.hpp, arm_exit)
    tc::gil::NativeCall in_flight;
    FuncRecord* rec = reinterpret_cast<RecordObject*>(self)->rec;
    const size_t nparams = rec->names.size();
    const size_t nargs = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
    PyObject* slots[kMaxParams] = {nullptr};
    unsigned char given[kMaxParams] = {0};
    try {
        Args a(*rec, given);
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
            // With two parameters and five positionals, args[2] to args[4] become items 0 to 2.
            // The tuple takes over one reference per item, hence the increment before each store.
            for (size_t i = nparams; i < nargs; ++i) {
                Py_INCREF(args[i]);
                PyTuple_SET_ITEM(a.varargs.ptr(), static_cast<Py_ssize_t>(i - nparams), args[i]);
            }
        }
        if (kwnames) {
            const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
            for (Py_ssize_t k = 0; k < nkw; ++k) {
                PyObject* key = PyTuple_GET_ITEM(kwnames, k);
                // Keyword values follow the positionals in the same array, in the order of
                // kwnames.
                PyObject* value = args[nargs + static_cast<size_t>(k)];
                size_t idx = nparams;
                for (size_t i = 0; i < nparams; ++i) {
                    // Identity is tried over the whole list first, since keyword names written in
                    // source are normally interned. The comparison by value below catches names
                    // built at run time, such as keys of an unpacked dict.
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
                // Catches f(1, a=2), where the positional value has already filled a.
                if (given[idx]) {
                    type_error(rec->qualname + "() got multiple values for argument '" +
                               rec->names[idx] + "'");
                }
                slots[idx] = value;
                given[idx] = 1;
            }
        }
        // Ensures an implementation declared with these flags finds an empty dict or tuple, not a
        // null handle, when there were no extras.
        if ((rec->flags & VAR_KW) && !a.varkw) a.varkw = py::dict();
        if ((rec->flags & VAR_ARGS) && !a.varargs) a.varargs = py::tuple();
        std::vector<std::string> missing;
        for (size_t i = 0; i < nparams; ++i) {
            if (given[i]) continue;
            // Tests for a null handle, not Python truth, so defaults such as None, 0 or False
            // count as defaults. given stays 0 here, which Args::given and the type checks rely
            // on.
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
        if (rec->typed) {
            for (size_t i = 0; i < nparams; ++i) {
                // Defaults are not checked, so a parameter may have a default outside its declared
                // type.
                if (given[i] && rec->types[i].is_checked()) rec->types[i].check(slots[i], rec->names[i]);
            }
        }
        py::object result = rec->impl(slots, a);
        if (!result) return py::none().release().ptr();
        return result.release().ptr();
    } catch (abi::__forced_unwind&) {
        // Thread cancellation unwinds the stack with this exception, and the C++ runtime aborts
        // the process if a handler swallows it, so it must be rethrown ahead of the catch-all.
        throw;
    } catch (...) {
        tc::set_error_from_current();
    }
    return nullptr;
}

}  // namespace

// Checks the declaration, copies it into a record while composing the text signature, then ties
// the record's lifetime to the returned function. The arity counts self or cls, so methods must
// declare that parameter too.
py::object make_function(const std::string& module, const std::string& qualname,
                         const std::string& name, std::vector<Param> params, Impl impl,
                         const std::string& doc, unsigned flags) {
    if (params.size() > kMaxParams) throw std::length_error(qualname + ": too many parameters");
    if (!impl) throw std::logic_error(qualname + ": no implementation");
    if (impl.arity != params.size()) {
        throw std::logic_error(qualname + ": the implementation takes " + std::to_string(impl.arity) +
                               " values but " + std::to_string(params.size()) + " parameters are declared");
    }
    auto rec = std::make_unique<FuncRecord>();
    rec->qualname = qualname;
    rec->name = name;
    rec->flags = flags;
    rec->impl = std::move(impl.raw);
    std::string sig = name + "(";
    bool first = true;
    for (auto& p : params) {
        if (!first) sig += ", ";
        first = false;
        // The default is turned into text before it is moved into the record below; in the other
        // order it would be null and look required.
        sig += p.name + default_text(p.def);
        rec->names.push_back(p.name);
        PyObject* s = PyUnicode_InternFromString(p.name.c_str());
        if (!s) throw py::error_already_set();
        rec->interned.push_back(py::reinterpret_steal<py::object>(s));
        rec->defaults.push_back(std::move(p.def));
        rec->typed = rec->typed || p.type.is_checked();
        rec->types.push_back(p.type);
    }
    if (flags & VAR_ARGS) {
        // first is still true when no parameter was declared, which avoids a leading comma: both
        // flags alone give "(*args, **kwargs)".
        sig += first ? "*args" : ", *args";
        first = false;
    }
    if (flags & VAR_KW) sig += first ? "**kwargs" : ", **kwargs";
    // This marker ends a text signature. The interpreter splits the docstring here, giving
    // `__text_signature__` and a `__doc__` without it.
    sig += ")\n--\n\n";
    rec->doc = sig + doc;
    rec->def.ml_name = rec->name.c_str();
    // The flags below tell the interpreter to call with call_entry's real four-argument signature,
    // so the cast type is not the one used for the call. The two must change together.
    rec->def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(call_entry));
    rec->def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
    rec->def.ml_doc = rec->doc.c_str();

    PyTypeObject* type = record_type();
    auto* holder = PyObject_New(RecordObject, type);
    if (!holder) throw py::error_already_set();
    // Ownership passes to the holder, whose deallocation deletes the record. Nothing can throw
    // between its creation and this line, apart from the null check, so it is not destroyed with
    // rec unset.
    holder->rec = rec.release();
    auto owner = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(holder));
    py::str modname(module);
    // The function takes its own reference to owner, so the record lives as long as the function
    // or anyone holding its `__self__`.
    PyObject* fn = PyCFunction_NewEx(&holder->rec->def, owner.ptr(), modname.ptr());
    if (!fn) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(fn);
}

py::object forwarding_function(py::handle fn) {
    // Compiled once, on first use. The object is held by a pointer that is not freed, because a
    // static destructor would release it after the interpreter may have shut down.
    static py::object* make = [] {
        py::dict scope;
        py::exec(R"(
def forwarding(impl):
    def forward(*args, **kwargs):
        return impl(*args, **kwargs)
    forward.__name__ = impl.__name__
    forward.__qualname__ = impl.__qualname__
    forward.__module__ = impl.__module__
    forward.__doc__ = impl.__doc__
    forward.__wrapped__ = impl
    return forward
)",
                 scope);
        return new py::object(scope["forwarding"]);  // lives as long as the process
    }();
    py::object out = (*make)(fn);
    // a builtin's own __qualname__ names the type of its __self__ (the record)
    if (const FuncRecord* rec = find_record(fn)) out.attr("__qualname__") = py::str(rec->qualname);
    return out;
}

py::object annotate(py::handle fn, const Annotations& items) {
    FuncRecord* rec = find_record(fn);
    if (!rec) throw std::logic_error("annotate: not a function made by make_function");
    // All names are checked before anything is stored, so an unknown name leaves the record
    // unchanged.
    for (const auto& item : items) {
        bool known = item.first == "return";
        for (const auto& n : rec->names) known = known || n == item.first;
        if (!known) throw std::logic_error(rec->qualname + "() has no parameter '" + item.first + "'");
    }
    // The first entry wins if a name appears twice in items, and null means the name was not
    // annotated.
    auto find = [&items](const std::string& name) -> py::object {
        for (const auto& item : items) {
            if (item.first == name) return item.second;
        }
        return py::object();
    };
    // parameters in declaration order, then the result, as a def holds them
    py::dict ann;
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object empty = parameter.attr("empty");
    py::list params;
    for (size_t i = 0; i < rec->names.size(); ++i) {
        py::object a = find(rec->names[i]);
        if (a) ann[rec->interned[i]] = a;
        py::dict kw;
        // Uses the default object itself, so a default written as "..." in the text signature
        // appears here with its real value.
        kw["default"] = rec->defaults[i] ? rec->defaults[i] : empty;
        kw["annotation"] = a ? a : empty;
        params.append(parameter(rec->interned[i], parameter.attr("POSITIONAL_OR_KEYWORD"), **kw));
    }
    if (rec->flags & VAR_ARGS) params.append(parameter("args", parameter.attr("VAR_POSITIONAL")));
    if (rec->flags & VAR_KW) params.append(parameter("kwargs", parameter.attr("VAR_KEYWORD")));
    py::object ret = find("return");
    if (ret) ann["return"] = ret;
    // Replaces the annotations of an earlier call. The forwarder gets a copy below, so edits to
    // its `__annotations__` do not reach the record.
    rec->annotations = ann;

    py::object out = forwarding_function(fn);
    PyObject* copy = PyDict_Copy(ann.ptr());
    if (!copy) throw py::error_already_set();
    out.attr("__annotations__") = py::reinterpret_steal<py::object>(copy);
    // inspect.signature follows `__wrapped__` but stops at an object that has `__signature__`, so
    // this signature is shown instead of the builtin's unannotated one.
    out.attr("__signature__") = inspect.attr("Signature")(params, py::arg("return_annotation") = ret ? ret : empty);
    return out;
}

Annotations declared_annotations(py::handle fn, py::handle own, const Type& result) {
    Annotations out;
    const FuncRecord* rec = find_record(fn);
    if (!rec) return out;
    for (size_t i = 0; i < rec->names.size(); ++i) {
        // Parameters of any type give null and are left out. The result can be passed to annotate,
        // as its names come from the same record.
        py::object a = rec->types[i].annotation_object(own);
        if (a) out.emplace_back(rec->names[i], a);
    }
    py::object ret = result.annotation_object(own);
    if (ret || result.annotation() == "None") out.emplace_back("return", ret ? ret : py::none());
    return out;
}

void def_function(py::module_& m, const char* name, std::vector<Param> params, Impl impl,
                  const char* doc, unsigned flags) {
    std::string module = py::str(m.attr("__name__"));
    // The one name serves as attribute, `__name__` and the qualified name used in call errors.
    m.attr(name) = make_function(module, name, name, std::move(params), std::move(impl), doc, flags);
}

}  // namespace tc
