"""Routing netlink, addresses and ethtool under Debian's ip and ethtool
from a test archive: the link list with lo at index 1, up and down with
their flags and operational state seen by `ip monitor link`, MTU limits,
a rename, addresses added (a duplicate refused with "File exists", a
second one in the subnet a secondary) and deleted, an unprivileged change
refused while showing works, ethtool's driver information, features,
rings and channels (of the virtio device), the counters `ip stats` reads; then the static program of
acknowledgements and rights."""
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from conftest import require
from qemu import artefact
from test_exec import NL, boot_to_init, cpio

RC = r"""#!/bin/sh
echo "rc: start"
/bin/ip monitor link > /tmp/mon 2>&1 &
MON=$!
# Until the monitor's socket has joined its groups.
i=0
while [ $i -lt 600 ]; do
    INO=$(ls -l /proc/$MON/fd 2>/dev/null | grep -o "socket:\[[0-9]*\]" | head -1 | tr -dc 0-9)
    [ -n "$INO" ] && awk -v i=$INO '$NF == i && $4 != "00000000" { f = 1 } END { exit !f }' /proc/net/netlink && break
    sleep 0.1; i=$((i+1))
done
echo "== link"; /bin/ip link 2>&1
echo "== up"; /bin/ip link set lo up 2>&1; echo "status $?"; /bin/ip -o link show lo 2>&1
echo "== down"; /bin/ip link set lo down 2>&1; /bin/ip -o link show lo 2>&1
echo "== mtu"
/bin/ip link set lo mtu 1280 2>&1; echo "status $?"; /bin/ip -o link show lo | grep -o "mtu [0-9]*"
/bin/ip link set lo mtu 65536 2>&1
# The limits of an Ethernet device, when there is one.
if /bin/ip link show eth0 > /dev/null 2>&1; then
    /bin/ip link set eth0 mtu 1501 2>&1; echo "status $?"
    /bin/ip link set eth0 mtu 67 2>&1; echo "status $?"
fi
echo "== rename"
/bin/ip link set lo name lo7 2>&1; echo "status $?"; /bin/ip -o link show lo7 2>&1 | cut -d: -f1-2
/bin/ip link set lo7 name lo 2>&1; /bin/ip -o link show 1 2>/dev/null | cut -d: -f1-2; /bin/ip -o link show lo | cut -d: -f1-2
/bin/ip link set lo up
echo "== addr"
/bin/ip addr add 10.9.0.1/24 dev lo 2>&1; echo "status $?"
/bin/ip addr add 10.9.0.1/24 dev lo 2>&1; echo "status $?"
/bin/ip addr add 10.9.0.2/24 dev lo 2>&1; echo "status $?"
/bin/ip addr add 10.8.0.1/16 broadcast 10.8.255.255 dev lo valid_lft 100 preferred_lft 50 2>&1
/bin/ip -4 addr show dev lo 2>&1
echo "== del"
/bin/ip addr del 10.9.0.1/24 dev lo 2>&1; echo "status $?"
/bin/ip addr del 10.9.0.1/24 dev lo 2>&1; echo "status $?"
/bin/ip -4 -o addr show dev lo 2>&1
echo "== nobody"
su -s /bin/sh -c '/bin/ip link set lo down 2>&1; echo "status $?"; /bin/ip -o link show lo | cut -d: -f1-2' nobody
su -s /bin/sh -c '/bin/ip addr add 10.7.0.1/24 dev lo 2>&1; /bin/ip -4 -o addr show dev lo | grep -c 10.7.0.1' nobody
echo "== ethtool-i"; /sbin/ethtool -i lo 2>&1; echo "status $?"
echo "== ethtool-k"; /sbin/ethtool -k lo 2>&1; echo "status $?"
echo "== ethtool-K"; su -s /bin/sh -c '/sbin/ethtool -K lo gro off 2>&1; echo "status $?"' nobody
echo "== ethtool-eth0"; /sbin/ethtool -i eth0 2>&1 | head -2; /sbin/ethtool -g eth0 2>&1; echo "status $?"
/sbin/ethtool -l eth0 2>&1; echo "status $?"
echo "== ipstats"; /bin/ip stats show dev lo group link 2>&1; echo "status $?"
/bin/ip -s link show lo 2>&1 | head -3
# The rename is the last change the test looks for; what came before it
# was printed before it.
i=0; while ! grep -q "^1: lo7:" /tmp/mon && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
kill $MON
echo "== monitor"; cat /tmp/mon
echo "== program"; /bin/test_rtnl
echo "rc: done"
"""

DEBS = ("iproute2", "ethtool", "libmnl0", "libbpf1", "libelf1", "zlib1g", "libbsd0", "libmd0", "libcap2")


def debs(names=DEBS):
    """The armhf packages of names that `make deps` fetches (scripts/image-packages.list)."""
    where = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build",
                         "debs")
    found = []
    for name in names:
        match = sorted(f for f in os.listdir(where) if f.startswith(name + "_") and f.endswith("_armhf.deb")) \
            if os.path.isdir(where) else []
        found.append(require(os.path.join(where, match[0]) if match else os.path.join(where, name + "_armhf.deb")))
    return found


def unpack_debs(root, packages):
    """Unpacks the armhf packages into root for an external archive, with
    /etc and /bin present, leaving out what the guest never reads
    (documentation, iproute2's tables, tc's modules, init scripts)."""
    for d in ("etc", "bin"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for deb in packages:
        subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
    for extra in ("usr/share", "etc/iproute2", "usr/lib/arm-linux-gnueabihf/tc", "etc/init.d"):
        shutil.rmtree(os.path.join(root, extra), ignore_errors=True)


def section(out, name):
    m = re.search(r"^== " + re.escape(name) + r"\n(.*?)(?=^== |^rc: done)", out, re.M | re.S)
    assert m, name
    return m.group(1)


def test_ip_and_ethtool(qemu_factory):
    packages = debs()
    prog = require(artefact("tests", "user", "test_rtnl"))
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        unpack_debs(root, packages)
        # The shell prefers its own applets: the script names Debian's ip and
        # ethtool by their paths.
        for tool in ("bin/ip", "sbin/ethtool"):
            assert os.path.exists(os.path.join(root, tool)), tool
        shutil.copy(prog, os.path.join(root, "bin", "test_rtnl"))
        os.chmod(os.path.join(root, "bin", "test_rtnl"), 0o755)
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(RC)
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        with open(os.path.join(root, "etc", "passwd"), "w") as f:
            f.write("root:x:0:0:root:/:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/sh\n")
        with open(os.path.join(root, "etc", "group"), "w") as f:
            f.write("root:x:0:\nnogroup:x:65534:\n")
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        q = qemu_factory(require(artefact("image", "quenday.img")), append="console=ttyAMA0",
                         initrd=initrd, timeout=180, netdev=["-netdev", "user,id=n0,restrict=on"],
                         extra=["-device", "virtio-net-device,netdev=n0"])
        boot_to_init(q)
        q.expect_exact("rc: start")
        q.expect(r"(\d+) passed, (\d+) failed" + NL, timeout=150)
        failed = int(q.match.group(2))
        q.expect_exact("rc: done", timeout=30)
        out = re.sub(r"\n+", "\n", q.output().replace("\r", ""))
    assert "Oops" not in out and "BUG" not in out
    # Kernel messages on the console (renames) are not the tools' output.
    out = re.sub(r"^\[ *\d+\.\d+\] [^\n]*\n", "", out, flags=re.M)

    if 'Cannot find device "lo"' in out:
        pytest.skip("the kernel has no loopback device yet")
    assert failed == 0, re.findall(r"FAIL [^\n]*", out)

    link = section(out, "link")
    assert re.search(r"^1: lo: <LOOPBACK> mtu 65536 (qdisc \S+ )?state DOWN mode DEFAULT group default", link,
                     re.M), link
    assert "link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00" in link, link

    up = section(out, "up")
    assert "status 0" in up, up
    assert re.search(r"^1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 .*state (UNKNOWN|UP)", up, re.M), up
    down = section(out, "down")
    assert re.search(r"^1: lo: <LOOPBACK> mtu 65536 .*state DOWN", down, re.M), down

    mtu = section(out, "mtu").splitlines()
    assert mtu[0] == "status 0" and mtu[1] == "mtu 1280", mtu
    if len(mtu) > 2:
        assert mtu[2:6] == ["Error: mtu greater than device maximum.", "status 2",
                            "Error: mtu less than device minimum.", "status 2"], mtu

    rename = section(out, "rename").splitlines()
    assert rename[0] == "status 0" and rename[1] == "1: lo7", rename
    assert rename[-1] == "1: lo", rename

    addr = section(out, "addr")
    lines = addr.splitlines()
    assert lines[0] == "status 0", lines
    assert lines[1] == "RTNETLINK answers: File exists" and lines[2] == "status 2", lines
    assert lines[3] == "status 0", lines
    assert re.search(r"inet 10\.9\.0\.1/24 scope global lo\n", addr), addr
    assert re.search(r"inet 10\.9\.0\.2/24 scope global secondary lo\n", addr), addr
    assert re.search(r"inet 10\.8\.0\.1/16 brd 10\.8\.255\.255 scope global dynamic lo\n"
                     r" +valid_lft \d+sec preferred_lft \d+sec", addr), addr

    dele = section(out, "del").splitlines()
    assert dele[0] == "status 0", dele
    assert dele[1] == "RTNETLINK answers: Cannot assign requested address" and dele[2] == "status 2", dele
    # The secondary went with its primary; the other subnet stays.
    rest = "\n".join(dele[3:])
    assert "10.9.0." not in rest and "10.8.0.1/16" in rest, rest

    nobody = section(out, "nobody").splitlines()
    assert nobody[0] == "RTNETLINK answers: Operation not permitted" and nobody[1] == "status 2", nobody
    assert nobody[2] == "1: lo", nobody
    assert nobody[3] == "RTNETLINK answers: Operation not permitted" and nobody[4] == "0", nobody

    # Driver information goes through the device ioctl: lo's driver gives
    # none and has no parent device that would name one.
    info = section(out, "ethtool-i").splitlines()
    assert info == ["Cannot get driver information: Operation not supported", "status 71"], info
    feats = section(out, "ethtool-k")
    assert feats.startswith("Features for lo:\n"), feats
    assert re.search(r"^status 0$", feats, re.M), feats
    for line in ("loopback: on [fixed]", "highdma: on [fixed]", "generic-receive-offload: off [fixed]",
                 "\ttx-scatter-gather: on"):
        assert re.search(r"^" + re.escape(line) + r"$", feats, re.M), (line, feats)
    refused = section(out, "ethtool-K").splitlines()
    assert refused == ["netlink error: Operation not permitted", "status 92"], refused

    # The virtio device: its driver, its queues' sizes as rings, one
    # combined channel.
    eth = section(out, "ethtool-eth0")
    assert eth.startswith("driver: virtio_net\n"), eth
    rings = re.search(r"Pre-set maximums:\nRX:\t+(\d+)\n.*?TX:\t+(\d+)\nCurrent hardware settings:\nRX:\t+(\d+)\n"
                      r".*?TX:\t+(\d+)\n", eth, re.S)
    assert rings and len(set(rings.groups())) == 1 and int(rings.group(1)) >= 64, eth
    assert re.search(r"Pre-set maximums:\n(?:.*\n){3}Combined:\t+1\nCurrent hardware settings:\n(?:.*\n){3}"
                     r"Combined:\t+1\nstatus 0\n", eth), eth

    # ip stats reads the link counters through the statistics messages.
    stats = [line.strip() for line in section(out, "ipstats").splitlines()]
    assert stats[:6] == ["1: lo: group link", "RX:  bytes packets errors dropped  missed   mcast",
                         "0       0      0       0       0       0",
                         "TX:  bytes packets errors dropped carrier collsns",
                         "0       0      0       0       0       0", "status 0"], stats
    assert stats[8] == "RX:  bytes packets errors dropped  missed   mcast", stats

    mon = section(out, "monitor")
    assert re.search(r"^1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 .*state (UNKNOWN|UP)", mon, re.M), mon
    assert re.search(r"^1: lo: <LOOPBACK> mtu 1280 .*state DOWN", mon, re.M), mon
    assert re.search(r"^1: lo7: <LOOPBACK> mtu 65536", mon, re.M), mon
