"""Frame sampling by method name and size."""
from __future__ import annotations

import pandas as pd
import pytest

from tarvenacore.tablecraft import TableCraftC


@pytest.fixture
def df():
    return pd.DataFrame({"a": range(20)}, index=range(100, 120))


@pytest.mark.parametrize("kwargs", [{}, {"sampling_method": "TOP", "sample_size": None},
                                    {"sampling_method": None, "sample_size": 10},
                                    {"sampling_method": "", "sample_size": 10},
                                    {"sampling_method": "FIRST", "sample_size": 10},
                                    {"sampling_method": "ALL", "sample_size": 1}])
def test_same_frame_back(df, kwargs):
    assert TableCraftC.sample(df, **kwargs) is df


@pytest.mark.parametrize("method, size, index", [
    ("top", 3, [100, 101, 102]), ("Bottom", 3, [117, 118, 119]), ("TOP", 0, []), ("BOTTOM", 50, list(range(100, 120))),
])
def test_head_and_tail(df, method, size, index):
    out = TableCraftC().sample(df=df, sampling_method=method, sample_size=size)
    assert out is not df and list(out.index) == index and list(out.columns) == ["a"]


def test_random(df):
    small = df.head(3)
    out = TableCraftC.sample(small, "rAnDoM", 3)
    assert sorted(out.index) == [100, 101, 102]
    with pytest.raises(ValueError):
        TableCraftC.sample(small, "RANDOM", 5)
    draws = {tuple(TableCraftC.sample(df, "RANDOM", 5).index) for _ in range(10)}
    assert len(draws) > 1 and all(len(set(d)) == 5 for d in draws)


@pytest.mark.parametrize("kwargs, name", [({"sample_size": 10.0}, "sample_size"), ({"sample_size": True}, "sample_size"),
                                          ({"sampling_method": 3}, "sampling_method")])
def test_argument_types(df, kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        TableCraftC.sample(df, **kwargs)
