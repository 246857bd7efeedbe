// WebSocketClient.connect: the endpoint of one worker process and the options
// of its connection.
//
//   node port 80     -> ws://<address>:80/
//   node port 50000  -> ws://<address>:<50000 + process id>/   (local container)
//   any other port   -> wss://<address>:<port>/
// then "wn/<instance id>/" for a cluster pod, then "w<process id>/". A cluster
// pod with an access token gets the one header "Authorization: Bearer <token>".
//
// TLS to an EC2 instance node trusts only that node's root CA, presents the
// app user certificate and offers TLS 1.2 alone (an SSL context built here, so
// the version is pinned without the deprecated protocol constants).
//
// The connection is opened on the common websocket road (tc::open_websocket):
// the whole handshake within one deadline (the time-out, at most
// tc::kHandshakeSec), its head read within bounds, a refusal's body only up to
// a bound, a redirect never followed (it fails as a refused handshake), and
// its errors scrubbed of the bearer token and the proxy password.
//
// A cluster node's address that carries a port (the console's own) is used
// with that port: the console's front door serves the workers too.
#include "socketline.hpp"

namespace socketline {
namespace {

py::object ssl() { return tc::module("ssl"); }

py::dict ssl_options(py::handle self, py::handle node, bool secure, bool bypass) {
    py::dict opts;
    if (secure && tc::truthy(node.attr("is_aws_ami"))) {
        py::object files = tc::lookup("tarvenacore.hostcargo", "InstanceFilesManager")();
        py::tuple paths = files.attr("get_certificate_full_paths")(node.attr("uuid"));
        py::object mod = ssl();
        py::object tls12 = mod.attr("TLSVersion").attr("TLSv1_2");
        py::object ctx = mod.attr("SSLContext")(mod.attr("PROTOCOL_TLS_CLIENT"));
        ctx.attr("minimum_version") = tls12;
        ctx.attr("maximum_version") = tls12;
        ctx.attr("check_hostname") = false;
        // the TLS library opens a file by path itself: it is handed the
        // files the reader opened (a pipe at a name would hold it for good)
        tc::HeldFile root(paths[0]), own(paths[1]);
        ctx.attr("load_verify_locations")(py::arg("cafile") = root.path());
        ctx.attr("load_cert_chain")(own.path());  // certificate and key in one file
        if (bypass) ctx.attr("verify_mode") = mod.attr("CERT_NONE");
        opts["context"] = ctx;
        opts["check_hostname"] = false;
    } else {
        py::object bundle = self.attr("_certifi_cert_loc");
        if (tc::truthy(bundle)) opts["ca_certs"] = bundle;
    }
    if (bypass) {
        opts["cert_reqs"] = ssl().attr("CERT_NONE");
        opts["check_hostname"] = false;
    }
    return opts;
}

// host:port of a cluster node's address when it carries a port (a console
// reached on a port of its own is the workers' front door on that port too),
// else None.
py::object console_front_door(py::handle dns_address) {
    if (!PyUnicode_Check(dns_address.ptr())) return py::none();
    py::str netloc = py::reinterpret_borrow<py::list>(dns_address.attr("split")("/", 1))[0];
    py::object parts = tc::lookup("urllib.parse", "urlsplit")(py::str("//") + netloc);
    if (tc::attr(parts, "port").is_none()) return py::none();
    return netloc;
}

void connect(py::handle self) {
    self.attr("webs") = py::none();  // the old connection is dropped, not closed
    py::object node = self.attr("node");
    tc::host_assert(!node.is_none());
    py::object settings = self.attr("basesettings");

    py::object node_port = node.attr("port");
    py::object process_id = self.attr("process_id");
    const char* scheme;
    py::object port;
    if (node_port.equal(py::int_(80))) {
        scheme = "ws";
        port = py::int_(80);
    } else if (node_port.equal(tc::lookup("tarvenacore.socketwire", "SysCmd").attr("INTERNAL_PORT_RANGE_BEGIN"))) {
        scheme = "ws";
        port = node_port + process_id;
    } else {
        scheme = "wss";
        port = node_port;
    }

    py::object timeout = self.attr("client_timeout_sec");
    if (timeout.is_none() || !tc::truthy(timeout)) timeout = coredef("API_DEFAULT_TIMEOUT_SEC");

    bool bypass = tc::truthy(settings.attr("network__bypass_ssl_verification"));
    py::dict sslopt = ssl_options(self, node, std::string(scheme) == "wss", bypass);

    py::object proxy_host = py::none(), proxy_port = py::none(), proxy_auth = py::none();
    if (!tc::truthy(node.attr("has_local_dns")()) && tc::truthy(settings.attr("proxy_enabled"))) {
        proxy_host = settings.attr("network__proxy_host");
        proxy_port = settings.attr("network__proxy_port");
        py::object user = settings.attr("network__proxy_user");
        if (tc::truthy(user)) proxy_auth = py::make_tuple(user, settings.attr("network__proxy_pwd"));
    }

    bool k8s = tc::truthy(node.attr("is_k8s"));
    py::object front_door = k8s ? console_front_door(node.attr("dns_address")) : py::object(py::none());
    py::str url = front_door.is_none() ? py::str("{}://{}:{}/").format(scheme, node.attr("dns_address"), port)
                                       : py::str("{}://{}/").format(scheme, front_door);
    if (k8s) url = py::str(url + py::str("wn/{}/").format(node.attr("instance_id")));
    url = py::str(url + py::str("w{}/").format(process_id));

    py::list header, secrets;
    if (k8s) {
        py::object token = node.attr("get_jwt_access_token")();
        if (!token.is_none()) {
            header.append(py::str("Authorization: Bearer ") + tc::to_text(token));
            secrets.append(tc::to_text(token));
        }
    }
    if (!proxy_auth.is_none()) secrets.append(proxy_auth[py::int_(1)]);

    py::dict kw;
    kw["timeout"] = timeout;
    kw["sslopt"] = sslopt;
    kw["header"] = header;
    if (!proxy_host.is_none()) {
        kw["http_proxy_host"] = proxy_host;
        kw["http_proxy_port"] = proxy_port;
        kw["http_proxy_auth"] = proxy_auth;
        kw["proxy_type"] = py::str("http");
    }
    // recv() decodes text frames as UTF-8 (strictly) itself; the library's
    // extra pure-Python validation pass would only repeat that, slowly.
    kw["skip_utf8_validation"] = true;
    // The handshake takes the common road (one deadline, bounded head, no
    // redirect followed); its errors never carry the token or the proxy
    // password (a refusal's body may echo the request).
    py::object webs = tc::open_websocket(tc::lookup("tarvenacore.socketline", "_BoundedHandshakeWebSocket"), url, kw,
                                         secrets);
    // The worker's replies may echo what the handshake carried: the exchange
    // scrubs their texts of these secrets.
    if (PyObject_HasAttrString(webs.ptr(), "__dict__")) webs.attr(kSecretsAttr) = py::tuple(secrets);
    self.attr("webs") = webs;
}

}  // namespace

void register_handshake(py::module_& m) {
    tc::ClassBuilder c(m, "_BoundedHandshakeWebSocket", py::make_tuple(tc::lookup("websocket", "WebSocket")));
    c.doc("A websocket-client connection whose opening handshake takes the common road: one overall deadline, "
          "a head read within bounds, no redirect followed and a refusal's body read only up to a bound.");
    c.method(
        "connect", {"url"},
        [](py::handle self, py::handle url, const tc::Args& a) {
            py::dict options = a.varkw ? py::dict(py::reinterpret_borrow<py::dict>(a.varkw)) : py::dict();
            tc::websocket_handshake(self, url, options, py::none());
        },
        "Connects to url and makes the opening handshake.", tc::VAR_KW);
    c.build();
}

void add_connect_ops(tc::ClassBuilder& b) {
    b.method("connect", {}, connect,
             "Opens the connection to the worker process into `webs` (nothing is caught; `webs` stays None "
             "after a failure).");
}

}  // namespace socketline
