#!/usr/bin/env python3
"""Stand-in for a container engine's command line (docker or podman).

Run as a program (through a link named like the engine, first on PATH), it
appends one JSON line to the file named by ENGINE_STANDIN_LOG with its program
path, argument list, whole environment and working folder, then answers from
the canned replies in the JSON file named by ENGINE_STANDIN_SCRIPT: the first
reply whose "args" is a prefix of the arguments (and whose "program", when
given, begins the program path; and which holds every argument of "has", when
given) prints its "stdout" and "stderr" (text, or
"stdout_hex"/"stderr_hex" for raw bytes), sleeps "sleep" seconds first when
given (and first waits, at most a minute, until the file "until" exists when
given), and exits with "exit" (0 by default). Without a matching reply it prints
a line on standard error and exits 125, as an engine does for a bad command.

Imported, `StandInEngine` sets the program up for a test:

    engine = StandInEngine(tmp_path, monkeypatch, name="docker")
    engine.answer(["ps"], stdout="CONTAINER ID ...\\n")
    ...
    engine.calls()  # [{"program", "args", "env", "cwd"}, ...]
"""
from __future__ import annotations

import json
import os
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve()


def _write(stream, reply, key):
    if key + "_hex" in reply:
        stream.buffer.write(bytes.fromhex(reply[key + "_hex"]))
    elif reply.get(key):
        stream.buffer.write(reply[key].encode("utf-8"))
    stream.flush()


def main() -> int:
    args = sys.argv[1:]
    log = os.environ.get("ENGINE_STANDIN_LOG")
    if log:
        line = json.dumps({"program": sys.argv[0], "args": args, "env": dict(os.environ), "cwd": os.getcwd()})
        with open(log, "a", encoding="utf-8") as f:
            f.write(line + "\n")
    script = os.environ.get("ENGINE_STANDIN_SCRIPT")
    replies = json.loads(Path(script).read_text(encoding="utf-8")) if script and os.path.exists(script) else []
    for reply in replies:
        prefix = reply.get("args", [])
        if args[:len(prefix)] != prefix:
            continue
        if "program" in reply and not sys.argv[0].startswith(reply["program"]):
            continue
        if any(a not in args for a in reply.get("has", [])):
            continue
        if reply.get("until"):
            end = time.monotonic() + 60
            while not os.path.exists(reply["until"]) and time.monotonic() < end:
                time.sleep(0.02)
        if reply.get("sleep"):
            time.sleep(reply["sleep"])
        _write(sys.stdout, reply, "stdout")
        _write(sys.stderr, reply, "stderr")
        return int(reply.get("exit", 0))
    sys.stderr.write(f"standin engine: no canned reply for {args}\n")
    return 125


class StandInEngine:
    """The stand-in engine installed first on PATH for one test."""

    def __init__(self, tmp_path: Path, monkeypatch, name: str = "docker"):
        self.bin = tmp_path / "engine-bin"
        self.bin.mkdir(exist_ok=True)
        self.program = self.bin / name
        self.program.symlink_to(HERE)
        HERE.chmod(HERE.stat().st_mode | 0o111)
        self.log = tmp_path / "engine-calls.jsonl"
        self.script = tmp_path / "engine-replies.json"
        self.replies: list[dict] = []
        self._save()
        monkeypatch.setenv("PATH", f"{self.bin}{os.pathsep}{os.environ.get('PATH', '')}")
        monkeypatch.setenv("ENGINE_STANDIN_LOG", str(self.log))
        monkeypatch.setenv("ENGINE_STANDIN_SCRIPT", str(self.script))

    def _save(self):
        self.script.write_text(json.dumps(self.replies), encoding="utf-8")

    def answer(self, args: list[str], stdout: str | bytes = "", stderr: str | bytes = "", exit: int = 0,
               sleep: float = 0.0, program: str | None = None, has: list[str] = (),
               until: Path | None = None) -> "StandInEngine":
        """Adds a canned reply for commands whose arguments begin with `args`
        and hold every argument of `has` (earlier replies win). With `until`,
        the command answers only once that file exists (or a minute passed):
        a command held while the test looks at what its caller did meanwhile."""
        reply: dict = {"args": list(args), "exit": exit, "sleep": sleep, "has": list(has)}
        if until is not None:
            reply["until"] = str(until)
        for key, value in (("stdout", stdout), ("stderr", stderr)):
            if isinstance(value, bytes):
                reply[key + "_hex"] = value.hex()
            else:
                reply[key] = value
        if program is not None:
            reply["program"] = program
        self.replies.append(reply)
        self._save()
        return self

    def calls(self) -> list[dict]:
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text(encoding="utf-8").splitlines() if line]

    def arg_lists(self) -> list[list[str]]:
        return [c["args"] for c in self.calls()]


if __name__ == "__main__":
    sys.exit(main())
