"""The calling machinery every formula function shares."""
import inspect
import typing

import pytest

TableCraftC2 = pytest.importorskip("tarvenacore.tablecraft2", reason="tablecraft2 loads computekit, which is not built here").TableCraftC2

FUNCTIONS = {k: getattr(TableCraftC2, k) for k in vars(TableCraftC2) if k.startswith(("trv_", "get_"))}


def reference(name, fn):
    """A plain function of the same name and parameters, defined in a class of the same name."""
    parts = []
    for p in inspect.signature(fn).parameters.values():
        if p.kind is p.VAR_POSITIONAL:
            parts.append("*" + p.name)
        elif p.default is not p.empty:
            parts.append(f"{p.name}={p.default!r}")
        else:
            parts.append(p.name)
    ns = {}
    exec(f"class TableCraftC2:\n    @staticmethod\n    def {name}({', '.join(parts)}): return None\n", ns)
    return getattr(ns["TableCraftC2"], name)


def outcome(fn, args, kwargs):
    try:
        fn(*args, **kwargs)
    except TypeError as e:
        return str(e)
    return None


CALLS = [((), {}), ((None,) * 9, {}), ((None,), {"zz": 1}), ((None, None), {"engine": 1}), ((), {"n": None}),
         ((None,), {"n": None}), ((), {"engine": None, "row_count": None, "col": None, "zz": 2})]


# The text, logic, date and statistics formulas word binding errors as a compiled extension does.
COMPILED_WORDING = {"trv_" + row[1].lower() + suffix for row in TableCraftC2.arr_fn if row[0] != "MATH"
                    for suffix in ("", "_fast")}


def compiled_outcome(fn, args, kwargs):
    """The binding error a compiled extension gives for the call, or None when the call binds."""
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


@pytest.mark.parametrize("fn, args, kwargs, message", [
    ("trv_now", (1,), {}, "trv_now() takes no arguments (1 given)"),
    ("trv_today", (1, 2), {}, "trv_today() takes no arguments (2 given)"),
    ("trv_permut", (5,), {}, "trv_permut() takes exactly 2 positional arguments (1 given)"),
    ("trv_permut", (5, 2, 1), {}, "trv_permut() takes exactly 2 positional arguments (3 given)"),
    ("trv_permut", (), {"y": 2}, "trv_permut() takes exactly 2 positional arguments (0 given)"),
    ("trv_permut", (5,), {"y": 2, "x": 1}, "trv_permut() got multiple values for keyword argument 'x'"),
    ("trv_small", (1, 2), {"k": 1}, "trv_small() got an unexpected keyword argument 'k'"),
])
def test_compiled_wording_examples(fn, args, kwargs, message):
    with pytest.raises(TypeError) as e:
        getattr(TableCraftC2, fn)(*args, **kwargs)
    assert str(e.value) == message


def test_binding_errors_worded_as_a_compiled_extension_words_them():
    checked = 0
    for name in sorted(COMPILED_WORDING & FUNCTIONS.keys()):
        fn = FUNCTIONS[name]
        for args, kwargs in CALLS:
            expected = compiled_outcome(fn, args, kwargs)
            if expected is None:
                continue
            assert outcome(fn, args, kwargs) == expected, (name, args, kwargs)
            checked += 1
    assert checked > 700


def test_binding_errors_are_the_hosts_word_for_word():
    checked = 0
    for name, fn in FUNCTIONS.items():
        if name in COMPILED_WORDING:
            continue
        ref = reference(name, fn)
        for args, kwargs in CALLS:
            expected = outcome(ref, args, kwargs)
            if expected is None:
                continue  # the call binds; what the body does is tested elsewhere
            assert outcome(fn, args, kwargs) == expected, (name, args, kwargs)
            checked += 1
    assert checked > 300


@pytest.mark.parametrize("fn, args, message", [
    ("trv_fact", (5.0,), "Argument 'n' has incorrect type (expected int, got float)"),
    ("trv_fact", (True,), "Argument 'n' has incorrect type (expected int, got bool)"),
    ("trv_gcd", (1.5, None), "Argument 'n1' has incorrect type (expected int, got float)"),
    ("trv_gcd", (12, True), "Argument 'n2' has incorrect type (expected int, got bool)"),
    ("trv_round", (2.5, 0.0), "Argument 'd' has incorrect type (expected int, got float)"),
    ("trv_trunc", (3.7, 1.0), "Argument 'digits' has incorrect type (expected int, got float)"),
    ("trv_trunc_fast", ("PANDAS", 1, 3.7, 1.0), "Argument 'digits' has incorrect type (expected int, got float)"),
    ("trv_value", (None,), "Argument 't' has incorrect type (expected str, got NoneType)"),
    ("trv_decimal", ("101", 2.0), "Argument 'radix' has incorrect type (expected int, got float)"),
    ("trv_base", (True, 2), "Argument 'number' has incorrect type (expected int, got bool)"),
    ("trv_iseven", ("np",), "Argument 'n' has incorrect type (expected int, got str)"),
    ("trv_left", (None,), "Argument 't' has incorrect type (expected str, got NoneType)"),
    ("trv_date", (2024.0, 1, 1), "Argument 'year' has incorrect type (expected int, got float)"),
    ("trv_permut", (3, False), "Argument 'y' has incorrect type (expected int, got bool)"),
])
def test_declared_int_and_str_are_exact(fn, args, message):
    with pytest.raises(TypeError) as e:
        getattr(TableCraftC2, fn)(*args)
    assert str(e.value) == message


def test_numpy_scalars_and_keyword_values_are_checked_too():
    import numpy as np
    with pytest.raises(TypeError, match=r"expected int, got numpy.int64"):
        TableCraftC2.trv_iseven(np.int64(4))
    with pytest.raises(TypeError, match=r"Argument 'digits'"):
        TableCraftC2.trv_trunc(n=1.5, digits=None)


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
    with pytest.raises(TypeError, match=r"^TableCraftC2.trv_sum\(\) got an unexpected keyword argument 'args'$"):
        TableCraftC2.trv_sum(args=1)
    assert isinstance(vars(TableCraftC2)["trv_abs"], staticmethod)
    assert getattr(TableCraftC2, "trv_abs") is vars(TableCraftC2)["trv_abs"].__func__


def test_binding_is_checked_before_the_body_runs():
    with pytest.raises(TypeError, match=r"^trv_if\(\) takes exactly 3 positional arguments \(2 given\)$"):
        TableCraftC2.trv_if(True, 1)
