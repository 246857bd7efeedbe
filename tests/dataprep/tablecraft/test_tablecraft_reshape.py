"""Sort, group by, time resampling, one-hot encoding, categorical mapping and
column split on pandas frames (the other engines: the conformance table)."""
from __future__ import annotations

import pandas as pd
import pytest

from tablecraft_support import make_step
from tarvenacore.basekinds import TRVEng
from tarvenacore.tablecraft import TableCraftC

run = TableCraftC().run_step


@pytest.fixture
def df():
    return pd.DataFrame({"g": ["b", "a", "b", "a"], "h": [1, 1, 2, 1], "v": [4.0, 3.0, 2.0, 1.0]})


@pytest.mark.parametrize("params", [{}, {"ASCENDING_LIST": []}])
def test_sort_ascending_without_flags(df, params):
    out = run(df, make_step("SORT", COLUMN_LIST=["g", "v"], **params))
    assert list(out.index) == [3, 1, 2, 0]
    assert list(df.index) == [0, 1, 2, 3]


def test_sort_with_flags(df):
    out = run(df, make_step("SORT", COLUMN_LIST=["g", "v"], ASCENDING_LIST=[True, False]))
    assert list(out.index) == [1, 3, 0, 2]


def test_sort_errors(df):
    with pytest.raises(KeyError):
        run(df, make_step("SORT"))
    with pytest.raises(ValueError):
        run(df, make_step("SORT", COLUMN_LIST=["g", "v"], ASCENDING_LIST=[True]))


@pytest.mark.parametrize("engine", [TRVEng.DASK, TRVEng.RAPIDS_DASK])
def test_sort_on_dask_engines_one_column_or_refused(monkeypatch, df, engine):
    monkeypatch.setattr(TableCraftC, "get_eng", staticmethod(lambda df: engine))
    out = run(df, make_step("SORT", COLUMN_LIST=["v"], ASCENDING_LIST=[False]))
    assert list(out["v"]) == [4.0, 3.0, 2.0, 1.0]
    with pytest.raises(NotImplementedError, match="one column"):
        run(df, make_step("SORT", COLUMN_LIST=["g", "v"]))


def test_group_by_flat_names(df):
    out = run(df, make_step("GROUP_BY", COLUMN_LIST=["g", "h"], GROUP_BY_AGG_DICT={"v": ["sum", "max"]}))
    assert list(out.columns) == ["g", "h", "v_sum", "v_max"]
    assert out.values.tolist() == [["a", 1, 4.0, 3.0], ["b", 1, 4.0, 4.0], ["b", 2, 2.0, 2.0]]
    numeric = pd.DataFrame({"k": [1, 1], 5: [2, 3]})
    assert list(run(numeric, make_step("GROUP_BY", COLUMN_LIST=["k"], GROUP_BY_AGG_DICT={5: ["min"]})).columns) == [
        "k", "5_min"]
    with pytest.raises(ValueError):  # a bare aggregation name gives one name per character
        run(df, make_step("GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"v": "sum"}))


def test_time_sample_keeps_two_columns():
    when = ["2024-01-01 01:00", "2024-01-01 05:00", "2024-01-02 00:00", "2024-01-03 00:00"]
    frame = pd.DataFrame({"when": pd.to_datetime(when),
                          "x": [1, 2, 3, 4], **{f"c{i}": range(4) for i in range(8)}})
    out = run(frame, make_step("TIME_SAMPLE", TIME_SAMPLE_DATE_COL="when", TIME_SAMPLE_SUMMARY_COL="x",
                               TIME_SAMPLE_AGG_METHOD="sum", TIME_SAMPLE_FREQUENCY="1D"))
    assert list(out.columns) == ["when", "x"] and list(out["x"]) == [3, 3, 4]
    assert list(out["when"]) == list(pd.to_datetime(["2024-01-01", "2024-01-02", "2024-01-03"]))


def test_one_hot(df):
    df.loc[2, "g"] = None
    out = run(df, make_step("ONE_HOT", COLUMN_NAME="g", COLUMN_PREFIX="p"))
    assert list(out.columns) == ["g", "h", "v", "p_a", "p_b"]
    assert out[["p_a", "p_b"]].values.tolist() == [[False, True], [True, False], [False, False], [True, False]]
    with pytest.raises(ValueError):  # indicator columns already there
        run(out, make_step("ONE_HOT", COLUMN_NAME="g", COLUMN_PREFIX="p"))
    empty = pd.DataFrame({"e": [None, None]})
    assert list(run(empty, make_step("ONE_HOT", COLUMN_NAME="e", COLUMN_PREFIX="p")).columns) == ["e"]


def test_one_hot_unknown_engine(monkeypatch, df):
    monkeypatch.setattr(TableCraftC, "get_eng", staticmethod(lambda df: TRVEng.AUTO))
    with pytest.raises(AttributeError, match="^Unknown engine AUTO$"):
        run(df, make_step("ONE_HOT", COLUMN_NAME="g", COLUMN_PREFIX="p"))


@pytest.mark.parametrize("values, codes, printed", [
    (["b", "a", "b"], [2, 1, 2], "{'a': 1, 'b': 2}"),
    ([10, 2, 33], [2, 1, 3], "{2: 1, 10: 2, 33: 3}"),
    (["b", None, "a"], [2, None, 1], "{'a': 1, 'b': 2}"),
    ([], [], "{}"),
])
def test_categorical_map(capsys, values, codes, printed):
    frame = pd.DataFrame({"letter": pd.Series(values, dtype=object), "letter_code": [0] * len(values)})
    out = run(frame, make_step("CATEGORICAL_MAP", COLUMN_NAME="letter", COLUMN_SUFFIX="code"))
    assert out is frame and list(frame.columns) == ["letter", "letter_code"]
    assert [None if pd.isna(c) else c for c in frame["letter_code"]] == codes
    assert capsys.readouterr().out == "Categorical mapping used: \n" + printed + "\n"


def test_categorical_map_summary_above_a_hundred_keys(capsys):
    frame = pd.DataFrame({"n": range(150, 0, -1)})
    run(frame, make_step("CATEGORICAL_MAP", COLUMN_NAME="n", COLUMN_SUFFIX="c"))
    assert capsys.readouterr().out == "Categorical mapping used: \n150 values, from 1: 1 to 150: 150\n"
    assert frame["n_c"][0] == 150


def test_categorical_map_unorderable_values_change_nothing(capsys):
    frame = pd.DataFrame({"m": ["a", 1]})
    with pytest.raises(TypeError):
        run(frame, make_step("CATEGORICAL_MAP", COLUMN_NAME="m", COLUMN_SUFFIX="c"))
    assert capsys.readouterr().out == "" and list(frame.columns) == ["m"]


@pytest.mark.parametrize("params, expected", [
    ({}, [["a", "b", "c"], ["d", "e", None]]),
    ({"NUMBER_OF_SPLITS": -1}, [["a", "b", "c"], ["d", "e", None]]),
    ({"NUMBER_OF_SPLITS": 1}, [["a", "b c"], ["d", "e"]]),
])
def test_split_column(params, expected):
    frame = pd.DataFrame({"name": ["a b c", "d e"]})
    out = run(frame, make_step("SPLIT_COLUMN", COLUMN_NAME="name", SPLIT_USING=" ", **params))
    names = [f"name_{i + 1}" for i in range(len(expected[0]))]
    assert list(out.columns) == ["name", *names] and list(frame.columns) == ["name"]
    assert out[names].values.tolist() == expected
    with pytest.raises(ValueError):
        run(out, make_step("SPLIT_COLUMN", COLUMN_NAME="name", SPLIT_USING=" ", **params))


@pytest.mark.parametrize("engine, given, used", [
    (TRVEng.DASK, None, 10), (TRVEng.RAPIDS_DASK, -1, 10), (TRVEng.DASK, 0, 0), (TRVEng.PANDAS, None, -1),
])
def test_split_limit_by_engine(monkeypatch, engine, given, used):
    seen = []

    class Column:
        class str:  # noqa: N801 - the text accessor of a column
            @staticmethod
            def split(pat, n, expand):
                seen.append(n)
                return pd.DataFrame({0: ["x"]})

    class Frame:
        def __getitem__(self, key):
            return Column()

        def join(self, other, how):
            return list(other.columns)

    monkeypatch.setattr(TableCraftC, "get_eng", staticmethod(lambda df: engine))
    params = {} if given is None else {"NUMBER_OF_SPLITS": given}
    assert run(Frame(), make_step("SPLIT_COLUMN", COLUMN_NAME="c", SPLIT_USING=",", **params)) == ["c_1"]
    assert seen == [used]


@pytest.mark.parametrize("step", [
    make_step("SPLIT_COLUMN", COLUMN_NAME="h", SPLIT_USING=" "),
    make_step("SPLIT_COLUMN", COLUMN_NAME="absent", SPLIT_USING=" "),
    make_step("TIME_SAMPLE", TIME_SAMPLE_DATE_COL="g", TIME_SAMPLE_SUMMARY_COL="v", TIME_SAMPLE_AGG_METHOD="sum",
              TIME_SAMPLE_FREQUENCY="1D"),
    make_step("GROUP_BY", COLUMN_LIST=["g"], GROUP_BY_AGG_DICT={"v": ["no_such_aggregation"]}),
    make_step("ONE_HOT", COLUMN_NAME="absent", COLUMN_PREFIX="p"),
])
def test_wrong_dtypes_and_missing_columns_leave_the_frame(df, step):
    before = df.copy()
    with pytest.raises((AttributeError, KeyError, TypeError, ValueError)):
        run(df, step)
    pd.testing.assert_frame_equal(df, before)
