"""save_ssh_connection_file: the exact script text for cloud nodes (host key
option, proxy) and the local container, the Windows form, replacement of an
earlier script, hosts that are refused, and the script as bash reads and runs
it against a recording stand-in `ssh`, with a key path full of shell
characters."""
import os
import subprocess

import pytest

from hostcargo_helpers import mode, tree
from tarvenacore.hostcargo import InstanceFilesManager

PROXY = '-o "ProxyCommand=nc -X connect -x proxy.local:3128 %h %p"'


class Settings:
    """The manager's settings view with the proxy and engine answers replaced;
    counts the calls of get_proxy_conf_for_ssh."""

    def __init__(self, real, proxy_enabled=False, proxy_text=None, cnt_eng="docker"):
        self.real, self.proxy_enabled, self.proxy_text, self.cnt_eng = real, proxy_enabled, proxy_text, cnt_eng
        self.proxy_calls = 0

    def get_proxy_conf_for_ssh(self):
        self.proxy_calls += 1
        return self.proxy_text

    def get_instances_dir(self):
        return self.real.get_instances_dir()


@pytest.fixture
def settings(manager):
    def use(**answers):
        manager.basesettings = Settings(manager.basesettings, **answers)
        return manager.basesettings

    return use


def key(instances, uuid="n1"):
    return str(instances / uuid / "srv_aws.pem")


def test_cloud_node_defaults(manager, instances):
    path = manager.save_ssh_connection_file("n1", "ec2-3-9-1-2.compute.amazonaws.com")
    assert path == str(instances / "n1" / "ssh_connect.command")
    assert open(path, newline="").read() == (
        f'#!/bin/bash\nssh  -i "{key(instances)}" ubuntu@ec2-3-9-1-2.compute.amazonaws.com ')
    umask = os.umask(0)
    os.umask(umask)
    assert mode(path) == 0o666 & ~umask  # a plain new file, not executable
    assert tree(instances / "n1") == {"ssh_connect.command"}  # the key copy need not exist


@pytest.mark.parametrize("strict, proxy_enabled, proxy_text, expected_tail, calls", [
    (False, False, None, "", 0),
    (True, True, PROXY, PROXY, 1),
    (False, True, PROXY, PROXY, 1),
    (True, True, None, "", 1),
    (True, True, "", "", 1),
    (True, False, PROXY, "", 0),  # configured but not enabled: not even asked
])
def test_host_key_option_and_proxy(manager, instances, settings, strict, proxy_enabled, proxy_text,
                                   expected_tail, calls):
    s = settings(proxy_enabled=proxy_enabled, proxy_text=proxy_text)
    path = manager.save_ssh_connection_file("n1", "10.0.0.5", strict_host_checking=strict)
    option = "" if strict else "-oStrictHostKeyChecking=no"
    assert open(path).read() == f'#!/bin/bash\nssh {option} -i "{key(instances)}" ubuntu@10.0.0.5 {expected_tail}'
    assert s.proxy_calls == calls


def test_proxy_of_the_real_settings_file(isolated_env):
    conf_path = isolated_env / ".tarvena" / "core.conf"
    InstanceFilesManager()  # writes the user's settings file
    text = conf_path.read_text().replace("proxy_host =", "proxy_host = proxy.local", 1)
    conf_path.write_text(text.replace("proxy_port =", "proxy_port = 3128", 1))
    path = InstanceFilesManager().save_ssh_connection_file("n1", "node.example")
    assert open(path).read().endswith("ubuntu@node.example " + PROXY)


def test_windows_script_is_the_command_alone(manager, instances, windows):
    windows()
    path = manager.save_ssh_connection_file("n1", "node.example", False)
    assert path == str(instances / "n1" / "ssh_connect.cmd")
    assert open(path, newline="").read() == (
        f'ssh -oStrictHostKeyChecking=no -i "{key(instances)}" ubuntu@node.example ')


@pytest.mark.parametrize("engine, expected", [("docker", "docker"), ("podman", "podman"), (5, "5")])
def test_local_container_command(manager, instances, settings, engine, expected, monkeypatch):
    settings(proxy_enabled=True, proxy_text=PROXY, cnt_eng=engine)
    monkeypatch.setattr(manager, "_get_key_pair_pem_instance_full_path",
                        lambda uuid: pytest.fail("key pair path asked"))
    # dns is not used, so not checked either
    path = manager.save_ssh_connection_file("n1", "not a host;", is_local_container=True)
    assert open(path).read() == f"#!/bin/bash\n{expected} exec -it tarvena /bin/bash"
    assert manager.basesettings.proxy_calls == 0


def test_second_call_replaces_the_script(manager, instances):
    first = manager.save_ssh_connection_file("n1", "a.example")
    os.chmod(first, 0o444)
    second = manager.save_ssh_connection_file("n1", "b.example", False)
    assert first == second and open(second).read().endswith("ubuntu@b.example ")
    assert tree(instances / "n1") == {"ssh_connect.command"}


def test_link_at_the_script_path_is_replaced_not_followed(manager, instances, tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("untouched")
    (instances / "n1").mkdir()
    os.symlink(victim, instances / "n1" / "ssh_connect.command")
    path = manager.save_ssh_connection_file("n1", "a.example")
    assert victim.read_text() == "untouched"
    assert not os.path.islink(path) and open(path).read().startswith("#!/bin/bash\nssh ")


@pytest.mark.parametrize("dns", ["", "host;rm -rf ~", "a b", "$(id)", "`id`", "h\n", "ünï.example",
                                 'host"', "a|b", "a&b", "%PATH%", "user@host", "h>o"])
def test_host_with_other_characters_refused(manager, instances, dns):
    with pytest.raises(ValueError) as err:
        manager.save_ssh_connection_file("n1", dns)
    assert "dns" in str(err.value) and repr(dns) in str(err.value)
    assert tree(instances) == set()


@pytest.mark.parametrize("dns", ["ec2-1-2-3-4.compute-1.amazonaws.com", "10.0.0.5", "fe80::1", "HOST-1"])
def test_host_name_and_ip_characters_accepted(manager, dns):
    assert open(manager.save_ssh_connection_file("n1", dns)).read().endswith(f"ubuntu@{dns} ")


@pytest.mark.parametrize("value", [None, 1, b"h"])
def test_dns_not_text_refused_even_for_local_container(manager, instances, value):
    with pytest.raises(TypeError, match="Argument 'dns' has incorrect type"):
        manager.save_ssh_connection_file("n1", value, True, True)
    assert tree(instances) == set()


@pytest.fixture
def shell_home(tmp_path, monkeypatch):
    """A HOME whose path holds every character a shell treats specially in a word."""
    home = tmp_path / "h o'm\"e $HOME `id` $(id) \\ ; & | %x% !"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    return home


@pytest.mark.parametrize("strict, proxy_text, expected", [
    (True, None, []),
    (False, None, ["-oStrictHostKeyChecking=no"]),
    (True, PROXY, ["-o", "ProxyCommand=nc -X connect -x proxy.local:3128 %h %p"]),
])
def test_bash_reads_the_script_and_ssh_gets_the_path_as_one_word(shell_home, standins, strict, proxy_text,
                                                                  expected):
    standins.install("ssh")
    m = InstanceFilesManager()
    if proxy_text:
        m.basesettings = Settings(m.basesettings, proxy_enabled=True, proxy_text=proxy_text)
    script = m.save_ssh_connection_file("n1", "node.example", strict)
    subprocess.run(["bash", "-n", script], check=True)
    subprocess.run(["bash", script], check=True)
    key_path = str(shell_home / ".tarvena" / "instances" / "n1" / "srv_aws.pem")
    option = [] if strict else expected
    tail = expected if strict else []
    assert standins.calls() == [("ssh", option + ["-i", key_path, "ubuntu@node.example"] + tail)]


def test_bash_runs_the_local_container_script(manager, standins):
    standins.install("docker")
    script = manager.save_ssh_connection_file("n1", "", is_local_container=True)
    subprocess.run(["bash", "-n", script], check=True)
    subprocess.run(["bash", script], check=True)
    assert standins.calls() == [("docker", ["exec", "-it", "tarvena", "/bin/bash"])]


def test_windows_script_doubles_percent_signs_in_the_path(shell_home, windows):
    m = InstanceFilesManager()
    windows()
    text = open(m.save_ssh_connection_file("n1", "node.example")).read()
    key_path = str(shell_home / ".tarvena" / "instances" / "n1" / "srv_aws.pem")
    assert text == 'ssh  -i "' + key_path.replace("%", "%%") + '" ubuntu@node.example '
    assert "%%x%%" in text


def test_ssh_address_paths_name_files_that_are_not_made(manager, instances):
    assert manager._get_ssh_address_full_path_on_windows("n1") == str(instances / "n1" / "ssh_address.cmd")
    assert manager._get_ssh_address_full_path_on_non_windows("n1") == str(instances / "n1" / "ssh_address.sh")
    assert tree(instances) == {"n1"}
