#include "basesettings.hpp"

PYBIND11_MODULE(basesettings, m) {
    m.doc() = "Core settings of tarvenacore: the INI settings store and the shared core.conf view.";
    basesettings::set_module(m);
    // journaldesk first (the store's logger), then the constant catalogue.
    py::module_::import("tarvenacore.journaldesk");
    py::module_::import("tarvenacore.basekinds");
    basesettings::register_confbase(m);  // BASESETTINGS, ConfBase
    basesettings::register_coreconf(m);  // CoreConf, basesettings_glbl
}
