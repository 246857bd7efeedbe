// The cloud model: regions, credentials, instance types, nodes, templates and
// the connection kinds shown to the user.
#pragma once

#include "common.hpp"

namespace skyatlas {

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
