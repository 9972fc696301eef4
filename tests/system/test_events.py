"""The event descriptors from a user program on the kernel: the static
armhf check program of tests/user (epoll, eventfd, timerfd, signalfd,
inotify, pidfd, getrandom, the fdinfo lines when /proc is mounted) runs
from an external archive's /etc/rc and reports "N passed, N failed"."""
import re

from conftest import require
from qemu import artefact
from rc_archive import boot_with_rc
from test_exec import NL

RC = """#!/bin/sh
echo "rc: events check starts"
/bin/events_check
echo "rc: events check ended with $?"
"""


def test_event_descriptors_program(qemu_factory):
    program = require(artefact("tests", "user", "test_events"))
    q = boot_with_rc(qemu_factory, RC, {program: "/bin/events_check"}, timeout=120)
    q.expect_exact("rc: events check starts")
    q.expect(r"(\d+) passed, (\d+) failed" + NL, timeout=90)
    failed = int(q.match.group(2))
    out = q.output()
    assert failed == 0, re.findall(r"FAIL [^\r\n]*", out)
    q.expect(r"rc: events check ended with (\d+)" + NL, timeout=30)
    assert q.match.group(1) == "0"
    assert "Oops" not in q.output() and "BUG" not in q.output()


FATRACE_RC = """#!/bin/sh
echo "rc: fatrace starts"
mkdir -p /mnt/ft
mount -t tmpfs ft /mnt/ft
cd /mnt/ft
/usr/sbin/fatrace -c -s 4 -o /tmp/fatrace.log &
TRACER=$!
sleep 1
echo data > /mnt/ft/kept
echo data > /mnt/ft/made
mkdir /mnt/ft/dir
mv /mnt/ft/made /mnt/ft/dir/moved
rm /mnt/ft/dir/moved
wait $TRACER
echo "rc: fatrace ended with $?"
sed -e 's/^/trace: /' /tmp/fatrace.log
echo "rc: done"
"""


def test_fatrace_with_file_handles(qemu_factory):
    """Debian's fatrace, which listens with a file-handle group on a
    file-system mark and resolves the handles with open_by_handle_at: the
    events of a file that stays name it; the entry events name the
    directory they changed (the removed file's own handle is stale by the
    time the tracer reads it)."""
    import os
    import subprocess
    import tempfile

    from test_rtnetlink import debs

    (deb,) = debs(["fatrace"])
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run(["dpkg-deb", "-x", deb, tmp], check=True)
        tracer = os.path.join(tmp, "usr", "sbin", "fatrace")
        q = boot_with_rc(qemu_factory, FATRACE_RC, {tracer: "/usr/sbin/fatrace"}, timeout=120)
    q.expect_exact("rc: fatrace starts")
    q.expect(r"rc: fatrace ended with (\d+)" + NL, timeout=60)
    assert q.match.group(1) == "0", q.output()[-2000:]
    q.expect_exact("rc: done", timeout=30)
    out = q.output()
    assert "open_by_handle_at" not in out, out[-2000:]
    trace = re.findall(r"^trace: \S+\(\d+\): (\S+)\s+([^\r\n]*)", out, re.M)
    # (types, path): O open, W write, C close, + creation, < and > a move,
    # D a removal. Events about one object merge while queued, so a record
    # may carry more types than the one looked for.
    def seen(types, where):
        return any(set(types) <= set(t) and p == where for t, p in trace)

    assert seen("CW", "/mnt/ft/kept"), trace
    for event in (("+", "/mnt/ft"), ("<", "/mnt/ft"), (">", "/mnt/ft/dir"), ("D", "/mnt/ft/dir")):
        assert seen(*event), (event, trace)
    assert "Oops" not in q.output() and "BUG" not in q.output()
