// MLFlowTrackingServerMgr.configure and the `experiments` facade: tracking
// pointed at the console's experiment service, or at the local experiment
// store when no service is asked for or none could be connected, and the
// named experiment opened or created and made the active one (the runs a
// user starts next are filed under it).
//
// MLflow's client makes the experiment service's calls itself: they run on
// the common road for a library's exchanges (tc::call_within), one overall
// deadline for all of them, on connections made under it, each send waiting
// no longer than it and retried at once (a retry's back-off sleeps would
// outlast any deadline), MLflow's own settings untouched; their replies are
// read within the bound of replies that carry JSON before MLflow sees them,
// and their errors are scrubbed of the service's token.
#include "trialkit.hpp"

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace trialkit {
namespace {

// The overall deadline of the experiment service's calls of one
// configuration; MLflow's request time-out (MLFLOW_HTTP_REQUEST_TIMEOUT),
// when it is set lower, is the deadline instead.
constexpr double kServiceCallsSec = 60.0;

py::object core_def(const char* name) { return tc::attr(own("CoreDef"), name); }

void make_folder(py::handle path) {
    if (!tc::truthy(tc::lookup("os.path", "exists")(path))) tc::lookup("os", "makedirs")(path);
}

py::object environ() { return tc::module("os").attr("environ"); }

void set_env(const char* name, py::handle value) { environ()[py::str(name)] = value; }

py::object text_id(py::handle value) {
    tc::check_exact(value, &PyUnicode_Type, "experiment_id");
    return py::reinterpret_borrow<py::object>(value);
}

// The deadline of the service's calls: kServiceCallsSec, or MLflow's request
// time-out when the process sets a lower one.
double service_deadline() {
    double seconds = kServiceCallsSec;
    py::object given = environ().attr("get")("MLFLOW_HTTP_REQUEST_TIMEOUT");
    if (!given.is_none()) {
        try {
            double own_timeout = py::float_(given).cast<double>();
            if (own_timeout > 0) seconds = std::min(seconds, own_timeout);
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
        }
    }
    return seconds;
}

// `steps()` (MLflow calls) on the experiment service: within the deadline,
// every connection made under it (none MLflow pooled before is taken up),
// each of MLflow's sends waiting no longer than it, the service's token
// scrubbed from the errors. What MLflow's client would retry (a dropped
// connection, a status of its list) is sent again by the road at once, twice
// at most, every attempt's reply read by its bounded reader: MLflow's own
// back-off (seconds, doubling) would outlast the deadline, and its own
// retries would read a refused reply whole. This policy is set on these calls
// alone: MLflow's settings of the process (its environment variables) and its
// shared sessions are left as they are, so its calls on other threads keep
// their own retries and time-outs.
constexpr long kServiceResends = 2;

py::object on_service(const std::function<py::object()>& steps) {
    double seconds = service_deadline();
    py::object fn = tc::make_function(kModule, "_experiment_service_calls", "_experiment_service_calls", {},
                                      [&steps]() { return steps(); }, "The experiment service's calls.");
    py::object token = environ().attr("get")("MLFLOW_TRACKING_TOKEN");
    py::object secrets = token.is_none() ? py::object(py::none()) : py::object(py::make_tuple(token));
    return tc::call_within(fn, seconds, secrets, kServiceResends);
}

}  // namespace

py::object configure_steps(py::handle self, py::handle service_name_in, py::handle service_key,
                           py::handle experiment_name, py::handle username) {
    py::object logger = tc::attr(self, "logger");
    py::object service_name = py::reinterpret_borrow<py::object>(service_name_in);
    bool external = false;
    if (provided(service_key) || provided(service_name)) {
        service_name = tc::attr(self, "connect_to_mlflow")(py::arg("service_name") = service_name,
                                                          py::arg("service_key") = service_key);
        external = !service_name.is_none();
    }
    if (!external) {
        service_name = py::none();
        make_folder(tc::lookup("os.path", "dirname")(core_def("MLFLOW_DEFAULT_DB")));
        make_folder(core_def("MLFLOW_DEFAULT_ARTIFACTS_DIR"));
        mlflow("set_tracking_uri")(core_def("MLFLOW_DEFAULT_CONN_STR"));
    }
    if (experiment_name.is_none()) return py::make_tuple(py::none(), service_name, py::bool_(external));

    py::object user = py::reinterpret_borrow<py::object>(username);
    if (!provided(user)) user = tc::attr(own("basestate_glbl"), "username");
    set_env("LOGNAME", user);
    py::dict tags;
    tags["tarvena"] = py::str("yes");
    tags["mlflow.user"] = user;

    auto steps = [&]() -> py::object {
        py::object client = mlflow("MlflowClient")();
        py::object found = tc::attr(client, "get_experiment_by_name")(experiment_name);
        py::object id;
        if (!found.is_none()) {
            id = text_id(tc::attr(found, "experiment_id"));
            tc::log(logger, "info", py::str("Experiment to log name exists. id: ") + id);
        } else if (external) {
            id = text_id(tc::attr(client, "create_experiment")(experiment_name, py::arg("tags") = tags));
            tc::log(logger, "info", py::str("Created experiment on Mlflow service. id: ") + id);
        } else {
            id = text_id(tc::attr(client, "create_experiment")(
                experiment_name, py::arg("artifact_location") = core_def("MLFLOW_DEFAULT_ARTIFACTS_DIR"),
                py::arg("tags") = tags));
            tc::log(logger, "info", py::str("Created experiment on local Mlflow. id: ") + id);
        }
        // the experiment to start or set: the runs started next go there
        mlflow("set_experiment")(py::arg("experiment_id") = id);
        return id;
    };
    py::object exp_id = external ? on_service(steps) : steps();
    return py::make_tuple(exp_id, service_name, py::bool_(external));
}

namespace {

// A configuration without a service key or name needs no console: the
// local store is set up without building the default console client (a
// desktop without a runtime refresh token still gets it).
void facade_configure(py::handle service_name, py::handle service_key, py::handle experiment_name) {
    py::object cls = own("MLFlowTrackingServerMgr");
    py::object logger = tc::attr(cls, "logger");
    bool service_asked = provided(service_key) || provided(service_name);
    try {
        py::object result;
        if (service_asked) {
            result = tc::attr(cls(), "configure")(py::arg("service_name") = service_name,
                                                  py::arg("service_key") = service_key,
                                                  py::arg("experiment_name") = experiment_name);
        } else {
            result = configure_steps(cls, service_name, service_key, experiment_name, py::none());
        }
        py::tuple values = py::tuple(result);
        if (values.size() != 3) {
            tc::raise(PyExc_ValueError, "expected 3 configuration values, got " + std::to_string(values.size()));
        }
        py::object name = values[1];
        py::object external = values[2];
        if (tc::truthy(external) && !name.is_none()) {
            tc::log(logger, "info", py::str("Configured MLflow service ") + tc::to_text(name));
        } else {
            // also where no service was asked for: the local store is set up
            // and the line is logged all the same
            tc::log(logger, "error",
                    "Could not configure MLflow service. Please make sure you entered the correct service_name "
                    "or service_key params.");
        }
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        tc::log(logger, "error", "Could not configure MLflow service", true);
    }
}

}  // namespace

void add_configure(tc::ClassBuilder& c) {
    c.method("configure",
             {tc::opt("service_name", tc::Str), tc::opt("service_key", tc::Str), tc::opt("experiment_name", tc::Str),
              tc::opt("username", tc::Str)},
             configure_steps,
             "Points tracking at the experiment service with that key or name, or at the local store when none "
             "is asked for or it cannot be connected; opens or creates experiment_name when given. Returns "
             "(experiment id or None, service name or None, whether the service is used).");
}

void register_facade(py::module_& m) {
    tc::ClassBuilder c(m, "experiments");
    c.doc("Convenience class for ML experiments.");
    tc::make_facade(c);
    c.staticmethod("configure",
                   {tc::opt("service_name", tc::Str), tc::opt("service_key", tc::Str),
                    tc::opt("experiment_name", tc::Str)},
                   facade_configure,
                   "Configures experiment tracking against the platform's experiment service (by name or key), "
                   "or the local store when neither is given, and starts or sets experiment_name. Failures are "
                   "logged, never raised.");
    c.build();
}

}  // namespace trialkit
