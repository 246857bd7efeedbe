// FileTransferManagerFactory: the two one-file transfers between the local
// machine and a folder on a worker, returned as managers not yet made ready.
#include "moverdesk.hpp"

namespace moverdesk {
namespace {

// A manager moving `file_path` into `target_dir_path`; the file's own folder
// is cut, so the file lands directly in the target folder. Unchanged files
// are never skipped.
py::object make(py::handle source_conf, py::handle source_node, py::handle target_conf, py::handle target_node,
                py::handle file_path, py::handle target_dir_path) {
    py::list paths;
    paths.append(file_path);
    py::object cut = tc::module("os.path").attr("dirname")(file_path);
    py::object def = own("FileTransferDef")(
        py::arg("source_conn_conf") = source_conf, py::arg("source_node") = source_node,
        py::arg("target_conn_conf") = target_conf, py::arg("target_node") = target_node,
        py::arg("source_path_list") = paths, py::arg("target_dir_path") = target_dir_path,
        py::arg("source_path_to_cut") = cut, py::arg("skip_unmodified_files") = false);
    return own("FileTransferManager")(def);
}

py::object download(py::handle file_path, py::handle target_dir_path, py::handle node) {
    return make(api_base("WorkerFileConnConf")(), node, api_base("LocalFileConnConf")(), py::none(), file_path,
                target_dir_path);
}

py::object upload(py::handle file_path, py::handle target_dir_path, py::handle node) {
    return make(api_base("LocalFileConnConf")(), py::none(), api_base("WorkerFileConnConf")(), node, file_path,
                target_dir_path);
}

}  // namespace

void register_factory(py::module_& m) {
    tc::ClassBuilder b(m, "FileTransferManagerFactory");
    b.doc("Ready-made one-file transfers between the local machine and a folder on a worker.");
    std::vector<tc::Param> params = {{"file_path", tc::Str}, {"target_dir_path", tc::Str}, "node"};
    b.staticmethod("create_download_from_worker_file_transfer_manager", params, download,
                   "A manager moving one file of the worker into a local folder.");
    b.staticmethod("create_upload_to_worker_file_transfer_manager", params, upload,
                   "A manager moving one local file into a folder on the worker.");
    b.build();
}

}  // namespace moverdesk
