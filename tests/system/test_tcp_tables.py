"""TCP's connection tables and Fast Open in the guest, by a static program
on the loop-back device: a reuse-port group of two listeners shares the
connections, bind refuses a port in use, connect's walk goes even ports
first and ends with EADDRNOTAVAIL, the second Fast Open connection carries
its data on the SYN (the TcpExt counters move), and a second network name
space counts its own TCP opens. A port in TIME_WAIT stays bound; new
sockets start with TCP's own receive-buffer size; and files sent with sendfile by
a client that closes at once reach the reader whole, then EOF, on four
processors (where a segment once met the connection between its full
socket and its time-wait socket and was answered with a reset). TCP_INFO
tells a listener's queue and backlog, a connection's state, options,
segment size and RTT, and gives a short buffer the record's prefix. Every
check must pass and the kernel stays quiet. Then iproute2's ip lists,
deletes and flushes the destination metrics the connections left."""
import json
import os
import re
import tempfile

from conftest import require
from qemu import artefact
from rc_archive import boot_with_rc
from test_exec import NL, boot_to_init, cpio
from test_ipv4_proto import debs, section
from test_rtnetlink import unpack_debs

RC = """#!/bin/sh
echo "rc: start"
/bin/ip link set lo up
/bin/ip addr add 127.0.0.1/8 dev lo 2>/dev/null
echo "rc: tcp-tables"
/bin/test_tcp_tables
echo "rc: done"
"""


def test_tcp_tables_program(qemu_factory):
    prog = require(artefact("tests", "user", "test_tcp_tables"))
    q = boot_with_rc(qemu_factory, RC, {prog: "/bin/test_tcp_tables"}, timeout=240, smp=4, mem="512M")
    q.expect_exact("rc: tcp-tables", timeout=180)
    q.expect(r"(\d+) passed, (\d+) failed" + NL, timeout=180)
    failed = int(q.match.group(2))
    q.expect_exact("rc: done")
    out = q.output()
    assert failed == 0, re.findall(r"FAIL [^\r\n]*", out)
    m = re.search(r"reuseport: (\d+) and (\d+)", out)
    assert m and int(m.group(1)) > 0 and int(m.group(2)) > 0, out
    assert re.search(r"walk: 40000 4000[13] 4000[13]", out), out
    assert re.search(r"sendfile: (\d+) of \1 whole, 0 errors", out), out
    # 512 MiB give 2048 established buckets: half of them for time-wait
    # sockets, the request queue's floor of 128.
    assert re.search(r"limits: tw 1024\r?\n", out) and re.search(r"limits: backlog 128\r?\n", out), out
    assert "Oops" not in out and "BUG" not in out and "WARNING" not in out


METRICS_RC = r"""#!/bin/sh
echo "rc: start"
/bin/ip link set lo up
/bin/ip addr add 127.0.0.1/8 dev lo 2>/dev/null
/usr/bin/socat TCP4-LISTEN:7200,reuseaddr,fork PIPE 2> /tmp/echo.log &
while ! grep -q ": 00000000:1C20 00000000:0000 0A" /proc/net/tcp; do sleep 0.2; done
for i in 1 2 3; do echo "hello $i" | /usr/bin/socat -T 5 - TCP4:127.0.0.1:7200; done
sleep 1
echo "== show"; /bin/ip tcp_metrics show 2>&1; echo "status $?"
echo "== show-one"; /bin/ip tcp_metrics show 127.0.0.1 2>&1; echo "status $?"
echo "== json"; /bin/ip -j tcp_metrics show 2>&1
echo "== delete"; /bin/ip tcp_metrics delete 127.0.0.1 2>&1; echo "status $?"
echo "== after"; /bin/ip tcp_metrics show 2>&1; echo "status $?"
echo "== delete-again"; /bin/ip tcp_metrics delete 127.0.0.1 2>&1; echo "status $?"
echo "== refill"; echo again | /usr/bin/socat -T 5 - TCP4:127.0.0.1:7200; sleep 1; /bin/ip tcp_metrics show 2>&1
echo "== flush"; /bin/ip tcp_metrics flush all 2>&1; echo "status $?"; /bin/ip tcp_metrics show 2>&1; echo "status $?"
echo "rc: done"
"""


def test_tcp_metrics_with_ip(qemu_factory):
    # The destination cache through its generic netlink family, with
    # iproute2's own client: connections on lo leave an entry for
    # 127.0.0.1 (its age, window, RTT and source), delete removes it and a second
    # delete finds nothing (ESRCH), flush empties the cache.
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        unpack_debs(root, debs())
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(METRICS_RC)
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        q = qemu_factory(require(artefact("image", "quenday.img")), append="console=ttyAMA0", initrd=initrd,
                         timeout=240)
        boot_to_init(q)
        q.expect_exact("rc: start")
        q.expect_exact("rc: done", timeout=200)
        out = re.sub(r"\n+", "\n", q.output().replace("\r", ""))
    assert "Oops" not in out and "BUG" not in out and "cut here" not in out, out
    entry = r"^127\.0\.0\.1 age [\d.]+sec .*\bcwnd \d+ .*\brtt \d+us rttvar \d+us\b.*source 127\.0\.0\.1 *$"
    # The values as numbers (the text form prints the RTTs through a
    # 64-bit format on this 32-bit user space).
    listed = json.loads(section(out, "json").strip().splitlines()[0])
    assert len(listed) == 1 and listed[0]["dst"] == "127.0.0.1" and listed[0]["source"] == "127.0.0.1", listed
    assert 0 < listed[0]["rtt"] < 1 and 0 < listed[0]["rttvar"] < 1 and listed[0]["cwnd"] >= 1, listed
    show = section(out, "show")
    assert re.search(entry, show, re.M) and "status 0" in show, show
    one = section(out, "show-one")
    assert re.search(entry, one, re.M) and "status 0" in one, one
    assert "status 0" in section(out, "delete"), out
    after = section(out, "after")
    assert "127.0.0.1" not in after and "status 0" in after, after
    again = section(out, "delete-again")
    assert "No such process" in again and "status 0" not in again, again
    assert re.search(entry, section(out, "refill"), re.M), out
    flush = section(out, "flush")
    assert "127.0.0.1" not in flush and "status 1" not in flush.split("status")[1], flush
