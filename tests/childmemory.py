"""The peak memory of one action, measured in a fresh interpreter started by
the `run_py` fixture, so that what earlier tests allocated does not count; and
the resident and peak sizes that a child process (or a bench) reads itself
(`sys.path.insert(0, "tests")`, then import them from here)."""
from __future__ import annotations

import json
import os
import resource
import textwrap

_SNIPPET = """
import json, resource
{setup}
def _peak_kib():
    # this interpreter's own high-water mark: getrusage's peak starts from the
    # forking parent's size, so a large test process would hide the growth
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
_before = _peak_kib()
try:
    _outcome = repr({action})
except Exception as _exc:
    _outcome = type(_exc).__name__ + ": " + str(_exc)
print(json.dumps([_outcome, (_peak_kib() - _before) / 1024]))
"""


def run_measured(run_py, setup: str, action: str, timeout: float = 300, runs: int = 1) -> tuple[str, float]:
    """Runs `setup`, then evaluates `action`: (the repr of its value, or
    "<error type>: <text>" when it raised; the growth of the peak resident
    size while it ran, in MiB). With several `runs`, each in a fresh
    interpreter, the growth is their median: a small action's peak moves by a
    megabyte or more between runs with where the allocator's pages fall."""
    code = _SNIPPET.format(setup=textwrap.dedent(setup), action=action)
    measured = []
    for _ in range(runs):
        out = run_py(code, timeout=timeout).check()
        outcome, grown = json.loads(out.stdout.strip().splitlines()[-1])
        measured.append(grown)
    grown = sorted(measured)[len(measured) // 2]
    if os.environ.get("TC_SANITIZED"):
        # the action ran under the sanitizer (what it reports fails the run), but
        # its memory is not the program's: AddressSanitizer keeps freed blocks in
        # quarantine (256 MB) and shadows every byte; the plain run judges growth
        import pytest
        pytest.skip("memory growth is judged in the run without the sanitizers")
    return outcome, grown


def resident_mb() -> float:
    """The resident size of this process now, in MiB."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def peak_mb() -> float:
    """The peak resident size since it was last cleared, in MiB (getrusage's
    also counts peaks before the clearing once a thread of the process has ended)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def clear_peak() -> float:
    """Clears the peak resident size where the system allows it; the size that
    later peaks are measured from: the resident size once cleared, else the
    peak so far (only growth beyond it counts)."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        return peak_mb()
    return resident_mb()
