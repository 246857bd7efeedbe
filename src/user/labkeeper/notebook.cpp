// Worker notebook: the worker starts its notebook service and the login
// address, with its access token, is opened or handed back (never logged).
#include "labkeeper.hpp"

namespace labkeeper {
namespace {

constexpr const char* kNotebookService = "jupyter_lab";

py::object open_notebook(py::handle self, py::handle dark_mode, py::handle get_url_only) {
    refuse_terminating(self);
    tc::log(tc::attr(self, "logger"), "info",
            py::str("Preparing notebook server on ") + tc::to_text(tc::attr(self, "name")) + py::str("."));
    py::object node = node_of(self);
    // The tunnels are built beside this module: looked up when used.
    py::object manager = tc::lookup("tarvenacore.burrowkit", "TCPTunnelManager")(dark_mode);
    // Items 1 and 2 of the returned tuple are used: the port, and the options that carry the
    // access token.
    py::tuple started = manager.attr("get_or_start_known_service")(
        py::arg("svc_name") = kNotebookService, py::arg("node") = node, py::arg("auto_start_after_failure") = false,
        py::arg("singleton_service_per_node") = true);
    py::object port = started[1], options = started[2];
    // The address comes back as a template with {token} and {port} placeholders: with port 5000
    // and token abc, a part such as :{port}/?token={token} becomes :5000/?token=abc below.
    py::str url = tc::to_text(tc::lookup("tarvenacore.burrowkit", "TCPTunnel").attr("generate_ext_svc_url")(
        py::arg("svc_name") = kNotebookService, py::arg("node") = node, py::arg("token_auth_required") = true));
    if (!tc::truthy(url.attr("__contains__")("token"))) {
        tc::raise(PyExc_AssertionError, "No token found in generated notebook url");
    }
    // All three tests come before the lookup below: None, empty options and options without a
    // token each end in this SystemError rather than in a failed lookup.
    if (options.is_none() || !tc::truthy(options) || !tc::truthy(options.attr("__contains__")("token"))) {
        tc::raise(PyExc_SystemError, "Could not receive a token for Notebook");
    }
    // str.replace returns a new string, so the result must be assigned back; a placeholder that is
    // absent leaves the text as it is.
    url = url.attr("replace")("{token}", tc::to_text(options[py::str("token")]));
    url = url.attr("replace")("{port}", tc::to_text(port));
    // get_url_only just skips the browser; the finished address is returned either way.
    if (!tc::truthy(get_url_only)) own("BrowserHelper").attr("smart_open")(url);
    return url;
}

}  // namespace

void add_notebook(tc::ClassBuilder& c) {
    c.method("open_notebook", {{"dark_mode", py::bool_(true)}, {"get_url_only", py::bool_(false)}}, open_notebook,
             "Opens Jupyter notebook of this worker\n"
             ":param dark_mode: UI theme in Dark / Light mode\n"
             ":param get_url_only: Skip opening notebook in browser, and get login url only\n"
             ":return: Notebook Login Url");
}

}  // namespace labkeeper
