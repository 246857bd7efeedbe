"""One meaning for every function, storage and road, checked by a matrix made from the catalogue.

The reference is the rule of one meaning chosen value by value: an exact value over an approximate one, a value
over a refusal unless the value is wrong, a row's NaN over a failed step. Where the per-row road already gives that
meaning (host integers for integer cells, the per-row texts for texts, ROUND of the value a float holds), its result
is the reference; cells whose meaning other work builds are expected failures naming the rule.
Every catalogue function and operator that takes numbers or texts gets a row, made from its own parameter
list; each row runs over the storages of its first parameter's kind, with values at the edges (+-2**63,
2**64 - 1, 2**53 + 1, 0, missing), on the vectorised pandas road, on Dask's partitions and on Spark's
batches. A cell is equal to the reference, refused alike, or refused with OverflowError where the exact
result leaves int64 (exact or refused); any other cell is a difference.

Filters take the operators' rows on the number storages, on pandas and on Spark's batches; their comparisons
keep the rows pandas' own DataFrame.query keeps on the frame as it is (categories compared as pandas compares
them), on pandas, Dask's partitions and Spark's batches.

The suite runs a small slice of the matrix (every function and every storage at least once, Spark on a
sample); TRV_MEANING_MATRIX=full runs all of it, each road's tally printed:

    TRV_MEANING_MATRIX=full python3 -m pytest -q -n 0 tests/dataprep/tablecraft/test_tablecraft_one_meaning.py \
        -k "gives_the_reference or give_pandas_values or give_pandas_rows"

(pandas and Dask take a minute or two, Spark's batches several minutes on one worker).

Beside the one-column rows it walks two and three columns of different storages in one formula and filter, frames
as users load them (read_csv with and without Arrow's storage, read_parquet, Dask's default configuration, Spark
from CSV), functions of flags alone, functions without parameters and half-way decimals. Another road reuses the
cells: matrix_cases() gives every table of cells (row name, formula, storage, make), and reference(cell) the
outcome each must give, as outcome(make, formula, road) reads a road's."""
from __future__ import annotations

import ast
import datetime
import functools
import inspect
import math
import os
import pickle
import re
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, assume, example, given, settings
from hypothesis import strategies as st

from tablecraft_support import MISSING, make_step, raised
from tablecraft_support import plain as host_value
from tarvenacore.tablecraft import TableCraftC

pa = pytest.importorskip("pyarrow")
T = pytest.importorskip("tarvenacore.tablecraft2").TableCraftC2

FULL = os.environ.get("TRV_MEANING_MATRIX") == "full"
BIG = 12345678901234567
I64 = 2 ** 63 - 1

# ---- storages: name -> (kind, values); kinds: "int", "float", "bool", "text", "missing" (met by every row) --------

STORAGES = {
    "int8": ("int", lambda: pd.Series([-128, 0, 127, 5], dtype="int8")),
    "int16": ("int", lambda: pd.Series([-32768, 0, 32767, 5], dtype="int16")),
    "int32": ("int", lambda: pd.Series([-2 ** 31, 0, 2 ** 31 - 1, 5], dtype="int32")),
    "int64": ("int", lambda: pd.Series([-I64 - 1, I64, 2 ** 53 + 1, 0], dtype="int64")),
    "uint8": ("int", lambda: pd.Series([0, 255, 7, 1], dtype="uint8")),
    "uint16": ("int", lambda: pd.Series([0, 65535, 7, 1], dtype="uint16")),
    "uint32": ("int", lambda: pd.Series([0, 2 ** 32 - 1, 7, 1], dtype="uint32")),
    "uint64": ("int", lambda: pd.Series([2 ** 64 - 1, 0, 2 ** 53 + 1, 7], dtype="uint64")),
    "Int64": ("int", lambda: pd.Series([BIG, None, -I64 - 1, 0], dtype="Int64")),
    "UInt64": ("int", lambda: pd.Series([2 ** 64 - 1, None, BIG, 0], dtype="UInt64")),
    "arrow-int64": ("int", lambda: pd.Series([BIG, None, -7, 0], dtype=pd.ArrowDtype(pa.int64()))),
    "arrow-uint64": ("int", lambda: pd.Series([2 ** 64 - 1, None, 7, 0], dtype=pd.ArrowDtype(pa.uint64()))),
    "object-int": ("int", lambda: pd.Series([I64, -I64 - 1, 2 ** 53 + 1, 0], dtype=object)),
    "category-int": ("int", lambda: pd.Series([BIG, -3, None, 0], dtype="category")),
    "float32": ("float", lambda: pd.Series([1.5, -2.25, float("nan"), 0.0], dtype="float32")),
    "float64": ("float", lambda: pd.Series([2.0 ** 53, -1.5, float("nan"), 0.0], dtype="float64")),
    "object-float-none": ("float", lambda: pd.Series([1.5, None, -2.0, 0.0], dtype=object)),
    "object-decimal": ("float", lambda: pd.Series([Decimal("2.5"), Decimal(2 ** 53 + 1), Decimal("-3.5"), Decimal(0)],
                                                  dtype=object)),
    "boolean": ("bool", lambda: pd.Series([True, False, True, False])),
    # flags of pandas' nullable storage, Arrow's and a category's, with a missing cell where they hold one
    "boolean-gap": ("bool", lambda: pd.Series([True, None, False, True], dtype="boolean")),
    "arrow-bool": ("bool", lambda: pd.Series([True, False, False, True], dtype=pd.ArrowDtype(pa.bool_()))),
    "arrow-bool-gap": ("bool", lambda: pd.Series([True, None, False, True], dtype=pd.ArrowDtype(pa.bool_()))),
    "category-flags": ("bool", lambda: pd.Series([True, None, False, True], dtype="category")),
    "object-text": ("text", lambda: pd.Series(["ab", "", None, " 12 "], dtype=object)),
    "string": ("text", lambda: pd.Series(["ab", "", None, " 12 "], dtype="string")),
    "string-pyarrow": ("text", lambda: pd.Series(["ab", "", None, " 12 "], dtype="string[pyarrow]")),
    "arrow-large-string": ("text", lambda: pd.Series(["ab", "", None, " 12 "], dtype=pd.ArrowDtype(pa.large_string()))),
    "arrow-dictionary": ("text", lambda: pd.Series(pd.array(pa.array(["ab", "", None, " 12 "]).dictionary_encode(),
                                                            dtype=pd.ArrowDtype(pa.dictionary(pa.int32(), pa.string()))))),
    "category-text": ("text", lambda: pd.Series(["ab", "", None, " 12 "], dtype="category")),
    "object-mixed": ("text", lambda: pd.Series(["ab", 5, None, 2.5, True, " 12 "], dtype=object)),
    # missing cells alone, of no kind (no category at all)
    "category-missing": ("missing", lambda: pd.Series([None] * 4, dtype="category")),
    "object-texts-decimal-nan": ("text", lambda: pd.Series(["ab", "", Decimal("NaN"), " 12 "], dtype=object)),
    # numbers beside texts, bytes and flags: every function and operator meets them
    "object-numbers-texts": ("mixed", lambda: pd.Series([2 ** 53 + 1, "ab", -3, True], dtype=object)),
    "object-texts-numbers": ("mixed", lambda: pd.Series(["ab", 2.5, b"cd", 0], dtype=object)),
}
KINDS_OF = {"Integer": ("int", "float", "bool"), "Decimal": ("int", "float", "bool"), "Boolean": ("bool",),
            "Text": ("text",), "Any": ("int", "float", "bool", "text")}
CONSTANT = {"Integer": "2", "Decimal": "2", "Boolean": "True", "Text": "'ab'", "Any": "2", "DateTime": None}

# ---- rows, made from the catalogue -----------------------------------------------------------------------------

# Functions whose values are not functions of their arguments (random numbers, the clock).
UNREPEATABLE = {"RAND", "RANDBETWEEN", "NOW", "TODAY"}


def first_type(param):
    return param[1].split(", ")[0]


def takes_numbers_or_texts(row):
    return any(set(p[1].split(", ")) & {"Integer", "Decimal", "Text", "Any"} for p in row[6])


def formula_of(row):
    """The function's call with col[x] for its first parameter and a constant of its kind for each other
    required one; None where the first or a required parameter takes dates and times."""
    if first_type(row[6][0]) == "DateTime":
        return None
    args = []
    for i, p in enumerate(row[6]):
        if not p[0].startswith(("!", "*")) and i > 0:
            continue
        if i == 0:
            args.append("col[x]")
            continue
        constant = CONSTANT[first_type(p)]
        if constant is None:
            return None
        if first_type(p) == "Any":
            # values of any kind differ from one another, so a result shows which one a row took (IF's branch)
            constant = str(sum(a.isdigit() for a in args) + 2)
        args.append(constant)
    return f"{row[1]}({', '.join(args)})"


def storages_for(row):
    kinds = set()
    for part in row[6][0][1].split(", "):
        kinds.update(KINDS_OF.get(part, ()))
    return [name for name, (kind, _) in STORAGES.items() if kind in kinds or kind in ("missing", "mixed")]


def catalogue_rows():
    rows = {}
    for row in T.arr_fn:
        if row[1] in UNREPEATABLE or not row[6] or not takes_numbers_or_texts(row):
            continue
        formula = formula_of(row)
        if formula is not None:
            rows[row[1]] = (formula, storages_for(row))
    return rows


CATALOGUE = catalogue_rows()
OPERATORS = {
    "+": "col[x] + 1", "-": "col[x] - 1", "*": "col[x] * 3", "//": "col[x] // -1", "% 0": "col[x] % 0",
    "// 0": "col[x] // 0", "%": "col[x] % 7", "**": "col[x] ** 2", "** -1": "col[x] ** -1", "unary -": "-col[x]", "0 -": "0 - col[x]",
    "==": "col[x] == 0", "<": "col[x] < 1", "~": "~col[x]", "&": "col[x] & 6", "|": "col[x] | 6",
    "^": "col[x] ^ -1", "/": "col[x] / 3", "/ 0": "col[x] / 0",
}
OPERATOR_STORAGES = [n for n, (k, _) in STORAGES.items() if k in ("int", "float", "missing", "mixed")]
# the operators that take texts, over every text storage
TEXT_OPERATORS = {"text +": "col[x] + '!'", "+ text": "'!' + col[x]", "text + text": "col[x] + col[x]",
                  "text *": "col[x] * 2", "* text": "2 * col[x]", "text ==": "col[x] == 'ab'",
                  "text !=": "col[x] != 'ab'", "text <": "col[x] < 'ab'", "text >=": "col[x] >= 'ab'"}
TEXT_STORAGES = [n for n, (k, _) in STORAGES.items() if k == "text"]
MIXED_STORAGES = [n for n, (k, _) in STORAGES.items() if k == "mixed"]
# the functions of texts alone
TEXT_ROWS = {name for name, (_, storages) in CATALOGUE.items()
             if {STORAGES[s][0] for s in storages} - {"missing", "mixed"} == {"text"}}


def test_every_catalogue_function_that_takes_numbers_or_texts_has_a_row():
    takes = {r[1] for r in T.arr_fn if r[6] and takes_numbers_or_texts(r)} - UNREPEATABLE
    # a function whose required parameters take dates and times alone is no number or text function
    dated = {r[1] for r in T.arr_fn if r[6] and formula_of(r) is None}
    assert takes - dated == set(CATALOGUE), sorted((takes - dated) ^ set(CATALOGUE))
    assert all(storages for _, storages in CATALOGUE.values())
    covered = {s for _, storages in CATALOGUE.values() for s in storages} | set(OPERATOR_STORAGES)
    assert covered == set(STORAGES)


# ---- outcomes -----------------------------------------------------------------------------------------------

def plain(value):
    value = host_value(value)
    if isinstance(value, float) and value.is_integer() and abs(value) < 2 ** 53:
        return int(value)  # 2.0 and 2 are one value
    if isinstance(value, complex) and value != value:
        return repr(value)  # a complex number with a NaN part: one value, by its parts
    return value


def kinded(value):
    """A value as plain() gives it, beside its kind where a join of Dask's partitions could change it without
    changing the value: a flag is no number (False is no 0), the host's datetimes, dates and durations are no
    Timestamps or Timedeltas of pandas; numbers of several storages stay one value (pandas' own promotion)."""
    v = plain(value)
    return type(v).__name__ if isinstance(v, (bool, datetime.date, datetime.time, datetime.timedelta)) else "", v


_ONCE_A_FRAME: dict[tuple, object] = {}


def once_a_frame(kind: str, df, check):
    """check() (a Spark job: how Spark hands a frame back) once for the frames of the same columns, storages and
    values, which the cells make anew each, kept under `kind`."""
    key = (kind, pickle.dumps(df))
    if key not in _ONCE_A_FRAME:
        _ONCE_A_FRAME[key] = check()
    return _ONCE_A_FRAME[key]


def round_trips_on_spark(df, psdf) -> bool:
    """Whether Spark's own round trip of the frame works (values near 2**63 beside a gap fail it)."""
    def check():
        try:
            psdf.to_pandas()
            return True
        except Exception:  # noqa: BLE001
            return False
    return once_a_frame("round trip", df, check)


def spark_held(df):
    """The frame as Spark holds it, or None where Spark holds column x in no storage of its own kind: a
    storage Spark has no type for (unsigned, ...), or numbers given as objects, which Spark holds in its doubles
    or its decimals of one scale."""
    import pyspark.pandas as ps
    try:
        psdf = ps.from_pandas(df)
        held = psdf.spark.frame().schema
    except Exception:  # noqa: BLE001 - a storage Spark has no type for
        return None
    if df["x"].dtype == object and held["x"].dataType.typeName() in ("double", "float", "decimal"):
        return None
    if df["x"].dtype == object:
        # objects Spark holds in a type of its own only where each comes back as it was (a Decimal NaN among
        # texts comes back as a missing text)
        def back():
            rows = psdf.spark.frame(index_col="_i").orderBy("_i").select("x").collect()
            return [plain(r[0]) for r in rows] == [plain(v) for v in df["x"].tolist()]
        if not once_a_frame("objects back", df, back):
            return None
    return psdf


def spark_value(value, read=plain):
    """A value of a Spark result's row as `read` gives it; a float's NaN is no missing value a step writes to
    Spark (missing is null on every Spark road): a value of its own, which no reference holds."""
    if isinstance(value, float) and math.isnan(value):
        return "NaN written to Spark"
    return read(value)


def outcome(make, formula, road, monkeypatch=None, read=plain, storage=False):
    """('values', the values as `read` gives them: plain values) or ('refused', the exception's type); with
    `storage`, ('storage', the result column's dtype as a text) in place of the values."""
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula)
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            made = make()  # a column x, or a frame of its own
            df = made if isinstance(made, pd.DataFrame) else pd.DataFrame({"x": made})
            if road == "rows":
                monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
                try:
                    out = TableCraftC._step_run_formula(df, step)["y"]
                finally:
                    monkeypatch.undo()
            elif road == "pandas":
                out = TableCraftC._step_run_formula(df, step)["y"]
            elif road in ("dask", "dask-pairs", "dask-one"):
                # two partitions, ("dask-pairs") partitions of two rows each, or ("dask-one") one partition
                import dask
                import dask.dataframe as dd
                parts = {"dask": 2, "dask-one": 1}.get(road, -(-len(df) // 2))
                with dask.config.set({"dataframe.convert-string": False}):
                    ddf = dd.from_pandas(df, npartitions=parts, sort=False)
                out = TableCraftC._step_run_formula(ddf, step)["y"].compute(scheduler="sync")
            else:
                psdf = spark_held(df)
                if psdf is None:
                    return "not held", None
                sdf = TableCraftC._step_run_formula(psdf, step)
                # read back through Spark's rows: exact (pandas' own conversion of a gap goes through floats)
                spark_rows = sdf.spark.frame(index_col="_i").orderBy("_i").select("y").collect()
                return "values", [spark_value(r[0], read) for r in spark_rows]
            if storage:
                return "storage", str(pd.Series(out).dtype)
            return "values", [read(v) for v in pd.Series(out).tolist()]
    except Exception as e:  # noqa: BLE001 - both roads must refuse alike
        if road == "spark" and "one Spark column cannot hold" in str(e):
            return "not held", None  # values of several kinds, which no Spark type holds together
        return "refused", raised(e)[0]


def leaves_int64(values):
    values = [v[1] if isinstance(v, tuple) and len(v) == 2 and isinstance(v[0], str) else v for v in values]  # kinded
    return any(isinstance(v, int) and not isinstance(v, bool) and not -(2 ** 63) <= v <= I64 for v in values)


def verdict(got, want):
    """'equal', 'refused alike', 'exact or refused', 'not held' (by the engine) or 'differs'."""
    if got[0] == "not held":
        return "not held"
    if got == want:
        return "refused alike" if got[0] == "refused" else "equal"
    if got == ("refused", OverflowError) and want[0] == "values" and leaves_int64(want[1]):
        return "exact or refused"
    if got[0] == want[0] == "refused":
        return "refused alike"
    if got[0] == want[0] == "values" and texts_alike(got[1], want[1]):
        return "equal"
    return "differs"


def texts_alike(got, want):
    # a text column's cells: numbers beside texts compare by value, as the per-row road holds them
    return len(got) == len(want) and all(g == w or (isinstance(g, float) and isinstance(w, int) and g == w)
                                         for g, w in zip(got, want))


# ---- the matrix -------------------------------------------------------------------------------------------------

# Differences the reference itself cannot settle: the vectorised forms' documented meanings that differ from
# the host's per-row functions on purpose (division by zero follows int64's rules on the vectorised road).
BY_ZERO = {"// 0", "% 0", "/ 0"}

# Recorded divergences of the vectorised road from the per-row road that this matrix found and that are open
# work, by rule (never by function name): each differing cell must fall under one of them, and the counts are
# printed with the tally.


def divergence(name, storage, got, want, road_rows=False):
    if name in EXACT_ROWS:
        return None
    return None


def cells(rows, rotate):
    """(row name, formula, storage) of the slice: all of them in the full run, else `rotate` storages per row
    taken in turn, so that every storage is met."""
    out = []
    turn = 0
    for name, (formula, storages) in rows.items():
        picked = storages if FULL else [storages[(turn + k) % len(storages)] for k in range(min(rotate, len(storages)))]
        turn += 1
        out.extend((name, formula, s) for s in picked)
    return out


PANDAS_CELLS = (cells(CATALOGUE, 3) + cells({k: (v, OPERATOR_STORAGES) for k, v in OPERATORS.items()}, 4) +
                cells({k: (v, TEXT_STORAGES + ["category-missing"] + MIXED_STORAGES) for k, v in TEXT_OPERATORS.items()}, 2))
# the rows this work made exact: none of their cells may differ, recorded divergence or not
EXACT_ROWS = {"REPLACE_EMPTY_NUM", "INT", "INT2", "N", "NANSUM", "NANPROD", "REMAINDER", "MOD", "QUOTIENT", "GCD",
              "ISEVEN", "ISODD", "ABS", "STR", "CONCAT", "ISLOGICAL", *OPERATORS, *TEXT_OPERATORS,
              # numbers held as objects (floats beside None, Decimals) take each row's meaning
              "SQRT", "LOG", "EXP", "SIN", "ROUND", "POWER", "TRUNC", "FLOOR", "CEILING", "AROUND", "SUM",
              # every function of texts alone: a missing cell and every text storage mean one thing on both roads
              *TEXT_ROWS}


def run_cells(road, selected, monkeypatch, reference="rows", storages=STORAGES, read=plain):
    tally = {"equal": 0, "refused alike": 0, "exact or refused": 0, "not held": 0, "differs": 0}
    recorded, differing = {}, []
    for name, formula, storage in selected:
        make = storages[storage][1]
        # an engine's partitions and batches run a formula as pandas runs it: vectorised, or the row road
        ref = reference if TableCraftC._all_f_has_fast(formula) else "rows"
        want = outcome(make, formula, ref, monkeypatch, read=read)
        got = outcome(make, formula, road, read=read)
        v = verdict(got, want)
        if v == "differs" and name.removeprefix("op ") in BY_ZERO and want == ("refused", ZeroDivisionError):
            v = "refused alike"  # the per-row host integers refuse; the vectorised road gives int64's inf / NaN
        tally[v] += 1
        if v != "differs":
            continue
        why = divergence(name, storage, got, want, road != "pandas" and ref == "rows") if ref == "rows" else None
        if why:
            recorded[why] = recorded.get(why, 0) + 1
        else:
            differing.append((formula, storage, got, want))
    return tally, recorded, differing


def report(capsys, road, selected, tally, recorded):
    with capsys.disabled():
        print(f"\nmatrix {road}: {len(selected)} cells {tally}; recorded divergences {recorded}")


def test_pandas_vectorised_road_gives_the_reference(monkeypatch, capsys):
    tally, recorded, differing = run_cells("pandas", PANDAS_CELLS, monkeypatch)
    report(capsys, "pandas", PANDAS_CELLS, tally, recorded)
    assert not differing, differing


def test_dask_partitions_give_pandas_values(monkeypatch, capsys):
    pytest.importorskip("dask.dataframe")
    selected = PANDAS_CELLS if FULL else PANDAS_CELLS[::6]
    # (the partitions, joined, hold each value of the whole frame's column with its kind)
    tally, recorded, differing = run_cells("dask", selected, monkeypatch, reference="pandas", read=kinded)
    report(capsys, "dask", selected, tally, recorded)
    assert not differing, differing


def test_spark_batches_give_pandas_values(spark, monkeypatch, capsys):
    selected = PANDAS_CELLS if FULL else PANDAS_CELLS[::45]
    tally, recorded, differing = run_cells("spark", selected, monkeypatch, reference="pandas")
    report(capsys, "spark", selected, tally, recorded)
    assert not differing, differing


# ---- a text function's values taken by a function of numbers ---------------------------------------------------

# texts with a missing cell in each marker a text column can hold
GAPPED_TEXTS = {
    "object-none": ("text", lambda: pd.Series(["ab", None, " 12 "], dtype=object)),
    "object-nan": ("text", lambda: pd.Series(["ab", float("nan"), " 12 "], dtype=object)),
    "string": ("text", lambda: pd.Series(["ab", None, " 12 "], dtype="string")),
    "string-nan": ("text", lambda: pd.Series(["ab", None, " 12 "], dtype=pd.StringDtype("python", na_value=np.nan))),
    "arrow-large-string": ("text", lambda: pd.Series(["ab", None, " 12 "], dtype=pd.ArrowDtype(pa.large_string()))),
}
# the catalogue's functions of texts, each inside every function whose first parameter takes numbers or flags
TEXT_FORMS = [CATALOGUE[r[1]][0] for r in T.arr_fn if r[1] in CATALOGUE and r[6][0][1] == "Text"]
NUMBER_FORMS = {r[1]: formula_of(r) for r in T.arr_fn if r[1] in CATALOGUE
                and set(r[6][0][1].split(", ")) & {"Integer", "Decimal", "Boolean"}}


def nested_cells():
    """(outer name, formula, storage): every pair over every storage in the full run; else each number
    function with text functions taken in turn, over None-marked objects and one more storage in turn."""
    names, out = list(GAPPED_TEXTS), []
    for k, (name, outer) in enumerate(NUMBER_FORMS.items()):
        inner_forms = TEXT_FORMS if FULL else [TEXT_FORMS[k % len(TEXT_FORMS)], TEXT_FORMS[(k + 7) % len(TEXT_FORMS)]]
        for inner in inner_forms:
            formula = outer.replace("col[x]", inner, 1)
            picked = names if FULL else ["object-none", names[1 + k % (len(names) - 1)]]
            out.extend((name, formula, s) for s in picked)
    return out


NESTED_CELLS = nested_cells()


def test_every_text_function_is_nested_in_the_suites_slice():
    assert {f for _, formula, _ in NESTED_CELLS for f in TEXT_FORMS if f in formula} == set(TEXT_FORMS)


@pytest.mark.parametrize("road", ["pandas", "dask"])
def test_a_text_functions_missing_values_inside_a_number_function_are_each_rows(road, monkeypatch, capsys):
    # NEGATIVE(UPPER(col[x])) over ['a', None]: each row's UPPER gives pandas' NA, which NEGATIVE keeps missing
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    tally, _, differing = run_cells(road, NESTED_CELLS, monkeypatch, "rows" if road == "pandas" else "pandas",
                                    GAPPED_TEXTS)
    with capsys.disabled():
        print(f"\nmatrix {road}, text functions inside number functions: {len(NESTED_CELLS)} cells {tally}")
    assert not differing, differing


# ---- two columns: operators between integer storages --------------------------------------------------------

# values that meet near 2**63 and 2**53 and below zero, row by row, with a gap where the storage has one
PAIR_STORAGES = {
    "int64": ("int64", [I64, -1, 2 ** 53 + 1, -I64 - 1]),
    "uint64": ("uint64", [2 ** 63, 2 ** 64 - 1, 2 ** 53, 5]),
    "Int64": ("Int64", [I64, -1, None, -I64 - 1]),
    "UInt64": ("UInt64", [2 ** 63, 2 ** 64 - 1, None, 5]),
    "arrow-int64": (pd.ArrowDtype(pa.int64()), [I64, None, 2 ** 53 + 1, -I64 - 1]),
    "arrow-uint64": (pd.ArrowDtype(pa.uint64()), [2 ** 63, 2 ** 64 - 1, 2 ** 53, None]),
}
# x and y of two storages, k shift counts in y's storage (one beyond every width)
PAIR_OPERATORS = {
    "<": "col[x] < col[y]", "==": "col[x] == col[y]", "!=": "col[y] != col[x]", ">=": "col[x] >= col[y]",
    "< beyond int64": "col[x] < 2 ** 63", "IS_LESS_THAN": "IS_LESS_THAN(col[y], col[x])",
    "chain": "-1 <= col[x] < col[y]", "chain, last link missing": "0 <= col[k] < col[x]",
    "chain in IF": "IF(col[k] < 64 <= col[k] + 64, 1, 0)",
    ">> column": "col[x] >> col[k]", "<< column": "col[k] << col[k]", "<< constant": "col[y] << 1",
    ">> constant": "col[x] >> 62", "<< negative": "col[x] << -1",
    "IF int beside float": "IF(col[k] > 0, col[x], 0.5)", "/": "col[x] / col[y]",
}
# the comparisons a filter takes (no formula functions)
PAIR_COMPARISONS = [n for n, f in PAIR_OPERATORS.items() if not re.search("<<|>>|/|[A-Z]{2}", f)]


# floats beside them: 2**53 and 2**63 as floats, NaN, a missing value, a fraction
FLOAT_STORAGES = {
    "float64": ("float64", [2.0 ** 53, 2.0 ** 63, -2.0 ** 63, float("nan")]),
    "Float64": ("Float64", [2.0 ** 53, 2.0 ** 63, None, -0.5]),
    "float32": ("float32", [2.0 ** 53, 2.0 ** 63, float("nan"), 0.5]),
    "arrow-float64": (pd.ArrowDtype(pa.float64()), [2.0 ** 53, 2.0 ** 63, None, -0.5]),
}


def pair_frame(x, y):
    def make():
        (tx, vx), (ty, vy) = PAIR_STORAGES[x], {**PAIR_STORAGES, **FLOAT_STORAGES}[y]
        return pd.DataFrame({"x": pd.Series(vx, dtype=tx), "y": pd.Series(vy, dtype=ty),
                             "k": pd.Series([3, 0, 1, 70], dtype=ty)})
    return make


PAIR_CELLS = [(name, x, y) for name in PAIR_OPERATORS for x in PAIR_STORAGES for y in PAIR_STORAGES]


def pair_verdicts(road, selected, monkeypatch):
    differing = []
    for name, x, y in selected:
        formula = PAIR_OPERATORS[name]
        want = outcome(pair_frame(x, y), formula, "rows", monkeypatch)
        got = outcome(pair_frame(x, y), formula, road)
        if verdict(got, want) == "differs":
            differing.append((formula, x, y, got, want))
    return differing


@pytest.mark.parametrize("name", PAIR_OPERATORS)
def test_operators_between_two_integer_storages_give_the_reference(name, monkeypatch):
    assert not pair_verdicts("pandas", [c for c in PAIR_CELLS if c[0] == name], monkeypatch)


def test_operators_between_two_integer_storages_on_dask_partitions(monkeypatch):
    pytest.importorskip("dask.dataframe")
    assert not pair_verdicts("dask", PAIR_CELLS if FULL else PAIR_CELLS[::7], monkeypatch)


def test_operators_between_two_integer_storages_on_spark_batches(spark, monkeypatch):
    pairs = {(x, y) for _, x, y in PAIR_CELLS if "uint" not in (x + y).lower()}  # Spark has no unsigned type
    held = {p for p in pairs if filter_outcome(pair_frame(*p), "col[x] == col[x]", spark=True)[0] != "not held"}
    cells = [c for c in PAIR_CELLS if c[1:] in held]
    assert cells and not pair_verdicts("spark", cells if FULL else cells[::9], monkeypatch)


def filter_outcome(make, text, spark=False):
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            if not spark:
                return "rows", kept_rows(make(), text)
            try:
                df = make()
                psdf = on_spark(df)
            except Exception:  # noqa: BLE001 - a storage Spark has no type for
                return "not held", None
            if not round_trips_on_spark(df, psdf):  # the storages as Spark holds them and hands them back
                return "not held", None
            got = TableCraftC._step_run_filter(psdf, make_step("RUN_FILTER", FILTER_EXPRESSION=text))
            return "rows", sorted(got.to_pandas().index.tolist())
    except Exception:  # noqa: BLE001 - refused alike (Spark's worker errors arrive wrapped)
        return "refused", None


def filter_reference(formula):
    """The formula whose per-row truths a filter keeps: a chain's links joined as the query joins truths (a
    missing link leaves its row out unless a False decides it), anything else as it is."""
    node = ast.parse(formula, mode="eval").body
    if not isinstance(node, ast.Compare) or len(node.ops) == 1:
        return formula
    signs = {ast.Lt: "<", ast.LtE: "<=", ast.Eq: "==", ast.NotEq: "!=", ast.Gt: ">", ast.GtE: ">="}
    operands = [ast.unparse(v) for v in (node.left, *node.comparators)]
    return " & ".join(f"({a} {signs[type(op)]} {b})" for a, op, b in zip(operands, node.ops, operands[1:]))


@pytest.mark.parametrize("name", PAIR_COMPARISONS)
def test_filters_compare_two_integer_storages_as_each_row(name, monkeypatch):
    # a filter keeps the rows whose per-row value is True, and refuses what each row refuses
    differing = []
    for x in PAIR_STORAGES:
        for y in PAIR_STORAGES:
            want = outcome(pair_frame(x, y), filter_reference(PAIR_OPERATORS[name]), "rows", monkeypatch)
            want = ("rows", [i for i, v in enumerate(want[1]) if v is True]) if want[0] == "values" else ("refused", None)
            got = filter_outcome(pair_frame(x, y), PAIR_OPERATORS[name])
            if got != want:
                differing.append((x, y, got, want))
    assert not differing


@pytest.mark.parametrize("formula", ["col[x] == col[y]", "col[x] < col[y]", "col[y] >= col[x]", "col[x] != 2.0 ** 63",
                                     "-1 < col[y] <= col[x]", "IS_EQUAL(col[x], 9007199254740992.0)",
                                     "col[y] == 9007199254740993", "2 ** 70 > col[y]"])
def test_integers_beside_floats_compare_as_each_row(formula, monkeypatch):
    # never the integers taken as floats; a NaN is unordered, a missing value missing
    differing = []
    for x in PAIR_STORAGES:
        for y in FLOAT_STORAGES:
            want = outcome(pair_frame(x, y), formula, "rows", monkeypatch)
            if verdict(outcome(pair_frame(x, y), formula, "pandas"), want) == "differs":
                differing.append((x, y, "pandas", want))
            if "IS_" not in formula:
                want = outcome(pair_frame(x, y), filter_reference(formula), "rows", monkeypatch)
                kept = ("rows", [i for i, v in enumerate(want[1]) if v is True]) if want[0] == "values" else ("refused", None)
                if filter_outcome(pair_frame(x, y), formula) != kept:
                    differing.append((x, y, "filter", want))
    assert not differing


@pytest.mark.parametrize("flags", ["bool", "boolean", pd.ArrowDtype(pa.bool_())])
def test_arrow_numbers_beside_flags_compare_as_each_row(flags, monkeypatch):
    # a flag beside a number is the integer 1 or 0, whichever storage holds either
    frame = lambda: pd.DataFrame({  # noqa: E731
        "i": pd.Series([2 ** 63 - 1, None, 0, 1], dtype=pd.ArrowDtype(pa.int64())),
        "u": pd.Series([2 ** 64 - 1, None, 0, 1], dtype=pd.ArrowDtype(pa.uint64())),
        "f": pd.Series([0.5, None, -0.5, 1.0], dtype=pd.ArrowDtype(pa.float64())),
        "b": pd.Series([True, False, True, True], dtype=flags)})
    differing = []
    for formula in ["col[i] < col[b]", "col[b] <= col[u]", "col[f] == col[b]", "col[b] != col[i]",
                    "0 <= col[b] < col[f]"]:
        want = outcome(frame, formula, "rows", monkeypatch)
        if want[0] != "values" or outcome(frame, formula, "pandas") != want:
            differing.append((formula, outcome(frame, formula, "pandas"), want))
    assert not differing


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("nullable", ["Int32", "Float64", "boolean", pd.ArrowDtype(pa.float64()),
                                      pd.ArrowDtype(pa.int64())])
def test_nullable_numbers_beside_a_float_nan_compare_as_each_row(nullable, road, monkeypatch):
    # a NaN of numpy's floats is a float (unequal, unordered), never a missing value; the nullable side's own
    # missing value stays missing, whether the nullable numbers are a column or a function's values
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    frame = lambda: pd.DataFrame({  # noqa: E731
        "n": pd.Series([1, None, 0, 1], dtype=nullable), "f": [float("nan"), 1.0, float("nan"), 1.0],
        "c": [1, -1, -1, 1]})
    differing = []
    for formula in ["col[n] == col[f]", "col[f] != col[n]", "col[n] < col[f]", "col[f] >= col[n]",
                    "IS_EQUAL(col[n], col[f])", "IF(col[c] > 0, col[f], col[n]) == col[f]"]:
        want, got = outcome(frame, formula, "rows", monkeypatch), outcome(frame, formula, road)
        if want[0] != "values" or verdict(got, want) != "equal":
            differing.append((formula, got, want))
    assert not differing


def nan_apart(value):
    # a float NaN is a number, apart from the missing values plain() takes it with
    return "NaN" if isinstance(value, float) and math.isnan(value) else plain(value)


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("nullable", ["Int64", "UInt64", "Int32", "Float64", "boolean", pd.ArrowDtype(pa.int64()),
                                      pd.ArrowDtype(pa.uint64()), pd.ArrowDtype(pa.float64())])
def test_nullable_numbers_beside_a_float_nan_compute_as_each_row(nullable, road, monkeypatch):
    # each row's NaN is a number (NaN + 1 is NaN, 1 ** NaN and NaN ** 0 are 1.0), never a missing value; the
    # nullable side's own missing value stays missing
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    frame = lambda: pd.DataFrame({  # noqa: E731
        "n": pd.Series([1, None, 0, 1], dtype=nullable), "f": [float("nan"), 1.0, float("nan"), 1.5]})
    differing = []
    for formula in ["col[n] + col[f]", "col[f] - col[n]", "col[n] * col[f]", "col[n] / col[f]", "col[n] // col[f]",
                    "col[n] % col[f]", "col[f] % (col[n] + 1)", "col[n] ** col[f]", "col[f] ** col[n]",
                    "-col[n] - col[f]", "col[n] + (1e400 - 1e400)", "(1e400 - 1e400) ** col[n]",
                    "col[n] * 2 + col[f]"]:
        want = outcome(frame, formula, "rows", monkeypatch, read=nan_apart)
        got = outcome(frame, formula, road, read=nan_apart)
        if want[0] != "values" or "NaN" not in want[1] or got != want:
            differing.append((formula, got, want))
    assert not differing


@pytest.mark.parametrize("texts", ["string", "string-pyarrow", "arrow-large-string", "string-nan"])
def test_texts_beside_nullable_numbers_are_unequal_as_each_row(texts, monkeypatch):
    # no number equals a text; a missing value of either side leaves its row missing (a text missing as
    # NaN is handed to each row as the NaN, which no number equals)
    dtype = (pd.StringDtype("pyarrow", na_value=float("nan")) if texts == "string-nan"
             else STORAGES[texts][1]().dtype)
    frame = lambda: pd.DataFrame({  # noqa: E731
        "t": pd.Series(["1", "b", None, "ab"], dtype=dtype),
        "I": pd.Series([1, None, 3, 4], dtype="Int64"), "F": pd.Series([1.0, 2.5, None, 4.0], dtype="Float64"),
        "c": pd.Series([True, None, False, True], dtype="boolean"),
        "a": pd.Series([1, None, 3, None], dtype=pd.ArrowDtype(pa.int64()))})
    differing = []
    for formula in ["col[I] == col[t]", "col[t] != col[F]", "col[c] != col[t]", "col[t] == col[a]",
                    "IS_EQUAL(col[a], col[t])", "IF(col[I] == col[t], 1, 0)"]:
        want, got = outcome(frame, formula, "rows", monkeypatch), outcome(frame, formula, "pandas")
        if want[0] != "values" or got != want:
            differing.append((formula, got, want))
    assert not differing


@pytest.mark.parametrize("formula", ["col[x] << -1", "col[x] >> col[n]", "col[n] << col[n]", "2 << col[n]"])
def test_a_negative_shift_count_is_refused_as_each_row_refuses_it(formula, monkeypatch):
    df = pd.DataFrame({"x": pd.Series([5, None, 1], dtype="Int64"), "n": [1, 2, -3]})
    for rows in (False, True):
        if rows:
            monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
        with pytest.raises(ValueError, match="^negative shift count$"):
            formula_values(df.copy(), formula)


def spark_pair_frame():
    # storages Spark holds and hands back: int64 near 2**63, nullable integers with a gap
    return pd.DataFrame({"x": pd.Series([I64, -1, 2 ** 53 + 1, -I64 - 1]), "y": pd.Series([5, -1, None, 7], dtype="Int64"),
                         "k": pd.Series([3, 0, 1, 70], dtype="Int64")})


@pytest.mark.parametrize("text", ["-1 <= col[x] < col[y]", "0 <= col[k] < col[y]", "col[x] != col[y]",
                                  "col[k] < 64 <= col[x]"])
def test_spark_filters_compare_two_integer_storages_as_pandas(spark, text):
    want = filter_outcome(spark_pair_frame, text)
    assert want[0] == "rows" and filter_outcome(spark_pair_frame, text, spark=True) == want


@pytest.mark.parametrize("formula", ["'a' < col[s] * 10 ** 9 < 'b'", "0 < col[x] < col[x] ** 10 ** 7"])
def test_a_chain_of_comparisons_takes_the_size_analysis(formula):
    df = pd.DataFrame({"s": ["ab", "c"], "x": [3, 5]})
    with pytest.raises(ValueError, match="would"):
        formula_values(df, formula)
    with pytest.raises(ValueError, match="would"):
        kept_rows(df, formula)


# ---- the faults the matrix's roads had, as rows -------------------------------------------------------------

def formula_values(df, formula):
    out = TableCraftC._step_run_formula(df, make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula))
    return [plain(v) for v in out["y"].tolist()]


def kept_rows(df, text):
    return sorted(TableCraftC._step_run_filter(df, make_step("RUN_FILTER", FILTER_EXPRESSION=text)).index.tolist())


@pytest.mark.parametrize("formula, want", [
    ("REPLACE_EMPTY_NUM(col[id], 0)", [BIG, 0, 7]),
    ("INT(col[id])", [BIG, MISSING, 7]),
    ("INT2(col[id])", [BIG, MISSING, 7]),
    ("NANSUM(col[id], col[id])", [2 * BIG, MISSING, 14]),
    ("NANSUM(col[k], 1)", [BIG + 1, 2 ** 53 + 2, 8]),
    ("NANPROD(col[k], 1)", [BIG, 2 ** 53 + 1, 7]),
    ("INT2(col[k])", [BIG, 2 ** 53 + 1, 7]),
    ("INT(col[k])", [BIG, 2 ** 53 + 1, 7]),
    ("N(col[k])", [BIG, 2 ** 53 + 1, 7]),
    ("REMAINDER(col[m], 7)", [0, 0, 6]),
    ("MOD(col[m], 7)", [0, 0, 6]),
    ("GCD(col[u], col[v])", [5, 1, 1]),
    ("ISODD(col[a])", [True, MISSING, False]),
    ("MOD(col[a], 2)", [1, MISSING, 0]),
])
def test_integer_ids_keep_every_digit_on_both_roads(formula, want, monkeypatch):
    df = pd.DataFrame({"id": pd.Series([BIG, None, 7], dtype="Int64"), "k": [BIG, 2 ** 53 + 1, 7],
                       "m": [-2 ** 63 + 1, 7, -1], "u": pd.Series([2 ** 64 - 1, 1, 2 ** 63], dtype="uint64"),
                       "v": pd.Series([10 ** 18, 3, 3], dtype="uint64"),
                       "a": pd.Series([BIG, None, -4], dtype=pd.ArrowDtype(pa.int64()))})
    assert formula_values(df.copy(), formula) == want
    monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
    assert formula_values(df.copy(), formula) == want


@pytest.mark.parametrize("storage", ["Int64", "int64", "UInt64"])
@pytest.mark.parametrize("formula", ["col[i] + INT(col[i])", "INT(col[i]) * 2", "col[i] - INT(-col[i])",
                                     "SUM(col[i], INT(col[i]))", "INT2(col[i]) + INT(col[i])"])
def test_a_functions_integer_result_takes_the_operators_guards(storage, formula, monkeypatch):
    # a nullable result handed back by a function is a column for the operators: exact or refused, never wrapped
    df = pd.DataFrame({"i": pd.Series([2 ** 63 - 1, 5] + ([None] if storage != "int64" else []), dtype=storage)})
    with pytest.raises(OverflowError, match="does not fit in a 64-bit integer"):
        formula_values(df.copy(), formula)
    small = df.assign(i=pd.Series([3, 5] + ([None] if storage != "int64" else []), dtype=storage))
    want = formula_values(small.copy(), formula)
    monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
    assert formula_values(small.copy(), formula) == want and want[:2] != [MISSING, MISSING]


def integer_frame():
    return pd.DataFrame({
        "o": pd.Series([I64, -I64 - 1, 5], dtype=object), "s": pd.Series([3, 0, 5], dtype="uint64"),
        "f": [True, False, True], "n": pd.Series([BIG, None, 7], dtype="Int64"),
        "c": pd.Series([6, None, -4], dtype="category"), "w": pd.Series([-3, 2 ** 63 + 5, 4], dtype="category"),
        "a": pd.Series([BIG, None, -7], dtype=pd.ArrowDtype(pa.int64())), "i8": pd.Series([-128, 1, 127], dtype="int8"),
        "n8": pd.Series([-128, None, 127], dtype="Int8"), "nb": pd.Series([True, None, False], dtype="boolean"),
        # numpy's integers held as objects, one of them beyond int64
        "np": pd.Series([np.int64(5), np.uint64(2 ** 64 - 1), np.int8(-3)], dtype=object),
        "u": pd.Series([2 ** 64 - 1, 1, 2], dtype="uint64"), "ua": pd.Series([1, 2, 3], dtype=pd.ArrowDtype(pa.uint64()))})


def both_roads(formula, monkeypatch):
    """The formula's values on the vectorised road and on the per-row road, or the type of what each raised."""
    out = []
    for rows in (False, True):
        if rows:
            monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
        try:
            out.append(formula_values(integer_frame(), formula))
        except Exception as e:  # noqa: BLE001 - the kind is compared
            out.append(type(e))
        finally:
            monkeypatch.undo()
    return out


@pytest.mark.parametrize("formula, want", [
    # bits and inversion of every integer storage: the host integers' (never truth values, never unsigned bits)
    ("col[o] & 6", [6, 0, 4]), ("col[o] | 1", [I64, -I64, 5]), ("col[o] ^ 3", [I64 ^ 3, (-I64 - 1) ^ 3, 6]),
    ("~col[s]", [-4, -1, -6]), ("~col[n]", [-BIG - 1, MISSING, -8]), ("col[n] & 1", [1, MISSING, 1]),
    ("col[a] ^ -1", [-BIG - 1, MISSING, 6]), ("col[c] | 1", [7, MISSING, -3]),
    # flags beside integers and under arithmetic are 1 and 0
    ("col[f] | 6", [7, 6, 7]), ("-col[f]", [-1, 0, -1]), ("NEGATIVE(col[f])", [-1, 0, -1]), ("SIGN(col[f])", [1, 0, 1]),
    ("col[f] + col[f]", [2, 0, 2]), ("col[f] - col[nb]", [0, MISSING, 1]), ("col[f] ** col[f]", [1, 1, 1]),
    # so is a flag written in the formula or made of its constants (a truth value of constants stays vectorised)
    ("col[s] - True", [2, -1, 4]), ("col[s] - (not 0)", [2, -1, 4]),
    # numpy's integers among objects are the integers they hold, on both roads
    ("col[np] & 6", [4, 6, 4]), ("col[np] % -7", [-2, (2 ** 64 - 1) % -7, -3]), ("GCD(col[np], 6)", [1, 3, 3]),
    # a base beyond int64 to the power 0 or a negative power
    ("col[w] ** 0", [1, 1, 1]), ("col[w] ** -1", [-1 / 3, 1 / (2 ** 63 + 5), 0.25]),
    # IF of integers keeps each row's integer: no host integer wrapped into unsigned, no unsigned beside signed in floats
    ("IF(col[u] > 1, col[u], -1)", [2 ** 64 - 1, -1, 2]), ("IF(col[u] > 1, col[u], col[i8])", [2 ** 64 - 1, 1, 2]),
    ("IF(col[n] > 0, col[n], col[u])", [BIG, MISSING, 7]), ("IF(col[i8] > 0, col[i8], 1000)", [1000, 1, 127]),
    # two host integers, one beyond int64: never wrapped into int64
    ("IF(col[i8] > 0, 2 ** 63, 2)", [2, 2 ** 63, 2 ** 63]), ("IF(col[i8] > 0, -2 ** 63 - 1, 2)", [2, -2 ** 63 - 1, -2 ** 63 - 1]),
    # IFNA of integers fills with integers the column's own type cannot hold
    ("IFNA(col[n8], -1000)", [-128, -1000, 127]), ("IFNA(col[a], col[u])", [BIG, 1, -7]), ("IFNA(col[u], 0)", [2 ** 64 - 1, 1, 2]),
    # nothing to fill: a fallback beyond int64 is never used
    ("IFNA(col[ua], 2 ** 63)", [1, 2, 3]), ("REPLACE_EMPTY_NUM(col[ua], 2 ** 63)", [1, 2, 3]),
    ("ROUND(col[f], -1)", [0, 0, 0]), ("ROUND(col[nb], -1)", [0, MISSING, 0]),
    # a category column by its values, on both roads
    ("INT(col[c])", [6, MISSING, -4]), ("LCM(col[c], 4)", [12, MISSING, 4]), ("ATAN(col[c])", [np.arctan(6.0), MISSING, np.arctan(-4.0)]),
    ("GCD(col[c], 4)", [2, MISSING, 4]), ("ISEVEN(col[c])", [True, MISSING, True]),
    # LCM of nullable, Arrow and unsigned integers
    ("LCM(col[n], 2)", [2 * BIG, MISSING, 14]), ("LCM(col[a], 3)", [3 * BIG, MISSING, 21]), ("LCM(col[s], col[s])", [3, 0, 5]),
    # whole numbers of integers are the integers themselves
    ("CEILING2(col[a])", [BIG, MISSING, -7]), ("FLOOR2(col[a])", [BIG, MISSING, -7]), ("FIX(col[a])", [BIG, MISSING, -7]),
    ("IS_NTH_ELEMENT(col[a], 2)", [False, MISSING, False]),
    # float functions of narrow integers and of integer objects in float64, as each row's host number: numpy's
    # functions of the float
    ("ACOT(col[i8])", [np.pi / 2 - np.arctan(float(v)) for v in (-128, 1, 127)]),
    ("COT(col[i8])", [1 / np.tan(float(v)) for v in (-128, 1, 127)]),
    ("ATAN(col[n8])", [np.arctan(-128.0), MISSING, np.arctan(127.0)]), ("SIN(col[nb])", [np.sin(1.0), MISSING, 0]),
    ("DIVIDE(col[o], 2)", [I64 / 2, (-I64 - 1) / 2, 2.5]), ("HYPOT(col[o], 0)", [float(I64), float(I64 + 1), 5]),
])
def test_integer_storages_give_the_per_row_values_on_both_roads(formula, want, monkeypatch):
    assert both_roads(formula, monkeypatch) == [want, want]


@pytest.mark.parametrize("formula, message", [
    ("~col[u]", "The ~"), ("col[u] | 1", "The |"), ("LCM(col[u], 2)", "LCM"), ("LCM(col[n], col[m])", "LCM"),
    ("ROUND(col[w], -1)", "ROUND"), ("ROUND(col[w], 0)", "ROUND"), ("col[w] + 1", "The +"), ("LCM(col[w], 1)", "LCM"),
    ("col[np] + 1", "The +"), ("col[w] ** 1", "The **"), ("col[o] + True", "The +"), ("col[o] - (1 in [1])", "The -"),
    ("col[o] + ISNUMBER(1)", "The +"),  # a function of constants alone gives a 0-d array
])
def test_integer_results_beyond_int64_are_refused_as_overflows(formula, message, monkeypatch):
    # the per-row road's host integers leave int64 there: the vectorised road names the operation
    df = integer_frame().assign(u=pd.Series([2 ** 64 - 1, 1, 2], dtype="uint64"),
                                m=pd.Series([2 ** 62 + 1, 3, None], dtype="Int64"))
    with pytest.raises(OverflowError, match=f"^{re.escape(message)} result does not fit in a 64-bit integer"):
        formula_values(df.copy(), formula)
    monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
    assert leaves_int64(formula_values(df.copy(), formula))


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("dtype", ["Int64", "UInt64", "Int32", pd.ArrowDtype(pa.int64())], ids=str)
@pytest.mark.parametrize("fallback", ["2 ** 70", "2 ** 64", "-2 ** 63 - 1"])
def test_ifna_of_integers_refuses_a_fallback_beyond_int64_where_a_row_takes_it(fallback, dtype, road, monkeypatch):
    # as every integer function meets a constant beyond int64: refused naming the function where a row's result
    # takes it, every row's own value where none does (each Dask partition alike); each row's host integers exact
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    formula = f"IFNA(col[x], {fallback})"
    gap, full = (lambda: pd.Series([1, None, 3], dtype=dtype)), (lambda: pd.Series([1, 2, 3], dtype=dtype))
    assert outcome(full, formula, road) == ("values", [1, 2, 3])
    assert outcome(gap, formula, road) == ("refused", OverflowError)
    with pytest.raises(OverflowError, match=r"^IFNA result does not fit in a 64-bit integer$"):
        formula_values(pd.DataFrame({"x": gap()}), formula)
    want = outcome(gap, formula, "rows", monkeypatch)
    assert want == ("values", [1, eval(fallback), 3]) and verdict(outcome(gap, formula, road), want) == "exact or refused"


@pytest.mark.parametrize("text, kept", [
    ("(col[o] & 6) == 4", [2]), ("~col[s] < 0", [0, 1, 2]), ("(col[f] | 6) == 7", [0, 2]), ("-col[f] < 0", [0, 2]),
    ("((col[n] & 1) == 1) | col[n].isnull()", [0, 1, 2]), ("(col[c] | 1) == 7", [0]),
])
def test_filters_take_the_bit_operators_of_integers(text, kept):
    assert kept_rows(integer_frame(), text) == kept


@pytest.mark.parametrize("formula, storage", [
    ("ISEVEN(col[x])", "boolean"), ("ISODD(col[x])", "boolean"), ("GCD(col[x], 2)", "boolean"), ("LCM(col[x], 2)", "boolean"), ("TIME(col[x], 2, 2)", "boolean"),
    ("TRUNC(col[x])", "boolean"),
])
def test_a_parameter_each_row_takes_as_an_integer_means_one_thing_on_both_roads(formula, storage, monkeypatch):
    # flags where each row's form takes an integer: refused alike; TRUNC of a flag is its integer
    make = STORAGES[storage][1]
    want = outcome(make, formula, "rows", monkeypatch)
    assert verdict(outcome(make, formula, "pandas"), want) in ("equal", "refused alike"), want
    assert (want[0] == "values") == formula.startswith("TRUNC")


NOT_INTEGERS = {
    "float64": lambda: pd.Series([4.0, 3.0], dtype="float64"), "float32": lambda: pd.Series([4.0], dtype="float32"),
    "nan": lambda: pd.Series([float("nan")]), "Float64": lambda: pd.Series([None, 4.0], dtype="Float64"),
    "arrow-double": lambda: pd.Series([None, 4.0], dtype=pd.ArrowDtype(pa.float64())),
    "object-float": lambda: pd.Series([2, 4.0], dtype=object),
    "object-float-none": lambda: pd.Series([2, None, 4.0], dtype=object),
    "object-decimal": lambda: pd.Series([Decimal(4)], dtype=object),
    "object-numpy-flag": lambda: pd.Series([np.int64(2), np.bool_(True)], dtype=object),
    "category-float": lambda: pd.Series([4.0, None], dtype="category"),
}


@pytest.mark.parametrize("storage", NOT_INTEGERS)
@pytest.mark.parametrize("formula", ["ISEVEN(col[x])", "ISODD(col[x])", "GCD(col[x], 2)", "LCM(2, col[x])"])
def test_a_value_each_row_refuses_as_an_integer_is_refused_on_both_roads(storage, formula, monkeypatch):
    # Decimals and flags: each row's form takes integers alone, with the same TypeError; a float holding a whole
    # number is that integer (NaN and None a missing value), on both roads alike
    df = pd.DataFrame({"x": NOT_INTEGERS[storage]()})
    if storage not in ("object-decimal", "object-numpy-flag"):
        want = outcome(NOT_INTEGERS[storage], formula, "rows", monkeypatch)
        assert verdict(outcome(NOT_INTEGERS[storage], formula, "pandas"), want) in ("equal", "refused alike")
        assert want[0] == "values", want
        return
    errors = []
    for rows in (False, True):
        if rows:
            monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
        with pytest.raises(TypeError, match=r"^Argument '\w+' has incorrect type \(expected int, got") as e:
            formula_values(df.copy(), formula)
        errors.append(str(e.value).split(", got ")[1])
    assert errors[0] == errors[1]


@pytest.mark.parametrize("formula", ["ISEVEN(4.0)", "ISODD(True)", "GCD(col[x], 2.0)", "LCM(-0.0, col[x])",
                                     "TIME(1.0, 2, 3)"])
def test_a_constant_each_row_refuses_as_an_integer_is_refused_on_every_road(formula, monkeypatch):
    df = pd.DataFrame({"x": [4, 6]})
    if "True" not in formula:
        # a float holding a whole number is that integer, on every road
        whole = formula.replace("4.0", "4").replace("2.0", "2").replace("-0.0", "0").replace("1.0", "1")
        want = formula_values(df.copy(), whole)
        assert formula_values(df.copy(), formula) == want
        monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
        assert formula_values(df.copy(), formula) == want
        return
    with pytest.raises(TypeError, match=r"^Argument '\w+' has incorrect type \(expected int, got (float|bool)\)$"):
        formula_values(df.copy(), formula)
    if "col[" not in formula:
        with pytest.raises(TypeError, match="expected int"):
            TableCraftC.instant_eval(formula, df, -1)
    monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
    with pytest.raises(TypeError, match="expected int"):
        formula_values(df.copy(), formula)


# ---- integer parameters: a column of whole floats, or of objects, holds the integers it reads as ----------------

# a value of each catalogue type for the parameters around the one under test (the texts long enough for a slice or
# a width, a radix, a side and a fill character where a function asks for one)
INTEGER_BESIDE = {"Integer": "col[i]", "Integer, Decimal": "col[f]", "Text": "col[s]", "DateTime": "col[t]",
                  "Decimal": "col[f]", "Any": "col[f]", "Boolean": "True", "Integer, Decimal, Text": "col[f]",
                  "Integer, Decimal, Boolean": "col[f]"}
INTEGER_OWN = {("PAD", 2): "'left'", ("PAD", 3): "'*'", ("RJUST", 2): "'*'", ("LJUST", 2): "'*'",
               ("DECIMAL", 0): "'101'", ("BASE", 0): "col[i]"}
# the integers under test (a width, a count, a radix, a month or a day: 2, which every one of them takes), and a gap
INTEGER_HOLDERS = {"float64": lambda: pd.Series([2.0, float("nan"), 2.0]),
                   "object": lambda: pd.Series([2.0, None, 2.0], dtype=object),
                   "object of integers": lambda: pd.Series([2, None, 2], dtype=object),
                   "object of numpy's floats": lambda: pd.Series([np.float64(2.0), None, np.float64(2.0)], dtype=object),
                   "object of numpy's float32": lambda: pd.Series([np.float32(2.0), np.float32("nan"), np.float32(2.0)],
                                                                  dtype=object),
                   "Float64": lambda: pd.Series([2.0, None, 2.0], dtype="Float64"),
                   # numpy's integers as objects hold the integers they are, a gap beside them or not
                   "object of numpy's integers": lambda: pd.Series([np.int64(2), np.int32(2), np.uint8(2)], dtype=object),
                   "object of numpy's int64": lambda: pd.Series([np.int64(2), None, np.int64(2)], dtype=object)}


def per_row_form(name):
    return getattr(T, f"trv_{name.lower()}")


def integer_calls():
    """(function, formula) for every catalogue parameter that takes an integer: col[d] there, each other required
    parameter before it (and the optional ones before it) a value of its own kind."""
    out = []
    for row in T.arr_fn:
        params = row[6]
        for k, p in enumerate(params):
            if p[1] != "Integer" or row[1] in UNREPEATABLE:
                continue
            args = []
            for j, q in enumerate(params):
                if j > k and not q[0].startswith("!"):
                    break
                own = INTEGER_OWN.get((row[1], j))
                args.append("col[d]" if j == k else own or (INTEGER_BESIDE[q[1]] if j == 0 else "2"))
            if row[1] in ("DATE", "TIME"):
                args = ["col[d]" if j == k else "2" for j in range(3)]
            out.append((row[1], k, f"{row[1]}({', '.join(args)})"))
    return out


INTEGER_CALLS = integer_calls()


def takes_a_fraction(name, k):
    """Whether the function's per-row form takes a fraction at its k-th parameter as the number it is: it declares a
    type of numbers there (ADD), or declares no type at all, a host operator of any numbers (IS_NTH_ELEMENT)."""
    form = per_row_form(name)
    if k >= len(form.declared):
        return False  # the last of a tail (LARGE's k): its own form reads it
    declared = {n: text for n, text in form.declared}
    return declared[form.declared[k][0]] not in (None, "int") or not any(declared.values())


def takes_none(name, k):
    """Whether None at the function's k-th parameter is a value of its own there (no end, no start), as its per-row
    form declares it or defaults to it."""
    form = per_row_form(name)
    if k >= len(form.declared):
        return False
    parameter = inspect.signature(form).parameters[form.declared[k][0]]
    return parameter.name in form.takes_none or (parameter.default is None)


def test_every_catalogue_integer_parameter_reads_whole_floats_or_takes_any_number():
    # the per-row form's parameter is one of its integers, or the form takes fractions there as the numbers they are
    for name, k, _ in INTEGER_CALLS:
        form = per_row_form(name)
        names = [n for n, _ in form.declared]
        assert k >= len(names) or names[k] in form.integers or takes_a_fraction(name, k), (name, k)


def integer_parameter_frame(holder):
    d = holder()
    return lambda: pd.DataFrame({"i": [4, 6, 9], "f": [1.25, 2.5, 3.75], "s": ["abcdefghij", "fgh", "ijklmnopqrstuvwxyz"],
                                 "t": pd.to_datetime(["2020-01-01", "2021-02-03", "2022-03-04"]), "d": d})


INTEGER_CELLS = [(name, formula, holder) for name, k, formula in INTEGER_CALLS if not takes_a_fraction(name, k)
                 for holder in INTEGER_HOLDERS if not (takes_none(name, k) and holder.startswith("object"))]


@pytest.mark.parametrize("road", ["rows", "pandas", "dask"])
def test_integer_parameters_read_a_column_of_whole_floats_or_objects_as_its_integers(road, monkeypatch):
    # each row's value of the integers the column holds (pandas' nullable ones: a missing one gives a missing
    # result), never a refusal of the column's storage
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    differing = []
    for name, formula, holder in INTEGER_CELLS:
        # the same integers and gaps, in pandas' nullable integers
        integers = integer_parameter_frame(lambda: pd.Series([None if pd.isna(v) else int(v)
                                                              for v in INTEGER_HOLDERS[holder]()], dtype="Int64"))
        want = outcome(integers, formula, "rows", monkeypatch)
        got = outcome(integer_parameter_frame(INTEGER_HOLDERS[holder]), formula, road, monkeypatch)
        if want[0] != "values" or verdict(got, want) != "equal":
            differing.append((formula, holder, got, want))
    assert not differing, differing


@pytest.mark.parametrize("formula, values, want", [
    ("ISEVEN(col[x])", pd.Series([None, None], dtype="Float64"), [MISSING, MISSING]),
    ("ISODD(col[x])", pd.Series([np.int64(3), 2 ** 70 + 1, 4], dtype=object), [True, True, False]),
    ("ISEVEN(col[x])", pd.Series([-2 ** 63, None, 3], dtype=pd.ArrowDtype(pa.int64())), [True, MISSING, False]),
    ("ISEVEN(col[x])", pd.Series([6, None, -3], dtype="category"), [True, MISSING, False]),
])
def test_integers_of_every_storage_keep_their_parity(formula, values, want, monkeypatch):
    assert formula_values(pd.DataFrame({"x": values}), formula) == want
    monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
    assert formula_values(pd.DataFrame({"x": values}), formula) == want


def typed_outcome(values, formula, road, monkeypatch):
    """outcome(), each value with its type: 2.5 and Decimal('2.5') are not one result."""
    got = outcome(lambda: values, formula, road, monkeypatch)
    return got if got[0] != "values" else ("values", [(type(v), v) for v in got[1]])


BIG_DECIMALS = pd.Series([Decimal(2 ** 53 + 1), Decimal("-2.5"), Decimal(10 ** 20 + 1) + Decimal("0.5")], dtype=object)


@pytest.mark.parametrize("values", [
    pd.Series([1.5, None, -2.0], dtype=object), pd.Series([1.5, pd.NA, -2.0], dtype=object),
    pd.Series([1.5, float("nan"), -2.0], dtype=object), pd.Series([np.float32(1.5), 2, np.float64(-2.0)], dtype=object),
    BIG_DECIMALS, pd.Series([Decimal("2.5"), None], dtype=object),
    pd.Series([Decimal(2 ** 53 + 1), 3, 0.5], dtype=object), pd.Series([Fraction(7, 2), None, 2], dtype=object),
    pd.Series([True, 1.5, -2.0], dtype=object), BIG_DECIMALS.astype("category"),
    pd.Series([3, None, -4], dtype=object), pd.Series([3, pd.NA, -4], dtype=object),
    pd.Series([None, None], dtype=object),
], ids=["float-none", "float-na", "float-nan", "numpy-floats", "decimals", "decimal-none",
        "decimal-int-float", "fraction-none", "flag-float", "category-decimals", "int-none", "int-na", "none"])
@pytest.mark.parametrize("formula", [
    "SQRT(col[x])", "EXP(col[x])", "SIN(col[x])", "ABS(col[x])", "POWER(col[x], 2)", "INT(col[x])", "TRUNC(col[x])",
    "ROUND(col[x], 0)", "FLOOR(col[x], 1)", "CEILING(col[x], 1)", "MOD(col[x], 3)", "QUOTIENT(col[x], 2)",
    "INT2(col[x])", "AROUND(col[x])", "SUM(col[x], 1)", "col[x] + 1", "col[x] // 2", "col[x] < 1",
    "IF(col[x] > 0, col[x], 0)", "GCD(col[x], 4)",
])
def test_numbers_held_as_objects_give_each_rows_value(values, formula, monkeypatch):
    # missing values beside numbers, floats and Decimals: each row's exact value and type, or its refusal; a
    # Decimal beyond 2 ** 53 never goes through a float
    want = typed_outcome(values, formula, "rows", monkeypatch)
    assert typed_outcome(values, formula, "pandas", monkeypatch) == want
    row = TableCraftC.instant_eval(formula, pd.DataFrame({"x": values}), 0) if want[0] == "values" else None
    assert want[0] == "refused" or (type(plain(row)), plain(row)) == want[1][0]


@pytest.mark.parametrize("make", [
    lambda: pd.Series([None, None], dtype="Float64"), lambda: pd.Series([], dtype="float64"),
    lambda: pd.Series([None, None], dtype="boolean"), lambda: pd.Series([], dtype=bool),
    lambda: pd.Series([None, None], dtype=pd.ArrowDtype(pa.float64())),
    lambda: pd.Series([None, None], dtype=pd.ArrowDtype(pa.bool_())), lambda: pd.Series([None, None], dtype="string"),
], ids=["Float64", "float64-empty", "boolean", "bool-empty", "arrow-float64", "arrow-bool", "string"])
@pytest.mark.parametrize("formula", ["GCD(col[x], 4)", "LCM(4, col[x])", "ISEVEN(col[x])", "ISODD(col[x])",
                                     "TIME(1, col[x], 0)"])
def test_integer_parameters_of_a_column_without_values_give_missing_values(make, formula, monkeypatch):
    # a column of floats, flags or texts holding no value (none at all, or missing values alone): each row's
    # missing value, never the refusal its kind gets where it holds one
    want = outcome(make, formula, "rows", monkeypatch)
    assert want[0] == "values" and outcome(make, formula, "pandas") == want


NUMBER_OBJECTS = st.one_of(st.none(), st.integers(-2 ** 64, 2 ** 64), st.floats(allow_nan=True, width=64),
                           st.decimals(allow_nan=False, places=2, min_value=-10 ** 20, max_value=10 ** 20),
                           st.fractions(max_denominator=7), st.booleans())


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(values=st.lists(NUMBER_OBJECTS, min_size=1, max_size=5),
       formula=st.sampled_from([CATALOGUE[name][0] for name in ("INT", "TRUNC", "ROUND", "AROUND", "ABS", "SQRT",
                                                                "EXP", "MOD", "QUOTIENT", "ISEVEN", "SUM")]
                               + ["col[x] + 1", "col[x] * col[x]", "col[x] < 2"]))
def test_number_objects_of_any_mix_give_each_rows_value(values, formula, monkeypatch):
    # both directions: what each row gives comes out vectorised, with its type; what each row refuses is refused
    assume(any(type(v) is not int for v in values))
    column = pd.Series(values, dtype=object)
    want = typed_outcome(column, formula, "rows", monkeypatch)
    got = typed_outcome(column, formula, "pandas", monkeypatch)
    assert got == want or (got[0] == want[0] == "refused") or (
        got[0] == want[0] == "values" and [repr(v) for v in got[1]] == [repr(v) for v in want[1]]), (got, want)


def test_decimals_beyond_two_to_the_53_keep_their_digits():
    df = pd.DataFrame({"x": BIG_DECIMALS})
    assert formula_values(df.copy(), "INT(col[x])")[0] == 2 ** 53 + 1
    assert formula_values(df.copy(), "ROUND(col[x], 0)") == [Decimal(2 ** 53 + 1), Decimal(-2), Decimal(10 ** 20 + 2)]
    assert formula_values(df.copy(), "MOD(col[x], 2)")[0] == 1


@pytest.mark.parametrize("values", [[None], [None, 3, -2]])
def test_if_takes_a_functions_nullable_truth_values(values, monkeypatch):
    # INT of a nullable column is an array of pandas' own (no Series); its comparison's missing rows stay missing
    make = lambda: pd.Series(values, dtype="Int64")  # noqa: E731
    want = outcome(make, "IF(INT(col[x]) > 0, col[x], 0)", "rows", monkeypatch)
    assert want[0] == "values" and outcome(make, "IF(INT(col[x]) > 0, col[x], 0)", "pandas") == want


@pytest.mark.parametrize("storage", STORAGES)
@pytest.mark.parametrize("formula", ["IF(col[x], 1, 2)", "IF(col[x], col[x], 'none')"])
def test_if_takes_each_rows_truth_of_a_condition_of_any_storage(storage, formula, monkeypatch):
    # a missing value of pandas' own (nullable numbers, texts) gives a missing row, any other value its truth
    want = outcome(STORAGES[storage][1], formula, "rows", monkeypatch)
    got = outcome(STORAGES[storage][1], formula, "pandas")
    assert verdict(got, want) in ("equal", "refused alike"), (got, want)


@pytest.mark.parametrize("formula", ["INT(col[u])", "INT2(col[u])", "CEILING2(col[u])", "FIX(col[u])", "AROUND(col[u])",
                                     "IFNA(col[u], 2)", "IFNA(col[u], None)", "~col[c]", "LCM(col[c], 4)", "col[o] & 6", "~(col[o] & 3) | 1", "GCD(col[o], 4)",
                                     "ABS(col[m])", "col[m] * 1", "IF(col[c] == col[x], 1, 0)",
                                     "col[x] + col[c]"])
def test_dask_partitions_of_one_column_give_one_storage(formula):
    # values beyond int64 in one partition only: the other partition's result is of the same storage; integers
    # held as objects with a partition of missing values alone (pandas' NA; None each row refuses as a number):
    # missing integers there, nullable integers by the row road too; integers beyond 2 ** 53 in one partition and
    # a float in the other (that one by its rows): every digit kept
    dask = pytest.importorskip("dask")
    import dask.dataframe as dd
    df = pd.DataFrame({"u": pd.Series([2 ** 64 - 1, 3, 2 ** 53 + 1, 7], dtype="uint64"),
                       "c": pd.Series([6, None, -4, 2], dtype="category"),
                       "o": pd.Series([pd.NA, pd.NA, 2 ** 70, -6], dtype=object),
                       "m": pd.Series([2 ** 53 + 1, 2, 3, 1.5], dtype=object),
                       "x": pd.Series([None, None, 1, 2], dtype="Int64")})
    with dask.config.set({"dataframe.convert-string": False}):
        ddf = dd.from_pandas(df, npartitions=2, sort=False)
    out = TableCraftC._step_run_formula(ddf, make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula))
    assert [plain(v) for v in out["y"].compute(scheduler="sync").tolist()] == formula_values(df, formula)


INT_STORAGES = ["int64", "Int64", "UInt64", "Int32", "arrow-int64"]


def int_frame(storage):
    dtype = pd.ArrowDtype(pa.int64()) if storage == "arrow-int64" else storage
    a = [7, 0, 3, None] if storage == "UInt64" else [7, -7, 0, None]
    if storage == "int64":
        a = a[:3]
    return pd.DataFrame({"a": pd.Series(a, dtype=dtype), "z": pd.Series([0] * len(a), dtype=dtype)})


@pytest.mark.parametrize("storage", INT_STORAGES)
@pytest.mark.parametrize("formula, by_zero", [
    ("col[a] // col[z]", "quotient"), ("QUOTIENT(col[a], col[z])", "quotient"), ("col[a] // 0", "quotient"),
    ("MOD(col[a], col[z])", "remainder"), ("col[a] % col[z]", "remainder"), ("REMAINDER(col[a], 0)", "remainder"),
    ("col[a] / col[z]", "quotient"), ("col[a] / 0", "quotient"), ("DIVIDE(col[a], col[z])", "quotient"),
])
def test_division_by_zero_means_what_it_means_on_int64(storage, formula, by_zero):
    df = int_frame(storage)
    got = formula_values(df, formula)
    signs = [None if pd.isna(v) else (v > 0) - (v < 0) for v in df["a"].tolist()]
    inf = float("inf")
    want = [MISSING if s is None else MISSING if by_zero == "remainder" or s == 0 else s * inf for s in signs]
    assert got == want


@pytest.mark.parametrize("storage", [*INT_STORAGES, "object", "category"])
@pytest.mark.parametrize("formula", ["col[a] / col[b]", "DIVIDE(col[a], col[b])", "col[a] / 3", "-col[a] / col[b]"])
def test_true_division_of_integers_is_each_rows_quotient(storage, formula, monkeypatch):
    # rounded once, as the host divides integers (never the integer rounded to a float first); a zero divisor as
    # int64 means it (the rows refuse it), on every storage
    a = [2 ** 53 + 1, 2 ** 62 + 1, 7, 0, None] if storage in ("UInt64", "object", "category") else \
        [2 ** 53 + 1, -2 ** 62 - 1, -7, 0, None]
    if storage == "Int32":
        a = [2 ** 31 - 1, -2 ** 31, -7, 0, None]
    if storage in ("int64", "object"):
        a = a[:4]
    dtype = pd.ArrowDtype(pa.int64()) if storage == "arrow-int64" else storage
    b = pd.Series([3, 7, 1, 5, 1][:len(a)], dtype="int64")
    df = lambda: pd.DataFrame({"a": pd.Series(a, dtype=dtype), "b": b})  # noqa: E731
    want = outcome(df, formula, "rows", monkeypatch, read=nan_apart)
    assert want[0] == "values" and want[1][0] == (-1 if formula.startswith("-") else 1) * a[0] / 3
    assert outcome(df, formula, "pandas", read=nan_apart) == want
    zero = lambda: df().assign(b=0)  # noqa: E731
    signs = [MISSING if v is None else (v > 0) - (v < 0) for v in a]
    by_zero = [MISSING if s is MISSING else "NaN" if s == 0 else s * (-1 if formula.startswith("-") else 1) * math.inf
               for s in signs]
    if "3" not in formula:
        assert outcome(zero, formula, "pandas", read=nan_apart) == ("values", by_zero)


@pytest.mark.parametrize("storage", INT_STORAGES)
def test_a_filter_by_zero_keeps_no_row_of_any_storage(storage):
    df = int_frame(storage)
    assert kept_rows(df, "col[a] % 0 == 0") == [] and kept_rows(df, "col[a] // col[z] == 0") == []


@pytest.mark.parametrize("dtype", ["int64", "Int64"])
@pytest.mark.parametrize("text", ["col[a] - 1 < 0", "-col[a] > 0", "0 - col[a] > 0", "col[a] - col[b] < 0",
                                  "col[a] // -1 > 0"])
def test_filters_take_the_formulas_operator_guards(dtype, text):
    # -2 ** 63 - 1, 2 ** 63: exact or refused, never a row silently dropped
    df = pd.DataFrame({"a": pd.Series([-2 ** 63, 5], dtype=dtype), "b": pd.Series([1, 1], dtype=dtype)})
    with pytest.raises(OverflowError, match="does not fit in a 64-bit integer"):
        kept_rows(df, text)
    small = pd.DataFrame({"a": pd.Series([-3, 5], dtype=dtype), "b": pd.Series([1, 1], dtype=dtype)})
    assert kept_rows(small, text) == [0]


def test_unsigned_negation_in_a_filter_is_the_exact_negation():
    df = pd.DataFrame({"a": pd.Series([3, 0, 2 ** 63 + 1], dtype="uint64")})
    assert kept_rows(df.iloc[:2], "-col[a] > 0") == [] and kept_rows(df.iloc[:2], "-col[a] < 0") == [0]
    with pytest.raises(OverflowError):
        kept_rows(df, "-col[a] < 0")


FLAG_STORAGES = [n for n, (k, _) in STORAGES.items() if k == "bool"] + ["object-flags"]


def flags_of(storage):
    if storage == "object-flags":
        return pd.Series([True, False, False, True], dtype=object)
    return STORAGES[storage][1]()


def typed(got):
    # a flag and its integer are two values here (True == 1 to the host)
    return got[0], [(type(v), v) for v in got[1]] if got[0] == "values" else got[1]


@pytest.mark.parametrize("storage", FLAG_STORAGES)
@pytest.mark.parametrize("formula", ["~col[x]", "~col[x] + 1", "~(col[x] == True)", "~~col[x]"])
def test_invert_of_flags_gives_each_rows_integer(storage, formula, monkeypatch):
    # ~True is -2 and ~False -1 in each row, whatever storage holds the flags, never their logical NOT
    make = lambda: flags_of(storage)  # noqa: E731
    want = outcome(make, formula, "rows", monkeypatch)
    assert want[0] == "values" and all(isinstance(v, int) and not isinstance(v, bool) or v is MISSING
                                       for v in want[1])
    assert typed(outcome(make, formula, "pandas")) == typed(want)


@pytest.mark.parametrize("storage", [s for s in FLAG_STORAGES if s != "object-flags"])
def test_invert_of_flags_in_a_filter_is_the_querys_logical_not(storage):
    df = pd.DataFrame({"x": flags_of(storage)})
    false_rows = [i for i, v in enumerate(df["x"].tolist()) if v is False]
    assert kept_rows(df, "~col[x]") == false_rows
    if storage != "category-flags":  # (a category's missing cell is unequal to True, as the query compares it)
        assert kept_rows(df, "~(col[x] == True)") == false_rows
    assert kept_rows(df, "~col[x] + 1 == 1") == [i for i, v in enumerate(df["x"].tolist()) if v is True]


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("formula", ["ABS(col[x])", "INT(col[x])", "AROUND(col[x])", "CEILING2(col[x])",
                                     "FLOOR2(col[x])", "FIX(col[x])", "REPLACE_EMPTY_NUM(col[x], 2)"])
def test_functions_of_flags_give_each_rows_integers_or_flags(formula, road, monkeypatch):
    # each row's abs(True) and ceil(True) are 1, and a flag no fallback replaces stays a flag
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    differing = []
    for storage in FLAG_STORAGES:
        make = lambda: flags_of(storage)  # noqa: E731
        want = outcome(make, formula, "rows", monkeypatch)
        if typed(outcome(make, formula, road)) != typed(want):
            differing.append((storage, outcome(make, formula, road), want))
    assert not differing


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("formula", ["SUM(col[f], col[x])", "NANSUM(col[x], col[f])", "PRODUCT(col[f], col[x])",
                                     "NANPROD(col[x], col[f])", "SUM(col[f], 2)"])
def test_aggregates_of_flags_of_two_storages_give_each_rows_integers(formula, road, monkeypatch):
    # each row adds True as 1: an integer, never a float, and no storage beside another is refused
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    differing = []
    for storage in FLAG_STORAGES:
        make = lambda: pd.DataFrame({"f": [True, False, True, False], "x": flags_of(storage)})  # noqa: E731
        want = outcome(make, formula, "rows", monkeypatch)
        assert want[0] == "values"
        if typed(outcome(make, formula, road)) != typed(want):
            differing.append((storage, outcome(make, formula, road), want))
    assert not differing


def test_dask_partitions_invert_flags_as_each_row(monkeypatch):
    pytest.importorskip("dask.dataframe")
    for storage in FLAG_STORAGES:
        make = lambda: flags_of(storage)  # noqa: E731
        assert typed(outcome(make, "~col[x]", "dask")) == typed(outcome(make, "~col[x]", "rows", monkeypatch))


# ---- Spark: batches keep nullable integers nullable; filters on the pandas filter evaluator ----------------------

def on_spark(df):
    import pyspark.pandas as ps
    return ps.from_pandas(df)


def spark_values(sdf, column):
    rows = sdf.spark.frame(index_col="_i").orderBy("_i").select(column).collect()
    return [plain(r[0]) for r in rows]


@pytest.mark.parametrize("formula, want", [
    ("STR(col[n])", [str(BIG), "<NA>", "7"]),
    ("ABS(col[n])", [BIG, MISSING, 7]),
    ("col[n] + 0", [BIG, MISSING, 7]),
    ("IF(col[n] > 0, col[n], 0)", [BIG, MISSING, 7]),
    ("REPLACE_EMPTY_NUM(col[n], 0)", [BIG, 0, 7]),
    ("col[n] | True", [BIG, MISSING, 7]),
])
def test_spark_batches_with_a_gap_keep_every_digit(spark, formula, want):
    df = pd.DataFrame({"n": pd.Series([BIG, None, 7], dtype="Int64")})
    out = TableCraftC._step_run_formula(on_spark(df), make_step("RUN_FORMULA", NEW_COLUMN_NAME="y",
                                                                 FORMULA_EXPRESSION=formula))
    assert spark_values(out, "y") == want == formula_values(df, formula)

def instant_values(formula, df):
    """instant_eval of each row in turn: plain values, or the type of what a row raised."""
    out = []
    for i in range(3):
        try:
            out.append(plain(TableCraftC.instant_eval(formula, df, i)))
        except Exception as e:  # noqa: BLE001 - the kind is compared
            out.append(type(e))
    return out


@pytest.mark.parametrize("formula", [
    "col[n] if col[n] is not None else 0", "col[s] is None", "not col[f]", "col[n] and 1", "MAX(col[n], 1)",
    "STR(col[n])", "IF(col[n] > 0, STR(col[n]), '')", "col[n] > 0 and col[n] + 1",
])
def test_a_row_of_a_spark_frame_gives_the_pandas_rows_value(spark, formula):
    # as its batch gives it: one made from pandas, and one of Spark's own whose integer column has a gap
    df = pd.DataFrame({"n": pd.Series([BIG, None, 7], dtype="Int64"), "s": ["ab", None, "c"], "f": [1.5, None, 0.0]})
    own = spark.createDataFrame([(BIG, "ab", 1.5), (None, None, None), (7, "c", 0.0)], "n long, s string, f double")
    want = instant_values(formula, df)
    assert instant_values(formula, on_spark(df)) == want == instant_values(formula, own.pandas_api())



SPARK_FILTER_FRAME = pd.DataFrame({
    "s": pd.Series(["ab", None, "cd", "ab"], dtype=object), "x": [1.0, None, -1.0, 2.0], "v": [-3, 3, -1, 4],
    "n": pd.Series([BIG, None, -2, 0], dtype="Int64"), "t": pd.Series(["ab", None, "xa", ""], dtype="string")})


@pytest.mark.parametrize("text", [
    "col[s] != 'ab'", "not col[x] > 0", "col[v] % 2 == 1", "col[s].contains('a')", "col[t].startswith('x')",
    "col[s].endswith('b')", "col[x] == BLANK", "col[x].isnull() | (col[v] > 3)", "~(col[v] > 0)",
    "col[v] ** 2 > 4", "col[v] // 2 < 0", "col[n] == 12345678901234567", "col[n] % 0 == 0",
    "col[t].str.len() > 1", "-col[v] > 0",
])
def test_spark_filters_keep_the_rows_pandas_keeps(spark, text):
    want = kept_rows(SPARK_FILTER_FRAME.copy(), text)
    got = TableCraftC._step_run_filter(on_spark(SPARK_FILTER_FRAME), make_step("RUN_FILTER", FILTER_EXPRESSION=text))
    assert sorted(got.to_pandas().index.tolist()) == want


def test_spark_filters_refuse_what_pandas_refuses(spark, monkeypatch):
    from tarvenacore import tablecraft2
    df = pd.DataFrame({"n": pd.Series([-2 ** 63, 1], dtype="Int64"),
                       "s": ["a" * 19 + "x" * i for i in range(2)]})
    step = make_step("RUN_FILTER", FILTER_EXPRESSION="-col[n] > 0")
    with pytest.raises(OverflowError):
        TableCraftC._step_run_filter(df.copy(), step)
    with pytest.raises(Exception, match="does not fit in a 64-bit integer"):
        TableCraftC._step_run_filter(on_spark(df), step).to_pandas()
    # the regex bound holds on each batch
    monkeypatch.setattr(tablecraft2, "_REGEX_SECONDS", 0.05)
    slow = make_step("RUN_FILTER", FILTER_EXPRESSION="col[s].contains('(a+)+b(?=c)')")
    with pytest.raises(Exception, match="takes too long to match"):
        TableCraftC._step_run_filter(on_spark(pd.DataFrame({"s": ["a" * 40 + "x"] * 50})), slow).to_pandas()


@pytest.mark.parametrize("formula, want", [
    ("LEN(col[x])", [2, 0, MISSING, 4]), ("UPPER(col[x])", ["AB", "", MISSING, " 12 "]),
    ("LEFT(col[x], 1)", ["a", "", MISSING, " "]), ("TRIM(col[x])", ["ab", "", MISSING, "12"]),
    ("LOWER(col[x])", ["ab", "", MISSING, " 12 "]),
])
def test_arrow_dictionary_texts_are_read_as_their_texts(formula, want):
    assert formula_values(pd.DataFrame({"x": STORAGES["arrow-dictionary"][1]()}), formula) == want


# every text storage, an object column marking its missing cell with NaN, and pandas' NaN-marked texts
TEXTS_WITH_MISSING = {**{s: STORAGES[s][1] for s in TEXT_STORAGES if s != "object-mixed"},
                      "object-nan": lambda: pd.Series(["ab", "", float("nan"), " 12 "], dtype=object),
                      "string-nan": lambda: pd.Series(["ab", "", None, " 12 "],
                                                      dtype=pd.StringDtype("pyarrow", na_value=float("nan")))}


@pytest.mark.parametrize("storage", TEXTS_WITH_MISSING)
@pytest.mark.parametrize("formula, want", [
    ("UPPER(col[x])", ["AB", "", MISSING, " 12 "]), ("CONTAINS(col[x], 'b')", [True, False, MISSING, False]),
    ("ZFILL(col[x], 3)", ["0ab", "000", MISSING, " 12 "]), ("EXACT(col[x], 'ab')", [True, False, MISSING, False]),
    ("FIND(col[x], 'xab')", [2, 1, MISSING, 0]), ("SEARCH2(col[x], 'XAB')", [1, 0, MISSING, -1]),
    ("ISBLANK(col[x])", [False, True, True, False]), ("IFNA(col[x], 2)", ["ab", "", 2, " 12 "]),
    ("col[x] + '!'", ["ab!", "!", MISSING, " 12 !"]), ("'<' + col[x] + col[x]", ["<abab", "<", MISSING, "< 12  12 "]),
    ("col[x] * 2", ["abab", "", MISSING, " 12  12 "]),
])
def test_texts_of_every_storage_and_their_missing_cell_mean_one_thing_on_both_roads(storage, formula, want,
                                                                                     monkeypatch):
    df = pd.DataFrame({"x": TEXTS_WITH_MISSING[storage]()})
    assert formula_values(df.copy(), formula) == want
    monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
    assert formula_values(df.copy(), formula) == want



@pytest.mark.parametrize("storage", TEXTS_WITH_MISSING)
@pytest.mark.parametrize("formula", ["col[o] + col[x]", "col[x] + col[o]"])
def test_a_text_column_added_to_an_object_column_without_texts(storage, formula, monkeypatch):
    # pandas adds a text storage to an object column only where that column holds a text
    df = pd.DataFrame({"x": TEXTS_WITH_MISSING[storage](), "o": pd.Series([None] * 4, dtype=object)})
    want = [MISSING, MISSING, MISSING, MISSING]
    assert formula_values(df.copy(), formula) == want
    monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
    assert formula_values(df.copy(), formula) == want

TEXT_COLUMNS = {
    "object": lambda v: pd.Series(v, dtype=object), "object-nan": lambda v: pd.Series(
        [float("nan") if x is None else x for x in v], dtype=object),
    "string": lambda v: pd.Series(v, dtype="string"), "string-pyarrow": lambda v: pd.Series(v, dtype="string[pyarrow]"),
    "string-nan": lambda v: pd.Series(v, dtype=pd.StringDtype("pyarrow", na_value=float("nan"))),
    "arrow-large-string": lambda v: pd.Series(v, dtype=pd.ArrowDtype(pa.large_string())),
    "arrow-dictionary": lambda v: pd.Series(pd.array(pa.array(v, pa.string()).dictionary_encode(),
                                                     dtype=pd.ArrowDtype(pa.dictionary(pa.int32(), pa.string())))),
    "category": lambda v: pd.Series(v, dtype="category"),
}
TEXT_FORMULAS = [CATALOGUE[name][0] for name in sorted(TEXT_ROWS)] + list(TEXT_OPERATORS.values()) + [
    "FIND(col[x], col[y])", "EXACT(col[x], col[y])", "col[x] + col[y]", "CONCATENATE(col[x], '-', col[y])"]


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(texts=st.lists(st.tuples(*[st.one_of(st.none(), st.text("aB ß1\u0301😀", max_size=4))] * 2), min_size=1,
                      max_size=5),
       storages=st.tuples(*[st.sampled_from(sorted(TEXT_COLUMNS))] * 2), formula=st.sampled_from(TEXT_FORMULAS))
def test_text_formulas_give_the_per_row_texts_over_any_storage(texts, storages, formula, monkeypatch):
    # both directions: what each row gives comes out vectorised, and what each row refuses is refused
    df = pd.DataFrame({"x": TEXT_COLUMNS[storages[0]]([t[0] for t in texts]),
                       "y": TEXT_COLUMNS[storages[1]]([t[1] for t in texts])})
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="z", FORMULA_EXPRESSION=formula)

    def run(rows):
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                if rows:
                    monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
                try:
                    return "values", [plain(v) for v in TableCraftC._step_run_formula(df.copy(), step)["z"].tolist()]
                finally:
                    monkeypatch.undo()
        except Exception as e:  # noqa: BLE001 - both roads must refuse alike
            return "refused", type(e)

    want = run(True)
    got = run(False)
    assert verdict(got, want) in ("equal", "refused alike"), (got, want)


# values beside texts in one object column: each row's form takes its own value (refusal included)
MIXED_VALUES = st.one_of(st.none(), st.text("aB ß1", max_size=3), st.integers(-3, 3), st.booleans(),
                         st.sampled_from([2.5, float("nan"), b"ab", ["a"], pd.NA, pd.NaT]))


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(values=st.lists(MIXED_VALUES, min_size=1, max_size=5), category=st.booleans(),
       formula=st.sampled_from(TEXT_FORMULAS[:-4] + ["ISLOGICAL(col[x])"]))
def test_an_object_column_of_texts_and_other_values_gives_each_rows_value(values, category, formula, monkeypatch):
    if category:
        values = [v for v in values if not isinstance(v, (bytes, list))]  # categories take hashable values alone
    column = pd.Series(values, dtype="category" if category and values else object)
    want = outcome(lambda: column, formula, "rows", monkeypatch)
    got = outcome(lambda: column, formula, "pandas")
    assert verdict(got, want) in ("equal", "refused alike"), (got, want)


class NanFloat(float):
    """A float subclass, as some readers give their missing numbers."""


# numbers, texts, bytes, flags and every missing-looking value, mixed in one object column
MIXED_OBJECTS = st.one_of(st.none(), st.text("aB 1", max_size=3), st.integers(-2 ** 64, 2 ** 64), st.booleans(),
                          st.floats(allow_nan=False, allow_infinity=False, width=32),
                          st.decimals(allow_nan=False, places=1, min_value=-100, max_value=100),
                          st.sampled_from([b"ab", Decimal("NaN"), NanFloat("nan"), np.float32("nan"), float("nan"),
                                           pd.NA, pd.NaT, np.datetime64("NaT"), np.int64(-3)]))
NUMBER_FORMULAS = [CATALOGUE[name][0] for name in ("MULTIPLY", "NEGATIVE", "PRODUCT", "SUM", "ABS", "INT", "ROUND",
                                                    "SQRT")]
MIXED_FORMULAS = (NUMBER_FORMULAS + [CATALOGUE[name][0] for name in ("STR", "TEXT", "ISTEXT", "IFNA", "CONCAT")]
                  + [TEXT_FORMULAS[k] for k in range(0, len(TEXT_FORMULAS) - 4, 7)]
                  + ["col[x] * 2", "2 * col[x]", "col[x] + col[x]", "-col[x]", "col[x] + 1", "col[x] == 'ab'"])


def holds_a_number(values):
    return any(isinstance(v, (int, float, Decimal, np.number)) and not pd.isna(v) for v in values)


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(values=st.lists(MIXED_OBJECTS, min_size=1, max_size=5), formula=st.sampled_from(MIXED_FORMULAS))
def test_numbers_beside_texts_and_missing_values_give_each_rows_value(values, formula, monkeypatch):
    # both directions over numbers, texts and missing values of any kind in one column: each row's value (a
    # missing-looking value's included, never the value itself where each row gives a missing one), or its refusal
    # (texts without a number keep the number functions' vectorised refusal: no number to read there)
    assume(formula not in NUMBER_FORMULAS or holds_a_number(values) or all(pd.isna(v) for v in values))
    column = pd.Series(values, dtype=object)
    want = outcome(lambda: column, formula, "rows", monkeypatch)
    got = outcome(lambda: column, formula, "pandas")
    assert verdict(got, want) in ("equal", "refused alike", "exact or refused") or (
        got[0] == want[0] == "values" and [repr(v) for v in got[1]] == [repr(v) for v in want[1]]), (got, want)


@pytest.mark.parametrize("name, args, values", [
    ("multiply", (2,), [1, 2, 3, "x"]), ("multiply", (2,), ["x", 1, 2]), ("negative", (), [b"ab", 2, True]),
    ("product", (3,), [True, "x", 2]), ("negative", (), [2.5, "ab"]),
])
def test_vectorised_number_forms_give_each_rows_value_over_numbers_beside_texts(name, args, values):
    # called directly as well as from a formula: each value with its own operations ('x' * 2), as each row
    column = pd.Series(values, dtype=object)
    fast = getattr(T, f"trv_{name}_fast")("PANDAS", len(column), column, *args)
    per_row = [getattr(T, f"trv_{name}")(v, *args) for v in values]
    assert [plain(v) for v in pd.Series(fast).tolist()] == [plain(v) for v in per_row]


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("formula", [
    "MULTIPLY(IF(col[n] > 1, 'ab', 3), 2)", "MULTIPLY(2, IF(col[n] > 1, col[t], col[n]))",
    "NEGATIVE(IF(col[n] > 1, col[t], col[n]))", "PRODUCT(IF(col[n] > 1, col[s], col[n]), 2)",
    "HEAVISIDE(2, IF(col[n] > 1, col[t], 0))",
    "MULTIPLY(IF(col[n] > 1, col[t], col[n]), IF(col[n] > 2, 2, col[n]))",
])
def test_a_functions_values_holding_texts_where_a_function_takes_numbers_give_each_rows_value(formula, road,
                                                                                               monkeypatch):
    # a function whose values are texts beside numbers (IF's, in an array of its own) given where another takes
    # numbers alone: each row's value with its own operations ('ab' * 2), never numpy's refusal of the array
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    make = lambda: pd.DataFrame({"n": [0, 2, 3, 1], "t": pd.Series(["ab", "c", "d", "e"], dtype=object),  # noqa: E731
                                 "s": pd.Series(["ab", "c", "d", "e"], dtype="string")})
    want = outcome(make, formula, "rows", monkeypatch)
    assert want[0] == "values"
    assert verdict(outcome(make, formula, road), want) == "equal"


@pytest.mark.parametrize("formula, want", [("MULTIPLY(IF(col[n] > 1, 'ab', 3), 2)", [6, "abab", "abab", 6]),
                                           ("NEGATIVE(IF(col[n] > 1, col[s], col[n]))", [0, "", "", -1])])
def test_a_rows_own_bare_values_holding_texts_give_that_rows_value(formula, want):
    # one row at a time, IF's values are bare values of that row alone: each row's value comes back for it
    df = pd.DataFrame({"n": [0, 2, 3, 1], "s": pd.Series(["ab", "c", "d", "e"], dtype="string")})
    assert [plain(TableCraftC.instant_eval(formula, df, i)) for i in range(4)] == want


@pytest.mark.parametrize("values", [["ab", b"cd", None], [b"cd", 2.5, "ab"]])
def test_text_of_objects_is_each_ones_own_text(values, monkeypatch):
    # bytes beside texts are never decoded: str() of each value, as each row gives it
    df = pd.DataFrame({"x": pd.Series(values, dtype=object)})
    want = [str(v) for v in values]
    assert formula_values(df.copy(), "TEXT(col[x])") == want == formula_values(df.copy(), "STR(col[x])")
    monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
    assert formula_values(df.copy(), "TEXT(col[x])") == want


def test_a_dask_partition_of_missing_integers_alone_gives_pandas_values():
    # the other partition takes the row road (a category is read): a partition holding no integer is no error
    dask = pytest.importorskip("dask")
    import dask.dataframe as dd
    df = pd.DataFrame({"i": pd.Series([None, 5], dtype="Int64"), "k": pd.Series([0, 1], dtype="category")})
    with dask.config.set({"dataframe.convert-string": False}):
        ddf = dd.from_pandas(df, npartitions=2, sort=False)
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION="col[i] + col[k]")
    got = TableCraftC._step_run_formula(ddf, step)["y"].compute(scheduler="sync")
    assert [plain(v) for v in got.tolist()] == formula_values(df, "col[i] + col[k]") == [MISSING, 6]


def test_a_dask_partition_of_texts_beside_a_partition_of_numbers_gives_pandas_values():
    dask = pytest.importorskip("dask")
    import dask.dataframe as dd
    df = pd.DataFrame({"x": pd.Series(["ab", b"cd", 2.5, 0], dtype=object)})
    with dask.config.set({"dataframe.convert-string": False}):
        ddf = dd.from_pandas(df, npartitions=2, sort=False)
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION="MULTIPLY(col[x], 2)")
    got = TableCraftC._step_run_formula(ddf, step)["y"].compute(scheduler="sync")
    assert [plain(v) for v in got.tolist()] == formula_values(df, "MULTIPLY(col[x], 2)")


# one object column whose two Dask partitions hold kinds of their own; pandas reads the whole column
SPLIT_COLUMNS = {
    "int64 edge | texts": [I64, 3, "ab", "c"],
    "texts | int64 edge": ["ab", " 12 ", -I64 - 1, 2 ** 53 + 1],
    "texts | numbers": ["ab", b"cd", 2.5, 0],
    "missing | texts": [None, None, "ab", ""],
    "integers | missing": [5, -3, None, None],
    "category: texts | int64 edge": None,
}
SPLIT_FORMULAS = [f for f, _ in CATALOGUE.values()] + list(OPERATORS.values()) + list(TEXT_OPERATORS.values())
# met by every split in the suite's slice too
SPLIT_ALWAYS = ["MULTIPLY(col[x], 2)", "col[x] + col[x]", "col[x] * 2 + LEN(STR(col[x]))"]


def split_column(name):
    values = SPLIT_COLUMNS[name]
    if values is None:  # a category's values as the formula reads them: the categories hold both kinds
        return lambda: pd.Series(pd.Categorical(["ab", "c", I64, 3], categories=["ab", "c", I64, 3]))
    return lambda: pd.Series(values, dtype=object)


@pytest.mark.parametrize("split", SPLIT_COLUMNS)
def test_dask_partitions_of_one_object_column_give_pandas_values(split, monkeypatch):
    # each partition is handed the kinds of the whole column: it takes each row's road where pandas takes it
    # for the whole frame (integers near 2**63 beside texts elsewhere: each row's host integers, never int64's
    # refusal), and where its own values ask for it
    pytest.importorskip("dask.dataframe")
    at = list(SPLIT_COLUMNS).index(split)
    selected = SPLIT_ALWAYS + (SPLIT_FORMULAS if FULL else SPLIT_FORMULAS[at::4])
    differing = []
    for formula in selected:
        want, got = outcome(split_column(split), formula, "pandas"), outcome(split_column(split), formula, "dask")
        if got != want and not (got[0] == want[0] == "refused") and not (
                got[0] == want[0] == "values" and texts_alike(got[1], want[1])):
            differing.append((formula, got, want))
    assert not differing, differing


@pytest.mark.parametrize("formula, reads_objects", [("MULTIPLY(col[x], 2)", True), ("col[x] * col[n]", True),
                                                     ("col[n] + 1", False)])
def test_a_dask_frame_is_read_one_partition_at_a_time_beside_the_kinds_of_its_object_columns(
        formula, reads_objects, monkeypatch):
    # the kinds of the whole object columns are read by a pass of their own: no partition waits in memory for
    # the last one's kinds, each is made and taken by its formula before the next is made; a formula that reads
    # no object column reads no kinds at all
    dask = pytest.importorskip("dask")
    import dask.dataframe as dd
    from tarvenacore import tablecraft
    events = []

    def piece(i):
        events.append("made")
        return pd.DataFrame({"x": pd.Series([f"t{i}", I64, None], dtype=object), "n": [i, 1, 2]})

    def formula_of_partition(part, step, kinds, **more):
        events.append("formula")
        return run_partition(part, step, kinds, **more)

    run_partition = tablecraft._run_formula_partition
    monkeypatch.setattr(tablecraft, "_column_kinds", lambda part, columns, own=tablecraft._column_kinds: (
        events.append("kinds"), own(part, columns))[1])
    monkeypatch.setattr(tablecraft, "_run_formula_partition", formula_of_partition)
    with dask.config.set({"dataframe.convert-string": False}):
        ddf = dd.from_delayed([dask.delayed(piece)(i) for i in range(6)], meta=piece(0).iloc[:0], verify_meta=False)
        events.clear()
        step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula)
        out = TableCraftC._step_run_formula(ddf, step)["y"]
        assert events.count("kinds") == (6 if reads_objects else 0)
        events.clear()
        got = out.compute(scheduler="sync")
    assert events == ["made", "formula"] * 6
    frame = pd.concat([piece(i) for i in range(6)], ignore_index=True)
    assert [plain(v) for v in got.tolist()] == formula_values(frame, formula)


# ---- texts where a function takes numbers -------------------------------------------------------------------

NUMBER_TYPES = {"Integer", "Decimal", "Boolean"}


def number_calls():
    """Each catalogue function's call with col[x] for each parameter that takes numbers or flags alone (no text,
    no date or time, not any value), a constant of its kind (a date for a date or time) for each other required
    parameter and for the optional ones before it."""
    constant = {**CONSTANT, "DateTime": "DATE(2020, 1, 2)"}
    calls = []
    for row in T.arr_fn:
        if row[1] in UNREPEATABLE or not row[6]:
            continue
        for at, p in enumerate(row[6]):
            if not set(p[1].split(", ")) <= NUMBER_TYPES:
                continue
            args = [("col[x]" if i == at else constant[first_type(q)]) for i, q in enumerate(row[6])
                    if i <= at or q[0].startswith(("!", "*"))]
            calls.append((row[1], f"{row[1]}({', '.join(args)})"))
    return calls


NUMBER_CALLS = number_calls()
# texts alone, texts beside missing values, and dates and times, as objects
TEXTS_AS_OBJECTS = {"texts": lambda: pd.Series(["ab", "", " 12 ", "3"], dtype=object),
                    "texts and None": STORAGES["object-text"][1],
                    "dates and times": lambda: pd.Series([datetime.date(2020, 1, 2), datetime.datetime(1999, 12, 31, 23),
                                                          None, datetime.time(12, 30)], dtype=object),
                    # pandas' own text storages, and a category whose texts it reads as one of them
                    **{name: STORAGES[name][1] for name in ("string", "string-pyarrow", "arrow-large-string",
                                                            "arrow-dictionary")},
                    "string with NaN": lambda: pd.Series(["ab", "", None, " 12 "],
                                                         dtype=pd.StringDtype("python", na_value=np.nan)),
                    "category of strings": lambda: pd.Series(["ab", "", "3", "ab"], dtype="string").astype("category")}


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("storage", TEXTS_AS_OBJECTS)
def test_texts_as_objects_where_a_function_takes_numbers_give_each_rows_outcome(storage, road, monkeypatch):
    # each row computes the text with its own operations ('ab' * 2) or refuses it; the vectorised forms and
    # Dask's partitions give that value or refusal, never one of their own
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    make = TEXTS_AS_OBJECTS[storage]
    selected = NUMBER_CALLS if FULL or road == "pandas" else NUMBER_CALLS[::5]
    differing = []
    for name, formula in selected:
        want, got = outcome(make, formula, "rows", monkeypatch), outcome(make, formula, road)
        if verdict(got, want) not in ("equal", "refused alike"):
            differing.append((formula, got, want))
    assert not differing, differing


@pytest.mark.parametrize("formula, want", [
    ("STARTSWITH(col[x], 'a')", [True, False, MISSING, False]), ("SLICE(col[x], 0, 1, 1)", ["a", "", MISSING, "x"]),
    ("SLICE_REPL(col[x], 0, 1, '-')", ["-b", "", MISSING, "-y"]), ("LEN(col[x])", TypeError),
    ("UPPER(col[x])", TypeError), ("TRIM(col[x])", TypeError), ("FIND(col[x], 'b')", TypeError),
])
def test_a_number_among_texts_meets_each_rows_form(formula, want, monkeypatch):
    # the per-row forms that take a float give its value; the others refuse it, on both roads
    make = lambda: pd.Series(["ab", 2.5, None, "xy"], dtype=object)  # noqa: E731
    want = ("refused", want) if isinstance(want, type) else ("values", want)
    assert outcome(make, formula, "rows", monkeypatch) == want
    assert verdict(outcome(make, formula, "pandas"), want) in ("equal", "refused alike")


@pytest.mark.parametrize("missing", [pd.NaT, None])
@pytest.mark.parametrize("formula", ["FLOAT(col[x])", "VALUE(col[x])", "col[x] + '!'", "2 * col[x]", "UPPER(col[x])",
                                     "LEN(col[x])"])
def test_a_category_column_of_missing_values_alone_gives_each_rows_missing_value(missing, formula, monkeypatch):
    # no categories to read the cells as: they are read as each row reads them, never as dates or numbers
    make = lambda: pd.Series([missing, missing], dtype="category")  # noqa: E731
    want = ("values", [MISSING, MISSING])
    assert outcome(make, formula, "rows", monkeypatch) == want
    assert outcome(make, formula, "pandas") == want


# a category's missing cell, whatever its categories hold (none at all, declared and unused, beside values)
CATEGORY_SHAPES = {
    "no category": lambda: pd.Series([None] * 3, dtype="category"),
    "unused integers": lambda: pd.Series(pd.Categorical([None] * 3, categories=[1, 2])),
    "unused floats": lambda: pd.Series(pd.Categorical([None] * 3, categories=[1.5, 2.5])),
    "unused texts": lambda: pd.Series(pd.Categorical([None] * 3, categories=["a", "b"])),
    "integers beside a gap": lambda: pd.Series([3, None, 0], dtype="category"),
    "floats beside a gap": lambda: pd.Series([1.5, None, 2.0], dtype="category"),
}


@pytest.mark.parametrize("shape", list(CATEGORY_SHAPES)[:4])
@pytest.mark.parametrize("formula", ["GCD(col[x], 2)", "LCM(col[x], 2)", "ISEVEN(col[x])", "ISODD(col[x])",
                                     "TIME(col[x], 1, 1)", "CHAR(col[x])", "IF(col[x], 1, 2)"])
def test_a_category_of_missing_cells_gives_each_rows_missing_value(shape, formula, monkeypatch):
    # each row is handed the missing value itself (never a float NaN, refused where an integer is taken)
    want = ("values", [MISSING] * 3)
    assert outcome(CATEGORY_SHAPES[shape], formula, "rows", monkeypatch) == want
    assert outcome(CATEGORY_SHAPES[shape], formula, "pandas") == want


@pytest.mark.parametrize("dtype", ["Int64", "UInt8", "Float64", "category", pd.ArrowDtype(pa.int64()),
                                   pd.ArrowDtype(pa.uint64()), pd.ArrowDtype(pa.float64())])
@pytest.mark.parametrize("formula, want", [("IF(col[x], 1, 2)", [1, MISSING, 2]), ("CHAR(col[x])", ["B", MISSING, "\x00"])])
def test_a_missing_number_as_a_condition_or_a_code_gives_a_missing_value(dtype, formula, want, monkeypatch):
    make = lambda: pd.Series([66, None, 0], dtype=dtype)  # noqa: E731
    # a code is an integer: floats holding whole numbers are those integers on both roads
    want = ("values", want)
    assert outcome(make, formula, "pandas") == want
    assert outcome(make, formula, "rows", monkeypatch) == want


def cells_that_differ(make, rows, monkeypatch):
    differing = []
    for name, formula in rows:
        want = outcome(make, formula, "rows", monkeypatch)
        got = outcome(make, formula, "pandas")
        if verdict(got, want) == "differs" and not (name in BY_ZERO and want == ("refused", ZeroDivisionError)):
            differing.append((formula, got, want))
    return differing


@pytest.mark.parametrize("shape", CATEGORY_SHAPES)
def test_every_function_meets_a_categorys_missing_cell_as_each_row_does(shape, monkeypatch):
    rows = [(n, f) for n, (f, _) in CATALOGUE.items()] + list(OPERATORS.items())
    assert not cells_that_differ(CATEGORY_SHAPES[shape], rows, monkeypatch)


@pytest.mark.parametrize("make", [
    lambda: pd.Series([True, None, False, True], dtype="boolean"),
    lambda: pd.Series([True, None, False, True], dtype="category"),
], ids=["boolean", "category"])
def test_every_function_of_numbers_meets_flags_beside_a_gap_as_each_row_does(make, monkeypatch):
    # each flag is the integer it is (SUM 1, INT 1, a gap filled), a missing cell missing: never refused as a
    # float conversion of the missing value, never the gap left where REPLACE_EMPTY_NUM fills it
    rows = [(n, f) for n, (f, _) in CATALOGUE.items()]
    assert not cells_that_differ(make, rows, monkeypatch)


# a comparison meets an object column's missing cell as each row meets it: refused where the host refuses it
# (None or NaN beside a text), pandas' missing value where it is one, a flag where the host gives one; on Dask
# one of the two partitions holds that cell
@pytest.mark.parametrize("dtype, cells, formula, want", [
    (object, ["ab", "b", "c", None], "col[x] < 'ab'", TypeError), (object, [None, "ab", "b", "c"], "'b' > col[x]", TypeError),
    (object, ["ab", "b", float("nan"), "c"], "col[x] >= 'ab'", TypeError), (object, [1, 3, 4, None], "col[x] > 2", TypeError),
    (object, ["ab", "b", "c", pd.NaT], "col[x] <= 'b'", TypeError),
    # a category's missing cell is a missing value of its nullable storage, whatever its categories hold
    ("category", ["ab", "b", "c", None], "col[x] >= 'ab'", [True, True, True, MISSING]),
    ("category", ["ab", "b", "c", pd.NA], "col[x] < 'b'", [True, False, False, MISSING]),
    ("category", [1.5, None, 3.0, 0.5], "col[x] < 2", [True, MISSING, False, True]),
    (pd.StringDtype("pyarrow", na_value=float("nan")), ["ab", "b", "c", None], "col[x] > 'b'", TypeError),
    (pd.StringDtype("pyarrow", na_value=float("nan")), ["ab", "b", "c", None], "col[x] == 'b'", [False, True, False, False]),
    ("string", ["ab", "b", "c", None], "col[x] > 'b'", [False, False, True, MISSING]),
    (object, ["ab", "b", "c", pd.NA], "col[x] <= 'ab'", [True, False, False, MISSING]),
    (object, ["ab", "b", "c", pd.NA], "col[x] == 'ab'", [True, False, False, MISSING]),
    (object, [pd.NA, "ab", "b", "c"], "'b' != col[x]", [MISSING, True, False, True]),
    (object, ["ab", "b", "c", pd.NA], "IF(col[x] < 'b', 1, 2)", [1, 2, 2, MISSING]),
    (object, ["ab", "b", "c", None], "col[x] == 'ab'", [True, False, False, False]),
    (object, [1, 3, 4, float("nan")], "col[x] < 2", [True, False, False, False]),
    # a category without categories (every cell missing) by its cells
    ("category", [None] * 4, "col[x] < 2", [MISSING] * 4), ("category", [None] * 4, "col[x] >= 'ab'", [MISSING] * 4),
])
@pytest.mark.parametrize("road", ["pandas", "dask"])
def test_a_comparison_meets_a_missing_cell_as_each_row_does(dtype, cells, formula, want, road, monkeypatch):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    make = lambda: pd.Series(cells, dtype=dtype)  # noqa: E731
    want = ("refused", want) if isinstance(want, type) else ("values", want)
    assert outcome(make, formula, "rows", monkeypatch) == want
    assert outcome(make, formula, road) == want


COMPARED_CELLS = st.sampled_from([None, float("nan"), pd.NA, pd.NaT, "ab", "b", "", 3, 2.5, True])


def compared_column(cells, holder):
    if holder in ("object", "category"):
        return pd.Series(cells, dtype=holder)
    return TEXT_COLUMNS[holder]([c if isinstance(c, str) else None for c in cells])  # texts and missing ones


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(cells=st.lists(st.tuples(COMPARED_CELLS, COMPARED_CELLS), min_size=1, max_size=4),
       holders=st.tuples(*[st.sampled_from(["object", "category", "string", "string-pyarrow", "string-nan",
                                            "arrow-large-string"])] * 2),
       formula=st.sampled_from(["col[x] < col[y]", "col[y] >= col[x]", "col[x] == col[y]", "col[x] != col[y]",
                                "col[x] > 'ab'", "IF(col[x] <= col[y], 1, 0)"]))
def test_comparisons_of_texts_beside_other_values_give_each_rows_value(cells, holders, formula, monkeypatch):
    # both directions: each row's flag or missing value comes out, and what a row refuses is refused
    df = pd.DataFrame({"x": compared_column([c[0] for c in cells], holders[0]),
                       "y": compared_column([c[1] for c in cells], holders[1])})
    want = outcome(df.copy, formula, "rows", monkeypatch)
    got = outcome(df.copy, formula, "pandas")
    assert verdict(got, want) in ("equal", "refused alike"), (got, want)


@pytest.mark.parametrize("make", [
    lambda: pd.Series([True, None, False], dtype="boolean"), lambda: pd.Series([True, None, False], dtype="category"),
    lambda: pd.Series([True, None, False], dtype=pd.ArrowDtype(pa.bool_())),
    lambda: pd.Series([True, "ab", 5, None], dtype=object),
])
def test_islogical_of_a_column_is_each_rows_test(make, monkeypatch):
    want = outcome(make, "ISLOGICAL(col[x])", "rows", monkeypatch)
    assert True in want[1] and False in want[1] and outcome(make, "ISLOGICAL(col[x])", "pandas") == want


@pytest.mark.parametrize("formula", ["EXACT(col[x], 'ab')", "FIND(col[x], 'xab')", "col[x] + '!'", "ZFILL(col[x], 3)"])
def test_text_formulas_on_spark_batches_give_pandas_values(spark, formula):
    for storage in ("object-text", "string-pyarrow"):
        want = outcome(STORAGES[storage][1], formula, "pandas")
        assert want[0] == "values" and outcome(STORAGES[storage][1], formula, "spark") == want


def test_text_of_a_float_column_on_both_roads(monkeypatch):
    df = pd.DataFrame({"f": [1.25, float("nan")], "n": pd.Series([BIG, None], dtype="Int64")})
    assert formula_values(df.copy(), 'TEXT(col[f], "0.0")') == ["1.25", "nan"]
    monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
    assert formula_values(df.copy(), 'TEXT(col[f], "0.0")') == ["1.25", "nan"]
    assert formula_values(df.copy(), "TEXT(col[n])") == [str(BIG), "<NA>"]


@pytest.mark.parametrize("run", [
    lambda df: formula_values(df, "col[a]b] + 1"), lambda df: kept_rows(df, "col[a]b] > 1"),
    lambda df: TableCraftC.instant_eval("col[a]b] + 1", df, 0),
])
def test_a_column_name_holding_a_closing_bracket_is_named_in_the_error(run):
    with pytest.raises(ValueError, match=r"^Column 'a\]b' cannot be named in a formula or filter"):
        run(pd.DataFrame({"a]b": [1, 2]}))


# ---- missing values on the engines: partitions run the row road as pandas runs it ------------------------------

@pytest.mark.parametrize("formula, storage", [
    ("MEDIAN(col[x])", "Int64"), ("MEDIAN(col[x])", "uint64"), ("N(col[x])", "category-int"),
    ("MODE(col[x])", "UInt64"), ("TYPE(col[x])", "arrow-int64"), ("TYPE(col[x])", "string"),
    ("SUMSQ(col[x])", "uint32"),
])
def test_dask_partitions_give_the_row_roads_values(formula, storage, monkeypatch):
    # each partition types its result by its own values: joined, they keep every digit and every missing value
    pytest.importorskip("dask.dataframe")
    assert not TableCraftC._all_f_has_fast(formula)
    want = outcome(STORAGES[storage][1], formula, "rows", monkeypatch)
    assert want[0] == "values" and outcome(STORAGES[storage][1], formula, "dask") == want


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("formula, want", [("SIGN(col[x])", [1, -1, 0, 0]), ("HEAVISIDE(col[x], 2)", [1, 0, 0, 2])])
def test_nan_compared_with_zero_gives_the_row_roads_zero(dtype, formula, want, monkeypatch):
    make = lambda: pd.Series([2.5, -1.0, float("nan"), 0.0], dtype=dtype)  # noqa: E731
    assert outcome(make, formula, "rows", monkeypatch) == ("values", want)
    assert outcome(make, formula, "pandas") == ("values", want)
    pytest.importorskip("dask.dataframe")
    assert outcome(make, formula, "dask") == ("values", want)


@pytest.mark.parametrize("dtype", ["Int8", "UInt16", "Int32", "boolean"])
@pytest.mark.parametrize("formula", ["SIN(col[x])", "SQRT(col[x])", "LOG10(col[x])"])
def test_nullable_narrow_storages_reach_the_float_functions_as_float64(dtype, formula, monkeypatch):
    # Spark's batches hold every integer column so; numpy's own loops for them are float16 and float32
    make = lambda: pd.Series([True, True, None] if dtype == "boolean" else [5, 1, None], dtype=dtype)  # noqa: E731
    want = outcome(make, formula, "rows", monkeypatch)
    assert want[0] == "values" and outcome(make, formula, "pandas") == want


@pytest.mark.parametrize("formula, storage", [
    ("AROUND(col[x])", "category-int"), ("IFNA(col[x], 0)", "category-int"), ("UPPER(col[x])", "category-text"),
    ("EXACT(col[x], 'ab')", "string-pyarrow"), ("IS_EQUAL(col[x], 2)", "string-pyarrow"),
    ("SIN(col[x])", "int8"), ("ATAN(col[x])", "int16"), ("COS(col[x])", "boolean"),
    ("IFNA(col[x], 2)", "object-text"), ("IFNA(col[x], 2)", "string"),
])
def test_spark_batches_hand_over_what_pandas_gives(spark, formula, storage):
    # a category's values, not its codes; Arrow's and float16 results in a storage Spark has a type for
    make = STORAGES[storage][1]
    want = outcome(make, formula, "pandas")
    got = outcome(make, formula, "spark")
    mixed = formula == "IFNA(col[x], 2)"  # texts beside a number: refused, naming why, as no Spark type holds both
    assert want[0] == "values" and got == (("not held", None) if mixed else want)


# ---- filters: Spark's batches keep the rows pandas keeps, on every storage -------------------------------------

FILTERS = {name: text if name in ("==", "<") else f"{text} > 0" for name, text in OPERATORS.items()}
FILTER_CELLS = [(name, text, storage) for name, text in FILTERS.items() for storage in OPERATOR_STORAGES]


def kept_outcome(make, text, road):
    """('rows', the labels kept), ('refused', the exception's type) or ('not held', None)."""
    step = make_step("RUN_FILTER", FILTER_EXPRESSION=text)
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            df = pd.DataFrame({"x": make()})
            if road == "pandas":
                return "rows", kept_rows(df, text)
            if road in ("dask", "dask-unknown"):
                import dask
                import dask.dataframe as dd
                with dask.config.set({"dataframe.convert-string": False}):
                    ddf = dd.from_pandas(df, npartitions=2, sort=False)
                if road == "dask-unknown" and isinstance(df["x"].dtype, pd.CategoricalDtype):
                    ddf["x"] = ddf["x"].cat.as_unknown()  # as Dask reads categories from files
                return "rows", sorted(TableCraftC._step_run_filter(ddf, step).compute(scheduler="sync").index.tolist())
            psdf = spark_held(df)
            if psdf is None:
                return "not held", None
            return "rows", sorted(TableCraftC._step_run_filter(psdf, step).to_pandas().index.tolist())
    except Exception:  # noqa: BLE001 - both must refuse alike (Spark's worker errors arrive wrapped)
        return "refused", None


def test_spark_filters_give_pandas_rows_on_every_storage(spark, capsys):
    selected = FILTER_CELLS if FULL else FILTER_CELLS[::17]
    tally, differing = {"equal": 0, "refused alike": 0, "not held": 0, "differs": 0}, []
    for name, text, storage in selected:
        make = STORAGES[storage][1]
        want, got = kept_outcome(make, text, "pandas"), kept_outcome(make, text, "spark")
        v = "not held" if got[0] == "not held" else "differs" if got != want else \
            "refused alike" if got[0] == "refused" else "equal"
        tally[v] += 1
        if v == "differs":
            differing.append((text, storage, got, want))
    with capsys.disabled():
        print(f"\nmatrix spark filters: {len(selected)} cells {tally}")
    assert not differing, differing


# text comparisons beside a missing cell, over every text storage: the rows pandas keeps, on every engine
TEXT_FILTERS = {"text ==": "col[x] == 'ab'", "text !=": "col[x] != 'ab'", "text <": "col[x] < 'ab'",
                "text >=": "col[x] >= 'ab'"}


@pytest.mark.parametrize("text", TEXT_FILTERS.values())
def test_filters_of_texts_keep_the_same_rows_of_every_storage(text):
    # one column of texts, one missing: whatever holds it (a category as pandas' query compares it: see
    # test_filters_over_categories_and_none_keep_the_rows_of_pandas_own_query)
    kept = {s: kept_outcome(STORAGES[s][1], text, "pandas") for s in TEXT_STORAGES
            if s not in ("object-mixed", "category-text")}
    assert all(k == kept["object-text"] for k in kept.values()), kept


@pytest.mark.parametrize("storage", TEXT_STORAGES)
@pytest.mark.parametrize("text", TEXT_FILTERS.values())
def test_dask_filters_of_texts_keep_the_rows_pandas_keeps(storage, text):
    pytest.importorskip("dask.dataframe")
    make = STORAGES[storage][1]
    assert kept_outcome(make, text, "dask") == kept_outcome(make, text, "pandas")


# ---- filters that must see the whole column: Dask's partitions keep the rows pandas keeps ------------------------

# each partition holds other values of y than of x (y is x reversed), so a partition deciding alone keeps other rows;
# a chain's link after a membership reads the column, not its values
WHOLE_FRAME = pd.DataFrame({
    "x": pd.Series([0, 1, 2, 3, 4, 5, 6, None], dtype="Int64"),
    "y": pd.Series([None, 6, 5, 4, 3, 2, 1, 0], dtype="Int64"),
    "c": pd.Categorical(["a", "b", "c", "d", "e", "f", "g", None]),
    "d": pd.Categorical([None, "g", "f", "e", "d", "c", "b", "a"]),
    "s": ["a", "ab", "b", "ba", "xa", "c", "cc", None],
    "t": ["cc", "c", "xa", "ba", "b", "ab", "a", None],
    "r": ["z", "z", "z", "a", None, "ab", "b", "b"],  # repeated values: fewer than its rows
})
WHOLE_FRAME_FILTERS = [
    "col[x] in col[y]", "col[x] not in col[y]", "col[x] in col[x]", "col[x] + 1 in col[y] + 1",
    "(col[x] in col[y]) | (col[x] < 0)", "not col[x] in col[y]", "col[x] < 3 in col[y]", "col[y] in col[x]",
    "col[c] in col[d]", "col[c] not in col[d]", "col[s] in col[t]", "col[s] in col[t] and col[s].contains('a')",
    "col[x] in col[c]", "[1, 2] in col[y]", "col[x] in [1, 2]", "(3 in col[y]) & (col[x] < 5)", "'a' in col[t]",
    "'a' not in col[d]", "col[s] in col[r] in col[s]",
]


def rows_or_refused(kept):
    """('rows', the labels kept) or ('refused', the exception's type)."""
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return "rows", kept()
    except Exception as e:  # noqa: BLE001 - both must refuse alike
        return "refused", raised(e)[0]


def dask_kept(df, text, npartitions):
    import dask
    import dask.dataframe as dd
    with dask.config.set({"dataframe.convert-string": False}):
        ddf = dd.from_pandas(df, npartitions=npartitions, sort=False)
    step = make_step("RUN_FILTER", FILTER_EXPRESSION=text)
    return sorted(TableCraftC._step_run_filter(ddf, step).compute(scheduler="sync").index.tolist())


@pytest.mark.parametrize("text", WHOLE_FRAME_FILTERS)
def test_dask_filters_test_membership_among_the_whole_columns_values(text):
    pytest.importorskip("dask.dataframe")
    want = rows_or_refused(lambda: kept_rows(WHOLE_FRAME.copy(), text))
    assert rows_or_refused(lambda: dask_kept(WHOLE_FRAME, text, 4)) == want


def test_dask_membership_in_a_column_over_many_partitions():
    pytest.importorskip("dask.dataframe")
    x = np.arange(4000)
    df = pd.DataFrame({"x": x, "y": x[::-1]})
    assert dask_kept(df, "col[x] in col[y]", 4) == list(range(4000))
    assert dask_kept(df, "col[x] not in col[y] + 4000", 4) == list(range(4000))
    assert dask_kept(df, "col[x] + 2000 not in col[y]", 4) == list(range(2000, 4000))


def test_dask_membership_values_are_bounded_as_a_result(monkeypatch):
    # the values held whole are bounded as the size analysis bounds a result (each text by its characters):
    # texts of a million characters, 51 in each of two partitions, pass the bound together and not alone
    pytest.importorskip("dask.dataframe")
    import tarvenacore.tablecraft as tablecraft
    texts = [f"{i:07d}" + "a" * 999_993 for i in range(102)]
    filtered = []
    run = tablecraft._run_filter_partition
    monkeypatch.setattr(tablecraft, "_run_filter_partition", lambda *a: filtered.append(1) or run(*a))
    with pytest.raises(ValueError, match=r"^The result of in would be longer than 100000000 characters$"):
        dask_kept(pd.DataFrame({"x": ["b"] * 102, "y": texts}), "col[x] in col[y]", 2)
    with pytest.raises(ValueError, match=r"^The result of not in would be longer"):
        dask_kept(pd.DataFrame({"x": ["b"] * 102, "y": texts}), "col[x] not in col[y] + 'c'", 2)
    assert filtered == []  # refused before any partition is filtered
    # the same 40 texts in each of three partitions: the distinct values are held, within the bound
    df = pd.DataFrame({"x": [texts[0]] * 60 + ["b"] * 60, "y": texts[:40] * 3})
    assert dask_kept(df, "col[x] in col[y]", 3) == list(range(60)) and len(filtered) == 3


# a chain mixing membership with comparisons: each comparison takes the guards it takes alone (integers beyond
# 2**53 beside floats, flags beside Arrow numbers, texts beside numbers), so the chain keeps the rows of its links
# joined as the query joins them
MEMBERSHIP_CHAINS = ["col[x] > col[y] in col[y]", "col[y] in col[x] < col[y]", "0 < col[x] in col[y]",
                     "col[x] == col[y] in col[x]", "col[x] != col[y] not in [5]", "col[x] in col[x] == 9007199254740992.0",
                     "col[x] in col[x] != 'a'", "col[x] < 5 in [True]", "col[x] in col[x] > -2 ** 63 - 1",
                     "col[y] not in (0,) >= 2 ** 53", "col[x] in [1, 5] == 1"]
CHAIN_FRAMES = {
    **{f"{x}-{y}": pair_frame(x, y) for x in PAIR_STORAGES for y in ("int64", "uint64", "float64", "Float64")},
    "arrow-int64-boolean": lambda: pd.DataFrame({"x": pd.Series([1, None, 0, 5], dtype=pd.ArrowDtype(pa.int64())),
                                                 "y": pd.Series([True, False, None, True], dtype="boolean")}),
    "string-Int64": lambda: pd.DataFrame({"x": pd.Series(["a", None, "1", "b"], dtype="string"),
                                          "y": pd.Series([1, 2, None, 4], dtype="Int64")}),
    "object-Int64": lambda: pd.DataFrame({"x": pd.Series(["a", None, 1, 2 ** 64], dtype=object),
                                          "y": pd.Series([1, 2, None, 4], dtype="Int64")}),
}


def joined_links(text):
    """The chain's links, each a filter of its own, joined by &."""
    node = ast.parse(text.replace("col[x]", "x").replace("col[y]", "y"), mode="eval").body
    operands = [ast.unparse(v) for v in (node.left, *node.comparators)]
    links = [f"({a} {ast.unparse(ast.Compare(ast.Name('a'), [op], [ast.Name('b')]))[2:-2]} {b})"
             for a, op, b in zip(operands, node.ops, operands[1:])]
    return re.sub(r"\b([xy])\b", r"col[\1]", " & ".join(links))


def chain_cells_differ(road, frames, chains):
    differing = []
    for name in frames:
        df = CHAIN_FRAMES[name]()
        for text in chains:
            if road == "pandas":
                got, want = (rows_or_refused(lambda t=t: kept_rows(df.copy(), t)) for t in (text, joined_links(text)))
            elif road == "dask":
                got, want = (rows_or_refused(lambda t=t: dask_kept(df, t, 2)) for t in (text, joined_links(text)))
            else:
                got, want = filter_outcome(CHAIN_FRAMES[name], text, spark=True), filter_outcome(CHAIN_FRAMES[name], text)
            if got != want and got[0] != "not held":
                differing.append((name, text, got, want))
    return differing


def test_a_chain_with_membership_compares_as_its_links_on_pandas():
    assert chain_cells_differ("pandas", CHAIN_FRAMES, MEMBERSHIP_CHAINS) == []
    # a link of a list and a value is the query's membership of the list in the value: refused
    df = CHAIN_FRAMES["int64-int64"]()
    assert [rows_or_refused(lambda t=t: kept_rows(df.copy(), t))[0] for t in ("[1, 5] == 1", "col[x] in [1, 5] == 1")] \
        == [query_outcome(df, t)[0] for t in ("[1, 5] == 1", "col[x] in [1, 5] == 1")] == ["refused"] * 2


def test_a_chain_with_membership_compares_as_its_links_on_dask():
    pytest.importorskip("dask.dataframe")
    assert chain_cells_differ("dask", list(CHAIN_FRAMES)[::3], MEMBERSHIP_CHAINS) == []


def test_a_chain_with_membership_keeps_the_pandas_rows_on_spark(spark):
    # (membership among another whole column is refused there: the chains test a column's own values or constants)
    frames = [n for n in CHAIN_FRAMES if "uint" not in n.lower() and "object" not in n]
    chains = [c for c in MEMBERSHIP_CHAINS if not re.search(r"(\S+) (not )?in (col\[.\])", c)
              or re.search(r"(col\[.\]) (not )?in \1", c)]
    assert chains and chain_cells_differ("spark", frames[::2], chains) == []


def test_spark_refuses_membership_among_a_whole_columns_values(spark):
    df = on_spark(WHOLE_FRAME[["x", "y"]])
    with pytest.raises(RuntimeError, match=r"membership among the values of a whole column.*'col\[x\] in col\[y\]'"):
        TableCraftC._step_run_filter(df, make_step("RUN_FILTER", FILTER_EXPRESSION="col[x] in col[y]"))
    # a column is among its own values on each batch
    got = TableCraftC._step_run_filter(df, make_step("RUN_FILTER", FILTER_EXPRESSION="col[x] in col[x]"))
    assert sorted(got.to_pandas().index.tolist()) == kept_rows(WHOLE_FRAME.copy(), "col[x] in col[x]")


# object columns whose partitions hold other kinds of values than the whole column (a partition of missing values
# alone, of flags or numbers without a gap): each partition's operators take the whole column's road
SPLIT_OBJECTS = {
    "flags-none": [True, None, False, True], "decimal-none": [Decimal(1), None, Decimal(-2), Decimal(0)],
    "flag-decimal": [True, Decimal(-1), None, False], "ints-none": [3, None, -1, 2 ** 63],
    "floats-none": [1.5, None, -2.0, 0.0], "texts-none": ["ab", None, "", "b"], "ints-texts": [1, "a", None, 2],
    "ints-floats": [1, 2.5, -3, None],
}
SPLIT_FILTERS = ["(col[x] & 1) == 0", "-col[x] < 0", "col[x] + 1 > 1", "col[x] * 2 == 2", "col[x] - col[x] == 0",
                 "col[x] + '!' == 'ab!'", "~col[x] == -2", "col[x] // 2 == 0", "col[x] % 2 == 1", "col[x] ** 2 > 1",
                 "(col[x] | 0) == 1", "col[x] > 0", "col[x] == BLANK"]


@pytest.mark.parametrize("storage", SPLIT_OBJECTS)
def test_dask_filters_read_object_columns_as_the_whole_column(storage):
    pytest.importorskip("dask.dataframe")
    df = pd.DataFrame({"x": pd.Series(SPLIT_OBJECTS[storage], dtype=object), "n": range(4)})
    differing = []
    for text in SPLIT_FILTERS:
        want = rows_or_refused(lambda: kept_rows(df.copy(), text))
        for npartitions in (2, 4):
            got = rows_or_refused(lambda: dask_kept(df, text, npartitions))
            if got != want:
                differing.append((text, npartitions, got, want))
    assert not differing


# texts held as objects beside datetimes: pandas compares them as datetimes where every text of the column reads as
# one (a spelling of NaT among them), else text by text; a partition holding dates alone decides as the whole column
DATED_TEXT_OBJECTS = {
    "dates": ["2020-01-01", "1970-01-01", None, "2021-06-01 12:00", "2020-01-01", "1999-12-31"],
    "word-last": ["2020-01-01", "1970-01-01", None, "2021-06-01 12:00", "2020-01-01", "ab"],
    "word-first": ["ab", "1970-01-01", None, "2021-06-01 12:00", "2020-01-01", "1999-12-31"],
    "nat-spelled": ["2020-01-01", "NaT", None, "2021-06-01 12:00", "", "1999-12-31"],
    "missing-first": [None, None, None, "2021-06-01 12:00", "ab", "1999-12-31"],
    "beyond-nanoseconds": ["2020-01-01", "1970-01-01", None, "2021-06-01 12:00", "2020-01-01", "3000-01-01"],
    # texts each parse reads, of which the whole column does not read beside naive datetimes: zones among texts
    # without one, the first partition's texts without a zone
    "zones-later": ["2020-01-01", "1970-01-01", None, "2021-06-01 12:00+01:00", "2020-01-01 00:00+02:00", "1999-12-31"],
    "one-zone-later": ["2020-01-01", "1970-01-01", None, "2021-06-01 12:00+01:00", "", "2020-01-01 01:00+01:00"],
}


DATED_TEXT_FILTERS = ["col[d] == col[s]", "col[s] != col[d]", "col[d] <= col[s]", "col[s] > col[d]"]


def dated_texts_frame(storage):
    return pd.DataFrame({"d": pd.Series([DAY, pd.Timestamp(0), None, NOON, None, DAY]),
                         "s": pd.Series(DATED_TEXT_OBJECTS[storage], dtype=object)})


@pytest.mark.parametrize("storage", DATED_TEXT_OBJECTS)
@pytest.mark.parametrize("text", DATED_TEXT_FILTERS)
def test_dask_filters_compare_datetimes_with_texts_as_the_whole_column(storage, text):
    pytest.importorskip("dask.dataframe")
    df = dated_texts_frame(storage)
    want = rows_or_refused(lambda: kept_rows(df.copy(), text))
    assert want == query_outcome(df, text) or want[0] == query_outcome(df, text)[0] == "refused"
    assert [rows_or_refused(lambda: dask_kept(df, text, n)) for n in (2, 3)] == [want] * 2


# the texts in pandas' own storages of texts, the datetimes in Arrow's timestamps too (which read no column of texts
# as datetimes: every row unequal)
DATED_TEXT_HOLDERS = {"object": object, "string": "string", "string-pyarrow": "string[pyarrow]"}
DATED_STAMPS = {"datetime64": None, "arrow-naive": pd.ArrowDtype(pa.timestamp("ns")),
                "arrow-utc": pd.ArrowDtype(pa.timestamp("ns", tz="UTC"))}


@pytest.mark.parametrize("holder", DATED_TEXT_HOLDERS)
@pytest.mark.parametrize("stamps", DATED_STAMPS)
def test_dask_filters_compare_datetimes_of_any_storage_with_texts_of_any_storage_as_the_whole_column(holder, stamps):
    pytest.importorskip("dask.dataframe")
    differing = []
    for storage in DATED_TEXT_OBJECTS:
        df = dated_texts_frame(storage).astype({"s": DATED_TEXT_HOLDERS[holder]})
        if DATED_STAMPS[stamps] is not None:
            df["d"] = df["d"].dt.tz_localize("UTC" if "utc" in stamps else None).astype(DATED_STAMPS[stamps])
        for text in DATED_TEXT_FILTERS:
            want = rows_or_refused(lambda: kept_rows(df.copy(), text))
            got = [rows_or_refused(lambda: dask_kept(df, text, n)) for n in (2, 3)]
            if got != [want] * 2 or want[0] != query_outcome(df, text)[0]:
                differing.append((storage, text, got, want))
    assert not differing


@pytest.mark.parametrize("storage", DATED_TEXT_OBJECTS)
def test_spark_filters_compare_datetimes_with_texts_as_the_whole_column(spark, storage):
    differing = []
    batch = "spark.sql.execution.arrow.maxRecordsPerBatch"
    before = spark.conf.get(batch)
    spark.conf.set(batch, "2")  # batches of two rows
    try:
        df = dated_texts_frame(storage)
        for text in DATED_TEXT_FILTERS:
            step = make_step("RUN_FILTER", FILTER_EXPRESSION=text)
            got = rows_or_refused(
                lambda: sorted(TableCraftC._step_run_filter(on_spark(df), step).to_pandas().index.tolist()))
            if got != rows_or_refused(lambda: kept_rows(df.copy(), text)):
                differing.append((storage, text, got))
    finally:
        spark.conf.set(batch, before)
    assert not differing


def test_spark_filters_of_zoned_timestamps_keep_the_rows_of_the_frame_spark_gives(spark):
    # Spark's timestamps are instants its batches hold as the session zone's times, as the frame it gives holds
    # them: a constant or a column of texts beside them means what it means beside that frame
    utc = datetime.timezone.utc
    stamps = [datetime.datetime(2020, 1, 1, 9, tzinfo=utc), datetime.datetime(2019, 12, 31, 23, tzinfo=utc), None,
              datetime.datetime(2021, 6, 1, 12, tzinfo=utc)]
    columns = [["2020-01-01 18:00", "2020-01-01 08:00", None, "2021-06-01 21:00"],
               ["2020-01-01 18:00", "2020-01-01 08:00", None, "2021-06-01 21:00+09:00"],
               ["2020-01-01 18:00+09:00", "2020-01-01 08:00+09:00", None, "ab"]]
    filters = ["col[d] == col[s]", "col[s] != col[d]", "col[d] <= col[s]", "col[d] > '2020-01-01 00:00+01:00'",
               "col[d] >= '2020-01-01 08:00'", "col[d] == '2020-01-01 18:00'", "'2020-01-01' < col[d] in col[d]"]
    differing = []
    settings = {"spark.sql.session.timeZone": "Asia/Tokyo", "spark.sql.execution.arrow.maxRecordsPerBatch": "2"}
    before = {k: spark.conf.get(k) for k in settings}
    try:
        for k, v in settings.items():
            spark.conf.set(k, v)
        for texts in columns:
            frame = spark.createDataFrame(list(zip(stamps, texts)), "d timestamp, s string").pandas_api()
            df = frame.to_pandas()
            for text in filters:
                step = make_step("RUN_FILTER", FILTER_EXPRESSION=text)
                want = rows_or_refused(lambda: kept_rows(df.copy(), text))
                got = rows_or_refused(
                    lambda: sorted(TableCraftC._step_run_filter(frame, step).to_pandas().index.tolist()))
                if got != want:
                    differing.append((texts, text, got, want))
    finally:
        for k, v in before.items():
            spark.conf.set(k, v)
    assert not differing


# a filter's comparisons keep the rows pandas' own query of the frame keeps, on every storage but a category's
# (read by its values) and for every operator: == and != beside a text or a list as its membership, a chain's
# links joined as truths, `not` and `|` over them
QUERY_FILTERS = ["col[x] {op} {c}", "{c} {op} col[x]", "not col[x] {op} {c}", "(col[x] {op} {c}) | (col[x] == {c})",
                 "col[x] {op} 'ab'", "{c} <= col[x] {op} {c}", "not ({c} < col[x] {op} {c} != col[x])",
                 "[{c}, 5] {op} col[x]", "{c} <= col[x] {op} ({c},)"]
QUERY_CELLS = [(s, f.format(op=op, c="'ab'" if STORAGES[s][0] == "text" else "0"))
               for s in STORAGES
               if s not in ("object-mixed", "category-int", "category-text", "category-missing", "category-flags")
               for f in QUERY_FILTERS for op in ("==", "!=", "<", "<=", ">", ">=")]


def test_filters_keep_the_rows_of_pandas_own_query():
    differing = []
    for storage, text in QUERY_CELLS:
        df = pd.DataFrame({"x": STORAGES[storage][1]()})
        try:
            with warnings.catch_warnings(), np.errstate(all="ignore"):
                warnings.simplefilter("ignore")
                want = sorted(df.query(text.replace("col[x]", "x"), engine="python").index.tolist())
        except Exception:  # noqa: BLE001 - pandas refuses: our filter may compare exactly where it cannot
            continue
        got = kept_outcome(lambda df=df: df["x"], text, "pandas")
        if got != ("rows", want):
            differing.append((storage, text, got, want))
    assert not differing, differing


def test_spark_filters_of_texts_keep_the_rows_pandas_keeps(spark):
    differing = []
    for text in TEXT_FILTERS.values():
        for storage in TEXT_STORAGES:
            make = STORAGES[storage][1]
            want, got = kept_outcome(make, text, "pandas"), kept_outcome(make, text, "spark")
            if got[0] != "not held" and got != want:
                differing.append((text, storage, got, want))
    assert not differing, differing


# a column where a text form takes one value (a count, a width, a pattern, a fill): each row takes its own
ONE_VALUE_FORMULAS = [
    "LEFT(col[x], col[n])", "MID(col[x], col[n], 2)", "MID(col[x], 1, col[n])", "REPT(col[x], col[n])",
    "ZFILL(col[x], col[n])", "RJUST(col[x], col[n], col[f])", "LJUST(col[x], col[n], '*')",
    "PAD(col[x], col[n], 'both', col[f])", "SLICE(col[x], col[n], 5, 1)", "SLICE_REPL(col[x], 1, col[n], col[s])",
    "CONTAINS(col[x], col[s])", "COUNTT(col[x], col[s])", "STARTSWITH(col[x], col[s])", "ENDSWITH(col[x], col[s])",
    "LTRIM(col[x], col[s])", "RTRIM(col[x], col[s])", "REPLACE2(col[x], col[s], 'Q')",
    "SUBSTITUTE2(col[x], 'a', col[s])", "FIND('a', col[x], col[n])", "SEARCH2(col[s], col[x], 0, col[n])",
    "UPPER(LEFT(col[s], col[n]))",
]
ONE_VALUE_TEXTS = ["ab", "", None, " 12 ", "\u0130x", "ßa", "ﬃ", "a\x00b", "a\r\nb", "nan", "e\u0301", "😀a"]


@pytest.mark.parametrize("storage", ["object", "string-pyarrow", "arrow-dictionary", "category"])
@pytest.mark.parametrize("formula", ONE_VALUE_FORMULAS)
def test_a_column_where_a_text_form_takes_one_value_gives_each_rows_value(storage, formula, monkeypatch):
    n = len(ONE_VALUE_TEXTS)
    df = pd.DataFrame({"x": TEXT_COLUMNS[storage](ONE_VALUE_TEXTS),
                       "s": TEXT_COLUMNS[storage](["a", "", "b", "1", "x", "ß", "ﬃ", "\x00", "\n", "n", "\u0301", "😀"]),
                       "f": TEXT_COLUMNS[storage](["*", "-", "0", "*", "ß", "*", "\u0301", "*", "😀", "*", "*", "x"]),
                       "n": pd.Series([1, 2, None, 0, -1, 3, 1, 2, 5, 1, 0, 2][:n], dtype="Int64")})
    want = outcome(df.copy, formula, "rows", monkeypatch)
    got = outcome(df.copy, formula, "pandas")
    assert want[0] == "values" and verdict(got, want) == "equal", (got, want)


# ---- comparisons beside None and beside dates and times ---------------------------------------------------------

# every comparison operator of the formulas' grammar (the host's: identity and membership among them), and the
# catalogue's comparison functions by the operator each names as its own; `{a}` and `{b}` the operands
COMPARISON_OPERATORS = [ast.unparse(ast.Compare(ast.Name("a"), [op()], [ast.Name("b")]))[2:-2]
                        for op in ast.cmpop.__subclasses__()]
COMPARISON_FUNCTIONS = {m.group(1): row[1] for row in T.arr_fn
                        if (m := re.search(r"Operator \((\S+)\) can be used", row[2]))}
COMPARISONS = {**{op: f"{{a}} {op} {{b}}" for op in COMPARISON_OPERATORS},
               **{name: f"{name}({{a}}, {{b}})" for name in COMPARISON_FUNCTIONS.values()}}


def dated(values, dtype=None):
    return lambda: pd.Series(values, dtype=dtype)


DAY, NOON = pd.Timestamp("2020-01-01"), pd.Timestamp("2021-06-01 12:00")
DATES = [datetime.date(2020, 1, 1), datetime.date(1970, 1, 1), None, datetime.date(2021, 6, 1)]
# dates and times of every storage, each with a gap at one row
DATED_STORAGES = {
    "datetime64": dated([DAY, pd.Timestamp(0), None, NOON]),
    "datetime64-utc": dated([DAY.tz_localize("UTC"), pd.Timestamp(0, tz="UTC"), None, NOON.tz_localize("UTC")]),
    "timedelta64": dated([pd.Timedelta("1D"), pd.Timedelta("-2h"), None, pd.Timedelta(0)]),
    "arrow-timestamp": dated([DAY, pd.Timestamp(0), None, NOON], pd.ArrowDtype(pa.timestamp("us"))),
    "arrow-date": dated(DATES, pd.ArrowDtype(pa.date32())),
    "arrow-duration": dated([pd.Timedelta("1D"), pd.Timedelta("-2h"), None, pd.Timedelta(0)],
                            pd.ArrowDtype(pa.duration("us"))),
    "arrow-time": dated([datetime.time(1, 2, 3), datetime.time(0), None, datetime.time(23, 59)],
                        pd.ArrowDtype(pa.time64("us"))),
    "period": dated(pd.period_range("2020-01", periods=4, freq="M").insert(2, pd.NaT)[:4]),
    "object-dates": dated(DATES, object),
    "object-datetimes": dated([datetime.datetime(2020, 1, 1), datetime.datetime(1970, 1, 1), pd.NaT,
                               datetime.datetime(2021, 6, 1, 12)], object),
    "category-dates": dated([DAY, pd.Timestamp(0), None, DAY], "category"),
}
# what a formula compares beside them: every storage's column, and constants of every kind (None, integers
# beyond int64, texts, the date and time functions' values)
BESIDE_DATED = {**{f"col[{s}]": s for s in STORAGES}, **{f"col[{s}]": s for s in DATED_STORAGES},
                **{c: None for c in ("None", "5", "2 ** 70", "2.5", "'ab'", "True", "DATE(2020, 1, 1)",
                                     "TIME(1, 2, 3)", "TODAY()")}}


def beside_frame(*storages):
    """A frame holding a column of each storage, named after it (four rows: the longer ones cut)."""
    def make():
        made = {s: {**STORAGES, **{k: (None, v) for k, v in DATED_STORAGES.items()}}[s][1]() for s in storages}
        return pd.DataFrame({s: v.iloc[:4].reset_index(drop=True) for s, v in made.items()})
    return make


# (comparison, formula, the columns it reads): a column beside None on either side, and None beside None;
# a column of dates or times beside each column and constant, on either side
NONE_CELLS = ([(name, form.format(a=f"col[{s}]", b="None") if left else form.format(a="None", b=f"col[{s}]"), (s,))
               for name, form in COMPARISONS.items() for s in [*STORAGES, *DATED_STORAGES] for left in (True, False)]
              + [(name, form.format(a="None", b="None"), ("int64",)) for name, form in COMPARISONS.items()])
DATED_CELLS = [(name, form.format(a=f"col[{d}]", b=other) if (k + j) % 2 else form.format(a=other, b=f"col[{d}]"),
                tuple(dict.fromkeys((d,) + ((BESIDE_DATED[other],) if BESIDE_DATED[other] else ()))))
               for k, (name, form) in enumerate(COMPARISONS.items()) for d in DATED_STORAGES
               for j, other in enumerate(BESIDE_DATED)]


# membership of lists and tuples (of constants, of columns), lists and tuples holding columns compared, a
# column compared with a list as long as it (one value to each row), and a function's values (an array of
# numpy's or pandas' own) beside None
CONTAINERS = {"in": ["{a} in [None, 0, 'ab']", "{a} in (col[int64], 1)", "IF({a} in [0, None], 1, 2)"],
              "not in": ["{a} not in (0, 'ab')", "{a} not in [[{a}], {a}]", "'a' not in {a}"],
              "==": ["({a}, 1) == (0, 1)", "[{a}, None] == [None, {a}]", "{a} == [0, 1, 2, 3]",
                     "IF({a} == 0, 1, 2) == IF({a} == 0, None, 2)"],
              "!=": ["[{a}] != [0]", "(0, 0, 0, 0) != {a}", "None != IF({a} == 0, None, 'ab')"],
              "<": ["({a},) < (1,)"], "<=": ["[{a}] <= [{a}, 0]"], ">": ["({a}, 0) > (0,)"],
              ">=": ["[{a}, 2] >= [{a}]"], "is": ["{a} is {a}", "IF({a} == 0, 1, None) is None"], "is not": ["{a} is not None"]}
CONTAINER_CELLS = [(name, f.format(a=f"col[{s}]"), tuple(dict.fromkeys((s, "int64"))))
                   for name, forms in CONTAINERS.items() for f in forms for s in [*STORAGES, *DATED_STORAGES]]


def test_every_comparison_and_storage_meets_none_and_dates():
    assert COMPARISON_FUNCTIONS and set(COMPARISON_FUNCTIONS) <= set(COMPARISON_OPERATORS)
    tables = ((NONE_CELLS, COMPARISONS), (DATED_CELLS, COMPARISONS), (CONTAINER_CELLS, COMPARISON_OPERATORS))
    for selected, rows in tables:
        assert {c[0] for c in selected} == set(rows)
        assert {s for c in selected for s in c[2]} == set(STORAGES) | set(DATED_STORAGES)
    assert all(any(c[0] == name and other in c[1] for c in DATED_CELLS)
               for name in COMPARISONS for other in BESIDE_DATED)


def compared_verdicts(road, selected, monkeypatch):
    tally, differing = {"equal": 0, "refused alike": 0, "differs": 0}, []
    for _, formula, storages in selected:
        want = outcome(beside_frame(*storages), formula, "rows", monkeypatch)
        got = outcome(beside_frame(*storages), formula, road)
        v = verdict(got, want)
        tally[v if v in tally else "differs"] += 1
        if v not in ("equal", "refused alike"):
            differing.append((formula, got, want))
    return tally, differing


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("table", ["none", "dated", "containers"])
def test_comparisons_beside_none_and_dates_give_each_rows_value(table, road, monkeypatch, capsys):
    # None is no missing value to a row (None == None, a number is unequal to it, None < 1 refused); a date or
    # time beside a missing value gives a missing value, and beside a value it does not compare with, a refusal;
    # identity and membership are each row's, and so are lists and tuples holding a row's cells
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    selected = {"none": NONE_CELLS, "dated": DATED_CELLS, "containers": CONTAINER_CELLS}[table]
    if not FULL:
        selected = selected[::5 if road == "pandas" else 23]
    tally, differing = compared_verdicts(road, selected, monkeypatch)
    with capsys.disabled():
        print(f"\nmatrix {road}, comparisons ({table}): {len(selected)} cells {tally}")
    assert not differing, differing


NONE_FILTERS = [(s, f.format(op=op, c="None")) for s in [*STORAGES, *DATED_STORAGES] if "category" not in s
                for f in [q for q in QUERY_FILTERS if "{c}" in q] + ["None {op} col[x]"]
                for op in ("==", "!=", "<", ">=")]


@pytest.mark.parametrize("road", ["pandas", "dask"])
def test_filters_meet_none_as_pandas_own_query(road):
    # the rows the query keeps, or a refusal where it refuses (None beside datetimes is their missing value)
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    differing = []
    for storage, text in NONE_FILTERS if road == "pandas" or FULL else NONE_FILTERS[::9]:
        df = beside_frame(storage)().rename(columns={storage: "x"})
        try:
            with warnings.catch_warnings(), np.errstate(all="ignore"):
                warnings.simplefilter("ignore")
                want = "rows", sorted(df.query(text.replace("col[x]", "x"), engine="python").index.tolist())
        except Exception:  # noqa: BLE001 - refused alike
            want = "refused", None
        got = kept_outcome(lambda df=df: df["x"], text, road)
        if got != want:
            differing.append((storage, text, got, want))
    assert not differing, differing


def spark_dated_frame():
    # storages Spark holds and hands back: nullable integers and texts with a gap, datetimes with NaT
    return pd.DataFrame({"x": pd.Series([5, None, 7, 0], dtype="Int64"), "s": pd.Series(["ab", None, "b", ""]),
                         "d": pd.Series([DAY, pd.Timestamp(0), None, NOON]), "f": [1.5, float("nan"), -2.0, 0.0]})


@pytest.mark.parametrize("formula", ["col[x] == None", "None != col[x]", "IS_EQUAL(col[s], None)", "col[f] < None",
                                     "IF(col[x] == None, 1, 0)", "col[d] == col[x]", "IS_UNEQUAL(col[x], col[d])",
                                     "col[d] != col[s]", "col[d] < col[x]", "col[d] <= DATE(2020, 1, 1)"])
def test_spark_batches_compare_beside_none_and_dates_as_pandas(spark, formula, monkeypatch):
    want = outcome(spark_dated_frame, formula, "rows", monkeypatch)
    assert outcome(spark_dated_frame, formula, "pandas") == want
    assert outcome(spark_dated_frame, formula, "spark") == want


@pytest.mark.parametrize("text", ["col[d] < None", "not col[d] >= None", "col[x] != None", "None == col[s]"])
def test_spark_filters_meet_none_as_pandas(spark, text):
    want = filter_outcome(spark_dated_frame, text)
    assert want[0] == "rows" and filter_outcome(spark_dated_frame, text, spark=True) == want


# ---- filters keep DataFrame.query's meaning over categories and columns holding None ----------------------------

def held_as(values, dtype=None, **categorical):
    if dtype == "category":
        return lambda ordered: pd.Series(pd.Categorical(values, ordered=ordered, **categorical))
    return lambda ordered: pd.Series(values, dtype=dtype)


# a storage -> (its column, a value it holds, a value it does not hold); categories unordered and ordered
QUERY_STORAGES = {
    "category-int": (held_as([3, -1, None, 0], "category"), "0", "7"),
    "category-int-no-gap": (held_as([3, -1, 5, 0], "category"), "0", "7"),
    "category-float": (held_as([1.5, None, -2.0, 0.0], "category"), "0.0", "7.5"),
    "category-text": (held_as(["ab", "", None, "b"], "category"), "'ab'", "'zz'"),
    "category-flag": (held_as([True, None, False, True], "category"), "True", "7"),
    "category-date": (held_as([DAY, None, pd.Timestamp(0), DAY], "category"), "'2020-01-01'", "'1999-01-01'"),
    # (a day's text beside categories of finer times: pandas' own == of the category refuses it)
    "category-datetime": (held_as([DAY, None, NOON, DAY], "category"), "'2020-01-01'", "'1999-01-01'"),
    "category-missing": (held_as([None, None, None], "category"), "0", "'a'"),
    "category-missing-of-texts": (held_as([None, None, None], "category", categories=["a"]), "'a'", "'b'"),
    "category-missing-of-floats": (held_as([None, None, None], "category", categories=[1.5]), "1.5", "'a'"),
    "object-int-none": (held_as([3, None, -1, 0], object), "0", "7"),
    "object-text-none": (held_as(["ab", None, "", "b"], object), "'ab'", "'zz'"),
    "object-none": (held_as([None, None, None], object), "0", "'a'"),
    "Int64": (held_as([3, None, -1, 0], "Int64"), "0", "7"),
    "UInt64": (held_as([2 ** 64 - 1, None, 7, 0], "UInt64"), "0", "7"),
    "arrow-int64": (held_as([3, None, -1, 0], pd.ArrowDtype(pa.int64())), "0", "7"),
    "arrow-uint64": (held_as([2 ** 64 - 1, None, 7, 0], pd.ArrowDtype(pa.uint64())), "0", "7"),
    "boolean": (held_as([True, None, False, True], "boolean"), "True", "7"),
}
QUERY_HOLDERS = [(s, ordered) for s in QUERY_STORAGES for ordered in ((False, True) if "category" in s else (False,))]
# None, NaN, a value held, one not held, tuples and lists of them
QUERY_CONSTANTS = ["None", "(1e999 - 1e999)", "{v}", "{out}", "(None, 0)", "[None, 0]", "({v},)", "[{v}, {out}]"]
# every comparison of the host's grammar (membership and identity among them) with each constant on either
# side, and inside `not`, `~`, `|` and a chain; the filter's tests of missing values and of texts
QUERY_FORMS = ([f"col[x] {op} {c}" for op in COMPARISON_OPERATORS for c in QUERY_CONSTANTS]
               + [f"{c} {op} col[x]" for op in COMPARISON_OPERATORS for c in QUERY_CONSTANTS]
               + [form.format(op=op) for op in COMPARISON_OPERATORS
                  for form in ("not col[x] {op} {{v}}", "~(col[x] {op} {{v}})", "(col[x] {op} {{v}}) | (col[x] == {{out}})",
                               "{{v}} <= col[x] {op} {{out}}", "col[x] {op} col[x]")]
               + ["col[x] == BLANK", "col[x] != BLANK", "col[x].contains('a')", "col[x].startswith('a')",
                  "col[x].endswith('b')", "col[x].str.len() > 1"])
QUERY_FILTER_CELLS = [(s, ordered, form.format(v=QUERY_STORAGES[s][1], out=QUERY_STORAGES[s][2]))
                      for s, ordered in QUERY_HOLDERS for form in QUERY_FORMS]


def test_every_comparison_a_filter_reads_has_a_row_over_every_storage():
    met = {type(op) for _, _, text in QUERY_FILTER_CELLS
           for node in ast.walk(ast.parse(text.replace("col[x]", "x"), mode="eval")) if isinstance(node, ast.Compare)
           for op in node.ops}
    assert met == set(ast.cmpop.__subclasses__())
    assert {(s, o) for s, o, _ in QUERY_FILTER_CELLS} == set(QUERY_HOLDERS)


def query_outcome(df, text):
    """What DataFrame.query keeps of df for the filter's query text: ('rows', labels) or ('refused', None)."""
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            query = TableCraftC._convert_filter_to_query(text, TableCraftC.get_eng(df))
            return "rows", sorted(df.query(query, engine="python").index.tolist())
    except Exception:  # noqa: BLE001 - refused alike
        return "refused", None


def held_by_spark_as_it_is(df):
    """Whether Spark gives column x back in its own storage: the query's meaning is the storage's (an object
    column of integers and None reaches Spark's batches as Int64 and comes back as float64)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        psdf = spark_held(df)
        return psdf is not None and once_a_frame("storage back", df, lambda: psdf.to_pandas()["x"].dtype == df["x"].dtype)


def query_cells_differ(road, selected):
    differing = []
    for storage, ordered, text in selected:
        make = functools.partial(QUERY_STORAGES[storage][0], ordered)
        if road == "spark" and not held_by_spark_as_it_is(pd.DataFrame({"x": make()})):
            continue
        got = kept_outcome(make, text, road)
        if got[0] != "not held" and got != query_outcome(pd.DataFrame({"x": make()}), text):
            differing.append((storage, ordered, text, got))
    return differing


@pytest.mark.parametrize("road", ["pandas", "dask", "dask-unknown"])
def test_filters_over_categories_and_none_keep_the_rows_of_pandas_own_query(road):
    # a category compares as pandas compares it (membership of None is its missing cells', an unordered one
    # refuses < and its kin, a missing cell is unequal to everything), never as a column of its values; on
    # Dask whether or not it knows the categories
    if road != "pandas":
        pytest.importorskip("dask.dataframe")
    selected = QUERY_FILTER_CELLS if FULL else QUERY_FILTER_CELLS[::{"pandas": 3, "dask": 31}.get(road, 29)]
    assert not query_cells_differ(road, selected)


@pytest.mark.parametrize("part", range(4))  # (the cells in parts, which the Spark engines of a run share out)
def test_spark_filters_over_categories_and_none_keep_the_rows_of_pandas_own_query(spark, part):
    cells = QUERY_FILTER_CELLS if FULL else QUERY_FILTER_CELLS[::173]
    assert not query_cells_differ("spark", cells[part::4])


# the operators of a filter take a category by its values, as formulas read it: a filter keeps the rows whose
# per-row value is True, and refuses what each row refuses
CATEGORY_ARITHMETIC = ["col[x] + 1 > 0", "-col[x] < 0", "col[x] * 2 == 0", "col[x] % 2 == 1", "col[x] // 1 == 0",
                       "col[x] - 1 < 0", "col[x] ** 2 > 1", "(col[x] & 1) == 1", "col[x] + 'x' == 'abx'",
                       "col[x] - col[x] == 0"]


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("storage", [s for s in QUERY_STORAGES if s.startswith("category")])
def test_operators_in_a_filter_read_a_category_by_its_values(storage, road, monkeypatch):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    make = functools.partial(QUERY_STORAGES[storage][0], False)
    differing = []
    for text in CATEGORY_ARITHMETIC:
        want = outcome(make, text, "rows", monkeypatch)
        want = ("rows", [i for i, v in enumerate(want[1]) if v is True]) if want[0] == "values" else ("refused", None)
        got = kept_outcome(make, text, road)
        if got != want:
            differing.append((text, got, want))
    assert not differing


def test_every_guarded_operator_reads_a_category_by_its_values():
    category = pd.Series(pd.Categorical([3, -1, None, 0]))
    values = pd.Series([3, -1, None, 0], dtype="Int64")

    def result(guard, *operands):
        try:
            with np.errstate(all="ignore"):
                return [plain(v) for v in guard(*operands).tolist()]
        except Exception as e:  # noqa: BLE001 - refused alike
            return type(e)
    guards = [name for name in dir(T) if name.startswith("_guard_") and name != "_guard_compare"]
    assert guards
    for name in guards:
        guard = getattr(T, name)
        unary = list(inspect.signature(guard).parameters) == ["a"]
        assert result(guard, category, *([] if unary else [2])) == result(guard, values, *([] if unary else [2])), name


WHEN_CELLS = st.sampled_from([None, pd.NA, pd.NaT, DAY, NOON, DAY.tz_localize("UTC"), pd.Timedelta("1D"),
                              datetime.date(2020, 1, 1), datetime.datetime(2020, 1, 1), datetime.time(1, 2, 3),
                              5, 2 ** 70, 2.5, "ab", True])


def naive(v):
    return isinstance(v, datetime.datetime) and v.tzinfo is None


# a storage and the cells it holds (any other cell becomes its missing value)
WHEN_HOLDERS = {
    "object": (object, lambda v: True), "category": ("category", lambda v: isinstance(v, str)),
    "datetime64": ("datetime64[ns]", naive),
    "datetime64-utc": (pd.DatetimeTZDtype(tz="UTC"), lambda v: isinstance(v, datetime.datetime) and not naive(v)),
    "timedelta64": ("timedelta64[ns]", lambda v: isinstance(v, datetime.timedelta)),
    "arrow-timestamp": (pd.ArrowDtype(pa.timestamp("us")), naive),
    "arrow-date": (pd.ArrowDtype(pa.date32()), lambda v: type(v) is datetime.date),
    "Int64": ("Int64", lambda v: type(v) is int and abs(v) < 2 ** 63),
    "string": ("string", lambda v: isinstance(v, str)), "float64": ("float64", lambda v: type(v) is float),
}


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(cells=st.lists(st.tuples(WHEN_CELLS, WHEN_CELLS), min_size=1, max_size=4),
       holders=st.tuples(*[st.sampled_from(sorted(WHEN_HOLDERS))] * 2),
       formula=st.sampled_from([form.format(a=a, b=b) for form in COMPARISONS.values()
                                for a, b in (("col[x]", "col[y]"), ("col[y]", "col[x]"), ("col[x]", "None"))]))
def test_comparisons_of_dates_and_none_beside_any_value_give_each_rows_value(cells, holders, formula, monkeypatch):
    # both directions: each row's flag or missing value comes out, and what a row refuses is refused
    def column(values, holder):
        dtype, holds = WHEN_HOLDERS[holder]
        return pd.Series([v if holds(v) else None for v in values], dtype=dtype)
    df = pd.DataFrame({"x": column([c[0] for c in cells], holders[0]), "y": column([c[1] for c in cells], holders[1])})
    want = outcome(df.copy, formula, "rows", monkeypatch)
    assert verdict(outcome(df.copy, formula, "pandas"), want) in ("equal", "refused alike"), want



def dated_branches_frame():
    # a condition without and with a gap, and dates and times of numpy's, pandas' and the host's storages
    days = pd.Series([DAY, None, NOON, pd.Timestamp(0)])
    return pd.DataFrame({"i": [1, -1, 2, 0], "x": pd.Series([5, None, -7, 0], dtype="Int64"), "d": days,
                         "u": days.dt.tz_localize("UTC"), "t": days - DAY,
                         "o": pd.Series([datetime.date(2020, 1, 1), None, datetime.date(2020, 3, 8), None],
                                        dtype=object),
                         "w": pd.Series([datetime.datetime(2020, 1, 1), None, datetime.datetime(2020, 3, 8), None],
                                        dtype=object)})


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("formula", [
    # IF's branches of dates and times beside None, numbers, other kinds of dates and times: each row's value
    "IF(col[i] > 0, col[d], None)", "IF(col[i] > 0, None, col[t])", "IF(col[i] > 0, col[d], col[t])",
    "IF(col[i] > 0, col[o], DATE(2020, 1, 1))", "IF(col[i] > 0, col[u], col[d]) == col[d]",
    "IF(col[x] > 0, col[d], col[d] + col[t])", "IF(col[i] > 0, col[d], TODAY() - TODAY())",
    # a function's values in a bare array, compared alone or inside a tuple or list, cell by cell as each row
    "IF(col[i] > 0, col[w], None) == None", "IF(col[i] > 0, col[d], None) < DATE(2021, 1, 1)",
    "(IF(col[i] > 0, 1, 2), 0) == (1, 0)", "[IF(col[i] > 0, col[d], None)] == [None]",
    "IS_EQUAL((IF(col[i] > 0, col[w], None), 1), (None, 1))",
    # and formatted into a text, each row with its own value (never the whole array's text in every row)
    "'%s!' % IF(col[i] > 0, col[i], col[x])", "'%s-%s' % (col[i], IF(col[i] > 0, col[o], None))",
])
def test_a_functions_dates_and_bare_values_give_each_rows_value(formula, road, monkeypatch):
    assert_each_rows_outcome(dated_branches_frame, formula, road, monkeypatch)


def assert_each_rows_outcome(make, formula, road, monkeypatch):
    """The road gives each row's values of the formula over make(), or refuses as each row refuses."""
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    want = outcome(make, formula, "rows", monkeypatch)
    assert verdict(outcome(make, formula, road), want) in ("equal", "refused alike"), want


# ---- the host's keywords in formulas: and, or, not, if-else, in, not in, is, is not ----------------------------

# one formula for each kind of node the grammar writes with a keyword; a column has no one truth value, so each
# row's truth (and its refusal: pd.NA has none) is the meaning on every road
KEYWORDS = {
    "And": "col[x] and 7", "Or": "col[x] == 0 or col[x]", "Not": "not col[x]", "IfExp": "col[x] if col[x] else -1",
    "In": "col[x] in [0, 'ab', 5]", "NotIn": "col[x] not in (0, 'ab')", "Is": "col[x] is None",
    "IsNot": "col[x] is not None",
}
KEYWORD_STORAGES = ["int64", "Int64", "uint64", "float64", "boolean", "object-int", "object-float-none", "object-text",
                    "string", "arrow-large-string", "category-text", "object-mixed"]
KEYWORD_CELLS = [(kind, formula, s) for kind, formula in KEYWORDS.items() for s in KEYWORD_STORAGES]
# flags in the rows of one Dask partition, numbers in the other's (int16: -32768, 0 | 32767, 5): objects of both
# kinds, as the whole column holds them (never the flags as 0 and 1)
KEYWORD_CELLS += [("And", "col[x] > 0 and 1", "int16"), ("Or", "col[x] <= 0 or 2", "int16"),
                  ("IfExp", "True if col[x] < 1 else col[x]", "int16"), ("Not", "(not col[x] > 0) or 2.5", "int16")]


def keyword_kinds():
    """The kinds of node the formula grammar accepts that the host writes with one of its keywords."""
    import keyword

    from tarvenacore.basekinds import TRVEng
    x = ast.Name("x")
    nodes = ([ast.BoolOp(op(), [x, x]) for op in ast.boolop.__subclasses__()]
             + [ast.UnaryOp(op(), x) for op in ast.unaryop.__subclasses__()]
             + [ast.Compare(x, [op()], [x]) for op in ast.cmpop.__subclasses__()] + [ast.IfExp(x, x, x)])
    kinds = set()
    for node in nodes:
        text = ast.unparse(node)
        if not set(re.findall("[a-z]+", text)) & set(keyword.kwlist):
            continue
        try:
            TableCraftC._convert_to_pandas_function(TRVEng.PANDAS, -1, re.sub(r"\bx\b", "col[x]", text), False)
        except RuntimeError:  # an element the grammar refuses
            continue
        kind = node.ops[0] if isinstance(node, ast.Compare) else getattr(node, "op", node)
        kinds.add(type(kind).__name__)
    return kinds


def test_every_keyword_the_formula_grammar_takes_has_a_row():
    assert keyword_kinds() == set(KEYWORDS)


def instant_outcome(make, formula):
    """instant_eval of each row in turn, as outcome() gives it."""
    df = pd.DataFrame({"x": make()})
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            return "values", [plain(TableCraftC.instant_eval(formula, df, i)) for i in range(len(df))]
    except Exception as e:  # noqa: BLE001 - refused as each row refuses
        return "refused", type(e)


@pytest.mark.parametrize("road", ["pandas", "dask", "instant"])
def test_keywords_give_each_rows_value_on_every_road(road, monkeypatch, capsys):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    differing, tally = [], {}
    read = kinded if road == "dask" else plain
    for _, formula, storage in KEYWORD_CELLS:
        make = STORAGES[storage][1]
        want = outcome(make, formula, "rows", monkeypatch, read=read)
        got = instant_outcome(make, formula) if road == "instant" else outcome(make, formula, road, read=read)
        v = verdict(got, want)
        tally[v] = tally.get(v, 0) + 1
        if v != "equal" and v != "refused alike":
            differing.append((formula, storage, got, want))
    report(capsys, f"keywords {road}", KEYWORD_CELLS, tally, {})
    assert tally.get("equal", 0) > len(KEYWORD_CELLS) // 2 and not differing, differing


def test_keywords_on_spark_batches_give_each_rows_value(spark, monkeypatch, capsys):
    selected = KEYWORD_CELLS if FULL else KEYWORD_CELLS[::5]
    tally, recorded, differing = run_cells("spark", selected, monkeypatch)
    report(capsys, "keywords spark", selected, tally, recorded)
    assert tally["equal"] and not differing, differing


@pytest.mark.parametrize("values, formula, want", [
    ([2, 0, -5], "col[x] != 0 and 10 // col[x]", [5, False, -2]),  # the right side only where the left is true
    ([2, 0, -5], "IF(col[x] > 0 or col[x] < -1, 1, 2)", [1, 2, 1]),
    (pd.Series([1, None], dtype="Int64"), "not col[x]", TypeError),  # a missing value has no truth value
    (pd.Series(["ab", None, "x"], dtype=object), "col[x] is None", [False, True, False]),
    (pd.Series(["ab", "x"], dtype="string"), "'a' in col[x]", [True, False]),  # each text, not the labels
])
@pytest.mark.parametrize("road", ["pandas", "dask"])
def test_keywords_take_each_rows_values(values, formula, want, road):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    want = ("refused", want) if isinstance(want, type) else ("values", want)
    assert outcome(lambda: pd.Series(values), formula, road) == want


@pytest.mark.parametrize("formula, vectorised", [
    ("col[x] * 2 + ABS(col[x])", True), ("col[x] + (1 if True else 2)", True), ("col[x] * (2 in [1, 2])", True),
    ("True and col[x]", True), ("col[x] if 0 < 1 else -col[x]", True), ("IF(col[x] > 0, 1, 2)", True),
    ("0 < col[x] < 5", True),
    ("col[x] > 0 and col[x] < 5", False), ("IF(not col[x], 1, 2)", False), ("1 if col[x] else 2", False),
    ("ABS(-1) > 0 and 1", False), ("(col[x],) is None", False), ("0 < col[x] < 5 in [True]", False),
    ("[col[x] or 1]", False), ("3 in [col[x]]", False),
])
def test_only_a_formula_that_takes_a_columns_truth_leaves_the_vectorised_road(formula, vectorised, monkeypatch):
    forms = []
    convert = TableCraftC._convert_to_pandas_function
    monkeypatch.setattr(TableCraftC, "_convert_to_pandas_function",
                        staticmethod(lambda *args: forms.append(args[3]) or convert(*args)))
    TableCraftC._step_run_formula(pd.DataFrame({"x": [3, -2, 0]}),
                                  make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula))
    assert forms[-1] is vectorised


def test_a_keyword_formula_takes_the_size_analysis_and_the_time_bound(monkeypatch):
    from tarvenacore import tablecraft2
    df = pd.DataFrame({"s": ["ab", "a" * 30 + "x"], "n": [1, 2]})
    with pytest.raises(ValueError, match="longer than"):
        formula_values(df.copy(), "col[n] > 0 and REPT(col[s], 10 ** 9)")
    monkeypatch.setattr(tablecraft2, "_REGEX_SECONDS", 0.05)
    with pytest.raises(ValueError, match="takes too long to match"):
        formula_values(df.copy(), "col[n] > 1 and CONTAINS(col[s], '(a+)+b(?=c)')")


@pytest.mark.parametrize("text", KEYWORDS.values())
def test_a_keyword_filter_keeps_its_meaning_on_every_engine(spark, text):
    # filters keep the query's meaning (and refusals) for keywords: Spark's batches give pandas' outcome
    for storage in ("Int64", "object-text", "float64"):
        make = STORAGES[storage][1]
        assert kept_outcome(make, text, "spark") in (kept_outcome(make, text, "pandas"), ("not held", None))


KEYWORD_ATOMS = st.sampled_from(["col[a]", "col[b]", "col[s]", "0", "1", "None", "'ab'", "ABS(col[a])"])
KEYWORD_FORMULAS = st.recursive(KEYWORD_ATOMS, lambda inner: st.one_of(
    st.builds("({} and {})".format, inner, inner), st.builds("({} or {})".format, inner, inner),
    st.builds("(not {})".format, inner), st.builds("({} if {} else {})".format, inner, inner, inner),
    st.builds("({} in [{}, {}])".format, inner, inner, inner), st.builds("({} not in ({},))".format, inner, inner),
    st.builds("({} is None)".format, inner), st.builds("({} is not {})".format, inner, inner),
    st.builds("({} > 0)".format, inner),
    st.builds("IF({}, {}, {})".format, inner, inner, inner)), max_leaves=6)


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(rows=st.lists(st.tuples(st.one_of(st.none(), st.integers(-2, 2)), st.sampled_from([0.0, -1.5, math.nan, 2.0]),
                               st.one_of(st.none(), st.sampled_from(["", "ab", "x"]))), min_size=1, max_size=4),
       formula=KEYWORD_FORMULAS)
# a missing condition given as one value: IF's result is missing in every row on both roads (numpy's where took
# None for false, so the else branch's None came out, which a comparison refuses)
@example(rows=[(None, 0.0, None)], formula="(IF(None, col[a], None) > 0)")
@example(rows=[(1, 2.0, "ab")], formula="(IF(None, None, None) > 0)")
def test_keyword_formulas_of_any_shape_give_each_rows_value(rows, formula, monkeypatch):
    # both directions: each row's value comes out, and what a row refuses is refused
    a, b, s = zip(*rows)
    df = pd.DataFrame({"a": pd.Series(a, dtype="Int64"), "b": b, "s": pd.Series(s, dtype=object)})
    want = outcome(df.copy, formula, "rows", monkeypatch)
    got = outcome(df.copy, formula, "pandas")
    assert verdict(got, want) in ("equal", "refused alike"), (got, want)


# ---- a column beside a missing constant, and a column of missing values alone -------------------------------------

# the operators the formula grammar writes between two operands and before one, by their kind of node
MISSING_OPERATORS = {"Add": "+", "Sub": "-", "Mult": "*", "Div": "/", "FloorDiv": "//", "Mod": "%", "Pow": "**",
                     "LShift": "<<", "RShift": ">>", "BitAnd": "&", "BitOr": "|", "BitXor": "^", "MatMult": "@"}
MISSING_UNARY = {"USub": "-", "UAdd": "+", "Invert": "~"}
# None, the catalogue's missing value and NaN, as a formula writes them (NaN also as the numpy number a
# constant's arithmetic gives)
MISSING_CONSTANTS = ["None", "NA()", "FLOAT('nan')", "(FLOAT('nan') + 1)"]
# columns of missing values alone, of each storage that marks one
NO_VALUES = {
    "Int64 without values": lambda: pd.Series([None, None], dtype="Int64"),
    "UInt64 without values": lambda: pd.Series([None, None], dtype="UInt64"),
    "Float64 without values": lambda: pd.Series([None, None], dtype="Float64"),
    "boolean without values": lambda: pd.Series([None, None], dtype="boolean"),
    "arrow-int64 without values": lambda: pd.Series([None, None], dtype=pd.ArrowDtype(pa.int64())),
    "arrow-float64 without values": lambda: pd.Series([None, None], dtype=pd.ArrowDtype(pa.float64())),
    "category without values": lambda: pd.Series([None, None], dtype="category"),
    "float64 of NaN": lambda: pd.Series([math.nan, math.nan]),
    "object of None": lambda: pd.Series([None, None], dtype=object),
}
# beside the matrix's storages with values and with gaps
MISSING_STORAGES = {**{s: STORAGES[s][1] for s in ("int64", "uint64", "int8", "Int64", "UInt64", "arrow-int64",
                                                   "arrow-uint64", "object-int", "category-int", "float64",
                                                   "float32", "boolean")}, **NO_VALUES}
MISSING_CELLS = ([(f"col[x] {op} {c}", s) for op in MISSING_OPERATORS.values() for c in MISSING_CONSTANTS
                  for s in MISSING_STORAGES]
                 + [(f"{c} {op} col[x]", s) for op in MISSING_OPERATORS.values() for c in MISSING_CONSTANTS
                    for s in MISSING_STORAGES]
                 + [(f"{op}col[x]", s) for op in MISSING_UNARY.values() for s in NO_VALUES if s != "category without values"]
                 # a text beside a column of missing values alone: each row's missing value (beside values: refused)
                 + [(f, s) for f in ("col[x] < 'ab'", "col[x] >= 'ab'", "'ab' > col[x]", "col[x] == 'ab'",
                                     "col[x] != 'ab'") for s in (*NO_VALUES, "Int64", "float64")]
                 # every catalogue function of constants alone, None first
                 + [(formula.replace("col[x]", "None", 1), s) for formula, _ in CATALOGUE.values()
                    for s in ("Int64", "float64")]
                 # the operators beside a text, over a column of missing values alone
                 + [(f, s) for op in MISSING_OPERATORS.values() for f in (f"col[x] {op} 'ab'", f"'ab' {op} col[x]")
                    for s in NO_VALUES])


def test_every_operator_the_formula_grammar_takes_has_a_missing_constant_row():
    from tarvenacore.basekinds import TRVEng
    x = ast.Name("x")
    nodes = ([ast.BinOp(x, op(), ast.Constant(None)) for op in ast.operator.__subclasses__()]
             + [ast.UnaryOp(op(), x) for op in ast.unaryop.__subclasses__() if op is not ast.Not])  # not: a keyword
    taken = set()
    for node in nodes:
        try:
            TableCraftC._convert_to_pandas_function(TRVEng.PANDAS, -1, re.sub(r"\bx\b", "col[x]", ast.unparse(node)),
                                                    False)
        except RuntimeError:  # an element the grammar refuses
            continue
        taken.add(type(node.op).__name__)
    assert taken == set(MISSING_OPERATORS) | set(MISSING_UNARY)


def missing_cells_differ(road, selected, monkeypatch, capsys, label="missing constants"):
    """The cells (formula, storage) whose outcome on `road` differs from each row's."""
    differing, tally = [], {}
    for formula, storage in selected:
        make = {**{k: v[1] for k, v in STORAGES.items()}, **MISSING_STORAGES}[storage]
        want = outcome(make, formula, "rows", monkeypatch)
        got = instant_outcome(make, formula) if road == "instant" else outcome(make, formula, road)
        v = verdict(got, want)
        if v == "differs" and want == ("refused", ZeroDivisionError):
            v = "refused alike"  # each row's host numbers refuse a zero divisor; columns give inf / NaN
        tally[v] = tally.get(v, 0) + 1
        if v == "differs":
            differing.append((formula, storage, got, want))
    report(capsys, f"{label} {road}", selected, tally, {})
    return differing


@pytest.mark.parametrize("road", ["pandas", "dask", "instant"])
def test_a_missing_constant_and_a_column_without_values_give_each_rows_value(road, monkeypatch, capsys):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    selected = MISSING_CELLS if FULL or road == "pandas" else MISSING_CELLS[::5]
    assert not missing_cells_differ(road, selected, monkeypatch, capsys)


def test_a_missing_constant_on_spark_batches_gives_each_rows_value(spark, monkeypatch, capsys):
    assert not missing_cells_differ("spark", MISSING_CELLS if FULL else MISSING_CELLS[::40], monkeypatch, capsys)


# ---- constants alone: no column among a function's arguments ---------------------------------------------------

# a constant of each parameter's own kind, and of another kind in its place
OWN_CONSTANT = {"Integer": "2", "Decimal": "2.5", "Boolean": "True", "Text": "'ab'", "Any": "2",
                "DateTime": "DATE(2020, 1, 2)"}
OTHER_CONSTANT = {"Integer": "'2'", "Decimal": "'2'", "Boolean": "'2'", "Text": "2", "Any": "'ab'", "DateTime": "2"}


def constant_calls(row):
    """The function called with a constant of its kind for each parameter it requires, then with each of them
    in turn of another kind."""
    kinds = [first_type(p) for p in row[6] if p[0].startswith(("!", "*"))]
    own = [OWN_CONSTANT[k] for k in kinds]
    calls = [own] + [own[:i] + [OTHER_CONSTANT[k]] + own[i + 1:] for i, k in enumerate(kinds)]
    return [f"{row[1]}({', '.join(args)})" for args in calls]


# every catalogue function with a vectorised form and arguments of its own (the forms of the engine and the row
# count alone keep their own values), and functions of constants alone given to another function
CONSTANT_CELLS = [(f, "int64") for row in T.arr_fn if row[6] and row[1] not in UNREPEATABLE
                  for f in constant_calls(row) if TableCraftC._all_f_has_fast(f)] + [
    (f, "int64") for f in ("MULTIPLY(ZFILL(2, 0), 2)", "SUM(STR(2), 2)", "VALUE(STR(2)) + 1", "LEN(UPPER(2))",
                           "EDATE_D(TODAY(), 0) == TODAY()")]


@pytest.mark.parametrize("road", ["pandas", "dask"])
def test_functions_of_constants_alone_give_each_rows_value(road, monkeypatch, capsys):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    assert len(CONSTANT_CELLS) > 300
    selected = CONSTANT_CELLS if FULL or road == "pandas" else CONSTANT_CELLS[::7]
    assert not missing_cells_differ(road, selected, monkeypatch, capsys, label="constants alone")


# a tuple or list constant alone is one value in every row, of any length beside the frame's four rows (a form
# reads it as its items)
SEQUENCE_CONSTANT_CELLS = [(f, "int64") for f in ("STR((1, 2))", "STR([1, 2])", "STR(())", "LEN(STR((1,)))",
                                                  "STR((1, 2, 3, 4))", "ISNUMBER((1, 2))", "IFNA((1, 2), 3)",
                                                  "IFNA(None, [1, 2])", "TYPE(IFNA((1, 2, 3), 0))")]


@pytest.mark.parametrize("road", ["pandas", "dask", "instant"])
def test_a_tuple_or_list_constant_alone_is_each_rows_one_value(road, monkeypatch, capsys):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    assert not missing_cells_differ(road, SEQUENCE_CONSTANT_CELLS, monkeypatch, capsys, label="sequence constants")


# a constant first and a column in a later parameter (every one in turn), over storages of that parameter's kind
LATER_STORAGES = {"Integer": ("int8", "Int64", "object-float-none"), "Decimal": ("int8", "float64 of NaN", "Int64"),
                  "Boolean": ("boolean",), "Text": ("object-text", "string"), "Any": ("int8", "object-text")}


def column_later_calls(row):
    kinds = [first_type(p) for p in row[6]]
    for j in range(1, len(kinds)):
        if "DateTime" in (kinds[0], kinds[j]):
            continue
        # the parameters up to the column, then the ones the function requires
        args = ["col[x]" if i == j else OWN_CONSTANT[k] for i, k in enumerate(kinds)
                if i <= j or row[6][i][0].startswith(("!", "*"))]
        yield f"{row[1]}({', '.join(args)})", LATER_STORAGES[kinds[j]]


COLUMN_LATER_CELLS = [(f, s) for row in T.arr_fn if len(row[6]) > 1 and row[1] not in UNREPEATABLE
                      for f, storages in column_later_calls(row) if TableCraftC._all_f_has_fast(f) for s in storages]


def test_a_constant_first_beside_a_column_later_gives_each_rows_value(monkeypatch, capsys):
    assert len({f for f, _ in COLUMN_LATER_CELLS}) > 50
    assert not missing_cells_differ("pandas", COLUMN_LATER_CELLS, monkeypatch, capsys, label="constant first")


# every catalogue function's parameters by their names: col[x] first, each later named parameter by keyword
def keyword_calls(row):
    per_row = inspect.signature(getattr(T, "trv_" + row[1].lower()))
    named = [p.name for p in per_row.parameters.values() if p.kind is p.POSITIONAL_OR_KEYWORD]
    kinds = [first_type(p) for p in row[6]]
    if len(named) < 2 or "DateTime" in kinds[:len(named)]:
        return []
    given = ["col[x]"] + [f"{n}={OWN_CONSTANT[k]}" for n, k in zip(named[1:], kinds[1:])]
    return [f"{row[1]}({', '.join(given)})", f"{row[1]}({named[0]}=col[x], {', '.join(given[1:])})"]


KEYWORD_NAME_CELLS = [(f, s) for row in T.arr_fn if getattr(T, f"trv_{row[1].lower()}_fast", None) is not None
                      for f in keyword_calls(row) for s in ("int8", "object-text")]


def test_vectorised_forms_take_each_rows_parameter_names(monkeypatch, capsys):
    for row in T.arr_fn:
        fast = getattr(T, f"trv_{row[1].lower()}_fast", None)
        if fast is not None:
            # (the vectorised form's own names are its catalogue table's; a formula's keyword is each row's)
            names = list(inspect.signature(getattr(T, "trv_" + row[1].lower())).parameters)
            assert len(list(inspect.signature(fast).parameters)[2:]) == len(names), row[1]
    assert len({f for f, _ in KEYWORD_NAME_CELLS}) > 60
    differing = missing_cells_differ("pandas", KEYWORD_NAME_CELLS + [("MULTIPLY(col[x], col2=2)", "int8")],
                                     monkeypatch, capsys, label="parameter names")
    assert not differing, differing


# one row of a frame (instant_eval) beside a function's bare values: every function whose parameters take the
# rest of its arguments, given IF's values and a constant, or a column
BARE_VALUE_CELLS = [(f"{row[1]}(IF(col[x] > 0, col[x], 0), {other})", s) for row in T.arr_fn
                    if row[6] and row[6][0][0].startswith("*") and first_type(row[6][0]) in ("Integer", "Decimal")
                    and getattr(T, f"trv_{row[1].lower()}_fast", None) is not None
                    for other in ("2", "col[x]") for s in ("int64", "float64", "uint8", "object-float-none")]


def test_one_row_beside_a_functions_values_gives_each_rows_value(monkeypatch, capsys):
    assert len({f.split("(")[0] for f, _ in BARE_VALUE_CELLS}) >= 4
    assert not missing_cells_differ("instant", BARE_VALUE_CELLS, monkeypatch, capsys, label="bare values")


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("formula", ["NANSUM(col[x], FLOAT('nan'))", "NANPROD(FLOAT('nan'), col[x], 1)",
                                     "NANSUM(FLOAT('nan'), FLOAT('nan'), col[x])"])
@pytest.mark.parametrize("dtype", ["Int64", "int64", "uint64"])
def test_a_nan_that_nansum_skips_leaves_integers_exact(formula, dtype, road, monkeypatch):
    # every row skips the NaN: the integers are added or multiplied as they are, never in floats
    make = lambda: pd.Series([12345678901234567, 2 ** 62 + 1, 0], dtype=dtype)  # noqa: E731
    assert_each_rows_outcome(make, formula, road, monkeypatch)
    assert outcome(make, formula, road)[1][0] == 12345678901234567


@pytest.mark.parametrize("formula", ["TEXT(None)", "STR(2)", "col[x] + 1", "SUM(col[x], 1)", "IF(col[x] > 2, 1, 0)"])
def test_one_row_of_a_filtered_frame_is_the_steps_row(formula):
    # the labels of a filtered frame are not 0..n-1: a constant's column is placed by position, as the step places it
    df = pd.DataFrame({"x": pd.Series([1, None, 3, 4], dtype="Int64", index=[5, 6, 8, 13])})
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula)
    want = [plain(v) for v in TableCraftC._step_run_formula(df.copy(), step)["y"].tolist()]
    assert [plain(TableCraftC.instant_eval(formula, df, i)) for i in range(len(df))] == want


# IF's values of a column with a gap are objects beside a missing value, which each row's form takes or refuses
GAP_VALUE_CELLS = [(f.replace(", 0)", f", {fallback})", 1), s) for f, _ in BARE_VALUE_CELLS[::4]
                   for fallback in ("0", "None") for s in ("Int64", "UInt64", "arrow-int64")]


def test_a_functions_values_beside_a_gap_give_each_rows_value(monkeypatch, capsys):
    assert not missing_cells_differ("pandas", GAP_VALUE_CELLS, monkeypatch, capsys, label="values beside a gap")


@pytest.mark.parametrize("texts", ["object", "string", "category"])
@pytest.mark.parametrize("formula", ["col[x] + col[s]", "col[s] + col[x]", "col[s] * col[x]", "col[x] % col[s]",
                                     "col[s] + col[x] + '!'"])
@pytest.mark.parametrize("empty", ["Int64 without values", "arrow-float64 without values", "float64 of NaN",
                                   "boolean without values"])
def test_a_column_without_values_beside_a_column_of_texts_gives_each_rows_value(texts, formula, empty, monkeypatch):
    def frame():
        return pd.DataFrame({"x": NO_VALUES[empty](), "s": pd.Series(["ab", None], dtype=texts)})
    assert_each_rows_outcome(frame, formula, "pandas", monkeypatch)


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("formula, storage", [
    # a constant's arithmetic gives a numpy number: each row's form and the vectorised one take the host value
    # each row has (NaN as a numpy number rounds to other digits and formats a text otherwise; the vectorised
    # forms refused a numpy number beside integers)
    ("ROUND(FLOAT('nan') + 1, col[x])", "int64"), ("IS_NTH_ELEMENT(col[x], FLOAT('nan') * 1)", "string"),
    ("SUM(col[x], FLOAT('1.5') * 1)", "Int64"), ("PRODUCT(FLOAT('1.5') * 1, col[x])", "float64"),
])
def test_a_constant_as_a_numpy_number_gives_each_rows_value(formula, storage, road, monkeypatch):
    assert_each_rows_outcome(STORAGES[storage][1], formula, road, monkeypatch)


def integer_fallback_frame():
    return pd.DataFrame({"a": pd.Series([None, 2, None, 0], dtype="Int64"), "f": [1.5, -1.0, math.nan, 0.0],
                         "b": pd.Series([2 ** 53 + 1, 5, -I64 - 1, BIG], dtype="int64"),
                         "u": pd.Series([BIG, 2 ** 64 - 1, 7, 0], dtype="uint64")})


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("formula", [
    # the fallback column's integers fill the missing cells exactly, whatever its other rows hold
    "IFNA(col[a], col[b])", "IFNA(IF(col[f] > 0, None, col[a]), col[b])", "IFNA(col[a], col[u])",
])
def test_a_missing_cell_takes_its_integer_fallback_exactly(formula, road, monkeypatch):
    assert_each_rows_outcome(integer_fallback_frame, formula, road, monkeypatch)


@pytest.mark.parametrize("formula", ["col[x] + 'ab'", "'ab' * col[x]", "col[x] < 'ab'", "col[s] + col[x]",
                                     "col[s] + '!'"])
@pytest.mark.parametrize("empty", ["Int64 without values", "float64 of NaN", "category without values"])
def test_a_partition_without_rows_beside_texts_gives_each_rows_value(formula, empty, monkeypatch):
    # a filter leaves Dask's first partition without rows: no row to refuse there, and the other partitions'
    # values (and storage) are pandas' own
    import dask
    import dask.dataframe as dd
    df = pd.DataFrame({"x": NO_VALUES[empty]().tolist() * 2, "s": pd.Series(["ab", None, "c", "d"], dtype="string"),
                       "k": [0, 0, 1, 1]})
    df["x"] = df["x"].astype(NO_VALUES[empty]().dtype)
    kept = df[df["k"] != 0].reset_index(drop=True)
    want = outcome(lambda: kept, formula, "rows", monkeypatch)
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula)
    with dask.config.set({"dataframe.convert-string": False}):
        ddf = dd.from_pandas(df, npartitions=2, sort=False)
    ddf = ddf[ddf["k"] != 0]
    assert len(ddf.get_partition(0)) == 0
    try:
        out = TableCraftC._step_run_formula(ddf, step)["y"].compute(scheduler="sync")
        got = "values", [plain(v) for v in out.tolist()]
    except Exception as e:  # noqa: BLE001 - refused as each row refuses
        got, out = ("refused", type(e)), None
    assert verdict(got, want) in ("equal", "refused alike"), (got, want)
    if out is not None:
        assert out.dtype == TableCraftC._step_run_formula(kept, step)["y"].dtype


# every catalogue function with a missing constant (None, NA, NaN) in each parameter in turn, a column beside it
# (the first other parameter; a tail gets one more), the other parameters as the matrix's rows give them
def missing_argument_rows():
    rows = {}
    for row in T.arr_fn:
        params = row[6]
        if row[1] in UNREPEATABLE or not params:
            continue
        tail = params[-1][0].startswith("*")
        for at in range(len(params) + tail):
            column = next(k for k in range(len(params) + 1) if k != at)
            if column == len(params) and not tail:
                continue  # one parameter alone: constants alone, in the rows above
            kind = first_type(params[min(column, len(params) - 1)])
            if kind == "DateTime":
                continue  # a column of dates: the dates' own rows
            args = []
            for k in range(max(at, column, *(i for i, p in enumerate(params) if p[0].startswith("!"))) + 1):
                constant = CONSTANT[first_type(params[min(k, len(params) - 1)])]
                args.append("{m}" if k == at else "col[x]" if k == column else constant)
            if None in args:
                continue  # a date constant the formula cannot write
            storages = [s for s, (k, _) in STORAGES.items() if k in KINDS_OF.get(kind, ()) or k in ("missing", "mixed")]
            rows[(row[1], at)] = (f"{row[1]}({', '.join(args)})", storages + ["Int64 without values"])
    return rows


MISSING_ARGUMENT_ROWS = missing_argument_rows()
MISSING_ARGUMENT_CELLS = [(formula.format(m=m), storage) for formula, storages in MISSING_ARGUMENT_ROWS.values()
                          for storage in storages for m in MISSING_CONSTANTS]


def test_every_catalogue_function_beside_a_missing_constant_has_a_row():
    # each parameter of every function with two or more (or a tail), but where the column beside it takes dates
    for row in T.arr_fn:
        params = row[6]
        if row[1] in UNREPEATABLE or len(params) + bool(params and params[-1][0].startswith("*")) < 2:
            continue
        for at in range(len(params)):
            if first_type(params[min(1, len(params) - 1) if at == 0 else 0]) != "DateTime":
                assert (row[1], at) in MISSING_ARGUMENT_ROWS, (row[1], at)


def missing_argument_cells(step):
    """Every cell in the full run; else one cell in `step` (a row has a few dozen, so each is met)."""
    return MISSING_ARGUMENT_CELLS if FULL else MISSING_ARGUMENT_CELLS[::step]


@pytest.mark.parametrize("road, step", [("pandas", 7), ("dask", 41), ("instant", 29)])
def test_a_missing_constant_beside_a_column_in_every_function_gives_each_rows_value(road, step, monkeypatch, capsys):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    differing = missing_cells_differ(road, missing_argument_cells(step), monkeypatch, capsys, "missing arguments")
    assert not differing, differing


@pytest.mark.parametrize("part", range(3))  # (the cells in parts, which the Spark engines of a run share out)
def test_a_missing_constant_beside_a_column_on_spark_batches_gives_each_rows_value(spark, monkeypatch, capsys, part):
    differing = missing_cells_differ("spark", missing_argument_cells(311)[part::3], monkeypatch, capsys,
                                     "missing arguments")
    assert not differing, differing


# ---- None beside a column where a text form's vectorised road reads it as each row does ------------------------

def text_forms():
    """name -> vectorised form of each of the catalogue's text functions that has one."""
    return {r[1]: form for r in T.arr_fn if r[0] == "TEXT" and (form := getattr(T, f"trv_{r[1].lower()}_fast", None))}


TEXT_FORMS_OF = text_forms()


def parameter_at(form, at):
    """The vectorised form's parameter that takes the catalogue's parameter `at` (a tail takes the rest)."""
    params = list(inspect.signature(form).parameters.values())[2:]
    return params[min(at, len(params) - 1)].name


# every parameter of every text function given None beside a column (the rows of the missing arguments above)
NONE_TEXT_ROWS = {key: (formula.format(m="None"), storages) for key, (formula, storages) in MISSING_ARGUMENT_ROWS.items()
                  if key[0] in TEXT_FORMS_OF}
# the storages whose every cell is a text or missing: the vectorised kernels read them whole
WHOLE_TEXTS = [s for s in TEXT_STORAGES if s not in ("object-mixed", "object-texts-decimal-nan")]


def test_every_declared_none_is_a_text_functions_parameter_with_a_row():
    declared = {(name, p) for name, form in TEXT_FORMS_OF.items() for p in form.takes_none}
    walked = {(name, parameter_at(TEXT_FORMS_OF[name], at)) for name, at in NONE_TEXT_ROWS}
    assert declared and declared <= walked, sorted(declared - walked)
    # no other form declares one: the table above walks the text forms alone
    others = [n for n in dir(T) if n.endswith("_fast") and n not in {f.__name__ for f in TEXT_FORMS_OF.values()}]
    assert not [n for n in others if getattr(getattr(T, n), "takes_none", ())]  # (PI, TRUE, ...: builtins)


def rows_by_each_rows_form(form, make, formula, monkeypatch):
    """The outcome of `formula` on the vectorised road and the number of rows each row's form computed."""
    per_row = form.__name__[:-len("_fast")]
    each, rows = getattr(T, per_row), []
    monkeypatch.setattr(T, per_row, staticmethod(lambda *args: rows.append(args) or each(*args)))
    try:
        return outcome(make, formula, "pandas"), len(rows)
    finally:
        monkeypatch.undo()


@pytest.mark.parametrize("key", list(NONE_TEXT_ROWS), ids=lambda k: f"{k[0]}-{k[1]}")
def test_none_beside_a_text_column_gives_each_rows_value_and_stays_vectorised_where_declared(key, monkeypatch):
    formula, storages = NONE_TEXT_ROWS[key]
    form = TEXT_FORMS_OF[key[0]]
    declared = parameter_at(form, key[1]) in form.takes_none
    # the same call with a value of the parameter's own kind where None stands
    params = [p for r in T.arr_fn if r[1] == key[0] for p in r[6]]
    valued = MISSING_ARGUMENT_ROWS[key][0].format(m=CONSTANT[first_type(params[min(key[1], len(params) - 1)])])
    for storage in storages:
        make = {**{k: v[1] for k, v in STORAGES.items()}, **MISSING_STORAGES}[storage]
        want = outcome(make, formula, "rows", monkeypatch)
        got, rows = rows_by_each_rows_form(form, make, formula, monkeypatch)
        assert verdict(got, want) in ("equal", "refused alike"), (formula, storage, got, want)
        # a declared None takes the road a value there takes: over texts read whole, the vectorised one
        if declared and storage in WHOLE_TEXTS:
            assert rows == rows_by_each_rows_form(form, make, valued, monkeypatch)[1], (formula, storage, rows)


@pytest.mark.parametrize("storage", WHOLE_TEXTS)
@pytest.mark.parametrize("formula", ["LTRIM(col[x], None)", "RTRIM(col[x], None)", "SLICE(col[x], None, None, -1)",
                                     "SLICE(col[x], 1, None, None)", "SLICE_REPL(col[x], None, 1, '-')",
                                     "CONCAT(col[x], None, col[x])", "TEXTJOIN2(None, col[x])"])
def test_a_none_a_text_form_reads_as_each_row_takes_no_row_by_row(formula, storage, monkeypatch):
    # (each row's form over every row of a column of texts cost these calls 2 to 50 times their kernel)
    make = STORAGES[storage][1]
    want = outcome(make, formula, "rows", monkeypatch)
    got, rows = rows_by_each_rows_form(TEXT_FORMS_OF[formula.split("(")[0]], make, formula, monkeypatch)
    assert want[0] == "values" and verdict(got, want) == "equal" and rows == 0, (got, want, rows)


@pytest.mark.parametrize("storage", ["Int64", "int64", "float64", "object-text", "category-int"])
@pytest.mark.parametrize("formula, per_row", [
    ("IFNA(col[x], FLOAT('nan'))", "trv_ifna"), ("IFNA(FLOAT('nan'), col[x])", "trv_ifna"),
    ("IFNA(col[x], (FLOAT('nan') + 1))", "trv_ifna"), ("IS_EQUAL(col[x], FLOAT('nan'))", "trv_is_equal"),
    ("IS_LESS_THAN(FLOAT('nan'), col[x])", "trv_is_less_than"),
])
def test_a_nan_where_any_value_is_taken_beside_a_column_takes_the_vectorised_road(storage, formula, per_row,
                                                                                  monkeypatch):
    # each row's values, and no row of them computed by each row's form (a column of a million rows took 50 times
    # the vectorised form's work)
    make = STORAGES[storage][1]
    want = outcome(make, formula, "rows", monkeypatch)
    rows = []
    form = getattr(T, per_row)
    monkeypatch.setattr(T, per_row, staticmethod(lambda *args: rows.append(args) or form(*args)))
    assert verdict(outcome(make, formula, "pandas"), want) in ("equal", "refused alike")
    assert rows == []


# ---- integer powers whose exponent is negative in some row ------------------------------------------------------

def negative_powers_frame():
    return pd.DataFrame({"x": pd.Series([2, -1, 0, 3], dtype="int64"), "z": [2, 1, 5, 3],
                         "y": pd.Series([3, -2, 1, None], dtype="Int64"),
                         "a": pd.Series([2, -1, 0, 3], dtype=pd.ArrowDtype(pa.int64()))})


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("formula", [
    # a column of exponents with a negative one: that row's float, the others' integers, as each row's host integers
    "POWER(col[z], col[x])", "col[x] ** col[x]", "POWER(2, col[x])", "POWER(col[z], col[y])", "col[z] ** col[a]",
    # a zero base to a negative power: the host's ZeroDivisionError, as each row refuses it
    "POWER(col[x], -1)", "col[a] ** -2",
])
def test_integer_powers_with_a_negative_exponent_give_each_rows_value(formula, road, monkeypatch):
    assert_each_rows_outcome(negative_powers_frame, formula, road, monkeypatch)


@pytest.mark.parametrize("road", ["rows", "pandas", "dask"])
@pytest.mark.parametrize("values", [[2, -1, 4], [2, 0, -4]], ids=["no zero", "a zero base"])
@pytest.mark.parametrize("formula", ["col[x] ** -1", "POWER(col[x], -2)", "col[x] ** -1 + 0.5"])
def test_a_negative_integer_power_of_int64_is_in_the_float_storage_pandas_gives(formula, values, road, monkeypatch):
    # one storage on every road, whatever rows the column holds: pandas' own float power of int64 (float64), a
    # zero base's inf among its values
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    make = lambda: pd.Series(values, dtype="int64")  # noqa: E731
    want = str((pd.Series(values, dtype="int64") ** -1.0).dtype)
    assert outcome(make, formula, road, monkeypatch, storage=True) == ("storage", want)
    assert verdict(outcome(make, formula, road, monkeypatch), outcome(make, formula, "rows", monkeypatch)) == "equal"



# an integer to a huge negative power is a float, never refused by the size bound: a zero base inf, 1 gives 1.0,
# -1 gives +-1.0 by the exponent's parity, any other base +-0.0 (its sign the exact power's); a huge positive power
# stays refused where a row's result leaves int64
HUGE_NEGATIVE_POWERS = lambda: pd.DataFrame({"x": [2, -1, 0, 1, -3],  # noqa: E731
                                             "n": pd.Series([2, -1, None, 1, -3], dtype="Int64"),
                                             "e": [-2 ** 62 - 1] * 5, "p": [2 ** 62 + 1] * 5,
                                             "q": [2 ** 62, -2 ** 62, 0, 3, 2]})
ODD, EVEN = [(0.0, 1), (-1.0, -1), (math.inf, 1), (1.0, 1), (-0.0, -1)], [(0.0, 1), (1.0, 1), (math.inf, 1), (1.0, 1), (0.0, 1)]


def signed(value):
    """A value as plain() reads it, a float with its sign beside it (-0.0 is no 0.0 here)."""
    value = host_value(value)
    return (value, math.copysign(1, value)) if isinstance(value, float) else value


@pytest.mark.parametrize("road", ["rows", "pandas", "dask"])
@pytest.mark.parametrize("formula, want", [
    ("col[x] ** -(2**62)", EVEN), ("col[x] ** -(2**62 + 1)", ODD), ("col[x] ** -4611686018427387905", ODD),
    ("POWER(col[x], -(2**53 + 1))", ODD), ("col[x] ** col[e]", ODD), ("col[x] ** -(2 ** 3 ** 2 * 2 ** 53 + 1)", ODD),
    ("col[n] ** -(2**62 + 1)", [ODD[0], ODD[1], MISSING, ODD[3], ODD[4]]),
    ("2 ** -(2**62) + col[x] * 0", [(0.0, 1)] * 5),
    # exponents int64 holds only once negated, or that it does not hold at all
    ("col[x] ** -(2**63)", EVEN), ("col[x] ** -9223372036854775808", EVEN), ("col[x] ** ((-(2**63)) - 1)", ODD),
    ("col[x] ** -(2**64)", EVEN), ("col[x] ** (1 - 2**64)", ODD), ("POWER(col[x], -(2**1000) - 1)", ODD),
    ("col[x] ** 2**62", ("refused", ValueError)), ("col[x] ** -(-(2**62))", ("refused", ValueError)),
    ("col[x] ** 2**64", ("refused", ValueError)), ("col[x] ** (2**4000)", ("refused", ValueError)),
    ("col[x] ** -(3 ** 2 ** 20)", ("refused", ValueError)),
    # a column of exponents negated: a float power where its values are not negative, refused where one is
    ("col[x] ** -col[p]", ODD), ("col[x] ** (0 - col[p])", ODD), ("POWER(col[x], -col[p])", ODD),
    ("col[x] ** -(-col[p])", ("refused", ValueError)), ("col[x] ** -col[q]", ("refused", ValueError)),
    ("REPT('a', -col[q])", ("refused", ValueError))])
def test_an_integer_to_a_huge_negative_power_is_a_float(formula, want, road, monkeypatch):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    got = outcome(HUGE_NEGATIVE_POWERS, formula, road, monkeypatch, read=signed)
    assert got == (want if isinstance(want, tuple) else ("values", want))


def test_an_integer_to_a_huge_negative_power_on_spark(spark):
    import pyspark.pandas as ps
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION="col[x] ** -(2**62 + 1)")
    out = TableCraftC._step_run_formula(ps.from_pandas(HUGE_NEGATIVE_POWERS()[["x"]]), step)
    rows = out.spark.frame(index_col="_i").orderBy("_i").select("y").collect()
    assert [signed(r[0]) for r in rows] == ODD


# a column of exponents, negative ones among them: each row's own power (an integer where the exponent is not
# negative, a float where it is), whose texts are each row's on every road, whatever rows a Dask partition holds
POWERS_OF_EXPONENTS = lambda: pd.DataFrame({  # noqa: E731
    "i": pd.Series([2, 3, 4, 5], dtype="int64"), "n": pd.Series([2, None, 4, 5], dtype="Int64"),
    "e": pd.Series([1, 2, -1, 0], dtype="int64")})


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("formula, want", [
    ("STR(col[i] ** col[e])", ["2", "9", "0.25", "1"]), ("STR(POWER(col[i], col[e]))", ["2", "9", "0.25", "1"]),
    ("STR(col[n] ** col[e])", ["2", "<NA>", "0.25", "1"]), ("CONCAT(col[i] ** col[e] + 0, '')", ["2", "9", "0.25", "1"])])
def test_texts_of_integer_powers_by_a_column_of_exponents_are_each_rows(formula, want, road, monkeypatch):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    assert outcome(POWERS_OF_EXPONENTS, formula, "rows", monkeypatch) == ("values", want)
    assert outcome(POWERS_OF_EXPONENTS, formula, road) == ("values", want)

# ---- filters: a text constant beside dates and times as pandas' query reads it ----------------------------------

# every date and time storage but a category's (filters over categories have their own table), with a gap, of
# other units and zones, and all missing
QUERY_DATED_STORAGES = {
    **{s: make for s, make in DATED_STORAGES.items() if "category" not in s},
    "datetime64-s": dated([DAY, pd.Timestamp(0), None, NOON], "datetime64[s]"),
    "datetime64-tokyo": dated([DAY.tz_localize("Asia/Tokyo"), pd.Timestamp(0, tz="Asia/Tokyo"), None,
                               NOON.tz_localize("Asia/Tokyo")]),
    "arrow-timestamp-utc": dated([DAY, pd.Timestamp(0), None, NOON], pd.ArrowDtype(pa.timestamp("us", tz="UTC"))),
    "object-timestamps": dated([DAY, pd.Timestamp(0), None, NOON], object),
    "datetime64-missing": dated([None, None, None], "datetime64[ns]"),
    "arrow-timestamp-missing": dated([None, None, None], pd.ArrowDtype(pa.timestamp("us"))),
}
# ISO dates, datetimes with and without a zone, an invalid date, the empty text, texts that are no date; numbers
# and bytes (the query reads them beside datetimes by their text: a year, or refused)
QUERY_DATED_TEXTS = ["'2020-01-01'", "'2020-01-01 00:00:00'", "'2020-01-01T00:00:00+00:00'", "'2020-01-01 01:00+01:00'",
                     "'2020-13-45'", "''", "'ab'", "'1 day'", "'2020-01'", "2020", "1970.5", "0", "True",
                     "b'2020-01-01'", "b'2020-01-01 01:00+01:00'"]
# the text written, computed from constants, inside a list or a tuple, on either side, in a chain, under `not`
# and `|`; every comparison the host's grammar has
QUERY_DATED_FORMS = ([form.format(op=op) for op in ("==", "!=", "<", "<=", ">", ">=")
                      for form in ("col[x] {op} {{c}}", "{{c}} {op} col[x]", "not col[x] {op} {{c}}",
                                   "{{c}} <= col[x] {op} {{c}}", "col[x] {op} ({{c}} + '')",
                                   "(col[x] {op} {{c}}) | (col[x] == {{c}})", "col[x] {op} [{{c}}, 'b']",
                                   "({{c}},) {op} col[x]")]
                     + ["col[x] in [{c}]", "col[x] not in ({c},)", "{c} in col[x]", "col[x] is {c}",
                        "col[x] is not {c}"])
QUERY_DATED_CELLS = [(s, form.format(c=c)) for s in QUERY_DATED_STORAGES for c in QUERY_DATED_TEXTS
                     for form in QUERY_DATED_FORMS]


def test_every_comparison_a_filter_reads_has_a_row_beside_dated_texts():
    met = {type(op) for _, text in QUERY_DATED_CELLS
           for node in ast.walk(ast.parse(text.replace("col[x]", "x"), mode="eval")) if isinstance(node, ast.Compare)
           for op in node.ops}
    assert met == set(ast.cmpop.__subclasses__())
    assert {s for s, _ in QUERY_DATED_CELLS} == set(QUERY_DATED_STORAGES)


def dated_query_cells_differ(road, selected):
    differing = []
    for storage, text in selected:
        make = QUERY_DATED_STORAGES[storage]
        if road == "spark" and not held_by_spark_as_it_is(pd.DataFrame({"x": make()})):
            continue
        got = kept_outcome(make, text, road)
        if got[0] == "refused":
            got = "refused", None
        if got[0] != "not held" and got != query_outcome(pd.DataFrame({"x": make()}), text):
            differing.append((storage, text, got))
    return differing


@pytest.mark.parametrize("road", ["pandas", "dask"])
def test_filters_read_a_text_beside_dates_as_pandas_own_query(road):
    # == and != of a constant text are its membership; an order beside datetimes compares with the Timestamp the
    # text spells (in UTC where it has a zone: beside naive datetimes refused), an invalid one refused
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    selected = QUERY_DATED_CELLS if FULL else QUERY_DATED_CELLS[::5 if road == "pandas" else 37]
    assert not dated_query_cells_differ(road, selected)


@pytest.mark.parametrize("part", range(4))  # (the cells in parts, which the Spark engines of a run share out)
def test_spark_filters_read_a_text_beside_dates_as_pandas_own_query(spark, part):
    cells = QUERY_DATED_CELLS if FULL else QUERY_DATED_CELLS[::97]
    assert not dated_query_cells_differ("spark", cells[part::4])


# ---- dates and times: every function that takes them, and every other function, over every date storage ----------

# the date storages beside the comparisons', and: missing date-times alone, date-times of another unit (one beyond
# nanoseconds), other zones, pandas' timestamps, NaT and missing dates held as objects, and dates written as texts
DATE_STORAGES = {
    **DATED_STORAGES,
    "datetime64-missing": dated([None] * 4, "datetime64[ns]"),
    "datetime64-us": dated([DAY, datetime.datetime(3000, 1, 1), None, NOON], "datetime64[us]"),
    "datetime64-berlin": dated([DAY, pd.Timestamp("2024-03-31 01:30"), None, NOON],
                               pd.DatetimeTZDtype(tz="Europe/Berlin")),
    "arrow-timestamp-utc": dated([DAY, pd.Timestamp(0), None, NOON], pd.ArrowDtype(pa.timestamp("ns", tz="UTC"))),
    "object-timestamps": dated([DAY, pd.Timestamp(0), pd.NaT, NOON], object),
    "object-numpy-nat": dated([np.datetime64("2020-01-01"), np.datetime64("NaT"), np.datetime64(0, "s"), None],
                              object),
    "object-dates-missing": dated([pd.NaT] * 4, object),
    "date-texts": dated(["2020-01-01", "1 June 2021 12:00", None, "2021-06-01 12:00:00"], object),
    "string-date-texts": dated(["2020-01-01", "1 June 2021 12:00", None, "2021-06-01 12:00:00"], "string"),
}
# a count or a number beside the dates: 1, and at DATE's parameters a column of years beyond nanoseconds
COUNTS = {"Integer": "1"}


def dated_formula_of(row):
    """The function's call with col[x] at each parameter of dates and times and a constant elsewhere."""
    args = [("col[x]" if first_type(p) == "DateTime" else COUNTS[first_type(p)]) for p in row[6]
            if p[0].startswith("!")]
    return f"{row[1]}({', '.join(args)})"


DATE_ROWS = {r[1]: dated_formula_of(r) for r in T.arr_fn
             if r[1] not in UNREPEATABLE and any(first_type(p) == "DateTime" for p in r[6])}
# DATE builds dates from numbers: each of its numbers a column of years (months, days) of every integer storage
SMALL_YEARS = {"Int64-years": dated([3, 4, None, 2020], "Int64"), "int64-years": dated([3, 1677, 2262, 9999]),
               "uint16-years": dated([3, 4, 2020, 1], "uint16"),
               # numbers as objects with a gap in one Dask partition only: each row's datetime, or its gap
               "object-years-gap": dated([3, 4, None, 12, 5, 6], object),
               "object-float-years-gap": dated([3.0, 4.0, 5.0, 12.0, None, 6.0], object)}
GAPPED_YEARS = ("object-years-gap", "object-float-years-gap")
DATE_PARTS = {"DATE year": "DATE(col[x], 2, 1)", "DATE month": "DATE(2020, col[x], 1)",
              "DATE day": "DATE(3, 1, col[x])", "TIME hour": "TIME(col[x], 1, 1)"}
INT_STORAGE_NAMES = [n for n, (k, _) in STORAGES.items() if k == "int"]


def date_make(storage):
    return {**DATE_STORAGES, **SMALL_YEARS, **{s: STORAGES[s][1] for s in INT_STORAGE_NAMES}}[storage]


DATE_CELLS = (cells({k: (v, list(DATE_STORAGES)) for k, v in DATE_ROWS.items()}, 6)
              + cells({k: (v, list(SMALL_YEARS) + INT_STORAGE_NAMES) for k, v in DATE_PARTS.items()}, 5)
              # every other function (ROUND, ABS, the text forms, ...) meets every storage of dates and times
              + cells({k: (f, [s for s in DATE_STORAGES if "texts" not in s]) for k, (f, _) in CATALOGUE.items()}, 1))


def test_every_catalogue_function_of_dates_and_times_has_a_row():
    takes = {r[1] for r in T.arr_fn if any(first_type(p) == "DateTime" for p in r[6])} - UNREPEATABLE
    assert takes == set(DATE_ROWS) and takes.isdisjoint(CATALOGUE)
    # the functions that give dates from numbers alone are the numbers' rows, DATE's numbers each a column
    gives = {r[1] for r in T.arr_fn if r[7] == "DateTime" and r[6]} - takes
    assert gives <= set(CATALOGUE) and {"DATE"} <= gives and all(f"DATE {p}" in DATE_PARTS for p in
                                                                  ("year", "month", "day"))
    met = {c[2] for c in DATE_CELLS}
    assert set(DATE_STORAGES) | set(SMALL_YEARS) <= met and {c[0] for c in DATE_CELLS} >= set(CATALOGUE) | takes


def spark_cannot_carry(storage):
    """Whether Spark's batches cannot carry the column as it is: a column of objects marking a missing cell with
    NaT (Spark hands back its null, None), or date-times beyond nanoseconds (its conversion refuses them)."""
    values = date_make(storage)()
    if values.dtype == object:
        return any(v is not None and pd.isna(v) for v in values.tolist())
    stamps = [pd.Timestamp(v) for v in values.dropna().tolist() if isinstance(v, datetime.datetime)]
    return any(not pd.Timestamp.min <= (t.tz_convert(None) if t.tzinfo else t) <= pd.Timestamp.max for t in stamps)


def date_verdicts(road, selected, monkeypatch, reference="rows"):
    tally, differing = {"equal": 0, "refused alike": 0, "not held": 0, "differs": 0}, []
    for name, formula, storage in selected:
        if road == "spark" and spark_cannot_carry(storage):
            tally["not held"] += 1
            continue
        read = kinded if road == "dask-pairs" else plain
        want = outcome(date_make(storage), formula, reference, monkeypatch, read=read)
        got = outcome(date_make(storage), formula, road, read=read)
        v = verdict(got, want)
        tally[v if v in tally else "differs"] += 1
        if v not in ("equal", "refused alike", "not held"):
            differing.append((formula, storage, got, want))
    return tally, differing


# the host's datetimes and durations beside gaps, on the row road: pandas' whole column holds them as its own
# Timestamps and Timedeltas, and so does a Dask frame of one partition (nothing joins it)
HOST_INSTANTS = {"datetimes": [datetime.datetime(2020, 1, d) for d in range(1, 7)],
                 "aware datetimes": [datetime.datetime(2020, 1, d, tzinfo=datetime.timezone.utc) for d in range(1, 7)],
                 "durations": [datetime.timedelta(hours=h) for h in range(6)]}


@pytest.mark.parametrize("kind", HOST_INSTANTS)
@pytest.mark.parametrize("formula", ["IF(N(col[n]) > 2, col[x], None)", "IF(N(col[n]) > 0, col[x], None)"])
def test_a_dask_frame_of_one_partition_holds_pandas_own_instants(kind, formula, monkeypatch):
    pytest.importorskip("dask.dataframe")
    make = lambda: pd.DataFrame({"x": pd.Series(HOST_INSTANTS[kind], dtype=object), "n": [1, 3, 0, 5, 6, 2]})
    want = outcome(make, formula, "pandas", read=kinded)
    assert want[0] == "values" and {k for k, _ in want[1]} == {"", "Timestamp" if "date" in kind else "Timedelta"}
    assert outcome(make, formula, "dask-one", read=kinded) == want


# formulas whose result's storage the formula fixes from its operands' storages (the frame's column storages and
# its constants), over partitions of two rows, the first holding gaps alone: every partition takes that storage
FIXED_STORAGE = {
    "IF(col[n] > 4, col[d], None)": "datetime64[ns]",
    "IF(col[n] > 4, col[z], None)": "datetime64[ns, UTC]",
    "IF(col[n] > 4, col[t], None)": "timedelta64[ns]",
    "IF(N(col[n]) > 4, col[d], None)": "datetime64[ns]",
    "IFNA(IF(col[n] > 4, col[t], NA()), None)": "timedelta64[ns]",
    "IF(N(col[n]) > 4, 1.5, None)": "float64",
    "IF(N(col[n]) > 4, col[f], None)": "float64",
    "IF(N(col[n]) > 4, 1, 2j)": "complex128",
    "IF(col[n] > 4, 1, 2j)": "complex128",
}


def fixed_storage_frame():
    n = [1, 2, 3, 5, 6, 7]
    d = pd.Series(pd.date_range("2020-01-01", periods=6))
    return pd.DataFrame({"n": n, "d": d, "z": d.dt.tz_localize("UTC"), "t": pd.to_timedelta(n, "h"),
                         "f": [0.5 * v for v in n]})


@pytest.mark.parametrize("formula", FIXED_STORAGE)
def test_dask_partitions_of_gaps_alone_take_the_storage_the_formula_fixes(formula):
    pytest.importorskip("dask.dataframe")
    import dask
    import dask.dataframe as dd
    want = outcome(fixed_storage_frame, formula, "pandas", read=kinded)
    assert outcome(fixed_storage_frame, formula, "pandas", storage=True) == ("storage", FIXED_STORAGE[formula])
    assert outcome(fixed_storage_frame, formula, "dask-pairs", read=kinded) == want
    assert outcome(fixed_storage_frame, formula, "dask-pairs", storage=True) == ("storage", FIXED_STORAGE[formula])
    # known before any work, and the dates a later step reads on every partition
    with dask.config.set({"dataframe.convert-string": False}):
        ddf = dd.from_pandas(fixed_storage_frame(), npartitions=3, sort=False)
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula)
    out = TableCraftC._step_run_formula(ddf, step)
    assert str(out["y"].dtype) == FIXED_STORAGE[formula]
    if FIXED_STORAGE[formula].startswith("datetime"):
        year = make_step("RUN_FORMULA", NEW_COLUMN_NAME="year", FORMULA_EXPRESSION="YEAR(col[y])")
        on_pandas = TableCraftC._step_run_formula(TableCraftC._step_run_formula(fixed_storage_frame(), step), year)
        got = TableCraftC._step_run_formula(out, year)["year"].compute(scheduler="sync")
        assert [plain(v) for v in got.tolist()] == [plain(v) for v in on_pandas["year"].tolist()]


@pytest.mark.parametrize("unit", ["s", "ms", "us"])
@pytest.mark.parametrize("column", ["d", "z", "t"])
@pytest.mark.parametrize("formula", ["IF(col[n] > 4, col[{c}], None)", "IF(col[n] > 4, col[{c}], col[{c}])"])
def test_dask_instants_of_other_units_take_the_storage_pandas_gives(unit, column, formula):
    pytest.importorskip("dask.dataframe")

    def make():
        df = fixed_storage_frame()
        df[column] = df[column].astype(str(df[column].dtype).replace("[ns", f"[{unit}"))
        return df

    formula = formula.format(c=column)
    assert outcome(make, formula, "dask-pairs", read=kinded) == outcome(make, formula, "pandas", read=kinded)
    assert outcome(make, formula, "dask-pairs", storage=True) == outcome(make, formula, "pandas", storage=True)


# texts beside gaps in a column whose middle partition holds gaps alone: pandas computes the whole column as texts
# beside gaps (a length's gap a float NaN in floats, a text's gap kept as it is), and so is every partition of it;
# a column of gaps alone in every partition is gaps alone to pandas too
GAP_SPELLINGS = {"None": None, "NaN": math.nan, "pandas' NA": pd.NA}
TEXT_BESIDE_GAPS = ["LEN(col[t])", 'FIND("b", col[t])', 'SEARCH("b", col[t])', "UPPER(col[t])", "PROPER(col[t])",
                    "LEFT(col[t], 1)", "MID(col[t], 1, 1)", "TRIM(col[t])", "REPT(col[t], 2)", "ISBLANK(col[t])",
                    'SUBSTITUTE(col[t], "a", "b")', 'CONTAINS(col[t], "b")', 'CONCAT(col[t], "z")',
                    'CONCATENATE(col[t], "z")', 'col[t] + "z"', '"z" + col[t]', "col[t] + col[t]", 'col[t] & "z"',
                    "LEN(col[t]) + 1", 'col[t] == "x"', 'col[t] != "ab"', 'col[t] > "b"',
                    'IF(col[t] == "ab", 1, 0)', 'IF(ISBLANK(col[t]), "-", UPPER(col[t]))',
                    "IF(LEN(col[t]) > 1, 2.5, 0)",
                    "LEFT(col[t], LEN(col[t]) - 1)", "REPT(col[t], col[n])"]
# (Dask's strings: a text function given a column beside them gives objects for a column of gaps alone, on pandas
# itself too)
STRINGS_OPEN = {"LEFT(col[t], LEN(col[t]) - 1)", "REPT(col[t], col[n])"}
# (a column of gaps alone everywhere takes each row's road, whose partitions keep flags as objects: another
# partition's numbers would turn them to numbers in the join)
FLAGS_OPEN = {"ISBLANK(col[t])": set(GAP_SPELLINGS), 'col[t] == "x"': {"None", "NaN"},
              'col[t] != "ab"': {"None", "NaN"}}
TEXT_PARTITIONS = {"texts | gaps | texts": ["ab", "cde", "gap", "gap", "x", "yy"],
                   "gaps | texts | gaps": ["gap", "gap", "ab", "x", "gap", "gap"],
                   "gaps alone": ["gap"] * 6}


def spelled(value):
    """A value with its type, a NaN as the text 'nan': a gap's spelling (None, NaN, pandas' NA) and 2.0 beside 2
    tell apart."""
    return type(value).__name__, "nan" if isinstance(value, float) and math.isnan(value) else value


def spelled_outcome(run):
    """('values', the column's dtype, its values spelled) or ('refused', the exception's type)."""
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            out = run()
    except Exception as e:  # noqa: BLE001 - both refuse alike
        return "refused", raised(e)[0]
    return "values", str(out.dtype), [spelled(v) for v in out.tolist()]


# (Dask's strings hold every gap as pandas' NA)
@pytest.mark.parametrize("gap, strings", [(g, False) for g in GAP_SPELLINGS] + [("None", True)],
                         ids=[f"{g} objects" for g in GAP_SPELLINGS] + ["Dask's strings"])
@pytest.mark.parametrize("column", TEXT_PARTITIONS)
@pytest.mark.parametrize("formula", TEXT_BESIDE_GAPS)
def test_a_dask_partition_of_gaps_alone_computes_them_as_its_whole_columns_gaps(formula, column, gap, strings,
                                                                               request):
    pytest.importorskip("dask.dataframe")
    import dask
    import dask.dataframe as dd
    if strings and formula in STRINGS_OPEN and column != "gaps alone":
        request.applymarker(pytest.mark.xfail(strict=True, reason="a column of gaps alone beside a column argument"))
    if not strings and column == "gaps alone" and gap in FLAGS_OPEN.get(formula, ()):
        request.applymarker(pytest.mark.xfail(strict=True, reason="flags of each row's road as objects"))
    cells = [GAP_SPELLINGS[gap] if v == "gap" else v for v in TEXT_PARTITIONS[column]]
    df = pd.DataFrame({"t": pd.Series(cells, dtype=object), "n": [1, 2, 3, 1, 2, 3]})
    with dask.config.set({"dataframe.convert-string": strings}):
        ddf = dd.from_pandas(df, npartitions=3, sort=False)
    # (Dask's strings: the column pandas reads as string[pyarrow], its gaps pandas' NA)
    assert [len(p) for p in ddf.partitions] == [2, 2, 2] and str(ddf["t"].dtype) == ("string" if strings else "object")
    whole = df.astype({"t": ddf["t"].dtype}) if strings else df
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula)
    want = spelled_outcome(lambda: TableCraftC._step_run_formula(whole.copy(), step)["y"])
    got = spelled_outcome(lambda: TableCraftC._step_run_formula(ddf, step)["y"].compute(scheduler="sync"))
    assert got == want


@pytest.mark.parametrize("gap", ["None", "NaN"])
@pytest.mark.parametrize("formula", ["LEN(col[t])", 'FIND("b", col[t])'])
def test_a_dask_partition_of_gaps_alone_computes_the_storage_a_declared_number_type_gives_the_frame(formula, gap):
    # the frame says floats before any work (a declared number), and so does every partition's column
    pytest.importorskip("dask.dataframe")
    import dask
    import dask.dataframe as dd
    cells = ["ab", "abc", GAP_SPELLINGS[gap], GAP_SPELLINGS[gap], "a", "ab"]
    with dask.config.set({"dataframe.convert-string": False}):
        ddf = dd.from_pandas(pd.DataFrame({"t": pd.Series(cells, dtype=object)}), npartitions=3, sort=False)
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula, FORMULA_RETURN_TYPE="Decimal")
    out = TableCraftC._step_run_formula(ddf, step)["y"]
    assert str(out.dtype) == str(out.compute(scheduler="sync").dtype) == "float64"


# a partition of gaps alone beside another column's value that the whole column's text never meets: pandas gives
# that row a gap, and so must the partition (the text it computes beside its gaps is no pair of cells pandas computes)
GAP_ROW_BESIDE = {"LEN(col[t]) * col[n]": 2 ** 62, "CHAR(LEN(col[t]) * col[n])": -3,
                  "DATE(2020, LEN(col[t]), col[n])": -3, "POWER(col[n], LEN(col[t]))": 2 ** 62,
                  "LEN(col[t]) * LEN(col[u]) * col[n]": 2 ** 62}


@pytest.mark.parametrize("formula", GAP_ROW_BESIDE)
def test_a_dask_partition_of_gaps_alone_meets_no_value_of_another_row(formula):
    pytest.importorskip("dask.dataframe")
    import dask
    import dask.dataframe as dd
    # (the middle partition: gaps alone in t and u, its first row's number one no text of t or u meets in pandas)
    df = pd.DataFrame({"t": pd.Series(["abcd", None, None, None, "a", "abc"], dtype=object),
                       "u": pd.Series([None, "ab", None, None, "q", None], dtype=object),
                       "n": [2, 1, GAP_ROW_BESIDE[formula], 1, 2, 2]})
    with dask.config.set({"dataframe.convert-string": False}):
        ddf = dd.from_pandas(df, npartitions=3, sort=False)
    assert [len(p) for p in ddf.partitions] == [2, 2, 2]
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula)
    want = spelled_outcome(lambda: TableCraftC._step_run_formula(df.copy(), step)["y"])
    assert want[0] == "values"
    assert spelled_outcome(lambda: TableCraftC._step_run_formula(ddf, step)["y"].compute(scheduler="sync")) == want


# a column of pandas' own text storage holding gaps alone compares and joins with a text in that storage, as pandas
# computes it (and as the same column holding texts gives it)
OWN_TEXT_STORAGES = {"string": lambda: "string", "string-pyarrow": lambda: "string[pyarrow]",
                     "arrow-string": lambda: pd.ArrowDtype(pa.string())}
OWN_TEXT_OPERATIONS = {'col[x] + "z"': lambda s: s + "z", '"z" + col[x]': lambda s: "z" + s,
                       'col[x] == "x"': lambda s: s == "x", 'col[x] != "x"': lambda s: s != "x",
                       'col[x] > "x"': lambda s: s > "x", '"x" >= col[x]': lambda s: "x" >= s}


@pytest.mark.parametrize("storage", OWN_TEXT_STORAGES)
@pytest.mark.parametrize("formula", OWN_TEXT_OPERATIONS)
def test_a_text_storage_column_of_gaps_alone_takes_its_storages_own_operation(formula, storage):
    column = pd.Series([None, None, None], dtype=OWN_TEXT_STORAGES[storage]())
    want = spelled_outcome(lambda: OWN_TEXT_OPERATIONS[formula](column.copy()))
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula)
    assert spelled_outcome(lambda: TableCraftC._step_run_formula(pd.DataFrame({"x": column}), step)["y"]) == want


def test_every_catalogue_function_has_a_row_of_what_its_result_storage_is():
    from tarvenacore import tablecraft
    rows = tablecraft._result_storage_rows()
    assert set(rows) == {r[1] for r in T.arr_fn}, sorted({r[1] for r in T.arr_fn} ^ set(rows))
    # a function passes values on only from parameters it has, and only a function of any result does
    kinds = {r[1]: r for r in T.arr_fn}
    for name, (how, passes) in rows.items():
        assert how in ("passes", "gap", "by values")
        assert how == "by values" or kinds[name][7] == "Any"
        assert all(i < len(kinds[name][6]) for i in passes)


@pytest.mark.parametrize("road", ["pandas", "dask", "dask-pairs"])
def test_dates_and_times_of_every_storage_give_each_rows_value(road, monkeypatch, capsys):
    # a missing date-time (NaT, pandas' NA) gives a missing value; what each row refuses (None, a time of day of
    # a calendar date, a date-time where a number is taken) is refused; dates beyond nanoseconds keep their values;
    # on Dask several partitions of two rows, a gap in one only, hold each value of pandas' whole column with its kind
    if road != "pandas":
        pytest.importorskip("dask.dataframe")
    selected = (DATE_CELLS if road == "pandas" or FULL and road == "dask" else DATE_CELLS[::5] if road == "dask"
                else [(name, formula, s) for name, formula in DATE_PARTS.items() for s in GAPPED_YEARS])
    tally, differing = date_verdicts(road, selected, monkeypatch, "rows" if road == "pandas" else "pandas")
    with capsys.disabled():
        print(f"\nmatrix {road}, dates and times: {len(selected)} cells {tally}")
    assert not differing, differing


def test_dates_and_times_on_spark_batches_give_pandas_values(spark, monkeypatch, capsys):
    selected = DATE_CELLS if FULL else DATE_CELLS[::17]
    tally, differing = date_verdicts("spark", selected, monkeypatch, "pandas")
    with capsys.disabled():
        print(f"\nmatrix spark, dates and times: {len(selected)} cells {tally}")
    assert not differing, differing


def zoned_across_summer_time():
    # moved a month or a year, the first two reach a wall-clock time Berlin skips, the third one it holds twice
    wall = pd.to_datetime(["2000-02-26 02:11", "2000-03-26 01:30", "2000-09-29 02:30", "2000-01-31 00:00", None])
    return pd.DataFrame({"d": pd.Series(wall).dt.tz_localize("Europe/Berlin", ambiguous=[True] * 5),
                         "n": [1, 12, 1, 1, 2]})


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("formula", ["EDATE_M(col[d], 1)", "EDATE_M(col[d], col[n])", "EDATE_Y(col[d], 1)",
                                     "MONTH(EDATE_M(col[d], col[n]))", "HOUR(EDATE_M(col[d], 1))",
                                     "MINUTE(EDATE_Y(col[d], col[n])) + HOUR(EDATE_M(col[d], col[n]))"])
def test_zoned_date_times_moved_across_summer_time_give_each_rows_value(formula, road, monkeypatch):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    want = outcome(zoned_across_summer_time, formula, "rows", monkeypatch)
    assert want[0] == "values" and outcome(zoned_across_summer_time, formula, road) == want


# numbers naming a date's parts or a move's count, with a missing cell: a nullable storage's gap is a missing date
# on each row, and so is a float NaN beside floats holding whole numbers (those integers)
DATE_PART_STORAGES = {
    "Int64": lambda: pd.Series([1, None, 3], dtype="Int64"),
    "UInt8": lambda: pd.Series([1, None, 3], dtype="UInt8"),
    "arrow-int32": lambda: pd.Series([1, None, 3], dtype=pd.ArrowDtype(pa.int32())),
    "Float64 without values": lambda: pd.Series([None] * 3, dtype="Float64"),
    "float64": lambda: pd.Series([1.0, math.nan, 3.0]),
    "float32 of NaN": lambda: pd.Series([math.nan] * 3, dtype="float32"),
    "arrow-float64": lambda: pd.Series([1.0, None, 3.0], dtype=pd.ArrowDtype(pa.float64())),
}


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("storage", DATE_PART_STORAGES)
@pytest.mark.parametrize("formula", ["DATE(col[x], 2, 2)", "DATE(2020, col[x], 2)", "DATE(2020, 2, col[x])",
                                     "EDATE_M(col[d], col[x])", "EDATE_Y(col[d], col[x])", "EDATE_D(col[d], col[x])"])
def test_date_parts_and_counts_with_a_missing_cell_give_each_rows_outcome(formula, storage, road, monkeypatch):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    def make():
        return pd.DataFrame({"d": pd.to_datetime(["2020-01-31", "2020-03-01", "2021-05-05"]),
                             "x": DATE_PART_STORAGES[storage]()})
    want = outcome(make, formula, "rows", monkeypatch)
    assert want[0] == "values" and want[1][1] == MISSING  # (whole floats: their integers, NaN a missing cell)
    assert verdict(outcome(make, formula, road), want) in ("equal", "refused alike")


@pytest.mark.parametrize("formula", ["EDATE_D(col[d], 0.5)", "EDATE_M(col[d], 1.5)", "EDATE_Y(col[d], True)",
                                     "EDATE_M(col[d], col[f])", "EDATE_D(col[d], col[b])"])
def test_a_count_each_row_refuses_moves_no_date(formula, monkeypatch):
    # never the count truncated to a whole one
    make = lambda: pd.DataFrame({"d": pd.to_datetime(["2000-09-29 02:30", None]), "f": [1.5, 2.0],  # noqa: E731
                                 "b": [True, False]})
    want = outcome(make, formula, "rows", monkeypatch)
    assert want in (("refused", TypeError), ("refused", ValueError)) and outcome(make, formula, "pandas") == want


ROUNDING = [CATALOGUE[name][0] for name in ("ROUND", "TRUNC", "INT", "INT2", "AROUND", "FIX", "CEILING", "FLOOR",
                                             "CEILING2", "FLOOR2")]


@pytest.mark.parametrize("storage", ["datetime64", "datetime64-utc", "timedelta64", "arrow-timestamp", "arrow-date",
                                     "category-dates", "object-numpy-nat"])
@pytest.mark.parametrize("formula", ROUNDING)
def test_rounding_a_column_of_dates_or_times_is_refused_as_each_row_refuses_it(storage, formula, monkeypatch):
    # never the dates handed back unrounded, nor their nanoseconds taken as a number
    want = outcome(DATE_STORAGES[storage], formula, "rows", monkeypatch)
    assert want[0] == "refused" and outcome(DATE_STORAGES[storage], formula, "pandas")[0] == "refused"


@pytest.mark.parametrize("formula", ["IF(IF(col[x], col[x], col[x]), 0, None)", "IF(INT(col[x]) > 0, 1, None)"])
def test_a_functions_nullable_values_beside_a_missing_constant_are_a_column(formula, monkeypatch):
    # a function's values of pandas' own (an IntegerArray) are each row's, never one constant for every row
    make = lambda: pd.Series([None, 1, 0], dtype="Int64")  # noqa: E731
    want = outcome(make, formula, "rows", monkeypatch)
    assert want == ("values", [MISSING, 1 if "INT" in formula else 0, MISSING]) and outcome(make, formula, "pandas") == want


# ---- nullable and narrow floats, Arrow's floats and decimals, powers ------------------------------------------------

def arrow_decimals(values, precision):
    return lambda: pd.Series(pd.arrays.ArrowExtensionArray(pa.array(values, pa.decimal128(precision, 2))))


# floats of pandas' nullable, Arrow's and narrow storages (with a gap, without one, holding no value; fractions
# float32 does not hold exactly), Arrow's decimals (beyond 2**53 among them), and integers and flags holding no value
NULLABLE_FLOATS = {
    "Float64": ("float", lambda: pd.Series([1.5, None, -2.25, 0.0], dtype="Float64")),
    "Float64-full": ("float", lambda: pd.Series([2.0 ** 53, -1.5, 4.0, 0.0], dtype="Float64")),
    "Float32": ("float", lambda: pd.Series([0.1, None, -2.3, 0.0], dtype="Float32")),
    "Float64-none": ("missing", lambda: pd.Series([None] * 3, dtype="Float64")),
    # a NaN among the values beside a missing one (an arithmetic's NaN: inf - inf)
    "Float64-nan": ("float", lambda: pd.Series(pd.arrays.FloatingArray(np.array([0.1, np.nan, 2.0, -3.5]),
                                                                       np.array([False, False, True, False])))),
    "float32-fractions": ("float", lambda: pd.Series([0.1, 1.7, -2.3, 3.0], dtype="float32")),
    "arrow-float64": ("float", lambda: pd.Series([1.5, None, -2.25, float("nan")], dtype=pd.ArrowDtype(pa.float64()))),
    "arrow-float64-full": ("float", lambda: pd.Series([2.0 ** 53, -1.5, 4.0, 0.0], dtype=pd.ArrowDtype(pa.float64()))),
    "arrow-float32": ("float", lambda: pd.Series([0.1, None, -2.3, 0.0], dtype=pd.ArrowDtype(pa.float32()))),
    "arrow-float64-none": ("missing", lambda: pd.Series([None] * 3, dtype=pd.ArrowDtype(pa.float64()))),
    "arrow-decimal": ("float", arrow_decimals([Decimal("1.50"), None, Decimal("-7.25"), Decimal(0)], 10)),
    "arrow-decimal-wide": ("float", arrow_decimals([Decimal("1.50"), Decimal("12345678901234567.25"),
                                                    Decimal("-7.25"), Decimal(0)], 20)),
    "Int64-none": ("missing", lambda: pd.Series([None] * 3, dtype="Int64")),
    "boolean-none": ("missing", lambda: pd.Series([None] * 3, dtype="boolean")),
}
# beside every number function and operator: powers a float does not hold (a negative base to a fractional power,
# beyond float64, zero to a negative power), remainders and quotients of floats and decimals, NaN-skipping
# aggregates of two columns, and the matrix product
POWERS_AND_REMAINDERS = {
    "** 0.5": "col[x] ** 0.5", "POWER 0.5": "POWER(col[x], 0.5)", "2 **": "2 ** col[x]", "POWER of 2": "POWER(2, col[x])",
    "10.0 ** beyond": "10.0 ** (col[x] * 400)", "** -1": "col[x] ** -1", "MOD 2": "MOD(col[x], 2)",
    "QUOTIENT 2": "QUOTIENT(col[x], 2)", "% -2": "col[x] % -2", "// 2": "col[x] // 2",
    "NANSUM twice": "NANSUM(col[x], col[x])", "NANPROD twice": "NANPROD(col[x], col[x])", "@": "col[x] @ 2",
}
NUMBER_ROWS = {name: formula for name, (formula, storages) in CATALOGUE.items() if "float64" in storages}
NULLABLE_CELLS = cells({k: (f, list(NULLABLE_FLOATS)) for k, f in
                        {**NUMBER_ROWS, **OPERATORS, **POWERS_AND_REMAINDERS}.items()}, 3)


@pytest.mark.parametrize("road", ["pandas", "dask"])
def test_nullable_and_narrow_floats_and_decimals_give_each_rows_value(road, monkeypatch, capsys):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    selected = NULLABLE_CELLS if FULL or road == "pandas" else NULLABLE_CELLS[::4]
    tally, _, differing = run_cells(road, selected, monkeypatch, "rows" if road == "pandas" else "pandas",
                                    storages=NULLABLE_FLOATS)
    report(capsys, f"{road}, nullable floats and decimals", selected, tally, {})
    assert not differing, differing


def test_nullable_floats_and_decimals_on_spark_batches(spark, monkeypatch, capsys):
    selected = NULLABLE_CELLS if FULL else NULLABLE_CELLS[::23]
    tally, _, differing = run_cells("spark", selected, monkeypatch, "pandas", storages=NULLABLE_FLOATS)
    report(capsys, "spark, nullable floats and decimals", selected, tally, {})
    assert not differing, differing


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("formula, storage", [
    # Arrow has no remainder of floats; NANSUM and NANPROD skip NaN, never a missing value
    ("MOD(col[x], 2)", "arrow-float64"), ("QUOTIENT(col[x], 2)", "arrow-float32"), ("col[x] % -2", "arrow-float64"),
    ("NANSUM(col[x], col[x])", "Float64"), ("NANPROD(col[x], col[x])", "arrow-float32"), ("NANSUM(col[x])", "Float64-none"),
    # a column without values beside a number
    ("col[x] @ 2", "Int64-none"), ("col[x] @ 2", "Float64-none"), ("col[x] @ 2", "boolean-none"), ("col[x] ^ -1", "Float64-none"),
    # the host's decimal arithmetic: a remainder takes the dividend's sign, a quotient is cut toward zero
    ("col[x] % 2", "arrow-decimal"), ("col[x] // 2", "arrow-decimal"), ("MOD(col[x], 2)", "arrow-decimal-wide"),
    ("QUOTIENT(col[x], 2)", "arrow-decimal"), ("col[x] * 3", "arrow-decimal-wide"),
    # each row takes a nullable column's NaN for a missing value where it tests for one
    ("IFNA(col[x], 2)", "Float64-nan"), ("ISBLANK(col[x])", "Float64-nan"),
    # float32 values are the host's float64 ones
    ("col[x] / 3", "float32-fractions"), ("col[x] + 0.1", "Float32"), ("ROUND(col[x], 2)", "arrow-float32"),
])
def test_nullable_floats_and_decimals_give_each_rows_values(formula, storage, road, monkeypatch):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    make = NULLABLE_FLOATS[storage][1]
    want = outcome(make, formula, "rows", monkeypatch)
    assert want[0] == "values" and verdict(outcome(make, formula, road), want) == "equal"


@pytest.mark.parametrize("formula, make, want", [
    # a power of floats is numpy's on both roads: a negative base's root NaN, beyond float64 inf
    ("col[x] ** 0.5", lambda: pd.Series([-4.0, 4.0]), ("values", [MISSING, 2])),
    ("POWER(col[x], 0.5)", lambda: pd.Series([-4.0, None], dtype="Float64"), ("values", [MISSING, MISSING])),
    ("col[x] ** 0.5", lambda: pd.Series([-4, 9]), ("values", [MISSING, 3])),
    ("IF(col[x] > 0, col[x], -4.0) ** 0.5", lambda: pd.Series([1.0, -1.0]), ("values", [1, MISSING])),
    ("col[x] ** 0.5", lambda: pd.Series([-math.inf, 4.0]), ("values", [plain(np.power(-math.inf, 0.5)), 2])),
    ("2 ** col[x]", lambda: pd.Series([1e4, 1.0]), ("values", [math.inf, 2])),
    # a whole exponent beyond float64 (the powers' infinities alone are read first), beside a NaN base
    ("col[x] ** 2", lambda: pd.Series([np.nan, 1e200, 3.0]), ("values", [MISSING, math.inf, 9])),
    ("POWER(col[x], 2)", lambda: pd.Series([np.nan, -math.inf, 3.0]), ("values", [MISSING, math.inf, 9])),
    # each row's integer powers beside its floats keep every digit (3 ** 39 is no float)
    ("3 ** col[x]", lambda: pd.Series([-1, 39]), ("values", [1 / 3, 3 ** 39])),
    # Arrow's integers to a float power: a missing one to the power 0 is 1, a float to a missing one missing
    ("col[x] ** 0.0", lambda: pd.Series([2, None], dtype=pd.ArrowDtype(pa.int64())), ("values", [1, 1])),
    ("POWER(col[f], col[x])", lambda: pd.DataFrame({"x": pd.Series([2, None, -1], dtype=pd.ArrowDtype(pa.int32())),
                                                    "f": pd.Series([3.0, 2.0, 4.0], dtype="Float64")}),
     ("values", [9, MISSING, 0.25])),
    ("1.0 ** col[x]", lambda: pd.Series([2, None], dtype=pd.ArrowDtype(pa.uint8())), ("values", [1, 1])),
    # POWER takes flags as the integers they count as, as ** does
    ("POWER(col[x], col[x])", lambda: pd.Series([True, None], dtype="boolean"), ("values", [1, MISSING])),
    ("POWER(col[x], col[i])", lambda: pd.DataFrame({"x": [True, False], "i": [-1, 2]}), ("values", [1, 0])),
    ("POWER(col[x], -1)", lambda: pd.Series([0.0, 2.0]), ("values", [math.inf, 0.5])),
    # float32 values are the host's floats: 2 ** 0.1 in float64
    ("2 ** col[x]", lambda: pd.Series([0.1], dtype="float32"), ("values", [2 ** float(np.float32(0.1))])),
    # a function meets a power's NaN as each row's form does
    ("ABS(col[x] ** 0.5)", lambda: pd.Series([-4.0, 1.0]), ("values", [MISSING, 1])),
    ("SQRT(col[x] ** 0.5)", lambda: pd.Series([-4.0, 1.0]), ("values", [MISSING, 1])),
])
def test_powers_a_float_does_not_hold_are_each_rows(formula, make, want, monkeypatch):
    assert outcome(make, formula, "rows", monkeypatch) == want and outcome(make, formula, "pandas") == want


@pytest.mark.parametrize("values, dtype", [([-np.inf, 4.0], "float64"), ([-np.inf, None], "Float64"),
                                           ([-np.inf, 4.0], "float32")])
def test_powers_the_host_decides_keep_the_storage_of_numpys_powers(values, dtype):
    from tarvenacore.tablecraft2 import TableCraftC2
    col = pd.Series(values, dtype=dtype, index=[7, 9]).set_flags(allows_duplicate_labels=False)
    got = TableCraftC2.trv_power_fast("PANDAS", 2, col, 0.5)
    assert got.dtype == ("float64" if dtype == "float32" else dtype) and got.index.tolist() == [7, 9]
    assert [plain(v) for v in got.tolist()] == [plain(np.power(-np.inf, 0.5)), 2.0 if values[1] else MISSING]
    assert not got.flags.allows_duplicate_labels


# ---- complex powers taken by other forms, and integer powers beyond int64 -------------------------------------

# a negative base to a fraction beside real rows (Dask: the complex row in a partition of its own), a gap beside
# them, a complex column of the frame itself with a NaN
COMPLEX_SOURCES = {
    "float64": lambda: pd.Series([4.0, 0.25, -4.0, -1.0]),
    "Float64 gap": lambda: pd.Series([-4.0, None, 9.0, 1.0], dtype="Float64"),
    "int64": lambda: pd.Series([9, 0, -4, 1]),
    "complex128": lambda: pd.Series([4 + 0j, -4 + 1j, None, 2]),
}
# every catalogue function and operator of numbers, its first argument a power with complex rows
COMPLEX_FORMS = ({name: f.replace("col[x]", "(col[x] ** 0.5)", 1) for name, (f, storages) in CATALOGUE.items()
                  if "float64" in storages} |
                 {f"op {name}": f.replace("col[x]", "(col[x] ** 0.5)", 1) for name, f in OPERATORS.items()} |
                 {"STR of POWER": "STR(POWER(col[x], 0.5))", "STR of IF's power": "STR(IF(col[x] > 0, col[x], -1) ** 0.5)",
                  "column >": "col[x] > 0", "column *": "col[x] * 2", "column + column": "col[x] + col[x]"})
COMPLEX_CELLS = cells({name: (f, list(COMPLEX_SOURCES)) for name, f in COMPLEX_FORMS.items()}, 2)


@pytest.mark.parametrize("road", ["pandas", "dask"])
def test_complex_powers_taken_by_another_form_give_each_rows_value(road, monkeypatch, capsys):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    tally, _, differing = run_cells(road, COMPLEX_CELLS, monkeypatch, storages={
        name: (None, make) for name, make in COMPLEX_SOURCES.items()})
    report(capsys, f"{road}, complex powers taken by other forms", COMPLEX_CELLS, tally, {})
    assert not differing, differing


# complex values of other storages (complex64, objects beside None and pd.NA) and negative bases held in
# narrow, nullable and Arrow floats or a category, taken by forms nested twice, by IF and IFNA, compared and
# spelled out; on Dask the complex rows sit in one partition only
COMPLEX_ELSEWHERE = {
    "complex64": lambda: pd.Series([4 + 0j, -4 + 1j, 2, 1], dtype="complex64"),
    "object None": lambda: pd.Series([4 + 0j, None, -4 + 1j, 2.0], dtype=object),
    "object NA": lambda: pd.Series([4 + 0j, pd.NA, 1.0, 2], dtype=object),
    "Float32 gap": lambda: pd.Series([-4.0, 1.0, None, 9.0], dtype="Float32"),
    "arrow float64 gap": lambda: pd.Series([1.0, -4.0, None, 9.0], dtype=pd.ArrowDtype(pa.float64())),
    "category": lambda: pd.Series([-4, 1, -9, 9], dtype="category"),
}
COMPLEX_NESTED = ["(col[x] ** 0.5) ** 2", "ABS(col[x] ** 0.5) + 1", "POWER(POWER(col[x], 0.5), 0.5)",
                  "IF(col[x] == col[x], col[x] ** 0.5, 0)", "IFNA(col[x] ** 0.5, 0)", "col[x] ** 0.5 - col[x] ** 0.5",
                  "col[x] ** 0.5 == 2", "col[x] ** 0.5 > 0", "STR(col[x] ** 0.5)", "PRODUCT(col[x] ** 0.5, col[x])"]


@pytest.mark.parametrize("road", ["pandas", "dask"])
def test_complex_values_of_every_storage_nested_give_each_rows_value(road, monkeypatch):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    selected = [(f, f, s) for f in COMPLEX_NESTED for s in COMPLEX_ELSEWHERE]
    _, _, differing = run_cells(road, selected, monkeypatch, storages={
        name: (None, make) for name, make in COMPLEX_ELSEWHERE.items()})
    assert not differing, differing


@pytest.mark.parametrize("formula", ["col[x] ** 0.5", "col[x] ** 0.5 + 1", "SUM(col[x] ** 0.5, 1)", "-(col[x] ** 0.5)"])
def test_a_formulas_own_complex_result_is_each_rows_column(formula, monkeypatch):
    # the real rows beside complex ones (of a complex column): one complex column, as each row's results make it
    df = pd.DataFrame({"x": [4.0 + 0j, -4.0]})
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula)
    assert TableCraftC._step_run_formula(df.copy(), step)["y"].dtype == "complex128"
    monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
    assert TableCraftC._step_run_formula(df.copy(), step)["y"].dtype == "complex128"


@pytest.mark.parametrize("formula", ["SUM(col[x] ** 0.5, 1)", "col[x] ** 0.5", "STR(col[x] ** 0.5)", "col[x] ** 0.5 + 1"])
def test_a_dask_partition_of_complex_results_beside_one_of_missing_values_keeps_them_missing(formula, monkeypatch):
    assert_each_rows_outcome(lambda: pd.Series([4, -4, None, None], dtype="Int64"), formula, "dask", monkeypatch)


# bases and exponents beyond int64 (a gap where the storage has one) beside small, negative, flag and float ones
BEYOND_INT64 = {"uint64": ("uint64", [2 ** 64 - 1, 3, 0, 1]), "UInt64": ("UInt64", [2 ** 64 - 1, None, 0, 3]),
                "object": (object, [2 ** 64 - 1, -1, 0, 2 ** 63]),
                "arrow-uint64": (pd.ArrowDtype(pa.uint64()), [2 ** 64 - 1, None, 1, 0]),
                "category": ("category", [2 ** 64 - 1, 3, None, 0])}
BESIDE_BEYOND = {"int64": ("int64", [0, 2, 1, 3]), "Int64": ("Int64", [0, None, 2, 1]), "negative": ("int64", [0, -1, 2, 1]),
                 "flags": ("bool", [True, False, True, False]), "float64": ("float64", [0.0, 0.5, 2.0, -1.0])}
BEYOND_FORMS = ["col[b] ** col[s]", "col[s] ** col[b]", "POWER(col[b], col[s])", "POWER(col[s], col[b])", "1 ** col[b]",
                "0 ** col[b]", "(-1) ** col[b]", "POWER(True, col[b])", "1 ** col[b] + 1", "col[b] ** -1", "col[b] ** 0",
                "col[b] ** (col[s] * 0)", "PRODUCT(col[b], 0)", "PRODUCT(col[b], col[s])", "PRODUCT(col[s], col[b], 0)",
                "NANPROD(col[b], 0)", "SUM(col[b], col[s])", "NANSUM(col[b], col[b], -col[b])"]
BEYOND_CELLS = [(f, b, s) for f in BEYOND_FORMS for b in BEYOND_INT64 for s in BESIDE_BEYOND]


def beyond_frame(b, s):
    (tb, vb), (ts, vs) = BEYOND_INT64[b], BESIDE_BEYOND[s]
    return lambda: pd.DataFrame({"b": pd.Series(vb, dtype=tb), "s": pd.Series(vs, dtype=ts)})


@pytest.mark.parametrize("road", ["pandas", "dask"])
def test_integer_powers_and_products_beyond_int64_give_each_rows_value(road, monkeypatch):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    differing = []
    for formula, b, s in BEYOND_CELLS if FULL or road == "pandas" else BEYOND_CELLS[::5]:
        want = outcome(beyond_frame(b, s), formula, "rows", monkeypatch)
        got = outcome(beyond_frame(b, s), formula, road)
        # (exact or refused: an integer result beyond int64)
        if verdict(got, want) == "differs":
            differing.append((formula, b, s, got, want))
    assert not differing, differing


def labelled(values, dtype):
    column = pd.Series(values, dtype=dtype, index=[7, 9, 11], name="x").set_flags(allows_duplicate_labels=False)
    column.attrs["unit"] = "m"
    return column


@pytest.mark.parametrize("dtype, values", [("int64", [2, 3, 0]), ("int64", [2, -1, 1]), ("Int64", [2, None, 0]),
                                           ("uint8", [2, 3, 0]), ("uint64", [2 ** 64 - 1, 1, 0]), ("bool", [True, False, True])])
@pytest.mark.parametrize("call", [
    lambda x: T._guard_pow(x, 2), lambda x: T._guard_pow(1, x), lambda x: T._guard_pow(x, 0), lambda x: T._guard_pow(x, x),
    lambda x: T._guard_pow(x, -1), lambda x: T.trv_power_fast("PANDAS", 3, x, 3), lambda x: T.trv_square_fast("PANDAS", 3, x),
])
def test_integer_powers_keep_the_columns_attributes_and_flags(dtype, values, call):
    x = labelled(values, dtype)
    try:
        got = call(x)
    except (OverflowError, ZeroDivisionError):
        return  # refused as each row refuses: nothing to label
    assert got.attrs == {"unit": "m"} and not got.flags.allows_duplicate_labels and got.index.tolist() == [7, 9, 11]


# ---- flags where numbers are taken: beside Arrow's integers, as constants, from functions of texts -------------

ARROW_INTEGERS = [n for n, (k, make) in STORAGES.items() if k == "int" and isinstance(make().dtype, pd.ArrowDtype)]
# the grammar's arithmetic operators, from the operators' rows (a symbol between the column and a constant)
ARITHMETIC = sorted({m.group(1) for f in OPERATORS.values() if (m := re.fullmatch(r"col\[x\] ([-+*/%&|^]+) \S+", f))})
FLAGS = ["True", "False", *FLAG_STORAGES]


def two_number_calls():
    """Each catalogue function whose first two parameters (or its one variable-length one, twice) take numbers:
    its call with {a} and {b} there and a constant of its kind for each other required parameter."""
    calls = []
    for row in T.arr_fn:
        params = row[6]
        if row[1] in UNREPEATABLE or not params:
            continue
        pair = params[:2] if len(params) > 1 else params * 2 if params[0][0].startswith("*") else []
        if len(pair) < 2 or not all(set(p[1].split(", ")) <= NUMBER_TYPES and {"Integer", "Decimal"} & set(p[1].split(", "))
                                    for p in pair):
            continue
        rest = [CONSTANT[first_type(p)] for p in params[2:] if p[0].startswith(("!", "*"))]
        if None not in rest:
            calls.append(f"{row[1]}({', '.join(['{a}', '{b}', *rest])})")
    return calls


def flag_operand(flag, integers=False):
    """The flag's operand and the frame's column f: a constant, or col[f] of its storage; with `integers`, the
    integer 1 or 0 in its place (a column of flags as integers, nullable beside a gap)."""
    if flag in ("True", "False"):
        return str(int(flag == "True")) if integers else flag, pd.Series([0] * 4)
    flags = flags_of(flag)
    return "col[f]", flags.astype("int64" if flags.dtype == bool else "Int64") if integers else flags


FLAG_BESIDE_ARROW = [(f"{{a}} {op} {{b}}", x, flag) for op in ARITHMETIC for x in ARROW_INTEGERS for flag in FLAGS] + \
                    [(call, x, flag) for call in two_number_calls() for x in ARROW_INTEGERS for flag in FLAGS]


def flag_cells_differ(cells, road, monkeypatch):
    """The cells (formula with {a} and {b}, storage of x, flag) whose outcome on `road` is not each row's, with x and
    the flag in both places; a cell that differs alike with the flag's integer in its place is no flag's."""
    def differs(formula, storage, flag, integers=False):
        operand, column = flag_operand(flag, integers)
        make = lambda: pd.DataFrame({"x": STORAGES[storage][1](), "f": column})  # noqa: E731
        text = formula.replace("{f}", operand)
        want, got = outcome(make, text, "rows", monkeypatch), outcome(make, text, road)
        if verdict(got, want) != "differs" or want == ("refused", ZeroDivisionError) or open_beside_flags(text, got, want):
            return None
        return got, want
    differing = []
    for formula, storage, flag in cells:
        for text in (formula.format(a="col[x]", b="{f}"), formula.format(a="{f}", b="col[x]")):
            found = differs(text, storage, flag)
            if found and not differs(text, storage, flag, integers=True):
                differing.append((text, storage, flag, *found))
    return differing


def open_beside_flags(formula, got, want):
    """Cells of other work that this table meets: a power of 0 or 1 by an exponent beyond int64 is refused
    vectorised."""
    return " ** col[x]" in formula and got == ("refused", OverflowError)


# a flag constant where a function takes a number, over storages of every kind: each row's integer 1 or 0, or
# each row's refusal where its form takes an int or a text
FLAG_CONSTANT_CELLS = [(call, storage, flag) for call in two_number_calls() + ["EXACT({a}, {b})", "LEFT({a}, {b})"]
                       for storage in ("int64", "Int64", "uint64", "float64", "object-int", "string")
                       for flag in ("True", "False")]


# a column of flags of every storage beside numpy's and pandas' nullable integers, where a function takes numbers,
# and beside floats, where a function takes any number of numbers
FLAG_BESIDE_INTEGERS = [(call, storage, flag) for call in two_number_calls() for storage in ("int64", "Int64")
                        for flag in FLAG_STORAGES] + \
                       [(call, "float64", flag) for call in two_number_calls() for flag in FLAG_STORAGES
                        if call.split("(")[0] in {r[1] for r in T.arr_fn if r[6] and r[6][0][0].startswith("*")}]
# & | ^ of flags beside floats: each row refuses them, as it refuses the integer's
BITS_BESIDE_FLOATS = [(f"{{a}} {op} {{b}}", storage, flag) for op in "&|^" for storage in ("float32", "float64")
                      for flag in FLAGS]


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("table", ["beside Arrow", "constants", "beside integers", "bits beside floats"])
def test_flags_where_numbers_are_taken_count_as_each_rows_integers(table, road, monkeypatch):
    # Arrow has no arithmetic of flags: beside its integers every flag, constant or column of any storage, is the
    # integer 1 or 0 each row takes, on every operator and function of numbers (never refused, never a float);
    # so is a flag constant given to a function's number, on every storage, and a column of flags beside
    # integers of any storage (every digit kept), and beside floats, where no bit operator takes either
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    cells = {"beside Arrow": FLAG_BESIDE_ARROW, "constants": FLAG_CONSTANT_CELLS,
             "bits beside floats": BITS_BESIDE_FLOATS}.get(table, FLAG_BESIDE_INTEGERS)
    step = 1 if FULL or (road == "pandas" and table != "beside integers") else 7 if road == "pandas" else 6
    assert not flag_cells_differ(cells[::step], road, monkeypatch)


@pytest.mark.parametrize("formula, storage, want", [
    ("ADD(col[x], True)", "int64", [2 ** 62 + 2, 2 ** 53 + 2]), ("MULTIPLY(True, col[x])", "int64", [2 ** 62 + 1, 2 ** 53 + 1]),
    ("col[x] / True", "arrow-int64", [float(2 ** 62 + 1), float(2 ** 53 + 1)]),
    ("True / col[x]", "int64", [1 / (2 ** 62 + 1), 1 / (2 ** 53 + 1)]), ("MOD(col[x], True)", "arrow-uint64", [0, 0]),
    ("POWER(col[x], True)", "arrow-int64", [2 ** 62 + 1, 2 ** 53 + 1]), ("True % col[x]", "arrow-int64", [1, 1]),
    ("7 % col[x]", "arrow-int64", [7, 7]),
    ("ROUND(col[x], False)", "float64", TypeError), ("EXACT(col[x], True)", "int64", TypeError),
])
def test_flags_beside_integers_keep_every_digit(formula, storage, want, monkeypatch):
    dtype = {"arrow-int64": pd.ArrowDtype(pa.int64()), "arrow-uint64": pd.ArrowDtype(pa.uint64())}.get(storage, storage)
    make = lambda: pd.Series([2 ** 62 + 1, 2 ** 53 + 1], dtype=dtype)  # noqa: E731
    want = ("refused", want) if isinstance(want, type) else ("values", want)
    assert outcome(make, formula, "rows", monkeypatch) == want
    assert outcome(make, formula, "pandas") == want


# the flags of functions of texts (ISUPPER, ...), over every text storage, where a function takes numbers
TEXT_FLAG_FUNCTIONS = sorted(r[1] for r in T.arr_fn if r[7] == "Boolean" and r[6] and r[6][0][1] == "Text" and
                             [p[0][0] for p in r[6]].count("!") == 1)
# every function whose first parameter takes numbers, and the arithmetic operators (on either side, and unary -)
NUMBER_TAKERS = [CATALOGUE[r[1]][0] for r in T.arr_fn if r[1] in CATALOGUE and {"Integer", "Decimal"} & set(r[6][0][1].split(", "))] + \
              [f for op in ARITHMETIC for f in (f"col[x] {op} 3", f"3 {op} col[x]")] + ["-col[x]"]


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("storage", TEXT_STORAGES)
def test_flags_of_a_function_of_texts_count_as_each_rows_integers(storage, road, monkeypatch):
    # a missing text gives a missing flag, which a function or an operator of numbers takes as missing; the other
    # flags as 1 / 0
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    make = lambda: pd.Series(STORAGES[storage][1]().tolist()[:3] + ["AB"], dtype=STORAGES[storage][1]().dtype)  # noqa: E731
    formulas = [f.replace("col[x]", f"{TEXT_FLAG_FUNCTIONS[i % len(TEXT_FLAG_FUNCTIONS)]}(col[x])", 1)
                for i, f in enumerate(NUMBER_TAKERS)]
    differing = []
    for formula in formulas if FULL or road == "pandas" else formulas[::6]:
        want, got = outcome(make, formula, "rows", monkeypatch), outcome(make, formula, road)
        if verdict(got, want) == "differs" and want != ("refused", ZeroDivisionError):  # (a zero divisor as int64's)
            differing.append((formula, got, want))
    assert not differing, differing


# ---- flags and bit operators beside missing values; a text where IS_NTH_ELEMENT divides; Arrow decimals on Dask --

ARROW_I64 = pd.ArrowDtype(pa.int64())


def beside_flags(x, f):
    return lambda: pd.DataFrame({"x": x, "f": f})


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("formula, make, want", [
    # a missing operand of & | ^ gives a missing row, beside a flag too: an integer's bits beside a missing one are
    # missing, and each row cannot tell a missing flag from a missing integer (never NA | True is True)
    ("col[x] | True", lambda: pd.Series([5, None, 0], dtype="Int64"), [5, MISSING, 1]),
    ("False & col[x]", lambda: pd.Series([5, None, 0], dtype=ARROW_I64), [0, MISSING, 0]),
    ("col[x] ^ True", lambda: pd.Series([5, None, 0], dtype="UInt64"), [4, MISSING, 1]),
    ("col[x] | col[f]", beside_flags(pd.Series([4, None, 2], dtype=ARROW_I64), pd.Series([True, True, None], dtype="boolean")),
     [5, MISSING, MISSING]),
    ("col[x] | True", lambda: pd.Series([True, None, False], dtype="boolean"), [True, MISSING, True]),
    ("col[x] & col[f]", beside_flags(pd.Series([False, None, True], dtype=pd.ArrowDtype(pa.bool_())),
                                     pd.Series([None, False, True], dtype="boolean")), [MISSING, MISSING, True]),
    ("col[x] | col[f]", beside_flags(pd.Series([True, None, False], dtype="category"), [True, True, False]),
     [True, MISSING, False]),
    # a column of fallbacks beside flags: each row's own value, the fallback's flag as it is where one is missing
    ("REPLACE_EMPTY_NUM(col[x], col[f])", beside_flags([1.5, np.nan, np.nan, 0.0],
                                                       pd.Series([True, False, None, True], dtype="boolean")),
     [1.5, False, MISSING, 0]),
    ("REPLACE_EMPTY_NUM(col[x], col[f])", beside_flags(pd.Series([1.5, None, 0.0], dtype="Float64"),
                                                       pd.Series([True, False, None], dtype=pd.ArrowDtype(pa.bool_()))),
     [1.5, False, 0]),
    ("REPLACE_EMPTY_NUM(col[x], col[f])", beside_flags(pd.Series([7, None], dtype="Int64"), [True, True]), [7, True]),
    ("REPLACE_EMPTY_NUM(col[x], col[f])", beside_flags(pd.Series([True, None], dtype="boolean"), [2.5, 3.5]),
     [True, 3.5]),
    # IS_NTH_ELEMENT takes the remainder of the % operator: a text is formatted (within the texts' bound) or refused
    ("IS_NTH_ELEMENT('ab', col[x])", lambda: pd.Series([1, 2, 0]), TypeError),
    ("IS_NTH_ELEMENT(b'ab', col[x])", lambda: pd.Series([1, None], dtype="Int64"), TypeError),
    ("IS_NTH_ELEMENT('%d', col[x])", lambda: pd.Series([1, 2, 0]), [False, False, False]),
    ("IS_NTH_ELEMENT('%100000001d', col[x])", lambda: pd.Series([1, 2]), ValueError),
    # a negative shift count on a row whose other operand is missing gives that row missing; refused where both hold one
    ("col[b] >> col[a]", lambda: pd.DataFrame({"b": pd.Series([5, None, 1], dtype="Int64"), "a": [1, -2, 3]}),
     [2, MISSING, 0]),
    ("col[b] << col[a]", lambda: pd.DataFrame({"b": pd.Series([5, None], dtype=ARROW_I64),
                                               "a": pd.Series([1, -1], dtype="Int64")}), [10, MISSING]),
    ("col[b] << -1", lambda: pd.DataFrame({"b": pd.Series([None, None], dtype="Int64")}), [MISSING, MISSING]),
    ("col[b] << col[a]", lambda: pd.DataFrame({"b": pd.Series([5, None, 1], dtype="Int64"), "a": [1, 2, -3]}),
     ValueError),
])
def test_flags_and_bits_beside_missing_values_give_each_rows_outcome(formula, make, want, road, monkeypatch):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    want = ("refused", want) if isinstance(want, type) else ("values", want)
    assert typed(outcome(make, formula, "rows", monkeypatch)) == typed(want)
    assert typed(outcome(make, formula, road)) == typed(want)


@pytest.mark.parametrize("storage", ["boolean-gap", "arrow-bool-gap", "category-flags"])
def test_bits_of_flags_in_a_filter_keep_the_querys_logic(storage):
    # a filter's & | ^ of flags is the query's logic of flags: NA | True is True, NA & False False
    flags = flags_of(storage)
    df = pd.DataFrame({"x": flags, "n": pd.Series([5, None, 0, 2], dtype="Int64")})
    assert kept_rows(df, "col[x] | True") == [0, 1, 2, 3]
    assert kept_rows(df, "col[x] & False") == []
    assert kept_rows(df, "(col[n] | True) == 1") == [2]  # an integer's missing bits stay missing


@pytest.mark.parametrize("formula", ["col[x] * 3", "ROUND(col[x], -3)", "STR(col[x])", "col[x] + col[k]"])
def test_arrow_decimals_of_a_negative_scale_give_pandas_values_on_dask(formula, monkeypatch):
    # Dask's own sample of such a storage fails (it holds no 1); the formula reads the column's Decimals as each
    # partition does, and the frame keeps its storage
    pytest.importorskip("dask.dataframe")
    import dask
    import dask.dataframe as dd
    dtype = pd.ArrowDtype(pa.decimal128(5, -2))
    make = lambda: pd.DataFrame({"x": pd.Series(pd.array([Decimal("12300"), None, Decimal("-500")], dtype=dtype)),  # noqa: E731
                                 "k": [1, 2, 3]})
    want = outcome(make, formula, "pandas")
    assert want[0] == "values" and want == outcome(make, formula, "rows", monkeypatch)
    assert outcome(make, formula, "dask") == want
    with dask.config.set({"dataframe.convert-string": False}):
        ddf = dd.from_pandas(make(), npartitions=2, sort=False)
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula)
    assert TableCraftC._step_run_formula(ddf, step)["x"].dtype == dtype


# ---- a function's bare values (IF's array, of branches of different kinds) taken by another form ---------------

# integers held as objects in IF's array, beside pandas' missing value or None (which each row takes as it is):
# every operator and every function of numbers reads them as the integers they are, never through floats
BARE_INTEGERS = {
    "Int64": lambda: pd.Series([BIG, 2 ** 53 + 1, -I64 - 1, 7], dtype="Int64"),
    "Int64 with a gap": lambda: pd.Series([BIG, None, -I64 - 1, 7], dtype="Int64"),
    "UInt64": lambda: pd.Series([2 ** 64 - 1, BIG, 0, 7], dtype="UInt64"),
    "int64": lambda: pd.Series([BIG, 2 ** 53 + 1, -I64 - 1, 7], dtype="int64"),
    "object-int": lambda: pd.Series([BIG, 2 ** 53 + 1, -I64 - 1, 7], dtype=object),
}
BARE_INTEGER_CELLS = [(name, formula.replace("col[x]", f"IF(col[x] > 0, col[x], {other})", 1), s)
                      for name, formula in {**{k: f for k, (f, st) in CATALOGUE.items() if "int64" in st},
                                            **OPERATORS}.items()
                      for other in ("0", "None") for s in BARE_INTEGERS]


@pytest.mark.parametrize("road", ["pandas", "dask"])
def test_integers_in_a_functions_bare_values_keep_every_digit(road, monkeypatch, capsys):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    selected = BARE_INTEGER_CELLS if FULL or road == "pandas" else BARE_INTEGER_CELLS[::9]
    tally, recorded, differing = run_cells(road, selected, monkeypatch,
                                           storages={k: ("int", make) for k, make in BARE_INTEGERS.items()})
    report(capsys, f"bare integers {road}", selected, tally, recorded)
    assert not differing, differing
    assert outcome(BARE_INTEGERS["Int64"], "SUM(IF(col[x] > 0, col[x], 0), 2)", road)[1][:2] == [BIG + 2, 2 ** 53 + 3]


def bare_values_frame():
    # on the labels of a filtered frame (not 0..n-1): each row's own value lands in its own row
    return pd.DataFrame({"i": [1, -1, 2, 0],
                         "d": pd.to_datetime(["2020-01-02", "2021-03-04 05:06:07", None, "1999-12-31"],
                                             format="ISO8601"),
                         "s": pd.Series(["ab", None, " Cd ", ""], dtype=object),
                         # (a Dask partition of IF's values holds missing values alone)
                         "t": pd.Series([" x", "y", None, None], dtype=pd.ArrowDtype(pa.large_string()))},
                        ).set_axis([3, 5, 8, 13])


# IF's bare texts, bare dates and times (numpy's, of IF's constants, beside None), and lists and tuples holding a
# column: every catalogue function of texts, every one of dates and times and the texts of values take each row's
BARE_TEXTS = ["IF(col[i] > 0, 'a B', ' Cd ')", "IF(col[i] > 0, ' aB ', None)", "IF(col[i] > 0, col[s], 'x')",
              "IF(col[i] > 0, col[t], col[t])"]
BARE_DATES = ["IF(col[i] > 0, col[d], col[d])", "IF(col[i] > 0, DATE(2020, 1, 2), DATE(2021, 3, 4))",
              "IF(col[i] > 0, col[d], None)"]
BARE_FORMULAS = ([f.replace("col[x]", t, 1) for f in TEXT_FORMS for t in BARE_TEXTS]
                 + [f.replace("col[x]", d) for f in [*DATE_ROWS.values(), CATALOGUE["STR"][0], CATALOGUE["TEXT"][0]]
                    for d in BARE_DATES]
                 + ["STR([col[i], 2])", "CONCAT((col[s], 'a'))", "LEN(STR((col[i], IF(col[i] > 0, 'a', None))))",
                    "STR([[col[s]], col[d]])", "UPPER(CONCAT([col[s], 1], 'b'))", "TEXT((col[i],), '0')"])


@pytest.mark.parametrize("road", ["pandas", "dask"])
def test_a_functions_bare_texts_dates_and_sequences_give_each_rows_value(road, monkeypatch):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    differing = []
    for formula in BARE_FORMULAS if FULL or road == "pandas" else BARE_FORMULAS[::5]:
        want, got = outcome(bare_values_frame, formula, "rows", monkeypatch), outcome(bare_values_frame, formula, road)
        if verdict(got, want) == "differs":
            differing.append((formula, got, want))
    assert not differing, differing
    assert outcome(bare_values_frame, "LEN(IF(col[i] > 0, 'a', 'bb'))", road) == ("values", [1, 2, 1, 2])


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("formula", [
    # a row's None that a form gives (IF's branch of an object column) is the host's None to the next form
    "IF(col[f], col[a], col[s]) > 0", "ABS(IF(col[f], col[a], col[s]))", "IF(col[f], col[a], col[s]) == None",
    "STR(IF(col[f], col[a], col[s]))", "ISBLANK(IF(col[f], col[a], col[s]))", "IFNA(IF(col[f], col[a], col[s]), 0)",
    "SUM(IF(col[f], col[a], col[s]), 1)", "IF(col[f], col[a], None) * 2",
])
def test_a_none_a_function_gives_is_each_rows_none(formula, road, monkeypatch):
    # (the condition a column of flags held as objects: its first row takes the branch holding None)
    make = lambda: pd.DataFrame({"s": pd.Series([None, "ab", "c"], dtype=object), "a": [1, 2, -3],  # noqa: E731
                                 "f": pd.Series([False, True, True], dtype=object)})
    assert_each_rows_outcome(make, formula, road, monkeypatch)


# ---- the texts and tests of values: each row's text of its own value ---------------------------------------------

SIGNALLING = {  # a Decimal's signalling NaN, on which pandas' own missing test signals
    "texts": lambda: pd.Series(["ab", Decimal("sNaN"), None, "c"], dtype=object),
    "decimals": lambda: pd.Series([Decimal("2.5"), Decimal("-sNaN"), Decimal(1)], dtype=object),
}


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("storage", sorted(SIGNALLING))
@pytest.mark.parametrize("formula", ["STR(col[x])", "TEXT(col[x], '0')", "IFNA(col[x], 0)", "ISBLANK(col[x])",
                                     "CONCAT(col[x], '!')", "col[x] + '!'", "UPPER(col[x])", "ISTEXT(col[x])",
                                     "ABS(col[x])", "col[x] * 2"])
def test_a_signalling_nan_among_objects_gives_each_rows_value(storage, formula, road, monkeypatch):
    assert_each_rows_outcome(SIGNALLING[storage], formula, road, monkeypatch)


def test_a_signalling_nan_is_a_missing_value_to_each_row_as_a_quiet_one():
    df = pd.DataFrame({"x": pd.Series([Decimal("sNaN"), Decimal("NaN"), "ab"], dtype=object)})
    got = formula_values(df, "IFNA(col[x], 0)"), formula_values(df, "ISBLANK(col[x])"), formula_values(df, "STR(col[x])")
    assert got == ([0, 0, "ab"], [True, True, False], ["sNaN", "NaN", "ab"])


# a function's values of different types of number (its branches, its fallback), which one numpy type would meet,
# read by a form that reads each value's own kind (its text, its type), through operators and other forms
BARE_NUMBERS = {
    "float64": lambda: pd.Series([1.5, -2.0, np.nan, 4.0]),
    "int64": lambda: pd.Series([1, -2, 0, 4]),
    "Int64": lambda: pd.Series([1, None, -2, 4], dtype="Int64"),
    "boolean": lambda: pd.Series([True, False, True, False]),
    "arrow-float": lambda: pd.Series([1.5, None, -2.0, 4.0], dtype=pd.ArrowDtype(pa.float64())),
}


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("storage", sorted(BARE_NUMBERS))
@pytest.mark.parametrize("formula", [
    "STR(IF(col[x] > 0, 1.5, 2))", "STR(IF(col[x] > 0, col[x], 2))", "STR(IF(col[x] > 0, col[x], True))",
    "TEXT(IF(col[x] > 0, 1, col[x]), '0')", "CONCAT(IF(col[x] > 0, True, 2.5), '!')", "STR(IF(col[x] > 0, 1.5, 2) + 1)",
    "STR(IF(col[x] > 0, IF(col[x] > 2, 1, 2.5), 3))", "STR(IFNA(col[x], 2))", "STR(IFNA(col[x], 2.5))",
    "UPPER(STR(IFNA(col[x], True)))", "ISLOGICAL(IF(col[x] > 0, True, 2.5))", "TYPE(IF(col[x] > 0, 1, 2.5))",
    "STR(IF(col[x] > 0, 1, 2))", "STR(IF(col[x] > 0, True, False))"])
def test_a_functions_numbers_of_different_types_give_each_rows_texts(storage, formula, road, monkeypatch):
    assert_each_rows_outcome(BARE_NUMBERS[storage], formula, road, monkeypatch)


def test_numbers_of_different_types_no_form_reads_by_kind_stay_numbers():
    df = pd.DataFrame({"x": [1.5, -2.0]})
    for formula in ("IF(col[x] > 0, 1.5, 2)", "IF(col[x] > 0, 1.5, 2) * 2", "ROUND(IFNA(col[x], 2), 1)"):
        out = TableCraftC._step_run_formula(df, make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula))
        assert out["y"].dtype == "float64", formula


DURATIONS = [pd.Timedelta(days=2), None, pd.Timedelta(seconds=-1.5)]
TIMED = {  # durations and dates of every storage, with a gap, beside a column of numbers
    "timedelta64": lambda: pd.Series(DURATIONS, dtype="timedelta64[ns]"),
    "arrow-duration": lambda: pd.Series(DURATIONS, dtype=pd.ArrowDtype(pa.duration("us"))),
    "object-timedelta": lambda: pd.Series([datetime.timedelta(days=2), None, datetime.timedelta(microseconds=5)],
                                          dtype=object),
    "category-timedelta": lambda: pd.Series(DURATIONS, dtype="timedelta64[ns]").astype("category"),
    "datetime64": lambda: pd.Series(pd.to_datetime(["2020-01-03", None, "2020-01-01 10:00"])),
}


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("storage", sorted(TIMED))
@pytest.mark.parametrize("formula", ["STR(col[x])", "TEXT(col[x], '0.0')", "CONCAT(col[x], '!')", "col[x] + '!'",
                                     "STR(IF(col[n] > 0, col[x], col[x]))", "CONCAT(IF(col[n] > 0, col[x], 'a'))",
                                     "UPPER(STR(col[x]))"])
def test_texts_of_durations_and_dates_are_each_rows(storage, formula, road, monkeypatch):
    make = lambda: pd.DataFrame({"x": TIMED[storage](), "n": [1, -1, 0]})  # noqa: E731
    assert_each_rows_outcome(make, formula, road, monkeypatch)


# whole floats beyond 2 ** 53, whose text form (which each row cuts) shows fewer digits than the float holds
BEYOND_FLOATS = [2.0 ** 60, 1e20, -1e300, -(2.0 ** 53) - 2, 2.5, float("nan")]


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("dtype", ["float64", "Float64", "float32"])
@pytest.mark.parametrize("formula", ["TRUNC(col[x])", "TRUNC(col[x], -2)", "TRUNC(col[x], 1)"])
def test_trunc_of_floats_beyond_two_to_the_53_gives_each_rows_integers(dtype, formula, road, monkeypatch):
    values = [v for v in BEYOND_FLOATS if dtype != "float32" or abs(v) < 1e38]
    assert_each_rows_outcome(lambda: pd.Series(values, dtype=dtype), formula, road, monkeypatch)


# ---- & and | in a filter bind as the query binds them: below comparisons, beside `and` and `or` ------------------

PRECEDENCE_FRAME = pd.DataFrame({"k": range(6), "a": [1, 2, 3, 4, 5, 6],
                                 "f": pd.Series([True, None, False, True, None, True], dtype="boolean"),
                                 "s": ["a&b", "x|y", "c", "a&b", "e", "x|y"]})


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("text", [
    "col[k] > 1 & col[k] < 4", "col[k] < 2 | col[k] > 3", "col[k] > 1 & col[k] < 4 | col[k] == 0",
    "col[k] == 0 or col[k] > 1 & col[k] < 4", "col[k] > 0 and col[a] < 5 | col[k] == 5",
    "not col[k] > 1 | col[k] > 4", "col[f] & col[k] > 2", "~col[f] | col[k] > 4 and col[a] < 6",
    "col[s] == 'a&b' | col[s] == 'x|y' & col[k] > 2", "col[k] > 1 & (col[a] in [3, 4])",
    "col[k] >= 1 &\n col[k] <= 2",
])
def test_and_and_or_of_comparisons_bind_as_the_query_binds_them(text, road):
    # `a > 1 & b < 4` joins two comparisons (never the chain a > (1 & b) < 4); the texts of constants stay as written
    df = PRECEDENCE_FRAME.copy()
    query = text.replace("\n", " ")
    for name in df.columns:
        query = query.replace(f"col[{name}]", f"`{name}`")
    want = sorted(df.query(query, engine="python").index.tolist())
    got = kept_rows(df, text) if road == "pandas" else dask_kept(df, text, 3)
    assert got == want


# constants beside a column in a connective (and, or, not, &, |, ^), on either side and nested: each is its truth
# value (a missing one as pandas' nullable flags take it), and a comparison of constants with a missing value is
# missing, as a missing cell compared is; a filter keeps no row of a missing condition. Rows kept of x = 0, 1, 2, 3
# held as int64, and of x = 0, 1, <missing>, 3 held as Int64; a text is no truth value.
CONSTANT_CONNECTIVES = [
    ("col[x] > 0 and 0", [], []), ("col[x] > 0 and 1", [1, 2, 3], [1, 3]), ("col[x] > 0 or None", [1, 2, 3], [1, 3]),
    ("col[x] > 0 and None", [], []), ("not (col[x] > 0 and None)", [0], [0]), ("not (col[x] > 0 or None)", [], []),
    ("col[x] > 0 and ~True", [], []), ("col[x] > 0 or ~False", [0, 1, 2, 3], [0, 1, 2, 3]),
    ("0 or col[x] > 1", [2, 3], [3]), ("True and col[x] > 1", [2, 3], [3]), ("not 0 and col[x] > 1", [2, 3], [3]),
    ("None or col[x] > 1", [2, 3], [3]), ("col[x] > 0 and (0 or 2)", [1, 2, 3], [1, 3]),
    ("(col[x] > 0 and None) or col[x] == 0", [0], [0]), ("col[x] > 0 and (None == None)", [], []),
    ("col[x] > 1 or not (None == None)", [2, 3], [3]), ("col[x] > 1 or (1 < 2 and None)", [2, 3], [3]),
    ("(col[x] > 0) & 0", [], []), ("(col[x] > 0) & 2", [1, 2, 3], [1, 3]), ("(col[x] > 0) & None", [], []),
    ("(col[x] > 0) | None", [1, 2, 3], [1, 3]), ("(col[x] > 0) | True", [0, 1, 2, 3], [0, 1, 2, 3]),
    ("(col[x] > 0) ^ True", [0], [0]), ("(col[x] > 0) ^ None", [], []), ("None | (col[x] > 1)", [2, 3], [3]),
    ("1 ^ (col[x] > 1)", [0, 1], [0, 1]), ("(col[x] > 0) ^ (col[x] > 1)", [1], [1]),
    ("~(col[x] > 0) & ~False", [0], [0]), ("col[x] > 0 and 'ab'", None, None),
    # constants alone
    ("None == None", [], []), ("None != None", [], []), ("None < 1", [], []), ("1 == None", [], []),
    ("not (None == None)", [], []), ("not (1 != None)", [], []), ("not (1 == 2)", [0, 1, 2, 3], [0, 1, 2, 3]),
    # a value beside None compares as a column of that value does: only != holds
    ("1 != None", [0, 1, 2, 3], [0, 1, 2, 3]), ("not (1 == None)", [0, 1, 2, 3], [0, 1, 2, 3]),
    ("not (None < 1)", [0, 1, 2, 3], [0, 1, 2, 3]), ("col[x] > 1 or (1 != None)", [0, 1, 2, 3], [0, 1, 2, 3]),
    ("col[x] > 1 and not ('a' == None)", [2, 3], [3]),
    # &, | and ^ of constants (None among them) beside a condition: the connectives of their truths, as and, or
    # and `not` of them are (True | None is true, False & None false, None otherwise missing), on either side and
    # nested; inside a comparison a bit operator keeps its value
    ("(col[x] > 1) | (True | None)", [0, 1, 2, 3], [0, 1, 2, 3]), ("(col[x] > 1) | (None | False)", [2, 3], [3]),
    ("(col[x] > 1) | (None | None)", [2, 3], [3]), ("(col[x] > 1) & (None & True)", [], []),
    ("(col[x] > 1) & (False & None)", [], []), ("(col[x] > 1) & (True & 2)", [2, 3], [3]),
    ("(col[x] > 1) & (1 & 2)", [2, 3], [3]), ("(col[x] > 1) ^ (True ^ None)", [], []),
    ("(col[x] > 1) ^ (False ^ True)", [0, 1], [0, 1]), ("(None ^ False) | (col[x] > 1)", [2, 3], [3]),
    ("(col[x] > 1) | ((True | None) & False)", [2, 3], [3]), ("(col[x] > 1) or (None | True)", [0, 1, 2, 3], [0, 1, 2, 3]),
    ("col[x] > 1 and not (None & False)", [2, 3], [3]), ("col[x] == (1 | 2)", [3], [3]),
    ("True | None", [0, 1, 2, 3], [0, 1, 2, 3]), ("None & False", [], []), ("True ^ None", [], []),
    ("False | None", [], []), ("True ^ False", [0, 1, 2, 3], [0, 1, 2, 3]),
    # ~ of them stands for a condition as `not` does: the negation of their truth (~ of a missing one missing)
    ("~(True | None) | (col[x] > 2)", [3], [3]), ("(col[x] > 2) | ~(1 | 2)", [3], [3]),
    ("(col[x] > 1) & ~(1 & 2)", [], []), ("~(None | False) & (col[x] > 1)", [], []),
    ("(col[x] > 1) | ~~(None ^ True)", [2, 3], [3]), ("~(True | None)", [], []),
    ("~(False & None)", [0, 1, 2, 3], [0, 1, 2, 3]), ("col[x] == ~(1 | 2) + 5", [1], [1]),
]
CONNECTIVE_FRAMES = {"int64": lambda: pd.Series([0, 1, 2, 3]), "Int64": lambda: pd.Series([0, 1, None, 3], dtype="Int64")}


def connective_cells():
    for text, *kept in CONSTANT_CONNECTIVES:
        for (storage, make), rows in zip(CONNECTIVE_FRAMES.items(), kept):
            yield text, storage, make, ("refused", None) if rows is None else ("rows", rows)


@pytest.mark.parametrize("road", ["pandas", "dask"])
def test_constants_beside_a_column_in_a_connective_are_their_truth_values(road):
    differing = [(text, storage, got, want) for text, storage, make, want in connective_cells()
                 if (got := kept_outcome(make, text, road)) != want]
    assert not differing, differing


def test_constants_beside_a_column_in_a_connective_on_spark(spark):
    # (Spark's own expressions where the filter translates, else its pandas batches)
    differing = [(text, storage, got, want) for text, storage, make, want in connective_cells()
                 if (got := kept_outcome(make, text, "spark")) not in (want, ("not held", None))]
    assert not differing, differing


# a value compared with None, written as a constant, keeps the rows a column holding that value keeps (on its
# numpy storage, as the constant is held), under `not` too
@pytest.mark.parametrize("value", ["1", "2.5", "1e309 - 1e309", "'a'"])
@pytest.mark.parametrize("form", ["{} == None", "{} != None", "None == {}", "None != {}", "{} < None", "None >= {}",
                                  "not ({} == None)", "not (None != {})", "not ({} > None)", "not (None <= {})"])
@pytest.mark.parametrize("road", ["pandas", "dask"])
def test_a_constant_beside_none_compares_as_a_column_of_it(value, form, road):
    column = pd.Series([eval(value)] * 3)
    want = kept_outcome(lambda: column, form.format("col[x]"), road)
    assert want[0] == "rows"
    assert kept_outcome(lambda: column, form.format(value), road) == want


# IF's None and a float NaN beside dates, durations and texts under a condition of flags held as objects (a Dask
# partition of two rows picks a duration and a NaN), and its integers held as objects
# filled by IFNA from floats, IFNA of its nullable integers (flags beside integers with a gap) filled with a float,
# nullable integers beyond floats filled by REPLACE_EMPTY_NUM with floats: each row's own value
NONE_BESIDE = lambda: pd.DataFrame({  # noqa: E731
    "c": pd.Series([True, False, False, True], dtype=object),
    "d": pd.to_datetime(["2020-01-01", None, "2021-02-03", "2022-03-04"]),
    "t": pd.to_timedelta(["1D", None, "2h", "3s"]),
    "i": pd.Series([1, 2, 3, 2 ** 53 + 1]),
    "f": pd.Series([1.5, np.nan, 2.0, 3.0]),
    "b": pd.Series([True, False, None, True], dtype="boolean"),
    "p": [True, False, True, False],
    "n": pd.Series([BIG, None, 1, -1], dtype="Int64"),
    "g": pd.Series([1.5, None, 2.0, np.nan], dtype="Float64"),
})


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("formula", ["STR(IF(col[c], col[d], None))", "YEAR(IF(col[c], col[d], None))",
                                     "STR(IF(col[c], col[t], None))", "STR(IF(col[c], 'x', None))",
                                     "STR(IF(col[c], col[t], col[f]))",
                                     "IFNA(IF(col[b], col[i], None), col[f])", "IFNA(IF(col[c], col[i], None), col[f])",
                                     "IFNA(IF(col[b], col[p], col[i]), 0.5)", "REPLACE_EMPTY_NUM(col[n], col[g])",
                                     "STR(REPLACE_EMPTY_NUM(col[n], 0.5))", "STR(REPLACE_EMPTY_NUM(col[n], col[g]))"])
def test_ifs_none_and_integers_beside_dates_texts_and_floats_are_each_rows(formula, road, monkeypatch):
    assert_each_rows_outcome(NONE_BESIDE, formula, road, monkeypatch)


# ---- the cells beside the catalogue's one-column rows ------------------------------------------------------------
#
# The reference is the rule of one meaning chosen value by value: each row's value (the per-row road's exact
# result), except where the rule chooses otherwise (a row outside a function's domain gets numpy's value in that
# row; a missing condition gives a missing value; a function without parameters gives one column of the frame's
# length).

# numbers of one set held in different storages: x floats, y integers, z floats, a gap in some rows
MIX_VALUES = {"x": [1.5, 2.25, None, 4.0, -0.5], "y": [2, 3, 1, None, 7], "z": [0.5, None, 3.0, 1.0, 2.0]}


def held(values, dtype):
    if dtype in ("float64", "int64"):
        # numpy's storages hold no gap: a float NaN, or 6 in place of a missing integer
        fill = float("nan") if dtype == "float64" else 6
        return pd.Series([fill if v is None else v for v in values], dtype=dtype)
    return pd.Series(values, dtype=dtype)


MIX_FLOATS = {"float64": "float64", "Float64": "Float64", "arrow-double": pd.ArrowDtype(pa.float64()),
              "arrow-float32": pd.ArrowDtype(pa.float32())}
MIX_INTEGERS = {"int64": "int64", "Int64": "Int64", "arrow-int64": pd.ArrowDtype(pa.int64()),
                "arrow-uint8": pd.ArrowDtype(pa.uint8()), "arrow-int32": pd.ArrowDtype(pa.int32())}
MIX_FORMULAS = {"*": "col[x] * col[y]", "+": "col[x] + col[y]", "-": "col[y] - col[x]", "/": "col[x] / col[y]",
                "IFNA": "IFNA(col[y], col[x])", "IF": "IF(col[y] > 2, col[x], col[y])", "MAX": "MAX(col[x], col[y])",
                "three *+": "col[x] * col[y] + col[z]", "three -/": "col[z] - col[x] / col[y]",
                "three SUM": "SUM(col[x], col[y], col[z])"}
MIX_FILTERS = ["col[x] * col[y] > 5", "col[x] + col[y] <= col[z] * 4", "col[y] - col[x] != 1"]


def mixed_cells():
    """(formula, x storage, y storage, z storage) of two and three storages of numbers in one formula: every float
    storage beside every integer storage, a third storage taken in turn."""
    out = []
    floats, ints = list(MIX_FLOATS), list(MIX_INTEGERS)
    for k, (fx, iy) in enumerate((f, i) for f in floats for i in ints):
        z = floats[(k + 1) % len(floats)]
        out.extend((formula, fx, iy, z) for formula in MIX_FORMULAS.values())
    return out


MIXED_CELLS = mixed_cells()


def mixed_frame(x, y, z):
    dtypes = {**MIX_FLOATS, **MIX_INTEGERS}
    return lambda: pd.DataFrame({"x": held(MIX_VALUES["x"], dtypes[x]), "y": held(MIX_VALUES["y"], dtypes[y]),
                                 "z": held(MIX_VALUES["z"], dtypes[z])})


def run_mixed(road, selected, monkeypatch):
    differing = []
    for formula, x, y, z in selected:
        make = mixed_frame(x, y, z)
        want = outcome(make, formula, "rows", monkeypatch)
        got = outcome(make, formula, road)
        if verdict(got, want) not in ("equal", "refused alike"):
            differing.append((formula, x, y, z, got, want))
    return differing


@pytest.mark.parametrize("road", ["pandas", "dask"])
def test_columns_of_different_storages_give_the_values_of_the_same_numbers(road, monkeypatch, capsys):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    selected = MIXED_CELLS if road == "pandas" or FULL else MIXED_CELLS[::3]
    differing = run_mixed(road, selected, monkeypatch)
    with capsys.disabled():
        print(f"\nmatrix {road} storages mixed: {len(selected)} cells, {len(differing)} differ")
    assert not differing, differing


def test_columns_of_different_storages_on_spark_batches(spark, monkeypatch):
    selected = [c for c in MIXED_CELLS[::7] if "uint8" not in c[2]]  # (Spark holds no unsigned integers)
    differing = []
    for formula, x, y, z in selected:
        make = mixed_frame(x, y, z)
        want = outcome(make, formula, "rows", monkeypatch)
        got = outcome(make, formula, "spark")
        if got[0] != "not held" and verdict(got, want) not in ("equal", "refused alike"):
            differing.append((formula, x, y, z, got, want))
    assert not differing, differing


# integers beside floats in IFNA (a column of each, or a float constant): one storage on every road, pandas' own
# common storage of the two (Int64 and float64: Float64), whatever rows take the fallback; each value a float
IFNA_PROMOTED = lambda: pd.DataFrame({  # noqa: E731
    "x": pd.Series([1, None, 3], dtype="Int64"), "i": pd.Series([1, 2, 3], dtype="int64"),
    "w": [5.0, 2.0, float("nan")], "f": [1.5, float("nan"), 2.5], "n": pd.Series([4, 5, 6], dtype="Int64")})
IFNA_PROMOTIONS = ["IFNA(col[x], col[w])", "IFNA(col[x], col[f])", "IFNA(col[i], col[f])", "IFNA(col[n], col[f])",
                   "IFNA(col[x], 2.5)", "IFNA(col[x], 2.0)", "IFNA(col[i], 0.5)"]


@pytest.mark.parametrize("road", ["rows", "pandas", "dask"])
@pytest.mark.parametrize("formula", IFNA_PROMOTIONS)
def test_ifna_of_integers_beside_floats_is_in_pandas_common_storage(formula, road, monkeypatch):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    from pandas.core.dtypes.cast import find_common_type
    df = IFNA_PROMOTED()
    value, fallback = re.fullmatch(r"IFNA\(col\[(\w)\], (.+)\)", formula).groups()
    fallback_dtype = df[fallback[4]].dtype if fallback.startswith("col") else np.dtype("float64")
    want = str(find_common_type([df[value].dtype, fallback_dtype]))
    kind = outcome(IFNA_PROMOTED, formula, road, monkeypatch, storage=True)
    # (each row's road builds numpy's storages: the kind is the common one's)
    assert kind == ("storage", want) if road != "rows" else np.dtype(kind[1]).kind == "f", kind
    got = outcome(IFNA_PROMOTED, formula, road, monkeypatch, read=host_value)
    assert got[0] == "values" and all(v is MISSING or type(v) is float for v in got[1]), got
    assert got == outcome(IFNA_PROMOTED, formula, "rows", monkeypatch, read=host_value)



# STR of the value a row holds: a float fallback's NaN that IFNA gives a missing integer is that float ('nan'), as
# STR of the float column's own cell is, on every road and engine (a missing value of pandas' own gives '<NA>')
IFNA_TEXTS = {"STR(IFNA(col[x], col[f]))": ["1.0", "nan", "3.0"], "STR(IFNA(col[x], col[w]))": ["1.0", "2.0", "3.0"],
              "CONCAT(IFNA(col[x], col[f]), '!')": ["1.0!", "nan!", "3.0!"], "STR(col[f])": ["1.5", "nan", "2.5"],
              "STR(IFNA(col[x], col[x]))": ["1", "<NA>", "3"]}


@pytest.mark.parametrize("road", ["rows", "pandas", "dask"])
@pytest.mark.parametrize("formula, want", IFNA_TEXTS.items())
def test_str_of_a_fallbacks_nan_is_the_floats_text_on_every_road(formula, want, road, monkeypatch):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    assert outcome(IFNA_PROMOTED, formula, road, monkeypatch) == ("values", want)


def test_str_of_a_fallbacks_nan_is_the_floats_text_on_spark(spark):
    for formula, want in IFNA_TEXTS.items():
        assert outcome(IFNA_PROMOTED, formula, "spark") == ("values", want), formula


# integers no float holds exactly, and Arrow's integers, beside floats: each row's own value on every road, never a
# float in place of an integer nor a fallback cut to an integer, the texts of the values alike
IFNA_BESIDE_FLOATS = lambda: pd.DataFrame({  # noqa: E731
    "big": pd.Series([2 ** 53 + 1, None, 3], dtype="Int64"), "full": pd.Series([2 ** 53 + 1, 2, 3], dtype="int64"),
    "u": pd.Series([2 ** 64 - 1, None, 3], dtype="UInt64"), "a": pd.Series([1, None, 3], dtype=pd.ArrowDtype(pa.int64())),
    "f": [1.5, 0.5, 2.5]})


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("formula, want", [
    ("IFNA(col[big], 2.5)", [2 ** 53 + 1, 2.5, 3.0]), ("IFNA(col[big], col[f])", [2 ** 53 + 1, 0.5, 3.0]),
    ("IFNA(col[full], 2.5)", [2 ** 53 + 1, 2.0, 3.0]), ("IFNA(col[u], 2.5)", [2 ** 64 - 1, 2.5, 3.0]),
    ("IFNA(col[a], 2.5)", [1.0, 2.5, 3.0]), ("IFNA(col[a], col[f])", [1.0, 0.5, 3.0]),
    ("STR(IFNA(col[big], 2.5))", ["9007199254740993", "2.5", "3.0"]),
    ("STR(IFNA(col[a], 2.5))", ["1.0", "2.5", "3.0"])])
def test_ifna_of_integers_beside_floats_keeps_each_rows_value(formula, want, road, monkeypatch):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    assert outcome(IFNA_BESIDE_FLOATS, formula, "rows", monkeypatch, read=host_value) == ("values", want)
    assert outcome(IFNA_BESIDE_FLOATS, formula, road, read=host_value) == ("values", want)

def mixed_kept(make, text, monkeypatch):
    """The rows each row's value of the filter's expression keeps, and the rows the filter keeps."""
    df = make()
    values = outcome(make, text, "rows", monkeypatch)
    assert values[0] == "values", values
    want = [i for i, v in enumerate(values[1]) if v is True]
    return want, kept_rows(df, text)


@pytest.mark.parametrize("text", MIX_FILTERS)
@pytest.mark.parametrize("x, y, z", [("arrow-double", "arrow-int64", "float64"), ("Float64", "arrow-int64", "arrow-double"),
                                     ("float64", "arrow-uint8", "Float64"), ("arrow-float32", "Int64", "arrow-double"),
                                     ("arrow-double", "int64", "Float64")])
def test_filters_of_columns_of_different_storages_keep_each_rows_rows(text, x, y, z, monkeypatch):
    want, got = mixed_kept(mixed_frame(x, y, z), text, monkeypatch)
    assert got == want


# ---- frames as users load them ----------------------------------------------------------------------------------

# sales with a gap, integers with a gap, half-way decimals (372.05, 2.675, 1.115, 1234.565), a text with a gap
LOADED_CSV = ("price,qty,disc,name\n372.05,2,0.5,ab\n2.675,3,,cd\n1.115,,1.25,\n4.0,1,2.0,ef\n1234.565,5,0.25,gh\n")
LOADED_FORMULAS = {
    "col[price] * col[qty]": None, "col[price] * col[qty] + col[disc]": None, "col[price] / col[qty]": None,
    "IFNA(col[qty], col[price])": None, "IF(col[qty] > 2, col[price], col[disc])": None,
    "IF(col[qty] > 2, col[qty], -1)": None, "UPPER(col[name])": None, "col[qty] * 2 - 1": None,
    "ROUND(col[price], 1)": None, "ROUND(col[price], 2)": None, "ROUND(col[disc], 1)": None,
    "ROUND(col[price] * col[qty], 2)": None, "ROUND(MIN(col[price], 1e5), 2)": None,
}


def loaded_csv(path, **kwargs):
    return lambda: pd.read_csv(path, **kwargs)


def loaded_parquet(path, tmp):
    def make():
        target = os.path.join(tmp, "loaded.parquet")
        if not os.path.exists(target):
            pd.read_csv(path).to_parquet(target)
        return pd.read_parquet(target)
    return make


@pytest.fixture(scope="module")
def loaded_file(tmp_path_factory):
    folder = tmp_path_factory.mktemp("loaded")
    path = folder / "sales.csv"
    path.write_text(LOADED_CSV)
    return str(path), str(folder)


def loaders(path, folder):
    """name -> a function giving the pandas frame as a user loads it."""
    return {"read_csv": loaded_csv(path), "read_csv arrow": loaded_csv(path, dtype_backend="pyarrow"),
            "read_parquet": loaded_parquet(path, folder)}


def loaded_cells():
    return [pytest.param(f, marks=pytest.mark.xfail(strict=False, reason=why)) if why else f
            for f, why in LOADED_FORMULAS.items()]


@pytest.mark.parametrize("formula", loaded_cells())
def test_frames_as_users_load_them_give_each_rows_values(formula, loaded_file, monkeypatch):
    # (a gap of numpy's floats is a NaN, a number each row compares; of Arrow's a missing value: each load is
    # its own frame's reference)
    path, folder = loaded_file
    made = loaders(path, folder)
    want = {name: outcome(make, formula, "rows", monkeypatch) for name, make in made.items()}
    got = {name: outcome(make, formula, "pandas") for name, make in made.items()}
    assert {name: verdict(g, want[name]) for name, g in got.items()} == dict.fromkeys(got, "equal"), (want, got)
    assert all(w[0] == "values" for w in want.values()), want


def dask_loaded_values(path, formula):
    import dask.dataframe as dd
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula)
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            # Dask with its default configuration (its texts in Arrow's strings), two partitions
            ddf = dd.read_csv(path, blocksize=60)
            out = TableCraftC._step_run_formula(ddf, step)["y"].compute(scheduler="sync")
        return "values", [plain(v) for v in out.tolist()]
    except Exception as e:  # noqa: BLE001 - refused alike or not
        return "refused", type(e)


@pytest.mark.parametrize("formula", loaded_cells())
def test_dask_frames_as_users_load_them_give_each_rows_values(formula, loaded_file, monkeypatch):
    pytest.importorskip("dask.dataframe")
    path, folder = loaded_file
    want = outcome(loaders(path, folder)["read_csv"], formula, "rows", monkeypatch)
    assert verdict(dask_loaded_values(path, formula), want) == "equal", want


@pytest.mark.parametrize("formula", [f for f, why in LOADED_FORMULAS.items() if not why])
def test_spark_frames_read_from_csv_give_each_rows_values(formula, spark, loaded_file, monkeypatch):
    path, folder = loaded_file
    psdf = spark.read.csv(path, header=True, inferSchema=True).pandas_api()
    # the frame Spark holds, each row's reference (its integers with a gap as pandas' nullable ones)
    held_frame = psdf.to_pandas().astype({"qty": "Int64"})
    want = outcome(lambda: held_frame.copy(), formula, "rows", monkeypatch)
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        out = TableCraftC._step_run_formula(psdf, step)
        rows = out.spark.frame(index_col="_i").orderBy("_i").select("y").collect()
    assert verdict(("values", [spark_value(r[0]) for r in rows]), want) == "equal", (want, rows)


# ---- rows for the rest of the catalogue: functions of flags alone, of dates and times, without parameters ---------

FLAG_ROW_STORAGES = [n for n, (k, _) in STORAGES.items() if k == "bool"]


def rest_formula(row):
    """The call of a function of flags alone (the rows of numbers, texts and dates leave them out): col[x] for its
    first parameter, a constant for each other required one, a second condition where it takes several."""
    args = []
    for i, p in enumerate(row[6]):
        if i > 0 and not p[0].startswith("!"):
            continue
        kind = first_type(p)
        args.append("col[x]" if i == 0 or kind == first_type(row[6][0]) else CONSTANT[kind])
    if row[6][0][0].startswith("*"):
        args.append("True")  # a second condition
    return f"{row[1]}({', '.join(args)})"


def rest_rows():
    rows = {}
    for row in T.arr_fn:
        if row[1] in CATALOGUE or row[1] in DATE_ROWS or not row[6] or row[1] in UNREPEATABLE:
            continue
        rows[row[1]] = (rest_formula(row), FLAG_ROW_STORAGES)
    return rows


REST_ROWS = rest_rows()
# RANDBETWEEN of a value and itself is that value on every road
REST_ROWS["RANDBETWEEN"] = ("RANDBETWEEN(col[x], col[x])", ["int8", "int32", "uint16", "Int64", "arrow-int64"])
REST_CELLS = cells(REST_ROWS, 4)

# the functions without parameters: each gives one column of the frame's length on every road (four rows here);
# name -> (formula, the rule's values, or a test of each value for those that are no function of their arguments)
PARAMETERLESS = {
    "PI": ("PI()", [math.pi] * 4), "TRUE": ("TRUE()", [True] * 4), "FALSE": ("FALSE()", [False] * 4),
    "NA": ("NA()", [MISSING] * 4), "CREATE_INDICES": ("CREATE_INDICES()", [0, 1, 2, 3]),
    "RAND": ("RAND()", lambda v: isinstance(v, float) and 0 <= v < 1),
    "NOW": ("NOW()", lambda v: isinstance(v, (datetime.datetime, pd.Timestamp))),
    "TODAY": ("TODAY()", lambda v: isinstance(v, (datetime.datetime, datetime.date, pd.Timestamp))),
}
# beside a column: the column's own length, each row's value with the function's
PARAMETERLESS_BESIDE = {
    "col[x] + PI()": [1 + math.pi, 2 + math.pi, 3 + math.pi, 4 + math.pi],
    "col[x] + CREATE_INDICES()": [1, 3, 5, 7], "STR(CREATE_INDICES())": ["0", "1", "2", "3"],
    "IF(TRUE(), col[x], 0)": [1, 2, 3, 4], "IFNA(NA(), col[x])": [1, 2, 3, 4],
    # no condition at all: AND holds and OR does not, as each row's form gives them
    "AND()": [True] * 4, "OR()": [False] * 4, "IF(AND(), col[x], 0)": [1, 2, 3, 4], "IF(OR(), 0, col[x])": [1, 2, 3, 4],
}

# half-way decimals: ROUND rounds the value the float holds (372.05 is a little above the half, 2.675 and 1.115
# a little below it), as each row's form does
HALFWAY = lambda: pd.Series([372.05, 2.675, 1.115, 1234.565, -0.125, 0.5])  # noqa: E731
HALFWAY_FORMULAS = {"ROUND(col[x], 1)": [372.1, 2.7, 1.1, 1234.6, -0.1, 0.5],
                    "ROUND(col[x], 2)": [372.05, 2.67, 1.11, 1234.57, -0.12, 0.5],
                    "ROUND(col[x] * 1, 2)": [372.05, 2.67, 1.11, 1234.57, -0.12, 0.5]}


def matrix_cases():
    """Every cell the matrix walks, for a road to reuse: name -> list of (row name, formula, storage name, make),
    make() giving the column x (or the frame) of the cell; the reference of a cell is `reference(cell)`."""
    return {
        "catalogue": [(n, f, s, STORAGES[s][1]) for n, f, s in PANDAS_CELLS],
        "dates and times": [(n, f, s, date_make(s)) for n, f, s in DATE_CELLS],
        "flags alone": [(n, f, s, STORAGES[s][1]) for n, f, s in REST_CELLS],
        "storages mixed": [(f, f, f"{x} {y} {z}", mixed_frame(x, y, z)) for f, x, y, z in MIXED_CELLS],
        "instants mixed": [(f, f, "arrow beside numpy instants", ARROW_BESIDE_NUMPY_INSTANTS) for f in INSTANT_FORMULAS],
        "integers beside floats": [(f, f, "Int64 int64 float64", IFNA_PROMOTED) for f in IFNA_PROMOTIONS],
        "integer parameters": [(n, f, h, integer_parameter_frame(INTEGER_HOLDERS[h])) for n, f, h in INTEGER_CELLS],
        "half-way decimals": [(f, f, "float64", HALFWAY) for f in HALFWAY_FORMULAS],
        "without parameters": [(f, f, "int64", PARAMETERLESS_FRAME) for f, want in
                               [*PARAMETERLESS.values(), *PARAMETERLESS_BESIDE.items()] if not callable(want)],
    }


PARAMETERLESS_FRAME = lambda: pd.DataFrame({"x": [1, 2, 3, 4]})  # noqa: E731


def reference(cell, monkeypatch):
    """The rule's outcome of a cell of matrix_cases(): each row's values, its refusal alike; a function without
    parameters its column of the frame's length; a half-way decimal rounded as the float holds it."""
    _, formula, _, make = cell
    rule = {**{f: w for f, w in PARAMETERLESS.values()}, **PARAMETERLESS_BESIDE, **HALFWAY_FORMULAS}
    if formula in rule and not callable(rule[formula]):
        return "values", [plain(v) for v in rule[formula]]
    return outcome(make, formula, "rows", monkeypatch)


def test_every_catalogue_function_has_a_row_of_the_matrix():
    rows = set(CATALOGUE) | set(DATE_ROWS) | set(REST_ROWS) | set(PARAMETERLESS)
    names = {r[1] for r in T.arr_fn}
    assert names <= rows, sorted(names - rows)
    walked = ({n for n, _, _ in PANDAS_CELLS} | {n for n, _, _ in DATE_CELLS} | {n for n, _, _ in REST_CELLS}
              | set(PARAMETERLESS))
    assert names <= walked, sorted(names - walked)
    assert all(f"{name}()" in text for name, (text, _) in PARAMETERLESS.items())


@pytest.mark.parametrize("road", ["pandas", "dask"])
def test_functions_of_flags_alone_give_the_reference(road, monkeypatch, capsys):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    tally, recorded, differing = run_cells(road, REST_CELLS, monkeypatch)
    report(capsys, f"{road} flags alone", REST_CELLS, tally, recorded)
    assert not differing, differing


def parameterless_outcome(formula, road, monkeypatch):
    return outcome(PARAMETERLESS_FRAME, formula, road, monkeypatch)


def parameterless_cells():
    out = []
    for formula, want in [*PARAMETERLESS.values(), *PARAMETERLESS_BESIDE.items()]:
        for road in ("pandas", "rows", "dask"):
            out.append(pytest.param(formula, want, road, id=f"{formula}-{road}"))
    return out


@pytest.mark.parametrize("formula, want, road", parameterless_cells())
def test_functions_without_parameters_give_a_column_of_the_frames_length(formula, want, road, monkeypatch):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    got = parameterless_outcome(formula, road, monkeypatch)
    assert got[0] == "values", got
    if callable(want):
        assert len(got[1]) == 4 and all(want(v) for v in got[1]), got
    else:
        assert verdict(got, ("values", [plain(v) for v in want])) == "equal", got


NUMBERING = ["CREATE_INDICES()", "STR(CREATE_INDICES())", "CREATE_INDICES() * 2", "IF(CREATE_INDICES() > 1, 'b', 'a')",
             "RAND() * 0 + CREATE_INDICES()"]


@pytest.mark.parametrize("engine", ["pandas", "dask"])
@pytest.mark.parametrize("rows", [4, 0])
def test_instant_eval_of_a_formula_numbering_rows_gives_the_steps_column(rows, engine, monkeypatch):
    # without any row (-1): the column the step gives the frame; at a row: that row's value of it
    frame = pd.DataFrame({"x": range(10, 10 + rows)})
    if engine == "dask":
        dd = pytest.importorskip("dask.dataframe")
        given = dd.from_pandas(frame, npartitions=2)
    else:
        given = frame
    for formula in NUMBERING:
        step = outcome(lambda: frame, formula, "pandas")
        assert step[0] == "values", (formula, step)
        whole = TableCraftC.instant_eval(formula, given, -1)
        assert [plain(v) for v in pd.Series(whole).tolist()] == step[1], formula
        assert [plain(TableCraftC.instant_eval(formula, frame, r)) for r in range(rows)] == step[1], formula
    # a column read without any row: the name error for df (vectorised) or _trv_row (by rows)
    with pytest.raises(NameError, match="'df' is not defined" if engine == "pandas" else "'_trv_row' is not defined"):
        TableCraftC.instant_eval("col[x] + CREATE_INDICES()", given, -1)


@pytest.mark.parametrize("road", ["pandas", "dask", "rows"])
@pytest.mark.parametrize("formula", HALFWAY_FORMULAS)
def test_half_way_decimals_round_the_value_the_float_holds(formula, road, monkeypatch):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    got = outcome(HALFWAY, formula, road, monkeypatch)
    assert got == ("values", HALFWAY_FORMULAS[formula])


# ---- conditions: a text is no truth value, a missing condition is missing ------------------------------------------

TEXT_CONDITIONS = ["IF(col[m], col[v] * 0.9, col[v])", "NOT(col[m])", "AND(col[m], True)", "OR(False, col[m])",
                   "XOR(True, col[m])", "IF(col[v] > 1, IF(col[m], 1, 2), 3)"]
# texts of every storage, flags written as texts among them ('False' would be a true text)
CONDITION_TEXTS = {s: STORAGES[s][1] for s in TEXT_STORAGES if s not in ("object-mixed", "object-texts-decimal-nan")}
CONDITION_TEXTS["object-flags-as-texts"] = lambda: pd.Series(["True", None, "False", "True"], dtype=object)
CONDITION_TEXTS["object-texts-beside-flags"] = lambda: pd.Series([True, "no", False, None], dtype=object)


def condition_frame(make):
    m = make()
    return lambda: pd.DataFrame({"m": m, "v": [10.0, 20.0, 30.0, 40.0][:len(m)]})


def refused_naming_the_column(formula, make, road, monkeypatch):
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula)
    df = make()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(Exception, match=r"column 'm' of texts: a text is no truth value"):
            if road == "rows":
                monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
                TableCraftC._step_run_formula(df, step)
            elif road == "pandas":
                TableCraftC._step_run_formula(df, step)
            else:
                import dask.dataframe as dd
                # Dask with its default configuration: object columns become Arrow's texts
                out = TableCraftC._step_run_formula(dd.from_pandas(df, npartitions=2), step)
                out["y"].compute(scheduler="sync")


@pytest.mark.parametrize("road", ["rows", "pandas", "dask"])
@pytest.mark.parametrize("storage", CONDITION_TEXTS)
@pytest.mark.parametrize("formula", TEXT_CONDITIONS)
def test_a_text_column_as_a_condition_is_refused_naming_it(formula, storage, road, monkeypatch):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    refused_naming_the_column(formula, condition_frame(CONDITION_TEXTS[storage]), road, monkeypatch)


def test_flags_with_blanks_read_by_dask_are_refused_not_taken_as_true_texts(tmp_path):
    dd = pytest.importorskip("dask.dataframe")
    path = tmp_path / "members.csv"
    path.write_text("member,v\nTrue,10\n,20\nFalse,30\nTrue,40\n")
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION="IF(col[member], col[v] * 0.9, col[v])")
    with pytest.raises(TypeError, match="column 'member' of texts"):
        TableCraftC._step_run_formula(dd.read_csv(str(path)), step)["y"].compute(scheduler="sync")


def test_a_text_column_as_a_condition_is_refused_on_spark(spark):
    import pyspark.pandas as ps
    psdf = ps.from_pandas(pd.DataFrame({"m": ["True", "False", None], "v": [1.0, 2.0, 3.0]}))
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION="IF(col[m], 1, 2)")
    with pytest.raises(TypeError, match="column 'm' of texts"):
        TableCraftC._step_run_formula(psdf, step)


def test_a_condition_of_flags_or_numbers_is_no_text(monkeypatch):
    # flags held as objects beside a gap, and numbers, stay conditions
    df = lambda: pd.DataFrame({"m": pd.Series([True, None, False], dtype=object), "v": [1, 0, 2]})  # noqa: E731
    assert outcome(df, "IF(col[v], 1, 2)", "pandas") == ("values", [1, 2, 1])
    assert outcome(df, "IF(col[m], 1, 2)", "pandas") == ("values", [1, MISSING, 2])


# a text a function gives is no truth value either: refused naming the function, on every road; flags a function
# gives stay conditions
FUNCTION_TEXT_CONDITIONS = {"IF(UPPER(col[m]), 1, 2)": "IF is the text UPPER", "AND(TRIM(col[m]), True)": "AND is the text TRIM",
                            "NOT(LEFT(col[m], 1))": "NOT is the text LEFT", "OR(False, STR(col[v]))": "OR is the text STR",
                            "XOR(True, CONCAT(col[m], 'x'))": "XOR is the text CONCAT",
                            "IF(col[v] > 1, IF(T(col[m]), 1, 2), 3)": "IF is the text T",
                            # a function of any result type: by the kind of the value it gives when the step runs
                            "IF(IF(col[v] > 1, 'a', 'b'), 1, 2)": "IF is the text IF",
                            "IF(IFNA(col[m], 'x'), 1, 2)": "IF is the text IFNA",
                            "AND(True, IF(col[v] > 1, col[m], 'b'))": "AND is the text IF",
                            "NOT(IFNA(col[m], 1))": "NOT is the text IFNA"}
FUNCTION_FLAG_CONDITIONS = {"IF(ISTEXT(col[m]), 1, 2)": [1, 1, 1], "NOT(EXACT(col[m], 'ab'))": [False, True, True],
                            "AND(ISBLANK(col[m]), True)": [False, True, False], "IF(LEN(col[m]), 1, 2)": [1, 2, 1],
                            # flags and numbers a function of any result type gives stay conditions
                            "IF(IF(col[v] > 1, True, False), 1, 2)": [2, 1, 1], "IF(IF(col[v] > 2, 1, 0), 1, 2)": [2, 2, 1],
                            "NOT(IFNA(col[v], 0))": [False, False, False], "AND(True, IF(col[v] > 1, col[v], 0))": [False, True, True]}
FUNCTION_CONDITION_FRAME = lambda: pd.DataFrame({"m": ["ab", "", "c"], "v": [1.0, 2.0, 3.0]})  # noqa: E731


def road_outcome(make, formula, road, monkeypatch):
    """('values', each row's values) or ('refused', (type, text)) of a formula on a road, instant_eval's row by row."""
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula)
    try:
        if road == "instant":
            return "values", [TableCraftC.instant_eval(formula, make(), i) for i in range(len(make()))]
        if road == "rows":
            monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
        try:
            if road == "dask":
                import dask
                import dask.dataframe as dd
                with dask.config.set({"dataframe.convert-string": False}):
                    ddf = dd.from_pandas(make(), npartitions=2, sort=False)
                return "values", TableCraftC._step_run_formula(ddf, step)["y"].compute(scheduler="sync").tolist()
            return "values", TableCraftC._step_run_formula(make(), step)["y"].tolist()
        finally:
            monkeypatch.undo()
    except Exception as e:  # noqa: BLE001 - the refusal, as every road gives it
        return "refused", raised(e)


@pytest.mark.parametrize("road", ["rows", "pandas", "dask", "instant"])
def test_a_text_a_function_gives_as_a_condition_is_refused_naming_the_function(road, monkeypatch):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    for formula, named in FUNCTION_TEXT_CONDITIONS.items():
        got = road_outcome(FUNCTION_CONDITION_FRAME, formula, road, monkeypatch)
        assert got[0] == "refused" and got[1][0] is TypeError, (formula, got)
        assert f"The condition of {named} gives: a text is no truth value" in str(got[1]), (formula, got)
    for formula, want in FUNCTION_FLAG_CONDITIONS.items():
        got = road_outcome(FUNCTION_CONDITION_FRAME, formula, road, monkeypatch)
        assert got[0] == "values" and [plain(v) for v in got[1]] == want, (formula, got)


def test_a_text_a_function_gives_as_a_condition_is_refused_on_spark(spark):
    import pyspark.pandas as ps
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION="IF(UPPER(col[m]), 1, 2)")
    with pytest.raises(TypeError, match="The condition of IF is the text UPPER gives"):
        TableCraftC._step_run_formula(ps.from_pandas(FUNCTION_CONDITION_FRAME()), step)
    # a function of any result type: refused where its value is a text when the step runs (the batch's error,
    # at the action), a flag of it kept
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION="IF(IF(col[v] > 1, 'a', 'b'), 1, 2)")
    with pytest.raises(Exception, match="The condition of IF is the text IF gives"):
        TableCraftC._step_run_formula(ps.from_pandas(FUNCTION_CONDITION_FRAME()), step).to_pandas()
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION="IF(IF(col[v] > 1, True, False), 1, 2)")
    out = TableCraftC._step_run_formula(ps.from_pandas(FUNCTION_CONDITION_FRAME()), step)
    assert spark_values(out, "y") == [2, 1, 1]


# flags with a missing value in every storage; the rule's values: IF of a missing condition is missing, NOT, AND,
# OR and XOR as pandas' nullable flags (Kleene's logic)
GAPPED_FLAGS = {
    "object-none": lambda: pd.Series([True, None, False, True], dtype=object),
    "object-nan": lambda: pd.Series([True, float("nan"), False, True], dtype=object),
    "boolean": lambda: pd.Series([True, None, False, True], dtype="boolean"),
    "arrow-bool": lambda: pd.Series([True, None, False, True], dtype=pd.ArrowDtype(pa.bool_())),
    "category": lambda: pd.Series([True, None, False, True], dtype="category"),
    "float64": lambda: pd.Series([1.0, float("nan"), 0.0, 2.0]),
    "Int64": lambda: pd.Series([1, None, 0, 2], dtype="Int64"),
}
M = MISSING
GAPPED_CONDITIONS = {
    "IF(col[x], 'yes', 'no')": ["yes", M, "no", "yes"], "IF(col[x], 1, 2)": [1, M, 2, 1],
    "NOT(col[x])": [False, M, True, False], "AND(col[x], True)": [True, M, False, True],
    "AND(col[x], False)": [False, False, False, False], "OR(col[x], True)": [True, True, True, True],
    "OR(col[x], False)": [True, M, False, True], "XOR(col[x], True)": [False, M, True, False],
    "AND(True, col[x], col[x])": [True, M, False, True],
    # beside a number constant: its truth
    "AND(col[x], 1)": [True, M, False, True], "XOR(0, col[x])": [True, M, False, True],
    "OR(col[x], 0.0)": [True, M, False, True],
}


@pytest.mark.parametrize("road", ["rows", "pandas", "dask"])
@pytest.mark.parametrize("storage", GAPPED_FLAGS)
def test_a_missing_condition_is_missing_on_every_storage_and_road(storage, road, monkeypatch):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    got = {f: outcome(GAPPED_FLAGS[storage], f, road, monkeypatch) for f in GAPPED_CONDITIONS}
    assert got == {f: ("values", want) for f, want in GAPPED_CONDITIONS.items()}


# a missing flag beside a column of numbers: each number's truth (none missing) joins it
BESIDE_NUMBERS = {"XOR(col[x], col[n])": [True, M, True, True], "AND(col[n], col[x])": [False, M, False, False],
                  "OR(col[x], col[n])": [True, True, True, True], "IF(AND(col[x], col[n]), 1, 2)": [2, M, 2, 2]}


@pytest.mark.parametrize("numbers", [[0, 3, 1, 0], [0.0, 2.5, 1.0, -0.0]], ids=["int64", "float64"])
@pytest.mark.parametrize("road", ["rows", "pandas", "dask"])
@pytest.mark.parametrize("storage", ["object-none", "boolean", "float64", "Int64"])
def test_a_missing_condition_beside_a_column_of_numbers_is_missing(storage, road, numbers, monkeypatch):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    frame = lambda: pd.DataFrame({"x": GAPPED_FLAGS[storage](), "n": numbers})  # noqa: E731
    got = {f: outcome(frame, f, road, monkeypatch) for f in BESIDE_NUMBERS}
    assert got == {f: ("values", want) for f, want in BESIDE_NUMBERS.items()}


@pytest.mark.parametrize("storage", ["object-none", "boolean", "float64"])
def test_a_missing_condition_is_missing_on_spark_batches(storage, spark, monkeypatch):
    formulas = ["IF(col[x], 1, 2)", "NOT(col[x])", "AND(col[x], False)", "OR(col[x], False)"]
    got = {f: outcome(GAPPED_FLAGS[storage], f, "spark") for f in formulas}
    assert got == {f: ("values", GAPPED_CONDITIONS[f]) for f in formulas}


@pytest.mark.parametrize("storage", ["object-none", "object-nan", "boolean"])
def test_a_missing_flag_on_spark_is_pandas_missing_flag(storage, spark, monkeypatch):
    # Spark holds flags with a gap as its flags with a null: each batch reads them as pandas' nullable flags (as
    # it reads its integers with a gap), so the text of a missing flag is pandas' own, as STR gives it for a
    # missing nullable integer, never the host's 'None'
    got = {f: outcome(GAPPED_FLAGS[storage], f, "spark") for f in ["STR(col[x])", "STR(NOT(col[x]))", "IF(col[x], 1, 2)"]}
    assert got == {"STR(col[x])": ("values", ["True", "<NA>", "False", "True"]),
                   "STR(NOT(col[x]))": ("values", ["False", "<NA>", "True", "False"]),
                   "IF(col[x], 1, 2)": ("values", [1, MISSING, 2, 1])}
    assert outcome(lambda: pd.Series([1, None, 2], dtype="Int64"), "STR(col[x])", "spark") == ("values", ["1", "<NA>", "2"])
    assert kept_rows_spark(GAPPED_FLAGS[storage](), "col[x]") == [0, 3]


# ~ of flags with a gap: each row's integer (~True is -2), the missing flag missing, whatever storage holds them
INVERTED_GAPS = {"~col[x]": [-2, M, -1, -2], "~col[x] + 1": [-1, M, 0, -1], "~~col[x]": [1, M, 0, 1],
                 "IF(~col[x] == -2, 1, 0)": [1, M, 0, 1], "NOT(col[x])": [False, M, True, False]}


@pytest.mark.parametrize("road", ["rows", "pandas", "dask", "instant"])
@pytest.mark.parametrize("storage", ["object-none", "object-nan", "boolean", "arrow-bool"])
def test_invert_of_flags_with_a_gap_keeps_the_gap_missing(storage, road, monkeypatch):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    make = lambda: pd.DataFrame({"x": GAPPED_FLAGS[storage]()})  # noqa: E731
    got = {f: road_outcome(make, f, road, monkeypatch) for f in INVERTED_GAPS}
    got = {f: (kind, [plain(v) for v in values] if kind == "values" else values) for f, (kind, values) in got.items()}
    assert got == {f: ("values", want) for f, want in INVERTED_GAPS.items()}


@pytest.mark.parametrize("road", ["pandas", "dask", "instant"])
@pytest.mark.parametrize("formula", ["~IF(col[v] > 1, 2 ** 70, None)", "~IF(col[v] < 3, 2 ** 70, None)",
                                     "~IF(col[v] == 2, -2 ** 64, None)", "~IF(col[v] > 1, 2 ** 70, 0)"])
def test_invert_of_a_functions_integers_beyond_int64_is_refused_beside_a_gap_too(formula, road, monkeypatch):
    # the vectorised roads' integers never leave int64, whatever partition or row holds the function's gap
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    make = lambda: pd.DataFrame({"v": [1.0, 2.0, 3.0]})  # noqa: E731
    assert road_outcome(make, formula, road, monkeypatch) == (
        "refused", (OverflowError, "The ~ result does not fit in a 64-bit integer"))


def test_invert_of_flags_with_a_gap_on_spark_batches(spark):
    assert outcome(GAPPED_FLAGS["object-none"], "~col[x]", "spark") == ("values", INVERTED_GAPS["~col[x]"])


def kept_rows_spark(values, text):
    import pyspark.pandas as ps
    psdf = ps.from_pandas(pd.DataFrame({"x": values, "k": range(len(values))}))
    out = TableCraftC._step_run_filter(psdf, make_step("RUN_FILTER", FILTER_EXPRESSION=text))
    return sorted(r[0] for r in out.spark.frame().select("k").collect())


# a filter whose value (or an operand of `and`, `or`, `not`) is a column and no comparison: each row's truth value
# as the formula's condition takes it (flags as they are, numbers by their truth, a missing value missing, so
# its row is not kept), never pandas' selection of rows by the column's values as labels; a text is refused
FILTER_TRUTHS = {"col[x]": "IF(col[x], 1, 0)", "not col[x]": "IF(NOT(col[x]), 1, 0)",
                 "col[k] > 0 and col[x]": "IF(AND(col[k] > 0, col[x]), 1, 0)",
                 "col[x] or col[k] > 2": "IF(OR(col[x], col[k] > 2), 1, 0)"}
FILTER_TRUTH_STORAGES = {**GAPPED_FLAGS, "int64": lambda: pd.Series([1, 0, 2, -1]),
                         "int64 of labels": lambda: pd.Series([0, 1, 1, 2]), "bool": lambda: pd.Series([True, False, True, False])}


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("storage", FILTER_TRUTH_STORAGES)
def test_a_filters_column_as_a_condition_keeps_the_rows_each_rows_truth_keeps(storage, road, monkeypatch):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    make = lambda: pd.DataFrame({"x": FILTER_TRUTH_STORAGES[storage](), "k": [1, 2, 3, 4]})  # noqa: E731
    got, want = {}, {}
    for text, formula in FILTER_TRUTHS.items():
        values = outcome(make, formula, "rows", monkeypatch)
        assert values[0] == "values", (formula, values)
        want[text] = [i for i, v in enumerate(values[1]) if v == 1]
        got[text] = kept_rows(make(), text) if road == "pandas" else dask_kept(make(), text, 2)
    assert got == want


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("storage", CONDITION_TEXTS)
@pytest.mark.parametrize("text", ["col[m]", "col[v] > 0 and col[m]", "not col[m]", "col[m] or col[v] > 20"])
def test_a_text_column_as_a_filters_condition_is_refused_naming_it(text, storage, road):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    df = condition_frame(CONDITION_TEXTS[storage])()
    with pytest.raises(TypeError, match=r"column 'm' of texts: a text is no truth value"):
        kept_rows(df, text) if road == "pandas" else dask_kept(df, text, 2)


def test_a_filters_column_as_a_condition_on_spark_batches(spark):
    assert kept_rows_spark(pd.Series([1, 0, 2, 0]), "col[x]") == [0, 2]
    assert kept_rows_spark(pd.Series([1.0, float("nan"), 0.0, 2.0]), "col[k] >= 0 and col[x]") == [0, 3]
    with pytest.raises(Exception, match="column 'x' of texts"):
        kept_rows_spark(pd.Series(["True", "False", None, "x"]), "col[k] >= 0 and col[x]")


# a filter of constants alone: one truth for the whole frame, read as any filter's value is (a number by its truth,
# a missing value keeps no row): every row kept or none, the frame's columns and their kinds kept either way
CONSTANT_FILTERS = {"1 < 2": True, "1 > 2": False, "True": True, "False": False, "(1 < 2) and (2 < 3)": True,
                    "2 ** 2 == 4": True, "0": False, "3": True, "None": False, "'a' == 'a'": True,
                    # the filter's own connectives: `not` and `~` of a flag its negation, a missing value as pandas'
                    # nullable flags take it
                    "not True": False, "not (2 > 1)": False, "not 3 > 2": False, "not 1": False, "not 0": True,
                    "~True": False, "~False": True, "not not 1": True, "not None": False, "None or True": True,
                    "True and None": False, "None and False": False, "not 1 in [1, 2]": False}
CONSTANT_FILTER_FRAME = lambda: pd.DataFrame({"a": [1, 2, 3], "f": [0.5, None, 2.0],  # noqa: E731
                                              "s": pd.Series(["x", None, "z"], dtype="string"),
                                              # (named as pandas-on-Spark names its rows' order)
                                              "__natural_order__": [7, 8, 9]}, index=[5, 3, 9])


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("text, keeps", CONSTANT_FILTERS.items())
def test_a_filter_of_constants_alone_keeps_every_row_or_none(text, keeps, road):
    df = CONSTANT_FILTER_FRAME()
    if road == "dask":
        dd = pytest.importorskip("dask.dataframe")
        ddf = dd.from_pandas(df, npartitions=2, sort=False)
        df = ddf.compute(scheduler="sync")  # (the frame as Dask holds it)
        out = TableCraftC._step_run_filter(ddf, make_step("RUN_FILTER", FILTER_EXPRESSION=text)).compute(scheduler="sync")
    else:
        out = TableCraftC._step_run_filter(df, make_step("RUN_FILTER", FILTER_EXPRESSION=text))
    pd.testing.assert_frame_equal(out, df if keeps else df.iloc[:0])


def test_a_filter_of_constants_alone_keeps_every_row_or_none_on_spark(spark):
    import pyspark.pandas as ps
    df = CONSTANT_FILTER_FRAME().astype({"s": object})
    for text, keeps in CONSTANT_FILTERS.items():
        out = TableCraftC._step_run_filter(ps.from_pandas(df), make_step("RUN_FILTER", FILTER_EXPRESSION=text))
        assert isinstance(out, ps.DataFrame) and list(out.dtypes.astype(str)) == ["int64", "float64", "object", "int64"]
        assert sorted(out.to_pandas().index.tolist()) == (sorted(df.index) if keeps else []), text


# `not` of constants beside a column: the negation of their truth (never the query's ~True, -2, a true value), on
# pandas, Dask's partitions and Spark
NEGATED_CONSTANTS = {"col[a] > 1 or not (2 > 1)": [3, 9], "not (2 > 1) or col[a] > 1": [3, 9],
                     "col[a] > 1 or not 1": [3, 9], "col[a] > 1 or not (2 < 1)": [3, 5, 9],
                     "col[a] > 1 and not (2 > 1)": [], "col[a] > 1 or ~(2 > 1)": [3, 9], "col[a] > 1 or not 0": [3, 5, 9]}


@pytest.mark.parametrize("road", ["pandas", "dask", "spark"])
def test_not_of_constants_beside_a_column_is_their_negation(road, request):
    df = CONSTANT_FILTER_FRAME()
    for text, want in NEGATED_CONSTANTS.items():
        step = make_step("RUN_FILTER", FILTER_EXPRESSION=text)
        if road == "dask":
            dd = pytest.importorskip("dask.dataframe")
            out = TableCraftC._step_run_filter(dd.from_pandas(df, npartitions=2, sort=False), step).compute(scheduler="sync")
        elif road == "spark":
            request.getfixturevalue("spark")
            import pyspark.pandas as ps
            out = TableCraftC._step_run_filter(ps.from_pandas(df.astype({"s": object})), step).to_pandas()
        else:
            out = TableCraftC._step_run_filter(df, step)
        assert sorted(out.index.tolist()) == want, text


# Arrow's instants beside numpy's, a gap in each: each row's difference and comparison (pandas' own operator of
# the two refuses the difference: Arrow's cast of numpy's NaT overflows); zoned ones and durations alike
ARROW_BESIDE_NUMPY_INSTANTS = lambda: pd.DataFrame({  # noqa: E731
    "ts": pd.Series(pd.to_datetime(["2020-01-01", "2021-06-01", None, "2022-01-01"])).astype(pd.ArrowDtype(pa.timestamp("us"))),
    "dt": pd.to_datetime(["2020-01-02", "2021-06-01", "2021-01-01", None]),
    "tz": pd.Series(pd.to_datetime(["2020-01-01", None, "2021-01-01", "2022-01-01"], utc=True)).astype(
        pd.ArrowDtype(pa.timestamp("ms", "UTC"))),
    "nz": pd.to_datetime(["2020-01-02", "2021-06-01", None, "2021-12-31"], utc=True),
    "du": pd.Series(pd.to_timedelta(["1D", None, "2h", "-3s"])).astype(pd.ArrowDtype(pa.duration("s"))),
    "nd": pd.to_timedelta(["1h", "2D", None, "1s"])})


INSTANT_FORMULAS = ["col[ts] - col[dt]", "col[dt] - col[ts]", "col[ts] > col[dt]", "IF(col[ts] > col[dt], 1, 0)",
                    "col[tz] - col[nz]", "col[nz] >= col[tz]", "col[du] + col[nd]", "col[dt] - col[du]",
                    "col[ts] + col[nd]", "col[ts] - col[dt] + col[du]",
                    # a missing Arrow duration beside numpy's instants and durations: that row missing
                    "col[du] + col[dt]", "col[dt] + col[du]", "col[du] / col[nd]", "col[nd] // col[du]"]


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("formula", INSTANT_FORMULAS)
def test_arrow_instants_beside_numpy_instants_give_each_rows_values(formula, road, monkeypatch):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    want = outcome(ARROW_BESIDE_NUMPY_INSTANTS, formula, "rows", monkeypatch)
    assert want[0] == "values" and verdict(outcome(ARROW_BESIDE_NUMPY_INSTANTS, formula, road), want) == "equal", want


# Arrow's storages the matrix's rows do not hold, beside numpy's and pandas' nullable ones: unsigned integers
# beyond 2 ** 63 whose sums fit int64, decimals, integers in a dictionary; each row's values
ARROW_BESIDE = lambda: pd.DataFrame({  # noqa: E731
    "u": pd.Series([2 ** 63, 2 ** 63 + 5, None, 2 ** 64 - 1], dtype=pd.ArrowDtype(pa.uint64())),
    "i": pd.Series([-1, -10, 3, -(2 ** 63)], dtype="int64"),
    "d": pd.Series(pd.array([Decimal("1.10"), Decimal("2.25"), None, Decimal("-3.5")], dtype=pd.ArrowDtype(pa.decimal128(10, 2)))),
    "n": pd.Series([1, 2, None, 4], dtype="Int64"),
    "e": pd.Series(pd.array(pa.array([1, 2, None, 2]).dictionary_encode(), dtype=pd.ArrowDtype(pa.dictionary(pa.int32(), pa.int64())))),
    "f": [1.5, 2.0, 3.0, 4.0]})


@pytest.mark.parametrize("road", ["pandas", "dask"])
@pytest.mark.parametrize("formula", ["col[u] + col[i]", "col[i] + col[u]", "col[u] > col[i]",
                                     "IF(col[u] > 2 ** 63, col[u], col[i])", "col[d] + col[n]", "col[d] > col[f]",
                                     "col[e] + col[i]", "col[e] * col[f]", "IF(col[e] > 1, col[e], col[n])"])
def test_arrow_storages_beside_others_give_each_rows_values(formula, road, monkeypatch):
    want = outcome(ARROW_BESIDE, formula, "rows", monkeypatch)
    assert want[0] == "values" and verdict(outcome(ARROW_BESIDE, formula, road), want) == "equal", want


# ---- text constants: a reference or a call written inside quotes is text ------------------------------------------

QUOTED_FRAME = lambda: pd.DataFrame({"b": ["x", "y", "z"], "k": [0, 1, 2]})  # noqa: E731
QUOTED = {
    "CONCAT('col[b]', col[b])": ["col[b]x", "col[b]y", "col[b]z"],
    'CONCAT("col[b]", col[b])': ["col[b]x", "col[b]y", "col[b]z"],
    "CONCAT('it\\'s col[b]', col[b])": ["it's col[b]x", "it's col[b]y", "it's col[b]z"],
    "col[b] + \"'col[k]\" + '''LEFT(col[b], 1)'''": ["x'col[k]LEFT(col[b], 1)", "y'col[k]LEFT(col[b], 1)",
                                                       "z'col[k]LEFT(col[b], 1)"],
    "CONCAT('col[b', col[b])": ["col[bx", "col[by", "col[bz"],
}


@pytest.mark.parametrize("road", ["pandas", "rows", "dask", "instant"])
@pytest.mark.parametrize("formula", QUOTED)
def test_a_reference_inside_a_text_constant_is_text(formula, road, monkeypatch):
    if road == "instant":
        got = ("values", [TableCraftC.instant_eval(formula, QUOTED_FRAME(), i) for i in range(3)])
    else:
        got = outcome(QUOTED_FRAME, formula, road, monkeypatch)
    assert got == ("values", QUOTED[formula])


def test_a_reference_inside_a_text_constant_is_text_on_spark(spark):
    import pyspark.pandas as ps
    formula = "CONCAT('col[b]', col[b])"
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula)
    out = TableCraftC._step_run_formula(ps.from_pandas(QUOTED_FRAME()), step)
    assert [r[0] for r in out.spark.frame(index_col="_i").orderBy("_i").select("y").collect()] == QUOTED[formula]


@pytest.mark.parametrize("text, kept", [("col[b] == 'col[b]'", []), ("col[b] != 'col[b]'", [0, 1, 2]),
                                        ("(col[b] + 'col[k]') == 'ycol[k]'", [1]), ('col[b] + "]" == "x]"', [0])])
def test_a_reference_inside_a_filters_text_constant_is_text(text, kept):
    df = QUOTED_FRAME()
    assert kept_rows(df, text) == kept
    assert dask_kept(df, text, 2) == kept


# ---- columns of several levels: col[name] reads the one column of that first-level name, on every road ---------

LEVELLED = {
    "aggregated": lambda: pd.DataFrame([[1, 2.5, "ab"], [3, 4.0, None]],
                                       columns=pd.MultiIndex.from_tuples([("b", "sum"), ("c", "mean"), ("s", "first")])),
    "blank second level": lambda: pd.DataFrame([[1, 2.5, "ab"], [3, 4.0, None]],
                                               columns=pd.MultiIndex.from_tuples([("b", ""), ("c", ""), ("s", "")])),
}
LEVELLED_FORMULAS = {"col[b]": [1, 3], "col[b] * col[c]": [2.5, 12.0], "STR(col[b])": ["1", "3"],
                     "CONCAT(col[s], col[b])": ["ab1", "None3"], "RAND() * 0 + col[b]": [1, 3],
                     "IF(col[c] > 3, col[b], 0)": [0, 3]}


@pytest.mark.parametrize("road", ["pandas", "rows", "dask", "instant"])
@pytest.mark.parametrize("shape", LEVELLED)
def test_a_frame_of_several_column_levels_reads_each_named_column_on_every_road(shape, road, monkeypatch):
    if road == "dask":
        pytest.importorskip("dask.dataframe")
    got = {f: road_outcome(LEVELLED[shape], f, road, monkeypatch) for f in LEVELLED_FORMULAS}
    got = {f: (kind, [plain(v) for v in values] if kind == "values" else values) for f, (kind, values) in got.items()}
    assert got == {f: ("values", want) for f, want in LEVELLED_FORMULAS.items()}


# first levels that are no texts (years a concat keyed the frame by, beside a text): the step's whole frame alike on
# pandas and Dask, the new column beside the columns the frame had, and the names of texts read as on pandas
OTHER_FIRST_LEVELS = {
    "years": lambda: pd.DataFrame([[1, 2.5], [3, 4.0]], columns=pd.MultiIndex.from_tuples([(2020, "q"), (2021, "q")])),
    "a year beside a text": lambda: pd.DataFrame([[1, 2.5], [3, 4.0]],
                                                 columns=pd.MultiIndex.from_tuples([("b", "sum"), (2021, "q")])),
}


@pytest.mark.parametrize("formula", ["1 + 1", "RAND() * 0 + 2", "CREATE_INDICES()", "col[b] + 1", "col[2021] + 1"])
@pytest.mark.parametrize("shape", OTHER_FIRST_LEVELS)
def test_a_frame_whose_first_level_holds_no_texts_gives_pandas_frame_on_dask(shape, formula):
    dd = pytest.importorskip("dask.dataframe")
    import dask
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula)

    def whole(run):
        try:
            out = run()
            return "values", list(out.columns), [[plain(v) for v in row] for row in out.to_numpy().tolist()]
        except Exception as e:  # noqa: BLE001 - the refusal, as pandas gives it
            return "refused", type(e)

    want = whole(lambda: TableCraftC._step_run_formula(OTHER_FIRST_LEVELS[shape](), step))
    with dask.config.set({"dataframe.convert-string": False}):
        ddf = dd.from_pandas(OTHER_FIRST_LEVELS[shape](), npartitions=2, sort=False)
    assert whole(lambda: TableCraftC._step_run_formula(ddf, step).compute(scheduler="sync")) == want
    # a formula of constants, or reading the text name the frame has, gives its values (a formula names a column
    # by its text: a number names none, as of a frame of one level)
    assert (want[0] == "values") is (formula != "col[2021] + 1" and (shape, formula) != ("years", "col[b] + 1")), want
