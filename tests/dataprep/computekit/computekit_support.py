"""Helpers of the computekit tests: skip marks for the engine extras, the
environment of a worker pod, and the folder of stand-in engine packages."""
from __future__ import annotations

import base64
import importlib.util
import json
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[3]
STANDINS = Path(__file__).resolve().parent / "standins"


def has_module(name: str) -> bool:
    try:
        return importlib.util.find_spec(name) is not None
    except (ImportError, ValueError):
        return False


needs_spark = pytest.mark.skipif(
    not (has_module("pyspark") and has_module("pyarrow")),
    reason="the spark extra (pyspark with pyarrow) is not installed")
needs_dask = pytest.mark.skipif(not has_module("distributed"),
                                reason="the dask extra (dask[distributed]) is not installed")


def b64_json(value) -> str:
    return base64.b64encode(json.dumps(value).encode()).decode()


def worker_env(instance_id="i-123", k8s=True, dist=None, **extra) -> dict[str, str]:
    """Environment of a worker pod (None for instance_id: not a worker)."""
    env = {"K8S_WORKER_NODE_INSTANCE_ID": instance_id} if instance_id is not None else {}
    if k8s:
        env["KUBERNETES_SERVICE_HOST"] = "10.0.0.1"
    if dist is not None:
        env["TRV_DISTRIBUTED_CONF"] = b64_json(dist)
    env.update(extra)
    return env
