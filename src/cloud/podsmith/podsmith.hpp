// The local container worker: ContainerHelper runs the platform's worker image
// as one local container named "tarvena" through the docker or podman command
// line, reports its state, lists local image versions, reads the catalogue of
// published image tags and opens an image pull in a terminal.
#pragma once

#include "common.hpp"

#include <string>

namespace podsmith {

constexpr const char* kModule = "tarvenacore.podsmith";
// The name of the local worker container.
constexpr const char* kContainerName = "tarvena";

// ---- module topics, in load order ------------------------------------------------
void register_imports(py::module_& m);           // names bound at load
void register_constants(py::module_& m);         // ENGINE_COMMAND_TIMEOUT_SEC
void register_container_helper(py::module_& m);  // ContainerHelper

// ---- shared helpers (runner.cpp) ---------------------------------------------------
// self.logger / self.basesettings, read at the moment of use.
py::object helper_logger(py::handle self);
py::object helper_settings(py::handle self);
// The engine command of the settings (`cnt_eng`) split into arguments as a
// shell would split it; ValueError when the setting holds no word.
py::list engine_args(py::handle self);
// The engine arguments followed by `args`.
py::list engine_command(py::handle self, std::initializer_list<const char*> args);
// self.<name>(*args) of a helper operation, looked up at call time.
py::object call(py::handle self, const char* name, py::handle arg);
// A command as one line of text for logs and messages, with the user name and
// password of any URL in it masked.
std::string command_text(py::handle command);
std::string mask_credentials(const std::string& text);
// Logs `msg` at `level` with the trace of the error being handled.
void log_with_trace(py::handle logger, const char* level, py::error_already_set& e, const std::string& msg);
py::object os_path(const char* name);
py::object core_def(const char* name);
py::object os_helper_says(const char* test);  // OSHelper.<test>()

// ---- ContainerHelper operations, one group per source file ------------------------
// runner.cpp
py::object run_command(py::handle self, py::handle command, py::handle env);
void run_command_async(py::handle self, py::handle command, py::handle env);
// state.cpp
py::object get_existing_node(py::handle self);
py::object get_local_node(py::handle self);
py::object container_is_running(py::handle self);
py::object has_running_trv_container(py::handle self);
py::object has_not_running_trv_container(py::handle self);
py::object contains_tarvena_container_name(py::handle container_list_str);
// launch.cpp
py::object port_already_used(py::handle port);
py::object run_trv_container_image(py::handle self, py::handle version);
// lifecycle.cpp
void start_tarvena_container(py::handle self, py::handle reboot);
void stop_tarvena_container(py::handle self);
py::object delete_tarvena_container(py::handle self);
// images.cpp
py::object get_version_from_full_image_name(py::handle image_full_name);
py::object list_trv_container_image_versions(py::handle self);
// catalogue.cpp
py::object parse_k8s_template(py::handle tmpl);
py::object get_all_images_tags(py::handle self);
// registry.cpp
py::object registry_versions_url(py::handle self);
py::object ghub_read_token(py::handle self);
py::object get_all_images_tags_ghub(py::handle self);
py::object get_image_tags(py::handle self, py::handle app_version);
// pull.cpp
py::object save_pull_cmd(py::handle self, py::handle pull_command);
void run_pull_cmd(py::handle self, py::handle pull_command);
void pull_image(py::handle self, py::handle pull_command);

}  // namespace podsmith
