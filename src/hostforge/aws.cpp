// The node manager of an AWS account region, and the process-wide lock taken
// around creating its EC2 clients.
#include "hostforge.hpp"

namespace hostforge {

// Publishes a module-wide lock and a Python class for an AWS region. Objects of the class can be
// constructed and keep their credentials and user name, but each operation registered on it raises
// NotImplementedError. The base classes are read from the module, so they must be registered
// before register_aws runs.
void register_aws_lock(py::module_& m) { m.attr("aws_node_manager_client_lock") = tc::new_lock(); }

namespace {

// Calls the __init__ of NodeManager directly with the region, before auth and username are checked
// and stored. The user name may not be None.
void init(py::handle self, py::handle region, py::handle auth, py::handle username) {
    name("NodeManager").attr("__init__")(self, region);
    tc::host_assert(py::isinstance(auth, name("AWSCloudAuth")));
    tc::host_assert(!username.is_none());
    self.attr("auth") = auth;
    self.attr("username") = username;
}

// Marked noreturn so that the wrappers below need no return value. The number in a wrapper's name
// counts its handles including self: pending9 serves launch_node, which has eight parameters.
[[noreturn]] void pending() { tc::raise(PyExc_NotImplementedError, "AWS regions are not available yet"); }
py::object pending1(py::handle) { pending(); }
py::object pending2(py::handle, py::handle) { pending(); }
py::object pending3(py::handle, py::handle, py::handle) { pending(); }
py::object pending4(py::handle, py::handle, py::handle, py::handle) { pending(); }
py::object pending9(py::handle, py::handle, py::handle, py::handle, py::handle, py::handle, py::handle, py::handle,
                    py::handle) {
    pending();
}

}  // namespace

void register_aws(py::module_& m) {
    // Raises AttributeError if either base is not in the module yet.
    tc::ClassBuilder c(m, "AWSNodeManager", py::make_tuple(m.attr("NodeManager"), m.attr("CloudKeyPairManager")),
                       tc::abc_meta());
    c.doc("The node manager of an AWS account region.");
    c.attr("tarvena_security_group_name", py::str("tarvena-security-group"));
    c.init({"region", "auth", {"username", tc::Str}}, init, "Keeps region, credentials and user name.");
    // The signature is fully declared although the body only raises, and the parameter count must
    // match the wrapper.
    c.method("launch_node",
             {"instance_type_def", "instance_config", tc::opt("auth"), tc::opt("username", tc::Str),
              {"dry_run", py::bool_(false)}, {"wait_until_cloud_provider_ready", py::bool_(false)},
              tc::opt("auto_shut_down_minutes"), tc::opt("additional_params")},
             pending9);
    c.method("list_instances", {}, pending1);
    c.method("start_node",
             {{"instance_id", tc::Str}, {"wait_until_cloud_provider_ready", py::bool_(false)},
              {"reboot", py::bool_(false)}},
             pending4);
    c.method("stop_node", {{"instance_id", tc::Str}}, pending2);
    c.method("terminate_node", {{"instance_id", tc::Str}, tc::opt("stop_reason", tc::Str)}, pending3);
    c.method("list_instance_templates", {{"is_public", py::bool_(true)}}, pending2);
    c.method("list_instance_types", {}, pending1);
    c.method("create_key_pair", {{"key_pair_name", tc::Str}, {"username", tc::Str.or_none()}}, pending3);
    c.method("delete_key_pair", {{"key_pair_name", tc::Str}}, pending2);
    c.build();
}

}  // namespace hostforge
