// Worker file upload: the files lying directly in one local folder go to the
// worker's upload folder.
#include "labkeeper.hpp"
#include "transfers.hpp"

namespace labkeeper {
namespace {

// The first step of the host's top-down walk (errors ignored): the names it
// reports as files, joined to the folder, hidden names left out.
py::object get_all_files(py::handle files_dir) {
    py::list paths;
    py::object first = py::module_::import("builtins").attr("next")(tc::lookup("os", "walk")(files_dir), py::none());
    if (first.is_none()) return paths;
    py::object join = tc::lookup("os.path", "join");
    py::object files = py::reinterpret_borrow<py::tuple>(first)[2];
    for (py::handle name : files) {
        if (tc::truthy(name.attr("startswith")("."))) continue;
        paths.append(join(files_dir, name));
    }
    return paths;
}

py::object upload_files(py::handle self, py::handle given_dir) {
    // the folder as one path without "." or ".." parts ("." is the current
    // folder by its name): the names under it keep none of the folder's own
    py::object files_dir = tc::lookup("os.path", "abspath")(tc::expand_home(given_dir));
    refuse_terminating(self);
    py::object target_dir = tc::attr(own("CoreDef"), "UPLOAD_FOLDER_IN_NODE");
    py::list sources = own("Worker").attr("_get_all_files")(files_dir);
    if (py::len(sources) == 0) tc::raise(PyExc_AssertionError, "Source path list is empty. No files to upload.");
    py::object dirname = tc::lookup("os.path", "dirname");
    py::object definition = own("FileTransferDef")(
        py::arg("source_conn_conf") = own("LocalFileConnConf")(), py::arg("source_node") = py::none(),
        py::arg("target_conn_conf") = own("WorkerFileConnConf")(), py::arg("target_node") = node_of(self),
        py::arg("source_path_list") = sources, py::arg("target_dir_path") = target_dir,
        py::arg("source_path_to_cut") = dirname(files_dir), py::arg("skip_unmodified_files") = false);
    py::object manager = own("FileTransferManager")(definition);
    py::object result = manager.attr("get_ready")();
    if (tc::truthy(tc::attr(result, "success"))) {
        result = manager.attr("transfer")();
        if (tc::truthy(tc::attr(result, "success"))) {
            py::object first = tc::first_target_path(tc::attr(manager, "handler"));
            if (!first.is_none()) {
                tc::log(tc::attr(self, "logger"), "debug",
                        py::str("Upload files form folder : ") + tc::to_text(files_dir) + py::str(" to node  (") +
                            tc::to_text(first) + py::str(") finished."));
                return dirname(first);
            }
        }
    }
    tc::raise(PyExc_RuntimeError,
              py::str("Error occurred while upload. op_result: ") + tc::to_text(tc::attr(result, "msgs")));
}

}  // namespace

void add_upload(tc::ClassBuilder& c) {
    c.method("upload_files", {{"files_dir", tc::Str}}, upload_files,
             "Uploads the files lying directly in a local folder (hidden names left out) to the worker's "
             "upload folder and returns the worker folder that received them.");
    c.staticmethod("_get_all_files", {{"files_dir", tc::Str}}, get_all_files,
                   "The paths of the files lying directly in the folder, hidden names left out.");
}

}  // namespace labkeeper
