"""Network name spaces from processes: the static program makes name
spaces with clone and unshare, each with its own loop-back device at index
1 beside the machine's virtio eth0, checks the right to make them, and
drops twenty of them; every check must pass and the kernel stays quiet."""
import re

from conftest import require
from qemu import artefact
from rc_archive import boot_with_rc
from test_exec import NL

RC = """#!/bin/sh
echo "rc: netns"
/bin/test_netns
echo "rc: done"
"""


def test_netns_program(qemu_factory):
    prog = require(artefact("tests", "user", "test_netns"))
    q = boot_with_rc(qemu_factory, RC, {prog: "/bin/test_netns"}, timeout=180,
                     netdev=["-netdev", "user,id=n0,restrict=on"],
                     extra=["-device", "virtio-net-device,netdev=n0"])
    q.expect_exact("rc: netns")
    q.expect(r"(\d+) passed, (\d+) failed" + NL, timeout=120)
    failed = int(q.match.group(2))
    q.expect_exact("rc: done")
    out = q.output()
    assert failed == 0, re.findall(r"FAIL [^\r\n]*", out)
    assert re.search(r"outside: lo:1 eth0:2\r?\n", out), out
    assert re.search(r"inside: lo:1\r?\n", out), out
    assert "Oops" not in out and "BUG" not in out and "WARNING" not in out
