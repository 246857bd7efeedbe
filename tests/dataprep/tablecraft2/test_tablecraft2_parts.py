"""Work over a large column done in parts on helper threads gives the values one pass gives: a shift of date-times by
calendar months with its first failing row, and the search for the first object that is no text. Marked `threaded`:
the sanitizer runs repeat them. (The float functions take no helper threads: they are numpy's loops;
test_tablecraft2_math_elementwise.py checks them on a column of 300,007 rows.)"""
from __future__ import annotations

import decimal

import numpy as np
import pandas as pd
import pytest

from tarvenacore.tablecraft2 import TableCraftC2 as T

E = "PANDAS"
ROWS = 300_007  # several parts on any machine with more than one core, the last one short


@pytest.mark.threaded
@pytest.mark.parametrize("bad", [None, 5, ROWS // 2, ROWS - 1])
def test_a_calendar_shift_in_parts_reports_the_first_row_it_cannot_move(bad):
    stamps = pd.Series(pd.date_range("2000-01-31", periods=ROWS, freq="min"))
    counts = pd.Series(np.arange(ROWS) % 25 - 12)
    if bad is not None:
        counts.iloc[bad:] = 10**6  # every row from `bad` on leaves the range of date-times
    if bad is None:
        out = T.trv_edate_m_fast(E, ROWS, stamps, counts)
        sample = list(range(0, ROWS, 9973)) + [ROWS - 1]
        assert [out.iloc[i] for i in sample] == [stamps.iloc[i] + pd.DateOffset(months=int(counts.iloc[i]))
                                                 for i in sample]
    else:
        with pytest.raises(pd.errors.OutOfBoundsDatetime, match=f"at position {bad}$"):
            T.trv_edate_m_fast(E, ROWS, stamps, counts)


@pytest.mark.threaded
@pytest.mark.parametrize("at", [0, 131_071, 262_144, ROWS - 1])
def test_the_first_object_that_is_no_text_is_found_in_any_part(at):
    cells = np.array(["ab"] * ROWS, dtype=object)
    cells[at] = decimal.Decimal("NaN")
    out = T._guard_add(pd.Series(cells), "!")
    assert out.iloc[at] is pd.NA
    assert out.drop(index=at).eq("ab!").all()
