// CoreConf: the typed view of core.conf, and the shared basesettings_glbl.
// The class lists its members in this order; each section's members live
// with their concern (cloud.cpp, accounts.cpp, network.cpp, sections.cpp).
#include "basesettings.hpp"

namespace basesettings {
namespace {

// The base constructor runs first and calls back into get_default_config_dir and
// get_conf_file_name through self, so neither may depend on state set here.
void init(py::handle self) {
    tc::lookup("tarvenacore.basesettings", "ConfBase").attr("__init__")(self);
    self.attr("_proxy_enabled") = py::none();
}

// Built from the package's own __file__, made absolute first: /opt/tarvenacore/__init__.py gives
// /opt/tarvenacore/data, whatever the working folder.
py::object get_default_config_dir(py::handle) {
    py::object pkg_file = tc::lookup("tarvenacore", "__file__");
    py::object path = tc::module("os").attr("path");
    return path.attr("join")(path.attr("dirname")(path.attr("abspath")(pkg_file)), "data");
}

// One name serves both the shipped defaults and the user's copy; only the folder joined to it
// differs.
py::object get_conf_file_name(py::handle) { return tc::lookup("tarvenacore.basesettings", "BASESETTINGS"); }

// The folder name comes from CoreDef and "logs" is fixed here, so overriding CONFIG_DIR or LOG_DIR
// on the settings class does not move this path.
py::object log_path(py::handle) {
    py::object path = tc::module("os").attr("path");
    py::object config_dir = tc::lookup("tarvenacore.basekinds", "CoreDef").attr("CONFIG_DIR");
    return path.attr("join")(path.attr("expanduser")("~"), config_dir, "logs", "tarvena.log");
}

py::object current_username(py::handle self) {
    try {
        return tc::lookup("getpass", "getuser")();
    } catch (py::error_already_set& e) {
        // Errors that must_propagate picks out leave the getter; the others are logged and
        // answered with the fixed name.
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        tc::log(self.attr("logger"), "error", "Could not run getpass", true);
        return py::str("tarvena_ai");
    }
}

}  // namespace

// Needs register_confbase to have run on the same module, since the base class is taken from m.
void register_coreconf(py::module_& m) {
    tc::ClassBuilder c(m, "CoreConf", py::make_tuple(m.attr("ConfBase")));
    c.doc("Typed view of every section of core.conf; the shared object is basesettings_glbl.\n"
          "Properties are named <section>__<key>.");
    c.init({}, init, "Read the default core.conf shipped with the package and the user's copy.");
    c.method("get_default_config_dir", {}, get_default_config_dir,
             "The package's data folder, which holds the default core.conf.");
    c.method("get_conf_file_name", {}, get_conf_file_name, "'core.conf'.");
    c.property("log_path", log_path, nullptr, "~/.tarvena/logs/tarvena.log (computed, nothing checked).");
    // Also allocates the validation rules that the size getters dereference, so it must precede
    // any read of them.
    add_cloud_sizes(c);
    add_account_members(c);
    add_node_counter(c);
    add_org_config(c);
    add_cloud_wait_switches(c);
    add_network_members(c);
    add_proxy_operations(c);
    add_development_settings(c);
    c.property("current_username", current_username, nullptr,
               "The user name of the process, or 'tarvena_ai' when it cannot be found.");
    add_container(c);
    add_cloud_switches(c);
    add_model_host(c);
    add_limits(c);

    py::object cls = c.build();
    // Creating the shared object reads both settings files and may create the user's folder and
    // copy; an exception there, such as a missing defaults file, ends the registration.
    m.attr("basesettings_glbl") = cls();
}

}  // namespace basesettings
