"""The allocators' per-CPU work on one and on four CPUs: each CPU's page
lists and slabs are emptied by the drain and the shrink, a CPU that goes
down gives back the pages and slabs it held, and new slabs of requests that
may block are made with interrupts on."""
import pytest

from conftest import FIRST_TASK_STOP, require
from qemu import artefact

APPEND = "console=ttyAMA0 movablecore=32M kavro.mm_percpu_selftest"
NL = r"\r*\n"
BAD = ("Oops", "BUG", "WARNING", "FAILED", "stranded", "failed")


def kernel():
    return require(artefact("arch", "arm", "kernel", "kavro_direct.bin"))


@pytest.mark.parametrize("smp", [1, 4])
def test_per_cpu_lists_and_slabs_come_back(qemu_factory, smp):
    q = qemu_factory(kernel(), smp=smp, mem="256M", append=APPEND, timeout=60)
    mask = "%#x" % ((1 << smp) - 1)
    q.expect(r"mm per-CPU self-test: work ran on CPUs %s of %s; pages on CPUs %s, after the drain on 0x0; "
             r"slabs on CPUs %s, after the shrink on 0x0" % (mask, mask, mask, mask) + NL)
    if smp > 1:
        q.expect(r"mm per-CPU self-test: CPU %d left pages and a slab: yes; down \(0\): pages given back, "
                 r"slabs given back; up \(0\)" % (smp - 1) + NL)
    q.expect(r"mm per-CPU self-test: constructors of blocking requests ran with interrupts on" + NL)
    q.expect(FIRST_TASK_STOP + NL)
    out = q.output()
    for bad in BAD:
        assert bad not in out, bad
