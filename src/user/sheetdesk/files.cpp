// Worksheet files: writing the worksheet (with home paths shortened and
// prediction tokens cleared), saving it to a local path or through a staged
// copy to a worker path, and opening a local or downloaded worksheet file.
#include "csvrow.hpp"
#include "sheetdesk.hpp"

namespace sheetdesk {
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
    if (PyUnicode_GET_LENGTH(name.ptr()) == 0 || !files_inside(folder, root, false)) return py::none();
    return folder;
}

// A worker path relative to the worker's home folder: only a leading
// "<home>/" is cut, and leading "/" are dropped, so every worker path lands
// below the node's folder.
py::object files_worker_relative(py::handle worker_path) {
    py::object prefix = tc::to_text(files_core_def("NODE_HOME_PATH")) + py::str("/");
    py::object rel = py::reinterpret_borrow<py::object>(worker_path);
    if (tc::truthy(rel.attr("startswith")(prefix))) {
        rel = rel[py::slice(PyUnicode_GET_LENGTH(prefix.ptr()), PyUnicode_GET_LENGTH(rel.ptr()), 1)];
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
    if (!files_inside(staged, folder, false) || PyUnicode_GET_LENGTH(name.ptr()) == 0 ||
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
    if (folder.is_none() || !files_inside(target, folder, true) || PyUnicode_GET_LENGTH(name.ptr()) == 0 ||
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
        py::object home = tc::to_text(ospath("expanduser")("~"));
        py::object path = tc::attr(conf, "file_path");
        tc::host_assert(!path.is_none());
        py::object text = tc::to_text(path);
        if (!tc::truthy(text.attr("startswith")(home))) continue;
        conf.attr("file_path") = text.attr("replace")(home, "~", 1);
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

// A sample of the frame, or None when there are no rows to write. A random
// sample larger than the frame takes the whole frame.
py::object files_sample(py::handle frame, py::handle sampling_method, py::handle sample_size) {
    if (frame.is_none()) return py::none();
    Py_ssize_t rows = py::len(frame);
    if (rows == 0) return py::none();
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

// The CSV text of a sample (None for none).
py::object files_csv_buffer(py::handle sample) {
    if (sample.is_none()) return py::none();
    py::object buffer = tc::lookup("io", "StringIO")();
    tc::frame_to_csv(sample, buffer);
    buffer.attr("seek")(0);
    return buffer;
}

// --- column types of the CSV parts ------------------------------------------------------
//
// The worksheet JSON carries, beside the worksheet's fields, the member
// "data_column_types": for each CSV part, one entry per column (None: read as
// the CSV reader infers it) telling how the column is read back:
//   {"dtype": <text form of the data type>} for numbers, flags, nullable
//   numbers and flags, and date-times (their zone included);
//   a text column (an object column of texts only, or a "string" column)
//   adds "text": true, and "empty": "text" when every empty field is an
//   empty text, or the row positions of the empty texts when the column also
//   holds missing values (without "empty" every empty field is missing);
//   a category column of texts, numbers or flags adds "categories" and
//   "ordered".

constexpr const char* kColumnTypes = "data_column_types";

// Whether every value of the list is a text, a number or a flag (a JSON
// value that comes back as it was).
bool files_plain_values(py::handle values, bool texts_only) {
    for (py::handle v : values) {
        if (PyUnicode_Check(v.ptr())) continue;
        if (texts_only) return false;
        if (!PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr())) return false;
    }
    return true;
}

// "empty" of a text column: None (every empty field is missing), "text", or
// the positions of the empty texts.
py::object files_empty_texts(py::handle column) {
    py::object is_empty = column.attr("isin")(py::make_tuple(py::str("")));
    if (!tc::truthy(is_empty.attr("any")())) return py::none();
    if (!tc::truthy(column.attr("isna")().attr("any")())) return py::str("text");
    py::object np = tc::module("numpy");
    return np.attr("flatnonzero")(is_empty.attr("to_numpy")(py::arg("dtype") = "bool")).attr("tolist")();
}

py::object files_column_type(py::handle column) {
    py::object dtype = tc::attr(column, "dtype");
    py::str text = tc::to_text(dtype);
    py::dict out;
    out["dtype"] = text;
    py::object pd = tc::module("pandas");
    if (py::isinstance(dtype, pd.attr("CategoricalDtype"))) {
        py::object categories = tc::attr(dtype, "categories");
        py::list values = categories.attr("tolist")();
        if (!files_plain_values(values, false)) return py::none();
        out["categories"] = values;
        out["ordered"] = py::bool_(tc::truthy(tc::attr(dtype, "ordered")));
        return out;
    }
    if (py::isinstance(dtype, pd.attr("StringDtype"))) {
        out["text"] = true;
    } else if (tc::text_equal(text, py::str("object"))) {
        py::object inferred = tc::lookup("pandas.api.types", "infer_dtype")(column, py::arg("skipna") = true);
        if (!tc::text_equal(inferred, py::str("string"))) return py::none();
        out["text"] = true;
    } else {
        std::string kind = py::str(tc::attr(dtype, "kind")).cast<std::string>();
        if (kind != "i" && kind != "u" && kind != "f" && kind != "b" && kind != "M") return py::none();
        return out;
    }
    py::object empty = files_empty_texts(column);
    if (!empty.is_none()) out["empty"] = empty;
    return out;
}

py::list files_column_types(py::handle frame) {
    py::list types;
    py::object iloc = tc::attr(frame, "iloc");
    Py_ssize_t n = py::len(tc::attr(frame, "columns"));
    for (Py_ssize_t i = 0; i < n; ++i) {
        types.append(files_column_type(iloc[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))]));
    }
    return types;
}

py::object save_sheetkit_to_local_path(py::handle self, py::handle file_path, py::handle sampling_method,
                                       py::handle sample_size, py::handle include_data) {
    try {
        self.attr("_replace_home_dir")();
        self.attr("_filter_auth_from_steps")();
        py::object sheetkit = tc::attr(self, "sheetkit");
        py::object trimmed = sheetkit.attr("get_trimmed_sheetkit_for_json")();
        py::object converter = tc::attr(sheetkit, "json_converter");
        py::object original = py::none(), present = py::none();
        py::dict types;
        if (tc::truthy(include_data)) {
            py::object original_sample = files_sample(tc::attr(sheetkit, "original_df"), sampling_method, sample_size);
            py::object present_sample = files_sample(tc::attr(sheetkit, "df"), sampling_method, sample_size);
            original = files_csv_buffer(original_sample);
            present = files_csv_buffer(present_sample);
            if (!original_sample.is_none()) types["original_data"] = files_column_types(original_sample);
            if (!present_sample.is_none()) types["present_data"] = files_column_types(present_sample);
        }
        // the worksheet's fields, then the column types of the CSV parts
        py::dict form(converter(trimmed));
        form[kColumnTypes] = types;
        py::object text = tc::lookup("json", "dumps")(form, py::arg("default") = converter, py::arg("indent") = 2);
        // a replaced worksheet file keeps its permission bits
        py::object os = tc::module("os");
        py::object mode = py::none();
        if (tc::truthy(os.attr("path").attr("isfile")(file_path))) {
            mode = tc::module("stat").attr("S_IMODE")(tc::attr(os.attr("stat")(file_path), "st_mode"));
        }
        tc::lookup("tarvenacore.diskview", "SheetKitFile")
            .attr("save_sheetkit_file")(py::arg("path") = file_path, py::arg("sheetkit_data_json") = text,
                                        py::arg("original_df_str_io") = original, py::arg("present_df_str_io") = present);
        if (!mode.is_none()) os.attr("chmod")(file_path, mode);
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
        local_path = tc::attr(dest_conn_conf, "file_path");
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

// A CSV part read with its saved column types: every typed column is read
// as text or as its type (empty fields only are missing there), the others
// as the reader infers them; the texts are then turned into their types.
py::object files_read_typed(py::handle buffer, py::handle limit, py::handle types) {
    py::object pd = tc::module("pandas");
    py::object read_csv = pd.attr("read_csv");
    py::object header = tc::attr(read_csv(buffer, py::arg("encoding") = "utf-8", py::arg("nrows") = 0), "columns");
    buffer.attr("seek")(0);
    auto n = static_cast<Py_ssize_t>(py::len(header));
    if (!PyList_Check(types.ptr()) || PyList_GET_SIZE(types.ptr()) != n) {
        return read_csv(buffer, py::arg("encoding") = "utf-8", py::arg("nrows") = limit);
    }
    py::list names;
    py::dict dtypes, na_values;
    py::object default_na = tc::lookup("pandas._libs.parsers", "STR_NA_VALUES");
    py::object pandas_dtype = tc::lookup("pandas.api.types", "pandas_dtype");
    std::vector<py::object> kinds(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::str name = py::str("{}").format(i);
        names.append(name);
        py::handle entry = PyList_GET_ITEM(types.ptr(), i);
        na_values[name] = default_na;
        if (!PyDict_Check(entry.ptr())) continue;
        py::dict type = py::reinterpret_borrow<py::dict>(entry);
        if (!type.contains("dtype")) continue;
        py::object dtype = pandas_dtype(type["dtype"]);
        std::string kind = py::str(tc::attr(dtype, "kind")).cast<std::string>();
        kinds[static_cast<size_t>(i)] = dtype;
        if (type.contains("categories") || type.contains("text") || kind == "M") {
            dtypes[name] = tc::module("builtins").attr("str");
            na_values[name] = py::list();
        } else {
            dtypes[name] = dtype;
            na_values[name] = py::make_tuple("");
        }
    }
    py::object frame = read_csv(buffer, py::arg("encoding") = "utf-8", py::arg("nrows") = limit, py::arg("header") = 0,
                                py::arg("names") = names, py::arg("dtype") = dtypes, py::arg("keep_default_na") = false,
                                py::arg("na_values") = na_values);
    py::object np = tc::module("numpy");
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object dtype = kinds[static_cast<size_t>(i)];
        if (!dtype) continue;
        py::dict type = py::reinterpret_borrow<py::dict>(PyList_GET_ITEM(types.ptr(), i));
        py::object name = names[py::int_(i)];
        py::object column = frame[name];
        py::object empty = column.attr("isin")(py::make_tuple(py::str("")));
        std::string kind = py::str(tc::attr(dtype, "kind")).cast<std::string>();
        if (type.contains("categories")) {
            py::dict by_text;
            for (py::handle c : type["categories"]) by_text[py::str(c)] = c;
            py::object values = column.attr("map")(by_text);
            column = pd.attr("Series")(pd.attr("Categorical")(values, py::arg("categories") = type["categories"],
                                                              py::arg("ordered") = type["ordered"]));
        } else if (type.contains("text")) {
            // empty fields are missing but for the empty texts the part holds
            py::object keep = type.contains("empty") ? py::object(type["empty"]) : py::object(py::none());
            if (!tc::text_equal(keep, py::str("text"))) {
                if (PyList_Check(keep.ptr())) {
                    py::object listed = np.attr("zeros")(py::len(column), py::arg("dtype") = "bool");
                    py::object at = np.attr("asarray")(keep, py::arg("dtype") = "int64");
                    at = at.attr("__getitem__")(at.attr("__lt__")(py::len(column)));
                    listed.attr("__setitem__")(at, true);
                    empty = empty.attr("__and__")(listed.attr("__invert__")());
                }
                column = column.attr("mask")(empty, np.attr("nan"));
            }
            if (!tc::text_equal(tc::to_text(dtype), py::str("object"))) column = column.attr("astype")(dtype);
        } else if (kind == "M") {
            py::object zone = py::getattr(dtype, "tz", py::none());
            if (zone.is_none()) {
                // numpy reads the texts in the column's own unit (beyond the
                // years a nanosecond date-time reaches)
                py::object texts = column.attr("mask")(empty, py::str("NaT")).attr("to_numpy")(
                    py::arg("dtype") = tc::module("builtins").attr("object"));
                column = pd.attr("Series")(np.attr("asarray")(texts, py::arg("dtype") = dtype));
            } else {
                column = pd.attr("to_datetime")(column.attr("mask")(empty, py::none()), py::arg("format") = "ISO8601",
                                                py::arg("utc") = true);
                column = column.attr("dt").attr("tz_convert")(zone).attr("astype")(dtype);
            }
        } else {
            continue;
        }
        frame.attr("isetitem")(i, column);
    }
    frame.attr("columns") = header;
    return frame;
}

// The frame of one CSV part (read with its saved column types when the file
// has them), and the part released from the record.
py::object files_read_part(py::handle record, const char* name, py::handle limit, py::handle types) {
    py::object buffer = tc::attr(record, name);
    if (buffer.is_none()) return py::object();
    py::object frame = types.is_none()
                           ? tc::lookup("pandas", "read_csv")(buffer, py::arg("encoding") = "utf-8", py::arg("nrows") = limit)
                           : files_read_typed(buffer, limit, types);
    py::delattr(record, name);
    return frame;
}

// "<position> (<kind>)" of every saved step the worksheet could not rebuild.
py::object files_skipped_steps(py::handle data, py::handle sheetkit) {
    py::object entries = py::reinterpret_borrow<py::dict>(data).attr("get")("step_list");
    if (!PyList_Check(entries.ptr()) || py::len(entries) <= py::len(tc::attr(sheetkit, "step_list"))) return py::none();
    py::list names;
    py::object create = tc::attr(own("Step"), "create_from_dict");
    Py_ssize_t index = 0;
    for (py::handle entry : entries) {
        ++index;
        try {
            create(entry);
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
            py::object kind = PyDict_Check(entry.ptr()) ? py::reinterpret_borrow<py::dict>(entry).attr("get")("step_type")
                                                        : py::object(py::none());
            names.append(py::str("{} ({})").format(index, kind));
        }
    }
    return py::str(", ").attr("join")(names);
}

py::object load_sheetkit(py::handle self, py::handle source_conn_conf) {
    try {
        py::object local_path;
        if (files_is(source_conn_conf, "LocalFileConnConf")) {
            local_path = tc::attr(source_conn_conf, "file_path");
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
        py::object record = tc::lookup("tarvenacore.diskview", "SheetKitFile").attr("read_sheetkit_file")(local_path);
        py::object data = tc::attr(record, "sheetkit_data_dict");
        tc::host_assert(!data.is_none());
        // The worksheet is built whole before it replaces the manager's.
        py::object sheetkit = own("Worksheet").attr("create_from_dict")(data);
        py::object types = py::dict(data).attr("get")(kColumnTypes);
        py::object part_types[2] = {py::none(), py::none()};
        if (PyDict_Check(types.ptr())) {
            part_types[0] = types.attr("get")("original_data");
            part_types[1] = types.attr("get")("present_data");
        }
        py::object original = files_read_part(record, "original_data_bytes_io", limit, part_types[0]);
        if (original) {
            sheetkit.attr("original_df") = original;
            sheetkit.attr("keep_original_df") = true;
        } else {
            sheetkit.attr("original_df") = tc::lookup("pandas", "DataFrame")();
            sheetkit.attr("keep_original_df") = false;
        }
        py::object present = files_read_part(record, "present_data_bytes_io", limit, part_types[1]);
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
        if (!skipped.is_none()) {
            py::kwargs kw;
            kw["warning"] = true;
            kw["msg"] = py::str("Worksheet opened without the saved steps that could not be read: ") + skipped;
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
    c.method("save_sheetkit", {"dest_conn_conf", {"include_data", py::bool_(true)}}, save_sheetkit,
             "Saves the worksheet file to a local path, or stages it below the node's folder of the local upload "
             "folder and uploads it to the worker path. A worker path whose staged copy would leave that folder "
             "is refused; a failed save adds an error entry. Other locations raise NotImplementedError.");
    c.method("load_sheetkit", {"source_conn_conf"}, load_sheetkit,
             "Opens a worksheet file (local, or downloaded from the worker below the node's folder of the local "
             "download folder) and makes it the manager's worksheet once it is fully read. A failure is the error "
             "result \"Could not load Worksheet\" and keeps the previous worksheet.");
}

}  // namespace sheetdesk
