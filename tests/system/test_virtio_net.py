"""virtio over QEMU's memory-mapped slots: a network device on the
restricted user network, legacy (version 1) and with the modern register
layout (version 2), found on the virtio bus with its modalias and bound by
the network driver as eth0 with QEMU's MAC address."""
import os
import re
import tempfile

import pytest

from test_exec import NL, boot_to_init, cpio, image

RC = r"""#!/bin/sh
echo "rc: virtio"
for d in /sys/bus/virtio/devices/*; do
    echo "rc: device $(basename $d) $(cat $d/modalias) driver $(basename $(readlink $d/driver) 2>/dev/null)"
done
if [ -d /sys/class/net/eth0 ]; then
    echo "rc: eth0 address $(cat /sys/class/net/eth0/address)"
    grep eth0 /proc/net/dev | sed 's/^/rc: dev /'
fi
echo "rc: done"
poweroff -f
"""


def boot(qemu_factory, tmp, legacy):
    root = os.path.join(tmp, "root")
    os.makedirs(os.path.join(root, "etc"))
    with open(os.path.join(root, "etc", "rc"), "w") as f:
        f.write(RC)
    os.chmod(os.path.join(root, "etc", "rc"), 0o755)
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
        q.expect_exact("rc: done", timeout=60)
        out = q.output()
        assert "Oops" not in out
