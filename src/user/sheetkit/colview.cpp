// Column view states (ColViewStat) and the statistics record of one column
// (ColStats), and the worksheet's completion of its view states for new frame
// columns.
#include "sheetkit.hpp"

#include <vector>

namespace sheetkit {
namespace {

void colview_init(py::handle self, py::handle col_name, py::handle view_index, py::handle is_hidden,
                  py::handle is_selected, py::handle width, py::handle select_order, const tc::Args&) {
    tc::attr(self, "__dict__");
    self.attr("col_name") = col_name;
    self.attr("view_index") = view_index;
    self.attr("is_hidden") = is_hidden;
    self.attr("is_selected") = is_selected;
    self.attr("width") = width;
    self.attr("select_order") = select_order;
}

py::object colview_create_from_dict(py::handle col_view_stat_dict) {
    py::object record = own("ColViewStat")();
    py::object reader = tc::lookup("tarvenacore.basekinds", "TrvDeserializer").attr("deserialize");
    for (const char* key : {"col_name", "view_index", "is_hidden", "is_selected", "width", "select_order"}) {
        reader(record, col_view_stat_dict, key);
    }
    return record;
}

void colstats_init(py::handle self, py::handle col_name, py::handle stats, py::handle hist_values,
                   py::handle hist_labels, py::handle is_boolean_field) {
    tc::attr(self, "__dict__");
    self.attr("col_name") = col_name;
    self.attr("stats") = stats;
    self.attr("hist_values") = hist_values;
    self.attr("bin_edges") = hist_labels;
    self.attr("is_boolean_field") = is_boolean_field;
}

// Appends a record for every frame column that no record names yet, with view
// indexes counted on from the list's length at the start. Names are found
// through one dictionary of the text names held (a record's name of another
// kind is compared one by one), so the work grows with the number of columns,
// not with its square.
void update_col_view_stat_list_for_new_columns(py::handle self) {
    py::list records = tc::attr(self, "col_view_stat_list");
    Py_ssize_t next_index = PyList_GET_SIZE(records.ptr());
    py::object df = tc::attr(self, "df");
    tc::host_assert(!df.is_none());
    py::dict text_names;                 // name -> True, for names that are text
    std::vector<py::object> other_names;  // names of any other kind, in list order
    for (py::handle record : records) {
        py::object name = tc::attr(record, "col_name");
        if (PyUnicode_Check(name.ptr())) {
            text_names[name] = py::bool_(true);
        } else {
            other_names.push_back(name);
        }
    }
    py::object record_cls = own("ColViewStat");
    for (py::handle column : py::reinterpret_borrow<py::iterable>(tc::attr(df, "columns"))) {
        bool found = false;
        if (PyUnicode_Check(column.ptr())) {
            int r = PyDict_Contains(text_names.ptr(), column.ptr());
            if (r < 0) throw py::error_already_set();
            found = r == 1;
        } else {
            for (py::handle name : records) {
                if (equals(column, tc::attr(name, "col_name"))) {
                    found = true;
                    break;
                }
            }
        }
        if (!found && PyUnicode_Check(column.ptr())) {
            for (const py::object& name : other_names) {
                if (equals(column, name)) {
                    found = true;
                    break;
                }
            }
        }
        if (found) continue;
        py::object record = record_cls(py::arg("col_name") = column, py::arg("view_index") = py::int_(next_index),
                                       py::arg("is_hidden") = false, py::arg("is_selected") = false);
        records.append(record);
        ++next_index;
        if (PyUnicode_Check(column.ptr())) text_names[column] = py::bool_(true);
    }
}

}  // namespace

void register_colview(py::module_& m) {
    tc::ClassBuilder v(m, "ColViewStat");
    v.doc("View state of one worksheet column: its name, place in the view, hidden and selected marks, "
          "display width and place in the order of selection.");
    v.init({tc::opt("col_name", tc::Str), tc::opt("view_index", tc::Int), {"is_hidden", py::bool_(false)},
            {"is_selected", py::bool_(false)}, {"width", tc::Int, py::int_(-1)}, {"select_order", tc::Int, py::int_(-1)}},
           colview_init, "A view state; further arguments are ignored.", tc::VAR_ARGS | tc::VAR_KW);
    v.staticmethod("create_from_dict", {{"col_view_stat_dict", tc::Dict}}, colview_create_from_dict,
                   "Rebuilds a view state from its saved form; values are taken as stored, missing keys "
                   "keep the defaults with a warning.");
    v.build();

    tc::ClassBuilder s(m, "ColStats");
    s.doc("Statistics of one column: its summary (`stats`) and histogram (`hist_values` per bin, `bin_edges`).");
    s.init({{"col_name", tc::Str}, "stats", "hist_values", "hist_labels", {"is_boolean_field", py::bool_(false)}},
           colstats_init, "The record; `hist_labels` are the histogram's bin edges, kept as `bin_edges`.");
    s.build();
}

void add_col_view_upkeep(tc::ClassBuilder& c) {
    c.method("update_col_view_stat_list_for_new_columns", {}, update_col_view_stat_list_for_new_columns,
             "Appends a view state for every frame column that has none yet; existing states are kept as they are.");
}

}  // namespace sheetkit
