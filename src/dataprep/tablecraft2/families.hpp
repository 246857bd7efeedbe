// Body tables of the LOGIC, DATETIME and STATISTICS files, gathered by
// add_logic_bodies, add_datetime_bodies and add_statistics_bodies.
#pragma once

#include "tablecraft2.hpp"

namespace tablecraft2 {

void add_logic_row_bodies(std::vector<BodyEntry>& out);
void add_logic_fast_bodies(std::vector<BodyEntry>& out);
void add_datetime_part_bodies(std::vector<BodyEntry>& out);
void add_datetime_build_bodies(std::vector<BodyEntry>& out);
void add_datetime_fast_bodies(std::vector<BodyEntry>& out);
void add_stats_mean_bodies(std::vector<BodyEntry>& out);
void add_stats_spread_bodies(std::vector<BodyEntry>& out);
void add_stats_order_bodies(std::vector<BodyEntry>& out);

// The module `name` as an import statement gives it: from sys.modules when
// loaded there, else imported now (an ImportError when it cannot be).
inline py::object import_module(const char* name) {
    py::str key(name);
    PyObject* mod = PyImport_GetModule(key.ptr());
    if (mod && mod != Py_None) return py::reinterpret_steal<py::object>(mod);
    Py_XDECREF(mod);
    if (PyErr_Occurred()) throw py::error_already_set();
    return checked(PyImport_ImportModule(name));
}

// Raises TypeError "Expected <what>, got <type name>" unless `result` is
// exactly of `type` or None; "int" for integers, "unicode" for texts.
void check_result(py::handle result, PyTypeObject* type, const char* what);

}  // namespace tablecraft2
