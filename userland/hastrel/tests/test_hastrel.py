"""hastrel run in a temporary root on a free 127.0.0.1 port, with a bus daemon and mirrad from
this tree, driven by http.client, raw sockets and curl."""
import ctypes
import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.parse

import pytest

HASTREL = os.environ.get("HASTREL")
QOBID = os.environ.get("QOBID")
QOBI = os.environ.get("QOBI")
MIRRAD = os.environ.get("MIRRAD")
MIRRAD_FILES = os.environ.get("MIRRAD_FILES")
CGI_IO = os.environ.get("CGI_IO")
QUORM = os.environ.get("QUORM")
QUENDAY_BUILD = os.environ.get("QUENDAY_BUILD")
QUORM_MODDIR = os.environ.get("QUORM_MODDIR")

pytestmark = pytest.mark.skipif(not (HASTREL and QOBID), reason="built programs not given")
needs_mirrad = pytest.mark.skipif(not (MIRRAD and MIRRAD_FILES), reason="mirrad not built")

ANON = "0" * 32

_libcrypt = ctypes.CDLL("libcrypt.so.1")
_libcrypt.crypt.restype = ctypes.c_char_p
_libcrypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
ROOT_HASH = _libcrypt.crypt(b"secret", b"$6$saltsalt$").decode()

HASTREL_CONFIG = """
config hastrel 'main'
	list listen_http '127.0.0.1:1'
	option home '/www'
	option cgi_prefix '/cgi-bin'
	option qobi_prefix '/qobi'
	option max_requests '3'
	option script_timeout '2'
	option network_timeout '2'
	option http_keepalive '5'
"""

MIRRAD_CONFIG = """
config login
	option username 'root'
	option password '$p$root'
	list read '*'
	list write '*'

config login
	option username 'guest'
	option password ''
	list read 'unauthenticated'
"""

ACL = {
    "test-session": {"read": {"qobi": {"session": ["get", "set", "list"]}}},
    "test-vek": {
        "read": {"qobi": {"vek": ["*"]}, "vek": ["network"]},
        "write": {"vek": ["network"]},
    },
    "test-io": {
        "read": {"cgi-io": ["download", "exec", "backup"], "qobi": {"file": ["*"]},
                 "file": {"/srv/files/*": ["read", "list", "stat"], "/srv/files": ["list"],
                          "/bin/printf *": ["exec"]}},
        "write": {"cgi-io": ["upload"], "file": {"/srv/uploads/*": ["write"]}},
    },
}

SCRIPTS = {
    "env": "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nenv\n",
    "echo": "#!/bin/sh\nprintf 'Status: 201 Made\\r\\nContent-Type: application/octet-stream\\r\\n"
            "X-Script: yes\\r\\n\\r\\n'\ncat\n",
    "nohead": "#!/bin/sh\necho just a body\n",
    "slow": "#!/bin/sh\necho $$ > \"$QUENDAY_ROOT/slow.pid\"\nexec sleep 30\n",
    "big": "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\n"
           "i=0; while [ $i -lt 2000 ]; do echo line-$i-0123456789abcdef; i=$((i+1)); done\n",
}


class Server:
    def __init__(self, root):
        self.root = root
        self.sock = os.path.join(root, "var/run/qobi/qobi.sock")
        self.log = os.path.join(root, "hastrel.log")
        self.procs = []
        self.port = None

    def start_hastrel(self, program=None):
        log = open(self.log, "a")
        p = subprocess.Popen([program or HASTREL, "-s", self.sock, "-R", self.root, "-p", "127.0.0.1:0"],
                             stdout=log, stderr=log)
        log.close()
        self.hastrel = p
        self.procs.append(p)
        for _ in range(1000):
            with open(self.log) as f:
                m = re.search(r"Listening on 127\.0\.0\.1:(\d+)", f.read())
            if m:
                self.port = int(m.group(1))
                return
            assert p.poll() is None, open(self.log).read()
            time.sleep(0.01)
        raise AssertionError("hastrel did not listen")

    def conn(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)

    def get(self, path, method="GET", body=None, headers=None):
        c = self.conn()
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        c.close()
        return r, data

    def raw(self, data, wait=10):
        """Sends raw bytes and reads until the server closes."""
        s = socket.create_connection(("127.0.0.1", self.port), timeout=wait)
        s.sendall(data)
        out = b""
        while True:
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            out += chunk
        s.close()
        return out

    def curl(self, path, *args):
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--path-as-is",
                            *args, f"http://127.0.0.1:{self.port}{path}"],
                           capture_output=True, text=True, timeout=20)
        return int(r.stdout)

    def rpc(self, payload, raw=False):
        body = payload if raw else json.dumps(payload)
        r, data = self.get("/qobi/test", "POST", body, {"Content-Type": "application/json"})
        assert r.status == 200, (r.status, data)
        return json.loads(data)

    def alive(self):
        return self.hastrel.poll() is None and self.get("/index.html")[0].status == 200


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


@pytest.fixture
def srv():
    with tempfile.TemporaryDirectory() as root:
        www = os.path.join(root, "www")
        write(os.path.join(root, "etc/config/hastrel"), HASTREL_CONFIG)
        write(os.path.join(www, "index.html"), "<h1>home</h1>\n")
        write(os.path.join(www, "app.js"), "var x = 1;\n" * 500)
        write(os.path.join(www, "style.css"), "body{}\n")
        write(os.path.join(www, "sub/index.html"), "sub index\n")
        write(os.path.join(www, "noindex/file.txt"), "text\n")
        write(os.path.join(root, "secret"), "top secret\n")
        os.symlink(os.path.join(root, "secret"), os.path.join(www, "leak"))
        os.symlink(root, os.path.join(www, "rootdir"))
        for name, text in SCRIPTS.items():
            write(os.path.join(www, "cgi-bin", name), text, 0o755)
        os.makedirs(os.path.join(root, "var/run/qobi"))
        if CGI_IO:
            for gw in ("cgi-upload", "cgi-download", "cgi-exec", "cgi-backup"):
                os.symlink(CGI_IO, os.path.join(www, "cgi-bin", gw))
            write(os.path.join(root, "srv/files/ok.txt"), "fine\n")
            os.makedirs(os.path.join(root, "srv/uploads"))
            os.symlink(os.path.join(root, "secret"), os.path.join(root, "srv/files/link"))
            os.symlink(os.path.join(root, "secret"), os.path.join(root, "srv/uploads/link"))
            os.symlink("/etc/passwd", os.path.join(root, "srv/files/outside"))
            os.makedirs(os.path.join(root, "bin"))
            os.symlink("/usr/bin/printf", os.path.join(root, "bin/printf"))
        s = Server(root)
        if MIRRAD and MIRRAD_FILES:
            write(os.path.join(root, "etc/config/mirrad"), MIRRAD_CONFIG)
            write(os.path.join(root, "etc/shadow"), f"root:{ROOT_HASH}:19000:0:99999:7:::\n")
            write(os.path.join(root, "usr/share/mirrad/acl.d/test.json"), json.dumps(ACL))
            with open(os.path.join(MIRRAD_FILES, "unauthenticated.json")) as f:
                write(os.path.join(root, "usr/share/mirrad/acl.d/unauthenticated.json"), f.read())
            os.makedirs(os.path.join(root, "dev"))
            os.symlink("/dev/urandom", os.path.join(root, "dev/urandom"))
        os.makedirs(os.path.join(root, "acl"))
        s.procs.append(subprocess.Popen([QOBID, "-s", s.sock, "-A", os.path.join(root, "acl")]))
        for _ in range(1000):
            if os.path.exists(s.sock):
                break
            time.sleep(0.01)
        if MIRRAD and MIRRAD_FILES:
            s.procs.append(subprocess.Popen([MIRRAD, "-s", s.sock, "-R", root],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        s.start_hastrel()
        if MIRRAD and MIRRAD_FILES:
            for _ in range(1000):
                if "session" in s.rpc({"jsonrpc": "2.0", "id": 1, "method": "list"})["result"]:
                    break
                time.sleep(0.01)
        yield s
        for p in reversed(s.procs):
            if p.poll() is None:
                p.kill()
            p.wait()


def test_static_files(srv):
    r, body = srv.get("/")
    assert r.status == 200 and body == b"<h1>home</h1>\n"
    assert r.getheader("Content-Type") == "text/html"
    r, body = srv.get("/app.js")
    assert r.status == 200 and len(body) == 5500
    assert r.getheader("Content-Type") == "application/javascript"
    assert r.getheader("Content-Length") == "5500"
    r, body = srv.get("/sub")
    assert r.status == 301 and r.getheader("Location") == "/sub/"
    r, body = srv.get("/sub/")
    assert r.status == 200 and body == b"sub index\n"
    r, body = srv.get("/noindex/")  # no listings
    assert r.status == 403 and b"file.txt" not in body
    assert srv.get("/missing.html")[0].status == 404
    assert srv.get("/index.html", "POST", "x")[0].status == 405


def test_head_and_conditional(srv):
    r, body = srv.get("/style.css", "HEAD")
    assert r.status == 200 and body == b"" and r.getheader("Content-Length") == "7"
    etag, modified = r.getheader("ETag"), r.getheader("Last-Modified")
    assert etag and modified
    cases = [
        ({"If-None-Match": etag}, 304),
        ({"If-None-Match": '"other"'}, 200),
        ({"If-None-Match": "*"}, 304),
        ({"If-Modified-Since": modified}, 304),
        ({"If-Modified-Since": "Thu, 01 Jan 1970 00:00:00 GMT"}, 200),
        ({"If-Modified-Since": "not a date"}, 200),
        ({"If-None-Match": '"other"', "If-Modified-Since": modified}, 200),
    ]
    for headers, want in cases:
        r, body = srv.get("/style.css", headers=headers)
        assert r.status == want, headers
        assert (body == b"") == (want == 304)


def test_traversal_refused(srv):
    cases = [
        ("/../secret", 403),
        ("/sub/../../secret", 403),
        ("/%2e%2e/secret", 403),
        ("/%2E%2E%2Fsecret", 403),
        ("/sub/..%2f..%2fsecret", 403),
        ("//..//secret", 403),
        ("/leak", 403),            # a link out of the document root
        ("/rootdir/secret", 403),
        ("/index.html%00.txt", 400),
        ("/%zz", 400),
        ("/cgi-bin/../secret", 403),
        ("/cgi-bin/%2e%2e/%2e%2e/secret", 403),
    ]
    for path, want in cases:
        assert srv.curl(path) == want, path
    assert srv.curl("//index.html") == 200
    assert srv.alive()


def test_configured_listeners_before_any_address():
    """At boot the server starts before the network has given any interface
    an address: the configured wildcard listeners still open. In a network
    name space of its own, where not even lo is up, with no bus."""
    if not shutil.which("unshare") or subprocess.run(["unshare", "-rn", "true"],
                                                      capture_output=True).returncode:
        pytest.skip("no network name spaces")
    with tempfile.TemporaryDirectory() as root:
        write(os.path.join(root, "www/index.html"), "home\n")
        write(os.path.join(root, "etc/config/hastrel"),
              "config hastrel 'main'\n\tlist listen_http '0.0.0.0:8080'\n\tlist listen_http '[::]:8080'\n"
              "\tlist listen_https '0.0.0.0:8443'\n\toption home '/www'\n")
        # The listeners are opened, reported, and the server serves until
        # the time-out ends it.
        r = subprocess.run(["unshare", "-rn", "timeout", "-s", "TERM", "3", HASTREL, "-R", root,
                            "-s", os.path.join(root, "no-bus")], capture_output=True, text=True, timeout=60)
        out = r.stdout + r.stderr
        assert "Listening on 0.0.0.0:8080" in out and "Listening on [::]:8080" in out, out
        if "No HTTPS" not in out:
            assert "Listening with TLS on 0.0.0.0:8443" in out, out
        assert "Failed to listen" not in out and "No address to listen on" not in out, out


def test_keep_alive_and_pipelining(srv):
    c = srv.conn()
    for path in ("/", "/style.css", "/app.js"):
        c.request("GET", path)
        r = c.getresponse()
        r.read()
        assert r.status == 200 and not r.will_close
    sock = c.sock
    c.request("GET", "/")
    c.getresponse().read()
    assert c.sock is sock  # the same connection throughout
    c.close()

    reqs = (b"GET /style.css HTTP/1.1\r\nHost: t\r\n\r\n"
            b"POST /cgi-bin/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
            b"HEAD /index.html HTTP/1.1\r\nHost: t\r\n\r\n"
            b"GET /sub/ HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
    out = srv.raw(reqs)
    statuses = re.findall(rb"HTTP/1.1 (\d+)", out)
    assert statuses == [b"200", b"201", b"200", b"200"], out
    assert b"body{}\n" in out and b"hello" in out and out.endswith(b"sub index\n")


def test_small_answers_do_not_wait_on_keep_alive(srv):
    """An answer leaves as one piece as soon as it is written: the next
    request on a kept-alive connection does not wait for the client's
    delayed acknowledgement (some 40 ms each time when the head and the body
    go out as two small segments)."""
    c = srv.conn()
    times = []
    for path in ["/style.css", "/missing"] * 8:
        t = time.monotonic()
        c.request("GET", path)
        r = c.getresponse()
        r.read()
        times.append(time.monotonic() - t)
        assert r.status in (200, 404)
    c.close()
    times.sort()
    assert times[len(times) // 2] < 0.035, times


def test_http10_closes(srv):
    out = srv.raw(b"GET /style.css HTTP/1.0\r\n\r\nGET / HTTP/1.0\r\n\r\n")
    assert out.count(b"HTTP/1.1 200") == 1 and b"Connection: close" in out


def test_chunked_bodies(srv):
    # A chunked request body reaches the script whole; its output comes back chunked.
    out = srv.raw(b"POST /cgi-bin/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
                  b"Connection: close\r\n\r\n3\r\nabc\r\n4;ext\r\ndefg\r\n0\r\n\r\n")
    head, _, body = out.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 201 Made")
    assert b"Transfer-Encoding: chunked" in head and b"X-Script: yes" in head
    assert b"Content-Length" not in head
    assert body.endswith(b"0\r\n\r\n")
    r, data = srv.get("/cgi-bin/echo", "POST", b"x" * 70000)
    assert r.status == 201 and data == b"x" * 70000
    r, data = srv.get("/cgi-bin/big")
    assert r.status == 200 and data.count(b"\n") == 2000


def test_cgi_environment(srv):
    r, data = srv.get("/cgi-bin/env/some/path?a=1&b=%20", headers={
        "X-Custom": "value", "Proxy": "http://evil:8080", "Cookie": "sysauth_http=abc"})
    assert r.status == 200
    env = dict(line.split("=", 1) for line in data.decode().splitlines() if "=" in line)
    assert env["GATEWAY_INTERFACE"] == "CGI/1.1"
    assert env["REQUEST_METHOD"] == "GET"
    assert env["SCRIPT_NAME"] == "/cgi-bin/env"
    assert env["PATH_INFO"] == "/some/path"
    assert env["QUERY_STRING"] == "a=1&b=%20"
    assert env["REMOTE_ADDR"] == "127.0.0.1"
    assert env["SERVER_PORT"] == str(srv.port)
    assert env["HTTP_X_CUSTOM"] == "value"
    assert env["HTTP_COOKIE"] == "sysauth_http=abc"
    assert env["QUENDAY_ROOT"] == srv.root
    assert "HTTP_PROXY" not in env
    assert "CONTENT_LENGTH" not in env
    r, data = srv.get("/cgi-bin/env", "POST", "a=b", {"Content-Type": "application/x-www-form-urlencoded"})
    env = dict(line.split("=", 1) for line in data.decode().splitlines() if "=" in line)
    assert env["CONTENT_LENGTH"] == "3" and env["CONTENT_TYPE"] == "application/x-www-form-urlencoded"
    assert "PATH_INFO" not in env


def test_cgi_failures(srv):
    assert srv.get("/cgi-bin/nohead")[0].status == 502
    assert srv.get("/cgi-bin/missing")[0].status == 404
    assert srv.get("/cgi-bin/")[0].status == 404
    start = time.monotonic()
    r, _ = srv.get("/cgi-bin/slow")
    assert r.status == 504
    assert time.monotonic() - start < 10
    pid = int(open(os.path.join(srv.root, "slow.pid")).read())
    for _ in range(200):
        if not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split()[2] == "Z":
            break
        time.sleep(0.02)
    else:
        raise AssertionError("the timed-out script lives on")
    assert srv.alive()


def test_client_gone_mid_cgi(srv):
    os.unlink(os.path.join(srv.root, "slow.pid")) if os.path.exists(os.path.join(srv.root, "slow.pid")) else None
    s = socket.create_connection(("127.0.0.1", srv.port))
    s.sendall(b"GET /cgi-bin/slow HTTP/1.1\r\nHost: t\r\n\r\n")
    pidfile = os.path.join(srv.root, "slow.pid")
    for _ in range(500):
        if os.path.exists(pidfile) and open(pidfile).read().strip():
            break
        time.sleep(0.01)
    pid = int(open(pidfile).read())
    s.close()
    for _ in range(100):
        if not os.path.exists(f"/proc/{pid}") or open(f"/proc/{pid}/stat").read().split()[2] == "Z":
            break
        time.sleep(0.01)
    else:
        raise AssertionError("the script outlived its client")
    assert srv.alive()


def test_bad_input(srv):
    cases = [
        (b"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + b"a" * 9000 + b"\r\n\r\n", b"431"),
        (b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc", b"400"),
        (b"GET / HTTP/1.1\r\n\r\n", b"400"),
        (b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n\r\n", b"414"),
        (b"POST /index.html HTTP/1.1\r\nHost: t\r\nContent-Length: 2000000\r\n\r\n", b"413"),
        (b"GET / HTTP/3.0\r\nHost: t\r\n\r\n", b"505"),
        (b"\x00\x01\x02\xff garbage\r\n\r\n", b"400"),
    ]
    for data, want in cases:
        out = srv.raw(data)
        assert out.startswith(b"HTTP/1.1 " + want), (data[:40], out[:60])
    # A silent client is dropped, one that stops mid-request is told so.
    assert srv.raw(b"", wait=10) == b""
    assert srv.raw(b"GET / HTTP/1.1\r\nHost", wait=10).startswith(b"HTTP/1.1 408")
    assert srv.alive()


@needs_mirrad
def test_bridge_http_rules(srv):
    r, _ = srv.get("/qobi/session.login")
    assert r.status == 405 and r.getheader("Allow") == "POST"
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "list"})
    for ctype in (None, "text/plain", "application/x-www-form-urlencoded", "multipart/form-data"):
        headers = {"Content-Type": ctype} if ctype else {}
        assert srv.get("/qobi/x", "POST", body, headers)[0].status == 415, ctype
    r, data = srv.get("/qobi", "POST", body, {"Content-Type": "application/json; charset=utf-8"})
    assert r.status == 200 and r.getheader("Content-Type") == "application/json"
    r, data = srv.get("/qobi/x", "POST", "[" * 10000 + "]" * 10000, {"Content-Type": "application/json"})
    assert r.status == 200 and json.loads(data)["error"]["code"] == -32700
    assert srv.get("/qobi/x", "POST", "x" * (1024 * 1024 + 1), {"Content-Type": "application/json"})[0].status == 413
    assert srv.alive()


def call(sid, obj, method, args=None, rid=1):
    params = [sid, obj, method] + ([args] if args is not None else [])
    return {"jsonrpc": "2.0", "id": rid, "method": "call", "params": params}


@needs_mirrad
def test_bridge_errors(srv):
    cases = [
        ("{", -32700, "Parse error"),
        ('{"jsonrpc": "2.0", "id": 1, "method": "list"} trailing', -32700, "Parse error"),
        ({"id": 1, "method": "list"}, -32600, "Invalid request"),
        ({"jsonrpc": "1.0", "id": 1, "method": "list"}, -32600, "Invalid request"),
        ({"jsonrpc": "2.0", "method": "list"}, -32600, "Invalid request"),
        ({"jsonrpc": "2.0", "id": {"x": 1}, "method": "list"}, -32600, "Invalid request"),
        ({"jsonrpc": "2.0", "id": 1, "method": 5}, -32600, "Invalid request"),
        ([], -32600, "Invalid request"),
        ({"jsonrpc": "2.0", "id": 1, "method": "frobnicate"}, -32601, "Method not found"),
        ({"jsonrpc": "2.0", "id": 1, "method": "call", "params": [ANON, "session"]}, -32600,
         "Invalid parameters"),
        (call(ANON, "session", "login", "text"), -32602, "Invalid parameters"),
        (call(ANON, "session", "login", {"qobi_rpc_session": ANON}), -32602, "Invalid parameters"),
        ({"jsonrpc": "2.0", "id": 1, "method": "call", "params": [1, "session", "login", {}]}, -32602,
         "Invalid parameters"),
        ({"jsonrpc": "2.0", "id": 1, "method": "list", "params": {"a": 1}}, -32602, "Invalid parameters"),
        (call(ANON, "session", "list"), -32002, "Access denied"),
        (call("not-a-session", "session", "login", {}), -32002, "Access denied"),
        (call("f" * 32, "session", "login", {}), -32002, "Access denied"),
    ]
    for payload, code, message in cases:
        raw = isinstance(payload, str)
        reply = srv.rpc(payload, raw=raw)
        assert reply["jsonrpc"] == "2.0"
        assert reply["error"] == {"code": code, "message": message}, payload
    assert srv.rpc({"jsonrpc": "2.0", "id": "s", "method": "frobnicate"})["id"] == "s"


@needs_mirrad
def test_bridge_login_and_calls(srv):
    def login(user, password, **extra):
        return srv.rpc(call(ANON, "session", "login", {"username": user, "password": password, **extra}))

    assert login("root", "wrong")["result"] == [6]
    assert login("root", "")["result"] == [6]
    assert login("guest", "x")["result"] == [6]
    assert login("guest", "")["result"][0] == 0  # an empty stored value, an empty password
    reply = login("root", "secret")
    status, data = reply["result"]
    assert status == 0 and data["data"] == {"username": "root"}
    sid = data["qobi_rpc_session"]
    assert data["acls"]["access-group"]["test-session"] == ["read", "write"] or \
        "read" in data["acls"]["access-group"]["test-session"]

    # Calls in a batch run in array order: the get sees the set before it.
    batch = [
        call(sid, "session", "set", {"values": {"k": "v1"}}, rid=1),
        call(sid, "session", "get", {"keys": ["k"]}, rid=2),
        call(sid, "session", "set", {"values": {"k": "v2"}}, rid=3),
        call(sid, "session", "get", {"keys": ["k"]}, rid=4),
        call(sid, "session", "destroy", {}, rid=5),
        {"jsonrpc": "2.0", "id": 6, "method": "nope"},
    ]
    replies = srv.rpc(batch)
    assert [r["id"] for r in replies] == [1, 2, 3, 4, 5, 6]
    assert replies[0]["result"] == [0]
    assert replies[1]["result"] == [0, {"values": {"k": "v1"}}]
    assert replies[3]["result"] == [0, {"values": {"k": "v2"}}]
    assert replies[4]["error"]["code"] == -32002  # no grant for destroy
    assert replies[5]["error"]["code"] == -32601

    # The anonymous id never stands for a login, whatever cookie comes along.
    r, data = srv.get("/qobi/session.get", "POST", json.dumps(call(ANON, "session", "get", {})),
                      {"Content-Type": "application/json", "Cookie": f"sysauth_http={sid}"})
    assert json.loads(data)["error"]["code"] == -32002

    names = srv.rpc({"jsonrpc": "2.0", "id": 1, "method": "list"})["result"]
    assert "session" in names
    sig = srv.rpc({"jsonrpc": "2.0", "id": 1, "method": "list", "params": ["session"]})["result"]
    assert sig["session"]["login"] == {"username": "string", "password": "string", "timeout": "number"}
    assert sig["session"]["grant"]["objects"] == "array"
    assert sig["session"]["set"]["values"] == "object"


@needs_mirrad
def test_bridge_session_times_out(srv):
    reply = srv.rpc(call(ANON, "session", "login", {"username": "root", "password": "secret", "timeout": 2}))
    sid = reply["result"][1]["qobi_rpc_session"]
    assert srv.rpc(call(sid, "session", "get", {}))["result"][0] == 0
    time.sleep(3)
    assert srv.rpc(call(sid, "session", "get", {}))["error"]["code"] == -32002


needs_cgi_io = pytest.mark.skipif(not (MIRRAD and MIRRAD_FILES and CGI_IO), reason="cgi-io not built")


def login_root(srv, user="root", password="secret"):
    reply = srv.rpc(call(ANON, "session", "login", {"username": user, "password": password}))
    return reply["result"][1]["qobi_rpc_session"]


def form(srv, gw, fields):
    body = "&".join(f"{k}={urllib.parse.quote(v, safe='')}" for k, v in fields.items())
    return srv.get(f"/cgi-bin/{gw}", "POST", body, {"Content-Type": "application/x-www-form-urlencoded"})


def multipart(srv, fields):
    boundary = "----b0undary"
    parts = []
    for k, v in fields.items():
        parts.append(f"--{boundary}\r\nContent-Disposition: form-data; name=\"{k}\""
                     + ("; filename=\"blob\"\r\nContent-Type: application/octet-stream" if k == "filedata" else "")
                     + f"\r\n\r\n{v}\r\n")
    body = "".join(parts) + f"--{boundary}--\r\n"
    return srv.get("/cgi-bin/cgi-upload", "POST", body,
                   {"Content-Type": f"multipart/form-data; boundary={boundary}"})


def escape_arg(arg):
    # The client's escaping: backslashes doubled, blanks backslash-escaped.
    return re.sub(r"(\s)", r"\\\1", arg.replace("\\", "\\\\"))


@needs_cgi_io
def test_cgi_io_download(srv):
    sid = login_root(srv)
    guest = login_root(srv, "guest", "")
    cases = [
        (sid, "/srv/files/ok.txt", 200),
        (sid, "/srv/files//ok.txt", 200),
        (sid, "/srv/files/./ok.txt", 200),
        (sid, "/srv/files/../../secret", 403),
        (sid, "/srv/files/../files/ok.txt", 200),
        (sid, "/srv/files/%2e%2e/%2e%2e/secret", 404),  # the form value is decoded once
        (sid, "/srv/files/link", 403),                  # a link out of the granted tree
        (sid, "/srv/files/outside", 404),              # outside the root: not in this system
        (sid, "/srv/files/missing", 404),
        (sid, "srv/files/ok.txt", 404),
        (guest, "/srv/files/ok.txt", 403),
        (ANON, "/srv/files/ok.txt", 403),
    ]
    for s, path, want in cases:
        r, data = form(srv, "cgi-download", {"sessionid": s, "path": path})
        assert r.status == want, (path, data)
        if want == 200:
            assert data == b"fine\n" and r.getheader("Content-Type") == "application/octet-stream"
    r, data = form(srv, "cgi-download", {"sessionid": sid, "path": "/srv/files/ok.txt", "filename": 'a"b.txt'})
    assert r.getheader("Content-Disposition") == 'attachment; filename="ab.txt"'
    assert srv.get("/cgi-bin/cgi-download")[0].status == 405


@needs_cgi_io
def test_cgi_io_exec_arguments_as_given(srv):
    sid = login_root(srv)
    args = ["%s|", "a b", "it's \"quoted\"", "x; rm -rf /", "back\\slash", "tab\there", "$(id)"]
    line = " ".join(escape_arg(a) for a in ["/bin/printf"] + args)
    r, data = form(srv, "cgi-exec", {"sessionid": sid, "command": line})
    assert r.status == 200
    assert data.decode() == "".join(a + "|" for a in args[1:])
    cases = [
        ({"sessionid": sid, "command": "/bin/sh -c id"}, 403),
        ({"sessionid": sid, "command": "/bin/printf"}, 403),   # the grant needs an argument
        ({"sessionid": sid, "command": "printf x"}, 400),
        ({"sessionid": sid, "command": ""}, 400),
        ({"command": "/bin/printf x"}, 400),
        ({"sessionid": login_root(srv, "guest", ""), "command": "/bin/printf x"}, 403),
    ]
    for fields, want in cases:
        assert form(srv, "cgi-exec", fields)[0].status == want, fields


@needs_cgi_io
def test_cgi_io_upload(srv):
    sid = login_root(srv)
    r, data = multipart(srv, {"sessionid": sid, "filename": "/srv/uploads/new.txt", "filemode": "640",
                              "filedata": "uploaded data"})
    assert r.status == 200, data
    reply = json.loads(data)
    assert reply["size"] == 13 and len(reply["checksum"]) == 32
    target = os.path.join(srv.root, "srv/uploads/new.txt")
    assert open(target).read() == "uploaded data"
    assert os.stat(target).st_mode & 0o777 == 0o640
    assert not [f for f in os.listdir(os.path.dirname(target)) if f.startswith("new.txt.")]
    cases = [
        ({"sessionid": sid, "filename": "/srv/uploads/../evil", "filedata": "x"}, 403),
        ({"sessionid": sid, "filename": "/srv/uploads/link", "filedata": "x"}, 403),
        ({"sessionid": sid, "filename": "/srv/uploads//sub/x", "filedata": "x"}, 400),
        ({"sessionid": sid, "filename": "/srv/uploads/x", "filemode": "999", "filedata": "x"}, 400),
        ({"sessionid": login_root(srv, "guest", ""), "filename": "/srv/uploads/g", "filedata": "x"}, 403),
        ({"sessionid": ANON, "filename": "/srv/uploads/g", "filedata": "x"}, 403),
        ({"filename": "/srv/uploads/g", "filedata": "x"}, 400),
    ]
    for fields, want in cases:
        assert multipart(srv, fields)[0].status == want, fields
    assert open(os.path.join(srv.root, "secret")).read() == "top secret\n"
    assert not os.path.exists(os.path.join(srv.root, "srv/evil"))
    assert not os.path.exists(os.path.join(srv.root, "srv/uploads/g"))
    r, _ = srv.get("/cgi-bin/cgi-upload", "POST", "x=1", {"Content-Type": "application/x-www-form-urlencoded"})
    assert r.status == 400


BACKUP_TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../velmor-server/scripts/sysupgrade.standin")


@needs_cgi_io
def test_cgi_io_backup(srv):
    """The upgrade tool's archive, streamed with its file name, only for a
    session granted the backup; a tool that fails is a failure, not an
    empty download."""
    import io
    import tarfile
    write(os.path.join(srv.root, "etc/config/network"), "config interface 'lan'\n")
    write(os.path.join(srv.root, "etc/config/sy stem"), "config system\n")
    write(os.path.join(srv.root, "etc/sysupgrade.conf"), "# kept as well\n\n/srv/files/ok.txt\n")
    write(os.path.join(srv.root, "proc/sys/kernel/hostname"), "test<host>\n")
    tool = os.path.join(srv.root, "sbin/sysupgrade")
    sid = login_root(srv)
    # Not yet installed.
    assert form(srv, "cgi-backup", {"sessionid": sid})[0].status == 404
    os.makedirs(os.path.dirname(tool))
    shutil.copy(BACKUP_TOOL, tool)
    os.chmod(tool, 0o755)
    r, data = form(srv, "cgi-backup", {"sessionid": sid})
    assert r.status == 200, data
    assert r.getheader("Content-Type") == "application/x-targz"
    assert re.fullmatch(r'attachment; filename="backup-testhost-\d{4}-\d\d-\d\d\.tar\.gz"',
                        r.getheader("Content-Disposition")), r.getheader("Content-Disposition")
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
        names = sorted(tar.getnames())
        # The configuration directory, the essential files, the keep list's
        # entries; nothing else of the tree.
        assert names == ["etc/config/hastrel", "etc/config/mirrad", "etc/config/network", "etc/config/sy stem",
                         "etc/shadow", "srv/files/ok.txt"], names
        assert tar.extractfile("etc/config/network").read() == b"config interface 'lan'\n"
    # The session is checked before the tool runs: a marker the tool would
    # leave stays away.
    write(tool, "#!/bin/sh\ntouch \"$QUENDAY_ROOT/ran\"\nexit 1\n", 0o755)
    for fields, want in [({}, 400), ({"sessionid": ""}, 400), ({"sessionid": ANON}, 403),
                         ({"sessionid": "f" * 32}, 403), ({"sessionid": login_root(srv, "guest", "")}, 403)]:
        r, data = form(srv, "cgi-backup", fields)
        assert r.status == want, (fields, data)
        assert b"\x1f\x8b" not in data
    # A POST without a body has no session either.
    assert srv.curl("/cgi-bin/cgi-backup", "-X", "POST") == 400
    assert not os.path.exists(os.path.join(srv.root, "ran"))
    r, data = form(srv, "cgi-backup", {"sessionid": sid})
    assert r.status == 500 and data == b"Failed to create the configuration backup.\n", (r.status, data)
    assert os.path.exists(os.path.join(srv.root, "ran"))
    assert srv.get("/cgi-bin/cgi-backup")[0].status == 405


@needs_cgi_io
def test_file_object(srv):
    sid = login_root(srv)
    guest = login_root(srv, "guest", "")

    def f(method, args, s=sid):
        reply = srv.rpc(call(s, "file", method, args))
        return reply["result"] if "result" in reply else reply["error"]["code"]

    status, data = f("list", {"path": "/srv/files"})
    assert status == 0
    names = {e["name"]: e for e in data["entries"]}
    assert names["ok.txt"]["type"] == "file" and names["ok.txt"]["size"] == 5
    assert names["link"]["type"] == "symlink"
    assert set(names["ok.txt"]) == {"name", "type", "size", "mode", "mtime"}
    assert f("read", {"path": "/srv/files/ok.txt"}) == [0, {"data": "fine\n"}]
    assert f("md5", {"path": "/srv/files/ok.txt"}) == [0, {"md5": hashlib.md5(b"fine\n").hexdigest()}]
    assert f("stat", {"path": "/srv/files/ok.txt"})[1]["type"] == "file"
    DENIED, NOT_FOUND, INVALID = 6, 4, 2
    cases = [
        ("read", {"path": "/srv/files/../../secret"}, [DENIED]),
        ("read", {"path": "/srv/files//ok.txt"}, [0, {"data": "fine\n"}]),
        ("read", {"path": "/srv/files/%2e%2e/ok.txt"}, [NOT_FOUND]),  # no decoding: a name of its own
        ("read", {"path": "/srv/files/link"}, [DENIED]),
        ("read", {"path": "/srv/files/outside"}, [NOT_FOUND]),
        ("read", {"path": "srv/files/ok.txt"}, [NOT_FOUND]),
        ("read", {}, [INVALID]),
        ("list", {"path": "/srv"}, [DENIED]),
        ("write", {"path": "/srv/uploads/../evil", "data": "x"}, [DENIED]),
        ("write", {"path": "/srv/uploads/link", "data": "x"}, [DENIED]),
        ("write", {"path": "/srv/files/ok.txt", "data": "x"}, [DENIED]),
        ("remove", {"path": "/srv/files/ok.txt"}, [DENIED]),
    ]
    for method, args, want in cases:
        assert f(method, args) == want, (method, args)
    assert f("read", {"path": "/srv/files/ok.txt"}, guest) == -32002
    assert f("write", {"path": "/srv/uploads/w.txt", "data": "written", "mode": 0o600}) == [0]
    target = os.path.join(srv.root, "srv/uploads/w.txt")
    assert open(target).read() == "written" and os.stat(target).st_mode & 0o777 == 0o600
    assert f("write", {"path": "/srv/uploads/w.txt", "data": "+more", "append": True}) == [0]
    assert open(target).read() == "written+more"
    assert f("remove", {"path": "/srv/uploads/w.txt"}) == [0]
    assert not os.path.exists(target)
    assert open(os.path.join(srv.root, "secret")).read() == "top secret\n"

    args = ["%s|", "a b", "it's \"q\"", "x; rm -rf /", "$(id)"]
    assert f("exec", {"command": "/bin/printf", "params": args}) == \
        [0, {"code": 0, "stdout": "a b|it's \"q\"|x; rm -rf /|$(id)|", "stderr": ""}]
    assert f("exec", {"command": "/bin/printf", "params": ["%s", "x"], "env": {"A": "b"}})[0] == 0
    assert f("exec", {"command": "/bin/sh", "params": ["-c", "id"]}) == [DENIED]
    assert f("exec", {"command": "printf", "params": ["x"]}) == [INVALID]
    assert f("exec", {"command": "/bin/printf", "params": ["x"], "env": {"A=B": "c"}}) == [INVALID]


SERVICE_STUB = """let qobi = require('qobi'), fs = require('fs');
let c = qobi.connect(ARGV[0], 60);
c.publish('service', { event: { call: (req) => {
    let f = fs.open(ARGV[1], 'a'); f.write(sprintf('%J\\n', req.args)); f.close(); return {};
}, args: { type: 'x', data: {} } } });
c.publish('stub.block', { wait: { call: (req) => { req.defer(); } } });
while (true) c.call('stub.block', 'wait');
"""

NETWORK = """config interface 'lan'
	option proto 'static'
	option ipaddr '192.168.1.1'

config interface 'wan'
	option proto 'dhcp'
"""

needs_stub = pytest.mark.skipif(not (MIRRAD and MIRRAD_FILES and QUORM and QUORM_MODDIR and QOBI),
                                reason="mirrad or quorm not built")


@needs_stub
def test_vek_object(srv):
    cfg = os.path.join(srv.root, "etc/config/network")
    write(cfg, NETWORK)
    write(os.path.join(srv.root, "etc/config/system"), "config system\n\toption hostname 'x'\n")
    events = os.path.join(srv.root, "events")
    stub_path = os.path.join(srv.root, "stub.qm")
    write(stub_path, SERVICE_STUB)
    stub = subprocess.Popen([QUORM, "-L", QUORM_MODDIR, stub_path, srv.sock, events])
    srv.procs.append(stub)
    for _ in range(1000):
        if "service" in srv.rpc({"jsonrpc": "2.0", "id": 1, "method": "list"})["result"]:
            break
        time.sleep(0.01)
    else:
        raise AssertionError("the service stand-in did not publish")
    sid = login_root(srv)

    def v(method, args=None, rid=1):
        reply = srv.rpc(call(sid, "vek", method, args or {}, rid))
        return reply["result"] if "result" in reply else reply["error"]["code"]

    def seen():
        if not os.path.exists(events):
            return []
        return [json.loads(line) for line in open(events)]

    status, data = v("get", {"config": "network"})
    assert status == 0
    assert data["values"]["lan"] == {".anonymous": False, ".type": "interface", ".name": "lan", ".index": 0,
                                     "proto": "static", "ipaddr": "192.168.1.1"}
    assert v("get", {"config": "network", "section": "lan", "option": "proto"}) == [0, {"value": "static"}]
    assert v("get", {"config": "system"}) == [6]
    assert v("set", {"config": "system", "section": "x", "values": {"a": "b"}}) == [6]
    assert v("get", {"config": "network", "section": "nope"}) == [4]

    # A save as the client makes it: delete, add, set in one batch, in order.
    replies = srv.rpc([
        call(sid, "vek", "delete", {"config": "network", "section": "wan"}, 1),
        call(sid, "vek", "add", {"config": "network", "type": "interface", "name": "wan6",
                                 "values": {"proto": "dhcpv6"}}, 2),
        call(sid, "vek", "add", {"config": "network", "type": "route", "values": {"target": "10.0.0.0/8"}}, 3),
        call(sid, "vek", "set", {"config": "network", "section": "lan",
                                 "values": {"ipaddr": "10.1.1.1", "dns": ["1.1.1.1", "9.9.9.9"]}}, 4),
    ])
    assert [r["result"][0] for r in replies] == [0, 0, 0, 0], replies
    assert replies[1]["result"][1] == {"section": "wan6"}
    anon = replies[2]["result"][1]["section"]
    status, data = v("get", {"config": "network"})
    assert set(data["values"]) == {"lan", "wan6", anon}
    assert data["values"]["lan"]["dns"] == ["1.1.1.1", "9.9.9.9"]
    assert data["values"][anon][".anonymous"] is True
    assert v("state", {"config": "network"})[1]["values"].keys() == {"lan", "wan"}
    assert open(cfg).read() == NETWORK  # nothing committed yet
    changes = v("changes")[1]["changes"]["network"]
    assert ["remove", "wan"] in changes and ["set", "lan", "ipaddr", "10.1.1.1"] in changes

    # Apply with a short rollback and no confirm: the file changes, then comes back.
    assert v("apply", {"rollback": True, "timeout": 2}) == [0]
    changed = open(cfg).read()
    assert "10.1.1.1" in changed and "wan6" in changed
    assert v("changes")[1]["changes"] == {}
    for _ in range(100):
        if seen():
            break
        time.sleep(0.02)
    assert seen() == [{"type": "config.change", "data": {"package": "network"}}]
    time.sleep(3)
    assert open(cfg).read() == NETWORK
    assert len(seen()) == 2  # the restore is announced as well
    assert v("confirm") == [5]

    # With confirm in time the change stays.
    assert v("set", {"config": "network", "section": "lan", "values": {"proto": "dhcp"}}) == [0]
    assert v("apply", {"rollback": True, "timeout": 2}) == [0]
    assert v("apply", {"rollback": True, "timeout": 2}) == [6]  # one pending apply at a time
    other = login_root(srv)
    assert srv.rpc(call(other, "vek", "confirm", {}))["result"] == [6]  # not this session's
    assert v("confirm") == [0]
    time.sleep(3)
    assert "dhcp" in open(cfg).read() and "static" not in open(cfg).read()

    # Revert drops a session's changes; another session never sees them.
    assert v("set", {"config": "network", "section": "lan", "values": {"mtu": "1400"}}) == [0]
    assert "mtu" not in srv.rpc(call(other, "vek", "get", {"config": "network", "section": "lan"}))["result"][1]["values"]
    assert v("revert", {"config": "network"}) == [0]
    assert "mtu" not in v("get", {"config": "network", "section": "lan"})[1]["values"]
    assert v("set", {"config": "network", "section": "lan", "values": {"bad name": "x"}}) == [2]
    assert v("set", {"config": "network", "section": "lan", "values": {"mtu": {"x": 1}}}) == [2]

    # A session's pending changes end with it.
    assert v("set", {"config": "network", "section": "lan", "values": {"mtu": "1400"}}) == [0]
    changes = os.path.join(srv.root, "var/run/mirrad/vek-" + sid)
    assert os.listdir(changes) == ["network"]
    reply = srv.rpc(call(sid, "session", "destroy", {}))
    assert reply["error"]["code"] == -32002  # the test account may not destroy through the bridge
    subprocess.run([QOBI, "-s", srv.sock, "call", "session", "destroy",
                    json.dumps({"qobi_rpc_session": sid})], check=True, capture_output=True, timeout=20)
    assert not os.path.exists(changes)
    assert "mtu" not in open(cfg).read()


@pytest.mark.skipif(not (QUENDAY_BUILD and MIRRAD), reason="no build tree to stage")
def test_staged_tree():
    """The tree as the build installs it, copied to a temporary root: the shipped configuration,
    links and access lists work together."""
    with tempfile.TemporaryDirectory() as root:
        subprocess.run(["cmake", "--install", QUENDAY_BUILD, "--prefix", root], check=True,
                       stdout=subprocess.DEVNULL)
        for d in ("var/run/qobi", "dev", "acl"):
            os.makedirs(os.path.join(root, d), exist_ok=True)
        os.symlink("/dev/urandom", os.path.join(root, "dev/urandom"))
        shadow = os.path.join(root, "etc/shadow")
        if not os.path.exists(shadow):
            write(shadow, "root::0:0:99999:7:::\n")
        s = Server(root)
        s.procs.append(subprocess.Popen([os.path.join(root, "sbin/qobid"), "-s", s.sock, "-A",
                                         os.path.join(root, "acl")]))
        try:
            for _ in range(1000):
                if os.path.exists(s.sock):
                    break
                time.sleep(0.01)
            s.procs.append(subprocess.Popen([os.path.join(root, "sbin/mirrad"), "-s", s.sock, "-R", root],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            s.start_hastrel(os.path.join(root, "usr/sbin/hastrel"))
            for _ in range(1000):
                if {"session", "file", "vek"} <= set(s.rpc({"jsonrpc": "2.0", "id": 1, "method": "list"})["result"]):
                    break
                time.sleep(0.01)
            def login(password):
                return s.rpc(call(ANON, "session", "login", {"username": "root", "password": password}))["result"][0]

            # At first boot root's field is empty: only the empty password logs in.
            assert login("") == 0
            assert login("secret") == 6
            with open(shadow, "w") as f:
                f.write(f"root:{ROOT_HASH}:19000:0:99999:7:::\n")
            assert login("secret") == 0
            assert login("") == 6 and login("x") == 6
            r, _ = form(s, "cgi-download", {"sessionid": ANON, "path": "/etc/shadow"})
            assert r.status == 403
        finally:
            for p in reversed(s.procs):
                if p.poll() is None:
                    p.kill()
                p.wait()


@needs_cgi_io
def test_large_bodies_stream_to_scripts(srv):
    # A body with a length passes through to a script as it arrives, beyond the buffered limit.
    big = os.urandom(3 * 1024 * 1024)
    r, data = srv.get("/cgi-bin/echo", "POST", big, {"Content-Type": "application/octet-stream"})
    assert r.status == 201 and data == big
    sid = login_root(srv)
    boundary = "xXxboundaryxXx"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"sessionid\"\r\n\r\n{sid}\r\n"
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\n/srv/uploads/fw.bin\r\n"
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"filedata\"; filename=\"fw.bin\"\r\n"
            f"Content-Type: application/octet-stream\r\n\r\n").encode() + big + f"\r\n--{boundary}--\r\n".encode()
    r, data = srv.get("/cgi-bin/cgi-upload", "POST", body,
                      {"Content-Type": f"multipart/form-data; boundary={boundary}"})
    assert r.status == 200, data
    assert json.loads(data) == {"size": len(big), "checksum": hashlib.md5(big).hexdigest()}
    assert open(os.path.join(srv.root, "srv/uploads/fw.bin"), "rb").read() == big
    # The file comes after the fields that allow it, or not at all.
    late = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"filedata\"\r\n\r\nxyz\r\n"
            f"--{boundary}\r\nContent-Disposition: form-data; name=\"sessionid\"\r\n\r\n{sid}\r\n"
            f"--{boundary}--\r\n")
    r, _ = srv.get("/cgi-bin/cgi-upload", "POST", late, {"Content-Type": f"multipart/form-data; boundary={boundary}"})
    assert r.status == 400
    # Buffered requests keep the small limit; so do chunked ones to scripts.
    out = srv.raw(b"POST /cgi-bin/echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n")
    assert out.startswith(b"HTTP/1.1 413")
    out = srv.raw(b"POST /cgi-bin/echo HTTP/1.1\r\nHost: t\r\nContent-Length: 67108865\r\n\r\n")
    assert out.startswith(b"HTTP/1.1 413")
    # A script that answers before reading its input ends the connection cleanly.
    c = srv.conn()
    c.request("POST", "/cgi-bin/env", body=b"z" * (2 * 1024 * 1024))
    r = c.getresponse()
    assert r.status == 200 and r.will_close
    r.read()
    c.close()
    assert srv.alive()


def test_scripts_wait_for_a_slot(srv):
    # max_requests scripts run at once; the next request waits for one to end.
    with open(os.path.join(srv.root, "etc/config/hastrel"), "a") as f:
        f.write("\toption script_timeout '3'\n\toption network_timeout '20'\n")
    srv.log = os.path.join(srv.root, "second.log")
    srv.start_hastrel()
    slow = []
    for _ in range(3):
        s = socket.create_connection(("127.0.0.1", srv.port), timeout=20)
        s.sendall(b"GET /cgi-bin/slow HTTP/1.1\r\nHost: t\r\n\r\n")
        slow.append(s)
    time.sleep(0.5)
    start = time.monotonic()
    r, data = srv.get("/cgi-bin/env")
    waited = time.monotonic() - start
    assert r.status == 200 and b"GATEWAY_INTERFACE=CGI/1.1" in data
    assert waited >= 1.5, waited  # it ran only once a slow one had been stopped
    for s in slow:
        assert s.recv(100).startswith(b"HTTP/1.1 504")
        s.close()
