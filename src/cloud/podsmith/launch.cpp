// Running the worker image as the local worker container.
//
// Layout of the container: name "tarvena"; ports 9000, 5500 and 50000 + i for
// worker process i (each process port only when free on the host), every one
// published on 127.0.0.1 alone, since the worker answers without a login; the
// host folder ~/tarvena/container_shared bound at
// <node home>/container_shared when the engine accepts it; the worker's
// process count, log levels, proxy and certificate switch in its environment.
// The proxy address may carry a password: it is never put on the command
// line, the engine copies it from its own environment into the container.
#include "podsmith.hpp"

#include "loopback.hpp"

namespace podsmith {

namespace {

constexpr int kProcessPortBase = 50000;
// How long a local port may take to accept before it counts as free.
constexpr double kPortProbeSec = 1.0;

void add(py::list& l, const py::object& v) { l.append(v); }
void add(py::list& l, const char* v) { l.append(py::str(v)); }

py::str published(long port) {
    std::string p = std::to_string(port);
    return py::str("-p127.0.0.1:" + p + ":" + p);
}

// One field of the engine's comma-separated --mount value, quoted as a CSV
// field when the value holds a comma or a double quote.
py::object mount_field(const py::str& field) {
    std::string f(tc::utf8(field));
    if (f.find(',') == std::string::npos && f.find('"') == std::string::npos) return field;
    std::string q = "\"";
    for (char ch : f) {
        if (ch == '"') q += '"';
        q += ch;
    }
    return py::str(q + "\"");
}

// The shared host folder ~/tarvena/container_shared, created when missing.
py::object shared_folder() {
    py::object home = os_path("expanduser")("~");
    py::object path = os_path("join")(home, "tarvena", "container_shared");
    if (!tc::truthy(os_path("exists")(path))) tc::lookup("os", "makedirs")(path, py::arg("exist_ok") = true);
    return path;
}

}  // namespace

py::object port_already_used(py::handle port) {
    return py::bool_(tc::probe_loopback(port, kPortProbeSec, /*socket_errors=*/false) == tc::LoopbackAnswer::Accepted);
}

py::object run_trv_container_image(py::handle self, py::handle version) {
    py::object logger = helper_logger(self);
    py::object op_result = tc::lookup("tarvenacore.basekinds", "OPResult");
    py::str full_image_name = tc::to_text(tc::attr(self, "TRV_CONTAINER_IMAGE_NAME")) + py::str(":") +
                              py::reinterpret_borrow<py::str>(version);
    try {
        py::object mount_path = shared_folder();
        py::list mount;
        add(mount, "--mount");
        py::str destination = tc::to_text(core_def("NODE_HOME_PATH")) + py::str("/container_shared");
        py::str fields = py::str("type=bind,") + mount_field(py::str("source=") + tc::to_text(mount_path)) +
                         py::str(",destination=") + destination;
        add(mount, fields);

        py::object settings = helper_settings(self);
        py::object log_manager = tc::lookup("tarvenacore.journaldesk", "LogManager");
        py::object process_count = core_def("DEFAULT_CONTAINER_PROCESS_COUNT");
        py::list envs;
        add(envs, "--env");
        add(envs, py::str("TRV_MAX_PROCESSES=") + tc::to_text(process_count));
        add(envs, "--env");
        add(envs, py::str("TRV_LOG_LEVEL=") + tc::to_text(log_manager.attr("get_default_log_level")()));
        add(envs, "--env");
        add(envs, py::str("TRV_MODULES_LOG_LEVEL=") + tc::to_text(log_manager.attr("get_modules_log_level")()));
        auto [http_proxy, https_proxy] = tc::unpack2(settings.attr("get_proxy_conf_tuple")());
        py::dict child_env;
        const char* proxy_var = nullptr;
        py::object proxy;
        if (tc::truthy(https_proxy)) {
            proxy_var = "HTTPS_PROXY";
            proxy = https_proxy;
        } else if (tc::truthy(http_proxy)) {
            proxy_var = "HTTP_PROXY";
            proxy = http_proxy;
        }
        if (proxy_var) {
            add(envs, "--env");
            add(envs, proxy_var);  // no value: the engine takes it from its environment
            child_env[py::str(proxy_var)] = tc::to_text(proxy);
        }
        if (tc::truthy(settings.attr("network__bypass_ssl_verification"))) {
            add(envs, "--env");
            add(envs, "BYPASS_SSL_VERIFICATION=True");
        }

        py::list process_ports;
        long count = process_count.cast<long>();
        for (long i = 0; i < count; ++i) {
            long port = kProcessPortBase + i;
            if (!tc::truthy(tc::attr(self, "_port_already_used")(py::int_(port)))) {
                process_ports.append(published(port));
            }
        }
        py::list force_intel;
        if (tc::truthy(os_helper_says("is_mac"))) {
            add(force_intel, "--platform");
            add(force_intel, "linux/amd64");
        }

        py::list command = engine_args(self);
        add(command, "run");
        command.append(published(9000));
        command.append(published(5500));
        for (py::handle p : process_ports) command.append(p);
        add(command, "-d");
        for (py::handle e : envs) command.append(e);
        add(command, "--name");
        add(command, kContainerName);
        for (py::handle f : force_intel) command.append(f);
        py::list command_with_mount = tc::lookup("builtins", "list")(command);
        for (py::handle a : mount) command_with_mount.append(a);
        command.append(full_image_name);
        command_with_mount.append(full_image_name);

        py::object run = tc::attr(self, "_run_command");
        py::object env = child_env.empty() ? py::object(py::none()) : py::object(child_env);
        try {
            run(command_with_mount, env);
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
            log_with_trace(logger, "warning", e, "Could not run image, will try without mounting drive");
            run(command, env);
        }
        py::object node = tc::lookup("tarvenacore.skyatlas", "LocalCloudNode")(
            py::arg("state") = tc::attr(tc::lookup("tarvenacore.skyatlas", "NodeState"), "STARTING"),
            py::arg("instance_id") = "localhost");
        return py::make_tuple(node, op_result(py::arg("success") = true));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        std::string msg = "Error occurred while running container image : " + std::string(tc::utf8(full_image_name)) + ".";
        log_with_trace(logger, "error", e, msg);
        py::str details = py::str(e.value());
        return py::make_tuple(py::none(), op_result(py::arg("error") = true, py::arg("msg") = msg,
                                                    py::arg("details") = details));
    }
}

}  // namespace podsmith
