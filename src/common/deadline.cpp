#include "deadline.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "errors.hpp"
#include "function.hpp"
#include "runtime.hpp"
#include "scrub.hpp"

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

constexpr size_t kReadPiece = 1 << 20;
// The slowest rate granted to a sender of a large body (1 Mbit/s).
constexpr double kSlowestSendBytesPerSec = 128.0 * 1024;

// Up to `limit` + 1 bytes of the reply's body, read piece by piece (urllib3
// decompresses only as much as each piece asks for), into one bytes object
// that grows as they come. `over`: more than `limit` arrived.
py::object read_upto(py::handle raw, size_t limit, bool decode, bool* over) {
    py::object read = raw.attr("read");
    PyObject* out = nullptr;
    size_t capacity = 0, length = 0;
    *over = false;
    auto drop = [&out]() { Py_CLEAR(out); };
    try {
        while (true) {
            size_t want = std::min(kReadPiece, limit + 1 - length);
            py::object piece = read(want, py::arg("decode_content") = decode);
            if (!PyBytes_Check(piece.ptr())) raise(PyExc_TypeError, "a reply's body must be read as bytes");
            size_t n = static_cast<size_t>(PyBytes_GET_SIZE(piece.ptr()));
            if (n == 0) break;
            if (length + n > capacity) {
                size_t grown = std::max({capacity * 2, length + n, size_t(64 * 1024)});
                if (!out) {
                    out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(grown));
                } else if (_PyBytes_Resize(&out, static_cast<Py_ssize_t>(grown)) != 0) {
                    out = nullptr;
                }
                if (!out) throw py::error_already_set();
                capacity = grown;
            }
            std::memcpy(PyBytes_AS_STRING(out) + length, PyBytes_AS_STRING(piece.ptr()), n);
            length += n;
            if (length > limit) {
                *over = true;
                break;
            }
        }
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        drop();
        throw;
    }
    if (!out) return py::bytes("");
    if (_PyBytes_Resize(&out, static_cast<Py_ssize_t>(length)) != 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(out);
}

// An error of urllib3 while the body is read, as requests reports it.
[[noreturn]] void raise_read_error(py::error_already_set& e) {
    struct Map {
        const char* from;
        const char* to_module;
        const char* to;
    };
    static const Map kMaps[] = {
        {"ProtocolError", "requests.exceptions", "ChunkedEncodingError"},
        {"DecodeError", "requests.exceptions", "ContentDecodingError"},
        {"ReadTimeoutError", "requests.exceptions", "ConnectionError"},
        {"SSLError", "requests.exceptions", "SSLError"},
    };
    for (const Map& m : kMaps) {
        if (!e.matches(lookup("urllib3.exceptions", m.from))) continue;
        py::object mapped = lookup(m.to_module, m.to)(e.value());
        mapped.attr("__cause__") = e.value();
        raise_object(mapped);
    }
    throw e;
}

// What every reply of an exchange (each redirect on the way too) is read with.
struct Reading {
    long long success_bound = 0;
    bool raw = false;
    bool read_body = true;
    py::object secrets;  // scrubbed from a reply that is no success; None: nothing to scrub
};

bool is_success(py::handle reply) {
    py::object status = reply.attr("status_code");
    return PyLong_Check(status.ptr()) && status >= py::int_(200) && status < py::int_(300);
}

// The reply's body read as `how` says and kept as its content (a reply that
// is no success scrubbed of the caller's secrets before a cut body is marked
// as cut); the connection is let go (closed when the body was not read to
// its end).
void read_reply(py::handle reply, const Reading& how, py::handle url) {
    py::object raw = reply.attr("raw");
    bool success = is_success(reply);
    bool whole = how.read_body;
    bool over = false;
    py::object data = py::bytes("");
    if (how.read_body) {
        size_t limit = success ? static_cast<size_t>(how.success_bound) : kKeptErrorBody;
        try {
            data = read_upto(raw, limit, !how.raw, &over);
        } catch (py::error_already_set& e) {
            if (must_propagate(e)) throw;
            raise_read_error(e);
        }
        if (over && success) {
            raw.attr("close")();
            reply.attr("close")();
            raise(PyExc_ValueError, py::str("The reply of {} is larger than {} bytes").format(url, how.success_bound));
        }
        if (over) {
            data = py::bytes(PyBytes_AS_STRING(data.ptr()), kKeptErrorBody);
            whole = false;
        }
    }
    reply.attr("_content") = data;
    reply.attr("_content_consumed") = true;
    if (!success && !how.secrets.is_none()) scrub_reply(reply, how.secrets);
    if (over) reply.attr("_content") = py::object(reply.attr("_content")) + py::bytes(cut_note());
    if (!whole) raw.attr("close")();  // what is left unread never reaches a later exchange
    reply.attr("close")();
}

// The response hooks of `kw` with the reader first.
py::dict hooks_with(py::handle reader, py::dict kw) {
    py::dict hooks;
    py::list responses;
    responses.append(reader);
    if (kw.contains("hooks") && PyDict_Check(py::object(kw["hooks"]).ptr())) {
        for (auto item : py::reinterpret_borrow<py::dict>(kw["hooks"])) {
            if (!py::str("response").equal(item.first)) {
                hooks[item.first] = item.second;
            } else if (PyCallable_Check(item.second.ptr())) {
                responses.append(item.second);
            } else {
                for (py::handle h : item.second) responses.append(h);
            }
        }
    }
    hooks["response"] = responses;
    return hooks;
}

}  // namespace

std::string cut_note() {
    return "\n[... reply cut: only its first " + std::to_string(kKeptErrorBody) + " bytes are kept]";
}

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

double sending_deadline(double seconds, py::handle body) {
    if (!body || body.is_none() || !PyObject_HasAttrString(body.ptr(), "__len__")) return seconds;
    return seconds + static_cast<double>(py::len(body)) / kSlowestSendBytesPerSec;
}

py::object http_session() { return lookup("requests", "Session")(); }

py::object request_within(py::handle session_in, const char* method, py::handle url, py::dict kw, double seconds,
                          const ReplyRules& rules) {
    bool own = !session_in || session_in.is_none();
    py::object session = own ? http_session() : py::reinterpret_borrow<py::object>(session_in);
    auto watch = std::make_shared<Watch>();
    py::object timer;
    // The watched connections refer to the watch: it lets them go at the end.
    struct Release {
        std::shared_ptr<Watch> watch;
        ~Release() {
            if (python_cut_off()) return;
            watch->connections = py::list();
            watch->sockets = py::list();
        }
    } release{watch};
    try {
        Reading how;
        how.raw = rules.raw;
        how.read_body = rules.read_body;
        how.secrets = rules.secrets;
        how.success_bound = rules.max_body;
        if (how.read_body && how.success_bound < 0) {
            how.success_bound = lookup("tarvenacore.basesettings", "basesettings_glbl")
                                    .attr("limits__max_decompressed_reply_bytes")
                                    .cast<long long>();
        }
        py::object target = py::reinterpret_borrow<py::object>(url);
        py::object reader = make_function(
            kModule, "_read_within_bounds", "_read_within_bounds", {"response"},
            [how, target](py::handle response, const Args&) { read_reply(response, how, target); },
            "Reads a reply's body within the exchange's bounds.", VAR_KW);
        watch_session(session, watch);
        py::object fire = make_function(
            kModule, "_deadline_passed", "_deadline_passed", {}, [watch]() { expire(watch); },
            "Shuts the exchange's sockets: its deadline has passed.");
        timer = lookup("threading", "Timer")(seconds, fire);
        timer.attr("daemon") = true;
        timer.attr("start")();
        kw["stream"] = true;
        kw["hooks"] = hooks_with(reader, kw);
        py::object reply = session.attr("request")(py::str(method), url, **kw);
        timer.attr("cancel")();
        if (watch->expired) raise(PyExc_TimeoutError, "the deadline cut the reply");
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
        if (must_propagate(e)) throw;
        if (!rules.secrets.is_none()) scrub_exception(e.value(), rules.secrets);
        if (!watch->expired) throw;
        py::object timeout = lookup("requests.exceptions", "ReadTimeout")(
            py::str("No complete reply within {} seconds: {}").format(seconds, url));
        timeout.attr("__cause__") = e.value();
        raise_object(timeout);
    }
}

}  // namespace tc
