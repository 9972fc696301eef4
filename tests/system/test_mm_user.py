"""The static address-space program (mmap, mprotect, mremap, brk, copy on
write, SIGSEGV codes, the user limit and the mapping count, misaligned
LDRD/LDM in each alignment mode, VFP in two processes, user copies at the
limit, the lowest address, overcommit, remap_file_pages), run by the
image's shell on two CPUs: every check passes, the warn modes print their
trap line, remap_file_pages warns once, and the kernel reports no fault."""
import re

from conftest import require
from qemu import artefact
from rc_archive import boot_with_rc, run_program
from test_exec import NL


def test_address_space_program(qemu_factory):
    prog = require(artefact("tests", "user", "test_mm"))
    failed, status, out = run_program(qemu_factory, prog, "test_mm", smp=2, timeout=300, summary_timeout=240)
    assert failed == 0 and status == "0", re.findall(r"FAIL [^\r\n]*", out)
    # Mode 1 became fix-up with the warning: the misaligned loads were
    # reported by name and pid.
    assert re.search(r"Alignment trap: test_mm \(\d+\) PC=0x[0-9a-f]{8} Instr=0x[0-9a-f]{8} "
                     r"Address=0x[0-9a-f]{8} FSR 0x[0-9a-f]{3}", out), out[-3000:]
    # The data limit's warning: the program, its size and the limit in bytes,
    # and the boot option that would only warn.
    assert re.search(r"mmap: test_mm \(\d+\): VmData \d+ exceed data ulimit 4194304\. Update limits or use "
                     r"boot option ignore_rlimit_data\.", out), out[-3000:]
    # The emulated call warned, once, naming the program.
    warned = re.findall(r"mmap: test_mm \(\d+\) uses deprecated remap_file_pages\(\) syscall\. "
                        r"See Documentation/vm/remap_file_pages\.rst\.", out)
    assert len(warned) == 1, out[-3000:]
    for bad in ("Oops", "BUG", "WARNING", "Unable to handle", "Internal error"):
        assert bad not in out, bad


def test_data_limit_only_warns_with_the_boot_option(qemu_factory):
    prog = require(artefact("tests", "user", "test_mm"))
    rc = '#!/bin/sh\n/bin/test_mm data-limit-warns\necho "rc: exit $?"\n'
    q = boot_with_rc(qemu_factory, rc, {prog: "/bin/test_mm"}, append="console=ttyAMA0 ignore_rlimit_data",
                     smp=1, timeout=120)
    q.expect(r"(\d+) passed, (\d+) failed" + NL, timeout=60)
    assert q.match.group(2) == "0", q.output()[-3000:]
    q.expect(r"rc: exit (\d+)" + NL, timeout=30)
    out = q.output()
    # The kernel took the word: it is not handed on to user space.
    assert "Unknown kernel command line parameters" not in out, out[:3000]
    # The warning still comes, without pointing at the option in force.
    assert re.search(r"mmap: test_mm \(\d+\): VmData \d+ exceed data ulimit 4194304\. Update limits\.", out), \
        out[-3000:]
