#!/usr/bin/python3
"""File-system calls in a loop (create+write+close, open+read+close, stat, a
300-entry directory listing, rename, unlink, 4 MiB through a pipe) and exec
of Debian's dynamic GNU ls through the glibc loader: the static armhf
program on the kernel under QEMU, on a tmpfs, against the same program (and
the same ls, libraries from the same packages) under qemu-arm-static on the
host kernel in the same run. Prints each step's rate on both sides and
their ratio. Run after `make arm` and `make deps`:

    /usr/bin/python3 bench/vfs/run.py [--files N] [--runs R]
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))
from qemu import Qemu, artefact  # noqa: E402
from test_exec import rc_archive  # noqa: E402
from test_rtnetlink import debs, unpack_debs  # noqa: E402

EXECS = 30


DEBS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "build", "debs")


def with_depends(names):
    """names and the packages they need, as their control files say (the
    first alternative of each), that build/debs has (what `make deps`
    leaves out holds no files ls loads)."""
    have = {f.split("_")[0] for f in os.listdir(DEBS) if f.endswith("_armhf.deb")} if os.path.isdir(DEBS) else set()
    want, seen = list(names), []
    while want:
        name = want.pop()
        if name in seen or name not in have:
            continue
        seen.append(name)
        deb = debs([name])[0]
        fields = subprocess.run(["dpkg-deb", "-f", deb, "Pre-Depends", "Depends"], check=True, capture_output=True,
                                text=True).stdout
        for line in fields.splitlines():
            for dep in line.split(":", 1)[-1].split(","):
                dep = dep.split("|")[0].split("(")[0].split(":")[0].strip()
                if dep:
                    want.append(dep)
    return debs(seen)


def ls_packages():
    """GNU ls and what it loads."""
    return with_depends(["coreutils"])

LINE = re.compile(r"vfs: (\S+) (\d+) in (\d+) us")


def rates(text):
    """{step: operations per second} of one run's output."""
    if "vfs: done" not in text:
        sys.exit(f"no complete run in {text[-400:]!r}")
    return {m.group(1): int(m.group(2)) / max(int(m.group(3)), 1) * 1e6 for m in LINE.finditer(text)}


def guest_run(image, program, files, index):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        unpack_debs(root, ls_packages())
        # The packages' ls, not the image's BusyBox link.
        rc = f"#!/bin/sh\nmkdir -p /tmp\nmount -t tmpfs tmpfs /tmp\n/bin/vfs_bench /tmp/vfs {files} /usr/bin/gnu-ls\n"
        os.makedirs(os.path.join(root, "usr", "bin"), exist_ok=True)
        shutil.copy(os.path.join(root, "bin", "ls"), os.path.join(root, "usr", "bin", "gnu-ls"))
        initrd = rc_archive(tmp, rc, [("vfs_bench", program)], root=root)
        with Qemu(image, name=f"bench-vfs-{index}", append="console=ttyAMA0", initrd=initrd,
                  timeout=120 + files // 50) as q:
            idx = q.expect([r"vfs: done", r"vfs: failed[^\r\n]*", r"Kernel panic[^\r\n]*"])
            if idx:
                sys.exit(f"guest: {q.match.group(0).strip()} (console log: {q.log_path})")
            return rates(q.output())


def host_run(program, files):
    with tempfile.TemporaryDirectory() as tmp:
        out = subprocess.run(["qemu-arm-static", program, os.path.join(tmp, "vfs"), str(files)], check=True,
                             capture_output=True, text=True, timeout=600).stdout
        r = rates(out)
        # The host's exec of an armhf program is qemu-arm-static's start,
        # the loader and libraries found below -L.
        root = os.path.join(tmp, "root")
        unpack_debs(root, ls_packages())
        start = time.monotonic()
        for _ in range(EXECS):
            subprocess.run(["qemu-arm-static", "-L", root, os.path.join(root, "bin", "ls"), "-d", "/"], check=True,
                           stdout=subprocess.DEVNULL, timeout=60)
        r["exec-ls"] = EXECS / (time.monotonic() - start)
    return r


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--files", type=int, default=300)
    ap.add_argument("--runs", type=int, default=3, help="runs of each; the median is shown")
    args = ap.parse_args()
    if not 1 <= args.files <= 100000 or args.runs < 1:
        ap.error("--files takes 1..100000, --runs at least 1")
    image = artefact("image", "quenday.img")
    program = artefact("bench", "vfs", "vfs_bench")
    for path in (image, program):
        if not os.path.exists(path):
            sys.exit(f"{path} is missing: run `make arm` first")
    if not shutil.which("qemu-arm-static"):
        sys.exit("qemu-arm-static is missing (package qemu-user-static)")
    guest_runs = [guest_run(image, program, args.files, i) for i in range(args.runs)]
    host_runs = [host_run(program, args.files) for _ in range(args.runs)]
    print(f"{'step':<22} {'kernel under QEMU /s':>21} {'qemu-arm-static /s':>19} {'ratio':>7}")
    for step in guest_runs[0]:
        guest = statistics.median(r[step] for r in guest_runs)
        host = statistics.median(r[step] for r in host_runs)
        print(f"{step:<22} {guest:>21.0f} {host:>19.0f} {guest / host:>7.3f}")
    print(f"(median of {args.runs} runs; pipe-kib counts KiB; ratio = kernel / host)")


if __name__ == "__main__":
    main()
