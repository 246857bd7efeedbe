// Appending activity entries to the worksheet's log under the current user's
// name.
#include "sheetdesk.hpp"

namespace sheetdesk {
namespace {

// Builds one activity entry and appends it to the sheetkit's log; the registered methods and
// add_sys_entry() differ only in the state and type names they pass in. Those names are looked up
// as attributes of ActivityState and ActivityType at each call, so they must match members there.
// A sheetkit must already be present, and the user name is read when the entry is made.
void append_entry(py::handle self, py::handle text, const char* state, const char* type) {
    py::object sheetkit = tc::attr(self, "sheetkit");
    tc::host_assert(!sheetkit.is_none());
    py::object entry = own("ActivityLog")(tc::attr(own("ActivityState"), state), text,
                                          tc::attr(own("ActivityType"), type), tc::attr(self, "_current_username"));
    tc::attr(sheetkit, "activity_log_list").attr("append")(entry);
}

}  // namespace

// Gives C++ code outside this file a system entry with a state of its choice.
void add_sys_entry(py::handle self, py::handle text, const char* state) { append_entry(self, text, state, "SYS_LOG"); }

void add_log_entries(tc::ClassBuilder& c) {
    c.method("add_sys_log_loading_success", {{"success_log_message", tc::Str}},
             [](py::handle self, py::handle text) { append_entry(self, text, "SUCCESSFUL", "SYS_LOG"); },
             "Adds a successful system entry for a load.");
    c.method("add_sys_log_success", {{"success_log_message", tc::Str}},
             [](py::handle self, py::handle text) { append_entry(self, text, "SUCCESSFUL", "SYS_LOG"); },
             "Adds a successful system entry.");
    c.method("add_sys_log_err", {{"err_log_message", tc::Str}},
             [](py::handle self, py::handle text) { append_entry(self, text, "ERROR", "SYS_LOG"); },
             "Adds a system entry in the error state.");
    c.method("add_comment", {{"comment_text", tc::Str}},
             [](py::handle self, py::handle text) { append_entry(self, text, "SUCCESSFUL", "COMMENT"); },
             "Adds the current user's comment.");
}

}  // namespace sheetdesk
