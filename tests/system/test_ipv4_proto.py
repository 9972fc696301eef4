"""The IPv4 transports on the image over QEMU's user network,
with Debian's ip, ping and socat from a test archive: ping answers from
127.0.0.1 and from the gateway 10.0.2.2, the gateway in `ip neigh` and
/proc/net/arp and an absent neighbour ending FAILED, ping as nobody refused
until ping_group_range is widened, a socat UDP echo listed in
/proc/net/udp and answering the host's datagrams through the forwarded
port, a closed port refused, the raw, icmp and igmp listings, and a probe
of the calls' errors and rights."""
import os
import re
import shutil
import socket
import tempfile

from conftest import require
from qemu import artefact
from test_rtnetlink import debs as rtnl_debs, unpack_debs
from test_exec import NL, boot_to_init, cpio

RC = r"""#!/bin/sh
echo "rc: start"
/bin/ip link set lo up
/bin/ip addr add 127.0.0.1/8 dev lo 2>/dev/null
/bin/ip link set eth0 up
/bin/ip addr add 10.0.2.15/24 dev eth0
/bin/ip route add default via 10.0.2.2 2>/dev/null
echo "== ping-lo"; /bin/ping -n -c 2 -W 2 127.0.0.1 2>&1; echo "status $?"
echo "== ping-gw"; /bin/ping -n -c 2 -W 2 10.0.2.2 2>&1; echo "status $?"
echo "== neigh"; /bin/ip neigh show dev eth0 2>&1
echo "== arp"; cat /proc/net/arp
/bin/ping -n -c 1 -W 5 10.0.2.99 > /dev/null 2>&1
echo "== failed"; /bin/ip neigh show 10.0.2.99 2>&1; grep "^10.0.2.99 " /proc/net/arp
echo "== range"; cat /proc/sys/net/ipv4/ping_group_range
echo "== nobody-before"; su -s /bin/sh -c '/bin/ping -n -c 1 -W 2 127.0.0.1 2>&1; echo "status $?"' nobody
echo "0 2147483647" > /proc/sys/net/ipv4/ping_group_range
echo "== nobody-after"; su -s /bin/sh -c '/bin/ping -n -c 1 -W 2 127.0.0.1 2>&1; echo "status $?"' nobody
echo "== icmp"; cat /proc/net/icmp
/usr/bin/socat -d -d UDP4-RECVFROM:7777,fork PIPE 2> /tmp/echo.log &
sleep 1
echo "== udp"; cat /proc/net/udp
echo "== ss-udp"; /bin/ss -u -a -n 2>&1
echo "== ss-tcp"; /bin/ss -t -a -n 2>&1
echo "== neigh-admin"
/bin/ip neigh add 10.0.2.60 lladdr 52:54:00:12:34:56 dev eth0 nud permanent 2>&1; echo "add $?"
/bin/ip neigh add 10.0.2.60 lladdr 52:54:00:12:34:56 dev eth0 nud permanent 2>&1; echo "again $?"
/bin/ip neigh show 10.0.2.60 2>&1
/bin/ip neigh replace 10.0.2.60 lladdr 52:54:00:65:43:21 dev eth0 nud permanent 2>&1; echo "replace $?"
/bin/ip neigh show 10.0.2.60 2>&1
grep "^10.0.2.60 " /proc/net/arp
/bin/ip neigh change 10.0.2.61 lladdr 52:54:00:65:43:21 dev eth0 2>&1; echo "change-missing $?"
/bin/ip neigh add 10.0.2.62 lladdr 52:54 dev eth0 2>&1; echo "short $?"
/bin/ip neigh del 10.0.2.60 dev eth0 2>&1; echo "del $?"
/bin/ip neigh del 10.0.2.60 dev eth0 2>&1; echo "del-again $?"
/bin/ip neigh show 10.0.2.60 2>&1; grep -c "^10.0.2.60 " /proc/net/arp
echo "== echo"; echo hello-lo | /usr/bin/socat -T 3 - UDP4:127.0.0.1:7777 2>&1; echo "status $?"
echo "== refused"; echo x | /usr/bin/socat -T 3 - UDP4:127.0.0.1:7778 2>&1; echo "status $?"
echo "== probe"; /bin/test_ipv4proto 2>&1
echo "== arp-after"; cat /proc/net/arp
echo "== raw"; cat /proc/net/raw
echo "== igmp"; cat /proc/net/igmp
echo "rc: udp-ready"
sleep 10
echo "== echo-log"; cat /tmp/echo.log; cat /proc/net/udp
echo "== snmp-after"; grep '^Ip:' /proc/net/snmp
echo "rc: done"
"""

DEBS = ("iproute2", "libmnl0", "libbpf1", "libelf1", "zlib1g", "libbsd0", "libmd0", "libcap2",
        "iputils-ping", "libidn2-0", "libunistring2",
        "socat", "libssl3", "libwrap0", "libnsl2", "libtirpc3", "libgssapi-krb5-2", "libcom-err2",
        "libk5crypto3", "libkrb5-3", "libkrb5support0", "libkeyutils1", "libselinux1", "libpcre2-8-0")


def debs():
    return rtnl_debs(DEBS)


def section(out, name):
    m = re.search(r"^== " + re.escape(name) + r"\n(.*?)(?=^== |^rc: )", out, re.M | re.S)
    assert m, name
    return m.group(1)


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_ping_arp_and_udp(qemu_factory):
    packages = debs()
    prog = require(artefact("tests", "user", "test_ipv4proto"))
    port = free_udp_port()
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        unpack_debs(root, packages)
        # The shell prefers its own applets: the script names Debian's
        # programs by their paths.
        for tool in ("bin/ip", "bin/ping", "usr/bin/socat"):
            assert os.path.exists(os.path.join(root, tool)), tool
        os.makedirs(os.path.join(root, "bin"), exist_ok=True)
        shutil.copy(prog, os.path.join(root, "bin", "test_ipv4proto"))
        os.chmod(os.path.join(root, "bin", "test_ipv4proto"), 0o755)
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
        q = qemu_factory(require(artefact("image", "quenday.img")), append="console=ttyAMA0", initrd=initrd,
                         timeout=240,
                         # QEMU's restricted user network drops the guest's
                         # UDP answers to a forwarded port, so this one is
                         # not restricted; the guest reaches nothing outside.
                         netdev=["-netdev", "user,id=n0,hostfwd=udp:127.0.0.1:%d-:7777" % port],
                         extra=["-device", "virtio-net-device,netdev=n0"])
        boot_to_init(q)
        q.expect_exact("rc: start")
        q.expect_exact("rc: udp-ready", timeout=150)
        # The host's datagrams reach the guest's echo through the forward.
        answers = []
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(2)
            for i in range(3):
                s.sendto(b"from-host-%d" % i, ("127.0.0.1", port))
                try:
                    answers.append(s.recvfrom(2048)[0])
                except socket.timeout:
                    pass
            # 4000 bytes: fragmented on the way in and on the way back.
            big = None
            for i in range(3):
                s.sendto(b"y" * 4000, ("127.0.0.1", port))
                try:
                    big = s.recvfrom(8192)[0]
                    break
                except socket.timeout:
                    pass
        q.expect_exact("rc: done", timeout=60)
        out = re.sub(r"\n+", "\n", q.output().replace("\r", ""))
    # ping's own warnings (old socket options) are not the kernel's.
    assert "Oops" not in out and "BUG" not in out and "cut here" not in out, out

    lo = section(out, "ping-lo")
    assert re.search(r"2 packets transmitted, 2 received", lo), lo
    assert "status 0" in lo
    gw = section(out, "ping-gw")
    assert re.search(r"2 packets transmitted, 2 received", gw), gw
    assert "64 bytes from 10.0.2.2: icmp_seq=1" in gw, gw

    neigh = section(out, "neigh")
    assert re.search(r"^10\.0\.2\.2 lladdr 52:55:0a:00:02:02 (REACHABLE|STALE|DELAY)", neigh, re.M), neigh
    arp = section(out, "arp")
    assert arp.startswith("IP address       HW type     Flags       HW address            Mask     Device\n"), arp
    assert re.search(r"^10\.0\.2\.2 +0x1 +0x2 +52:55:0a:00:02:02 +\* +eth0$", arp, re.M), arp
    failed = section(out, "failed")
    assert re.search(r"^10\.0\.2\.99 dev eth0 +FAILED", failed, re.M), failed
    assert re.search(r"^10\.0\.2\.99 +0x1 +0x0 +00:00:00:00:00:00 +\* +eth0$", failed, re.M), failed

    assert section(out, "range").strip() == "1\t0"
    before = section(out, "nobody-before")
    assert "status 0" not in before and "received" not in before, before
    after = section(out, "nobody-after")
    assert "1 packets transmitted, 1 received" in after and "status 0" in after, after
    icmp = section(out, "icmp")
    assert icmp.startswith("  sl  local_address rem_address   st tx_queue rx_queue"), icmp

    udp = section(out, "udp")
    header = "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops"
    lines = udp.splitlines()
    assert lines[0].rstrip() == header and len(lines[0]) == 127, lines[0]
    assert any(re.match(r"^ *\d+: 00000000:1E61 00000000:0000 07 ", l) for l in lines[1:]), udp
    assert all(len(l) == 127 for l in lines[1:]), udp
    echo = section(out, "echo")
    assert "hello-lo" in echo and "status 0" in echo, echo
    refused = section(out, "refused")
    assert "Connection refused" in refused, refused

    probe = section(out, "probe")
    assert re.search(r"^\d+ passed, 0 failed$", probe, re.M), probe
    # The membership limits ran (20 groups, then ENOBUFS; 10 sources).
    assert "no IP options yet" not in probe, probe
    # The permanent entry the probe set.
    assert re.search(r"^10\.0\.2\.50 +0x1 +0x6 +52:54:00:aa:bb:cc +\* +eth0$", section(out, "arp-after"), re.M), out

    raw = section(out, "raw")
    assert raw.startswith("  sl  local_address rem_address   st tx_queue rx_queue"), raw
    igmp = section(out, "igmp")
    assert igmp.startswith("Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"), igmp
    assert re.search(r"eth0 *: +\d+ +V3\n\t\t\t\t010000E0 +1 ", igmp), igmp

    assert [a for a in answers if a.startswith(b"from-host-")], answers
    assert big == b"y" * 4000, big and len(big)
    ip = dict(zip(*(l.split()[1:] for l in section(out, "snmp-after").splitlines()[:2])))
    assert int(ip["ReasmOKs"]) >= 1 and int(ip["FragOKs"]) >= 1 and int(ip["FragCreates"]) >= 3, ip

    # ss finds netlink protocol 4 refused and reads /proc/net/udp instead.
    assert re.search(r"^UNCONN +0 +0 +0\.0\.0\.0:7777 +0\.0\.0\.0:\*", section(out, "ss-udp"), re.M), out
    for which in ("ss-udp", "ss-tcp"):
        text = section(out, which)
        assert "Cannot open netlink socket: Protocol not supported" in text, text
        assert re.search(r"^State +Recv-Q +Send-Q +Local Address:Port +Peer Address:Port", text, re.M), text

    neigh = section(out, "neigh-admin")
    assert "add 0" in neigh and "replace 0" in neigh and "del 0" in neigh, neigh
    assert re.search(r"RTNETLINK answers: File exists\nagain 2", neigh), neigh
    assert "10.0.2.60 dev eth0 lladdr 52:54:00:12:34:56 PERMANENT" in neigh, neigh
    assert "10.0.2.60 dev eth0 lladdr 52:54:00:65:43:21 PERMANENT" in neigh, neigh
    assert re.search(r"^10\.0\.2\.60 +0x1 +0x6 +52:54:00:65:43:21 +\* +eth0$", neigh, re.M), neigh
    assert re.search(r"No such file or directory\nchange-missing 2", neigh), neigh
    assert re.search(r"Invalid link address.*\n(.*\n)?short 2", neigh), neigh
    assert re.search(r"No such file or directory\ndel-again 2", neigh), neigh
    assert neigh.rstrip().endswith("\n0"), neigh
