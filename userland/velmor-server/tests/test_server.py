"""The web interface behind the real hastrel, mirrad and bus daemon on a free
127.0.0.1 port, driven by http.client and curl: the host run the browser
client is tested against (tests/web/run_host.py starts the same)."""
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import velmor_host  # noqa: E402

PROGS = velmor_host.Programs()
pytestmark = pytest.mark.skipif(bool(PROGS.missing()), reason="programs not built: %s" % PROGS.missing())


@pytest.fixture(scope="module")
def host():
    with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as www:
        os.makedirs(os.path.join(www, "velmor-static/resources"))
        with open(os.path.join(www, "velmor-static/resources/velmor.js"), "w") as f:
            f.write("/* client */\n")
        velmor_host.stage(root, PROGS, password="pw", www=www)
        h = velmor_host.Host(root, PROGS).start(https="127.0.0.1:0")
        yield h
        h.stop()


def request(host, method, path, body=None, headers=None, conn=None):
    c = conn or http.client.HTTPConnection("127.0.0.1", host.port, timeout=30)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    if not conn:
        c.close()
    return r, data


def curl(host, *args):
    r = subprocess.run(["curl", "-s", "-i", *args], capture_output=True, timeout=30)
    head, _, body = r.stdout.decode().partition("\r\n\r\n")
    return head, body


def test_static_and_index(host):
    r, body = request(host, "GET", "/velmor-static/resources/velmor.js")
    assert r.status == 200 and body == b"/* client */\n"
    r, body = request(host, "GET", "/")
    assert r.status == 200 and b"cgi-bin/velmor/" in body


def test_login_round_trip_with_curl(host):
    url = "http://127.0.0.1:%d/cgi-bin/velmor/" % host.port
    head, body = curl(host, url)
    assert head.startswith("HTTP/1.1 403") and re.search(r"(?im)^x-velmor-login-required: yes\r?$", head)
    with tempfile.NamedTemporaryFile() as jar:
        head, _ = curl(host, "-c", jar.name, "--data-urlencode", "velmor_username=root",
                       "--data-urlencode", "velmor_password=wrong", url)
        assert head.startswith("HTTP/1.1 403")
        head, _ = curl(host, "-c", jar.name, "-d", "velmor_username=root&velmor_password=pw", url)
        assert head.startswith("HTTP/1.1 302")
        assert re.search(r"(?im)^set-cookie: sysauth_http=[0-9a-f]{32}; path=/cgi-bin/velmor; SameSite=strict; "
                         r"HttpOnly\r?$", head)
        assert re.search(r"(?im)^location: /cgi-bin/velmor/admin/status/overview\r?$", head)
        head, body = curl(host, "-b", jar.name, "-L", url)
        final = (head + "\r\n\r\n" + body).split("HTTP/1.1 ")[-1]
        assert final.startswith("200") and "L = new Velmor(" in final
        # The cookie's session on the bridge: the all-zero id is the login.
        head, body = curl(host, "-b", jar.name, "-H", "Content-Type: application/json", "-d",
                          json.dumps({"jsonrpc": "2.0", "id": 7, "method": "call",
                                      "params": ["0" * 32, "session", "access",
                                                 {"scope": "qobi", "object": "velmor", "function": "setPassword"}]}),
                          url + "admin/qobi/session.access")
        assert json.loads(body) == {"jsonrpc": "2.0", "id": 7, "result": [0, {"access": True}]}


def test_both_bridges_keep_alive(host):
    c = http.client.HTTPConnection("127.0.0.1", host.port, timeout=30)
    probe = json.dumps({"jsonrpc": "2.0", "id": "init", "method": "list"})
    for path in ("/qobi/", "/cgi-bin/velmor/admin/qobi/x", "/qobi/", "/cgi-bin/velmor/admin/qobi/y"):
        r, body = request(host, "POST", path, probe, {"Content-Type": "application/json"}, conn=c)
        assert r.status == 200, (path, body)
        assert "session" in json.loads(body)["result"]
    # Neither bridge takes a text post.
    for path in ("/qobi/", "/cgi-bin/velmor/admin/qobi/x"):
        r, _ = request(host, "POST", path, probe, {"Content-Type": "text/plain"}, conn=c)
        assert r.status == 415
    c.close()


def test_dispatcher_errors_through_the_server(host):
    r, body = request(host, "GET", "/cgi-bin/velmor/nothing/here")
    assert r.status == 404 and b"No page is registered at '/nothing/here'." in body
    r, body = request(host, "GET", "/cgi-bin/velmor/admin/vek/revert")
    assert r.status in (403, 405)


def test_login_over_https(host):
    """Over hastrel's TLS listener the dispatcher hands out the secure
    cookie, and the session it names works on the bridge there."""
    import ssl
    ctx = ssl.create_default_context(cafile=os.path.join(host.root, "etc/hastrel.crt"))
    ctx.check_hostname = False
    c = http.client.HTTPSConnection("127.0.0.1", host.tls_port, timeout=30, context=ctx)
    r, body = request(host, "POST", "/cgi-bin/velmor/admin", "velmor_username=root&velmor_password=pw",
                      {"Content-Type": "application/x-www-form-urlencoded"}, conn=c)
    assert r.status == 302, body
    m = re.match(r"^sysauth_https=([0-9a-f]{32}); path=/cgi-bin/velmor; SameSite=strict; HttpOnly; secure$",
                 r.getheader("Set-Cookie"))
    assert m, r.getheader("Set-Cookie")
    call = {"jsonrpc": "2.0", "id": 1, "method": "call",
            "params": [m.group(1), "session", "access", {"scope": "qobi", "object": "vek", "function": "get"}]}
    r, body = request(host, "POST", "/qobi/session.access", json.dumps(call), {"Content-Type": "application/json"},
                      conn=c)
    assert r.status == 200 and json.loads(body)["result"] == [0, {"access": True}], body
    c.close()

