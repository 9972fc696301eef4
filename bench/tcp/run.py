#!/usr/bin/python3
"""TCP rates: bulk MB/s and connections/s from the host into the guest
through virtio-net and QEMU's user network (hostfwd), against the guest's
own loop-back TCP in the same boot, and the same loop-back run of the same
armhf program under qemu-arm-static on the host kernel. Prints the three
sides and their ratios. Run after `make arm`:

    /usr/bin/python3 bench/tcp/run.py [--mb 32] [--seconds 3]
"""
import argparse
import os
import re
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

PROGRAM = artefact("bench", "tcp", "tcp_bench")
BULK = r"bulk MB/s ([\d.]+)"
CONN = r"conn/s ([\d.]+)"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def host_bulk(port, mb):
    chunk = b"\x5a" * 65536
    want = mb << 20
    with socket.create_connection(("127.0.0.1", port), timeout=120) as s:
        t0 = time.monotonic()
        sent = 0
        while sent < want:
            s.sendall(chunk)
            sent += len(chunk)
        s.shutdown(socket.SHUT_WR)
        answer = b""
        while len(answer) < 8:
            part = s.recv(8 - len(answer))
            if not part:
                break
            answer += part
        elapsed = time.monotonic() - t0
    got = struct.unpack("<Q", answer)[0] if len(answer) == 8 else -1
    if got != sent:
        sys.exit("the guest's sink counted %d of %d bytes" % (got, sent))
    return sent / (1 << 20) / elapsed


def host_conns(port, seconds):
    n = 0
    t0 = time.monotonic()
    while time.monotonic() - t0 < seconds:
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.recv(1)  # the guest's close
        n += 1
    return n / (time.monotonic() - t0)


def guest(mb, seconds):
    sink, conn = free_port(), free_port()
    rc = ("#!/bin/sh\nip link set lo up\nip addr add 127.0.0.1/8 dev lo 2>/dev/null\n"
          "ip link set eth0 up\nip addr add 10.0.2.15/24 dev eth0\n"
          "/bin/tcp_bench serve 5000 5001 &\nsleep 1\necho 'bench: serving'\nread line\n"
          f"/bin/tcp_bench loop {mb} {seconds}\necho 'bench: end'\n")
    with tempfile.TemporaryDirectory() as tmp:
        initrd = rc_archive(tmp, rc, [("tcp_bench", PROGRAM)])
        netdev = ["-netdev", "user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:%d-:5000,hostfwd=tcp:127.0.0.1:%d-:5001"
                  % (sink, conn)]
        with Qemu(artefact("image", "quenday.img"), name="bench-tcp", append="console=ttyAMA0",
                  initrd=initrd, timeout=240 + seconds * 10, netdev=netdev,
                  extra=["-device", "virtio-net-device,netdev=n0"]) as q:
            q.expect_exact("bench: serving")
            fwd_bulk = host_bulk(sink, mb)
            fwd_conns = host_conns(conn, seconds)
            q.sendline("")
            q.expect(BULK)
            lo_bulk = float(q.match.group(1))
            q.expect(CONN)
            lo_conns = float(q.match.group(1))
            q.expect_exact("bench: end")
    return fwd_bulk, fwd_conns, lo_bulk, lo_conns


def host(mb, seconds):
    qemu_user = shutil.which("qemu-arm-static")
    if not qemu_user:
        sys.exit("qemu-arm-static is missing (package qemu-user-static)")
    out = subprocess.run([qemu_user, PROGRAM, "loop", str(mb), str(seconds)], capture_output=True, text=True,
                         check=True, timeout=300).stdout
    b, c = re.search(BULK, out), re.search(CONN, out)
    if not b or not c:
        sys.exit("the host run printed no figures: " + out)
    return float(b.group(1)), float(c.group(1))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--mb", type=int, default=32, help="megabytes per bulk transfer")
    ap.add_argument("--seconds", type=int, default=3, help="seconds of connect/close per side")
    args = ap.parse_args()
    if not 1 <= args.mb <= 1024 or not 1 <= args.seconds <= 60:
        ap.error("--mb 1..1024, --seconds 1..60")
    fwd_bulk, fwd_conns, lo_bulk, lo_conns = guest(args.mb, args.seconds)
    h_bulk, h_conns = host(args.mb, args.seconds)
    print(f"{'side':<48}{'bulk MB/s':>12}{'conn/s':>10}")
    print(f"{'host -> guest via virtio-net and hostfwd':<48}{fwd_bulk:>12.2f}{fwd_conns:>10.1f}")
    print(f"{'guest loop-back (QEMU, Kavro)':<48}{lo_bulk:>12.2f}{lo_conns:>10.1f}")
    print(f"{'host loop-back (qemu-arm-static, host kernel)':<48}{h_bulk:>12.2f}{h_conns:>10.1f}")
    print(f"ratio hostfwd/guest-lo bulk {fwd_bulk / max(lo_bulk, 1e-9):.2f}, conn {fwd_conns / max(lo_conns, 1e-9):.2f}; "
          f"guest-lo/host-lo bulk {lo_bulk / max(h_bulk, 1e-9):.2f}, conn {lo_conns / max(h_conns, 1e-9):.2f}")


if __name__ == "__main__":
    main()
