"""Every catalogue function's forms take the parameters the catalogue's own tables name, in that order, with those
defaults, by position and by keyword: the per-row form its own names (`trv_abs(n)`), the vectorised form the engine,
the row count and then its own (`trv_abs_fast(engine, row_count, col)`). The table below is those tables as they
stand; a catalogue row without an entry fails, and so does a form whose signature differs."""
from __future__ import annotations

import inspect

import pandas as pd
import pytest

from tarvenacore.tablecraft2 import TableCraftC2 as T

# name: (per-row form's parameters, vectorised form's parameters or None where the row has none)
FORMS = {
    'ABS': ('(n)', '(engine, row_count, col)'),
    'ACOS': ('(n)', '(engine, row_count, col)'),
    'ASIN': ('(n)', '(engine, row_count, col)'),
    'ATAN': ('(n)', '(engine, row_count, col)'),
    'COS': ('(n)', '(engine, row_count, col)'),
    'COT': ('(n)', '(engine, row_count, col)'),
    'ACOT': ('(n)', '(engine, row_count, col)'),
    'DEGREES': ('(n)', '(engine, row_count, col)'),
    'FACT': ('(n)', None),
    'INT': ('(n)', '(engine, row_count, col)'),
    'INT2': ('(n)', '(engine, row_count, col)'),
    'LOG': ('(n, b=10)', '(engine, row_count, col, b=10)'),
    'LOG2': ('(n)', '(engine, row_count, col)'),
    'LOG10': ('(n)', '(engine, row_count, col)'),
    'MOD': ('(n, d)', '(engine, row_count, col, d)'),
    'POWER': ('(n, p)', '(engine, row_count, col, p)'),
    'RADIANS': ('(n)', '(engine, row_count, col)'),
    'AROUND': ('(n)', '(engine, row_count, col)'),
    'ROUND': ('(n, d)', '(engine, row_count, col, d)'),
    'SINH': ('(n)', '(engine, row_count, col)'),
    'COSH': ('(n)', '(engine, row_count, col)'),
    'TANH': ('(n)', '(engine, row_count, col)'),
    'ARCSINH': ('(n)', '(engine, row_count, col)'),
    'ARCCOSH': ('(n)', '(engine, row_count, col)'),
    'ARCTANH': ('(n)', '(engine, row_count, col)'),
    'SIN': ('(n)', '(engine, row_count, col)'),
    'SIGN': ('(n)', '(engine, row_count, col)'),
    'SQRT': ('(n)', '(engine, row_count, col)'),
    'TAN': ('(n)', '(engine, row_count, col)'),
    'TRUNC': ('(n, digits=0)', '(engine, row_count, col, digits=0)'),
    'PI': ('()', '(engine, row_count)'),
    'SUMSQ': ('(*args)', None),
    'PRODUCT': ('(*args)', '(engine, row_count, *col)'),
    'QUOTIENT': ('(n, d)', '(engine, row_count, col, d)'),
    'SQRTPI': ('(n)', '(engine, row_count, col)'),
    'CEILING': ('(n, significance)', None),
    'CEILING2': ('(n)', '(engine, row_count, col)'),
    'FLOOR': ('(n, significance)', None),
    'FLOOR2': ('(n)', '(engine, row_count, col)'),
    'EXP': ('(n)', '(engine, row_count, col)'),
    'LN': ('(n)', '(engine, row_count, col)'),
    'MULTINOMIAL': ('(*args)', None),
    'BASE': ('(number, radix, min_length=None)', None),
    'DECIMAL': ('(t, radix)', None),
    'RAND': ('()', None),
    'RANDBETWEEN': ('(bottom, top)', None),
    'MEDIAN': ('(*args)', None),
    'ISEVEN': ('(n)', '(engine, row_count, col)'),
    'ISODD': ('(n)', '(engine, row_count, col)'),
    'VALUE': ('(t)', '(engine, row_count, col)'),
    'FLOAT': ('(t)', '(engine, row_count, col)'),
    'ISNUMBER': ('(x)', '(engine, row_count, col)'),
    'SUM': ('(*args)', '(engine, row_count, *col)'),
    'NANSUM': ('(*args)', '(engine, row_count, *col)'),
    'NANPROD': ('(*args)', '(engine, row_count, *col)'),
    'CBRT': ('(n)', '(engine, row_count, col)'),
    'SQUARE': ('(n)', '(engine, row_count, col)'),
    'NEGATIVE': ('(n)', '(engine, row_count, col)'),
    'N': ('(x)', None),
    'REPLACE_EMPTY_NUM': ('(n, r)', '(engine, row_count, col, r)'),
    'FIX': ('(n)', '(engine, row_count, col)'),
    'SUBTRACT': ('(n1, n2)', '(engine, row_count, col1, col2)'),
    'MULTIPLY': ('(n1, n2)', '(engine, row_count, col1, col2)'),
    'DIVIDE': ('(n1, n2)', '(engine, row_count, col1, col2)'),
    'GCD': ('(n1, n2)', '(engine, row_count, col1, col2)'),
    'LCM': ('(n1, n2)', '(engine, row_count, col1, col2)'),
    'ADD': ('(n1, n2)', '(engine, row_count, col1, col2)'),
    'REMAINDER': ('(n1, n2)', '(engine, row_count, col1, col2)'),
    'HYPOT': ('(n1, n2)', '(engine, row_count, col1, col2)'),
    'HEAVISIDE': ('(n1, n2)', '(engine, row_count, col1, col2)'),
    'CREATE_INDICES': ('()', '(engine, row_count)'),
    'LEFT': ('(t, chars=1)', '(engine, row_count, col, chars=1)'),
    'RIGHT': ('(t, chars=1)', None),
    'MID': ('(s, start, how_many)', '(engine, row_count, s, start, how_many)'),
    'LEN': ('(t)', '(engine, row_count, col)'),
    'TRIM': ('(t)', '(engine, row_count, col)'),
    'CLEAN': ('(t)', None),
    'PROPER': ('(t)', '(engine, row_count, col)'),
    'TITLE': ('(t)', '(engine, row_count, col)'),
    'CASEFOLD': ('(t)', '(engine, row_count, col)'),
    'SWAPCASE': ('(t)', '(engine, row_count, col)'),
    'ISALNUM': ('(t)', '(engine, row_count, col)'),
    'ISALPHA': ('(t)', '(engine, row_count, col)'),
    'ISDIGIT': ('(t)', '(engine, row_count, col)'),
    'ISSPACE': ('(t)', '(engine, row_count, col)'),
    'ISLOWER': ('(t)', '(engine, row_count, col)'),
    'ISUPPER': ('(t)', '(engine, row_count, col)'),
    'ISTITLE': ('(t)', '(engine, row_count, col)'),
    'ISNUMERIC': ('(t)', '(engine, row_count, col)'),
    'ISDECIMAL': ('(t)', '(engine, row_count, col)'),
    'FIND': ('(to_find, within, start_num=1)', '(engine, row_count, to_find, within, start_num=1)'),
    'FIND2': ('(find, within, start_pos=0, end_pos=None)', '(engine, row_count, find, within, start_pos=0, end_pos=None)'),
    'SEARCH': ('(to_find, within, start_num=1)', '(engine, row_count, to_find, within, start_num=1)'),
    'SEARCH2': ('(find, within, start_pos=0, end_pos=None)', '(engine, row_count, find, within, start_pos=0, end_pos=None)'),
    'EXACT': ('(t1, t2)', '(engine, row_count, t1, t2)'),
    'T': ('(t)', None),
    'UPPER': ('(t)', '(engine, row_count, col)'),
    'LOWER': ('(n)', '(engine, row_count, col)'),
    'REPT': ('(t, n)', '(engine, row_count, t, n)'),
    'TEXTJOIN': ('(delimiter, ignore_empty, *args)', None),
    'TEXTJOIN2': ('(*args)', '(engine, row_count, *args)'),
    'TEXTCONCAT': ('(*args)', '(engine, row_count, *args)'),
    'REPLACE': ('(t, start_num, num_chars, new_text)', None),
    'REPLACE2': ('(t, old, new, max_count=None)', '(engine, row_count, col, old, new, max_count=None)'),
    'TEXT': ('(x, format_ignored=None)', '(engine, row_count, col, format_ignored=None)'),
    'STR': ('(t)', '(engine, row_count, col)'),
    'SUBSTITUTE': ('(text, old_text, new_text, instance_num=0)', None),
    'SUBSTITUTE2': ('(t, old, new)', '(engine, row_count, t, old, new)'),
    'CHAR': ('(n)', '(engine, row_count, col)'),
    'CODE': ('(t)', None),
    'UNICHAR': ('(n)', '(engine, row_count, col)'),
    'UNICODE': ('(t)', None),
    'RJUST': ('(args, width, fillchar)', '(engine, row_count, col, width, fillchar)'),
    'CONTAINS': ('(args, pat)', '(engine, row_count, col, pat)'),
    'LJUST': ('(args, width, fillchar)', '(engine, row_count, col, width, fillchar)'),
    'ZFILL': ('(args, width)', '(engine, row_count, col, width)'),
    'SLICE': ('(args, start, stop, step)', '(engine, row_count, col, start, stop, step)'),
    'SLICE_REPL': ('(args, start, stop, repl)', '(engine, row_count, col, start, stop, repl)'),
    'PAD': ('(args, width, side, fillchar)', '(engine, row_count, col, width, side, fillchar)'),
    'COUNTT': ('(args, counts)', '(engine, row_count, col, counts)'),
    'STARTSWITH': ('(args, startswith)', '(engine, row_count, col, startswith)'),
    'ENDSWITH': ('(args, endswith)', '(engine, row_count, col, endswith)'),
    'LTRIM': ('(args, to_strip)', '(engine, row_count, col, to_strip)'),
    'RTRIM': ('(args, to_strip)', '(engine, row_count, col, to_strip)'),
    'CONCAT': ('(*args)', '(engine, row_count, *args)'),
    'CONCATENATE': ('(*args)', '(engine, row_count, *args)'),
    'ISTEXT': ('(t)', None),
    'ISNONTEXT': ('(t)', None),
    'ISBLANK': ('(t)', '(engine, row_count, col)'),
    'TYPE': ('(t)', None),
    'IF': ('(logic, if_true, if_false)', '(engine, row_count, logic, if_true, if_false)'),
    'AND': ('(*args)', '(engine, row_count, *args)'),
    'OR': ('(*args)', '(engine, row_count, *args)'),
    'ISERR': ('(*args)', None),
    'ISERROR': ('(*args)', None),
    'ISLOGICAL': ('(x)', '(engine, row_count, x)'),
    'IS_NTH_ELEMENT': ('(col, nth)', '(engine, row_count, col, nth)'),
    'NA': ('()', '(engine, row_count)'),
    'IFNA': ('(value, value_if_none)', '(engine, row_count, df, value_if_none)'),
    'NOT': ('(v)', '(engine, row_count, col)'),
    'TRUE': ('()', '(engine, row_count)'),
    'FALSE': ('()', '(engine, row_count)'),
    'IS_EQUAL': ('(col1, col2)', '(engine, row_count, col1, col2)'),
    'IS_UNEQUAL': ('(col1, col2)', '(engine, row_count, col1, col2)'),
    'IS_LT_OR_EQ': ('(col1, col2)', '(engine, row_count, col1, col2)'),
    'IS_GT_OR_EQ': ('(col1, col2)', '(engine, row_count, col1, col2)'),
    'IS_GREATER_THAN': ('(col1, col2)', '(engine, row_count, col1, col2)'),
    'IS_LESS_THAN': ('(col1, col2)', '(engine, row_count, col1, col2)'),
    'XOR': ('(*args)', '(engine, row_count, *args)'),
    'DATE': ('(year, month, day)', '(engine, row_count, year, month, day)'),
    'TIME': ('(hour, minute, second)', '(engine, row_count, hour, minute, second)'),
    'YEAR': ('(t)', '(engine, row_count, col)'),
    'MONTH': ('(t)', '(engine, row_count, col)'),
    'DAY': ('(t)', '(engine, row_count, col)'),
    'DAYS_IN_MONTH': ('(t)', '(engine, row_count, col)'),
    'DAY_OF_YEAR': ('(t)', '(engine, row_count, col)'),
    'DAY_OF_WEEK': ('(t)', '(engine, row_count, col)'),
    'WEEK_OF_YEAR': ('(t)', '(engine, row_count, col)'),
    'HOUR': ('(t)', '(engine, row_count, col)'),
    'MINUTE': ('(t)', '(engine, row_count, col)'),
    'SECOND': ('(t)', '(engine, row_count, col)'),
    'IS_LEAP_YEAR': ('(t)', '(engine, row_count, col)'),
    'MONTH_NAME': ('(t)', '(engine, row_count, col)'),
    'DAY_NAME': ('(t)', '(engine, row_count, col)'),
    'MILLISECOND': ('(t)', '(engine, row_count, col)'),
    'NOW': ('()', '(engine, row_count)'),
    'TODAY': ('()', '(engine, row_count)'),
    'DATEVALUE': ('(s, date_format="%Y-%m-%d %H:%M:%S")', None),
    'TIMEVALUE': ('(s)', None),
    'EDATE_M': ('(dt, m)', '(engine, row_count, dt, m)'),
    'EDATE_Y': ('(t, y)', '(engine, row_count, dt, y)'),
    'EDATE_D': ('(t, d)', '(engine, row_count, dt, d)'),
    'DAYS': ('(dt_end, dt_start)', '(engine, row_count, dt_end, dt_start)'),
    'MAX': ('(*args)', None),
    'MAXA': ('(*args)', None),
    'MIN': ('(*args)', None),
    'MINA': ('(*args)', None),
    'LARGE': ('(*args)', None),
    'SMALL': ('(*args)', None),
    'PERMUT': ('(x, y)', None),
    'PERMUTATIONA': ('(x, y)', None),
    'AVERAGE': ('(*args)', None),
    'AVERAGEA': ('(*args)', None),
    'MODE': ('(*args)', None),
    'MODE_SNGL': ('(*args)', None),
    'HARMEAN': ('(*args)', None),
    'PERCENTILE': ('(*args)', None),
    'PERCENTILE_INC': ('(*args)', None),
    'PERCENTILE_EXC': ('(*args)', None),
    'QUARTILE': ('(*args)', None),
    'QUARTILE_INC': ('(*args)', None),
    'QUARTILE_EXC': ('(*args)', None),
    'RANK': ('(*args)', None),
    'RANK_EQ': ('(*args)', None),
    'AVEDEV': ('(*args)', None),
    'STDEV': ('(*args)', None),
    'STDEV_S': ('(*args)', None),
    'STDEVA': ('(*args)', None),
    'STDEVP': ('(*args)', None),
    'STDEV_P': ('(*args)', None),
    'STDEVPA': ('(*args)', None),
    'VAR': ('(*args)', None),
    'VAR_S': ('(*args)', None),
    'VARA': ('(*args)', None),
    'VARP': ('(*args)', None),
    'VAR_P': ('(*args)', None),
    'VARPA': ('(*args)', None),
}


def plain_signature(form):
    """The parameters as the tables write them: names, `*` before a variable-length tail, defaults, no types."""
    parts = []
    for p in inspect.signature(form).parameters.values():
        text = ("*" if p.kind is p.VAR_POSITIONAL else "") + p.name
        if p.default is not p.empty:
            text += "=" + repr(p.default).replace("'", '"')
        parts.append(text)
    return "(" + ", ".join(parts) + ")"


def test_every_catalogue_row_has_an_entry_and_nothing_else_does():
    names = [row[1] for row in T.arr_fn]
    assert sorted(names) == sorted(FORMS)


@pytest.mark.parametrize("name", sorted(FORMS))
def test_the_forms_take_the_tables_parameters(name):
    per_row, fast = FORMS[name]
    stem = "trv_" + name.lower()
    assert plain_signature(getattr(T, stem)) == per_row
    if fast is None:
        assert not hasattr(T, stem + "_fast")
    else:
        assert plain_signature(getattr(T, stem + "_fast")) == fast


# a constant of each catalogue type, for the forms' parameters by their cells
CONSTANT = {"Integer": 2, "Decimal": 2, "Boolean": True, "Text": "ab", "Any": 2, "DateTime": pd.Timestamp("2024-01-02")}


def outcome(call):
    try:
        out = call()
    except Exception as e:  # the refusal itself is compared
        return type(e), str(e)
    # (by its text, so that NaN, which equals nothing, matches NaN)
    return "value", repr(out.tolist() if isinstance(out, pd.Series) else out)


@pytest.mark.parametrize("row", [r for r in T.arr_fn if hasattr(T, "trv_" + r[1].lower() + "_fast")], ids=lambda r: r[1])
def test_each_vectorised_parameter_is_the_same_by_position_and_by_keyword(row):
    form = getattr(T, "trv_" + row[1].lower() + "_fast")
    params = list(inspect.signature(form).parameters.values())[2:]
    named = [p for p in params if p.kind is p.POSITIONAL_OR_KEYWORD]
    if not named:
        return  # engine, row count and a tail alone: nothing to name
    values = [CONSTANT[row[6][i][1].split(", ")[0]] if i < len(row[6]) else p.default for i, p in enumerate(named)]
    by_position = outcome(lambda: form("PANDAS", 1, *values))
    assert outcome(lambda: form(engine="PANDAS", row_count=1, **{p.name: v for p, v in zip(named, values)})) == \
        by_position
    assert outcome(lambda: form("PANDAS", 1, values[0], **{p.name: v for p, v in zip(named[1:], values[1:])})) == \
        by_position


@pytest.mark.parametrize("call, want", [
    (lambda s: T.trv_exp_fast(engine="PANDAS", row_count=3, col=s), [1.0, 2.718281828459045, 7.38905609893065]),
    (lambda s: T.trv_log_fast("PANDAS", 3, col=2 ** s, b=2), [0.0, 1.0, 2.0]),
    (lambda s: T.trv_multiply_fast("PANDAS", 3, col1=s, col2=2), [0.0, 2.0, 4.0]),
    (lambda s: T.trv_round_fast("PANDAS", 3, col=s / 3, d=2), [0.0, 0.33, 0.67]),
    (lambda s: T.trv_trunc_fast("PANDAS", 3, col=s / 3, digits=1), [0.0, 0.3, 0.6]),
    (lambda s: T.trv_replace_empty_num_fast("PANDAS", 3, col=s.where(s > 0), r=-1), [-1.0, 1.0, 2.0]),
    (lambda s: T.trv_upper_fast(engine="PANDAS", row_count=3, col=s.astype(str)), ["0.0", "1.0", "2.0"]),
    (lambda s: T.trv_left_fast("PANDAS", 3, col=pd.Series(["abc", "de", "f"]), chars=2), ["ab", "de", "f"]),
    (lambda s: T.trv_edate_d_fast("PANDAS", 3, dt=pd.Series(pd.to_datetime(["2024-01-01"] * 3)), d=1).dt.day,
     [2, 2, 2]),
])
def test_keyword_calls_of_vectorised_forms_compute(call, want):
    assert call(pd.Series([0.0, 1.0, 2.0])).tolist() == want
