"""The credential scanner itself: texts built to make a naive scanner go
back over the same characters again and again are read in about the time
their length takes (measured in a child interpreter with a deadline far
beyond what a linear reading needs, far below what a quadratic one would)."""
import pytest

from tarvenacore.socketwire import _without_credentials

TRAPS = r"""
from tarvenacore.socketwire import _without_credentials
n = 200_000
traps = ["a://" * n, "password=" * n, "password:" * n, "a/" * n + "@" + "c" * n, "a://u:1/" * n + "@h",
         '"password": "' * n, "\\" * n + '"', "bearer " * n, " a/b@c" * n, "%25" * n, "\\u0070" * n,
         "-----BEGIN PRIVATE KEY-----" * n, "-----BEGIN " * n, "-----BEGIN PRIVATE KEY----------END " * n,
         "u/p@h:1:" * n, "/key=1" * n]
for text in traps:
    _without_credentials(text)
print("done")
"""


def test_crafted_texts_take_no_quadratic_time(run_py):
    assert run_py(TRAPS, timeout=120).check().stdout.strip() == "done"


@pytest.mark.parametrize("text, expected", [
    ("jdbc:oracle:thin:scott/tiger@dbhost:1521:orcl", "jdbc:oracle:thin:scott@dbhost:1521:orcl"),
    ("scott/tiger@dbhost:1521:ORCL_1", "scott@dbhost:1521:ORCL_1"),
    ("-----BEGIN EC PRIVATE KEY-----\nMHcC\n-----END EC PRIVATE KEY-----",
     "-----BEGIN EC PRIVATE KEY----------END EC PRIVATE KEY-----"),
    ("-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQ", "-----BEGIN PGP PRIVATE KEY BLOCK-----"),
    ("Cookie: a=1; session=pw\nAccept: */*", "Cookie: \nAccept: */*"),
    ("https://h.example/x?key=k1&page=2", "https://h.example/x?key=&page=2"),
    ("Server=h;Password=pw;Database=d", "Server=h;Password=;Database=d"),
    # structures that hold no credential stay
    ("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",) * 2,
    ("-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----",) * 2,
    ("s3://bucket/table/key=2024/token=1/part.parquet",) * 2,
    ("/data/password=x/a.csv",) * 2,
    ("scott@dbhost:1521:orcl",) * 2,
])
def test_structural_forms(text, expected):
    assert _without_credentials(text) == expected
