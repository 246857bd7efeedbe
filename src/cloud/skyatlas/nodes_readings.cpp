// Resource readings of a node: process slots, memory, cores, GPUs and disk.
//
// They come from the statistics the worker last reported (`system_stat`,
// keyed by the SysCmd names) and from the node's instance type. The writer
// only ever replaces the statistics dictionary whole, so each reading takes it
// once and answers from that one dictionary; missing data reads as None.
// Rounding is the host's round() on the exact binary value.
#include "nodes.hpp"

namespace skyatlas {
namespace {

constexpr long kBytesPerGb = 1073741824;  // 2 ** 30

py::object stat_key(const char* name) { return tc::attr(tc::lookup(kModule, "SysCmd"), name); }

// The statistics dictionary when it is present and not empty, else a null object.
py::object usable_stats(py::handle self) {
    py::object stats = tc::attr(self, "system_stat");
    if (stats.is_none() || !tc::truthy(stats)) return py::object();
    return stats;
}

py::object as_float(py::handle v) {
    PyObject* r = PyNumber_Float(v.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A plain statistic: int(value) when the statistics hold a true value under
// the key; None otherwise (a stored 0 reads as None).
py::object plain_stat(py::handle self, const char* name) {
    py::object stats = usable_stats(self);
    if (!stats) return py::none();
    py::object key = stat_key(name);
    if (!stats.contains(key)) return py::none();
    py::object value = stats[key];
    if (value.is_none() || !tc::truthy(value)) return py::none();
    return py::int_(value);
}

// bytes / 2**30 rounded to `digits` places, or None when bytes is None or 0.
py::object bytes_to_gb(py::handle bytes, int digits) {
    if (bytes.is_none() || !tc::truthy(bytes)) return py::none();
    return tc::lookup("builtins", "round")(py::reinterpret_borrow<py::object>(bytes) / py::int_(kBytesPerGb), digits);
}

// The process entries when present and not empty, else a null object.
py::object process_list(py::handle self) {
    py::object stats = usable_stats(self);
    if (!stats) return py::object();
    py::object key = stat_key("PROCESS_MEMORY_LIST");
    if (!stats.contains(key)) return py::object();
    py::object entries = stats[key];
    if (entries.is_none() || !tc::truthy(entries)) return py::object();
    return entries;
}

py::object get_process_stat(py::handle self, py::handle process_id) {
    py::object entries = process_list(self);
    if (!entries) return py::make_tuple(py::none(), py::none());
    py::str id_key("process_id");
    py::str memory_key("used_memory");
    for (py::handle entry : entries) {
        if (!entry.contains(id_key)) continue;
        py::object entry_id = entry[id_key];
        if (!entry_id.equal(process_id)) continue;
        py::object memory = entry.contains(memory_key) ? py::object(py::int_(entry[memory_key])) : py::object(py::none());
        return py::make_tuple(py::int_(entry_id), memory);
    }
    return py::make_tuple(py::none(), py::none());
}

// A figure of the instance type, or None when the node has none.
py::object type_figure(py::handle self, const char* field) {
    py::object type_def = tc::attr(self, "instance_type_def");
    if (type_def.is_none()) return py::none();
    return type_def.attr(field);
}

py::object processes_count(py::handle self) {
    py::object entries = process_list(self);
    if (!entries) return py::none();
    return py::int_(py::len(entries));
}

py::object max_process_count(py::handle self) {
    py::object stats = usable_stats(self);
    if (!stats) return py::none();
    py::object key = stat_key("MAX_PROCESS_COUNT");
    if (!stats.contains(key)) return py::none();
    return py::int_(stats[key]);
}

py::object free_process_count(py::handle self) {
    py::object most = tc::attr(self, "max_process_count");
    py::object running = tc::attr(self, "processes_count");
    if (most.is_none() || running.is_none()) return py::none();
    return most - running;
}

py::object short_desc(py::handle self) {
    return tc::to_text(tc::attr(tc::attr(self, "region"), "short_name")) + py::str(" ") +
           tc::to_text(tc::attr(self, "name")) + py::str(" (") + tc::to_text(tc::attr(self, "instance_id")) +
           py::str(")");
}

py::object free_mem_bytes(py::handle self) { return plain_stat(self, "FREE_MEMORY"); }
py::object free_mem_gb(py::handle self) { return bytes_to_gb(tc::attr(self, "free_mem_bytes"), 1); }
py::object type_memory_gb(py::handle self) { return type_figure(self, "memory_gb"); }
py::object type_cpu_cores(py::handle self) { return type_figure(self, "cpu_cores"); }

py::object gpu_cores(py::handle self) {
    py::object gpus = type_figure(self, "gpu_cores");
    return gpus.is_none() ? gpus : as_float(gpus);
}

py::object free_mem_percentage(py::handle self) {
    py::object total = tc::attr(self, "total_mem_gb");
    if (total.is_none()) return py::none();
    if (!(total > py::int_(0))) return py::none();
    py::object free = tc::attr(self, "free_mem_gb");
    if (free.is_none()) return py::none();
    py::object share = free * py::int_(100) / total;
    return as_float(tc::lookup("builtins", "round")(share));
}

py::object disk_total(py::handle self) { return plain_stat(self, "DISK_TOTAL"); }
py::object disk_free(py::handle self) { return plain_stat(self, "DISK_FREE"); }

py::object disk_free_percentage(py::handle self) {
    py::object free = tc::attr(self, "disk_free");
    if (free.is_none()) return py::none();
    py::object total = tc::attr(self, "disk_total");
    if (total.is_none()) return py::none();
    return free * py::int_(100) / total;
}

py::object total_mem_bytes(py::handle self) { return plain_stat(self, "TOTAL_MEMORY"); }
py::object measured_mem_gb(py::handle self) { return bytes_to_gb(tc::attr(self, "total_mem_bytes"), 2); }
py::object measured_cpu_cores(py::handle self) { return plain_stat(self, "CPU_CORES"); }

}  // namespace

void add_node_readings(tc::ClassBuilder& c) {
    c.property("processes_count", processes_count, nullptr,
               "Number of worker processes the worker reported; None without any.");
    c.property("max_process_count", max_process_count, nullptr,
               "Most worker processes the node accepts (0 included); None when not reported.");
    c.property("free_process_count", free_process_count, nullptr,
               "Worker processes that can still be started; None when either count is missing.");
    c.property("short_desc", short_desc, nullptr, "Region short name, node name and instance id.");
    c.method("get_process_stat", {{"process_id", tc::Int}}, get_process_stat,
             "(process id, used memory) of the first reported entry of the process; (None, None) when none.");
    c.property("free_mem_bytes", free_mem_bytes, nullptr, "Free memory in bytes; None when not reported or 0.");
    c.property("free_mem_gb", free_mem_gb, nullptr, "Free memory in gigabytes, rounded to 1 decimal place.");
    c.property("total_mem_gb", type_memory_gb, nullptr, "Memory of the instance type in gigabytes.");
    c.property("cpu_cores", type_cpu_cores, nullptr, "CPU cores of the instance type.");
    c.property("gpu_cores", gpu_cores, nullptr, "GPUs of the instance type.");
    c.property("free_mem_percentage", free_mem_percentage, nullptr, "Free memory as a whole percentage of the total.");
    c.property("disk_total", disk_total, nullptr, "Disk size as the worker reports it; None when not reported or 0.");
    c.property("disk_free", disk_free, nullptr, "Free disk space as the worker reports it; None when not reported or 0.");
    c.property("disk_free_percentage", disk_free_percentage, nullptr,
               "Free disk space as a percentage of the total, not rounded.");
}

void add_local_readings(tc::ClassBuilder& c) {
    c.property("total_mem_bytes", total_mem_bytes, nullptr, "Memory of the machine in bytes, as the worker reports it.");
    c.property("total_mem_gb", measured_mem_gb, nullptr, "Measured memory in gigabytes, rounded to 2 decimal places.");
    c.property("cpu_cores", measured_cpu_cores, nullptr, "CPU cores as the worker reports them.");
}

}  // namespace skyatlas
