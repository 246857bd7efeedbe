"""Regular expressions of CONTAINS, COUNTT, REPLACE2 and SUBSTITUTE2 in bounded
time: which patterns run on the linear-time engine, results equal to the host's
`re` on both engines (and in the child interpreter that bounds the host's `re`
off the main thread), and catastrophic patterns on the main thread, on a
thread of ours and under Dask's threaded scheduler."""
from __future__ import annotations

import random
import re
import sys

import numpy as np
import pandas as pd
import pytest
from threadrun import on_thread
from workcost import processor_time

import tarvenacore.tablecraft2 as library
from tarvenacore.tablecraft2 import TableCraftC2 as T


@pytest.mark.parametrize("pattern, linear", [
    (r"\d+\s\w*", True), (r"[^\W\d]+", True), ("a|b$", False), ("(a|b)$", True), ("(?m)a$", True),
    (r"(?s).\Z", True), ("a*?b|", True), ("x{1000}", True), ("x{1001}", False), ("(a+)+$", True),
    (r"\bfoo\b", False), (r"(?a)\bfoo\b", True), ("(?i)abc", False), ("a(?i:b)", False), (r"(\w)\1", False),
    ("a(?=b)", False), ("(?<!a)b", False), ("(?>a+)b", False), ("a++", False), ("(a*)*", False),
    ("(a|)+", False), ("(a)?(?(1)b|c)", False),
    # programs RE2 would take long to build: a Unicode class written out a thousand times
    (r"\d{100}", True), (r"\w{999}q0", False), (r"(\w+\s?){990}", False), (r"[^\W\d]{500}", False),
])
def test_which_patterns_run_in_linear_time(pattern, linear):
    assert library._regex_linear(pattern) is linear


PATTERNS = [
    r"\d+", r"\w+", r"\s", r"\W\D", r"[^a\d]", ".", r"(?s).", r"(?a)\w+", r"(?a)\bfo+\b", r"\bfo+\b",
    "a*", "", "|a", "a*?", "a??b", "x*|a", "$", "a$", r"\n$", "(?m)^a|b$", "(?m)^", r"\Aa|a\Z", "(a)(b)?",
    "(?:(a)|b)+", "(?P<x>a)|(?P<y>b)", "a{2,3}?", r"(?i)é", r"(\w)\1",
    # one character class, alone or with "+": matched on the texts' own code points
    r"[\U0001F600-\U0001F64F]+", r"[^\x00-\x7f]+", r"\S+", r"[\s\d]", r"\.", r"(?a)\s+", "[a-cé]+", r"[^\n]",
    r"(?s)[^a]+", r"[\ud800-\udfff]",
    # word boundaries: RE2's (ASCII) on ASCII texts, the host's on the others
    r"\bz", r"\B\w", r"\b\d+\b",
    # \B holds nowhere in the empty text, and never between the bytes of one character
    r"\B", r"(?a)\B", r"(?a)\B|x", r"(?a)a*\B", r"(?a)\b",
]
TEXTS = ["", "a", "aa\n", "abab", "foo fooo_", "٣٤5 x", "x\ny\n", "ｆｏｏ_١", "aé b\U0001F600É", "\u2003 \t\xa0",
         "baa", "aa\n\n", "\ud800a", "1.5 \U0001F64F\U0001F650x\u3000", "ÿé.\x85",
         "ab é\U0001F600 \u2003.9" * 150, "z zz az_z 9 a9 9_", "éz zé ٣z z٣", "\ufdd0a\ufffe\uffff\U0010ffff日b"]
TEMPLATES = [r"<\g<0>>", r"[\1|\g<1>]\n", "-"]


def template_for(pattern):
    groups = re.compile(pattern).groups
    return [t for t in TEMPLATES if groups or "1" not in t]


def expected(pattern, texts):
    return ([re.search(pattern, t) is not None for t in texts], [len(re.findall(pattern, t)) for t in texts],
            {tpl: [re.sub(pattern, tpl, t) for t in texts] for tpl in template_for(pattern)},
            [re.sub(pattern, "#", t, count=2) for t in texts])


def per_row(pattern, texts):
    return ([T.trv_contains(t, pattern) for t in texts], [T.trv_countt(t, pattern) for t in texts],
            {tpl: [T.trv_replace2(t, pattern, tpl) for t in texts] for tpl in template_for(pattern)},
            [T.trv_replace2(t, pattern, "#", 2) for t in texts])


def vectorised(pattern, texts, dtype):
    col = pd.Series(texts, dtype=dtype)
    n = len(col)
    return (T.trv_contains_fast("PANDAS", n, col, pattern).tolist(),
            T.trv_countt_fast("PANDAS", n, col, pattern).tolist(),
            {tpl: T.trv_substitute2_fast("PANDAS", n, col, pattern, tpl).tolist() for tpl in template_for(pattern)},
            T.trv_replace2_fast("PANDAS", n, col, pattern, "#", 2).tolist())


@pytest.mark.parametrize("linear", [True, False], ids=["re2-where-allowed", "host-re"])
@pytest.mark.parametrize("pattern", PATTERNS)
def test_results_equal_the_host_re(monkeypatch, pattern, linear):
    monkeypatch.setattr(library, "_REGEX_LINEAR", linear)
    want = expected(pattern, TEXTS)
    assert per_row(pattern, TEXTS) == want
    assert vectorised(pattern, TEXTS, object) == want
    assert vectorised(pattern, TEXTS, "string") == want


@pytest.mark.parametrize("pattern", [r"\w+", r"(\w)\1", "(a|aa)+(?=b)", "|a"])
def test_off_the_main_thread_results_are_the_same(monkeypatch, pattern):
    # host-re work of a thread runs in a child interpreter
    monkeypatch.setattr(library, "_REGEX_LINEAR", False)
    want = expected(pattern, TEXTS)
    assert on_thread(lambda: per_row(pattern, TEXTS)) == want
    assert on_thread(lambda: vectorised(pattern, TEXTS, object)) == want


def test_errors_stay_the_host_ones_off_the_main_thread():
    col = pd.Series(["ab"])
    with pytest.raises(re.error, match="invalid group reference"):
        on_thread(lambda: T.trv_replace2_fast("PANDAS", 1, col, "(a)(?=b)", r"\2"))
    with pytest.raises(re.error, match="bad escape"):
        on_thread(lambda: T.trv_replace2_fast("PANDAS", 1, col, "(a)", r"\q"))
    with pytest.raises(re.error):
        on_thread(lambda: T.trv_contains_fast("PANDAS", 1, col, "(?<=a+)b"))


LONG = "a" * 100_000 + "b"


def catastrophic_calls():
    col = pd.Series(["ok", LONG, None] * 10)
    return [
        lambda: T.trv_contains(LONG, "(a+)+$"),
        lambda: T.trv_countt(LONG, "(a|aa)+$"),
        lambda: T.trv_replace2(LONG, "(a+)+$", "x"),
        lambda: T.trv_contains_fast("PANDAS", len(col), col, "(a+)+$"),
        lambda: T.trv_replace2_fast("PANDAS", len(col), col, "(x|a+)+$", r"[\1]"),
    ]


@pytest.mark.parametrize("where", ["main", "thread"])
def test_catastrophic_patterns_run_in_linear_time(where):
    calls = catastrophic_calls()
    with processor_time() as cost:  # the host's `re` would give up at the bound of 5 s instead
        results = [call() if where == "main" else on_thread(call) for call in calls]
    assert cost.seconds < 5
    assert results[:3] == [False, 0, LONG]
    assert results[3].tolist() == [False, False, None] * 10
    assert results[4].tolist()[:2] == ["ok", LONG]


EVIL = "a" * 40 + "b"


@pytest.mark.threaded
@pytest.mark.parametrize("call", [
    lambda: T.trv_contains(EVIL, r"(a+)+\1$"),
    lambda: T.trv_countt_fast("PANDAS", 3, pd.Series(["ok", EVIL, None]), "(a|aa)+(?=c)"),
    lambda: T.trv_replace2_fast("PANDAS", 2, pd.Series(["ok", EVIL], dtype="string"), "(a+)+(?=c)", "x"),
    # categorical columns (kept short: a run without the bound still ends)
    lambda: T.trv_contains_fast("PANDAS", 3, pd.Series(["ok", "a" * 23 + "b", None], dtype="category"), "(a+)+(?=c)"),
    lambda: T.trv_replace2_fast("PANDAS", 2, pd.Series(["a" * 23 + "b"] * 2, dtype="category"), "(a+)+(?=c)", "x"),
])
def test_host_re_is_bounded_on_threads(monkeypatch, call):
    # the work is the child interpreter's: a run without the bound gives a
    # result (the short texts) or runs on for hours (the others), long after
    # this generous deadline
    monkeypatch.setattr(library, "_REGEX_SECONDS", 0.3)
    with pytest.raises(ValueError, match=r"Regular expression '\(a.*' takes too long to match"):
        on_thread(call, timeout=60)
    # the next call gets a fresh child and the right answer (within the usual bound: a busy machine is slow to
    # hand the child its turn)
    monkeypatch.setattr(library, "_REGEX_SECONDS", 5.0)
    assert on_thread(lambda: T.trv_countt("xyyx", r"(\w)\1")) == 1


# The helper process is started without the fork handlers of the libraries
# loaded here: pyarrow's jemalloc pool, once threads have used it, takes every
# lock it holds in its handler, more than ThreadSanitizer can follow (it stops
# the process).
FORKING_ALLOCATOR = """
import threading
import pandas as pd, pyarrow as pa, pyarrow.compute as pc
from tarvenacore.tablecraft2 import TableCraftC2 as T

def work():
    pc.utf8_upper(pa.array([str(i) for i in range(20_000)]))

threads = [threading.Thread(target=work) for _ in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
out = {}
col = pd.Series(["xyyx", "ab", "aa"])
helper = threading.Thread(target=lambda: out.update(r=T.trv_countt_fast("PANDAS", 3, col, r"(\\w)\\1").tolist()))
helper.start()
helper.join()
print(out["r"])
"""


@pytest.mark.threaded
def test_the_helper_process_starts_beside_a_forking_allocator(run_py):
    pa = pytest.importorskip("pyarrow")
    try:
        pa.jemalloc_memory_pool()
    except NotImplementedError:
        pytest.skip("pyarrow built without jemalloc")
    proc = run_py(FORKING_ALLOCATOR, env={"ARROW_DEFAULT_MEMORY_POOL": "jemalloc"}).check()
    assert proc.stdout.split("\n")[0] == "[1, 0, 1]"


def test_dask_threaded_compute(monkeypatch):
    dd = pytest.importorskip("dask.dataframe")
    frame = dd.from_pandas(pd.DataFrame({"t": ["ok", LONG, "xyyx", None]}), npartitions=2)

    def contains(pattern):
        return frame["t"].map_partitions(lambda s: T.trv_contains_fast("PANDAS", len(s), s, pattern),
                                         meta=("t", "object"))

    with processor_time() as cost:
        assert contains("(a+)+$").compute(scheduler="threads").tolist()[:3] == [False, False, False]
        assert contains(r"(\w)\1").compute(scheduler="threads").tolist()[:3] == [False, True, True]
    assert cost.seconds < 5
    monkeypatch.setattr(library, "_REGEX_SECONDS", 0.3)
    evil = dd.from_pandas(pd.DataFrame({"t": [EVIL, "ok"]}), npartitions=1)["t"]
    with pytest.raises(ValueError, match="takes too long to match"):
        evil.map_partitions(lambda s: T.trv_contains_fast("PANDAS", len(s), s, r"(a+)+\1$"),
                            meta=("t", "bool")).compute(scheduler="threads")


@pytest.mark.threaded
@pytest.mark.parametrize("pattern", [r"(?a)\B", r"\w+", r"\b\w", r"(\w)\1"])
def test_categorical_columns_on_threads_equal_the_host_re(pattern):
    texts = ["", "ab", "é b", "aa x", None, "日本", "\ufdd0z"]
    col = pd.Series([texts[i % len(texts)] for i in range(35_000)], dtype="category")
    for fn, op in (("trv_contains_fast", "contains"), ("trv_countt_fast", "count")):
        got = on_thread(lambda: getattr(T, fn)("PANDAS", len(col), col, pattern))
        pd.testing.assert_series_equal(got, getattr(col.str, op)(pattern))
    got = on_thread(lambda: T.trv_replace2_fast("PANDAS", len(col), col, pattern, "-"))
    pd.testing.assert_series_equal(got, col.str.replace(pattern, "-", regex=True))


@pytest.mark.threaded
def test_large_columns_equal_the_host_re():
    # large columns are matched by several threads, each with its own output
    rng = random.Random(3)
    texts = ["".join(rng.choice("ab \né١x\u00e9Z9") for _ in range(rng.randint(0, 12))) for _ in range(40_000)]
    col = pd.Series(texts, dtype=object)
    n = len(col)
    for pattern, repl in [(r"\w+", r"<\g<0>>"), (r"(\d)|x$", r"[\1]"), ("a*", "-")]:
        assert T.trv_contains_fast("PANDAS", n, col, pattern).tolist() == [re.search(pattern, t) is not None
                                                                             for t in texts]
        assert T.trv_countt_fast("PANDAS", n, col, pattern).tolist() == [len(re.findall(pattern, t)) for t in texts]
        assert T.trv_replace2_fast("PANDAS", n, col, pattern, repl).tolist() == [re.sub(pattern, repl, t)
                                                                                  for t in texts]


# A program of some thousands of instructions (the Unicode `.` five hundred
# times over) on texts of "é" and "a" in no order: RE2 builds a state of its
# automaton for nearly every byte here (some 8 ms a row of 700 characters,
# half a second a row of 40,000), the host's `re` gives up on each "é" at once.
# Each call's bound is on the wall; the work of the call is counted in
# processor seconds, every thread's together.
SLOW = r"(?s)é.{500}x"


def scrambled(rows, length):
    """Texts of "é" and "a" in random order, each ending in "x"."""
    bits = np.random.default_rng(rows + length).integers(0, 2, (rows, length), dtype=np.uint8)
    return [bytes(r).decode("latin-1") + "x" for r in np.where(bits, 0xE9, 0x61).astype(np.uint8)]


def test_texts_too_long_for_one_linear_search_go_to_the_host_re(monkeypatch):
    monkeypatch.setattr(library, "_REGEX_SECONDS", 0.5)
    assert library._regex_linear(SLOW)
    texts = scrambled(100, 40_000)
    col = pd.Series(texts)
    with processor_time() as cost:
        assert T.trv_countt_fast("PANDAS", len(col), col, SLOW).tolist() == [len(re.findall(SLOW, t))
                                                                              for t in texts]
        assert T.trv_contains_fast("PANDAS", len(col), col, SLOW).tolist() == [re.search(SLOW, t) is not None
                                                                                for t in texts]
        assert T.trv_replace2(texts[0] * 20, SLOW, "-") == re.sub(SLOW, "-", texts[0] * 20)
    assert cost.seconds < 20  # half a second a row on RE2: a minute and more


@pytest.mark.parametrize("fn, extra", [("trv_contains_fast", ()), ("trv_replace2_fast", ("-",))])
def test_the_time_bound_holds_on_the_linear_engine(monkeypatch, fn, extra):
    # each text fits in one search, but the column takes far longer than the bound
    monkeypatch.setattr(library, "_REGEX_SECONDS", 5.0)
    col = pd.Series(scrambled(8000, 700))
    assert library._regex_linear(SLOW)
    with processor_time() as cost, pytest.raises(
            ValueError, match=re.escape(f"Regular expression {SLOW!r} takes too long to match")):
        getattr(T, fn)("PANDAS", len(col), col, SLOW, *extra)
    assert cost.seconds < 25  # one thread, at most the bound; some 8 ms a row: over a minute


@pytest.mark.threaded
def test_the_time_bound_stops_every_thread_of_a_large_column(monkeypatch):
    monkeypatch.setattr(library, "_REGEX_SECONDS", 2.0)
    col = pd.Series(scrambled(40_000, 700))
    with processor_time() as cost, pytest.raises(ValueError, match="takes too long to match"):
        T.trv_countt_fast("PANDAS", len(col), col, SLOW)
    # at most four threads, each for the bound; some 8 ms a row: a minute for each thread's share
    assert cost.seconds < 20


def test_memory_of_many_patterns_over_much_text_is_given_back(run_py):
    # each search builds an automaton of some megabytes for its pattern: kept with each of the
    # hundreds of patterns the cache holds, they grew by 1.8 MB a pattern
    sys.path.insert(0, "tests")
    from childmemory import run_measured
    outcome, grown = run_measured(run_py, """
        import random
        import pandas as pd
        from tarvenacore.tablecraft2 import TableCraftC2 as T
        rng = random.Random(1)
        text = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(1 << 20))
        col = pd.Series([text[i:i + 4096] for i in range(0, len(text), 4096)], dtype=object)
        def many():
            return sum(int(T.trv_countt_fast("PANDAS", len(col), col, f"[a-q][^u-z]{{{13 + i % 5}}}x|q{i}zz").sum())
                       for i in range(120))
        T.trv_countt_fast("PANDAS", len(col), col, "warm-up")
        """, "many() > 0")
    assert outcome == "True"
    assert grown < 60  # 215 MB when each cached pattern kept its automaton
