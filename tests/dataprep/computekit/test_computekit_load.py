"""What loading computekit needs and makes: no engine library, the public
names, the frame type, the error kind and the class-level state."""
from __future__ import annotations

import json

import pytest

LOAD_WITHOUT_ENGINES = '''
import json, sys, threading
# No engine library can be imported in this interpreter.
for name in ("pyspark", "dask", "distributed", "dask_cuda", "cudf", "dask_cudf"):
    sys.modules[name] = None
threads = threading.active_count()
import pandas as pd
from tarvenacore import computekit as ck
from tarvenacore.computekit import (AllEngineTypes, DaskHelper, DataFrameUtil, EngineHelper, RapidsDaskHelper,
                                     SparkError, SparkHelper, engines)
import typing

def outcome(fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
        return ["ok"]
    except BaseException as e:
        return ["error", type(e).__name__, str(e)]

members = typing.get_args(AllEngineTypes)
r = {
    "threads_started": threading.active_count() - threads,
    "members": [members[0] is pd.DataFrame] + [m.__forward_arg__ for m in members[1:]],
    "spark_error": [issubclass(SparkError, RuntimeError), str(SparkError("msg")), SparkError.__module__],
    "state": [SparkHelper._singleton_session, SparkHelper._executing_in_user_session, DaskHelper._singleton_client,
              RapidsDaskHelper._singleton_client, EngineHelper._worker_singleton_dist_eng_conf],
    "loggers": [c.logger.name for c in (SparkHelper, DaskHelper, RapidsDaskHelper, EngineHelper)],
    "bases": [[b.__name__ for b in c.__bases__] for c in
              (SparkHelper, DaskHelper, RapidsDaskHelper, EngineHelper, DataFrameUtil, engines)],
    "dtype": DataFrameUtil.split_dates(DataFrameUtil.get_df_dtype_dict(pd.DataFrame({"a": [1]}))),
    "spark": outcome(SparkHelper.get_or_create_session),
    "dask": outcome(DaskHelper.get_or_create_session),
    "gpu": outcome(RapidsDaskHelper.get_or_create_session),
    "secret": len(SparkHelper.generate_secret()),
    "state_after": [SparkHelper._singleton_session, DaskHelper._singleton_client, RapidsDaskHelper._singleton_client],
}
print(json.dumps(r))
'''


def test_loads_and_works_without_engine_libraries(run_py):
    out = json.loads(run_py(LOAD_WITHOUT_ENGINES).check().stdout.strip().splitlines()[-1])
    assert out["threads_started"] == 0
    assert out["members"] == [True, "SparkPandasDataFrame", "DaskDataFrame", "RapidsDataFrame", "RapidsDaskDataFrame"]
    assert out["spark_error"] == [True, "msg", "tarvenacore.computekit"]
    assert out["state"] == [None, True, None, None, None]
    assert out["loggers"] == ["tarvena.core.engines", "tarvena.core", "tarvena.core", "tarvena.core"]
    assert out["bases"] == [["object"]] * 6
    assert out["dtype"] == [{"a": "int64"}, None]
    # Only the operations that need an engine library fail, with its load error.
    assert out["spark"][:2] == ["error", "ModuleNotFoundError"] and "pyspark" in out["spark"][2]
    assert out["dask"][:2] == ["error", "ModuleNotFoundError"] and "dask" in out["dask"][2]
    assert out["gpu"][:2] == ["error", "ModuleNotFoundError"] and "dask_cuda" in out["gpu"][2]
    assert out["secret"] == 64
    assert out["state_after"] == [None, None, None]


def test_loading_fails_with_the_error_of_a_missing_dependency(run_py):
    res = run_py('''
import sys
sys.modules["tarvenacore.api_base"] = None
try:
    import tarvenacore.computekit
except ImportError as e:
    print(type(e).__name__, e.name)
''').check()
    assert res.stdout.split() == ["ModuleNotFoundError", "tarvenacore.api_base"]


@pytest.mark.parametrize("name", ["AllEngineTypes", "SparkError", "SparkHelper", "DaskHelper", "RapidsDaskHelper",
                                  "EngineHelper", "DataFrameUtil", "engines"])
def test_public_names(ck, name):
    assert getattr(ck, name).__module__ in ("tarvenacore.computekit", "typing")


def test_all_operations_are_static_and_take_arguments_by_name(ck):
    assert ck.SparkHelper._calculate_spark_memory_request(target_total_mb=2048) == 1664
    assert len(ck.SparkHelper.generate_secret(length=4)) == 8
    assert ck.DataFrameUtil.split_dates(dtype_dict={"d": "datetime64[ns]"}) == ({}, ["d"])
    assert ck.SparkHelper.get_hadoop_conf_dict(conn_conf=None, for_initial_spark_session=True) is None
    with pytest.raises(TypeError, match=r"takes from 0 to 4 positional arguments but 5 were given"):
        ck.SparkHelper.get_or_create_session(None, None, None, True, 5)


def test_package_root_offers_engines_when_asked(run_py):
    res = run_py('''
import sys
import tarvenacore
loaded_early = "tarvenacore.computekit" in sys.modules
from tarvenacore import engines
from tarvenacore.computekit import engines as facade
print(loaded_early, engines is facade, "engines" in tarvenacore.__all__)
''').check()
    assert res.stdout.split() == ["False", "True", "True"]
