"""Read-copy-update at four CPUs: a callback queued on every CPU runs after
a grace period that waited for all of them, synchronize_rcu (normal,
expedited, polled) and rcu_barrier return, and readers on every CPU never
see an object freed by a grace period; a sleepable grace period waits for
a reader that blocks."""
from conftest import FIRST_TASK_STOP, require
from qemu import artefact

APPEND = "console=ttyAMA0 kavro.rcu_selftest"
NL = r"\r*\n"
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
