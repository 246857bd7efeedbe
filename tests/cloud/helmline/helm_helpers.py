"""Shared helpers of the console client tests."""
from tarvenacore.api_k8s import K8sConfig
from tarvenacore.helmline import K8sConsoleClient
from tarvenacore.skyatlas import K8sRegion

EMAIL, PASSWORD = "ann@corp.example", "Pa55-w0rd!secret"

SIZE = {"name": "small", "cpu_cores": 2, "memory_gb": "4", "gpus": 0, "default": True}
IMAGE = {"url": "registry.example/worker:1.4", "version": "1.4", "min_app_version": "1.0",
         "rec_app_version": "1.2", "order": 5}


def region_for(peer, email=EMAIL, password=None, refresh_token="auto", host_url=None, name="blue"):
    """A region logged in to the peer (a fresh refresh token unless one is given)."""
    conf = K8sConfig(host_url=host_url or peer.host_url, email=email,
                     refresh_token=peer.issue_refresh_token(email) if refresh_token == "auto" else refresh_token)
    if password:
        conf.set_password(password)
    return K8sRegion(conf, name=name)


def api_calls(peer, suffix=None):
    """Requests the peer received, without the token routes."""
    token_paths = {"/console/api/auth/", "/console/api/auth/refresh/"}
    return [r for r in peer.requests if r.path not in token_paths and (suffix is None or r.path.endswith(suffix))]
