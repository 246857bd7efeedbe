"""Regular expressions from formulas and filters take one road, whatever calls
them: the time bound is read between rows (a column of short rows, each far
quicker than the bound, ends at the bound, not when the whole column is done),
preparing a pattern counts against it, and a pattern whose linear-time
program would be large goes to the host's `re` instead of being built. Each
table runs through every call site: the vectorised forms on every column kind,
the per-row forms, the formula step on both of its roads and the filter step."""
from __future__ import annotations

import re
import uuid

import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tarvenacore.tablecraft2 as library
from workcost import processor_time
from tarvenacore.steps import Step, StepParam, StepType
from tarvenacore.tablecraft import TableCraftC
from tarvenacore.tablecraft2 import TableCraftC2 as T


def run_formula(df, formula):
    return TableCraftC._step_run_formula(
        df, Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "x", StepParam.FORMULA_EXPRESSION: formula}))


def run_filter(df, text):
    return TableCraftC._step_run_filter(df, Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: text}))


@pytest.fixture
def per_row(monkeypatch):
    """The formula step's per-row road, for formulas whose functions all have a vectorised form."""
    monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))


# ---- the bound between short rows ------------------------------------------------
# A look-behind runs on the host's `re` only. On these rows each search gives
# up after a few steps at each place (some 0.4 ms a row), so the host's `re`
# never looks at the timer's signal itself: 20,000 rows take some 8 s of
# work. The bound is on the wall, so a call that keeps to it does at most
# that much work, however busy the machine (it is given less of a core then).
SHORT = r"(?<=[^\W\d]{60})z"
ROWS = 20_000
BOUND = 0.2
ENDS_BY = 1.5  # processor seconds: the bound and what comes before and after it, with room to spare


@pytest.fixture(scope="module")
def short_rows():
    return ["ab" * 200 + str(i) for i in range(ROWS)]


def column(texts, dtype):
    if dtype == "string[pyarrow]":
        pytest.importorskip("pyarrow")
    return pd.Series(texts, dtype=dtype)


ROADS = {
    "COUNTT object": lambda t: T.trv_countt_fast("PANDAS", len(t), column(t, object), SHORT),
    "CONTAINS string": lambda t: T.trv_contains_fast("PANDAS", len(t), column(t, "string"), SHORT),
    "REPLACE2 category": lambda t: T.trv_replace2_fast("PANDAS", len(t), column(t, "category"), SHORT, "-"),
    "SUBSTITUTE2 arrow": lambda t: T.trv_substitute2_fast("PANDAS", len(t), column(t, "string[pyarrow]"), SHORT, "-"),
    "formula step": lambda t: run_formula(pd.DataFrame({"s": t}), f"REPLACE2(col[s], r'{SHORT}', '-')"),
    "filter step": lambda t: run_filter(pd.DataFrame({"s": t}), f"col[s].contains(r'{SHORT}')"),
}


@pytest.mark.parametrize("road", ROADS.values(), ids=ROADS.keys())
def test_the_bound_is_read_between_short_rows(monkeypatch, short_rows, road):
    monkeypatch.setattr(library, "_REGEX_SECONDS", BOUND)
    assert not library._regex_linear(SHORT)
    with processor_time() as cost, pytest.raises(
            ValueError, match=re.escape(f"Regular expression {SHORT!r} takes too long to match")):
        road(short_rows)
    assert cost.seconds < ENDS_BY


def test_rows_within_the_bound_still_run(monkeypatch, short_rows):
    monkeypatch.setattr(library, "_REGEX_SECONDS", BOUND)
    few = short_rows[:50]
    assert T.trv_countt_fast("PANDAS", len(few), column(few, object), SHORT).tolist() == [0] * len(few)


# ---- preparation inside the bound --------------------------------------------------
# Preparing a pattern nobody used before (the host's compile, the translation,
# the linear-time program) takes far more than a bound of ten microseconds,
# on every road; a call that counted only its matching would return (the
# programs are small enough for RE2 to take these short texts within it).
def fresh(pattern):
    return pattern.replace("TAG", uuid.uuid4().hex[:8])


PREPARED = {
    "CONTAINS per row, RE2": lambda: T.trv_contains("a1", fresh(r"(?a)\dTAG|a")),
    "REPLACE2 per row, RE2": lambda: T.trv_replace2("a1", fresh(r"(?a)(\d)TAG|a"), r"<\g<0>>"),
    "COUNTT one class": lambda: T.trv_countt_fast("PANDAS", 2, pd.Series(["a1", "b"]), fresh("[TAG]+")),
    "CONTAINS host re": lambda: T.trv_contains_fast("PANDAS", 2, pd.Series(["a1", "b"], dtype="string"),
                                                    fresh(r"(?<=a)TAG|1")),
    "REPLACE2 categorical": lambda: T.trv_replace2_fast("PANDAS", 2, pd.Series(["a1", "b"], dtype="category"),
                                                        fresh(r"(?a)\d|TAG"), "-"),
    "filter step": lambda: run_filter(pd.DataFrame({"s": ["a1", "b"]}), fresh(r"col[s].contains(r'(?a)\d|TAG')")),
}


@pytest.mark.parametrize("call", PREPARED.values(), ids=PREPARED.keys())
def test_preparing_a_pattern_counts_against_the_bound(monkeypatch, call):
    monkeypatch.setattr(library, "_REGEX_SECONDS", 1e-5)
    with pytest.raises(ValueError, match="takes too long to match"):
        call()


# ---- large programs -------------------------------------------------------------
# Each of these would take RE2 most of a second (a Unicode class written out a
# thousand times) to build, or more: the host's `re` compiles it in a
# fraction of a millisecond. A different pattern in each row is prepared in
# each row. The host's `re` takes these rows alone (the linear-time engine
# off) as the reference: the same rows may cost some more on the whole road
# (the translation and the estimate of each program), not the building of
# twelve programs (some 0.7 s each, about twelve times the reference). The
# bound of each call is the usual one: the host's search of a row takes a
# tenth of a second of work, which a busy machine stretches on the wall.
def large():
    """(text, pattern) rows, each pattern new; the texts too short for the host's `re` to backtrack far."""
    return ([("a" * 999 + "q3", fresh(rf"\w{{999}}q{i}|TAG")) for i in range(6)]
            + [("ab c" * 9, fresh(rf"(\w+\s?){{990}}q{i}|TAG")) for i in range(6)])


@pytest.mark.parametrize("road", ["vectorised", "per row"])
def test_a_pattern_in_each_row_is_prepared_within_the_bound(monkeypatch, request, road):
    if road == "per row":
        request.getfixturevalue("per_row")
    monkeypatch.setattr(library, "_REGEX_SECONDS", 5.0)

    def contains(rows):
        if road == "per row":
            texts, patterns = zip(*rows)
            frame = pd.DataFrame({"s": texts, "p": patterns})
            return list(run_formula(frame, "IF(CONTAINS(col[s], col[p]), 1, 0)")["x"])
        return [int(T.trv_contains_fast("PANDAS", 1, pd.Series([s]), p).iloc[0]) for s, p in rows]

    monkeypatch.setattr(library, "_REGEX_LINEAR", False)
    with processor_time() as reference:
        contains(large())
    monkeypatch.setattr(library, "_REGEX_LINEAR", True)
    rows = large()
    with processor_time() as cost:
        got = contains(rows)
    assert cost.seconds < 4 * reference.seconds, (cost.seconds, reference.seconds)
    assert got == [int(re.search(p, s) is not None) for s, p in rows] == [0, 0, 0, 1, 0, 0] + [0] * 6


# Patterns from a small grammar: Unicode classes, literals, groups and
# alternatives under repeats of any count RE2 takes (up to 1,000), so that
# some programs are small and others would be very large; texts too short for
# the host's `re` to backtrack far.
ATOMS = st.sampled_from([r"\w", r"\d", r"\s", r"\W", ".", "[a-zé]", "a", "é", "1", " "])


def quantified(inner):
    count = st.integers(0, 1000)
    return st.tuples(inner, st.one_of(
        st.sampled_from(["", "?", "*", "+"]), count.map(lambda n: f"{{{n}}}"),
        st.tuples(count, count).map(lambda p: f"{{{min(p)},{max(p)}}}")))


PATTERNS = st.recursive(
    ATOMS,
    lambda inner: st.one_of(
        st.lists(inner, min_size=2, max_size=4).map("".join),
        st.lists(inner, min_size=2, max_size=3).map("|".join).map(lambda s: f"(?:{s})"),
        quantified(inner.map(lambda s: f"({s})")).map("".join),
        quantified(ATOMS).map("".join),
    ),
    max_leaves=8,
).filter(lambda p: len(p) <= 1000)


def host_compiles(pattern):
    try:
        re.compile(pattern)
    except (re.error, OverflowError, RecursionError):
        return False
    return True


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(pattern=PATTERNS.filter(host_compiles), texts=st.lists(st.text("aé1 _x\n", max_size=8), min_size=1, max_size=4))
def test_any_pattern_is_prepared_quickly_and_gives_the_host_results(pattern, texts):
    with processor_time() as cost:
        linear = library._regex_linear(pattern)  # prepares the linear-time form, or finds there is none
    assert cost.seconds < 0.2  # a second or more of work for the programs that are not built
    old = library._REGEX_SECONDS
    library._REGEX_SECONDS = 0.25
    try:
        got = T.trv_countt_fast("PANDAS", len(texts), pd.Series(texts, dtype=object), pattern).tolist()
        assert got == [len(re.findall(pattern, t)) for t in texts]
        assert [T.trv_contains(t, pattern) for t in texts] == [re.search(pattern, t) is not None for t in texts]
    except ValueError as e:
        # only the host's `re` can take that long on texts this short (nested
        # optional repeats backtrack without end)
        assert "takes too long to match" in str(e) and not linear
    finally:
        library._REGEX_SECONDS = old
