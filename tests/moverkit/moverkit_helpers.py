"""Helpers of the moverkit tests (object storage on the moto server, files,
running as an unprivileged user)."""
import os
import uuid

import pytest

SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYSECRETKEY"


class Storage:
    """Buckets on the moto server, and S3ConnConf records for them."""

    def __init__(self, endpoint):
        import boto3
        self.endpoint = endpoint
        self.client = boto3.session.Session().client(
            "s3", region_name="us-east-1", endpoint_url=endpoint,
            aws_access_key_id="AKIDTESTMOVER", aws_secret_access_key=SECRET)

    def bucket(self) -> str:
        name = "b-" + uuid.uuid4().hex[:20]
        self.client.create_bucket(Bucket=name)
        return name

    def conf(self, bucket: str):
        from tarvenacore.api_base import S3ConnConf
        return S3ConnConf(aws_access_key_id="AKIDTESTMOVER", aws_secret_access_key=SECRET, s3_bucket=bucket,
                          aws_region="us-east-1")

    def put(self, bucket: str, key: str, data: bytes):
        self.client.put_object(Bucket=bucket, Key=key, Body=data)

    def get(self, bucket: str, key: str) -> bytes:
        return self.client.get_object(Bucket=bucket, Key=key)["Body"].read()

    def keys(self, bucket: str) -> list[str]:
        return sorted(o["Key"] for o in self.client.list_objects_v2(Bucket=bucket).get("Contents", []))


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
