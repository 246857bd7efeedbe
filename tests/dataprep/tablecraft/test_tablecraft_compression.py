"""Prediction payload compression by algorithm name."""
from __future__ import annotations

import gzip
import zlib

import lz4.frame
import pytest

from tarvenacore.tablecraft import TableCraftC

ALGOS = ["lz4", "zlib", "deflate", "gzip"]
PAYLOADS = [b"", b"a,b\n1,2\n" * 1000, bytes(range(256)) * 50]


@pytest.mark.parametrize("algo", ALGOS)
@pytest.mark.parametrize("data", PAYLOADS, ids=["empty", "csv", "binary"])
def test_round_trip(algo, data):
    packed = TableCraftC._compress_df(algo, data)
    assert TableCraftC._decompress_df(compression_algo=algo, df_bytes=packed) == data


def test_formats():
    data = b"x,y\n" * 100
    assert lz4.frame.decompress(TableCraftC._compress_df("lz4", data)) == data
    assert gzip.decompress(TableCraftC._compress_df("gzip", data)) == data
    assert TableCraftC._compress_df("zlib", data) == TableCraftC._compress_df("deflate", data) == zlib.compress(data)
    assert TableCraftC._decompress_df("deflate", TableCraftC._compress_df("zlib", data)) == data


@pytest.mark.parametrize("algo", ["LZ4", " gzip", "brotli"])
def test_unsupported_names(algo):
    with pytest.raises(NotImplementedError) as info:
        TableCraftC._compress_df(algo, b"x")
    assert str(info.value) == (f"Compression type {algo} is not supported. Please use one of the supported "
                               "algorithms: ['lz4', 'zlib', 'deflate', 'gzip']")
    with pytest.raises(NotImplementedError) as info:
        TableCraftC._decompress_df(algo, b"x")
    assert str(info.value) == f"Compression type {algo} is not supported."


@pytest.mark.parametrize("args, name", [((None, b"x"), "compression_algo"), (("lz4", "text"), "df_bytes"),
                                        (("lz4", bytearray(b"x")), "df_bytes")])
def test_argument_types(args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        TableCraftC._compress_df(*args)
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        TableCraftC._decompress_df(*args)


def test_bad_streams_raise_the_decoders_errors():
    with pytest.raises(gzip.BadGzipFile):
        TableCraftC._decompress_df("gzip", zlib.compress(b"abc"))
    with pytest.raises(zlib.error):
        TableCraftC._decompress_df("deflate", zlib.compress(b"abc")[2:-4])
    with pytest.raises(RuntimeError):
        TableCraftC._decompress_df("lz4", lz4.frame.compress(b"abc" * 100)[:-6])
