"""One real Spark session in local mode (bound to 127.0.0.1, UI off) in a fresh
interpreter, through the engines facade: creation from a connection file,
reuse, job description, Hadoop settings, deletion."""
from __future__ import annotations

import json

from computekit_support import needs_spark, worker_env

SNIPPET = '''
import json, logging
from logcapture import LogCapture
from pyspark import SparkContext
from pyspark.sql import SparkSession
from tarvenacore.basekinds import TRVEng
from tarvenacore.computekit import EngineHelper, SparkHelper, engines

logs = LogCapture()
for name in ("tarvena.core.engines", "tarvena.core"):
    logging.getLogger(name).addHandler(logs)
    logging.getLogger(name).setLevel(logging.DEBUG)

local = {"spark.master": "local[1]", "spark.ui.enabled": "false", "spark.driver.host": "127.0.0.1",
         "spark.driver.bindAddress": "127.0.0.1", "spark.sql.shuffle.partitions": "1"}
r = {}
s = engines.get_spark_session(CONN_PATH, local, "ignored", other=1)
conf = dict(s.sparkContext.getConf().getAll())
r["conf"] = {k: conf.get(k) for k in KEYS}
r["count"] = s.range(10).filter("id % 2 = 0").count()
import pyspark.pandas as ps
r["diff_frames"] = ps.get_option("compute.ops_on_diff_frames")
r["remembered"] = [EngineHelper.is_distributed_engine(), EngineHelper.get_distributed_eng_type() == TRVEng.SPARK,
                   SparkHelper._executing_in_user_session]
EngineHelper.update_dist_engine_job_description("nightly load")
r["job"] = s.sparkContext.getLocalProperty("spark.job.description")
r["reused"] = engines.get_spark_session() is s
SparkHelper.update_hadoop_conf({"fs.s3a.connection.maximum": 7, "fs.s3a.access.key": None})
h = s.sparkContext._jsc.hadoopConfiguration()
r["hadoop"] = [h.get("fs.s3a.connection.maximum"), h.get("fs.s3a.endpoint"), h.get("fs.s3a.access.key")]
logs.records.clear()
engines.delete_spark_session("ignored", x=1)
r["deleted"] = [s.sparkContext._jsc is None, SparkSession.getActiveSession() is None,
                SparkHelper._singleton_session is None, SparkContext._active_spark_context is None]
engines.delete_spark_session()
EngineHelper.update_dist_engine_job_description("after")
r["logs"] = logs.entries
print(json.dumps(r))
'''

KEYS = ["spark.app.name", "spark.ui.port", "spark.ui.proxyBase", "spark.ui.reverseProxyUrl", "spark.ui.enabled",
        "spark.hadoop.fs.s3a.endpoint", "spark.hadoop.fs.s3a.path.style.access", "spark.master"]


@needs_spark
def test_real_local_session_from_start_to_deletion(run_py, tmp_path):
    conn = tmp_path / "s3.json"
    conn.write_text(json.dumps({"conn_type": "S3", "aws_access_key_id": "AK", "aws_secret_access_key": "SK",
                                "endpoint_url": "http://127.0.0.1:9"}), encoding="utf-8")
    code = f"CONN_PATH = {str(conn)!r}\nKEYS = {KEYS!r}\n" + SNIPPET
    res = run_py(code, env=worker_env("i-local", SPARK_LOCAL_IP="127.0.0.1"), timeout=180).check()
    out = json.loads(res.stdout.strip().splitlines()[-1])

    assert out["conf"] == {
        "spark.app.name": "tarvena-spark-i-local",
        "spark.ui.port": "4040",
        "spark.ui.proxyBase": "/wn/i-local/sparkui/",
        "spark.ui.reverseProxyUrl": "/wn/i-local/sparkui/",
        "spark.ui.enabled": "false",
        "spark.hadoop.fs.s3a.endpoint": "http://127.0.0.1:9",
        "spark.hadoop.fs.s3a.path.style.access": "true",
        "spark.master": "local[1]",
    }
    assert out["count"] == 5
    assert out["diff_frames"] is True
    assert out["remembered"] == [True, True, True]
    assert out["job"] == "nightly load"
    assert out["reused"] is True
    # Set as text; the absent access key left the session's own value in place.
    assert out["hadoop"] == ["7", "http://127.0.0.1:9", "AK"]
    assert out["deleted"] == [True, True, True, True]
    assert out["logs"] == [
        ["INFO", "Deleted Spark session", False],
        ["INFO", "There is no existing Spark session created by Tarvena AI. If you manually created a Spark "
                 "session, you can call stop() method of the session object.", False],
        ["ERROR", "Could not update distributed engine description", True],
    ]
