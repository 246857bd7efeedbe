"""Running the worker image: the exact argument lists, ports, shared folder,
environment and proxy handling, and the failure results."""
import os
import socket
from pathlib import Path

import pytest

from tarvenacore import podsmith
from tarvenacore.basekinds import OPResult
from tarvenacore.basesettings import basesettings_glbl
from tarvenacore.skyatlas import LocalCloudNode, NodeState

# The local worker's ports start at the fixed 127.0.0.1:50000, which the worker peer tests bind: one test at a time.
pytestmark = pytest.mark.xdist_group("worker-ports")

IMAGE = podsmith.ContainerHelper.TRV_CONTAINER_IMAGE_NAME
RUN_FAILED = "Error occurred while running container image : " + IMAGE + ":24.3.0."
PROXY_PASSWORD = "p'a\"s s;$(touch /tmp/pwned)`id`&|<>*\\"


def busy_ports():
    """Process ports that something on this machine already listens on."""
    busy = set()
    for port in range(50000, 50020):
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                busy.add(port)
    return busy


def run_args(ports, envs, mount_source=None, platform=()):
    args = ["run", "-p127.0.0.1:9000:9000", "-p127.0.0.1:5500:5500"]
    args += [f"-p127.0.0.1:{p}:{p}" for p in ports]
    args += ["-d", *envs, "--name", "tarvena", *platform]
    if mount_source is not None:
        args += ["--mount", f"type=bind,{mount_source},destination=/home/ubuntu/container_shared"]
    return args + [IMAGE + ":24.3.0"]


DEFAULT_ENVS = ["--env", "TRV_MAX_PROCESSES=20", "--env", "TRV_LOG_LEVEL=INFO", "--env", "TRV_MODULES_LOG_LEVEL="]


@pytest.fixture
def shared(isolated_env):
    return isolated_env / "tarvena" / "container_shared"


def test_default_run_on_linux(helper, engine, shared, platform, logs):
    engine.answer(["run"], stdout="4c1d0e...\n")
    free = [p for p in range(50000, 50020) if p not in busy_ports()]
    node, result = helper.run_trv_container_image("24.3.0")
    assert engine.arg_lists() == [run_args(free, DEFAULT_ENVS, f"source={shared}")]
    assert type(node) is LocalCloudNode and type(result) is OPResult
    assert (node.state, node.instance_id, node.dns_address, node.port) == (NodeState.STARTING, "localhost",
                                                                           "127.0.0.1", 50000)
    assert result.success and result.msg is None
    assert shared.is_dir()                      # ~/tarvena created with it
    assert logs.entries == []


def test_taken_process_port_is_left_out(helper, engine, shared):
    engine.answer(["run"], stdout="id\n")
    with socket.socket() as listener:
        try:
            listener.bind(("127.0.0.1", 50003))
        except OSError:
            pytest.skip("port 50003 is in use on this machine")
        listener.listen()
        free = [p for p in range(50000, 50020) if p not in busy_ports()]
        node, result = helper.run_trv_container_image("24.3.0")
    assert 50003 not in free and result.success
    (args,) = engine.arg_lists()
    assert args == run_args(free, DEFAULT_ENVS, f"source={shared}")
    assert "-p127.0.0.1:50003:50003" not in args and "TRV_MAX_PROCESSES=20" in args


def test_log_levels_reach_the_container_unchanged(helper, engine, shared, monkeypatch):
    monkeypatch.setenv("TRV_LOG_LEVEL", "DEBUG")
    monkeypatch.setenv("TRV_MODULES_LOG_LEVEL", "tarvena.core:DEBUG,urllib3:ERROR")
    engine.answer(["run"], stdout="id\n")
    helper.run_trv_container_image("24.3.0")
    (args,) = engine.arg_lists()
    assert args[args.index("--name") - 6:args.index("--name")] == [
        "--env", "TRV_MAX_PROCESSES=20", "--env", "TRV_LOG_LEVEL=DEBUG",
        "--env", "TRV_MODULES_LOG_LEVEL=tarvena.core:DEBUG,urllib3:ERROR"]


def test_proxy_with_password_reaches_the_container_but_no_argument_or_log(helper, engine, setting, logs):
    setting("network", "proxy_host", "proxy.corp.example")
    setting("network", "proxy_port", "3128")
    setting("network", "proxy_user", "ann")
    setting("network", "proxy_pwd", PROXY_PASSWORD)
    setting("network", "bypass_ssl_verification", "True")
    https_proxy = basesettings_glbl.get_proxy_conf_tuple()[1]
    # The first run fails so that the warning, and the second run, show too.
    engine.answer(["run"], stderr="mount refused\n", exit=125, has=["--mount"])
    engine.answer(["run"], stdout="id\n")
    node, result = helper.run_trv_container_image("24.3.0")
    assert result.success
    calls = engine.calls()
    assert len(calls) == 2
    for call in calls:
        args = call["args"]
        envs = args[args.index("-d") + 1:args.index("--name")]
        assert envs[6:] == ["--env", "HTTPS_PROXY", "--env", "BYPASS_SSL_VERIFICATION=True"]
        assert call["env"]["HTTPS_PROXY"] == https_proxy        # what the engine copies into the container
        assert "HTTP_PROXY" not in call["env"]
        assert not any("ann" in a or "3128" in a or "%" in a or "s;" in a for a in args)
    assert "ann" not in logs.text and "s;$(" not in logs.text and "%27" not in logs.text
    assert not os.path.exists("/tmp/pwned")


@pytest.mark.parametrize("pair, option, value", [
    (("http://h:1", "https://h:1"), "HTTPS_PROXY", "https://h:1"),
    (("http://h:1", None), "HTTP_PROXY", "http://h:1"),
    ((None, None), None, None),
])
def test_at_most_one_proxy_variable_https_first(helper, engine, monkeypatch, pair, option, value):
    monkeypatch.setattr(type(basesettings_glbl), "get_proxy_conf_tuple", lambda self: pair)
    engine.answer(["run"], stdout="id\n")
    helper.run_trv_container_image("24.3.0")
    (call,) = engine.calls()
    names = [a for a in call["args"] if a.endswith("_PROXY")]
    assert names == ([option] if option else [])
    for var in ("HTTPS_PROXY", "HTTP_PROXY"):
        assert call["env"].get(var) == (value if var == option else None)


def test_mac_forces_the_intel_platform_before_the_image(helper, engine, shared, platform):
    platform("mac")
    engine.answer(["run"], stdout="id\n")
    helper.run_trv_container_image("24.3.0")
    free = [p for p in range(50000, 50020) if p not in busy_ports()]
    assert engine.arg_lists() == [run_args(free, DEFAULT_ENVS, f"source={shared}",
                                           platform=["--platform", "linux/amd64"])]


def test_refused_mount_runs_again_without_it(helper, engine, shared, logs):
    engine.answer(["run"], stderr="invalid mount config\n", exit=125, has=["--mount"])
    engine.answer(["run"], stdout="id\n")
    node, result = helper.run_trv_container_image("24.3.0")
    assert result.success and node.state == NodeState.STARTING
    first, second = engine.arg_lists()
    assert "--mount" in first and first[:-3] == second[:-1] and second[-1] == IMAGE + ":24.3.0"
    assert logs.entries == [("WARNING", "Could not run image, will try without mounting drive", True)]


def test_both_runs_failing_give_the_error_result(helper, engine, logs):
    engine.answer(["run"], stderr="mount refused\n", exit=125, has=["--mount"])
    engine.answer(["run"], stderr='Conflict. The container name "/tarvena" is already in use\n', exit=125)
    node, result = helper.run_trv_container_image("24.3.0")
    assert node is None
    assert (result.status, result.msg) == ("error", RUN_FAILED)
    assert result.details.endswith('Conflict. The container name "/tarvena" is already in use\n')
    assert "mount refused" not in result.details
    assert logs.entries == [("WARNING", "Could not run image, will try without mounting drive", True),
                            ("ERROR", RUN_FAILED, True)]


def test_existing_shared_folder_is_used_as_it_is(helper, engine, shared):
    shared.mkdir(parents=True)
    (shared / "keep.txt").write_text("x")
    engine.answer(["run"], stdout="id\n")
    assert helper.run_trv_container_image("24.3.0")[1].success
    assert (shared / "keep.txt").read_text() == "x"


def test_shared_folder_that_cannot_be_made_runs_nothing(helper, engine, isolated_env):
    (isolated_env / "tarvena").write_text("a file, not a folder")
    node, result = helper.run_trv_container_image("24.3.0")
    assert node is None and result.msg == RUN_FAILED and result.details
    assert engine.calls() == []


def test_home_with_a_comma_is_quoted_for_the_mount_value(helper, engine, tmp_path, monkeypatch):
    home = tmp_path / 'odd,home "x"'
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    engine.answer(["run"], stdout="id\n")
    helper.run_trv_container_image("24.3.0")
    (args,) = engine.arg_lists()
    source = str(home / "tarvena" / "container_shared").replace('"', '""')
    assert args[args.index("--mount") + 1] == f'type=bind,"source={source}",destination=/home/ubuntu/container_shared'


def test_version_must_be_text(helper, engine, shared):
    with pytest.raises(TypeError):
        helper.run_trv_container_image(24.3)
    assert engine.calls() == [] and not shared.parent.exists()


@pytest.mark.parametrize("port_state, expected", [("listening", True), ("closed", False)])
def test_port_already_used(port_state, expected):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        if port_state == "listening":
            s.listen()
            assert podsmith.ContainerHelper._port_already_used(port) is expected
            return
    assert podsmith.ContainerHelper._port_already_used(port) is expected


def test_port_out_of_range_counts_as_free():
    assert podsmith.ContainerHelper._port_already_used(70000) is False
