"""First calls from several threads at once, in a fresh interpreter."""


def test_first_calls_from_eight_threads_while_pandas_is_imported(run_py, tmp_path):
    r = run_py(f"""
        import os, sys, threading
        sys.setswitchinterval(1e-5)
        os.chdir({str(tmp_path)!r})
        os.makedirs("d")
        for name in ("t.csv", "d/x.csv"):
            with open(name, "w") as f:
                f.write("a,b\\n" + "".join(f"{{i}},{{i % 7}}\\n" for i in range(300)))
        from tarvenacore.diskview import LocalFile
        from tarvenacore.sampling import SamplingSettings
        assert "pandas" not in sys.modules and "tarvenacore.api_def" not in sys.modules

        settings = SamplingSettings()
        settings.sampling_method, settings.sample_size_app = "TOP", 50
        calls = [
            lambda: len(LocalFile().get_file_read_stats("t.csv").preview_df),
            lambda: len(LocalFile().load_csv("t.csv", settings, "utf-8")),
            lambda: len(LocalFile().load_csv("d", settings, "utf-8")),
            lambda: len(LocalFile()._load_bottom("t.csv", "utf-8", 20, 250)),
        ] * 2
        barrier = threading.Barrier(len(calls))
        results, errors = [None] * len(calls), []

        def run(k):
            barrier.wait()
            try:
                results[k] = calls[k]()
            except BaseException as e:
                errors.append(repr(e))

        threads = [threading.Thread(target=run, args=(k,)) for k in range(len(calls))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(errors)
        print(results)
    """)
    out = r.check().stdout.splitlines()
    assert out == ["[]", "[300, 50, 50, 20, 300, 50, 50, 20]"]
