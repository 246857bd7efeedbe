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


# --- the one way to leave and retake the GIL ----------------------------------------

SRC = Path(__file__).resolve().parents[2] / "src"
GIL_HELPER = {SRC / "common" / "gil.hpp", SRC / "common" / "gil.cpp"}
# Ways around gil.hpp's without_gil and with_gil: pybind11's guards and the
# interpreter's own calls and macros.
AROUND = re.compile(r"gil_scoped_release|gil_scoped_acquire|Py_BEGIN_ALLOW_THREADS|Py_END_ALLOW_THREADS|"
                    r"Py_BLOCK_THREADS|Py_UNBLOCK_THREADS|PyEval_SaveThread|PyEval_RestoreThread|"
                    r"PyEval_AcquireThread|PyEval_ReleaseThread|PyGILState_Ensure|PyGILState_Release")
CATCH_ALL = re.compile(r"catch\s*\(\s*\.\.\.\s*\)")
NOEXCEPT = re.compile(r"\bnoexcept\b")


def _sources():
    return sorted(p for p in SRC.rglob("*") if p.suffix in (".cpp", ".hpp", ".h", ".cc"))


def _code(path: Path) -> list[str]:
    """The lines of a source without its comments."""
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), path.read_text(), flags=re.S)
    return [line.split("//", 1)[0] for line in text.splitlines()]


def test_every_release_of_the_gil_takes_the_one_helper():
    found = [f"{p.relative_to(SRC)}:{i}: {line.strip()}"
             for p in _sources() if p not in GIL_HELPER
             for i, line in enumerate(_code(p), 1) if AROUND.search(line)]
    assert not found, "the GIL is left or taken back around tc::without_gil / tc::with_gil:\n" + "\n".join(found)


def test_no_catch_all_swallows_the_end_of_a_thread_and_nothing_is_noexcept():
    found = []
    for p in _sources():
        lines = _code(p)
        for i, line in enumerate(lines):
            if CATCH_ALL.search(line) and not any("__forced_unwind" in lines[k] for k in range(max(0, i - 3), i)):
                found.append(f"{p.relative_to(SRC)}:{i + 1}: catch (...) without abi::__forced_unwind before it")
            if NOEXCEPT.search(line) and p not in GIL_HELPER:
                found.append(f"{p.relative_to(SRC)}:{i + 1}: noexcept")
    assert not found, "\n".join(found)


def test_every_source_reads_python_through_the_gil_header():
    """pybind11's and the interpreter's headers come only through gil.hpp, which
    routes their GIL and reference calls (it refuses to come after them)."""
    direct = re.compile(r'#\s*include\s*[<"](Python\.h|pybind11/pybind11\.h|pybind11/conduit/[^>"]+)[>"]')
    found = [f"{p.relative_to(SRC)}:{i}" for p in _sources() if p not in GIL_HELPER
             for i, line in enumerate(_code(p), 1) if direct.search(line)]
    assert not found, found
