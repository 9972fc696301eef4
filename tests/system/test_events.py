"""The event descriptors from a user program on the kernel: the static
armhf check program of tests/user (epoll, eventfd, timerfd, signalfd,
inotify, pidfd, getrandom, the fdinfo lines when /proc is mounted) runs
from an external archive's /etc/rc and reports "N passed, N failed"."""
import os
import re
import shutil
import tempfile

from conftest import require
from qemu import artefact
from test_exec import NL, boot_to_init, cpio, image

RC = """#!/bin/sh
echo "rc: events check starts"
/bin/events_check
echo "rc: events check ended with $?"
"""


def test_event_descriptors_program(qemu_factory):
    program = require(artefact("tests", "user", "test_events"))
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(root, "etc"))
        os.makedirs(os.path.join(root, "bin"))
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(RC)
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        shutil.copy(program, os.path.join(root, "bin", "events_check"))
        os.chmod(os.path.join(root, "bin", "events_check"), 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        q = qemu_factory(image(), append="console=ttyAMA0", initrd=initrd, timeout=120)
        boot_to_init(q)
        q.expect_exact("rc: events check starts")
        q.expect(r"(\d+) passed, (\d+) failed" + NL, timeout=90)
        passed, failed = int(q.match.group(1)), int(q.match.group(2))
        out = q.output()
        assert failed == 0, re.findall(r"FAIL [^\r\n]*", out)
        assert passed > 100
        q.expect(r"rc: events check ended with (\d+)" + NL, timeout=30)
        assert q.match.group(1) == "0"
        assert "Oops" not in q.output() and "BUG" not in q.output()
