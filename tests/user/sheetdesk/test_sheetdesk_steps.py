"""Step lists run on this machine, the single-step run they use, and the
upkeep of the recorded steps (replacement, dictionaries, migration)."""
import pandas as pd
import pytest

from tarvenacore.sheetdesk import WorksheetManager
from tarvenacore.sheetkit import ActivityState
from tarvenacore.steps import Step, StepParam, StepType
from tarvenacore.tablecraft import TableCraftC


def sort(col="a"):
    return Step(StepType.SORT, step_params={StepParam.COLUMN_LIST: [col]})


def delete(col):
    return Step(StepType.DELETE_COLUMNS, step_params={StepParam.COLUMN_LIST: [col]})


def rename(old, new):
    return Step(StepType.RENAME_COLUMN, step_params={StepParam.FROM_COLUMN_NAME: old, StepParam.TO_COLUMN_NAME: new})


def loaded():
    m = WorksheetManager()
    load = Step(StepType.LOAD, step_params={StepParam.CONN_CONF: None})
    m.load_df(pd.DataFrame({"a": [3, 1, 2], "b": ["x", "y", "z"], "c": [1.5, None, 2.5]}), load)
    m.reset_col_view_stat_list()
    return m


def test_run_step_list_goes_on_after_a_failure():
    m = loaded()
    results = m.run_step_list([sort(), delete("nope"), rename("b", "B")])
    assert [r.status for r in results] == ["success", "error", "success"]
    assert results[0].msg.startswith("Sort a") and " completed in " in results[0].msg
    assert results[1].msg.startswith("Delete") and " failed (" in results[1].msg and results[1].details
    ws = m.sheetkit
    assert ws.df.columns.tolist() == ["a", "B", "c"] and ws.df["a"].tolist() == [1, 2, 3]
    assert [s.step_type for s in ws.step_list] == [StepType.LOAD, StepType.SORT, StepType.RENAME_COLUMN]
    assert [v.col_name for v in ws.col_view_stat_list] == ["a", "B", "c"]
    assert [e.activity_state for e in ws.activity_log_list] == [
        ActivityState.SUCCESSFUL, ActivityState.ERROR, ActivityState.SUCCESSFUL]


def test_record_step_false_and_shared_runner():
    m = loaded()
    runner = TableCraftC()
    results = m.run_step_list([sort()], runner, False, False)
    assert results[0].success and len(m.sheetkit.step_list) == 1 and m.sheetkit.df["a"].tolist() == [1, 2, 3]


def test_reset_and_rerun_the_recorded_steps():
    m = loaded()
    m.run_step_list([sort(), rename("b", "B")])
    again = m.run_step_list(m.sheetkit.steps_without_load_step, reset_steps=True)
    assert all(r.success for r in again)
    assert [s.step_type for s in m.sheetkit.step_list] == [StepType.LOAD, StepType.SORT, StepType.RENAME_COLUMN]
    assert m.run_step_list([], reset_steps=True) == []
    assert m.sheetkit.df["a"].tolist() == [3, 1, 2] and len(m.sheetkit.step_list) == 1


def test_own_step_list_is_walked_as_a_snapshot():
    m = loaded()
    m.run_step_list([sort()])
    results = m.run_step_list(m.sheetkit.step_list[1:])
    assert len(results) == 1
    own = m.run_step_list(m.sheetkit.step_list)  # load step runs too, refused by the runner
    assert len(own) == 3


def test_reset_without_original_frame(core_logs):
    m = loaded()
    m.sheetkit.original_df = None
    results = m.run_step_list([sort()], reset_steps=True)
    assert len(results) == 1 and results[0].error and results[0].msg == "Could not run steps"
    assert "AssertionError" in results[0].details
    assert core_logs.lines("ERROR") == ["Could not run steps"]


def test_refresh_failure_breaks_off(monkeypatch):
    m = loaded()

    def refuse(self):
        raise RuntimeError("view refresh failed")

    monkeypatch.setattr(WorksheetManager, "refresh_col_view_stat", refuse)
    results = m.run_step_list([sort(), rename("b", "B")])
    assert [r.status for r in results] == ["success", "error"] and results[1].msg == "Could not run steps"
    assert m.sheetkit.df.columns.tolist() == ["a", "b", "c"] and m.sheetkit.df["a"].tolist() == [1, 2, 3]


@pytest.mark.parametrize("op", ["run_step_list", "run_step_list_on_node", "has_node_only_step"])
def test_step_lists_must_be_lists(op):
    with pytest.raises(TypeError, match="step_list"):
        getattr(WorksheetManager(), op)((sort(),))


def test_node_only_steps():
    assert WorksheetManager.has_node_only_step([]) is False
    node_sql = Step(StepType.NODE_RUN_SQL, step_params={StepParam.CODE_BLOCK: "", StepParam.TABLE_NAME: "t"})
    assert WorksheetManager.has_node_only_step(step_list=[sort(), node_sql]) is True


def test_prediction_step_without_token_is_refused():
    m = loaded()
    step = Step(StepType.PREDICT_API, step_params={StepParam.PREDICT_API_URL: "u", StepParam.PREDICT_API_TOKEN: None})
    with pytest.raises(AssertionError, match="Either a api token or model id must be provided"):
        WorksheetManager._handle_auth(step)
    assert m.run_step(step).error and len(m.sheetkit.step_list) == 1
    assert WorksheetManager._handle_auth(sort())[1].success


def test_update_steps():
    m = loaded()
    new = [sort()]
    m.update_steps(new)
    assert m.sheetkit.step_list == new and m.sheetkit.step_list is not new and m.sheetkit.busy is False
    new.append(sort())
    assert len(m.sheetkit.step_list) == 1
    m.sheetkit.busy = True
    m.update_steps(new_step_list=[])
    assert m.sheetkit.step_list == [] and m.sheetkit.busy is True
    m.sheetkit.busy = False
    with pytest.raises(TypeError, match="new_step_list"):
        m.update_steps(tuple(new))
    m.sheetkit = None
    with pytest.raises(AssertionError):
        m.update_steps([])


def test_steps_as_dictionaries(core_logs):
    m = loaded()
    m.run_step_list([sort()])
    dicts = m.get_steps_dict()
    assert [d["step_type"] for d in dicts] == [StepType.LOAD, StepType.SORT]
    dicts[1]["step_params"][StepParam.COLUMN_LIST] = ["b"]
    assert m.sheetkit.step_list[1].step_params[StepParam.COLUMN_LIST] == ["b"]
    assert WorksheetManager().get_steps_dict() == []
    good = {"step_type": "SORT", "step_params": {"COLUMN_LIST": ["a"]}, "run_on_node": None}
    bad = {"step_type": "SORT", "step_params": {}, "run_on_node": None}
    steps = m.get_steps_from_dict([good, bad, dict(good, step_type="DELETE_COLUMNS")])
    assert [s.step_type for s in steps] == [StepType.SORT, StepType.DELETE_COLUMNS]
    assert core_logs.lines("ERROR") == ["Could not load step from dict"]
    assert m.get_steps_from_dict([]) == []
    with pytest.raises(TypeError, match="step_dict_list"):
        m.get_steps_from_dict(None)


def test_migration():
    m = loaded()
    sql = Step(StepType.NODE_RUN_SQL, step_params={StepParam.CODE_BLOCK: "c2VsZWN0IDE=", StepParam.TABLE_NAME: "t"},
               run_on_node=False)
    old = [m.sheetkit.step_list[0], sql, sort()]
    m.sheetkit.step_list = list(old)
    before = m.sheetkit.step_list
    m.clean_and_migrate_steps()
    assert [s.step_type for s in m.sheetkit.step_list] == [StepType.LOAD, StepType.RUN_SQL, StepType.SORT]
    assert m.sheetkit.step_list == old and m.sheetkit.step_list is not before
    assert sql.run_on_node is False and sql.step_params[StepParam.TABLE_NAME] == "t"
    m.clean_and_migrate_steps()
    assert [s.step_type for s in m.sheetkit.step_list] == [StepType.LOAD, StepType.RUN_SQL, StepType.SORT]
