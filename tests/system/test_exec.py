"""The first program and what it runs: the built-in archive's /init (BusyBox's
shell), BusyBox commands, a pipe, nested scripts, and the static exec checks
(auxiliary vector, NULL argv, argument limits, script chains, malformed ELF
files, pipes) from an external archive. A kernel that cannot run a user
program yet (no address spaces, no user processes) stops at the start-up's
no-init panic: the tests skip, naming where the boot stopped."""
import os
import re
import shutil
import subprocess
import tempfile

import pytest

from conftest import require
from qemu import artefact

NL = r"\r*\n"
UP = "init: the system is up"
# Where a kernel that cannot run the first program yet stops: no address
# space for it (ENOMEM), no return to user mode, or a start-up step before
# it not built.
NOT_RUNNING = [r"Failed to execute /init \(error -12\)",
               r"Kernel panic - not syncing: (?:first_task_main|start_thread): [^\r\n]* not built yet"]

RC = r"""#!/bin/sh
echo "rc: echo works"
echo "rc: ls / gives $(ls / | tr '\n' ' ')"
echo "rc: a pipe gives $(echo abc def | tr a-z A-Z)"
mkdir -p /tmp/n
printf '#!/bin/sh\necho "rc: the nested script ran"\n' > /tmp/n/s0
for i in 1 2 3 4 5; do
    printf '#!/tmp/n/s%d\n' $((i - 1)) > /tmp/n/s$i
done
chmod 755 /tmp/n/s*
/tmp/n/s4
/tmp/n/s5 2>/dev/null || echo "rc: six deep refused with $?"
/bin/hello one two
/bin/exec_check
echo "rc: done"
"""


def image():
    return require(artefact("image", "quenday.img"))


def guest_program(name):
    return require(artefact("tests", "fixtures", "exec", name))


# The external archives' /init: BusyBox's shell running the archive's
# etc/rc, in place of the image's own boot.
ARCHIVE_INIT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "archive_init")


def cpio(root):
    """A "newc" archive of the tree, owned by root, with the tests' /init
    unless the tree brings its own."""
    init = os.path.join(root, "init")
    if not os.path.lexists(init):
        shutil.copyfile(ARCHIVE_INIT, init)
        os.chmod(init, 0o755)
    names = subprocess.run("find . -mindepth 1 | sed 's|^\\./||'", shell=True, cwd=root, check=True,
                           capture_output=True).stdout
    return subprocess.run(["cpio", "-o", "-H", "newc", "--quiet", "-R", "0:0"], input=names, cwd=root,
                          check=True, capture_output=True).stdout


def rc_archive(tmp, rc, programs=(), root=None):
    """Writes tmp/initrd.cpio of root (tmp/root unless given): `rc` as its
    executable /etc/rc, each (name, path) of programs as /bin/<name>; the
    archive's path."""
    root = root or os.path.join(tmp, "root")
    for d in ("etc", "bin"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    rc_path = os.path.join(root, "etc", "rc")
    with open(rc_path, "w") as f:
        f.write(rc)
    os.chmod(rc_path, 0o755)
    for name, path in programs:
        dest = os.path.join(root, "bin", name)
        shutil.copy(path, dest)
        os.chmod(dest, 0o755)
    initrd = os.path.join(tmp, "initrd.cpio")
    with open(initrd, "wb") as f:
        f.write(cpio(root))
    return initrd


# A hard-float program dies of SIGILL at its first floating-point
# instruction when the kernel has no VFP support.
SIGILL_INIT = r"Kernel panic - not syncing: Attempted to kill init! exitcode=0x0*4\b"


def boot_to_init(q):
    """Waits for /init's first line; skips, naming the stop, when the kernel
    cannot run a user program yet."""
    idx = q.expect([re.escape(UP), SIGILL_INIT] + NOT_RUNNING, timeout=60)
    if idx == 1 and "VFP support v" not in q.output():
        pytest.skip("the kernel has no VFP support yet: the first program died of SIGILL")
    if idx > 1:
        pytest.skip("the kernel does not run user programs yet: boot stopped at "
                    + repr(q.match.group(0).strip()))
    assert idx == 0, "the first program died of SIGILL"


def test_builtin_init_runs_busybox_sh(qemu_factory):
    # The image's /init, a BusyBox shell script, copies the root into a
    # tmpfs and switches to it; the early init's first line follows.
    q = qemu_factory(image(), append="console=ttyAMA0", timeout=90)
    q.expect_exact("Run /init as init process")
    idx = q.expect([r"init: Console is alive", SIGILL_INIT] + NOT_RUNNING, timeout=60)
    assert idx == 0, q.match.group(0)
    out = q.output()
    assert "Oops" not in out and "BUG" not in out


def test_busybox_commands_scripts_and_exec_checks(qemu_factory):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(root, "etc"))
        os.makedirs(os.path.join(root, "bin"))
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(RC)
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        for prog in ("hello", "exec_check"):
            with open(guest_program(prog), "rb") as src, open(os.path.join(root, "bin", prog), "wb") as dst:
                dst.write(src.read())
            os.chmod(os.path.join(root, "bin", prog), 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        q = qemu_factory(image(), append="console=ttyAMA0", initrd=initrd, timeout=120)
        boot_to_init(q)
        q.expect_exact("rc: echo works")
        q.expect(r"rc: ls / gives ([^\r\n]*)" + NL)
        listed = q.match.group(1).split()
        for name in ("bin", "dev", "etc", "init", "lib", "proc", "tmp"):
            assert name in listed, (name, listed)
        q.expect_exact("rc: a pipe gives ABC DEF")
        q.expect_exact("rc: the nested script ran")
        q.expect(r"rc: six deep refused with (\d+)" + NL)
        q.expect_exact("hello from /bin/hello with 3 arguments")
        q.expect(r"(\d+) passed, (\d+) failed" + NL, timeout=60)
        failed = int(q.match.group(2))
        out = q.output()
        assert failed == 0, re.findall(r"FAIL: [^\r\n]*", out)
        q.expect_exact("rc: done")
        out = q.output()
        assert "Oops" not in out
        # The NULL argv is logged once per boot, naming the caller and the
        # program.
        assert out.count("process 'exec_check' launched '/bin/exec_check' with NULL argv: empty string added") == 1
        # The dump refusals name their reason.
        for pattern in (r"Process \d+\(crash_me\) has RLIMIT_CORE set to 1[\r\n]+(?:.*\] )?Aborting core[\r\n]",
                        r"Core dump to \|/tmp/cd/no-such-helper pipe failed[\r\n]",
                        r"Pid \d+\(suid_crash\) can only dump core to fully qualified path![\r\n]+"
                        r"(?:.*\] )?Skipping core dump[\r\n]"):
            assert re.search(pattern, out), pattern


USER_RC = """#!/bin/sh
for t in proc_edges signals clocks threads sched; do
    echo "rc: $t"
    /bin/test_$t
    echo "rc: $t exit $?"
done
echo "rc: done"
"""


def test_process_and_signal_programs(qemu_factory):
    """The static process-call, signal, clock and thread programs, run by the
    image's shell on four CPUs: every check passes and each program exits 0."""
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(root, "etc"))
        os.makedirs(os.path.join(root, "bin"))
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(USER_RC)
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        for prog in ("test_proc_edges", "test_signals", "test_clocks", "test_threads", "test_sched"):
            with open(require(artefact("tests", "user", prog)), "rb") as src, \
                    open(os.path.join(root, "bin", prog), "wb") as dst:
                dst.write(src.read())
            os.chmod(os.path.join(root, "bin", prog), 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        q = qemu_factory(image(), append="console=ttyAMA0", initrd=initrd, smp=4, timeout=180)
        boot_to_init(q)
        for prog in ("proc_edges", "signals", "clocks", "threads", "sched"):
            q.expect_exact("rc: " + prog)
            q.expect(r"(\d+) passed, (\d+) failed" + NL, timeout=120)
            failed = int(q.match.group(2))
            q.expect(r"rc: " + prog + r" exit (\d+)" + NL, timeout=30)
            assert failed == 0 and q.match.group(1) == "0", re.findall(r"FAIL [^\r\n]*", q.output())
        q.expect_exact("rc: done")
        assert "Oops" not in q.output()


SH_RC = r"""#!/bin/sh
sh -c 'exit 3'; echo "rc: exit status $?"
sh -c 'kill -9 $$'; echo "rc: killed status $?"
trap 'echo "rc: trapped USR1"' USR1
kill -USR1 $$
trap - USR1
setsid sh -c 'sleep 100 & echo $! > /tmp/c1; echo $$ > /tmp/pg; sleep 100' &
while [ ! -s /tmp/pg ] || [ ! -s /tmp/c1 ]; do sleep 0.1; done
kill -TERM -$(cat /tmp/pg); wait
# The member dies, and PID 1 reaps it, on its own time: up to 10 s.
n=0; while kill -0 $(cat /tmp/c1) 2>/dev/null && [ $n -lt 100 ]; do sleep 0.1; n=$((n + 1)); done
kill -0 $(cat /tmp/c1) 2>/dev/null && echo "rc: group member alive" || echo "rc: group killed"
sh -c 'sleep 5 & echo $! > /tmp/orphan'
echo "rc: orphan's parent $(cut -d' ' -f4 /proc/$(cat /tmp/orphan)/stat)"
echo 'root:x:0:0:root:/root:/bin/sh' > /etc/passwd
echo 'nobody:x:65534:65534:nobody:/nonexistent:/bin/sh' >> /etc/passwd
printf 'root:x:0:\nnogroup:x:65534:\n' > /etc/group
su -s /bin/sh -c 'echo "rc: su id $(id -u)"; touch /root/x 2>/dev/null && echo "rc: wrote /root" || echo "rc: /root refused"; kill -0 1 2>/dev/null && echo "rc: signalled init" || echo "rc: init refused"' nobody
hostname first-name
echo "rc: names $(uname -n) $(cat /proc/sys/kernel/hostname)"
echo second-name > /proc/sys/kernel/hostname
echo "rc: names $(uname -n) $(hostname)"
echo "rc: powering off"
poweroff -f
"""


def test_busybox_shell_statuses_groups_and_power_off(qemu_factory):
    """BusyBox sh on the kernel: exit and signal statuses, a trap, a kill of
    a whole process group, an orphan reparented to PID 1, su dropping root's rights, the host name set by
    sethostname and through /proc read back by both, and poweroff -f
    ending the machine after the kernel's power-down line."""
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(root, "etc"))
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(SH_RC)
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        q = qemu_factory(image(), append="earlycon console=ttyAMA0", initrd=initrd, smp=4, timeout=120)
        boot_to_init(q)
        for line in ("rc: exit status 3", "rc: killed status 137", "rc: trapped USR1", "rc: group killed", "rc: orphan's parent 1",
                     "rc: su id 65534", "rc: /root refused", "rc: init refused",
                     "rc: names first-name first-name", "rc: names second-name second-name", "rc: powering off",
                     "reboot: Power down"):
            q.expect_exact(line, timeout=60)
        assert q.wait_exit(timeout=30) is not None, "QEMU still runs after the power-down"
        assert "Oops" not in q.output()
