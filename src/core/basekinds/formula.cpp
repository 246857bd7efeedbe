// TRVCoreType and TRVFunction: column value types and formula catalogue entries.
#include "basekinds.hpp"

namespace basekinds {
namespace {

// The position in this array is the cell number in a catalogue row: cell 0 is category, cell 6
// arr_param, cell 7 return_type. Moving a name makes function_init store cells under the wrong
// field.
constexpr const char* kFunctionFields[] = {"category", "name",      "description", "example",
                                           "help_url", "keywords", "arr_param",   "return_type"};

// Blanks around the name and its case are dropped, then the whole name must match: " Int " gives
// "Integer", while "integer" matches no entry and gives "Any".
py::object python_to_trv_type(py::handle python_type) {
    py::str key = tc::lower(python_type.attr("strip")());
    static constexpr std::pair<const char*, const char*> kTypes[] = {
        {"int", "Integer"}, {"str", "Text"}, {"float", "Decimal"}, {"bool", "Boolean"}, {"datetime", "DateTime"}};
    std::string_view k = tc::utf8(key);
    for (const auto& [type, column] : kTypes) {
        if (k == type) return py::str(column);
    }
    return py::str("Any");
}

// A parameter name without its "*" and "!" markers (anywhere in the name).
py::object bare_param_name(py::handle entry) {
    py::object name = entry[py::int_(0)];
    return name.attr("replace")("*", "").attr("replace")("!", "");
}

// The row's cells become the entry's fields; parameter names must be distinct
// once their markers are removed.
void function_init(py::handle self, py::handle function_def) {
    Py_ssize_t i = 0;
    for (const char* field : kFunctionFields) {
        // The call returns a new reference, released right after the attribute is set and before
        // the result is tested, so a failure leaks nothing. A row with too few cells raises here,
        // with the earlier fields already set; cells past the eighth are not read.
        PyObject* cell = PySequence_GetItem(function_def.ptr(), i++);
        if (!cell) throw py::error_already_set();
        int rc = PyObject_SetAttrString(self.ptr(), field, cell);
        Py_DECREF(cell);
        if (rc < 0) throw py::error_already_set();
    }
    py::object params = self.attr("arr_param");
    Py_ssize_t n = py::len(params);
    std::vector<py::object> bare;
    bare.reserve(static_cast<size_t>(n));
    // Names are stripped once, before the comparison, so "*x" and "x!" both become "x" and clash.
    for (Py_ssize_t k = 0; k < n; ++k) bare.push_back(bare_param_name(params[py::int_(k)]));
    // Each pair is compared once: three parameters give (0,1), (0,2) and (1,2). With none or one
    // the loop does not run.
    for (Py_ssize_t x = 0; x + 1 < n; ++x) {
        for (Py_ssize_t y = x + 1; y < n; ++y) {
            if (bare[x].equal(bare[y])) {
                py::object name = self.attr("name");
                tc::raise(PyExc_NameError,
                          "Function " + std::string(tc::utf8(tc::to_text(name))) +
                              " has two parameters with the same name");
            }
        }
    }
}

}  // namespace

void register_core_type(py::module_& m) {
    tc::ClassBuilder c(m, "TRVCoreType");
    c.doc("Column type names of host value types.");
    c.staticmethod("python_to_trv_type", {{"python_type", tc::Str}}, python_to_trv_type,
                   "The column type name for the name of a host type.");
    c.build();
}

void register_function(py::module_& m) {
    tc::ClassBuilder c(m, "TRVFunction");
    c.doc("One entry of the formula-function catalogue, built from a catalogue row.");
    c.init({{"function_def", tc::List}}, function_init);
    c.build();
}

}  // namespace basekinds
