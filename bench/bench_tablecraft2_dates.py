"""tablecraft2 date and logic formulas against the natural pandas / numpy way.

Vectorised forms on 1e6 rows with 10% missing values, over a filtered frame
(index not 0..n-1). Prints our time, the reference time and the ratio (below
1.0 means ours is faster). Not a test: figures vary with the machine.
"""
from __future__ import annotations

import sys
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from benchutil import best_pair  # noqa: E402
from tarvenacore.tablecraft2 import TableCraftC2 as T  # noqa: E402

N = 1_000_000
E = "PANDAS"
rng = np.random.default_rng(0)
INDEX = np.arange(N) * 2


def missing(values):
    s = pd.Series(values, index=INDEX)
    s[rng.random(N) < 0.1] = None
    return s


years = missing(rng.integers(1700, 2250, N).astype(float))
months = missing(rng.integers(1, 13, N).astype(float))
days = missing(rng.integers(1, 29, N).astype(float))
stamps = missing(pd.to_datetime(rng.integers(-2 * 10**18, 2 * 10**18, N)).values)
starts = missing(pd.to_datetime(rng.integers(-2 * 10**18, 2 * 10**18, N)).values)
full_stamps = stamps.fillna(pd.Timestamp("2000-01-01"))
b1, b2, b3 = (pd.Series(rng.random(N) < 0.5, index=INDEX) for _ in range(3))
numbers = missing(rng.normal(0, 100, N))


def row(label, ours, ref):
    t_ours, t_ref = best_pair(ours, ref, number=3)
    print(f"{label:<40} {t_ours * 1e3:9.2f} ms {t_ref * 1e3:9.2f} ms   ratio {t_ours / t_ref:5.2f}")


def main():
    print(f"vectorised forms, {N:,} rows, 10% missing (ours vs the natural expression)")
    frame = pd.DataFrame({"year": years, "month": months, "day": days})
    row("DATE(y, m, d) / to_datetime(frame)", lambda: T.trv_date_fast(E, N, years, months, days),
        lambda: pd.to_datetime(frame))
    row("EDATE_M(dt, 3) / + DateOffset(months=3)", lambda: T.trv_edate_m_fast(E, N, stamps, 3),
        lambda: stamps + pd.DateOffset(months=3))
    row("EDATE_Y(dt, 2) / + DateOffset(years=2)", lambda: T.trv_edate_y_fast(E, N, stamps, 2),
        lambda: stamps + pd.DateOffset(years=2))
    row("DAYS(end, start) / (end - start).dt.days", lambda: T.trv_days_fast(E, N, stamps, starts),
        lambda: (stamps - starts).dt.days)
    row("WEEK_OF_YEAR / .dt.isocalendar().week", lambda: T.trv_week_of_year_fast(E, N, full_stamps),
        lambda: full_stamps.dt.isocalendar().week.astype(int))
    row("MILLISECOND / .dt.microsecond // 1000", lambda: T.trv_millisecond_fast(E, N, stamps),
        lambda: stamps.dt.microsecond // 1000)
    row("XOR(a, b, c) / logical_xor chain", lambda: T.trv_xor_fast(E, N, b1, b2, b3),
        lambda: np.logical_xor(np.logical_xor(b1, b2), b3))
    row("IFNA(col, 0) / col.fillna(0)", lambda: T.trv_ifna_fast(E, N, numbers, 0), lambda: numbers.fillna(0))


def every_form(n=300_000):
    """Each vectorised LOGIC and DATETIME form against the numpy / pandas expression its steps name, at a
    size where the fixed cost of a call still shows."""
    print(f"\nevery vectorised LOGIC and DATETIME form, {n:,} rows (ours vs the expression of its steps; "
          "at most 1.1 wanted)")
    x, y, z = b1.iloc[:n], b2.iloc[:n], b3.iloc[:n]
    num, t, s = numbers.iloc[:n], stamps.iloc[:n], starts.iloc[:n]
    full = full_stamps.iloc[:n]
    yy, mm, dd = years.iloc[:n], months.iloc[:n], days.iloc[:n]
    whole = num.fillna(0).round()
    frame = pd.DataFrame({"year": yy, "month": mm, "day": dd})
    table = {
        "if": ((x, num, 0), lambda: np.where(x, num, 0)),
        "and": ((x, y, z), lambda: np.logical_and(np.logical_and(x, y), z)),
        "or": ((x, y, z), lambda: np.logical_or(np.logical_or(x, y), z)),
        "xor": ((x, y, z), lambda: np.logical_xor(np.logical_xor(x, y), z)),
        "xor ": ((x, y), lambda: np.logical_xor(x, y)),
        "not": ((x,), lambda: np.logical_not(x)),
        "ifna": ((num, 0), lambda: num.fillna(0)),
        "is_nth_element": ((whole, 3), lambda: whole % 3 == 0),
        "is_equal": ((num, 0), lambda: num == 0), "is_unequal": ((num, 0), lambda: num != 0),
        "is_lt_or_eq": ((num, 0), lambda: num <= 0), "is_gt_or_eq": ((num, 0), lambda: num >= 0),
        "is_greater_than": ((num, 0), lambda: num > 0), "is_less_than": ((num, 0), lambda: num < 0),
        "year": ((t,), lambda: t.dt.year), "month": ((t,), lambda: t.dt.month), "day": ((t,), lambda: t.dt.day),
        "days_in_month": ((t,), lambda: t.dt.daysinmonth), "day_of_year": ((t,), lambda: t.dt.dayofyear),
        "day_of_week": ((t,), lambda: t.dt.dayofweek), "hour": ((t,), lambda: t.dt.hour),
        "minute": ((t,), lambda: t.dt.minute), "second": ((t,), lambda: t.dt.second),
        "is_leap_year": ((t,), lambda: t.dt.is_leap_year),
        "week_of_year": ((full,), lambda: full.dt.isocalendar().week.astype(int)),
        "month_name": ((t,), lambda: t.dt.month_name()), "day_name": ((t,), lambda: t.dt.day_name()),
        "millisecond": ((t,), lambda: t.dt.microsecond // 1000),
        "date": ((yy, mm, dd), lambda: pd.to_datetime(frame)),
        "edate_m": ((t, 3), lambda: t + pd.DateOffset(months=3)),
        "edate_y": ((t, 2), lambda: t + pd.DateOffset(years=2)),
        "edate_d": ((t, 2), lambda: t + pd.Timedelta(days=2)),
        "days": ((t, s), lambda: (t - s).dt.days),
    }
    worst = 0.0
    for name, (args, ref) in table.items():
        fn = getattr(T, f"trv_{name.strip()}_fast")
        t_ours, t_ref = best_pair(lambda: fn(E, n, *args), ref, repeat=7, number=5)
        ratio = t_ours / t_ref
        worst = max(worst, ratio)
        label = name.upper() + (" (two)" if name.endswith(" ") else "")
        print(f"{label:<20} {t_ours * 1e3:9.3f} ms {t_ref * 1e3:9.3f} ms   ratio {ratio:5.2f}"
              f"{'   over 1.1' if ratio > 1.1 else ''}")
    print(f"highest ratio {worst:.2f}")


if __name__ == "__main__":
    if sys.argv[1:] == ["--forms"]:
        every_form()
    else:
        main()
        every_form()
