"""Case mappings and character classes equal the host's for every code point:
single characters, runs of neighbouring characters, and the contexts of the
final-sigma and cased-predecessor rules."""
import pandas as pd
import pytest

from tarvenacore.tablecraft2 import TableCraftC2 as T

SINGLES = [chr(c) for c in range(0x110000)]
RUNS = ["".join(SINGLES[c:c + 3]) for c in range(0, 0x110000, 3)]
CONTEXTS = [a + b + c for a in ["", "A", "a", "1", "'", "\u0301", "ǅ", " "] for b in ["Σ", "σ", "ς", "ß", "İ", "ǆ"]
            for c in ["", "A", "a", "\u0301", "\u0301b", ".", " x", "Σ"]]
OPS = [("upper", "upper"), ("lower", "lower"), ("proper", "capitalize"), ("title", "title"),
       ("casefold", "casefold"), ("swapcase", "swapcase"), ("isalnum", "isalnum"), ("isalpha", "isalpha"),
       ("isdigit", "isdigit"), ("isspace", "isspace"), ("islower", "islower"), ("isupper", "isupper"),
       ("istitle", "istitle"), ("isnumeric", "isnumeric"), ("isdecimal", "isdecimal")]


# per-character classes need no runs: the single characters cover them
PER_CHARACTER = {"isalnum", "isalpha", "isdigit", "isspace", "isnumeric", "isdecimal"}


@pytest.mark.parametrize("texts, fn, method", [
    pytest.param(texts, fn, method, id="%s-%s" % (name, fn))
    for name, texts in [("singles", SINGLES), ("runs", RUNS), ("contexts", CONTEXTS)]
    for fn, method in OPS if not (texts is RUNS and method in PER_CHARACTER)])
def test_every_code_point_as_the_host_maps_it(texts, fn, method):
    col = pd.Series(texts, dtype=object)
    got = getattr(T, "trv_%s_fast" % fn)("PANDAS", len(col), col).tolist()
    want = [getattr(t, method)() for t in texts]
    assert got == want
    if texts is CONTEXTS:
        assert [getattr(T, "trv_" + fn)(t) for t in texts] == want
