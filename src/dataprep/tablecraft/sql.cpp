// SQL step: the user's SQL over the working frame, run by duckdb.
//
// The frame is registered under the step's table name on a fresh in-memory
// duckdb connection without access to files or the network; the name is
// never pasted into SQL text, so only names of word characters are accepted.
#include "tablecraft.hpp"

#include "daskframes.hpp"

namespace tablecraft {
namespace {

constexpr size_t kMaxTableName = 128;

void check_table_name(py::handle table_name) {
    py::object re = tc::module("re");
    bool ok = py::len(table_name) <= kMaxTableName &&
              !re.attr("fullmatch")(py::str("\\w+"), table_name).is_none();
    if (!ok) {
        tc::raise(PyExc_ValueError, py::str("SQL table name {!r} is not a valid identifier").format(table_name));
    }
}

py::object run_sql(py::handle, py::handle frame, py::handle step) {
    py::object params = params_of(step);
    py::str code_block = tc::to_text(get_param(params, "CODE_BLOCK"));
    py::str table_name = tc::to_text(get_param(params, "TABLE_NAME"));
    py::object sql = tc::module("base64").attr("b64decode")(code_block).attr("decode")("utf-8");
    check_table_name(table_name);
    py::object duckdb = tc::module("duckdb");
    py::object engine = engine_of(frame);
    py::object local = py::reinterpret_borrow<py::object>(frame);
    bool dask = is_engine(engine, "DASK") || is_engine(engine, "RAPIDS_DASK");
    if (dask) local = local.attr("compute")();
    if (is_engine(engine, "SPARK") || is_engine(engine, "RAPIDS") || is_engine(engine, "RAPIDS_DASK")) {
        local = local.attr("to_pandas")();
    }
    py::dict config;
    config["enable_external_access"] = false;
    py::object con = duckdb.attr("connect")(py::arg("database") = ":memory:", py::arg("config") = config);
    py::object result;
    try {
        con.attr("register")(table_name, local);
        result = con.attr("execute")(sql).attr("df")();
    } catch (py::error_already_set&) {
        con.attr("close")();
        throw;
    }
    con.attr("close")();
    if (dask) {
        py::object parts = tc::attr(frame, "npartitions");
        py::object n = py::module_::import("builtins").attr("max")(1, parts);
        if (is_engine(engine, "RAPIDS_DASK")) result = tc::module("cudf").attr("from_pandas")(result);
        // (the frame keeps its object columns as they are)
        return tc::dask_from_pandas(result, n, is_engine(engine, "DASK") ? "dask.dataframe" : "dask_cudf");
    }
    if (is_engine(engine, "SPARK")) return tc::module("pyspark.pandas").attr("from_pandas")(result);
    if (is_engine(engine, "RAPIDS")) return tc::module("cudf").attr("from_pandas")(result);
    return result;
}

py::object dask_frame_of(py::handle frame, py::handle npartitions) { return tc::dask_from_pandas(frame, npartitions); }

}  // namespace

void register_dask_frames(py::module_& m) {
    tc::def_function(m, "_dask_from_pandas", {"frame", "npartitions"}, dask_frame_of,
                     "A Dask frame of a pandas frame in `npartitions` partitions, its columns as they are (the one "
                     "road by which the package makes Dask frames of pandas ones).");
}

void add_sql_step(tc::ClassBuilder& c) {
    c.method("_step_run_sql", {"table__4__sql", "step"}, run_sql,
             "The result of the step's SQL (CODE_BLOCK, Base64) over the frame, known in it as TABLE_NAME.");
}

}  // namespace tablecraft
