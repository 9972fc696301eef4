"""Boots the image with an external archive whose /etc/rc runs a test: the
archive holds the script, the given files (host path -> archive path) and
the image's own programs; answers the QEMU session once /init runs."""
import os
import shutil
import tempfile

from test_exec import NL, boot_to_init, cpio, image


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


def run_program(qemu_factory, prog, name, smp, timeout, summary_timeout, before=""):
    """Boots with /etc/rc running the test program prog as /bin/name (after
    the shell lines before) and waits for its "N passed, N failed" summary
    and exit status: answers (failed, status, console output)."""
    rc = '#!/bin/sh\necho "rc: %s"\n%s/bin/%s\necho "rc: exit $?"\necho "rc: done"\n' % (name, before, name)
    q = boot_with_rc(qemu_factory, rc, {prog: "/bin/" + name}, smp=smp, timeout=timeout)
    q.expect_exact("rc: " + name)
    q.expect(r"(\d+) passed, (\d+) failed" + NL, timeout=summary_timeout)
    failed = int(q.match.group(2))
    q.expect(r"rc: exit (\d+)" + NL, timeout=30)
    status = q.match.group(1)
    q.expect_exact("rc: done")
    return failed, status, q.output()
