// The cloud manager: one node manager per region identity, built on first use
// by the region's kind and cached under the region's hash_key; the forwarding
// of node-list, launch, life-cycle, key-pair and listing requests to it; and
// the one pool of idle websocket clients of all nodes.
#include "hostforge.hpp"

namespace hostforge {

namespace {

// ---- registry ----------------------------------------------------------------------

void cloudmanager_init(py::handle self) {
    // The objects fetched through name() here must already be available when the first
    // CloudManager is made, which happens at the end of register_cloud_manager.
    self.attr("basesettings") = name("basesettings_glbl");
    self.attr("skysettings_manager") = name("CloudConfManager")();
    // A dict from a region's hash_key to its node manager, despite the name. It has its own lock,
    // separate from the pool's, and no function here takes one of the two while holding the other.
    self.attr("_node_manager_hashset") = py::dict();
    self.attr("_node_manager_hashset_lock") = tc::new_lock();
    // Ordered by time of parking: clients are appended at the end and searched from the front, so
    // the first match for a node is its oldest client.
    self.attr("socketline_pool") = py::list();
    self.attr("socketline_pool_lock") = tc::new_lock();
    self.attr("logger") = py::module_::import("logging").attr("getLogger")("CloudManager");
}

// A None region counts as not cached rather than as an error. Two region objects with equal
// hash_key values share one manager, since the key alone decides.
py::object get_cached_node_manager(py::handle self, py::handle region) {
    if (region.is_none()) return py::none();
    tc::TimedLock lk(self.attr("_node_manager_hashset_lock"), "", lock_timeout());
    py::dict cache = self.attr("_node_manager_hashset");
    py::object key = region.attr("hash_key");
    if (cache.contains(key)) return cache[key];
    return py::none();
}

// Stores the manager under the region's key unless another thread stored one
// meanwhile; the manager cached under the key afterwards is returned.
py::object cache_node_manager(py::handle self, py::handle region, py::handle node_manager) {
    tc::TimedLock lk(self.attr("_node_manager_hashset_lock"), "", lock_timeout());
    py::dict cache = self.attr("_node_manager_hashset");
    py::object key = region.attr("hash_key");
    // The check and the store happen under one hold of the lock, so the first manager stored under
    // a key stays. A thread that comes second gets that one back and its own is not cached.
    if (cache.contains(key)) return cache[key];
    cache[key] = node_manager;
    return py::reinterpret_borrow<py::object>(node_manager);
}

// Returns the cached manager or builds one by the region's cloud. On a cache hit auth and username
// are not looked at, so they matter only for the first build. The build runs without the cache
// lock, so two threads may each build a manager for one region; _cache_node_manager then settles
// which of them both callers receive.
py::object get_node_manager_impl(py::handle self, py::handle region, py::handle auth_in, py::handle username_in) {
    py::object cached = self.attr("_get_cached_node_manager")(region);
    if (!cached.is_none()) return cached;
    py::object cloud = region.attr("cloud");
    py::object manager;
    if (tc::text_equal(cloud, py::str("AWS"))) {
        py::object auth = py::reinterpret_borrow<py::object>(auth_in);
        py::object username = py::reinterpret_borrow<py::object>(username_in);
        // One missing value is enough to replace both from the stored account, so the pair always
        // comes from one source. For example, a given auth with username None yields the account's
        // cloud_auth and user_name. Without an account the arguments stay as passed, and the
        // username check below refuses None.
        if (auth.is_none() || username.is_none()) {
            py::object account = self.attr("skysettings_manager").attr("get_skysettings")(region);
            if (!account.is_none()) {
                auth = account.attr("cloud_auth");
                username = account.attr("user_name");
            }
        }
        tc::host_assert(!username.is_none());
        tc::host_assert(py::isinstance(auth, name("AWSCloudAuth")));
        manager = name("AWSNodeManager")(region, auth, username);
    } else if (tc::text_equal(cloud, py::str("local"))) {
        manager = name("LocalContainerNodeManager")(region);
    } else if (tc::text_equal(cloud, py::str("k8s"))) {
        tc::host_assert(py::isinstance(region, name("K8sRegion")));
        manager = name("K8sNodeManager")(region);
    } else {
        // An unknown cloud ends here, before anything is cached for the region.
        tc::raise(PyExc_NotImplementedError,
                  py::str("Cloud Region {} is not supported").format(cloud));
    }
    // The stored manager is preferred over the one just built, so that all callers work on the
    // same node list even after a simultaneous first build. The new manager is used only if the
    // cache method answers None.
    py::object stored = self.attr("_cache_node_manager")(region, manager);
    return stored.is_none() ? manager : stored;
}

// Goes through the Python attribute instead of calling get_node_manager_impl directly, so an
// override in a subclass or on the instance takes effect for the forwarding methods too. Without
// auth and username, a first AWS build depends on the stored account.
py::object lookup(py::handle self, py::handle region) { return self.attr("_get_node_manager")(region); }

// Passes no username, so a first AWS build consults the stored account, and an account found there
// supplies the auth as well. For a region already cached, auth has no influence on which manager
// comes back.
py::object lookup_with(py::handle self, py::handle region, py::handle auth) {
    return self.attr("_get_node_manager")(region, py::arg("auth") = auth);
}

py::object get_node_manager(py::handle self, py::handle region) { return lookup(self, region); }

py::object get_node_list(py::handle self, py::handle region) {
    return lookup(self, region).attr("get_node_list")();
}

// The node carries its own region, which selects the manager; the caller names no region
// separately.
void set_node(py::handle self, py::handle node) { lookup(self, node.attr("region")).attr("set_node")(node); }

py::object get_ready_node_next_in_line(py::handle self, py::handle region) {
    // Checked before the lookup because the cache treats a None region as a plain miss, and the
    // build would then fail on reading the region's cloud.
    tc::host_assert(!region.is_none());
    return lookup(self, region).attr("get_ready_node_next_in_line")();
}

py::object find_node_by_instance_id(py::handle self, py::handle instance_id, py::handle region) {
    tc::host_assert(!region.is_none());
    return lookup(self, region).attr("find_node_by_instance_id")(instance_id);
}

py::object find_node_by_uuid(py::handle self, py::handle uuid, py::handle region) {
    return lookup(self, region).attr("find_node_by_uuid")(uuid);
}

py::object refresh_node(py::handle self, py::handle node) {
    return lookup(self, node.attr("region")).attr("refresh_node")(node);
}

// Hands on both auth and username, so a first AWS build can do without a stored account when both
// are given. Only that build uses them; the refresh itself is called without arguments.
py::object refresh_node_list(py::handle self, py::handle region, py::handle auth, py::handle username) {
    return self.attr("_get_node_manager")(region, py::arg("auth") = auth, py::arg("username") = username)
        .attr("refresh_node_list")();
}

// ---- pool of idle websocket clients -----------------------------------------------

struct PoolLock {
    // Held for the lifetime of the PoolLock object, so declaring one at the top of a function
    // covers every later read and write of the pool in that scope.
    tc::TimedLock lock;
    explicit PoolLock(py::handle self) : lock(self.attr("socketline_pool_lock"), "", lock_timeout()) {}
};

// Replaces the pool's content, keeping the list object.
void set_pool(py::handle self, py::handle items) {
    // For an attribute that is a list, py::list refers to that same object and makes no copy,
    // which is why the change below reaches the shared pool.
    py::list pool = self.attr("socketline_pool");
    // CPython cuts the end index down to the list's length, so the slice covers the whole list:
    // [a, b, c] with items [a, c] becomes [a, c], and empty items clear it. On failure the Python
    // error is already set and is rethrown as a C++ exception.
    if (PyList_SetSlice(pool.ptr(), 0, PY_SSIZE_T_MAX, items.ptr()) != 0) throw py::error_already_set();
}

// Does not look for duplicates: a client parked twice is in the pool twice and can be handed out
// twice.
void add_to_socketline_pool(py::handle self, py::handle socketline) {
    PoolLock lk(self);
    py::list(self.attr("socketline_pool")).append(socketline);
}

// Finding and removing happen under one lock, so two threads cannot take the same pool entry. With
// clients a, b, c of nodes u1, u2, u1, a request for u1 returns a and leaves [b, c]; a second one
// returns c.
py::object get_from_socketline_pool(py::handle self, py::handle node_uuid) {
    PoolLock lk(self);
    py::list pool = self.attr("socketline_pool");
    const auto n = py::len(pool);
    for (size_t i = 0; i < n; ++i) {
        // An owning reference, so the client stays alive once the pool has dropped it.
        py::object client = pool[i];
        if (py::object(client.attr("node").attr("uuid")).equal(node_uuid)) {
            py::list rest;
            for (size_t j = 0; j < n; ++j) {
                if (j != i) rest.append(pool[j]);
            }
            set_pool(self, rest);
            return client;
        }
    }
    return py::none();
}

// flush_all wins over node_uuid: when both are given, the clients of all nodes go. Otherwise the
// pool is split in two. With process ids 11, 12, 13 for nodes u1, u2, u1, flushing u1 returns [11,
// 13] and keeps the client with id 12.
py::object flush_pool(py::handle self, py::handle node_uuid, bool flush_all) {
    // Refused before the lock is taken, so a call that forgot its uuid neither empties the pool
    // nor passes as a flush that found nothing.
    if (node_uuid.is_none() && !flush_all) {
        tc::host_assert(false, "If no node_uuid is provided flush_all=True must be explicitly set");
    }
    PoolLock lk(self);
    py::list flushed;
    if (flush_all) {
        set_pool(self, py::list());
        return flushed;
    }
    py::list keep;
    // The pool is only read in this loop and replaced after it. If reading a client's attributes
    // raises, the pool keeps its former content.
    for (py::handle client : py::list(self.attr("socketline_pool"))) {
        if (py::object(client.attr("node").attr("uuid")).equal(node_uuid)) {
            flushed.append(client.attr("process_id"));
        } else {
            keep.append(client);
        }
    }
    set_pool(self, keep);
    return flushed;
}

py::object flush_socketline_pool(py::handle self, py::handle node_uuid, py::handle flush_all) {
    return flush_pool(self, node_uuid, tc::truthy(flush_all));
}

// ---- launch ------------------------------------------------------------------------

py::object cloudmanager_launch_node(py::handle self, py::handle region, py::handle auth, py::handle instance_type_def,
                       py::handle instance_config, py::handle username, py::handle wait,
                       py::handle auto_shut_down_minutes, py::handle additional_params) {
    // Arguments go by keyword, so each kind of node manager must accept these parameter names. The
    // lookup gets no auth: the one given here serves this launch, while a manager first built by
    // this call takes its credentials from the stored account.
    return lookup(self, region).attr("launch_node")(
        py::arg("auth") = auth, py::arg("instance_type_def") = instance_type_def,
        py::arg("instance_config") = instance_config, py::arg("username") = username,
        py::arg("wait_until_cloud_provider_ready") = wait, py::arg("auto_shut_down_minutes") = auto_shut_down_minutes,
        py::arg("additional_params") = additional_params);
}

// Asks the node manager for a launch with dry_run set and turns its answer into a single result.
// The node part of the (node, result) pair is ignored.
py::object try_launching_node(py::handle self, py::handle region, py::handle auth, py::handle instance_type_def,
                              py::handle instance_config, py::handle wait) {
    py::object answer = lookup(self, region).attr("launch_node")(
        py::arg("auth") = auth, py::arg("instance_type_def") = instance_type_def,
        py::arg("instance_config") = instance_config, py::arg("username") = "dry_run", py::arg("dry_run") = true,
        py::arg("wait_until_cloud_provider_ready") = wait);
    py::object result = answer[py::int_(1)];
    // A dry run that would have worked is reported as an error with this code, so this one error
    // means success. Every other result goes back unchanged, giving the caller the actual reason.
    if (py::object(result.attr("error_code")).equal(name("OPResultErrorCode").attr("DRY_RUN_OPERATION"))) {
        return success_result();
    }
    return result;
}

// ---- life cycle and key pairs -------------------------------------------------------

py::object cloudmanager_list_instances(py::handle self, py::handle region, py::handle auth, py::handle username) {
    return self.attr("_get_node_manager")(region, py::arg("auth") = auth, py::arg("username") = username)
        .attr("list_instances")();
}

// Whether a node manager's answer to a start or stop reports no failure (the
// AWS and local container managers answer nothing).
bool accepted(py::handle result) { return result.is_none() || tc::truthy(result.attr("success")); }

// The uuids under which the idle clients of an ended node are pooled: the
// stored node's, and that of every pooled client whose own node is the
// instance `instance_id` of the region (a node that is not, or no longer, in
// the stored list still has its clients found).
py::list ended_node_uuids(py::handle self, py::handle region, py::handle instance_id, py::handle stored) {
    py::list uuids;
    // Keeps each uuid once and skips whatever is not a string. A None uuid must not get into the
    // list, because flushing with None and without flush_all is refused. A stored u1 and pooled
    // clients of u1, u1 and u2 give [u1, u2].
    auto add = [&uuids](py::handle uuid) {
        if (PyUnicode_Check(uuid.ptr()) && !uuids.contains(uuid)) uuids.append(uuid);
    };
    if (!stored.is_none()) add(stored.attr("uuid"));
    py::object key = region.attr("hash_key");
    py::list pooled;
    {
        PoolLock lk(self);
        pooled = py::list(self.attr("socketline_pool"));
    }
    // Attributes are read with None as default, so a client without a node, or a node without a
    // region, is passed over instead of raising after the instance has already been terminated.
    py::object absent = py::none();
    for (py::handle client : pooled) {
        py::object node = py::getattr(client, "node", absent);
        if (node.is_none()) continue;
        // Instance id and region key must both match, so a node with the same id in another region
        // keeps its clients. Regions are compared by hash_key because the client's node may hold a
        // different region object for the same region.
        if (!py::getattr(node, "instance_id", absent).equal(instance_id)) continue;
        py::object node_region = py::getattr(node, "region", absent);
        if (node_region.is_none() || !py::getattr(node_region, "hash_key", absent).equal(key)) continue;
        add(py::getattr(node, "uuid", absent));
    }
    return uuids;
}

py::object cloudmanager_start_node(py::handle self, py::handle region, py::handle auth, py::handle instance_id,
                      py::handle wait, py::handle reboot) {
    py::object manager = lookup_with(self, region, auth);
    py::object result = manager.attr("start_node")(py::arg("instance_id") = instance_id,
                                                   py::arg("wait_until_cloud_provider_ready") = wait,
                                                   py::arg("reboot") = reboot);
    // The state changes only after the manager has answered, so a reported failure or an exception
    // leaves the stored state as it was. An answer of None counts as accepted and is passed on to
    // the caller as None.
    if (accepted(result)) manager.attr("change_node_state")(instance_id, name("NodeState").attr("STARTING"));
    return result;
}

py::object cloudmanager_stop_node(py::handle self, py::handle region, py::handle auth, py::handle instance_id) {
    py::object manager = lookup_with(self, region, auth);
    py::object result = manager.attr("stop_node")(py::arg("instance_id") = instance_id);
    if (accepted(result)) manager.attr("change_node_state")(instance_id, name("NodeState").attr("STOPPING"));
    return result;
}

py::object cloudmanager_terminate_node(py::handle self, py::handle region, py::handle auth, py::handle instance_id,
                          py::handle stop_reason) {
    py::object manager = lookup_with(self, region, auth);
    py::object result = manager.attr("terminate_node")(py::arg("instance_id") = instance_id,
                                                       py::arg("stop_reason") = stop_reason);
    // Unlike start and stop, this needs a result object with a success attribute; None is not
    // taken as consent here. Without success, neither the node's state nor the pool is touched.
    if (tc::truthy(result.attr("success"))) {
        // Looked up before the state change, so the uuid is at hand whatever the manager does with
        // the node on SHUTTING_DOWN. It may be None for a node not in the list; ended_node_uuids
        // then relies on the pooled clients alone.
        py::object node = manager.attr("find_node_by_instance_id")(instance_id);
        manager.attr("change_node_state")(instance_id, name("NodeState").attr("SHUTTING_DOWN"));
        // The idle clients of an ended node lead nowhere.
        for (py::handle uuid : ended_node_uuids(self, region, instance_id, node)) {
            self.attr("flush_socketline_pool")(uuid);
        }
    }
    return result;
}

py::object cloudmanager_create_key_pair(py::handle self, py::handle region, py::handle auth, py::handle key_pair_name,
                           py::handle username) {
    py::object manager =
        self.attr("_get_node_manager")(region, py::arg("auth") = auth, py::arg("username") = username);
    // Support is judged by the manager's type and not by the region's cloud, so a new kind of
    // manager gains key pairs by being a CloudKeyPairManager. The check comes after the lookup, so
    // a refused region still has its manager built and cached.
    tc::host_assert(py::isinstance(manager, name("CloudKeyPairManager")),
                    "Creating key pair is only supported for Cloud regions");
    // The username is used twice: above for a possible first build of the manager, and here for
    // the key pair itself.
    return manager.attr("create_key_pair")(key_pair_name, username);
}

py::object cloudmanager_delete_key_pair(py::handle self, py::handle region, py::handle auth, py::handle key_pair_name) {
    py::object manager = lookup_with(self, region, auth);
    tc::host_assert(py::isinstance(manager, name("CloudKeyPairManager")),
                    "Deleting key pair is only supported for Cloud regions");
    return manager.attr("delete_key_pair")(key_pair_name);
}

// ---- machine images and worker sizes ----------------------------------------------

py::object list_current_instance_templates(py::handle self, py::handle region, py::handle auth,
                                           py::handle is_public) {
    return lookup_with(self, region, auth).attr("list_instance_templates")(py::arg("is_public") = is_public);
}

py::object cloudmanager_list_instance_types(py::handle self, py::handle region) {
    return lookup(self, region).attr("list_instance_types")();
}

// Both the GPU flag and the pay type must match, and the order of the list decides between several
// matches. An empty list gives None.
py::object extract_instance_template(py::handle instance_templates, py::handle pay_type, py::handle is_gpu) {
    for (py::handle t : instance_templates) {
        if (!py::object(t.attr("is_gpu")).equal(is_gpu)) continue;
        if (py::object(t.attr("product_pay_type")).equal(pay_type)) return py::reinterpret_borrow<py::object>(t);
    }
    return py::none();
}

// Maps the subscription's class to a pay type and a GPU flag, then picks the first public template
// with both. A GpuByolMpSubscription, for instance, looks for MP_BYOL with is_gpu true.
py::object get_default_instance_template(py::handle self, py::handle region, py::handle auth,
                                         py::handle mp_subscription) {
    py::object answer = self.attr("list_current_instance_templates")(region, auth, py::arg("is_public") = true);
    py::object templates = answer[py::int_(0)];
    // Only the list of the (list, result) pair is read, so a failed listing without a list and an
    // empty listing both end as None, with no reason given.
    if (templates.is_none() || !tc::truthy(templates)) return py::none();
    struct Kind {
        const char* cls;
        const char* pay;
        bool gpu;
    };
    // Holds plain C strings that are resolved to Python objects on each call, so this static table
    // keeps no Python references. Rows are tried from the top, and the first class that fits the
    // subscription decides.
    static const Kind kinds[] = {{"CpuPaygMpSubscription", "MP_PAYG", false},
                                 {"GpuPaygMpSubscription", "MP_PAYG", true},
                                 {"CpuByolMpSubscription", "MP_BYOL", false},
                                 {"GpuByolMpSubscription", "MP_BYOL", true}};
    for (const Kind& k : kinds) {
        if (py::isinstance(mp_subscription, name(k.cls))) {
            // The name is the form Python gives to __extract_instance_template inside a class
            // called CloudManager. It has to stay equal to the static method's name in
            // register_cloud_manager.
            return name("CloudManager").attr("_CloudManager__extract_instance_template")(
                templates, name("InstanceTemplatePayType").attr(k.pay), py::bool_(k.gpu));
        }
    }
    // Reached for None or a subscription of another class; a new subscription kind needs its own
    // row in the table.
    return py::none();
}

}  // namespace

// Binds the functions above to the Python class. Parameter lists follow the order of the C++
// parameters after self. The underscored names are also called through self.attr in this file, so
// renaming one here means renaming it there too.
void register_cloud_manager(py::module_& m) {
    const tc::Type text = tc::Str;
    tc::ClassBuilder c(m, "CloudManager");
    c.doc("The way into the node managers: one per region identity, built on first use and cached, "
          "and one pool of idle websocket clients of all nodes.");
    c.init({}, cloudmanager_init, "An empty node-manager cache and an empty pool.");
    c.method("get_node_list", {"region"}, get_node_list, "The region's node list (deep copies).");
    c.method("set_node", {"node"}, set_node, "Stores the node in its region's node list.");
    c.method("get_node_manager", {"region"}, get_node_manager, "The region's node manager.");
    c.method("get_ready_node_next_in_line", {"region"}, get_ready_node_next_in_line,
             "The region's first ready node, or None.");
    // None is allowed as node_uuid for the sake of flush_all, which needs no node; flush_pool
    // refuses None without it.
    c.method("flush_socketline_pool", {{"node_uuid", text.or_none()}, {"flush_all", py::bool_(false)}},
             flush_socketline_pool,
             "Drops the idle clients of node `node_uuid` and returns their process ids (so the caller can "
             "end those processes); with `flush_all`, empties the whole pool and returns [].");
    c.method("add_to_socketline_pool", {"socketline"}, add_to_socketline_pool, "Parks an idle client.");
    c.method("get_from_socketline_pool", {{"node_uuid", text}}, get_from_socketline_pool,
             "Takes the node's oldest idle client out of the pool, or None.");
    c.method("find_node_by_instance_id", {{"instance_id", text}, "region"}, find_node_by_instance_id,
             "The region's first node with that instance id, or None.");
    c.method("find_node_by_uuid", {{"uuid", text}, "region"}, find_node_by_uuid,
             "The region's first node with that uuid, or None.");
    c.method("refresh_node", {"node"}, refresh_node, "Refreshes one node in its region's list.");
    c.method("refresh_node_list", {"region", tc::opt("auth"), tc::opt("username", text)}, refresh_node_list,
             "Refreshes the region's node list from its provider.");
    // auth and username are optional because most forwarding methods know only the region.
    c.method("_get_node_manager", {"region", tc::opt("auth"), tc::opt("username", text)}, get_node_manager_impl,
             "The cached node manager of the region, or a new one of the region's kind.");
    c.method("_get_cached_node_manager", {"region"}, get_cached_node_manager,
             "The node manager cached under the region's hash_key, or None.");
    c.method("_cache_node_manager", {"region", "node_manager"}, cache_node_manager,
             "Caches the node manager under the region's hash_key unless one is cached there already; "
             "returns the one cached.");
    c.method("launch_node",
             {"region", "auth", "instance_type_def", "instance_config", tc::opt("username", text),
              {"wait_until_cloud_provider_ready", py::bool_(false)}, tc::opt("auto_shut_down_minutes"),
              tc::opt("additional_params")},
             cloudmanager_launch_node, "Launches a node in the region: (node or None, OPResult).");
    c.method("try_launching_node",
             {"region", "auth", "instance_type_def", "instance_config",
              {"wait_until_cloud_provider_ready", py::bool_(false)}},
             try_launching_node, "Whether a launch with these settings would succeed, launching nothing.");
    c.method("list_instances", {"region", tc::opt("auth"), tc::opt("username", text)}, cloudmanager_list_instances,
             "The provider's nodes of the region now: (list or None, OPResult).");
    c.method("start_node",
             {"region", "auth", {"instance_id", text}, {"wait_until_cloud_provider_ready", py::bool_(false)},
              {"reboot", py::bool_(false)}},
             cloudmanager_start_node,
             "Starts (or reboots) a node and marks it STARTING unless the node manager reports a failure, "
             "whose result is then returned.");
    c.method("stop_node", {"region", "auth", {"instance_id", text}}, cloudmanager_stop_node,
             "Stops a node and marks it STOPPING unless the node manager reports a failure, whose result "
             "is then returned.");
    c.method("terminate_node", {"region", "auth", {"instance_id", text}, tc::opt("stop_reason", text)},
             cloudmanager_terminate_node,
             "Ends a node; on success marks it SHUTTING_DOWN and drops its idle pooled clients.");
    c.method("create_key_pair", {"region", "auth", {"key_pair_name", text}, {"username", text.or_none()}},
             cloudmanager_create_key_pair, "Creates a key pair in a cloud region: (private key or None, OPResult).");
    c.method("delete_key_pair", {"region", "auth", {"key_pair_name", text}}, cloudmanager_delete_key_pair,
             "Deletes a key pair in a cloud region.");
    c.method("list_current_instance_templates", {"region", tc::opt("auth"), {"is_public", py::bool_(true)}},
             list_current_instance_templates, "The region's machine images: (list, OPResult).");
    c.method("list_instance_types", {"region"}, cloudmanager_list_instance_types, "The region's worker sizes: (list, OPResult).");
    c.method("get_default_instance_template", {"region", "auth", "mp_subscription"}, get_default_instance_template,
             "The first public machine image that matches the subscription's kind, or None.");
    c.staticmethod("_CloudManager__extract_instance_template",
                   {{"instance_templates", tc::List}, "pay_type", "is_gpu"}, extract_instance_template,
                   "The first template with that GPU flag and pay type, or None.");
    py::object cls = c.build();
    // Creating the shared instance runs cloudmanager_init at once, so this must follow build(),
    // and whatever that function fetches by name must be in place by now. Users of this instance
    // share one manager cache and one pool.
    m.attr("cloud_manager_glbl") = cls();
}

}  // namespace hostforge
