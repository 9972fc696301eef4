"""ramfs from the shell: a mount without options shows none, one with
mode=700 shows ",mode=700" and gives its root that mode; the file system's
magic, its names in /proc/filesystems (and the first root's "rootfs"),
files without a size limit, and the usual file operations."""
from rc_archive import boot_with_rc
from test_exec import NL

RC = r"""#!/bin/sh
mkdir -p /mnt/a /mnt/b
mount -t ramfs ra /mnt/a && echo "rc: plain $(grep ' /mnt/a ' /proc/mounts)"
mount -t ramfs -o mode=700 rb /mnt/b && echo "rc: mode $(grep ' /mnt/b ' /proc/mounts)"
echo "rc: roots $(stat -c %a /mnt/a) $(stat -c %a /mnt/b)"
echo "rc: magic $(stat -f -c %t /mnt/a)"
echo "rc: types $(grep -E 'ramfs|rootfs' /proc/filesystems | tr '\t\n' ':,')"
dd if=/dev/zero of=/mnt/a/big bs=1024 count=20480 2>/dev/null
echo "rc: big $(stat -c %s /mnt/a/big) $(cat /mnt/a/big | wc -c)"
rm /mnt/a/big
cd /mnt/a && echo one > f && ln f h && ln -s f s && mkfifo p && mkdir -p d/e && mv f d/e/g &&
    truncate -s 3 d/e/g && echo "rc: ops $(cat h) $(stat -c %h h) $(readlink s) $(stat -c %F p) $(ls -a d/e | tr '\n' ' ')"
cd /
umount /mnt/a && umount /mnt/b && echo "rc: unmounted $(grep -c ' /mnt/[ab] ' /proc/mounts)"
echo "rc: done"
"""


def test_ramfs_mounts_options_and_files(qemu_factory):
    q = boot_with_rc(qemu_factory, RC, timeout=120)
    q.expect_exact("rc: plain ra /mnt/a ramfs rw,relatime 0 0")
    q.expect_exact("rc: mode rb /mnt/b ramfs rw,relatime,mode=700 0 0")
    q.expect_exact("rc: roots 755 700")
    q.expect_exact("rc: magic 858458f6")
    q.expect_exact("rc: types nodev:ramfs,nodev:rootfs,")
    q.expect_exact("rc: big 20971520 20971520")
    q.expect_exact("rc: ops one 2 f fifo . .. g ")
    q.expect_exact("rc: unmounted 0")
    q.expect_exact("rc: done")
    out = q.output()
    for bad in ("Oops", "BUG", "WARNING", "Unable to handle", "Internal error"):
        assert bad not in out, bad
