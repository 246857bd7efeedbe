// Sampled loading of CSV files and folders, and whole reads of other files.
#include <optional>

#include "diskview.hpp"

namespace diskview {

namespace {

// sample_size_worker, else sample_size_app, else CoreDef.SAMPLING_SIZE_DEFAULT_APP.
py::object sample_size_of(py::handle settings) {
    py::object size = settings.attr("sample_size_worker");
    if (size.is_none()) size = settings.attr("sample_size_app");
    if (size.is_none()) size = coredef("SAMPLING_SIZE_DEFAULT_APP");
    tc::check_exact(size, &PyLong_Type, "sample_size");
    return size;
}

py::object method_text(py::handle method) {
    return py::str("Unknown sampling method %s").attr("__mod__")(py::make_tuple(method));
}

py::object rows_of(py::handle df) { return df.attr("shape")[py::int_(0)]; }

// pandas reads through a file of the reader, never by the path itself: a
// file per attempt (a failed one may have read part of it). `opened` holds
// the file of the attempt that gave the result, for a chunked reader that
// reads on from it.
py::object read_csv_retry(py::handle path, py::handle encoding, py::dict extra, std::optional<EngineFile>& opened) {
    py::object pd = tc::module("pandas");
    opened.emplace(path);
    try {
        return pd.attr("read_csv")(opened->file, py::arg("engine") = "c", py::arg("encoding") = encoding,
                                   py::arg("on_bad_lines") = "skip", **extra);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
    }
    opened.emplace(path);  // the failed attempt's file closed first
    return pd.attr("read_csv")(opened->file, py::arg("engine") = "python", py::arg("encoding") = encoding,
                               py::arg("on_bad_lines") = "skip", **extra);
}

// The row estimate of the file's read statistics (two blocks counted), so a
// bottom or random sample never takes a large file for a small one; 1000 when
// the statistics give none.
py::object estimate_rows(py::handle self, py::handle file_path) {
    py::object stats = self.attr("get_file_read_stats")(file_path);
    py::object rows = stats.is_none() ? py::none() : py::object(stats.attr("estimated_rows"));
    return rows.is_none() ? py::int_(1000) : rows;
}

py::object read_one_csv(py::handle self, py::handle file_path, py::handle settings, py::handle encoding,
                        py::handle estimated_row_count) {
    py::object est = py::reinterpret_borrow<py::object>(estimated_row_count);
    py::object size = sample_size_of(settings);
    py::object method = settings.attr("sampling_method");
    tc::host_assert(!method.is_none(), "Auto sampling settings must be decided in advance");
    std::optional<EngineFile> opened;
    if (method.equal(py::str("ALL"))) return read_csv_retry(file_path, encoding, py::dict(), opened);
    if (method.equal(py::str("TOP"))) {
        py::dict extra;
        extra["chunksize"] = size;
        py::object reader = read_csv_retry(file_path, encoding, extra, opened);
        py::object chunk;
        try {
            chunk = reader.attr("get_chunk")(size);
        } catch (py::error_already_set&) {
            reader.attr("close")();
            throw;
        }
        reader.attr("close")();
        return tc::module("pandas").attr("DataFrame")(chunk);
    }
    bool bottom = method.equal(py::str("BOTTOM"));
    if (bottom || method.equal(py::str("RANDOM"))) {
        if (est.is_none()) est = estimate_rows(self, file_path);
        return self.attr(bottom ? "_load_bottom" : "_load_random")(file_path, encoding, size, est);
    }
    tc::raise(PyExc_AttributeError, method_text(method));
}

// A file whose bytes the encoding cannot decode stays a decode error of the
// same codec and place, its reason naming the file and the setting that
// fixes it; the reader's own error is its cause. A decoder's other refusal of
// the bytes (UTF-16 text without its byte-order mark) stays a UnicodeError,
// its text named the same way.
py::object load_one_csv(py::handle self, py::handle file_path, py::handle settings, py::handle encoding,
                        py::handle estimated_row_count) {
    try {
        return read_one_csv(self, file_path, settings, encoding, estimated_row_count);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeError) || e.matches(PyExc_UnicodeEncodeError) ||
            e.matches(PyExc_UnicodeTranslateError)) {
            throw;
        }
        py::object err = e.value();
        bool decode = e.matches(PyExc_UnicodeDecodeError);
        py::object reason = py::str("{} in {}: the file is not {} text; set encoding to the file's text encoding "
                                    "(such as encoding='latin-1')")
                                .attr("format")(decode ? err.attr("reason") : py::str(err), file_path, encoding);
        py::object exc = decode ? py::handle(PyExc_UnicodeDecodeError)(err.attr("encoding"), err.attr("object"),
                                                                        err.attr("start"), err.attr("end"), reason)
                                : py::handle(PyExc_UnicodeError)(reason);
        PyException_SetCause(exc.ptr(), err.inc_ref().ptr());    // steals
        PyException_SetContext(exc.ptr(), err.inc_ref().ptr());  // steals
        tc::raise_object(exc);
    }
}

// The ".csv" files of a folder, read one by one and pooled.
py::object load_folder(py::handle self, py::handle file_path, py::handle settings, py::handle encoding,
                       py::handle est, py::handle size) {
    py::object method = settings.attr("sampling_method");
    tc::host_assert(!method.is_none(), "Auto sampling must be set in advance");
    py::object listing = self.attr("get_file_status")(file_path, py::arg("recursive") = true);
    py::object pd = tc::module("pandas");
    auto is_csv = [](py::handle status) {
        return tc::truthy(status.attr("file_path").attr("endswith")(".csv"));
    };
    auto read = [&](py::handle status) {
        return self.attr("_load_csv")(status.attr("file_path"), settings, encoding, est);
    };
    bool all = method.equal(py::str("ALL")), random = method.equal(py::str("RANDOM"));
    if (all || random) {
        py::list frames;
        for (py::handle s : listing)
            if (is_csv(s)) frames.append(read(s));
        py::object joined = pd.attr("concat")(frames, py::arg("ignore_index") = true);
        if (all) return joined;
        if (rows_of(joined) > size)
            return joined.attr("sample")(py::arg("n") = size, py::arg("ignore_index") = true);
        return joined;
    }
    bool top = method.equal(py::str("TOP")), bottom = method.equal(py::str("BOTTOM"));
    if (top || bottom) {
        py::list entries(listing);
        if (bottom) entries.attr("reverse")();
        py::list frames;
        py::object collected = py::int_(0);
        for (py::handle s : entries) {
            // Stop once more rows than the sample size are gathered.
            if (collected > size) break;
            if (!is_csv(s)) continue;
            py::object df = read(s);
            frames.append(df);
            collected = collected + rows_of(df);
        }
        if (bottom) frames.attr("reverse")();
        py::object joined = pd.attr("concat")(frames, py::arg("ignore_index") = true);
        return top ? joined.attr("head")(size) : joined.attr("tail")(size);
    }
    tc::log(self.attr("logger"), "error", "Returning empty dataframe");
    return pd.attr("DataFrame")();
}

py::object load_csv(py::handle self, py::handle file_path, py::handle settings, py::handle encoding_arg,
                    py::handle estimated_row_count) {
    py::object size = sample_size_of(settings);
    py::object encoding = py::reinterpret_borrow<py::object>(encoding_arg);
    if (encoding.is_none()) encoding = self.attr("_detect_encoding_from_path")(file_path);
    if (is_regular_file(file_path)) return self.attr("_load_csv")(file_path, settings, encoding, estimated_row_count);
    return load_folder(self, file_path, settings, encoding, estimated_row_count, size);
}

py::object detect_encoding_from_path(py::handle self, py::handle file_path) {
    if (is_regular_file(file_path)) return self.attr("_get_file_read_stats")(file_path).attr("encoding");
    py::object listing = self.attr("get_file_status")(file_path, py::arg("recursive") = true);
    // The largest entry; of equal sizes the first listed (an empty listing has none: ValueError).
    py::object largest = tc::lookup("builtins", "max")(listing, py::arg("key") = tc::lookup("operator", "attrgetter")("file_size"));
    return self.attr("_get_file_read_stats")(largest.attr("file_path")).attr("encoding");
}

// pandas reads each through a file of the reader, as it would open the path:
// pickles in binary mode, JSON as UTF-8 text with line ends as they are; a
// spreadsheet from its bytes, once the archive reader has checked them.
py::object load_non_csv(py::handle name) {
    py::object pd = tc::module("pandas");
    auto ends = [&](const char* s) { return tc::truthy(name.attr("endswith")(s)); };
    if (ends(".xlsx")) return tc::read_workbook(tc::check_workbook(name));
    const char* reader = ends(".json")     ? "read_json"
                         : ends(".pickle") ? "read_pickle"
                                           : nullptr;
    if (!reader) tc::raise(PyExc_NotImplementedError, py::str("File type not supported yet. ") + name);
    EngineFile opened(name);
    if (ends(".json")) {
        py::object text = tc::lookup("io", "TextIOWrapper")(opened.file, py::arg("encoding") = "utf-8",
                                                            py::arg("newline") = "");
        return pd.attr(reader)(text);
    }
    return pd.attr(reader)(opened.file);
}

}  // namespace

void add_loading_ops(tc::ClassBuilder& b) {
    b.method("load_csv",
             {{"file_path", tc::Str}, "sampling_settings", tc::opt("encoding", tc::Str),
              tc::opt("estimated_row_count", tc::Int)},
             load_csv,
             "Load a CSV file, or the '.csv' files of a folder, sampled as the sampling settings ask.");
    b.method("_load_csv",
             {{"file_path", tc::Str}, "sampling_settings", {"encoding", tc::Str},
              {"estimated_row_count", tc::Int.or_none()}},
             load_one_csv,
             "Load one CSV file: all rows, the first, the last or a random sample.");
    b.method("_detect_encoding_from_path", {{"file_path", tc::Str}}, detect_encoding_from_path,
             "The encoding of a file, or of the largest file of a folder.");
    b.staticmethod("load_non_csv", {{"file_name", tc::Str}}, load_non_csv,
                   "Read a spreadsheet ('.xlsx'), JSON ('.json') or pickled ('.pickle') data frame whole.");
}

}  // namespace diskview
