"""The kernel log through BusyBox: dmesg reads and clears it with the syslog
call, /proc/kmsg is its destructive reader for root only, dmesg_restrict
governs the other users, and klogd passes the log's lines to syslogd
(a line user space wrote keeps the user facility)."""
import re

from rc_archive import boot_with_rc
from test_exec import NL

RC = r"""#!/bin/sh
echo 'root:x:0:0:root:/root:/bin/sh' > /etc/passwd
echo 'nobody:x:65534:65534:nobody:/nonexistent:/bin/sh' >> /etc/passwd
mkdir -p /tmp
echo "rc: first $(dmesg | head -1 | grep -c 'Kavro version')"
echo "rc: plain $(dmesg -r | head -1 | cut -c1-4)"
dmesg -c >/dev/null
echo "rc: after clear $(dmesg | wc -l)"
echo "<3>written by rc" > /dev/kmsg
echo "rc: user line $(dmesg -r | grep -c '^<11>\[.*\] written by rc$')"
dmesg -n 2; echo "rc: console level $(cut -f1 /proc/sys/kernel/printk)"
dmesg -n 9 2>&1 | sed 's/^/rc: level 9 /'
dmesg -n 7
echo "rc: kmsg $(ls -l /proc/kmsg | cut -c1-10) $(head -c 4 /proc/kmsg)"
su -s /bin/sh -c 'dmesg >/dev/null 2>/tmp/err; echo "rc: nobody dmesg $? $(cat /tmp/err)"' nobody
su -s /bin/sh -c 'cat /proc/kmsg 2>&1 | sed "s/^/rc: nobody kmsg /"' nobody
echo 0 > /proc/sys/kernel/dmesg_restrict
su -s /bin/sh -c 'echo "rc: unrestricted $(dmesg | grep -c "written by rc")"; dmesg -c >/dev/null 2>&1; echo "rc: nobody clear $?"' nobody
echo 1 > /proc/sys/kernel/dmesg_restrict
syslogd -n -O /tmp/messages &
klogd -n &
i=0
while [ ! -S /dev/log ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
sleep 1
echo "<4>through klogd" > /dev/kmsg
i=0
while ! grep -q "through klogd" /tmp/messages && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
echo "rc: syslog $(grep -c 'user.warn kernel: \[ *[0-9.]*\] through klogd' /tmp/messages)"
kill %1 %2
echo "rc: done"
"""


def test_kernel_log_tools(qemu_factory):
    q = boot_with_rc(qemu_factory, RC, timeout=120)
    want = [
        "rc: first 1",
        "rc: plain <5>[",
        "rc: after clear 0",
        "rc: user line 1",
        "rc: console level 2",
        "rc: level 9 dmesg: klogctl: Invalid argument",
        "rc: kmsg -r-------- <5>[",
        "rc: nobody dmesg 1 dmesg: klogctl: Operation not permitted",
        "rc: nobody kmsg cat: can't open '/proc/kmsg': Permission denied",
        "rc: unrestricted 1",
        "rc: nobody clear 1",
        "rc: syslog 1",
    ]
    for line in want:
        q.expect(re.escape(line) + NL, timeout=60)
    q.expect_exact("rc: done")
    assert "Oops" not in q.output()
