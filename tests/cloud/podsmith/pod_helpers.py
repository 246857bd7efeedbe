"""Shared texts of the container helper tests."""

# The header line of the engine's container listing.
LISTING_HEADER = "CONTAINER ID   IMAGE     COMMAND   CREATED   STATUS    PORTS     NAMES"
