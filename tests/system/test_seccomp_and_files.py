"""Secure computing and the newer file calls from user programs on the
kernel: the static armhf programs of tests/user (seccomp filters and strict
mode; memory files with seals, O_TMPFILE, splice, tee and vmsplice) run from
an external archive's /etc/rc on four CPUs and report "N passed, N failed"."""
import os
import re
import shutil
import tempfile

from conftest import require
from qemu import artefact
from test_exec import NL, boot_to_init, cpio, image

RC = """#!/bin/sh
for t in seccomp filecalls; do
    echo "rc: $t"
    /bin/test_$t
    echo "rc: $t exit $?"
done
echo "rc: done"
"""


def test_seccomp_and_file_call_programs(qemu_factory):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(root, "etc"))
        os.makedirs(os.path.join(root, "bin"))
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(RC)
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        for prog in ("test_seccomp", "test_filecalls"):
            shutil.copy(require(artefact("tests", "user", prog)), os.path.join(root, "bin", prog))
            os.chmod(os.path.join(root, "bin", prog), 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        q = qemu_factory(image(), append="console=ttyAMA0", initrd=initrd, smp=4, timeout=180)
        boot_to_init(q)
        for prog in ("seccomp", "filecalls"):
            q.expect_exact("rc: " + prog)
            q.expect(r"(\d+) passed, (\d+) failed" + NL, timeout=120)
            passed, failed = int(q.match.group(1)), int(q.match.group(2))
            q.expect(r"rc: " + prog + r" exit (\d+)" + NL, timeout=30)
            assert failed == 0 and q.match.group(1) == "0", re.findall(r"FAIL [^\r\n]*", q.output())
            assert passed >= 20
        q.expect_exact("rc: done")
        out = q.output()
        assert "Oops" not in out and "BUG" not in out
