#!/usr/bin/python3
"""Network-device rates: 60-byte frames per second that a packet socket in
the guest pushes through virtio-net to a receiver on the host (QEMU's
datagram back end on 127.0.0.1), against the same sender on the guest's
loop-back device in the same boot; and routing-netlink link dumps per
second in the guest against the same armhf program under qemu-arm-static
on the host kernel. Prints both sides and their ratios. Run after
`make arm`:

    /usr/bin/python3 bench/netdev/run.py [--seconds 2]
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))
from qemu import Qemu, artefact  # noqa: E402
from test_exec import rc_archive  # noqa: E402

PROGRAM = artefact("bench", "netdev", "netdev_bench")
TX = r"tx (\S+) frames/s (\d+) \(sent (\d+), refused (\d+)\)"
DUMP = r"dump dumps/s (\d+) \(links (\d+)\)"


class Receiver(threading.Thread):
    """Counts the datagrams (one frame each) QEMU hands to the host."""

    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.5)
        self.port = self.sock.getsockname()[1]
        self.count = 0
        self.stop = False

    def run(self):
        while not self.stop:
            try:
                self.sock.recv(2048)
                self.count += 1
            except socket.timeout:
                pass


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def guest(seconds):
    rx = Receiver()
    rx.start()
    rc = (f"#!/bin/sh\n/bin/netdev_bench tx eth0 {seconds}\necho 'bench: eth0 done'\nsleep 1\n"
          f"/bin/netdev_bench tx lo {seconds}\n/bin/netdev_bench dump {seconds}\necho 'bench: end'\n")
    with tempfile.TemporaryDirectory() as tmp:
        initrd = rc_archive(tmp, rc, [("netdev_bench", PROGRAM)])
        netdev = ["-netdev", "dgram,id=n0,local.type=inet,local.host=127.0.0.1,local.port=%d,"
                  "remote.type=inet,remote.host=127.0.0.1,remote.port=%d" % (free_port(), rx.port)]
        with Qemu(artefact("image", "quenday.img"), name="bench-netdev", append="console=ttyAMA0",
                  initrd=initrd, timeout=120 + seconds * 10, netdev=netdev,
                  extra=["-device", "virtio-net-device,netdev=n0"]) as q:
            q.expect(TX)
            eth = (int(q.match.group(2)), int(q.match.group(3)))
            q.expect_exact("bench: eth0 done")
            received = rx.count
            q.expect(TX)
            lo = int(q.match.group(2))
            q.expect(DUMP)
            dumps = int(q.match.group(1)), int(q.match.group(2))
    rx.stop = True
    return eth, received, lo, dumps


def host_dumps(seconds):
    qemu_user = shutil.which("qemu-arm-static")
    if not qemu_user:
        sys.exit("qemu-arm-static is missing (package qemu-user-static)")
    out = subprocess.run([qemu_user, PROGRAM, "dump", str(seconds)], capture_output=True, text=True, check=True,
                         timeout=120).stdout
    m = re.search(DUMP, out)
    if not m:
        sys.exit("the host run printed no figures: " + out)
    return int(m.group(1)), int(m.group(2))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=int, default=2, help="seconds per measurement")
    args = ap.parse_args()
    if not 1 <= args.seconds <= 60:
        ap.error("--seconds 1..60")
    (eth_rate, eth_sent), received, lo_rate, (g_dumps, g_links) = guest(args.seconds)
    h_dumps, h_links = host_dumps(args.seconds)
    print(f"{'measure':<44}{'rate':>12}")
    print(f"{'guest eth0 (virtio-net) frames/s':<44}{eth_rate:>12}")
    print(f"{'guest lo frames/s':<44}{lo_rate:>12}")
    print(f"{'host receiver: frames of ' + str(eth_sent) + ' sent':<44}{received:>12}")
    print(f"{'guest link dumps/s (%d links)' % g_links:<44}{g_dumps:>12}")
    print(f"{'host link dumps/s (qemu-arm-static, %d links)' % h_links:<44}{h_dumps:>12}")
    print(f"ratio eth0/lo {eth_rate / max(lo_rate, 1):.2f}, delivered {received / max(eth_sent, 1):.2f}, "
          f"dumps guest/host {g_dumps / max(h_dumps, 1):.2f}")


if __name__ == "__main__":
    main()
