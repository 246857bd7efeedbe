"""How many pytest-xdist workers this machine holds: `python3 tools/worker_count.py [--sanitized]`.

Prints one number: at most one worker per core this process may run on, and at
most as many as the memory that is available now (MemAvailable: free memory
and the page cache the kernel can give back, less what other work beside the
run holds) holds at the measured need of one worker, after the room the run's
shared engines take (the one Spark engine, the MLflow server, the moto
server and the peers). A sanitized worker (AddressSanitizer's shadow memory and
quarantine) needs several times a plain one. At least one worker, always.

The needs are peaks measured over whole runs of the suite: the resident memory
of a worker together with the processes it starts (fresh interpreters of the
tests that run a snippet, a Spark engine of a test that starts its own, the
workers' `ps` and `git` runs), sampled twice a second for each worker's tree of
processes (the Rss and Pss of /proc/<pid>/smaps_rollup, summed) while the run
goes. A run of ten workers measured the trees of the workers without an engine
at 1.0 to 2.6 GiB resident at their peaks (Pss 0.97 to 2.14 GiB; most under 1.8,
the highest the worker that installs the wheel into a fresh environment), that
of the Spark tests' worker with its engine at 2.9 GiB (Pss 2.5), and the whole
run at its peak at 15.6 GiB resident (Pss 13.6 GiB): the peaks of single
workers do not come together. (Every worker collects the whole suite and holds
what the collection made; the suite's collection takes under 500 MiB,
tests/packaging/test_worker_count.py bounds it.)

TEST_JOBS in the environment is not read here: the Makefile uses it instead of
this rule when it is set.
"""
from __future__ import annotations

import argparse
import os
import sys

MIB = 1 << 20
# one plain test worker with what it starts, at its peak
WORKER_NEED_MIB = 1792
# one worker under AddressSanitizer and UndefinedBehaviorSanitizer, or ThreadSanitizer
SANITIZED_NEED_MIB = 4096
# what the run shares: the Spark engine of the Spark tests' worker, the MLflow server and its workers, the moto
# server, and room for the kernel's page cache not to be squeezed to nothing
SHARED_MIB = 3072
# a run of many workers shares its Spark tests out over a second engine, and more workers over a third
# (tests/conftest.py): the JVM of each engine beyond the first at its peak
SECOND_ENGINE_MIB = 1536
TWO_ENGINES_FROM_WORKERS = 6
THREE_ENGINES_FROM_WORKERS = 9


def cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def available_mib(meminfo: str = "/proc/meminfo") -> int | None:
    """MemAvailable in MiB, or None where the kernel does not tell it."""
    try:
        with open(meminfo, encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) // 1024
    except (OSError, ValueError, IndexError):
        return None
    return None


def spark_engines(workers: int) -> int:
    """How many Spark engines a run of `workers` test workers shares its Spark tests out over (tests/sparklocal.py):
    one, two from TWO_ENGINES_FROM_WORKERS workers, three from THREE_ENGINES_FROM_WORKERS (a run without workers,
    0, has one). (The Spark tests are the longest share of a run: on two engines, beside ten workers, their
    workers ended some 80 s after the others.)"""
    if workers >= THREE_ENGINES_FROM_WORKERS:
        return 3
    return 2 if workers >= TWO_ENGINES_FROM_WORKERS else 1


def pick(n_cores: int, avail_mib: int | None, need_mib: int, shared_mib: int = SHARED_MIB) -> int:
    """The worker count for `n_cores` cores and `avail_mib` MiB available: min(cores, (available - shared) / need),
    and at least 1. Unknown memory counts as room for every core."""
    by_cores = max(1, n_cores)
    if avail_mib is None:
        return by_cores
    def fits(jobs: int) -> bool:
        return jobs * need_mib + shared_mib + (spark_engines(jobs) - 1) * SECOND_ENGINE_MIB <= avail_mib

    jobs = by_cores
    while jobs > 1 and not fits(jobs):
        jobs -= 1
    return jobs


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sanitized", action="store_true", help="workers of a sanitizer run")
    parser.add_argument("--explain", action="store_true", help="say on standard error how the count was chosen")
    args = parser.parse_args(argv)
    need = SANITIZED_NEED_MIB if args.sanitized else WORKER_NEED_MIB
    n_cores, avail = cores(), available_mib()
    jobs = pick(n_cores, avail, need)
    if args.explain:
        print(f"test workers: {jobs} ({n_cores} cores, {avail if avail is not None else 'unknown'} MiB available, "
              f"{SHARED_MIB} MiB shared, {need} MiB a worker)", file=sys.stderr)
    print(jobs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
