#!/usr/bin/python3
"""Unix-socket figures: socketpair round trips/s, MB/s in 64 KiB writes,
descriptor passes/s, and bus calls/s through qobid to another process's
echo method, from the armhf sock_bench program on the kernel under QEMU
against the same armhf programs (sock_bench, qobid, qobi_test_server) under
qemu-arm-static on the host kernel, in the same run. Prints each figure on
both sides and their ratio. Run after `make arm`:

    /usr/bin/python3 bench/sock/run.py [--trips N] [--mib N] [--passes N] [--calls N] [--runs R]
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
from test_bus_on_kernel import LIBS  # noqa: E402
from test_exec import cpio  # noqa: E402

LINE = re.compile(r"sock: (\S+) (\d+) in (\d+) us")
OBJECT = "bench.echo"
# What each step counts, and the figure shown.
STEPS = {
    "round-trips": ("socketpair round trips/s", 1.0),
    "stream-kib": ("MB/s in 64 KiB writes", 1024 / 1e6),
    "fd-passes": ("descriptor passes/s", 1.0),
    "bus-calls": ("bus calls/s (qobid)", 1.0),
}


def rates(text):
    """{step: figure} of one run's output (both invocations)."""
    if text.count("sock: done") < 2 or "sock: failed" in text:
        sys.exit(f"no complete run in {text[-600:]!r}")
    return {m.group(1): int(m.group(2)) * STEPS[m.group(1)][1] / max(int(m.group(3)), 1) * 1e6
            for m in LINE.finditer(text)}


def programs():
    progs = {
        "bin/sock_bench": artefact("bench", "sock", "sock_bench"),
        "sbin/qobid": artefact("userland", "qobi", "qobid"),
        "bin/qobi_test_server": artefact("userland", "qobi", "qobi_test_server"),
    }
    for path in list(progs.values()) + [artefact("image", "quenday.img")]:
        if not os.path.exists(path):
            sys.exit(f"{path} is missing: run `make arm` first")
    return progs


def guest_run(args, index):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        libdir = os.path.join(root, "usr", "lib", "arm-linux-gnueabihf")
        for d in ("etc", "bin", "sbin"):
            os.makedirs(os.path.join(root, d))
        os.makedirs(libdir)
        for dst, src in programs().items():
            shutil.copyfile(src, os.path.join(root, dst))
            os.chmod(os.path.join(root, dst), 0o755)
        for lib in LIBS:
            shutil.copyfile(lib, os.path.join(libdir, os.path.basename(lib)))
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(f"""#!/bin/sh
export LD_LIBRARY_PATH=/usr/lib/arm-linux-gnueabihf
mkdir -p /tmp/acl
/bin/sock_bench local {args.trips} {args.mib} {args.passes}
/sbin/qobid -s /tmp/q.sock -A /tmp/acl &
i=0; while [ ! -S /tmp/q.sock ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
/bin/qobi_test_server /tmp/q.sock {OBJECT} &
sleep 1
/bin/sock_bench qobi /tmp/q.sock {OBJECT} {args.calls}
""")
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        with Qemu(artefact("image", "quenday.img"), name=f"bench-sock-{index}", append="console=ttyAMA0",
                  initrd=initrd, timeout=300) as q:
            q.expect(r"sock: (done|failed[^\r\n]*)")
            q.expect(r"sock: (done|failed[^\r\n]*)")
            return rates(q.output())


def host_run(args):
    qemu_user = shutil.which("qemu-arm-static")
    if not qemu_user:
        sys.exit("qemu-arm-static is missing (package qemu-user-static)")
    progs = programs()
    with tempfile.TemporaryDirectory() as tmp:
        # The same libraries as the guest's: the image's C library is the
        # host's armhf one (with its loader in /lib), the
        # others are copied as into the guest.
        libdir = os.path.join(tmp, "lib")
        os.makedirs(libdir)
        for lib in LIBS:
            shutil.copyfile(lib, os.path.join(libdir, os.path.basename(lib)))
        env = dict(os.environ, LD_LIBRARY_PATH=libdir)
        os.makedirs(os.path.join(tmp, "acl"))
        sock = os.path.join(tmp, "q.sock")
        local = subprocess.run([qemu_user, progs["bin/sock_bench"], "local", str(args.trips), str(args.mib),
                                str(args.passes)], capture_output=True, text=True, env=env, timeout=600).stdout
        daemon = subprocess.Popen([qemu_user, progs["sbin/qobid"], "-s", sock, "-A", os.path.join(tmp, "acl")],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        server = None
        try:
            for _ in range(300):
                if os.path.exists(sock):
                    break
                time.sleep(0.1)
            server = subprocess.Popen([qemu_user, progs["bin/qobi_test_server"], sock, OBJECT], env=env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(1)
            bus = subprocess.run([qemu_user, progs["bin/sock_bench"], "qobi", sock, OBJECT, str(args.calls)],
                                 capture_output=True, text=True, env=env, timeout=600).stdout
        finally:
            for p in (server, daemon):
                if p:
                    p.terminate()
                    p.wait(timeout=30)
    return rates(local + bus)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--trips", type=int, default=20000, help="socketpair round trips")
    ap.add_argument("--mib", type=int, default=64, help="MiB through the stream socketpair")
    ap.add_argument("--passes", type=int, default=5000, help="descriptors passed")
    ap.add_argument("--calls", type=int, default=2000, help="bus calls")
    ap.add_argument("--runs", type=int, default=3, help="runs of each; the median is shown")
    args = ap.parse_args()
    for name in ("trips", "mib", "passes", "calls"):
        if not 1 <= getattr(args, name) <= 10000000:
            ap.error(f"--{name} takes 1..10000000")
    if args.runs < 1:
        ap.error("--runs takes at least 1")
    guest_runs = [guest_run(args, i) for i in range(args.runs)]
    host_runs = [host_run(args) for _ in range(args.runs)]
    print(f"{'figure':<28} {'kernel under QEMU':>18} {'qemu-arm-static':>16} {'ratio':>7}")
    for step, (label, _) in STEPS.items():
        guest = statistics.median(r[step] for r in guest_runs)
        host = statistics.median(r[step] for r in host_runs)
        print(f"{label:<28} {guest:>18.1f} {host:>16.1f} {guest / host:>7.3f}")
    print(f"(median of {args.runs} runs; ratio = kernel / host)")


if __name__ == "__main__":
    main()
