// Bottom and random samples of a text file, reading only byte ranges.
//
// The file is read as the host's text reader would read it (the caller's
// encoding, undecodable bytes replaced, universal line ends, seeks to byte
// offsets with the decoder started afresh). The byte geometry and the reads run
// in C++ without the GIL; decoding goes through the host's codecs and parsing
// through pandas.
#include <algorithm>
#include <cmath>

#include "diskview.hpp"

namespace diskview {

namespace {

constexpr size_t kSlack = 64;  // extra bytes per window: line-end look-ahead, multi-byte tails

class TextReader {
public:
    TextReader(py::handle file_name, py::handle encoding) : file_(file_name) {
        // As open(file_name, encoding=encoding, errors="replace"): the file first, then the codec.
        py::object codecs = tc::module("codecs");
        py::object info = codecs.attr("lookup")(encoding);
        if (!tc::truthy(py::getattr(info, "_is_text_encoding", py::bool_(true)))) {
            tc::raise(PyExc_LookupError, py::repr(encoding).cast<std::string>() +
                                             " is not a text encoding; use codecs.open() to handle "
                                             "arbitrary codecs");
        }
        factory_ = info.attr("incrementaldecoder");
        newline_ = tc::lookup("io", "IncrementalNewlineDecoder");
        // UTF-16 and UTF-32 text is read from whole code units only.
        py::str name = info.attr("name");
        if (tc::truthy(name.attr("startswith")("utf-16"))) unit_ = 2;
        if (tc::truthy(name.attr("startswith")("utf-32"))) unit_ = 4;
    }

    // The nearest offset at or before `offset` where a character can start.
    int64_t align(int64_t offset) const { return offset - offset % unit_; }

    int64_t size() { return file_.size(); }
    void close() { file_.close(); }
    RawFile& raw() { return file_; }

    // `n` characters from byte `offset`; with `through_lf` at least through the
    // first line end. `pre` is an already read first window of `pre_request` bytes.
    py::str read(int64_t offset, int64_t n, bool through_lf, std::string* pre = nullptr,
                 size_t pre_request = 0) {
        py::object inner = factory_(py::arg("errors") = "replace");
        py::object dec = newline_(inner, true);
        // Inside the file the decoder starts afresh, in the byte order that the
        // start of the file showed (a UTF-16 or UTF-32 byte order mark).
        if (offset != 0) dec.attr("setstate")(py::make_tuple(py::bytes(""), byte_order_ << 1));
        py::list parts;
        int64_t have = 0, pos = offset;
        bool found_lf = false;
        size_t window = pre ? pre_request : static_cast<size_t>(std::max<int64_t>(n, 0)) + kSlack;
        // A pre-read window keeps its own length: the end of the file is judged against it.
        if (through_lf && !pre && window < 8192) window = 8192;
        for (bool first = true;; first = false) {
            std::string data = (first && pre) ? std::move(*pre) : file_.read_at(pos, window);
            bool eof = data.size() < window;
            pos += static_cast<int64_t>(data.size());
            py::object s = dec.attr("decode")(py::bytes(data), py::arg("final") = eof);
            data.clear();
            if (first && offset == 0 && unit_ > 1) remember_byte_order(inner);
            have += static_cast<int64_t>(tc::chars(s).length);
            if (through_lf && !found_lf) found_lf = find(s, false) >= 0;
            parts.append(s);
            if ((have >= n && (!through_lf || found_lf)) || eof) break;
            window = static_cast<size_t>(std::max<int64_t>(n - have, 8192)) + kSlack;
        }
        py::str text = py::str("").attr("join")(parts);
        Py_ssize_t len = tc::chars(text).length;
        Py_ssize_t cut = static_cast<Py_ssize_t>(std::max<int64_t>(n, 0));
        if (through_lf) {
            Py_ssize_t lf = find(text, false);
            cut = lf < 0 ? len : std::max<Py_ssize_t>(cut, lf + 1);
        }
        if (cut < len) return substring(text, 0, cut);
        return text;
    }

    static Py_ssize_t find(py::handle s, bool last) {
        Py_ssize_t r = PyUnicode_FindChar(s.ptr(), '\n', 0, tc::chars(s).length, last ? -1 : 1);
        if (r == -2) throw py::error_already_set();
        return r;
    }
    static py::str substring(py::handle s, Py_ssize_t start, Py_ssize_t end) {
        PyObject* r = PyUnicode_Substring(s.ptr(), start, end);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::str>(r);
    }

private:
    void remember_byte_order(py::handle decoder) {
        // 0: the platform's order, 1: the other one, 2: not known yet.
        py::object flag = py::tuple(decoder.attr("getstate")())[1];
        if (flag.equal(py::int_(1))) byte_order_ = 1;
    }

    RawFile file_;
    py::object factory_;
    py::object newline_;
    int64_t unit_ = 1;    // bytes of a code unit
    int byte_order_ = 0;  // decoder state flag for reads that start inside the file
};

py::object parse_text(py::handle text, bool skip_bad_lines) {
    py::object buffer = tc::lookup("io", "StringIO")(text);
    try {
        py::object df = skip_bad_lines
                            ? tc::module("pandas").attr("read_table")(buffer, py::arg("sep") = ",", py::arg("on_bad_lines") = "skip")
                            : tc::module("pandas").attr("read_table")(buffer, py::arg("sep") = ",");
        buffer.attr("close")();
        return df;
    } catch (py::error_already_set&) {
        buffer.attr("close")();
        throw;
    }
}

// Asks the read statistics for the estimate when the caller gave 0 or none.
py::object estimate_from_stats(py::handle self, py::handle file_name, py::object est) {
    if (est.is_none() || est.equal(py::int_(0))) {
        py::object stats = self.attr("get_file_read_stats")(file_name);
        if (!stats.is_none()) est = stats.attr("estimated_rows");
    }
    return est;
}

double true_div(double a, double b) {
    if (b == 0) zero_division();
    return a / b;
}

int64_t rounded_half_even(double v) {
    if (!std::isfinite(v)) tc::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    return saturated_int(std::nearbyint(v));
}

py::object load_bottom(py::handle self, py::handle file_name, py::handle encoding, py::handle samples_arg,
                       py::handle estimated_row_count) {
    int64_t samples = saturated_int(samples_arg);
    TextReader r(file_name, encoding);
    py::object est = estimate_from_stats(self, file_name, py::reinterpret_borrow<py::object>(estimated_row_count));
    py::str header = r.read(0, 0, true);
    int64_t file_size = r.size();
    if (est.is_none()) est = py::int_(100000);
    py::object text = header;
    // A header without a line end is the whole file: there is no row to add.
    bool header_only = TextReader::find(header, false) < 0;
    if (samples > 0 && !header_only) {
        double bytes_per_row = true_div(static_cast<double>(file_size), real_of(est));
        int64_t block_size = rounded_half_even(1.05 * real_of(samples_arg) * bytes_per_row);
        int64_t delta = file_size < block_size ? file_size : block_size;
        int64_t read_from_here = r.align(file_size - delta);
        py::str block = r.read(read_from_here, delta, false);
        r.close();
        Py_ssize_t lf = TextReader::find(block, false);
        text = header + (lf < 0 ? block : TextReader::substring(block, lf + 1, tc::chars(block).length));
    }
    // A sample size of 0 or less: the header alone, an empty frame with its columns.
    r.close();
    py::object df = parse_text(text, false);
    if (df.attr("shape")[py::int_(0)].cast<int64_t>() > samples)
        df = df.attr("tail")(samples_arg).attr("reset_index")(py::arg("drop") = true);
    return df;
}

// The chunked reading of a random sample; every failure leads to the fallback.
py::object random_chunks(py::handle self, py::handle file_name, py::handle encoding, py::handle samples_arg,
                         py::object& est) {
    est = estimate_from_stats(self, file_name, est);
    if (est.is_none()) est = py::int_(100000);
    TextReader r(file_name, encoding);
    int64_t file_size = r.size();
    int64_t samples = saturated_int(samples_arg);
    if (samples <= 0) {
        py::str header = r.read(0, 0, true);
        r.close();
        return parse_text(header, true);
    }
    double e = real_of(est), s = real_of(samples_arg), fs = static_cast<double>(file_size);
    double bytes_per_row = true_div(fs, e);
    int64_t chunks = saturated_int(std::trunc(e / s));
    if (chunks == 0) chunks = 1;
    // Never more chunks than samples / 10: the step below only ever lowers to that
    // bound, and the shrinking loop is monotone, so capping first gives the same count.
    int64_t by_samples = saturated_int(std::trunc(s / 10.0));
    if (by_samples == 0) by_samples = 1;
    chunks = std::min(chunks, by_samples);
    while (chunks > 1 && bytes_per_row * 10 > fs / static_cast<double>(chunks)) --chunks;
    if (static_cast<double>(chunks) * 10 > s) chunks = by_samples;
    double per_chunk = s / static_cast<double>(chunks);
    double rows_needed;
    if (samples < 50000) {
        rows_needed = std::ceil(per_chunk * 1.3);
    } else if (samples < 100000) {
        rows_needed = std::ceil(per_chunk * 1.2);
    } else {
        rows_needed = std::trunc(per_chunk * 1.05);
    }
    int64_t bytes_to_read = saturated_int(std::trunc(rows_needed * bytes_per_row));
    int64_t bytes_per_chunk = saturated_int(std::trunc(fs / static_cast<double>(chunks)));
    if (bytes_to_read > bytes_per_chunk) bytes_to_read = bytes_per_chunk;
    if (bytes_to_read < 0) bytes_to_read = 0;

    // A negative chunk count (a negative estimate) reads nothing, as an empty range.
    std::vector<int64_t> offsets(static_cast<size_t>(std::max<int64_t>(chunks, 0)));
    for (int64_t k = 0; k < chunks; ++k) offsets[static_cast<size_t>(k)] = r.align(k * bytes_per_chunk);
    size_t window = static_cast<size_t>(bytes_to_read) + kSlack;
    std::vector<std::string> windows = r.raw().read_many(offsets, window);
    py::list pieces;
    for (size_t k = 0; k < offsets.size(); ++k) {
        py::str text = r.read(offsets[k], bytes_to_read, k == 0, &windows[k], window);
        std::string().swap(windows[k]);
        Py_ssize_t last = TextReader::find(text, true);
        if (last < 0) {
            // The first chunk reads through the first line end: without one, the
            // file is a header alone.
            if (k == 0) pieces.append(text);
            continue;
        }
        Py_ssize_t first = k == 0 ? -1 : TextReader::find(text, false);
        if (k > 0 && first == last) continue;
        pieces.append(TextReader::substring(text, first + 1, last + 1));
    }
    r.close();
    py::object df = parse_text(py::str("").attr("join")(pieces), true);
    if (df.attr("shape")[py::int_(0)].cast<int64_t>() > samples)
        df = df.attr("sample")(py::arg("n") = samples_arg).attr("reset_index")(py::arg("drop") = true);
    return df;
}

py::object load_random(py::handle self, py::handle file_name, py::handle encoding, py::handle samples_arg,
                       py::handle estimated_row_count) {
    int64_t samples = saturated_int(samples_arg);
    py::object est = py::reinterpret_borrow<py::object>(estimated_row_count);
    try {
        return random_chunks(self, file_name, encoding, samples_arg, est);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        py::object logger = self.attr("logger");
        tc::log(logger, "warning", py::str("Could not load ") + file_name + py::str(" random"), true);
        if (est.is_none()) {
            tc::log(logger, "warning", "estimated_row_count is None");
            est = py::int_(1000);
        }
        int64_t nth = samples > 0 ? saturated_int(std::trunc(real_of(est) / real_of(samples_arg))) : 1;
        if (nth == 0) nth = 1;
        py::cpp_function keep_every_nth([nth](int64_t line) { return line % nth != 0; });
        py::object pd = tc::module("pandas"), df;
        // pandas reads through a file of the reader, a new one for the second attempt
        try {
            EngineFile opened(file_name);
            df = pd.attr("read_csv")(opened.file, py::arg("engine") = "c", py::arg("skiprows") = keep_every_nth,
                                     py::arg("encoding") = encoding, py::arg("on_bad_lines") = "skip");
        } catch (py::error_already_set& e2) {
            if (tc::must_propagate(e2)) throw;
            EngineFile opened(file_name);
            df = pd.attr("read_csv")(opened.file, py::arg("engine") = "python", py::arg("skiprows") = keep_every_nth,
                                     py::arg("encoding") = encoding, py::arg("on_bad_lines") = "skip");
        }
        if (samples <= 0) df = df.attr("head")(0);
        return df;
    }
}

}  // namespace

void add_sampling_ops(tc::ClassBuilder& b) {
    const std::vector<tc::Param> params = {{"file_name", tc::Str},
                                           {"encoding", tc::Str},
                                           {"samples", tc::Int},
                                           {"estimated_row_count", tc::Int.or_none(), py::int_(0)}};
    b.method("_load_bottom", params, load_bottom,
             "The last `samples` rows of a comma-separated text file, read from one block at its end.");
    b.method("_load_random", params, load_random,
             "`samples` rows drawn at random from evenly spaced chunks over a comma-separated text file.");
}

}  // namespace diskview
