// The `regions` facade: login and logout, the region list and lookup, the
// default and current region, the region of a worker configuration, and the
// worker and task shortcuts.
#include "zonekeeper.hpp"

namespace zonekeeper {
namespace {

// Keeps saved logins in the settings store and turns them into Region objects, and routes worker
// and task calls to the region that a configuration names. The lookups meet in get_region, which
// matches a key against get_region_list and remembers the result in this class attribute.
// region_factory chooses between the current region, a saved one and one built directly from a
// refresh token, and the shortcuts at the end start from it or from the current region. The
// attribute is shared by the whole process, so a keyless call depends on which region was located
// before.
constexpr const char* kLastRegion = "_regions__last_region";
// For methods that accept further arguments and ignore them; their handlers end in an unnamed
// tc::Args parameter.
constexpr unsigned kExtras = tc::VAR_ARGS | tc::VAR_KW;

// The class is looked up by name at each use, and the methods call each other through it, so a
// method replaced on the class is honoured here as well.
py::object facade() { return own("regions"); }
py::object settings() { return own("basesettings_glbl"); }

py::object running_on_a_worker() { return py::bool_(tc::truthy(tc::attr(own("basestate_glbl"), "is_worker"))); }

// --- login and logout ----------------------------------------------------------

py::object login(py::handle url, py::handle email, py::handle password, py::handle refresh_token,
                 py::handle save_password, const tc::Args&) {
    // The token manager is bound when login first runs.
    py::object manager = tc::lookup("tarvenacore.passdesk", "K8sTokenManager")(
        py::arg("host_url") = url, py::arg("email") = email, py::arg("password") = password,
        py::arg("refresh_token") = refresh_token);
    // Everything below uses the username and refresh token that this call returns, not the token
    // passed in, so the saved login holds the one just issued.
    py::object token = manager.attr("login_with_credentials")();
    py::object username = tc::attr(token, "username");
    py::object new_refresh = tc::attr(token, "refresh_token");
    py::object config = own("K8sConfig")(py::arg("host_url") = url, py::arg("email") = email,
                                         py::arg("refresh_token") = new_refresh, py::arg("username") = username);
    // A provisional region with fixed names, needed only to build the client; the real names come
    // from the cluster definition.
    py::object k8s_region = own("K8sRegion")(config, py::arg("name") = "k8s", py::arg("long_name") = "k8s",
                                             py::arg("short_name") = "k8s");
    py::object client = own("K8sConsoleClient")(k8s_region);
    // Doubles as the connection test: a console that does not answer with success raises before
    // anything is saved.
    auto [definition, result] = tc::unpack2(client.attr("get_cluster_definition")());
    if (!tc::truthy(tc::attr(result, "success"))) {
        tc::raise(PyExc_ConnectionError,
                  py::str("Could not connect to Tarvena AI region. ") + tc::to_text(tc::attr(result, "msgs")));
    }
    tc::host_assert(!definition.is_none() && tc::truthy(definition), "Could not locate K8s cluster definition");
    // Filled in before the save, so that the stored login carries both names.
    config.attr("region_name") = tc::attr(definition, "region_name");
    config.attr("cluster_name") = tc::attr(definition, "name");
    // The settings store keeps a saved password in its protected form.
    if (tc::truthy(save_password) && !password.is_none() && tc::truthy(password)) {
        // Has to come before the list is saved, because the password travels inside the
        // configuration.
        config.attr("set_password")(password);
    }
    py::list saved = settings().attr("get_k8s_config_list")();
    saved.append(config);
    settings().attr("save_k8s_config_list")(saved);
    if (username.is_none() || !tc::truthy(username)) {
        tc::raise(PyExc_AssertionError,
                  py::str("Could not locate username for region: ") + tc::to_text(tc::attr(config, "key")));
    }
    // The new Region is returned but not put in the remembered slot here, so a region located
    // earlier stays the one that keyless calls get.
    py::object region = own("Region")(py::arg("url") = url, py::arg("email") = email, py::arg("username") = username,
                                      py::arg("refresh_token") = new_refresh);
    tc::log(region_logger(), "info", py::str("Logged in to region: ") + tc::to_text(tc::attr(region, "key")));
    return region;
}

// all_regions wins over a key given with it. With neither, or with nothing to remove, the call
// only logs and returns; it does not raise.
void logout(py::handle region_key, py::handle all_regions, const tc::Args&) {
    py::object logger = region_logger();
    py::list saved = settings().attr("get_k8s_config_list")();
    // Counted now because the list is empty by the time the message is put together.
    size_t count = py::len(saved);
    if (tc::truthy(all_regions)) {
        if (count == 0) {
            tc::log(logger, "info", "No regions found to logout from.");
            return;
        }
        saved.attr("clear")();  // the logins read, each removed (one saved meanwhile stays)
        settings().attr("save_k8s_config_list")(saved);
        // One login gives "Logged out from 1 region.", three give "Logged out from all 3 regions."
        std::string text = std::string("Logged out from") + (count == 1 ? "" : " all") + " " + std::to_string(count) +
                           " region" + (count == 1 ? "" : "s") + ".";
        tc::log(logger, "info", text);
        return;
    }
    if (region_key.is_none() || !tc::truthy(region_key)) {
        tc::log(logger, "error",
                "Please provide a region key to logout from, or set all regions parameter to true to logout from "
                "all regions.");
        return;
    }
    auto [username, host] = split_region_key(region_key, true);
    // The loop does not stop at the first match, since a host without a user can name several
    // logins. Kept entries stay whole for the save, while only the keys of removed ones are
    // needed, for the message.
    py::list kept, removed;
    for (py::handle config : saved) {
        if (names_login(config, username, host)) {
            removed.append(tc::attr(config, "key"));
        } else {
            kept.append(config);
        }
    }
    // Returns before the save, so a key that matches nothing leaves the store unwritten.
    if (py::len(removed) == 0) {
        tc::log(logger, "info", "No regions found to logout from.");
        return;
    }
    // the list read, less the logins removed: only those change
    if (PyList_SetSlice(saved.ptr(), 0, PY_SSIZE_T_MAX, kept.ptr()) < 0) throw py::error_already_set();
    settings().attr("save_k8s_config_list")(saved);
    py::str text = py::str(py::len(removed) > 1 ? "Logged out from regions: " : "Logged out from region: ") +
                   py::str(", ").attr("join")(removed);
    tc::log(logger, "info", text);
}

// --- region list and lookup -------------------------------------------------------

py::object get_region_list() {
    // Built anew from the settings at each call, so two calls give different Region objects for
    // the same login.
    py::object regions = new_list();
    for (py::handle config : settings().attr("get_k8s_config_list")()) {
        py::object token = tc::attr(config, "refresh_token");
        if (token.is_none() || !tc::truthy(token)) {
            tc::log(region_logger(), "warning",
                    py::str("Could not locate refresh token for region: ") + tc::to_text(tc::attr(config, "key")));
            continue;
        }
        // A saved login whose text fields are missing cannot make a region:
        // skipped like one without a refresh token, never failing the list.
        bool usable = true;
        // Only the type is tested, so an empty text passes. All three fields are read through a
        // flag because a continue in here would move to the next field, not the next login.
        for (const char* field : {"host_url", "email", "username"}) {
            if (!PyUnicode_Check(tc::attr(config, field).ptr())) usable = false;
        }
        if (!usable) {
            tc::log(region_logger(), "warning",
                    py::str("Skipping an incomplete saved login for region: ") + tc::to_text(tc::attr(config, "key")));
            continue;
        }
        regions.attr("append")(own("Region")(py::arg("url") = tc::attr(config, "host_url"),
                                             py::arg("email") = tc::attr(config, "email"),
                                             py::arg("username") = tc::attr(config, "username"),
                                             py::arg("refresh_token") = token));
    }
    // Set after the loop, which still has to append.
    regions.attr("read_only") = true;
    return regions;
}

// Without a key the remembered region comes first, then the stored default key. With a key the
// saved logins are searched in order, and the region found becomes the remembered one.
py::object get_region(py::handle region_key_in, const tc::Args&) {
    py::object cls = facade();
    py::object remembered = tc::attr(cls, kLastRegion);
    py::object region_key = py::reinterpret_borrow<py::object>(region_key_in);
    if (region_key.is_none() || !tc::truthy(region_key)) {
        // Handed back as it is: the saved logins are not read again on this path.
        if (!remembered.is_none()) return remembered;
        region_key = tc::attr(settings(), "k8s__default_region_key");
        // An empty default counts as none, and this is the one case reported as SystemError; a key
        // that matches nothing raises ConnectionError further down.
        if (!tc::truthy(region_key)) {
            tc::raise(PyExc_SystemError,
                      "No region key provided and the default cannot be located. Please consider reconfiguring");
        }
    }
    // Schemes are removed before the split, so a key pasted with one is matched like a bare one;
    // the error below shows the stripped form.
    py::str key = strip_schemes(region_key);
    auto [username, host] = split_region_key(key, false);
    py::object match = py::none();
    // The first match wins, so for a host shared by several logins the order of the saved list
    // decides.
    for (py::handle region : tc::attr(cls, "get_region_list")()) {
        if (names_login(region, username, host)) {
            match = py::reinterpret_borrow<py::object>(region);
            break;
        }
    }
    if (match.is_none()) {
        tc::raise(PyExc_ConnectionError,
                  py::str("Could not locate region: ") + key +
                      py::str(". Please verify. If the problem persists, try logging out from all regions and "
                              "re-login to reset region configuration."));
    }
    // The list makes new objects each time, so for an equal key the remembered one is returned.
    // Callers then keep sharing one Region, with the lists it has cached.
    if (!remembered.is_none() && tc::attr(remembered, "key").equal(tc::attr(match, "key"))) return remembered;
    cls.attr(kLastRegion) = match;
    return match;
}

// --- default, current and configured region ------------------------------------------

py::object get_default_region(const tc::Args&) {
    // An empty stored key sends get_region down its keyless path, which gives the remembered
    // region first. A region found by the key becomes the remembered one.
    return tc::attr(facade(), "get_region")(tc::attr(settings(), "k8s__default_region_key"));
}

// The default is asked for only when nothing has been located yet; locating it fills the slot, so
// later calls return here at once.
py::object current_region(const tc::Args&) {
    py::object remembered = tc::attr(facade(), kLastRegion);
    if (!remembered.is_none()) return remembered;
    return tc::attr(facade(), "get_default_region")();
}

// None, "" and {} count as no configuration. A text of blanks does not and goes on to the loader.
bool empty_config(py::handle worker_config) {
    if (worker_config.is_none()) return true;
    if (PyUnicode_Check(worker_config.ptr()) && PyUnicode_GetLength(worker_config.ptr()) == 0) return true;
    return PyDict_Check(worker_config.ptr()) && PyDict_Size(worker_config.ptr()) == 0;
}

// An address with a refresh token builds a Region directly; an address without one looks among the
// saved logins by user and host. With no configuration, or one without an address, the current
// region is used and the other settings do not affect the choice.
py::object region_factory(py::handle worker_config) {
    py::object cls = facade();
    if (empty_config(worker_config)) return tc::attr(cls, "current_region")();
    py::dict config = tc::config_dict(worker_config, own("JsonLoader"), tc::ConfigForms::ANY, PyExc_TypeError,
                                      "A worker configuration must be a dictionary, got ", true);
    py::object address;
    // "url" wins over "service_url" when both are present, even if its value turns out to be
    // unusable.
    if (config.contains("url")) {
        address = configured_text(config, "url", "the console's address");
    } else if (config.contains("service_url")) {
        address = configured_text(config, "service_url", "the console's address");
    } else {
        tc::log(region_logger(), "debug", "No url located in worker configuration. Will use current or default region.");
        return tc::attr(cls, "current_region")();
    }
    py::object username = config.contains("username") ? py::object(tc::to_text(config["username"])) : py::none();
    py::object email = py::none();
    if (config.contains("email")) {
        email = tc::to_text(config["email"]);
        if (!tc::truthy(email)) tc::raise(PyExc_AssertionError, "No email located");
        // The user is taken from the e-mail only when none is given, so the check for "@" applies
        // only then: "ann@mail" gives "ann", and text without an "@" is refused.
        if (username.is_none() || !tc::truthy(username)) {
            if (!tc::truthy(email.attr("__contains__")("@"))) {
                tc::raise(PyExc_ValueError, py::str("Invalid email ") + py::reinterpret_borrow<py::str>(email));
            }
            username = email.attr("split")("@", 1)[py::int_(0)];
        }
    }
    if (config.contains("refresh_token")) {
        if (email.is_none() || !tc::truthy(email)) {
            tc::raise(PyExc_ValueError, "If a refresh token is provided, email must also be provided.");
        }
        py::object token = tc::to_text(config["refresh_token"]);
        // Reached, for example, with the e-mail "@mail": the part before the sign is empty, so
        // there is still no user.
        if (username.is_none() || !tc::truthy(username)) tc::raise(PyExc_AssertionError, "No username located");
        // Does not pass through get_region, so the login need not be saved and the remembered
        // region stays as it was.
        return own("Region")(py::arg("url") = address, py::arg("email") = email, py::arg("username") = username,
                             py::arg("refresh_token") = token);
    }
    py::str host = strip_schemes(address);
    py::object key = host;
    // With user "ann" and host "host1" the key is "ann@host1"; without a user the host alone is
    // the key, and the first saved login on it is taken.
    if (!username.is_none() && tc::truthy(username)) key = py::reinterpret_borrow<py::str>(username) + py::str("@") + host;
    // The region found here becomes the remembered one, so later keyless calls give it too.
    return tc::attr(cls, "get_region")(key);
}

// The logins read and the key saved under the settings file's lock, the
// settings in memory made what the file holds first: no other process's
// logout comes between the check and the save. The key is saved as a change
// that holds only while its login is stored, so another thread's logout of
// it, made meanwhile and written first by the same save, leaves it as that
// logout left it. A login gone is passed over, as it would be in the logins
// read after that logout: the key names the next login that matches, and
// when none does it is refused as an unknown key is.
py::object set_default_region(py::handle region_key, const tc::Args&) {
    py::object store = settings(), in = py::reinterpret_borrow<py::object>(region_key);
    // The work is handed over as a callable, and its True or False is what this function returns.
    // Both objects are captured by value, so the callable holds its own references.
    return store.attr("_locked_change")(py::cpp_function([store, in]() -> py::object {
        py::object regions = tc::attr(facade(), "get_region_list")();
        // The same stripping and splitting as in get_region, so a key accepted there names the
        // same logins here.
        py::str key = strip_schemes(in);
        auto [username, host] = split_region_key(key, false);
        for (py::handle region : regions) {
            if (!names_login(region, username, host)) continue;
            if (tc::truthy(store.attr("_set_default_login_key")(tc::attr(region, "key")))) return py::bool_(true);
        }
        // Reached when no login matches and also when each match was turned down by the store.
        // Either way the result is an error line and False, not an exception.
        tc::log(region_logger(), "error", py::str("Could not locate region: ") + key);
        return py::bool_(false);
    }));
}

// --- worker and task shortcuts -------------------------------------------------------

py::object get_local_worker(const tc::Args&) {
    // Raises what the region lookup raises when no region has been located and no default is
    // stored.
    return tc::attr(tc::attr(facade(), "current_region")(), "get_local_worker")();
}

py::object facade_create_worker(py::handle worker_config, const tc::Args&) {
    // The configuration is used twice: first to choose the region, then by that region for the
    // worker's size and image. None therefore means the current region with a default worker.
    return tc::attr(tc::attr(facade(), "region_factory")(worker_config), "create_worker")(worker_config);
}

py::object facade_get_or_create_worker(py::handle worker_config, const tc::Args&) {
    // A configuration that only names a region is still not None, so the region creates a new
    // worker for it and does not re-use a running one.
    return tc::attr(tc::attr(facade(), "region_factory")(worker_config), "get_or_create_worker")(worker_config);
}

py::object facade_run_task(py::handle code_dir_path, py::handle file_name, py::handle worker_config, const tc::Args&) {
    // The region is settled first, so a bad address or an unknown login is raised before the
    // task's files are looked at.
    py::object region = tc::attr(facade(), "region_factory")(worker_config);
    return tc::attr(region, "run_task")(py::arg("code_dir_path") = code_dir_path, py::arg("file_name") = file_name,
                                        py::arg("worker_config") = worker_config);
}

}  // namespace

// The names given here are the ones the functions above use to call each other through the class,
// so a rename has to be made in both places.
void register_facade(py::module_& m) {
    tc::ClassBuilder c(m, "regions");
    c.doc("Convenience class to manage region related functionality.\nWraps and simplifies tarvenacore.zonekeeper");
    // The slot has to exist from the start, because get_region and current_region read it before
    // anything has been located.
    c.attr(kLastRegion, py::none());
    tc::make_facade(c);
    c.staticmethod("running_on_a_worker", {}, running_on_a_worker, "Whether the code runs on a Tarvena AI Worker.");
    c.staticmethod("login",
                   {{"url", tc::Str}, {"email", tc::Str}, tc::opt("password"), tc::opt("refresh_token"),
                    {"save_password", py::bool_(false)}},
                   login,
                   "Logs in to a cluster region with a password or a refresh token, saves the login (it becomes "
                   "the default region) and returns its Region.",
                   kExtras);
    c.staticmethod("logout", {tc::opt("region_key"), {"all_regions", py::bool_(false)}}, logout,
                   "Forgets the saved logins of a region key ('user@host' or a host), or all of them.", kExtras);
    c.staticmethod("get_region_list", {}, get_region_list, "The Regions of the saved logins (read-only list).");
    c.staticmethod("get_region", {tc::opt("region_key")}, get_region,
                   "The Region of a key ('user@host' or a host); without one the last located or the default "
                   "region.",
                   kExtras);
    c.staticmethod("get_default_region", {}, get_default_region, "The Region of the stored default region key.",
                   kExtras);
    c.staticmethod("current_region", {}, current_region, "The Region located last, else the default Region.", kExtras);
    c.staticmethod("region_factory", {tc::opt("worker_config")}, region_factory,
                   "The Region a worker configuration names (by its url, user and e-mail, or a refresh token), "
                   "else the current Region.");
    c.staticmethod("set_default_region", {{"region_key", tc::Str}}, set_default_region,
                   "Makes the saved region of a key ('user@host' or a host) the default; False when none matches.",
                   kExtras);
    c.staticmethod("get_local_worker", {}, get_local_worker, "The Worker that the calling code runs on.", kExtras);
    c.staticmethod("create_worker", {tc::opt("worker_config")}, facade_create_worker,
                   "Creates a new Worker by launching a new Kubernetes pod.\n"
                   ":param worker_config: JSON file path, dictionary, or None for the default configuration\n"
                   ":return: Worker",
                   kExtras);
    c.staticmethod("get_or_create_worker", {tc::opt("worker_config")}, facade_get_or_create_worker,
                   "Re-uses a running Worker, or creates a new one by launching a new Kubernetes pod.\n"
                   ":param worker_config: JSON file path, dictionary, or None for the default configuration\n"
                   ":return: Worker",
                   kExtras);
    c.staticmethod("run_task", {{"code_dir_path", tc::Str}, {"file_name", tc::Str}, tc::opt("worker_config")},
                   facade_run_task,
                   "Runs a task (any kind of code) on a remote worker: uploads the files of code_dir_path and runs "
                   "file_name. Not for running code on the current worker.\n"
                   ":return: True when the task ended in success, False when it ended in error",
                   kExtras);
    c.build();
}

}  // namespace zonekeeper
