"""What a call costs in work, for tests that must show that work is bounded:
the processor time of this process (every thread of it), which a busy machine
does not stretch the way it stretches time on the wall (waiting for a core
adds nothing to it). Work done in another process is not counted: measure it
there (a child measures itself), or wait on it with a generous deadline."""
from __future__ import annotations

import contextlib
import dataclasses
import time


@dataclasses.dataclass
class Cost:
    seconds: float = 0.0  # processor seconds, set when the block ends


@contextlib.contextmanager
def processor_time():
    """`with processor_time() as cost: ...`, then `cost.seconds`."""
    cost = Cost()
    start = time.process_time()
    try:
        yield cost
    finally:
        cost.seconds = time.process_time() - start
