"""The IPv4 layer on the image with Debian's ip on QEMU's restricted user
network: lo and eth0 get their addresses (10.0.2.15/24 on eth0), the
statistics files pair their names with values in the published order,
the per-interface settings exist for "all", "default" and each device with
their start values and ip_forward reaching every device, and the probe
program sends datagrams to lo through a packet socket and reads what the
receiver counted (bad headers, sums, truncation, reassembly, overlaps,
source routes), refuses netlink protocol 4 and checks the settings'
bounds."""
import os
import re
import shutil
import tempfile

from conftest import require
from qemu import artefact
from test_exec import NL, boot_to_init, cpio, image
from test_rtnetlink import debs, section, unpack_debs

RC = r"""#!/bin/sh
echo "rc: start"
/bin/ip link set lo up
/bin/ip addr add 127.0.0.1/8 dev lo 2>&1
if /bin/ip link show eth0 > /dev/null 2>&1; then
    /bin/ip link set eth0 up
    /bin/ip addr add 10.0.2.15/24 dev eth0 2>&1
fi
echo "== addr"; /bin/ip -4 -o addr 2>&1 | sed 's/ \+/ /g'
echo "== snmp"; cat /proc/net/snmp
echo "== netstat"; cat /proc/net/netstat
echo "== sockstat"; cat /proc/net/sockstat
echo "== conf"
ls /proc/sys/net/ipv4/conf
for d in all default lo eth0; do
    echo "$d $(cat /proc/sys/net/ipv4/conf/$d/accept_source_route 2>&1) $(cat /proc/sys/net/ipv4/conf/$d/igmpv2_unsolicited_report_interval 2>&1)"
done
echo "== forward"
echo 1 > /proc/sys/net/ipv4/ip_forward
echo "$(cat /proc/sys/net/ipv4/conf/all/forwarding) $(cat /proc/sys/net/ipv4/conf/lo/forwarding) $(grep '^Ip: [0-9]' /proc/net/snmp | cut -d' ' -f2)"
echo 0 > /proc/sys/net/ipv4/ip_forward
echo "$(cat /proc/sys/net/ipv4/conf/lo/forwarding) $(grep '^Ip: [0-9]' /proc/net/snmp | cut -d' ' -f2)"
# Datagrams put on lo through a packet socket come without the route a
# local sender attaches, so they take the input lookup, where 127/8 is
# martian unless lo allows it.
echo 1 > /proc/sys/net/ipv4/conf/lo/route_localnet
echo "== program"; /bin/test_ipv4
echo "rc: done"
"""


def pairs(text):
    """The name/value line pairs of a statistics file, by tag."""
    lines = [l for l in text.splitlines() if l]
    out = {}
    for names, values in zip(lines[0::2], lines[1::2]):
        tag, _, rest = names.partition(":")
        vtag, _, vrest = values.partition(":")
        assert tag == vtag, (names, values)
        n, v = rest.split(), vrest.split()
        assert len(n) == len(v), (names, values)
        out[tag] = dict(zip(n, v))
    return out


def test_ipv4_on_the_image(qemu_factory):
    packages = debs()
    prog = require(artefact("tests", "user", "test_ipv4"))
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        unpack_debs(root, packages)
        shutil.copy(prog, os.path.join(root, "bin", "test_ipv4"))
        os.chmod(os.path.join(root, "bin", "test_ipv4"), 0o755)
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(RC)
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        q = qemu_factory(image(), append="console=ttyAMA0", initrd=initrd, timeout=180,
                         netdev=["-netdev", "user,id=n0,restrict=on"],
                         extra=["-device", "virtio-net-device,netdev=n0"])
        boot_to_init(q)
        q.expect_exact("rc: start")
        q.expect(r"(\d+) passed, (\d+) failed" + NL, timeout=120)
        failed = int(q.match.group(2))
        q.expect_exact("rc: done", timeout=30)
        out = re.sub(r"\n+", "\n", q.output().replace("\r", ""))
    assert "Oops" not in out and "BUG" not in out
    out = re.sub(r"^\[ *\d+\.\d+\] [^\n]*\n", "", out, flags=re.M)
    assert failed == 0, re.findall(r"FAIL [^\n]*", out)

    addr = section(out, "addr")
    assert re.search(r"^1: lo inet 127\.0\.0\.1/8 scope host lo", addr, re.M), addr
    assert re.search(r"^\d+: eth0 inet 10\.0\.2\.15/24 (brd 10\.0\.2\.255 )?scope global eth0", addr, re.M), addr

    snmp = pairs(section(out, "snmp"))
    assert list(snmp) == ["Ip", "Icmp", "Tcp", "Udp", "UdpLite"] or \
        list(snmp) == ["Ip", "Icmp", "IcmpMsg", "Tcp", "Udp", "UdpLite"], list(snmp)
    assert list(snmp["Ip"])[:4] == ["Forwarding", "DefaultTTL", "InReceives", "InHdrErrors"], snmp["Ip"]
    assert snmp["Ip"]["Forwarding"] == "2" and snmp["Ip"]["DefaultTTL"] == "64", snmp["Ip"]
    assert list(snmp["Ip"])[-1] == "FragCreates" and len(snmp["Ip"]) == 19
    assert list(snmp["Icmp"])[:4] == ["InMsgs", "InErrors", "InCsumErrors", "InDestUnreachs"]
    assert "OutAddrMaskReps" == list(snmp["Icmp"])[-1]
    assert snmp["Tcp"]["RtoAlgorithm"] == "1" and snmp["Tcp"]["RtoMin"] == "200" and \
        snmp["Tcp"]["RtoMax"] == "120000" and snmp["Tcp"]["MaxConn"] == "-1", snmp["Tcp"]
    assert list(snmp["Udp"])[:4] == ["InDatagrams", "NoPorts", "InErrors", "OutDatagrams"]
    netstat = pairs(section(out, "netstat"))
    assert list(netstat) == ["TcpExt", "IpExt"], list(netstat)
    assert len(netstat["TcpExt"]) == 125 and list(netstat["TcpExt"])[0] == "SyncookiesSent"
    assert list(netstat["TcpExt"])[-1] == "TCPMigrateReqFailure"
    assert list(netstat["IpExt"])[-1] == "ReasmOverlaps" and len(netstat["IpExt"]) == 18

    sockstat = section(out, "sockstat").splitlines()
    assert re.match(r"sockets: used \d+$", sockstat[0]), sockstat
    assert re.match(r"TCP: inuse \d+ orphan \d+ tw \d+ alloc \d+ mem \d+$", sockstat[1]), sockstat
    assert re.match(r"UDP: inuse \d+ mem \d+$", sockstat[2]), sockstat
    assert re.match(r"UDPLITE: inuse \d+$", sockstat[3]) and re.match(r"RAW: inuse \d+$", sockstat[4]), sockstat
    assert re.match(r"FRAG: inuse \d+ memory \d+$", sockstat[5]), sockstat

    conf = section(out, "conf").splitlines()
    dirs = conf[0].split() if len(conf[0].split()) > 1 else [l for l in conf if " " not in l]
    for d in ("all", "default", "lo", "eth0"):
        assert d in dirs or d in conf, conf
    assert "all 0 10000" in conf and "default 1 10000" in conf and "lo 1 10000" in conf, conf
    assert "eth0 1 10000" in conf, conf

    forward = section(out, "forward").splitlines()
    assert forward == ["1 1 1", "0 2"], forward
