// SparkHelper.get_or_create_session: the one Spark session of the process,
// built once for the worker pod it runs in and handed back afterwards.
#include "computekit.hpp"

namespace computekit {
namespace {

// Whether a stored session can still run work: its context has not been
// stopped (pyspark drops the context's Java handle when it stops). A session
// whose context cannot be read is taken as running.
bool session_running(py::handle session) {
    try {
        py::object context = tc::attr(session, "sparkContext");
        // A context without the handle attribute counts as stopped, while an error on reading the
        // context itself goes to the handler below and counts as running.
        return !py::getattr(context, "_jsc", py::none()).is_none();
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return true;
    }
}

// Copies a mapping into the Spark configuration, keys and values as text. A later set of the same
// key replaces the earlier one, so the order of the calls decides which source wins. With
// `skip_absent` false, a None value is written as text.
void set_pairs(py::handle conf, py::handle pairs, bool skip_absent) {
    for (py::handle item : pairs.attr("items")()) {
        auto [key, value] = tc::unpack2(item);
        if (skip_absent && value.is_none()) continue;
        conf.attr("set")(tc::to_text(key), tc::to_text(value));
    }
}

// A session that other code of this process started: logged (configuration
// masked) and stopped; neither step may end the call.
void stop_foreign_session(py::handle active, py::handle logger) {
    tc::log(logger, "warning", "There is an active Spark session, will stop existing session and re-create");
    // Reading and stopping have separate try blocks, so a session whose configuration cannot be
    // read is still stopped.
    try {
        py::object pairs = tc::attr(tc::attr(active, "sparkContext").attr("getConf")(), "getAll")();
        py::list shown;
        for (py::handle pair : pairs) {
            auto [key, value] = tc::unpack2(pair);
            // Each value passes through shown_value before it is logged, since a Spark
            // configuration can hold storage keys and the authentication secret.
            shown.append(py::make_tuple(key, shown_value(key, value)));
        }
        tc::log(logger, "debug", py::str("Existing Spark session conf:\n") + py::str(shown));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        tc::log(logger, "warning", "Could not read existing Spark session", true);
    }
    try {
        active.attr("stop")();
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        tc::log(logger, "warning", "Could not stop existing Spark session", true);
    }
}

// Returns the stored session while it runs; otherwise it clears the way for a new one, fills a
// SparkConf in a fixed order of precedence, builds the session and stores it on the class.
py::object get_or_create_session(py::handle conn_conf, py::handle extra_conf_dict, py::handle user_conf_dict,
                                 py::handle executing_in_user_session) {
    py::object cls = own("SparkHelper");
    py::object logger = tc::attr(cls, "logger");
    tc::log(logger, "debug", "Creating or getting Spark session");

    py::object stored = tc::attr(cls, "_singleton_session");
    if (!stored.is_none()) {
        // Reuse ignores all arguments: a different conn_conf or other settings take effect only
        // once the stored session is stopped or forgotten.
        if (session_running(stored)) {
            tc::log(logger, "debug", "Returning singleton Spark session that was created before");
            return stored;
        }
        // A stopped session cannot run work: forget it and build a new one.
        cls.attr("_singleton_session") = py::none();
    }
    cls.attr("_executing_in_user_session") = executing_in_user_session;

    py::object spark_session = tc::lookup("pyspark.sql", "SparkSession");
    py::object state = own("basestate_glbl");
    py::object active = spark_session.attr("getActiveSession")();
    // The port probe runs only when this process has no active session. A session of this process
    // may itself be listening on the UI port, and the probe would then report it as belonging to
    // another process.
    if (!active.is_none()) {
        stop_foreign_session(active, logger);
    } else if (tc::truthy(cls.attr("is_spark_active_on_worker")())) {
        raise_spark_error(py::str("There is already a Spark session active on this Worker (") +
                          tc::to_text(tc::attr(state, "k8s_worker_node_instance_id")) +
                          py::str("), running on another process. Please shut down the other process, "
                                  "delete the other Spark session (e.g. by closing an active worksheet), "
                                  "or start a new separate Worker."));
    }
    if (!tc::truthy(tc::attr(state, "is_k8s"))) {
        raise_spark_error(py::str("Spark currently only runs on Tarvena AI Kubernetes Workers"));
    }
    py::object instance = tc::attr(state, "k8s_worker_node_instance_id");
    tc::host_assert(!instance.is_none(), "No Kubernetes instance id found");
    py::str instance_id = tc::to_text(instance);

    py::object dist_value = tc::attr(state, "distributed_conf_dict");
    tc::check_exact(dist_value, &PyDict_Type, "distributed_conf_dict", true);
    // Only None means not distributed. An empty dictionary counts as distributed and later fails
    // the assertion on initial_count in set_driver_executor_conf.
    const bool distributed = !dist_value.is_none();
    py::dict dist = distributed ? py::reinterpret_borrow<py::dict>(dist_value) : py::dict();

    // Without the defaults, the configuration holds just what is set below, not spark.* system
    // properties picked up from the JVM.
    py::object conf = tc::lookup("pyspark", "SparkConf")(py::arg("loadDefaults") = false);
    py::str app_name(py::str("tarvena-spark-") + instance_id);
    conf.attr("set")("spark.app.name", app_name);
    conf.attr("set")("spark.driver.extraClassPath", "/opt/spark/jars/*");
    // Set before the user's settings, so user_conf_dict can replace the executor image and class
    // path.
    if (distributed) set_executor_image_conf(conf, dist);
    if (!conn_conf.is_none()) {
        py::object hadoop = cls.attr("get_hadoop_conf_dict")(py::arg("conn_conf") = conn_conf,
                                                             py::arg("for_initial_spark_session") = true);
        if (hadoop.is_none()) {
            tc::log(logger, "debug", "Connection info provided but this type of connection is not used for Spark Session.");
        } else {
            tc::log(logger, "debug", "Connection info provided, will configure in Spark Session.");
            // An absent credential is left unset, so that Spark's default
            // credential chain applies instead of the text "None".
            set_pairs(conf, hadoop, true);
        }
    }
    if (!user_conf_dict.is_none()) {
        tc::log(logger, "debug", "User provided additional Spark configuration settings. Will configure in Spark session.");
        set_pairs(conf, user_conf_dict, false);
    }
    py::object proxy_base = py::str("/wn/") + instance_id + py::str("/sparkui/");
    conf.attr("set")("spark.ui.port", tc::to_text(coredef("SPARKUI_PORT")));
    conf.attr("set")("spark.ui.reverseProxy", "true");
    conf.attr("set")("spark.ui.proxyBase", proxy_base);
    conf.attr("set")("spark.ui.reverseProxyUrl", proxy_base);
    // Comes after the user's settings and before extra_conf_dict. With initial_count 2, a user
    // value of 8 for spark.executor.instances ends as 2, while the same 8 in extra_conf_dict stays
    // 8.
    if (distributed) set_driver_executor_conf(conf, dist, instance_id, logger);
    if (!extra_conf_dict.is_none()) set_pairs(conf, extra_conf_dict, false);

    if (!tc::truthy(executing_in_user_session)) {
        tc::log(logger, "debug", py::str("Creating new Spark context with config:\n") + dump_pairs(conf.attr("getAll")()));
    }

    py::object builder = tc::attr(spark_session, "builder").attr("appName")(app_name);
    if (distributed) builder = builder.attr("master")(own("SPARK_K8S_MASTER_URL"));
    // The builder takes over the pairs of conf after the name and master set above, so a
    // spark.app.name or spark.master among them replaces those.
    builder = builder.attr("config")(py::arg("conf") = conf);
    // Stored before the option below is set, so a failure there still leaves the session available
    // to the next call.
    cls.attr("_singleton_session") = builder.attr("getOrCreate")();

    // Lets pandas-on-Spark combine columns of different frames, which it refuses when this option
    // is off. The option is kept in the Spark session's configuration, so the session has to exist
    // first.
    tc::lookup("pyspark.pandas.config", "set_option")("compute.ops_on_diff_frames", true);
    return tc::attr(cls, "_singleton_session");
}

}  // namespace

void add_spark_session_ops(tc::ClassBuilder& b) {
    b.staticmethod("get_or_create_session",
                   {tc::opt("conn_conf"), tc::opt("extra_conf_dict", tc::Dict), tc::opt("user_conf_dict", tc::Dict),
                    {"executing_in_user_session", py::bool_(true)}},
                   get_or_create_session,
                   "The Spark session of this process: the one built before, or a new one for this worker "
                   "pod (object-storage access of conn_conf, user_conf_dict applied early, extra_conf_dict "
                   "applied last, executors on the cluster when the worker has distributed settings).");
}

}  // namespace computekit
