"""velmor-bwc, zaru-call and velmor-reload on a tree of their own
(QUENDAY_ROOT)."""
import json
import os
import struct
import subprocess
import tempfile
import time

import pytest

BWC = os.environ.get("VELMOR_BWC")
SRC = os.environ.get("VELMOR_SRC") or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VEK = os.environ.get("VEK_CLI")
SCRIPTS = os.path.join(SRC, "scripts")


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


@pytest.fixture
def root():
    with tempfile.TemporaryDirectory() as r:
        yield r


def stop_collector(root):
    try:
        pid = int(open(os.path.join(root, "var/run/velmor-bwc.pid")).read())
    except (OSError, ValueError):
        return
    try:
        os.kill(pid, 15)
    except ProcessLookupError:
        return
    for _ in range(200):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.02)


def bwc(root, *args):
    return subprocess.run([BWC, *args], env={"QUENDAY_ROOT": root, "PATH": "/usr/bin:/bin"},
                          capture_output=True, text=True, timeout=30)


@pytest.mark.skipif(not BWC, reason="velmor-bwc not built")
def test_bwc_collects_big_endian_records(root):
    stats = os.path.join(root, "sys/class/net/eth0/statistics")
    for name, value in (("rx_bytes", 5000000000), ("rx_packets", 7), ("tx_bytes", 300), ("tx_packets", 4)):
        write(os.path.join(stats, name), "%d\n" % value)
    write(os.path.join(root, "proc/loadavg"), "0.50 1.25 2.00 1/99 1234\n")
    write(os.path.join(root, "proc/net/nf_conntrack"),
          "ipv4 2 tcp 6 300 ESTABLISHED src=10.0.0.2 dst=1.1.1.1 sport=1 dport=2\n"
          "ipv4 2 tcp 6 30 TIME_WAIT src=10.0.0.2 dst=1.1.1.1 sport=3 dport=4\n"
          "ipv4 2 udp 17 30 src=10.0.0.2 dst=8.8.8.8 sport=5 dport=53\n"
          "ipv4 2 udp 17 30 src=127.0.0.1 dst=127.0.0.1 sport=5 dport=53\n"
          "ipv4 2 icmp 1 30 src=10.0.0.2 dst=8.8.8.8 type=8\n")
    try:
        r = bwc(root, "-t", "5", "-i", "eth0")
        assert r.returncode == 0, r.stderr
        recs = json.loads("[" + r.stdout + "]")
        assert recs and recs[-1][1:] == [5000000000, 7, 300, 4]
        raw = open(os.path.join(root, "var/lib/velmor-bwc/if/eth0"), "rb").read()
        assert len(raw) == 60 * 36
        t, rxb = struct.unpack(">IQ", raw[-36:-24])
        assert rxb == 5000000000 and t >= recs[-1][0]
        assert os.stat(os.path.join(root, "var/lib/velmor-bwc")).st_mode & 0o777 == 0o700
        assert os.stat(os.path.join(root, "var/lib/velmor-bwc/if/eth0")).st_mode & 0o777 == 0o600
        # A second call pings the running collector.
        pid = int(open(os.path.join(root, "var/run/velmor-bwc.pid")).read())
        r = bwc(root, "-l")
        assert r.returncode == 0 and json.loads("[" + r.stdout + "]")[-1][1:] == [50, 125, 200]
        assert int(open(os.path.join(root, "var/run/velmor-bwc.pid")).read()) == pid
        r = bwc(root, "-c")
        assert json.loads("[" + r.stdout + "]")[-1][1:] == [1, 1, 1]  # udp, tcp, other
        r = bwc(root, "-i", "wlan9")
        assert r.returncode == 1 and r.stderr.startswith("Failed to open ")
    finally:
        stop_collector(root)


@pytest.mark.skipif(not BWC, reason="velmor-bwc not built")
def test_bwc_refuses_paths_and_strangers(root):
    for name in ("../../etc/x", "a/b", "..", ".", "", "x" * 16):
        r = bwc(root, "-i", name)
        assert r.returncode == 1 and "Invalid device name" in r.stderr, name
    r = bwc(root)
    assert r.returncode == 1 and r.stderr.startswith("Usage:")
    # A stale PID file naming another process: no signal for it, a
    # collector of our own is started instead.
    stranger = subprocess.Popen(["sleep", "30"])
    try:
        write(os.path.join(root, "var/run/velmor-bwc.pid"), str(stranger.pid))
        write(os.path.join(root, "proc/loadavg"), "0.10 0.20 0.30 1/1 1\n")
        r = bwc(root, "-t", "5", "-l")
        assert r.returncode == 0, r.stderr
        assert json.loads("[" + r.stdout + "]")[-1][1:] == [10, 20, 30]
        time.sleep(0.2)
        assert stranger.poll() is None
    finally:
        stranger.kill()
        stranger.wait()
        stop_collector(root)


def zaru_call(root, *args):
    return subprocess.run(["sh", os.path.join(SCRIPTS, "zaru-call"), *args],
                          env={"QUENDAY_ROOT": root, "PATH": "/usr/bin:/bin"},
                          capture_output=True, text=True, timeout=30)


def test_zaru_call(root):
    write(os.path.join(root, "bin/zaru"),
          "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\nprintf 'warn \"q\"\\t\\\\\\n' >&2\nexit 3\n",
          0o755)
    r = zaru_call(root, "install", "--force-overwrite", "--force-depends", "-x", "pkg one", "a;b")
    out = json.loads(r.stdout)
    assert out == {"code": 3, "stdout": "<install>\n<--force-overwrite>\n<pkg one>\n<a;b>\n",
                   "stderr": 'warn "q"\t\\\n'}
    # The lock cannot be taken: 255.
    os.unlink(os.path.join(root, "tmp/zaru.lock"))
    os.makedirs(os.path.join(root, "tmp/zaru.lock"))
    out = json.loads(zaru_call(root, "remove", "x").stdout)
    assert out == {"code": 255, "stdout": "", "stderr": "Failed to acquire lock\n"}
    write(os.path.join(root, "usr/lib/zaru/status"), "Package: a\n")
    assert zaru_call(root, "list-installed").stdout == "Package: a\n"
    write(os.path.join(root, "etc/zaru.conf"), "lists_dir ext /var/lists\n")
    write(os.path.join(root, "var/lists/base"), "Package: b\n")
    write(os.path.join(root, "var/lists/base.sig"), "SIG\n")
    assert zaru_call(root, "list-available").stdout == "Package: b\n"
    r = zaru_call(root, "bogus")
    assert r.returncode == 1 and "Usage:" in r.stderr


@pytest.mark.skipif(not VEK, reason="vek not built")
def test_velmor_reload(root):
    log = os.path.join(root, "log")
    write(os.path.join(root, "etc/config/vektrack"),
          "config network\n\toption init 'network'\n\nconfig fstab\n\toption exec '/sbin/block mount'\n"
          "\toption test '0'\n\nconfig evil\n\toption init '../../bin/sh'\n")
    write(os.path.join(root, "etc/init.d/network"), "#!/bin/sh\necho \"network $1\" >> %s\n" % log, 0o755)
    os.makedirs(os.path.join(root, "etc/rc.d"))
    os.symlink("../init.d/network", os.path.join(root, "etc/rc.d/S20network"))
    write(os.path.join(root, "sbin/block"), "#!/bin/sh\necho \"block $*\" >> %s\nexit 1\n" % log, 0o755)
    r = subprocess.run(["sh", os.path.join(SCRIPTS, "velmor-reload"), "network", "fstab", "evil", "../x"],
                       env={"QUENDAY_ROOT": root, "PATH": "/usr/bin:/bin", "VEK": VEK},
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert "Reloading network... " in r.stdout
    assert "!!! Failed to reload fstab !!!" in r.stdout
    assert open(log).read() == "network reload\nblock mount\n"
    assert not os.path.exists(os.path.join(root, "var/run/velmor-reload-status"))


QUORM = os.environ.get("QUORM")
QUORM_MODDIR = os.environ.get("QUORM_MODDIR")


@pytest.mark.skipif(not (QUORM and QUORM_MODDIR), reason="quorm not built")
def test_peeraddr_loopback(root):
    write(os.path.join(root, "etc/config/network"), "config interface 'lan'\n\toption device 'br-lan'\n")
    r = subprocess.run([QUORM, "-L", QUORM_MODDIR, os.path.join(SCRIPTS, "velmor-peeraddr")],
                       env={"QUENDAY_ROOT": root, "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
                            "REMOTE_ADDR": "127.0.0.1", "SERVER_ADDR": "127.0.0.1"},
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"remote_addr": "127.0.0.1", "server_addr": "127.0.0.1",
                                    "inbound_devices": ["lo"], "inbound_interfaces": []}
    # Not an address: nothing is run with it.
    r = subprocess.run([QUORM, "-L", QUORM_MODDIR, os.path.join(SCRIPTS, "velmor-peeraddr")],
                       env={"QUENDAY_ROOT": root, "PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
                            "REMOTE_ADDR": "127.0.0.1; touch x", "SERVER_ADDR": "127.0.0.1"},
                       capture_output=True, text=True, timeout=30)
    assert json.loads(r.stdout)["inbound_devices"] == []
