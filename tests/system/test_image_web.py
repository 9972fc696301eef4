"""The RPC daemon and the web server on the image, started at boot by their
service scripts under halvo: mirrad's objects, its plug-ins' included,
answer over the bus's Unix socket (no IPv4 needed), a failed login is
refused, and the web server is one of the services; it runs once the
kernel has TCP."""
import pytest

from test_image_boot import image, login, value
from test_image_services import wait_for

ANON = "0" * 32


def flat(q, command):
    """A command's output on one line, brackets as parentheses (the console
    framing takes no "]")."""
    return value(q, command + " | tr -d '\\n\\t' | tr '[]' '()'")


def test_web_daemons_on_the_image(qemu_factory):
    q = qemu_factory(image(), append="console=ttyAMA0", smp=2, mem="512M", timeout=180)
    login(q)
    if value(q, "[ -x /etc/init.d/mirrad ] && [ -x /sbin/mirrad ] && echo yes") != "yes":
        pytest.skip("the image has no mirrad")
    objects = wait_for(q, "qobi list | grep -c -x -e session -e file -e vek -e velmor -e velmor-rpc "
                          "-e network.rrdns", "6")
    assert objects == "6", flat(q, "qobi list")
    # One daemon (a restart may overlap for a moment under load).
    assert wait_for(q, "pidof mirrad | wc -w", "1", tries=30) == "1", value(q, "ps w | grep [m]irrad")
    access = flat(q, "qobi call session access '{\"qobi_rpc_session\": \"%s\", \"object\": \"session\", "
                     "\"function\": \"login\"}'" % ANON)
    assert access.replace(" ", "") == '{"access":true}', access
    # A wrong password is refused with "Permission denied".
    refused = value(q, "qobi call session login '{\"username\": \"root\", \"password\": \"wrong\"}' "
                       ">/dev/null 2>&1; echo $?")
    assert refused == "6"
    # A script plug-in and a native one, run inside the daemon.
    version = flat(q, "qobi call velmor getVersion")
    assert '"revision"' in version and '"branch"' in version, version
    empty = flat(q, "{ qobi call network.rrdns lookup '{\"addrs\": [], \"timeout\": 100}'; echo rc=$?; }")
    assert "".join(empty.split()) == "{}rc=0", empty
    services = flat(q, "qobi call service list")
    assert '"mirrad": {"instances": {"instance1": {"running": true' in services, services
    if value(q, "[ -x /etc/init.d/hastrel ] && echo yes") == "yes":
        assert '"hastrel"' in services, services
        # It listens on TCP: it runs once the kernel has TCP.
        if value(q, "[ -e /proc/net/tcp ] && echo yes") == "yes":
            assert wait_for(q, "pidof hastrel | wc -w", "1") == "1"
    assert "Oops" not in q.output()
