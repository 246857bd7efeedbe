#include "replace.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <utility>

#include "errors.hpp"
#include "fs.hpp"
#include "runtime.hpp"

namespace tc {

namespace {
// Makes a new entry for `target` under a working name beside it
// (".<name>.<random>.part", the name cut to leave room for the rest) with
// `make`, which returns a result >= 0 or -1 with errno set; an existing
// entry at a name is never touched, another name is drawn instead.
template <typename Make>
int make_working_entry(const std::string& target, std::string* temp, Make make) {
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string base = working_name_start(slash == std::string::npos ? target : target.substr(slash + 1));
    static const char kHex[] = "0123456789abcdef";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
        std::string suffix;
        for (unsigned char c : random) {
            suffix += kHex[c >> 4];
            suffix += kHex[c & 15];
        }
        *temp = dir + "." + base + "." + suffix + ".part";
        int made = make(temp->c_str());
        if (made >= 0 || errno != EEXIST) return made;
    }
    errno = EEXIST;
    return -1;
}
}  // namespace

int open_replacement(const std::string& target, std::string* temp) {
    // While it is written the new file is open to no one the file it replaces
    // keeps out: what a reader opens meanwhile it could read to the end, after
    // the move too. Its owner may always write it (writers that take its path
    // open it again); a new file gets the usual default.
    mode_t mode = 0666;
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = (st.st_mode & 0666) | 0600;
    return make_working_entry(target, temp, [mode](const char* path) {
        return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    });
}

int make_replacement_folder(const std::string& target, std::string* temp) {
    return make_working_entry(target, temp, [](const char* path) { return ::mkdir(path, 0700); });
}

int commit_replacement(const std::string& temp, const std::string& target, bool keep_mode) {
    struct stat st;
    // what another user of the folder put at the working name (a link to a
    // file of ours, say) is neither changed nor moved into place
    if (::lstat(temp.c_str(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return S_ISLNK(st.st_mode) ? ELOOP : EINVAL;
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        keep_owner(temp.c_str(), st);
        if (keep_mode && ::fchmodat(AT_FDCWD, temp.c_str(), st.st_mode & 07777, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno;
        }
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) return errno;
    return 0;
}

namespace {
py::object fs_decode(const std::string& path) { return lookup("os", "fsdecode")(py::bytes(path)); }

// A new working file beside `target`, open for writing: its descriptor and path.
std::pair<int, py::object> open_working_file(py::handle target) {
    std::string t = fs_encode(target), temp;
    int err = 0;
    int fd = without_gil([&] {
        int opened = open_replacement(t, &temp);
        if (opened < 0) err = errno;
        return opened;
    });
    if (fd < 0) raise_errno(err, lookup("os.path", "dirname")(target));
    try {
        return {fd, fs_decode(temp)};
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
}
}  // namespace

py::object new_replacement(py::handle target) {
    auto [fd, path] = open_working_file(target);
    ::close(fd);
    return path;
}

py::object new_replacement_folder(py::handle target) {
    std::string t = fs_encode(target), temp;
    int err = 0;
    without_gil([&] {
        if (make_replacement_folder(t, &temp) < 0) err = errno;
    });
    if (err) raise_errno(err, lookup("os.path", "dirname")(target));
    return fs_decode(temp);
}

py::tuple open_new_replacement(py::handle target) {
    auto [fd, path] = open_working_file(target);
    py::object file;
    try {
        file = lookup("os", "fdopen")(fd, "wb");
    } catch (py::error_already_set&) {
        ::close(fd);
        discard_replacement(path);
        throw;
    }
    return py::make_tuple(path, file);
}

void commit_replacement(py::handle temp, py::handle target) {
    std::string from = fs_encode(temp), to = fs_encode(target);
    int err = without_gil([&] { return commit_replacement(from, to, true); });
    if (err) raise_errno(err, target);
}

void discard_replacement(py::handle temp) {
    std::string p;
    try {
        p = fs_encode(temp);
    } catch (py::error_already_set& e) {
        if (must_propagate(e)) throw;
        return;
    }
    without_gil([&] { ::unlink(p.c_str()); });
}

void replace_file(py::handle path, py::handle content, const char* encoding, bool executable) {
    auto [temp, raw] = unpack2(open_new_replacement(path));
    try {
        if (executable) {
            int fd = raw.attr("fileno")().cast<int>();
            struct stat st;
            if (::fstat(fd, &st) != 0 || ::fchmod(fd, (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2)) != 0) {
                raise_errno(errno, path);
            }
        }
        py::object out = raw;
        if (PyUnicode_Check(content.ptr())) {
            py::object wrapper = lookup("io", "TextIOWrapper");
            out = encoding ? wrapper(raw, py::arg("encoding") = encoding) : wrapper(raw);
        }
        try {
            out.attr("write")(content);
        } catch (py::error_already_set&) {
            out.attr("close")();
            throw;
        }
        out.attr("close")();
        // an executable file keeps the mode just given, not the old file's
        std::string from = fs_encode(temp), to = fs_encode(path);
        int err = without_gil([&] { return commit_replacement(from, to, !executable); });
        if (err) raise_errno(err, path);
    } catch (py::error_already_set&) {
        discard_replacement(temp);
        throw;
    }
}

namespace {

constexpr const char* kPending = "_download_pending";

py::object pending(py::handle holder) { return py::getattr(holder, kPending, py::none()); }

void forget(py::handle holder) {
    if (py::hasattr(holder, kPending)) py::delattr(holder, kPending);
}

}  // namespace

bool holds_file_time(double seconds) {
    // time_t's bounds as doubles: -2^63 is one exactly, and every double below
    // 2^63 converts without overflow
    const double limit = std::ldexp(1.0, std::numeric_limits<time_t>::digits);
    return std::isfinite(seconds) && seconds >= -limit && seconds < limit;
}

py::object pending_target(py::handle holder) {
    py::object p = pending(holder);
    return p.is_none() ? p : py::object(p[py::int_(0)]);
}

py::object pending_temp(py::handle holder) { return pending(holder)[py::int_(1)]; }

namespace {
// Appends `n` bytes to the existing file `path` (opened as the log file is,
// never created anew: only a regular file, never through a link, never
// waiting on a pipe put at its name) and sets its times for a positive `mtime`. Returns 0 or an errno
// value (EINVAL: not a regular file); *opened tells whether the file was
// opened. Runs without the GIL.
int append_bytes(const std::string& path, const char* data, size_t n, double mtime, bool* opened) {
    int fd = open_append_fd(path, /*create=*/false);
    *opened = fd >= 0;
    if (fd < 0) return errno;
    int err = write_fully(fd, data, n);
    if (!err && mtime > 0 && !holds_file_time(mtime)) err = EOVERFLOW;
    if (!err && mtime > 0) {
        struct timespec ts[2];
        double whole = 0;
        double frac = std::modf(mtime, &whole);
        ts[0].tv_sec = static_cast<time_t>(whole);
        ts[0].tv_nsec = static_cast<long>(frac * 1e9);
        ts[1] = ts[0];
        if (::futimens(fd, ts) != 0) err = errno;
        // a file system clamps a time beyond its own range (ext4: 2446) without
        // an error: a time of another date is refused as one the platform
        // does not hold (a coarse file system rounds by up to 2 s: FAT)
        struct stat st;
        if (!err && ::fstat(fd, &st) == 0) {
            time_t kept = st.st_mtim.tv_sec, asked = ts[1].tv_sec;
            if ((kept > asked ? kept - asked : asked - kept) > 2) err = EOVERFLOW;
        }
    }
    if (::close(fd) != 0 && !err) err = errno;
    return err;
}

// Copies the local copy `target` that a download continues into the new
// file `temp`, piece by piece: `target` is opened without following a link
// (a link put in the download folder never has another file's bytes copied
// into the download) and without waiting, must be a regular file, and `temp`
// is given its permission bits. Runs without the GIL; returns 0 or an errno
// value (EINVAL: not a regular file; ELOOP: a link).
int copy_continued(const std::string& target, const std::string& temp) {
    int in = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return errno;
    struct stat st;
    int err = ::fstat(in, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
    int out = err ? -1 : open_append_fd(temp, /*create=*/false);
    if (!err && out < 0) err = errno;
    char buf[1 << 16];
    while (!err) {
        ssize_t got = ::read(in, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) err = errno;
        if (got <= 0) break;
        err = write_fully(out, buf, static_cast<size_t>(got));
    }
    if (!err && ::fchmod(out, st.st_mode & 07777) != 0) err = errno;
    ::close(in);
    if (out >= 0 && ::close(out) != 0 && !err) err = errno;
    return err;
}
}  // namespace

py::object pending_begin(py::handle holder, py::handle target, bool continue_local) {
    pending_finish(holder);
    py::object temp = new_replacement(target);
    try {
        if (continue_local) {
            std::string from = fs_encode(target), into = fs_encode(temp);
            int err = without_gil([&] { return copy_continued(from, into); });
            if (err == EINVAL) raise_not_regular(target);
            if (err) raise_errno(err, target);
        }
    } catch (py::error_already_set&) {
        discard_replacement(temp);
        throw;
    }
    py::setattr(holder, kPending, py::make_tuple(target, temp));
    return temp;
}

void pending_append(py::handle holder, const char* data, size_t n, double mtime) {
    py::object temp = pending_temp(holder);
    std::string p = fs_encode(temp);
    bool opened = false;
    int err = without_gil([&] { return append_bytes(p, data, n, mtime, &opened); });
    if (!err) return;
    if (!opened && err == EINVAL) raise_not_regular(temp);
    if (!opened) raise_errno(err, temp);
    // written in part, or its time refused: the OSError names the file received
    raise_errno(err, pending_target(holder));
}

void pending_finish(py::handle holder) {
    py::object p = pending(holder);
    if (p.is_none()) return;
    forget(holder);
    try {
        commit_replacement(p[py::int_(1)], p[py::int_(0)]);
    } catch (py::error_already_set&) {
        py::setattr(holder, kPending, p);  // dropped by the caller's clean-up
        throw;
    }
}

void pending_discard(py::handle holder) {
    py::object p = pending(holder);
    if (p.is_none()) return;
    forget(holder);
    discard_replacement(p[py::int_(1)]);
}

namespace {

bool same_or_inside(py::handle ospath, py::handle path, py::handle root) {
    py::object p = ospath.attr("normcase")(path), r = ospath.attr("normcase")(root);
    if (p.equal(r)) return true;
    py::list both;
    both.append(p);
    both.append(r);
    try {
        return ospath.attr("commonpath")(both).equal(r);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;  // different drives
        return false;
    }
}

}  // namespace

py::object make_folders_inside(py::handle root, py::handle folder) {
    py::object os = module("os"), ospath = module("os.path");
    if (!truthy(ospath.attr("isdir")(root))) os.attr("makedirs")(root, py::arg("exist_ok") = true);
    py::object real_root = ospath.attr("realpath")(root);
    if (truthy(ospath.attr("isdir")(folder))) {  // it exists: where it really is decides
        py::object real = ospath.attr("realpath")(folder);
        return same_or_inside(ospath, real, real_root) ? real : py::object(py::none());
    }
    py::object rel = ospath.attr("relpath")(ospath.attr("abspath")(folder), ospath.attr("abspath")(root));
    py::list parts = rel.attr("split")(os.attr("sep"));
    if (py::len(parts) > 0 && py::str("..").equal(parts[0])) return py::none();
    // `current` is always where the folder really is: a part that is no link
    // keeps it so by itself, and only a link is resolved (and checked), so a
    // path d folders deep costs work linear in d, not a resolution per folder
    py::object current = real_root;
    for (py::handle part : parts) {
        if (py::str(".").equal(part) || py::str("").equal(part)) continue;
        py::object next = ospath.attr("join")(current, part);
        struct stat st;
        std::string encoded = fs_encode(next);
        bool found = without_gil([&] { return ::lstat(encoded.c_str(), &st); }) == 0;
        if (!found) {
            try {
                os.attr("mkdir")(next);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_FileExistsError)) throw;  // made meanwhile: checked below
            }
            found = without_gil([&] { return ::lstat(encoded.c_str(), &st); }) == 0;
        }
        py::object real = next;
        if (found && S_ISLNK(st.st_mode)) {
            real = ospath.attr("realpath")(next);
            if (!same_or_inside(ospath, real, real_root)) return py::none();
            found = stat_path(fs_encode(real), &st);
        }
        if (!found || !S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, next.ptr());
            throw py::error_already_set();
        }
        current = real;
    }
    return current;
}

}  // namespace tc
