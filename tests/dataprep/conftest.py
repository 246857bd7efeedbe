"""Fixtures shared by the data preparation tests."""
from __future__ import annotations

import os
import shutil

import pytest


@pytest.fixture
def spark():
    """The test worker's local Spark session (127.0.0.1, UI off), for the pandas API on Spark: made on first use,
    ended with its JVM after the worker's last Spark test (tests/conftest.py). A property test that takes it
    suppresses Hypothesis' health check of function-scoped fixtures: the session is the same for every example."""
    if os.environ.get("TC_SANITIZED"):
        # the sanitizer runtime would be preloaded into the JVM too: gigabytes for no native code of ours
        pytest.skip("the Spark engine runs in the JVM: nothing of ours to check under the sanitizers")
    pytest.importorskip("pyspark")
    if not shutil.which("java"):
        pytest.skip("Spark needs a Java runtime")
    from sparklocal import local_session
    return local_session()
