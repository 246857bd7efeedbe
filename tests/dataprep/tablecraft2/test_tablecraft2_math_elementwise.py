"""Trigonometry, hyperbolic functions, logarithms, roots, sign and factorial."""
import math

import numpy as np
import pandas as pd
import pytest

T = pytest.importorskip("tarvenacore.tablecraft2", reason="tablecraft2 loads computekit, which is not built here").TableCraftC2

nan = float("nan")


def fast(name, *args, engine="PANDAS", rows=3):
    return getattr(T, f"trv_{name}_fast")(engine, rows, *args)


@pytest.mark.parametrize("name, arg, expected", [
    ("sin", 0, 0.0), ("cos", 0, 1.0), ("sin", 1, 0.8414709848078965), ("cot", 1, 0.6420926159343306),
    ("acot", 0, 1.5707963267948966), ("acot", 1, 0.7853981633974483), ("acot", -1, 2.356194490192345),
    ("degrees", math.pi, 180.0), ("radians", 180, 3.141592653589793),
    ("sinh", 0, 0.0), ("cosh", 0, 1.0), ("tanh", 0, 0.0), ("tanh", 1000, 1.0), ("tanh", -1000, -1.0),
    ("arccosh", 1, 0.0), ("arcsinh", 0, 0.0),
    ("log", 1000, 2.9999999999999996), ("log", 1000000, 5.999999999999999), ("log10", 1000, 3.0),
    ("log10", 1000000, 6.0), ("log2", 8, 3.0), ("log", 100, 2.0), ("ln", 1, 0.0), ("ln", math.e, 1.0),
    ("exp", 0, 1.0), ("sqrt", 4, 2.0), ("square", 3, 9), ("square", 1.5, 2.25), ("abs", -3, 3),
    ("abs", -2.5, 2.5), ("sqrtpi", 1, 1.7724538509055159), ("sqrtpi", 0, 0.0), ("cbrt", 8, 2.0),
    ("cbrt", -8, -2.0), ("sign", nan, 0), ("sign", -0.0, 0), ("sign", True, 1), ("negative", 0, 0),
    ("negative", "ab", ""), ("fact", 0, 1.0), ("fact", 5, 120.0), ("fact", 23, 2.585201673888498e+22),
    ("fact", 170, 7.257415615307999e+306),
])
def test_per_row_values(name, arg, expected):
    got = getattr(T, "trv_" + name)(arg)
    assert got == expected and type(got) is type(expected)


def test_per_row_details():
    assert T.trv_log(8, 2) == 3.0
    assert math.copysign(1, T.trv_negative(0.0)) == -1
    assert math.isnan(T.trv_sqrt(nan)) and math.isnan(T.trv_abs(nan))
    # numpy's cube root on this machine: 3.0 by its AVX-512 loop, 3.0000000000000004 by its AVX2 one (and the math
    # library's), the same on both roads
    assert T.trv_cbrt(27) == np.cbrt(27.0) == T.trv_cbrt_fast("PANDAS", 1, pd.Series([27.0])).iloc[0]
    assert T.trv_sin(np.float64(0.5)) == np.sin(0.5) and type(T.trv_sin(np.float64(0.5))) is float


@pytest.mark.parametrize("name, args, error", [
    # refusals where no value could be right: a text or nothing where a number is needed, a factorial of no
    # whole number of its range
    ("sin", ("1",), TypeError), ("sin", (None,), TypeError), ("fact", (171,), OverflowError),
    ("fact", (-1,), ValueError), ("fact", (1.5,), ValueError), ("negative", (None,), TypeError),
    ("sign", (None,), TypeError), ("log10", ("10",), TypeError),
])
def test_per_row_errors_come_from_the_host(name, args, error):
    with pytest.raises(error):
        getattr(T, "trv_" + name)(*args)


INF = float("inf")


@pytest.mark.parametrize("name, args, want", [
    # a value outside the domain, an overflow or a pole: numpy's value, each row and the column alike, a
    # number or a column (no step fails because of one row)
    ("cosh", (1000,), INF), ("sinh", (-1000,), -INF), ("exp", (1000,), INF), ("arccosh", (0.5,), nan),
    ("arctanh", (1,), INF), ("arctanh", (2.0,), nan), ("ln", (0,), -INF), ("ln", (-1,), nan), ("ln", (False,), -INF),
    ("log10", (0.0,), -INF), ("log2", (-2,), nan), ("log", (8, 1), INF), ("log", (1, 1), nan),
    ("log", (0, 10), -INF), ("cot", (0,), INF), ("cot", (-0.0,), -INF), ("sqrt", (-1.0,), nan),
    ("sqrtpi", (-1,), nan), ("asin", (2,), nan), ("acos", (-1.5,), nan), ("sin", (INF,), nan),
    ("cos", (-INF,), nan), ("tan", (INF,), nan), ("square", (1e200,), INF),
    # integers beyond the floats: their exact logarithm above zero, NaN below
    ("log10", (10 ** 400,), 400.0), ("ln", (-(10 ** 400),), nan),
])
def test_a_value_outside_the_domain_is_numpys_on_both_roads(name, args, want):
    with np.errstate(all="raise"):  # nothing is reported of it, whatever numpy's settings
        row = getattr(T, "trv_" + name)(*args)
        column = fast(name, pd.Series([args[0], 0.5], dtype=object if abs(args[0]) > 1e300 else float), *args[1:],
                      rows=2)
        number = fast(name, *args, rows=1)
    for got in (row, column.iloc[0], number):
        assert (math.isnan(got) if math.isnan(want) else got == want), (got, want)
    assert type(row) is float


def test_vectorised_edges():
    with np.errstate(all="raise"):  # a row outside the domain is NaN, not numpy's report
        assert fast("sqrt", pd.Series([4.0, -1.0])).tolist()[0] == 2.0
        assert math.isnan(fast("sqrt", pd.Series([4.0, -1.0])).iloc[1])
    col = pd.Series([0.5, nan], index=[10, 20], name="x")
    out = fast("arctanh", col)
    assert out.index.tolist() == [10, 20] and out.name == "x" and np.isnan(out[20])
    assert fast("cosh", np.inf) == np.inf and fast("exp", -1000) == 0.0
    assert fast("cbrt", 64) == 4.0 and fast("sign", nan) == 0  # the sign of NaN is 0, as per row
    assert type(fast("sin", 0.5)) is np.float64 and fast("sin", 0.5) == 0.479425538604203
    assert fast("log", pd.Series([8.0, 9.0]), pd.Series([2.0, 3.0])).tolist() == [3.0, 2.0]


UNARY = ["sin", "cos", "tan", "cot", "asin", "acos", "atan", "acot", "degrees", "radians", "sinh", "cosh", "tanh",
         "arcsinh", "arccosh", "arctanh", "exp", "ln", "log", "log2", "log10", "sqrt", "sqrtpi", "square", "cbrt",
         "abs", "sign", "negative"]
NUMPY = {"asin": "arcsin", "acos": "arccos", "atan": "arctan", "ln": "log", "abs": "absolute"}


@pytest.mark.parametrize("name", UNARY)
def test_vectorised_is_numpy_exactly_and_agrees_with_per_row(name):
    # the values each row's function takes; numpy's labelled result, bit for bit, on both roads
    values = []
    for v in [0.1, 0.5, 0.9, 2.0, 1.0, 3.0]:
        try:
            getattr(T, "trv_" + name)(v)
            values.append(v)
        except (ValueError, OverflowError, ZeroDivisionError):
            pass
    col = pd.Series(values + [nan], index=range(100, 100 + len(values) + 1), name="c")  # a filtered frame's index
    out = fast(name, col, engine="SPARK", rows=99)
    if name != "log" and (name in NUMPY or hasattr(np, name)):
        ref = getattr(np, NUMPY.get(name, name))(col)
        if name == "sign":
            ref = ref.fillna(0)  # NaN is neither below nor above zero: 0, as per row
        pd.testing.assert_series_equal(out, ref, check_exact=True)
    assert out.index.equals(col.index) and out.name == "c" and (out.iloc[-1] == 0 if name == "sign" else
                                                                np.isnan(out.iloc[-1]))
    rows = np.array([getattr(T, "trv_" + name)(x) for x in values], dtype=float)
    assert rows.tobytes() == out.to_numpy(dtype=float)[:-1].tobytes()


# numpy's float functions the forms are, by the names the catalogue gives them
FLOAT_FUNCTIONS = {"sin": "sin", "cos": "cos", "tan": "tan", "asin": "arcsin", "acos": "arccos", "atan": "arctan",
                   "degrees": "degrees", "radians": "radians", "sinh": "sinh", "cosh": "cosh", "tanh": "tanh",
                   "arcsinh": "arcsinh", "arccosh": "arccosh", "arctanh": "arctanh", "exp": "exp", "ln": "log",
                   "log2": "log2", "log10": "log10", "sqrt": "sqrt", "cbrt": "cbrt"}


def spread_values(n=4099):
    """Values across the magnitudes a column holds, both signs, each function's domain edges and the special
    values, over a length no vector width divides."""
    rng = np.random.default_rng(11)
    special = [0.0, -0.0, 1.0, -1.0, 0.5, -0.5, 2.0, 1e-300, 5e-324, -5e-324, 709.78, 710.0, -745.2, 1e300, -1e300,
               np.inf, -np.inf, np.nan, 1 - 2 ** -53, 1 + 2 ** -52, -1 + 2 ** -53]
    spread = [rng.normal(0, 3, n), rng.uniform(-1, 1, n), np.exp(rng.uniform(-700, 700, n)) * rng.choice([-1, 1], n),
              rng.uniform(-1e6, 1e6, n)]
    return np.concatenate([special, *spread])


@pytest.mark.parametrize("name", sorted(FLOAT_FUNCTIONS))
def test_numpys_function_of_one_value_is_its_value_in_a_column(name):
    # the rule the per-row forms rest on: numpy's loop on this machine gives a value the same bits alone (a numpy
    # float or a Python float) and among others, in a contiguous column or a strided one
    fn = getattr(np, FLOAT_FUNCTIONS[name])
    values = spread_values()
    wide = np.empty(3 * len(values))
    wide[1::3] = values
    with np.errstate(all="ignore"):
        column = fn(values)
        strided = fn(wide[1::3])
        alone = np.array([fn(np.float64(v)) for v in values])
        floats = np.array([fn(v) for v in values.tolist()])
    for other in (strided, alone, floats):
        assert other.tobytes() == column.tobytes()


@pytest.mark.parametrize("name", sorted(FLOAT_FUNCTIONS))
def test_both_roads_give_numpys_function_bit_for_bit(name):
    # numpy's function of the value on both roads, whatever numpy's loop on this
    # machine is (AVX-512, AVX2 or none): no table of functions that differ from the math library; a value
    # outside the domain is numpy's NaN or infinity, on every row
    fn = getattr(np, FLOAT_FUNCTIONS[name])
    values = spread_values()
    rows = [getattr(T, f"trv_{name}")(v) for v in values.tolist()]
    taken = np.ones(len(values), dtype=bool)
    with np.errstate(all="ignore"):
        want = fn(values)
    assert all(type(r) is float for r in rows)
    assert np.array(rows, dtype=float).tobytes() == want.tobytes()
    # the vectorised form: numpy's loop over the values, a contiguous column, a strided one and a column of
    # 300,007 rows
    kept = values[taken]
    wide = np.empty(2 * len(kept))
    wide[::2] = kept
    big = np.resize(kept, 300_007)
    for col in (pd.Series(kept, index=np.arange(len(kept)) * 3), pd.Series(wide[::2]), pd.Series(big)):
        with np.errstate(all="ignore"):
            assert fast(name, col, rows=len(col)).to_numpy().tobytes() == fn(col.to_numpy()).tobytes()


def test_empty_column():
    out = fast("sqrt", pd.Series([], dtype=float))
    assert len(out) == 0 and out.dtype == np.float64


@pytest.mark.parametrize("name", ["sqrt", "ln", "exp", "sin", "cbrt"])
def test_vectorised_math_on_a_column_of_number_objects(name):
    col = pd.Series([4, 9.0, 1], dtype=object, index=[5, 6, 7])
    out = getattr(T, "trv_%s_fast" % name)("PANDAS", 3, col)
    assert out.tolist() == pytest.approx([getattr(T, "trv_" + name)(v) for v in col.tolist()])
    assert list(out.index) == [5, 6, 7]


@pytest.mark.parametrize("dtype", [object, "int64", "float64"])
def test_quotient_of_an_empty_column(dtype):
    assert len(T.trv_quotient_fast("PANDAS", 0, pd.Series([], dtype=dtype), 2)) == 0
