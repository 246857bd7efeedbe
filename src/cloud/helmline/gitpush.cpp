// push_files_to_git: local files into one folder of the git repository that
// a git key stands for, as one multipart POST ("git_key", "push_folder",
// then one part per file under its base name). Every file is read whole
// before anything is sent, so a file that cannot be read sends nothing; a
// pipe, socket or device is left out with a warning.
#include "helmline.hpp"

namespace helmline {
namespace {

py::object push_files_to_git(py::handle self, py::handle git_key, py::handle push_folder, py::handle file_paths) {
    // paths are text: any other element (a number would open a file descriptor) is
    // refused before the first file is opened
    for (py::handle path : file_paths) tc::check_exact(path, &PyUnicode_Type, "file_paths");
    py::list files;
    py::object basename = tc::lookup("os.path", "basename");
    for (py::handle path : file_paths) {
        py::object content = tc::read_regular_file(path);
        if (content.is_none()) {
            tc::warn_not_regular(logger_of(self), path);
            continue;
        }
        py::object name = basename(path);
        files.append(py::make_tuple(name, py::make_tuple(name, content)));
    }
    Form form;
    form.add("git_key", git_key).add("push_folder", push_folder);
    py::object timeout = tc::attr(own("CoreDef"), "GIT_PUSH_TIME_OUT_SECONDS");
    // without files the two fields go as an ordinary form
    py::object reply = send(self, "post", api_url(self, "git/push/"), form.pairs(), py::handle(), py::object(),
                            files.empty() ? py::handle() : py::handle(files), timeout);
    if (!reply_ok(reply)) return error_result(self, reply, "Could not push files to git");
    return success_result();
}

}  // namespace

void add_git_push(tc::ClassBuilder& c) {
    c.method("push_files_to_git", {{"git_key", tc::Str}, {"push_folder_name", tc::Str}, {"file_paths", tc::List}},
             push_files_to_git, "Uploads local files into one folder of the repository of a git key.");
}

}  // namespace helmline
