"""Fixtures of the workflow task runner tests, against the real Airflow
package: each test gets an Airflow home of its own (a copy of a metadata
database migrated once per session, the test's DAG folder as Airflow's DAG
folder), Airflow variables set in that database, the AIRFLOW channel's
records, and a DAG folder."""
from __future__ import annotations

import fcntl
import logging
import os
import shutil
import signal
import subprocess
import sys

import pytest

AIRFLOW_TIMEOUT = 300


def _airflow_environ(home, dags):
    return {
        "AIRFLOW_HOME": str(home),
        "AIRFLOW__DATABASE__SQL_ALCHEMY_CONN": "sqlite:///" + str(home / "airflow.db"),
        "AIRFLOW__CORE__DAGS_FOLDER": str(dags),
        "AIRFLOW__CORE__LOAD_EXAMPLES": "False",
        "AIRFLOW__LOGGING__BASE_LOG_FOLDER": str(home / "logs"),
    }


@pytest.fixture(scope="session")
def airflow_database(tmp_path_factory):
    """A migrated Airflow metadata database (its file), made once per session:
    the first xdist worker to need it migrates it under a lock, the others
    wait and use the same file, which every test copies."""
    base = tmp_path_factory.getbasetemp()
    shared = base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base
    home = shared / "airflow-template"
    database = home / "airflow.db"
    with open(shared / "airflow-template.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not database.exists():
            home.mkdir(exist_ok=True)
            env = {k: v for k, v in os.environ.items() if not k.startswith("AIRFLOW")}
            env.update(_airflow_environ(home, home / "dags"), HOME=str(home))
            proc = subprocess.run([sys.executable, "-m", "airflow", "db", "migrate"], env=env, cwd=str(home),
                                  capture_output=True, text=True, timeout=AIRFLOW_TIMEOUT)
            assert proc.returncode == 0 and database.exists(), f"airflow db migrate failed:\n{proc.stderr[-4000:]}"
    return database


@pytest.fixture(scope="session")
def airflow_loaded(tmp_path_factory):
    """Airflow loaded once per worker, with an Airflow home of this worker's own
    (Airflow settles its home when it is loaded). Loading it replaces the root
    logger's handlers, which are put back."""
    home = tmp_path_factory.mktemp("airflow-home")
    env = _airflow_environ(home, home / "dags")
    saved = {key: os.environ.get(key) for key in env}
    root = logging.getLogger()
    handlers, level = root.handlers[:], root.level
    os.environ.update(env)
    try:
        import airflow.models  # noqa: F401
    finally:
        for key, value in saved.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value
        root.handlers[:] = handlers
        root.setLevel(level)
    return home


@pytest.fixture(autouse=True)
def airflow_home(isolated_env, airflow_database, airflow_loaded, tmp_path, monkeypatch):
    """This test's Airflow home: a fresh copy of the migrated database, with
    Airflow pointed at it; the root logger and the alarm signal's handler as
    they were afterwards (a DAG run configures logging anew, and Airflow's DAG
    file import leaves its time-out handler installed)."""
    home = tmp_path / "airflow"
    home.mkdir()
    shutil.copyfile(airflow_database, home / "airflow.db")
    for key, value in _airflow_environ(home, tmp_path / "dags").items():
        monkeypatch.setenv(key, value)
    root = logging.getLogger()
    handlers, level = root.handlers[:], root.level
    alarm = signal.getsignal(signal.SIGALRM)
    from airflow import settings
    settings.configure_vars()
    settings.reconfigure_orm()
    yield home
    settings.dispose_orm(do_log=False)
    root.handlers[:] = handlers
    root.setLevel(level)
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, alarm)


@pytest.fixture(autouse=True)
def airflow_level():
    logger = logging.getLogger("tarvena.core.airflow")
    level = logger.level
    yield
    logger.setLevel(level)


@pytest.fixture
def variables():
    """variables(key=value, ...): global Airflow variables in this test's database."""
    def set_vars(**values):
        from airflow.models import Variable
        for key, value in values.items():
            Variable.set(key, value)
    return set_vars


@pytest.fixture
def flow_logs(capture_logs):
    return capture_logs("tarvena.core.airflow")


@pytest.fixture
def dag(tmp_path):
    folder = tmp_path / "dags"
    folder.mkdir()
    return folder
