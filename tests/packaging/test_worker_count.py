"""The number of test workers `make test` starts: one per core at most, and no
more than the memory available holds at a worker's measured need."""
import subprocess
from types import SimpleNamespace
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

import worker_count as tj  # noqa: E402

GIB = 1024


@pytest.mark.parametrize("cores, avail_gib, jobs", [
    (15, 22, 9),       # the machine the suite failed on: memory, not cores, sets the count (room for three engines)
    (16, 23, 9),
    (15, 19, 8),       # too little room for a third engine beside nine workers: eight, and two engines
    (8, 22, 8),        # cores set it
    (6, 22, 6),
    (15, 14, 5),       # too little room for a second engine beside six workers: five, and one engine
    (2, 22, 2),
    (15, 8, 2),        # other work beside the run holds most of the memory
    (15, 3, 1),        # less than the shared room: still one worker
    (1, 0, 1),
])
def test_the_count_is_the_smaller_of_cores_and_memory(cores, avail_gib, jobs):
    assert tj.pick(cores, avail_gib * GIB, tj.WORKER_NEED_MIB) == jobs


def test_sanitized_workers_need_more_and_unknown_memory_leaves_cores():
    assert tj.pick(15, 22 * GIB, tj.SANITIZED_NEED_MIB) < tj.pick(15, 22 * GIB, tj.WORKER_NEED_MIB)
    assert tj.pick(6, None, tj.WORKER_NEED_MIB) == 6


def test_meminfo_is_read_in_mib(tmp_path):
    info = tmp_path / "meminfo"
    info.write_text("MemTotal:       24680000 kB\nMemFree:  100 kB\nMemAvailable:   20971520 kB\n")
    assert tj.available_mib(str(info)) == 20 * GIB
    info.write_text("MemTotal:       24680000 kB\n")
    assert tj.available_mib(str(info)) is None


def test_the_script_prints_one_count():
    out = subprocess.run([sys.executable, "tools/worker_count.py", "--explain"], cwd=ROOT, capture_output=True,
                         text=True, check=True)
    assert int(out.stdout) >= 1
    assert out.stderr.startswith("test workers: ")


class _Collected:
    """A collected test, as far as the Spark deal reads and marks it."""

    def __init__(self, spark: bool, group: str | None = None, nodeid: str = ""):
        self.nodeid = nodeid
        self.fixturenames = ["spark"] if spark else ["tmp_path"]
        self.marks = {"xdist_group": pytest.mark.xdist_group(group).mark} if group else {}

    def get_closest_marker(self, name):
        return self.marks.get(name)

    def add_marker(self, mark):
        self.marks[mark.mark.name] = mark.mark

    def group(self):
        mark = self.marks.get("xdist_group")
        return mark.args[0] if mark else None


@pytest.mark.parametrize("told, groups", [
    ("6", ["spark-0", "spark-1", "spark-0", "spark-1"]),
    ("5", ["spark"] * 4),
    (None, ["spark"] * 4),    # a run without workers
])
def test_a_worker_deals_the_spark_tests_by_the_worker_count_of_the_run(monkeypatch, told, groups):
    import sparklocal
    if told is None:
        monkeypatch.delenv("PYTEST_XDIST_WORKER_COUNT", raising=False)
    else:
        monkeypatch.setenv("PYTEST_XDIST_WORKER_COUNT", told)
    # what xdist leaves a worker of its own option: the count is told in the environment
    config = SimpleNamespace(option=SimpleNamespace(numprocesses=None))
    items = [_Collected(True), _Collected(False), _Collected(True), _Collected(True, "worker-ports"),
             _Collected(True), _Collected(True)]
    sparklocal.deal(items, sparklocal.run_workers(config))
    assert [items[i].group() for i in (0, 2, 4, 5)] == groups
    assert items[1].group() is None and items[3].group() == "worker-ports"


@pytest.mark.parametrize("cores", [2, 6, 9, 15, 16])
@pytest.mark.parametrize("avail_gib", [8, 15, 16, 17, 20, 22, 23, 40])
def test_the_count_leaves_room_for_the_engines_it_deals_to(cores, avail_gib):
    jobs = tj.pick(cores, avail_gib * GIB, tj.WORKER_NEED_MIB)
    engines = tj.spark_engines(jobs)
    if jobs > 1:
        assert jobs * tj.WORKER_NEED_MIB + tj.SHARED_MIB + (engines - 1) * tj.SECOND_ENGINE_MIB <= avail_gib * GIB
    # no worker was given up that the room held: one more would not fit beside its engines, or the cores are all used
    more = jobs + 1
    assert jobs == cores or (more * tj.WORKER_NEED_MIB + tj.SHARED_MIB
                             + (tj.spark_engines(more) - 1) * tj.SECOND_ENGINE_MIB > avail_gib * GIB)


def test_the_spark_tests_are_dealt_by_their_last_times_so_that_the_engines_end_together(monkeypatch):
    import sparklocal
    took = {"long": 30.0, "short-1": 1.0, "long-too": 28.0, "short-2": 1.0, "mid": 12.0, "mid-too": 14.0,
            "short-3": 2.0}
    names = ["long", "short-1", "long-too", "short-2", "mid", "new", "mid-too", "short-3"]
    items = [_Collected(True, nodeid=name) for name in names]
    sparklocal.deal(items, 6, took)
    loads = {}
    for name, item in zip(names, items):
        loads[item.group()] = loads.get(item.group(), 0.0) + took.get(name, 12.0)   # "new": the median time
    assert set(loads) == {"spark-0", "spark-1"}
    assert abs(loads["spark-0"] - loads["spark-1"]) < 10.0, loads    # dealt in turn: 84 against 16
    # every worker deals alike
    again = [_Collected(True, nodeid=name) for name in names]
    sparklocal.deal(again, 6, dict(reversed(list(took.items()))))
    assert [i.group() for i in again] == [i.group() for i in items]


def test_a_run_keeps_the_times_of_its_spark_tests_beside_those_it_did_not_run():
    import sparklocal

    class Cache(dict):
        def get(self, key, default):
            return super().get(key, default)

        def set(self, key, value):
            self[key] = value

    config = SimpleNamespace(cache=Cache())
    sparklocal.record_seconds(config, {"a": 2.0, "b": 3.0})
    sparklocal.record_seconds(config, {"b": 5.0})
    assert sparklocal.cached_seconds(config) == {"a": 2.0, "b": 5.0}
    assert sparklocal.cached_seconds(SimpleNamespace()) == {}     # pytest's cache turned off


def test_a_run_without_times_of_its_own_deals_by_those_kept_with_the_tests(monkeypatch, tmp_path):
    """A fresh clone's run has no cache: it deals by the times kept with the tests (its own where it has them), and
    they are those of nearly every Spark test."""
    import sparklocal

    assert sum(sparklocal.shipped_seconds().values()) > 100     # the file is there and read
    shipped = tmp_path / "spark_seconds.json"
    shipped.write_text('{"long": 30.0, "mid": 12.0}')
    monkeypatch.setattr(sparklocal, "SHIPPED_SECONDS", shipped)
    fresh = SimpleNamespace(cache=None)
    assert sparklocal.recorded_seconds(fresh) == {"long": 30.0, "mid": 12.0}

    class Cache:
        def get(self, key, default):
            return {"mid": 1.0}

    assert sparklocal.recorded_seconds(SimpleNamespace(cache=Cache())) == {"long": 30.0, "mid": 1.0}
    shipped.write_text("not json")
    assert sparklocal.recorded_seconds(fresh) == {}


def test_every_worker_deals_from_the_times_its_controller_read_once(tmp_path, monkeypatch):
    """A run beside this one that writes the cache between two workers' collections cannot make them deal apart."""
    import sparklocal
    monkeypatch.setattr(sparklocal, "SHIPPED_SECONDS", tmp_path / "none.json")

    class Cache:
        def __init__(self):
            self.value = {"t": 1.0}

        def get(self, key, default):
            return self.value

    controller = SimpleNamespace(cache=Cache(), stash=pytest.Stash())
    nodes = [SimpleNamespace(config=controller, workerinput={}) for _ in range(2)]
    sparklocal.send_seconds(nodes[0])
    controller.cache.value = {"t": 9.0}       # another run ends meanwhile
    sparklocal.send_seconds(nodes[1])
    worker_configs = [SimpleNamespace(workerinput=node.workerinput, cache=Cache()) for node in nodes]
    assert [sparklocal.seconds_for_deal(c) for c in worker_configs] == [{"t": 1.0}, {"t": 1.0}]
    assert sparklocal.seconds_for_deal(SimpleNamespace(cache=controller.cache)) == {"t": 9.0}   # no workers


def test_the_suites_collection_holds_little_of_a_workers_memory(tmp_path):
    """Every test worker collects the whole suite and holds what the collection made until it ends: large values
    a test module makes as it is read (texts of tens of megabytes in a parametrize list, tables of every code
    point) count against every worker of the run, whose number the memory decides. They are made when their
    test runs; the collection of the suite stays well under a worker's measured need."""
    root = Path(__file__).resolve().parents[2]
    # (measured by a child of its own: this process's children so far, a test's large child among them, count in
    # its own reading of their peak)
    measure = ("import resource, subprocess, sys; done = subprocess.run(sys.argv[1:], capture_output=True, text=True); "
               "print(done.returncode, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss); "
               "sys.stderr.write(done.stdout[-2000:] + done.stderr[-2000:])")
    done = subprocess.run([sys.executable, "-c", measure, sys.executable, "-m", "pytest", "--collect-only", "-q",
                           "-p", "no:cacheprovider", str(root / "tests")], cwd=tmp_path, capture_output=True, text=True)
    status, peak_kib = done.stdout.split()
    assert status == "0", done.stderr
    peak_mib = int(peak_kib) / 1024
    # (about 480 MiB here with the libraries the tests import; 1 GiB when the large values were made as modules loaded)
    assert peak_mib < 800, f"the collection took {peak_mib:.0f} MiB"
