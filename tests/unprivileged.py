"""Snippets run as the unprivileged `nobody` user (the tests run as root, which
ignores file permissions)."""
from __future__ import annotations

import functools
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


_READ_PACKAGE = """
import os, sys
os.setgid(%d)
os.setuid(%d)
folder = sys.argv[1]
for name in os.listdir(folder):
    if name.endswith(".so"):
        open(os.path.join(folder, name), "rb").close()
open(os.path.join(folder, "data", "core.conf"), "rb").close()
""" % (NOBODY, NOBODY)


@functools.cache
def _why_other_users_cannot_load_the_package() -> str | None:
    import tarvenacore

    folder = os.path.dirname(tarvenacore.__file__)
    # Started as root and dropped inside, as the tests' own snippets do.
    proc = subprocess.run([sys.executable, "-c", _READ_PACKAGE, folder], capture_output=True, text=True,
                          timeout=120)
    if proc.returncode != 0:
        return (proc.stderr.strip().splitlines() or ["exit code %d" % proc.returncode])[-1]
    return None


def require_other_users_load_the_package():
    """Skips the test unless another user id can read the built package where
    it lies (not so for a checkout in a folder only root may enter)."""
    reason = _why_other_users_cannot_load_the_package()
    if reason is not None:
        pytest.skip(f"root ignores permissions and another user cannot load the package from here: {reason}")
