// Keeping the column view states in line with the sample frame's columns:
// rebuilding them, refreshing them while keeping every surviving column's
// state, and renumbering the view indexes.
#include "sheetdesk.hpp"

#include <climits>
#include <unordered_set>

namespace sheetdesk {
namespace {

constexpr long kReorderPassCap = 10000;

py::object new_view(py::handle name, Py_ssize_t index) {
    return own("ColViewStat")(py::arg("col_name") = name, py::arg("view_index") = py::int_(index));
}

void reset_col_view_stat_list(py::handle self) {
    if (tc::truthy(tc::attr(self, "running_on_node"))) return;
    py::object sheetkit = tc::attr(self, "sheetkit");
    tc::host_assert(!sheetkit.is_none());
    py::object views = tc::attr(sheetkit, "col_view_stat_list");
    views.attr("clear")();
    py::object df = tc::attr(sheetkit, "df");
    tc::host_assert(!df.is_none());
    Py_ssize_t i = 0;
    for (py::handle name : py::reinterpret_borrow<py::iterable>(tc::attr(df, "columns"))) {
        views.attr("append")(new_view(name, i++));
    }
}

// Each frame column keeps the state of the first record of its name not yet
// taken by an earlier column of the same name (so two columns of one name get
// one record each); records are found through one dictionary of names.
void refresh_col_view_stat(py::handle self) {
    if (tc::truthy(tc::attr(self, "running_on_node"))) return;
    py::object sheetkit = tc::attr(self, "sheetkit");
    if (sheetkit.is_none()) return;
    py::object df = tc::attr(sheetkit, "df");
    if (df.is_none()) return;

    py::dict by_name;  // text name -> [next unclaimed position, record, record, ...]
    for (py::handle record : py::reinterpret_borrow<py::iterable>(tc::attr(sheetkit, "col_view_stat_list"))) {
        py::object name = tc::attr(record, "col_name");
        if (!PyUnicode_Check(name.ptr())) continue;  // never equal to a column name, which is text
        PyObject* found = PyDict_GetItemWithError(by_name.ptr(), name.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (found) {
            PyList_Append(found, record.ptr());
        } else {
            py::list entry;
            entry.append(py::int_(1));
            entry.append(record);
            by_name[name] = entry;
        }
    }
    py::list fresh;
    Py_ssize_t i = 0;
    for (py::handle name : py::reinterpret_borrow<py::iterable>(tc::attr(df, "columns"))) {
        py::object candidate = new_view(name, i++);
        PyObject* found = PyDict_GetItemWithError(by_name.ptr(), name.ptr());
        if (!found && PyErr_Occurred()) throw py::error_already_set();
        if (found) {
            Py_ssize_t next = PyLong_AsSsize_t(PyList_GET_ITEM(found, 0));
            if (next < PyList_GET_SIZE(found)) {
                candidate = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(found, next));
                PyList_SetItem(found, 0, PyLong_FromSsize_t(next + 1));
            }
        }
        fresh.append(candidate);
    }
    sheetkit.attr("col_view_stat_list") = fresh;
    self.attr("reorder_col_view_index")();
}

bool py_equals(py::handle a, py::handle b) { return equals(a, b); }

bool py_greater(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool py_less(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The renumbering as its passes describe it, on the records themselves: used
// when the fast form does not apply (a record standing twice in the list, or a
// view index that is not a plain integer), so every start list gives the same
// result, the pass cap included.
void reorder_by_passes(py::handle self, py::list views) {
    const Py_ssize_t n = PyList_GET_SIZE(views.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::int_ index(i);
        long passes = 0;
        while (true) {
            if (++passes > kReorderPassCap) {
                tc::log(logger_of(self), "debug", "Could not exit loop..");
                return;
            }
            Py_ssize_t holders = 0;
            Py_ssize_t noted = -1;
            py::object noted_value;
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(views.ptr()); ++k) {
                py::object value = tc::attr(views[k], "view_index");
                if (py_equals(value, index)) ++holders;
                if (py_greater(value, index) && (noted < 0 || py_less(value, noted_value))) {
                    if (!PyLong_Check(value.ptr())) {
                        tc::raise(PyExc_TypeError, "view_index must be an integer, got " +
                                                       std::string(Py_TYPE(value.ptr())->tp_name));
                    }
                    noted = k;
                    noted_value = value;
                }
            }
            if (holders == 0) {
                Py_ssize_t target = noted >= 0 ? noted : n - 1;
                views[target].attr("view_index") = index;
            } else if (holders > 1) {
                bool first = true;
                for (Py_ssize_t k = 0; k < PyList_GET_SIZE(views.ptr()); ++k) {
                    py::object record = views[k];
                    if (!py_equals(tc::attr(record, "view_index"), index)) continue;
                    if (first) {
                        first = false;
                    } else {
                        record.attr("view_index") = py::int_(i + 1);
                    }
                }
            } else {
                break;
            }
        }
    }
}

void reorder_col_view_index(py::handle self) {
    py::object sheetkit = tc::attr(self, "sheetkit");
    tc::host_assert(!sheetkit.is_none());
    py::list views = tc::attr(sheetkit, "col_view_stat_list");
    const Py_ssize_t n = PyList_GET_SIZE(views.ptr());
    std::vector<int64_t> values;
    values.reserve(static_cast<size_t>(n));
    std::unordered_set<PyObject*> seen;
    bool fast = true;
    for (Py_ssize_t k = 0; k < n && fast; ++k) {
        py::handle record = PyList_GET_ITEM(views.ptr(), k);
        if (!seen.insert(record.ptr()).second) fast = false;
        py::object value = tc::attr(record, "view_index");
        if (!PyLong_CheckExact(value.ptr())) {
            fast = false;
            break;
        }
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow != 0 || v == LLONG_MAX || v == LLONG_MIN) fast = false;
        values.push_back(v);
    }
    if (!fast) {
        reorder_by_passes(self, views);
        return;
    }
    std::vector<int64_t> before = values;
    tc::without_gil([&] {
        reorder_view_indexes(values);
    });
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (values[static_cast<size_t>(k)] != before[static_cast<size_t>(k)]) {
            views[k].attr("view_index") = py::int_(values[static_cast<size_t>(k)]);
        }
    }
}

}  // namespace

void add_col_views(tc::ClassBuilder& c) {
    c.method("reset_col_view_stat_list", {}, reset_col_view_stat_list,
             "Rebuilds the column view states, one fresh state per frame column (the list object is kept).");
    c.method("refresh_col_view_stat", {}, refresh_col_view_stat,
             "A new list of column view states in the frame's column order, keeping the state of every column "
             "still there, then renumbered.");
    c.method("reorder_col_view_index", {}, reorder_col_view_index,
             "Renumbers the view indexes so that 0, 1, 2, ... are each held once; the list's order stays.");
}

}  // namespace sheetdesk
