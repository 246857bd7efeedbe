// The activity log: its two kinds of text-valued enumerations, one entry
// (ActivityLog) with its saved form, and the worksheet's activity text.
//
// An entry keeps its fields in the order log_time, activity_state,
// activity_text, activity_type, activity_username; the worksheet JSON writes
// them in that order (log_time as POSIX seconds) and create_from_dict reads
// them back key by key through the record reader, which never raises.
#include "sheetkit.hpp"

namespace sheetkit {
namespace {

void activity_init(py::handle self, py::handle activity_state, py::handle activity_text, py::handle activity_type,
                   py::handle username, const tc::Args&) {
    tc::attr(self, "__dict__");
    self.attr("log_time") = tc::lookup("datetime", "datetime").attr("now")();
    self.attr("activity_state") =
        activity_state.is_none() ? tc::attr(own("ActivityState"), "WARNING") : py::reinterpret_borrow<py::object>(activity_state);
    // (every entry is made here: its text keeps no credential in a recognised form)
    self.attr("activity_text") = tc::activity_entry_text(activity_text);
    self.attr("activity_type") = activity_type;
    self.attr("activity_username") = username;
}

py::object activity_create_from_dict(py::handle activity_log_dict) {
    py::object entry = own("ActivityLog")();
    py::object reader = tc::lookup("tarvenacore.basekinds", "TrvDeserializer").attr("deserialize");
    reader(entry, activity_log_dict, "log_time", py::arg("is_date") = true);
    reader(entry, activity_log_dict, "activity_state", py::arg("enum_class") = own("ActivityState"));
    reader(entry, activity_log_dict, "activity_text");
    // (an entry a file brings keeps no credential either: written by an older version, it may)
    entry.attr("activity_text") = tc::activity_entry_text(tc::attr(entry, "activity_text"));
    reader(entry, activity_log_dict, "activity_type", py::arg("enum_class") = own("ActivityType"));
    reader(entry, activity_log_dict, "activity_username");
    return entry;
}

// The whole log as text: one "<time> : <text>" line per entry with text, each
// followed by two line feeds; an entry in the error state is prefixed "ERROR: ".
py::object get_activity_text(py::handle self) {
    py::object out = py::str("");
    py::object error_state = tc::attr(own("ActivityState"), "ERROR");
    for (py::handle entry : py::reinterpret_borrow<py::iterable>(tc::attr(self, "activity_log_list"))) {
        py::object when = tc::attr(entry, "log_time").attr("strftime")("%Y-%m-%d %I:%M:%S");
        py::object text = tc::attr(entry, "activity_text");
        py::object line;
        if (equals(tc::attr(entry, "activity_state"), error_state)) {
            line = py::str("ERROR: ") + tc::to_text(text);
        } else {
            line = text;
        }
        if (line.is_none()) continue;
        if (PyUnicode_Check(line.ptr()) && tc::chars(line).length == 0) continue;
        // text of another kind fails here with the host's concatenation error
        out = out + when + py::str(" : ") + line + py::str("\n\n");
    }
    return out;
}

}  // namespace

void register_activity(py::module_& m) {
    tc::ClassBuilder types = tc::str_enum(m, "ActivityType", {"SYS_LOG", "COMMENT"});
    types.doc("Who wrote an activity entry: the system (SYS_LOG) or a user (COMMENT).");
    tc::add_from_value(types);
    tc::add_upper_str(types);
    types.build();

    tc::ClassBuilder states = tc::str_enum(m, "ActivityState", {"IN_PROGRESS", "SUCCESSFUL", "WARNING", "ERROR"});
    states.doc("The outcome an activity entry reports.");
    tc::add_from_value(states);
    tc::add_upper_str(states);
    py::object state_cls = states.build();
    py::object type_cls = m.attr("ActivityType");

    tc::ClassBuilder c(m, "ActivityLog");
    c.doc("One entry of a worksheet's activity log: when, in which state, what, which kind and by whom.");
    c.init({{"activity_state", state_cls.attr("SUCCESSFUL")}, tc::opt("activity_text", tc::Str),
            {"activity_type", type_cls.attr("SYS_LOG")}, tc::opt("username", tc::Str)},
           activity_init,
           "An entry stamped with the current local time; a state of None is taken as WARNING. "
           "Further arguments are ignored.",
           tc::VAR_ARGS | tc::VAR_KW);
    c.staticmethod("create_from_dict", {{"activity_log_dict", tc::Dict}}, activity_create_from_dict,
                   "Rebuilds an entry from its saved form; missing or unreadable keys keep the defaults "
                   "and are reported, never raised.");
    c.method("belongs_to", {{"username", tc::Str}},
             [](py::handle self, py::handle username) {
                 return py::bool_(equals(tc::attr(self, "activity_username"), username));
             },
             "Whether the entry was written by `username`.");
    c.property("is_comment",
               [](py::handle self) {
                   return py::bool_(equals(tc::attr(self, "activity_type"), tc::attr(own("ActivityType"), "COMMENT")));
               },
               nullptr, "Whether the entry is a user's comment.");
    c.property("is_sys_log",
               [](py::handle self) {
                   return py::bool_(equals(tc::attr(self, "activity_type"), tc::attr(own("ActivityType"), "SYS_LOG")));
               },
               nullptr, "Whether the entry was written by the system.");
    c.build();
}

void add_activity_text(tc::ClassBuilder& c) {
    c.method("get_activity_text", {}, get_activity_text,
             "The activity log as text: \"<YYYY-mm-dd hh:MM:SS> : <text>\" per entry with text (12-hour "
             "clock), each followed by two line feeds; error entries read \"ERROR: <text>\".");
}

}  // namespace sheetkit
