"""The calling machinery every formula function shares."""
from datetime import datetime
import inspect
import typing

import numpy as np
import pandas as pd

import pytest

TableCraftC2 = pytest.importorskip("tarvenacore.tablecraft2", reason="tablecraft2 loads computekit, which is not built here").TableCraftC2

def catalogue_functions():
    """Every registered formula function, found through the catalogue, and the column helpers."""
    names = []
    for row in TableCraftC2.arr_fn:
        per_row = "trv_" + row[1].lower()
        names.append(per_row)
        if hasattr(TableCraftC2, per_row + "_fast"):
            names.append(per_row + "_fast")
    return names + ["get_pdx", "get_column", "get_column_n"]


def expected_binding_error(fn, args, kwargs):
    """The binding error a compiled extension gives for the call, or None when the call binds:
    too many positional arguments, then the first required parameter given neither way (the count
    given is the number bound before it), then a keyword naming no parameter or one given by
    position. A variable argument list takes positional arguments only."""
    params = list(inspect.signature(fn).parameters.values())
    named = [p for p in params if p.kind is not p.VAR_POSITIONAL]
    var = len(named) < len(params)
    required = sum(p.default is p.empty for p in named)

    def count(given):
        if not named and not var:
            return f"{fn.__name__}() takes no arguments ({given} given)"
        exact = required == len(named) and not var
        expected, how = ((len(named), "exactly") if exact else (required, "at least") if given < required
                         else (len(named), "at most"))
        return f"{fn.__name__}() takes {how} {expected} positional argument{'' if expected == 1 else 's'} ({given} given)"

    if len(args) > len(named) and not var:
        return count(len(args))
    for i in range(len(args), len(named)):
        if named[i].name not in kwargs and named[i].default is named[i].empty:
            return count(i)
    names = [p.name for p in named]
    for k in kwargs:
        if k not in names:
            return f"{fn.__name__}() got an unexpected keyword argument '{k}'"
        if names.index(k) < len(args):
            return f"{fn.__name__}() got multiple values for keyword argument '{k}'"
    return None


def arity_calls(fn):
    """Calls that miss the function's parameters in every way: none, one too few, one too many,
    the required ones by keyword but one, a parameter twice, an unknown keyword, *args by name."""
    params = list(inspect.signature(fn).parameters.values())
    named = [p.name for p in params if p.kind is not p.VAR_POSITIONAL]
    required = [p.name for p in params if p.kind is not p.VAR_POSITIONAL and p.default is p.empty]
    calls = [((), {}), ((None,) * (len(named) + 1), {}), ((None,) * (len(named) + 5), {}),
             ((None,) * max(len(required) - 1, 0), {}), ((None,) * len(named), {"zz": 1}),
             ((), {"args": 1}), ((), {"col": 1, "zz": 2})]
    if required:
        calls.append(((), {n: None for n in required[1:]}))
        calls.append(((None,) * len(required), {required[0]: None}))
        calls.append(((None,), {n: None for n in required[:-1]}))
    if len(named) > len(required):
        calls.append(((None,) * len(named), {named[-1]: None}))
    return calls


def outcome(fn, args, kwargs):
    try:
        fn(*args, **kwargs)
    except TypeError as e:
        return str(e)
    return None


@pytest.mark.parametrize("fn, args, kwargs, message", [
    ("trv_sin", (), {}, "trv_sin() takes exactly 1 positional argument (0 given)"),
    ("trv_sin", (1, 2), {}, "trv_sin() takes exactly 1 positional argument (2 given)"),
    ("trv_pi", (1,), {}, "trv_pi() takes no arguments (1 given)"),
    ("trv_rand", (1, 2), {}, "trv_rand() takes no arguments (2 given)"),
    ("trv_pi", (), {"n": 1}, "trv_pi() got an unexpected keyword argument 'n'"),
    ("trv_log", (), {}, "trv_log() takes at least 1 positional argument (0 given)"),
    ("trv_log", (1, 2, 3), {}, "trv_log() takes at most 2 positional arguments (3 given)"),
    ("trv_log", (), {"b": 2}, "trv_log() takes at least 1 positional argument (0 given)"),
    ("trv_log", (8,), {"n": 8}, "trv_log() got multiple values for keyword argument 'n'"),
    ("trv_log", (8,), {"base": 2}, "trv_log() got an unexpected keyword argument 'base'"),
    ("trv_log_fast", ("PANDAS", 1), {}, "trv_log_fast() takes at least 3 positional arguments (2 given)"),
    ("trv_sin_fast", ("PANDAS", 1, 2, 3), {}, "trv_sin_fast() takes exactly 3 positional arguments (4 given)"),
    ("trv_add", (1,), {"n1": 2}, "trv_add() takes exactly 2 positional arguments (1 given)"),
    ("trv_sum", (), {"args": 1}, "trv_sum() got an unexpected keyword argument 'args'"),
    ("trv_sum_fast", (), {"engine": "PANDAS"}, "trv_sum_fast() takes at least 2 positional arguments (1 given)"),
    ("trv_base", (2, 2, None, 1), {}, "trv_base() takes at most 3 positional arguments (4 given)"),
    ("trv_base", (2,), {}, "trv_base() takes at least 2 positional arguments (1 given)"),
    ("trv_now", (1,), {}, "trv_now() takes no arguments (1 given)"),
    ("trv_today", (1, 2), {}, "trv_today() takes no arguments (2 given)"),
    ("trv_permut", (5,), {}, "trv_permut() takes exactly 2 positional arguments (1 given)"),
    ("trv_permut", (5, 2, 1), {}, "trv_permut() takes exactly 2 positional arguments (3 given)"),
    ("trv_permut", (), {"y": 2}, "trv_permut() takes exactly 2 positional arguments (0 given)"),
    ("trv_permut", (5,), {"y": 2, "x": 1}, "trv_permut() got multiple values for keyword argument 'x'"),
    ("trv_small", (1, 2), {"k": 1}, "trv_small() got an unexpected keyword argument 'k'"),
    ("get_column", (None, 1), {}, "get_column() takes exactly 4 positional arguments (2 given)"),
    ("trv_sin", (1,), {"\udc80": 1}, "trv_sin() got an unexpected keyword argument '\udc80'"),
    ("get_pdx", (), {"engine": 1, "e": 2}, "get_pdx() got an unexpected keyword argument 'e'"),
])
def test_binding_wording_examples(fn, args, kwargs, message):
    with pytest.raises(TypeError) as e:
        getattr(TableCraftC2, fn)(*args, **kwargs)
    assert str(e.value) == message


def test_every_registered_function_words_its_binding_errors_one_way():
    names = catalogue_functions()
    assert {k for k in vars(TableCraftC2) if k.startswith(("trv_", "get_"))} == set(names)
    checked = 0
    for name in names:
        fn = getattr(TableCraftC2, name)
        for args, kwargs in arity_calls(fn):
            expected = expected_binding_error(fn, args, kwargs)
            if expected is None:
                continue  # the call binds; what the body does is tested elsewhere
            assert outcome(fn, args, kwargs) == expected, (name, args, kwargs)
            checked += 1
    assert checked > 2500


def test_a_keyword_name_that_is_not_text_is_refused():
    with pytest.raises(TypeError, match="keywords must be strings$"):
        TableCraftC2.trv_sin(**{1: 2})


@pytest.mark.parametrize("fn, args, message", [
    ("trv_fact", (True,), "Argument 'n' has incorrect type (expected int, got bool)"),
    ("trv_gcd", (12, True), "Argument 'n2' has incorrect type (expected int, got bool)"),
    ("trv_value", (7,), "Argument 't' has incorrect type (expected str, got int)"),
    ("trv_base", (True, 2), "Argument 'number' has incorrect type (expected int, got bool)"),
    ("trv_iseven", ("np",), "Argument 'n' has incorrect type (expected int, got str)"),
    ("trv_left", (b"ab",), "Argument 't' has incorrect type (expected str, got bytes)"),
    ("trv_permut", (3, False), "Argument 'y' has incorrect type (expected int, got bool)"),
])
def test_declared_int_and_str_are_exact(fn, args, message):
    with pytest.raises(TypeError) as e:
        getattr(TableCraftC2, fn)(*args)
    assert str(e.value) == message


# a float where an integer is taken: a whole number is that integer, a fraction refused naming the function
@pytest.mark.parametrize("fn, args, want", [
    ("trv_fact", (5.0,), 120.0), ("trv_gcd", (12.0, 18), 6), ("trv_round", (2.5, 0.0), 2.0),
    ("trv_trunc", (3.75, 1.0), 3.7), ("trv_decimal", ("101", 2.0), 5), ("trv_date", (2024.0, 1, 1), datetime(2024, 1, 1)),
    ("trv_gcd", (1.5, None), "GCD takes a whole number for 'n1' (got 1.5)"),
    ("trv_round", (2.5, 0.5), "ROUND takes a whole number for 'd' (got 0.5)"),
    ("trv_trunc_fast", ("PANDAS", 1, 3.7, 1.5), "TRUNC takes a whole number for 'digits' (got 1.5)"),
    ("trv_date", (2024.5, 1, 1), "DATE takes a whole number for 'year' (got 2024.5)"),
    ("trv_fact", (float("inf"),), "FACT takes a whole number for 'n' (got inf)"),
])
def test_a_float_where_an_integer_is_declared(fn, args, want):
    if isinstance(want, str):
        with pytest.raises(ValueError) as e:
            getattr(TableCraftC2, fn)(*args)
        assert str(e.value) == want
    else:
        assert getattr(TableCraftC2, fn)(*args) == want


def test_numpy_scalars_and_keyword_values_are_checked_too():
    import numpy as np
    # numpy's integers are the integers they hold, numpy's floats read as the host's (a whole one that integer, a
    # fraction refused); flags stay refused
    assert TableCraftC2.trv_iseven(np.int64(4)) is True and TableCraftC2.trv_isodd(np.uint8(3)) is True
    assert TableCraftC2.trv_iseven(np.float32(4.0)) is True and TableCraftC2.trv_iseven(np.float64(4.0)) is True
    with pytest.raises(TypeError, match=r"expected int, got numpy.bool"):
        TableCraftC2.trv_iseven(np.bool_(True))
    with pytest.raises(TypeError, match=r"expected int, got numpy.complex128"):
        TableCraftC2.trv_iseven(np.complex128(4))
    with pytest.raises(ValueError, match=r"^ISEVEN takes a whole number for 'n' \(got 4.5\)$"):
        TableCraftC2.trv_iseven(np.float64(4.5))
    with pytest.raises(TypeError, match=r"Argument 'digits'"):
        TableCraftC2.trv_trunc(n=1.5, digits="2")


def test_unions_any_and_tails_are_not_enforced():
    assert TableCraftC2.trv_add("ab", "cd") == "abcd"  # declared Union[int, float]
    assert TableCraftC2.trv_isnumber(None) is False  # declared Any
    assert TableCraftC2.trv_sum(1, 2.5) == 3.5


def test_function_attributes():
    log = TableCraftC2.trv_log
    assert (log.__name__, log.__qualname__, log.__module__) == ("trv_log", "TableCraftC2.trv_log",
                                                                 "tarvenacore.tablecraft2")
    assert log.__defaults__ == (10,) and log.__kwdefaults__ is None
    assert TableCraftC2.trv_log_fast.__defaults__ == (10,)
    assert TableCraftC2.trv_trunc.__defaults__ == (0,) and TableCraftC2.trv_trunc_fast.__defaults__ == (0,)
    assert TableCraftC2.trv_base.__defaults__ == (None,)
    assert TableCraftC2.trv_abs.__defaults__ is None
    assert TableCraftC2.trv_datevalue.__defaults__ == ("%Y-%m-%d %H:%M:%S",)
    assert TableCraftC2.trv_find2.__defaults__ == (0, None)
    number = typing.Union[int, float]
    assert log.__annotations__ == {"n": number, "b": number, "return": number}
    assert TableCraftC2.trv_trunc.__annotations__ == {"n": number, "digits": int, "return": int}
    assert TableCraftC2.trv_trunc_fast.__annotations__ == {"digits": int}
    assert TableCraftC2.trv_acos.__annotations__["return"] == typing.Union[float, int]
    assert repr(TableCraftC2.trv_sinh.__annotations__["n"]) == "typing.Union[float, int]"
    assert TableCraftC2.trv_isnumber.__annotations__ == {"x": typing.Any, "return": bool}
    assert TableCraftC2.trv_sum.__annotations__ == {"args": number, "return": number}
    assert TableCraftC2.trv_abs_fast.__annotations__ == {}
    sig = inspect.signature(TableCraftC2.trv_base)
    assert str(sig) == "(number: int, radix: int, min_length=None) -> str"
    assert str(inspect.signature(TableCraftC2.trv_sum_fast)) == "(engine, row_count, *col)"
    assert str(inspect.signature(TableCraftC2.trv_textjoin)) == \
        "(delimiter: str, ignore_empty: bool, *args: str) -> str"


def test_called_by_position_or_keyword_and_reached_as_static_attribute():
    assert TableCraftC2.trv_log(n=100) == 2.0
    assert TableCraftC2.trv_log(8, b=2) == 3.0
    assert TableCraftC2.trv_log_fast(engine="PANDAS", row_count=1, col=100) == 2.0
    assert TableCraftC2.trv_sum_fast("PANDAS", 2, 1, 2).tolist() == [3.0, 3.0]
    with pytest.raises(TypeError, match=r"^trv_sum\(\) got an unexpected keyword argument 'args'$"):
        TableCraftC2.trv_sum(args=1)
    assert isinstance(vars(TableCraftC2)["trv_abs"], staticmethod)
    assert getattr(TableCraftC2, "trv_abs") is vars(TableCraftC2)["trv_abs"].__func__


def test_binding_is_checked_before_the_body_runs():
    with pytest.raises(TypeError, match=r"^trv_if\(\) takes exactly 3 positional arguments \(2 given\)$"):
        TableCraftC2.trv_if(True, 1)


FIXED_FORMS = [n for n in catalogue_functions()
               if n.endswith("_fast") and str(inspect.signature(getattr(TableCraftC2, n))) == "(engine, row_count)"]


@pytest.mark.parametrize("name", FIXED_FORMS)
def test_a_form_of_the_engine_and_the_row_count_alone_is_a_builtin_that_binds_as_every_form(name):
    # the interpreter's direct call of a builtin; the binding and its wording are every form's
    fn = getattr(TableCraftC2, name)
    assert inspect.isbuiltin(fn) and fn.__module__ == "tarvenacore.tablecraft2" and fn.__name__ == name
    assert fn.__self__.declared == (("engine", None), ("row_count", None))
    assert outcome(fn, ("PANDAS", 3), {}) is None and outcome(fn, (), {"engine": "X", "row_count": 1}) is None
    for args, kwargs in [(("PANDAS",), {}), (("PANDAS", 1, 2), {}), (("PANDAS", 1), {"col": 1}),
                         (("PANDAS",), {"engine": "X"}), ((), {"row_count": 1})]:
        assert outcome(fn, args, kwargs) == expected_binding_error(fn, args, kwargs)


class Series(pd.Series):
    """A column that counts the reads of its storage (its dtype); a form's result is a plain column."""

    reads = 0

    @property
    def dtype(self):
        Series.reads += 1
        return super().dtype

    @property
    def _constructor(self):
        return pd.Series


# the reads of a column's storage a call makes, per column: the form's own body's and one more by the
# reading of the call's arguments, whatever the storage of numbers
@pytest.mark.parametrize("name, consts, reads", [
    ("square", (), {"float64": 7, "int64": 5, "Int64": 5}),
    ("abs", (), {"float64": 5, "int64": 5, "Int64": 5}),
    ("sqrt", (), {"float64": 6, "int64": 6, "Int64": 5}),
    ("round", (2,), {"float64": 4, "int64": 6, "Int64": 5}),
    ("add", ("col",), {"float64": 3, "int64": 4, "Int64": 4}),
])
@pytest.mark.parametrize("storage", ["float64", "int64", "Int64"])
def test_a_column_of_numbers_is_read_for_its_storage_once_before_the_body(name, consts, reads, storage):
    col = Series(pd.array(np.arange(1, 6), dtype=storage))
    args = [col if c == "col" else c for c in consts]
    Series.reads = 0
    out = getattr(TableCraftC2, f"trv_{name}_fast")("PANDAS", 5, col, *args)
    assert Series.reads <= reads[storage] * (1 + sum(a is col for a in args))
    # the same values as the column's plain storage gives
    plain = pd.Series(col.to_numpy(dtype=col.to_numpy().dtype))
    same = getattr(TableCraftC2, f"trv_{name}_fast")("PANDAS", 5, plain, *[plain if a is col else a for a in args])
    assert out.tolist() == same.tolist()
