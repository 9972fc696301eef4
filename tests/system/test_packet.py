"""Packet sockets on the running kernel: the static test program of packet
options, rings, loopback copies and the receive mask runs from an external
archive on lo and must pass every check."""
import os
import re
import tempfile

from conftest import require
from qemu import artefact
from test_exec import NL, boot_to_init, cpio, image

RC = """#!/bin/sh
echo "rc: packet"
mkdir -p /tmp
/bin/test_packet
echo "rc: done"
"""


def test_packet_program(qemu_factory):
    prog = require(artefact("tests", "user", "test_packet"))
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(root, "etc"))
        os.makedirs(os.path.join(root, "bin"))
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(RC)
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        with open(prog, "rb") as src, open(os.path.join(root, "bin", "test_packet"), "wb") as dst:
            dst.write(src.read())
        os.chmod(os.path.join(root, "bin", "test_packet"), 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        q = qemu_factory(image(), append="console=ttyAMA0", initrd=initrd, timeout=180)
        boot_to_init(q)
        q.expect_exact("rc: packet")
        q.expect(r"(\d+) passed, (\d+) failed" + NL, timeout=120)
        passed, failed = int(q.match.group(1)), int(q.match.group(2))
        out = q.output()
        assert failed == 0, re.findall(r"FAIL [^\r\n]*", out)
        # Without a loop-back device the copies on lo are skipped.
        assert passed > (40 if "SKIP no lo" in out else 70)
        q.expect_exact("rc: done")
        assert "Oops" not in q.output()
