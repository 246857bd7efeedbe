// The deployable files of a workflow folder, listed in C++ with the GIL
// released: one level, the file system's order, links followed.
#include "flowlauncher.hpp"

#include "walk.hpp"

#include <sys/stat.h>

namespace flowlauncher {
namespace {

class TopFiles : public tc::FolderWalk {
public:
    std::vector<std::string> paths;
    std::vector<std::string> special;  // pipes, sockets and devices

protected:
    void order(std::vector<std::string>& /*names*/) override {}  // as the folder yields them

    bool visit(const tc::FolderEntry& entry, int /*depth*/) override {
        if (!entry.found || S_ISDIR(entry.st.st_mode)) return false;
        if (entry.name.rfind(".", 0) == 0 || entry.name.rfind("__", 0) == 0) return false;
        (S_ISREG(entry.st.st_mode) ? paths : special).push_back(entry.path);
        return false;
    }
};

py::object fs_decode(const std::string& encoded) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(encoded.data(), static_cast<Py_ssize_t>(encoded.size()));
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

}  // namespace

py::list deployable_files(py::handle folder, py::handle logger) {
    std::string encoded = tc::fs_encode(folder);
    TopFiles walker;
    tc::without_gil([&] {
        walker.walk(encoded, 0);
    });
    if (walker.error() != 0) tc::raise_errno(walker.error(), folder);
    for (const std::string& path : walker.special) tc::warn_not_regular(logger, fs_decode(path));
    py::list out;
    for (const std::string& path : walker.paths) out.append(fs_decode(path));
    return out;
}

}  // namespace flowlauncher
