/*
 * Assembles Python classes step by step: the constructor asks the metaclass for a namespace, the
 * member calls store wrapped functions or values in it, and build() calls the metaclass with the
 * result and publishes the class in the module. The kind of wrapper matters later, because
 * annotate() recognises a member by it, unwraps the function and wraps the annotated one the same
 * way. Annotations therefore come after the members they name and before build(), while
 * make_immutable works on the finished class.
 */
#include "classbuilder.hpp"

#include "errors.hpp"

#include <pybind11/eval.h>

#include <stdexcept>

namespace tc {
namespace {

// Puts the receiver in front of the declared parameters, so callers list just their own: "self"
// before {a, b} gives {self, a, b}.
std::vector<Param> with_first(const char* first, std::vector<Param> params) {
    params.insert(params.begin(), Param(first));
    return params;
}

// The function marked abstract. ABCMeta only recognises abstract members
// through an attribute that builtin functions cannot carry, so a forwarding
// function carries it.
py::object abstract_wrapper(const py::object& impl) {
    py::object forward = forwarding_function(impl);
    forward.attr("__isabstractmethod__") = py::bool_(true);
    return forward;
}

// A class attribute `__signature__` that inspect.signature(cls) reads: the
// signature of the constructor without `self`, worked out on first access.
// Instances do not see it.
py::object class_signature_descriptor() {
    static py::object* type = [] {
        py::dict scope;
        py::exec(R"(
class ConstructorSignature:
    __slots__ = ("_sig",)

    def __init__(self):
        self._sig = None

    def __get__(self, obj, owner=None):
        if obj is not None:
            raise AttributeError("__signature__")
        if self._sig is None:
            import inspect
            sig = inspect.signature(owner.__dict__["__init__"].__func__)
            self._sig = sig.replace(parameters=list(sig.parameters.values())[1:])
        return self._sig
)",
                 scope);
        return new py::object(scope["ConstructorSignature"]);  // lives as long as the process
    }();
    // Each class needs its own descriptor, because _sig caches one signature: a shared one would
    // show the first class's signature for all of them.
    return (*type)();
}

}  // namespace

py::object abc_meta() { return py::module_::import("abc").attr("ABCMeta"); }
py::object enum_meta() { return py::module_::import("enum").attr("EnumMeta"); }

ClassBuilder::ClassBuilder(py::module_& m, const char* name, py::tuple bases, py::object metaclass)
    : module_obj_(m), name_(name), bases_(std::move(bases)), meta_(std::move(metaclass)) {
    module_ = py::str(m.attr("__name__"));
    // An unset metaclass means type. The bases are not searched for another one, so the namespace
    // then comes from type's __prepare__ even if a base has a different metaclass.
    if (!meta_) meta_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object prepare = meta_.attr("__prepare__");
    // EnumMeta returns a mapping that records members as they are assigned, so everything has to
    // go in through item assignment, in the order wanted.
    ns_ = prepare(py::str(name_), bases_);
    ns_["__module__"] = py::str(module_);
    ns_["__qualname__"] = py::str(name_);
}

// The qualified name joins class and member: "size" in a class "Box" becomes "Box.size". Nothing
// is stored in the namespace here; that is left to the caller.
py::object ClassBuilder::function(const char* name, std::vector<Param> params, Impl impl,
                                  const char* doc, unsigned flags) {
    return make_function(module_, name_ + "." + name, name, std::move(params), std::move(impl),
                         doc, flags);
}

ClassBuilder& ClassBuilder::method(const char* name, std::vector<Param> params, Impl impl,
                                   const char* doc, unsigned flags) {
    py::object fn = function(name, with_first("self", std::move(params)), std::move(impl), doc, flags);
    // A builtin function does not bind when looked up on an instance. The instance method object
    // does, and so passes the instance as argument 0.
    PyObject* m = PyInstanceMethod_New(fn.ptr());
    if (!m) throw py::error_already_set();
    ns_[py::str(name)] = py::reinterpret_steal<py::object>(m);
    return *this;
}

ClassBuilder& ClassBuilder::staticmethod(const char* name, std::vector<Param> params, Impl impl,
                                         const char* doc, unsigned flags) {
    py::object fn = function(name, std::move(params), std::move(impl), doc, flags);
    ns_[py::str(name)] = py::module_::import("builtins").attr("staticmethod")(fn);
    return *this;
}

ClassBuilder& ClassBuilder::classmethod(const char* name, std::vector<Param> params, Impl impl,
                                        const char* doc, unsigned flags) {
    py::object fn = function(name, with_first("cls", std::move(params)), std::move(impl), doc, flags);
    ns_[py::str(name)] = py::module_::import("builtins").attr("classmethod")(fn);
    return *this;
}

ClassBuilder& ClassBuilder::property(const char* name, Impl getter, Impl setter, const char* doc,
                                     Type value_type) {
    py::object fget = function(name, {"self"}, std::move(getter), doc, NO_FLAGS);
    py::object fset = py::none();
    // Without a setter fset stays None, and assigning to the property raises AttributeError.
    if (setter) fset = function(name, {"self", {"value", value_type}}, std::move(setter), "", NO_FLAGS);
    ns_[py::str(name)] =
        py::module_::import("builtins").attr("property")(fget, fset, py::none(), py::str(doc));
    return *this;
}

ClassBuilder& ClassBuilder::abstract_method(const char* name, std::vector<Param> params, Impl impl,
                                            const char* doc, unsigned flags) {
    py::object fn = function(name, with_first("self", std::move(params)), std::move(impl), doc, flags);
    // Stored without the instance method wrapper that method() adds, so annotate() refuses this
    // member and annotate_declared() passes over it.
    ns_[py::str(name)] = abstract_wrapper(fn);
    return *this;
}

ClassBuilder& ClassBuilder::abstract_property(const char* name, Impl getter, const char* doc) {
    py::object fget = function(name, {"self"}, std::move(getter), doc, NO_FLAGS);
    // A property reports itself abstract when its getter is marked so, which is why wrapping the
    // getter is enough.
    ns_[py::str(name)] = py::module_::import("builtins").attr("property")(
        abstract_wrapper(fget), py::none(), py::none(), py::str(doc));
    return *this;
}

ClassBuilder& ClassBuilder::annotate(const char* name, const Annotations& items) {
    py::str key(name);
    // A name that has not been added yet raises KeyError here, before anything is changed.
    py::object member = ns_[key];
    py::object builtins = py::module_::import("builtins");
    // The function inside is annotated, not the wrapper, and the result has to be wrapped again in
    // the same kind or it would bind its first argument differently.
    if (PyInstanceMethod_Check(member.ptr())) {
        py::object fn = tc::annotate(PyInstanceMethod_Function(member.ptr()), items);
        PyObject* m = PyInstanceMethod_New(fn.ptr());
        if (!m) throw py::error_already_set();
        ns_[key] = py::reinterpret_steal<py::object>(m);
    } else if (py::isinstance(member, builtins.attr("staticmethod"))) {
        ns_[key] = builtins.attr("staticmethod")(tc::annotate(member.attr("__func__"), items));
    } else if (py::isinstance(member, builtins.attr("classmethod"))) {
        ns_[key] = builtins.attr("classmethod")(tc::annotate(member.attr("__func__"), items));
    } else {
        throw std::logic_error(name_ + "." + name + ": only a method, static or class method takes annotations");
    }
    return *this;
}

ClassBuilder& ClassBuilder::annotate_declared(const std::vector<std::pair<const char*, Type>>& results) {
    py::object builtins = py::module_::import("builtins");
    for (const auto& r : results) {
        // All names are checked before a member is touched, so a misspelt one fails with the
        // namespace unchanged.
        if (!PyMapping_HasKeyString(ns_.ptr(), r.first)) {
            throw std::logic_error(name_ + "." + r.first + ": no such member to declare a result for");
        }
    }
    // The names are copied first because annotate() stores into the same namespace inside the loop
    // below.
    std::vector<std::string> names;
    for (auto item : py::iter(ns_)) names.push_back(py::str(item).cast<std::string>());
    for (const auto& name : names) {
        py::object member = ns_[py::str(name)];
        py::object fn;
        if (PyInstanceMethod_Check(member.ptr())) {
            fn = py::reinterpret_borrow<py::object>(PyInstanceMethod_Function(member.ptr()));
        } else if (py::isinstance(member, builtins.attr("staticmethod")) ||
                   py::isinstance(member, builtins.attr("classmethod"))) {
            fn = member.attr("__func__");
        } else {
            // Properties and plain attributes, __module__ included, stay as they are.
            continue;
        }
        // A member absent from the results keeps the default Type, and if a name is listed twice
        // the last entry wins.
        Type result;
        for (const auto& r : results) {
            if (name == r.first) result = r.second;
        }
        Annotations items = declared_annotations(fn, module_obj_, result);
        if (!items.empty()) annotate(name.c_str(), items);
    }
    return *this;
}

// In a plain namespace a second value under the same name replaces the first; in an Enum's,
// reusing a member name raises TypeError.
ClassBuilder& ClassBuilder::attr(const char* name, py::object value) {
    ns_[py::str(name)] = std::move(value);
    return *this;
}

ClassBuilder& ClassBuilder::doc(const char* text) {
    ns_["__doc__"] = py::str(text);
    return *this;
}

py::object ClassBuilder::build() {
    bool enum_class = meta_.ptr() == enum_meta().ptr();
    // The descriptor looks up __init__ in the class's own __dict__ and takes its __func__, so it
    // is added when this namespace itself holds an __init__, which init() stores in a wrapper that
    // has one. A __signature__ set beforehand is kept.
    if (!enum_class && PyMapping_HasKeyString(ns_.ptr(), "__init__") &&
        !PyMapping_HasKeyString(ns_.ptr(), "__signature__")) {
        ns_["__signature__"] = class_signature_descriptor();
    }
    py::object cls = meta_(py::str(name_), bases_, ns_);
    module_obj_.attr(name_.c_str()) = cls;
    return cls;
}

ClassBuilder& make_facade(ClassBuilder& b) {
    // The constructor accepts any arguments, so a call with some reaches this error and not one
    // about its arguments. The name is read from the instance's type, so a subclass is reported
    // under its own name.
    return b.init({}, [](py::handle self, const Args&) -> py::object {
        std::string cls = py::str(py::type::handle_of(self).attr("__name__"));
        raise(PyExc_SystemError, cls + " class cannot be instantiated. Please call methods directly, e.g. " +
                                     cls + ".some_method()");
    }, "", VAR_ARGS | VAR_KW);
}

// Sets the type's immutable flag directly on the live class, so every attribute it needs must be
// in place before this call. PyType_Modified then drops what the interpreter has cached about the
// type.
void make_immutable(py::handle cls) {
    if (!PyType_Check(cls.ptr())) throw std::logic_error("make_immutable: not a class");
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    type->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
    PyType_Modified(type);
}

}  // namespace tc
