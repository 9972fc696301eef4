#!/usr/bin/python3
"""`ps -e` over a few hundred processes: BusyBox's ps in the guest, booted
under QEMU, against the same armhf BusyBox under qemu-arm-static on the host
kernel, in the same run. Prints the time per listed process on each side and
their ratio. Run after `make arm`:

    /usr/bin/python3 bench/procfs/run.py [--procs 200] [--loops 20]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))
from qemu import Qemu, artefact  # noqa: E402
from test_exec import cpio  # noqa: E402

BUSYBOX = artefact("init", "busybox-stage", "bin", "busybox")

RC = """#!/bin/sh
mkfifo /tmp/hold
i=0
while [ $i -lt {procs} ]; do cat /tmp/hold > /dev/null & i=$((i + 1)); done
sleep 1
echo "bench: $(ps -e | wc -l) lines"
echo "bench: start"
i=0
while [ $i -lt {loops} ]; do ps -e > /dev/null; i=$((i + 1)); done
echo "bench: end"
"""


def guest(procs, loops):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(root, "etc"))
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(RC.format(procs=procs, loops=loops))
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        with Qemu(artefact("image", "quenday.img"), name="bench-procfs", append="earlycon console=ttyAMA0",
                  initrd=initrd, timeout=60 + loops * 5) as q:
            q.expect(r"bench: (\d+) lines")
            lines = int(q.match.group(1)) - 1
            q.expect_exact("bench: start")
            t0 = time.monotonic()
            q.expect_exact("bench: end")
            return lines, time.monotonic() - t0


def host(procs, loops):
    qemu_user = shutil.which("qemu-arm-static")
    if not qemu_user:
        sys.exit("qemu-arm-static is missing (package qemu-user-static)")
    held = [subprocess.Popen(["sleep", "600"]) for _ in range(procs)]
    try:
        out = subprocess.run([qemu_user, BUSYBOX, "ps", "-e"], capture_output=True, text=True, check=True).stdout
        lines = len(out.splitlines()) - 1
        t0 = time.monotonic()
        for _ in range(loops):
            subprocess.run([qemu_user, BUSYBOX, "ps", "-e"], stdout=subprocess.DEVNULL, check=True)
        return lines, time.monotonic() - t0
    finally:
        for p in held:
            p.kill()
        for p in held:
            p.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--procs", type=int, default=200, help="extra processes to list on each side")
    ap.add_argument("--loops", type=int, default=20, help="ps -e runs timed on each side")
    args = ap.parse_args()
    if not 1 <= args.procs <= 2000 or not 1 <= args.loops <= 1000:
        ap.error("--procs 1..2000, --loops 1..1000")
    g_lines, g_s = guest(args.procs, args.loops)
    h_lines, h_s = host(args.procs, args.loops)
    g_us = g_s * 1e6 / args.loops / max(g_lines, 1)
    h_us = h_s * 1e6 / args.loops / max(h_lines, 1)
    print(f"{'side':<24}{'processes':>10}{'ms per ps -e':>14}{'us per process':>16}")
    print(f"{'guest (QEMU, Kavro)':<24}{g_lines:>10}{g_s * 1e3 / args.loops:>14.1f}{g_us:>16.1f}")
    print(f"{'host (qemu-arm-static)':<24}{h_lines:>10}{h_s * 1e3 / args.loops:>14.1f}{h_us:>16.1f}")
    print(f"ratio guest/host per process: {g_us / h_us:.2f}")


if __name__ == "__main__":
    main()
