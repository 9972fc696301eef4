"""Boots the image with an external archive whose /etc/rc runs a test: the
archive holds the script, the given files (host path -> archive path) and
the image's own programs; answers the QEMU session once /init runs."""
import os
import shutil
import tempfile

from test_exec import boot_to_init, cpio, image


def boot_with_rc(qemu_factory, rc, files=None, append="console=ttyAMA0", **qemu_args):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(root, "etc"))
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(rc)
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        for src, dst in (files or {}).items():
            target = os.path.join(root, dst.lstrip("/"))
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy(src, target)
            os.chmod(target, 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        q = qemu_factory(image(), append=append, initrd=initrd, **qemu_args)
        # QEMU has read the archive once the kernel runs /init.
        boot_to_init(q)
        return q
