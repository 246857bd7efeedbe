// Where a local file goes on a worker, and which time a received file takes.
#include "transfers.hpp"

#include "errors.hpp"
#include "replace.hpp"
#include "text.hpp"

#include <cmath>
#include <string>

namespace tc {

// The text's UTF-8 bytes; a name the file system gave with bytes that are no
// UTF-8 (its surrogates) keeps them, so the path comes back as it went in.
std::string name_bytes(py::handle s) {
    PyObject* b = PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass");
    if (!b) throw py::error_already_set();
    std::string out(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
    Py_DECREF(b);
    return out;
}

namespace {


// The first occurrence of `cut` (text or None; empty: nothing) removed, wherever
// it stands. UTF-8 is found within UTF-8 only at a character's start, so this is
// str.replace(cut, "", 1).
std::string without_cut(const std::string& path, py::handle cut, bool* prefix = nullptr) {
    if (prefix) *prefix = false;
    if (cut.is_none()) return path;
    std::string c = name_bytes(cut);
    size_t at = c.empty() ? std::string::npos : path.find(c);
    if (at == std::string::npos) return path;
    if (prefix) *prefix = at == 0;
    return path.substr(0, at) + path.substr(at + c.size());
}

// The name rule: every "\\" and every ":" becomes "/".
void name_rule(std::string& s) {
    for (char& c : s) {
        if (c == '\\' || c == ':') c = '/';
    }
}

// One left-to-right pass of "//" to "/" (so "///" becomes "//").
std::string fold_once(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        out += s[i];
        if (s[i] == '/' && i + 1 < s.size() && s[i + 1] == '/') ++i;
    }
    return out;
}

// Whether a name written with "/" has a part "." or ".." (empty parts are
// separators).
bool has_dot_part(const std::string& name) {
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        size_t n = end - start;
        if ((n == 1 || n == 2) && name.compare(start, n, std::string(n, '.')) == 0) return true;
        start = end + 1;
    }
    return false;
}

[[noreturn]] void refuse(const char* what, py::handle folder, py::handle local_path) {
    raise(PyExc_ValueError, py::str("Refusing to upload the local file {!r}: {} would put it outside the worker "
                                    "folder {!r}")
                                .format(local_path, what, folder));
}

}  // namespace

py::object worker_path(py::handle folder, py::handle local_path, py::handle cut, WorkerJoin join) {
    bool cut_prefix = false;
    std::string name = without_cut(name_bytes(local_path), cut, &cut_prefix);
    name_rule(name);
    if (has_dot_part(name)) refuse("a \".\" or \"..\" part of its name", folder, local_path);
    // a cut that is the file's folder as os.path.dirname writes it leaves the
    // separator after that folder: the name under it is relative
    if (cut_prefix && !name.empty() && name[0] == '/') name.erase(0, 1);
    std::string dir = name_bytes(folder), path;
    if (join == WorkerJoin::client) {
        name = fold_once(name);
        if (name.empty() || name[0] != '/') name.insert(0, "/");
        path = dir + name;
        name_rule(path);
        path = fold_once(path);
    } else {
        if (dir.empty() && !name.empty() && name[0] == '/') refuse("an absolute path", folder, local_path);
        path = dir;
        if (!dir.empty() && dir.back() != '/' && !name.empty() && name[0] != '/') path += '/';
        path += name;
        path = fold_once(path);
        for (char& c : path) {
            if (c == ' ') c = '_';
        }
    }
    return make_text(path);
}

void WorkerNames::add(py::handle local_path, py::handle worker_path) {
    py::object key = py::reinterpret_borrow<py::object>(worker_path);
    {
        std::string path = name_bytes(worker_path), dir = name_bytes(folder_);
        while (path.size() > 1 && path.back() != '/' && dir.size() > 1 && dir.back() == '/') dir.pop_back();
        if (path.empty() || path.back() == '/' || path == dir) {
            raise(PyExc_ValueError, py::str("Refusing to upload the local file {!r}: its worker path {!r} names a "
                                            "folder, not a file")
                                        .format(local_path, worker_path));
        }
    }
    if (files_) {
        // "." and ".." parts are refused before: the file a worker path names
        // is its parts without the empty ones, from the root or not
        std::string path = name_bytes(worker_path), folded;
        for (char c : path) {
            if (c == '/' && !folded.empty() && folded.back() == '/') continue;
            folded += c;
        }
        if (folded.size() > 1 && folded.back() == '/') folded.pop_back();
        key = make_text(folded);
        // a worker folder holds no file of the folder's own path: a file whose
        // path is a folder another file needs is refused naming both
        if (folder_of_.contains(key) && !py::object(folder_of_[key]).equal(local_path)) {
            raise(PyExc_ValueError, py::str("The local file {} would be sent to the worker path {}, which the local "
                                            "file {} needs as a folder")
                                        .format(local_path, worker_path, folder_of_[key]));
        }
        for (size_t at = folded.find('/', 1); at != std::string::npos; at = folded.find('/', at + 1)) {
            py::object folder = make_text(folded.substr(0, at));
            if (first_of_.contains(folder) && !py::object(first_of_[folder]).equal(local_path)) {
                raise(PyExc_ValueError, py::str("The local file {} would be sent to the worker path {}, which the "
                                                "local file {} needs as a folder")
                                            .format(first_of_[folder], folder, local_path));
            }
            if (!folder_of_.contains(folder)) folder_of_[folder] = local_path;
        }
    }
    if (first_of_.contains(key)) {
        py::object other = first_of_[key];
        if (other.equal(local_path)) return;
        raise(PyExc_ValueError, py::str("Two local files would be sent to the same worker path {}: {} and {}")
                                    .format(worker_path, other, local_path));
    }
    first_of_[key] = local_path;
}

double worker_file_time(py::handle epoch, py::handle worker_path) {
    // no number (None, a text: a worker that gave no time) is not greater than 0
    if (!PyLong_Check(epoch.ptr()) && !PyFloat_Check(epoch.ptr())) return 0.0;
    int positive = PyObject_RichCompareBool(epoch.ptr(), py::int_(0).ptr(), Py_GT);
    if (positive < 0) throw py::error_already_set();
    if (!positive) return 0.0;  // NaN too: it is greater than nothing
    double seconds = PyFloat_AsDouble(epoch.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        PyErr_Clear();
        seconds = HUGE_VAL;  // an integer beyond every double
    }
    if (!holds_file_time(seconds)) {
        raise(PyExc_OverflowError, py::str("Refusing the time the worker gave the file {!r}: {!r} is outside the "
                                           "file times this platform holds")
                                       .format(worker_path, epoch));
    }
    return seconds;
}

}  // namespace tc
