// Whole-column date-time work in C++ over int64 nanoseconds: building dates
// and times from numbers, calendar shifts, and the date parts whose pandas
// expression costs more than one pass. NaT stays NaT throughout.
#pragma once

#include "families.hpp"

#include <optional>

namespace tablecraft2::dates {

enum class Unit { MONTHS, YEARS, DAYS };

// DATE(year, month, day) and TIME(hour, minute, second): the formula's three
// number arguments (columns or constants), midnight of each date / each
// time of day on 2000-01-01, as a datetime64[ns] Series (DATE with a date
// beyond it: each row's host date-times, as objects).
py::object build_dates(const Call& c);
py::object build_times(const Call& c);
// dt shifted by a count of `unit`: months and years by the calendar with the
// day clamped to the end of the target month, days by 24 hours each.
py::object shift(const Call& c, Unit unit);

// The formula argument as a date-time column, as get_column gives it (a
// naive nanosecond Series passes as it is).
py::object datetimes(PyObject* engine, PyObject* row_count, PyObject* value);

// end - start in whole days (rounded down), missing where either is NaT, for
// two naive nanosecond Series on the same index; nothing for other input.
std::optional<py::object> days_between(py::handle end, py::handle start);
// microsecond // 1000 of a naive nanosecond Series, in the dtype pandas gives.
std::optional<py::object> milliseconds(py::handle col);
// The ISO week number of a naive nanosecond Series, as int64 named "week"
// (floats, NaN where a date is missing).
std::optional<py::object> iso_weeks(py::handle col);

}  // namespace tablecraft2::dates
