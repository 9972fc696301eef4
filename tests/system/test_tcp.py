"""TCP on the image over QEMU's user network, with Debian's socat from a
test archive: an echo on lo answers, the listener shows in /proc/net/tcp,
a closed port is refused, and the host's connection through the forwarded
port carries a megabyte each way unchanged (on a stall the guest's socket
table is shown); after it sockstat's TCP memory is back near 0, and a
middle tcp_mem limit of 2 pages puts an echo under memory pressure. A guest program on lo: half
close, SO_LINGER 0 and the peer's ECONNRESET, 1000 connections at once,
SYN floods under tcp_syncookies 1 and 2, and the listings of BusyBox's
netstat and Debian's ss."""
import hashlib
import os
import re
import shutil
import socket
import tempfile
import threading

from conftest import require
from qemu import artefact
from test_exec import boot_to_init, cpio
from test_ipv4_proto import DEBS, debs, section
from test_rtnetlink import debs as named_debs, unpack_debs

RC = r"""#!/bin/sh
echo "rc: start"
/bin/ip link set lo up
/bin/ip addr add 127.0.0.1/8 dev lo 2>/dev/null
/bin/ip link set eth0 up
/bin/ip addr add 10.0.2.15/24 dev eth0
/bin/ip route add default via 10.0.2.2 2>/dev/null
/usr/bin/socat TCP4-LISTEN:7000,reuseaddr,fork PIPE 2> /tmp/lo.log &
/usr/bin/socat TCP4-LISTEN:80,reuseaddr,fork PIPE 2> /tmp/fwd.log &
sleep 1
echo "== tcp"; cat /proc/net/tcp
echo "== echo"; echo hello-tcp | /usr/bin/socat -T 5 - TCP4:127.0.0.1:7000 2>&1; echo "status $?"
echo "== refused"; echo x | /usr/bin/socat -T 3 - TCP4:127.0.0.1:7001 2>&1; echo "status $?"
echo "rc: tcp-ready"
read line
echo "== tcp-after"; cat /proc/net/tcp
sleep 2
echo "== sockstat-after"; cat /proc/net/sockstat
echo "== tcp-mem"; cat /proc/sys/net/ipv4/tcp_mem
echo "1 2 1000000" > /proc/sys/net/ipv4/tcp_mem
echo "== pressure"; head -c 300000 /dev/zero | /usr/bin/socat -T 5 - TCP4:127.0.0.1:7000 | wc -c
echo "== netstat"; cat /proc/net/netstat
echo "rc: done"
"""


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def echo_guest(qemu_factory, tmp, port, rc=None, ready="rc: tcp-ready", timeout=240, ready_timeout=150):
    """Boots the guest with rc (RC by default), its echo on port 80
    forwarded from the host's 127.0.0.1:port, and waits for the line ready."""
    root = os.path.join(tmp, "root")
    unpack_debs(root, debs())
    with open(os.path.join(root, "etc", "rc"), "w") as f:
        f.write(RC if rc is None else rc)
    os.chmod(os.path.join(root, "etc", "rc"), 0o755)
    initrd = os.path.join(tmp, "initrd.cpio")
    with open(initrd, "wb") as f:
        f.write(cpio(root))
    q = qemu_factory(require(artefact("image", "quenday.img")), append="console=ttyAMA0", initrd=initrd,
                     timeout=timeout,
                     netdev=["-netdev", "user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:%d-:80" % port],
                     extra=["-device", "virtio-net-device,netdev=n0"])
    boot_to_init(q)
    q.expect_exact("rc: start")
    q.expect_exact(ready, timeout=ready_timeout)
    return q


def test_tcp_echo_and_forwarded_transfer(qemu_factory):
    port = free_tcp_port()
    with tempfile.TemporaryDirectory() as tmp:
        q = echo_guest(qemu_factory, tmp, port)
        data = os.urandom(1 << 20)
        got = bytearray()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
        except OSError as e:
            # With the guest's socket table after the stall: state, queues,
            # pending timer and retransmissions of the connection.
            q.sendline("")
            try:
                q.expect_exact("rc: done", timeout=60)
            except Exception:
                pass
            raise AssertionError("transfer through the forwarded port: %r after %d bytes\n%s"
                                 % (e, len(got), q.output())) from e
        q.sendline("")
        q.expect_exact("rc: done", timeout=60)
        out = re.sub(r"\n+", "\n", q.output().replace("\r", ""))
    assert "Oops" not in out and "BUG" not in out and "cut here" not in out, out
    tcp = section(out, "tcp")
    assert tcp.startswith("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt"), tcp
    assert re.search(r"^ +\d+: 00000000:1B58 00000000:0000 0A ", tcp, re.M), tcp
    echo = section(out, "echo")
    assert "hello-tcp" in echo and "status 0" in echo, echo
    refused = section(out, "refused")
    assert "Connection refused" in refused, refused
    assert hashlib.sha256(got).hexdigest() == hashlib.sha256(data).hexdigest(), (len(got), len(data), out)
    # Once the transfer is over its buffers' pages are back: the TCP line
    # of sockstat counts (nearly) none.
    tcp_line = section(out, "sockstat-after").splitlines()[1]
    m = re.match(r"TCP: inuse \d+ orphan \d+ tw \d+ alloc \d+ mem (\d+)$", tcp_line)
    assert m and int(m.group(1)) < 16, tcp_line
    low, mid, high = (int(v) for v in section(out, "tcp-mem").split())
    assert mid >= 128 and low == mid // 4 * 3 and high == mid // 2 * 3, (low, mid, high)
    # With tcp_mem's middle limit at 2 pages an echo on lo puts TCP under
    # pressure, and still gets through.
    assert section(out, "pressure").split() == ["300000"], section(out, "pressure")
    names, values = [l.split() for l in section(out, "netstat").splitlines() if l.startswith("TcpExt:")]
    ext = dict(zip(names[1:], values[1:]))
    assert int(ext["TCPMemoryPressures"]) >= 1, ext


PROBE_RC = r"""#!/bin/sh
echo "rc: start"
/bin/ip link set lo up
/bin/ip addr add 127.0.0.1/8 dev lo 2>/dev/null
/bin/ip link set eth0 up
/bin/ip addr add 10.0.2.15/24 dev eth0
echo "== probe"; /bin/test_tcp 2>&1; echo "status $?"
echo "== snmp"; cat /proc/net/snmp
echo "rc: done"
"""


def test_tcp_on_lo_guest_program(qemu_factory):
    packages = named_debs(DEBS + ("libselinux1", "libpcre2-8-0"))
    prog = require(artefact("tests", "user", "test_tcp"))
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        unpack_debs(root, packages)
        assert os.path.exists(os.path.join(root, "bin", "ss"))
        shutil.copy(prog, os.path.join(root, "bin", "test_tcp"))
        os.chmod(os.path.join(root, "bin", "test_tcp"), 0o755)
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(PROBE_RC)
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        q = qemu_factory(require(artefact("image", "quenday.img")), append="console=ttyAMA0", initrd=initrd,
                         timeout=300, mem="512M",
                         netdev=["-netdev", "user,id=n0,restrict=on"],
                         extra=["-device", "virtio-net-device,netdev=n0"])
        boot_to_init(q)
        q.expect_exact("rc: start")
        q.expect_exact("rc: done", timeout=280)
        out = re.sub(r"\n+", "\n", q.output().replace("\r", ""))
    assert "Oops" not in out and "BUG" not in out and "cut here" not in out, out
    probe, summary = section(out, "probe"), section(out, "end-listings")
    assert "FAIL" not in probe + summary and "0 failed" in summary and "status 0" in summary, probe + summary
    # The flood message once for the listener that ran out of room, none
    # under tcp_syncookies 2.
    assert re.search(r"TCP: TCP: Possible SYN flooding on port 7106\. Sending cookies\.  Check SNMP counters\.",
                     out), out
    assert "Possible SYN flooding on port 7107" not in out, out
    netstat = section(out, "netstat")
    assert re.search(r"^tcp +0 +0 127\.0\.0\.1:7105 +0\.0\.0\.0:\* +LISTEN *$", netstat, re.M), netstat
    assert re.search(r"^tcp +0 +0 127\.0\.0\.1:7105 +127\.0\.0\.1:\d+ +ESTABLISHED *$", netstat, re.M), netstat
    ss = section(out, "ss")
    assert re.search(r"^LISTEN +\d+ +\d+ +127\.0\.0\.1:7105 +0\.0\.0\.0:\* *$", ss, re.M), ss
    assert re.search(r"^ESTAB +0 +0 +127\.0\.0\.1:7105 +127\.0\.0\.1:\d+ *$", ss, re.M), ss
    snmp = section(out, "snmp")
    names, values = [l.split() for l in snmp.splitlines() if l.startswith("Tcp:")]
    row = dict(zip(names[1:], values[1:]))
    assert row["RtoAlgorithm"] == "1" and row["RtoMin"] == "200" and row["RtoMax"] == "120000", row
    assert row["MaxConn"] == "-1", row
    assert int(row["ActiveOpens"]) >= 1000 and int(row["PassiveOpens"]) >= 1000, row
    assert int(row["OutRsts"]) >= 1, row



def echo_both_ways(port, block, total):
    """Sends `total` bytes, repeats of `block`, to the forwarded port while
    reading the echo back, both directions at once. Returns the sent and
    received sha256 objects, the bytes received and the errors seen."""
    sent_sum, got_sum = hashlib.sha256(), hashlib.sha256()
    got = 0
    errors = []

    def send(s):
        done = 0
        try:
            while done < total:
                piece = block[:min(len(block), total - done)]
                s.sendall(piece)
                sent_sum.update(piece)
                done += len(piece)
            s.shutdown(socket.SHUT_WR)
        except OSError as e:
            errors.append(e)

    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        t = threading.Thread(target=send, args=(s,), daemon=True)
        t.start()
        try:
            while True:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                got_sum.update(chunk)
                got += len(chunk)
        except OSError as e:
            errors.append(e)
        t.join(timeout=120)
    return sent_sum, got_sum, got, errors

def test_tcp_100_mb_each_way_through_the_forward(qemu_factory):
    # The host sends 100 MB of seeded data while it reads the echo back:
    # both directions at once, each sum kept as the bytes pass.
    total = 100 * 1000 * 1000
    port = free_tcp_port()
    with tempfile.TemporaryDirectory() as tmp:
        q = echo_guest(qemu_factory, tmp, port)
        block = hashlib.sha256(b"tcp").digest() * 2048  # 64 KiB
        sent_sum, got_sum, got, errors = echo_both_ways(port, block, total)
        q.sendline("")
        q.expect_exact("rc: done", timeout=60)
        out = q.output()
    assert not errors and got == total, (errors, got, out[-4000:])
    assert got_sum.hexdigest() == sent_sum.hexdigest()
