"""Log channels and their loggers."""
import enum
import json
import logging

import pytest

from tarvenacore import journaldesk
from tarvenacore.journaldesk import Log, get_logger

CHANNELS = [
    ("CORE", "tarvena.core"),
    ("SDK", "tarvena.core.sdk"),
    ("CLI", "tarvena.core.cli"),
    ("WEB_SOCKET", "tarvena.core.websocket"),
    ("ENGINES", "tarvena.core.engines"),
    ("AIRFLOW", "tarvena.core.airflow"),
    ("TEST", "tarvena.core.test"),
]


def test_members_in_order_with_logger_names_as_text():
    assert [(m.name, m.value) for m in Log] == CHANNELS
    for member in Log:
        assert str(member) == member.value
        assert f"{member}" == member.value
    assert not hasattr(Log, "from_value")
    assert issubclass(Log, enum.Enum)


def test_get_logger_returns_the_one_logger_of_the_name():
    first = get_logger(Log.ENGINES)
    assert first is get_logger(Log.ENGINES)
    assert first.name == "tarvena.core.engines"


def test_get_logger_accepts_any_object_with_a_value():
    class Other(enum.Enum):
        X = "some.other.logger"

    assert get_logger(Other.X) is logging.getLogger("some.other.logger")
    with pytest.raises(AttributeError):
        get_logger("tarvena.core")


def test_package_root_offers_log_lazily(run_py):
    out = run_py("""
        import sys, tarvenacore
        import tarvenacore.basekinds
        print("journaldesk" in sys.modules.get("tarvenacore").__dict__, "tarvenacore.journaldesk" in sys.modules)
        from tarvenacore import Log, get_logger
        from tarvenacore import journaldesk
        print(Log is journaldesk.Log, get_logger is journaldesk.get_logger)
    """).check().stdout.split("\n")
    assert out[0] == "False False"
    assert out[1] == "True True"


def test_logger_taken_before_reconfiguration_follows_it(run_py):
    res = run_py("""
        import json
        from tarvenacore.journaldesk import Log, get_logger, set_logging_level
        lg = get_logger(Log.SDK)
        before = (lg.level, lg.isEnabledFor(10))
        set_logging_level("DEBUG")
        lg.debug("after-change")
        print(json.dumps([before, lg.level, [type(h).__name__ for h in lg.handlers]]))
    """).check()
    lines = res.stdout.splitlines()
    assert "DEBUG: after-change" in lines
    before, level, handlers = json.loads(lines[-1])
    assert before == [logging.INFO, False]
    assert level == logging.DEBUG
    assert handlers == ["StreamHandler", "RotatingFileHandler"]


def test_json_formatter_is_a_logging_formatter():
    assert issubclass(journaldesk.JsonFormatter, logging.Formatter)
    rec = logging.LogRecord("tarvena.core.sdk", logging.INFO, __file__, 1, "caf\u00e9 %s", ("x",), None)
    data = json.loads(journaldesk.JsonFormatter().format(rec))
    assert list(data) == ["time", "level", "name", "message"]
    assert data["level"] == "INFO" and data["name"] == "tarvena.core.sdk"
    assert data["message"] == "caf\u00e9 x"
    # UTC, microseconds, no zone designator
    import datetime as dt
    stamp = dt.datetime.strptime(data["time"], "%Y-%m-%dT%H:%M:%S.%f")
    now = dt.datetime.now(dt.timezone.utc).replace(tzinfo=None)
    assert abs((now - stamp).total_seconds()) < 60
    assert "\\u00e9" in journaldesk.JsonFormatter().format(rec)


@pytest.mark.parametrize("kept", ["exception", "its text only"])  # the latter: an exception that held a secret
def test_json_record_with_traceback_stays_one_line(kept):
    try:
        raise RuntimeError("boom")
    except RuntimeError:
        import sys
        rec = logging.LogRecord("n", logging.ERROR, __file__, 1, "failed", None, sys.exc_info())
    if kept == "its text only":
        rec.exc_text, rec.exc_info = logging.Formatter().formatException(rec.exc_info), None
    text = journaldesk.JsonFormatter().format(rec)
    assert "\n" not in text
    message = json.loads(text)["message"]
    assert message.startswith("failed\nTraceback (most recent call last):")
    assert message.endswith("RuntimeError: boom")
