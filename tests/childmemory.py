"""The peak memory of one action, measured in a fresh interpreter started by
the `run_py` fixture, so that what earlier tests allocated does not count."""
from __future__ import annotations

import json
import textwrap

_SNIPPET = """
import json, resource
{setup}
def _peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
_before = _peak_kib()
try:
    _outcome = repr({action})
except Exception as _exc:
    _outcome = type(_exc).__name__ + ": " + str(_exc)
print(json.dumps([_outcome, (_peak_kib() - _before) / 1024]))
"""


def run_measured(run_py, setup: str, action: str, timeout: float = 300) -> tuple[str, float]:
    """Runs `setup`, then evaluates `action`: (the repr of its value, or
    "<error type>: <text>" when it raised; the growth of the peak resident
    size while it ran, in MiB)."""
    code = _SNIPPET.format(setup=textwrap.dedent(setup), action=action)
    out = run_py(code, timeout=timeout).check()
    outcome, grown = json.loads(out.stdout.strip().splitlines()[-1])
    return outcome, grown
