"""The memory balloon over QEMU's memory-mapped virtio slot: asked through
QEMU's monitor to leave the guest 200 MiB of its 256, the driver takes the
pages (the guest's free memory drops by them) and reports them to the
device, and gives them back when asked for the whole memory again."""
import os
import re
import socket
import tempfile
import time

from test_exec import NL, boot_to_init, cpio, image

RC = r"""#!/bin/sh
echo "rc: balloon $(basename $(readlink /sys/bus/virtio/devices/virtio0/driver))"
free_kb() { sed -n 's/^MemFree: *\([0-9]*\) kB/\1/p' /proc/meminfo; }
echo "rc: free before $(free_kb)"
echo "rc: waiting"
read line
echo "rc: free inflated $(free_kb)"
read line
echo "rc: free deflated $(free_kb)"
echo "rc: done"
poweroff -f
"""


class Monitor:
    """QEMU's human monitor on a Unix socket."""

    def __init__(self, path):
        deadline = time.time() + 30
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.1)
        self.sock.settimeout(10)
        self.read_prompt()

    def read_prompt(self):
        data = b""
        while not data.endswith(b"(qemu) "):
            chunk = self.sock.recv(4096)
            if not chunk:
                break
            data += chunk
        return data.decode(errors="replace")

    def command(self, text):
        self.sock.sendall(text.encode() + b"\n")
        return self.read_prompt()

    def actual_mib(self):
        out = self.command("info balloon")
        m = re.search(r"actual=(\d+)", out)
        return int(m.group(1)) if m else None

    def wait_actual(self, mib, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.actual_mib() == mib:
                return True
            time.sleep(0.2)
        return False


def test_balloon_inflates_and_deflates(qemu_factory):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(root, "etc"))
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(RC)
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        mon = os.path.join(tmp, "mon.sock")
        q = qemu_factory(image(), append="console=ttyAMA0", initrd=initrd, timeout=120,
                         extra=["-device", "virtio-balloon-device",
                                "-chardev", f"socket,id=mon0,path={mon},server=on,wait=off",
                                "-mon", "chardev=mon0,mode=readline"])
        boot_to_init(q)
        q.expect(r"rc: balloon (\S+)" + NL)
        assert q.match.group(1) == "virtio_balloon"
        q.expect(r"rc: free before (\d+)" + NL)
        before = int(q.match.group(1))
        q.expect_exact("rc: waiting")
        m = Monitor(mon)
        assert m.actual_mib() == 256
        m.command("balloon 200")
        assert m.wait_actual(200), "the balloon never reached 200 MiB"
        q.sendline("")
        q.expect(r"rc: free inflated (\d+)" + NL)
        inflated = int(q.match.group(1))
        # 56 MiB went into the balloon.
        assert before - inflated >= 56 * 1024 - 2048, (before, inflated)
        m.command("balloon 256")
        assert m.wait_actual(256), "the balloon never gave the memory back"
        q.sendline("")
        q.expect(r"rc: free deflated (\d+)" + NL)
        deflated = int(q.match.group(1))
        # The pages are back (less whatever the guest took meanwhile).
        assert deflated - inflated >= 56 * 1024 - 4096, (inflated, deflated)
        q.expect_exact("rc: done")
        assert "Oops" not in q.output()
