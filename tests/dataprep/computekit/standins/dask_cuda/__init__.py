"""Stand-in for dask_cuda.LocalCUDACluster."""
from dask import CALLS, FAIL


class LocalCUDACluster:
    count = 0

    def __init__(self, *args, **kwargs):
        LocalCUDACluster.count += 1
        self.name = f"gpu-cluster-{LocalCUDACluster.count}"
        CALLS.append(("LocalCUDACluster", self.name, list(args), kwargs))
        if "LocalCUDACluster" in FAIL:
            raise RuntimeError("no usable GPU")
        self.status = "running"

    def close(self):
        CALLS.append(("LocalCUDACluster.close", self.name))
        self.status = "closed"
