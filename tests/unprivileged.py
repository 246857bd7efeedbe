"""Snippets run as the unprivileged `nobody` user (the tests run as root, which
ignores file permissions)."""
from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

NOBODY = 65534


def nobody_runner(prelude: str, cwd: str, **fields):
    """run(code, real_root=False): the snippet in a child interpreter after
    `prelude`, a template that loads what the snippet needs and then drops to
    `nobody` with {gid}, {ruid} and {euid} (real_root: only the effective user
    is `nobody`), then changes into {cwd}. Returns the CompletedProcess."""
    if os.geteuid() != 0:
        pytest.skip("needs root to switch to an unprivileged user")

    def run(code: str, real_root: bool = False) -> subprocess.CompletedProcess:
        src = prelude.format(gid=NOBODY, ruid=0 if real_root else NOBODY, euid=NOBODY, cwd=cwd, **fields)
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        return subprocess.run([sys.executable, "-c", src + textwrap.dedent(code)], capture_output=True,
                              text=True, timeout=120, env=env)

    return run
