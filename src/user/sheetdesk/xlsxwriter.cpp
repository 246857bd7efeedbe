// A streaming .xlsx writer for the Excel export. The frame's columns are read
// in place (numbers, flags and date-times from their arrays, texts from the
// frame's own strings) one block of rows at a time; each block's XML is made
// with the GIL released, deflated with the host's zlib and written at once
// into a ZIP archive through a host file object, so the memory taken stays
// at one block whatever the frame's size.
//
// Cells follow openpyxl's write-only mode: numbers as "%.16g" (a non-finite
// number as an empty value), flags as t="b", texts inline with
// xml:space="preserve" where openpyxl sets it, dates as Excel serial days with
// openpyxl's number formats, None skipped, NaT as an empty date cell, and the
// header cells of "Data" in the named style "Pandas". Texts read back as
// written (xlsx_text_rule): a carriage return as "&#13;", a literal
// "_xHHHH_" in runs.
#include "xlsxwriter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace sheetdesk {
namespace {

enum XlKind : uint8_t {
    XL_SKIP,       // None / NA: no cell element
    XL_NUM,        // number
    XL_NONFINITE,  // inf: an empty value
    XL_NAN,        // NaN: an empty value, and a missing cell
    XL_BOOL,
    XL_STR,
    XL_EMPTY_STR,
    XL_DATE,       // serial days with the cell's number format
    XL_NAT,        // NaT: an empty date cell, missing
};

// Cell formats (cellXfs) of the styles part.
constexpr int XF_PANDAS = 1, XF_DATETIME = 2, XF_DATE = 3, XF_TIME = 4, XF_SPAN = 5;

// A text cell's characters, read in place from a text object that stays
// alive while the cell is written (or from a fixed ASCII text).
struct XlText {
    const void* data = nullptr;
    Py_ssize_t len = 0;  // characters written
    uint8_t width = 1;   // bytes per character: 1, 2 or 4
    bool runs = false;   // written in runs (it holds a literal "_xHHHH_")
};

struct XlCell {
    XlKind kind = XL_SKIP;
    uint8_t xf = 0;
    double num = 0;
    XlText text;
};

// How a column is read: in place from its array, or as objects.
enum XlColKind : uint8_t {
    COL_F8, COL_F4, COL_I1, COL_I2, COL_I4, COL_I8, COL_U1, COL_U2, COL_U4, COL_U8, COL_BOOL, COL_DT,
    COL_OBJECTS,    // an object array, read in place
    COL_CONVERTED,  // any other column kind, turned into objects block by block
};

// A column is read one block of rows at a time, from a copy of the block's
// values that the writer owns (so that nothing it reads without the GIL can
// change or go away meanwhile).
struct XlCol {
    XlColKind kind = COL_OBJECTS;
    int64_t per_second = 1;      // units of a date-time value per second
    py::object source;           // the column's array, or the column itself (COL_CONVERTED)
    py::object block;            // the current block's values
    const char* base = nullptr;  // the block's first row
    Py_ssize_t stride = 0;       // bytes from one row to the next
    std::vector<XlCell> cells;   // COL_OBJECTS / COL_CONVERTED: the current block's cells
};

bool xl_is_missing(const XlCell& c) { return c.kind == XL_SKIP || c.kind == XL_NAN || c.kind == XL_NAT; }

// Whether `c` is an ASCII hexadecimal digit.
template <typename C>
bool xl_hex(C c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether a literal "_xHHHH_" starts at `i` of the `n` characters at `s`.
template <typename C>
bool xl_escape_at(const C* s, Py_ssize_t n, Py_ssize_t i) {
    return s[i] == '_' && i + 6 < n && s[i + 1] == 'x' && xl_hex(s[i + 2]) && xl_hex(s[i + 3]) &&
           xl_hex(s[i + 4]) && xl_hex(s[i + 5]) && s[i + 6] == '_';
}

// The first of the `n` characters at `s` that XML cannot carry (-1 when
// none); `rule` learns whether a carriage return or a literal "_xHHHH_" is
// among them.
template <typename C>
Py_ssize_t xl_scan(const C* s, Py_ssize_t n, XlTextRule& rule) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        uint32_t c = s[i];
        if (c < 0x20) {
            if (c == 0x0D) {
                rule.cr = true;
            } else if (c != 0x09 && c != 0x0A) {
                return i;
            }
        } else if (c == '_') {
            rule.runs = rule.runs || xl_escape_at(s, n, i);
        } else if (sizeof(C) > 1 && ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF)) {
            return i;
        }
    }
    return -1;
}

// The positions after which a text's runs end: after the "_" of each literal
// "_xHHHH_" of its `n` characters.
template <typename C>
std::vector<Py_ssize_t> xl_run_ends(const C* s, Py_ssize_t n) {
    std::vector<Py_ssize_t> ends;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (xl_escape_at(s, n, i)) ends.push_back(i + 1);
    }
    return ends;
}

// Python's str.isspace, which openpyxl's rule for xml:space uses.
bool xl_space(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// openpyxl's whitespace rule: "preserve" when the text has white space at an
// end and is not white space only.
template <typename C>
bool xl_preserve(const C* s, Py_ssize_t n) {
    if (n == 0 || (!xl_space(s[0]) && !xl_space(s[n - 1]))) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!xl_space(s[i])) return true;
    }
    return false;
}

// Characters as UTF-8 XML text: "&", "<" and ">" escaped, a carriage return
// as its character reference.
template <typename C>
void xl_put(std::string& out, const C* s, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        uint32_t c = s[i];
        if (c < 0x80) {
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '\r': out += "&#13;"; break;
                default: out += static_cast<char>(c);
            }
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

// One <t> element.
template <typename C>
void xl_put_t(std::string& out, const C* s, Py_ssize_t n) {
    out += xl_preserve(s, n) ? "<t xml:space=\"preserve\">" : "<t>";
    xl_put(out, s, n);
    out += "</t>";
}

// The content of a text cell's <is>: one <t>, or the text's runs.
template <typename C>
void xl_put_text(std::string& out, const C* s, Py_ssize_t n, bool runs) {
    if (!runs) {
        xl_put_t(out, s, n);
        return;
    }
    std::vector<Py_ssize_t> ends = xl_run_ends(s, n);
    ends.push_back(n);
    Py_ssize_t from = 0;
    for (Py_ssize_t end : ends) {
        out += "<r>";
        xl_put_t(out, s + from, end - from);
        out += "</r>";
        from = end;
    }
}

// The objects a cell is compared with or converted by, looked up once per
// workbook.
struct XlKnown {
    py::object na = tc::lookup("pandas", "NA");
    py::object nat = tc::lookup("pandas", "NaT");
    py::object datetime = tc::lookup("datetime", "datetime");
    py::object date = tc::lookup("datetime", "date");
    py::object time = tc::lookup("datetime", "time");
    py::object timedelta = tc::lookup("datetime", "timedelta");
    py::object to_excel = tc::lookup("openpyxl.utils.datetime", "to_excel");
};

// A value as openpyxl writes it, in the cell of `column` and `row` (-1: the
// header); false when only openpyxl knows the value. A text is read in
// place: it must stay alive while the cell is written. `cut` counts the
// texts cut to Excel's limit.
bool xl_convert(py::handle v, XlCell& out, const XlKnown& known, py::handle column, Py_ssize_t row, long long* cut) {
    out = XlCell();
    if (v.is_none() || v.is(known.na)) return true;
    if (PyBool_Check(v.ptr())) {
        out.kind = XL_BOOL;
        out.num = v.ptr() == Py_True ? 1 : 0;
        return true;
    }
    if (PyLong_Check(v.ptr())) {
        out.kind = XL_NUM;
        out.num = PyLong_AsDouble(v.ptr());
        if (out.num == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return true;
    }
    if (PyFloat_Check(v.ptr())) {
        double x = PyFloat_AS_DOUBLE(v.ptr());
        out.kind = std::isnan(x) ? XL_NAN : std::isinf(x) ? XL_NONFINITE : XL_NUM;
        out.num = x;
        return true;
    }
    if (PyUnicode_Check(v.ptr())) {
        XlTextRule rule = xlsx_text_rule(v, column, row);
        if (rule.cut) ++*cut;
        out.kind = rule.keep == 0 ? XL_EMPTY_STR : XL_STR;
        out.text.data = tc::chars(v).data;
        out.text.width = static_cast<uint8_t>(tc::chars(v).kind);
        out.text.len = rule.keep;
        out.text.runs = rule.runs;
        return true;
    }
    if (v.is(known.nat)) {
        out.kind = XL_NAT;
        out.xf = XF_DATETIME;
        return true;
    }
    int xf = 0;
    if (py::isinstance(v, known.datetime)) {
        xf = XF_DATETIME;
    } else if (py::isinstance(v, known.date)) {
        xf = XF_DATE;
    } else if (py::isinstance(v, known.time)) {
        xf = XF_TIME;
    } else if (py::isinstance(v, known.timedelta)) {
        xf = XF_SPAN;
    } else {
        return false;
    }
    if (xf != XF_SPAN && xf != XF_DATE && !tc::attr(v, "tzinfo").is_none()) {
        tc::raise(PyExc_TypeError, py::str("The date-time in column {!r}, {}, has a time zone: Excel does not support "
                                           "timezones in datetimes. The tzinfo in the datetime/time object must be set "
                                           "to None.")
                                       .format(column, xl_row_place(row)));
    }
    out.kind = XL_DATE;
    out.xf = static_cast<uint8_t>(xf);
    out.num = py::float_(known.to_excel(v));
    return true;
}

// A fixed ASCII text cell.
XlCell xl_ascii_cell(const char* s) {
    XlCell c;
    c.text.data = s;
    c.text.len = static_cast<Py_ssize_t>(std::strlen(s));
    c.kind = c.text.len == 0 ? XL_EMPTY_STR : XL_STR;
    return c;
}

XlCell xl_number_cell(double x) {
    XlCell c;
    c.kind = std::isnan(x) ? XL_NAN : std::isinf(x) ? XL_NONFINITE : XL_NUM;
    c.num = x;
    return c;
}

// A date-time of `per_second` units since 1970 as openpyxl's serial days.
double xl_serial(int64_t value, int64_t per_second) {
    int64_t secs = value / per_second, sub = value % per_second;
    if (sub < 0) {
        sub += per_second;
        secs -= 1;
    }
    int64_t micros = per_second >= 1000000 ? sub / (per_second / 1000000) : sub * (1000000 / per_second);
    int64_t days = secs / 86400, rest = secs % 86400;
    if (rest < 0) {
        rest += 86400;
        days -= 1;
    }
    days += 25569;  // 1970-01-01 counted from 1899-12-30
    if (days > 0 && days <= 60) days -= 1;
    double frac = (static_cast<double>(rest) + static_cast<double>(micros) / 1e6) / 86400.0;
    return static_cast<double>(days) + frac;
}

std::string xl_letters(long long col) {
    std::string s;
    while (col > 0) {
        long long m = (col - 1) % 26;
        s.insert(s.begin(), static_cast<char>('A' + m));
        col = (col - 1) / 26;
    }
    return s;
}

void xl_number(std::string& out, double x) {
    char buf[40];
    int n = std::snprintf(buf, sizeof buf, "%.16g", x);
    out.append(buf, static_cast<size_t>(n));
}

void xl_cell(std::string& out, const XlCell& c, const std::string& ref, int style) {
    if (c.kind == XL_SKIP && style == 0) return;
    out += "<c r=\"";
    out += ref;
    out += '"';
    int xf = style ? style : c.xf;
    if (xf) {
        out += " s=\"";
        out += std::to_string(xf);
        out += '"';
    }
    switch (c.kind) {
        case XL_SKIP:
            out += " t=\"n\" />";
            return;
        case XL_NUM:
        case XL_DATE:
            out += " t=\"n\"><v>";
            xl_number(out, c.num);
            out += "</v></c>";
            return;
        case XL_NONFINITE:
        case XL_NAN:
            out += " t=\"n\"><v /></c>";
            return;
        case XL_NAT:
            out += " t=\"n\" />";
            return;
        case XL_BOOL:
            out += c.num != 0 ? " t=\"b\"><v>1</v></c>" : " t=\"b\"><v>0</v></c>";
            return;
        case XL_EMPTY_STR:
            out += " t=\"inlineStr\" />";
            return;
        case XL_STR:
            out += " t=\"inlineStr\"><is>";
            if (c.text.width == 1) {
                xl_put_text(out, static_cast<const uint8_t*>(c.text.data), c.text.len, c.text.runs);
            } else if (c.text.width == 2) {
                xl_put_text(out, static_cast<const uint16_t*>(c.text.data), c.text.len, c.text.runs);
            } else {
                xl_put_text(out, static_cast<const uint32_t*>(c.text.data), c.text.len, c.text.runs);
            }
            out += "</is></c>";
            return;
    }
}

template <typename T>
T xl_read(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The cell of the `r`th row of a column's current block.
XlCell xl_col_cell(const XlCol& col, Py_ssize_t r) {
    const char* p = col.base + r * col.stride;
    switch (col.kind) {
        case COL_F8: return xl_number_cell(xl_read<double>(p));
        case COL_F4: return xl_number_cell(xl_read<float>(p));
        case COL_I1: return xl_number_cell(xl_read<int8_t>(p));
        case COL_I2: return xl_number_cell(xl_read<int16_t>(p));
        case COL_I4: return xl_number_cell(xl_read<int32_t>(p));
        case COL_I8: return xl_number_cell(static_cast<double>(xl_read<int64_t>(p)));
        case COL_U1: return xl_number_cell(xl_read<uint8_t>(p));
        case COL_U2: return xl_number_cell(xl_read<uint16_t>(p));
        case COL_U4: return xl_number_cell(xl_read<uint32_t>(p));
        case COL_U8: return xl_number_cell(static_cast<double>(xl_read<uint64_t>(p)));
        case COL_BOOL: {
            XlCell c;
            c.kind = XL_BOOL;
            c.num = xl_read<uint8_t>(p) != 0 ? 1 : 0;
            return c;
        }
        case COL_DT: {
            XlCell c;
            c.xf = XF_DATETIME;
            int64_t t = xl_read<int64_t>(p);
            if (t == INT64_MIN) {
                c.kind = XL_NAT;
            } else {
                c.kind = XL_DATE;
                c.num = xl_serial(t, col.per_second);
            }
            return c;
        }
        default:
            return col.cells[static_cast<size_t>(r)];
    }
}

// --- ZIP archive through a host file object ------------------------------------------

struct ZipEntry {
    std::string name;
    uint32_t crc = 0;
    uint64_t csize = 0, usize = 0, offset = 0;
};

void put16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

uint32_t checked32(uint64_t v) {
    if (v >= 0xFFFFFFFFull) tc::raise(PyExc_OverflowError, "The workbook is too large for one archive");
    return static_cast<uint32_t>(v);
}

class ZipOut {
public:
    // Writes into the binary file object `file`, which the caller closes.
    explicit ZipOut(py::handle file) : file_(py::reinterpret_borrow<py::object>(file)) {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        dos_time_ = static_cast<uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
        dos_date_ = static_cast<uint32_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    }

    // A deflate stream for one part.
    static py::object deflater() {
        return tc::module("zlib").attr("compressobj")(6, tc::attr(tc::module("zlib"), "DEFLATED"), -15);
    }

    void begin(const std::string& name) {
        ZipEntry e;
        e.name = name;
        e.offset = offset_;
        std::string h;
        put32(h, 0x04034b50);
        put16(h, 20);
        put16(h, 0x0008);  // sizes and CRC follow the data
        put16(h, 8);
        put16(h, dos_time_);
        put16(h, dos_date_);
        put32(h, 0);
        put32(h, 0);
        put32(h, 0);
        put16(h, static_cast<uint32_t>(name.size()));
        put16(h, 0);
        h += name;
        write(h);
        entries_.push_back(e);
    }

    // Deflated bytes of the open part.
    void write_compressed(py::handle data) {
        Py_ssize_t n = PyBytes_GET_SIZE(data.ptr());
        if (n == 0) return;
        file_.attr("write")(data);
        offset_ += static_cast<uint64_t>(n);
        entries_.back().csize += static_cast<uint64_t>(n);
    }

    // Plain bytes of the open part (`crc` and `usize` kept by the caller).
    void end(uint32_t crc, uint64_t usize) {
        ZipEntry& e = entries_.back();
        e.crc = crc;
        e.usize = usize;
        std::string d;
        put32(d, 0x08074b50);
        put32(d, crc);
        put32(d, checked32(e.csize));
        put32(d, checked32(usize));
        write(d);
    }

    void whole(const std::string& name, const std::string& text) {
        begin(name);
        py::bytes plain(text);
        py::object z = deflater();
        write_compressed(z.attr("compress")(plain));
        write_compressed(z.attr("flush")());
        end(static_cast<uint32_t>(py::int_(tc::module("zlib").attr("crc32")(plain)).cast<unsigned long>()), text.size());
    }

    void finish() {
        std::string cd;
        for (const ZipEntry& e : entries_) {
            put32(cd, 0x02014b50);
            put16(cd, 20);
            put16(cd, 20);
            put16(cd, 0x0008);
            put16(cd, 8);
            put16(cd, dos_time_);
            put16(cd, dos_date_);
            put32(cd, e.crc);
            put32(cd, checked32(e.csize));
            put32(cd, checked32(e.usize));
            put16(cd, static_cast<uint32_t>(e.name.size()));
            put16(cd, 0);
            put16(cd, 0);
            put16(cd, 0);
            put16(cd, 0);
            put32(cd, 0);
            put32(cd, checked32(e.offset));
            cd += e.name;
        }
        uint64_t cd_offset = offset_;
        write(cd);
        std::string end;
        put32(end, 0x06054b50);
        put16(end, 0);
        put16(end, 0);
        put16(end, static_cast<uint32_t>(entries_.size()));
        put16(end, static_cast<uint32_t>(entries_.size()));
        put32(end, checked32(cd.size()));
        put32(end, checked32(cd_offset));
        put16(end, 0);
        write(end);
        file_.attr("flush")();
    }

private:
    void write(const std::string& s) {
        file_.attr("write")(py::bytes(s));
        offset_ += s.size();
    }

    py::object file_;
    std::vector<ZipEntry> entries_;
    uint64_t offset_ = 0;
    uint32_t dos_time_ = 0, dos_date_ = 0;
};

// `text` as a read-only memoryview handed to `use`, released afterwards.
template <typename F>
py::object xl_with_view(const std::string& text, F use) {
    PyObject* mv = PyMemoryView_FromMemory(const_cast<char*>(text.data()), static_cast<Py_ssize_t>(text.size()), PyBUF_READ);
    if (!mv) throw py::error_already_set();
    py::object view = py::reinterpret_steal<py::object>(mv);
    py::object out;
    try {
        out = use(view);
    } catch (py::error_already_set&) {
        view.attr("release")();
        throw;
    }
    view.attr("release")();
    return out;
}

// One sheet part: the CRC and size of its plain text, and the deflate
// stream its text goes through (plain text in, compressed bytes out).
struct XlStream {
    py::object zlib = tc::module("zlib");
    py::object z = ZipOut::deflater();
    uint32_t crc = 0;
    uint64_t usize = 0;

    // Counts `text` in, without deflating it here.
    void count(const std::string& text) {
        xl_with_view(text, [&](py::handle view) {
            crc = static_cast<uint32_t>(py::int_(zlib.attr("crc32")(view, py::int_(crc))).cast<unsigned long>());
            return py::object(py::none());
        });
        usize += text.size();
    }
    // Counts `text` in and deflates it.
    py::object feed(const std::string& text) {
        count(text);
        return xl_with_view(text, [&](py::handle view) { return z.attr("compress")(view); });
    }
    // What the stream still holds: all of it, the stream then starting
    // afresh (what follows refers to nothing before), or the stream's end.
    py::object flush_full() { return z.attr("flush")(tc::attr(zlib, "Z_FULL_FLUSH")); }
    py::object finish() { return z.attr("flush")(); }
};

// --- fixed parts --------------------------------------------------------------------

const char* kNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

std::string xl_content_types(int sheets) {
    std::string s =
        "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\" />"
        "<Default Extension=\"xml\" ContentType=\"application/xml\" />"
        "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\" />"
        "<Override PartName=\"/xl/theme/theme1.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.theme+xml\" />"
        "<Override PartName=\"/docProps/core.xml\" ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\" />"
        "<Override PartName=\"/docProps/app.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\" />";
    for (int i = 1; i <= sheets; ++i) {
        s += "<Override PartName=\"/xl/worksheets/sheet";
        s += std::to_string(i);
        s += ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\" />";
    }
    s += "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\" /></Types>";
    return s;
}

const char* kRootRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"xl/workbook.xml\" Id=\"rId1\" />"
    "<Relationship Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties\" Target=\"docProps/core.xml\" Id=\"rId2\" />"
    "<Relationship Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties\" Target=\"docProps/app.xml\" Id=\"rId3\" />"
    "</Relationships>";

const char* kApp =
    "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
    "<Application>Microsoft Excel Compatible / tarvenacore</Application></Properties>";

std::string xl_core() {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return std::string(
               "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
               "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
               "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><dc:creator>tarvenacore</dc:creator>"
               "<dcterms:created xsi:type=\"dcterms:W3CDTF\">") +
           stamp + "</dcterms:created><dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + stamp +
           "</dcterms:modified></cp:coreProperties>";
}

std::string xl_workbook(bool prep, const std::string& filter) {
    std::string s = std::string("<workbook xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" xmlns=\"") +
                    kNs +
                    "\"><workbookPr /><workbookProtection /><bookViews><workbookView visibility=\"visible\" minimized=\"0\" "
                    "showHorizontalScroll=\"1\" showVerticalScroll=\"1\" showSheetTabs=\"1\" tabRatio=\"600\" firstSheet=\"0\" "
                    "activeTab=\"0\" autoFilterDateGrouping=\"1\" /></bookViews><sheets>"
                    "<sheet name=\"Data\" sheetId=\"1\" state=\"visible\" r:id=\"rId1\" />";
    if (prep) {
        s += "<sheet name=\"__Original_Data\" sheetId=\"2\" state=\"veryHidden\" r:id=\"rId2\" />"
             "<sheet name=\"__Data_Types\" sheetId=\"3\" state=\"veryHidden\" r:id=\"rId3\" />";
    }
    s += "</sheets>";
    if (prep) {
        s += "<definedNames><definedName name=\"_xlnm._FilterDatabase\" localSheetId=\"0\" hidden=\"1\">'Data'!" + filter +
             "</definedName></definedNames>";
    }
    s += "<calcPr calcId=\"124519\" fullCalcOnLoad=\"1\" /></workbook>";
    return s;
}

std::string xl_workbook_rels(int sheets) {
    std::string s = "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    auto relation = [&s](const char* type, const std::string& target, int id) {
        s += "<Relationship Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
        s += type;
        s += "\" Target=\"";
        s += target;
        s += "\" Id=\"rId";
        s += std::to_string(id);
        s += "\" />";
    };
    for (int i = 1; i <= sheets; ++i) {
        std::string target = "/xl/worksheets/sheet";
        target += std::to_string(i);
        relation("worksheet", target + ".xml", i);
    }
    relation("styles", "styles.xml", sheets + 1);
    relation("theme", "theme/theme1.xml", sheets + 2);
    s += "</Relationships>";
    return s;
}

// Default font, the named style "Pandas" (bold, thin border, centred), and
// the number formats openpyxl gives date-time, date, time and time-span cells.
std::string xl_styles() {
    const char* xf = " fontId=\"0\" fillId=\"0\" borderId=\"0\" applyNumberFormat=\"1\" pivotButton=\"0\" quotePrefix=\"0\" xfId=\"0\" />";
    std::string s = std::string("<styleSheet xmlns=\"") + kNs +
                    "\"><numFmts count=\"3\"><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd h:mm:ss\" />"
                    "<numFmt numFmtId=\"165\" formatCode=\"yyyy-mm-dd\" /><numFmt numFmtId=\"166\" formatCode=\"[hh]:mm:ss\" /></numFmts>"
                    "<fonts count=\"2\"><font><name val=\"Calibri\" /><family val=\"2\" /><color theme=\"1\" /><sz val=\"11\" />"
                    "<scheme val=\"minor\" /></font><font><b val=\"1\" /></font></fonts>"
                    "<fills count=\"2\"><fill><patternFill /></fill><fill><patternFill patternType=\"gray125\" /></fill></fills>"
                    "<borders count=\"2\"><border><left /><right /><top /><bottom /><diagonal /></border><border>"
                    "<left style=\"thin\"><color rgb=\"00000000\" /></left><right style=\"thin\"><color rgb=\"00000000\" /></right>"
                    "<top style=\"thin\"><color rgb=\"00000000\" /></top><bottom style=\"thin\"><color rgb=\"00000000\" /></bottom>"
                    "<diagonal /></border></borders><cellStyleXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" />"
                    "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"1\" applyAlignment=\"1\"><alignment horizontal=\"center\" /></xf>"
                    "</cellStyleXfs><cellXfs count=\"6\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" pivotButton=\"0\" "
                    "quotePrefix=\"0\" xfId=\"0\" /><xf numFmtId=\"0\" fontId=\"1\" fillId=\"0\" borderId=\"1\" applyAlignment=\"1\" "
                    "pivotButton=\"0\" quotePrefix=\"0\" xfId=\"1\"><alignment horizontal=\"center\" /></xf>";
    for (const char* id : {"164", "165", "21", "166"}) s += std::string("<xf numFmtId=\"") + id + "\"" + xf;
    s += "</cellXfs><cellStyles count=\"2\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\" hidden=\"0\" />"
         "<cellStyle name=\"Pandas\" xfId=\"1\" hidden=\"0\" /></cellStyles>"
         "<tableStyles count=\"0\" defaultTableStyle=\"TableStyleMedium9\" defaultPivotStyle=\"PivotStyleLight16\" /></styleSheet>";
    return s;
}

std::string xl_sheet_head(bool data, bool prep) {
    std::string s = std::string("<worksheet xmlns=\"") + kNs +
                    "\"><sheetPr><outlinePr summaryBelow=\"1\" summaryRight=\"1\" /><pageSetUpPr /></sheetPr><sheetViews>"
                    "<sheetView workbookViewId=\"0\">";
    if (data) {
        s += "<pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" state=\"frozen\" />"
             "<selection pane=\"bottomLeft\" activeCell=\"A1\" sqref=\"A1\" />";
    } else {
        s += "<selection activeCell=\"A1\" sqref=\"A1\" />";
    }
    s += "</sheetView></sheetViews><sheetFormatPr baseColWidth=\"8\" defaultRowHeight=\"15\" />";
    if (data && prep) s += "<cols><col hidden=\"1\" width=\"13\" customWidth=\"1\" min=\"1\" max=\"1\" /></cols>";
    s += "<sheetData>";
    return s;
}

const char* kSheetTail = "<pageMargins left=\"0.75\" right=\"0.75\" top=\"1\" bottom=\"1\" header=\"0.5\" footer=\"0.5\" /></worksheet>";


// --- reading the frame ----------------------------------------------------------------

// How the column is read, or false for a column kind only openpyxl writes.
bool xl_column(py::handle series, XlCol& col) {
    py::object np = tc::module("numpy");
    py::object dtype = tc::attr(series, "dtype");
    if (py::isinstance(dtype, tc::lookup("pandas", "PeriodDtype")) ||
        py::isinstance(dtype, tc::lookup("pandas", "IntervalDtype"))) {
        return false;
    }
    if (!py::isinstance(dtype, np.attr("dtype"))) {
        col.kind = COL_CONVERTED;
        col.source = py::reinterpret_borrow<py::object>(series);
        return true;
    }
    if (!tc::truthy(tc::attr(dtype, "isnative"))) return false;
    std::string kind = py::str(tc::attr(dtype, "kind")).cast<std::string>();
    long size = tc::attr(dtype, "itemsize").cast<long>();
    if (kind == "f" && size != 4 && size != 8) {
        col.source = series.attr("to_numpy")(py::arg("dtype") = "f8");
        size = 8;
    } else if (kind == "M") {
        auto [unit, count] = tc::unpack2(np.attr("datetime_data")(dtype));
        std::string u = py::str(unit).cast<std::string>();
        col.per_second = u == "s" ? 1 : u == "ms" ? 1000 : u == "us" ? 1000000 : u == "ns" ? 1000000000 : 0;
        if (col.per_second == 0 || count.cast<long long>() != 1) return false;
        col.source = series.attr("to_numpy")().attr("view")("i8");
    } else if (kind == "f" || kind == "i" || kind == "u" || kind == "b" || kind == "O") {
        col.source = series.attr("to_numpy")();
    } else {
        return false;
    }
    if (kind == "M") {
        col.kind = COL_DT;
    } else if (kind == "O") {
        col.kind = COL_OBJECTS;
    } else if (kind == "b") {
        col.kind = COL_BOOL;
    } else if (kind == "f") {
        col.kind = size == 4 ? COL_F4 : COL_F8;
    } else {
        static const XlColKind ints[] = {COL_I1, COL_I2, COL_I4, COL_I8}, uints[] = {COL_U1, COL_U2, COL_U4, COL_U8};
        int at = size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : 3;
        col.kind = kind == "i" ? ints[at] : uints[at];
    }
    return true;
}

// Takes rows `first` to `last` (excluded) of a column as its current block;
// false when an object among them is a value only openpyxl writes. The
// block's texts are read in place: the block holds them until the next one.
bool xl_take_block(XlCol& col, Py_ssize_t first, Py_ssize_t last, const XlKnown& known, py::handle name,
                   long long* cut) {
    col.block = py::none();
    py::slice rows(first, last, 1);
    if (col.kind == COL_CONVERTED) {
        col.block = tc::column_objects(col.source.attr("iloc")[rows]);
    } else {
        col.block = col.source[rows].attr("copy")();
    }
    col.base = reinterpret_cast<const char*>(py::int_(tc::attr(col.block, "ctypes").attr("data")).cast<uintptr_t>());
    col.stride = py::int_(tc::attr(col.block, "strides")[py::int_(0)]).cast<Py_ssize_t>();
    if (col.kind != COL_OBJECTS && col.kind != COL_CONVERTED) return true;
    col.cells.resize(static_cast<size_t>(last - first));
    for (Py_ssize_t r = 0; r < last - first; ++r) {
        PyObject* v = xl_read<PyObject*>(col.base + r * col.stride);
        if (!xl_convert(v, col.cells[static_cast<size_t>(r)], known, name, first + r, cut)) return false;
    }
    return true;
}

}  // namespace

XlTextRule xlsx_text_rule(py::handle text, py::handle column, Py_ssize_t row) {
    PyObject* t = text.ptr();
    Py_ssize_t len = tc::chars(t).length;
    XlTextRule rule;
    rule.keep = std::min(len, kXlTextMax);
    rule.cut = rule.keep < len;
    Py_ssize_t bad;
    switch (tc::chars(t).kind) {
        case PyUnicode_1BYTE_KIND:
            bad = xl_scan(tc::chars(t).ucs1(), rule.keep, rule);
            break;
        case PyUnicode_2BYTE_KIND:
            bad = xl_scan(tc::chars(t).ucs2(), rule.keep, rule);
            break;
        default:
            bad = xl_scan(tc::chars(t).ucs4(), rule.keep, rule);
            break;
    }
    if (bad >= 0) {
        tc::raise(PyExc_ValueError,
                  py::str("The text in column {!r}, {}, holds the character U+{:04X} at position {}, which a "
                          "workbook cannot hold")
                      .format(column, xl_row_place(row), tc::chars(t).at(bad), bad));
    }
    return rule;
}

py::list xlsx_text_runs(py::handle text, Py_ssize_t keep) {
    PyObject* t = text.ptr();
    std::vector<Py_ssize_t> ends;
    switch (tc::chars(t).kind) {
        case PyUnicode_1BYTE_KIND:
            ends = xl_run_ends(tc::chars(t).ucs1(), keep);
            break;
        case PyUnicode_2BYTE_KIND:
            ends = xl_run_ends(tc::chars(t).ucs2(), keep);
            break;
        default:
            ends = xl_run_ends(tc::chars(t).ucs4(), keep);
            break;
    }
    ends.push_back(keep);
    py::list runs;
    Py_ssize_t from = 0;
    for (Py_ssize_t end : ends) {
        PyObject* part = PyUnicode_Substring(t, from, end);
        if (!part) throw py::error_already_set();
        runs.append(py::reinterpret_steal<py::object>(part));
        from = end;
    }
    return runs;
}

py::object xlsx_type_name(py::handle dtype) {
    py::str text = tc::to_text(dtype);
    if (tc::truthy(text.attr("__contains__")("int"))) return py::str("Integer");
    if (tc::truthy(text.attr("__contains__")("float"))) return py::str("Float");
    if (tc::truthy(text.attr("__contains__")("bool"))) return py::str("Bool");
    return py::str("String");
}

bool xlsx_write_native(py::handle frame, bool prep, py::handle file, long long* cut) {
    py::list keep;
    XlKnown known;
    py::object columns = tc::attr(frame, "columns");
    Py_ssize_t ncols = py::len(columns);
    Py_ssize_t nrows = py::len(frame);
    // column labels of several levels, and frames without columns, go to openpyxl
    if (tc::attr(columns, "nlevels").cast<long long>() != 1 || ncols == 0) return false;

    // header cells: "index" (prepared workbook) and the column names
    std::vector<XlCell> header;
    py::list names = columns.attr("tolist")();
    if (prep) header.push_back(xl_ascii_cell("index"));
    for (py::handle name : names) {
        XlCell c;
        py::object value = py::reinterpret_borrow<py::object>(name);
        if (PyObject_IsInstance(value.ptr(), tc::module("numpy").attr("datetime64").ptr()) == 1) {
            value = tc::lookup("pandas", "Timestamp")(value);
            keep.append(value);
        }
        if (!xl_convert(value, c, known, name, -1, cut)) return false;
        header.push_back(c);
    }
    bool header_any = false;
    for (size_t i = prep ? 1 : 0; i < header.size(); ++i) header_any = header_any || !xl_is_missing(header[i]);
    if (!header_any) return false;  // openpyxl would style the first data row as the header
    std::vector<XlCol> cols(static_cast<size_t>(ncols));
    py::object iloc = tc::attr(frame, "iloc");
    for (Py_ssize_t i = 0; i < ncols; ++i) {
        py::object series = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
        if (!xl_column(series, cols[static_cast<size_t>(i)])) return false;
    }
    std::vector<std::string> letters;
    for (Py_ssize_t i = 0; i <= ncols + 1; ++i) letters.push_back(xl_letters(i + 1));

    // "Data" is written as its rows are made. The prepared workbook's
    // "__Original_Data" holds the same rows: they are deflated once, from a
    // fresh start of the stream, and their deflated bytes are kept in a
    // temporary file until its part follows with a head and tail of its own.
    ZipOut zip(file);
    XlStream data, original;
    py::list original_head;
    py::object spill;
    long long written = 1;
    std::string head_data = xl_sheet_head(true, prep) + "<row r=\"1\">";
    std::string head_original = prep ? xl_sheet_head(false, prep) + "<row r=\"1\">" : std::string();
    for (size_t i = 0; i < header.size(); ++i) {
        std::string ref = letters[i] + "1";
        xl_cell(head_data, header[i], ref, XF_PANDAS);
        if (prep) xl_cell(head_original, header[i], ref, 0);
    }
    head_data += "</row>";
    zip.begin("xl/worksheets/sheet1.xml");
    zip.write_compressed(data.feed(head_data));
    if (prep) {
        head_original += "</row>";
        original_head.append(original.feed(head_original));
        original_head.append(original.flush_full());
        zip.write_compressed(data.flush_full());
        spill = tc::lookup("tempfile", "TemporaryFile")();
    }

    Py_ssize_t block = std::clamp<Py_ssize_t>(65536 / ncols, 16, 4096);
    std::string chunk;
    std::vector<XlCell> row(static_cast<size_t>(ncols));
    for (Py_ssize_t first = 0; first < nrows; first += block) {
        Py_ssize_t last = std::min(nrows, first + block);
        for (Py_ssize_t i = 0; i < ncols; ++i) {
            if (!xl_take_block(cols[static_cast<size_t>(i)], first, last, known, PyList_GET_ITEM(names.ptr(), i), cut)) {
                return false;
            }
        }
        chunk.clear();
        tc::without_gil([&] {
            for (Py_ssize_t r = first; r < last; ++r) {
                bool any = prep;
                for (Py_ssize_t i = 0; i < ncols; ++i) {
                    row[static_cast<size_t>(i)] = xl_col_cell(cols[static_cast<size_t>(i)], r - first);
                    any = any || !xl_is_missing(row[static_cast<size_t>(i)]);
                }
                if (!any) continue;  // a row of missing cells is not written
                ++written;
                std::string number = std::to_string(written);
                chunk += "<row r=\"" + number + "\">";
                size_t at = 0;
                if (prep) {
                    xl_cell(chunk, xl_number_cell(static_cast<double>(r)), letters[0] + number, 0);
                    at = 1;
                }
                for (Py_ssize_t i = 0; i < ncols; ++i) {
                    xl_cell(chunk, row[static_cast<size_t>(i)], letters[at + static_cast<size_t>(i)] + number, 0);
                }
                chunk += "</row>";
            }
        });
        py::object packed = data.feed(chunk);
        zip.write_compressed(packed);
        if (prep) {
            original.count(chunk);
            spill.attr("write")(packed);
        }
    }
    for (XlCol& col : cols) col.block = py::none();
    std::string filter = "A1:" + letters[static_cast<size_t>(ncols)] + std::to_string(written);
    std::string tail = "</sheetData>";
    if (prep) {
        py::object packed = data.flush_full();
        zip.write_compressed(packed);
        spill.attr("write")(packed);
        tail += "<autoFilter ref=\"" + filter + "\" />";
    }
    zip.write_compressed(data.feed(tail + kSheetTail));
    zip.write_compressed(data.finish());
    zip.end(data.crc, data.usize);

    int sheets = 1;
    if (prep) {
        sheets = 3;
        zip.begin("xl/worksheets/sheet2.xml");
        for (py::handle part : original_head) zip.write_compressed(part);
        spill.attr("seek")(0);
        while (true) {
            py::object part = spill.attr("read")(1 << 20);
            if (PyBytes_GET_SIZE(part.ptr()) == 0) break;
            zip.write_compressed(part);
        }
        spill.attr("close")();
        // the end, deflated from a fresh start: it refers to nothing before
        XlStream end;
        std::string tail_original = std::string("</sheetData>") + kSheetTail;
        original.count(tail_original);
        zip.write_compressed(end.feed(tail_original));
        zip.write_compressed(end.finish());
        zip.end(original.crc, original.usize);

        // the column types: the position column, then every data column
        std::string types = xl_sheet_head(false, prep);
        types += "<row r=\"1\">";
        xl_cell(types, xl_ascii_cell("index"), "A1", 0);
        xl_cell(types, xl_ascii_cell("Integer"), "B1", 0);
        types += "</row>";
        py::object dtypes = tc::attr(frame, "dtypes");
        for (Py_ssize_t i = 0; i < ncols; ++i) {
            std::string number = std::to_string(i + 2);
            types += "<row r=\"" + number + "\">";
            xl_cell(types, header[static_cast<size_t>(i + 1)], "A" + number, 0);
            std::string kind = py::str(xlsx_type_name(dtypes.attr("iloc")[py::int_(i)])).cast<std::string>();
            xl_cell(types, xl_ascii_cell(kind.c_str()), "B" + number, 0);
            types += "</row>";
        }
        types += std::string("</sheetData>") + kSheetTail;
        zip.whole("xl/worksheets/sheet3.xml", types);
    }
    zip.whole("docProps/app.xml", kApp);
    zip.whole("docProps/core.xml", xl_core());
    zip.whole("xl/theme/theme1.xml", py::str(tc::lookup("openpyxl.writer.theme", "theme_xml")).cast<std::string>());
    zip.whole("xl/styles.xml", xl_styles());
    zip.whole("_rels/.rels", kRootRels);
    zip.whole("xl/workbook.xml", xl_workbook(prep, "$A$1:$" + letters[static_cast<size_t>(ncols)] + "$" +
                                                       std::to_string(written)));
    zip.whole("xl/_rels/workbook.xml.rels", xl_workbook_rels(sheets));
    zip.whole("[Content_Types].xml", xl_content_types(sheets));
    zip.finish();
    return true;
}

py::str xl_row_place(Py_ssize_t row) { return row < 0 ? py::str("the header row") : py::str("row {}").format(row); }

}  // namespace sheetdesk
