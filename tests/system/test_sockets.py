"""Sockets on the running kernel: the static test program of local sockets,
the socket calls and netlink runs from an external archive and must pass
every check; BusyBox's syslogd on /dev/log receives what logger sends."""
import os
import re
import tempfile

from conftest import require
from qemu import artefact
from test_exec import NL, boot_to_init, cpio, image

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
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(root, "etc"))
        os.makedirs(os.path.join(root, "bin"))
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(RC)
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        with open(prog, "rb") as src, open(os.path.join(root, "bin", "test_sockets"), "wb") as dst:
            dst.write(src.read())
        os.chmod(os.path.join(root, "bin", "test_sockets"), 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        q = qemu_factory(image(), append="console=ttyAMA0", initrd=initrd, timeout=180)
        boot_to_init(q)
        q.expect_exact("rc: sockets")
        q.expect(r"(\d+) passed, (\d+) failed" + NL, timeout=120)
        passed, failed = int(q.match.group(1)), int(q.match.group(2))
        out = q.output()
        assert failed == 0, re.findall(r"FAIL [^\r\n]*", out)
        assert passed > 100
        q.expect(r"rc: syslog has: ([^\r\n]*)" + NL, timeout=60)
        assert q.match.group(1) == "rc: line through the log socket"
        q.expect_exact("rc: done")
        assert "Oops" not in q.output()
