// The user settings file shared between processes: the lock file beside it,
// the file as it stands now read under that lock, and documents copied into
// the settings in memory. A forked child gives up every lock it inherited.
#include "basesettings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace basesettings {
namespace {

// Longest wait for the lock of the settings file, in seconds.
constexpr double kFileLockTimeoutSec = 10.0;

// The lock files this process holds, by path, and how often each is taken
// (the lock is reentrant per thread: a change run under the lock saves under
// it again). Touched only while g_file_mutex is held.
struct Held {
    int fd = -1;
    int depth = 0;
    unsigned long hold = 0;  // which take of the lock this is (see file_lock_hold)
};
unsigned long g_holds = 0;  // takes of any settings file lock in this process
std::map<std::string, Held>* g_held = nullptr;
py::object* g_file_mutex = nullptr;  // threading.RLock
py::object* g_stores = nullptr;      // weakref.WeakSet of the stores, for a forked child
// Counts the forks this process came out of as a child: a lock taken before
// the fork is not the child's to give back.
unsigned long g_generation = 0;
// The lock file a thread has opened and waits to lock (or has just locked),
// not yet in g_held; -1 when none. One at most: the thread holds
// g_file_mutex meanwhile. A forked child closes it too.
std::atomic<int> g_opening_fd{-1};

// A forked child shares the parent's open lock files, those taken and the one
// a thread of the parent waits on: were it to keep them, the lock would stay
// taken as long as the child lives, for every process. It closes them (never
// unlocking: the lock is the parent's, which unlocks it explicitly when done),
// and takes new mutexes and write locks, which a thread it does not have may
// hold. The changes the parent has pending stay the parent's.
void after_fork_in_child() {
    ++g_generation;
    int opening = g_opening_fd.exchange(-1);
    for (auto& item : *g_held) {
        if (item.second.fd >= 0) ::close(item.second.fd);
        if (item.second.fd == opening) opening = -1;
    }
    if (opening >= 0) ::close(opening);
    g_held->clear();
    *g_file_mutex = tc::module("threading").attr("RLock")();
    renew_config_mutex();
    for (py::handle store : py::list(*g_stores)) store.attr("write_lock") = tc::new_lock();
    forget_pending_in_child();
}

}  // namespace

void init_file_lock() {
    g_held = new std::map<std::string, Held>();
    g_file_mutex = new py::object(tc::module("threading").attr("RLock")());
    g_stores = new py::object(tc::lookup("weakref", "WeakSet")());
    tc::module("os").attr("register_at_fork")(py::arg("after_in_child") = py::cpp_function(after_fork_in_child));
}

void register_store(py::handle store) { g_stores->attr("add")(store); }

py::object user_file_path(py::handle store) {
    return tc::lookup("os.path", "join")(store.attr("get_config_dir")(), store.attr("get_conf_file_name")());
}

SettingsFileLock::SettingsFileLock(py::handle store) : generation_(g_generation) {
    // beside the settings file's own name: a link there is replaced by a save, never followed
    py::object here = tc::lookup("os.path", "abspath")(user_file_path(store));
    path_ = tc::fs_encode(here) + ".lock";
    std::string msg = "Timed out waiting for the lock of the settings file " + path_ +
                      "; the changes not yet saved stay pending, in memory, and are written by the next save "
                      "that succeeds";
    mutex_ = std::make_unique<tc::TimedLock>(*g_file_mutex, msg, kFileLockTimeoutSec);
    Held& held = (*g_held)[path_];
    if (held.depth == 0) {
        int fd, err = 0;
        bool taken = false;
        tc::without_gil([&] {
            fd = tc::open_lock_fd(path_);
            if (fd < 0) {
                err = errno;
            } else {
                g_opening_fd.store(fd);
                auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kFileLockTimeoutSec);
                while (true) {
                    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                        taken = true;
                        break;
                    }
                    if (errno != EWOULDBLOCK && errno != EINTR) {
                        err = errno;
                        break;
                    }
                    if (std::chrono::steady_clock::now() >= deadline) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                if (!taken) {
                    g_opening_fd.store(-1);
                    ::close(fd);
                }
            }
        });
        if (!taken) {
            g_held->erase(path_);
            mutex_.reset();
            if (err) tc::raise_errno(err, py::str(path_));
            tc::raise_object(tc::lookup("builtins", "TimeoutError")(msg));
        }
        held.fd = fd;
        held.hold = ++g_holds;
        g_opening_fd.store(-1);
    }
    ++held.depth;
}

SettingsFileLock::~SettingsFileLock() {
    if (generation_ == g_generation) {
        auto it = g_held->find(path_);
        if (it != g_held->end() && --it->second.depth == 0) {
            // Unlocked before it is closed: a child forked while this thread
            // waited for the lock has a copy of the descriptor, which would
            // keep the lock as long as the child lives.
            ::flock(it->second.fd, LOCK_UN);
            ::close(it->second.fd);
            g_held->erase(it);
        }
    }
    mutex_.reset();
}

unsigned long file_lock_hold(py::handle store) {
    if (!tc::truthy(g_file_mutex->attr("_is_owned")())) return 0;
    py::object here = tc::lookup("os.path", "abspath")(user_file_path(store));
    auto it = g_held->find(tc::fs_encode(here) + ".lock");
    return it == g_held->end() || it->second.depth == 0 ? 0 : it->second.hold;
}

py::object current_document(py::handle store) {
    py::object path = user_file_path(store);
    if (!tc::path_exists(path)) return py::object();
    py::object reason;
    py::object document = read_settings_file(path, &reason);
    if (!document) {
        tc::raise_object(tc::lookup("builtins", "PermissionError")(
            cat({py::str("Settings file "), path, py::str(" cannot be read as settings ("), reason,
                 py::str("); it is not overwritten. Repair or remove it.")})));
    }
    return document;
}

void take_contents(py::handle config, py::handle source) {
    py::dict defaults = defaults_of(config);
    defaults.clear();
    defaults.attr("update")(defaults_of(source));
    py::dict sections = sections_of(config);
    py::dict views = py::reinterpret_borrow<py::dict>(config.attr("_proxies"));
    py::dict wanted = sections_of(source);
    py::object view_cls = tc::lookup("configparser", "SectionProxy");
    py::list order;
    for (auto item : wanted) {
        py::dict inner = sections.contains(item.first) ? py::dict(sections[item.first]) : py::dict();
        inner.clear();
        inner.attr("update")(item.second);
        order.append(py::make_tuple(item.first, inner));
        if (!views.contains(item.first)) views[item.first] = view_cls(config, item.first);
    }
    py::object default_name = config.attr("default_section");
    for (py::handle name : py::list(views.attr("keys")())) {
        if (!wanted.contains(name) && !name.equal(default_name)) views.attr("pop")(name);
    }
    sections.clear();
    for (py::handle pair : order) sections[pair[py::int_(0)]] = pair[py::int_(1)];
}

py::object copy_document(py::handle document) {
    py::object copy = new_parser();
    take_contents(copy, document);
    return copy;
}

}  // namespace basesettings
