// The file transfer manager: transfer kinds and states, the transfer
// definition, the manager that picks a handler of moverkit for a definition
// and runs it, and the factory of the two one-file transfers to and from a
// worker.
#pragma once

#include "common.hpp"

namespace moverdesk {

// Registration, in load order (one source file each).
void register_kinds(py::module_& m);       // FileTransferType, FileTransferStatus (kinds.cpp)
void register_definition(py::module_& m);  // FileTransferDef (definition.cpp)
void register_manager(py::module_& m);     // FileTransferManager (manager.cpp)
void register_factory(py::module_& m);     // FileTransferManagerFactory (factory.cpp)

// A name of this module or of one of its collaborators, looked up at call time.
py::object own(const char* name);
py::object api_base(const char* name);

// A member of FileTransferType / FileTransferStatus.
py::object kind(const char* member);
py::object state(const char* member);

}  // namespace moverdesk
