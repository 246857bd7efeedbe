"""The local Spark session of a test process: 127.0.0.1 only and the UI off,
so that no test opens the Spark UI's port, which the package reads as "a Spark
session runs on this worker" (a test of that check would then fail in another
test process)."""
from __future__ import annotations

from pathlib import Path

# Spark's Python workers import the package (formulas run on each pandas batch
# there) from the tree under test, whatever folder a test has moved to.
TREE = Path(__file__).resolve().parent.parent


def local_session():
    """The process's local Spark session, made on first use."""
    from pyspark.sql import SparkSession
    return (SparkSession.builder.master("local[1]").appName("tarvenacore-tests")
            .config("spark.ui.enabled", "false").config("spark.driver.host", "127.0.0.1")
            .config("spark.driver.bindAddress", "127.0.0.1").config("spark.sql.shuffle.partitions", "1")
            .config("spark.executorEnv.PYTHONPATH", str(TREE))
            .getOrCreate())
