// CSV and JSON exports of the worksheet's frame, and the working file the
// file exports write before it is moved onto its target.
#include "csvrow.hpp"
#include "sheetdesk.hpp"

namespace sheetdesk {

// The home folder is expanded once, here, so the working file and the later move in commit() use
// the same target path. The working file is already open when the constructor returns.
ExportFile::ExportFile(py::handle target) : target_(tc::expand_home(target)) {
    py::tuple made = tc::open_new_replacement(target_);
    temp_ = made[0];
    file_ = made[1];
}

// Runs the clean-up for each export that ends before commit() has finished, a commit() that threw
// included. A failing close is swallowed so that the working file is still discarded.
ExportFile::~ExportFile() {
    if (done_ || !temp_) return;
    tc::cleanup_python([&] {
        try {
            (text_ ? text_ : file_).attr("close")();
        } catch (py::error_already_set&) {
        }
        tc::discard_replacement(temp_);
    });
}

// The wrapper is made on the first call and kept, so later calls share one buffer over file_. The
// empty newline setting leaves line ends as the writer gives them, on Windows too.
py::object ExportFile::text() {
    if (!text_) {
        text_ = tc::lookup("io", "TextIOWrapper")(file_, py::arg("encoding") = "utf-8", py::arg("newline") = "");
    }
    return text_;
}

void ExportFile::commit() {
    py::object open = text_ ? text_ : file_;
    open.attr("flush")();
    // The size is asked after the flush and before the close: 20 bytes still held in a buffer
    // would count as 0 and be refused, and a closed file has no descriptor to ask.
    py::object size = tc::attr(tc::module("os").attr("fstat")(file_.attr("fileno")()), "st_size");
    open.attr("close")();
    if (!tc::truthy(size)) {
        // the writer reported no failure, yet wrote nothing
        tc::raise(PyExc_OSError, "The writer wrote nothing to the working file");
    }
    tc::commit_replacement(temp_, target_);
    // Set only once the move has succeeded; until then the destructor still discards the working
    // file.
    done_ = true;
}

namespace {

py::object export_frame(py::handle self, py::handle file_path, bool to_csv) {
    const char* kind = to_csv ? "csv" : "json";
    py::str done(std::string("Completed saving to ") + kind);
    py::str failed(std::string("Could not save to ") + kind);
    try {
        self.attr("add_sys_log_success")(py::str(std::string("Saving ") + kind + " to ") + file_path);
        py::object sheetkit = tc::attr(self, "sheetkit");
        tc::host_assert(!sheetkit.is_none());
        py::object df = tc::attr(sheetkit, "df");
        tc::host_assert(!df.is_none());
        // Lives inside the try block, so a failure discards the working file before the handler
        // below builds the error result.
        ExportFile working(file_path);
        if (to_csv) {
            tc::frame_to_csv(df, working.text());
        } else {
            df.attr("to_json")(working.text());
        }
        working.commit();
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
        // A missing worksheet is itself one of the failures that lead here; the result is then
        // returned without an error entry.
        if (!tc::attr(self, "sheetkit").is_none()) self.attr("add_sys_log_err")(tc::attr(result, "msg"));
        return result;
    }
}

}  // namespace

void add_exports(tc::ClassBuilder& c) {
    c.method("export_to_csv", {{"file_path", tc::Str}},
             [](py::handle self, py::handle path) { return export_frame(self, path, true); },
             "Writes the worksheet's frame as CSV (no row labels, UTF-8) to `file_path` through a new working "
             "file beside it and one rename. A failure is the error result \"Could not save to csv\" with an error entry; the "
             "target is then untouched.");
    c.method("export_to_json", {{"file_path", tc::Str}},
             [](py::handle self, py::handle path) { return export_frame(self, path, false); },
             "Writes the worksheet's frame as pandas' column-oriented JSON to `file_path` through a new "
             "working file beside it and one rename. A failure is the error result \"Could not save to json\" with an "
             "error entry; the target is then untouched.");
}

}  // namespace sheetdesk
