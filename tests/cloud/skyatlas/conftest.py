"""Regions shared by the cloud-model tests."""
import pytest

from tarvenacore.api_k8s import K8sConfig
from tarvenacore.skyatlas import CloudRegions, K8sRegion


@pytest.fixture
def aws_region():
    """The registry's own AWS region eu-central-1."""
    return CloudRegions.find("AWS", "eu-central-1")


@pytest.fixture
def k8s_region():
    """A cluster region of a console login of user "ann"."""
    return K8sRegion(K8sConfig(host_url="https://console.example.com", username="ann"))
