// AirflowHelper: one Airflow task's code run on a new worker (the code file
// named after the task id in the DAG folder, the whole folder uploaded), the
// log level of a run, and the DAG parameters that override worker settings.
#include "flowkit.hpp"

namespace flowkit {

// Runs the code of one Airflow task on a worker and turns the result into the outcome of the
// Airflow task. The task context supplies the DAG folder, the task id and the run's parameters;
// from these come the code file's path and the worker configuration, which selects the region that
// runs the file. Steps go through attributes of the Python class AirflowHelper, and its logger
// attribute is shared by the functions here, so the class must be registered before any of them is
// called.
py::object name(const char* n) { return tc::lookup(kModule, n); }

// The logger is read from the class at each call, so one put in its place later is used from then
// on.
py::object airflow_logger() { return tc::attr(name("AirflowHelper"), "logger"); }

py::str join_text(std::initializer_list<py::object> parts) {
    py::str out("");
    for (const py::object& p : parts) out = py::str(out + tc::to_text(p));
    return out;
}

namespace {

constexpr const char* kExampleServiceUrl = "https://tarvena.example.com";
constexpr const char* kExampleImage = "registry.example.com/tarvena/worker:1.4.0";

// The match is exact and case-sensitive: "debug" is reported as unsupported and leaves the level
// unchanged.
void set_log_level(py::handle log_level) {
    py::object logger = airflow_logger();
    for (const char* level : {"DEBUG", "INFO", "WARNING"}) {
        if (py::str(level).equal(log_level)) {
            logger.attr("setLevel")(tc::lookup("logging", level));
            tc::log(logger, "info", join_text({py::str("Changed log level to: "), py::reinterpret_borrow<py::object>(log_level)}));
            return;
        }
    }
    tc::log(logger, "info", join_text({py::str("Unsupported log level "), py::reinterpret_borrow<py::object>(log_level),
                                       py::str(". Please use DEBUG, INFO or WARNING")}));
}

py::object get_airflow_params() {
    py::object param = tc::lookup("airflow.models", "Param");
    py::list types;
    // The default of each parameter is None, so "null" has to be an allowed type or Airflow's
    // validation would reject a parameter left unset.
    types.append("null");
    types.append("string");
    // The first five keys are the worker configuration's own key names and must keep that
    // spelling, since a run's parameter replaces a setting only under the same key. log_level is
    // read separately, by run_airflow_task.
    const std::pair<const char*, std::string> entries[] = {
        {"service_url", std::string("Optional. Updated Tarvena AI service URL. You can run the Worker on another "
                                    "cluster (Data mesh architecture) E.g. ") + kExampleServiceUrl},
        {"worker_size", "Optional. Updated data pipeline Worker size. E.g. Medium, Large.."},
        {"worker_image", std::string("Optional. Updated container image and version to use for the data pipeline "
                                     "Worker. E.g. ") + kExampleImage},
        {"email", "Optional. Updated email address of the user to run the data pipeline Worker with."},
        {"refresh_token", "Optional. Security token (JWT) for the Tarvena AI service if you provided an updated email."},
        {"log_level", "Optional. Custom log Level such as DEBUG, INFO .."},
    };
    py::dict params;
    for (const auto& [key, description] : entries) {
        params[py::str(key)] = param(py::arg("default") = py::none(), py::arg("type") = py::list(types),
                                     py::arg("description") = py::str(description));
    }
    return params;
}

void run_airflow_task(const tc::Args& extra) {
    tc::print_stdout(py::make_tuple(py::str("Starting to run Tarvena AI Airflow task")));
    try {
        // The import only tests that Airflow is present; its result is dropped. Except for errors
        // that must propagate, a failure here is raised as ModuleNotFoundError with the first
        // error attached.
        tc::module("airflow");
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::raise_from(PyExc_ModuleNotFoundError,
                       "Airflow is not installed. Please use this method on an Airflow system, e.g. Tarvena AI Airflow.", e);
    }
    py::dict context = py::reinterpret_borrow<py::dict>(extra.varkw);
    py::object helper = name("AirflowHelper");
    py::object params = py::none();
    if (context.contains("params")) {
        params = context["params"];
        // The parameters may be Airflow's own container rather than a dict, so membership is asked
        // through its Python method. An absent or empty log_level leaves the level alone.
        if (!params.is_none() && tc::truthy(params.attr("__contains__")("log_level"))) {
            py::object level = params[py::str("log_level")];
            // This runs before the log lines below so that they already follow the level chosen
            // for this run.
            if (tc::truthy(level)) helper.attr("set_log_level")(level);
        }
    }
    tc::host_assert(context.contains("dag"));
    py::object dag_folder = tc::attr(context[py::str("dag")], "folder");
    tc::host_assert(context.contains("task_instance"));
    py::object task_id = tc::attr(context[py::str("task_instance")], "task_id");
    py::object logger = airflow_logger();
    tc::log(logger, "info", join_text({py::str("Will run task id: "), task_id, py::str(" in dag folder: "), dag_folder}));
    // Task id "load" gives "load.py", looked for directly in the DAG folder. The check comes
    // before the configuration and the region are made, so a wrong id fails before any worker is
    // involved.
    py::str file_name = join_text({task_id, py::str(".py")});
    py::object full_path = tc::lookup("os.path", "join")(dag_folder, file_name);
    if (!tc::path_exists(full_path)) {
        tc::raise(PyExc_FileNotFoundError,
                  join_text({py::str("Task file to run '"), full_path,
                             py::str("' not found. Please make sure your task_id is correct in Airflow DAG and that all "
                                     "python files are uploaded to Airflow (git repo)")}));
    }
    // params is still None when the context has none; the configuration is then built from the
    // Airflow variables and the task's file alone. A ValueError about the refresh token's console
    // passes through to Airflow.
    py::object config = helper.attr("_generate_worker_config")(py::arg("dag_folder") = dag_folder,
                                                               py::arg("task_id") = task_id, py::arg("params") = params);
    // The region is made from the same configuration that run_task receives, so both work with the
    // same settings.
    py::object region = tc::attr(name("regions"), "region_factory")(config);
    py::object verdict = region.attr("run_task")(py::arg("code_dir_path") = dag_folder, py::arg("file_name") = file_name,
                                                 py::arg("worker_config") = config);
    // The task's own outcome on the worker decides the Airflow task's.
    if (verdict.is(py::bool_(false))) {
        // Only the object False counts as failure; None or 0 would go on to the completion
        // message. Raising is what makes Airflow mark the task as failed.
        tc::raise(PyExc_RuntimeError,
                  join_text({py::str("Task id: "), task_id, py::str(" ended with an error on the Worker (dag folder: "),
                             dag_folder, py::str(")")}));
    }
    tc::log(logger, "info", join_text({py::str("Completed running task id: "), task_id, py::str(" in dag folder: "), dag_folder}));
}

}  // namespace

void register_airflow_helper(py::module_& m) {
    tc::ClassBuilder c(m, "AirflowHelper");
    c.doc("Runs one Airflow task's code on a worker of its own: the code file named after the task id in the "
          "DAG folder, with a worker configuration from Airflow variables, a file beside the code and the DAG "
          "run's parameters.");
    // airflow_logger() reads this attribute, so the operations below depend on it.
    c.attr("logger", tc::logger("AIRFLOW"));
    c.staticmethod("run_airflow_task", {}, run_airflow_task,
                   "Runs the task of an Airflow task context (keyword arguments only) on a new worker and waits "
                   "for it; RuntimeError naming the task id when the task ends in error there.",
                   tc::VAR_KW);
    c.staticmethod("set_log_level", {{"log_level", tc::Str}}, set_log_level,
                   "Sets this runner's log level to DEBUG, INFO or WARNING; other values are logged and ignored.");
    c.staticmethod("get_airflow_params", {}, get_airflow_params,
                   "The Airflow DAG parameters with which a DAG run can override worker settings.");
    // Adds _generate_worker_config, which run_airflow_task calls through the class, and the two
    // source readers that it calls in turn. It has to come before build().
    add_worker_config_ops(c);
    c.build();
}

}  // namespace flowkit
