"""User address spaces at four CPUs: kernel threads build address spaces,
work in them through the user copies (zero page, faults, copy on write
after a fork copy), get short copies instead of oopses on unmapped and
read-only addresses, cycle through enough spaces to wrap the
address-space ids, and share one space whose page is replaced while every
CPU holds its translation."""
from conftest import FIRST_TASK_STOP, output_to_stop, require
from qemu import artefact

APPEND = "console=ttyAMA0 kavro.mm_selftest"
NL = r"\r*\n"
BAD = ("Oops", "BUG", "WARNING", "Unable to handle", "Unhandled fault", "Internal error")


def test_address_spaces_on_all_cpus(qemu_factory):
    q = qemu_factory(require(artefact("arch", "arm", "kernel", "kavro_direct.bin")), smp=4, mem="256M",
                     append=APPEND, timeout=90)
    q.expect(r"mm self-test: CPUs 0xf, copy-on-write separate in 4, short copies in 4, id cycling in 4, "
             r"shared space current in 4, remote stack writes in 4, 0 failures" + NL)
    q.expect(FIRST_TASK_STOP + NL)
    out = output_to_stop(q)
    for bad in BAD:
        assert bad not in out, bad
