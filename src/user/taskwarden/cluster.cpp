// The cluster context of a process: its worker pod, its cluster region and
// a console client for that region (or for a console the caller names), and
// calling a function of an importable module by name.
#include "taskwarden.hpp"

namespace taskwarden {
namespace {

// Takes the node from the process's manager. The checks run only while assertions are enabled;
// with them off the node is returned as found, even if it is None or of another kind.
py::object my_k8s_worker(py::handle self) {
    py::object node = tc::attr(manager(self), "node");
    if (tc::assertions_enabled()) {
        tc::host_assert(!node.is_none(), "SHEETKIT manager has no worker?");
        bool cluster_node = py::isinstance(node, name("LocalCloudNode")) || py::isinstance(node, name("K8sCloudNode"));
        tc::host_assert(cluster_node, "Only Kubernetes Workers are supported");
    }
    return node;
}

// Reads the worker through the Python property, so the checks of `my_k8s_worker` apply here as
// well. With assertions off, the region is returned without a look at its type.
py::object my_k8s_region(py::handle self) {
    if (tc::assertions_enabled()) {
        py::object region = tc::attr(self.attr("my_k8s_worker"), "region");
        tc::host_assert(py::isinstance(region, name("K8sRegion")), "Only Kubernetes regions are supported");
    }
    return tc::attr(self.attr("my_k8s_worker"), "region");
}

// The address and the token are treated as a pair.
py::object get_console_client(py::handle self, py::handle host_url_in, py::handle token_in) {
    py::object host_url = py::reinterpret_borrow<py::object>(host_url_in);
    py::object refresh_token = py::reinterpret_borrow<py::object>(token_in);
    // One missing value is enough to replace both: a given `host_url` with no token is dropped in
    // favour of the region's own, so a token of the region is never combined with an address the
    // caller named.
    if (host_url.is_none() || refresh_token.is_none()) {
        host_url = tc::attr(tc::attr(self.attr("my_k8s_region"), "k8s_config"), "host_url");
        refresh_token = tc::attr(tc::attr(self.attr("my_k8s_region"), "k8s_config"), "refresh_token");
    }
    return tc::attr(name("K8sConsoleClientFactory"), "create")(py::arg("host_url") = host_url,
                                                               py::arg("refresh_token") = refresh_token);
}

// Imports the module, walks through its names and calls the function that matches. If nothing
// matches, the loop ends without a call and without an error; an exception raised by the function
// itself reaches the caller.
void call_func(py::handle self, py::handle full_module_name, py::handle func_name, const tc::Args& extra) {
    tc::log(tc::attr(self, "logger"), "info",
            join_text({py::str("Calling function : "), py::reinterpret_borrow<py::object>(func_name),
                       py::str(" from : "), py::reinterpret_borrow<py::object>(full_module_name)}));
    py::object isfunction = tc::lookup("inspect", "isfunction");
    py::object module = tc::lookup("importlib", "import_module")(full_module_name);
    py::tuple argv = py::reinterpret_borrow<py::tuple>(extra.varargs);
    py::object getattr = py::module_::import("builtins").attr("getattr");
    // Each listed attribute is fetched before the name is compared, so attributes other than the
    // wanted one are read too.
    for (py::handle entry : py::module_::import("builtins").attr("dir")(module)) {
        py::object value = getattr(module, entry);
        // `inspect.isfunction` holds for functions written in Python, so a class or a built-in
        // function of the wanted name is passed over.
        if (tc::truthy(isfunction(value)) && py::reinterpret_borrow<py::object>(entry).equal(func_name)) {
            PyObject* r = PyObject_Call(value.ptr(), argv.ptr(), nullptr);
            if (!r) throw py::error_already_set();
            // PyObject_Call returns a new reference; the result is not handed on, so it is
            // released here.
            Py_DECREF(r);
        }
    }
}

}  // namespace

void add_cluster_ops(tc::ClassBuilder& c) {
    c.property("my_k8s_worker", my_k8s_worker, nullptr,
               "The worker node of the process: a worker pod of a cluster, or the node of code running inside a "
               "worker or the local container.");
    c.property("my_k8s_region", my_k8s_region, nullptr, "The cluster region (K8sRegion) of the process's worker.");
    c.method("get_console_client", {tc::opt("host_url"), tc::opt("refresh_token")}, get_console_client,
             "A new console client: for the given console when both `host_url` and `refresh_token` are given, "
             "else for the process's own cluster region.");
    c.method("call_func", {"full_module_name", "func_name"}, call_func,
             "Imports a module by its dotted name and calls its plain function `func_name` with the further "
             "positional arguments; returns None.",
             tc::VAR_ARGS);
}

}  // namespace taskwarden
