/*
 * Builds Python enum classes whose members are also str, and adds two optional methods: a lookup
 * from text and an upper-cased str(). The lookup upper-cases both sides before comparing, so a
 * member "Left" is found by "left" or "LEFT".
 */
#include "enums.hpp"

#include "errors.hpp"
#include "text.hpp"

namespace tc {

ClassBuilder str_enum(py::module_& m, const char* name, const std::vector<const char*>& members) {
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::object enum_cls = py::module_::import("enum").attr("Enum");
    ClassBuilder b(m, name, py::make_tuple(str_type, enum_cls), enum_meta());
    // Name and value are the same text, so looking a member up by value also finds it by name.
    for (const char* member : members) b.attr(member, py::str(member));
    return b;
}

py::object enum_from_value(py::handle cls, py::handle value) {
    // 1. the argument's `value` attribute when it has one, else the argument
    py::object taken;
    PyObject* attr = PyObject_GetAttrString(value.ptr(), "value");
    if (attr) {
        taken = py::reinterpret_steal<py::object>(attr);
    } else {
        // The failed lookup leaves a Python exception set, which must not leak into the calls
        // below; whatever the error was, it counts as having no `value`.
        PyErr_Clear();
        taken = py::reinterpret_borrow<py::object>(value);
    }
    // 2./3. its text, upper-cased
    py::str key = to_text(taken);
    py::str key_upper = upper(key);
    // 4. first member whose value's text upper-cased is equal
    py::list names = cls.attr("_member_names_");
    py::dict map = cls.attr("_member_map_");
    // Definition order decides when two values differ only in case: the earlier member wins.
    for (py::handle n : names) {
        py::object member = map[n];
        py::str mv_upper = upper(to_text(member.attr("_value_")));
        if (text_equal(mv_upper, key_upper)) return member;
    }
    // 5. no match
    raise(PyExc_ValueError, format(value) + " is not a valid " + format(cls));
}

ClassBuilder& add_from_value(ClassBuilder& b) {
    return b.classmethod("from_value", {"value"}, [](py::handle cls, py::handle value) { return enum_from_value(cls, value); },
                         "The member for a value or text, without regard to case.");
}

ClassBuilder& add_upper_str(ClassBuilder& b) {
    return b.method("__str__", {}, [](py::handle self) -> py::object { return upper(self); });
}

}  // namespace tc
