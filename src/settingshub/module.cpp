/*
 * Fetches the package modules at load, then registers the class whose methods look names up later.
 */
#include "settingshub.hpp"

TC_MODULE(settingshub, m) {
    m.doc() = "Configuration centre of tarvenacore: ConfigCenter.";
    tc::module("tarvenacore.envkinds");
    tc::module("tarvenacore.basesettings");
    tc::module("tarvenacore.journaldesk");
    settingshub::register_config_center(m);  // ConfigCenter
}
