"""DaskHelper with a real local cluster, and both Dask helpers against the
recording stand-ins of `standins/` (GPU clusters cannot run here)."""
from __future__ import annotations

import os

import pytest

from computekit_support import needs_dask
from tarvenacore.api_base import S3ConnConf
from tarvenacore.computekit import DaskHelper


@pytest.fixture
def close_new_clients():
    """Closes a client a test leaves stored (the state fixture then restores the
    old value), and puts Dask's configuration back: a client restores on closing
    what it found when it was made, so a replaced client closed after its
    successor would leave the distributed scheduler set with no client running."""
    import copy

    import dask
    before = DaskHelper._singleton_client
    config = copy.deepcopy(dask.config.config)
    yield
    client = DaskHelper._singleton_client
    if client is not None and client is not before:
        client.close()
    dask.config.config.clear()
    dask.config.config.update(config)


@pytest.fixture
def loopback_clusters(monkeypatch):
    """Local clusters that also serve their dashboard on 127.0.0.1 only (their
    scheduler and workers already listen there)."""
    import distributed.deploy

    class LoopbackCluster(distributed.deploy.LocalCluster):
        def __init__(self, *args, **kwargs):
            kwargs.setdefault("dashboard_address", "127.0.0.1:0")
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(distributed.deploy, "LocalCluster", LoopbackCluster)


@needs_dask
def test_real_local_cluster_each_call_replaces_and_closes_the_client(monkeypatch, loopback_clusters,
                                                                      close_new_clients):
    monkeypatch.setattr(os, "cpu_count", lambda: 2)  # 2 x 0.8: one worker process
    first = DaskHelper.get_or_create_session()
    assert DaskHelper._singleton_client is first
    assert len(first.scheduler_info()["workers"]) == 1
    assert first.scheduler.address.startswith("tcp://127.0.0.1:")
    assert first.submit(sum, [1, 2, 3]).result() == 6
    first_cluster = first.cluster

    # The arguments change nothing: a connection, settings and a flag are ignored.
    second = DaskHelper.get_or_create_session(S3ConnConf(aws_access_key_id="k"), {"a": 1}, {"b": 2}, False)
    assert second is not first and DaskHelper._singleton_client is second
    assert first.status == "closed"
    assert str(first_cluster.status) in ("Status.closed", "closed")
    assert second.submit(max, [4, 9]).result() == 9


def test_stand_in_clients_worker_counts_and_gpu_clusters(run_standin):
    out = run_standin('''
import json, logging, os
import dask
from dask import CALLS, FAIL
assert "standins" in dask.__file__
from logcapture import LogCapture
from tarvenacore.api_base import EngConf, S3ConnConf
from tarvenacore.computekit import DaskHelper, RapidsDaskHelper, EngineHelper

def outcome(fn, *args, **kwargs):
    try:
        value = fn(*args, **kwargs)
        return ["ok", getattr(value, "name", None)]
    except BaseException as e:
        return ["error", type(e).__name__, str(e)]

def take():
    out = [list(c) for c in CALLS]
    CALLS.clear()
    return out

result = {"counts": {}}
for cpus in [1, None, 2, 3, 4, 5, 6, 8, 12, 16, 32, 64, 96]:
    os.cpu_count = lambda cpus=cpus: cpus
    DaskHelper.get_or_create_session()
    result["counts"][str(cpus)] = [c[3] for c in CALLS if c[0] == "Client"]
    take()
os.cpu_count = lambda: 4
first = DaskHelper._singleton_client
second = DaskHelper.get_or_create_session(S3ConnConf(), {"a": 1}, {"b": 2}, False)
result["ignored_args"] = take()
result["stored_second"] = DaskHelper._singleton_client is second and first.status == "closed"
result["refused"] = [outcome(DaskHelper.get_or_create_session, extra_conf_dict=["a"]), take(),
                     DaskHelper._singleton_client is second]

# GPU clusters.
result["gpu1"] = [outcome(RapidsDaskHelper.get_or_create_session), take()]
gpu1 = RapidsDaskHelper._singleton_client
result["gpu2"] = [outcome(RapidsDaskHelper.get_or_create_session, None, None, None, False), take()]
gpu2 = RapidsDaskHelper._singleton_client
result["gpu1_closed"] = [gpu1.status, gpu1.cluster.status]
result["both_kept"] = DaskHelper._singleton_client is second and gpu2 is not second
FAIL.add("LocalCUDACluster")
result["no_gpu"] = [outcome(RapidsDaskHelper.get_or_create_session), take(),
                    RapidsDaskHelper._singleton_client is gpu2]
FAIL.clear(); FAIL.add("Client")
result["client_fails"] = [outcome(RapidsDaskHelper.get_or_create_session), take(),
                          RapidsDaskHelper._singleton_client is gpu2]
FAIL.clear(); FAIL.add("close")
logs = LogCapture()
logging.getLogger("tarvena.core").addHandler(logs)
result["close_fails"] = [outcome(RapidsDaskHelper.get_or_create_session), take(),
                         RapidsDaskHelper._singleton_client is not gpu2, logs.entries]
FAIL.clear()

# Dispatch: RAPIDS_DASK makes a GPU client and is remembered; RAPIDS is neither.
c = EngConf("RAPIDS_DASK")
result["dispatch"] = [EngineHelper.get_or_create_session(c) is RapidsDaskHelper._singleton_client,
                      EngineHelper._worker_singleton_dist_eng_conf is c,
                      EngineHelper.get_or_create_session(EngConf("RAPIDS")) is None,
                      EngineHelper._worker_singleton_dist_eng_conf is c]
print(json.dumps(result))
''')
    counts = {k: v for k, v in out["counts"].items()}
    assert counts == {str(cpus): [{"n_workers": n}] for cpus, n in [
        (1, 1), (None, 1), (2, 1), (3, 2), (4, 3), (5, 4), (6, 4), (8, 6), (12, 9), (16, 12), (32, 25), (64, 51),
        (96, 76)]}
    assert out["ignored_args"][0] == ["Client", out["ignored_args"][0][1], [], {"n_workers": 3}]
    assert out["ignored_args"][1][0] == "Client.close"  # the replaced client is closed
    assert out["stored_second"] is True

    res, calls, kept = out["refused"]
    assert res == ["error", "TypeError", "Argument 'extra_conf_dict' has incorrect type (expected dict, got list)"]
    assert calls == [] and kept is True

    assert out["gpu1"] == [["ok", "client-15"], [
        ["LocalCUDACluster", "gpu-cluster-1", [], {}], ["Client", "client-15", ["gpu-cluster-1"], {}]]]
    assert out["gpu2"][1] == [
        ["LocalCUDACluster", "gpu-cluster-2", [], {}], ["Client", "client-16", ["gpu-cluster-2"], {}],
        ["Client.close", "client-15"], ["LocalCUDACluster.close", "gpu-cluster-1"]]
    assert out["gpu1_closed"] == ["closed", "closed"] and out["both_kept"] is True

    res, calls, kept = out["no_gpu"]
    assert res == ["error", "RuntimeError", "no usable GPU"] and kept is True
    assert [c[0] for c in calls] == ["LocalCUDACluster"]
    res, calls, kept = out["client_fails"]
    assert res == ["error", "RuntimeError", "client failed"] and kept is True
    assert [c[0] for c in calls] == ["LocalCUDACluster", "Client", "LocalCUDACluster.close"]  # nothing left running

    res, calls, replaced, logs = out["close_fails"]
    assert res[0] == "ok" and replaced is True
    assert logs == [["WARNING", "Could not close the replaced Dask client", True]]
    assert out["dispatch"] == [True, True, True, True]
