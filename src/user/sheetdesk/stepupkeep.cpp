// Keeping the recorded steps: replacing them under the busy flag, handing
// them out and rebuilding them as dictionaries, and migrating old step kinds.
#include "sheetdesk.hpp"

namespace sheetdesk {
namespace {

// The steps are shared, not cloned: a later change to the caller's list has no effect here, but a
// change to a step object in it does.
void update_steps(py::handle self, py::handle new_step_list) {
    py::object sheetkit = tc::attr(self, "sheetkit");
    tc::host_assert(!sheetkit.is_none());
    // The flag is set before the copy is made. If copying or assigning throws, the scope's
    // destructor gives the flag back.
    BusyScope busy(sheetkit);
    py::list copy = py::reinterpret_steal<py::list>(PySequence_List(new_step_list.ptr()));
    if (!copy) throw py::error_already_set();
    // Assigned after the copy succeeded, so a list that cannot be copied leaves the recorded steps
    // as they were.
    sheetkit.attr("step_list") = copy;
    // Released by hand so that an error while restoring the flag reaches the caller from here.
    busy.release();
}

// The dictionaries are live: changing an entry of one changes the recorded step itself. The list
// around them is new.
py::object get_steps_dict(py::handle self) {
    py::list out;
    py::object sheetkit = tc::attr(self, "sheetkit");
    tc::host_assert(!sheetkit.is_none());
    for (py::handle step : py::reinterpret_borrow<py::iterable>(tc::attr(sheetkit, "step_list"))) {
        out.append(tc::attr(step, "__dict__"));
    }
    return out;
}

py::object get_steps_from_dict(py::handle self, py::handle step_dict_list) {
    py::list out;
    // Looked up once and outside the try, so a missing factory raises at once instead of being
    // logged for each entry.
    py::object create = own("Step").attr("create_from_dict");
    for (py::handle entry : step_dict_list) {
        // The try covers a single entry, so one bad entry does not end the loop. Three
        // dictionaries with a bad second one give two steps, so places in the result need not
        // match places in the input.
        try {
            out.append(create(entry));
        } catch (py::error_already_set& e) {
            // Errors that must propagate, or that are no Exception, end the whole rebuild and are
            // not treated as a bad entry.
            if (tc::must_propagate(e) || !e.matches(PyExc_Exception)) throw;
            tc::HandledScope handled(e);
            tc::log(logger_of(self), "error", "Could not load step from dict", true);
        }
    }
    return out;
}

void clean_and_migrate_steps(py::handle self) {
    py::list migrated;
    py::object sheetkit = tc::attr(self, "sheetkit");
    tc::host_assert(!sheetkit.is_none());
    py::object old_kind = step_type("NODE_RUN_SQL");
    for (py::handle step : py::reinterpret_borrow<py::iterable>(tc::attr(sheetkit, "step_list"))) {
        // The step object is changed in place, so other holders of it see the new kind too. A
        // second run finds no old kind left and changes no step.
        if (equals(tc::attr(step, "step_type"), old_kind)) step.attr("step_type") = step_type("RUN_SQL");
        migrated.append(step);
    }
    // Set after the walk, with the same step objects in the same order, so the list being walked
    // is not altered on the way.
    sheetkit.attr("step_list") = migrated;
}

}  // namespace

void add_step_upkeep(tc::ClassBuilder& c) {
    c.method("update_steps", {{"new_step_list", tc::List}}, update_steps,
             "Replaces the recorded steps by a copy of the list while the worksheet is marked busy.");
    c.method("get_steps_dict", {}, get_steps_dict, "The recorded steps' own field dictionaries, in order.");
    c.method("get_steps_from_dict", {{"step_dict_list", tc::List}}, get_steps_from_dict,
             "Steps rebuilt from their dictionaries; one that cannot be rebuilt is logged and left out.");
    c.method("clean_and_migrate_steps", {}, clean_and_migrate_steps,
             "Brings the recorded steps to the current kinds (NODE_RUN_SQL becomes RUN_SQL), in a new list.");
}

}  // namespace sheetdesk
