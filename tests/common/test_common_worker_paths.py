"""A local name becomes a worker path on one road (tc::worker_path in
src/common/transfers.cpp), which both upload roads take: the websocket
client's `api_upload_files` (its face `WebSocketClient._generate_path_for_node`)
and the transfer handlers' uploads (`UploadFileTransferHandler._generate_path_for_target`).
A name stays inside its worker folder or is refused naming the file, two local
files that would land on one worker file are refused naming both, and every
other name gets exactly the path the name rule gives it. A module that turns
local names into worker paths itself fails the walk at the end."""
import posixpath
import re
from pathlib import Path
from types import SimpleNamespace

import pytest
from hypothesis import given, settings, strategies as st

from tarvenacore.api_def import FileStatus
from tarvenacore.moverkit import LocalToWorkerFileTransferHandler, UploadFileTransferHandler
from tarvenacore.skyatlas import LocalCloudNode
from tarvenacore.socketline import WebSocketClient

ROOT = Path(__file__).resolve().parents[2]
client_rule = WebSocketClient._generate_path_for_node
handler_rule = UploadFileTransferHandler._generate_path_for_target


# --- the name rule as the two roads state it ---------------------------------------

def client_form(node_path, client_path, cut):
    """The client's rule: cut once, "\\" and ":" made "/", one pass of "//", one "/" in front, joined, again."""
    def norm(s):
        return s.replace("\\", "/").replace(":", "/").replace("//", "/")
    path = norm(client_path.replace(cut, "", 1) if cut else client_path)
    return norm(node_path + (path if path.startswith("/") else "/" + path))


def handler_form(folder, source, cut):
    """The handlers' rule: cut once, "\\" and ":" made "/", one "/" where neither side has one, one pass of "//",
    blanks made "_"."""
    rest = (source.replace(cut, "", 1) if cut else source).replace("\\", "/").replace(":", "/")
    sep = "/" if folder and not folder.endswith("/") and rest and not rest.startswith("/") else ""
    return (folder + sep + rest).replace("//", "/").replace(" ", "_")


def name_of(source, cut):
    """The name a file brings, after the name rule."""
    return (source.replace(cut, "", 1) if cut else source).replace("\\", "/").replace(":", "/")


def leaves(name):
    return any(part in (".", "..") for part in name.split("/"))


ROADS = [(client_rule, client_form), (handler_rule, handler_form)]

# --- names ----------------------------------------------------------------------

# parts of ordinary names of every platform: letters of many scripts, digits, blanks, dots inside a name,
# the punctuation file names carry; never a separator, never "." or ".." alone
PART = st.text(st.sampled_from("aZ09 _-.,+%#@!()[]{}'~=éüßøñçЖж日本語한글عربي🙂"), min_size=1, max_size=8).filter(
    lambda p: p not in (".", ".."))
PARTS = st.lists(PART, min_size=1, max_size=4)


@st.composite
def ordinary_names(draw):
    """(a local path as one platform writes it, the folder it was chosen from as a cut, or None)."""
    chosen, below = draw(PARTS), draw(PARTS)
    style = draw(st.sampled_from(["posix", "relative", "windows", "unc"]))
    if style == "posix":
        folder, sep = "/" + "/".join(chosen), "/"
    elif style == "relative":
        folder, sep = "/".join(chosen), "/"
    elif style == "windows":
        folder, sep = draw(st.sampled_from("CDZ")) + ":\\" + "\\".join(chosen), "\\"
    else:
        folder, sep = "\\\\srv\\share\\" + "\\".join(chosen), "\\"
    path = folder + sep + sep.join(below)
    cut = draw(st.sampled_from([None, "", folder, folder + sep]))
    return path, cut


WORKER_FOLDERS = st.sampled_from(["/w", "/w/", "/home/u/tarvena/upload", "/srv/my files/", "up/"])


@settings(max_examples=120, deadline=None)
@given(ordinary_names(), WORKER_FOLDERS)
def test_ordinary_names_of_every_platform_pass_unchanged(named, folder):
    path, cut = named
    for rule, form in ROADS:
        assert rule(folder, path, cut) == form(folder, path, cut)


# any text of the characters that make parts and separators
NAMES = st.text(st.sampled_from("ab é.. .\\\\//::"), max_size=14)


@settings(max_examples=300, deadline=None)
@given(NAMES, WORKER_FOLDERS)
def test_no_name_leaves_its_worker_folder_and_only_such_names_are_refused(name, folder):
    for rule, form in ROADS:
        if leaves(name_of(name, None)):
            with pytest.raises(ValueError) as caught:
                rule(folder, name, None)
            assert repr(name) in str(caught.value)
            continue
        got = rule(folder, name, None)
        assert got == form(folder, name, None)
        top = form(folder, "", None).rstrip("/")
        rest = got[len(top):]
        assert got.startswith(top) and (rest == "" or rest.startswith("/")) and not leaves(rest)


@pytest.mark.parametrize("source, cut", [
    ("/tmp/x/code/..\\..\\.bashrc", "/tmp/x"),
    ("/tmp/x/code/..:..:etc:cron.d:job", "/tmp/x"),
    ("d/..\\x.csv", None),
    (".:b.csv", None),
    ("a/./b", None),
    ("/d/.q./y", "q"),  # the cut leaves ".." behind
    ("..", None),
])
def test_names_that_leave_the_worker_folder_are_refused_naming_the_file(source, cut):
    for rule, _ in ROADS:
        with pytest.raises(ValueError, match=re.escape(repr(source))):
            rule("/home/u/upload", source, cut)


@pytest.mark.parametrize("source, cut, refused", [
    ("/etc/passwd", None, True),  # the empty folder puts nothing in front: a path of the worker's own
    ("\\etc\\passwd", None, True),
    ("/data/in/a.csv", "/data/in/", False),
    ("/data/in/a.csv", "/data/in", False),  # the cut as os.path.dirname gives it: the "/" after it is no root
    ("C:\\data\\a.csv", None, False),  # the drive is a folder "C" under the target
])
def test_absolute_names_under_an_empty_handler_folder(source, cut, refused):
    if refused:
        with pytest.raises(ValueError, match=re.escape(repr(source))):
            handler_rule("", source, cut)
    else:
        assert not handler_rule("", source, cut).startswith("/")


# --- two local files, one worker file ------------------------------------------------

class Recorder:
    """Stands for everything an upload talks to: records each call, answers success."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self.calls.append(name)
            return SimpleNamespace(success=True, op_result=SimpleNamespace(success=False))
        return call


class RecordingClient(WebSocketClient):
    """The websocket client's upload with its sends recorded instead of made."""

    def api_get_response(self, request, **kwargs):
        self.sent.append(type(request).__name__)
        return SimpleNamespace(op_result=SimpleNamespace(success=False))

    def api_start_multipart_app_to_node(self, request, **kwargs):
        self.sent.append(type(request).__name__)
        return SimpleNamespace(success=True)

    def _send_file_in_chunks(self, client_path, path_for_node, modified_epoch=None, file_size=None):
        self.sent.append(path_for_node)

    def reset_multi_part_state(self):
        pass


class RecordingHandler(LocalToWorkerFileTransferHandler):
    def _send_file_in_chunks(self, source_path, path_for_target, modified_epoch=None, file_size=None):
        self.socketline.calls.append(path_for_target)


def client_road(paths):
    """Worker paths the client's upload sends for local paths that do not exist (each is listed as itself)."""
    client = RecordingClient(LocalCloudNode(instance_id="localhost", dns_address="127.0.0.1"), 1, 5)
    client.sent = []
    try:
        client.api_upload_files(list(paths), "/w", "/l")
    except ValueError:
        assert client.sent == [] and client.webs is None  # nothing sent, no connection made
        raise
    return [p for p in client.sent if p.startswith("/")]


def handler_road(paths):
    socketline = Recorder()
    handler = RecordingHandler(socketline, [], "/w", None, "/l", False)
    handler.source_file_status_list = [FileStatus(p, 1, 1.0) for p in paths]
    try:
        handler.transfer()
    except ValueError:
        assert socketline.calls == []
        raise
    return [c for c in socketline.calls if c.startswith("/")]


ONE_FILE = [
    ("/l/a:b.csv", "/l/a/b.csv"),
    ("/l/d/..\\x.csv", "/l/x.csv"),  # refused for its ".." part first
    ("/l/.:b.csv", "/l/b.csv"),
    ("/l/a\\b", "/l/a//b"),
    ("/l/a\\", "/l/a"),
]


@pytest.mark.parametrize("road, form", [(client_road, client_form), (handler_road, handler_form)])
@pytest.mark.parametrize("first, second", ONE_FILE)
def test_two_local_files_of_one_worker_file_are_refused_before_anything_is_sent(road, form, first, second):
    with pytest.raises(ValueError) as caught:
        road([first, second])
    assert_named(str(caught.value), [first, second])


def assert_named(message, names):
    """A refused name is named in its written form; two files of one worker file are both named."""
    leaving = [p for p in names if leaves(name_of(p, "/l"))]
    no_file = [p for p in names if name_of(p, "/l").endswith("/")]
    if leaving:
        assert repr(leaving[0]) in message
    elif no_file and repr(no_file[0]) in message:
        pass
    else:
        assert all(p in message for p in names)


# a name whose last part is empty names a folder, not a file (a Linux file "a\\" or "a:",
# or a cut that takes the whole path); the worker cannot write the file there
@pytest.mark.parametrize("road", [client_road, handler_road])
@pytest.mark.parametrize("source", ["/l/a\\", "/l/a:", "/l/a\\:", "/l", "/l/"])  # the last two: nothing left
def test_a_name_that_names_no_file_is_refused_naming_the_file(road, source):
    with pytest.raises(ValueError, match=re.escape(repr(source))):
        road([source])


# a file where the worker needs a folder ("a" beside "a:b" on Linux): the worker cannot hold
# both, one of them is lost while the upload reports success
@pytest.mark.parametrize("road", [client_road, handler_road])
@pytest.mark.parametrize("first, second", [
    ("/l/a", "/l/a:b"),
    ("/l/a\\b\\c", "/l/a:b"),
    ("/l/x/a", "/l/x\\a\\b.csv"),
])
def test_a_file_where_the_worker_needs_a_folder_is_refused_naming_both(road, first, second):
    with pytest.raises(ValueError) as caught:
        road([first, second])
    assert first in str(caught.value) and second in str(caught.value)


@st.composite
def twins(draw):
    """Two local names; the second often a writing of the first that names the same worker file."""
    parts = draw(st.lists(st.text(st.sampled_from("ab. é"), min_size=1, max_size=3), min_size=1, max_size=3))
    first = "/l/" + "/".join(parts)
    seps = [draw(st.sampled_from(["/", "\\", ":", "//", "\\:"])) for _ in parts[1:]]
    second = "/l/" + parts[0] + "".join(s + p for s, p in zip(seps, parts[1:]))
    second = draw(st.sampled_from([second, second + "\\", second.replace(" ", "_"), "/l/" + draw(PART)]))
    return first, second


@settings(max_examples=60, deadline=None)
@given(twins())
def test_both_roads_send_every_file_to_a_worker_file_of_its_own_or_refuse(names):
    for road, form in ((client_road, client_form), (handler_road, handler_form)):
        leaving = [p for p in names if leaves(name_of(p, "/l"))]
        expected = [form("/w", p, "/l") for p in names]
        files = [posixpath.normpath(e) for e in expected]
        same_file = names[0] != names[1] and files[0] == files[1]
        no_file = any(e.endswith("/") for e in expected)
        folder_of_other = names[0] != names[1] and any(a.startswith(b + "/") for a, b in (files, files[::-1]))
        if leaving or same_file or no_file or folder_of_other:
            with pytest.raises(ValueError) as caught:
                road(names)
            assert_named(str(caught.value), list(names))
        else:
            assert road(names) == expected


# --- the walk: no module builds a worker path of its own ---------------------------

# the name rule's mark, "\\" or ":" turned into "/": a str.replace called from C++, a loop over characters,
# or a replace in the package's Python
NAME_RULE_MARKS = [
    re.compile(r'replace"\)\(\s*"(:|\\\\)"\s*,\s*"/"\s*\)'),
    re.compile(r"==\s*'(:|\\\\)'[^;{}]{0,60}\)\s*\w+\s*=\s*'/'"),
    re.compile(r"\.replace\(\s*(['\"])(:|\\\\)\1\s*,\s*(['\"])/\3\s*\)"),
]
# texts that turn "\\" into "/" for another end than a worker path
OTHER_ENDS = {
    ("src/dataprep/recipebox/catalogue.cpp", 'return path.attr("replace")("\\\\", "/");'),  # a snippet's path shown
}
THE_RULE = "src/common/transfers.cpp"
# the roads that turn a local name into a worker path, and the form each joins in
ROADS_TABLE = {
    "src/worker/socketline/upload.cpp": ["tc::WorkerJoin::client"],
    "src/worker/moverkit/upload.cpp": ["tc::WorkerJoin::handler"],
}


def sources():
    return sorted((ROOT / "src").rglob("*.[ch]pp")) + sorted((ROOT / "tarvenacore").rglob("*.py"))


def marks(text):
    return [m.group(0) for mark in NAME_RULE_MARKS for m in mark.finditer(text)]


@pytest.mark.parametrize("text, found", [
    ('s = s.attr("replace")("\\\\", "/");', 1),
    ('s = s.attr("replace")(":", "/");', 1),
    ("if (c == '\\\\' || c == ':') c = '/';", 1),
    ("path = name.replace(':', '/')", 1),
    ('path = name.replace("\\\\", "/")', 1),
    ('path = path.attr("replace")("/", "\\\\");', 0),  # the other way: a worker path made local on Windows
    ("if (c == '/') c = '\\\\';", 0),
])
def test_the_walk_finds_the_name_rule_in_either_language(text, found):
    assert len(marks(text)) == found


def test_no_module_turns_local_names_into_worker_paths_itself():
    found = []
    for path in sources():
        name = str(path.relative_to(ROOT))
        if name == THE_RULE:
            continue
        for line in path.read_text(encoding="utf-8").splitlines():
            if marks(line) and (name, line.strip()) not in OTHER_ENDS:
                found.append(f"{name}: {line.strip()}")
    assert found == []


def test_the_upload_roads_take_the_one_rule():
    roads = {}
    for path in sources():
        text = path.read_text(encoding="utf-8")
        if "tc::worker_path(" in text:
            roads[str(path.relative_to(ROOT))] = re.findall(r"tc::WorkerJoin::\w+", text)
    assert roads == ROADS_TABLE
