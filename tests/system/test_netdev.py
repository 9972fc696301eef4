"""The network device core on the running kernel: the loop-back device in
/proc/net/dev and /sys/class/net (attributes, modes, statistics, queue
directories, uevent keys), brought up through its flags attribute, and the
other /proc/net files and net.core settings of the device core."""
import re

from rc_archive import boot_with_rc
from test_exec import NL

RC = r"""#!/bin/sh
echo "rc: netdev"
echo "== dev"; cat /proc/net/dev
echo "== ptype"; cat /proc/net/ptype
echo "== softnet"; cat /proc/net/softnet_stat
echo "== end"
echo "rc: class $(ls /sys/class/net | tr '\n' ' ')"
for a in ifindex iflink type mtu flags address broadcast operstate tx_queue_len addr_len link_mode; do
    echo "rc: lo $a $(cat /sys/class/net/lo/$a 2>&1)"
done
echo "rc: lo carrier while down $(cat /sys/class/net/lo/carrier 2>/dev/null || echo refused)"
echo "rc: lo stats $(ls /sys/class/net/lo/statistics | wc -l) rx_packets $(cat /sys/class/net/lo/statistics/rx_packets)"
echo "rc: lo queues $(ls /sys/class/net/lo/queues | tr '\n' ' ')"
echo "rc: lo tx-0 $(ls /sys/class/net/lo/queues/tx-0 | tr '\n' ' ')"
echo "rc: lo bql $(ls /sys/class/net/lo/queues/tx-0/byte_queue_limits | tr '\n' ' ')"
echo max > /sys/class/net/lo/queues/tx-0/byte_queue_limits/limit_max
echo "rc: lo limit_max $(cat /sys/class/net/lo/queues/tx-0/byte_queue_limits/limit_max)"
echo "rc: uevent $(cat /sys/class/net/lo/uevent | tr '\n' ' ')"
echo "rc: modes mtu $(ls -l /sys/class/net/lo/mtu | cut -c1-10) ifindex $(ls -l /sys/class/net/lo/ifindex | cut -c1-10)"
echo 0x9 > /sys/class/net/lo/flags
echo "rc: lo up flags $(cat /sys/class/net/lo/flags) operstate $(cat /sys/class/net/lo/operstate) carrier $(cat /sys/class/net/lo/carrier)"
echo "rc: core $(cat /proc/sys/net/core/netdev_max_backlog) $(cat /proc/sys/net/core/dev_weight) $(cat /proc/sys/net/core/netdev_budget)"
echo 2 > /proc/sys/net/core/backlog_threaded 2>/dev/null || echo "rc: backlog_threaded 2 refused"
echo "rc: done"
"""

DEV_HEADER = ("Inter-|   Receive                                                |  Transmit\n"
              " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo "
              "colls carrier compressed\n")


def test_loopback_in_proc_and_sys(qemu_factory):
    q = boot_with_rc(qemu_factory, RC, timeout=180)
    q.expect_exact("rc: netdev")
    q.expect_exact("== end")
    # Lines as the serial console gives them (no file here has empty lines).
    out = re.sub(r"[\r\n]+", "\n", q.output())
    dev = out[out.index("== dev\n") + 7:out.index("== ptype\n")]
    assert dev.startswith(DEV_HEADER), dev
    assert re.search(r"^    lo:( +0){16}\n", dev, re.M), dev
    ptype = out[out.index("== ptype\n") + 9:out.index("== softnet\n")]
    assert ptype.startswith("Type Device      Function\n"), ptype
    softnet = out[out.index("== softnet\n") + 11:out.index("== end")].splitlines()
    assert softnet and all(re.fullmatch(r"[0-9a-f]{8}( [0-9a-f]{8}){12}", l) for l in softnet), softnet
    q.expect(r"rc: class ([^\r\n]*)" + NL)
    assert "lo" in q.match.group(1).split()
    want = {"ifindex": "1", "iflink": "1", "type": "772", "mtu": "65536", "flags": "0x8",
            "address": "00:00:00:00:00:00", "broadcast": "00:00:00:00:00:00", "operstate": "down",
            "tx_queue_len": "1000", "addr_len": "6", "link_mode": "0"}
    for name, value in want.items():
        q.expect(r"rc: lo " + name + r" ([^\r\n]*)" + NL)
        assert q.match.group(1) == value, (name, q.match.group(1))
    q.expect_exact("rc: lo carrier while down refused")
    q.expect(r"rc: lo stats (\d+) rx_packets (\d+)" + NL)
    assert q.match.group(1) == "24" and q.match.group(2) == "0"
    q.expect(r"rc: lo queues ([^\r\n]*)" + NL)
    assert q.match.group(1).split() == ["rx-0", "tx-0"]
    q.expect(r"rc: lo tx-0 ([^\r\n]*)" + NL)
    assert set(q.match.group(1).split()) == {"byte_queue_limits", "traffic_class", "tx_maxrate", "tx_timeout",
                                             "xps_cpus", "xps_rxqs"}
    q.expect(r"rc: lo bql ([^\r\n]*)" + NL)
    assert q.match.group(1).split() == ["hold_time", "inflight", "limit", "limit_max", "limit_min"]
    q.expect(r"rc: lo limit_max (\d+)" + NL)
    assert q.match.group(1) == str(0x7fffffff // 16)
    q.expect(r"rc: uevent ([^\r\n]*)" + NL)
    assert "INTERFACE=lo" in q.match.group(1).split() and "IFINDEX=1" in q.match.group(1).split()
    q.expect(r"rc: modes mtu (\S+) ifindex (\S+)" + NL)
    assert q.match.group(1) == "-rw-r--r--" and q.match.group(2) == "-r--r--r--"
    q.expect(r"rc: lo up flags (\S+) operstate (\S+) carrier (\S+)" + NL)
    assert q.match.groups() == ("0x9", "unknown", "1"), q.match.groups()
    q.expect(r"rc: core (\d+) (\d+) (\d+)" + NL)
    assert q.match.groups() == ("1000", "64", "300")
    q.expect_exact("rc: backlog_threaded 2 refused")
    q.expect_exact("rc: done")
    assert "Oops" not in q.output()
