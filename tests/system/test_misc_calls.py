"""The static program of the process CPU-time timers, directory
notification, signals through /proc/<pid>, I/O priorities, /proc/locks
and the mount limit with propagation, run by the image's shell on four
CPUs: every check passes, the program exits 0 and the kernel reports no
fault."""
import re

from conftest import require
from qemu import artefact
from rc_archive import boot_with_rc
from test_exec import NL

RC = """#!/bin/sh
echo "rc: misc_calls"
mkdir -p /tmp
/bin/test_misc_calls
echo "rc: exit $?"
echo "rc: done"
"""


def test_misc_calls_program(qemu_factory):
    prog = require(artefact("tests", "user", "test_misc_calls"))
    q = boot_with_rc(qemu_factory, RC, {prog: "/bin/test_misc_calls"}, smp=4, timeout=240)
    q.expect_exact("rc: misc_calls")
    q.expect(r"(\d+) passed, (\d+) failed" + NL, timeout=180)
    failed = int(q.match.group(2))
    q.expect(r"rc: exit (\d+)" + NL, timeout=30)
    status = q.match.group(1)
    q.expect_exact("rc: done")
    out = q.output()
    assert failed == 0 and status == "0", re.findall(r"FAIL [^\r\n]*", out)
    assert "Oops" not in out and "BUG" not in out and "WARNING" not in out
