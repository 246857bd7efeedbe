/*
 * Builds the linkkit module; the imports come first because register_view reads get_logger and Log
 * from it.
 */
#include "linkkit.hpp"

TC_MODULE(linkkit, m) {
    m.doc() = "The read-only view of one saved data connection: Connection.";
    tc::import_names(m, {
        {"tarvenacore", "get_logger"},
        {"tarvenacore", "Log"},
        {"tarvenacore.api_base", "ConnConf"},
        {"tarvenacore.skyatlas", "DefinedConnection"},
    });
    linkkit::register_view(m);  // Connection
}
