"""DATETIME parts: per row (with the parse fallback) and vectorised."""
import calendar
import datetime as dt

import numpy as np
import pandas as pd
import pytest

pa = pytest.importorskip("pyarrow")

T = pytest.importorskip("tarvenacore.tablecraft2", reason="tablecraft2 loads computekit, which is not built here").TableCraftC2

STAMP = pd.Timestamp("2024-03-05 14:07:09.123456")
# DAYS_IN_MONTH of a March date is 31; MILLISECOND is microsecond // 1000.
PARTS = {"year": 2024, "month": 3, "day": 5, "days_in_month": 31, "day_of_year": 65, "day_of_week": 1,
         "week_of_year": 10, "hour": 14, "minute": 7, "second": 9, "is_leap_year": True, "month_name": "March",
         "day_name": "Tuesday", "millisecond": 123}


@pytest.mark.parametrize("part", sorted(PARTS))
def test_per_row_parts_of_a_timestamp_a_datetime_and_a_text(part):
    fn = getattr(T, "trv_" + part)
    expected = PARTS[part]
    for value in (STAMP, STAMP.to_pydatetime()):
        out = fn(value)
        assert out == expected and type(out) is type(expected)
    parsed = fn("2024-03-05 14:07:09")
    assert parsed == (0 if part == "millisecond" else expected)


@pytest.mark.parametrize("fn, value, expected", [
    ("week_of_year", dt.datetime(2021, 1, 1), 53), ("week_of_year", dt.datetime(2024, 12, 30), 1),
    ("day_of_year", dt.datetime(2024, 12, 31), 366), ("days_in_month", dt.datetime(2024, 2, 3), 29),
    ("days_in_month", dt.datetime(2023, 2, 3), 28), ("days_in_month", dt.datetime(1900, 2, 3), 28),
    ("is_leap_year", dt.datetime(2000, 5, 1), True), ("is_leap_year", dt.datetime(1900, 5, 1), False),
    ("millisecond", dt.datetime(2024, 1, 1, 12, 0, 0, 500000), 500), ("millisecond", "12:00:00.999", 999),
])
def test_per_row_part_values(fn, value, expected):
    assert getattr(T, "trv_" + fn)(value) == expected


@pytest.mark.parametrize("value", [5, True])
def test_per_row_values_that_are_no_date_fail_with_the_parsers_error(value):
    with pytest.raises(TypeError, match="Parser must be a string or character stream"):
        T.trv_year(value)
    with pytest.raises(TypeError, match="Parser must be a string or character stream, not date"):
        T.trv_hour(dt.date(2024, 1, 1))  # a calendar date has no time of day


# every part the catalogue reads from one date-time
DATE_PARTS = sorted(r[1] for r in T.arr_fn if [p[1] for p in r[6]] == ["DateTime"])


@pytest.mark.parametrize("name", DATE_PARTS)
def test_a_missing_date_has_a_missing_part_on_both_forms(name):
    # a gap of an object column (None, NaN, pandas' NA, NaT) is missing, never a text to parse; a malformed
    # date stays refused
    form = "trv_" + name.lower()
    for gap in (None, float("nan"), pd.NA, pd.NaT):
        assert getattr(T, form)(gap) is pd.NA
    gaps = pd.Series([None, float("nan"), pd.NaT, STAMP.to_pydatetime()], dtype=object)
    for held in (gaps, gaps.iloc[:3]):
        out = getattr(T, form + "_fast")("PANDAS", len(held), held)
        assert out.isna().tolist() == [True, True, True, False][:len(held)]
        if len(held) == 4:
            assert out.iloc[3] == PARTS[name.lower()]
    with pytest.raises(ValueError):
        getattr(T, form)("2023-02-30")
    with pytest.raises(ValueError):
        getattr(T, form + "_fast")("PANDAS", 2, pd.Series([None, "2023-02-30"], dtype=object))


def test_per_row_failure_carries_the_dropped_error_as_context():
    with pytest.raises(TypeError) as info:
        T.trv_month(5)
    assert isinstance(info.value.__context__, AttributeError)
    with pytest.raises(ValueError):
        T.trv_day("2023-02-30")


class Odd:
    def __init__(self, year):
        self.year = year


def test_per_row_result_checks():
    assert T.trv_is_leap_year(Odd(float("nan"))) is False  # no check: calendar's answer returned
    assert T.trv_year(Odd(None)) is None                   # None passes the check
    with pytest.raises(TypeError, match="Parser must be a string"):
        T.trv_year(Odd(float("nan")))                      # "Expected int, got float", then the parser
    with pytest.raises(TypeError) as info:
        T.trv_year(Odd(True))
    assert str(info.value.__context__) == "Expected int, got bool"
    with pytest.raises(TypeError, match="Parser must be a string"):
        T.trv_days_in_month(Odd(None))


def test_per_row_imports_before_looking_at_the_value(run_py):
    out = run_py(
        "import sys, datetime\n"
        "from tarvenacore.tablecraft2 import TableCraftC2 as T\n"
        "sys.modules['dateutil.parser'] = None\n"
        "try:\n    T.trv_year(datetime.datetime(2024, 1, 1))\nexcept ImportError:\n    print('import error')\n"
    )
    assert "import error" in out.stdout


FAST_PARTS = ["year", "month", "day", "days_in_month", "day_of_year", "day_of_week", "week_of_year", "hour",
              "minute", "second", "is_leap_year", "month_name", "day_name", "millisecond"]
REFERENCE = {
    "year": lambda d: d.year, "month": lambda d: d.month, "day": lambda d: d.day,
    "days_in_month": lambda d: d.daysinmonth, "day_of_year": lambda d: d.dayofyear,
    "day_of_week": lambda d: d.dayofweek, "week_of_year": lambda d: d.isocalendar().week.astype(int),
    "hour": lambda d: d.hour, "minute": lambda d: d.minute, "second": lambda d: d.second,
    "is_leap_year": lambda d: d.is_leap_year, "month_name": lambda d: d.month_name(),
    "day_name": lambda d: d.day_name(), "millisecond": lambda d: d.microsecond // 1000,
}

rng = np.random.default_rng(7)
RANDOM = pd.Series(pd.to_datetime(rng.integers(-4 * 10**18, 4 * 10**18, 3000)), index=np.arange(3000) * 3, name="t")
WITH_NAT = RANDOM.where(rng.random(3000) > 0.1)


@pytest.mark.parametrize("part", FAST_PARTS)
def test_vectorised_parts_keep_pandas_results_and_dtypes(part):
    fn = getattr(T, f"trv_{part}_fast")
    pd.testing.assert_series_equal(fn("PANDAS", 3000, RANDOM), REFERENCE[part](RANDOM.dt))
    # a missing date's part is pandas' missing value, as each row gives it: numbers nullable integers, names
    # objects, the leap year a nullable flag (pandas' accessor gives NaN, which compares as a number, and False)
    want = REFERENCE[part](WITH_NAT.dt) if part != "week_of_year" else WITH_NAT.dt.isocalendar().week
    want = want.astype({"month_name": "object", "day_name": "object", "is_leap_year": "boolean"}.get(part, "Int64"))
    want = want.mask(WITH_NAT.isna(), pd.NA)
    pd.testing.assert_series_equal(fn("PANDAS", 3000, WITH_NAT), want, check_names=part != "week_of_year")
    assert [T.trv_year(v) for v in WITH_NAT.iloc[:20]] == [v.year if v is not pd.NaT else pd.NA for v in WITH_NAT.iloc[:20]]


def test_vectorised_parts_of_the_documented_dates():
    col = pd.Series(pd.to_datetime(["2024-02-29 13:45:30.123456"]))
    got = {p: getattr(T, f"trv_{p}_fast")("PANDAS", 1, col)[0] for p in FAST_PARTS}
    assert got == {"year": 2024, "month": 2, "day": 29, "days_in_month": 29, "day_of_year": 60, "day_of_week": 3,
                   "week_of_year": 9, "hour": 13, "minute": 45, "second": 30, "is_leap_year": True,
                   "month_name": "February", "day_name": "Thursday", "millisecond": 123}
    days = pd.Series(pd.to_datetime(["2021-01-01", "2023-01-01", "2024-12-30", "2000-02-01", "2100-02-01"]))
    assert T.trv_week_of_year_fast("PANDAS", 5, days).tolist() == [53, 52, 1, 5, 5]
    assert T.trv_day_of_week_fast("PANDAS", 5, days).tolist()[1:3] == [6, 0]
    assert T.trv_is_leap_year_fast("PANDAS", 5, days).tolist()[3:] == [True, False]
    assert T.trv_days_in_month_fast("PANDAS", 5, days).tolist()[3:] == [29, 28]


def test_vectorised_parts_of_constants_texts_and_time_zones():
    out = T.trv_year_fast("PANDAS", 3, "2024-05-06")
    assert out.tolist() == [2024] * 3 and list(out.index) == [0, 1, 2]
    assert len(T.trv_month_fast("PANDAS", 0, "2024-05-06")) == 0
    texts = pd.Series(["2024-05-06 07:08:09", "1 May 2020 10:00"], index=[5, 9])
    assert T.trv_hour_fast("PANDAS", 2, texts).tolist() == [7, 10]
    # a gap is missing, as each row gives it
    assert T.trv_hour_fast("PANDAS", 2, texts.where(texts.index == 5, None)).isna().tolist() == [False, True]
    zoned = pd.Series(pd.to_datetime(["2024-03-31 01:30"]).tz_localize("UTC").tz_convert("Europe/Berlin"))
    assert T.trv_hour_fast("PANDAS", 1, zoned).tolist() == [3]  # wall-clock time of the zone
    assert T.trv_millisecond_fast("PANDAS", 1, zoned).tolist() == [0]
    weeks = T.trv_week_of_year_fast("PANDAS", 20, WITH_NAT.iloc[:20])  # a missing date's week is missing
    assert weeks.isna().tolist() == WITH_NAT.iloc[:20].isna().tolist() and weeks.isna().any() and weeks.dtype == "Int64"
    with pytest.raises(Exception):
        T.trv_year_fast("PANDAS", 1, "not a date")


def test_per_row_and_vectorised_parts_agree_on_a_filtered_frame():
    frame = pd.DataFrame({"t": RANDOM}).iloc[::7]
    frame = frame[frame["t"].dt.month != 2]
    for part in FAST_PARTS:
        rows = [getattr(T, "trv_" + part)(v) for v in frame["t"]]
        whole = getattr(T, f"trv_{part}_fast")("PANDAS", len(frame), frame["t"]).tolist()
        assert rows == whole, part
    assert calendar.monthrange(2024, 2)[1] == 29


@pytest.mark.parametrize("col", [
    pd.Series([dt.datetime(2020, 1, 1), dt.datetime(3000, 1, 1)], dtype=object),
    pd.Series(["2020-01-01", "3000-01-01"]),
    pd.Series([dt.datetime(2020, 1, 1), dt.datetime(3000, 1, 1)], dtype="datetime64[us]"),
    pd.Series([dt.datetime(2020, 1, 1), dt.datetime(3000, 1, 1)], dtype=pd.ArrowDtype(pa.timestamp("us"))),
])
@pytest.mark.parametrize("name", ["year", "month", "day", "hour"])
def test_a_date_pandas_cannot_hold_in_nanoseconds_gives_each_rows_value(col, name):
    # never NaN, never a refusal: what each row reads of its cell
    got = getattr(T, "trv_%s_fast" % name)("PANDAS", 2, col).tolist()
    assert got == [getattr(T, "trv_" + name)(v) for v in col.tolist()] == [getattr(d, name) for d in (
        dt.datetime(2020, 1, 1), dt.datetime(3000, 1, 1))]


PARTS_2024_05_06 = {"year": 2024, "month": 5, "day": 6, "days_in_month": 31, "day_of_year": 127, "day_of_week": 0,
                    "week_of_year": 19, "hour": 0, "minute": 0, "second": 0, "is_leap_year": True,
                    "month_name": "May", "day_name": "Monday", "millisecond": 0}


@pytest.mark.parametrize("values", [
    [dt.datetime(2024, 5, 6), dt.datetime(1200, 1, 1)],
    [dt.date(2024, 5, 6), dt.date(3000, 1, 1)],
    [dt.datetime(2024, 5, 6), None, dt.datetime(9999, 12, 31)],
])
@pytest.mark.parametrize("part", sorted(PARTS))
def test_a_filtered_object_column_with_a_date_pandas_cannot_hold_gives_each_rows_value(values, part):
    col = pd.Series(values, dtype=object, index=range(10, 10 + 3 * len(values), 3))  # labels not 0..n-1
    fast, row = getattr(T, "trv_%s_fast" % part), getattr(T, "trv_" + part)
    try:
        want = [row(v) for v in values]
    except TypeError:  # each row refuses None, and a time of day of a calendar date
        with pytest.raises(TypeError, match="Parser must be a string"):
            fast("PANDAS", len(col), col)
    else:
        out = fast("PANDAS", len(col), col)
        assert out.index.equals(col.index) and out.tolist() == want
        assert want[0] == PARTS_2024_05_06[part]


def test_days_between_dates_more_than_292_years_apart():
    end = pd.Series([dt.datetime(2200, 1, 1), dt.datetime(1800, 1, 1, 12)], dtype=object)
    start = pd.Series([dt.datetime(1800, 1, 1), dt.datetime(2200, 1, 1)], dtype=object)
    assert T.trv_days_fast("PANDAS", 2, end, start).tolist() == [
        T.trv_days(e, s) for e, s in zip(end.tolist(), start.tolist())] == [146097, -146097]
