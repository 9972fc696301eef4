#!/usr/bin/python3
"""Boot time of the image to its console prompt. Measured from QEMU's start,
in the same run:
  - the image's own boot (console=ttyAMA0): to "Run /init as init process"
    and to the console prompt "Please press Enter to activate this console.";
  - the reference: the same image with rdinit= naming a script of an
    external archive that starts BusyBox's own init with one askfirst line,
    to its "Run /refinit as init process" and the same prompt.
It prints each side's prompt time as a ratio to its own "Run /init" time,
and the image's prompt time as a ratio to the reference's. Run by hand after
`make build`:

    /usr/bin/python3 bench/image_boot/run.py [--runs N]
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))
from qemu import Qemu, artefact  # noqa: E402
from test_exec import cpio  # noqa: E402

RUN_INIT = "Run /init as init process"
RUN_REF = "Run /refinit as init process"
ASK = "Please press Enter to activate this console."
REF_INIT = """#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sysfs /sys
exec /bin/init
"""
REF_INITTAB = "ttyAMA0::askfirst:-/bin/sh\n"


def timed(image, append, run_init, initrd=None):
    start = time.monotonic()
    times = []
    with Qemu(image, name="bench-image-boot", append=append, initrd=initrd, timeout=180) as q:
        for mark in (run_init, ASK):
            q.expect_exact(mark)
            times.append(time.monotonic() - start)
    return times


def reference_archive(tmp):
    root = os.path.join(tmp, "root")
    os.makedirs(os.path.join(root, "etc"))
    with open(os.path.join(root, "refinit"), "w") as f:
        f.write(REF_INIT)
    os.chmod(os.path.join(root, "refinit"), 0o755)
    with open(os.path.join(root, "etc", "inittab"), "w") as f:
        f.write(REF_INITTAB)
    initrd = os.path.join(tmp, "ref.cpio")
    with open(initrd, "wb") as f:
        f.write(cpio(root))
    return initrd


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    image = artefact("image", "quenday.img")
    ours, ref = [], []
    with tempfile.TemporaryDirectory() as tmp:
        initrd = reference_archive(tmp)
        for _ in range(args.runs):
            ours.append(timed(image, "console=ttyAMA0", RUN_INIT))
            ref.append(timed(image, "console=ttyAMA0 rdinit=/refinit", RUN_REF, initrd))
    o_init, o_ask = (statistics.median(t[i] for t in ours) for i in (0, 1))
    r_init, r_ask = (statistics.median(t[i] for t in ref) for i in (0, 1))
    print(f"{'side':34} {'Run /init':>10} {'prompt':>10} {'prompt/init':>12}")
    print(f"{'image (halvo, preinit)':34} {o_init * 1000:8.0f}ms {o_ask * 1000:8.0f}ms {o_ask / o_init:12.2f}")
    print(f"{'reference (BusyBox init, askfirst)':34} {r_init * 1000:8.0f}ms {r_ask * 1000:8.0f}ms "
          f"{r_ask / r_init:12.2f}")
    print(f"image prompt / reference prompt: {o_ask / r_ask:.2f}")


if __name__ == "__main__":
    main()
