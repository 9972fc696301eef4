"""TCP between two guests over a lossy path: each guest's network is a QEMU
UDP socket netdev ending at a relay on 127.0.0.1 that drops, delays and
reorders the IPv4 frames (the choices from a seeded generator), and marks
some ECN-capable ones with CE as a congested router would.
About 480 KB go each way with Debian's socat and their sums hold; the
client asks for ECN (tcp_ecn 1), the server agrees (the default 2), and
the wire shows the negotiation, ECT(0) on data only, the receiver's echo
and the sender's CWR. Then the relay swallows everything and a keep-alive
connection (idle 2 s, interval 1 s, 3 probes) ends with a time-out within
a bounded time."""
import heapq
import os
import random
import re
import socket
import tempfile
import threading
import time

import pexpect

from conftest import require
from qemu import artefact
from test_exec import boot_to_init, cpio
from test_rtnetlink import unpack_debs
from test_ipv4_proto import debs, section

LINES = 60000  # about 480 KB of numbers each way, different on each side

COMMON = r"""#!/bin/sh
echo "rc: start"
/bin/ip link set lo up
/bin/ip addr add 127.0.0.1/8 dev lo 2>/dev/null
/bin/ip link set eth0 up
/bin/ip addr add {addr}/24 dev eth0
seq {first} $(( {first} + {lines} )) > /tmp/out
echo "== sent"; sha256sum /tmp/out
"""

SERVER = COMMON + r"""
/usr/bin/socat -u TCP4-LISTEN:5000,reuseaddr OPEN:/tmp/in,creat,trunc &
r=$!
/usr/bin/socat -u OPEN:/tmp/out TCP4-LISTEN:5001,reuseaddr &
s=$!
/usr/bin/socat TCP4-LISTEN:5002,reuseaddr SYSTEM:'sleep 600' &
for p in 1388 1389 138A; do
    while ! grep -q ": 00000000:$p 00000000:0000 0A" /proc/net/tcp; do sleep 0.2; done
done
echo "rc: listening"
wait $r $s
echo "== received"; sha256sum /tmp/in
echo "rc: transfers-done"
read line
echo "rc: done"
"""

CLIENT = COMMON + r"""
echo 1 > /proc/sys/net/ipv4/tcp_ecn
read line
/usr/bin/socat -u OPEN:/tmp/out TCP4:10.0.3.1:5000,connect-timeout=60 &
r=$!
/usr/bin/socat -u TCP4:10.0.3.1:5001,connect-timeout=60 OPEN:/tmp/in,creat,trunc &
s=$!
wait $r $s
echo "== received"; sha256sum /tmp/in
echo "rc: transfers-done"
/usr/bin/socat -u TCP4:10.0.3.1:5002,keepalive,keepidle=2,keepintvl=1,keepcnt=3 - > /tmp/ka.log 2>&1 &
k=$!
# Established before the relay goes silent: a lost SYN would otherwise be
# retried for two minutes, which is not the keep-alive's time.
while ! grep -q ":138A 01 " /proc/net/tcp; do sleep 0.2; done
echo "rc: keepalive-up"
read line
a=$(date +%s)
wait $k
echo "== keepalive"; echo "status $?"; echo "elapsed $(( $(date +%s) - a ))"; cat /tmp/ka.log
echo "rc: done"
"""


def ip_checksum(header):
    total = 0
    for i in range(0, len(header), 2):
        total += (header[i] << 8) | header[i + 1]
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def tcp_ecn_view(frame):
    """(ECN field, TCP flags, TCP payload length) of an IPv4 TCP frame, else None."""
    if len(frame) < 14 + 20 or frame[12:14] != b"\x08\x00" or frame[14 + 9] != 6:
        return None
    ihl = (frame[14] & 0xF) * 4
    total = (frame[16] << 8) | frame[17]
    tcp = 14 + ihl
    if len(frame) < tcp + 20:
        return None
    doff = (frame[tcp + 12] >> 4) * 4
    return frame[15] & 3, frame[tcp + 13], total - ihl - doff


def mark_ce(frame):
    """The frame with CE in its ECN field and the header checksum redone."""
    ihl = (frame[14] & 0xF) * 4
    b = bytearray(frame)
    b[15] |= 3
    b[24:26] = b"\0\0"
    b[24:26] = ip_checksum(bytes(b[14:14 + ihl])).to_bytes(2, "big")
    return bytes(b)


class Relay:
    """Carries frames between two UDP netdevs, dropping 1% of the IPv4
    frames, holding back 5% for 5-40 ms (so later frames overtake them),
    marking 2% of the ECN-capable TCP frames CE, and, once `blackhole` is
    set, dropping everything. It counts what TCP's ECN puts on the wire."""

    def __init__(self):
        self.socks = []
        for _ in range(2):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            s.settimeout(0.01)
            self.socks.append(s)
        self.ports = [s.getsockname()[1] for s in self.socks]
        self.peers = [None, None]  # each guest's own address, set before it starts
        self.rng = random.Random(28)
        self.lock = threading.Lock()
        self.later = []
        self.seq = 0
        self.blackhole = False
        self.counts = {"passed": 0, "dropped": 0, "delayed": 0}
        self.ecn = {"syn_asks": 0, "synack_agrees": 0, "ect_data": 0, "ect_not_data": 0, "ce_marked": 0,
                    "ece": 0, "cwr": 0}
        self.stop = False
        self.threads = [threading.Thread(target=self.pump, args=(i,), daemon=True) for i in range(2)]
        self.threads.append(threading.Thread(target=self.release, daemon=True))
        for t in self.threads:
            t.start()

    def pump(self, i):
        s, out = self.socks[i], self.socks[1 - i]
        while not self.stop:
            try:
                frame = s.recv(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            dest = self.peers[1 - i]
            if dest is None:
                continue
            ipv4 = len(frame) > 14 and frame[12:14] == b"\x08\x00"
            with self.lock:
                if self.blackhole:
                    self.counts["dropped"] += 1
                    continue
                frame = self.ecn_step(frame)
                roll = self.rng.random() if ipv4 else 1.0
                if roll < 0.01:
                    self.counts["dropped"] += 1
                    continue
                if roll < 0.06:
                    self.counts["delayed"] += 1
                    self.seq += 1
                    heapq.heappush(self.later, (time.monotonic() + self.rng.uniform(0.005, 0.04), self.seq,
                                                1 - i, frame))
                    continue
                self.counts["passed"] += 1
            try:
                out.sendto(frame, dest)
            except OSError:
                pass

    def ecn_step(self, frame):
        """Counts the frame's ECN marks; may mark it CE (lock held)."""
        view = tcp_ecn_view(frame)
        if view is None:
            return frame
        field, flags, payload = view
        syn, ack, ece, cwr = flags & 0x02, flags & 0x10, flags & 0x40, flags & 0x80
        if syn and not ack and ece and cwr:
            self.ecn["syn_asks"] += 1
        elif syn and ack and ece and not cwr:
            self.ecn["synack_agrees"] += 1
        elif not syn and ece:
            self.ecn["ece"] += 1
        if cwr and not syn:
            self.ecn["cwr"] += 1
        if field in (1, 2):
            if payload > 0 and not syn:
                self.ecn["ect_data"] += 1
                if self.rng.random() < 0.02:
                    self.ecn["ce_marked"] += 1
                    return mark_ce(frame)
            else:
                self.ecn["ect_not_data"] += 1
        return frame

    def release(self):
        while not self.stop:
            due = []
            with self.lock:
                now = time.monotonic()
                while self.later and self.later[0][0] <= now:
                    due.append(heapq.heappop(self.later))
            for _, _, j, frame in due:
                if self.peers[j] is not None and not self.blackhole:
                    try:
                        self.socks[1 - j].sendto(frame, self.peers[j])
                    except OSError:
                        pass
            time.sleep(0.002)

    def close(self):
        self.stop = True
        for t in self.threads:
            t.join(timeout=2)
        for s in self.socks:
            s.close()


def build_initrd(tmp, name, rc):
    root = os.path.join(tmp, name)
    unpack_debs(root, debs())
    with open(os.path.join(root, "etc", "rc"), "w") as f:
        f.write(rc)
    os.chmod(os.path.join(root, "etc", "rc"), 0o755)
    initrd = os.path.join(tmp, name + ".cpio")
    with open(initrd, "wb") as f:
        f.write(cpio(root))
    return initrd


def sums(out):
    sent = re.search(r"^([0-9a-f]{64}) ", section(out, "sent"), re.M)
    received = re.search(r"^([0-9a-f]{64}) ", section(out, "received"), re.M)
    assert sent and received, out
    return sent.group(1), received.group(1)


def test_two_guests_through_a_lossy_relay(qemu_factory):
    image = require(artefact("image", "quenday.img"))
    relay = Relay()
    try:
        with tempfile.TemporaryDirectory() as tmp:
            guests = []
            for i, (name, addr, rc) in enumerate((("server", "10.0.3.1", SERVER), ("client", "10.0.3.2", CLIENT))):
                rc = rc.replace("{addr}", addr).replace("{first}", str(1000000 * (i + 1)))
                initrd = build_initrd(tmp, name, rc.replace("{lines}", str(LINES)))
                own = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                own.bind(("127.0.0.1", 0))
                own_port = own.getsockname()[1]
                own.close()
                relay.peers[i] = ("127.0.0.1", own_port)
                q = qemu_factory(image, name="relay_" + name, append="console=ttyAMA0", initrd=initrd, timeout=300,
                                 netdev=["-netdev", "socket,id=n0,udp=127.0.0.1:%d,localaddr=127.0.0.1:%d"
                                         % (relay.ports[i], own_port)],
                                 extra=["-device", "virtio-net-device,netdev=n0,mac=52:54:00:00:03:%02x" % (i + 1)])
                guests.append(q)
            server, client = guests
            try:
                run_both(relay, server, client)
            except Exception as e:
                raise AssertionError("relay %r %r\n--- server\n%s\n--- client\n%s"
                                     % (relay.counts, relay.ecn, server.output()[-3000:],
                                        client.output()[-3000:])) from e
            outs = [re.sub(r"\n+", "\n", q.output().replace("\r", "")) for q in guests]
    finally:
        relay.close()
    check(relay, outs)


def wait_both(guests, text, timeout):
    """Waits for text from every guest, reading all of them in turn so that
    each one's console keeps moving."""
    pending = list(guests)
    deadline = time.monotonic() + timeout
    while pending:
        for q in list(pending):
            try:
                q.expect_exact(text, timeout=1)
                pending.remove(q)
            except pexpect.TIMEOUT:
                pass
        if pending and time.monotonic() > deadline:
            raise AssertionError("no %r within %d s" % (text, timeout))


def run_both(relay, server, client):
    for q in (server, client):
        boot_to_init(q)
        q.expect_exact("rc: start")
    server.expect_exact("rc: listening", timeout=120)
    client.sendline("")
    wait_both((server, client), "rc: transfers-done", 280)
    client.expect_exact("rc: keepalive-up", timeout=60)
    with relay.lock:
        relay.blackhole = True
    client.sendline("")
    client.expect_exact("rc: done", timeout=120)
    server.sendline("")
    server.expect_exact("rc: done", timeout=60)


def check(relay, outs):
    for out in outs:
        assert "Oops" not in out and "BUG" not in out and "cut here" not in out, out
    s_sent, s_received = sums(outs[0])
    c_sent, c_received = sums(outs[1])
    assert relay.counts["dropped"] > 0 and relay.counts["delayed"] > 0, relay.counts
    # ECN on the wire: asked and agreed, ECT(0) on data and never on SYNs
    # or pure ACKs, CE echoed by the receivers and answered with CWR.
    ecn = relay.ecn
    assert ecn["syn_asks"] >= 1 and ecn["synack_agrees"] >= 1, ecn
    assert ecn["ect_data"] > 0 and ecn["ect_not_data"] == 0, ecn
    assert ecn["ce_marked"] > 0 and ecn["ece"] > 0 and ecn["cwr"] > 0, ecn
    assert s_received == c_sent, ("client to server", relay.counts, outs[0], outs[1])
    assert c_received == s_sent, ("server to client", relay.counts, outs[0], outs[1])
    ka = section(outs[1], "keepalive")
    # Idle 2 s, then 3 probes a second apart: about 5 s; the bound allows a
    # loaded machine, never an endless wait.
    m = re.search(r"elapsed (\d+)", ka)
    assert m and 2 <= int(m.group(1)) <= 60, ka
    # What the reader sees is the time-out (socat's own exit status after
    # reporting it is socat's affair).
    assert "Connection timed out" in ka, ka
