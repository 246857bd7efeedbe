"""Rounding and truncation."""
import decimal
import math
import threading
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

tc2 = pytest.importorskip("tarvenacore.tablecraft2", reason="tablecraft2 loads computekit, which is not built here")
T = tc2.TableCraftC2

nan = float("nan")


def fast(name, *args):
    return getattr(T, f"trv_{name}_fast")("PANDAS", 3, *args)


@pytest.mark.parametrize("fn, n, s, expected", [
    ("ceiling", 2.341, 0.01, 2.35), ("floor", 2.349, 0.01, 2.34), ("ceiling", -2.341, 0.01, -2.34),
    ("floor", -2.341, 0.01, -2.35), ("ceiling", 2.1, 1, 3.0), ("floor", 2.9, 1, 2.0), ("ceiling", 7, 0.01, 7.0),
    ("ceiling", 2.1, 0, 3.0), ("ceiling", 2.34, 0.5, 2.4), ("ceiling", 2.11, 1.0, 2.2), ("ceiling", 2.11, 1, 3.0),
    ("ceiling", 2.34, 0.0, 2.4), ("ceiling", 1e-07, 0.01, 0.01), ("floor", 1e-07, 0.01, 0.0),
    ("ceiling", "2.5", 1, 3.0),
])
def test_ceiling_and_floor(fn, n, s, expected):
    got = getattr(T, "trv_" + fn)(n, s)
    assert got == expected and type(got) is float


def test_ceiling_and_floor_edges_leave_the_decimal_context_alone():
    before = decimal.getcontext().rounding
    assert math.copysign(1, T.trv_ceiling(-0.5, 1)) == -1
    with pytest.raises(NotImplementedError, match="^significance > 1 not supported$"):
        T.trv_ceiling(2, 1.5)
    with pytest.raises(NotImplementedError, match="^significance < 0 not supported$"):
        T.trv_floor(2, -0.01)
    with pytest.raises(decimal.InvalidOperation):
        T.trv_ceiling(None, 0.1)
    with pytest.raises(decimal.InvalidOperation):
        T.trv_ceiling(float("inf"), 0.1)
    with pytest.raises(decimal.InvalidOperation):
        T.trv_ceiling(1.2e30, 0.01)
    assert math.isnan(T.trv_floor(nan, 0.1))
    with pytest.raises(TypeError):
        T.trv_ceiling(1, "0.1")
    assert decimal.getcontext().rounding == before
    assert decimal.Decimal("2.5").quantize(decimal.Decimal("1")) == 2  # still half-even in this thread
    seen = []
    t = threading.Thread(target=lambda: seen.append((T.trv_floor(2.55, 0.1), decimal.getcontext().rounding)))
    t.start()
    t.join()
    assert seen == [(2.5, decimal.ROUND_HALF_EVEN)]


@pytest.mark.parametrize("fn, n, expected", [
    ("ceiling2", 2.1, 3), ("ceiling2", -2.1, -2), ("floor2", -2.1, -3), ("ceiling2", -0.5, 0),
    ("fix", -2.5, -2), ("fix", 2.5, 2), ("int", -2.7, -2), ("int", 2.7, 2), ("int", True, 1), ("int", "42", 42),
    ("int2", " 42 ", 42),
    ("around", 1, 1), ("around", 2, 2), ("around", 2.9, 3), ("around", 3.1, 3), ("around", 2.5, 2),
    ("around", 3.5, 4), ("around", -3, -3),
    ("trunc", 3.789, 3), ("trunc", -3.9, -3),
])
def test_one_argument_per_row(fn, n, expected):
    got = getattr(T, "trv_" + fn)(n)
    assert got == expected and type(got) is int


@pytest.mark.parametrize("n, d, expected", [
    (3.789, 2, 3.78), (0.29, 2, 0.29), (123.4, -1, 120), (-3.789, 2, -3.78), (7, 0, 7), (2.0 ** 70, 0, 1180591620717411300000),
    (1e-7, 3, 0.0),
])
def test_trunc_keeps_digits_per_row(n, d, expected):
    got = T.trv_trunc(n, d)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("fn, arg, error", [
    ("ceiling2", -float("inf"), OverflowError), ("floor2", float("inf"), OverflowError), ("fix", None, TypeError),
    ("around", "2", TypeError), ("trunc", "2", TypeError), ("trunc", None, TypeError), ("int2", nan, ValueError),
    ("int2", "4.2", ValueError), ("int", None, TypeError), ("round", None, TypeError),
])
def test_per_row_errors(fn, arg, error):
    with pytest.raises(error):
        getattr(T, "trv_" + fn)(*((arg, 0) if fn == "round" else (arg,)))


def test_round_per_row_and_vectorised():
    assert T.trv_round(2.5, 0) == 2.0 and T.trv_round(3.5, 0) == 4.0 and T.trv_round(2.675, 2) == 2.67
    assert T.trv_round(125, -1) == 120 and T.trv_round(135, -1) == 140
    # the value the float holds (2.67499999999999982236431605997495353221893310546875), on both roads
    assert fast("round", pd.Series([2.675, 2.5, 3.5, 125.0, nan]), 2).tolist()[:4] == [2.67, 2.5, 3.5, 125.0]


@pytest.mark.parametrize("d", [-3, -1, 0, 1, 2, 5, 12])
def test_vectorised_rounding_is_each_rows(d):
    rng = np.random.default_rng(d + 10)
    values = rng.normal(0, 1000, 2000)
    values[::7] = nan
    values[3] = np.inf
    col = pd.Series(values, index=np.arange(5, 2005), name="v")
    want = pd.Series([round(v, d) for v in values], index=col.index, name="v")
    pd.testing.assert_series_equal(fast("round", col, d), want)
    finite = np.nan_to_num(values, nan=0.5, posinf=7.5)
    np.testing.assert_array_equal(fast("int", pd.Series(finite)), np.trunc(finite))
    with pytest.raises(OverflowError, match="INT of inf: cannot convert float infinity to integer"):
        fast("int", col)
    gaps = np.where(np.isinf(values), 7.5, values)  # a NaN is a missing value: it stays one
    np.testing.assert_array_equal(fast("int", pd.Series(gaps)), np.trunc(gaps))


def test_vectorised_forms():
    col = pd.Series([2.9, 3.1, 2.5, 3.5], index=[1, 3, 5, 7])
    assert fast("around", col).tolist() == [3.0, 3.0, 2.0, 4.0]
    assert fast("trunc", 3.789) == 3.0 and fast("trunc", 3.789, 2) == 3.78
    assert fast("trunc", 123.4, -1) == 120.0 and fast("trunc", -3.9) == -3.0
    assert math.copysign(1, fast("ceiling2", -0.5)) == -1
    assert fast("fix", -2.5) == -2.0 and fast("floor2", 2.7) == 2.0
    out = fast("int", pd.Series([2.7, -2.7], index=[4, 6], name="n"))
    assert out.tolist() == [2.0, -2.0] and type(out) is np.ndarray  # the array of the values, no labels
    out = fast("int2", pd.Series(["4.2", "-2.7"], index=[4, 6]))
    assert out.tolist() == [4, -2] and out.dtype == np.int64 and type(out) is np.ndarray
    # texts where a number is taken: each row's int() of the text
    with pytest.raises(ValueError, match="invalid literal for int"):
        fast("int", pd.Series(["4.2", "-2.7"]))
    assert fast("int", pd.Series(["4", " -2 "])).tolist() == [4, -2]
    with pytest.raises(ValueError, match="^cannot convert float NaN to integer$"):
        fast("int2", pd.Series([1.5, nan]))
    with pytest.raises(ValueError):
        fast("int2", pd.Series(["x"]))
    assert fast("int2", pd.Series([1.5, -1.5])).tolist() == [1, -1]
    assert fast("int2", np.array([" 7 ", "1_0"], dtype=object)).tolist() == [7, 10]


@pytest.mark.parametrize("fn", ["ceiling2", "floor2", "fix", "around", "int", "trunc"])
def test_a_nan_stays_missing_on_both_roads(fn):
    # a NaN is a float column's missing value: the whole number of a missing value is missing
    assert math.isnan(getattr(T, "trv_" + fn)(nan))
    out = fast(fn, pd.Series([1.5, nan]))
    assert out[0] == getattr(T, "trv_" + fn)(1.5) and math.isnan(out[1])


@pytest.mark.parametrize("fn", ["ceiling2", "floor2", "fix", "around", "int", "int2", "trunc"])
def test_both_roads_agree_on_whole_numbers(fn):
    values = [-3.5, -2.5, -1.2, -0.7, 0.0, 0.4, 1.5, 2.5, 7.999, 1e10 + 0.5]
    out = fast(fn, pd.Series(values))
    for x, y in zip(values, out):
        assert getattr(T, "trv_" + fn)(x) == y, (fn, x)


@pytest.mark.parametrize("d", [-2, -1, 0, 1, 2, 3, 6])
def test_trunc_cuts_the_text_form_on_both_roads(d):
    rng = np.random.default_rng(d + 100)
    values = [round(v, int(k)) for v, k in zip(rng.normal(0, 100, 3000), rng.integers(0, 8, 3000))]
    values += [0.29, 0.57, 4.35, -1.13, 2.675, 1e-7, 123.4]
    col = pd.Series(values + [nan], index=range(7, 7 + len(values) + 1), name="t")
    out = fast("trunc", col, d)  # a NaN is a missing value: it stays one
    assert out.index.equals(col.index) and out.name == "t" and np.isnan(out.iloc[-1])
    for x, y in zip(values, out):
        assert float(T.trv_trunc(x, d)) == y, (x, d)
    assert fast("trunc", pd.Series([0.29, 0.57]), 2).tolist() == [0.29, 0.57]
    assert fast("trunc", pd.Series([7, -12]), -1).tolist() == [0.0, -10.0]


@pytest.mark.parametrize("dtype", ["float64", "Float64", "object"])
def test_trunc_gives_one_result_whatever_the_dtype(dtype):
    col = pd.Series([0.29, 1.005, -2.675], dtype=dtype)
    assert T.trv_trunc_fast("PANDAS", 3, col, 2).tolist() == [T.trv_trunc(v, 2) for v in [0.29, 1.005, -2.675]]


@pytest.mark.parametrize("d", [-1, 0, 1, 2, 3])
@pytest.mark.parametrize("n", [0.29, 0.57, 4.35, -1.13, 2.675, 1.005, 123.4, 7, -12, np.float64(0.29)])
def test_trunc_of_a_constant_is_what_every_column_kind_gives(n, d):
    constant = T.trv_trunc_fast("PANDAS", 1, n, d)
    # the array module's scalar, not a column; an integer cut to a whole number is a host integer, as per row
    assert isinstance(constant, int if isinstance(n, int) and d <= 0 else np.floating)
    for col in (pd.Series([n]), pd.Series([n], dtype="Float64"), pd.Series([n], dtype=object), np.array([n])):
        assert T.trv_trunc_fast("PANDAS", 1, col, d).tolist() == [constant], (type(col), col.dtype)
    assert constant == float(T.trv_trunc(n, d))


def test_trunc_of_a_nullable_column_keeps_missing_values():
    out = T.trv_trunc_fast("PANDAS", 2, pd.Series([0.29, None], dtype="Float64"), 2)
    assert out.iloc[0] == 0.29 and out.isna().tolist() == [False, True]


def host_round(v, d):
    try:
        return round(v, d)
    except OverflowError:
        return OverflowError


def halves(draw_int, digits):
    """A decimal of `digits` + 1 places ending in 5 (the half-way text), as the float nearest it."""
    return float(f"{draw_int}5e{-(digits + 1)}")


@settings(max_examples=300, deadline=None)
@given(values=st.lists(st.one_of(st.floats(width=64), st.builds(halves, st.integers(-10 ** 17, 10 ** 17),
                                                                  st.integers(0, 20))),
                       min_size=1, max_size=40),
       d=st.one_of(st.integers(-25, 25), st.integers(-400, 400)))
def test_round_of_floats_is_the_hosts_round_on_both_roads(values, d):
    # the decimal nearest the value each float holds, ties to even, read back as the nearest double: the host's
    # round bit for bit, a column (contiguous and strided) and each row alike; refused where the host refuses
    want = [host_round(v, d) for v in values]
    if OverflowError in want:
        with pytest.raises(OverflowError):
            T.trv_round_fast("PANDAS", len(values), pd.Series(values), d)
        return
    wide = np.empty(2 * len(values))
    wide[::2] = values
    for col in (pd.Series(values), wide[::2]):
        got = np.asarray(T.trv_round_fast("PANDAS", len(values), col, d), dtype=float)
        assert got.tobytes() == np.array(want, dtype=float).tobytes(), (values, d)
    rows = [T.trv_round(v, d) for v in values]
    assert np.array(rows, dtype=float).tobytes() == np.array(want, dtype=float).tobytes()


@pytest.mark.parametrize("storage", ["Float64", "float32", "arrow"])
def test_round_of_other_float_storages_is_each_rows(storage):
    values = [372.05, None, 2.675, -1.115]
    if storage == "arrow":
        pa = pytest.importorskip("pyarrow")
        col = pd.Series(values, dtype=pd.ArrowDtype(pa.float64()))
    else:
        col = pd.Series(values, dtype=storage)
    got = T.trv_round_fast("PANDAS", 4, col, 2 if storage != "float32" else 1)
    d = 2 if storage != "float32" else 1
    want = [None if v is None else round(float(np.float32(v)) if storage == "float32" else v, d) for v in values]
    assert [None if pd.isna(v) else v for v in got.tolist()] == want


def float_bits(u):
    return np.array([u], dtype=np.uint64).view(np.float64)[0].item()


any_float = st.one_of(
    st.integers(0, 2 ** 64 - 1).map(float_bits),  # every bit pattern: subnormals, NaN payloads, -0.0, infinities
    st.builds(math.ldexp, st.integers(-2 ** 53, 2 ** 53), st.integers(-60, 12)),  # about 2**52 and 2**53
    st.builds(halves, st.integers(-10 ** 17, 10 ** 17), st.integers(0, 24)),
    st.floats(1e15, 1e23) | st.floats(-1e23, -1e15))


@pytest.fixture(params=[2, 1, 0], ids=["avx512", "avx2", "baseline"])
def widest_pass(request):
    """Each vector pass the processor has (and the baseline loops), whatever machine runs the suite."""
    before = tc2._widest_vector_pass(request.param)
    yield request.param
    tc2._widest_vector_pass(before)


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(values=st.lists(any_float, min_size=1, max_size=17), d=st.integers(-30, 30))
def test_round_is_the_hosts_on_every_pass_storage_and_length(widest_pass, values, d):
    # 1..17 rows: a vector's width and the rows left after it; the host's round bit for bit, its sign of zero kept
    want = [host_round(v, d) for v in values]
    if OverflowError in want:
        with pytest.raises(OverflowError):
            T.trv_round_fast("PANDAS", len(values), pd.Series(values), d)
        return
    bits = np.array(want, dtype=float).tobytes()
    spread = np.empty(3 * len(values))
    spread[::3] = values
    for col in (pd.Series(values), spread[::3], np.array(values, dtype=">f8"), pd.Series(values, dtype=object)):
        got = T.trv_round_fast("PANDAS", len(values), col, d)
        assert np.asarray(got, dtype=float).tobytes() == bits, (type(col), values, d)
    assert np.array([T.trv_round(v, d) for v in values], dtype=float).tobytes() == bits
    nullable = T.trv_round_fast("PANDAS", len(values), pd.Series(values, dtype="Float64"), d)
    numbers = [i for i, v in enumerate(values) if not math.isnan(v)]  # (a NaN is pandas' NA there)
    assert np.asarray(nullable.to_numpy(float, na_value=nan)[numbers]).tobytes() == np.array(want)[numbers].tobytes()
    narrow = [float(np.float32(v)) for v in values if abs(v) < 3e38 or not math.isfinite(v)]
    got = T.trv_round_fast("PANDAS", len(narrow), pd.Series(narrow, dtype="float32"), d)
    assert np.asarray(got, dtype=float).tobytes() == np.array([round(v, d) for v in narrow], dtype=float).tobytes()


@pytest.mark.parametrize("value, digits", [
    (1.2345678901234567e-8, 25), (-5.240707458162173e-33, 34), (4.9e-324, 330), (1e300, -301), (-4.87e78, -329),
    (2.675, 10 ** 30), (-2.675, -10 ** 30), (123.456, 2 ** 63),
])
def test_round_beyond_the_exact_powers_of_ten_is_the_hosts_on_every_road(value, digits):
    # places the powers of ten of a double do not hold exactly, or no C long holds: the host's round, quietly
    want = round(value, digits)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        constant = T.trv_round_fast("PANDAS", 1, value, digits)
        column = T.trv_round_fast("PANDAS", 2, pd.Series([value, value]), digits)
        row = T.trv_round(value, digits)
    for got in (constant, row, *column):
        assert np.float64(got).tobytes() == np.float64(want).tobytes(), (got, want)
