// Upkeep of the one Spark session: Hadoop settings applied to the running
// session, the description of the jobs that follow, and deleting the session.
#include "computekit.hpp"

namespace computekit {
namespace {

py::object update_hadoop_conf(py::handle conf_dict) {
    py::object cls = own("SparkHelper");
    py::object session = cls.attr("get_or_create_session")();
    py::object hadoop = tc::attr(tc::attr(session, "sparkContext"), "_jsc").attr("hadoopConfiguration")();
    for (py::handle item : conf_dict.attr("items")()) {
        auto [key, value] = tc::unpack2(item);
        // An absent value is left unset, so that Spark's default credential
        // chain applies instead of the text "None".
        if (value.is_none()) continue;
        hadoop.attr("set")(tc::to_text(key), tc::to_text(value));
    }
    if (!tc::truthy(tc::attr(cls, "_executing_in_user_session"))) {
        py::object items = conf_dict.attr("items")();
        tc::log(tc::attr(cls, "logger"), "debug",
                py::str("Updating Spark hadoop context with config:\n") + dump_pairs(items));
    }
    return session;
}

void update_dist_engine_job_description(py::handle desc) {
    py::object session = tc::attr(own("SparkHelper"), "_singleton_session");
    tc::host_assert(!session.is_none(), "No Spark session found");
    tc::attr(session, "sparkContext").attr("setJobDescription")(desc);
}

void delete_session() {
    py::object cls = own("SparkHelper");
    py::object logger = tc::attr(cls, "logger");
    py::object session = tc::attr(cls, "_singleton_session");
    if (session.is_none()) {
        tc::log(logger, "info",
                "There is no existing Spark session created by Tarvena AI. If you manually created a Spark "
                "session, you can call stop() method of the session object.");
        return;
    }
    // The session is forgotten in every case, also when writing the warning fails.
    struct Forget {
        py::object cls;
        ~Forget() {
            tc::cleanup_python([&] {  // keep an error in flight
                if (PyObject_SetAttrString(cls.ptr(), "_singleton_session", Py_None) < 0) PyErr_Clear();
            });
        }
    };
    {
        Forget forget{cls};
        try {
            session.attr("stop")();
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
            tc::HandledScope scope(e);
            tc::log(logger, "warning", "Issue stopping Spark session.", true);
        }
    }
    tc::log(logger, "info", "Deleted Spark session");
}

}  // namespace

void add_spark_upkeep_ops(tc::ClassBuilder& b) {
    b.staticmethod("delete_session", {}, delete_session,
                   "Stop the Spark session of this process and forget it.");
    b.staticmethod("update_hadoop_conf", {{"conf_dict", tc::Dict}}, update_hadoop_conf,
                   "Apply Hadoop settings to the running Spark session (created first when there is "
                   "none) and return the session.");
    b.staticmethod("update_dist_engine_job_description", {{"desc", tc::Str}}, update_dist_engine_job_description,
                   "Set the description Spark shows for the jobs that follow.");
}

}  // namespace computekit
