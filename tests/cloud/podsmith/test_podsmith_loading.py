"""Loading the module: what it imports, and the class attributes it sets."""
import inspect


def test_fresh_load(run_py):
    out = run_py("""
        import sys, inspect
        from tarvenacore import podsmith
        from tarvenacore.basesettings import basesettings_glbl
        C = podsmith.ContainerHelper
        print(sorted(m for m in ("tarvenacore.skyatlas", "tarvenacore.basesettings", "tarvenacore.basekinds",
                                 "tarvenacore.journaldesk") if m in sys.modules))
        print(C.logger.name, C.basesettings is basesettings_glbl, C.TRV_CONTAINER_IMAGE_NAME.rsplit("/", 1)[1])
        print(C.TEMPLATE_LIST_URL.startswith("https://"), C.TEMPLATE_LIST_URL.endswith("/k8s-templates/list.txt"))
        print(vars(C()), podsmith.ENGINE_COMMAND_TIMEOUT_SEC)
        print(sorted(n for n, v in vars(C).items() if isinstance(v, staticmethod)))
    """).check().stdout.splitlines()
    assert out == [
        "['tarvenacore.basekinds', 'tarvenacore.basesettings', 'tarvenacore.journaldesk', 'tarvenacore.skyatlas']",
        "tarvena.core True tarvena",
        "True True",
        "{} 300",
        "['_contains_tarvena_container_name', '_get_version_from_full_image_name', '_parse_k8s_template', "
        "'_port_already_used']",
    ]


def test_operations_in_declared_order(helper):
    names = [n for n, v in vars(type(helper)).items() if callable(getattr(helper, n)) and not n.startswith("__")
             and n not in ("logger", "basesettings")]
    assert names == [
        "get_existing_node", "_get_version_from_full_image_name", "_get_local_node", "container_is_running",
        "list_trv_container_image_versions", "_port_already_used", "run_trv_container_image",
        "has_running_trv_container", "has_not_running_trv_container", "_contains_tarvena_container_name",
        "start_tarvena_container", "stop_tarvena_container", "delete_tarvena_container", "_run_command",
        "_run_command_async", "_parse_k8s_template", "get_all_images_tags", "get_all_images_tags_ghub",
        "get_image_tags", "_save_pull_cmd", "_run_pull_cmd", "pull_image"]
    assert str(inspect.signature(helper.start_tarvena_container)) == "(reboot=False)"
