"""Naming helpers for formulas registered on Spark."""
from __future__ import annotations

import pytest

from tarvenacore.tablecraft import TableCraftC as T


@pytest.mark.parametrize("text, safe", [
    ("Total Price ($)", "Total_Price_"), ("a__b", "a_b"), ("prix_été x", "prix_t_x"), ("", ""), ("ÄÖ", "_"),
])
def test_safe_name(text, safe):
    assert T._get_python_safe_name(text) == safe


def test_formula_name():
    assert T._get_spark_final_formula_name("Total Price ($)") == "_trv_formula_total_price_"
    assert T._get_spark_final_formula_name("") == "_trv_formula_"


@pytest.mark.parametrize("formula, positional, args", [
    ("ABS(col[a]) + col[b] * col[a]", "ABS(args[0]) + args[1] * args[0]", "a, b"),
    ("col[a] + col[b]", "args[0] + args[1]", "a, b"),
    ("1 + 2", "1 + 2", ""),
    ("col[unit price] + col[ a ] + col[a]", "args[0] + args[1] + args[2]", "unit price,  a , a"),
    ("col[] + col[a]", "args[0] + args[1]", "a"),
    ("col[a] + col[]", "args[0] + args[1]", "a, "),
    ("'xcol[q]' + col[é]", "'xargs[0]' + args[1]", "q, é"),
])
def test_positional_formula_and_arguments(formula, positional, args):
    assert T._get_spark_eval(formula) == positional
    assert T._get_formula_col_args(formula) == args


@pytest.mark.parametrize("op", ["_get_spark_eval", "_get_formula_col_args"])
def test_unclosed_reference(op):
    with pytest.raises(AttributeError) as info:
        getattr(T, op)("ABS(col[a)")
    assert str(info.value) == "Formula does not have closing ] for column statement col["


@pytest.mark.parametrize("op, name", [("_get_python_safe_name", "statement"),
                                      ("_get_spark_final_formula_name", "new_column_name"),
                                      ("_get_spark_eval", "formula_str"), ("_get_formula_col_args", "formula_str")])
def test_text_only(op, name):
    with pytest.raises(TypeError, match=name):
        getattr(T, op)(None)
