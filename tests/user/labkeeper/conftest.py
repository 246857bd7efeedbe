"""Fixtures of the worker handle tests: a recording region and the SDK log."""
from __future__ import annotations

import pytest

from worker_nodes import RecordingRegion


@pytest.fixture
def region():
    return RecordingRegion()


@pytest.fixture
def sdk_logs(capture_logs):
    return capture_logs("tarvena.core.sdk")
