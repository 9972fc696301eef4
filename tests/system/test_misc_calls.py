"""The static program of the process CPU-time timers, directory
notification, signals through /proc/<pid>, I/O priorities, /proc/locks
and the mount limit with propagation, run by the image's shell on four
CPUs: every check passes, the program exits 0 and the kernel reports no
fault."""
import re

from conftest import require
from qemu import artefact
from rc_archive import run_program


def test_misc_calls_program(qemu_factory):
    prog = require(artefact("tests", "user", "test_misc_calls"))
    failed, status, out = run_program(qemu_factory, prog, "test_misc_calls", smp=4, timeout=240,
                                      summary_timeout=180, before="mkdir -p /tmp\n")
    assert failed == 0 and status == "0", re.findall(r"FAIL [^\r\n]*", out)
    assert "Oops" not in out and "BUG" not in out and "WARNING" not in out
