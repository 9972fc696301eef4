#!/usr/bin/python3
"""Context switches between two kernel threads in the guest, against the
guest's own null system call in the same boot. Boots the kernel under QEMU
with "kavro.sched_bench=N", reads the benchmark's lines from the console and
prints the median over the runs for each CPU count. Run after `make arm`
(or through `make bench-sched`):

    /usr/bin/python3 bench/sched/run.py [--rounds N] [--runs R] [--smp 1,2]
"""
import argparse
import os
import re
import statistics
import sys

import pexpect

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))
from qemu import Qemu, artefact  # noqa: E402

APPEND = "console=ttyAMA0"
EOL = r"\r*\n"
SWITCHES = r"sched bench: (\d+) context switches in (\d+) us \((\d+) per second\)" + EOL
SYSCALLS = r"sched bench: (\d+) null system calls in (\d+) us \((\d+) ns each\)" + EOL
RATIO = r"sched bench: context switch / null system call = (\d+)\.(\d\d)" + EOL
FAILED = r"(Kernel panic|Oops|sched bench: (no |bad |the clock|\d+ null system calls did not))[^\n]*\n"


class BenchError(Exception):
    pass


def wait_for(q, pattern):
    """The match of `pattern`; an error if the run fails or stops first."""
    try:
        idx = q.expect([pattern, FAILED])
    except (pexpect.TIMEOUT, pexpect.EOF) as e:
        what = "timed out" if isinstance(e, pexpect.TIMEOUT) else "QEMU ended"
        raise BenchError(f"{what} waiting for /{pattern.removesuffix(EOL)}/ (console log: {q.log_path})") from None
    if idx != 0:
        raise BenchError(f"{q.match.group(0).strip()} (console log: {q.log_path})")
    return q.match


def one_run(kernel, smp, rounds, index):
    timeout = 30 + rounds // 5000
    name = f"bench-sched-smp{smp}-{index}"
    with Qemu(kernel, name=name, smp=smp, append=f"{APPEND} kavro.sched_bench={rounds}", timeout=timeout) as q:
        m = wait_for(q, r"sched bench: (\d+) round trips between two kernel threads on CPU (\d+)" + EOL)
        if int(m.group(1)) != rounds:
            raise BenchError(f"the kernel ran {m.group(1)} round trips, not {rounds}")
        m = wait_for(q, SWITCHES)
        switches, switch_us = int(m.group(1)), int(m.group(2))
        m = wait_for(q, SYSCALLS)
        calls, call_us = int(m.group(1)), int(m.group(2))
        m = wait_for(q, RATIO)
        kernel_ratio = int(m.group(1)) + int(m.group(2)) / 100
    if switches < 2 * rounds or not switch_us or not call_us:
        raise BenchError(f"implausible numbers: {switches} switches in {switch_us} us, {calls} calls in {call_us} us")
    switch_ns = switch_us * 1000 / switches
    call_ns = call_us * 1000 / calls
    return {
        "per_second": switches * 1e6 / switch_us,
        "switch_ns": switch_ns,
        "call_ns": call_ns,
        "ratio": switch_ns / call_ns,
        "kernel_ratio": kernel_ratio,
        "extra": switches - 2 * rounds,
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rounds", type=int, default=20000, help="round trips (two switches each) and null calls")
    ap.add_argument("--runs", type=int, default=5, help="boots per CPU count; the median is shown")
    ap.add_argument("--smp", default="1,2", help="comma-separated CPU counts to boot with")
    ap.add_argument("--kernel", default=artefact("arch", "arm", "kernel", "kavro_direct.bin"))
    args = ap.parse_args()
    if not 1 <= args.rounds <= 1000000:
        ap.error("--rounds must be 1..1000000")
    if args.runs < 1:
        ap.error("--runs must be at least 1")
    try:
        smps = [int(s) for s in args.smp.split(",") if s]
    except ValueError:
        ap.error("--smp takes numbers such as 1,2")
    if not smps or any(s < 1 or s > 8 for s in smps):
        ap.error("--smp takes CPU counts from 1 to 8")
    if not os.path.exists(args.kernel):
        sys.exit(f"{args.kernel} is missing: run `make arm` first")

    rows = []
    for smp in smps:
        try:
            runs = [one_run(args.kernel, smp, args.rounds, i) for i in range(args.runs)]
        except BenchError as e:
            sys.exit(f"-smp {smp}: {e}")
        rows.append((smp, {k: statistics.median(r[k] for r in runs) for k in runs[0]}))

    print(f"{'smp':>3}  {'switches/s':>10}  {'ns/switch':>9}  {'ns/null call':>12}  {'ratio':>6}  {'kernel':>6}")
    for smp, m in rows:
        print(f"{smp:>3}  {m['per_second']:>10.0f}  {m['switch_ns']:>9.0f}  {m['call_ns']:>12.0f}  "
              f"{m['ratio']:>6.2f}  {m['kernel_ratio']:>6.2f}")
    print(f"(median of {args.runs} boots; each: {args.rounds} round trips = {2 * args.rounds} switches, "
          f"{args.rounds} null calls)")
    print("ratio = ns per switch / ns per null system call, from the us totals; kernel = the guest's own ratio")
    extra = max(m["extra"] for _, m in rows)
    if extra:
        print(f"note: up to {extra:.0f} switches beyond the ping-pong's own (other tasks woke on that CPU)")


if __name__ == "__main__":
    main()
