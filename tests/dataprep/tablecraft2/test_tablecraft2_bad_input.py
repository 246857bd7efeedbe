"""Missing values, infinities, huge integers, empty columns and filtered frames."""
import math

import numpy as np
import pandas as pd
import pytest

T = pytest.importorskip("tarvenacore.tablecraft2", reason="tablecraft2 loads computekit, which is not built here").TableCraftC2

nan, inf = float("nan"), float("inf")


@pytest.mark.parametrize("fn, arg, outcome", [
    ("sin", pd.NA, TypeError), ("sqrt", None, TypeError), ("int", pd.NA, TypeError), ("fact", pd.NA, TypeError),
    ("trunc", inf, OverflowError), ("trunc", -inf, OverflowError), ("around", nan, ValueError),
    ("ceiling2", inf, OverflowError), ("fix", nan, ValueError), ("iseven", None, TypeError),
])
def test_per_row_refusals(fn, arg, outcome):
    with pytest.raises(outcome):
        getattr(T, "trv_" + fn)(arg)


def test_per_row_values_of_missing_and_huge_inputs():
    assert T.trv_add(pd.NA, 1) is pd.NA  # the host's operator decides
    assert T.trv_isnumber(pd.NA) is False and T.trv_n(pd.NA) is None
    assert T.trv_replace_empty_num(None, 7) == 7 and T.trv_replace_empty_num(pd.NA, 7) == 7
    big = 2 ** 200
    assert T.trv_iseven(big) and T.trv_gcd(big, 2 ** 150) == 2 ** 150 and T.trv_abs(-big) == big
    assert T.trv_power(2, 200) == big and T.trv_sum(big, 1) == big + 1 and T.trv_trunc(big) == big
    assert T.trv_base(big, 16) == "1" + "0" * 50 and T.trv_decimal("1" + "0" * 50, 16) == big
    assert T.trv_trunc(123.4, -10 ** 30) == 0
    with pytest.raises(OverflowError):
        T.trv_trunc(1.0, 400)
    assert T.trv_trunc(inf, 2) == inf and math.isnan(T.trv_trunc(nan, 2))


FILTERED = pd.Series([1.5, nan, -2.5, inf, 4.0], index=[10, 12, 14, 16, 18], name="f")


@pytest.mark.parametrize("fn, extra", [
    ("abs", ()), ("sin", ()), ("round", (0,)), ("trunc", (1,)), ("int", ()), ("floor2", ()), ("iseven", ()),
    ("isodd", ()), ("isnumber", ()), ("value", ()), ("replace_empty_num", (0,)), ("sum", (1,)), ("nansum", (1,)),
    ("log", ()), ("mod", (2,)),
])
def test_vectorised_results_keep_index_and_name(fn, extra):
    with np.errstate(all="ignore"):
        out = getattr(T, f"trv_{fn}_fast")("PANDAS", 5, FILTERED, *extra)
    assert isinstance(out, pd.Series) and out.index.equals(FILTERED.index) and out.name == "f"
    empty = getattr(T, f"trv_{fn}_fast")("PANDAS", 0, FILTERED.iloc[:0], *extra)
    assert len(empty) == 0


def test_vectorised_missing_values():
    out = T.trv_sum_fast("PANDAS", 5, FILTERED, 1)
    assert out.tolist()[2:] == [-1.5, inf, 5.0] and np.isnan(out[12])
    assert T.trv_isnumber_fast("PANDAS", 5, FILTERED).tolist() == [True, False, True, False, True]
    assert T.trv_iseven_fast("PANDAS", 5, FILTERED).tolist() == [False, False, False, False, True]
    with pytest.raises(ValueError, match="^cannot convert float NaN to integer$"):
        T.trv_int2_fast("PANDAS", 5, FILTERED)
    with pytest.raises(OverflowError, match="^cannot convert float infinity to integer$"):
        T.trv_int2_fast("PANDAS", 5, FILTERED.fillna(0))
    nullable = pd.Series([1.5, None], dtype="Float64")
    assert T.trv_isnumber_fast("PANDAS", 2, nullable).tolist() == [True, False]
    with_none = pd.Series(["1.5", None, pd.NA], dtype=object)
    assert T.trv_isnumber_fast("PANDAS", 3, with_none).tolist() == [True, False, False]
    with pytest.raises(TypeError):
        T.trv_value_fast("PANDAS", 3, with_none)  # pd.NA has no float, as in numpy's cast
    assert np.isnan(T.trv_value_fast("PANDAS", 2, with_none[:2])[1])  # None is NaN, as in numpy's cast


def test_vectorised_huge_integers():
    huge = pd.Series([2 ** 70, 3], dtype=object)
    assert T.trv_value_fast("PANDAS", 2, huge).tolist() == [float(2 ** 70), 3.0]
    assert T.trv_isnumber_fast("PANDAS", 2, huge).tolist() == [True, True]
    ints = pd.Series([2 ** 62, -7])
    assert T.trv_int2_fast("PANDAS", 2, ints).tolist() == [2 ** 62, -7]
    assert T.trv_isodd_fast("PANDAS", 2, ints).tolist() == [False, True]
    assert T.trv_trunc_fast("PANDAS", 2, pd.Series([-5.5, nan]), -10 ** 30).tolist()[0] == 0.0
