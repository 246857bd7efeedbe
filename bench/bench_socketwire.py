"""APIFooter.locate against the same search in plain Python (rfind + json.loads).

Messages of 1 MiB, 16 MiB and 256 MiB (bytes) and of 1, 16 and 64 million
characters (text) carry the same footer; the time per call must not grow with
the length of the body. Prints microseconds per call and the ratio.
"""
import json
import sys
import timeit
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from tarvenacore.basekinds import CoreDef  # noqa: E402
from tarvenacore.socketwire import APIFooter  # noqa: E402

TAG = "<)(>"
FOOTER = {"OP_RESULT": "success", "OP_RESULT_MSG": "", "DF_META": {"rows": 1000, "cols": ["a", "b", "c"]},
          "COMPRESSION": "lz4", "IS_STR_BEFORE_COMPRESSION": True}
MIB = 1 << 20


def py_locate(message):
    """The plain Python way: the same backward search with rfind, then json.loads."""
    tag = TAG if isinstance(message, str) else TAG.encode()
    if not message.endswith(tag):
        return None, None
    n = len(message)
    lowest = max(0, n - 2 * len(tag) - CoreDef.API_MAX_MESSAGE_FOOTER_LEN + 1)
    pos = message.rfind(tag, lowest, n - len(tag))
    if pos < 0:
        raise SystemError("Could not get message footer. Found the end tag but not the opening tag")
    return json.loads(message[pos + len(tag):n - len(tag)]), pos


def per_call_us(fn, message, number=2000):
    best = min(timeit.repeat(lambda: fn(message), number=number, repeat=5))
    return best / number * 1e6


def run(label, message):
    assert APIFooter.locate(message) == py_locate(message)
    ours = per_call_us(APIFooter.locate, message)
    theirs = per_call_us(py_locate, message)
    print(f"{label:>24}: locate {ours:7.2f} us   rfind+json.loads {theirs:7.2f} us   ratio {theirs / ours:5.2f}x")
    return ours


def main():
    footer = APIFooter.generate(FOOTER)
    times = []
    for size in (1 * MIB, 16 * MIB, 256 * MIB):
        msg = b"\x00" * size + footer.encode()
        times.append(run(f"bytes {size // MIB} MiB", msg))
        del msg
    for chars in (1_000_000, 16_000_000, 64_000_000):
        msg = "d" * chars + footer
        times.append(run(f"text {chars // 1_000_000}M chars", msg))
        del msg
    msg = "\u65e5" * 64_000_000 + footer  # two bytes per character in memory
    times.append(run("text 64M chars (UCS-2)", msg))
    del msg
    spread = max(times) / min(times)
    print(f"slowest / fastest locate call over all sizes: {spread:.2f}")


if __name__ == "__main__":
    main()
