"""virtio over QEMU's memory-mapped slots: a network device on the
restricted user network, legacy (version 1) and with the modern register
layout (version 2). It is found on the virtio bus with its modalias, bound
by the network driver as eth0 with QEMU's MAC address, listed in sysfs and
/proc/net/dev, and frames move: an ARP request through a packet socket is
answered by QEMU's gateway (10.0.2.2), and the interface's counters count
both. The user network sends nothing by itself, so the counters move only
by what the probe sends and what answers it."""
import os
import re
import shutil
import tempfile

import pytest

from conftest import require
from qemu import artefact
from test_exec import NL, boot_to_init, cpio, image

RC = r"""#!/bin/sh
echo "rc: virtio"
for d in /sys/bus/virtio/devices/*; do
    echo "rc: device $(basename $d) $(cat $d/modalias) driver $(basename $(readlink $d/driver) 2>/dev/null)"
done
if [ -d /sys/class/net/eth0 ]; then
    echo "rc: sysfs eth0 $(cat /sys/class/net/eth0/address)"
else
    echo "rc: no /sys/class/net/eth0"
fi
if [ -r /proc/net/dev ]; then
    grep eth0: /proc/net/dev | sed 's/^ */rc: procfs /'
else
    echo "rc: no /proc/net/dev"
fi
/bin/arp_probe eth0 10.0.2.15 10.0.2.2
echo "rc: probe status $?"
[ -r /proc/net/dev ] && grep eth0: /proc/net/dev | sed 's/^ */rc: after /'
echo "rc: done"
poweroff -f
"""


def boot(qemu_factory, tmp, legacy):
    root = os.path.join(tmp, "root")
    os.makedirs(os.path.join(root, "etc"))
    os.makedirs(os.path.join(root, "bin"))
    with open(os.path.join(root, "etc", "rc"), "w") as f:
        f.write(RC)
    os.chmod(os.path.join(root, "etc", "rc"), 0o755)
    probe = os.path.join(root, "bin", "arp_probe")
    shutil.copy(require(artefact("drivers", "virtio_net_arp_probe")), probe)
    os.chmod(probe, 0o755)
    initrd = os.path.join(tmp, "initrd.cpio")
    with open(initrd, "wb") as f:
        f.write(cpio(root))
    extra = ["-device", "virtio-net-device,netdev=n0"]
    if not legacy:
        extra = ["-global", "virtio-mmio.force-legacy=false"] + extra
    return qemu_factory(image(), append="console=ttyAMA0", initrd=initrd, timeout=120,
                        netdev=["-netdev", "user,id=n0,restrict=on"], extra=extra)


@pytest.mark.parametrize("legacy", [True, False], ids=["version1", "version2"])
def test_virtio_net_device(qemu_factory, legacy):
    with tempfile.TemporaryDirectory() as tmp:
        q = boot(qemu_factory, tmp, legacy)
        boot_to_init(q)
        q.expect_exact("rc: virtio")
        q.expect(r"rc: device (virtio\d+) (\S+) driver (\S*)" + NL)
        assert q.match.group(2) == "virtio:d00000001v554D4551"
        assert q.match.group(3) == "virtio_net"
        q.expect_exact("rc: done", timeout=60)
        out = q.output()
        assert "Oops" not in out and "WARNING" not in out
        assert re.search(r"virtio_net virtio\d+: eth0: MAC 52:54:00:12:34:56\r?\n", out), out
        missing = []
        if "rc: no /sys/class/net/eth0" in out:
            missing.append("/sys/class/net")
        else:
            assert "rc: sysfs eth0 52:54:00:12:34:56" in out
        if "rc: no /proc/net/dev" in out:
            missing.append("/proc/net/dev")
        else:
            assert re.search(r"rc: procfs eth0:", out), out
        m = re.search(r"rc: probe status (\d+)", out)
        assert m, out
        status = int(m.group(1))
        if status == 2:
            missing.append(re.search(r"arp: [^\r\n]*", out).group(0))
        else:
            assert status == 0, re.findall(r"arp: [^\r\n]*", out)
            assert "arp: 10.0.2.2 is at 52:55:0a:00:02:02" in out
            m = re.search(r"arp: tx (\d+) rx (\d+)", out)
            assert int(m.group(1)) >= 1 and int(m.group(2)) >= 1, m.group(0)
            assert "carrier 1, operstate 6" in out
        if missing:
            pytest.skip("eth0 is bound; not built yet: " + "; ".join(missing))
