"""Stand-in for dask: clients of dask.distributed, recording every call."""

# (name, *arguments) of every call, in order.
CALLS: list[tuple] = []
# Switches a test sets to make a call fail: "LocalCUDACluster", "Client", "close".
FAIL: set[str] = set()
