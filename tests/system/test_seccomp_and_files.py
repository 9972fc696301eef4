"""Secure computing and the newer file calls from user programs on the
kernel: the static armhf programs of tests/user (seccomp filters and strict
mode; memory files with seals, O_TMPFILE, splice, tee and vmsplice) run from
an external archive's /etc/rc on four CPUs and report "N passed, N failed"."""
import re

from conftest import require
from qemu import artefact
from rc_archive import boot_with_rc
from test_exec import NL

RC = """#!/bin/sh
for t in seccomp filecalls; do
    echo "rc: $t"
    /bin/test_$t
    echo "rc: $t exit $?"
done
echo "rc: done"
"""


def test_seccomp_and_file_call_programs(qemu_factory):
    programs = {require(artefact("tests", "user", p)): "/bin/" + p for p in ("test_seccomp", "test_filecalls")}
    q = boot_with_rc(qemu_factory, RC, programs, smp=4, timeout=180)
    for prog in ("seccomp", "filecalls"):
        q.expect_exact("rc: " + prog)
        q.expect(r"(\d+) passed, (\d+) failed" + NL, timeout=120)
        failed = int(q.match.group(2))
        q.expect(r"rc: " + prog + r" exit (\d+)" + NL, timeout=30)
        assert failed == 0 and q.match.group(1) == "0", re.findall(r"FAIL [^\r\n]*", q.output())
    q.expect_exact("rc: done")
    out = q.output()
    assert "Oops" not in out and "BUG" not in out
