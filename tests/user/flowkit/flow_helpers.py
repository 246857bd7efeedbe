"""Helpers of the workflow task runner tests."""
from __future__ import annotations

from types import SimpleNamespace


def context(dag_folder, task_id, params=None):
    """The task context the scheduler passes to a task callable."""
    made = {"dag": SimpleNamespace(folder=str(dag_folder)), "task_instance": SimpleNamespace(task_id=task_id),
            "run_id": "manual__1"}
    if params is not None:
        made["params"] = params
    return made
