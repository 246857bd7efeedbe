#include "burrowkit.hpp"

TC_MODULE(burrowkit, m) {
    m.doc() = "SSH tunnels to the known services of a worker (notebook server, experiment tracking, Spark "
              "UI): service start on the worker, URLs, health probes and kept-alive port forwarding.";
    // Loaded in this order (a missing one fails the load); the operations
    // look each up again in its own module at the moment of use.
    tc::module("subprocess");
    tc::module("threading");
    tc::require_http_client();
    tc::import_names(m, {{"tarvenacore.basekinds", "CoreDef"},
                         {"tarvenacore.journaldesk", "get_logger"},
                         {"tarvenacore.journaldesk", "Log"},
                         {"tarvenacore.basesettings", "basesettings_glbl"},
                         {"tarvenacore.api_def", "StartExtSvcRequest"},
                         {"tarvenacore.hostcargo", "InstanceFilesManager"},
                         {"tarvenacore.gatewarden", "gatewarden_glbl"}});
    // Waits of this module that have no setting of their own (tests shorten them).
    m.attr("KEEP_ALIVE_START_DELAY_SEC") = py::int_(3);
    m.attr("SERVICE_POLL_SEC") = py::int_(3);
    m.attr("PROBE_TIMEOUT_SEC") = py::int_(5);
    m.attr("PORT_PROBE_TIMEOUT_SEC") = py::int_(3);
    // The whole of one HTTP probe (connect, headers), a few times the port probe's.
    m.attr("PROBE_DEADLINE_SEC") = py::int_(10);
    burrowkit::register_ssh_processes(m);
    burrowkit::register_tunnel(m);   // TCPTunnel
    burrowkit::register_manager(m);  // TCPTunnelManager
}
