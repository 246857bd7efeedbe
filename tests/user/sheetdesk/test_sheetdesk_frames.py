"""Frames put into the worksheet under the busy flag, and the row totals of
their metadata."""

import pandas as pd
import pytest

from tarvenacore.sheetdesk import WorksheetManager
from tarvenacore.steps import Step, StepParam, StepType
from threadrun import held_elsewhere


@pytest.fixture
def m():
    return WorksheetManager()


def test_load_df_records_the_given_step_and_clears_busy(m):
    step = Step(StepType.LOAD, step_params={StepParam.CONN_CONF: None})
    df = pd.DataFrame({"a": [1]})
    m.load_df(df, step)
    assert m.sheetkit.df is df and m.sheetkit.load_step is step and m.sheetkit.busy is False
    with pytest.raises(AssertionError, match="^Dataframe to load = None$"):
        m.load_df(None)
    assert m.sheetkit.busy is False
    m.sheetkit.busy = True
    m.load_df(df)
    assert m.sheetkit.busy is True


def test_a_frame_of_another_library_is_named_with_its_module(m):
    # same class name, another library: the message tells the two apart
    dd = pytest.importorskip("dask.dataframe")
    lazy = dd.from_pandas(pd.DataFrame({"a": [1]}), npartitions=1)
    other = type("DataFrame", (), {"__module__": "elsewhere.frames"})()
    for given, named in ((lazy, f"{type(lazy).__module__}.DataFrame"), (other, "elsewhere.frames.DataFrame")):
        with pytest.raises(TypeError) as refused:
            m.load_df(given)
        assert str(refused.value) == ("Argument 'df' has incorrect type "
                                      f"(expected pandas.core.frame.DataFrame, got {named})")
    # a class of another name keeps the host's short names
    with pytest.raises(TypeError, match=r"^Argument 'df' has incorrect type \(expected DataFrame, got list\)$"):
        m.load_df([1])
    assert m.sheetkit.df.empty and m.sheetkit.busy is False


def test_update_df(m):
    m.load_df(pd.DataFrame({"a": [1]}))
    loaded = m.sheetkit.original_df
    m.sheetkit.sampling_settings.total_rows = 5
    new = pd.DataFrame({"a": [1, 2]})
    m.update_df(new)
    assert m.sheetkit.df is new and m.df_meta is None and m.sheetkit.sampling_settings.total_rows == 5
    m.update_df(new, {})
    assert m.df_meta == {} and m.sheetkit.sampling_settings.total_rows == 5
    assert m.sheetkit.original_df is loaded and m.sheetkit.busy is False
    m.sheetkit.busy = True
    m.update_df(new, {"DF_TOTAL_ROWS": "12"})
    assert m.sheetkit.busy is True and m.sheetkit.sampling_settings.total_rows == 12


def test_update_df_refusals_touch_nothing(m):
    with pytest.raises(TypeError, match="df_meta"):
        m.update_df(pd.DataFrame(), df_meta=[("a", 1)])
    with pytest.raises(AssertionError, match="^Dataframe to update = None$"):
        m.update_df(None)
    m.sheetkit = None
    with pytest.raises(AssertionError):
        m.update_df(pd.DataFrame())


@pytest.mark.parametrize("meta, rows, size, estimated", [
    ({"DF_WORKER_ROWS": 800, "DF_TOTAL_ROWS": 950}, 800, 123, None),
    ({"DF_TOTAL_ROWS": 950}, 950, None, None),
    ({"DF_WORKER_ROWS": "7", "DF_TOTAL_ROWS_IS_ESTIMATED": "TrUe"}, 7, 123, True),
    ({"DF_TOTAL_ROWS_IS_ESTIMATED": True}, 1, 123, True),
    ({"DF_TOTAL_ROWS_IS_ESTIMATED": "yes"}, 1, 123, False),
    ({"DF_TOTAL_ROWS_IS_ESTIMATED": "1"}, 1, 123, False),
    ({"other": 1}, 1, 123, None),
])
def test_row_totals(m, meta, rows, size, estimated):
    s = m.sheetkit.sampling_settings
    s.total_rows, s.total_size_in_bytes, s.total_rows_is_estimated = 1, 123, None
    m.update_df(pd.DataFrame(), meta)
    assert (s.total_rows, s.total_size_in_bytes, s.total_rows_is_estimated) == (rows, size, estimated)


def test_bad_row_count_keeps_the_estimate_mark(m):
    s = m.sheetkit.sampling_settings
    with pytest.raises(ValueError):
        m.update_df(pd.DataFrame({"a": [1]}), {"DF_WORKER_ROWS": "many", "DF_TOTAL_ROWS_IS_ESTIMATED": True})
    assert s.total_rows_is_estimated is False and m.sheetkit.df["a"].tolist() == [1]
    assert m.df_meta["DF_WORKER_ROWS"] == "many" and m.sheetkit.busy is False


def test_update_df_meta_without_meta_does_nothing(m):
    m.update_df_meta()
    assert m.sheetkit.sampling_settings.total_rows is None


def test_second_thread_holding_the_busy_lock(m):
    before = m.sheetkit.df
    with held_elsewhere(m.sheetkit.busy_internal_lock):
        with pytest.raises(TimeoutError):
            m.update_df(pd.DataFrame({"a": [1]}))
        with pytest.raises(TimeoutError):
            m.update_steps([])
    assert m.sheetkit.df is before and m.sheetkit.busy is False
