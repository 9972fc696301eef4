"""Process tracing on the kernel: the static armhf program of tests/user
(TRACEME and exec, ATTACH/SEIZE, syscall stops, memory and registers, fork
following, signal injection, DETACH, EXITKILL, the events and the errors,
the VFP registers, group stops, the dumpable flag, hardware breakpoints and
watchpoints, /proc owners that follow the process) runs from an external
archive's /etc/rc on four CPUs and reports "N passed, N failed"; Debian's
strace and debugger run on the kernel, the debugger with hardware
breakpoints and watchpoints too."""
import os
import re
import tempfile

from conftest import require
from qemu import artefact
from rc_archive import boot_with_rc
from test_exec import NL, boot_to_init, image, rc_archive
from test_rtnetlink import debs, section, unpack_debs

RC = """#!/bin/sh
echo "rc: ptrace"
/bin/test_ptrace
echo "rc: ptrace exit $?"
echo "rc: done"
"""


def test_ptrace_program(qemu_factory):
    programs = {require(artefact("tests", "user", "test_ptrace")): "/bin/test_ptrace"}
    q = boot_with_rc(qemu_factory, RC, programs, smp=4, timeout=180)
    q.expect_exact("rc: ptrace")
    q.expect(r"(\d+) passed, (\d+) failed" + NL, timeout=120)
    failed = int(q.match.group(2))
    q.expect(r"rc: ptrace exit (\d+)" + NL, timeout=30)
    assert failed == 0 and q.match.group(1) == "0", re.findall(r"FAIL [^\r\n]*", q.output())
    q.expect_exact("rc: done")
    out = q.output()
    assert "Oops" not in out and "BUG" not in out


STRACE_RC = r"""#!/bin/sh
echo "rc: start"
echo "== follow"; /usr/bin/strace -f -o /tmp/follow /bin/sh -c 'echo hi; ls /; echo x | cat'; echo "status $?"
cat /tmp/follow
echo "== count"; /usr/bin/strace -c /bin/true 2>&1; echo "status $?"
echo "== filter"; /usr/bin/strace -e trace=openat /bin/cat /etc/passwd 2>&1; echo "status $?"
echo "== signal"; /usr/bin/strace -e trace=none /bin/sh -c 'kill -USR1 $$' 2>&1; echo "status $?"
echo "== attach"
/bin/sleep 30 &
S=$!
/usr/bin/strace -p $S -o /tmp/attach &
T=$!
sleep 1
kill $S
wait $T
echo "tracer status $?"
cat /tmp/attach
echo "rc: done"
"""


def test_strace(qemu_factory):
    packages = debs(("libc6", "strace"))
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        unpack_debs(root, packages)
        with open(os.path.join(root, "etc", "passwd"), "w") as f:
            f.write("root:x:0:0:root:/:/bin/sh\n")
        initrd = rc_archive(tmp, STRACE_RC, root=root)
        q = qemu_factory(image(), append="console=ttyAMA0", initrd=initrd, smp=4, timeout=180)
        boot_to_init(q)
        q.expect_exact("rc: start")
        q.expect_exact("rc: done", timeout=150)
        out = re.sub(r"\n+", "\n", q.output().replace("\r", ""))
    assert "Oops" not in out and "BUG" not in out
    follow = section(out, "follow")
    assert re.search(r'^\d+ +execve\("/bin/sh", \["/bin/sh", "-c", "echo hi; ls /; echo x \| cat"\], .*\) = 0$',
                     follow, re.M), follow
    assert re.search(r'^\d+ +write\(1, "hi\\n", 3\) += 3$', follow, re.M), follow
    assert re.search(r'^\d+ +getdents64\(3, ', follow, re.M), follow
    # The pipeline's children are followed: their own lines and exits.
    pids = set(re.findall(r"^(\d+) ", follow, re.M))
    assert len(pids) >= 2, follow
    assert re.search(r'^\d+ +write\(1, "x\\n", 2', follow, re.M), follow
    assert re.search(r'^\d+ +execve\("/proc/self/exe", \["cat"\]', follow, re.M), follow
    assert len(re.findall(r"^\d+ +\+\+\+ exited with 0 \+\+\+$", follow, re.M)) >= 3, follow
    assert "status 0" in follow, follow
    count = section(out, "count")
    assert re.search(r"^% time +seconds +usecs/call +calls +errors +syscall", count, re.M), count
    assert re.search(r"^100\.00 .* total$", count, re.M), count
    assert "status 0" in count, count
    flt = section(out, "filter")
    assert re.search(r'^openat\(AT_FDCWD, "/etc/passwd", O_RDONLY(\|O_LARGEFILE)?\) = 3$', flt, re.M), flt
    assert "root:x:0:0:root:/:/bin/sh" in flt, flt
    assert not re.search(r"^(read|write|close)\(", flt, re.M), flt
    sig = section(out, "signal")
    assert re.search(r"^--- SIGUSR1 \{si_signo=SIGUSR1, si_code=SI_USER, si_pid=\d+, si_uid=0\} ---$", sig, re.M), sig
    assert re.search(r"^\+\+\+ killed by SIGUSR1 \+\+\+$", sig, re.M), sig
    att = section(out, "attach")
    assert "tracer status 0" in att, att
    assert re.search(r"^\+\+\+ killed by SIGTERM \+\+\+$", att, re.M), att


UTRACE_RC = r"""#!/bin/sh
echo "rc: start"
TRACE_DEBUG=1 /sbin/utrace -f /tmp/t.json /bin/sh -c '/bin/true; /bin/ls / >/dev/null' 2>&1
echo "status $?"
echo "== json"; cat /tmp/t.json; echo
/sbin/utrace -f /tmp/u.json /bin/sh -c 'exit 3'
echo "exit status $?"
echo "rc: done"
"""


def test_utrace(qemu_factory):
    """The image's own system-call tracer follows a shell's children and
    records the calls they made."""
    q = boot_with_rc(qemu_factory, UTRACE_RC, {}, smp=2, timeout=180)
    q.expect_exact("rc: start")
    q.expect_exact("rc: done", timeout=120)
    out = re.sub(r"\n+", "\n", q.output().replace("\r", ""))
    assert "Oops" not in out and "BUG" not in out
    assert re.search(r"Tracing new child \d+", out), out
    assert re.search(r"syscall \d+ \(exit_group\) was called \d+ times", out), out
    assert "saving syscall trace to /tmp/t.json" in out, out
    assert re.search(r"^status 0$", out, re.M), out
    js = section(out, "json")
    for name in ("execve", "getdents64", "exit_group"):
        assert '"%s"' % name in js, js
    assert re.search(r"^exit status 3$", out, re.M), out


GDB_RC = r"""#!/bin/sh
echo "rc: start"
echo "== gdb"
/usr/bin/gdb -nx -batch -ex 'set startup-with-shell off' -ex 'break compute' -ex run -ex 'info registers' \
    -ex 'p $d0' -ex 'p x' -ex 'p n' -ex next -ex next -ex 'p acc' -ex continue /bin/gdb_target 2>&1
echo "gdb status $?"
echo "rc: done"
"""


GDB_PACKAGES = ("libc6", "gdb-minimal", "libdebuginfod1", "libcurl3-gnutls", "libbrotli1", "libgnutls30",
                "libhogweed6", "libnettle8", "libldap-2.5-0", "libnghttp2-14", "libp11-kit0", "libpsl5",
                "librtmp1", "libsasl2-2", "libssh2-1", "libtasn1-6", "libxxhash0", "libstdc++6", "libgcc-s1",
                "libgmp10", "libexpat1", "libreadline8", "libtinfo6", "libzstd1", "liblzma5", "zlib1g",
                "libelf1", "libidn2-0", "libunistring2", "libssl3", "libffi8", "libgssapi-krb5-2",
                "libkrb5-3", "libk5crypto3", "libkrb5support0", "libcom-err2", "libkeyutils1")


def run_gdb(qemu_factory, rc):
    """The output of `rc` run with the debugger and /bin/gdb_target."""
    packages = debs(GDB_PACKAGES)
    target = require(artefact("tests", "user", "test_gdb_target"))
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        unpack_debs(root, packages)
        initrd = rc_archive(tmp, rc, [("gdb_target", target)], root=root)
        q = qemu_factory(image(), append="console=ttyAMA0", initrd=initrd, smp=4, timeout=240)
        boot_to_init(q)
        q.expect_exact("rc: start")
        q.expect_exact("rc: done", timeout=200)
        out = re.sub(r"\n+", "\n", q.output().replace("\r", ""))
    assert "Oops" not in out and "BUG" not in out
    return out


def test_gdb(qemu_factory):
    """Debian's debugger runs a small program on the kernel: a breakpoint at
    a function, its registers (the VFP ones too), its arguments, stepping
    over lines and the program's exit code."""
    gdb = section(run_gdb(qemu_factory, GDB_RC), "gdb")
    assert re.search(r"^Breakpoint 1 at 0x[0-9a-f]+: file .*gdb_target\.cpp, line 8\.$", gdb, re.M), gdb
    assert re.search(r"^Breakpoint 1, compute \(x=1\.25, n=4\) at .*gdb_target\.cpp:8$", gdb, re.M), gdb
    # The general registers, the PC at the breakpoint and a user-mode cpsr.
    for reg in ("r0", "r7", "sp", "lr", "pc", "cpsr"):
        assert re.search(r"^%s +0x[0-9a-f]+ " % reg, gdb, re.M), gdb
    assert re.search(r"^pc +0x[0-9a-f]+ +0x[0-9a-f]+ <compute\(double, int\)\+\d+>$", gdb, re.M), gdb
    # The argument in d0, read from the VFP registers, then from memory.
    assert re.search(r"^\$1 = (1\.25|\{.*f64 = 1\.25\})$", gdb, re.M), gdb
    assert re.search(r"^\$2 = 1\.25$", gdb, re.M), gdb
    assert re.search(r"^\$3 = 4$", gdb, re.M), gdb
    # Two lines stepped over: acc holds x * scale.
    assert re.search(r"^9\t", gdb, re.M) and re.search(r"^10\t", gdb, re.M), gdb
    assert re.search(r"^\$4 = 3\.125$", gdb, re.M), gdb
    assert re.search(r"^\[Inferior 1 \(process \d+\) exited with code 03\]$", gdb, re.M), gdb
    assert "gdb status 0" in gdb, gdb


GDB_HW_RC = r"""#!/bin/sh
echo "rc: start"
echo "== gdb"
/usr/bin/gdb -nx -batch -ex 'set startup-with-shell off' -ex 'break main' -ex run -ex 'hbreak compute' \
    -ex continue -ex 'watch acc' -ex continue -ex continue -ex 'info breakpoints' -ex delete -ex continue \
    /bin/gdb_target 2>&1
echo "gdb status $?"
echo "rc: done"
"""


def test_gdb_hardware_breakpoints(qemu_factory):
    """The debugger's hardware breakpoint and watchpoint on the kernel: a
    breakpoint at a function through the debug unit, a watchpoint on a
    local double that reports each change of its value, and the program
    running on to its exit once they are deleted."""
    gdb = section(run_gdb(qemu_factory, GDB_HW_RC), "gdb")
    assert re.search(r"^Hardware assisted breakpoint 2 at 0x[0-9a-f]+: file .*gdb_target\.cpp, line 8\.$", gdb,
                     re.M), gdb
    assert re.search(r"^Breakpoint 2, compute \(x=1\.25, n=4\) at .*gdb_target\.cpp:8$", gdb, re.M), gdb
    assert re.search(r"^Hardware watchpoint 3: acc$", gdb, re.M), gdb
    # acc = x * scale, then acc += i: adding 0 changes nothing (no report),
    # adding 1 does.
    assert re.search(r"^Hardware watchpoint 3: acc\nOld value = [^\n]*\nNew value = 3\.125$", gdb, re.M), gdb
    assert re.search(r"^Hardware watchpoint 3: acc\nOld value = 3\.125\nNew value = 4\.125$", gdb, re.M), gdb
    assert re.search(r"^2 +hw breakpoint +keep y +0x[0-9a-f]+ in compute\(double, int\)", gdb, re.M), gdb
    assert re.search(r"^3 +hw watchpoint +keep y +acc$", gdb, re.M), gdb
    assert "Software watchpoint" not in gdb and "Could not insert" not in gdb, gdb
    assert re.search(r"^\[Inferior 1 \(process \d+\) exited with code 03\]$", gdb, re.M), gdb
    assert "gdb status 0" in gdb, gdb
