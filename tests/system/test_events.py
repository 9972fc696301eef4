"""The event descriptors from a user program on the kernel: the static
armhf check program of tests/user (epoll, eventfd, timerfd, signalfd,
inotify, pidfd, getrandom, the fdinfo lines when /proc is mounted) runs
from an external archive's /etc/rc and reports "N passed, N failed"."""
import re

from conftest import require
from qemu import artefact
from rc_archive import boot_with_rc
from test_exec import NL

RC = """#!/bin/sh
echo "rc: events check starts"
/bin/events_check
echo "rc: events check ended with $?"
"""


def test_event_descriptors_program(qemu_factory):
    program = require(artefact("tests", "user", "test_events"))
    q = boot_with_rc(qemu_factory, RC, {program: "/bin/events_check"}, timeout=120)
    q.expect_exact("rc: events check starts")
    q.expect(r"(\d+) passed, (\d+) failed" + NL, timeout=90)
    passed, failed = int(q.match.group(1)), int(q.match.group(2))
    out = q.output()
    assert failed == 0, re.findall(r"FAIL [^\r\n]*", out)
    assert passed > 100
    q.expect(r"rc: events check ended with (\d+)" + NL, timeout=30)
    assert q.match.group(1) == "0"
    assert "Oops" not in q.output() and "BUG" not in q.output()
