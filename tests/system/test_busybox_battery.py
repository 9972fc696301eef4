"""A broad battery of the image's BusyBox applets on the kernel: text tools,
files and directories, archives and checksums, processes, signals and the
system's own files, each compared with its expected output
(busybox_battery.py), run from an external archive's /etc/rc on a tmpfs."""
import os
import re

from busybox_battery import CASES, write_battery
from rc_archive import boot_with_rc

NL = r"\r*\n"

RC = """#!/bin/sh
mkdir -p /tmp
mount -t tmpfs tmpfs /tmp
/etc/bb/run
echo "rc: done"
"""


def test_busybox_applet_battery(qemu_factory, tmp_path):
    # The cases are written into the archive's /etc/bb, the runner next to
    # them; the working directories go on the tmpfs.
    staging = tmp_path / "bb"
    write_battery(str(staging), str(staging / "run"), "/tmp/bbw")
    files = {}
    for name in os.listdir(staging):
        files[str(staging / name)] = "/etc/bb/" + name
    # The runner names its own directory as the host saw it: make it the
    # guest's.
    runner = (staging / "run").read_text().replace(str(staging), "/etc/bb")
    (staging / "run").write_text(runner)
    q = boot_with_rc(qemu_factory, RC, files, smp=2, timeout=240)
    q.expect(r"bb: (\d+) passed, (\d+) failed" + NL, timeout=200)
    passed, failed = int(q.match.group(1)), int(q.match.group(2))
    out = q.output()
    assert failed == 0, "\n".join(re.findall(r"bb: FAIL [^\r\n]*", out))
    assert passed == len(CASES)
    q.expect_exact("rc: done")
    assert "Oops" not in q.output() and "BUG" not in q.output()
