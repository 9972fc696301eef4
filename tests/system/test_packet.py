"""Packet sockets on the running kernel: the static test program of packet
options, rings, loopback copies and the receive mask runs from an external
archive on lo and must pass every check."""
import re

from conftest import require
from qemu import artefact
from rc_archive import boot_with_rc
from test_exec import NL

RC = """#!/bin/sh
echo "rc: packet"
mkdir -p /tmp
/bin/test_packet
echo "rc: done"
"""


def test_packet_program(qemu_factory):
    prog = require(artefact("tests", "user", "test_packet"))
    q = boot_with_rc(qemu_factory, RC, {prog: "/bin/test_packet"}, timeout=180)
    q.expect_exact("rc: packet")
    q.expect(r"(\d+) passed, (\d+) failed" + NL, timeout=120)
    failed = int(q.match.group(2))
    out = q.output()
    assert failed == 0, re.findall(r"FAIL [^\r\n]*", out)
    q.expect_exact("rc: done")
    assert "Oops" not in q.output()
