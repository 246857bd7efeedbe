"""Construction, the default worksheet, release of the frames, the
code-friendly name, activity entries and operation results."""
import getpass

import pandas as pd
import pytest

from tarvenacore.sampling import SamplingSettings
from tarvenacore.sheetdesk import WorksheetManager
from tarvenacore.sheetkit import ActivityLog, ActivityState, ActivityType, Worksheet
from tarvenacore.util import PythonModuleNameValidator

FIELDS = ["running_on_node", "sheetkit", "node", "socketline", "diskview", "df_meta", "timer", "process_uuid",
          "tab_name"]


def test_construction():
    m, other = WorksheetManager(), WorksheetManager()
    assert list(vars(m)) == FIELDS
    assert isinstance(m.sheetkit, Worksheet) and m.sheetkit.sheetkit_uuid != other.sheetkit.sheetkit_uuid
    assert (m.node, m.socketline, m.running_on_node, m.df_meta, m.process_uuid, m.tab_name) == (
        None, None, False, None, None, None)
    assert m.logger.name == "tarvena.core" and m.logger is WorksheetManager.logger


def test_construction_with_worksheet_and_settings():
    ws, settings = Worksheet(), SamplingSettings()
    own = ws.sampling_settings
    assert WorksheetManager(ws).sheetkit.sampling_settings is own
    m = WorksheetManager(ws, None, True, settings)
    assert m.sheetkit is ws and ws.sampling_settings is settings and m.running_on_node is True
    assert WorksheetManager(sampling_settings=settings).sheetkit.sampling_settings is settings
    node = object()
    assert WorksheetManager(node=node).node is node
    with pytest.raises(TypeError):
        WorksheetManager(ws, None, True, settings, 5)
    assert isinstance(WorksheetManager.create_worksheet(), Worksheet)


def test_delete_keeps_everything_but_the_frames(manager):
    ws = manager.sheetkit
    steps, log, views = list(ws.step_list), list(ws.activity_log_list), list(ws.col_view_stat_list)
    manager.socketline, manager.process_uuid = "client", "p-1"
    manager.delete()
    manager.delete()
    assert ws.df.empty and ws.original_df.empty
    assert (ws.step_list, ws.activity_log_list, ws.col_view_stat_list) == (steps, log, views)
    assert (manager.socketline, manager.process_uuid) == ("client", "p-1")
    manager.sheetkit = None
    with pytest.raises(AssertionError):
        manager.delete()


def test_code_friendly_name(monkeypatch):
    m = WorksheetManager()
    calls = []
    real = PythonModuleNameValidator.get_clean_module_name

    def spy(name, default_name="Sheet"):
        calls.append((name, default_name))
        return real(name, default_name=default_name)

    monkeypatch.setattr(PythonModuleNameValidator, "get_clean_module_name", staticmethod(spy))
    assert m.get_code_friendly_sheetkit_name() == real(None, default_name="Sheet")
    m.tab_name = "Sales 2024"
    assert m.get_code_friendly_sheetkit_name().isidentifier()
    assert calls == [(None, "Sheet"), ("Sales 2024", "Sheet")]


def last(m):
    e = m.sheetkit.activity_log_list[-1]
    return e.activity_state, e.activity_type, e.activity_text, e.activity_username


def test_success_and_error_results():
    m = WorksheetManager()
    user = getpass.getuser()
    r = m.success("Saved", "to a.csv")
    assert (r.status, r.msg, r.details) == ("success", "Saved", "to a.csv")
    assert last(m) == (ActivityState.SUCCESSFUL, ActivityType.SYS_LOG, "Saved\nDetails: to a.csv", user)
    r = m.success()
    assert (r.status, r.msg, r.details) == ("success", None, None) and last(m)[2] == "None"
    r = m.error("Failed", "")
    assert (r.status, r.msg, r.details) == ("error", "Failed", "")
    assert last(m) == (ActivityState.ERROR, ActivityType.SYS_LOG, "Failed", user)
    assert len(m.sheetkit.activity_log_list) == 3
    with pytest.raises(TypeError, match="msg"):
        m.success(5)
    with pytest.raises(TypeError, match="details"):
        m.error("x", 5)
    m.sheetkit = None
    with pytest.raises(AssertionError):
        m.success("x")


def test_log_entries():
    m = WorksheetManager()
    m.add_sys_log_loading_success("loaded")
    m.add_sys_log_err("bad")
    m.add_comment("looks good")
    assert [(e.activity_state, e.activity_type) for e in m.sheetkit.activity_log_list] == [
        (ActivityState.SUCCESSFUL, ActivityType.SYS_LOG), (ActivityState.ERROR, ActivityType.SYS_LOG),
        (ActivityState.SUCCESSFUL, ActivityType.COMMENT)]
    with pytest.raises(TypeError, match="success_log_message"):
        m.add_sys_log_success(None)


@pytest.mark.parametrize("entries, expected", [
    ([], False),
    ([("me", ActivityType.COMMENT), ("other", ActivityType.SYS_LOG)], False),
    ([("me", ActivityType.COMMENT), ("other", ActivityType.COMMENT)], True),
    ([(None, ActivityType.COMMENT)], True),
])
def test_others_comments(entries, expected):
    m = WorksheetManager()
    me = m._current_username
    m.sheetkit.activity_log_list += [ActivityLog(activity_type=t, username=me if u == "me" else u)
                                     for u, t in entries]
    assert m.has_others_comment_in_activities is expected
    m.sheetkit = None
    with pytest.raises(AssertionError):
        m.has_others_comment_in_activities


def test_current_username_falls_back(monkeypatch):
    def refuse():
        raise OSError("no user")

    monkeypatch.setattr(getpass, "getuser", refuse)
    assert WorksheetManager()._current_username == "tarvena_ai"
