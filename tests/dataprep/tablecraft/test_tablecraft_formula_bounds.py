"""The size analysis every formula and filter passes before anything of it runs:
results that could grow past 100 million characters or 1 million digits are
refused on pandas, Dask and Spark, whatever storage the columns use; every
road of the step runner takes it. And Dask gives pandas' results."""
from __future__ import annotations

import functools

import sys
import warnings
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest

from tablecraft_support import make_step, raised
from tarvenacore.tablecraft import TableCraftC
from tarvenacore.tablecraft2 import TableCraftC2

sys.path.insert(0, "tests")
from childmemory import run_measured  # noqa: E402

pa = pytest.importorskip("pyarrow")

TEXT_BOUND = "longer than 100000000 characters"
DIGIT_BOUND = "more than 1000000 digits"


def formula(df, text):
    return TableCraftC._step_run_formula(df, make_step("RUN_FORMULA", NEW_COLUMN_NAME="r", FORMULA_EXPRESSION=text))


def filtered(df, text):
    return TableCraftC._step_run_filter(df, make_step("RUN_FILTER", FILTER_EXPRESSION=text))


def computed(frame):
    return frame.compute(scheduler="sync") if hasattr(frame, "compute") else frame


def on_engine(df, engine):
    if engine == "pandas":
        return df.copy()
    dd = pytest.importorskip("dask.dataframe")
    import dask
    with warnings.catch_warnings(), dask.config.set({"dataframe.convert-string": False}):  # host integers stay
        warnings.simplefilter("ignore")
        return dd.from_pandas(df, npartitions=2)


def refused(df, road, text, match):
    with pytest.raises(ValueError, match=match):
        computed(road(df, text))


@pytest.fixture
def nothing_runs(monkeypatch):
    """Every formula function and guarded operator fails if called: a refusal must come before any of them."""
    def ran(*args, **kwargs):
        raise AssertionError("a part of the formula ran")
    for name in dir(TableCraftC2):
        if name.startswith(("trv_", "_guard_")):
            monkeypatch.setattr(TableCraftC2, name, staticmethod(ran))


# ---- counts and exponents of every integer storage --------------------------------

COUNT_STORAGES = {"Int64": "Int64", "UInt32": "UInt32", "arrow int64": pd.ArrowDtype(pa.int64())}


@pytest.mark.parametrize("engine", ["pandas", "dask"])
@pytest.mark.parametrize("road, text", [
    (formula, "col[s] * col[n]"), (formula, "col[n] * col[s]"), (filtered, "col[s] * col[n] == 'x'"),
])
@pytest.mark.parametrize("dtype", COUNT_STORAGES.values(), ids=COUNT_STORAGES.keys())
def test_text_repeated_by_a_nullable_count_is_refused(dtype, road, text, engine, nothing_runs):
    # 'ab' * 75,000,000: a 150,000,000-character cell; the missing count beside it is no reason to let it through
    df = pd.DataFrame({"s": ["ab", "c"], "n": pd.Series([75_000_000, None], dtype=dtype)})
    frame = on_engine(df, engine)
    refused(frame, road, text, r"^The result of \* would be " + TEXT_BOUND + "$")
    assert "r" not in frame.columns


@pytest.mark.parametrize("engine", ["pandas", "dask"])
def test_power_by_a_nullable_exponent_is_refused_before_any_work(engine, nothing_runs):
    # 7 ** 3,000,000 has 2.5 million digits: refused, not worked out and then overflowing
    df = pd.DataFrame({"n": pd.Series([7, 1], dtype=object), "m": pd.Series([3_000_000, None], dtype="Int64")})
    refused(on_engine(df, engine), formula, "col[n] ** col[m]", r"^The \*\* result would have " + DIGIT_BOUND + "$")


# ---- the nodes the analysis bounds ---------------------------------------------------

@functools.lru_cache(maxsize=1)
def _growth() -> pd.DataFrame:
    return pd.DataFrame({
        "s": ["ab", "c"], "n": pd.Series([60_000_000, 2], dtype="Int64"), "h": ["x" * 40_000_000, "y"],
        "big": pd.Series([10 ** 5000, 3], dtype=object), "w": [120_000_000, 1], "e": pd.Series([400_000, 2], dtype="Int64"),
        "dec": pd.Series([Decimal("1e2000000"), Decimal(1)], dtype=object),  # an integer of it: 2 million digits
        "arr": pd.Series([np.array(["ab", "c"], dtype=object), None], dtype=object),  # a list cell, as Parquet gives
        "lst": pd.Series([["a"] * 5, ["b"]], dtype=pd.ArrowDtype(pa.large_list(pa.string()))),  # read per row: lists
    })


def growth() -> pd.DataFrame:
    """A frame of the values whose results the analysis bounds (a hundred megabytes: made when a test asks, not
    held by every test process from its collection on), a copy each time."""
    return _growth().copy()


@pytest.mark.parametrize("text, message", [
    ("REPT(col[s], 60000000)", "REPT result " + TEXT_BOUND),
    ("CONCAT(col[h], col[h], col[h])", "CONCAT result " + TEXT_BOUND),
    ("TEXTJOIN('-', True, col[h], col[h], col[h])", "TEXTJOIN result " + TEXT_BOUND),
    ("LJUST(col[s], col[w], ' ')", "LJUST result " + TEXT_BOUND),
    ("REPLACE(col[h], 1, 0, CONCAT(col[h], col[h]))", "REPLACE result " + TEXT_BOUND),
    ("SUBSTITUTE(col[h], 'x', 'xyz')", "SUBSTITUTE result " + TEXT_BOUND),
    ("REPLACE2(col[h], '', 'ab')", "REPLACE2 result " + TEXT_BOUND),
    ("'%s%s%s' % (N(col[h]), N(col[h]), N(col[h]))", "The result of % would be " + TEXT_BOUND),
    ("'%s|%s|%s' % (col[h], col[s] * 2, col[h] + col[h])", "The result of % would be " + TEXT_BOUND),  # each row's cells
    ("CONCAT(SLICE_REPL('ab', 0, 1, col[s]))", "CONCAT result " + TEXT_BOUND),  # ... put into every cell
    ("STR(col[big]) * 30000", r"The result of \* would be " + TEXT_BOUND),
    ("FACT(col[n])", "FACT result would have " + DIGIT_BOUND),
    ("POWER(col[big], 300)", "POWER result would have " + DIGIT_BOUND),
    ("PERMUT(col[big], 300)", "PERMUT result would have " + DIGIT_BOUND),
    ("MULTINOMIAL(col[e], col[e])", "MULTINOMIAL result would have " + DIGIT_BOUND),
    ("col[big] * col[big] ** 200", r"The \*\* result would have " + DIGIT_BOUND),
    ("N(1) << col[n]", "The << result would have " + DIGIT_BOUND),
    ("INT(col[dec])", "INT result would have " + DIGIT_BOUND),
    ("ROUND(col[dec]) + 1", "ROUND result would have " + DIGIT_BOUND),
    ("col[arr] * 60000000", r"The result of \* would be " + TEXT_BOUND),  # element by element
    ("IF(FACT(1) == 1, col[lst], 0) * 25000000", r"The result of \* would be " + TEXT_BOUND),  # 125 M items
])
def test_growing_nodes_are_refused_before_anything_runs(text, message, nothing_runs):
    df = growth()
    with pytest.raises(ValueError, match=message):
        formula(df, text)
    assert "r" not in df


@pytest.mark.parametrize("text, longest", [
    ("UPPER(col[h])", 40_000_000),  # as long as its text (case mapping grows none of these characters)
    ("col[h] + col[s]", 40_000_002),
    ("SUBSTITUTE(col[h], 'x', 'y')", 40_000_000),  # one character for one
    ("REPLACE2(col[h], 'x+', '')", 1),
    ("STR(col[h])", 40_000_000),
    # a missing text stays missing here: the texts alone are repeated or searched
    ("REPT(col[s], 30000000)", 60_000_000),
    ("SUBSTITUTE(col[s], 'c', col[h])", 2),
])
def test_results_within_the_bound_still_run(text, longest):
    got = formula(growth(), text)["r"]
    assert max(len(v) for v in got) == longest


@pytest.mark.parametrize("column, text, want", [
    (pd.Series([float("inf"), 1], dtype=object), "col[o] + 1", [float("inf"), 2]),
    (pd.Series([float("inf"), 1], dtype=object), "col[o] * 3", [float("inf"), 3]),
    (pd.Series([Decimal("1e400"), 1], dtype=object), "col[o] + 1", [Decimal("1e400") + 1, 2]),
])
def test_numbers_beyond_floats_are_as_large_as_they_are(column, text, want):
    # an infinite float or a Decimal past the floats is no integer of unbounded size
    assert formula(pd.DataFrame({"o": column}), text)["r"].tolist() == want


def test_deeply_nested_formulas_are_analysed_in_one_pass(run_py):
    # each MOD reads its operands twice (as "%" and as a number): walked per path, 2 ** 60 visits
    nested = "col[s]"
    for _ in range(60):
        nested = f"MOD({nested}, 7)"
    out = run_py(f"""
        import sys
        sys.path.insert(0, "tests/dataprep/tablecraft")
        import pandas as pd
        from tablecraft_support import make_step, raised
        from tarvenacore.tablecraft import TableCraftC
        step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="r", FORMULA_EXPRESSION={nested!r})
        print(TableCraftC._step_run_formula(pd.DataFrame({{"s": [9, 2]}}), step)["r"].tolist())
        """).check().stdout
    assert out.strip() == "[2, 2]"


@pytest.mark.parametrize("char", ["\ufb03", "\u0390"])  # ffi ligature, iota with dialytika and tonos: 3 each
@pytest.mark.parametrize("function", ["UPPER", "CASEFOLD", "SWAPCASE"])
def test_case_mappings_that_triple_a_text_are_refused(function, char):
    df = pd.DataFrame({"u": [char * 40_000_000, "x"]})
    with pytest.raises(ValueError, match=f"^{function} result " + TEXT_BOUND):
        formula(df, f"{function}(col[u])")
    assert list(df) == ["u"]


# ---- filters: + as well ---------------------------------------------------------

@pytest.mark.parametrize("engine", ["pandas", "dask"])
def test_joined_texts_in_a_filter_are_refused(engine):
    df = on_engine(pd.DataFrame({"s": ["x" * 30_000_000, "y"]}), engine)
    refused(df, filtered, "col[s] + col[s] + col[s] + col[s] == 'x'", "^The result of \\+ would be " + TEXT_BOUND)


@pytest.mark.parametrize("engine", ["pandas", "dask"])
# (the large values are made when the test runs: every test process collects the suite and would hold them)
@pytest.mark.parametrize("index, text, message", [
    (lambda: ["x" * 30_000_000, "y"], "col[h] + col[h] + col[h] + col[h] == 'x'", r"^The result of \+ would be "),
    (lambda: [75_000_000, 1], "'ab' * col[h] == 'x'", r"^The result of \* would be "),
])
def test_filters_reading_the_index_by_its_name_are_refused_before_anything_runs(index, text, message, engine,
                                                                                  nothing_runs):
    df = on_engine(pd.DataFrame({"k": [1, 2]}, index=pd.Index(index(), name="h")), engine)
    refused(df, filtered, text, message + TEXT_BOUND)


@pytest.mark.parametrize("engine", ["pandas", "dask"])
def test_filters_reading_the_index_by_its_name_keep_their_rows(engine):
    # the index's own values bound it, on Dask read in the partitions like a column's
    df = on_engine(pd.DataFrame({"k": [1, 2]}, index=pd.Index(["a", "b"], name="h")), engine)
    assert list(computed(filtered(df, "col[h] + 'x' == 'bx'")).index) == ["b"]


def test_joined_texts_in_a_filter_take_no_memory_before_the_refusal(run_py):
    outcome, grown = run_measured(run_py, """
        import sys
        sys.path.insert(0, "tests/dataprep/tablecraft")
        import pandas as pd
        from tablecraft_support import make_step, raised
        from tarvenacore.tablecraft import TableCraftC
        df = pd.DataFrame({"s": ["x" * 30_000_000, "y"]})
        step = make_step("RUN_FILTER", FILTER_EXPRESSION="col[s] + col[s] + col[s] + col[s] == 'x'")
        """, "TableCraftC._step_run_filter(df, step)")
    assert outcome.startswith("ValueError: The result of + would be")
    assert grown < 60  # joining them took 115 MB


def test_ordinary_filters_with_plus_keep_their_rows():
    df = pd.DataFrame({"k": [1, 2, 3], "s": ["a", "b", "c"]}, index=[5, 6, 7])
    assert list(filtered(df, "col[k] + 1 > 2").index) == [6, 7]
    assert list(filtered(df, "col[s] + 'x' == 'bx'").index) == [6]


# ---- text results are objects, never fixed-width arrays ------------------------------

def test_str_of_a_column_takes_memory_in_proportion_to_its_texts(run_py):
    outcome, grown = run_measured(run_py, """
        import sys
        sys.path.insert(0, "tests/dataprep/tablecraft")
        import pandas as pd
        from tablecraft_support import make_step, raised
        from tarvenacore.tablecraft import TableCraftC
        df = pd.DataFrame({"s": ["y" * 5_000] + ["ab"] * 19_999})
        step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="r", FORMULA_EXPRESSION="STR(col[s])")
        """, "int(TableCraftC._step_run_formula(df, step)['r'].str.len().max())")
    assert outcome == "5000"
    assert grown < 60  # a fixed-width array as wide as the longest text took 800 MB


# ---- Dask gives pandas' results ----------------------------------------------------

@pytest.mark.parametrize("text", ["UPPER(col[s])", "LEN(col[s])", "TRIM(col[s])", "CONTAINS(col[s], 'b')",
                                  "col[a] / 0", "col[a] // 0", "col[a] % 0"])
@pytest.mark.parametrize("convert_string", [True, False])
def test_dask_gives_what_pandas_gives(text, convert_string):
    dd = pytest.importorskip("dask.dataframe")
    import dask
    df = pd.DataFrame({"s": [" ab ", None, np.nan, "b"], "a": [1.0, -2.0, 0.0, np.nan]}, index=[4, 2, 9, 1])
    want = formula(df.copy(), text)["r"]
    with warnings.catch_warnings(), dask.config.set({"dataframe.convert-string": convert_string}):
        warnings.simplefilter("ignore")
        ddf = dd.from_pandas(df, npartitions=2)
        out = formula(ddf, text)
        got = out.compute(scheduler="sync")["r"].reindex(want.index)
        assert list(ddf.compute(scheduler="sync").columns) == ["s", "a"]  # the caller's frame computes as it was
    assert got.isna().tolist() == want.isna().tolist()
    assert got[want.notna()].tolist() == want[want.notna()].tolist()


def test_dask_numbers_the_whole_frames_rows():
    # CREATE_INDICES numbers the whole frame's rows, each partition's on from the rows before it
    dd = pytest.importorskip("dask.dataframe")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = formula(dd.from_pandas(pd.DataFrame({"a": range(6)}), npartitions=3), "CREATE_INDICES()")
        assert out.compute(scheduler="sync")["r"].tolist() == [0, 1, 2, 3, 4, 5]


# ---- Spark ------------------------------------------------------------------------

@pytest.mark.parametrize("text, columns, message", [
    ("col[s] * 75000000", {"s": ["ab", "c"]}, r"^The result of \* would be "),
    ("REPT(col[s], 1) * 75000000", {"s": ["ab", "c"]}, r"^The result of \* would be "),
    ("col[a] + col[a]", lambda: {"a": ["x" * 60_000_000, "y"]}, r"^The result of \+ would be "),  # (made as it runs)
    ("UPPER(col[u] * 20000000)", {"u": ["\ufb03\ufb03", "x"]}, "^UPPER result "),  # a case mapping that grows
])
def test_spark_columns_are_bounded(spark, text, columns, message):
    # refused before any result is given: by the first rows the step's type is taken from, or by the size
    # analysis of each batch (the columns' largest values read in the pass that computes the step), which
    # refuses a result past the bounds before any result of the batch is made
    import re
    ps = pytest.importorskip("pyspark.pandas")
    df = ps.from_pandas(pd.DataFrame(columns() if callable(columns) else columns))
    with pytest.raises(Exception) as refused:
        formula(df, text)["r"].to_pandas()
    kind, said = raised(refused.value)
    assert kind is ValueError and re.match(message + TEXT_BOUND, said), said


def test_spark_formulas_within_the_bound_run(spark):
    ps = pytest.importorskip("pyspark.pandas")
    df = ps.from_pandas(pd.DataFrame({"s": ["ab", "c"], "n": [2, 3]}))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert formula(df, "col[s] * col[n]")["r"].to_pandas().tolist() == ["abab", "ccc"]


@pytest.mark.parametrize("text", ["CONCAT(col[s], col[s])", "FACT(col[n])"])  # vectorised, per row
def test_spark_batches_take_the_size_analysis_before_they_run(spark, monkeypatch, text):
    ps = pytest.importorskip("pyspark.pandas")
    df = ps.from_pandas(pd.DataFrame({"s": ["ab", "c"], "n": [2, 3]}))

    def analysis(*args, **kwargs):
        raise Analysed()
    monkeypatch.setattr(TableCraftC2, "_size_bound", staticmethod(analysis))
    with pytest.raises(Analysed):
        formula(df, text)
    assert list(df.columns) == ["s", "n"]


# ---- one road ------------------------------------------------------------------------

class Analysed(Exception):
    pass


ROADS = {
    "pandas vectorised": lambda df: formula(df, "col[a] * 2"),
    "pandas per row": lambda df: formula(df, "FACT(col[k])"),
    "dask partitions": lambda df: formula(on_engine(df, "dask"), "col[a] * 2"),
    "dask per row": lambda df: formula(on_engine(df, "dask"), "FACT(col[k])"),
    "instant row": lambda df: TableCraftC.instant_eval("col[a] * 2", df, 0),
    "instant without a row": lambda df: TableCraftC.instant_eval("2 * 3", df, -1),
    "pandas filter": lambda df: filtered(df, "col[a] > 1"),
    "dask filter": lambda df: filtered(on_engine(df, "dask"), "col[a] > 1"),
    "dask filter by pattern": lambda df: filtered(on_engine(df, "dask"), "col[s].contains('a')"),
}


@pytest.mark.parametrize("road", ROADS.values(), ids=ROADS.keys())
def test_every_road_takes_the_size_analysis_before_it_runs(road, monkeypatch):
    def analysis(*args, **kwargs):
        raise Analysed()
    monkeypatch.setattr(TableCraftC2, "_size_bound", staticmethod(analysis))
    with pytest.raises(Analysed):
        road(pd.DataFrame({"a": [1.0, 2.0], "k": [1, 2], "s": ["a", "b"]}))


@pytest.mark.parametrize("text", ["RIGHT(UPPER(STR(col[l])), 1e9)", "CONCAT(col[k], ':', col[l])", "'%s' % col[l]"])
def test_a_large_list_cell_is_sized_from_its_items(text, nothing_runs):
    items = 4_000_000  # a text of some 80 million characters, each float up to 24
    cells = pa.ListArray.from_arrays(pa.array([0, items, items], pa.int32()), pa.array(np.linspace(0, 1, items)))
    df = pd.DataFrame({"k": [1, 2], "l": pd.Series(pd.arrays.ArrowExtensionArray(cells))})
    refused(df, formula, text, "longer than 100000000 characters")
