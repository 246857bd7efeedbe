// The cloud model: regions, credentials, instance types, nodes, templates and
// the connection kinds shown to the user.
#pragma once

#include "common.hpp"

namespace skyatlas {

// The module's own classes and the names it imports are read at call time
// through tc::lookup(kModule, name), which reaches the module also while it
// loads, and sees names that callers or tests replaced.
constexpr const char* kModule = "tarvenacore.skyatlas";

// SystemError "Cold not find <cloud> <name>" (the arguments as given), the
// failure of the region and instance-type look-ups.
[[noreturn]] inline void raise_not_found(py::handle cloud, py::handle name) {
    py::str msg = py::str("Cold not find {} {}").format(cloud, name);
    tc::raise_object(py::handle(PyExc_SystemError)(msg));
}

// Marketplace page of a listing: this prefix followed directly by the
// listing's product code (the value of the query key "sku"). Placeholder
// deployment values, like the four product codes (marketplace.cpp).
const char* marketplace_page_prefix();

// Imports of the package's own modules that the cloud model needs at load,
// in order (an import error fails the load).
void import_dependencies(py::module_& m);

// Regions and credentials, the catalogues and tables.
void register_regions(py::module_& m);          // CloudRegion .. K8sRegion, CloudRegions
void register_instance_types(py::module_& m);   // CloudInstanceFamily, CloudInstanceTypeDef,
                                                 // static_init, CloudInstances
void register_auth(py::module_& m);             // CloudAuth .. CloudAuthFactory
void register_node_state(py::module_& m);       // NodeState
void register_firewall(py::module_& m);         // SecurityGroupRule, SecurityGroupRules
void register_marketplace(py::module_& m);      // InstanceTemplatePayType, MPSubscriptionType,
                                                 // MpSubscription and its four listings

// Launch parameters, nodes, launch configuration, templates, connection kinds.
void register_instance_config(py::module_& m);  // CloudInstanceConfig
void register_additional_params(py::module_& m);  // AdditionalParams
void register_nodes(py::module_& m);            // CloudNode, LocalCloudNode, AWSCloudNode, K8sCloudNode
void register_templates(py::module_& m);        // InstanceTemplate
void register_connection_kinds(py::module_& m);  // DefinedConnection and its six kinds

}  // namespace skyatlas
