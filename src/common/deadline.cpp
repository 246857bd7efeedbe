#include "deadline.hpp"

#include <memory>

#include "errors.hpp"
#include "function.hpp"
#include "runtime.hpp"

namespace tc {
namespace {

constexpr const char* kModule = "tarvenacore";
constexpr const char* kBasePools = "_tarvenacore_base_pools";

// What one exchange opened: its connections and their sockets. Touched only
// with the GIL held (the request's thread and the timer's).
struct Watch {
    py::list connections;
    py::list sockets;
    bool expired = false;
};

void shut(py::handle sock) {
    if (sock.is_none()) return;
    try {
        sock.attr("shutdown")(lookup("socket", "SHUT_RDWR"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;  // closed or handed to TLS already
    }
}

void expire(const std::shared_ptr<Watch>& watch) {
    watch->expired = true;
    // Snapshots: a shutdown lets the GIL go, and the exchange may end meanwhile.
    py::tuple connections(watch->connections), sockets(watch->sockets);
    for (py::handle conn : connections) shut(py::getattr(conn, "sock", py::none()));
    for (py::handle sock : sockets) shut(sock);
}

// A connection of a watched pool: its sockets are known to the watch.
py::object watched_connection(py::object conn, const std::shared_ptr<Watch>& watch) {
    watch->connections.append(conn);
    // The class's own method and a borrowed self: the function lives in the
    // connection's own dictionary and must not keep it alive.
    py::object new_socket = py::type::of(conn).attr("_new_conn");
    PyObject* self = conn.ptr();
    conn.attr("_new_conn") = make_function(
        kModule, "_watched_socket", "_watched_socket", {},
        [new_socket, self, watch]() {
            py::object sock = new_socket(py::handle(self));
            watch->sockets.append(sock);
            if (watch->expired) shut(sock);
            return sock;
        },
        "Opens the connection's socket, known to the exchange's deadline.");
    return conn;
}

// The pools of `manager` make watched connections from now on.
void watch_manager(py::handle manager, const std::shared_ptr<Watch>& watch) {
    py::object base = py::getattr(manager, kBasePools, py::none());
    if (base.is_none()) {
        base = manager.attr("pool_classes_by_scheme");
        manager.attr(kBasePools) = base;
    }
    py::dict factories;
    for (auto item : py::reinterpret_borrow<py::dict>(base)) {
        py::object pool_cls = py::reinterpret_borrow<py::object>(item.second);
        factories[item.first] = make_function(
            kModule, "_watched_pool", "_watched_pool", {"host", "port"},
            [pool_cls, watch](py::handle host, py::handle port, const Args& a) {
                py::object pool = pool_cls(host, port, **py::reinterpret_borrow<py::dict>(a.varkw));
                py::object new_connection = py::type::of(pool).attr("_new_conn");
                PyObject* self = pool.ptr();  // borrowed, as for a connection's socket
                pool.attr("_new_conn") = make_function(
                    kModule, "_watched_connection", "_watched_connection", {},
                    [new_connection, self, watch]() {
                        return watched_connection(new_connection(py::handle(self)), watch);
                    },
                    "A new connection of the pool, known to the exchange's deadline.");
                return pool;
            },
            "A connection pool whose connections are known to the exchange's deadline.", VAR_KW);
    }
    manager.attr("pool_classes_by_scheme") = factories;
}

void watch_session(py::handle session, const std::shared_ptr<Watch>& watch) {
    for (auto item : py::reinterpret_borrow<py::dict>(session.attr("adapters"))) {
        py::object adapter = py::reinterpret_borrow<py::object>(item.second);
        adapter.attr("close")();  // nothing pooled before lives on unwatched
        py::object managers = py::getattr(adapter, "poolmanager", py::none());
        if (managers.is_none()) continue;
        watch_manager(managers, watch);
        py::object for_proxy = py::type::of(adapter).attr("proxy_manager_for");
        adapter.attr("proxy_manager_for") = make_function(
            kModule, "_watched_proxy_manager", "_watched_proxy_manager", {"proxy"},
            [adapter_ref = adapter.ptr(), for_proxy, watch](py::handle proxy, const Args& a) {
                py::object manager =
                    for_proxy(py::handle(adapter_ref), proxy, **py::reinterpret_borrow<py::dict>(a.varkw));
                watch_manager(manager, watch);
                return manager;
            },
            "The adapter's proxy manager, its connections known to the exchange's deadline.", VAR_KW);
    }
}

// The body of a reply that is no success, up to the bound, with a note when
// it was cut.
void read_bounded(py::handle reply) {
    py::object raw = reply.attr("raw");
    py::bytes data = raw.attr("read")(kKeptErrorBody + 1, py::arg("decode_content") = true);
    if (static_cast<size_t>(PyBytes_GET_SIZE(data.ptr())) > kKeptErrorBody) {
        std::string kept(PyBytes_AS_STRING(data.ptr()), kKeptErrorBody);
        kept += "\n[... reply cut: only its first " + std::to_string(kKeptErrorBody) + " bytes are kept]";
        data = py::bytes(kept);
    }
    reply.attr("_content") = data;
    reply.attr("_content_consumed") = true;
    reply.attr("close")();
}

}  // namespace

double deadline_of(py::handle timeout, double fallback) {
    if (!timeout || timeout.is_none()) return fallback;
    PyObject* t = timeout.ptr();
    if ((PyLong_Check(t) && !PyBool_Check(t)) || PyFloat_Check(t)) return py::cast<double>(timeout);
    if (PyTuple_Check(t) && PyTuple_GET_SIZE(t) == 2) {
        double sum = 0;
        for (py::handle part : timeout) {
            if (part.is_none()) return fallback;
            sum += deadline_of(part, 0);
        }
        return sum > 0 ? sum : fallback;
    }
    return fallback;
}

py::object request_within(py::handle session_in, const char* method, py::handle url, py::dict kw, double seconds) {
    bool own = !session_in || session_in.is_none();
    py::object session = own ? lookup("requests", "Session")() : py::reinterpret_borrow<py::object>(session_in);
    auto watch = std::make_shared<Watch>();
    py::object timer;
    // The watched connections refer to the watch: it lets them go at the end.
    struct Release {
        std::shared_ptr<Watch> watch;
        ~Release() {
            watch->connections = py::list();
            watch->sockets = py::list();
        }
    } release{watch};
    try {
        watch_session(session, watch);
        py::object fire = make_function(
            kModule, "_deadline_passed", "_deadline_passed", {}, [watch]() { expire(watch); },
            "Shuts the exchange's sockets: its deadline has passed.");
        timer = lookup("threading", "Timer")(seconds, fire);
        timer.attr("daemon") = true;
        timer.attr("start")();
        kw["stream"] = true;
        py::object reply = session.attr("request")(py::str(method), url, **kw);
        py::object status = reply.attr("status_code");
        if (PyLong_Check(status.ptr()) && status >= py::int_(300)) {
            read_bounded(reply);
        } else {
            attr(reply, "content");  // the whole body, within the deadline
        }
        timer.attr("cancel")();
        if (own) session.attr("close")();
        return reply;
    } catch (py::error_already_set& e) {
        if (timer) timer.attr("cancel")();
        if (own) {
            try {
                session.attr("close")();
            } catch (py::error_already_set& ignored) {
                if (must_propagate(ignored)) throw;
            }
        }
        if (!watch->expired || must_propagate(e)) throw;
        py::object timeout = lookup("requests.exceptions", "ReadTimeout")(
            py::str("No complete reply within {} seconds: {}").format(seconds, url));
        timeout.attr("__cause__") = e.value();
        raise_object(timeout);
    }
}

}  // namespace tc
