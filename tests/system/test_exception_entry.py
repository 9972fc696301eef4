"""Interrupts taken in kernel mode on four CPUs of QEMU's virt machine: the
entry self-test waits for a timer interrupt with the stack at 4 mod 8 (the
handler must still run on an 8-byte aligned stack and format a 64-bit
argument right), and between an exclusive load and its store while the
interrupt stores to the same word and leaves an exclusive load of its own
open (the interrupted store must fail rather than overwrite that value)."""
import pytest

from qemu import artefact
from conftest import FIRST_TASK_STOP, require

APPEND = "console=ttyAMA0 kavro.entry_selftest"
NL = r"\r*\n"
ROUNDS = 20


def kernel():
    return require(artefact("arch", "arm", "kernel", "kavro_direct.bin"))


@pytest.mark.parametrize("machine", ["virt", "virt,gic-version=3"])
def test_kernel_mode_interrupts_align_the_stack_and_clear_the_monitor(qemu_factory, machine):
    q = qemu_factory(kernel(), machine=machine, smp=4, mem="256M", append=APPEND, timeout=60)
    q.expect(r"smp: Brought up 1 node, 4 CPUs" + NL)
    q.expect(r"entry self-test: (\d+) interrupts on a 4 mod 8 stack: (\d+) saw a misaligned stack, (\d+) "
             r"misformatted a 64-bit value([^\r\n]*)" + NL)
    assert int(q.match.group(1)) == ROUNDS
    assert (int(q.match.group(2)), int(q.match.group(3))) == (0, 0), q.match.group(4)
    q.expect(r"entry self-test: (\d+) interrupted exclusive stores: (\d+) stored, (\d+) handler stores lost" + NL)
    assert int(q.match.group(1)) == ROUNDS
    assert (int(q.match.group(2)), int(q.match.group(3))) == (0, 0)
    q.expect(FIRST_TASK_STOP + NL)
    out = q.output()
    for bad in ("Oops", "BUG", "WARNING", "Unhandled"):
        assert bad not in out, bad
