"""IPv4 routes under Debian's ip on our kernel, with a virtio-net device on
QEMU's user network: after 10.0.2.15/24 and a default route via 10.0.2.2,
`ip route`, the local table and /proc/net/route show the kernel's routes; a
second default route is "File exists"; `ip route get` names the gateway and
the source, and an unreachable route answers "No route to host"; the three
default rules are listed and a rule with TOS 3 is refused; the trie's /proc
texts; a secondary address promoted when its primary goes; and dumps of
2000 addresses and their local routes, far beyond ip's receive buffer,
arriving whole."""
import os
import re
import tempfile

from conftest import require
from qemu import artefact
from test_exec import NL, boot_to_init, cpio
from test_rtnetlink import debs, section, unpack_debs

RC = r"""#!/bin/sh
echo "rc: start"
/bin/ip link set lo up
/bin/ip link set eth0 up
/bin/ip addr add 10.0.2.15/24 dev eth0
/bin/ip route add default via 10.0.2.2
echo "== route"; /bin/ip route 2>&1
echo "== local"; /bin/ip route show table local 2>&1
echo "== proc"; cat /proc/net/route
echo "== exists"; /bin/ip route add default via 10.0.2.2 2>&1; echo "status $?"
echo "== change"; /bin/ip route change 192.0.2.128/25 via 10.0.2.2 2>&1; echo "status $?"
echo "== get"; /bin/ip route get 8.8.8.8 2>&1; /bin/ip route get 10.0.2.99 2>&1
echo "== unreach"
/bin/ip route add unreachable 192.0.2.0/24 2>&1
/bin/ip route get 192.0.2.1 2>&1; echo "status $?"
/bin/ip route del 192.0.2.0/24 2>&1; echo "status $?"
/bin/ip route del 192.0.2.0/24 2>&1; echo "status $?"
echo "== rule"; /bin/ip rule 2>&1
echo "== tos"; /bin/ip rule add tos 3 table 100 2>&1; echo "status $?"; /bin/ip rule | wc -l
echo "== trie"; cat /proc/net/fib_trie
echo "== triestat"; cat /proc/net/fib_triestat
echo "== mroute"; /bin/ip mroute show 2>&1; echo "status $?"; cat /proc/net/ip_mr_vif /proc/net/ip_mr_cache
echo "== sysctl"; cd /proc/sys/net/ipv4/route; for f in min_pmtu mtu_expires gc_timeout redirect_number error_burst; do echo "$f $(cat $f)"; done; echo 1 > flush; echo "flush $?"; (echo 60 > min_pmtu) 2>/dev/null; echo "low $?"; cat min_pmtu; cd /
echo "== netconf"; /bin/ip netconf show dev eth0 2>&1
echo "== cache"; cat /proc/net/rt_cache; cat /proc/net/stat/rt_cache 2>&1 | head -2
echo "== promote"
echo 1 > /proc/sys/net/ipv4/conf/eth0/promote_secondaries
/bin/ip addr add 10.5.0.1/24 dev eth0
/bin/ip addr add 10.5.0.2/24 dev eth0
/bin/ip addr del 10.5.0.1/24 dev eth0; echo "status $?"
/bin/ip -4 -o addr show dev eth0 | grep -o "inet 10.5.0.[0-9]*/24.*secondary\|inet 10.5.0.[0-9]*/24"
/bin/ip route | grep 10.5.0
echo "== nopromote"
echo 0 > /proc/sys/net/ipv4/conf/eth0/promote_secondaries
/bin/ip addr add 10.6.0.1/24 dev eth0
/bin/ip addr add 10.6.0.2/24 dev eth0
/bin/ip addr del 10.6.0.1/24 dev eth0
/bin/ip -4 -o addr show dev eth0 | grep -c "10.6.0"
/bin/ip route | grep -c 10.6.0
echo "== many"; mkdir -p /tmp
i=0; while [ $i -lt 2000 ]; do echo "addr add 10.9.$((i / 250)).$((i % 250 + 1))/32 dev eth0"; i=$((i + 1)); done > /tmp/many
/bin/ip -batch /tmp/many 2>&1 | head -3
/bin/ip -rcvbuf 8192 -4 -o addr show dev eth0 > /tmp/addrs 2>&1; echo "status $?"
grep -c " inet 10\.9\." /tmp/addrs; grep " inet 10\.9\." /tmp/addrs | sort | uniq -d | wc -l
/bin/ip -rcvbuf 8192 route show table local > /tmp/routes 2>&1; echo "status $?"
grep -c "^local 10\.9\." /tmp/routes; grep "^local 10\.9\." /tmp/routes | sort | uniq -d | wc -l
echo "rc: done"
"""


def test_ip_route_rule_and_proc(qemu_factory):
    packages = debs()
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        unpack_debs(root, packages)
        assert os.path.exists(os.path.join(root, "bin", "ip"))
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(RC)
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        q = qemu_factory(require(artefact("image", "quenday.img")), append="console=ttyAMA0", initrd=initrd,
                         timeout=420, netdev=["-netdev", "user,id=n0,restrict=on"],
                         extra=["-device", "virtio-net-device,netdev=n0"])
        boot_to_init(q)
        q.expect_exact("rc: start")
        q.expect_exact("rc: done", timeout=400)
        out = re.sub(r"\n+", "\n", q.output().replace("\r", ""))
    assert "Oops" not in out and "BUG" not in out
    out = re.sub(r"^\[ *\d+\.\d+\] [^\n]*\n", "", out, flags=re.M)

    route = section(out, "route").splitlines()
    assert route[0].split() == ["default", "via", "10.0.2.2", "dev", "eth0"], route
    assert route[1].split()[:9] == ["10.0.2.0/24", "dev", "eth0", "proto", "kernel", "scope", "link", "src",
                                    "10.0.2.15"], route
    local = section(out, "local")
    for want in (r"^local 10\.0\.2\.15 dev eth0 proto kernel scope host src 10\.0\.2\.15",
                 r"^broadcast 10\.0\.2\.255 dev eth0 proto kernel scope link src 10\.0\.2\.15"):
        assert re.search(want, local, re.M), (want, local)

    proc = section(out, "proc").split("\n")
    assert proc[0] == "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT".ljust(127)
    assert "eth0\t00000000\t0202000A\t0003\t0\t0\t0\t00000000\t0\t0\t0".ljust(127) in proc, proc
    assert "eth0\t0002000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0".ljust(127) in proc, proc

    assert section(out, "exists").splitlines() == ["RTNETLINK answers: File exists", "status 2"]
    assert section(out, "change").splitlines() == ["RTNETLINK answers: No such file or directory", "status 2"]

    get = section(out, "get")
    assert re.search(r"^8\.8\.8\.8 via 10\.0\.2\.2 dev eth0 src 10\.0\.2\.15 ", get, re.M), get
    assert re.search(r"^10\.0\.2\.99 dev eth0 src 10\.0\.2\.15 ", get, re.M), get
    unreach = section(out, "unreach").splitlines()
    assert unreach[:2] == ["RTNETLINK answers: No route to host", "status 2"], unreach
    assert unreach[2:] == ["status 0", "RTNETLINK answers: No such process", "status 2"], unreach

    rules = section(out, "rule").splitlines()
    assert [r.split() for r in rules] == [["0:", "from", "all", "lookup", "local"],
                                          ["32766:", "from", "all", "lookup", "main"],
                                          ["32767:", "from", "all", "lookup", "default"]], rules
    tos = section(out, "tos").splitlines()
    assert "Invalid tos" in tos[0] and tos[1] == "status 2" and tos[2].strip() == "3", tos

    trie = section(out, "trie")
    assert trie.startswith("Main:\n") or trie.startswith("Local:\n"), trie
    assert "Main:\n" in trie and "Local:\n" in trie, trie
    assert re.search(r"^ +\|-- 10\.0\.2\.0\n +/24 link UNICAST$", trie, re.M), trie
    assert re.search(r"^ +\|-- 10\.0\.2\.15\n +/32 host LOCAL$", trie, re.M), trie
    assert re.search(r"^ +\|-- 0\.0\.0\.0\n +/0 universe UNICAST$", trie, re.M), trie
    stat = section(out, "triestat")
    assert re.match(r"Basic info: size of leaf: \d+ bytes, size of tnode: \d+ bytes\.\n", stat), stat
    assert re.search(r"^ Leaves: +\d+\n Prefixes: +\d+\n Internal nodes: \d+\n", stat, re.M), stat

    assert section(out, "mroute").splitlines() == [
        "status 0", "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote",
        "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs"], section(out, "mroute")
    assert section(out, "sysctl").splitlines() == ["min_pmtu 552", "mtu_expires 600", "gc_timeout 300",
                                                   "redirect_number 9", "error_burst 500", "flush 0", "low 1",
                                                   "552"], section(out, "sysctl")
    netconf = section(out, "netconf")
    assert re.match(r"inet eth0 forwarding (on|off) rp_filter \S+ ", netconf), netconf

    cache = section(out, "cache").splitlines()
    assert cache[0] == ("Iface\tDestination\tGateway \tFlags\t\tRefCnt\tUse\tMetric\tSource\t\tMTU\tWindow\tIRTT"
                        "\tTOS\tHHRef\tHHUptod\tSpecDst").ljust(127), cache
    assert cache[1].startswith("entries  in_hit   in_slow_tot"), cache
    fields = cache[2].split()
    assert len(fields) == 17 and all(re.fullmatch(r"[0-9a-f]{8}", f) for f in fields), cache
    # Entries, 0, six input counters, 0, two output counters, six zeros.
    assert fields[1] == fields[8] == "00000000" and set(fields[11:]) == {"00000000"}, cache

    promote = section(out, "promote").splitlines()
    assert promote[0] == "status 0", promote
    # The secondary became the primary, and the subnet's route stayed with it.
    assert promote[1] == "inet 10.5.0.2/24", promote
    assert re.match(r"10\.5\.0\.0/24 dev eth0 proto kernel scope link src 10\.5\.0\.2", promote[2]), promote
    assert section(out, "nopromote").splitlines() == ["0", "0"]
    # Dumps far larger than ip's receive buffer (16 KiB here) come whole:
    # every address and every local route once.
    assert [l.strip() for l in section(out, "many").splitlines()] == [
        "status 0", "2000", "0", "status 0", "2000", "0"], section(out, "many")
