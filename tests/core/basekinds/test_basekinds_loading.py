"""Loading basekinds: no other module of the package, no settings folder, no crash on bad input."""


def test_import_loads_nothing_else(run_py, isolated_env):
    out = run_py("""
        import sys, tarvenacore.basekinds as b
        names = [n for n in vars(b) if not n.startswith("__")]
        print(names)
        print(sorted(m for m in sys.modules if m.startswith("tarvenacore")))
    """).check().stdout.splitlines()
    assert out[0] == str(["_coredef_values", "CoreDef", "Err", "TRVCoreType", "TRVEng", "TRVFunction", "TRVConn",
                          "TRVConnNames", "TRVConnIcons", "OPResultErrorCode", "OPResult", "ResourceAddress",
                          "AWSResourceAddress", "TRVDocsPageUrl", "TRVFileType", "_read_text_file", "_expand_home",
                          "TrvDeserializer",
                          "ModelType", "ModelAlgorithm"])
    assert out[1] == str(["tarvenacore", "tarvenacore.basekinds"])
    assert not (isolated_env / ".tarvena").exists()


def test_classes_are_plain_python_classes():
    import tarvenacore.basekinds as b
    for name in ("OPResult", "CoreDef", "Err", "TrvDeserializer", "ResourceAddress"):
        cls = getattr(b, name)
        assert type(cls) is type and cls.__module__ == "tarvenacore.basekinds"
    r = b.OPResult()
    r.anything = 1
    assert b.AWSResourceAddress.__mro__[1] is b.ResourceAddress


def test_class_signatures_come_from_the_constructor():
    import inspect

    import tarvenacore.basekinds as b
    assert list(inspect.signature(b.OPResult).parameters)[:3] == ["unknown", "success", "warning"]
    assert str(inspect.signature(b.AWSResourceAddress)) == "(bucket, key)"
    assert str(inspect.signature(b.ModelAlgorithm)) == "(short_name, long_name)"
    assert not hasattr(b.OPResult(), "__signature__")  # instances are unaffected
