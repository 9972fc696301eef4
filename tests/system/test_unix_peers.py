"""Unix sockets between real programs on the kernel: Debian's armhf socat
from a test archive echoes over a stream socket bound to a path and one
bound to an abstract name (both listed in /proc/net/unix as listeners, the
abstract one with "@"), answers datagrams on a path and on an abstract
name, and takes BusyBox logger's datagrams on /dev/log."""
import os
import re
import shutil
import subprocess
import tempfile

from test_exec import NL, boot_to_init, cpio, image
from test_rtnetlink import debs

RC = r"""#!/bin/sh
echo "rc: start"
export LD_LIBRARY_PATH=/usr/lib/arm-linux-gnueabihf
S=/usr/bin/socat
wait_for() {
    i=0
    while ! eval "$1" && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
}
mkdir -p /tmp/u
$S UNIX-LISTEN:/tmp/u/echo.sock,fork PIPE 2>/tmp/u/stream.log &
$S ABSTRACT-LISTEN:kleft-echo,fork PIPE 2>/tmp/u/abstract.log &
$S UNIX-RECVFROM:/tmp/u/dgram.sock,fork PIPE 2>/tmp/u/dgram.log &
$S ABSTRACT-RECVFROM:kleft-dgram,fork PIPE 2>/tmp/u/adgram.log &
$S -u UNIX-RECV:/dev/log OPEN:/tmp/u/log,creat,append 2>/tmp/u/log.log &
wait_for "[ -S /tmp/u/echo.sock ] && [ -S /tmp/u/dgram.sock ] && [ -S /dev/log ]"
wait_for "grep -q '@kleft-echo' /proc/net/unix && grep -q '@kleft-dgram' /proc/net/unix"
echo "== unix"; cat /proc/net/unix
echo "== path"; echo hello-path | $S -t 2 - UNIX-CONNECT:/tmp/u/echo.sock; echo "status $?"
echo "== abstract"; echo hello-abstract | $S -t 2 - ABSTRACT-CONNECT:kleft-echo; echo "status $?"
echo "== dgram"; echo hello-dgram | $S -t 2 - UNIX-SENDTO:/tmp/u/dgram.sock,bind=/tmp/u/client.sock; echo "status $?"
echo "== adgram"; echo hello-adgram | $S -t 2 - ABSTRACT-SENDTO:kleft-dgram,bind=kleft-client; echo "status $?"
logger -t kleft hello-logger
wait_for "grep -q hello-logger /tmp/u/log"
echo "== log"; cat /tmp/u/log; echo
echo "== errors"; cat /tmp/u/*.log
echo "rc: done"
"""

DEBS = ("socat", "libssl3", "libwrap0", "libnsl2", "libtirpc3", "libgssapi-krb5-2", "libcom-err2",
        "libk5crypto3", "libkrb5-3", "libkrb5support0", "libkeyutils1")


def section(out, name):
    m = re.search(r"^== " + re.escape(name) + r"\n(.*?)(?=^== |^rc: )", out, re.M | re.S)
    assert m, name
    return m.group(1)


def test_socat_as_a_unix_socket_peer(qemu_factory):
    packages = debs(DEBS)
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(root, "etc"))
        for deb in packages:
            subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        shutil.rmtree(os.path.join(root, "usr", "share"), ignore_errors=True)
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(RC)
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        q = qemu_factory(image(), append="console=ttyAMA0", initrd=initrd, timeout=180)
        boot_to_init(q)
        q.expect_exact("rc: start")
        q.expect_exact("rc: done", timeout=120)
        out = re.sub(r"\n+", "\n", q.output().replace("\r", ""))
    assert "Oops" not in out and "BUG" not in out
    out = re.sub(r"^\[ *\d+\.\d+\] [^\n]*\n", "", out, flags=re.M)
    unix = section(out, "unix")
    assert unix.startswith("Num       RefCount Protocol Flags    Type St Inode Path\n"), unix
    rows = [line.split() for line in unix.splitlines()[1:]]
    by_path = {r[-1]: r for r in rows if len(r) == 8}
    # Listeners: flag 0x00010000, stream type 1, state 1 (unconnected).
    for name in ("/tmp/u/echo.sock", "@kleft-echo"):
        assert name in by_path, (name, unix)
        assert by_path[name][3] == "00010000" and by_path[name][4] == "0001" and by_path[name][5] == "01", unix
    # Bound datagram sockets: type 2, no listener flag.
    for name in ("/tmp/u/dgram.sock", "@kleft-dgram", "/dev/log"):
        assert name in by_path, (name, unix)
        assert by_path[name][3] == "00000000" and by_path[name][4] == "0002", unix
    assert section(out, "path") == "hello-path\nstatus 0\n", out
    assert section(out, "abstract") == "hello-abstract\nstatus 0\n", out
    assert section(out, "dgram") == "hello-dgram\nstatus 0\n", out
    assert section(out, "adgram") == "hello-adgram\nstatus 0\n", out
    assert re.search(r"kleft: hello-logger", section(out, "log")), out
    assert "E " not in section(out, "errors"), section(out, "errors")
