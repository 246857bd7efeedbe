// The worker handle: Worker (one worker node of a region, its processes,
// tasks, uploads, notebook and termination) and the read-only views
// WorkerSize and WorkerImage.
//
// Collaborators that are built beside this module (the process handle, the
// tunnel manager) are looked up when an operation needs them, never at load.
#pragma once

#include <string>
#include <vector>

#include "common.hpp"

namespace labkeeper {

constexpr const char* kModule = "tarvenacore.labkeeper";
constexpr const char* kTerminated = "This worker is terminated. Please create a new worker.";

// A name of this module, read at the moment of the call.
py::object own(const char* name);

// gatewarden_glbl, read at call time.
py::object api_manager();
// The bound node of a worker (None when unbound).
py::object node_of(py::handle worker);
// Raises ConnectionError kTerminated when the worker counts as terminating
// (AssertionError "No Node" when it has no node).
void refuse_terminating(py::handle worker);

// The three forms of a listed entity: header, CSV row and display form.
py::str csv_row(py::handle self, const std::vector<const char*>& columns);
py::str display_form(py::handle self, const char* header, const std::vector<const char*>& columns,
                     const char* warning);

// Classes, in load order.
void register_worker(py::module_& m);  // Worker (worker.cpp)
void register_views(py::module_& m);   // WorkerSize, WorkerImage (views.cpp)

// Members of Worker by concern, in class order.
void add_termination(tc::ClassBuilder& c);  // __enter__, __exit__, ... terminate (worker.cpp)
void add_load(tc::ClassBuilder& c);         // load (processes.cpp)
void add_upload(tc::ClassBuilder& c);       // upload_files, _get_all_files (upload.cpp)
void add_socketline(tc::ClassBuilder& c);   // _create_socketline (processes.cpp)
void add_tasks(tc::ClassBuilder& c);        // run_task, check_task (tasks.cpp)
void add_processes(tc::ClassBuilder& c);    // proc_list ... kill_all_procs (processes.cpp)
void add_notebook(tc::ClassBuilder& c);     // open_notebook (notebook.cpp)

}  // namespace labkeeper
