"""The local container region through the cloud manager, against the stand-in
container engine."""
import threading

import pytest

from peers.engine import StandInEngine
from tarvenacore import hostforge, podsmith
from tarvenacore.basekinds import OPResultErrorCode
from tarvenacore.basesettings import basesettings_glbl
from tarvenacore.skyatlas import (CloudInstanceConfig, CloudInstances, InstanceTemplate, InstanceTemplatePayType,
                                  LocalContainerRegion, NodeState)

IMAGE = podsmith.ContainerHelper.TRV_CONTAINER_IMAGE_NAME
PS_HEADER = "CONTAINER ID   IMAGE     COMMAND   CREATED   STATUS    PORTS     NAMES"
IMAGES_HEADER = "REPOSITORY   TAG   IMAGE ID   CREATED   SIZE"
VERSION_MISSING = "Version must be provided to start a new local container"


@pytest.fixture
def engine(tmp_path, monkeypatch):
    return StandInEngine(tmp_path, monkeypatch, name="docker")


@pytest.fixture
def container_region():
    """The local container region, switched on in the settings for the test."""
    before = basesettings_glbl.cloud__local_container_enabled
    basesettings_glbl.cloud__local_container_enabled = True
    yield LocalContainerRegion()
    basesettings_glbl.cloud__local_container_enabled = before


@pytest.fixture
def cm():
    return hostforge.CloudManager()


@pytest.fixture
def joined():
    """Joins the threads started during the test (the engine's background commands)."""
    before = set(threading.enumerate())
    yield lambda: [t.join(30) for t in threading.enumerate() if t not in before]


def with_container(engine, running):
    row = f"abc   {IMAGE}:24.3.0   run   1 min   Up   -   tarvena"
    engine.answer(["ps", "-a"], stdout=PS_HEADER + "\n" + row + "\n")
    engine.answer(["ps"], stdout=PS_HEADER + "\n" + (row + "\n" if running else ""))


def launch_config(version="24.3.0", template=True):
    tmpl = InstanceTemplate(instance_template_id="x", region=LocalContainerRegion(), version=version)
    return CloudInstanceConfig(instance_template=tmpl if template else None)


@pytest.mark.parametrize("running, state", [(True, NodeState.RUNNING), (False, NodeState.STOPPED)])
def test_listed_container(engine, container_region, cm, running, state):
    with_container(engine, running)
    nodes, result = cm.list_instances(container_region)
    assert result.success and [(n.instance_id, n.state) for n in nodes] == [("localhost", state)]


def test_no_container_or_no_engine_lists_nothing(engine, container_region, cm):
    engine.answer(["ps"], stdout=PS_HEADER + "\n")
    nodes, result = cm.list_instances(container_region)
    assert type(nodes) is list and nodes == [] and result.success
    engine.replies.clear()
    engine.answer([], stderr="Cannot connect to the Docker daemon\n", exit=1)
    for nodes, result in (cm.list_instances(container_region), cm.list_current_instance_templates(container_region)):
        assert nodes == [] and result.success


@pytest.mark.parametrize("config", [
    launch_config(template=False), launch_config(version=None), launch_config(version="")])
def test_launch_without_version_runs_nothing(engine, container_region, cm, config):
    with pytest.raises(AssertionError, match=VERSION_MISSING):
        cm.launch_node(container_region, None, None, config)
    assert engine.calls() == []


def test_launch_runs_the_versions_image_whatever_the_size(engine, container_region, cm):
    engine.answer(["run"], stdout="id\n")
    sizes = [CloudInstances.get_default_local_instance_type(), None]
    runs = []
    for size in sizes:
        node, result = cm.launch_node(container_region, None, size, launch_config(), username="ann")
        assert result.success and (node.instance_id, node.state) == ("localhost", NodeState.STARTING)
        runs.append(engine.arg_lists()[-1])
    assert runs[0] == runs[1] and runs[0][0] == "run" and runs[0][-1] == IMAGE + ":24.3.0"


def test_trial_launch_runs_nothing(engine, container_region, cm):
    result = cm.try_launching_node(container_region, None, None, launch_config())
    assert result.success and result.error_code is None
    node, answer = cm.get_node_manager(container_region).launch_node(None, launch_config(), dry_run=True)
    assert node is None and answer.error_code is OPResultErrorCode.DRY_RUN_OPERATION
    assert engine.calls() == []


@pytest.mark.parametrize("reboot, command", [(False, "start"), (True, "restart")])
def test_start_marks_starting(engine, container_region, cm, joined, reboot, command):
    with_container(engine, False)
    engine.answer([command], stdout="tarvena\n")
    cm.refresh_node_list(container_region)
    assert cm.start_node(container_region, None, "any-id-at-all", reboot=reboot) is None
    assert cm.find_node_by_instance_id("localhost", container_region).state is NodeState.STOPPED
    assert cm.start_node(container_region, None, "localhost", reboot=reboot) is None
    joined()
    assert engine.arg_lists()[-2:] == [[command, "tarvena"]] * 2
    assert cm.find_node_by_instance_id("localhost", container_region).state is NodeState.STARTING


def test_stop_and_terminate(engine, container_region, cm, joined):
    with_container(engine, False)
    engine.answer(["stop"], stdout="tarvena\n")
    engine.answer(["rm"], stdout="tarvena\n")
    cm.refresh_node_list(container_region)
    cm.stop_node(container_region, None, "localhost")
    joined()
    assert cm.find_node_by_instance_id("localhost", container_region).state is NodeState.STOPPING
    result = cm.terminate_node(container_region, None, "localhost", stop_reason="anything")
    assert result.success
    assert engine.arg_lists()[-2:] == [["stop", "tarvena"], ["rm", "-f", "tarvena"]]
    assert cm.find_node_by_instance_id("localhost", container_region).state is NodeState.SHUTTING_DOWN


def test_failed_removal_is_returned_and_marks_nothing(engine, container_region, cm, fast_retries):
    with_container(engine, True)
    cm.refresh_node_list(container_region)
    engine.answer(["rm"], stderr="no such container\n", exit=1)
    result = cm.terminate_node(container_region, None, "localhost")
    assert not result.success and result.msg == "Error occurred while deleting tarvena container"
    assert cm.find_node_by_instance_id("localhost", container_region).state is NodeState.RUNNING


@pytest.mark.parametrize("is_public", [True, False])
def test_templates_of_local_versions(engine, container_region, cm, is_public):
    rows = [f"{IMAGE}   24.8.1   A   2 weeks ago   1GB", f"{IMAGE}   24.3.0   B   2 weeks ago   1GB"]
    engine.answer(["images"], stdout="\n".join([IMAGES_HEADER, *rows]) + "\n")
    templates, result = cm.list_current_instance_templates(container_region, None, is_public)
    assert result.success
    assert [(t.instance_template_id, t.name, t.version, t.product_pay_type) for t in templates] == [
        ("24.8.1", "24.8.1", "24.8.1", InstanceTemplatePayType.DEV),
        ("24.3.0", "24.3.0", "24.3.0", InstanceTemplatePayType.DEV)]
    assert templates[0].region == container_region and templates[0].region is templates[1].region
    assert templates[0].created_date.tzinfo is None


def test_templates_need_the_region_switched_on(engine, cm):
    region = LocalContainerRegion()
    engine.answer(["images"], stdout=IMAGES_HEADER + "\n")
    assert cm.list_current_instance_templates(region)[0] == []
    engine.replies.clear()
    engine.answer(["images"], stdout=IMAGES_HEADER + f"\n{IMAGE}   24.8.1   A   1 day   1GB\n")
    with pytest.raises(AssertionError):
        cm.list_current_instance_templates(region)


def test_one_worker_size(container_region, cm):
    sizes, result = cm.list_instance_types(container_region)
    assert result.success and sizes == [CloudInstances.get_default_local_instance_type()]
    assert (sizes[0].cloud, sizes[0].instance_type) == ("local", "local.container")
