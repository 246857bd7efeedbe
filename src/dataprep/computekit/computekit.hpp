// Compute engine sessions on a worker: the one Spark session of the process,
// Dask clients on the machine's processors or on a local GPU cluster, the
// engine dispatch, the `engines` facade and the data-frame dtype helpers.
#pragma once

#include "common.hpp"

#include <cstdint>

namespace computekit {

constexpr const char* kModule = "tarvenacore.computekit";

// This module (set first thing at load by import_dependencies).
py::handle this_module();
// A name of this module, read at the moment of the call (so tests and callers
// may replace it): the helper classes and their class-level state, the
// imported collaborators (basestate_glbl, CoreDef, TRVEng, S3ConnConf, ...).
inline py::object own(const char* name) { return tc::attr(this_module(), name); }
// CoreDef.<name>, read at the moment of use.
inline py::object coredef(const char* name) { return tc::attr(own("CoreDef"), name); }

// Raises SparkError(msg).
[[noreturn]] void raise_spark_error(const py::object& msg);

// ---- configuration dumps ---------------------------------------------------------
// Whether a setting's key names a credential: it contains, in any letter case,
// "secret", "password", "token", "access.key", "credential" or "account.key".
bool is_secret_key(py::handle key);
// The text a dump shows for a value: the mask for a credential key, else str(value).
py::str shown_value(py::handle key, py::handle value);
// "key: value\n" for each pair, in order, values shown as above.
py::str dump_pairs(py::handle pairs);

// ---- executor memory ---------------------------------------------------------------
// The executor memory (MB) to request so that, with Spark's overhead added, the
// executor comes closest to `target_total_mb` (see spark_support.cpp).
int64_t spark_memory_request(int64_t target_total_mb, double overhead_factor, int64_t min_overhead_mb);

// ---- distributed Spark on Kubernetes (spark_distributed.cpp) ----------------------
// The executor image the distributed settings name, or the default image.
py::str executor_image(const py::dict& dist);
// Sets the executor image settings on `conf`.
void set_executor_image_conf(py::handle conf, const py::dict& dist);
// Sets the driver and executor settings on `conf` and logs them.
void set_driver_executor_conf(py::handle conf, const py::dict& dist, const py::str& instance_id,
                              py::handle logger);

// ---- load order ----------------------------------------------------------------------
void import_dependencies(py::module_& m);  // pandas, basestate_glbl, api_base records, logging, CoreDef, TRVEng
void register_types(py::module_& m);       // AllEngineTypes, SparkError, deployment constants
void register_spark(py::module_& m);       // SparkHelper
void register_dask(py::module_& m);        // DaskHelper, RapidsDaskHelper
void register_engine_helper(py::module_& m);  // EngineHelper
void register_dataframe(py::module_& m);   // DataFrameUtil
void register_facade(py::module_& m);      // engines

// The groups of SparkHelper operations, one per source file.
void add_spark_support_ops(tc::ClassBuilder& b);  // memory request, port probe, secret
void add_spark_session_ops(tc::ClassBuilder& b);  // get_or_create_session
void add_spark_storage_ops(tc::ClassBuilder& b);  // get_hadoop_conf_dict
void add_spark_upkeep_ops(tc::ClassBuilder& b);   // delete_session, update_hadoop_conf, job description

}  // namespace computekit
