"""The logging configuration applied when journaldesk loads and on level changes."""
import collections
import json
import os
import re
import stat

import pytest

from processrace import run_together

RECORD = re.compile(r"\| record (\w) (\d+)$")

SNAPSHOT = """
import json, logging, logging.handlers
from tarvenacore.journaldesk import LogManager
base = LogManager._log_conf_base_dict
def describe(name):
    lg = logging.getLogger(name) if name != "root" else logging.getLogger()
    return [logging.getLevelName(lg.level), [type(h).__name__ for h in lg.handlers], lg.propagate]
names = list(base["loggers"])
print(json.dumps({"names": names, "loggers": {n: describe(n) for n in names},
                  "entries": base["loggers"]}))
"""


def snapshot(res):
    return json.loads(res.check().stdout.splitlines()[-1])


def test_default_configuration(run_py, isolated_env):
    res = run_py(SNAPSHOT + """
import sys
lg = logging.getLogger("tarvena.core.sdk")
lg.info("plain line")
fh = lg.handlers[1]
print(json.dumps([fh.baseFilename, fh.maxBytes, fh.backupCount, fh.mode,
                  lg.handlers[0].stream is sys.stdout]))
""")
    lines = res.check().stdout.splitlines()
    snap = json.loads(lines[0])
    system = ["root", "requests", "urllib3", "urllib3.connectionpool", "botocore", "pyspark", "py4j"]
    channels = ["tarvena.core", "tarvena.core.sdk", "tarvena.core.cli", "tarvena.core.websocket",
                "tarvena.core.engines", "tarvena.core.airflow", "tarvena.core.test"]
    assert snap["names"] == system + channels
    for name in system:
        assert snap["loggers"][name] == ["WARNING", ["StreamHandler", "RotatingFileHandler"], False]
    for name in channels:
        assert snap["loggers"][name] == ["INFO", ["StreamHandler", "RotatingFileHandler"], False]
    assert snap["entries"]["requests"] == {"handlers": ["default", "file"], "level": "WARNING",
                                           "propagate": False}
    assert "INFO: plain line" in lines
    log_file = isolated_env / ".tarvena" / "logs" / "tarvena.log"
    assert json.loads(lines[-1]) == [str(log_file), 20971520, 3, "a", True]
    text = log_file.read_text()
    assert text.startswith("INFO: tarvena.core.sdk | <string>.<module> | ")
    assert text.rstrip().endswith("| plain line")
    assert stat.S_IMODE((isolated_env / ".tarvena").stat().st_mode) == 0o700


def test_log_file_is_appended_across_processes(run_py, isolated_env):
    code = "from tarvenacore.journaldesk import Log, get_logger; get_logger(Log.CORE).warning('line')"
    run_py(code).check()
    run_py(code).check()
    assert (isolated_env / ".tarvena" / "logs" / "tarvena.log").read_text().count("| line") == 2


def test_existing_logs_folder_is_used(run_py, isolated_env):
    logs = isolated_env / ".tarvena" / "logs"
    logs.mkdir(parents=True)
    (logs / "keep.txt").write_text("x")
    run_py("import tarvenacore.journaldesk").check()
    assert (logs / "keep.txt").read_text() == "x"


@pytest.mark.parametrize("value, json_console", [("FALSE", True), ("false", True), ("no", False), (None, False)])
def test_interactive_switch(run_py, value, json_console):
    env = {"TRV_INTERACTIVE": value} if value is not None else {}
    res = run_py("""
        from tarvenacore.journaldesk import Log, LogManager, get_logger
        print(LogManager._interactive, LogManager._default_formatter)
        get_logger(Log.SDK).info("hello")
    """, env=env).check()
    first, line = res.stdout.splitlines()
    if json_console:
        assert first == "False json_formatter"
        record = json.loads(line)
        assert (record["level"], record["name"], record["message"]) == ("INFO", "tarvena.core.sdk", "hello")
    else:
        assert first == "True default"
        assert line == "INFO: hello"


def test_forcing_json_does_not_stick_to_later_configurations(run_py):
    res = run_py("""
        import json, logging
        from tarvenacore.journaldesk import Log, LogManager, get_logger
        LogManager.configure_global_logger(force_json_formatter=True)
        get_logger(Log.CORE).info("as json")
        LogManager.configure_global_logger()
        get_logger(Log.CORE).info("plain again")
        print(LogManager._log_conf_base_dict["handlers"]["default"]["formatter"])
    """).check()
    lines = res.stdout.splitlines()
    assert json.loads(lines[0])["message"] == "as json"
    assert lines[1:] == ["INFO: plain again", "default"]


def test_force_json_on_a_bare_base(run_py):
    res = run_py("""
        from tarvenacore.journaldesk import LogManager
        try:
            LogManager.generate_log_conf_dict({"version": 1}, None, None, None, "", True)
        except KeyError as e:
            print("KeyError", e)
    """).check()
    assert res.stdout.splitlines() == ["ERROR: Could not force formatter to json: 'handlers'",
                                       "KeyError 'loggers'"]


def test_custom_levels_additional_logs_and_enum(run_py):
    res = run_py("""
        import enum, json
        from tarvenacore.journaldesk import LogManager
        class Extra(enum.Enum):
            A = "tarvena.core"
            B = "extra.channel"
        conf = LogManager.generate_log_conf_dict(
            {"loggers": {}}, None, ["my.lib"], Extra, "urllib3:DEBUG, other.module:ERROR")
        print(json.dumps({k: v["level"] for k, v in conf["loggers"].items()}))
        print(json.dumps(list(conf["loggers"])))
        star = LogManager.generate_log_conf_dict({"loggers": {}}, "ERROR", None, None, "*:DEBUG")
        print(json.dumps(sorted(set(v["level"] for v in star["loggers"].values()))))
    """).check()
    levels, names, star = (json.loads(line) for line in res.stdout.splitlines())
    assert levels["urllib3"] == "DEBUG" and levels["other.module"] == "ERROR"
    assert levels["my.lib"] == "WARNING" and levels["requests"] == "WARNING"
    assert levels["tarvena.core.sdk"] == "INFO" and levels["extra.channel"] == "INFO"
    assert names.count("tarvena.core") == 1
    # system names, the additional one, the new one from the text, then channels
    assert names.index("my.lib") < names.index("other.module") < names.index("tarvena.core")
    assert star == ["DEBUG"]


def test_entries_of_an_earlier_configuration_persist(run_py):
    res = run_py("""
        import logging
        from tarvenacore.journaldesk import LogManager
        LogManager.configure_global_logger(modules_custom_log_levels_str="some.module:ERROR")
        LogManager.configure_global_logger(modules_custom_log_levels_str="")
        print(LogManager._log_conf_base_dict["loggers"]["some.module"]["level"],
              logging.getLogger("some.module").level)
    """).check()
    assert res.stdout.splitlines()[-1] == "ERROR 40"


@pytest.mark.parametrize("var", ["AIRFLOW_CTX_DAG_ID", "AIRFLOW_HOME"])
def test_nothing_is_configured_under_the_scheduler(run_py, isolated_env, var):
    res = run_py("""
        import logging
        from tarvenacore.journaldesk import LogManager, set_logging_level
        set_logging_level("DEBUG")
        print(len(LogManager._log_conf_base_dict["loggers"]), logging.getLogger("tarvena.core").handlers)
    """, env={var: ""}).check()
    notice = ("Skipping to configure custom logging since tarvenacore is running inside Airflow. "
              "Please view tarvenacore logs using Airflow UI or other Airflow aware logging system")
    lines = res.stdout.splitlines()
    assert lines == [notice, "Changed logging level to: DEBUG", notice, "0 []"]
    assert (isolated_env / ".tarvena" / "logs").is_dir()
    assert not (isolated_env / ".tarvena" / "logs" / "tarvena.log").exists()


@pytest.mark.parametrize("env, stored, expected, complaint", [
    ({"TRV_LOG_LEVEL": " debug "}, None, {"tarvena.core": "INFO", "requests": "WARNING"},
     "Unknown log level ' debug ' ignored, using INFO"),
    ({}, "LOUD", {"tarvena.core": "INFO"}, "Unknown log level 'LOUD' ignored, using INFO"),
    ({"TRV_MODULES_LOG_LEVEL": "requests:LOUD,urllib3:DEBUG"}, None,
     {"requests": "WARNING", "urllib3": "DEBUG"}, "Unknown log level 'LOUD' for 'requests' ignored"),
])
def test_unknown_stored_level_never_breaks_the_import(run_py, isolated_env, env, stored, expected, complaint):
    if stored is not None:
        (isolated_env / ".tarvena").mkdir()
        (isolated_env / ".tarvena" / "log_level.conf").write_text(stored)
    res = run_py(SNAPSHOT, env=env).check()
    snap = json.loads(res.stdout.splitlines()[-1])
    for name, level in expected.items():
        assert snap["loggers"][name][0] == level
    assert res.stderr.splitlines() == [complaint]


@pytest.mark.parametrize("name, content", [
    ("log_level.conf", "DEBUG".encode("utf-16")),
    ("log_level.conf", b"DEBUG\xe9"),
    ("modules_log_level.conf", "botocore:DEBUG".encode("utf-16")),
    ("modules_log_level.conf", b"botocore:DEBUG,caf\xe9:INFO"),
], ids=["level-utf16", "level-latin1", "modules-utf16", "modules-latin1"])
def test_level_file_not_in_utf8_is_ignored(run_py, isolated_env, name, content):
    """Every module that configures logging still loads: the file is ignored
    (the default level, no per-module levels) with one line naming it."""
    folder = isolated_env / ".tarvena"
    folder.mkdir()
    (folder / name).write_bytes(content)
    res = run_py(SNAPSHOT + "import tarvenacore.hostforge, tarvenacore.identdesk\n").check()
    snap = json.loads(res.stdout.splitlines()[-1])
    assert snap["loggers"]["tarvena.core"][0] == "INFO" and snap["loggers"]["botocore"][0] == "WARNING"
    assert res.stderr.splitlines() == [f"The log level file {folder / name} is not text in UTF-8: ignored"]
    assert (folder / name).read_bytes() == content  # left as it is


def test_unknown_level_passed_explicitly_still_fails(run_py):
    res = run_py("""
        from tarvenacore.journaldesk import LogManager
        try:
            LogManager.configure_global_logger(modules_custom_log_levels_str="requests:LOUD")
        except ValueError as e:
            print("ValueError")
    """).check()
    assert res.stdout.splitlines()[-1] == "ValueError"


def test_rotation(run_py, isolated_env):
    """The file handler rolls over past maxBytes and keeps backupCount files."""
    res = run_py("""
        import logging
        from tarvenacore.journaldesk import Log, get_logger
        lg = get_logger(Log.CORE)
        fh = lg.handlers[1]
        fh.maxBytes = 2000          # the real threshold is 20 MiB; shrink it for the test
        for i in range(200):
            lg.warning("x" * 100)
        print(fh.backupCount)
    """).check()
    logs = sorted(p.name for p in (isolated_env / ".tarvena" / "logs").iterdir())
    assert logs == ["tarvena.log", "tarvena.log.1", "tarvena.log.2", "tarvena.log.3", "tarvena.log.lock"]


SHARED_LOG = """
from tarvenacore.journaldesk import Log, get_logger
lg = get_logger(Log.CORE)
console, fh = lg.handlers
lg.removeHandler(console)    # the file alone (a console pipe no one reads yet would hold the process)
fh.maxBytes = 32 * 1024      # many rollovers
fh.backupCount = 1000        # and none rotated away
wait_for_go()
for i in range(count):
    lg.warning("record %s %d", tag, i)
"""


def test_processes_sharing_the_rotating_log_keep_every_record(isolated_env, tmp_path):
    """Three processes write one log file that rolls over hundreds of times meanwhile: every record is in the
    file or one of its backups, once."""
    tags, count = ["a", "b", "c"], 20_000
    for out, err in run_together(SHARED_LOG, tags, count, tmp_path / "go"):
        assert "Traceback" not in err, err[-2000:]
    folder = isolated_env / ".tarvena" / "logs"
    files = [p for p in folder.iterdir() if p.name.startswith("tarvena.log") and not p.name.endswith(".lock")]
    assert len(files) > 100, "the log rolled over too seldom to test anything"
    assert len(files) < 1001, "backups were rotated away"
    seen = collections.Counter()
    for path in files:
        for line in path.read_text().splitlines():
            found = RECORD.search(line)
            if found:
                seen[found.group(1), int(found.group(2))] += 1
    expected = {(tag, i) for tag in tags for i in range(count)}
    missing = sorted(expected - set(seen))
    repeated = sorted(key for key, n in seen.items() if n > 1)
    assert not missing and not repeated, (len(missing), missing[:5], len(repeated), repeated[:5])


def test_load_fails_without_a_home_folder(run_py, tmp_path):
    """No HOME and no account entry: the load fails and nothing is created in the working folder."""
    work = tmp_path / "work"
    work.mkdir()
    res = run_py(f"""
        import os, pwd

        def no_entry(uid):
            raise KeyError(f"getpwuid(): uid not found: {{uid}}")

        del os.environ["HOME"]
        pwd.getpwuid = no_entry
        os.chdir({str(work)!r})
        print(repr(os.path.expanduser("~")))
        try:
            import tarvenacore.journaldesk
        except RuntimeError as e:
            print("RuntimeError:", e)
    """).check()
    assert res.stdout.splitlines() == ["'~'", "RuntimeError: Could not determine home directory."]
    assert list(work.iterdir()) == []


HELD_LOG = """
from tarvenacore.journaldesk import Log, get_logger
lg = get_logger(Log.CORE)
lg.removeHandler(lg.handlers[0])
for i in range(30):
    lg.warning("record h %d", i)
"""
HOLD_AND_WAIT = """
import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
fcntl.flock(fd, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(600)
"""


@pytest.mark.parametrize("lock", ["held by a stopped process", "held by a killed process", "link", "pipe", "folder"])
def test_a_lock_file_held_or_replaced_never_holds_the_log(run_py, isolated_env, tmp_path, lock):
    """A process that keeps the log's lock (stopped while writing a record) costs the others one long wait,
    not one per record; a holder killed lets go at once; a link, a pipe or a folder at the lock's name is
    never locked through, and no record is lost to any of them."""
    import fcntl
    import signal
    import subprocess
    import sys
    folder = isolated_env / ".tarvena" / "logs"
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "tarvena.log.lock"
    elsewhere = tmp_path / "elsewhere"
    holder = None
    if lock.startswith("held"):
        holder = subprocess.Popen([sys.executable, "-c", HOLD_AND_WAIT, str(path)], stdout=subprocess.PIPE, text=True)
        assert holder.stdout.readline().strip() == "held"
        if lock.endswith("killed process"):
            holder.send_signal(signal.SIGKILL)
            holder.wait()
    elif lock == "link":
        path.symlink_to(elsewhere)
    elif lock == "pipe":
        os.mkfifo(path)
    else:
        path.mkdir()
    try:
        # 30 waits of the whole patience would take 300 s
        run_py(HELD_LOG, timeout=150).check()
    finally:
        if holder and holder.poll() is None:
            holder.kill()
            holder.wait()
    text = (folder / "tarvena.log").read_text()
    assert [int(found.group(2)) for found in map(RECORD.search, text.splitlines()) if found] == list(range(30))
    assert not elsewhere.exists()
    if lock.startswith("held"):
        with open(path, "rb+") as free:
            fcntl.flock(free, fcntl.LOCK_EX | fcntl.LOCK_NB)
