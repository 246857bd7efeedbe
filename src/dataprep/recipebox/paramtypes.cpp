// SnippetParamTypes: the type words a snippet parameter may carry. Unlike the
// system's other enumerations its values are lower-case words, not the names.
#include "recipebox.hpp"

namespace recipebox {
namespace {

constexpr std::pair<const char*, const char*> kTypes[] = {
    {"INT", "int"},   {"STR", "str"},           {"FLOAT", "float"},   {"BOOL", "bool"},
    {"DATE", "date"}, {"DATE_TIME", "datetime"}, {"OBJECT", "object"},
};

}  // namespace

void register_param_types(py::module_& m) {
    py::object str_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    tc::ClassBuilder b(m, "SnippetParamTypes", py::make_tuple(str_type, tc::lookup("enum", "Enum")), tc::enum_meta());
    b.doc("The type words of snippet parameters.");
    for (const auto& [member, value] : kTypes) b.attr(member, py::str(value));
    b.classmethod("values", {}, [](py::handle cls) -> py::object {
        py::list out;
        for (py::handle member : py::iter(cls)) out.append(tc::attr(member, "value"));
        return out;
    }, "The value texts of all members, in declaration order.");
    b.build();
}

}  // namespace recipebox
