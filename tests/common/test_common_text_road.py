"""A text's characters are read by one road (tc::chars in src/common/text.hpp),
which never reads a text that is not ready as empty.

On Python 3.11 a str made through the old wide-character API (an extension
still using PyUnicode_FromUnicode / PyUnicode_AsUnicode) is not ready: its
kind, data and length read as nothing until the host converts it. Such a text
in a user's frame or argument goes through the roads users take (a text
formula, a filter, a worksheet saved and reopened, a secret given to the
scrubber, a path given to the file road) and gives what a ready copy of the
same text gives; a ready text gives what it gave. And no native module reads a
text's storage any other way."""
import ctypes
import logging
import re
import warnings
from pathlib import Path

import pandas as pd
import pytest

import tarvenacore
from tarvenacore.api_base import LocalFileConnConf
from tarvenacore.basekinds import _expand_home
from tarvenacore.journaldesk import _scrub_record
from tarvenacore.sheetdesk import WorksheetManager
from tarvenacore.steps import Step, StepParam, StepType
from tarvenacore.tablecraft import TableCraftC

ROOT = Path(__file__).resolve().parents[2]
HAS_LEGACY_API = hasattr(ctypes.pythonapi, "PyUnicode_FromUnicode") and hasattr(ctypes.pythonapi, "PyUnicode_AsUnicode")
legacy = pytest.mark.skipif(not HAS_LEGACY_API, reason="this Python has no wide-character text API")

# one text of each storage width: ASCII, one byte, two bytes, four bytes
TEXTS = ["abc bob", "straße b", "ΣΑΣ bΟΔΟΣ", "😀 b smile"]


def is_ready(s):
    # the `ready` bit of the text's state (3.11 layout: after the object head, the length and the hash)
    state = ctypes.c_uint32.from_address(id(s) + 2 * ctypes.sizeof(ctypes.c_void_p) + 2 * ctypes.sizeof(ctypes.c_ssize_t))
    return bool(state.value >> 7 & 1)


def unready(text):
    """`text` as a new str made through the wide-character API, not yet ready."""
    api = ctypes.pythonapi
    api.PyUnicode_FromUnicode.restype = ctypes.py_object
    api.PyUnicode_FromUnicode.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t]
    api.PyUnicode_AsUnicode.restype = ctypes.POINTER(ctypes.c_wchar)
    api.PyUnicode_AsUnicode.argtypes = [ctypes.py_object]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        s = api.PyUnicode_FromUnicode(None, len(text))
    chars = api.PyUnicode_AsUnicode(s)
    for i, c in enumerate(text):
        chars[i] = c
    assert not is_ready(s)
    return s


@legacy
def test_an_unready_text_is_made_as_the_roads_meet_it():
    s = unready("straße")
    assert not is_ready(s)
    assert s == "straße" and is_ready(s)  # the host's own comparison converts it


def texts(make, rows):
    # the four texts, then ready texts of their own, `rows` in all
    values = [make(t) for t in TEXTS]
    values += [f"{TEXTS[i % 4]} {i}" for i in range(rows - len(values))]
    return values


def formula_step(text):
    return Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "r", StepParam.FORMULA_EXPRESSION: text})


FORMULAS = ["UPPER(col[s])", "LEN(col[s])", "CONCAT(col[s], '!')", "FIND('b', col[s])",
            "REPLACE2(col[s], '[aeiouΣ]', '_')", "CONTAINS(col[s], 'b+o')", "TRIM(col[s])", "LEFT(col[s], 3)"]


@legacy
@pytest.mark.parametrize("rows", [4, 40_000])  # one row at a time, and a column the helper threads share
@pytest.mark.parametrize("formula", FORMULAS)
def test_a_text_formula_reads_an_unready_text_as_its_ready_copy(formula, rows):
    made = pd.DataFrame({"s": pd.Series(texts(unready, rows), dtype=object)})
    assert not any(is_ready(made["s"][i]) for i in range(4))
    ready = pd.DataFrame({"s": pd.Series(texts(str, rows), dtype=object)})
    expected = TableCraftC._step_run_formula(ready, formula_step(formula))
    assert list(expected["r"][:4]) != [None] * 4
    pd.testing.assert_frame_equal(TableCraftC._step_run_formula(made, formula_step(formula)), expected)


@legacy
@pytest.mark.parametrize("rows", [4, 40_000])
@pytest.mark.parametrize("condition", ["col[s] == 'straße b'", "col[s] > 'b'", "col[s] != 'abc bob'"])
def test_a_filter_compares_an_unready_text_as_its_ready_copy(condition, rows):
    step = Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: condition})
    made = pd.DataFrame({"s": pd.Series(texts(unready, rows), dtype=object)})
    ready = pd.DataFrame({"s": pd.Series(texts(str, rows), dtype=object)})
    expected = TableCraftC._step_run_filter(ready, step)
    pd.testing.assert_frame_equal(TableCraftC._step_run_filter(made, step), expected)


@legacy
@pytest.mark.parametrize("make", [unready, str], ids=["unready", "ready"])
def test_a_saved_worksheet_reopens_with_the_texts_it_was_given(tmp_path, make):
    frame = pd.DataFrame({make("näme"): pd.Series([make(t) for t in TEXTS] + ["", None], dtype=object)})
    m = WorksheetManager()
    m.load_df(frame)
    path = str(tmp_path / "w.trv")
    assert m.save_sheetkit_to_local_path(path).success
    opened = WorksheetManager()
    assert opened.load_sheetkit(LocalFileConnConf(file_path=path)).success
    pd.testing.assert_frame_equal(opened.sheetkit.df,
                                  pd.DataFrame({"näme": pd.Series(TEXTS + ["", float("nan")], dtype=object)}))


@legacy
@pytest.mark.parametrize("secret", ["s3cr3t-Tok", "pässwört", "κλειδί-7", "🔑key"])
@pytest.mark.parametrize("make", [unready, str], ids=["unready", "ready"])
def test_a_secret_given_to_the_scrubber_is_scrubbed_as_its_ready_copy(monkeypatch, make, secret):
    monkeypatch.setattr(tarvenacore, "_secrets_in_use", [make(secret)], raising=False)
    record = logging.LogRecord("t", logging.ERROR, __file__, 1, f"the reply said {secret}!", None, None)
    _scrub_record(record)
    assert record.getMessage() == "the reply said ***!"


@legacy
@pytest.mark.parametrize("path", ["~", "~/data/x.csv", "~/ünï/😀.csv", "plain/x.csv"])
@pytest.mark.parametrize("make", [unready, str], ids=["unready", "ready"])
def test_a_path_given_to_the_file_road_is_read_as_its_ready_copy(make, path):
    home = str(Path.home())
    assert _expand_home(make(path)) == (home + path[1:] if path.startswith("~") else path)


# ---- no module reads a text's storage outside the road ----------------------------

ROAD = {"src/common/text.hpp", "src/common/text.cpp"}
# the host's macros that read a text object's storage or state (those that take a kind and data,
# PyUnicode_READ and PyUnicode_WRITE, read what the road gave)
STORAGE = re.compile(r"\bPyUnicode_(?:DATA|KIND|GET_LENGTH|[124]BYTE_DATA|READ_CHAR|IS_ASCII|IS_COMPACT(?:_ASCII)?"
                     r"|MAX_CHAR_VALUE|READY|IS_READY|GET_SIZE|GET_DATA_SIZE|AS_UNICODE|AS_DATA|WSTR_LENGTH|UTF8"
                     r"(?:_LENGTH)?|CHECK_INTERNED)\b|\b_PyUnicode_(?:DATA_ANY|LENGTH|STATE|UTF8)\b"
                     r"|\bPy(?:ASCII|CompactUnicode|Unicode)Object\b")  # (and the text's structures themselves)
# tc::new_chars fills a text its caller has just made itself: that text is named by an assignment from
# PyUnicode_New a few lines above
OWN = re.compile(r"\bnew_chars\((\w+)\)")
OWN_LINES = 40


def storage_reads(text):
    return [text.count("\n", 0, m.start()) + 1 for m in STORAGE.finditer(text)]


def own_texts_not_made_here(text):
    lines = text.splitlines()
    found = []
    for m in OWN.finditer(text):
        line = text.count("\n", 0, m.start())
        above = "\n".join(lines[max(0, line - OWN_LINES):line + 1])
        if not re.search(rf"\b{m.group(1)}\s*=\s*PyUnicode_New\(", above):
            found.append(line + 1)
    return found


def test_no_module_reads_a_texts_storage_outside_the_road():
    around = []
    for path in sorted((ROOT / "src").rglob("*.[ch]pp")):
        rel = str(path.relative_to(ROOT))
        if rel in ROAD:
            continue
        source = path.read_text()
        around += [f"{rel}:{n}: reads a text's storage" for n in storage_reads(source)]
        around += [f"{rel}:{n}: new_chars of a text not made here" for n in own_texts_not_made_here(source)]
    assert around == []


@pytest.mark.parametrize("source, reads, foreign", [
    ("n = PyUnicode_GET_LENGTH(s);", [1], []),
    ("switch (PyUnicode_KIND(s)) {\n case 1: f(PyUnicode_1BYTE_DATA(s));", [1, 2], []),
    ("if (PyUnicode_IS_ASCII(s) && PyUnicode_READ_CHAR(s, 0) == '~')", [1, 1], []),
    ("m = PyUnicode_MAX_CHAR_VALUE(p); if (PyUnicode_READY(p) < 0) throw;", [1, 1], []),
    ("n = reinterpret_cast<PyASCIIObject*>(s)->length;", [1], []),
    ("n = tc::chars(s).length; c = PyUnicode_READ(kind, data, i); PyUnicode_WRITE(k, d, i, c);", [], []),
    ("PyObject* r = PyUnicode_New(k, 127);\nauto* o = tc::new_chars(r).ucs1();", [], []),
    ("auto* o = tc::new_chars(s).ucs1();", [], [1]),
])
def test_the_walk_finds_a_read_around_the_road(source, reads, foreign):
    assert storage_reads(source) == reads
    assert own_texts_not_made_here(source) == foreign
