// The CSV row view of the package's read-only views (add-ons, connections):
// a fixed header, a row of the fields' text forms and a representation that
// pairs the two item by item; and the CSV text of a data frame.
#pragma once

#include "gil.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace py = pybind11;

namespace tc {

// The CSV row: str() of each value (text unchanged, True/False, None), joined
// by "," with no quoting and no escaping.
py::str csv_row(std::initializer_list<py::handle> values);

// The representation of a view: self.get_csv_header() and str(self) are split
// at every ","; with equal item counts, one "<header item>: <row item>" line
// per position joined by "\n"; otherwise a warning on self.logger ("Header
// items do not match string items for <view_name>. Will return a simpler
// representation.") and the row itself.
py::object csv_repr(py::handle self, const char* view_name);
// The first item, the stride, the length and the item size of the
// one-dimensional array `array` (kept alive by the caller); false for another
// shape, or where `kinds` (the letters of the item formats taken, nullptr for
// any) does not hold the array's format.
bool one_dimensional_items(py::handle array, const char* kinds, const char*& base, Py_ssize_t& stride,
                           Py_ssize_t& length, Py_ssize_t& size);

// Writes `frame` to the text stream `out` as pandas' `to_csv` writes it with
// `index` false and `encoding` "utf-8" (a header line of column names, one
// line per row, each ended by a line feed), except for the fields a CSV
// reader would not give back as written, which are quoted: a field holding a
// carriage return (pandas quotes only the characters of its line end, and a
// bare carriage return ends a row for most readers), a field of blanks and
// tabs only (a line of them alone is skipped as blank) and a field starting
// with a byte order mark (dropped at the start of a file). Each field of a
// zone-aware date-time column must name its value's instant as
// `moment_count` reads it (pandas writes some local times wrongly: beyond
// the years 1 to 9999 or the nanoseconds' range, in the first days of some
// zones); one that does not is refused with ValueError naming its column and
// row. A category column
// of date-times is written as its values (pandas cannot write it through
// nanoseconds when a date is beyond their range), a pyarrow timestamp column
// with a zone as pandas' own zone-aware column (pandas crashes writing it
// for some zones' early dates). What is written
// thus reads back row for row. A text holding a NUL character (readers cut
// the text there) or a lone surrogate (no UTF-8 form) is refused with
// ValueError naming its column and row.
void frame_to_csv(py::handle frame, py::handle out);

// The CSV text frame_to_csv writes for `frame`, in UTF-8, handed to `sink`
// in pieces of about 64 KiB. The header is written by frame_to_csv itself
// (for labels of other kinds than texts); the rows are written straight
// from the frame's buffers, with the same text, quoting and refusals, row by
// row in the chunks of rows pandas' writer takes and never as one text of
// the whole frame, where every column is of numpy's numbers, flags or
// date-times without a zone, objects that are texts, numbers (exact ints and
// floats), flags, Decimals or missing (None, NaN, pandas' NA, a NaN
// Decimal), pandas' nullable numbers and flags, its text types,
// categories, zone-aware date-times (from pandas' local times where the zone
// is pytz's or the standard library's), or a kind whose objects pandas'
// writer makes for a chunk (other units of time, small floats, sparse
// numbers and flags, pyarrow's numbers, flags, times and texts). Any other
// frame is written by frame_to_csv.
void frame_csv_bytes(py::handle frame, const std::function<void(std::string_view)>& sink);

// The most bytes frame_csv_bytes can write for `frame`, told from its
// buffers before any text is made (each field at its widest); -1 for a
// frame frame_to_csv writes.
long long frame_csv_bound(py::handle frame);

// Both of the above for one frame whose columns are read once (a wide
// frame's thousands of columns are gone through once for its bound and its
// text): bound() is frame_csv_bound's, write() writes what frame_csv_bytes
// writes, once.
class FrameCsv {
public:
    explicit FrameCsv(py::handle frame);
    ~FrameCsv();
    FrameCsv(const FrameCsv&) = delete;
    FrameCsv& operator=(const FrameCsv&) = delete;
    long long bound() const;
    void write(const std::function<void(std::string_view)>& sink);

private:
    struct Columns;
    std::unique_ptr<Columns> columns_;
};

// Runs `body`, which hands `frame` to pandas. pandas cannot even ask whether
// a signalling NaN Decimal is missing (comparing it raises
// decimal.InvalidOperation), so no writer or missing-value test of pandas
// takes a column that holds one: the InvalidOperation `body` raises for it
// becomes ValueError naming the column and row of the first such value.
void naming_signalling_nans(py::handle frame, const std::function<void()>& body);

// The text of one date-time as pandas writes it, read exactly: "<year of
// one to four digits>-<mm>-<dd>", then (unless `date_only`) optionally
// " <hh>:<mm>[:<ss>[.<fraction>]]" (or "T"), then with `zoned` the offset
// "+<hh>:<mm>[:<ss>]" (or "-"). Gives in `out` the count of `per_second`
// parts of a second since 1970 in UTC; false for another form, a fraction
// finer than the unit or a count beyond 64 bits (or INT64_MIN, NaT).
bool moment_count(std::string_view text, int64_t per_second, bool zoned, bool date_only, int64_t& out);

// Reads the CSV record of `text` that starts at `pos` as pandas' reader
// splits it: fields at every "," outside quotes; a quote opens a quoted field
// only where the field starts, and in it a doubled quote is one quote and a
// line end is a character of the field; the record ends at "\n", "\r" or
// "\r\n" outside quotes, or at the end of the text. Gives the count of its
// fields and leaves `pos` after its line end; hands `field` each field's text
// (quotes removed) in order, as a view: of `text` itself, or, for a field
// with a doubled quote or characters after its closing quote, of `scratch`
// (valid until the next field). A quoted field that the text ends in (no
// closing quote), which pandas' reader refuses, sets `unclosed` when given,
// the field then being the rest of the text. Time is proportional to the
// record's length; nothing is allocated but for the fields that take `scratch`.
template <class Field>
size_t scan_csv_record(std::string_view text, size_t& pos, std::string& scratch, Field&& field,
                       bool* unclosed = nullptr) {
    const char* s = text.data();
    const size_t n = text.size();
    auto ends_field = [s](size_t at) { return s[at] == ',' || s[at] == '\n' || s[at] == '\r'; };
    size_t i = pos, count = 0;
    while (true) {
        std::string_view value;
        if (i < n && s[i] == '"') {
            const auto* q = static_cast<const char*>(std::memchr(s + i + 1, '"', n - i - 1));
            const size_t close = q ? static_cast<size_t>(q - s) : n;
            if (close >= n && unclosed) *unclosed = true;
            if (close >= n || close + 1 >= n || ends_field(close + 1)) {
                // quoted whole, no quote within: the characters between the quotes
                value = std::string_view(s + i + 1, std::min(close, n) - i - 1);
                i = std::min(close + 1, n);
            } else {
                // quotes doubled within, or characters after the closing quote (a quote among them is one)
                scratch.clear();
                bool quoted = true;
                size_t k = i + 1;
                while (k < n) {
                    if (quoted) {
                        const auto* next = static_cast<const char*>(std::memchr(s + k, '"', n - k));
                        const size_t j = next ? static_cast<size_t>(next - s) : n;
                        scratch.append(s + k, j - k);
                        k = j;
                        if (k >= n) {
                            if (unclosed) *unclosed = true;
                            break;
                        }
                        if (k + 1 < n && s[k + 1] == '"') {
                            scratch.push_back('"');
                            k += 2;
                        } else {
                            quoted = false;
                            ++k;
                        }
                        continue;
                    }
                    if (ends_field(k)) break;
                    size_t j = k + 1;
                    while (j < n && !ends_field(j)) ++j;
                    scratch.append(s + k, j - k);
                    k = j;
                }
                value = scratch;
                i = k;
            }
        } else {
            // a run of characters (a quote after the field's start is one of them)
            size_t j = i;
            while (j < n && !ends_field(j)) ++j;
            value = std::string_view(s + i, j - i);
            i = j;
        }
        ++count;
        field(value);
        if (i >= n) {
            pos = n;
            return count;
        }
        if (s[i] == ',') {
            ++i;
            continue;
        }
        if (s[i] == '\r' && i + 1 < n && s[i + 1] == '\n') ++i;
        pos = i + 1;
        return count;
    }
}

// The count of the fields of the record at `pos` (scan_csv_record's), `pos`
// left after its line end; `unclosed` set when the text ends inside one of
// its quoted fields.
size_t read_csv_record(std::string_view text, size_t& pos, bool* unclosed = nullptr);

}  // namespace tc
