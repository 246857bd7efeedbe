// UploadFileTransferHandler: local files sent in chunks over a worker
// process's websocket client inside one multi-part send. The concrete kinds
// choose the opening request, the footer key of the target path and the
// target listing. Only regular files are sent, no more of each than the size
// it was listed with.
#include "moverkit.hpp"
#include "transfers.hpp"

#include <memory>

namespace moverkit {
namespace {

// The target path of a local path: the one road from a local name to a worker
// path (or an object key), in the handlers' form.
py::object upload_generate_path_for_target(py::handle target_dir_path, py::handle source_path, py::handle source_path_to_cut) {
    return tc::worker_path(target_dir_path, source_path, source_path_to_cut, tc::WorkerJoin::handler);
}

py::list upload_convert_paths(py::handle self) {
    py::list out;
    py::object folder = tc::attr(self, "target_dir_path"), cut = tc::attr(self, "source_path_to_cut");
    py::object rule = tc::attr(self, "_generate_path_for_target");
    for (py::handle entry : tc::attr(self, "source_path_list")) out.append(rule(folder, entry, cut));
    return out;
}

// Every listed source gets its target path by the rule before anything is
// sent: a name that would leave the target folder is refused naming the file,
// and two sources whose target paths name one worker file ("a b.csv" and
// "a_b.csv" both go to ".../a_b.csv") are refused naming both, where the
// second would replace the first at the worker.
void refuse_unsafe_targets(py::handle self, py::handle sources) {
    py::object folder = tc::attr(self, "target_dir_path"), cut = tc::attr(self, "source_path_to_cut");
    py::object rule = tc::attr(self, "_generate_path_for_target");
    tc::WorkerNames names(self.attr("_get_footer_key_for_target_path")().equal(footer_key("NODE_PATH")), folder);
    for (py::handle entry : py::reinterpret_borrow<py::iterable>(sources)) {
        py::object path = tc::attr(entry, "file_path");
        names.add(path, rule(folder, path, cut));
    }
}

// The listing is checked at once, so a refused name stops the transfer
// before the target is listed.
py::object upload_load_source(py::handle self) {
    py::object result = load_into(self, own("LocalFileStatusLoader")(), tc::attr(self, "source_path_list"),
                                  "source_file_status_list");
    py::object listed = tc::attr(self, "source_file_status_list");
    if (!listed.is_none()) refuse_unsafe_targets(self, listed);
    return result;
}

void upload_transfer(py::handle self) {
    py::object listed = tc::attr(self, "source_file_status_list");
    if (!listed.is_none()) refuse_unsafe_targets(self, listed);
    py::object socketline = tc::attr(self, "socketline");
    py::object request = self.attr("create_api_request")();
    py::object started = socketline.attr("api_start_multipart_app_to_node")(request, py::arg("reconnect") = false);
    tc::host_assert(tc::truthy(started.attr("success")));
    py::object sources = tc::attr(self, "source_file_status_list");
    tc::host_assert(!sources.is_none());

    bool skip = tc::truthy(tc::attr(self, "skip_unmodified_files"));
    py::object folder = tc::attr(self, "target_dir_path"), cut = tc::attr(self, "source_path_to_cut");
    py::object rule = tc::attr(self, "_generate_path_for_target");
    py::object send = tc::attr(self, "_send_file_in_chunks");
    std::unique_ptr<tc::StatusIndex> index;
    py::int_ missing(-1);
    for (py::handle entry : py::list(sources)) {
        py::object path = tc::attr(entry, "file_path"), size = tc::attr(entry, "file_size"),
                   epoch = tc::attr(entry, "file_epoch");
        py::object target = rule(folder, path, cut);
        if (skip) {
            py::object targets = tc::attr(self, "target_file_status_list");
            tc::host_assert(!targets.is_none());
            if (!index) index = std::make_unique<tc::StatusIndex>(targets);
            // A source listed as missing is always sent, so its absence is raised.
            if (!size.equal(missing) && index->unchanged(target, size, epoch)) {
                debug(self, py::str("File not changed, will not be sent. ") + path);
                continue;
            }
        }
        send(path, target, epoch, size);
        debug(self, py::str("Sent file: ") + path);
    }
    socketline.attr("reset_multi_part_state")();
    socketline.attr("api_stop_multipart_app_to_node")();
}

void send_file_in_chunks(py::handle self, py::handle source_path, py::handle path_for_target, py::handle modified_epoch,
                         py::handle file_size) {
    py::object key = self.attr("_get_footer_key_for_target_path")();
    py::object path = tc::expand_home(source_path);
    tc::ReadFile file(path, file_size.is_none() ? -1 : file_size.cast<long long>());
    if (file.special()) return tc::warn_not_regular(tc::attr(self, "logger"), path);
    py::object socketline = tc::attr(self, "socketline");
    py::object settings = tc::lookup("tarvenacore.basesettings", "basesettings_glbl");
    py::object chunk_key = footer_key("FILE_CHUNK"), epoch_key = footer_key("FILE_MODIFIED_EPOCH");
    bool with_epoch = !modified_epoch.is_none() && tc::truthy(modified_epoch);
    bool first = true;
    for (;;) {
        size_t mb = settings.attr("cloud__upload_chunk_mb").cast<size_t>();
        py::bytes data = file.read(mb * 1024 * 1024);
        Py_ssize_t n = PyBytes_GET_SIZE(data.ptr());
        if (n == 0) break;
        py::dict footer;
        footer[key] = path_for_target;
        if (!first) footer[chunk_key] = py::bool_(true);
        if (with_epoch) footer[epoch_key] = modified_epoch;
        debug(self, py::str("Sending file ") + path + py::str(first ? " " : "  additional chunk"));
        socketline.attr("api_send_multipart_app_to_node")(data, footer);
        data = py::bytes();  // the chunk is released before the next one is read
        report(self, path, py::int_(n));
        first = false;
    }
    // An empty body would end the worker's stream: an empty file is never sent.
    if (first) tc::log(tc::attr(self, "logger"), "warning", py::str("File is empty and was not sent: ") + path);
}

}  // namespace

void register_upload(py::module_& m) {
    tc::ClassBuilder c(m, "UploadFileTransferHandler", py::make_tuple(m.attr("FileTransferHandler")), tc::abc_meta());
    c.doc("Sends local files in chunks over a worker process's websocket client, leaving out files that "
          "are unchanged at the target.");
    c.init(worker_handler_params({}), worker_handler_init, "Builds the frame, then keeps the worker's client.");
    c.attr("_local_source", py::bool_(true));
    c.abstract_method("create_api_request", {}, tc::answer_none<1>, "The request that opens the multi-part send.");
    c.abstract_method("_get_footer_key_for_target_path", {}, tc::answer_none<1>,
                      "The footer key under which each chunk names its target path.");
    c.method("convert_source_paths_to_target_paths", {}, upload_convert_paths,
             "The target path of each source path, by the target path rule.");
    c.staticmethod("_generate_path_for_target",
                   {{"target_dir_path", tc::Str}, {"source_path", tc::Str}, tc::opt("source_path_to_cut", tc::Str)},
                   upload_generate_path_for_target,
                   "The target path of a local path: cut removed once, separators and colons made \"/\", "
                   "joined under the folder, \"//\" folded and blanks made \"_\". A name with a \".\" or "
                   "\"..\" part (or an absolute one under an empty folder) is refused naming the file.");
    c.method("load_source_file_status", {}, upload_load_source, "Lists the local sources.");
    c.method("transfer", {}, upload_transfer,
             "Opens the multi-part send, sends each new or changed file in chunks, then closes the send.");
    c.method("_send_file_in_chunks",
             {{"source_path", tc::Str}, {"path_for_target", tc::Str}, tc::opt("modified_epoch"),
              tc::opt("file_size", tc::Int)},
             send_file_in_chunks,
             "Sends one local file as chunk messages of the open multi-part send, no more than file_size bytes "
             "(the size it was listed with; None: its size when opened). A pipe, socket or device is left out "
             "with a warning.");
    c.build();
}

}  // namespace moverkit
