"""Vectorised forms on the numeric columns a frame holds (numpy floats, integers and booleans, pandas' nullable
kinds with missing values, any labels and names, attrs and flags): the same values, dtype, labels, attrs, flags,
warnings and errors as numpy's function of the column through pandas, and integer results that never leave int64."""
import functools
import operator
import re
import warnings

import math

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, assume, example, given, settings
from hypothesis import strategies as st

T = pytest.importorskip("tarvenacore.tablecraft2", reason="tablecraft2 loads computekit, which is not built here").TableCraftC2

CHECKS = settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
INT64 = st.integers(-(2 ** 63), 2 ** 63 - 1)
# around +-2**51 and +-2**53 (where int64 to float64 conversions change ways) and the largest squares in int64
EDGES = st.sampled_from([2 ** 51 - 1, 2 ** 51, -(2 ** 51), -(2 ** 51) - 1, 2 ** 53 + 1, -(2 ** 53) - 1, 2 ** 63 - 1,
                         -(2 ** 63), 3037000499, 3037000500, -3037000499, -3037000500, 0, 1, -1])
FLOATS = st.floats(allow_nan=True, allow_infinity=True) | st.sampled_from([0.0, -0.0, 1.0, -1.0, 0.5])
KINDS = ["float64", "int64", "Int64", "Float64", "boolean", "bool", "int32", "float32"]


def values_of(draw, kind, n, wide=True):
    if kind in ("float64", "Float64"):
        return draw(st.lists(FLOATS, min_size=n, max_size=n))
    if kind == "float32":
        return draw(st.lists(st.floats(width=32), min_size=n, max_size=n))
    if kind in ("int64", "Int64"):
        ints = (INT64 | EDGES | st.integers(-1000, 1000)) if wide else st.integers(-3037000499, 3037000499)
        return draw(st.lists(ints, min_size=n, max_size=n))
    if kind == "int32":
        return draw(st.lists(st.integers(-(2 ** 31), 2 ** 31 - 1), min_size=n, max_size=n))
    return draw(st.lists(st.booleans(), min_size=n, max_size=n))


def labels_of(draw, n):
    which = draw(st.sampled_from(["range", "filtered", "text"]))
    if which == "range":
        return pd.RangeIndex(n)
    if which == "filtered":
        return pd.Index(np.arange(n) * 3 + 7)
    return pd.Index([f"r{i}" for i in range(n)])


@st.composite
def columns(draw, kinds=KINDS, n=None, wide=True, index=None):
    kind = draw(st.sampled_from(kinds))
    n = draw(st.integers(0, 11)) if n is None else n
    values = values_of(draw, kind, n, wide)
    if kind in ("Int64", "Float64", "boolean"):
        data = np.array(values, dtype={"Int64": "int64", "Float64": "float64", "boolean": "bool"}[kind])
        missing = np.array(draw(st.lists(st.booleans(), min_size=n, max_size=n)), dtype=bool)
        # the data under a missing value is left as drawn: never the user's
        cls = {"Int64": pd.arrays.IntegerArray, "Float64": pd.arrays.FloatingArray, "boolean": pd.arrays.BooleanArray}
        array = cls[kind](data, missing)
    else:
        array = np.array(values, dtype=kind)
    col = pd.Series(array, index=labels_of(draw, n) if index is None else index,
                    name=draw(st.sampled_from([None, "c", 0])))
    if draw(st.integers(0, 5)) == 0:
        col.attrs["unit"] = "m"
    if draw(st.integers(0, 5)) == 0:
        col.flags.allows_duplicate_labels = False
    return col


def assert_same(got, expected):
    assert type(got) is type(expected)
    if not isinstance(expected, pd.Series):
        np.testing.assert_array_equal(got, expected)
        return
    pd.testing.assert_series_equal(got, expected, check_exact=True, check_index_type=True)
    assert got.attrs == expected.attrs
    assert got.flags.allows_duplicate_labels == expected.flags.allows_duplicate_labels
    nullable = hasattr(expected.array, "_mask")
    data = got.array._data if nullable else got.to_numpy()
    ref = expected.array._data if nullable else expected.to_numpy()
    if ref.dtype.kind == "f":  # signed zeros too
        seen = ~np.isnan(ref) & ~(expected.array._mask if nullable else np.zeros(len(ref), dtype=bool))
        np.testing.assert_array_equal(np.signbit(data[seen]), np.signbit(ref[seen]))


def outcome(fn):
    """(value, None) or (None, the exception's type) of fn(), numpy's warnings ignored."""
    with np.errstate(all="ignore"):
        try:
            return fn(), None
        except Exception as e:  # noqa: BLE001 - the kind is compared
            return None, type(e)


def assert_same_outcome(ours, numpys):
    got, error = outcome(ours)
    expected, expected_error = outcome(numpys)
    assert error is expected_error
    if error is None:
        assert_same(got, expected)


def exact_in_int64(fn):
    """numpy's `fn` of the column, integer columns read as int64 (nullable where they are) and refused with
    OverflowError where a value's result leaves int64, as integer arithmetic is: exact or refused."""
    def ref(col):
        if col.dtype.kind not in "iu":
            return fn(col)
        wide = col.astype("Int64" if hasattr(col.array, "_mask") else "int64")
        exact = [int(fn(np.array([v], dtype=object))[0]) for v in col.dropna().tolist()]
        if any(not -(2 ** 63) <= e < 2 ** 63 for e in exact):
            raise OverflowError("leaves int64")
        return fn(wide)
    return ref


def in_float64(fn):
    """numpy's function of the column, narrow integers, float32 values and flags read in float64 (pandas'
    nullable ones in Float64) as each row's host number is (numpy's own loop for them is float16 or float32)."""
    def ref(col):
        kind, size = col.dtype.kind, col.dtype.itemsize
        if kind == "b" or (kind in "iuf" and size < 8):
            return fn(col.astype("float64" if isinstance(col.dtype, np.dtype) else "Float64"))
        return fn(col)
    return ref


def flags_as_integers(fn):
    """numpy's function of the column, flags read as the integers 1 and 0 as each row's host arithmetic takes
    them (nullable where they are)."""
    def ref(col):
        return fn(col.astype("Int64" if hasattr(col.array, "_mask") else "int64") if col.dtype.kind == "b" else col)
    return ref


def nan_values(x):
    """Where a float operand holds NaN among its values (a missing value of a nullable one is none); None for
    other operands."""
    if isinstance(x, float):
        return np.isnan(x)
    if getattr(getattr(x, "dtype", None), "kind", "") != "f":
        return None
    nullable = isinstance(x, pd.Series) and not isinstance(x.dtype, np.dtype)
    values = x.to_numpy(dtype="float64", na_value=0.0) if nullable else np.asarray(x, dtype="float64")
    return np.isnan(values)


def sign_of(col):
    """numpy's sign, with 0 for a NaN among a float column's values, as per row (NaN is neither below nor above
    zero)."""
    out = np.sign(col)
    nan = nan_values(col)
    return out if nan is None or not nan.any() else out.mask(nan, 0)


def as_host(name, ref):
    """`ref` of the column, refused as each row's function refuses one of its values (a missing value of a
    nullable column is no row). Its values stay numpy's: the float functions are numpy's on both roads,
    whatever numpy's loop on this machine gives."""
    def checked(col):
        out = ref(col)
        mask = np.asarray(pd.isna(col)) if not isinstance(col.dtype, np.dtype) else np.zeros(len(col), bool)
        for v, missing in zip(col.tolist(), mask):
            if not missing:
                getattr(T, f"trv_{name}")(v)
        return out
    return checked


UNARY = {name: in_float64(fn) for name, fn in {
    "sin": np.sin, "cos": np.cos, "tan": np.tan, "asin": np.arcsin, "acos": np.arccos, "atan": np.arctan,
    "degrees": np.degrees, "radians": np.radians, "sinh": np.sinh, "cosh": np.cosh, "tanh": np.tanh,
    "arcsinh": np.arcsinh, "arccosh": np.arccosh, "arctanh": np.arctanh, "exp": np.exp, "ln": np.log,
    "log2": np.log2, "log10": np.log10, "sqrt": np.sqrt, "cbrt": np.cbrt}.items()}
UNARY |= {"abs": exact_in_int64(np.absolute),
    "sign": flags_as_integers(sign_of), "negative": flags_as_integers(exact_in_int64(np.negative)), "square": exact_in_int64(np.square), "ceiling2": np.ceil, "floor2": np.floor,
    "cot": in_float64(lambda c: 1 / np.tan(c)), "acot": in_float64(lambda c: np.pi / 2 - np.arctan(c)),
    "sqrtpi": in_float64(lambda c: np.sqrt(c * np.pi)),
}
def flags_as_ints(fn, nullable=False):
    """`fn` of the column, flags of numpy's storage (and `nullable`: pandas' nullable flags) read as the integers 1
    and 0, as each row's arithmetic reads them."""
    def of(col):
        if col.dtype == bool or nullable and pd.api.types.is_bool_dtype(col.dtype):
            col = col.astype("int64" if col.dtype == bool else "Int64")
        return fn(col)
    return of


# each row's abs(True), ceil(True) and floor(True) are the integer 1
for name in ("abs", "ceiling2", "floor2"):
    UNARY[name] = flags_as_ints(UNARY[name], nullable=True)
for name in ("sign", "negative", "square"):
    UNARY[name] = flags_as_ints(UNARY[name])
for name in ("abs", "sign", "negative", "square", "ceiling2", "floor2"):
    UNARY[name] = (lambda fn: lambda col: fn(col.astype("float64") if col.dtype == np.float32 else col))(
        UNARY[name])  # float32 values read in float64, as each row's host number is
UNARY = {name: as_host(name, ref) for name, ref in UNARY.items()}


@pytest.mark.parametrize("name", UNARY)
@CHECKS
@given(data=st.data())
def test_one_column_forms_are_numpys_function_of_the_column(name, data):
    # SQUARE refuses int64 results numpy would wrap: narrow values here, the bound below
    col = data.draw(columns(wide=name != "square"))
    assert_same_outcome(lambda: getattr(T, f"trv_{name}_fast")("PANDAS", len(col), col.copy()),
                        lambda: UNARY[name](col))


@CHECKS
@given(col=columns(), base=st.sampled_from([10, 2, 0.5, 1, 0, -3, 2.5]))
def test_log_is_the_quotient_of_numpys_logarithms(col, base):
    def numpys(col):
        mask = np.asarray(pd.isna(col)) if not isinstance(col.dtype, np.dtype) else np.zeros(len(col), bool)
        for v, missing in zip(col.tolist(), mask):
            if not missing:
                T.trv_log(v, base)  # each row's refusal
        return in_float64(np.log)(col) / np.log(base)
    assert_same_outcome(lambda: T.trv_log_fast("PANDAS", len(col), col, base), lambda: numpys(col))


@CHECKS
@given(col=columns(kinds=["float64", "float32", "Float64", "int64", "Int64", "bool"]),
       p=st.sampled_from([2, 3, 0, 1, -1, 0.5, 2.0, -0.5, 1e308, 3.5, 400.0]))
def test_power_of_a_column_is_numpys_through_pandas_warnings_and_all(col, p):
    # integer columns and flags (the integers 1 and 0) with integer exponents take the bounded integer road
    assume(col.dtype.kind not in "iub" and col.dtype != "Int64" or isinstance(p, float))
    # powers a float does not hold (a complex root, beyond float64, zero to a negative power) and numpy's NaN of
    # numbers (-inf to a fraction) are each row's host power (the one-meaning matrix checks them); float32 values are
    # read in float64, as each row's are
    values = col.to_numpy(dtype="float64", na_value=np.nan)
    with np.errstate(all="ignore"):
        powers = np.power(values, p)
    assume(np.isfinite(powers)[np.isfinite(values)].all() and not (np.isnan(powers) & ~np.isnan(values)).any())
    wide = col.astype("float64") if col.dtype == np.float32 else col
    assert_same_outcome(lambda: T.trv_power_fast("PANDAS", len(col), col, p), lambda: np.power(wide, p))
    outcomes = []
    for fn in (lambda: T.trv_power_fast("PANDAS", len(col), col, p), lambda: np.power(wide, p)):
        with np.errstate(all="raise"):  # pandas' operator keeps numpy quiet
            try:
                fn()
                outcomes.append(None)
            except Exception as e:  # noqa: BLE001 - the kind is compared
                outcomes.append(type(e))
    assert outcomes[0] is outcomes[1]


def is_int(x):
    if isinstance(x, bool):
        return False
    return isinstance(x, int) or getattr(getattr(x, "dtype", None), "kind", "") in ("i", "u")


def as_int64(x):
    if isinstance(x, int):
        return x
    return x.astype("Int64" if hasattr(getattr(x, "array", None), "_mask") else "int64")


def rows_of(x, n):
    if isinstance(x, int):
        return [x] * n
    return [None if v is pd.NA else int(v) for v in list(x)]


EXACT = {"add": lambda x, y: x + y, "subtract": lambda x, y: x - y, "multiply": lambda x, y: x * y,
         "remainder": lambda x, y: x % y if y else 0, "gcd": math.gcd}


def heaviside_of(x, y, dtype):
    """numpy's heaviside, as per row: 0 where the first operand's value is a NaN, and 0 below zero or 1 above it
    where the second operand is missing."""
    out = np.heaviside(x, y, dtype=dtype)
    if isinstance(out, pd.Series) and isinstance(y, pd.Series) and not isinstance(y.dtype, np.dtype):
        first = x if isinstance(x, pd.Series) else pd.Series(np.broadcast_to(x, len(y)), index=y.index)
        below, above = (first < 0).fillna(False).astype(bool), (first > 0).fillna(False).astype(bool)
        out = out.mask(y.isna() & below, 0.0).mask(y.isna() & above, 1.0)
    nan = nan_values(x)
    if nan is None or not np.any(nan):
        return out
    where = np.broadcast_to(nan, np.shape(out))
    return out.mask(where, 0) if isinstance(out, pd.Series) else np.where(where, 0, out)


def numpys_or_exact(name, x, y, dtype):
    """numpy's function of the operands through pandas; of integer operands, the result in int64 (every integer
    storage read as int64), refused with OverflowError where a row's exact result leaves int64. A flag, constant
    or column of flags, is the integer it counts as in each row's arithmetic."""
    x, y = (int(v) if isinstance(v, bool) else v.astype("int64" if isinstance(v.dtype, np.dtype) else "Int64")
            if pd.api.types.is_bool_dtype(getattr(v, "dtype", None)) else v for v in (x, y))
    if name == "heaviside":
        return heaviside_of(x, y, dtype)
    if name not in EXACT and name not in BY_ROWS or not (is_int(x) and is_int(y)):
        return getattr(np, name)(x, y, dtype=dtype)
    n = len(x) if not isinstance(x, int) else len(y)
    for u, v in zip(rows_of(x, n), rows_of(y, n)):
        if name in EXACT and u is not None and v is not None and not -(2 ** 63) <= EXACT[name](u, v) < 2 ** 63:
            raise OverflowError("leaves int64")
    if name in BY_ROWS:
        return exact_rows(name, x, y, n)
    return getattr(np, name)(as_int64(x), as_int64(y))


# each row's exact result of two integers; a zero divisor means what it means on int64
BY_ROWS = {"remainder": lambda u, v: math.nan if v == 0 else u % v,
           "divide": lambda u, v: u / v if v else math.copysign(math.inf, u) if u else math.nan}


def exact_rows(name, x, y, n):
    """Each row's exact result of integers (the remainder in int64, the quotient rounded once); a zero divisor
    means what it means on int64 (inf, -inf or NaN, the column in floats); a missing operand gives a missing
    value (nullable storage where one is)."""
    # labels, name, attrs and flags as pandas gives them (numpy's divide in floats)
    out = getattr(np, name)(as_int64(x), as_int64(y), **({"dtype": "float"} if name == "divide" else {}))
    rows = [None if u is None or v is None else BY_ROWS[name](u, v) for u, v in zip(rows_of(x, n), rows_of(y, n))]
    floats = name == "divide" or any(isinstance(r, float) for r in rows)
    masked = any(hasattr(getattr(v, "array", None), "_mask") for v in (x, y))
    missing = np.array([r is None for r in rows], dtype=bool)
    data = np.array([0 if r is None else r for r in rows], dtype="float64" if floats else "int64")
    if masked:
        data = (pd.arrays.FloatingArray if floats else pd.arrays.IntegerArray)(data, missing)
    return pd.Series(data, index=out.index).__finalize__(out)


TWO = {"add": "float", "subtract": "float", "multiply": "float", "divide": "float", "remainder": "float",
       "hypot": "float", "heaviside": "float"}


@st.composite
def operand_pairs(draw):
    n = draw(st.integers(0, 11))
    index = labels_of(draw, n)
    a = draw(columns(n=n, index=index))
    other = draw(st.sampled_from(["column", "number", "array"]))
    if other == "column":
        b = draw(columns(n=n, index=index))
    elif other == "number":
        b = draw(st.sampled_from([10, -3, 2.5, 0, 0.0, True, float("inf"), float("nan"), 2 ** 70]))
    else:
        b = np.array(values_of(draw, draw(st.sampled_from(["float64", "int64"])), n), dtype=None)
    return ((b, a) if draw(st.booleans()) else (a, b)), n


@pytest.mark.parametrize("name", TWO)
@CHECKS
@given(pair=operand_pairs())
# found by Hypothesis on one run (REMAINDER gave float64): a column without rows, or with missing values alone, has
# nothing divided by zero, so its integers stay int64; kept so that every run meets them
@example(pair=((pd.Series([], dtype="int64"), 0), 0))
@example(pair=((0, pd.Series([], dtype="int64")), 0))
@example(pair=((pd.Series(pd.array([None, None], dtype="Int64")), 0), 2))
def test_two_operand_forms_are_numpys_function_through_pandas(name, pair):
    (a, b), n = pair
    assert_same_outcome(lambda: getattr(T, f"trv_{name}_fast")("PANDAS", n, a, b),
                        lambda: numpys_or_exact(name, a, b, TWO[name]))


# Columns of integers in which no row holds a value to divide: none at all, or missing values alone.
NO_ROWS = {"int64": pd.Series([], dtype="int64"), "int32": pd.Series([], dtype="int32"),
           "uint8": pd.Series([], dtype="uint8"), "uint64": pd.Series([], dtype="uint64"),
           "Int64": pd.Series([], dtype="Int64"), "Int64, missing alone": pd.Series([None, None], dtype="Int64"),
           "Arrow int64, missing alone": pd.Series([None], dtype="int64[pyarrow]")}
# QUOTIENT, MOD and REMAINDER, and the operators // and % of a formula: one road for all of them
DIVISIONS = {"QUOTIENT": lambda a, b: T.trv_quotient_fast("PANDAS", 2, a, b),
             "MOD": lambda a, b: T.trv_mod_fast("PANDAS", 2, a, b),
             "REMAINDER": lambda a, b: T.trv_remainder_fast("PANDAS", 2, a, b),
             "//": T._guard_floordiv, "%": T._guard_mod}


@pytest.mark.parametrize("storage", NO_ROWS)
@pytest.mark.parametrize("op", DIVISIONS)
def test_integers_divided_by_zero_in_no_row_stay_integers(op, storage):
    # a zero divisor means what it means on int64 (inf, -inf or NaN, the column in floats) where a row is divided by
    # it; where no row is, nothing is divided by zero and the integers stay int64 (nullable
    # where a nullable or Arrow column is), as numpy's int64 division of no row gives them, on both sides
    col = NO_ROWS[storage]
    want = "int64" if isinstance(col.dtype, np.dtype) else "Int64"
    for a, b in ((col, 0), (0, col), (col, col)):
        out = DIVISIONS[op](a, b)
        assert (str(out.dtype), len(out), int(out.notna().sum())) == (want, len(col), 0), (a, b)


@pytest.mark.parametrize("op", DIVISIONS)
def test_integers_divided_by_zero_in_a_row_are_int64s_floats(op):
    with np.errstate(all="ignore"):
        for col, dtype in ((pd.Series([5, -3], dtype="int64"), "float64"),
                           (pd.Series([5, None], dtype="Int64"), "Float64")):
            out = DIVISIONS[op](col, 0)
            assert str(out.dtype) == dtype
            assert out.iloc[0] == np.inf if op in ("QUOTIENT", "//") else np.isnan(out.iloc[0])


@CHECKS
@given(data=st.data())
def test_gcd_of_integer_columns_is_numpys_through_pandas_or_refused(data):
    # 2 ** 63 (of -2 ** 63 and itself or 0) is refused; labels, names, attrs and flags as pandas gives them
    n = data.draw(st.integers(0, 11))
    index = labels_of(data.draw, n)
    a = data.draw(columns(kinds=["int64", "Int64", "int32"], n=n, index=index))
    b = data.draw(columns(kinds=["int64", "Int64", "int32"], n=n, index=index) | st.sampled_from([0, 6, -4, -(2 ** 63)]))
    for x, y in ((a, b), (b, a)):
        assert_same_outcome(lambda: T.trv_gcd_fast("PANDAS", n, x, y), lambda: numpys_or_exact("gcd", x, y, None))


def test_gcd_aligns_a_column_on_its_labels_in_another_order():
    a = pd.Series(pd.array([4, None, 9], dtype="Int64"), index=[0, 1, 2])
    b = pd.Series([6, 8, 3], index=[2, 1, 0])
    assert_same(T.trv_gcd_fast("PANDAS", 3, a, b), np.gcd(a, b))


LABELLED = {"lcm": math.lcm, "gcd": math.gcd, "add": lambda x, y: x + y, "subtract": lambda x, y: x - y,
            "multiply": lambda x, y: x * y,
            "power": lambda x, y: 2 ** 64 if abs(x) > 1 and y > 64 else x ** y,  # beyond int64 either way
            "mod": lambda x, y: x % y, "remainder": lambda x, y: x % y, "quotient": lambda x, y: x // y}


@pytest.mark.parametrize("name", LABELLED)
@pytest.mark.parametrize("a, b", [
    (pd.Series(pd.array([4, None, 9], dtype="Int64")), pd.Series([6, 8, 3], index=[2, 1, 0])),
    (pd.Series([4, 5, 9]), pd.Series(pd.array([6, None, 3], dtype="Int64"), index=[2, 1, 0])),
    # by position every result fits int64; by label the first row's does not
    (pd.Series([2 ** 62, 3, 5]), pd.Series([1, 1, 2 ** 62], index=[2, 1, 0])),
    (pd.Series(np.array([2 ** 63 + 4, 6, 10], dtype="uint64")), pd.Series([2, 4, 6], index=[2, 1, 0])),
    # labels only one of the columns has: missing there
    (pd.Series([4, 6, 9], dtype="int32"), pd.Series([6, 8, 3], index=[1, 2, 3], dtype="int64[pyarrow]")),
])
def test_integer_columns_on_other_labels_meet_by_label(name, a, b):
    index = a.index.union(b.index)
    x, y = (s.reindex(index).astype(object).where(s.reindex(index).notna(), None) for s in (a, b))
    want = [None if p is None or q is None else LABELLED[name](int(p), int(q)) for p, q in zip(x, y)]
    fn = getattr(T, f"trv_{name}_fast")
    for first, second in ((a, b), (b, a)):
        if any(v is not None and not -(2 ** 63) <= v < 2 ** 63 for v in want):
            with pytest.raises(OverflowError):
                fn("PANDAS", 3, first, second)
            continue
        got = fn("PANDAS", 3, first, second)
        assert list(got.index) == list(index)
        assert [None if pd.isna(v) else int(v) for v in got] == (
            want if first is a else [None if p is None or q is None else LABELLED[name](int(q), int(p))
                                     for p, q in zip(x, y)])


@pytest.mark.parametrize("index, want", [
    ([2, 1, 0], {0: 0.0, 1: 1.0, 2: 0.0}),
    # a label the other column lacks: missing there
    ([5, 1, 0], {0: 0.0, 1: 1.0, 2: None, 5: 0.0}),
])
def test_heaviside_finds_a_nan_on_its_own_label(index, want):
    a, b = pd.Series([np.nan, 1.0, -1.0], index=index), pd.Series([0.5, 0.5, 0.5])
    got = T.trv_heaviside_fast("PANDAS", 3, a, b)
    assert {k: None if pd.isna(v) else v for k, v in got.items()} == want


@pytest.mark.parametrize("name", ["add", "subtract", "multiply"])
@CHECKS
@given(data=st.data())
def test_integer_arithmetic_is_exact_or_refused_and_with_floats_reports_what_numpy_reports(name, data):
    n = data.draw(st.integers(4, 24))  # whole blocks of four and a tail
    index = pd.Index(np.arange(n) * 2)
    a = data.draw(columns(kinds=["int64", "Int64"], n=n, index=index))
    b = data.draw(columns(kinds=["int64", "Int64", "float64", "Float64"], n=n, index=index)
                  | st.sampled_from([3, -7, 0.5, float("inf"), float("nan"), 1e308]))
    fn = getattr(np, name)
    for x, y in ((a, b), (b, a)):
        assert_same_outcome(lambda: getattr(T, f"trv_{name}_fast")("PANDAS", n, x, y),
                            lambda: numpys_or_exact(name, x, y, "float"))
        if is_int(x) and is_int(y):
            continue  # no floats: nothing for numpy's settings
        # overflow, invalid results (0 * inf) and underflow raise as numpy's settings ask
        for setting in ("raise", "warn"):
            with np.errstate(all=setting), warnings.catch_warnings(record=True) as ours:
                warnings.simplefilter("always")
                try:
                    getattr(T, f"trv_{name}_fast")("PANDAS", n, x, y)
                    raised = None
                except FloatingPointError as e:
                    raised = str(e)
            with np.errstate(all=setting), warnings.catch_warnings(record=True) as numpys:
                warnings.simplefilter("always")
                try:
                    fn(x, y, dtype="float")
                    expected = None
                except FloatingPointError as e:
                    expected = str(e)
            assert raised == expected
            assert [str(w.message) for w in ours] == [str(w.message) for w in numpys]


@pytest.mark.parametrize("form, numpys", [
    ("sqrt", np.sqrt), ("ln", np.log), ("square", np.square), ("cot", lambda c: 1 / np.tan(c)),
    ("log", lambda c: np.log(c) / np.log(10)), ("sqrtpi", lambda c: np.sqrt(c * np.pi)),
])
@pytest.mark.parametrize("col", [
    pd.Series([-1.0, 0.0, 4.0, np.nan], index=[3, 5, 7, 9]), pd.Series([-1, 0, 4, 9]),
    pd.Series(pd.array([-1, 0, None, 4], dtype="Int64")), pd.Series([1e200, -1e300, 2.0]),
])
def test_a_row_outside_the_domain_is_numpys_value_and_reports_nothing(form, numpys, col):
    # each row and the column give numpy's value (NaN, +-inf) of a value outside the domain, an overflow or a
    # pole; neither road warns or raises of it, whatever numpy's settings say
    args = (10,) if form == "log" else ()
    with warnings.catch_warnings(record=True) as ours, np.errstate(all="raise"):
        warnings.simplefilter("always")
        out = getattr(T, f"trv_{form}_fast")("PANDAS", len(col), col, *args)
        rows = [getattr(T, f"trv_{form}")(v, *args) for v in col.dropna().tolist()]
    with np.errstate(all="ignore"):
        want = numpys(col.astype("float64"))
    assert not ours
    assert np.asarray(out, dtype=float).tobytes() == np.asarray(want, dtype=float).tobytes()
    kept = want[col.notna().to_numpy()]
    assert np.array(rows, dtype=float).tobytes() == np.asarray(kept, dtype=float).tobytes()


@pytest.mark.parametrize("name, a, b", [
    ("multiply", pd.Series([0, 2 ** 62, 5]), pd.Series([np.inf, 1e300, 2.0])),  # 0 * inf, an overflow
    ("multiply", pd.Series(pd.array([0, None, 7], dtype="Int64")), np.inf),
    ("add", pd.Series([1, -(2 ** 63), 3]), pd.Series([np.inf, -np.inf, np.nan])),
    ("subtract", pd.Series([2 ** 53 + 1, 3]), 1e-320),
])
@pytest.mark.parametrize("setting", ["raise", "warn", "ignore"])
def test_integer_arithmetic_reports_floating_point_events_as_numpy(name, a, b, setting):
    outcomes = []
    for fn in (lambda: getattr(T, f"trv_{name}_fast")("PANDAS", len(a), a, b),
               lambda: getattr(np, name)(a, b, dtype="float")):
        with np.errstate(all=setting), warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            try:
                outcomes.append((str(fn().tolist()), [str(w.message) for w in seen]))
            except FloatingPointError as e:
                outcomes.append((str(e), []))
    assert outcomes[0] == outcomes[1]


@CHECKS
@given(data=st.data())
def test_square_of_integers_is_numpys_or_refused_when_it_would_leave_int64(data):
    col = data.draw(columns(kinds=["int64", "Int64"]))
    array = col.array
    seen = ~array._mask if hasattr(array, "_mask") else np.ones(len(col), dtype=bool)
    data_values = array._data if hasattr(array, "_mask") else col.to_numpy()
    if any(abs(int(v)) > 3037000499 for v in data_values[seen]):
        with pytest.raises(OverflowError, match="^SQUARE result does not fit in a 64-bit integer$"):
            T.trv_square_fast("PANDAS", len(col), col)
    else:
        assert_same(T.trv_square_fast("PANDAS", len(col), col), np.square(col))


@CHECKS
@given(data=st.data())
def test_xor_is_the_chain_of_numpys_logical_xor(data):
    n = data.draw(st.integers(0, 11))
    index = labels_of(data.draw, n)
    cols = data.draw(st.lists(columns(kinds=["bool", "float64", "int64", "int32"], n=n, index=index)
                              | st.sampled_from([True, False, 0, 2.5]), min_size=2, max_size=4))
    if not any(isinstance(c, pd.Series) for c in cols):
        cols[0] = data.draw(columns(kinds=["bool"], n=n, index=index))
    assert_same_outcome(lambda: T.trv_xor_fast("PANDAS", n, *cols), lambda: xor_chain(cols))


def xor_chain(cols):
    """numpy's chain of logical_xor; where a column holds a NaN (a missing flag), the chain of pandas' nullable
    flags of each operand's truth, the NaN rows missing, as each row's XOR takes them."""
    if not any(isinstance(c, pd.Series) and c.isna().any() for c in cols):
        return functools.reduce(np.logical_xor, cols)
    truths = [c.ne(0).astype("boolean").mask(c.isna()) if isinstance(c, pd.Series) else bool(c) for c in cols]
    return functools.reduce(operator.xor, truths)


def first_flags(col):
    col.attrs["unit"] = "m"
    col.flags.allows_duplicate_labels = False
    return col


def gapped(values, unit=None, unique=False):
    col = pd.Series(values, dtype="float64", name="c")
    if unit:
        col.attrs["unit"] = unit
    col.flags.allows_duplicate_labels = not unique
    return col


@pytest.mark.parametrize("make", [
    # a NaN beside a number constant, first or later, and beside columns of numbers (no missing truth of their own)
    lambda: [gapped([0.0, 0.0, 0.0, 0.0, math.nan]), 0],
    lambda: [0, gapped([math.nan, 1.0])], lambda: [gapped([math.nan, 1.0]), 2.5, True],
    lambda: [gapped([math.nan, 1.0, 0.0]), pd.Series([0, 3, 1], dtype="int32")],
    lambda: [gapped([math.nan, 1.0, 0.0]), pd.Series([0.0, 2.5, -0.0])],
    lambda: [pd.Series([True, False, True]), gapped([math.nan, 1.0, 0.0]), 0],
    # the first column's attrs and flags, as numpy's chain keeps them
    lambda: [gapped([math.nan], unit="m", unique=True), True],
    lambda: [True, gapped([math.nan, 0.0], unit="m", unique=True)],
    # ... also where the columns before the one holding the NaN hold none
    lambda: [first_flags(pd.Series([False, True, True])), pd.Series([False, False, True]), gapped([0.0, math.nan, 1.0])],
    lambda: [first_flags(pd.Series([1, 0], dtype="int32")), 2.5, gapped([math.nan, 1.0])],
])
def test_xor_of_a_column_holding_a_nan_is_the_chain_of_nullable_flags(make):
    cols = make()
    n = len(next(c for c in cols if isinstance(c, pd.Series)))
    assert_same_outcome(lambda: T.trv_xor_fast("PANDAS", n, *cols), lambda: xor_chain(cols))


def test_nullable_results_keep_missing_rows_missing_and_the_column_unchanged():
    col = pd.Series(pd.arrays.IntegerArray(np.array([4, 2 ** 62, 9]), np.array([False, True, False])),
                    index=[10, 20, 30], name="n")
    before = col.copy()
    out = T.trv_square_fast("PANDAS", 3, col)
    assert out.dtype == "Int64" and out.isna().tolist() == [False, True, False] and out[30] == 81
    out.array._mask[:] = False  # a mask of its own
    assert col.isna().tolist() == [False, True, False]
    pd.testing.assert_series_equal(col, before)
    with pytest.raises(OverflowError, match=re.escape("SQUARE result does not fit in a 64-bit integer")):
        T.trv_square_fast("PANDAS", 3, pd.Series(pd.array([4, 2 ** 62, None], dtype="Int64")))
