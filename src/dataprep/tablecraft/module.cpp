/*
 * Fills the extension module as it loads, binding the imported Python names first, then
 * registering the runner, the partition helpers and the Dask and Spark parts.
 */
#include "tablecraft.hpp"

TC_MODULE(tablecraft, m) {
    m.doc() = "The step runner of tarvenacore: applies recorded data-preparation steps to pandas, "
              "Dask, RAPIDS and pandas-on-Spark frames, samples frames and tells which steps need a worker.";
    tablecraft::import_dependencies(m);
    tablecraft::register_runner(m);  // TableCraftC
    tablecraft::register_formula_partitions(m);
    tablecraft::register_filter_partitions(m);
    tablecraft::register_dask_frames(m);
    tablecraft::register_spark_batches(m);
}
