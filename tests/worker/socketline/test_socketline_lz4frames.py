"""LZ4 frames of the client and of lz4.frame read each other, across block edges."""
import json
import random

import lz4.frame
import pytest

from peers.worker import TAG, result_footer
from tarvenacore.api_def import PingRequest

_RANDOM = random.Random(7).randbytes(40_000)

# Frames hold 64 KiB blocks; linked blocks refer back into earlier ones.
PAYLOADS = {
    "empty": b"",
    "small": b"abc",
    "64KiB-1": bytes(range(256)) * 255 + b"x" * 255,
    "64KiB": _RANDOM + b"y" * 25_536,
    "64KiB+1": _RANDOM[:1] + b"z" * 65_536,
    "multi-block": _RANDOM * 8 + b"tail" * 1000,
    "multi-block text": ("é" * 50_000 + "plain ascii " * 20_000).encode(),
    "multi-block ascii": (b"0123456789abcdef" * 40_000),
}
assert len(PAYLOADS["64KiB-1"]) == 65_535 and len(PAYLOADS["64KiB"]) == 65_536


def _utf8(data: bytes) -> bool:
    try:
        data.decode()
    except UnicodeDecodeError:
        return False
    return True


# Text goes its own way (UTF-8 in, str out), so UTF-8 payloads travel as text too.
CASES = [(name, as_text) for name, data in PAYLOADS.items() for as_text in (False, True)
         if not as_text or _utf8(data)]


@pytest.mark.parametrize("name, as_text", CASES)
def test_our_frames_are_those_of_lz4_frame(worker, client, name, as_text):
    payload = PAYLOADS[name]
    client.connect()
    client._send_message(payload.decode() if as_text else payload, {"NODE_PATH": "/x"}, True)
    raw = worker.wait_messages(1)[-1].raw
    footer_start = raw.rfind(TAG.encode(), 0, len(raw) - len(TAG))
    footer = json.loads(raw[footer_start + len(TAG):-len(TAG)])
    assert footer.get("IS_STR_BEFORE_COMPRESSION", False) is as_text
    body = raw[:footer_start]
    assert lz4.frame.decompress(body) == payload
    assert body == lz4.frame.compress(payload)


@pytest.mark.parametrize("store_size", [True, False])   # without a size the reader grows its buffer
@pytest.mark.parametrize("name, as_text", CASES)
def test_we_read_frames_of_lz4_frame(worker, client, name, as_text, store_size):
    payload = PAYLOADS[name]
    footer = result_footer(COMPRESSION="lz4", **({"IS_STR_BEFORE_COMPRESSION": True} if as_text else {}))
    worker.script(lz4.frame.compress(payload, store_size=store_size) + (TAG + json.dumps(footer) + TAG).encode())
    got, _, result = client._api_primitive(PingRequest())
    assert result.success
    assert got == (payload.decode() if as_text else payload) and type(got) is (str if as_text else bytes)
