"""A value given where a function takes an integer, read the same way on every road (vectorised, per row, instant
evaluation, constants alone): a float holding a whole number is that integer, NaN there a missing result, and a
fraction is refused naming the function. The table holds a call for every parameter that a per-row form declares an
integer (the catalogue's own inventory); a parameter without a row fails."""
from __future__ import annotations

import inspect
import warnings

import numpy as np
import pandas as pd
import pytest

from tablecraft_support import make_step, plain
from tarvenacore.tablecraft import TableCraftC
from tarvenacore.tablecraft2 import TableCraftC2 as T

ROADS = ["vectorised", "per row", "instant"]

# (function, parameter) -> the call, {} where the parameter's value goes
INTEGER_CALLS = {
    ("FACT", "n"): "FACT({})", ("ROUND", "d"): "ROUND(1.25, {})", ("TRUNC", "digits"): "TRUNC(1.25, {})",
    ("BASE", "number"): "BASE({}, 2)", ("BASE", "radix"): "BASE(5, {})", ("DECIMAL", "radix"): "DECIMAL('11', {})",
    ("ISEVEN", "n"): "ISEVEN({})", ("ISODD", "n"): "ISODD({})",
    ("GCD", "n1"): "GCD({}, 6)", ("GCD", "n2"): "GCD(6, {})", ("LCM", "n1"): "LCM({}, 6)", ("LCM", "n2"): "LCM(6, {})",
    ("LEFT", "chars"): "LEFT(col[s], {})", ("RIGHT", "chars"): "RIGHT(col[s], {})",
    ("MID", "start"): "MID(col[s], {}, 1)", ("MID", "how_many"): "MID(col[s], 0, {})",
    ("FIND", "start_num"): "FIND('b', col[s], {})", ("FIND2", "start_pos"): "FIND2('b', col[s], {})",
    ("SEARCH", "start_num"): "SEARCH('b', col[s], {})", ("SEARCH2", "start_pos"): "SEARCH2('b', col[s], {})",
    ("REPT", "n"): "REPT(col[s], {})",
    ("REPLACE", "start_num"): "REPLACE(col[s], {}, 1, 'x')", ("REPLACE", "num_chars"): "REPLACE(col[s], 1, {}, 'x')",
    ("SUBSTITUTE", "instance_num"): "SUBSTITUTE(col[s], 'b', 'x', {})",
    ("CHAR", "n"): "CHAR({})", ("UNICHAR", "n"): "UNICHAR({})", ("ZFILL", "width"): "ZFILL(col[s], {})",
    ("DATE", "year"): "DATE({}, 1, 1)", ("DATE", "month"): "DATE(2024, {}, 1)", ("DATE", "day"): "DATE(2024, 1, {})",
    ("TIME", "hour"): "TIME({}, 1, 1)", ("TIME", "minute"): "TIME(1, {}, 1)", ("TIME", "second"): "TIME(1, 1, {})",
    ("EDATE_M", "m"): "EDATE_M(DATE(2024, 1, 31), {})", ("EDATE_Y", "y"): "EDATE_Y(DATE(2024, 2, 29), {})",
    ("EDATE_D", "d"): "EDATE_D(DATE(2024, 1, 31), {})",
    ("PERMUT", "x"): "PERMUT({}, 2)", ("PERMUT", "y"): "PERMUT(16, {})",
    ("PERMUTATIONA", "x"): "PERMUTATIONA({}, 2)", ("PERMUTATIONA", "y"): "PERMUTATIONA(16, {})",
}


def declared(kind):
    """(function, parameter) of every per-row form's parameter declared `kind`, from the catalogue."""
    out = set()
    for row in T.arr_fn:
        for p in inspect.signature(getattr(T, "trv_" + row[1].lower())).parameters.values():
            if p.annotation is kind:
                out.add((row[1], p.name))
    return out


def test_every_declared_integer_parameter_has_a_row():
    assert declared(int) == set(INTEGER_CALLS)


FRAME = pd.DataFrame({"s": ["ab", "5b", None], "w": [2.0, np.nan, 16.0],
                      "k": pd.array([2, None, 16], dtype="Int64")})


def outcome(formula, road, monkeypatch):
    """The values (as the host holds them, every missing value one) or the refusal's type and text."""
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            if road == "instant":
                return [plain(TableCraftC.instant_eval(formula, FRAME, i)) for i in range(len(FRAME))]
            if road == "per row":
                monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
            step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula)
            return [plain(v) for v in TableCraftC._step_run_formula(FRAME.copy(), step)["y"].tolist()]
    except Exception as e:  # the refusal is compared
        return type(e)
    finally:
        monkeypatch.undo()


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("key", sorted(INTEGER_CALLS))
def test_a_whole_float_where_an_integer_is_taken_is_that_integer(key, road, monkeypatch):
    call = INTEGER_CALLS[key]
    assert outcome(call.format("2.0"), road, monkeypatch) == outcome(call.format("2"), road, monkeypatch)
    # a column read as floats because of a gap: its integers, the gap a missing result
    assert outcome(call.format("col[w]"), road, monkeypatch) == outcome(call.format("col[k]"), road, monkeypatch)
    with pytest.raises(ValueError, match=rf"^{key[0]} takes a whole number for '{key[1]}' \(got 2\.5\)$"):
        step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=call.format("2.5"))
        if road == "instant":
            TableCraftC.instant_eval(call.format("2.5"), FRAME, 0)
        else:
            if road == "per row":
                monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
            TableCraftC._step_run_formula(FRAME.copy(), step)


def test_the_users_cases():
    years = pd.DataFrame({"year": [2024.0, np.nan, 2023.0]})
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="d", FORMULA_EXPRESSION="DATE(col[year], 1, 1)")
    out = TableCraftC._step_run_formula(years, step)["d"]
    assert [plain(v) for v in out] == [pd.Timestamp("2024-01-01"), plain(None), pd.Timestamp("2023-01-01")]
    assert str(out.dtype) == "datetime64[ns]"  # the vectorised form's own dates (read through to_datetime)
    assert T.trv_gcd(4.0, 6) == 2 and T.trv_iseven(4.0) is True
    with pytest.raises(ValueError, match=r"^GCD takes a whole number for 'n1' \(got 4\.5\)$"):
        T.trv_gcd(4.5, 6)


# ---- a number or truth value constant where a text is taken ------------------------------------------------------

# (function, parameter) -> the call, {} where the constant goes: the function's first text alone is a constant, any
# later one stands beside a column
TEXT_CALLS = {
    ("DECIMAL", "t"): "DECIMAL({}, 2)", ("VALUE", "t"): "VALUE({})", ("FLOAT", "t"): "FLOAT({})",
    ("LEFT", "t"): "LEFT({}, 2)", ("RIGHT", "t"): "RIGHT({}, 2)", ("MID", "s"): "MID({}, 1, 2)", ("LEN", "t"): "LEN({})",
    ("TRIM", "t"): "TRIM({})", ("CLEAN", "t"): "CLEAN({})", ("PROPER", "t"): "PROPER({})", ("TITLE", "t"): "TITLE({})",
    ("CASEFOLD", "t"): "CASEFOLD({})", ("SWAPCASE", "t"): "SWAPCASE({})", ("UPPER", "t"): "UPPER({})",
    ("LOWER", "n"): "LOWER({})", ("T", "t"): "T({})", ("CODE", "t"): "CODE({})", ("UNICODE", "t"): "UNICODE({})",
    ("ISALNUM", "t"): "ISALNUM({})", ("ISALPHA", "t"): "ISALPHA({})", ("ISDIGIT", "t"): "ISDIGIT({})",
    ("ISSPACE", "t"): "ISSPACE({})", ("ISLOWER", "t"): "ISLOWER({})", ("ISUPPER", "t"): "ISUPPER({})",
    ("ISTITLE", "t"): "ISTITLE({})", ("ISNUMERIC", "t"): "ISNUMERIC({})", ("ISDECIMAL", "t"): "ISDECIMAL({})",
    ("FIND", "to_find"): "FIND({}, col[s])", ("FIND", "within"): "FIND('1', {})",
    ("FIND2", "find"): "FIND2({}, col[s])", ("FIND2", "within"): "FIND2('1', {})",
    ("SEARCH", "to_find"): "SEARCH({}, col[s])", ("SEARCH", "within"): "SEARCH('1', {})",
    ("SEARCH2", "find"): "SEARCH2({}, col[s])", ("SEARCH2", "within"): "SEARCH2('1', {})",
    ("EXACT", "t1"): "EXACT({}, col[s])", ("EXACT", "t2"): "EXACT(col[s], {})", ("REPT", "t"): "REPT({}, 2)",
    ("TEXTJOIN", "delimiter"): "TEXTJOIN({}, True, col[s], 'x')", ("TEXTJOIN", "args"): "TEXTJOIN('-', True, col[s], {})",
    ("TEXTJOIN2", "args"): "TEXTJOIN2(col[s], {})", ("TEXTCONCAT", "args"): "TEXTCONCAT(col[s], {})",
    ("CONCAT", "args"): "CONCAT(col[s], {})", ("CONCATENATE", "args"): "CONCATENATE(col[s], {})",
    ("REPLACE", "t"): "REPLACE({}, 1, 1, 'x')", ("REPLACE", "new_text"): "REPLACE(col[s], 1, 1, {})",
    ("REPLACE2", "t"): "REPLACE2({}, '1', 'x')", ("REPLACE2", "old"): "REPLACE2(col[s], {}, 'x')",
    ("REPLACE2", "new"): "REPLACE2(col[s], 'b', {})",
    ("SUBSTITUTE", "text"): "SUBSTITUTE({}, '1', 'x')", ("SUBSTITUTE", "old_text"): "SUBSTITUTE(col[s], {}, 'x')",
    ("SUBSTITUTE", "new_text"): "SUBSTITUTE(col[s], 'b', {})",
    ("SUBSTITUTE2", "t"): "SUBSTITUTE2({}, '1', 'x')", ("SUBSTITUTE2", "old"): "SUBSTITUTE2(col[s], {}, 'x')",
    ("SUBSTITUTE2", "new"): "SUBSTITUTE2(col[s], 'b', {})",
    ("RJUST", "args"): "RJUST({}, 6, '*')", ("RJUST", "fillchar"): "RJUST(col[s], 6, {})",
    ("LJUST", "args"): "LJUST({}, 6, '*')", ("LJUST", "fillchar"): "LJUST(col[s], 6, {})",
    ("PAD", "args"): "PAD({}, 6, 'both', '*')", ("PAD", "side"): "PAD(col[s], 6, {}, '*')",
    ("PAD", "fillchar"): "PAD(col[s], 6, 'left', {})", ("ZFILL", "args"): "ZFILL({}, 6)",
    ("SLICE", "args"): "SLICE({}, 0, 2, 1)", ("SLICE_REPL", "args"): "SLICE_REPL({}, 0, 1, 'x')",
    ("SLICE_REPL", "repl"): "SLICE_REPL(col[s], 0, 1, {})",
    ("CONTAINS", "args"): "CONTAINS({}, '1')", ("CONTAINS", "pat"): "CONTAINS(col[s], {})",
    ("COUNTT", "args"): "COUNTT({}, '1')", ("COUNTT", "counts"): "COUNTT(col[s], {})",
    ("STARTSWITH", "args"): "STARTSWITH({}, '1')", ("STARTSWITH", "startswith"): "STARTSWITH(col[s], {})",
    ("ENDSWITH", "args"): "ENDSWITH({}, '1')", ("ENDSWITH", "endswith"): "ENDSWITH(col[s], {})",
    ("LTRIM", "args"): "LTRIM({}, '1')", ("LTRIM", "to_strip"): "LTRIM(col[s], {})",
    ("RTRIM", "args"): "RTRIM({}, '1')", ("RTRIM", "to_strip"): "RTRIM(col[s], {})",
    ("DATEVALUE", "s"): "DATEVALUE({}, '%Y%m%d')", ("DATEVALUE", "date_format"): "DATEVALUE('2024', {})",
    ("TIMEVALUE", "s"): "TIMEVALUE({})",
}
# the constant each row gives, and the text it is
CONSTANTS = {("DATEVALUE", "s"): ("20240101", "'20240101'"), ("DATEVALUE", "date_format"): ("2024", "'2024'"),
             ("PAD", "side"): ("True", "'True'")}


def text_parameters():
    """(function, parameter) of every catalogue parameter of type Text, by its per-row form's name (the catalogue's
    named parameters in the form's order, a repeated one as the form's variable-length tail)."""
    out = set()
    for row in T.arr_fn:
        params = list(inspect.signature(getattr(T, "trv_" + row[1].lower())).parameters.values())
        named = [p.name for p in params if p.kind is not p.VAR_POSITIONAL]
        tail = [p.name for p in params if p.kind is p.VAR_POSITIONAL]
        at = 0
        for label, kind, _ in row[6]:
            if label.startswith("*") or at >= len(named):
                name = tail[0] if tail else None
            else:
                name, at = named[at], at + 1
            if kind == "Text" and name:
                out.add((row[1], name))
    return out


def test_every_text_parameter_has_a_row():
    assert text_parameters() == set(TEXT_CALLS)


TEXT_FRAME = pd.DataFrame({"s": ["ab", "a1b", "12"], "n": [1, 2, 3]})


def text_outcome(formula, road, monkeypatch):
    try:
        with warnings.catch_warnings(), np.errstate(all="ignore"):
            warnings.simplefilter("ignore")
            if road == "instant":
                return [plain(TableCraftC.instant_eval(formula, TEXT_FRAME, i)) for i in range(len(TEXT_FRAME))]
            if road == "constants alone":
                value = TableCraftC.instant_eval(formula, TEXT_FRAME, -1)
                return [plain(v) for v in value.tolist()] if hasattr(value, "tolist") else plain(value)
            if road == "per row":
                monkeypatch.setattr(TableCraftC, "_all_f_has_fast", staticmethod(lambda formula_str: False))
            step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula)
            return [plain(v) for v in TableCraftC._step_run_formula(TEXT_FRAME.copy(), step)["y"].tolist()]
    except Exception as e:  # the refusal is compared
        return type(e)
    finally:
        monkeypatch.undo()


@pytest.mark.parametrize("road", ROADS + ["constants alone"])
@pytest.mark.parametrize("key", sorted(TEXT_CALLS))
def test_a_number_constant_where_a_text_is_taken_is_its_text(key, road, monkeypatch):
    call = TEXT_CALLS[key]
    if road == "constants alone" and "col[" in call:
        pytest.skip("the call reads a column")
    number, text = CONSTANTS.get(key, ("12", "'12'"))
    assert text_outcome(call.format(number), road, monkeypatch) == text_outcome(call.format(text), road, monkeypatch)


@pytest.mark.parametrize("road", ROADS + ["constants alone"])
@pytest.mark.parametrize("constant, text", [
    ("5", "5"), ("2.5", "2.5"), ("1e20", "1E+20"), ("-0.0", "-0.0"), ("10 ** 30", "1" + "0" * 30), ("True", "TRUE"),
    ("1 + 2", "3"), ("2 / 1", "2.0"), ("1 == 1", "TRUE"), ("ABS(-2)", "2"), ("LEN('abc')", "3"),
    ("INT(2.7)", "2"), ("SUM(1, 2)", "3"), ("TRUE()", "TRUE"), ("PI()", "3.141592653589793"),
    ("UPPER(5)", "5"), ("MAX(1, 2)", "2.0"),  # (MAX gives a float of numbers)
])
def test_a_constant_is_worked_out_once_and_given_as_its_text(constant, text, road, monkeypatch):
    # the same text on every road, a column beside it or not
    got = text_outcome(f"UPPER({constant})", road, monkeypatch)
    assert got == ([text] * 3 if road != "constants alone" or not isinstance(got, str) else text)
    if road != "constants alone":
        assert text_outcome(f"CONCAT(col[s], UPPER({constant}))", road, monkeypatch) == [
            s + text for s in TEXT_FRAME["s"]]


@pytest.mark.parametrize("road", ROADS)
def test_a_number_a_column_holds_is_no_constant(road, monkeypatch):
    # each row's form refuses a number cell; a function of each row's own value is no constant either
    assert text_outcome("UPPER(col[n])", road, monkeypatch) is TypeError
    assert text_outcome("UPPER(col[n] + 1)", road, monkeypatch) is TypeError
    assert text_outcome("UPPER(CREATE_INDICES())", road, monkeypatch) in (TypeError, AttributeError)
    monkeypatch.setattr(T, "trv_rand", staticmethod(lambda: 0.5))  # (each row's own draw, whatever it is)
    assert text_outcome("CONCAT(UPPER(RAND()), RIGHT(col[s], 1))", road, monkeypatch) is TypeError


def test_a_constant_text_on_dask_partitions():
    dd = pytest.importorskip("dask.dataframe")
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION="CONCAT(RIGHT(col[s], 1), UPPER(1 + 2))")
    out = TableCraftC._step_run_formula(dd.from_pandas(TEXT_FRAME, npartitions=2), step)["y"].compute()
    assert out.tolist() == ["b3", "b3", "23"]


# ---- whole floats at the edges --------------------------------------------------------------------------------------

@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("given, want", [
    ("4.0", True), ("-0.0", True), ("9.2e18", True), ("-9223372036854775808.0", True),  # whole, within int64
    ("9223372036854775808.0", OverflowError), ("1e300", OverflowError), ("-1e300", OverflowError),
    ("2.0000000000000004", ValueError), ("FLOAT('inf')", ValueError),
])
def test_a_whole_float_beyond_int64_is_refused_naming_the_function(given, want, road, monkeypatch):
    got = outcome(f"ISEVEN({given})", road, monkeypatch)
    assert got == (want if isinstance(want, type) else [want] * len(FRAME))


def test_a_float_column_beyond_int64_is_refused_naming_the_function():
    frame = pd.DataFrame({"w": [2.0 ** 63, 2.0, np.nan]})
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION="ISEVEN(col[w])")
    with pytest.raises(OverflowError, match=r"^ISEVEN takes a whole number within 64-bit integers for 'n' "
                                            r"\(got 9\.223372036854776e\+18\)$"):
        TableCraftC._step_run_formula(frame, step)
    # the last float below 2 ** 63 is an int64 (every road)
    frame = pd.DataFrame({"w": [2.0 ** 63 - 1024, -2.0 ** 63, np.nan]})
    assert [plain(v) for v in TableCraftC._step_run_formula(frame, step)["y"]] == [True, True, plain(None)]
    assert T.trv_iseven(-2.0 ** 63) is True


def test_whole_floats_on_dask_partitions_and_spark_batches(spark):
    dd = pytest.importorskip("dask.dataframe")
    ps = pytest.importorskip("pyspark.pandas")
    frame = pd.DataFrame({"year": [2024.0, np.nan, 2023.0, 2020.0], "s": ["ab", "c", "de", "f"]})
    formula = "CONCAT(STR(ISEVEN(col[year])), LEFT(col[s], col[year] - 2019), UPPER(1 + 2))"
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y", FORMULA_EXPRESSION=formula)
    want = [plain(v) for v in TableCraftC._step_run_formula(frame.copy(), step)["y"]]
    assert want[0] == "True" + "ab" + "3"
    got = TableCraftC._step_run_formula(dd.from_pandas(frame, npartitions=2), step)["y"].compute()
    assert [plain(v) for v in got] == want
    on_spark = ps.from_pandas(frame).spark.repartition(2)
    got = TableCraftC._step_run_formula(on_spark, step)["y"].to_pandas().sort_index()
    assert [plain(v) for v in got] == want
    # a formula that numbers the rows takes the engine's own row-wise apply, its row function shipped with the
    # constants it works out once
    step = make_step("RUN_FORMULA", NEW_COLUMN_NAME="y",
                     FORMULA_EXPRESSION="CONCAT(UPPER(1 + 2), RIGHT(col[s], 1), STR(CREATE_INDICES() * 0))")
    want = [plain(v) for v in TableCraftC._step_run_formula(frame.copy(), step)["y"]]
    assert want == ["3b0", "3c0", "3e0", "3f0"]
    assert [plain(v) for v in TableCraftC._step_run_formula(ps.from_pandas(frame), step)["y"].to_pandas()] == want
    got = TableCraftC._step_run_formula(dd.from_pandas(frame, npartitions=2), step)["y"].compute()
    assert [plain(v) for v in got] == want
