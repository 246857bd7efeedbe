// Body tables of the LOGIC, DATETIME and STATISTICS files, gathered by
// add_logic_bodies, add_datetime_bodies and add_statistics_bodies.
#pragma once

#include "tablecraft2.hpp"

namespace tablecraft2 {

void add_logic_row_bodies(std::vector<BodyEntry>& out);
void add_logic_fast_bodies(std::vector<BodyEntry>& out);
// IFNA of one value: the fallback where the value is missing (None, NaN,
// pandas' NA, NaT), the value otherwise.
py::object ifna_value(PyObject* value, PyObject* fallback);
void add_datetime_part_bodies(std::vector<BodyEntry>& out);
void add_datetime_build_bodies(std::vector<BodyEntry>& out);
void add_datetime_fast_bodies(std::vector<BodyEntry>& out);
void add_stats_mean_bodies(std::vector<BodyEntry>& out);
void add_stats_spread_bodies(std::vector<BodyEntry>& out);
void add_stats_order_bodies(std::vector<BodyEntry>& out);

// Raises TypeError "Expected <what>, got <type name>" unless `result` is
// exactly of `type` or None; "int" for integers, "unicode" for texts.
void check_result(py::handle result, PyTypeObject* type, const char* what);

}  // namespace tablecraft2
