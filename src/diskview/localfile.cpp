// The class LocalFile, put together from its groups of operations.
#include "diskview.hpp"

namespace diskview {

namespace {
// The logger of the Log.CORE channel. journaldesk gives it; while that module
// is not installed the same logger is taken by its name from logging.
py::object core_logger() {
    py::object jd;
    try {
        jd = tc::module("tarvenacore.journaldesk");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        return tc::module("logging").attr("getLogger")("tarvena.core");
    }
    return jd.attr("get_logger")(jd.attr("Log").attr("CORE"));
}
}  // namespace

void register_local_file(py::module_& m) {
    tc::module("tarvenacore.basekinds");
    tc::ClassBuilder b(m, "LocalFile");
    b.doc("Stateless access to local files and folders: file status listings, path helpers, "
          "read statistics before a load, sampled loading and key deletion.");
    b.attr("logger", core_logger());
    add_path_ops(b);
    add_stats_ops(b);
    add_zip_ops(b);
    add_sampling_ops(b);
    add_loading_ops(b);
    add_key_ops(b);
    b.build();
}

}  // namespace diskview
