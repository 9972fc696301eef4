# The PID 1 programs on the host: halvo in test mode against a bus daemon,
# the console prompt on a pseudo terminal, and the early init with halvo as
# PID 1 of a PID and mount namespace over a staged root.
import os
import pty
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

import pytest

HALVO = os.environ["HALVO"]
HALVO_INIT = os.environ["HALVO_INIT"]
ASKFIRST = os.environ["ASKFIRST"]
QOBID = os.environ["QOBID"]
UDEVTRIGGER = os.environ["UDEVTRIGGER"]
QOBI = os.environ["QOBI"]
BUSYBOX = "/bin/busybox"
PROMPT = b"Please press Enter to activate this console."


def wait_for(pred, timeout=15.0, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


class Reader:
    """Collects what a descriptor delivers, in a thread."""

    def __init__(self, fd):
        self.fd = fd
        self.data = b""
        self.times = []
        self.lock = threading.Lock()
        self.stopped = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def stop(self):
        """Ends the thread; only then may the descriptor be closed, since a
        new one with the same number would be read here too."""
        self.stopped = True
        self.thread.join()

    def _run(self):
        while not self.stopped:
            try:
                r, _, _ = select.select([self.fd], [], [], 0.2)
                if not r:
                    continue
                chunk = os.read(self.fd, 4096)
            except OSError:
                return
            if not chunk:
                return
            with self.lock:
                self.data += chunk
                self.times.extend([time.monotonic()] * len(chunk))

    def text(self):
        with self.lock:
            return self.data

    def wait(self, needle, timeout=15.0, count=1):
        return wait_for(lambda: self.text().count(needle) >= count, timeout)


# --- test mode ---------------------------------------------------------------


def test_usage_on_unknown_option():
    r = subprocess.run([HALVO, "-x"], capture_output=True, timeout=10)
    assert r.returncode == 1
    assert r.stderr.endswith(
        b"Usage: %s [options]\nOptions:\n\t-s <path>\tPath to qobi socket\n"
        b"\t-h <path>\trun as hotplug daemon\n\t-d <level>\tEnable debug messages\n"
        b"\t-S\t\tPrint messages to stdout\n\n" % HALVO.encode())


def test_test_mode_connects_backs_off_and_rejoins(tmp_path):
    sock = str(tmp_path / "qobi.sock")
    env = dict(os.environ, DBGLVL="4")
    halvo = subprocess.Popen([HALVO, "-S", "-s", sock], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, env=env)
    out = Reader(halvo.stderr.fileno())
    qobid = None
    try:
        # No daemon yet: attempts fail, at 50, 100, 200 ... ms.
        assert out.wait(b"Connection to qobi failed", count=3)
        qobid = subprocess.Popen([QOBID, "-s", sock])
        assert out.wait(b"Connected to qobi, id=")
        # The daemon dies and comes back: the client joins again.
        qobid.kill()
        qobid.wait()
        qobid = subprocess.Popen([QOBID, "-s", sock])
        assert out.wait(b"Connected to qobi, id=", count=2)
        assert halvo.poll() is None
    finally:
        halvo.terminate()
        halvo.wait(timeout=10)
        out.stop()
        if qobid:
            qobid.kill()
            qobid.wait()


@pytest.fixture
def test_mode(tmp_path):
    """qobid and halvo in test mode; yields a function that calls the bus."""
    sock = str(tmp_path / "qobi.sock")
    qobid = subprocess.Popen([QOBID, "-s", sock])
    halvo = subprocess.Popen([HALVO, "-S", "-s", sock], stderr=subprocess.PIPE)
    out = Reader(halvo.stderr.fileno())
    try:
        assert out.wait(b"Connected to qobi, id=")

        def call(method, args, obj="system"):
            return subprocess.run([QOBI, "-s", sock, "call", obj, method, args],
                                  capture_output=True, text=True, timeout=20)
        call.sock = sock
        yield call
    finally:
        halvo.terminate()
        halvo.wait(timeout=10)
        out.stop()
        qobid.kill()
        qobid.wait()


def test_system_watchdog_settings(test_mode):
    import json
    # The ping period is at most half the timeout.
    r = test_mode("watchdog", '{"frequency": 20, "timeout": 30}')
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"status": "offline", "timeout": 30, "frequency": 15,
                                    "magicclose": False}
    # A timeout not above the period becomes twice the period.
    r = test_mode("watchdog", '{"timeout": 10, "magicclose": true}')
    assert json.loads(r.stdout) == {"status": "offline", "timeout": 30, "frequency": 15,
                                    "magicclose": True}
    # A period of 0 is ignored.
    r = test_mode("watchdog", '{"frequency": 0}')
    assert json.loads(r.stdout)["frequency"] == 15


def test_system_signal(test_mode):
    victim = subprocess.Popen(["sleep", "60"])
    try:
        # Process groups and every process are out of reach.
        for bad in ('{"pid": 0, "signum": 15}', '{"pid": -1, "signum": 15}',
                    '{"pid": %d, "signum": 99999}' % victim.pid, '{"signum": 15}'):
            r = test_mode("signal", bad)
            assert r.returncode != 0 and "Invalid argument" in r.stderr, bad
        assert victim.poll() is None
        r = test_mode("signal", '{"pid": %d, "signum": 15}' % victim.pid)
        assert r.returncode == 0, r.stderr
        assert victim.wait(timeout=10) == -15
    finally:
        if victim.poll() is None:
            victim.kill()
            victim.wait()


def test_system_board_and_info(test_mode):
    import json
    r = test_mode("board", "{}")
    assert r.returncode == 0, r.stderr
    board = json.loads(r.stdout)
    assert board["kernel"] == os.uname().release
    assert board["hostname"] == os.uname().nodename
    assert isinstance(board["release"], dict)
    r = test_mode("info", "{}")
    assert r.returncode == 0, r.stderr
    info = json.loads(r.stdout)
    assert len(info["load"]) == 3
    assert set(info["memory"]) == {"total", "free", "shared", "buffered", "available", "cached"}
    assert info["memory"]["total"] > 0 and info["memory"]["available"] > 0
    for fs in ("root", "tmp"):
        assert set(info[fs]) == {"total", "free", "used", "avail"}
        assert info[fs]["used"] == info[fs]["total"] - info[fs]["free"]
    assert set(info["swap"]) == {"total", "free"}
    assert abs(info["uptime"] - float(open("/proc/uptime").read().split()[0])) < 5


def test_system_sysupgrade_needs_path_and_prefix_and_a_validated_image(test_mode):
    for bad in ('{}', '{"path": "/tmp/x.bin"}', '{"prefix": "/tmp"}'):
        r = test_mode("sysupgrade", bad)
        assert r.returncode != 0 and "Invalid argument" in r.stderr, bad
    # No validator on the host: the image cannot be validated, nothing stops.
    r = test_mode("sysupgrade", '{"path": "/tmp/x.bin", "prefix": "/tmp"}')
    assert r.returncode != 0
    r = test_mode("validate_firmware_image", '{"path": "/tmp/x.bin"}')
    assert r.returncode != 0
    r = test_mode("board", "{}")
    assert r.returncode == 0, "halvo still serves"


def service_call(test_mode, method, args):
    import json
    r = test_mode(method, json.dumps(args), obj="service")
    return r


def instances(test_mode, name):
    import json
    r = service_call(test_mode, "list", {"name": name})
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout).get(name, {}).get("instances", {})


def test_service_set_update_tiers_add_and_delete(test_mode, tmp_path):
    hup = tmp_path / "hup"
    sleeper = ["/bin/sh", "-c", "trap 'echo HUP >> %s' HUP; while :; do sleep 0.1; done" % hup]
    desc = {"a": {"command": ["/bin/sleep", "1000"], "data": {"k": "v1"}},
            "b": {"command": sleeper, "reload_signal": 1}}
    r = service_call(test_mode, "set", {"name": "svc", "instances": desc})
    assert r.returncode == 0, r.stderr
    assert wait_for(lambda: all(i.get("running") for i in instances(test_mode, "svc").values())
                    and len(instances(test_mode, "svc")) == 2)
    pids = {k: v["pid"] for k, v in instances(test_mode, "svc").items()}
    assert instances(test_mode, "svc")["a"]["data"] == {"k": "v1"}

    # The same description, and one with only other data: nothing restarts.
    service_call(test_mode, "set", {"name": "svc", "instances": desc})
    desc["a"]["data"] = {"k": "v2"}
    service_call(test_mode, "set", {"name": "svc", "instances": desc})
    time.sleep(0.5)
    now = instances(test_mode, "svc")
    assert {k: v["pid"] for k, v in now.items()} == pids
    assert now["a"]["data"] == {"k": "v2"}

    # A changed command restarts "a"; "b" with a reload signal is signalled
    # and keeps running.
    desc["a"]["command"] = ["/bin/sleep", "2000"]
    desc["b"]["command"] = sleeper + ["x"]
    service_call(test_mode, "set", {"name": "svc", "instances": desc})
    assert wait_for(lambda: instances(test_mode, "svc")["a"].get("pid") not in (None, pids["a"])
                    and instances(test_mode, "svc")["a"].get("running"))
    assert wait_for(lambda: hup.exists()), "the reload signal reached b"
    assert instances(test_mode, "svc")["b"]["pid"] == pids["b"]

    # add keeps what it does not name; set drops it.
    service_call(test_mode, "add", {"name": "svc", "instances": {"c": {"command": ["/bin/sleep", "1000"]}}})
    assert wait_for(lambda: set(instances(test_mode, "svc")) == {"a", "b", "c"})
    service_call(test_mode, "set", {"name": "svc", "instances": {"c": {"command": ["/bin/sleep", "1000"]}}})
    assert wait_for(lambda: set(instances(test_mode, "svc")) == {"c"})

    # delete: one instance, then the service; unknown names are not found.
    r = service_call(test_mode, "delete", {"name": "svc", "instance": "nope"})
    assert r.returncode != 0 and "Not found" in r.stderr
    assert service_call(test_mode, "delete", {"name": "svc", "instance": "c"}).returncode == 0
    assert service_call(test_mode, "delete", {"name": "svc"}).returncode == 0
    import json
    r = service_call(test_mode, "list", {"name": "svc"})
    assert json.loads(r.stdout) == {}


def test_service_names_and_descriptions_are_checked(test_mode):
    for bad in ({}, {"name": ""}, {"name": "."}, {"name": ".."}, {"name": "../../tmp/x"},
                {"name": "ok", "instances": {"a/b": {"command": ["/bin/true"]}}},
                {"name": "ok", "instances": {"..": {"command": ["/bin/true"]}}}):
        r = service_call(test_mode, "set", bad)
        assert r.returncode != 0 and "Invalid argument" in r.stderr, bad
    # An instance with nice 25 is kept but never started.
    r = service_call(test_mode, "set", {"name": "nicesvc", "instances": {
        "i": {"command": ["/bin/sleep", "100"], "nice": 25}}})
    assert r.returncode == 0
    time.sleep(0.3)
    assert instances(test_mode, "nicesvc")["i"]["running"] is False


def test_service_state_signal_and_triggers(test_mode, tmp_path):
    import json
    mark = tmp_path / "ran"
    r = service_call(test_mode, "set", {
        "name": "trig",
        "instances": {"i": {"command": ["/bin/sleep", "1000"]}},
        "triggers": [["config.change",
                      ["if", ["eq", "package", "foo"],
                       ["run_script", "/bin/sh", "-c", "echo ran >> %s" % mark]], 400]]})
    assert r.returncode == 0, r.stderr
    assert wait_for(lambda: instances(test_mode, "trig")["i"].get("running"))
    # Two changes within the delay run the script once; another package none.
    for pkg in ("foo", "foo", "bar"):
        service_call(test_mode, "event", {"type": "config.change", "data": {"package": pkg}})
    assert wait_for(lambda: mark.exists())
    time.sleep(0.8)
    assert mark.read_text() == "ran\n"

    # state false stops the instances, true starts them again.
    assert service_call(test_mode, "state", {"name": "trig", "spawn": False}).returncode == 0
    assert wait_for(lambda: not instances(test_mode, "trig")["i"]["running"])
    assert service_call(test_mode, "state", {"name": "trig", "spawn": True}).returncode == 0
    assert wait_for(lambda: instances(test_mode, "trig")["i"]["running"])
    pid = instances(test_mode, "trig")["i"]["pid"]
    assert service_call(test_mode, "signal", {"name": "trig", "signal": 15}).returncode == 0
    assert wait_for(lambda: instances(test_mode, "trig")["i"].get("pid") != pid)
    r = service_call(test_mode, "signal", {"name": "nope"})
    assert r.returncode != 0
    r = service_call(test_mode, "get_data", {"name": "trig"})
    assert r.returncode == 0 and json.loads(r.stdout) == {"trig": {}}
    service_call(test_mode, "delete", {"name": "trig"})

    # An instance's own triggers run on its updates.
    upd = tmp_path / "updated"
    inst = {"command": ["/bin/sleep", "1000"],
            "triggers": [["instance.update", ["run_script", "/bin/sh", "-c", "echo $0 >> %s" % upd, "upd"]]]}
    service_call(test_mode, "set", {"name": "itrig", "instances": {"i": inst}})
    assert not upd.exists()
    inst["command"] = ["/bin/sleep", "2000"]
    service_call(test_mode, "set", {"name": "itrig", "instances": {"i": inst}})
    assert wait_for(lambda: upd.exists() and upd.read_text() == "upd\n")
    service_call(test_mode, "delete", {"name": "itrig"})


def test_service_events_reach_subscribers(test_mode):
    sub = subprocess.Popen([QOBI, "-s", test_mode.sock, "subscribe", "service"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = Reader(sub.stdout.fileno())
    try:
        time.sleep(0.5)
        service_call(test_mode, "set", {"name": "ev", "instances": {"i": {"command": ["/bin/true"]}}})
        assert out.wait(b'"service.start"') or out.wait(b"service.start"), out.text()
        assert out.wait(b"instance.start"), out.text()
        assert out.wait(b"instance.stop"), out.text()
        service_call(test_mode, "delete", {"name": "ev"})
        assert out.wait(b"service.stop"), out.text()
        assert b'"service": "ev"' in out.text() or b'"service":"ev"' in out.text()
    finally:
        sub.terminate()
        sub.wait(timeout=10)
        out.stop()


def test_containers_are_a_tree_of_their_own(test_mode):
    import json
    desc = {"name": "box", "instances": {"c": {"command": ["/bin/sleep", "1000"]}}}
    assert test_mode("set", json.dumps(desc), obj="container").returncode == 0

    def containers():
        r = test_mode("list", "{}", obj="container")
        return json.loads(r.stdout)
    assert wait_for(lambda: containers().get("box", {}).get("instances", {}).get("c", {}).get("running"))
    # The services do not see it, nor a service of the same name the container.
    assert "box" not in json.loads(service_call(test_mode, "list", {}).stdout)
    service_call(test_mode, "set", {"name": "box", "instances": {"s": {"command": ["/bin/sleep", "1000"]}}})
    assert set(containers()["box"]["instances"]) == {"c"}
    assert test_mode("add", json.dumps({"name": "box", "instances": {"d": {"command": ["/bin/sleep", "1000"]}}}),
                     obj="container").returncode == 0
    assert wait_for(lambda: set(containers()["box"]["instances"]) == {"c", "d"})
    # state stops and starts them; delete removes the container alone.
    assert test_mode("state", json.dumps({"name": "box", "spawn": False}), obj="container").returncode == 0
    assert wait_for(lambda: not any(i["running"] for i in containers()["box"]["instances"].values()))
    assert test_mode("state", json.dumps({"name": "box", "spawn": True}), obj="container").returncode == 0
    assert wait_for(lambda: all(i["running"] for i in containers()["box"]["instances"].values()))
    assert test_mode("get_features", "{}", obj="container").stdout.strip() in ("{}", "{\n}", "{\n\t\n}")
    assert test_mode("console_attach", json.dumps({"name": "box"}), obj="container").returncode != 0
    for bad in ({}, {"name": ".."}, {"name": "a/b"}):
        r = test_mode("set", json.dumps(bad), obj="container")
        assert r.returncode != 0 and "Invalid argument" in r.stderr, bad
    assert test_mode("delete", json.dumps({"name": "box"}), obj="container").returncode == 0
    assert containers() == {}
    assert "box" in json.loads(service_call(test_mode, "list", {}).stdout)
    assert test_mode("delete", json.dumps({"name": "box"}), obj="container").returncode != 0


# --- the console prompt ------------------------------------------------------


def run_on_pty(argv, keys):
    master, slave = pty.openpty()
    p = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave)
    os.close(slave)
    out = Reader(master)
    try:
        assert out.wait(PROMPT, timeout=10)
        if keys is not None:
            os.write(master, keys)
        p.wait(timeout=10)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    time.sleep(0.1)
    out.stop()
    os.close(master)
    return p.returncode, out.text()


def test_prompt_waits_for_enter_then_runs_the_program():
    rc, text = run_on_pty([ASKFIRST, "/bin/echo", "shell-here"], b"\n")
    assert rc == 0
    assert text.startswith(PROMPT + b"\r\n")
    assert text.index(b"shell-here") > text.index(PROMPT)


def test_prompt_without_program_and_at_end_of_input():
    rc, text = run_on_pty([ASKFIRST], b"\n")
    assert rc == 255
    assert b"%s needs to be called with at least 1 parameter" % ASKFIRST.encode() in text
    rc, text = run_on_pty([ASKFIRST, "/nonexistent/prog"], b"\n")
    assert rc == 255 and b"Failed to execute /nonexistent/prog" in text
    r = subprocess.run([ASKFIRST, "/bin/echo", "never"], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=10)
    assert r.returncode == 255
    assert r.stdout == PROMPT + b"\n"


# --- the cold-plug trigger --------------------------------------------------


def expected_devices():
    """The devices the trigger must list, by a walk of the same rules."""
    def is_device(entry):
        try:
            return (os.stat(entry + "/dev").st_mode & 0o400 and
                    os.stat(entry + "/uevent").st_mode & 0o200)
        except OSError:
            return False

    def scan(d):
        try:
            names = os.listdir(d)
        except OSError:
            return []
        out = []
        for n in names:
            e = d + "/" + n
            if n.startswith(".") or len(e) > 511 or not is_device(e):
                continue
            out.append(os.path.realpath(e))
        return out

    def subdirs(top):
        try:
            return [top + "/" + n for n in os.listdir(top) if not n.startswith(".")]
        except OSError:
            return []

    devs = []
    for b in subdirs("/sys/bus"):
        devs += scan(b + "/devices")
    for c in subdirs("/sys/class"):
        devs += scan(c)
    if not os.path.exists("/sys/class/block"):
        devs += scan("/sys/block")
    return devs


def test_udevtrigger_dry_run_lists_the_devices_of_sys():
    if not os.path.isdir("/sys/class"):
        pytest.skip("no sysfs")
    # -n: nothing is written to the host's uevent files.
    r = subprocess.run([UDEVTRIGGER, "-n", "-v"], capture_output=True, timeout=60)
    assert r.returncode == 0
    listed = r.stdout.decode().splitlines()
    assert sorted(listed) == sorted(expected_devices())
    assert all(p.startswith("/sys/") and ".." not in p for p in listed)


def test_udevtrigger_usage():
    r = subprocess.run([UDEVTRIGGER, "-h"], capture_output=True, timeout=10)
    assert r.returncode == 0
    assert r.stdout == (b"Usage: udevtrigger OPTIONS\n"
                        b"  -v                    print the list of devices while running\n"
                        b"  -n                    do not actually trigger the events\n"
                        b"  -h                    print this text\n")


# --- PID 1 in a namespace ----------------------------------------------------

# The comment is longer than the line buffer: no piece of it may run.
INITTAB = ("::sysinit:/etc/init.d/rcS S boot\n"
           "::shutdown:/etc/init.d/rcS K shutdown\n"
           "::askconsole:/etc/login.sh\n"
           "#" + "x" * 130 + " ::respawn:/etc/evil.sh\n"
           "tty9::askfirst:/etc/login.sh\n"
           "::bogus:/bin/true\n")

NS_WRAPPER = """\
set -e
R="$1"; PTS="$2"
mount --make-rprivate /
mount --bind /usr "$R/usr"
mount --bind /dev/null "$R/dev/null"
mount --bind "$PTS" "$R/dev/console"
mount -t proc proc "$R/proc"
mount --bind "$R/cmdline" "$R/proc/cmdline"
exec chroot "$R" /sbin/init
"""


def namespaces_work():
    args = ["unshare", "--pid", "--fork", "--mount"]
    if os.geteuid() != 0:
        args += ["--user", "--map-root-user"]
    try:
        r = subprocess.run(args + ["true"], capture_output=True, timeout=20)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return args if r.returncode == 0 else None


class Staged:
    """A root with our programs, busybox scripts and the host's /usr."""

    def __init__(self, rc_scripts, cmdline="init_debug=4"):
        self.root = tempfile.mkdtemp(prefix="halvo_root.")
        r = self.root
        os.chmod(r, 0o755)
        for d in ("usr", "sbin", "etc/rc.d", "etc/init.d", "proc", "sys", "dev", "tmp", "var"):
            os.makedirs(os.path.join(r, d), exist_ok=True)
        for link, target in (("bin", "usr/bin"), ("lib", "usr/lib"), ("lib64", "usr/lib64"),
                             ("var/run", "/tmp/run")):
            os.symlink(target, os.path.join(r, link))
        for src, name in ((HALVO_INIT, "init"), (HALVO, "halvo"), (ASKFIRST, "askfirst"),
                          (QOBID, "qobid"), (UDEVTRIGGER, "udevtrigger")):
            shutil.copy(src, os.path.join(r, "sbin", name))
        self.write("etc/inittab", INITTAB)
        self.write("etc/preinit", "echo preinit-ran > /dev/console\n")
        self.write("etc/login.sh", "#!/bin/busybox sh\necho LOGIN-OK\nexec busybox sleep 1000\n",
                   0o755)
        self.write("etc/evil.sh", "#!/bin/busybox sh\necho EVIL-RAN\n", 0o755)
        for name, body in rc_scripts.items():
            self.write("etc/rc.d/" + name, "#!/bin/busybox sh\n" + body, 0o755)
        users = "root:x:0:0:root:/root:/bin/sh\n"
        groups = "root:x:0:\n"
        if os.geteuid() == 0:
            # Only real root can drop to another user in the namespace.
            users += "qobi:x:81:81:qobi:/var/run/qobi:/bin/false\n"
            groups += "qobi:x:81:\n"
        self.write("etc/passwd", users)
        self.write("etc/group", groups)
        self.write("cmdline", cmdline + "\n")
        self.write("dev/console", "")
        self.write("dev/null", "")
        self.write("dev/kmsg", "")
        self.log = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.log.bind(os.path.join(r, "dev/log"))
        os.chmod(os.path.join(r, "dev/log"), 0o666)
        self.syslog = b""
        self.proc = None
        self.master = None

    def write(self, rel, text, mode=0o644):
        path = os.path.join(self.root, rel)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)

    def start(self, ns_args, extra_env=None, watchdog_fd=None):
        self.errors = open(os.path.join(self.root, "wrapper.log"), "wb")
        # The test keeps the slave open: the master would report an error
        # whenever no process has the terminal open.
        self.master, self.slave = pty.openpty()
        self.console = Reader(self.master)
        env = {"container": "1", "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
               "ASAN_OPTIONS": "detect_leaks=0"}
        env.update(extra_env or {})
        self.proc = subprocess.Popen(
            ns_args + ["/bin/sh", "-c", NS_WRAPPER, "sh", self.root, os.ttyname(self.slave)],
            stdin=subprocess.DEVNULL, stdout=self.errors, stderr=self.errors,
            env=env, start_new_session=True,
            # The watchdog stand-in becomes descriptor 5 of the child only.
            pass_fds=(5, watchdog_fd) if watchdog_fd is not None else (),
            preexec_fn=(lambda: os.dup2(watchdog_fd, 5)) if watchdog_fd is not None else None)

    def kmsg(self):
        with open(os.path.join(self.root, "dev/kmsg"), "rb") as f:
            return f.read()

    def syslog_text(self):
        self.log.setblocking(False)
        while True:
            try:
                self.syslog += self.log.recv(65536) + b"\n"
            except BlockingIOError:
                return self.syslog

    def logs(self):
        with open(os.path.join(self.root, "wrapper.log"), "rb") as f:
            wrapper = f.read()
        return self.kmsg() + self.syslog_text() + wrapper

    def wait_log(self, needle, timeout=20.0, count=1):
        return wait_for(lambda: self.logs().count(needle) >= count, timeout)

    def init_pid(self):
        """The host pid of PID 1 in the namespace (the child of unshare)."""
        def child():
            try:
                with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                    kids = f.read().split()
            except OSError:
                return None
            return int(kids[0]) if kids else None
        return wait_for(child, 10)

    def children_named(self, pid, comm):
        found = []
        try:
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                kids = [int(k) for k in f.read().split()]
        except OSError:
            return found
        for k in kids:
            try:
                with open("/proc/%d/comm" % k) as f:
                    if f.read().strip() == comm:
                        found.append(k)
            except OSError:
                pass
        return found

    def close(self):
        if self.proc and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except OSError:
                pass
            pid = self.init_pid() if self.proc.poll() is None else None
            if pid:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            self.proc.wait(timeout=20)
        if self.master is not None:
            self.console.stop()
            os.close(self.slave)
            os.close(self.master)
        self.log.close()
        subprocess.run(["rm", "-rf", self.root])


@pytest.fixture
def ns():
    args = namespaces_work()
    if not args:
        pytest.skip("PID and mount namespaces are not available here")
    roots = []

    def make(*a, **kw):
        s = Staged(*a, **kw)
        roots.append(s)
        return s, args

    yield make
    for s in roots:
        s.close()


def in_order(text, needles):
    pos = 0
    for n in needles:
        i = text.find(n, pos)
        assert i >= 0, "%r missing after offset %d in %r" % (n, pos, text)
        pos = i + len(n)


def test_pid1_boot_prompt_bus_respawn_watchdog_and_shutdown(ns):
    staged, args = ns({"S10boot": "echo boot-script-$1\n",
                       "K10stop": "echo shutdown-script-$1\n"})
    rfd, wfd = os.pipe()
    try:
        staged.start(args, {"WDTFD": "5"}, watchdog_fd=wfd)
    finally:
        os.close(wfd)
    watchdog = Reader(rfd)
    try:
        # The console prompt of the askconsole entry, then the shell.
        assert staged.console.wait(PROMPT, timeout=30), staged.logs()
        assert staged.wait_log(b"- init complete -"), staged.logs()
        in_order(staged.logs(), [
            b"init: Console is alive", b"Watchdog handover: fd=5", b"- preinit -",
            b"Exec to real halvo now", b"halvo: - early -", b"Coldplug complete",
            b"- qobi", b"Connected to qobi, id=", b"- init -", b"- init complete -"])
        text = staged.console.text()
        assert b"preinit-ran" in text and b"boot-script-boot" in text
        os.write(staged.master, b"\n")
        assert staged.console.wait(b"LOGIN-OK")
        logs = staged.logs()
        assert b"Unknown init handler bogus" in logs
        assert b"EVIL-RAN" not in staged.console.text()
        if os.geteuid() == 0:
            assert b"- qobi -" in logs
        else:
            assert b"- qobi (running as root!) -" in logs

        # The bus daemon dies: the instance core starts it again after its
        # one second delay and halvo joins the new daemon.
        init = staged.init_pid()
        qobid = wait_for(lambda: staged.children_named(init, "qobid"))
        assert qobid, staged.logs()
        os.kill(qobid[0], signal.SIGKILL)
        assert staged.wait_log(b"Connected to qobi, id=", count=2), staged.logs()
        again = wait_for(lambda: staged.children_named(init, "qobid"))
        assert again and again != qobid
        assert b"exit with error code 137" in staged.logs()

        # The watchdog is fed every 5000 ms.
        assert wait_for(lambda: watchdog.text().count(b"X") >= 4, 20), watchdog.text()
        assert set(watchdog.text()[:-1] if watchdog.text().endswith(b"V") else watchdog.text()) == {ord("X")}
        gap = watchdog.times[-1] - watchdog.times[-2]
        assert 4.9 <= gap <= 6.5, watchdog.times

        # The bus stops the watchdog with a magic close: "V", then closed.
        if os.geteuid() == 0:
            sock = os.path.join(staged.root, "tmp/run/qobi/qobi.sock")
            r = subprocess.run(["nsenter", "-t", str(init), "-m", "--", QOBI, "-s", sock,
                                "call", "system", "watchdog",
                                '{"magicclose": true, "stop": true}'],
                               capture_output=True, text=True, timeout=20)
            assert r.returncode == 0, r.stderr
            assert '"status": "offline"' in r.stdout
            assert wait_for(lambda: watchdog.text().endswith(b"V"), 10), watchdog.text()

        # SIGTERM: the shutdown scripts, every process ended, the reboot.
        os.kill(init, signal.SIGTERM)
        assert staged.console.wait(b"shutdown-script-shutdown"), staged.logs()
        staged.proc.wait(timeout=30)
        in_order(staged.logs(), [b"- shutdown -", b"- SIGTERM processes -",
                                 b"- SIGKILL processes -", b"- reboot -"])
    finally:
        watchdog.stop()
        os.close(rfd)


def test_pid1_sigterm_during_boot_scripts(ns):
    staged, args = ns({"S10slow": "echo slow-started\nexec busybox sleep 60\n",
                       "S20never": "echo never-reached\n",
                       "K10stop": "echo shutdown-script-$1\n"})
    staged.start(args)
    assert staged.console.wait(b"slow-started", timeout=30), staged.logs()
    init = staged.init_pid()
    os.kill(init, signal.SIGTERM)
    assert staged.console.wait(b"shutdown-script-shutdown"), staged.logs()
    # A second request changes nothing: the shutdown runs once.
    os.kill(init, signal.SIGTERM)
    staged.proc.wait(timeout=30)
    logs = staged.logs()
    assert logs.count(b"- shutdown -") == 1
    assert b"- init complete -" not in logs
    assert b"never-reached" not in staged.console.text()
    in_order(logs, [b"- init -", b"- shutdown -", b"- reboot -"])


def test_pid1_bad_boot_entry_stays_in_init(ns):
    staged, args = ns({"S10boot": "echo boot-script-$1\n"})
    staged.write("etc/inittab", "::sysinit:/etc/init.d/rcS S\n::askconsole:/etc/login.sh\n")
    staged.start(args)
    assert staged.console.wait(PROMPT, timeout=30), staged.logs()
    assert staged.wait_log(b"valid format is rcS <S|K> <param>")
    time.sleep(1)
    assert b"- init complete -" not in staged.logs()
    assert b"boot-script" not in staged.console.text()
    # The bus method reboots from any state below shutdown.
    if os.geteuid() == 0:
        sock = os.path.join(staged.root, "tmp/run/qobi/qobi.sock")
        subprocess.run(["nsenter", "-t", str(staged.init_pid()), "-m", "--", QOBI, "-s", sock,
                        "call", "system", "reboot"], capture_output=True, timeout=20)
        staged.proc.wait(timeout=30)
        in_order(staged.logs(), [b"- init -", b"- shutdown -", b"- SIGTERM processes -",
                                 b"- reboot -"])


@pytest.mark.parametrize("debug_level,wdtfd,want,unwanted", [
    # A level from preinit in 1..4 reaches halvo; level 3 shows level-2 and
    # level-3 messages but not those of level 4.
    ("3", None, [b"Create service qobi"], [b"Change state"]),
    # Out of range or not a number: the level stays 0.
    ("7", None, [], [b"Create service qobi"]),
    ("junk", None, [b"failed to read debug level"], [b"Create service qobi"]),
    # A watchdog descriptor that is not a number is not taken.
    (None, "5x", [], [b"- watchdog -"]),
])
def test_pid1_debug_level_file_and_bad_wdtfd(ns, debug_level, wdtfd, want, unwanted):
    staged, args = ns({"S10boot": "echo boot-script-$1\n"}, cmdline="quiet")
    if debug_level is not None:
        staged.write("etc/preinit", "echo %s > /tmp/debug_level\n" % debug_level)
    staged.start(args, {"WDTFD": wdtfd} if wdtfd else {})
    assert staged.console.wait(PROMPT, timeout=30), staged.logs()
    assert staged.wait_log(b"- init complete -"), staged.logs()
    logs = staged.logs()
    for w in want:
        assert w in logs
    for u in unwanted:
        assert u not in logs


# --- the stand-alone hotplug daemon ---------------------------------------------


def test_hotplug_daemon_runs_rules_on_kernel_events(tmp_path):
    """`halvo -h rules` on the host kernel's uevent socket: a synthetic
    "change" event of the null device reaches the rules, which run a
    command with the event in its environment."""
    if os.geteuid() != 0:
        pytest.skip("synthetic kernel events need root")
    out = tmp_path / "events"
    rules = tmp_path / "rules.json"
    rules.write_text('[ [ "if", [ "and", [ "eq", "ACTION", "change" ], [ "eq", "DEVNAME", "null" ] ],'
                     ' [ [ "exec", "/bin/sh", "-c", "echo \\"$ACTION $SUBSYSTEM $DEVNAME $MAJOR:$MINOR\\" >> %s" ] ] ] ]'
                     % out)
    d = subprocess.Popen([HALVO, "-S", "-d", "4", "-h", str(rules)], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    log = Reader(d.stderr.fileno())
    try:
        time.sleep(0.5)
        assert d.poll() is None, log.text()
        try:
            with open("/sys/class/mem/null/uevent", "w") as f:
                f.write("change")
        except OSError as e:
            pytest.skip("cannot trigger a kernel event here: %s" % e)
        assert wait_for(lambda: out.exists() and out.read_text(), 10), log.text()
        assert out.read_text().splitlines()[0] == "change mem null 1:3"
        assert log.wait(b"Launched hotplug exec instance, pid=")
        assert log.wait(b"Finished hotplug exec instance, pid=")
    finally:
        d.terminate()
        d.wait(timeout=10)
        log.stop()



# --- the upgrade daemon ---------------------------------------------------------


def test_upgraded_needs_pid_1_and_two_arguments(tmp_path):
    r = subprocess.run([os.environ["UPGRADED"], "a", "b"], capture_output=True, text=True, timeout=10)
    assert r.returncode == 1 and r.stderr == "this tool needs to run as pid 1\n"
    args = namespaces_work()
    if not args:
        pytest.skip("PID namespaces are not available here")
    r = subprocess.run(args + [os.environ["UPGRADED"], "only-one"], capture_output=True, text=True,
                       timeout=20, cwd=tmp_path)
    assert r.returncode == 1
    assert "sysupgrade stage 2 failed, invalid command line" in r.stderr


@pytest.mark.parametrize("status", [0, 1])
def test_upgraded_runs_stage2_in_the_prefix_then_restarts(tmp_path, status):
    args = namespaces_work()
    if not args:
        pytest.skip("PID namespaces are not available here")
    root = tmp_path / "root"
    (root / "lib/upgrade").mkdir(parents=True)
    shutil.copy(os.environ["UPGRADED_STUB"], root / "lib/upgrade/stage2")
    env = dict(os.environ, STUB_STATUS=str(status), UPGRADE_BACKUP="/tmp/b.tgz", UPGRADE_OPT_KEEP="1",
               ASAN_OPTIONS="detect_leaks=0")
    env.pop("WDTFD", None)
    r = subprocess.run(args + [os.environ["UPGRADED"], "/tmp/fw.bin", "cmd"], capture_output=True,
                       text=True, timeout=30, cwd=root, env=env)
    # Stage 2 ran inside the prefix with the arguments and the variables.
    assert (root / "result").read_text() == ("arg /tmp/fw.bin\narg cmd\nenv UPGRADE_BACKUP=/tmp/b.tgz\n"
                                             "env UPGRADE_OPT_KEEP=1\n")
    if status:
        assert "sysupgrade aborted with return code: 1" in r.stderr
    else:
        assert "aborted" not in r.stderr
    # A restart asked by a PID namespace's first process ends the
    # namespace with SIGHUP: the restart was asked for.
    assert r.returncode in (-signal.SIGHUP, 128 + signal.SIGHUP), (r.returncode, r.stderr)
