"""The session object of mirrad, run with a bus daemon in a temporary root and driven by the
qobi command."""
import ctypes
import json
import os
import shutil
import signal
import stat
import subprocess
import tempfile
import time

import pytest

QOBID = os.environ.get("QOBID")
QOBI = os.environ.get("QOBI")
MIRRAD = os.environ.get("MIRRAD")
FILES = os.environ.get("MIRRAD_FILES")

pytestmark = pytest.mark.skipif(not (QOBID and QOBI and MIRRAD and FILES),
                                reason="built programs not given")

ANON = "0" * 32
OK, INVALID, NOT_FOUND, DENIED, UNKNOWN = 0, 2, 4, 6, 9

_libcrypt = ctypes.CDLL("libcrypt.so.1")
_libcrypt.crypt.restype = ctypes.c_char_p
_libcrypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]


def c_crypt(password, salt):
    return _libcrypt.crypt(password.encode(), salt.encode()).decode()


ROOT_HASH = c_crypt("secret", "$6$saltsalt$")
DIRECT_HASH = c_crypt("direct-pw", "$5$other$")

MIRRAD_CONFIG = f"""
config mirrad
	option timeout 30

config login
	option username 'root'
	option password '$p$root'
	list read '*'
	list write '*'

config login
	option username 'empty'
	option password ''
	list read 'unauthenticated'

config login
	option username 'direct'
	option password '{DIRECT_HASH}'
	list read 'velmor-*'
	list write 'velmor-base'

config login
	option username 'ghost'
	option password '$p$nobody'

config login
	option username 'loop'
	option password '$p$loop'
"""

SHADOW = f"""root:{ROOT_HASH}:19000:0:99999:7:::
loop:$p$loop:19000:0:99999:7:::
daemon:*:0:0:99999:7:::
"""

ACLS = {
    "velmor-base.json": {
        "velmor-base": {
            "description": "Base",
            "read": {
                "qobi": {"vek": ["changes", "get"], "hostapd.*": ["get_*"]},
                "vek": ["system"],
                "file": {"/etc/velmor-uploads/*": ["list"]},
                "access-group": ["velmor-extra"],
            },
            "write": {
                "qobi": {"vek": ["set", "commit"]},
                "vek": ["system"],
                "cgi-io": ["upload"],
            },
        },
        "unauthenticated": {"read": {"qobi": {"velmor": ["getFeatures"]}}},
    },
    "velmor-extra.json": {
        "velmor-extra": {"read": {"qobi": {"network.interface": ["dump"]}}},
        "other": {"read": {"qobi": {"system": ["reboot"]}}},
    },
}


class Env:
    def __init__(self, root):
        self.root = root
        self.sock = os.path.join(root, "var/run/qobi.sock")
        self.procs = []
        self.mirrad = None
        self.log = os.path.join(root, "mirrad.log")

    def run(self, *args, timeout=20):
        return subprocess.run([QOBI, "-s", self.sock, *args], capture_output=True, text=True,
                              timeout=timeout)

    def call(self, method, msg=None):
        args = ["-S", "call", "session", method]
        if msg is not None:
            args.append(msg if isinstance(msg, str) else json.dumps(msg))
        r = self.run(*args)
        data = None
        if r.returncode == 0 and r.stdout.strip():
            data = json.loads(r.stdout.splitlines()[0])
        return r.returncode, data

    def start_mirrad(self):
        log = open(self.log, "a")
        self.mirrad = subprocess.Popen([MIRRAD, "-s", self.sock, "-R", self.root],
                                       stderr=log, stdout=log)
        log.close()
        for _ in range(1000):
            if self.run("list", "session").returncode == 0:
                return
            assert self.mirrad.poll() is None, "mirrad exited"
            time.sleep(0.01)
        raise AssertionError("mirrad did not publish its object")

    def stop_mirrad(self):
        self.mirrad.send_signal(signal.SIGTERM)
        self.mirrad.wait(timeout=20)

    def alive(self):
        return self.mirrad.poll() is None and self.call("access", {
            "qobi_rpc_session": ANON, "object": "session", "function": "login"}) == (
                OK, {"access": True})

    def access(self, sid, obj, fn, scope=None):
        msg = {"qobi_rpc_session": sid, "object": obj, "function": fn}
        if scope:
            msg["scope"] = scope
        code, data = self.call("access", msg)
        return data["access"] if code == OK else code


@pytest.fixture
def env():
    with tempfile.TemporaryDirectory() as root:
        for d in ("etc/config", "usr/share/mirrad/acl.d", "var/run", "dev", "acl"):
            os.makedirs(os.path.join(root, d))
        with open(os.path.join(root, "etc/config/mirrad"), "w") as f:
            f.write(MIRRAD_CONFIG)
        with open(os.path.join(root, "etc/shadow"), "w") as f:
            f.write(SHADOW)
        os.symlink("/dev/urandom", os.path.join(root, "dev/urandom"))
        acl_dir = os.path.join(root, "usr/share/mirrad/acl.d")
        shutil.copy(os.path.join(FILES, "unauthenticated.json"), acl_dir)
        for name, body in ACLS.items():
            with open(os.path.join(acl_dir, name), "w") as f:
                json.dump(body, f)
        with open(os.path.join(acl_dir, "broken.json"), "w") as f:
            f.write('{"half": ')
        e = Env(root)
        qobid = subprocess.Popen([QOBID, "-s", e.sock, "-A", os.path.join(root, "acl")])
        e.procs.append(qobid)
        for _ in range(1000):
            if os.path.exists(e.sock):
                break
            time.sleep(0.01)
        e.start_mirrad()
        yield e
        if e.mirrad.poll() is None:
            e.mirrad.kill()
            e.mirrad.wait()
        for p in e.procs:
            p.kill()
            p.wait()


def login(env, user, password, **extra):
    return env.call("login", {"username": user, "password": password, **extra})


def test_login_passwords(env):
    cases = [
        ("root", "secret", OK),
        ("root", "Secret", DENIED),
        ("root", "", DENIED),
        ("root", ROOT_HASH, DENIED),
        ("empty", "", OK),
        ("empty", "anything", DENIED),
        ("direct", "direct-pw", OK),
        ("direct", "secret", DENIED),
        ("ghost", "", DENIED),
        ("loop", "", DENIED),
        ("loop", "$p$loop", DENIED),
        ("nobody", "secret", DENIED),
        ("daemon", "", DENIED),
    ]
    for user, password, want in cases:
        code, data = login(env, user, password)
        assert code == want, (user, password)
        if want == OK:
            assert data["data"] == {"username": user}
            assert len(data["qobi_rpc_session"]) == 32
            assert data["qobi_rpc_session"] != ANON
            assert all(c in "0123456789abcdef" for c in data["qobi_rpc_session"])
            assert data["timeout"] == 300 and 299 <= data["expires"] <= 300
    assert env.alive()
    with open(env.log) as f:
        log = f.read()
    assert "secret" not in log and "direct-pw" not in log


def test_login_grants_from_access_groups(env):
    code, data = login(env, "direct", "direct-pw", timeout=60)
    assert code == OK
    sid = data["qobi_rpc_session"]
    assert data["timeout"] == 60
    acls = data["acls"]
    assert acls["access-group"] == {"velmor-base": ["read", "write"], "velmor-extra": ["read"]}
    assert acls["qobi"]["vek"] == ["changes", "commit", "get", "set"]
    assert acls["vek"] == {"system": ["read", "write"]}
    assert acls["cgi-io"] == {"upload": ["write"]}
    cases = [
        ("qobi", "vek", "get", True),
        ("qobi", "vek", "set", True),
        ("qobi", "vek", "apply", False),
        ("qobi", "hostapd.wlan0", "get_clients", True),
        ("qobi", "hostapd.wlan0", "del_client", False),
        ("qobi", "network.interface", "dump", True),  # through "access-group"
        ("qobi", "system", "reboot", False),          # group "other" not selected
        (None, "vek", "get", True),                   # "qobi" is the default scope
        ("vek", "system", "write", True),
        ("vek", "network", "read", False),
        ("file", "/etc/velmor-uploads/a/b", "list", True),
        ("file", "/etc/velmor-uploads/a", "read", False),
        ("cgi-io", "upload", "write", True),
        ("cgi-io", "upload", "read", False),
        ("qobi", "session", "login", False),  # "unauthenticated" not in the lists
    ]
    for scope, obj, fn, want in cases:
        assert env.access(sid, obj, fn, scope) == want, (scope, obj, fn)

    code, data = login(env, "root", "secret")
    root_acls = data["acls"]
    assert set(root_acls["access-group"]) == {"unauthenticated", "velmor-base", "velmor-extra",
                                             "other"}
    assert root_acls["qobi"]["velmor"] == ["getFeatures"]
    with open(env.log) as f:
        assert "Failed to parse %s/usr/share/mirrad/acl.d/broken.json" % env.root in f.read()


def test_anonymous_session(env):
    assert env.access(ANON, "session", "login") is True
    assert env.access(ANON, "session", "access") is True
    assert env.access(ANON, "velmor", "getFeatures") is True  # merged from a second file
    assert env.access(ANON, "session", "create") is False
    code, data = env.call("list", {"qobi_rpc_session": ANON})
    assert code == OK and "expires" not in data
    # No group has a "write" member for anonymous callers.
    assert data["acls"]["access-group"] == {"unauthenticated": ["read"]}
    for method, msg in [
        ("destroy", {}),
        ("grant", {"objects": [["*", "*"]]}),
        ("revoke", {}),
        ("set", {"values": {"a": 1}}),
        ("unset", {}),
    ]:
        assert env.call(method, {"qobi_rpc_session": ANON, **msg})[0] == DENIED, method
    assert env.access(ANON, "session", "login") is True


def test_grant_revoke_values_destroy(env):
    code, data = env.call("create", {"timeout": 100})
    assert code == OK
    sid = data["qobi_rpc_session"]
    assert data["acls"] == {} and data["data"] == {} and data["timeout"] == 100
    assert env.call("create", {})[1]["timeout"] == 300

    assert env.call("grant", {"qobi_rpc_session": sid,
                              "objects": [["net*", "get"], ["sys", "*"]]})[0] == OK
    assert env.call("grant", {"qobi_rpc_session": sid, "scope": "file",
                              "objects": [["/tmp/*", "read"]]})[0] == OK
    cases = [
        (None, "network.device", "get", True),
        (None, "network.device", "set", False),
        (None, "sys", "anything", True),
        (None, "system", "x", False),
        ("file", "/tmp/a/b/c", "read", True),
        ("file", "/tmp/a", "write", False),
        ("vek", "sys", "x", False),
    ]
    for scope, obj, fn, want in cases:
        assert env.access(sid, obj, fn, scope) == want, (scope, obj, fn)

    assert env.call("revoke", {"qobi_rpc_session": sid, "objects": [["sys", "*"]]})[0] == OK
    assert env.access(sid, "sys", "anything") is False
    assert env.access(sid, "network.device", "get") is True
    assert env.call("revoke", {"qobi_rpc_session": sid})[0] == OK  # the whole "qobi" scope
    assert env.access(sid, "network.device", "get") is False
    assert env.access(sid, "/tmp/x", "read", "file") is True
    assert env.call("list", {"qobi_rpc_session": sid})[1]["acls"] == {
        "file": {"/tmp/*": ["read"]}}

    values = {"token": "abc", "n": 5, "t": {"x": [1, 2]}}
    assert env.call("set", {"qobi_rpc_session": sid, "values": values})[0] == OK
    assert env.call("get", {"qobi_rpc_session": sid}) == (OK, {"values": values})
    assert env.call("get", {"qobi_rpc_session": sid, "keys": ["n", "missing"]}) == (
        OK, {"values": {"n": 5}})
    assert env.call("unset", {"qobi_rpc_session": sid, "keys": ["token"]})[0] == OK
    assert env.call("get", {"qobi_rpc_session": sid})[1] == {"values": {"n": 5, "t": {"x": [1, 2]}}}
    assert env.call("unset", {"qobi_rpc_session": sid})[0] == OK
    assert env.call("get", {"qobi_rpc_session": sid})[1] == {"values": {}}

    assert env.call("destroy", {"qobi_rpc_session": sid})[0] == OK
    for method in ("list", "access", "get", "destroy"):
        msg = {"qobi_rpc_session": sid, "object": "a", "function": "b"}
        assert env.call(method, msg)[0] == NOT_FOUND, method
    assert not os.path.exists(os.path.join(env.root, "var/run/mirrad/sessions", sid))


def test_expiry_and_renewal(env):
    # Waits are measured from the calls, with seconds of margin on both
    # sides, so a slow machine does not turn them around.
    def until(t):
        time.sleep(max(0.0, t - time.monotonic()))

    t0 = time.monotonic()
    sid = env.call("create", {"timeout": 6})[1]["qobi_rpc_session"]
    gone = login(env, "root", "secret", timeout=2)[1]["qobi_rpc_session"]
    until(t0 + 3)
    renewed = time.monotonic()
    assert env.access(sid, "a", "b") is False          # renews: 6 s from now
    until(max(t0 + 6.5, renewed + 2))
    assert env.call("get", {"qobi_rpc_session": gone})[0] == NOT_FOUND
    if time.monotonic() < renewed + 5:
        assert env.call("get", {"qobi_rpc_session": sid})[0] == OK   # would be gone unrenewed
        code, data = env.call("list", {"qobi_rpc_session": sid})
        assert code == OK and 1 <= data["expires"] <= 6   # list does not renew
    until(time.monotonic() + 8)
    assert env.call("list", {"qobi_rpc_session": sid})[0] == NOT_FOUND
    assert os.listdir(os.path.join(env.root, "var/run/mirrad/sessions")) == []


def test_sessions_survive_a_restart(env):
    sid = login(env, "root", "secret", timeout=100)[1]["qobi_rpc_session"]
    t0 = time.monotonic()
    short = env.call("create", {"timeout": 10})[1]["qobi_rpc_session"]
    time.sleep(2.5)
    assert env.access(short, "a", "b") is False  # renews without a change to save
    env.call("set", {"qobi_rpc_session": sid, "values": {"token": "t0"}})
    path = os.path.join(env.root, "var/run/mirrad/sessions", sid)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    with open(path) as f:
        assert "secret" not in f.read()
    # A file with a bad name or bad contents is not restored.
    with open(os.path.join(env.root, "var/run/mirrad/sessions", "f" * 32), "w") as f:
        f.write("not json")
    env.stop_mirrad()
    env.start_mirrad()
    assert env.access(sid, "vek", "get") is True
    assert env.call("get", {"qobi_rpc_session": sid})[1] == {"values": {"token": "t0",
                                                                        "username": "root"}}
    code, data = env.call("list", {"qobi_rpc_session": sid})
    assert 96 <= data["expires"] <= 100
    # The renewal was written at shutdown: more left than without it.
    unrenewed = 10 - (time.monotonic() - t0)
    assert env.call("list", {"qobi_rpc_session": short})[1]["expires"] > unrenewed + 1
    assert env.call("list", {"qobi_rpc_session": "f" * 32})[0] == NOT_FOUND


def test_failed_random_read_fails_create(env):
    os.unlink(os.path.join(env.root, "dev/urandom"))
    assert env.call("create", {})[0] == UNKNOWN
    assert login(env, "root", "secret")[0] == UNKNOWN
    assert env.alive()


def test_bad_input_never_crashes(env):
    sid = env.call("create", {})[1]["qobi_rpc_session"]
    huge = "x" * 60000
    cases = [
        ("login", {}, INVALID),
        ("login", {"username": 1, "password": "x"}, INVALID),
        ("login", {"username": "root"}, INVALID),
        ("login", {"username": "root", "password": "secret", "timeout": -5}, INVALID),
        ("login", {"username": huge, "password": huge}, DENIED),
        ("login", {"username": "root\nx", "password": "secret"}, DENIED),
        ("create", {"timeout": -1}, INVALID),
        ("access", {"qobi_rpc_session": sid}, INVALID),
        ("access", {"qobi_rpc_session": 7, "object": "a", "function": "b"}, INVALID),
        ("access", {"qobi_rpc_session": "../../etc/shadow", "object": "a", "function": "b"},
         NOT_FOUND),
        ("access", {"qobi_rpc_session": huge, "object": "a", "function": "b"}, NOT_FOUND),
        ("grant", {"qobi_rpc_session": sid}, INVALID),
        ("grant", {"qobi_rpc_session": sid, "objects": "a"}, INVALID),
        ("grant", {"qobi_rpc_session": sid, "objects": [["a"]]}, INVALID),
        ("grant", {"qobi_rpc_session": sid, "objects": [["a", "b", "c"]]}, INVALID),
        ("grant", {"qobi_rpc_session": sid, "objects": [[1, 2]]}, INVALID),
        ("grant", {"qobi_rpc_session": sid, "objects": [["ok", "x"], "bad"]}, INVALID),
        ("grant", {"qobi_rpc_session": "nope", "objects": [["a", "b"]]}, NOT_FOUND),
        ("set", {"qobi_rpc_session": sid}, INVALID),
        ("set", {"qobi_rpc_session": sid, "values": [1, 2]}, INVALID),
        ("set", {"qobi_rpc_session": sid, "values": {"big": huge}}, OK),
        ("get", {"qobi_rpc_session": sid, "keys": [1]}, INVALID),
        ("get", {"qobi_rpc_session": sid, "keys": "token"}, INVALID),
        ("unset", {"qobi_rpc_session": sid, "keys": [{"a": 1}]}, INVALID),
        ("destroy", {}, INVALID),
        ("destroy", {"qobi_rpc_session": ""}, NOT_FOUND),
        ("list", {"qobi_rpc_session": "x" * 31}, NOT_FOUND),
    ]
    for method, msg, want in cases:
        assert env.call(method, msg)[0] == want, (method, msg)
    # A failed grant changed nothing.
    assert env.access(sid, "ok", "x") is False
    assert env.call("get", {"qobi_rpc_session": sid, "keys": ["big"]})[1] == {
        "values": {"big": huge}}
    assert env.alive()
