"""Text functions refuse bad input with the host's errors: wrong types, missing
values of both kinds, huge repeat counts, invalid code points, over-long and
invalid patterns, bad widths, fills and steps."""
import functools
import re
import signal

import numpy as np
import pandas as pd
import pytest
from decimal import Decimal
from workcost import processor_time

from tarvenacore.tablecraft2 import TableCraftC2 as T

D2 = Decimal(2)  # a number no integer parameter takes (a whole float is its integer)

nan = float("nan")


def type_msg(name, expected, got):
    return re.escape("Argument '%s' has incorrect type (expected %s, got %s)" % (name, expected, got))


@pytest.mark.parametrize("fn, args, name, expected, got", [
    ("upper", (b"a",), "t", "str", "bytes"), ("lower", (5,), "n", "str", "int"),
    ("title", (1.5,), "t", "str", "float"), ("isalpha", (5.0,), "t", "str", "float"),
    ("upper", (np.str_("a"),), "t", "str", "numpy.str_"), ("len", (True,), "t", "str", "bool"),
    ("left", ("abc", D2), "chars", "int", "decimal.Decimal"), ("left", ("abc", True), "chars", "int", "bool"),
    ("slice", (5, 1, 2, 1), "args", "str", "int"),
    ("ltrim", (np.float64(1.5), None), "args", "str", "numpy.float64"),
    ("zfill", (nan, D2), "width", "int", "decimal.Decimal"), ("zfill", ("1", True), "width", "int", "bool"),
    ("find", ("a", 5), "within", "str", "int"), ("find", ("a", "abc", D2), "start_num", "int", "decimal.Decimal"),
    ("find2", (1, "abc"), "find", "str", "int"), ("exact", ("a", 1.5), "t2", "str", "float"),
    ("contains", (5, "a"), "args", "str", "int"), ("replace", ("a", 1, D2, "x"), "num_chars", "int", "decimal.Decimal"),
    ("substitute", ("a", "a", "b", D2), "instance_num", "int", "decimal.Decimal"),
    ("replace2", ("a", "a", 5), "new", "str", "int"), ("rept", (1.5, 2), "t", "str", "float"),
    ("rept", ("a", D2), "n", "int", "decimal.Decimal"), ("char", (D2,), "n", "int", "decimal.Decimal"),
    ("char", (True,), "n", "int", "bool"), ("code", (b"",), "t", "str", "bytes"), ("t", (12,), "t", "str", "int"),
    ("textjoin", (5, True, "a"), "delimiter", "str", "int"),
])
def test_row_forms_refuse_wrong_types(fn, args, name, expected, got):
    with pytest.raises(TypeError, match="^%s$" % type_msg(name, expected, got)):
        getattr(T, "trv_" + fn)(*args)


@pytest.mark.parametrize("missing", [None, nan, pd.NA, np.float64(nan)])
@pytest.mark.parametrize("fn, args", [
    ("isalpha", ("?",)), ("ltrim", ("?", None)), ("upper", ("?",)), ("left", ("?", 2)), ("find", ("a", "?")),
    ("exact", ("a", "?")), ("replace2", ("a", "a", "?")), ("code", ("?",)), ("t", ("?",)), ("float", ("?",)),
])
def test_row_forms_give_a_missing_cell_back_missing(fn, args, missing):
    # whatever marker the column's storage uses for a missing text (object: None or NaN; "string": NA)
    assert getattr(T, "trv_" + fn)(*[missing if a == "?" else a for a in args]) is pd.NA


def test_a_missing_text_still_leaves_the_other_arguments_checked():
    with pytest.raises(TypeError, match=type_msg("chars", "int", "decimal.Decimal")):
        T.trv_left(None, D2)
    with pytest.raises(TypeError, match=type_msg("find", "str", "int")):
        T.trv_find2(1, None)
    for missing in (None, nan, pd.NA):  # the fill is checked whatever the cell, as a column's padding checks it
        with pytest.raises(TypeError, match="^The fill character must be exactly one character long$"):
            T.trv_rjust(missing, 2, "ab")
        with pytest.raises(ValueError, match="^Invalid side$"):
            T.trv_pad(missing, 2, "ab", "*")


@pytest.mark.parametrize("call, error, message", [
    (lambda: T.trv_mid_fast("PANDAS", 2, "abc", 1.5, 2), ValueError, "^MID takes a whole number for 'start' \\(got 1\\.5\\)$"),
    # (a number constant there is its text; a column's numbers are each row's, refused as each row refuses them)
    (lambda: T.trv_substitute2_fast("PANDAS", 2, "abc", "a", pd.Series([5, 6])), TypeError, type_msg("new", "str", "int")),
    (lambda: T.trv_upper_fast("PANDAS", 2, pd.Series([1.5, 2.5])), TypeError, type_msg("t", "str", "float")),
])
def test_vectorised_forms_refuse_wrong_types(call, error, message):
    with pytest.raises(error, match=message):
        call()


@pytest.mark.parametrize("call", [
    lambda: T.trv_rept("ab", 50_000_001),
    lambda: T.trv_rept("a", 10 ** 30),
    lambda: T.trv_rept_fast("PANDAS", 2, pd.Series(["a", "abc"]), 40_000_000),
])
def test_repeat_refuses_huge_results(call):
    with pytest.raises(ValueError, match="^REPT result longer than 100000000 characters$"):
        call()


def test_repeat_at_the_limit():
    assert len(T.trv_rept("ab", 50_000_000)) == 100_000_000


@pytest.mark.parametrize("fn, args", [
    ("contains", ("abc", "a" * 1001)), ("countt", ("abc", "a" * 1001)), ("replace2", ("abc", "a" * 1001, "")),
    ("substitute2", ("abc", "(" * 1001, "")),
])
def test_patterns_over_1000_characters_are_refused(fn, args):
    with pytest.raises(ValueError, match="^pattern is longer than 1000 characters$"):
        getattr(T, "trv_" + fn)(*args)
    with pytest.raises(ValueError, match="^pattern is longer than 1000 characters$"):
        getattr(T, "trv_%s_fast" % fn)("PANDAS", 2, pd.Series(["a", None]), *args[1:])
    assert getattr(T, "trv_" + fn)(args[0], "a" * 1000, *args[2:]) is not None


@pytest.mark.parametrize("fn, args", [
    ("contains", ("abc", "(")), ("countt", ("abc", "[")), ("replace2", ("abc", "[", "x")),
    ("replace2", ("abc", "(a)", r"\2")), ("substitute2", ("abc", "a", "\\")),
])
def test_invalid_patterns_raise_the_regex_error_on_both_roads(fn, args):
    with pytest.raises(re.error):
        getattr(T, "trv_" + fn)(*args)
    with pytest.raises(re.error):
        getattr(T, "trv_%s_fast" % fn)("PANDAS", 1, pd.Series(["abc"], dtype="string"), *args[1:])


@pytest.mark.parametrize("fn, args, error, message", [
    ("char", (-1,), ValueError, r"chr\(\) arg not in range\(0x110000\)"),
    ("unichar", (0x110000,), ValueError, r"chr\(\) arg not in range\(0x110000\)"),
    ("code", ("",), ValueError,
     r"^only single character unicode strings can be converted to Py_UCS4, got length 0$"),
    ("slice", ("abc", None, None, 0), ValueError, "slice step cannot be zero"),
    ("slice", ("abc", 1.5, None, 1), ValueError, "SLICE takes a whole number for 'start' \\(got 1.5\\)"),
    ("slice_repl", ("abc", 1, 2, 5), TypeError, "can only concatenate str"),
    ("ljust", ("ab", 5, "**"), TypeError, "The fill character must be exactly one character long"),
    ("rjust", ("ab", 5, ""), TypeError, "The fill character must be exactly one character long"),
    ("pad", ("ab", 5, "right", "**"), TypeError, "The fill character must be exactly one character long"),
    ("ljust", ("ab", 5.5, "*"), ValueError, "LJUST takes a whole number for 'width' \\(got 5.5\\)"),
    ("ltrim", ("ab", 5), TypeError, "lstrip arg must be None or str"),
    ("startswith", ("ab", 5), TypeError, "startswith first arg must be str or a tuple of str, not int"),
    ("replace2", ("ab", "a", "b", 1.5), TypeError, "'float' object cannot be interpreted as an integer"),
    ("textjoin", (",", False, 5, "a"), TypeError, "^Expected unicode, got int$"),
    ("textjoin", (",", True, "a", 5), TypeError, r"object of type 'int' has no len\(\)"),
    ("textjoin", (",", False, None, "a"), TypeError, "unsupported operand"),
    ("concat", (), IndexError, "tuple index out of range"),
])
def test_host_errors(fn, args, error, message):
    with pytest.raises(error, match=message):
        getattr(T, "trv_" + fn)(*args)


@pytest.mark.parametrize("fn, args, error, message", [
    ("slice", (None, None, 0), ValueError, "slice step cannot be zero"),
    ("ljust", (5, "**"), TypeError, "The fill character must be exactly one character long"),
    ("pad", (5, "both", ""), TypeError, "The fill character must be exactly one character long"),
    ("rjust", (5.5, "*"), ValueError, "RJUST takes a whole number for 'width' \\(got 5.5\\)"),
    # a column's numbers in a text position (a number constant there is its text)
    ("ltrim", (pd.Series([5, 6]),), TypeError, "lstrip arg must be None or str"),
    ("endswith", (pd.Series([5, 6]),), TypeError, "endswith first arg must be str or a tuple of str, not int"),
    ("replace2", ("a", "b", 1.5), TypeError, "'float' object cannot be interpreted as an integer"),
])
def test_the_same_errors_vectorised(fn, args, error, message):
    with pytest.raises(error, match=message):
        getattr(T, "trv_%s_fast" % fn)("PANDAS", 2, pd.Series(["ab", None]), *args)


@pytest.mark.parametrize("side", ["center", "Left", None])
def test_pad_with_an_unknown_side_is_refused_on_both_roads(side):
    col = pd.Series(["ab", None], dtype="string")
    with pytest.raises(ValueError, match="^Invalid side$"):
        T.trv_pad_fast("PANDAS", 2, col, 5, side, "**")
    for v in ("ab", float("nan")):  # a missing cell too
        with pytest.raises(ValueError, match="^Invalid side$"):
            T.trv_pad(v, 5, side, "*")


# Binding errors come in the compiled-extension wording: the bare function name, "exactly" /
# "at least" / "at most", and the count bound before the first missing parameter.
@pytest.mark.parametrize("call, message", [
    (lambda: T.trv_upper("a", "b"), "trv_upper() takes exactly 1 positional argument (2 given)"),
    (lambda: T.trv_upper(), "trv_upper() takes exactly 1 positional argument (0 given)"),
    (lambda: T.trv_ltrim("a"), "trv_ltrim() takes exactly 2 positional arguments (1 given)"),
    (lambda: T.trv_ltrim(to_strip="a"), "trv_ltrim() takes exactly 2 positional arguments (0 given)"),
    (lambda: T.trv_ljust_fast("PANDAS", 1, "a", 3), "trv_ljust_fast() takes exactly 5 positional arguments (4 given)"),
    (lambda: T.trv_upper_fast("PANDAS", 1, "a", "b"), "trv_upper_fast() takes exactly 3 positional arguments (4 given)"),
    (lambda: T.trv_find2("a"), "trv_find2() takes at least 2 positional arguments (1 given)"),
    (lambda: T.trv_find2("a", "b", 0, None, 1), "trv_find2() takes at most 4 positional arguments (5 given)"),
    (lambda: T.trv_left(chars=2), "trv_left() takes at least 1 positional argument (0 given)"),
    (lambda: T.trv_textjoin("-"), "trv_textjoin() takes at least 2 positional arguments (1 given)"),
    (lambda: T.trv_lower(t="a"), "trv_lower() takes exactly 1 positional argument (0 given)"),
    (lambda: T.trv_lower("a", t="a"), "trv_lower() got an unexpected keyword argument 't'"),
    (lambda: T.trv_lower("a", n="a"), "trv_lower() got multiple values for keyword argument 'n'"),
    (lambda: T.trv_isblank_fast("PANDAS", 1, "a", t="a"), "trv_isblank_fast() got an unexpected keyword argument 't'"),
    (lambda: T.trv_concat(x="a"), "trv_concat() got an unexpected keyword argument 'x'"),
    (lambda: T.trv_textjoin("-", False, "a", delimiter="+"),
     "trv_textjoin() got multiple values for keyword argument 'delimiter'"),
])
def test_argument_binding(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_keywords_and_defaults():
    assert T.trv_lower(n="ABC") == "abc"
    assert T.trv_textjoin(delimiter="-", ignore_empty=False) == ""
    assert T.trv_find.__defaults__ == (1,) and T.trv_find2.__defaults__ == (0, None)
    assert T.trv_substitute.__defaults__ == (0,) and T.trv_exact.__defaults__ is None
    assert T.trv_mid_fast("PANDAS", 1, s="abcdef", start=2, how_many=2).tolist() == ["bc"]


EVIL = "a" * 40 + "b"


# patterns the linear-time engine cannot take (a look-ahead, a backreference,
# a repeat of what may match nothing) run on re under the time limit
@pytest.mark.parametrize("call", [
    lambda: T.trv_contains(EVIL, "(a+)+(?=c)"),
    lambda: T.trv_countt(EVIL, "(a|aa)+(?=c)"),
    lambda: T.trv_replace2(EVIL, r"(a+)+\1$", "x", None),
    lambda: T.trv_substitute2(EVIL, "(a*)*$", "x"),
    lambda: T.trv_contains_fast("PANDAS", 2, pd.Series(["ok", EVIL]), "(a+)+(?=c)"),
    lambda: T.trv_countt_fast("PANDAS", 2, pd.Series(["ok", EVIL], dtype="string"), "(a+)+(?=c)"),
    lambda: T.trv_replace2_fast("PANDAS", 2, pd.Series(["ok", EVIL]), "(a+)+(?=c)", "x", None),
])
def test_regular_expressions_run_in_bounded_time(monkeypatch, call):
    import tarvenacore.tablecraft2 as module
    monkeypatch.setattr(module, "_REGEX_SECONDS", 0.2)
    with processor_time() as cost, pytest.raises(
            ValueError, match=re.escape("Regular expression '(a") + ".*takes too long to match"):
        call()
    assert cost.seconds < 2  # the bound's work and some more, not the hours of a search without it
    # the caller's own alarm handler is back, and patterns that finish give re's results
    assert signal.getsignal(signal.SIGALRM) is signal.SIG_DFL
    assert T.trv_countt("abcabc", "[ab]+") == len(re.findall("[ab]+", "abcabc"))


def test_the_alarm_handler_is_put_back_when_the_timer_fires_as_the_match_ends(monkeypatch):
    # a bound this short fires during the match or just after it, while the
    # timer is being stopped: the caller's handler is back either way
    import tarvenacore.tablecraft2 as module
    monkeypatch.setattr(module, "_REGEX_SECONDS", 1e-5)
    for _ in range(300):
        try:
            T.trv_countt("ab" * 200 + "c", "(a|b)+(?=c)")
        except ValueError:
            pass
        assert signal.getsignal(signal.SIGALRM) is signal.SIG_DFL


BIG = 100_000_001
LONG_TEXT = "x" * 1_000_000
A_TEXT = "a" * 2_000_000  # 60 characters for each: 120 million
FEW_A = "a" * 200_000  # 600 characters for each


@functools.lru_cache(maxsize=1)
def half_text() -> str:
    """Sixty million characters, made when a test first asks (not held by every test process from its collection
    on), one text for every use."""
    return "x" * 60_000_000


# every function that can build a long text refuses one over the bound
# before building it, on both roads
@pytest.mark.parametrize("call", [
    lambda: T.trv_ljust("ab", BIG, "*"),
    lambda: T.trv_rjust("ab", BIG, "*"),
    lambda: T.trv_pad("ab", BIG, "both", " "),
    lambda: T.trv_zfill("-1", BIG),
    lambda: T.trv_ljust_fast("PANDAS", 2, pd.Series(["a", None]), BIG, "*"),
    lambda: T.trv_rjust_fast("PANDAS", 2, pd.Series(["a", "b"], dtype="string"), BIG, "é"),
    lambda: T.trv_pad_fast("PANDAS", 1, pd.Series(["a"], dtype="category"), BIG, "left", " "),
    lambda: T.trv_zfill_fast("PANDAS", 3, "7", BIG),
    lambda: T.trv_replace2(LONG_TEXT, "(?:)", "y" * 101),
    lambda: T.trv_substitute2(LONG_TEXT, "z*", "y" * 101),
    lambda: T.trv_replace2_fast("PANDAS", 2, pd.Series(["a", LONG_TEXT]), "(?:)", "y" * 101, None),
    lambda: T.trv_substitute2_fast("PANDAS", 1, pd.Series([LONG_TEXT], dtype="string"), "w*", "y" * 101),
    lambda: T.trv_substitute(LONG_TEXT, "", "y" * 100),
    lambda: T.trv_substitute(LONG_TEXT, "x", "y" * 101),
    lambda: T.trv_textjoin(",", True, "a" * 60_000_000, "b" * 40_000_000),
    # replacements that grow with every match, on every engine: the literal
    # road, the character-class road, RE2 and the host's re (a look-ahead)
    lambda: T.trv_replace2(A_TEXT, "a", "b" * 60, None),
    lambda: T.trv_replace2_fast("PANDAS", 1, A_TEXT, "a", "b" * 60, np.int64(-1)),
    lambda: T.trv_substitute2(A_TEXT, "[a]", "b" * 60),
    lambda: T.trv_substitute2_fast("PANDAS", 2, pd.Series(["a", A_TEXT], dtype="string"), "[a]", "b" * 60),
    lambda: T.trv_replace2(A_TEXT, "a+?", "b" * 60),
    lambda: T.trv_replace2_fast("PANDAS", 2, pd.Series([A_TEXT, None]), "a+?", "b" * 60),
    lambda: T.trv_substitute2(A_TEXT, "(a)", "\\1" * 60),
    lambda: T.trv_replace2(FEW_A, "a(?=a|$)", "b" * 600),
    lambda: T.trv_substitute2_fast("PANDAS", 1, pd.Series([FEW_A]), "a(?=a|$)", "b" * 600),
    # a text and a replacement together over the bound
    lambda: T.trv_replace(half_text(), 1, 0, half_text()),
    lambda: T.trv_slice_repl(half_text(), 0, 0, half_text()),
    lambda: T.trv_slice_repl(half_text(), np.int64(3), np.int64(3), half_text()),
    lambda: T.trv_slice_repl_fast("PANDAS", 1, pd.Series([half_text()]), 0, 0, half_text()),
    lambda: T.trv_slice_repl_fast("PANDAS", 1, half_text(), None, 0, half_text()),
    lambda: T.trv_substitute(half_text(), "x", half_text(), 1),
    # widths of any integer type
    lambda: T.trv_ljust("ab", np.int64(120_000_000), " "),
    lambda: T.trv_rjust("ab", np.uint32(120_000_000), " "),
    lambda: T.trv_pad("ab", np.int64(120_000_000), "both", " "),
])
def test_long_results_are_refused_before_they_are_built(call):
    with pytest.raises(ValueError, match="longer than 100000000 characters"):
        call()


def test_results_within_the_bound_are_built():
    assert T.trv_ljust("ab", 5, "*") == "ab***"
    # counted from the matches a text holds, not from the most it could hold
    assert T.trv_substitute2(LONG_TEXT, "x*", "y" * 60) == "y" * 120
    text = "ab" * 50_000 + "c" * 50_000
    assert len(T.trv_replace2_fast("PANDAS", 1, text, "(a)(b)", r"\2\1\2" * 300).iloc[0]) == 50_000 * 901
    assert T.trv_ljust_fast("PANDAS", 1, pd.Series(["x" * BIG], dtype=object), BIG, "*").tolist() == ["x" * BIG]
    assert T.trv_substitute2("ab", "z*", "-") == re.sub("z*", "-", "ab")
    assert T.trv_substitute("abab", "", "-") == "-a-b-a-b-"
    assert T.trv_textjoin(",", True, "a" * 50_000_000, "b" * 49_999_999) == "a" * 50_000_000 + "," + "b" * 49_999_999


def test_empty_pattern_replacements_are_bounded():
    with pytest.raises(ValueError, match="longer than 100000000 characters"):
        T.trv_substitute2("x" * 10_000, "", "y" * 10_001)
    assert T.trv_substitute2("ab", "", "-") == re.sub("", "-", "ab")
