"""The README's example job: it runs with the package installed elsewhere (a
checkout whose modules were not built in place does not hide it) and leaves
no temporary home folder behind."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def test_the_example_runs_beside_an_unbuilt_checkout_and_cleans_up(tmp_path):
    checkout = tmp_path / "checkout"
    (checkout / "examples").mkdir(parents=True)
    shutil.copy2(ROOT / "examples" / "main_job.py", checkout / "examples")
    # the checkout's package without its built modules, as after a clean clone
    (checkout / "tarvenacore").mkdir()
    (checkout / "tarvenacore" / "__init__.py").write_text("raise ImportError('the unbuilt checkout was imported')\n")
    installed = tmp_path / "site"  # the package as an installation holds it: built modules beside their sources
    shutil.copytree(ROOT / "tarvenacore", installed / "tarvenacore")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(installed)
    env["TMPDIR"] = str(tmp_path)
    out = subprocess.run([sys.executable, str(checkout / "examples" / "main_job.py")], capture_output=True, text=True,
                         cwd=str(tmp_path), env=env, timeout=600)
    assert out.returncode == 0, out.stdout[-2000:] + out.stderr[-2000:]
    home = re.search(r"working in (\S+)", out.stdout).group(1)
    assert home.startswith(str(tmp_path)) and not os.path.exists(home)
    assert "same as saved: True" in out.stdout
