"""Formula validation and rewriting: the two written forms, the catalogue
lookups, the refused constructs and the whitelist of the rewritten text."""
from __future__ import annotations

import pytest

from tarvenacore.basekinds import TRVEng
from tarvenacore.tablecraft import TableCraftC
from tarvenacore.tablecraft2 import TableCraftC2

convert = TableCraftC._convert_to_pandas_function
P = TRVEng.PANDAS


@pytest.mark.parametrize("engine, rows, formula, fast, out", [
    (P, -1, "LEFT(col[Name], 2)", False, "TableCraftC2.trv_left(_trv_row['Name'], 2)"),
    (P, 1000, "LEFT(col[Name], 2)", True, "TableCraftC2.trv_left_fast('PANDAS', 1000,df['Name'], 2)"),
    (TRVEng.DASK, 5, "IF(col[A] > 3, PI(), 0)", True,
     "TableCraftC2.trv_if_fast('DASK', 5,df['A'] > 3, TableCraftC2.trv_pi_fast('DASK', 5,), 0)"),
    (P, -1, "T(col[A]) + LEFT(col[B], 1)", False, "TableCraftC2.trv_t(_trv_row['A']) + TableCraftC2.trv_left(_trv_row['B'], 1)"),
    (P, -1, "LEFT(col[B], 1) + T(col[A])", False, "TableCraftC2.trv_left(_trv_row['B'], 1) + TableCraftC2.trv_t(_trv_row['A'])"),
    (P, -1, "SIN(col[A]) + ASIN(col[B])", False, "TableCraftC2.trv_sin(_trv_row['A']) + TableCraftC2.trv_asin(_trv_row['B'])"),
    (P, -1, "LEFT(col[A], 1) + LEFT(col[B], 2)", False,
     "TableCraftC2.trv_left(_trv_row['A'], 1) + TableCraftC2.trv_left(_trv_row['B'], 2)"),
    (P, -1, "col[O'Brien] + col[a\\b]", False, "_trv_row['O\\'Brien'] + _trv_row['a\\\\b']"),
    (P, -1, "1 + 2", True, "1 + 2"),
    # capital words inside column names are names, not calls
    (P, 7, "col[SALES(2020)] + ABS(col[X(1)])", True, "df['SALES(2020)'] + TableCraftC2.trv_abs_fast('PANDAS', 7,df['X(1)'])"),
    (P, -1, "CONCAT(col[important], 'x')", False, "TableCraftC2.trv_concat(_trv_row['important'], 'x')"),
    # a reference or a call written inside a text constant is text: quotes of either kind, triple, escaped
    (P, -1, "CONCAT('col[b]', col[b])", False, "TableCraftC2.trv_concat('col[b]', _trv_row['b'])"),
    (P, 4, 'CONCAT("col[b] LEFT(", col[b])', True,
     "TableCraftC2.trv_concat_fast('PANDAS', 4,\"col[b] LEFT(\", df['b'])"),
    (P, -1, "CONCAT('it\\'s col[b]', col[O'B]) + '''x' col[c]'''", False,
     "TableCraftC2.trv_concat('it\\'s col[b]', _trv_row['O\\'B']) + '''x' col[c]'''"),
    (P, -1, "'\\\\' + col[b] + 'col[c'", False, "'\\\\' + _trv_row['b'] + 'col[c'"),
])
def test_rewritten_forms(engine, rows, formula, fast, out):
    assert convert(engine, rows, formula, fast) == out


def test_a_text_constant_holding_a_reference_or_a_call_is_no_reference_nor_call():
    # an unknown capital word in quotes is no call; the validation still reads every quoted text
    assert TableCraftC._all_f_has_fast("CONCAT('RAND(', col[b])") is True
    TableCraftC._validate_eval("CONCAT('FOO(', col[b])")
    with pytest.raises(RuntimeError, match="Importing libraries"):
        TableCraftC._validate_eval("CONCAT('col[import]', col[b])")
    assert TableCraftC._replace_column_names_for_pandas("'col[a]' + col[a]", True) == "'col[a]' + df['a']"


def test_column_and_function_steps_alone():
    assert TableCraftC._replace_column_names_for_pandas("col[a] + col[b]", remove_col_names=True) == "_col_name_ + _col_name_"
    assert TableCraftC._replace_column_names_for_pandas("col[a]", True, True) == "df['a']"
    assert TableCraftC._replace_function_names(P, 3, "ABS(1)", True) == "TableCraftC2.trv_abs_fast('PANDAS', 3,1)"
    assert TableCraftC._replace_function_names(P, 3, "df['ABS(1)']", True) == "df['ABS(1)']"
    # lower-case names and a blank before "(" are no formula calls: kept, then refused by the whitelist
    for formula in ("left(col[A], 1)", "LEFT (col[A], 1)"):
        TableCraftC._validate_eval(formula)
        text = TableCraftC._replace_column_names_for_pandas(formula)
        assert TableCraftC._replace_function_names(P, -1, text) == formula.replace("col[A]", "_trv_row['A']")
        with pytest.raises(NameError, match=f"^name '{formula.split('(')[0].strip()}' is not defined$"):
            convert(P, -1, formula)


@pytest.mark.parametrize("formula, exc, msg", [
    ("FOO(1)", NameError, "Unknown function FOO. "),
    ("ABS(col[A]) + FOO(BAR(1))", NameError, "Unknown function FOO. "),
    ("col[A", AttributeError, "Formula does not have closing ] for col["),
    ("CONCAT('important', col[A])", RuntimeError, "Importing libraries is not supported"),
    ("CONCAT('ev' + 'al(', col[A])", RuntimeError, "Using eval is not supported"),
    ("col[A].__class__", RuntimeError, "Accessing private members with __ is not supported"),
    ("__import__('os')", RuntimeError, "Accessing private members with __ is not supported"),
    ("CONCAT('as' 't.', col[A])", RuntimeError, "Using ast is not supported"),
    ("(lambda: 1)()", RuntimeError, "Using lambda functions is not supported"),
    ("exec('1')", RuntimeError, "Using exec is not supported"),
])
def test_refused_by_the_checks(formula, exc, msg):
    with pytest.raises(exc) as info:
        TableCraftC._validate_eval(formula)
    assert str(info.value).strip("'\"") == msg or info.value.args[0] == msg
    with pytest.raises(exc):
        convert(P, -1, formula)


# Hostile formulas that pass the Part's text checks and are stopped by the
# whitelist of the rewritten text before anything is evaluated.
HOSTILE = [
    "col[A].to_csv('/tmp/x.csv')",
    "df.to_csv('/tmp/x.csv')",
    "TableCraftC2.arr_fn.clear()",
    "TableCraftC2.trv_abs.__globals__",
    "[x for x in col[A]]",
    "{1: 2}",
    "ABS(*col[A])",
    "ABS(**{'a': 1})",
    "col[A][0]",
    "(x := 1)",
    "ABS(col[A]).real",
    "df",
    "_trv_row",
    "f'{1}'",
    "col[A] if True else TableCraftC2",
]


@pytest.mark.parametrize("formula", HOSTILE)
@pytest.mark.parametrize("fast", [False, True])
def test_hostile_formulas_refused(formula, fast):
    with pytest.raises(RuntimeError):
        convert(P, 3, formula, fast)


@pytest.mark.parametrize("formula, name", [
    ("len(col[A])", "len"), ("open('/tmp/x')", "open"), ("ABS(x) + 1", "x"), ("print", "print"),
])
@pytest.mark.parametrize("fast", [False, True])
def test_names_no_namespace_binds_fail_as_evaluation_would_but_before_it(formula, name, fast):
    # the evaluation namespaces hold no built-ins: the interpreter's NameError,
    # raised by the check of the rewritten text
    with pytest.raises(NameError, match=f"^name '{name}' is not defined$"):
        convert(P, 3, formula, fast)


def test_rewritten_text_that_is_not_one_expression_is_a_syntax_error_naming_the_source():
    with pytest.raises(SyntaxError) as info:
        convert(P, -1, "ABS(col[A]")
    assert info.value.filename == "<formula>"


def test_catalogue_lookups():
    assert TableCraftC._find_f("ABS").name == "ABS"
    assert TableCraftC._find_f("abs") is None
    assert TableCraftC._has_fast_f("ABS") and not TableCraftC._has_fast_f("FACT")
    assert not TableCraftC._has_fast_f("A.B")
    assert TableCraftC._all_f_has_fast("1 + 2") and TableCraftC._all_f_has_fast("FOO(1)")
    assert TableCraftC._all_f_has_fast("ABS(col[FACT(x)])")
    assert not TableCraftC._all_f_has_fast("ABS(1) + FACT(3) + ABS(2)")


def test_has_fast_asks_the_library_for_the_dotted_name(monkeypatch):
    monkeypatch.setattr(TableCraftC2, "trv_a_b_fast", staticmethod(lambda *a: 0), raising=False)
    assert TableCraftC._has_fast_f("A.B")


@pytest.mark.parametrize("call, name", [
    (lambda: convert(P, True, "1"), "row_count"),
    (lambda: convert(P, 1.0, "1"), "row_count"),
    (lambda: convert(P, 1, None), "formula_str"),
    (lambda: TableCraftC._all_f_has_fast(b"1"), "formula_str"),
])
def test_argument_types(call, name):
    with pytest.raises(TypeError, match=name):
        call()
