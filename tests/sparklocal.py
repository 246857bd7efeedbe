"""The local Spark session of a test process: 127.0.0.1 only and the UI off,
so that no test opens the Spark UI's port, which the package reads as "a Spark
session runs on this worker" (a test of that check would then fail in another
test process)."""
from __future__ import annotations


def local_session():
    """The process's local Spark session, made on first use."""
    from pyspark.sql import SparkSession
    return (SparkSession.builder.master("local[1]").appName("tarvenacore-tests")
            .config("spark.ui.enabled", "false").config("spark.driver.host", "127.0.0.1")
            .config("spark.driver.bindAddress", "127.0.0.1").config("spark.sql.shuffle.partitions", "1")
            .getOrCreate())
