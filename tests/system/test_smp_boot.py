"""The kernel on one and on four CPUs of QEMU's virt machine, with GICv2 and
GICv3: the secondaries come up in the first task's late set-up, every CPU
gets its hot-plug and soft-interrupt threads and its per-CPU workers, takes
timer interrupts and wakes from a high-resolution sleep within its slack;
the completion ping-pong passes where the scheduler puts the two threads
and with the two held on different CPUs, and a cross-CPU call runs on each
CPU; an idle guest leaves the host idle."""
import os
import re
import time

import pytest

from conftest import FIRST_TASK_STOP, expect_cpu_timers, output_to_stop, require
from qemu import artefact

# The self-test runs on all CPUs before the drivers: the early console shows
# it as it goes (the serial console would only replay it seconds later).
APPEND = "earlycon=pl011,0x9000000 console=ttyAMA0 kavro.sched_selftest"
ROUNDS = 10000
NL = r"\r*\n"
BAD = ("Oops", "BUG", "WARNING", "Unknown IPI", "stopping", "failed to come online", "failed to boot",
       "Spurious", "IPI on offline CPU", "corrupted stack end", "failed to stop")


def kernel():
    return require(artefact("arch", "arm", "kernel", "kavro_direct.bin"))


# The last one enters the kernel in HYP mode (the secondaries too) with the
# GIC in split EOI/deactivate mode.
@pytest.mark.parametrize("machine", ["virt", "virt,gic-version=3", "virt,virtualization=on"])
@pytest.mark.parametrize("smp", [1, 4])
def test_cpus_come_up_and_share_the_work(qemu_factory, machine, smp):
    q = qemu_factory(kernel(), machine=machine, smp=smp, mem="256M", append=APPEND, timeout=60)
    # The boot CPU's hardening is chosen in the memory set-up, before the
    # interrupt controller; the secondaries come up only in PID 1.
    q.expect(r"CPU0: Spectre BHB: enabling loop workaround for all CPUs" + NL)
    q.expect(r"NR_IRQS: 16, nr_irqs: 16, preallocated irqs: 16" + NL)
    for cpu in range(1, smp):
        q.expect(r"CPU%d: thread -1, cpu %d, socket 0, mpidr 8000000%d" % (cpu, cpu, cpu) + NL)
    plural = "s" if smp > 1 else ""
    bogo = "%d.00" % (125 * smp)
    q.expect(r"SMP: Total of %d processors activated \(%s BogoMIPS\)\." % (smp, bogo) + NL)
    q.expect(r"smp: Brought up 1 node, %d CPU%s" % (smp, plural) + NL)
    q.expect(r"sched self-test: task 0 swapper/0" + NL)
    q.expect(r"sched self-test: (\d+) completion round trips, (\d+) context switches, thread result 0" + NL)
    assert int(q.match.group(1)) == ROUNDS
    assert int(q.match.group(2)) >= 2 * ROUNDS
    if smp > 1:
        q.expect(r"sched self-test: (\d+) cross-CPU round trips, pinger on CPUs (0x[0-9a-f]+), "
                 r"ponger on CPUs (0x[0-9a-f]+), thread result 0" + NL)
        assert int(q.match.group(1)) == ROUNDS
        # Each thread stayed on its own CPU for every round.
        assert (q.match.group(2), q.match.group(3)) == ("0x1", "0x2")
    q.expect(r"sched self-test: workqueue ok" + NL)
    # A call to each CPU runs there, through the function-call IPI for the
    # others.
    mask = "%#x" % ((1 << smp) - 1)
    q.expect(r"sched self-test: cross-CPU calls ran on CPUs %s and %s of %s, 0 errors" % (mask, mask, mask) + NL)
    q.expect(r"clocksource: Switched to clocksource arch_sys_counter" + NL)
    expect_cpu_timers(q, smp)
    q.expect(FIRST_TASK_STOP + NL)
    out = output_to_stop(q)
    # The bring-up is reported once, in this order.
    assert out.count("SMP: Total of") == 1 and out.count("smp: Brought up") == 1
    assert out.index("SMP: Total of") < out.index("smp: Brought up") < out.index("sched self-test: task 0")
    assert "secondary CPUs parked" not in out
    tasks = re.findall(r"sched self-test: task (\d+) (\S+?)\r*\n", out)
    names = [name for _, name in tasks]
    for cpu in range(smp):
        for thread in ("cpuhp/%d" % cpu, "ksoftirqd/%d" % cpu, "kworker/%d:0" % cpu, "kworker/%d:0H" % cpu):
            assert names.count(thread) == 1, thread
    assert not any(n.startswith("ksoftirqd/%d" % smp) for n in names)
    for bad in BAD:
        assert bad not in out, bad


def cpu_seconds(pid):
    """User plus system time of a host process, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15; the split starts at field 3.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_idle_guest_leaves_the_host_idle(qemu_factory):
    q = qemu_factory(kernel(), smp=4, mem="256M", append=APPEND + " kavro.sched_selftest_idle=15", timeout=60)
    q.expect(r"sched self-test: idle for 15 s" + NL)
    start = cpu_seconds(q.child.pid)
    time.sleep(10)
    used = cpu_seconds(q.child.pid) - start
    out = q.output()
    assert "sched self-test: idle done" not in out
    # Four CPUs halted in their idle loops, woken by their ticks only. One
    # CPU spinning would cost the host 10 s; the ticks cost about 1.4 s
    # here, more on a loaded host, so the bound leaves room for that.
    assert used < 3.0, used
    q.expect(r"sched self-test: idle done" + NL, timeout=30)
    q.expect(FIRST_TASK_STOP)
