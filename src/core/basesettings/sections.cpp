// CoreConf members of the small sections: [org_config] (state of the
// organisation check), [development_settings] and [container].
#include "basesettings.hpp"

namespace basesettings {
namespace {

py::object refresh_interval(py::handle self) {
    try {
        return py::int_(read_setting(self, "org_config", "refresh_interval", &PyLong_Type));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return py::int_(1440);
    }
}

void set_refresh_interval(py::handle self, py::handle value) {
    if (unchanged(self, "org_config__refresh_interval_in_minutes", value)) return;
    save_key(self, "org_config", "refresh_interval", tc::to_text(value));
}

py::object hash_value(py::handle self) {
    return read_or(self, "org_config", "hash_value", &PyUnicode_Type, py::none());
}

void set_hash_value(py::handle self, py::handle value) {
    if (unchanged(self, "org_config__hash_value", value)) return;
    save_key(self, "org_config", "hash_value", value);
}

py::object last_check_date(py::handle self) {
    return read_or(self, "org_config", "last_check_date", &PyFloat_Type, py::none());
}

// A float, or an int taken as a float; every set stores and saves. (One
// declared type cannot say "float or int", so the int is let through here.)
void set_last_check_date(py::handle self, py::handle value) {
    if (!PyLong_CheckExact(value.ptr())) tc::check_exact(value, &PyFloat_Type, "value");
    py::float_ date(py::reinterpret_borrow<py::object>(value));
    save_key(self, "org_config", "last_check_date", tc::to_text(date));
}

// Looks a key up in the user settings alone (no default fill, nothing written).
py::object user_only(py::handle self, const char* section, const char* key) {
    py::object proxy = self.attr("config")[py::str(section)];
    return proxy[py::str(key)];
}

py::object use_development_ami(py::handle self) {
    try {
        return convert_value(user_only(self, "development_settings", "use_development_ami"), type_obj(&PyBool_Type));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return py::bool_(false);
    }
}

void set_use_development_ami(py::handle self, py::handle value) {
    if (unchanged(self, "development_settings__use_development_ami", value)) return;
    save_key(self, "development_settings", "use_development_ami", tc::to_text(value));
}

py::object profiler_node_second(py::handle self) {
    try {
        return py::int_(convert_value(user_only(self, "development_settings", "profiler_node_second"),
                                      type_obj(&PyLong_Type)));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return py::int_(0);
    }
}

py::object container_engine(py::handle self) {
    return read_or(self, "container", "engine", &PyUnicode_Type, py::str("docker"));
}

void set_container_engine(py::handle self, py::handle value) {
    if (unchanged(self, "container__engine", value)) return;
    self.attr("_save_value")("container", "engine", value);
}

py::object cnt_eng(py::handle self) { return self.attr("container__engine"); }

void set_cnt_eng(py::handle self, py::handle value) {
    self.attr("container__engine") = value;  // which stores nothing when the value is there already
}

// The model host service names of the cluster (read-only here; the user
// settings or the shipped defaults hold them).
py::object model_host_service_prefix(py::handle self) {
    return read_or(self, "model_host", "service_prefix", &PyUnicode_Type, py::str("model-host-"));
}

py::object model_host_cluster_domain(py::handle self) {
    return read_or(self, "model_host", "cluster_domain", &PyUnicode_Type, py::str("cluster.local"));
}

// The most bytes a compressed reply may decompress to (4 GiB when unset,
// unreadable or not positive): a reply that declares or produces more is
// refused before the memory is taken.
constexpr long long kMaxDecompressedReplyBytes = 4LL << 30;

// A byte bound of the settings: `fallback` when unset, unreadable or not
// positive; one beyond what any buffer of the process can hold is the
// largest that can (a bound no reply reaches, as asked).
py::object byte_bound(py::handle self, const char* key, long long fallback) {
    py::object value = read_or(self, "limits", key, &PyLong_Type, py::none());
    if (value.is_none() || !(value > py::int_(0))) return py::int_(fallback);
    py::int_ largest(static_cast<Py_ssize_t>(PY_SSIZE_T_MAX));
    return value > largest ? py::object(largest) : value;
}

py::object max_decompressed_reply_bytes(py::handle self) {
    return byte_bound(self, "max_decompressed_reply_bytes", kMaxDecompressedReplyBytes);
}

// The most bytes a reply that carries JSON or a page (a console, model host
// or registry reply) may hold once decompressed (8 MiB when unset,
// unreadable or not positive); replies that carry data keep the bound above.
constexpr long long kMaxReplyBytes = 8LL << 20;

py::object max_reply_bytes(py::handle self) {
    return byte_bound(self, "max_reply_bytes", kMaxReplyBytes);
}

}  // namespace

void add_limits(tc::ClassBuilder& c) {
    c.property("limits__max_decompressed_reply_bytes", max_decompressed_reply_bytes, nullptr,
               "The most bytes a compressed reply may decompress to (4 GiB when unreadable or not positive; at "
               "most the largest size of a buffer).");
    c.property("limits__max_reply_bytes", max_reply_bytes, nullptr,
               "The most bytes a reply that carries JSON or a page may hold once decompressed (8 MiB when "
               "unreadable or not positive; at most the largest size of a buffer).");
}

void add_org_config(tc::ClassBuilder& c) {
    c.property("org_config__refresh_interval_in_minutes", refresh_interval, set_refresh_interval,
               "Refresh interval of the organisation check, in minutes (1440 when unreadable).", tc::Int);
    c.property("org_config__hash_value", hash_value, set_hash_value,
               "Hash value of the organisation check (None when unreadable).", tc::Str);
    c.property("org_config__last_check_date", last_check_date, set_last_check_date,
               "Date of the last organisation check (None when unreadable); every set saves.");
}

void add_development_settings(tc::ClassBuilder& c) {
    c.property("development_settings__use_development_ami", use_development_ami, set_use_development_ami,
               "Whether new AWS workers start from development images (user settings only; False when missing).", tc::Bool);
    c.property("development_settings__profiler_node_second", profiler_node_second, nullptr,
               "Seconds a new AWS node runs its profiler (user settings only; 0 when missing).");
}

void add_container(tc::ClassBuilder& c) {
    c.property("container__engine", container_engine, set_container_engine,
               "Command of the container engine ('docker' when unreadable).", tc::Str);
    c.property("cnt_eng", cnt_eng, set_cnt_eng,
               "Alias of container__engine.", tc::Str);
}

void add_model_host(tc::ClassBuilder& c) {
    c.property("model_host__service_prefix", model_host_service_prefix, nullptr,
               "Text that begins the in-cluster service name of every model host ('model-host-' when unreadable).");
    c.property("model_host__cluster_domain", model_host_cluster_domain, nullptr,
               "DNS domain of the cluster's services ('cluster.local' when unreadable).");
}

}  // namespace basesettings
