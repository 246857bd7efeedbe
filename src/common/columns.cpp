/*
 * Takes the cells of pandas columns out as numpy arrays, going around pandas' own object
 * conversion for zoned times in units other than nanoseconds whose zone comes from pytz or
 * dateutil. A pyarrow column of zoned times is first brought to pandas' own type, then
 * converted_by_table decides, and a match goes through UTC one value at a time. The frame
 * functions apply this column by column. block_places stands apart and reads the positions a
 * frame's block covers.
 */
#include "columns.hpp"

#include <cstdint>
#include <string>

#include "errors.hpp"
#include "runtime.hpp"

namespace tc {
namespace {

// Whether pandas turns the values of a column of this type into objects
// through a zone table with units other than nanoseconds.
bool converted_by_table(py::handle dtype) {
    if (!py::isinstance(dtype, lookup("pandas", "DatetimeTZDtype"))) return false;
    if (std::string(py::str(attr(dtype, "unit"))) == "ns") return false;
    std::string module = py::str(attr(py::type::of(attr(dtype, "tz")), "__module__"));
    // A prefix test, so submodules such as pytz.tzfile and dateutil.tz.tz match as well.
    return module.rfind("pytz", 0) == 0 || module.rfind("dateutil", 0) == 0;
}

// The values of such a column: each instant taken in UTC (a zone without a
// table), then into the zone by the zone's own conversion.
py::object objects_through_utc(py::handle column, py::handle dtype) {
    py::object pd = module("pandas");
    py::object tz = attr(dtype, "tz");
    py::object unit = attr(dtype, "unit");
    py::object utc = column.attr("dt").attr("tz_convert")("UTC").attr("to_numpy")(py::arg("dtype") = lookup("builtins", "object"));
    py::object timestamp = pd.attr("Timestamp");
    py::object nat = pd.attr("NaT");
    py::object fromutc = tz.attr("fromutc");
    Py_ssize_t n = py::len(utc);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object v = utc[py::int_(i)];
        if (v.is(nat)) continue;
        // fromutc expects a clock reading in UTC labelled with the target zone, so replace changes
        // the label and not the clock: 12:00 in UTC becomes 14:00 in a zone two hours ahead.
        // to_pydatetime loses nothing, as units coarser than nanoseconds fit in microseconds.
        py::object local = fromutc(v.attr("to_pydatetime")().attr("replace")(py::arg("tzinfo") = tz));
        // A Timestamp made from a datetime need not have the column's unit, so as_unit restores
        // it.
        utc[py::int_(i)] = timestamp(local).attr("as_unit")(unit);
    }
    return utc;
}

// `column` itself, or pandas' own zone-aware column for a pyarrow one.
py::object own_column(py::handle column) {
    py::object zoned = zoned_from_arrow(column);
    return zoned ? zoned : py::reinterpret_borrow<py::object>(column);
}

}  // namespace

// Returns a null object, not None, for a column that is not a pyarrow timestamp with a zone;
// callers test for that before using the result.
py::object zoned_from_arrow(py::handle column) {
    py::object pd = module("pandas");
    py::object dtype = attr(column, "dtype");
    if (!py::isinstance(dtype, pd.attr("ArrowDtype"))) return py::object();
    py::object type = attr(dtype, "pyarrow_dtype");
    if (!truthy(lookup("pyarrow.types", "is_timestamp")(type)) || attr(type, "tz").is_none()) return py::object();
    std::string unit = py::str(attr(type, "unit"));
    // pyarrow keeps zoned timestamps as UTC instants and numpy has no zones, so these values are
    // UTC and are labelled as such below.
    py::object instants = attr(column, "array").attr("__arrow_array__")().attr("to_numpy")().attr("astype")(
        "datetime64[" + unit + "]");
    py::object zone = attr(pd.attr("DatetimeTZDtype")(unit, attr(type, "tz")), "tz");
    py::object utc = pd.attr("Series")(instants, py::arg("index") = attr(column, "index"), py::arg("name") = attr(column, "name"));
    // the zone is set on the type alone: no value is converted on the way
    return utc.attr("dt").attr("tz_localize")("UTC").attr("dt").attr("tz_convert")(zone);
}

py::object column_objects(py::handle given) {
    py::object column = own_column(given);
    // Read after own_column, since a pyarrow column changes its dtype there and may then need the
    // way through UTC.
    py::object dtype = attr(column, "dtype");
    if (converted_by_table(dtype)) return objects_through_utc(column, dtype);
    return column.attr("to_numpy")(py::arg("dtype") = lookup("builtins", "object"));
}

// Unlike column_objects, leaves the storage of other columns to pandas: an int64 column stays
// int64.
py::object column_values(py::handle given) {
    py::object column = own_column(given);
    py::object dtype = attr(column, "dtype");
    if (converted_by_table(dtype)) return objects_through_utc(column, dtype);
    return column.attr("to_numpy")();
}

py::object frame_objects(py::handle frame) {
    return frame_with_safe_objects(frame).attr("to_numpy")(py::arg("dtype") = lookup("builtins", "object"));
}

// Returns the very same frame when no column needs replacing, so callers must not treat the result
// as their own copy.
py::object frame_with_safe_objects(py::handle frame) {
    py::object out = py::reinterpret_borrow<py::object>(frame);
    py::list dtypes = attr(frame, "dtypes").attr("tolist")();
    Py_ssize_t n = py::len(dtypes);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object dtype = dtypes[py::int_(i)];
        bool arrow = py::isinstance(dtype, module("pandas").attr("ArrowDtype"));
        if (!converted_by_table(dtype) && !arrow) continue;
        py::object column = frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(i))];
        if (arrow) {
            column = zoned_from_arrow(column);
            if (!column) continue;
            dtype = attr(column, "dtype");
        }
        // The shallow copy is made once, at the first replacement, and keeps the caller's frame
        // unchanged.
        if (out.is(frame)) out = frame.attr("copy")(py::arg("deep") = false);
        // Columns are read and set by position, so duplicate labels do no harm. The explicit
        // object dtype stops pandas from inferring a datetime column again.
        out.attr("isetitem")(i, module("pandas").attr("Series")(column_objects(column),
                                                                py::arg("index") = attr(column, "index"),
                                                                py::arg("dtype") = lookup("builtins", "object")));
    }
    return out;
}

// Fills `out` with the block's column positions. On false its content is not to be used: a
// negative place found midway leaves the earlier ones in it.
bool block_places(py::handle block, std::vector<Py_ssize_t>& out) {
    out.clear();
    py::object places = attr(attr(block, "mgr_locs"), "as_array");
    const py::buffer_info view = py::reinterpret_borrow<py::buffer>(places).request();
    // 64-bit integers are named "l" or "q" depending on the platform, so both are accepted at 8
    // bytes.
    if (view.ndim != 1 || view.itemsize != 8 || (view.format != "l" && view.format != "q")) return false;
    out.reserve(static_cast<size_t>(view.size));
    for (Py_ssize_t j = 0; j < view.size; ++j) {
        // Stepping by the stride reads arrays that are not contiguous correctly too.
        const int64_t place = *reinterpret_cast<const int64_t*>(static_cast<const char*>(view.ptr) + j * view.strides[0]);
        if (place < 0) return false;
        out.push_back(static_cast<Py_ssize_t>(place));
    }
    return true;
}

}  // namespace tc
