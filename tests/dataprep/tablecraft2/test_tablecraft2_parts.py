"""Work over a large column done in parts on helper threads gives the values one pass gives: a shift of date-times by
calendar months with its first failing row, and the search for the first object that is no text. Marked `threaded`:
the sanitizer runs repeat them. (The float functions take no helper threads: they are numpy's loops;
test_tablecraft2_math_elementwise.py checks them on a column of 300,007 rows.)"""
from __future__ import annotations

import datetime
import decimal
import math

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


# ---- the math, text and date forms' own examples ----------------------------------------------------------------
# name, arguments, value on both roads (per row with the values; vectorised with the first argument a column of one
# value); a value given per road as (per row, vectorised)
AFTER_DOMAIN_RULE = "a row outside the function's domain gets numpy's NaN / inf on every road (built beside this)"
EXAMPLES = [
    ("SIN", (0,), 0.0), ("COS", (0,), 1.0), ("SIN", (1,), 0.8414709848078965),
    ("ACOT", (0,), 1.5707963267948966), ("ACOT", (-1,), 2.356194490192345),
    ("DEGREES", (math.pi,), 180.0), ("RADIANS", (180,), 3.141592653589793),
    ("TANH", (1000,), 1.0), ("ARCCOSH", (1,), 0.0), ("ARCSINH", (0,), 0.0),
    ("LOG", (8, 2), 3.0), ("LOG2", (8,), 3.0), ("LOG", (100,), 2.0), ("LN", (1,), 0.0), ("EXP", (0,), 1.0),
    ("SQRT", (4,), 2.0), ("SQUARE", (3,), 9), ("ABS", (-2.5,), 2.5), ("CBRT", (-8,), -2.0),
    ("GCD", (12, 18), 6), ("GCD", (-12, 18), 6), ("LCM", (4, 6), 12), ("LCM", (-4, 6), 12),
    ("HYPOT", (3, 4), 5.0), ("QUOTIENT", (-7, 2), -4), ("MOD", (-7, 2), 1), ("QUOTIENT", (7, -2), -4),
    ("MOD", (7, -2), -1),
    # a whole float where an integer is taken is that integer (the Part's per-row form refuses these)
    ("GCD", (12.0, 18), 6), ("FACT", (5.0,), 120.0), ("ISEVEN", (4.0,), True), ("DATE", (2024.0, 1, 1), "2024-01-01"),
    ("PROPER", ("hello WORLD",), "Hello world"), ("TITLE", ("hello WORLD",), "Hello World"),
    ("TITLE", ("they're 3rd",), "They'Re 3Rd"), ("PROPER", ("they're 3rd",), "They're 3rd"),
    ("UPPER", ("straße",), "STRASSE"), ("CASEFOLD", ("straße",), "strasse"), ("LOWER", ("straße",), "straße"),
    ("UPPER", ("\u01c6",), "\u01c4"), ("TITLE", ("\u01c6",), "\u01c5"), ("SWAPCASE", ("\u01c5",), "\u01c5"),
    ("LEFT", ("abc",), "a"), ("FIND", ("b", "abc"), 2), ("FIND2", ("b", "abc"), 1),
    ("DAY_OF_WEEK", (pd.Timestamp("2024-01-01"),), 0), ("DAYS", (pd.Timestamp("2024-03-01"), pd.Timestamp("2024-02-01")), 29),
    ("EDATE_M", (pd.Timestamp("2024-01-31"), 1), "2024-02-29"),
    pytest.param("ASIN", (2,), math.nan, marks=pytest.mark.skip(reason=AFTER_DOMAIN_RULE)),
    pytest.param("LN", (0,), -math.inf, marks=pytest.mark.skip(reason=AFTER_DOMAIN_RULE)),
    pytest.param("SQRT", (-1,), math.nan, marks=pytest.mark.skip(reason=AFTER_DOMAIN_RULE)),
    pytest.param("ARCTANH", (1,), math.inf, marks=pytest.mark.skip(reason=AFTER_DOMAIN_RULE)),
]


def same(got, want):
    if isinstance(want, str) and isinstance(got, (pd.Timestamp, datetime.datetime)):
        return pd.Timestamp(got) == pd.Timestamp(want)
    if isinstance(want, float) and math.isnan(want):
        return isinstance(got, float) and math.isnan(got)
    return got == want and type(got) is not bool or got is want


@pytest.mark.parametrize("name, args, want", EXAMPLES)
def test_the_forms_own_examples(name, args, want):
    per_row = getattr(T, "trv_" + name.lower())(*args)
    assert same(per_row, want), per_row
    fast = getattr(T, "trv_" + name.lower() + "_fast", None)
    if fast is not None:
        out = fast(E, 1, pd.Series([args[0]]), *args[1:])
        assert same(out.tolist()[0] if isinstance(out, pd.Series) else np.asarray(out).tolist()[0]
                    if np.ndim(out) else np.asarray(out).item(), want), out


@pytest.mark.parametrize("col, dtype", [(pd.Series(["ab", None], dtype=object), "object"),
                                        (pd.Series(["ab", None], dtype="string"), "string"), ("ab", "string")])
def test_the_text_accessors_own_result_types(col, dtype):
    """A constant or a column of pandas' texts gives pandas' "string" column; a column of objects an object one."""
    for form in (T.trv_upper_fast, T.trv_lower_fast, T.trv_title_fast, T.trv_trim_fast):
        out = form(E, 2, col)
        assert str(out.dtype) == dtype, form.__name__
        if not isinstance(col, pd.Series):
            assert out.tolist() == [getattr(str(col), form.__name__[4:-5].replace("trim", "strip"))()] * 2
