"""The real docker client with no engine behind it: every operation answers
with its error result instead of failing."""
import shutil

import pytest

from tarvenacore import podsmith

pytestmark = pytest.mark.skipif(shutil.which("docker") is None, reason="no docker client on PATH")


def test_docker_client_without_an_engine(helper, setting, logs, monkeypatch):
    monkeypatch.setattr(podsmith, "ENGINE_COMMAND_TIMEOUT_SEC", 60)
    # Whatever this machine has, the client finds no engine at this address.
    monkeypatch.setenv("DOCKER_HOST", "unix:///nonexistent/docker.sock")
    setting("container", "engine", "docker")
    assert helper.container_is_running() is False
    assert helper.get_existing_node() is None
    assert helper.list_trv_container_image_versions() is None
    node, result = helper.run_trv_container_image("24.3.0")
    assert node is None and result.status == "error"
    assert result.msg == f"Error occurred while running container image : {helper.TRV_CONTAINER_IMAGE_NAME}:24.3.0."
    assert result.details.startswith("The below docker error occurred while running container command 'docker run ")
    removal = helper.delete_tarvena_container()
    assert (removal.status, removal.msg) == ("error", "Error occurred while deleting tarvena container")
    assert "docker daemon" in logs.text.lower()
