#!/usr/bin/python3
"""Pty throughput: the pty benchmark program (raw MB/s from master to slave,
canonical lines/s) in the guest, booted under QEMU, against the same armhf
program under qemu-arm-static on the host kernel, in the same run. Prints
both sides and their ratios. Run after `make arm`:

    /usr/bin/python3 bench/pty/run.py [--mbytes 4] [--lines 20000]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))
from qemu import Qemu, artefact  # noqa: E402
from test_exec import cpio  # noqa: E402

PROGRAM = artefact("bench", "pty", "pty_bench")
RESULT = r"pty raw MB/s ([0-9.]+)\r*\npty canonical lines/s ([0-9.]+)"


def guest(mbytes, lines):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(root, "etc"))
        os.makedirs(os.path.join(root, "bin"))
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(f"#!/bin/sh\n/bin/pty_bench {mbytes} {lines}\necho 'bench: end'\n")
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        shutil.copy(PROGRAM, os.path.join(root, "bin", "pty_bench"))
        os.chmod(os.path.join(root, "bin", "pty_bench"), 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        with Qemu(artefact("image", "quenday.img"), name="bench-pty", append="earlycon console=ttyAMA0",
                  initrd=initrd, timeout=120 + mbytes * 10) as q:
            q.expect(RESULT)
            return float(q.match.group(1)), float(q.match.group(2))


def host(mbytes, lines):
    qemu_user = shutil.which("qemu-arm-static")
    if not qemu_user:
        sys.exit("qemu-arm-static is missing (package qemu-user-static)")
    out = subprocess.run([qemu_user, PROGRAM, str(mbytes), str(lines)], capture_output=True, text=True,
                         check=True, timeout=300).stdout
    m = re.search(RESULT, out)
    if not m:
        sys.exit("the host run printed no figures: " + out)
    return float(m.group(1)), float(m.group(2))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--mbytes", type=int, default=4, help="MiB sent raw")
    ap.add_argument("--lines", type=int, default=20000, help="canonical lines sent")
    args = ap.parse_args()
    if not 1 <= args.mbytes <= 256 or not 1 <= args.lines <= 10000000:
        ap.error("--mbytes 1..256, --lines 1..10000000")
    g_raw, g_lines = guest(args.mbytes, args.lines)
    h_raw, h_lines = host(args.mbytes, args.lines)
    print(f"{'side':<24}{'raw MB/s':>10}{'lines/s':>12}")
    print(f"{'guest (QEMU, Kavro)':<24}{g_raw:>10.2f}{g_lines:>12.0f}")
    print(f"{'host (qemu-arm-static)':<24}{h_raw:>10.2f}{h_lines:>12.0f}")
    print(f"ratio guest/host: raw {g_raw / h_raw:.2f}, lines {g_lines / h_lines:.2f}")


if __name__ == "__main__":
    main()
