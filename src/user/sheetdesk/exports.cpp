// CSV and JSON exports of the worksheet's frame, and the move of a written
// working file onto its target shared by the file exports.
#include "sheetdesk.hpp"

namespace sheetdesk {

void replace_keeping_mode(py::handle working, py::handle target) {
    py::object os = tc::module("os");
    if (!tc::truthy(os.attr("path").attr("exists")(working))) {
        // the writer reported no failure, yet left nothing to move
        py::object err = tc::module("builtins").attr("FileNotFoundError")(
            py::int_(2), py::str("The written file is missing"), working);
        tc::raise_object(err);
    }
    if (tc::truthy(os.attr("path").attr("isfile")(target))) {
        // the replaced file's permission bits stay with the path
        py::object mode = tc::module("stat").attr("S_IMODE")(tc::attr(os.attr("stat")(target), "st_mode"));
        os.attr("chmod")(working, mode);
    }
    os.attr("replace")(working, target);
}

namespace {

py::object export_frame(py::handle self, py::handle file_path, bool to_csv) {
    const char* kind = to_csv ? "csv" : "json";
    py::str done(std::string("Completed saving to ") + kind);
    py::str failed(std::string("Could not save to ") + kind);
    try {
        self.attr("add_sys_log_success")(py::str(std::string("Saving ") + kind + " to ") + file_path);
        py::object working = file_path + py::str(".tmp");
        py::object sheetkit = tc::attr(self, "sheetkit");
        tc::host_assert(!sheetkit.is_none());
        py::object df = tc::attr(sheetkit, "df");
        tc::host_assert(!df.is_none());
        if (to_csv) {
            df.attr("to_csv")(working, py::arg("index") = false, py::arg("encoding") = "utf-8");
        } else {
            df.attr("to_json")(working);
        }
        replace_keeping_mode(working, file_path);
        tc::log(logger_of(self), "debug", done);
        py::kwargs kw;
        kw["msg"] = done;
        kw["success"] = true;
        return op_result(kw);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope handled(e);
        tc::log(logger_of(self), "error", failed, true);
        py::kwargs kw;
        kw["msg"] = failed;
        kw["exc_info"] = true;
        py::object result = op_result(kw);
        if (!tc::attr(self, "sheetkit").is_none()) self.attr("add_sys_log_err")(tc::attr(result, "msg"));
        return result;
    }
}

}  // namespace

void add_exports(tc::ClassBuilder& c) {
    c.method("export_to_csv", {{"file_path", tc::Str}},
             [](py::handle self, py::handle path) { return export_frame(self, path, true); },
             "Writes the worksheet's frame as CSV (no row labels, UTF-8) to `file_path` through `file_path`.tmp "
             "and one rename. A failure is the error result \"Could not save to csv\" with an error entry; the "
             "target is then untouched.");
    c.method("export_to_json", {{"file_path", tc::Str}},
             [](py::handle self, py::handle path) { return export_frame(self, path, false); },
             "Writes the worksheet's frame as pandas' column-oriented JSON to `file_path` through "
             "`file_path`.tmp and one rename. A failure is the error result \"Could not save to json\" with an "
             "error entry; the target is then untouched.");
}

}  // namespace sheetdesk
