// The rules of files that travel between this machine and a worker: where a
// local file goes on the worker, which time a received file may take, and what
// a finished transfer tells about where its files went.
#pragma once

#include "errors.hpp"
#include "runtime.hpp"

namespace tc {

// The text's UTF-8 bytes, a name's surrogates (bytes the file system gave that
// are no UTF-8) kept, so the path comes back as it went in.
std::string name_bytes(py::handle s);

// --- a local name becomes a worker path ---------------------------------------
//
// Every upload road turns a local file's path into its worker path here, and
// only here. The name a file brings is the local path with the cut removed
// once, wherever it stands; the name rule makes every "\\" and ":" of it a
// "/", so a name made on another platform ("C:\\data\\a.csv") becomes folders
// under the target ("C/data/a.csv"), never a drive or a path of its own. A
// name that would still leave the target is refused with a ValueError naming
// the file, before anything is sent: a "." or ".." part (`..\\..\\.bashrc`,
// `.:b.csv`), or, under an empty target folder of the handlers, an absolute
// path (the folder's empty text puts nothing in front of it).

// How a road joins the name under its folder. The websocket client's upload
// puts one "/" in front of the name and applies the name rule and one pass of
// "//" to "/" to the whole path, the folder included ("D:\\w" + "f.txt" is
// "D/w/f.txt"). The transfer handlers put one "/" between a folder and a name
// that have none, fold "//" once and turn every blank into "_".
enum class WorkerJoin { client, handler };

// The worker path of the local file `local_path` under the worker folder
// `folder`, `cut` (text or None) left out.
py::object worker_path(py::handle folder, py::handle local_path, py::handle cut, WorkerJoin join);

// The worker paths given to the local files of one upload. A second local file
// whose worker path names the file of an earlier one (the name rule makes
// "a:b.csv" and "a/b.csv" one path; a worker folder's path names one file however
// many "/" stand in a row) is refused, naming both, before anything is sent.
// With `worker_files` false the paths are object keys, which are their text as
// it stands ("a//b" and "a/b" are two objects).
class WorkerNames {
public:
    // `folder`: the target folder, which no file's path may name itself.
    WorkerNames(bool worker_files, py::handle folder)
        : files_(worker_files), folder_(py::reinterpret_borrow<py::object>(folder)) {}
    // Records the worker path of one local file; the same local file listed
    // twice keeps its one path.
    void add(py::handle local_path, py::handle worker_path);

private:
    bool files_;
    py::object folder_;
    py::dict first_of_;   // worker file -> the local file sent there
    py::dict folder_of_;  // worker folder -> the first local file that needs it
};

// --- a received file's time -----------------------------------------------------

// The modification time a worker gave a file it sends (FILE_MODIFIED_EPOCH):
// 0 when the file keeps the time of its writing (the worker gave none, zero, a
// negative time or no number: nothing greater than 0), else the time itself.
// A time outside what this platform's file times hold (beyond the range of
// time_t, infinite) is refused with an OverflowError naming the worker file,
// before anything of the file is written.
double worker_file_time(py::handle epoch, py::handle worker_path);

// --- where a finished transfer put its files --------------------------------------

// The path of the first file a transfer `handler` placed: the first entry of
// its target status list, or, when that is empty (the worker lists only files
// that existed when the transfer was made ready, none for files new to it), its
// first target path; None when it has neither.
inline py::object first_target_path(py::handle handler) {
    py::object statuses = attr(handler, "target_file_status_list");
    if (!statuses.is_none() && truthy(statuses)) return attr(statuses[py::int_(0)], "file_path");
    py::object targets = attr(handler, "target_path_list");
    if (!targets.is_none() && truthy(targets)) return targets[py::int_(0)];
    return py::none();
}

}  // namespace tc
