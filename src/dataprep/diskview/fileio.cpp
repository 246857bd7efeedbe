// Shared helpers of the module: call-time lookups and byte-level file access.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "diskview.hpp"

namespace diskview {

// Supplies low-level helpers to the rest of the module: Python lookups made at call time, number
// conversions that clamp instead of failing on size, byte scans, and two owners of open files.
// EngineFile holds a Python file object for a library that reads by itself, while RawFile holds a
// descriptor and reads at given offsets. RawFile does its system calls without the GIL and brings
// error numbers back out, because raising the Python error needs the GIL again.
py::object coredef(const char* name) {
    return tc::lookup("tarvenacore.basekinds", "CoreDef").attr(name);
}

py::object make_read_stats(py::object file_size, py::object estimated_rows, double sec_per_mb,
                           py::object encoding, double confidence, py::object preview_text,
                           py::object preview_df) {
    return tc::lookup("tarvenacore.diskview", "LocalFileReadStats")(
        py::arg("file_size") = file_size, py::arg("estimated_rows") = estimated_rows,
        py::arg("estimated_sec_to_process_1_mb") = sec_per_mb, py::arg("encoding") = encoding,
        py::arg("encoding_confidence") = confidence, py::arg("preview_text") = preview_text,
        py::arg("preview_df") = preview_df);
}

void zero_division() { tc::raise(PyExc_ZeroDivisionError, "division by zero"); }

int64_t saturated_int(double v) {
    if (std::isnan(v)) return 0;
    // As a double this limit rounds up to 2**63, so the test catches the first value the cast
    // below could not hold; casting an out-of-range double is undefined. Values within range lose
    // their fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
    if (v >= 9223372036854775807.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
}

double real_of(py::handle number) {
    double v = PyLong_Check(number.ptr()) ? PyLong_AsDouble(number.ptr()) : PyFloat_AsDouble(number.ptr());
    // -1.0 is both a valid result and the error marker, so only a pending Python error tells them
    // apart.
    if (v == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::error_already_set();
        // The overflow error must be cleared before the comparison below, which calls into Python
        // again.
        PyErr_Clear();
        return number < py::int_(0) ? -HUGE_VAL : HUGE_VAL;
    }
    return v;
}

int64_t saturated_int(py::handle number) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) return INT64_MAX;
    if (overflow < 0) return INT64_MIN;
    return static_cast<int64_t>(v);
}

size_t count_lf(const char* p, size_t n) {
    size_t count = 0;
    const char* end = p + n;
    while (p < end) {
        const void* hit = std::memchr(p, '\n', static_cast<size_t>(end - p));
        if (!hit) break;
        ++count;
        // Continues just past the hit, so adjacent line feeds count separately: "a\n\nb" gives 2.
        p = static_cast<const char*>(hit) + 1;
    }
    return count;
}

namespace {
struct TextTable {
    bool text[256];
    TextTable() {
        for (int i = 0; i < 256; ++i) text[i] = (i >= 32 && i != 127);
        for (int i : {7, 8, 9, 10, 12, 13, 27}) text[i] = true;
    }
};
const TextTable kText;
}  // namespace

bool has_binary_byte(const unsigned char* p, size_t n) {
    // Plain loop over 8-byte words: the common case (all text) never branches per byte.
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        bool ok = kText.text[p[i]] & kText.text[p[i + 1]] & kText.text[p[i + 2]] &
                  kText.text[p[i + 3]] & kText.text[p[i + 4]] & kText.text[p[i + 5]] &
                  kText.text[p[i + 6]] & kText.text[p[i + 7]];
        if (!ok) return true;
    }
    // Checks the up to seven bytes left over: with n = 19 the loop above covers 0 to 15 and this
    // one 16 to 18.
    for (; i < n; ++i) {
        if (!kText.text[p[i]]) return true;
    }
    return false;
}

EngineFile::EngineFile(py::handle path) : file(tc::open_regular_file(path, "rb", tc::IfSpecial::refuse)) {}

EngineFile::~EngineFile() {
    // A destructor must not let an exception escape, so a failed close ends here.
    tc::cleanup_python([&] {
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
            // a read-only file: nothing is lost when closing it fails
        }
    });
}

RawFile::RawFile(py::handle path) : path_(py::reinterpret_borrow<py::object>(path)) {
    struct stat st;
    fd_ = tc::open_regular_fd(path, &st, tc::IfSpecial::refuse);
}

RawFile::~RawFile() { close(); }

void RawFile::close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so the destructor after an explicit close() does not close a
    // number the system may have given to another file.
    fd_ = -1;
}

void RawFile::fail(int err) { raise_errno(err, path_); }

int64_t RawFile::size() {
    off_t end;
    tc::without_gil([&] {
        end = ::lseek(fd_, 0, SEEK_END);
    });
    if (end < 0) fail(errno);
    return static_cast<int64_t>(end);
}

namespace {
// pread until n bytes or the end of the file; returns 0 or an errno.
int pread_full(int fd, int64_t offset, size_t n, std::string* out) {
    out->resize(n);
    size_t got = 0;
    int err = tc::read_fully(fd, out->data(), n, &got, offset);
    // Trims to what was really read: 4 bytes asked at offset 8 of a 10-byte file give a string of
    // 2.
    out->resize(got);
    return err;
}
}  // namespace

std::string RawFile::read_at(int64_t offset, size_t n) {
    std::string out;
    int err;
    tc::without_gil([&] {
        err = pread_full(fd_, offset, n, &out);
    });
    if (err) fail(err);
    return out;
}

std::vector<std::string> RawFile::read_many(const std::vector<int64_t>& offsets, size_t n) {
    std::vector<std::string> out(offsets.size());
    int err = 0;
    tc::without_gil([&] {
        // The first error ends the loop and the whole call raises, so ranges already read are
        // dropped.
        for (size_t i = 0; i < offsets.size() && !err; ++i) err = pread_full(fd_, offsets[i], n, &out[i]);
    });
    if (err) fail(err);
    return out;
}

}  // namespace diskview
