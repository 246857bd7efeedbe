"""A console's host is compared by one host rule (src/common/addresses: case,
a trailing ".", an IDN name in either form, an IP address in its short form,
the scheme's default port), whatever road compares it. Every road that
compares a console's address has a row here naming the rule it takes, and a
module that reads an address's host itself (urlsplit's `hostname`, the
parsed form no rule has seen) or compares an address's network location as
written (urlsplit's `netloc` with a host text) fails the scan."""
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
    "the region of a prediction address (a prediction step's model token)": ("src/user/sheetdesk/auth.cpp",
                                                                             "tc::host_key("),
}

# modules that compare a network location as written, where their own rule says so -> why
AS_WRITTEN = {
    "src/services/servingline/urls.cpp": "the cluster's own host list (TRV_K8S_HOSTS), an exact text of its entries",
}

# the host of a parsed address read outside the rule: urlsplit's hostname in either language
HOST_READS = [(".cpp", re.compile(r'attr\([^;]*"hostname"\)')), (".py", re.compile(r"\.hostname\b"))]
# a network location read into a name (C++), and that name compared with a text
NETLOC_READ = re.compile(r'(\w+)\s*=[^;]*"netloc"\)')
NETLOC_COMPARED = [r"\b{0}\.equal\(", r"\.equal\(\s*{0}\b", r"\bequals?\([^;]*\b{0}\b", r"\b{0}\s*[!=]=",
                   r"[!=]=\s*{0}\b"]
# a network location compared where it is read (Python)
PY_NETLOC_COMPARED = re.compile(r"\.netloc\s*(?:[!=]=|in\b)|(?:[!=]=|\bin)\s*[\w.()]*\.netloc\b")


def netloc_comparisons(suffix, text):
    if suffix == ".py":
        return [m.group(0) for m in PY_NETLOC_COMPARED.finditer(text)]
    found = []
    for read in NETLOC_READ.finditer(text):
        name = re.escape(read.group(1))
        found += [m.group(0) for form in NETLOC_COMPARED for m in re.finditer(form.format(name), text)]
    return found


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
        if str(path.relative_to(ROOT)) not in AS_WRITTEN:
            found += [f"{path.relative_to(ROOT)}: {c}" for c in netloc_comparisons(path.suffix, text)]
    assert found == []


@pytest.mark.parametrize("source", AS_WRITTEN)
def test_a_network_location_compared_as_written_is_still_read_there(source):
    assert netloc_comparisons(".cpp", (ROOT / source).read_text()), f"{source} no longer needs its row"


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


@pytest.mark.parametrize("suffix, text, found", [
    # the region lookup of a prediction address as it stood: the location compared with each host_dns
    (".cpp", 'py::object location = tc::attr(tc::lookup("urllib.parse", "urlsplit")(url), "netloc");\n'
             'if (equals(tc::attr(config, "host_dns"), location)) {', True),
    (".cpp", 'py::object netloc = tc::attr(parts, "netloc");\nif (netloc.equal(host)) return true;', True),
    (".cpp", 'py::object loc = tc::attr(parts, "netloc");\nif (host.equal(loc)) return true;', True),
    # read for a message, or for its user part: no comparison of hosts
    (".cpp", 'py::str netloc = tc::to_text(tc::attr(parts, "netloc"));\nif (netloc.contains(py::str("@"))) {', False),
    (".cpp", 'py::object location = tc::attr(parts, "netloc");\nmsg = py::str("for https://") + location;', False),
    (".py", "if urlsplit(url).netloc == config.host_dns:", True),
    (".py", "if host in (parts.netloc, other):", True),
    (".py", "if config.host_dns in urlsplit(url).netloc:", True),
    (".py", 'shown = f"{parts.scheme}://{parts.netloc}{parts.path}"', False),
])
def test_the_scan_finds_a_network_location_compared_as_written(suffix, text, found):
    assert bool(netloc_comparisons(suffix, text)) == found
