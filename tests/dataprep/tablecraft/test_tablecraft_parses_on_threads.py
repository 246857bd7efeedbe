"""Formulas and filters parse Python texts (ours and pandas' query). The host's parser keeps its recursion
count per interpreter, not per thread, so two parses at once - a Dask frame's partitions, each on a thread -
can make one of them report "AST constructor recursion depth mismatch" with no fault in the text. Every parse
takes one road that makes it again then."""
from __future__ import annotations

import gc
import pathlib
import re
import subprocess
import sys
import threading
import time

import pandas as pd
import pytest

from tablecraft_support import make_step
from tarvenacore import tablecraft
from tarvenacore.tablecraft import TableCraftC

SRC = pathlib.Path(__file__).resolve().parents[3] / "src"
MISMATCH = "AST constructor recursion depth mismatch (before=63, after=58)"


@pytest.fixture
def threads_switch_inside_parses():
    """A collection runs often, and each lets another thread in: a parse on one thread meets another's."""
    threshold = gc.get_threshold()
    switch = lambda phase, info: time.sleep(0) if phase == "start" else None  # noqa: E731
    gc.set_threshold(50)
    gc.callbacks.append(switch)
    try:
        yield
    finally:
        gc.callbacks.remove(switch)
        gc.set_threshold(*threshold)


STEPS = [
    make_step("RUN_FILTER", FILTER_EXPRESSION=" or ".join(f"col[a] * {i} < -{i} - 4" for i in range(1, 30))),
    make_step("RUN_FILTER", FILTER_EXPRESSION="col[a] ** 2 % 3 == 0 and col[b].contains('x')"),
    make_step("RUN_FORMULA", NEW_COLUMN_NAME="c",
              FORMULA_EXPRESSION=" + ".join(f"ABS(col[a] * {i})" for i in range(1, 30))),
]


def test_steps_on_threads_at_once_never_meet_the_parsers_count(threads_switch_inside_parses):
    frame = pd.DataFrame({"a": [-3, 1, 2, 6], "b": ["x", "y", "xz", "w"]})
    wanted = [(TableCraftC._step_run_filter if s.step_type.name == "RUN_FILTER" else TableCraftC._step_run_formula)(
        frame.copy(), s) for s in STEPS]
    failures, go = [], threading.Barrier(4)

    def work():
        go.wait()
        for _ in range(25):
            for step, want in zip(STEPS, wanted):
                run = TableCraftC._step_run_filter if step.step_type.name == "RUN_FILTER" else TableCraftC._step_run_formula
                try:
                    pd.testing.assert_frame_equal(run(frame.copy(), step), want)
                except Exception as e:  # noqa: BLE001 - every failure is reported below
                    failures.append(repr(e))

    workers = [threading.Thread(target=work) for _ in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join(600)
    assert not any(w.is_alive() for w in workers)
    assert not failures, failures[:3]


class Frame:
    """A frame whose query fails as a crossed parse does, `crossed` times, before it answers."""

    def __init__(self, crossed, message=MISMATCH):
        self.crossed, self.message, self.calls = crossed, message, 0

    def query(self, text, **kwargs):
        self.calls += 1
        if self.calls <= self.crossed:
            raise SystemError(self.message)
        return ("kept", text, kwargs)


def test_a_crossed_parse_is_made_again_and_nothing_else_is():
    frame = Frame(3)
    assert tablecraft._query_frame(frame, "a > 1", {"engine": "python"}) == ("kept", "a > 1", {"engine": "python"})
    assert frame.calls == 4
    # the report itself once the attempts are spent, and any other error at once
    for frame, calls in [(Frame(10 ** 6), 16), (Frame(5, "another fault"), 1)]:
        with pytest.raises(SystemError, match=re.escape(frame.message)):
            tablecraft._query_frame(frame, "a > 1", {})
        assert frame.calls == calls


def test_each_dask_partition_queries_on_the_road_that_parses_again(monkeypatch):
    dd = pytest.importorskip("dask.dataframe")
    seen = []
    real = tablecraft._query_frame
    monkeypatch.setattr(tablecraft, "_query_frame", lambda part, text, kwargs: seen.append(len(part)) or real(part, text, kwargs))
    ddf = dd.from_pandas(pd.DataFrame({"a": range(12)}), npartitions=3)
    got = TableCraftC._step_run_filter(ddf, make_step("RUN_FILTER", FILTER_EXPRESSION="col[a] % 3 == 0")).compute()
    assert got["a"].tolist() == [0, 3, 6, 9]
    assert sorted(seen) == [4, 4, 4]


def test_every_parse_of_a_python_text_takes_the_one_road():
    # ast.parse and ast.literal_eval are reached through tc::parse_python and tc::literal_python alone
    # (src/common/runtime.cpp)
    calls = re.compile(r'"ast"\s*\)?\s*,\s*"parse"|ast\b[^;\n]*"parse"\)|\bast\.parse\(|literal_eval')
    found = [f"{p.relative_to(SRC)}:{n}" for p in SRC.rglob("*.cpp") if p.name != "runtime.cpp"
             for n, line in enumerate(p.read_text().splitlines(), 1) if calls.search(line)]
    assert not found, found


FORKED = """
import os, signal, threading, time
from tarvenacore import tablecraft

class Slow:
    def query(self, text, **kwargs):
        held.set()
        time.sleep(2)
        return "parent"

class Quick:
    def query(self, text, **kwargs):
        return "child"

held = threading.Event()
parent = threading.Thread(target=tablecraft._query_frame, args=(Slow(), "a", {}))
parent.start()
held.wait(60)
pid = os.fork()
if pid == 0:
    signal.alarm(60)  # a child that waits for the parent's turn ends
    print(tablecraft._query_frame(Quick(), "a", {}), flush=True)
    os._exit(0)
os.waitpid(pid, 0)
parent.join()
"""


def test_a_child_forked_while_another_thread_parses_takes_its_own_turns():
    # the turn the parent's thread held is not the child's: the child's first parse does not wait for ever
    done = subprocess.run([sys.executable, "-c", FORKED], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["child"]
