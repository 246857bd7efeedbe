"""Both roads agree: for every text function with a vectorised form, the
vectorised result on a mixed Unicode column (missing values, a filtered index)
equals the per-row result row by row, and missing rows stay missing."""
import numpy as np
import pandas as pd
import pytest

from tarvenacore.tablecraft2 import TableCraftC2 as T

TEXTS = ["abc", "Hello World", "straße", "ΣΑΣ ΟΔΟΣ", "ǆemal", "İstanbul", "ﬁne", "  pad\t", "e\u0301",
         "😀 smile", "", "12", "²½٠", "Ⅻ", "x.y.z", "they're 3rd", "aaaa", "-42", "\u3000wide\u3000", "a(b)c"]
C = object()  # the column's place among the arguments


def column(dtype):
    values = []
    for i, t in enumerate(TEXTS):
        values.append(t)
        if i % 4 == 1:
            values.append(None if dtype == "string" else [None, np.nan][i % 2])
    s = pd.Series(values, dtype=dtype)
    return s[s.index % 5 != 2]


def row_values(col):
    # what the per-row road hands each row: the column's own Python values
    return col.tolist()


def is_missing(v):
    return v is None or v is pd.NA or (isinstance(v, float) and np.isnan(v))


CASES = [
    ("upper", (C,)), ("lower", (C,)), ("proper", (C,)), ("title", (C,)), ("casefold", (C,)), ("swapcase", (C,)),
    ("isalnum", (C,)), ("isalpha", (C,)), ("isdigit", (C,)), ("isspace", (C,)), ("islower", (C,)),
    ("isupper", (C,)), ("istitle", (C,)), ("isnumeric", (C,)), ("isdecimal", (C,)),
    ("left", (C, 3)), ("left", (C, -1)), ("mid", (C, 2, 4)), ("mid", (C, 0, 3)), ("len", (C,)),
    ("slice", (C, None, None, -2)), ("slice", (C, -4, None, 1)),
    ("slice_repl", (C, 1, 3, "XY")), ("slice_repl", (C, 3, 1, "Z")), ("slice_repl", (C, None, 2, "·")),
    ("trim", (C,)), ("ltrim", (C, None)), ("ltrim", (C, "aΣ ")), ("rtrim", (C, "c )\t")),
    ("pad", (C, 7, "both", "*")), ("pad", (C, 7, "left", "ß")),
    ("ljust", (C, 6, "-")), ("rjust", (C, 6, "😀")), ("zfill", (C, 5)),
    ("find", ("a", C)), ("find", ("", C, 5)), ("find", ("c", C, 0)), ("find2", ("a", C, 1, -1)),
    ("search", ("SS", C)), ("search", ("e", C, 2)), ("search2", ("ǅ", C, 0, None)),
    ("exact", (C, "abc")),
    ("contains", (C, "a")), ("contains", (C, "l+o|Σ$")), ("contains", (C, r"\(")),
    ("countt", (C, "a")), ("countt", (C, ".")), ("countt", (C, "")),
    ("startswith", (C, "a")), ("startswith", (C, ("x", "Σ"))), ("endswith", (C, "c")),
    ("replace2", (C, "a", "@")), ("replace2", (C, ".", "-", 2)), ("replace2", (C, r"(\w)", r"<\1>")),
    ("substitute2", (C, "", "-")), ("substitute2", (C, "[aeiou]", "")),
    ("rept", (C, 3)), ("rept", (C, 0)),
    ("concatenate", (C, "-", C)), ("textconcat", (C, "!")), ("textjoin2", ("<", C)),
    ("text", (C,)),
]


@pytest.mark.parametrize("dtype", [object, "string"])
@pytest.mark.parametrize("name, args", CASES)
def test_roads_agree_on_a_filtered_unicode_column(dtype, name, args):
    col = column(dtype)
    fast = getattr(T, "trv_%s_fast" % name)("PANDAS", len(col), *[col if a is C else a for a in args])
    assert list(fast.index) == list(col.index)
    row = getattr(T, "trv_" + name)
    for v, got in zip(row_values(col), fast.tolist()):
        if is_missing(v):
            assert is_missing(got)
        else:
            want = row(*[v if a is C else a for a in args])
            assert got == want and type(want)(got) == want


@pytest.mark.parametrize("dtype", [object, "string"])
def test_roads_agree_where_missing_values_are_text(dtype):
    col = column(dtype)
    rows = row_values(col)
    # CONCAT and STR turn every value into its text form on both roads
    fast = T.trv_concat_fast("PANDAS", len(col), "[", col, "|", col, 1.5)
    assert fast.tolist() == [T.trv_concat("[", v, "|", v, 1.5) for v in rows]
    assert list(fast.index) == list(col.index)
    assert T.trv_str_fast("PANDAS", len(col), col).tolist() == [T.trv_str(v) for v in rows]
    # ISBLANK: the empty text and every missing value are blank on both roads
    blank = T.trv_isblank_fast("PANDAS", len(col), col)
    assert blank.tolist() == [T.trv_isblank(v) for v in rows]
    assert list(blank.index) == list(col.index)


@pytest.mark.parametrize("name", ["char", "unichar"])
def test_character_codes_agree(name):
    codes = pd.Series([65, 0, 126, 127, 233, 0x1F600, 0xD800, 0x10FFFF, 7], index=range(10, 19))
    codes = codes[codes.index != 17]
    fast = getattr(T, "trv_%s_fast" % name)("PANDAS", len(codes), codes)
    assert fast.tolist() == [getattr(T, "trv_" + name)(v) for v in codes.tolist()]
    assert list(fast.index) == list(codes.index)
    assert getattr(T, "trv_%s_fast" % name)("PANDAS", 1, 65) == "A"


@pytest.mark.parametrize("name", ["char", "unichar"])
@pytest.mark.parametrize("codes, error, message", [
    ([65, -1], ValueError, r"chr\(\) arg not in range\(0x110000\)"),
    ([0x110000], ValueError, r"chr\(\) arg not in range\(0x110000\)"),
    ([65.5], ValueError, r"takes a whole number for 'n' \(got 65\.5\)"),  # (65.0 is the code 65)
    ([True], TypeError, r"Argument 'n' has incorrect type \(expected int, got bool\)"),
    ([65, None, 0.5], ValueError, r"takes a whole number for 'n' \(got 0\.5\)"),
])
def test_character_codes_refused_on_both_roads(name, codes, error, message):
    with pytest.raises(error, match=message):
        getattr(T, "trv_%s_fast" % name)("PANDAS", len(codes), pd.Series(codes))
    with pytest.raises(error, match=message):
        for v in pd.Series(codes).tolist():
            getattr(T, "trv_" + name)(v)
