"""Network and mount name spaces under Debian's ip on our kernel, with a
virtio-net device on QEMU's user network and a second one on PCI: `ip
netns add` binds the new name space's file under /run/netns (made
shared), `ip netns exec` runs programs
in it (its own loop-back device, a slave copy of the mounts), a device
moves into it and back, identify and pids find it, delete drops it; BusyBox
`unshare -m` and `nsenter` enter name spaces; /proc/<pid>/ns, /proc/<pid>/net
and the propagation fields of mountinfo follow the task."""
import os
import re
import shutil
import tempfile

from conftest import require
from qemu import artefact
from rc_archive import boot_with_rc
from test_exec import NL, boot_to_init, cpio
from test_rtnetlink import debs, section, unpack_debs

RC = r"""#!/bin/sh
echo "rc: start"
IP=/bin/ip
mkdir -p /run
echo "== add"; $IP netns add blue 2>&1; echo "status $?"
echo "== list"; $IP netns list 2>&1; echo "status $?"
echo "== links"; ls /run/netns; readlink /proc/self/ns/net; readlink /proc/self/ns/mnt; ls /proc/self/ns
stat -L -c "%i" /proc/self/ns/net /run/netns/blue
echo "== mountinfo"; grep -E "/run/netns" /proc/self/mountinfo
echo "== exec link"; $IP netns exec blue $IP -o link 2>&1 | cut -d: -f2; echo "status $?"
echo "== exec addr"; $IP netns exec blue $IP addr add 127.0.0.1/8 dev lo 2>&1; echo "status $?"
$IP netns exec blue $IP link set lo up 2>&1
$IP netns exec blue $IP -o -4 addr 2>&1 | cut -d/ -f1
$IP -o -4 addr show dev lo | grep -c 127.0.0.1
echo "== exec proc"; $IP netns exec blue cat /proc/net/dev 2>&1 | tail -n +3 | cut -d: -f1
echo "== exec sockets"; $IP monitor link > /dev/null & MON=$!
$IP netns exec blue $IP monitor link > /dev/null & MON2=$!
# Until both monitors run (the second past its exec) with their sockets.
i=0; while { ! ls -l /proc/$MON/fd 2>/dev/null | grep -q socket: || ! ls -l /proc/$MON2/fd 2>/dev/null | grep -q socket: ||
             tr '\0' ' ' < /proc/$MON2/cmdline 2>/dev/null | grep -q netns; } && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
INO=$(ls -l /proc/$MON/fd | grep -o "socket:\[[0-9]*\]" | head -1 | tr -dc 0-9)
INO2=$(ls -l /proc/$MON2/fd | grep -o "socket:\[[0-9]*\]" | head -1 | tr -dc 0-9)
echo "outside $(awk -v i=$INO '$NF == i' /proc/net/netlink | wc -l) $(awk -v i=$INO2 '$NF == i' /proc/net/netlink | wc -l)"
echo "inside $($IP netns exec blue awk -v i=$INO '$NF == i' /proc/net/netlink | wc -l) $($IP netns exec blue awk -v i=$INO2 '$NF == i' /proc/net/netlink | wc -l)"
kill $MON $MON2; wait $MON $MON2 2>/dev/null
echo "== exec ns"; $IP netns exec blue readlink /proc/self/ns/net; $IP netns exec blue readlink /proc/self/ns/mnt
echo "== exec mountinfo"; $IP netns exec blue cat /proc/self/mountinfo 2>&1 | grep -E " /run/netns"
echo "== move"; $IP link set eth0 netns blue 2>&1; echo "status $?"
$IP -o link | cut -d: -f2 | tr -d ' ' | tr '\n' ' '; echo
$IP netns exec blue $IP -o link 2>&1 | cut -d: -f2 | tr -d ' ' | tr '\n' ' '; echo
echo "== move conf"; $IP netns exec blue ls /proc/sys/net/ipv4/conf | tr '\n' ' '; echo
ls /proc/sys/net/ipv4/conf | tr '\n' ' '; echo
$IP netns exec blue cat /proc/sys/net/ipv4/neigh/eth0/locktime > /dev/null; echo "neigh inside $?"
cat /proc/sys/net/ipv4/neigh/eth0/locktime > /dev/null 2>&1; echo "neigh outside $?"
echo "== identify"; $IP netns exec blue $IP netns identify 2>&1; echo "status $?"; $IP netns identify $$ 2>&1; echo "status $?"
echo "== pids"; $IP netns exec blue sleep 30 & PID=$!
i=0; while ! $IP netns pids blue 2>/dev/null | grep -qx $PID && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
$IP netns pids blue 2>&1 | tr '\n' ' '; echo; echo "sleeper $PID"; kill $PID; wait $PID 2>/dev/null
echo "== back"; $IP netns exec blue $IP link set eth0 netns 1 2>&1; echo "status $?"
$IP -o link | cut -d: -f2 | tr -d ' ' | tr '\n' ' '; echo
echo "== somaxconn"; echo 77 > /proc/sys/net/core/somaxconn
$IP netns exec blue cat /proc/sys/net/core/somaxconn
$IP netns exec blue sh -c 'echo 55 > /proc/sys/net/core/somaxconn; cat /proc/sys/net/core/somaxconn'
cat /proc/sys/net/core/somaxconn; echo 4096 > /proc/sys/net/core/somaxconn
echo "== nsenter"; nsenter --net=/run/netns/blue cat /proc/net/dev 2>&1 | tail -n +3 | cut -d: -f1
nsenter --net=/proc/self/ns/mnt true 2>&1; echo "status $?"
echo "== delete"; $IP netns delete blue 2>&1; echo "status $?"; $IP netns list; ls /run/netns; echo "end"
echo "== pci"; $IP netns add green; $IP link set eth1 netns green 2>&1; echo "status $?"
$IP netns exec green $IP link set eth1 up 2>&1; $IP netns exec green $IP -o link 2>&1 | cut -d: -f2 | tr -d ' ' | tr '\n' ' '; echo
$IP -o link | cut -d: -f2 | tr -d ' ' | tr '\n' ' '; echo
$IP netns exec green $IP link set eth1 netns 1 2>&1; echo "status $?"; $IP netns delete green
$IP -o link | cut -d: -f2 | tr -d ' ' | tr '\n' ' '; echo
echo "== teardown"; $IP netns add red; $IP link set eth0 netns red; $IP -o link | grep -c eth0
$IP netns delete red; i=0; while [ $i -lt 50 ] && ! $IP -o link | grep -q eth0; do sleep 0.2; i=$((i+1)); done
$IP -o link | cut -d: -f2 | tr -d ' ' | tr '\n' ' '; echo
echo "== keep"; : > /run/kept
unshare -n sh -c 'mount --bind /proc/self/ns/net /run/kept; readlink /proc/self/ns/net'
stat -L -c "%i" /run/kept
nsenter --net=/run/kept cat /proc/net/dev 2>&1 | tail -n +3 | cut -d: -f1; umount /run/kept
echo "== unshare"; mkdir -p /run/pa /run/pb; mount -t tmpfs none /run/pa; mount --make-shared /run/pa
mount --bind /run/pa /run/pb; mount --make-slave /run/pb
unshare -m sh -c 'readlink /proc/self/ns/mnt; mkdir /run/pa/x; mount -t tmpfs none /run/pa/x; grep " /run/p" /proc/self/mountinfo | sed "s/ - .*//" | cut -d" " -f5-'
echo "--"; grep " /run/p" /proc/self/mountinfo | sed "s/ - .*//" | cut -d" " -f5-; readlink /proc/self/ns/mnt
echo "== unchanged"
unshare -m --propagation shared sh -c 'mkdir -p /run/pa/y; mount -t tmpfs none /run/pa/y; grep " /run/p" /proc/self/mountinfo | sed "s/ - .*//" | cut -d" " -f5-'
echo "--"; grep " /run/p" /proc/self/mountinfo | sed "s/ - .*//" | cut -d" " -f5-
echo "rc: done"
"""


def boot_netns(qemu_factory, rc, timeout=180):
    packages = debs()
    tmp = tempfile.mkdtemp()
    try:
        root = os.path.join(tmp, "root")
        unpack_debs(root, packages)
        assert os.path.exists(os.path.join(root, "bin", "ip"))
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(rc)
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        q = qemu_factory(require(artefact("image", "quenday.img")), append="console=ttyAMA0", initrd=initrd,
                         timeout=timeout,
                         netdev=["-netdev", "user,id=n0,restrict=on", "-netdev", "user,id=n1,restrict=on"],
                         extra=["-device", "virtio-net-device,netdev=n0", "-device", "virtio-net-pci,netdev=n1,romfile="])
        boot_to_init(q)
        q.expect_exact("rc: start")
        q.expect_exact("rc: done", timeout=timeout)
        out = re.sub(r"\n+", "\n", q.output().replace("\r", ""))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return out



def test_ip_netns_and_mount_name_spaces(qemu_factory):
    out = boot_netns(qemu_factory, RC)
    assert "Oops" not in out and "BUG" not in out and "WARNING" not in out
    out = re.sub(r"^\[ *\d+\.\d+\] [^\n]*\n", "", out, flags=re.M)

    assert section(out, "add").splitlines() == ["status 0"]
    assert section(out, "list").splitlines() == ["blue", "status 0"]
    links = section(out, "links").splitlines()
    assert links[0] == "blue"
    net_link, mnt_link = links[1], links[2]
    assert re.fullmatch(r"net:\[\d+\]", net_link) and re.fullmatch(r"mnt:\[\d+\]", mnt_link), links
    assert links[3].split() == ["mnt", "net"]
    # The link's text names the inode that stat finds behind it; the bound
    # file is a different name space's.
    assert links[4] == net_link[5:-1] and links[5] != links[4], links
    blue_ino = links[5]
    mi = section(out, "mountinfo").splitlines()
    run_netns = re.search(r" /run/netns rw\S* shared:(\d+) - tmpfs ", mi[0])
    assert run_netns, mi
    assert re.search(r"^\d+ \d+ \d+:\d+ net:\[" + blue_ino + r"\] /run/netns/blue rw shared:\d+ - nsfs nsfs ", mi[1]), mi

    assert section(out, "exec link").splitlines() == [" lo", "status 0"]
    assert section(out, "exec addr").splitlines() == ["status 0", "1: lo    inet 127.0.0.1", "0"]
    assert section(out, "exec proc").split() == ["lo"]
    # /proc/net/netlink lists the reader's name space: each monitor's
    # socket shows on its own side only.
    assert section(out, "exec sockets").splitlines() == ["outside 1 0", "inside 0 1"]
    exec_ns = section(out, "exec ns").splitlines()
    assert exec_ns[0] == "net:[" + blue_ino + "]" and exec_ns[1] != mnt_link, exec_ns
    # ip netns exec made its copy of the mounts a slave of the first name space.
    exec_mi = section(out, "exec mountinfo").splitlines()
    assert re.search(r" /run/netns rw\S* master:" + run_netns.group(1) + " - ", exec_mi[0]), exec_mi
    assert " /run/netns/blue rw master:" in exec_mi[1], exec_mi

    # (device lists compared as sets: the two devices' indexes depend on
    # the order the transports found them)
    move = [" ".join(sorted(l.split())) for l in section(out, "move").splitlines()]
    assert move == ["0 status", "eth1 lo", "eth0 lo"], move
    # A device's settings directories went into the name space with it.
    assert section(out, "move conf").splitlines() == [
        "all default eth0 lo ", "all default eth1 lo ", "neigh inside 0", "neigh outside 1"], section(out, "move conf")
    assert section(out, "identify").splitlines() == ["blue", "status 0", "status 0"]
    pids = section(out, "pids").splitlines()
    sleeper = pids[1].split()[1]
    assert sleeper in pids[0].split(), pids
    assert [sorted(l.split()) for l in section(out, "back").splitlines()] == [["0", "status"], ["eth0", "eth1", "lo"]]
    # somaxconn is the name space's own: 4096 in a new one, 55 set there
    # leaves the first one's 77.
    assert section(out, "somaxconn").splitlines() == ["4096", "55", "77"]
    nsenter = section(out, "nsenter").splitlines()
    assert nsenter[0].split() == ["lo"] and "Invalid argument" in nsenter[1] and nsenter[2] == "status 1", nsenter
    assert section(out, "delete").splitlines() == ["status 0", "end"]

    # A second device, on the PCI transport, moves the same way.
    assert [sorted(l.split()) for l in section(out, "pci").splitlines()] == [
        ["0", "status"], ["eth1", "lo"], ["eth0", "lo"], ["0", "status"], ["eth0", "eth1", "lo"]], section(out, "pci")

    # The last reference of a name space gone, its devices come home.
    assert [sorted(l.split()) for l in section(out, "teardown").splitlines()] == [["0"], ["eth0", "eth1", "lo"]]

    # A bound name-space file keeps the name space after its last task.
    keep = section(out, "keep").splitlines()
    assert keep[0] == "net:[" + keep[1] + "]" and keep[2].split() == ["lo"], keep

    # BusyBox unshare -m makes the copies private by default...
    priv, outside = section(out, "unshare").split("--\n")
    priv = priv.splitlines()
    assert re.fullmatch(r"mnt:\[\d+\]", priv[0]) and priv[0] != mnt_link, priv
    assert priv[1:] == ["/run/pa rw,relatime", "/run/pb rw,relatime", "/run/pa/x rw,relatime"], priv
    outside = outside.splitlines()
    group = re.fullmatch(r"/run/pa rw,relatime shared:(\d+)", outside[0])
    assert group and outside[1] == "/run/pb rw,relatime master:" + group.group(1), outside
    assert outside[2] == mnt_link, outside
    # ...and with shared propagation a mount in the copy reaches the
    # peer and the slave outside.
    inside, outside = section(out, "unchanged").split("--\n")
    inside = inside.splitlines()
    # (the copies become shared with groups of their own, the slave staying
    # a slave of the first name space's group)
    assert inside[0] == "/run/pa rw,relatime shared:" + group.group(1), inside
    assert re.fullmatch(r"/run/pb rw,relatime shared:\d+ master:" + group.group(1), inside[1]), inside
    y = re.fullmatch(r"/run/pa/y rw,relatime shared:(\d+)", inside[2])
    assert y and re.fullmatch(r"/run/pb/y rw,relatime shared:\d+ master:" + y.group(1), inside[3]), inside
    outside = outside.splitlines()
    y_group = y.group(1)
    assert "/run/pa/y rw,relatime shared:" + y_group in outside, outside
    assert "/run/pb/y rw,relatime master:" + y_group in outside, outside


NSFS_RC = """#!/bin/sh
echo "rc: nsfs"
mkdir -p /tmp
/bin/test_nsfs
echo "rc: done"
"""


def test_name_space_files_program(qemu_factory):
    prog = require(artefact("tests", "user", "test_nsfs"))
    q = boot_with_rc(qemu_factory, NSFS_RC, {prog: "/bin/test_nsfs"}, timeout=180)
    q.expect_exact("rc: nsfs")
    q.expect(r"(\d+) passed, (\d+) failed" + NL, timeout=120)
    failed = int(q.match.group(2))
    q.expect_exact("rc: done")
    out = q.output()
    assert failed == 0, re.findall(r"FAIL [^\r\n]*", out)
    assert "Oops" not in out and "BUG" not in out and "WARNING" not in out
