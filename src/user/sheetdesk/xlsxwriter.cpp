// A streaming .xlsx writer for the Excel export: the frame's columns are read
// once into flat buffers (numbers, flags, date-times as integers, texts as
// UTF-8 of the frame's own strings), the sheets' XML is made from them with
// the GIL released, and each part is deflated with the host's zlib into a
// ZIP archive written through a host file object.
//
// Cells follow openpyxl's write-only mode exactly: numbers as "%.16g" (a
// non-finite number as an empty value), flags as t="b", texts inline with
// xml:space="preserve" where openpyxl sets it, dates as Excel serial days with
// openpyxl's number formats, None skipped, NaT as an empty date cell, and the
// header cells of "Data" in the named style "Pandas".
#include "xlsxwriter.hpp"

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

struct XlCell {
    XlKind kind = XL_SKIP;
    uint8_t xf = 0;
    double num = 0;
    const char* s = nullptr;
    Py_ssize_t len = 0;
};

enum XlColKind { COL_NUM, COL_BOOL, COL_DT, COL_CELLS };

struct XlCol {
    XlColKind kind = COL_CELLS;
    const double* d = nullptr;
    const uint8_t* b = nullptr;
    const int64_t* t = nullptr;
    int64_t per_second = 1;  // units of a date-time value per second
    std::vector<XlCell> cells;
};

bool xl_is_missing(const XlCell& c) { return c.kind == XL_SKIP || c.kind == XL_NAN || c.kind == XL_NAT; }

// Whether `c` is an ASCII hexadecimal digit.
template <typename C>
bool xl_hex(C c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The first of the `n` code points at `s` that XML cannot carry (-1 when
// none); `escape` tells whether a carriage return or a literal "_xHHHH_"
// asks for Excel's escaped form.
template <typename C>
Py_ssize_t xl_scan(const C* s, Py_ssize_t n, bool* escape) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        uint32_t c = s[i];
        if (c < 0x20) {
            if (c == 0x0D) {
                *escape = true;
            } else if (c != 0x09 && c != 0x0A) {
                return i;
            }
        } else if (c == '_') {
            if (i + 6 < n && s[i + 1] == 'x' && xl_hex(s[i + 2]) && xl_hex(s[i + 3]) && xl_hex(s[i + 4]) &&
                xl_hex(s[i + 5]) && s[i + 6] == '_') {
                *escape = true;
            }
        } else if (sizeof(C) > 1 && ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF)) {
            return i;
        }
    }
    return -1;
}

// A value as openpyxl writes it; false when only openpyxl knows the value.
// Texts made for cells (kept alive while the workbook is written) and the
// count of texts cut to Excel's limit.
struct XlTexts {
    py::list keep;
    long long cut = 0;
};

// A value as openpyxl writes it, in the cell of `column` and `row` (-1: the
// header); false when only openpyxl knows the value.
bool xl_convert(py::handle v, XlCell& out, XlTexts& texts, py::handle column, Py_ssize_t row) {
    out = XlCell();
    if (v.is_none() || v.is(tc::lookup("pandas", "NA"))) return true;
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
        bool cut = false;
        py::object text = xlsx_cell_text(v, column, row, &cut);
        if (cut) ++texts.cut;
        if (!text.is(v)) texts.keep.append(text);
        out.s = PyUnicode_AsUTF8AndSize(text.ptr(), &out.len);
        if (!out.s) throw py::error_already_set();
        out.kind = out.len == 0 ? XL_EMPTY_STR : XL_STR;
        return true;
    }
    if (v.is(tc::lookup("pandas", "NaT"))) {
        out.kind = XL_NAT;
        out.xf = XF_DATETIME;
        return true;
    }
    py::object dt = tc::module("datetime");
    int xf = 0;
    if (py::isinstance(v, dt.attr("datetime"))) {
        xf = XF_DATETIME;
    } else if (py::isinstance(v, dt.attr("date"))) {
        xf = XF_DATE;
    } else if (py::isinstance(v, dt.attr("time"))) {
        xf = XF_TIME;
    } else if (py::isinstance(v, dt.attr("timedelta"))) {
        xf = XF_SPAN;
    } else {
        return false;
    }
    if (xf != XF_SPAN && xf != XF_DATE && !tc::attr(v, "tzinfo").is_none()) {
        tc::raise(PyExc_TypeError, "Excel does not support timezones in datetimes. "
                                   "The tzinfo in the datetime/time object must be set to None.");
    }
    out.kind = XL_DATE;
    out.xf = static_cast<uint8_t>(xf);
    out.num = py::float_(tc::lookup("openpyxl.utils.datetime", "to_excel")(v));
    return true;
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

void xl_escape(std::string& out, const char* s, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        char c = s[i];
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else {
            out += c;
        }
    }
}

// The code point at the start / end of UTF-8 text.
uint32_t xl_first_cp(const unsigned char* s, Py_ssize_t n) {
    uint32_t c = s[0];
    if (c < 0x80 || n < 2) return c;
    if (c < 0xE0) return ((c & 0x1F) << 6) | (s[1] & 0x3F);
    if (c < 0xF0) return n < 3 ? c : ((c & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F);
    return n < 4 ? c : ((c & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
}

uint32_t xl_last_cp(const unsigned char* s, Py_ssize_t n) {
    Py_ssize_t i = n - 1;
    while (i > 0 && (s[i] & 0xC0) == 0x80) --i;
    return xl_first_cp(s + i, n - i);
}

bool xl_space(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// openpyxl's whitespace rule: "preserve" when the text has white space at an
// end and is not white space only.
bool xl_preserve(const char* s, Py_ssize_t n) {
    auto u = reinterpret_cast<const unsigned char*>(s);
    bool lead = xl_space(xl_first_cp(u, n)), trail = xl_space(xl_last_cp(u, n));
    if (!lead && !trail) return false;
    // white space only?
    Py_ssize_t i = 0;
    while (i < n) {
        Py_ssize_t step = u[i] < 0x80 ? 1 : u[i] < 0xE0 ? 2 : u[i] < 0xF0 ? 3 : 4;
        if (!xl_space(xl_first_cp(u + i, n - i))) return true;
        i += step;
    }
    return false;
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
            out += xl_preserve(c.s, c.len) ? " t=\"inlineStr\"><is><t xml:space=\"preserve\">" : " t=\"inlineStr\"><is><t>";
            xl_escape(out, c.s, c.len);
            out += "</t></is></c>";
            return;
    }
}

XlCell xl_col_cell(const XlCol& col, Py_ssize_t r) {
    XlCell c;
    switch (col.kind) {
        case COL_NUM: {
            double x = col.d[r];
            c.kind = std::isnan(x) ? XL_NAN : std::isinf(x) ? XL_NONFINITE : XL_NUM;
            c.num = x;
            break;
        }
        case COL_BOOL:
            c.kind = XL_BOOL;
            c.num = col.b[r];
            break;
        case COL_DT:
            c.xf = XF_DATETIME;
            if (col.t[r] == INT64_MIN) {
                c.kind = XL_NAT;
            } else {
                c.kind = XL_DATE;
                c.num = xl_serial(col.t[r], col.per_second);
            }
            break;
        case COL_CELLS:
            c = col.cells[static_cast<size_t>(r)];
            break;
    }
    return c;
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

// One sheet part being deflated: plain text in, compressed bytes out.
struct XlStream {
    py::object z = ZipOut::deflater();
    uint32_t crc = 0;
    uint64_t usize = 0;
    py::object feed(const std::string& text) {
        py::bytes plain(text);
        crc = static_cast<uint32_t>(
            py::int_(tc::module("zlib").attr("crc32")(plain, py::int_(crc))).cast<unsigned long>());
        usize += text.size();
        return z.attr("compress")(plain);
    }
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
        s += "<Override PartName=\"/xl/worksheets/sheet" + std::to_string(i) +
             ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\" />";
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
    for (int i = 1; i <= sheets; ++i) {
        s += "<Relationship Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
             "Target=\"/xl/worksheets/sheet" +
             std::to_string(i) + ".xml\" Id=\"rId" + std::to_string(i) + "\" />";
    }
    s += "<Relationship Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
         "Target=\"styles.xml\" Id=\"rId" + std::to_string(sheets + 1) + "\" />"
         "<Relationship Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/theme\" "
         "Target=\"theme/theme1.xml\" Id=\"rId" + std::to_string(sheets + 2) + "\" /></Relationships>";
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

// The column's buffer (kept alive in `keep`), or false for a column kind
// only openpyxl writes.
bool xl_read_column(py::handle series, XlCol& col, py::list& keep, XlTexts& texts, py::handle name) {
    py::object np = tc::module("numpy");
    py::object dtype = tc::attr(series, "dtype");
    if (py::isinstance(dtype, np.attr("dtype"))) {
        std::string kind = py::str(tc::attr(dtype, "kind")).cast<std::string>();
        if (kind == "i" || kind == "u" || kind == "f") {
            py::object arr = np.attr("ascontiguousarray")(series.attr("to_numpy")(py::arg("dtype") = "f8"));
            keep.append(arr);
            col.kind = COL_NUM;
            col.d = reinterpret_cast<const double*>(py::int_(tc::attr(arr, "ctypes").attr("data")).cast<uintptr_t>());
            return true;
        }
        if (kind == "b") {
            py::object arr = np.attr("ascontiguousarray")(series.attr("to_numpy")(py::arg("dtype") = "u1"));
            keep.append(arr);
            col.kind = COL_BOOL;
            col.b = reinterpret_cast<const uint8_t*>(py::int_(tc::attr(arr, "ctypes").attr("data")).cast<uintptr_t>());
            return true;
        }
        if (kind == "M") {
            auto [unit, count] = tc::unpack2(np.attr("datetime_data")(dtype));
            std::string u = py::str(unit).cast<std::string>();
            int64_t per = u == "s" ? 1 : u == "ms" ? 1000 : u == "us" ? 1000000 : u == "ns" ? 1000000000 : 0;
            if (per == 0 || count.cast<long long>() != 1) return false;
            py::object arr = np.attr("ascontiguousarray")(series.attr("to_numpy")().attr("view")("i8"));
            keep.append(arr);
            col.kind = COL_DT;
            col.per_second = per;
            col.t = reinterpret_cast<const int64_t*>(py::int_(tc::attr(arr, "ctypes").attr("data")).cast<uintptr_t>());
            return true;
        }
        if (kind != "O") return false;
    } else if (py::isinstance(dtype, tc::lookup("pandas", "PeriodDtype")) ||
               py::isinstance(dtype, tc::lookup("pandas", "IntervalDtype"))) {
        return false;
    }
    py::object values = series.attr("to_numpy")(py::arg("dtype") = tc::module("builtins").attr("object"));
    keep.append(values);
    col.kind = COL_CELLS;
    Py_ssize_t n = py::len(values);
    col.cells.resize(static_cast<size_t>(n));
    py::list items = values.attr("tolist")();
    keep.append(items);
    for (Py_ssize_t r = 0; r < n; ++r) {
        if (!xl_convert(PyList_GET_ITEM(items.ptr(), r), col.cells[static_cast<size_t>(r)], texts, name, r)) return false;
    }
    return true;
}

}  // namespace

py::object xlsx_cell_text(py::handle text, py::handle column, Py_ssize_t row, bool* cut) {
    PyObject* t = text.ptr();
    Py_ssize_t len = PyUnicode_GET_LENGTH(t);
    Py_ssize_t n = len > kXlTextMax ? kXlTextMax : len;
    bool escape = false;
    Py_ssize_t bad;
    switch (PyUnicode_KIND(t)) {
        case PyUnicode_1BYTE_KIND:
            bad = xl_scan(PyUnicode_1BYTE_DATA(t), n, &escape);
            break;
        case PyUnicode_2BYTE_KIND:
            bad = xl_scan(PyUnicode_2BYTE_DATA(t), n, &escape);
            break;
        default:
            bad = xl_scan(PyUnicode_4BYTE_DATA(t), n, &escape);
            break;
    }
    if (bad >= 0) {
        py::str where = row < 0 ? py::str("the header row") : py::str("row {}").format(row);
        tc::raise(PyExc_ValueError,
                  py::str("The text in column {!r}, {}, holds the character U+{:04X} at position {}, which a "
                          "workbook cannot hold")
                      .format(column, where, PyUnicode_READ_CHAR(t, bad), bad));
    }
    py::object out = py::reinterpret_borrow<py::object>(text);
    if (n < len) {
        *cut = true;
        out = py::reinterpret_steal<py::object>(PyUnicode_Substring(t, 0, n));
        if (!out) throw py::error_already_set();
    }
    if (escape) {
        // Excel reads "_xHHHH_" as the character HHHH: a literal one keeps its
        // "_" as "_x005F_", and a carriage return (which XML reads as a line
        // feed) is written "_x000D_"
        out = tc::module("re").attr("sub")("_(?=x[0-9A-Fa-f]{4}_)", "_x005F_", out);
        out = out.attr("replace")("\r", "_x000D_");
    }
    return out;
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
    XlTexts texts;
    py::object columns = tc::attr(frame, "columns");
    Py_ssize_t ncols = py::len(columns);
    Py_ssize_t nrows = py::len(frame);
    // column labels of several levels, and frames without columns, go to openpyxl
    if (tc::attr(columns, "nlevels").cast<long long>() != 1 || ncols == 0) return false;

    // header cells: "index" (prepared workbook) and the column names
    std::vector<XlCell> header;
    py::list names = columns.attr("tolist")();
    keep.append(names);
    if (prep) {
        XlCell first;
        first.kind = XL_SKIP;  // the index header: one empty cell
        header.push_back(first);
    }
    for (py::handle name : names) {
        XlCell c;
        py::object value = py::reinterpret_borrow<py::object>(name);
        if (PyObject_IsInstance(value.ptr(), tc::module("numpy").attr("datetime64").ptr()) == 1) {
            value = tc::lookup("pandas", "Timestamp")(value);
            keep.append(value);
        }
        if (!xl_convert(value, c, texts, name, -1)) return false;
        header.push_back(c);
    }
    bool header_any = false;
    for (const XlCell& c : header) header_any = header_any || !xl_is_missing(c);
    if (!header_any) return false;  // openpyxl would style the first data row as the header
    std::vector<XlCol> cols(static_cast<size_t>(ncols));
    py::object iloc = tc::attr(frame, "iloc");
    for (Py_ssize_t i = 0; i < ncols; ++i) {
        py::object series = iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
        if (!xl_read_column(series, cols[static_cast<size_t>(i)], keep, texts, names[py::int_(i)])) return false;
    }
    std::vector<std::string> letters;
    for (Py_ssize_t i = 0; i <= ncols + 1; ++i) letters.push_back(xl_letters(i + 1));

    ZipOut zip(file);
    XlStream data, original;
    py::list original_parts;
    zip.begin("xl/worksheets/sheet1.xml");
    zip.write_compressed(data.feed(xl_sheet_head(true, prep)));
    if (prep) original_parts.append(original.feed(xl_sheet_head(false, prep)));

    long long written = 0;
    std::string head_data, head_original;
    if (header_any) {
        // the header row: each cell of "Data" in the style "Pandas"
        ++written;
        head_data = "<row r=\"1\">";
        head_original = head_data;
        for (size_t i = 0; i < header.size(); ++i) {
            XlCell c = header[i];
            if (prep && i == 0) {
                static const char* index_text = "index";
                c.kind = XL_STR;
                c.s = index_text;
                c.len = 5;
            }
            std::string ref = letters[i] + "1";
            xl_cell(head_data, c, ref, XF_PANDAS);
            xl_cell(head_original, c, ref, 0);
        }
        head_data += "</row>";
        head_original += "</row>";
        zip.write_compressed(data.feed(head_data));
        if (prep) original_parts.append(original.feed(head_original));
    }

    const size_t chunk_limit = 4u << 20;
    Py_ssize_t r = 0;
    std::string chunk;
    std::vector<XlCell> row(static_cast<size_t>(ncols));
    while (r < nrows) {
        chunk.clear();
        {
            py::gil_scoped_release unlocked;
            while (r < nrows && chunk.size() < chunk_limit) {
                bool any = prep;
                for (Py_ssize_t i = 0; i < ncols; ++i) {
                    row[static_cast<size_t>(i)] = xl_col_cell(cols[static_cast<size_t>(i)], r);
                    any = any || !xl_is_missing(row[static_cast<size_t>(i)]);
                }
                ++r;
                if (!any) continue;  // a row of missing cells is not written
                ++written;
                std::string number = std::to_string(written);
                chunk += "<row r=\"" + number + "\">";
                size_t at = 0;
                if (prep) {
                    XlCell position;
                    position.kind = XL_NUM;
                    position.num = static_cast<double>(r - 1);
                    xl_cell(chunk, position, letters[0] + number, 0);
                    at = 1;
                }
                for (Py_ssize_t i = 0; i < ncols; ++i) {
                    xl_cell(chunk, row[static_cast<size_t>(i)], letters[at + static_cast<size_t>(i)] + number, 0);
                }
                chunk += "</row>";
            }
        }
        zip.write_compressed(data.feed(chunk));
        if (prep) original_parts.append(original.feed(chunk));
    }
    std::string filter = "A1:" + letters[static_cast<size_t>(ncols)] + std::to_string(written > 0 ? written : 1);
    std::string tail = "</sheetData>";
    if (prep) tail += "<autoFilter ref=\"" + filter + "\" />";
    zip.write_compressed(data.feed(tail + kSheetTail));
    zip.write_compressed(data.z.attr("flush")());
    zip.end(data.crc, data.usize);

    int sheets = 1;
    if (prep) {
        sheets = 3;
        original_parts.append(original.feed(std::string("</sheetData>") + kSheetTail));
        original_parts.append(original.z.attr("flush")());
        zip.begin("xl/worksheets/sheet2.xml");
        for (py::handle part : original_parts) zip.write_compressed(part);
        zip.end(original.crc, original.usize);
        original_parts = py::list();

        // the column types: the position column, then every data column
        std::string types = xl_sheet_head(false, prep);
        auto text_cell = [&](const char* s, size_t n, const std::string& ref) {
            XlCell c;
            c.kind = n == 0 ? XL_EMPTY_STR : XL_STR;
            c.s = s;
            c.len = static_cast<Py_ssize_t>(n);
            xl_cell(types, c, ref, 0);
        };
        types += "<row r=\"1\">";
        text_cell("index", 5, "A1");
        text_cell("Integer", 7, "B1");
        types += "</row>";
        py::object dtypes = tc::attr(frame, "dtypes");
        for (Py_ssize_t i = 0; i < ncols; ++i) {
            std::string number = std::to_string(i + 2);
            types += "<row r=\"" + number + "\">";
            xl_cell(types, header[static_cast<size_t>(i + 1)], "A" + number, 0);
            std::string kind = py::str(xlsx_type_name(dtypes.attr("iloc")[py::int_(i)])).cast<std::string>();
            text_cell(kind.c_str(), kind.size(), "B" + number);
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
                                                       std::to_string(written > 0 ? written : 1)));
    zip.whole("xl/_rels/workbook.xml.rels", xl_workbook_rels(sheets));
    zip.whole("[Content_Types].xml", xl_content_types(sheets));
    zip.finish();
    *cut = texts.cut;
    return true;
}

}  // namespace sheetdesk
