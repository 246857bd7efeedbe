// Connection probes: does something accept TCP connections on a local port,
// does an HTTP server answer there, does a remote address answer 200. A probe
// never raises for the network or the service: every such failure is false.
#include "burrowkit.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace burrowkit {

py::object core_def(const char* name) { return tc::lookup("tarvenacore.basekinds", "CoreDef").attr(name); }

void sleep_sec(py::handle seconds) { tc::lookup("time", "sleep")(seconds); }

bool loopback_accepts(py::handle port, bool socket_errors) {
    long long p;
    {
        int overflow = 0;
        p = PyLong_AsLongLongAndOverflow(port.ptr(), &overflow);
        if (p == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0 || p < 0 || p > 65535) return false;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (socket_errors) {
            errno = errno ? errno : EMFILE;
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        return false;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(p));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc;
    {
        py::gil_scoped_release nogil;
        do {
            rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        } while (rc != 0 && errno == EINTR);
        ::close(fd);
    }
    return rc == 0;
}

py::object test_tcp_connection_on_port(py::handle local_port) {
    return py::bool_(loopback_accepts(local_port, /*socket_errors=*/false));
}

py::object test_http_connection_on_port(py::handle local_port) {
    try {
        // a session of its own that ignores the proxy variables of the
        // environment: the probe goes straight to this machine
        py::object session = tc::lookup("requests", "Session")();
        session.attr("trust_env") = false;
        py::object reply;
        try {
            py::str url = py::str("http://localhost:") + tc::to_text(local_port);
            reply = session.attr("head")(url, py::arg("timeout") = tc::lookup("tarvenacore.burrowkit", "PROBE_TIMEOUT_SEC"),
                                         py::arg("allow_redirects") = false);
        } catch (...) {
            session.attr("close")();
            throw;
        }
        session.attr("close")();
        for (py::handle name : reply.attr("headers")) {
            if (name.equal(py::str("Server")) || name.equal(py::str("Content-Type")) ||
                name.equal(py::str("Content-Length"))) {
                return py::bool_(true);
            }
        }
        return py::bool_(false);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return py::bool_(false);
    }
}

py::object test_remote_http_connection(py::handle http_url, py::handle headers) {
    try {
        py::object settings = tc::lookup("tarvenacore.basesettings", "basesettings_glbl");
        auto [proxies, verify] = tc::unpack2(settings.attr("get_requests_proxy_settings")());
        py::object reply = tc::lookup("requests", "get")(
            http_url, py::arg("headers") = headers, py::arg("proxies") = proxies, py::arg("verify") = verify,
            py::arg("timeout") = tc::lookup("tarvenacore.burrowkit", "PROBE_TIMEOUT_SEC"));
        py::object status = reply.attr("status_code");
        reply.attr("close")();
        return py::bool_(status.equal(py::int_(200)));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return py::bool_(false);
    }
}

}  // namespace burrowkit
