"""Stand-in for dask.distributed.Client."""
from dask import CALLS, FAIL


class Client:
    count = 0

    def __init__(self, *args, **kwargs):
        Client.count += 1
        self.name = f"client-{Client.count}"
        CALLS.append(("Client", self.name, [getattr(a, "name", repr(a)) for a in args], kwargs))
        if "Client" in FAIL:
            raise RuntimeError("client failed")
        self.cluster = args[0] if args else None
        self.status = "running"

    def close(self):
        CALLS.append(("Client.close", self.name))
        if "close" in FAIL:
            raise RuntimeError("close failed")
        self.status = "closed"
