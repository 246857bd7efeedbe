#include "csvrow.hpp"

#include <string>

#include "runtime.hpp"
#include "text.hpp"

namespace tc {

py::str csv_row(std::initializer_list<py::handle> values) {
    py::list items;
    for (py::handle v : values) items.append(to_text(v));
    return py::str(",").attr("join")(items);
}

py::object csv_repr(py::handle self, const char* view_name) {
    py::object header = attr(self, "get_csv_header")();
    py::str row = py::str(self);
    py::list header_items = attr(header, "split")(py::str(","));
    py::list row_items = attr(row, "split")(py::str(","));
    if (header_items.size() != row_items.size()) {
        log(attr(self, "logger"), "warning",
            std::string("Header items do not match string items for ") + view_name +
                ". Will return a simpler representation.");
        return row;
    }
    py::list lines;
    for (size_t i = 0; i < header_items.size(); ++i) {
        lines.append(to_text(header_items[i]) + py::str(": ") + to_text(row_items[i]));
    }
    return py::str("\n").attr("join")(lines);
}

}  // namespace tc
