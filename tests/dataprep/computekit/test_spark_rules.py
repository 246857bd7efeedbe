"""SparkHelper's stateless rules: executor memory request, port probe, secret,
and the Hadoop S3A settings of a connection."""
from __future__ import annotations

import random
import re
import socket

import numpy as np
import pytest

from tarvenacore.api_base import ConnConf, LocalFileConnConf, S3ConnConf
from tarvenacore.basekinds import CoreDef
from coredef_values import set_constant
from memory_rule import plain_rule
from tarvenacore.computekit import SparkHelper

memory_request = SparkHelper._calculate_spark_memory_request


def scan_rule(target_total_mb: int) -> int:
    """The same steps with the search run over every candidate of its range at
    once: a candidate ends the search when its distance is not strictly below
    the smallest distance seen before it (the start distance included), and
    the candidate before it is the one kept."""
    overhead_factor = 0.1
    min_overhead_mb = 384
    if target_total_mb < min_overhead_mb:
        return min_overhead_mb
    overhead_mb = int(target_total_mb * overhead_factor)
    if overhead_mb < min_overhead_mb:
        mem_to_request = target_total_mb - min_overhead_mb
    else:
        try_mem_to_request = np.arange(min_overhead_mb, target_total_mb - min_overhead_mb, dtype=np.int64)
        spark_will_request_mem = try_mem_to_request + (try_mem_to_request * 0.1).astype(np.int64)
        new_distance = np.abs(spark_will_request_mem - target_total_mb)
        distance = np.minimum.accumulate(np.concatenate(([1000000000], new_distance[:-1])))
        stops = np.flatnonzero(new_distance >= distance)
        stop = int(stops[0]) if stops.size else try_mem_to_request.size
        mem_to_request = int(try_mem_to_request[stop - 1]) if stop > 0 else 0
    return min(mem_to_request, target_total_mb - min_overhead_mb)


def rule_for_all(targets: np.ndarray) -> np.ndarray:
    """The same rule for many targets at once: the scan keeps the first candidate
    whose estimate reaches the target when it is strictly closer than the one
    before it, else that one; the end of the range stops it earlier."""
    targets = targets.astype(np.int64)
    out = np.where(targets < 384, 384, targets - 384)
    scan = (targets >= 384) & ((targets * 0.1).astype(np.int64) >= 384)
    t = targets[scan]
    candidates = np.arange(0, int(t.max(initial=0)) + 2, dtype=np.int64)
    estimate = candidates + (candidates * 0.1).astype(np.int64)
    first = np.maximum(np.searchsorted(estimate, t, side="left"), 384)
    end = t - 384  # first candidate not tried
    above = estimate[np.minimum(first, len(estimate) - 1)] - t
    below = t - estimate[first - 1]
    kept = np.where(first >= end, end - 1, np.where((first > 384) & (above >= below), first - 1, first))
    out[scan] = np.minimum(kept, t - 384)
    return out


WORKED = [(-5, 384), (0, 384), (383, 384), (384, 0), (385, 1), (1000, 616), (2048, 1664), (3839, 3455),
          (3840, 3455), (4096, 3711), (4225, 3840), (4244, 3859), (4245, 3859), (8192, 7448), (8194, 7449),
          (16384, 14895), (65536, 59579)]


@pytest.mark.parametrize("target, expected", WORKED)
def test_memory_request_worked_results(target, expected):
    result = memory_request(target)
    assert type(result) is int and result == expected


@pytest.fixture(scope="module")
def plain_results() -> dict[int, int]:
    """The plain loop for every target up to past the end-of-range cases and a
    few larger ones, and the whole-range scan for a spread of targets up to a
    terabyte and the last hundred below it (the plain loop is too slow, and the
    scan too, for every one of the 1,048,577 targets: their searches add up to
    about 5 * 10**11 candidates)."""
    rng = random.Random(11)
    small = list(range(0, 4700)) + [1_048_576, 1_000_003, 524_288, 131_072] + rng.sample(range(4700, 300_000), 8)
    results = {t: plain_rule(t) for t in small}
    spread = rng.sample(range(4700, 1_048_577), 300) + list(range(1_048_477, 1_048_577))
    spread += [2**k + d for k in range(13, 20) for d in (-2, -1, 0, 1, 2)]
    results.update((t, scan_rule(t)) for t in spread)
    assert all(scan_rule(t) == results[t] for t in small[3800:4700:7] + small[4700:])
    return results


def test_memory_request_equals_the_rule_as_written(plain_results):
    assert {t: memory_request(t) for t in plain_results} == plain_results


def test_memory_request_for_every_target_up_to_a_terabyte(plain_results):
    targets = np.arange(0, 1_048_577)
    expected = rule_for_all(targets)
    # The array form of the rule agrees with the rule as written wherever that ran.
    assert {t: int(expected[t]) for t in plain_results} == plain_results
    got = np.fromiter(map(memory_request, range(1_048_577)), dtype=np.int64, count=1_048_577)
    bad = np.flatnonzero(got != expected)
    assert bad.size == 0, f"first differing targets: {bad[:5].tolist()}"


@pytest.mark.parametrize("target, expected", [
    (10**12, 0),  # the first candidate is farther than the search's start distance
    (2**63, 0),
    (2**80, 0),
    (-(2**80), 384),
])
def test_memory_request_of_huge_targets(target, expected):
    assert memory_request(target) == expected


@pytest.mark.parametrize("value", ["4096", 4096.0, None])
def test_memory_request_takes_only_an_integer(value):
    with pytest.raises(TypeError, match=r"^Argument 'target_total_mb' has incorrect type \(expected int, got "):
        memory_request(value)


# ---- port probe ------------------------------------------------------------------------

def listener() -> socket.socket:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(4)
    return s


def free_port() -> int:
    s = listener()
    port = s.getsockname()[1]
    s.close()
    return port


@pytest.fixture
def ports(monkeypatch):
    """Points the probe at two ports of this test (the real ones may be taken on a shared machine):
    CoreDef's two Spark ports; the fixture sets one of them again."""
    def set_port(name, value):
        set_constant(monkeypatch, name, value)
    for name in ("SPARKUI_PORT", "SPARK_DISTRIBUTED_DRIVER_PORT"):
        set_port(name, free_port())
    return set_port


def bind(port: int) -> socket.socket:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port))
    s.listen(4)
    return s


def was_connected(s: socket.socket) -> bool:
    s.settimeout(0.3)
    try:
        s.accept()[0].close()
        return True
    except socket.timeout:
        return False


def test_probe_finds_nothing_when_no_port_listens(ports):
    assert SparkHelper.is_spark_active_on_worker() is False


def test_probe_finds_a_driver_on_the_second_port_alone(ports):
    with bind(CoreDef.SPARK_DISTRIBUTED_DRIVER_PORT) as driver:
        assert SparkHelper.is_spark_active_on_worker() is True
        assert was_connected(driver)


def test_probe_stops_at_the_ui_port(ports):
    with bind(CoreDef.SPARKUI_PORT) as ui, bind(CoreDef.SPARK_DISTRIBUTED_DRIVER_PORT) as driver:
        assert SparkHelper.is_spark_active_on_worker() is True
        assert was_connected(ui)
        assert not was_connected(driver)


def test_probe_reads_the_spark_ports_of_coredef_at_call_time(ports):
    with bind(CoreDef.SPARKUI_PORT):
        assert SparkHelper.is_spark_active_on_worker() is True
        ports("SPARKUI_PORT", free_port())
        assert SparkHelper.is_spark_active_on_worker() is False


def test_probe_refuses_a_port_that_is_no_number(ports):
    ports("SPARKUI_PORT", "4040")
    with pytest.raises(TypeError):
        SparkHelper.is_spark_active_on_worker()


# ---- secret ----------------------------------------------------------------------------

@pytest.mark.parametrize("args, size", [((), 64), ((16,), 32), ((0,), 0)])
def test_secret_is_lowercase_hex_of_two_digits_per_byte(args, size):
    values = {SparkHelper.generate_secret(*args) for _ in range(5)}
    for value in values:
        assert re.fullmatch(f"[0-9a-f]{{{size}}}", value)
    assert len(values) == (1 if size == 0 else 5)


# ---- object-storage settings -----------------------------------------------------------

def s3(**fields) -> S3ConnConf:
    return S3ConnConf(**fields)


@pytest.mark.parametrize("conn, initial, expected", [
    (s3(aws_access_key_id="AK", aws_secret_access_key="SK", endpoint_url=""), True, [
        ("spark.hadoop.fs.s3a.path.style.access", "true"),
        ("spark.hadoop.fs.s3a.access.key", "AK"),
        ("spark.hadoop.fs.s3a.secret.key", "SK"),
    ]),
    (s3(aws_access_key_id="AK", aws_secret_access_key="SK", aws_session_token="TOK",
        endpoint_url="http://127.0.0.1:9000"), True, [
        ("spark.hadoop.fs.s3a.path.style.access", "true"),
        ("spark.hadoop.fs.s3a.access.key", "AK"),
        ("spark.hadoop.fs.s3a.secret.key", "SK"),
        ("spark.hadoop.fs.s3a.endpoint", "http://127.0.0.1:9000"),
        ("spark.hadoop.fs.s3a.session.token", "TOK"),
    ]),
    (s3(aws_session_token="TOK", endpoint_url="http://e"), False, [
        ("fs.s3a.path.style.access", "true"),
        ("fs.s3a.access.key", None),
        ("fs.s3a.secret.key", None),
        ("fs.s3a.endpoint", "http://e"),
        ("fs.s3a.session.token", "TOK"),
    ]),
    (s3(aws_session_token=""), False, [
        ("fs.s3a.path.style.access", "true"), ("fs.s3a.access.key", None), ("fs.s3a.secret.key", None),
    ]),
], ids=["keys", "all-fields", "bare-keys-no-credentials", "empty-token"])
def test_hadoop_settings_of_object_storage(conn, initial, expected):
    out = SparkHelper.get_hadoop_conf_dict(conn, initial)
    assert type(out) is dict and list(out.items()) == expected
    assert SparkHelper.get_hadoop_conf_dict(conn_conf=conn, for_initial_spark_session=initial) is not out


def test_hadoop_settings_of_a_derived_object_storage_kind():
    class MinioConnConf(S3ConnConf):
        pass

    out = SparkHelper.get_hadoop_conf_dict(MinioConnConf(aws_access_key_id="AK"), True)
    assert out["spark.hadoop.fs.s3a.access.key"] == "AK"


@pytest.mark.parametrize("conn", [None, ConnConf(), LocalFileConnConf(file_path="/tmp/x.csv"), {"conn_type": "S3"}])
def test_hadoop_settings_of_other_connections_are_absent(conn):
    assert SparkHelper.get_hadoop_conf_dict(conn, True) is None
