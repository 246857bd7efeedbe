// Key pair names, their files and the search of the key pair folder.
//
// A name is "tarvena" (or "temp_tarvena"), the region's name, the user name
// ("None" without one), the year and the month, joined by "_"; a temporary
// name ends in "_" and a new random UUID. The file of key pair N is "N.pem" in
// the key pair folder.
#include "lockbox.hpp"

#include <climits>

namespace lockbox {

namespace {

constexpr const char* kStart = "tarvena";
constexpr const char* kTempStart = "temp_tarvena";
constexpr const char* kFileSuffix = ".pem";

py::object os_path() { return tc::module("os.path"); }

// A key pair name becomes a file name in the key pair folder: one that holds a
// path separator (or a NUL byte) would name a file elsewhere, and one whose
// file name, or the longer name of the working copy the write makes first,
// passes what a file system holds cannot be written at all. The private key
// comes only in the cloud's one reply, so this is checked before the cloud is
// asked to create, or delete, the key pair.
void names_check_file_name(py::handle name) {
    py::str n = py::reinterpret_borrow<py::str>(name);
    bool bad = n.contains(py::str("/")) || n.contains(py::str("\0", 1));
    if (!bad) {
        py::object sep = tc::lookup("os", "sep");
        py::object altsep = tc::lookup("os", "altsep");
        bad = n.contains(sep) || (!altsep.is_none() && n.contains(altsep));
    }
    if (bad) {
        tc::raise(PyExc_ValueError, "Invalid key pair name " + std::string(py::str(py::repr(name))) +
                                        ": it must not hold a path separator");
    }
    std::string file = tc::fs_encode(n + py::str(kFileSuffix));
    const size_t working = tc::working_copy_name(file).size();
    if (file.size() > NAME_MAX || working > NAME_MAX) {
        const size_t longest = NAME_MAX - (working > file.size() ? working - file.size() : 0);
        tc::raise(PyExc_ValueError, "Invalid key pair name " + std::string(py::str(py::repr(name))) +
                                        ": its file name is too long (" + std::to_string(file.size()) +
                                        " bytes, at most " + std::to_string(longest) + ")");
    }
}

}  // namespace

py::object is_key_pair_temp(py::handle key_pair_name) {
    return key_pair_name.attr("startswith")(kTempStart);
}

py::object key_pair_full_path(py::handle self, py::handle key_pair_name) {
    names_check_file_name(key_pair_name);
    py::str file = py::str(py::reinterpret_borrow<py::str>(key_pair_name) + py::str(kFileSuffix));
    return os_path().attr("join")(tc::attr(self, "key_pairs_dir"), file);
}

py::object name_prefix_for(py::handle region, py::handle username, py::handle year, py::handle month,
                           py::handle is_temp) {
    py::object start = py::str(kStart);
    py::object ending = py::str("");
    if (tc::truthy(is_temp)) {
        start = py::str(kTempStart);
        ending = py::str("_") + py::str(tc::lookup("uuid", "uuid4")());
    }
    py::list parts;
    parts.append(start);
    parts.append(tc::to_text(tc::attr(region, "name")));
    parts.append(tc::to_text(username));  // None gives "None"
    parts.append(tc::to_text(year));
    parts.append(tc::to_text(month));
    return py::str("_").attr("join")(parts) + ending;
}

py::object latest_name_prefix(py::handle self, py::handle region, py::handle username, py::handle is_temp) {
    // one reading of the local clock: year and month always belong together
    py::object now = tc::lookup("datetime", "datetime").attr("now")();
    return tc::attr(self, "_get_key_pair_name_prefix_for")(region, username, now.attr("year"), now.attr("month"),
                                                           is_temp);
}

py::object file_which_starts_with(py::handle folder_path, py::handle file_name_starts_with) {
    py::list entries = tc::lookup("os", "listdir")(folder_path);
    for (py::handle entry : entries) {
        if (tc::truthy(entry.attr("startswith")(file_name_starts_with))) {
            return py::reinterpret_borrow<py::object>(entry);
        }
    }
    return py::none();
}

py::object reusable_key_file(py::handle folder, py::handle prefix) {
    py::list entries = tc::lookup("os", "listdir")(folder);
    py::object fullmatch = tc::lookup("re", "fullmatch");
    size_t prefix_len = py::len(prefix);
    for (py::handle entry : entries) {
        if (!tc::truthy(entry.attr("startswith")(prefix))) continue;
        py::object rest = entry[py::slice(static_cast<py::ssize_t>(prefix_len), py::len(entry), 1)];
        if (fullmatch("(_[0-9]+)?\\.pem", rest).is_none()) continue;
        if (!tc::is_regular_file(os_path().attr("join")(folder, entry))) continue;
        return py::reinterpret_borrow<py::object>(entry);
    }
    return py::none();
}

}  // namespace lockbox
