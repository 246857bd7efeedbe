// Deleting local files and folders named by keys.
#include "diskview.hpp"

namespace diskview {

namespace {

std::string key_text(py::handle key) { return std::string(tc::utf8(key)); }

// Arguments arrive as self, keys and delete_sub_keys. Each step is looked up on self, so a
// subclass that overrides _is_directory, _delete_directory or _delete_file changes what happens
// here. Keys handled before a failure stay deleted.
py::object delete_keys(tc::Args& a) {
    py::handle self = a[0], keys = a[1];
    tc::check_list(keys, "keys");
    // Keys one at a time, in list order; the first failure ends the call.
    for (py::handle key : keys) {
        if (tc::truthy(self.attr("_is_directory")(key))) {
            self.attr("_delete_directory")(py::arg("key") = key, py::arg("delete_sub_keys") = a[2]);
        } else {
            self.attr("_delete_file")(py::arg("key") = key);
        }
    }
    return py::none();
}

py::object delete_directory(tc::Args& a) {
    py::handle self = a[0], key = a[1];
    tc::check_str(key, "key");
    py::object os = tc::module("os");
    if (tc::truthy(a[2])) {
        // rmtree with ignore_errors reports nothing, so the lexists test afterwards decides which
        // message is logged. lexists also counts a dangling link as present. rmtree refuses a link
        // to a folder, so such a key stays and gets the warning.
        tc::lookup("shutil", "rmtree")(key, py::arg("ignore_errors") = true);
        if (tc::truthy(os.attr("path").attr("lexists")(key))) {
            tc::log(self.attr("logger"), "warning",
                    "Could not delete all files and folders under key : " + key_text(key));
        } else {
            tc::log(self.attr("logger"), "info", "Deleted all files and folders under key : " + key_text(key));
        }
        return py::none();
    }
    // rmdir raises on a folder that still has entries, and the success message is then not
    // reached.
    os.attr("rmdir")(key);
    tc::log(self.attr("logger"), "info", "Deleted empty folder : " + key_text(key));
    return py::none();
}

py::object delete_file(tc::Args& a) {
    py::handle self = a[0], key = a[1];
    tc::check_str(key, "key");
    tc::lookup("os", "remove")(key);
    tc::log(self.attr("logger"), "info", "Deleted file : " + key_text(key));
    return py::none();
}

}  // namespace

void add_key_ops(tc::ClassBuilder& b) {
    b.method("delete_keys", {"keys", tc::Param("delete_sub_keys", py::bool_(false))}, delete_keys,
             "Delete local files and folders named by keys, in list order; folders with their "
             "contents when delete_sub_keys is true.");
    b.method("_delete_directory", {"key", tc::Param("delete_sub_keys", py::bool_(false))}, delete_directory,
             "Remove a folder: with its contents, or only when it is empty.");
    b.method("_delete_file", {"key"}, delete_file, "Remove a file or link (never a link's target).");
    // A key that cannot be encoded, or has no status, answers false, so delete_keys passes it to
    // _delete_file, where os.remove raises the error.
    b.staticmethod("_is_directory", {"key"}, [](tc::Args& a) -> py::object {
        tc::check_str(a[0], "key");
        std::string p;
        struct stat st;
        bool dir = false;
        try {
            p = fs_encode(a[0]);
            // The && keeps st from being read when stat_path fails and may have left it unset.
            dir = stat_path(p, &st) && S_ISDIR(st.st_mode);
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
        }
        return py::bool_(dir);
    }, "Whether the key names an existing folder (links followed).");
}

}  // namespace diskview
