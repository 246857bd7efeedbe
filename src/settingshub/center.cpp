// ConfigCenter: configures the system in the caller's thread or on a new
// background thread. Derived classes say which environment they serve
// (_environment) and what configuring means (configure).
#include "settingshub.hpp"

namespace settingshub {
namespace {

void check_wait(py::handle v) { tc::check_exact(v, &PyLong_Type, "wait_before_running_in_secs", true); }

}  // namespace

void register_config_center(py::module_& m) {
    tc::ClassBuilder c(m, "ConfigCenter");

    c.init({}, [](tc::Args& a) -> py::object {
        a[0].attr("_basesettings") = tc::lookup("tarvenacore.basesettings", "basesettings_glbl");
        a[0].attr("logger") = tc::logger("CORE");
        return py::none();
    });

    // Marked abstract for readers; the base still runs when a derived class does not override it.
    c.abstract_method("_environment", {}, [](tc::Args&) -> py::object {
        return tc::lookup("tarvenacore.envkinds", "TRVEnvironment").attr("APP");
    }, "The environment this centre serves (the base answers TRVEnvironment.APP).");

    c.method("refresh_async", {tc::opt("wait_before_running_in_secs")}, [](tc::Args& a) -> py::object {
        check_wait(a[1]);
        a[0].attr("configure_async")(a[1]);
        return py::none();
    }, "Configures again on a new thread (same as configure_async).");

    c.method("configure_async", {tc::opt("wait_before_running_in_secs")}, [](tc::Args& a) -> py::object {
        check_wait(a[1]);
        py::object thread = tc::module("threading").attr("Thread")(
            py::arg("target") = a[0].attr("configure"), py::arg("args") = py::make_tuple(a[1]));
        thread.attr("start")();
        return py::none();
    }, "Starts a new thread that runs configure with the given value and returns at once.");

    c.abstract_method("configure", {tc::opt("wait_before_running_in_secs")}, [](tc::Args& a) -> py::object {
        return py::none();
    }, "Configures the system after waiting the given seconds (the base does nothing).");

    c.build();
}

}  // namespace settingshub
