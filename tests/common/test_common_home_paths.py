"""A leading "~" of a local path a user gives is expanded by one helper
(tc::expand_home, which the package's Python modules reach as
basekinds._expand_home): no module of the package expands a path itself. The
host's expanduser is asked only for the home folder ("~" alone), and no
module rewrites a leading "~" of a path on its own."""
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
HELPER = ROOT / "src" / "common" / "fs.cpp"


def sources():
    return sorted(p for p in (ROOT / "src").rglob("*.cpp"))


def python_sources():
    return sorted((ROOT / "tarvenacore").rglob("*.py"))


# expanduser named by the native modules (a lookup of "expanduser", then its
# call) and by the Python modules (os.path.expanduser(x), Path.expanduser())
EXPANDUSER_CALLS = [(sources, r'expanduser"\)\(([^)]*)\)'), (python_sources, r'\bexpanduser\(([^)]*)\)')]


def expanduser_calls(text, call):
    return [m.group(1) for m in re.finditer(call, text) if m.group(1) != '"~"']


def test_expanduser_is_asked_only_for_the_home_folder():
    calls = []
    for files, call in EXPANDUSER_CALLS:
        for path in files():
            calls += [f"{path.relative_to(ROOT)}: expanduser({a})" for a in expanduser_calls(path.read_text(), call)]
    assert calls == []


@pytest.mark.parametrize("files, text, found", [
    (sources, 'tc::lookup("os.path", "expanduser")(given)', ["given"]),
    (sources, 'tc::lookup("os.path", "expanduser")("~")', []),
    (python_sources, "path = os.path.expanduser(text)", ["text"]),
    (python_sources, "path = pathlib.Path(text).expanduser()", [""]),
    (python_sources, 'home = os.path.expanduser("~")', []),
])
def test_the_scan_finds_an_expansion_in_either_language(files, text, found):
    call = dict(EXPANDUSER_CALLS)[files]
    assert expanduser_calls(text, call) == found


# a "~" replaced by the home folder, a path that starts with "~" cut after its first character, or the home
# folder joined to the rest of a path by hand
REWRITES = re.compile(r'replace"\)\("~"|startswith"\)\("~/?"\)\)[\s\S]{0,300}?py::slice\(1|expanduser"\)\("~"\)\s*\+')


def test_no_module_rewrites_a_leading_tilde_itself():
    found = []
    for path in sources():
        if path == HELPER:
            continue
        for m in REWRITES.finditer(path.read_text()):
            found.append(f"{path.relative_to(ROOT)}: {m.group(0)[:60]}")
    assert found == []


@pytest.mark.parametrize("text", [
    'if (truthy(p.attr("startswith")("~"))) {\n    p = home + p[py::slice(1, n, 1)];\n}',
    'if (truthy(p.attr("startswith")("~"))) {\n    p = lookup("os.path", "expanduser")("~") + p[py::slice(1, n, 1)];',
    'path = text.attr("replace")("~", home, 1);',
])
def test_the_scan_finds_a_rewrite_by_hand(text):
    assert REWRITES.search(text)
