"""Case mappings, character classes and white space equal the host's for every
code point: single characters, runs of neighbouring characters, and the
contexts of the final-sigma and cased-predecessor rules."""
import pandas as pd
import pytest

from tarvenacore.tablecraft2 import TableCraftC2 as T

SINGLES = [chr(c) for c in range(0x110000)]
RUNS = ["".join(SINGLES[c:c + 3]) for c in range(0, 0x110000, 3)]
CONTEXTS = [a + b + c for a in ["", "A", "a", "1", "'", "\u0301", "ǅ", " "] for b in ["Σ", "σ", "ς", "ß", "İ", "ǆ"]
            for c in ["", "A", "a", "\u0301", "\u0301b", ".", " x", "Σ"]]
# every character between two cased letters and before and after a capital
# sigma: its Cased and Case_Ignorable properties decide title() and lower()
AROUND = ["x%sX A%sΣ AΣ%s" % (ch, ch, ch) for ch in SINGLES]
OPS = [("upper", "upper"), ("lower", "lower"), ("proper", "capitalize"), ("title", "title"),
       ("casefold", "casefold"), ("swapcase", "swapcase"), ("isalnum", "isalnum"), ("isalpha", "isalpha"),
       ("isdigit", "isdigit"), ("isspace", "isspace"), ("islower", "islower"), ("isupper", "isupper"),
       ("istitle", "istitle"), ("isnumeric", "isnumeric"), ("isdecimal", "isdecimal"), ("trim", "strip")]


# per-character classes need no runs: the single characters cover them
PER_CHARACTER = {"isalnum", "isalpha", "isdigit", "isspace", "isnumeric", "isdecimal"}
CONTEXT_RULES = {"lower", "title", "capitalize", "swapcase"}


@pytest.mark.parametrize("texts, fn, method", [
    pytest.param(texts, fn, method, id="%s-%s" % (name, fn))
    for name, texts in [("singles", SINGLES), ("runs", RUNS), ("contexts", CONTEXTS), ("around", AROUND)]
    for fn, method in OPS
    if not (texts is RUNS and method in PER_CHARACTER) and not (texts is AROUND and method not in CONTEXT_RULES)])
def test_every_code_point_as_the_host_maps_it(texts, fn, method):
    col = pd.Series(texts, dtype=object)
    got = getattr(T, "trv_%s_fast" % fn)("PANDAS", len(col), col).tolist()
    want = [getattr(t, method)() for t in texts]
    assert got == want
    if texts is CONTEXTS:
        assert [getattr(T, "trv_" + fn)(t) for t in texts] == want


# white space and strip sets around texts of every width
BLANKS = [" ", "\t\n", "\u00a0", "\u3000", "\u2028", "\x1c", "\u200b", "\u180e", "\x85"]
STRIP_TEXTS = [b + t + a for b in ["", *BLANKS] for a in ["", *BLANKS] for t in ["", "x", "é", "Σ", "日", "😀", "a b"]]


@pytest.mark.parametrize("chars", [None, "", " x", "é\u00a0", "日😀 ", "\u3000Σ"])
@pytest.mark.parametrize("dtype", [object, "string"])
def test_strip_sets_as_the_host_strips(chars, dtype):
    col = pd.Series(STRIP_TEXTS, dtype=dtype)
    for fn, method in [("trv_ltrim", "lstrip"), ("trv_rtrim", "rstrip")]:
        got = getattr(T, fn + "_fast")("PANDAS", len(col), col, chars)
        pd.testing.assert_series_equal(got, getattr(col.str, method)(chars))
        assert [getattr(T, fn)(t, chars) for t in STRIP_TEXTS] == [getattr(t, method)(chars) for t in STRIP_TEXTS]
    if chars is None:
        pd.testing.assert_series_equal(T.trv_trim_fast("PANDAS", len(col), col), col.str.strip())
