// Connection probes: does something accept TCP connections on a local port,
// does an HTTP server answer there, does a remote address answer 200. A probe
// never raises for the network or the service: every such failure is false.
#include "burrowkit.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace burrowkit {

py::object core_def(const char* name) { return tc::lookup("tarvenacore.basekinds", "CoreDef").attr(name); }

void sleep_sec(py::handle seconds) { tc::lookup("time", "sleep")(seconds); }

Probe loopback_probe(py::handle port, bool socket_errors) {
    long long p;
    {
        int overflow = 0;
        p = PyLong_AsLongLongAndOverflow(port.ptr(), &overflow);
        if (p == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0 || p < 0 || p > 65535) return Probe::Refused;
    }
    double limit = tc::lookup("tarvenacore.burrowkit", "PORT_PROBE_TIMEOUT_SEC").cast<double>();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        if (socket_errors) {
            errno = errno ? errno : EMFILE;
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        return Probe::Refused;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(p));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Probe answer = Probe::Refused;
    {
        py::gil_scoped_release nogil;
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        if (rc == 0) {
            answer = Probe::Accepted;
        } else if (errno == EINPROGRESS || errno == EINTR) {
            // the answer within the limit, else the port is held by something
            // that does not answer
            auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
            answer = Probe::NoAnswer;
            while (true) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                  std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                pollfd pfd{fd, POLLOUT, 0};
                int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                int err = 0;
                socklen_t len = sizeof(err);
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                answer = err == 0 ? Probe::Accepted : Probe::Refused;
                break;
            }
        }
        ::close(fd);
    }
    return answer;
}

py::object test_tcp_connection_on_port(py::handle local_port) {
    return py::bool_(loopback_probe(local_port, /*socket_errors=*/false) == Probe::Accepted);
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
