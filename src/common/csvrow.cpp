#include "csvrow.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "columns.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "runtime.hpp"
#include "text.hpp"

namespace tc {

py::str csv_row(std::initializer_list<py::handle> values) {
    py::list items;
    for (py::handle v : values) items.append(to_text(v));
    return py::str(",").attr("join")(items);
}

py::object csv_repr(py::handle self, const char* view_name) {
    py::object header = attr(self, "get_csv_header")();
    py::str row = py::str(self);
    py::list header_items = attr(header, "split")(py::str(","));
    py::list row_items = attr(row, "split")(py::str(","));
    if (header_items.size() != row_items.size()) {
        log(attr(self, "logger"), "warning",
            std::string("Header items do not match string items for ") + view_name +
                ". Will return a simpler representation.");
        return row;
    }
    py::list lines;
    for (size_t i = 0; i < header_items.size(); ++i) {
        lines.append(to_text(header_items[i]) + py::str(": ") + to_text(row_items[i]));
    }
    return py::str("\n").attr("join")(lines);
}

namespace {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

unsigned days_in_month(int64_t y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

}  // namespace

bool moment_count(std::string_view t, int64_t per_second, bool zoned, bool date_only, int64_t& out) {
    size_t i = 0;
    auto digits = [&](size_t least, size_t most, int64_t& value) {
        size_t start = i;
        value = 0;
        while (i < t.size() && i - start < most && t[i] >= '0' && t[i] <= '9') value = value * 10 + (t[i++] - '0');
        return i - start >= least;
    };
    auto take = [&](char c) {
        if (i < t.size() && t[i] == c) {
            ++i;
            return true;
        }
        return false;
    };
    int64_t year, month, day, hour = 0, minute = 0, second = 0, fraction = 0;
    size_t fraction_digits = 0;
    if (!digits(1, 4, year) || year < 1 || !take('-') || !digits(2, 2, month) || !take('-') || !digits(2, 2, day)) {
        return false;
    }
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, static_cast<unsigned>(month))) return false;
    if (!date_only && (take(' ') || take('T'))) {
        if (!digits(2, 2, hour) || !take(':') || !digits(2, 2, minute) || hour > 23 || minute > 59) return false;
        if (take(':')) {
            if (!digits(2, 2, second) || second > 59) return false;
            if (take('.')) {
                size_t start = i;
                if (!digits(1, 9, fraction)) return false;
                fraction_digits = i - start;
            }
        }
    }
    int64_t offset = 0;
    if (zoned) {
        int64_t sign = take('+') ? 1 : take('-') ? -1 : 0;
        int64_t oh, om, os = 0;
        if (sign == 0 || !digits(2, 2, oh) || !take(':') || !digits(2, 2, om) || om > 59) return false;
        if (take(':') && (!digits(2, 2, os) || os > 59)) return false;
        offset = sign * (oh * 3600 + om * 60 + os);
        if (offset <= -86400 || offset >= 86400) return false;
    }
    if (i != t.size()) return false;
    // the fraction in parts of the unit: digits beyond it must be zeros
    int64_t nanos = fraction;
    for (size_t k = fraction_digits; k < 9; ++k) nanos *= 10;
    int64_t per_part = 1000000000 / per_second;
    if (nanos % per_part != 0) return false;
    int64_t seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - offset;
    __int128 count = static_cast<__int128>(seconds) * per_second + nanos / per_part;
    // INT64_MIN is NaT
    if (count <= static_cast<__int128>(INT64_MIN) || count > static_cast<__int128>(INT64_MAX)) return false;
    out = static_cast<int64_t>(count);
    return true;
}

namespace {

// A field that would not read back as written: ValueError naming its column
// and row (-1: the header).
[[noreturn]] void refuse_field(py::handle label, Py_ssize_t row, const char* what) {
    py::str where = row < 0 ? py::str("the header") : py::str("row {}").format(row);
    raise(PyExc_ValueError, py::str("The frame cannot be written as CSV that reads back as it is: column {!r}, {}, holds {}")
                                .format(label, where, what));
}

// What a NUL character or a lone surrogate is refused as.
std::string unwritable(Py_UCS4 c) {
    if (c == 0) return "a NUL character, at which CSV readers cut the text; remove or replace it first";
    return py::str("the lone surrogate U+{:04X}, which has no UTF-8 form; remove or replace it first")
        .format(static_cast<unsigned long>(c))
        .cast<std::string>();
}

}  // namespace

namespace {

// The text pandas writes with rows ended by "\r\n" (so that it quotes every
// field holding a carriage return or a line feed), passed on with rows ended
// by "\n": a carriage return outside quotes that a line feed follows is
// dropped. A field that pandas left unquoted is quoted when it is blanks and
// tabs only, starts with a byte order mark, or starts a row with a blank or
// a tab (pandas' reader takes blanks at a line's start for a blank line, and
// keeps of them only those in the piece of text it holds when the line turns
// out not to be one). The quote state, the field
// being written and a carriage return at the very end of a piece carry over
// to the next piece; the text is passed on in pieces of about 64k
// characters, each ending where a field starts.
struct LineFeedRows {
    py::object out;
    py::list labels;         // the column labels, for naming a refused field
    Py_ssize_t header_rows;  // rows before the first data row
    bool in_quotes = false;
    bool held_cr = false;
    std::u32string buffer;
    // the field being written: where it starts in `buffer`, and what it holds so far
    size_t field_start = 0;
    size_t field_length = 0;
    bool field_quoted = false;
    bool field_blank = true;
    bool field_bom = false;
    bool field_lead_blank = false;
    Py_ssize_t column = 0;
    Py_ssize_t row = 0;  // lines written, the header lines included
    // the zone-aware date-time columns: each field must name its value's
    // instant (pandas writes some local times wrongly)
    struct Watched {
        int64_t per_second;
        std::vector<int64_t> utc;  // INT64_MIN where missing
    };
    std::vector<std::unique_ptr<Watched>> watched;  // by column; null for the others
    std::string field_text;

    [[noreturn]] void refuse(const char* what) {
        py::object label = column < static_cast<Py_ssize_t>(py::len(labels)) ? py::object(labels[py::int_(column)])
                                                                            : py::object(py::int_(column));
        refuse_field(label, row < header_rows ? -1 : row - header_rows, what);
    }

    void check(Py_UCS4 c) {
        if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) refuse(unwritable(c).c_str());
    }

    // A character of the field being written.
    void add(Py_UCS4 c) {
        if (field_length == 0) {
            field_bom = c == 0xFEFF;
            field_lead_blank = c == ' ' || c == '\t';
        }
        if (c != ' ' && c != '\t') field_blank = false;
        ++field_length;
        buffer.push_back(c);
    }

    // A field of a watched column names its value's instant.
    void check_instant(const Watched& w) {
        auto at = static_cast<size_t>(row - header_rows);
        if (at >= w.utc.size()) return;
        field_text.clear();
        bool ascii = true;
        for (size_t k = field_start; k < buffer.size(); ++k) {
            ascii = ascii && buffer[k] < 0x80;
            field_text.push_back(static_cast<char>(buffer[k]));
        }
        if (field_quoted && field_text == "\"\"") field_text.clear();  // the one empty field of a row
        int64_t count = 0;
        bool same = field_text.empty() ? w.utc[at] == INT64_MIN
                                       : ascii && !field_quoted &&
                                             moment_count(field_text, w.per_second, true, false, count) && count == w.utc[at];
        if (!same) refuse("a date-time whose local time pandas writes wrongly; convert it to UTC first");
    }

    // The field being written ends (before the separator or line end `c`).
    void end_field(Py_UCS4 c) {
        if (row >= header_rows && column < static_cast<Py_ssize_t>(watched.size()) &&
            watched[static_cast<size_t>(column)]) {
            check_instant(*watched[static_cast<size_t>(column)]);
        }
        if (!field_quoted && field_length > 0 && (field_blank || field_bom || (column == 0 && field_lead_blank))) {
            buffer.insert(buffer.begin() + static_cast<std::ptrdiff_t>(field_start), U'"');
            buffer.push_back(U'"');
        }
        buffer.push_back(c);
        if (c == '\n') {
            ++row;
            column = 0;
        } else {
            ++column;
        }
        field_start = buffer.size();
        field_length = 0;
        field_quoted = false;
        field_blank = true;
        field_bom = false;
        field_lead_blank = false;
    }

    void take(Py_UCS4 c) {
        if (in_quotes) {
            if (c == '"') {
                in_quotes = false;
            } else {
                check(c);
            }
            ++field_length;
            buffer.push_back(c);
            return;
        }
        if (c == '"') {
            in_quotes = true;
            if (field_length == 0) field_quoted = true;
            ++field_length;
            buffer.push_back(c);
        } else if (c == ',' || c == '\n') {
            end_field(c);
        } else {
            check(c);
            add(c);
        }
    }

    py::object write(py::handle text) {
        PyObject* s = text.ptr();
        if (!PyUnicode_Check(s)) type_error("The CSV writer gave no text");
        Py_ssize_t n = tc::chars(s).length;
        int kind = tc::chars(s).kind;
        const void* data = tc::chars(s).data;
        for (Py_ssize_t i = 0; i < n; ++i) {
            Py_UCS4 c = PyUnicode_READ(kind, data, i);
            if (held_cr) {
                held_cr = false;
                if (c != '\n') take(U'\r');
            }
            if (c == '\r' && !in_quotes) {
                held_cr = true;
                continue;
            }
            take(c);
        }
        if (field_start >= (1u << 16)) flush(field_start);
        return py::int_(n);
    }

    // Passes on the first `count` characters of the buffer.
    void flush(size_t count) {
        if (count == 0) return;
        PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, buffer.data(), static_cast<Py_ssize_t>(count));
        if (!s) throw py::error_already_set();
        buffer.erase(0, count);
        field_start -= count;
        out.attr("write")(py::reinterpret_steal<py::object>(s));
    }

    void finish() {
        if (held_cr) take(U'\r');
        held_cr = false;
        flush(buffer.size());
    }
};

}  // namespace

namespace {

// The frame with the columns pandas writes through objects or nanoseconds
// as columns it writes directly, giving the same text: a category column of
// date-times as its values (pandas fails on a date beyond nanoseconds), a
// pyarrow timestamp column with a zone as pandas' own zone-aware column
// (pandas crashes on some zones' early dates turning it into objects).
py::object writable_frame(py::handle frame) {
    py::object out = py::reinterpret_borrow<py::object>(frame);
    // a frame of numpy's arrays alone holds neither kind (a wide frame's columns are not gone through)
    py::object mgr = py::getattr(frame, "_mgr", py::none());
    py::object blocks = mgr.is_none() ? py::object(py::none()) : py::getattr(mgr, "blocks", py::none());
    if (!blocks.is_none()) {
        py::object ndarray = lookup("numpy", "ndarray");
        bool arrays = true;
        for (py::handle block : blocks) arrays = arrays && py::isinstance(attr(block, "values"), ndarray);
        if (arrays) return out;
    }
    py::object pd = module("pandas");
    py::object arrow = pd.attr("ArrowDtype"), categorical = pd.attr("CategoricalDtype");
    py::list dtypes = attr(frame, "dtypes").attr("tolist")();
    Py_ssize_t n = py::len(dtypes);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object dtype = dtypes[py::int_(i)];
        if (py::isinstance(dtype, arrow)) {
            py::object column = frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
            py::object zoned = zoned_from_arrow(column);
            if (!zoned) continue;
            if (out.is(frame)) out = frame.attr("copy")(py::arg("deep") = false);
            out.attr("isetitem")(i, zoned);
            continue;
        }
        if (!py::isinstance(dtype, categorical)) continue;
        py::object inner = attr(attr(dtype, "categories"), "dtype");
        if (!truthy(lookup("pandas.api.types", "is_datetime64_any_dtype")(inner))) continue;
        if (out.is(frame)) out = frame.attr("copy")(py::arg("deep") = false);
        py::object column = frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
        // the categories taken by the codes: an astype would turn the values into objects on the way, which
        // crashes pandas for some zones
        py::object codes = column.attr("cat").attr("codes").attr("to_numpy")();
        py::object values = attr(dtype, "categories").attr("take")(codes, py::arg("allow_fill") = true,
                                                                   py::arg("fill_value") = pd.attr("NaT"));
        out.attr("isetitem")(i, pd.attr("Series")(values, py::arg("index") = attr(column, "index")));
    }
    return out;
}

// The instants of a zone-aware date-time column (of type `dtype`) as counts
// of its unit in UTC, INT64_MIN where missing. The zone is dropped from the
// type alone: no value is converted.
// A nanosecond column within a day of their range is refused: pandas fails
// or writes nonsense for a local time beyond it.
std::unique_ptr<LineFeedRows::Watched> zoned_instants(py::handle label, py::handle column, py::handle dtype) {
    py::object np = module("numpy");
    std::string unit = py::str(attr(dtype, "unit"));
    // numpy date-times in UTC, NaT where missing
    py::object counts = column.attr("dt").attr("tz_convert")("UTC").attr("dt").attr("tz_localize")(py::none())
                            .attr("to_numpy")(py::arg("dtype") = "datetime64[" + unit + "]",
                                              py::arg("na_value") = np.attr("datetime64")("NaT"))
                            .attr("view")("int64");
    auto w = std::make_unique<LineFeedRows::Watched>();
    w->per_second = unit == "s" ? 1 : unit == "ms" ? 1000 : unit == "us" ? 1000000 : 1000000000;
    Py_buffer view;
    if (PyObject_GetBuffer(np.attr("ascontiguousarray")(counts).ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        throw py::error_already_set();
    }
    const auto* data = static_cast<const int64_t*>(view.buf);
    w->utc.assign(data, data + view.len / static_cast<Py_ssize_t>(sizeof(int64_t)));
    PyBuffer_Release(&view);
    if (unit == "ns") {
        const int64_t day = 86400LL * 1000000000LL;
        for (int64_t v : w->utc) {
            if (v != INT64_MIN && (v < INT64_MIN + 1 + day || v > INT64_MAX - day)) {
                raise(PyExc_ValueError,
                      py::str("The frame cannot be written as CSV that reads back as it is: column {!r} holds a "
                              "date-time within a day of the range of nanoseconds, whose local time they cannot hold")
                          .format(label));
            }
        }
    }
    return w;
}

}  // namespace

void naming_signalling_nans(py::handle frame, const std::function<void()>& body) {
    try {
        body();
    } catch (py::error_already_set& e) {
        if (must_propagate(e) || !e.matches(lookup("decimal", "InvalidOperation").ptr())) throw;
        py::object decimal = lookup("decimal", "Decimal");
        py::list labels = attr(frame, "columns").attr("tolist")();
        py::list dtypes = attr(frame, "dtypes").attr("tolist")();
        py::object iloc = attr(frame, "iloc");
        for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(dtypes)); ++i) {
            if (!text_equal(py::str(dtypes[py::int_(i)]), py::str("object"))) continue;
            py::object column = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
            py::list values = column_objects(column).attr("tolist")();
            Py_ssize_t n = PyList_GET_SIZE(values.ptr());
            for (Py_ssize_t k = 0; k < n; ++k) {
                py::handle v = PyList_GET_ITEM(values.ptr(), k);
                if (!py::isinstance(v, decimal) || !truthy(v.attr("is_snan")())) continue;
                raise(PyExc_ValueError,
                      py::str("The frame cannot be written as CSV that reads back as it is: column {!r}, row {}, holds "
                              "the signalling NaN {!r}, which pandas cannot test for a missing value; replace it first")
                          .format(labels[py::int_(i)], k, v));
            }
        }
        throw;
    }
}

void frame_to_csv(py::handle given, py::handle out) {
    py::object frame = writable_frame(given);
    // `write` is called once for every row: a plain C function of one argument
    // keeps the call cheap. Its capsule owns a reference to the state.
    auto rows = std::make_shared<LineFeedRows>();
    rows->out = py::reinterpret_borrow<py::object>(out);
    py::object columns = attr(frame, "columns");
    rows->labels = columns.attr("tolist")();
    rows->header_rows = attr(columns, "nlevels").cast<Py_ssize_t>();
    py::list dtypes = attr(frame, "dtypes").attr("tolist")();
    py::object iloc = attr(frame, "iloc");
    py::object zoned_type = lookup("pandas", "DatetimeTZDtype");
    for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(py::len(dtypes)); ++i) {
        py::object dtype = dtypes[py::int_(i)];
        if (!py::isinstance(dtype, zoned_type)) continue;
        if (rows->watched.size() <= static_cast<size_t>(i)) rows->watched.resize(static_cast<size_t>(i) + 1);
        rows->watched[static_cast<size_t>(i)] = zoned_instants(
            rows->labels[py::int_(i)], iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))], dtype);
    }
    static PyMethodDef write_def = {
        "write",
        [](PyObject* capsule, PyObject* text) -> PyObject* {
            auto* state = static_cast<std::shared_ptr<LineFeedRows>*>(PyCapsule_GetPointer(capsule, nullptr));
            if (!state) return nullptr;
            try {
                return (*state)->write(text).release().ptr();
            } catch (py::error_already_set& e) {
                e.restore();
                return nullptr;
            }
        },
        METH_O, nullptr};
    py::capsule holder(new std::shared_ptr<LineFeedRows>(rows), [](void* p) {
        delete static_cast<std::shared_ptr<LineFeedRows>*>(p);
    });
    py::object write = py::reinterpret_steal<py::object>(PyCFunction_New(&write_def, holder.ptr()));
    if (!write) throw py::error_already_set();
    py::object sink = lookup("types", "SimpleNamespace")(py::arg("write") = write);
    naming_signalling_nans(frame, [&] {
        frame.attr("to_csv")(sink, py::arg("index") = false, py::arg("encoding") = "utf-8",
                             py::arg("lineterminator") = "\r\n");
    });
    rows->finish();
}

namespace {

// One column the rows are written from: its values in the frame's buffer
// (for pandas' nullable numbers and flags, with the mask beside them; for
// objects, the objects themselves: texts, or numbers, flags and Decimals
// beside texts and missing values); a
// category column's codes, its categories' fields written once; or, for the
// kinds whose text pandas makes itself (zone-aware date-times, other units
// of time, pyarrow's columns, small floats), the objects pandas' CSV writer
// makes of them, asked for one of its chunks of rows at a time.
}  // namespace

// (named: the writer of a frame's text keeps its columns between its bound and its text)
namespace csvcolumns {

struct BufferColumn {
    enum class Kind { Signed, Unsigned, Float, Flag, Text, Objects, Moment, Category, Formatted };
    Kind kind = Kind::Text;
    const char* base = nullptr;
    Py_ssize_t stride = 0;
    Py_ssize_t size = 0;   // of an item
    bool dates_only = false;  // Moment: every value of the chunk at midnight ("YYYY-MM-DD")
    int fraction = 0;         // Moment: the digits of a second's fraction written in the chunk
    // pandas' nullable kinds: true where missing (written as nothing)
    const char* mask = nullptr;
    Py_ssize_t mask_stride = 0;
    bool nan_written = false;  // Float of pandas' nullable kind: a NaN that is no missing value is "nan"
    // what only categories and Formatted columns hold (kept apart: a wide frame has thousands of columns)
    struct Extra {
        // Category: each category's field, as written (where made: one that cannot be written is refused at
        // its first row), and the objects they are made of
        std::vector<std::string> fields;
        std::vector<char> field_made;
        py::object categories;
        // Formatted: the column's values, and pandas' objects for the chunk's rows
        py::object values;
        py::object chunk;
    };
    std::unique_ptr<Extra> extra;
    Extra& more() {
        if (!extra) extra = std::make_unique<Extra>();
        return *extra;
    }
    // Formatted: where pandas' objects for the chunk's rows are, and the row they start at
    PyObject* const* cells = nullptr;
    Py_ssize_t chunk_start = 0;
    // Formatted, zone-aware date-times: each value's instant as a count of its unit in UTC (INT64_MIN where
    // missing), which its field must name (pandas writes some local times wrongly)
    const int64_t* instants = nullptr;
    Py_ssize_t instants_stride = 0;
    int64_t per_second = 0;
    // zone-aware date-times in a zone whose offsets pandas' own conversion gives (pytz's, the standard
    // library's): the local times of the chunk, written here where each is the text pandas writes
    bool zone_native = false;
    const int64_t* local = nullptr;  // of the chunk's rows, null where the chunk is written from pandas' objects
    long long widest = 0;  // Category, Formatted: the most bytes a field takes, separator included
};

}  // namespace csvcolumns

bool one_dimensional_items(py::handle array, const char* kinds, const char*& base, Py_ssize_t& stride,
                           Py_ssize_t& length, Py_ssize_t& size) {
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return false;
    }
    const char* format = view.format ? view.format : "B";
    if (*format == '=' || *format == '@' || *format == '<') ++format;
    const bool ok = view.ndim == 1 &&
                    (kinds == nullptr || (format[0] != '\0' && format[1] == '\0' && std::strchr(kinds, format[0]) != nullptr));
    if (ok) {
        base = static_cast<const char*>(view.buf);
        stride = view.strides[0];
        length = view.shape[0];
        size = view.itemsize;
    }
    PyBuffer_Release(&view);
    return ok;
}

namespace {

using csvcolumns::BufferColumn;

// Days since 1970-01-01 as a date of the proleptic Gregorian calendar.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

void put_digits(std::string& out, uint64_t v, int width) {
    char buf[24];
    int n = 0;
    do {
        buf[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v > 0);
    for (int k = n; k < width; ++k) out.push_back('0');
    while (n > 0) out.push_back(buf[--n]);
}

void put_signed(std::string& out, int64_t v) {
    if (v < 0) {
        out.push_back('-');
        put_digits(out, static_cast<uint64_t>(0) - static_cast<uint64_t>(v), 1);
    } else {
        put_digits(out, static_cast<uint64_t>(v), 1);
    }
}

// A float as Python's repr writes it (numpy's text of a float64 is the same):
// the shortest digits that read back as the value, positional for decimal
// exponents from -4 to 15 (with ".0" for a whole number), else scientific
// with a signed exponent of two digits or more.
void put_float(std::string& out, double v) {
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
    size_t at = 0;
    if (sci[0] == '-') {
        out.push_back('-');
        at = 1;
    }
    size_t e = sci.find('e');
    std::string digits;
    for (size_t k = at; k < e; ++k) {
        if (sci[k] != '.') digits.push_back(sci[k]);
    }
    int exponent = 0;
    std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
    const int n = static_cast<int>(digits.size());
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            out += "0.";
            out.append(static_cast<size_t>(-exponent - 1), '0');
            out += digits;
        } else if (n <= exponent + 1) {
            out += digits;
            out.append(static_cast<size_t>(exponent + 1 - n), '0');
            out += ".0";
        } else {
            out.append(digits, 0, static_cast<size_t>(exponent + 1));
            out.push_back('.');
            out.append(digits, static_cast<size_t>(exponent + 1));
        }
        return;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    put_digits(out, static_cast<uint64_t>(exponent < 0 ? -exponent : exponent), 2);
}

constexpr int64_t kNanosPerDay = 86400LL * 1000000000LL;

// "-MM-DD" of a date whose year is written.
void put_month_day(std::string& out, unsigned m, unsigned d) {
    out.push_back('-');
    put_digits(out, m, 2);
    out.push_back('-');
    put_digits(out, d, 2);
}

// " HH:MM:SS" of the seconds since a day's start.
void put_clock(std::string& out, int64_t seconds) {
    out.push_back(' ');
    put_digits(out, static_cast<uint64_t>(seconds / 3600), 2);
    out.push_back(':');
    put_digits(out, static_cast<uint64_t>(seconds / 60 % 60), 2);
    out.push_back(':');
    put_digits(out, static_cast<uint64_t>(seconds % 60), 2);
}

// A date-time of nanoseconds as pandas writes its column's values.
void put_moment(std::string& out, int64_t v, const BufferColumn& c) {
    int64_t days = v >= 0 ? v / kNanosPerDay : -((-(v + 1)) / kNanosPerDay) - 1;
    int64_t nanos = v - days * kNanosPerDay;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    put_signed(out, y);
    put_month_day(out, m, d);
    if (c.dates_only) return;
    put_clock(out, nanos / 1000000000);
    if (c.fraction == 0) return;
    out.push_back('.');
    int64_t part = nanos % 1000000000;
    for (int k = c.fraction; k < 9; ++k) part /= 10;
    put_digits(out, static_cast<uint64_t>(part), c.fraction);
}

// A text field as the old road writes it: quoted when it holds a separator,
// a quote or a line end (the quotes within doubled), when it is blanks and
// tabs only, or when it starts with a byte order mark; empty as "" when it
// is a row's only field. A NUL character or a lone surrogate is refused.
template <typename Char>
void put_text(std::string& out, const Char* text, Py_ssize_t n, bool alone, py::handle label, Py_ssize_t row) {
    if constexpr (sizeof(Char) == 1) {
        // a text of one byte a character (Latin-1, never a byte order mark or a surrogate): what it holds
        // told in one pass without branches, which the compiler runs over many characters at once
        unsigned special = 0, nonblank = 0, nul = 0;
        size_t high = 0, quotes = 0;
        for (Py_ssize_t k = 0; k < n; ++k) {
            const unsigned c = text[k];
            special |= static_cast<unsigned>(c == ',') | static_cast<unsigned>(c == '"') | static_cast<unsigned>(c == '\n') |
                       static_cast<unsigned>(c == '\r');
            quotes += c == '"';
            nonblank |= static_cast<unsigned>(c != ' ') & static_cast<unsigned>(c != '\t');
            nul |= static_cast<unsigned>(c == 0);
            high += c >> 7;
        }
        if (nul) refuse_field(label, row, unwritable(0).c_str());
        const bool quoted = n == 0 ? alone : (special != 0 || nonblank == 0);
        const char* from = reinterpret_cast<const char*>(text);
        if (!quoted && high == 0) {
            out.append(from, static_cast<size_t>(n));
            return;
        }
        const size_t at = out.size();
        out.resize(at + static_cast<size_t>(n) + high + quotes + (quoted ? 2 : 0));
        char* p = out.data() + at;
        if (quoted) *p++ = '"';
        if (high == 0) {
            // ASCII: the runs between quotes copied whole, each quote doubled
            const char* end = from + n;
            while (from < end) {
                const auto* q = static_cast<const char*>(std::memchr(from, '"', static_cast<size_t>(end - from)));
                const char* stop = q ? q + 1 : end;
                std::memcpy(p, from, static_cast<size_t>(stop - from));
                p += stop - from;
                if (q) *p++ = '"';
                from = stop;
            }
        } else {
            for (Py_ssize_t k = 0; k < n; ++k) {
                const unsigned c = text[k];
                if (c < 0x80) {
                    if (c == '"') *p++ = '"';
                    *p++ = static_cast<char>(c);
                } else {
                    *p++ = static_cast<char>(0xC0 | (c >> 6));
                    *p++ = static_cast<char>(0x80 | (c & 0x3F));
                }
            }
        }
        if (quoted) *p++ = '"';
        return;
    }
    bool quote = n == 0 ? alone : (text[0] == 0xFEFF);
    bool blank = n > 0;
    // the bytes of its UTF-8 form, and its quotes (each doubled)
    size_t bytes = 0, quotes = 0;
    for (Py_ssize_t k = 0; k < n; ++k) {
        const Py_UCS4 c = text[k];
        if (c == ',' || c == '"' || c == '\n' || c == '\r') quote = true;
        if (c == '"') ++quotes;
        if (c != ' ' && c != '\t') blank = false;
        if (c == 0 || (sizeof(Char) > 1 && c >= 0xD800 && c <= 0xDFFF)) refuse_field(label, row, unwritable(c).c_str());
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    quote = quote || blank;
    if (sizeof(Char) == 1 && !quote && bytes == static_cast<size_t>(n)) {
        out.append(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
        return;
    }
    // written in place: the room is told above
    const size_t at = out.size();
    out.resize(at + bytes + quotes + (quote ? 2 : 0));
    auto* p = reinterpret_cast<unsigned char*>(out.data() + at);
    if (quote) *p++ = '"';
    for (Py_ssize_t k = 0; k < n; ++k) {
        const Py_UCS4 c = text[k];
        if (c < 0x80) {
            if (c == '"') *p++ = '"';
            *p++ = static_cast<unsigned char>(c);
        } else if (c < 0x800) {
            *p++ = static_cast<unsigned char>(0xC0 | (c >> 6));
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *p++ = static_cast<unsigned char>(0xE0 | (c >> 12));
            *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else {
            *p++ = static_cast<unsigned char>(0xF0 | (c >> 18));
            *p++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    }
    if (quote) *p++ = '"';
}

// The field written from `at` on, which starts a row, quoted when it starts
// unquoted with a blank or a tab (as the other road quotes it: pandas' reader
// would take the blanks for a blank line's and keep only those in the piece
// of text it holds when the line turns out not to be one).
void quote_row_start(std::string& out, size_t at) {
    if (out.size() == at || (out[at] != ' ' && out[at] != '\t')) return;
    out.insert(at, 1, '"');
    out.push_back('"');
}

// A text (an exact str) as put_text writes it, whatever its width.
void put_text_object(std::string& out, PyObject* v, bool alone, py::handle label, Py_ssize_t row) {
    const Py_ssize_t n = tc::chars(v).length;
    const void* data = tc::chars(v).data;
    switch (tc::chars(v).kind) {
        case PyUnicode_1BYTE_KIND: put_text(out, static_cast<const Py_UCS1*>(data), n, alone, label, row); break;
        case PyUnicode_2BYTE_KIND: put_text(out, static_cast<const Py_UCS2*>(data), n, alone, label, row); break;
        default: put_text(out, static_cast<const Py_UCS4*>(data), n, alone, label, row);
    }
}

// Whether a text has a CSV form (no NUL character, no lone surrogate).
bool writable_text(PyObject* v) {
    const Py_ssize_t n = tc::chars(v).length;
    const int kind = tc::chars(v).kind;
    const void* data = tc::chars(v).data;
    for (Py_ssize_t k = 0; k < n; ++k) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, k);
        if (c == 0 || (c >= 0xD800 && c <= 0xDFFF)) return false;
    }
    return true;
}

// A field of any object as pandas' CSV writer (the csv module's) writes it:
// a text as put_text writes it, None as nothing, any other object as its
// str().
void put_object(std::string& out, PyObject* v, bool alone, py::handle label, Py_ssize_t row) {
    if (PyUnicode_Check(v)) {
        put_text_object(out, v, alone, label, row);
    } else if (v != Py_None) {
        py::object text = py::reinterpret_steal<py::object>(PyObject_Str(v));
        if (!text) throw py::error_already_set();
        put_text_object(out, text.ptr(), alone, label, row);
    }
}

// The rows pandas' CSV writer turns into text at a time, for a frame of
// `columns` columns.
Py_ssize_t csv_chunk_rows(size_t columns) {
    return std::max<Py_ssize_t>(1, 100000 / static_cast<Py_ssize_t>(std::max<size_t>(columns, 1)));
}

// The first item, the stride and the length of the one-dimensional array
// `array` (kept alive by the caller); false for another shape.
bool array_items(py::handle array, const char*& base, Py_ssize_t& stride, Py_ssize_t& length) {
    Py_ssize_t size = 0;
    return one_dimensional_items(array, nullptr, base, stride, length, size);
}

// Whether every value of an object column is a text or missing (None, NaN,
// pandas' NA): the column is then written as texts.
bool texts_or_missing(const char* base, Py_ssize_t stride, Py_ssize_t length, PyObject* na) {
    for (Py_ssize_t r = 0; r < length; ++r) {
        PyObject* v = *reinterpret_cast<PyObject* const*>(base + r * stride);
        if (PyUnicode_CheckExact(v) || v == Py_None || v == na) continue;
        if (PyFloat_CheckExact(v) && std::isnan(PyFloat_AS_DOUBLE(v))) continue;
        return false;
    }
    return true;
}

// Whether every value of an object column is a text, a number (an exact int
// or float), a flag, a Decimal other than a signalling NaN (which pandas
// cannot test for a missing value: the frame is then written by pandas,
// which names it) or missing (None, pandas' NA): the column is then written
// as objects, each as pandas' CSV writer writes it.
bool plain_objects(const char* base, Py_ssize_t stride, Py_ssize_t length, PyObject* na) {
    PyObject* decimal = nullptr;
    for (Py_ssize_t r = 0; r < length; ++r) {
        PyObject* v = *reinterpret_cast<PyObject* const*>(base + r * stride);
        if (PyUnicode_CheckExact(v) || v == Py_None || v == na || PyFloat_CheckExact(v) || PyLong_CheckExact(v) ||
            PyBool_Check(v)) {
            continue;
        }
        if (!decimal) decimal = lookup("decimal", "Decimal").ptr();
        if (Py_TYPE(v) != reinterpret_cast<PyTypeObject*>(decimal)) return false;
        if (truthy(py::handle(v).attr("is_snan")())) return false;
    }
    return true;
}

// Whether a Decimal of a column written as objects is missing (a quiet NaN,
// which pandas writes as nothing).
bool decimal_missing(PyObject* v) { return truthy(py::handle(v).attr("is_nan")()); }

// A field of a column written as objects, as pandas' CSV writer writes it:
// missing values (None, pandas' NA, NaN, a NaN Decimal) as nothing, texts as
// put_text writes them, numbers, flags and Decimals as their str().
void put_plain_object(std::string& out, PyObject* v, bool alone, PyObject* na, py::handle label, Py_ssize_t row) {
    if (PyUnicode_CheckExact(v)) {
        put_text_object(out, v, alone, label, row);
    } else if (v == Py_None || v == na) {
        // missing
    } else if (PyFloat_CheckExact(v)) {
        const double d = PyFloat_AS_DOUBLE(v);
        if (!std::isnan(d)) put_float(out, d);
    } else if (PyBool_Check(v)) {
        out += v == Py_True ? "True" : "False";
    } else if (PyLong_CheckExact(v)) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow == 0 && !(n == -1 && PyErr_Occurred())) put_signed(out, n);
        else put_object(out, v, alone, label, row);
    } else if (!decimal_missing(v)) {
        put_object(out, v, alone, label, row);
    }
}

// The most bytes a value of a column written as objects takes (its
// separator and quotes included).
long long plain_object_widest(PyObject* v) {
    if (PyUnicode_CheckExact(v)) {
        const int kind = tc::chars(v).kind;
        return tc::chars(v).length * (kind == PyUnicode_1BYTE_KIND ? 2 : kind == PyUnicode_2BYTE_KIND ? 3 : 4) + 3;
    }
    if (PyFloat_CheckExact(v)) return 24 + 3;
    if (PyBool_Check(v)) return 5 + 3;
    if (PyLong_CheckExact(v)) {
        // a decimal digit for every three bits and more
        const auto bits = static_cast<long long>(_PyLong_NumBits(v));
        if (bits < 0) throw py::error_already_set();
        return bits / 3 + 2 + 3;
    }
    py::object text = py::reinterpret_steal<py::object>(PyObject_Str(v));
    if (!text) throw py::error_already_set();
    return tc::chars(text).length + 3;  // (a Decimal's text is ASCII without separators)
}

// pandas' own function that turns the values of a column into the objects its
// CSV writer writes; null where this pandas has none.
py::object csv_values_function() {
    try {
        return lookup("pandas.core.internals.blocks", "get_values_for_csv");
    } catch (py::error_already_set& e) {
        if (must_propagate(e)) throw;
        return py::object();
    }
}

// The objects pandas' CSV writer makes of rows [start, stop) of a Formatted
// column.
void format_chunk(BufferColumn& c, py::handle format, Py_ssize_t start, Py_ssize_t stop) {
    c.cells = nullptr;
    c.more().chunk = py::object();
    py::object part = c.more().values[py::slice(start, stop, 1)];
    c.more().chunk = format(part, py::arg("date_format") = py::none(), py::arg("na_rep") = "", py::arg("quoting") = 0,
                     py::arg("float_format") = py::none(), py::arg("decimal") = ".");
    const char* base = nullptr;
    Py_ssize_t stride = 0, length = 0;
    if (!array_items(c.more().chunk, base, stride, length) || length != stop - start ||
        std::string(py::str(attr(c.more().chunk, "dtype"))) != "object" || stride != static_cast<Py_ssize_t>(sizeof(PyObject*))) {
        raise(PyExc_RuntimeError, "pandas' CSV writer gave no objects for a column's rows");
    }
    c.cells = reinterpret_cast<PyObject* const*>(base);
    c.chunk_start = start;
}

// The most bytes a field of `dtype` takes as pandas' CSV writer writes it
// (the separator included), for the kinds a Formatted column may be of: its
// time units, its small floats, sparse numbers and flags, and pyarrow's numbers, flags, times and
// texts (these told by `array`'s own bytes, for `rows` rows, as a total
// below zero); 0 for any other kind (then the frame is written by pandas).
long long formatted_widest(py::handle dtype, py::handle array, Py_ssize_t rows) {
    py::object pd = module("pandas");
    const std::string kind = py::str(py::getattr(dtype, "kind", py::str("")));
    if (py::isinstance(dtype, pd.attr("DatetimeTZDtype"))) return 64;
    if (py::isinstance(dtype, lookup("numpy", "dtype"))) {
        if (kind == "M" || kind == "m" || kind == "f") return 64;
        return 0;
    }
    if (py::isinstance(dtype, pd.attr("Float32Dtype"))) return 64;
    // sparse numbers and flags: the values' own texts
    if (py::isinstance(dtype, pd.attr("SparseDtype"))) {
        const std::string inner = py::str(attr(attr(dtype, "subtype"), "kind"));
        return inner == "i" || inner == "u" || inner == "f" || inner == "b" ? 64 : 0;
    }
    if (!py::isinstance(dtype, pd.attr("ArrowDtype")) && !py::isinstance(dtype, pd.attr("StringDtype"))) return 0;
    py::object pa_array = py::getattr(array, "_pa_array", py::none());
    if (pa_array.is_none()) return 0;
    py::object types = module("pyarrow").attr("types");
    py::object type = attr(pa_array, "type");
    if (truthy(types.attr("is_string")(type)) || truthy(types.attr("is_large_string")(type))) {
        // a byte of UTF-8 takes two at most (a quote, doubled), a field two quotes and a separator
        return -(2 * attr(pa_array, "nbytes").cast<long long>() + 3LL * rows);
    }
    for (const char* test : {"is_integer", "is_floating", "is_boolean", "is_timestamp", "is_date", "is_duration"}) {
        if (truthy(types.attr(test)(type))) return 64;
    }
    return 0;
}

// Whether pandas' text of a date-time in the zone `tz` names the local time
// and offset its own conversion gives: pytz's zones (pandas reads their
// tables of changes and takes the tzinfo of the same change), the standard
// library's zones and fixed offsets (pandas converts through their own
// methods). Not dateutil's, whose offsets before their first change pandas
// reads otherwise than the zone tells.
bool zone_of_own_conversion(py::handle tz) {
    for (auto [module_name, name] : {std::pair{"datetime", "timezone"}, std::pair{"zoneinfo", "ZoneInfo"},
                                     std::pair{"pytz", "BaseTzInfo"}}) {
        try {
            if (py::isinstance(tz, lookup(module_name, name))) return true;
        } catch (py::error_already_set& e) {
            if (must_propagate(e)) throw;
        }
    }
    return false;
}

// A column of a block whose values are no numpy array of the kinds written
// directly (`values`: the column's one-dimensional values), as a buffer
// column; false when it is of another kind.
bool extension_column(py::handle values, BufferColumn& c, std::vector<py::object>& owners, Py_ssize_t rows, PyObject* na) {
    py::object pd = module("pandas");
    py::object dtype = attr(values, "dtype");
    const char* base = nullptr;
    Py_ssize_t stride = 0, length = 0;
    if (py::isinstance(values, lookup("pandas.core.arrays.masked", "BaseMaskedArray"))) {
        py::object data = attr(values, "_data"), mask = attr(values, "_mask");
        py::object inner = attr(data, "dtype");
        const std::string kind = py::str(attr(inner, "kind"));
        const std::string str = py::str(inner);
        if (truthy(attr(inner, "isnative")) && (kind == "i" || kind == "u" || kind == "b" || str == "float64") &&
            array_items(data, base, stride, length) && length == rows &&
            array_items(mask, c.mask, c.mask_stride, length) && length == rows) {
            owners.push_back(data);
            owners.push_back(mask);
            c.kind = kind == "i" ? BufferColumn::Kind::Signed : kind == "u" ? BufferColumn::Kind::Unsigned
                   : kind == "b" ? BufferColumn::Kind::Flag : BufferColumn::Kind::Float;
            c.nan_written = c.kind == BufferColumn::Kind::Float;
            c.base = base;
            c.stride = stride;
            c.size = attr(inner, "itemsize").cast<Py_ssize_t>();
            return true;
        }
        c.mask = nullptr;
    } else if (py::isinstance(values, pd.attr("Categorical"))) {
        py::object categories = attr(dtype, "categories");
        const std::string inner = py::str(attr(attr(categories, "dtype"), "kind"));
        py::object codes = attr(values, "_codes");
        const std::string code_kind = py::str(attr(attr(codes, "dtype"), "kind"));
        if (inner != "M" && inner != "m" && code_kind == "i" && array_items(codes, base, stride, length) && length == rows) {
            py::object format = csv_values_function();
            if (!format) return false;
            // each category as pandas writes a row of it: categories held as texts alone are their own
            // objects (pandas hands them on as they are), any others as pandas formats them
            const auto count = static_cast<Py_ssize_t>(py::len(categories));
            py::list listed;
            bool texts = false;
            if (inner == "O") {
                listed = categories.attr("tolist")();
                texts = PyList_GET_SIZE(listed.ptr()) == count;
                for (Py_ssize_t k = 0; k < count && texts; ++k) texts = PyUnicode_CheckExact(PyList_GET_ITEM(listed.ptr(), k));
            }
            if (!texts) {
                py::object each = pd.attr("Categorical").attr("from_codes")(lookup("numpy", "arange")(count), py::arg("dtype") = dtype);
                py::object objects = format(each, py::arg("date_format") = py::none(), py::arg("na_rep") = "",
                                            py::arg("quoting") = 0, py::arg("float_format") = py::none(), py::arg("decimal") = ".");
                listed = objects.attr("tolist")();
            }
            c.more().fields.assign(static_cast<size_t>(count), std::string());
            c.more().field_made.assign(static_cast<size_t>(count), 0);
            // (a missing value of a column alone is written as "" and its line end)
            c.widest = 3;
            for (Py_ssize_t k = 0; k < count; ++k) {
                PyObject* v = PyList_GET_ITEM(listed.ptr(), k);
                py::object text = PyUnicode_Check(v) ? py::reinterpret_borrow<py::object>(v)
                                                     : py::reinterpret_steal<py::object>(PyObject_Str(v));
                if (!text) throw py::error_already_set();
                if (v == Py_None) continue;  // written as nothing
                // a category that cannot be written is refused at the first row that holds it
                if (!writable_text(text.ptr())) continue;
                put_text_object(c.more().fields[static_cast<size_t>(k)], text.ptr(), false, py::none(), 0);
                c.more().field_made[static_cast<size_t>(k)] = 1;
                c.widest = std::max<long long>(c.widest, static_cast<long long>(c.more().fields[static_cast<size_t>(k)].size()) + 3);
            }
            c.more().categories = listed;
            owners.push_back(listed);
            owners.push_back(codes);
            c.kind = BufferColumn::Kind::Category;
            c.base = base;
            c.stride = stride;
            c.size = attr(attr(codes, "dtype"), "itemsize").cast<Py_ssize_t>();
            return true;
        }
    } else if (py::isinstance(values, lookup("pandas.arrays", "StringArray"))) {
        py::object data = attr(values, "_ndarray");
        if (array_items(data, base, stride, length) && length == rows && texts_or_missing(base, stride, length, na)) {
            owners.push_back(data);
            c.kind = BufferColumn::Kind::Text;
            c.base = base;
            c.stride = stride;
            c.size = static_cast<Py_ssize_t>(sizeof(PyObject*));
            return true;
        }
    }
    const long long widest = formatted_widest(dtype, values, rows);
    if (widest == 0) return false;
    c.widest = widest;
    c.kind = BufferColumn::Kind::Formatted;
    c.more().values = py::reinterpret_borrow<py::object>(values);
    if (py::isinstance(dtype, pd.attr("DatetimeTZDtype"))) {
        // the instants in UTC are the column's own counts
        py::object counts = attr(values, "asi8");
        if (!array_items(counts, base, stride, length) || length != rows) return false;
        owners.push_back(counts);
        c.instants = reinterpret_cast<const int64_t*>(base);
        c.instants_stride = stride;
        const std::string unit = py::str(attr(dtype, "unit"));
        c.per_second = unit == "s" ? 1 : unit == "ms" ? 1000 : unit == "us" ? 1000000 : 1000000000;
        c.zone_native = zone_of_own_conversion(attr(dtype, "tz"));
    }
    return true;
}

// Whether the date-time `v` of local time `local` (counts of `per_second`
// parts of a second, the same instant in UTC `utc`) is written by zoned_text
// as pandas writes it: a year from 1 to 9999, an offset of whole seconds
// within a day, and no nanoseconds beside an offset of seconds (which
// pandas puts in the wrong place).
bool zoned_writable(int64_t local, int64_t utc, int64_t per_second) {
    const __int128 offset = static_cast<__int128>(local) - utc;
    if (offset % per_second != 0) return false;
    const __int128 seconds = offset / per_second;
    if (seconds <= -86400 || seconds >= 86400) return false;
    const int64_t per_day = 86400 * per_second;
    // (the start of a day within a day of the smallest count is none)
    if (local < INT64_MIN + per_day) return false;
    const int64_t days = local >= 0 ? local / per_day : -((-(local + 1)) / per_day) - 1;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    if (y < 1 || y > 9999) return false;
    const int64_t part = local - days * per_day;
    if (per_second == 1000000000 && part % 1000 != 0 && seconds % 60 != 0) return false;
    return true;
}

// The text pandas writes for a zone-aware date-time (a Timestamp's str):
// "YYYY-MM-DD HH:MM:SS", six digits of a second's fraction when it has
// microseconds, nine when it has nanoseconds, then the offset "+HH:MM" (with
// ":SS" when it has seconds). For values zoned_writable passes.
void zoned_text(std::string& out, int64_t local, int64_t utc, int64_t per_second) {
    const int64_t per_day = 86400 * per_second;
    const int64_t days = local >= 0 ? local / per_day : -((-(local + 1)) / per_day) - 1;
    const int64_t in_day = local - days * per_day;
    int64_t y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    put_digits(out, static_cast<uint64_t>(y), 4);
    put_month_day(out, m, d);
    put_clock(out, in_day / per_second);
    const int64_t nanos = in_day % per_second * (1000000000 / per_second);
    if (nanos != 0) {
        out.push_back('.');
        if (nanos % 1000 == 0) put_digits(out, static_cast<uint64_t>(nanos / 1000), 6);
        else put_digits(out, static_cast<uint64_t>(nanos), 9);
    }
    int64_t offset = (local - utc) / per_second;
    out.push_back(offset < 0 ? '-' : '+');
    if (offset < 0) offset = -offset;
    put_digits(out, static_cast<uint64_t>(offset / 3600), 2);
    out.push_back(':');
    put_digits(out, static_cast<uint64_t>(offset / 60 % 60), 2);
    if (offset % 60 != 0) {
        out.push_back(':');
        put_digits(out, static_cast<uint64_t>(offset % 60), 2);
    }
}

// The local times of rows [start, stop) of a zone-aware column whose zone
// pandas converts itself, by pandas' own conversion; written here when every
// one of them is written as pandas writes it, else the chunk is written from
// pandas' objects.
void zoned_chunk(BufferColumn& c, py::handle format, Py_ssize_t start, Py_ssize_t stop) {
    c.local = nullptr;
    c.cells = nullptr;
    c.more().chunk = py::object();
    py::object local;
    try {
        local = attr(c.more().values[py::slice(start, stop, 1)].attr("tz_localize")(py::none()), "asi8");
    } catch (py::error_already_set& e) {
        // (a local time the conversion cannot make: pandas' own objects say what is written)
        if (must_propagate(e)) throw;
        format_chunk(c, format, start, stop);
        return;
    }
    const char* base = nullptr;
    Py_ssize_t stride = 0, length = 0;
    if (array_items(local, base, stride, length) && length == stop - start && stride == static_cast<Py_ssize_t>(sizeof(int64_t))) {
        const auto* counts = reinterpret_cast<const int64_t*>(base);
        bool writable = true;
        for (Py_ssize_t r = start; r < stop && writable; ++r) {
            const int64_t utc = *reinterpret_cast<const int64_t*>(reinterpret_cast<const char*>(c.instants) + r * c.instants_stride);
            const int64_t here = counts[r - start];
            if (utc == INT64_MIN || here == INT64_MIN) writable = utc == here;
            else writable = zoned_writable(here, utc, c.per_second);
        }
        if (writable) {
            c.more().chunk = local;
            c.local = counts;
            c.chunk_start = start;
            return;
        }
    }
    format_chunk(c, format, start, stop);
}

// The columns of `frame` as buffer columns, in the frame's order; false when
// one is of a kind none is made for (then the frame is written by pandas).
// Object columns are checked whole here, and the instants of zone-aware
// date-times, before anything is written.
bool buffer_columns(py::handle frame, std::vector<BufferColumn>& out, std::vector<py::object>& owners) {
    py::object columns = attr(frame, "columns");
    if (attr(columns, "nlevels").cast<Py_ssize_t>() != 1) return false;
    const auto n = static_cast<size_t>(py::len(columns));
    py::object mgr = py::getattr(frame, "_mgr", py::none());
    py::object blocks = mgr.is_none() ? py::object(py::none()) : py::getattr(mgr, "blocks", py::none());
    if (blocks.is_none()) return false;
    py::object ndarray = lookup("numpy", "ndarray");
    PyObject* na = lookup("pandas", "NA").ptr();
    out.clear();
    out.resize(n);
    std::vector<char> seen(n, 0);
    std::vector<Py_ssize_t> places;
    const auto rows = static_cast<Py_ssize_t>(py::len(frame));
    for (py::handle block : blocks) {
        py::object values = attr(block, "values");
        if (!block_places(block, places)) return false;
        const auto width = static_cast<Py_ssize_t>(places.size());
        BufferColumn::Kind k = BufferColumn::Kind::Formatted;
        py::object array;  // the block's numpy array, for the kinds written from it directly
        if (py::isinstance(values, ndarray)) {
            array = values;
        } else if (std::string(py::str(py::getattr(values, "dtype", py::none()))) == "datetime64[ns]") {
            // date-times without a zone keep a numpy array of their own
            array = py::getattr(values, "_ndarray", py::none());
            if (!py::isinstance(array, ndarray)) array = py::object();
        }
        if (array && attr(array, "ndim").cast<int>() == 2) {
            py::object dtype = attr(array, "dtype");
            const std::string kind = py::str(attr(dtype, "kind"));
            const std::string str = py::str(dtype);
            // the values are read in the machine's own byte order
            if (!truthy(attr(dtype, "isnative"))) return false;
            if (kind == "i") k = BufferColumn::Kind::Signed;
            else if (kind == "u") k = BufferColumn::Kind::Unsigned;
            else if (str == "float64") k = BufferColumn::Kind::Float;
            else if (kind == "b") k = BufferColumn::Kind::Flag;
            else if (kind == "O") k = BufferColumn::Kind::Text;
            else if (str == "datetime64[ns]") k = BufferColumn::Kind::Moment;
        }
        if (k != BufferColumn::Kind::Formatted) {
            py::dict face = attr(array, "__array_interface__");
            const auto* data = reinterpret_cast<const char*>(face["data"].cast<py::tuple>()[0].cast<uintptr_t>());
            py::tuple shape = attr(array, "shape");
            py::tuple strides = attr(array, "strides");
            if (shape[0].cast<Py_ssize_t>() != width || shape[1].cast<Py_ssize_t>() != rows) return false;
            const auto s0 = strides[0].cast<Py_ssize_t>(), s1 = strides[1].cast<Py_ssize_t>();
            const auto item = attr(attr(array, "dtype"), "itemsize").cast<Py_ssize_t>();
            owners.push_back(array);
            for (Py_ssize_t j = 0; j < width; ++j) {
                const auto at = static_cast<size_t>(places[static_cast<size_t>(j)]);
                if (at >= n || seen[at]) return false;
                seen[at] = 1;
                BufferColumn& c = out[at];
                c.kind = k;
                c.base = data + j * s0;
                c.stride = s1;
                c.size = item;
                // (numbers, flags and Decimals beside them are written as objects; objects of other kinds: the
                // frame is written by pandas)
                if (k == BufferColumn::Kind::Text && !texts_or_missing(c.base, c.stride, rows, na)) {
                    if (!plain_objects(c.base, c.stride, rows, na)) return false;
                    c.kind = BufferColumn::Kind::Objects;
                }
            }
            continue;
        }
        // a column of another kind: its values one column at a time
        const int ndim = py::getattr(values, "ndim", py::int_(1)).cast<int>();
        if (ndim != 2 && (ndim != 1 || width != 1)) return false;
        for (Py_ssize_t j = 0; j < width; ++j) {
            const auto at = static_cast<size_t>(places[static_cast<size_t>(j)]);
            if (at >= n || seen[at]) return false;
            seen[at] = 1;
            py::object one = ndim == 2 ? py::object(values[py::int_(j)]) : values;
            if (py::len(one) != static_cast<size_t>(rows)) return false;
            if (!extension_column(one, out[at], owners, rows, na)) return false;
        }
    }
    for (char s : seen) {
        if (!s) return false;
    }
    // a zone-aware column of nanoseconds within a day of their range cannot be written (pandas fails or
    // writes nonsense for a local time beyond it): refused before anything is written
    for (size_t i = 0; i < n; ++i) {
        const BufferColumn& c = out[i];
        if (!c.instants || c.per_second != 1000000000) continue;
        constexpr int64_t day = 86400LL * 1000000000LL;
        for (Py_ssize_t r = 0; r < rows; ++r) {
            const int64_t v = *reinterpret_cast<const int64_t*>(reinterpret_cast<const char*>(c.instants) + r * c.instants_stride);
            if (v != INT64_MIN && (v < INT64_MIN + 1 + day || v > INT64_MAX - day)) {
                raise(PyExc_ValueError,
                      py::str("The frame cannot be written as CSV that reads back as it is: column {!r} holds a "
                              "date-time within a day of the range of nanoseconds, whose local time they cannot hold")
                          .format(py::list(attr(frame, "columns").attr("tolist")())[py::int_(i)]));
            }
        }
    }
    if (std::any_of(out.begin(), out.end(), [](const BufferColumn& c) { return c.kind == BufferColumn::Kind::Formatted; }) &&
        !csv_values_function()) {
        return false;
    }
    return true;
}

// The date-times of rows [start, stop) of a Moment column: pandas writes a
// chunk of midnights as dates, and as many digits of a second's fraction as
// the chunk's finest value needs.
void moment_chunk(BufferColumn& c, Py_ssize_t start, Py_ssize_t stop) {
    bool midnights = true;
    int fraction = 0;
    for (Py_ssize_t r = start; r < stop; ++r) {
        const int64_t v = *reinterpret_cast<const int64_t*>(c.base + r * c.stride);
        if (v == INT64_MIN) continue;
        if (v % kNanosPerDay != 0) midnights = false;
        if (v % 1000 != 0) fraction = 9;
        else if (v % 1000000 != 0 && fraction < 6) fraction = 6;
        else if (v % 1000000000 != 0 && fraction < 3) fraction = 3;
    }
    c.dates_only = midnights;
    c.fraction = fraction;
}

// A field of a zone-aware column names its value's instant.
void check_instant(const BufferColumn& c, PyObject* v, py::handle label, Py_ssize_t row) {
    const int64_t instant = *reinterpret_cast<const int64_t*>(reinterpret_cast<const char*>(c.instants) + row * c.instants_stride);
    bool same;
    if (!PyUnicode_Check(v) || tc::chars(v).length == 0) {
        same = instant == INT64_MIN && (v == Py_None || PyUnicode_Check(v));
    } else {
        int64_t count = 0;
        same = tc::chars(v).ascii &&
               moment_count(std::string_view(static_cast<const char*>(tc::chars(v).data), static_cast<size_t>(tc::chars(v).length)),
                            c.per_second, true, false, count) &&
               count == instant;
    }
    if (!same) refuse_field(label, row, "a date-time whose local time pandas writes wrongly; convert it to UTC first");
}

}  // namespace

// The frame as it is written, and its columns' buffers where it is written from them.
struct FrameCsv::Columns {
    py::object frame;
    std::vector<BufferColumn> columns;
    std::vector<py::object> owners;
    bool buffers = false;
};

FrameCsv::FrameCsv(py::handle given) : columns_(std::make_unique<Columns>()) {
    columns_->frame = writable_frame(given);
    columns_->buffers = buffer_columns(columns_->frame, columns_->columns, columns_->owners);
}

FrameCsv::~FrameCsv() = default;

long long frame_csv_bound(py::handle given) { return FrameCsv(given).bound(); }

void frame_csv_bytes(py::handle given, const std::function<void(std::string_view)>& sink) { FrameCsv(given).write(sink); }

long long FrameCsv::bound() const {
    if (!columns_->buffers) return -1;
    const py::object& frame = columns_->frame;
    const std::vector<BufferColumn>& columns = columns_->columns;
    // a character takes at most four bytes (a quote, doubled, two), a field two quotes and a separator
    long long total = 0;
    for (py::handle label : attr(frame, "columns").attr("tolist")()) {
        const long long n = PyUnicode_CheckExact(label.ptr()) ? tc::chars(label).length : py::len(py::str(label));
        total += 4 * n + 3;
    }
    const auto rows = static_cast<long long>(py::len(frame));
    long long widest_row = 0;
    for (const BufferColumn& c : columns) {
        switch (c.kind) {
            case BufferColumn::Kind::Signed:
            case BufferColumn::Kind::Unsigned: widest_row += 20 + 3; break;
            case BufferColumn::Kind::Float: widest_row += 24 + 3; break;
            case BufferColumn::Kind::Flag: widest_row += 5 + 3; break;
            case BufferColumn::Kind::Moment: widest_row += 29 + 3; break;
            case BufferColumn::Kind::Category:
            case BufferColumn::Kind::Formatted:
                if (c.widest < 0) total -= c.widest;
                else widest_row += c.widest;
                break;
            case BufferColumn::Kind::Text:
                for (long long r = 0; r < rows; ++r) {
                    PyObject* v = *reinterpret_cast<PyObject* const*>(c.base + r * c.stride);
                    const long long n = PyUnicode_CheckExact(v) ? tc::chars(v).length : 0;
                    const int kind = PyUnicode_CheckExact(v) ? tc::chars(v).kind : 1;
                    total += n * (kind == PyUnicode_1BYTE_KIND ? 2 : kind == PyUnicode_2BYTE_KIND ? 3 : 4) + 3;
                }
                break;
            case BufferColumn::Kind::Objects:
                for (long long r = 0; r < rows; ++r) total += plain_object_widest(*reinterpret_cast<PyObject* const*>(c.base + r * c.stride));
                break;
        }
    }
    // (a frame without columns: its header and each row an empty line)
    if (columns.empty()) return rows + 1;
    return total + rows * widest_row;
}

void FrameCsv::write(const std::function<void(std::string_view)>& sink) {
    // (a piece of about a block of the compressor's: a larger one is only held longer)
    constexpr size_t kPiece = 64 << 10;
    const py::object& frame = columns_->frame;
    std::vector<BufferColumn>& columns = columns_->columns;
    if (!columns_->buffers) {
        py::object text = lookup("io", "StringIO")();
        frame_to_csv(frame, text);
        py::object whole = text.attr("getvalue")();
        text = py::object();
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(whole.ptr(), &size);
        if (!utf8) throw py::error_already_set();
        for (Py_ssize_t at = 0; at < size; at += static_cast<Py_ssize_t>(kPiece)) {
            sink(std::string_view(utf8 + at, static_cast<size_t>(std::min<Py_ssize_t>(size - at, kPiece))));
        }
        return;
    }
    std::string out;
    out.reserve(kPiece + 4096);
    py::list labels = attr(frame, "columns").attr("tolist")();
    const Py_ssize_t rows = static_cast<Py_ssize_t>(py::len(frame));
    const bool alone = columns.size() == 1;
    // the header: labels that are texts written as text fields are (what
    // pandas writes for them); labels of other kinds, which pandas formats,
    // as the other road writes them
    bool texts = true;
    for (size_t i = 0; i < columns.size() && texts; ++i) texts = PyUnicode_CheckExact(PyList_GET_ITEM(labels.ptr(), i));
    if (texts) {
        for (size_t i = 0; i < columns.size(); ++i) {
            PyObject* label = PyList_GET_ITEM(labels.ptr(), i);
            const size_t before = out.size();
            put_text_object(out, label, alone, label, -1);
            if (i == 0) quote_row_start(out, before);
            out.push_back(i + 1 < columns.size() ? ',' : '\n');
        }
        // (a frame without columns: an empty line, as every row of it)
        if (columns.empty()) out.push_back('\n');
    } else {
        py::object head = lookup("io", "StringIO")();
        frame_to_csv(attr(frame, "iloc")[py::slice(0, 0, 1)], head);
        py::object text = head.attr("getvalue")();
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (!utf8) throw py::error_already_set();
        out.append(utf8, static_cast<size_t>(size));
    }
    py::object format = csv_values_function();
    PyObject* na = lookup("pandas", "NA").ptr();
    // the rows in the chunks pandas' CSV writer takes: what it writes for some kinds depends on the chunk
    const Py_ssize_t chunk = csv_chunk_rows(columns.size());
    for (Py_ssize_t start = 0; start < rows; start += chunk) {
        const Py_ssize_t stop = std::min(rows, start + chunk);
        naming_signalling_nans(frame, [&] {
            for (BufferColumn& c : columns) {
                if (c.kind == BufferColumn::Kind::Moment) moment_chunk(c, start, stop);
                else if (c.kind == BufferColumn::Kind::Formatted && c.zone_native) zoned_chunk(c, format, start, stop);
                else if (c.kind == BufferColumn::Kind::Formatted) format_chunk(c, format, start, stop);
            }
        });
        for (Py_ssize_t r = start; r < stop; ++r) {
            for (size_t i = 0; i < columns.size(); ++i) {
                const BufferColumn& c = columns[i];
                const char* at = c.base ? c.base + r * c.stride : nullptr;
                const size_t before = out.size();
                if (c.mask && *(c.mask + r * c.mask_stride)) {
                    // missing
                } else {
                    switch (c.kind) {
                        case BufferColumn::Kind::Signed: {
                            int64_t v = c.size == 8 ? *reinterpret_cast<const int64_t*>(at)
                                      : c.size == 4 ? *reinterpret_cast<const int32_t*>(at)
                                      : c.size == 2 ? *reinterpret_cast<const int16_t*>(at)
                                                    : *reinterpret_cast<const int8_t*>(at);
                            put_signed(out, v);
                            break;
                        }
                        case BufferColumn::Kind::Unsigned: {
                            uint64_t v = c.size == 8 ? *reinterpret_cast<const uint64_t*>(at)
                                       : c.size == 4 ? *reinterpret_cast<const uint32_t*>(at)
                                       : c.size == 2 ? *reinterpret_cast<const uint16_t*>(at)
                                                     : *reinterpret_cast<const uint8_t*>(at);
                            put_digits(out, v, 1);
                            break;
                        }
                        case BufferColumn::Kind::Float: {
                            double v = *reinterpret_cast<const double*>(at);
                            if (!std::isnan(v)) put_float(out, v);
                            else if (c.nan_written) out += "nan";
                            break;
                        }
                        case BufferColumn::Kind::Flag:
                            out += *reinterpret_cast<const unsigned char*>(at) ? "True" : "False";
                            break;
                        case BufferColumn::Kind::Moment: {
                            int64_t v = *reinterpret_cast<const int64_t*>(at);
                            if (v != INT64_MIN) put_moment(out, v, c);
                            break;
                        }
                        case BufferColumn::Kind::Text: {
                            PyObject* v = *reinterpret_cast<PyObject* const*>(at);
                            if (!PyUnicode_CheckExact(v)) break;  // missing
                            put_text_object(out, v, alone, PyList_GET_ITEM(labels.ptr(), i), r);
                            break;
                        }
                        case BufferColumn::Kind::Objects:
                            put_plain_object(out, *reinterpret_cast<PyObject* const*>(at), alone, na, PyList_GET_ITEM(labels.ptr(), i), r);
                            break;
                        case BufferColumn::Kind::Category: {
                            const int64_t code = c.size == 8 ? *reinterpret_cast<const int64_t*>(at)
                                               : c.size == 4 ? *reinterpret_cast<const int32_t*>(at)
                                               : c.size == 2 ? *reinterpret_cast<const int16_t*>(at)
                                                             : *reinterpret_cast<const int8_t*>(at);
                            if (code < 0 || code >= static_cast<int64_t>(c.extra->fields.size())) break;  // missing
                            const auto k = static_cast<size_t>(code);
                            if (c.extra->field_made[k]) out += c.extra->fields[k];
                            else put_object(out, PyList_GET_ITEM(c.extra->categories.ptr(), code), alone, PyList_GET_ITEM(labels.ptr(), i), r);
                            break;
                        }
                        case BufferColumn::Kind::Formatted: {
                            if (c.local) {
                                const int64_t here = c.local[r - c.chunk_start];
                                if (here == INT64_MIN) break;  // missing
                                const int64_t utc = *reinterpret_cast<const int64_t*>(
                                    reinterpret_cast<const char*>(c.instants) + r * c.instants_stride);
                                zoned_text(out, here, utc, c.per_second);
                                break;
                            }
                            PyObject* v = c.cells[r - c.chunk_start];
                            if (c.instants) check_instant(c, v, PyList_GET_ITEM(labels.ptr(), i), r);
                            put_object(out, v, alone, PyList_GET_ITEM(labels.ptr(), i), r);
                            break;
                        }
                    }
                }
                // a row's only field, when empty, is written as ""
                if (alone && out.size() == before) out += "\"\"";
                if (i == 0) quote_row_start(out, before);
                out.push_back(i + 1 < columns.size() ? ',' : '\n');
            }
            if (columns.empty()) out.push_back('\n');
            if (out.size() >= kPiece) {
                sink(out);
                out.clear();
            }
        }
    }
    if (!out.empty()) sink(out);
}

size_t read_csv_record(std::string_view text, size_t& pos, bool* unclosed) {
    std::string scratch;
    return scan_csv_record(text, pos, scratch, [](std::string_view) {}, unclosed);
}

}  // namespace tc
