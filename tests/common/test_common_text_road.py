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
import logging
import re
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
from tarvenacore.tablecraft2 import TableCraftC2
from widetext import HAS_WIDE_API, is_ready, unready

ROOT = Path(__file__).resolve().parents[2]
legacy = pytest.mark.skipif(not HAS_WIDE_API, reason="this Python has no wide-character text API")

# one text of each storage width: ASCII, one byte, two bytes, four bytes
TEXTS = ["abc bob", "straße b", "ΣΑΣ bΟΔΟΣ", "😀 b smile"]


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


# one row at a time, and a column the helper threads share
ROWS = [4, pytest.param(40_000, marks=pytest.mark.threaded)]


@legacy
@pytest.mark.parametrize("rows", ROWS)
@pytest.mark.parametrize("formula", FORMULAS)
def test_a_text_formula_reads_an_unready_text_as_its_ready_copy(formula, rows):
    made = pd.DataFrame({"s": pd.Series(texts(unready, rows), dtype=object)})
    assert not any(is_ready(made["s"][i]) for i in range(4))
    ready = pd.DataFrame({"s": pd.Series(texts(str, rows), dtype=object)})
    expected = TableCraftC._step_run_formula(ready, formula_step(formula))
    assert list(expected["r"][:4]) != [None] * 4
    pd.testing.assert_frame_equal(TableCraftC._step_run_formula(made, formula_step(formula)), expected)


@legacy
@pytest.mark.parametrize("rows", ROWS)
@pytest.mark.parametrize("condition", ["col[s] == 'straße b'", "col[s] > 'b'", "col[s] != 'abc bob'"])
def test_a_filter_compares_an_unready_text_as_its_ready_copy(condition, rows):
    step = Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: condition})
    made = pd.DataFrame({"s": pd.Series(texts(unready, rows), dtype=object)})
    ready = pd.DataFrame({"s": pd.Series(texts(str, rows), dtype=object)})
    expected = TableCraftC._step_run_filter(ready, step)
    pd.testing.assert_frame_equal(TableCraftC._step_run_filter(made, step), expected)


COL = object()  # where the column goes among a form's arguments (first when absent)
# vectorised forms, with text arguments of their own (a pattern, a fill, a replacement)
FAST_FORMS = [("trv_upper_fast", ()), ("trv_casefold_fast", ()), ("trv_len_fast", ()), ("trv_trim_fast", ()),
              ("trv_pad_fast", (14, "both", "é")), ("trv_rjust_fast", (14, "😀")), ("trv_zfill_fast", (12,)),
              ("trv_slice_repl_fast", (1, 3, "Σ")), ("trv_find_fast", ("b", COL)), ("trv_startswith_fast", ("ΣΑ",)),
              ("trv_contains_fast", ("b+o|Σ$",)), ("trv_countt_fast", ("[bΟ]",)),
              ("trv_replace2_fast", (r"(\w)(\w)", r"\2\1")), ("trv_substitute2_fast", ("b", "ß")),
              ("trv_rept_fast", (2,))]


def fast(form, col, extra, make):
    args = [make(a) if isinstance(a, str) else a for a in extra]
    args = [col if a is COL else a for a in args] if COL in extra else [col, *args]
    return getattr(TableCraftC2, form)("PANDAS", len(col), *args)


@legacy
@pytest.mark.parametrize("rows", ROWS)
@pytest.mark.parametrize("form, extra", FAST_FORMS)
def test_a_column_mixing_ready_and_unready_equal_texts_gives_one_result_for_each(form, extra, rows):
    # equal texts one ready and one not, one unready object repeated, each storage width, missing rows
    repeated = {t: unready(t) for t in TEXTS}
    def make(i):
        t = TEXTS[i % 4]
        return None if i % 13 == 12 else unready(t) if i % 3 == 0 else repeated[t] if i % 3 == 1 else t
    made = pd.Series([make(i) for i in range(rows)], dtype=object, name="s")
    ready = pd.Series([None if i % 13 == 12 else TEXTS[i % 4] for i in range(rows)], dtype=object, name="s")
    expected = fast(form, ready, extra, str)
    pd.testing.assert_series_equal(fast(form, made, extra, unready), expected)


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
                     r"(?:_LENGTH)?|CHECK_INTERNED)\b|\b_PyUnicode_(?:DATA_ANY|(?:NON)?COMPACT_DATA|LENGTH|STATE|UTF8)\b"
                     r"|\b_PyUnicode_(?:EQ|FastCopyCharacters|FastFill)\b"  # (the host's calls that take a text as ready)
                     r"|\b_?PyUnicode_\s*##"  # (a host name pasted together in a macro)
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


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ON_ROAD = re.compile(r"\btc::(?:chars|new_chars|text_ready|make_ready|Chars)\b")


def includes(path, sources, seen):
    """`path` and every source file it includes, directly or through others (as the compiler finds them)."""
    if path in seen:
        return seen
    seen.add(path)
    for name in INCLUDE.findall(sources[path]):
        for folder in (path.parent, ROOT / "src" / "common"):
            if (folder / name).resolve() in sources:
                includes((folder / name).resolve(), sources, seen)
                break
    return seen


def test_every_source_on_the_road_includes_it():
    # (a unity unit or a precompiled header can hide a missing include until the sources are grouped otherwise,
    # as a sanitizer build groups them)
    sources = {p.resolve(): p.read_text() for p in (ROOT / "src").rglob("*.[ch]pp")}
    road = (ROOT / "src" / "common" / "text.hpp").resolve()
    missing = [str(p.relative_to(ROOT)) for p, text in sorted(sources.items())
               if p != road and ON_ROAD.search(text) and road not in includes(p, sources, set())]
    assert missing == []


@pytest.mark.parametrize("source, reads, foreign", [
    ("n = PyUnicode_GET_LENGTH(s);", [1], []),
    ("switch (PyUnicode_KIND(s)) {\n case 1: f(PyUnicode_1BYTE_DATA(s));", [1, 2], []),
    ("if (PyUnicode_IS_ASCII(s) && PyUnicode_READ_CHAR(s, 0) == '~')", [1, 1], []),
    ("m = PyUnicode_MAX_CHAR_VALUE(p); if (PyUnicode_READY(p) < 0) throw;", [1, 1], []),
    ("n = reinterpret_cast<PyASCIIObject*>(s)->length;", [1], []),
    ("auto* d = _PyUnicode_COMPACT_DATA(s); same = _PyUnicode_EQ(a, b);", [1, 1], []),
    ("#define WIDE(n, s) PyUnicode_##n##BYTE_DATA(s)", [1], []),
    ("n = tc::chars(s).length; c = PyUnicode_READ(kind, data, i); PyUnicode_WRITE(k, d, i, c);", [], []),
    ("PyObject* r = PyUnicode_New(k, 127);\nauto* o = tc::new_chars(r).ucs1();", [], []),
    ("auto* o = tc::new_chars(s).ucs1();", [], [1]),
])
def test_the_walk_finds_a_read_around_the_road(source, reads, foreign):
    assert storage_reads(source) == reads
    assert own_texts_not_made_here(source) == foreign
