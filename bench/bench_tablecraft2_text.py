"""tablecraft2 text formulas: every vectorised form against the natural pandas
`.str` expression, side by side in one run, on 300,000 rows with 10% missing
values and an index left by a filter, in these frames:

- vocabulary: texts drawn from a small set of ASCII and Unicode texts (three
  in four ASCII), equal texts sharing one object (as pandas' readers share them);
- distinct: the same mix, every row a text object of its own (equal texts
  among them, as a column built by joining texts holds them);
- ascii: the same for ASCII texts alone (the host's own ASCII fast paths);
- unique: the vocabulary mix with every row's text unlike any other row's;
- mixed: real-world mixed text (ASCII words with accents, German sharp s,
  combining marks, CJK, emoji, leading and trailing blanks), every row its own
  text object;
- string: the vocabulary and mixed texts again as pandas' "string" dtype.

Each row names its frame and gives our time, the pandas time and the ratio
ours / pandas (below 0.5 wanted on object texts), each the best of five runs
taken in turn; the last line names the highest ratio on object texts. Not a
test: figures vary with the machine.

Last, the first use of the character tables: UPPER(TRIM()) of two texts of one
width (ASCII, Latin-1, the basic plane, beyond it) as a fresh process's first
text work, against the same again in that process (median of three processes).
`python3 bench/bench_tablecraft2_text.py [FRAME ...] [NAME ...]` runs only those
frames, or only the forms whose label starts with a NAME.
"""
from __future__ import annotations

import statistics
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from benchutil import best_pair  # noqa: E402
from tarvenacore.tablecraft2 import TableCraftC2 as T  # noqa: E402

N = 300_000
rng = np.random.default_rng(0)

ASCII = ["alpha", "Beta gamma", "  padded  ", "x.y.z", "Hello World", "-42", "abc123", "they're 3rd", "MIXED case",
         "tab\tend", "aaaa", "z"]
UNICODE = ["straße", "ΣΑΣ ΟΔΟΣ", "İstanbul", "ǆemal", "😀 smile", "e\u0301té", "日本語テキスト", "Ünïcödé",
           "ﬁne print", "\u3000wide\u3000"]


def column(dtype, distinct=False, ascii_share=0.75, unique=False):
    # `ascii_share` of the texts ASCII, the rest Unicode; 10% missing. Drawn
    # from a vocabulary, equal texts are one object (as pandas' readers share
    # them); `distinct`: every row its own object; `unique`: every row's text
    # its own.
    pick = rng.random(N)
    words = np.where(pick < ascii_share, np.array(ASCII, dtype=object)[rng.integers(0, len(ASCII), N)],
                     np.array(UNICODE, dtype=object)[rng.integers(0, len(UNICODE), N)])
    if distinct:
        words = np.array([w + str(i if unique else i % 97) for i, w in enumerate(words)], dtype=object)
    words[rng.random(N) < 0.1] = None
    s = pd.Series(words, dtype=dtype, index=np.arange(N) * 2)
    return s


# Words of mixed real-world text: plain ASCII, Latin with accents (composed
# and with combining marks), German sharp s, Greek with its final sigma, Turkish
# dotted I, ligatures, CJK, emoji (outside the BMP), title-case digraphs.
MIXED_WORDS = ["report", "Data", "ID", "the", "Quarterly", "sales", "x42", "customer", "Order", "total", "and", "New",
               "York", "of", "2024", "Smith", "status", "OPEN", "north", "price", "item_7", "Street", "Ltd.", "alpha", "München", "Straße", "GROSS", "café",
               "naïve", "résumé", "Ångström", "Crème", "brücke", "été", "ΟΔΟΣ", "σοφός",
               "İzmir", "ﬁnal", "東京", "日本語", "数据", "😀", "👍🏽", "ǅemal", "ŉ", "ß", "Ⅻ", "-7", "3.5", "A&B",
               "o'neil", "e-mail", "ÆSIR", "ﬀ", "ǰ", "ǈ", "𝔄bc"]
BLANKS = ["", "", "", " ", "  ", "\t", " \u00a0", "\u3000", "\n"]


def mixed_column(dtype):
    """Every row its own text object, 10% missing."""
    r = np.random.default_rng(1)
    nw = r.integers(1, 5, N)
    picks = r.integers(0, len(MIXED_WORDS), int(nw.sum()))
    lead = r.integers(0, len(BLANKS), N)
    trail = r.integers(0, len(BLANKS), N)
    miss = r.random(N) < 0.1
    out = np.empty(N, dtype=object)
    at = 0
    for i in range(N):
        k = int(nw[i])
        if not miss[i]:
            # "".join builds a new object every time, equal texts included
            out[i] = "".join([BLANKS[lead[i]], " ".join(MIXED_WORDS[j] for j in picks[at:at + k]), BLANKS[trail[i]]])
        at += k
    out[miss] = None
    return pd.Series(out, dtype=dtype, index=np.arange(N) * 2)


# (name, what it is, how it is made, whose texts are objects)
FRAMES = [
    ("vocabulary", "texts from a vocabulary, 1/4 Unicode, equal texts one object", lambda: column(object), True),
    ("distinct", "the same mix, every row its own object", lambda: column(object, distinct=True), True),
    ("ascii", "ASCII texts alone, every row its own object",
     lambda: column(object, distinct=True, ascii_share=1.0), True),
    ("unique", "the same mix, every row's text unlike the others", lambda: column(object, True, unique=True), True),
    ("mixed", "mixed real-world text, every row its own object", lambda: mixed_column(object), True),
    ("vocabulary-string", "the vocabulary texts, dtype string", lambda: column("string"), False),
    ("mixed-string", "the mixed texts, dtype string", lambda: mixed_column("string"), False),
]

worst = [0.0, ""]


def row(label, frame, ours, ref, objects, repeat=5):
    t_ours, t_ref = best_pair(ours, ref, repeat)
    ratio = t_ours / t_ref
    if objects and ratio > worst[0]:
        worst[:] = [ratio, f"{label}, {frame}"]
    print(f"{label:<28} {frame:<18} {t_ours * 1e3:8.1f} ms {t_ref * 1e3:8.1f} ms   {ratio:5.2f}")


def cases(col):
    E, n = "PANDAS", len(col)
    other = col.copy()
    return [
        # case
        ("UPPER", lambda: T.trv_upper_fast(E, n, col), lambda: col.str.upper()),
        ("LOWER", lambda: T.trv_lower_fast(E, n, col), lambda: col.str.lower()),
        ("PROPER", lambda: T.trv_proper_fast(E, n, col), lambda: col.str.capitalize()),
        ("TITLE", lambda: T.trv_title_fast(E, n, col), lambda: col.str.title()),
        ("CASEFOLD", lambda: T.trv_casefold_fast(E, n, col), lambda: col.str.casefold()),
        ("SWAPCASE", lambda: T.trv_swapcase_fast(E, n, col), lambda: col.str.swapcase()),
        # class tests
        ("ISALPHA", lambda: T.trv_isalpha_fast(E, n, col), lambda: col.str.isalpha()),
        ("ISDIGIT", lambda: T.trv_isdigit_fast(E, n, col), lambda: col.str.isdigit()),
        ("ISTITLE", lambda: T.trv_istitle_fast(E, n, col), lambda: col.str.istitle()),
        # length and substrings
        ("LEN", lambda: T.trv_len_fast(E, n, col), lambda: col.str.len()),
        ("LEFT(3)", lambda: T.trv_left_fast(E, n, col, 3), lambda: col.str[:3]),
        ("MID(2, 3)", lambda: T.trv_mid_fast(E, n, col, 2, 3), lambda: col.str[1:4]),
        ("SLICE(::-1)", lambda: T.trv_slice_fast(E, n, col, None, None, -1), lambda: col.str[::-1]),
        ("SLICE_REPL(1, 3, '-')", lambda: T.trv_slice_repl_fast(E, n, col, 1, 3, "-"),
         lambda: col.str.slice_replace(1, 3, "-")),
        # trim
        ("TRIM", lambda: T.trv_trim_fast(E, n, col), lambda: col.str.strip()),
        ("LTRIM(None)", lambda: T.trv_ltrim_fast(E, n, col, None), lambda: col.str.lstrip()),
        ("RTRIM('d ')", lambda: T.trv_rtrim_fast(E, n, col, "d "), lambda: col.str.rstrip("d ")),
        # pad
        ("LJUST(12, '*')", lambda: T.trv_ljust_fast(E, n, col, 12, "*"), lambda: col.str.ljust(12, "*")),
        ("PAD(12, both, '*')", lambda: T.trv_pad_fast(E, n, col, 12, "both", "*"),
         lambda: col.str.pad(12, "both", "*")),
        ("PAD(40, left, '·')", lambda: T.trv_pad_fast(E, n, col, 40, "left", "·"),
         lambda: col.str.pad(40, "left", "·")),
        ("ZFILL(8)", lambda: T.trv_zfill_fast(E, n, col, 8), lambda: col.str.zfill(8)),
        # find
        ("FIND('a')", lambda: T.trv_find_fast(E, n, "a", col), lambda: col.str.find("a") + 1),
        ("FIND2('e', 1)", lambda: T.trv_find2_fast(E, n, "e", col, 1), lambda: col.str.find("e", 1)),
        ("SEARCH('A')", lambda: T.trv_search_fast(E, n, "A", col), lambda: col.str.upper().str.find("A") + 1),
        ("EXACT(col, col)", lambda: T.trv_exact_fast(E, n, col, other), lambda: col == other),
        # patterns
        ("CONTAINS('a') literal", lambda: T.trv_contains_fast(E, n, col, "a"), lambda: col.str.contains("a")),
        ("CONTAINS('a.c|ß') regex", lambda: T.trv_contains_fast(E, n, col, "a.c|ß"),
         lambda: col.str.contains("a.c|ß")),
        ("COUNTT('a')", lambda: T.trv_countt_fast(E, n, col, "a"), lambda: col.str.count("a")),
        ("STARTSWITH('a')", lambda: T.trv_startswith_fast(E, n, col, "a"), lambda: col.str.startswith("a")),
        ("ENDSWITH('e')", lambda: T.trv_endswith_fast(E, n, col, "e"), lambda: col.str.endswith("e")),
        ("REPLACE2('a', '@')", lambda: T.trv_replace2_fast(E, n, col, "a", "@"),
         lambda: col.str.replace("a", "@", regex=True)),
        ("SUBSTITUTE2('[ae]', '')", lambda: T.trv_substitute2_fast(E, n, col, "[ae]", ""),
         lambda: col.str.replace("[ae]", "", regex=True)),
        # join and repeat
        ("CONCAT(col, '-', col)", lambda: T.trv_concat_fast(E, n, col, "-", other),
         lambda: col.astype(str) + "-" + other.astype(str)),
        ("CONCATENATE(col, '-', col)", lambda: T.trv_concatenate_fast(E, n, col, "-", other),
         lambda: col + "-" + other),
        ("REPT(2)", lambda: T.trv_rept_fast(E, n, col, 2), lambda: col.str.repeat(2)),
        # conversion and value tests
        ("TEXT", lambda: T.trv_text_fast(E, n, col), lambda: col.astype(str)),
        ("STR", lambda: T.trv_str_fast(E, n, col), lambda: np.array(col).astype(str)),
        ("ISBLANK", lambda: T.trv_isblank_fast(E, n, col), lambda: col.isna() | (col == "")),
    ]


def main():
    args = sys.argv[1:]
    names = [f[0] for f in FRAMES]
    sets = [a for a in args if a in names] or names
    only = [a for a in args if a not in names]
    print(f"{N:,} rows, 10% missing; ratio: ours / pandas, below 0.5 wanted on object texts")
    for name, what, make, _ in FRAMES:
        if name in sets:
            print(f"  {name:<18} {what}")
    for name, _, make, objects in FRAMES:
        if name not in sets:
            continue
        col = make()
        print(f"\n{'form':<28} {'frame':<18} {'ours':>11} {'pandas':>11}   ours/pandas")
        for label, ours, ref in cases(col):
            if not only or any(label.startswith(o) for o in only):
                row(label, name, ours, ref, objects)
    if worst[1]:
        print(f"\nhighest ratio on object texts: {worst[0]:.2f} ({worst[1]})")
    if only or sets != names:
        return
    codes = pd.Series(rng.integers(32, 0x3000, N), index=np.arange(N) * 2)
    print(f"\n{N:,} integer codes")
    row("CHAR", "codes", lambda: T.trv_char_fast("PANDAS", N, codes), lambda: codes.map(chr), False)


FIRST_USE = """
import sys, time
sys.path.insert(0, sys.argv[1])
import pandas as pd
from tarvenacore.tablecraft2 import TableCraftC2 as T
col = pd.Series(sys.argv[2].split(","), dtype=object)
times = []
for _ in range(2):
    start = time.perf_counter()
    T.trv_upper_fast("PANDAS", 2, T.trv_trim_fast("PANDAS", 2, col))
    times.append(time.perf_counter() - start)
print(*times)
"""


def first_use():
    root = str(Path(__file__).resolve().parent.parent)
    print("\nfirst use of the character tables in a fresh process (UPPER(TRIM()) of 2 texts; median of 3 processes)")
    print(f"{'texts':<28} {'first':>11} {'again':>11}")
    for label, texts in [("ASCII", " ab ,cd"), ("Latin-1", " straße ,été"), ("basic plane", " ΣΑΣ ,日本"),
                         ("beyond it", " 😀 smile ,𝔘")]:
        runs = [[float(t) for t in subprocess.run([sys.executable, "-c", FIRST_USE, root, texts], check=True,
                                                  capture_output=True, text=True).stdout.split()] for _ in range(3)]
        first, again = (statistics.median(r[i] for r in runs) for i in range(2))
        print(f"{label:<28} {first * 1e3:9.2f}ms {again * 1e3:9.2f}ms")


if __name__ == "__main__":
    main()
    if len(sys.argv) == 1:
        first_use()
