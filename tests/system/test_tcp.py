"""TCP on the image over QEMU's user network, with Debian's socat from a
test archive: an echo on lo answers, the listener shows in /proc/net/tcp,
a closed port is refused, and the host's connection through the forwarded
port carries a megabyte each way unchanged."""
import hashlib
import os
import re
import shutil
import socket
import subprocess
import tempfile

from conftest import require
from qemu import artefact
from test_exec import boot_to_init, cpio
from test_ipv4_proto import debs, section

RC = r"""#!/bin/sh
echo "rc: start"
/bin/ip link set lo up
/bin/ip addr add 127.0.0.1/8 dev lo 2>/dev/null
/bin/ip link set eth0 up
/bin/ip addr add 10.0.2.15/24 dev eth0
/bin/ip route add default via 10.0.2.2 2>/dev/null
/usr/bin/socat TCP4-LISTEN:7000,reuseaddr,fork PIPE 2> /tmp/lo.log &
/usr/bin/socat TCP4-LISTEN:80,reuseaddr,fork PIPE 2> /tmp/fwd.log &
sleep 1
echo "== tcp"; cat /proc/net/tcp
echo "== echo"; echo hello-tcp | /usr/bin/socat -T 5 - TCP4:127.0.0.1:7000 2>&1; echo "status $?"
echo "== refused"; echo x | /usr/bin/socat -T 3 - TCP4:127.0.0.1:7001 2>&1; echo "status $?"
echo "rc: tcp-ready"
read line
echo "rc: done"
"""


def free_tcp_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_tcp_echo_and_forwarded_transfer(qemu_factory):
    packages = debs()
    port = free_tcp_port()
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(root, "etc"))
        for deb in packages:
            subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        for extra in ("usr/share", "etc/iproute2", "usr/lib/arm-linux-gnueabihf/tc", "etc/init.d"):
            shutil.rmtree(os.path.join(root, extra), ignore_errors=True)
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(RC)
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        q = qemu_factory(require(artefact("image", "quenday.img")), append="console=ttyAMA0", initrd=initrd,
                         timeout=240,
                         netdev=["-netdev", "user,id=n0,restrict=on,hostfwd=tcp:127.0.0.1:%d-:80" % port],
                         extra=["-device", "virtio-net-device,netdev=n0"])
        boot_to_init(q)
        q.expect_exact("rc: start")
        q.expect_exact("rc: tcp-ready", timeout=150)
        data = os.urandom(1 << 20)
        got = bytearray()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=60) as s:
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    got += chunk
        except OSError as e:
            raise AssertionError("transfer through the forwarded port: %r after %d bytes\n%s"
                                 % (e, len(got), q.output())) from e
        q.sendline("")
        q.expect_exact("rc: done", timeout=60)
        out = re.sub(r"\n+", "\n", q.output().replace("\r", ""))
    assert "Oops" not in out and "BUG" not in out and "cut here" not in out, out
    tcp = section(out, "tcp")
    assert tcp.startswith("  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt"), tcp
    assert re.search(r"^ +\d+: 00000000:1B58 00000000:0000 0A ", tcp, re.M), tcp
    echo = section(out, "echo")
    assert "hello-tcp" in echo and "status 0" in echo, echo
    refused = section(out, "refused")
    assert "Connection refused" in refused, refused
    assert hashlib.sha256(got).hexdigest() == hashlib.sha256(data).hexdigest(), (len(got), len(data), out)
