"""Terminals from user space: the pty program (defaults, echo of an edited
line, SIGINT to the foreground group, MIN and TIME, discipline 27, EIO after
the hang-up, packet mode) run from an external archive under BusyBox's
shell, the devpts mount with its options, and the system-request keys
through /proc/sysrq-trigger: the help line, RCU's key, power-off and the
secure attention key on the console."""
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
    failed = int(q.match.group(2))
    out = q.output()
    assert failed == 0, re.findall(r"FAIL [^\r\n]*", out)
    q.expect(r"rc: pty program ended with 0" + NL)
    # The pty is gone with its master: no slave node is left.
    q.expect(r"rc: pts holds ptmx ?" + NL)
    q.expect_exact("rc: done")
    out = q.output()
    assert re.search(r"rc: trigger --w------- +1 (?:root|0) +(?:root|0) ", out), out
    assert re.search(r"sysrq: HELP : loglevel\(0-9\) reboot\(b\) crash\(c\) [^\r\n]*"
                     r"nice-all-RT-tasks\(n\) poweroff\(o\) show-registers\(p\) [^\r\n]*"
                     r"show-blocked-tasks\(w\) show-rcu\(y\) " + NL, out), out
    assert re.search(r"sysrq: Show RCU tree\s+(?:\[[ \d.]+\] )?rcu: \S+: grace period -?\d+, state RCU_GP_", out), out
    q.expect(r"sysrq: Power Off" + NL, timeout=30)
    q.expect(r"reboot: (Power down|System halted)", timeout=30)
    m = re.search(r"rc: mount: devpts /dev/pts devpts (\S+)", out)
    assert m, out
    assert ",mode=600,ptmxmode=000" in m.group(1), m.group(1)
    assert "Oops" not in out and "BUG" not in out


# The secure attention key through /proc/sysrq-trigger acts on the console's
# terminal: a process holding it open is killed, one that does not is left.
# This script lets go of the console first and reports through the log.
SAK_RC = r"""#!/bin/sh
exec </dev/null >/dev/null 2>&1
sleep 600 </dev/ttyAMA0 &
HOLDER=$!
sleep 600 &
OTHER=$!
# Both have become sleep, the holder with the line open.
for i in $(seq 100); do
    [ "$(cat /proc/$HOLDER/comm)" = sleep ] && [ "$(cat /proc/$OTHER/comm)" = sleep ] &&
        [ "$(readlink /proc/$HOLDER/fd/0)" = /dev/ttyAMA0 ] && break
    sleep 0.1
done
echo k > /proc/sysrq-trigger
# Killed: a zombie, or already reaped by the shell.
gone() { [ ! -e /proc/$HOLDER ] || grep -q ') Z' /proc/$HOLDER/stat; }
for i in $(seq 100); do
    gone && break
    sleep 0.1
done
gone && echo "rc: holder killed" > /dev/kmsg
grep -q ') S' /proc/$OTHER/stat && echo "rc: other left" > /dev/kmsg
echo "rc: holder $HOLDER done" > /dev/kmsg
"""


def test_secure_attention_key_kills_the_console_holders(qemu_factory):
    q = boot_with_rc(qemu_factory, SAK_RC, timeout=120)
    q.expect(r"rc: holder (\d+) done", timeout=60)
    holder = q.match.group(1)
    out = q.output()
    assert re.search(r"ttyAMA ttyAMA0: SAK: killed process " + holder + r" \(sleep\): by fd#0", out), out
    assert "rc: holder killed" in out and "rc: other left" in out, out
    assert "Oops" not in out and "BUG" not in out
