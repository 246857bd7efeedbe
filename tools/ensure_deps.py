"""Install what the build and the tests need and is not there yet.

Reads the runtime dependencies and the `test` extra from pyproject.toml and
pip-installs only the requirements that the interpreter does not satisfy, so a
second run costs nothing. Debian packages are installed with apt-get when
their programs or headers are missing: the native libraries every build needs
(always, before the first configure), and the programs the tests run.

`--runtime` installs only what building and running the package needs (the
example): no test tools, no engines, no test programs. `--build` installs only
what the build needs (its tools and the native libraries' headers): the make
targets run the build beside the rest of the installs, which take a core.

Runs on the standard library alone: a new virtual environment has nothing
else yet.
"""
from __future__ import annotations

import compileall
import operator
import re
import shutil
import site
import subprocess
import sys
import sysconfig
import tomllib
from importlib import metadata
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD_REQUIREMENTS = ["scikit-build-core>=0.9", "pybind11>=2.12", "ninja", "cmake>=3.18"]
# header -> Debian package: the native libraries the build requires (socketline
# links liblz4 for the channel's frames, tablecraft2 RE2 for regular
# expressions in linear time)
APT_HEADERS = {"lz4frame.h": "liblz4-dev", "re2/re2.h": "libre2-dev"}
# program -> Debian package: ccache for the build (its configure looks for it once), and for the tests
# java: Spark in local mode; sshd: the tunnel tests (the program lives in /usr/sbin)
APT_PROGRAMS = {"ccache": "ccache", "java": "default-jre-headless", "sshd": "openssh-server"}
BUILD_PROGRAMS = {"ccache"}
SYSTEM_PROGRAM_DIRS = "/usr/sbin:/sbin"
INCLUDE_DIRS = [Path("/usr/include"), Path("/usr/local/include")]

# name[extras] followed by comma-separated version clauses; no markers or URLs
# (pyproject's lists use none)
_REQUIREMENT = re.compile(r"^\s*([A-Za-z0-9][A-Za-z0-9._-]*)\s*(?:\[[^\]]*\])?\s*(.*?)\s*$")
_CLAUSE = re.compile(r"^(==|!=|>=|<=|>|<)\s*([0-9][0-9a-zA-Z.*+!-]*)$")
_COMPARE = {"==": operator.eq, "!=": operator.ne, ">=": operator.ge,
            "<=": operator.le, ">": operator.gt, "<": operator.lt}


def has_header(name: str) -> bool:
    dirs = list(INCLUDE_DIRS)
    for d in INCLUDE_DIRS:  # multiarch folders such as /usr/include/x86_64-linux-gnu
        if d.is_dir():
            dirs += [sub for sub in d.glob("*-linux-gnu*") if sub.is_dir()]
    return any((d / name).is_file() for d in dirs)


def release(version: str) -> tuple[int, ...]:
    """The numeric release of a version text ("2.3.1rc1" -> (2, 3, 1))."""
    parts = []
    for piece in version.split("."):
        digits = re.match(r"\d+", piece)
        if digits is None:
            break
        parts.append(int(digits.group()))
        if digits.end() != len(piece):
            break
    return tuple(parts)


def satisfies(version: str, clauses: str) -> bool | None:
    """Whether `version` meets every clause; None when a clause is beyond this
    small reader (pip then decides)."""
    have = release(version)
    for clause in filter(None, (c.strip() for c in clauses.split(","))):
        found = _CLAUSE.match(clause)
        if found is None or "*" in found.group(2):
            return None
        want = release(found.group(2))
        width = max(len(have), len(want))
        if not _COMPARE[found.group(1)](have + (0,) * (width - len(have)), want + (0,) * (width - len(want))):
            return False
    return True


def missing(requirements: list[str]) -> list[str]:
    out = []
    for text in requirements:
        found = _REQUIREMENT.match(text)
        if found is None or ";" in text or "@" in text:
            out.append(text)  # beyond this reader: let pip judge it
            continue
        try:
            version = metadata.version(found.group(1))
        except metadata.PackageNotFoundError:
            out.append(text)
            continue
        if not satisfies(version, found.group(2)):
            out.append(text)
    return out


# pip before this resolves the tests' two hundred packages about three times slower (a minute of one core): the
# pip a new virtual environment starts with (the interpreter's own) is brought up to it first
PIP_AT_LEAST = ">=25"


def pip_install(requirements: list[str]) -> None:
    """pip-installs `requirements`, then byte-compiles what it installed on every core (pip compiles on one)."""
    try:
        current = metadata.version("pip")
    except metadata.PackageNotFoundError:
        current = "0"
    if not satisfies(current, PIP_AT_LEAST):
        # an older pip still installs everything, only slower
        subprocess.call([sys.executable, "-m", "pip", "install", "-q", f"pip{PIP_AT_LEAST}"])
    subprocess.check_call([sys.executable, "-m", "pip", "install", "-q", "--no-compile", *requirements])
    folders = {sysconfig.get_paths()[key] for key in ("purelib", "platlib")} | {site.getusersitepackages()}
    for folder in sorted(f for f in folders if Path(f).is_dir()):
        # (a file a package ships that does not compile is left as pip leaves it: read from source if imported)
        compileall.compile_dir(folder, quiet=2, workers=0)


def apt_install(packages: list[str]) -> None:
    if not packages:
        return
    if not shutil.which("apt-get"):
        print("warning: please install", " ".join(packages), "(no apt-get here)", file=sys.stderr)
        return
    print("installing (apt):", " ".join(packages), flush=True)
    env = {"DEBIAN_FRONTEND": "noninteractive", "PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}
    subprocess.call(["apt-get", "update", "-qq"], env=env, stdout=subprocess.DEVNULL)
    # apt-get's chatter (debconf notes) is shown only when the install fails.
    done = subprocess.run(["apt-get", "install", "-y", "-qq", *packages], env=env,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if done.returncode:
        sys.stderr.write(done.stderr)
        print("warning: could not install", " ".join(packages), file=sys.stderr)


# what each mode installs: the build's own tools and the native libraries it links (--build: ccache too, which
# the build's configure looks for once), what running the package needs beside the build's tools and libraries
# (--runtime: the example's), and by default everything, the tests' tools and programs too
MODES = ("--build", "--runtime", "--tests")


def wanted(mode: str) -> tuple[list[str], set[str], set[str]]:
    """(pip requirements, header names, program names) the `mode` needs."""
    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    requirements, programs = list(BUILD_REQUIREMENTS), set(BUILD_PROGRAMS) if mode != "--runtime" else set()
    if mode != "--build":
        requirements += project["dependencies"]
    if mode == "--tests":
        requirements += project["optional-dependencies"]["test"]
        programs = set(APT_PROGRAMS)
    return requirements, set(APT_HEADERS), programs


def main(argv: list[str]) -> int:
    mode = next((a for a in argv if a in MODES), "--tests")
    requirements, headers, programs = wanted(mode)
    todo = missing(requirements)
    if todo:
        print("installing:", " ".join(todo), flush=True)
        pip_install(todo)
    apt = {APT_HEADERS[h] for h in headers if not has_header(h)}
    apt |= {APT_PROGRAMS[p] for p in programs
            if shutil.which(p) is None and shutil.which(p, path=SYSTEM_PROGRAM_DIRS) is None}
    apt_install(sorted(apt))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
