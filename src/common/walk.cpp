/*
 * Walks folder trees depth first over byte paths and sorts names as Python would order its decoded
 * strings. For each folder, walk reads and orders all names, takes their statuses relative to the
 * open folder, closes it, and only then hands the entries to visit, so its recursion keeps no
 * folder open. Failures go to failed, which by default calls stop; once error_ is set, the entry
 * loops end as the recursion unwinds.
 */
#include "walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "fs.hpp"

namespace tc {

std::u32string code_points(const std::string& s) {
    std::u32string out;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size(), i = 0;
    while (i < n) {
        unsigned c = p[i];
        // C0, C1 and F5 to FF never begin valid UTF-8, and 80 to BF only continue a character, so
        // they get length 0 and are escaped below.
        size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                  : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
        bool ok = len > 0 && i + len <= n;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Three bytes may encode neither a value that fits in two nor a surrogate: ED A0 80 would
        // give U+D800, so it is escaped byte by byte.
        if (ok && len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok && len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ok = false;
        if (ok) {
            out.push_back(cp);
            i += len;
        } else {
            // Only one byte is consumed, so decoding resumes at the very next one; a lone FF
            // becomes U+DCFF.
            out.push_back(0xDC00 + c);
            ++i;
        }
    }
    return out;
}

bool plain_ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

bool name_less(const std::string& a, const std::string& b) {
    // Byte order equals code-point order for ASCII names.
    if (plain_ascii(a) && plain_ascii(b)) return a < b;
    // Undecodable bytes break the match with byte order: a lone 80 sorts before C3 A9 as bytes,
    // but after it as U+DC80 against U+00E9.
    return code_points(a) < code_points(b);
}

std::string path_join(const std::string& folder, const std::string& name) {
    if (!name.empty() && name[0] == '/') return name;
    if (folder.empty() || folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

double mtime_epoch(const struct stat& st) {
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
}

void FolderWalk::order(std::vector<std::string>& names) {
    std::sort(names.begin(), names.end(), name_less);
}

void FolderWalk::stop(const std::string& path, int err) {
    // The first error is kept; later calls change neither the code nor the path.
    if (error_) return;
    error_ = err ? err : EIO;
    error_path_ = path;
}

bool FolderWalk::on_walk_path(const struct stat& st) const {
    for (const auto& id : on_path_)
        if (id.first == st.st_dev && id.second == st.st_ino) return true;
    return false;
}

void FolderWalk::walk(const std::string& path, int depth) {
    int fd = open_folder_fd(path);
    if (fd < 0) return failed(path, errno);
    struct stat self;
    if (::fstat(fd, &self) != 0) {
        int err = errno;
        ::close(fd);
        return failed(path, err);
    }
    // On success the stream owns fd and closedir closes it; on failure fd must still be closed
    // here, with errno saved first because close may change it.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int err = errno;
        ::close(fd);
        return failed(path, err);
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    while (struct dirent* d = ::readdir(dir)) {
        const char* n = d->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        names.emplace_back(n);
    }
    if (errno != 0) {
        int err = errno;
        ::closedir(dir);
        return failed(path, err);
    }
    order(names);

    // Status (and access) of every entry while the folder is open, then the
    // walk in order. An entry whose path is longer than the system accepts
    // cannot be reached by that path: it counts as not found.
    std::vector<FolderEntry> entries(names.size());
    int dfd = ::dirfd(dir);
    for (size_t i = 0; i < names.size(); ++i) {
        FolderEntry& e = entries[i];
        e.path = path_join(path, names[i]);
        bool reachable = e.path.size() < PATH_MAX;
        e.found = reachable && ::fstatat(dfd, names[i].c_str(), &e.st, 0) == 0;
        if (test_access) e.readable = reachable && ::faccessat(dfd, names[i].c_str(), R_OK, 0) == 0;
        e.name = std::move(names[i]);
    }
    ::closedir(dir);

    // Device and inode identify a folder whatever path led to it, so visit can ask on_walk_path
    // about a link back to an ancestor. The pair must be present before entries are visited, and
    // goes afterwards so that only folders still being walked match.
    on_path_.emplace_back(self.st_dev, self.st_ino);
    enter(path, depth);
    for (size_t i = 0; i < entries.size() && !error_; ++i)
        if (visit(entries[i], depth)) walk(entries[i].path, depth + 1);
    leave(path, depth);
    on_path_.pop_back();
}

}  // namespace tc
