"""The math forms have one meaning on both roads: a row outside a float function's domain gets numpy's value (NaN,
+-inf) in that row, each row and the column alike; what stays refused (a whole number of an infinity) is refused
with one exception; values are numpy's of float64 whatever the storage, as each row's are."""
from __future__ import annotations

from decimal import Decimal
from fractions import Fraction
import math
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tablecraft_support import make_step
from tarvenacore.tablecraft import TableCraftC

T = pytest.importorskip("tarvenacore.tablecraft2").TableCraftC2
pa = pytest.importorskip("pyarrow")

NAN, INF = float("nan"), float("inf")


def run(values, formula, road, monkeypatch):
    """('values', list) or ('refused', type, message) of the formula over column x (or a frame) on one road."""
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula)
    if road == "rows":
        monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            frame = values if isinstance(values, pd.DataFrame) else pd.DataFrame({"x": values})
            out = TableCraftC._step_run_formula(frame, step)["y"]
        return "values", [None if pd.isna(v) else float(v) for v in out.tolist()]
    except Exception as e:  # noqa: BLE001 - both roads must refuse alike
        return "refused", type(e), str(e)
    finally:
        monkeypatch.undo()


def gap(values):
    # a nullable column whose missing row holds 0 in its data: no row to refuse
    return pd.Series(values + [None], dtype="Int64")


# Each MATH function of the catalogue, by name: its rows outside the domain (formula, values, numpy's values), or
# why it has none. A row outside a float function's domain (a pole, an overflow) gets numpy's value in that row on
# both roads: no column step fails because of one row's value.
DOMAIN = {
    "SQRT": [("SQRT(col[x])", [4.0, -1.0, NAN], [2.0, NAN, None])],
    "SQRTPI": [("SQRTPI(col[x])", [0.0, -2.0], [0.0, NAN])],
    "LN": [("LN(col[x])", gap([1, 0]), [0.0, -INF, None]), ("LN(col[x])", [1.0, -1.0], [0.0, NAN])],
    "LOG10": [("LOG10(col[x])", pd.Series([100, -2, 0], dtype="int64"), [2.0, NAN, -INF]),
              ("LOG10(col[x])", [100.0, 0.0, 5.0], [2.0, -INF, np.log10(5.0)])],
    "LOG2": [("LOG2(col[x])", pd.Series([8, 0], dtype="uint64"), [3.0, -INF])],
    "LOG": [("LOG(col[x])", [100.0, 0.0], [2.0, -INF]), ("LOG(col[x], 1)", [10.0, 1.0, NAN], [INF, NAN, None]),
            ("LOG(col[x], -2)", [10.0], [NAN])],
    "EXP": [("EXP(col[x])", [0.0, 1000.0], [1.0, INF])],
    "SINH": [("SINH(col[x])", gap([0, 800]), [0.0, INF, None])],
    "COSH": [("COSH(col[x])", pd.Series([0, -800], dtype="int16"), [1.0, INF])],
    "TANH": [("TANH(col[x])", [INF, NAN], [1.0, None])],
    "ACOS": [("ACOS(col[x])", [1.0, 2.0], [0.0, NAN])],
    "ASIN": [("ASIN(col[x])", pd.Series([0.0, -1.5], dtype="float32"), [0.0, NAN])],
    "ATAN": [("ATAN(col[x])", [INF], [np.pi / 2])],
    "ACOT": [("ACOT(col[x])", [-INF], [np.pi])],
    "ARCTANH": [("ARCTANH(col[x])", [0.0, 1.0, -1.0, 2.0], [0.0, INF, -INF, NAN])],
    "ARCCOSH": [("ARCCOSH(col[x])", [1.0, 0.5], [0.0, NAN])],
    "ARCSINH": [("ARCSINH(col[x])", [-INF], [-INF])],
    "SIN": [("SIN(col[x])", [0.0, INF], [0.0, NAN])], "COS": [("COS(col[x])", [0.0, -INF], [1.0, NAN])],
    "TAN": [("TAN(col[x])", [0.0, INF], [0.0, NAN])],
    "COT": [("COT(col[x])", [0.0, -0.0, INF], [INF, -INF, NAN])],
    "DEGREES": [("DEGREES(col[x])", [1e308], [INF])],
    "RADIANS": [("RADIANS(col[x])", [INF], [INF])],
    "CBRT": [("CBRT(col[x])", [-INF, 8.0], [-INF, 2.0])],
    "SQUARE": [("SQUARE(col[x])", [2.0, 1e200], [4.0, INF])],
    "POWER": [("POWER(col[x], 0.5)", [4.0, -4.0], [2.0, NAN]), ("POWER(col[x], 400)", [10.0, 1.0], [INF, 1.0]),
              ("POWER(col[x], -1)", [0.0, 2.0], [INF, 0.5]), ("col[x] ** -1", [0.0, 2.0], [INF, 0.5])],
    "HYPOT": [("HYPOT(col[x], 2 * col[x])", [1e308, -INF, 3.0], [INF, INF, np.hypot(3.0, 6.0)])],
    "MULTIPLY": [("MULTIPLY(col[x], col[x])", [1e200, 2.0], [INF, 4.0])],
    "ADD": [("ADD(col[x], col[x])", [1e308, INF], [INF, INF])],
    "SUBTRACT": [("SUBTRACT(col[x], col[x])", [INF, 1.0], [NAN, 0.0])],
    "SUM": [("SUM(col[x], col[x])", [1e308, -INF], [INF, -INF])],
    "NANSUM": [("NANSUM(col[x], col[x])", [1e308, NAN], [INF, 0.0])],
    "PRODUCT": [("PRODUCT(col[x], col[x])", [1e200, 2.0], [INF, 4.0])],
    "NANPROD": [("NANPROD(col[x], col[x])", [1e200, NAN], [INF, 1.0])],
    "SUMSQ": [("SUMSQ(col[x], col[x])", [1e200, 1.0], [INF, 2.0])],
}
# functions with no row outside a domain to show: defined on every float, of integers alone (exact or refused
# beyond int64), refusing an infinity made a whole number (below), of texts, constants, or with a divisor (the
# integer and float division rules, unchanged)
NO_DOMAIN_ROW = {
    "ABS": "every float", "SIGN": "every float", "NEGATIVE": "every float", "REPLACE_EMPTY_NUM": "every float",
    "ROUND": "every float", "TRUNC": "every float", "ISNUMBER": "every value", "N": "every value",
    "MEDIAN": "every float", "INT": "whole numbers", "INT2": "whole numbers", "AROUND": "whole numbers",
    "CEILING2": "whole numbers", "FLOOR2": "whole numbers", "FIX": "whole numbers", "CEILING": "decimals",
    "FLOOR": "decimals", "FACT": "integers", "MULTINOMIAL": "integers", "GCD": "integers", "LCM": "integers",
    "ISEVEN": "integers", "ISODD": "integers", "BASE": "integers", "DECIMAL": "texts", "VALUE": "texts",
    "FLOAT": "texts", "PI": "a constant", "RAND": "random", "RANDBETWEEN": "random", "CREATE_INDICES": "no values",
    "MOD": "a divisor", "QUOTIENT": "a divisor", "DIVIDE": "a divisor", "REMAINDER": "a divisor",
    "HEAVISIDE": "every float",
}


def test_every_math_function_of_the_catalogue_has_a_row():
    names = {row[1] for row in T.arr_fn if row[0] == "MATH"}
    assert names - DOMAIN.keys() - NO_DOMAIN_ROW.keys() == set()
    assert not DOMAIN.keys() & NO_DOMAIN_ROW.keys()


@pytest.mark.parametrize("formula, values, want", [case for cases in DOMAIN.values() for case in cases] + [
    # the guard a user writes works: both branches are computed over every row
    ("IF(col[x] > 0, LOG10(col[x]), 0)", [100.0, 0.0, -5.0, NAN], [2.0, 0.0, 0.0, 0.0]),
    ("IF(col[x] >= 0, SQRT(col[x]), -1)", [4.0, -1.0], [2.0, -1.0]),
])
def test_a_row_outside_the_domain_is_numpys_value_on_both_roads(formula, values, want, monkeypatch):
    for road in ("pandas", "rows"):
        got = run(values, formula, road, monkeypatch)
        assert got[0] == "values", (road, got)
        assert np.array(got[1], dtype=float).tobytes() == np.array(want, dtype=float).tobytes(), (road, got)


@pytest.mark.parametrize("formula, values, error, message", [
    # refusals stay where no value is right: an infinity made a whole number
    ("CEILING2(col[x])", [1.5, NAN, INF], OverflowError, "CEILING2 of inf: cannot convert float infinity to integer"),
    ("FLOOR2(col[x])", [1.5, -INF], OverflowError, "FLOOR2 of -inf: cannot convert float infinity to integer"),
    ("FIX(col[x])", [1.5, NAN, -INF], OverflowError, "FIX"),
    ("AROUND(col[x])", [1.5, INF], OverflowError, "AROUND"),
    ("TRUNC(col[x])", [1.5, NAN, INF], OverflowError, "TRUNC"),
    ("INT(col[x])", [1.5, NAN, INF], OverflowError, "INT"),
])
def test_the_vectorised_road_refuses_what_each_row_refuses(formula, values, error, message, monkeypatch):
    fast = run(values, formula, "pandas", monkeypatch)
    assert fast[:2] == ("refused", error) and message in fast[2], fast
    assert run(values, formula, "rows", monkeypatch)[:2] == ("refused", error)


@pytest.mark.parametrize("formula, values, want", [
    # a NaN gives NaN where each row's function gives NaN; a missing nullable value stays missing
    ("SQRT(col[x])", [4.0, NAN], [2.0, None]),
    ("LN(col[x])", gap([1]), [0.0, None]),
    ("EXP(col[x])", [0.0, -1000.0, INF, -INF], [1.0, 0.0, INF, 0.0]),
    ("TRUNC(col[x], 2)", [1.555, NAN], [1.55, None]),
    ("LOG(col[x], 1)", gap([]), [None]),
    ("CEILING2(col[x])", gap([2]), [2.0, None]),
    # a NaN is a missing value to the whole-number functions: it stays one on both roads
    ("CEILING2(col[x])", [1.5, NAN], [2.0, None]), ("FLOOR2(col[x])", [1.5, NAN], [1.0, None]),
    ("FIX(col[x])", [-1.5, NAN], [-1.0, None]), ("AROUND(col[x])", [2.5, NAN], [2.0, None]),
    ("INT(col[x])", [1.5, NAN], [1.0, None]), ("TRUNC(col[x])", [-1.5, NAN], [-1.0, None]),
])
def test_sound_values_are_not_refused(formula, values, want, monkeypatch):
    assert run(values, formula, "pandas", monkeypatch) == ("values", want)
    assert run(values, formula, "rows", monkeypatch)[0] == "values"


# numpy's functions of float64 values: the float functions are numpy's on both roads
FUNCTIONS = {"SIN": np.sin, "COS": np.cos, "TAN": np.tan, "ATAN": np.arctan, "TANH": np.tanh,
             "SINH": np.sinh, "ARCSINH": np.arcsinh, "EXP": np.exp, "CBRT": np.cbrt,
             "ACOT": lambda v: np.pi / 2 - np.arctan(v)}


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
@pytest.mark.parametrize("dtype", ["float64", "float32", "int8", "uint16", "bool", "Float32", "Int16", "arrow-double"])
def test_values_are_numpys_functions_in_float64_on_every_storage(name, dtype, monkeypatch):
    # numpy's float64 loop of each row's float (never its float16 / float32 loops of narrow storages), on both roads
    values = np.random.default_rng(3).normal(0, 3, 200)
    if dtype == "bool":
        column = pd.Series(values > 0)
    elif dtype == "arrow-double":
        column = pd.Series(values, dtype=pd.ArrowDtype(pa.float64()))
    elif dtype == "Int16":
        column = pd.Series(np.round(values).astype(int), dtype="Int16")
    else:
        column = pd.Series(values if dtype.startswith("float") else np.round(values) + (dtype == "uint16") * 10,
                           dtype=dtype)
    want = [float(FUNCTIONS[name](np.float64(v))) for v in column]
    assert run(column, f"{name}(col[x])", "pandas", monkeypatch) == ("values", want)
    assert run(column, f"{name}(col[x])", "rows", monkeypatch) == ("values", want)


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(values=st.lists(st.floats(allow_nan=True, allow_infinity=True, width=64), min_size=1, max_size=6),
       name=st.sampled_from(["SQRT", "LN", "LOG10", "EXP", "ACOS", "ARCTANH", "ARCCOSH", "COSH", "COT", "SQRTPI",
                        "CEILING2", "AROUND", "TRUNC", "INT"]))
def test_both_roads_give_one_meaning(values, name, monkeypatch):
    # nothing a row refuses gets through the vectorised road; nothing a row gives is refused or changed; a float
    # function gives a value on every row, the same bits on both roads
    fast = run(values, f"{name}(col[x])", "pandas", monkeypatch)
    rows = run(values, f"{name}(col[x])", "rows", monkeypatch)
    assert fast[:2] == rows[:2]
    if name not in ("CEILING2", "AROUND", "TRUNC", "INT"):
        assert fast[0] == "values"
        assert np.array(fast[1], dtype=float).tobytes() == np.array(rows[1], dtype=float).tobytes()


@pytest.mark.parametrize("digits", list(range(0, -20, -1)))
def test_round_and_trunc_of_int64_by_every_power_of_ten(digits):
    edge = [2 ** 63 - 1, -2 ** 63, 0, 5, -5, 15, -25, 10 ** 18 // 2 * 3, -10 ** 18 // 2 * 3]
    # ties and their neighbours either side of zero, and values about +-2 ** 31 (where the
    # work changes ways), mixed among ones of any size so that runs of both kinds meet
    half = 10 ** -digits // 2
    ties = [k * half + e for k in (1, -1, 3, -3, 5, -5) for e in (-1, 0, 1)] + [2 ** 31 - 1, -2 ** 31, 2 ** 31, -2 ** 31 - 1]
    rng = np.random.default_rng(-digits)
    mixed = rng.integers(-2 ** 63, 2 ** 63 - 1, 300).tolist() + rng.integers(-2 ** 32, 2 ** 32, 300).tolist()
    values = [v for v in edge + ties + rng.permutation(np.array(mixed, dtype=object)).tolist()
              if abs(round(v, digits)) < 2 ** 63]
    col = pd.Series(values + [None], dtype="Int64")
    assert T.trv_round_fast("PANDAS", len(col), col, digits).tolist() == [round(v, digits) for v in values] + [pd.NA]
    m = 10 ** -digits
    cut = [abs(v) // m * m * (1 if v >= 0 else -1) for v in values]
    assert T.trv_trunc_fast("PANDAS", len(col), col, digits).tolist() == cut + [pd.NA]
    if abs(round(2 ** 63 - 1, digits)) >= 2 ** 63:
        with pytest.raises(OverflowError, match="does not fit"):
            T.trv_round_fast("PANDAS", 1, pd.Series([2 ** 63 - 1], dtype="int64"), digits)


@pytest.mark.parametrize("storage", ["int8", "int16", "int32", "uint8", "uint16", "uint32", "Int16", "UInt32"])
def test_powers_and_roundings_of_narrower_integers_are_each_rows(storage):
    # long enough to be read a block at a time; the largest values where blocks meet
    info = np.iinfo(storage.lower())
    values = np.random.default_rng(7).integers(info.min, info.max, 5000, endpoint=True).tolist()
    for at in (0, 2047, 2048, 4095, 4096, 4999):
        values[at] = info.min if at % 2 else info.max
    col = pd.Series(values, dtype=storage, index=np.arange(5000) * 2)
    if storage[0].isupper():
        col[::9] = pd.NA
    rows = [None if v is pd.NA else v for v in col.astype(object)]
    for formula, each in (("POWER", lambda v: v ** 2), ("ROUND", lambda v: round(v, -2)),
                          ("TRUNC", lambda v: abs(v) // 1000 * 1000 * (1 if v >= 0 else -1))):
        fn = {"POWER": T.trv_power_fast, "ROUND": T.trv_round_fast, "TRUNC": T.trv_trunc_fast}[formula]
        expected = [None if v is None else each(v) for v in rows]
        if max(abs(v) for v in expected if v is not None) >= 2 ** 63:
            with pytest.raises(OverflowError, match="does not fit"):
                fn("PANDAS", len(col), col, 2)
            continue
        out = fn("PANDAS", len(col), col, {"POWER": 2, "ROUND": -2, "TRUNC": -3}[formula])
        assert list(out.index) == list(col.index)
        assert [None if v is pd.NA else v for v in out.tolist()] == expected
    if info.max ** 3 >= 2 ** 63:
        # a cube beyond int64 in the second block is refused, one under a missing row is none
        with pytest.raises(OverflowError, match="does not fit"):
            T.trv_power_fast("PANDAS", len(col), col, 3)
        nullable = storage if storage[0].isupper() else storage.replace("uint", "UInt").replace("int", "Int")
        small = pd.Series(pd.array([3] * 2100 + [info.max] + [3] * 10, dtype=nullable))
        small[2100] = pd.NA
        assert T.trv_power_fast("PANDAS", len(small), small, 3).tolist()[2099:2102] == [27, pd.NA, 27]


@pytest.mark.parametrize("at", [0, 1, 1023, 1024, 2050, 4097, 4999])
@pytest.mark.parametrize("name, bad, storage, want", [
    ("SQRT", -4.0, "float64", NAN), ("LN", 0, "int64", -INF), ("LN", 0, "Int64", -INF), ("EXP", 1e5, "float64", INF),
    ("ACOS", 3, "Int64", NAN), ("CEILING2", np.inf, "float64", None), ("COT", 0.0, "float64", INF),
])
def test_a_row_outside_the_domain_is_met_wherever_it_lies(at, name, bad, storage, want):
    # a long column is worked a block of rows at a time: the row outside the domain gets numpy's value, the others
    # theirs; an infinity made a whole number is refused; missing values are no rows, whatever lies under them
    values = np.full(5000, 0.5 if storage == "float64" else 1)
    values[at] = bad
    column = pd.Series(values.astype("float64" if storage == "float64" else "int64"))
    fn = getattr(T, f"trv_{name.lower()}_fast")
    if storage == "Int64":
        column = pd.Series(pd.arrays.IntegerArray(column.to_numpy(), np.eye(1, 5000, at, dtype=bool)[0]))
        assert fn("PANDAS", 5000, column).isna().sum() == 1
        column = column.fillna(int(bad))
    if want is None:
        with pytest.raises(OverflowError, match=name):
            fn("PANDAS", 5000, column)
        return
    with np.errstate(all="raise"):
        out = np.asarray(fn("PANDAS", 5000, column), dtype=float)
    assert np.array_equal(np.delete(out, at), np.full(4999, out[at - 1 if at else 1]))
    assert np.isnan(out[at]) if np.isnan(want) else out[at] == want


@pytest.fixture(params=[2, 1, 0], ids=["avx512", "avx2", "baseline"])
def widest_pass(request):
    """Each vector pass the processor has (and the baseline loops), whatever machine runs the suite."""
    tc2 = pytest.importorskip("tarvenacore.tablecraft2")
    before = tc2._widest_vector_pass(request.param)
    yield request.param
    tc2._widest_vector_pass(before)


@pytest.mark.parametrize("name, numpys", [
    ("sqrt", np.sqrt), ("square", np.square), ("ceiling2", np.ceil), ("floor2", np.floor), ("fix", np.fix),
    ("around", np.around), ("int", np.trunc),
])
def test_the_one_pass_forms_give_numpys_values_bit_for_bit(name, numpys, widest_pass):
    # ties, signed zeros, subnormals and magnitudes past 2**52, over a length no block divides
    rng = np.random.default_rng(7)
    values = np.concatenate([rng.normal(0, 1e3, 4000), np.arange(-20.5, 20.5, 0.5), [-0.0, 0.0, 5e-324, -5e-324],
                             rng.normal(0, 1e17, 900), [2.0 ** 52 + 0.5, -(2.0 ** 53), 1e150]])
    if name == "sqrt":
        values = np.abs(values)
    column = pd.Series(values, index=np.arange(len(values)) * 3)
    with np.errstate(all="ignore"):
        got = np.asarray(getattr(T, f"trv_{name}_fast")("PANDAS", len(column), column), dtype=float)
        want = np.asarray(numpys(values), dtype=float)
    assert got.tobytes() == want.tobytes()


@pytest.mark.parametrize("name", ["SIGN", "NEGATIVE", "ABS", "SQUARE"])
def test_flags_are_the_integers_one_and_zero(name, monkeypatch):
    column = pd.Series([True, False, True])
    assert run(column, f"{name}(col[x])", "pandas", monkeypatch) == run(column, f"{name}(col[x])", "rows", monkeypatch)


@pytest.mark.parametrize("formula, values", [
    # objects that are each a real number to the host's math: Decimals, integers and floats mixed
    ("SIN(col[x])", pd.Series([0.5, Decimal("0.25"), 2], dtype=object)),
    ("LN(col[x])", pd.Series([Decimal("2.5"), 1.0, Fraction(1, 3)], dtype=object)),
    ("SQRT(col[x])", pd.Series([Decimal("4"), 9.0, Decimal("-1")], dtype=object)),
    ("EXP(col[x])", pd.Series([Decimal("1000"), 1.0], dtype=object)),
    # whole numbers beyond 64 bits are each row's Python integers, digits kept
    ("INT2(col[x])", [0.5, 1e308, -2.5]),
    ("INT2(col[x])", [-1e19, 2.0 ** 62]),
    ("INT2(col[x])", pd.Series([1.5, 3.4e38], dtype="float32")),
    # a missing nullable or Arrow value is no row to refuse; a NaN among their values is each row's NaN
    ("INT2(col[x])", pd.Series([1.5, None, -2.5], dtype="Float64")),
    ("INT2(col[x])", pd.Series([1.5, None, 1e300], dtype=pd.ArrowDtype(pa.float64()))),
    ("SIGN(col[x])", pd.Series(pa.array([0.5, None, NAN, -0.25]), dtype=pd.ArrowDtype(pa.float64()))),
    ("HEAVISIDE(col[x], 0.5)", pd.Series(pd.arrays.FloatingArray(np.array([0.5, 0.0, NAN]),
                                                                 np.array([False, True, False])))),
])
def test_storages_beyond_the_kernels_give_each_rows_meaning(formula, values, monkeypatch):
    fast, rows = run(values, formula, "pandas", monkeypatch), run(values, formula, "rows", monkeypatch)
    assert fast == rows if rows[0] == "values" else fast[:2] == rows[:2], (fast, rows)


@pytest.mark.parametrize("x", [
    [-1.0, 0.0, 1.0, NAN, -0.0, INF, -INF],
    pd.Series([-1, 0, 1, None, 0, 7, -7], dtype="Int64"),
    pd.Series([-1.0, 0.0, 1.0, None, -0.0, NAN, 2.0], dtype="Float64"),
    pd.Series([-1.0, -0.0, 1.0, NAN, 0.0, INF, -INF], dtype="float32"),
    pd.Series([-1, 0, 1, None, 0, 3, -3], dtype=pd.ArrowDtype(pa.int64())),
])
@pytest.mark.parametrize("h", [
    pd.Series([None, None, None, None, None, None, 0.5], dtype="Float64"),
    pd.Series([None, 2, None, 4, None, None, None], dtype="Int64"),
    pd.Series([None] * 7, dtype=pd.ArrowDtype(pa.float64())),
])
def test_heaviside_beside_a_missing_second_value_is_each_rows(x, h, monkeypatch):
    # the second value is the result only where the first is zero: elsewhere 0 or 1, even where it is missing
    frame = pd.DataFrame({"x": x, "h": h})
    fast = run(frame, "HEAVISIDE(col[x], col[h])", "pandas", monkeypatch)
    assert fast == run(frame, "HEAVISIDE(col[x], col[h])", "rows", monkeypatch)
    assert fast[0] == "values"


@pytest.mark.parametrize("formula, values, want", [
    # values beyond int64 rounded to more tens than they have: results that fit, as each row gives them
    ("ROUND(col[x], -20)", pd.Series([2 ** 64 - 1, 2 ** 63 + 5, 7], dtype="uint64"), [0, 0, 0]),
    ("TRUNC(col[x], -20)", pd.Series([2 ** 64 - 1, 2 ** 63 + 5, 7], dtype="uint64"), [0, 0, 0]),
    ("ROUND(col[x], -25)", pd.Series([2 ** 64 - 1, None, 5], dtype="UInt64"), [0, None, 0]),
    ("TRUNC(col[x], -21)", pd.Series([2 ** 63 + 5, 3], dtype="category"), [0, 0]),
    ("ROUND(col[x], -31)", pd.Series([10 ** 30, -5 * 10 ** 29], dtype=object), [0, 0]),
    # more tens than any integer holds: 0 at once, on every road, a number alone too
    ("ROUND(col[x], -10 ** 30)", pd.Series([2 ** 63 - 1, -(2 ** 63), 5]), [0, 0, 0]),
    ("ROUND(7, -10 ** 30) + col[x]", pd.Series([1, 2]), [1, 2]),
])
def test_integers_rounded_to_tens_give_each_rows_value(formula, values, want, monkeypatch):
    for road in ("pandas", "rows"):
        assert run(values, formula, road, monkeypatch) == ("values", want), road


@pytest.mark.parametrize("formula", ["GCD(col[x], col[x])", "LCM(col[x], 4)", "GCD(6, col[x])"])
def test_integer_functions_of_an_empty_column_of_objects_give_no_rows(formula, monkeypatch):
    values = pd.Series([], dtype=object)
    assert run(values, formula, "pandas", monkeypatch) == run(values, formula, "rows", monkeypatch) == ("values", [])


def on_engine(frame, formula, engine):
    """Column y of the formula step over `frame` on Dask's partitions or Spark's batches, as plain floats."""
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula)
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        if engine == "dask":
            import dask
            import dask.dataframe as dd
            with dask.config.set({"dataframe.convert-string": False}):
                ddf = dd.from_pandas(frame, npartitions=2, sort=False)
            out = TableCraftC._step_run_formula(ddf, step)["y"].compute(scheduler="sync").tolist()
        else:
            import pyspark.pandas as ps
            sdf = TableCraftC._step_run_formula(ps.from_pandas(frame), step)
            out = [r[0] for r in sdf.spark.frame(index_col="_i").orderBy("_i").select("y").collect()]
    return [None if v is None or pd.isna(v) else float(v) for v in out]


# the guards a user writes over a column with a zero and a negative value, and the bare function beside them
GUARDS = [
    ("IF(col[x] > 0, LOG10(col[x]), 0)", [2.0, 0.0, 0.0, -300.0]),
    ("IF(col[x] >= 0, SQRT(col[x]), -1)", [10.0, 0.0, -1.0, 1e-150]),
    ("LOG10(col[x])", [2.0, -INF, NAN, -300.0]),
]
GUARD_FRAME = pd.DataFrame({"x": [100.0, 0.0, -5.0, 1e-300]})


@pytest.mark.parametrize("engine", ["dask"])
@pytest.mark.parametrize("formula, want", GUARDS)
def test_guards_and_domains_on_dask_partitions(formula, want, engine):
    pytest.importorskip("dask.dataframe")
    got = on_engine(GUARD_FRAME, formula, engine)
    assert np.array(got, dtype=float).tobytes() == np.array(want, dtype=float).tobytes(), got


def test_guards_and_domains_on_spark_batches(spark):
    # Spark holds a NaN of a double as NaN (not a missing value): read both as missing
    for formula, want in GUARDS:
        got = on_engine(GUARD_FRAME, formula, "spark")
        want = [None if w is None or math.isnan(w) else w for w in want]
        assert got == want, (formula, got)


# half-way decimals: the value each float holds lies just above or below the half (372.05 is
# 372.05000000000001136..., 2.675 is 2.67499999999999982236..., 1.115 is 1.11499999999999999111...)
HALVES = pd.DataFrame({"x": [372.05, 2.675, 1.115, 1234.565, -2.675, 0.125, NAN],
                       "d": [1, 2, 2, 2, 2, 2, 2]})
HALVES_ROUNDED = [372.1, 2.67, 1.11, 1234.57, -2.67, 0.12, None]


@pytest.mark.parametrize("formula", [
    "ROUND(col[x], col[d])", "ROUND(MIN(col[x], 1e5), col[d])", "ROUND(col[x] + 0, col[d])",
    "IF(col[d] == 1, ROUND(col[x], 1), ROUND(col[x], 2))", "ROUND(MIN(col[x], 1e5), 2) * 0 + ROUND(col[x], col[d])",
])
@pytest.mark.parametrize("road", ["pandas", "rows", "dask"])
def test_round_of_a_float_rounds_the_value_it_holds_on_every_road(formula, road, monkeypatch):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
        got = on_engine(HALVES, formula, "dask")
    else:
        got = run(HALVES, formula, road, monkeypatch)
        assert got[0] == "values", got
        got = got[1]
    assert got == HALVES_ROUNDED


@pytest.mark.parametrize("formula, want", [
    ("ROUND(372.05, 1)", 372.1), ("ROUND(2.675, 2)", 2.67), ("ROUND(1234.565, 2)", 1234.57), ("ROUND(1.115, 2)", 1.11),
    ("ROUND(2.675, 2) + col[x] * 0", 2.67), ("ROUND(MIN(372.05, 1e5), 1)", 372.1),
])
def test_round_of_constants_rounds_the_value_they_hold(formula, want, monkeypatch):
    frame = pd.DataFrame({"x": [1.0, 2.0]})
    for road in ("pandas", "rows"):
        assert run(frame, formula, road, monkeypatch) == ("values", [want, want]), road


@pytest.mark.parametrize("n", [1, 3, 7, 8, 9, 17, 1031])
def test_int64_products_are_exact_on_every_pass(n, widest_pass):
    # lengths around the vector widths; a product beyond int64 in the last row is refused, one under a missing row
    # is none
    rng = np.random.default_rng(n)
    a, b = rng.integers(-2 ** 31, 2 ** 31, n), rng.integers(-2 ** 31, 2 ** 31, n)
    a[::5] = rng.integers(-2 ** 62, 2 ** 62, len(a[::5]))
    b[::5] = rng.integers(-1, 2, len(b[::5]))
    for x, y in ((a, b), (a[::-1], b[::-1])):
        got = T.trv_multiply_fast("PANDAS", n, pd.Series(x), pd.Series(y))
        assert got.tolist() == [int(p) * int(q) for p, q in zip(x, y)]
    big = np.ones(n, dtype=np.int64)
    big[-1] = 2 ** 62
    with pytest.raises(OverflowError, match="MULTIPLY"):
        T.trv_multiply_fast("PANDAS", n, pd.Series(big), pd.Series(np.full(n, 4)))
    held = pd.Series(pd.arrays.IntegerArray(big, np.arange(n) == n - 1))
    assert T.trv_multiply_fast("PANDAS", n, held, pd.Series(np.full(n, 4))).tolist() == [4] * (n - 1) + [pd.NA]


@pytest.mark.parametrize("formula", [
    "ROUND(col[x], 2)", "SQRT(col[x])", "CEILING2(col[x])", "AROUND(col[x])", "SQUARE(col[x])", "TRUNC(col[x], 1)",
    "LOG10(col[x])", "col[x] * 2", "col[x] + col[x]", "SUM(col[x], 1)", "MULTIPLY(col[x], col[x])",
    "ROUND(col[x], -1)", "SIGN(col[x])", "IF(col[x] > 3, 1, 0)",
])
@pytest.mark.parametrize("dtype", [">f8", ">i8", ">f4", ">i4"])
def test_numbers_stored_big_endian_are_the_values_they_are(formula, dtype, monkeypatch):
    # a frame read from a big-endian file: each value read as the number it holds, on both roads
    values = [2.675, 4.0, 9.0, 12.5, -3.0] if dtype[1] == "f" else [3, 4, 1250, -7, 12]
    stored = pd.DataFrame({"x": np.array(values, dtype=dtype)})
    native = pd.DataFrame({"x": np.array(values, dtype=dtype.replace(">", "<"))})
    for road in ("pandas", "rows"):
        assert run(stored, formula, road, monkeypatch) == run(native, formula, road, monkeypatch), road


@pytest.mark.parametrize("formula, values", [
    ("SUM(LOG10(col[x]))", [0.0, -1.0, 10.0]), ("POWER(-8, 1 / 3) + col[x]", [1.0, 2.0]),
    ("ROUND(1.2345678901234567e-8, 25) + col[x]", [1.0, 2.0]), ("POWER(0.0, -1) * col[x]", [1.0, 2.0]),
    ("LOG(col[x], 1)", [1.0, 10.0]), ("ACOS(2) + SQRT(col[x])", [-1.0, 4.0]), ("SQRT(-1) + LN(0)", [1.0]),
    ("POWER(col[x], 0.5) + HYPOT(1e308, 1e308)", [-4.0, 4.0]), ("EXP(1000) + COT(col[x])", [0.0, 1.0]),
])
@pytest.mark.parametrize("setting", ["raise", "warn"])
def test_values_outside_a_domain_report_nothing_and_leave_numpys_settings(formula, values, setting, monkeypatch):
    # the caller's own settings (numpy raising or warning) neither fail the step, nor show a warning, nor change, on
    # both roads
    frame = pd.DataFrame({"x": values})
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula)
    results = []
    for road in ("pandas", "rows"):
        if road == "rows":
            monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
        with warnings.catch_warnings(record=True) as seen, np.errstate(all=setting):
            warnings.simplefilter("always")
            before = np.geterr()
            out = TableCraftC._step_run_formula(frame.copy(), step)["y"]
            assert np.geterr() == before
        assert [str(w.message) for w in seen] == [], road
        results.append([None if pd.isna(v) else float(v) for v in out.tolist()])
        monkeypatch.undo()
    assert results[0] == results[1]
