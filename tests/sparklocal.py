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

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

# Spark's Python workers import the package (formulas run on each pandas batch
# there) from the tree under test, whatever folder a test has moved to.
TREE = Path(__file__).resolve().parent.parent
# the driver's heap (Spark's own default, set so that it holds whatever the defaults become): the
# size-bound tests hand it columns of tens of millions of characters
DRIVER_MEMORY = "1g"

_started = False

if str(TREE / "tools") not in sys.path:
    sys.path.insert(0, str(TREE / "tools"))
import worker_count  # noqa: E402


def uses_spark(item) -> bool:
    """Whether a test runs on the local Spark session: it takes the `spark` fixture, or is marked `spark`."""
    return item is not None and ("spark" in getattr(item, "fixturenames", ())
                                 or item.get_closest_marker("spark") is not None)


def run_workers(config) -> int:
    """The number of test workers of this run, 0 for a run without them. The items are dealt where they are
    collected, in each worker, whose own `numprocesses` xdist empties: a worker is told the count in
    PYTEST_XDIST_WORKER_COUNT instead."""
    told = os.environ.get("PYTEST_XDIST_WORKER_COUNT")
    if told:
        return int(told)
    workers = getattr(config.option, "numprocesses", None)
    return workers if isinstance(workers, int) else 0


# the pytest cache's key of the seconds each Spark test took when it last ran: {node id: seconds}
SECONDS_KEY = "tarvenacore/spark-test-seconds"
# the times the Spark tests took in a whole run of the suite, kept with the tests: a run whose cache holds none of
# a test (a fresh clone, a test renamed since) deals by these; `python3 tests/sparklocal.py` writes the times of
# this checkout's last run into it
SHIPPED_SECONDS = Path(__file__).with_name("spark_seconds.json")
# the times a controller read for its workers
_READ = pytest.StashKey[dict]()


def deal(items, workers: int, seconds: dict[str, float] | None = None) -> None:
    """Puts the Spark tests in xdist groups, each run on one worker, one after the other, on one engine: one JVM
    for the group instead of one for every worker. A run of many workers has several such groups beside each
    other (as many as tools/worker_count.py leaves room for), so that the rest of the run waits on a fraction of
    their time. The tests are dealt by the `seconds` they took when they last ran, the longest first, each to
    the group that has the least time so far (a test that has not run counts as long as the median one, or one
    second), so that the groups end close together; every worker deals alike, from the same times. Without
    times, they are dealt in turn."""
    engines = worker_count.spark_engines(workers)
    spark = [item for item in items if uses_spark(item) and item.get_closest_marker("xdist_group") is None]
    if engines == 1:
        for item in spark:
            item.add_marker(pytest.mark.xdist_group("spark"))
        return
    seconds = seconds or {}
    known = sorted(float(seconds[item.nodeid]) for item in spark if item.nodeid in seconds)
    unknown = known[len(known) // 2] if known else 1.0
    cost = [float(seconds.get(item.nodeid, unknown)) for item in spark]
    loads = [0.0] * engines
    for index in sorted(range(len(spark)), key=lambda i: (-cost[i], i)):
        engine = min(range(engines), key=lambda e: (loads[e], e))
        loads[engine] += cost[index]
        spark[index].add_marker(pytest.mark.xdist_group(f"spark-{engine}"))


def cached_seconds(config) -> dict[str, float]:
    """The seconds each Spark test took when it last ran here, from the pytest cache ({} without one)."""
    cache = getattr(config, "cache", None)
    got = cache.get(SECONDS_KEY, {}) if cache is not None else {}
    return got if isinstance(got, dict) else {}


def shipped_seconds(path: Path | None = None) -> dict[str, float]:
    """The seconds kept with the tests ({} where the file is missing or unreadable)."""
    try:
        got = json.loads((path or SHIPPED_SECONDS).read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return {}
    return got if isinstance(got, dict) else {}


def recorded_seconds(config) -> dict[str, float]:
    """The seconds each Spark test took when it last ran: this checkout's own, else those kept with the tests."""
    return {**shipped_seconds(), **cached_seconds(config)}


def seconds_for_deal(config) -> dict[str, float]:
    """The times the deal reads: a worker's are those its controller read once for every worker (`send_seconds`),
    so that a run beside this one that writes the cache meanwhile cannot have the workers deal apart (xdist
    ends a run whose workers' collections differ); a run without workers reads the cache."""
    sent = getattr(config, "workerinput", {}).get(SECONDS_KEY)
    return sent if isinstance(sent, dict) else recorded_seconds(config)


def send_seconds(node) -> None:
    """Hands a worker the times the controller read from the cache, the same for every worker."""
    stash = node.config.stash
    if _READ not in stash:
        stash[_READ] = recorded_seconds(node.config)
    node.workerinput[SECONDS_KEY] = stash[_READ]


def record_seconds(config, took: dict[str, float]) -> None:
    """Keeps the seconds the Spark tests of this run took, beside those of the tests it did not run."""
    cache = getattr(config, "cache", None)
    if cache is None or not took:
        return
    cache.set(SECONDS_KEY, {**cached_seconds(config), **{k: round(v, 3) for k, v in took.items()}})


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


if __name__ == "__main__":
    # keeps the times of this checkout's last run with the tests
    cached = TREE / ".pytest_cache" / "v" / SECONDS_KEY
    times = json.loads(cached.read_text(encoding="utf-8"))
    SHIPPED_SECONDS.write_text(json.dumps(dict(sorted(times.items())), indent=0) + "\n", encoding="utf-8")
    print(f"{len(times)} Spark tests' times written to {SHIPPED_SECONDS}")
