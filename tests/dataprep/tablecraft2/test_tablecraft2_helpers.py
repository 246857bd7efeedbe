"""Column helpers and the array module selection (GPU modules as stand-ins)."""
import sys
import types

import numpy as np
import pandas as pd
import pytest

T = pytest.importorskip("tarvenacore.tablecraft2", reason="tablecraft2 loads computekit, which is not built here").TableCraftC2


@pytest.mark.parametrize("engine", ["PANDAS", "DASK", "RAPIDS", "RAPIDS_DASK", "SPARK", "other", None])
def test_get_pdx_is_pandas_for_any_engine(engine):
    assert T.get_pdx(engine) is pd


def test_get_column_builds_columns_from_constants():
    col = T.get_column(pd, 3, "float", 2)
    assert col.tolist() == [2.0, 2.0, 2.0] and col.dtype == np.float64 and col.index.tolist() == [0, 1, 2]
    assert len(T.get_column(pd, 0, "float", 2)) == 0
    for dtype in (None, ""):
        col = T.get_column(pd, 3, dtype, "x")
        assert col.tolist() == ["x"] * 3 and col.dtype == object
    with pytest.raises(ValueError):
        T.get_column(pd, 3, "float", [1, 2])


def test_get_column_passes_columns_through():
    s = pd.Series([1.0, 2.0], index=[7, 9])
    assert T.get_column(pd, 5, "float", s) is s
    scalar = np.float64(3.0)
    assert T.get_column(pd, 5, "float", scalar) is scalar
    dates = pd.Series(["2024-01-02", "2024-03-04"])
    assert T.get_column(pd, 2, "datetime64[ns]", dates).dtype == "datetime64[ns]"
    bad = pd.Series(["x", "y"], index=[5, 6])
    with pytest.warns(UserWarning):
        rebuilt = T.get_column(pd, 2, "datetime64[ns]", bad)  # conversion fails: rebuilt on labels 0..1
    assert rebuilt.index.tolist() == [0, 1] and rebuilt.isna().all()
    with pytest.raises(ValueError), pytest.warns(UserWarning):
        T.get_column(pd, 2, "datetime64[ns]", np.array(["x", "y"]))


def test_get_column_n_returns_the_value():
    assert T.get_column_n(None, None, 5) == 5


class Recorder(types.ModuleType):
    """A stand-in array module that records which of its functions were called."""

    def __init__(self, name):
        super().__init__(name)
        self.calls = []

    def __getattr__(self, attr):
        if attr.startswith("__"):
            raise AttributeError(attr)
        target = getattr(np, attr)
        if not callable(target) or isinstance(target, type):
            self.calls.append(attr)
            return target

        def record(*args, **kwargs):
            self.calls.append(attr)
            return target(*[np.asarray(a) if isinstance(a, GpuSeries) else a for a in args], **kwargs)
        return record


class GpuSeries:
    def __init__(self, values):
        self.values = np.asarray(values, dtype=float)
        self.dtype = self.values.dtype

    def __array__(self, dtype=None, copy=None):
        return self.values

    def __mul__(self, other):
        return GpuSeries(self.values * other)

    __rmul__ = __mul__


GpuSeries.__module__ = "cudf.core.series"


@pytest.fixture
def cupy(monkeypatch):
    mod = Recorder("cupy")
    monkeypatch.setitem(sys.modules, "cupy", mod)
    return mod


@pytest.mark.parametrize("fn, extra, used", [
    ("trv_int_fast", (), "trunc"), ("trv_int2_fast", (), "trunc"), ("trv_value_fast", (), "array"),
    ("trv_round_fast", (1,), "round"), ("trv_trunc_fast", (1,), "trunc"), ("trv_floor2_fast", (), "floor"),
    ("trv_replace_empty_num_fast", (0,), "nan_to_num"), ("trv_log_fast", (), "log"),
    ("trv_quotient_fast", (2,), "divmod"), ("trv_isnumber_fast", (), "char"),
])
def test_gpu_column_takes_cupy_on_every_road(cupy, fn, extra, used):
    col = GpuSeries([1.25, 2.5])
    try:
        getattr(T, fn)("RAPIDS", 2, col, *extra)
    except (TypeError, AttributeError):
        pass  # the stand-in is no full array library; the choice is what counts
    assert used in cupy.calls


def test_gpu_column_selects_cupy(cupy):
    col = GpuSeries([0.0, 1.0])
    assert T.trv_sin_fast("RAPIDS", 2, col).tolist() == np.sin([0.0, 1.0]).tolist()
    assert cupy.calls == ["sin"]
    T.trv_add_fast("RAPIDS", 2, col, GpuSeries([1.0, 1.0]))
    assert cupy.calls[-1] == "add"
    T.trv_sqrtpi_fast("RAPIDS", 2, col)
    assert cupy.calls[-1] == "sqrt"


@pytest.mark.parametrize("fn, routine", [("trv_or_fast", "logical_or"), ("trv_and_fast", "logical_and"),
                                         ("trv_xor_fast", "logical_xor")])
def test_every_fold_step_takes_the_library_of_the_first_argument(cupy, fn, routine):
    gpu1, gpu2 = GpuSeries([0.0, 1.0]), GpuSeries([0.0, 0.0])
    out = getattr(T, fn)("RAPIDS", 2, gpu1, gpu2, pd.Series([True, False]), np.array([False, True]))
    assert cupy.calls == [routine] * 3
    expected = getattr(np, routine).reduce([np.asarray(v, dtype=bool) for v in ([0, 1], [0, 0], [1, 0], [0, 1])])
    assert np.asarray(out).tolist() == expected.tolist()


@pytest.mark.parametrize("make", [
    lambda: pd.Series([0.0, 1.0]), lambda: np.array([0.0, 1.0]), lambda: 1.0,
    lambda: type("S", (), {"__module__": "dask_cudf.core", "dtype": np.dtype(float),
                           "__array__": lambda self, dtype=None, copy=None: np.array([0.0, 1.0])})(),
])
def test_other_columns_select_numpy(cupy, make):
    T.trv_cos_fast("PANDAS", 2, make())
    assert cupy.calls == []


def test_mixed_columns_select_numpy(cupy):
    T.trv_add_fast("RAPIDS", 2, GpuSeries([1.0, 2.0]), 3)
    T.trv_hypot_fast("RAPIDS", 2, GpuSeries([1.0, 2.0]), np.array([1, 2]))
    T.trv_sum_fast("RAPIDS", 2, GpuSeries([1.0, 2.0]), GpuSeries([1.0, 2.0]))
    assert cupy.calls == []


def test_missing_cupy_falls_back_to_numpy(monkeypatch):
    monkeypatch.setitem(sys.modules, "cupy", None)  # import fails
    assert T.trv_exp_fast("RAPIDS", 1, GpuSeries([0.0])).tolist() == [1.0]


def test_wrong_argument_count_computes_nothing(cupy):
    with pytest.raises(TypeError, match=r"^trv_sin_fast\(\) takes exactly 3 positional arguments \(4 given\)$"):
        T.trv_sin_fast("RAPIDS", 1, GpuSeries([0.0]), 1)
    assert cupy.calls == []
