"""The size analysis of formulas and filters: its bounds are never below what
a formula really gives, columns of every storage are read the same way, and
every function of the catalogue is bounded."""
from __future__ import annotations

import ast
import math
import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

from tarvenacore.basekinds import TRVEng
from tarvenacore.tablecraft import TableCraftC
from tarvenacore.tablecraft2 import TableCraftC2 as T

pa = pytest.importorskip("pyarrow")

FIELDS = ("len", "form", "cased", "mag", "top", "ints")
CASE_MAPS = (str.upper, str.lower, str.title, str.casefold, str.swapcase, str.capitalize)


def extents(column) -> dict:
    values = T._column_extents(pd.DataFrame({"c": column}), ["c"])
    return dict(zip(FIELDS, values[:5] + [bool(values[5])]))


def tree_of(formula, df, rows=None):
    fast = TableCraftC._all_f_has_fast(formula)
    rows = len(df) if rows is None else rows
    text = TableCraftC._convert_to_pandas_function(TRVEng.PANDAS, rows if fast else -1, formula, fast)
    return ast.parse(text, mode="eval")


# ---- every storage read the same way --------------------------------------------

COUNTS = [75_000_000, None]
INT_STORAGES = {
    "Int64": lambda: pd.Series(COUNTS, dtype="Int64"),
    "UInt32": lambda: pd.Series(COUNTS, dtype="UInt32"),
    "arrow int64": lambda: pd.Series(COUNTS, dtype=pd.ArrowDtype(pa.int64())),
    "object": lambda: pd.Series(COUNTS, dtype=object),
    "object with NaN": lambda: pd.Series([75_000_000, np.nan], dtype=object),
    "int64": lambda: pd.Series([75_000_000, 3]),
    "categorical": lambda: pd.Series(COUNTS, dtype="category"),
}


@pytest.mark.parametrize("make", INT_STORAGES.values(), ids=INT_STORAGES.keys())
def test_integer_storages_give_their_largest_value(make):
    got = extents(make())
    assert got["top"] == 75_000_000 and got["ints"]
    assert got["mag"] == pytest.approx(math.log10(75_000_000))


TEXTS = ["\ufb03ab", None, "xy"]
TEXT_STORAGES = {
    "object": lambda: pd.Series(TEXTS, dtype=object),
    "object with NaN": lambda: pd.Series(["\ufb03ab", np.nan, "xy"], dtype=object),
    "string": lambda: pd.Series(TEXTS, dtype="string"),
    "string[pyarrow]": lambda: pd.Series(TEXTS, dtype="string[pyarrow]"),
    "arrow string": lambda: pd.Series(TEXTS, dtype=pd.ArrowDtype(pa.string())),
    "arrow large_string": lambda: pd.Series(TEXTS, dtype=pd.ArrowDtype(pa.large_string())),
    "NaN-marked": lambda: pd.Series(TEXTS, dtype=pd.StringDtype("pyarrow", na_value=np.nan)),
    "categorical": lambda: pd.Series(TEXTS, dtype="category"),
}


@pytest.mark.parametrize("make", TEXT_STORAGES.values(), ids=TEXT_STORAGES.keys())
def test_text_storages_give_their_longest_text(make):
    got = extents(make())
    # "\ufb03" (ffi) maps to three characters in upper case
    assert (got["len"], got["form"], got["cased"]) == (3, 3, 5)
    assert got["mag"] == -math.inf and not got["ints"]


INT_DTYPES = {"Int64": (-2 ** 62, 2 ** 62), "UInt32": (0, 2 ** 32 - 1), "arrow": (-2 ** 62, 2 ** 62),
              "category": (-2 ** 62, 2 ** 62)}


@settings(max_examples=60, deadline=None)
@given(data=st.data(), storage=st.sampled_from(sorted(INT_DTYPES)))
def test_every_integer_storage_reads_as_its_values(data, storage):
    low, high = INT_DTYPES[storage]
    values = data.draw(st.lists(st.one_of(st.none(), st.integers(low, high)), min_size=1, max_size=6))
    dtype = pd.ArrowDtype(pa.int64()) if storage == "arrow" else storage
    assert extents(pd.Series(values, dtype=dtype)) == extents(pd.Series(values, dtype=object))


@settings(max_examples=60, deadline=None)
@given(values=st.lists(st.one_of(st.none(), st.text(max_size=8)), min_size=1, max_size=6),
       storage=st.sampled_from(["string", "string[pyarrow]", "arrow", "arrow-large", "category"]))
def test_every_text_storage_reads_as_its_texts(values, storage):
    dtype = {"arrow": pd.ArrowDtype(pa.string()), "arrow-large": pd.ArrowDtype(pa.large_string())}.get(storage, storage)
    assert extents(pd.Series(values, dtype=dtype)) == extents(pd.Series(values, dtype=object))


@pytest.mark.parametrize("column, field, expected", [
    (pd.Series([2 ** 3000, -5], dtype=object), "mag", 3000 * math.log10(2)),
    (pd.Series([b"ab\x00", None], dtype=object), "len", 3),
    (pd.Series([(1, 2, 3), [4]], dtype=object), "len", 3),
    (pd.Series([pd.Timestamp("2024-01-01"), None], dtype=object), "form", len(str(pd.Timestamp("2024-01-01")))),
    (pd.Series([1.5, -1e300, np.nan]), "mag", 300),
    (pd.Series([True, False]), "top", 1),
    (pd.Series([], dtype=object), "len", -math.inf),
    (pd.Series([None, np.nan, pd.NA, pd.NaT], dtype=object), "form", -math.inf),
    # numbers past the floats: as large as they are; an infinite float: the largest float
    (pd.Series([Decimal("-1e400"), 1], dtype=object), "mag", 401),
    (pd.Series([Fraction(10 ** 400, 3), 1], dtype=object), "mag", 400 - math.log10(3) + 1),
    (pd.Series([np.inf, 1.0]), "mag", math.log10(np.finfo(float).max)),
    (pd.Series([Decimal("Infinity"), 1], dtype=object), "mag", math.log10(np.finfo(float).max)),
    # arrays in cells (list columns): their elements
    (pd.Series([np.array(["ab", "xyz"], dtype=object), None], dtype=object), "len", 3),
    (pd.Series([np.array([10 ** 30, 2], dtype=object), None], dtype=object), "mag", 30),
    (pd.Series([["a"] * 5, None], dtype=pd.ArrowDtype(pa.large_list(pa.string()))), "len", 5),  # as many items
    (pd.Series([np.array([1.5] * 4), None], dtype=object), "len", 4),
])
def test_other_values_and_missing_ones(column, field, expected):
    assert extents(column)[field] == pytest.approx(expected)


@settings(max_examples=200, deadline=None)
@given(st.text(alphabet=st.characters(codec="utf-8"), max_size=12))
def test_case_mapped_length_bounds_every_case_mapping_and_chain(text):
    cased = extents([text])["cased"]
    for first in CASE_MAPS:
        mapped = first(text)
        assert len(mapped) <= cased
        # what a mapping gives never maps to more than its input could
        assert extents([mapped])["cased"] <= cased


# ---- the catalogue -------------------------------------------------------------

@pytest.mark.parametrize("row", T.arr_fn, ids=lambda r: r[1])
def test_every_catalogue_function_has_a_bound(row):
    name = "trv_" + row[1].lower().replace(".", "_")
    for attr in (name, name + "_fast"):
        if not hasattr(T, attr):
            continue
        head = "'PANDAS', 3, " if attr.endswith("_fast") else ""
        tree = ast.parse(f"TableCraftC2.{attr}({head}'a', 'a', 'a')", mode="eval")
        bound = T._size_bound(tree)
        assert not any(math.isinf(bound[f]) and bound[f] > 0 for f in FIELDS[:5]), (attr, bound)


# ---- never below the real size ---------------------------------------------------

ALPHABET = "abx %d\u00df\ufb03\u0390\u0130"  # sharp s, ffi, iota with dialytika and tonos, I with dot
texts = st.text(alphabet=ALPHABET, max_size=6)
LEAVES = ["col[s]", "col[t]", "col[n]", "col[f]", "col[o]", "col[l]", "col[c]", "'ab'", "'\u00df\ufb03'", "''", "'%s'", "2", "3", "0",
          "-1", "1.5", "True"]
CALLS_OF_ONE = ["UPPER", "LOWER", "TITLE", "CASEFOLD", "SWAPCASE", "PROPER", "TRIM", "STR", "TEXT", "LEN", "ABS",
                "INT", "T", "N", "FACT", "SQUARE", "CHAR"]


def grow(inner):
    small = st.integers(-1, 9)
    return st.one_of(
        st.builds(lambda f, x: f"{f}({x})", st.sampled_from(CALLS_OF_ONE), inner),
        st.builds(lambda op, a, b: f"({a} {op} {b})", st.sampled_from(["+", "*", "**", "-", "//", "%", "<<"]),
                  inner, inner),
        st.builds(lambda x, k: f"REPT({x}, {k})", inner, st.one_of(small, inner)),
        st.builds(lambda xs: "CONCAT(" + ", ".join(xs) + ")", st.lists(inner, min_size=1, max_size=3)),
        st.builds(lambda xs: "TEXTJOIN('-', True, " + ", ".join(xs) + ")", st.lists(inner, min_size=1, max_size=3)),
        st.builds(lambda f, x, w: f"{f}({x}, {w}, '\u00df')", st.sampled_from(["LJUST", "RJUST"]), inner,
                  st.one_of(small, inner)),
        st.builds(lambda x, w: f"ZFILL({x}, {w})", inner, small),
        st.builds(lambda x, w: f"PAD({x}, {w}, 'both', '-')", inner, small),
        st.builds(lambda f, x, old, new: f"{f}({x}, {old!r}, {new!r})", st.sampled_from(["REPLACE2", "SUBSTITUTE2"]),
                  inner, st.sampled_from(["a", "b|", "", "(x)", "\u00df"]),
                  st.sampled_from(["", "xyz", r"\g<0>\g<0>", "\u0390"])),
        st.builds(lambda x, old, new: f"SUBSTITUTE({x}, {old!r}, {new})", inner, st.sampled_from(["a", "", "ab"]),
                  inner),
        st.builds(lambda x, r: f"SLICE_REPL({x}, 0, 1, {r})", inner, inner),
        st.builds(lambda x, r: f"REPLACE({x}, 1, 1, {r})", inner, inner),
        st.builds(lambda c, a, b: f"IF({c} == 1, {a}, {b})", inner, inner, inner),
        st.builds(lambda f, a, b: f"{f}({a}, {b})", st.sampled_from(["POWER", "MULTIPLY", "ADD", "SUM", "MAX", "MOD"]),
                  inner, inner),
        st.builds(lambda a, b: f"PERMUT({a}, {b})", inner, inner),
        st.builds(lambda fmt, a, b: f"({fmt!r} % ({a}, {b}))",
                  st.sampled_from(["%s-%s", "%5s|%-3r", "%03d%s", "%*d", "%.2f %a"]), inner, inner),
        st.builds(lambda a: f"BASE({a}, 2, 3)", inner),
    )


formulas = st.recursive(st.sampled_from(LEAVES), grow, max_leaves=5)


@st.composite
def frames(draw):
    rows = draw(st.integers(1, 4))
    column = lambda elements: draw(st.lists(elements, min_size=rows, max_size=rows))  # noqa: E731
    with_missing = lambda elements: st.one_of(st.none(), elements)  # noqa: E731
    storage = draw(st.sampled_from(["string", "string[pyarrow]", "arrow", "category"]))
    t = pd.Series(column(with_missing(texts)),
                  dtype=pd.ArrowDtype(pa.string()) if storage == "arrow" else storage)
    int_storage = draw(st.sampled_from(["int64", "Int64", "arrow", "object"]))
    ints = column(st.integers(-2, 6) if int_storage == "int64" else with_missing(st.integers(-2, 6)))
    n = pd.Series(ints, dtype=pd.ArrowDtype(pa.int64()) if int_storage == "arrow" else int_storage)
    frame = pd.DataFrame({
        "s": pd.Series(column(with_missing(texts)), dtype=object),
        "t": t,
        "n": n,
        "f": column(st.one_of(st.just(float("nan")), st.floats(-1e3, 1e3))),
        "o": pd.Series(column(with_missing(st.one_of(texts, st.integers(-10 ** 25, 10 ** 25)))), dtype=object),
        # list cells (Arrow lists, read by value as lists) and categories of texts or numbers
        "l": pd.Series(column(with_missing(st.lists(st.one_of(st.floats(-1e6, 1e6), st.integers(-10 ** 20, 10 ** 20)),
                                                    max_size=4).map(lambda xs: [float(x) for x in xs]))),
                       dtype=pd.ArrowDtype(pa.list_(pa.float64()))),
        "c": pd.Series(column(with_missing(draw(st.sampled_from([texts, st.integers(-2, 6)])))), dtype="category"),
    })
    frame.index = draw(st.permutations(range(10, 10 + rows)))  # labels as after a filter, the cells kept
    return frame


def digits(value) -> float:
    return math.log10(abs(value)) if value else -math.inf


def assert_within(value, bound, formula):
    if isinstance(value, (pd.Series, np.ndarray)):
        return  # a whole column given where a vectorised form takes one value: that column itself, not new data
    if isinstance(value, (bool, np.bool_)):
        value = int(value)
    if isinstance(value, (np.integer, np.floating)):
        value = value.item()
    if isinstance(value, float) and bound["ints"] and value.is_integer() and abs(value) < 2 ** 53:
        # integers beside missing values come back from the row road as the floats that hold them exactly
        # (pandas' own reading of such results): the same number
        value = int(value)
    if isinstance(value, str):
        assert len(value) <= bound["len"] and len(value) <= bound["form"], (formula, value, bound)
        assert max(len(f(value)) for f in CASE_MAPS) <= bound["cased"], (formula, value, bound)
        return
    assert len(str(value)) <= bound["form"], (formula, value, bound)
    if isinstance(value, int):
        assert bound["ints"] and value <= bound["top"] + abs(bound["top"]) * 1e-12, (formula, value, bound)
        assert digits(value) <= bound["mag"] + 1e-9, (formula, value, bound)
    elif isinstance(value, float) and math.isfinite(value):
        assert digits(value) <= bound["mag"] + 1e-9, (formula, value, bound)


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(formula=formulas, df=frames())
def test_the_bound_is_never_below_what_the_formula_gives(formula, df):
    assert_bound_holds(formula, df, "PANDAS")


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(formula=formulas, df=frames())
def test_the_bound_is_never_below_what_the_formula_gives_on_dask(formula, df):
    dd = pytest.importorskip("dask.dataframe")
    import dask
    with dask.config.set({"dataframe.convert-string": False}), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert_bound_holds(formula, dd.from_pandas(df, npartitions=2), "DASK")


def assert_bound_holds(formula, df, engine):
    rows = len(df.index) if engine == "DASK" else len(df)
    try:
        bound = T._size_bound(tree_of(formula, df, rows), df, engine, None, True)
    except ValueError:
        return  # refused: could pass the size bounds
    except (NameError, SyntaxError, RuntimeError, TypeError):
        return  # not a formula that runs
    # only what is cheap to make is made
    assume(bound["len"] <= 10 ** 5 and bound["form"] <= 10 ** 5 and bound["mag"] <= 10 ** 4)
    step_frame = df.copy()
    from tarvenacore.steps import Step, StepParam, StepType
    step = Step()
    step.step_type = StepType.RUN_FORMULA
    step.step_params = {StepParam.NEW_COLUMN_NAME: "r", StepParam.FORMULA_EXPRESSION: formula}
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            result = TableCraftC._step_run_formula(step_frame, step)["r"]
            if hasattr(result, "compute"):
                result = result.compute(scheduler="sync")
    except Exception:  # noqa: BLE001 - formulas whose operands do not fit give their own errors
        return
    for value in result.tolist():
        if value is None or value is pd.NA or (isinstance(value, float) and math.isnan(value)):
            continue
        assert_within(value, bound, formula)


@st.composite
def category_frames(draw):
    """Frames whose every column is a category column (Spark holds their codes, the dtype their values)."""
    rows = draw(st.integers(1, 4))
    column = lambda elements: pd.Series(draw(st.lists(st.one_of(st.none(), elements), min_size=rows,  # noqa: E731
                                                      max_size=rows)), dtype="category")
    return pd.DataFrame({"s": column(texts), "t": column(texts), "n": column(st.integers(-2, 6)),
                         "f": column(st.floats(-1e3, 1e3)), "o": column(st.one_of(texts, st.integers(-10 ** 25, 10 ** 25)))})


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large,
                                                          HealthCheck.function_scoped_fixture])
@given(formula=formulas, df=category_frames())
def test_spark_reads_category_columns_by_their_values(spark, formula, df):
    # the codes are small integers; reading the values takes no Spark job
    ps = pytest.importorskip("pyspark.pandas")
    tree = tree_of(formula, df)
    try:
        want = T._size_bound(tree, df, "PANDAS", None, True)
    except (ValueError, NameError, SyntaxError, RuntimeError, TypeError) as e:
        with pytest.raises(type(e)):
            T._size_bound(tree, ps.from_pandas(df), "SPARK", None, True)
        return
    got = T._size_bound(tree, ps.from_pandas(df), "SPARK", None, True)
    # a part with no values at all (every cell missing) may leave an undefined bound: the same on both engines
    same = lambda x, y: x == y or (isinstance(x, float) and isinstance(y, float) and math.isnan(x) and math.isnan(y))  # noqa: E731
    assert got.keys() == want.keys() and all(same(got[k], want[k]) for k in want), (got, want)


# shrunk examples of the property above, kept as plain rows
@pytest.mark.parametrize("formula, columns", [
    ("UPPER(col[s])", {"s": ["\ufb03\u0390", None]}),
    ("col[s] * col[n]", {"s": ["ab", "c"], "n": pd.Series([3, None], dtype="Int64")}),
    ("STR(col[o])", {"o": pd.Series([10 ** 25, "x"], dtype=object)}),
    ("'%*d' % (col[n], N(5))", {"n": [7, 2]}),
    ("'%*d' % (col[o], col[n])", {"o": [-5], "n": [0]}),  # a negative width pads on the right
    ("SUBSTITUTE2(col[s], '', 'xyz')", {"s": ["abc", ""]}),
    ("CONCAT(col[s])", {"s": pd.Series([np.nan], dtype=object)}),  # the text of a missing value
    ("SLICE_REPL(col[s], 0, 1, TEXTJOIN('-', True, col[s]))", {"s": pd.Series([np.nan], dtype=object)}),
    ("SUM(ZFILL(2, 0), REPT(2, 1))", {"s": ["x"]}),  # texts where numbers are taken: refused, as each row refuses
    ("MAX(2, col[s])", {"s": pd.Series([np.nan], dtype=object)}),  # 2 as the float 2.0
    ("MAX(STR(2), col[s])", {"s": pd.Series([np.nan], dtype=object)}),  # the text '2' as the float 2.0
    ("MIN('1e300', col[s])", {"s": pd.Series([np.nan], dtype=object)}),  # five characters, 301 digits
    ("N(CONCAT(2))", {"s": ["x"]}),  # the text '2' as the integer 2
    ("N(col[s])", {"s": ["1e300", "1.5"]}),
    ("ABS(0)", {"s": ["x"]}),
    ("col[s] ** 0", {"s": pd.Series([np.nan], dtype=object)}),  # NaN ** 0 is 1
    ("INT(UPPER(2))", {"s": ["x"]}),  # the constant 2 is the text '2', which INT reads as the integer 2
    ("INT(CONCAT(10 ** 40))", {"s": ["x"]}),  # a text of 41 characters read as an integer of 41 digits
    ("T(2)", {"s": ["x"]}), ("T(True)", {"s": ["x"]}),  # a constant that is no text: the empty text
])
def test_plain_rows_of_the_property(formula, columns):
    df = pd.DataFrame(columns)
    bound = T._size_bound(tree_of(formula, df), df, "PANDAS", None, True)
    from tarvenacore.steps import Step, StepParam, StepType
    step = Step()
    step.step_type = StepType.RUN_FORMULA
    step.step_params = {StepParam.NEW_COLUMN_NAME: "r", StepParam.FORMULA_EXPRESSION: formula}
    try:
        values = TableCraftC._step_run_formula(df, step)["r"].tolist()
    except TypeError:
        # as in the property: operands that do not fit give their own errors, and no value to bound
        assert formula.startswith("SUM(ZFILL"), formula
        return
    for value in values:
        if value is not None and not (isinstance(value, float) and math.isnan(value)):
            assert_within(value, bound, formula)


@pytest.mark.parametrize("formula", ["MOD(col[s], col[s])", "col[s] % col[t]"])
def test_a_format_of_one_character_from_the_data_has_a_bound(formula):
    # a category of one-character texts formats nothing: its length, never an undefined bound
    df = pd.DataFrame({"s": pd.Series([None], dtype=pd.CategoricalDtype(["a"])), "t": pd.Series(["b"], dtype="category")})
    bound = T._size_bound(tree_of(formula, df), df, "PANDAS", None, True)
    assert not any(isinstance(v, float) and math.isnan(v) for v in bound.values()), bound
    assert bound["len"] == 1
