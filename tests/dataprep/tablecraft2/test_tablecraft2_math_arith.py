"""Two-operand arithmetic: ADD to REMAINDER, GCD, LCM, HYPOT, HEAVISIDE, QUOTIENT, MOD, POWER."""
import math

import numpy as np
import pandas as pd
import pytest

T = pytest.importorskip("tarvenacore.tablecraft2", reason="tablecraft2 loads computekit, which is not built here").TableCraftC2

nan = float("nan")


def fast(name, *args):
    return getattr(T, f"trv_{name}_fast")("PANDAS", 3, *args)


@pytest.mark.parametrize("name, a, b, expected", [
    ("add", 2, 3, 5), ("subtract", 2, 5, -3), ("multiply", "ab", 3, "ababab"), ("add", "ab", "cd", "abcd"),
    ("divide", 7, 2, 3.5), ("divide", 6, 3, 2.0), ("remainder", -7, 3, 2), ("remainder", 7, -3, -2),
    ("remainder", 7.5, 2, 1.5), ("remainder", -7.5, 2, 0.5),
    ("gcd", 12, 18, 6), ("gcd", -12, 18, 6), ("gcd", 0, 0, 0), ("gcd", 2 ** 70, 6, 2), ("lcm", 4, 6, 12),
    ("lcm", -4, 6, 12), ("lcm", 0, 5, 0), ("hypot", 3, 4, 5.0), ("hypot", -3, 4, 5.0),
    ("heaviside", -2, 0.5, 0), ("heaviside", 0, 0.5, 0.5), ("heaviside", 3, 0.5, 1), ("heaviside", -0.0, 0.5, 0.5),
    ("heaviside", 0, "t", "t"), ("heaviside", nan, 0.5, 0),
    ("quotient", -7, 2, -4), ("mod", -7, 2, 1), ("quotient", 7, -2, -4), ("mod", 7, -2, -1),
    ("quotient", 7, 2, 3), ("quotient", 7.5, 2, 3.0), ("quotient", 1, 0.1, 9.0), ("mod", 1, 0.1, 0.09999999999999995),
    ("mod", 5, 2.5, 0.0), ("power", 2, -1, 0.5), ("power", 0, 0, 1), ("power", 2, 70, 2 ** 70),
    ("power", nan, 0, 1.0), ("power", 1, nan, 1.0),
])
def test_per_row(name, a, b, expected):
    got = getattr(T, "trv_" + name)(a, b)
    assert got == expected and type(got) is type(expected)


def test_per_row_special_results():
    assert math.copysign(1, T.trv_mod(5, -2.5)) == -1
    for name in ("divide", "remainder", "quotient", "mod"):
        with pytest.raises(ZeroDivisionError):
            getattr(T, "trv_" + name)(1, 0)
    # a power of floats (or of an integer to a negative power) is numpy's: a negative base to a fraction NaN,
    # zero to a negative power and a power beyond the doubles inf, as a column of them gives
    assert math.isnan(T.trv_power(-8, 1 / 3)) and math.isnan(T.trv_power(-8.0, 0.5))
    assert T.trv_power(0, -1) == T.trv_power(0.0, -1.0) == T.trv_power(10.0, 400) == math.inf
    assert T.trv_power(3, 2) == 9 and type(T.trv_power(3, 2)) is int and T.trv_power(2, -1) == 0.5
    with pytest.raises(TypeError):
        T.trv_add(None, 1)
    with pytest.raises(TypeError):
        T.trv_hypot(None, 1)
    with pytest.raises(TypeError):
        T.trv_heaviside("x", 1)
    with np.errstate(all="ignore"):
        assert T.trv_divide(np.float64(1), np.float64(0)) == np.inf  # array scalars follow IEEE


def test_vectorised_two_columns():
    a = pd.Series([2, -7, 7], index=[4, 5, 6])
    b = pd.Series([3, 3, -3], index=[4, 5, 6])
    assert fast("add", a, b).tolist() == [5.0, -4.0, 4.0]
    assert fast("subtract", pd.Series([2]), pd.Series([5])).tolist() == [-3.0]
    assert fast("remainder", a, b).tolist() == [2.0, 2.0, -2.0]
    assert fast("add", pd.Series([1, 2, 3]), 10).tolist() == [11.0, 12.0, 13.0]
    two = fast("add", 2, 3)
    assert two == 5 and type(two) is int  # numbers alone: host integers, as each row gives them
    with np.errstate(all="ignore"):
        assert str(fast("divide", pd.Series([1, -1, 0]), pd.Series([0, 0, 0])).tolist()) == "[inf, -inf, nan]"
        assert np.isnan(fast("remainder", pd.Series([5]), pd.Series([0]))[0])
    assert fast("add", pd.Series([1.0, nan]), pd.Series([nan, 1.0])).isna().all()
    assert fast("gcd", pd.Series([12, -12, 0]), pd.Series([18, 18, 0])).tolist() == [6, 6, 0]
    assert fast("lcm", pd.Series([4, -4, 0]), pd.Series([6, 6, 5])).tolist() == [12, 12, 0]
    assert fast("gcd", pd.Series([12.0]), pd.Series([18])).tolist() == [6]  # a whole float is its integer
    with pytest.raises(ValueError, match=r"^GCD takes a whole number for 'n1' \(got 12\.5\)$"):
        fast("gcd", pd.Series([12.5]), pd.Series([18]))
    # NaN is neither below, at nor above zero: 0, as per row
    assert fast("heaviside", pd.Series([-2, 0, 3, nan]), 0.5).tolist() == [0.0, 0.5, 1.0, 0.0]
    assert fast("heaviside", nan, 0.5) == 0 and np.isnan(fast("heaviside", pd.Series([0.0]), nan)[0])
    assert fast("hypot", pd.Series([3, -3]), pd.Series([4, 4])).tolist() == [5.0, 5.0]


def test_vectorised_quotient_mod_power():
    col = pd.Series([-7, 7], index=[8, 9], name="n")
    q = fast("quotient", col, 2)
    assert q.tolist() == [-4, 3] and q.index.tolist() == [8, 9] and q.name == "n"
    assert fast("mod", col, 2).tolist() == [1, 1]
    assert fast("quotient", 7, 2) == 3 and type(fast("quotient", 7, 2)) is int
    with np.errstate(all="ignore"):
        out = fast("mod", pd.Series([7.0, 8.0]), pd.Series([0.0, 3.0]))
        assert np.isnan(out[0]) and out[1] == 2.0
    # integers to a negative power: floats, as each row's host integers give them
    assert fast("power", pd.Series([2, 4]), -1).tolist() == [0.5, 0.25]
    assert fast("power", pd.Series([2.0, 3.0]), -1).tolist() == [0.5, 1 / 3]


@pytest.mark.parametrize("name", ["add", "subtract", "multiply", "divide", "remainder", "hypot", "quotient", "mod",
                                  "power"])
def test_both_roads_agree(name):
    rng = np.random.default_rng(1)
    a = rng.integers(-20, 20, 50).astype(float)
    b = rng.integers(1, 6, 50).astype(float) * rng.choice([-1, 1], 50)
    out = fast(name, pd.Series(a), b if name in ("quotient", "mod", "power") else pd.Series(b))
    for x, y, z in zip(a, b, out):
        assert getattr(T, "trv_" + name)(x, y) == pytest.approx(z, rel=1e-12), (name, x, y)


@pytest.mark.parametrize("call, name", [
    (lambda: T.trv_square_fast("PANDAS", 2, pd.Series([3, 2 ** 32])), "SQUARE"),
    (lambda: T.trv_power_fast("PANDAS", 2, pd.Series([3, 10]), 19), "POWER"),
    (lambda: T.trv_power_fast("PANDAS", 2, pd.Series([2, 2]), pd.Series([10, 63])), "POWER"),
    (lambda: T.trv_lcm_fast("PANDAS", 2, pd.Series([2 ** 40, 3]), pd.Series([2 ** 30 + 1, 4])), "LCM"),
    (lambda: T.trv_square_fast("PANDAS", 9, np.array([1, 2, 3, 4, 5, 6, 7, 8, 3037000500])), "SQUARE"),
    (lambda: T.trv_square_fast("PANDAS", 5, pd.Series([1, 2, 3, 4, -3037000500])), "SQUARE"),
    (lambda: T.trv_square_fast("PANDAS", 3, np.array([2 ** 40, 0, 1])[::2]), "SQUARE"),  # not contiguous
    (lambda: T.trv_square_fast("PANDAS", 2, pd.Series([3, 2 ** 32 - 1], dtype="uint32")), "SQUARE"),
    (lambda: T.trv_power_fast("PANDAS", 2, pd.Series([3, 2 ** 21]), 3), "POWER"),
    (lambda: T.trv_power_fast("PANDAS", 2, np.array([-(2 ** 21) - 1, 1]), 3), "POWER"),
])
def test_vectorised_integer_results_never_wrap_around(call, name):
    with pytest.raises(OverflowError, match="^%s result does not fit in a 64-bit integer$" % name):
        call()


@pytest.mark.parametrize("bound", [10, 2 ** 15, 2 ** 20])
def test_vectorised_integer_results_are_numpys(bound):
    rng = np.random.default_rng(bound)
    n = 2000
    x, y, e = rng.integers(-bound, bound, n), rng.integers(-bound, bound, n), rng.integers(0, 4, n)
    idx = np.arange(n) * 3
    sx, sy = pd.Series(x, index=idx, name="a"), pd.Series(y, index=idx, name="a")
    cases = [
        (("square", sx), np.square(sx)), (("square", x), np.square(x)), (("power", sx, 3), np.power(sx, 3)),
        (("power", sx, pd.Series(e, index=idx)), np.power(sx, pd.Series(e, index=idx))),
        (("power", x, e), np.power(x, e)), (("lcm", sx, sy), np.lcm(sx, sy, dtype="int")),
        (("lcm", x, 12), np.lcm(x, 12, dtype="int")),
        (("lcm", sx, sy.rename("b")), np.lcm(sx, sy.rename("b"), dtype="int")),
        # narrower integers widened to int64 first: exact
        (("square", x.astype("int32")), np.square(x.astype("int32").astype("int64"))),
        (("power", sx.astype("int16"), 2), np.power(sx.astype("int16").astype("int64"), 2)),
        (("power", x.astype("uint8"), 7), np.power(x.astype("uint8").astype("int64"), 7)),
        (("lcm", x.astype("int32"), sy.astype("int32")), np.lcm(x.astype("int32"), sy.astype("int32"), dtype="int")),
    ]
    for (name, *args), expected in cases:
        out = getattr(T, f"trv_{name}_fast")("PANDAS", n, *args)
        assert type(out) is type(expected) and out.dtype == expected.dtype, name
        if isinstance(expected, pd.Series):
            pd.testing.assert_series_equal(out, expected)
        else:
            np.testing.assert_array_equal(out, expected)


def test_vectorised_integer_results_within_int64():
    assert T.trv_square_fast("PANDAS", 2, pd.Series([3, -3037000499])).tolist() == [9, 3037000499 ** 2]
    edge = [-3037000499, 3037000499, 0, -1, 7, 2 ** 31, -(2 ** 31), 5]
    assert T.trv_square_fast("PANDAS", 8, np.array(edge)).tolist() == [v * v for v in edge]
    assert T.trv_power_fast("PANDAS", 2, pd.Series([-(2 ** 21), 2 ** 21 - 1]), 3).tolist() == [-(2 ** 63), (2 ** 21 - 1) ** 3]
    assert T.trv_power_fast("PANDAS", 2, np.array([-(2 ** 63), 5]), 1).tolist() == [-(2 ** 63), 5]
    assert T.trv_power_fast("PANDAS", 2, np.array([-(2 ** 63), 0]), 0).tolist() == [1, 1]
    assert T.trv_power_fast("PANDAS", 3, np.array([1, -1, 0]), 10 ** 15).tolist() == [1, 1, 0]
    assert T.trv_power_fast("PANDAS", 2, pd.Series([3, 10]), 18).tolist() == [3 ** 18, 10 ** 18]
    assert T.trv_lcm_fast("PANDAS", 2, pd.Series([4, 3]), pd.Series([6, 0])).tolist() == [12, 0]


@pytest.mark.parametrize("dtype", ["int8", "int16", "int32", "uint8", "uint16", "uint32", "Int32", "UInt16"])
@pytest.mark.parametrize("e", [0, 1, 2, 3, 4, 7, 9])
def test_narrower_integers_to_a_power_are_exact_or_refused(dtype, e):
    # every width's extremes, contiguous and strided: one pass where no power of the width leaves int64
    info = np.iinfo(dtype.lower())
    cells = [info.min, info.max, 0, -1 if info.min else 1, 7, info.min + 1, info.max - 1, 3]
    want = [v ** e for v in cells]
    columns = [pd.Series(cells, dtype=dtype, index=np.arange(8) * 2)]
    if dtype.islower():
        columns.append(np.repeat(np.array(cells, dtype=dtype), 2)[::2])
    else:
        columns.append(pd.Series(cells + [None], dtype=dtype))
        want = want + [1 if e == 0 else None]  # pandas' missing value to the power 0 is 1
    for col in columns:
        if any(abs(w) > 2 ** 63 - 1 + (w < 0) for w in want if w is not None):
            with pytest.raises(OverflowError, match="^POWER result does not fit in a 64-bit integer$"):
                T.trv_power_fast("PANDAS", len(col), col, e)
            continue
        out = T.trv_power_fast("PANDAS", len(col), col, e)
        got = [None if v is pd.NA else v for v in out.tolist()]
        assert got == want[:len(got)] and str(out.dtype) in ("int64", "Int64"), (got, want)


IDX = [10, 20, 30]


@pytest.mark.parametrize("left, right", [
    (pd.Series([1, 2, 3], index=IDX, name="a"), pd.Series([4, 5, 6], index=IDX, name="a")),
    (pd.Series([1, 2, 3], index=IDX, name="a"), pd.Series([4, 5, 6], index=IDX, name="b")),
    (pd.Series([1, 2, 3], name="a"), pd.Series([4, 5, 6], index=pd.Index([0, 1, 2], name="i"), name="a")),
    (pd.Series([1, 2, 3], index=IDX), pd.Series([4, 5, 6], index=[30, 20, 10])),  # aligned by label
    (pd.Series([1, 2, 3], index=IDX), pd.Series([4, 5, 6], index=[10.0, 20.0, 30.0])),
    (pd.Series([1, 2, 3], index=IDX, name=nan), pd.Series([4, 5, 6], index=IDX, name=float("nan"))),
    (pd.Series([1, 2, 3], index=IDX), pd.Series([4, 5, 6], index=IDX, dtype="Int64")),
    (pd.Series([1, 2, 3], index=IDX), np.array([4, 5, 6])),
    (pd.Series([1, 2, 3], index=pd.MultiIndex.from_tuples([(1, 2), (3, 4), (5, 6)], names=["p", "q"])),
     pd.Series([4, 5, 6], index=pd.MultiIndex.from_tuples([(1, 2), (3, 4), (5, 6)], names=["p", "r"]))),
])
# integer columns: ADD and MULTIPLY in int64 (exact or refused), as the operators give them
@pytest.mark.parametrize("name, dtype", [("add", None), ("multiply", None), ("hypot", "float"), ("gcd", "int")])
def test_two_columns_are_labelled_as_numpy_and_pandas_label_them(left, right, name, dtype):
    left.attrs["kept"] = "by one column only"
    expected = getattr(np, name)(left, right, **({"dtype": dtype} if dtype else {}))
    out = fast(name, left, right)
    pd.testing.assert_series_equal(out, expected, check_index_type=True)
    assert out.attrs == expected.attrs and out.name is expected.name
