// Loading a sample of a local file in this process.
#include "sheetdesk.hpp"

namespace sheetdesk {
namespace {

py::object load_from_local(py::handle self, py::handle load_step, py::handle encoding, py::handle estimated_row_count) {
    try {
        py::object conn_conf = tc::attr(load_step, "step_params")[step_param("CONN_CONF")];
        py::object path = tc::lookup("os.path", "expanduser")(tc::attr(conn_conf, "file_path"));
        py::object settings = own("SamplingSettings").attr("create_from_conn_conf")(conn_conf);
        py::object df = tc::attr(self, "diskview").attr("load_csv")(path, settings, encoding, estimated_row_count);
        self.attr("load_df")(df);
        py::kwargs kw;
        kw["success"] = true;
        return op_result(kw);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope handled(e);
        tc::log(logger_of(self), "error", "Error while loading file", true);
        py::kwargs kw;
        kw["msg"] = py::str("Error while loading file");
        kw["exc_info"] = true;
        return op_result(kw);
    }
}

}  // namespace

void add_local_load(tc::ClassBuilder& c) {
    c.method("_load_from_local", {"load_step", "encoding", "estimated_row_count"}, load_from_local,
             "Reads a sample of the step's local file (\"~\" is the home folder) into the worksheet.");
}

}  // namespace sheetdesk
