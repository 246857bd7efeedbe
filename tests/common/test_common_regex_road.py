"""Regular expressions from formulas and filters take one road, whatever calls
them: the time bound is read between rows (a column of short rows, each far
quicker than the bound, ends at the bound, not when the whole column is done).
The table runs through every call site: the vectorised forms on every column
kind, the formula step and the filter step."""
from __future__ import annotations

import re
import time

import pandas as pd
import pytest

import tarvenacore.tablecraft2 as library
from tarvenacore.steps import Step, StepParam, StepType
from tarvenacore.tablecraft import TableCraftC
from tarvenacore.tablecraft2 import TableCraftC2 as T


def run_formula(df, formula):
    return TableCraftC._step_run_formula(
        df, Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "x", StepParam.FORMULA_EXPRESSION: formula}))


def run_filter(df, text):
    return TableCraftC._step_run_filter(df, Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: text}))


# ---- the bound between short rows ------------------------------------------------
# A look-behind runs on the host's `re` only. On these rows each search gives
# up after a few steps at each place (some 0.4 ms a row), so the host's `re`
# never looks at the timer's signal itself: 20,000 rows take some 8 s.
SHORT = r"(?<=[^\W\d]{60})z"
ROWS = 20_000
BOUND = 0.2
ENDS_BY = 1.5  # seconds: the bound and what comes before and after it, with room to spare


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
    start = time.perf_counter()
    with pytest.raises(ValueError, match=re.escape(f"Regular expression {SHORT!r} takes too long to match")):
        road(short_rows)
    assert time.perf_counter() - start < ENDS_BY


def test_rows_within_the_bound_still_run(monkeypatch, short_rows):
    monkeypatch.setattr(library, "_REGEX_SECONDS", BOUND)
    few = short_rows[:50]
    assert T.trv_countt_fast("PANDAS", len(few), column(few, object), SHORT).tolist() == [0] * len(few)
