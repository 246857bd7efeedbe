"""Install what the build and the tests need and is not there yet.

Reads the runtime dependencies and the `test` extra from pyproject.toml and
pip-installs only the requirements that the interpreter does not satisfy, so a
second run costs nothing. Debian packages that the build or the tests need are
installed with apt-get when their programs or headers are missing.

`--runtime` installs only what building and running the package needs (the
example): no test tools, no engines, no Debian packages.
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
# java: Spark in local mode; sshd: the tunnel tests (the program lives in /usr/sbin)
APT_PROGRAMS = {"ccache": "ccache", "java": "default-jre-headless", "sshd": "openssh-server"}
SYSTEM_PROGRAM_DIRS = "/usr/sbin:/sbin"
# header -> Debian package (socketline links liblz4 when its frame header is there,
# tablecraft2 RE2 for regular expressions in linear time)
APT_HEADERS = {"lz4frame.h": "liblz4-dev", "re2/re2.h": "libre2-dev"}
INCLUDE_DIRS = [Path("/usr/include"), Path("/usr/local/include")]


def has_header(name: str) -> bool:
    dirs = list(INCLUDE_DIRS)
    for d in INCLUDE_DIRS:  # multiarch folders such as /usr/include/x86_64-linux-gnu
        if d.is_dir():
            dirs += [sub for sub in d.glob("*-linux-gnu*") if sub.is_dir()]
    return any((d / name).is_file() for d in dirs)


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


def main(argv: list[str]) -> int:
    runtime_only = "--runtime" in argv
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    wanted = BUILD_REQUIREMENTS + project["dependencies"]
    if not runtime_only:
        wanted += project["optional-dependencies"]["test"]
    todo = missing(wanted)
    if todo:
        print("installing:", " ".join(todo), flush=True)
        subprocess.check_call([sys.executable, "-m", "pip", "install", "-q", *todo])
    if runtime_only:
        return 0
    apt = sorted({pkg for prog, pkg in APT_PROGRAMS.items()
                  if shutil.which(prog) is None and shutil.which(prog, path=SYSTEM_PROGRAM_DIRS) is None}
                 | {pkg for header, pkg in APT_HEADERS.items() if not has_header(header)})
    if apt and shutil.which("apt-get"):
        print("installing (apt):", " ".join(apt), flush=True)
        env = {"DEBIAN_FRONTEND": "noninteractive", "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
        subprocess.call(["apt-get", "update", "-qq"], env=env, stdout=subprocess.DEVNULL)
        # apt-get's chatter (debconf notes) is shown only when the install fails.
        done = subprocess.run(["apt-get", "install", "-y", "-qq", *apt], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode:
            sys.stderr.write(done.stderr)
            print("warning: could not install", " ".join(apt), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
