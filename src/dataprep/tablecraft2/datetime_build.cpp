// DATETIME construction, conversion and arithmetic, row by row: dates and
// times from numbers, the clock, day serial numbers and day fractions from
// texts, shifts by months, years or days, and whole days between two dates.
#include "families.hpp"

namespace tablecraft2 {
namespace {

// The module's own binding of the host's date-time class.
py::object dt_class() { return tc::lookup("tarvenacore.tablecraft2", "datetime"); }

py::object trv_date(const Call& c) { return call(dt_class(), {c.v[0], c.v[1], c.v[2]}); }

py::object trv_time(const Call& c) {
    py::int_ y(2000), one(1);
    return call(dt_class(), {y.ptr(), one.ptr(), one.ptr(), c.v[0], c.v[1], c.v[2]});
}

py::object trv_now(const Call&) { return dt_class().attr("now")(); }

// Midnight of the current local day.
py::object trv_today(const Call&) {
    py::object now = dt_class().attr("today")();
    return now.attr("replace")(py::arg("hour") = 0, py::arg("minute") = 0, py::arg("second") = 0,
                               py::arg("microsecond") = 0);
}

// Whole days since 1900-01-01 00:00:00 (the floor of the span), plus 2.
py::object trv_datevalue(const Call& c) {
    py::object cls = dt_class();
    py::object dt = call(cls.attr("strptime"), {c.v[0], c.v[1]});
    py::object start = cls(1900, 1, 1);
    py::object delta = checked(PyNumber_Subtract(dt.ptr(), start.ptr()));
    py::object days = checked(PyNumber_Long(tc::attr(delta, "days").ptr()));
    py::int_ two(2);
    py::object out = checked(PyNumber_Add(days.ptr(), two.ptr()));
    check_result(out, &PyLong_Type, "int");
    return out;
}

// Seconds since midnight times 1/86400 as given to 15 significant digits.
py::object trv_timevalue(const Call& c) {
    py::object cls = dt_class();
    py::str text = py::str("2000-01-01 ") + py::reinterpret_borrow<py::str>(c.v[0]);
    py::object dt = cls.attr("strptime")(text, "%Y-%m-%d %H:%M:%S");
    py::object start = cls(2000, 1, 1);
    py::object delta = checked(PyNumber_Subtract(dt.ptr(), start.ptr()));
    py::object seconds = tc::attr(delta, "seconds");
    py::float_ factor(0.0000115740740740741);
    return checked(PyNumber_Multiply(seconds.ptr(), factor.ptr()));
}

// A zoned date-time moved on its wall clock, given at the instant it stands
// for, with the wall-clock time its zone shows then: a time the zone skips is
// read (HOUR, MINUTE, ...) as the column holding it reads it, never as the
// hour the move named. A date-time without a zone is given as it is.
py::object at_its_instant(py::object moved) {
    if (!py::hasattr(moved, "tzinfo")) return moved;
    py::object zone = tc::attr(moved, "tzinfo");
    if (zone.is_none() || is_nat(moved.ptr())) return moved;
    py::object utc = tc::attr(tc::attr(tc::module("datetime"), "timezone"), "utc");
    return moved.attr("astimezone")(utc).attr("astimezone")(zone);
}

// Forward: the month reached, the day clamped to its length, at the same
// time of day. Back (or 0): pandas' month offset, keeping the time of day.
py::object trv_edate_m(const Call& c) {
    py::handle dt(c.v[0]), m(c.v[1]);
    if (is_nat(dt.ptr())) return tc::lookup("pandas", "NaT");  // a missing date moved is missing
    py::int_ zero(0);
    int forward = PyObject_RichCompareBool(m.ptr(), zero.ptr(), Py_GT);
    if (forward < 0) throw py::error_already_set();
    if (forward) {
        py::object cal = tc::module("calendar");
        py::object months = checked(PyNumber_Add(tc::attr(dt, "month").ptr(), m.ptr()));
        py::int_ twelve(12), one(1);
        py::object month = checked(PyNumber_Remainder(months.ptr(), twelve.ptr()));
        if (!tc::truthy(month)) month = twelve;
        py::object before = checked(PyNumber_Subtract(months.ptr(), one.ptr()));
        py::object whole = checked(PyNumber_FloorDivide(before.ptr(), twelve.ptr()));
        py::object year = checked(PyNumber_Add(tc::attr(dt, "year").ptr(), whole.ptr()));
        py::object day = tc::attr(dt, "day");
        py::object last = call(cal.attr("monthrange"), {year.ptr(), month.ptr()})[py::int_(1)];
        int past = PyObject_RichCompareBool(day.ptr(), last.ptr(), Py_GT);
        if (past < 0) throw py::error_already_set();
        if (past) day = last;
        if (!py::hasattr(dt, "hour")) return call(dt_class(), {year.ptr(), month.ptr(), day.ptr()});
        // the date-time's own replace: the same wall-clock time in its own zone (a zone's
        // offset of the start's date would move it by an hour across a change of summer time)
        py::object moved = tc::attr(dt, "replace")(py::arg("year") = year, py::arg("month") = month,
                                                   py::arg("day") = day);
        if (py::hasattr(moved, "to_pydatetime")) moved = moved.attr("to_pydatetime")(py::arg("warn") = false);
        return at_its_instant(moved);
    }
    py::object pd = tc::lookup("tarvenacore.tablecraft2", "pd");
    py::object offset = pd.attr("offsets").attr("DateOffset")(py::arg("months") = m);
    py::object moved = checked(PyNumber_Add(dt.ptr(), offset.ptr()));
    return at_its_instant(moved.attr("to_pydatetime")());
}

// t + shift; when that fails in any way, the parsed t + shift.
py::object shift_or_parse(py::handle t, py::handle parser, py::handle shift) {
    if (is_nat(t.ptr())) return tc::lookup("pandas", "NaT");  // a missing date moved is missing
    try {
        return at_its_instant(checked(PyNumber_Add(t.ptr(), shift.ptr())));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        py::object parsed = call(tc::attr(parser, "parse"), {t.ptr()});
        return at_its_instant(checked(PyNumber_Add(parsed.ptr(), shift.ptr())));
    }
}

py::object trv_edate_y(const Call& c) {
    py::object parser = tc::module("dateutil.parser");
    py::object rd = tc::attr(tc::module("dateutil.relativedelta"), "relativedelta");
    return shift_or_parse(c.v[0], parser, rd(py::arg("years") = py::handle(c.v[1])));
}

py::object trv_edate_d(const Call& c) {
    py::object parser = tc::module("dateutil.parser");
    py::object td = tc::attr(tc::module("datetime"), "timedelta");
    return shift_or_parse(c.v[0], parser, td(py::arg("days") = py::handle(c.v[1])));
}

py::object trv_days(const Call& c) {
    py::object delta = checked(PyNumber_Subtract(c.v[0], c.v[1]));
    py::object days = tc::attr(delta, "days");
    check_result(days, &PyLong_Type, "int");
    return days;
}

}  // namespace

void add_datetime_build_bodies(std::vector<BodyEntry>& out) {
    static const BodyEntry kEntries[] = {
        {"trv_date", trv_date}, {"trv_time", trv_time}, {"trv_now", trv_now}, {"trv_today", trv_today},
        {"trv_datevalue", trv_datevalue}, {"trv_timevalue", trv_timevalue}, {"trv_edate_m", trv_edate_m},
        {"trv_edate_y", trv_edate_y}, {"trv_edate_d", trv_edate_d}, {"trv_days", trv_days},
    };
    for (const auto& e : kEntries) out.push_back(e);
}

}  // namespace tablecraft2
