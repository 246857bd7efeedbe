// Deleting local files and folders named by keys.
#include "diskview.hpp"

namespace diskview {

namespace {

// Deletes the files and folders that a list of keys names. Each key is tested for being a folder
// and then handed to the folder or the file deletion. These steps are looked up on self, so a
// subclass that overrides one changes what happens here. Keys deleted before a failure stay
// deleted.
void delete_keys(py::handle self, py::handle keys, py::handle delete_sub_keys) {
    // Keys one at a time, in list order; the first failure ends the call.
    for (py::handle key : keys) {
        if (tc::truthy(self.attr("_is_directory")(key))) {
            self.attr("_delete_directory")(py::arg("key") = key, py::arg("delete_sub_keys") = delete_sub_keys);
        } else {
            self.attr("_delete_file")(py::arg("key") = key);
        }
    }
}

void delete_directory(py::handle self, py::handle key, py::handle delete_sub_keys) {
    py::object os = tc::module("os");
    if (tc::truthy(delete_sub_keys)) {
        // Errors are ignored here, so what could not be removed raises nothing; the check that
        // follows decides between warning and success. rmtree refuses a link to a folder, so such
        // a key stays and ends in the warning.
        tc::lookup("shutil", "rmtree")(key, py::arg("ignore_errors") = true);
        if (tc::truthy(os.attr("path").attr("lexists")(key))) {
            tc::log(self.attr("logger"), "warning",
                    py::str("Could not delete all files and folders under key : ") + key);
        } else {
            tc::log(self.attr("logger"), "info", py::str("Deleted all files and folders under key : ") + key);
        }
        return;
    }
    // Raises when the folder still has contents, so the success line below is logged only after a
    // real removal.
    os.attr("rmdir")(key);
    tc::log(self.attr("logger"), "info", py::str("Deleted empty folder : ") + key);
}

void delete_file(py::handle self, py::handle key) {
    tc::lookup("os", "remove")(key);
    tc::log(self.attr("logger"), "info", py::str("Deleted file : ") + key);
}

py::object is_directory(py::handle key) {
    std::string p;
    struct stat st;
    bool dir = false;
    try {
        p = fs_encode(key);
        // A key that names nothing yields false, so delete_keys passes it to the file deletion,
        // where os.remove raises FileNotFoundError.
        dir = stat_path(p, &st) && S_ISDIR(st.st_mode);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
    }
    return py::bool_(dir);
}

}  // namespace

void add_key_ops(tc::ClassBuilder& b) {
    b.method("delete_keys", {{"keys", tc::List}, tc::Param("delete_sub_keys", py::bool_(false))}, delete_keys,
             "Delete local files and folders named by keys, in list order; folders with their "
             "contents when delete_sub_keys is true.");
    b.method("_delete_directory", {{"key", tc::Str}, tc::Param("delete_sub_keys", py::bool_(false))},
             delete_directory, "Remove a folder: with its contents, or only when it is empty.");
    b.method("_delete_file", {{"key", tc::Str}}, delete_file, "Remove a file or link (never a link's target).");
    b.staticmethod("_is_directory", {{"key", tc::Str}}, is_directory,
                   "Whether the key names an existing folder (links followed).");
}

}  // namespace diskview
