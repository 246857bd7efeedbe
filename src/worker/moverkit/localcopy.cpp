// LocalToLocalFileTransferHandler: local files copied under a local folder,
// content, permission bits and modification time, unchanged files left out.
// Only regular files are copied, no more of each than the size it was listed
// with; pipes, sockets and devices are left out with a warning.
#include "moverkit.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

namespace moverkit {
namespace {

py::object generate_path_for_target(py::handle source_path, py::handle target_dir_path, py::handle source_path_to_cut) {
    std::string rest = cut_text(utf8(source_path), source_path_to_cut, false);
    if (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.erase(0, 1);
    return path_join(target_dir_path, from_utf8(rest));
}

// The target path list uses the per-file rule, so each entry names where its
// file really arrives; a cut is required.
py::list localcopy_convert_paths(py::handle self) {
    py::list out;
    py::object folder = tc::attr(self, "target_dir_path"), cut = tc::attr(self, "source_path_to_cut");
    py::object rule = tc::attr(self, "_generate_path_for_target");
    for (py::handle entry : tc::attr(self, "source_path_list")) {
        tc::host_assert(!cut.is_none());
        out.append(rule(entry, folder, cut));
    }
    return out;
}

py::object localcopy_load_source(py::handle self) {
    return load_into(self, own("LocalFileStatusLoader")(), tc::attr(self, "source_path_list"),
                     "source_file_status_list");
}

py::object localcopy_load_target(py::handle self) {
    return load_into(self, own("LocalFileStatusLoader")(), tc::attr(self, "target_path_list"),
                     "target_file_status_list");
}

// Copies the content (no more than the source may still give: its listed
// size) and permission bits of the opened source to `dst` and sets both of the
// copy's times to the source's modification time, read now. The copy is
// written into a temporary file beside `dst` and moved over it when complete,
// so a failed copy leaves an older `dst` whole.
void copy_file(const tc::ReadFile& source, py::handle src_path, py::handle dst_path) {
    std::string dst = tc::fs_encode(dst_path), temp;
    int err = 0;
    bool err_on_dst = false;
    tc::without_gil([&] {
        int in = source.fd();
        off_t left = static_cast<off_t>(source.left());
        struct stat st;
        if (::fstat(in, &st) != 0) {
            err = errno;
        } else {
            int out = tc::open_replacement(dst, &temp);
            if (out < 0) {
                err = errno;
                err_on_dst = true;
            } else {
                bool plain = false;
                while (left > 0 && !plain) {
                    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
                    if (n < 0) {
                        if (errno == EINTR) continue;
                        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
                            plain = true;
                            break;
                        }
                        err = errno;
                        break;
                    }
                    if (n == 0) break;
                    left -= n;
                }
                if (plain && !err) {
                    std::vector<char> buf(1 << 20);
                    while (left > 0) {
                        ssize_t r = ::read(in, buf.data(), static_cast<size_t>(std::min<off_t>(left, buf.size())));
                        if (r < 0) {
                            if (errno == EINTR) continue;
                            err = errno;
                            break;
                        }
                        if (r == 0) break;
                        left -= r;
                        const char* p = buf.data();
                        while (r > 0) {
                            ssize_t w = ::write(out, p, static_cast<size_t>(r));
                            if (w < 0) {
                                if (errno == EINTR) continue;
                                err = errno;
                                err_on_dst = true;
                                break;
                            }
                            p += w;
                            r -= w;
                        }
                        if (err) break;
                    }
                }
                if (!err && ::fchmod(out, st.st_mode & 07777) != 0) {
                    err = errno;
                    err_on_dst = true;
                }
                if (!err) {
                    struct stat now;
                    if (::fstat(in, &now) != 0) {
                        err = errno;
                    } else {
                        struct timespec ts[2] = {now.st_mtim, now.st_mtim};
                        if (::futimens(out, ts) != 0) {
                            err = errno;
                            err_on_dst = true;
                        }
                    }
                }
                if (::close(out) != 0 && !err) {
                    err = errno;
                    err_on_dst = true;
                }
                // the copy carries the source's bits, set above
                if (!err && (err = tc::commit_replacement(temp, dst, /*keep_mode=*/false)) != 0) err_on_dst = true;
                if (err) ::unlink(temp.c_str());
            }
        }
    });
    if (err) tc::raise_errno(err, err_on_dst ? dst_path : src_path);
}

void localcopy_transfer(py::handle self) {
    py::object sources = tc::attr(self, "source_file_status_list");
    tc::host_assert(!sources.is_none());
    bool skip = tc::truthy(tc::attr(self, "skip_unmodified_files"));
    py::object folder = tc::attr(self, "target_dir_path"), cut = tc::attr(self, "source_path_to_cut");
    py::object rule = tc::attr(self, "_generate_path_for_target");
    std::unique_ptr<tc::StatusIndex> index;
    py::int_ missing(-1);
    for (py::handle entry : py::list(sources)) {
        py::object path = tc::attr(entry, "file_path"), size = tc::attr(entry, "file_size"),
                   epoch = tc::attr(entry, "file_epoch");
        py::object target = rule(path, folder, cut);
        py::object targets = tc::attr(self, "target_file_status_list");
        tc::host_assert(!targets.is_none());
        if (!index) index = std::make_unique<tc::StatusIndex>(targets);
        // A source listed as missing is always copied, so its absence is raised.
        if (skip && !size.equal(missing) && index->unchanged(target, size, epoch)) {
            debug(self, py::str("File not changed, will not be copied. ") + path);
            continue;
        }
        tc::ReadFile source(path, size.cast<long long>());
        if (source.special()) {
            tc::warn_not_regular(tc::attr(self, "logger"), path);
            continue;
        }
        ensure_parent_folder(target);
        copy_file(source, path, target);
        report(self, path, size);
        debug(self, py::str("Saved file ") + target);
    }
}

}  // namespace

void register_local(py::module_& m) {
    tc::ClassBuilder c(m, "LocalToLocalFileTransferHandler", py::make_tuple(m.attr("FileTransferHandler")),
                       tc::abc_meta());
    c.doc("Copies local files into a local folder, keeping permission bits and modification times, "
          "leaving out unchanged files.");
    c.attr("_local_target", py::bool_(true));
    c.attr("_local_source", py::bool_(true));
    c.method("convert_source_paths_to_target_paths", {}, localcopy_convert_paths,
             "The target path of each source path (the cut is required).");
    c.method("load_source_file_status", {}, localcopy_load_source, "Lists the local sources.");
    c.method("load_target_file_status", {}, localcopy_load_target, "Lists the local targets.");
    c.staticmethod("_generate_path_for_target",
                   {{"source_path", tc::Str}, {"target_dir_path", tc::Str}, tc::opt("source_path_to_cut", tc::Str)},
                   generate_path_for_target,
                   "The target path of one file: cut removed once, one leading separator dropped, joined "
                   "under the folder.");
    c.method("transfer", {}, localcopy_transfer, "Copies each new or changed source file.");
    c.build();
}

}  // namespace moverkit
