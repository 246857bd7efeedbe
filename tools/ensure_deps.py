"""Install what the build and the tests need and is not there yet.

Reads the runtime dependencies and the `test` extra from pyproject.toml and
pip-installs only the requirements that the interpreter does not satisfy, so a
second run costs nothing. Debian packages that tests need are installed with
apt-get when their programs are missing.
"""
from __future__ import annotations

import shutil
import subprocess
import sys
import tomllib
from importlib import metadata
from pathlib import Path

from packaging.requirements import Requirement

ROOT = Path(__file__).resolve().parent.parent
BUILD_REQUIREMENTS = ["scikit-build-core>=0.9", "pybind11>=2.12", "ninja", "cmake>=3.18"]
# program -> Debian package
APT_PROGRAMS = {"ccache": "ccache"}


def missing(requirements: list[str]) -> list[str]:
    out = []
    for text in requirements:
        req = Requirement(text)
        if req.marker is not None and not req.marker.evaluate():
            continue
        try:
            version = metadata.version(req.name)
        except metadata.PackageNotFoundError:
            out.append(text)
            continue
        if req.specifier and not req.specifier.contains(version, prereleases=True):
            out.append(text)
    return out


def main() -> int:
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    wanted = BUILD_REQUIREMENTS + project["dependencies"] + project["optional-dependencies"]["test"]
    todo = missing(wanted)
    if todo:
        print("installing:", " ".join(todo), flush=True)
        subprocess.check_call([sys.executable, "-m", "pip", "install", "-q", *todo])
    apt = sorted({pkg for prog, pkg in APT_PROGRAMS.items() if shutil.which(prog) is None})
    if apt and shutil.which("apt-get"):
        print("installing (apt):", " ".join(apt), flush=True)
        env = {"DEBIAN_FRONTEND": "noninteractive", "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
        subprocess.call(["apt-get", "update", "-qq"], env=env, stdout=subprocess.DEVNULL)
        if subprocess.call(["apt-get", "install", "-y", "-qq", *apt], env=env, stdout=subprocess.DEVNULL):
            print("warning: could not install", " ".join(apt), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
