// The views of LocalFileMetaTree (root views, home folder entry) and the small
// operations behind an entry: hidden test, size, modification time, building.
#include <sys/stat.h>

#include "diskindex.hpp"
#include "walk.hpp"

namespace diskindex {

// Rebuilds the path from its segments without asking the disk, so it also works for paths that do
// not exist. "/a//./b/" becomes "/a/b". A ".." segment is copied like a name, because dropping it
// together with its parent could change the target when that parent is a link.
std::string normal_form(const std::string& path) {
    bool absolute = !path.empty() && path[0] == '/';
    std::string out = absolute ? "/" : "";
    size_t i = 0, n = path.size();
    while (i < n) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = n;
        // An empty segment (j == i) comes from a doubled or trailing slash. It is dropped along
        // with a lone ".".
        if (j > i && !(j - i == 1 && path[i] == '.')) {
            // The root slash already ends out, so "/" followed by "a" gives "/a" and not "//a".
            if (!out.empty() && out.back() != '/') out += '/';
            out.append(path, i, j - i);
        }
        // After the last segment j is n, so i becomes n + 1 and the loop ends.
        i = j + 1;
    }
    // Only a relative path can end up empty here: "" and "./" both give ".", while "/" stays "/".
    return out.empty() ? "." : out;
}

// Decodes with Python's file system encoding and error handler, so on Unix a name with undecodable
// bytes still becomes a string that encodes back to the same bytes. The size is passed explicitly,
// and the new reference is taken over without another increment.
py::object decode_fs(const std::string& p) {
    py::object s = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeFSDefaultAndSize(p.data(), static_cast<Py_ssize_t>(p.size())));
    if (!s) throw py::error_already_set();
    return s;
}

py::object normal_text(py::handle path) { return decode_fs(normal_form(tc::fs_encode(path))); }

// The name test comes first because it needs no platform query. Only the last segment counts:
// "/home/u/.cache/" is normalised to "/home/u/.cache" and is hidden, while "/home/.cfg/a" is not
// hidden by its name.
bool is_hidden_entry(py::handle cls, py::handle path) {
    std::string p = normal_form(tc::fs_encode(path));
    size_t slash = p.rfind('/');
    // The name of "." (the current folder as a relative path) is empty.
    std::string name = slash != std::string::npos ? p.substr(slash + 1) : p == "." ? "" : p;
    // The name is empty for "/" and for ".", so the length must be checked before the first
    // character is read.
    if (!name.empty() && name[0] == '.') return true;
    if (!tc::truthy(tc::lookup("tarvenacore.util", "OSHelper").attr("is_windows")())) return false;
    // Going through cls lets a class that replaces has_hidden_attribute decide here.
    return tc::truthy(tc::attr(cls, "has_hidden_attribute")(py::str(decode_fs(p))));
}

namespace {

py::object storage_meta() { return tc::lookup("tarvenacore.api_def", "ObjectStorageMeta"); }

// os.path.join drops the prefix when the name is itself absolute. The home folder entry relies on
// this: joining its path to itself yields that path once.
py::object path_key(py::handle prefix, py::handle name) {
    return tc::lookup("os.path", "join")(prefix, name);
}

py::object create_folder_meta(py::handle name, py::handle prefix, py::handle level) {
    return storage_meta()(py::arg("key") = path_key(prefix, name), py::arg("name") = name,
                          py::arg("prefix") = prefix, py::arg("is_folder") = true, py::arg("level") = level);
}

py::object create_file_meta(py::handle name, py::handle prefix, py::handle level, py::handle size,
                            py::handle last_modified_utc) {
    return storage_meta()(py::arg("key") = path_key(prefix, name), py::arg("name") = name,
                          py::arg("prefix") = prefix, py::arg("is_folder") = false, py::arg("level") = level,
                          py::arg("size") = size, py::arg("last_modified") = last_modified_utc);
}

// Status of a path following links; false for any failure (a path that
// cannot be encoded or holds a NUL byte included).
bool status_of(py::handle path, struct stat* st) {
    std::string p;
    try {
        p = tc::fs_encode(path);
    } catch (py::error_already_set& e) {
        // Errors that must_propagate picks out still reach the caller. The others count as "no
        // status", so one odd name does not stop the caller.
        if (tc::must_propagate(e)) throw;
        return false;
    }
    return tc::stat_path(p, st);
}

// None means the status could not be read; an empty file gives 0, so callers must test for None
// and not for falsehood.
py::object get_size(py::handle full_path) {
    struct stat st;
    if (!status_of(full_path, &st)) return py::none();
    return py::int_(static_cast<long long>(st.st_size));
}

// Reads the status first and touches time_zone only if that worked. Passing the zone makes the
// result zone-aware: a time value of 0 with tzutc gives 1970-01-01 00:00 UTC.
py::object get_last_modified(py::handle self, py::handle full_path) {
    struct stat st;
    if (!status_of(full_path, &st)) return py::none();
    try {
        py::object tz = tc::attr(self, "time_zone");
        return tc::lookup("datetime", "datetime").attr("fromtimestamp")(tc::mtime_epoch(st), tz);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return py::none();  // a time the date library cannot represent
    }
}

// A static method receives no class, so LocalFileMetaTree is looked up by name and handed on for
// the attribute query.
py::object is_hidden(py::handle path) {
    return py::bool_(is_hidden_entry(tc::lookup("tarvenacore.diskindex", "LocalFileMetaTree"), path));
}

py::object has_hidden_attribute(py::handle) {
    // The file attributes of Windows are read through kernel32, which this
    // build has no access to: no attribute, not hidden.
    return py::bool_(false);
}

// fspath turns the Path object into a plain string. That string serves as both name and prefix, so
// the entry shows the full path instead of the last folder name.
py::object home_folder_tree(py::handle self) {
    py::object home = tc::lookup("os", "fspath")(tc::lookup("pathlib", "Path").attr("home")());
    return tc::attr(self, "_create_folder_meta")(home, home, 0);
}

py::object windows_root_tree(py::handle self) {
    py::list out;
    out.append(tc::attr(self, "_get_home_folder_tree")());
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        py::str drive(std::string(1, letter) + ":\\");
        if (tc::path_exists(drive)) out.append(tc::attr(self, "_create_folder_meta")(drive, "", 0));
    }
    return out;
}

py::object unix_root_tree(py::handle self) {
    py::list out;
    out.append(tc::attr(self, "_get_home_folder_tree")());
    // The entries are appended one by one, so the volumes stand beside the home folder at level 0
    // and not in a nested list.
    for (py::handle entry : tc::attr(self, "_get_tree_internal")("/Volumes", 0)) out.append(entry);
    return out;
}

// The order of the tests is the rule. A non-empty prefix wins on every platform, then the hosted
// node's home folder, then the Windows drives, and what remains gets the Unix view. None is tested
// before the length is taken, since it has no characters to count.
py::object get_tree(py::handle self, py::handle prefix) {
    if (!prefix.is_none() && tc::chars(prefix).length > 0)
        return tc::attr(self, "_get_tree_internal")(prefix, 0);
    py::object coredef = tc::lookup("tarvenacore.basekinds", "CoreDef");
    if (tc::truthy(coredef.attr("IS_HOSTFORGE")))
        return tc::attr(self, "_get_tree_internal")(coredef.attr("NODE_HOME_PATH"), 0);
    if (tc::truthy(tc::lookup("tarvenacore.util", "OSHelper").attr("is_windows")()))
        return tc::attr(self, "_get_windows_root_tree")();
    return tc::attr(self, "_get_unix_root_tree")();
}

}  // namespace

// The quoted names are also how the functions above reach each other through tc::attr, so a rename
// has to be made in both places. Functions registered with staticmethod take no self: get_size
// starts with the path, whereas get_last_modified needs self for its time zone.
void add_view_ops(tc::ClassBuilder& b) {
    b.method("get_tree", {tc::opt("prefix", tc::Str)}, get_tree,
             "The listing of the folder at prefix, or the root view when prefix is None or empty "
             "(on a cloud node: the contents of the node's home folder).");
    b.staticmethod("has_hidden_attribute", {{"filepath", tc::Str}}, has_hidden_attribute,
                   "Whether the Windows attributes of the file carry the hidden bit; false where the "
                   "Windows API is absent or the query fails.");
    b.method("_get_windows_root_tree", {}, windows_root_tree,
             "The home folder entry, then one entry per present drive A:\\ to Z:\\.");
    b.method("_get_unix_root_tree", {}, unix_root_tree,
             "The home folder entry, then the listing of /Volumes.");
    b.method("_get_home_folder_tree", {}, home_folder_tree,
             "The folder entry of the current user's home folder (name, prefix and key its path).");
    b.staticmethod("_is_hidden", {"path"}, is_hidden,
                   "Whether the entry is hidden: its name begins with '.', or on Windows it carries "
                   "the hidden attribute.");
    b.staticmethod("_get_size", {{"full_path", tc::Str}}, get_size,
                   "The size in bytes of the file (links followed), or None when it cannot be read.");
    b.method("_get_last_modified", {{"full_path", tc::Str}}, get_last_modified,
             "The modification time as a date-time in time_zone, or None when it cannot be read.");
    b.staticmethod("_create_folder_meta", {{"name", tc::Str}, {"prefix", tc::Str}, {"level", tc::Int}},
                   create_folder_meta, "A folder entry; its key is prefix and name joined.");
    b.staticmethod("_create_file_meta",
                   {{"name", tc::Str}, {"prefix", tc::Str}, {"level", tc::Int}, {"size", tc::Int},
                    "last_modified_utc"},
                   create_file_meta, "A file entry with its size and modification time.");
}

}  // namespace diskindex
