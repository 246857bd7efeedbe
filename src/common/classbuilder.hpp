// Building real Python classes from C++.
//
// The classes of this package are ordinary Python classes (instances keep their
// fields in __dict__, subclasses of standard classes, ABCs and str-valued Enums
// all work): the builder fills a namespace prepared by the metaclass, in
// declaration order, and calls the metaclass, exactly as a class statement does.
#pragma once

#include "function.hpp"

namespace tc {

class ClassBuilder {
public:
    // `bases` may be empty (object). `metaclass` defaults to type; pass
    // abc.ABCMeta or enum.EnumMeta where needed (see abc_meta(), enum_meta()).
    ClassBuilder(py::module_& m, const char* name, py::tuple bases = py::tuple(),
                 py::object metaclass = py::object());

    const std::string& name() const { return name_; }
    const std::string& module() const { return module_; }

    // Instance method; the implementation receives `self` as argument 0.
    ClassBuilder& method(const char* name, std::vector<Param> params, Impl impl,
                         const char* doc = "", unsigned flags = NO_FLAGS);
    // Constructor (stored as __init__ in the namespace). Receives `self` first.
    ClassBuilder& init(std::vector<Param> params, Impl impl, const char* doc = "",
                       unsigned flags = NO_FLAGS) {
        return method("__init__", std::move(params), std::move(impl), doc, flags);
    }
    ClassBuilder& staticmethod(const char* name, std::vector<Param> params, Impl impl,
                               const char* doc = "", unsigned flags = NO_FLAGS);
    // Class method; the implementation receives `cls` as argument 0.
    ClassBuilder& classmethod(const char* name, std::vector<Param> params, Impl impl,
                              const char* doc = "", unsigned flags = NO_FLAGS);
    // Property; the getter receives `self`, the setter `self` and `value`
    // (checked against `value_type` when one is declared).
    ClassBuilder& property(const char* name, Impl getter, Impl setter = nullptr,
                           const char* doc = "", Type value_type = Type());
    // Abstract instance method / property of an ABC (the body still runs when a
    // subclass calls it through super()).
    ClassBuilder& abstract_method(const char* name, std::vector<Param> params, Impl impl,
                                  const char* doc = "", unsigned flags = NO_FLAGS);
    ClassBuilder& abstract_property(const char* name, Impl getter, const char* doc = "");
    // Gives the method, static or class method `name`, added before, the
    // annotations Python would show for its def (see tc::annotate).
    ClassBuilder& annotate(const char* name, const Annotations& items);
    // Shows the declared parameter types of every method, static and class
    // method added so far at run time (inspect.signature, __annotations__ and
    // the stubs), with the declared results `results` by member name ("none"
    // is tc::NoneResult); a member left out of `results` declares none.
    ClassBuilder& annotate_declared(const std::vector<std::pair<const char*, Type>>& results = {});
    // Class attribute (for an Enum class: a member when the value is plain data).
    ClassBuilder& attr(const char* name, py::object value);
    ClassBuilder& doc(const char* text);

    // The bare function object a method would get, for callers that need to
    // wrap it themselves.
    py::object function(const char* name, std::vector<Param> params, Impl impl,
                        const char* doc, unsigned flags);

    // Creates the class, stores it in the module and returns it.
    py::object build();

private:
    py::module_ module_obj_;
    std::string name_;
    std::string module_;
    py::tuple bases_;
    py::object meta_;
    py::object ns_;
};

py::object abc_meta();
py::object enum_meta();

// A facade: a class of static operations that refuses to be instantiated with
// SystemError "<name> class cannot be instantiated. Please call methods
// directly, e.g. <name>.some_method()" (name of the instance's class).
ClassBuilder& make_facade(ClassBuilder& b);

// Makes a built class refuse every assignment and deletion of its attributes,
// through any road (setattr, type.__setattr__, del), with the host's own
// TypeError "cannot set 'NAME' attribute of immutable type 'CLASS'", as a
// built-in type refuses them. Its instances are not affected.
void make_immutable(py::handle cls);

}  // namespace tc
