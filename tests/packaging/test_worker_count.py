"""The number of test workers `make test` starts: one per core at most, and no
more than the memory available holds at a worker's measured need."""
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tools"))

import worker_count as tj  # noqa: E402

GIB = 1024


@pytest.mark.parametrize("cores, avail_gib, jobs", [
    (15, 22, 8),       # the machine the suite failed on: memory, not cores, sets the count (room for two engines)
    (16, 23, 9),
    (8, 22, 8),        # cores set it
    (6, 22, 6),
    (15, 16, 5),       # too little room for a second engine beside six workers: five, and one engine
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
