"""The AWS emulator (moto's server) on 127.0.0.1, one for the whole test session.

Tests that need it import the fixture: `from peers.moto import moto_url`. Each
test resets the emulator it uses (POST <url>/moto-api/reset) as it needs.
"""
import pytest


@pytest.fixture(scope="session")
def moto_url():
    """The emulator's address, http://127.0.0.1:<port>."""
    from moto.server import ThreadedMotoServer
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    yield f"http://{host}:{port}"
    server.stop()
