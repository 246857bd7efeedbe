"""Every public class of every module of the package (the built modules, the
Python files and the package root) carries a documentation text, so help()
tells a newcomer what it is for. The classes that are declared without one
are listed below, and keep none."""
import importlib
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# classes declared without a documentation text of their own
DECLARED_WITHOUT = {
    "basestate": {"CoreContext"},
    "settingshub": {"ConfigCenter"},
    "skyatlas": {
        "CloudRegions", "CloudInstanceFamily", "CloudInstanceTypeDef", "CloudInstances", "CloudInstanceConfig",
        "CloudAuth", "NodeState", "AdditionalParams", "CloudNode", "AWSCloudNode", "K8sCloudNode",
        "SecurityGroupRule", "MpSubscription", "CpuPaygMpSubscription", "GpuPaygMpSubscription",
        "CpuByolMpSubscription", "GpuByolMpSubscription", "InstanceTemplate", "DefinedConnection",
        "LocalFileConnection", "WorkerFileConnection", "ModelsConnection", "WorkflowsConnection",
        "ExperimentConnection", "ObservabilityConnection",
    },
}


def module_names():
    built = {p.parent.name for p in (ROOT / "src").glob("*/*/module.cpp")}
    files = {p.stem for p in (ROOT / "tarvenacore").glob("*.py") if p.stem != "__init__"}
    return [""] + sorted(built | files)


def public_classes(module):
    return {name: value for name, value in vars(module).items()
            if not name.startswith("_") and isinstance(value, type) and value.__module__ == module.__name__}


@pytest.mark.parametrize("name", module_names())
def test_every_public_class_has_a_documentation_text(name):
    module = importlib.import_module("tarvenacore" + (f".{name}" if name else ""))
    classes = public_classes(module)
    without = {cname for cname, cls in classes.items() if not (cls.__dict__.get("__doc__") or "").strip()}
    assert without == DECLARED_WITHOUT.get(name, set())


def test_the_table_names_modules_and_classes_that_exist():
    names = module_names()
    for name, classes in DECLARED_WITHOUT.items():
        assert name in names
        assert classes <= set(public_classes(importlib.import_module(f"tarvenacore.{name}")))
