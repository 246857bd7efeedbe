// Worksheet files: writing the worksheet (with home paths shortened and
// prediction tokens cleared), saving it to a local path or through a staged
// copy to a worker path, and opening a local or downloaded worksheet file.
#include "csvrow.hpp"
#include "sheetdesk.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sheetdesk {

AsciiText::AsciiText(size_t room) { grow(room); }

void AsciiText::grow(size_t n) {
    // (never the room of no characters: PyUnicode_New gives its one empty str for that)
    const size_t room = std::max({size_ + n, 2 * room_, size_t{64}});
    PyObject* made = PyUnicode_New(static_cast<Py_ssize_t>(room), 127);
    if (!made) throw py::error_already_set();
    py::object next = py::reinterpret_steal<py::object>(made);
    char* data = static_cast<char*>(tc::new_chars(made).data);
    if (size_ > 0) std::memcpy(data, data_, size_);
    str_ = std::move(next);
    data_ = data;
    room_ = room;
}

bool AsciiText::json(py::handle v, int indent, int level) {
    scratch_.clear();
    const bool plain = tc::json_indented(v, indent, level, scratch_);
    append(scratch_);
    return plain;
}

py::str AsciiText::finish() {
    const bool ascii = std::all_of(data_, data_ + size_, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    py::str out;
    if (!ascii) {
        out = tc::make_text(std::string_view(data_, size_));
    } else {
        // the str cut to the text's size (its own block made smaller, not copied)
        PyObject* made = str_.release().ptr();
        if (PyUnicode_Resize(&made, static_cast<Py_ssize_t>(size_)) != 0) {
            Py_DECREF(made);
            throw py::error_already_set();
        }
        out = py::reinterpret_steal<py::str>(made);
    }
    str_ = py::object();
    data_ = nullptr;
    size_ = room_ = 0;
    return out;
}

namespace {

py::object files_core_def(const char* name) { return tc::attr(tc::lookup("tarvenacore.basekinds", "CoreDef"), name); }

bool files_is(py::handle value, const char* cls) {
    int r = PyObject_IsInstance(value.ptr(), own(cls).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object files_ok(py::handle msg = py::handle()) {
    py::kwargs kw;
    if (msg) kw["msg"] = msg;
    kw["success"] = true;
    return op_result(kw);
}

// The result of a caught failure: `msg`, then the failure's kind and text.
py::object files_failed(py::handle msg) {
    py::kwargs kw;
    kw["msg"] = msg;
    kw["exc_info"] = true;
    return op_result(kw);
}

// A requirement that holds also under `python -O`: a failed transfer must
// never be reported as a saved or opened worksheet.
void files_require(bool cond, py::handle msg = py::handle()) {
    if (cond) return;
    if (msg) tc::raise(PyExc_AssertionError, msg);
    PyErr_SetNone(PyExc_AssertionError);
    throw py::error_already_set();
}

py::object ospath(const char* name) { return tc::lookup("os.path", name); }

// Whether `path` is `folder` or lies below it (both absolute and normalised).
bool files_inside(py::handle path, py::handle folder, bool allow_same) {
    if (tc::text_equal(path, folder)) return allow_same;
    py::list both;
    both.append(path);
    both.append(folder);
    return tc::text_equal(ospath("commonpath")(both), folder);
}

// The folder of one node below a local sync root; a name that would leave the
// root (or be the root) is refused
// (None when refused).
py::object files_node_folder(py::handle root_value, py::handle node) {
    py::object root = ospath("normpath")(ospath("abspath")(root_value));
    py::object name = tc::attr(node, "name");
    tc::check_exact(name, &PyUnicode_Type, "name");
    py::object folder = ospath("normpath")(ospath("join")(root, name));
    if (tc::chars(name).length == 0 || !files_inside(folder, root, false)) return py::none();
    return folder;
}

// A worker path relative to the worker's home folder: only a leading
// "<home>/" is cut, and leading "/" are dropped, so every worker path lands
// below the node's folder.
py::object files_worker_relative(py::handle worker_path) {
    py::object prefix = tc::to_text(files_core_def("NODE_HOME_PATH")) + py::str("/");
    py::object rel = py::reinterpret_borrow<py::object>(worker_path);
    if (tc::truthy(rel.attr("startswith")(prefix))) {
        rel = rel[py::slice(tc::chars(prefix).length, tc::chars(rel).length, 1)];
    }
    return rel.attr("lstrip")("/");
}

// Where a worksheet for the worker path is staged before its upload, or
// None when that place would not lie below the node's folder in the upload
// root (then nothing is written).
py::object files_staging_path(py::handle node, py::handle worker_path) {
    py::object folder = files_node_folder(files_core_def("SYNC_UPLOAD_FOLDER_IN_LOCAL"), node);
    if (folder.is_none()) return folder;
    py::object rel = files_worker_relative(worker_path);
    py::object staged = ospath("normpath")(ospath("join")(folder, rel));
    py::object name = tc::lookup("posixpath", "basename")(worker_path);
    if (!files_inside(staged, folder, false) || tc::chars(name).length == 0 ||
        !tc::text_equal(ospath("basename")(staged), name)) {
        return py::none();
    }
    return staged;
}

// The local folder a worker file is downloaded into; refused (ValueError)
// when it would not lie in the node's folder of the download root.
py::object files_download_folder(py::handle node, py::handle worker_path) {
    py::object folder = files_node_folder(files_core_def("SYNC_DOWNLOAD_FOLDER_IN_LOCAL"), node);
    py::object rel = files_worker_relative(worker_path);
    py::object part = rel.attr("rpartition")("/")[py::int_(0)];
    py::object name = rel.attr("rpartition")("/")[py::int_(2)];
    py::object target = folder.is_none() ? folder : ospath("normpath")(ospath("join")(folder, part));
    if (folder.is_none() || !files_inside(target, folder, true) || tc::chars(name).length == 0 ||
        tc::text_equal(name, py::str("..")) || tc::text_equal(name, py::str("."))) {
        tc::raise(PyExc_ValueError,
                  py::str("The worker path {!r} would not be downloaded as a file of the local sync folder")
                      .format(worker_path));
    }
    return target;
}

// --- writing ---------------------------------------------------------------------

void replace_home_dir(py::handle self) {
    py::object sheetkit = tc::attr(self, "sheetkit");
    tc::host_assert(!sheetkit.is_none());
    py::object load = step_type("LOAD"), save = step_type("SAVE");
    py::object key = step_param("CONN_CONF");
    for (py::handle step : py::reinterpret_borrow<py::iterable>(tc::attr(sheetkit, "step_list"))) {
        py::object kind = tc::attr(step, "step_type");
        if (!equals(kind, load) && !equals(kind, save)) continue;
        py::object conf = step.attr("get_conn_conf")();
        if (conf.is_none() || !files_is(conf, "LocalFileConnConf")) continue;
        py::object path = tc::attr(conf, "file_path");
        tc::host_assert(!path.is_none());
        py::object text = tc::to_text(path);
        py::object written = tc::home_written(text);
        if (written.equal(text)) continue;
        conf.attr("file_path") = written;
        tc::attr(step, "step_params")[key] = conf;
    }
}

void filter_auth_from_steps(py::handle self) {
    py::object sheetkit = tc::attr(self, "sheetkit");
    tc::host_assert(!sheetkit.is_none());
    py::object predict = step_type("PREDICT_API");
    py::object key = step_param("PREDICT_API_TOKEN");
    for (py::handle step : py::reinterpret_borrow<py::iterable>(tc::attr(sheetkit, "step_list"))) {
        if (equals(tc::attr(step, "step_type"), predict)) tc::attr(step, "step_params")[key] = py::none();
    }
}

// A sample of the frame, or None when there is nothing to write. A random
// sample larger than the frame takes the whole frame. A frame without rows
// is written whole (its header and column types: it opens again as an
// empty frame of its columns, an empty part one without columns); one
// without columns either only when it is `kept` (an original frame the
// worksheet does not keep is an empty frame standing in for none).
py::object files_sample(py::handle frame, py::handle sampling_method, py::handle sample_size, bool kept) {
    if (frame.is_none()) return py::none();
    Py_ssize_t rows = py::len(frame);
    if (rows == 0) {
        return kept || py::len(tc::attr(frame, "columns")) > 0 ? py::reinterpret_borrow<py::object>(frame) : py::none();
    }
    py::object size = py::reinterpret_borrow<py::object>(sample_size);
    if (!sampling_method.is_none() && !size.is_none() &&
        tc::text_equal(tc::upper(sampling_method), py::str("RANDOM")) && size.cast<Py_ssize_t>() > rows) {
        size = py::int_(rows);
    }
    py::object sample = own("TableCraftC").attr("sample")(py::arg("df") = frame, py::arg("sampling_method") = sampling_method,
                                                          py::arg("sample_size") = size);
    if (py::len(sample) == 0) return py::none();
    return sample;
}

// The member of the worksheet JSON that holds the column types of the CSV
// parts (coltypes.cpp).
constexpr const char* kColumnTypes = "data_column_types";

py::object save_sheetkit_to_local_path(py::handle self, py::handle given_path, py::handle sampling_method,
                                       py::handle sample_size, py::handle include_data) {
    py::object file_path = tc::expand_home(given_path);
    try {
        self.attr("_replace_home_dir")();
        // (the written copy clears the prediction tokens; the live steps keep theirs)
        py::object sheetkit = tc::attr(self, "sheetkit");
        py::object trimmed = sheetkit.attr("get_trimmed_sheetkit_for_json")();
        py::object converter = tc::attr(sheetkit, "json_converter");
        py::object original = py::none(), present = py::none();
        std::vector<std::pair<const char*, PartTypes>> parts;
        if (tc::truthy(include_data)) {
            py::object original_sample = files_sample(tc::attr(sheetkit, "original_df"), sampling_method, sample_size,
                                                      tc::truthy(tc::attr(sheetkit, "keep_original_df")));
            py::object present_sample = files_sample(tc::attr(sheetkit, "df"), sampling_method, sample_size, true);
            // a frame that would not open again as it is is refused before anything is written
            if (!original_sample.is_none()) parts.emplace_back("original_data", part_column_types(original_sample));
            if (!present_sample.is_none()) parts.emplace_back("present_data", part_column_types(present_sample));
            // each sample is written as its CSV text by the archive writer, straight into its member
            original = original_sample;
            present = present_sample;
        }
        // the worksheet's fields, then the column types of the CSV parts
        py::dict form(converter(trimmed));
        // the column types (of thousands of columns in a wide frame) are
        // encoded natively where they are plain JSON values, in the place
        // and form json.dumps gives them: json.dumps gives the other fields,
        // with a stand-in for the types (ASCII alone: json.dumps escapes
        // every other character), and the types are written in its place
        py::object stand_in = py::str("column types {}").format(tc::lookup("uuid", "uuid4")().attr("hex"));
        form[kColumnTypes] = stand_in;
        py::object fields = tc::lookup("json", "dumps")(form, py::arg("default") = converter, py::arg("indent") = 2);
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(fields.ptr(), &size);
        if (!utf8) throw py::error_already_set();
        const std::string_view whole(utf8, static_cast<size_t>(size));
        const std::string quoted = "\"" + std::string(tc::utf8(stand_in)) + "\"";
        const size_t at = whole.find(quoted);
        if (at == std::string_view::npos) tc::raise(PyExc_RuntimeError, "The worksheet's fields lost the place of their column types");
        // (room for the whole text at once: a wide frame's types are megabytes)
        size_t room = whole.size() + 64;
        for (const auto& named : parts) room += named.second.json_room(2, 2) + 64;
        AsciiText joined(room);
        joined.append(whole.substr(0, at));
        bool plain = true;
        if (parts.empty()) {
            joined += "{}";
        } else {
            joined.push_back('{');
            for (size_t k = 0; k < parts.size() && plain; ++k) {
                const auto& [name, part] = parts[k];
                joined += k == 0 ? "\n    \"" : ",\n    \"";
                joined += name;
                joined += "\": ";
                plain = part.json(2, 2, joined);
                joined += ",\n    \"";
                joined += name;
                joined += "_labels\": ";
                plain = plain && joined.json(part.labels_type, 2, 2);
            }
            joined += "\n  }";
        }
        py::object text;
        if (plain) {
            joined.append(whole.substr(at + quoted.size()));
            fields = py::object();
            text = joined.finish();
        } else {
            joined.finish();
            py::dict types;
            for (const auto& [name, part] : parts) {
                types[name] = part.as_list();
                types[py::str(std::string(name) + "_labels")] = part.labels_type;
            }
            form[kColumnTypes] = types;
            text = tc::lookup("json", "dumps")(form, py::arg("default") = converter, py::arg("indent") = 2);
        }
        // (a replaced worksheet file keeps its permission bits: the writer
        // gives them to its working file before the move, never by path
        // afterwards, which would follow a link put there meanwhile)
        tc::lookup("tarvenacore.diskview", "SheetKitFile")
            .attr("save_sheetkit_file")(py::arg("path") = file_path, py::arg("sheetkit_data_json") = text,
                                        py::arg("original_df_str_io") = original, py::arg("present_df_str_io") = present);
        tc::log(logger_of(self), "debug", "Completed saving Worksheet");
        return files_ok(py::str("Completed saving Worksheet"));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope handled(e);
        tc::log(logger_of(self), "error", "Could not save Worksheet", true);
        return files_failed(py::str("Could not save Worksheet"));
    }
}

// --- saving to a location ------------------------------------------------------------

py::object files_upload(py::handle self, py::handle local_path, py::handle worker_path) {
    py::object factory = tc::lookup("tarvenacore.moverdesk", "FileTransferManagerFactory");
    py::object node = tc::attr(self, "node");
    files_require(!node.is_none());
    files_require(!local_path.is_none());
    files_require(!worker_path.is_none());
    py::object target_dir = tc::lookup("posixpath", "dirname")(worker_path);
    py::object manager = factory.attr("create_upload_to_worker_file_transfer_manager")(
        py::arg("file_path") = local_path, py::arg("target_dir_path") = target_dir, py::arg("node") = node);
    manager.attr("get_ready")();
    py::object result = manager.attr("transfer")();
    py::object handler = tc::attr(manager, "handler");
    files_require(!handler.is_none());
    files_require(!tc::attr(self, "node").is_none());
    py::object statuses = tc::attr(handler, "target_file_status_list");
    // The target statuses are those listed before the transfer, so a new
    // file has none: they only tell why a failed transfer failed.
    bool sent = tc::truthy(tc::attr(result, "success"));
    files_require(sent || (!statuses.is_none() && py::len(statuses) > 0),
                  py::str("Unable to upload file : ") + tc::to_text(local_path) + py::str(" to node : ") +
                      tc::to_text(tc::attr(node, "name")));
    files_require(sent);
    return files_ok(py::str("Worksheet successfully saved to location : ") + tc::to_text(worker_path));
}

py::object save_sheetkit(py::handle self, py::handle dest_conn_conf, py::handle include_data) {
    bool to_worker = false;
    py::object local_path;
    py::object worker_path = py::none();
    if (files_is(dest_conn_conf, "LocalFileConnConf")) {
        local_path = tc::expand_home(tc::attr(dest_conn_conf, "file_path"));
        tc::log(logger_of(self), "debug", py::str("Saving Worksheet to ") + tc::to_text(local_path));
    } else if (files_is(dest_conn_conf, "WorkerFileConnConf")) {
        to_worker = true;
        worker_path = tc::attr(dest_conn_conf, "file_path");
        tc::host_assert(!tc::attr(self, "node").is_none());
        tc::host_assert(!worker_path.is_none());
        local_path = files_staging_path(tc::attr(self, "node"), worker_path);
        if (local_path.is_none()) {
            py::kwargs kw;
            kw["error"] = true;
            kw["msg"] = py::str("Save to location : ") + tc::to_text(worker_path) +
                        py::str(" failed. Its local copy would lie outside the local sync folder.");
            py::object refused = op_result(kw);
            self.attr("add_sys_log_err")(tc::attr(refused, "msg"));
            return refused;
        }
    } else {
        tc::raise(PyExc_NotImplementedError, "Saving worksheets to cloud locations is not supported yet");
    }
    self.attr("add_sys_log_success")(py::str("Saving to ") + tc::to_text(tc::attr(dest_conn_conf, "friendly_desc")));
    tc::host_assert(!local_path.is_none());
    py::object result = self.attr("save_sheetkit_to_local_path")(
        py::arg("file_path") = local_path, py::arg("sampling_method") = tc::attr(dest_conn_conf, "sampling_method"),
        py::arg("sample_size") = tc::attr(dest_conn_conf, "sample_size"), py::arg("include_data") = include_data);
    if (!tc::truthy(tc::attr(result, "success"))) {
        self.attr("add_sys_log_err")(tc::to_text(tc::attr(result, "msg")));
        return result;
    }
    if (!to_worker) return result;
    try {
        return files_upload(self, local_path, worker_path);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope handled(e);
        py::object failed = files_failed(py::str("Save to location : ") + tc::to_text(worker_path) + py::str(" failed."));
        self.attr("add_sys_log_err")(tc::attr(failed, "msg"));
        return failed;
    }
}

// --- opening -------------------------------------------------------------------------

py::object files_download(py::handle self, py::handle source_conn_conf) {
    py::object worker_path = tc::attr(source_conn_conf, "file_path");
    py::object node = tc::attr(self, "node");
    files_require(!worker_path.is_none());
    files_require(!node.is_none());
    py::object folder = files_download_folder(node, worker_path);
    py::object factory = tc::lookup("tarvenacore.moverdesk", "FileTransferManagerFactory");
    files_require(!tc::attr(self, "node").is_none());
    py::object manager = factory.attr("create_download_from_worker_file_transfer_manager")(
        py::arg("file_path") = worker_path, py::arg("target_dir_path") = folder, py::arg("node") = node);
    manager.attr("get_ready")();
    py::object result = manager.attr("transfer")();
    py::object handler = tc::attr(manager, "handler");
    files_require(!handler.is_none());
    // a failed download must not open an earlier copy left in the folder
    files_require(tc::truthy(tc::attr(result, "success")), tc::to_text(tc::attr(result, "msg")));
    // the worker must have reported the file (else an earlier copy in the
    // download folder would be opened as if it were the worker's)
    py::object sources = tc::attr(handler, "source_file_status_list");
    py::object statuses = tc::attr(handler, "target_file_status_list");
    files_require(!sources.is_none() && py::len(sources) > 0 && !statuses.is_none() && py::len(statuses) > 0,
                  py::str("Unable to download file(s) : ") +
                      tc::to_text(tc::attr(tc::attr(manager, "file_transfer_def"), "source_path_list")) +
                      py::str(" from node"));
    py::object local = tc::attr(statuses[py::int_(0)], "file_path");
    self.attr("_create_socketline_if_needed")();
    return local;
}

// The frame of one CSV part (read with its stored column types when the
// file has them; `types` is null when it has none), and the part released
// from the record. Floats come back exactly as written.
py::object files_read_part(py::handle record, const char* name, py::handle limit, const StoredPart* types,
                           py::handle labels_type, py::list& fallen) {
    py::object buffer = tc::attr(record, name);
    if (buffer.is_none()) return py::object();
    const char* part = std::strcmp(name, "present_data_bytes_io") == 0 ? "present data" : "original data";
    refuse_cut_texts(buffer, part);
    bool blank_led = false, skip_blank_lines = true;
    if (!types) refuse_uneven_rows(buffer, part, -1, &blank_led);
    py::object readable = blank_led ? part_for_reader(buffer, skip_blank_lines) : buffer;
    py::object frame = !types ? tc::lookup("pandas", "read_csv")(readable,
                                                                 py::arg("encoding") = "utf-8", py::arg("nrows") = limit,
                                                                 py::arg("float_precision") = "round_trip",
                                                                 py::arg("skip_blank_lines") = skip_blank_lines)
                              : read_typed_part(buffer, part, limit, *types, labels_type, fallen);
    py::delattr(record, name);
    return frame;
}

// Whether the record's present part is its original part byte for byte, with
// the same column types and label type (the original part already read, and
// released from the record).
bool files_same_part(py::handle record, const StoredTypes* types, py::handle original_bytes) {
    py::object present = tc::attr(record, "present_data_bytes_io");
    if (present.is_none() || original_bytes.is_none()) return false;
    if (!types || types->parts[0] != types->parts[1] || !equals(types->labels[0], types->labels[1])) return false;
    return tc::truthy(present.attr("getvalue")().attr("__eq__")(original_bytes));
}

// "<position> (<kind>)" of the saved steps the worksheet could not rebuild,
// one for each kind of failure (with how many more failed alike).
py::object files_skipped_steps(py::handle data, py::handle sheetkit) {
    py::object entries = py::reinterpret_borrow<py::dict>(data).attr("get")("step_list");
    if (!PyList_Check(entries.ptr()) || py::len(entries) <= py::len(tc::attr(sheetkit, "step_list"))) return py::none();
    py::object names = own("Worksheet").attr("_read_saved_steps")(entries)[py::int_(1)];
    return py::str(", ").attr("join")(names);
}

// A warning entry naming the columns whose stored types could not be rebuilt;
// its text (None when every column was rebuilt).
py::object files_warn_fallen(py::handle self, py::list& original, py::list& present) {
    py::list parts;
    std::pair<const char*, py::list*> named[] = {{"present data: ", &present}, {"original data: ", &original}};
    for (auto& [what, names] : named) {
        if (names->empty()) continue;
        py::list once;
        for (py::handle n : *names) {
            if (!once.contains(n)) once.append(n);
        }
        parts.append(py::str(what) + py::str(", ").attr("join")(once));
    }
    if (parts.empty()) return py::none();
    py::object text = py::str("Some saved column types could not be rebuilt; these columns were read as the CSV reader "
                              "infers them. ") + py::str("; ").attr("join")(parts);
    add_sys_entry(self, text, "WARNING");
    return text;
}

py::object load_sheetkit(py::handle self, py::handle source_conn_conf) {
    try {
        py::object local_path;
        if (files_is(source_conn_conf, "LocalFileConnConf")) {
            local_path = tc::expand_home(tc::attr(source_conn_conf, "file_path"));
        } else if (files_is(source_conn_conf, "WorkerFileConnConf")) {
            local_path = files_download(self, source_conn_conf);
        } else {
            py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(source_conn_conf.ptr()));
            tc::raise(PyExc_NotImplementedError,
                      py::str("Loading Tarvena AI worksheet from ") + tc::to_text(cls) + py::str(" is not supported yet"));
        }
        py::object size = tc::attr(source_conn_conf, "sample_size");
        py::object limit = py::none();
        if (!size.is_none()) {
            int positive = PyObject_RichCompareBool(size.ptr(), py::int_(0).ptr(), Py_GT);
            if (positive < 0) throw py::error_already_set();
            if (positive == 1) limit = size;
        }
        tc::host_assert(!local_path.is_none());
        // (the column types member is left as its text, read here in place: a wide frame lists thousands)
        py::tuple opened = tc::lookup("tarvenacore.diskview", "SheetKitFile").attr("_open_sheetkit_file")(local_path);
        py::object record = opened[0];
        py::object data = tc::attr(record, "sheetkit_data_dict");
        tc::host_assert(!data.is_none());
        std::unique_ptr<StoredTypes> types;
        if (!opened[1].is_none()) {
            py::tuple span = opened[1];
            py::object json = span[0];
            const std::string_view text =
                PyBytes_Check(json.ptr()) ? std::string_view(PyBytes_AS_STRING(json.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(json.ptr())))
                                          : tc::utf8(json);
            const auto begin = span[1].cast<size_t>(), end = span[2].cast<size_t>();
            types = std::make_unique<StoredTypes>(stored_types(text.substr(begin, end - begin)));
        }
        opened = py::tuple();
        // The worksheet is built whole before it replaces the manager's.
        py::object sheetkit = own("Worksheet").attr("create_from_dict")(data);
        py::dict meta(data);
        if (!types && meta.contains(kColumnTypes)) {
            // (the record keeps none of them)
            types = std::make_unique<StoredTypes>(stored_types(meta[kColumnTypes]));
            if (PyDict_DelItemString(meta.ptr(), kColumnTypes) != 0) throw py::error_already_set();
        }
        // a file that has the column types has them for each of its parts
        const StoredPart* part_types[2] = {types ? types->parts[0].get() : nullptr, types ? types->parts[1].get() : nullptr};
        py::object labels_types[2] = {types ? types->labels[0] : py::none(), types ? types->labels[1] : py::none()};
        py::list fallen[2];
        py::object original_stream = tc::attr(record, "original_data_bytes_io");
        py::object original_bytes = original_stream.is_none() ? py::object(py::none()) : original_stream.attr("getvalue")();
        original_stream = py::object();
        py::object original = files_read_part(record, "original_data_bytes_io", limit, part_types[0], labels_types[0], fallen[0]);
        if (original) {
            sheetkit.attr("original_df") = original;
            sheetkit.attr("keep_original_df") = true;
        } else {
            sheetkit.attr("original_df") = tc::lookup("pandas", "DataFrame")();
            sheetkit.attr("keep_original_df") = false;
        }
        py::object present;
        const bool same = original && fallen[0].empty() && files_same_part(record, types.get(), original_bytes);
        original_bytes = py::object();
        if (same) {
            // a present part that is the original part again (a worksheet saved as it was loaded) is
            // read once: the present frame is a copy of the original one
            present = original.attr("copy")(py::arg("deep") = true);
            py::delattr(record, "present_data_bytes_io");
        } else {
            present = files_read_part(record, "present_data_bytes_io", limit, part_types[1], labels_types[1], fallen[1]);
        }
        if (present) sheetkit.attr("df") = present;
        py::object skipped = files_skipped_steps(data, sheetkit);
        py::object previous = tc::attr(self, "sheetkit");
        self.attr("sheetkit") = sheetkit;
        try {
            self.attr("clean_and_migrate_steps")();
        } catch (py::error_already_set&) {
            self.attr("sheetkit") = previous;
            throw;
        }
        // what was not opened as it was saved makes the result a warning, and
        // a warning entry each
        py::list warnings;
        if (!skipped.is_none()) {
            py::object text = py::str("Worksheet opened without the saved steps that could not be read: ") + skipped;
            add_sys_entry(self, text, "WARNING");
            warnings.append(text);
        }
        py::object fell_back = files_warn_fallen(self, fallen[0], fallen[1]);
        if (!fell_back.is_none()) warnings.append(fell_back);
        if (!warnings.empty()) {
            py::kwargs kw;
            kw["warning"] = true;
            kw["msg"] = py::str("\n").attr("join")(warnings);
            return op_result(kw);
        }
        return files_ok();
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope handled(e);
        tc::log(logger_of(self), "debug", "Could not load Worksheet", true);
        return files_failed(py::str("Could not load Worksheet"));
    }
}

}  // namespace

void add_files(tc::ClassBuilder& c) {
    c.method("save_sheetkit_to_local_path",
             {{"file_path", tc::Str}, tc::opt("sampling_method", tc::Str), tc::opt("sample_size", tc::Int),
              {"include_data", py::bool_(true)}},
             save_sheetkit_to_local_path,
             "Writes the worksheet file: the worksheet JSON and, with `include_data`, CSV samples of the original "
             "and present frames (a random sample never larger than its frame). Home paths of load and save "
             "steps are written with \"~\" and prediction tokens cleared, on the worksheet itself. A failure is "
             "the error result \"Could not save Worksheet\", never raised.");
    c.method("_replace_home_dir", {}, replace_home_dir,
             "Writes the local paths of load and save steps that start with the home folder with a leading \"~\".");
    c.method("_filter_auth_from_steps", {}, filter_auth_from_steps, "Clears the token of every prediction step.");
    c.method("save_sheetkit",
             {{"dest_conn_conf", tc::Type::instance_of("tarvenacore.api_base", "ConnConf")}, {"include_data", py::bool_(true)}},
             save_sheetkit,
             "Saves the worksheet file to a local path, or stages it below the node's folder of the local upload "
             "folder and uploads it to the worker path. A worker path whose staged copy would leave that folder "
             "is refused; a failed save adds an error entry. Other locations raise NotImplementedError.");
    c.method("load_sheetkit", {"source_conn_conf"}, load_sheetkit,
             "Opens a worksheet file (local, or downloaded from the worker below the node's folder of the local "
             "download folder) and makes it the manager's worksheet once it is fully read. Saved steps that "
             "could not be read, or columns read as the CSV reader infers them, make the result a warning naming "
             "them. A failure is the error result \"Could not load Worksheet\" and keeps the previous worksheet.");
}

}  // namespace sheetdesk
