"""Helpers of the moverkit tests (object storage on the moto server, files,
running as an unprivileged user)."""
import os

import pytest
from peers import moto

SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYSECRETKEY"


class Storage(moto.Storage):
    """Buckets on the moto server, and S3ConnConf records for them."""

    def __init__(self, endpoint):
        super().__init__(endpoint, "AKIDTESTMOVER", SECRET, "b-")


class AllLogs:
    def __init__(self, captures):
        self.captures = captures

    @property
    def text(self) -> str:
        return "\n".join(c.text for c in self.captures)


def as_nobody(fn):
    """Runs `fn` in a forked child under the user "nobody" (root ignores file
    permissions); gives what it returned, as text, or skips without such a user."""
    import pwd
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no user 'nobody'")
    read, write_ = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(read)
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)
            out = str(fn())
        except BaseException as e:  # noqa: BLE001  (reported to the parent)
            out = f"error {type(e).__name__}: {e}"
        os.write(write_, out.encode())
        os._exit(0)
    os.close(write_)
    chunks = []
    while True:
        data = os.read(read, 65536)
        if not data:
            break
        chunks.append(data)
    os.close(read)
    os.waitpid(pid, 0)
    return b"".join(chunks).decode()


def write(path, data: bytes = b"x", mtime: float | None = None) -> str:
    os.makedirs(os.path.dirname(str(path)), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    if mtime is not None:
        os.utime(path, (mtime, mtime))
    return str(path)
