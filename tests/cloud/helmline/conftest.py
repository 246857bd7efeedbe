import pytest

from helm_helpers import EMAIL, IMAGE, PASSWORD, SIZE, region_for
from peers.console import console  # noqa: F401  (fixture)
from tarvenacore.helmline import K8sConsoleClient


@pytest.fixture
def peer(console):
    """The console peer with one user, one worker size and one worker image."""
    console.add_user(EMAIL, PASSWORD, username="ann")
    console.worker_types.append(dict(SIZE))
    console.worker_templates.append(dict(IMAGE))
    return console


@pytest.fixture
def client(peer):
    """A client logged in to the peer with a refresh token."""
    return K8sConsoleClient(region_for(peer))


@pytest.fixture
def make_client(peer):
    """make_client(**region_for keywords): a client of the peer."""
    def make(**kw):
        return K8sConsoleClient(region_for(peer, **kw))
    return make
