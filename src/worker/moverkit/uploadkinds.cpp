// The two concrete uploads: into a worker folder (NODE_PATH chunks) and,
// through the worker, into object storage (CLOUD_PATH chunks).
#include "moverkit.hpp"

namespace moverkit {
namespace {


py::object worker_load_target(py::handle self) {
    return load_into(self, own("WorkerFileStatusLoader")(tc::attr(self, "socketline")),
                     tc::attr(self, "target_path_list"), "target_file_status_list");
}

py::object worker_request(py::handle) { return api("UploadFilesRequest")(); }

py::object worker_footer_key(py::handle) { return footer_key("NODE_PATH"); }

void uploadkinds_cloud_init(py::handle self, py::handle socketline, py::handle target_conn_conf, py::handle source_path_list,
                py::handle target_dir_path, py::handle on_file_package_transferred, py::handle source_path_to_cut,
                py::handle skip_unmodified_files) {
    own("UploadFileTransferHandler")
        .attr("__init__")(self, socketline, source_path_list, target_dir_path, on_file_package_transferred,
                          source_path_to_cut, skip_unmodified_files);
    self.attr("target_conn_conf") = target_conn_conf;
}

py::object cloud_load_target(py::handle self) {
    return load_into(self, own("CloudFileStatusLoader")(tc::attr(self, "socketline"), tc::attr(self, "target_conn_conf")),
                     tc::attr(self, "target_path_list"), "target_file_status_list");
}

py::object cloud_request(py::handle self) {
    py::object conf = tc::attr(self, "target_conn_conf");
    tc::host_assert(py::isinstance(conf, tc::lookup("tarvenacore.api_base", "S3ConnConf")));
    return api("UploadFilesToCloudRequest")(py::arg("conn_conf") = conf);
}

py::object cloud_footer_key(py::handle) { return footer_key("CLOUD_PATH"); }

}  // namespace

void register_upload_kinds(py::module_& m) {
    py::object base = m.attr("UploadFileTransferHandler");
    tc::ClassBuilder w(m, "LocalToWorkerFileTransferHandler", py::make_tuple(base), tc::abc_meta());
    w.doc("Uploads local files into a folder of a worker.");
    w.method("load_target_file_status", {}, worker_load_target, "Lists the target paths on the worker.");
    w.method("create_api_request", {}, worker_request, "A new UploadFilesRequest.");
    w.method("_get_footer_key_for_target_path", {}, worker_footer_key, "\"NODE_PATH\".");
    w.build();

    tc::ClassBuilder c(m, "LocalToCloudFileTransferHandler", py::make_tuple(base), tc::abc_meta());
    c.doc("Uploads local files into object storage through a worker.");
    c.init({"socketline",
            "target_conn_conf",
            {"source_path_list", tc::List},
            {"target_dir_path", tc::Str},
            tc::opt("on_file_package_transferred"),
            tc::opt("source_path_to_cut", tc::Str),
            {"skip_unmodified_files", py::bool_(true)}},
           uploadkinds_cloud_init, "Builds the upload handler, then keeps the target storage configuration.");
    c.method("load_target_file_status", {}, cloud_load_target, "Lists the target keys in object storage.");
    c.method("create_api_request", {}, cloud_request,
             "A new UploadFilesToCloudRequest for `target_conn_conf`, which must be an S3ConnConf.");
    c.method("_get_footer_key_for_target_path", {}, cloud_footer_key, "\"CLOUD_PATH\".");
    c.build();
}

}  // namespace moverkit
