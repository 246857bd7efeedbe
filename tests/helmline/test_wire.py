"""The wire form of every console route the client calls, as the console peer records it."""
from helm_helpers import EMAIL, PASSWORD, api_calls
from peers.console import API
from tarvenacore.api_base import S3ConnConf
from tarvenacore.skyatlas import AdditionalParams, CloudInstanceConfig

FORM = "application/x-www-form-urlencoded"


def test_every_route_on_the_wire(peer, client):
    sizes, _ = client.list_instance_types()
    images, _ = client.list_instance_templates()
    client.get_new_worker_counter()
    node, _ = client.launch_node(sizes[0], CloudInstanceConfig(instance_template=images[0]), 15, AdditionalParams({}))
    client.get_cloud_nodes()
    client.terminate_node(node.instance_id, "user stopped it")
    client.get_cluster_definition()
    client.change_password(EMAIL, PASSWORD, "x-1")
    client.reset_password(EMAIL)
    uuid, _ = client.create_connection("sales", S3ConnConf(s3_bucket="b"), "team", True)
    client.get_connections()
    client.get_connection_by_uuid(uuid)
    client.update_connection(uuid, "sales", S3ConnConf(s3_bucket="c"), None, False)
    client.delete_connection(uuid)

    wire = [(r.method, r.path[len(API):], r.query, [k for k, _ in r.form_pairs],
             r.headers.get("Content-Type"), r.bearer is not None) for r in api_calls(peer)]
    pod = f"workernode/workernode/{node.instance_id}/"
    conn = f"conn/connection/{uuid}/"
    launch_fields = ["container_image", "display_name", "worker_node_type", "auto_shut_down_minutes",
                     "additional_params"]
    assert wire == [
        ("GET", "workernode/workernodetype/", {}, [], None, True),
        ("GET", "workernode/workernodetemplate/", {}, [], None, True),
        ("GET", "workernode/worker-counter/", {}, [], None, True),
        ("GET", "workernode/worker-counter/", {}, [], None, True),    # the launch names its worker
        ("POST", "workernode/workernode/", {}, launch_fields, FORM, True),
        ("GET", "workernode/workernode/", {}, [], None, True),
        ("DELETE", pod, {"stop_reason": ["userstoppedit"]}, [], None, True),
        ("GET", "central/clusterdefinition/", {}, [], None, True),
        ("POST", "auth/change/", {}, ["email", "old_password", "new_password"], FORM, True),
        ("POST", "auth/reset/", {}, ["email"], FORM, True),
        ("POST", "conn/connection/", {}, ["name", "connection_type", "connection_configuration", "can_write",
                                          "tree_path"], FORM, True),
        ("GET", "conn/connection/", {}, [], None, True),
        ("GET", conn, {}, [], None, True),
        ("PUT", conn, {}, ["name", "connection_configuration", "can_write"], FORM, True),
        ("DELETE", conn, {}, [], None, True),
    ]
    # one token refresh served the whole run: the token manager caches the bearer token
    assert len(peer.calls(API + "auth/refresh/")) == 1
