"""Test isolation shared by the whole suite.

Every test runs with a temporary HOME (so ~/.tarvena and ~/.aws are never the
real ones) and without TRV_*, AIRFLOW_*, AWS_* or proxy variables. Behaviour
fixed at import time is tested in a fresh interpreter through `run_py`.
"""
from __future__ import annotations

import atexit
import gc
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

from logcapture import LogCapture

# The package binds its settings folder (~/.tarvena) when it is imported, which
# happens while tests are collected: the whole session gets a home of its own
# first, so no test reads or writes the real one.
_SESSION_HOME = tempfile.mkdtemp(prefix="tarvena-session-home-")
os.environ["HOME"] = _SESSION_HOME
atexit.register(shutil.rmtree, _SESSION_HOME, True)

# Child interpreters, and whatever they start, keep their temporary files in a
# folder of this run, removed when the run ends: a child killed in the middle
# of a copy or an export cannot leave its files in the machine's temporary
# folder. This process (and pytest's own temporary paths) keeps the machine's
# folder. The test workers share their controller's folder.
tempfile.tempdir = os.environ.setdefault("TARVENA_MACHINE_TMP", tempfile.gettempdir())
if "TARVENA_TEST_TMP" not in os.environ:
    os.environ["TARVENA_TEST_TMP"] = tempfile.mkdtemp(prefix="tarvena-run-tmp-")
    atexit.register(shutil.rmtree, os.environ["TARVENA_TEST_TMP"], True)
os.environ["TMPDIR"] = os.environ["TARVENA_TEST_TMP"]

ROOT = Path(__file__).resolve().parent.parent
if str(ROOT) not in sys.path:
    sys.path.insert(0, str(ROOT))
if str(ROOT / "tests") not in sys.path:
    sys.path.insert(0, str(ROOT / "tests"))

# The package configures its log channels when its logging module is first
# imported, replacing the channels' handlers; done now, before any test
# attaches a capture, rather than inside whichever test logs first.
import tarvenacore.journaldesk  # noqa: E402,F401

_SCRUB_PREFIXES = ("TRV_", "AIRFLOW_", "AWS_", "MLFLOW_")
_SCRUB_NAMES = {
    "http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY",
    "ALL_PROXY", "NO_PROXY", "K8S_WORKER_NODE_INSTANCE_ID", "KUBERNETES_SERVICE_HOST",
}


def scrubbed_environ(home: Path, extra: dict[str, str] | None = None) -> dict[str, str]:
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(_SCRUB_PREFIXES) and k not in _SCRUB_NAMES}
    env["HOME"] = str(home)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT), str(ROOT / "tests")])
    env.pop("PYTHONOPTIMIZE", None)
    if extra:
        env.update(extra)
    return env


@pytest.fixture(scope="session")
def _homes(tmp_path_factory):
    """The folder of the tests' homes: a folder of pytest's own numbers beside the tests' own temporary folders
    would cost every test a listing of all the homes made before it."""
    return tmp_path_factory.mktemp("homes", numbered=False)


@pytest.fixture(autouse=True)
def isolated_env(_homes, monkeypatch):
    home = Path(tempfile.mkdtemp(prefix="home-", dir=_homes))
    for key in list(os.environ):
        if key.startswith(_SCRUB_PREFIXES) or key in _SCRUB_NAMES:
            monkeypatch.delenv(key, raising=False)
    monkeypatch.setenv("HOME", str(home))
    return home


class PyResult:
    def __init__(self, proc: subprocess.CompletedProcess):
        self.returncode = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr

    def check(self) -> "PyResult":
        assert self.returncode == 0, f"snippet failed ({self.returncode}):\n{self.stderr}"
        return self


@pytest.fixture
def run_py(isolated_env):
    """Run a snippet in a fresh interpreter: run_py(code, env={...}, flags=[...], home=path)."""

    def run(code: str, env: dict[str, str] | None = None, flags: list[str] | None = None,
            home: Path | None = None, timeout: float = 120) -> PyResult:
        proc = subprocess.run(
            [sys.executable, *(flags or []), "-c", textwrap.dedent(code)],
            env=scrubbed_environ(home or isolated_env, env),
            capture_output=True, text=True, timeout=timeout, cwd=str(ROOT),
        )
        return PyResult(proc)

    return run


@pytest.fixture
def start_py(isolated_env):
    """Start a snippet in a fresh interpreter (as run_py runs it) and hand back the
    running process, its standard streams on pipes: start_py(code, pass_fds=(fd,)).
    A process still running when the test ends is killed."""
    started = []

    def start(code: str, pass_fds: tuple[int, ...] = ()) -> subprocess.Popen:
        proc = subprocess.Popen(
            [sys.executable, "-c", textwrap.dedent(code)], env=scrubbed_environ(isolated_env), cwd=str(ROOT),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, pass_fds=pass_fds,
        )
        started.append(proc)
        return proc

    yield start
    for proc in started:
        if proc.poll() is None:
            proc.kill()
        proc.wait()
        for stream in (proc.stdin, proc.stdout, proc.stderr):
            stream.close()


@pytest.fixture
def shared_dir():
    """A folder that an unprivileged user may enter (pytest's own are root-only)."""
    d = tempfile.mkdtemp(prefix="shared-")
    os.chmod(d, 0o777)
    try:
        yield d
    finally:
        shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def capture_logs():
    """capture_logs(logger_or_name): a LogCapture on that logger at DEBUG level,
    removed (and the level restored) when the test ends."""
    attached = []

    def attach(target) -> LogCapture:
        logger = logging.getLogger(target) if isinstance(target, str) else target
        handler = LogCapture()
        attached.append((logger, handler, logger.level))
        logger.addHandler(handler)
        logger.setLevel(logging.DEBUG)
        return handler

    # objects earlier tests left in reference cycles log when collected (a
    # process handle that is released logs its kill): they go before any capture
    gc.collect()
    yield attach
    for logger, handler, level in reversed(attached):
        logger.removeHandler(handler)
        logger.setLevel(level)


@pytest.fixture(autouse=True)
def node_managers_restored():
    """The cloud manager keeps one node manager per region for the process;
    a test that installs or replaces one leaves the others' as they were."""
    hostforge = sys.modules.get("tarvenacore.hostforge")
    registry = getattr(getattr(hostforge, "cloud_manager_glbl", None), "_node_manager_hashset", None)
    saved = dict(registry) if isinstance(registry, dict) else None
    yield
    if saved is not None:
        registry.clear()
        registry.update(saved)


@pytest.hookimpl(wrapper=True)
def pytest_runtest_makereport(item, call):
    """Captured output and log lines that hold undecodable file names (lone
    surrogates) are shown with backslash escapes: a parallel run sends every
    report to the controller as UTF-8, which cannot carry them."""
    report = yield
    report.sections = [(title, text.encode("utf-8", "backslashreplace").decode("utf-8"))
                       for title, text in report.sections]
    import sparklocal
    if sparklocal.uses_spark(item):
        # the controller keeps the Spark tests' times for the deal of the next run
        report.spark_seconds = report.duration
    return report


def pytest_collection_finish(session):
    """What the collection made (the test modules, their tables of cases, the items) lives until the run ends: it
    is moved out of the cyclic garbage collector's reach once its own garbage is gone, so that a full collection
    (capture_logs makes one before each test that takes it, the interpreter others as objects pile up) walks what
    the tests made and not the hundreds of thousands of objects of the collection every time."""
    gc.collect()
    gc.freeze()


def pytest_collection_modifyitems(config, items):
    """The Spark tests run in groups of their own, each on one test worker, one after the other, on one engine
    (see sparklocal), dealt by the times they took in the last run."""
    import sparklocal
    sparklocal.deal(items, sparklocal.run_workers(config), sparklocal.seconds_for_deal(config))


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node):
    """(xdist, in the controller) each worker gets the Spark tests' last times read once for all of them."""
    import sparklocal
    sparklocal.send_seconds(node)


_spark_seconds: dict[str, float] = {}


def pytest_runtest_logreport(report):
    """The time of each Spark test (its set-up, call and tear-down), where the reports arrive: the controller of a
    parallel run, the only process of another."""
    if os.environ.get("PYTEST_XDIST_WORKER"):
        return
    took = getattr(report, "spark_seconds", None)
    if took is not None:
        _spark_seconds[report.nodeid] = _spark_seconds.get(report.nodeid, 0.0) + took


def pytest_sessionfinish(session):
    if not os.environ.get("PYTEST_XDIST_WORKER"):
        import sparklocal
        sparklocal.record_seconds(session.config, _spark_seconds)


@pytest.hookimpl(trylast=True)
def pytest_runtest_teardown(item, nextitem):
    """After a Spark test that the worker's next test does not follow with another, the session ends and its JVM
    with it: a worker keeps no engine it no longer needs."""
    import sparklocal
    if sparklocal.uses_spark(item) and not sparklocal.uses_spark(nextitem):
        sparklocal.release()
