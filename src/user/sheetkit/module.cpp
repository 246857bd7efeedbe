#include "sheetkit.hpp"

TC_MODULE(sheetkit, m) {
    m.doc() = "The worksheet model of tarvenacore: the worksheet record, its activity log, "
              "column view states and statistics, and its JSON form.";
    sheetkit::import_dependencies(m);
    sheetkit::register_activity(m);   // ActivityType, ActivityState, ActivityLog
    sheetkit::register_colview(m);    // ColViewStat, ColStats
    sheetkit::register_worksheet(m);  // Worksheet
}
