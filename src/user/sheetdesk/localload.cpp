// Loading a sample of a local file in this process.
#include "sheetdesk.hpp"

namespace sheetdesk {
namespace {

py::object load_from_local(py::handle self, py::handle load_step, py::handle encoding, py::handle estimated_row_count) {
    try {
        py::object conn_conf = tc::attr(load_step, "step_params")[step_param("CONN_CONF")];
        int is_local = PyObject_IsInstance(conn_conf.ptr(), own("LocalFileConnConf").ptr());
        if (is_local < 0) throw py::error_already_set();
        tc::host_assert(is_local == 1);
        py::object path = tc::attr(conn_conf, "file_path");
        tc::host_assert(!path.is_none());
        py::str text = tc::to_text(path);
        if (tc::truthy(text.attr("startswith")("~"))) {
            path = tc::lookup("os.path", "expanduser")("~") + text[py::slice(1, PyUnicode_GET_LENGTH(text.ptr()), 1)];
            conn_conf.attr("file_path") = path;
        }
        py::object settings = own("SamplingSettings").attr("create_from_conn_conf")(conn_conf);
        py::object reader = tc::attr(self, "diskview");
        py::object df;
        if (tc::truthy(text.attr("endswith")(py::make_tuple(".csv", ".part")))) {
            df = reader.attr("load_csv")(py::arg("file_path") = path, py::arg("sampling_settings") = settings,
                                         py::arg("encoding") = encoding,
                                         py::arg("estimated_row_count") = estimated_row_count);
        } else {
            df = reader.attr("load_non_csv")(path);
        }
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
             "Reads the step's local file (a sample of a CSV file; a leading \"~\" is the home folder) into the worksheet.");
}

}  // namespace sheetdesk
