"""hastrel's HTTPS listeners in a temporary root on free 127.0.0.1 ports: the
key and certificate it makes or is given, requests over TLS (keep-alive,
pipelining, large bodies, CGI), the redirect from plain HTTP and clients that
do not speak TLS."""
import http.client
import os
import re
import socket
import ssl
import stat
import subprocess
import tempfile
import time

import pytest

HASTREL = os.environ.get("HASTREL")
pytestmark = pytest.mark.skipif(not HASTREL, reason="built programs not given")

CONFIG = """
config hastrel 'main'
	list listen_http '127.0.0.1:1'
	list listen_https '127.0.0.1:1'
	option home '/www'
	option cgi_prefix '/cgi-bin'
	option cert '/etc/hastrel.crt'
	option key '/etc/hastrel.key'
	option redirect_https '{redirect}'
	option network_timeout '3'
	option script_timeout '5'
"""

BIG = bytes(range(256)) * 4096  # 1 MiB


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    os.chmod(path, mode)


class Server:
    def __init__(self, root):
        self.root = root
        self.log = os.path.join(root, "hastrel.log")
        self.proc = None

    def start(self, tls=True):
        log = open(self.log, "a")
        start = os.path.getsize(self.log)
        args = [HASTREL, "-R", self.root, "-s", os.path.join(self.root, "none.sock"), "-p", "127.0.0.1:0"]
        if tls:
            args += ["-P", "127.0.0.1:0"]
        self.proc = subprocess.Popen(args, stdout=log, stderr=log)
        log.close()
        self.port = self.tls_port = None
        for _ in range(1000):
            with open(self.log) as f:
                f.seek(start)
                text = f.read()
            m = re.search(r"Listening on 127\.0\.0\.1:(\d+)", text)
            t = re.search(r"Listening with TLS on 127\.0\.0\.1:(\d+)", text)
            if m and (t or not tls or "No HTTPS" in text):
                self.port = int(m.group(1))
                self.tls_port = int(t.group(1)) if t else None
                return self
            assert self.proc.poll() is None, text
            time.sleep(0.01)
        raise AssertionError("hastrel did not listen")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)

    def context(self):
        ctx = ssl.create_default_context(cafile=os.path.join(self.root, "etc/hastrel.crt"))
        ctx.check_hostname = False
        return ctx

    def https(self):
        return http.client.HTTPSConnection("127.0.0.1", self.tls_port, timeout=10, context=self.context())

    def logtext(self):
        with open(self.log) as f:
            return f.read()


@pytest.fixture
def root():
    with tempfile.TemporaryDirectory() as d:
        write(os.path.join(d, "etc/config/hastrel"), CONFIG.format(redirect=0))
        write(os.path.join(d, "www/index.html"), "<h1>home</h1>\n")
        write(os.path.join(d, "www/big.bin"), BIG)
        write(os.path.join(d, "www/cgi-bin/env"), "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nenv\n", 0o755)
        write(os.path.join(d, "www/cgi-bin/echo"), "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\ncat\n", 0o755)
        yield d


@pytest.fixture
def srv(root):
    s = Server(root).start()
    yield s
    s.stop()


def served_cert(port):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        with ctx.wrap_socket(s) as t:
            return t.getpeercert(binary_form=True)


def file_cert(path):
    with open(path) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


def test_made_key_and_certificate(srv):
    key, cert = os.path.join(srv.root, "etc/hastrel.key"), os.path.join(srv.root, "etc/hastrel.crt")
    assert stat.S_IMODE(os.stat(key).st_mode) == 0o600
    assert "PRIVATE KEY" in open(key).read()
    assert served_cert(srv.tls_port) == file_cert(cert)
    # The next start uses them again instead of making new ones.
    before = open(key).read()
    srv.stop()
    srv.start()
    assert open(key).read() == before and served_cert(srv.tls_port) == file_cert(cert)


def test_requests_over_tls(srv):
    c = srv.https()
    # Keep-alive: several requests on one connection, the certificate verified.
    for _ in range(3):
        c.request("GET", "/index.html")
        r = c.getresponse()
        assert (r.status, r.read()) == (200, b"<h1>home</h1>\n")
    c.request("HEAD", "/big.bin")
    r = c.getresponse()
    assert r.status == 200 and r.getheader("Content-Length") == str(len(BIG)) and r.read() == b""
    c.request("GET", "/big.bin")
    r = c.getresponse()
    assert r.status == 200 and r.read() == BIG
    # A chunked upload to a program, and its answer.
    c.request("POST", "/cgi-bin/echo", body=iter([b"a" * 70000, b"b" * 5]), encode_chunked=True,
              headers={"Transfer-Encoding": "chunked"})
    r = c.getresponse()
    assert r.status == 200 and r.read() == b"a" * 70000 + b"b" * 5
    c.request("GET", "/cgi-bin/env")
    env = c.getresponse().read().decode().split("\n")
    assert "HTTPS=on" in env and "SERVER_PORT=%d" % srv.tls_port in env
    c.close()
    plain = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
    plain.request("GET", "/cgi-bin/env")
    assert not [e for e in plain.getresponse().read().decode().split("\n") if e.startswith("HTTPS=")]


def test_pipelined_over_tls(srv):
    with socket.create_connection(("127.0.0.1", srv.tls_port), timeout=10) as s:
        with srv.context().wrap_socket(s) as t:
            t.sendall(b"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n"
                      b"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n"
                      b"GET /index.html HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            out = b""
            while True:
                chunk = t.recv(65536)
                if not chunk:
                    break
                out += chunk
    statuses = re.findall(rb"^HTTP/1\.1 (\d+)", out, re.M)
    assert statuses == [b"200", b"404", b"200"], out


def test_clients_without_tls(srv):
    # Plain HTTP to the TLS port, a client that goes away in the handshake,
    # and one that sends nothing: each ends, the server serves on.
    with socket.create_connection(("127.0.0.1", srv.tls_port), timeout=10) as s:
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        s.settimeout(10)
        try:
            data = s.recv(4096)
        except ConnectionResetError:
            data = b""
        assert b"<h1>" not in data
    with socket.create_connection(("127.0.0.1", srv.tls_port), timeout=10) as s:
        s.sendall(b"\x16\x03\x01\x00\xc8\x01")  # a handshake record cut short
    idle = socket.create_connection(("127.0.0.1", srv.tls_port), timeout=10)
    c = srv.https()
    c.request("GET", "/index.html")
    assert c.getresponse().status == 200
    # The silent one is dropped after the network time-out.
    idle.settimeout(10)
    t = time.monotonic()
    assert idle.recv(10) == b""
    assert time.monotonic() - t < 8
    idle.close()
    assert srv.proc.poll() is None


def openssl_pair(root, name, cn):
    key, cert = os.path.join(root, name + ".key"), os.path.join(root, name + ".crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=" + cn], check=True, capture_output=True)
    return key, cert


def test_configured_certificate(root):
    key, cert = openssl_pair(root, "etc/site", "site.example")
    other_key, _ = openssl_pair(root, "etc/other", "other.example")
    cases = [
        # (key, cert, HTTPS served)
        (key, cert, True),
        (other_key, cert, False),          # a key that is not the certificate's
        (key, os.path.join(root, "etc/absent.crt"), False),  # half a pair is never completed
    ]
    for k, c, ok in cases:
        cfg = CONFIG.format(redirect=0).replace("/etc/hastrel.crt", c[len(root):]).replace(
            "/etc/hastrel.key", k[len(root):])
        write(os.path.join(root, "etc/config/hastrel"), cfg)
        s = Server(root).start()
        try:
            if ok:
                assert served_cert(s.tls_port) == file_cert(cert)
            else:
                assert s.tls_port is None and "No HTTPS" in s.logtext()
                assert not os.path.exists(os.path.join(root, "etc/absent.crt"))
            # Plain HTTP is served either way.
            h = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
            h.request("GET", "/index.html")
            assert h.getresponse().status == 200
        finally:
            s.stop()


def test_redirect_to_https(root):
    write(os.path.join(root, "etc/config/hastrel"), CONFIG.format(redirect=1))
    s = Server(root).start()
    try:
        cases = [
            ("router.lan:8080", "https://router.lan:%d/cgi-bin/env?a=1&b=%%20" % s.tls_port),
            ("[fd00::1]:80", "https://[fd00::1]:%d/cgi-bin/env?a=1&b=%%20" % s.tls_port),
            # A host that is no plain name is not echoed back.
            ("evil\"name", "https://127.0.0.1:%d/cgi-bin/env?a=1&b=%%20" % s.tls_port),
        ]
        for host, want in cases:
            h = http.client.HTTPConnection("127.0.0.1", s.port, timeout=10)
            h.request("GET", "/cgi-bin/env?a=1&b=%20", headers={"Host": host})
            r = h.getresponse()
            assert (r.status, r.getheader("Location")) == (302, want), host
            h.close()
        c = s.https()
        c.request("GET", "/index.html")
        assert c.getresponse().status == 200
    finally:
        s.stop()
