"""Small helpers shared by the step runner tests."""
from __future__ import annotations

import base64
import contextlib
import builtins
import decimal
import math
import re

import numpy as np
import pandas as pd

from tarvenacore.steps import Step, StepParam, StepType


@contextlib.contextmanager
def spark_translation_road(road: str, back: str = "table"):
    """Spark steps take `road` ("table": the translated table, "batches": pandas batches alone, "everything":
    every construct translated) inside the block, and `back` after it."""
    from tarvenacore.tablecraft import TableCraftC
    TableCraftC._spark_translation_road(road)
    try:
        yield
    finally:
        TableCraftC._spark_translation_road(back)


@contextlib.contextmanager
def spark_jobs_started(spark):
    """The ids of the Spark jobs the block starts (the list is filled as the block ends); Python's warnings
    are ignored inside it."""
    import uuid
    import warnings

    context = spark.sparkContext
    group = f"step-build-{uuid.uuid4().hex}"
    jobs: list[int] = []
    context.setJobGroup(group, "building a step")
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            yield jobs
    finally:
        context.setLocalProperty("spark.jobGroup.id", None)
        jobs.extend(context.statusTracker().getJobIdsForGroup(group))


def make_step(kind, **params) -> Step:
    """A step of `kind` (member name) with StepParam-keyed parameters given by name.

    Built without validation, so tests can leave required keys out on purpose."""
    step = Step()
    step.step_type = getattr(StepType, kind) if isinstance(kind, str) and hasattr(StepType, kind) else kind
    step.step_params = {getattr(StepParam, k): v for k, v in params.items()}
    return step


def raised(e: BaseException) -> tuple[type, str]:
    """The type and text of an error as the step raised it: a Spark batch's error (which reaches the driver as
    the worker's PythonException, at the action) as the error its batch raised, a host exception by its name."""
    if type(e).__name__ != "PythonException":
        return type(e), str(e)
    lines = [m for m in re.finditer(r"^(\w+(?:\.\w+)*): (.*)$", str(e), re.M)
             if m.group(1).rsplit(".", 1)[-1].endswith(("Error", "Exception"))]
    if not lines:
        return type(e), str(e)
    name, text = lines[-1].group(1).rsplit(".", 1)[-1], lines[-1].group(2)
    return getattr(builtins, name, type(e)), text


def b64(text: str) -> str:
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


class Missing:
    def __repr__(self):
        return "<missing>"


MISSING = Missing()


class DecimalNaN:
    """A Decimal NaN a result holds as a value (it equals no other value, itself included)."""

    def __eq__(self, other):
        return isinstance(other, DecimalNaN)

    def __hash__(self):
        return 0

    def __repr__(self):
        return "Decimal('NaN')"


def plain(value):
    """A result value as the host holds it, every kind of missing value as one."""
    if isinstance(value, np.generic):
        value = value.item()
    if value is None or value is pd.NA or value is pd.NaT or (isinstance(value, float) and math.isnan(value)):
        return MISSING
    if isinstance(value, decimal.Decimal) and value.is_nan():
        return DecimalNaN()
    return value
