"""The RPC daemon and the web server on the image, started at boot by their
service scripts under halvo: mirrad's objects, its plug-ins' included,
answer over the bus's Unix socket (no IPv4 needed), a failed login is
refused, and the web server is one of the services. From the host, through
QEMU's forwarded ports, the image serves its web interface as an appliance
does."""
import hashlib
import io
import json
import os
import re
import shutil
import socket
import subprocess
import tarfile
import tempfile

import pytest

from qemu import artefact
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
        # Its script runs later in the boot than mirrad's.
        wait_for(q, "qobi call service list | grep -c '\"hastrel\"'", "1")
        services = flat(q, "qobi call service list")
        assert '"hastrel"' in services, services
        # It listens on TCP: it runs once the kernel has TCP.
        if value(q, "[ -e /proc/net/tcp ] && echo yes") == "yes":
            assert wait_for(q, "pidof hastrel | wc -w", "1") == "1"
    assert "Oops" not in q.output()


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def curl(url, *args):
    """(status, lower-case headers, body) of one request from the host."""
    r = subprocess.run(["curl", "-s", "-S", "-i", "--max-time", "90", *args, url], capture_output=True,
                       timeout=120)
    assert r.returncode == 0, (url, r.stderr)
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers[k.strip().lower()] = v.strip()
    return int(lines[0].split()[1]), headers, body


def rpc(base, sid, obj, method, args):
    """The result (or error) of one JSON-RPC call through the bus bridge."""
    body = json.dumps({"jsonrpc": "2.0", "id": 7, "method": "call", "params": [sid, obj, method, args]})
    status, headers, reply = curl(base + "/qobi/%s.%s" % (obj, method), "-H", "Content-Type: application/json",
                                  "--data-binary", body)
    assert status == 200 and headers.get("content-type", "").startswith("application/json"), (status, reply)
    reply = json.loads(reply)
    assert reply["jsonrpc"] == "2.0" and reply["id"] == 7, reply
    return reply["result"] if "result" in reply else reply["error"]


def test_web_interface_from_the_host(qemu_factory):
    """hastrel takes its listeners from its configuration (HTTP on every IPv4
    address, HTTPS with a key pair it makes at its first start, the IPv6
    ones skipped on a kernel without IPv6), and the host reaches the
    interface through QEMU's forwarded ports: the start page, a static
    file, logins through the bus bridge (the empty password of the first
    boot, then the one set through the bridge with the session), calls with
    the session, the upload and command gateways, a missing file, and paths
    that try to leave /www."""
    http_port, https_port = free_tcp_port(), free_tcp_port()
    q = qemu_factory(image(), append="console=ttyAMA0", smp=2, mem="512M", timeout=240,
                     netdev=["-netdev", "user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:%d-:80,"
                             "hostfwd=tcp:127.0.0.1:%d-:443" % (http_port, https_port)],
                     extra=["-device", "virtio-net-device,netdev=n0"])
    login(q)
    if value(q, "[ -x /usr/sbin/hastrel ] && [ -x /sbin/mirrad ] && echo yes") != "yes":
        pytest.skip("the image has no web server")
    # Listening on ports 80 and 443 (0x50, 0x1BB) of every IPv4 address.
    listening = "grep -c -e ' 00000000:0050 00000000:0000 0A' -e ' 00000000:01BB 00000000:0000 0A' /proc/net/tcp"
    assert wait_for(q, listening, "2") == "2", value(q, "cat /proc/net/tcp; qobi call service list | tr '[]' '()'")
    # The key made at the first start is the server's alone.
    assert value(q, "stat -c %a /etc/hastrel.key") == "600"
    # Its IPv6 addresses are skipped on this kernel, which has no IPv6: the
    # same configuration by hand, on other ports.
    out = value(q, "timeout 3 /usr/sbin/hastrel -s /nonexistent -p '[::]:8081' -p 0.0.0.0:8081 2>&1 | tr '[]' '()'")
    assert "Not listening on (::):8081: the kernel has no IPv6" in out and "Listening on 0.0.0.0:8081" in out, out
    # lan on the card, in QEMU's network, once the boot has started the
    # network daemon.
    assert wait_for(q, "qobi list | grep -c -x network", "1") == "1", value(q, "qobi list | tr '\\n' ' '")
    value(q, "vek set network.lan.device=eth0; vek set network.lan.ipaddr=10.0.2.15; vek commit network; "
             "qobi call network reload")
    assert wait_for(q, "ip -4 addr show dev eth0 | grep -c 'inet 10.0.2.15/24'", "1") == "1", value(q, "ip addr")
    base = "http://127.0.0.1:%d" % http_port

    status, headers, body = curl(base + "/")
    assert status == 200 and headers["content-type"].startswith("text/html"), (status, headers)
    assert b'http-equiv="refresh" content="0; URL=cgi-bin/velmor/"' in body, body
    with open(artefact("image", "root", "www", "velmor-static", "resources", "velmor.js"), "rb") as f:
        shipped = f.read()
    status, headers, body = curl(base + "/velmor-static/resources/velmor.js")
    assert status == 200 and body == shipped, (status, headers, len(body), len(shipped))
    assert headers["content-type"].startswith("application/javascript"), headers
    # The same over HTTPS, with the generated certificate.
    status, _, body = curl("https://127.0.0.1:%d/velmor-static/resources/velmor.js" % https_port, "-k")
    assert status == 200 and body == shipped, status
    # The dispatcher asks for a login.
    status, headers, body = curl(base + "/cgi-bin/velmor/")
    assert status == 403 and headers.get("x-velmor-login-required") == "yes", (status, headers, body[:300])
    assert b'name="velmor_password"' in body, body

    # First boot: root has no password, and only the empty one logs in.
    assert rpc(base, ANON, "session", "login", {"username": "root", "password": "wrong"}) == [6]
    res = rpc(base, ANON, "session", "login", {"username": "root", "password": ""})
    assert res[0] == 0, res
    sid = res[1]["qobi_rpc_session"]
    assert re.fullmatch(r"[0-9a-f]{32}", sid) and sid != ANON, sid
    assert res[1]["data"] == {"username": "root"} and res[1]["timeout"] > 0, res
    # What the login may, the anonymous session may not.
    assert rpc(base, ANON, "velmor", "getVersion", {}) == {"code": -32002, "message": "Access denied"}
    version = rpc(base, sid, "velmor", "getVersion", {})
    assert version[0] == 0 and "revision" in version[1], version
    # A password set through the bridge with the session: the empty one no
    # longer logs in, a wrong one is refused, the new one logs in.
    assert rpc(base, sid, "velmor", "setPassword", {"username": "root", "password": "s3cret pass"}) == \
        [0, {"result": True}]
    assert rpc(base, ANON, "session", "login", {"username": "root", "password": ""}) == [6]
    assert rpc(base, ANON, "session", "login", {"username": "root", "password": "s3cret"}) == [6]
    res = rpc(base, ANON, "session", "login", {"username": "root", "password": "s3cret pass"})
    assert res[0] == 0, res
    sid = res[1]["qobi_rpc_session"]
    assert rpc(base, sid, "session", "access", {"scope": "qobi", "object": "vek", "function": "set"}) == \
        [0, {"access": True}]
    system = rpc(base, sid, "vek", "get", {"config": "system", "type": "system"})
    assert system[0] == 0 and '"hostname": "Quenday"' in json.dumps(system[1]), system
    # The native plug-in's devices, eth0 with its address among them.
    devices = rpc(base, sid, "velmor-rpc", "getNetworkDevices", {})
    assert devices[0] == 0 and devices[1]["eth0"]["up"] is True, devices
    addrs = [(a["address"], a["netmask"], a.get("broadcast")) for a in devices[1]["eth0"]["ipaddrs"]]
    assert addrs in ([("10.0.2.15", 24, None)], [("10.0.2.15", 24, "10.0.2.255")]), devices[1]["eth0"]

    # The gateways, with the session: an upload with its mode, a command's
    # output; without a session they refuse.
    data = os.urandom(3000)
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        form = ["-F", "filename=/etc/velmor-uploads/note.bin", "-F", "filemode=0640",
                "-F", "filedata=@%s;filename=note.bin" % f.name]
        status, _, body = curl(base + "/cgi-bin/cgi-upload", "-F", "sessionid=" + ANON, *form)
        assert status == 403, (status, body)
        status, _, body = curl(base + "/cgi-bin/cgi-upload", "-F", "sessionid=" + sid, *form)
    assert status == 200 and json.loads(body) == {"size": 3000, "checksum": hashlib.md5(data).hexdigest()}, body
    assert value(q, "stat -c '%a %s' /etc/velmor-uploads/note.bin") == "640 3000"
    status, _, body = curl(base + "/cgi-bin/cgi-exec", "--data-urlencode", "sessionid=" + sid,
                           "--data-urlencode", "command=/bin/dmesg -r")
    assert status == 200 and b"Kavro" in body, (status, body[:300])

    # The backup download: refused without a session (the archive tool does
    # not run), the configuration archive with one, named after the host.
    for fields in ([], ["--data-urlencode", "sessionid=" + ANON]):
        status, _, body = curl(base + "/cgi-bin/cgi-backup", "-X", "POST", *fields)
        assert status in (400, 403) and not body.startswith(b"\x1f\x8b"), (fields, status, body[:100])
    status, headers, body = curl(base + "/cgi-bin/cgi-backup", "--data-urlencode", "sessionid=" + sid)
    assert status == 200 and headers.get("content-type") == "application/x-targz", (status, headers, body[:200])
    host = re.escape(value(q, "cat /proc/sys/kernel/hostname"))
    assert re.fullmatch(r'attachment; filename="backup-%s-\d{4}-\d\d-\d\d\.tar\.gz"' % host,
                        headers.get("content-disposition", "")), headers
    with tarfile.open(fileobj=io.BytesIO(body), mode="r:gz") as tar:
        names = tar.getnames()
        for name in ("etc/config/network", "etc/config/system", "etc/passwd", "etc/velmor-uploads/note.bin"):
            assert name in names, names
        assert b"option device 'eth0'" in tar.extractfile("etc/config/network").read()
        assert tar.extractfile("etc/velmor-uploads/note.bin").read() == data

    # A missing file, and paths out of /www: by "..", encoded, and by a link.
    status, _, body = curl(base + "/no-such-file.html")
    assert status == 404, status
    value(q, "ln -s /etc /www/etc-link")
    for path in ("/../etc/shadow", "/%2e%2e/etc/shadow", "/velmor-static/%2e%2e/%2e%2e/etc/shadow",
                 "/etc-link/shadow", "/etc-link/config/mirrad"):
        status, _, body = curl(base + path, "--path-as-is")
        assert status in (400, 403, 404), (path, status)
        assert b"root:" not in body and b"login" not in body, (path, body)
    # The server is still there.
    assert curl(base + "/")[0] == 200
    assert "Oops" not in q.output()


BROWSER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "browser")


def browser_missing():
    """Why the browser test cannot run here, or None."""
    if not shutil.which("node"):
        return "no node"
    if not (shutil.which("chromium") or shutil.which("chromium-browser")):
        return "no chromium"
    if not os.path.isdir(os.path.join(BROWSER, "node_modules", "playwright-core")):
        return "no playwright-core (make deps)"
    return None


def test_web_interface_in_the_browser(qemu_factory):
    """The browser client against the image over QEMU's restricted network:
    lan moved onto the card through the console (the bridge it is generated
    on cannot be made), a password set through the bus bridge, then
    chromium logs in, finds the image's own host name, kernel and uptime on
    the overview and lan's address on the interfaces page, changes the
    host name, which reaches the image's configuration, sees an invalid
    address marked and its save refused, and applies a wider netmask for
    lan with rollback: confirmed, it is the card's and the interface stays
    reachable."""
    why = browser_missing()
    if why:
        pytest.skip(why)
    http_port = free_tcp_port()
    q = qemu_factory(image(), append="console=ttyAMA0", smp=2, mem="512M", timeout=600,
                     netdev=["-netdev", "user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:%d-:80" % http_port],
                     extra=["-device", "virtio-net-device,netdev=n0"])
    login(q)
    if value(q, "[ -x /usr/sbin/hastrel ] && [ -x /sbin/mirrad ] && echo yes") != "yes":
        pytest.skip("the image has no web server")
    assert wait_for(q, "grep -c ' 00000000:0050 00000000:0000 0A' /proc/net/tcp", "1") == "1"
    assert wait_for(q, "qobi list | grep -c -x network", "1") == "1", value(q, "qobi list | tr '\\n' ' '")
    value(q, "vek set network.lan.device=eth0; vek set network.lan.ipaddr=10.0.2.15; vek commit network; "
             "qobi call network reload")
    assert wait_for(q, "ip -4 addr show dev eth0 | grep -c 'inet 10.0.2.15/24'", "1") == "1", value(q, "ip addr")
    base = "http://127.0.0.1:%d" % http_port
    res = rpc(base, ANON, "session", "login", {"username": "root", "password": ""})
    assert res[0] == 0, res
    password = "browser pass"
    assert rpc(base, res[1]["qobi_rpc_session"], "velmor", "setPassword",
               {"username": "root", "password": password}) == [0, {"result": True}]
    env = dict(os.environ, VELMOR_URL=base, VELMOR_USER="root", VELMOR_PASSWORD=password,
               VELMOR_EXPECT_HOSTNAME=value(q, "uname -n"), VELMOR_EXPECT_KERNEL=value(q, "uname -r"),
               VELMOR_EXPECT_LAN_ADDR="10.0.2.15", VELMOR_NEW_HOSTNAME="browser-7",
               VELMOR_NEW_NETMASK="255.255.0.0",
               VELMOR_ARTEFACTS=artefact("browser-artefacts"))
    # What the client's connectivity question rests on, for the report.
    peer = value(q, "REMOTE_ADDR=10.0.2.2 SERVER_ADDR=10.0.2.15 /usr/libexec/velmor-peeraddr 2>&1 | tr -d '\\n' | "
                    "tr '[]' '()'")
    r = subprocess.run(["node", "--test", "--test-concurrency=1", os.path.join(BROWSER, "image.test.js")],
                       cwd=BROWSER, env=env, capture_output=True, text=True, timeout=1200)
    os.makedirs(env["VELMOR_ARTEFACTS"], exist_ok=True)
    with open(os.path.join(env["VELMOR_ARTEFACTS"], "image.tap"), "w") as f:
        f.write("# the way in: %s\n" % peer + r.stdout + r.stderr)
    # The failures' own reports first: the whole listing is long.
    failures = "".join(r.stdout[i:i + 2500] for i in [m.start() for m in re.finditer(r"^not ok", r.stdout, re.M)])
    assert r.returncode == 0 and "# fail 0" in r.stdout, \
        (failures + r.stdout[-2000:] + r.stderr[-2000:], value(q, "vek changes; qobi call service list | tr '[]' '()'; "
                                                       "ps w | grep -e mirrad -e hastrel -e halvo | grep -v grep"))
    assert "# skipped 0" in r.stdout, r.stdout[-3000:]
    assert value(q, "vek get system.@system[0].hostname") == "browser-7"
    assert value(q, "vek get network.lan.netmask") == "255.255.0.0"
    assert wait_for(q, "ip -4 addr show dev eth0 | grep -c 'inet 10.0.2.15/16'", "1") == "1", value(q, "ip addr")
    assert "Oops" not in q.output()
