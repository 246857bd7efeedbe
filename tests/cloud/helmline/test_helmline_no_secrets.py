"""A full run of the client never shows a password, token or secret key in a log line, text form or error."""
import base64

from helm_helpers import EMAIL, PASSWORD, api_calls, region_for
from peers.console import API
from tarvenacore.api_base import S3ConnConf
from tarvenacore.helmline import K8sConsoleClient
from tarvenacore.skyatlas import AdditionalParams, CloudInstanceConfig

SECRET_KEY = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"
NEW_PASSWORD = "Brand-N3w-Passw0rd"


def test_full_run_keeps_secrets_out_of_logs_and_texts(peer, capture_logs):
    captures = [capture_logs(name) for name in ("tarvena.core", "", "urllib3", "requests")]
    # a login with e-mail and password only: the token manager logs in itself
    client = K8sConsoleClient(region_for(peer, refresh_token=None, password=PASSWORD))
    results = []
    results += client.list_instance_types()[1:] + client.list_instance_templates()[1:]
    sizes, images = client.list_instance_types()[0], client.list_instance_templates()[0]
    params = AdditionalParams({"aws_secret_access_key": SECRET_KEY})
    node, res = client.launch_node(sizes[0], CloudInstanceConfig(instance_template=images[0]), 10, params)
    results += [node, res, *client.get_cloud_nodes()[0]]
    results.append(client.terminate_node(node.instance_id, "done"))
    uuid, res = client.create_connection("lake", S3ConnConf(aws_access_key_id="AKIAEXAMPLE",
                                                            aws_secret_access_key=SECRET_KEY, s3_bucket="b"), None)
    results += [res, *client.get_connections()[0], *client.get_connection_by_uuid(uuid)]
    results.append(client.update_connection(uuid, "lake", S3ConnConf(aws_secret_access_key=SECRET_KEY), "t"))
    results += client.get_cluster_definition()
    results.append(client.change_password(EMAIL, "wrong-" + PASSWORD, NEW_PASSWORD))   # refused
    results.append(client.change_password(EMAIL, PASSWORD, NEW_PASSWORD))
    results.append(client.reset_password(EMAIL, "not-the-code", PASSWORD))               # refused
    # failures that log their traces
    peer.script("POST", API + "auth/change/", body="x", delay=60)  # held until the console stops
    results.append(client.change_password(EMAIL, NEW_PASSWORD, PASSWORD))               # times out
    peer.script("POST", API + "workernode/workernode/", status=500, body="<html>oops</html>")
    results += client.launch_node(sizes[0], CloudInstanceConfig(instance_template=images[0], name="W"), None, params)
    results.append(client.delete_connection(uuid))

    assert any(c.path.endswith("conn/connection/") for c in api_calls(peer))
    tokens = [c.form.get("refresh") for c in peer.requests if c.form.get("refresh")]
    tokens += list(peer.refresh_tokens) + [client.k8s_token_manager._access_token]
    secrets = [PASSWORD, NEW_PASSWORD, SECRET_KEY, "AKIAEXAMPLE", *tokens,
               base64.b64encode(f'"{SECRET_KEY}"'.encode()).decode()[8:30]]
    texts = [c.text for c in captures] + [str(r) + repr(r) for r in results]
    texts += [str(getattr(r, "msg", "")) + str(getattr(r, "details", "")) for r in results]
    texts += [str(client), repr(client), str(client.region.k8s_config), repr(client.region.k8s_config)]
    assert captures[0].records, "the run must have logged something"
    for secret in secrets:
        assert secret, "every secret is a non-empty text"
        for text in texts:
            assert secret not in text


def test_registry_service_and_browser_calls_keep_secrets_out_of_logs(peer, capture_logs, tmp_path):
    captures = [capture_logs(name) for name in ("tarvena.core", "", "urllib3", "requests")]
    peer.model_prefixes.append({"key": "k1", "prefix": "team"})
    peer.model_deployments.append({"key": "dep", "name": "prod"})
    peer.external_services.append({"service_type": "MLFLOW", "key": "ml", "name": "ml", "url": "https://ml"})
    client = K8sConsoleClient(region_for(peer, password=PASSWORD))
    model_id, _ = client.create_model("churn", "k1")
    version, _ = client.create_model_meta_version(model_id, "dep")
    model_token, _ = client.get_model_token(model_id, True)
    client.publish_model_meta_version(version.id)
    service_token, _ = client.get_external_service_token("ml")
    (tmp_path / "dag.py").write_text("x = 1\n")
    client.push_files_to_git("git-1", "dags", [str(tmp_path / "dag.py")])
    client.gpt_get_code("q")
    cookies = client.get_console_browser_session_cookies()
    peer.login_page = "<html>no token</html>"
    peer.csrf_cookie = False
    client.get_console_browser_session_cookies()                                    # no token: refused early
    refused = K8sConsoleClient(region_for(peer, password="Wr0ng-" + PASSWORD))
    refused.get_console_browser_session_cookies()                                   # 403 with its body logged
    peer.stop()
    client.get_console_browser_session_cookies()                                    # unreachable: trace logged

    secrets = [PASSWORD, "Wr0ng-" + PASSWORD, model_token, service_token, peer.csrf_token, cookies["sessionid"],
               client.k8s_token_manager._access_token, *peer.refresh_tokens]
    assert all(secrets) and captures[0].records
    for secret in secrets:
        for capture in captures:
            assert secret not in capture.text
