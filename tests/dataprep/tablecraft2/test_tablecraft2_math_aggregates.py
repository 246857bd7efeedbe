"""SUM, PRODUCT, SUMSQ, MEDIAN, NANSUM, NANPROD and MULTINOMIAL."""
import math
import statistics

import numpy as np
import pandas as pd
import pytest

T = pytest.importorskip("tarvenacore.tablecraft2", reason="tablecraft2 loads computekit, which is not built here").TableCraftC2

nan = float("nan")


@pytest.mark.parametrize("fn, args, expected", [
    ("sum", (1, 2, 3), 6), ("sum", (1, 2.5), 3.5), ("sum", (), 0), ("sum", tuple(range(10)), 45),
    ("product", (2, 3, 4), 24), ("product", (), 1), ("product", ("ab", 2), "abab"),
    ("sumsq", (3, 4), 25), ("sumsq", (1.5,), 2.25), ("median", (3, 1, 2), 2), ("median", (4, 1, 3, 2), 2.5),
    ("nansum", (1, nan, 2), 3), ("nanprod", (2, nan, 3), 6), ("multinomial", (2, 3), 10.0),
    ("multinomial", (1, 1), 2.0), ("multinomial", (), 1.0),
])
def test_per_row(fn, args, expected):
    got = getattr(T, "trv_" + fn)(*args)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("fn, args, error", [
    ("nansum", (1, "x"), TypeError), ("sum", (1, None), TypeError), ("sumsq", ("a",), TypeError),
    ("product", ("ab", 2.0), TypeError), ("multinomial", (2.0,), TypeError), ("multinomial", (-1,), ValueError),
    ("median", (), statistics.StatisticsError), ("median", (1, "a"), TypeError),
])
def test_per_row_errors(fn, args, error):
    with pytest.raises(error):
        getattr(T, "trv_" + fn)(*args)


def test_per_row_nan_and_keywords():
    assert math.isnan(T.trv_sum(1, nan, 2))
    with pytest.raises(TypeError, match=r"trv_sum\(\) got an unexpected keyword argument 'n'"):
        T.trv_sum(n=1)


def fast(fn, *cols, rows=3):
    return getattr(T, f"trv_{fn}_fast")("PANDAS", rows, *cols)


def test_vectorised_examples(capsys):
    a, b = pd.Series([1, 2, 3]), pd.Series([10, 20, 30])
    assert fast("sum", a, b).tolist() == [11.0, 22.0, 33.0]
    assert fast("sum", a, 10).tolist() == [11.0, 12.0, 13.0]
    out = fast("sum", 1, 2)
    assert isinstance(out, np.ndarray) and out.tolist() == [3.0, 3.0, 3.0]
    x, y = pd.Series([1, nan]), pd.Series([nan, nan])
    assert fast("nansum", x, y, rows=2).tolist() == [1.0, 0.0]
    assert fast("nanprod", x, y, rows=2).tolist() == [1.0, 1.0]
    assert np.isnan(fast("sum", x, y, rows=2)).all()
    assert fast("product", pd.Series([2, 3]), pd.Series([4, 5]), rows=2).tolist() == [8.0, 15.0]
    assert capsys.readouterr().out == ""  # nothing printed
    for fn, empty in (("sum", 0.0), ("nansum", 0.0), ("product", 1.0), ("nanprod", 1.0)):
        got = fast(fn)
        assert got == empty and type(got) is float
    with pytest.raises(ValueError):
        fast("sum", pd.Series([1.0]), "ab", rows=1)
    with pytest.raises(ValueError):
        fast("sum", pd.Series([1.0, 2.0]), pd.Series([1.0]), rows=2)


@pytest.mark.parametrize("fn", ["sum", "product", "nansum", "nanprod"])
def test_vectorised_gives_numpys_plain_array_of_the_rows(fn):
    a = pd.Series([1.0, 2.0, 3.0], index=[10, 20, 30], name="v")
    b = pd.Series([1, 1, 1], index=[10, 20, 30], name="v")
    out = fast(fn, 5, a, b)
    ref = getattr(np, {"product": "prod"}.get(fn, fn))([[5.0] * 3, a, b], axis=0, dtype="float")
    assert type(out) is np.ndarray and out.tolist() == ref.tolist()


@pytest.mark.parametrize("fn", ["sum", "product", "nansum", "nanprod"])
@pytest.mark.parametrize("kinds", [("f", "f", "f"), ("f", "i", "c"), ("b", "f", "i")])
def test_vectorised_equals_numpy_and_per_row(fn, kinds):
    rng = np.random.default_rng(len(fn))
    n = 500
    cols = []
    for kind in kinds:
        if kind == "f":
            v = rng.normal(0, 10, n)
            v[rng.random(n) < 0.1] = nan
            cols.append(pd.Series(v, index=np.arange(3, 3 + n)))
        elif kind == "i":
            cols.append(pd.Series(rng.integers(-5, 5, n), index=np.arange(3, 3 + n)))
        elif kind == "b":
            cols.append(pd.Series(rng.random(n) < 0.5, index=np.arange(3, 3 + n)))
        else:
            cols.append(2.5)
    out = fast(fn, *cols, rows=n)
    cols_for_numpy = [c if isinstance(c, pd.Series) else pd.Series([c] * n, dtype=float) for c in cols]
    ref = getattr(np, {"product": "prod"}.get(fn, fn))(cols_for_numpy, axis=0, dtype="float")
    assert type(out) is np.ndarray and np.array_equal(out, ref, equal_nan=True)
    per_row = getattr(T, "trv_" + fn)
    for i in range(0, n, 37):
        row = [float(c.iloc[i]) if isinstance(c, pd.Series) else c for c in cols]
        assert per_row(*row) == pytest.approx(out[i], nan_ok=True, rel=1e-12)


def test_vectorised_other_column_kinds_take_numpy():
    # a missing value of pandas' nullable storage is no NaN to skip: its row is missing, as each row gives it
    nullable = pd.Series([1, None, 3], dtype="Int64")
    out = fast("nansum", nullable, 1.0)
    assert out.tolist() == [2.0, pd.NA, 4.0]
