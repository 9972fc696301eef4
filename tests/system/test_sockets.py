"""Sockets on the running kernel: the static test program of local sockets,
the socket calls and netlink runs from an external archive and must pass
every check; BusyBox's syslogd on /dev/log receives what logger sends."""
import re

from conftest import require
from qemu import artefact
from rc_archive import boot_with_rc
from test_exec import NL

RC = """#!/bin/sh
echo "rc: sockets"
mkdir -p /tmp
/bin/test_sockets
# BusyBox's syslogd on /dev/log takes the lines logger sends.
busybox syslogd -n -O /tmp/messages &
i=0
while [ ! -S /dev/log ] && [ $i -lt 200000 ]; do i=$((i+1)); done
busybox logger -t rc "line through the log socket"
i=0
while ! grep -q "line through the log socket" /tmp/messages 2>/dev/null && [ $i -lt 200000 ]; do i=$((i+1)); done
echo "rc: syslog has: $(grep -o 'rc: line through the log socket' /tmp/messages)"
kill %1
echo "rc: done"
"""


def test_socket_program(qemu_factory):
    prog = require(artefact("tests", "user", "test_sockets"))
    q = boot_with_rc(qemu_factory, RC, {prog: "/bin/test_sockets"}, smp=4, timeout=180)
    q.expect_exact("rc: sockets")
    q.expect(r"(\d+) passed, (\d+) failed" + NL, timeout=120)
    failed = int(q.match.group(2))
    out = q.output()
    assert failed == 0, re.findall(r"FAIL [^\r\n]*", out)
    q.expect(r"rc: syslog has: ([^\r\n]*)" + NL, timeout=60)
    assert q.match.group(1) == "rc: line through the log socket"
    q.expect_exact("rc: done")
    assert "Oops" not in q.output()
