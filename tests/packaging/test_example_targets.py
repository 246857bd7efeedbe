"""`make example` builds only the modules the example's journey imports: the
list in the Makefile holds every extension module the example loads."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

LOADED = r"""
import runpy, sys
sys.argv = ["main_job.py"]
try:
    runpy.run_path("examples/main_job.py", run_name="__main__")
except SystemExit as end:
    assert not end.code, end.code
names = sorted(name.split(".", 1)[1] for name, m in list(sys.modules.items())
               if name.startswith("tarvenacore.") and (getattr(m, "__file__", None) or "").endswith(".so"))
print("LOADED", " ".join(names))
"""


def example_targets() -> set[str]:
    text = (ROOT / "Makefile").read_text()
    found = re.search(r"^EXAMPLE_TARGETS :=((?:.*\\\n)*.*)$", text, re.M)
    assert found, "the Makefile names no EXAMPLE_TARGETS"
    return set(found.group(1).replace("\\\n", " ").split())


def test_the_example_loads_only_the_modules_make_example_builds(run_py):
    out = run_py(LOADED, timeout=300).check().stdout
    loaded = set(next(line for line in out.splitlines() if line.startswith("LOADED")).split()[1:])
    assert loaded, out
    assert loaded <= example_targets(), f"built by make example but missing: {sorted(loaded - example_targets())}"
    built = {p.name.split(".", 1)[0] for p in (ROOT / "tarvenacore").glob("*.so")}
    assert example_targets() <= built, f"not a module: {sorted(example_targets() - built)}"
