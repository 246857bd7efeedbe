// The application-to-worker multi-part send and the file upload built on it.
//
// An upload: one GetFileStatusRequest (when unchanged files are skipped), the
// UploadFilesRequest that opens the send, then each new or changed file as
// chunk messages (NODE_PATH; FILE_CHUNK from the second chunk on;
// FILE_MODIFIED_EPOCH), all on one connection; the caller ends it with the
// stop message. Files are read one chunk at a time, without the GIL, straight
// into the bytes object that is sent; only regular files are sent, and no
// more of each than the size it was listed with.
#include "socketline.hpp"
#include "transfers.hpp"

namespace socketline {
namespace {

py::object start_multipart_app_to_node(py::handle self, py::handle request, py::handle reconnect,
                                       py::handle compress) {
    py::tuple got = self.attr("_api_primitive")(request, py::arg("reconnect") = reconnect,
                                                py::arg("compress") = compress,
                                                py::arg("start_multi_part_app_to_node") = true);
    py::object result = got[2];
    self.attr("_verbose_log_op_result")(result);
    return result;
}

void send_multipart_app_to_node(py::handle self, py::handle message, py::handle footer_dict, py::handle compress) {
    self.attr("_send_message")(py::arg("message") = message, py::arg("footer_dict") = footer_dict,
                               py::arg("compress") = compress);
}

void stop_multipart_app_to_node(py::handle self) {
    py::dict footer;
    footer[footer_key("STOP_MULTI_PART_APP_TO_NODE")] = py::bool_(true);
    self.attr("_send_message")(py::arg("message") = footer_key("NO_BODY"), py::arg("footer_dict") = footer);
    self.attr("disconnect")();
}

// The worker path of a local path: the one road from a local name to a worker
// path, in the client's form.
py::object generate_path_for_node(py::handle node_path, py::handle client_path, py::handle client_path_to_cut) {
    return tc::worker_path(node_path, client_path, client_path_to_cut, tc::WorkerJoin::client);
}

void send_file_in_chunks(py::handle self, py::handle client_path, py::handle path_for_node, py::handle modified_epoch,
                         py::handle file_size) {
    debug(self, py::str("Sending file ") + py::reinterpret_borrow<py::object>(client_path) + py::str(" in chunks"));
    tc::ReadFile file(client_path, file_size.is_none() ? -1 : file_size.cast<long long>());
    if (file.special()) return tc::warn_not_regular(self.attr("logger"), client_path);
    bool first = true;
    bool with_epoch = !modified_epoch.is_none() && tc::truthy(modified_epoch);
    py::object node_path_key = footer_key("NODE_PATH"), chunk_key = footer_key("FILE_CHUNK"),
               epoch_key = footer_key("FILE_MODIFIED_EPOCH");
    for (;;) {
        size_t chunk = self.attr("basesettings").attr("cloud__upload_chunk_mb").cast<size_t>() * 1024 * 1024;
        py::bytes data = file.read(chunk);
        if (PyBytes_GET_SIZE(data.ptr()) == 0) break;
        py::dict footer;
        footer[node_path_key] = path_for_node;
        if (!first) footer[chunk_key] = py::bool_(true);
        if (with_epoch) footer[epoch_key] = modified_epoch;
        debug(self, py::str("Sending file ") + py::reinterpret_borrow<py::object>(client_path) +
                        py::str(first ? " " : "  additional chunk"));
        self.attr("api_send_multipart_app_to_node")(data, footer);
        first = false;
    }
    // An empty body would end the worker's stream: an empty file is never sent.
    if (first) {
        tc::log(self.attr("logger"), "warning",
                py::str("File is empty and was not sent: ") + py::reinterpret_borrow<py::object>(client_path));
    }
}

void upload_files(py::handle self, py::handle given_paths, py::handle node_dir_path,
                  py::handle given_cut, py::handle recursive, py::handle skip_unmodified_files) {
    // the local paths and their cut take the one home-folder rule; the
    // worker folder is the worker's own, kept as written
    py::list client_path_list;
    for (py::handle entry : py::reinterpret_borrow<py::iterable>(given_paths)) {
        client_path_list.append(tc::expand_home(entry));
    }
    py::object client_path_to_cut = tc::expand_home(given_cut);
    debug(self, py::str("Uploading files to ") + py::reinterpret_borrow<py::object>(node_dir_path));
    py::object get_status = tc::lookup("tarvenacore.diskview", "LocalFile").attr("get_file_status");
    py::list local;
    for (py::handle entry : client_path_list) {
        for (py::handle s : get_status(entry, recursive)) local.append(s);
    }
    // Every listed file gets its worker path before anything is sent: a name
    // that would leave the worker folder is refused naming the file, and two
    // files whose worker paths name one worker file are refused naming both.
    py::list node_paths_of_local;
    tc::WorkerNames names(true, node_dir_path);
    for (py::handle entry : local) {
        py::object path = tc::attr(entry, "file_path");
        py::object node_path = generate_path_for_node(node_dir_path, path, client_path_to_cut);
        names.add(path, node_path);
        node_paths_of_local.append(node_path);
    }

    py::object api_def = tc::module("tarvenacore.api_def");
    py::object worker_list = py::none();
    if (tc::truthy(skip_unmodified_files)) {
        py::list node_paths;
        for (py::handle entry : client_path_list) {
            node_paths.append(generate_path_for_node(node_dir_path, entry, client_path_to_cut));
        }
        py::object request = api_def.attr("GetFileStatusRequest")(py::arg("node_path_list") = node_paths,
                                                                  py::arg("recursive") = recursive);
        py::object reply = self.attr("api_get_response")(request, py::arg("reconnect") = true,
                                                         py::arg("auto_shutdown") = false);
        py::object result = reply.attr("op_result");
        tc::host_assert(!result.is_none());
        if (tc::truthy(result.attr("success"))) worker_list = reply.attr("file_status_list");
    }

    py::object started = self.attr("api_start_multipart_app_to_node")(api_def.attr("UploadFilesRequest")(),
                                                                      py::arg("reconnect") = false);
    tc::host_assert(tc::truthy(started.attr("success")));

    std::unique_ptr<StatusIndex> index;
    if (!worker_list.is_none() && tc::truthy(worker_list)) index = std::make_unique<StatusIndex>(worker_list);
    py::int_ missing(-1);
    for (size_t i = 0; i < local.size(); ++i) {
        py::object entry = local[i];
        py::object path = tc::attr(entry, "file_path"), size = tc::attr(entry, "file_size"),
                   epoch = tc::attr(entry, "file_epoch");
        py::object node_path = node_paths_of_local[i];
        // A path listed as missing is always sent, so its absence is raised.
        if (index && !size.equal(missing) && index->unchanged(node_path, size, epoch)) {
            debug(self, py::str("File not changed, will not be sent. ") + path);
            continue;
        }
        self.attr("_send_file_in_chunks")(path, node_path, epoch, size);
        debug(self, py::str("Sent file: ") + path);
    }
    self.attr("reset_multi_part_state")();
}

}  // namespace

void add_send_ops(tc::ClassBuilder& b) {
    b.method("api_start_multipart_app_to_node",
             {"request", {"reconnect", tc::Bool, py::bool_(true)}, tc::opt("compress", tc::Bool)},
             start_multipart_app_to_node,
             "Opens an application-to-worker multi-part send with the request; returns the reply's OPResult.");
    b.method("api_send_multipart_app_to_node",
             {"message", tc::opt("footer_dict", tc::Dict), tc::opt("compress", tc::Bool)},
             send_multipart_app_to_node, "Sends one message of an open multi-part send; reads no reply.");
    b.method("api_stop_multipart_app_to_node", {}, stop_multipart_app_to_node,
             "Sends the stop message of a multi-part send, then disconnects.");
    b.staticmethod("_generate_path_for_node",
                   {{"node_path", tc::Str}, {"client_path", tc::Str}, tc::opt("client_path_to_cut", tc::Str)},
                   generate_path_for_node,
                   "The worker path of a local path under the worker folder `node_path`. A name with a \".\" or "
                   "\"..\" part is refused naming the file.");
    b.method("api_upload_files",
             {{"client_path_list", tc::List}, {"node_dir_path", tc::Str}, tc::opt("client_path_to_cut", tc::Str),
              {"recursive", tc::Bool, py::bool_(false)}, {"skip_unmodified_files", tc::Bool, py::bool_(true)}},
             upload_files,
             "Uploads local files and folders into a worker folder, leaving out files the worker holds "
             "unchanged; the caller ends the send with api_stop_multipart_app_to_node. Failures are raised: a "
             "name that would leave the worker folder, or two files of one worker path, before anything is sent.");
    b.method("_send_file_in_chunks",
             {{"client_path", tc::Str}, {"path_for_node", tc::Str}, tc::opt("modified_epoch", tc::Float),
              tc::opt("file_size", tc::Int)},
             send_file_in_chunks,
             "Sends one local file as chunk messages of the open multi-part send, no more than file_size bytes "
             "(the size it was listed with; None: its size when opened). A pipe, socket or device is left out "
             "with a warning.");
}

}  // namespace socketline
