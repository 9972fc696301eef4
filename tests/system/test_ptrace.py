"""Process tracing on the kernel: the static armhf program of tests/user
(TRACEME and exec, ATTACH/SEIZE, syscall stops, memory and registers, fork
following, signal injection, DETACH, EXITKILL, the events and the errors)
runs from an external archive's /etc/rc on four CPUs and reports
"N passed, N failed"."""
import re

from conftest import require
from qemu import artefact
from rc_archive import boot_with_rc
from test_exec import NL

RC = """#!/bin/sh
echo "rc: ptrace"
/bin/test_ptrace
echo "rc: ptrace exit $?"
echo "rc: done"
"""


def test_ptrace_program(qemu_factory):
    programs = {require(artefact("tests", "user", "test_ptrace")): "/bin/test_ptrace"}
    q = boot_with_rc(qemu_factory, RC, programs, smp=4, timeout=180)
    q.expect_exact("rc: ptrace")
    q.expect(r"(\d+) passed, (\d+) failed" + NL, timeout=120)
    passed, failed = int(q.match.group(1)), int(q.match.group(2))
    q.expect(r"rc: ptrace exit (\d+)" + NL, timeout=30)
    assert failed == 0 and q.match.group(1) == "0", re.findall(r"FAIL [^\r\n]*", q.output())
    assert passed >= 60
    q.expect_exact("rc: done")
    out = q.output()
    assert "Oops" not in out and "BUG" not in out
