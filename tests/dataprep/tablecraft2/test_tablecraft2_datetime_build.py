"""DATETIME construction, conversion and shifts: per row and vectorised."""
import datetime as dt

import numpy as np
import pandas as pd
import pytest

pa = pytest.importorskip("pyarrow")

T = pytest.importorskip("tarvenacore.tablecraft2", reason="tablecraft2 loads computekit, which is not built here").TableCraftC2

D = dt.datetime
nan = float("nan")


def test_per_row_date_and_time():
    assert T.trv_date(2024, 2, 29) == D(2024, 2, 29) and type(T.trv_date(2024, 2, 29)) is D
    assert T.trv_time(13, 5, 0) == D(2000, 1, 1, 13, 5)
    for fn, args in ((T.trv_date, (2023, 2, 29)), (T.trv_date, (2024, 13, 1)), (T.trv_time, (24, 0, 0))):
        with pytest.raises(ValueError):
            fn(*args)


@pytest.mark.parametrize("fn, args, message", [
    ("date", (True, 1, 1), "Argument 'year' has incorrect type (expected int, got bool)"),
    ("date", (2024, np.bool_(True), 1), "Argument 'month' has incorrect type (expected int, got numpy.bool)"),
    ("datevalue", (b"2000-01-01",), "Argument 's' has incorrect type (expected str, got bytes)"),
])
def test_per_row_declared_types(fn, args, message):
    # (a float holding a whole number is that integer, a fraction refused naming the function:
    # test_tablecraft_formula_parameters.py)
    with pytest.raises(TypeError) as info:
        getattr(T, "trv_" + fn)(*args)
    assert str(info.value) == message


def test_per_row_clock():
    before = D.now()
    now = T.trv_now()
    today = T.trv_today()
    assert before <= now <= D.now()
    assert today == D.combine(D.now().date(), dt.time()) or today == D.combine(before.date(), dt.time())
    with pytest.raises(TypeError, match=r"^trv_[a-z]*\(\) takes no arguments \(1 given\)$"):
        T.trv_now(1)


@pytest.mark.parametrize("args, expected", [
    (("2000-01-01 00:00:00",), 36526), (("2000-01-01 23:59:59",), 36526), (("1900-01-01 00:00:00",), 2),
    (("1899-12-31 12:00:00",), 1), (("01/02/2000", "%m/%d/%Y"), 36527),
])
def test_datevalue(args, expected):
    out = T.trv_datevalue(*args)
    assert out == expected and type(out) is int


@pytest.mark.parametrize("text, expected", [("04:30:00", 0.18750000000000042), ("00:00:00", 0.0),
                                            ("23:59:59", 0.9999884259259282), ("12:00:00", 0.5000000000000011)])
def test_timevalue(text, expected):
    assert T.trv_timevalue(text) == expected


@pytest.mark.parametrize("fn, args", [("datevalue", ("2000-01-01",)), ("timevalue", ("04:30",))])
def test_text_that_does_not_match_the_format(fn, args):
    with pytest.raises(ValueError):
        getattr(T, "trv_" + fn)(*args)


@pytest.mark.parametrize("start, m, expected", [
    # the time of day stays, forward as backward and on both roads
    (D(2024, 1, 31, 15, 30), 1, D(2024, 2, 29, 15, 30)), (D(2023, 11, 15, 9, 45), 1, D(2023, 12, 15, 9, 45)),
    (pd.Timestamp("2024-01-31 13:45"), 1, D(2024, 2, 29, 13, 45)),
    (D(2023, 12, 15), 12, D(2024, 12, 15)), (D(2023, 1, 31), 13, D(2024, 2, 29)),
    (D(2024, 3, 31, 10), -1, D(2024, 2, 29, 10)), (D(2024, 3, 31, 10), 0, D(2024, 3, 31, 10)),
    (pd.Timestamp("2024-05-31 08:00"), -3, D(2024, 2, 29, 8)),
])
def test_edate_m_per_row(start, m, expected):
    out = T.trv_edate_m(start, m)
    assert out == expected and type(out) is D
    fast = T.trv_edate_m_fast("PANDAS", 1, pd.Series([pd.Timestamp(start)]), m)
    assert fast.tolist() == [pd.Timestamp(expected)]


def test_edate_m_per_row_failures():
    with pytest.raises(ValueError):
        T.trv_edate_m(D(9999, 12, 1), 1)
    with pytest.raises(AttributeError):
        T.trv_edate_m("2024-01-01", 1)  # never parses
    with pytest.raises(TypeError):
        T.trv_edate_m(None, -1)


def test_edate_y_and_d_per_row():
    assert T.trv_edate_y("2024-02-29", 1) == D(2025, 2, 28)
    assert T.trv_edate_y(D(2024, 2, 29, 8), -4) == D(2020, 2, 29, 8)
    assert T.trv_edate_d("2024-01-31 10:00", 1) == D(2024, 2, 1, 10)
    shifted = T.trv_edate_d(pd.Timestamp("2024-01-01 10:00"), -1)
    assert type(shifted) is pd.Timestamp and shifted == pd.Timestamp("2023-12-31 10:00")
    with pytest.raises(TypeError, match="Parser must be a string") as info:
        T.trv_edate_d(None, 1)
    assert isinstance(info.value.__context__, TypeError) and "NoneType" in str(info.value.__context__)
    with pytest.raises(TypeError, match="Parser must be a string"):
        T.trv_edate_y(D(9999, 1, 1), 1)  # out of range, then the parser refuses a date-time
    with pytest.raises(ValueError):
        T.trv_edate_y("no date", 1)


def test_days_per_row():
    assert T.trv_days(D(2024, 3, 1), D(2024, 2, 1)) == 29
    assert T.trv_days(D(2024, 1, 2), D(2024, 1, 1, 12)) == 0
    assert T.trv_days(D(2024, 1, 1, 12), D(2024, 1, 2)) == -1
    with pytest.raises(TypeError):
        T.trv_days("2024-03-01", "2024-02-01")
    # NaT's days are NaN, which the result check refuses: a missing date gives a missing count
    assert T.trv_days(pd.NaT, pd.Timestamp("2024-01-01")) is pd.NA


E = "PANDAS"


def test_vectorised_clock_is_one_value():
    for fn, units in ((T.trv_now_fast, ("s", "us")), (T.trv_today_fast, ("D",))):
        out = fn(E, 0)
        assert isinstance(out, np.datetime64) and np.datetime_data(out.dtype)[0] in units


def test_vectorised_date_and_time_from_constants():
    out = T.trv_date_fast(E, 3, 2000, 7, 4)
    assert out.tolist() == [pd.Timestamp("2000-07-04")] * 3 and list(out.index) == [0, 1, 2]
    assert out.dtype == "datetime64[ns]"
    assert T.trv_time_fast(E, 1, 7, 5, 9).tolist() == [pd.Timestamp("2000-01-01 07:05:09")]
    assert T.trv_date_fast(E, 1, 2000.0, 12, 31).tolist() == [pd.Timestamp("2000-12-31")]  # its integer
    with pytest.raises(ValueError, match=r"^DATE takes a whole number for 'year' \(got 2000\.5\)$"):
        T.trv_date_fast(E, 1, 2000.5, 12, 31)  # as each row refuses it
    for fn in (T.trv_date_fast, T.trv_time_fast):
        empty = fn(E, 0, 1, 1, 1)
        assert len(empty) == 0 and empty.dtype == "datetime64[ns]"


def test_vectorised_date_from_columns_with_missing_values():
    idx = [10, 20, 30, 40]
    years = pd.Series([2024, None, 1999, 2000], index=idx, dtype="Int64")
    months = pd.Series([2, 5, 12, 1], index=idx)
    days = pd.Series([29, 1, None, 1], index=idx, dtype=pd.ArrowDtype(pa.int64()))
    out = T.trv_date_fast(E, 4, years, months, days)
    ref = pd.to_datetime(pd.DataFrame({"year": years, "month": months, "day": days}).astype(float))
    pd.testing.assert_series_equal(out, ref)
    assert out.isna().tolist() == [False, True, True, False]
    nullable = pd.Series([2024, None], dtype="Int64")
    assert T.trv_date_fast(E, 2, nullable, 1, 1).isna().tolist() == [False, True]


@pytest.mark.parametrize("fn, args, error, message", [
    ("date", (2000, 13, 1), ValueError, "month must be in 1..12: 20001301, at position 0"),
    ("date", (2023, 2, 29), ValueError, "day is out of range for month: 20230229, at position 0"),
    ("date", (0, 1, 1), ValueError, "year 0 is out of range"),
    ("date", (3, 13, 1), ValueError, "month must be in 1..12"),
    ("time", (25, 0, 0), ValueError, "hour must be in 0..23: 2000-01-01 25:0:0, at position 0"),
    ("time", (1, 60, 0), ValueError, "minute must be in 0..59"),
    ("date", ("x", 1, 1), TypeError, "Argument 'year' has incorrect type (expected int, got str)"),
    ("date", (2000, True, 1), TypeError, "Argument 'month' has incorrect type (expected int, got bool)"),
])
def test_vectorised_date_and_time_range_errors(fn, args, error, message):
    with pytest.raises(error) as info:
        getattr(T, f"trv_{fn}_fast")(E, 1, *args)
    assert message in str(info.value)


@pytest.mark.parametrize("years", [
    pd.Series([3, 4, None], dtype="Int64"), pd.Series([3, 4, 2020]), pd.Series([3, 4, 2020], dtype="uint16"),
    pd.Series([3, None, 9999], dtype=pd.ArrowDtype(pa.int64())), pd.Series([3, 4, 1677], dtype=object),
    pd.Series([3, 4, 2262], dtype="category"),
], ids=["Int64", "int64", "uint16", "arrow-int64", "object", "category"])
def test_vectorised_dates_beyond_nanoseconds_are_each_rows_host_dates(years):
    # datetime64[ns] holds 1677-09-22 to 2262-04-11; the host's date-times hold years 1 to 9999
    want = [pd.NA if pd.isna(y) else D(int(y), 2, 1) for y in years.tolist()]
    out = T.trv_date_fast(E, 3, years, 2, 1)
    assert out.tolist() == want == [T.trv_date(y, 2, 1) for y in years.tolist()] and out.index.equals(years.index)
    assert T.trv_date_fast(E, 2, 3000, 1, 1).tolist() == [D(3000, 1, 1)] * 2  # constants alone
    assert T.trv_date_fast(E, 1, 1677, 9, 21).tolist() == [D(1677, 9, 21)]
    with pytest.raises(ValueError, match="month must be in 1..12"):
        T.trv_date_fast(E, 3, years, 13, 1)  # as each row refuses it


def test_vectorised_range_error_names_the_row():
    years = pd.Series([2000, 2001, 2002], index=[7, 8, 9])
    with pytest.raises(ValueError, match="day is out of range for month: 20010229, at position 1"):
        T.trv_date_fast(E, 3, years, 2, 29)
    assert T.trv_date_fast(E, 2, pd.Series([1677, 2262]), pd.Series([9, 4]), pd.Series([22, 11])).notna().all()


STAMPS = pd.Series(pd.to_datetime(["2024-01-31 15:30", None, "2023-02-28 00:00", "2020-02-29 08:00", "1999-12-31 00:00"]),
                   index=[2, 4, 6, 8, 10], name="start")


@pytest.mark.parametrize("fn, key", [("edate_m", "months"), ("edate_y", "years"), ("edate_d", "days")])
@pytest.mark.parametrize("count", [1, -1, 12, -25, 0, 3])
def test_vectorised_shifts_match_pandas_calendar_offsets(fn, key, count):
    out = getattr(T, f"trv_{fn}_fast")(E, 5, STAMPS, count)
    pd.testing.assert_series_equal(out, STAMPS + pd.DateOffset(**{key: count}))


def test_vectorised_shifts_clamp_to_month_end_and_keep_the_time():
    out = T.trv_edate_m_fast(E, 5, STAMPS, 1)
    assert out[2] == pd.Timestamp("2024-02-29 15:30") and out[4] is pd.NaT
    assert T.trv_edate_y_fast(E, 5, STAMPS, 1)[8] == pd.Timestamp("2021-02-28 08:00")


def test_vectorised_shifts_by_a_count_column_and_constants():
    counts = pd.Series([1, 2, None, -1, 0], index=STAMPS.index, dtype="Int64")
    out = T.trv_edate_m_fast(E, 5, STAMPS, counts)
    assert out.tolist()[0] == pd.Timestamp("2024-02-29 15:30") and out.isna().tolist() == [
        False, True, True, False, False]
    assert out[8] == pd.Timestamp("2020-01-29 08:00")
    const = T.trv_edate_d_fast(E, 2, "2024-02-28", 1)
    assert const.tolist() == [pd.Timestamp("2024-02-29")] * 2 and list(const.index) == [0, 1]
    today = T.trv_edate_d_fast(E, 3, T.trv_today_fast(E, 3), 0)
    assert len(today) == 3 and today[0] == pd.Timestamp(np.datetime64("today"))
    for fraction in (1.9, pd.Series([1.0, 1.9])):
        with pytest.raises(ValueError, match=r"^EDATE_D takes a whole number for 'd' \(got 1\.9\)$"):
            T.trv_edate_d_fast(E, 2, "2024-01-01", fraction)  # as each row refuses it, never truncated
    gap = T.trv_edate_d_fast(E, 2, "2024-01-01", pd.Series([1.0, nan]))  # a whole float its count, NaN missing
    assert gap[0] == pd.Timestamp("2024-01-02") and pd.isna(gap[1])


def test_vectorised_shifts_across_time_zones_and_out_of_range():
    zoned = pd.Series(pd.to_datetime(["2024-01-31 10:00", "2024-01-31 02:30"]).tz_localize("Europe/Berlin"))
    out = T.trv_edate_m_fast(E, 2, zoned, 1)
    pd.testing.assert_series_equal(out, zoned + pd.DateOffset(months=1))
    assert str(out.dtype) == "datetime64[ns, Europe/Berlin]"
    # 2024-03-31 02:30 does not exist in Berlin: each row's date-time moved by its own replace
    skipped = T.trv_edate_m_fast(E, 2, zoned, 2)
    assert skipped.tolist() == [pd.Timestamp(T.trv_edate_m(v, 2)) for v in zoned]
    with pytest.raises(pd.errors.OutOfBoundsDatetime, match="Out of bounds nanosecond timestamp"):
        T.trv_edate_y_fast(E, 1, pd.Series(pd.to_datetime(["2200-06-01"])), 100)
    with pytest.raises(pd.errors.OutOfBoundsDatetime, match="at position 0"):
        T.trv_edate_m_fast(E, 1, STAMPS, 10**12)
    with pytest.raises(TypeError, match="Argument 'm' has incorrect type"):
        T.trv_edate_m_fast(E, 1, STAMPS, "x")  # as each row refuses it


@pytest.mark.parametrize("zone", [pytest.importorskip("pytz").timezone("Europe/Berlin"),
                                  pytest.importorskip("zoneinfo").ZoneInfo("Europe/Berlin")])
@pytest.mark.parametrize("fn, start, count", [
    ("edate_m", "2000-02-26 02:30", 1),   # lands in the hour Berlin skips
    ("edate_m", "2000-09-29 02:30", 1),   # lands in the hour Berlin holds twice
    ("edate_y", "2000-03-25 02:30", 1),   # 2001-03-25 02:30 is skipped
    ("edate_d", "2000-03-25 02:30", 1),
])
def test_a_zoned_date_time_moved_per_row_is_the_time_its_column_holds(zone, fn, start, count):
    # each row's value reads as the column of it reads: its wall-clock time is the one its zone shows at its instant
    moved = getattr(T, "trv_" + fn)(pd.Timestamp(start).tz_localize(zone), count)
    held = pd.Series([moved])[0]
    assert moved == held and (moved.hour, moved.minute, moved.utcoffset()) == (held.hour, held.minute, held.utcoffset())
    assert T.trv_hour(moved) == held.hour


def test_vectorised_days():
    end = pd.Series(pd.to_datetime(["2024-03-01 00:00", "2024-01-01 12:00", None]), index=[1, 3, 5])
    start = pd.Series(pd.to_datetime(["2024-02-01", "2024-01-02", "2024-01-01"]), index=[1, 3, 5])
    out = T.trv_days_fast(E, 3, end, start)
    pd.testing.assert_series_equal(out, (end - start).dt.days.astype("Int64"))  # missing as each row's: pandas' NA
    assert out[1] == 29 and out[3] == -1 and out[5] is pd.NA
    whole = T.trv_days_fast(E, 2, end[:2], start[:2])
    assert whole.dtype == np.int64 and whole.tolist() == [29, -1]
    since = T.trv_days_fast(E, 2, T.trv_now_fast(E, 2), start[:2])
    assert since[1] > 1000
    assert len(T.trv_days_fast(E, 0, D(2024, 1, 2), D(2024, 1, 1))) == 0
    with pytest.raises(TypeError, match="unsupported operand"):
        T.trv_days_fast(E, 2, "2024-01-02", "2024-01-01")  # texts alone: refused as each row refuses them
    shuffled = start.iloc[::-1]  # same labels, other order: rows match by label
    pd.testing.assert_series_equal(T.trv_days_fast(E, 3, end, shuffled), (end - shuffled).dt.days.astype("Int64"))


FRAME = pd.DataFrame({
    "y": [2024, 2023, 2020, 1999, 2001, 2012],
    "m": [1, 11, 2, 12, 3, 8],
    "d": [31, 30, 29, 31, 15, 1],
    "k": [1, -1, 12, 2, -14, 5],
}, index=[11, 12, 14, 17, 19, 23])


def test_both_roads_agree_on_nested_date_formulas_over_a_filtered_frame():
    frame = FRAME[FRAME["y"] != 2001]

    def fast(name, *args):
        return getattr(T, f"trv_{name}_fast")(E, len(frame), *args)

    whole_days = fast("days", fast("edate_y", fast("edate_m", fast("date", frame["y"], frame["m"], frame["d"]),
                                                     frame["k"]), 1), fast("date", frame["y"], 1, 1))
    whole_week = fast("week_of_year", fast("edate_d", fast("date", frame["y"], frame["m"], frame["d"]), frame["k"]))
    rows_days, rows_week = [], []
    for r in frame.itertuples():
        shifted = T.trv_edate_y(T.trv_edate_m(T.trv_date(r.y, r.m, r.d), r.k), 1)
        rows_days.append(T.trv_days(shifted, T.trv_date(r.y, 1, 1)))
        rows_week.append(T.trv_week_of_year(T.trv_edate_d(T.trv_date(r.y, r.m, r.d), r.k)))
    assert whole_days.tolist() == rows_days
    assert whole_week.tolist() == rows_week
    assert list(whole_days.index) == list(frame.index)
