"""Small helpers shared by the step runner tests."""
from __future__ import annotations

import base64

from tarvenacore.steps import Step, StepParam, StepType


def make_step(kind, **params) -> Step:
    """A step of `kind` (member name) with StepParam-keyed parameters given by name.

    Built without validation, so tests can leave required keys out on purpose."""
    step = Step()
    step.step_type = getattr(StepType, kind) if isinstance(kind, str) and hasattr(StepType, kind) else kind
    step.step_params = {getattr(StepParam, k): v for k, v in params.items()}
    return step


def b64(text: str) -> str:
    return base64.b64encode(text.encode("utf-8")).decode("ascii")
