"""Column steps: deletion, renaming and type changes on pandas frames."""
from __future__ import annotations

import numpy as np
import pandas as pd
import pytest

from tablecraft_support import make_step
from tarvenacore.tablecraft import TableCraftC

run = TableCraftC().run_step


@pytest.fixture
def df():
    return pd.DataFrame({"n": ["1", "2", "x"], "m": [1.5, None, 3.0], "d": ["2024-01-02", "not a date", "2024-03-04"],
                         "k": [1, 2, 3]})


@pytest.mark.parametrize("step, columns", [
    (make_step("DELETE_COLUMNS", COLUMN_LIST=["n", "d"]), ["m", "k"]),
    (make_step("DELETE_COLUMNS", COLUMN_LIST=[]), ["n", "m", "d", "k"]),
    (make_step("RENAME_COLUMN", FROM_COLUMN_NAME="n", TO_COLUMN_NAME="nn"), ["nn", "m", "d", "k"]),
    (make_step("RENAME_COLUMN", FROM_COLUMN_NAME="absent", TO_COLUMN_NAME="z"), ["n", "m", "d", "k"]),
    (make_step("RENAME_COLUMNS", COLUMNS_DICT={"n": "a", "k": "b", "absent": "c"}), ["a", "m", "d", "b"]),
])
def test_new_frame_and_input_unchanged(df, step, columns):
    before = df.copy()
    out = run(df, step)
    assert out is not df and list(out.columns) == columns
    pd.testing.assert_frame_equal(df, before)


def test_delete_of_absent_column_fails(df):
    with pytest.raises(KeyError):
        run(df, make_step("DELETE_COLUMNS", COLUMN_LIST=["absent"]))


@pytest.mark.parametrize("a, b", [("Text", "String"), ("Decimal", "Double"), ("Date Time", "DateTime")])
def test_synonyms_give_equal_frames(df, a, b):
    col = "d" if "Date" in a else "k"
    one = run(df.copy(), make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME=col, COLUMN_TYPE=a))
    two = run(df.copy(), make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME=col, COLUMN_TYPE=b))
    pd.testing.assert_frame_equal(one, two)


def test_type_changes_in_place(df):
    out = run(df, make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="d", COLUMN_TYPE="Date Time"))
    assert out is df and df["d"].dtype == "datetime64[ns]"
    assert pd.isna(df["d"][1]) and df["d"][0] == pd.Timestamp("2024-01-02")
    run(df, make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="k", COLUMN_TYPE="Text"))
    assert list(df["k"]) == ["1", "2", "3"]
    run(df, make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="k", COLUMN_TYPE="Integer"))
    assert df["k"].dtype == np.int64
    run(df, make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="k", COLUMN_TYPE="Boolean"))
    assert df["k"].dtype == bool


def test_failed_conversion_keeps_the_column(df):
    before = df.copy()
    with pytest.raises((ValueError, TypeError)):
        run(df, make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="m", COLUMN_TYPE="Integer"))
    with pytest.raises(ValueError):
        run(df, make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="n", COLUMN_TYPE="Decimal"))
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize("type_name", ["text", "TEXT", "Float"])
def test_unknown_type_name(df, type_name):
    with pytest.raises(AttributeError) as info:
        run(df, make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="absent", COLUMN_TYPE=type_name))
    assert str(info.value) == f"Unknown data type {type_name} "


def test_engine_is_settled_before_the_type_name(monkeypatch, df):
    from tarvenacore.basekinds import TRVEng
    monkeypatch.setattr(TableCraftC, "get_eng", staticmethod(lambda df: TRVEng.AUTO))
    with pytest.raises(AttributeError, match="^Unsupported engine type AUTO$"):
        run(df, make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="k", COLUMN_TYPE="nonsense"))


def test_missing_parameter(df):
    with pytest.raises(KeyError):
        run(df, make_step("CHANGE_COLUMN_TYPE", COLUMN_NAME="k"))
