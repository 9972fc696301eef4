#!/usr/bin/python3
"""IPv4 round trips: UDP round trips per second from the host through
QEMU's user network and virtio-net to an echo in the guest, against the
same echo reached from the guest itself over lo; and ping's round trip to
the gateway 10.0.2.2 against ping to 127.0.0.1, all in the same boot.
Prints both sides and their ratios. Run after `make arm` (and `make deps`
for Debian's ping):

    /usr/bin/python3 bench/ipv4/run.py [--seconds 3]
"""
import argparse
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))
from qemu import Qemu, artefact  # noqa: E402
from test_exec import rc_archive  # noqa: E402
from test_ipv4_proto import debs  # noqa: E402

PROGRAM = artefact("bench", "ipv4", "ipv4_bench")
RTT = r"rtt round-trips/s (\d+) \(sent (\d+), lost (\d+)\)"
PING = r"rtt min/avg/max/mdev = ([\d.]+)/([\d.]+)/([\d.]+)/([\d.]+) ms"

RC = r"""#!/bin/sh
/bin/ip link set lo up
/bin/ip addr add 127.0.0.1/8 dev lo 2>/dev/null
/bin/ip link set eth0 up
/bin/ip addr add 10.0.2.15/24 dev eth0
/bin/ip route add default via 10.0.2.2
/bin/ipv4_bench echo 7777 &
sleep 1
echo "bench: lo udp"; /bin/ipv4_bench rtt 127.0.0.1 7777 %(s)d
echo "bench: lo ping"; /bin/ping -n -q -c %(n)d -i 0.05 127.0.0.1
echo "bench: gw ping"; /bin/ping -n -q -c %(n)d -i 0.05 10.0.2.2
echo "bench: ready"
sleep %(wait)d
echo "bench: end"
"""


def free_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def host_round_trips(port, seconds):
    """64-byte datagrams one at a time through the forwarded port."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect(("127.0.0.1", port))
    s.settimeout(0.2)
    sent = done = 0
    start = time.monotonic()
    end = start + seconds
    while time.monotonic() < end:
        payload = struct.pack("<q", sent) + b"q" * 56
        sent += 1
        s.send(payload)
        while True:
            try:
                answer = s.recv(128)
            except socket.timeout:
                break
            if answer == payload:
                done += 1
                break
    took = time.monotonic() - start
    s.close()
    return int(done / took), sent, sent - done


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=int, default=3, help="seconds per UDP measurement")
    ap.add_argument("--pings", type=int, default=40, help="echo requests per ping run")
    args = ap.parse_args()
    if not 1 <= args.seconds <= 60 or not 5 <= args.pings <= 1000:
        ap.error("--seconds 1..60, --pings 5..1000")
    port = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(root)
        for deb in debs():
            subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        shutil.rmtree(os.path.join(root, "usr", "share"), ignore_errors=True)
        initrd = rc_archive(tmp, RC % {"s": args.seconds, "n": args.pings, "wait": args.seconds + 10},
                            [("ipv4_bench", PROGRAM)], root=root)
        # Not restricted: QEMU's restricted user network drops the answers
        # to a forwarded port. The guest reaches nothing outside.
        netdev = ["-netdev", "user,id=n0,hostfwd=udp:127.0.0.1:%d-:7777" % port]
        with Qemu(artefact("image", "quenday.img"), name="bench-ipv4", append="console=ttyAMA0",
                  initrd=initrd, timeout=180 + args.seconds * 10, netdev=netdev,
                  extra=["-device", "virtio-net-device,netdev=n0"]) as q:
            q.expect(RTT, timeout=120)
            lo_udp = int(q.match.group(1))
            q.expect(PING, timeout=60)
            lo_ping = float(q.match.group(2))
            q.expect(PING, timeout=60)
            gw_ping = float(q.match.group(2))
            q.expect_exact("bench: ready", timeout=30)
            eth_udp, sent, lost = host_round_trips(port, args.seconds)
            q.expect_exact("bench: end", timeout=60)
    print(f"{'measure':<52}{'value':>12}")
    print(f"{'UDP round trips/s, host -> virtio-net -> guest echo':<52}{eth_udp:>12}")
    print(f"{'UDP round trips/s, guest lo -> same echo':<52}{lo_udp:>12}")
    print(f"{'ping 10.0.2.2 average ms':<52}{gw_ping:>12.3f}")
    print(f"{'ping 127.0.0.1 average ms':<52}{lo_ping:>12.3f}")
    print(f"ratio UDP virtio/lo {eth_udp / max(lo_udp, 1):.3f} (host sent {sent}, lost {lost}), "
          f"ping gateway/lo {gw_ping / max(lo_ping, 0.001):.2f}")


if __name__ == "__main__":
    main()
