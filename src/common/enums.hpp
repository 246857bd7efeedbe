// Text-valued enumerations: classes with bases (str, Enum).
#pragma once

#include "classbuilder.hpp"

namespace tc {

// A builder for a (str, Enum) class holding `members` (each member's value is
// its name) in declaration order. Add methods, then build().
ClassBuilder str_enum(py::module_& m, const char* name, const std::vector<const char*>& members);

// Adds the common lookup and text form:
//  - classmethod from_value(value): the member whose value equals the value's
//    text (its `value` attribute when it has one) without regard to case, else
//    ValueError "<value> is not a valid <printed class>";
//  - __str__: the member's text upper-cased.
ClassBuilder& add_from_value(ClassBuilder& b);
ClassBuilder& add_upper_str(ClassBuilder& b);

// The lookup itself, for enumerations that need it elsewhere.
py::object enum_from_value(py::handle cls, py::handle value);

}  // namespace tc
