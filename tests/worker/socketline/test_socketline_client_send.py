"""WebSocketClient state, framing and sending one message, against the worker peer."""
import datetime as dt
import json

import lz4.frame
import pytest

from tarvenacore.socketline import WebSocketClient

TAG = "<)(>"


def test_construction_sets_the_documented_state(local_node):
    from tarvenacore.basesettings import basesettings_glbl
    node = local_node()
    before = dt.datetime.now()
    c = WebSocketClient(node)
    assert list(vars(c)) == [
        "uuid", "node", "ping_last_result_sec", "basesettings", "refresh_system_stat_lock", "_certifi_cert_loc",
        "process_id", "os_pid", "client_timeout_sec", "last_request_time", "webs", "multi_part_app_to_node",
        "multi_part_node_to_app", "multi_part_node_to_app_receive_handler", "_local_dir_to_download_files",
        "_node_path_to_cut_for_download"]
    assert c.node is node and c.basesettings is basesettings_glbl
    assert (c.process_id, c.os_pid, c.client_timeout_sec, c.webs, c.ping_last_result_sec) == (0, -1, None, None, -1.0)
    assert c.last_request_time >= before and c.last_request_time.tzinfo is None
    assert c._certifi_cert_loc.endswith(".pem")
    assert c.refresh_system_stat_lock.acquire(blocking=False)
    assert WebSocketClient(node, 0).process_id == 0 and WebSocketClient(node, 3, 2, 77).os_pid == 77
    assert WebSocketClient.logger.name == "tarvena.core.websocket"


@pytest.mark.parametrize("kwargs, name", [
    ({"process_id": "1"}, "process_id"), ({"client_timeout_sec": 2.5}, "client_timeout_sec"),
    ({"os_pid": None}, "os_pid")])
def test_constructor_refuses_wrong_kinds(local_node, kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        WebSocketClient(local_node(), **kwargs)


def test_without_certifi_construction_logs_and_goes_on(run_py):
    out = run_py("""
        import sys, logging
        from tarvenacore.socketline import WebSocketClient
        from tarvenacore.skyatlas import LocalCloudNode
        sys.modules["certifi"] = None  # the package cannot be loaded
        records = []
        class H(logging.Handler):
            def emit(self, r): records.append((r.levelname, r.getMessage(), bool(r.exc_info)))
        WebSocketClient.logger.addHandler(H())
        c = WebSocketClient(LocalCloudNode())
        print(c._certifi_cert_loc, records)
    """).check()
    assert out.stdout.strip().splitlines()[-1] == "None [('ERROR', 'Could not load certifi library', True)]"


def test_disconnect_without_and_with_connection(client):
    client.disconnect()  # never connected: nothing happens
    client.connect()
    webs = client.webs
    assert webs.connected
    client.disconnect()
    assert client.webs is webs and not webs.connected


def test_send_needs_a_connection(client):
    before = client.last_request_time
    with pytest.raises(AssertionError):
        client._send_message("x")
    assert client.last_request_time == before


def _sent(worker, client, message, footer_dict=None, compress=None):
    client.connect()
    client._send_message(message, footer_dict, compress)
    return worker.wait_messages(1)[-1].raw


@pytest.mark.parametrize("message, compress, compressed, is_text_key", [
    ("a" * 10240, None, False, False),
    ("a" * 10241, None, True, True),
    ("é" * 6000, None, False, False),       # characters are counted, not UTF-8 bytes
    (b"a" * 10241, None, True, False),
    (bytearray(b"a" * 10241), None, True, False),
    ("a" * 1_000_000, False, False, False),
    ("tiny text!", True, True, True),
])
def test_compression_choice_and_frame_type(worker, client, message, compress, compressed, is_text_key):
    before = client.last_request_time
    raw = _sent(worker, client, message, {"NODE_PATH": "/x"}, compress)
    footer_start = raw.rfind(TAG if isinstance(raw, str) else TAG.encode(), 0, len(raw) - 4)
    footer = json.loads(raw[footer_start + 4:-4])
    body = raw[:footer_start]
    if compressed:
        assert isinstance(raw, bytes)
        expected = {"NODE_PATH": "/x"}
        if is_text_key:
            expected["IS_STR_BEFORE_COMPRESSION"] = True
        expected["COMPRESSION"] = "lz4"
        assert list(footer.items()) == list(expected.items())
        plain = lz4.frame.decompress(body)
        assert plain == (message.encode() if isinstance(message, str) else bytes(message))
        # frames are those of lz4.frame with its defaults
        assert body == lz4.frame.compress(plain)
    else:
        assert footer == {"NODE_PATH": "/x"}
        assert type(raw) is (str if isinstance(message, str) else bytes)
        assert body == message
    assert client.last_request_time > before


def test_message_without_footer_goes_out_as_passed(worker, client):
    assert _sent(worker, client, "plain text") == "plain text"
    client._send_message(b"\x00\x01", {})
    assert worker.wait_messages(2)[-1].raw == b"\x00\x01"


def test_uncompressed_bytes_carry_the_footer_as_utf8(worker, client):
    raw = _sent(worker, client, b"\xff\x00", {"NODE_PATH": "/é"}, False)
    assert raw == b"\xff\x00" + (TAG + json.dumps({"NODE_PATH": "/é"}) + TAG).encode()


@pytest.mark.parametrize("footer", [{}, {"NODE_PATH": "/a"}])
def test_callers_footer_dict_is_never_changed(worker, client, footer):
    kept = dict(footer)
    _sent(worker, client, "x" * 20000, footer)
    assert footer == kept


@pytest.mark.parametrize("message", ["x", b"\x00" * (256 * 1024)])  # small, and large enough for direct framing
def test_send_on_a_closed_connection_fails_and_keeps_the_time(worker, client, message):
    from websocket import WebSocketConnectionClosedException
    client.connect()
    client.disconnect()
    before = client.last_request_time
    with pytest.raises(WebSocketConnectionClosedException):
        client._send_message(message, compress=False)
    assert client.last_request_time == before


def test_footer_dict_type_is_checked(client):
    with pytest.raises(TypeError, match="Argument 'footer_dict' has incorrect type"):
        client._send_message("x", [("a", 1)])


def test_operations_in_declaration_order():
    ops = [k for k in vars(WebSocketClient) if k == "__init__" or not k.startswith("__")]
    assert ops == [
        "logger", "__init__", "reset_multi_part_state", "_get_certifi_cert_loc", "connect", "disconnect",
        "_create_response_obj", "_send_message", "_api_primitive", "api_get_response", "api_get_op_result",
        "api_get_str", "api_get_df", "api_start_multipart_app_to_node", "api_start_multipart_node_to_app",
        "api_send_multipart_app_to_node", "api_stop_multipart_app_to_node", "_verbose_log_op_result",
        "_generate_path_for_node", "_generate_path_for_local", "api_upload_files", "_send_file_in_chunks",
        "_api_download_files_request_handler", "api_download_files", "refresh_system_stat"]
