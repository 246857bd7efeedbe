// EngineHelper: the session of the engine an engine configuration names, and
// the distributed engine the process last asked for. engines: the user-facing
// facade that gets and deletes the worker's Spark session.
#include "computekit.hpp"

namespace computekit {
namespace {

// Matches by Python equality with the TRVEng member of that name, looked up on each call, so
// `kind` need not be the same object as the member.
bool is_kind(py::handle kind, const char* member) { return kind.equal(tc::attr(own("TRVEng"), member)); }

// Picks the helper class for the configured engine kind and hands the call on to its
// get_or_create_session. An absent configuration and the in-process kinds return None before any
// state changes, so an earlier remembered distributed engine stays remembered after, say, a PANDAS
// request.
py::object engine_session(py::handle eng_conf, py::handle conn_conf, py::handle extra_conf_dict,
                          py::handle user_conf_dict, py::handle executing_in_user_session) {
    if (eng_conf.is_none()) return py::none();
    py::object kind = tc::attr(eng_conf, "eng_type");
    // Engines that run in this process need no session and are not remembered.
    if (is_kind(kind, "AUTO") || is_kind(kind, "PANDAS") || is_kind(kind, "RAPIDS")) return py::none();

    // Stored before the helper runs: the record says which engine was asked for, not which one
    // started, so it remains when session creation raises.
    py::object cls = own("EngineHelper");
    cls.attr("_worker_singleton_dist_eng_conf") = eng_conf;

    kind = tc::attr(eng_conf, "eng_type");
    const char* helper = nullptr;
    if (is_kind(kind, "SPARK")) {
        helper = "SparkHelper";
    } else if (is_kind(kind, "DASK")) {
        helper = "DaskHelper";
    } else if (is_kind(kind, "RAPIDS_DASK")) {
        helper = "RapidsDaskHelper";
    } else {
        // The call below needs a helper name, so a kind without a branch above has to end here.
        tc::raise(PyExc_NotImplementedError, "Creating session for " + std::string(tc::utf8(tc::to_text(kind))) +
                                                 " is not implemented");
    }
    // Passed by keyword, so each helper class named above has to accept these four names; the Dask
    // helpers take them without using them.
    return own(helper).attr("get_or_create_session")(
        py::arg("conn_conf") = conn_conf, py::arg("extra_conf_dict") = extra_conf_dict,
        py::arg("user_conf_dict") = user_conf_dict, py::arg("executing_in_user_session") = executing_in_user_session);
}

py::object is_distributed_engine() {
    return py::bool_(!tc::attr(own("EngineHelper"), "_worker_singleton_dist_eng_conf").is_none());
}

// Needs a remembered configuration and asserts that there is one; ask is_distributed_engine first,
// as engine_job_description does.
py::object get_distributed_eng_type() {
    py::object conf = tc::attr(own("EngineHelper"), "_worker_singleton_dist_eng_conf");
    tc::host_assert(!conf.is_none());
    return tc::attr(conf, "eng_type");
}

// Reads the remembered engine kind through the class's own static methods and passes `desc` to the
// matching helper. A description is only a label on jobs, so an ordinary failure here is logged
// and the caller's work goes on.
void engine_job_description(py::handle desc) {
    py::object cls = own("EngineHelper");
    try {
        // Has to come before get_distributed_eng_type, whose assertion fails while nothing is
        // remembered.
        if (!tc::truthy(cls.attr("is_distributed_engine")())) return;
        py::object kind = cls.attr("get_distributed_eng_type")();
        const char* helper = nullptr;
        if (is_kind(kind, "SPARK")) {
            helper = "SparkHelper";
        } else if (is_kind(kind, "DASK")) {
            helper = "DaskHelper";
        } else if (is_kind(kind, "RAPIDS_DASK")) {
            helper = "RapidsDaskHelper";
        }
        // A null helper means a remembered kind without a branch above: engine_session stores the
        // configuration before it rejects the kind, so this can occur, and it gives a warning
        // instead of an error.
        if (helper) {
            own(helper).attr("update_dist_engine_job_description")(desc);
        } else {
            tc::log(tc::attr(cls, "logger"), "warning",
                    py::str("Job description code not implemented for ") + tc::to_text(kind));
        }
    } catch (py::error_already_set& e) {
        // Errors that must_propagate picks out still leave this function; the rest end in the log.
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        tc::log(tc::attr(cls, "logger"), "error", "Could not update distributed engine description", true);
    }
}

// The connection record of `conn_conf`: none for an absent or empty value; the
// content of the file when the text names an existing path; else the factory's
// record of the value.
py::object connection_record(py::handle conn_conf) {
    // Comes before the path test, so an empty text or an empty dictionary means no connection and
    // never reaches the factory.
    if (conn_conf.is_none() || !tc::truthy(conn_conf)) return py::none();
    py::object value = py::reinterpret_borrow<py::object>(conn_conf);
    // Only text can be a path; a dictionary or a record goes to the factory as it is, and so does
    // JSON text that names no existing path. The read stands outside the try below, so a failure
    // to read the file reaches the caller as its own error, not as the ValueError about parsing.
    if (PyUnicode_Check(value.ptr()) && tc::truthy(tc::module("os").attr("path").attr("exists")(value))) {
        value = tc::read_regular_text_file(value, "utf-8");
    }
    try {
        return tc::attr(own("ConnConfFactory"), "create_or_get")(value);
    } catch (py::error_already_set& e) {
        // The factory's error is kept as the cause of the ValueError, so the traceback still shows
        // what was wrong with the value.
        if (tc::must_propagate(e)) throw;
        tc::raise_from(PyExc_ValueError, "Could not parse the connection param conn_conf", e);
    }
}

// Refuses to run outside a worker, resolves the connection, then goes through EngineHelper so that
// Spark is also remembered as the distributed engine. The extra settings travel as user_conf_dict,
// not extra_conf_dict: SparkHelper applies those early, so its UI and executor settings win over
// equal keys given here.
py::object get_spark_session(py::handle conn_conf, py::handle extra_spark_conf) {
    if (!tc::truthy(tc::attr(own("basestate_glbl"), "is_worker"))) {
        tc::raise(PyExc_SystemError, "Tarvena AI Spark sessions require a Tarvena AI Worker. Please run this code on a Worker.");
    }
    py::object record = connection_record(conn_conf);
    return own("EngineHelper").attr("get_or_create_session")(
        py::arg("eng_conf") = own("SparkEngConf")(), py::arg("conn_conf") = record,
        py::arg("user_conf_dict") = extra_spark_conf, py::arg("executing_in_user_session") = true);
}

void delete_spark_session(const tc::Args&) { own("SparkHelper").attr("delete_session")(); }

}  // namespace

void register_engine_helper(py::module_& m) {
    tc::ClassBuilder b(m, "EngineHelper");
    b.doc("Sessions of the engine an engine configuration names, and the distributed engine this process "
          "last asked for. All operations are static.");
    b.staticmethod("is_distributed_engine", {}, is_distributed_engine,
                   "Whether this process has asked for a distributed engine.");
    b.staticmethod("get_distributed_eng_type", {}, get_distributed_eng_type,
                   "The engine kind of the distributed engine configuration this process last asked for.");
    b.staticmethod("get_or_create_session",
                   {"eng_conf", tc::opt("conn_conf"), tc::opt("extra_conf_dict", tc::Dict),
                    tc::opt("user_conf_dict", tc::Dict), {"executing_in_user_session", py::bool_(true)}},
                   engine_session,
                   "The session of the engine eng_conf names: a Spark session, a Dask client, or None for "
                   "engines that run in this process. The configuration of a distributed engine is remembered.");
    b.staticmethod("update_dist_engine_job_description", {{"desc", tc::Str}}, engine_job_description,
                   "Set the description of the jobs the remembered distributed engine runs next; failures "
                   "are logged, never raised.");
    b.attr("logger", m.attr("get_logger")(tc::attr(m.attr("Log"), "CORE")));
    // None is the value is_distributed_engine tests for; it stays until engine_session first
    // stores a configuration.
    b.attr("_worker_singleton_dist_eng_conf", py::none());
    b.build();
}

void register_facade(py::module_& m) {
    tc::ClassBuilder b(m, "engines");
    b.doc("Compute engines of the worker this code runs on.");
    tc::make_facade(b);
    b.staticmethod("get_spark_session", {tc::opt("conn_conf"), tc::opt("extra_spark_conf", tc::Dict)},
                   [](py::handle conn_conf, py::handle extra, const tc::Args&) -> py::object {
                       // The collected further arguments are dropped here, so a call that passes
                       // additional ones still works.
                       return get_spark_session(conn_conf, extra);
                   },
                   "The worker's Spark session, with the object-storage access of conn_conf (a dictionary, "
                   "JSON text, the path of a file holding JSON text, or a connection record) and the extra "
                   "Spark settings extra_spark_conf. Further arguments are ignored.",
                   tc::VAR_ARGS | tc::VAR_KW);
    b.staticmethod("delete_spark_session", {}, delete_spark_session,
                   "Stop and forget the worker's Spark session. Arguments are ignored.", tc::VAR_ARGS | tc::VAR_KW);
    b.build();
}

}  // namespace computekit
