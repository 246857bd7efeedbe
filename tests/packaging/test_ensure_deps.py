"""The set-up script runs on the standard library alone (a new virtual
environment has nothing else) and installs only what is missing."""
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

PROBE = r"""
import sys
sys.path.insert(0, "tools")
import ensure_deps as e
cases = [("2.3.1", ">=2,<3", True), ("3.0.0", ">=2,<3", False), ("1.9", ">=2", False),
         ("0.10.1", ">=0.9", True), ("3.18", ">=3.18", True), ("4.4.4", ">=3.18", True),
         ("2.0.0rc1", ">=2", True), ("1.2", "==1.2.0", True), ("1.2", "!=1.2", False)]
for version, clauses, want in cases:
    assert e.satisfies(version, clauses) is want, (version, clauses)
assert e.satisfies("1.0", "~=1.0") is None  # beyond the reader: pip decides
print(e.missing(["pip", "pip>=999", "no-such-distribution-here", "pip[x]>=1"]))
"""


@pytest.mark.parametrize("flags", [["-S"], []], ids=["no-site-packages", "with-site-packages"])
def test_reads_requirements_without_third_party_packages(flags):
    # -S: no site-packages at all, as in a venv where `packaging` is not installed
    out = subprocess.run([sys.executable, *flags, "-c", PROBE], cwd=ROOT, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    if not flags:
        assert out.stdout.strip() == "['pip>=999', 'no-such-distribution-here']"


def test_the_build_waits_for_nothing_installed_beside_it():
    """make example and make test run the build beside the installs of the other modes: whatever the build
    reads (its tools, the native libraries' headers, ccache, which its configure looks for once) is in the
    build's own mode, and every mode installs that too."""
    sys.path.insert(0, str(ROOT / "tools"))
    import ensure_deps as e

    build_pip, build_headers, build_programs = e.wanted("--build")
    assert set(build_pip) == set(e.BUILD_REQUIREMENTS) and build_headers == set(e.APT_HEADERS)
    assert "ccache" in build_programs
    cmake = (ROOT / "CMakeLists.txt").read_text()
    assert "numpy" not in cmake.lower()  # the modules are built against the interpreter and pybind11 alone
    for mode in ("--runtime", "--tests"):
        pip, headers, programs = e.wanted(mode)
        assert set(build_pip) <= set(pip) and build_headers <= headers
    assert build_programs <= e.wanted("--tests")[2]
    makefile = (ROOT / "Makefile").read_text()
    for target in ("test", "example"):
        recipe = makefile.split(f"\n{target}: ", 1)[1].split("\n\n", 1)[0]
        assert recipe.startswith("deps-build") and "build_beside_installs" in recipe, recipe
