"""Prediction step against the model host peer: batches, columns, query
parameters, compression, retries, forecast mode and the faults of a host
that answers garbage."""
from __future__ import annotations

import gzip
import io
import zlib

import lz4.frame
import pandas as pd
import pytest

from peers.model_host import model_host  # noqa: F401  (fixture)
from tablecraft_support import make_step
from tarvenacore.tablecraft import TableCraftC
from coredef_values import set_constant

run = TableCraftC().run_step
TOKEN = "tok-1"
PATH = "/model-host-/churn/1/"
DECODE = {"lz4": lz4.frame.decompress, "gzip": gzip.decompress, "zlib": zlib.decompress, "deflate": zlib.decompress}
ENCODE = {"lz4": lz4.frame.compress, "gzip": gzip.compress, "zlib": zlib.compress, "deflate": zlib.compress}


@pytest.fixture
def host(model_host):
    """The peer with one model whose prediction route scores each row sent."""
    model_host.add_model("model-host-", "churn", "1")
    model_host.reply_columns = 1
    model_host.forecast = None

    @model_host.route("POST", "")
    def predict(peer, req, model):
        algo = req.header("content-encoding")
        if peer.forecast is not None:
            return 200, peer.forecast.encode()
        body = DECODE[algo](req.body) if algo else req.body
        sent = pd.read_csv(io.BytesIO(body))
        out = pd.DataFrame({"label": [f"p{v}" for v in sent.iloc[:, 0]]})
        if peer.reply_columns >= 2:
            out["prob"] = 0.5
        if peer.reply_columns >= 3:
            out["extra"] = 1
        data = out.to_csv(index=False).encode()
        return 200, ENCODE[algo](data) if algo else data

    return model_host


def predict_step(host, **params):
    params.setdefault("PREDICT_API_URL", host.host_url + PATH)
    params.setdefault("PREDICT_API_TOKEN", TOKEN)
    return make_step("PREDICT_API", **params)


def posts(host):
    return [r for r in host.calls("POST")]


@pytest.mark.parametrize("rows, batch, sizes", [
    (2500, None, [1250, 1250]), (999, None, [999]), (3001, 1000, [1001, 1000, 1000]), (5, 100, [5]),
])
def test_batches(host, rows, batch, sizes):
    frame = pd.DataFrame({"x": range(rows)}, index=range(10, 10 + rows))
    params = {} if batch is None else {"PREDICT_API_BATCH_SIZE": batch}
    out = run(frame, predict_step(host, NEW_COLUMN_NAME="churn", **params))
    got = [len(pd.read_csv(io.BytesIO(r.body))) for r in posts(host)]
    assert got == sizes
    assert list(out.index) == list(range(rows)) and list(out.columns) == ["x", "churn"]
    assert list(out["churn"][:2]) == ["p0", "p1"] and out["churn"].iloc[-1] == f"p{rows - 1}"
    assert list(frame.index)[0] == 10


def test_wire_form(host):
    frame = pd.DataFrame({"a": [1, 2], "b": ["x,y", None], "y": [0, 1]})
    step = predict_step(host, COLUMN_LIST=["b", "a"], PREDICT_API_GROUND_TRUTH_COL="y & z",
                        MODEL_COLUMN_LIST=["B", "A", "Y"])
    frame = frame.rename(columns={"y": "y & z"})
    run(frame, step)
    req = posts(host)[0]
    assert req.target == PATH + "?ground_truth_column=y%20%26%20z"
    assert [(k.lower(), v) for k, v in req.header_pairs if k.lower() in (
        "authorization", "content-type", "content-disposition", "content-encoding")] == [
        ("authorization", "Bearer tok-1"), ("content-type", "text/csv"),
        ("content-disposition", "attachment; filename=data.csv")]
    assert req.body == b'B,A,Y\n"x,y",1,0\n,2,1\n'
    assert step.step_params[next(k for k in step.step_params if k == "COLUMN_LIST")] == ["b", "a"]


@pytest.mark.parametrize("columns, name, expected", [
    (1, "churn", ["churn"]), (2, "churn", ["churn", "churn_score"]), (3, "churn", ["churn", "prob", "extra"]),
    (2, None, ["label", "prob"]),
])
def test_reply_columns(host, columns, name, expected):
    host.reply_columns = columns
    params = {} if name is None else {"NEW_COLUMN_NAME": name}
    out = run(pd.DataFrame({"x": [1, 2]}), predict_step(host, **params))
    assert list(out.columns) == ["x", *expected]


@pytest.mark.parametrize("algo", ["lz4", "zlib", "deflate", "gzip"])
def test_compression(host, algo):
    out = run(pd.DataFrame({"x": [1, 2, 3]}), predict_step(host, COMPRESSION_ALGO=algo, NEW_COLUMN_NAME="p"))
    req = posts(host)[0]
    assert req.header("content-encoding") == algo
    assert req.header("content-disposition") == "attachment; filename=data.csv." + algo
    assert DECODE[algo](req.body) == b"x\n1\n2\n3\n"
    assert list(out["p"]) == ["p1", "p2", "p3"]


def test_gzip_reply_is_decoded_once(host):
    # a reply marked with a content encoding is still decompressed by the step, never before it
    host.script("POST", PATH, body=gzip.compress(b"label\na\n"), headers={"Content-Encoding": "gzip"})
    out = run(pd.DataFrame({"x": [1]}), predict_step(host, COMPRESSION_ALGO="gzip"))
    assert list(out["label"]) == ["a"]


@pytest.mark.parametrize("params, exc, text", [
    ({"COMPRESSION_ALGO": "LZ4"}, AssertionError, "LZ4 compression algorithm is not supported"),
    ({"COMPRESSION_ALGO": None}, AssertionError, "None compression algorithm is not supported"),
    ({"COMPRESSION_ALGO": 4}, TypeError, "Argument 'COMPRESSION_ALGO' has incorrect type"),
    ({"NEW_COLUMN_NAME": 4}, TypeError, "Argument 'NEW_COLUMN_NAME' has incorrect type"),
    ({"MODEL_COLUMN_LIST": ["only one", "two"]}, AssertionError, ""),
    ({"PREDICT_API_BATCH_SIZE": 0}, ZeroDivisionError, ""),
    ({"COLUMN_LIST": ["absent"]}, KeyError, ""),
    ({"PREDICT_API_TOKEN": None}, AssertionError, "PREDICT_API_TOKEN must be provided"),
])
def test_refused_before_sending(host, params, exc, text):
    step = predict_step(host, **params)
    if params.get("PREDICT_API_TOKEN", "x") is None:
        del step.step_params[next(k for k in step.step_params if k == "PREDICT_API_TOKEN")]
    with pytest.raises(exc) as info:
        run(pd.DataFrame({"x": [1]}), step)
    assert str(info.value).startswith(text)
    assert posts(host) == []


def test_missing_url():
    with pytest.raises(KeyError):
        run(pd.DataFrame({"x": [1]}), make_step("PREDICT_API", PREDICT_API_TOKEN="t"))


def test_three_failed_statuses(host, capture_logs):
    logs = capture_logs("tarvena.core")
    for _ in range(3):
        host.script("POST", PATH, status=500, body="boom " + TOKEN + " " + "z" * 2000)
    with pytest.raises(ConnectionError) as info:
        run(pd.DataFrame({"x": [1]}), predict_step(host))
    text = str(info.value)
    assert text.startswith("Could not predict using API. Status: 500  boom *** zz")
    assert len(text) == len("Could not predict using API. Status: 500  ") + 1000
    assert len(posts(host)) == 3
    assert TOKEN not in text and TOKEN not in logs.text


def test_404_note_for_the_local_cluster(host, monkeypatch):
    for _ in range(3):
        host.script("POST", PATH, status=404, body="nope")
    monkeypatch.setattr(TableCraftC, "LOCAL_K8S_HOST_NAME", "127.0.0.1")
    with pytest.raises(ConnectionError) as info:
        run(pd.DataFrame({"x": [1]}), predict_step(host))
    assert str(info.value) == ("Could not predict using API. Status: 404 \n\nIMPORTANT NOTE: For local desktop k8s "
                               "deployments, only one model per model deployment works. To test multiple models, "
                               "please predict using offline files on your computer OR use an external DNS with an "
                               "internet IP address other than 127.0.0.1 (or 127.0.0.1)\n\n nope")
    monkeypatch.setattr(TableCraftC, "LOCAL_K8S_HOST_NAME", "kubernetes.docker.internal")
    for _ in range(3):
        host.script("POST", PATH, status=404, body="nope")
    with pytest.raises(ConnectionError, match="^Could not predict using API. Status: 404  nope$"):
        run(pd.DataFrame({"x": [1]}), predict_step(host))


def test_timeout_then_success(host, monkeypatch):
    # room for the second try's answer on a busy machine; the first is held far past it (until the peer stops)
    set_constant(monkeypatch, "PREDICT_API_REQUEST_TIMEOUT_SEC", 2)
    host.script("POST", PATH, body="label\nlate\n", delay=60)
    out = run(pd.DataFrame({"x": [7]}), predict_step(host))
    assert list(out["label"]) == ["p7"] and len(posts(host)) == 2


def test_garbage_replies(host):
    frame = pd.DataFrame({"x": [1, 2, 3]})
    host.script("POST", PATH, body=b"")
    with pytest.raises(pd.errors.EmptyDataError):
        run(frame, predict_step(host))
    assert len(posts(host)) == 1  # not retried
    host.script("POST", PATH, body="label\na\n")
    with pytest.raises(AssertionError, match="^Data chunk sent for prediction, and prediction result row count"):
        run(frame, predict_step(host))
    for _ in range(3):
        host.script("POST", PATH, body=b"not lz4 at all")
    with pytest.raises(RuntimeError):
        run(frame, predict_step(host, COMPRESSION_ALGO="lz4"))
    pd.testing.assert_frame_equal(frame, pd.DataFrame({"x": [1, 2, 3]}))


def test_one_short_batch_stops_the_step(host):
    host.script("POST", PATH, body="label\na\n")
    with pytest.raises(AssertionError, match="^Data chunk sent"):
        run(pd.DataFrame({"x": range(4)}), predict_step(host, PREDICT_API_BATCH_SIZE=2))
    assert len(posts(host)) == 1


def test_decompression_bomb_is_capped(host, monkeypatch):
    monkeypatch.setattr(TableCraftC, "PREDICT_API_MAX_REPLY_BYTES", 1000)
    for _ in range(3):
        host.script("POST", PATH, body=gzip.compress(b"label\n" + b"a\n" * 10000))
    with pytest.raises(ValueError, match="larger than 1000 bytes"):
        run(pd.DataFrame({"x": [1]}), predict_step(host, COMPRESSION_ALGO="gzip"))
    for _ in range(3):
        host.script("POST", PATH, body=b"label\n" + b"a\n" * 1000)
    with pytest.raises(ValueError, match="larger than 1000 bytes"):
        run(pd.DataFrame({"x": [1]}), predict_step(host))


def test_forecast(host, capture_logs):
    logs = capture_logs("tarvena.core")
    host.forecast = "ds,yhat\n2024-01-01/2024-01-31,5.5\n2024-02-01/2024-02-29,6.5\n"
    frame = pd.DataFrame({"ds": pd.to_datetime(["2023-12-31"]), "y": [1.0]})
    out = run(frame, predict_step(host, MODEL_FORECAST_HORIZON=12, COLUMN_LIST=["ds"], NEW_COLUMN_NAME="y"))
    req = posts(host)[0]
    assert req.target == PATH + "?fh=12" and req.body == b""
    assert list(out["ds"]) == list(pd.to_datetime(["2023-12-31", "2024-01-31", "2024-02-29"]))
    assert list(out["y"]) == [1.0, 5.5, 6.5] and list(out.index) == [0, 1, 2]
    assert any(line.startswith("Predicted date column has '/'.") for line in logs.lines("DEBUG"))
    host.forecast = "ds,yhat\n2024-01-01,1\n"
    with pytest.raises(AssertionError, match=r"^Time series forecasting prediction only uses date \(1\) column. "
                                             r"2 columns were provided.$"):
        run(frame, predict_step(host, MODEL_FORECAST_HORIZON=3, PREDICT_API_GROUND_TRUTH_COL="y",
                                COLUMN_LIST=["ds"]))
    assert posts(host)[-1].target == PATH + "?fh=3&ground_truth_column=y"


def test_no_tries_means_the_frame_back(host, monkeypatch, capture_logs):
    logs = capture_logs("tarvena.core")
    set_constant(monkeypatch, "RETRY_API_FAILURE", 0)
    frame = pd.DataFrame({"x": [1]})
    assert run(frame, predict_step(host)) is frame
    assert logs.lines("WARNING") == ["Prediction result is none"] and posts(host) == []
