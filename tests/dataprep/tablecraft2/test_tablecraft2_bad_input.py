"""Missing values, infinities, huge integers, empty columns and filtered frames."""
import datetime
import inspect
import math
import warnings

import numpy as np
import pandas as pd
import pytest

T = pytest.importorskip("tarvenacore.tablecraft2", reason="tablecraft2 loads computekit, which is not built here").TableCraftC2

nan, inf = float("nan"), float("inf")


@pytest.mark.parametrize("fn, arg, outcome", [
    ("sin", None, TypeError), ("sqrt", None, TypeError), ("int", None, TypeError),
    ("trunc", inf, OverflowError), ("trunc", -inf, OverflowError), ("around", -inf, OverflowError),
    ("ceiling2", inf, OverflowError), ("fix", inf, OverflowError),
])
def test_per_row_refusals(fn, arg, outcome):
    with pytest.raises(outcome):
        getattr(T, "trv_" + fn)(arg)


@pytest.mark.parametrize("fn, args, want", [
    # a whole float in an integer parameter is that integer
    ("ljust", ("ab", 5.0, "*"), "ab***"), ("pad", ("ab", 4.0, "left", "*"), "**ab"), ("small", (5, 1, 3, 2.0), 3),
    ("large", (5, 1, 3, 1.0), 5), ("slice", ("abcdef", 1.0, None, 2.0), "bdf"), ("find2", ("a", "abca", 1, 4.0), 3),
    # a missing value there (NaN, None, pandas' NA) gives a missing result
    ("fact", (None,), pd.NA), ("iseven", (None,), pd.NA), ("mid", ("abc", 1, None), pd.NA),
    ("rjust", ("ab", nan, "*"), pd.NA), ("gcd", (4, pd.NA), pd.NA), ("small", (5, 1, nan), pd.NA),
    ("quartile_inc", (1, nan), pd.NA), ("date", (2020, None, 1), pd.NA),
    # None where a form gives it a meaning of its own stays that value
    ("slice", ("abc", None, None, -1), "cba"), ("find2", ("c", "abc", 0, None), 2),
])
def test_integer_parameters_read_whole_floats_and_missing_values(fn, args, want):
    got = getattr(T, "trv_" + fn)(*args)
    assert got is want if want is pd.NA else (got == want and type(got) is type(want)), got


def test_per_row_values_of_missing_and_huge_inputs():
    assert T.trv_add(pd.NA, 1) is pd.NA  # the host's operator decides
    # a form that cannot take pandas' missing value gives it back
    assert T.trv_sin(pd.NA) is pd.NA and T.trv_int(pd.NA) is pd.NA and T.trv_fact(pd.NA) is pd.NA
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


INTS = pd.Series([4, -6, 9, 0, 12], index=FILTERED.index, name="f")
FLAGS = pd.Series([True, False, True, True, False], index=FILTERED.index, name="f")
STAMPS = pd.Series(pd.to_datetime(["2024-02-29 13:45:30.5", None, "2000-01-01 00:00:00.0", "2100-12-31 23:59:59.0",
                                   "1999-07-04 12:00:00.0"]),
                   index=FILTERED.index, name="f")
SERIES, ARRAY = "a Series on the column's index", "a plain array"
# What each vectorised form returns for a pandas column, as its steps give it: numpy's element-wise
# functions and a Series' own operators keep the Series; numpy's array conversions, reductions of
# lists and where give a plain array; a few forms give one value.
# Columns each row's host math takes (it refuses NaN or infinities for some): inside (-1, 1), from 1 up, finite.
UNIT = pd.Series([0.15, nan, -0.25, 0.5, 0.4], index=FILTERED.index, name="f")
FROM_ONE = FILTERED.abs() + 1
FINITE = FILTERED.fillna(3.0).replace(inf, 7.25)
RETURN_KINDS = {
    **{fn: (SERIES, (FILTERED,)) for fn in (
        "abs", "atan", "acot", "degrees", "radians", "sinh", "cosh", "tanh", "arcsinh", "sign", "exp", "cbrt",
        "square", "negative")},
    # each row takes integers alone
    "iseven": (SERIES, (INTS,)), "isodd": (SERIES, (INTS,)),
    **{fn: (SERIES, (UNIT,)) for fn in ("acos", "asin", "arctanh", "sin", "cos", "tan", "cot")},
    **{fn: (SERIES, (FROM_ONE,)) for fn in ("log", "log2", "log10", "ln", "arccosh", "sqrt", "sqrtpi")},
    **{fn: (SERIES, (FINITE,)) for fn in ("around", "trunc", "ceiling2", "floor2", "fix")},
    "round": (SERIES, (FILTERED, 1)), "mod": (SERIES, (FILTERED, 2)), "power": (SERIES, (FILTERED, 2)),
    "quotient": (SERIES, (FILTERED, 2)),
    **{fn: (SERIES, (FILTERED, FILTERED)) for fn in (
        "add", "subtract", "multiply", "divide", "remainder", "hypot", "heaviside")},
    "gcd": (SERIES, (INTS, INTS)), "lcm": (SERIES, (INTS, INTS)),
    **{fn: (ARRAY, (FILTERED.astype(str),)) for fn in ("value", "float")}, "isnumber": (ARRAY, (FILTERED,)), "int": (ARRAY, (FINITE,)),
    "int2": (ARRAY, (INTS,)), "replace_empty_num": (ARRAY, (FILTERED, 0)),
    **{fn: (ARRAY, (FILTERED, FILTERED, 1)) for fn in ("sum", "product", "nansum", "nanprod")},
    "pi": (float, ()), "create_indices": (ARRAY, ()),
    "if": (ARRAY, (FLAGS, FILTERED, 0)), "not": (SERIES, (FLAGS,)),
    **{fn: (SERIES, (FLAGS, FLAGS, FLAGS)) for fn in ("and", "or", "xor")},
    **{fn: (SERIES, (FILTERED, INTS)) for fn in (
        "is_equal", "is_unequal", "is_lt_or_eq", "is_gt_or_eq", "is_greater_than", "is_less_than")},
    "is_nth_element": (SERIES, (INTS, 3)), "ifna": (SERIES, (FILTERED, 0)), "islogical": (bool, (FLAGS,)),
    "true": (bool, ()), "false": (bool, ()), "na": (type(None), ()),
    **{fn: (SERIES, (STAMPS.fillna(STAMPS.iloc[0]),)) for fn in ("week_of_year",)},
    **{fn: (SERIES, (STAMPS,)) for fn in (
        "year", "month", "day", "days_in_month", "day_of_year", "day_of_week", "hour", "minute", "second",
        "is_leap_year", "month_name", "day_name", "millisecond")},
    "date": (SERIES, (INTS.abs() + 2000, INTS.abs() % 12 + 1, INTS.abs() % 28 + 1)),
    "time": (SERIES, (INTS.abs() % 24, INTS.abs(), INTS.abs())),
    **{fn: (SERIES, (STAMPS, 2)) for fn in ("edate_m", "edate_y", "edate_d")},
    "days": (SERIES, (STAMPS, STAMPS)), "now": (np.datetime64, ()), "today": (np.datetime64, ()),
}


def test_every_vectorised_math_logic_and_date_form_has_its_return_kind():
    forms = {row[1].lower() for row in T.arr_fn if row[0] in ("MATH", "LOGIC", "DATETIME")
             and hasattr(T, "trv_%s_fast" % row[1].lower())}
    assert forms == set(RETURN_KINDS)


@pytest.mark.parametrize("fn", sorted(RETURN_KINDS))
def test_vectorised_forms_return_what_their_steps_give(fn, capsys):
    kind, args = RETURN_KINDS[fn]
    with np.errstate(all="ignore"):
        out = getattr(T, f"trv_{fn}_fast")("PANDAS", 5, *args)
    if kind is SERIES:
        assert type(out) is pd.Series and out.index.equals(FILTERED.index), type(out)
    elif kind is ARRAY:
        assert type(out) is np.ndarray and len(out) == 5, type(out)
    else:
        assert isinstance(out, kind), type(out)


def test_vectorised_missing_values():
    out = T.trv_sum_fast("PANDAS", 5, FILTERED, 1)
    assert out.tolist()[2:] == [-1.5, inf, 5.0] and np.isnan(out[1])
    assert T.trv_isnumber_fast("PANDAS", 5, FILTERED).tolist() == [True, False, True, False, True]
    with pytest.raises(ValueError, match=r"^ISEVEN takes a whole number for 'n' \(got 1\.5\)$"):
        T.trv_iseven_fast("PANDAS", 5, FILTERED)  # a fraction (a whole float is its integer, NaN missing)
    with pytest.raises(ValueError, match="^cannot convert float NaN to integer$"):
        T.trv_int2_fast("PANDAS", 5, FILTERED)
    with pytest.raises(OverflowError, match="^cannot convert float infinity to integer$"):
        T.trv_int2_fast("PANDAS", 5, FILTERED.fillna(0))
    nullable = pd.Series([1.5, None], dtype="Float64")
    assert T.trv_isnumber_fast("PANDAS", 2, nullable).tolist() == [True, False]
    with_none = pd.Series(["1.5", None, pd.NA], dtype=object)
    assert T.trv_isnumber_fast("PANDAS", 3, with_none).tolist() == [True, False, False]
    # None and pandas' NA are missing texts: NaN, as each row gives a missing value for them
    assert np.isnan(T.trv_value_fast("PANDAS", 3, with_none)[1:]).all()
    assert np.isnan(T.trv_value_fast("PANDAS", 2, with_none.astype("string"))[1])


def test_vectorised_huge_integers():
    huge = pd.Series([2 ** 70, 3], dtype=object)
    assert T.trv_value_fast("PANDAS", 2, huge.astype(str)).tolist() == [float(2 ** 70), 3.0]
    with pytest.raises(TypeError, match="^Argument 't' has incorrect type"):
        T.trv_value_fast("PANDAS", 2, huge)  # numbers are no texts, as each row's form takes them
    assert T.trv_isnumber_fast("PANDAS", 2, huge).tolist() == [True, True]
    ints = pd.Series([2 ** 62, -7])
    assert T.trv_int2_fast("PANDAS", 2, ints).tolist() == [2 ** 62, -7]
    assert T.trv_isodd_fast("PANDAS", 2, ints).tolist() == [False, True]
    assert T.trv_trunc_fast("PANDAS", 2, pd.Series([-5.5, 2.0]), -10 ** 30).tolist()[0] == 0.0


WRONG = [None, "x", object(), [1, 2], {"a": 1}, b"x", 2.5, pd.NA]
ROW_COUNTS = ["2", 2.0, None, object()]


def wrong_calls(name):
    """The form called with one wrong value in each place (and a wrong row count), the others fine."""
    fn = getattr(T, name)
    params = list(inspect.signature(fn).parameters.values())
    named = [p for p in params if p.kind is not p.VAR_POSITIONAL]
    fast = name.endswith("_fast")
    values = named[2:] if fast else named
    n = len(values) + (2 if len(named) < len(params) else 0)
    for i in range(n):
        for v in WRONG:
            args = [2] * n
            args[i] = v
            yield (["PANDAS", 2] + args) if fast else args
    if fast:
        for rc in ROW_COUNTS:
            yield ["PANDAS", rc] + [2] * n


@pytest.mark.parametrize("category", ["MATH", "LOGIC", "DATETIME"])
def test_wrong_argument_types_raise_the_systems_errors_never_an_internal_one(category, capsys):
    names = [f"trv_{row[1].lower()}{suffix}" for row in T.arr_fn if row[0] == category for suffix in ("", "_fast")]
    checked = 0
    for name in names:
        if not hasattr(T, name) or name in ("trv_rand", "trv_randbetween"):
            continue
        for args in wrong_calls(name):
            try:
                with np.errstate(all="ignore"), warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    getattr(T, name)(*args)
            except (RuntimeError, SystemError) as e:
                if not isinstance(e, NotImplementedError):
                    pytest.fail(f"{name}{tuple(args)!r}: {type(e).__name__}: {e}")
            except Exception as e:
                assert "C++" not in str(e) and "pybind" not in str(e).lower(), (name, args, e)
            checked += 1
    assert checked > 300


@pytest.mark.parametrize("fn", ["date", "time", "edate_m", "edate_y", "edate_d", "days"])
@pytest.mark.parametrize("row_count, error", [
    ("2", "'str' object cannot be interpreted as an integer"), (2.0, "'float' object cannot be interpreted"),
    (None, "'NoneType' object cannot be interpreted"),
])
def test_date_forms_of_constants_take_the_row_count_as_get_column_does(fn, row_count, error):
    day = datetime.datetime(2024, 1, 31)
    args = {"date": (2024, 1, 31), "time": (1, 2, 3), "days": (day, day)}.get(fn, (day, 1))
    with pytest.raises(TypeError, match=error):
        getattr(T, f"trv_{fn}_fast")("PANDAS", row_count, *args)
    assert len(getattr(T, f"trv_{fn}_fast")("PANDAS", -1, *args)) == 0  # range(-1): no row
    assert len(getattr(T, f"trv_{fn}_fast")("PANDAS", np.int64(3), *args)) == 3
