"""Fixtures of the workflow task runner tests: the Airflow stand-in on the
path (and gone again afterwards), no Airflow variables unless a test sets
them, the AIRFLOW channel's records, and a DAG folder."""
from __future__ import annotations

import logging
import os
import sys

import pytest

STANDINS = os.path.join(os.path.dirname(__file__), "standins")
KEYS = ("service_url", "worker_size", "worker_image", "email", "refresh_token")


def _drop_airflow_modules():
    for name in [m for m in sys.modules if m == "airflow" or m.startswith("airflow.")]:
        del sys.modules[name]


@pytest.fixture(autouse=True)
def airflow(monkeypatch):
    monkeypatch.syspath_prepend(STANDINS)
    for key in KEYS:
        monkeypatch.delenv("AIRFLOW_VAR_" + key.upper(), raising=False)
    _drop_airflow_modules()
    yield
    _drop_airflow_modules()


@pytest.fixture(autouse=True)
def airflow_level():
    logger = logging.getLogger("tarvena.core.airflow")
    level = logger.level
    yield
    logger.setLevel(level)


@pytest.fixture
def variables(monkeypatch):
    def set_vars(**values):
        for key, value in values.items():
            monkeypatch.setenv("AIRFLOW_VAR_" + key.upper(), value)
    return set_vars


@pytest.fixture
def flow_logs(capture_logs):
    return capture_logs("tarvena.core.airflow")


@pytest.fixture
def dag(tmp_path):
    folder = tmp_path / "dags"
    folder.mkdir()
    return folder
