/*
 * Sets up the seatsettings Python module, importing ConfBase first because the class registration
 * reads it from the module.
 */
#include "seatsettings.hpp"

TC_MODULE(seatsettings, m) {
    m.doc() = "Per-user node settings of tarvenacore: UserNodeConf and the shared seatsettings_glbl.";
    tc::import_names(m, {{"tarvenacore.basesettings", "ConfBase"}});
    seatsettings::register_user_node_conf(m);  // UserNodeConf, seatsettings_glbl
}
