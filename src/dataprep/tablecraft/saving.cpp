// Save step (local CSV file or in-memory record) and join step (with an
// in-memory frame).
#include "tablecraft.hpp"

namespace tablecraft {
namespace {

py::object conn_record(py::handle step) {
    py::object value = tc::attr(step, "get_conn_conf")();
    return tc::attr(tc::lookup("tarvenacore.api_base", "ConnConfFactory"), "create_or_get")(value);
}

bool is_kind(py::handle record, const char* cls) {
    int r = PyObject_IsInstance(record.ptr(), tc::lookup("tarvenacore.api_base", cls).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Removes a temporary file or folder if it is still there.
void discard(py::handle path) {
    py::object os = tc::module("os");
    if (tc::truthy(os.attr("path").attr("isdir")(path))) {
        tc::module("shutil").attr("rmtree")(path, py::arg("ignore_errors") = true);
    } else if (tc::truthy(os.attr("path").attr("lexists")(path))) {
        os.attr("unlink")(path);
    }
}

// Writes the frame as CSV (header, no row labels, UTF-8) into `out`, a text
// file: a Dask frame one partition at a time, the header with the first.
void frame_into(py::handle df, py::handle engine, py::handle out) {
    if (!is_engine(engine, "DASK") && !is_engine(engine, "RAPIDS_DASK")) {
        tc::attr(df, "to_csv")(out, py::arg("index") = false);
        return;
    }
    long parts = tc::attr(df, "npartitions").cast<long>();
    for (long i = 0; i < parts; ++i) {
        py::object part = tc::attr(tc::attr(df, "get_partition")(i), "compute")();
        tc::attr(part, "to_csv")(out, py::arg("index") = false, py::arg("header") = py::bool_(i == 0));
    }
}

// Writes the frame as CSV into a temporary entry beside `path` and moves the
// finished file into place, so a failed write never costs the old file; a
// replaced file keeps its permission bits. A leading "~/" (as saved
// worksheets hold paths) is the user's home folder. pandas and Dask write
// into the temporary file opened here: given its path they would open it
// again by name (Dask once per partition), through whatever is there then.
void write_csv(py::handle df, py::handle file_path) {
    py::object os = tc::module("os");
    py::object ospath = os.attr("path");
    py::str path = tc::expand_home(tc::to_text(file_path));
    tc::fs_encode(path);
    py::object folder = ospath.attr("dirname")(ospath.attr("abspath")(path));
    py::object beside = ospath.attr("join")(folder, ospath.attr("basename")(path));
    py::object engine = engine_of(df);
    if (is_engine(engine, "SPARK")) {
        // pandas-on-Spark writes a folder of part files: one part, moved out.
        py::object tmp_dir = tc::new_replacement_folder(beside);
        try {
            py::object out = ospath.attr("join")(tmp_dir, "out");
            tc::attr(df, "to_csv")(out, py::arg("num_files") = 1);
            py::list parts = tc::module("glob").attr("glob")(ospath.attr("join")(out, "part-*"));
            if (py::len(parts) != 1) tc::raise(PyExc_OSError, "Spark wrote no single CSV part file");
            tc::commit_replacement(parts[0], path);
        } catch (py::error_already_set&) {
            discard(tmp_dir);
            throw;
        }
        discard(tmp_dir);
        return;
    }
    auto [tmp, raw] = tc::unpack2(tc::open_new_replacement(beside));
    try {
        // as pandas opens a path: UTF-8, line ends written as they are
        py::object out = tc::lookup("io", "TextIOWrapper")(raw, py::arg("encoding") = "utf-8", py::arg("newline") = "");
        try {
            frame_into(df, engine, out);
        } catch (py::error_already_set&) {
            out.attr("close")();
            throw;
        }
        out.attr("close")();
        tc::commit_replacement(tmp, path);
    } catch (py::error_already_set&) {
        try {
            raw.attr("close")();  // nothing when the text file closed it already
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
        }
        discard(tmp);
        throw;
    }
}

void save(py::handle df, py::handle step) {
    py::object record = conn_record(step);
    if (is_kind(record, "LocalFileConnConf")) {
        py::object file_path = tc::attr(record, "file_path");
        tc::host_assert(tc::truthy(file_path));
        write_csv(df, file_path);
        return;
    }
    if (is_kind(record, "InMemoryConnConf")) {
        record.attr("df") = tc::attr(df, "copy")();
        return;
    }
    raise_named(PyExc_SystemError, "Saving to ", tc::attr(record, "conn_type"), " can only happen on Worker");
}

py::object join(py::handle df, py::handle step) {
    py::object record = conn_record(step);
    tc::host_assert(is_kind(record, "InMemoryConnConf"),
                    "Local tarvenacore can only join in memory. Use Node for other connections");
    py::object right = tc::attr(record, "df");
    py::object params = params_of(step);
    py::object left_key = get_param(params, "LEFT_KEY_COLUMN_NAME");
    py::object right_key = get_param(params, "RIGHT_KEY_COLUMN_NAME");
    py::str technique = tc::lower(tc::to_text(get_param(params, "JOIN_TECHNIQUE")));
    py::object suffix = get_param(params, "JOIN_SUFFIX_FOR_OVERLAP");
    py::object summary = get_param(params, "JOIN_SUMMARY_COLUMN");
    py::object engine = engine_of(df);
    py::dict options;
    if (!is_engine(engine, "SPARK")) options["indicator"] = summary;
    options["suffixes"] = py::make_tuple(py::str(""), suffix);
    py::object merge = tc::attr(df, "merge");
    py::object result;
    if (!technique.equal(py::str("cross"))) {
        options["how"] = technique;
        options["left_on"] = left_key;
        options["right_on"] = right_key;
        result = merge(right, **options);
    } else {
        if (is_engine(engine, "DASK") || is_engine(engine, "RAPIDS_DASK") || is_engine(engine, "SPARK")) {
            say("Cross join is experimental and might not work.");
        }
        options["how"] = "cross";
        result = merge(right, **options);
    }
    if (tc::truthy(summary) && options.contains("indicator")) {
        py::dict rename;
        rename["_merge"] = "_join_summary";
        result = result.attr("rename")(py::arg("columns") = rename);
    }
    return result;
}

}  // namespace

void add_save_join_steps(tc::ClassBuilder& c) {
    c.staticmethod("_step_save", {"df", "step"}, save,
                   "Writes the frame as CSV to a local file (replaced whole) or stores a copy in an in-memory "
                   "record; other destinations are refused.");
    c.staticmethod("_step_join", {"df", "step"}, join,
                   "Merges the frame with the in-memory frame of the step's connection.");
}

}  // namespace tablecraft
