// File-system helpers with the host's path rules: encoding, existence,
// owner-only atomic writes, errors as the host's OSError subclasses.
#pragma once

#include "gil.hpp"

#include <string>

struct stat;

namespace py = pybind11;

namespace tc {

// os.fsencode of a path (str, bytes or path-like); a path holding a NUL
// byte raises ValueError "embedded null byte", as the host's file calls do.
std::string fs_encode(py::handle path);
// Status of an encoded path, following links; false when it cannot be read
// (as os.path.exists). Releases the GIL.
bool stat_path(const std::string& path, struct stat* st);
bool path_exists(py::handle path);      // os.path.exists
bool is_regular_file(py::handle path);  // os.path.isfile
// Raises the OSError subclass for errno `err` naming `path`.
[[noreturn]] void raise_errno(int err, py::handle path);
// Writes `data` into a new owner-only (0600) file beside `target` and moves it
// into place, so the target is always either the old or the new file, whole.
// With `no_clobber` a target that exists meanwhile is kept as it is.
// Returns 0 or an errno value. Call without the GIL.
int atomic_write(const std::string& target, const std::string& data, bool no_clobber);
// The whole text of a file: open(path, "r", encoding=encoding).read().
py::object read_text_file(py::handle path, const char* encoding = nullptr);
// The whole text of a file from outside, read only when it is a regular file:
// it is opened without waiting (a named pipe would wait there for a writer)
// and refused, with the OSError "Not a regular file" naming the path, unless
// the opened file itself is a regular one. Decoded as read_text_file decodes.
py::object read_regular_text_file(py::handle path, const char* encoding = nullptr);
// The whole content of a file as bytes.
py::bytes read_binary_file(py::handle path);
// Writes `text` into the file opened with open(path, mode) ("w", or "x" for a
// new file only), closing it also when the write fails.
void write_text_file(py::handle path, py::handle text, const char* mode = "w");

// Files sent or read on are opened only when their path names a regular file
// (links followed): the status is checked first, the open itself never waits
// (a named pipe would wait there for a writer) and the status of the opened
// file is checked again. A pipe, socket or device is never opened; a folder,
// or a path that cannot be opened, raises the host's OSError subclass naming
// the path.

// The file at `path` opened with open(fd, mode[, encoding]) ("rb", "r", ...);
// None when the path names a pipe, socket or device.
py::object open_regular_file(py::handle path, const char* mode, const char* encoding = nullptr);
// The whole content of the regular file at `path` as bytes; None for a pipe,
// socket or device (never waited on).
py::object read_regular_file(py::handle path);

// The warning that a file which is not a regular file (a pipe, socket or
// device) was left out, naming it, on `logger`.
void warn_not_regular(py::handle logger, py::handle path);

// A regular file opened for reading (as above), read in pieces straight into
// the bytes objects that are sent on, with the GIL released while reading.
// A pipe, socket or device is not opened: special() tells, and nothing is
// read. No more than `limit` bytes are read (a negative limit: the size the
// file had when it was opened), so a file that grows meanwhile is sent as
// listed.
class ReadFile {
public:
    explicit ReadFile(py::handle path, long long limit = -1);
    ~ReadFile();
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;
    bool special() const { return fd_ < 0; }
    int fd() const { return fd_; }
    // The bytes that may still be read.
    long long left() const { return left_; }
    // Up to `n` bytes from the current position; empty at the end of the file.
    py::bytes read(size_t n);

private:
    int fd_ = -1;
    long long left_ = 0;
    py::object path_;
};

}  // namespace tc
