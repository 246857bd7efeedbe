#include "skysettings.hpp"

TC_MODULE(skysettings, m) {
    m.doc() = "Cloud account settings of tarvenacore: AWS account records kept in the core settings "
              "and the manager of the account list.";
    // What the records and the manager use, loaded in this order; each is
    // looked up again in its own module at the moment of use.
    tc::import_names(m, {{"tarvenacore.journaldesk", "get_logger"},
                         {"tarvenacore.journaldesk", "Log"},
                         {"tarvenacore.basesettings", "basesettings_glbl"},
                         {"tarvenacore.skyatlas", "AWSCloudAuth"},
                         {"tarvenacore.skyatlas", "CloudRegion"},
                         {"tarvenacore.skyatlas", "CloudRegions"},
                         {"tarvenacore.util", "SSOError"}});
    skysettings::register_cloud_conf(m);    // CloudConf
    skysettings::register_conf_manager(m);  // CloudConfManager
}
