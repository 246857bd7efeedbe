from peers.console import console  # noqa: F401  (fixture)
