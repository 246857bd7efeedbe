"""Vectorised text forms give exactly what the column's own `.str` accessor gives:
the same values, dtype, index and name, on object and "string" columns with
missing values, Unicode that changes length under case mapping, and an index
left by a filter."""
import collections
import os
import re
import sys

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from unprivileged import nobody_runner
from widetext import wide_text

from tarvenacore.tablecraft2 import TableCraftC2 as T

TEXTS = ["abc", "Hello World", "straße", "ΣΑΣ ΟΔΟΣ", "ǆemal", "İstanbul", "ﬁne", "  pad\t", "e\u0301", "😀 smile",
         "", "12", "²½٠", "Ⅻ", "ǅ", "x.y.z", "ÀÉÎ", "they're 3rd", "ABC", "aaaa", "-42", "\u3000wide\u3000"]


# Real-world mixed text: ASCII words, accents (composed and combining), sharp
# s, Greek with final sigma, ligatures, CJK, emoji, title-case digraphs, blanks
# of several kinds around; every row its own object, one in ten missing.
MIXED_WORDS = ["report", "Data", "ID", "the", "x42", "München", "Straße", "GROSS", "café", "naïve", "bru\u0308cke",
               "e\u0301te\u0301", "ΟΔΟΣ", "σοφός", "İzmir", "ﬁnal", "東京", "数据", "😀", "👍🏽", "ǅemal", "ŉ", "ß", "Ⅻ",
               "-7", "3.5", "o'neil", "ÆSIR", "ǰ", "𝔄bc", "ÿes", "µm", "Kelvin\u212a"]
MIXED_BLANKS = ["", "", " ", "  ", "\t", " \u00a0", "\u3000", "\n", "\u2003"]


def mixed(dtype, n=3000):
    rng = np.random.default_rng(7)
    values = []
    for i in range(n):
        if rng.random() < 0.1:
            values.append(None if dtype == "string" or i % 2 else np.nan)
            continue
        words = [MIXED_WORDS[k] for k in rng.integers(0, len(MIXED_WORDS), rng.integers(1, 5))]
        lead, trail = (MIXED_BLANKS[k] for k in rng.integers(0, len(MIXED_BLANKS), 2))
        values.append("".join([lead, " ".join(words), trail]))
    s = pd.Series(values, dtype=dtype, name="m")
    return s[s.index % 11 != 4]


def filtered(dtype, missing=(None, np.nan)):
    values = []
    for i, t in enumerate(TEXTS):
        values.append(t)
        if i % 5 == 2:
            values.append(missing[i % len(missing)] if dtype == object else None)
    s = pd.Series(values, dtype=dtype, name="c")
    return s[s.index % 7 != 3]  # a filter leaves gaps in the index


C = object()  # where the column goes among the arguments (first when absent)


def call(fn, n, col, extra):
    args = [col if a is C else a for a in extra] if C in extra else [col, *extra]
    return getattr(T, fn)("PANDAS", n, *args)


COLUMNS = [pytest.param(object, id="object"), pytest.param("string", id="string")]

# (vectorised form, extra arguments, the accessor expression it stands for)
SAME_AS_ACCESSOR = [
    ("trv_upper_fast", (), lambda s: s.str.upper()),
    ("trv_lower_fast", (), lambda s: s.str.lower()),
    ("trv_proper_fast", (), lambda s: s.str.capitalize()),
    ("trv_title_fast", (), lambda s: s.str.title()),
    ("trv_casefold_fast", (), lambda s: s.str.casefold()),
    ("trv_swapcase_fast", (), lambda s: s.str.swapcase()),
    ("trv_isalnum_fast", (), lambda s: s.str.isalnum()),
    ("trv_isalpha_fast", (), lambda s: s.str.isalpha()),
    ("trv_isdigit_fast", (), lambda s: s.str.isdigit()),
    ("trv_isspace_fast", (), lambda s: s.str.isspace()),
    ("trv_islower_fast", (), lambda s: s.str.islower()),
    ("trv_isupper_fast", (), lambda s: s.str.isupper()),
    ("trv_istitle_fast", (), lambda s: s.str.istitle()),
    ("trv_isnumeric_fast", (), lambda s: s.str.isnumeric()),
    ("trv_isdecimal_fast", (), lambda s: s.str.isdecimal()),
    ("trv_len_fast", (), lambda s: s.str.len()),
    ("trv_left_fast", (2,), lambda s: s.str[:2]),
    ("trv_left_fast", (-2,), lambda s: s.str[:-2]),
    ("trv_mid_fast", (2, 3), lambda s: s.str[1:4]),
    ("trv_mid_fast", (0, 7), lambda s: s.str[-1:6]),
    ("trv_slice_fast", (None, None, -1), lambda s: s.str.slice(None, None, -1)),
    ("trv_slice_fast", (1, 6, 2), lambda s: s.str.slice(1, 6, 2)),
    ("trv_slice_repl_fast", (1, 3, "-"), lambda s: s.str.slice_replace(1, 3, "-")),
    ("trv_trim_fast", (), lambda s: s.str.strip()),
    ("trv_ltrim_fast", (None,), lambda s: s.str.lstrip()),
    ("trv_rtrim_fast", ("cab ",), lambda s: s.str.rstrip("cab ")),
    ("trv_ljust_fast", (8, "*"), lambda s: s.str.ljust(8, "*")),
    ("trv_rjust_fast", (8, "é"), lambda s: s.str.rjust(8, "é")),
    ("trv_pad_fast", (9, "both", "😀"), lambda s: s.str.pad(9, "both", "😀")),
    ("trv_zfill_fast", (6,), lambda s: s.str.zfill(6)),
    ("trv_find_fast", ("a", C), lambda s: s.str.find("a") + 1),
    ("trv_find_fast", ("", C, 3), lambda s: s.str.find("", 2) + 1),
    ("trv_find2_fast", ("S", C, 1, -1), lambda s: s.str.find("S", 1, -1)),
    ("trv_search_fast", ("ss", C), lambda s: s.str.upper().str.find("SS") + 1),
    ("trv_search2_fast", ("ǆ", C), lambda s: s.str.upper().str.find("Ǆ")),
    ("trv_startswith_fast", ("a",), lambda s: s.str.startswith("a")),
    ("trv_endswith_fast", (("c", "Σ"),), lambda s: s.str.endswith(("c", "Σ"))),
    ("trv_contains_fast", ("a",), lambda s: s.str.contains("a")),
    ("trv_contains_fast", ("l+o|Σ$",), lambda s: s.str.contains("l+o|Σ$")),
    ("trv_countt_fast", ("a",), lambda s: s.str.count("a")),
    ("trv_countt_fast", (".",), lambda s: s.str.count(".")),
    ("trv_countt_fast", ("",), lambda s: s.str.count("")),
    ("trv_replace2_fast", ("a", "@"), lambda s: s.str.replace("a", "@", regex=True)),
    ("trv_replace2_fast", (r"(\w)(\w)", r"\2\1"), lambda s: s.str.replace(r"(\w)(\w)", r"\2\1", regex=True)),
    ("trv_substitute2_fast", ("", "-"), lambda s: s.str.replace("", "-", regex=True)),
    ("trv_rept_fast", (2,), lambda s: s.str.repeat(2)),
    ("trv_rept_fast", (-1,), lambda s: s.str.repeat(-1)),
]


@pytest.mark.parametrize("dtype", COLUMNS)
@pytest.mark.parametrize("fn, extra, expr", SAME_AS_ACCESSOR)
def test_vectorised_form_matches_the_accessor(dtype, fn, extra, expr):
    col = filtered(dtype)
    got = call(fn, len(col), col, extra)
    pd.testing.assert_series_equal(got, expr(col))


@pytest.mark.parametrize("dtype", [*COLUMNS, "string[pyarrow]"])
def test_a_missing_replacement_text_is_each_rows_refusal_not_the_accessors_empty_text(dtype):
    # the accessor takes None for "" where each row's form refuses to join None to a text
    col = filtered(dtype)
    with pytest.raises(TypeError, match="can only concatenate str"):
        T.trv_slice_repl(col.dropna().iloc[0], 1, 3, None)
    with pytest.raises(TypeError, match="can only concatenate str"):
        call("trv_slice_repl_fast", len(col), col, (1, 3, None))


@pytest.mark.parametrize("dtype", COLUMNS)
@pytest.mark.parametrize("fn, extra, expr", SAME_AS_ACCESSOR + [
    ("trv_concat_fast", (C, "-", C), lambda s: s.astype(str) + "-" + s.astype(str)),
    ("trv_isblank_fast", (), lambda s: s.isna() | (s == "").fillna(False).astype(bool)),
    ("trv_str_fast", (), lambda s: np.array(s).astype(str)),
    ("trv_text_fast", (), lambda s: s.astype(str)),
])
def test_mixed_real_world_text_as_the_accessor_gives_it(dtype, fn, extra, expr):
    col = mixed(dtype)
    got = call(fn, len(col), col, extra)
    want = expr(col)
    if fn == "trv_str_fast":  # numpy's texts, as objects
        assert got.dtype == object and got.tolist() == want.tolist()
        return
    if fn == "trv_concat_fast":  # the host's text of every value, joined
        want = want.astype(object)
    pd.testing.assert_series_equal(got, want, check_names=fn != "trv_isblank_fast")
    # the per-row forms give the host's own results on every text
    if fn.replace("_fast", "") in ("trv_upper", "trv_lower", "trv_proper", "trv_title", "trv_casefold",
                                   "trv_swapcase", "trv_trim", "trv_len"):
        per_row = getattr(T, fn.replace("_fast", ""))
        texts = col.dropna().tolist()
        assert [per_row(t) for t in texts] == got.dropna().tolist()


class Label(str):
    """A text of a subclass of the host text type."""


class Shouting:
    """A non-text element of an object column with methods of the same names."""

    def upper(self):
        return "SHOUT"

    def strip(self):
        raise TypeError("no")


def each_row(fn, col, extra):
    """What the per-row form gives the column's rows one by one: ('values', ...) or the first row's refusal."""
    per_row = getattr(T, fn.replace("_fast", ""))
    out = []
    for v in col.tolist():
        try:
            out.append(per_row(*([v if a is C else a for a in extra] if C in extra else [v, *extra])))
        except Exception as e:  # noqa: BLE001 - the refusal is compared
            return "refused", type(e), str(e)
    return "values", out


def vectorised(fn, col, extra):
    try:
        got = call(fn, len(col), col, extra)
    except Exception as e:  # noqa: BLE001 - the refusal is compared
        return "refused", type(e), str(e)
    return plain_rows(("values", got.tolist()))


def plain_rows(outcome):
    if outcome[0] != "values":
        return outcome
    return "values", [None if v is None or v is pd.NA or (isinstance(v, float) and v != v) else v for v in outcome[1]]


@pytest.mark.parametrize("values", [
    ["Ab", 5, None, 2.5, "cd", pd.NA, b"xY ", Shouting()], ["Ab", 2.5, None], [b"ab", None, b"x1 "], [["a"], "b"],
    [1, 2], [1.5, None, 2], [True, False], [pd.Timestamp(0), None], ["ab", Label("ΣΑΣ"), None],
])
@pytest.mark.parametrize("fn, extra, expr", SAME_AS_ACCESSOR)
def test_values_that_are_no_texts_in_an_object_column_meet_each_rows_form(values, fn, extra, expr):
    # numbers, truth values, bytes, dates, lists and texts of a subclass beside texts (or alone): each row's own
    # value, refusal included, never what the accessor makes of them
    col = pd.Series(values, dtype=object)
    assert vectorised(fn, col, extra) == plain_rows(each_row(fn, col, extra))


@pytest.mark.parametrize("fn, extra, expr", SAME_AS_ACCESSOR)
def test_constants_and_empty_frames(fn, extra, expr):
    refused = each_row(fn, pd.Series(["Ab c"]), extra)
    if refused[0] == "refused":
        # None among constants alone: refused as each row refuses it
        with pytest.raises(refused[1], match=re.escape(refused[2])):
            call(fn, 3, "Ab c", extra)
        return
    got = call(fn, 3, "Ab c", extra)
    pd.testing.assert_series_equal(got, expr(pd.Series(["Ab c"] * 3, dtype="string")))
    empty = call(fn, 0, "Ab c", extra)
    assert len(empty) == 0
    missing = call(fn, 2, None, extra)
    assert missing.isna().all() and len(missing) == 2


@pytest.mark.parametrize("fn", ["trv_upper_fast", "trv_isalpha_fast", "trv_len_fast"])
def test_all_missing_and_other_storage(fn):
    col = pd.Series([None, np.nan], dtype=object)
    assert getattr(T, fn)("PANDAS", 2, col).tolist() == [None, np.nan]
    # a column of numbers holds no text: each row's form refuses it
    with pytest.raises(TypeError, match="has incorrect type"):
        getattr(T, fn)("PANDAS", 2, pd.Series([1, 2]))


def test_input_column_is_left_unchanged():
    col = filtered(object)
    before = col.copy()
    T.trv_upper_fast("PANDAS", len(col), col)
    T.trv_concat_fast("PANDAS", len(col), col, "!")
    T.trv_concatenate_fast("PANDAS", len(col), col, "!")
    pd.testing.assert_series_equal(col, before)


@pytest.mark.parametrize("storage, na_value", [("pyarrow", pd.NA), ("python", np.nan), ("pyarrow", np.nan)])
@pytest.mark.parametrize("fn, extra, expr", SAME_AS_ACCESSOR)
def test_other_text_storages_meet_the_host_operations(storage, na_value, fn, extra, expr):
    # the host's own text operations, results in the column's own storage and
    # missing marker (the dtypes pandas gives that column); truth values of a
    # NaN-marked column missing where its text is, as each row gives them
    if storage == "pyarrow":
        pytest.importorskip("pyarrow")
    python = filtered("string")
    other = python.astype(pd.StringDtype(storage, na_value=na_value))
    got = call(fn, len(other), other, extra)
    want = call(fn, len(python), python, extra)
    if want.dtype == "string":
        want = want.astype(other.dtype)
    elif na_value is not pd.NA and want.dtype == "Int64":
        want = want.astype("float64")
    try:
        pandas_own = expr(other)
    except Exception:  # noqa: BLE001 - pyarrow refuses some arguments the host takes (a negative count)
        pandas_own = want
    assert want.dtype == "boolean" if na_value is not pd.NA and pandas_own.dtype == bool else got.dtype == pandas_own.dtype
    pd.testing.assert_series_equal(got, want)


@pytest.mark.parametrize("values", [
    ["x", None, np.nan, pd.NA, 1.5, "日😀", ""],
    ["", ""],
    ["a", 5, "b"],  # an integer: numpy's own conversion
    ["ab\x00", "c"],  # a text ending in NUL keeps its NUL in an object array
    [],
])
def test_str_array_as_numpy_builds_it(values):
    col = pd.Series(values, dtype=object)
    got = T.trv_str_fast("PANDAS", len(col), col)
    assert got.dtype == object
    if values and values[0] == "ab\x00":
        assert got.tolist() == values
        return
    assert got.tolist() == np.array(col).astype(str).tolist()


def test_str_array_holds_the_texts_not_a_width_for_each_row():
    # one long text among short ones: numpy's fixed-width array would give every row its width (763 MB here)
    col = pd.Series(["y" * 4_000] + ["ab"] * 49_999, dtype=object)
    got = T.trv_str_fast("PANDAS", len(col), col)
    assert got.dtype == object and got.nbytes == 8 * len(col)
    assert got[0] is col[0] and got.tolist() == col.tolist()


NUL_TEXTS = ["A\x00", "\x00", None]


@pytest.mark.parametrize("dtype", [object, "string", "string[pyarrow]", "arrow", "arrow-large", "nan-marked"])
def test_text_keeps_nul_characters_of_every_storage(dtype):
    pa = pytest.importorskip("pyarrow")
    made = {"arrow": pd.ArrowDtype(pa.string()), "arrow-large": pd.ArrowDtype(pa.large_string()),
            "nan-marked": pd.StringDtype("pyarrow", na_value=np.nan)}.get(dtype, dtype)
    col = pd.Series(NUL_TEXTS, dtype=made, index=[3, 1, 2])
    got = T.trv_text_fast("PANDAS", 3, col)
    # the missing value's text is the one pandas' own conversion writes for that storage
    assert got.tolist() == ["A\x00", "\x00", col.astype(str).tolist()[2]]
    assert got.dtype == object and list(got.index) == [3, 1, 2]


def exact_of(a, b):
    """pandas' comparison, a missing value on either side giving a missing value (as each row gives it)."""
    missing = a.isna() | b.isna()
    equal = a == b
    return equal.astype("boolean").mask(missing) if missing.any() or a.dtype != object else equal


@pytest.mark.parametrize("dtype", COLUMNS)
def test_exact_of_two_columns_as_pandas_compares_them(dtype):
    col = mixed(dtype)
    values = col.tolist()
    for i in range(0, len(values), 3):  # equal texts that are other objects
        if isinstance(values[i], str):
            values[i] = "".join(list(values[i]))
    for i in range(0, len(values), 5):  # other texts, and missing where col has a text
        values[i] = None if i % 2 else (values[i] + "x" if isinstance(values[i], str) else "x")
    other = pd.Series(values, index=col.index, dtype=dtype, name=col.name)
    pd.testing.assert_series_equal(T.trv_exact_fast("PANDAS", len(col), col, other), exact_of(col, other))
    pd.testing.assert_series_equal(T.trv_exact_fast("PANDAS", len(col), col, col.copy()), exact_of(col, col.copy()))
    renamed = other.rename("other")
    pd.testing.assert_series_equal(T.trv_exact_fast("PANDAS", len(col), col, renamed), exact_of(col, renamed))
    with pytest.raises(ValueError, match="identically-labeled"):
        T.trv_exact_fast("PANDAS", len(col), col, other.reset_index(drop=True))


BUILT_FORMS = [(fn, extra, expr) for fn, extra, expr in SAME_AS_ACCESSOR
               if fn in ("trv_upper_fast", "trv_lower_fast", "trv_proper_fast", "trv_title_fast",
                         "trv_casefold_fast", "trv_swapcase_fast", "trv_trim_fast", "trv_ltrim_fast",
                         "trv_rtrim_fast")]


@pytest.mark.threaded
@pytest.mark.parametrize("dtype", COLUMNS)
@pytest.mark.parametrize("fn, extra, expr", BUILT_FORMS)
def test_large_columns_built_on_several_threads(dtype, fn, extra, expr):
    # long enough for helper threads; texts repeated as one object next to
    # distinct ones, and (object) elements that are not texts among them
    col = mixed(dtype, n=40_000).reset_index(drop=True)
    values = col.tolist()
    shared = "Straße ΣΑΣ"
    for i in range(0, len(values), 7):
        values[i] = shared
    if dtype == object:
        for i, v in zip(range(3, len(values), 997), [pd.NA, None, np.nan] * 100):
            values[i] = v
    col = pd.Series(values, dtype=dtype, name="m")
    got = call(fn, len(col), col, extra)
    pd.testing.assert_series_equal(got, expr(col))
    if dtype == object:
        # one number among them, met once the helpers are done: each row's form refuses it
        values[len(values) // 2] = 5
        col = pd.Series(values, dtype=dtype, name="m")
        assert vectorised(fn, col, extra) == each_row(fn, col, extra) and vectorised(fn, col, extra)[0] == "refused"


@pytest.mark.threaded
@pytest.mark.parametrize("fn, method", [("trv_upper_fast", "upper"), ("trv_title_fast", "title"),
                                        ("trv_trim_fast", "strip")])
def test_helpers_keep_their_texts_until_copied(fn, method):
    # long texts: each helper builds many times its first buffer while this
    # thread still copies earlier results out of it
    col = pd.Series([f" row {i} " + "straße ΣΑΣ abc " * 20 for i in range(36_000)], dtype=object)
    pd.testing.assert_series_equal(getattr(T, fn)("PANDAS", len(col), col), getattr(col.str, method)())


_NO_THREADS = """
import os, re, resource, threading
import numpy as np, pandas as pd
from tarvenacore.tablecraft2 import TableCraftC2 as T


def drop():
    # the unprivileged user may start no thread at all (root ignores the limit)
    os.setgroups([])
    os.setresgid({gid}, {gid}, {gid})
    os.setresuid({ruid}, {euid}, {ruid})
    os.chdir({cwd!r})
    resource.setrlimit(resource.RLIMIT_NPROC, (0, 0))
"""


@pytest.mark.threaded
def test_work_of_threads_that_cannot_start_is_done_by_the_caller(shared_dir):
    run = nobody_runner(_NO_THREADS, shared_dir)
    proc = run("""
        texts = [f"abc {i} straße" if i % 3 else f"x{i % 7}" for i in range(40_000)]
        col = pd.Series(texts, dtype=object)
        n = len(col)
        calls = [
            (lambda: T.trv_upper_fast("PANDAS", n, col), col.str.upper()),
            (lambda: T.trv_trim_fast("PANDAS", n, col), col.str.strip()),
            (lambda: T.trv_str_fast("PANDAS", n, col), np.array(col).astype(str)),
            (lambda: T.trv_countt_fast("PANDAS", n, col, "b.|ß"), col.str.count("b.|ß")),
            (lambda: T.trv_replace2_fast("PANDAS", n, col, "(a)b", r"\\1-"),
             col.str.replace("(a)b", r"\\1-", regex=True)),
        ]
        drop()
        try:
            threading.Thread(target=print).start()
            raise SystemExit("a thread started")
        except RuntimeError:
            pass
        for call, want in calls:
            assert list(call()) == list(want)
        print("done")
    """)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.strip() == "done"


def test_columns_over_a_million_rows():
    rng = np.random.default_rng(3)
    words = np.array(["abc", "Straße", "ǅ", "😀x", " pad ", "ΣΑΣ"], dtype=object)
    values = words[rng.integers(0, len(words), 1_100_000)]
    values[::3] = [f"w{i}ß" for i in range(len(values[::3]))]
    col = pd.Series(values, dtype=object)
    pd.testing.assert_series_equal(T.trv_upper_fast("PANDAS", len(col), col), col.str.upper())


def test_str_array_of_a_large_column():
    # rows written by several threads; missing values of every kind among them
    col = mixed(object, n=80_000).reset_index(drop=True)
    col[::1001] = pd.NA
    col[5::1003] = 2.5
    got = T.trv_str_fast("PANDAS", len(col), col)
    assert got.dtype == object and got.tolist() == np.array(col).astype(str).tolist()


# Every pandas text storage gives the host's meanings: `re`'s for patterns and
# Python's `str` for the rest, whatever pyarrow's own kernels would say.
KIND_TEXTS = ["é", "a\n", "", "éa", "ß", "½", None, "xy1", "ab"]


def kind_column(kind):
    if kind in ("arrow-string", "arrow-large-string"):
        pa = pytest.importorskip("pyarrow")
        dtype = pd.ArrowDtype(pa.string() if kind == "arrow-string" else pa.large_string())
    elif kind == "string[pyarrow]":
        pytest.importorskip("pyarrow")
        dtype = pd.StringDtype("pyarrow")
    else:
        dtype = kind
    col = pd.Series(KIND_TEXTS, dtype=dtype, name="k")
    return col[col.index != 1]  # a filter leaves a gap in the index


def is_missing(v):
    return v is None or v is pd.NA or (isinstance(v, float) and v != v)


def text_or_none(fn):
    return lambda t: None if t is None else fn(t)


# (vectorised form, its arguments after the column, the meaning of one text)
KIND_CASES = [
    ("trv_contains_fast", (r"\w",), text_or_none(lambda t: re.search(r"\w", t) is not None)),
    ("trv_contains_fast", ("a$",), text_or_none(lambda t: re.search("a$", t) is not None)),
    ("trv_contains_fast", (r"(?a)\w",), text_or_none(lambda t: re.search(r"(?a)\w", t) is not None)),
    ("trv_contains_fast", ("a(?=$)",), text_or_none(lambda t: re.search("a(?=$)", t) is not None)),
    ("trv_countt_fast", (r"\B",), text_or_none(lambda t: len(re.findall(r"\B", t)))),
    ("trv_countt_fast", (r"\w",), text_or_none(lambda t: len(re.findall(r"\w", t)))),
    ("trv_replace2_fast", (r"(\w)", r"\1\1"), text_or_none(lambda t: re.sub(r"(\w)", r"\1\1", t))),
    ("trv_substitute2_fast", ("(?<=é)a", "-"), text_or_none(lambda t: re.sub("(?<=é)a", "-", t))),
    ("trv_find_fast", ("a", C), text_or_none(lambda t: t.find("a") + 1)),
    ("trv_search2_fast", ("A", C), text_or_none(lambda t: t.upper().find("A"))),
    ("trv_len_fast", (), text_or_none(len)),
    ("trv_upper_fast", (), text_or_none(str.upper)),
    ("trv_title_fast", (), text_or_none(str.title)),
    ("trv_isdigit_fast", (), text_or_none(str.isdigit)),
    ("trv_isalpha_fast", (), text_or_none(str.isalpha)),
    ("trv_zfill_fast", (3,), text_or_none(lambda t: t.zfill(3))),
    ("trv_rjust_fast", (3, "·"), text_or_none(lambda t: t.rjust(3, "·"))),
    ("trv_trim_fast", (), text_or_none(str.strip)),
    ("trv_isblank_fast", (), lambda t: t is None or t == ""),
]
KINDS = [object, "string", "string[pyarrow]", "arrow-string", "arrow-large-string", "category"]


@pytest.mark.parametrize("kind", KINDS, ids=str)
@pytest.mark.parametrize("fn, extra, meaning", KIND_CASES)
def test_every_text_storage_has_the_host_meanings(kind, fn, extra, meaning):
    col = kind_column(kind)
    got = call(fn, len(col), col, extra)
    assert list(got.index) == list(col.index)
    want = [meaning(None if is_missing(t) else t) for t in col.astype(object).tolist()]
    assert [None if is_missing(v) else v for v in got.tolist()] == want


@pytest.mark.parametrize("kind", ["arrow-string", "arrow-large-string"])
@pytest.mark.parametrize("fn, extra, expr", [
    ("trv_upper_fast", (), lambda s: s.str.upper()),
    ("trv_contains_fast", ("a",), lambda s: s.str.contains("a")),
    ("trv_countt_fast", ("a",), lambda s: s.str.count("a")),
    ("trv_find_fast", ("a", C), lambda s: s.str.find("a") + 1),
    ("trv_len_fast", (), lambda s: s.str.len()),
])
def test_arrow_columns_keep_the_dtypes_pandas_gives_them(kind, fn, extra, expr):
    col = kind_column(kind)
    got = call(fn, len(col), col, extra)
    assert got.dtype == expr(col).dtype


PADDING = {"trv_ljust_fast": lambda s, w, f, side: s.str.ljust(w, f), "trv_rjust_fast": lambda s, w, f, side: s.str.rjust(w, f),
           "trv_pad_fast": lambda s, w, f, side: s.str.pad(w, side, f), "trv_zfill_fast": lambda s, w, f, side: s.str.zfill(w)}


@pytest.mark.parametrize("fn", PADDING)
@settings(max_examples=60, deadline=None)
@given(texts=st.lists(st.one_of(st.none(), st.text(max_size=12), st.sampled_from(["-7", "+x", "é", "😀a", "Ā-"])),
                      max_size=10),
       width=st.integers(0, 16), fill=st.sampled_from(["*", "é", "Ā", "😀", " "]),
       side=st.sampled_from(["left", "right", "both"]), dtype=st.sampled_from([object, "string"]))
def test_padding_of_any_text_in_any_width_is_the_accessors(fn, texts, width, fill, side, dtype):
    col = pd.Series(texts, dtype=dtype, index=np.arange(len(texts)) * 2 + 1)
    args = {"trv_ljust_fast": (width, fill), "trv_rjust_fast": (width, fill), "trv_pad_fast": (width, side, fill),
            "trv_zfill_fast": (width,)}[fn]
    pd.testing.assert_series_equal(getattr(T, fn)("PANDAS", len(col), col, *args), PADDING[fn](col, width, fill, side))


_TIGHT_ADDRESS_SPACE = """
import resource
import pandas as pd
from tarvenacore.tablecraft2 import TableCraftC2 as T
texts = pd.Series([f"abc {{i}} straße" for i in range(70_000)], dtype=object)
stamps = pd.Series(pd.date_range("2020-01-01", periods=300_000, freq="min"))
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + (20 << 20), resource.RLIM_INFINITY))
try:
    print(len({call}))
except MemoryError:
    print("MemoryError")
"""


# helper threads that cannot all start under the limit: their work is done by the caller, or the call fails with
# an error; the interpreter never aborts
@pytest.mark.threaded
@pytest.mark.parametrize("call, rows", [
    ('T.trv_countt_fast("PANDAS", len(texts), texts, "b.|ß")', 70_000),
    ('T.trv_edate_m_fast("PANDAS", len(stamps), stamps, 1)', 300_000),
], ids=["COUNTT", "EDATE"])
def test_helper_threads_under_a_tight_address_space_never_abort(run_py, call, rows):
    if os.environ.get("TC_SANITIZED") == "tsan":
        pytest.skip("ThreadSanitizer's own allocator needs more room than the limit leaves (it ends the process)")
    for _ in range(2):
        out = run_py(_TIGHT_ADDRESS_SPACE.format(call=call))
        assert out.returncode == 0, (out.returncode, out.stderr[-2000:])
        assert out.stdout.strip() in (str(rows), "MemoryError")


_BUILT_UNDER_TIGHT_ADDRESS_SPACE = """
import gc, resource, sys
import pandas as pd
from tarvenacore.tablecraft2 import TableCraftC2 as T
texts = [f"abc {i} straße " + "x" * 600 for i in range(60_000)]
col = pd.Series(texts, dtype=object)
counts = [sys.getrefcount(t) for t in texts[::1000]]
outcomes = set()
for fn, method in [("trv_upper_fast", "upper"), ("trv_title_fast", "title"), ("trv_trim_fast", "strip")]:
    want = getattr(col.str, method)()
    for extra in list(range(20, 100, 4)) * 2:
        with open("/proc/self/status") as f:
            size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + (extra << 20), resource.RLIM_INFINITY))
        try:
            outcomes.add("texts" if getattr(T, fn)("PANDAS", len(col), col).equals(want) else "other texts")
        except MemoryError:
            outcomes.add("MemoryError")
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    # with room again too
    assert getattr(T, fn)("PANDAS", len(col), col).equals(want), fn
    del want
gc.collect()
assert [sys.getrefcount(t) for t in texts[::1000]] == counts
print(*sorted(outcomes))
"""


@pytest.mark.threaded
def test_helpers_that_run_out_of_memory_building_texts_never_abort(run_py):
    # long texts built on helper threads under limits that leave them more or
    # less room: every call gives the accessor's texts or MemoryError, never
    # ends the process, and leaves no reference to the column's texts behind
    if os.environ.get("TC_SANITIZED") == "tsan":
        pytest.skip("ThreadSanitizer's own allocator needs more room than the limit leaves (it ends the process)")
    out = run_py(_BUILT_UNDER_TIGHT_ADDRESS_SPACE)
    assert out.returncode == 0, (out.returncode, out.stderr[-2000:])
    assert set(out.stdout.split()) <= {"texts", "MemoryError"} and out.stdout.strip()


def malloc_in_use():
    import ctypes
    import gc

    class Info(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in
                    "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]

    libc = ctypes.CDLL("libc.so.6")
    libc.mallinfo2.restype = Info
    gc.collect()
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


@pytest.mark.threaded
@pytest.mark.skipif(not hasattr(__import__("ctypes").pythonapi, "PyUnicode_FromUnicode"),
                    reason="this Python has no wide-character text API")
@pytest.mark.parametrize("fn, method", [("trv_upper_fast", "upper"), ("trv_trim_fast", "strip")])
def test_a_call_that_fails_after_building_its_texts_gives_their_memory_back(fn, method):
    # the last text is one the host cannot read (a code point beyond Unicode):
    # the call fails as the accessor does once the other texts are built, and
    # the memory they were built in (over 70 MiB) goes back as after a call
    # that succeeds (which keeps up to 4 MiB for each of its 4 workers)
    texts = [f" abc {i} straße " + "x" * 1200 for i in range(60_000)]
    col = pd.Series(texts + [wide_text([ord("a"), 0x110000])], dtype=object)
    with pytest.raises(ValueError) as want:
        getattr(pd.Series([wide_text([ord("a"), 0x110000])], dtype=object).str, method)()
    before = malloc_in_use()
    for _ in range(2):
        with pytest.raises(ValueError) as got:
            getattr(T, fn)("PANDAS", len(col), col)
        assert str(got.value) == str(want.value)
        assert malloc_in_use() - before < 40 << 20
    pd.testing.assert_series_equal(getattr(T, fn)("PANDAS", len(texts), pd.Series(texts, dtype=object)),
                                   getattr(pd.Series(texts, dtype=object).str, method)())


LEGACY_API = hasattr(__import__("ctypes").pythonapi, "PyUnicode_FromUnicode")


@pytest.mark.threaded
@pytest.mark.parametrize("rows", [0, 2047, 2048, 2049, 32_767, 32_768, 32_769, 3 * 2048 * 8 + 1])
@pytest.mark.parametrize("layout", ["missing", "one object", "not ready", "not ready among ready"])
@pytest.mark.parametrize("fn, method", [("trv_upper_fast", "upper"), ("trv_trim_fast", "strip")])
def test_columns_at_the_borders_of_chunks_and_helpers_are_the_accessors(fn, method, layout, rows):
    # chunks of 2,048 rows, helpers from 32,768 rows: every row missing, one
    # text object throughout, every text one of the old wide-character API
    # (made ready and built once the helpers end), or such texts every few rows
    if layout.startswith("not ready") and not LEGACY_API:
        pytest.skip("this Python has no wide-character text API")
    words = [" abc ", "Straße", "ΣΑΣ ", "😀 x", ""]
    if layout == "missing":
        plain = [[None, np.nan, pd.NA][i % 3] for i in range(rows)]
    elif layout == "one object":
        plain = [" Straße ΣΑΣ "] * rows
    else:
        plain = [words[i % 5] + str(i % 7) for i in range(rows)]
    unready = {"not ready": range(rows), "not ready among ready": range(3, rows, 997)}.get(layout, ())
    values = list(plain)
    for i in unready:
        values[i] = wide_text([ord(c) for c in plain[i]])
    col = pd.Series(values, dtype=object)
    # (the accessor meets ready texts of the same characters)
    want = getattr(pd.Series(plain, dtype=object).str, method)()
    pd.testing.assert_series_equal(getattr(T, fn)("PANDAS", rows, col), want)


def own_object(text):
    # the same characters in a text object of its own (no shared or cached one)
    return text.encode("utf-8", "surrogatepass").decode("utf-8", "surrogatepass")


# forms that make a text of each text by its characters alone, some on helper
# threads (case, trimming), the others on the calling thread
BY_CHARACTERS = [
    ("trv_upper_fast", (), lambda s: s.str.upper()),
    ("trv_title_fast", (), lambda s: s.str.title()),
    ("trv_trim_fast", (), lambda s: s.str.strip()),
    ("trv_left_fast", (3,), lambda s: s.str[:3]),
    ("trv_slice_fast", (None, None, -1), lambda s: s.str.slice(None, None, -1)),
    ("trv_pad_fast", (9, "left", "·"), lambda s: s.str.pad(9, "left", "·")),
    ("trv_replace2_fast", ("a", "@"), lambda s: s.str.replace("a", "@", regex=True)),
    ("trv_rept_fast", (2,), lambda s: s.str.repeat(2)),
]


@pytest.mark.parametrize("rows", [3000, pytest.param(40_000, marks=pytest.mark.threaded)])
@pytest.mark.parametrize("fn, extra, expr", BY_CHARACTERS)
def test_equal_texts_in_objects_of_their_own_give_one_result(fn, extra, expr, rows):
    # a column built by joining texts holds each text in an object of its
    # own: equal ones are mapped once, not once a row (each helper thread
    # maps its own first one)
    words = ["alpha  ", "Straße", "ΣΑΣ ΟΔΟΣ", "😀 smile", "ABC"]
    values = [None if i % 10 == 9 else own_object(words[i % len(words)]) for i in range(rows)]
    col = pd.Series(values, dtype=object, index=np.arange(rows) * 2)
    assert len({id(v) for v in values if v is not None}) == rows - rows // 10
    got = call(fn, rows, col, extra)
    pd.testing.assert_series_equal(got, expr(col))
    made = {id(v) for v in got if v is not None}
    assert len(made) <= len(words) * 9


@pytest.mark.parametrize("fn, extra, expr", BY_CHARACTERS)
@settings(max_examples=40, deadline=None)
@given(pool=st.lists(st.one_of(st.text(max_size=8),
                               # long texts alike but in the middle
                               st.builds(lambda m: "x " * 20 + m + " Σ" * 20, st.text(max_size=3))),
                     min_size=1, max_size=6),
       picks=st.lists(st.one_of(st.integers(0, 5), st.sampled_from([None, np.nan])), max_size=40))
def test_texts_met_again_in_objects_of_their_own_are_the_accessors(fn, extra, expr, pool, picks):
    # equal texts (in objects of their own, or one object) beside different
    # ones and missing values, over a column long enough to be read with the
    # table of equal texts: every row the accessor's value, no row taking
    # another text's result
    rows = [picks[i % len(picks)] for i in range(300)] if picks else []
    values = [p if not isinstance(p, int) else own_object(pool[p % len(pool)]) if p % 2 else pool[p % len(pool)]
              for p in rows]
    col = pd.Series(values, dtype=object, index=np.arange(len(values)) * 3)
    pd.testing.assert_series_equal(call(fn, len(col), col, extra), expr(col))


# every form that maps a text by its characters alone
ALL_BY_CHARACTERS = BY_CHARACTERS + [
    ("trv_lower_fast", (), lambda s: s.str.lower()),
    ("trv_proper_fast", (), lambda s: s.str.capitalize()),
    ("trv_casefold_fast", (), lambda s: s.str.casefold()),
    ("trv_swapcase_fast", (), lambda s: s.str.swapcase()),
    ("trv_ltrim_fast", (None,), lambda s: s.str.lstrip()),
    ("trv_rtrim_fast", ("x ",), lambda s: s.str.rstrip("x ")),
    ("trv_mid_fast", (-3, 5), lambda s: s.str[-4:1]),
    ("trv_mid_fast", (40, 4), lambda s: s.str[39:43]),
    ("trv_slice_fast", (-2, None, None), lambda s: s.str.slice(-2)),
    ("trv_slice_fast", (100, -100, -2), lambda s: s.str.slice(100, -100, -2)),
    ("trv_slice_repl_fast", (-2, None, "\x00"), lambda s: s.str.slice_replace(-2, None, "\x00")),
    ("trv_ljust_fast", (45, "*"), lambda s: s.str.ljust(45, "*")),
    ("trv_rjust_fast", (3, "é"), lambda s: s.str.rjust(3, "é")),
    ("trv_zfill_fast", (44,), lambda s: s.str.zfill(44)),
    ("trv_substitute2_fast", ("x", "\ud800"), lambda s: s.str.replace("x", "\ud800", regex=True)),
]
# texts alike but for one code point at the start, in the middle or at the end
# (past the 32 bytes a hash of the ends reads), NUL and lone surrogates among
# them, the empty text beside each missing value
ALIKE = ["", "\x00", "a\x00", "\x00a", "\ud800", "a\udfff", "x" * 40 + "1" + "x" * 40, "x" * 40 + "2" + "x" * 40,
         "1" + "x" * 80, "2" + "x" * 80, "x" * 80 + "1", "x" * 80 + "2", "Σx" * 20 + "ς", "Σx" * 20 + "σ", "ǅ ß ﬃ 😀",
         "ǅ ß ﬃ 😁", "\u0100x", "x\u0100"]


@pytest.mark.threaded
@pytest.mark.parametrize("fn, extra, expr", ALL_BY_CHARACTERS)
@settings(max_examples=6, deadline=None)
@given(pool=st.lists(st.text(max_size=10), min_size=1, max_size=12),
       picks=st.lists(st.one_of(st.integers(0, 11), st.sampled_from([None, np.nan])), min_size=1, max_size=30),
       every=st.integers(1, 9))
def test_long_columns_of_any_texts_are_the_accessors(fn, extra, expr, pool, picks, every):
    # columns long enough for helper threads to take the chunks (and the
    # calling thread to make those not taken yet), of random texts with None
    # and NaN among them: each `every`-th text an object of its own with a
    # number added, the others one object repeated or equal texts in objects
    # of their own; every row the accessor's value
    values = []
    for i in range(50_000):
        p = picks[i % len(picks)]
        if not isinstance(p, int):
            values.append(p)
        else:
            text = pool[p % len(pool)]
            values.append(f"{text}{i}" if i % every == 0 else own_object(text) if i % 2 else text)
    col = pd.Series(values, dtype=object, index=np.arange(len(values)) * 2)
    pd.testing.assert_series_equal(call(fn, len(col), col, extra), expr(col))


def alike_column(layout, rows):
    # "repeat": equal texts throughout; "distinct first": every text of the
    # first 4,096 rows its own, equal ones after; "repeat first": the other
    # way round
    values = []
    for i in range(rows):
        distinct = i < 4096 if layout == "distinct first" else i >= 4096 if layout == "repeat first" else False
        text = f"{ALIKE[i % len(ALIKE)]}{i}" if distinct else ALIKE[(i * 7) % len(ALIKE)]
        values.append([None, np.nan, pd.NA][i % 3] if i % 11 == 5 else own_object(text) if i % 3 else text)
    return pd.Series(values, dtype=object)


@pytest.mark.parametrize("layout, rows", [("repeat", 255), ("repeat", 256), ("repeat", 257), ("repeat", 4095),
                                          ("distinct first", 4097), ("repeat first", 4097), ("distinct first", 9000),
                                          ("repeat first", 9000),
                                          pytest.param("distinct first", 40_000, marks=pytest.mark.threaded)])
@pytest.mark.parametrize("fn, extra, expr", ALL_BY_CHARACTERS)
def test_texts_alike_but_for_one_code_point_each_get_their_own_result(fn, extra, expr, layout, rows):
    col = alike_column(layout, rows)
    pd.testing.assert_series_equal(call(fn, rows, col, extra), expr(col))


@pytest.mark.parametrize("fn, args, one", [
    ("trv_left_fast", ("n",), lambda s, n: s[:n]),
    ("trv_mid_fast", ("n", 3), lambda s, n, k: T.trv_mid(s, n, k)),
    ("trv_slice_fast", (None, None, "k"), lambda s, a, b, k: s[a:b:k]),
    ("trv_pad_fast", ("n", "left", "*"), lambda s, n, side, fill: s.rjust(n, fill)),
    ("trv_ljust_fast", ("n", "*"), lambda s, n, fill: s.ljust(n, fill)),
    ("trv_rept_fast", ("n",), lambda s, n: s * n),
    ("trv_replace2_fast", ("t", "-"), lambda s, old, new: T.trv_replace2(s, old, new)),
    ("trv_replace2_fast", ("b", "t"), lambda s, old, new: T.trv_replace2(s, old, new)),
    ("trv_slice_repl_fast", (1, 3, "t"), lambda s, a, b, r: T.trv_slice_repl(s, a, b, r)),
])
@pytest.mark.parametrize("rows", [300, pytest.param(40_000, marks=pytest.mark.threaded)])
def test_a_text_met_again_with_another_rows_argument_gets_that_rows_result(fn, args, one, rows):
    # one text (in objects of its own, and one object repeated) against a
    # column of widths, positions or texts: each row its own argument's result
    shared = "abcabc"
    col = pd.Series([None if i % 13 == 0 else own_object(shared) if i % 2 else shared for i in range(rows)], dtype=object)
    per_row = {"n": pd.Series([i % 9 - 2 for i in range(rows)]), "k": pd.Series([i % 5 - 2 or 3 for i in range(rows)]),
               "t": pd.Series([own_object(["a", "bc", "c", ""][i % 4]) for i in range(rows)], dtype=object)}
    got = getattr(T, fn)("PANDAS", rows, col, *[per_row.get(a, a) if isinstance(a, str) else a for a in args])
    columns = {k: v.tolist() for k, v in per_row.items()}
    want = [None if s is None else one(s, *[columns[a][i] if a in columns else a for a in args])
            for i, s in enumerate(col.tolist())]
    assert plain_rows(("values", got.tolist())) == ("values", want)


@pytest.mark.parametrize("rows, calls", [(300, 2000), pytest.param(40_000, 20, marks=pytest.mark.threaded)])
@pytest.mark.parametrize("fn, extra, expr", BY_CHARACTERS + [("trv_text_fast", (), None)])
def test_results_of_equal_texts_hold_exactly_their_rows_references(fn, extra, expr, rows, calls):
    # texts given back, made once or shared among rows: every result object
    # is held by the rows that show it and nothing else, call after call
    words = ["abcd", "ABCD", "  xy ", "Hello World", "ßßß", "😀😀😀", "aaaa"]
    values = [None if i % 13 == 0 else own_object(words[i % len(words)]) for i in range(rows)]
    col = pd.Series(values, dtype=object)
    got = call(fn, rows, col, extra)
    for _ in range(calls):
        got = call(fn, rows, col, extra)
    out = got.to_numpy()
    held = collections.Counter(id(v) for v in out)
    given = collections.Counter(id(v) for v in values)
    # (which equal input a row's result shares may change from call to call
    # where helper threads take the chunks as they come: each input is held
    # by the rows of the last result that show it, the input list and column,
    # the loop variable and the argument, and nothing else)
    for k in range(1, 8):
        v = values[k]
        assert sys.getrefcount(v) == held[id(v)] + 2 * given[id(v)] + 2
        del v
        made = out[k]
        # the rows of the result, the input list and column, `made` and the argument
        assert sys.getrefcount(made) == held[id(made)] + 2 * given[id(made)] + 2
