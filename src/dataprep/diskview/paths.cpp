// File status listings and the small path operations of LocalFile.
//
// The recursive walk (the package's shared folder walk) runs in C++ over byte
// paths with the GIL released; the FileStatus records are built afterwards.
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "diskview.hpp"
#include "walk.hpp"

namespace diskview {

namespace {

// Looks only at what follows the last '/'. A path ending in '/' has an empty last component and is
// not hidden: for "a/.git/" start is 7, equal to size(), so path[start] is not read. "." and ".."
// count as hidden.
bool last_component_hidden(const std::string& path) {
    size_t slash = path.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    return start < path.size() && path[start] == '.';
}

bool ends_with(const std::string& s, const std::string& suffix) {
    // The size test must come first: with a longer suffix the unsigned subtraction would wrap to a
    // huge position and compare would throw.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// One found path in plain C++ values, so it can be made without the GIL. A missing path holds size
// -1 and epoch -1.0, but later code tests the flag, not those values.
struct Entry {
    std::string path;
    int64_t size;
    double epoch;
    bool missing;
};

// One listing over the shared folder walk. Runs without the GIL.
class Walk : public tc::FolderWalk {
public:
    std::vector<std::string> ignored_suffixes;
    bool skip_hidden_folders = true;
    bool recursive = false;
    bool exclude_hidden = false;
    std::vector<Entry> out;

    // Entry point of a listing: a file is recorded directly, a folder is walked if enters() admits
    // it. A top-level folder that is refused adds no entry at all, unlike a missing path, which
    // adds one.
    void path(const std::string& p, bool top) {
        struct stat st;
        // A NUL byte would end the C string early and make stat look at another, shorter path, so
        // such a path counts as missing. So does one that stat fails on for whatever reason, lack
        // of permission included.
        if (p.find('\0') != std::string::npos || ::stat(p.c_str(), &st) != 0) {
            out.push_back({p, -1, -1.0, true});
            return;
        }
        if (!S_ISDIR(st.st_mode)) return file(p, st);
        if (enters(p, st, top)) walk(p, 0);
    }

private:
    // Answers true only for a folder that enters() admits; files are recorded here and answered
    // with false.
    bool visit(const tc::FolderEntry& e, int) override {
        if (!e.found) {
            out.push_back({e.path, -1, -1.0, true});
            return false;
        }
        if (S_ISDIR(e.st.st_mode)) return enters(e.path, e.st, false);
        file(e.path, e.st);
        return false;
    }

    // Whether a folder is listed: the top-level one, or any when recursive;
    // never a hidden one, nor one already on the walk path (a cycle of links).
    bool enters(const std::string& p, const struct stat& st, bool top) const {
        // Without recursive, the files directly in the top-level folder are still listed, because
        // visit() records them itself; only its subfolders are refused here.
        if (!recursive && !top) return false;
        if (skip_hidden_folders && last_component_hidden(p)) return false;
        return !on_walk_path(st);
    }

    void failed(const std::string& p, int err) override {
        if (err == ENAMETOOLONG) {
            out.push_back({p, -1, -1.0, true});  // cannot be reached by its path: missing
        } else {
            // Unlike an overlong path, this error fails the whole listing: get_file_status raises
            // it and drops the entries gathered so far.
            stop(p, err);
        }
    }

    // The filters apply to a file named directly by the caller too, so an ignored one gives an
    // empty list, not a missing record. Suffixes are compared with case, against the whole path.
    void file(const std::string& p, const struct stat& st) {
        for (const auto& s : ignored_suffixes)
            if (ends_with(p, s)) return;
        if (exclude_hidden && last_component_hidden(p)) return;
        out.push_back({p, static_cast<int64_t>(st.st_size), tc::mtime_epoch(st), false});
    }
};

// Turns path bytes back into text with Python's file system encoding and error handler, so on
// POSIX a name with undecodable bytes still yields a text that encodes to the same bytes.
py::object decode_fs(const std::string& p) {
    py::object s = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(p.data(), static_cast<Py_ssize_t>(p.size())));
    if (!s) throw py::error_already_set();
    return s;
}

// Works in three phases: options and settings are read from Python, the walk fills w.out without
// the GIL, and the entries then become FileStatus records in the order found.
py::object get_file_status(py::handle file_path, py::handle recursive, py::handle is_top_level,
                           py::handle exclude_hidden, py::handle exclude_with_no_extension) {
    Walk w;
    w.recursive = tc::truthy(recursive);
    bool top = tc::truthy(is_top_level);
    w.exclude_hidden = tc::truthy(exclude_hidden);
    bool exclude_no_ext = tc::truthy(exclude_with_no_extension);
    // The settings are copied into the Walk up front because the walk itself must not touch Python
    // objects.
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
    tc::without_gil([&] {
        w.path(root, top);
    });
    if (w.error()) raise_errno(w.error(), decode_fs(w.error_path()));

    py::object has_ext;
    if (exclude_no_ext) has_ext = tc::lookup("tarvenacore.util", "FilePathUtil").attr("has_extension");
    for (const Entry& e : w.out) {
        // The top-level entry carries the caller's text unchanged.
        py::object p = e.path == root ? py::reinterpret_borrow<py::object>(file_path) : decode_fs(e.path);
        // The extension filter waits until here because has_extension is a Python call and needs
        // the GIL. Missing entries bypass it, so the caller still learns of them.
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

// An OSError while opening means a quiet false. Other failures, including those met while the
// opened file is examined, reach the outer handler, which prints a message and answers false
// unless the error must propagate.
py::object is_zip_file(py::handle file_path) {
    try {
        // The optional lets the file be opened inside the inner try and yet stay alive for the
        // archive test after it.
        std::optional<EngineFile> opened;
        try {
            opened.emplace(file_path);
        } catch (py::error_already_set& e) {
            // as zipfile.is_zipfile: a file that cannot be opened (a pipe, socket or device too) is none
            if (!e.matches(PyExc_OSError)) throw;
            return py::bool_(false);
        }
        return py::bool_(tc::is_zip_archive(opened->file));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::print_stderr(py::make_tuple(py::str("Could not detect if ") + file_path + py::str(" is a zip file")));
        return py::bool_(false);
    }
}

// Judges the text alone, without touching the disk, and with case: "a.csv" passes, "a.CSV" does
// not. None and the empty text are answered before endswith is called.
py::object can_app_open(py::handle path) {
    if (path.is_none() || tc::chars(path).length == 0) return py::bool_(false);
    py::tuple endings = py::make_tuple(".csv", coredef("APP_FILE_TYPE"), ".parquet", ".part", ".xlsx");
    return py::bool_(tc::truthy(path.attr("endswith")(endings)));
}

py::object get_full_path(py::handle file_name_or_path, py::handle parent_dir) {
    // The folder is tried first, so a file there wins over one of the same name in the working
    // folder. An absolute file name makes join drop parent_dir: "/data" and "/tmp/a.csv" give
    // "/tmp/a.csv".
    py::object joined = tc::lookup("posixpath", "join")(parent_dir, file_name_or_path);
    if (path_exists(joined)) return joined;
    if (path_exists(file_name_or_path)) return py::reinterpret_borrow<py::object>(file_name_or_path);
    tc::raise(PyExc_FileNotFoundError,
               py::str("File ") + file_name_or_path + py::str(" not found in dir ") + parent_dir);
}

void create_folder(py::handle full_path) {
    // A plain file already at the path counts as existing too: nothing is created and no error is
    // raised.
    if (!path_exists(full_path)) tc::lookup("os", "makedirs")(full_path);
}

py::object is_hidden(py::handle path) {
    // Splitting always yields at least one part, so index -1 exists even for an empty path.
    py::object last = path.attr("split")("/")[py::int_(-1)];
    return py::bool_(tc::truthy(last.attr("startswith")(".")));
}

py::object has_file_extension(py::handle path) {
    // Uses the same helper as the extension filter of get_file_status, so the two agree.
    return tc::lookup("tarvenacore.util", "FilePathUtil").attr("has_extension")(path);
}

}  // namespace

void add_path_ops(tc::ClassBuilder& b) {
    // With is_top_level true by default, a call on a folder lists its direct files even when
    // recursive is false; passing both as false lists nothing for a folder.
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
