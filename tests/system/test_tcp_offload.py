"""TCP segmentation offload on the image: a transfer over lo with a
1000-byte segment size (socat's mss option on both ends) goes out as
offload packets, so IPv4 hands far fewer datagrams to lo than TCP counts
segments, and the file arrives with its sum; the same guest's forwarded port (no
offloads on virtio-net: the core merges what arrives) echoes 8 MiB from
the host unchanged."""
import hashlib
import re
import tempfile

from test_ipv4_proto import section
from test_tcp import echo_both_ways, echo_guest, free_tcp_port

RC = r"""#!/bin/sh
echo "rc: start"
/bin/ip link set lo up
/bin/ip addr add 127.0.0.1/8 dev lo 2>/dev/null
/bin/ip link set eth0 up
/bin/ip addr add 10.0.2.15/24 dev eth0
/bin/ip route add default via 10.0.2.2 2>/dev/null
/usr/bin/socat TCP4-LISTEN:80,reuseaddr,fork PIPE 2> /tmp/fwd.log &
dd if=/dev/urandom of=/tmp/src bs=65536 count=64 2>/dev/null
/usr/bin/socat -u TCP4-LISTEN:7100,reuseaddr,mss=1000 CREATE:/tmp/got 2> /tmp/lo.log &
sleep 1
echo "== before"; grep -E "^(Ip|Tcp):" /proc/net/snmp; grep lo: /proc/net/dev
/usr/bin/socat -u -b 65536 FILE:/tmp/src TCP4:127.0.0.1:7100,mss=1000 2>&1; echo "status $?"
wait %2 2>/dev/null
sleep 1
echo "== after"; grep -E "^(Ip|Tcp):" /proc/net/snmp; grep lo: /proc/net/dev
echo "== sums"; sha256sum /tmp/src /tmp/got 2>&1; cat /tmp/lo.log
echo "rc: offload-ready"
read line
echo "rc: done"
"""


def counters(text):
    """The Ip and Tcp rows of /proc/net/snmp, and lo's transmitted packets."""
    rows = {}
    for proto in ("Ip", "Tcp"):
        names, values = [l.split() for l in text.splitlines() if l.startswith(proto + ":")]
        rows[proto] = dict(zip(names[1:], (int(v) for v in values[1:])))
    lo = [l for l in text.splitlines() if l.strip().startswith("lo:")]
    assert lo, text
    fields = lo[0].split(":", 1)[1].split()
    # receive: bytes packets errs drop fifo frame compressed multicast; then transmit.
    return rows, int(fields[9])


def test_loopback_sends_offload_packets_and_forward_echo_holds(qemu_factory):
    port = free_tcp_port()
    with tempfile.TemporaryDirectory() as tmp:
        q = echo_guest(qemu_factory, tmp, port, rc=RC, ready="rc: offload-ready", timeout=300, ready_timeout=240)

        total = 8 << 20
        sent_sum, got_sum, got, errors = echo_both_ways(port, hashlib.sha256(b"offload").digest() * 2048, total)
        q.sendline("")
        q.expect_exact("rc: done", timeout=60)
        out = re.sub(r"\n+", "\n", q.output().replace("\r", ""))
    assert "Oops" not in out and "BUG" not in out and "cut here" not in out, out
    assert not errors and got == total, (errors, got, out[-4000:])
    assert got_sum.hexdigest() == sent_sum.hexdigest()

    sums = section(out, "sums")
    lines = re.findall(r"^([0-9a-f]{64}) +(/tmp/\w+)$", sums, re.M)
    assert len(lines) == 2 and lines[0][0] == lines[1][0], sums
    before, after = section(out, "before"), section(out, "after")
    assert "status 0" in after or "status 0" in before, out
    c0, lo0 = counters(before)
    c1, lo1 = counters(after)
    segs = c1["Tcp"]["OutSegs"] - c0["Tcp"]["OutSegs"]
    datagrams = c1["Ip"]["OutRequests"] - c0["Ip"]["OutRequests"]
    packets = lo1 - lo0
    # Every segment sent alone is one datagram; the 4 MiB are over 4000
    # segments of at most 1000 bytes, and most of them went inside
    # datagrams that carried others.
    data_segs = (4 << 20) // 1000
    assert packets <= datagrams <= segs, (segs, datagrams, packets)
    assert segs - datagrams > data_segs // 2, (segs, datagrams, packets)
