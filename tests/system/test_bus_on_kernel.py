"""The message bus on the running kernel: the ARM builds of qobid, the qobi
command and the small serving client run from an external archive, with the
shared libraries they need beside the image's C library. The daemon listens
on its default socket, the client registers an object, `qobi list` shows it,
a call goes through the daemon and back, and an event one command sends
reaches another listening; both stop cleanly on SIGTERM,
and the kernel runs on without the daemon."""
import os
import re
import shutil
import tempfile

from conftest import require
from qemu import artefact
from test_exec import NL, boot_to_init, cpio, image

RC = """#!/bin/sh
echo "rc: bus"
export LD_LIBRARY_PATH=/usr/lib/arm-linux-gnueabihf
mkdir -p /var/run/qobi /tmp/acl
wait_for() {
    i=0
    while ! eval "$1" && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
}
/sbin/qobid -A /tmp/acl &
QOBID=$!
wait_for "[ -S /var/run/qobi/qobi.sock ]"
echo "rc: socket $(ls /var/run/qobi)"
/bin/qobi_test_server /var/run/qobi/qobi.sock test.kavro &
SERVER=$!
wait_for "qobi list test.kavro >/dev/null 2>&1"
echo "rc: list [$(qobi list | tr '\\n' ' ')]"
echo "rc: call [$(qobi -S call test.kavro echo '{"name":"kavro","count":3}')] status $?"
# An event from one command reaches another listening: sent again until
# the listener, which registers on its own time, has one.
qobi -S listen test.ev >/tmp/events &
LISTEN=$!
event_seen() {
    qobi send test.ev '{"n":1}' && grep -q test.ev /tmp/events
}
wait_for event_seen
echo "rc: event [$(head -n 1 /tmp/events)]"
kill $LISTEN
qobi call test.kavro fail >/dev/null 2>&1
echo "rc: fail status $?"
qobi call test.none echo >/dev/null 2>&1
echo "rc: missing status $?"
cat /proc/net/unix
# The daemon binds a temporary name and renames it into place: the row
# keeps the name it was bound to.
echo "rc: listener $(awk '$4 == "00010000" { print $NF }' /proc/net/unix)"
kill $QOBID
wait $QOBID
echo "rc: qobid ended $?"
kill $SERVER
wait $SERVER
echo "rc: client ended $?"
qobi -t 1 list >/dev/null 2>&1
echo "rc: list without daemon status $?"
echo "rc: done"
"""

# The libraries the bus programs need beyond the image's C library: the
# cross toolchain's C++ runtime, with which they were linked, and Debian's
# armhf JSON library.
LIBS = [
    "/usr/arm-linux-gnueabihf/lib/libstdc++.so.6",
    "/usr/arm-linux-gnueabihf/lib/libgcc_s.so.1",
    "/usr/lib/arm-linux-gnueabihf/libjson-c.so.5",
]


def test_bus_on_kernel(qemu_factory):
    progs = {
        "sbin/qobid": require(artefact("userland", "qobi", "qobid")),
        "bin/qobi": require(artefact("userland", "qobi", "qobi")),
        "bin/qobi_test_server": require(artefact("userland", "qobi", "qobi_test_server")),
    }
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        libdir = os.path.join(root, "usr", "lib", "arm-linux-gnueabihf")
        for d in ("etc", "bin", "sbin"):
            os.makedirs(os.path.join(root, d))
        os.makedirs(libdir)
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(RC)
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        for dst, src in progs.items():
            shutil.copyfile(src, os.path.join(root, dst))
            os.chmod(os.path.join(root, dst), 0o755)
        for lib in LIBS:
            dst = os.path.join(libdir, os.path.basename(lib))
            shutil.copyfile(require(lib), dst)
            os.chmod(dst, 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        q = qemu_factory(image(), append="console=ttyAMA0", initrd=initrd, timeout=180)
        boot_to_init(q)
        q.expect_exact("rc: bus")

        def line(key):
            q.expect(r"rc: " + key + r" ([^\r\n]*)" + NL, timeout=60)
            return q.match.group(1)

        assert line("socket") == "qobi.sock"
        assert line("list") == "[test.kavro ]"
        assert line("call") == '[{"name": "kavro","count": 3}] status 0'
        assert line("event") == '[{ "test.ev": {"n": 1} }]'
        assert line("fail") == "status 8"
        assert line("missing") == "status 4"
        assert line("listener") == "/var/run/qobi/qobi.sock.new"
        assert line("qobid") == "ended 0"
        assert line("client") == "ended 0"
        assert line("list") == "without daemon status 255"
        q.expect_exact("rc: done")
        out = q.output()
        assert "Oops" not in out and not re.search(r"Kernel panic", out)
