"""virtio over PCI on QEMU's ECAM host: a network device on the restricted
user network, transitional (the modern register set), legacy only
(disable-modern=on, the legacy driver after "leaving for legacy driver")
and modern only (disable-legacy=on, device 1041). The host bridge comes
from the device tree, the device is found on bus 0 with its BARs placed
and its INTx routed, bound by "virtio-pci", and its virtio device by the
network driver as eth0 with QEMU's MAC address; with 10.0.2.15/24 the
gateway answers ping. /sys/bus/pci/devices lists it with the files lspci
reads (the uevent variables BusyBox's lspci takes too), and Debian's lspci
shows vendor 1af4 with the BARs, the interrupt and the driver."""
import os
import re
import tempfile

import pytest

from conftest import require
from qemu import artefact
from test_exec import boot_to_init, cpio
from test_rtnetlink import debs, unpack_debs

DEBS = ("iproute2", "libmnl0", "libbpf1", "libelf1", "zlib1g", "libbsd0", "libmd0", "libcap2",
        "iputils-ping", "libidn2-0", "libunistring2",
        "pciutils", "libpci3", "libkmod2", "libudev1", "liblzma5", "libssl3", "libzstd1")

RC = r"""#!/bin/sh
echo "rc: start"
/bin/ip link set lo up
/bin/ip link set eth0 up 2>&1
/bin/ip addr add 10.0.2.15/24 dev eth0 2>&1
# The carrier follows the device's status, read after the probe.
i=0
while [ "$(cat /sys/class/net/eth0/carrier 2>/dev/null)" != 1 ] || \
      [ "$(cat /sys/class/net/eth0/operstate 2>/dev/null)" != up ]; do
    i=$((i + 1)); [ $i -gt 100 ] && break; sleep 0.1
done
echo "== link"; /bin/ip -o link show eth0 2>&1
echo "== addr"; /bin/ip -4 -o addr show dev eth0 2>&1
echo "== ping"; /bin/ping -n -c 2 -W 5 10.0.2.2 2>&1; echo "status $?"
echo "== sysfs"
for d in /sys/bus/pci/devices/*; do
    echo "$(basename $d) $(cat $d/vendor) $(cat $d/device) $(cat $d/class) $(cat $d/revision) irq=$(cat $d/irq) driver=$(basename "$(readlink $d/driver)") target=$(readlink -f $d)"
    head -c 64 $d/config | wc -c
    cat $d/resource | head -6 | grep -vc "^0x0000000000000000 0x0000000000000000"
done
echo "== virtio"
for d in /sys/bus/virtio/devices/*; do
    echo "$(basename $d) $(cat $d/modalias) driver=$(basename "$(readlink $d/driver)") parent=$(basename "$(readlink -f $d/..)")"
done
echo "== uevent"; cat /sys/bus/pci/devices/0000:00:01.0/uevent
echo "== lspci-n"; /usr/bin/lspci -n 2>&1; echo "status $?"
echo "== lspci"; /usr/bin/lspci -vnn 2>&1; echo "status $?"
echo "rc: done"
poweroff -f
"""

# Device options, PCI device id and subsystem id: transitional devices
# carry the virtio id (1, network) in the subsystem id.
MODES = {
    "transitional": ("", "1000", "0001"),
    "legacy": (",disable-modern=on", "1000", "0001"),
    "modern": (",disable-legacy=on", "1041", "1100"),
}


def section(out, name):
    m = re.search(r"^== " + re.escape(name) + r"\n(.*?)(?=^== |^rc: done)", out, re.M | re.S)
    assert m, (name, out)
    return m.group(1)


@pytest.mark.parametrize("mode", list(MODES))
def test_virtio_net_pci(qemu_factory, mode):
    options, device_id, subsystem = MODES[mode]
    packages = debs(DEBS)
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        unpack_debs(root, packages)
        for tool in ("bin/ip", "bin/ping", "usr/bin/lspci"):
            assert os.path.exists(os.path.join(root, tool)), tool
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(RC)
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        # No option ROM: the board boots the kernel directly.
        q = qemu_factory(require(artefact("image", "quenday.img")), append="console=ttyAMA0", initrd=initrd,
                         timeout=240, netdev=["-netdev", "user,id=n0,restrict=on"],
                         extra=["-device", "virtio-net-pci,netdev=n0,romfile=" + options])
        boot_to_init(q)
        q.expect_exact("rc: start", timeout=120)
        q.expect_exact("rc: done", timeout=180)
        out = re.sub(r"\n+", "\n", q.output().replace("\r", ""))
    assert "Oops" not in out and "BUG" not in out and "WARNING" not in out and "cut here" not in out, out
    log = out

    # The host and the device as the kernel found them.
    assert re.search(r"pci-host-generic \w+\.pcie: ECAM at \[mem 0x4010000000-0x401fffffff\] for \[bus 00-ff\]",
                     log), log
    assert re.search(r"pci 0000:00:01\.0: \[1af4:%s\] type 00 class 0x020000" % device_id, log), log
    legacy_note = "virtio-pci 0000:00:01.0: virtio_pci: leaving for legacy driver"
    if mode == "legacy":
        assert legacy_note in log, log
    else:
        assert legacy_note not in log, log
    assert re.search(r"virtio_net virtio\d+: eth0: MAC 52:54:00:12:34:56", log), log
    log = re.sub(r"^\[ *\d+\.\d+\] [^\n]*\n", "", log, flags=re.M)

    link = section(log, "link")
    assert re.search(r"eth0: <BROADCAST,MULTICAST,UP,LOWER_UP>.*link/ether 52:54:00:12:34:56", link), link
    assert "inet 10.0.2.15/24" in section(log, "addr")
    ping = section(log, "ping")
    assert re.search(r"2 packets transmitted, 2 received", ping), ping
    assert "64 bytes from 10.0.2.2: icmp_seq=1" in ping and "status 0" in ping, ping

    sysfs = section(log, "sysfs")
    m = re.search(r"^0000:00:01\.0 0x1af4 0x%s 0x020000 (0x0[01]) irq=(\d+) driver=virtio-pci "
                  r"target=(\S+)\n64\n(\d+)$" % device_id, sysfs, re.M)
    assert m, sysfs
    assert m.group(1) == ("0x01" if mode == "modern" else "0x00"), sysfs
    assert int(m.group(2)) > 0, sysfs
    assert m.group(3).endswith("/pci0000:00/0000:00:01.0") and m.group(3).startswith("/sys/devices/"), sysfs
    # BARs: the legacy I/O BAR and MSI-X BAR 1 and the modern BAR 4, as
    # the variant has them.
    assert int(m.group(4)) == {"transitional": 3, "legacy": 2, "modern": 2}[mode], sysfs
    # The host bridge itself is a function on bus 0 as well.
    assert re.search(r"^0000:00:00\.0 0x1b36 0x0008 0x060000 ", sysfs, re.M), sysfs

    virtio = section(log, "virtio")
    assert re.search(r"^virtio\d+ virtio:d00000001v00001AF4 driver=virtio_net parent=0000:00:01\.0$", virtio,
                     re.M), virtio

    # What BusyBox's lspci reads (the image's BusyBox has no such applet).
    uevent = section(log, "uevent")
    for line in ("PCI_CLASS=20000", "PCI_ID=1AF4:%s" % device_id.upper(), "PCI_SUBSYS_ID=1AF4:%s" % subsystem,
                 "PCI_SLOT_NAME=0000:00:01.0", "DRIVER=virtio-pci"):
        assert line in uevent.splitlines(), (line, uevent)
    plain = section(log, "lspci-n")
    assert re.search(r"^00:01\.0 0200: 1af4:%s( \(rev 01\))?$" % device_id, plain, re.M), plain
    assert "status 0" in plain, plain
    verbose = section(log, "lspci")
    assert re.search(r"^00:01\.0 .*\[1af4:%s\]" % device_id, verbose, re.M), verbose
    assert re.search(r"Subsystem: .*\[1af4:%s\]" % subsystem, verbose), verbose
    assert "Kernel driver in use: virtio-pci" in verbose, verbose
    assert re.search(r"Flags: bus master, .*IRQ \d+", verbose), verbose
    assert re.search(r"Memory at [0-9a-f]+ \(64-bit, prefetchable\) \[size=16K\]", verbose) or mode == "legacy", verbose
    assert re.search(r"I/O ports at [0-9a-f]+ \[size=32\]", verbose) or mode == "modern", verbose
