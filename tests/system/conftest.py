import os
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


__all__ = ["artefact", "require"]


def expect_cpu_timers(q, smp):
    """The scheduler self-test's timer lines: each CPU's tick count over its
    200 ms sleep (100 ticks a second), then a high-resolution sleep on each
    CPU that never wakes early (QEMU's emulation adds a few hundred
    microseconds of wake-up latency)."""
    nl = r"\r*\n"
    for cpu in range(smp):
        q.expect(r"sched self-test: cpu %d timer interrupts (\d+)" % cpu + nl)
        assert 15 <= int(q.match.group(1)) <= 30, q.match.group(0)
    for cpu in range(smp):
        q.expect(r"sched self-test: cpu %d hrtimer sleep woke (-?\d+) us after its expiry \(slack 200 us\)" % cpu
                 + nl)
        assert 0 <= int(q.match.group(1)) < 3000, q.match.group(0)
