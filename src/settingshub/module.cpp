#include "settingshub.hpp"

PYBIND11_MODULE(settingshub, m) {
    m.doc() = "Configuration centre of tarvenacore: ConfigCenter.";
    py::module_::import("tarvenacore.envkinds");
    py::module_::import("tarvenacore.basesettings");
    py::module_::import("tarvenacore.journaldesk");
    settingshub::register_config_center(m);  // ConfigCenter
}
