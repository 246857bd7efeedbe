// Replacing a file whole, and creating the folders of a file under a folder
// that must contain it.
//
// The new content of a file goes into a temporary file in the file's own
// folder (".<name>.<random>.part"), which is moved over the file once it is
// complete: until then the old file stays whole, and a failed or cut write
// only removes the temporary file. The temporary file is never open to more
// users than the file it replaces; once moved it has that file's permission
// bits, and its owner and group where this process may give them (root). A
// new file gets the usual default (0666 less the umask). Files holding
// secrets are written by atomic_write (fs.hpp), always 0600. Engines are
// handed the open temporary file where they take one: a path is opened anew
// by them and would follow whatever was put at its name meanwhile.
#pragma once

#include "gil.hpp"

#include <string>

namespace py = pybind11;

namespace tc {

// Creates the temporary file for `target` and opens it for writing. Returns
// the descriptor, or -1 with errno set; `temp` receives its path. Runs
// without the GIL.
int open_replacement(const std::string& target, std::string* temp);
// Moves the finished temporary file over `target`. An existing regular
// file's owner passes to the new one where this process may give it, and with
// `keep_mode` its permission bits too. Returns 0 or an errno value (the
// temporary file is then still there). Runs without the GIL.
int commit_replacement(const std::string& temp, const std::string& target, bool keep_mode = true);
// A new owner-only working folder for `target` under the same kind of name,
// for an engine that writes a folder of parts. Returns 0, or -1 with errno
// set; `temp` receives its path. Runs without the GIL.
int make_replacement_folder(const std::string& target, std::string* temp);

// The same with Python paths: the temporary file's path (a text) after it was
// created and closed; the host's OSError naming the folder when it cannot be.
py::object new_replacement(py::handle target);
// The same, left open: (its path, a binary file object that owns the
// descriptor and is closed by the caller).
py::tuple open_new_replacement(py::handle target);
// The working folder's path (a text); the OSError naming the folder of
// `target` when it cannot be made.
py::object new_replacement_folder(py::handle target);
// Moves it into place (the OSError naming the target when that fails).
void commit_replacement(py::handle temp, py::handle target);
// Removes a temporary file that will not be used (errors ignored).
void discard_replacement(py::handle temp);
// Replaces the file at `path` whole by `content`: bytes as they are, a text
// as open(path, "w", encoding=encoding) writes it (the locale's encoding when
// none is given). A link at `path` is replaced, never written through. An
// `executable` file (a script) may be run by whoever may read it: its mode
// is set on the new file's descriptor before it is moved into place.
void replace_file(py::handle path, py::handle content, const char* encoding = nullptr, bool executable = false);

// A file received in pieces across calls (a download stream): the pieces go
// into its temporary file, which `holder` keeps in its attribute
// `_download_pending` as (target, temporary file) only while the file is in
// progress.
// The target of the file in progress, or None.
py::object pending_target(py::handle holder);
// The temporary file of the file in progress (one must be).
py::object pending_temp(py::handle holder);
// Begins a new file for `target`: the file before it is complete and moved
// into place first. With `continue_local` the new file starts as a copy of
// the regular file at `target` (read through the reader; anything else is
// not copied). Returns the new temporary file.
py::object pending_begin(py::handle holder, py::handle target, bool continue_local = false);
// Whether a file time of `seconds` since the epoch is one this platform's
// file times hold (finite, whole seconds within time_t).
bool holds_file_time(double seconds);
// Appends `n` bytes to the file in progress (never through a link) and, for a
// positive `mtime`, sets its access and modification times to it (a time the
// platform does not hold is an OSError, never a time of another date). The
// OSError naming the file when it cannot be written. Releases the GIL.
void pending_append(py::handle holder, const char* data, size_t n, double mtime = 0);
// Moves the file in progress into place (nothing when there is none).
void pending_finish(py::handle holder);
// Drops the file in progress; the older file at its target stays whole.
void pending_discard(py::handle holder);

// Creates the folder `folder` (a path at or below `root`, as written) one
// level at a time, never through a symbolic link or a folder that leads out
// of `root`; `root` itself is created when missing. Returns the real path
// (links resolved) of the folder, or None when it, or any part of it, lies
// outside the real `root` (nothing further is created then).
py::object make_folders_inside(py::handle root, py::handle folder);

}  // namespace tc
