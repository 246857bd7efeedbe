// NodeToLocalFileTransferHandler: worker files received as a multi-part
// stream and written under a local folder, unchanged files left out.
//
// A received file never half-replaces a local one: its pieces go into a
// temporary file in its target folder (kept in the handler's
// `_download_pending` between messages), which is moved into place once the
// file is complete, keeping the replaced file's permission bits. A stream that
// fails or is cut drops the temporary file and leaves the older file whole.
#include "moverkit.hpp"
#include "transfers.hpp"

#include <memory>

namespace moverkit {
namespace {

py::object download_local_path(py::handle self, py::handle node_path) {
    return tc::attr(self, "_generate_path_for_local")(node_path, py::arg("client_path") = tc::attr(self, "target_dir_path"),
                                                      py::arg("node_path_to_cut") = tc::attr(self, "source_path_to_cut"));
}

py::list convert_paths(py::handle self) {
    py::list out;
    for (py::handle entry : tc::attr(self, "source_path_list")) out.append(download_local_path(self, entry));
    return out;
}

py::object download_load_source(py::handle self) {
    return load_into(self, own("WorkerFileStatusLoader")(tc::attr(self, "socketline")),
                     tc::attr(self, "source_path_list"), "source_file_status_list");
}

py::object load_target(py::handle self) {
    return load_into(self, own("LocalFileStatusLoader")(), tc::attr(self, "target_path_list"),
                     "target_file_status_list");
}

void transfer(py::handle self) {
    py::list wanted;
    if (!tc::truthy(tc::attr(self, "skip_unmodified_files"))) {
        wanted = py::list(tc::attr(self, "source_path_list"));
    } else {
        py::object sources = tc::attr(self, "source_file_status_list");
        tc::host_assert(!sources.is_none());
        std::unique_ptr<tc::StatusIndex> index;
        for (py::handle entry : py::list(sources)) {
            py::object path = tc::attr(entry, "file_path"), size = tc::attr(entry, "file_size"),
                       epoch = tc::attr(entry, "file_epoch");
            py::object target = download_local_path(self, path);
            py::object targets = tc::attr(self, "target_file_status_list");
            tc::host_assert(!targets.is_none());
            if (!index) index = std::make_unique<tc::StatusIndex>(targets);
            if (!index->unchanged(target, size, epoch)) wanted.append(path);
        }
    }
    if (py::len(wanted) == 0) {
        debug(self, py::str("Have no files to download"));
        return;
    }
    py::object request = tc::module("tarvenacore.api_def")
                             .attr("DownloadFilesRequest")(py::arg("node_path_list") = wanted,
                                                           py::arg("recursive") = true);
    py::object socketline = tc::attr(self, "socketline");
    socketline.attr("multi_part_node_to_app_receive_handler") = tc::attr(self, "_api_download_files_request_handler");
    // The last file of the stream is moved into place only once the worker
    // has ended the stream with success; a cut or failed stream drops it.
    py::object result;
    try {
        result = socketline.attr("api_start_multipart_node_to_app")(request);
        if (tc::truthy(result.attr("success"))) tc::pending_finish(self);
    } catch (py::error_already_set&) {
        tc::pending_discard(self);
        throw;
    }
    tc::pending_discard(self);
    if (tc::truthy(result.attr("success"))) return;
    tc::raise(PyExc_SystemError, py::str("Cloud not download files. ") + py::str(result.attr("msg")));
}

void receive(py::handle self, py::handle file_data, py::handle, py::handle footer_dict) {
    tc::host_assert(!footer_dict.is_none() && tc::truthy(footer_dict) &&
                    footer_dict.contains(footer_key("NODE_PATH")));
    const char* mode = "wb";
    py::object epoch = py::int_(-1);
    py::object node_path = footer_dict[footer_key("NODE_PATH")];
    py::object chunk_key = footer_key("FILE_CHUNK"), epoch_key = footer_key("FILE_MODIFIED_EPOCH");
    if (footer_dict.contains(chunk_key) && footer_dict[chunk_key].ptr() == Py_True) mode = "ab";
    if (footer_dict.contains(epoch_key)) epoch = footer_dict[epoch_key];
    py::object path = download_local_path(self, node_path);
    // Missing folders are created one at a time, none through a link that
    // leads out of the target folder.
    py::object os_path = tc::module("os.path");
    py::object folder = tc::make_folders_inside(tc::attr(self, "target_dir_path"), os_path.attr("dirname")(path));
    if (folder.is_none()) {
        tc::raise(PyExc_ValueError, py::str("Path leaves the target folder {}: {}")
                                        .format(tc::attr(self, "target_dir_path"), node_path));
    }
    py::object target = os_path.attr("join")(folder, os_path.attr("basename")(path));
    // A file is written into its temporary file and moved into place when the
    // next file begins or the stream ends with success; a piece that continues
    // a file without its beginning continues the local copy.
    double mtime = tc::worker_file_time(epoch, node_path);
    bool append = mode[0] == 'a';
    if (!append || !tc::pending_target(self).equal(target)) tc::pending_begin(self, target, append);
    py::object bytes = py::reinterpret_borrow<py::object>(file_data);
    if (PyUnicode_Check(file_data.ptr())) bytes = file_data.attr("encode")("utf-8");
    Py_buffer view;
    if (PyObject_GetBuffer(bytes.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    try {
        tc::pending_append(self, static_cast<const char*>(view.buf), static_cast<size_t>(view.len), mtime);
    } catch (py::error_already_set&) {
        PyBuffer_Release(&view);
        throw;
    }
    PyBuffer_Release(&view);
    debug(self, py::str("Saved file ") + path + py::str(" file op: ") + py::str(mode));
    report(self, node_path, py::int_(py::len(file_data)));
}

}  // namespace

void register_download(py::module_& m) {
    tc::ClassBuilder c(m, "NodeToLocalFileTransferHandler", py::make_tuple(m.attr("FileTransferHandler")),
                       tc::abc_meta());
    c.doc("Downloads files and folders of a worker into a local folder, leaving out files whose local copy "
          "is unchanged.");
    c.attr("_local_target", py::bool_(true));
    c.init(worker_handler_params({}), worker_handler_init, "Builds the frame, then keeps the worker's client.");
    c.method("convert_source_paths_to_target_paths", {}, convert_paths,
             "The local target path of each worker path.");
    c.method("load_source_file_status", {}, download_load_source, "Lists the worker paths.");
    c.method("load_target_file_status", {}, load_target, "Lists the local target paths.");
    c.method("transfer", {}, transfer,
             "Asks the worker for the new or changed files and writes the received stream; a failed final "
             "result raises SystemError.");
    c.method("_api_download_files_request_handler", {"file_data", "op_result", "footer_dict"}, receive,
             "Writes one received message's body under the target folder.");
    c.build();
}

}  // namespace moverkit
