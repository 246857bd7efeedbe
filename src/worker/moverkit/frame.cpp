// FileTransferHandler: the frame every transfer handler shares (constructor,
// progress report, local target path, object-storage client).
#include "moverkit.hpp"

#include "cloudcalls.hpp"

namespace moverkit {
namespace {

// The order of the assignments matters, because the last step calls the concrete class's
// convert_source_paths_to_target_paths, which reads the source list, the target folder and the cut
// from self. A field that a subclass sets after this constructor returns is not there yet during
// that conversion.
void handler_init(py::handle self, py::handle source_path_list, py::handle target_dir_path,
                  py::handle on_file_package_transferred, py::handle source_path_to_cut,
                  py::handle skip_unmodified_files) {
    self.attr("logger") = tc::logger("CORE");
    self.attr("basesettings") = tc::lookup("tarvenacore.basesettings", "basesettings_glbl");
    // Local sources and their cut, and a local target folder, take the one
    // home-folder rule; a worker's or a bucket's paths are kept as written
    // ("~" there is the worker's own home). The list given is kept as it is
    // unless one of its paths is expanded.
    bool local_source = tc::truthy(tc::attr(self, "_local_source"));
    py::object sources = py::reinterpret_borrow<py::object>(source_path_list);
    if (local_source) {
        py::list expanded;
        bool changed = false;
        for (py::handle entry : py::reinterpret_borrow<py::iterable>(source_path_list)) {
            py::object path = tc::expand_home(entry);
            // The test is on identity, not equality: an entry counts as expanded as soon as
            // expand_home hands back a different object. One such entry is enough to make the new
            // list replace the given one.
            changed = changed || !path.is(entry);
            expanded.append(path);
        }
        if (changed) sources = expanded;
    }
    self.attr("source_path_list") = sources;
    self.attr("target_dir_path") =
        tc::truthy(tc::attr(self, "_local_target")) ? tc::expand_home(target_dir_path)
                                                   : py::reinterpret_borrow<py::object>(target_dir_path);
    self.attr("on_file_package_transferred") = on_file_package_transferred;
    self.attr("source_path_to_cut") =
        local_source ? tc::expand_home(source_path_to_cut) : py::reinterpret_borrow<py::object>(source_path_to_cut);
    self.attr("skip_unmodified_files") = skip_unmodified_files;
    // None means "not loaded yet". The load steps replace both through load_into, and a transfer
    // that compares files, such as the download with skip_unmodified_files set, asserts that they
    // are no longer None.
    self.attr("source_file_status_list") = py::none();
    self.attr("target_file_status_list") = py::none();
    // The concrete class's conversion, which reads only the fields set above.
    self.attr("target_path_list") = self.attr("convert_source_paths_to_target_paths")();
}


// Without a callback the report is dropped silently. An exception raised by the callback is not
// caught here, so it travels back into the code that reported the package.
void send_file_transfer_info(py::handle self, py::handle file_path, py::handle transferred_length) {
    py::object callback = tc::attr(self, "on_file_package_transferred");
    if (!callback.is_none()) callback(file_path, transferred_length);
}

// Lexical normal form of a POSIX path (".", ".." and repeated "/" folded).
std::string normalise(const std::string& p) {
    bool absolute = !p.empty() && p[0] == '/';
    std::vector<std::string> parts;
    size_t i = 0;
    // The bound is <= so that the piece after the last slash is handled as well. For "a/" that
    // piece is empty and is dropped, and an empty path yields one empty piece and ends as ".".
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string part = p.substr(i, j - i);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            // A ".." removes the folder before it. With nothing left to remove, a relative path
            // keeps it and an absolute one drops it: "a/../../b" becomes "../b", while "/../b"
            // becomes "/b".
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!absolute) parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out = absolute ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += "/";
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

// Compares text only, so both arguments must already have been through normalise. That also
// guarantees a non-empty path, which the look at path[0] relies on.
bool inside(const std::string& folder, const std::string& path) {
    // The current folder has no prefix to compare with, so a path is refused if it climbs or is
    // absolute: "a/b" and "..a" pass, "..", "../a" and "/a" do not.
    if (folder == ".") return path != ".." && path.rfind("../", 0) != 0 && path[0] != '/';
    if (path == folder) return true;
    // The added slash stops a sibling with a longer name from matching: for the folder "/data/in",
    // "/data/in/a" passes but "/data/input" does not. The root already ends in a slash, and a
    // second one would match no normalised path.
    std::string prefix = folder == "/" ? folder : folder + "/";
    return path.rfind(prefix, 0) == 0;
}

// Cuts node_path_to_cut out of the worker path, joins the remainder to the folder, and refuses the
// outcome if it lies elsewhere. With "/srv/out/a/b.txt", the cut "/srv/out" and the folder
// "/home/in", the remainder is "a/b.txt" and the answer "/home/in/a/b.txt".
py::object generate_path_for_local(py::handle node_path, py::handle client_path, py::handle node_path_to_cut) {
    std::string rest = cut_text(utf8(node_path), node_path_to_cut, false);
    // A remainder that still began with a slash would count as absolute in the join and replace
    // the folder. Just one slash is taken off, so "//x" stays absolute as "/x" and is left for the
    // check below to judge.
    if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    if (is_windows()) {
        for (char& c : rest) {
            if (c == '/') c = '\\';
        }
        py::object ntpath = tc::module("ntpath");
        py::object joined = ntpath.attr("join")(client_path, from_utf8(rest));
        // normcase folds letter case and slash direction, so the comparison treats "C:/In" and
        // "c:\in" as the same folder. The folded forms serve the comparison alone; the caller gets
        // the joined path as it was built.
        py::object folder = ntpath.attr("normcase")(ntpath.attr("normpath")(client_path));
        py::object norm = ntpath.attr("normcase")(ntpath.attr("normpath")(joined));
        py::object common = py::none();
        try {
            common = ntpath.attr("commonpath")(py::make_tuple(folder, norm));
        } catch (py::error_already_set& e) {
            // commonpath raises ValueError when the two paths are on different drives or when one
            // is absolute and the other relative. Having no common path then counts as being
            // outside the folder; other errors pass through.
            if (!e.matches(PyExc_ValueError)) throw;
        }
        if (common.is_none() || !common.equal(folder)) {
            tc::raise(PyExc_ValueError, py::str("Path leaves the target folder {}: {}").format(client_path, node_path));
        }
        return joined;
    }
    std::string folder = utf8(client_path);
    std::string joined = posix_join(folder, rest);
    // The check runs on the normalised forms, but the path is returned as joined. For the folder
    // "/in", the remainder "../x" normalises to "/x" and is refused, while "a/../b" passes and
    // comes back as "/in/a/../b". An empty folder is checked as the current one.
    if (!inside(normalise(folder.empty() ? "." : folder), normalise(joined))) {
        tc::raise(PyExc_ValueError, py::str("Path leaves the target folder {}: {}").format(client_path, node_path));
    }
    return from_utf8(joined);
}

// The settings are read on each call, so a changed proxy or certificate setting reaches the next
// client but not one already created.
py::object create_s3_client(py::handle self, py::handle conn_conf) {
    py::object settings = tc::attr(self, "basesettings");
    py::object session = tc::aws_key_session(conn_conf.attr("aws_access_key_id"),
                                             conn_conf.attr("aws_secret_access_key"), py::none());
    // The setting says "bypass" and the client argument says "verify", hence the negation.
    bool verify = !tc::truthy(settings.attr("network__bypass_ssl_verification"));
    py::object config = py::none();
    if (tc::truthy(settings.attr("proxy_enabled"))) {
        // The pair is taken by position, first the http proxy and then the https one.
        auto [http, https] = tc::unpack2(settings.attr("get_proxy_conf_tuple")());
        py::dict proxies;
        proxies["http"] = http;
        proxies["https"] = https;
        config = tc::module("botocore.config").attr("Config")(py::arg("proxies") = proxies);
    }
    py::dict kw;
    kw["region_name"] = conn_conf.attr("aws_region");
    kw["config"] = config;
    kw["verify"] = py::bool_(verify);
    return tc::aws_client(session, "s3", kw);
}

}  // namespace

void register_frame(py::module_& m) {
    tc::ClassBuilder c(m, "FileTransferHandler", py::tuple(), tc::abc_meta());
    c.doc("The strategy of one file transfer: target paths, source and target listings, the transfer "
          "itself and progress reports. Built and driven by the file transfer manager.");
    // These two are class attributes because handler_init reads them while the object is still
    // being built. A subclass overrides them in its own registration, as the download handler does
    // with _local_target.
    c.attr("_local_target", py::bool_(false));
    c.attr("_local_source", py::bool_(false));
    // The order here must match the parameters of handler_init, and also the positional call in
    // worker_handler_init, which passes all five on without names.
    c.init({{"source_path_list", tc::List},
            {"target_dir_path", tc::Str},
            tc::opt("on_file_package_transferred"),
            tc::opt("source_path_to_cut", tc::Str),
            {"skip_unmodified_files", py::bool_(true)}},
           handler_init, "Keeps the transfer's parameters and computes the target paths.");
    c.abstract_method("convert_source_paths_to_target_paths", {}, tc::answer_none<1>,
                      "One target path per source path, in order.");
    c.abstract_method("load_source_file_status", {}, tc::answer_none<1>, "Lists the sources; gives the loader's OPResult.");
    c.abstract_method("load_target_file_status", {}, tc::answer_none<1>, "Lists the targets; gives the loader's OPResult.");
    c.abstract_method("transfer", {}, tc::answer_none<1>, "Moves the files; a failure is raised.");
    // The helper report calls this method through the object, so a handler's progress passes
    // through whatever its class defines under this name.
    c.method("_send_file_transfer_info", {{"file_path", tc::Str}, {"transferred_length", tc::Int}},
             send_file_transfer_info, "Reports one transferred package to the progress callback, when set.");
    // The parameter names are part of the contract: the download handler passes client_path and
    // node_path_to_cut by keyword, so a rename here has to be made there too.
    c.staticmethod("_generate_path_for_local",
                   {{"node_path", tc::Str}, {"client_path", tc::Str}, tc::opt("node_path_to_cut", tc::Str)},
                   generate_path_for_local,
                   "The local path of a worker path or object key under the local folder `client_path`; "
                   "a path that would leave the folder is refused with ValueError.");
    c.method("_create_s3_client", {"conn_conf"}, create_s3_client,
             "An S3 client for the account of `conn_conf`, with the proxy and certificate settings.");
    c.build();
}

}  // namespace moverkit
