// DATETIME, vectorised: the parts of a date-time column through pandas' `dt`
// dt_accessor, the clock as one numpy value, and whole days between two columns.
#include "datetime_kernels.hpp"
#include "bounds.hpp"

#include <pybind11/numpy.h>

namespace tablecraft2 {
namespace {

using dates::datetimes;

// The argument as a column of date-times: one date-time (NOW's, TODAY's
// typed value) as row_count copies of it, as a constant is spread.
py::object date_column(const Call& c) {
    py::object col = datetimes(c.v[0], c.v[1], c.v[2]);
    if (is_pandas_series(col) || PyObject_IsInstance(col.ptr(), pandas().attr("Timestamp").ptr()) != 1) return col;
    py::object pdx = call(own("get_pdx"), {c.v[0]});
    py::str dtype("datetime64[ns]");
    return call(own("get_column"), {pdx.ptr(), c.v[1], dtype.ptr(), col.ptr()});
}

py::object dt_accessor(const Call& c) { return tc::attr(date_column(c), "dt"); }

// A part's column with a missing date's part missing as each row gives it
// (pandas' NA: numbers nullable integers, names objects; pandas' accessor
// gives NaN, which compares as a number).
py::object each_rows_missing(py::object part) {
    if (!is_pandas_series(part) || !tc::truthy(tc::attr(part, "hasnans"))) return part;
    py::object dtype = tc::attr(part, "dtype");
    if (py::isinstance<py::dtype>(dtype) && py::reinterpret_borrow<py::dtype>(dtype).kind() == 'f') {
        return part.attr("astype")("Int64");
    }
    return part.attr("astype")("object").attr("mask")(part.attr("isna")(), pandas().attr("NA"));
}

template <const char* Field>
py::object field(const Call& c) {
    return each_rows_missing(tc::attr(dt_accessor(c), Field));
}

constexpr char kYear[] = "year", kMonth[] = "month", kDay[] = "day", kDaysInMonth[] = "daysinmonth",
               kDayOfYear[] = "dayofyear", kDayOfWeek[] = "dayofweek", kHour[] = "hour", kMinute[] = "minute",
               kSecond[] = "second";

py::object trv_week_of_year_fast(const Call& c) {
    py::object col = date_column(c);
    if (auto r = dates::iso_weeks(col)) return each_rows_missing(*r);
    py::object weeks = tc::attr(tc::attr(col, "dt").attr("isocalendar")(), "week");
    if (tc::truthy(tc::attr(weeks, "hasnans"))) return weeks.attr("astype")("Int64");  // missing weeks missing
    return weeks.attr("astype")(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyLong_Type)));
}
// A leap year where the date's is one, missing where the date is (pandas
// gives False there).
py::object trv_is_leap_year_fast(const Call& c) {
    py::object col = date_column(c);
    py::object leap = tc::attr(tc::attr(col, "dt"), "is_leap_year");
    if (!is_pandas_series(col) || !tc::truthy(tc::attr(col, "hasnans"))) return leap;
    return leap.attr("astype")("boolean").attr("mask")(col.attr("isna")());  // pandas' NA, as each row gives it
}
py::object trv_month_name_fast(const Call& c) { return each_rows_missing(dt_accessor(c).attr("month_name")()); }
py::object trv_day_name_fast(const Call& c) { return each_rows_missing(dt_accessor(c).attr("day_name")()); }
// Milliseconds: the microsecond field divided by 1000, rounded down.
py::object trv_millisecond_fast(const Call& c) {
    py::object col = date_column(c);
    if (auto r = dates::milliseconds(col)) return each_rows_missing(*r);
    py::object us = tc::attr(tc::attr(col, "dt"), "microsecond");
    py::int_ thousand(1000);
    return checked(PyNumber_FloorDivide(us.ptr(), thousand.ptr()));
}

// The three parts as each row takes them (whole floats their integers), then
// `build` of them.
py::object of_parts(const Call& c, const char* fn, const char* const names[3], py::object (*build)(const Call&)) {
    py::object parts[3];
    for (int i = 0; i < 3; ++i) parts[i] = bounds::refuse_unless_integers(c.v[2 + i], names[i], fn);
    PyObject* const v[] = {c.v[0], c.v[1], parts[0].ptr(), parts[1].ptr(), parts[2].ptr()};
    return build(Call{v, c.rest, c.nrest});
}
constexpr const char* kDateParts[3] = {"year", "month", "day"};
constexpr const char* kTimeParts[3] = {"hour", "minute", "second"};
py::object trv_date_fast(const Call& c) { return of_parts(c, "DATE", kDateParts, dates::build_dates); }
py::object trv_time_fast(const Call& c) { return of_parts(c, "TIME", kTimeParts, dates::build_times); }
py::object trv_edate_m_fast(const Call& c) { return dates::shift(c, dates::Unit::MONTHS); }
py::object trv_edate_y_fast(const Call& c) { return dates::shift(c, dates::Unit::YEARS); }
py::object trv_edate_d_fast(const Call& c) { return dates::shift(c, dates::Unit::DAYS); }

py::object trv_now_fast(const Call&) { return numpy().attr("datetime64")("now"); }
py::object trv_today_fast(const Call&) { return numpy().attr("datetime64")("today"); }

// The whole days (the floor) of end - start.
py::object trv_days_fast(const Call& c) {
    py::object end = datetimes(c.v[0], c.v[1], c.v[2]);
    py::object start = datetimes(c.v[0], c.v[1], c.v[3]);
    if (auto r = dates::days_between(end, start)) return each_rows_missing(*r);
    py::object delta = checked(PyNumber_Subtract(end.ptr(), start.ptr()));
    return each_rows_missing(tc::attr(tc::attr(delta, "dt"), "days"));
}

}  // namespace

void add_datetime_fast_bodies(std::vector<BodyEntry>& out) {
    static const BodyEntry kEntries[] = {
        {"trv_year_fast", field<kYear>}, {"trv_month_fast", field<kMonth>}, {"trv_day_fast", field<kDay>},
        {"trv_days_in_month_fast", field<kDaysInMonth>}, {"trv_day_of_year_fast", field<kDayOfYear>},
        {"trv_day_of_week_fast", field<kDayOfWeek>}, {"trv_week_of_year_fast", trv_week_of_year_fast},
        {"trv_hour_fast", field<kHour>}, {"trv_minute_fast", field<kMinute>}, {"trv_second_fast", field<kSecond>},
        {"trv_is_leap_year_fast", trv_is_leap_year_fast}, {"trv_month_name_fast", trv_month_name_fast},
        {"trv_day_name_fast", trv_day_name_fast}, {"trv_millisecond_fast", trv_millisecond_fast},
        {"trv_now_fast", trv_now_fast}, {"trv_today_fast", trv_today_fast}, {"trv_days_fast", trv_days_fast},
        {"trv_date_fast", trv_date_fast}, {"trv_time_fast", trv_time_fast}, {"trv_edate_m_fast", trv_edate_m_fast},
        {"trv_edate_y_fast", trv_edate_y_fast}, {"trv_edate_d_fast", trv_edate_d_fast},
    };
    for (const auto& e : kEntries) out.push_back(e);
}

void add_datetime_bodies(std::vector<BodyEntry>& out) {
    add_datetime_part_bodies(out);
    add_datetime_build_bodies(out);
    add_datetime_fast_bodies(out);
}

}  // namespace tablecraft2
