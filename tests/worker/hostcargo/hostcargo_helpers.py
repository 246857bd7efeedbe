"""Helpers of the instance files tests."""
import stat
from pathlib import Path


def tree(root: Path) -> set[str]:
    """Every path under `root`, relative to it."""
    return {str(p.relative_to(root)) for p in Path(root).rglob("*")}


def mode(path) -> int:
    """Permission bits of a file."""
    return stat.S_IMODE(Path(path).stat().st_mode)
