#!/usr/bin/python3
"""Boot time of the firmware file (wrapper and kernel) under QEMU, from QEMU's start to the version
banner and to the start-up's final stop, as ratios to the time QEMU takes
to start the foundation's smoke fixture and see its first line; all three
are measured in the same run. Run by hand after `make build`:

    /usr/bin/python3 bench/kstart_boot_time.py [--runs N]
"""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
from qemu import Qemu, artefact  # noqa: E402

STOP = "---[ end Kernel panic - not syncing: "


def timed(image, marks, append=None):
    start = time.monotonic()
    times = []
    with Qemu(image, name="bench-boot", append=append, timeout=60) as q:
        for m in marks:
            q.expect_exact(m)
            times.append(time.monotonic() - start)
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    smoke = artefact("tests", "fixtures", "smoke.bin")
    kernel = artefact("image", "quenday.img")
    ref, banner, stop = [], [], []
    for _ in range(args.runs):
        ref += timed(smoke, ["quenday smoke fixture: early output works"])
        b, s = timed(kernel, ["Kavro version ", STOP], append="earlycon")
        banner.append(b)
        stop.append(s)
    r, b, s = statistics.median(ref), statistics.median(banner), statistics.median(stop)
    print(f"smoke fixture first line: {r * 1000:.1f} ms (reference)")
    print(f"kernel banner:            {b * 1000:.1f} ms  ratio {b / r:.2f}")
    print(f"kernel final stop:        {s * 1000:.1f} ms  ratio {s / r:.2f}")


if __name__ == "__main__":
    main()
