// Add-ons (the console's external services), saved data connections, and
// workflow deployment from a region.
#include "zonekeeper.hpp"

namespace zonekeeper {
namespace {

// Both names are spelled in the mangled form Python gives to double-underscore attributes of class
// Region, because setting an attribute from C++ does no mangling. The list and its load time
// belong together: get_connection reads the time to decide whether a miss is worth a reload.
constexpr const char* kConnections = "_Region__connection_list";
constexpr const char* kConnectionsLoaded = "_Region__connection_list_last_loaded";

// --- add-ons -------------------------------------------------------------------

void reload_addon_list(py::handle self) {
    tc::log(region_logger(), "debug", "Refreshing Add-ons...");
    // The console answers with a pair, the services and a result. The result is checked before
    // anything is stored, so a refusal raises while the cached add-ons and their load time stay as
    // they were.
    auto [services, result] = tc::unpack2(tc::attr(console(self), "get_external_services")());
    if (!tc::truthy(tc::attr(result, "success"))) {
        tc::raise(PyExc_ConnectionError, py::str("Could not load Add-ons: ") + tc::to_text(tc::attr(result, "msgs")));
    }
    // The add-on view is built beside this module: looked up when used.
    py::object make = tc::lookup("tarvenacore.plugdesk", "AddOn");
    py::object addons = new_list();
    for (py::handle service : services) {
        addons.attr("append")(make(py::arg("external_service") = service, py::arg("region") = self));
    }
    // The list is stored only once every add-on view has been built, and the time after it. An
    // exception from a constructor therefore leaves the previous list and time in place.
    self.attr("_Region__addon_list") = addons;
    self.attr("_Region__addon_list_last_loaded") = now();
}

py::object get_addon(py::handle self, py::handle key) {
    for (py::handle addon : tc::attr(self, "addon_list")) {
        py::object addon_key = tc::attr(addon, "key");
        // Keys are compared exactly, with no lower-casing, unlike the names in get_connection. An
        // add-on whose key is not text is passed over, since the text comparison is meant for two
        // strings.
        if (PyUnicode_Check(addon_key.ptr()) && tc::text_equal(addon_key, key)) {
            return py::reinterpret_borrow<py::object>(addon);
        }
    }
    return py::none();
}

void open_addon(py::handle self, py::handle key) {
    py::object addon = tc::attr(self, "get_addon")(key);
    if (addon.is_none()) {
        // An unknown key is only logged, so the caller gets no exception and nothing is opened.
        tc::log(region_logger(), "warning", py::str("Could not locate Addon ") + py::reinterpret_borrow<py::str>(key));
        return;
    }
    addon.attr("open")();
}

// --- connections ---------------------------------------------------------------

void reload_connection_list(py::handle self) {
    tc::log(region_logger(), "debug", "Reloading connections...");
    // The time is set before the request, so a refused or failing attempt counts as a load too.
    // Further misses in get_connection within kMissReloadSec (3 seconds) then return None without
    // asking the console again.
    self.attr(kConnectionsLoaded) = now();
    auto [defined, result] = tc::unpack2(tc::attr(console(self), "get_connections")());
    if (!tc::truthy(tc::attr(result, "success"))) {
        tc::log(region_logger(), "warning",
                py::str("Could not load connections: ") + tc::to_text(tc::attr(result, "msgs")));
        return;
    }
    // The connection view is built beside this module: looked up when used.
    py::object make = tc::lookup("tarvenacore.linkkit", "Connection");
    py::object connections = new_list();
    // The new list replaces the old one while still empty and is filled in place. If a constructor
    // raises halfway, the cache keeps the connections built up to that point, unlike
    // reload_addon_list, which stores a finished list.
    self.attr(kConnections) = connections;
    for (py::handle record : defined) connections.attr("append")(make(record));
}

py::object get_connection(py::handle self, py::handle uuid_or_name) {
    py::str query = tc::lower(tc::to_text(uuid_or_name));
    py::list by_name;
    // The first pass searches the list as it stands, the second the list after a reload. With a
    // list loaded 10 seconds ago, a miss reloads and searches again; with one loaded 2 seconds
    // ago, it returns None at once.
    for (int pass = 0; pass < 2; ++pass) {
        for (py::handle conn : tc::attr(self, "connection_list")) {
            // A uuid match returns immediately, even if connections with a matching name were
            // collected before it, so a uuid is never reported as ambiguous. Names are only
            // gathered, because duplicates can't be judged until the whole list has been seen.
            if (tc::lower(tc::to_text(tc::attr(conn, "uuid"))).equal(query)) {
                return py::reinterpret_borrow<py::object>(conn);
            }
            if (tc::lower(tc::to_text(tc::attr(conn, "name"))).equal(query)) by_name.append(conn);
        }
        // Leaving here on any name match means the second pass starts with by_name empty, so no
        // connection is counted once from the old list and again from the reloaded one.
        if (py::len(by_name) > 0) break;
        py::object loaded = tc::attr(self, kConnectionsLoaded);
        // A load time of None means there is no age to measure, so the age test is skipped and the
        // list is reloaded.
        if (!loaded.is_none() && age_sec(loaded) <= kMissReloadSec) return py::none();
        tc::attr(self, "reload_connection_list")();
    }
    size_t count = py::len(by_name);
    if (count == 1) return by_name[0];
    if (count == 0) return py::none();
    // Names are compared in lower case, so connections called "Sales" and "sales" both match the
    // query "SALES" and end here with a count of 2.
    tc::raise(PyExc_NameError, py::str(std::to_string(count)) + py::str(" connections have the same name '") + query +
                                   py::str("'. Please rename connections to avoid duplicates, or get the connection "
                                           "using the uuid instead of name."));
}

// --- workflows -------------------------------------------------------------------

void deploy_workflow(py::handle self, py::handle service_key, py::handle dag_key, py::handle files_path_in,
                     const tc::Args&) {
    py::object files_path = py::reinterpret_borrow<py::object>(files_path_in);
    // An empty path is treated like None, and the current folder is read at the time of the call.
    if (files_path.is_none() || !tc::truthy(files_path)) files_path = tc::lookup("os", "getcwd")();
    // Workflow deployment is built beside this module: looked up when used.
    py::object manager = tc::lookup("tarvenacore.flowlauncher", "WorkflowDeployMgrFactory")
                             .attr("create")(py::arg("host_url") = tc::attr(self, "url"),
                                             py::arg("refresh_token") = tc::attr(self, "refresh_token"));
    // For user "ana" and dag_key "daily" the destination is "ana/daily". The borrow neither checks
    // nor converts dag_key; it relies on the tc::Str declared for it in add_services.
    py::str destination = tc::to_text(tc::attr(self, "username")) + py::str("/") + py::reinterpret_borrow<py::str>(dag_key);
    py::object result = manager.attr("deploy_workflow")(py::arg("workflow_service_key") = service_key,
                                                        py::arg("destination_dir_path") = destination,
                                                        py::arg("files_dir_path") = files_path);
    if (!tc::truthy(tc::attr(result, "success"))) {
        tc::raise(PyExc_SystemError,
                  py::str("Could not deploy workflow files. \n") + tc::to_text(tc::attr(result, "msgs")));
    }
    tc::log(region_logger(), "info", "Deploy workflow files finished.");
}

}  // namespace

void add_services(tc::ClassBuilder& c) {
    c.method("reload_addon_list", {}, reload_addon_list,
             "Reloads the region's add-ons from the console (ConnectionError when refused).");
    c.method("get_addon", {{"key", tc::Str}}, get_addon, "The add-on with exactly that key, or None.");
    c.method("open_addon", {{"key", tc::Str}}, open_addon, "Opens the add-on with that key in the web browser.");
    c.method("reload_connection_list", {}, reload_connection_list,
             "Reloads the saved connections from the console (a refusal keeps the previous list).");
    c.method("get_connection", {{"uuid_or_name", tc::Str}}, get_connection,
             "Finds the data source connection in the active region, available to the logged-in user.\n"
             ":param uuid_or_name: Globally unique id (uuid) or connection name.\n"
             "Please note that connection names are not unique and can be renamed later.\n"
             "For production deployments, prefer uuid.\n"
             ":return: Connection, if found, else None");
    // Surplus positional and keyword arguments are accepted and ignored: they arrive in the
    // unnamed tc::Args parameter of deploy_workflow.
    c.method("deploy_workflow", {{"service_key", tc::Str}, {"dag_key", tc::Str}, tc::opt("files_path")},
             deploy_workflow,
             "Deploys the files of a local folder (None: the current folder) to the workflow service, into the "
             "folder '<username>/<dag_key>'.",
             tc::VAR_ARGS | tc::VAR_KW);
}

}  // namespace zonekeeper
