// The step runner TableCraftC: dispatch by step kind, the table steps, the
// prediction step with its payload compression, frame sampling and the
// analysis of worker-only steps.
#pragma once

#include "common.hpp"

#include <string>

namespace tablecraft {

// Load-time imports of the module (bound as module attributes).
void import_dependencies(py::module_& m);
// TableCraftC with every operation of the topics below.
void register_runner(py::module_& m);
// The helpers a Dask partition's formula step calls (_column_kinds, _run_formula_partition).
void register_formula_partitions(py::module_& m);
// The helper a Dask partition's filter step calls (_run_filter_partition).
void register_filter_partitions(py::module_& m);
// The one road by which the package makes Dask frames of pandas ones, for its Python code (_dask_from_pandas).
void register_dask_frames(py::module_& m);
// The function each Spark batch of a step calls, which Spark pickles by its name (_spark_batch, _spark_batch_rows).
void register_spark_batches(py::module_& m);

// Each topic adds its operations to the class being built.
void add_column_steps(tc::ClassBuilder& c);     // delete, rename, retype
void add_save_join_steps(tc::ClassBuilder& c);  // save, join
void add_encoding_steps(tc::ClassBuilder& c);   // one-hot, categorical map
void add_split_step(tc::ClassBuilder& c);       // split column
void add_missing_steps(tc::ClassBuilder& c);    // missing values (+ worker-only infer)
void add_update_step(tc::ClassBuilder& c);      // value update
void add_sql_step(tc::ClassBuilder& c);         // SQL
void add_order_steps(tc::ClassBuilder& c);      // sort, group by, time resampling
void add_predict_step(tc::ClassBuilder& c);     // prediction API
void add_compression(tc::ClassBuilder& c);      // _compress_df / _decompress_df
void add_sampling(tc::ClassBuilder& c);         // sample
void add_worker_analysis(tc::ClassBuilder& c);  // has_node_only_step, ...
void add_formula_rewriting(tc::ClassBuilder& c);   // formula validation and rewriting
void add_formula_evaluation(tc::ClassBuilder& c);  // formula step, instant evaluation
void add_filter_step(tc::ClassBuilder& c);         // filter
void add_custom_code_step(tc::ClassBuilder& c);    // custom code and snippets
void add_spark_naming(tc::ClassBuilder& c);        // Spark formula names and arguments

// ---- shared helpers -------------------------------------------------------

// TableCraftC itself, looked up at call time.
py::object runner_class();
// StepParam.<name> / StepType.<name> / TRVEng.<name>.
py::object param_key(const char* name);
py::object kind(const char* name);
py::object engine_member(const char* name);
// step.step_params
py::object params_of(py::handle step);
// params[StepParam.<name>]: a missing key raises the dictionary's KeyError.
py::object get_param(py::handle params, const char* name);
// StepParam.<name> in params
bool has_param(py::handle params, const char* name);
// TableCraftC.get_eng(df), looked up on the class when called.
py::object engine_of(py::handle df);
// engine == TRVEng.<name>
bool is_engine(py::handle engine, const char* name);
// obj[key] / obj[key] = value with the host's errors.
py::object get_item(py::handle obj, py::handle key);
void set_item(py::handle obj, py::handle key, py::handle value);
// print(text) to standard output.
void say(const std::string& text);
void say(py::handle text);
// Decompression of a reply body by algorithm name that refuses to produce
// more than `cap` bytes (ValueError), so a small hostile body cannot fill
// the memory. The decoders' own errors pass unchanged.
py::object decompress_capped(py::handle algo, py::handle data, py::ssize_t cap);
// An AttributeError whose text is `prefix` followed by str(value).
[[noreturn]] void raise_named(PyObject* type, const char* prefix, py::handle value,
                              const char* suffix = "");

}  // namespace tablecraft
