#!/usr/bin/python3
"""Round trips of a token between two processes through two event counters,
each side waiting in epoll_wait: the static armhf program on the kernel under
QEMU, against the same program under qemu-arm-static on the host kernel in
the same run. Prints both rates and their ratio. Run after `make arm`:

    /usr/bin/python3 bench/events/run.py [--rounds N] [--runs R]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))
from qemu import Qemu, artefact  # noqa: E402
from test_exec import rc_archive  # noqa: E402

LINE = r"pingpong: (\d+) round trips in (\d+) us"


def guest_run(image, program, rounds, index):
    with tempfile.TemporaryDirectory() as tmp:
        initrd = rc_archive(tmp, f"#!/bin/sh\n/bin/pingpong {rounds}\n", [("pingpong", program)])
        with Qemu(image, name=f"bench-events-{index}", append="console=ttyAMA0", initrd=initrd,
                  timeout=60 + rounds // 2000) as q:
            idx = q.expect([LINE, r"pingpong: [^\r\n]*", r"Kernel panic[^\r\n]*"])
            if idx:
                sys.exit(f"guest: {q.match.group(0).strip()} (console log: {q.log_path})")
            return int(q.match.group(1)) / int(q.match.group(2)) * 1e6


def host_run(program, rounds):
    out = subprocess.run(["qemu-arm-static", program, str(rounds)], check=True, capture_output=True,
                         text=True, timeout=600).stdout
    m = re.search(LINE, out)
    if not m:
        sys.exit(f"qemu-arm-static: no result in {out!r}")
    return int(m.group(1)) / int(m.group(2)) * 1e6


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=20000)
    ap.add_argument("--runs", type=int, default=3, help="runs of each; the median is shown")
    args = ap.parse_args()
    if not 1 <= args.rounds <= 1000000 or args.runs < 1:
        ap.error("--rounds takes 1..1000000, --runs at least 1")
    image = artefact("image", "quenday.img")
    program = artefact("bench", "events", "events_pingpong")
    for path in (image, program):
        if not os.path.exists(path):
            sys.exit(f"{path} is missing: run `make arm` first")
    if not shutil.which("qemu-arm-static"):
        sys.exit("qemu-arm-static is missing (package qemu-user-static)")
    guest = statistics.median(guest_run(image, program, args.rounds, i) for i in range(args.runs))
    host = statistics.median(host_run(program, args.rounds) for _ in range(args.runs))
    print(f"{'where':<28} {'round trips/s':>14}")
    print(f"{'kernel under QEMU':<28} {guest:>14.0f}")
    print(f"{'qemu-arm-static on the host':<28} {host:>14.0f}")
    print(f"ratio kernel / host: {guest / host:.3f} (median of {args.runs} runs of {args.rounds} round trips)")


if __name__ == "__main__":
    main()
