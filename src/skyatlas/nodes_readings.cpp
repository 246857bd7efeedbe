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

// Adds computed properties and one look-up method to node classes through two ClassBuilder
// functions, one for nodes in general and one for figures measured on the machine. Raw figures go
// from the statistics dictionary through small helpers that turn absent data into None and Python
// errors into C++ exceptions. Derived figures read other properties by name on the instance, so a
// class that redefines one of those changes the derived figure too. None has to be tested before
// each calculation, because the arithmetic helpers pass their operands straight to Python.
constexpr long kBytesPerGb = 1073741824;  // 2 ** 30

py::object stat_key(const char* name) { return tc::attr(own("SysCmd"), name); }

// The statistics dictionary when it is present and not empty, else a null object.
py::object usable_stats(py::handle self) {
    // py::object() holds a null pointer, which is different from Python's None. Callers test it
    // with `!stats`, a check of the pointer and not of Python truth.
    py::object stats = tc::attr(self, "system_stat");
    if (stats.is_none() || !tc::truthy(stats)) return py::object();
    return stats;
}

// For a dictionary this tests the keys. The error result is -1, which `has != 0` would report as
// found, so it has to be thrown first.
bool contains(py::handle container, py::handle key) {
    int has = PySequence_Contains(container.ptr(), key.ptr());
    if (has < 0) throw py::error_already_set();
    return has != 0;
}

// Follows Python's int(): a float is cut toward zero (3.9 gives 3), and a value that cannot be
// converted raises. The C call returns a new reference, hence the steal.
py::object as_int(py::handle v) {
    PyObject* r = PyNumber_Long(v.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object as_float(py::handle v) {
    PyObject* r = PyNumber_Float(v.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// Python's `/`: two ints give a float, and a zero divisor raises ZeroDivisionError, so callers
// must rule out zero beforehand.
py::object true_divide(py::handle a, py::handle b) {
    PyObject* r = PyNumber_TrueDivide(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object multiply(py::handle a, py::handle b) {
    PyObject* r = PyNumber_Multiply(a.ptr(), b.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

// A plain statistic: int(value) when the statistics hold a true value under
// the key; None otherwise (a stored 0 reads as None).
py::object plain_stat(py::handle self, const char* name) {
    py::object stats = usable_stats(self);
    if (!stats) return py::none();
    // The dictionary is keyed by the value of the SysCmd attribute, not by the C string passed in
    // as its name.
    py::object key = stat_key(name);
    if (!contains(stats, key)) return py::none();
    py::object value = stats[key];
    if (value.is_none() || !tc::truthy(value)) return py::none();
    return as_int(value);
}

// bytes / 2**30 rounded to `digits` places, or None when bytes is None or 0.
py::object bytes_to_gb(py::handle bytes, int digits) {
    // Example with digits = 1: 1610612736 bytes give 1.5. 1342177280 bytes are exactly 1.25, a tie
    // that round() settles toward the even digit, giving 1.2.
    if (bytes.is_none() || !tc::truthy(bytes)) return py::none();
    return tc::lookup("builtins", "round")(true_divide(bytes, py::int_(kBytesPerGb)), digits);
}

// The process entries when present and not empty, else a null object.
py::object process_list(py::handle self) {
    py::object stats = usable_stats(self);
    if (!stats) return py::object();
    py::object key = stat_key("PROCESS_MEMORY_LIST");
    if (!contains(stats, key)) return py::object();
    py::object entries = stats[key];
    if (entries.is_none() || !tc::truthy(entries)) return py::object();
    return entries;
}

// Scans the entries in reported order and stops at the first match, so a later duplicate of the
// same process id is not looked at.
py::object get_process_stat(tc::Args& a) {
    py::handle wanted = a[1];
    tc::check_exact(wanted, &PyLong_Type, "process_id");
    py::object entries = process_list(a[0]);
    if (!entries) return py::make_tuple(py::none(), py::none());
    py::str id_key("process_id");
    py::str memory_key("used_memory");
    for (py::handle entry : entries) {
        // An entry without an id cannot match and is passed over instead of raising KeyError.
        if (!contains(entry, id_key)) continue;
        py::object process_id = entry[id_key];
        // Python equality decides: a stored 12.0 matches 12, but the text "12" does not. The id is
        // therefore converted with as_int before it is returned.
        int eq = PyObject_RichCompareBool(process_id.ptr(), wanted.ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (!eq) continue;
        // A missing memory figure does not hide the process: the id comes back with None beside
        // it. A stored 0 stays 0 here, unlike in plain_stat.
        py::object memory = contains(entry, memory_key) ? as_int(entry[memory_key]) : py::none();
        return py::make_tuple(as_int(process_id), memory);
    }
    return py::make_tuple(py::none(), py::none());
}

// A figure of the instance type, or None when the node has none.
py::object type_figure(py::handle self, const char* field) {
    // Reads the node's type definition and not the statistics, so these figures are available
    // before the worker has reported anything.
    py::object type_def = tc::attr(self, "instance_type_def");
    if (type_def.is_none()) return py::none();
    return type_def.attr(field);
}

}  // namespace

void add_node_readings(tc::ClassBuilder& c) {
    c.property("processes_count", [](tc::Args& a) -> py::object {
        // The result is never 0, because process_list has already turned an empty collection into
        // a null object. Entries are counted as they stand, repeated process ids included.
        py::object entries = process_list(a[0]);
        if (!entries) return py::none();
        return py::int_(py::len(entries));
    }, nullptr, "Number of worker processes the worker reported; None without any.");
    c.property("max_process_count", [](tc::Args& a) -> py::object {
        py::object stats = usable_stats(a[0]);
        if (!stats) return py::none();
        // plain_stat does not fit here: it would turn a stored 0 into None, while 0 is a valid
        // limit for this figure.
        py::object key = stat_key("MAX_PROCESS_COUNT");
        if (!contains(stats, key)) return py::none();
        return as_int(stats[key]);
    }, nullptr, "Most worker processes the node accepts (0 included); None when not reported.");
    c.property("free_process_count", [](tc::Args& a) -> py::object {
        // With a limit of 4 and 1 running process the result is 3. It is not clamped, so a limit
        // of 2 with 3 running gives -1. No reported processes means None, not the full limit.
        py::object most = tc::attr(a[0], "max_process_count");
        py::object running = tc::attr(a[0], "processes_count");
        if (most.is_none() || running.is_none()) return py::none();
        PyObject* r = PyNumber_Subtract(most.ptr(), running.ptr());
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(r);
    }, nullptr, "Worker processes that can still be started; None when either count is missing.");
    c.property("short_desc", [](tc::Args& a) -> py::object {
        py::handle self = a[0];
        return tc::to_text(tc::attr(tc::attr(self, "region"), "short_name")) + py::str(" ") +
               tc::to_text(tc::attr(self, "name")) + py::str(" (") + tc::to_text(tc::attr(self, "instance_id")) +
               py::str(")");
    }, nullptr, "Region short name, node name and instance id.");
    c.method("get_process_stat", {"process_id"}, get_process_stat,
             "(process id, used memory) of the first reported entry of the process; (None, None) when none.");
    c.property("free_mem_bytes", [](tc::Args& a) { return plain_stat(a[0], "FREE_MEMORY"); }, nullptr,
               "Free memory in bytes; None when not reported or 0.");
    c.property("free_mem_gb", [](tc::Args& a) { return bytes_to_gb(tc::attr(a[0], "free_mem_bytes"), 1); }, nullptr,
               "Free memory in gigabytes, rounded to 1 decimal place.");
    c.property("total_mem_gb", [](tc::Args& a) { return type_figure(a[0], "memory_gb"); }, nullptr,
               "Memory of the instance type in gigabytes.");
    c.property("cpu_cores", [](tc::Args& a) { return type_figure(a[0], "cpu_cores"); }, nullptr,
               "CPU cores of the instance type.");
    c.property("gpu_cores", [](tc::Args& a) -> py::object {
        // Converted to float so that whole and fractional GPU figures have one type; None is
        // passed through because float(None) would raise.
        py::object gpus = type_figure(a[0], "gpu_cores");
        return gpus.is_none() ? gpus : as_float(gpus);
    }, nullptr, "GPUs of the instance type.");
    c.property("free_mem_percentage", [](tc::Args& a) -> py::object {
        py::handle self = a[0];
        py::object total = tc::attr(self, "total_mem_gb");
        if (total.is_none()) return py::none();
        // Guards the division below: a total of zero or less yields None instead of a
        // ZeroDivisionError or a negative share.
        int positive = PyObject_RichCompareBool(total.ptr(), py::int_(0).ptr(), Py_GT);
        if (positive < 0) throw py::error_already_set();
        if (!positive) return py::none();
        py::object free = tc::attr(self, "free_mem_gb");
        if (free.is_none()) return py::none();
        // Example: 6.5 GB free of 16 GB is 650 / 16 = 40.625, which rounds to 41 and is returned
        // as 41.0. One-argument round() gives an int, hence the as_float. The free figure was
        // already rounded to one decimal.
        py::object share = true_divide(multiply(free, py::int_(100)), total);
        return as_float(tc::lookup("builtins", "round")(share));
    }, nullptr, "Free memory as a whole percentage of the total.");
    c.property("disk_total", [](tc::Args& a) { return plain_stat(a[0], "DISK_TOTAL"); }, nullptr,
               "Disk size as the worker reports it; None when not reported or 0.");
    c.property("disk_free", [](tc::Args& a) { return plain_stat(a[0], "DISK_FREE"); }, nullptr,
               "Free disk space as the worker reports it; None when not reported or 0.");
    c.property("disk_free_percentage", [](tc::Args& a) -> py::object {
        // Both figures come through plain_stat, which turns 0 into None, so a zero total never
        // reaches the division. The unit cancels out: 50 free of 200 gives 25.0.
        py::object free = tc::attr(a[0], "disk_free");
        if (free.is_none()) return py::none();
        py::object total = tc::attr(a[0], "disk_total");
        if (total.is_none()) return py::none();
        return true_divide(multiply(free, py::int_(100)), total);
    }, nullptr, "Free disk space as a percentage of the total, not rounded.");
}

// Defines total_mem_gb and cpu_cores under the same names as add_node_readings, but from the
// reported statistics. Where this version is in force, free_mem_percentage is worked out against
// the measured memory, since it reads total_mem_gb by name.
void add_local_readings(tc::ClassBuilder& c) {
    c.property("total_mem_bytes", [](tc::Args& a) { return plain_stat(a[0], "TOTAL_MEMORY"); }, nullptr,
               "Memory of the machine in bytes, as the worker reports it.");
    c.property("total_mem_gb", [](tc::Args& a) { return bytes_to_gb(tc::attr(a[0], "total_mem_bytes"), 2); },
               nullptr, "Measured memory in gigabytes, rounded to 2 decimal places.");
    c.property("cpu_cores", [](tc::Args& a) { return plain_stat(a[0], "CPU_CORES"); }, nullptr,
               "CPU cores as the worker reports them.");
}

}  // namespace skyatlas
