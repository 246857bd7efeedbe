"""Stand-in for an outside command-line program (icacls, attrib, ssh, ...).

`install(bin_dir, name, record, stdout=b"", stderr=b"", status=0)` puts an
executable `bin_dir/name` that, each time it runs, appends one JSON line
{"name": name, "argv": [arguments after the program name]} to the file
`record`, writes the given bytes to its standard output and standard error and
exits with `status`. Put `bin_dir` first on PATH so that a shell finds it before
any real program. `calls(record)` reads the recorded calls back, in order.
"""
from __future__ import annotations

import json
import os
import shlex
import sys
from pathlib import Path


def install(bin_dir, name: str, record, stdout: bytes = b"", stderr: bytes = b"", status: int = 0) -> Path:
    bin_dir = Path(bin_dir)
    bin_dir.mkdir(parents=True, exist_ok=True)
    program = bin_dir / name
    args = [sys.executable, os.path.abspath(__file__), str(record), name, stdout.hex(), stderr.hex(), str(status)]
    program.write_text("#!/bin/sh\nexec " + " ".join(shlex.quote(a) for a in args) + ' "$@"\n')
    program.chmod(0o755)
    return program


def calls(record) -> list[dict]:
    path = Path(record)
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines()]


def main(argv: list[str]) -> int:
    record, name, out_hex, err_hex, status = argv[:5]
    with open(record, "a", encoding="utf-8") as f:
        f.write(json.dumps({"name": name, "argv": argv[5:]}) + "\n")
    sys.stdout.buffer.write(bytes.fromhex(out_hex))
    sys.stderr.buffer.write(bytes.fromhex(err_hex))
    return int(status)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
