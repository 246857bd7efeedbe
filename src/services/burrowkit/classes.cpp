// The classes TCPTunnel and TCPTunnelManager, put together from their groups
// of operations.
#include "burrowkit.hpp"

namespace burrowkit {

namespace {

// Each register function calls this once while the module loads and stores the result as a class
// attribute, so all instances of a class share one logger. tarvenacore.journaldesk must therefore
// be importable before either class is registered.
py::object classes_core_logger() {
    return tc::lookup("tarvenacore.journaldesk", "get_logger")(tc::lookup("tarvenacore.journaldesk", "Log").attr("CORE"));
}

// A tunnel's own probes answer for its forward: something else that listens
// on the local port (a program that took it after the port search, or
// another tunnel's ssh) is not this tunnel being healthy.
py::object instance_tcp_probe(py::handle self) {
    // Ownership is checked first: when the tunnel's ssh is not running or does not hold the port,
    // the answer is false and no connection is opened.
    if (!forward_up(self)) return py::bool_(false);
    // The port probe is looked up on the object rather than called directly in C++, so a subclass
    // or a test that replaces it is honoured here.
    return tc::attr(self, "test_tcp_connection_on_port")(tc::attr(self, "local_port"));
}

// The keep-alive loop asks this once after its start delay to settle is_http_connection. A false
// answer there, for instance because ssh was not up yet, leaves the later rounds with the TCP
// probe alone.
py::object instance_http_probe(py::handle self) {
    if (!forward_up(self)) return py::bool_(false);
    return tc::attr(self, "test_http_connection_on_port")(tc::attr(self, "local_port"));
}

void manager_init(py::handle self, py::handle dark_mode) {
    // The list is created per manager, not on the class, so two managers never see each other's
    // tunnels.
    self.attr("burrowkit_list") = py::list();
    self.attr("dark_mode") = dark_mode;
}

void stop_known_service(py::handle /*self*/, py::handle /*svc_name*/, py::handle /*node*/) {
    // The Python error has to be set before the throw, because error_already_set picks up the
    // pending exception when it is constructed.
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

}  // namespace

// The names given here are also looked up as strings elsewhere: connect starts its threads through
// "_connect_worker" and "_keep_alive_async", and the loop calls "test_tcp_connection" and
// "test_http_connection". Renaming one means changing those lookups too.
void register_tunnel(py::module_& m) {
    const tc::Param svc_name{"svc_name", tc::Str};
    const tc::Param local_port{"local_port", tc::Int};
    tc::ClassBuilder c(m, "TCPTunnel");
    c.doc("One ssh local port forwarding from `local_port` on this machine to `remote_port` on a worker's own "
          "loopback, as the login \"ubuntu\" with a private key file. `connect` runs ssh on a background thread "
          "and, with `keep_alive`, a thread that probes the local port every few seconds and restarts ssh when "
          "the forwarding breaks; `disconnect` ends it. ssh is started from an argument list, never through a "
          "shell; `ssh_conn_str` is the command's text form.");
    c.attr("logger", classes_core_logger());
    // The settings object is fetched once, at registration, but tunnel_init reads the proxy values
    // from it for each new tunnel. A changed proxy thus reaches tunnels built afterwards, while
    // existing ones keep the command they composed.
    c.attr("basesettings", tc::lookup("tarvenacore.basesettings", "basesettings_glbl"));
    c.init({svc_name, {"instance_id", tc::Str}, {"host_dns", tc::Str}, {"key_path", tc::Str}, {"remote_port", tc::Int},
            local_port, {"keep_alive", py::bool_(true)}, {"open_browser", py::bool_(false)},
            {"compress", py::bool_(true)}},
           tunnel_init,
           "Stores the record and composes the ssh command (with the proxy option of the settings when a proxy "
           "is in force); logs the command with the proxy password masked. Starts nothing.");
    // Running threads hold the tunnel through their bound target method, so dropping the last
    // outside reference does not end a connected tunnel; call disconnect for that. If construction
    // failed before start_disconnect was set, nothing is disconnected.
    c.method("__del__", {}, tunnel_del,
             "Disconnects the tunnel; every error is swallowed. While the interpreter finalizes it does nothing "
             "(the exit hook has ended every ssh).");
    c.staticmethod("test_tcp_connection_on_port", {local_port}, test_tcp_connection_on_port,
                   "Whether a TCP connection to 127.0.0.1 at the port is accepted. Never raises for the network.");
    c.method("test_tcp_connection", {}, instance_tcp_probe,
             "The TCP probe of the tunnel's local port; false unless the tunnel's own ssh runs and holds "
             "that port.");
    c.staticmethod("test_http_connection_on_port", {local_port}, test_http_connection_on_port,
                   "Whether a HEAD request to http://127.0.0.1:<port> (no proxy, no redirect, 5 s per read and "
                   "PROBE_DEADLINE_SEC in all) gets a reply "
                   "carrying a \"Server\", \"Content-Type\" or \"Content-Length\" header.");
    c.staticmethod("get_k8s_ext_service_suffix", {svc_name}, get_k8s_ext_service_suffix,
                   "The path suffix of a service on a Kubernetes node: \"jupyter\", \"mlflow\" or \"sparkui\", by "
                   "what the lower-cased name holds; NotImplementedError otherwise.");
    c.staticmethod("generate_ext_svc_url",
                   {svc_name, {"node"}, {"url_suffix", tc::Str, py::str("")}, {"token_auth_required", py::bool_(false)}},
                   generate_ext_svc_url,
                   "The service's URL: \"<http|https>://<address>/wn/<instance id>/<suffix>/\" on a Kubernetes node "
                   "(https on port 443), \"http://127.0.0.1:{port}/\" elsewhere; then the URL suffix, and for a "
                   "notebook with token_auth_required the \"token={token}\" query placeholder.");
    c.staticmethod("test_remote_http_connection", {{"http_url", tc::Str}, tc::opt("headers", tc::Dict)},
                   test_remote_http_connection,
                   "Whether a GET request to the URL (proxy and certificate check of the settings, redirects "
                   "followed, 5 s per read and PROBE_DEADLINE_SEC in all; no body read) ends with status 200.");
    // The loop runs this only after a passed TCP probe. If TEST_TUNNEL_HTTP_CONNECTION_NTH_TIME
    // were 3 and the TCP probes kept passing, the counter would go 0, 1, 2, 3 and the first HTTP
    // probe would fall in round four, then in every third round.
    c.method("test_http_connection", {}, instance_http_probe,
             "The HTTP probe of the tunnel's local port; false unless the tunnel's own ssh runs and holds "
             "that port.");
    // Blocks for as long as its ssh lives. connect gives it a thread of its own, whereas the
    // keep-alive loop calls it directly and probes again only once that ssh has ended. A new ssh
    // replaces ssh_proc and the previous one is killed, which keeps one ssh per tunnel.
    c.method("_connect_worker", {}, connect_worker,
             "Runs one ssh process until it ends and keeps its output in std_out and std_err.");
    // Clears start_disconnect before starting the runner, so a disconnected tunnel can be
    // connected again.
    c.method("connect", {}, connect,
             "Starts ssh on a background thread, the keep-alive thread when asked and none runs, and opens the "
             "browser when asked; returns at once.");
    // The stop flag is set before the kill, so the keep-alive loop, which checks it before
    // restarting, does not bring ssh back. No thread is joined, so they may still be finishing
    // when this returns.
    c.method("disconnect", {}, disconnect,
             "Asks the tunnel to stop and kills its ssh process; never raises.");
    c.method("_keep_alive_async", {}, keep_alive_async,
             "The keep-alive loop: probes the local port every TEST_TUNNEL_CONNECTION_SEC, restarts ssh after a "
             "failed probe, and gives up TRY_RECONNECTING_FOR_SEC after the last healthy probe (or after its "
             "start when none was healthy).");
    c.build();
}

void register_manager(py::module_& m) {
    const tc::Param svc_name{"svc_name", tc::Str};
    const tc::Param node{"node"};
    const tc::Param auto_start{"auto_start_after_failure", py::bool_(false)};
    const tc::Param singleton{"singleton_service_per_node", py::bool_(true)};
    const tc::Param url_suffix{"url_suffix", tc::Str, py::str("")};
    tc::ClassBuilder c(m, "TCPTunnelManager");
    c.doc("The known services of workers (\"jupyter_lab\", \"mlflow\", \"sparkui\"): starts them through the "
          "worker's system process, tests their health, and keeps the ssh tunnels opened to services on nodes "
          "built from an AWS image in `burrowkit_list`. Takes no lock: use a manager from one thread at a time.");
    c.attr("logger", classes_core_logger());
    py::list self_starting;
    self_starting.append("sparkui");
    // One list on the class, shared by all managers: changing it in place through one of them
    // affects the others.
    c.attr("SELF_STARTING_SERVICES", self_starting);
    c.init({{"dark_mode", py::bool_(true)}}, manager_init, "An empty tunnel list and the UI theme flag.");
    c.method("add_burrowkit",
             {svc_name, {"instance_id", tc::Str}, {"host_dns", tc::Str}, {"key_path", tc::Str}, {"remote_port", tc::Int},
              {"local_port", tc::Int}, {"keep_alive", py::bool_(true)}, {"open_browser", py::bool_(false)},
              {"compress", py::bool_(true)}},
             add_burrowkit, "Builds a tunnel, connects it and appends it to the list.");
    // Here instance_id comes first, while add_burrowkit takes svc_name first. Both are strings, so
    // the type check does not catch swapped positional arguments.
    c.method("remove_burrowkit", {{"instance_id", tc::Str}, svc_name}, remove_burrowkit,
             "Disconnects the first listed tunnel of that node and service and takes it off the list.");
    c.staticmethod("_port_already_used", {{"port", tc::Int}}, port_already_used,
                   "Whether a TCP connection to 127.0.0.1 at the port is accepted.");
    c.method("_kill_existing_tunnel_for_singleton_svc", {svc_name, node}, kill_existing_tunnel_for_singleton_svc,
             "Disconnects every listed tunnel of the node and service (they stay listed); the local port of "
             "the last one, or -1.");
    // The answer holds only for the moment of the search. If another program takes the port before
    // ssh binds it, ssh exits because of ExitOnForwardFailure and the tunnel's own probes report
    // false.
    c.classmethod("_find_port", {svc_name}, find_port,
                  "The first local port nothing listens on, from the service's catalogue port upward over at most "
                  "100 ports; ConnectionError when all are taken.");
    c.method("start_known_service", {svc_name, node, auto_start, singleton}, start_known_service,
             "Has the worker start the service and, on a node built from an AWS image, opens a tunnel to it; "
             "(local port, the service's options).");
    c.method("is_svc_connection_healthy",
             {svc_name, node, url_suffix, {"need_http_connection", py::bool_(true)}}, is_svc_connection_healthy,
             "(healthy, port) of the service on the node; (False, -1) when nothing could be tested.");
    c.staticmethod("get_default_port", {svc_name}, get_default_port,
                   "8888 for a name beginning with \"jupyter\", 5000 for \"mlflow\" (any case).");
    c.method("get_or_start_known_service", {svc_name, node, auto_start, singleton, url_suffix},
             get_or_start_known_service,
             "(healthy, port, options): a service that answers is reused; otherwise it is started and polled "
             "until it answers or BURROWKIT_WAIT_FOR_REMOTE_SVC_TO_RESPOND_SEC have passed.");
    // Since the entries stay in burrowkit_list, the manager still holds references to the stopped
    // tunnels; remove_burrowkit takes them off one at a time.
    c.method("disconnect_all_tcp_tunnels", {tc::opt("instance_id", tc::Str)}, disconnect_all_tcp_tunnels,
             "Disconnects every listed tunnel, or those of one node; they stay listed.");
    c.method("stop_known_service", {svc_name, node}, stop_known_service, "Not implemented.");
    c.classmethod("get_used_port_service_names", {}, get_used_port_service_names,
                  "The known services whose catalogue port is in use on this machine.");
    c.build();
}

}  // namespace burrowkit
