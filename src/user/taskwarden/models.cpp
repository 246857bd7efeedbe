// Model work on the handle's worker process: building a model (with status
// polls until the build is completed, fails or runs out of time), registering
// the last completed build and searching the worker's models.
#include "taskwarden.hpp"

#include "modeldeploy.hpp"

namespace taskwarden {
namespace {

// Starts in the middle of a sentence, with a leading space, because the timeout branch of
// build_model puts the elapsed minutes directly in front of it.
constexpr const char* kBuildTimeoutAdvice =
    " minutes. Please do one or more of the following:\n"
    "- Increase time-out minutes by passing timeout_min=xxx parameter\n"
    "- Check model log files on Worker under ~/models/model_name/date/logs/*.log\n"
    "- Check model configuration and limit algorithms for complex problems to speed up training\n"
    "- Check training data to make sure it contains relevant and sufficient data\n";

// One exchange on the process's own client, under its exchange lock.
py::object models_exchange(py::handle self, const char* how, py::handle request) {
    py::object client = tc::attr(manager(self), "socketline");
    // The guard lives until the function returns, so the call below completes before the exchange
    // ends. A build therefore holds it for one request at a time and not during the sleeps between
    // polls.
    ExchangeGuard exchange(client);
    return api().attr(how)(py::arg("socketline") = client, py::arg("request") = request);
}

// A build reply: a CreateModelResponse (stored as the last reply) with a result.
py::object models_accept_reply(py::handle self, py::handle reply) {
    tc::host_assert(py::isinstance(reply, message_cls("CreateModelResponse")));
    // The attribute is spelled the way Python mangles a private name __create_model_response of
    // class Process. Code outside that class body has to use this full form, and build_model and
    // register_model read it back under the same name.
    self.attr("_Process__create_model_response") = reply;
    py::object result = tc::attr(reply, "op_result");
    tc::host_assert(!result.is_none());
    return result;
}

// The build's state, errors and score travel in the reply's model
// configuration, which must be present.
py::object models_reply_config(py::handle reply) {
    py::object config = tc::attr(reply, "model_config");
    tc::host_assert(!config.is_none());
    return config;
}

bool models_completed(py::handle config) {
    return tc::attr(config, "state").equal(coredef("MODEL_STATE_COMPLETED"));
}

// Sends the configuration once with status_check false, then repeats a status request until a
// reply's configuration says completed. A build can end in three ways: the final configuration is
// returned, SystemError is raised for failed replies, or TimeoutError when the time is used up.
py::object build_model(py::handle self, py::handle config_in, py::handle timeout_min) {
    py::object logger = tc::attr(self, "logger");
    tc::log(logger, "info", "Starting to build AI model");
    py::object config = py::reinterpret_borrow<py::object>(config_in);
    // None is refused here, before the conversion, so that the caller gets this message and
    // nothing has been sent yet.
    if (config.is_none()) tc::raise(PyExc_ValueError, "Please provide a model configuration");
    config = tc::model_config_dict(config, name("JsonLoader"));
    py::object record = tc::attr(message_cls("ModelConfig"), "load")(config);
    if (!tc::truthy(record)) tc::raise(PyExc_ValueError, "Could not load model configuration");

    py::object request = message_cls("CreateModelRequest")(py::arg("model_config") = record,
                                                           py::arg("status_check") = false);
    py::object first = models_exchange(self, "get_response", request);
    py::object result = models_accept_reply(self, first);
    // A failure of the starting request is final at once. The tolerance for failures further down
    // applies to status polls, where a build has already been accepted.
    if (!tc::truthy(tc::attr(result, "success"))) {
        tc::raise(PyExc_SystemError, join_text({py::str("Could not build model.\n"), tc::attr(result, "msgs")}));
    }
    // When the first reply already reports completion, the polling is skipped and that stored
    // reply serves as the final one.
    if (!models_completed(models_reply_config(first))) {
        // Every poll asks about the configuration of the first reply.
        py::object status = message_cls("CreateModelRequest")(py::arg("model_config") = tc::attr(first, "model_config"),
                                                              py::arg("status_check") = true);
        // Counts failed polls in a row, since a successful one sets it back to 0. If the tolerated
        // number were 2, two failures in a row would be passed over and the third would raise.
        long failures = 0;
        py::object clock = tc::lookup("time", "time");
        py::object sleep = tc::lookup("time", "sleep");
        double start = clock().cast<double>();
        while (true) {
            // Sleeping at the top of the loop spaces out the polls in both cases, after a failed
            // poll that used continue as well as after an unfinished one.
            sleep(name("MODEL_BUILD_POLL_SEC"));
            py::object reply = models_exchange(self, "get_response", status);
            py::object polled = models_accept_reply(self, reply);
            if (!tc::truthy(tc::attr(polled, "success"))) {
                if (failures >= name("MODEL_BUILD_FAILURES_TOLERATED").cast<long>()) {
                    tc::raise(PyExc_SystemError,
                              join_text({py::str("Could not build model.\n"), tc::attr(polled, "msgs")}));
                }
                ++failures;
                // A failed poll goes straight back to the sleep, without reading the configuration
                // or comparing the time. The failure count is what ends an unbroken run of these.
                continue;
            }
            failures = 0;
            if (models_completed(models_reply_config(reply))) break;
            // The cast drops the fraction, so whole minutes are compared: with a timeout of 300,
            // 300.9 minutes count as 300 and the wait goes on, while 301 raises. Completion is
            // tested first, so a build found finished is accepted however long it took.
            long elapsed = static_cast<long>((clock().cast<double>() - start) / 60.0);
            // The comparison is done by Python because timeout_min may be an int or a float; 0.5,
            // for instance, is exceeded once elapsed reaches 1. A result of -1 means the
            // comparison itself raised, and the PyErr_Occurred check below turns that into a C++
            // exception instead of looping on with an error pending.
            if (PyObject_RichCompareBool(py::int_(elapsed).ptr(), timeout_min.ptr(), Py_GT) == 1) {
                tc::raise(PyExc_TimeoutError, "AI Model building did not finish in " + std::to_string(elapsed) +
                                                  kBuildTimeoutAdvice);
            }
            if (PyErr_Occurred()) throw py::error_already_set();
        }
    }
    tc::log(logger, "info", "AI model build completed");
    // Reads back what models_accept_reply stored, which is the first reply or the last poll, so
    // both routes to completion share the code below.
    py::object last = tc::attr(self, "_Process__create_model_response");
    py::object final_config = models_reply_config(last);
    py::object errors = tc::attr(final_config, "errors");
    // A completed build may still carry errors. They are logged and the configuration is returned
    // all the same, but register_model refuses such a build.
    if (tc::truthy(errors)) {
        tc::log(logger, "info", join_text({py::str("Error occurred while building full-fledged model:\n"), errors}));
    }
    py::object score = tc::attr(final_config, "score");
    // Tested against None rather than for truth, so that a score of 0 is still reported.
    if (!score.is_none()) tc::log(logger, "info", join_text({py::str("Model score: "), score}));
    return final_config;
}

// Works on the reply kept by build_model. The checks run from the outside in: there is a reply, it
// was successful, its configuration has no errors, and its state is completed. The request is sent
// after they have all passed.
void register_model(py::handle self) {
    py::object last = tc::attr(self, "_Process__create_model_response");
    if (last.is_none()) {
        tc::raise(PyExc_SystemError, "Cannot register model. There is no previously built AI model");
    }
    py::object result = tc::attr(last, "op_result");
    tc::host_assert(!result.is_none());
    if (!tc::truthy(tc::attr(result, "success"))) {
        tc::raise(PyExc_SystemError, "Cannot register model. The latest AI model build was not successful");
    }
    py::object config = models_reply_config(last);
    if (tc::truthy(tc::attr(config, "errors"))) {
        tc::raise(PyExc_SystemError, "Cannot register model. The latest AI model build had errors");
    }
    // Only a completed build is registered: the last reply of a build that
    // timed out or failed describes a model that is not there yet.
    py::object state = tc::attr(config, "state");
    if (!state.equal(coredef("MODEL_STATE_COMPLETED"))) {
        tc::raise(PyExc_SystemError,
                  join_text({py::str("Cannot register model. The latest AI model build is not completed (state: "),
                             state, py::str(")")}));
    }
    py::object logger = tc::attr(self, "logger");
    tc::log(logger, "info", "Registering last built AI model\n(Using mlflow database which was configured during model build)");
    // The model is identified by the directory named in the final configuration, so nothing has to
    // be passed in by the caller.
    py::object request = message_cls("RegisterModelRequest")(py::arg("model_dir") = tc::attr(config, "model_dir"));
    py::object registered = models_exchange(self, "get_op_result", request);
    // A refusal by the worker is logged and not raised, unlike the checks above, so a caller
    // cannot tell the two outcomes apart by a normal return.
    if (tc::truthy(tc::attr(registered, "success"))) {
        tc::log(logger, "info", "AI model registered successfully");
    } else {
        tc::log(logger, "info", join_text({py::str("Could not register AI model.\n"), tc::attr(registered, "msgs")}));
    }
}

py::object find_model(py::handle self, py::handle model_text) {
    // Base64 over UTF-8 turns the filter into plain ASCII whatever characters it holds: ab becomes
    // YWI=. The final decode makes a str of the bytes that b64encode returns.
    py::object encoded = tc::lookup("base64", "b64encode")(model_text.attr("encode")("utf-8")).attr("decode")("ascii");
    py::object request = message_cls("SearchModelsRequest")(py::arg("filter_string_b64") = encoded,
                                                            py::arg("max_results") = 100);
    py::object reply = models_exchange(self, "get_response", request);
    py::object result = tc::attr(reply, "op_result");
    // None stands for a search that failed. A successful search hands back the reply's results
    // unchanged, so one without matches is not turned into None here.
    if (!result.is_none() && tc::truthy(tc::attr(result, "success"))) return tc::attr(reply, "model_search_results");
    return py::none();
}

}  // namespace

void add_model_ops(tc::ClassBuilder& c) {
    c.method("build_model", {"model_config", {"timeout_min", tc::Number, py::int_(300)}}, build_model,
             "Builds an AI model on the worker from a model configuration (a dict, JSON text or the path of a "
             "JSON file) and waits for the build, polling every 20 seconds, for at most `timeout_min` minutes. "
             "Returns the final ModelConfig. SystemError when the build fails, TimeoutError when it runs out of time.");
    c.method("register_model", {}, register_model,
             "Registers the model of the last completed build made through this handle. SystemError when there "
             "is none, or it failed, had errors or is not completed; a refused registration is logged.");
    c.method("find_model", {{"model_text", tc::Str}}, find_model,
             "Searches the worker's models for a text; the search results, or None when the search failed.");
}

}  // namespace taskwarden
