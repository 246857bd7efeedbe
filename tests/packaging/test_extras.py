"""What an optional extra brings when it is installed."""
import tomllib
from importlib import metadata
from pathlib import Path

from packaging.requirements import Requirement

ROOT = Path(__file__).resolve().parents[2]


def brought(requirement: Requirement, seen=None) -> set[str]:
    """The distributions that installing `requirement` asks for at once: its
    own and those of the extras it names (as the installed metadata lists them)."""
    seen = set() if seen is None else seen
    names = {requirement.name}
    for line in metadata.requires(requirement.name) or []:
        wanted = Requirement(line)
        for extra in requirement.extras - seen:
            if wanted.marker is not None and wanted.marker.evaluate({"extra": extra}):
                if wanted.name == requirement.name:  # an extra made of others of the same package
                    names |= brought(wanted, seen | requirement.extras)
                else:
                    names.add(wanted.name)
    return names


def test_dask_extra_brings_what_dask_frames_need():
    # `import dask.dataframe` needs pandas and pyarrow; the engine runs on the distributed scheduler
    extra = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["optional-dependencies"]["dask"]
    names = set().union(*(brought(Requirement(text)) for text in extra))
    assert {"dask", "distributed", "pandas", "pyarrow"} <= names
