"""TCP's connection tables and Fast Open in the guest, by a static program
on the loop-back device: a reuse-port group of two listeners shares the
connections, bind refuses a port in use, connect's walk goes even ports
first and ends with EADDRNOTAVAIL, the second Fast Open connection carries
its data on the SYN (the TcpExt counters move), and a second network name
space counts its own TCP opens. A port in TIME_WAIT stays bound; new
sockets start with TCP's own receive-buffer size; and files sent with sendfile by
a client that closes at once reach the reader whole, then EOF, on four
processors (where a segment once met the connection between its full
socket and its time-wait socket and was answered with a reset). TCP_INFO
tells a listener's queue and backlog, a connection's state, options,
segment size and RTT, and gives a short buffer the record's prefix. Every
check must pass and the kernel stays quiet."""
import re

from conftest import require
from qemu import artefact
from rc_archive import boot_with_rc
from test_exec import NL

RC = """#!/bin/sh
echo "rc: start"
/bin/ip link set lo up
/bin/ip addr add 127.0.0.1/8 dev lo 2>/dev/null
echo "rc: tcp-tables"
/bin/test_tcp_tables
echo "rc: done"
"""


def test_tcp_tables_program(qemu_factory):
    prog = require(artefact("tests", "user", "test_tcp_tables"))
    q = boot_with_rc(qemu_factory, RC, {prog: "/bin/test_tcp_tables"}, timeout=240, smp=4, mem="512M")
    q.expect_exact("rc: tcp-tables", timeout=180)
    q.expect(r"(\d+) passed, (\d+) failed" + NL, timeout=180)
    failed = int(q.match.group(2))
    q.expect_exact("rc: done")
    out = q.output()
    assert failed == 0, re.findall(r"FAIL [^\r\n]*", out)
    m = re.search(r"reuseport: (\d+) and (\d+)", out)
    assert m and int(m.group(1)) > 0 and int(m.group(2)) > 0, out
    assert re.search(r"walk: 40000 4000[13] 4000[13]", out), out
    assert re.search(r"sendfile: (\d+) of \1 whole, 0 errors", out), out
    assert "Oops" not in out and "BUG" not in out and "WARNING" not in out
