"""The AWS emulator (moto's server) on 127.0.0.1, one for the whole test session.

Tests that need it import the fixture: `from peers.moto import moto_url`. Each
test resets the emulator it uses (`reset(moto_url)`) as it needs.
"""
import pytest

# a reset rebuilds every emulated service; a busy machine may take long over it
RESET_TIMEOUT_SEC = 120


def reset(url: str) -> None:
    """Empty the emulator at `url` (every service, every account)."""
    import requests
    requests.post(url + "/moto-api/reset", timeout=RESET_TIMEOUT_SEC).raise_for_status()


@pytest.fixture(scope="session")
def moto_url():
    """The emulator's address, http://127.0.0.1:<port>."""
    from moto.server import ThreadedMotoServer
    server = ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    host, port = server.get_host_and_port()
    yield f"http://{host}:{port}"
    server.stop()


class Storage:
    """Buckets on the emulator, and S3ConnConf records with the given keys for them."""

    def __init__(self, endpoint, access_key, secret_key, prefix="b-"):
        import boto3
        self.endpoint, self.access_key, self.secret_key, self.prefix = endpoint, access_key, secret_key, prefix
        self.client = boto3.session.Session().client(
            "s3", region_name="us-east-1", endpoint_url=endpoint,
            aws_access_key_id=access_key, aws_secret_access_key=secret_key)

    def bucket(self) -> str:
        import uuid
        name = self.prefix + uuid.uuid4().hex[:20]
        self.client.create_bucket(Bucket=name)
        return name

    def conf(self, bucket: str):
        from tarvenacore.api_base import S3ConnConf
        return S3ConnConf(aws_access_key_id=self.access_key, aws_secret_access_key=self.secret_key,
                          s3_bucket=bucket, aws_region="us-east-1")

    def put(self, bucket: str, key: str, data: bytes):
        self.client.put_object(Bucket=bucket, Key=key, Body=data)

    def get(self, bucket: str, key: str) -> bytes:
        return self.client.get_object(Bucket=bucket, Key=key)["Body"].read()

    def keys(self, bucket: str) -> list[str]:
        return sorted(o["Key"] for o in self.client.list_objects_v2(Bucket=bucket).get("Contents", []))
