// File upload and download: each call runs its transfer on a worker process
// of its own, whose end is requested afterwards however the transfer ended.
#include "gatewarden.hpp"

namespace gatewarden {
namespace {

constexpr const char* kNoWorker = "If no socketline is provided Worker must be provided";


// The node of the call: the given client's node, else `node`.
py::object target_node(py::handle node, py::handle socketline) {
    // A given client wins and `node` is then not even looked at. The client lends just its node:
    // the transfer still runs on a new process.
    if (tc::truthy(socketline)) return socketline.attr("node");
    tc::host_assert(tc::truthy(node), kNoWorker);
    return py::reinterpret_borrow<py::object>(node);
}

// Item 2 of the create_process reply is the result with its success flag, item 0 the client of the
// new process. On failure this raises before the caller's try block, so no kill_process follows.
py::object obtain(py::handle self, py::handle node, const char* failure) {
    py::tuple made = self.attr("create_process")(node);
    if (!tc::truthy(py::object(made[2]).attr("success"))) tc::raise(PyExc_RuntimeError, failure);
    return made[0];
}

// The client carries both values kill_process needs. With `check` set, a missing client fails the
// assertion first, before its attributes are read.
void end(py::handle self, py::handle client, bool check) {
    if (check) tc::host_assert(!client.is_none());
    self.attr("kill_process")(py::arg("node") = client.attr("node"), py::arg("process_id") = client.attr("process_id"));
}

void upload_files(py::handle self, py::handle client_path_list, py::handle node_path, py::handle client_path_to_cut,
                  py::handle recursive, py::handle skip_unmodified_files, py::handle node, py::handle socketline) {
    // Stands before the try: when no process could be made there is no client to close or end.
    py::object client = obtain(self, target_node(node, socketline), "Could not create process for upload operation");
    try {
        tc::host_assert(!client.is_none());
        client.attr("api_upload_files")(client_path_list, node_path, client_path_to_cut, recursive,
                                        skip_unmodified_files);
        // Reached once the upload call has returned. When that call throws, the handler closes the
        // client instead.
        client.attr("api_stop_multipart_app_to_node")();
    } catch (abi::__forced_unwind&) {
        // The runtime is unwinding the thread itself, as pthread_exit does. This must be passed on
        // and not swallowed, and no Python call is made on the way.
        throw;
    } catch (...) {
        close_quietly(client);  // a send left open mid-way
        // Comes before the rethrow, which leaves the function; the end after the try serves the
        // path without an exception.
        end(self, client, true);
        throw;
    }
    end(self, client, true);
}

// Same course as upload_files, except that there is no closing request of its own: the client is
// closed on success as well as on failure, then the process is ended.
void download_files(py::handle self, py::handle node_path_list, py::handle client_dir_path,
                    py::handle node_path_to_cut, py::handle recursive, py::handle skip_unmodified_files,
                    py::handle node, py::handle socketline) {
    py::object client =
        obtain(self, target_node(node, socketline), "Could not create process for download operation");
    try {
        tc::host_assert(!client.is_none());
        client.attr("api_download_files")(node_path_list, client_dir_path, node_path_to_cut, recursive,
                                          skip_unmodified_files);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        close_quietly(client);
        end(self, client, false);
        throw;
    }
    // Close first, then end: the client talks to the process that the next call asks to kill.
    close_quietly(client);
    end(self, client, false);
}

}  // namespace

void add_transfer_ops(tc::ClassBuilder& b) {
    // The parameters stand in the order of upload_files after `self`. By default subfolders are
    // not asked for and unmodified files are skipped.
    b.method("upload_files",
             {{"client_path_list", tc::List}, {"node_path", tc::Str}, tc::opt("client_path_to_cut", tc::Str),
              {"recursive", tc::Type(), py::bool_(false)}, {"skip_unmodified_files", tc::Type(), py::bool_(true)}, tc::opt("node"),
              tc::opt("socketline")},
             upload_files,
             "Uploads local files into a worker folder on a process of its own (its end is requested "
             "afterwards).");
    b.method("download_files",
             {{"node_path_list", tc::List}, {"client_dir_path", tc::Str}, tc::opt("node_path_to_cut", tc::Str),
              {"recursive", tc::Type(), py::bool_(false)}, {"skip_unmodified_files", tc::Type(), py::bool_(true)}, tc::opt("node"),
              tc::opt("socketline")},
             download_files,
             "Downloads worker files into a local folder on a process of its own (its end is requested "
             "afterwards).");
}

}  // namespace gatewarden
