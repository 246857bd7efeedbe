// The file transfer handlers: one strategy class per kind of transfer between
// the local disk, the folders of a worker and object storage, and the file
// status loaders that list each kind of place.
#pragma once

#include "common.hpp"

#include <string>

namespace moverkit {

// Registration, in load order (one source file each).
void register_loaders(py::module_& m);   // FileStatusLoader and its three kinds (loaders.cpp)
void register_frame(py::module_& m);     // FileTransferHandler (frame.cpp)
void register_upload(py::module_& m);    // UploadFileTransferHandler (upload.cpp)
void register_download(py::module_& m);  // NodeToLocalFileTransferHandler (download.cpp)
void register_local(py::module_& m);     // LocalToLocalFileTransferHandler (localcopy.cpp)
void register_upload_kinds(py::module_& m);  // LocalToWorker / LocalToCloud (uploadkinds.cpp)
void register_cloud(py::module_& m);     // CloudToCloud / CloudToLocal (cloud.cpp)
void register_worker(py::module_& m);    // WorkerToSameWorker / NodeToCloud (worker.cpp)

// A class or name of this module, looked up at call time.
py::object own(const char* name);
// APIFooter.<name>
py::object footer_key(const char* name);
// The request and response classes: api_def.<name>, looked up at call time.
py::object api(const char* name);
// self.logger.debug(msg)
void debug(py::handle self, py::handle msg);
// The constructor of a handler that works through a worker's client: the
// frame's constructor, then `socketline` kept on the handler.
void worker_handler_init(py::handle self, py::handle socketline, py::handle source_path_list,
                         py::handle target_dir_path, py::handle on_file_package_transferred,
                         py::handle source_path_to_cut, py::handle skip_unmodified_files);
// Its parameters: `socketline`, the given storage configurations, then the
// frame's own.
std::vector<tc::Param> worker_handler_params(std::initializer_list<const char*> confs);

// Whether the local system is Windows (OSHelper.is_windows()).
bool is_windows();
// The platform's path join of two texts (posixpath.join, or ntpath.join on Windows).
py::object path_join(py::handle folder, py::handle rest);
// The same join with POSIX rules, whatever the platform (worker paths and keys).
std::string posix_join(const std::string& folder, const std::string& rest);
// UTF-8 text of a str (surrogates passed through) and back.
std::string utf8(py::handle s);
py::str from_utf8(const std::string& s);
// The first occurrence of `cut` removed from `s` (when `cut` is a non-empty
// text); every occurrence when `all`.
std::string cut_text(const std::string& s, py::handle cut, bool all);

// A handler's load step: `status_attr` set to the list the loader gives, the
// result returned.
py::object load_into(py::handle self, py::object loader, py::handle path_list, const char* status_attr);

// The frame's progress report (self._send_file_transfer_info(path, length)).
void report(py::handle self, py::handle path, py::handle length);

// Creates the folder of `path` with its missing parents when it does not exist.
void ensure_parent_folder(py::handle path);

}  // namespace moverkit
