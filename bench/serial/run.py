#!/usr/bin/python3
"""Serial throughput: bytes/s that a program on the kernel writes to
ttyAMA0, against QEMU's own serial limit (a bare guest loop writing the
PL011's data register, no kernel), both timed on the host from the start
line to the end line as QEMU's standard output delivers them, in the same
run. Run after `make arm`:

    /usr/bin/python3 bench/serial/run.py [--kib 1024] [--runs 3]
"""
import argparse
import os
import statistics
import struct
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))
from qemu import Qemu, artefact  # noqa: E402
from test_exec import rc_archive  # noqa: E402

START, END = "serial: start", "serial: end"
COUNT_WORD = struct.pack("<I", 0x5e41a1c0)


def receive(q, count, timeout):
    """Bytes per second between the start and the end line; checks that
    `count` bytes 'x' came between them."""
    q.expect_exact(START, timeout=timeout)
    t0 = time.monotonic()
    # Read in large pieces, looking only at the tail for the end line:
    # matching over the whole output would cost more than the reading.
    got = q.child.buffer
    q.child.buffer = ""
    while END not in got[-64:]:
        got += q.child.read_nonblocking(65536, timeout=timeout)
    elapsed = time.monotonic() - t0
    body = got[:got.index(END)]
    if body.count("x") < count:
        sys.exit(f"{body.count('x')} bytes of {count} arrived (console log: {q.log_path})")
    return count / elapsed


def bare_run(loop, count, index):
    with tempfile.TemporaryDirectory() as tmp:
        data = open(loop, "rb").read()
        if data.count(COUNT_WORD) != 1:
            sys.exit(f"{loop}: no count word to patch")
        patched = os.path.join(tmp, "loop.elf")
        with open(patched, "wb") as f:
            f.write(data.replace(COUNT_WORD, struct.pack("<I", count)))
        with Qemu(patched, name=f"bench-serial-bare-{index}", timeout=600) as q:
            return receive(q, count, 600)


def kernel_run(program, count, index):
    with tempfile.TemporaryDirectory() as tmp:
        initrd = rc_archive(tmp, f"#!/bin/sh\n/bin/serial_bench {count}\n", [("serial_bench", program)])
        with Qemu(artefact("image", "quenday.img"), name=f"bench-serial-kernel-{index}", append="console=ttyAMA0",
                  initrd=initrd, timeout=600) as q:
            return receive(q, count, 600)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--kib", type=int, default=1024, help="KiB written on each side")
    ap.add_argument("--runs", type=int, default=3, help="runs of each; the median is shown")
    args = ap.parse_args()
    if not 1 <= args.kib <= 65536 or args.runs < 1:
        ap.error("--kib takes 1..65536, --runs at least 1")
    image = artefact("image", "quenday.img")
    program = artefact("bench", "serial", "serial_bench")
    loop = artefact("bench", "serial", "serial_loop.elf")
    for path in (image, program, loop):
        if not os.path.exists(path):
            sys.exit(f"{path} is missing: run `make arm` first")
    count = args.kib * 1024
    kernel = [kernel_run(program, count, i) for i in range(args.runs)]
    bare = [bare_run(loop, count, i) for i in range(args.runs)]
    k, b = statistics.median(kernel), statistics.median(bare)
    print(f"{'writer':<36} {'bytes/s':>12}")
    print(f"{'program on the kernel (ttyAMA0)':<36} {k:>12.0f}")
    print(f"{'bare loop on the PL011 register':<36} {b:>12.0f}")
    print(f"ratio kernel / bare: {k / b:.3f} (median of {args.runs} runs of {args.kib} KiB)")


if __name__ == "__main__":
    main()
