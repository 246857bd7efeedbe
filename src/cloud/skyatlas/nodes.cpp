// CloudNode and its kinds: one worker machine of a region.
//
// A node says where it runs (region, instance, size), how it is reached
// (address, port, token), what state it is in and what its worker last
// reported (`system_stat`). Nodes hold no network code: node managers, the
// API manager and the websocket client write their changing fields.
//
// The resource readings live in nodes_readings.cpp.
#include "nodes.hpp"

namespace skyatlas {
namespace {

// Builds four Python classes: a base node and three kinds that derive from it. Each derived
// constructor works out its own arguments and hands them to the base constructor, which stores
// them as plain Python attributes on the object; the C++ side keeps no state. The properties read
// those attributes back by name on each call, so an override in a derived kind, such as is_k8s,
// also changes what inherited properties like can_start answer. Registration runs base first,
// since the other kinds need the finished class, and NodeState must already be in the module.
constexpr long kDefaultPort = 443;
constexpr long kLocalDefaultPort = 80;

py::object constant(bool v) { return py::bool_(v); }

// Whether the node's state equals one of the named NodeState members.
bool state_in(py::handle self, std::initializer_list<const char*> members) {
    // The state is read once, so all comparisons in the loop see the same value even if a node
    // manager writes a new one meanwhile. NodeState members are texts, so a plain "Running" stored
    // as the state matches RUNNING too.
    py::object state = tc::attr(self, "state");
    py::object states = tc::lookup(kModule, "NodeState");
    for (const char* member : members) {
        if (state.equal(states.attr(member))) return true;
    }
    return false;
}

// Goes through the Python attribute and not a C++ check, so each kind's own answer counts: false
// for the base, true for a cluster node, and an environment test for the local node.
bool is_k8s(py::handle self) { return tc::truthy(tc::attr(self, "is_k8s")); }

// What a node kind hands on to the CloudNode constructor, by name; a null
// handle is left out, so the constructor's own default applies.
struct BaseNodeArgs {
    // These handles own no reference, so the caller must keep the objects alive until
    // init_cloud_node returns. The field order is part of the contract: the AWS and cluster
    // constructors fill the struct by position, and since all fields have one type, a swapped pair
    // would still compile.
    py::handle region, instance_id, instance_type_def, uuid, name, dns_address, port, state,
        instance_profile_name, key_pair_name, instance_config, additional_params;
};

// CloudNode.__init__ on `self`, the base (looked up by its module name at call
// time) doing the storing and its own declared-type checks.
void init_cloud_node(py::handle self, const BaseNodeArgs& a) {
    py::dict kw;
    auto put = [&kw](const char* name, py::handle v) {
        // Null and None differ here. A handle holding Python's None is not null and is passed on
        // as an explicit None; only a handle that was never set is skipped.
        if (v) kw[name] = v;
    };
    put("region", a.region);
    put("instance_id", a.instance_id);
    put("instance_type_def", a.instance_type_def);
    put("uuid", a.uuid);
    put("name", a.name);
    put("dns_address", a.dns_address);
    put("port", a.port);
    put("state", a.state);
    put("instance_profile_name", a.instance_profile_name);
    put("key_pair_name", a.key_pair_name);
    put("instance_config", a.instance_config);
    put("additional_params", a.additional_params);
    // Taken from the CloudNode class and not from self, where a derived node would find its own
    // __init__ again and recurse without end. Fetched this way the function is unbound, which is
    // why self is passed as the one positional argument.
    py::object init = tc::attr(tc::lookup(kModule, "CloudNode"), "__init__");
    PyObject* r = PyObject_Call(init.ptr(), py::make_tuple(self).ptr(), kw.ptr());
    // A null result means a Python exception is pending, for instance from a failed type check;
    // error_already_set carries it on to the caller. Otherwise the call returned a new reference,
    // which has to be released below.
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

// ---- CloudNode --------------------------------------------------------------

void node_init(py::handle self, py::handle region, py::handle instance_id, py::handle instance_type_def,
               py::handle uuid, py::handle name, py::handle dns_address, py::handle port, py::handle state,
               py::handle instance_profile_name, py::handle key_pair_name, py::handle instance_config,
               py::handle additional_params) {
    self.attr("uuid") = uuid;
    self.attr("instance_id") = instance_id;
    self.attr("name") = name;
    self.attr("region") = region;
    // None is replaced before it is stored because to_dict reads cloud and instance_type from this
    // attribute without a None check.
    self.attr("instance_type_def") = instance_type_def.is_none()
                                         ? tc::attr(tc::lookup(kModule, "CloudInstanceTypeDef"), "get_empty_aws")()
                                         : py::reinterpret_borrow<py::object>(instance_type_def);
    self.attr("dns_address") = dns_address;
    self.attr("state") = state;
    self.attr("instance_profile_name") = instance_profile_name;
    self.attr("key_pair_name") = key_pair_name;
    self.attr("port") = port;
    // Backing field of the ready property: a new node counts as not ready until something assigns
    // ready.
    self.attr("_ready") = py::bool_(false);
    // With None here the readings based on worker statistics answer None until a first report is
    // written.
    self.attr("system_stat") = py::none();
    self.attr("version") = py::none();
    // A new list for each node, so that nodes never share one through a default value.
    self.attr("process_id_list") = py::list();
    self.attr("instance_config") = instance_config;
    self.attr("additional_params") = additional_params;
}

// Builds a summary, not a full copy: port, version, readiness, instance profile and the
// configuration objects are left out, so a node can't be rebuilt from it alone.
py::object node_to_dict(py::handle self) {
    py::object type_def = tc::attr(self, "instance_type_def");
    py::dict d;
    d["region"] = tc::attr(tc::attr(self, "region"), "to_dict")();
    d["instance_id"] = tc::attr(self, "instance_id");
    d["instance_type_cloud"] = tc::attr(type_def, "cloud");
    d["instance_type_name"] = tc::attr(type_def, "instance_type");
    d["uuid"] = tc::attr(self, "uuid");
    d["name"] = tc::attr(self, "name");
    d["dns_address"] = tc::attr(self, "dns_address");
    // Stored as the title text and not as the enumeration member, so SHUTTING_DOWN appears as
    // "Shutting-down".
    d["state"] = tc::to_text(tc::attr(self, "state"));
    d["key_pair_name"] = tc::attr(self, "key_pair_name");
    // The dictionary holds the same statistics object as the node, not a copy, so a change made
    // through one is visible through the other.
    d["system_stat"] = tc::attr(self, "system_stat");
    return d;
}

py::object node_text(py::handle self) {
    return py::str("CloudNode : instance_id : ") + tc::to_text(tc::attr(self, "instance_id")) +
           py::str(", region : ") + tc::to_text(tc::attr(self, "region")) + py::str(", instance_type_def: ") +
           tc::to_text(tc::attr(self, "instance_type_def")) + py::str(", state: ") +
           tc::to_text(tc::attr(self, "state"));
}

// Compares across kinds and ignores region and state: an AWS node and a cluster node with the same
// id are equal, and so are two local nodes that both fell back to "localhost". Anything that is
// not a CloudNode gives False.
py::object node_eq(py::handle self, py::handle other) {
    if (!py::isinstance(other, tc::lookup(kModule, "CloudNode"))) return py::bool_(false);
    return py::bool_(tc::attr(self, "instance_id").equal(tc::attr(other, "instance_id")));
}

py::object is_running(py::handle self) { return constant(state_in(self, {"RUNNING"})); }
// Not the opposite of is_active: UNKNOWN, CAPACITY_NOT_AVAILABLE and FAILED belong to neither
// group, so code that needs "not active" must not test this instead.
py::object is_inactive(py::handle self) {
    return constant(state_in(self, {"STOPPING", "STOPPED", "SHUTTING_DOWN", "TERMINATED"}));
}
py::object is_active(py::handle self) { return constant(state_in(self, {"STARTING", "RUNNING", "PENDING"})); }
py::object is_terminated(py::handle self) { return constant(state_in(self, {"TERMINATED"})); }
// Tests for the excluded states, so every other one qualifies, including UNKNOWN, FAILED and
// STOPPING. A state added to NodeState would be terminable by default.
py::object can_be_terminated(py::handle self) { return constant(!state_in(self, {"SHUTTING_DOWN", "TERMINATED"})); }
// STARTING and PENDING do not qualify; only a fully stopped node does. A local node inside a pod
// reports is_k8s and therefore answers False whatever its state.
py::object can_start(py::handle self) { return constant(!is_k8s(self) && state_in(self, {"STOPPED"})); }
py::object can_stop_or_reboot(py::handle self) { return constant(!is_k8s(self) && state_in(self, {"RUNNING"})); }

py::object ready(py::handle self) { return tc::attr(self, "_ready"); }
// The value is stored as given, without conversion to bool; get_ready_description later judges it
// by its truth value.
void set_ready(py::handle self, py::handle value) { self.attr("_ready") = value; }

py::object ready_description(py::handle self) {
    return py::str(tc::truthy(tc::attr(self, "ready")) ? "Ready" : "Not Ready");
}

py::object has_local_dns(py::handle self) {
    py::tuple prefixes = py::make_tuple("local", "127.0", "10.0", "172.16", "192.168");
    return tc::attr(tc::attr(self, "dns_address"), "startswith")(prefixes);
}

// Takes the node and the requested validity and looks at neither. K8sCloudNode puts k8s_token in
// its place under the same method name.
py::object no_token(py::handle, py::handle) { return py::none(); }

void add_node_states(tc::ClassBuilder& c) {
    c.property("is_running", is_running, nullptr, "The node is running.");
    c.property("is_inactive", is_inactive, nullptr, "The node is out of service or going out of service.");
    c.property("is_active", is_active, nullptr, "The node is coming up or up.");
    c.property("is_terminated", is_terminated, nullptr, "The node is terminated.");
    c.property("can_be_terminated", can_be_terminated, nullptr, "The node may be terminated in its current state.");
    c.property("can_start", can_start, nullptr, "The node may be started (never a cluster node).");
    c.property("can_stop", can_stop_or_reboot, nullptr, "The node may be stopped (never a cluster node).");
    c.property("can_reboot", can_stop_or_reboot, nullptr, "The node may be rebooted (never a cluster node).");
    // Shares is_running and so skips the cluster test made by can_stop and can_reboot: a running
    // cluster node can be reset but not rebooted.
    c.property("can_reset", is_running, nullptr, "The node may be reset in its current state.");
}

void register_cloud_node(py::module_& m, py::handle unknown) {
    py::object abc = tc::module("abc").attr("ABC");
    tc::ClassBuilder c(m, "CloudNode", py::make_tuple(abc), tc::abc_meta());
    // The parameter order has to follow node_init's signature after self. Derived kinds reach this
    // constructor by keyword through init_cloud_node, so renaming a parameter here means renaming
    // it there as well.
    c.init({"region", {"instance_id", tc::Str}, "instance_type_def", {"uuid", tc::Str}, {"name", tc::Str},
            {"dns_address", tc::Str}, tc::Param("port", tc::Int, py::int_(kDefaultPort)),
            tc::Param("state", py::reinterpret_borrow<py::object>(unknown)), tc::opt("instance_profile_name", tc::Str),
            tc::opt("key_pair_name", tc::Str), tc::opt("instance_config"), tc::opt("additional_params")},
           node_init, "A worker node; an instance_type_def of None stands for the empty AWS instance type.");
    add_node_states(c);
    c.method("to_dict", {}, node_to_dict,
             "Region, instance, instance type, names, address, state, key pair and statistics as a dictionary.");
    c.property("ready", ready, set_ready, "Whether the node has answered a readiness ping.");
    c.method("__str__", {}, node_text, "The node as one line of text.");
    c.method("get_ready_description", {}, ready_description, "'Ready' or 'Not Ready'.");
    add_node_readings(c);
    c.method("__eq__", {"other"}, node_eq, "Nodes are the same node when their instance ids are equal.");
    c.method("has_local_dns", {}, has_local_dns, "Whether dns_address begins like a local or private-network address.");
    // Defaults for the kind tests; each derived class overrides the ones that apply to it.
    c.property("is_local_container", tc::answer_false<1>, nullptr, "Kind test.");
    c.property("is_aws_ami", tc::answer_false<1>, nullptr, "Kind test.");
    c.property("is_k8s", tc::answer_false<1>, nullptr, "Kind test.");
    c.method("get_jwt_access_token", {tc::opt("token_validity_sec", tc::Int)}, no_token,
             "The access token for calls to the node's worker; None for this kind of node.");
    c.build();
}

// ---- LocalCloudNode ---------------------------------------------------------

void nodes_local_init(py::handle self, py::handle region, py::handle instance_id, py::handle instance_type_def,
                py::handle uuid, py::handle name, py::handle dns_address, py::handle port, py::handle state,
                py::handle use_proxy, py::handle instance_config, py::handle additional_params) {
    // The own_ variables hold real references. BaseNodeArgs only borrows, so an object found by a
    // look-up below would otherwise be released before the base constructor runs.
    py::object own_region = py::reinterpret_borrow<py::object>(region);
    if (own_region.is_none()) {
        own_region = tc::attr(tc::lookup(kModule, "CloudRegions"), "find")(py::str("local"), py::str("container"));
    }
    py::object type_def = py::reinterpret_borrow<py::object>(instance_type_def);
    if (type_def.is_none()) {
        type_def = tc::attr(tc::lookup(kModule, "CloudInstances"), "find")(py::str("local"), py::str("local.container"));
    }
    py::object own_id = py::reinterpret_borrow<py::object>(instance_id);
    if (own_id.is_none()) {
        py::object environ = tc::attr(tc::lookup(kModule, "os"), "environ");
        // "localhost" is used only when the variable is absent; a variable set to an empty text
        // gives an empty id.
        own_id = tc::attr(environ, "get")(py::str("K8S_WORKER_NODE_INSTANCE_ID"), py::str("localhost"));
    }
    // instance_profile_name and key_pair_name stay null, so the base constructor applies its own
    // defaults for them.
    BaseNodeArgs base;
    base.region = own_region;
    base.instance_id = own_id;
    base.instance_type_def = type_def;
    base.uuid = uuid;
    base.name = name;
    base.dns_address = dns_address;
    base.port = port;
    base.state = state;
    base.instance_config = instance_config;
    base.additional_params = additional_params;
    init_cloud_node(self, base);
    self.attr("use_proxy") = use_proxy;
    // Has to come after init_cloud_node, which stores the port argument and would overwrite this
    // one. Since use_proxy defaults to False, a call with port=8080 alone still ends up with
    // INTERNAL_PORT_RANGE_BEGIN; 8080 is kept only together with use_proxy=True.
    if (!tc::truthy(use_proxy)) {
        self.attr("port") = tc::attr(tc::lookup(kModule, "SysCmd"), "INTERNAL_PORT_RANGE_BEGIN");
    }
}

py::object local_is_k8s(py::handle) {
    // Read on each access, not at construction. Only the presence of the variable counts, so an
    // empty value also answers True.
    py::object environ = tc::attr(tc::lookup(kModule, "os"), "environ");
    return constant(environ.contains(py::str("KUBERNETES_SERVICE_HOST")));
}

void register_local_node(py::module_& m, py::handle base, py::handle unknown) {
    tc::ClassBuilder c(m, "LocalCloudNode", py::make_tuple(base), tc::abc_meta());
    c.doc("Used for code that runs inside a K8s Worker");
    py::str localhost("localhost");
    // The container engine publishes the worker's ports on 127.0.0.1 alone:
    // "localhost" may name another address first (::1), where any program
    // could take the worker's traffic.
    py::str loopback("127.0.0.1");
    c.init({tc::opt("region"), tc::opt("instance_id", tc::Str), tc::opt("instance_type_def"),
            tc::Param("uuid", localhost), tc::Param("name", localhost), tc::Param("dns_address", tc::Str, loopback),
            tc::Param("port", tc::Int, py::int_(kLocalDefaultPort)),
            tc::Param("state", py::reinterpret_borrow<py::object>(unknown)), tc::Param("use_proxy", py::bool_(false)),
            tc::opt("instance_config"), tc::opt("additional_params")},
           nodes_local_init,
           "The local container's or own pod's node. Region, instance type and instance id default to where the "
           "code runs; without a proxy the port is the first internal process port.");
    // Replaces total_mem_gb and cpu_cores under the same names. The inherited free_mem_percentage
    // looks up total_mem_gb by name, so for a local node it works with the measured memory.
    add_local_readings(c);
    c.property("is_local_container", tc::answer_true<1>, nullptr, "Kind test; true.");
    c.property("is_k8s", local_is_k8s, nullptr, "Whether the code runs in a pod of a cluster (KUBERNETES_SERVICE_HOST is set).");
    c.build();
}

// ---- AWSCloudNode, K8sCloudNode ---------------------------------------------

void nodes_aws_init(py::handle self, py::handle region, py::handle instance_id, py::handle instance_type_def,
              py::handle uuid, py::handle name, py::handle dns_address, py::handle state,
              py::handle instance_profile_name, py::handle key_pair_name, py::handle instance_config,
              py::handle additional_params) {
    // Checked before the base constructor runs, so a region of another cloud is refused before any
    // attribute is stored.
    tc::host_assert(tc::attr(region, "cloud").equal(py::str("AWS")));
    // The empty handle stands in the port position: init_cloud_node skips it and the CloudNode
    // default of 443 applies.
    init_cloud_node(self, {region, instance_id, instance_type_def, uuid, name, dns_address, py::handle(), state,
                           instance_profile_name, key_pair_name, instance_config, additional_params});
}

void k8s_init(py::handle self, py::handle region, py::handle instance_id, py::handle instance_type_def,
              py::handle uuid, py::handle name, py::handle dns_address, py::handle passdesk, py::handle port,
              py::handle state, py::handle instance_profile_name, py::handle key_pair_name,
              py::handle instance_config, py::handle additional_params) {
    init_cloud_node(self, {region, instance_id, instance_type_def, uuid, name, dns_address, port, state,
                           instance_profile_name, key_pair_name, instance_config, additional_params});
    // The base constructor has no such parameter, so it is set here; k8s_token reads it back. None
    // is accepted at this point and fails only when a token is requested.
    self.attr("passdesk") = passdesk;
}

py::object k8s_token(py::handle self, py::handle token_validity_sec) {
    py::object passdesk = tc::attr(self, "passdesk");
    tc::host_assert(!passdesk.is_none(), "k8s Worker manager does not have a token manager but was asked for a token");
    py::object token = tc::attr(passdesk, "get_access_token")(token_validity_sec);
    // the result is declared text or None
    if (!token.is_none() && !PyUnicode_CheckExact(token.ptr())) {
        // The exact check also refuses subclasses of str. The message names only the type, as in
        // "Expected str, got int", and leaves the token's value out.
        tc::raise(PyExc_TypeError, std::string("Expected str, got ") + Py_TYPE(token.ptr())->tp_name);
    }
    return token;
}

// The parameters every remote node kind shares, with `extra` (the cluster
// node's passdesk and port) after dns_address.
std::vector<tc::Param> remote_node_params(py::handle unknown, std::vector<tc::Param> extra) {
    // The resulting order must match the signatures of nodes_aws_init and k8s_init. The entries
    // without a default come first, and passdesk, also required, directly follows them, ahead of
    // every parameter that has one.
    std::vector<tc::Param> params = {"region", {"instance_id", tc::Str}, "instance_type_def", {"uuid", tc::Str},
                                     {"name", tc::Str}, {"dns_address", tc::Str}};
    for (auto& p : extra) params.push_back(std::move(p));
    params.push_back(tc::Param("state", py::reinterpret_borrow<py::object>(unknown)));
    params.push_back(tc::opt("instance_profile_name", tc::Str));
    params.push_back(tc::opt("key_pair_name", tc::Str));
    params.push_back(tc::opt("instance_config"));
    params.push_back(tc::opt("additional_params"));
    return params;
}

void register_remote_nodes(py::module_& m, py::handle base, py::handle unknown) {
    tc::ClassBuilder aws(m, "AWSCloudNode", py::make_tuple(base), tc::abc_meta());
    // With no extra entries the constructor offers no port parameter, so callers can't choose one.
    aws.init(remote_node_params(unknown, {}), nodes_aws_init, "An EC2 instance of an AWS region; its port is always 443.");
    aws.property("is_aws_ami", tc::answer_true<1>, nullptr, "Kind test; true.");
    aws.build();

    tc::ClassBuilder k8s(m, "K8sCloudNode", py::make_tuple(base), tc::abc_meta());
    k8s.init(remote_node_params(unknown, {"passdesk", tc::Param("port", tc::Int, py::int_(kDefaultPort))}), k8s_init,
             "A worker pod of a cluster region; passdesk is the console token manager that serves it.");
    // Besides marking the kind, this makes the inherited can_start, can_stop and can_reboot answer
    // False in every state.
    k8s.property("is_k8s", tc::answer_true<1>, nullptr, "Kind test; true.");
    k8s.method("get_jwt_access_token", {tc::opt("token_validity_sec", tc::Int)}, k8s_token,
               "An access token from passdesk that stays valid for token_validity_sec seconds "
               "(None: the token manager's default).");
    k8s.build();
}

}  // namespace

// The order is fixed: CloudNode is built first and then read back from the module as the base
// class of the other three. Registering a derived kind earlier would fail at that look-up.
void register_nodes(py::module_& m) {
    // The constructors' default state is the one UNKNOWN member, taken when
    // the classes are made (NodeState is registered before the nodes).
    py::object unknown = m.attr("NodeState").attr("UNKNOWN");
    register_cloud_node(m, unknown);
    py::object base = m.attr("CloudNode");
    register_local_node(m, base, unknown);
    register_remote_nodes(m, base, unknown);
}

}  // namespace skyatlas
