"""The credential scanner itself: texts built to make a naive scanner go
back over the same characters again and again are read in about the time
their length takes (measured in a child interpreter with a deadline far
beyond what a linear reading needs, far below what a quadratic one would)."""
TRAPS = r"""
from tarvenacore.socketwire import _without_credentials
n = 200_000
traps = ["a://" * n, "password=" * n, "password:" * n, "a/" * n + "@" + "c" * n, "a://u:1/" * n + "@h",
         '"password": "' * n, "\\" * n + '"', "bearer " * n, " a/b@c" * n, "%25" * n, "\\u0070" * n]
for text in traps:
    _without_credentials(text)
print("done")
"""


def test_crafted_texts_take_no_quadratic_time(run_py):
    assert run_py(TRAPS, timeout=120).check().stdout.strip() == "done"
