// Known services of a worker: the start request to the worker's system
// process, the health test per kind of node, get-or-start with its polling,
// and the ending of tunnels.
//
// A service is reached through an ssh tunnel on a node built from an AWS
// image, directly at its catalogue port on the local container node, and
// through the cluster's address on a Kubernetes node. The node's access token
// travels only over https.
#include "burrowkit.hpp"

namespace burrowkit {

namespace {

// Instance id and service name together identify a tunnel. The pair need not be unique in
// burrowkit_list, so callers decide what to do with several matches.
bool services_same_tunnel(py::handle tunnel, py::handle instance_id, py::handle svc_name) {
    return tc::attr(tunnel, "instance_id").equal(instance_id) && tc::attr(tunnel, "svc_name").equal(svc_name);
}

// The name is compared as given, without the lowercasing used elsewhere in the module.
bool services_is_self_starting(py::handle self, py::handle svc_name) {
    return tc::attr(self, "SELF_STARTING_SERVICES").contains(svc_name);
}

// Just logs the skip; each caller builds its own "not started" result with port -1.
py::object services_skip_self_starting(py::handle self, py::handle svc_name) {
    tc::log(tc::attr(self, "logger"), "info",
            py::str("Skipping to start service ") + py::reinterpret_borrow<py::str>(svc_name) +
                py::str(" on Worker since we expect it running already"));
    return py::none();
}

// Returns a pair of answer and port, choosing the probe by kind of node: AWS image first, then
// local container, then Kubernetes. A node of none of these kinds, or an AWS node without a listed
// tunnel, gives (false, -1).
py::object services_health(py::handle self, py::handle svc_name, py::handle node, py::handle url_suffix,
                           py::handle need_http_connection) {
    py::object fail = py::make_tuple(false, -1);
    bool http = tc::truthy(need_http_connection);
    if (tc::truthy(tc::attr(node, "is_aws_ami"))) {
        // the first listed tunnel of the node and service, passing over ended
        // ones (a replaced tunnel stays listed): a tunnel's probe answers for
        // its own ssh alone, which an ended tunnel no longer has
        py::object instance_id = tc::attr(node, "instance_id");
        // Stays a null handle until something matches, which is what the tests on it check. If a
        // match has ended on port 8888 and a later one is live on 8889, the live one wins; if all
        // matches have ended, the first of them is probed.
        py::object chosen;
        for (py::handle tunnel : py::list(tc::attr(self, "burrowkit_list"))) {
            if (!services_same_tunnel(tunnel, instance_id, svc_name)) continue;
            if (!chosen) chosen = py::reinterpret_borrow<py::object>(tunnel);
            if (!tc::truthy(tc::attr(tunnel, "start_disconnect"))) {
                chosen = py::reinterpret_borrow<py::object>(tunnel);
                break;
            }
        }
        if (!chosen) return fail;
        py::object answer = tc::attr(chosen, http ? "test_http_connection" : "test_tcp_connection")();
        // Keeps the latest probe result on the tunnel itself, where other code can read it without
        // probing again.
        chosen.attr("healthy_connection") = answer;
        return py::make_tuple(tc::attr(chosen, "healthy_connection"), tc::attr(chosen, "local_port"));
    }
    py::object tunnel_cls = tc::lookup("tarvenacore.burrowkit", "TCPTunnel");
    if (tc::truthy(tc::attr(node, "is_local_container"))) {
        py::object port = core_def("EXT_SVC_DEFAULT_PORTS")[svc_name];
        py::object answer =
            tc::attr(tunnel_cls, http ? "test_http_connection_on_port" : "test_tcp_connection_on_port")(port);
        return py::make_tuple(answer, port);
    }
    if (tc::truthy(tc::attr(node, "is_k8s"))) {
        // The last argument turns off the "token={token}" placeholder, which would otherwise be
        // sent unfilled for a notebook URL.
        py::object url = tc::attr(tunnel_cls, "generate_ext_svc_url")(svc_name, node, url_suffix, false);
        py::object headers = py::none();
        // Names starting with "jupyter" are probed without a bearer header. For the others,
        // generate_ext_svc_url yields https just when the node's port is 443, so on another port
        // the probe also goes out without the token.
        if (!tc::truthy(svc_name.attr("startswith")("jupyter"))) {
            py::object token = tc::attr(node, "get_jwt_access_token")();
            // the bearer token never goes out in clear text
            if (tc::truthy(token) && tc::truthy(url.attr("startswith")("https://"))) {
                py::dict h;
                h["Authorization"] = py::str("Bearer ") + tc::to_text(token);
                headers = h;
            }
        }
        py::object answer = tc::attr(tunnel_cls, "test_remote_http_connection")(url, headers);
        // The port reported here is the cluster's own, since no local port is involved.
        return py::make_tuple(answer, tc::attr(node, "port"));
    }
    return fail;
}

}  // namespace

// Turns a Python error during the check into (false, -1), so the polling in
// get_or_start_known_service treats it as "not up yet" and goes on. Errors that must_propagate
// picks out still reach the caller.
py::object is_svc_connection_healthy(py::handle self, py::handle svc_name, py::handle node, py::handle url_suffix,
                                     py::handle need_http_connection) {
    try {
        return services_health(self, svc_name, node, url_suffix, need_http_connection);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return py::make_tuple(false, -1);
    }
}

// Disconnects all tunnels of this service on the node but leaves them in burrowkit_list. Returns
// the local port of the last match, or -1 without one: matches on 8888 and 8889 give 8889, which
// start_known_service then reuses.
py::object kill_existing_tunnel_for_singleton_svc(py::handle self, py::handle svc_name, py::handle node) {
    py::object port = py::int_(-1);
    py::object instance_id = tc::attr(node, "instance_id");
    for (py::handle tunnel : py::list(tc::attr(self, "burrowkit_list"))) {
        if (!services_same_tunnel(tunnel, instance_id, svc_name)) continue;
        port = tc::attr(tunnel, "local_port");
        tunnel.attr("disconnect")();
    }
    return port;
}

// An instance id of None disconnects the tunnels of all instances. The entries stay in the list,
// which is why the health check has to pass over ended ones.
void disconnect_all_tcp_tunnels(py::handle self, py::handle instance_id) {
    py::object logger = tc::attr(self, "logger");
    for (py::handle tunnel : py::list(tc::attr(self, "burrowkit_list"))) {
        if (!instance_id.is_none() && !tc::attr(tunnel, "instance_id").equal(instance_id)) continue;
        tc::log(logger, "debug", py::str("Disconnecting tcp tunnel for ") + tc::to_text(tc::attr(tunnel, "svc_name")));
        tunnel.attr("disconnect")();
    }
}

// Picks a port, asks the worker to start the service and, on an AWS node, opens the tunnel to it.
// Returns the port and the options from the worker's reply, or (-1, None) for a self-starting
// service, where no request is sent.
py::object start_known_service(py::handle self, py::handle svc_name, py::handle node,
                               py::handle auto_start_after_failure, py::handle singleton_service_per_node) {
    if (services_is_self_starting(self, svc_name)) {
        services_skip_self_starting(self, svc_name);
        return py::make_tuple(-1, py::none());
    }
    bool aws = tc::truthy(tc::attr(node, "is_aws_ami"));
    py::object port;
    if (aws) {
        port = tc::truthy(singleton_service_per_node)
                   ? tc::attr(self, "_kill_existing_tunnel_for_singleton_svc")(svc_name, node)
                   : py::object(py::int_(-1));
        // A port taken over from a disconnected tunnel is used without a new probe; -1 means there
        // was none, and a free one is searched for.
        if (!(port > py::int_(0))) port = tc::attr(self, "_find_port")(svc_name);
    } else if (tc::truthy(tc::attr(node, "is_local_container")) || tc::truthy(tc::attr(node, "is_k8s"))) {
        port = core_def("EXT_SVC_DEFAULT_PORTS")[svc_name];
    } else {
        tc::raise(PyExc_NotImplementedError, "Using external service on this type of Worker is not supported yet");
    }
    py::object request = tc::lookup("tarvenacore.api_def", "StartExtSvcRequest")(
        py::arg("svc_name") = svc_name, py::arg("port") = port, py::arg("dark_mode") = tc::attr(self, "dark_mode"),
        py::arg("auto_start_after_failure") = auto_start_after_failure,
        py::arg("singleton_service_per_node") = singleton_service_per_node);
    py::object reply = tc::lookup("tarvenacore.gatewarden", "gatewarden_glbl")
                           .attr("get_response")(request, py::arg("node") = node, py::arg("process_id") = 0);
    // A missing reply becomes a None result, so the assertion below catches it before any
    // attribute of the result is read.
    py::object result = reply.is_none() ? py::none() : py::object(reply.attr("op_result"));
    tc::host_assert(!result.is_none());
    if (!tc::truthy(result.attr("success"))) {
        tc::raise(PyExc_ConnectionError, py::str("Could not connect Worker ") + py::reinterpret_borrow<py::str>(svc_name) +
                                             py::str(" endpoint.\n") + tc::to_text(result.attr("msg")) + py::str("\n") +
                                             tc::to_text(result.attr("details")));
    }
    // The tunnel is opened after the worker has reported success, because its far end is the port
    // named in the reply, not the one requested. The local end stays the port chosen above.
    if (aws) {
        py::tuple paths = tc::lookup("tarvenacore.hostcargo", "InstanceFilesManager")().attr(
            "get_certificate_full_paths")(tc::attr(node, "uuid"));
        tc::attr(self, "add_burrowkit")(py::arg("svc_name") = svc_name, py::arg("instance_id") = tc::attr(node, "instance_id"),
                                        py::arg("host_dns") = tc::attr(node, "dns_address"), py::arg("key_path") = paths[2],
                                        py::arg("remote_port") = reply.attr("port"), py::arg("local_port") = port);
    }
    return py::make_tuple(port, reply.attr("options"));
}

// Returns health, port and options. A service already healthy is returned at once with None for
// options, because those come from a start reply alone.
py::object get_or_start_known_service(py::handle self, py::handle svc_name, py::handle node,
                                      py::handle auto_start_after_failure, py::handle singleton_service_per_node,
                                      py::handle url_suffix) {
    // Notebooks on Kubernetes skip the early check, so they go through start_known_service each
    // time and return the options of its reply.
    bool k8s_notebook = tc::truthy(tc::attr(node, "is_k8s")) && tc::lower(svc_name).contains(py::str("jupyter"));
    if (!k8s_notebook) {
        auto [healthy, port] = tc::unpack2(tc::attr(self, "is_svc_connection_healthy")(svc_name, node, url_suffix));
        if (tc::truthy(healthy)) return py::make_tuple(healthy, port, py::none());
    }
    if (services_is_self_starting(self, svc_name)) {
        services_skip_self_starting(self, svc_name);
        return py::make_tuple(false, -1, py::none());
    }
    py::object started = tc::attr(self, "start_known_service")(
        py::arg("svc_name") = svc_name, py::arg("node") = node, py::arg("auto_start_after_failure") = auto_start_after_failure,
        py::arg("singleton_service_per_node") = singleton_service_per_node);
    // The port from the start is dropped; the one returned comes from the health check, for
    // instance the node's port on Kubernetes.
    py::object options = tc::unpack2(started).second;
    py::object monotonic = tc::lookup("time", "monotonic");
    py::object start_time = monotonic();
    py::object healthy, port;
    while (true) {
        auto answer = tc::unpack2(tc::attr(self, "is_svc_connection_healthy")(svc_name, node, url_suffix));
        healthy = answer.first;
        port = answer.second;
        if (tc::truthy(healthy)) break;
        sleep_sec(tc::lookup("tarvenacore.burrowkit", "SERVICE_POLL_SEC"));
        // The limit is tested after the sleep, so at least one check is made, and none follows
        // once time is up. With instant checks, a 3 second poll and a limit of 10, checks run at
        // 0, 3, 6 and 9 seconds and the loop ends at 12.
        if (monotonic() - start_time > core_def("BURROWKIT_WAIT_FOR_REMOTE_SVC_TO_RESPOND_SEC")) break;
    }
    // Running out of time does not raise: the caller gets the last unhealthy answer along with the
    // options and must test the first item.
    return py::make_tuple(healthy, port, options);
}

}  // namespace burrowkit
