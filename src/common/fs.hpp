// File-system helpers with the host's path rules: encoding, existence,
// errors as the host's OSError subclasses; and the one reader of every file
// the package reads by path.
#pragma once

#include "gil.hpp"

#include <sys/types.h>

#include <string>

struct stat;

namespace py = pybind11;

namespace tc {

// os.fsencode of a path (str, bytes or path-like); a path holding a NUL
// byte raises ValueError "embedded null byte", as the host's file calls do.
std::string fs_encode(py::handle path);
// A local path a user gave (a save, export or load target, a connection's
// file, the sources, cut or target folder of a local transfer, a folder to
// deploy): "~" alone or a leading "~/" stands for the user's home folder and
// is replaced by it ("~/w.trv"); "~name/..." (another user's home folder,
// never looked up) and a "~" further on stay as written (a path object is
// read as its text and comes back as text when expanded). Any other path,
// and a value that is not a path, comes back as it is.
py::object expand_home(py::handle path);
// The text of a local path with a leading home folder written "~" (the home
// folder itself) or "~/..." (a path inside it), the forms expand_home reads
// back; any other path ("/home/ann2/x" beside the home "/home/ann", every
// path when the home folder is the root) comes back as its text.
py::object home_written(py::handle path);
// Status of an encoded path, following links; false when it cannot be read
// (as os.path.exists). Releases the GIL.
bool stat_path(const std::string& path, struct stat* st);
bool path_exists(py::handle path);      // os.path.exists
bool is_regular_file(py::handle path);  // os.path.isfile
// Raises the OSError subclass for errno `err` naming `path`.
[[noreturn]] void raise_errno(int err, py::handle path);
// Writes `data` into a new owner-only file beside `target` and moves it
// into place, so the target is always either the old or the new file, whole.
// The new file has `mode` (0600, or 0400 for a key only ever read) from the
// moment it is made, set on its descriptor: nothing sets it by path later.
// The new file keeps the owner of a regular file it replaces where this
// process may give it away (as root). With `no_clobber` a target that exists
// meanwhile is kept as it is. The working file's name is cut as the
// replacement writer's are, so any target name a folder holds can be written.
// Returns 0 or an errno value. Call without the GIL.
int atomic_write(const std::string& target, const std::string& data, bool no_clobber, mode_t mode = 0600);
// Creates the folder at `path` and its missing parents (os.makedirs, an
// existing one kept), the folder itself owner-only (0700 whatever the
// umask): the mode is set on the folder once opened, never through a link.
// The OSError naming it when it cannot be.
void make_owner_folder(py::handle path);
// Makes the file at `path` owner-writable (0600) through the host's
// os.chmod, for removing a key file made owner-read-only on Windows, which
// refuses to remove a read-only file. Nothing else sets a mode by path.
void make_owner_writable(py::handle path);
// The start of a target's name that its working file's name keeps: at most
// 64 bytes, so that the dot and the random suffix fit within the 255 bytes of
// a name, never ending inside a character of a UTF-8 name (an engine handed
// the working file's path may take only text it can encode).
std::string working_name_start(const std::string& name);
// Gives the new file `temp` the owner and group of the regular file `old`
// that it replaces, where this process may (root may give a file away; a
// user only to a group of its own); never through a link. Call without the GIL.
void keep_owner(const char* temp, const struct stat& old);
// The file name of the working copy atomic_write makes beside a target named
// `base` (a file name, no folder): "." + working_name_start(base) + ".tcw-" +
// six random characters, here "XXXXXX" (a shape no other program makes). A name is writable only when both it and
// this one fit the file system's limit.
std::string working_copy_name(const std::string& base);
// Removes, from the target's folder, the working copies of `target` that
// atomic_write left behind when it was killed half-way: regular files of the
// working-copy name (and only that shape: a user's ".core.conf.backup" stays) last changed `min_age` seconds ago or earlier (a write
// that is still running touches its copy well within that); for a name
// longer than 64 bytes, those of every target sharing its start. Call while no
// other save of the target runs (under the target's own lock). Errors are
// ignored: a copy that cannot be removed now is removed by a later call. Call
// without the GIL.
void sweep_working_copies(const std::string& target, long min_age);

// ---------------------------------------------------------------------------
// The reader: every file read by path is opened here, and only when its path
// names a regular file (links followed). The status is checked first, the
// open itself never waits (a named pipe would wait there for a writer) and
// the status of the opened file is checked again, so a pipe, socket or
// device swapped in meanwhile is never read. A regular file whose reads
// would wait for data (/proc/kmsg, a trace pipe) counts as a pipe; the
// descriptor stays non-blocking, so reads never wait on one that runs dry
// (EAGAIN). A folder, or a path that cannot be opened, raises the host's
// OSError subclass naming the path.
//
// What happens to a pipe, socket or device depends on the road:
//  - skip: roads that send or copy the files of a folder leave it out (the
//    caller warns with warn_not_regular);
//  - refuse: a path the caller named raises OSError "Not a regular file"
//    naming it.
enum class IfSpecial { skip, refuse };

// The most bytes of a file read whole into memory (settings, configuration,
// code and key files, files pushed whole): a larger file is refused before it
// is read, one that grows past it while read is refused too.
constexpr long long kWholeFileBound = 64LL << 20;

// Raises OSError(EINVAL, "Not a regular file", path).
[[noreturn]] void raise_not_regular(py::handle path);
// The descriptor of the regular file at `path`, opened for reading (and
// non-blocking), with *st filled in; -1 for a pipe, socket or device when
// `if_special` is skip.
int open_regular_fd(py::handle path, struct stat* st, IfSpecial if_special);
// The file opened with open(fd, mode[, encoding]) ("rb", "r", ...); None for a
// pipe, socket or device when `if_special` is skip.
py::object open_regular_file(py::handle path, const char* mode, IfSpecial if_special,
                             const char* encoding = nullptr);
// The whole text of the file, decoded as open(path, "r", encoding=encoding)
// decodes it (universal line ends; the locale's encoding when none is given).
// Refuses what is not a regular file, and a file of more than `bound` bytes.
py::object read_regular_text_file(py::handle path, const char* encoding = nullptr,
                                  long long bound = kWholeFileBound);
// The text of a file's content `data`, decoded as read_regular_text_file
// decodes it: what a file of these bytes reads as.
py::object decode_as_text_file(std::string data, const char* encoding = nullptr);
// The whole content of the file as bytes, refused as above.
py::bytes read_regular_bytes(py::handle path, long long bound = kWholeFileBound);
// The whole content as bytes, or None for a pipe, socket or device (skipped).
py::object read_regular_file(py::handle path, long long bound = kWholeFileBound);

// The warning that a file which is not a regular file (a pipe, socket or
// device) was left out, naming it, on `logger`.
void warn_not_regular(py::handle logger, py::handle path);

// A regular file opened for reading (as above), read in pieces straight into
// the bytes objects that are sent on, with the GIL released while reading.
// A pipe, socket or device is not opened: special() tells, and nothing is
// read. No more
// than `limit` bytes are read (a negative limit: the size the file had when it
// was opened), so a file that grows meanwhile is sent as listed.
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

// A regular file opened by the reader for a library that reads only by path
// (the TLS library's certificate files): path() names the open descriptor
// (/proc/self/fd/N), so the library reads this very file, never what is put
// at its name meanwhile. A pipe, socket, device or folder is refused as the
// reader refuses it, and so is a file of more than `bound` bytes. The
// descriptor is closed with the object.
class HeldFile {
public:
    explicit HeldFile(py::handle path, long long bound = kWholeFileBound);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;
    py::str path() const;

private:
    int fd_ = -1;
};

// Reads into `dst` until `n` bytes or the end of the file (from `offset` with
// pread, from the current position when it is negative); *got receives the
// count. Returns 0 or an errno value. Call without the GIL.
int read_fully(int fd, char* dst, size_t n, size_t* got, long long offset = -1);
// Writes all `n` bytes at `data`. Returns 0 or an errno value. Call without the GIL.
int write_fully(int fd, const char* data, size_t n);

// Descriptors the walks and locks need, opened here with the reader's care;
// -1 with errno set when they cannot be. Call without the GIL.
// A folder (never anything else: O_DIRECTORY fails before a pipe is opened).
int open_folder_fd(const std::string& path);
// A lock file, created owner-only when missing, never through a link and
// never waiting on a pipe.
int open_lock_fd(const std::string& path);
// A file appended to (the log file), created when missing (0666 less the
// umask) unless `create` is false: only a regular file, never through a
// link, never waiting on a pipe. EINVAL for anything else at its name but a
// folder (EISDIR).
int open_append_fd(const std::string& path, bool create = true);

// The file at `path` opened for appending text, as open(path, "a",
// encoding=..., errors=...) opens it (None: the locale's encoding, strict)
// but through open_append_fd: a pipe, socket, device or link at its name
// raises OSError "Not a regular file" naming it, a folder EISDIR.
py::object open_append_file(py::handle path, py::handle encoding, py::handle errors);

}  // namespace tc
