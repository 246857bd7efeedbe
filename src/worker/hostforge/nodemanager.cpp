// The abstract node manager: the region's node list, kept as private deep
// copies behind a plain lock, its refresh from the provider with readiness
// pings, state marks, and the provider operations every node manager defines.
#include "hostforge.hpp"

#include <unordered_set>

namespace hostforge {

py::object name(const char* n) { return tc::lookup(kModule, n); }

double lock_timeout() {
    return name("CoreDef").attr("LOCK_DEFAULT_TIMEOUT_SEC").cast<double>();
}

namespace {

// Prepares the memo for copy.deepcopy, which looks up an object's id there before copying it and
// takes the entry found as the finished copy. The walk goes through lists, tuples, dictionary
// values and instance attributes and enters a new lock for each lock it meets, so deepcopy never
// tries to copy one.
struct LockSeeder {
    py::dict memo;
    py::object lock_type;
    py::object rlock_type;
    py::object new_lock;
    py::object new_rlock;
    // Ends the walk on cyclic references. It also gives a lock shared by two objects a single
    // replacement, so their copies still share one lock.
    std::unordered_set<PyObject*> visited;

    void walk(py::handle obj, int depth) {
        // Each container and each attribute dictionary costs one level. For a list of nodes, the
        // node is at 1, its dictionary at 2, a token manager in it at 3, that one's dictionary at
        // 4 and its lock at 5, within the limit of 10.
        if (depth > 10 || obj.is_none() || !visited.insert(obj.ptr()).second) return;
        py::handle type = py::type::handle_of(obj);
        if (type.is(lock_type) || type.is(rlock_type)) {
            // In CPython an object's id is its address, so this integer is the very key deepcopy
            // looks for.
            memo[py::int_(reinterpret_cast<uintptr_t>(obj.ptr()))] = type.is(lock_type) ? new_lock() : new_rlock();
            return;
        }
        if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) {
            for (py::handle item : obj) walk(item, depth + 1);
            return;
        }
        if (PyDict_Check(obj.ptr())) {
            for (auto item : py::reinterpret_borrow<py::dict>(obj)) walk(item.second, depth + 1);
            return;
        }
        // Classes and plain functions are passed through by deepcopy uncopied, so nothing behind
        // them needs an entry. Stopping here also keeps the walk from wandering through whole
        // modules.
        if (PyType_Check(obj.ptr()) || PyModule_Check(obj.ptr()) || PyCallable_Check(obj.ptr())) return;
        PyObject* d = PyObject_GenericGetDict(obj.ptr(), nullptr);
        // Numbers, strings and other objects without an attribute dictionary end up here. The
        // error must be cleared, or it would stay pending and surface in some later, unrelated
        // Python call.
        if (d == nullptr) {
            PyErr_Clear();
            return;
        }
        walk(py::reinterpret_steal<py::object>(d), depth + 1);
    }
};

}  // namespace

// A deep copy in which every lock held by the copied objects (a cluster
// node's token manager guards its tokens with one) is a fresh lock of the
// same kind, since locks themselves cannot be copied.
py::object deep_copy(py::handle v) {
    py::object threading = py::module_::import("threading");
    py::object lock = threading.attr("Lock"), rlock = threading.attr("RLock");
    // The types are taken from sample locks because threading.RLock is a factory function, not the
    // type of the lock it returns.
    LockSeeder seeder{py::dict(), py::type::of(lock()), py::type::of(rlock()), lock, rlock, {}};
    seeder.walk(v, 0);
    return py::module_::import("copy").attr("deepcopy")(v, seeder.memo);
}

py::object success_result() { return name("OPResult")(py::arg("success") = true); }

py::object error_result(py::error_already_set& e, const char* msg) {
    // Makes the caught C++ exception the current Python one while the result is built;
    // exc_info=True depends on that to find the error.
    tc::HandledScope scope(e);
    return name("OPResult")(py::arg("error") = true, py::arg("msg") = msg, py::arg("exc_info") = true);
}

py::object coded_error_result(const char* msg, const char* code) {
    return name("OPResult")(py::arg("error") = true, py::arg("msg") = msg,
                            py::arg("error_code") = name("OPResultErrorCode").attr(code));
}

py::object dry_run_answer() {
    return py::make_tuple(py::none(),
                          coded_error_result("Dry run: the launch was accepted and nothing was launched.",
                                             "DRY_RUN_OPERATION"));
}

namespace {

// Python's mangled form of the private names __node_list and __node_list_lock in class
// NodeManager. Attribute access from C++ does no mangling, so the full names are spelled out.
constexpr const char* kList = "_NodeManager__node_list";
constexpr const char* kLock = "_NodeManager__node_list_lock";
// Socket time-out of the websocket client of a readiness ping, in seconds.
constexpr int kPingClientTimeoutSec = 2;

// Hands out the live list, not a copy. Use it only while a ListLock is held, and pass nodes on to
// callers only through deep_copy.
py::object stored(py::handle self) { return self.attr(kList); }

// Holds the node manager's list lock for the life of the object, waiting at most lock_timeout() to
// get it. The lock is a plain one, so a method holding it must not call another that takes it;
// refresh_node, for instance, calls set_node without holding it.
struct ListLock {
    tc::TimedLock lock;
    explicit ListLock(py::handle self) : lock(self.attr(kLock), "", lock_timeout()) {}
};

void nodemanager_init(py::handle self, py::handle region) {
    self.attr("basesettings") = name("basesettings_glbl");
    self.attr("logger") = tc::logger("CORE");
    self.attr("region") = region;
    self.attr(kList) = py::list();
    self.attr(kLock) = tc::new_lock();
}

py::object nodemanager_get_node_list(py::handle self) {
    // Stays held during the copy, so no other thread can change a node halfway through it.
    ListLock lk(self);
    return deep_copy(stored(self));
}

void set_node_list(py::handle self, py::handle node_list) {
    ListLock lk(self);
    // The copy is complete before the attribute changes, so a failing copy leaves the old list in
    // place. Process ids are taken as given here; only swap_in carries them over.
    py::object copy = deep_copy(node_list);
    self.attr(kList) = copy;
}

void nodemanager_set_node(py::handle self, py::handle node) {
    ListLock lk(self);
    py::object copy = deep_copy(node);
    // Converting a list to py::list makes no new list, so the assignment and the append below
    // change the stored one itself.
    py::list nodes = stored(self);
    py::object id = copy.attr("instance_id");
    const auto n = py::len(nodes);
    for (size_t i = 0; i < n; ++i) {
        if (py::object(nodes[i].attr("instance_id")).equal(id)) {
            // Replacing in place keeps the order that get_ready_node_next_in_line goes by: with
            // ids a, b, c, setting b leaves b second, while setting d puts it at the end.
            nodes[i] = copy;
            return;
        }
    }
    nodes.append(copy);
}

// Shared by the searches by instance id and by uuid. Among duplicates the first in stored order
// wins, and changing the returned copy has no effect on the stored node until it is given back
// through set_node.
py::object find_first(py::handle self, const char* field, py::handle value) {
    ListLock lk(self);
    for (py::handle node : py::list(stored(self))) {
        if (py::object(node.attr(field)).equal(value)) return deep_copy(node);
    }
    return py::none();
}

py::object nodemanager_find_node_by_instance_id(py::handle self, py::handle instance_id) {
    return find_first(self, "instance_id", instance_id);
}

py::object nodemanager_find_node_by_uuid(py::handle self, py::handle uuid) { return find_first(self, "uuid", uuid); }

// Does not rotate: with ready flags false, true, true, each call gives the second node until the
// list or a flag changes.
py::object nodemanager_get_ready_node_next_in_line(py::handle self) {
    ListLock lk(self);
    for (py::handle node : py::list(stored(self))) {
        if (tc::truthy(node.attr("ready"))) return deep_copy(node);
    }
    return py::none();
}

// Changes the stored node directly. An unknown instance id is ignored without a sign to the
// caller, and since ready defaults to false in the registration, setting just a state also takes
// the node out of the choice of ready nodes.
void change_node_state(py::handle self, py::handle instance_id, py::handle node_state, py::handle ready) {
    ListLock lk(self);
    for (py::handle node : py::list(stored(self))) {
        if (py::object(node.attr("instance_id")).equal(instance_id)) {
            node.attr("state") = node_state;
            node.attr("ready") = ready;
            return;
        }
    }
}

// Pings the worker's system process of `node`; when it answers, marks the
// node ready and reads its system statistics onto it.
void ping(py::handle node) {
    py::object client = name("WebSocketClient")(node, py::arg("client_timeout_sec") = kPingClientTimeoutSec);
    py::object result = client.attr("api_get_op_result")(name("PingRequest")());
    // The flag is only ever raised here: without a successful answer the node keeps the ready
    // value it came with, and no statistics are read.
    if (tc::truthy(result.attr("success"))) {
        node.attr("ready") = true;
        client.attr("refresh_system_stat")();
    }
}

py::object nodemanager_refresh_node(py::handle self, py::handle node) {
    try {
        // The ping works on a private copy with no lock held, so a slow worker does not block
        // other users of the list. The result becomes visible in one step through set_node.
        py::object copy = deep_copy(node);
        ping(copy);
        self.attr("set_node")(copy);
        return success_result();
    } catch (py::error_already_set& e) {
        // Errors that must_propagate singles out go on to the caller; the others are logged at
        // debug level and turned into an error result.
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        tc::log(self.attr("logger"), "debug", "Error occurred while refreshing Worker", true);
        return error_result(e, "Error occurred while refreshing Worker");
    }
}

// Stores the refreshed list. The process ids recorded on the stored nodes are
// carried over against the list stored at this very moment, under the same
// hold of the lock as the swap, so ids added while the nodes were pinged are
// kept.
void swap_in(py::handle self, py::handle new_list) {
    // The unchecked cast below relies on this: a tuple or other sequence would otherwise be
    // treated as a list.
    tc::check_exact(new_list, &PyList_Type, "node_list");
    ListLock lk(self);
    py::list fresh = py::reinterpret_borrow<py::list>(new_list);
    for (py::handle previous : py::list(stored(self))) {
        py::object ids = previous.attr("process_id_list");
        // Skipping empty ids avoids wiping out ids that the fresh node may already carry.
        if (!tc::truthy(ids)) continue;
        py::object id = previous.attr("instance_id");
        for (py::handle node : fresh) {
            // If stored node a has process ids [7, 8], the fresh node a receives them; a stored
            // node absent from the fresh list loses its ids along with its entry. The id list may
            // still be shared with the old node at this point, and the deep copy below separates
            // them.
            if (py::object(node.attr("instance_id")).equal(id)) node.attr("process_id_list") = py::list(ids);
        }
    }
    py::object copy = deep_copy(fresh);
    self.attr(kList) = copy;
}

// Listing and pinging run without the lock, one node after the other, and only the final swap
// takes it. An exception before that swap leaves the stored list as it was.
py::object nodemanager_refresh_node_list(py::handle self) {
    try {
        auto [new_list, op_result] = tc::unpack2(self.attr("list_instances")());
        // None means the provider gave no list, which differs from an empty one: the known nodes
        // are kept and the provider's own result tells why.
        if (new_list.is_none()) return op_result;
        py::object running = name("NodeState").attr("RUNNING");
        for (py::handle node : new_list) {
            // Nodes in other states are stored as the provider described them, without waiting for
            // a ping.
            if (py::object(node.attr("state")).equal(running)) ping(node);
        }
        swap_in(self, new_list);
        return op_result;
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        tc::log(self.attr("logger"), "debug", "Error occurred while refreshing Worker list", true);
        return error_result(e, "Error occurred while refreshing Worker list");
    }
}

// The body of an abstract operation: nothing.
py::object nothing9(py::handle, py::handle, py::handle, py::handle, py::handle, py::handle, py::handle,
                    py::handle, py::handle) {
    return py::none();
}

}  // namespace

void register_node_manager(py::module_& m) {
    // Must be registered before the region classes, which take it as their base. With the ABC
    // metaclass, a subclass can be instantiated only once it defines every abstract method below.
    tc::ClassBuilder c(m, "NodeManager", py::tuple(), tc::abc_meta());
    c.doc("The node manager of one region: the region's known nodes, held as private deep copies "
          "behind a lock taken with a 3-second time-out, their refresh from the provider, and the "
          "provider operations that every node manager defines.");
    c.init({"region"}, nodemanager_init, "Keeps the region and starts with an empty node list.");
    c.method("get_node_list", {}, nodemanager_get_node_list, "A deep copy of the stored node list, in stored order.");
    c.method("set_node_list", {{"node_list", tc::List}}, set_node_list,
             "Replaces the stored list with a deep copy of `node_list`.");
    c.method("set_node", {"node"}, nodemanager_set_node,
             "Puts a deep copy of `node` in place of the first stored node with an equal instance id, "
             "or appends it.");
    c.method("find_node_by_instance_id", {{"instance_id", tc::Str}}, nodemanager_find_node_by_instance_id,
             "A deep copy of the first stored node with that instance id, or None.");
    c.method("find_node_by_uuid", {{"uuid", tc::Str}}, nodemanager_find_node_by_uuid,
             "A deep copy of the first stored node with that uuid, or None.");
    c.method("get_ready_node_next_in_line", {}, nodemanager_get_ready_node_next_in_line,
             "A deep copy of the first stored node that is ready, or None.");
    c.method("change_node_state", {{"instance_id", tc::Str}, "node_state", {"ready", py::bool_(false)}},
             change_node_state, "Sets state and ready flag of the first stored node with that instance id.");
    c.method("refresh_node", {"node"}, nodemanager_refresh_node,
             "Pings a copy of `node` and stores it; a success result, or an error result when the "
             "refresh failed (never raises).");
    c.method("refresh_node_list", {}, nodemanager_refresh_node_list,
             "Reloads the list from the provider, pings the running nodes, carries the process ids "
             "over and stores it; the provider's result, or an error result (never raises).");
    c.abstract_method("launch_node",
                      {"instance_type_def", "instance_config", tc::opt("auth"), tc::opt("username", tc::Str),
                       {"dry_run", py::bool_(false)}, {"wait_until_cloud_provider_ready", py::bool_(false)},
                       tc::opt("auto_shut_down_minutes"), tc::opt("additional_params")},
                      nothing9, "Launches a new node: (node or None, OPResult).");
    // The number given to answer_none counts self: list_instances has no arguments and uses 1,
    // start_node has three and uses 4. In the same way nothing9 covers self and the eight
    // arguments of launch_node.
    c.abstract_method("list_instances", {}, tc::answer_none<1>, "The region's nodes now: (list or None, OPResult).");
    c.abstract_method("start_node",
                      {{"instance_id", tc::Str}, {"wait_until_cloud_provider_ready", py::bool_(false)},
                       {"reboot", py::bool_(false)}},
                      tc::answer_none<4>, "Starts (or with `reboot` restarts) a node.");
    c.abstract_method("stop_node", {{"instance_id", tc::Str}}, tc::answer_none<2>, "Stops a node.");
    c.abstract_method("terminate_node", {{"instance_id", tc::Str}, tc::opt("stop_reason", tc::Str)}, tc::answer_none<3>,
                      "Ends a node for good: OPResult.");
    c.abstract_method("list_instance_templates", {{"is_public", py::bool_(true)}}, tc::answer_none<2>,
                      "The machine images: (list of InstanceTemplate, OPResult).");
    c.abstract_method("list_instance_types", {}, tc::answer_none<1>,
                      "The worker sizes: (list of CloudInstanceTypeDef, OPResult).");
    c.build();

    // Kept apart from NodeManager so that region classes without key pairs, such as the local and
    // Kubernetes ones, need not define these operations.
    tc::ClassBuilder k(m, "CloudKeyPairManager", py::tuple(), tc::abc_meta());
    k.doc("The key-pair operations of a node manager of a cloud account.");
    k.abstract_method("create_key_pair", {{"key_pair_name", tc::Str}, {"username", tc::Str.or_none()}}, tc::answer_none<3>,
                      "Creates a key pair: (private key text or None, OPResult).");
    k.abstract_method("delete_key_pair", {{"key_pair_name", tc::Str}}, tc::answer_none<2>, "Deletes a key pair.");
    k.build();
}

}  // namespace hostforge
