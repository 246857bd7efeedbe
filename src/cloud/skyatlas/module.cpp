#include "skyatlas.hpp"

TC_MODULE(skyatlas, m) {
    m.doc() = "The cloud model of tarvenacore: regions, credentials, instance types, nodes, "
              "machine-image templates and connection kinds.";
    skyatlas::import_dependencies(m);
    // Class definition order matters: bases, enumeration defaults and catalogue
    // rows must exist before the classes that use them.
    skyatlas::register_regions(m);
    skyatlas::register_instance_types(m);
    skyatlas::register_instance_config(m);
    skyatlas::register_auth(m);
    skyatlas::register_node_state(m);
    skyatlas::register_additional_params(m);
    skyatlas::register_nodes(m);
    skyatlas::register_firewall(m);
    skyatlas::register_marketplace(m);
    skyatlas::register_templates(m);
    skyatlas::register_connection_kinds(m);
}
