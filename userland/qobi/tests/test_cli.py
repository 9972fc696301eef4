"""The qobi command against a running bus daemon and a serving client."""
import json
import os
import subprocess
import tempfile
import time

import pytest

QOBID = os.environ.get("QOBID")
QOBI = os.environ.get("QOBI")
SERVER = os.environ.get("QOBI_SERVER")

pytestmark = pytest.mark.skipif(not (QOBID and QOBI and SERVER), reason="built programs not given")


@pytest.fixture
def bus():
    with tempfile.TemporaryDirectory() as d:
        sock = os.path.join(d, "qobi.sock")
        os.mkdir(os.path.join(d, "acl"))
        daemon = subprocess.Popen([QOBID, "-s", sock, "-A", os.path.join(d, "acl")])
        for _ in range(300):
            if os.path.exists(sock):
                break
            time.sleep(0.01)
        procs = [daemon]

        def run(*args, timeout=10):
            return subprocess.run([QOBI, "-s", sock, *args], capture_output=True, text=True,
                                  timeout=timeout)

        def spawn(*args):
            p = subprocess.Popen([QOBI, "-s", sock, *args], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
            procs.append(p)
            return p

        def server(path="test.obj"):
            p = subprocess.Popen([SERVER, sock, path])
            procs.append(p)
            for _ in range(300):
                if run("list", path).returncode == 0:
                    return p
                time.sleep(0.01)
            raise AssertionError("server did not register")

        run.spawn = spawn
        run.server = server
        yield run
        for p in reversed(procs):
            p.kill()
            p.wait()


def test_list_and_verbose_signature(bus):
    r = bus("list")
    assert r.returncode == 4
    assert r.stderr == "Command failed: Not found\n"
    bus.server()
    bus.server("test.other")
    assert bus("list").stdout == "test.obj\ntest.other\n"
    assert bus("list", "test.o*").stdout == "test.obj\ntest.other\n"
    lines = bus("-v", "list", "test.obj").stdout.splitlines()
    assert lines[0].startswith("'test.obj' @") and len(lines[0]) == len("'test.obj' @") + 8
    assert lines[1:] == ['\t"echo":{"name":"String","count":"Integer"}', '\t"fail":{}', '\t"poke":{}']


def test_call_prints_reply_and_reports_errors(bus):
    bus.server()
    msg = {"name": "x", "count": 3, "big": 5000000000, "l": [1, "a", True], "t": {"n": None}}
    r = bus("call", "test.obj", "echo", json.dumps(msg))
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == msg
    assert r.stdout.startswith("{\n\t\"name\": \"x\",\n")
    r = bus("-S", "call", "test.obj", "echo", '{"name":"y"}')
    assert r.stdout == '{"name": "y"}\n'
    cases = [
        (("call", "test.obj", "fail"), 8, "Command failed: Operation not supported\n"),
        (("call", "test.obj", "nope"), 3, "Command failed: Method not found\n"),
        (("call", "no.such", "echo"), 4, "Command failed: Not found\n"),
        (("call", "test.obj", "echo", "[1,2]"), 255, "Failed to parse message data\n"),
        (("call", "test.obj", "echo", "{bad"), 255, "Failed to parse message data\n"),
    ]
    for args, code, err in cases:
        r = bus(*args)
        assert (r.returncode, r.stderr) == (code, err), args


def test_listen_send_subscribe_and_wait_for(bus):
    bus.server()
    listener = bus.spawn("-S", "-t", "2", "listen", "net.*")
    sub = bus.spawn("-S", "-t", "2", "subscribe", "test.obj")
    time.sleep(0.4)
    assert bus("send", "net.up", '{"ifname":"eth0"}').returncode == 0
    assert bus("send", "disk.full", '{"x":1}').returncode == 0
    assert bus("call", "test.obj", "poke", '{"p":1}').returncode == 0
    out, _ = listener.communicate(timeout=10)
    assert out == '{ "net.up": {"ifname": "eth0"} }\n'
    out, _ = sub.communicate(timeout=10)
    assert out == '{ "poked": {"p": 1} }\n'

    assert bus("-t", "1", "wait_for", "test.obj").returncode == 0
    waiter = bus.spawn("-t", "5", "wait_for", "late.obj", "test.obj")
    time.sleep(0.3)
    assert waiter.poll() is None
    bus.server("late.obj")
    assert waiter.wait(timeout=10) == 0
    t0 = time.monotonic()
    r = bus("-t", "1", "wait_for", "never.obj")
    assert r.returncode == 7 and r.stderr == "Command failed: Request timed out\n"
    assert 0.9 < time.monotonic() - t0 < 5


def test_monitor_shows_traffic_with_filters(bus):
    bus.server()
    mon = bus.spawn("-t", "2", "-m", "invoke", "-M", "r", "monitor")
    time.sleep(0.4)
    bus("call", "test.obj", "echo", '{"name":"m"}')
    out, _ = mon.communicate(timeout=10)
    lines = out.splitlines()
    assert lines, out
    for line in lines:
        assert line.startswith("<- ") and " invoke: " in line
    assert any('"method": "echo"' in line and '"name": "m"' in line for line in lines)


def test_usage_and_bad_options(bus):
    for args in [(), ("bogus",), ("call", "x"), ("-M", "x", "monitor")]:
        r = bus(*args)
        assert r.returncode == 1 and r.stderr.startswith("Usage: "), args
    r = bus("-t", "abc", "list")
    assert r.returncode == 1 and r.stderr == "Invalid timeout: abc\n"


def test_connect_obeys_timeout_and_signals():
    # A socket that takes connections but never answers with a hello.
    import signal
    import socket
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "mute.sock")
        mute = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        mute.bind(path)
        mute.listen(8)
        try:
            t0 = time.monotonic()
            r = subprocess.run([QOBI, "-s", path, "-t", "1", "list"], capture_output=True,
                               text=True, timeout=20)
            assert r.returncode != 0
            assert r.stderr == "Failed to connect to qobi\n"
            assert time.monotonic() - t0 < 10

            p = subprocess.Popen([QOBI, "-s", path, "list"], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
            time.sleep(0.5)
            p.send_signal(signal.SIGTERM)
            try:
                _, err = p.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.communicate()
                raise AssertionError("SIGTERM did not end the wait for the hello")
            assert p.returncode != 0 and err == "Failed to connect to qobi\n"
        finally:
            mute.close()
