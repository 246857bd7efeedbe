// The user settings file shared between processes: the lock file beside it,
// and the merge that puts this process's changes on top of what the file
// holds now, so that no save drops what another process saved meanwhile.
//
// A store remembers the file as it last read or wrote it (its snapshot). What
// this process changed is the difference between that snapshot and the
// settings in memory: keys set or removed, sections added or removed, and,
// for the numbered section runs this process rewrote (cluster logins, cloud
// accounts), the records it added or removed. A save takes the lock, reads
// the file again, applies those changes to it, writes it whole and takes the
// result as the settings in memory.
#include "basesettings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace basesettings {
namespace {

// Longest wait for the lock of the settings file, in seconds.
constexpr double kFileLockTimeoutSec = 10.0;
constexpr const char* kSnapshotAttr = "_file_snapshot";
constexpr const char* kRunsAttr = "_section_runs";

// The lock files this process holds, by path, and how often each is taken
// (the lock is reentrant per thread: a change run under the lock saves under
// it again). Touched only while g_file_mutex is held.
struct Held {
    int fd = -1;
    int depth = 0;
};
std::map<std::string, Held>* g_held = nullptr;
py::object* g_file_mutex = nullptr;  // threading.RLock

py::object dunder_dict(py::handle self) { return py::reinterpret_borrow<py::object>(self).attr("__dict__"); }

py::dict copy_dict(py::handle d) {
    PyObject* c = PyDict_Copy(d.ptr());
    if (!c) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(c);
}

py::dict sections_of(py::handle parser) { return py::reinterpret_borrow<py::dict>(parser.attr("_sections")); }
py::dict defaults_of(py::handle parser) { return py::reinterpret_borrow<py::dict>(parser.attr("_defaults")); }

bool starts_with(py::handle name, py::handle prefix) { return tc::truthy(name.attr("startswith")(prefix)); }

// The user settings file's path, without creating it.
py::object user_file_path(py::handle self) {
    return tc::lookup("os.path", "join")(self.attr("get_config_dir")(), self.attr("get_conf_file_name")());
}

// The file as it stands now, or an empty handle when it is missing or cannot
// be read as settings (it is then written whole from memory, as before).
py::object read_fresh(py::handle path) {
    if (!tc::path_exists(path)) return py::object();
    py::object fresh = new_parser();
    try {
        py::object text = tc::read_text_file(path, "utf-8");
        fresh.attr("read_string")(text, py::arg("source") = path);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_UnicodeDecodeError) && !is_reader_error(e)) throw;
        return py::object();
    }
    return fresh;
}

// A value as compared between record runs: a protected secret by its clear
// text (each save protects it anew, with a new token).
py::object comparable(py::handle store, py::handle value) {
    if (!PyUnicode_Check(value.ptr()) || !starts_with(value, py::str("enc:v1:"))) {
        return py::reinterpret_borrow<py::object>(value);
    }
    try {
        return reveal_secret(store, value, "value", "settings");
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return py::reinterpret_borrow<py::object>(value);
    }
}

py::list run_of(py::dict sections, py::handle prefix) {
    py::list run;
    for (auto item : sections) {
        if (starts_with(item.first, prefix)) run.append(item.second);
    }
    return run;
}

py::list comparable_run(py::handle store, py::list run) {
    py::list out;
    for (py::handle rec : run) {
        py::dict c;
        for (auto item : py::reinterpret_borrow<py::dict>(rec)) c[item.first] = comparable(store, item.second);
        out.append(c);
    }
    return out;
}

// Keys of one section (or DEFAULT): what this process set or removed since
// `base`, applied to `fresh`.
void merge_keys(py::dict base, py::dict ours, py::dict fresh) {
    for (auto item : base) {
        if (!ours.contains(item.first) && fresh.contains(item.first)) fresh.attr("pop")(item.first);
    }
    for (auto item : ours) {
        if (base.contains(item.first) && py::object(base[item.first]).equal(item.second)) continue;
        fresh[item.first] = item.second;
    }
}

// A record run this process rewrote: its own records, less those that
// another process removed meanwhile (and this one kept as they were), then
// those that another process added; renumbered from 0 at the end of the file.
void merge_run(py::handle store, py::handle prefix, py::dict base, py::dict ours, py::handle fresh) {
    py::dict fresh_sections = sections_of(fresh);
    py::list b = run_of(base, prefix), o = run_of(ours, prefix), f = run_of(fresh_sections, prefix);
    py::list nb = comparable_run(store, b), no = comparable_run(store, o), nf = comparable_run(store, f);
    py::list removed_by_others;
    for (py::handle rec : nb) {
        if (!nf.contains(rec)) removed_by_others.append(rec);
    }
    py::list result, result_cmp;
    for (size_t i = 0; i < o.size(); ++i) {
        if (removed_by_others.contains(no[i])) continue;
        result.append(o[i]);
        result_cmp.append(no[i]);
    }
    for (size_t i = 0; i < f.size(); ++i) {
        if (nb.contains(nf[i]) || result_cmp.contains(nf[i])) continue;
        result.append(f[i]);
        result_cmp.append(nf[i]);
    }
    for (py::handle name : py::list(fresh_sections.attr("keys")())) {
        if (starts_with(name, prefix)) fresh.attr("remove_section")(name);
    }
    long index = 0;
    for (py::handle rec : result) {
        py::str name = py::str(tc::to_text(prefix) + py::str(std::to_string(index++)));
        fresh.attr("add_section")(name);
        py::dict target = py::reinterpret_borrow<py::dict>(fresh_sections[name]);
        for (auto item : py::reinterpret_borrow<py::dict>(rec)) target[item.first] = item.second;
    }
}

// This process's changes since `snapshot`, applied to `fresh`.
void apply_own_changes(py::handle store, py::tuple snapshot, py::handle fresh) {
    py::object config = store.attr("config");
    py::dict base_defaults = snapshot[0], base = snapshot[1];
    py::dict ours = sections_of(config), fresh_sections = sections_of(fresh);
    py::list changed_runs;
    py::object runs = dunder_dict(store).attr("get")(kRunsAttr);
    if (!runs.is_none()) {
        for (py::handle prefix : runs) {
            if (!comparable_run(store, run_of(base, prefix)).equal(comparable_run(store, run_of(ours, prefix)))) {
                changed_runs.append(prefix);
            }
        }
    }
    auto in_changed_run = [&](py::handle name) {
        for (py::handle prefix : changed_runs) {
            if (starts_with(name, prefix)) return true;
        }
        return false;
    };
    merge_keys(base_defaults, defaults_of(config), defaults_of(fresh));
    for (auto item : base) {
        if (in_changed_run(item.first) || ours.contains(item.first)) continue;
        if (fresh_sections.contains(item.first)) fresh.attr("remove_section")(item.first);
    }
    for (auto item : ours) {
        if (in_changed_run(item.first)) continue;
        py::dict mine = py::reinterpret_borrow<py::dict>(item.second);
        bool known = base.contains(item.first);
        py::dict before = known ? py::dict(base[item.first]) : py::dict();
        if (known && before.equal(mine)) continue;
        if (!fresh_sections.contains(item.first)) {
            // new here, or removed by another process after this one changed it
            fresh.attr("add_section")(item.first);
            py::dict(fresh_sections[item.first]).attr("update")(mine);
            continue;
        }
        merge_keys(before, mine, py::reinterpret_borrow<py::dict>(fresh_sections[item.first]));
    }
    for (py::handle prefix : changed_runs) merge_run(store, prefix, base, ours, fresh);
}

// Makes `config` hold what `merged` holds, in its order, keeping the objects
// (the parser, its section tables and section views) that callers may hold.
void take_contents(py::handle config, py::handle merged) {
    py::dict defaults = defaults_of(config);
    defaults.clear();
    defaults.attr("update")(defaults_of(merged));
    py::dict sections = sections_of(config);
    py::dict views = py::reinterpret_borrow<py::dict>(config.attr("_proxies"));
    py::dict wanted = sections_of(merged);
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

}  // namespace

void init_file_lock() {
    g_held = new std::map<std::string, Held>();
    g_file_mutex = new py::object(tc::module("threading").attr("RLock")());
}

SettingsFileLock::SettingsFileLock(py::handle store) {
    py::object real = tc::lookup("os.path", "realpath")(user_file_path(store));
    path_ = tc::fs_encode(real) + ".lock";
    std::string msg = "Timed out waiting for the lock of the settings file " + path_;
    mutex_ = std::make_unique<tc::TimedLock>(*g_file_mutex, msg, kFileLockTimeoutSec);
    Held& held = (*g_held)[path_];
    if (held.depth == 0) {
        int fd, err = 0;
        bool taken = false;
        {
            py::gil_scoped_release nogil;
            fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) {
                err = errno;
            } else {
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
                if (!taken) ::close(fd);
            }
        }
        if (!taken) {
            g_held->erase(path_);
            mutex_.reset();
            if (err) tc::raise_errno(err, py::str(path_));
            tc::raise_object(tc::lookup("builtins", "TimeoutError")(msg));
        }
        held.fd = fd;
    }
    ++held.depth;
}

SettingsFileLock::~SettingsFileLock() {
    auto it = g_held->find(path_);
    if (it != g_held->end() && --it->second.depth == 0) {
        ::close(it->second.fd);  // gives the lock up
        g_held->erase(it);
    }
    mutex_.reset();
}

py::tuple settings_state(py::handle parser) {
    py::dict sections;
    for (auto item : sections_of(parser)) sections[item.first] = copy_dict(item.second);
    return py::make_tuple(copy_dict(defaults_of(parser)), sections);
}

void remember_file(py::handle store, py::handle state) { dunder_dict(store)[py::str(kSnapshotAttr)] = state; }

void note_section_run(py::handle store, py::handle prefix) {
    py::object d = dunder_dict(store);
    py::object runs = d.attr("get")(kRunsAttr);
    if (runs.is_none()) {
        runs = py::set();
        d[py::str(kRunsAttr)] = runs;
    }
    runs.attr("add")(prefix);
}

bool refresh_from_file(py::handle store) {
    py::object snapshot = dunder_dict(store).attr("get")(kSnapshotAttr);
    if (snapshot.is_none()) return false;
    py::object fresh = read_fresh(user_file_path(store));
    if (!fresh) return false;
    py::tuple file_state = settings_state(fresh);
    ConfigGuard guard;
    apply_own_changes(store, py::reinterpret_borrow<py::tuple>(snapshot), fresh);
    take_contents(store.attr("config"), fresh);
    dunder_dict(store)[py::str(kSnapshotAttr)] = file_state;
    return true;
}

}  // namespace basesettings
