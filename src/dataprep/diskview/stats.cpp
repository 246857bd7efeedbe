// Read statistics of local files and folders: encoding detection, the binary
// test, previews, worksheet files, spreadsheets and delimited text.
#include <chrono>
#include <cmath>

#include "diskview.hpp"

namespace diskview {

namespace {

// Bytes in one mebibyte. A read of n bytes that took t seconds is reported as kMb * t / n seconds
// per MiB.
constexpr double kMb = 1048576.0;

// Seconds elapsed since `start`, at microsecond resolution.
double seconds_since(std::chrono::steady_clock::time_point start) {
    // The steady clock is used so that a change of the system time during a read cannot distort
    // the result. Whole microseconds are kept, so a very quick read can measure as exactly 0.0.
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    return static_cast<double>(us.count()) / 1e6;
}

// The setting counts units of 1024 bytes, so a value of 64 gives 65536. It is looked up on each
// call rather than kept in a constant here.
int64_t block_size_now() { return coredef("KB_TO_READ_FOR_PREVIEW_AND_ESTIMATIONS").cast<int64_t>() * 1024; }

// Row estimate from a line count: 0 becomes 10, and 2 or more lose the header line.
int64_t corrected_rows(int64_t rows) {
    // For counts of 0 or more the result is at least 1: 0 gives 10, 1 stays 1, 2 gives 1 and 3
    // gives 2.
    if (rows == 0) return 10;
    return rows >= 2 ? rows - 1 : rows;
}

// "Detected encoding: <encoding>, confidence: <shortest repr of the confidence>"
py::object encoding_line(py::handle encoding, double confidence) {
    return py::str("Detected encoding: ") + tc::to_text(encoding) + py::str(", confidence: ") +
           py::repr(py::float_(confidence));
}

// Feeds the top block and then the optional bottom block to a single detector, so both shape one
// guess. The starting values, "utf-8" and 0.0, are replaced only by usable parts of the result,
// and ordinary failures end in that same pair instead of an exception.
py::object detect_encoding(py::handle self, py::handle bytes_top, py::handle bytes_bottom) {
    py::object encoding = py::str("utf-8");
    double confidence = 0.0;
    try {
        py::object detector = tc::lookup("chardet", "UniversalDetector")();
        detector.attr("feed")(bytes_top);
        // PyBytes_GET_SIZE does no type check of its own in a normal build, so both blocks must be
        // real bytes objects. The registration in add_stats_ops declares them as tc::Bytes.
        size_t fed = static_cast<size_t>(PyBytes_GET_SIZE(bytes_top.ptr()));
        if (!bytes_bottom.is_none()) {
            detector.attr("feed")(bytes_bottom);
            fed += static_cast<size_t>(PyBytes_GET_SIZE(bytes_bottom.ptr()));
        }
        // Closing makes the detector settle on its final answer, so it has to come before the
        // result is read.
        detector.attr("close")();
        // A detector that got no data has recognised nothing (some detector
        // versions still name a default guess then).
        if (fed == 0) return py::make_tuple(encoding, confidence);
        py::object result = detector.attr("result");
        try {
            py::object c = result.attr("get")("confidence");
            // A Python bool is also an int and would pass PyLong_Check, hence the separate
            // exclusion. None, zero, negative and NaN values all leave the confidence at 0.0.
            if ((PyLong_Check(c.ptr()) || PyFloat_Check(c.ptr())) && !PyBool_Check(c.ptr())) {
                double d = c.cast<double>();
                if (d > 0) confidence = d;
            }
            py::object e = result.attr("get")("encoding");
            // Encoding and confidence are taken independently: a result whose encoding is None or
            // empty keeps "utf-8" beside whatever confidence was accepted just before.
            if (PyUnicode_Check(e.ptr()) && tc::chars(e).length > 0) encoding = e;
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;  // an unusable result keeps the defaults
        }
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        // The log call has its own guard, so an ordinary failure of the logger does not cost the
        // caller the default answer.
        try {
            tc::log(self.attr("logger"), "info", "Can't detect encoding");
        } catch (py::error_already_set& e2) {
            if (tc::must_propagate(e2)) throw;
        }
        return py::make_tuple(py::str("utf-8"), 0.0);
    }
    return py::make_tuple(encoding, confidence);
}

// Scans bytes and bytearray values. Anything else is logged and counted as binary, the answer that
// makes get_any_file_read_stats skip the preview.
py::object is_binary_string(py::handle self, py::handle v) {
    if (PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr())) {
        // The buffer request stays alive until the answer is known, which keeps a bytearray from
        // being resized while the scan runs without the GIL.
        py::buffer_info info = py::reinterpret_borrow<py::buffer>(v).request();
        const auto* p = static_cast<const unsigned char*>(info.ptr);
        size_t n = static_cast<size_t>(info.size);
        bool binary;
        // Above 65536 bytes the GIL is released so other Python threads can run during the scan.
        // At or below that size the scan is short and the release and reacquire are skipped.
        if (n > (1u << 16)) {
            binary = tc::without_gil([&] { return has_binary_byte(p, n); });
        } else {
            binary = has_binary_byte(p, n);
        }
        return py::bool_(binary);
    }
    tc::log(self.attr("logger"), "warning", "Could not detect if file is binary");
    return py::bool_(true);
}

// The suffix test is case-sensitive, so "a.JSON" comes back unchanged. The preview may be just the
// first block of a larger file; such a cut text normally fails to parse and is then returned as it
// was.
py::object make_text_pretty(py::handle self, py::handle file_path, py::handle preview) {
    if (!tc::truthy(file_path.attr("endswith")(".json"))) return py::reinterpret_borrow<py::object>(preview);
    try {
        py::object json = tc::module("json");
        return json.attr("dumps")(json.attr("loads")(preview), py::arg("indent") = 4);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        tc::log(self.attr("logger"), "debug",
                py::str("Could not make json pretty for ") + file_path, true);
        return py::reinterpret_borrow<py::object>(preview);
    }
}

// Reads only the first block, then runs the binary test, encoding detection, decoding and
// re-indenting in that order. The helpers are called through self, so a replacement on the Python
// object takes effect here. No row count or read time is measured: they are given as None and 0.0.
py::object get_any_file_read_stats(py::handle self, py::handle file_path) {
    py::object logger = self.attr("logger");
    py::object file_size = tc::lookup("os", "stat")(file_path).attr("st_size");
    int64_t block = block_size_now();
    // These values remain for a binary file: encoding "?", confidence 0.0 and no preview.
    py::object encoding = py::str("?");
    double confidence = 0.0;
    py::object preview = py::none();
    std::string top;
    {
        RawFile f(file_path);
        // A negative block is clamped to 0 before the cast, because as a size_t it would wrap to a
        // huge length.
        top = f.read_at(0, static_cast<size_t>(std::max<int64_t>(block, 0)));
    }
    py::object top_bytes = py::bytes(top);
    if (tc::truthy(self.attr("is_binary_string")(top_bytes))) {
        tc::log(logger, "debug", py::str("File detected as binary, skipping preview: ") + file_path);
    } else {
        py::tuple det = self.attr("_detect_encoding")(top_bytes);
        encoding = det[0];
        confidence = det[1].cast<double>();
        tc::log(logger, "debug", encoding_line(encoding, confidence));
        // Decoding is strict, so bytes that do not fit the encoding, or a codec name Python does
        // not know, leave the preview None. The detected encoding and confidence are still
        // reported.
        try {
            py::object text = py::reinterpret_steal<py::object>(PyUnicode_Decode(
                top.data(), static_cast<Py_ssize_t>(top.size()), tc::utf8(encoding).data(), "strict"));
            // PyUnicode_Decode signals failure with a null pointer and a pending Python error.
            // Throwing here turns that into the exception the catch below handles.
            if (!text) throw py::error_already_set();
            preview = text;
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
            tc::log(logger, "warning", py::str("Could not get preview info for: ") + file_path);
        }
    }
    if (!preview.is_none()) preview = self.attr("_make_text_pretty")(file_path, preview);
    return make_read_stats(file_size, py::none(), 0.0, encoding, confidence, preview, py::none());
}

// Bytes and line feeds of a stream, read in pieces of 1 MiB from its position on.
std::pair<int64_t, int64_t> count_rest(py::handle stream) {
    int64_t size = 0, lines = 0;
    for (;;) {
        py::bytes piece = stream.attr("read")(1 << 20);
        char* p;
        Py_ssize_t n;
        if (PyBytes_AsStringAndSize(piece.ptr(), &p, &n) < 0) throw py::error_already_set();
        // Only an empty piece marks the end; a piece shorter than 1 MiB is counted and reading
        // goes on.
        if (n == 0) break;
        size += n;
        // `piece` holds the bytes while they are counted
        lines += static_cast<int64_t>(tc::without_gil([&] { return count_lf(p, static_cast<size_t>(n)); }));
    }
    return {size, lines};
}

// The present data of a worksheet archive is decompressed in pieces: its size
// and line feeds are counted on the way, and only the first block is timed and
// the first rows parsed, so the data is never whole in memory. The metadata is
// read and checked as a read of the archive without its data does, and the
// present data is read, counted and previewed within the decompression bound.
py::object sheetkit_stats(const tc::ZipArchive& zip) {
    // An archive without this member reports size 0 and 0 rows, not the 10 rows that
    // corrected_rows gives for data without line feeds.
    py::object info = zip.member("present_data.csv");
    if (info.is_none())
        return make_read_stats(py::int_(0), py::int_(0), 0.0, py::str("utf-8"), 0.0, py::str(""), py::none());
    int64_t block = block_size_now();
    py::object stream = zip.open_member(info);
    auto start = std::chrono::steady_clock::now();
    py::bytes top = stream.attr("read")(block);
    double top_read_sec = seconds_since(start);
    block = static_cast<int64_t>(py::len(top));  // fewer bytes only when the data is smaller
    // This continues where the first read stopped, so it must follow it on the same stream. The
    // totals below are the first block plus this rest, with no byte counted twice.
    auto [rest_size, rest_lines] = count_rest(stream);
    stream.attr("close")();
    int64_t size = block + rest_size;
    int64_t lines = rest_lines + static_cast<int64_t>(count_lf(PyBytes_AS_STRING(top.ptr()), static_cast<size_t>(block)));
    // For example, 65536 bytes read in 0.002 s give 16 * 0.002 = 0.032 s per MiB. Empty data has
    // no rate to measure and takes the fixed 0.1, which also avoids dividing by zero.
    double sec_per_mb = block > 0 ? kMb * top_read_sec / static_cast<double>(block) : 0.1;
    // The first stream has been read to its end, so the parser gets a freshly opened one that
    // starts at the header.
    stream = zip.open_member(info);
    py::object preview_df;
    try {
        preview_df = tc::module("pandas").attr("read_csv")(
            stream, py::arg("nrows") = coredef("SHEETKIT_FILE_PREVIEW_TOP_ROWS"), py::arg("encoding") = "utf-8",
            py::arg("on_bad_lines") = "skip");
    } catch (py::error_already_set&) {
        // The stream is closed on the failure path as well, and the bare throw passes the pandas
        // error on unchanged.
        stream.attr("close")();
        throw;
    }
    stream.attr("close")();
    // The size is that of the decompressed data, not of the archive on disk.
    return make_read_stats(py::int_(size), py::int_(corrected_rows(lines)), sec_per_mb, py::str("utf-8"), 0.0,
                           py::str(""), preview_df);
}

py::object get_sheetkit_file_read_stats(py::handle, py::handle file_path) {
    // The returned value is not used; the call is here for the errors it can raise, which end the
    // method before the present data is opened.
    sheetkit_from_entries(read_sheetkit_members(file_path, false, false));
    EngineFile opened(file_path);
    // The archive works on opened.file, so `opened` must outlive it. The order of declaration
    // ensures that, as locals are destroyed in reverse.
    tc::ZipArchive zip(opened.file, tc::ArchiveKind::worksheet);
    return sheetkit_stats(zip);
}

// A workbook the archive bounds refuse raises, and so does one whose read ran
// out of memory; one that cannot be read is measured all the same.
py::object get_xlsx_file_read_stats(py::handle self, py::handle file_path) {
    py::object df = py::none();
    try {
        df = tc::read_workbook(tc::check_workbook(file_path));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e) || e.matches(PyExc_MemoryError)) throw;
        tc::HandledScope scope(e);
        tc::log(self.attr("logger"), "debug",
                py::str("Could not read df from Excel file ") + file_path, true);
        df = py::none();
    }
    // This sits outside the try block: a missing file whose read failure was only logged above
    // still raises here, from os.stat.
    py::object file_size = tc::lookup("os", "stat")(file_path).attr("st_size");
    // The row count comes from the parsed frame, so it is exact and not an estimate. It is None
    // when the workbook could not be read.
    py::object rows = df.is_none() ? py::none() : py::object(df.attr("shape")[py::int_(0)]);
    return make_read_stats(file_size, rows, 0.0, py::str("utf-8"), 0.0, py::str(""), df);
}

py::object get_file_read_stats(py::handle self, py::handle file_path) {
    if (is_regular_file(file_path)) return self.attr("_get_file_read_stats")(file_path);
    // a pipe, socket or device is refused, naming it: the folder road would list it as a file
    if (path_exists(file_path) && !tc::truthy(tc::lookup("os.path", "isdir")(file_path))) {
        tc::raise_not_regular(file_path);
    }
    // Folders arrive here, and so does a path that does not exist, since the refusal above needs
    // an existing path. For both, the outcome depends on the folder listing.
    return self.attr("_get_directory_read_stats")(file_path);
}

// pandas reads through a file of the reader, a new one for the second attempt.
py::object read_csv_c_then_python(py::handle path, py::object nrows, py::object encoding) {
    py::object pd = tc::module("pandas");
    try {
        EngineFile opened(path);
        return pd.attr("read_csv")(opened.file, py::arg("engine") = "c", py::arg("nrows") = nrows,
                                   py::arg("encoding") = encoding, py::arg("on_bad_lines") = "skip");
    } catch (py::error_already_set& e) {
        // An ordinary failure of the first attempt, including one while opening the file, falls
        // through to the Python engine. Errors of the second attempt reach the caller.
        if (tc::must_propagate(e)) throw;
    }
    EngineFile opened(path);
    return pd.attr("read_csv")(opened.file, py::arg("engine") = "python", py::arg("nrows") = nrows,
                               py::arg("encoding") = encoding, py::arg("on_bad_lines") = "skip");
}

// Delimited text: two timed blocks, the line counts, encoding detection and a parsed preview.
py::object delimited_text_stats(py::handle self, py::handle file_path) {
    // Declared outside the try block so the error message can name what was detected. A failure
    // before detection reports "utf-8" and a confidence of 0.0.
    py::object encoding = py::str("utf-8");
    double confidence = 0.0;
    try {
        int64_t block = block_size_now();
        int64_t file_size = tc::lookup("os", "stat")(file_path).attr("st_size").cast<int64_t>();
        std::string top, bottom;
        double top_read_sec, bottom_read_sec;
        {
            RawFile f(file_path);
            auto start = std::chrono::steady_clock::now();
            top = f.read_at(0, static_cast<size_t>(std::max<int64_t>(block, 0)));
            top_read_sec = seconds_since(start);
            int64_t here = f.size();
            // The bottom block is the last `delta` bytes. With a 65536-byte block and a
            // 100000-byte file it starts at 34464 and overlaps the top one. A file no larger than
            // the block is read whole both times, so averaging the two line counts changes
            // nothing.
            int64_t delta = std::min(block, here);
            here -= delta;
            start = std::chrono::steady_clock::now();
            bottom = f.read_at(here, static_cast<size_t>(std::max<int64_t>(delta, 0)));
            bottom_read_sec = seconds_since(start);
        }
        int64_t lines_top, lines_bottom;
        // Both strings are plain C++ data owned by this method, so counting needs no GIL.
        tc::without_gil([&] {
            lines_top = static_cast<int64_t>(count_lf(top.data(), top.size()));
            lines_bottom = static_cast<int64_t>(count_lf(bottom.data(), bottom.size()));
        });
        py::tuple det = self.attr("_detect_encoding")(py::arg("bytes_top") = py::bytes(top),
                                                      py::arg("bytes_bottom") = py::bytes(bottom));
        encoding = det[0];
        confidence = py::float_(det[1]).cast<double>();
        tc::log(self.attr("logger"), "debug", encoding_line(encoding, confidence));
        // From here on `block` is the number of bytes a block really covers, which the scaling
        // below divides by.
        if (file_size < block) block = file_size;
        // An empty file gives a block of 0 and must stop before the divisions below.
        if (block == 0) zero_division();
        double average = static_cast<double>(lines_top + lines_bottom) / 2.0;
        // Example: a 1048576-byte file with 65536-byte blocks holding 900 and 1100 line feeds
        // averages 1000, times 16 is 16000, and corrected_rows takes off the header to leave
        // 15999.
        int64_t rows = static_cast<int64_t>(
            std::trunc(static_cast<double>(file_size) / static_cast<double>(block) * average));
        rows = corrected_rows(rows);
        // The faster of the two reads sets the rate, so a single slow read does not inflate it.
        double block_read_sec = std::min(top_read_sec, bottom_read_sec);
        double sec_to_read_1_mb = kMb * block_read_sec / static_cast<double>(block);
        auto start = std::chrono::steady_clock::now();
        // Limiting the parse to the line count of the top block makes it cover roughly `block`
        // bytes, which is why its time is divided by `block` below.
        py::object preview_df = read_csv_c_then_python(file_path, py::int_(lines_top), encoding);
        double df_sec = seconds_since(start);
        double sec_to_df_read_1_mb = kMb * df_sec / static_cast<double>(block);
        // Weighted blend of raw read and parse rates, with 0.6 on the faster one. Rates of 0.01
        // and 0.11 give 0.006 + 0.044 = 0.05 s per MiB.
        double estimated = 0.6 * std::min(sec_to_read_1_mb, sec_to_df_read_1_mb) +
                           0.4 * std::max(sec_to_read_1_mb, sec_to_df_read_1_mb);
        return make_read_stats(py::int_(file_size), py::int_(rows), estimated, encoding, confidence, py::none(),
                               preview_df);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        tc::log(self.attr("logger"), "error", py::str("Could not get file stats ") + file_path, true);
        // Shown as a percentage with at most two decimals: 0.87654 becomes 87.65.
        py::object pct = tc::lookup("builtins", "round")(py::float_(confidence * 100), 2);
        py::object msg = py::str("Could not read file with detected encoding '") + tc::to_text(encoding) +
                         py::str("' (detection confidence is ") + py::repr(pct) +
                         py::str("%).\nFile can be corrupted, please consider exporting from the source system "
                                 "again, ideally with 'utf-8' encoding.\n\nFile path: ") +
                         file_path;
        tc::raise_from(PyExc_OSError, msg, e);
    }
}

py::object get_file_read_stats_one(py::handle self, py::handle file_path) {
    // Checked before the choice by extension, so a missing path gives FileNotFoundError and not
    // the general OSError that delimited_text_stats makes of its failures.
    if (!path_exists(file_path))
        tc::raise(PyExc_FileNotFoundError, py::str("File not found ") + file_path);
    py::object ext = tc::lookup("tarvenacore.util", "ObjectMetaTextUtil").attr("get_extension")(file_path);
    // A file without an extension is handled as text, which leads to _get_any_file_read_stats
    // below.
    if (ext.is_none()) ext = py::str(".txt");
    if (ext.equal(coredef("APP_FILE_TYPE"))) return self.attr("_get_sheetkit_file_read_stats")(file_path);
    if (ext.equal(py::str(".xlsx"))) return self.attr("_get_xlsx_file_read_stats")(file_path);
    // Only ".csv" and ".part" go on to the delimited reader; other extensions, ".txt" among them,
    // get size, encoding and preview without a row count.
    if (!ext.equal(py::str(".csv")) && !ext.equal(py::str(".part")))
        return self.attr("_get_any_file_read_stats")(file_path);
    return delimited_text_stats(self, file_path);
}

// Measures just the first listed file and applies its bytes per row to the total size of the
// folder. The estimate is therefore good only as far as the other files resemble the first.
py::object get_directory_read_stats(py::handle self, py::handle path) {
    py::object listing = self.attr("get_file_status")(path, py::arg("recursive") = true,
                                                      py::arg("exclude_hidden") = true,
                                                      py::arg("exclude_with_no_extension") = true);
    if (listing.is_none() || py::len(listing) == 0) return py::none();
    py::object total = py::int_(0);
    // The sum is kept as a Python integer, so it cannot overflow however large the folder is.
    for (py::handle s : listing) total = total + s.attr("file_size");
    py::object first = listing[py::int_(0)];
    py::object stats = self.attr("_get_file_read_stats")(first.attr("file_path"));
    py::object rows = stats.attr("estimated_rows");
    // Files handled by _get_any_file_read_stats carry no row count, and neither does an unreadable
    // workbook. A folder whose first file is one of these gives None.
    if (rows.is_none()) return py::none();
    // A first-file estimate or a size per row of 0 counts as 1 (never a division by zero).
    double first_rows = rows.cast<double>();
    if (first_rows == 0) first_rows = 1;
    double first_size = stats.attr("file_size").cast<double>();
    // Example: a first file of 10000 bytes and 300 rows gives 33 bytes per row after truncation,
    // so a folder of 1000000 bytes is estimated at 30303 rows.
    int64_t size_per_row = static_cast<int64_t>(std::trunc(first_size / first_rows));
    if (size_per_row == 0) size_per_row = 1;
    int64_t total_rows = static_cast<int64_t>(std::trunc(total.cast<double>() / static_cast<double>(size_per_row)));
    // The first file's own stats object is changed and returned. Only size and rows describe the
    // folder; encoding, preview and read time still belong to that first file.
    stats.attr("file_size") = total;
    stats.attr("estimated_rows") = py::int_(total_rows);
    return stats;
}

}  // namespace

// Registers the functions above under their Python names. The self.attr calls in this file find
// each other by these strings, so a name changed in only one place fails at run time, not at
// compile time.
void add_stats_ops(tc::ClassBuilder& b) {
    // Argument names matter too: delimited_text_stats passes both blocks by keyword, while
    // get_any_file_read_stats passes the top block alone and relies on the second being optional.
    b.method("_detect_encoding", {{"bytes_top", tc::Bytes}, tc::opt("bytes_bottom", tc::Bytes)}, detect_encoding,
             "Guess the text encoding of one or two blocks of a file: (encoding, confidence).");
    b.method("is_binary_string", {"input_bytes"}, is_binary_string,
             "Whether the bytes hold anything that is not a text character.");
    b.method("_make_text_pretty", {{"file_path", tc::Str}, {"preview_text", tc::Str}}, make_text_pretty,
             "Re-indent the preview of a '.json' file; other previews come back unchanged.");
    b.method("_get_any_file_read_stats", {{"file_path", tc::Str}}, get_any_file_read_stats,
             "Size, encoding and text preview of the first block of any file.");
    b.method("_get_sheetkit_file_read_stats", {{"file_path", tc::Str}}, get_sheetkit_file_read_stats,
             "Read statistics of a worksheet archive file, measured on its present data.");
    b.method("_get_xlsx_file_read_stats", {{"file_path", tc::Str}}, get_xlsx_file_read_stats,
             "Read statistics of a spreadsheet, read whole.");
    b.method("get_file_read_stats", {{"file_path", tc::Str}}, get_file_read_stats,
             "Read statistics of a local file or folder (None when a folder gives none).");
    b.method("_get_directory_read_stats", {{"path", tc::Str}}, get_directory_read_stats,
             "Read statistics of a folder, scaled up from its first listed file.");
    // The underscored name is bound to get_file_read_stats_one, the choice by extension. The
    // public get_file_read_stats calls it for regular files, and the folder method calls it for
    // its first file.
    b.method("_get_file_read_stats", {{"file_path", tc::Str}}, get_file_read_stats_one,
             "Read statistics of one file, chosen by its extension.");
}

}  // namespace diskview
