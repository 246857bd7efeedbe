// Loading a local file into the worksheet in this process.
#include "sheetdesk.hpp"

namespace sheetdesk {
namespace {

// Reads a local file or folder into the worksheet without a worker. The connection is taken from
// the LOAD step, its path is expanded, and the ending of the path then chooses between sampled CSV
// reading and reading by load_non_csv(). The frame from either reader goes to load_df(), and the
// caller gets a result that says only whether this worked. Adding the step and the activity entry
// is left to load().
bool local_ends_with(py::handle text, const char* suffix) {
    return tc::truthy(text.attr("endswith")(suffix));
}

py::object load_from_local(py::handle self, py::handle load_step, py::handle encoding, py::handle estimated_row_count) {
    try {
        py::object conn_conf = tc::attr(load_step, "step_params")[step_param("CONN_CONF")];
        int is_local = PyObject_IsInstance(conn_conf.ptr(), own("LocalFileConnConf").ptr());
        if (is_local < 0) throw py::error_already_set();
        if (is_local != 1) {
            std::string given = Py_TYPE(conn_conf.ptr())->tp_name;
            tc::host_assert(false, ("A local load takes a LocalFileConnConf, got " + given).c_str());
        }
        py::object path = tc::attr(conn_conf, "file_path");
        tc::host_assert(!path.is_none(),
                        "A local load takes a LocalFileConnConf with the path of a file (or of a folder of CSV "
                        "files) in file_path, got one whose file_path is None");
        py::object expanded = tc::expand_home(path);
        if (!expanded.is(path)) {
            path = expanded;
            // This is the connection object held by the step, so the step that load() records
            // carries the expanded path. The write is skipped when expand_home() gave back the
            // very same object.
            conn_conf.attr("file_path") = path;
        }
        // Made after the path has been replaced, so the settings are derived from the expanded
        // one.
        py::object settings = own("SamplingSettings").attr("create_from_conn_conf")(conn_conf);
        py::object diskview = tc::attr(self, "diskview");
        py::object df;
        // The comparison is case-sensitive: "data.csv" is sampled, while "DATA.CSV" goes to
        // load_non_csv(), where encoding, estimated_row_count and the sampling settings play no
        // part.
        if (local_ends_with(path, ".csv") || local_ends_with(path, ".part")) {
            df = diskview.attr("load_csv")(py::arg("file_path") = path, py::arg("sampling_settings") = settings,
                                           py::arg("encoding") = encoding,
                                           py::arg("estimated_row_count") = estimated_row_count);
        } else {
            df = diskview.attr("load_non_csv")(path);
        }
        self.attr("load_df")(py::arg("df") = df);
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
    c.method("_load_from_local", {"load_step", {"encoding", tc::Str.or_none()}, {"estimated_row_count", tc::Int}},
             load_from_local,
             "Reads the load step's local file into the worksheet: \".csv\" and \".part\" files (or folders) "
             "sampled by the connection's settings, anything else whole; a leading \"~\" becomes the home folder "
             "in the step's connection. A failure is an error result, never raised.");
}

}  // namespace sheetdesk
