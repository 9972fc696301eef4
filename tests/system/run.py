#!/usr/bin/env python3
"""`make run`: boots an image in QEMU with the serial console on this
terminal (leave with Ctrl-A X). The network is QEMU's restricted user
network: the guest reaches nothing outside, and only the web (8080) and SSH
(2222) ports are forwarded, to 127.0.0.1."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemu import add_initrd_props  # noqa: E402

def main():
    if len(sys.argv) < 2:
        print("usage: run.py IMAGE [qemu args...]", file=sys.stderr)
        return 2
    image = sys.argv[1]
    if not os.path.exists(image):
        print(f"run.py: {image}: no such file (build first)", file=sys.stderr)
        return 1
    args = ["qemu-system-arm", "-M", "virt", "-cpu", "cortex-a15", "-smp", "2",
            "-m", "512M", "-nographic", "-no-reboot", "-kernel", image,
            "-netdev", "user,id=net0,restrict=on,"
                       "hostfwd=tcp:127.0.0.1:8080-:80,hostfwd=tcp:127.0.0.1:2222-:22",
            "-device", "virtio-net-device,netdev=net0"] + sys.argv[2:]
    # The serial console, from the first line on, unless told otherwise.
    if "-append" not in sys.argv[2:]:
        args += ["-append", "console=ttyAMA0"]
    # An -initrd is named in the tree with the kernel's own properties.
    if "-initrd" in args:
        args = add_initrd_props(args, tempfile.mkdtemp(prefix="quenday-run-"))
    print("Booting " + image + " (Ctrl-A X leaves QEMU)", flush=True)
    os.execvp(args[0], args)

if __name__ == "__main__":
    sys.exit(main())
