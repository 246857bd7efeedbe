"""A leading "~" of a local path a user gives is expanded by one helper
(tc::expand_home): no module of the package expands a path itself. The host's
expanduser is asked only for the home folder ("~" alone), and no module
rewrites a leading "~" of a path on its own."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
HELPER = ROOT / "src" / "common" / "fs.cpp"


def sources():
    return sorted(p for p in (ROOT / "src").rglob("*.cpp"))


def test_expanduser_is_asked_only_for_the_home_folder():
    calls = []
    for path in sources():
        for m in re.finditer(r'expanduser"\)\(([^)]*)\)', path.read_text()):
            if m.group(1) != '"~"':
                calls.append(f"{path.relative_to(ROOT)}: expanduser({m.group(1)})")
    assert calls == []


def test_no_module_rewrites_a_leading_tilde_itself():
    found = []
    for path in sources():
        if path == HELPER:
            continue
        text = path.read_text()
        # a "~" replaced by the home folder, or a path that starts with "~" cut after its first character
        for m in re.finditer(r'replace"\)\("~"|startswith"\)\("~/?"\)\)[^;]{0,200};[^;]{0,200}py::slice\(1', text):
            found.append(f"{path.relative_to(ROOT)}: {m.group(0)[:60]}")
    assert found == []
