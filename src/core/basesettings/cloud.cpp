// CoreConf members of the [cloud] section: transfer chunk sizes, default
// disk sizes, the node counter and the switches.
#include "basesettings.hpp"

namespace basesettings {
namespace {

py::object* g_chunk_rules = nullptr;     // > 0, <= 1000
py::object* g_cpu_disk_rules = nullptr;  // >= 20, <= 100000
py::object* g_gpu_disk_rules = nullptr;  // >= 60, <= 100000

// One validation rule: (test, message), the test comparing with `bound`.
py::object rule(int op, long bound, const char* message) {
    py::object b = py::int_(bound);
    py::object test = tc::make_function("tarvenacore.basesettings", "CoreConf.<lambda>", "<lambda>", {"value"},
                                        [op, b](py::handle value) -> py::object {
        PyObject* r = PyObject_RichCompare(value.ptr(), b.ptr(), op);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    });
    return py::make_tuple(test, py::str(message));
}

py::object tested_int(py::handle self, const char* key, py::object* rules) {
    return py::int_(read_setting(self, "cloud", key, &PyLong_Type, *rules));
}

// A size that is never below its floor, however it was obtained.
py::object at_least(py::object value, long floor) { return value < py::int_(floor) ? py::int_(floor) : value; }

py::object upload_chunk_mb(py::handle self) { return tested_int(self, "upload_chunk_mb", g_chunk_rules); }

py::object download_chunk_mb(py::handle self) { return tested_int(self, "download_chunk_mb", g_chunk_rules); }

py::object default_cpu_node_disk_size(py::handle self) {
    return at_least(tested_int(self, "default_cpu_node_disk_size", g_cpu_disk_rules), 20);
}

py::object default_gpu_node_disk_size(py::handle self) {
    return at_least(tested_int(self, "default_gpu_node_disk_size", g_gpu_disk_rules), 60);
}

// The counter as a document holds it; an empty handle when it holds none
// that reads as a number.
py::object counter_in(py::handle document) {
    try {
        return convert_value(lookup_text(document, py::str("cloud"), py::str("latest_node_number")),
                             type_obj(&PyLong_Type));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return py::object();
    }
}

// The counter; when it cannot be read it is reset to 0 (stored and saved),
// unless the file as it stands holds one that reads (another process may
// have put it there meanwhile).
py::object latest_node_number(py::handle self) {
    try {
        return py::int_(read_setting(self, "cloud", "latest_node_number", &PyLong_Type));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
    }
    save_change(self, [](py::handle document) {
        if (!counter_in(document)) put_option(document, py::str("cloud"), py::str("latest_node_number"), py::str("0"));
    });
    return py::int_(0);
}

void set_latest_node_number(py::handle self, py::handle value) {
    if (unchanged(self, "cloud__latest_node_number", value)) return;
    self.attr("_save_value")("cloud", "latest_node_number", tc::to_text(value));
}

// One change on the file's own counter (what the file holds, else the
// default; 0 when neither reads as a number), so no increment of another
// process is lost.
void increment_latest_node_number(py::handle self) {
    py::object defaults = self.attr("default_config");
    save_change(self, [defaults](py::handle document) {
        py::str section("cloud"), key("latest_node_number");
        py::object n = py::int_(0);
        for (py::handle source : {document, py::handle(defaults)}) {
            try {
                n = convert_value(lookup_text(source, section, key), type_obj(&PyLong_Type));
                break;
            } catch (py::error_already_set& e) {
                if (tc::must_propagate(e)) throw;
                if (!e.matches(PyExc_KeyError)) break;  // a value that is no number: counted from 0
            }
        }
        put_option(document, section, key, tc::to_text(n + py::int_(1)));
    });
}

// A boolean of [cloud]; False on any error.
tc::Impl cloud_flag(const char* key) {
    return [key](py::handle self) -> py::object { return read_or(self, "cloud", key, &PyBool_Type, py::bool_(false)); };
}

void set_local_container_enabled(py::handle self, py::handle value) {
    if (unchanged(self, "cloud__local_container_enabled", value)) return;
    self.attr("_save_value")("cloud", "local_container_enabled", tc::to_text(value));
}

py::object google_maps_api_key(py::handle self) {
    return read_or(self, "cloud", "google_maps_api_key", &PyUnicode_Type, py::str(""));
}

void set_google_maps_api_key(py::handle self, py::handle value) {
    py::object text = value.is_none() ? py::str("") : py::reinterpret_borrow<py::object>(value);
    if (unchanged(self, "cloud__google_maps_api_key", text)) return;
    self.attr("_save_value")("cloud", "google_maps_api_key", text);
}

}  // namespace

void add_cloud_sizes(tc::ClassBuilder& c) {
    g_chunk_rules = new py::object(py::make_tuple(rule(Py_GT, 0, "Must be > 0"), rule(Py_LE, 1000, "Must be <= 1000")));
    g_cpu_disk_rules =
        new py::object(py::make_tuple(rule(Py_GE, 20, "Must be >= 20"), rule(Py_LE, 100000, "Must be <= 100000")));
    g_gpu_disk_rules =
        new py::object(py::make_tuple(rule(Py_GE, 60, "Must be >= 60"), rule(Py_LE, 100000, "Must be <= 100000")));
    c.property("cloud__upload_chunk_mb", upload_chunk_mb, nullptr, "Upload chunk size in MiB (1 to 1000).");
    c.property("cloud__download_chunk_mb", download_chunk_mb, nullptr, "Download chunk size in MiB (1 to 1000).");
    c.property("cloud__default_cpu_node_disk_size", default_cpu_node_disk_size, nullptr,
               "Default disk size of new CPU nodes (20 to 100000).");
    c.property("cloud__default_gpu_node_disk_size", default_gpu_node_disk_size, nullptr,
               "Default disk size of new GPU nodes (60 to 100000).");
}

void add_node_counter(tc::ClassBuilder& c) {
    c.property("cloud__latest_node_number", latest_node_number, set_latest_node_number,
               "The node counter (reset to 0 when unreadable).", tc::Int);
    c.method("increment_cloud_latest_node_number", {}, increment_latest_node_number,
             "Add 1 to the node counter and save.");
}

void add_cloud_wait_switches(tc::ClassBuilder& c) {
    c.property("cloud__always_wait_until_cloud_vendor_ready", cloud_flag("always_wait_until_cloud_vendor_ready"),
               nullptr, "Switch (False when unreadable).");
    c.property("cloud__never_wait_until_cloud_vendor_ready", cloud_flag("never_wait_until_cloud_vendor_ready"),
               nullptr, "Switch (False when unreadable).");
}

void add_cloud_switches(tc::ClassBuilder& c) {
    c.property("cloud__local_container_enabled", cloud_flag("local_container_enabled"), set_local_container_enabled,
               "Whether the local container region is offered (False when unreadable).", tc::Bool);
    c.property("cloud__preview_saas", cloud_flag("preview_saas"), nullptr, "Switch (False when unreadable).");
    c.property("cloud__google_maps_api_key", google_maps_api_key, set_google_maps_api_key,
               "Google Maps key handed to new workers ('' when unreadable). Never logged.", tc::Str.or_none());
}

}  // namespace basesettings
