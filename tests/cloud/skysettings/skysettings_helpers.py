"""Readers of the cloud account sections in the settings file, for the tests."""
import configparser


def read_sections(core):
    """{section: {key: raw value}} of the cloud account sections of the settings file."""
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(core.get_config_file_path(), encoding="utf-8")
    return {s: dict(parser.items(s, raw=True)) for s in parser.sections() if s.startswith("cloud_config_")}


def stored_index(core):
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(core.get_config_file_path(), encoding="utf-8")
    return parser.get("cloud", "default_config")
