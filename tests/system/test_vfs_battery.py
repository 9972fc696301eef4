"""The file system through BusyBox: an external -initrd of two GNU cpio
archives joined (hard links, device nodes, a FIFO, owners and times; the
second replacing a file of the first and adding to one of its
directories) boots to a battery of shell cases on a tmpfs /tmp: files,
300-entry directories, the 40/41 link chain, 4095/4096-byte paths,
another user's permissions, the sticky /tmp, redirections, pipes, FIFOs,
tmpfs size= and nr_inodes= with ENOSPC and the remount refusals, bind and
move mounts, scripts nested 5 and 6 deep, a core file and the static exec
checks (malformed ELF files among them). It prints "N passed, N failed";
the kernel reports no fault."""
import os
import re
import subprocess
import tempfile

import pytest

from busybox_battery import write_battery
from test_exec import NL, boot_to_init, cpio, guest_program, image

# 2001-02-03 04:05:06 UTC, the owned file's time in the second archive.
MTIME = 981173106
W = "/tmp/vfsw"

CASES = [
    # What the two archives made.
    ("archive owners, mode and time", "stat -c '%u:%g %a %Y' /data/owned", "1000:1000 640 %d" % MTIME),
    ("archive hard links", "stat -c '%h %i' /data/hard1 /data/hard2 | uniq | wc -l; stat -c %h /data/hard1; "
                           "cat /data/hard2", "1\n2\nshared"),
    ("archive symbolic link", "readlink /data/link; cat /data/link", "hard1\nshared"),
    ("archive nodes", "stat -c %F /data/fifo; stat -c '%F %t:%T' /data/null; echo x > /data/null; echo $?",
     "fifo\ncharacter special file 1:3\n0"),
    ("a later archive replaces a file", "cat /data/replaced", "second"),
    ("a later archive keeps a directory", "ls /data/dir", "first\nsecond"),
    # Files and directories.
    ("300-entry directory",
     "mkdir d; i=0; while [ $i -lt 300 ]; do echo $i > d/f$i; i=$((i + 1)); done; ls d | wc -l; "
     "ls -a d | wc -l; ls d | sort -u | wc -l; cat d/f0 d/f299; rm d/f1*; ls d | wc -l; ls d/f200 d/f299; "
     "rmdir d 2>&1 | sed 's/^.*: //'",
     "300\n302\n300\n0\n299\n189\nd/f200\nd/f299\nDirectory not empty"),
    ("40 links resolve, the 41st is a loop",
     "echo end > t; ln -s t l1; i=1; while [ $i -lt 41 ]; do ln -s l$i l$((i + 1)); i=$((i + 1)); done; "
     "cat l40; cat l41 2>&1 | sed 's/^.*: //'",
     "end\nToo many levels of symbolic links"),
    ("4095 and 4096-byte paths",
     "echo in > f; p=$(printf './%.0s' $(seq 2047))f; echo ${#p}; cat $p; "
     "cat ${p}f 2>&1 | sed 's/^.*: //'; n=$(printf '%0255d' 0); : > $n; ls | grep -c '^0*$'; "
     "( : > ${n}0 ) 2>&1 | sed 's/^.*: //'",
     "4095\nin\nFile name too long\n1\nFile name too long"),
    ("another user's permissions",
     "echo secret > s; chmod 600 s; echo open > o; chmod 644 o; mkdir p; chmod 700 p; "
     "su -s /bin/sh alice -c 'cat s; cat o; echo x >> o; ls p; id -u' 2>&1 | sed 's/^.*: //'; "
     "chown alice s; su -s /bin/sh alice -c 'cat s'",
     "Permission denied\nopen\nPermission denied\nPermission denied\n1000\nsecret"),
    ("sticky /tmp",
     "stat -c %a /tmp; su -s /bin/sh alice -c 'echo a > /tmp/af'; "
     "su -s /bin/sh bob -c 'rm -f /tmp/af; echo b > /tmp/af; mv /tmp/af /tmp/bf' 2>&1 | sed 's/^.*: //'; "
     "cat /tmp/af; su -s /bin/sh alice -c 'rm /tmp/af' && echo gone",
     "1777\nOperation not permitted\nPermission denied\nOperation not permitted\na\ngone"),
    # The shell's plumbing.
    ("redirections",
     "exec 3> f; echo one >&3; echo two >&3; exec 3>&-; cat f; { echo out; echo err >&2; } > g 2>&1; cat g; "
     "wc -l < g; echo x 2>/dev/null >&2 | cat; exec 4<> h; echo rw >&4; exec 4>&-; cat h; : > f; wc -c < f; "
     "cat missing 2>&1 >/dev/null | sed 's/^.*: //'",
     "one\ntwo\nout\nerr\n2\nrw\n0\nNo such file or directory"),
    ("pipes", "dd if=/dev/zero bs=4096 count=256 2>/dev/null | wc -c; seq 10000 | sort -rn | head -n 1; "
              "yes | head -c 100000 | wc -c; echo a | (read x; echo got $x) | tr a-z A-Z",
     "1048576\n10000\n100000\nGOT A"),
    ("FIFOs", "mkfifo p; (echo one > p) & read l < p; echo $l; wait; exec 5<> p; echo two >&5; read m <&5; "
              "echo $m; exec 5>&-; stat -c '%F %s' p",
     "one\ntwo\nfifo 0"),
    # tmpfs limits.
    ("tmpfs size= and ENOSPC",
     "mkdir m; mount -t tmpfs -o size=64k t m; dd if=/dev/zero of=m/f bs=4096 count=32 2>&1 | "
     "grep -o 'No space left on device' | head -n 1; stat -c %s m/f; df -k m | tail -n 1 | awk '{print $2}'; "
     "grep \" $W/m \" /proc/mounts | cut -d' ' -f3,4; umount m",
     "No space left on device\n65536\n64\ntmpfs rw,relatime,size=64k"),
    ("tmpfs nr_inodes= and ENOSPC",
     "mkdir m; mount -t tmpfs -o nr_inodes=4 t m; for i in 1 2 3 4; do touch m/f$i 2>&1 | sed 's/^.*: //'; done; "
     "ls m | wc -l; mkdir m/d 2>&1 | sed 's/^.*: //'; grep \" $W/m \" /proc/mounts | cut -d' ' -f4; umount m",
     "No space left on device\n3\nNo space left on device\nrw,relatime,nr_inodes=4"),
    ("tmpfs remount refusals",
     "mkdir m; mount -t tmpfs -o size=0,nr_inodes=0 t m; mount -o remount,size=1m m 2>&1 | sed 's/^.*: //'; "
     "mount -o remount,nr_inodes=10 m 2>&1 | sed 's/^.*: //'; umount m; "
     "mount -t tmpfs -o size=64k,nr_inodes=8 t m; dd if=/dev/zero of=m/f bs=4096 count=8 2>/dev/null; "
     "touch m/a m/b m/c; mount -o remount,size=16k m 2>&1 | sed 's/^.*: //'; "
     "mount -o remount,nr_inodes=2 m 2>&1 | sed 's/^.*: //'; mount -o remount,size=128k,nr_inodes=16 m && "
     "grep \" $W/m \" /proc/mounts | cut -d' ' -f4; umount m",
     "Invalid argument\nInvalid argument\nInvalid argument\nInvalid argument\nrw,relatime,size=128k,nr_inodes=16"),
    # Mounts.
    ("bind mount", "mkdir a b; echo in-a > a/f; mount --bind a b; cat b/f; echo via-b > b/g; cat a/g; "
                   "grep -c \" $W/b \" /proc/mounts; umount b; ls b | wc -l",
     "in-a\nvia-b\n1\n0"),
    ("move mount", "mkdir s t; mount -t tmpfs x s; echo moved > s/f; mount --move s t; cat t/f; "
                   "grep -c \" $W/s \" /proc/mounts; grep -c \" $W/t \" /proc/mounts; umount t",
     "moved\n0\n1"),
    # Exec.
    ("scripts nested 5 deep run, 6 deep do not",
     "printf '#!/bin/sh\\necho ran\\n' > s0; for i in 1 2 3 4 5; do printf '#!%s/s%d\\n' $W $((i - 1)) > s$i; done; "
     "chmod 755 s*; ./s4; ./s5 2>&1 | sed 's/^.*: //'",
     "ran\nToo many levels of symbolic links"),
    ("exec checks (malformed ELF files among them)", "/bin/exec_check > out; grep FAIL out; tail -n 1 out | "
                                                     "sed 's/^[0-9]* passed, //'", "0 failed"),
    # The tables' tunables and the file systems' sysfs directory.
    ("open-file and inode counts",
     "awk '{print NF, ($1 > 0), $2, ($3 >= 8192)}' /proc/sys/fs/file-nr; "
     "awk '{print NF, ($1 >= $2)}' /proc/sys/fs/inode-nr /proc/sys/fs/inode-state; "
     "awk '{print $3 $4 $5 $6 $7}' /proc/sys/fs/inode-state; "
     "fm=$(cat /proc/sys/fs/file-max); mt=$(awk '/MemTotal/ {print $2}' /proc/meminfo); "
     "echo $((fm * 10 <= mt && fm * 10 > mt * 9 / 10)); stat -c %a /proc/sys/fs/file-nr /proc/sys/fs/nr_open",
     "3 1 0 1\n2 1\n7 1\n00000\n1\n444\n644"),
    ("nr_open bounds",
     "cat /proc/sys/fs/nr_open; for v in 31 32 1073741792 1073741793 1048576; do "
     "echo $v > /proc/sys/fs/nr_open 2>/dev/null; cat /proc/sys/fs/nr_open; done",
     "1048576\n1048576\n32\n1073741792\n1073741792\n1048576"),
    ("nr_open bounds RLIMIT_NOFILE",
     "echo 2000 > /proc/sys/fs/nr_open; (ulimit -n 3000) 2>/dev/null || echo refused; (ulimit -n 1500 && ulimit -n); "
     "echo 1048576 > /proc/sys/fs/nr_open",
     "refused\n1500"),
    ("the descriptor table stops at nr_open",
     "echo 64 > /proc/sys/fs/nr_open; (exec 63>/dev/null && echo 63); (exec 64>/dev/null) 2>/dev/null || echo refused; "
     "echo 1048576 > /proc/sys/fs/nr_open; (exec 64>/dev/null && echo 64)",
     "63\nrefused\n64"),
    ("the file systems' sysfs directory", "stat -c %F /sys/fs", "directory"),
    ("access times: relatime, noatime, strictatime",
     "echo x > f; mkdir m; mount -t tmpfs -o noatime t m; echo x > m/f; sleep 1; cat f m/f > /dev/null; "
     "a=$(stat -c %X f); [ $a -gt $(stat -c %Y f) ] && echo read; sleep 1; cat f > /dev/null; "
     "[ $(stat -c %X f) = $a ] && echo kept; [ $(stat -c %X m/f) = $(stat -c %Y m/f) ] && echo noatime; "
     "mount -o remount,strictatime m; grep \" $W/m \" /proc/mounts | cut -d' ' -f4; cat m/f > /dev/null; "
     "[ $(stat -c %X m/f) -gt $(stat -c %Y m/f) ] && echo strict; umount m",
     "read\nkept\nnoatime\nrw\nstrict"),
    ("core file",
     "ulimit -c unlimited; echo $W/core.%e > /proc/sys/kernel/core_pattern; sh -c 'sh -c \"kill -SEGV \\$\\$\"; :' 2>/dev/null; "
     "echo core > /proc/sys/kernel/core_pattern; ls; head -c 4 core.sh | od -A n -c | tr -s ' '",
     "core.sh\n 177 E L F"),
]


def second_tree(root):
    """The second archive: files with owners, modes and times of their own,
    hard links, a symbolic link, a FIFO and a device node, a file the first
    archive also has and a directory it has too; the users alice and bob."""
    data = os.path.join(root, "data")
    os.makedirs(os.path.join(data, "dir"))
    os.makedirs(os.path.join(root, "etc"))
    with open(os.path.join(data, "owned"), "w") as f:
        f.write("mine\n")
    os.chown(os.path.join(data, "owned"), 1000, 1000)
    os.chmod(os.path.join(data, "owned"), 0o640)
    os.utime(os.path.join(data, "owned"), (MTIME, MTIME))
    with open(os.path.join(data, "hard1"), "w") as f:
        f.write("shared\n")
    os.link(os.path.join(data, "hard1"), os.path.join(data, "hard2"))
    os.symlink("hard1", os.path.join(data, "link"))
    os.mkfifo(os.path.join(data, "fifo"))
    os.mknod(os.path.join(data, "null"), 0o20666, os.makedev(1, 3))
    with open(os.path.join(data, "replaced"), "w") as f:
        f.write("second\n")
    with open(os.path.join(data, "dir", "second"), "w") as f:
        f.write("2\n")
    with open(os.path.join(root, "etc", "passwd"), "w") as f:
        f.write("root:x:0:0:root:/:/bin/sh\nalice:x:1000:1000::/tmp:/bin/sh\nbob:x:1001:1001::/tmp:/bin/sh\n")
    with open(os.path.join(root, "etc", "group"), "w") as f:
        f.write("root:x:0:\nalice:x:1000:\nbob:x:1001:\n")


def gnu_cpio(root):
    """A newc archive of the tree as it is on disk (owners kept)."""
    names = subprocess.run("find . -mindepth 1 | sed 's|^\\./||'", shell=True, cwd=root, check=True,
                           capture_output=True).stdout
    return subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], input=names, cwd=root, check=True,
                          capture_output=True).stdout


RC = """#!/bin/sh
mkdir -p /tmp
mount -t tmpfs tmpfs /tmp
/etc/vfs/run
echo "rc: done"
"""


def test_vfs_battery(qemu_factory):
    if os.geteuid() != 0:
        pytest.skip("the second archive's owners and device node need root on the host")
    exec_check = guest_program("exec_check")
    with tempfile.TemporaryDirectory() as tmp:
        first, second = os.path.join(tmp, "first"), os.path.join(tmp, "second")
        os.makedirs(os.path.join(first, "etc"))
        os.makedirs(os.path.join(first, "bin"))
        os.makedirs(os.path.join(first, "data", "dir"))
        with open(os.path.join(first, "etc", "rc"), "w") as f:
            f.write(RC)
        os.chmod(os.path.join(first, "etc", "rc"), 0o755)
        with open(exec_check, "rb") as src, open(os.path.join(first, "bin", "exec_check"), "wb") as dst:
            dst.write(src.read())
        os.chmod(os.path.join(first, "bin", "exec_check"), 0o755)
        with open(os.path.join(first, "data", "replaced"), "w") as f:
            f.write("first\n")
        with open(os.path.join(first, "data", "dir", "first"), "w") as f:
            f.write("1\n")
        staging = os.path.join(first, "etc", "vfs")
        write_battery(staging, os.path.join(staging, "run"), W, CASES)
        with open(os.path.join(staging, "run")) as f:
            runner = f.read().replace(staging, "/etc/vfs")
        with open(os.path.join(staging, "run"), "w") as f:
            f.write(runner)
        second_tree(second)
        one = cpio(first)
        data = one + b"\0" * (-len(one) % 512) + gnu_cpio(second)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(data)
        # The name caches' sizes from the command line.
        q = qemu_factory(image(), append="console=ttyAMA0 dhash_entries=2048 mphash_entries=64", initrd=initrd,
                         smp=2, timeout=300)
        boot_to_init(q)
        q.expect(r"bb: (\d+) passed, (\d+) failed" + NL, timeout=240)
        failed = int(q.match.group(2))
        out = q.output()
        assert failed == 0, "\n".join(re.findall(r"bb: FAIL [^\r\n]*", out))
        q.expect_exact("rc: done")
        out = q.output()
        for table in ("Dentry cache hash table entries: 2048 (order: 1, 8192 bytes, linear)",
                      "Mountpoint-cache hash table entries: 64 (order: 0, 256 bytes, linear)",
                      "Inode-cache hash table entries: ", "Mount-cache hash table entries: "):
            assert table in out, table
        # The remount refusals name their reason in the kernel log.
        for text in ("Cannot retroactively limit size", "Cannot retroactively limit inodes",
                     "Too small a size for current use", "Too few inodes for current use"):
            assert "tmpfs: " + text in out, text
        for bad in ("Oops", "BUG", "WARNING", "Unable to handle", "Internal error"):
            assert bad not in out, bad
