#include "fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "errors.hpp"
#include "runtime.hpp"
#include "text.hpp"

namespace tc {

std::string fs_encode(py::handle path) {
    py::object b = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!b) throw py::error_already_set();
    if (PyUnicode_Check(b.ptr())) {
        b = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(b.ptr()));
        if (!b) throw py::error_already_set();
    }
    std::string out(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
    // The C file calls would stop at the first NUL and name another file.
    if (out.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
    return out;
}

py::object expand_home(py::handle path) {
    py::object text = py::reinterpret_borrow<py::object>(path);
    if (!PyUnicode_Check(path.ptr()) && !PyBytes_Check(path.ptr()) && PyObject_HasAttrString(path.ptr(), "__fspath__")) {
        text = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));  // a path object: its text
        if (!text) throw py::error_already_set();
    }
    if (!PyUnicode_Check(text.ptr()) || tc::chars(text).length == 0 ||
        tc::chars(text).at(0) != '~') {
        return py::reinterpret_borrow<py::object>(path);
    }
    // "~" alone or "~/...": "~name" would be the home folder of a user
    // "name", which is never looked up, so it stays as written
    if (tc::chars(text).length > 1 && tc::chars(text).at(1) != '/') {
        return py::reinterpret_borrow<py::object>(path);
    }
    py::str home = lookup("os.path", "expanduser")("~");
    if (tc::chars(text).length == 1) return home;
    // a home folder that is the root ("/", or HOME set empty) gives "/x" for
    // "~/x", never "//x", as the host's own expansion does
    return home.attr("rstrip")("/") + text[py::slice(1, PY_SSIZE_T_MAX, 1)];
}

py::object home_written(py::handle path) {
    py::object text = to_text(path);
    py::str home = py::str(lookup("os.path", "expanduser")("~")).attr("rstrip")("/");
    Py_ssize_t n = tc::chars(home).length;
    if (n == 0 || !truthy(text.attr("startswith")(home))) return text;
    if (tc::chars(text).length == n) return py::str("~");
    if (tc::chars(text).at(n) != '/') return text;
    return py::str("~") + text[py::slice(n, PY_SSIZE_T_MAX, 1)];
}

bool stat_path(const std::string& path, struct stat* st) {
    if (path.find('\0') != std::string::npos) return false;  // the host's "embedded null byte"
    return without_gil([&] { return ::stat(path.c_str(), st); }) == 0;
}

namespace {
// Encodes a path for the OS; a path that cannot be encoded names nothing.
bool encode_quietly(py::handle path, std::string* out) {
    try {
        *out = fs_encode(path);
        return true;
    } catch (py::error_already_set& e) {
        if (must_propagate(e)) throw;
        return false;
    }
}
}  // namespace

bool is_regular_file(py::handle path) {
    std::string p;
    struct stat st;
    return encode_quietly(path, &p) && stat_path(p, &st) && S_ISREG(st.st_mode);
}

bool path_exists(py::handle path) {
    std::string p;
    struct stat st;
    return encode_quietly(path, &p) && stat_path(p, &st);
}

void raise_errno(int err, py::handle path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw py::error_already_set();
}

void make_owner_folder(py::handle path) {
    lookup("os", "makedirs")(path, py::arg("mode") = 0700, py::arg("exist_ok") = true);
    std::string p = fs_encode(path);
    int err = without_gil([&] {
        int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno;
        int rc = ::fchmod(fd, S_IRWXU) == 0 ? 0 : errno;
        ::close(fd);
        return rc;
    });
    if (err) raise_errno(err, path);
}

void make_owner_writable(py::handle path) { lookup("os", "chmod")(path, S_IRUSR | S_IWUSR); }

std::string working_name_start(const std::string& name) {
    constexpr size_t kKeeps = 64;
    if (name.size() <= kKeeps) return name;
    size_t cut = kKeeps;
    // back to the first byte of the character the cut would split
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return name.substr(0, cut);
}

void keep_owner(const char* temp, const struct stat& old) {
    struct stat now;
    if (::lstat(temp, &now) != 0 || !S_ISREG(now.st_mode)) return;
    if (now.st_uid == old.st_uid && now.st_gid == old.st_gid) return;
    // giving a file away takes root (or a group this process is in); the
    // change of owner drops set-user and set-group bits, put back after it
    if (::lchown(temp, old.st_uid, old.st_gid) == 0) {
        ::fchmodat(AT_FDCWD, temp, now.st_mode & 07777, AT_SYMLINK_NOFOLLOW);
    }
}

namespace {

// The folder and the file name of a target path.
void split_target(const std::string& target, std::string* dir, std::string* base) {
    size_t slash = target.rfind('/');
    *dir = slash == std::string::npos ? "." : target.substr(0, slash == 0 ? 1 : slash);
    *base = slash == std::string::npos ? target : target.substr(slash + 1);
}

// The random part mkstemp puts in place of "XXXXXX".
constexpr size_t kRandomPart = 6;

bool mkstemp_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// The mark that only this writer's working copies carry between the target's
// name and the random part: a name a user gives a file of their own (a
// ".core.conf.backup") is never taken for one.
constexpr const char* kWorkingMark = ".tcw-";

std::string working_copy_name(const std::string& base) {
    return "." + working_name_start(base) + kWorkingMark + std::string(kRandomPart, 'X');
}

void sweep_working_copies(const std::string& target, long min_age) {
    std::string dir, base;
    split_target(target, &dir, &base);
    const std::string head = "." + working_name_start(base) + kWorkingMark;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    const time_t before = ::time(nullptr) - min_age;
    int dfd = ::dirfd(d);
    while (struct dirent* e = ::readdir(d)) {
        std::string name(e->d_name);
        if (name.size() != head.size() + kRandomPart || name.compare(0, head.size(), head) != 0) continue;
        bool random = true;
        for (size_t i = head.size(); i < name.size(); ++i) random = random && mkstemp_char(name[i]);
        struct stat st;
        if (!random || ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_mtime > before) {
            continue;
        }
        ::unlinkat(dfd, name.c_str(), 0);
    }
    ::closedir(d);
}

// Writes `data` into a new owner-only file beside `target` and moves it into
// place, so the target is always either the old or the new file, whole.
// With `no_clobber` a target that exists meanwhile is kept as it is.
// Returns 0 or an errno value. Runs without the GIL.
int atomic_write(const std::string& target, const std::string& data, bool no_clobber, mode_t mode) {
    std::string dir, base;
    split_target(target, &dir, &base);
    std::string tmpl = dir + "/" + working_copy_name(base);
    std::vector<char> tmp(tmpl.begin(), tmpl.end());
    tmp.push_back('\0');
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) return errno;
    auto fail = [&](int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.data());
        return err;
    };
    // the descriptor stays open for writing whatever the mode says
    if (::fchmod(fd, mode & 0600) != 0) return fail(errno);
    if (int err = write_fully(fd, data.data(), data.size())) return fail(err);
    if (::fsync(fd) != 0) return fail(errno);
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) return fail(errno);
    if (no_clobber) {
        if (::link(tmp.data(), target.c_str()) == 0 || errno == EEXIST) {
            ::unlink(tmp.data());
            return 0;
        }
        // file systems without hard links: a plain move, unless the target
        // appeared meanwhile
        struct stat st;
        if (::stat(target.c_str(), &st) == 0) {
            ::unlink(tmp.data());
            return 0;
        }
    }
    struct stat old;
    if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) keep_owner(tmp.data(), old);
    if (::rename(tmp.data(), target.c_str()) != 0) return fail(errno);
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dfd >= 0) {
        ::fsync(dfd);  // best effort: the rename reaches the disk
        ::close(dfd);
    }
    return 0;
}

namespace {
// The descriptor of a regular file (never waited on) with *st filled
// in; or -1 with *err = 0 when the path names a pipe, socket or device, or
// *err an errno value (EISDIR for a folder). Runs without the GIL.
int open_regular(const std::string& path, struct stat* st, int* err) {
    *err = 0;
    if (::stat(path.c_str(), st) != 0) {
        *err = errno;
        return -1;
    }
    if (S_ISDIR(st->st_mode)) {
        *err = EISDIR;
        return -1;
    }
    if (!S_ISREG(st->st_mode)) return -1;  // never opened: opening a device may act on it
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        // replaced meanwhile by a socket (ENXIO) or a device without a driver
        if (errno != ENXIO && errno != ENODEV) *err = errno;
        return -1;
    }
    if (::fstat(fd, st) != 0) {
        *err = errno;
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st->st_mode)) {  // replaced meanwhile by something else
        *err = S_ISDIR(st->st_mode) ? EISDIR : 0;
        ::close(fd);
        return -1;
    }
    // A regular file can still be a pipe at heart (/proc/kmsg, a trace pipe):
    // its reads wait for data. poll finds a file on a disk always ready, and
    // such a file not ready while nothing waits in it; it is then taken as a
    // pipe. O_NONBLOCK stays, so one that runs dry once read ends its reads
    // with EAGAIN instead of holding its reader.
    struct pollfd ready = {fd, POLLIN, 0};
    if (::poll(&ready, 1, 0) == 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads the rest of `fd` into *out, at most `bound` + 1 bytes (one more than
// the bound tells that the file holds more). Returns 0 or an errno value.
// Runs without the GIL.
int read_bounded(int fd, long long size_hint, long long bound, std::string* out) {
    size_t limit = static_cast<size_t>(bound) + 1, have = 0;
    out->resize(static_cast<size_t>(std::min(std::max(size_hint, 0LL), bound)) + 1);
    while (true) {
        size_t got = 0;
        int err = read_fully(fd, out->data() + have, out->size() - have, &got);
        have += got;
        if (err) return err;
        if (have < out->size() || have >= limit) break;  // the end of the file, or past the bound
        out->resize(std::min(out->size() * 2, limit));
    }
    out->resize(have);
    return 0;
}

[[noreturn]] void raise_too_large(py::handle path, long long bound) {
    std::string text = "File too large to read whole (more than " + std::to_string(bound) + " bytes)";
    raise_object(lookup("builtins", "OSError")(EFBIG, text, path));
}

// The whole content of the regular file at `path` within `bound`; false for
// a pipe, socket or device that `if_special` skips.
bool read_whole(py::handle path, long long bound, IfSpecial if_special, std::string* out) {
    struct stat st;
    int fd = open_regular_fd(path, &st, if_special);
    if (fd < 0) return false;
    long long size = static_cast<long long>(st.st_size);
    int err = 0;
    if (size <= bound) err = without_gil([&] { return read_bounded(fd, size, bound, out); });
    ::close(fd);
    if (err) raise_errno(err, path);
    if (size > bound || static_cast<long long>(out->size()) > bound) raise_too_large(path, bound);
    return true;
}
}  // namespace

[[noreturn]] void raise_not_regular(py::handle path) {
    raise_object(lookup("builtins", "OSError")(EINVAL, "Not a regular file", path));
}

int open_regular_fd(py::handle path, struct stat* st, IfSpecial if_special) {
    std::string p = fs_encode(path);
    int err = 0;
    int fd = without_gil([&] { return open_regular(p, st, &err); });
    if (fd < 0 && err) raise_errno(err, path);
    if (fd < 0 && if_special == IfSpecial::refuse) raise_not_regular(path);
    return fd;
}

py::object open_regular_file(py::handle path, const char* mode, IfSpecial if_special, const char* encoding) {
    struct stat st;
    int fd = open_regular_fd(path, &st, if_special);
    if (fd < 0) return py::none();
    try {
        py::object open = lookup("io", "open");
        return encoding ? open(fd, mode, py::arg("encoding") = encoding) : open(fd, mode);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

py::object read_regular_text_file(py::handle path, const char* encoding, long long bound) {
    std::string data;
    read_whole(path, bound, IfSpecial::refuse, &data);
    return decode_as_text_file(std::move(data), encoding);
}

py::object decode_as_text_file(std::string data, const char* encoding) {
    // decoded as a file opened in text mode decodes (line ends, the locale's encoding)
    py::object raw = lookup("io", "BytesIO")(py::bytes(data));
    std::string().swap(data);
    py::object wrapper = lookup("io", "TextIOWrapper");
    py::object text = encoding ? wrapper(raw, py::arg("encoding") = encoding) : wrapper(raw);
    py::object content;
    try {
        content = text.attr("read")();
    } catch (py::error_already_set&) {
        text.attr("close")();
        throw;
    }
    text.attr("close")();
    return content;
}

py::bytes read_regular_bytes(py::handle path, long long bound) {
    std::string data;
    read_whole(path, bound, IfSpecial::refuse, &data);
    return py::bytes(data);
}

py::object read_regular_file(py::handle path, long long bound) {
    std::string data;
    if (!read_whole(path, bound, IfSpecial::skip, &data)) return py::none();
    return py::bytes(data);
}

void warn_not_regular(py::handle logger, py::handle path) {
    log(logger, "warning",
        py::str("Skipped {}: not a regular file (a pipe, socket or device)").format(path));
}

ReadFile::ReadFile(py::handle path, long long limit) : path_(py::reinterpret_borrow<py::object>(path)) {
    struct stat st;
    fd_ = open_regular_fd(path, &st, IfSpecial::skip);
    if (fd_ < 0) return;
    left_ = limit >= 0 ? limit : static_cast<long long>(st.st_size);
}

ReadFile::~ReadFile() {
    if (fd_ >= 0) ::close(fd_);
}

py::bytes ReadFile::read(size_t n) {
    if (fd_ < 0 || left_ <= 0) return py::bytes();
    if (static_cast<unsigned long long>(left_) < n) n = static_cast<size_t>(left_);
    PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (!b) throw py::error_already_set();
    char* dst = PyBytes_AS_STRING(b);
    size_t got = 0;
    int err = without_gil([&] { return read_fully(fd_, dst, n, &got); });
    if (err) {
        Py_DECREF(b);
        raise_errno(err, path_);
    }
    left_ -= static_cast<long long>(got);
    if (got < n) left_ = 0;  // the end of the file came first
    if (got != n && _PyBytes_Resize(&b, static_cast<Py_ssize_t>(got)) != 0) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(b);
}

HeldFile::HeldFile(py::handle path, long long bound) {
    struct stat st;
    fd_ = open_regular_fd(path, &st, IfSpecial::refuse);
    if (static_cast<long long>(st.st_size) > bound) {
        ::close(fd_);
        fd_ = -1;
        raise_too_large(path, bound);
    }
}

HeldFile::~HeldFile() {
    if (fd_ >= 0) ::close(fd_);
}

py::str HeldFile::path() const { return py::str("/proc/self/fd/" + std::to_string(fd_)); }

int read_fully(int fd, char* dst, size_t n, size_t* got, long long offset) {
    *got = 0;
    while (*got < n) {
        off_t at = static_cast<off_t>(offset + static_cast<long long>(*got));
        ssize_t r = offset < 0 ? ::read(fd, dst + *got, n - *got) : ::pread(fd, dst + *got, n - *got, at);
        if (r < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (r == 0) break;
        *got += static_cast<size_t>(r);
    }
    return 0;
}

int write_fully(int fd, const char* data, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, data + done, std::min(n - done, size_t{1} << 30));
        if (w < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        done += static_cast<size_t>(w);
    }
    return 0;
}

int open_folder_fd(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

int open_lock_fd(const std::string& path) {
    // a link at the lock file's name would make the lock elsewhere
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
}

int open_append_fd(const std::string& path, bool create) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | (create ? O_CREAT : 0) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                    0666);
    if (fd < 0) {
        // swapped meanwhile for a link (ELOOP), a socket or a pipe nobody reads (ENXIO)
        if (errno == ELOOP || errno == ENXIO) errno = EINVAL;
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return -1;
    }
    return fd;
}

py::object open_append_file(py::handle path, py::handle encoding, py::handle errors) {
    std::string p = fs_encode(path);
    int err = 0;
    int fd = without_gil([&] {
        int opened = open_append_fd(p);
        if (opened < 0) err = errno;
        return opened;
    });
    if (err == EINVAL) raise_not_regular(path);
    if (fd < 0) raise_errno(err, path);
    py::object raw;
    try {
        raw = lookup("io", "FileIO")(fd, "a");
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        ::close(fd);
        throw;
    }
    // the file object owns the descriptor from here
    try {
        return lookup("io", "TextIOWrapper")(lookup("io", "BufferedWriter")(raw), py::arg("encoding") = encoding,
                                             py::arg("errors") = errors);
    } catch (py::error_already_set&) {
        raw.attr("close")();
        throw;
    }
}

}  // namespace tc
