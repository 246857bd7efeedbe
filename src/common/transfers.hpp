// What a finished transfer tells about where its files went, shared by the
// operations that upload a folder to a worker and answer with its place there.
#pragma once

#include "runtime.hpp"

namespace tc {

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
