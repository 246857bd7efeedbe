#include "computekit.hpp"

TC_MODULE(computekit, m) {
    m.doc() = "Compute engine sessions of tarvenacore: Spark and Dask (also GPU) sessions on a "
              "worker, the engine dispatch, the engines facade and data-frame dtype helpers.";
    // Each class may rest on the ones before it.
    computekit::import_dependencies(m);
    computekit::register_types(m);          // AllEngineTypes, SparkError
    computekit::register_spark(m);          // SparkHelper
    computekit::register_dask(m);           // DaskHelper, RapidsDaskHelper
    computekit::register_engine_helper(m);  // EngineHelper
    computekit::register_dataframe(m);      // DataFrameUtil
    computekit::register_facade(m);         // engines
}
