"""Data frame replies and the worker's system statistics, against the worker peer."""
import pandas as pd
import pytest

from peers.worker import NO_BODY, frame, result_footer
from tarvenacore.api_def import GetDFRequest


def test_frame_with_its_dtypes_and_dates(worker, client):
    worker.frame = pd.DataFrame({
        "n": pd.array([1, 2], dtype="int32"), "x": [1.5, 2.5], "s": ["a", "b"],
        "when": pd.to_datetime(["2024-01-02", "2024-03-04"])})
    df, meta, result = client.api_get_df(GetDFRequest())
    assert result.success and meta["rows"] == 2
    assert meta["DF_DTYPE"] == {"n": "int32", "x": "float64", "s": "object", "when": "datetime64[ns]"}
    pd.testing.assert_frame_equal(df, worker.frame)


def test_large_frame_travels_compressed(worker, client):
    worker.frame = pd.DataFrame({"k": range(50_000), "v": ["text"] * 50_000})
    df, _, result = client.api_get_df(GetDFRequest())
    assert result.success and len(df) == 50_000 and df["k"].sum() == sum(range(50_000))


@pytest.mark.parametrize("custom, meta", [
    (None, None), ({"other": 1}, None), ({"DF_META": {"a": 1}}, {"a": 1}),
    ({"DF_META": {"DF_DTYPE": None}}, {"DF_DTYPE": None})])
def test_frames_read_with_inferred_types(worker, client, custom, meta):
    footer = result_footer(**({"CUSTOM_RESPONSE_DICT": custom} if custom is not None else {}))
    worker.script(frame("a,b\n1,x\n2,y\n", footer))
    df, got_meta, result = client.api_get_df(GetDFRequest())
    assert result.success and got_meta == meta
    assert list(df.dtypes.astype(str)) == ["int64", "object"]


@pytest.mark.parametrize("reply, ending, meta", [
    (frame("a\nx\n", result_footer(CUSTOM_RESPONSE_DICT={"DF_META": {"DF_DTYPE": {"a": "int64"}}})),
     "invalid literal for int() with base 10: 'x'", {"DF_DTYPE": {"a": "int64"}}),
    (frame("a\n1\n", result_footer(CUSTOM_RESPONSE_DICT={"DF_META": None})), "Error: ", None),
    (frame("a\n1\n", result_footer(CUSTOM_RESPONSE_DICT={"DF_META": [1]})), "got list", None),
    (frame("a\n1\n", result_footer(CUSTOM_RESPONSE_DICT={"DF_META": {"DF_DTYPE": 3}})), "got int", {"DF_DTYPE": 3}),
    (frame(b"a\n1\n", result_footer(), compress=True), "Expecting none, or a csv string response object", None),
])
def test_frame_failures(worker, client, reply, ending, meta):
    worker.script(reply)
    df, got_meta, result = client.api_get_df(GetDFRequest())
    assert df is None and got_meta == meta and result.error
    assert result.msg.startswith("Could not run GetDF API to receive df. Error: ") and result.msg.endswith(ending)


def test_no_body_gives_no_frame_and_keeps_the_result(worker, client):
    worker.script(frame(NO_BODY, result_footer("warning", "w", CUSTOM_RESPONSE_DICT={"DF_META": {"m": 1}})))
    assert client.api_get_df(GetDFRequest())[:2] == (None, {"m": 1})


def test_refresh_stores_statistics_and_version(worker, client, ws_log):
    result = client.refresh_system_stat()
    assert result.success
    assert client.node.system_stat == worker.system_stat and client.node.version == "24.3.0"
    assert ws_log.lines()[-1] == ("Refreshed Worker system stat. Worker : localhost system_stat : "
                                  + str(worker.system_stat))


@pytest.mark.parametrize("reply", [frame(NO_BODY, result_footer("warning", "w")), None])
def test_failed_refresh_clears_statistics_only(worker, client, reply, fast_retries):
    client.node.system_stat, client.node.version = {"old": 1}, "1.0"
    if reply is None:
        worker.refuse_handshake = True  # the worker cannot be reached
    else:
        worker.script(reply)
    result = client.refresh_system_stat()
    assert not result.success
    assert client.node.system_stat is None and client.node.version == "1.0"


def test_successful_reply_without_body_changes_nothing(worker, client):
    client.node.system_stat, client.node.version = {"old": 1}, "1.0"
    worker.script(frame(NO_BODY, result_footer()))
    assert client.refresh_system_stat().success
    assert (client.node.system_stat, client.node.version) == ({"old": 1}, "1.0")


def test_held_lock_times_out(worker, client):
    client.refresh_system_stat_lock.acquire()
    try:
        with pytest.raises(TimeoutError) as info:
            client.refresh_system_stat()
        assert info.value.args == ()
        assert client.node.system_stat is None or client.node.system_stat != worker.system_stat
    finally:
        client.refresh_system_stat_lock.release()
    assert client.refresh_system_stat().success and client.node.version == "24.3.0"
