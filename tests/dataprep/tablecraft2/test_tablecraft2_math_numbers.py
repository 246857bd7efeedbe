"""Number tests and conversions, constants, random numbers and index columns."""
import math
import random

import numpy as np
import pandas as pd
import pytest

T = pytest.importorskip("tarvenacore.tablecraft2", reason="tablecraft2 loads computekit, which is not built here").TableCraftC2

nan = float("nan")


@pytest.mark.parametrize("x, expected", [
    ("1,234.5", True), ("-1.5e-3", True), ("1E5", True), ("1-2", True), ("1.2.3", True), ("--5", True),
    ("+5", False), (" 5", False), ("1 000", False), ("12a", False), ("e", False), ("-", False), ("", False),
    (-3, True), (12.5, True), (1e-05, True), (1e15, True), (1e16, False), (True, False), (None, False),
    (nan, False), ("\u00b2", True),
])
def test_isnumber_per_row(x, expected):
    assert T.trv_isnumber(x) is expected


def test_isnumber_vectorised_matches_the_rule():
    values = [1e16, 1e15, 12.5, -0.0, nan, np.inf, 1e-5, -3.0, 123456789012345678.0]
    col = pd.Series(values, index=range(5, 14), name="x")
    out = T.trv_isnumber_fast("PANDAS", 9, col)
    numpy_way = np.char.array(col).replace(b",", b"").replace(b".", b"").replace(b"-", b"").replace(
        b"E", b"").replace(b"e", b"").isdigit()
    assert out.tolist() == numpy_way.tolist() == [T.trv_isnumber(v) for v in values]
    assert type(out) is np.ndarray  # numpy's character array test: no labels
    mixed = pd.Series(["1,234.5", "+5", None, 12.5, "12a", True])
    assert T.trv_isnumber_fast("PANDAS", 6, mixed).tolist() == [T.trv_isnumber(v) for v in mixed]
    assert T.trv_isnumber_fast("PANDAS", 3, pd.Series([-3, 0, 7])).all()
    assert not T.trv_isnumber_fast("PANDAS", 2, pd.Series([True, False])).any()
    assert T.trv_isnumber_fast("PANDAS", 1, pd.Series([1, None], dtype="Int64")).tolist() == [True, False]


@pytest.mark.parametrize("x", ["12", "1,2.5", "12a", "", b"12", np.str_("1.5"), 12, 1e16, None])
def test_isnumber_vectorised_gives_one_value_for_a_constant(x):
    out = T.trv_isnumber_fast("PANDAS", 3, x)
    assert np.ndim(out) == 0 and bool(out) is T.trv_isnumber(x)
    frame = pd.DataFrame({"a": [1.0, 2.0, 3.0]}, index=[4, 6, 8])
    frame["r"] = out  # spread to every row, as any other constant result
    assert frame["r"].tolist() == [T.trv_isnumber(x)] * 3


def test_iseven_isodd():
    assert T.trv_iseven(4) and T.trv_isodd(3) and T.trv_iseven(0)
    assert not T.trv_iseven(-3) and T.trv_isodd(-3)
    with pytest.raises(TypeError, match="^Argument 'n' has incorrect type"):
        T.trv_iseven(True)
    assert T.trv_iseven(np.int64(4)) is True  # numpy's integer: the integer it holds
    # a whole float is its integer, NaN missing; a column holding a fraction is refused as each of its rows is
    assert T.trv_iseven(4.0) is True and T.trv_iseven(nan) is pd.NA and T.trv_iseven(None) is pd.NA
    col = pd.Series([4.0, 2.5, -2.5, nan, -3.0], index=[9, 8, 7, 6, 5], name="k")
    for fast, name in ((T.trv_iseven_fast, "ISEVEN"), (T.trv_isodd_fast, "ISODD")):
        with pytest.raises(ValueError, match=rf"^{name} takes a whole number for 'n' \(got 2\.5\)$"):
            fast("PANDAS", 5, col)
    ints = pd.Series([-3, -2, 0, 7], index=[9, 8, 7, 6], name="k")
    pd.testing.assert_series_equal(T.trv_iseven_fast("PANDAS", 4, ints), ints % 2 == 0)
    assert T.trv_iseven_fast("PANDAS", 1, 4) is True
    nullable = pd.Series([1, None], dtype="Int64")
    pd.testing.assert_series_equal(T.trv_isodd_fast("PANDAS", 2, nullable), nullable % 2 != 0)


@pytest.mark.parametrize("x, expected", [
    (True, 1), (False, 0), (3.0, 3), ("3.0", 3), (2.5, 2.5), ("2.5", 2.5), (-3.7, -3.7), (" 7 ", 7),
    ("1900-01-01 00:00:00", 2), ("1900-03-01 00:00:00", 61), ("1900-01-02 00:00:00", 3), ("1900-01-02 23:59:59", 3),
    ("1899-12-31 12:00:00", 1), ("2024-01-01", None), ("abc", None), ("1,000", None), ("inf", None), (None, None),
    (nan, None), (pd.Timestamp("2024-01-01"), None),
])
def test_n(x, expected):
    got = T.trv_n(x)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("t, expected", [(" 2.5 ", 2.5), ("1e3", 1000.0), ("1_000", 1000.0), ("-0", -0.0)])
def test_value_and_float(t, expected):
    assert T.trv_value(t) == expected and T.trv_float(t) == expected
    assert math.isnan(T.trv_value("nan"))
    for bad in ("1,000", ""):
        with pytest.raises(ValueError):
            T.trv_float(bad)
    with pytest.raises(TypeError, match="^Argument 't' has incorrect type"):
        T.trv_value(5)


def test_value_vectorised():
    col = pd.Series(["1", "2.5", " 3 ", "1_000", "nan", "-inf", "1e400", "+7", None, ".5"], index=range(20, 30))
    out = T.trv_value_fast("PANDAS", 10, col)
    ref = col.to_numpy().astype(float)
    assert type(out) is np.ndarray and np.array_equal(out, ref, equal_nan=True)
    assert out.tolist()[:2] == [T.trv_value("1"), T.trv_value("2.5")]
    # numbers are no texts: refused as each row's form refuses them
    with pytest.raises(TypeError, match="^Argument 't' has incorrect type"):
        T.trv_float_fast("PANDAS", 3, pd.Series([1, 2, 3]))
    with pytest.raises(ValueError, match="could not convert string to float: 'x'"):
        T.trv_value_fast("PANDAS", 1, pd.Series(["x"]))
    rng = np.random.default_rng(3)
    texts = [repr(float(v)) for v in rng.normal(0, 1e6, 2000)] + [f"{v:.3e}" for v in rng.normal(0, 1e-3, 2000)]
    assert T.trv_value_fast("PANDAS", 4000, pd.Series(texts)).tolist() == [float(t) for t in texts]


@pytest.mark.parametrize("args, expected", [
    (("FF", 16), 255), (("ff", 16), 255), (("0x1F", 16), 31), ((" 101 ", 2), 5), (("z", 36), 35),
])
def test_decimal(args, expected):
    assert T.trv_decimal(*args) == expected


def test_decimal_and_base_errors():
    for args in (("2", 2), ("12", 1), ("101", 2.5)):
        with pytest.raises(ValueError):
            T.trv_decimal(*args)
    for args in ((101, 2), ("101", True)):
        with pytest.raises(TypeError):
            T.trv_decimal(*args)
    with pytest.raises(NotImplementedError, match=r"^Only binary and hex \(2 and 16\) radix is supported$"):
        T.trv_base(10, 8)
    for args in ((10, 2, 4), (10, 8, 4)):
        with pytest.raises(NotImplementedError, match="^min_length is not supported$"):
            T.trv_base(*args)
    for args in (("10", 2), (True, 2)):
        with pytest.raises(TypeError):
            T.trv_base(*args)
    assert T.trv_base(10.0, 2) == T.trv_base(10, 2)  # a whole float is its integer


@pytest.mark.parametrize("args, expected", [
    ((10, 2), "1010"), ((255, 16), "FF"), ((0, 2), "0"), ((0, 16), "0"), ((-5, 2), "-101"), ((-255, 16), "-FF"),
    ((10, 2, None), "1010"),
])
def test_base(args, expected):
    assert T.trv_base(*args) == expected


def test_replace_empty_num():
    assert T.trv_replace_empty_num(None, 0) == 0 and T.trv_replace_empty_num(5, 0) == 5
    # one meaning on both roads: None and NaN are empty, the empty text and zero are values
    values = [None, nan, pd.NA, "", 0, np.inf]
    assert [T.trv_replace_empty_num(v, 7) for v in values] == [7, 7, 7, "", 0, np.inf]
    assert T.trv_replace_empty_num_fast("PANDAS", 6, pd.Series(values, dtype=object), 7).tolist() == [
        7, 7, 7, "", 0, np.inf]
    col = pd.Series([1.0, nan, np.inf, -np.inf], index=[3, 4, 5, 6], name="r")
    out = T.trv_replace_empty_num_fast("PANDAS", 4, col, 0)
    assert out.tolist() == [1.0, 0.0, np.inf, -np.inf] and type(out) is np.ndarray  # as nan_to_num gives it
    assert np.isnan(col[4])


def test_constants_random_and_indices():
    assert T.trv_pi() == 3.141592653589793 and T.trv_pi_fast("X", 5) == 3.141592653589793
    random.seed(5)
    a, b = T.trv_rand(), T.trv_rand()
    assert 0 <= a < 1 and a != b
    random.seed(5)
    assert T.trv_rand() == a  # the host's shared generator
    assert 1 <= T.trv_randbetween(1, 10) <= 10 and 1 <= T.trv_randbetween(10, 1) <= 10
    assert T.trv_randbetween(5, 5) == 5.0
    with pytest.raises(TypeError):
        T.trv_randbetween(1, "a")
    with pytest.raises(TypeError, match=r"^trv_rand\(\) takes no arguments \(1 given\)$"):
        T.trv_rand(1)
    assert T.trv_create_indices() == 0
    grid = T.trv_create_indices_fast("PANDAS", 3)
    assert grid.tolist() == [[0], [1], [2]] and grid.dtype == np.int64
    assert T.trv_create_indices_fast("PANDAS", 0).shape == (0, 1)
    with pytest.raises(ValueError):
        T.trv_create_indices_fast("PANDAS", -1)


@pytest.mark.parametrize("col", [
    pd.Series(["ß1", "2", "-3.5", None], dtype="string"), pd.Series(["ß1", "2", None], dtype=object),
    pd.Series([], dtype="string"), pd.Series([1, None], dtype="Int64"),
])
def test_isnumber_on_every_column_kind_agrees_with_the_rows(col):
    fast = T.trv_isnumber_fast("PANDAS", len(col), col)
    assert fast.tolist() == [T.trv_isnumber(v) for v in col.tolist()]
