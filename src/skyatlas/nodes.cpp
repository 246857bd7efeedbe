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

// Default for CloudNode and K8sCloudNode. AWSCloudNode has no port parameter and gets this value
// through the CloudNode default.
constexpr long kDefaultPort = 443;
// Takes effect only with use_proxy set; otherwise local_init overwrites the port after the base
// constructor has stored it.
constexpr long kLocalDefaultPort = 80;

// A failed comparison (-1) is thrown as the Python error it set; converted to bool it would count
// as equal.
bool equal(py::handle a, py::handle b) {
    int eq = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq != 0;
}

// Whether the node's state equals one of the named NodeState members.
bool state_in(py::handle self, std::initializer_list<const char*> members) {
    // The state is read once and then compared with the members in the given order, ending at the
    // first match. A state that matches none gives false, which is how UNKNOWN falls through the
    // positive tests below.
    py::object state = tc::attr(self, "state");
    py::object states = own("NodeState");
    for (const char* member : members) {
        if (equal(state, states.attr(member))) return true;
    }
    return false;
}

// Goes through the Python property so that the derived kind answers: true for K8sCloudNode,
// decided by the environment for LocalCloudNode.
bool is_k8s(py::handle self) { return tc::truthy(tc::attr(self, "is_k8s")); }

// Calls `cls.__init__(self, **kwargs)` on the named class, so the base constructor runs although
// the type of `self` has its own. Calling through `self` would enter the derived constructor
// again. The None it returns is a new reference and is dropped.
void call_init(py::handle cls, py::handle self, py::dict kwargs) {
    py::object init = tc::attr(cls, "__init__");
    PyObject* r = PyObject_Call(init.ptr(), py::make_tuple(self).ptr(), kwargs.ptr());
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

// Positions of a node constructor's declared-type parameters; -1 where the
// constructor has no such parameter.
struct NodeTextArgs {
    // Only port may be -1; the other positions are used as indexes without a test.
    int instance_id, uuid, name, dns, port, profile, key_pair;
};

// The declared-type checks every node constructor makes, in one order.
void check_node_args(tc::Args& a, const NodeTextArgs& ix) {
    // The order decides which parameter is reported when several are wrong. Region, instance type,
    // state, configuration and additional parameters are not checked here.
    tc::check_str(a[ix.instance_id], "instance_id");
    tc::check_str(a[ix.uuid], "uuid");
    tc::check_str(a[ix.name], "name");
    tc::check_str(a[ix.dns], "dns_address");
    // Skipped for AWSCloudNode, which passes -1 because its callers cannot choose a port.
    if (ix.port >= 0) tc::check_exact(a[ix.port], &PyLong_Type, "port");
    tc::check_str(a[ix.profile], "instance_profile_name", true);
    tc::check_str(a[ix.key_pair], "key_pair_name", true);
}

// CloudNode.__init__ on `self` with the caller's own parameters of the same names.
void init_cloud_node(tc::Args& a, std::initializer_list<std::pair<const char*, int>> fields) {
    // Each pair is a CloudNode parameter name and the position of its value in the caller's own
    // arguments. A parameter left out of the list gets the default of CloudNode, as port does for
    // AWSCloudNode.
    py::dict kw;
    for (const auto& [name, i] : fields) kw[name] = a[static_cast<size_t>(i)];
    // The CloudNode constructor repeats the type checks, so a value has to satisfy both the
    // derived class and the base.
    call_init(own("CloudNode"), a[0], kw);
}

// Gives the property lambdas without a declared return type a py::object result.
py::object constant(bool v) { return py::bool_(v); }

// --- CloudNode ---------------------------------------------------------------

enum NodeParam {
    // The positions follow the parameter list given to c.init in register_cloud_node, with self at
    // 0: port is the seventh parameter, so N_PORT is 7. A parameter added or moved there must be
    // added or moved here too.
    N_SELF, N_REGION, N_INSTANCE_ID, N_TYPE_DEF, N_UUID, N_NAME, N_DNS, N_PORT, N_STATE,
    N_PROFILE, N_KEY_PAIR, N_CONFIG, N_PARAMS
};

py::object node_init(tc::Args& a) {
    // The braces fill NodeTextArgs in the order of its fields. All are plain ints, so a swapped
    // pair would compile and check the wrong argument.
    check_node_args(a, {N_INSTANCE_ID, N_UUID, N_NAME, N_DNS, N_PORT, N_PROFILE, N_KEY_PAIR});
    py::handle self = a[N_SELF];
    self.attr("uuid") = a[N_UUID];
    self.attr("instance_id") = a[N_INSTANCE_ID];
    self.attr("name") = a[N_NAME];
    self.attr("region") = a[N_REGION];
    // None is replaced here so that readers such as node_to_dict can take attributes of the type
    // without a test. Both branches must yield an owning object, hence the borrow.
    self.attr("instance_type_def") = a[N_TYPE_DEF].is_none()
                                         ? tc::attr(own("CloudInstanceTypeDef"), "get_empty_aws")()
                                         : py::reinterpret_borrow<py::object>(a[N_TYPE_DEF]);
    self.attr("dns_address") = a[N_DNS];
    self.attr("state") = a[N_STATE];
    self.attr("instance_profile_name") = a[N_PROFILE];
    self.attr("key_pair_name") = a[N_KEY_PAIR];
    self.attr("port") = a[N_PORT];
    // Starts as not ready whatever the state; the `ready` setter changes it later.
    self.attr("_ready") = py::bool_(false);
    // None means that no statistics have been stored yet, and to_dict passes that None on.
    self.attr("system_stat") = py::none();
    self.attr("version") = py::none();
    // A new list for each node; a shared default would mix the process ids of different nodes.
    self.attr("process_id_list") = py::list();
    self.attr("instance_config") = a[N_CONFIG];
    self.attr("additional_params") = a[N_PARAMS];
    return py::none();
}

py::object node_to_dict(tc::Args& a) {
    py::handle self = a[0];
    py::object type_def = tc::attr(self, "instance_type_def");
    py::dict d;
    // The region is stored in dictionary form, so its object must offer to_dict. The instance type
    // is reduced to its cloud and its name.
    d["region"] = tc::attr(tc::attr(self, "region"), "to_dict")();
    d["instance_id"] = tc::attr(self, "instance_id");
    d["instance_type_cloud"] = tc::attr(type_def, "cloud");
    d["instance_type_name"] = tc::attr(type_def, "instance_type");
    d["uuid"] = tc::attr(self, "uuid");
    d["name"] = tc::attr(self, "name");
    d["dns_address"] = tc::attr(self, "dns_address");
    // Turned into text so that the dictionary does not carry the enum member itself.
    d["state"] = tc::to_text(tc::attr(self, "state"));
    d["key_pair_name"] = tc::attr(self, "key_pair_name");
    // The stored object goes in without a copy, so a change made to it in place shows in
    // dictionaries handed out earlier.
    d["system_stat"] = tc::attr(self, "system_stat");
    return d;
}

py::object node_text(tc::Args& a) {
    py::handle self = a[0];
    // Each value is converted before it is joined, because adding anything but text to a Python
    // string raises TypeError.
    return py::str("CloudNode : instance_id : ") + tc::to_text(tc::attr(self, "instance_id")) +
           py::str(", region : ") + tc::to_text(tc::attr(self, "region")) + py::str(", instance_type_def: ") +
           tc::to_text(tc::attr(self, "instance_type_def")) + py::str(", state: ") +
           tc::to_text(tc::attr(self, "state"));
}

py::object node_eq(tc::Args& a) {
    py::handle other = a[1];
    // Any kind of node qualifies, since all derive from CloudNode; other objects, None included,
    // compare as False.
    int is_node = PyObject_IsInstance(other.ptr(), own("CloudNode").ptr());
    if (is_node < 0) throw py::error_already_set();
    if (!is_node) return py::bool_(false);
    // Kind and state play no part: a LocalCloudNode that took its id from the environment equals
    // the K8sCloudNode carrying the same id.
    return py::bool_(equal(tc::attr(a[0], "instance_id"), tc::attr(other, "instance_id")));
}

py::object token_none(tc::Args& a) {
    // The value is unused, yet it is checked so that a wrong type fails here just as it does for a
    // cluster node.
    tc::check_exact(a[1], &PyLong_Type, "token_validity_sec", true);
    return py::none();
}

void register_cloud_node(py::module_& m, py::handle unknown) {
    py::object abc = tc::module("abc").attr("ABC");
    tc::ClassBuilder c(m, "CloudNode", py::make_tuple(abc), tc::abc_meta());
    c.init({"region", "instance_id", "instance_type_def", "uuid", "name", "dns_address",
            tc::Param("port", py::int_(kDefaultPort)), tc::Param("state", py::reinterpret_borrow<py::object>(unknown)),
            tc::opt("instance_profile_name"), tc::opt("key_pair_name"), tc::opt("instance_config"),
            tc::opt("additional_params")},
           node_init, "A worker node; an instance_type_def of None stands for the empty AWS instance type.");

    // This and the following state tests hold nothing: each access reads the current state, so a
    // state written by another component counts at once.
    c.property("is_running", [](tc::Args& a) { return constant(state_in(a[0], {"RUNNING"})); }, nullptr,
               "The node is running.");
    // Not the opposite of is_active: no state is in both lists, and UNKNOWN, the default of a new
    // node, is in neither, so both properties are false for it.
    c.property("is_inactive", [](tc::Args& a) {
        return constant(state_in(a[0], {"STOPPING", "STOPPED", "SHUTTING_DOWN", "TERMINATED"}));
    }, nullptr, "The node is out of service or going out of service.");
    c.property("is_active", [](tc::Args& a) {
        return constant(state_in(a[0], {"STARTING", "RUNNING", "PENDING"}));
    }, nullptr, "The node is coming up or up.");
    c.property("is_terminated", [](tc::Args& a) { return constant(state_in(a[0], {"TERMINATED"})); }, nullptr,
               "The node is terminated.");
    // Tests for exclusion, so a node in the UNKNOWN state may be terminated, while one already
    // shutting down may not.
    c.property("can_be_terminated", [](tc::Args& a) {
        return constant(!state_in(a[0], {"SHUTTING_DOWN", "TERMINATED"}));
    }, nullptr, "The node may be terminated in its current state.");
    // The cluster test comes first and spares the state comparison. It also covers a
    // LocalCloudNode whose code runs in a pod.
    c.property("can_start", [](tc::Args& a) { return constant(!is_k8s(a[0]) && state_in(a[0], {"STOPPED"})); },
               nullptr, "The node may be started (never a cluster node).");
    c.property("can_stop", [](tc::Args& a) { return constant(!is_k8s(a[0]) && state_in(a[0], {"RUNNING"})); },
               nullptr, "The node may be stopped (never a cluster node).");
    c.property("can_reboot", [](tc::Args& a) { return constant(!is_k8s(a[0]) && state_in(a[0], {"RUNNING"})); },
               nullptr, "The node may be rebooted (never a cluster node).");
    // Has no cluster test, unlike start, stop and reboot, so a running cluster node may be reset.
    c.property("can_reset", [](tc::Args& a) { return constant(state_in(a[0], {"RUNNING"})); }, nullptr,
               "The node may be reset in its current state.");

    c.method("to_dict", {}, node_to_dict,
             "Region, instance, instance type, names, address, state, key pair and statistics as a dictionary.");
    c.property("ready", [](tc::Args& a) { return tc::attr(a[0], "_ready"); },
               [](tc::Args& a) -> py::object {
                   // Stores the value as given, without a type check; get_ready_description then
                   // goes by its truth value.
                   a[0].attr("_ready") = a[1];
                   return py::none();
               },
               "Whether the node has answered a readiness ping.");
    c.method("__str__", {}, node_text, "The node as one line of text.");
    c.method("get_ready_description", {}, [](tc::Args& a) -> py::object {
        return py::str(tc::truthy(tc::attr(a[0], "ready")) ? "Ready" : "Not Ready");
    }, "'Ready' or 'Not Ready'.");

    // The readings have to be added before build makes the class, as does everything else on the
    // builder.
    add_node_readings(c);

    c.method("__eq__", {"other"}, node_eq, "Nodes are the same node when their instance ids are equal.");
    c.method("has_local_dns", {}, [](tc::Args& a) -> py::object {
        py::tuple prefixes = py::make_tuple("local", "127.0", "10.0", "172.16", "192.168");
        return tc::attr(tc::attr(a[0], "dns_address"), "startswith")(prefixes);
    }, "Whether dns_address begins like a local or private-network address.");
    // The three kind tests are false here, and each derived class overrides those that hold for
    // it. Callers can then ask a node for its kind without naming its class.
    c.property("is_local_container", [](tc::Args&) { return constant(false); }, nullptr, "Kind test.");
    c.property("is_aws_ami", [](tc::Args&) { return constant(false); }, nullptr, "Kind test.");
    c.property("is_k8s", [](tc::Args&) { return constant(false); }, nullptr, "Kind test.");
    c.method("get_jwt_access_token", {tc::opt("token_validity_sec")}, token_none,
             "The access token for calls to the node's worker; None for this kind of node.");
    c.build();
}

// --- LocalCloudNode ----------------------------------------------------------

py::object local_init(tc::Args& a) {
    // Positions of this constructor's own parameters. They part from NodeParam after STATE, where
    // use_proxy stands in place of the profile and key pair names.
    enum { SELF, REGION, INSTANCE_ID, TYPE_DEF, UUID, NAME, DNS, PORT, STATE, USE_PROXY, CONFIG, PARAMS };
    // None is allowed here, unlike in check_node_args, because a default is found below. The uuid
    // and the name are checked later by the CloudNode constructor.
    tc::check_str(a[INSTANCE_ID], "instance_id", true);
    tc::check_str(a[DNS], "dns_address");
    tc::check_exact(a[PORT], &PyLong_Type, "port");
    py::handle self = a[SELF];
    py::object region = py::reinterpret_borrow<py::object>(a[REGION]);
    if (region.is_none()) region = tc::attr(own("CloudRegions"), "find")(py::str("local"), py::str("container"));
    py::object type_def = py::reinterpret_borrow<py::object>(a[TYPE_DEF]);
    // Must be settled before the base constructor runs, which would replace None with the empty
    // AWS type.
    if (type_def.is_none()) {
        type_def = tc::attr(own("CloudInstances"), "find")(py::str("local"), py::str("local.container"));
    }
    py::object instance_id = py::reinterpret_borrow<py::object>(a[INSTANCE_ID]);
    if (instance_id.is_none()) {
        py::object environ = tc::attr(own("os"), "environ");
        // The variable wins when it is set, even to empty text; without it the id is "localhost".
        // The environment is read for each new node, and not at all when the caller gives an id.
        instance_id = tc::attr(environ, "get")(py::str("K8S_WORKER_NODE_INSTANCE_ID"), py::str("localhost"));
    }
    // No profile or key pair name is passed, so both become None through the defaults of
    // CloudNode.
    py::dict kw;
    kw["region"] = region;
    kw["instance_id"] = instance_id;
    kw["instance_type_def"] = type_def;
    kw["uuid"] = a[UUID];
    kw["name"] = a[NAME];
    kw["dns_address"] = a[DNS];
    kw["port"] = a[PORT];
    kw["state"] = a[STATE];
    kw["instance_config"] = a[CONFIG];
    kw["additional_params"] = a[PARAMS];
    call_init(own("CloudNode"), self, kw);
    self.attr("use_proxy") = a[USE_PROXY];
    // Has to follow call_init, which writes the port. The caller's port therefore counts only with
    // a proxy: with use_proxy true the default 80 stays, with false even an explicit port is
    // replaced.
    if (!tc::truthy(a[USE_PROXY])) {
        self.attr("port") = tc::attr(own("SysCmd"), "INTERNAL_PORT_RANGE_BEGIN");
    }
    return py::none();
}

void register_local_node(py::module_& m, py::handle base, py::handle unknown) {
    tc::ClassBuilder c(m, "LocalCloudNode", py::make_tuple(base), tc::abc_meta());
    c.doc("Used for code that runs inside a K8s Worker");
    py::str localhost("localhost");
    c.init({tc::opt("region"), tc::opt("instance_id"), tc::opt("instance_type_def"), tc::Param("uuid", localhost),
            tc::Param("name", localhost), tc::Param("dns_address", localhost),
            tc::Param("port", py::int_(kLocalDefaultPort)), tc::Param("state", py::reinterpret_borrow<py::object>(unknown)),
            tc::Param("use_proxy", py::bool_(false)), tc::opt("instance_config"), tc::opt("additional_params")},
           local_init,
           "The local container's or own pod's node. Region, instance type and instance id default to where the "
           "code runs; without a proxy the port is the first internal process port.");
    add_local_readings(c);
    c.property("is_local_container", [](tc::Args&) { return constant(true); }, nullptr, "Kind test; true.");
    // Kubernetes sets this variable in its pods. Presence alone decides, so an empty value counts
    // as well, and a true answer turns off can_start, can_stop and can_reboot.
    c.property("is_k8s", [](tc::Args&) -> py::object {
        py::object environ = tc::attr(own("os"), "environ");
        int has = PySequence_Contains(environ.ptr(), py::str("KUBERNETES_SERVICE_HOST").ptr());
        if (has < 0) throw py::error_already_set();
        return constant(has != 0);
    }, nullptr, "Whether the code runs in a pod of a cluster (KUBERNETES_SERVICE_HOST is set).");
    c.build();
}

// --- AWSCloudNode, K8sCloudNode ----------------------------------------------

py::object aws_init(tc::Args& a) {
    // There is no port among these parameters, so STATE directly follows DNS.
    enum { SELF, REGION, INSTANCE_ID, TYPE_DEF, UUID, NAME, DNS, STATE, PROFILE, KEY_PAIR, CONFIG, PARAMS };
    check_node_args(a, {INSTANCE_ID, UUID, NAME, DNS, -1, PROFILE, KEY_PAIR});
    // Compared exactly, upper case included, and before the base constructor, so a region of
    // another cloud fails before a field is set on the node.
    tc::host_assert(equal(tc::attr(a[REGION], "cloud"), py::str("AWS")));
    init_cloud_node(a, {{"region", REGION}, {"instance_id", INSTANCE_ID}, {"instance_type_def", TYPE_DEF},
                        {"uuid", UUID}, {"name", NAME}, {"dns_address", DNS}, {"state", STATE},
                        {"instance_profile_name", PROFILE}, {"key_pair_name", KEY_PAIR},
                        {"instance_config", CONFIG}, {"additional_params", PARAMS}});
    return py::none();
}

py::object k8s_init(tc::Args& a) {
    // The passdesk parameter sits before the port and shifts what follows by one against
    // NodeParam: PORT is 8 here and 7 there.
    enum { SELF, REGION, INSTANCE_ID, TYPE_DEF, UUID, NAME, DNS, PASSDESK, PORT, STATE, PROFILE, KEY_PAIR, CONFIG,
           PARAMS };
    check_node_args(a, {INSTANCE_ID, UUID, NAME, DNS, PORT, PROFILE, KEY_PAIR});
    init_cloud_node(a, {{"region", REGION}, {"instance_id", INSTANCE_ID}, {"instance_type_def", TYPE_DEF},
                        {"uuid", UUID}, {"name", NAME}, {"dns_address", DNS}, {"port", PORT}, {"state", STATE},
                        {"instance_profile_name", PROFILE}, {"key_pair_name", KEY_PAIR},
                        {"instance_config", CONFIG}, {"additional_params", PARAMS}});
    // Stored separately because CloudNode has no such parameter. It may be None; that matters only
    // once a token is asked for.
    a[SELF].attr("passdesk") = a[PASSDESK];
    return py::none();
}

py::object k8s_token(tc::Args& a) {
    tc::check_exact(a[1], &PyLong_Type, "token_validity_sec", true);
    py::object passdesk = tc::attr(a[0], "passdesk");
    // Checked at the time of use, so a node made without a token manager still serves for
    // everything except tokens.
    tc::host_assert(!passdesk.is_none(), "k8s Worker manager does not have a token manager but was asked for a token");
    // No token is kept on the node; each call asks passdesk, which decides on any reuse.
    return tc::attr(passdesk, "get_access_token")(a[1]);
}

void register_remote_nodes(py::module_& m, py::handle base, py::handle unknown) {
    // An owning reference, since both classes below keep the same UNKNOWN member as their default
    // state.
    py::object state_default = py::reinterpret_borrow<py::object>(unknown);
    tc::ClassBuilder aws(m, "AWSCloudNode", py::make_tuple(base), tc::abc_meta());
    aws.init({"region", "instance_id", "instance_type_def", "uuid", "name", "dns_address",
              tc::Param("state", state_default), tc::opt("instance_profile_name"), tc::opt("key_pair_name"),
              tc::opt("instance_config"), tc::opt("additional_params")},
             aws_init, "An EC2 instance of an AWS region; its port is always 443.");
    aws.property("is_aws_ami", [](tc::Args&) { return constant(true); }, nullptr, "Kind test; true.");
    aws.build();

    tc::ClassBuilder k8s(m, "K8sCloudNode", py::make_tuple(base), tc::abc_meta());
    k8s.init({"region", "instance_id", "instance_type_def", "uuid", "name", "dns_address", "passdesk",
              tc::Param("port", py::int_(kDefaultPort)), tc::Param("state", state_default),
              tc::opt("instance_profile_name"), tc::opt("key_pair_name"), tc::opt("instance_config"),
              tc::opt("additional_params")},
             k8s_init, "A worker pod of a cluster region; passdesk is the console token manager that serves it.");
    k8s.property("is_k8s", [](tc::Args&) { return constant(true); }, nullptr, "Kind test; true.");
    k8s.method("get_jwt_access_token", {tc::opt("token_validity_sec")}, k8s_token,
               "An access token from passdesk that stays valid for token_validity_sec seconds "
               "(None: the token manager's default).");
    k8s.build();
}

}  // namespace

void register_nodes(py::module_& m) {
    // The constructors' default state is the one UNKNOWN member, taken when
    // the classes are made (NodeState is registered before the nodes).
    py::object unknown = m.attr("NodeState").attr("UNKNOWN");
    // The order is fixed: building CloudNode makes it an attribute of the module, which the next
    // line reads back as the base of the three derived classes.
    register_cloud_node(m, unknown);
    py::object base = m.attr("CloudNode");
    register_local_node(m, base, unknown);
    register_remote_nodes(m, base, unknown);
}

}  // namespace skyatlas
