// Distributed Spark: the driver runs in the worker pod in client mode, the
// executors run as pods of the worker's namespace, configured from the
// worker's distributed settings (a JSON object).
#include "computekit.hpp"

namespace computekit {
namespace {

// A required integer setting; a missing key is an assertion without text. The
// value is read as int() reads it: JSON integers as they are, numbers
// truncated toward zero, texts holding a decimal integer.
py::int_ required_int(const py::dict& dist, const char* key) {
    tc::host_assert(dist.contains(key));
    return py::int_(dist[key]);
}

void set(py::handle conf, const char* key, py::handle value) { conf.attr("set")(py::str(key), value); }

py::str decimal(py::handle value) { return tc::to_text(value); }

}  // namespace

py::str executor_image(const py::dict& dist) {
    if (dist.contains("image")) return tc::to_text(dist["image"]);
    py::object image = own("SPARK_IMAGE_REPOSITORY") + py::str(":") + tc::to_text(coredef("CORE_VERSION"));
    return py::str(image);
}

void set_executor_image_conf(py::handle conf, const py::dict& dist) {
    set(conf, "spark.kubernetes.container.image", executor_image(dist));
    set(conf, "spark.executor.extraClassPath", py::str("/opt/spark/jars/*"));
}

void set_driver_executor_conf(py::handle conf, const py::dict& dist, const py::str& instance_id,
                              py::handle logger) {
    py::object cls = own("SparkHelper");
    py::str ns = tc::to_text(tc::attr(own("basestate_glbl"), "k8s_namespace"));
    set(conf, "spark.submit.deployMode", py::str("client"));
    set(conf, "spark.kubernetes.namespace", ns);
    set(conf, "spark.kubernetes.driver.pod.name", py::str("trv-pod-wn-") + instance_id);
    set(conf, "spark.driver.host", py::str("trv-svc-wn-") + instance_id + py::str(".") + ns +
                                       own("K8S_SERVICE_DOMAIN_SUFFIX"));
    set(conf, "spark.authenticate", py::str("true"));
    set(conf, "spark.authenticate.secret", cls.attr("generate_secret")());

    py::int_ initial_count = required_int(dist, "initial_count");
    py::int_ memory_mb = required_int(dist, "memory_mb");
    py::int_ cpu_units = required_int(dist, "cpu_units");

    set(conf, "spark.kubernetes.executor.request.cores", decimal(cpu_units) + py::str("m"));
    set(conf, "spark.kubernetes.memoryOverheadFactor", tc::to_text(coredef("SPARK_EXECUTOR_OVERHEAD")));
    py::object memory = cls.attr("_calculate_spark_memory_request")(memory_mb);
    set(conf, "spark.executor.memory", decimal(memory) + py::str("m"));
    set(conf, "spark.executor.instances", decimal(initial_count));

    // Dynamic allocation: on exactly when a maximum count is given.
    py::object max_count = py::none();
    if (dist.contains("max_count")) {
        max_count = py::int_(dist["max_count"]);
        set(conf, "spark.dynamicAllocation.enabled", py::str("true"));
        set(conf, "spark.dynamicAllocation.initialExecutors", decimal(initial_count));
        set(conf, "spark.dynamicAllocation.minExecutors", decimal(initial_count));
        set(conf, "spark.dynamicAllocation.maxExecutors", decimal(max_count));
    } else {
        set(conf, "spark.dynamicAllocation.enabled", py::str("false"));
    }

    // Node selector "label: value".
    if (dist.contains("node_selector")) {
        py::str text = tc::to_text(dist["node_selector"]);
        py::list parts = text.attr("split")(":");
        if (parts.size() != 2) {
            tc::raise(PyExc_ValueError, "Kubernetes node selector '" + std::string(tc::utf8(text)) +
                                            "' is not correct. It must be in 'label: value' format");
        }
        py::object label = parts[0].attr("strip")();
        py::object value = parts[1].attr("strip")();
        conf.attr("set")(py::str("spark.kubernetes.node.selector.") + label, value);
    }

    py::object autoscale = (!max_count.is_none() && tc::truthy(max_count)) ? py::object(decimal(max_count))
                                                                             : py::object(py::str("not configured"));
    py::object line = py::str("Enabling distributed Spark using executor settings:\nimage: ") +
                      executor_image(dist) + py::str(" \nmemory mb: ") + decimal(memory_mb) +
                      py::str(" \ncpu units: ") + decimal(cpu_units) + py::str(" \ncount: ") +
                      decimal(initial_count) + py::str(" \nautoscale max: ") + autoscale + py::str(" ");
    tc::log(logger, "debug", line);
}

}  // namespace computekit
