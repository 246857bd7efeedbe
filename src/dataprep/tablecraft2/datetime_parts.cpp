// DATETIME parts, row by row: the part is read from the value itself; when
// that fails in any way the value goes to dateutil's parser and the part is
// read from the date-time it returns. A missing value has a missing part.
#include "families.hpp"

namespace tablecraft2 {
namespace {

enum class Result { INT, STR, ANY };

using Part = py::object (*)(py::handle t);

py::object take(const Part part, py::handle t, Result kind) {
    py::object r = part(t);
    if (kind == Result::INT) check_result(r, &PyLong_Type, "int");
    if (kind == Result::STR) check_result(r, &PyUnicode_Type, "unicode");
    return r;
}

// The parse fallback. `calendar_first`: calendar is imported before the
// parser, else after it (only when `needs_calendar`).
py::object with_fallback(py::handle t, Part part, Result kind, bool needs_calendar = false,
                         bool calendar_first = false) {
    if (needs_calendar && calendar_first) tc::module("calendar");
    py::object parser = tc::module("dateutil.parser");
    if (needs_calendar && !calendar_first) tc::module("calendar");
    // a missing date-time has no part: pandas' missing value (never the False isleap gives NaT's NaN year);
    // a gap of an object column (None, NaN, pandas' NA) is as missing as NaT, never a text to parse
    if (is_nat(t.ptr()) || is_missing_constant(t.ptr())) return tc::lookup("pandas", "NA");
    try {
        return take(part, t, kind);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);  // the dropped error becomes the context of a failure below
        py::object parsed = call(tc::attr(parser, "parse"), {t.ptr()});
        return take(part, parsed, kind);
    }
}

py::object monthrange(py::handle t) {
    py::object cal = tc::module("calendar");
    return call(tc::attr(cal, "monthrange"), {tc::attr(t, "year").ptr(), tc::attr(t, "month").ptr()});
}

py::object year(py::handle t) { return tc::attr(t, "year"); }
py::object month(py::handle t) { return tc::attr(t, "month"); }
py::object day(py::handle t) { return tc::attr(t, "day"); }
py::object hour(py::handle t) { return tc::attr(t, "hour"); }
py::object minute(py::handle t) { return tc::attr(t, "minute"); }
py::object second(py::handle t) { return tc::attr(t, "second"); }
py::object datetime_parts_days_in_month(py::handle t) { return monthrange(t)[py::int_(1)]; }
py::object day_of_year(py::handle t) { return tc::attr(tc::attr(t, "timetuple")(), "tm_yday"); }
py::object day_of_week(py::handle t) { return tc::attr(t, "weekday")(); }
py::object week_of_year(py::handle t) { return tc::attr(t, "isocalendar")()[py::int_(1)]; }
py::object is_leap_year(py::handle t) {
    return call(tc::attr(tc::module("calendar"), "isleap"), {tc::attr(t, "year").ptr()});
}
py::object month_name(py::handle t) { return tc::attr(t, "strftime")("%B"); }
py::object day_name(py::handle t) { return tc::attr(t, "strftime")("%A"); }
// Milliseconds: the microsecond field divided by 1000, rounded down.
py::object millisecond(py::handle t) {
    py::object us = tc::attr(t, "microsecond");
    py::int_ thousand(1000);
    return checked(PyNumber_FloorDivide(us.ptr(), thousand.ptr()));
}

py::object trv_year(const Call& c) { return with_fallback(c.v[0], year, Result::INT); }
py::object trv_month(const Call& c) { return with_fallback(c.v[0], month, Result::INT); }
py::object trv_day(const Call& c) { return with_fallback(c.v[0], day, Result::INT); }
py::object trv_hour(const Call& c) { return with_fallback(c.v[0], hour, Result::INT); }
py::object trv_minute(const Call& c) { return with_fallback(c.v[0], minute, Result::INT); }
py::object trv_second(const Call& c) { return with_fallback(c.v[0], second, Result::INT); }
py::object trv_days_in_month(const Call& c) {
    return with_fallback(c.v[0], datetime_parts_days_in_month, Result::INT, true, true);
}
py::object trv_day_of_year(const Call& c) { return with_fallback(c.v[0], day_of_year, Result::INT); }
py::object trv_day_of_week(const Call& c) { return with_fallback(c.v[0], day_of_week, Result::INT); }
py::object trv_week_of_year(const Call& c) { return with_fallback(c.v[0], week_of_year, Result::INT); }
py::object trv_is_leap_year(const Call& c) {
    return with_fallback(c.v[0], is_leap_year, Result::ANY, true, false);
}
py::object trv_month_name(const Call& c) { return with_fallback(c.v[0], month_name, Result::STR); }
py::object trv_day_name(const Call& c) { return with_fallback(c.v[0], day_name, Result::STR); }
py::object trv_millisecond(const Call& c) { return with_fallback(c.v[0], millisecond, Result::INT); }

}  // namespace

void add_datetime_part_bodies(std::vector<BodyEntry>& out) {
    static const BodyEntry kEntries[] = {
        {"trv_year", trv_year}, {"trv_month", trv_month}, {"trv_day", trv_day},
        {"trv_days_in_month", trv_days_in_month}, {"trv_day_of_year", trv_day_of_year},
        {"trv_day_of_week", trv_day_of_week}, {"trv_week_of_year", trv_week_of_year}, {"trv_hour", trv_hour},
        {"trv_minute", trv_minute}, {"trv_second", trv_second}, {"trv_is_leap_year", trv_is_leap_year},
        {"trv_month_name", trv_month_name}, {"trv_day_name", trv_day_name}, {"trv_millisecond", trv_millisecond},
    };
    for (const auto& e : kEntries) out.push_back(e);
}

}  // namespace tablecraft2
