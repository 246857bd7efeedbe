/*
 * Assembles the Python module that holds the worksheet model. Dependencies are imported first,
 * then each registration function adds its types to the same module object, and last come three
 * underscore-named functions that pass on what the tc library knows about parameter roles and
 * kinds.
 */
#include "sheetkit.hpp"

TC_MODULE(sheetkit, m) {
    m.doc() = "The worksheet model of tarvenacore: the worksheet record, its activity log, "
              "column view states and statistics, and its JSON form.";
    // Has to stay ahead of the registrations: it binds the imported names as module attributes,
    // which are then in place while the types are being registered.
    sheetkit::import_dependencies(m);
    sheetkit::register_activity(m);   // ActivityType, ActivityState, ActivityLog
    sheetkit::register_colview(m);    // ColViewStat, ColStats
    sheetkit::register_worksheet(m);  // Worksheet
    // The lambda asks for the table on each call, so nothing is cached in the module at load time.
    tc::def_function(m, "_step_param_roles", {}, []() { return tc::param_role_table(); },
                     "The role of every step parameter in a saved worksheet: {parameter name: role}, where a role "
                     "is \"as is\", \"connection\", \"secret\", \"address\", \"settings\" or \"snippet\" (each "
                     "entry by the snippet's declaration of it).");
    tc::def_function(m, "_snippet_param_roles", {}, []() { return tc::snippet_param_role_table(); },
                     "The role of every kind of snippet parameter in a saved worksheet: {kind: role}, where a role "
                     "is \"as is\", \"text\" (only the credentials a text holds by its structure cleared) or "
                     "\"settings\".");
    tc::def_function(m, "_snippet_param_kind", {"param"}, [](py::handle p) { return tc::snippet_param_kind(p); },
                     "The kind of a snippet parameter (a SnippetParam), as the saved worksheet reads it.");
}
