// ConfigCenter: configures the system in the caller's thread or on a new
// background thread. Derived classes say which environment they serve
// (_environment) and what configuring means (configure).
#include "settingshub.hpp"

namespace settingshub {
namespace {

// The number of seconds a derived configure waits: an int or None.
tc::Param wait_param() { return tc::opt("wait_before_running_in_secs", tc::Int); }

void init(py::handle self) {
    self.attr("_basesettings") = tc::lookup("tarvenacore.basesettings", "basesettings_glbl");
    self.attr("logger") = tc::logger("CORE");
}

py::object environment(py::handle) { return tc::lookup("tarvenacore.envkinds", "TRVEnvironment").attr("APP"); }

void configure_async(py::handle self, py::handle wait) {
    py::object thread = tc::module("threading").attr("Thread")(
        py::arg("target") = self.attr("configure"), py::arg("args") = py::make_tuple(wait));
    thread.attr("start")();
}

void refresh_async(py::handle self, py::handle wait) { self.attr("configure_async")(wait); }

void configure(py::handle, py::handle) {}

}  // namespace

void register_config_center(py::module_& m) {
    tc::ClassBuilder c(m, "ConfigCenter");
    c.init({}, init);
    // Marked abstract for readers; the base still runs when a derived class does not override it.
    c.abstract_method("_environment", {}, environment,
                      "The environment this centre serves (the base answers TRVEnvironment.APP).");
    c.method("refresh_async", {wait_param()}, refresh_async,
             "Configures again on a new thread (same as configure_async).");
    c.method("configure_async", {wait_param()}, configure_async,
             "Starts a new thread that runs configure with the given value and returns at once.");
    c.abstract_method("configure", {tc::opt("wait_before_running_in_secs")}, configure,
                      "Configures the system after waiting the given seconds (the base does nothing).");
    c.build();
}

}  // namespace settingshub
