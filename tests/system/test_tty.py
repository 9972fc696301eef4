"""Terminals from user space: the pty program (defaults, echo of an edited
line, SIGINT to the foreground group, MIN and TIME, discipline 27, EIO after
the hang-up) run from an external archive under BusyBox's shell, and the
devpts mount with its options."""
import re

from conftest import require
from qemu import artefact
from rc_archive import boot_with_rc

NL = r"\r*\n"

RC = r"""#!/bin/sh
grep devpts /proc/mounts 2>/dev/null | sed 's/^/rc: mount: /'
/bin/test_pty
echo "rc: pty program ended with $?"
ls /dev/pts | tr '\n' ' ' | sed 's/^/rc: pts holds /; s/$/\n/'
if [ -e /proc/sysrq-trigger ]; then
    ls -l /proc/sysrq-trigger | sed 's/^/rc: trigger /'
    echo x > /proc/sysrq-trigger
fi
echo "rc: done"
"""


def test_pty_program(qemu_factory):
    prog = require(artefact("tests", "user", "test_pty"))
    q = boot_with_rc(qemu_factory, RC, {prog: "/bin/test_pty"}, timeout=120)
    q.expect(r"(\d+) passed, (\d+) failed" + NL, timeout=60)
    passed, failed = int(q.match.group(1)), int(q.match.group(2))
    out = q.output()
    assert failed == 0, re.findall(r"FAIL [^\r\n]*", out)
    assert passed >= 40, passed
    q.expect(r"rc: pty program ended with 0" + NL)
    # The pty is gone with its master: no slave node is left.
    q.expect(r"rc: pts holds ptmx ?" + NL)
    q.expect_exact("rc: done")
    out = q.output()
    if "rc: trigger" in out:
        assert re.search(r"rc: trigger --w------- +1 (?:root|0) +(?:root|0) ", out), out
        assert re.search(r"sysrq: HELP : loglevel\(0-9\) reboot\(b\) crash\(c\) [^\r\n]*show-blocked-tasks\(w\) ", out)
    m = re.search(r"rc: mount: devpts /dev/pts devpts (\S+)", out)
    if m:
        assert ",mode=600,ptmxmode=000" in m.group(1), m.group(1)
    assert "Oops" not in out and "BUG" not in out
