"""Secondary CPUs that do not come up on four CPUs of QEMU's virt machine.
A CPU held until after the boot CPU's one-second wait must not run on a
withdrawn start record: it finds its start revoked and powers itself off.
A CPU whose starting step fails has its earlier starting steps taken back,
stays offline and powers off, and the bring-up reports the error. Either
way the system runs on with the others, and a later retry brings the CPU
up and it runs cross-CPU calls."""
import re

import pytest

from qemu import artefact
from conftest import FIRST_TASK_STOP, require

APPEND = "console=ttyAMA0"
NL = r"\r*\n"
BAD = ("Oops", "BUG", "WARNING", "Unknown IPI", "didn't die", "unable to kill", "may not have shut down",
       "failed to shutdown", "trying to resuscitate", "IPI on offline CPU", "failed to boot")


def kernel():
    return require(artefact("arch", "arm", "kernel", "kavro_direct.bin"))


def expect_retry(q, what, cpu):
    q.expect(r"smp self-test: %s CPU%d: online (\d+), hot-plug state (-?\d+), firmware state (-?\d+); "
             r"retry (-?\d+), online (\d+), call ran on CPU(-?\d+)" % (what, cpu) + NL)
    # Down in the kernel and off in the firmware (AFFINITY_INFO 1) before
    # the retry, up and working after it.
    assert [int(g) for g in q.match.groups()] == [0, -1, 1, 0, 1, cpu]


@pytest.mark.parametrize("machine", ["virt", "virt,virtualization=on"])
@pytest.mark.parametrize("late", [1, 3])
def test_late_cpu_parks_instead_of_running_on_a_withdrawn_record(qemu_factory, machine, late):
    q = qemu_factory(kernel(), machine=machine, smp=4, mem="256M",
                     append=APPEND + " kavro.smp_selftest_late=%d" % late, timeout=60)
    q.expect(r"SMP: Total of 3 processors activated \(375.00 BogoMIPS\)\." + NL)
    q.expect(r"smp: Brought up 1 node, 3 CPUs" + NL)
    expect_retry(q, "late", late)
    q.expect(FIRST_TASK_STOP + NL)
    out = q.output()
    assert out.count("CPU%d: failed to come online" % late) == 1
    assert out.count("CPU%d: started after the boot CPU gave up on it, parking" % late) == 1
    assert out.count("CPU %d UP state cpu:bringup (90) failed (-5)" % late) == 1
    # The late CPU never got as far as its set-up the first time: its only
    # start is the retry's.
    starts = re.findall(r"CPU(\d+): thread -1, cpu", out)
    assert sorted(starts) == ["1", "2", "3"]
    assert out.index("CPU%d: thread -1" % late) > out.index("smp: Brought up")
    for bad in BAD:
        assert bad not in out, bad


@pytest.mark.parametrize("machine", ["virt", "virt,gic-version=3"])
def test_failing_starting_step_rolls_back_and_fails_the_bring_up(qemu_factory, machine):
    q = qemu_factory(kernel(), machine=machine, smp=4, mem="256M", append=APPEND + " kavro.smp_selftest_fail=3",
                     timeout=60)
    q.expect(r"CPU3: thread -1, cpu 3, socket 0, mpidr 80000003" + NL)
    q.expect(r"CPU 3 UP state selftest:fails \(131\) failed \(-5\)" + NL)
    # The CPU powers itself off; the boot CPU sees it off, then the
    # bring-up step reports the error.
    q.expect(r"CPU3 killed\." + NL)
    q.expect(r"CPU 3 UP state cpu:bringup \(90\) failed \(-5\)" + NL)
    q.expect(r"SMP: Total of 3 processors activated \(375.00 BogoMIPS\)\." + NL)
    q.expect(r"smp: Brought up 1 node, 3 CPUs" + NL)
    expect_retry(q, "failed start", 3)
    # The counted step before the failing one ran at both starts and was
    # taken back once.
    q.expect(r"smp self-test: starting step ran 2 times, taken back 1 times" + NL)
    q.expect(FIRST_TASK_STOP + NL)
    out = q.output()
    assert out.count("UP state") == 2
    assert "failed to come online" not in out
    for bad in BAD:
        assert bad not in out, bad
