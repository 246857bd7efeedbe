#include "moverkit.hpp"

TC_MODULE(moverkit, m) {
    m.doc() = "The file transfer handlers of tarvenacore: the file status loaders and one transfer "
              "strategy per kind of transfer between the local disk, a worker and object storage.";
    // Collaborators, imported while loading (a missing one fails the load);
    // the operations look them up again at call time.
    tc::module("os");
    tc::module("tarvenacore.api_def");
    tc::import_names(m, {
        {"tarvenacore.basekinds", "OPResult"},
        {"tarvenacore.journaldesk", "Log"},
        {"tarvenacore.journaldesk", "get_logger"},
        {"tarvenacore.basesettings", "basesettings_glbl"},
        {"tarvenacore.socketwire", "APIFooter"},
        {"tarvenacore.socketline", "WebSocketClient"},
        {"tarvenacore.diskview", "LocalFile"},
        {"tarvenacore.util", "OSHelper"},
        {"tarvenacore.api_base", "ConnConf"},
        {"tarvenacore.api_base", "S3ConnConf"},
        {"tarvenacore.api_base", "LocalFileConnConf"},
        {"tarvenacore.api_base", "WorkerFileConnConf"},
        {"tarvenacore.api_base", "TRVRequest"},
        {"tarvenacore.api_def", "FileStatus"},
    });
    // Shared constants: the unchanged-file tolerance (seconds) and the factor
    // that turns the chunk-size setting (megabytes) into bytes, applied twice.
    m.attr("FILE_EPOCH_TOLERANCE_SEC") = py::float_(0.0001);
    m.attr("MB_FACTOR") = py::int_(1024);
    moverkit::register_loaders(m);
    moverkit::register_frame(m);
    moverkit::register_upload(m);
    moverkit::register_download(m);
    moverkit::register_local(m);
    moverkit::register_upload_kinds(m);
    moverkit::register_cloud(m);
    moverkit::register_worker(m);
}
