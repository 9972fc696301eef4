# The jail launcher on the build machine: options and bad input for
# everyone; capability sets, identities, filters, jails and bundles where
# the test runs as root (and, for jails, where namespaces can be made).
import grp
import json
import os
import re
import select
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

PENND = os.environ["PENND"]
UTRACE = os.environ["UTRACE"]
PROBE = os.environ["STATIC_PROBE"]

ROOT = os.geteuid() == 0


def namespaces_work():
    if not ROOT:
        return False
    r = subprocess.run(["unshare", "-m", "-p", "-u", "-i", "-f", "true"], capture_output=True)
    return r.returncode == 0


need_root = pytest.mark.skipif(not ROOT, reason="needs root")
need_ns = pytest.mark.skipif(not namespaces_work(), reason="needs root and namespaces")


@pytest.fixture
def tmp():
    d = tempfile.mkdtemp(prefix="pennd_test.")
    yield d
    shutil.rmtree(d, ignore_errors=True)


def run(args, **kw):
    return subprocess.run([PENND] + args, capture_output=True, timeout=60, **kw)


def write(tmp, name, obj):
    p = os.path.join(tmp, name)
    with open(p, "w") as f:
        f.write(obj if isinstance(obj, str) else json.dumps(obj))
    return p


def status(text):
    """The first value of each line of /proc/<pid>/status."""
    return dict(re.findall(r"^(\w+):\s*(\S+)", text, re.M))


def mask(*caps):
    return "%016x" % sum(1 << c for c in caps)


REFUSE_MKDIR = {"defaultAction": "SCMP_ACT_ALLOW",
                "syscalls": [{"names": ["mkdir", "mkdirat"], "action": "SCMP_ACT_ERRNO", "errnoRet": 95}]}


def test_help_and_usage_errors():
    for args in ([], ["-Z", "--", "/bin/true"], ["-p"]):
        r = run(args)
        assert r.returncode == 1
        err = r.stderr.decode()
        assert "namespace jail options:" in err and "-o\t\tremont jail root (/) read only" in err
        assert "no jail is built" in err


def test_bad_input_is_refused(tmp):
    caps_unknown = write(tmp, "c1.json", {"bounding": ["CAP_FLY"]})
    caps_outside = write(tmp, "c2.json", {"bounding": ["CAP_KILL"], "effective": ["CAP_CHOWN"]})
    bad_action = write(tmp, "s1.json", {"defaultAction": "SCMP_ACT_MAYBE", "syscalls": []})
    bad_op = write(tmp, "s2.json", {"defaultAction": "SCMP_ACT_ALLOW", "syscalls": [
        {"names": ["read"], "action": "SCMP_ACT_ALLOW", "args": [{"index": 0, "value": 0, "op": "SCMP_CMP_ABOUT"}]}]})
    not_json = write(tmp, "s3.json", "{")
    cases = [
        (["-S", "filter.json", "--", "/bin/true"], "jail: filter.json is not an absolute path"),
        (["-C", "caps.json", "--", "/bin/true"], "jail: caps.json is not an absolute path"),
        (["-r", "etc/passwd", "--", "/bin/true"], "jail: etc/passwd is not an absolute path"),
        (["-p", "--", "true"], "jail: true is not an absolute path"),
        (["-C", caps_unknown, "--", "/bin/true"], "jail: unknown capability CAP_FLY"),
        (["-C", caps_outside, "--", "/bin/true"], "jail: capability CAP_CHOWN (0) is not in bounding set"),
        (["-S", bad_action, "--", "/bin/true"], "jail: unknown seccomp action SCMP_ACT_MAYBE"),
        (["-S", bad_op, "--", "/bin/true"], "jail: unknown seccomp op SCMP_CMP_ABOUT"),
        (["-S", not_json, "--", "/bin/true"], "jail: failed to load"),
        (["-U", "no-such-user-here", "--", "/bin/true"], "jail: failed to get uid/gid for user no-such-user-here"),
        (["-G", "no-such-group-here", "--", "/bin/true"], "jail: failed to get gid for group no-such-group-here"),
        (["-J", os.path.join(tmp, "nobundle")], "jail: failed to load"),
    ]
    for args, msg in cases:
        r = run(args)
        assert r.returncode == 1, args
        assert msg in r.stderr.decode(), (args, r.stderr)


def test_refused_call_gives_its_errno(tmp):
    # A dynamic program: the filter comes through the preload library.
    filt = write(tmp, "f.json", REFUSE_MKDIR)
    target = os.path.join(tmp, "dir")
    r = run(["-S", filt, "--", "/bin/mkdir", target])
    assert r.returncode != 0 and not os.path.exists(target)
    assert "Operation not supported" in r.stderr.decode()
    # Without the filter the same call works.
    assert run(["--", "/bin/mkdir", target]).returncode == 0 and os.path.isdir(target)


def test_static_program_is_filtered(tmp):
    filt = write(tmp, "f.json", REFUSE_MKDIR)
    r = run(["-S", filt, "--", PROBE, os.path.join(tmp, "dir")])
    out = r.stdout.decode()
    assert r.returncode == 0, r.stderr
    assert "mkdir=-1 errno=95" in out
    st = status(out)
    assert st["NoNewPrivs"] == "1" and st["Seccomp"] == "2"


def test_recorded_filter_runs_the_program(tmp):
    # What the tracer records is a filter the launcher takes; the directory
    # is not empty, so that the recorded run writes as the filtered one will.
    write(tmp, "seen", "")
    rec = os.path.join(tmp, "ls.json")
    assert subprocess.run([UTRACE, "-f", rec, "/bin/ls", tmp], capture_output=True,
                          env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0")).returncode == 0
    r = run(["-S", rec, "--", "/bin/ls", tmp])
    assert r.returncode == 0 and b"ls.json" in r.stdout
    # A call outside the record kills the program.
    r = run(["-S", rec, "--", "/bin/ls", "-l", tmp])
    assert r.returncode == -signal.SIGSYS


@need_root
def test_capabilities_and_no_new_privs(tmp):
    caps = write(tmp, "caps.json", {"bounding": ["CAP_NET_BIND_SERVICE", "CAP_SYS_TIME"],
                                    "effective": ["CAP_NET_BIND_SERVICE"],
                                    "permitted": ["CAP_NET_BIND_SERVICE"]})
    r = run(["-C", caps, "-c", "--", "/bin/cat", "/proc/self/status"])
    assert r.returncode == 0, r.stderr
    st = status(r.stdout.decode())
    assert st["CapBnd"] == mask(10, 25)
    assert st["CapEff"] == mask(10) and st["CapPrm"] == mask(10)
    assert st["NoNewPrivs"] == "1"
    r = run(["--", "/bin/cat", "/proc/self/status"])
    assert status(r.stdout.decode())["NoNewPrivs"] == "0"


@need_root
def test_identity(tmp):
    r = run(["-U", "nobody", "--", "/usr/bin/id", "-u"])
    assert r.returncode == 0 and r.stdout.strip() == b"65534"
    r = run(["-U", "nobody", "-G", "nogroup", "--", "/usr/bin/id", "-g"])
    assert r.returncode == 0 and r.stdout.strip() == str(grp.getgrnam("nogroup").gr_gid).encode()
    # Capabilities kept across the change of user.
    caps = write(tmp, "caps.json", {"bounding": ["CAP_NET_BIND_SERVICE"], "effective": ["CAP_NET_BIND_SERVICE"],
                                    "permitted": ["CAP_NET_BIND_SERVICE"], "inheritable": ["CAP_NET_BIND_SERVICE"],
                                    "ambient": ["CAP_NET_BIND_SERVICE"]})
    r = run(["-U", "nobody", "-C", caps, "--", "/bin/cat", "/proc/self/status"])
    assert r.returncode == 0, r.stderr
    st = status(r.stdout.decode())
    assert st["Uid"] == "65534" and st["CapEff"] == mask(10) and st["CapAmb"] == mask(10)


@need_ns
def test_jail_root_holds_only_what_the_program_needs(tmp):
    extra = write(tmp, "extra.txt", "staged\n")
    r = run(["-p", "-h", "jailhost", "-r", extra, "--", "/bin/ls", "/", os.path.dirname(extra)])
    assert r.returncode == 0, r.stderr
    out = r.stdout.decode().split()
    assert {"bin", "dev", "proc"} <= set(out) and "etc" not in out and "home" not in out
    assert "extra.txt" in out
    r = run(["-h", "jailhost", "--", "/bin/hostname"])
    assert r.stdout.strip() == b"jailhost"
    # Read-only staging and a read-only root.
    r = run(["-r", extra, "--", "/bin/sh", "-c", "echo x > " + extra])
    assert r.returncode != 0 and open(extra).read() == "staged\n"
    r = run(["-w", extra, "--", "/bin/sh", "-c", "echo written > " + extra])
    assert r.returncode == 0 and open(extra).read() == "written\n"
    # In the jail the program is process 1 of its own PID namespace.
    r = run(["-p", "--", "/bin/sh", "-c", "echo $$"])
    assert r.stdout.strip() == b"1"


@need_ns
def test_jailed_filter_and_signals(tmp):
    filt = write(tmp, "f.json", REFUSE_MKDIR)
    r = run(["-p", "-S", filt, "-w", tmp, "--", "/bin/mkdir", os.path.join(tmp, "d")])
    assert r.returncode != 0 and "Operation not supported" in r.stderr.decode()
    # A signal to the launcher reaches the jailed program.
    p = subprocess.Popen([PENND, "-r", "/bin/sleep", "--", "/bin/sh", "-c",
                          "trap 'exit 7' TERM; echo up; while :; do /bin/sleep 0.05; done"],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    ready, _, _ = select.select([p.stdout], [], [], 20)
    assert ready and p.stdout.readline() == b"up\n"
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=20) == 7


@need_ns
def test_oci_bundle_runs_with_hooks(tmp):
    rootfs = os.path.join(tmp, "rootfs")
    os.mkdir(rootfs)
    shutil.copy(PROBE, os.path.join(rootfs, "probe"))
    out = os.path.join(tmp, "hooks")
    config = {
        "ociVersion": "1.0.2",
        "root": {"path": "rootfs"},
        "hostname": "ocihost",
        "process": {"args": ["/probe", "/tmp/made"], "env": ["A=1"], "cwd": "/", "noNewPrivileges": True,
                    "user": {"uid": 65534, "gid": 65534},
                    "capabilities": {"bounding": ["CAP_KILL"]}},
        "mounts": [{"destination": "/proc", "type": "proc", "source": "proc"},
                   {"destination": "/tmp", "type": "tmpfs", "source": "tmpfs", "options": ["nosuid", "mode=1777"]}],
        "hooks": {"prestart": [{"path": "/bin/sh", "args": ["sh", "-c", "cat >> %s; echo >> %s" % (out, out)]}],
                  "poststop": [{"path": "/bin/sh", "args": ["sh", "-c", "cat >> %s" % out]}]},
        "platform": {"namespaces": [{"type": "pid"}, {"type": "mount"}, {"type": "uts"}, {"type": "ipc"}],
                  "maskedPaths": ["/proc/kcore"], "readonlyPaths": ["/proc/sys"]},
    }
    write(tmp, "config.json", config)
    r = run(["-i", "-J", tmp])
    assert r.returncode == 0, r.stderr
    o = r.stdout.decode()
    assert "mkdir=0" in o and "host=ocihost" in o and "uid=65534" in o
    st = status(o)
    assert st["NoNewPrivs"] == "1" and st["CapBnd"] == mask(5)
    states = [json.loads(l) for l in open(out).read().splitlines() if l]
    assert [s["status"] for s in states] == ["created", "stopped"]
    assert states[0]["bundle"] == tmp and states[0]["pid"] > 0
    # The container's /tmp was its own.
    assert not os.path.exists(os.path.join(rootfs, "tmp", "made"))
    # A failing prestart hook stops the container before it runs.
    config["hooks"]["prestart"][0]["args"] = ["sh", "-c", "exit 4"]
    write(tmp, "config.json", config)
    r = run(["-i", "-J", tmp])
    assert r.returncode == 1 and b"mkdir=" not in r.stdout
    assert re.search(r"jail: hook \(\d+\) exited with exit: 4", r.stderr.decode())


@need_ns
def test_without_namespaces_only_requirejail_fails(tmp):
    # A kernel that cannot make namespaces, played by a filter that refuses
    # every clone asking for a new mount namespace.
    no_ns = write(tmp, "no_ns.json", {"defaultAction": "SCMP_ACT_ALLOW", "syscalls": [
        {"names": ["unshare"], "action": "SCMP_ACT_ERRNO", "errnoRet": 22},
        {"names": ["clone"], "action": "SCMP_ACT_ERRNO", "errnoRet": 22,
         "args": [{"index": 0, "value": 0x20000, "valueTwo": 0x20000, "op": "SCMP_CMP_MASKED_EQ"}]}]})
    pid = os.path.join(tmp, "pid")
    r = run(["-S", no_ns, "--", PENND, "-p", "-P", pid, "--", "/bin/sh", "-c", "echo $$"])
    assert r.returncode == 0, r.stderr
    assert "jail: failed to create the jail, running without it" in r.stderr.decode()
    assert r.stdout.strip() == open(pid).read().strip().encode() != b"1"
    r = run(["-S", no_ns, "--", PENND, "-E", "-p", "--", "/bin/echo", "never"])
    assert r.returncode == 1 and r.stdout == b""
    assert "jail: failed to create the jail" in r.stderr.decode()
