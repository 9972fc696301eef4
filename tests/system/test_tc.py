"""Traffic control under Debian's tc on the virtio network device: the
default disciplines (pfifo_fast on eth0 once up, noqueue on lo), the
net.core.default_qdisc setting (names checked, applied to a device's next
first activation and after its root is deleted), every built discipline
added, changed, replaced and deleted at the root with the texts tc shows,
statistics that move when frames leave (and the drops of the
disciplines that drop), fq_codel's flows as classes, and the rights:
unprivileged changes refused while showing works."""
import os
import re
import shutil
import tempfile

from conftest import require
from qemu import artefact
from test_exec import NL, boot_to_init, cpio, image
from test_rtnetlink import debs as rtnl_debs, section, unpack_debs

TC = "/sbin/tc"
RC = r"""#!/bin/sh
echo "rc: start"
DQ=/proc/sys/net/core/default_qdisc
probe() { /bin/arp_probe eth0 10.0.2.15 10.0.2.2 > /tmp/probe 2>&1; echo "probe $?"; }
echo "== default"; cat $DQ; TC qdisc show 2>&1
echo "== sysctl"
echo nosuch > $DQ; echo "status $?"; cat $DQ
echo fq_codel_and_more_than_fifteen > $DQ; echo "status $?"; cat $DQ
echo fq_codel > $DQ; echo "status $?"; cat $DQ
/bin/ip link set eth0 up; TC qdisc show dev eth0 2>&1
TC qdisc del dev eth0 root 2>&1; echo "status $?"
echo "== lo"; /bin/ip link set lo up; TC qdisc show dev lo 2>&1
TC qdisc replace dev lo root handle 9: pfifo 2>&1; TC qdisc del dev lo root 2>&1
TC qdisc replace dev lo root handle 9: pfifo 2>&1; TC qdisc del dev lo root 2>&1; TC qdisc show dev lo 2>&1
echo "== stats"; probe; TC -s qdisc show dev eth0 2>&1
echo "== pfifo"
TC qdisc add dev eth0 root handle 1: pfifo limit 10 2>&1; echo "status $?"; TC qdisc show dev eth0 2>&1
TC qdisc add dev eth0 root handle 1: pfifo limit 10 2>&1; echo "status $?"
TC qdisc change dev eth0 root handle 1: pfifo limit 20 2>&1; echo "status $?"; TC qdisc show dev eth0 2>&1
TC qdisc change dev eth0 root handle 1: bfifo limit 20 2>&1; echo "status $?"
probe; TC -s qdisc show dev eth0 2>&1
echo "== bfifo"
TC qdisc replace dev eth0 root handle 2: bfifo limit 3000 2>&1; echo "status $?"; TC qdisc show dev eth0 2>&1
echo "== head_drop"
TC qdisc replace dev eth0 root pfifo_head_drop limit 5 2>&1; echo "status $?"; TC qdisc show dev eth0 2>&1
echo "== fq_codel"
TC qdisc replace dev eth0 root handle 3: fq_codel quantum 100 2>&1; echo "status $?"; TC qdisc show dev eth0 2>&1
TC qdisc change dev eth0 root handle 3: fq_codel limit 500 target 2ms ecn 2>&1; echo "status $?"
TC qdisc show dev eth0 2>&1
TC qdisc change dev eth0 root handle 3: fq_codel flows 16 2>&1; echo "status $?"
TC qdisc change dev eth0 root handle 3: fq_codel quantum 2000000 2>&1; echo "status $?"
probe; TC -s qdisc show dev eth0 2>&1
TC qdisc replace dev eth0 root handle 3: fq_codel limit 600 2>&1; echo "status $?"; TC qdisc show dev eth0 2>&1
echo "== class"; TC class show dev eth0 2>&1; echo "status $?"
echo "== noqueue"
TC qdisc replace dev eth0 root noqueue 2>&1; echo "status $?"; TC qdisc show dev eth0 2>&1
probe
echo "== blackhole"
TC qdisc replace dev eth0 root handle 5: blackhole 2>&1; echo "status $?"; probe; TC -s qdisc show dev eth0 2>&1
echo "== noop"
TC qdisc replace dev eth0 root handle 6: noop 2>&1; echo "status $?"; TC qdisc show dev eth0 2>&1
echo "== errors"
TC qdisc add dev lo root handle 7: nosuchkind 2>&1; echo "status $?"
TC qdisc del dev eth0 handle 9: 2>&1; echo "status $?"
echo "== pfifo_fast"
TC qdisc replace dev eth0 root handle 8: pfifo_fast 2>&1; echo "status $?"; TC qdisc show dev eth0 2>&1
echo "== del"
echo pfifo_fast > $DQ
TC qdisc del dev eth0 root 2>&1; echo "status $?"; TC qdisc show dev eth0 2>&1
TC qdisc del dev eth0 root 2>&1; echo "status $?"
TC qdisc add dev eth0 root mq 2>&1; echo "status $?"
echo "== nobody"
su -s /bin/sh -c 'TC qdisc add dev eth0 root pfifo 2>&1; echo "status $?"; TC qdisc show dev eth0' nobody
echo "rc: done"
""".replace("TC ", TC + " ")

DEBS = ("iproute2", "libmnl0", "libbpf1", "libelf1", "zlib1g", "libbsd0", "libmd0", "libcap2", "libxtables12")


def debs():
    return rtnl_debs(DEBS)


def run(qemu_factory):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        unpack_debs(root, debs())
        probe = os.path.join(root, "bin", "arp_probe")
        shutil.copy(require(artefact("drivers", "virtio_net_arp_probe")), probe)
        os.chmod(probe, 0o755)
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
        q = qemu_factory(image(), append="console=ttyAMA0", initrd=initrd, timeout=240,
                         netdev=["-netdev", "user,id=n0,restrict=on"],
                         extra=["-device", "virtio-net-device,netdev=n0"])
        boot_to_init(q)
        q.expect_exact("rc: start")
        q.expect_exact("rc: done", timeout=200)
        out = re.sub(r"\n+", "\n", q.output().replace("\r", ""))
    assert "Oops" not in out and "BUG" not in out
    return re.sub(r"^\[ *\d+\.\d+\] [^\n]*\n", "", out, flags=re.M)


FQ = "limit %dp flows 1024 quantum %d target %s interval 100ms memory_limit 4Mb ecn drop_batch 64"
PRIOMAP = "bands 3 priomap 1 2 2 2 1 2 0 0 1 1 1 1 1 1 1 1"


def lines(out, name):
    return [line.strip() for line in section(out, name).splitlines()]


def test_tc_qdiscs(qemu_factory):
    out = run(qemu_factory)

    # Before their first activation devices have the no-op discipline.
    assert lines(out, "default") == ["pfifo_fast", "qdisc noop 0: dev lo root", "qdisc noop 0: dev eth0 root"]

    # Unknown and overlong names are refused and change nothing; a known one
    # is what eth0 gets when it first comes up. A root without a handle
    # cannot be deleted.
    assert lines(out, "sysctl") == [
        "sh: write error: No such file or directory", "status 1", "pfifo_fast",
        "sh: write error: Invalid argument", "status 1", "pfifo_fast",
        "status 0", "fq_codel",
        "qdisc fq_codel 0: root refcnt 2 " + FQ % (10240, 1514, "5ms"),
        "Error: Cannot delete qdisc with handle of zero.", "status 2"]
    # lo keeps its built-in no-queue root, which comes back after a root of
    # its own is deleted, its count unchanged.
    assert lines(out, "lo") == ["qdisc noqueue 0: root refcnt 2", "qdisc noqueue 0: root refcnt 2"]

    # A frame through the default discipline is counted.
    stats = lines(out, "stats")
    assert stats[0] == "probe 0", stats
    assert stats[2:] == ["Sent 60 bytes 1 pkt (dropped 0, overlimits 0 requeues 0)", "backlog 0b 0p requeues 0",
                         "maxpacket 0 drop_overlimit 0 new_flow_count 0 ecn_mark 0",
                         "new_flows_len 0 old_flows_len 0"], stats

    # add, a second add refused, change, change to another kind refused.
    assert lines(out, "pfifo") == [
        "status 0", "qdisc pfifo 1: root refcnt 2 limit 10p",
        "Error: Exclusivity flag on, cannot modify.", "status 2",
        "status 0", "qdisc pfifo 1: root refcnt 2 limit 20p",
        "Error: Invalid qdisc name.", "status 2",
        "probe 0", "qdisc pfifo 1: root refcnt 2 limit 20p",
        "Sent 60 bytes 1 pkt (dropped 0, overlimits 0 requeues 0)", "backlog 0b 0p requeues 0"]
    # replace with a handle, and without one (an automatic handle).
    assert lines(out, "bfifo") == ["status 0", "qdisc bfifo 2: root refcnt 2 limit 3000b"]
    assert lines(out, "head_drop") == ["status 0", "qdisc pfifo_head_drop 8001: root refcnt 2 limit 5p"]

    # fq_codel: a quantum under 256 is raised, options change in place,
    # flows cannot change once there, a quantum over 1 MiB is refused, and
    # replacing with the same handle changes it.
    assert lines(out, "fq_codel") == [
        "status 0", "qdisc fq_codel 3: root refcnt 2 " + FQ % (10240, 256, "5ms"),
        "status 0", "qdisc fq_codel 3: root refcnt 2 " + FQ % (500, 256, "2ms"),
        "RTNETLINK answers: Invalid argument", "status 2",
        "Error: Invalid quantum.", "status 2",
        "probe 0", "qdisc fq_codel 3: root refcnt 2 " + FQ % (500, 256, "2ms"),
        "Sent 60 bytes 1 pkt (dropped 0, overlimits 0 requeues 0)", "backlog 0b 0p requeues 0",
        "maxpacket 0 drop_overlimit 0 new_flow_count 0 ecn_mark 0", "new_flows_len 0 old_flows_len 0",
        "status 0", "qdisc fq_codel 3: root refcnt 2 " + FQ % (600, 256, "2ms")]
    # Its classes are the flows holding packets: none once all is sent.
    assert lines(out, "class") == ["status 0"]

    # noqueue hands frames straight to the driver; blackhole drops them all
    # and counts them; noop is shown with its handle.
    assert lines(out, "noqueue") == ["status 0", "qdisc noqueue 8002: root refcnt 2", "probe 0"]
    hole = lines(out, "blackhole")
    assert hole[:2] == ["status 0", "probe 1"], hole
    assert hole[2] == "qdisc blackhole 5: root refcnt 2", hole
    m = re.match(r"Sent 0 bytes 0 pkt \(dropped (\d+), overlimits 0 requeues 0\)$", hole[3])
    assert m and int(m.group(1)) >= 5, hole
    assert lines(out, "noop") == ["status 0", "qdisc noop 6: root refcnt 2"]

    assert lines(out, "errors") == [
        "Error: Specified qdisc kind is unknown.", "status 2",
        "Error: Failed to find qdisc with specified handle.", "status 2"]
    assert lines(out, "pfifo_fast") == ["status 0", "qdisc pfifo_fast 8: root refcnt 2 " + PRIOMAP]

    # Deleting the root brings back the default as it is now; mq wants more
    # than one transmit queue.
    assert lines(out, "del") == [
        "status 0", "qdisc pfifo_fast 0: root refcnt 2 " + PRIOMAP,
        "Error: Cannot delete qdisc with handle of zero.", "status 2",
        "RTNETLINK answers: Operation not supported", "status 2"]
    assert lines(out, "nobody") == [
        "RTNETLINK answers: Operation not permitted", "status 2", "qdisc pfifo_fast 0: root refcnt 2 " + PRIOMAP]
