"""The interpreter's exit while a daemon thread is inside a native call.

A script may end while one of its daemon threads waits on a slow worker, a
tunnel probe or a long copy, match or export. The interpreter then finalizes
around that thread: the process must still end with the script's own exit
status, never with a crash or an abort. Each case runs a child interpreter
whose daemon thread makes the call over and over (the call is in progress at
any moment), and lets the script end at a different moment in each run; the
peers the calls wait on live in this process, so they keep trickling while
the child finalizes.
"""
from __future__ import annotations

import os
import re
import threading
import time
from pathlib import Path

import pytest

from peers.console import console  # noqa: F401  (fixture)
from peers.httppeer import trickling
from peers.worker import worker  # noqa: F401  (fixture)

# Under the sanitizers each child runs several times slower, and the threaded
# rounds repeat the table anyway.
RUNS = 2 if os.environ.get("TC_SANITIZED") else 8

CHILD = """
import os, sys, threading, time
{prepare}
started = threading.Event()

def work():
    while True:
        started.set()
        try:
            {call}
        except Exception:
            pass

threading.Thread(target=work, daemon=True).start()
assert started.wait(60)
time.sleep({exit_after})
print("ending", flush=True)
"""

POD = """
from tarvenacore.skyatlas import K8sCloudNode
from tarvenacore.socketline import WebSocketClient

class Tokens:
    def get_access_token(self, token_validity_sec=None):
        return "tok"

node = K8sCloudNode(None, "pod-7", None, "pod-uuid", "pod", "127.0.0.1", Tokens(), port={port})
"""

LOCAL_NODE = """
from tarvenacore.api_def import PingRequest
from tarvenacore.skyatlas import LocalCloudNode
from tarvenacore.socketline import WebSocketClient

node = LocalCloudNode(instance_id="localhost", dns_address="127.0.0.1")
"""

BIG_FILE = """
import tempfile
from tarvenacore.moverkit import LocalToLocalFileTransferHandler

src = tempfile.mkdtemp()
out = tempfile.mkdtemp()
with open(os.path.join(src, "big.bin"), "wb") as f:
    f.write(os.urandom(1 << 20) * 48)

def copy():
    h = LocalToLocalFileTransferHandler([src], out, None, src)
    h.load_source_file_status()
    h.load_target_file_status()
    h.transfer()
"""

TEXT_COLUMN = """
import pandas as pd
from tarvenacore.tablecraft2 import TableCraftC2 as T

col = pd.Series([f"word{i % 977} a{i % 13}b other {i}" for i in range(300_000)], dtype=object)
"""

WORKSHEET = """
import numpy as np, pandas as pd, tempfile
from tarvenacore.sheetdesk import WorksheetManager

rng = np.random.default_rng(0)
m = WorksheetManager()
m.load_df(pd.DataFrame({**{f"i{k}": rng.integers(0, 10**6, 200_000) for k in range(4)},
                        **{f"f{k}": rng.normal(size=200_000) for k in range(4)}}))
target = os.path.join(tempfile.mkdtemp(), "out.xlsx")
"""


def _handshake(console, worker):
    console.hostile("GET", "/wn/pod-7/w7/", trickling(0.002))
    return POD.format(port=console.port), "WebSocketClient(node, 7, 30).connect()"


def _exchange(console, worker):
    worker.trickle_replies = 0.002
    return LOCAL_NODE, f"WebSocketClient(node, {worker.process_id}, 30).api_get_op_result(PingRequest())"


def _probe(console, worker):
    console.hostile("HEAD", "/", trickling(0.0005))
    return ("from tarvenacore.burrowkit import TCPTunnel",
            f"TCPTunnel.test_http_connection_on_port({console.port})")


def _copy(console, worker):
    return BIG_FILE, "copy()"


def _regex(console, worker):
    return TEXT_COLUMN, r"""T.trv_replace2_fast("PANDAS", len(col), col, r"(\w)(\d)", r"\2\1")"""


def _excel(console, worker):
    return WORKSHEET, "m.export_to_xl(target)"


CASES = {
    "worker handshake with a peer trickling its headers": _handshake,
    "worker exchange with a peer trickling its reply": _exchange,
    "tunnel HTTP probe of a trickling service": _probe,
    "local copy of a large file": _copy,
    "regular expression over a large column": _regex,
    "Excel export": _excel,
}


def _indented(code: str, depth: int) -> str:
    return code.strip().replace("\n", "\n" + " " * depth)


@pytest.mark.threaded
@pytest.mark.parametrize("run", range(RUNS))
@pytest.mark.parametrize("case", CASES)
def test_the_exit_status_is_the_scripts_while_a_thread_is_in_a_native_call(run_py, console, worker,  # noqa: F811
                                                                            case, run):
    prepare, call = CASES[case](console, worker)
    # the script ends at another moment of the call in each run
    code = CHILD.format(prepare=prepare, call=_indented(call, 12), exit_after=0.1 + 0.07 * run)
    out = run_py(code, timeout=120)
    assert out.returncode == 0, f"exit status {out.returncode}:\n{out.stderr[-3000:]}"
    assert out.stdout.strip().endswith("ending")


# --- a thread that comes back once the interpreter has finished ---------------------

# A daemon thread whose native call logs from its error handling, to a pipe the
# test leaves full: the thread waits in that write while the interpreter
# finalizes and finishes. The process's exit then waits for the test (a slow
# exit: an exit handler reading the standard input), which lets the write end.
LATE_RECORD = """
import ctypes, logging, os, threading, time
from tarvenacore.diskview import LocalFile

class PipeHandler(logging.Handler):
    def createLock(self):
        self.lock = None  # the exit's logging shutdown never waits for the record in hand

    def emit(self, record):
        os.write({fd}, (self.format(record) + "\\n").encode())

files = LocalFile()
for handler in list(files.logger.handlers):
    files.logger.removeHandler(handler)
files.logger.addHandler(PipeHandler())
files.logger.setLevel(logging.DEBUG)
files.logger.propagate = False
libc = ctypes.CDLL(None)
libc.__cxa_atexit(ctypes.cast(libc.getchar, ctypes.c_void_p), None, None)

native_id = []

def work():
    native_id.append(threading.get_native_id())
    while True:
        files._make_text_pretty("a.json", "no json")  # logs the failure with its traceback

threading.Thread(target=work, daemon=True).start()
deadline = time.monotonic() + 60
while True:
    assert time.monotonic() < deadline
    if native_id:
        with open(f"/proc/self/task/{{native_id[0]}}/syscall") as f:
            call = f.read().split()
        if call[:2] == ["1", hex({fd})]:  # write() to the full pipe
            break
    time.sleep(0.01)
print("writing", native_id[0], flush=True)
"""


def _syscall(pid: int, tid: int) -> list[str] | None:
    """The system call a thread waits in (number and arguments), "running", or None once it is gone."""
    try:
        with open(f"/proc/{pid}/task/{tid}/syscall") as f:
            return f.read().split()
    except OSError:
        return None


def _until(what, condition, seconds=60.0):
    deadline = time.monotonic() + seconds
    while not condition():
        assert time.monotonic() < deadline, f"still waiting for {what}"
        time.sleep(0.005)


# Another library's C-level exit: an exit handler it registered with the C
# library (puts of a text on the C standard output) and a stream it writes
# through the C library's buffer. numpy's thread pool runs in every process of
# the package, and a daemon thread sleeps in Python code.
C_LIBRARY_EXIT = """
import ctypes, os, sys, threading, time
import tarvenacore.tablecraft2
threading.Thread(target=time.sleep, args=(600,), daemon=True).start()
libc = ctypes.CDLL(None)
libc.fopen.restype = libc.strdup.restype = ctypes.c_void_p
libc.fopen.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
libc.fputs.argtypes = [ctypes.c_char_p, ctypes.c_void_p]
libc.strdup.argtypes = [ctypes.c_char_p]
libc.__cxa_atexit.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
stream = libc.fopen({path!r}.encode(), b"w")
libc.fputs(b"kept in the C stream's buffer", stream)
libc.__cxa_atexit(ctypes.cast(libc.puts, ctypes.c_void_p), libc.strdup(b"the C exit handler ran"), None)
{in_flight}
{forked}
print("written" * 1000, end="", flush=True)
sys.stderr.write("on stderr")
{ending}
"""

# A daemon thread inside a native call as the script ends: a save of the
# settings waits (without the GIL) for the settings file's lock, which the
# script holds.
SAVE_IN_FLIGHT = """
import fcntl, os
from tarvenacore.basesettings import basesettings_glbl as settings
lock = os.path.abspath(settings.get_config_file_path()) + ".lock"
os.makedirs(os.path.dirname(lock), exist_ok=True)
held = os.open(lock, os.O_RDWR | os.O_CREAT)
fcntl.flock(held, fcntl.LOCK_EX)
threading.Thread(target=settings._save, daemon=True).start()

def opened_twice():
    links = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            links.append(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:
            pass
    return links.count(lock) == 2

deadline = time.monotonic() + 30
while not opened_twice():
    assert time.monotonic() < deadline
    time.sleep(0.005)
"""

# The script forks and the child ends it: only the forking thread lives in the
# child, so no call of ours is in flight there, whatever the parent's threads do.
FORKED = """
pid = os.fork()
if pid:
    os._exit(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
"""

ENDINGS = [("sys.exit(7)", 7), ("raise SystemExit('gone')", 1), ("raise ValueError('left')", 1), ("pass", 0)]


@pytest.mark.parametrize("forked", [False, True], ids=["in the process", "in a child forked meanwhile"])
@pytest.mark.parametrize("in_flight", [False, True], ids=["no native call in flight", "a native call in flight"])
@pytest.mark.parametrize("ending, status", ENDINGS)
def test_the_end_of_a_process_with_threads_left(run_py, tmp_path, in_flight, forked, ending, status):
    """Other threads run at every end (numpy's pool at least): the exit runs as
    usual, other libraries' C exit handlers and buffered C streams included,
    unless a thread is inside one of our native calls; then the process ends
    before those handlers, its C streams flushed. Either way it keeps the
    script's status and all it wrote. A child forked while a thread of the
    parent is inside a call has no such thread: its exit runs as usual."""
    path = tmp_path / "c-stream.txt"
    code = C_LIBRARY_EXIT.format(path=str(path), in_flight=SAVE_IN_FLIGHT if in_flight else "",
                                 forked=FORKED if forked else "", ending=ending)
    out = run_py(code, timeout=120)
    assert out.returncode == status, out.stderr[-3000:]
    assert out.stdout.startswith("written" * 1000)
    assert "on stderr" in out.stderr
    assert path.read_bytes() == b"kept in the C stream's buffer"
    # the C library's exit handlers run only when no call of ours is in flight
    assert ("the C exit handler ran" in out.stdout) is (forked or not in_flight)


@pytest.mark.threaded
def test_a_record_logged_once_the_interpreter_has_finished(start_py):
    """Its thread neither crashes the exit nor holds it: the error it handled is
    let go without the interpreter, and the thread waits for the process to end."""
    if _syscall(os.getpid(), threading.get_native_id()) is None:
        pytest.skip("the system calls threads wait in are not shown here (/proc/<pid>/task/<tid>/syscall)")
    r, w = os.pipe()
    os.set_blocking(r, False)
    proc = start_py(LATE_RECORD.format(fd=w), pass_fds=(w,))
    os.close(w)
    try:
        line = proc.stdout.readline().split()
        assert line[:1] == [b"writing"], proc.stderr.read()
        tid = int(line[1])
        # the interpreter has finished: the main thread waits in the exit, reading its input
        _until("the slow exit",
               lambda: proc.poll() is not None or (_syscall(proc.pid, proc.pid) or [])[:2] == ["0", "0x0"])

        def settled():
            try:
                os.read(r, 1 << 20)
            except BlockingIOError:
                pass
            call = _syscall(proc.pid, tid)
            return proc.poll() is not None or call is None or call[0] == "34"  # gone, or waiting in pause()

        _until("the logging thread to settle", settled)
        proc.stdin.close()
        assert proc.wait(60) == 0, proc.stderr.read().decode()[-3000:]
    finally:
        os.close(r)


# --- the one way to leave and retake the GIL ----------------------------------------

SRC = Path(__file__).resolve().parents[2] / "src"
GIL_HELPER = {SRC / "common" / "gil.hpp", SRC / "common" / "gil.cpp"}
SOURCE_SUFFIXES = {".cpp", ".cc", ".cxx", ".c", ".hpp", ".hh", ".h", ".inl", ".ipp", ".inc"}
# Ways around gil.hpp's without_gil and with_gil and its routed calls:
# pybind11's guards, the interpreter's own calls and macros, the function
# form of a reference drop, and a routed name parenthesised or undefined.
ROUTED = r"Py_X?DECREF|PyEval_RestoreThread|PyEval_AcquireThread|PyGILState_Ensure|PyGILState_Release"
AROUND = re.compile(r"gil_scoped_release|gil_scoped_acquire|Py_BEGIN_ALLOW_THREADS|Py_END_ALLOW_THREADS|"
                    r"Py_BLOCK_THREADS|Py_UNBLOCK_THREADS|PyEval_SaveThread|PyEval_RestoreThread|"
                    r"PyEval_AcquireThread|PyEval_ReleaseThread|PyGILState_Ensure|PyGILState_Release|"
                    r"PyEval_AcquireLock|PyEval_ReleaseLock|PyThreadState_Swap|\bPy_DecRef\b|"
                    rf"\(\s*(?:{ROUTED})\s*\)|#\s*undef\s+(?:{ROUTED}|PYBIND11_\w+)\b")
CATCH_ALL = re.compile(r"catch\s*\(\s*\.\.\.\s*\)")
# The handler a catch-all must come right after, in the same try.
FORCED_UNWIND = r"catch\s*\(\s*(?:const\s+)?abi::__forced_unwind\s*&\s*\w*\s*\)"
RETHROWN = re.compile(FORCED_UNWIND + r"\s*\{\s*throw\s*;\s*\}")
NOEXCEPT = re.compile(r"\bnoexcept\b")
# A destructor's body, and what in it touches Python.
DESTRUCTOR = re.compile(r"~\s*(\w+)\s*\(\s*\)\s*(?:override\s*)?\{")
PYTHON_CALL = re.compile(r"\bPy[A-Z]\w*\s*\(|\.attr\s*\(|\bpy::")
# What a comment stripper steps over: raw strings, strings and characters (a
# "//" or "/*" inside one starts no comment; a digit separator starts no
# character), and the comments themselves.
TOKEN = re.compile(r'R"(?P<d>[^()\\\s]{0,16})\((?:.|\n)*?\)(?P=d)"|"(?:\\.|[^"\\\n])*"|'
                   r"(?<!\w)'(?:\\.|[^'\\\n])*'|//[^\n]*|/\*(?:.|\n)*?\*/")


def _sources():
    return sorted(p for p in SRC.rglob("*") if p.suffix in SOURCE_SUFFIXES and p.is_file())


def _text(path: Path) -> str:
    """A source without its comments, every line in its place."""
    return TOKEN.sub(lambda m: "\n" * m.group(0).count("\n") if m.group(0)[0] == "/" else m.group(0),
                     path.read_text())


def _code(path: Path) -> list[str]:
    return _text(path).splitlines()


def _line(text: str, pos: int) -> int:
    return text.count("\n", 0, pos) + 1


def test_every_release_of_the_gil_takes_the_one_helper():
    found = [f"{p.relative_to(SRC)}:{i}: {line.strip()}"
             for p in _sources() if p not in GIL_HELPER
             for i, line in enumerate(_code(p), 1) if AROUND.search(line)]
    assert not found, ("the GIL is left or taken back, or a reference dropped, around gil.hpp's helpers:\n"
                       + "\n".join(found))


def test_no_catch_all_swallows_the_end_of_a_thread_and_nothing_is_noexcept():
    found = []
    for p in _sources():
        text = _text(p)
        after_rethrow = {m.end() for m in re.finditer(RETHROWN.pattern + r"\s*", text)}
        for m in CATCH_ALL.finditer(text):
            if m.start() not in after_rethrow:
                found.append(f"{p.relative_to(SRC)}:{_line(text, m.start())}: catch (...) not right after "
                             "catch (abi::__forced_unwind&) { throw; }")
        if p in GIL_HELPER:
            continue  # where a thread's end is turned into a wait for the process's
        rethrown = {m.start() for m in RETHROWN.finditer(text)}
        for m in re.finditer(FORCED_UNWIND, text):
            if m.start() not in rethrown:
                found.append(f"{p.relative_to(SRC)}:{_line(text, m.start())}: abi::__forced_unwind not rethrown")
        for m in NOEXCEPT.finditer(text):
            found.append(f"{p.relative_to(SRC)}:{_line(text, m.start())}: noexcept")
    assert not found, "\n".join(found)


def test_destructors_touch_python_only_through_the_cleanup_helper():
    """A destructor runs while a thread the interpreter ends is unwound: what it
    does with Python goes through tc::cleanup_python (or waits on
    tc::python_cut_off); dropping references is routed anyway."""
    found = []
    for p in _sources():
        if p in GIL_HELPER:
            continue
        text = _text(p)
        for m in DESTRUCTOR.finditer(text):
            end, depth = m.end(), 1
            while depth:
                depth += {"{": 1, "}": -1}.get(text[end], 0)
                end += 1
            body = text[m.end():end]
            if PYTHON_CALL.search(body) and not re.search(r"\b(?:cleanup_python|python_cut_off)\b", body):
                found.append(f"{p.relative_to(SRC)}:{_line(text, m.start())}: ~{m.group(1)}")
    assert not found, "destructors that touch Python unguarded:\n" + "\n".join(found)


def test_every_source_reads_python_through_the_gil_header():
    """pybind11's and the interpreter's headers come only through gil.hpp, which
    routes their GIL and reference calls (it refuses to come after them)."""
    direct = re.compile(r'#\s*include\s*[<"](Python\.h|pybind11/pybind11\.h|pybind11/conduit/[^>"]+)[>"]')
    found = [f"{p.relative_to(SRC)}:{i}" for p in _sources() if p not in GIL_HELPER
             for i, line in enumerate(_code(p), 1) if direct.search(line)]
    assert not found, found


# --- objects of ours alive at the interpreter's end --------------------------------------------

# Every class of the package with a finalizer of its own and every native holder
# whose destructor runs when Python drops it, with how a script makes one: the
# imports (which the script without the object makes too) and the making,
# which leaves the object in `kept`. A holder that is made and dropped inside
# one call names why no caller can keep it instead.
SECRETS_IN_USE = """
import datetime
import boto3.session
from botocore.credentials import RefreshableCredentials
from tarvenacore import skyatlas
""", """
def fetch():
    later = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=2)
    return {"access_key": "AKIAKEPTALIVE", "secret_key": "kept-secret-value", "token": "kept-token-value",
            "expiry_time": later.isoformat()}
made = []
def get_credentials(session):
    due = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(minutes=1)
    made.append(RefreshableCredentials.create_from_metadata(
        metadata=dict(fetch(), expiry_time=due.isoformat()), refresh_using=fetch, method="kept"))
    return made[-1]
boto3.session.Session.get_credentials = get_credentials
os.makedirs(os.path.expanduser("~/.aws"), exist_ok=True)
with open(os.path.expanduser("~/.aws/config"), "w") as f:
    f.write("[profile kept]\\nregion = us-east-1\\n")
assert skyatlas.AWSCloudAuth(aws_profile="kept").aws_access_key_id == "AKIAKEPTALIVE"
kept = made[0]  # renewed on the road: it holds the secrets in use
assert kept._refresh_using.args[1]["in_use"]
"""

KEPT_ALIVE = {
    "class tarvenacore.taskwarden.Process": ("from tarvenacore import taskwarden", """
class Node:
    name = "n"
kept = taskwarden.Process(Node(), None)
"""),
    "class tarvenacore.burrowkit.TCPTunnel": ("from tarvenacore import burrowkit", """
kept = burrowkit.TCPTunnel("jupyter", "i-1", "127.0.0.1", "/nonexistent/key.pem", 8888, 18888)
"""),
    # a built function's record
    "holder src/common/function.cpp": ("from tarvenacore import basekinds", """
kept = basekinds.OPResult.__init__
"""),
    "holder src/dataprep/tablecraft2/formulafn.cpp": ("from tarvenacore import tablecraft2", """
kept = tablecraft2.TableCraftC2.trv_sin
"""),
    "holder src/services/servingline/form.cpp": ("from tarvenacore import servingline", """
kept = servingline._StreamedForm([("a", b"x")])
"""),
    "holder src/common/cloudcalls.cpp": SECRETS_IN_USE,
    "holder src/common/csvrow.cpp": "the writer of one frame's CSV text: made and dropped inside the call that "
                                    "writes it, which hands it to pandas alone",
    "holder src/user/sheetdesk/coltypes.cpp": "the Decimal converter of one open: made and dropped inside the call "
                                              "that reads the part, which hands it to pandas' reader alone",
}

# The object as a global of the script, or reachable only through a cycle
# that the interpreter's last collection breaks (a function whose globals hold
# it, kept by a logger, as a user's handler would be).
HOLDS = {
    "plain": "",
    "in a cycle": """
def holder():
    return holder
holder.kept = kept
logging.getLogger("kept").holder = holder
del kept
""",
}

LIVE_AT_EXIT = """
import logging, os, sys
{imports}
{make}
{hold}
print("end", flush=True)
# the script's end comes last, at one line whatever came before
{ending}
"""


def _finalizer_classes():
    """The package's classes with a finalizer of their own, from every module."""
    import importlib
    import pkgutil

    import tarvenacore
    found = set()
    for info in pkgutil.iter_modules(tarvenacore.__path__):
        mod = importlib.import_module(f"tarvenacore.{info.name}")
        for value in vars(mod).values():
            if isinstance(value, type) and value.__module__ == mod.__name__ and "__del__" in vars(value):
                found.add(f"class {value.__module__}.{value.__qualname__}")
    return found


# A native holder with a destructor: a capsule given one, or a type of our own
# with a deallocation or finalization slot.
HOLDER = re.compile(r"py::capsule\s*(?:\w+\s*)?\([^;]*?\[\]\s*\(\s*void\s*\*|Py_tp_dealloc|Py_tp_finalize|\btp_finalize\b")


def test_every_finalizer_and_holder_of_ours_has_a_row():
    holders = {f"holder src/{p.relative_to(SRC)}" for p in _sources() if HOLDER.search(_text(p))}
    assert _finalizer_classes() | holders == set(KEPT_ALIVE)


def _normalised(text: str) -> str:
    return re.sub(r'File "<string>", line \d+', 'File "<string>", line N', text)


@pytest.mark.parametrize("ending, status", ENDINGS)
@pytest.mark.parametrize("hold", HOLDS)
@pytest.mark.parametrize("kept", [k for k, v in KEPT_ALIVE.items() if not isinstance(v, str)])
def test_an_object_of_ours_alive_at_the_end_changes_nothing(run_py, kept, hold, ending, status):
    """A finalizer or holder of ours that runs while the interpreter finalizes
    (its modules, logging and threads gone or going) looks nothing up and
    logs nothing: the script ends with the status and output it has without
    the object."""
    imports, make = KEPT_ALIVE[kept]
    alive = run_py(LIVE_AT_EXIT.format(imports=imports, make=make, hold=HOLDS[hold], ending=ending))
    without = run_py(LIVE_AT_EXIT.format(imports=imports, make="", hold="", ending=ending))
    assert without.returncode == status, without.stderr[-3000:]
    assert (alive.returncode, alive.stdout, _normalised(alive.stderr)) == (
        status, without.stdout, _normalised(without.stderr))


def test_a_module_looked_up_once_no_module_is_left_is_refused(run_py):
    """A user's finalizer that calls the package in the interpreter's last
    collection gets an error to handle, never an abort of the process."""
    out = run_py("""
        import logging, os
        from tarvenacore import journaldesk

        class Late:
            # what it uses is bound now: the script's names are gone by then
            def __del__(self, write=os.write, get_logger=journaldesk.get_logger, channel=journaldesk.Log.SDK,
                        refused=RuntimeError, text=str):
                try:
                    get_logger(channel)
                    write(1, b"looked up")
                except refused as e:
                    write(1, text(e).encode())

        def holder():
            return holder
        holder.kept = Late()
        logging.getLogger("kept").holder = holder
    """)
    assert out.returncode == 0, out.stderr[-3000:]
    assert "looked up while the interpreter finalizes: no module is left" in out.stdout
