"""Per-row text functions: results on the edge cases that matter, exact Unicode
(code points, full case mappings), 1-based and 0-based positions."""
import math

import numpy as np
import pandas as pd
import pytest

from tarvenacore.tablecraft2 import TableCraftC2 as T

nan = float("nan")


@pytest.mark.parametrize("fn, args, want", [
    # case conversion: full mappings, final sigma, dotted I, title-case digraphs
    ("upper", ("straße ﬁ",), "STRASSE FI"),
    ("lower", ("ΟΔΟΣ ΣΑΣ",), "οδος σας"),
    ("lower", ("İ",), "i\u0307"),
    ("casefold", ("Straße",), "strasse"),
    ("lower", ("Straße",), "straße"),
    ("proper", ("hello WORLD",), "Hello world"),
    ("title", ("hello WORLD",), "Hello World"),
    ("title", ("they're 3rd",), "They'Re 3Rd"),
    ("proper", ("they're 3rd",), "They're 3rd"),
    ("proper", ("ǆemal",), "ǅemal"),
    ("title", ("ǆemal",), "ǅemal"),
    ("upper", ("ǆemal",), "ǄEMAL"),
    ("swapcase", ("ǅ",), "ǅ"),
    ("swapcase", ("ß",), "SS"),
    ("upper", ("",), ""),
    # character classes
    ("isdigit", ("²",), True), ("isdecimal", ("²",), False), ("isnumeric", ("½",), True),
    ("isdigit", ("½",), False), ("isdecimal", ("٠",), True), ("isupper", ("Ⅻ",), True),
    ("isalpha", ("Ⅻ",), False), ("islower", ("ª",), True), ("istitle", ("ǅ",), True),
    ("isupper", ("ǅ",), False), ("isalpha", ("五",), True), ("isdigit", ("五",), False),
    ("isspace", (" \t\n\u3000",), True), ("isspace", ("\u200b",), False), ("isalnum", ("",), False),
    ("istitle", ("Hello World",), True), ("istitle", ("HEllo",), False), ("istitle", ("They'Re",), True),
    ("islower", ("abc123",), True), ("isupper", ("123",), False),
    # pieces and length, counted in code points
    ("left", ("abc",), "a"), ("left", ("abc", 0), ""), ("left", ("abcdef", -2), "abcd"),
    ("left", ("😀ab", 1), "😀"),
    ("right", ("abcdef", 2), "ef"), ("right", ("abc", 0), "abc"), ("right", ("abcdef", -2), "cdef"),
    ("right", ("abc", -3), ""),
    ("mid", ("abcdef", 2, 3), "bcd"), ("mid", ("abcdef", 5, 10), "ef"), ("mid", ("abcdef", 0, 3), ""),
    ("mid", ("abcdef", 0, 7), "f"), ("mid", ("abcdef", 2, -2), "bcde"), ("mid", ("abcdef", -1, 10), "ef"),
    ("len", ("e\u0301",), 2), ("len", ("😀",), 1), ("len", ("",), 0),
    ("slice", ("abcdef", 0, 6, 2), "ace"), ("slice", ("abcdef", None, None, -1), "fedcba"),
    ("slice_repl", ("abcdef", 1, 3, "X"), "aXdef"), ("slice_repl", ("abcdef", 3, 1, "X"), "abcXdef"),
    ("slice_repl", ("abcdef", None, 2, "X"), "Xcdef"), ("slice_repl", ("abcdef", 2, None, "X"), "abX"),
    # trimming
    ("trim", ("  a   b ",), "a   b"), ("trim", ("\t\na\u00a0",), "a"), ("trim", ("\u200ba",), "\u200ba"),
    ("ltrim", ("xxhixx", "x"), "hixx"), ("rtrim", ("xxhixx", "x"), "xxhi"), ("ltrim", ("abcab", "ba"), "cab"),
    ("ltrim", ("abcab", ""), "abcab"), ("rtrim", (" a ", None), " a"),
    ("clean", ("Hello, World 42!",), "HelloWorld"), ("clean", ("e\u0301é",), "eé"),
    ("clean", ("ǄǅǆªΣ五",), "ǄǆΣ"),
    # padding
    ("ljust", ("ab", 5, "*"), "ab***"), ("rjust", ("ab", 5, "*"), "***ab"),
    ("pad", ("ab", 5, "both", "*"), "**ab*"), ("pad", ("abc", 6, "both", "*"), "*abc**"),
    ("pad", ("a", 4, "both", "*"), "*a**"), ("pad", ("ab", -3, "left", "*"), "ab"),
    ("zfill", ("-42", 5), "-0042"), ("zfill", ("+7", 4), "+007"), ("zfill", ("-", 3), "-00"),
    ("zfill", ("", 3), "000"), ("zfill", ("12345", 3), "12345"),
])
def test_row_results(fn, args, want):
    got = getattr(T, "trv_" + fn)(*args)
    assert got == want and type(got) is type(want)


@pytest.mark.parametrize("fn, sought, within, more, want", [
    ("find", "b", "abcb", (), 2), ("find", "b", "abcb", (3,), 4), ("find", "B", "abc", (), 0),
    ("find", "", "abc", (), 1), ("find", "", "abc", (4,), 4), ("find", "", "abc", (5,), 0),
    ("find", "", "", (), 1), ("find", "c", "abc", (0,), 3), ("find", "a", "abc", (0,), 0),
    ("find", "b", "abc", (-1,), 2), ("find", "😀", "a😀b", (), 2),
    ("find2", "b", "abcb", (), 1), ("find2", "b", "abcb", (2, None), 3), ("find2", "c", "abc", (0, 2), -1),
    ("find2", "b", "abcb", (0, -1), 1), ("find2", "c", "abc", (-1, None), 2), ("find2", "", "abc", (3, None), 3),
    ("find2", "", "abc", (4, None), -1), ("find2", "", "abc", (2, 1), -1),
    ("search", "B", "abc", (), 2), ("search", "e", "straße", (), 7), ("search", "ß", "STRASSE", (), 5),
    ("search", "*", "a*b", (), 2), ("search", "?", "abc", (), 0),
    ("search2", "B", "abc", (), 1), ("search2", "e", "straße", (), 6),
    ("find", "a", "abc", (10 ** 30,), 0), ("find2", "c", "abc", (-10 ** 30, 10 ** 30), 2),
])
def test_finding(fn, sought, within, more, want):
    assert getattr(T, "trv_" + fn)(sought, within, *more) == want


@pytest.mark.parametrize("start, count, new, want", [
    (3, 2, "XY", "abXYef"), (3, 2, "", "abef"), (1, 0, "X", "Xabcdef"), (7, 0, "X", "abcdefX"),
    (10, 3, "X", "abcdefX"), (2, 100, "X", "aX"), (3, -1, "X", "abXbcdef"), (0, 0, "X", "abcdeXf"),
    (0, 2, "X", "abcdeXbcdef"), (-1, 0, "X", "abcdXef"), (-10, 0, "X", "Xabcdef"),
])
def test_replace_by_position(start, count, new, want):
    assert T.trv_replace("abcdef", start, count, new) == want


@pytest.mark.parametrize("text, old, new, n, want", [
    ("abcabc", "b", "XYZ", 0, "aXYZcaXYZc"), ("abcabc", "b", "XYZ", 1, "aXYZcabc"),
    ("abcabc", "b", "XYZ", 2, "abcaXYZc"), ("abcabc", "b", "XYZ", 9, "abcabc"), ("abcabc", "bc", "Z", 2, "abcaZ"),
    ("aaaa", "aa", "X", 1, "Xaa"), ("aaaa", "aa", "X", 2, "aXa"), ("aaaa", "aa", "X", 3, "aaX"),
    ("aaaa", "aa", "X", 4, "aaaa"), ("aaaa", "aa", "X", 0, "XX"), ("abc", "b", "X", -1, "abc"),
    ("abc", "", "-", 0, "-a-b-c-"), ("abc", "", "-", 1, "-abc"), ("abc", "", "-", 4, "abc-"),
    ("abc", "", "-", 5, "abc"), ("abc", "x", "-", 10 ** 30, "abc"),
])
def test_substitute(text, old, new, n, want):
    assert T.trv_substitute(text, old, new, n) == want
    if n == 0:
        assert T.trv_substitute(text, old, new) == want


@pytest.mark.parametrize("fn, args, want", [
    ("concat", ("ab", 1, 2.5), "ab12.5"), ("concat", ("a", None), "aNone"), ("concat", ("a", nan), "anan"),
    ("concat", (7,), "7"), ("concatenate", ("ab", 1, 2.5), "ab12.5"), ("textconcat", ("x", True), "xTrue"),
    ("textjoin2", ("é", "😀"), "é😀"),
    ("textjoin", (",", False, "a", "", "b"), "a,,b"), ("textjoin", (",", True, "a", "", "b"), "a,b"),
    ("textjoin", (",", True, "a", " ", "b"), "a, ,b"), ("textjoin", (",", False, "a", nan, "b"), "a,b"),
    ("textjoin", (",", True, nan, "a", "b"), ",a,b"), ("textjoin", (",", True, "", "a"), ",a"),
    ("textjoin", (",", True, "a", None), "a"), ("textjoin", (",", False, "a", None), "a,None"),
    ("textjoin", (",", False, "a", 5), "a,5"), ("textjoin", (",", True), ""), ("textjoin", (",", 1, None), None),
    ("textjoin", (",", "yes", "a", ""), "a"), ("textjoin", (",", "", "a", ""), "a,"),
    ("rept", ("ab", 3), "ababab"), ("rept", ("ab", 0), ""), ("rept", ("ab", -2), ""), ("rept", ("", 10 ** 12), ""),
    ("text", ("abc", 5), "abc"), ("str", (5,), "5"), ("str", (5.0,), "5.0"), ("str", (None,), "None"),
    ("str", (nan,), "nan"), ("str", (1e16,), "1e+16"), ("char", (65,), "A"), ("char", (0,), "\x00"),
    ("unichar", (233,), "é"), ("char", (0x10FFFF,), "\U0010ffff"), ("code", ("ABC",), 65),
    ("unicode", ("😀x",), 0x1F600),
    ("t", ("abc",), "abc"), ("t", ("12",), ""), ("t", (" 1.5e3 ",), ""), ("t", ("-2.5",), ""), ("t", ("1_000",), ""),
    ("t", ("nan",), ""), ("t", ("Infinity",), ""), ("t", ("12abc",), "12abc"), ("t", ("0x10",), "0x10"),
    ("t", ("1__0",), "1__0"), ("t", ("",), ""), ("t", ("  ",), "  "), ("t", ("١٢",), ""),
    ("type", ("a",), "str"), ("type", (1,), "int"), ("type", (nan,), "float"), ("type", (True,), "bool"),
    ("type", (None,), "NoneType"), ("type", (pd.Timestamp(0),), "Timestamp"), ("type", (np.float64(1),), "float64"),
    ("istext", ("",), True), ("istext", (np.str_("a"),), True), ("istext", (None,), False),
    ("isnontext", (1,), True), ("isnontext", ("1",), False),
    ("isblank", ("",), True), ("isblank", (" ",), False), ("isblank", (None,), True), ("isblank", (nan,), True),
    ("isblank", (pd.NA,), True), ("isblank", (0,), False), ("isblank", (False,), False),
])
def test_joins_conversions_and_value_tests(fn, args, want):
    got = getattr(T, "trv_" + fn)(*args)
    assert got == want and type(got) is type(want)


@pytest.mark.parametrize("fn, args, want", [
    # one meaning on both roads: patterns are regular expressions
    ("contains", ("abc", "b"), True), ("contains", ("abc", ""), True), ("contains", ("abc", "B"), False),
    ("contains", ("abc", "a.c"), True), ("contains", ("a(b", r"\("), True),
    ("countt", ("aaaa", "aa"), 2), ("countt", ("abc", ""), 4), ("countt", ("a.b.c", "."), 5),
    ("countt", ("a.b.c", r"\."), 2), ("countt", ("😀😀", "😀"), 2),
    ("startswith", ("abc", "ab"), True), ("startswith", ("abc", ""), True), ("startswith", ("abc", "abcd"), False),
    ("startswith", ("abc", "a."), False), ("startswith", ("abc", ("x", "a")), True),
    ("startswith", ("abc", ()), False), ("endswith", ("abc", "bc"), True), ("endswith", ("abc", "b"), False),
    ("replace2", ("banana", "an", "AN"), "bANANa"), ("replace2", ("banana", "an", "AN", 1), "bANana"),
    ("replace2", ("banana", "an", "AN", 0), "banana"), ("replace2", ("banana", "an", "AN", -5), "bANANa"),
    ("replace2", ("banana", "an", "AN", True), "bANana"), ("replace2", ("banana", "an", "AN", np.int64(1)), "bANana"),
    ("replace2", ("abc", "", "-"), "-a-b-c-"), ("replace2", ("abc", "", "-", 2), "-a-bc"),
    ("replace2", ("a.b", ".", "-"), "---"), ("replace2", ("cat", "(a)", r"[\1]"), "c[a]t"),
    ("substitute2", ("a.b", ".", "-"), "---"), ("substitute2", ("a.b", r"\.", "-"), "a-b"),
])
def test_patterns_are_regular_expressions(fn, args, want):
    got = getattr(T, "trv_" + fn)(*args)
    assert got == want and type(got) is type(want)
    if fn in ("contains", "countt", "replace2", "substitute2") and len(args) <= 3:
        col = pd.Series([args[0]], dtype="string")
        fast = getattr(T, "trv_%s_fast" % fn)("PANDAS", 1, col, *args[1:])
        assert fast.iloc[0] == want


@pytest.mark.parametrize("fn, args, want", [
    ("slice", (nan, 1, 2, 1), ""), ("slice_repl", (nan, 1, 2, None), ""), ("ltrim", (nan, 5), ""),
    ("rtrim", (nan, None), ""), ("pad", (nan, "w", "left", "y"), ""), ("ljust", (nan, 1, "*"), ""),
    ("rjust", (nan, 3, "*"), ""), ("zfill", (nan, 3), ""), ("contains", (nan, 5), False),
    ("countt", (nan, "(("), 0), ("startswith", (nan, 1), False), ("endswith", (nan, None), False),
])
def test_a_missing_cell_gives_a_missing_value_another_number_the_empty_result(fn, args, want):
    # NaN is a missing cell as None and pandas' NA are; a number that is no text gives the empty result
    for missing in (nan, None, pd.NA):
        assert getattr(T, "trv_" + fn)(missing, *args[1:]) is pd.NA
    got = getattr(T, "trv_" + fn)(1.5, *args[1:])
    assert got == want and type(got) is type(want)


def test_isblank_vectorised():
    col = pd.Series(["", "a", None, nan, " "], index=[5, 6, 7, 8, 9], dtype=object)
    got = T.trv_isblank_fast("PANDAS", 5, col)
    pd.testing.assert_series_equal(got, pd.Series([True, False, True, True, False], index=col.index))
    got = T.trv_isblank_fast("PANDAS", 3, pd.Series(["", "a", None], dtype="string"))
    assert got.tolist() == [True, False, True]
    assert T.trv_isblank_fast("PANDAS", 3, None) is True
    assert T.trv_isblank_fast("PANDAS", 3, "") is True
    assert T.trv_isblank_fast("PANDAS", 3, pd.Series([1.0, nan])).tolist() == [False, True]


def test_conversions_vectorised():
    col = pd.Series([1.5, nan, 3.0], index=[4, 5, 6])
    got = T.trv_text_fast("PANDAS", 3, col)
    assert got.tolist() == ["1.5", "nan", "3.0"] and list(got.index) == [4, 5, 6]
    assert T.trv_text_fast("PANDAS", 3, 5).tolist() == ["5", "5", "5"]
    assert len(T.trv_text_fast("PANDAS", 0, 5)) == 0
    # a column on its labels, which the text forms take (LEN(STR(col)))
    arr = T.trv_str_fast("PANDAS", 3, pd.Series([5, 6], index=[9, 8]))
    assert isinstance(arr, pd.Series) and arr.tolist() == ["5", "6"] and list(arr.index) == [9, 8]
    zero_d = T.trv_str_fast("PANDAS", 3, 5.0)
    assert zero_d.shape == () and zero_d.item() == "5.0"


def test_concat_vectorised():
    a = pd.Series(["x", "y", None], index=[3, 4, 5], dtype=object)
    b = pd.Series([1, 2, 3], index=[3, 4, 5])
    got = T.trv_concat_fast("PANDAS", 3, a, "-", b)
    pd.testing.assert_series_equal(got, pd.Series(["x-1", "y-2", "None-3"], index=[3, 4, 5], dtype=object))
    assert T.trv_concat_fast("PANDAS", 3, ">", b).tolist() == [">1", ">2", ">3"]
    assert T.trv_concat_fast("PANDAS", 3, "a", 1) == "a1"
    # CONCATENATE, TEXTCONCAT and TEXTJOIN2 join texts like CONCAT on both roads: numbers are never added
    assert T.trv_concatenate_fast("PANDAS", 3, a, a).tolist() == [T.trv_concatenate(v, v) for v in a.tolist()]
    assert T.trv_concatenate_fast("PANDAS", 3, b, b).tolist() == ["11", "22", "33"]
    n = pd.Series([36, 16])
    for name in ("concatenate", "textconcat", "textjoin2"):
        assert getattr(T, "trv_%s_fast" % name)("PANDAS", 2, n, n * 1.5).tolist() == ["3654.0", "1624.0"]
    assert T.trv_textconcat_fast("PANDAS", 3, "a", "b") == "ab"
    assert T.trv_textjoin2_fast("PANDAS", 3, "<", a).tolist()[:2] == ["<x", "<y"]


def test_concat_vectorised_keeps_each_part_of_a_row_alive():
    # Values converted to text in one row whose objects meet in the same place
    # of the conversion table: every part must stay whole until the row is joined.
    pool = [10**12 + k for k in range(20000)]
    by_place = {}
    for v in pool:
        by_place.setdefault((id(v) >> 4) & 1023, []).append(v)
    rows = [vs[:4] for vs in by_place.values() if len(vs) >= 4]
    cols = [pd.Series([r[k] for r in rows], dtype=object) for k in range(4)]
    got = T.trv_concat_fast("PANDAS", len(rows), cols[0], "|", cols[1], cols[2], cols[3])
    assert got.tolist() == ["%d|%d%d%d" % tuple(r) for r in rows]
    n = 100_000
    nums = [pd.Series(np.arange(n, dtype="int64") * (k + 3) + 1000 * k) for k in range(2)]
    got = T.trv_concat_fast("PANDAS", n, nums[0], nums[1])
    assert (got == nums[0].astype(str) + nums[1].astype(str)).all()


def test_rept_vectorised_keeps_missing_and_types():
    col = pd.Series(["ab", None, "ß"], dtype="string")
    pd.testing.assert_series_equal(T.trv_rept_fast("PANDAS", 3, col, 2),
                                   pd.Series(["abab", None, "ßß"], dtype="string"))
    const = T.trv_rept_fast("PANDAS", 2, "x", 3)
    assert const.tolist() == ["xxx", "xxx"] and str(const.dtype) == "string"


def test_a_number_constant_in_a_text_position_of_a_vectorised_form_is_its_text():
    assert T.trv_left_fast("PANDAS", 3, "hello", 2).tolist() == ["he"] * 3
    assert T.trv_isdigit_fast("PANDAS", 2, 5).tolist() == [True, True]
    assert T.trv_upper_fast("PANDAS", 2, 5).tolist() == ["5", "5"]
    assert T.trv_left_fast("PANDAS", 2, 12345, 2).tolist() == ["12", "12"]
    # a column's numbers are each row's, refused as each row refuses them
    with pytest.raises(TypeError, match="Argument 't' has incorrect type"):
        T.trv_isdigit_fast("PANDAS", 2, pd.Series([5.5, 6.5]))


def test_str_result_must_be_exactly_text():
    class SelfText(str):
        def __str__(self):
            return self

    class Plain(str):
        pass

    with pytest.raises(TypeError) as err:
        T.trv_str(SelfText("a"))
    assert str(err.value) == "Expected unicode, got SelfText"
    assert type(T.trv_str(Plain("a"))) is str and T.trv_str(Plain("a")) == "a"


def test_str_keeps_a_trailing_nul_on_both_roads():
    col = pd.Series(["ab\x00", "c", 5])
    assert T.trv_str_fast("PANDAS", 3, col).tolist() == [T.trv_str(v) for v in col.tolist()] == ["ab\x00", "c", "5"]


@pytest.mark.parametrize("start, stop", [(3, 1), (None, 2), (2, None), (-3, -1), (1, 3), (None, None), (5, 100), (-100, 2)])
def test_slice_repl_is_pandas_slice_replace_on_both_roads(start, stop):
    col = pd.Series(["abcdef", "", "ß😀x", "aß", "xy"])
    want = col.str.slice_replace(start, stop, "ö").tolist()
    assert T.trv_slice_repl_fast("PANDAS", len(col), col, start, stop, "ö").tolist() == want
    assert [T.trv_slice_repl(s, start, stop, "ö") for s in col] == want


@pytest.mark.parametrize("start, count", [(2 ** 63 + 1, 0), (1, 2 ** 63), (-2 ** 63 - 5, 0)])
def test_replace_with_a_bound_outside_int64_overflows(start, count):
    with pytest.raises(OverflowError):
        T.trv_replace("abcdef", start, count, "X")
    assert T.trv_replace("abcdef", 2 ** 62, 0, "X") == "abcdefX"  # within int64 the slice clips as usual
