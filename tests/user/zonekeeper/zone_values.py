"""Values shared by the region API tests."""

PASSWORD = "Pa55-w0rd!secret"
SIZE = {"name": "small", "cpu_cores": 2, "memory_gb": "4", "gpus": 0, "default": True}
IMAGE = {"url": "registry.example/worker:1.4", "version": "1.4", "min_app_version": "1.0",
         "rec_app_version": "1.2", "order": 5}
