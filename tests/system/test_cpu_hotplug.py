"""CPU hot-plug on QEMU's virt machine with GICv2 and GICv3: every CPU has
its hot-plug thread, and the boot self-test takes the last CPU down (the
firmware's CPU_OFF, confirmed through AFFINITY_INFO) and brings it back
(a new CPU_ON) three times; the CPU then takes timer interrupts, runs
cross-CPU calls and wakes from a high-resolution sleep again."""
import re

import pytest

from conftest import FIRST_TASK_STOP, expect_cpu_timers, output_to_stop, require
from qemu import artefact

APPEND = "console=ttyAMA0 kavro.sched_selftest"
NL = r"\r*\n"
ROUNDS = 3
BAD = ("Oops", "BUG", "WARNING", "failed", "FAILED", "didn't die", "unable to kill", "may not have shut down",
       "trying to resuscitate", "IPI on offline CPU", "stopping", "Unknown IPI", "contains only offline CPUs",
       "set affinity failed")


def kernel():
    return require(artefact("arch", "arm", "kernel", "kavro_direct.bin"))


@pytest.mark.parametrize("machine", ["virt", "virt,gic-version=3"])
@pytest.mark.parametrize("smp", [2, 4])
def test_last_cpu_goes_down_and_comes_back(qemu_factory, machine, smp):
    q = qemu_factory(kernel(), machine=machine, smp=smp, mem="256M", append=APPEND, timeout=180)
    last = smp - 1
    q.expect(r"smp: Brought up 1 node, %d CPUs" % smp + NL)
    q.expect(r"sched self-test: cross-CPU calls ran on CPUs" + r"[^\r\n]*" + NL)
    for _ in range(ROUNDS):
        q.expect(r"CPU%d killed\." % last + NL)
        # The same CPU starts again through the secondary entry.
        q.expect(r"CPU%d: thread -1, cpu %d, socket 0, mpidr 8000000%d" % (last, last, last) + NL)
    q.expect(r"sched self-test: cpu %d down and up %d times ok" % (last, ROUNDS) + NL)
    # Back on line it takes its tick and its hrtimers like the others.
    expect_cpu_timers(q, smp)
    q.expect(FIRST_TASK_STOP + NL)
    out = output_to_stop(q)
    assert out.count("CPU%d killed." % last) == ROUNDS
    assert len(re.findall(r"CPU\d+ killed\.", out)) == ROUNDS
    # The bring-up is reported once; the later returns are not.
    assert out.count("smp: Brought up") == 1
    names = re.findall(r"sched self-test: task \d+ (\S+?)\r*\n", out)
    for cpu in range(smp):
        assert names.count("cpuhp/%d" % cpu) == 1, cpu
    assert "cpuhp/%d" % smp not in names
    for bad in BAD:
        assert bad not in out, bad


def test_one_cpu_has_nothing_to_take_down(qemu_factory):
    q = qemu_factory(kernel(), smp=1, mem="256M", append=APPEND, timeout=180)
    q.expect(FIRST_TASK_STOP + NL)
    out = q.output()
    names = re.findall(r"sched self-test: task \d+ (\S+?)\r*\n", out)
    assert names.count("cpuhp/0") == 1
    assert "killed." not in out and "down and up" not in out
