"""SWP/SWPB emulation and the alignment fix-up seen from a user program run
by the image's shell: swaps on pages not yet there, copy-on-write and
read-only pages, unmapped and kernel addresses (SIGSEGV with its code,
counted as aborted), misaligned LDRD/STRD/LDM on fresh pages in the fix-up
mode, SIGBUS for a misaligned exclusive load and in the signal mode; the
kernel reports no fault of its own."""
import re

from conftest import require
from qemu import artefact
from rc_archive import run_program


def test_swp_and_alignment_from_user_space(qemu_factory):
    prog = require(artefact("tests", "user", "test_traps"))
    failed, status, out = run_program(qemu_factory, prog, "test_traps", smp=2, timeout=180, summary_timeout=120)
    assert failed == 0 and status == "0", re.findall(r"FAIL [^\r\n]*", out)
    for bad in ("Oops", "BUG", "WARNING", "Unable to handle", "Internal error"):
        assert bad not in out, bad
    # The one fault left to the dispatcher is the exclusive load the fix-up
    # does not perform.
    assert re.findall(r"Unhandled fault: [^\r\n]*", out) == [
        re.search(r"Unhandled fault: alignment fault \(0x[0-9a-f]{3}\) at 0x[0-9a-f]{8}", out).group(0)], out[-3000:]
    assert re.search(r"Alignment trap: not handling instruction [0-9a-f]{8} at \[<[0-9a-f]{8}>\]", out)
