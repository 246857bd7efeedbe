"""The experiment service's refusals that MLflow's client would retry: every
attempt's reply is read on our road (a body cut at its bound, never read
whole), the attempts share one deadline, and the memory a configuration takes
stays within a few times the reply bound however large or endless the
refusal. Measured in a child process of its own."""
import json

import pytest

from childmemory import run_measured
from peers.console import add_external_service
from peers.httppeer import Hostile

pytest.importorskip("mlflow", reason="the mlflow extra is not installed")

EXPERIMENTS = "/mlflow"
BY_NAME = EXPERIMENTS + "/api/2.0/mlflow/experiments/get-by-name"
GROWTH_MB = 48  # a few times the bound of a reply that carries JSON (the settings' default)

SETUP = """
import os, types
from tarvenacore import helmline
from tarvenacore.basesettings import basesettings_glbl
type(basesettings_glbl).get_requests_proxy_settings = lambda self: (None, True)
helmline.basestate_glbl = types.SimpleNamespace(is_local_k8s=False, default_k8s_host_url={url!r},
                                                internal_k8s_url=None, user_email={email!r},
                                                refresh_token={token!r})
os.environ["MLFLOW_HTTP_REQUEST_TIMEOUT"] = "60"
from tarvenacore.trialkit import MLFlowTrackingServerMgr

def configure(key):
    try:
        return repr(MLFlowTrackingServerMgr().configure(service_key=key, experiment_name="churn"))
    except Exception as exc:
        return type(exc).__name__ + ": " + str(exc)[:300]

configure("warm")  # MLflow's client loads what it needs on its first calls
"""


@pytest.mark.parametrize("stream", [256 << 20, -1], ids=["256 MiB", "endless chunks"])
def test_a_retried_refusal_is_read_within_its_bound_on_every_attempt(peer, tokens, run_py, stream):
    from peers.console import add_external_service
    add_external_service(peer, "MLFLOW", "warm", "Warm", "http://127.0.0.1:9")
    add_external_service(peer, "MLFLOW", "big", "Big", peer.host_url + EXPERIMENTS)
    body = json.dumps({"error_code": "INTERNAL_ERROR", "message": "x" * 100}).encode()
    peer.hostile("GET", BY_NAME, Hostile(500, [("Content-Type", "application/json")], body, stream=stream))
    setup = SETUP.format(url=peer.host_url, email="ann@corp.example",
                         token=peer.issue_refresh_token("ann@corp.example"))
    outcome, grown = run_measured(run_py, setup, 'configure("big")')
    assert "500" in outcome or "INTERNAL_ERROR" in outcome, outcome
    # MLflow's own retries (two) are sent again on our road, each reply read by its bounded reader
    assert peer.hostile_served[("GET", BY_NAME)] == 3
    assert grown < GROWTH_MB, f"{grown:.0f} MiB taken for a refusal"


# the process's own MLflow retries -> the 500s another thread's call meets, whether it then gets its answer
OWN_RETRIES = {"none": ("0", 1, False), "three": ("3", 3, True)}


@pytest.mark.parametrize("own", OWN_RETRIES.values(), ids=OWN_RETRIES.keys())
def test_another_threads_mlflow_call_keeps_its_own_retries_while_a_configuration_waits(peer, tokens, runtime,
                                                                                      monkeypatch, own):
    # the road's policy (retried twice at most, at once) is its own exchange's only: an MLflow call another thread
    # makes meanwhile is retried as the process's own settings say (none, or three times), and those settings
    # read as the process set them
    import os
    import threading

    from mlflow.tracking import MlflowClient
    from tarvenacore.trialkit import MLFlowTrackingServerMgr
    retries, refusals, answered = own
    settings = {"MLFLOW_HTTP_REQUEST_MAX_RETRIES": retries, "MLFLOW_HTTP_REQUEST_BACKOFF_FACTOR": "0",
                "MLFLOW_HTTP_REQUEST_BACKOFF_JITTER": "0", "MLFLOW_HTTP_REQUEST_TIMEOUT": "30"}
    for name, value in settings.items():
        monkeypatch.setenv(name, value)
    slow, flaky = "/slow" + BY_NAME[len(EXPERIMENTS):], "/flaky" + BY_NAME[len(EXPERIMENTS):]
    add_external_service(peer, "MLFLOW", "slow", "Slow", peer.host_url + "/slow")
    entered, release = threading.Event(), threading.Event()
    peer.script("GET", slow, status=404, body={"error_code": "RESOURCE_DOES_NOT_EXIST", "message": "none"},
                content_type="application/json", arrived=entered, until=release)
    for _ in range(refusals):
        peer.script("GET", flaky, status=500, body={"error_code": "INTERNAL_ERROR", "message": "once"},
                    content_type="application/json")
    peer.script("GET", flaky, status=200, content_type="application/json",
                body={"experiment": {"experiment_id": "7", "name": "other", "lifecycle_stage": "active"}})
    outcome = []

    def configure():
        try:
            outcome.append(MLFlowTrackingServerMgr().configure(service_key="slow", experiment_name="churn"))
        except Exception as exc:  # what the configuration makes of the slow service is not asked here
            outcome.append(exc)

    waiting = threading.Thread(target=configure, daemon=True)
    waiting.start()
    try:
        assert entered.wait(60), "the configuration never reached the service"
        seen = {name: os.environ.get(name) for name in settings}
        try:
            found = MlflowClient(tracking_uri=peer.host_url + "/flaky").get_experiment_by_name("other")
        except Exception as exc:
            found = exc
    finally:
        release.set()
        waiting.join(60)
    assert seen == settings
    assert [r.path for r in peer.requests].count(flaky) == refusals + answered
    if answered:
        assert found is not None and found.experiment_id == "7", found
    else:
        assert "INTERNAL_ERROR" in str(found), found
    assert outcome and not waiting.is_alive()
