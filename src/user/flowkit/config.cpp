// The worker configuration of an Airflow task, from three sources, weakest
// first: the global Airflow variables, the task's worker configuration file
// beside its code, and the DAG run's parameters. Lines name keys only, never
// values that are set (the refresh token is among them).
//
// A refresh token goes only to the console it was stored with: the console
// address in force once the source that set the token is merged (the same
// console however its address is spelled: see tc::same_address). A later
// source (a DAG run's parameters, above all) that names another console
// brings its own token, or the configuration is refused naming the key.
#include "flowkit.hpp"

#include "addresses.hpp"

namespace flowkit {
namespace {

constexpr const char* kConfigKeys[] = {"service_url", "worker_size", "worker_image", "email", "refresh_token"};
// The keys a region takes the console's address from.
constexpr const char* kAddressKeys[] = {"url", "service_url"};

// None, the empty text or the text "None".
bool config_unset(py::handle v) {
    if (v.is_none()) return true;
    if (!PyUnicode_Check(v.ptr())) return false;
    return py::str("").equal(v) || py::str("None").equal(v);
}

py::object read_from_airflow_global() {
    py::object logger = airflow_logger();
    py::object variable;
    try {
        variable = tc::lookup("airflow.models", "Variable");
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::log(logger, "error",
                "Could not import Airflow libraries. Most likely not running on Airflow. Please provide all required "
                "Worker configuration setting info");
        return py::dict();
    }
    py::dict read;
    try {
        for (const char* key : kConfigKeys) {
            read[py::str(key)] = variable.attr("get")(key, py::arg("default_var") = py::none());
        }
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope handled(e);
        tc::log(logger, "error", "Could not read Worker config from Airflow variables.", true);
        return py::dict();
    }
    return read;
}

py::object read_from_file(py::handle dag_folder, py::handle task_id) {
    if (!tc::path_exists(dag_folder) && tc::assertions_enabled()) {
        tc::raise(PyExc_AssertionError, join_text({py::str("Dag folder doesn't exist: "), py::reinterpret_borrow<py::object>(dag_folder)}));
    }
    py::object path = tc::lookup("os.path", "join")(dag_folder, join_text({py::reinterpret_borrow<py::object>(task_id), py::str("_worker.json")}));
    py::object logger = airflow_logger();
    py::object result = py::dict();
    try {
        if (tc::path_exists(path)) {
            tc::log(logger, "info", join_text({py::str("Reading Worker config from "), path}));
            result = tc::json_loads(tc::read_regular_text_file(path));
        } else {
            tc::log(logger, "info",
                    join_text({py::str("Worker configuration file "), path,
                               py::str(" not found. Airflow DAG must provide settings via params passed from run DAG "
                                       "UI or global Airflow configuration.")}));
        }
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope handled(e);
        tc::log(logger, "error", join_text({py::str("Could not parse Worker config from file "), path}), true);
        result = py::dict();
    }
    return result;
}

// Which console the configuration's refresh token belongs to, kept while the
// sources are merged, weakest first.
class TokenConsole {
public:
    // A source set `key` in the configuration.
    void wrote(py::handle key, const char* source) {
        for (const char* address_key : kAddressKeys) {
            if (py::str(address_key).equal(key)) moved_by_[address_key] = source;
        }
        if (py::str("refresh_token").equal(key)) token_from_ = source;
    }

    // A source is merged: when it set the token, the token belongs to the
    // console named now.
    void merged(const py::dict& config, const char* source) {
        if (token_from_ != source) return;
        for (const char* key : kAddressKeys) stored_[key] = value(config, key);
    }

    // Refuses a configuration whose console is not the one its token was
    // stored with.
    void check(const py::dict& config) const {
        if (token_from_ == nullptr) return;
        for (const char* key : kAddressKeys) {
            py::object now = value(config, key);
            if (tc::same_address(now, stored_[key])) continue;
            // the token's console named under the region's other address key
            // ("url" beside a stored "service_url") is its own console too
            bool own = false;
            for (const char* stored_key : kAddressKeys) {
                py::object at = stored_[stored_key];
                if (!now.is_none() && !at.is_none() && tc::same_address(now, at)) own = true;
            }
            if (own) continue;
            tc::raise(PyExc_ValueError,
                      join_text({py::str("Worker config key '"), py::str(key), py::str("' from "),
                                 moved_by_[key], py::str(" names another console than the one the refresh token from "),
                                 py::str(token_from_),
                                 py::str(" was stored with; a stored refresh token goes only to its own console. "
                                         "Pass refresh_token together with "),
                                 py::str(key), py::str(".")}));
        }
    }

private:
    static py::object value(const py::dict& config, const char* key) {
        return config.contains(key) ? py::object(config[key]) : py::object(py::none());
    }

    const char* token_from_ = nullptr;
    py::dict stored_;
    py::dict moved_by_;
};

constexpr const char* kFromVariables = "Airflow variables";
constexpr const char* kFromFile = "worker configuration json file";
constexpr const char* kFromParams = "Airflow dag params";

py::object generate_worker_config(py::handle dag_folder, py::handle task_id, py::handle params) {
    py::object helper = name("AirflowHelper");
    py::object logger = airflow_logger();
    py::dict final_dict = py::reinterpret_borrow<py::dict>(helper.attr("_read_cloud_worker_config_from_airflow_global")());
    TokenConsole token_console;
    for (auto item : final_dict) {
        if (!config_unset(item.second)) token_console.wrote(item.first, kFromVariables);
    }
    token_console.merged(final_dict, kFromVariables);
    py::object from_file = helper.attr("_read_cloud_worker_config_from_file")(dag_folder, task_id);
    try {
        if (!PyDict_Check(from_file.ptr())) {
            tc::raise(PyExc_TypeError, join_text({py::str("The worker configuration file holds a "),
                                                  tc::attr(py::type::of(from_file), "__name__"),
                                                  py::str(", not a JSON object")}));
        }
        for (auto item : py::reinterpret_borrow<py::dict>(from_file)) {
            if (config_unset(item.second)) continue;
            tc::log(logger, "info", join_text({py::str("Setting Worker config key '"), py::reinterpret_borrow<py::object>(item.first),
                                               py::str("' from worker configuration json file.")}));
            final_dict[item.first] = item.second;
            token_console.wrote(item.first, kFromFile);
        }
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope handled(e);
        tc::log(logger, "error", "Could not parse param dictionary from json file", true);
    }
    token_console.merged(final_dict, kFromFile);
    if (!params.is_none()) {
        try {
            // Each value through the mapping's own lookup: Airflow's parameter
            // container gives the run's values there, while its items are the
            // parameter definitions.
            py::object mapping = py::reinterpret_borrow<py::object>(params);
            py::list names(mapping.attr("keys")());
            for (py::handle name : names) {
                py::object value = mapping[name];
                if (config_unset(value) || !final_dict.contains(name)) continue;
                tc::log(logger, "info", join_text({py::str("Overriding Worker config key '"), py::reinterpret_borrow<py::object>(name),
                                                   py::str("' from Airflow dag params.")}));
                final_dict[name] = value;
                token_console.wrote(name, kFromParams);
            }
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
            tc::HandledScope handled(e);
            tc::log(logger, "error", "Could not parse param dictionary", true);
        }
        token_console.merged(final_dict, kFromParams);
    }
    token_console.check(final_dict);
    for (auto item : final_dict) {
        if (!config_unset(item.second)) continue;
        tc::log(logger, "warning",
                join_text({py::str("Missing Worker configuration: key '"), py::reinterpret_borrow<py::object>(item.first),
                           py::str("' is '"), py::reinterpret_borrow<py::object>(item.second),
                           py::str("'. Worker might not launch")}));
    }
    return final_dict;
}

}  // namespace

void add_worker_config_ops(tc::ClassBuilder& c) {
    c.staticmethod("_generate_worker_config", {{"dag_folder", tc::Str}, {"task_id", tc::Str}, tc::opt("params")},
                   generate_worker_config,
                   "The worker configuration of a task: Airflow variables, then the task's worker configuration "
                   "file, then the DAG run's parameters (which only replace keys already present). ValueError "
                   "naming the key when a later source names another console (`service_url` or `url`) than the "
                   "one the refresh token was stored with, without a refresh token of its own.");
    c.staticmethod("_read_cloud_worker_config_from_airflow_global", {}, read_from_airflow_global,
                   "The five worker settings from the global Airflow variables, or an empty dict.");
    c.staticmethod("_read_cloud_worker_config_from_file", {{"dag_folder", tc::Str}, {"task_id", tc::Str}}, read_from_file,
                   "The task's worker configuration file (<task id>_worker.json in the DAG folder), parsed; an "
                   "empty dict when there is no usable file.");
}

}  // namespace flowkit
