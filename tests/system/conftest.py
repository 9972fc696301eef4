import os
import re
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from qemu import Qemu, artefact  # noqa: E402


@pytest.fixture
def qemu_factory(request):
    """Starts QEMU runs named after the test; all are killed at teardown."""
    runs = []

    def start(image, **kw):
        kw.setdefault("name", request.node.name.replace("/", "_"))
        q = Qemu(image, **kw)
        runs.append(q)
        return q

    yield start
    for q in runs:
        q.close()


def require(path):
    if not os.path.exists(path):
        pytest.fail(f"build output missing: {path} (run make first)")
    return path


__all__ = ["artefact", "require", "check_hrtimer_lateness", "HRTIMER_LATE_BOUND_US"]

# How late a high-resolution wake-up may come. Never early is exact; the
# lateness is the guest's wake-up path plus however long the host leaves the
# virtual CPU's thread unscheduled, which on a loaded 8-core machine running
# the suite at -n 8 reaches several milliseconds. The bound catches a wake-up
# that went missing or waited for some much later event; the measured value
# is reported.
HRTIMER_LATE_BOUND_US = 100000


def check_hrtimer_lateness(late_us, what):
    print("%s: woke %d us after its expiry" % (what, late_us))
    assert late_us >= 0, "%s woke %d us before its expiry" % (what, -late_us)
    assert late_us < HRTIMER_LATE_BOUND_US, "%s woke %d us late" % (what, late_us)


def expect_cpu_timers(q, smp):
    """The scheduler self-test's timer lines: each CPU's tick count over its
    200 ms sleep (100 ticks a second), then a high-resolution sleep on each
    CPU that never wakes early (how late it wakes depends on the host's load
    and is reported)."""
    nl = r"\r*\n"
    for cpu in range(smp):
        q.expect(r"sched self-test: cpu %d timer interrupts (\d+)" % cpu + nl)
        assert 15 <= int(q.match.group(1)) <= 30, q.match.group(0)
    for cpu in range(smp):
        q.expect(r"sched self-test: cpu %d hrtimer sleep woke (-?\d+) us after its expiry \(slack 200 us\)" % cpu
                 + nl)
        check_hrtimer_lateness(int(q.match.group(1)), "cpu %d hrtimer sleep" % cpu)


# Where a boot ends once the start-up is through: the first step that is not
# built yet, no runnable first program, the first program killed by SIGILL
# (a kernel without the VFP unit's support runs no hard-float program), or
# the first program of the image running (the early init's first line, once
# /init has switched to the tmpfs copy).
FIRST_TASK_STOP = (r"(?:Kernel panic - not syncing: (?:first_task_main|start_thread): [^\r\n]* not built yet"
                   r"|Kernel panic - not syncing: No working init found\.[^\r\n]*"
                   r"|Kernel panic - not syncing: Attempted to kill init! exitcode=0x0*4\b[^\r\n]*"
                   r"|init: Console is alive)")


def output_to_stop(q):
    """The console output up to where the start-up ended (a final panic
    goes on to stop the other CPUs, which a test must not count)."""
    out = q.output()
    m = re.search(FIRST_TASK_STOP, out)
    return out[:m.start()] if m else out
