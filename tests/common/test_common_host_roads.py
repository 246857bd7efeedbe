"""A console's host is compared by one host rule (src/common/addresses: case,
a trailing ".", an IDN name in either form, an IP address in its short form,
the scheme's default port), whatever road compares it. Every road that
compares a console's address has a row here naming the rule it takes, and a
module that reads an address's host itself (urlsplit's `hostname`, the
parsed form no rule has seen) fails the scan."""
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
COMMON = ROOT / "src" / "common"

# road -> (source file, the call of the host rule it makes)
ROADS = {
    "the login saver and the logins' identity": ("src/core/basesettings/lists.cpp", "tc::host_key("),
    "a stored token's console (workflow deployment)": ("src/user/flowkit/config.cpp", "tc::same_address("),
    "the model API token check": ("src/user/zonekeeper/models.cpp", "tc::origin_of("),
}

# the host of a parsed address read outside the rule: urlsplit's hostname in either language
HOST_READS = [(".cpp", re.compile(r'attr\([^;]*"hostname"\)')), (".py", re.compile(r"\.hostname\b"))]


def own_sources():
    for path in sorted((ROOT / "src").rglob("*.cpp")) + sorted((ROOT / "tarvenacore").rglob("*.py")):
        if COMMON not in path.parents:
            yield path


@pytest.mark.parametrize("road", ROADS)
def test_every_road_that_compares_consoles_takes_the_host_rule(road):
    source, call = ROADS[road]
    assert call in (ROOT / source).read_text(), f"{road} ({source}) does not call {call}"


def test_no_module_reads_an_address_host_itself():
    found = []
    for path in own_sources():
        text = path.read_text()
        for suffix, read in HOST_READS:
            if path.suffix == suffix:
                found += [f"{path.relative_to(ROOT)}: {m.group(0)}" for m in read.finditer(text)]
    assert found == []


@pytest.mark.parametrize("suffix, text, found", [
    (".cpp", 'py::object host = tc::attr(parts, "hostname");', True),
    (".cpp", 'py::object host = parts.attr("hostname");', True),
    (".cpp", 'dict.fromkeys(("host", "hostname"))', False),
    (".py", "if urlsplit(url).hostname == other:", True),
    (".py", '**dict.fromkeys(("host", "hostname", "server"))', False),
])
def test_the_scan_finds_a_host_read_in_either_language(suffix, text, found):
    read = dict(HOST_READS)[suffix]
    assert bool(read.search(text)) == found
