"""Default and per-module log levels: lookups, storing, parsing, the level rule."""
import os

import pytest

from tarvenacore.journaldesk import LogManager, set_logging_level


@pytest.fixture
def level_files(tmp_path, monkeypatch):
    """Point the two level files at a fresh folder."""
    default = tmp_path / "log_level.conf"
    modules = tmp_path / "modules_log_level.conf"
    monkeypatch.setattr(LogManager, "_default_log_level_file", str(default))
    monkeypatch.setattr(LogManager, "_modules_log_level_file", str(modules))
    return default, modules


def test_constants():
    assert LogManager.LOG_LEVELS == ["DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"]
    assert LogManager._sys_modules == ["root", "requests", "urllib3", "urllib3.connectionpool",
                                       "botocore", "pyspark", "py4j"]
    assert LogManager._default_log_level_file == os.path.join(LogManager._config_dir, "log_level.conf")
    assert LogManager._log_dir == os.path.join(LogManager._config_dir, "logs")


@pytest.mark.parametrize("env, file_text, expected", [
    (None, None, "INFO"),
    ("", None, "INFO"),              # an empty variable counts as unset
    (" debug ", None, " debug "),    # taken unchanged
    (None, "ERROR\n", "ERROR"),
    ("DEBUG", "ERROR\n", "DEBUG"),
    (None, " \n", "INFO"),           # an empty file counts as absent
])
def test_default_level_lookup(level_files, monkeypatch, env, file_text, expected):
    if env is not None:
        monkeypatch.setenv("TRV_LOG_LEVEL", env)
    if file_text is not None:
        level_files[0].write_text(file_text)
    assert LogManager.get_default_log_level() == expected


def test_modules_lookup(level_files, monkeypatch):
    assert LogManager.get_modules_log_level() == ""
    level_files[1].write_text("requests:DEBUG\n")
    assert LogManager.get_modules_log_level() == "requests:DEBUG"
    monkeypatch.setenv("TRV_MODULES_LOG_LEVEL", "botocore:ERROR")
    assert LogManager.get_modules_log_level() == "botocore:ERROR"


@pytest.mark.parametrize("setter, var, index", [
    ("set_default_log_level", "TRV_LOG_LEVEL", 0),
    ("set_modules_log_level", "TRV_MODULES_LOG_LEVEL", 1),
])
def test_setters_write_the_file_only_when_asked_or_present(level_files, monkeypatch, setter, var, index):
    monkeypatch.delenv(var, raising=False)  # restored after the test
    path = level_files[index]
    getattr(LogManager, setter)("DEBUG")
    assert os.environ[var] == "DEBUG" and not path.exists()
    path.write_text("something else\n")
    getattr(LogManager, setter)("ERROR")
    assert path.read_text() == "ERROR"
    path.unlink()
    getattr(LogManager, setter)("WARNING", True)
    assert path.read_text() == "WARNING"


def test_parse_reads_the_stored_text_only_for_none(level_files, monkeypatch):
    monkeypatch.setenv("TRV_MODULES_LOG_LEVEL", "botocore:ERROR")
    assert LogManager.parse_modules_custom_log_levels(None, ["botocore"]) == ({"botocore": "ERROR"}, [])
    assert LogManager.parse_modules_custom_log_levels("", ["botocore"]) == ({}, [])


@pytest.mark.parametrize("text, levels, new, errors", [
    (" requests : DEBUG , tarvena.core.sdk:ERROR", {"requests": "DEBUG", "tarvena.core.sdk": "ERROR"},
     ["tarvena.core.sdk"], []),
    ("requests:DEBUG,", {"requests": "DEBUG"}, [], ["Could not parse custom log conf: "]),
    ("a:b:c, nocolon ,requests:INFO", {"requests": "INFO"}, [],
     ["Could not parse custom log conf: a:b:c", "Could not parse custom log conf: nocolon"]),
    ("*:ERROR", {"*": "ERROR"}, ["*"], []),
    ("x:DEBUG,x:ERROR", {"x": "ERROR"}, ["x", "x"], []),
])
def test_parse(capsys, text, levels, new, errors):
    assert LogManager.parse_modules_custom_log_levels(text, ["requests", "urllib3"]) == (levels, new)
    assert capsys.readouterr().err.splitlines() == errors


@pytest.mark.parametrize("name, custom, default, system, expected", [
    ("requests", {}, "DEBUG", True, "WARNING"),
    ("requests", {"*": "ERROR"}, "DEBUG", True, "ERROR"),
    ("requests", {"*": "ERROR", "requests": "INFO"}, None, True, "INFO"),
    ("tarvena.core", {}, "ERROR", False, "ERROR"),
    ("tarvena.core", {"*": "DEBUG"}, "ERROR", False, "DEBUG"),
])
def test_level_rule(name, custom, default, system, expected):
    assert LogManager._get_log_level(name, custom, default, system) == expected


def test_level_rule_falls_back_on_the_stored_default(level_files, monkeypatch):
    monkeypatch.setenv("TRV_LOG_LEVEL", "CRITICAL")
    assert LogManager._get_log_level("tarvena.core", {}, None, False) == "CRITICAL"
    assert LogManager._get_log_level("tarvena.core", {}, "", False) == "CRITICAL"
    with pytest.raises(TypeError, match="Argument 'log_name' has incorrect type"):
        LogManager._get_log_level(5, {}, None, False)


@pytest.mark.parametrize("args, message", [
    ((), "You must set log_level, modules_log_level or both"),
    (("", ""), "You must set log_level, modules_log_level or both"),
    (("debug",), "Incorrect log level 'debug'. Must be one of DEBUG, INFO, WARNING, ERROR, CRITICAL"),
])
def test_set_logging_level_refuses_before_changing_anything(level_files, args, message):
    with pytest.raises(ValueError) as info:
        set_logging_level(*args)
    assert str(info.value) == message
    assert "TRV_LOG_LEVEL" not in os.environ and "TRV_MODULES_LOG_LEVEL" not in os.environ


def test_set_logging_level_with_default_only(run_py):
    res = run_py("""
        import json, logging, os
        from tarvenacore.journaldesk import set_logging_level
        set_logging_level("DEBUG")
        print(json.dumps([os.environ.get("TRV_LOG_LEVEL"), os.environ.get("TRV_MODULES_LOG_LEVEL"),
                          logging.getLogger("tarvena.core").level, logging.getLogger("requests").level,
                          logging.getLogger("urllib3").level]))
    """, env={"TRV_MODULES_LOG_LEVEL": "requests:ERROR"}).check()
    lines = res.stdout.splitlines()
    assert lines[0] == "Changed logging level to: DEBUG"
    import json
    # the stored per-module text stays, but the new configuration has none:
    # requests, a system module, is back at WARNING
    assert json.loads(lines[-1]) == ["DEBUG", "requests:ERROR", 10, 30, 30]


def test_set_logging_level_with_modules_prints_and_applies(run_py):
    res = run_py("""
        import logging
        from tarvenacore.journaldesk import set_logging_level
        set_logging_level(modules_log_level="urllib3:DEBUG,tarvena.core:ERROR")
        print(logging.getLogger("urllib3").level, logging.getLogger("tarvena.core").level,
              logging.getLogger("tarvena.core.sdk").level)
    """).check()
    lines = res.stdout.splitlines()
    assert lines[0] == "Updated modules level log using: urllib3:DEBUG,tarvena.core:ERROR"
    assert lines[-1] == "10 40 20"
