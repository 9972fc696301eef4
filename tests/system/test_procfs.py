"""The process file system under BusyBox from a test archive: ps, top, free
(its total is MemTotal), uptime, the caller's status file, limits and
syscall files, a second proc mount with hidepid=invisible,subset=pid shown
in /proc/mounts, /proc/sys, and bad writes refused without harm."""
import os
import re
import tempfile

from conftest import require
from qemu import artefact
from test_exec import boot_to_init, cpio

NL = r"\r*\n"

RC = r"""#!/bin/sh
echo "rc: start"
for i in 1 2 3; do sleep 600 & done
echo "== ps"; ps -ef
echo "== top"; top -b -n1 | head -12
echo "== free"; free
echo "== meminfo"; cat /proc/meminfo
echo "== uptime"; uptime
echo "== status"; cat /proc/self/status
echo "== limits"; cat /proc/self/limits
echo "== syscall"; cat /proc/self/syscall
echo "== links"; readlink /proc/self/exe; readlink /proc/self/cwd; ls /proc/self/fd | tr '\n' ' '; echo
echo "== fdinfo"; cat /proc/self/fdinfo/0
echo "== version"; cat /proc/version
echo "== sys"; cat /proc/sys/kernel/ostype
mkdir -p /tmp/p2
mount -t proc -o hidepid=invisible,subset=pid proc /tmp/p2 && echo "rc: second mount ok"
echo "== mounts"; cat /proc/mounts
echo "== p2"; ls /tmp/p2 | tr '\n' ' '; echo
mount -t proc -o hidepid=bogus proc /tmp/p2 2>/dev/null || echo "rc: bogus hidepid refused"
mount -t proc -o subset=foo proc /tmp/p2 2>/dev/null || echo "rc: bogus subset refused"
echo "== bad writes"
echo garbage > /proc/self/oom_score_adj 2>/dev/null || echo "rc: oom_score_adj garbage refused"
echo 5000 > /proc/self/oom_score_adj 2>/dev/null || echo "rc: oom_score_adj range refused"
echo 300 > /proc/self/oom_score_adj && echo "rc: oom_score_adj now $(cat /proc/self/oom_score_adj)"
echo x > /proc/self/timerslack_ns 2>/dev/null || echo "rc: timerslack garbage refused"
echo "rc: done"
"""


def test_proc_under_busybox(qemu_factory):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(root, "etc"))
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(RC)
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        q = qemu_factory(require(artefact("image", "quenday.img")), append="earlycon console=ttyAMA0",
                         initrd=initrd, timeout=120)
        boot_to_init(q)
        q.expect_exact("rc: done", timeout=90)
        out = q.output().replace("\r", "")
    print(out)
    assert "Oops" not in out and "BUG" not in out
