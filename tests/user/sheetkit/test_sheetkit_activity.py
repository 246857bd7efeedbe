"""Activity entries: the enumerations, the entry and its saved form, and the
worksheet's activity text."""
import datetime as dt

import pytest

from tarvenacore.sheetkit import ActivityLog, ActivityState, ActivityType, Worksheet


def test_enumerations():
    assert [m.value for m in ActivityType] == ["SYS_LOG", "COMMENT"]
    assert [m.value for m in ActivityState] == ["IN_PROGRESS", "SUCCESSFUL", "WARNING", "ERROR"]
    assert ActivityType.from_value("comment") is ActivityType.COMMENT
    assert ActivityState.from_value(ActivityState.ERROR) is ActivityState.ERROR
    assert "ERROR" == ActivityState.ERROR and str(ActivityState.ERROR) == "ERROR"
    with pytest.raises(ValueError, match=r"^DONE is not a valid <enum 'ActivityState'>$"):
        ActivityState.from_value("DONE")
    with pytest.raises(ValueError):
        ActivityType.from_value(" COMMENT")


def test_constructor():
    before = dt.datetime.now()
    e = ActivityLog()
    assert (e.activity_state, e.activity_type, e.activity_text, e.activity_username) == (
        ActivityState.SUCCESSFUL, ActivityType.SYS_LOG, None, None)
    assert before <= e.log_time <= dt.datetime.now() and e.log_time.tzinfo is None
    assert list(vars(e)) == ["log_time", "activity_state", "activity_text", "activity_type", "activity_username"]
    assert ActivityLog(None).activity_state is ActivityState.WARNING
    untyped = ActivityLog(activity_type=None)
    assert untyped.activity_type is None and not untyped.is_comment and not untyped.is_sys_log
    full = ActivityLog(ActivityState.ERROR, "t", ActivityType.COMMENT, "ann", "fifth", other=1)
    assert (full.activity_state, full.activity_text, full.is_comment, full.activity_username) == (
        ActivityState.ERROR, "t", True, "ann")
    for kwargs in ({"activity_text": 5}, {"username": b"x"}):
        with pytest.raises(TypeError, match=next(iter(kwargs))):
            ActivityLog(**kwargs)


def test_belongs_to():
    assert not ActivityLog().belongs_to("ann")
    assert ActivityLog(username="ann").belongs_to("ann")
    with pytest.raises(TypeError, match="username"):
        ActivityLog().belongs_to(None)


def test_saved_form_reads_back(capture_logs):
    logs = capture_logs("tarvena.core")
    e = ActivityLog(ActivityState.ERROR, "boom", ActivityType.COMMENT, "ann")
    saved = {"log_time": e.log_time.timestamp(), "activity_state": "error", "activity_text": "boom",
             "activity_type": "COMMENT", "activity_username": "ann", "other": 1}
    back = ActivityLog.create_from_dict(saved)
    assert (back.log_time, back.activity_state, back.activity_text, back.activity_type, back.activity_username) == (
        e.log_time, ActivityState.ERROR, "boom", ActivityType.COMMENT, "ann")
    assert logs.lines() == []


@pytest.mark.parametrize("saved, field, expected, level", [
    ({"activity_state": None}, "activity_state", ActivityState.SUCCESSFUL, None),
    ({"activity_type": "CHAT"}, "activity_type", ActivityType.SYS_LOG, "ERROR"),
    ({"log_time": "not a date"}, "activity_text", None, "ERROR"),
])
def test_saved_form_bad_values(capture_logs, saved, field, expected, level):
    logs = capture_logs("tarvena.core")
    full = {"log_time": 0.5, "activity_state": "SUCCESSFUL", "activity_text": None, "activity_type": "SYS_LOG",
            "activity_username": None, **saved}
    before = dt.datetime.now()
    back = ActivityLog.create_from_dict(full)
    assert getattr(back, field) == expected
    if "log_time" in saved:
        assert back.log_time >= before  # unreadable date: the time of reading
    errors = logs.lines("ERROR")
    assert len(errors) == (1 if level else 0)
    if level:
        key, value = next(iter(saved.items()))
        assert key in errors[0] or value in errors[0]


def test_empty_saved_form(capture_logs):
    logs = capture_logs("tarvena.core")
    back = ActivityLog.create_from_dict({})
    assert back.activity_state is ActivityState.SUCCESSFUL and back.activity_text is None
    assert len(logs.lines("WARNING")) == 5
    with pytest.raises(TypeError, match="activity_log_dict"):
        ActivityLog.create_from_dict(None)


def entry(when, state, text):
    e = ActivityLog(state, text)
    e.log_time = when
    return e


def test_activity_text():
    ws = Worksheet()
    day = dt.datetime(2024, 3, 7)
    ws.activity_log_list += [
        entry(day.replace(hour=13, minute=5, second=9), ActivityState.SUCCESSFUL, "Loaded data"),
        entry(day.replace(hour=13, minute=6), ActivityState.ERROR, "Step failed"),
        entry(day, ActivityState.SUCCESSFUL, ""),
        entry(day.replace(minute=30), ActivityState.ERROR, None),
        entry(day.replace(minute=30), ActivityState.WARNING, "w"),
        entry(day.replace(hour=12), ActivityState.IN_PROGRESS, "p"),
    ]
    assert ws.get_activity_text() == (
        "2024-03-07 01:05:09 : Loaded data\n\n2024-03-07 01:06:00 : ERROR: Step failed\n\n"
        "2024-03-07 12:30:00 : ERROR: None\n\n2024-03-07 12:30:00 : w\n\n2024-03-07 12:00:00 : p\n\n")
    ws.activity_log_list.append(ActivityLog.create_from_dict({"activity_text": 5}))
    with pytest.raises(TypeError):
        ws.get_activity_text()
    assert Worksheet().get_activity_text() == ""
