// The handlers whose data never passes through this machine: a copy within
// one worker and an upload from a worker into object storage, each one
// request that the worker carries out.
#include "moverkit.hpp"

namespace moverkit {
namespace {


void base_init(py::handle self, py::handle source_path_list, py::handle target_dir_path,
               py::handle on_file_package_transferred, py::handle source_path_to_cut, py::handle skip_unmodified_files) {
    own("FileTransferHandler")
        .attr("__init__")(self, source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
                          skip_unmodified_files);
}

// Where the worker puts one of its files (worker paths are POSIX): the cut
// removed once, one leading "/" dropped, joined under the folder.
std::string worker_target(const std::string& folder, py::handle path, py::handle cut) {
    std::string rest = cut_text(utf8(path), cut, false);
    if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    return posix_join(folder, rest);
}

// The object key the worker gives one of its files: the same, with one "/"
// between a non-empty prefix and the rest.
std::string object_target(const std::string& folder, py::handle path, py::handle cut) {
    std::string rest = cut_text(utf8(path), cut, false);
    if (!rest.empty() && rest[0] == '/') rest.erase(0, 1);
    if (!folder.empty() && folder.back() != '/' && !rest.empty()) return folder + "/" + rest;
    return folder + rest;
}

template <std::string (*Rule)(const std::string&, py::handle, py::handle)>
py::list worker_convert_paths(py::handle self) {
    py::list out;
    py::object cut = tc::attr(self, "source_path_to_cut");
    std::string folder = utf8(tc::attr(self, "target_dir_path"));
    for (py::handle entry : tc::attr(self, "source_path_list")) {
        tc::host_assert(!cut.is_none());
        out.append(from_utf8(Rule(folder, entry, cut)));
    }
    return out;
}

py::object load_worker(py::handle self, const char* paths, const char* into) {
    return load_into(self, own("WorkerFileStatusLoader")(tc::attr(self, "socketline")), self.attr(paths), into);
}

py::object worker_load_source(py::handle self) { return load_worker(self, "source_path_list", "source_file_status_list"); }

// Sends the request, logs the outcome, reports every listed source file after
// a success and raises SystemError with the worker's message otherwise.
void run_request(py::handle self, py::object request) {
    py::object result = tc::attr(self, "socketline")
                            .attr("api_get_op_result")(request, py::arg("reconnect") = true,
                                                       py::arg("auto_shutdown") = false);
    bool ok = tc::truthy(result.attr("success"));
    py::object msg = result.attr("msg");
    debug(self, py::str("Success : ") + py::str(py::bool_(ok)) + py::str(" \n Msg : ") + py::str(msg));
    if (!ok) tc::raise(PyExc_SystemError, py::str(msg));
    py::object sources = tc::attr(self, "source_file_status_list");
    tc::host_assert(!sources.is_none());
    for (py::handle entry : py::list(sources)) report(self, tc::attr(entry, "file_path"), tc::attr(entry, "file_size"));
}

// --- copy within one worker ---

void same_init(py::handle self, py::handle socketline, py::handle source_conn_conf, py::handle source_path_list,
               py::handle target_dir_path, py::handle on_file_package_transferred, py::handle source_path_to_cut,
               py::handle skip_unmodified_files) {
    base_init(self, source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
              skip_unmodified_files);
    self.attr("socketline") = socketline;
    self.attr("source_conn_conf") = source_conn_conf;
}

py::object same_load_target(py::handle self) { return load_worker(self, "target_path_list", "target_file_status_list"); }

void same_transfer(py::handle self) {
    run_request(self, api("CopyFilesRequest")(py::arg("source_path_list") = tc::attr(self, "source_path_list"),
                                              py::arg("target_dir_path") = tc::attr(self, "target_dir_path"),
                                              py::arg("source_path_to_cut") = tc::attr(self, "source_path_to_cut")));
}

// --- worker to object storage ---

void worker_cloud_init(py::handle self, py::handle socketline, py::handle target_conn_conf, py::handle source_path_list,
                py::handle target_dir_path, py::handle on_file_package_transferred, py::handle source_path_to_cut,
                py::handle skip_unmodified_files) {
    base_init(self, source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
              skip_unmodified_files);
    self.attr("socketline") = socketline;
    self.attr("target_conn_conf") = target_conn_conf;
}

py::object worker_cloud_load_target(py::handle self) {
    return load_into(self, own("CloudFileStatusLoader")(tc::attr(self, "socketline"), tc::attr(self, "target_conn_conf")),
                     tc::attr(self, "target_path_list"), "target_file_status_list");
}

void cloud_transfer(py::handle self) {
    py::object conf = tc::attr(self, "target_conn_conf");
    tc::host_assert(py::isinstance(conf, tc::lookup("tarvenacore.api_base", "S3ConnConf")));
    run_request(self, api("UploadWorkerFilesRequest")(
                          py::arg("conn_conf") = conf, py::arg("source_path_list") = tc::attr(self, "source_path_list"),
                          py::arg("target_dir_path") = tc::attr(self, "target_dir_path"),
                          py::arg("source_path_to_cut") = tc::attr(self, "source_path_to_cut")));
}

}  // namespace

void register_worker(py::module_& m) {
    py::object base = m.attr("FileTransferHandler");
    tc::ClassBuilder s(m, "WorkerToSameWorkerFileTransferHandler", py::make_tuple(base), tc::abc_meta());
    s.doc("Copies files within one worker with one CopyFiles request; the worker copies them itself.");
    s.init(worker_handler_params({"source_conn_conf"}), same_init, "Builds the frame, then keeps the client and the source configuration.");
    s.method("convert_source_paths_to_target_paths", {}, worker_convert_paths<worker_target>,
             "Where the worker puts each source path (the cut is required).");
    s.method("load_source_file_status", {}, worker_load_source, "Lists the source paths on the worker.");
    s.method("load_target_file_status", {}, same_load_target, "Lists the target paths on the worker.");
    s.method("transfer", {}, same_transfer,
             "Asks the worker to copy the source paths; a failed reply raises SystemError with the worker's message.");
    s.build();

    tc::ClassBuilder c(m, "NodeToCloudFileTransferHandler", py::make_tuple(base), tc::abc_meta());
    c.doc("Uploads worker files into object storage with one UploadWorkerFiles request; the worker uploads "
          "them itself.");
    c.init(worker_handler_params({"target_conn_conf"}), worker_cloud_init, "Builds the frame, then keeps the client and the target configuration.");
    c.method("convert_source_paths_to_target_paths", {}, worker_convert_paths<object_target>,
             "The object key of each source path (the cut is required).");
    c.method("load_source_file_status", {}, worker_load_source, "Lists the source paths on the worker.");
    c.method("load_target_file_status", {}, worker_cloud_load_target, "Lists the target keys through the worker.");
    c.method("transfer", {}, cloud_transfer,
             "Asks the worker to upload the source paths; a failed reply raises SystemError with the worker's "
             "message.");
    c.build();
}

}  // namespace moverkit
