"""STATISTICS formulas (per row only): conversions, results and messages."""
import math
import statistics

import numpy as np
import pandas as pd

import pytest
from workcost import processor_time

T = pytest.importorskip("tarvenacore.tablecraft2", reason="tablecraft2 loads computekit, which is not built here").TableCraftC2

nan = float("nan")


def same(a, b):
    if b is pd.NA:
        return a is pd.NA
    return (isinstance(a, float) and math.isnan(a) and math.isnan(b)) or (a == b and type(a) is type(b))


@pytest.mark.parametrize("fn, args, expected", [
    ("min", (), None), ("max", (), None), ("mina", (), None), ("maxa", (), None),
    ("min", (3, 5), 3.0), ("max", ("2.5", 1, True), 2.5), ("min", ("2.5", 1, True), 1.0),
    ("min", (nan, 1, 2), nan), ("min", (1, nan, 0), 0.0), ("max", (1, nan), 1.0), ("max", (" 7 ", "inf"), math.inf),
    ("mina", (None, 5), 0.0), ("mina", ("abc", 3), 0.0), ("maxa", (True, 0.5), 1.0), ("maxa", (nan, 1), nan),
    ("average", (1, "2", True), 4.0 / 3), ("averagea", (True, False, "x", 4), 1.25), ("averagea", (None,), 0.0),
    ("averagea", (True, True, False), 2 / 3), ("maxa", (pd.NA, -1), 0.0), ("max", (pd.NA, 1), pd.NA),
    ("min", (2, pd.NA), pd.NA), ("stdevpa", (pd.NA, 2), 1.0),
    ("stdev_s", (pd.NA, None, 1, 3), math.sqrt(2)),
    ("mode", ("a", "b", "a"), "a"), ("mode_sngl", (1, 2, 2, 3), 2), ("harmean", (1, 4, 4), 2.0),
])
def test_extremes_means_and_modes(fn, args, expected):
    out = getattr(T, "trv_" + fn)(*args)
    assert out is None if expected is None else same(out, expected)


def test_earliest_of_equal_values_stays():
    assert math.copysign(1, T.trv_min(0.0, -0.0)) == 1 and math.copysign(1, T.trv_min(-0.0, 0.0)) == -1


@pytest.mark.parametrize("fn, args, error", [
    ("min", ("abc", 1), ValueError), ("min", (None, 1), TypeError),
    ("avedev", (pd.Timestamp(0),), TypeError), ("quartile", (None, 1), TypeError), ("max", (1, [1]), TypeError),
    ("average", (), ZeroDivisionError), ("averagea", (), ZeroDivisionError), ("average", ("x",), ValueError),
    ("mode", (), statistics.StatisticsError), ("mode_sngl", (), statistics.StatisticsError),
    ("harmean", (1, "a"), TypeError), ("avedev", (), ZeroDivisionError), ("avedev", ("a",), ValueError),
])
def test_statistics_errors(fn, args, error):
    with pytest.raises(error):
        getattr(T, "trv_" + fn)(*args)


def test_no_keywords():
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        T.trv_stdev(1, 2, x=3)


@pytest.mark.parametrize("fn, expected", [
    ("stdev_s", math.sqrt(2)), ("stdeva", math.sqrt(7 / 3)), ("stdev_p", math.sqrt(14 / 9)),
    ("stdevpa", math.sqrt(14 / 9)), ("varpa", 14 / 9), ("vara", 7 / 3),
])
def test_dispersion_with_a_text_that_is_no_number(fn, expected):
    assert getattr(T, "trv_" + fn)(1, "x", 3) == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize("fn", ["stdev", "stdevp", "var", "var_s", "varp", "var_p", "avedev"])
def test_strict_dispersion_refuses_text_and_none(fn):
    with pytest.raises(ValueError):
        getattr(T, "trv_" + fn)(1, "x", 3)
    with pytest.raises(TypeError):
        getattr(T, "trv_" + fn)(1, None, 3)


def test_dispersion_values():
    assert T.trv_stdeva(True, False) == pytest.approx(math.sqrt(0.5))
    assert T.trv_stdev_s(1, None, 3) == T.trv_stdev(1, 3)
    assert T.trv_stdeva(1, None, 3) == T.trv_stdeva(1, 0, 3)
    assert T.trv_var_s(1, 2, 4) == T.trv_var(1, 2, 4) and T.trv_var_p(1, 2, 4) == T.trv_varp(1, 2, 4)
    assert T.trv_stdevp(1, 2, 4) == statistics.pstdev([1.0, 2.0, 4.0])
    assert type(T.trv_vara(True, True, False)) is float  # integers 0 and 1 among floats
    assert T.trv_vara(True, True, False) == statistics.variance([1, 1, 0])
    for fn in (T.trv_stdev_s, T.trv_stdeva):  # NaN enters the list unchanged: the module's own outcome
        with pytest.raises(AttributeError):
            statistics.stdev([1.0, nan, 3.0])
        with pytest.raises(AttributeError):
            fn(1, nan, 3)
    assert T.trv_avedev(1, 2, 3, 4) == 1.0 and T.trv_avedev(5) == 0.0 and math.isnan(T.trv_avedev(1, nan))
    with pytest.raises(statistics.StatisticsError):
        T.trv_stdev_s(1, "x")  # one value left after the text is skipped


@pytest.mark.parametrize("fn, args, expected", [
    ("small", (5, 1, 3, 2), 3), ("small", (5, 5, 1, 2), 5), ("small", ("b", "a", 1), "a"),
    ("small", (5, 1, 3, True), 1), ("large", (5, 1, 3, 1), 5), ("large", (5, 1, 3, 3), 1),
    ("rank", (2, 10, 30, 20), 20), ("rank", (0, 10, 30, 20), 10), ("rank", (-1, 10, 30, 20), 20),
    ("rank", (2.9, 10, 30, 20), 20), ("rank", ("3", 10, 30, 20), 10), ("rank_eq", (2, 10, "30", 20), 20.0),
])
def test_order_statistics(fn, args, expected):
    assert same(getattr(T, "trv_" + fn)(*args), expected)


@pytest.mark.parametrize("fn, args, error, message", [
    ("small", (5, 1, 3, 0), ValueError, "Wrong Kth smallest: 0"),
    ("small", (5, 1, 3, 4), ValueError, "Wrong Kth smallest: 4"),
    ("small", (7,), ValueError, "Wrong Kth smallest: 7"),
    ("small", (5, "a", 9), ValueError, "Wrong Kth smallest: 9"),
    ("small", (5, 1, 3, 4.0), ValueError, "Wrong Kth smallest: 4.0"),
    ("large", (5, 1, 3, 4), ValueError, "Wrong Kth largest: 4"),
    ("large", (1,), ValueError, "Wrong Kth largest: 1"),
    ("small", (5, 1, 3, 2.5), ValueError, "SMALL takes a whole number for 'k' (got 2.5)"),
    ("small", (5, "a", 1), TypeError, "'<' not supported"),
    ("small", (5, 1, "2"), TypeError, "'<=' not supported"),
    ("small", (), IndexError, "tuple index out of range"),
    ("rank", (4, 10, 30, 20), IndexError, "list index out of range"),
    ("rank", (None, 1), TypeError, "int()"), ("rank", (nan, 1), ValueError, "cannot convert float NaN"),
    ("rank", (), IndexError, "tuple index out of range"),
    ("rank_eq", (1, "x"), ValueError, "could not convert string to float"),
])
def test_order_statistics_errors(fn, args, error, message):
    with pytest.raises(error) as info:
        getattr(T, "trv_" + fn)(*args)
    assert message in str(info.value)
    if error is ValueError and "Wrong" in message:
        assert str(info.value) == message


@pytest.mark.parametrize("fn", ["quartile", "quartile_inc"])
@pytest.mark.parametrize("quart, expected", [(1, 1.75), (2, 2.5), (0, 1.0), (4, 4.0), ("2", 2.5), (True, 1.75)])
def test_quartile(fn, quart, expected):
    out = getattr(T, "trv_" + fn)(1, 2, 3, 4, quart)
    assert out == expected and isinstance(out, float)


@pytest.mark.parametrize("fn", ["percentile", "percentile_inc"])
@pytest.mark.parametrize("p, expected", [(0.25, 2.0), (1, 5.0), (0, 1.0), ("0.5", 3.0)])
def test_percentile(fn, p, expected):
    assert getattr(T, "trv_" + fn)(1, 2, 3, 4, 5, p) == expected


def test_exclusive_quantiles_use_the_exclusive_method():
    assert T.trv_quartile_exc(1, 2, 3, 4, 1) == 1.25  # position (n + 1) / 4
    assert T.trv_quartile_exc(1, 2, 3, 4, 3) == 3.75
    assert T.trv_quartile_exc(1, 2, 3, 4, 2) == 2.5
    assert T.trv_percentile_exc(1, 2, 3, 4, 5, 0.25) == 1.5
    assert T.trv_percentile_exc(1, 2, 3, 4, 5, 0.5) == 3.0
    assert T.trv_percentile_exc(7, 8, 9, 0.5) == np.percentile([7.0, 8.0, 9.0], 50, method="weibull")


@pytest.mark.parametrize("fn, args, message", [
    ("quartile", (1, 2, 3, 4, 5), "Wrong quart argument, requires 0,1,2,3,4. Got 5.0"),
    ("quartile_exc", (1, 2, 3, 4, 2.5), "Wrong quart argument, requires 0,1,2,3,4. Got 2.5"),
    ("quartile", ("x", 9), "Wrong quart argument, requires 0,1,2,3,4. Got 9.0"),
    ("percentile", (1, 2, 50), "Wrong % argument 50.0"),
    ("percentile_exc", (1, 2, -0.1), "Wrong % argument -0.1"),
    ("percentile_inc", (1, 2, 1.5), "Wrong % argument 1.5"),
])
def test_quantile_messages(fn, args, message):
    with pytest.raises(ValueError) as info:
        getattr(T, "trv_" + fn)(*args)
    assert str(info.value) == message


def test_quantile_conversions():
    with pytest.raises(ValueError, match="could not convert string to float"):
        T.trv_quartile("x", 2)
    with pytest.raises(TypeError):
        T.trv_percentile(1, None, 0.5)
    with pytest.raises(IndexError):
        T.trv_quartile()
    with pytest.raises(ValueError, match="Percentiles must be in the range"):
        T.trv_percentile(1, 2, nan)  # NaN passes our range test and reaches numpy


@pytest.mark.parametrize("x, y, expected", [
    (5, 2, 20), (5, 0, 1), (5, 5, 120), (0, 0, 1),
    (30, 20, math.perm(30, 20)),  # exact, not rounded through a double
    (10 ** 30, 2, 10 ** 60 - 10 ** 30),
])
def test_permut(x, y, expected):
    out = T.trv_permut(x, y)
    assert out == expected and type(out) is int


@pytest.mark.parametrize("x, y, error, message", [
    (3, 5, ValueError, "factorial() not defined for negative values"),
    (-1, 0, ValueError, "factorial() not defined for negative values"),
    (-1, -2, ValueError, "factorial() not defined for negative values"),
    (3, -2, ValueError, "k must be a non-negative integer"),  # math.perm's refusal
    (0, -1, ValueError, "k must be a non-negative integer"),
    (5.5, 2, ValueError, "PERMUT takes a whole number for 'x' (got 5.5)"),  # (5.0 is the integer 5)
    (5, True, TypeError, "Argument 'y' has incorrect type (expected int, got bool)"),
    (10 ** 9, 10 ** 8, ValueError, "more than 1000000 digits"),
    (10 ** 400, 10 ** 6, ValueError, "more than 1000000 digits"),
])
def test_permut_refusals(x, y, error, message):
    with pytest.raises(error) as info:
        T.trv_permut(x, y)
    assert message in str(info.value)


def test_permutationa():
    assert T.trv_permutationa(3, 2) == 9 and T.trv_permutationa(2, 0) == 1
    assert T.trv_permutationa(-2, 3) == -8 and T.trv_permutationa(1, 10 ** 12) == 1
    with pytest.raises(TypeError) as info:
        T.trv_permutationa(2, -1)
    assert str(info.value) == "Expected int, got float"
    with pytest.raises(ZeroDivisionError):
        T.trv_permutationa(0, -1)
    assert T.trv_permutationa(10, 10 ** 6 - 1) == 10 ** (10 ** 6 - 1)  # 1,000,000 digits


@pytest.mark.parametrize("call", [
    lambda: T.trv_permutationa(10, 10 ** 6),  # one digit over
    lambda: T.trv_permutationa(10, 10 ** 8 + 1),
    lambda: T.trv_permut(10 ** 6, 200_000),  # under the earlier bound, minutes of work
    lambda: T.trv_fact(10 ** 7),
    lambda: T.trv_fact(205_100),
    lambda: T.trv_multinomial(10 ** 8),
    lambda: T.trv_multinomial(3, 10 ** 8, 2),
    lambda: T.trv_power(10, 10 ** 8),
    lambda: T.trv_power(-3, 10 ** 30),
])
def test_integer_results_bounded_before_any_work(call):
    with processor_time() as cost, pytest.raises(ValueError, match="result would have more than 1000000 digits"):
        call()
    assert cost.seconds < 1


def test_integer_results_within_the_bound():
    assert T.trv_power(10, 999_999) == 10 ** 999_999 and T.trv_power(1, 10 ** 30) == 1
    assert T.trv_power(2, -2) == 0.25 and T.trv_multinomial(2, 3) == 10
    with pytest.raises(OverflowError):  # FACT is a float: large factorials overflow it as before
        T.trv_fact(171)
