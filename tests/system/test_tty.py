"""Terminals from user space: the pty program (defaults, echo of an edited
line, SIGINT to the foreground group, MIN and TIME, discipline 27, EIO after
the hang-up, packet mode) run from an external archive under BusyBox's
shell, the devpts mount with its options, and the system-request keys
through /proc/sysrq-trigger: the help line, RCU's key and power-off."""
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
    echo y > /proc/sysrq-trigger
fi
echo "rc: done"
# The last step: the power-off key ends the machine.
[ -e /proc/sysrq-trigger ] && echo o > /proc/sysrq-trigger
"""


def test_pty_program(qemu_factory):
    prog = require(artefact("tests", "user", "test_pty"))
    # RCU's system-request key is there on request.
    q = boot_with_rc(qemu_factory, RC, {prog: "/bin/test_pty"}, append="console=ttyAMA0 rcutree.sysrq_rcu=1",
                     timeout=120)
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
        assert re.search(r"sysrq: HELP : loglevel\(0-9\) reboot\(b\) crash\(c\) [^\r\n]*"
                         r"nice-all-RT-tasks\(n\) poweroff\(o\) show-registers\(p\) [^\r\n]*"
                         r"show-blocked-tasks\(w\) show-rcu\(y\) " + NL, out), out
        assert re.search(r"sysrq: Show RCU tree\s+(?:\[[ \d.]+\] )?rcu: \S+: grace period -?\d+, state RCU_GP_", out), out
        q.expect(r"sysrq: Power Off" + NL, timeout=30)
        q.expect(r"reboot: (Power down|System halted)", timeout=30)
    m = re.search(r"rc: mount: devpts /dev/pts devpts (\S+)", out)
    if m:
        assert ",mode=600,ptmxmode=000" in m.group(1), m.group(1)
    assert "Oops" not in out and "BUG" not in out
