// Small services shared by the handlers: names of this module and its
// collaborators, text and path work, the load step and progress reports.
#include "moverkit.hpp"

#include "transfers.hpp"

#include <sys/stat.h>

namespace moverkit {

py::object own(const char* name) { return tc::lookup("tarvenacore.moverkit", name); }

py::object footer_key(const char* name) { return tc::lookup("tarvenacore.socketwire", "APIFooter").attr(name); }

py::object api(const char* name) { return tc::lookup("tarvenacore.api_def", name); }

void debug(py::handle self, py::handle msg) { tc::log(tc::attr(self, "logger"), "debug", msg); }

bool is_windows() { return tc::truthy(tc::lookup("tarvenacore.util", "OSHelper").attr("is_windows")()); }

// An absolute rest replaces the folder, as in Python's posixpath.join. Otherwise one slash is
// added where needed: "in" and "a" give "in/a", "in/" and "a" give the same, and an empty folder
// gives just "a".
std::string posix_join(const std::string& folder, const std::string& rest) {
    if (!rest.empty() && rest[0] == '/') return rest;
    if (folder.empty() || folder.back() == '/') return folder + rest;
    return folder + "/" + rest;
}

py::object path_join(py::handle folder, py::handle rest) {
    if (is_windows()) return tc::module("ntpath").attr("join")(folder, rest);
    return from_utf8(posix_join(utf8(folder), utf8(rest)));
}

std::string utf8(py::handle s) { return tc::name_bytes(s); }

// With surrogatepass, encoded lone surrogates decode to themselves instead of raising. The decoder
// returns a new reference, which reinterpret_steal takes over without counting it again.
py::str from_utf8(const std::string& s) {
    PyObject* u = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!u) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(u);
}

// Removes the text wherever it occurs, not just at the start, and stops after the first hit unless
// all is set. Cutting "a/" from "a/b/a/c" gives "b/a/c" for the first hit and "b/c" for all.
std::string cut_text(const std::string& s, py::handle cut, bool all) {
    if (cut.is_none()) return s;
    std::string c = utf8(cut);
    // An empty cut would be found at every position without moving forward, so the loop would
    // never end with all set.
    if (c.empty()) return s;
    std::string out;
    size_t from = 0;
    for (;;) {
        size_t at = s.find(c, from);
        if (at == std::string::npos) break;
        out.append(s, from, at - from);
        from = at + c.size();
        if (!all) break;
    }
    // Adds what follows the last hit, or the whole text when there was none.
    out.append(s, from, std::string::npos);
    return out;
}

// The list is stored even when the result reports a failure, so callers must look at the returned
// result before they rely on the attribute.
py::object load_into(py::handle self, py::object loader, py::handle path_list, const char* status_attr) {
    auto [result, statuses] = tc::unpack2(loader.attr("load")(path_list));
    self.attr(status_attr) = statuses;
    return result;
}

void report(py::handle self, py::handle path, py::handle length) {
    tc::attr(self, "_send_file_transfer_info")(path, length);
}

void ensure_parent_folder(py::handle path) {
    py::object os_path = tc::module("os.path");
    py::object folder = os_path.attr("dirname")(path);
    // A bare file name has no folder part, and makedirs raises on an empty path.
    if (py::len(folder) == 0) return;
    struct stat st;
    if (tc::stat_path(tc::fs_encode(folder), &st) && S_ISDIR(st.st_mode)) return;
    // exist_ok covers a folder that appears between the check above and this call. If a regular
    // file has that name, makedirs still raises.
    tc::module("os").attr("makedirs")(folder, py::arg("exist_ok") = true);
}

// The configurations go between the client and the frame's own parameters, so the constructor
// function registered with this list must take them in that place. With no configurations the list
// fits worker_handler_init.
std::vector<tc::Param> worker_handler_params(std::initializer_list<const char*> confs) {
    std::vector<tc::Param> out{"socketline"};
    for (const char* conf : confs) out.emplace_back(conf);
    out.insert(out.end(), {{"source_path_list", tc::List},
                           {"target_dir_path", tc::Str},
                           tc::opt("on_file_package_transferred"),
                           tc::opt("source_path_to_cut", tc::Str),
                           {"skip_unmodified_files", py::bool_(true)}});
    return out;
}

void worker_handler_init(py::handle self, py::handle socketline, py::handle source_path_list,
                         py::handle target_dir_path, py::handle on_file_package_transferred,
                         py::handle source_path_to_cut, py::handle skip_unmodified_files) {
    own("FileTransferHandler")
        .attr("__init__")(self, source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
                          skip_unmodified_files);
    // Set after the frame's constructor has already computed the target paths, so a path
    // conversion cannot use the client.
    self.attr("socketline") = socketline;
}

}  // namespace moverkit
