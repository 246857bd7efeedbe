// The cloud model: regions, credentials, instance types, nodes, templates and
// the connection kinds shown to the user.
#pragma once

#include "common.hpp"

namespace skyatlas {

// Notes for the code of this module (both halves):
// - Python name of the module: kModule. own(name) reads a name of this
//   module at call time, through the module object itself, so it also works
//   while the module loads (it is not in sys.modules before the load ends;
//   never tc::lookup(kModule, ...) during the load) and sees replaced names.
// - Regions: CloudRegion, AWSRegion, LocalContainerRegion, LocalRegion,
//   K8sRegion (cloud codes "AWS", "local", "k8s"); the registry CloudRegions
//   (find(cloud, region_name), get_local_region(), ...).
// - Instance types: CloudInstanceFamily (members POPULAR, GENERAL_PURPOSE, ...),
//   CloudInstanceTypeDef (get_empty_aws(), get_empty_k8s()), CloudInstances
//   (find(cloud, instance_type), instance_type_list).
// - NodeState: members UNKNOWN .. FAILED, value = title ("Running").
// - InstanceTemplatePayType (MP_PAYG, MP_BYOL, DEV); the listings
//   CpuPaygMpSubscription, GpuPaygMpSubscription, CpuByolMpSubscription,
//   GpuByolMpSubscription, each with the static get_product_code(); the page
//   prefix of a listing is marketplace_page_prefix() below (the listing's
//   get_url() is that prefix followed by its product code).
constexpr const char* kModule = "tarvenacore.skyatlas";

// This module (set first thing at load by import_dependencies).
py::handle this_module();
// A name of this module, read at the moment of the call.
inline py::object own(const char* name) { return tc::attr(this_module(), name); }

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
