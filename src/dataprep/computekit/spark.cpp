// SparkHelper: the Spark session of the process and its class-level state.
#include "computekit.hpp"

namespace computekit {

// Four functions add their operations to one builder, which build() then completes. The session
// starts as None, which makes the first get_or_create_session build one; the user-session flag is
// true until such a build sets it.
void register_spark(py::module_& m) {
    tc::ClassBuilder b(m, "SparkHelper");
    b.doc("The one Spark session of a worker process: creation and reuse, object-storage settings, "
          "executor settings of distributed Spark, and upkeep. All operations are static.");
    add_spark_support_ops(b);
    add_spark_session_ops(b);
    add_spark_storage_ops(b);
    add_spark_upkeep_ops(b);
    b.attr("logger", m.attr("get_logger")(tc::attr(m.attr("Log"), "ENGINES")));
    b.attr("_singleton_session", py::none());
    b.attr("_executing_in_user_session", py::bool_(true));
    b.build();
}

}  // namespace computekit
