#include "archive.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <ctime>
#include <memory>
#include <new>
#include <stdexcept>
#include <tuple>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "deflate.hpp"
#include "threads.hpp"
#include "errors.hpp"
#include "fs.hpp"
#include "runtime.hpp"

namespace tc {

namespace {

constexpr int kStored = 0;
constexpr int kDeflated = 8;
// The pieces a member is read or measured in.
constexpr long long kPiece = 16LL << 20;
constexpr long long kMeasurePiece = 1LL << 20;

// The end record's fields (zipfile's offsets).
constexpr size_t kEndRecord = 22;
constexpr size_t kMaxComment = 65535;
constexpr size_t kZip64Locator = 20;
constexpr size_t kZip64EndRecord = 56;
constexpr size_t kLocalHeader = 30;

uint64_t le(const unsigned char* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

std::string bytes_of(py::handle b) {
    char* p;
    Py_ssize_t n;
    if (PyBytes_AsStringAndSize(b.ptr(), &p, &n) < 0) throw py::error_already_set();
    return std::string(p, static_cast<size_t>(n));
}

[[noreturn]] void refuse(py::handle text) { throw ArchiveRefused(text.cast<std::string>()); }

// What the end record of the archive in `file` declares: the member count and
// the size of the central directory; false when there is none (zipfile then
// refuses the file itself). The record is found as zipfile finds it: at the
// very end, or else the last one within a comment's reach of the end; the
// ZIP64 record, when the locator says there is one, right before the locator.
bool declared_directory(py::handle file, uint64_t* members, uint64_t* size) {
    file.attr("seek")(0, 2);
    const long long end = file.attr("tell")().cast<long long>();
    const long long span = std::min<long long>(end, static_cast<long long>(kEndRecord + kMaxComment));
    file.attr("seek")(end - span);
    std::string tail = bytes_of(file.attr("read")(span));
    if (tail.size() < kEndRecord) return false;
    static const char kSig[] = "PK\x05\x06";
    size_t at = tail.size() - kEndRecord;
    if (tail.compare(at, 4, kSig, 4) != 0) {
        at = tail.rfind(std::string(kSig, 4));
        if (at == std::string::npos || tail.size() - at < kEndRecord) return false;
    }
    const auto* rec = reinterpret_cast<const unsigned char*>(tail.data() + at);
    *members = le(rec + 10, 2);
    *size = le(rec + 12, 4);
    const long long record_at = end - span + static_cast<long long>(at);
    if (record_at < static_cast<long long>(kZip64Locator)) return true;
    file.attr("seek")(record_at - static_cast<long long>(kZip64Locator));
    std::string locator = bytes_of(file.attr("read")(kZip64Locator));
    if (locator.size() != kZip64Locator || locator.compare(0, 4, "PK\x06\x07", 4) != 0) return true;
    const long long zip64_at = record_at - static_cast<long long>(kZip64Locator + kZip64EndRecord);
    if (zip64_at < 0) return true;
    file.attr("seek")(zip64_at);
    std::string rec64 = bytes_of(file.attr("read")(kZip64EndRecord));
    if (rec64.size() != kZip64EndRecord || rec64.compare(0, 4, "PK\x06\x06", 4) != 0) return true;
    const auto* r64 = reinterpret_cast<const unsigned char*>(rec64.data());
    *members = le(r64 + 32, 8);
    *size = le(r64 + 40, 8);
    return true;
}


// A sheet's table, read from the cell references of a workbook's XML member
// as its bytes stream by, before any engine parses it: pandas and openpyxl
// build a table of every row up to the last one numbered and every column up
// to the last one lettered (the gaps filled), whatever the member's size, so
// a few hundred bytes may declare billions of cells. Read as openpyxl reads
// them: a row's r attribute, or the row after the last one; a cell's r
// (column letters and row digits), or the column after the last one in its
// row; and the end corner of <dimension ref>. Elements are matched by local
// name (any prefix). Only the forms the workbook writers write are taken: a
// reference in plain ASCII letters and digits, XML in UTF-8, UTF-16 or an
// encoding that keeps ASCII as it is (UTF-32, or a declaration naming
// another encoding, is refused: markup in it is no ASCII a scan sees) and no
// document type declaration (an entity could expand to cells no scan of the
// bytes sees).
}  // namespace

class SheetSpan {
public:
    enum class Fault { none, span, reference, doctype, encoding };

    explicit SheetSpan(long long cell_limit) : limit_(cell_limit) {}

    // Reads the next bytes of the member; false once it is refused (fault()).
    bool feed(const char* data, size_t n) {
        size_t i = 0;
        while (i < n && state_ == State::start && fault_ == Fault::none) step(static_cast<unsigned char>(data[i++]));
        if (wide_ != Wide::no) feed_wide(data + i, n - i);
        else feed_bytes(data + i, n - i);
        return fault_ == Fault::none;
    }
    Fault fault() const { return fault_; }
    long long rows() const { return max_row_; }
    long long columns() const { return max_col_; }
    // The reference or declaration refused.
    const std::string& text() const { return value_; }

private:
    enum class State { start, text, open, name, attrs, attr_name, after_name, before_value, value,
                       end_tag, bang, bang_dash, comment, cdata, pi, binary };
    enum class Element { other, row, cell, dimension };
    static constexpr size_t kMaxName = 64;
    static constexpr size_t kMaxValue = 64;
    static constexpr size_t kMaxDeclaration = 512;
    static constexpr long long kSaturated = 1LL << 50;

    static bool space(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    void step(unsigned char c) {
        switch (state_) {
            case State::start:
                // the first four bytes tell the encoding, as an XML parser tells it
                head_.push_back(static_cast<char>(c));
                if (head_.size() == 4) begin();
                return;
            case State::binary: return;
            case State::text:
                if (c == '<') state_ = State::open;
                return;
            case State::open:
                if (c == '?') { state_ = State::pi; value_.clear(); tail_ = 0; return; }
                first_ = false;
                if (c == '!') { state_ = State::bang; return; }
                if (c == '/') { state_ = State::end_tag; return; }
                name_.assign(1, static_cast<char>(c));
                state_ = State::name;
                return;
            case State::name:
                if (space(c) || c == '/' || c == '>') {
                    start_element();
                    state_ = State::attrs;
                    step(c);
                } else if (name_.size() < kMaxName) {
                    name_.push_back(static_cast<char>(c));
                }
                return;
            case State::attrs:
                if (c == '>') { end_start_tag(); state_ = State::text; }
                else if (!space(c) && c != '/') { attr_.assign(1, static_cast<char>(c)); state_ = State::attr_name; }
                return;
            case State::attr_name:
                if (c == '=') state_ = State::before_value;
                else if (space(c)) state_ = State::after_name;
                else if (c == '>') { end_start_tag(); state_ = State::text; }
                else if (attr_.size() < kMaxName) attr_.push_back(static_cast<char>(c));
                return;
            case State::after_name:
                if (c == '=') state_ = State::before_value;
                else if (c == '>') { end_start_tag(); state_ = State::text; }
                else if (!space(c)) { attr_.assign(1, static_cast<char>(c)); state_ = State::attr_name; }
                return;
            case State::before_value:
                if (c == '"' || c == '\'') {
                    quote_ = static_cast<char>(c);
                    wanted_ = wanted_attribute();
                    if (wanted_) value_.clear();
                    overlong_ = false;
                    state_ = State::value;
                }
                return;
            case State::value:
                if (c == static_cast<unsigned char>(quote_)) {
                    if (wanted_) { have_ref_ = true; ref_overlong_ = overlong_; ref_ = value_; }
                    state_ = State::attrs;
                } else if (wanted_) {
                    if (value_.size() < kMaxValue) value_.push_back(static_cast<char>(c));
                    else overlong_ = true;
                }
                return;
            case State::end_tag:
                if (c == '>') state_ = State::text;
                return;
            case State::bang:
                if (c == '-') { state_ = State::bang_dash; return; }
                if (c == '[') { state_ = State::cdata; tail_ = 0; return; }
                value_ = "<!";
                value_.push_back(static_cast<char>(c));
                fail(Fault::doctype, nullptr);
                return;
            case State::bang_dash:
                if (c != '-') { fail(Fault::doctype, "<!-"); return; }
                state_ = State::comment;
                tail_ = 0;
                return;
            case State::comment:
                // ends at "-->"
                if (c == '>' && tail_ >= 2) state_ = State::text;
                tail_ = c == '-' ? tail_ + 1 : 0;
                return;
            case State::cdata:
                // ends at "]]>"
                if (c == '>' && tail_ >= 2) state_ = State::text;
                tail_ = c == ']' ? tail_ + 1 : 0;
                return;
            case State::pi:
                // ends at "?>"; the XML declaration (the first one) names the encoding
                if (c == '>' && tail_ == 1) {
                    if (first_) check_declaration();
                    first_ = false;
                    if (fault_ == Fault::none) state_ = State::text;
                    return;
                }
                tail_ = c == '?' ? 1 : 0;
                if (first_ && value_.size() < kMaxDeclaration) value_.push_back(static_cast<char>(c));
                return;
        }
    }

    // XML in UTF-8 (a byte order mark, markup or white space first) or UTF-16
    // (a byte order mark or markup first) is read, as an XML parser tells
    // them; XML in UTF-32 is refused; anything else is no XML (a picture).
    void begin() {
        const auto b = [&](size_t i) { return static_cast<unsigned char>(head_[i]); };
        if ((b(0) == 0 && b(1) == 0 && b(2) == 0xFE && b(3) == 0xFF) || (b(0) == 0xFF && b(1) == 0xFE && b(2) == 0 && b(3) == 0) ||
            (b(0) == 0 && b(1) == 0 && b(2) == 0 && b(3) == '<') || (b(0) == '<' && b(1) == 0 && b(2) == 0 && b(3) == 0)) {
            fail(Fault::encoding, "UTF-32");
            return;
        }
        size_t from = 0;
        if (b(0) == 0xFF && b(1) == 0xFE) { wide_ = Wide::little; from = 2; }
        else if (b(0) == 0xFE && b(1) == 0xFF) { wide_ = Wide::big; from = 2; }
        else if (b(0) == '<' && b(1) == 0) wide_ = Wide::little;
        else if (b(0) == 0 && b(1) == '<') wide_ = Wide::big;
        else if (b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF) from = 3;
        else if (b(0) != '<' && !space(b(0))) {
            state_ = State::binary;
            return;
        }
        state_ = State::text;
        first_ = true;
        const std::string rest = head_.substr(from);
        if (wide_ != Wide::no) feed_wide(rest.data(), rest.size());
        else feed_bytes(rest.data(), rest.size());
    }

    void feed_bytes(const char* data, size_t n) {
        const char* at = data;
        const char* end = data + n;
        while (at < end && fault_ == Fault::none) {
            // the stretches that hold nothing to read are skipped whole: text, the rest of an end tag,
            // and values no reference is taken from
            const char* stop = nullptr;
            const size_t left = static_cast<size_t>(end - at);
            switch (state_) {
                case State::binary: return;
                case State::text: stop = static_cast<const char*>(std::memchr(at, '<', left)); break;
                case State::end_tag: stop = static_cast<const char*>(std::memchr(at, '>', left)); break;
                case State::value: stop = wanted_ ? at : static_cast<const char*>(std::memchr(at, quote_, left)); break;
                default: stop = at; break;
            }
            if (stop == nullptr) return;
            at = stop;
            step(static_cast<unsigned char>(*at++));
        }
    }

    // UTF-16: each unit is read as its character when ASCII (all markup is),
    // as a non-ASCII byte otherwise; a unit may span two pieces.
    void feed_wide(const char* data, size_t n) {
        for (size_t i = 0; i < n && fault_ == Fault::none; ++i) {
            const unsigned c = static_cast<unsigned char>(data[i]);
            if (pending_ < 0) {
                pending_ = static_cast<int>(c);
                continue;
            }
            const unsigned unit = wide_ == Wide::little ? (static_cast<unsigned>(pending_) | (c << 8))
                                                        : ((static_cast<unsigned>(pending_) << 8) | c);
            pending_ = -1;
            step(unit < 0x80 ? static_cast<unsigned char>(unit) : 0x80);
        }
    }

    void fail(Fault fault, const char* text) {
        fault_ = fault;
        if (text != nullptr) value_ = text;
    }

    void start_element() {
        const size_t colon = name_.rfind(':');
        const std::string_view local = colon == std::string::npos ? std::string_view(name_)
                                                                   : std::string_view(name_).substr(colon + 1);
        element_ = local == "row"         ? Element::row
                   : local == "c"         ? Element::cell
                   : local == "dimension" ? Element::dimension
                                          : Element::other;
        have_ref_ = false;
    }

    bool wanted_attribute() const {
        if (element_ == Element::row || element_ == Element::cell) return attr_ == "r";
        if (element_ == Element::dimension) return attr_ == "ref";
        return false;
    }

    // Digits from `at` on, saturated far past any bound; false when there are none.
    static bool digits(std::string_view text, size_t& at, long long& out) {
        const size_t from = at;
        out = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            out = std::min(kSaturated, out * 10 + (text[at] - '0'));
            ++at;
        }
        return at > from;
    }

    // Column letters (one to three) from `at` on.
    static bool letters(std::string_view text, size_t& at, long long& out) {
        const size_t from = at;
        out = 0;
        while (at < text.size() && ((text[at] >= 'A' && text[at] <= 'Z') || (text[at] >= 'a' && text[at] <= 'z'))) {
            out = out * 26 + ((text[at] & ~0x20) - 'A' + 1);
            ++at;
            if (at - from > 3) return false;
        }
        return at > from;
    }

    // A cell reference ("XFD30000"; `dollars`: "$XFD$30000" too).
    static bool cell_reference(std::string_view text, size_t& at, long long& row, long long& col, bool dollars) {
        if (dollars && at < text.size() && text[at] == '$') ++at;
        if (!letters(text, at, col)) return false;
        if (dollars && at < text.size() && text[at] == '$') ++at;
        return digits(text, at, row);
    }

    void end_start_tag() {
        if (element_ == Element::other) return;
        if (have_ref_ && ref_overlong_) { value_ = ref_ + "..."; fail(Fault::reference, nullptr); return; }
        const std::string_view ref(ref_);
        size_t at = 0;
        long long row = 0, col = 0;
        bool plain = true;
        switch (element_) {
            case Element::row:
                if (have_ref_) {
                    plain = digits(ref, at, row) && at == ref.size();
                    row_ = row;
                } else {
                    row_ = std::min(kSaturated, row_ + 1);
                }
                col_ = 0;
                max_row_ = std::max(max_row_, row_);
                break;
            case Element::cell:
                if (have_ref_ && !ref.empty()) {  // an empty one counts as none, as openpyxl reads it
                    plain = cell_reference(ref, at, row, col, false) && at == ref.size();
                    col_ = col;
                    max_row_ = std::max(max_row_, row);
                } else {
                    col_ = std::min(kSaturated, col_ + 1);
                }
                max_col_ = std::max(max_col_, col_);
                break;
            case Element::dimension:
                if (!have_ref_) break;
                plain = cell_reference(ref, at, row, col, true);
                if (plain && at < ref.size() && ref[at] == ':') {
                    ++at;
                    plain = cell_reference(ref, at, row, col, true);
                }
                plain = plain && at == ref.size();
                max_row_ = std::max(max_row_, row);
                max_col_ = std::max(max_col_, col);
                break;
            case Element::other: break;
        }
        if (!plain) {
            value_ = ref_;
            fail(Fault::reference, nullptr);
            return;
        }
        // rows x columns past the limit, without overflow
        if (max_row_ > 0 && max_col_ > limit_ / max_row_) fail(Fault::span, nullptr);
    }

    // The XML declaration: an encoding it names must be the one the bytes are
    // read in: UTF-16 for a member in UTF-16; else UTF-8 or an encoding of one
    // byte a character that keeps ASCII as it is (all markup is ASCII).
    void check_declaration() {
        const std::string_view decl(value_);
        if (decl.substr(0, 4) != "xml " && decl.substr(0, 4) != "xml\t" && decl.substr(0, 4) != "xml\r" &&
            decl.substr(0, 4) != "xml\n") {
            return;  // another processing instruction
        }
        const size_t at = decl.find("encoding");
        if (at == std::string_view::npos) return;
        size_t q = decl.find_first_of("\"'", at);
        if (q == std::string_view::npos) return;
        const size_t end = decl.find(decl[q], q + 1);
        std::string name(decl.substr(q + 1, end == std::string_view::npos ? std::string_view::npos : end - q - 1));
        std::string lower = name;
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        const std::string_view e(lower);
        const bool read = wide_ != Wide::no
                              ? (e == "utf-16" || e == "utf-16le" || e == "utf-16be")
                              : (e == "utf-8" || e == "utf8" || e == "us-ascii" || e == "ascii" || e == "latin1" ||
                                 e == "latin-1" || e.substr(0, 9) == "iso-8859-" || e.substr(0, 11) == "windows-125" ||
                                 e.substr(0, 5) == "cp125");
        if (!read) fail(Fault::encoding, name.c_str());
    }

    enum class Wide { no, little, big };

    const long long limit_;
    Wide wide_ = Wide::no;
    int pending_ = -1;  // the first byte of a UTF-16 unit the next piece ends
    State state_ = State::start;
    Fault fault_ = Fault::none;
    bool first_ = false;  // before the first markup but an XML declaration
    Element element_ = Element::other;
    std::string head_, name_, attr_, value_, ref_;
    char quote_ = '"';
    bool wanted_ = false, overlong_ = false, have_ref_ = false, ref_overlong_ = false;
    int tail_ = 0;
    long long row_ = 0, col_ = 0, max_row_ = 0, max_col_ = 0;
};


long long decompression_bound() {
    return py::int_(lookup("tarvenacore.basesettings", "basesettings_glbl").attr("limits__max_decompressed_reply_bytes"))
        .cast<long long>();
}

const char* ZipArchive::holder() const {
    switch (kind_) {
        case ArchiveKind::worksheet: return "worksheet file";
        case ArchiveKind::workbook: return "workbook";
        default: return "archive";
    }
}

void ZipArchive::refuse_size(py::handle info, py::handle size) const {
    refuse(py::str("The {}'s member {!r} holds {} bytes or more, beyond the {} bytes a member may decompress to")
              .format(holder(), attr(info, "filename"), size, bound_));
}

ZipArchive::ZipArchive(py::handle file, ArchiveKind kind)
    : file_(py::reinterpret_borrow<py::object>(file)), kind_(kind), bound_(decompression_bound()) {
    uint64_t declared = 0, directory = 0;
    if (declared_directory(file_, &declared, &directory)) {
        if (declared > static_cast<uint64_t>(kMaxArchiveMembers)) {
            refuse(py::str("The {} declares {} members, beyond the {} a ZIP-based file may hold")
                       .format(holder(), declared, kMaxArchiveMembers));
        }
        if (directory > static_cast<uint64_t>(kMaxCentralDirectoryBytes)) {
            refuse(py::str("The {}'s central directory takes {} bytes, beyond the {} bytes it may take")
                       .format(holder(), directory, kMaxCentralDirectoryBytes));
        }
    }
    file_.attr("seek")(0);
    zf_ = lookup("zipfile", "ZipFile")(file_);
    // zipfile reads members from the directory's bytes, whatever count the end record declares
    const size_t found = py::len(zf_.attr("filelist"));
    if (found > static_cast<size_t>(kMaxArchiveMembers)) {
        zf_.attr("close")();
        refuse(py::str("The {} holds {} members, beyond the {} a ZIP-based file may hold")
                   .format(holder(), found, kMaxArchiveMembers));
    }
}

ZipArchive::~ZipArchive() {
    cleanup_python([&] {
        try {
            close();
        } catch (py::error_already_set&) {
            // a read-only archive: nothing is lost when closing it fails
        }
    });
}

void ZipArchive::close() {
    if (zf_) zf_.attr("close")();
}

py::object ZipArchive::member(const char* name) const { return attr(zf_, "NameToInfo").attr("get")(name); }

py::list ZipArchive::members() const { return zf_.attr("infolist")(); }

void ZipArchive::check(py::handle info) const {
    // Only inflating is done in pieces of the size asked: other methods may
    // decompress a few bytes of the file into any amount of memory at once.
    long long method = py::int_(attr(info, "compress_type")).cast<long long>();
    if (method != kDeflated && (kind_ == ArchiveKind::worksheet || method != kStored)) {
        const char* read = kind_ == ArchiveKind::worksheet ? "DEFLATE members (as the worksheet writer writes them)"
                                                            : "stored and DEFLATE members";
        refuse(py::str("The {}'s member {!r} is compressed with method {}; only {} are read")
                   .format(holder(), attr(info, "filename"), method, read));
    }
    // zipfile ends every read of a member at its declared size.
    py::object size = attr(info, "file_size");
    if (size > py::int_(bound_)) refuse_size(info, size);
}

py::object ZipArchive::open_member(py::handle info) const {
    check(info);
    return zf_.attr("open")(info);
}

void ZipArchive::take(py::handle info, long long n) {
    taken_ += n;
    if (taken_ > bound_) {
        refuse(py::str("The {}'s members read up to {!r} hold {} bytes or more together, beyond the {} bytes one "
                       "read of it may decompress to")
                   .format(holder(), attr(info, "filename"), taken_, bound_));
    }
}

py::bytes ZipArchive::read(py::handle info) {
    py::object stream = open_member(info);
    // refused at once when what it declares takes the read past the bound
    const long long declared = attr(info, "file_size").cast<long long>();
    if (taken_ + declared > bound_) take(info, declared);
    py::list pieces;
    long long total = 0;
    try {
        while (true) {
            long long want = std::min<long long>(std::min(bound_ - total, bound_ - taken_) + 1, kPiece);
            py::bytes piece = stream.attr("read")(want);
            Py_ssize_t n = PyBytes_GET_SIZE(piece.ptr());
            if (n == 0) break;
            total += n;
            if (total > bound_) refuse_size(info, py::int_(total));
            take(info, n);
            pieces.append(piece);
        }
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        stream.attr("close")();
        throw;
    }
    stream.attr("close")();
    if (py::len(pieces) == 1) return pieces[py::int_(0)];
    return py::bytes("").attr("join")(pieces);
}

namespace {

// A member stored in fewer bytes is inflated on the calling thread.
constexpr size_t kHelpedInflate = 1 << 20;

// A DEFLATE member's stored bytes inflated into `out` (its declared size);
// false unless they inflate to exactly that, with that CRC-32. Touches no
// Python object.
bool inflate_exactly(const std::string& raw, char* out, size_t size, uint32_t crc) {
    z_stream zs{};
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return false;
    const auto* in = reinterpret_cast<const Bytef*>(raw.data());
    auto* to = reinterpret_cast<Bytef*>(out);
    zs.next_in = const_cast<Bytef*>(in);
    zs.next_out = to;
    int rc = Z_OK;
    while (rc == Z_OK) {
        // zlib takes at most 4 GiB a call
        zs.avail_in = static_cast<uInt>(std::min<size_t>(raw.size() - static_cast<size_t>(zs.next_in - in), 1u << 30));
        zs.avail_out = static_cast<uInt>(std::min<size_t>(size - static_cast<size_t>(zs.next_out - to), 1u << 30));
        rc = inflate(&zs, Z_NO_FLUSH);
    }
    const auto made = static_cast<size_t>(zs.next_out - to);
    inflateEnd(&zs);
    if (rc != Z_STREAM_END || made != size) return false;
    uint32_t found = 0;
    for (size_t at = 0; at < size; at += 1u << 30) {
        found = static_cast<uint32_t>(crc32(found, to + at, static_cast<uInt>(std::min<size_t>(size - at, 1u << 30))));
    }
    return found == crc;
}

}  // namespace

py::list ZipArchive::read_together(const std::vector<py::object>& infos) {
    struct Part {
        py::object info;
        py::object out;  // bytes of the declared size, filled by the inflater
        std::string raw;
        size_t size = 0;
        uint32_t crc = 0;
        bool deflated = false;
        bool ok = false;
    };
    std::vector<Part> parts(infos.size());
    const long long before = taken_;
    for (size_t k = 0; k < infos.size(); ++k) {
        Part& p = parts[k];
        p.info = infos[k];
        // what zipfile checks of the member (and of its local header) before a read
        open_member(p.info).attr("close")();
        p.deflated = py::int_(attr(p.info, "compress_type")).cast<long long>() == kDeflated;
        if (!p.deflated) continue;
        const long long declared = attr(p.info, "file_size").cast<long long>();
        take(p.info, declared);
        p.size = static_cast<size_t>(declared);
        p.crc = attr(p.info, "CRC").cast<uint32_t>();
        // the stored bytes, after the local header as zipfile finds it
        const long long header_at = attr(p.info, "header_offset").cast<long long>();
        file_.attr("seek")(header_at);
        const std::string header = bytes_of(file_.attr("read")(kLocalHeader));
        if (header.size() != kLocalHeader) {
            p.deflated = false;
            continue;
        }
        const auto* h = reinterpret_cast<const unsigned char*>(header.data());
        file_.attr("seek")(header_at + static_cast<long long>(kLocalHeader + le(h + 26, 2) + le(h + 28, 2)));
        // DEFLATE makes at most about 1032 bytes of a byte: a member declaring more is read as before
        const auto stored = attr(p.info, "compress_size").cast<unsigned long long>();
        if (p.size / 1032 > stored) {
            p.deflated = false;
            continue;
        }
        // read in pieces, so that what is held is what the file holds, whatever the entry declares
        size_t got = 0;
        while (got < stored) {
            p.raw.resize(got + static_cast<size_t>(std::min<unsigned long long>(stored - got, kPiece)));
            py::object view = py::reinterpret_steal<py::object>(PyMemoryView_FromMemory(
                p.raw.data() + got, static_cast<Py_ssize_t>(p.raw.size() - got), PyBUF_WRITE));
            if (!view) throw py::error_already_set();
            py::object n = file_.attr("readinto")(view);
            if (n.is_none() || n.cast<size_t>() == 0) break;
            got += n.cast<size_t>();
        }
        p.raw.resize(got);
        p.out = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(p.size)));
        if (!p.out) throw py::error_already_set();
    }
    // the members inflate side by side: a helper thread for each large one but the first
    auto inflate_part = [&](size_t k) {
        Part& p = parts[k];
        if (!p.deflated) return;
        p.ok = inflate_exactly(p.raw, PyBytes_AS_STRING(p.out.ptr()), p.size, p.crc);
        std::string().swap(p.raw);
    };
    without_gil([&] {
        std::vector<std::thread> helpers;
        std::vector<size_t> left;
        bool first = true;
        for (size_t k = 0; k < parts.size(); ++k) {
            const bool large = parts[k].raw.size() >= kHelpedInflate;
            if (!large || std::exchange(first, false) || !start_helper(helpers, [&inflate_part, k] { inflate_part(k); })) {
                left.push_back(k);
            }
        }
        for (size_t k : left) inflate_part(k);
        for (auto& t : helpers) t.join();
    });
    // a member whose stored bytes are not what its entry declares is read as zipfile reads it, which
    // fails as it does
    py::list out;
    taken_ = before;
    for (Part& p : parts) {
        if (p.ok) {
            take(p.info, static_cast<long long>(p.size));
            out.append(std::move(p.out));
        } else {
            p.out = py::object();
            out.append(read(p.info));
        }
    }
    return out;
}

void ZipArchive::refuse_sheet(py::handle info, const SheetSpan& span) const {
    py::object name = attr(info, "filename");
    py::object text = py::bytes(span.text()).attr("decode")("utf-8", "backslashreplace");
    switch (span.fault()) {
        case SheetSpan::Fault::span:
            refuse(py::str("The {}'s member {!r} spans {} rows by {} columns or more, beyond the {} cells a sheet may "
                           "span (the {} bytes a read may decompress to, at {} bytes a cell)")
                       .format(holder(), name, span.rows(), span.columns(), bound_ / kBytesPerCell, bound_,
                               kBytesPerCell));
        case SheetSpan::Fault::reference:
            refuse(py::str("The {}'s member {!r} holds the reference {!r}; only plain references (letters and digits) "
                           "are read")
                       .format(holder(), name, text));
        case SheetSpan::Fault::doctype:
            refuse(py::str("The {}'s member {!r} holds a document type declaration ({!r}); workbook XML has none")
                       .format(holder(), name, text));
        case SheetSpan::Fault::encoding:
            refuse(py::str("The {}'s member {!r} is XML in {}; only UTF-8, UTF-16 and encodings that keep ASCII "
                           "as it is are read")
                       .format(holder(), name, text));
        case SheetSpan::Fault::none: break;
    }
}

void ZipArchive::measure() {
    py::object zlib = module("zlib");
    py::object bad = lookup("zipfile", "BadZipFile");
    for (py::handle info : members()) {
        check(info);
        const bool inflated = py::int_(attr(info, "compress_type")).cast<long long>() == kDeflated;
        // the member's data starts after its local header, as zipfile finds it
        const long long header_at = attr(info, "header_offset").cast<long long>();
        file_.attr("seek")(header_at);
        std::string header = bytes_of(file_.attr("read")(kLocalHeader));
        if (header.size() != kLocalHeader || header.compare(0, 4, "PK\x03\x04", 4) != 0) {
            raise_object(bad("Bad magic number for file header"));
        }
        const auto* h = reinterpret_cast<const unsigned char*>(header.data());
        file_.attr("seek")(header_at + static_cast<long long>(kLocalHeader + le(h + 26, 2) + le(h + 28, 2)));
        // a stored member's data is its declared size (within the bound), read as it is
        long long left = inflated ? attr(info, "compress_size").cast<long long>() : attr(info, "file_size").cast<long long>();
        py::object inflater = zlib.attr("decompressobj")(-15);
        SheetSpan span(bound_ / kBytesPerCell);
        long long total = 0;
        // counts what a piece holds and reads its cell references
        auto count = [&](const py::bytes& out) {
            const long long n = static_cast<long long>(PyBytes_GET_SIZE(out.ptr()));
            total += n;
            if (total > bound_) refuse_size(info, py::int_(total));
            take(info, n);
            const char* data = PyBytes_AS_STRING(out.ptr());
            if (!without_gil([&] { return span.feed(data, static_cast<size_t>(n)); })) refuse_sheet(info, span);
        };
        while (left > 0 && !(inflated && truthy(attr(inflater, "eof")))) {
            py::bytes raw = file_.attr("read")(std::min(left, kMeasurePiece));
            const long long got = static_cast<long long>(PyBytes_GET_SIZE(raw.ptr()));
            if (got == 0) break;
            left -= got;
            if (!inflated) {
                count(raw);
                continue;
            }
            py::object pending = raw;
            // at most a piece of output a call: a few bytes may inflate to a thousand times more
            while (py::len(pending) > 0 && !truthy(attr(inflater, "eof"))) {
                py::bytes out = inflater.attr("decompress")(pending, kMeasurePiece);
                count(out);
                py::object tail = attr(inflater, "unconsumed_tail");
                if (PyBytes_GET_SIZE(out.ptr()) == 0 && py::len(tail) == py::len(pending)) {
                    raise_object(bad(py::str("The {}'s member {!r} does not inflate").format(holder(), attr(info, "filename"))));
                }
                pending = tail;
            }
        }
    }
    file_.attr("seek")(0);
}

bool is_zip_archive(py::handle file) { return truthy(lookup("zipfile", "is_zipfile")(file)); }

CheckedWorkbook check_workbook(py::handle path) {
    const long long bound = decompression_bound();
    struct stat st;
    if (stat_path(fs_encode(path), &st) && S_ISREG(st.st_mode) && st.st_size > bound) {
        refuse(py::str("The workbook {!r} takes {} bytes, beyond the {} bytes a workbook may take to be read whole")
                   .format(path, static_cast<long long>(st.st_size), bound));
    }
    // one that grows past the bound meanwhile is refused by the reader
    CheckedWorkbook checked{read_regular_bytes(path, bound)};
    ZipArchive archive(lookup("io", "BytesIO")(checked.data), ArchiveKind::workbook);
    archive.measure();
    archive.close();
    return checked;
}

py::object read_workbook(const CheckedWorkbook& workbook) {
    return lookup("pandas", "read_excel")(lookup("io", "BytesIO")(workbook.data));
}

namespace {

// Sizes and offsets past this take the ZIP64 fields (as zipfile has it: some
// readers take the classic fields as signed).
constexpr uint64_t kZip64Limit = (1ULL << 31) - 1;
constexpr size_t kWritePiece = 256 << 10;  // what is gathered before a write to the file
// The most bytes of the members after a made member held while it is compressed.
constexpr size_t kHeldBehind = 4 << 20;

void put(std::string& s, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The local time now as the MS-DOS date and time a ZIP entry holds.
std::pair<uint16_t, uint16_t> dos_now() {
    const time_t now = ::time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    const int year = std::clamp(t.tm_year + 1900, 1980, 2107);
    return {static_cast<uint16_t>(((year - 1980) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday),
            static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2))};
}

}  // namespace

struct ZipWriter::Entry {
    std::string name;
    uint32_t crc;
    uint64_t compressed, size, offset;
    bool zip64;  // written with the ZIP64 fields from its start
};

ZipWriter::ZipWriter() : ZipWriter(lookup("io", "BytesIO")()) {}

ZipWriter::ZipWriter(py::handle file)
    : buffer_(py::reinterpret_borrow<py::object>(file)), write_(buffer_.attr("write")) {
    std::tie(date_, time_) = dos_now();
}

long long ZipWriter::held() {
    settle();
    return held_;
}

void ZipWriter::emit(std::string_view bytes) {
    at_ += bytes.size();
    // (what is gathered never passes a piece: it would grow to twice that)
    if (pending_.size() + bytes.size() > kWritePiece) flush();
    if (bytes.size() >= kWritePiece) {
        write_out(bytes);
        return;
    }
    pending_.append(bytes);
    if (pending_.size() >= kWritePiece) flush();
}

void ZipWriter::write_out(std::string_view bytes) {
    py::object view = py::reinterpret_steal<py::object>(
        PyMemoryView_FromMemory(const_cast<char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()), PyBUF_READ));
    if (!view) throw py::error_already_set();
    write_(view);
}

void ZipWriter::flush() {
    if (pending_.empty()) return;
    write_out(pending_);
    pending_.clear();
}

void ZipWriter::add(const char* name, py::handle data) {
    const py::buffer_info view = py::reinterpret_borrow<py::buffer>(data).request();
    const std::string_view bytes(static_cast<const char*>(view.ptr), static_cast<size_t>(view.size * view.itemsize));
    add_streamed(name, [&](const std::function<void(std::string_view)>& write) {
        for (size_t at = 0; at < bytes.size(); at += kWritePiece) write(bytes.substr(at, kWritePiece));
    }, bytes.size() > kZip64Limit, static_cast<long long>(bytes.size()));
}

ZipWriter::Figures ZipWriter::compressed(unsigned helpers, const Data& data, const std::function<void(Deflater&)>& fill) {
    Deflater deflater(data, helpers);
    fill(deflater);
    deflater.finish();
    return Figures{deflater.crc(), deflater.size_in(), deflater.size_out()};
}

void ZipWriter::add_streamed(const char* name,
                             const std::function<void(const std::function<void(std::string_view)>&)>& content, bool large,
                             long long expected) {
    add_member(name, large, [&](const Data& data) {
        return compressed(Deflater::default_helpers(expected), data, [&](Deflater& deflater) {
            content([&](std::string_view piece) {
                if (!piece.empty()) deflater.write(piece);
            });
        });
    });
}

void ZipWriter::add_streamed_kept(const char* name,
                                  const std::function<void(const std::function<void(std::string_view)>&)>& content,
                                  bool large, long long expected) {
    kept_.reset();
    auto kept = std::make_unique<Kept>();
    kept->data.reserve(kKeptData);
    bool keeping = true;
    add_member(name, large, [&](const Data& data) {
        const Data keep = [&](std::string_view piece) {
            if (keeping && kept->data.size() + piece.size() > kKeptData) {
                keeping = false;
                std::string().swap(kept->data);
            }
            if (keeping) kept->data.append(piece);
            data(piece);
        };
        return kept->figures = compressed(Deflater::default_helpers(expected), keep, [&](Deflater& deflater) {
            content([&](std::string_view piece) {
                if (!piece.empty()) deflater.write(piece);
            });
        });
    });
    if (keeping) kept_ = std::move(kept);
}

namespace {

// The content of a member's DEFLATE data, inflated as it is asked for.
class Inflating {
public:
    explicit Inflating(const std::string& data) {
        if (inflateInit2(&zs_, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
        zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        zs_.avail_in = static_cast<uInt>(data.size());
    }
    ~Inflating() { inflateEnd(&zs_); }
    Inflating(const Inflating&) = delete;
    Inflating& operator=(const Inflating&) = delete;
    // The next `n` bytes of the content into `out` (fewer at its end, or where the data is not sound).
    std::string_view next(size_t n, std::string& out) {
        out.resize(n);
        size_t got = 0;
        while (got < n && !ended_) {
            zs_.next_out = reinterpret_cast<Bytef*>(out.data() + got);
            zs_.avail_out = static_cast<uInt>(n - got);
            const int rc = inflate(&zs_, Z_NO_FLUSH);
            got = n - zs_.avail_out;
            if (rc != Z_OK) ended_ = true;
        }
        return std::string_view(out.data(), got);
    }

private:
    z_stream zs_{};
    bool ended_ = false;
};

}  // namespace

void ZipWriter::add_streamed_again(const char* name,
                                   const std::function<void(const std::function<void(std::string_view)>&)>& content,
                                   bool large, long long expected) {
    std::unique_ptr<Kept> kept = std::move(kept_);
    if (!kept) {
        add_streamed(name, content, large, expected);
        return;
    }
    add_member(name, large, [&](const Data& data) {
        // the content is compared with the kept content as it comes; from the first byte that differs it is
        // compressed, after the kept content up to there (what came of it before)
        std::unique_ptr<Deflater> deflater;
        uint64_t same = 0;
        std::string scratch;
        Inflating kept_content(kept->data);
        auto differs = [&] {
            deflater = std::make_unique<Deflater>(data, Deflater::default_helpers(expected));
            Inflating again(kept->data);
            for (uint64_t at = 0; at < same;) {
                const std::string_view piece = again.next(static_cast<size_t>(std::min<uint64_t>(same - at, 1 << 16)), scratch);
                if (piece.empty()) throw std::logic_error("a kept ZIP member inflates to less than it did");
                deflater->write(piece);
                at += piece.size();
            }
        };
        content([&](std::string_view piece) {
            if (piece.empty()) return;
            if (!deflater && kept_content.next(piece.size(), scratch) == piece) {
                same += piece.size();
                return;
            }
            if (!deflater) differs();
            deflater->write(piece);
        });
        if (!deflater && same == kept->figures.size && kept_content.next(1, scratch).empty()) {
            for (size_t at = 0; at < kept->data.size(); at += kWritePiece) data(std::string_view(kept->data).substr(at, kWritePiece));
            return kept->figures;
        }
        if (!deflater) differs();
        deflater->finish();
        return Figures{deflater->crc(), deflater->size_in(), deflater->size_out()};
    });
}

// The local header of a member: its sizes and CRC follow its data (its descriptor).
std::string ZipWriter::local_header(const Entry& e) const {
    const bool utf8 = std::any_of(e.name.begin(), e.name.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
    const bool large = e.zip64;
    std::string h;
    put(h, 0x04034b50, 4);
    put(h, large ? 45 : 20, 2);
    put(h, 0x0008 | (utf8 ? 0x0800 : 0), 2);
    put(h, kDeflated, 2);
    put(h, time_, 2);
    put(h, date_, 2);
    put(h, 0, 4);
    put(h, large ? 0xFFFFFFFF : 0, 4);
    put(h, large ? 0xFFFFFFFF : 0, 4);
    put(h, e.name.size(), 2);
    put(h, large ? 20 : 0, 2);
    h += e.name;
    if (large) {
        put(h, 0x0001, 2);
        put(h, 16, 2);
        put(h, 0, 8);
        put(h, 0, 8);
    }
    return h;
}

// Writes the descriptor of a member whose data is written whole, and lists it.
void ZipWriter::end_member(Entry e, const Figures& figures) {
    e.crc = figures.crc;
    e.size = figures.size;
    e.compressed = figures.compressed;
    if (!e.zip64 && (e.size > kZip64Limit || e.compressed > kZip64Limit)) {
        throw std::length_error("a ZIP member of more than 2 GiB written without its ZIP64 fields");
    }
    std::string d;
    put(d, 0x08074b50, 4);
    put(d, e.crc, 4);
    put(d, e.compressed, e.zip64 ? 8 : 4);
    put(d, e.size, e.zip64 ? 8 : 4);
    emit(d);
    held_ += static_cast<long long>(e.size);
    entries_.push_back(std::move(e));
}

// A made member still compressed behind the members after it.
struct ZipWriter::Behind {
    Entry e;
    std::function<void(size_t, size_t, std::string&)> make;  // (outlives the compressor, which makes with it)
    std::unique_ptr<Deflater> deflater;
};

ZipWriter::~ZipWriter() = default;  // an archive left unfinished keeps no directory

void ZipWriter::settle() {
    if (!behind_) return;
    std::unique_ptr<Behind> b = std::move(behind_);
    b->deflater->finish();
    end_member(std::move(b->e), Figures{b->deflater->crc(), b->deflater->size_in(), b->deflater->size_out()});
}

void ZipWriter::add_made(const char* name, size_t length, const std::function<void(size_t, size_t, std::string&)>& make,
                         bool large) {
    settle();
    if (closed_) throw std::logic_error("the archive is closed");
    auto b = std::make_unique<Behind>();
    b->e = Entry{name, 0, 0, 0, at_, large};
    b->make = make;
    emit(local_header(b->e));
    // (the member's data is the archive's front until it is written whole: the members after it hold theirs)
    b->deflater = std::make_unique<Deflater>([this](std::string_view piece) { emit(piece); },
                                             Deflater::default_helpers(static_cast<long long>(length)));
    b->deflater->write_made(length, b->make);
    b->deflater->finish_later();
    behind_ = std::move(b);
}

void ZipWriter::add_member(const char* name, bool large, const std::function<Figures(const Data&)>& write) {
    if (closed_) throw std::logic_error("the archive is closed");
    Entry e{name, 0, 0, 0, at_, large};
    const std::string h = local_header(e);
    // while a made member before it is still compressed, this one's header and data are held (up to
    // kHeldBehind bytes), and written once that one is written whole
    bool holding = behind_ != nullptr;
    std::string kept;
    auto release = [&] {
        settle();
        e.offset = at_;
        emit(h);
        emit(kept);
        std::string().swap(kept);
        holding = false;
    };
    if (!holding) emit(h);
    const Figures figures = write([&](std::string_view piece) {
        if (holding && (kept.size() + piece.size() > kHeldBehind || behind_->deflater->hand_on_ready())) release();
        if (holding) kept.append(piece);
        else emit(piece);
    });
    if (holding) release();
    end_member(std::move(e), figures);
}

void ZipWriter::close() {
    if (closed_) return;
    settle();
    closed_ = true;
    const uint64_t directory_at = at_;
    for (const Entry& e : entries_) {
        const bool sizes64 = e.size > kZip64Limit || e.compressed > kZip64Limit;
        const bool offset64 = e.offset > kZip64Limit;
        std::string extra;
        if (sizes64 || offset64) {
            std::string fields;
            if (sizes64) {
                put(fields, e.size, 8);
                put(fields, e.compressed, 8);
            }
            if (offset64) put(fields, e.offset, 8);
            put(extra, 0x0001, 2);
            put(extra, fields.size(), 2);
            extra += fields;
        }
        const bool utf8 = std::any_of(e.name.begin(), e.name.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
        const int version = e.zip64 || !extra.empty() ? 45 : 20;
        std::string c;
        put(c, 0x02014b50, 4);
        put(c, (3 << 8) | version, 2);  // made on Unix
        put(c, version, 2);
        put(c, 0x0008 | (utf8 ? 0x0800 : 0), 2);
        put(c, kDeflated, 2);
        put(c, time_, 2);
        put(c, date_, 2);
        put(c, e.crc, 4);
        put(c, sizes64 ? 0xFFFFFFFF : e.compressed, 4);
        put(c, sizes64 ? 0xFFFFFFFF : e.size, 4);
        put(c, e.name.size(), 2);
        put(c, extra.size(), 2);
        put(c, 0, 2);  // comment
        put(c, 0, 2);  // disk
        put(c, 0, 2);  // internal attributes
        put(c, 0600u << 16, 4);  // a regular file, read and written by its owner
        put(c, offset64 ? 0xFFFFFFFF : e.offset, 4);
        c += e.name;
        c += extra;
        emit(c);
    }
    const uint64_t count = entries_.size(), directory_size = at_ - directory_at;
    std::string end;
    if (count >= 0xFFFF || directory_at > kZip64Limit || directory_size > kZip64Limit) {
        const uint64_t record_at = at_;
        put(end, 0x06064b50, 4);
        put(end, 44, 8);
        put(end, 45, 2);
        put(end, 45, 2);
        put(end, 0, 4);
        put(end, 0, 4);
        put(end, count, 8);
        put(end, count, 8);
        put(end, directory_size, 8);
        put(end, directory_at, 8);
        put(end, 0x07064b50, 4);
        put(end, 0, 4);
        put(end, record_at, 8);
        put(end, 1, 4);
        put(end, 0x06054b50, 4);
        put(end, 0, 4);
        put(end, std::min<uint64_t>(count, 0xFFFF), 2);
        put(end, std::min<uint64_t>(count, 0xFFFF), 2);
        put(end, 0xFFFFFFFF, 4);
        put(end, 0xFFFFFFFF, 4);
    } else {
        put(end, 0x06054b50, 4);
        put(end, 0, 4);
        put(end, count, 2);
        put(end, count, 2);
        put(end, directory_size, 4);
        put(end, directory_at, 4);
    }
    put(end, 0, 2);  // comment
    emit(end);
    flush();
}

py::bytes ZipWriter::finish() {
    close();
    return buffer_.attr("getvalue")();
}

}  // namespace tc
