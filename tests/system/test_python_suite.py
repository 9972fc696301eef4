"""CPython's own regression tests, Debian's armhf interpreter and test
package unmodified, on our kernel: processes, signals, files, pipes, polling,
sockets on lo, terminals, threads, memory maps, time and resources. The same
selection runs in the same test under qemu-arm-static on the host kernel (in
a chroot of the same tree, in namespaces of its own), so that a failure
counts as the kernel's only when the host kernel passes it."""
import os
import re
import shutil
import subprocess
import tempfile
import time

import pexpect
import pytest

from conftest import require
from arm_host import binfmt_lines, emulator
from qemu import artefact
from test_exec import NL, boot_to_init, cpio

HERE = os.path.dirname(os.path.abspath(__file__))
DEBS_DIR = os.path.join(os.path.dirname(os.path.dirname(HERE)), "build", "debs")

# The interpreter, its standard library and test package, and the libraries
# its extension modules load; the C library comes with the image.
PACKAGES = ["python3.11-minimal", "libpython3.11-minimal", "libpython3.11-stdlib", "libpython3.11-testsuite",
            "libbz2-1.0", "libcrypt1", "libdb5.3", "libexpat1", "libffi8", "liblzma5", "libncursesw6", "libnsl2",
            "libreadline8", "libsqlite3-0", "libtinfo6", "libtirpc3", "libuuid1", "zlib1g", "libssl3",
            "libgssapi-krb5-2", "libcom-err2", "libk5crypto3", "libkrb5-3", "libkrb5support0", "libkeyutils1"]

# The regression tests that exercise the kernel's calls, run by four worker
# processes. Left out: those that need the outside network, minutes of CPU
# time under emulation (test_subprocess and test_threading take minutes
# each) or are about the interpreter itself.
SELECTION = ["test_os", "test_signal", "test_socket", "test_posix", "test_faulthandler", "test_selectors",
             "test_eintr", "test_tempfile", "test_shutil", "test_stat", "test_genericpath",
             "test_posixpath", "test_fileio", "test_file_eintr", "test_pwd", "test_grp", "test_resource",
             "test_sched", "test_time", "test_pipes", "test_mmap", "test_fcntl", "test_ioctl",
             "test_threadsignals", "test_wait3", "test_wait4", "test_fork1", "test_pty", "test_openpty",
             "test_thread", "test_select", "test_epoll", "test_poll"]

# Failures on our kernel that the host kernel passes, each with the kernel
# gap behind it. Each entry is a test case's id as unittest names it, or a
# whole module's name.
EXPECTED_FAILURES = {
    # Not the kernel's: the initial root is a ramfs, which has no size, and
    # the test measures the file system of its own file; the host's chroot
    # lies on a disk.
    "test.test_shutil.TestMisc.test_disk_usage",
}

LIB = "usr/lib/python3.11"
# The parts of the standard library and the test package that no selected
# test imports.
UNUSED = ["idlelib", "tkinter", "turtledemo", "lib2to3", "ensurepip", "pydoc_data", "distutils",
          "test/decimaltestdata", "test/test_asyncio", "test/test_email", "test/test_importlib",
          "test/test_import", "test/test_peg_generator", "test/test_tools", "test/test_zoneinfo",
          "test/test_json", "test/test_warnings", "test/audiodata", "test/xmltestdata", "test/cjkencodings",
          "test/imghdrdata", "test/sndhdrdata", "test/ziptestdata", "test/dtracedata", "test/capath",
          "test/encoded_modules", "test/tracedmodules", "test/typinganndata", "test/data", "test/testtar.tar"]


def deb(name):
    match = sorted(f for f in os.listdir(DEBS_DIR) if f.startswith(name + "_")
                   and (f.endswith("_armhf.deb") or f.endswith("_all.deb"))) if os.path.isdir(DEBS_DIR) else []
    return require(os.path.join(DEBS_DIR, match[0]) if match else os.path.join(DEBS_DIR, name + "_armhf.deb"))


def python_root(root, keep=()):
    """Unpacks the packages into root, without what the guest never reads,
    with the bytecode compiled beforehand by the host's interpreter of the
    same version (unchecked, so that no run writes or re-reads any)."""
    packages = [deb(p) for p in PACKAGES]
    for d in ("etc", "bin", "tmp"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for path in packages:
        subprocess.run(["dpkg-deb", "-x", path, root], check=True)
    for extra in ["usr/share", "etc/init.d"] + [os.path.join(LIB, u) for u in UNUSED if u not in keep]:
        path = os.path.join(root, extra)
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.unlink(path)
    os.symlink("python3.11", os.path.join(root, "usr", "bin", "python3"))
    # A few test files are meant not to compile: no status check.
    subprocess.run(["/usr/bin/python3", "-m", "compileall", "-q", "-j", "4", "--invalidation-mode",
                    "unchecked-hash", "-d", "/" + LIB, os.path.join(root, LIB)], capture_output=True)
    with open(os.path.join(root, "etc", "passwd"), "w") as f:
        f.write("root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/sh\n")
    with open(os.path.join(root, "etc", "group"), "w") as f:
        f.write("root:x:0:\nnogroup:x:65534:\n")
    with open(os.path.join(root, "etc", "hosts"), "w") as f:
        f.write("127.0.0.1 localhost\n::1 localhost\n")
    with open(os.path.join(root, "etc", "services"), "w") as f:
        f.write("http 80/tcp www\n")
    os.makedirs(os.path.join(root, "root"), exist_ok=True)


# The suite's run: each group of tests by its own worker processes, the
# verbose output kept in a file and only the results shown.
RUN = r"""
cd /tmp
export HOME=/root LANG=C.UTF-8
rm -rf /tmp/py.log; mkdir -p /tmp/pyrun
python3 -m test -j {jobs} -v --timeout 900 --tempdir /tmp/pyrun {tests} </dev/null >/tmp/py.log 2>&1
echo "py: status $?"
grep -E '\] test_[a-z0-9_]+ |^(FAIL|ERROR): |^[0-9]+ tests? (failed|crashed)|^[0-9]+ tests? OK|^Total duration' /tmp/py.log
echo "py: failures"
awk '/^(=====|FAIL: |ERROR: )/{{p=1}} /^Ran [0-9]+ tests/{{p=0}} p' /tmp/py.log | head -n 3000
echo "py: summary"
sed -n '/^== Tests result/,$p' /tmp/py.log | head -n 200
"""

# The machine has no real-time clock the kernel reads: the host's time is
# set, as the archive and zip tests want files newer than 1980 and the
# clock tests step the clock back an hour. /tmp is a tmpfs, as on the host;
# so is /dev/shm, for the named semaphores of multiprocessing, and /dev has
# the descriptor links that the image's hotplug rules make.
# Before the suite: a program run through its descriptor (execveat with
# AT_EMPTY_PATH, as fexecve does), which the host's emulator cannot do; and
# a signal handled in a program started by one with an alternate signal
# stack (faulthandler's), which exec must not pass on.
RC = r"""#!/bin/sh
ip link set lo up
mount -t tmpfs tmpfs /tmp
mkdir -p /dev/shm && mount -t tmpfs tmpfs /dev/shm
ln -s /proc/self/fd /dev/fd; ln -s /proc/self/fd/0 /dev/stdin; ln -s /proc/self/fd/1 /dev/stdout
ln -s /proc/self/fd/2 /dev/stderr
date -u -s @{now} >/dev/null
echo "rc: start"
python3 -c 'import os, sys; fd = os.open(sys.executable, os.O_RDONLY); os.execve(fd, [sys.executable, "-c", "print(\"fexecve: ran\")"], os.environ)'
echo "fexecve: status $?"
python3 -X faulthandler -c 'import subprocess, sys; sys.exit(subprocess.run([sys.executable, "-c", "import os, signal; signal.signal(signal.SIGUSR1, lambda *a: print(\"altstack: handled\")); os.kill(os.getpid(), signal.SIGUSR1)"]).returncode)'
echo "altstack: status $?"
""" + RUN + r"""
echo "rc: done"
"""


def results(out):
    """The failing test cases (unittest's ids) and modules of a run."""
    failing = set(re.findall(r"^(?:FAIL|ERROR): \S+ \((\S+)\)", out, re.M))
    summary = out[out.find("py: summary"):]
    # A module counts of its own only when none of its cases did (it
    # crashed or timed out).
    for m in re.finditer(r"^\d+ tests? (?:failed|crashed)(?: again)?:\n((?:    .*\n)+)", summary, re.M):
        failing.update([name for name in m.group(1).split()
                        if not any(f.startswith("test.%s." % name) for f in failing)])
    ok = re.search(r"^== Tests result: (\S+)", summary, re.M)
    return failing, ok


def image_tree(root):
    """The image's built-in archive's programs and libraries (BusyBox and
    its links, the C library) as the guest sees them below the external
    archive, for the host's chroot."""
    listing = require(artefact("init", "initramfs.list"))
    with open(listing) as f:
        for line in f:
            kind, *rest = line.split()
            if kind not in ("f", "l", "d"):
                continue
            path = os.path.join(root, rest[0])
            if kind == "d":
                os.makedirs(path, exist_ok=True)
                continue
            if not (rest[0].startswith(("bin/", "sbin/", "lib/", "usr/bin/", "usr/sbin/", "usr/lib/"))):
                continue
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if os.path.lexists(path):
                continue
            if kind == "l":
                os.symlink(rest[1], path)
            else:
                shutil.copy(rest[2], path)
                os.chmod(path, int(rest[1], 8))


# The host's side: in a user, mount, PID and network namespace of its own,
# with all user and group ids mapped through (the ownership
# tests change owners), a fresh binfmt_misc instance that hands every 32-bit
# ARM program to qemu-arm-static (opened at registration, so it works in the
# chroot, and given the program's own argv[0]), lo up, proc, tmpfs /tmp and
# /run and the host's /dev in the tree. The script waits for its id maps on
# its standard input.
HOST_RUN = r"""
read maps
set -e
root=$1
{binfmt}ip link set lo up
mkdir -p "$root/proc" "$root/dev" "$root/tmp" "$root/run" "$root/sys"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/tmp"
mount -t tmpfs tmpfs "$root/run"
set +e
exec chroot "$root" /bin/sh -c "$2" </dev/null
"""


def start_host(tmp, root, selection):
    host_root = os.path.join(tmp, "host")
    shutil.rmtree(host_root, ignore_errors=True)
    shutil.copytree(root, host_root, symlinks=True)
    image_tree(host_root)
    qemu = emulator()
    if not qemu:
        pytest.fail("qemu-arm-static is missing (package qemu-user-static)")
    script = "export PATH=/bin:/sbin:/usr/bin:/usr/sbin\n" + RUN.format(jobs=4, tests=" ".join(selection))
    # The namespace's first process dies with unshare, and every other one
    # of the namespace with it.
    proc = subprocess.Popen(["unshare", "--user", "--mount", "--pid", "--net", "--fork", "--kill-child",
                             "sh", "-c", HOST_RUN.replace("{binfmt}", binfmt_lines(qemu)), "host_run", host_root, script],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    # unshare is in its new user namespace once its link differs from ours.
    own = os.readlink("/proc/self/ns/user")
    deadline = time.monotonic() + 60
    while os.readlink("/proc/%d/ns/user" % proc.pid) == own:
        assert time.monotonic() < deadline and proc.poll() is None, "unshare did not start"
        time.sleep(0.01)
    for kind in ("uid_map", "gid_map"):
        with open("/proc/%d/%s" % (proc.pid, kind), "w") as f:
            f.write("0 0 4294967295\n")
    proc.stdin.write("go\n")
    proc.stdin.close()
    proc.stdin = None
    return proc


def expected(case, allowed):
    """Whether a failing case (or module) is on the allowed list: by its
    own id, or by a module or class it belongs to."""
    return any(case == a or case.startswith(a + ".") for a in allowed)


def run_suite(qemu_factory, selection, allowed, timeout, keep=(), compare=True):
    """Runs the selection on our kernel and, when compare is set, on the
    host's; fails on any case that only our kernel fails (or, without the
    comparison, that it fails at all) and that is not allowed."""
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        python_root(root, keep)
        host = start_host(tmp, root, selection) if compare else None
        host_out = ""
        try:
            rc = RC.format(jobs=4, tests=" ".join(selection), now=int(time.time()))
            with open(os.path.join(root, "etc", "rc"), "w") as f:
                f.write(rc)
            os.chmod(os.path.join(root, "etc", "rc"), 0o755)
            initrd = os.path.join(tmp, "initrd.cpio")
            with open(initrd, "wb") as f:
                f.write(cpio(root))
            started = time.monotonic()
            q = qemu_factory(require(artefact("image", "quenday.img")), append="console=ttyAMA0",
                             initrd=initrd, smp=4, mem="1G", timeout=timeout)
            boot_to_init(q)
            q.expect_exact("rc: start")
            # CPUs stuck in the kernel (RCU's stall report) or a panic end
            # the run at once: the report, with the stuck CPUs' registers,
            # is kept once the console has gone quiet.
            if q.expect([r"py: status (\d+)" + NL, r"rcu: INFO: rcu_sched (?:self-)?detected stall",
                         r"Kernel panic - not syncing"], timeout=timeout):
                report_start = len(q.output())
                quiet_by = time.monotonic() + 60
                while time.monotonic() < quiet_by and q.expect([r"\n", pexpect.TIMEOUT, pexpect.EOF], timeout=5) == 0:
                    pass
                out = q.output()
                pytest.fail("the kernel stalled or panicked during the suite (log %s):\n%s"
                            % (q.log_path, out[max(0, report_start - 4000):][:20000]))
            q.expect_exact("rc: done", timeout=120)
            guest_out = re.sub(r"\n+", "\n", q.output().replace("\r", ""))
            print("guest run: %.0f s" % (time.monotonic() - started))
            try:
                host_out, _ = host.communicate(timeout=600) if host else ("", None)
            except subprocess.TimeoutExpired:
                # The emulator on the host now and then deadlocks in a
                # worker the suite forked, and the reference run never
                # ends: it runs once more from the start.
                print("host run: no end after 600 s, run again")
                host.kill()
                host.wait()
                host = start_host(tmp, root, selection)
                host_out, _ = host.communicate(timeout=timeout)
        finally:
            if host and host.poll() is None:
                host.kill()
                host.wait()
    guest_out = guest_out[guest_out.find("rc: start"):]
    print(guest_out)
    print("==== host\n" + host_out)
    assert "Oops" not in guest_out and "BUG" not in guest_out
    assert "fexecve: ran\nfexecve: status 0\n" in guest_out, guest_out[:2000]
    assert "altstack: handled\naltstack: status 0\n" in guest_out, guest_out[:2000]
    host_fail, host_ok = results(host_out) if compare else (set(), True)
    guest_fail, guest_ok = results(guest_out)
    assert host_ok and guest_ok, "a run ended without its summary"
    ours = guest_fail - host_fail
    unexpected = sorted(case for case in ours if not expected(case, allowed))
    assert not unexpected, unexpected


def test_python_regression_suite(qemu_factory):
    run_suite(qemu_factory, SELECTION, EXPECTED_FAILURES, 900)
