/*
 * Sets up the settingshub Python module: names from three sibling modules are bound first, then
 * the configurator base class is registered.
 */
#include "settingshub.hpp"

TC_MODULE(settingshub, m) {
    m.doc() = "Configuration centre of tarvenacore: ConfigCenter.";
    tc::import_names(m, {
        {"tarvenacore.envkinds", "TRVEnvironment"},
        {"tarvenacore.basesettings", "basesettings_glbl"},
        {"tarvenacore.journaldesk", "get_logger"},
        {"tarvenacore.journaldesk", "Log"},
    });
    settingshub::register_config_center(m);  // ConfigCenter
}
