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
