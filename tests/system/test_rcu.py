"""Read-copy-update at four CPUs: a callback queued on every CPU runs after
a grace period that waited for all of them, synchronize_rcu (normal,
expedited, polled) and rcu_barrier return, and readers on every CPU never
see an object freed by a grace period; a sleepable grace period waits for
a reader that blocks."""
import re
import subprocess

from conftest import FIRST_TASK_STOP, require
from qemu import artefact

APPEND = "console=ttyAMA0 kavro.rcu_selftest"
NL = r"\r*\n"
# A console line's time stamp.
TS = r"\[ *\d+\.\d+\] "
BAD = ("Oops", "BUG", "WARNING", "stall", "ran early", "Callbacks on offline")


def test_grace_periods_on_all_cpus(qemu_factory):
    q = qemu_factory(require(artefact("arch", "arm", "kernel", "kavro_direct.bin")), smp=4, mem="256M",
                     append=APPEND, timeout=60)
    q.expect(r"rcu: Hierarchical RCU implementation\." + NL)
    q.expect(r"rcu: RCU calculated value of scheduler-enlistment delay is 10 jiffies\." + NL)
    q.expect(r"rcu: Hierarchical SRCU implementation\." + NL)
    q.expect(r"rcu self-test: callbacks queued on CPUs 0xf ran on CPUs (0x[0-9a-f]+) of 0xf, none early" + NL)
    q.expect(r"rcu self-test: synchronize_rcu returned 20 times, expedited 5 times, polled done, "
             r"rcu_barrier returned; (\d+) grace periods, the last waited for CPUs 0xf" + NL)
    assert int(q.match.group(1)) >= 20, q.match.group(0)
    q.expect(r"rcu self-test: readers on CPUs 0xf, 300 replacements, freed objects seen: 0" + NL)
    q.expect(r"rcu self-test: srcu waited for its sleeping reader, (\d+) index flips" + NL)
    assert int(q.match.group(1)) >= 7, q.match.group(0)
    q.expect(FIRST_TASK_STOP + NL)
    out = q.output()
    for bad in BAD:
        assert bad not in out, bad


def symbol_range(name):
    """[start, end) of a function of the kernel's image, by its mangled
    name's tail."""
    out = subprocess.run(["arm-linux-gnueabihf-nm", "-S", require(artefact("arch", "arm", "kernel", "kavro.elf"))],
                         check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        f = line.split()
        if len(f) == 4 and f[3].endswith(name):
            return int(f[0], 16), int(f[0], 16) + int(f[1], 16)
    raise AssertionError("no symbol " + name)


def test_stall_report_shows_the_stuck_cpus(qemu_factory):
    # CPU 1 spins in the kernel with interrupts on, CPU 2 with them off:
    # the report names both, CPU 1 answers the back-trace request with its
    # registers (its PC in the spinning function, its stack), CPU 2 cannot
    # and its task is shown; the grace period ends once both stop.
    q = qemu_factory(require(artefact("arch", "arm", "kernel", "kavro_direct.bin")), smp=4, mem="256M",
                     append="console=ttyAMA0 kavro.rcu_stall_selftest rcupdate.rcu_cpu_stall_timeout=3",
                     timeout=120)
    q.expect(r"rcu stall self-test: CPU 1 spins with interrupts on, CPU 2 with them off" + NL)
    q.expect(r"rcu: INFO: rcu_sched (detected stalls on CPUs/tasks:|self-detected stall on CPU)" + NL)
    q.expect(r"Sending NMI from CPU (\d) to CPUs ([\d,]+):" + NL)
    detector, targets = int(q.match.group(1)), q.match.group(2)
    assert targets == "1,2", q.match.group(0)
    q.expect(r"NMI backtrace for cpu 1" + NL + TS + r"CPU: 1 PID: \d+ Comm: rcu_stall/1" + NL)
    q.expect(r"pc : \[<([0-9a-f]{8})>\]")
    pc = int(q.match.group(1), 16)
    spin = symbol_range("rcu_stall_spinEb")
    assert spin[0] <= pc < spin[1], "PC %#x is not in the spinning function %#x-%#x" % ((pc,) + spin)
    # The words of its stack that point into the code: the spinning
    # function's return address into its caller among them.
    q.expect(r"Stack: \(0x[0-9a-f]{8} to 0x[0-9a-f]{8}\)" + NL)
    q.expect(r"Backtrace \(text addresses on the stack\):" + NL)
    q.expect(r"Task dump for CPU 2:" + NL + TS + r"task:rcu_stall/2 +state:R ")
    caller = symbol_range("stall_fnEPv")
    found = [int(a, 16) for a in re.findall(r" \[<([0-9a-f]{8})>\] at sp\+0x[0-9a-f]+", q.before)]
    assert any(caller[0] <= a < caller[1] for a in found), found
    q.expect(r"rcu stall self-test: the grace period ended" + NL, timeout=120)
    out = q.output()
    assert "NMI backtrace for cpu 2" not in out
    assert detector != 2
    for bad in ("Oops", "BUG"):
        assert bad not in out, bad
