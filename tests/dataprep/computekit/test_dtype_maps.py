"""DataFrameUtil: the dtype map of a frame and its split into types and date columns."""
from __future__ import annotations

import io
from collections import OrderedDict

import numpy as np
import pandas as pd
import pytest

from tarvenacore.computekit import DataFrameUtil


def reference_map(df) -> dict:
    return {k: v.name for k, v in df.dtypes.items()}


def mixed_frame() -> pd.DataFrame:
    return pd.DataFrame({
        "n": [1, 2],
        "f": [1.5, 2.5],
        "s": ["a", "b"],
        "flag": [True, False],
        "cat": pd.Categorical(["x", "y"]),
        "when": pd.to_datetime(["2024-01-01", "2024-01-02"]),
        "when_tz": pd.to_datetime(["2024-01-01", "2024-01-02"]).tz_localize("Europe/Paris"),
        "datetime": ["not", "a date"],
        "wait": pd.to_timedelta([1, 2], unit="s"),
        "i8": pd.array([1, None], dtype="Int8"),
    })


@pytest.mark.parametrize("df", [
    pd.DataFrame(),
    pd.DataFrame(index=range(3)),
    mixed_frame(),
    pd.DataFrame([[1, "a", 2.0]], columns=[3, "3", 3.0]),
    pd.DataFrame([[1, 2]], columns=pd.MultiIndex.from_tuples([("a", "x"), ("a", "y")])),
    pd.DataFrame([[1, 2.0]], columns=pd.to_datetime(["2024-01-01", "2024-01-02"])),
], ids=["empty", "rows-no-columns", "mixed", "mixed-labels", "multiindex", "timestamp-labels"])
def test_dtype_map_is_labels_to_dtype_names_in_column_order(df):
    out = DataFrameUtil.get_df_dtype_dict(df)
    expected = reference_map(df)
    assert type(out) is dict
    assert list(out.items()) == list(expected.items())


def test_dtype_map_names_every_kind_of_column():
    assert DataFrameUtil.get_df_dtype_dict(mixed_frame()) == {
        "n": "int64", "f": "float64", "s": "object", "flag": "bool", "cat": "category",
        "when": "datetime64[ns]", "when_tz": "datetime64[ns, Europe/Paris]", "datetime": "object",
        "wait": "timedelta64[ns]", "i8": "Int8",
    }


def test_repeated_label_keeps_first_place_and_last_dtype():
    df = pd.DataFrame([[1, "a", 2.0, True]], columns=["x", "y", "x", "z"])
    out = DataFrameUtil.get_df_dtype_dict(df)
    assert list(out.items()) == [("x", "float64"), ("y", "object"), ("z", "bool")]


def test_dtype_map_reads_any_frame_with_a_dtype_view():
    class Frame:  # e.g. a distributed frame: only its dtype view is read
        dtypes = {"a": np.dtype("int32"), "b": pd.CategoricalDtype(["u"])}

    assert DataFrameUtil.get_df_dtype_dict(Frame()) == {"a": "int32", "b": "category"}
    with pytest.raises(AttributeError):
        DataFrameUtil.get_df_dtype_dict(object())


def test_dtype_map_is_read_anew_on_each_call():
    df = pd.DataFrame({"a": [1]})
    assert DataFrameUtil.get_df_dtype_dict(df) == {"a": "int64"}
    df["a"] = df["a"].astype("float32")
    df["b"] = "x"
    assert DataFrameUtil.get_df_dtype_dict(df) == {"a": "float32", "b": "object"}


def wide_frame(columns: int) -> pd.DataFrame:
    rng = np.random.default_rng(7)
    parts = {
        "i": pd.DataFrame(rng.integers(0, 9, size=(2, columns // 4)), dtype="int64"),
        "f": pd.DataFrame(rng.random((2, columns // 4)), dtype="float32"),
        "s": pd.DataFrame([["a"] * (columns // 4)] * 2, dtype="object"),
        "d": pd.DataFrame([[np.datetime64("2024-01-01")] * (columns // 4)] * 2, dtype="datetime64[ns]"),
    }
    df = pd.concat(parts.values(), axis=1, ignore_index=True)
    # Shuffled string labels, so the order of the map is the frame's and not sorted.
    labels = [f"c{i}" for i in rng.permutation(columns)]
    df.columns = labels
    return df


def test_wide_frame_of_100k_columns():
    df = wide_frame(100_000)
    out = DataFrameUtil.get_df_dtype_dict(df)
    assert list(out.items()) == list(reference_map(df).items())
    types, dates = DataFrameUtil.split_dates(out)
    assert len(types) == 75_000 and len(dates) == 25_000
    assert dates == [k for k, v in out.items() if v == "datetime64[ns]"]
    assert list(types) == [k for k, v in out.items() if v != "datetime64[ns]"]


@pytest.mark.parametrize("given, types, dates", [
    ({}, {}, None),
    ({"a": "int64", "datetime": "object", "t": "timedelta64[ns]"},
     {"a": "int64", "datetime": "object", "t": "timedelta64[ns]"}, None),
    ({"d2": "datetime64[ns]", "d1": "datetime64[ns, UTC]"}, {}, ["d2", "d1"]),
    ({"a": "int64", "d": "datetime64[ns]", 7: "bool", (1, 2): "datetime64[us]", "x": "Datetime"},
     {"a": "int64", 7: "bool", "x": "Datetime"}, ["d", (1, 2)]),
], ids=["empty", "no-dates", "only-dates", "mixed"])
def test_split_dates(given, types, dates):
    before = dict(given)
    out = DataFrameUtil.split_dates(given)
    assert type(out) is tuple and len(out) == 2
    assert list(out[0].items()) == list(types.items())
    assert out[1] == dates
    assert out[0] is not given and given == before


@pytest.mark.parametrize("value", [None, [("a", "int64")], OrderedDict(a="int64"), "a"])
def test_split_dates_takes_only_a_plain_dict(value):
    with pytest.raises(TypeError, match=r"^Argument 'dtype_dict' has incorrect type \(expected dict, got "):
        DataFrameUtil.split_dates(value)


def test_split_dates_fails_on_a_dtype_that_is_not_text():
    with pytest.raises(AttributeError, match="startswith"):
        DataFrameUtil.split_dates({"a": "int64", "b": np.dtype("int64")})


def test_split_map_reads_csv_back_with_its_types():
    df = mixed_frame().drop(columns=["i8", "when_tz", "wait"])
    types, dates = DataFrameUtil.split_dates(DataFrameUtil.get_df_dtype_dict(df))
    back = pd.read_csv(io.StringIO(df.to_csv(index=False)), dtype=types, parse_dates=dates)
    pd.testing.assert_frame_equal(back, df, check_dtype=True, check_categorical=False)
