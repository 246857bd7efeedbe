// The node manager of the one local worker container, driven through the
// container helper.
#include "hostforge.hpp"

namespace hostforge {

namespace {

py::object helper(py::handle self) { return self.attr("podsmith"); }

// Runs the base initializer first, since the inherited list methods need the node list and lock it
// creates.
void local_init(py::handle self, py::handle region) {
    name("NodeManager").attr("__init__")(self, region);
    self.attr("podsmith") = name("ContainerHelper")();
}

// With no container the answer is an empty list, not None. The difference matters to
// refresh_node_list: an empty list is swapped in and so clears a container that is gone, while
// None would keep the old entry.
py::object local_list_instances(py::handle self) {
    py::object node = helper(self).attr("get_existing_node")();
    py::list nodes;
    if (!node.is_none()) nodes.append(node);
    return py::make_tuple(nodes, success_result());
}

// Only the template's version and dry_run count here; type, auth, username, waiting, shut-down
// time and additional parameters are accepted for the common signature and ignored. The version
// checks come before the dry-run answer, so a dry run without a version fails just as a real
// launch does.
py::object local_launch_node(py::handle self, py::handle, py::handle instance_config, py::handle, py::handle,
                       py::handle dry_run, py::handle, py::handle, py::handle) {
    const char* msg = "Version must be provided to start a new local container";
    // Each check guards the attribute read that follows it: a None configuration has no
    // instance_template, and a None template has no version.
    tc::host_assert(!instance_config.is_none(), msg);
    py::object tmpl = instance_config.attr("instance_template");
    tc::host_assert(!tmpl.is_none(), msg);
    py::object version = tmpl.attr("version");
    // The type test has to come first, because py::len would raise its own error on None instead
    // of giving this message. An empty string is refused too.
    tc::host_assert(PyUnicode_Check(version.ptr()) && py::len(version) > 0, msg);
    // The container engine has no trial run: a dry run runs nothing.
    if (tc::truthy(dry_run)) return dry_run_answer();
    return helper(self).attr("run_trv_container_image")(version);
}

// There is just one container, so the instance id is ignored. Unlike the start in a cluster
// region, this gives back no OPResult.
void local_start_node(py::handle self, py::handle, py::handle, py::handle reboot) {
    helper(self).attr("start_tarvena_container")(py::arg("reboot") = reboot);
}

// Ignores the instance id and gives back no OPResult, as local_start_node does.
void local_stop_node(py::handle self, py::handle) { helper(self).attr("stop_tarvena_container")(); }

py::object local_terminate_node(py::handle self, py::handle, py::handle) {
    return helper(self).attr("delete_tarvena_container")();
}

py::object local_list_instance_templates(py::handle self, py::handle) {
    py::object versions = helper(self).attr("list_trv_container_image_versions")();
    py::list templates;
    // None and an empty list of versions both count as success with no templates, and the answer
    // is given before the region is looked up.
    if (versions.is_none() || !tc::truthy(versions)) return py::make_tuple(templates, success_result());
    py::object region = name("CloudRegions").attr("get_local_container_region")();
    tc::host_assert(!region.is_none());
    py::object dev = name("InstanceTemplatePayType").attr("DEV");
    // Holds the function, not a time: it is called once per template below, so created_date is the
    // moment of listing and not the age of the image.
    py::object now = py::module_::import("datetime").attr("datetime").attr("now");
    for (py::handle v : versions) {
        // One version string fills three fields: version "1.4" gives a template with id, name and
        // version "1.4". local_launch_node later reads the version field back to choose the image
        // to run.
        templates.append(name("InstanceTemplate")(py::arg("instance_template_id") = v, py::arg("region") = region,
                                                  py::arg("name") = v, py::arg("product_pay_type") = dev,
                                                  py::arg("created_date") = now(), py::arg("version") = v));
    }
    return py::make_tuple(templates, success_result());
}

py::object local_list_instance_types(py::handle) {
    py::list types;
    types.append(name("CloudInstances").attr("get_default_local_instance_type")());
    return py::make_tuple(types, success_result());
}

}  // namespace

void register_local(py::module_& m) {
    // The base class is read from the module here, so it must already be registered.
    tc::ClassBuilder c(m, "LocalContainerNodeManager", py::make_tuple(m.attr("NodeManager")), tc::abc_meta());
    c.doc("The node manager of the local worker container (instance id \"localhost\").");
    c.init({"region"}, local_init, "Keeps the region and makes its container helper (asks the engine nothing).");
    c.method("list_instances", {}, local_list_instances,
             "([the container's node] or [], success); never an error result.");
    // The order of these entries must match the handles of local_launch_node, most of which are
    // unnamed there, so a shift would be hard to notice.
    c.method("launch_node",
             {"instance_type_def", "instance_config", tc::opt("auth"), tc::opt("username", tc::Str),
              {"dry_run", py::bool_(false)}, {"wait_until_cloud_provider_ready", py::bool_(false)},
              tc::opt("auto_shut_down_minutes"), tc::opt("additional_params")},
             local_launch_node,
             "Runs the worker image of the launch template's version. A dry run runs nothing and answers "
             "(None, error result with error code DRY_RUN_OPERATION).");
    c.method("start_node",
             {{"instance_id", tc::Str}, {"wait_until_cloud_provider_ready", py::bool_(false)},
              {"reboot", py::bool_(false)}},
             local_start_node, "Starts (or with `reboot` restarts) the container in the background.");
    c.method("stop_node", {{"instance_id", tc::Str}}, local_stop_node, "Stops the container in the background.");
    c.method("terminate_node", {{"instance_id", tc::Str}, tc::opt("stop_reason", tc::Str)}, local_terminate_node,
             "Removes the container: the container helper's OPResult.");
    c.method("list_instance_templates", {{"is_public", py::bool_(true)}}, local_list_instance_templates,
             "One DEV template per local image version (`is_public` is not used).");
    c.method("list_instance_types", {}, local_list_instance_types, "The one default local worker size.");
    c.build();
}

}  // namespace hostforge
