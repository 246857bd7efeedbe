// Log levels of LogManager: the default level and the per-module levels, each
// kept in an environment variable and a file of the settings folder; the
// per-module parser; the level of one logger.
#include "journaldesk.hpp"

namespace journaldesk {
namespace {

constexpr const char* kDefaultLevelVar = "TRV_LOG_LEVEL";
constexpr const char* kModulesLevelVar = "TRV_MODULES_LOG_LEVEL";

py::object log_manager() { return tc::lookup(kModule, "LogManager"); }
py::object environ() { return tc::lookup("os", "environ"); }

bool is_empty_text(py::handle v) { return v.is_none() || !tc::truthy(v); }

// The value of a setting: the environment variable when set and not empty,
// else the trimmed content of its file, else `fallback`. A file that is not
// text in UTF-8 (saved as UTF-16, say) is ignored, with one line on standard
// error naming it.
py::object stored_setting(const char* var, const char* file_attr, const char* fallback) {
    py::object value = environ().attr("get")(var);
    if (!is_empty_text(value)) return value;
    py::object file = log_manager().attr(file_attr);
    if (tc::path_exists(file)) {
        py::object text;
        try {
            text = tc::read_regular_text_file(file, "utf-8").attr("strip")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_UnicodeDecodeError)) throw;
            tc::print_stderr(py::make_tuple(py::str("The log level file {} is not text in UTF-8: ignored").format(file)));
            return py::str(fallback);
        }
        // An empty level file counts as absent.
        if (tc::truthy(text)) return text;
    }
    return py::str(fallback);
}

// Stores a setting in the environment and, when asked or when the file
// exists, in its file (exactly the text, no line break), which is replaced
// whole.
void store_setting(const char* var, const char* file_attr, py::handle value, py::handle write_flag) {
    environ()[py::str(var)] = value;
    py::object file = log_manager().attr(file_attr);
    if (tc::truthy(write_flag) || tc::path_exists(file)) tc::replace_file(file, value);
}

py::object get_default_log_level() { return stored_setting(kDefaultLevelVar, "_default_log_level_file", "INFO"); }

void set_default_log_level(py::handle log_level, py::handle write_to_file) {
    store_setting(kDefaultLevelVar, "_default_log_level_file", log_level, write_to_file);
}

py::object get_modules_log_level() { return stored_setting(kModulesLevelVar, "_modules_log_level_file", ""); }

void set_modules_log_level(py::handle modules_log_level, py::handle write_to_file) {
    store_setting(kModulesLevelVar, "_modules_log_level_file", modules_log_level, write_to_file);
}

// 'name:LEVEL,...' -> (name -> level, names not in `current_sys_modules`);
// None reads the stored text. Entries that do not split into two parts are
// named on standard error and skipped.
py::object parse_modules_custom_log_levels(py::handle modules_custom_log_levels_str, py::handle current_sys_modules) {
    py::dict levels;
    py::list new_names;
    py::object text = modules_custom_log_levels_str.is_none()
                          ? log_manager().attr("get_modules_log_level")()
                          : py::reinterpret_borrow<py::object>(modules_custom_log_levels_str);
    if (!tc::truthy(text)) return py::make_tuple(levels, new_names);
    py::object known = py::reinterpret_borrow<py::object>(current_sys_modules);
    for (py::handle raw : text.attr("split")(",")) {
        py::object piece = raw.attr("strip")();
        py::list parts = piece.attr("split")(":");
        if (parts.size() != 2) {
            tc::print_stderr(py::make_tuple(py::str("Could not parse custom log conf: ") + piece));
            continue;
        }
        py::object name = parts[0].attr("strip")();
        py::object level = parts[1].attr("strip")();
        if (!known.contains(name)) new_names.append(name);
        levels[name] = level;
    }
    return py::make_tuple(levels, new_names);
}

py::object get_log_level(py::handle log_name, py::handle custom_log_levels, py::handle default_log_level,
                         py::handle is_system_module) {
    py::object custom = py::reinterpret_borrow<py::object>(custom_log_levels);
    if (custom.contains(log_name)) return custom[log_name];
    if (custom.contains("*")) return custom["*"];
    if (tc::truthy(is_system_module)) return py::str("WARNING");
    if (!is_empty_text(default_log_level)) return py::reinterpret_borrow<py::object>(default_log_level);
    return log_manager().attr("get_default_log_level")();
}

}  // namespace

bool known_level(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    py::object mapping = tc::lookup("logging", "getLevelNamesMapping")();
    return mapping.contains(name);
}

py::object usable_modules_text(py::object text) {
    if (is_empty_text(text)) return text;
    py::list kept;
    for (py::handle piece : text.attr("split")(",")) {
        py::list parts = piece.attr("strip")().attr("split")(":");
        // Entries that do not split into a name and a level are kept for the
        // parser to report.
        if (parts.size() == 2) {
            py::object name = parts[0].attr("strip")();
            py::object level = parts[1].attr("strip")();
            if (!known_level(level)) {
                tc::print_stderr(py::make_tuple(py::str("Unknown log level '{}' for '{}' ignored").attr("format")(level, name)));
                continue;
            }
        }
        kept.append(piece);
    }
    return py::str(",").attr("join")(kept);
}

void add_level_operations(tc::ClassBuilder& c) {
    py::object no = py::bool_(false);
    c.staticmethod("get_default_log_level", {}, get_default_log_level,
                   "The default level: TRV_LOG_LEVEL, else log_level.conf, else 'INFO'.");
    c.staticmethod("set_default_log_level", {"log_level", {"write_to_file", no}}, set_default_log_level,
                   "Set TRV_LOG_LEVEL; rewrite log_level.conf when it exists or `write_to_file` is true.");
    c.staticmethod("get_modules_log_level", {}, get_modules_log_level,
                   "The per-module text: TRV_MODULES_LOG_LEVEL, else modules_log_level.conf, else ''.");
    c.staticmethod("set_modules_log_level", {"modules_log_level", {"write_to_file", no}}, set_modules_log_level,
                   "Set TRV_MODULES_LOG_LEVEL; rewrite modules_log_level.conf when it exists or `write_to_file` "
                   "is true.");
    c.staticmethod("parse_modules_custom_log_levels",
                   {{"modules_custom_log_levels_str", tc::Str.or_none()}, "current_sys_modules"},
                   parse_modules_custom_log_levels,
                   "Parse 'name:LEVEL,...' into (map of name to level, names not in current_sys_modules).");
    c.staticmethod("_get_log_level",
                   {{"log_name", tc::Str}, "custom_log_levels", tc::opt("default_log_level", tc::Str),
                    {"is_system_module", no}},
                   get_log_level,
                   "The level of one logger: its custom level, else '*', else WARNING for a system\n"
                   "module, else `default_log_level`, else the stored default level.");
}

}  // namespace journaldesk
