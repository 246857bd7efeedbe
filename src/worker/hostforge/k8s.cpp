// The node manager of a Kubernetes cluster served by the platform console:
// every provider operation is one call on the region's console client.
#include "hostforge.hpp"

namespace hostforge {

namespace {

// Reads the client from the instance at every call, so a client put in its place later is used
// from the next operation on.
py::object console(py::handle self) { return self.attr("console_client"); }

// The base initializer has to be called by hand. It sets the logger, the empty node list and its
// lock, without which inherited methods such as set_node and refresh_node_list would find no
// attributes to work on.
void k8s_init(py::handle self, py::handle region) {
    name("NodeManager").attr("__init__")(self, region);
    self.attr("console_client") = name("K8sConsoleClient")(region);
}

// The three unnamed parameters are auth, username and wait_until_cloud_provider_ready; they keep
// the signature common to all node managers and have no effect here. The launched node is not put
// into the stored node list by this call; that takes set_node or the next refresh_node_list.
py::object k8s_launch_node(py::handle self, py::handle instance_type_def, py::handle instance_config, py::handle,
                       py::handle, py::handle dry_run, py::handle, py::handle auto_shut_down_minutes,
                       py::handle additional_params) {
    // The console has no trial launch: a dry run creates no worker.
    if (tc::truthy(dry_run)) return dry_run_answer();
    return console(self).attr("launch_node")(
        py::arg("instance_type_def") = instance_type_def, py::arg("instance_config") = instance_config,
        py::arg("auto_shut_down_minutes") = auto_shut_down_minutes,
        py::arg("additional_params") = additional_params);
}

// refresh_node_list unpacks this answer as a pair, writes ping results onto the nodes in it and
// stores them, so the first element has to be a real Python list, or None to leave the stored list
// alone.
py::object k8s_list_instances(py::handle self) { return console(self).attr("get_cloud_nodes")(); }

// The console offers no start or stop of a worker.
py::object not_supported() {
    // Answers with an error result instead of raising, so a caller has to look at the result to
    // learn that nothing happened.
    return name("OPResult")(py::arg("error") = true,
                            py::arg("msg") = "Starting and stopping a Worker is not supported in this region");
}

py::object k8s_start_node(py::handle, py::handle, py::handle, py::handle) { return not_supported(); }
py::object k8s_stop_node(py::handle, py::handle) { return not_supported(); }

// The stored node list is not touched: the ended worker stays in it until a refresh no longer
// finds it at the console.
py::object k8s_terminate_node(py::handle self, py::handle instance_id, py::handle stop_reason) {
    return console(self).attr("terminate_node")(py::arg("instance_id") = instance_id,
                                                 py::arg("stop_reason") = stop_reason);
}

py::object k8s_list_instance_templates(py::handle self, py::handle) {
    return console(self).attr("list_instance_templates")();
}

py::object k8s_list_instance_types(py::handle self) { return console(self).attr("list_instance_types")(); }

}  // namespace

void register_k8s(py::module_& m) {
    // Reads NodeManager from the module at registration, so register_node_manager must have run
    // before.
    tc::ClassBuilder c(m, "K8sNodeManager", py::make_tuple(m.attr("NodeManager")), tc::abc_meta());
    c.doc("The node manager of a Kubernetes cluster region, working through the cluster console.");
    c.init({"region"}, k8s_init, "Keeps the region and makes its console client (sends nothing).");
    // The entries line up by position with the handles after self in k8s_launch_node: the fifth,
    // dry_run, arrives as its dry_run handle. Reordering one side alone would silently swap
    // arguments.
    c.method("launch_node",
             {"instance_type_def", "instance_config", tc::opt("auth"), tc::opt("username", tc::Str),
              {"dry_run", py::bool_(false)}, {"wait_until_cloud_provider_ready", py::bool_(false)},
              tc::opt("auto_shut_down_minutes"), tc::opt("additional_params")},
             k8s_launch_node,
             "Posts the launch to the console: (K8sCloudNode, success) or (None, error). A dry run "
             "launches nothing and answers (None, error result with error code DRY_RUN_OPERATION).");
    c.method("list_instances", {}, k8s_list_instances, "The console's workers: (list, OPResult).");
    c.method("start_node",
             {{"instance_id", tc::Str}, {"wait_until_cloud_provider_ready", py::bool_(false)},
              {"reboot", py::bool_(false)}},
             k8s_start_node, "Not supported in a cluster: an error result.");
    c.method("stop_node", {{"instance_id", tc::Str}}, k8s_stop_node, "Not supported in a cluster: an error result.");
    c.method("terminate_node", {{"instance_id", tc::Str}, tc::opt("stop_reason", tc::Str)}, k8s_terminate_node,
             "Asks the console to end the worker: OPResult.");
    c.method("list_instance_templates", {{"is_public", py::bool_(true)}}, k8s_list_instance_templates,
             "The console's worker images (`is_public` is not used).");
    c.method("list_instance_types", {}, k8s_list_instance_types, "The console's worker sizes.");
    c.build();
}

}  // namespace hostforge
