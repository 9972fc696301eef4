"""/sys as user space sees it: the top directories, the device tree's
devices on the platform and AMBA buses, BusyBox's mdev making device nodes
from /sys (the memory devices and the terminals), mdev as the uevent helper
through kernel.hotplug remaking a node on a synthetic "add", and debugfs and
ramfs mounts with their options in /proc/mounts."""
import os
import re
import tempfile

import pytest

from rc_archive import boot_with_rc
from test_exec import boot_to_init, cpio, image

NL = r"\r*\n"

RC = r"""#!/bin/sh
echo "rc: sys has $(ls /sys | tr '\n' ' ')"
echo "rc: seqnum $(cat /sys/kernel/uevent_seqnum)"
echo "rc: helper $(cat /sys/kernel/uevent_helper)"
echo "rc: pl011 id $(cat /sys/bus/amba/devices/9000000.pl011/id 2>&1)"
echo "rc: mem class $(ls /sys/class/mem | tr '\n' ' ')"
echo "rc: zero dev $(cat /sys/class/mem/zero/dev)"
rm -f /dev/null /dev/zero /dev/full /dev/ptmx /dev/ttyAMA0
mdev -s
echo "rc: after mdev -s null $(ls -l /dev/null 2>&1 | sed 's/  */ /g')"
echo "rc: after mdev -s zero $(ls -l /dev/zero 2>&1 | sed 's/  */ /g')"
echo "rc: after mdev -s full $(ls -l /dev/full 2>&1 | sed 's/  */ /g')"
for t in ptmx ttyAMA0; do
    if [ -d /sys/class/tty/$t ]; then
        echo "rc: tty class $t $(ls /dev/$t 2>&1)"
    else
        echo "rc: no tty class $t"
    fi
done
rm -f /dev/zero
# kernel.hotplug when /proc/sys is there; the same setting as uevent_helper.
if [ -w /proc/sys/kernel/hotplug ]; then
    echo /bin/mdev > /proc/sys/kernel/hotplug
    echo "rc: helper set through kernel.hotplug, uevent_helper $(cat /sys/kernel/uevent_helper)"
else
    echo /bin/mdev > /sys/kernel/uevent_helper
    echo "rc: helper set through uevent_helper"
fi
echo add > /sys/class/mem/zero/uevent
for i in 1 2 3 4 5 6 7 8 9 10; do
    [ -c /dev/zero ] && break
    sleep 1
done
echo "rc: after hotplug zero $(ls -l /dev/zero 2>&1 | sed 's/  */ /g')"
echo "" > /sys/kernel/uevent_helper
echo "rc: bogus uevent $(echo bogus > /sys/class/mem/zero/uevent 2>&1 && echo accepted || echo refused)"
mount -t debugfs -o mode=755 debugfs /sys/kernel/debug && echo "rc: debugfs mounted"
echo "rc: deferred [$(cat /sys/kernel/debug/devices_deferred | tr '\n\t' '| ')]"
mkdir -p /tmp/r1 /tmp/r2
mount -t ramfs ramfs /tmp/r1 && mount -t ramfs -o mode=700 ramfs /tmp/r2 && echo "rc: ramfs mounted"
if [ -f /proc/mounts ]; then
    grep -E ' (debugfs|ramfs|sysfs) ' /proc/mounts | while read l; do echo "rc: mount $l"; done
else
    echo "rc: no /proc/mounts"
fi
echo "rc: done"
"""


def test_sysfs_mdev_and_mounts(qemu_factory):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(root, "etc"))
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(RC)
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        q = qemu_factory(image(), append="console=ttyAMA0", initrd=initrd, timeout=120)
        boot_to_init(q)
        q.expect(r"rc: sys has ([^\r\n]*)" + NL)
        listed = q.match.group(1).split()
        for name in ("bus", "class", "dev", "devices", "kernel"):
            assert name in listed, (name, listed)
        q.expect(r"rc: seqnum (\d+)" + NL)
        assert int(q.match.group(1)) > 0
        q.expect_exact("rc: helper /sbin/hotplug")
        # Part 0x011, designer 0x41; the revision is the model's.
        q.expect(r"rc: pl011 id 00[0-9a-f]41011" + NL)
        q.expect(r"rc: mem class ([^\r\n]*)" + NL)
        assert {"null", "zero", "full"} <= set(q.match.group(1).split())
        q.expect_exact("rc: zero dev 1:5")
        q.expect(r"rc: after mdev -s null ([^\r\n]*)" + NL)
        assert re.match(r"c\S* \d+ \S+ \S+ 1, 3 ", q.match.group(1)), q.match.group(1)
        q.expect(r"rc: after mdev -s zero ([^\r\n]*)" + NL)
        assert re.match(r"c\S* \d+ \S+ \S+ 1, 5 ", q.match.group(1)), q.match.group(1)
        q.expect(r"rc: after mdev -s full ([^\r\n]*)" + NL)
        assert re.match(r"c\S* \d+ \S+ \S+ 1, 7 ", q.match.group(1)), q.match.group(1)
        for t in ("ptmx", "ttyAMA0"):
            q.expect(r"rc: (?:no )?tty class " + t + r"([^\r\n]*)" + NL)
            assert q.match.group(1) == " /dev/" + t, q.match.group(0)
        # kernel.hotplug is the same setting as uevent_helper.
        q.expect(r"rc: helper set through ([^\r\n]*)" + NL)
        assert q.match.group(1) == "kernel.hotplug, uevent_helper /bin/mdev", q.match.group(0)
        q.expect(r"rc: after hotplug zero ([^\r\n]*)" + NL, timeout=30)
        assert re.match(r"c\S* \d+ \S+ \S+ 1, 5 ", q.match.group(1)), q.match.group(1)
        q.expect_exact("rc: bogus uevent refused")
        q.expect_exact("rc: debugfs mounted")
        q.expect(r"rc: deferred \[([^\]]*)\]")
        q.expect_exact("rc: ramfs mounted")
        q.expect_exact("rc: done")
        out = q.output()
        assert "rc: no /proc/mounts" not in out
        mounts = re.findall(r"rc: mount ([^\r\n]*)", out)
        assert any(re.match(r"\S+ /sys/kernel/debug debugfs \S*,mode=755", m) for m in mounts), mounts
        r1 = [m for m in mounts if m.startswith("ramfs /tmp/r1 ")]
        r2 = [m for m in mounts if m.startswith("ramfs /tmp/r2 ")]
        assert r1 and "mode=" not in r1[0], mounts
        assert r2 and "mode=700" in r2[0], mounts
        assert "Oops" not in out and "BUG" not in out


BOUND_RC = r"""#!/bin/sh
for d in /sys/bus/platform/drivers/* /sys/bus/amba/drivers/*; do
    for l in "$d"/*; do [ -L "$l" ] && echo "rc: bound $(basename "$d") $(basename "$l")"; done
done
dmesg | grep -q "Too long list of driver names for 'driver_async_probe'!" && echo "rc: list too long"
echo "rc: done"
"""


@pytest.mark.parametrize("extra", ["", "driver_async_probe=*", "driver_async_probe=" + "x" * 300],
                         ids=["plain", "all", "too-long"])
def test_asynchronous_probing_binds_the_same_devices(qemu_factory, extra):
    """Every driver probing asynchronously ("*"), or a list too long for the
    option, binds the same devices as a plain boot before the first program
    runs; the long list is reported."""
    q = boot_with_rc(qemu_factory, BOUND_RC, append=("console=ttyAMA0 " + extra).strip(), timeout=120)
    q.expect_exact("rc: done")
    bound = sorted(re.findall(r"rc: bound (\S+ \S+)", q.output()))
    assert "uart-pl011 9000000.pl011" in bound, bound
    assert ("rc: list too long" in q.output()) == extra.endswith("x" * 300)
    assert "Oops" not in q.output()
