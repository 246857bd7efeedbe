#include "sheetkit.hpp"

TC_MODULE(sheetkit, m) {
    m.doc() = "The worksheet model of tarvenacore: the worksheet record, its activity log, "
              "column view states and statistics, and its JSON form.";
    sheetkit::import_dependencies(m);
    sheetkit::register_activity(m);   // ActivityType, ActivityState, ActivityLog
    sheetkit::register_colview(m);    // ColViewStat, ColStats
    sheetkit::register_worksheet(m);  // Worksheet
    tc::def_function(m, "_step_param_roles", {}, []() { return tc::param_role_table(); },
                     "The role of every step parameter in a saved worksheet: {parameter name: role}, where a role "
                     "is \"as is\", \"connection\", \"secret\", \"address\" or \"settings\".");
}
