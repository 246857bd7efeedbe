"""Missing value and value update steps on pandas frames."""
from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from tablecraft_support import make_step
from tarvenacore.basekinds import TRVEng
from tarvenacore.tablecraft import TableCraftC

run = TableCraftC().run_step


@pytest.fixture
def df():
    return pd.DataFrame({"f": [3.0, None, 7.0], "o": ["a", None, "c"], "i": [1, 2, 3]})


def missing(**params):
    return make_step("HANDLE_MISSING", **params)


def test_delete():
    frame = pd.DataFrame({"a": [1.0, None, 3.0], "b": [None, 2.0, 3.0]})
    out = run(frame, missing(HANDLE_MISSING_TECHNIQUE="delete"))
    assert list(out.index) == [2] and list(out.columns) == ["a", "b"]
    assert list(run(frame, missing(HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=["a"])).index) == [0, 2]
    assert frame.shape == (3, 2)


@pytest.mark.parametrize("value, filled", [
    (None, 0), ("3.0", 3), ("2.5", 2.5), ("1e3", 1000), ("n/a", "n/a"), ("nan", "nan"), ("", ""),
])
def test_custom_value_reading(value, filled):
    frame = pd.DataFrame({"o": pd.Series(["a", None], dtype=object)})
    params = {} if value is None else {"HANDLE_MISSING_CUSTOM_VALUE": value}
    out = run(frame, missing(HANDLE_MISSING_TECHNIQUE="custom", **params))
    got = out["o"][1]
    assert got == filled and type(got) is type(filled)
    assert frame["o"][1] is None  # without a column list a new frame comes back


def test_custom_with_list_changes_the_given_frame(df):
    out = run(df, missing(HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["f"], HANDLE_MISSING_CUSTOM_VALUE="2.5"))
    assert out is df and list(df["f"]) == [3.0, 2.5, 7.0] and df["o"][1] is None


@pytest.mark.parametrize("technique, value", [("minimum", 3.0), ("average", 5.0), ("maximum", 7.0)])
def test_statistics_and_text_columns(df, technique, value):
    out = run(df, missing(HANDLE_MISSING_TECHNIQUE=technique, COLUMN_LIST=["f", "o"]))
    assert out is df and df["f"][1] == value and df["o"][1] == ""


def test_nullable_numbers_count_as_numeric():
    frame = pd.DataFrame({"n": pd.array([1, None, 5], dtype="Int64"), "b": [True, None, False]})
    run(frame, missing(HANDLE_MISSING_TECHNIQUE="maximum", COLUMN_LIST=["n", "b"]))
    assert list(frame["n"]) == [1, 5, 5] and frame["b"][1] == ""


def test_polynomial_fills_nothing_after():
    frame = pd.DataFrame({"p": [np.nan, 1.0, 4.0, np.nan, 16.0, 25.0, np.nan]})
    run(frame, missing(HANDLE_MISSING_TECHNIQUE="polynomial", COLUMN_LIST=["p"]))
    assert np.isnan(frame["p"][0]) and frame["p"][3] == pytest.approx(9.0)


@pytest.mark.parametrize("columns", [["o", "f"], ["o"], []])
def test_unknown_technique_is_refused_before_any_change(df, columns):
    before = df.copy()
    with pytest.raises(AttributeError, match="^Unknown technique Delete$"):
        run(df, missing(HANDLE_MISSING_TECHNIQUE="Delete", COLUMN_LIST=columns))
    pd.testing.assert_frame_equal(df, before)


def test_missing_listed_column_changes_nothing(df):
    before = df.copy()
    with pytest.raises(KeyError):
        run(df, missing(HANDLE_MISSING_TECHNIQUE="minimum", COLUMN_LIST=["f", "absent"]))
    with pytest.raises(KeyError):
        run(df, missing())
    pd.testing.assert_frame_equal(df, before)


def update(column, old, new):
    return make_step("UPDATE_VALUES", COLUMN_NAME=column, OLD_VALUE=old, NEW_VALUE=new)


@pytest.mark.parametrize("values, dtype, old, new, expected", [
    ([5, 1, 5], "int64", "5", "7", [7, 1, 7]),
    ([1.0, 2.0], "float64", "1", "2.5", [2.5, 2.0]),
    ([1.0, 2.0], "float32", "1", "2.5", [2.5, 2.0]),
    ([False, True], "bool", "FALSE", "yes", [True, True]),
    (["", "x"], "object", "", "e", ["e", "x"]),
    ([1.0, None], "float64", None, "0", [1.0, 0.0]),
])
def test_update(values, dtype, old, new, expected):
    frame = pd.DataFrame({"c": pd.Series(values, dtype=dtype)})
    assert run(frame, update("c", old, new)) is frame
    assert list(frame["c"]) == expected


@pytest.mark.parametrize("text, value", [("false", False), ("False", False), ("0", False), ("no", True),
                                          ("off", True), ("", True), (" false", True)])
def test_update_boolean_reading(text, value):
    frame = pd.DataFrame({"c": [value]})
    run(frame, update("c", text, "1" if not value else "0"))
    assert list(frame["c"]) == [not value]


@pytest.mark.parametrize("engine, replacement", [(TRVEng.PANDAS, "nan"), (TRVEng.RAPIDS, None)])
def test_update_to_missing(monkeypatch, engine, replacement):
    seen = []
    frame = pd.DataFrame({"c": ["x", "y"]})
    original = pd.Series.replace

    def spy(self, *args, **kwargs):
        seen.append(args[1])
        return original(self, *args, **kwargs)

    monkeypatch.setattr(pd.Series, "replace", spy)
    monkeypatch.setattr(TableCraftC, "get_eng", staticmethod(lambda df: engine))
    run(frame, update("c", "x", None))
    assert pd.isna(frame["c"][0]) and frame["c"][1] == "y"
    assert (seen[0] is None) if replacement is None else np.isnan(seen[0])


@pytest.mark.parametrize("column, old, exc", [("i", "5.0", ValueError), ("f", "abc", ValueError),
                                              ("f", "", ValueError), ("absent", "1", KeyError)])
def test_update_errors_leave_the_frame(df, column, old, exc):
    before = df.copy()
    with pytest.raises(exc):
        run(df, update(column, old, "1"))
    pd.testing.assert_frame_equal(df, before)
