// MLFlowTrackingServerMgr: finds an experiment service of the console by its
// key or name, gets an access token for it from the console and points the
// MLflow client at it. The token goes only into the environment variable
// MLFLOW_TRACKING_TOKEN, where the MLflow client takes it from: no log line
// or error of this module holds it, and it is remembered as a secret the
// package's log handlers scrub from every record (MLflow's own errors may
// quote it).
#include "trialkit.hpp"

namespace trialkit {



// Finds a name on this module, so it must be one that the module imports or registers, such as
// K8sConsoleClient.
py::object own(const char* name) { return tc::lookup(kModule, name); }

// None and empty text both mean "not given"; configure uses the same test to choose between the
// service and the local store.
bool provided(py::handle value) { return !value.is_none() && tc::truthy(value); }

// MLflow is reached by name at the point of use, so a missing library shows up as an error in the
// operation that needs it, not when this module loads.
py::object mlflow(const char* name) { return tc::lookup("mlflow", name); }

namespace {

py::object logger_of(py::handle self) { return tc::attr(self, "logger"); }

void mgr_init(py::handle self, py::handle k8s_client) {
    if (k8s_client.is_none()) {
        // The default client is made through self, so a subclass can supply another by overriding
        // _create_k8s_client.
        self.attr("k8s_client") = tc::attr(self, "_create_k8s_client")();
        return;
    }
    int is_client = PyObject_IsInstance(k8s_client.ptr(), own("K8sConsoleClient").ptr());
    // A negative answer is a Python error raised during the type check, which must be passed on
    // before the plain yes or no is tested.
    if (is_client < 0) throw py::error_already_set();
    tc::host_assert(is_client == 1);
    self.attr("k8s_client") = k8s_client;
}

py::object create_k8s_client() { return tc::attr(own("K8sConsoleClientFactory"), "create_default")(); }

// Works in two console steps, first finding the service and then asking for its token. The last
// item of the tuple is the result of the step that ended the call, so the caller can report the
// failure from it.
py::object tracking_server_settings(py::handle self, py::handle service_name, py::handle service_key) {
    tc::host_assert(provided(service_key) || provided(service_name),
                    "One of service_key or service_name must be provided");
    py::object client = tc::attr(self, "k8s_client");
    auto [service, lookup] = tc::unpack2(tc::attr(client, "get_experiment_service")(
        py::arg("service_key") = service_key, py::arg("service_name") = service_name));
    if (tc::truthy(tc::attr(lookup, "error"))) {
        tc::log(logger_of(self), "error",
                py::str("Error getting external service key: ") + tc::to_text(service_key) + py::str(" name: ") +
                    tc::to_text(service_name) + py::str(". \nMessage: ") + tc::to_text(tc::attr(lookup, "msgs")));
        return py::make_tuple(py::none(), py::none(), py::none(), lookup);
    }
    tc::host_assert(!service.is_none());
    py::object key = tc::attr(service, "key");
    tc::log(logger_of(self), "debug", py::str("Getting token for service key: ") + tc::to_text(key) + py::str("."));
    // Uses the key of the service that was found, not the argument, because the caller may have
    // given only a name.
    auto [token, result] = tc::unpack2(tc::attr(client, "get_external_service_token")(key));
    if (tc::truthy(tc::attr(result, "error"))) {
        py::str success(tc::truthy(tc::attr(result, "success")) ? "True" : "False");
        tc::log(logger_of(self), "error",
                py::str("Getting external service token failed. service_key: ") + tc::to_text(key) +
                    py::str(". \nop_result success: ") + success + py::str("\nmsg: ") +
                    tc::to_text(tc::attr(result, "msgs")));
        return py::make_tuple(py::none(), py::none(), py::none(), result);
    }
    // The order url, token, name, result is what connect_to_mlflow reads by index, so the two must
    // change together.
    return py::make_tuple(tc::attr(service, "url"), token, tc::attr(service, "name"), result);
}

// Turns a failure into None, which configure takes as the sign to fall back to the local store.
// The tracking address and token it sets hold for the whole process, not just for this manager.
py::object connect_to_mlflow(py::handle self, py::handle service_name, py::handle service_key) {
    try {
        // Fetched before the console is asked, so if MLflow cannot be loaded no token is
        // requested.
        py::object set_tracking_uri = mlflow("set_tracking_uri");
        py::object settings = tc::attr(self, "get_tracking_server_settings")(py::arg("service_name") = service_name,
                                                                            py::arg("service_key") = service_key);
        py::tuple values = py::tuple(settings);
        // The settings come from a method that a subclass may override, so the count is checked
        // before items are read by index.
        if (values.size() != 4) {
            tc::raise(PyExc_ValueError, "expected 4 tracking server settings, got " + std::to_string(values.size()));
        }
        py::object url = values[0];
        py::object token = values[1];
        py::object name = values[2];
        py::object result = values[3];
        if (tc::truthy(tc::attr(result, "success"))) {
            // Checked before anything is set, so an incomplete answer does not leave MLflow with a
            // new address and no token for it.
            tc::host_assert(provided(url) && provided(token));
            set_tracking_uri(url);
            tc::module("os").attr("environ")[py::str("MLFLOW_TRACKING_TOKEN")] = token;
            // MLflow sends it by itself: an error it raises may quote it, and
            // the package's log handlers keep it out of every record
            tc::remember_secret(token);
            tc::log(logger_of(self), "debug", py::str("Adding MLFlow Tracking URI: ") + tc::to_text(url));
        } else {
            tc::log(logger_of(self), "error",
                    py::str("Error while getting tracking server settings. \nmessage: ") +
                        tc::to_text(tc::attr(result, "status")) + py::str(" - ") +
                        tc::to_text(tc::attr(result, "msgs")) + py::str(" \nurl : ") + tc::to_text(url));
        }
        // After a failed lookup or token request this is None, since tracking_server_settings puts
        // None in the first three places.
        return name;
    } catch (py::error_already_set& e) {
        // Errors that tc::must_propagate picks out go on to the caller; the rest are logged and
        // end as None.
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        tc::log(logger_of(self), "error", "Could not configure external experiment service", true);
        return py::none();
    }
}

}  // namespace

void register_manager(py::module_& m) {
    tc::ClassBuilder c(m, "MLFlowTrackingServerMgr");
    c.doc("Connects the MLflow client to an experiment service of the cluster console, or to the local "
          "experiment store, and opens or creates experiments.");
    // The logger sits on the class, not the instance, which lets the facade run configure_steps
    // with the class itself as self and no console client.
    c.attr("logger", m.attr("get_logger")(tc::attr(m.attr("Log"), "CORE")));
    c.init({tc::opt("k8s_client")}, mgr_init,
           "A manager over the console client given (a K8sConsoleClient), or over the default console client "
           "of the runtime context.");
    c.staticmethod("_create_k8s_client", {}, create_k8s_client,
                   "The default console client of the runtime context (K8sConsoleClientFactory.create_default).");
    c.method("get_tracking_server_settings", {tc::opt("service_name", tc::Str), tc::opt("service_key", tc::Str)},
             tracking_server_settings,
             "(url, token, name, OPResult) of the first experiment service with that key or name; (None, None, "
             "None, the failed result) when the console cannot find it or refuses its token.");
    c.method("connect_to_mlflow", {tc::opt("service_name", tc::Str), tc::opt("service_key", tc::Str)},
             connect_to_mlflow,
             "Points MLflow at the experiment service and puts its token into MLFLOW_TRACKING_TOKEN; returns "
             "the service's name, or None when it could not be connected (the failure is logged).");
    // Adds configure to this same class, so it has to come before build(). That method calls
    // connect_to_mlflow by name with keyword arguments, so the names registered above must stay in
    // step with it.
    add_configure(c);
    c.build();
}

}  // namespace trialkit
