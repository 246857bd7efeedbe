"""Filter steps: the query text for each engine, the rows kept, the query
engine chosen, and the whitelist that refuses hostile filters before the
frame library evaluates anything."""
from __future__ import annotations

import re

import pandas as pd
import pytest
from threadrun import on_thread
from workcost import processor_time

from tablecraft_support import make_step
from tarvenacore.basekinds import TRVEng
from tarvenacore import tablecraft
from tarvenacore.tablecraft import TableCraftC
from tarvenacore.tablecraft2 import TableCraftC2

to_query = TableCraftC._convert_filter_to_query


def run_filter(df, text):
    return TableCraftC._step_run_filter(df, make_step("RUN_FILTER", FILTER_EXPRESSION=text))


@pytest.fixture
def people():
    return pd.DataFrame({"Age": [20, 40, 50, None, 35], "Name": ["Al", "Bo", None, "Ax", "Ann"],
                         "First Name": ["Bob", "Bob", "Cy", "Di", None], "mail": ["a@x", "b", None, "c@y", "d"]},
                        index=[5, 6, 7, 8, 9])


@pytest.mark.parametrize("text, engine, query", [
    ("col[Age] > 30 and col[Name].startswith('A')", TRVEng.PANDAS,
     "`Age` > 30 and `Name`.str.startswith(na=False, pat='A')"),
    ("col[Age] == BLANK", TRVEng.RAPIDS, "Age .isnull()"),
    ("col[Age] ==  BLANK", TRVEng.RAPIDS_DASK, "Age .isnull()"),
    ("col[x]  !=  BLANK", TRVEng.PANDAS, "`x`  .notnull()"),
    ("col[x] !=   BLANK", TRVEng.PANDAS, "`x` !=   BLANK"),
    ("col[x] ==BLANK", TRVEng.DASK, "`x` ==BLANK"),
    ("\ncol[a] > 1\nand col[b] < 2", TRVEng.PANDAS, "`a` > 1  and `b` < 2"),
    ("col[First Name] == 'Bob'", TRVEng.PANDAS, "`First Name` == 'Bob'"),
    ("col[First Name] == 'Bob'", TRVEng.RAPIDS, "First Name == 'Bob'"),
    ("col[A].str.len() > 3", TRVEng.SPARK, "`A`.str.len() > 3"),
    ("col[A].endswith('z') or col[B].contains('q')", TRVEng.PANDAS,
     "`A`.str.endswith(na=False, pat='z') or `B`.str.contains(na=False, pat='q')"),
])
def test_query_text(text, engine, query):
    assert to_query(text, engine) == query


def test_replace_str_index():
    assert TableCraftC._replace_str_index("abc", 1, "XY") == "aXYc"
    assert TableCraftC._replace_str_index("abc", 1) == "ac"
    assert TableCraftC._replace_str_index("abc") == "bc"


@pytest.mark.parametrize("text, kept", [
    ("col[Age] > 30 and col[Name].startswith('A')", [9]),  # a missing Name is not kept
    ("col[Age] == BLANK", [8]),
    ("col[Age]  !=  BLANK and col[Age] < 45", [5, 6, 9]),
    ("col[First Name] == 'Bob'", [5, 6]),
    ("col[mail].contains('@')", [5, 8]),  # "@" inside a quoted text is a character like any other
    ("\ncol[Age] > 30\nand col[Age] < 45", [6, 9]),
    ("col[Name].str.len() > 2", [9]),
    ("not (col[Age] > 30) or col[Age] in [50, 51]", [5, 7, 8]),
])
def test_rows_kept(people, text, kept):
    out = run_filter(people, text)
    assert list(out.index) == kept and list(out.columns) == list(people.columns)


class Recorder:
    def __init__(self, module):
        members = {"query": lambda _frame, text, **kw: self.query(text, **kw)}
        if module.startswith("dask."):
            # a partitioned frame of one part, which is its own stand-in (of no columns' types)
            members.update(_meta=property(lambda frame: frame), dtypes=pd.Series([], dtype=object),
                           map_partitions=lambda frame, fn, *args, meta=None: fn(frame, *args))
        frame_cls = type("DataFrame", (), members)
        frame_cls.__module__ = module
        self.frame = frame_cls()
        self.calls = []

    def query(self, text, **kw):
        self.calls.append((text, kw))
        return "result"


BOUNDS = {"resolvers": ({"_trv_bounds": TableCraftC2},)}


@pytest.mark.parametrize("module, text, call", [
    ("pandas.core.frame", "col[a] > 1", ('_trv_bounds._filter_compare(`a`, "> constant", 1)', BOUNDS)),
    ("pandas.core.frame", "col[a].startswith('x')", ("`a`.str.startswith(na=False, pat='x')", {"engine": "python"})),
    ("pandas.core.frame", "col[A].str.len() > 3",
     ('_trv_bounds._filter_compare(`A`.str.len(), ">", 3)', {"engine": "python", **BOUNDS})),
    ("cudf.core.dataframe", "col[First_Name] == 'Bob'", ("First_Name == 'Bob'", {})),
    ("dask.dataframe.core", "col[a] == BLANK", ("`a`.isnull()", {})),
    # the engine reads the checked tree written out again, quoted for its grammar
    ("pandas.core.frame", r"""col[a] > 0 and col[c] != '''a' <> 'b''' or col[b] == "it's" """,
     ("""(_trv_bounds._filter_compare(`a`, "> constant", 0) and _trv_bounds._filter_compare(`c`, "!= constant", "a' <> 'b")) or _trv_bounds._filter_compare(`b`, "== constant", "it's")""",
      BOUNDS)),
    ("cudf.core.dataframe", "col[a] > 0 and '''x''' == 'x'", ("(a > 0) and ('x' == 'x')", {})),
    # the operators go through the formulas' guarded ones on pandas and Dask (and Spark's batches), stay plain on RAPIDS
    ("pandas.core.frame", "col[a] * 2 ** col[b] > 1",
     ('_trv_bounds._filter_compare(_trv_bounds._guard_mul(`a`, _trv_bounds._filter_pow(2, `b`)), ">", 1)', BOUNDS)),
    # a filter's value that is no condition is read as each row's truth value
    ("dask.dataframe.core", "col[a] ** 2",
     ("_trv_truth(_trv_bounds._filter_pow(`a`, 2), None)",
      {"resolvers": ({"_trv_bounds": TableCraftC2, "_trv_truth": tablecraft._trv_truth},)})),
    ("pandas.core.frame", "col[a] > 1 and col[f]",
     ('_trv_bounds._filter_compare(`a`, "> constant", 1) and _trv_truth(`f`, \'f\')',
      {"resolvers": ({"_trv_bounds": TableCraftC2, "_trv_truth": tablecraft._trv_truth},)})),
    ("pandas.core.frame", "-col[a] - 1 > col[b] // 2",
     ('_trv_bounds._filter_compare(_trv_bounds._guard_sub(_trv_bounds._guard_neg(`a`), 1), ">", '
      '_trv_bounds._guard_floordiv(`b`, 2))', BOUNDS)),
    ("pandas.core.frame", "-1 < col[a]", ('_trv_bounds._filter_compare((-1), "<", `a`)', BOUNDS)),  # a negative number is no column's
    # comparisons (a chain as one call) go through the formulas' guarded comparison
    ("pandas.core.frame", "0 < col[a] <= col[b]", ('_trv_bounds._filter_compare(0, "< constant", `a`, "<=", `b`)', BOUNDS)),
    ("pandas.core.frame", "col[a] in [1, 2]", ("`a` in [1, 2]", {})),  # membership alone is the query's own
    # a chain mixing membership with comparisons is one guarded call
    ("pandas.core.frame", "0 < col[a] in [1, 2]", ('_trv_bounds._filter_compare(0, "< constant", `a`, "in", [1, 2])', BOUNDS)),
    ("cudf.core.dataframe", "a ** 2 > 1", ("(a ** 2) > 1", {})),
])
def test_the_query_operation_and_its_engine(module, text, call):
    rec = Recorder(module)
    assert TableCraftC._step_run_filter(rec.frame, make_step("RUN_FILTER", FILTER_EXPRESSION=text)) == "result"
    # a partitioned frame queries its stand-in first, then its part
    assert rec.calls == [call] * (2 if module.startswith("dask.") else 1)


HOSTILE = [
    ("col[Age].__class__", "__"),
    ("__import__('os').system('touch {p}')", "__"),
    ("col[Age] > @x", "@"),
    ("@pd.io.formats.format.os.system('touch {p}')", "@"),
    ("col[Age].to_csv('{p}')", "not supported"),
    ("col[Name].str.cat(sep='{p}') == 'x'", "not supported"),
    ("col[Age].apply(lambda v: open('{p}', 'w'))", "not supported"),
    ("col[Name].contains(open('{p}', 'w'))", "not supported"),
    ("[x for x in col[Age]] == 1", "not supported"),
    ("col[Age][0] > 1", "not supported"),
    ("col[Age].values > 1", "not supported"),
    ("col[Age].isnull().sum() > 0", "not supported"),
    ("(x := 1) > 0", "not supported"),
    ("col[Age] > {{1: 2}}", "not supported"),
    ("col[Name].str.len(*['A']) > 1", "not supported"),
    ("col[Name].str.contains('x', __x=1)", "__"),
    ("_trv_bounds > 1", "not supported: Name"),
]


@pytest.mark.parametrize("text, msg", HOSTILE)
def test_hostile_filters_refused_with_no_effect(people, text, msg, tmp_path):
    target = tmp_path / "out"
    before = people.copy()
    with pytest.raises(RuntimeError, match=msg.replace("@", "@ in filters")):
        run_filter(people, text.format(p=target))
    assert not target.exists()
    pd.testing.assert_frame_equal(people, before)


@pytest.mark.parametrize("module", ["cudf.core.dataframe", "dask_cudf.core"])
@pytest.mark.parametrize("text", ["col[A > 0 or @secret > 0] > 1", "col[First Name] == 'Bob'", "col[not] > 1"])
def test_bare_column_names_must_be_names(module, text):
    # engines that read columns without back-ticks: a name is one name or the filter is refused
    rec = Recorder(module)
    with pytest.raises(RuntimeError, match="column name is not supported"):
        TableCraftC._step_run_filter(rec.frame, make_step("RUN_FILTER", FILTER_EXPRESSION=text))
    assert rec.calls == []


def test_errors_of_the_step_and_of_the_library(people):
    with pytest.raises(KeyError):
        TableCraftC._step_run_filter(people, make_step("RUN_FILTER"))
    with pytest.raises(AttributeError, match=r"Formula does not have closing \] for col\["):
        run_filter(people, "col[Age > 3")
    with pytest.raises(NameError):  # an unrecognised BLANK is a name of the frame library's query
        run_filter(people, "col[Age] ==BLANK")
    with pytest.raises(Exception, match="Nope"):
        run_filter(people, "col[Nope] > 1")
    with pytest.raises(SyntaxError):
        run_filter(people, "col[Age] > > 1")
    with pytest.raises(AttributeError, match="DataFrame type"):
        run_filter({}, "col[a] > 1")


def test_text_tests_run_in_bounded_time(monkeypatch):
    import tarvenacore.tablecraft2 as library
    monkeypatch.setattr(library, "_REGEX_SECONDS", 0.2)
    df = pd.DataFrame({"B": ["a" * 40 + "b", "aa"]})
    with pytest.raises(ValueError, match=r"Regular expression '\(a\+\)\+\(\?=c\)' takes too long to match"):
        run_filter(df, "col[B].contains('(a+)+(?=c)')")
    assert list(run_filter(df, "col[B].contains('a+$')").index) == [1]


TEXTS = pd.DataFrame({"B": ["a" * 50_000 + "b", "aa", None, "Abc 12", "x٣"], "n": [1, 2, 3, 4, 5]},
                     index=[5, 6, 7, 8, 9])


@pytest.mark.parametrize("text, kept", [
    ("col[B].contains('(a+)+$')", [6]),  # linear time whatever the text
    ("col[B].contains('a') and col[n] > 1", [6]),
    ("not col[B].contains(r'\\d')", [5, 6, 7]),
    ("col[B].contains('A', case=False) or col[B].contains('x', regex=False)", [5, 6, 8, 9]),
    ("col[B].contains('^a', flags=8) | (col[n] == 5)", [5, 6, 9]),
    ("col[B].contains('(b)')", [5, 8]),
    ("col[B].contains('b') and col[n] * 2 > 2", [8]),  # with the bounded operators
    ("col[B].contains('A', case=None) and col[B].contains('b', case=[1])", [5, 8]),  # read by their truth
])
@pytest.mark.parametrize("where", ["main", "thread"])
def test_text_tests_by_regular_expression(text, kept, where):
    # on the host's `re` a backtracking pattern would end at the bound of 5 s with its error
    with processor_time() as cost:
        out = run_filter(TEXTS, text) if where == "main" else on_thread(lambda: run_filter(TEXTS, text))
    assert cost.seconds < 5
    assert list(out.index) == kept and list(out.columns) == ["B", "n"]


def test_text_tests_bounded_off_the_main_thread(monkeypatch):
    import tarvenacore.tablecraft2 as library
    monkeypatch.setattr(library, "_REGEX_SECONDS", 0.3)
    df = pd.DataFrame({"B": ["a" * 40 + "b", "aa"]})
    # the child interpreter's search runs on for hours without the bound, long after this generous deadline
    with pytest.raises(ValueError, match=r"Regular expression '\(a\+\)\+\(\?=c\)' takes too long to match"):
        on_thread(lambda: run_filter(df, "col[B].contains('(a+)+(?=c)')"), timeout=60)
    with pytest.raises(AttributeError, match="str accessor"):
        run_filter(pd.DataFrame({"B": [1, 2]}), "col[B].contains('(a+)+$')")


@pytest.mark.parametrize("argument", ["case=None", "case=[]", "case=''", "regex=[1]"])
def test_text_tests_with_any_literal_argument_are_bounded_off_the_main_thread(monkeypatch, argument):
    # pandas reads case and regex by their truth: such a test is still one of ours, bounded on every thread
    import tarvenacore.tablecraft2 as library
    monkeypatch.setattr(library, "_REGEX_SECONDS", 0.05)
    df = pd.DataFrame({"B": ["a" * 25 + "b", "aa"]})  # some seconds of backtracking for the host's re
    with pytest.raises(ValueError, match="takes too long to match"):
        on_thread(lambda: run_filter(df, f"col[B].contains('(a+)+(?=c)', {argument})"))


def test_dask_filters_run_their_text_tests_per_partition(monkeypatch):
    dd = pytest.importorskip("dask.dataframe")
    import tarvenacore.tablecraft2 as library
    monkeypatch.setattr(library, "_REGEX_SECONDS", 0.3)
    frame = dd.from_pandas(TEXTS, npartitions=2)
    out = run_filter(frame, "col[B].contains('(a+)+$') or col[n] == 4").compute(scheduler="threads")
    assert list(out.index) == [6, 8]
    evil = dd.from_pandas(pd.DataFrame({"B": ["a" * 40 + "b", "aa"]}), npartitions=1)
    with pytest.raises(ValueError, match="takes too long to match"):
        run_filter(evil, "col[B].contains('(a+)+(?=c)')").compute(scheduler="threads")


@pytest.mark.parametrize("text", ["col[B].contains('b')", "col[B].contains('b') or col[n] == 5",
                                  "col[B].contains('A', case=False) and 1", "not col[B].contains('b') and col[n] > 0"])
def test_text_tests_on_parts_left_without_rows(text):
    # a Dask partition emptied by an earlier filter, and a frame of no rows, give the rows of the whole frame's test
    dd = pytest.importorskip("dask.dataframe")
    want = list(run_filter(TEXTS[TEXTS["n"] > 3], text).index)
    parts = run_filter(dd.from_pandas(TEXTS, npartitions=2, sort=False), "col[n] > 3")
    assert sorted(run_filter(parts, text).compute(scheduler="sync").index) == want
    empty = run_filter(TEXTS.iloc[:0], text)
    assert len(empty) == 0 and list(empty.columns) == ["B", "n"]
    with pytest.raises(AttributeError, match="str accessor"):
        run_filter(pd.DataFrame({"B": pd.Series([], dtype="int64")}), "col[B].contains('b')")


SIZES = pd.DataFrame({"a": [1.0, 2.0, 3.0], "k": [1, 2, 3], "s": ["x", "y", "z"], "n": [1, 2, 3000000000],
                      "o": pd.Series([2, 3, 4], dtype=object), "f": ["%d", "%0150000000d", "%s"]}).set_axis([10, 20, 30])


def on_engine(frame, engine):
    if engine == "pandas":
        return frame.copy()
    dd = pytest.importorskip("dask.dataframe")
    import dask
    with dask.config.set({"dataframe.convert-string": False}):  # host integers stay host integers
        return dd.from_pandas(frame.copy(), npartitions=2)


def formula_error(formula):
    with pytest.raises(ValueError) as err:
        TableCraftC._step_run_formula(SIZES.copy(), make_step("RUN_FORMULA", NEW_COLUMN_NAME="r",
                                                              FORMULA_EXPRESSION=formula))
    return str(err.value)


BOUNDED = [
    ("col[s] * 3000000000", ["pandas", "dask"]),  # a text column times a huge count
    ("'x' * col[n]", ["pandas"]),  # a huge count from a column (Dask's empty form of it fails in numpy)
    ("col[o] ** 9 ** 9", ["pandas", "dask"]),  # a huge power of host integers
    ("(col[s] * 10 ** 6) * 10 ** 6", ["pandas", "dask"]),  # the result of a product
    ("col[f] % 1", ["pandas", "dask"]),  # a text column formatted to a huge width
    ("col[f] % col[k]", ["pandas", "dask"]),  # ... with a column of arguments
    ("col[f] % (col[k] * 2)", ["pandas", "dask"]),  # ... made by the filter
]


@pytest.mark.parametrize("operation, engine", [(op, engine) for op, engines in BOUNDED for engine in engines])
def test_operators_are_bounded_at_run_time_with_the_formulas_errors(operation, engine):
    df = on_engine(SIZES, engine)
    with processor_time() as cost, pytest.raises(ValueError) as err:
        out = run_filter(df, f"{operation} == 'x'")
        out.compute() if engine == "dask" else out
    assert cost.seconds < 5  # refused before the work: gigabytes of text, a power of millions of digits
    assert str(err.value) == formula_error(operation)
    assert re.search("longer than 100000000 characters|more than 1000000 digits", str(err.value))


@pytest.mark.parametrize("text, plain", [
    ("col[a] * 2 > 3", "a * 2 > 3"),
    ("col[a] ** 2 >= 4 and col[k] * col[a] < 9", "a ** 2 >= 4 and k * a < 9"),
    ("-col[k] * 3 < -4 or col[k] ** 2 % 3 == 0", "-k * 3 < -4 or k ** 2 % 3 == 0"),
    ("col[s].str.len() * 2 == 2 and col[a] * 0.5 >= 1", "s.str.len() * 2 == 2 and a * 0.5 >= 1"),
    ("col[n] * 4 > 10 ** 9 or 2 ** col[k] == 4", "n * 4 > 10 ** 9 or 2 ** k == 4"),
    ("-col[a] % 2 == 1 or col[k] % -2 < 0", "-a % 2 == 1 or k % -2 < 0"),
])
@pytest.mark.parametrize("engine", ["pandas", "dask"])
def test_ordinary_arithmetic_filters_keep_the_same_rows(text, plain, engine):
    kept = run_filter(on_engine(SIZES, engine), text)
    kept = kept.compute() if engine == "dask" else kept
    assert list(kept.index) == list(SIZES.query(plain, engine="python" if ".str." in plain else None).index)


@pytest.mark.parametrize("values, text", [
    # a negative base to a fraction: the query's NaN, which no comparison keeps (the formulas' complex root
    # would be ordered by its real part)
    ([-4.0, 4.0, 0.25], "col[x] ** 0.5 < 1"), ([-4.0, 4.0, 0.25], "col[x] ** 0.5 >= 0"),
    ([-4, 4, 0, 9], "col[x] ** 0.5 > 0"), ([2.0, -8.0, 0.0], "col[x] ** (1 / 3) != 0"),
    ([-1.0, 1.0], "(-2) ** col[x] ** 0.5 < 5"),
    # a complex column keeps its own powers
    ([1 + 1j, -4], "col[x] ** 0.5 == col[x] ** 0.5"),
])
@pytest.mark.parametrize("engine", ["pandas", "dask"])
def test_powers_in_a_filter_keep_the_rows_of_the_query(values, text, engine):
    frame = pd.DataFrame({"x": values})
    kept = run_filter(on_engine(frame, engine), text)
    kept = kept.compute() if engine == "dask" else kept
    assert list(kept.index) == list(frame.query(text.replace("col[x]", "x"), engine="python").index)


def test_text_repetition_means_what_it_means_in_formulas():
    assert list(run_filter(SIZES.copy(), "col[s] * 2 == 'yy'").index) == [20]


# ---- a Spark batch's filter, made ready once for the step --------------------------------------------------------

BATCH = pd.DataFrame({"i": [3, -1, 0, 7, 2 ** 62], "n": pd.array([1, None, 5, -2, 0], dtype="Int64"),
                      "x": [1.5, float("nan"), -0.0, 2.0, 1e300], "b": pd.array([True, None, False, True, False],
                                                                                 dtype="boolean"),
                      "f": [True, False, True, True, False], "s": ["ab", None, "b", "", "ba"],
                      "with space": [1.0, 2.0, None, 4.0, 5.0]})

BATCH_FILTERS = [
    "col[i] * col[n] > 1", "col[x] != 5 and col[n] >= 0", "not col[x] > 1 or col[b]", "(col[i] > 0) & (col[f])",
    "col[n] == BLANK", "col[x] != BLANK and col[i] < 3", "1 < col[i] < 5", "col[i] - -1 > col[n] // 2",
    "col[with space] > 1", "col[i]", "col[s] == 'b'", "col[s].startswith('b')", "col[s].contains('a')",
    "col[x] / 2 > 0", "col[i] in [3, 7]", "~(col[i] > 0)", "(col[i] > 0) ^ (col[x] > 0)", "col[i] * 2 ** 70 > 1",
    "col[s] > 1",
]


PARTS = [slice(0, 5), slice(0, 2), slice(2, 5)]


def outcome(run):
    try:
        return list(run().index)
    except Exception as e:  # noqa: BLE001 - refused: by the same error
        return type(e)


def query_road(df, prepared):
    """The rows pandas' own query of the prepared text keeps (its resolvers as the step gives them)."""
    resolved = {"_trv_bounds": TableCraftC2, "_trv_truth": tablecraft._trv_truth}
    kwargs = {"engine": "python"} if ".str." in prepared[0] else {}
    return outcome(lambda: tablecraft._query_frame(df, prepared[0], {"resolvers": (resolved,), **kwargs}))


@pytest.mark.parametrize("text", BATCH_FILTERS)
def test_a_batch_filter_made_ready_once_keeps_the_rows_the_query_keeps(text, monkeypatch):
    import ast
    step = make_step("RUN_FILTER", FILTER_EXPRESSION=text)
    parts = [BATCH.iloc[rows].reset_index(drop=True) for rows in PARTS]
    # each batch as it was filtered before: the whole step on it
    want = [outcome(lambda: run_filter(part, text)) for part in parts]
    prepared = tablecraft._prepare_batch_filter(BATCH, step)
    parses, queries = [], []
    parse, query = ast.parse, pd.DataFrame.query
    monkeypatch.setattr(ast, "parse", lambda *a, **k: parses.append(a) or parse(*a, **k))
    monkeypatch.setattr(pd.DataFrame, "query", lambda *a, **k: queries.append(a) or query(*a, **k))
    got = [outcome(lambda: tablecraft._run_prepared_filter(part, prepared)) for part in parts]
    monkeypatch.undo()
    assert got == want
    if not prepared[3]:  # (no text test computed before the query)
        assert got == [query_road(part, prepared) for part in parts]
    # the filter's text was parsed when it was made ready: a batch parses none of it, and runs no query of it
    # (a filter the query alone reads, a division or a text method say, leaves its text to the query)
    if prepared[6] is not None:
        assert parses == queries == []
    else:
        assert len(queries) == len(parts)


# ---- a filter reads the column it names ---------------------------------------------------------------------------

# names the query reads through its cleaning of them, beside another column: the same cleaned name, a name Python
# normalises to the other's, names the query cannot read, a name among the query's own
NAMES = [("a b", "BACKTICK_QUOTED_STRING_a_b"), ("ﬁ", "fi"), ("Ⅸ", "IX"), ('a"b', "w"), ("(", "w"), ("a\tb", "w"),
         ("_trv_bounds", "w"), ("_trv_truth", "w")]
NAMED_FILTERS = [
    "col[{v}] > 1", "col[{v}] > 1 and col[{w}] < 3", "not col[{v}] > 2 or col[{w}] == BLANK",  # (Python's road)
    "col[{v}] / 1 > 1", "col[{v}] in [2, 3]", "col[{w}] * 1 < col[{v}]",  # (the query's)
    "col[{w}] in col[{v}] * 2",  # (a membership among a whole column's values)
    "col[{t}].contains('x') and col[{v}] > 1", "col[{t}].str.len() > 1",  # (text tests)
]


@pytest.mark.parametrize("text", NAMED_FILTERS)
@pytest.mark.parametrize("name, other", NAMES)
@pytest.mark.parametrize("engine", ["pandas", "dask", "batch"])
def test_a_filter_reads_the_column_it_names_whatever_the_name(name, other, text, engine):
    plain = pd.DataFrame({"v": [1, 2, 3, None], "w": [3, 2, 1, None], "t": ["x", "yy", "xzz", None]},
                         index=[5, 5, 6, 7])
    want = list(run_filter(plain, text.format(v="v", w="w", t="t")).index)
    # the same frame, its columns named by the names under test (the text column by the other's)
    frame = plain.rename(columns={"v": name, "w": other, "t": other + " t"})
    step_text = text.format(v=name, w=other, t=other + " t")
    if engine == "batch":
        prepared = tablecraft._prepare_batch_filter(frame, make_step("RUN_FILTER", FILTER_EXPRESSION=step_text))
        got = tablecraft._run_prepared_filter(frame, prepared)
    else:
        got = run_filter(on_engine(frame, engine), step_text)
        got = got.compute() if engine == "dask" else got
    assert list(got.index) == want
    assert list(got.columns) == list(frame.columns)
