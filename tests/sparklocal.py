"""The local Spark session of a test process: 127.0.0.1 only and the UI off,
so that no test opens the Spark UI's port, which the package reads as "a Spark
session runs on this worker" (a test of that check would then fail in another
test process).

A test process has one session at a time, with a bounded driver memory. The
tests that use it run on one test worker (the suite's conftest puts them in
one xdist group), one after the other, and that worker ends the session and
its JVM (`release`) once the next test it runs needs no Spark, so that no
worker keeps an engine it no longer needs."""
from __future__ import annotations

import subprocess
from pathlib import Path

# Spark's Python workers import the package (formulas run on each pandas batch
# there) from the tree under test, whatever folder a test has moved to.
TREE = Path(__file__).resolve().parent.parent
# the driver's heap (Spark's own default, set so that it holds whatever the defaults become): the
# size-bound tests hand it columns of tens of millions of characters
DRIVER_MEMORY = "1g"

_started = False


def local_session():
    """The process's local Spark session, made on first use."""
    global _started
    from pyspark.sql import SparkSession
    session = (SparkSession.builder.master("local[1]").appName("tarvenacore-tests")
               .config("spark.ui.enabled", "false").config("spark.driver.host", "127.0.0.1")
               .config("spark.driver.bindAddress", "127.0.0.1").config("spark.sql.shuffle.partitions", "1")
               .config("spark.driver.memory", DRIVER_MEMORY)
               .config("spark.executorEnv.PYTHONPATH", str(TREE))
               .getOrCreate())
    _started = True
    return session


def release() -> None:
    """Stop this process's Spark session, if it made one, and end its JVM; a later `local_session` starts anew."""
    global _started
    if not _started:
        return
    _started = False
    from pyspark import SparkContext
    from pyspark.sql import SparkSession
    active = SparkSession.getActiveSession()
    if active is not None:
        active.stop()
    gateway = SparkContext._gateway
    if gateway is None:
        return
    proc = getattr(gateway, "proc", None)   # the JVM, started by pyspark's launcher
    try:
        gateway.shutdown()
    finally:
        SparkContext._gateway = None
        SparkContext._jvm = None
        if proc is not None:
            proc.stdin.close()                # the JVM ends at the end of its input
            try:
                proc.wait(60)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
