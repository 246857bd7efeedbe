/*
 * Turns a categorical column into a plain column of each row's category, with the storage picked
 * from the kind of the categories and from whether a cell is missing. by_values is the gate in
 * front: a categorical Series goes on to category_values, anything else comes back as the same
 * object.
 */
#include "categories.hpp"

#include "columns.hpp"
#include "errors.hpp"
#include "runtime.hpp"
#include "text.hpp"

#include <string>

namespace tc {

py::object category_values(py::handle col) {
    py::object np = module("numpy"), pd = module("pandas");
    py::object cats = attr(attr(col, "cat"), "categories");
    py::object dtype = attr(cats, "dtype");
    // numpy's integers and flags (an extension dtype's kind may be the same letter)
    const bool numpy_dtype = py::isinstance(dtype, np.attr("dtype"));
    // An extension dtype counts as "O" whatever its own letter, so with gaps it becomes objects
    // and without gaps it takes the plain astype.
    const std::string kind = numpy_dtype ? std::string(utf8(attr(dtype, "kind"))) : "O";
    py::object codes = attr(attr(attr(col, "cat"), "codes"), "to_numpy")();
    py::object mask = np.attr("less")(codes, 0);
    const bool gaps = truthy(np.attr("any")(mask));
    py::object values;
    if (py::len(cats) == 0) {
        // no category at all: every cell is missing, of no kind
        values = np.attr("full")(py::len(codes), pd.attr("NA"), py::arg("dtype") = "object");
    } else if (kind == "i" || kind == "u" || kind == "b") {
        // A missing cell has code -1, which take would read as the last category, so it reads
        // category 0 and the mask then hides it: codes [1, -1] over [10, 20] take [20, 10] and end
        // as [20, NA].
        values = attr(attr(cats, "to_numpy")(), "take")(np.attr("where")(mask, 0, codes));
        if (gaps) values = lookup("pandas.arrays", kind == "b" ? "BooleanArray" : "IntegerArray")(values, mask);
    } else if (gaps && kind != "M" && kind != "m") {
        values = column_objects(attr(col, "astype")(dtype));
        values.attr("__setitem__")(mask, pd.attr("NA"));
    } else {
        return attr(col, "astype")(dtype);
    }
    return pd.attr("Series")(values, py::arg("index") = attr(col, "index"), py::arg("name") = attr(col, "name"));
}

py::object by_values(py::handle x) {
    if (py::isinstance(x, lookup("pandas", "Series")) &&
        py::isinstance(attr(x, "dtype"), lookup("pandas", "CategoricalDtype"))) {
        return category_values(x);
    }
    return py::reinterpret_borrow<py::object>(x);
}

}  // namespace tc
