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


if __name__ == "__main__":
    main()
