"""The translated road of Spark's formula and filter steps: the one-meaning matrix's cells run as Spark's own
column expressions (every construct the translation knows, whatever its table says), each compared with the
reference meaning; the table of functions and operators x Spark storages the steps translate is what these
cells find, and nothing else.

The suite runs the cells on a few storages of each kind; TRV_MEANING_MATRIX=full runs every storage and
recomputes the whole table:

    TRV_MEANING_MATRIX=full python3 -m pytest -q -n 0 tests/dataprep/tablecraft/test_tablecraft_spark_translated.py
"""
from __future__ import annotations

import ast
import re
import warnings

import numpy as np
import pandas as pd
import pytest

import test_tablecraft_one_meaning as meaning
from tablecraft_support import make_step, spark_translation_road
from tarvenacore.tablecraft import TableCraftC

T = meaning.T
FULL = meaning.FULL

# The constructs the translation knows (any other runs on batches whatever the table says): what the cells
# below run on the translated road.
KNOWN = {"Add", "Sub", "Mult", "Div", "USub", "Eq", "NotEq", "Lt", "LtE", "Gt", "GtE", "IF", "AND", "OR", "NOT",
         "ISBLANK", "IFNA"}
FILTER_KNOWN = {"filter Eq", "filter NotEq", "filter Lt", "filter LtE", "filter Gt", "filter GtE", "filter And",
                "filter Or", "filter Not", "filter isnull", "filter notnull", "filter chain"}

# the comparisons the matrix's operators leave out, and pieces of two columns and of float constants
EXTRA_OPERATORS = {"!=": "col[x] != 0", "<=": "col[x] <= 1", ">": "col[x] > 1", ">=": "col[x] >= 0",
                   "+ col": "col[x] + col[x]", "* float": "col[x] * 2.5", "- col": "col[x] - col[x]",
                   "+ float": "col[x] + 0.5", "float -": "0.5 - col[x]"}
# filters of operators inside comparisons: each must give the reference on the translated road, but they are
# no cell of one construct on column x's storage (the comparison meets the operator's result)
COMPOSITE = ["col[x] * 3 > 1", "col[x] + 1 > 0", "col[x] - 1 < 0", "-col[x] < 0", "col[x] / 3 > 0", "col[x] / 0 > 0",
             "col[x] * 2.5 >= col[x]"]
FLAG_FUNCTIONS = {"AND": "AND(col[x], True)", "OR": "OR(col[x], False)", "NOT": "NOT(col[x])"}
FILTERS = ["col[x] == 0", "col[x] != 0", "col[x] < 1", "col[x] <= 1", "col[x] > 1", "col[x] >= 0",
           "not col[x] > 0", "col[x] > 0 and col[x] < 5", "col[x] < 0 or col[x] != 1", "(col[x] > 0) & (col[x] != 5)",
           "(col[x] < 1) | (col[x] > 5)", "col[x] == BLANK", "col[x] != BLANK", *COMPOSITE,
           # chains: their links joined as the batches join them
           "1 < col[x] < 5", "-1 <= col[x] != 1", "col[x] == col[x] == col[x]", "0 > col[x] >= -5",
           "not 0 < col[x] <= 1", "2.5 > col[x] > 0.5"]
# the pandas storages the suite's slice runs (every Spark storage the translation reads is among them)
SLICE = {"int64", "Int64", "object-int", "float64", "float32", "object-float-none", "boolean", "boolean-gap",
         "arrow-bool-gap", "object-text", "category-missing", "category-int"}


def construct(formula, filtering=False):
    """The function or operator a cell's formula tests: its outermost call or operator."""
    text = TableCraftC._convert_filter_to_query(formula, None) if filtering else formula
    node = ast.parse(text.replace("`", ""), mode="eval").body
    if isinstance(node, ast.Call):
        name = node.func.attr if isinstance(node.func, ast.Attribute) else node.func.id
        return f"filter {name}" if filtering else name
    if filtering and isinstance(node, ast.Compare) and len(node.ops) > 1:
        return "filter chain"
    op = node.ops[0] if isinstance(node, ast.Compare) else node.op
    name = {"BitAnd": "And", "BitOr": "Or"}.get(type(op).__name__, type(op).__name__)
    if filtering and (isinstance(node, (ast.Compare, ast.BoolOp)) or name in ("Not", "And", "Or")):
        return f"filter {name}"
    return name


def formula_cells():
    rows = {name: row for name, row in meaning.CATALOGUE.items() if name in KNOWN}
    rows.update((k, (v, meaning.OPERATOR_STORAGES)) for k, v in {**meaning.OPERATORS, **EXTRA_OPERATORS}.items())
    rows.update((k, (v, meaning.TEXT_STORAGES)) for k, v in meaning.TEXT_OPERATORS.items()
                if construct(v) in KNOWN)
    # the functions of flags alone, which the matrix's rows of numbers and texts leave out
    flags = [n for n, (k, _) in meaning.STORAGES.items() if k in ("bool", "missing", "mixed")]
    rows.update((k, (v, flags)) for k, v in FLAG_FUNCTIONS.items())
    out = []
    for name, (formula, storages) in rows.items():
        if construct(formula) in KNOWN:
            out.extend((formula, s, meaning.STORAGES[s][1]) for s in storages if FULL or s in SLICE)
    return out


def translated(sdf, column):
    """Whether the column is Spark's own expression (no Python worker in its plan)."""
    # (the plan as analysed: the optimiser would work out a small frame's values, refusals included)
    # (a Python function of any name is a PythonUDF node of the plan; a frame mapped in pandas a MapInPandas one)
    plan = sdf.spark.frame().select(column)._jdf.queryExecution().analyzed().toJSON()
    return "PythonUDF" not in plan and "InPandas" not in plan


def frame_of(make):
    made = make()
    return made if isinstance(made, pd.DataFrame) else pd.DataFrame({"x": made})


def storage_of(psdf, formula):
    """The Spark storage a cell is named by: that of the columns its formula reads, two different ones by both in
    the order of their names ("double:long")."""
    return ":".join(sorted({psdf[n].spark.data_type.typeName() for n in re.findall(r"col\[(\w+)\]", formula)}))


def on_translated_road(make, formula, filtering=False, values=True):
    """(the Spark storage of the cell or None where Spark does not hold its columns, whether the step was
    translated, the outcome as the matrix reads it). Without `values`, a cell known to be held is only built, and
    its outcome not read (no Spark job)."""
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore")
        df = frame_of(make)
        psdf = meaning.spark_held(df)
        if psdf is None:
            return None, False, ("not held", None)
        if len(df.columns) > 1 and values and not meaning.round_trips_on_spark(df, psdf):
            return None, False, ("not held", None)
        storage = storage_of(psdf, formula)
        try:
            if filtering:
                got = TableCraftC._step_run_filter(psdf, make_step("RUN_FILTER", FILTER_EXPRESSION=formula))
                road = translated(got, "x")
                return storage, road, ("rows", sorted(got.to_pandas().index.tolist())) if values else None
            step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula)
            got = TableCraftC._step_run_formula(psdf, step)
            road = translated(got, "y")
        except Exception as e:  # noqa: BLE001 - refused before running: the size analysis, alike on both roads
            return storage, False, ("refused", type(e))
        if not values:
            return storage, road, None
        try:
            rows = got.spark.frame(index_col="_i").orderBy("_i").select("y").collect()
            return storage, road, ("values", [meaning.spark_value(r[0]) for r in rows])
        except Exception as e:  # noqa: BLE001 - refused while running
            return storage, road, ("refused", type(e))


def reference(make, formula, filtering=False, monkeypatch=None):
    if filtering:
        return meaning.filter_outcome(lambda: frame_of(make), formula)
    road = "pandas" if TableCraftC._all_f_has_fast(formula) else "rows"
    return meaning.outcome(make, formula, road, monkeypatch)


def alike(got, want, filtering):
    if filtering:
        return got == want or (got[0] == want[0] == "refused")
    v = meaning.verdict(got, want)
    if v == "differs" and got[0] == want[0] == "refused":
        return True
    return v in ("equal", "refused alike", "exact or refused", "not held")


@pytest.fixture
def everything():
    with spark_translation_road("everything"):
        yield


def found_table(cells, filtering, monkeypatch):
    """(construct -> Spark storages on which every cell met was translated and gave the reference, construct ->
    Spark storages met, the differing cells). A cell is (formula, storage name, make): its formula over the
    columns `make` gives."""
    met, bad, differing = {}, {}, []
    ran = []
    for formula, storage_name, make in cells:
        storage, road, got = on_translated_road(make, formula, filtering)
        if storage is None or not road:
            continue
        key = construct(formula, filtering)
        ok = alike(got, reference(make, formula, filtering, monkeypatch), filtering)
        if formula in COMPOSITE or composite(formula, filtering):
            assert ok, (formula, storage_name, got)
            continue
        met.setdefault(key, set()).add(storage)
        ran.append((key, storage, make, formula))
        if not ok:
            bad.setdefault(key, set()).add(storage)
            differing.append((formula, storage_name, storage, got))
    # the steps' own road takes the table: a cell it claims runs translated there too
    table = TableCraftC._spark_translated_table()
    with spark_translation_road("table", back="everything"):
        for key, storage, make, formula in ran:
            if storage in table.get(key, ()):
                assert on_translated_road(make, formula, filtering, values=False)[1], (formula, storage)
    return {k: v - bad.get(k, set()) for k, v in met.items()}, met, differing


def filter_cells():
    storages = [s for s in meaning.OPERATOR_STORAGES if FULL or s in SLICE] + (
        [s for s in ("boolean", "boolean-gap", "arrow-bool-gap") if FULL or s in SLICE])
    return [(text, s, meaning.STORAGES[s][1]) for text in FILTERS for s in storages]


def composite(formula, filtering=False):
    """Whether the construct a formula tests meets another's result (col[x] * col[y] + col[z]): it must give the
    reference where translated, but it is no cell of the construct on its columns' storages."""
    text = TableCraftC._convert_filter_to_query(formula, None) if filtering else formula
    node = ast.parse(text.replace("`", ""), mode="eval").body
    if isinstance(node, ast.Compare):
        operands = [node.left, *node.comparators]
    elif isinstance(node, ast.BinOp):
        operands = [node.left, node.right]
    else:
        return False
    plain = (ast.Name, ast.Subscript, ast.Constant)
    return not all(isinstance(o, plain) or isinstance(o, ast.UnaryOp) and isinstance(o.operand, ast.Constant)
                   for o in operands)


# Two columns of different storages in one formula or filter: floats beside integers of every storage (the
# matrix's mixed cells) and integers beside integers and floats at their edges (near 2**63 and 2**53, NaN, a gap)
PAIR_FORMULAS = ["col[x] + col[y]", "col[y] - col[x]", "col[x] * col[y]", "col[x] < col[y]", "col[x] == col[y]",
                 "col[y] != col[x]", "col[x] >= col[y]", "col[y] > col[x]", "col[x] <= col[y]"]
PAIR_FILTERS = [*(f for f in PAIR_FORMULAS if re.search("[<>=]", f)), "-1 <= col[x] < col[y]",
                "0 <= col[k] < col[x]", "not col[x] < col[y]", "col[y] == col[x] == col[y]"]
# (Spark holds no unsigned integers)
PAIR_INTEGERS = [s for s in meaning.PAIR_STORAGES if "uint" not in s.lower()]
PAIR_SIDES = [(x, y) for x in PAIR_INTEGERS for y in [*PAIR_INTEGERS, *meaning.FLOAT_STORAGES]]
MIX_INTEGERS = [s for s in meaning.MIX_INTEGERS if "uint" not in s]


def int32_frame(x):
    """32-bit integers at their edges (Spark's own integers, as a CSV of small numbers gives them) as column y,
    floats beside them as column x."""
    def make():
        (tx, vx), vy = meaning.FLOAT_STORAGES[x], meaning.STORAGES["int32"][1]()
        return pd.DataFrame({"x": pd.Series(vx, dtype=tx), "y": vy, "k": pd.Series([3, 0, 1, 70], dtype="int32")})
    return make


def pair_cells(filtering):
    out = []
    for k, (x, y) in enumerate(PAIR_SIDES):
        texts = PAIR_FILTERS if filtering else PAIR_FORMULAS
        # (the suite's slice: a third of the cells, every one beside float64)
        out.extend((t, f"{x} {y}", meaning.pair_frame(x, y)) for i, t in enumerate(texts)
                   if FULL or (i + k) % 3 == 0 or y == "float64")
    for k, x in enumerate(meaning.FLOAT_STORAGES):
        texts = PAIR_FILTERS if filtering else PAIR_FORMULAS
        out.extend((t, f"{x} int32", int32_frame(x)) for i, t in enumerate(texts)
                   if FULL or (i + k) % 3 == 0 or x == "float64")
    mixed = meaning.MIX_FILTERS if filtering else [f for f in meaning.MIX_FORMULAS.values() if construct(f) in KNOWN]
    for k, (x, y) in enumerate((x, y) for x in meaning.MIX_FLOATS for y in MIX_INTEGERS):
        z = list(meaning.MIX_FLOATS)[(k + 1) % len(meaning.MIX_FLOATS)]
        out.extend((t, f"{x} {y} {z}", meaning.mixed_frame(x, y, z)) for i, t in enumerate(mixed)
                   if FULL or (i + k) % 2 == 0)
    return out


def compare_with_table(found, met, known, pairs=False):
    """Every storage the table claims for a construct gave the reference in each cell met, and every storage it
    claims has a cell (the full run: the table is exactly what the cells found). Storages of two columns are
    walked by the pair cells alone; their cells of two columns Spark holds in one storage count for it too."""
    table = TableCraftC._spark_translated_table()
    for name in known:
        claimed = set(table.get(name, ()))
        assert claimed & met.get(name, set()) <= found.get(name, set()), (name, claimed, found.get(name))
        walked = {s for s in claimed if (":" in s) == pairs}
        assert walked <= met.get(name, set()), (name, "claimed without a cell", walked - met.get(name, set()))
        if FULL:
            assert walked == {s for s in found.get(name, set()) if (":" in s) == pairs}, (name, claimed, found.get(name))


def cells_by_construct(cells, filtering, known):
    """construct -> its cells, for every construct the translation knows (one without a cell too) and every
    construct a cell tests: each construct's cells and its row of the table are checked apart from the others'."""
    by = {name: [] for name in known}
    for cell in cells:
        by.setdefault(construct(cell[0], filtering), []).append(cell)
    return by


FORMULA_CELLS = cells_by_construct(formula_cells(), False, KNOWN)
FILTER_CELLS = cells_by_construct(filter_cells(), True, FILTER_KNOWN)


@pytest.mark.parametrize("name", sorted(FORMULA_CELLS))
def test_formula_cells_on_the_translated_road(spark, everything, monkeypatch, capsys, name):
    found, met, differing = found_table(FORMULA_CELLS[name], False, monkeypatch)
    with capsys.disabled():
        print(f"\ntranslated formulas: {dict(sorted(found.items()))}; differing {differing}")
    compare_with_table(found, met, {name})


@pytest.mark.parametrize("name", sorted(FILTER_CELLS))
def test_filter_cells_on_the_translated_road(spark, everything, monkeypatch, capsys, name):
    found, met, differing = found_table(FILTER_CELLS[name], True, monkeypatch)
    with capsys.disabled():
        print(f"\ntranslated filters: {dict(sorted(found.items()))}; differing {differing}")
    compare_with_table(found, met, {name})


def test_pair_formula_cells_on_the_translated_road(spark, everything, monkeypatch, capsys):
    found, met, differing = found_table(pair_cells(False), False, monkeypatch)
    with capsys.disabled():
        print(f"\ntranslated pair formulas: {dict(sorted(found.items()))}; differing {differing}")
    compare_with_table(found, met, KNOWN, pairs=True)


def test_pair_filter_cells_on_the_translated_road(spark, everything, monkeypatch, capsys):
    found, met, differing = found_table(pair_cells(True), True, monkeypatch)
    with capsys.disabled():
        print(f"\ntranslated pair filters: {dict(sorted(found.items()))}; differing {differing}")
    compare_with_table(found, met, FILTER_KNOWN, pairs=True)


def test_every_catalogue_function_and_operator_has_a_row():
    table = TableCraftC._spark_translated_table()
    operators = {c.__name__ for base in (ast.operator, ast.unaryop, ast.boolop, ast.cmpop) for c in base.__subclasses__()}
    want = {r[1] for r in T.arr_fn} | operators | FILTER_KNOWN
    assert want <= set(table), sorted(want - set(table))
    # a construct the translation does not know is translated nowhere
    assert not {name for name, storages in table.items() if storages} - KNOWN - FILTER_KNOWN


@pytest.mark.parametrize("formula, road", [
    ("ROUND(col[p] * col[q], 2)", False),  # ROUND stays on batches
    ("col[p] * col[q] + 1", True),
    ("IF(col[p] > 1, col[q], 0)", True),
    ("col[n] / 2", False),  # an integer's quotient is each row's, which Spark's doubles are not
    ("col[p]", False),  # no function or operator
    ("UPPER(TRIM(col[t]))", False),
])
def test_a_formula_takes_the_translated_road_by_the_table(spark, formula, road):
    import pyspark.pandas as ps
    df = ps.from_pandas(pd.DataFrame({"p": [1.5, 2.0, None], "q": [2.0, 3.0, 4.0], "n": [1, 2, 3], "t": [" a", "b ", None]}))
    got = TableCraftC._step_run_formula(df, make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula))
    assert translated(got, "y") == road


@pytest.mark.parametrize("text, road, kept", [
    ("col[p] != 5 and col[q] >= 2", True, [0, 1, 2]),
    ("not col[p] > 1.5 or col[n] == 3", True, [0, 2]),
    ("(col[p] > 1) & (col[n] != 2) | (col[p] == BLANK)", True, [0, 2]),
    ("1 < col[p] < col[q] <= 4", True, [0, 1]),  # a chain of columns and constants
    ("col[n] == col[q] // 1 - 1 == 2", False, [1]),  # a link whose side has no translation: on batches
    ("col[n] == col[q] - 1 == 2", True, [1]),  # (a double column beside a long one)
    ("col[p] < col[q] < col[n]", True, []),
    ("col[t].contains('a')", False, [0]),
])
def test_a_filter_takes_the_translated_road_by_the_table(spark, text, road, kept):
    import pyspark.pandas as ps
    pdf = pd.DataFrame({"p": [1.5, 2.0, None], "q": [2.0, 3.0, 4.0], "n": [1, 2, 3], "t": [" a", "b ", None]})
    got = TableCraftC._step_run_filter(ps.from_pandas(pdf), make_step("RUN_FILTER", FILTER_EXPRESSION=text))
    assert translated(got, "p") == road
    assert sorted(got.to_pandas().index.tolist()) == kept == meaning.kept_rows(pdf, text)


CHAINS = pd.DataFrame({"x": [1.0, np.nan, 3.0, 2.0, -1.0, 5.0, np.nan, 2.0],
                       "y": [2.0, 2.0, np.nan, 2.0, 0.0, 5.0, np.nan, 3.0],
                       "z": [3.0, 4.0, 4.0, 2.0, 1.0, 5.0, 1.0, 2.0],
                       "n": pd.array([1, None, 3, 2, None, 5, 1, 2], dtype="Int64"),
                       "m": pd.array([2, 2, None, 2, 0, 5, None, 3], dtype="Int64"),
                       "i": [1, 2, 3, 2, -1, 5, 0, 2]})


@pytest.mark.parametrize("text", [
    "col[x] < col[y] < col[z]", "col[x] != col[y] != col[z]",  # a missing double in the middle; != is no order
    "col[i] <= col[n] <= col[m]", "-1 <= col[i] != col[m] < 6 != col[n]",  # a missing integer in the middle
    "not col[n] < col[m] < 4", "~(col[x] <= col[y] <= col[z]) | (col[n] == BLANK)",  # a chain's missing truth
    "1 < 2 < col[i]", "5 > col[n] > col[i] - 3",
])
def test_a_translated_chain_keeps_the_rows_pandas_keeps(spark, text):
    import pyspark.pandas as ps
    got = TableCraftC._step_run_filter(ps.from_pandas(CHAINS), make_step("RUN_FILTER", FILTER_EXPRESSION=text))
    assert translated(got, "x")
    assert sorted(got.to_pandas().index.tolist()) == meaning.kept_rows(CHAINS, text)


@pytest.mark.parametrize("text, road", [("col[p] > 1.5 or col[n] == 1", True), ("col[t] != 'b '", False)])
@pytest.mark.parametrize("columns, index", [
    ({}, [7, 7, 3]),  # labels repeated and out of order
    ({"n": "__natural_order__"}, None),  # a column named as pandas-on-Spark's own column of the rows' order
])
def test_a_filter_keeps_the_rows_and_columns_of_any_frame(spark, text, road, columns, index):
    import pyspark.pandas as ps
    pdf = pd.DataFrame({"p": [1.5, 2.0, None], "q": [2.0, 3.0, 4.0], "n": [1, 2, 3], "t": [" a", "b ", None]},
                       index=index).rename(columns=columns)
    step = make_step("RUN_FILTER", FILTER_EXPRESSION=text.replace("col[n]", f"col[{columns.get('n', 'n')}]"))
    got = TableCraftC._step_run_filter(ps.from_pandas(pdf), step)
    assert translated(got, "p") == road
    want = TableCraftC._step_run_filter(pdf, step)
    # (the same rows, the same labels, the same columns; twice filtered, the same again)
    assert got.to_pandas().sort_values("q").equals(want.sort_values("q"))
    assert TableCraftC._step_run_filter(got, step).to_pandas().sort_values("q").equals(want.sort_values("q"))


def test_a_translated_integer_overflow_is_refused_whatever_ansi_says(spark):
    import pyspark.pandas as ps
    df = ps.from_pandas(pd.DataFrame({"n": [2 ** 62, 3]}))
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION="col[n] * 2 + col[n] * 2")
    ansi = spark.conf.get("spark.sql.ansi.enabled")
    try:
        for setting in ("true", "false"):
            spark.conf.set("spark.sql.ansi.enabled", setting)
            got = TableCraftC._step_run_formula(df.copy(), step)
            assert translated(got, "y")
            with pytest.raises(Exception, match="does not fit in a 64-bit integer"):
                got.spark.frame().select("y").collect()
    finally:
        spark.conf.set("spark.sql.ansi.enabled", ansi)


@pytest.mark.parametrize("kind, text", [("RUN_FORMULA", "col[n] * 2 + 1"), ("RUN_FILTER", "col[n] * 2 > 1")])
def test_a_translated_step_takes_the_size_analysis_before_anything_runs(spark, monkeypatch, kind, text):
    import pyspark.pandas as ps
    df = ps.from_pandas(pd.DataFrame({"n": [1, 2]}))
    params = {"FILTER_EXPRESSION": text} if kind == "RUN_FILTER" else {"NEW_COLUMN_NAME": "y", "FORMULA_EXPRESSION": text}
    step = make_step(kind, **params)
    run = TableCraftC._step_run_filter if kind == "RUN_FILTER" else TableCraftC._step_run_formula
    got = run(df.copy(), step)
    assert translated(got, "n" if kind == "RUN_FILTER" else "y")

    def refuse(*args):
        raise ValueError("sized")

    monkeypatch.setattr(T, "_size_bound", staticmethod(refuse))
    with pytest.raises(ValueError, match="sized"):
        run(df.copy(), step)


def test_a_translated_overflow_says_what_the_batches_say(spark):
    import pyspark.pandas as ps
    df = ps.from_pandas(pd.DataFrame({"n": [2 ** 62, 3]}))
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION="-col[n] * 2 - 4611686018427387904")
    got = TableCraftC._step_run_formula(df.copy(), step)
    with pytest.raises(Exception, match=r"The - result does not fit in a 64-bit integer"):
        got.spark.frame().select("y").collect()


def step_outcome(psdf, kind, text):
    """('values', column y's values in row order) of a formula, ('rows', the kept index) of a filter, or
    ('refused',), with whether the step ran as Spark's own expressions."""
    try:
        if kind == "filter":
            got = TableCraftC._step_run_filter(psdf, make_step("RUN_FILTER", FILTER_EXPRESSION=text))
            return translated(got, psdf.columns[0]), ("rows", sorted(got.to_pandas().index.tolist()))
        got = TableCraftC._step_run_formula(psdf, make_step("RUN_FORMULA", NEW_COLUMN_NAME="y",
                                                            FORMULA_EXPRESSION=text))
        road = translated(got, "y")
        rows = got.spark.frame(index_col="_i").orderBy("_i").select("y").collect()
        return road, ("values", [meaning.spark_value(r[0]) for r in rows])
    except Exception:  # noqa: BLE001 - refused (Spark's errors arrive wrapped)
        return None, ("refused",)


EDGE_FRAME = {"n": pd.Series([-2 ** 63, 3, None, 2 ** 62, 0], dtype="Int64"),
              "m": pd.Series([1, 2 ** 63 - 1, 5, 1, -1], dtype="int64"),
              "b": pd.Series([True, None, False, None, True], dtype="boolean"),
              "x": [1.5, -0.0, 2.0, None, -2.0],
              "g": pd.Series([1.5, None, -2.0, 3.0, 0.0], dtype="Float64")}


def on_both_roads(spark, columns, kind, text, ansi):
    """(whether the step took the table's road, its outcome there, its outcome on batches) on a frame of these
    columns, with Spark's ANSI setting as given."""
    import pyspark.pandas as ps
    before = spark.conf.get("spark.sql.ansi.enabled")
    spark.conf.set("spark.sql.ansi.enabled", ansi)
    try:
        road, got = step_outcome(ps.from_pandas(pd.DataFrame(columns)), kind, text)
        with spark_translation_road("batches"):
            _, want = step_outcome(ps.from_pandas(pd.DataFrame(columns)), kind, text)
    finally:
        spark.conf.set("spark.sql.ansi.enabled", before)
    return road, got, want


@pytest.mark.parametrize("kind, text", [
    ("formula", "AND(col[b], False)"),  # a definite value decides past a missing one (pandas' nullable flags)
    ("formula", "OR(col[b], True)"),
    ("formula", "OR(col[n] > 1, col[x] > 0)"),
    ("formula", "AND(col[b], col[x] < 0, True)"),
    ("formula", "IF(col[x] > 100, col[m] + 1, 0)"),  # every row of a branch not taken is computed on batches
    ("formula", "IF(col[b], 1, col[n] * 2)"),
    ("formula", "-col[m] * -1"),  # negative constants
    ("formula", "col[x] / -0.0"),
    ("formula", "col[x] + -0.0"),
    ("formula", "col[n] - -9223372036854775807"),
    ("formula", "col[m] * 2.5 - col[x]"),  # integers beside a double constant: pandas' doubles of them
    ("formula", "0.5 - col[n]"),
    ("filter", "col[x] > 100 and col[n] * 2 > 0"),  # no side of a connective is left uncomputed
    ("filter", "col[x] < 100 or col[m] + 1 > 0"),
    ("filter", "col[m] > -1 and col[x] / -0.0 < 0"),
    ("filter", "col[m] * 0.5 > 1.0"),
    # pandas' nullable floats (and integers beside floats): a missing value stays missing through a comparison
    ("filter", "col[g] != 1.5"),
    ("filter", "not col[g] * 2 < 1"),
    ("formula", "col[g] != 1.5"),
    ("filter", "col[n] * 1.5 != 0 and col[g] * col[n] != 3"),
    ("filter", "col[x] * col[m] > 1 or col[x] != 2"),
])
@pytest.mark.parametrize("ansi", ["true", "false"])
def test_translated_steps_are_the_batches_on_edge_values(spark, kind, text, ansi):
    road, got, want = on_both_roads(spark, EDGE_FRAME, kind, text, ansi)
    assert got == want
    assert road is not False  # each runs as Spark's own expressions (or is refused there, as on batches)


def test_a_nan_read_from_parquet_is_missing_on_the_translated_road(spark, tmp_path):
    import pyarrow as pa
    import pyarrow.parquet as pq
    # a real NaN beside a null: a pandas batch holds both as NaN
    pq.write_table(pa.table({"x": pa.array([float("nan"), None, 1.0, -0.0, float("-inf")], pa.float64())}),
                   tmp_path / "x.parquet")
    for kind, text in [("formula", "col[x] / 0"), ("formula", "col[x] / -0.0"), ("formula", "col[x] - col[x] > 0"),
                       ("formula", "IFNA(col[x] / 0, 7.0)"), ("filter", "col[x] / 0 > 0"),
                       ("filter", "not col[x] / 0 < 0"), ("filter", "col[x] == BLANK")]:
        road, got = step_outcome(spark.read.parquet(str(tmp_path / "x.parquet")).pandas_api(), kind, text)
        with spark_translation_road("batches"):
            _, want = step_outcome(spark.read.parquet(str(tmp_path / "x.parquet")).pandas_api(), kind, text)
        assert road and got == want, (text, got, want)


# 64-bit integers beside doubles they round to (compared exactly), pandas' nullable doubles beside numpy's NaN
NEAR = {"l": [2 ** 53 + 1, 2 ** 63 - 1, -2 ** 63, 3, 2 ** 53 - 1, 0],
        "n": pd.Series([2 ** 53 + 1, 5, -2 ** 63, None, 2 ** 53 - 1, 0], dtype="Int64"),
        "e": [2.0 ** 53, 2.0 ** 63, -2.0 ** 63, np.nan, 2.0 ** 53, -0.0],
        "d": [1.0, np.nan, 2.0, np.nan, 0.0, np.nan],
        "g": pd.Series([1.0, 1.0, None, 3.0, -0.0, 2.0], dtype="Float64")}


@pytest.mark.parametrize("kind, text", [
    *(("filter", f"col[{a}] {op} col[{b}]") for a, b in [("l", "e"), ("e", "n")]
      for op in ("<", "<=", ">", ">=", "==", "!=")),
    ("filter", "not col[l] <= col[e]"), ("filter", "0 <= col[l] != col[e]"), ("formula", "col[l] == col[e]"),
    ("formula", "IF(col[n] < col[e], 1, 0)"), ("formula", "col[e] >= col[l]"),
    ("filter", "col[g] != col[d]"), ("filter", "not col[g] < col[d]"), ("filter", "not col[d] >= col[g]"),
    ("filter", "col[d] == col[g] or col[g] > 2"), ("formula", "col[g] != col[d]"),
])
@pytest.mark.parametrize("ansi", ["true", "false"])
def test_translated_comparisons_of_two_storages_are_the_batches(spark, kind, text, ansi):
    road, got, want = on_both_roads(spark, NEAR, kind, text, ansi)
    assert road and got == want
    if kind == "filter":
        assert got[1] == meaning.kept_rows(pd.DataFrame(NEAR), text)


@pytest.mark.parametrize("steps", [
    [("formula", "col[p] * 2"), ("filter", "col[y] > 3")],
    [("filter", "col[p] != 2"), ("formula", "col[p] + col[q]"), ("filter", "not col[y] < 4")],
    [("formula", "ROUND(col[p], 0)"), ("filter", "col[y] == col[q] - 1 or col[n] == 3")],
])
@pytest.mark.parametrize("road", ["table", "batches"])
def test_a_filter_after_a_formula_reads_its_new_column(spark, steps, road):
    import pyspark.pandas as ps
    pdf = pd.DataFrame({"p": [1.5, 2.0, None, 4.0], "q": [2.0, 3.0, 4.0, 5.0], "n": [1, 2, 3, 4]}, index=[9, 3, 5, 1])

    def run(df):
        for kind, text in steps:
            df = (TableCraftC._step_run_formula(df, make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=text))
                  if kind == "formula" else
                  TableCraftC._step_run_filter(df, make_step("RUN_FILTER", FILTER_EXPRESSION=text)))
        return df

    with spark_translation_road(road):
        got = run(ps.from_pandas(pdf)).to_pandas()
    want = run(pdf.copy())
    assert got.index.tolist() == want.index.tolist()
    assert got.astype("float64").equals(want.astype("float64"))
