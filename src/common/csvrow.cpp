#include "csvrow.hpp"

#include <climits>
#include <cstdint>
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

// The text pandas writes with rows ended by "\r\n" (so that it quotes every
// field holding a carriage return or a line feed), passed on with rows ended
// by "\n": a carriage return outside quotes that a line feed follows is
// dropped. A field that pandas left unquoted is quoted when it is blanks and
// tabs only or starts with a byte order mark. The quote state, the field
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
        py::str where = row < header_rows ? py::str("the header") : py::str("row {}").format(row - header_rows);
        raise(PyExc_ValueError,
              py::str("The frame cannot be written as CSV that reads back as it is: column {!r}, {}, holds {}")
                  .format(label, where, what));
    }

    void check(Py_UCS4 c) {
        if (c == 0) refuse("a NUL character, at which CSV readers cut the text; remove or replace it first");
        if (c >= 0xD800 && c <= 0xDFFF) {
            refuse(py::str("the lone surrogate U+{:04X}, which has no UTF-8 form; remove or replace it first")
                       .format(static_cast<unsigned long>(c))
                       .cast<std::string>()
                       .c_str());
        }
    }

    // A character of the field being written.
    void add(Py_UCS4 c) {
        if (field_length == 0) field_bom = c == 0xFEFF;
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
        if (!field_quoted && field_length > 0 && (field_blank || field_bom)) {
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
        Py_ssize_t n = PyUnicode_GET_LENGTH(s);
        int kind = PyUnicode_KIND(s);
        const void* data = PyUnicode_DATA(s);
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
    py::object pd = module("pandas");
    py::object out = py::reinterpret_borrow<py::object>(frame);
    py::list dtypes = attr(frame, "dtypes").attr("tolist")();
    Py_ssize_t n = py::len(dtypes);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object dtype = dtypes[py::int_(i)];
        if (py::isinstance(dtype, pd.attr("ArrowDtype"))) {
            py::object column = frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
            py::object zoned = zoned_from_arrow(column);
            if (!zoned) continue;
            if (out.is(frame)) out = frame.attr("copy")(py::arg("deep") = false);
            out.attr("isetitem")(i, zoned);
            continue;
        }
        if (!py::isinstance(dtype, pd.attr("CategoricalDtype"))) continue;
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

size_t read_csv_record(std::string_view text, size_t& pos, const std::function<void(std::string&)>& field) {
    std::string current;
    size_t count = 0;
    bool quoted = false;
    bool at_start = true;  // a quote opens a quoted field only where the field starts
    auto add = [&] {
        ++count;
        if (field) field(current);
        current.clear();
    };
    size_t i = pos;
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c != '"') {
                if (field) current += c;
            } else if (i + 1 < text.size() && text[i + 1] == '"') {
                if (field) current += c;
                ++i;
            } else {
                quoted = false;
            }
        } else if (c == '"' && at_start) {
            quoted = true;
            at_start = false;
        } else if (c == ',') {
            add();
            at_start = true;
        } else if (c == '\n' || c == '\r') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            ++i;
            break;
        } else {
            if (field) current += c;
            at_start = false;
        }
    }
    add();
    pos = i;
    return count;
}

}  // namespace tc
