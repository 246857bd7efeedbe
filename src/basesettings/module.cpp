#include "basesettings.hpp"

TC_MODULE(basesettings, m) {
    m.doc() = "Core settings of tarvenacore: the INI settings store and the shared core.conf view.";
    basesettings::set_module(m);
    // What the store needs, loaded in this order: the logging deliverable (the
    // store's logger), the cluster login record, the constant catalogue and
    // the platform helper. Each is looked up again where it is used.
    tc::import_from("tarvenacore.journaldesk", "get_logger");
    tc::import_from("tarvenacore.journaldesk", "Log");
    tc::import_from("tarvenacore.api_k8s", "K8sConfig");
    tc::import_from("tarvenacore.basekinds", "CoreDef");
    tc::import_from("tarvenacore.util", "OSHelper");
    basesettings::register_confbase(m);  // BASESETTINGS, ConfBase
    basesettings::register_coreconf(m);  // CoreConf, basesettings_glbl
}
