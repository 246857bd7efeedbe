"""trialkit loads, and its manager is made, where the MLflow library is missing."""


def test_loads_and_constructs_without_mlflow(run_py):
    out = run_py("""
        import sys
        sys.modules["mlflow"] = None          # import mlflow fails from here on
        from tarvenacore.trialkit import MLFlowTrackingServerMgr, experiments
        from tarvenacore.helmline import K8sConsoleClient
        from tarvenacore.api_k8s import K8sConfig
        from tarvenacore.skyatlas import K8sRegion
        client = K8sConsoleClient(K8sRegion(K8sConfig(host_url="http://127.0.0.1:9", email="a@b.c",
                                                      refresh_token="rt")))
        mgr = MLFlowTrackingServerMgr(client)
        print(mgr.k8s_client is client, mgr.connect_to_mlflow(service_key="k"))
    """).check()
    assert out.stdout.strip().splitlines()[-1].split() == ["True", "None"]
    assert "Could not configure external experiment service" in out.stdout + out.stderr
