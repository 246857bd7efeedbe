#include "regexdeadline.hpp"

#include "errors.hpp"
#include "runtime.hpp"
#include "text.hpp"

#include <fcntl.h>
#include <marshal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace tc {

namespace {
bool g_regex_deadline_passed = false;
}  // namespace

namespace {
// `seconds` from now (a bound of more than a year counts as a year).
std::chrono::steady_clock::time_point regex_deadline_at(double seconds) {
    return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(std::clamp(seconds, 0.0, 3.2e7)));
}
}  // namespace

RegexDeadline::RegexDeadline(py::handle pattern, double seconds)
    : pattern_(py::reinterpret_borrow<py::object>(pattern)), until_(regex_deadline_at(seconds)) {
    py::object signal = module("signal");
    py::object handler = py::cpp_function([](py::args) {
        g_regex_deadline_passed = true;
        raise(PyExc_TimeoutError, "regular expression deadline");
    });
    try {
        old_handler_ = signal.attr("signal")(signal.attr("SIGALRM"), handler);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;  // not the main thread: no timer there
        return;
    }
    g_regex_deadline_passed = false;
    old_timer_ = signal.attr("setitimer")(signal.attr("ITIMER_REAL"), seconds);
    armed_ = true;
}

RegexDeadline::~RegexDeadline() {
    if (!armed_) return;
    cleanup_python([&] {
        try {
            py::object signal = module("signal");
            signal.attr("setitimer")(signal.attr("ITIMER_REAL"), 0);
            // A signal of the timer that came before it was stopped is run on
            // the way into signal.signal, by our handler, whose error stops
            // that call: once it has run, the handler is put back anew.
            for (int attempt = 0;; ++attempt) {
                try {
                    signal.attr("signal")(signal.attr("SIGALRM"), old_handler_);
                    break;
                } catch (py::error_already_set& e) {
                    if (attempt > 0 || !e.matches(PyExc_TimeoutError)) throw;
                }
            }
            if (py::cast<double>(old_timer_[py::int_(0)]) > 0) {  // someone else's timer goes on
                signal.attr("setitimer")(signal.attr("ITIMER_REAL"), old_timer_[py::int_(0)],
                                         old_timer_[py::int_(1)]);
            }
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
    });
}

void raise_regex_too_long(py::handle pattern) {
    raise(PyExc_ValueError, py::str("Regular expression {!r} takes too long to match").format(pattern));
}

void RegexDeadline::rethrow(py::error_already_set& e) {
    if (armed_ && g_regex_deadline_passed && e.matches(PyExc_TimeoutError)) raise_regex_too_long(pattern_);
    throw;
}

// ---- the host's re over many texts ---------------------------------------------

namespace {

// The child: says it is ready, then answers one request after another, each
// an 8-byte little-endian length and a marshalled
// (op, pattern, flags, repl, count, texts); the answer is (True, results) or
// (False, error type name, error text) in the same framing.
constexpr const char* kReChildCode = R"(import marshal, re, sys
r, w = sys.stdin.buffer, sys.stdout.buffer
w.write(b"R")
w.flush()
while True:
    head = r.read(8)
    if len(head) < 8:
        break
    op, pat, flags, repl, count, texts = marshal.loads(r.read(int.from_bytes(head, "little")))
    try:
        c = re.compile(pat, flags)
        if op == 0:
            out = (True, [c.search(t) is not None for t in texts])
        elif op == 1:
            out = (True, [len(c.findall(t)) for t in texts])
        else:
            out = (True, [c.sub(repl, t, count) for t in texts])
    except BaseException as e:
        out = (False, type(e).__name__, str(e))
    data = marshal.dumps(out)
    w.write(len(data).to_bytes(8, "little"))
    w.write(data)
    w.flush()
)";

constexpr size_t kReIdleChildren = 4;
constexpr double kReChildStartSeconds = 30.0;

struct ReChild {
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;
};

// Idle children, touched with the GIL held only. Never destroyed: at exit the
// children read the end of their input and stop by themselves.
std::vector<ReChild>& re_idle_children() {
    static auto* idle = new std::vector<ReChild>();
    return *idle;
}
pid_t g_re_children_owner = 0;

enum class ReIo { OK, TIMEOUT, CLOSED };
using ReClock = std::chrono::steady_clock;

int re_wait_ms(ReClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ReClock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
}

// Both run without the GIL.
ReIo re_write_all(int fd, const char* p, size_t n, ReClock::time_point deadline) {
    while (n) {
        pollfd pfd{fd, POLLOUT, 0};
        int r = ::poll(&pfd, 1, re_wait_ms(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return ReIo::TIMEOUT;
        if (r < 0) return ReIo::CLOSED;
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w <= 0) return ReIo::CLOSED;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return ReIo::OK;
}

ReIo re_read_exact(int fd, char* p, size_t n, ReClock::time_point deadline) {
    while (n) {
        pollfd pfd{fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, re_wait_ms(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r == 0) return ReIo::TIMEOUT;
        if (r < 0) return ReIo::CLOSED;
        ssize_t got = ::read(fd, p, n);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) return ReIo::CLOSED;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return ReIo::OK;
}

void re_close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Kills a child and collects it.
void re_end_child(ReChild& c) {
    re_close(c.to_child);
    re_close(c.from_child);
    if (c.pid <= 0) return;
    ::kill(c.pid, SIGKILL);
    while (::waitpid(c.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    c.pid = -1;
}

// A pipe whose two ends are above the standard streams (which the child's
// own ends are put on) and closed on exec.
bool re_pipe(int (&fds)[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    for (int& fd : fds) {
        if (fd > STDERR_FILENO) continue;
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(fd);
        fd = moved;
    }
    if (fds[0] >= 0 && fds[1] >= 0) return true;
    re_close(fds[0]);
    re_close(fds[1]);
    return false;
}

// `exe -I -S -c <code>` with the pipes on its standard input and output, its
// error output on /dev/null and no other file of ours; the signals the host
// ignores for itself back at their defaults, as subprocess leaves them.
pid_t re_spawn(const std::string& exe, int child_in, int child_out) {
    posix_spawn_file_actions_t files;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&files) != 0) return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&files);
        return -1;
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    bool ok = posix_spawn_file_actions_adddup2(&files, child_in, STDIN_FILENO) == 0 &&
              posix_spawn_file_actions_adddup2(&files, child_out, STDOUT_FILENO) == 0 &&
              posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0 &&
              posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1) == 0 &&
              posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
              posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF) == 0;
    pid_t pid = -1;
    std::string code = kReChildCode;
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("-I"), const_cast<char*>("-S"),
                    const_cast<char*>("-c"), code.data(), nullptr};
    if (ok && ::posix_spawnp(&pid, exe.c_str(), &files, &attr, argv, environ) != 0) pid = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    return pid;
}

ReChild re_start_child() {
    py::object exe = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(attr(module("sys"), "executable").ptr()));
    if (!exe) throw py::error_already_set();
    ReChild c;
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (re_pipe(in) && re_pipe(out)) {
        c.pid = re_spawn(std::string(PyBytes_AS_STRING(exe.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(exe.ptr()))),
                         in[0], out[1]);
    }
    re_close(in[0]);
    re_close(out[1]);
    c.to_child = in[1];
    c.from_child = out[0];
    char ready = 0;
    ReIo io = ReIo::CLOSED;
    if (c.pid > 0) {
        io = without_gil([&] {
            return re_read_exact(c.from_child, &ready, 1,
                                 ReClock::now() + std::chrono::duration_cast<ReClock::duration>(
                                                      std::chrono::duration<double>(kReChildStartSeconds)));
        });
    }
    if (io != ReIo::OK || ready != 'R') {
        re_end_child(c);
        raise(PyExc_RuntimeError, "The regular-expression helper process did not start");
    }
    return c;
}

ReChild re_take_child() {
    auto& idle = re_idle_children();
    const pid_t me = ::getpid();
    if (g_re_children_owner != me) {
        // a forked process: the children belong to the parent
        for (auto& c : idle) {
            re_close(c.to_child);
            re_close(c.from_child);
        }
        idle.clear();
        g_re_children_owner = me;
    }
    if (!idle.empty()) {
        ReChild c = idle.back();
        idle.pop_back();
        return c;
    }
    return re_start_child();
}

void re_give_back(ReChild& c) {
    auto& idle = re_idle_children();
    if (idle.size() < kReIdleChildren && g_re_children_owner == ::getpid()) {
        idle.push_back(c);
        c = ReChild();
    } else {
        re_end_child(c);
    }
}

// One operation of a compiled pattern, its method looked up once and called
// through vectorcall on each text.
class ReApply {
public:
    ReApply(ReOp op, py::handle compiled, py::handle repl, Py_ssize_t count)
        : op_(op), method_(attr(compiled, op == ReOp::SEARCH ? "search" : op == ReOp::COUNT ? "findall" : "sub")),
          repl_(py::reinterpret_borrow<py::object>(repl)), count_(py::int_(count)) {}
    py::object operator()(py::handle text) const {
        PyObject* args[4] = {nullptr, op_ == ReOp::SUB ? repl_.ptr() : text.ptr(), text.ptr(), count_.ptr()};
        const size_t n = op_ == ReOp::SUB ? 3 : 1;
        py::object r = py::reinterpret_steal<py::object>(
            PyObject_Vectorcall(method_.ptr(), args + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        if (!r) throw py::error_already_set();
        switch (op_) {
            case ReOp::SEARCH: return py::bool_(!r.is_none());
            case ReOp::COUNT: return py::int_(py::len(r));
            case ReOp::SUB: break;
        }
        return r;
    }

private:
    ReOp op_;
    py::object method_, repl_, count_;
};

py::list re_in_child(const ReWork& w, py::handle texts, double seconds) {
    // a compiled pattern travels as its text and flags
    py::object pattern = w.pattern;
    int flags = w.flags;
    if (!PyUnicode_Check(pattern.ptr()) && !PyBytes_Check(pattern.ptr())) {
        flags |= py::cast<int>(attr(pattern, "flags"));
        pattern = attr(pattern, "pattern");
    }
    py::object request = py::make_tuple(static_cast<int>(w.op), pattern, flags, w.repl ? w.repl : py::none(),
                                        w.count, texts);
    py::object data = py::reinterpret_steal<py::object>(PyMarshal_WriteObjectToString(request.ptr(), Py_MARSHAL_VERSION));
    if (!data) throw py::error_already_set();
    std::string head(8, '\0');
    uint64_t size = static_cast<uint64_t>(PyBytes_GET_SIZE(data.ptr()));
    for (int i = 0; i < 8; ++i) head[static_cast<size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xFF);

    ReChild child = re_take_child();
    struct Guard {
        ReChild& c;
        ~Guard() { re_end_child(c); }
    } guard{child};
    ReIo io;
    std::string answer;
    {
        const char* body = PyBytes_AS_STRING(data.ptr());
        without_gil([&] {
            const auto deadline =
                ReClock::now() + std::chrono::duration_cast<ReClock::duration>(std::chrono::duration<double>(seconds));
            io = re_write_all(child.to_child, head.data(), head.size(), deadline);
            if (io == ReIo::OK) io = re_write_all(child.to_child, body, static_cast<size_t>(size), deadline);
            char got[8];
            if (io == ReIo::OK) io = re_read_exact(child.from_child, got, 8, deadline);
            if (io == ReIo::OK) {
                uint64_t n = 0;
                for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(got[i]);
                answer.resize(static_cast<size_t>(n));
                io = re_read_exact(child.from_child, answer.data(), answer.size(), deadline);
            }
        });
    }
    if (io == ReIo::TIMEOUT) raise_regex_too_long(w.pattern);
    if (io == ReIo::CLOSED) {
        re_end_child(child);
        raise(PyExc_RuntimeError, "The regular-expression helper process ended before it answered");
    }
    py::object reply = py::reinterpret_steal<py::object>(
        PyMarshal_ReadObjectFromString(answer.data(), static_cast<Py_ssize_t>(answer.size())));
    if (!reply) throw py::error_already_set();
    re_give_back(child);
    py::tuple t = reply;
    if (t[0].ptr() == Py_True) return py::reinterpret_borrow<py::list>(t[1]);
    // The child's own failure (memory, recursion): the same builtin error here.
    py::object builtins = module("builtins");
    py::object kind = py::getattr(builtins, t[1], py::none());
    if (kind.is_none() || !PyType_Check(kind.ptr()) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(kind.ptr()),
                                                                         reinterpret_cast<PyTypeObject*>(PyExc_Exception))) {
        kind = py::reinterpret_borrow<py::object>(PyExc_RuntimeError);
    }
    raise(kind.ptr(), py::object(t[2]));
}

}  // namespace

py::list run_re_bounded(const ReWork& w, py::handle texts, double seconds) {
    py::object compiled = attr(module("re"), "compile")(w.pattern, w.flags);
    py::object exe = attr(module("sys"), "executable");
    RegexDeadline deadline(w.pattern, seconds);
    if (!deadline.armed() && PyUnicode_Check(exe.ptr()) && tc::chars(exe).length > 0) {
        // the host's errors for this pattern, template and text type, here
        ReApply(w.op, compiled, w.repl, w.count)(py::str(""));
        return re_in_child(w, texts, seconds);
    }
    py::list out;
    try {
        const ReApply apply(w.op, compiled, w.repl, w.count);
        for (py::handle text : texts) {
            // a short search never looks at the timer's signal
            if (deadline.passed()) raise_regex_too_long(w.pattern);
            out.append(apply(text));
        }
    } catch (py::error_already_set& e) {
        deadline.rethrow(e);
    }
    return out;
}

}  // namespace tc
