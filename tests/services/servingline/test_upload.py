"""The model upload as the model host peer records it: which files go as
which parts, the retry rule for 404 replies, the results of every path, and
the in-cluster headers."""
import hashlib
import json
import os

import pytest
from urllib3.fields import RequestField
from urllib3.filepost import encode_multipart_formdata

from serving_helpers import TOKEN
from tarvenacore.servingline import ModelHostClient, _StreamedForm
from coredef_values import set_constant

UPLOAD_PATH = "/p1/churn/3/"


def upload(client, host, folder, **kw):
    args = dict(host_url=host.host_url, deployment_key="dk-1", token=TOKEN, prefix="p1", model_id=42,
                model_name="churn", version="3", model_dir=folder)
    args.update(kw)
    return client.upload_model_files(**args)


@pytest.mark.parametrize("files, parts", [
    (["model.json", "model.zip", "model.pkl", "model.py"], ["model.json", "model.zip"]),
    (["model.zip", "model.pkl"], ["model.zip", "model.json"]),
    (["model.pkl", "model.py", "notes.txt"], ["model.pkl", "model.py", "model.json"]),
    (["model.py"], ["model.py", "model.json"]),
    (["model.json"], ["model.json"]),
])
def test_model_files_become_parts_in_order(client, host, model_dir, files, parts):
    folder = model_dir(*files)
    url, res = upload(client, host, folder)
    assert res.success and url == host.host_url + "/p1/churn/3/?get_meta=true"
    (call,) = host.requests
    assert (call.method, call.target) == ("POST", UPLOAD_PATH + "?upload_model=true")
    assert call.part_names == parts and [p.filename for p in call.parts] == parts
    for part in call.parts:
        expected = part.name.encode() if part.name in files else b"{}"
        assert part.data == expected
        assert part.headers == [("Content-Disposition", f'form-data; name="{part.name}"; filename="{part.name}"')]
    assert call.header("Authorization") == "Bearer " + TOKEN
    assert not [k for k, _ in call.header_pairs if k.lower().startswith("x-trv")]
    assert int(call.header("Content-Length")) == call.body_size
    assert host.models[("p1", "churn", "3")]["files"] == {p.name: p.data for p in call.parts}


def test_files_dict_and_its_log_line(model_dir, capture_logs):
    logs = capture_logs(ModelHostClient.logger)
    folder = model_dir("model.pkl", "model.py")
    os.mkdir(os.path.join(folder, "model.json"))  # a folder of that name counts as present
    files = ModelHostClient._create_uploading_files_dict(folder)
    assert list(files.items()) == [(n, os.path.join(folder, n)) for n in ("model.json", "model.pkl", "model.py")]
    assert logs.lines("DEBUG") == ["files_dict : " + str(files)]
    with pytest.raises(AssertionError, match="^model_dir must be provided$"):
        ModelHostClient._create_uploading_files_dict("")


def test_a_model_folder_in_the_home_folder_is_uploaded(client, host, isolated_env):
    (isolated_env / "m").mkdir()
    (isolated_env / "m" / "model.pkl").write_bytes(b"weights")
    url, res = upload(client, host, "~/m")
    assert res.success, res.msgs
    assert host.requests[0].part_names == ["model.pkl", "model.json"]
    files = ModelHostClient._create_uploading_files_dict("~/m")
    assert files == {"model.pkl": str(isolated_env / "m" / "model.pkl")}


def test_large_archive_is_streamed_whole(client, host, model_dir):
    data = os.urandom(1 << 16) * 96   # 6 MiB, more than the peer keeps
    url, res = upload(client, host, model_dir(model_zip=data))
    assert res.success
    (call,) = host.requests
    zip_part = call.parts[0]
    assert (zip_part.name, zip_part.size, zip_part.sha256) == \
        ("model.zip", len(data), hashlib.sha256(data).hexdigest())


@pytest.mark.parametrize("make", [lambda d: d("readme.md"), lambda d: os.path.join(d("model.pkl"), "model.pkl")],
                         ids=["no-model-files", "a-file-not-a-folder"])
def test_folder_without_model_files_is_refused_and_nothing_sent(client, host, model_dir, make, capture_logs):
    logs = capture_logs(ModelHostClient.logger)
    folder = make(model_dir)
    url, res = upload(client, host, folder)
    assert url is None and res.status == "error" and folder in res.msg
    assert res.msg == f"No model files to upload in folder {folder} (expected model.json, model.zip, " \
                      "model.pkl or model.py)."
    assert host.requests == [] and logs.lines("ERROR") == [res.msg]


@pytest.mark.parametrize("case", ["empty-dir", "unreadable-part"])
def test_failures_before_sending_are_error_results(client, host, model_dir, case, capture_logs):
    logs = capture_logs(ModelHostClient.logger)
    if case == "empty-dir":
        folder = ""
    else:
        folder = model_dir("model.py")
        os.mkdir(os.path.join(folder, "model.pkl"))  # passes the existence test, cannot be read
    url, res = upload(client, host, folder)
    assert url is None and res.status == "error"
    assert res.msg.startswith("Error happened while trying to upload model files.")
    assert ("AssertionError" if case == "empty-dir" else "IsADirectoryError") in res.msg + res.details
    assert host.requests == []
    assert [e for e in logs.entries if e[0] == "ERROR"] == \
        [("ERROR", "Error happened while trying to upload model files.", True)]


def test_404_replies_are_tried_again_until_ok(client, host, model_dir, sleeps, capture_logs):
    logs = capture_logs(ModelHostClient.logger)
    host.script("POST", UPLOAD_PATH, status=404, body={"msg": "version not there yet"})
    host.script("POST", UPLOAD_PATH, status=404, body="not yet")
    url, res = upload(client, host, model_dir("model.pkl"))
    assert res.success and url.endswith("/p1/churn/3/?get_meta=true")
    calls = host.calls("POST")
    assert len(calls) == 3 and sleeps == [2, 2]
    # every attempt sends the same parts
    assert len({tuple((p.name, p.sha256) for p in c.parts) for c in calls}) == 1
    debug = logs.lines("DEBUG")
    assert [line for line in debug if line.startswith("Model upload attempt")] == \
        ["Model upload attempt : 1", "Model upload attempt : 2", "Model upload attempt : 3"]
    assert debug.count("Model Upload status got status: 404. Sleeping 2 secs before retry") == 2
    assert debug[0] == "Uploading model files. URL: " + host.host_url + UPLOAD_PATH + "?upload_model=true"
    assert logs.lines("INFO") == ["Completed uploading model files"]


def test_three_404_replies_end_with_the_last_reply(client, host, model_dir, sleeps):
    for n in (1, 2, 3):
        host.script("POST", UPLOAD_PATH, status=404, body=f"missing {n}")
    url, res = upload(client, host, model_dir("model.pkl"))
    assert url is None and (res.status, res.msg, res.details) == \
        ("error", "Error occurred while uploading model files.", "Status : 404 Response : missing 3")
    assert len(host.calls("POST")) == 3 and sleeps == [2, 2, 2]


def test_any_other_failing_status_ends_at_once(client, host, model_dir, sleeps, capture_logs):
    logs = capture_logs(ModelHostClient.logger)
    host.script("POST", UPLOAD_PATH, status=500, body={"msg": "disk full"})
    url, res = upload(client, host, model_dir("model.pkl"))
    assert url is None and res.msg == "Error occurred while uploading model files."
    assert res.details == 'Status : 500 Response : {"msg": "disk full"}'
    assert len(host.calls("POST")) == 1 and sleeps == []
    assert logs.lines("ERROR") == [" msg: Error occurred while uploading model files., details : " + res.details]


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_redirect_is_an_error_and_never_followed(client, host, model_dir, sleeps, status):
    elsewhere = "/other/place/"
    host.script("POST", UPLOAD_PATH, status=status, body="moved", headers={"Location": host.host_url + elsewhere})
    for method in ("GET", "POST"):
        host.script(method, elsewhere, status=200, body={})
    url, res = upload(client, host, model_dir("model.pkl"))
    assert url is None and res.error and res.msg == "Error occurred while uploading model files."
    assert res.details == f"Status : {status} Response : moved"
    assert [(c.method, c.path) for c in host.requests] == [("POST", UPLOAD_PATH)] and sleeps == []


def test_error_pages_echoing_the_token_are_scrubbed(client, host, model_dir, sleeps, capture_logs):
    logs = capture_logs(ModelHostClient.logger)
    page = f"<html><pre>POST {UPLOAD_PATH}\nAuthorization: Bearer {TOKEN}</pre></html>"
    host.script("POST", UPLOAD_PATH, status=502, body=page)
    host.script("GET", "/meta/", status=500, body={"msg": f"bad header Bearer {TOKEN}", "details": TOKEN})
    url, res = upload(client, host, model_dir("model.pkl"))
    meta, config, read = client.get_model_config(host.host_url, TOKEN, model_api_url=host.host_url + "/meta/")
    texts = [str(res.msgs), str(res.details), str(read.msgs), str(read.details), logs.text]
    assert res.error and read.error and "Bearer ***" in res.details and "Bearer ***" in read.msg
    for text in texts:
        assert TOKEN not in text


def test_refused_token_is_not_tried_again(client, host, model_dir, sleeps):
    url, res = upload(client, host, model_dir("model.pkl"), token="stale")
    assert url is None and res.details.startswith("Status : 401 Response : ")
    assert len(host.calls("POST")) == 1 and sleeps == []


def test_time_out_after_a_404_ends_without_a_further_attempt(client, host, model_dir, sleeps):
    host.script("POST", UPLOAD_PATH, status=404, body="later")
    host.script("POST", UPLOAD_PATH, status=200, body={}, delay=60)  # held until the host stops
    url, res = upload(client, host, model_dir("model.pkl"))
    assert url is None and res.msg.startswith("Error happened while trying to upload model files.")
    assert "ReadTimeout" in res.msg + res.details
    assert len(host.calls("POST")) == 2 and sleeps == [2]


def test_retry_count_without_attempts(client, host, model_dir, monkeypatch):
    set_constant(monkeypatch, "MODEL_UPLOAD_RETRY_COUNT", 0)
    url, res = upload(client, host, model_dir("model.pkl"))
    assert url is None and (res.status, res.msg) == ("error", "Upload failed") and host.requests == []


@pytest.mark.parametrize("kw, bad, expected", [
    ({"host_url": None}, "host_url", "str"),
    ({"deployment_key": 1}, "deployment_key", "str"),
    ({"token": b"t"}, "token", "str"),
    ({"prefix": None}, "prefix", "str"),
    ({"model_id": "42"}, "model_id", "int"),
    ({"model_id": False}, "model_id", "int"),
    ({"model_name": None}, "model_name", "str"),
    ({"version": 3}, "version", "str"),
    ({"model_dir": None}, "model_dir", "str"),
])
def test_wrong_argument_types_raise_before_any_work(client, host, model_dir, kw, bad, expected):
    with pytest.raises(TypeError, match=rf"^Argument '{bad}' has incorrect type \(expected {expected}, got "):
        upload(client, host, model_dir("model.pkl"), **kw)
    assert host.requests == []
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'model_dir'"):
        client.upload_model_files(host.host_url, "dk", TOKEN, "p1", 42, "churn", "3")


def test_streamed_form_is_the_body_requests_would_build(tmp_path):
    """The same bytes as requests.post(files=[(name, content), ...]) sends, read in blocks."""
    blob = tmp_path / "model.zip"
    blob.write_bytes(os.urandom(100_000))
    with open(blob, "rb") as f:
        form = _StreamedForm([("model.zip", f), ("model.json", b"{}")])
        fields = []
        for name, data in (("model.zip", blob.read_bytes()), ("model.json", b"{}")):
            rf = RequestField(name=name, data=data, filename=name)
            rf.make_multipart(content_type=None)
            fields.append(rf)
        body, ctype = encode_multipart_formdata(fields, boundary=form.boundary)
        assert form.content_type == ctype and len(form) == len(body)
        assert b"".join(iter(lambda: form.read(4096), b"")) == body
        assert form.tell() == len(body) and form.read() == b""
        form.seek(10)
        assert form.read(5) == body[10:15]
        form.seek(-3, 2)
        assert form.read() == body[-3:]
        form.seek(0)
        assert b"".join(form) == body
        # a file that shrinks while it is sent fails the read
        os.truncate(blob, 10)
        form.seek(0)
        with pytest.raises(OSError, match="changed size while it was being sent"):
            form.read()


IN_CLUSTER = """
    import json
    from tarvenacore.servingline import ModelHostClient
    url, res = ModelHostClient().upload_model_files("http://models.example.com", "dk-1", "tok-1", "p1", 42,
                                                    "churn", "3", %r)
    print(json.dumps([url, res.status, res.msg]))
"""


def test_in_cluster_upload_sends_the_in_cluster_headers(run_py, isolated_env, host, model_dir):
    """The deployment's service name cannot resolve here: the peer stands in for the proxy of the settings
    and records the address the upload was sent to."""
    (isolated_env / ".tarvena").mkdir(mode=0o700)
    (isolated_env / ".tarvena" / "core.conf").write_text(
        f"[network]\nproxy_host = 127.0.0.1\nproxy_port = {host.port}\n")
    res = run_py(IN_CLUSTER % model_dir("model.zip"),
                 env={"KUBERNETES_SERVICE_HOST": "10.96.0.1", "TRV_K8S_HOSTS": "models.example.com",
                      "TRV_NAMESPACE": "team-a"}).check()
    assert json.loads(res.stdout.splitlines()[-1]) == ["http://models.example.com/p1/churn/3/?get_meta=true", "success", None]
    (call,) = host.requests
    assert call.target == "http://model-host-dk-1.team-a.svc.cluster.local:8000/p1/churn/3/?upload_model=true"
    assert call.header("Host") == "model-host-dk-1.team-a.svc.cluster.local:8000"
    sent = [(k, v) for k, v in call.header_pairs if k == "Authorization" or k.startswith("x-trv-")]
    assert sent == [("Authorization", "Bearer tok-1"), ("x-trv-model-id", "42"), ("x-trv-model-version", "3"),
                    ("x-trv-model-prefix", "p1")]
    assert call.part_names == ["model.zip", "model.json"]
