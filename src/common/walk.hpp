// The depth-first folder walk shared by the package's listings.
//
// It runs over encoded (byte) paths and touches no Python object, so callers
// run it with the GIL released. A walker derives from FolderWalk and decides,
// entry by entry, what it records and where it descends; the walk itself reads
// each folder once, puts its names in the walker's order, takes every entry's
// status while the folder is open and hands the entries over in that order.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tc {

// Code points of a file name as the host decodes it (UTF-8, undecodable bytes
// as U+DC80..U+DCFF).
std::u32string code_points(const std::string& name);
bool plain_ascii(const std::string& s);
// Ascending code-point order of names as the host decodes them.
bool name_less(const std::string& a, const std::string& b);
// The platform's path join of a folder and a name: an absolute name stands
// alone, an empty folder gives the name, else one separator between them.
std::string path_join(const std::string& folder, const std::string& name);
// Modification time in seconds since the epoch, as the host computes st_mtime.
double mtime_epoch(const struct stat& st);

// One entry of a folder, as the walk hands it to the walker.
struct FolderEntry {
    std::string name;  // as read from the folder
    std::string path;  // the folder's path joined with the name
    struct stat st;    // status following links; valid when `found`
    // The status could be taken. An entry that vanished, a broken link and an
    // entry whose path is longer than the system accepts are not found.
    bool found = false;
    // The access test for read permission by the real user (only when the
    // walker asks for it; false for an entry that is not found by its path).
    bool readable = false;
};

class FolderWalk {
public:
    virtual ~FolderWalk() = default;

    // Walks the folder at `path` (depth `depth`): its entries are handed to
    // visit() in order, and each entry for which visit() answers true is
    // walked in turn at depth + 1 before the next entry is handed over.
    // A folder that cannot be opened or read goes to failed().
    void walk(const std::string& path, int depth);

    // Set by stop(): the walk ended early, and why.
    int error() const { return error_; }
    const std::string& error_path() const { return error_path_; }

protected:
    // Whether the entries' access test is taken too.
    bool test_access = false;

    // Puts a folder's names in walk order (default: ascending code points).
    virtual void order(std::vector<std::string>& names);
    // One entry in order; true walks into it (meaningful for a folder).
    virtual bool visit(const FolderEntry& entry, int depth) = 0;
    // Around the walk of one folder's entries (after the folder was read).
    virtual void enter(const std::string& /*path*/, int /*depth*/) {}
    virtual void leave(const std::string& /*path*/, int /*depth*/) {}
    // The folder at `path` could not be opened or read (errno `err`). The
    // default ends the whole walk with that error.
    virtual void failed(const std::string& path, int err) { stop(path, err); }

    // Ends the whole walk with errno `err` for `path`.
    void stop(const std::string& path, int err);
    // Whether a folder with status `st` is one of the folders being walked
    // (entering it again would follow a cycle of links).
    bool on_walk_path(const struct stat& st) const;

private:
    std::vector<std::pair<dev_t, ino_t>> on_path_;
    int error_ = 0;
    std::string error_path_;
};

}  // namespace tc
