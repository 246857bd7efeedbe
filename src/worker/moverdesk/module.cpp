/*
 * Sets up the Python module and supplies the name lookups that its classes share. Loading first
 * imports the collaborators and then registers the kinds, the definition, the manager and the
 * factory. Later, kind() and state() reach the enumerations through own(), which asks for
 * tarvenacore.moverdesk by name, so the module has to be available under that name when an
 * operation runs. No class object is held in a C++ global here.
 */
#include "moverdesk.hpp"

namespace moverdesk {

py::object own(const char* name) { return tc::lookup("tarvenacore.moverdesk", name); }
py::object api_base(const char* name) { return tc::lookup("tarvenacore.api_base", name); }
// kind("LOCAL_TO_NODE") fetches FileTransferType and then reads that attribute; a name that is not
// a member raises AttributeError.
py::object kind(const char* member) { return own("FileTransferType").attr(member); }
py::object state(const char* member) { return own("FileTransferStatus").attr(member); }

}  // namespace moverdesk

TC_MODULE(moverdesk, m) {
    m.doc() = "The file transfer manager of tarvenacore: transfer kinds and states, the transfer "
              "definition, the manager that runs a transfer through the matching handler, and the "
              "factory of the one-file transfers to and from a worker.";
    // Collaborators, imported while loading (a missing one fails the load);
    // the operations look them up again at call time.
    tc::import_names(m, {
        {"tarvenacore.api_base", "ConnConf"},
        {"tarvenacore.api_base", "LocalFileConnConf"},
        {"tarvenacore.api_base", "WorkerFileConnConf"},
        {"tarvenacore.api_base", "S3ConnConf"},
        {"tarvenacore.gatewarden", "gatewarden_glbl"},
        {"tarvenacore.skyatlas", "CloudNode"},
        {"tarvenacore.journaldesk", "get_logger"},
        {"tarvenacore.journaldesk", "Log"},
        {"tarvenacore.basekinds", "OPResult"},
        {"tarvenacore.moverkit", "FileTransferHandler"},
        {"tarvenacore.moverkit", "LocalToWorkerFileTransferHandler"},
        {"tarvenacore.moverkit", "NodeToLocalFileTransferHandler"},
        {"tarvenacore.moverkit", "LocalToLocalFileTransferHandler"},
        {"tarvenacore.moverkit", "LocalToCloudFileTransferHandler"},
        {"tarvenacore.moverkit", "CloudToCloudFileTransferHandler"},
        {"tarvenacore.moverkit", "CloudToLocalFileTransferHandler"},
        {"tarvenacore.moverkit", "WorkerToSameWorkerFileTransferHandler"},
        {"tarvenacore.moverkit", "NodeToCloudFileTransferHandler"},
        {"tarvenacore.socketline", "WebSocketClient"},
    });
    // None of the four calls needs a class of another one while registering, because own() is used
    // only inside operations.
    moverdesk::register_kinds(m);
    moverdesk::register_definition(m);
    moverdesk::register_manager(m);
    moverdesk::register_factory(m);
}
