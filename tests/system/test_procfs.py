"""The process file system under BusyBox from a test archive: ps, top, free
(its total is MemTotal), uptime, the caller's status, limits and syscall
files, a second proc mount with hidepid=invisible,subset=pid shown in
/proc/mounts, /proc/sys, and bad writes refused without harm; then Debian's
procps ps and free, which parse the files more strictly."""
import os
import re
import shutil
import subprocess
import tempfile

from conftest import require
from qemu import artefact
from test_exec import boot_to_init, cpio

RC = r"""#!/bin/sh
echo "rc: start"
mkfifo /tmp/fifo
for i in 1 2 3; do cat /tmp/fifo > /dev/null & done
i=0; while [ "$(pidof cat | wc -w)" -lt 3 ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
echo "== ps"; ps -ef
echo "== top"; top -b -n1 | head -12
echo "== free"; free
echo "== meminfo"; cat /proc/meminfo
echo "== uptime"; uptime; cat /proc/uptime
echo "== status"; cat /proc/self/status
echo "== limits"; cat /proc/self/limits
echo "== syscall"; cat /proc/self/syscall
echo "== links"; readlink /proc/self/exe; readlink /proc/self/cwd; readlink /proc/self
echo "== fd"; ls /proc/self/fd | tr '\n' ' '; echo
echo "== fdlinks"; echo | ls -l /proc/self/fd/0 /proc/self/fd/2 2>&1 | cat; syslogd -n -O /tmp/msgs & i=0; while ! ls -l /proc/$!/fd 2>/dev/null | grep -q 'socket:' && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; ls -l /proc/$!/fd | grep -o 'socket:.*' | head -1; kill $!
echo "== fdinfo"; cat /proc/self/fdinfo/0
echo "== task"; ls /proc/1/task | tr '\n' ' '; echo; cat /proc/1/task/1/comm
echo "== version"; cat /proc/version
echo "== sys"; cat /proc/sys/kernel/ostype; ls /proc/sys | tr '\n' ' '; echo
echo procfs-test > /proc/sys/kernel/hostname; cat /proc/sys/kernel/hostname
echo garbage > /proc/sys/kernel/panic 2>/dev/null || echo "sysctl garbage refused"
echo "== table"; cd /proc/$$ && stat -c '%n %a' $(find . -mindepth 1 -maxdepth 1 | sed 's|^\./||'); cd /
echo "== thread table"; cd /proc/$$/task/$$ && stat -c '%n %a' $(find . -mindepth 1 -maxdepth 1 | sed 's|^\./||'); cd /
echo "== tty"; ls /proc/tty | tr '\n' ' '; echo; cat /proc/tty/ldiscs; cat /proc/tty/drivers
echo "== root"; ls -d /proc/fs/nfsd /proc/self /proc/thread-self /proc/mounts /proc/net
echo "== user limits"; cat /proc/sys/user/max_inotify_instances /proc/sys/user/max_fanotify_groups
echo 4242 > /proc/sys/user/max_inotify_watches; cat /proc/sys/fs/inotify/max_user_watches
echo 4343 > /proc/sys/fs/fanotify/max_user_marks; cat /proc/sys/user/max_fanotify_marks
echo "== loadavg"; cat /proc/loadavg
echo "== stat"; head -2 /proc/stat; grep -E "^(btime|softirq) " /proc/stat; grep -c ":" /proc/softirqs
echo "== net"; ls -d /proc/net /proc/self/net
echo "== consoles"; cat /proc/consoles
mkdir -p /tmp/p2
mount -t proc -o hidepid=invisible,subset=pid proc /tmp/p2 && echo "rc: second mount ok"
echo "== mounts"; cat /proc/mounts
echo "== p2"; ls /tmp/p2 | tr '\n' ' '; echo
mount -t proc -o hidepid=bogus proc /tmp/p2 2>/dev/null || echo "rc: bogus hidepid refused"
mount -t proc -o subset=foo proc /tmp/p2 2>/dev/null || echo "rc: bogus subset refused"
echo "== files"
head -1 /proc/self/maps
head -1 /proc/self/mountinfo
cat /proc/self/statm
cat /proc/self/stat
tr '\0' '|' < /proc/$$/cmdline; echo
M=$(ls /proc/$$/map_files | head -1); echo "$M"; readlink /proc/$$/map_files/$M
mkdir -p /tmp/p3 /tmp/p4
mount -t proc -o hidepid=noaccess proc /tmp/p3
mount -t proc -o hidepid=invisible,gid=65534 proc /tmp/p4
echo "== nobody"
su -s /bin/sh -c 'ls /tmp/p2 | tr "\n" " "; echo' nobody
su -s /bin/sh -c 'cat /proc/1/environ >/dev/null 2>&1 || echo "nobody: environ of init refused"' nobody
su -s /bin/sh -c 'ls /tmp/p3 | grep -qx 1 && echo "nobody: noaccess lists init"' nobody
su -s /bin/sh -c 'cat /tmp/p3/1/stat >/dev/null 2>&1 || echo "nobody: noaccess refuses init"' nobody
su -s /bin/sh -c 'cat /tmp/p4/1/stat >/dev/null && echo "nobody: the gid sees init"' nobody
su -s /bin/sh -c 'echo -500 > /proc/self/oom_score_adj 2>/dev/null || echo "nobody: lowering refused"' nobody
su -s /bin/sh -c 'echo 500 > /proc/self/oom_score_adj && echo "nobody: raised to $(cat /proc/self/oom_score_adj)"' nobody
su -s /bin/sh -c 'echo 1 > /proc/1/timerslack_ns 2>/dev/null || echo "nobody: slack of init refused"' nobody
su -s /bin/sh -c 'echo 12345 > /proc/self/timerslack_ns && echo "nobody: own slack $(cat /proc/self/timerslack_ns)"' nobody
echo "== bad writes"
echo garbage > /proc/self/oom_score_adj 2>/dev/null || echo "rc: oom_score_adj garbage refused"
echo 5000 > /proc/self/oom_score_adj 2>/dev/null || echo "rc: oom_score_adj range refused"
echo 300 > /proc/self/oom_score_adj && echo "rc: oom_score_adj now $(cat /proc/self/oom_score_adj)"
echo x > /proc/self/timerslack_ns 2>/dev/null || echo "rc: timerslack garbage refused"
printf '%3000s\n' x > /proc/$$/comm; echo "rc: comm after a long write: $(cat /proc/$$/comm | wc -c)"
echo end > /tmp/fifo
echo "rc: done"
"""


def section(out, name):
    m = re.search(r"== " + re.escape(name) + r"\n(.*?)(?=\n== |\nrc: )", out, re.S)
    assert m, name
    return m.group(1)


def test_proc_under_busybox(qemu_factory):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(root, "etc"))
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(RC)
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        with open(os.path.join(root, "etc", "passwd"), "w") as f:
            f.write("root:x:0:0:root:/:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/sh\n")
        with open(os.path.join(root, "etc", "group"), "w") as f:
            f.write("root:x:0:\nnogroup:x:65534:\n")
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        q = qemu_factory(require(artefact("image", "quenday.img")), append="console=ttyAMA0",
                         initrd=initrd, timeout=120)
        boot_to_init(q)
        q.expect_exact("rc: done", timeout=90)
        out = re.sub(r"\n+", "\n", q.output().replace("\r", ""))
    assert "Oops" not in out and "BUG" not in out

    ps = section(out, "ps")
    assert ps.splitlines()[0].split() == ["PID", "USER", "COMMAND"]
    assert len(re.findall(r"cat /tmp/fifo", ps)) == 3, ps
    assert re.search(r"^\s+1 \S+\s+.*init", ps, re.M), ps
    assert "[kthreadd]" in ps

    top = section(out, "top")
    assert re.search(r"^Load average: \d+\.\d\d \d+\.\d\d \d+\.\d\d \d+/\d+ \d+$", top, re.M), top
    assert re.search(r"^\s+1\s+0\s+\S+\s+S\s+\d+", top, re.M), top

    meminfo = section(out, "meminfo").splitlines()
    assert len(meminfo) == 36
    total = int(re.match(r"MemTotal: +(\d+) kB$", meminfo[0]).group(1))
    free = section(out, "free").splitlines()
    mem = free[1].split()
    assert mem[0] == "Mem:" and int(mem[1]) == total, free
    assert 0 < int(mem[2]) < total, free  # used

    up = section(out, "uptime")
    assert re.search(r"up .*load average: \d+\.\d\d, \d+\.\d\d, \d+\.\d\d", up), up
    assert re.search(r"^\d+\.\d\d \d+\.\d\d$", up, re.M), up

    status = section(out, "status").splitlines()
    assert status[0] == "Name:\tcat"
    assert status[1] == "Umask:\t0022"
    assert status[2] == "State:\tR (running)"
    assert status[-1].startswith("nonvoluntary_ctxt_switches:\t")
    rss = {k: int(v.split()[0]) for k, v in (line.split(":\t") for line in status) if k.startswith(("VmRSS", "RssAnon", "RssFile"))}
    assert rss["VmRSS"] > 0 and rss["VmRSS"] == rss["RssAnon"] + rss["RssFile"], rss

    limits = section(out, "limits").splitlines()
    assert limits[0] == "Limit                     Soft Limit           Hard Limit           Units     "
    assert len(limits) == 17
    assert "Max open files            1024                 4096                 files     " in limits

    assert re.fullmatch(r"\d+ (0x[0-9a-f]+ ){7}0x[0-9a-f]+", section(out, "syscall").strip())
    links = section(out, "links").split()
    assert links[0] == "/bin/busybox" and links[1] == "/" and re.fullmatch(r"\d+", links[2]), links
    assert section(out, "fd").split()[:3] == ["0", "1", "2"]
    # Each open direction gives the link its bits; pipes and sockets name
    # themselves with their inode.
    fdlinks = section(out, "fdlinks").splitlines()
    assert re.match(r"lr-x------ .* 64 .* /proc/self/fd/0 -> pipe:\[\d+\]$", fdlinks[0]), fdlinks
    assert re.match(r"l-wx------ .* 64 .* /proc/self/fd/2 -> pipe:\[\d+\]$", fdlinks[1]), fdlinks
    assert re.fullmatch(r"socket:\[\d+\]", fdlinks[2]), fdlinks
    assert re.search(r"pos:\t\d+\nflags:\t0\d+\nmnt_id:\t\d+\nino:\t\d+", section(out, "fdinfo"))
    assert section(out, "task").split() == ["1", "init"]
    assert re.fullmatch(r"Kavro version \S+ \(.*\) \(.*\) #\d+ .*", section(out, "version").strip())
    sysctl = section(out, "sys").splitlines()
    assert sysctl[0] == "Kavro" and {"kernel", "vm", "fs", "debug"} <= set(sysctl[1].split()), sysctl
    assert sysctl[2:] == ["procfs-test", "sysctl garbage refused"], sysctl
    # The process directory's entries in their order with their modes; the
    # thread directory has the subset.
    table = [line.split() for line in section(out, "table").splitlines()]
    want = [("task", "555"), ("fd", "500"), ("map_files", "500"), ("fdinfo", "555"), ("ns", "511"),
            ("net", "555"), ("environ", "400"), ("auxv", "400"), ("status", "444"), ("personality", "400"),
            ("limits", "444"), ("comm", "644"), ("syscall", "400"), ("cmdline", "444"), ("stat", "444"),
            ("statm", "444"), ("maps", "444"), ("mem", "600"), ("cwd", "777"), ("root", "777"), ("exe", "777"),
            ("mounts", "444"), ("mountinfo", "444"), ("mountstats", "400"), ("cgroup", "444"),
            ("oom_score", "444"), ("oom_adj", "644"), ("oom_score_adj", "644"), ("coredump_filter", "644"),
            ("uid_map", "644"), ("gid_map", "644"), ("projid_map", "644"), ("setgroups", "644"),
            ("timerslack_ns", "666")]
    assert [tuple(t) for t in table] == want, table
    thread = [tuple(line.split()) for line in section(out, "thread table").splitlines()]
    only_process = {"task", "map_files", "mountstats", "coredump_filter", "timerslack_ns"}
    assert thread == [w for w in want if w[0] not in only_process], thread
    tty = section(out, "tty").splitlines()
    assert tty[0].split() == ["driver", "drivers", "ldisc", "ldiscs"], tty
    assert tty[1:3] == ["n_tty       0", "n_null     27"], tty
    assert tty[3:6] == ["/dev/tty             /dev/tty        5       0 system:/dev/tty",
                        "/dev/console         /dev/console    5       1 system:console",
                        "/dev/ptmx            /dev/ptmx       5       2 system"], tty
    assert any(re.fullmatch(r"ttyAMA +/dev/ttyAMA +204 64-\d+ serial", line) for line in tty), tty
    assert any(re.fullmatch(r"pty_slave +/dev/pts +136 \d+-\d+ pty:slave", line) for line in tty), tty
    assert sorted(section(out, "root").split()) == ["/proc/fs/nfsd", "/proc/mounts", "/proc/net", "/proc/self",
                                                    "/proc/thread-self"]
    # The user name space's names for the per-user limits are the same limits.
    assert section(out, "user limits").split() == ["128", "128", "4242", "4343"]
    assert re.fullmatch(r"\d+\.\d\d \d+\.\d\d \d+\.\d\d \d+/\d+ \d+", section(out, "loadavg").strip())
    stat = section(out, "stat")
    assert re.match(r"cpu  \d+ \d+ \d+ \d+", stat) and re.search(r"^btime \d+$", stat, re.M), stat
    assert re.search(r"^softirq \d+( \d+){10}$", stat, re.M), stat
    assert stat.splitlines()[-1] == "10", stat  # one row per softirq vector
    assert "/proc/net" in section(out, "net") and "/proc/self/net" in section(out, "net")
    consoles = section(out, "consoles").splitlines()
    assert consoles and all(re.fullmatch(r"\S+\d+ +[-R][-W][-U] \([ECBpa ]{5}\)( +\d+:\d+)?", c) for c in consoles), consoles

    assert "rc: second mount ok" in out
    mounts = section(out, "mounts")
    assert re.search(r"^proc /tmp/p2 proc rw\S*,hidepid=invisible,subset=pid 0 0$", mounts, re.M), mounts
    assert re.search(r"^proc /proc proc rw\S* 0 0$", mounts, re.M), mounts
    p2 = section(out, "p2").split()
    assert "self" in p2 and "thread-self" in p2 and "1" in p2
    assert "meminfo" not in p2 and "sys" not in p2, p2

    files = section(out, "files").splitlines()
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{8} r-xp 00000000 \d\d:\d\d \d+ +/bin/busybox", files[0]), files
    assert re.fullmatch(r"\d+ \d+ \d+:\d+ / / rw\S* - rootfs rootfs rw", files[1]), files
    assert re.fullmatch(r"(\d+ ){6}\d+", files[2]), files
    stat_fields = files[3].rsplit(")", 1)[1].split()
    assert files[3].split()[1] == "(cat)" and len(stat_fields) == 50, files
    assert files[4] == "/bin/sh|/etc/rc|", files
    assert re.fullmatch(r"[0-9a-f]+-[0-9a-f]+", files[5]) and files[6] == "/bin/busybox", files

    nobody = section(out, "nobody").splitlines()
    seen = nobody[0].split()
    assert "self" in seen and "1" not in seen, nobody
    for line in ("nobody: environ of init refused", "nobody: noaccess lists init", "nobody: noaccess refuses init",
                 "nobody: the gid sees init", "nobody: lowering refused", "nobody: raised to 500",
                 "nobody: slack of init refused", "nobody: own slack 12345"):
        assert line in nobody, (line, nobody)

    assert "proc: unknown value of hidepid - bogus" in out
    assert "rc: bogus hidepid refused" in out
    assert "proc: unsupported subset option - foo" in out
    assert "rc: bogus subset refused" in out
    for line in ("rc: oom_score_adj garbage refused", "rc: oom_score_adj range refused",
                 "rc: oom_score_adj now 300", "rc: timerslack garbage refused",
                 "rc: comm after a long write: 16"):
        assert line in out, line


PROCPS_RC = r"""#!/bin/sh
mkfifo /tmp/fifo
for i in 1 2 3; do cat /tmp/fifo > /dev/null & done
i=0; while [ "$(pidof cat | wc -w)" -lt 3 ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done
export TERM=dumb
echo "== ps"; /bin/ps -ef 2>&1
echo "== psl"; /bin/ps -o pid,ppid,stat,rss,vsz,nlwp,comm -p 1 2>&1
echo "== free"; /usr/bin/free 2>&1
echo "== meminfo"; head -1 /proc/meminfo
echo end > /tmp/fifo
echo "rc: done"
"""

PROCPS_DEBS = ("procps", "libproc2-0", "libncursesw6", "libtinfo6", "libsystemd0", "libcap2", "libgcrypt20",
               "libgpg-error0", "liblz4-1", "liblzma5", "libzstd1")


def procps_debs():
    """The armhf packages that `make deps` fetches (scripts/image-packages.list)."""
    debs = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "build",
                        "debs")
    found = []
    for name in PROCPS_DEBS:
        match = sorted(f for f in os.listdir(debs) if f.startswith(name + "_") and f.endswith("_armhf.deb")) \
            if os.path.isdir(debs) else []
        found.append(require(os.path.join(debs, match[0]) if match else os.path.join(debs, name + "_armhf.deb")))
    return found


def test_procps_tools(qemu_factory):
    debs = procps_debs()
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(root, "etc"))
        for deb in debs:
            subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        for doc in ("usr/share", "etc/sysctl.d", "etc/sysctl.conf", "etc/init.d", "usr/sbin"):
            shutil.rmtree(os.path.join(root, doc), ignore_errors=True)
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(PROCPS_RC)
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        with open(os.path.join(root, "etc", "passwd"), "w") as f:
            f.write("root:x:0:0:root:/:/bin/sh\n")
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        q = qemu_factory(require(artefact("image", "quenday.img")), append="console=ttyAMA0",
                         initrd=initrd, timeout=120)
        boot_to_init(q)
        q.expect_exact("rc: done", timeout=90)
        out = re.sub(r"\n+", "\n", q.output().replace("\r", ""))
    assert "Oops" not in out and "BUG" not in out

    ps = section(out, "ps").splitlines()
    assert ps[0].split() == ["UID", "PID", "PPID", "C", "STIME", "TTY", "TIME", "CMD"], ps
    assert any(re.fullmatch(r"root +1 +0 .* /bin/sh /init", p) for p in ps), ps
    assert sum("cat /tmp/fifo" in p for p in ps) == 3, ps
    assert any(p.endswith("[kthreadd]") for p in ps), ps
    psl = section(out, "psl").splitlines()
    assert psl[0].split() == ["PID", "PPID", "STAT", "RSS", "VSZ", "NLWP", "COMMAND"], psl
    f = psl[1].split()
    assert f[0] == "1" and f[1] == "0" and f[2].startswith("S") and int(f[3]) > 0 and int(f[4]) > 0 and f[5] == "1", psl

    total = int(re.match(r"MemTotal: +(\d+) kB", section(out, "meminfo")).group(1))
    free = section(out, "free").splitlines()
    assert free[0].split()[:3] == ["total", "used", "free"], free
    mem = free[1].split()
    assert mem[0] == "Mem:" and int(mem[1]) == total, free
