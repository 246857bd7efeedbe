#!/usr/bin/env python3
"""Stand-in for the desktop's terminal programs (gnome-terminal, open, cmd).

Run through a link named like the program, it appends one JSON line with the
program name and its argument list to the file named by TERMINAL_STANDIN_LOG.
Then it does what the terminal would do with a script, without a window:
gnome-terminal runs the command after "--", open runs the file it is given,
each with standard input closed (so a trailing interactive shell ends at once);
cmd only records. With TERMINAL_STANDIN_FAIL set it exits 1 without running
anything.

Imported, `StandInTerminals` installs the links first on PATH for one test.
"""
from __future__ import annotations

import json
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve()
PROGRAMS = ("gnome-terminal", "open", "cmd")


def main() -> int:
    name = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    log = os.environ.get("TERMINAL_STANDIN_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(json.dumps({"program": name, "args": args}) + "\n")
    if os.environ.get("TERMINAL_STANDIN_FAIL"):
        return 1
    if name == "gnome-terminal" and "--" in args:
        subprocess.run(args[args.index("--") + 1:], stdin=subprocess.DEVNULL)
    elif name == "open" and args:
        subprocess.run([args[-1]], stdin=subprocess.DEVNULL)
    return 0


class StandInTerminals:
    """Links for every terminal program first on PATH; `calls()` lists what ran."""

    def __init__(self, tmp_path: Path, monkeypatch, programs=PROGRAMS):
        self.bin = tmp_path / "terminal-bin"
        self.bin.mkdir(exist_ok=True)
        HERE.chmod(HERE.stat().st_mode | 0o111)
        for name in programs:
            (self.bin / name).symlink_to(HERE)
        self.log = tmp_path / "terminal-calls.jsonl"
        self.env = {"PATH": f"{self.bin}{os.pathsep}{os.environ.get('PATH', '')}",
                    "TERMINAL_STANDIN_LOG": str(self.log)}
        for key, value in self.env.items():
            monkeypatch.setenv(key, value)

    def calls(self) -> list[dict]:
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text(encoding="utf-8").splitlines() if line]


if __name__ == "__main__":
    sys.exit(main())
