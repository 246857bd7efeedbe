"""Fixtures shared by the data preparation tests."""
from __future__ import annotations

import os
import shutil

import pytest


@pytest.fixture(scope="session")
def spark():
    """One local Spark session per test worker (127.0.0.1, UI off), for the pandas API on Spark."""
    if os.environ.get("TC_SANITIZED"):
        # the sanitizer runtime would be preloaded into the JVM too: gigabytes for no native code of ours
        pytest.skip("the Spark engine runs in the JVM: nothing of ours to check under the sanitizers")
    pytest.importorskip("pyspark")
    if not shutil.which("java"):
        pytest.skip("Spark needs a Java runtime")
    from sparklocal import local_session
    session = local_session()
    yield session
    session.stop()
