"""LOGIC formulas: per row and vectorised, and both roads agreeing."""
import math

import numpy as np
import pandas as pd
import pytest

T = pytest.importorskip("tarvenacore.tablecraft2", reason="tablecraft2 loads computekit, which is not built here").TableCraftC2

nan = float("nan")


class NoTruth:
    def __bool__(self):
        raise RuntimeError("no truth value")


def test_if_returns_the_chosen_object_itself():
    a, b = object(), object()
    for cond in (0, 0.0, -0.0, "", [], False):
        assert T.trv_if(cond, a, b) is b
    for cond in ("False", -1, "x", True):
        assert T.trv_if(cond, a, b) is a
    with pytest.raises(RuntimeError, match="no truth value"):
        T.trv_if(NoTruth(), a, b)
    # a missing condition (pandas' NA, None, NaN, NaT): the result is missing, as the vectorised form gives it
    for cond in (pd.NA, None, nan, pd.NaT):
        assert T.trv_if(cond, a, b) is pd.NA and T.trv_not(cond) is pd.NA
    # the connectives as pandas' nullable flags join (Kleene's logic)
    assert T.trv_and(True, pd.NA) is pd.NA and T.trv_and(None, False) is False
    assert T.trv_or(pd.NA, True) is True and T.trv_or(nan, False) is pd.NA and T.trv_xor(True, None) is pd.NA


@pytest.mark.parametrize("fn, args, expected", [
    ("and", (), True), ("or", (), False), ("and", (1, "x", 2.5), True), ("and", (1, 0, NoTruth()), False),
    ("or", (0, "", "a", NoTruth()), True), ("or", (None, 0.0), pd.NA),
    ("xor", (True, False), True), ("xor", (True, True), False), ("xor", (False, False, False), False),
    ("xor", (0, "a", ""), True),
    # parity: three true arguments give true, as the vectorised chain does
    ("xor", (True, True, True), True), ("xor", (1, 1, 1, 1), False),
    ("not", (None,), pd.NA), ("not", ("",), True), ("not", ("False",), False), ("not", (nan,), pd.NA),
    ("true", (), True), ("false", (), False), ("iserr", (), False), ("iserror", (1, "a", None), False),
    ("islogical", (True,), True), ("islogical", (False,), True), ("islogical", (1,), False),
    ("islogical", ("True",), False), ("islogical", (None,), False), ("islogical", (np.bool_(True),), False),
])
def test_per_row_connectives(fn, args, expected):
    assert getattr(T, "trv_" + fn)(*args) is expected


def test_per_row_refusals():
    for args in ((), (True,)):
        with pytest.raises(NotImplementedError, match="^XOR needs at least 2 arguments$"):
            T.trv_xor(*args)
    with pytest.raises(RuntimeError):
        T.trv_or(NoTruth(), True)
    with pytest.raises(TypeError):
        T.trv_true(1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'x'"):
        T.trv_iserr(x=1)
    assert T.trv_na() is None


@pytest.mark.parametrize("col, nth, expected", [
    (0, 3, True), (6, 3, True), (-3, 3, True), (7.5, 2.5, True), (-0.0, 2, True), (5, 3, False), (nan, 2, False),
    (True, 1, True),
])
def test_is_nth_element_per_row(col, nth, expected):
    assert T.trv_is_nth_element(col, nth) is expected


def test_is_nth_element_per_row_errors_and_library_scalars():
    with pytest.raises(ZeroDivisionError):
        T.trv_is_nth_element(5, 0)
    with pytest.raises(TypeError):
        T.trv_is_nth_element(None, 2)
    assert T.trv_is_nth_element(np.int64(6), 3) == np.bool_(True)
    assert type(T.trv_is_nth_element(np.int64(6), 3)) is np.bool_


@pytest.mark.parametrize("fn, a, b, expected", [
    ("is_equal", 1, 1.0, True), ("is_equal", True, 1, True), ("is_equal", "1", 1, False),
    ("is_unequal", "1", 1, True), ("is_equal", None, None, True), ("is_equal", nan, nan, False),
    ("is_unequal", nan, nan, True), ("is_less_than", "a", "b", True), ("is_lt_or_eq", 2, 2, True),
    ("is_gt_or_eq", 1, 2, False), ("is_greater_than", 3, 2.5, True),
])
def test_per_row_comparisons(fn, a, b, expected):
    assert getattr(T, "trv_" + fn)(a, b) is expected


@pytest.mark.parametrize("fn, a, b", [("is_less_than", "a", 1), ("is_greater_than", None, 0)])
def test_per_row_ordering_without_common_order(fn, a, b):
    with pytest.raises(TypeError):
        getattr(T, "trv_" + fn)(a, b)


@pytest.mark.parametrize("value, fallback, expected", [
    (None, 0, 0), ("", "x", ""), ("abc", "x", "abc"), (0, 5, 0), (False, 5, False),
])
def test_ifna_per_row(value, fallback, expected):
    out = T.trv_ifna(value, fallback)
    assert out == expected and type(out) is type(expected)


def test_ifna_fills_missing_values_as_the_vectorised_form_does():
    # one meaning on both roads: NaN, NaT and NA are filled, the empty text is a value
    values = [nan, pd.NaT, pd.NA, None, "", "a", 0]
    assert [T.trv_ifna(v, 9) for v in values] == [9, 9, 9, 9, "", "a", 0]
    assert T.trv_ifna_fast("PANDAS", 7, pd.Series(values, dtype=object), 9).tolist() == [9, 9, 9, 9, "", "a", 0]


B1 = pd.Series([True, False, False])
B2 = pd.Series([False, False, True])


def test_vectorised_connectives():
    E = "PANDAS"
    assert T.trv_or_fast(E, 3, B1, B2).tolist() == [True, False, True]
    assert T.trv_and_fast(E, 3, B1, B2).tolist() == [False, False, False]
    nums = pd.Series([0.5, 2.0])
    assert T.trv_and_fast(E, 2, nums) is nums and T.trv_or_fast(E, 2, nums) is nums
    t = pd.Series([True, True])
    assert T.trv_xor_fast(E, 2, t, t, t).tolist() == [True, True]
    assert T.trv_xor_fast(E, 2, t, t).tolist() == [False, False]
    assert T.trv_not_fast(E, 3, B1).tolist() == [False, True, True]
    for args in ((), (t,)):
        with pytest.raises(NotImplementedError, match="^XOR needs at least 2 arguments$"):
            T.trv_xor_fast(E, 2, *args)
    # no condition at all: one value, as each row's form gives it (AND holds, OR does not)
    assert T.trv_and_fast(E, 2) is True and T.trv_or_fast(E, 2) is False
    assert T.trv_and_fast(E, 0, True, 1) == np.True_  # constants stay one value


def test_vectorised_single_values():
    assert T.trv_true_fast("PANDAS", 0) is True and T.trv_false_fast("PANDAS", 0) is False
    assert T.trv_na_fast("PANDAS", 5) is None  # each row's missing value: beside an operator it means what None means
    assert T.trv_islogical_fast("PANDAS", 2, B1) is True
    assert T.trv_islogical_fast("PANDAS", 2, pd.Series([1, 2])) is False
    assert T.trv_islogical_fast("PANDAS", 2, True) is True
    assert T.trv_islogical_fast("PANDAS", 2, "TRUE") is False
    # values of several types: each row's own test
    assert T.trv_islogical_fast("PANDAS", 2, pd.Series([True, None])).tolist() == [True, False]


def test_vectorised_if_nth_and_comparisons():
    out = T.trv_if_fast("PANDAS", 2, pd.Series([True, False]), "yes", "no")
    assert isinstance(out, np.ndarray) and out.tolist() == ["yes", "no"]
    assert T.trv_is_nth_element_fast("PANDAS", 6, pd.Series([1, 2, 3, 4, 5, 6]), 3).tolist() == [
        False, False, True, False, False, True]
    assert T.trv_is_nth_element_fast("PANDAS", 3, pd.Series([0, 3, 7]), 3).tolist() == [True, True, False]
    assert T.trv_is_nth_element_fast("PANDAS", 1, -3, 3) is True
    col = pd.Series([1, 5, 9])
    assert T.trv_is_greater_than_fast("PANDAS", 3, col, 5).tolist() == [False, False, True]
    assert T.trv_is_gt_or_eq_fast("PANDAS", 3, col, 5).tolist() == [False, True, True]
    assert T.trv_is_equal_fast("PANDAS", 3, col, 5).tolist() == [False, True, False]
    assert T.trv_is_less_than_fast("PANDAS", 3, 1, 2) is True


def test_vectorised_ifna():
    col = pd.Series([1.5, nan, 2.0])
    out = T.trv_ifna_fast("PANDAS", 3, col, 0)
    assert out.tolist() == [1.5, 0.0, 2.0] and out.dtype == float  # numbers stay numbers
    assert T.trv_ifna_fast("PANDAS", 3, col, pd.Series([7, 8, 9])).tolist() == [1.5, 8, 2.0]
    assert col.isna().sum() == 1  # the argument is not changed
    texts = pd.Series(["a", None], index=[4, 6])
    assert T.trv_ifna_fast("PANDAS", 2, texts, "z").tolist() == ["a", "z"]
    still_missing = T.trv_ifna_fast("PANDAS", 2, texts, None)  # None fills nothing
    assert still_missing[4] == "a" and pd.isna(still_missing[6])


ROWS = pd.DataFrame({
    "a": [True, False, True, False, True, True],
    "b": [1, 0, 0, 3, 5, 6],
    "c": [2.0, nan, 0.0, 3.0, 1.0, 6.0],
}, index=[3, 5, 8, 13, 21, 34])


@pytest.mark.parametrize("formula", [
    lambda f, a, b, c: f("xor", a, f("is_greater_than", b, 0), f("is_equal", c, c)),
    lambda f, a, b, c: f("and", f("or", a, f("is_nth_element", b, 3)), f("not", f("is_less_than", c, 1))),
    lambda f, a, b, c: f("or", f("is_unequal", b, c), f("is_gt_or_eq", b, c), f("is_lt_or_eq", b, 1)),
    lambda f, a, b, c: f("xor", f("is_nth_element", b, 2), a, f("is_greater_than", c, b), f("not", a)),
])
def test_both_roads_agree_on_nested_formulas_over_a_filtered_frame(formula):
    frame = ROWS[ROWS["b"] != 3]  # filtered: labels are not 0..n-1

    def per_row(name, *args):
        return getattr(T, "trv_" + name)(*args)

    def fast(name, *args):
        return getattr(T, f"trv_{name}_fast")("PANDAS", len(frame), *args)

    rows = [bool(formula(per_row, r.a, r.b, r.c)) for r in frame.itertuples()]
    whole = formula(fast, frame["a"], frame["b"], frame["c"])
    assert list(map(bool, whole)) == rows


def test_if_with_branches_of_different_kinds_keeps_each_value():
    cond = pd.Series([True, False, True])
    nums = pd.Series([1, 2, 3])
    out = T.trv_if_fast("PANDAS", 3, cond, "yes", nums)
    assert out.tolist() == [T.trv_if(c, "yes", n) for c, n in zip(cond, nums.tolist())] == ["yes", 2, "yes"]
    assert T.trv_if_fast("PANDAS", 3, cond, "a", "b").tolist() == ["a", "b", "a"]


@pytest.mark.parametrize("if_true, if_false", [
    ("yes", 0), (0, "no"), ("yes", 2.5), (b"yes", 1), ("yes", None), ("yes", pd.Series([1, 2, 3])),
    (pd.Series(["a", "b", "c"]), 7), (np.datetime64("2024-01-01"), 0), (b"x", "y"), ("y", b"x"),
    (b"x", np.array(["a", "b", "c"])), (np.array([b"a", b"b", b"c"]), "y"),
])
def test_if_with_constants_of_different_kinds_gives_objects_as_the_rows_do(if_true, if_false):
    cond = pd.Series([True, False, True], index=[4, 8, 9])
    out = T.trv_if_fast("PANDAS", 3, cond, if_true, if_false)
    assert isinstance(out, np.ndarray) and out.dtype == object
    columns = (pd.Series, np.ndarray)
    pick = lambda v, i: v.tolist()[i] if isinstance(v, columns) else v  # noqa: E731
    rows = [T.trv_if(c, pick(if_true, i), pick(if_false, i)) for i, c in enumerate(cond)]
    assert [type(v) for v in out.tolist()] == [type(v) for v in rows] and out.tolist() == rows
    if not isinstance(if_true, columns) and not isinstance(if_false, columns):
        single = T.trv_if_fast("PANDAS", 3, False, if_true, if_false)
        assert single.dtype == object and single.item() is if_false


@pytest.mark.parametrize("cond", [None, pd.NA, nan, np.float64(nan), pd.NaT])
@pytest.mark.parametrize("if_true, if_false", [
    (pd.Series([1, None, 3], dtype="Int64"), None), (None, pd.Series([1.5, nan, 0.0])), ("yes", np.array([1, 2, 3])),
    (1, 2), (None, None),
])
def test_if_of_a_missing_constant_condition_is_missing_in_every_row(cond, if_true, if_false):
    # as each row's form gives it: pandas' missing value, never a branch's own value or missing marker
    out = T.trv_if_fast("PANDAS", 3, cond, if_true, if_false)
    if any(isinstance(v, (pd.Series, np.ndarray)) for v in (if_true, if_false)):
        assert isinstance(out, np.ndarray) and out.dtype == object and len(out) == 3
        assert all(v is pd.NA for v in out.tolist())
    else:
        assert out is pd.NA
    assert T.trv_if(cond, if_true, if_false) is pd.NA


@pytest.mark.parametrize("name", ["and", "or", "xor"])
@pytest.mark.parametrize("dtype", [object, "boolean"])
def test_connectives_on_object_and_nullable_columns_agree_with_the_rows(name, dtype):
    a = pd.Series([True, False, True, False], dtype=dtype)
    b = pd.Series([1, 1, 0, 0], dtype=object)
    fast = getattr(T, "trv_%s_fast" % name)("PANDAS", 4, a, b, a)
    row = [getattr(T, "trv_" + name)(x, y, x) for x, y in zip(a.tolist(), b.tolist())]
    assert [bool(v) for v in fast.tolist()] == row
