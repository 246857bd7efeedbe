// Workflow deployment: the regular files of one local folder pushed into a
// folder of the git repository behind a workflow service of the console.
#pragma once

#include "common.hpp"

namespace flowlauncher {

// Python name of this module.
constexpr const char* kModule = "tarvenacore.flowlauncher";

// A name of this module, read at the moment of the call.
py::object own(const char* name);

// The deployable files of a folder (listing.cpp): the paths of its regular
// files (links followed), one level deep, in the file system's order, less
// names starting with "." or "__". A folder that cannot be listed raises the
// file system's error naming it. A pipe, socket or device is left out with a
// warning naming it on `logger`.
py::list deployable_files(py::handle folder, py::handle logger);

void register_manager(py::module_& m);  // WorkflowDeployMgr (manager.cpp)
void register_factory(py::module_& m);  // WorkflowDeployMgrFactory (manager.cpp)

}  // namespace flowlauncher
