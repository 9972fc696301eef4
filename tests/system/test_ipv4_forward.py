"""Forwarding between network name spaces on the image: four virtio NICs
on two QEMU hubs, two of them moved into name spaces that `unshare -n`
makes (by pid). Host A (10.1.0.2) reaches host B (10.2.0.2, a 1400-byte
link) through the router in the first name space: ping passes; TTL 1 is
answered with time exceeded (11/0) from the router; a 1500-byte datagram
with DF set is answered with fragmentation needed (3/4) naming 1400; a
destination the router sends back out the way it came brings a host
redirect (5/1) naming the better gateway; BusyBox traceroute lists the
router then B; 4000-byte UDP datagrams go through a socat echo on B and
come back whole (fragmented at A, again at the router, reassembled at
both ends), with the router's counters showing it; the net.ipv4 settings
are each name space's own."""
import os
import re
import tempfile

from test_exec import NL, boot_to_init, cpio, image
from test_rtnetlink import unpack_debs
from test_ipv4_proto import debs, section

MACS = {"r0": "52:54:00:00:01:01", "a0": "52:54:00:00:01:02",
        "r1": "52:54:00:00:02:01", "b0": "52:54:00:00:02:02"}

RC = r"""#!/bin/sh
echo "rc: start"
# The NICs by their addresses: the order they are found in is not ours.
nic() { /bin/ip -o link | grep -i "$1" | cut -d: -f2 | tr -d ' '; }
R0=$(nic %(r0)s); A0=$(nic %(a0)s); R1=$(nic %(r1)s); B0=$(nic %(b0)s)
echo "nics $R0 $A0 $R1 $B0"
/bin/ip link set lo up
# B: waits for its NIC, then answers (the kernel answers ping and
# traceroute's probes, socat echoes the datagrams).
/bin/busybox unshare -n /bin/sh /etc/host_b "$B0" &
PB=$!
/bin/busybox unshare -n /bin/sh /etc/host_a "$A0" &
PA=$!
/bin/ip link set "$B0" netns $PB || echo "FAIL move b"
/bin/ip link set "$A0" netns $PA || echo "FAIL move a"
/bin/ip link set "$R0" up
/bin/ip link set "$R1" mtu 1400 up
/bin/ip addr add 10.1.0.1/24 dev "$R0"
/bin/ip addr add 10.2.0.1/24 dev "$R1"
# 10.3.0.0/24 lies behind another gateway on A's own link.
/bin/ip route add 10.3.0.0/24 via 10.1.0.3 dev "$R0"
echo 1 > /proc/sys/net/ipv4/ip_forward
echo "== router-snmp-before"; grep -E '^(Ip|Icmp|IcmpMsg):' /proc/net/snmp
touch /tmp/router.ready
i=0; while [ ! -e /tmp/a.done ] && [ $i -lt 900 ]; do sleep 0.2; i=$((i+1)); done
echo "== router-snmp"; grep -E '^(Ip|Icmp|IcmpMsg):' /proc/net/snmp
echo "== router-neigh"; /bin/ip neigh show
echo "== router-settings"; echo "$(cat /proc/sys/net/ipv4/ip_forward) $(cat /proc/sys/net/ipv4/conf/all/forwarding) $(cat /proc/sys/net/ipv4/ip_default_ttl) $(cat /proc/sys/net/ipv4/route/min_pmtu)"
kill $PB 2>/dev/null
echo "rc: done"
"""

HOST_B = r"""#!/bin/sh
i=0; while ! /bin/ip link show "$1" > /dev/null 2>&1 && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
/bin/ip link set lo up
/bin/ip link set "$1" mtu 1400 up
/bin/ip addr add 10.2.0.2/24 dev "$1"
/bin/ip route add default via 10.2.0.1
/usr/bin/socat UDP4-RECVFROM:7777,fork PIPE &
touch /tmp/b.ready
while :; do sleep 5; done
"""

HOST_A = r"""#!/bin/sh
i=0; while ! /bin/ip link show "$1" > /dev/null 2>&1 && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
/bin/ip link set lo up
/bin/ip link set "$1" up
/bin/ip addr add 10.1.0.2/24 dev "$1"
/bin/ip route add default via 10.1.0.1
i=0; while { [ ! -e /tmp/b.ready ] || [ ! -e /tmp/router.ready ]; } && [ $i -lt 300 ]; do sleep 0.2; i=$((i+1)); done
echo "== a-routes"; /bin/ip route
# The settings are A's own: no forwarding here, a TTL the router keeps.
echo 100 > /proc/sys/net/ipv4/ip_default_ttl
echo 600 > /proc/sys/net/ipv4/route/min_pmtu
echo "== a-settings"; echo "$(cat /proc/sys/net/ipv4/ip_forward) $(cat /proc/sys/net/ipv4/conf/all/forwarding) $(cat /proc/sys/net/ipv4/ip_default_ttl) $(cat /proc/sys/net/ipv4/route/min_pmtu)"
echo "== ping"; /bin/ping -n -c 2 -W 5 10.2.0.2 2>&1; echo "status $?"
# Before the DF probe: A does not know the 1400-byte hop yet, so the
# router cuts A's fragments again.
echo "== big"
head -c 4000 /dev/zero | tr '\0' 'x' | /usr/bin/socat -T 5 - UDP4:10.2.0.2:7777 > /tmp/big.out 2>&1
echo "bytes $(wc -c < /tmp/big.out) x $(tr -cd x < /tmp/big.out | wc -c)"
echo "== ttl"; /bin/ping -n -c 1 -W 5 -t 1 10.2.0.2 2>&1
echo "== df"; /bin/ping -n -c 1 -W 5 -M do -s 1472 10.2.0.2 2>&1
echo "== redirect"; /bin/ping -n -c 1 -W 3 10.3.0.9 2>&1
echo "== redirected"; /bin/ip route get 10.3.0.9 2>&1
echo "== traceroute"; /bin/busybox traceroute -n -q 1 -w 3 -m 5 10.2.0.2 2>&1
echo "== a-end"
touch /tmp/a.done
"""


def counters(text):
    """Name -> value for each tag of a /proc/net/snmp excerpt."""
    lines = [l for l in text.splitlines() if l]
    out = {}
    for names, values in zip(lines[0::2], lines[1::2]):
        tag = names.split(":")[0]
        out[tag] = dict(zip(names.split()[1:], (int(v) for v in values.split()[1:])))
    return out


def test_forwarding_between_name_spaces(qemu_factory):
    packages = debs()
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        unpack_debs(root, packages)
        for name, text in (("rc", RC % MACS), ("host_a", HOST_A), ("host_b", HOST_B)):
            with open(os.path.join(root, "etc", name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(root, "etc", name), 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        netdev = []
        for i, (name, hub) in enumerate((("r0", 0), ("a0", 0), ("r1", 1), ("b0", 1))):
            netdev += ["-netdev", "hubport,id=%s,hubid=%d" % (name, hub),
                       "-device", "virtio-net-device,netdev=%s,mac=%s" % (name, MACS[name])]
        q = qemu_factory(image(), append="console=ttyAMA0", initrd=initrd, timeout=240, netdev=netdev)
        boot_to_init(q)
        q.expect_exact("rc: start")
        q.expect_exact("== a-end", timeout=200)
        q.expect_exact("rc: done", timeout=60)
        out = re.sub(r"\n+", "\n", q.output().replace("\r", ""))
    assert "Oops" not in out and "BUG" not in out and "cut here" not in out, out
    assert "FAIL" not in out, re.findall(r"FAIL[^\n]*", out)

    assert section(out, "a-settings").split() == ["0", "0", "100", "600"], out
    assert section(out, "router-settings").split() == ["1", "1", "64", "552"], out
    ping = section(out, "ping")
    assert "2 packets transmitted, 2 received" in ping and "status 0" in ping, out
    ttl = section(out, "ttl")
    assert re.search(r"From 10\.1\.0\.1 icmp_seq=1 Time to live exceeded", ttl), ttl
    df = section(out, "df")
    assert re.search(r"From 10\.1\.0\.1 icmp_seq=1 Frag needed and DF set \(mtu = 1400\)", df), df
    redirect = section(out, "redirect")
    assert re.search(r"From 10\.1\.0\.1:? icmp_seq=1 Redirect Host\(New nexthop: 10\.1\.0\.3\)", redirect), redirect
    # The error queue names the gateway as the raw socket saw it.
    assert re.findall(r"New nexthop: ([\d.]+)", redirect) == ["10.1.0.3"] * len(re.findall("New nexthop", redirect))
    # A took the advice for that destination.
    assert re.search(r"^10\.3\.0\.9 via 10\.1\.0\.3 dev ", section(out, "redirected"), re.M), out
    trace = section(out, "traceroute")
    assert re.search(r"^ *1 +10\.1\.0\.1 ", trace, re.M), trace
    assert re.search(r"^ *2 +10\.2\.0\.2 ", trace, re.M), trace
    big = section(out, "big")
    assert "bytes 4000 x 4000" in big, big

    before = counters(section(out, "router-snmp-before"))
    after = counters(section(out, "router-snmp"))
    delta = {tag: {k: after[tag][k] - before[tag].get(k, 0) for k in after[tag]} for tag in ("Ip", "Icmp")}
    assert delta["Ip"]["ForwDatagrams"] >= 10, delta
    # The 1480-byte fragments from A do not fit the 1400-byte link.
    assert delta["Ip"]["FragOKs"] >= 2 and delta["Ip"]["FragCreates"] >= 4, delta
    assert delta["Icmp"]["OutTimeExcds"] >= 2, delta  # ping's and traceroute's first hop
    assert delta["Icmp"]["OutDestUnreachs"] >= 1, delta
    assert delta["Icmp"]["OutRedirects"] >= 1, delta
