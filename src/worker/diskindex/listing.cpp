// The folder listing of LocalFileMetaTree.
//
// The folders are walked in C++ over byte paths with the GIL released (the
// package's shared folder walk); the ObjectStorageMeta entries are built
// afterwards.
#include <datetime.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <ctime>
#include <numeric>
#include <utility>

#include "diskindex.hpp"
#include "replace.hpp"
#include "walk.hpp"

namespace diskindex {

namespace {

// One entry found by the walk.
struct Node {
    std::string name;
    bool folder = false;
    bool listed = false;  // a folder whose children were listed
    bool found = false;   // a file whose status could be read
    int64_t size = 0;
    double mtime = 0.0;
    std::string path;  // a listed folder: its path, the prefix of its children
    std::vector<Node> children;
};

// Code points of the host's lower-cased text of each name (names decoded as
// the host decodes file names). Takes the GIL; never raises.
std::vector<std::u32string> lowered_keys(const std::vector<std::string>& names) {
    std::vector<std::u32string> keys(names.size());
    tc::with_gil([&] {
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string& n = names[i];
            if (tc::plain_ascii(n)) {
                keys[i].reserve(n.size());
                for (unsigned char c : n) keys[i].push_back((c >= 'A' && c <= 'Z') ? c + 32 : c);
                continue;
            }
            PyObject* text = PyUnicode_DecodeFSDefaultAndSize(n.data(), static_cast<Py_ssize_t>(n.size()));
            PyObject* lower = text ? PyObject_CallMethod(text, "lower", nullptr) : nullptr;
            if (lower && PyUnicode_Check(lower)) {
                Py_ssize_t len = tc::chars(lower).length;
                int kind = tc::chars(lower).kind;
                const void* data = tc::chars(lower).data;
                for (Py_ssize_t k = 0; k < len; ++k) keys[i].push_back(PyUnicode_READ(kind, data, k));
            } else {
                PyErr_Clear();  // out of memory at worst: the name's own code points
                keys[i] = tc::code_points(n);
            }
            Py_XDECREF(lower);
            Py_XDECREF(text);
        }
    });
    return keys;
}

bool refused(int err) { return err == EACCES || err == EPERM; }

// One listing: the folder's readable, visible entries, folders below the
// depth limit with their own listing (except a folder already being listed). Runs without the GIL, except for the
// lower-casing of non-ASCII names and, on Windows, the attribute query.
class TreeWalk : public tc::FolderWalk {
public:
    long long max_level = 1;
    py::object hidden_attribute;  // has_hidden_attribute on Windows, else empty
    std::vector<Node> top;

    TreeWalk() { test_access = true; }

    void run(const std::string& path, long long level) {
        // A folder the user may not read gives an empty listing.
        if (path.size() >= PATH_MAX || ::access(path.c_str(), R_OK) != 0) return;
        start_ = level;
        walk(path, static_cast<int>(level));
    }

private:
    long long start_ = 0;
    // The lists being filled, innermost last, and whether each has ended
    // (permission refused while its entries were examined).
    std::vector<std::pair<std::vector<Node>*, bool>> folders_;
    Node* next_ = nullptr;  // the folder about to be walked

    void order(std::vector<std::string>& names) override {
        std::vector<size_t> idx(names.size());
        std::iota(idx.begin(), idx.end(), size_t{0});
        bool ascii = std::all_of(names.begin(), names.end(), tc::plain_ascii);
        if (ascii) {
            std::vector<std::string> keys(names.size());
            for (size_t i = 0; i < names.size(); ++i) {
                keys[i] = names[i];
                for (char& c : keys[i])
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
            }
            std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
        } else {
            std::vector<std::u32string> keys = lowered_keys(names);
            std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
        }
        std::vector<std::string> sorted(names.size());
        for (size_t i = 0; i < idx.size(); ++i) sorted[i] = std::move(names[idx[i]]);
        names = std::move(sorted);
    }

    void enter(const std::string&, int depth) override {
        folders_.emplace_back(depth == start_ ? &top : &next_->children, false);
    }
    void leave(const std::string&, int) override { folders_.pop_back(); }

    // Refused permission ends that folder's list (its entries so far stay);
    // any other failure ends the whole listing.
    void failed(const std::string& path, int err) override {
        if (!refused(err)) stop(path, err);
    }

    bool visit(const tc::FolderEntry& e, int depth) override {
        if (folders_.back().second || !e.readable || e.name[0] == '.') return false;
        std::string path = child_path(e);
        if (hidden_attribute && attribute_hidden(path)) return false;
        std::vector<Node>& out = *folders_.back().first;
        out.emplace_back();
        Node& n = out.back();
        n.name = e.name;
        if (e.found && S_ISDIR(e.st.st_mode)) {
            n.folder = true;
            // A folder already on the walk path (reached again through a link
            // cycle) is shown without children, like one beyond the depth
            // limit: with several links back into one folder, following them
            // would multiply the entries at every level.
            if (depth >= max_level || on_walk_path(e.st)) return false;
            n.listed = true;
            n.path = std::move(path);
            next_ = &n;
            return true;
        }
        n.found = e.found;
        if (e.found) {
            n.size = static_cast<int64_t>(e.st.st_size);
            n.mtime = tc::mtime_epoch(e.st);
        }
        return false;
    }

    // The entry's path in normal form. The walk starts from a path in normal
    // form, so only a start at "." leaves a "./" to drop.
    static std::string child_path(const tc::FolderEntry& e) {
        if (e.path.size() > 2 && e.path[0] == '.' && e.path[1] == '/') return e.path.substr(2);
        return e.path;
    }

    // The Windows attribute query through the class's has_hidden_attribute.
    // Permission refused there ends the folder's list like a refused listing.
    bool attribute_hidden(const std::string& path) {
        return tc::with_gil([&] {
            try {
                return tc::truthy(hidden_attribute(decode_fs(path)));
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_PermissionError)) throw;
                folders_.back().second = true;
                return true;
            }
        });
    }
};

py::tuple interned_names(std::initializer_list<const char*> names) {
    py::tuple t(names.size());
    size_t i = 0;
    for (const char* n : names) {
        PyObject* s = tc::interned(n);
        Py_INCREF(s);
        PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i++), s);
    }
    return t;
}

// The date-time in UTC of a time in seconds since the epoch, with `zone` as
// its zone, as datetime.fromtimestamp(t, zone) gives it for a zone whose
// fromutc returns its argument (dateutil's tzutc): microseconds rounded half
// to even, a leap second read as 59. Null (no error set) when it is out of
// the date-time's range.
PyObject* utc_datetime(double t, PyObject* zone) {
    double whole;
    double frac = std::modf(t, &whole);
    double us = std::nearbyint(frac * 1e6);  // the default rounding mode: half to even
    if (us >= 1e6) {
        us -= 1e6;
        whole += 1.0;
    } else if (us < 0) {
        us += 1e6;
        whole -= 1.0;
    }
    // the one check of file times (tc::holds_file_time): whole seconds within
    // time_t, so the cast below is defined (2^63, a tmpfs file's time of
    // 2^63 - 1 as a double, is not)
    if (!tc::holds_file_time(whole)) return nullptr;
    time_t secs = static_cast<time_t>(whole);
    struct tm tm;
    if (!gmtime_r(&secs, &tm)) return nullptr;
    int year = tm.tm_year + 1900;
    if (year < 1 || year > 9999) return nullptr;
    return PyDateTimeAPI->DateTime_FromDateAndTime(year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                                   std::min(tm.tm_sec, 59), static_cast<int>(us), zone,
                                                   PyDateTimeAPI->DateTimeType);
}

// Builds the entries of one folder's list.
class Builder {
public:
    explicit Builder(py::handle self) {
        api_def_ = tc::module("tarvenacore.api_def");
        meta_ = api_def_.attr("ObjectStorageMeta");
        loaded_ = api_def_.attr("StorageMetaChildrenLoadStatus").attr("LOADED");
        time_zone_ = tc::attr(self, "time_zone");
        fromtimestamp_ = tc::lookup("datetime", "datetime").attr("fromtimestamp");
        if (!PyDateTimeAPI) PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw py::error_already_set();
        utc_ = Py_TYPE(time_zone_.ptr()) == reinterpret_cast<PyTypeObject*>(tc::lookup("dateutil.tz", "tzutc").ptr());
        folder_kw_ = interned_names({"key", "name", "prefix", "is_folder", "level"});
        file_kw_ = interned_names({"key", "name", "prefix", "is_folder", "level", "size", "last_modified"});
    }

    py::list build(const std::vector<Node>& nodes, const std::string& prefix, long long level) {
        return build_list(nodes, prefix, level);
    }

private:
    py::object api_def_, meta_, loaded_, time_zone_, fromtimestamp_;
    bool utc_ = false;
    py::tuple folder_kw_, file_kw_;

    py::list build_list(const std::vector<Node>& nodes, const std::string& prefix, long long level) {
        py::list out(nodes.size());
        py::object prefix_text = decode_fs(prefix);
        py::int_ level_obj(level);
        for (size_t i = 0; i < nodes.size(); ++i) {
            const Node& n = nodes[i];
            py::object name = decode_fs(n.name);
            py::object key = decode_fs(tc::path_join(prefix, n.name));
            py::object entry;
            if (n.folder) {
                PyObject* args[] = {key.ptr(), name.ptr(), prefix_text.ptr(), Py_True, level_obj.ptr()};
                entry = call(args, folder_kw_);
                if (n.listed) {
                    PyObject* children = build_list(n.children, n.path, level + 1).release().ptr();
                    int r = PyObject_SetAttr(entry.ptr(), tc::interned("children"), children);
                    Py_DECREF(children);
                    if (r < 0 || PyObject_SetAttr(entry.ptr(), tc::interned("children_loaded"), loaded_.ptr()) < 0)
                        throw py::error_already_set();
                }
            } else {
                py::int_ size(static_cast<long long>(n.size));
                py::object when = n.found ? modified(n.mtime) : py::none();
                PyObject* args[] = {key.ptr(),       name.ptr(), prefix_text.ptr(), Py_False,
                                    level_obj.ptr(), size.ptr(), when.ptr()};
                entry = call(args, file_kw_);
            }
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), entry.release().ptr());
        }
        return out;
    }

    py::object call(PyObject* const* args, const py::tuple& kw) {
        PyObject* r = PyObject_Vectorcall(meta_.ptr(), args, 0, kw.ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }

    // The time in the tree's zone; None when the date library cannot give it.
    py::object modified(double epoch) {
        if (utc_) {
            PyObject* dt = utc_datetime(epoch, time_zone_.ptr());
            if (dt) return py::reinterpret_steal<py::object>(dt);
            if (!PyErr_Occurred()) return py::none();
            throw py::error_already_set();
        }
        try {
            return fromtimestamp_(epoch, time_zone_);
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
            return py::none();
        }
    }
};

long long as_level(py::handle v) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(py::int_(py::reinterpret_borrow<py::object>(v)).ptr(), &overflow);
    if (overflow > 0) return INT_MAX / 2;
    if (overflow < 0) return INT_MIN / 2;
    return std::clamp(x, static_cast<long long>(INT_MIN / 2), static_cast<long long>(INT_MAX / 2));
}

py::object get_tree_internal(py::handle self, py::handle path, py::handle level) {
    std::string p = normal_form(tc::fs_encode(path));
    TreeWalk w;
    w.max_level = as_level(tc::attr(self, "max_level"));
    long long start = as_level(level);
    if (tc::truthy(tc::lookup("tarvenacore.util", "OSHelper").attr("is_windows")()))
        w.hidden_attribute = tc::attr(self, "has_hidden_attribute");
    Builder builder(self);
    tc::without_gil([&] {
        w.run(p, start);
    });
    if (w.error()) tc::raise_errno(w.error(), decode_fs(w.error_path()));
    return builder.build(w.top, p, start);
}

}  // namespace

void add_listing_ops(tc::ClassBuilder& b) {
    b.method("_get_tree_internal", {"path", {"level", tc::Int, py::int_(0)}}, get_tree_internal,
             "The readable, visible entries of the folder at path, at depth level, sorted by "
             "lower-cased name; sub-folders below max_level carry their own listing. Permission "
             "refused ends a folder's list quietly; any other error reaches the caller.");
}

}  // namespace diskindex
