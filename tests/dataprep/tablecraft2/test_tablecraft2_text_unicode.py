"""Case mappings, character classes and white space equal the host's for every
code point: single characters, runs of neighbouring characters, the contexts
of the final-sigma and cased-predecessor rules, and every character in a text
of a wider kind than its own (each width reads tables of its own)."""
import functools

import pandas as pd
import pytest

from tarvenacore.tablecraft2 import TableCraftC2 as T

CONTEXTS = [a + b + c for a in ["", "A", "a", "1", "'", "\u0301", "ǅ", " "] for b in ["Σ", "σ", "ς", "ß", "İ", "ǆ"]
            for c in ["", "A", "a", "\u0301", "\u0301b", ".", " x", "Σ"]]


@functools.lru_cache(maxsize=1)
def texts_of(name: str) -> list[str]:
    """The texts of a table, made when a test asks (each of the large ones holds a hundred megabytes and more,
    which every test process would hold from its collection on), the last one asked for kept."""
    singles = [chr(c) for c in range(0x110000)]
    if name == "singles":
        return singles
    if name == "runs":
        return ["".join(singles[c:c + 3]) for c in range(0, 0x110000, 3)]
    if name == "contexts":
        return CONTEXTS
    if name == "widened":
        # every character below 0x10000 in a four-byte text, every one below 256 in a two-byte text
        return [chr(c) + "\U0001F600" for c in range(0x10000)] + [chr(c) + "\u0100" for c in range(256)]
    # every character between two cased letters and before and after a capital
    # sigma: its Cased and Case_Ignorable properties decide title() and lower()
    assert name == "around", name
    return ["x%sX A%sΣ AΣ%s" % (ch, ch, ch) for ch in singles]


OPS = [("upper", "upper"), ("lower", "lower"), ("proper", "capitalize"), ("title", "title"),
       ("casefold", "casefold"), ("swapcase", "swapcase"), ("isalnum", "isalnum"), ("isalpha", "isalpha"),
       ("isdigit", "isdigit"), ("isspace", "isspace"), ("islower", "islower"), ("isupper", "isupper"),
       ("istitle", "istitle"), ("isnumeric", "isnumeric"), ("isdecimal", "isdecimal"), ("trim", "strip")]


# per-character classes need no runs: the single characters cover them
PER_CHARACTER = {"isalnum", "isalpha", "isdigit", "isspace", "isnumeric", "isdecimal"}
CONTEXT_RULES = {"lower", "title", "capitalize", "swapcase"}
# (a class of a text of two characters would tell little of the first one)
WIDENED = {"upper", "lower", "capitalize", "title", "casefold", "swapcase", "strip"}


@pytest.mark.parametrize("name, fn, method", [
    pytest.param(name, fn, method, id="%s-%s" % (name, fn))
    for name in ["singles", "runs", "contexts", "around", "widened"]
    for fn, method in OPS
    if not (name == "runs" and method in PER_CHARACTER) and not (name == "around" and method not in CONTEXT_RULES)
    and not (name == "widened" and method not in WIDENED)])
def test_every_code_point_as_the_host_maps_it(name, fn, method):
    texts = texts_of(name)
    col = pd.Series(texts, dtype=object)
    got = getattr(T, "trv_%s_fast" % fn)("PANDAS", len(col), col).tolist()
    want = [getattr(t, method)() for t in texts]
    assert got == want
    if name == "contexts":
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


@pytest.mark.threaded
def test_the_tables_read_first_by_helper_threads_are_the_hosts(run_py):
    # a process whose first text work is a large column mixing texts of every width, so that helper threads ask for
    # the tables of each width at once, each the first time
    run_py("""
        import random
        import pandas as pd
        from tarvenacore.tablecraft2 import TableCraftC2 as T
        texts = [chr(c) + "a" + chr(c) for c in range(0, 0x110000, 5)]
        random.Random(0).shuffle(texts)
        col = pd.Series(texts, dtype=object)
        for fn, method in [("title", "title"), ("upper", "upper"), ("lower", "lower"), ("trim", "strip"),
                           ("isalnum", "isalnum")]:
            got = getattr(T, "trv_%s_fast" % fn)("PANDAS", len(col), col).tolist()
            assert got == [getattr(t, method)() for t in texts], fn
    """).check()
