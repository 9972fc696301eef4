#!/usr/bin/python3
"""Process costs on our kernel against the host kernel: fork+exec+wait of a
small static program, a null system call and a signal round trip, measured
by the same armhf binary (proc_bench) booted in QEMU on our kernel and run
under qemu-arm-static on the host kernel in the same run. Prints each
measure per second and the ratio ours / host. The host's exec of the armhf
child goes through a binfmt_misc entry for qemu-arm-static that this script
registers and removes again (needs root); without it the exec measure has
no reference. Run after `make arm`:

    /usr/bin/python3 bench/proc/run.py [--forks N] [--calls N] [--signals N] [--smp N]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))
from qemu import Qemu, artefact  # noqa: E402
from test_exec import cpio  # noqa: E402

LINE = re.compile(r"^(fork-exec-wait|null-syscall|signal-round-trip) (\d+) in (\d+) us\r?$", re.M)
BINFMT = "/proc/sys/fs/binfmt_misc"
ENTRY = "quenday-bench-arm"
MAGIC = (r"\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00",
         r"\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff")


def rates(text):
    found = {m.group(1): int(m.group(2)) * 1e6 / max(int(m.group(3)), 1) for m in LINE.finditer(text)}
    return found


def guest(binary, args, smp):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(root, "bin"))
        os.makedirs(os.path.join(root, "etc"))
        with open(binary, "rb") as src, open(os.path.join(root, "bin", "proc_bench"), "wb") as dst:
            dst.write(src.read())
        os.chmod(os.path.join(root, "bin", "proc_bench"), 0o755)
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write("#!/bin/sh\n/bin/proc_bench %s\necho \"proc bench: done $?\"\n" % " ".join(args))
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        with Qemu(artefact("image", "quenday.img"), name="bench-proc", smp=smp, append="earlycon console=ttyAMA0",
                  initrd=initrd, timeout=600) as q:
            q.expect(r"proc bench: done (\d+)")
            status = q.match.group(1)
            out = q.output()
    if status != "0":
        raise SystemExit(f"the guest program failed ({status}): see the console log")
    return rates(out)


def register_binfmt():
    """Registers qemu-arm-static for armhf executables; False when not possible."""
    try:
        if not os.path.exists(os.path.join(BINFMT, "register")):
            subprocess.run(["mount", "-t", "binfmt_misc", "binfmt_misc", BINFMT], check=True, capture_output=True)
        if os.path.exists(os.path.join(BINFMT, ENTRY)):
            return True
        with open(os.path.join(BINFMT, "register"), "w") as f:
            f.write(f":{ENTRY}:M::{MAGIC[0]}:{MAGIC[1]}:/usr/bin/qemu-arm-static:F")
        return True
    except (OSError, subprocess.CalledProcessError):
        return False


def unregister_binfmt():
    try:
        with open(os.path.join(BINFMT, ENTRY), "w") as f:
            f.write("-1")
    except OSError:
        pass


def host(binary, args):
    registered = register_binfmt()
    try:
        if registered:
            out = subprocess.run([binary] + args, check=True, capture_output=True, text=True).stdout
        else:
            # No exec of the child without the entry: one fork only.
            out = subprocess.run(["qemu-arm-static", binary, "0"] + args[1:], check=True, capture_output=True,
                                 text=True).stdout
    finally:
        if registered:
            unregister_binfmt()
    found = rates(out)
    if not registered:
        found.pop("fork-exec-wait", None)
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--forks", type=int, default=200)
    ap.add_argument("--calls", type=int, default=200000)
    ap.add_argument("--signals", type=int, default=20000)
    ap.add_argument("--smp", type=int, default=1)
    a = ap.parse_args()
    binary = artefact("bench", "proc", "proc_bench")
    args = [str(a.forks), str(a.calls), str(a.signals)]
    ours = guest(binary, args, a.smp)
    ref = host(binary, args)
    print(f"proc bench, {a.smp} CPU(s); ours: the kernel in QEMU; reference: qemu-arm-static on the host kernel")
    for name in ("fork-exec-wait", "null-syscall", "signal-round-trip"):
        o, r = ours.get(name), ref.get(name)
        ratio = f"{o / r:.2f}" if o and r else "n/a (no reference)"
        print(f"{name:18} ours {o or 0:12.0f}/s  reference {r or 0:12.0f}/s  ratio {ratio}")


if __name__ == "__main__":
    main()
