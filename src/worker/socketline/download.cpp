// The worker-to-application multi-part receive and the file download built on
// it.
//
// Received files never half-replace a local one: the chunks of a file go into
// a temporary file in its target folder, which is moved into place once the
// file is complete (the next file begins, or the stream ends with success). A
// stream that fails or is cut removes the temporary file and leaves the older
// local file whole; a replaced file keeps its permission bits. A path that
// would land outside the target folder (after "." and ".." parts and symbolic
// links of its folders are resolved) is refused, and no folder is created
// outside it. The file in progress is kept in the client's `_download_pending`
// (target, temporary file) between chunks; the attribute exists only while a
// download is in progress.
//
// A chunk is appended to the temporary file without the GIL, straight from
// the buffer it arrived in: the exchange hands chunks for this client's own
// handler over without making a bytes object of them (write_download_chunk).
#include "socketline.hpp"
#include "transfers.hpp"

namespace socketline {
namespace {

py::object ospath() { return tc::module("os.path"); }

// The file in progress is kept by the common pending-file helpers.
void finish_pending(py::handle self) { tc::pending_finish(self); }
void discard_pending(py::handle self) { tc::pending_discard(self); }

py::object start_multipart_node_to_app(py::handle self, py::handle request, py::handle reconnect,
                                       py::handle compress) {
    py::object result;
    try {
        py::tuple got = self.attr("_api_primitive")(request, py::arg("reconnect") = reconnect,
                                                    py::arg("compress") = compress,
                                                    py::arg("start_multi_part_node_to_app") = true);
        result = got[2];
    } catch (py::error_already_set&) {
        discard_pending(self);
        self.attr("reset_multi_part_state")();
        throw;
    }
    try {
        if (tc::truthy(result.attr("success"))) {
            finish_pending(self);
        } else {
            discard_pending(self);
        }
    } catch (py::error_already_set&) {
        discard_pending(self);
        self.attr("reset_multi_part_state")();
        throw;
    }
    self.attr("reset_multi_part_state")();
    self.attr("_verbose_log_op_result")(result);
    return result;
}

py::object generate_path_for_local(py::handle node_path, py::handle client_path, py::handle node_path_to_cut) {
    py::object path = py::reinterpret_borrow<py::object>(node_path);
    if (!node_path_to_cut.is_none() && py::len(node_path_to_cut) > 0) {
        path = path.attr("replace")(node_path_to_cut, "", 1);
    }
    path = path.attr("removeprefix")("/");  // one leading "/" only
    if (tc::truthy(tc::lookup("tarvenacore.util", "OSHelper").attr("is_windows")())) {
        path = path.attr("replace")("/", "\\");
    }
    return ospath().attr("join")(client_path, path);
}

bool inside(py::handle path, py::handle root) {
    py::object p = ospath().attr("normcase")(path), r = ospath().attr("normcase")(root);
    if (p.equal(r)) return false;  // the folder itself is no file of it
    py::list both;
    both.append(p);
    both.append(r);
    return ospath().attr("commonpath")(both).equal(r);
}

[[noreturn]] void refuse(py::handle worker_path) {
    tc::raise(PyExc_ValueError, py::str("Refusing to write the received file {!r}: its path leaves the target folder")
                                    .format(worker_path));
}

void download_handler(py::handle self, py::handle file_data, py::handle, py::handle footer_dict) {
    // A text body is written as UTF-8.
    py::object data = PyUnicode_Check(file_data.ptr()) ? py::object(file_data.attr("encode")("utf-8"))
                                                       : py::reinterpret_borrow<py::object>(file_data);
    BufferView view(data);
    write_download_chunk(self, view.data(), view.size(), footer_dict);
}

void download_files(py::handle self, py::handle node_path_list, py::handle client_dir_path,
                    py::handle node_path_to_cut, py::handle recursive, py::handle skip_unmodified_files) {
    py::object local_dir = tc::expand_home(client_dir_path);
    client_dir_path = local_dir;
    debug(self, py::str("Downloading files to ") + local_dir);
    self.attr("_local_dir_to_download_files") = local_dir;
    self.attr("_node_path_to_cut_for_download") = node_path_to_cut;
    py::object api_def = tc::module("tarvenacore.api_def");

    py::list wanted;
    if (tc::truthy(skip_unmodified_files)) {
        py::object request = api_def.attr("GetFileStatusRequest")(py::arg("node_path_list") = node_path_list,
                                                                  py::arg("recursive") = recursive);
        py::object reply = self.attr("api_get_response")(request, py::arg("reconnect") = true,
                                                         py::arg("auto_shutdown") = false);
        py::object result = reply.attr("op_result");
        tc::host_assert(!result.is_none());
        // Without the worker's listing nothing can be told unchanged: a worker
        // that cannot be reached or refuses the listing fails the download.
        if (!tc::truthy(result.attr("success"))) {
            tc::raise(PyExc_SystemError, py::str("Cloud not download files. ") + tc::to_text(result.attr("msg")));
        }
        py::object statuses = py::getattr(reply, "file_status_list", py::none());
        tc::host_assert(!statuses.is_none());
        py::list worker(statuses);
        py::object get_status = tc::lookup("tarvenacore.diskview", "LocalFile").attr("get_file_status");
        py::object map = self.attr("_generate_path_for_local");
        py::list local;
        for (py::handle path : node_path_list) {
            for (py::handle s : get_status(map(path, client_dir_path, node_path_to_cut), recursive)) local.append(s);
        }
        StatusIndex index(local);
        for (py::handle entry : worker) {
            py::object path = tc::attr(entry, "file_path");
            py::object mapped = map(path, client_dir_path, node_path_to_cut);
            if (!index.unchanged(mapped, tc::attr(entry, "file_size"), tc::attr(entry, "file_epoch"))) {
                wanted.append(path);
            }
        }
    } else {
        wanted = py::reinterpret_borrow<py::list>(node_path_list);
    }
    if (py::len(wanted) == 0) {
        debug(self, "Have no files to download");
        return;
    }
    py::object request = api_def.attr("DownloadFilesRequest")(py::arg("node_path_list") = wanted,
                                                              py::arg("recursive") = recursive);
    self.attr("multi_part_node_to_app_receive_handler") = self.attr("_api_download_files_request_handler");
    py::object result = self.attr("api_start_multipart_node_to_app")(request);
    if (tc::truthy(result.attr("success"))) return;
    tc::raise(PyExc_SystemError, py::str("Cloud not download files. ") + tc::to_text(result.attr("msg")));
}

}  // namespace

void write_download_chunk(py::handle self, const char* data, size_t n, py::handle footer_dict) {
    py::object local_dir = self.attr("_local_dir_to_download_files");
    py::object node_path_key = footer_key("NODE_PATH");
    tc::host_assert(tc::truthy(local_dir) && !footer_dict.is_none() && py::len(footer_dict) > 0 &&
                    footer_dict.contains(node_path_key));
    py::object worker_path = footer_dict[node_path_key];
    py::object chunk_key = footer_key("FILE_CHUNK"), epoch_key = footer_key("FILE_MODIFIED_EPOCH");
    bool append = footer_dict.contains(chunk_key) && py::object(footer_dict[chunk_key]).ptr() == Py_True;
    py::object epoch = footer_dict.contains(epoch_key) ? py::object(footer_dict[epoch_key]) : py::object(py::int_(-1));
    py::object mapped = self.attr("_generate_path_for_local")(worker_path, local_dir,
                                                              self.attr("_node_path_to_cut_for_download"));

    // First by its written form ("." and ".." resolved), then, once its folders
    // exist, by where they really are (symbolic links resolved).
    py::object target = ospath().attr("abspath")(mapped);
    if (!inside(target, ospath().attr("abspath")(local_dir))) refuse(worker_path);
    // Missing folders are created one at a time, none through a link that
    // leads out of the target folder.
    py::object real_folder = tc::make_folders_inside(local_dir, ospath().attr("dirname")(target));
    if (real_folder.is_none()) refuse(worker_path);
    target = ospath().attr("join")(real_folder, ospath().attr("basename")(target));

    double mtime = tc::worker_file_time(epoch, worker_path);
    bool continues = append && tc::pending_target(self).equal(target);
    // a new file begins: the one before is complete; appending to a file
    // without its first chunk continues the local copy
    if (!continues) tc::pending_begin(self, target, append);
    tc::pending_append(self, data, n, mtime);
    debug(self, py::str("Saved file ") + tc::to_text(mapped) + py::str(" file op: ") + py::str(append ? "ab" : "wb"));
}

bool is_own_download_handler(py::handle self, py::handle handler) {
    if (!PyMethod_Check(handler.ptr())) return false;
    auto* bound = reinterpret_cast<PyMethodObject*>(handler.ptr());
    if (bound->im_self != self.ptr()) return false;
    PyObject* declared = _PyType_Lookup(Py_TYPE(self.ptr()), tc::interned("_api_download_files_request_handler"));
    return declared && PyInstanceMethod_Check(declared) &&
           bound->im_func == reinterpret_cast<PyInstanceMethodObject*>(declared)->func;
}

void add_receive_ops(tc::ClassBuilder& b) {
    b.method("api_start_multipart_node_to_app",
             {"request", {"reconnect", tc::Bool, py::bool_(true)}, tc::opt("compress", tc::Bool)},
             start_multipart_node_to_app,
             "Sends the request and hands every message of the worker's multi-part reply to "
             "multi_part_node_to_app_receive_handler; returns the final OPResult. The multi-part state is "
             "reset when it ends, also on failure.");
    b.staticmethod("_generate_path_for_local",
                   {{"node_path", tc::Str}, {"client_path", tc::Str}, tc::opt("node_path_to_cut", tc::Str)},
                   generate_path_for_local, "The local path of a worker path under the local folder `client_path`.");
    b.method("_api_download_files_request_handler", {"file_data", "_", tc::opt("footer_dict", tc::Dict)},
             download_handler, "Writes one received file chunk under the download's local folder.");
    b.method("api_download_files",
             {{"node_path_list", tc::List}, {"client_dir_path", tc::Str}, tc::opt("node_path_to_cut", tc::Str),
              {"recursive", tc::Bool, py::bool_(false)}, {"skip_unmodified_files", tc::Bool, py::bool_(true)}},
             download_files,
             "Downloads worker files and folders into a local folder, leaving out files held unchanged "
             "locally. SystemError when the worker reports a failed download.");
}

}  // namespace socketline
