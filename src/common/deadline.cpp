#include "deadline.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "errors.hpp"
#include "function.hpp"
#include "runtime.hpp"
#include "scrub.hpp"

namespace tc {
namespace {

constexpr const char* kModule = "tarvenacore";

}  // namespace

// What one deadline watches: the sockets its thread opened under it. Touched
// only with the GIL held (by its thread and by its timer's).
struct SocketDeadline::State {
    PyObject* sockets = nullptr;  // a list
    PyObject* secrets = nullptr;  // the exchange's secrets (an iterable of texts), or None
    // the Python frame the deadline was made in (compared, never followed)
    const void* made_in = nullptr;
    // the response hook every reply requests receives on the thread is read
    // with first while this is the innermost deadline (a library's exchanges)
    PyObject* reader = nullptr;
    // the exchange's own policy for a library's sends: how many times a reply
    // its adapter would retry is sent again (negative: as the adapter says),
    // and the longest any one send waits
    long resends = -1;
    double seconds = 0;
    bool expired = false;
    bool done = false;
    State* parent = nullptr;  // the deadline it is nested in, on the same thread
    ~State() {
        Py_XDECREF(sockets);
        Py_XDECREF(secrets);
        Py_XDECREF(reader);
    }
};

namespace {

using State = SocketDeadline::State;

// The innermost deadline of each thread. Every module links its own copy of
// this file: the first one that makes a deadline installs the one audit hook
// of the process and hands its thread slot to the others (a capsule on the
// package), so every module's deadlines are seen by that one hook.
thread_local State* tls_innermost = nullptr;

State** own_slot() { return &tls_innermost; }

struct SlotApi {
    State** (*slot)();
};
constexpr const char* kSlotCapsule = "tarvenacore._socket_deadlines";

// The event raised once the hook is added, to see that it was: a hook of the
// process may refuse new hooks, and the host then drops ours without a word.
constexpr const char* kHookCheck = "tarvenacore.socket_deadlines";
bool hook_checking = false;
bool hook_seen = false;

// The code of a logging function found on the stack: `owner.name` of the
// logging module, when it is loaded and a Python function (borrowed).
PyObject* logging_code(PyObject* logging, const char* owner, const char* name) {
    PyObject* cls = PyObject_GetAttrString(logging, owner);
    if (!cls) return nullptr;
    PyObject* fn = PyObject_GetAttrString(cls, name);
    Py_DECREF(cls);
    if (!fn) return nullptr;
    PyObject* code = PyFunction_Check(fn) ? PyFunction_GetCode(fn) : nullptr;
    Py_DECREF(fn);  // the code lives on in the module's function
    return code;
}

// The deadlines of `top`'s chain whose exchange makes the socket being made
// now, marked in `theirs` (innermost first): a socket a log handler makes
// while it handles a record (a handler's connection to its collector, made on
// its first record) belongs to the handler, not to the exchanges the record
// was logged in. Those are the deadlines made before the handler began.
void exchanges_making_socket(State* top, std::vector<bool>& theirs) {
    size_t count = 0;
    for (State* s = top; s; s = s->parent) ++count;
    theirs.assign(count, true);
    py::object loaded;
    try {
        loaded = loaded_module("logging");
    } catch (py::error_already_set&) {
        // the finalizing interpreter has no modules left: no handler runs
    }
    if (!loaded) return;  // no log handler runs
    PyObject* logging = loaded.ptr();
    PyObject* call_handlers = logging_code(logging, "Logger", "callHandlers");
    PyObject* handle = call_handlers ? logging_code(logging, "Handler", "handle") : nullptr;
    if (!handle) {
        PyErr_Clear();
        return;
    }
    // from the newest frame down: a handler's frame marks every deadline
    // made below it
    PyFrameObject* frame = PyEval_GetFrame();
    Py_XINCREF(frame);
    bool in_handler = false;
    State* next = top;
    size_t at = 0;
    while (frame && next) {
        for (; next && next->made_in == frame; next = next->parent) theirs[at++] = !in_handler;
        PyCodeObject* code = PyFrame_GetCode(frame);
        PyObject* seen = reinterpret_cast<PyObject*>(code);
        in_handler = in_handler || seen == call_handlers || seen == handle;
        Py_DECREF(code);
        PyFrameObject* back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    Py_XDECREF(frame);
    // a deadline made outside any Python frame: judged by the whole stack
    for (; next; next = next->parent) theirs[at++] = !in_handler;
}

// Every socket object made (a TLS wrapper included) raises "socket.__new__"
// on the thread that makes it.
int on_audit(const char* event, PyObject* args, void*) {
    State* top = tls_innermost;
    if (!top) {
        if (hook_checking && std::strcmp(event, kHookCheck) == 0) hook_seen = true;
        return 0;
    }
    if (std::strcmp(event, "socket.__new__") != 0) return 0;
    if (!PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) return 0;
    std::vector<bool> theirs;
    exchanges_making_socket(top, theirs);
    size_t i = 0;
    for (State* s = top; s; s = s->parent, ++i) {
        if (theirs[i] && s->expired) {
            PyErr_SetString(PyExc_TimeoutError, "The exchange's deadline has passed: no new connection is made");
            return -1;
        }
    }
    i = 0;
    for (State* s = top; s; s = s->parent, ++i) {
        if (theirs[i] && PyList_Append(s->sockets, PyTuple_GET_ITEM(args, 0)) < 0) return -1;
    }
    return 0;
}

State** thread_slot(bool install = true) {
    static State** (*slot)() = nullptr;  // a C function of whichever module installed the hook
    if (!slot) {
        py::object package = module(kModule);
        py::object capsule = py::getattr(package, "_socket_deadlines", py::none());
        if (capsule.is_none()) {
            if (!install) return nullptr;
            if (PySys_AddAuditHook(on_audit, nullptr) < 0) throw py::error_already_set();
            hook_checking = true;
            int checked = PySys_Audit(kHookCheck, nullptr);
            hook_checking = false;
            if (checked < 0) throw py::error_already_set();
            if (!hook_seen) {
                // without the hook no socket of an exchange is seen: no deadline
                // could be kept, and a peer could hold the caller for ever
                raise(PyExc_RuntimeError,
                      "No exchange with an outside peer is made: its deadline cannot be kept, as an audit hook of "
                      "this process refuses new audit hooks (the deadline watches the exchange's sockets through "
                      "one)");
            }
            static SlotApi api{&own_slot};
            capsule = py::reinterpret_steal<py::object>(PyCapsule_New(&api, kSlotCapsule, nullptr));
            if (!capsule) throw py::error_already_set();
            package.attr("_socket_deadlines") = capsule;
        }
        void* given = PyCapsule_GetPointer(capsule.ptr(), kSlotCapsule);
        if (!given) throw py::error_already_set();
        slot = static_cast<SlotApi*>(given)->slot;
    }
    return slot();
}

// Whether a deadline of the calling thread has passed.
bool deadline_passed() {
    for (State* s = *thread_slot(); s; s = s->parent) {
        if (s->expired) return true;
    }
    return false;
}

// Shuts down the sockets of `list` that are still open (their file
// descriptors as they are now, read with the GIL held: a socket closed since
// shows -1 and is left alone).
void shut_sockets(PyObject* list) {
    py::tuple sockets(py::reinterpret_borrow<py::list>(list));
    for (py::handle sock : sockets) {
        PyObject* fd = PyObject_CallMethod(sock.ptr(), "fileno", nullptr);
        if (!fd) {
            PyErr_Clear();
            continue;
        }
        long n = PyLong_AsLong(fd);
        Py_DECREF(fd);
        if (n == -1 && PyErr_Occurred()) PyErr_Clear();
        if (n >= 0) ::shutdown(static_cast<int>(n), SHUT_RDWR);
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
    py::object secrets;  // scrubbed from every reply's headers, and from a reply that is no success
};

bool is_success(py::handle reply) {
    py::object status = reply.attr("status_code");
    return PyLong_Check(status.ptr()) && status >= py::int_(200) && status < py::int_(300);
}

// The reply's body read as `how` says and kept as its content (the headers
// of every reply and a reply that is no success scrubbed of the caller's
// secrets, before a cut body is marked as cut); the connection is let go
// (closed when the body was not read to its end).
void read_reply(py::handle reply, const Reading& how, py::handle url) {
    py::object raw = reply.attr("raw");
    bool success = is_success(reply);
    bool whole = how.read_body;
    bool over = false;
    py::object data = py::bytes("");
    if (how.read_body) {
        size_t limit = success ? static_cast<size_t>(how.success_bound) : kKeptErrorBody + kScrubbedBeyondCut;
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
        if (over) whole = false;
    }
    reply.attr("_content") = data;
    reply.attr("_content_consumed") = true;
    if (!how.secrets.is_none()) {
        // reading megabytes of headers takes time: the deadline holds over it
        scrub_headers(reply, how.secrets, [] {
            if (deadline_passed()) raise(PyExc_TimeoutError, "the deadline cut the reading of the reply");
        });
        if (!success) scrub_reply(reply, how.secrets);
    }
    if (!success && how.read_body) reply.attr("_content") = cut_error_body(reply.attr("_content"), over);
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

// The calling thread's innermost deadline, if it reads a library's replies.
State* library_exchange() {
    State** slot = thread_slot(false);
    State* top = slot ? *slot : nullptr;
    return top && top->reader ? top : nullptr;
}

// `request.hooks` with `reader` first among its response hooks (once: a
// redirect's request shares its hooks with the request before it).
void read_first_with(py::handle request, py::handle reader) {
    py::object hooks = request.attr("hooks");
    if (!PyDict_Check(hooks.ptr())) return;
    py::dict kw;
    kw["hooks"] = hooks;
    py::object responses = py::reinterpret_borrow<py::dict>(hooks).attr("get")("response", py::list());
    if (PyList_Check(responses.ptr()) && responses.contains(reader)) return;
    request.attr("hooks") = hooks_with(reader, kw);
}

constexpr const char* kBoundedSend = "_tarvenacore_reads_within_bounds";

// Whether `request` can be sent again as it is (a body made by a generator
// or read from a file is gone once sent).
bool resendable(py::handle request) {
    py::object body = request.attr("body");
    return body.is_none() || PyBytes_Check(body.ptr()) || PyUnicode_Check(body.ptr());
}

// A shallow copy of `obj` (an adapter, a session): a new object of its class
// holding the same attributes, the objects they name shared (an adapter's
// connection pools, a session's cookie jar), no constructor run.
py::object shallow_copy(py::handle obj) {
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
    py::object copy = lookup("builtins", "object").attr("__new__")(cls);
    copy.attr("__dict__").attr("update")(obj.attr("__dict__"));
    return copy;
}

// The send of a library's session under a deadline with a reader. The
// retries of the adapter the library mounted (urllib3's Retry) would read a
// retried reply whole before anything else sees it (urllib3 drains it into
// memory, an endless one for ever): this exchange goes through a view of
// the session whose adapter for the address is a copy that retries nothing
// (with connection pools of its own, closed once the reply is read), and the
// request is sent again as the adapter's policy says (a status of its list
// for a method it allows, a connection that failed), `resends` times at most
// when it is not negative, at once and within the same deadline, so every
// attempt's reply is read by the reader first. The session and its adapter
// are never changed: the library's own exchanges on other threads keep their
// retries.
py::object send_retrying(py::handle own, py::handle session, py::handle request, py::dict kw, long resends) {
    py::object adapter = session.attr("get_adapter")(request.attr("url"));
    py::object policy = py::getattr(adapter, "max_retries", py::none());
    py::object retry = lookup("urllib3.util.retry", "Retry");
    if (policy.is_none() || !py::isinstance(policy, retry)) return own(session, request, **kw);
    py::object total = policy.attr("total");
    long attempts_left = (PyLong_Check(total.ptr()) && !PyBool_Check(total.ptr())) ? total.cast<long>() : 0;
    if (resends >= 0) attempts_left = resends;
    py::object statuses = policy.attr("status_forcelist");
    py::object methods = policy.attr("allowed_methods");
    py::object method = request.attr("method");
    bool method_allowed = methods.is_none() || (truthy(methods) && methods.contains(method));
    py::object once = shallow_copy(adapter);
    once.attr("max_retries") = retry(0, py::arg("read") = false);
    // pools of its own: a connection another thread's exchange pooled (opened
    // outside this deadline) is never taken up here, and none of this
    // exchange's is left to another
    bool own_pools = py::hasattr(adapter, "init_poolmanager") && py::hasattr(adapter, "_pool_connections");
    if (own_pools) {
        once.attr("proxy_manager") = py::dict();
        once.attr("init_poolmanager")(once.attr("_pool_connections"), once.attr("_pool_maxsize"),
                                      py::arg("block") = once.attr("_pool_block"));
    }
    py::object view = shallow_copy(session);
    py::object adapters = lookup("collections", "OrderedDict")();
    for (auto item : py::reinterpret_borrow<py::dict>(session.attr("adapters"))) {
        adapters[item.first] = item.second.is(adapter) ? once : py::reinterpret_borrow<py::object>(item.second);
    }
    view.attr("adapters") = adapters;
    auto attempts = [&]() -> py::object {
        for (;;) {
            py::object reply;
            try {
                reply = own(view, request, **kw);
            } catch (py::error_already_set& e) {
                bool again = attempts_left > 0 && e.matches(lookup("requests.exceptions", "ConnectionError")) &&
                             !deadline_passed() && resendable(request);
                if (!again) throw;
                --attempts_left;
                continue;
            }
            py::object status = reply.attr("status_code");
            bool again = attempts_left > 0 && method_allowed && !statuses.is_none() && truthy(statuses) &&
                         statuses.contains(status) && !deadline_passed() && resendable(request);
            if (!again) return reply;
            --attempts_left;
            reply.attr("close")();
        }
    };
    auto close_pools = [&] {
        if (!own_pools) return;
        try {
            once.attr("close")();
        } catch (py::error_already_set& e) {
            if (must_propagate(e)) throw;
        }
    };
    py::object reply;
    try {
        reply = attempts();  // read by the reader: nothing of it is left in the pools
    } catch (py::error_already_set&) {
        close_pools();
        throw;
    }
    close_pools();
    return reply;
}

// A send's time-out (requests' form: a number, a (connect, read) pair, or
// None for none) no longer than `seconds`.
py::object timeout_within(py::handle given, double seconds) {
    auto part = [seconds](py::handle value) -> py::object {
        PyObject* v = value.ptr();
        if (value.is_none()) return py::float_(seconds);
        if ((PyLong_Check(v) && !PyBool_Check(v)) || PyFloat_Check(v)) {
            return py::cast<double>(value) > seconds ? py::object(py::float_(seconds))
                                                     : py::reinterpret_borrow<py::object>(value);
        }
        return py::reinterpret_borrow<py::object>(value);
    };
    if (PyTuple_Check(given.ptr()) && PyTuple_GET_SIZE(given.ptr()) == 2) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(given);
        return py::make_tuple(part(pair[0]), part(pair[1]));
    }
    return part(given);
}

// requests.Session.send made, once per process, to read every reply of a
// thread whose innermost deadline has a reader with that reader first: the
// sessions a library makes for itself (MLflow's client) are read within the
// bounds too.
void read_library_replies() {
    py::object session = lookup("requests", "Session");
    if (py::hasattr(session, kBoundedSend)) return;
    py::object own = session.attr("send");
    py::object send = make_function(
        kModule, "Session.send", "send", {"self", "request"},
        [own](py::handle self, py::handle request, const Args& args) -> py::object {
            State* exchange = library_exchange();
            py::dict kw = py::reinterpret_borrow<py::dict>(args.varkw);
            if (!exchange) return own(self, request, **kw);
            py::object reader = py::reinterpret_borrow<py::object>(exchange->reader);
            long resends = exchange->resends;
            kw["timeout"] = timeout_within(kw.contains("timeout") ? py::object(kw["timeout"]) : py::none(),
                                           exchange->seconds);
            read_first_with(request, reader);
            return send_retrying(own, self, request, kw, resends);
        },
        "requests' Session.send; the replies of a library's exchanges read within the bounds first.", VAR_KW);
    session.attr("send") = lookup("functools", "partialmethod")(send);
    session.attr(kBoundedSend) = true;
}

}  // namespace

std::string cut_note() {
    return "\n[... reply cut: only its first " + std::to_string(kKeptErrorBody) + " bytes are kept]";
}

py::object cut_error_body(py::handle body, bool cut) {
    if (!PyBytes_Check(body.ptr())) return py::reinterpret_borrow<py::object>(body);
    if (!cut && static_cast<size_t>(PyBytes_GET_SIZE(body.ptr())) <= kKeptErrorBody) {
        return py::reinterpret_borrow<py::object>(body);
    }
    size_t kept = std::min(static_cast<size_t>(PyBytes_GET_SIZE(body.ptr())), kKeptErrorBody);
    return py::bytes(PyBytes_AS_STRING(body.ptr()), kept) + py::bytes(cut_note());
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

void require_http_client() { module("requests"); }

SocketDeadline::SocketDeadline(double seconds, py::handle secrets)
    : state_(std::make_shared<State>()), seconds_(seconds) {
    state_->sockets = PyList_New(0);
    if (!state_->sockets) throw py::error_already_set();
    if (secrets && !secrets.is_none()) {
        scrub_records_when_made();
        state_->secrets = py::reinterpret_borrow<py::object>(secrets).release().ptr();
    }
    state_->made_in = PyEval_GetFrame();
    state_->seconds = seconds;
    std::shared_ptr<State> state = state_;
    py::object fire = make_function(
        kModule, "_deadline_passed", "_deadline_passed", {},
        [state]() {
            if (state->done) return;
            state->expired = true;
            shut_sockets(state->sockets);
        },
        "Shuts the exchange's sockets: its deadline has passed.");
    State** slot = thread_slot();
    state_->parent = *slot;
    *slot = state_.get();
    // A finalizing interpreter lets no new thread run (Thread.start would
    // wait for ever for one that is ended as it begins): an exchange made
    // then, a handle's clean-up at exit, keeps its sockets' own time-outs.
    if (_Py_IsFinalizing()) return;
    try {
        timer_ = lookup("threading", "Timer")(seconds, fire);
        timer_.attr("daemon") = true;
        timer_.attr("start")();
    } catch (py::error_already_set&) {
        finish();
        throw;
    }
}

SocketDeadline::~SocketDeadline() {
    cleanup_python([this] {
        try {
            finish();
        } catch (py::error_already_set&) {
            // the timer could not be cancelled: it finds the deadline done
        }
    });
}

bool SocketDeadline::finish() {
    if (state_->done) return state_->expired;
    state_->done = true;
    // off the thread's chain (deadlines end in the order they began)
    for (State** link = thread_slot(); *link; link = &(*link)->parent) {
        if (*link == state_.get()) {
            *link = state_->parent;
            break;
        }
    }
    if (timer_) timer_.attr("cancel")();
    return state_->expired;
}

void SocketDeadline::shut_all() { shut_sockets(state_->sockets); }

py::object SocketDeadline::sockets() const { return py::reinterpret_borrow<py::object>(state_->sockets); }

void SocketDeadline::read_replies(py::handle reader, long resends) {
    read_library_replies();
    state_->resends = resends;
    Py_XDECREF(state_->reader);
    state_->reader = py::reinterpret_borrow<py::object>(reader).release().ptr();
}

py::list exchange_secrets() {
    py::list all;
    State** slot = thread_slot(false);
    for (State* s = slot ? *slot : nullptr; s; s = s->parent) {
        if (!s->secrets) continue;
        for (py::handle secret : py::reinterpret_borrow<py::object>(s->secrets)) all.append(secret);
    }
    return all;
}

namespace {

// The error of an exchange the deadline cut: requests' ReadTimeout, caused by
// what the cut made the exchange raise.
[[noreturn]] void raise_cut(py::error_already_set& e, double seconds, py::handle what) {
    py::object timeout = lookup("requests.exceptions", "ReadTimeout")(
        what.is_none() ? py::str("No complete reply within {} seconds").format(seconds)
                       : py::str("No complete reply within {} seconds: {}").format(seconds, what));
    timeout.attr("__cause__") = e.value();
    raise_object(timeout);
}

}  // namespace

py::object request_within(py::handle session_in, const char* method, py::handle url, py::dict kw, double seconds,
                          const ReplyRules& rules) {
    bool own = !session_in || session_in.is_none();
    py::object session = own ? http_session() : py::reinterpret_borrow<py::object>(session_in);
    std::unique_ptr<SocketDeadline> deadline;
    try {
        Reading how;
        how.raw = rules.raw;
        how.read_body = rules.read_body;
        how.secrets = rules.secrets;
        how.success_bound = rules.max_body;
        if (how.read_body && how.success_bound < 0) {
            how.success_bound = lookup("tarvenacore.basesettings", "basesettings_glbl")
                                    .attr("limits__max_reply_bytes")
                                    .cast<long long>();
        }
        py::object target = py::reinterpret_borrow<py::object>(url);
        py::object reader = make_function(
            kModule, "_read_within_bounds", "_read_within_bounds", {"response"},
            [how, target](py::handle response, const Args&) { read_reply(response, how, target); },
            "Reads a reply's body within the exchange's bounds.", VAR_KW);
        // nothing pooled before lives on outside the deadline
        for (auto item : py::reinterpret_borrow<py::dict>(session.attr("adapters"))) item.second.attr("close")();
        kw["stream"] = true;
        kw["hooks"] = hooks_with(reader, kw);
        deadline = std::make_unique<SocketDeadline>(seconds, rules.secrets);
        py::object reply = session.attr("request")(py::str(method), url, **kw);
        if (deadline->finish()) raise(PyExc_TimeoutError, "the deadline cut the reply");
        if (own) session.attr("close")();
        return reply;
    } catch (py::error_already_set& e) {
        bool expired = deadline && deadline->finish();
        if (own) {
            try {
                session.attr("close")();
            } catch (py::error_already_set& ignored) {
                if (must_propagate(ignored)) throw;
            }
        }
        if (must_propagate(e)) throw;
        if (!rules.secrets.is_none()) scrub_exception(e.value(), rules.secrets);
        if (!expired) throw;
        raise_cut(e, seconds, url);
    }
}

py::object call_within(py::handle fn, double seconds, py::handle secrets, long resends) {
    Reading how;
    how.secrets = py::reinterpret_borrow<py::object>(secrets);
    how.success_bound =
        lookup("tarvenacore.basesettings", "basesettings_glbl").attr("limits__max_reply_bytes").cast<long long>();
    py::object reader = make_function(
        kModule, "_read_within_bounds", "_read_within_bounds", {"response"},
        [how](py::handle response, const Args&) { read_reply(response, how, response.attr("url")); },
        "Reads a reply's body within the exchange's bounds.", VAR_KW);
    SocketDeadline deadline(seconds, secrets);
    deadline.read_replies(reader, resends);
    try {
        py::object result = py::reinterpret_borrow<py::object>(fn)();
        bool expired = deadline.finish();
        deadline.shut_all();
        if (expired) raise(PyExc_TimeoutError, "the deadline cut the exchange");
        return result;
    } catch (py::error_already_set& e) {
        bool expired = deadline.finish();
        deadline.shut_all();
        if (must_propagate(e)) throw;
        if (!secrets.is_none()) scrub_exception(e.value(), secrets);
        if (!expired) throw;
        raise_cut(e, seconds, py::none());
    }
}

}  // namespace tc

namespace tc {
namespace {

// The length a request's or reply's headers announce (Content-Length), or -1.
long long announced_length(py::handle headers) {
    py::object length = headers.attr("get")("Content-Length");
    if (!PyUnicode_Check(length.ptr()) && !PyBytes_Check(length.ptr())) return -1;
    std::string text = PyBytes_Check(length.ptr()) ? py::bytes(length).cast<std::string>() : length.cast<std::string>();
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::stoll(text);
}

long long settings_bound(const char* name) {
    return lookup("tarvenacore.basesettings", "basesettings_glbl").attr(name).cast<long long>();
}

// The body of a streamed success is read by the SDK's caller, after the
// exchange: its connection never goes back to the pool (a later exchange
// would take up a socket its deadline does not watch), and its sockets are
// shut once the time its length takes at the slowest rate granted has passed
// too (the timer ends with the reply).
void bound_streamed_body(py::handle raw, py::handle sockets, double seconds, long long length) {
    raw.attr("_pool") = py::none();
    py::object held = py::reinterpret_borrow<py::object>(sockets);
    py::object fire = make_function(
        kModule, "_streamed_body_deadline_passed", "_streamed_body_deadline_passed", {},
        [held]() { shut_sockets(held.ptr()); }, "Shuts a streamed reply's sockets: its deadline has passed.");
    py::object timer =
        lookup("threading", "Timer")(seconds + static_cast<double>(length) / kSlowestSendBytesPerSec, fire);
    timer.attr("daemon") = true;
    timer.attr("start")();
    lookup("weakref", "finalize")(raw, timer.attr("cancel"));
}

}  // namespace

py::object sdk_send_within(py::handle session, py::handle request, double seconds, py::handle secrets) {
    // the time the request's body takes to send: its length, or the length
    // its headers announce (a file the SDK streams)
    py::object body = request.attr("body");
    if (!body.is_none() && PyObject_HasAttrString(body.ptr(), "__len__")) {
        seconds = sending_deadline(seconds, body);
    } else {
        long long length = announced_length(request.attr("headers"));
        if (length > 0) seconds += static_cast<double>(length) / kSlowestSendBytesPerSec;
    }
    bool streamed = truthy(request.attr("stream_output"));
    py::object url = request.attr("url");
    // the SDK's send reads no body: it is read here, within the bounds
    request.attr("stream_output") = true;
    SocketDeadline deadline(seconds, secrets);
    try {
        py::object reply = session.attr("send")(request);
        request.attr("stream_output") = py::bool_(streamed);
        py::object raw = reply.attr("raw");
        py::object status = reply.attr("status_code");
        bool success = PyLong_Check(status.ptr()) && status >= py::int_(200) && status < py::int_(300);
        bool over = false;
        if (success && streamed) {
            long long bound = settings_bound("limits__max_decompressed_reply_bytes");
            long long length = announced_length(reply.attr("headers"));
            if (length < 0) {
                // a body that ends with its connection: a cut one would look whole
                raw.attr("close")();
                raise(PyExc_ValueError,
                      py::str("The reply of {} announces no length: its data cannot be told whole from cut")
                          .format(url));
            }
            if (length > bound) {
                raw.attr("close")();
                raise(PyExc_ValueError, py::str("The reply of {} is larger than {} bytes").format(url, bound));
            }
            bound_streamed_body(raw, deadline.sockets(), seconds, length);
        } else {
            long long bound = success ? settings_bound("limits__max_reply_bytes")
                                      : static_cast<long long>(kKeptErrorBody + kScrubbedBeyondCut);
            py::object data;
            try {
                data = read_upto(raw, static_cast<size_t>(bound), false, &over);
            } catch (py::error_already_set& e) {
                if (must_propagate(e)) throw;
                raw.attr("close")();
                throw;
            }
            // the connection is closed, never pooled: no socket outlives its exchange
            raw.attr("close")();
            raw.attr("release_conn")();
            if (success && over) {
                raise(PyExc_ValueError, py::str("The reply of {} is larger than {} bytes").format(url, bound));
            }
            reply.attr("_content") = data;
        }
        if (!secrets.is_none()) {
            scrub_headers(reply, secrets, [] {
                if (deadline_passed()) raise(PyExc_TimeoutError, "the deadline cut the reading of the reply");
            });
            py::object kind = lookup("botocore.awsrequest", "HeadersDict");
            if (!py::isinstance(reply.attr("headers"), kind)) {
                reply.attr("headers") = kind(reply.attr("headers").attr("items")());
            }
            if (!success) scrub_reply(reply, secrets);
        }
        if (!success) reply.attr("_content") = cut_error_body(reply.attr("_content"), over);
        if (deadline.finish()) raise(PyExc_TimeoutError, "the deadline cut the reply");
        return reply;
    } catch (py::error_already_set& e) {
        bool expired = deadline.finish();
        try {
            request.attr("stream_output") = py::bool_(streamed);
        } catch (py::error_already_set& ignored) {
            if (must_propagate(ignored)) throw;
        }
        if (must_propagate(e)) throw;
        if (!secrets.is_none()) scrub_exception(e.value(), secrets);
        if (!expired) throw;
        raise_cut(e, seconds, url);
    }
}

}  // namespace tc
