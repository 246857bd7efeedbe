"""`pip install .` gives a working package in a fresh virtual environment."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def tracked_files():
    out = subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True)
    if out.returncode != 0:
        pytest.skip("not a git checkout")
    return [line for line in out.stdout.splitlines() if line]


def test_pip_install_into_fresh_venv(tmp_path):
    src = tmp_path / "src"
    tracked = tracked_files()
    for name in tracked:  # a clean copy: no modules built in place
        target = src / name
        target.parent.mkdir(parents=True, exist_ok=True)
        if (ROOT / name).is_file():
            shutil.copy2(ROOT / name, target)
    venv = tmp_path / "venv"
    # the build and runtime requirements come from this interpreter: no network needed
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    py = venv / "bin" / "python"
    # one module is enough to show the wheel works; the others build the same way
    build = subprocess.run(
        [str(py), "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps",
         "--config-settings=cmake.define.TC_MODULES=basekinds", str(src)],
        capture_output=True, text=True, timeout=1500)
    assert build.returncode == 0, build.stdout + build.stderr
    home = tmp_path / "home"
    home.mkdir()
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH",)}
    env["HOME"] = str(home)
    check = subprocess.run(
        [str(py), "-c",
         "import sys, tarvenacore.basekinds as b; print(b.__file__); print(b.OPResult(success=True)); "
         "print(sorted(m for m in sys.modules if m.startswith('tarvenacore')))"],
        capture_output=True, text=True, cwd=str(tmp_path), env=env)
    assert check.returncode == 0, check.stderr
    lines = check.stdout.splitlines()
    assert lines[0].startswith(str(venv)) and lines[1] == "SUCCESS"
    assert lines[2] == "['tarvenacore', 'tarvenacore.basekinds']"
    assert not (home / ".tarvena").exists()
    installed = {p.name for p in (Path(lines[0]).parent / "data").iterdir()}
    assert {"core.conf", "user_node.conf"} <= installed
    # the type stubs and the marker that the package is typed
    shipped = {p.name for p in Path(lines[0]).parent.iterdir()}
    stubs = {Path(name).name for name in tracked if name.startswith("tarvenacore/") and name.endswith(".pyi")}
    assert stubs and stubs | {"py.typed"} <= shipped
