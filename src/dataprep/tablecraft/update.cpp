// Value update step: one value replaced by another in one column, both read
// in the column's type first.
#include "tablecraft.hpp"

namespace tablecraft {
namespace {

// Replaces one value by another in a single column of a frame, after reading both in the column's
// type. The column's dtype is sorted into a TypeClass, which decides how the old and new value are
// converted; which of the two is None then decides between replace and fillna. The result is
// written back into the frame passed in, so the caller's own frame changes and is also what comes
// back.
enum class TypeClass { Decimal, Integer, Boolean, Other };

// A dtype that matches no test, such as a text column's, ends as Other, and its values are then
// used as given.
TypeClass type_class(py::handle d_type) {
    py::object builtins = py::module_::import("builtins");
    py::object np = tc::module("numpy");
    // Every float dtype reads values as decimals.
    if (d_type.equal(builtins.attr("float")) || d_type.equal(np.attr("double")) ||
        d_type.equal(np.attr("longdouble")) ||
        tc::truthy(tc::module("pandas.api.types").attr("is_float_dtype")(d_type))) {
        return TypeClass::Decimal;
    }
    const char* ints[] = {"int_", "int8", "int16", "int32", "int64", "uint", "uint8", "uint16", "uint32", "uint64"};
    if (d_type.equal(builtins.attr("int"))) return TypeClass::Integer;
    for (const char* name : ints) {
        // A name the installed numpy lacks is skipped instead of raising an AttributeError.
        if (py::hasattr(np, name) && d_type.equal(np.attr(name))) return TypeClass::Integer;
    }
    if (d_type.equal(builtins.attr("bool"))) return TypeClass::Boolean;
    return TypeClass::Other;
}

// None passes through unconverted because update_values reads it as "not given". The text "3"
// becomes 3.0 for Decimal and 3 for Integer; "3.5" for Integer raises int()'s ValueError.
py::object convert(TypeClass cls, py::handle value) {
    if (value.is_none()) return py::none();
    py::object builtins = py::module_::import("builtins");
    switch (cls) {
        case TypeClass::Decimal: return builtins.attr("float")(value);
        case TypeClass::Integer: return builtins.attr("int")(value);
        case TypeClass::Boolean: {
            // Python's bool("false") is True, so the text itself is compared: "False" and "0" give
            // False, anything else gives True.
            py::object lowered = tc::attr(value, "lower")();
            return py::bool_(!(lowered.equal(py::str("false")) || lowered.equal(py::str("0"))));
        }
        case TypeClass::Other: break;
    }
    return py::reinterpret_borrow<py::object>(value);
}

py::object update_values(py::handle df, py::handle step) {
    py::object params = params_of(step);
    py::object column_name = get_param(params, "COLUMN_NAME");
    py::object old_value = get_param(params, "OLD_VALUE");
    py::object new_value = get_param(params, "NEW_VALUE");
    py::object d_type = get_item(tc::attr(df, "dtypes"), column_name);
    TypeClass cls = type_class(d_type);
    old_value = convert(cls, old_value);
    new_value = convert(cls, new_value);
    py::object column = get_item(df, column_name);
    py::object updated;
    if (!old_value.is_none() && !new_value.is_none()) {
        updated = column.attr("replace")(old_value, new_value);
    } else if (!old_value.is_none()) {
        // Without a new value the matching cells become missing; the engine decides whether None
        // or NaN marks them.
        py::object engine = engine_of(df);
        bool gpu = is_engine(engine, "RAPIDS") || is_engine(engine, "RAPIDS_DASK");
        updated = column.attr("replace")(old_value, gpu ? py::object(py::none()) : tc::module("numpy").attr("nan"));
    } else {
        updated = column.attr("fillna")(py::arg("value") = new_value);
    }
    set_item(df, column_name, updated);
    return py::reinterpret_borrow<py::object>(df);
}

}  // namespace

void add_update_step(tc::ClassBuilder& c) {
    c.staticmethod("_step_update_values", {"df", "step"}, update_values,
                   "Replaces OLD_VALUE by NEW_VALUE in COLUMN_NAME (both read in the column's type), fills "
                   "missing cells when there is no old value; returns the same frame.");
}

}  // namespace tablecraft
