// The worksheet model: the worksheet record with its load step and busy flag,
// the activity log, the column view states and statistics records, and the
// worksheet's JSON form.
#pragma once

#include "common.hpp"

namespace sheetkit {

// Python name of this module.
constexpr const char* kModule = "tarvenacore.sheetkit";

// A name of this module, read at the moment of the call (also while it loads).
py::object own(const char* name);
// StepType.<name> / StepParam.<name> of the step model, read at call time.
py::object step_type(const char* name);
py::object step_param(const char* name);

// Python `a == b` and `key in mapping`, raising what the comparison raises.
inline bool equals(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}
inline bool has_key(py::handle mapping, py::handle key) {
    int r = PySequence_Contains(mapping.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Load-time imports of the module (bound as module attributes).
void import_dependencies(py::module_& m);
// ActivityType, ActivityState, ActivityLog (activity.cpp).
void register_activity(py::module_& m);
// ColViewStat, ColStats (colview.cpp).
void register_colview(py::module_& m);
// Worksheet (worksheet.cpp, with the members below from their own files).
void register_worksheet(py::module_& m);

// Members of Worksheet by concern.
void add_json_form(tc::ClassBuilder& c);      // create_from_dict, get_trimmed_sheetkit_for_json, json_converter (jsonform.cpp)
void add_activity_text(tc::ClassBuilder& c);  // get_activity_text (activity.cpp)
void add_col_view_upkeep(tc::ClassBuilder& c);  // update_col_view_stat_list_for_new_columns (colview.cpp)

}  // namespace sheetkit
