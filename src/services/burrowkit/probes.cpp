// Connection probes: does something accept TCP connections on a local port,
// does an HTTP server answer there, does a remote address answer 200. A probe
// never raises for the network or the service: every such failure is false.
#include "burrowkit.hpp"

#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace burrowkit {

py::object core_def(const char* name) { return tc::lookup("tarvenacore.basekinds", "CoreDef").attr(name); }

void sleep_sec(py::handle seconds) { tc::lookup("time", "sleep")(seconds); }

Probe loopback_probe(py::handle port, bool socket_errors) {
    double limit = tc::lookup("tarvenacore.burrowkit", "PORT_PROBE_TIMEOUT_SEC").cast<double>();
    return tc::probe_loopback(port, limit, socket_errors);
}

namespace {

// The socket inodes of the TCP listeners on 127.0.0.1 (or every address) at
// `port`, from the kernel's table; false when the table cannot be read.
bool loopback_listeners(long port, std::vector<std::string>* inodes) {
    std::ifstream table("/proc/net/tcp");
    if (!table) return false;
    std::string line;
    std::getline(table, line);  // the heading
    char want_local[16], want_any[16];
    // the kernel writes the address as the 32-bit word it holds in network order
    std::snprintf(want_local, sizeof(want_local), "%08X:%04lX", static_cast<unsigned>(htonl(INADDR_LOOPBACK)), port);
    std::snprintf(want_any, sizeof(want_any), "00000000:%04lX", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
        if (state != "0A") continue;  // LISTEN
        if (local == want_local || local == want_any) inodes->push_back(inode);
    }
    return true;
}

// Whether process `pid` holds one of the sockets.
bool holds_socket(long pid, const std::vector<std::string>& inodes) {
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    bool found = false;
    char target[128];
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string link = folder + "/" + entry->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        std::string text(target, static_cast<size_t>(n));
        for (const std::string& inode : inodes) {
            if (text == "socket:[" + inode + "]") found = true;
        }
        if (found) break;
    }
    ::closedir(dir);
    return found;
}

}  // namespace

bool forward_up(py::handle self) {
    py::object proc = tc::attr(self, "ssh_proc");
    if (proc.is_none() || !proc.attr("poll")().is_none()) return false;
    long pid = proc.attr("pid").cast<long>();
    py::object port_obj = tc::attr(self, "local_port");
    if (!PyLong_Check(port_obj.ptr())) return false;
    long port = port_obj.cast<long>();
    if (port < 0 || port > 65535) return false;
    return tc::without_gil([&] {
        std::vector<std::string> inodes;
        // without the kernel's table (not Linux) the running ssh is all there is to go by
        if (!loopback_listeners(port, &inodes)) return true;
        return holds_socket(pid, inodes);
    });
}

py::object test_tcp_connection_on_port(py::handle local_port) {
    return py::bool_(loopback_probe(local_port, /*socket_errors=*/false) == Probe::Accepted);
}

namespace {

// One probe's exchange through the common HTTP road: the overall deadline
// PROBE_DEADLINE_SEC (a trickling service cannot hold a probe, nor the
// keep-alive loop and the service polling that wait on it), and no body
// read: a probe judges the status and the headers alone.
py::object probe_exchange(py::handle session, const char* method, py::handle url, py::dict kw) {
    kw["timeout"] = tc::lookup("tarvenacore.burrowkit", "PROBE_TIMEOUT_SEC");
    double seconds = tc::lookup("tarvenacore.burrowkit", "PROBE_DEADLINE_SEC").cast<double>();
    tc::ReplyRules rules;
    rules.read_body = false;
    return tc::request_within(session, method, url, kw, seconds, rules);
}

}  // namespace

py::object test_http_connection_on_port(py::handle local_port) {
    try {
        // a session of its own that ignores the proxy variables of the
        // environment: the probe goes straight to the loopback address ssh
        // listens on (never a name that may resolve to another address)
        py::object session = tc::http_session();
        session.attr("trust_env") = false;
        py::object reply;
        try {
            py::str url = py::str("http://127.0.0.1:") + tc::to_text(local_port);
            py::dict kw;
            kw["allow_redirects"] = false;
            reply = probe_exchange(session, "HEAD", url, kw);
        } catch (abi::__forced_unwind&) {
            throw;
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
        py::dict kw;
        kw["headers"] = headers;
        kw["proxies"] = proxies;
        kw["verify"] = verify;
        py::object reply = probe_exchange(py::none(), "GET", http_url, kw);
        py::object status = reply.attr("status_code");
        return py::bool_(status.equal(py::int_(200)));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return py::bool_(false);
    }
}

}  // namespace burrowkit
