// File status listings and the small path operations of LocalFile.
//
// The recursive walk runs in C++ over byte paths with the GIL released; the
// FileStatus records are built afterwards.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "diskview.hpp"

namespace diskview {

namespace {

// Code points of a file name as the host decodes it (UTF-8, undecodable bytes
// as U+DC80..U+DCFF).
std::u32string code_points(const std::string& s) {
    // Strict UTF-8 decoding, one sequence per turn. For bytes C3 A9 the lead gives 0xC3 & 0x1F =
    // 3, and (3 << 6) | 0x29 = 0xE9, so one code point U+00E9 is stored and i moves by 2.
    std::u32string out;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned c = p[i];
        // A length of 0 marks a byte that cannot start a sequence: a continuation byte, C0 or C1
        // (which could only begin overlong forms), or anything above F4 (beyond U+10FFFF).
        size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                  : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        // The bound on i + len must hold before the loop below reads p[i + k]; a sequence cut off
        // by the end of the name counts as undecodable.
        bool ok = len > 0 && i + len <= n;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Three bytes must encode at least U+0800 and no surrogate. Without this, real surrogate
        // sequences would be mixed up with the U+DC80..U+DCFF values that stand for undecodable
        // bytes.
        if (ok && len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok && len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ok = false;
        if (ok) {
            out.push_back(cp);
            i += len;
        } else {
            // Only bytes from 0x80 up get here, since ASCII is always accepted; 0xFF becomes
            // U+DCFF. Moving on by a single byte lets the bytes after it be tried as a new
            // sequence.
            out.push_back(0xDC00 + c);
            ++i;
        }
    }
    return out;
}

bool plain_ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Ascending code-point order of names (byte order equals it for ASCII names).
bool name_less(const std::string& a, const std::string& b) {
    // Byte order is not enough for other names: a lone byte FF decodes to U+DCFF and sorts before
    // U+E000, although the latter starts with the smaller byte EE.
    if (plain_ascii(a) && plain_ascii(b)) return a < b;
    return code_points(a) < code_points(b);
}

// Follows the rules of posixpath.join for two parts: "a" and "b" give "a/b", "a/" and "b" also
// give "a/b", and an absolute name replaces the folder.
std::string join(const std::string& folder, const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

// Looks at the text after the last slash only. A path that ends in a slash has an empty last
// component and is not hidden, so "/x/.git" is hidden but "/x/.git/" is not.
bool last_component_hidden(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    return start < path.size() && path[start] == '.';
}

bool ends_with(const std::string& s, const std::string& suffix) {
    // The size test comes first because the subtraction is unsigned and would wrap for a path
    // shorter than the suffix.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Plain C++ data, so entries can be collected without the GIL. When missing is true, size is -1
// and epoch is -1.0.
struct Entry {
    std::string path;
    int64_t size;
    double epoch;
    bool missing;
};

double epoch_of(const struct stat& st) {
    // Seconds with their fraction, computed as the host computes st_mtime.
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

// One listing. Runs without the GIL.
class Walk {
public:
    std::vector<std::string> ignored_suffixes;
    bool skip_hidden_folders = true;
    bool recursive = false;
    bool exclude_hidden = false;
    std::vector<Entry> out;
    // Once this is nonzero, the loops in folder() stop at every level and the walk unwinds.
    int error = 0;  // errno of the failure that ended the walk
    std::string error_path;

    void path(const std::string& p, bool top) {
        struct stat st;
        // c_str() would end at an embedded NUL and stat a different, shorter path, so such a path
        // is listed as missing without asking the system. Any failure of stat on the starting path
        // also gives a missing entry, not an error.
        if (p.find('\0') != std::string::npos || ::stat(p.c_str(), &st) != 0) {
            out.push_back({p, -1, -1.0, true});
            return;
        }
        visit(p, st, top);
    }

private:
    // Holds just the ancestors of the folder being read, identified by device and inode so that a
    // link's name does not matter. A folder reached through two sibling links is therefore listed
    // twice, while a link back to an ancestor is dropped.
    std::vector<std::pair<dev_t, ino_t>> on_path_;  // folders of the current walk path

    void visit(const std::string& p, const struct stat& st, bool top) {
        if (S_ISDIR(st.st_mode)) {
            folder(p, st, top);
        } else {
            file(p, st);
        }
    }

    // The filters apply to a starting path that is a file as well as to files found in folders.
    // Missing entries are added elsewhere and skip them.
    void file(const std::string& p, const struct stat& st) {
        for (const auto& s : ignored_suffixes)
            if (ends_with(p, s)) return;
        if (exclude_hidden && last_component_hidden(p)) return;
        out.push_back({p, static_cast<int64_t>(st.st_size), epoch_of(st), false});
    }

    void folder(const std::string& p, const struct stat& st, bool top) {
        // Children are visited with top false, so without recursion the starting folder lists its
        // own files and drops its subfolders. If the caller passes is_top_level as false too, a
        // folder yields nothing.
        if (!recursive && !top) return;
        if (skip_hidden_folders && last_component_hidden(p)) return;
        // A folder already on the walk path is a cycle of links: not entered again.
        for (const auto& id : on_path_)
            if (id.first == st.st_dev && id.second == st.st_ino) return;

        // O_DIRECTORY makes the open fail if something other than a folder has taken this path
        // since its status was read.
        int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 && errno == ENAMETOOLONG) {
            out.push_back({p, -1, -1.0, true});  // cannot be reached by its path: missing
            return;
        }
        if (fd < 0) return fail(p);
        // On success the DIR owns fd and closedir closes it; on failure fd still belongs to this
        // function and is closed here.
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return fail(p);
        }
        std::vector<std::string> names;
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it must be zero before the loop.
        errno = 0;
        while (struct dirent* d = ::readdir(dir)) {
            const char* n = d->d_name;
            if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
            names.emplace_back(n);
        }
        if (errno != 0) {
            // closedir may change errno, which fail() reads, so the value is kept across the call.
            int err = errno;
            ::closedir(dir);
            errno = err;
            return fail(p);
        }
        std::sort(names.begin(), names.end(), name_less);
        // Status of every entry while the folder is open, then the walk in name order.
        std::vector<struct stat> stats(names.size());
        std::vector<char> found(names.size());
        // This descriptor belongs to dir and must be used before closedir. Flags of 0 make fstatat
        // follow links, so a dangling link counts as not found. Closing the folder before
        // descending means a deep walk does not hold one open descriptor per level.
        int dfd = ::dirfd(dir);
        for (size_t i = 0; i < names.size(); ++i)
            found[i] = ::fstatat(dfd, names[i].c_str(), &stats[i], 0) == 0;
        ::closedir(dir);

        on_path_.emplace_back(st.st_dev, st.st_ino);
        for (size_t i = 0; i < names.size() && !error; ++i) {
            // PATH_MAX counts the terminating NUL and size() does not, hence the >= below: with a
            // limit of 4096, a path of 4095 bytes is still visited.
            std::string child = join(p, names[i]);
            // An entry whose path is longer than the system accepts cannot be
            // opened by that path: it is listed as missing, and not entered.
            if (!found[i] || child.size() >= PATH_MAX) {
                out.push_back({child, -1, -1.0, true});
            } else {
                visit(child, stats[i], false);
            }
        }
        // The loop above has no return, so each push is matched by this pop even when a child has
        // failed.
        on_path_.pop_back();
    }

    void fail(const std::string& p) {
        // EIO stands in for an errno of 0, because a zero error would read as success and the walk
        // would go on.
        error = errno ? errno : EIO;
        error_path = p;
    }
};

py::object decode_fs(const std::string& p) {
    py::object s = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(p.data(), static_cast<Py_ssize_t>(p.size())));
    // A null result means Python has already set an exception, which error_already_set picks up.
    // The GIL must be held here.
    if (!s) throw py::error_already_set();
    return s;
}

py::object get_file_status(py::handle file_path, py::handle recursive, py::handle is_top_level,
                           py::handle exclude_hidden, py::handle exclude_with_no_extension) {
    // All settings are copied from Python objects into the Walk first, since nothing in the walk
    // may touch Python once the GIL is released.
    Walk w;
    w.recursive = tc::truthy(recursive);
    bool top = tc::truthy(is_top_level);
    w.exclude_hidden = tc::truthy(exclude_hidden);
    bool exclude_no_ext = tc::truthy(exclude_with_no_extension);
    for (py::handle s : coredef("SYNC_IGNORED_FILE_TYPES")) w.ignored_suffixes.push_back(fs_encode(s));
    w.skip_hidden_folders = tc::truthy(coredef("SYNC_IGNORE_UNIX_HIDDEN_FILES"));
    py::object status_cls = tc::lookup("tarvenacore.api_def", "FileStatus");

    std::string root;
    bool encodable = true;
    try {
        root = fs_encode(file_path);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        encodable = false;  // names nothing on this system: a missing path
    }
    py::list out;
    if (!encodable) {
        out.append(status_cls(file_path, -1, -1.0));
        return out;
    }
    {
        // The GIL is taken back at the end of this block, before the error path is decoded or any
        // record is built.
        py::gil_scoped_release nogil;
        w.path(root, top);
    }
    if (w.error) raise_errno(w.error, decode_fs(w.error_path));

    py::object has_ext;
    if (exclude_no_ext) has_ext = tc::lookup("tarvenacore.util", "FilePathUtil").attr("has_extension");
    // An entry equals root only when the starting path itself is a file or missing, as children
    // always have a longer path. Reusing the caller's object there avoids a round trip through
    // bytes.
    for (const Entry& e : w.out) {
        // The top-level entry carries the caller's text unchanged.
        py::object p = e.path == root ? py::reinterpret_borrow<py::object>(file_path) : decode_fs(e.path);
        // Missing entries are kept whatever their extension, so the caller still learns of them.
        if (!e.missing && exclude_no_ext && !tc::truthy(has_ext(p))) continue;
        if (e.missing) {
            out.append(status_cls(p, -1, -1.0));
        } else {
            out.append(status_cls(p, py::int_(e.size), py::float_(e.epoch)));
        }
    }
    return out;
}

py::object is_cloud_file(py::handle path) {
    return py::bool_(tc::truthy(tc::lower(path).attr("startswith")("s3")));
}

py::object is_zip_file(py::handle file_path) {
    try {
        return py::bool_(tc::truthy(tc::lookup("zipfile", "is_zipfile")(file_path)));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        // Exceptions that need not propagate end as a note on stderr and the answer false, so
        // callers need no handler for an unreadable file.
        tc::print_stderr(py::make_tuple(py::str("Could not detect if ") + file_path + py::str(" is a zip file")));
        return py::bool_(false);
    }
}

py::object can_app_open(py::handle path) {
    // None has to be ruled out first, because PyUnicode_GET_LENGTH may only be applied to a str.
    if (path.is_none() || PyUnicode_GET_LENGTH(path.ptr()) == 0) return py::bool_(false);
    // str.endswith accepts a tuple and tests every ending in one call. The match is
    // case-sensitive: "a.csv" passes and "a.CSV" does not.
    py::tuple endings = py::make_tuple(".csv", coredef("APP_FILE_TYPE"), ".parquet", ".part", ".xlsx");
    return py::bool_(tc::truthy(path.attr("endswith")(endings)));
}

py::object get_full_path(py::handle file_name_or_path, py::handle parent_dir) {
    // An absolute file name makes join discard parent_dir: "/data" with "a.csv" gives
    // "/data/a.csv", but with "/tmp/a.csv" it gives "/tmp/a.csv". The folder is tried before the
    // bare name, so a file there wins over one of the same name in the working folder.
    py::object joined = tc::lookup("posixpath", "join")(parent_dir, file_name_or_path);
    if (path_exists(joined)) return joined;
    if (path_exists(file_name_or_path)) return py::reinterpret_borrow<py::object>(file_name_or_path);
    tc::raise(PyExc_FileNotFoundError,
               py::str("File ") + file_name_or_path + py::str(" not found in dir ") + parent_dir);
}

void create_folder(py::handle full_path) {
    // Anything already at the path, even a plain file, makes this a no-op.
    if (!path_exists(full_path)) tc::lookup("os", "makedirs")(full_path);
}

py::object is_hidden(py::handle path) {
    // split returns at least one element even for empty text, so index -1 is always valid. A
    // trailing slash gives an empty last part and the answer false, in line with
    // last_component_hidden.
    py::object last = path.attr("split")("/")[py::int_(-1)];
    return py::bool_(tc::truthy(last.attr("startswith")(".")));
}

py::object has_file_extension(py::handle path) {
    return tc::lookup("tarvenacore.util", "FilePathUtil").attr("has_extension")(path);
}

}  // namespace

void add_path_ops(tc::ClassBuilder& b) {
    // With is_top_level defaulting to true, a call with recursive false still lists the files
    // directly inside the folder.
    b.staticmethod("get_file_status",
                   {{"file_path", tc::Str}, "recursive", tc::Param("is_top_level", py::bool_(true)),
                    tc::Param("exclude_hidden", py::bool_(false)),
                    tc::Param("exclude_with_no_extension", py::bool_(false))},
                   get_file_status,
                   "List a file, or the files below a folder, as FileStatus records in depth-first name "
                   "order. A missing path yields one record with size -1 and time -1.0.");
    b.staticmethod("is_cloud_file", {{"path", tc::Str}}, is_cloud_file,
                   "Whether the path names object storage (begins with s3, in any case).");
    b.staticmethod("is_zip_file", {{"file_path", tc::Str}}, is_zip_file,
                   "Whether the file is a ZIP archive; false for a file that cannot be read.");
    // None is accepted here, unlike in the other path operations, and can_app_open answers false
    // for it.
    b.staticmethod("can_app_open", {{"path", tc::Str.or_none()}}, can_app_open,
                   "Whether the platform's app can open the file, judged by its ending.");
    b.staticmethod("get_full_path", {{"file_name_or_path", tc::Str}, {"parent_dir", tc::Str}}, get_full_path,
                   "Resolve a file name against a folder (or the working folder); the path returned exists.");
    b.staticmethod("create_folder", {{"full_path", tc::Str}}, create_folder,
                   "Create the folder and its missing parents when nothing exists at the path.");
    b.staticmethod("_is_hidden", {{"path", tc::Str}}, is_hidden,
                   "Whether the last component of the path begins with '.'.");
    b.staticmethod("_has_file_extension", {{"path", tc::Str}}, has_file_extension,
                   "Whether the path's file name has an extension.");
}

}  // namespace diskview
