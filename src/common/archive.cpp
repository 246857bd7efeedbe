#include "archive.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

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

}  // namespace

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

py::bytes ZipArchive::read(py::handle info) const {
    py::object stream = open_member(info);
    py::list pieces;
    long long total = 0;
    try {
        while (true) {
            long long want = std::min<long long>(bound_ - total + 1, kPiece);
            py::bytes piece = stream.attr("read")(want);
            Py_ssize_t n = PyBytes_GET_SIZE(piece.ptr());
            if (n == 0) break;
            total += n;
            if (total > bound_) refuse_size(info, py::int_(total));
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

void ZipArchive::measure() const {
    py::object zlib = module("zlib");
    py::object bad = lookup("zipfile", "BadZipFile");
    for (py::handle info : members()) {
        check(info);
        if (py::int_(attr(info, "compress_type")).cast<long long>() != kDeflated) continue;  // stored: as declared
        // the member's data starts after its local header, as zipfile finds it
        const long long header_at = attr(info, "header_offset").cast<long long>();
        file_.attr("seek")(header_at);
        std::string header = bytes_of(file_.attr("read")(kLocalHeader));
        if (header.size() != kLocalHeader || header.compare(0, 4, "PK\x03\x04", 4) != 0) {
            raise_object(bad("Bad magic number for file header"));
        }
        const auto* h = reinterpret_cast<const unsigned char*>(header.data());
        file_.attr("seek")(header_at + static_cast<long long>(kLocalHeader + le(h + 26, 2) + le(h + 28, 2)));
        long long left = attr(info, "compress_size").cast<long long>();
        py::object inflater = zlib.attr("decompressobj")(-15);
        long long total = 0;
        while (left > 0 && !truthy(attr(inflater, "eof"))) {
            py::bytes raw = file_.attr("read")(std::min(left, kMeasurePiece));
            const long long got = static_cast<long long>(PyBytes_GET_SIZE(raw.ptr()));
            if (got == 0) break;
            left -= got;
            py::object pending = raw;
            // at most a piece of output a call: a few bytes may inflate to a thousand times more
            while (py::len(pending) > 0 && !truthy(attr(inflater, "eof"))) {
                py::bytes out = inflater.attr("decompress")(pending, kMeasurePiece);
                total += static_cast<long long>(PyBytes_GET_SIZE(out.ptr()));
                if (total > bound_) refuse_size(info, py::int_(total));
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

ZipWriter::ZipWriter() : buffer_(lookup("io", "BytesIO")()) {
    py::object zipfile = module("zipfile");
    zf_ = zipfile.attr("ZipFile")(buffer_, "w", py::arg("compression") = zipfile.attr("ZIP_DEFLATED"));
}

ZipWriter::~ZipWriter() {
    cleanup_python([&] {
        try {
            if (zf_) zf_.attr("close")();
        } catch (py::error_already_set&) {
            // an archive left unfinished (its adding failed): nothing of it is kept
        }
    });
}

void ZipWriter::add(const char* name, py::handle data) { zf_.attr("writestr")(name, data); }

py::bytes ZipWriter::finish() {
    py::object zf = std::move(zf_);
    zf.attr("close")();
    return buffer_.attr("getvalue")();
}

}  // namespace tc
