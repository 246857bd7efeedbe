#include "datetime_kernels.hpp"
#include "bounds.hpp"

#include <pybind11/numpy.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

namespace tablecraft2::dates {
namespace {

constexpr int64_t kNaT = std::numeric_limits<int64_t>::min();
constexpr int64_t kDay = 86'400'000'000'000;
constexpr int64_t kSecond = 1'000'000'000;

// ---- the proleptic Gregorian calendar over day counts since 1970-01-01 ----
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    int64_t y, m, d;
};

Civil civil_from_days(int64_t z) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    return {yoe + era * 400 + (m <= 2), m, d};
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int64_t days_in_month(int64_t y, int64_t m) {
    static const int64_t kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kLen[m - 1];
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// ---- messages ----
std::string number_text(double x) {
    char buf[64];
    if (std::isfinite(x) && x == std::trunc(x) && std::fabs(x) < 1e15) {
        auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(x));
        return std::string(buf, r.ptr);
    }
    auto r = std::to_chars(buf, buf + sizeof buf, x);
    return std::string(buf, r.ptr);
}

std::string two(double x) {
    std::string s = number_text(x);
    return s.size() < 2 ? std::string(2 - s.size(), '0') + s : s;
}

std::string stamp_text(int64_t y, int64_t m, int64_t d, int64_t tod) {
    char buf[96];
    const int64_t secs = tod / kSecond;
    std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", static_cast<long long>(y),
                  static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(secs / 3600),
                  static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    return buf;
}

[[noreturn]] void parse_error(const std::string& what, const std::string& text, size_t pos) {
    py::object cls = tc::lookup("pandas._libs.tslibs.parsing", "DateParseError");
    tc::raise_object(cls(what + ": " + text + ", at position " + std::to_string(pos)));
}

[[noreturn]] void out_of_bounds(const std::string& text, size_t pos) {
    py::object cls = tc::lookup("pandas.errors", "OutOfBoundsDatetime");
    tc::raise_object(cls("Out of bounds nanosecond timestamp: " + text + ", at position " + std::to_string(pos)));
}

// ---- operands ----
// A formula argument after get_column: one value for every row, or a column
// (with its pandas Series, when it came as one, for the index and name).
struct Operand {
    bool scalar = true;
    double number = 0;
    int64_t ns = kNaT;
    py::array_t<double> numbers;
    py::array_t<int64_t> stamps;
    py::object series;
    size_t n = 0;
    double num(size_t i) const { return scalar ? number : numbers.data()[i]; }
    int64_t stamp(size_t i) const { return scalar ? ns : stamps.data()[i]; }
};

bool own_get_column(const py::object& get_column) { return get_column.ptr() == g_get_column; }

bool is_naive_ns(py::handle series) {
    // numpy's datetime64[ns] itself (a zone-aware column's dtype is pandas' own).
    py::object dtype = tc::attr(series, "dtype");
    if (!py::isinstance<py::dtype>(dtype)) return false;
    const auto d = py::reinterpret_borrow<py::dtype>(dtype);
    if (d.kind() != 'M' || d.itemsize() != 8) return false;
    int eq = PyObject_RichCompareBool(dtype.ptr(), py::dtype("datetime64[ns]").ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

void take_numbers(Operand& o, py::object col) {
    if (is_pandas_series(col)) {
        o.series = col;
        col = col.attr("to_numpy")(py::arg("dtype") = "float64", py::arg("na_value") = numpy().attr("nan"));
    }
    auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(col);
    if (!arr) throw py::error_already_set();
    if (arr.ndim() == 0) {
        o.number = arr.data()[0];
        return;
    }
    if (arr.ndim() != 1) tc::raise(PyExc_ValueError, "a column of numbers must have one dimension");
    o.scalar = false;
    o.numbers = arr;
    o.n = static_cast<size_t>(arr.shape(0));
}

// Numbers: a plain number constant stands for the column get_column would
// build of it; everything else goes through get_column with "int".
Operand numbers_of(const py::object& pdx, const py::object& get_column, PyObject* row_count, PyObject* arg) {
    Operand o;
    if (own_get_column(get_column) && (PyFloat_CheckExact(arg) || PyLong_CheckExact(arg))) {
        o.number = PyFloat_CheckExact(arg) ? PyFloat_AS_DOUBLE(arg) : PyLong_AsDouble(arg);
        if (o.number == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        if (PyFloat_CheckExact(arg) && !std::isfinite(o.number)) {
            // the constant column of "int" refuses NaN and infinities: let it say so
            call(get_column, {pdx.ptr(), row_count, py::str("int").ptr(), arg});
        }
        return o;
    }
    py::str dtype("int");
    take_numbers(o, call(get_column, {pdx.ptr(), row_count, dtype.ptr(), arg}));
    return o;
}

// Date-times: naive nanoseconds; a time zone is taken off (and reported in
// `tz`) so the work runs on wall-clock time, or with `elapsed` on the
// instants themselves (UTC), as a zoned date-time adds a duration.
Operand stamps_of(PyObject* engine, PyObject* row_count, PyObject* arg, py::object& tz, bool elapsed = false) {
    Operand o;
    py::object col = datetimes(engine, row_count, arg);
    py::object pd = pandas();
    // a Timestamp, or a Series through its accessor
    auto naive = [&](const py::object& zoned, bool series) {
        auto of = [&](const py::object& x) { return series ? tc::attr(x, "dt") : x; };
        if (!elapsed) return of(zoned).attr("tz_localize")(py::none());
        return of(of(zoned).attr("tz_convert")("UTC")).attr("tz_localize")(py::none());
    };
    if (PyObject_IsInstance(col.ptr(), pd.attr("Timestamp").ptr()) == 1) {
        tz = tc::attr(col, "tz");
        if (!tz.is_none()) col = naive(col, false);
        o.ns = py::int_(tc::attr(col.attr("as_unit")("ns"), "value")).cast<int64_t>();
        return o;
    }
    if (col.is(pd.attr("NaT"))) return o;
    if (!is_pandas_series(col)) col = pd.attr("Series")(col);
    tz = py::getattr(tc::attr(col, "dtype"), "tz", py::none());
    if (!tz.is_none()) col = naive(col, true);
    if (!is_naive_ns(col)) col = col.attr("astype")("datetime64[ns]");
    o.series = col;
    py::object values = tc::attr(col, "values").attr("view")("i8");
    o.stamps = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(values);
    if (!o.stamps) throw py::error_already_set();
    o.scalar = false;
    o.n = static_cast<size_t>(o.stamps.shape(0));
    return o;
}

// The common length, index and name of the operands. Series on different
// row labels are first aligned on the union of their labels, as the
// element-wise operations of pandas would do.
struct Frame {
    size_t n = 0;
    py::object index;
    py::object name = py::none();
};

bool same_name(py::handle a, py::handle b) {
    if (a.is(b)) return true;
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) {
        PyErr_Clear();
        return false;
    }
    return r == 1;
}

Frame frame_of(std::vector<Operand*> ops, PyObject* row_count, bool dates_first_name) {
    Frame f;
    std::vector<Operand*> series;
    for (Operand* o : ops) {
        if (o->series) series.push_back(o);
    }
    if (series.size() > 1) {
        py::object idx = tc::attr(series[0]->series, "index");
        bool same = true;
        for (size_t k = 1; k < series.size(); ++k) {
            py::object other = tc::attr(series[k]->series, "index");
            if (!other.is(idx) && !tc::truthy(idx.attr("equals")(other))) same = false;
        }
        if (!same) {
            for (size_t k = 1; k < series.size(); ++k) idx = idx.attr("union")(tc::attr(series[k]->series, "index"));
            for (Operand* o : series) {
                py::object s = o->series.attr("reindex")(idx);
                if (o->stamps) {
                    o->series = s;
                    o->stamps = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(
                        tc::attr(s, "values").attr("view")("i8"));
                    o->n = static_cast<size_t>(o->stamps.shape(0));
                } else {
                    take_numbers(*o, s);
                }
            }
        }
    }
    bool any_column = false;
    for (Operand* o : ops) {
        if (o->scalar) continue;
        if (any_column && o->n != f.n) {
            tc::raise(PyExc_ValueError, "operands could not be broadcast together with lengths " +
                                            std::to_string(f.n) + " and " + std::to_string(o->n));
        }
        any_column = true;
        f.n = o->n;
    }
    if (!series.empty()) {
        f.index = tc::attr(series[0]->series, "index");
        if (dates_first_name) {
            f.name = tc::attr(series[0]->series, "name");
            for (size_t k = 1; k < series.size(); ++k) {
                if (!same_name(f.name, tc::attr(series[k]->series, "name"))) f.name = py::none();
            }
        }
    } else {
        // As many rows as the constant columns get_column builds: range(row_count).
        if (!any_column) f.n = static_cast<size_t>(py::len(tc::lookup("builtins", "range")(py::handle(row_count))));
        f.index = pandas().attr("RangeIndex")(f.n);
    }
    return f;
}

py::object stamp_series(py::array_t<int64_t>& out, const Frame& f, const py::object& tz, bool elapsed = false) {
    py::object values = out.attr("view")("datetime64[ns]");
    py::object s = pandas().attr("Series")(values, py::arg("index") = f.index, py::arg("name") = f.name,
                                           py::arg("copy") = false);
    if (tz.is_none()) return s;
    if (elapsed) return tc::attr(tc::attr(s, "dt").attr("tz_localize")("UTC"), "dt").attr("tz_convert")(tz);
    return tc::attr(s, "dt").attr("tz_localize")(tz);
}

bool whole(double x) { return x == std::trunc(x); }

}  // namespace

namespace {

// An Arrow column of timestamps in pandas' own storage of them in
// nanoseconds (pandas' accessor reads Arrow's missing cells as zeros in
// places); any other value as it is.
py::object numpy_stamps(PyObject* value) {
    py::handle v(value);
    if (!is_pandas_series(v)) return py::reinterpret_borrow<py::object>(v);
    py::object dtype = tc::attr(v, "dtype");
    if (std::strcmp(Py_TYPE(dtype.ptr())->tp_name, "ArrowDtype") != 0) return py::reinterpret_borrow<py::object>(v);
    py::object type = tc::attr(dtype, "pyarrow_dtype");
    if (!tc::truthy(tc::lookup("pyarrow.types", "is_timestamp")(type))) return py::reinterpret_borrow<py::object>(v);
    py::object tz = tc::attr(type, "tz");
    return v.attr("astype")(tz.is_none() ? py::object(py::str("datetime64[ns]"))
                                         : pandas().attr("DatetimeTZDtype")("ns", tz));
}

}  // namespace

py::object datetimes(PyObject* engine, PyObject* row_count, PyObject* arg) {
    py::object own_value = numpy_stamps(arg);
    PyObject* value = own_value.ptr();
    py::object get_column = own("get_column");
    py::object pdx = call(own("get_pdx"), {engine});
    if (own_get_column(get_column) && is_pandas_series(value) && is_naive_ns(value)) {
        return py::reinterpret_borrow<py::object>(value);
    }
    py::str dtype("datetime64[ns]");
    py::object col = call(get_column, {pdx.ptr(), row_count, dtype.ptr(), value});
    if (is_pandas_series(col)) {
        py::object kind = py::getattr(tc::attr(col, "dtype"), "kind", py::none());
        // A column the conversion left as it was (a date pandas cannot
        // represent, a text that is no date), or one rebuilt on the labels
        // 0 to row_count - 1 after the conversion failed (which keeps nothing
        // of a column on other labels): pandas' own conversion names the
        // value, never a column of NaN for valid rows.
        const bool relabelled = is_pandas_series(value) &&
                                !tc::truthy(tc::attr(col, "index").attr("equals")(tc::attr(value, "index")));
        if (!kind.equal(py::str("M")) || relabelled) {
            py::object converted = pandas().attr("to_datetime")(py::handle(relabelled ? value : col.ptr()));
            return call(get_column, {pdx.ptr(), row_count, dtype.ptr(), converted.ptr()});
        }
    }
    return col;
}

// Each row's DATE of the formula's arguments: host date-times (years 1 to
// 9999), which datetime64[ns] holds only from 1677 to 2262.
py::object each_rows_dates(const Call& c, const Frame& f) {
    const std::vector<PyObject*> parts{c.v[2], c.v[3], c.v[4]};
    for (PyObject* p : parts) {
        if (is_pandas_series(p)) return each_row("trv_date", parts);
    }
    py::object date = checked(PyObject_Vectorcall(own("trv_date").ptr(), parts.data(), parts.size(), nullptr));
    py::list cells;
    for (size_t i = 0; i < f.n; ++i) cells.append(date);
    return pandas().attr("Series")(cells, py::arg("index") = f.index, py::arg("dtype") = "object");
}

py::object build_dates(const Call& c) {
    py::object pdx = call(own("get_pdx"), {c.v[0]});
    py::object get_column = own("get_column");
    Operand y = numbers_of(pdx, get_column, c.v[1], c.v[2]);
    Operand m = numbers_of(pdx, get_column, c.v[1], c.v[3]);
    Operand d = numbers_of(pdx, get_column, c.v[1], c.v[4]);
    Frame f = frame_of({&y, &m, &d}, c.v[1], false);
    py::array_t<int64_t> out(static_cast<py::ssize_t>(f.n));
    int64_t* o = out.mutable_data();
    for (size_t i = 0; i < f.n; ++i) {
        const double Y = y.num(i), M = m.num(i), D = d.num(i);
        if (std::isnan(Y) || std::isnan(M) || std::isnan(D)) {
            o[i] = kNaT;
            continue;
        }
        auto text = [&] { return number_text(Y) + two(M) + two(D); };
        if (!whole(Y) || !whole(M) || !whole(D) || !std::isfinite(Y)) {
            parse_error("Unknown datetime string format, unable to parse", text(), i);
        }
        if (Y < 1 || Y > 9999) parse_error("year " + number_text(Y) + " is out of range", text(), i);
        if (M < 1 || M > 12) parse_error("month must be in 1..12", text(), i);
        const auto yi = static_cast<int64_t>(Y), mi = static_cast<int64_t>(M);
        if (D < 1 || D > static_cast<double>(days_in_month(yi, mi))) {
            parse_error("day is out of range for month", text(), i);
        }
        int64_t ns = 0;
        if (__builtin_mul_overflow(days_from_civil(yi, mi, static_cast<int64_t>(D)), kDay, &ns) || ns == kNaT) {
            return each_rows_dates(c, f);  // a date beyond nanoseconds: each row's host date-time
        }
        o[i] = ns;
    }
    return stamp_series(out, f, py::none());
}

py::object build_times(const Call& c) {
    py::object pdx = call(own("get_pdx"), {c.v[0]});
    py::object get_column = own("get_column");
    Operand h = numbers_of(pdx, get_column, c.v[1], c.v[2]);
    Operand m = numbers_of(pdx, get_column, c.v[1], c.v[3]);
    Operand s = numbers_of(pdx, get_column, c.v[1], c.v[4]);
    Frame f = frame_of({&h, &m, &s}, c.v[1], false);
    const int64_t base = days_from_civil(2000, 1, 1) * kDay;
    py::array_t<int64_t> out(static_cast<py::ssize_t>(f.n));
    int64_t* o = out.mutable_data();
    for (size_t i = 0; i < f.n; ++i) {
        const double H = h.num(i), M = m.num(i), S = s.num(i);
        if (std::isnan(H) || std::isnan(M) || std::isnan(S)) {
            o[i] = kNaT;
            continue;
        }
        auto text = [&] { return "2000-01-01 " + number_text(H) + ":" + number_text(M) + ":" + number_text(S); };
        if (!whole(H) || !whole(M) || !std::isfinite(S)) {
            parse_error("Unknown datetime string format, unable to parse", text(), i);
        }
        if (H < 0 || H > 23) parse_error("hour must be in 0..23", text(), i);
        if (M < 0 || M > 59) parse_error("minute must be in 0..59", text(), i);
        if (S < 0 || S >= 60) parse_error("second must be in 0..59", text(), i);
        o[i] = base + static_cast<int64_t>(H) * 3600 * kSecond + static_cast<int64_t>(M) * 60 * kSecond +
               static_cast<int64_t>(std::llround(S * 1e9));
    }
    return stamp_series(out, f, py::none());
}

namespace {

// Runs body(begin, end) over [0, n) without the GIL, in parts of `chunk`
// rows on helper threads; each part answers its first failing row (or n).
// Answers the first failing row of all.
template <class Body>
size_t first_failure(size_t n, size_t chunk, const Body& body) {
    const size_t parts = tc::parts_of(n, chunk);
    std::vector<size_t> firsts(parts, n);
    tc::without_gil([&] { tc::in_parts(n, parts, [&](size_t p, size_t b, size_t e) { firsts[p] = body(b, e); }); });
    return *std::min_element(firsts.begin(), firsts.end());
}

// One shifted stamp; false when the count or the result leaves the range.
inline bool shift_one(int64_t ns, double count, Unit unit, int64_t& out) {
    // Beyond these counts every shift leaves the nanosecond range (about 584 years).
    const double limit = unit == Unit::DAYS ? 110000.0 : unit == Unit::MONTHS ? 7100.0 : 600.0;
    if (ns == kNaT || std::isnan(count)) {
        out = kNaT;
        return true;
    }
    const double k = std::trunc(count);  // the count as the integer cast takes it
    if (!(std::fabs(k) <= limit)) return false;
    const auto ki = static_cast<int64_t>(k);
    if (unit == Unit::DAYS) {
        // Whole days of 24 hours: no calendar, and no branch on the sign of ns.
        int64_t r = 0;
        if (__builtin_add_overflow(ns, ki * kDay, &r) || r == kNaT) return false;
        out = r;
        return true;
    }
    const int64_t days = floor_div(ns, kDay);
    const int64_t tod = ns - days * kDay;
    const Civil from = civil_from_days(days);
    const int64_t months = from.y * 12 + (from.m - 1) + (unit == Unit::YEARS ? ki * 12 : ki);
    const int64_t y = floor_div(months, 12);
    const int64_t m = months - y * 12 + 1;
    const int64_t target = days_from_civil(y, m, std::min(from.d, days_in_month(y, m)));
    int64_t r = 0;
    if (__builtin_mul_overflow(target, kDay, &r) || __builtin_add_overflow(r, tod, &r) || r == kNaT) return false;
    out = r;
    return true;
}

[[noreturn]] void shift_failure(int64_t ns, double count, Unit unit, size_t pos) {
    const int64_t days = floor_div(ns, kDay);
    const int64_t tod = ns - days * kDay;
    const Civil from = civil_from_days(days);
    const double k = std::trunc(count);
    const char* what = unit == Unit::DAYS ? " days" : unit == Unit::MONTHS ? " months" : " years";
    out_of_bounds(stamp_text(from.y, from.m, from.d, tod) + " shifted by " + number_text(k) + what, pos);
}

}  // namespace

py::object shift(const Call& c, Unit unit) {
    py::object pdx = call(own("get_pdx"), {c.v[0]});
    py::object get_column = own("get_column");
    py::object tz = py::none();
    // whole days are elapsed time (a zoned date-time plus a duration), months and years the calendar's
    const bool elapsed = unit == Unit::DAYS;
    // the count as each row takes it: an integer, or refused (never truncated)
    py::object count = bounds::refuse_unless_integers(c.v[3], unit == Unit::DAYS ? "d" : unit == Unit::MONTHS ? "m" : "y",
                                                      unit == Unit::DAYS ? "EDATE_D" : unit == Unit::MONTHS ? "EDATE_M" : "EDATE_Y");
    Operand dt = stamps_of(c.v[0], c.v[1], c.v[2], tz, elapsed);
    Operand n = numbers_of(pdx, get_column, c.v[1], count.ptr());
    Frame f = frame_of({&dt, &n}, c.v[1], true);
    py::array_t<int64_t> out(static_cast<py::ssize_t>(f.n));
    int64_t* o = out.mutable_data();
    const int64_t* stamps = dt.scalar ? nullptr : dt.stamps.data();
    const double* counts = n.scalar ? nullptr : n.numbers.data();
    const int64_t ns0 = dt.ns;
    const double count0 = n.number;
    // A calendar shift costs tens of nanoseconds a row, worth threads from
    // 64k rows on; whole days cost one addition, which a thread's start and
    // join outweigh below some millions.
    const size_t chunk = unit == Unit::DAYS ? size_t{1} << 22 : size_t{1} << 16;
    const size_t bad = first_failure(f.n, chunk, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            if (!shift_one(stamps ? stamps[i] : ns0, counts ? counts[i] : count0, unit, o[i])) return i;
        }
        return f.n;
    });
    if (bad < f.n) shift_failure(stamps ? stamps[bad] : ns0, counts ? counts[bad] : count0, unit, bad);
    try {
        return stamp_series(out, f, tz, elapsed);
    } catch (py::error_already_set& e) {
        // a wall-clock time its zone skips or holds twice: each row's date-time moved by its own replace
        if (!e.matches(tc::lookup("pytz.exceptions", "InvalidTimeError")) ||
            (!is_pandas_series(c.v[2]) && !is_pandas_series(c.v[3]))) {
            throw;
        }
    }
    return each_row(unit == Unit::MONTHS ? "trv_edate_m" : "trv_edate_y", {c.v[2], c.v[3]});
}

namespace {

struct NsView {
    py::array_t<int64_t> a;
    size_t n;
};

std::optional<NsView> ns_view(py::handle col) {
    if (!is_pandas_series(col) || !is_naive_ns(col)) return std::nullopt;
    py::object values = tc::attr(col, "values").attr("view")("i8");
    auto a = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(values);
    if (!a) throw py::error_already_set();
    return NsView{a, static_cast<size_t>(a.shape(0))};
}

py::object series_from(py::handle values, py::handle like, py::handle name) {
    return pandas().attr("Series")(values, py::arg("index") = tc::attr(like, "index"), py::arg("name") = name,
                                   py::arg("copy") = false);
}

}  // namespace

std::optional<py::object> days_between(py::handle end, py::handle start) {
    auto e = ns_view(end), s = ns_view(start);
    if (!e || !s || e->n != s->n) return std::nullopt;
    py::object ei = tc::attr(end, "index"), si = tc::attr(start, "index");
    if (!ei.is(si) && !tc::truthy(ei.attr("equals")(si))) return std::nullopt;
    const int64_t* a = e->a.data();
    const int64_t* b = s->a.data();
    const size_t n = e->n;
    bool missing = false;
    for (size_t i = 0; i < n && !missing; ++i) missing = a[i] == kNaT || b[i] == kNaT;
    py::object name = tc::attr(end, "name");
    if (!same_name(name, tc::attr(start, "name"))) name = py::none();
    // Whole days of end - start in 128 bits: dates more than 292 years apart
    // are as exact as the row-wise road's.
    auto days = [&](size_t i) {
        const __int128 d = static_cast<__int128>(a[i]) - static_cast<__int128>(b[i]);
        __int128 q = d / kDay;
        if (d % kDay != 0 && d < 0) --q;
        return static_cast<int64_t>(q);
    };
    if (missing) {
        py::array_t<double> out(static_cast<py::ssize_t>(n));
        double* o = out.mutable_data();
        for (size_t i = 0; i < n; ++i) {
            o[i] = a[i] == kNaT || b[i] == kNaT ? std::nan("") : static_cast<double>(days(i));
        }
        return series_from(out, end, name);
    }
    py::array_t<int64_t> out(static_cast<py::ssize_t>(n));
    int64_t* o = out.mutable_data();
    for (size_t i = 0; i < n; ++i) o[i] = days(i);
    return series_from(out, end, name);
}

std::optional<py::object> milliseconds(py::handle col) {
    auto v = ns_view(col);
    if (!v) return std::nullopt;
    const int64_t* a = v->a.data();
    bool missing = false;
    for (size_t i = 0; i < v->n && !missing; ++i) missing = a[i] == kNaT;
    auto ms = [&](size_t i) {
        int64_t r = a[i] % kSecond;
        if (r < 0) r += kSecond;
        return r / 1'000'000;
    };
    py::object name = tc::attr(col, "name");
    if (missing) {
        py::array_t<double> out(static_cast<py::ssize_t>(v->n));
        double* o = out.mutable_data();
        for (size_t i = 0; i < v->n; ++i) o[i] = a[i] == kNaT ? std::nan("") : static_cast<double>(ms(i));
        return series_from(out, col, name);
    }
    py::array_t<int32_t> out(static_cast<py::ssize_t>(v->n));
    int32_t* o = out.mutable_data();
    for (size_t i = 0; i < v->n; ++i) o[i] = static_cast<int32_t>(ms(i));
    return series_from(out, col, name);
}

std::optional<py::object> iso_weeks(py::handle col) {
    auto v = ns_view(col);
    if (!v) return std::nullopt;
    const int64_t* a = v->a.data();
    bool missing = false;
    for (size_t i = 0; i < v->n && !missing; ++i) missing = a[i] == kNaT;
    auto week = [&](size_t i) {
        const int64_t days = floor_div(a[i], kDay);
        const int64_t weekday = floor_div(days + 3, 7) * -7 + days + 3;  // Monday 0 .. Sunday 6
        const int64_t thursday = days - weekday + 3;                       // the week's Thursday names its year
        const int64_t jan1 = days_from_civil(civil_from_days(thursday).y, 1, 1);
        return (thursday - jan1) / 7 + 1;
    };
    // a missing date's week is missing (NaN among floats), as the other parts
    if (missing) {
        py::array_t<double> out(static_cast<py::ssize_t>(v->n));
        double* o = out.mutable_data();
        for (size_t i = 0; i < v->n; ++i) o[i] = a[i] == kNaT ? std::nan("") : static_cast<double>(week(i));
        return series_from(out, col, py::str("week"));
    }
    py::array_t<int64_t> out(static_cast<py::ssize_t>(v->n));
    int64_t* o = out.mutable_data();
    for (size_t i = 0; i < v->n; ++i) o[i] = week(i);
    return series_from(out, col, py::str("week"));
}

}  // namespace tablecraft2::dates
