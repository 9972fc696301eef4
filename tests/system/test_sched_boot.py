"""The scheduler runs the first kernel threads on QEMU's virt machine: the
initial task becomes the idle task, PID 1 carries the start-up on, PID 2
("kthreadd") creates the workers and the softirq threads, and a boot
self-test bounces a completion between two kernel threads."""
import re

import pytest

from conftest import FIRST_TASK_STOP, require
from qemu import artefact

APPEND = "console=ttyAMA0"
ROUNDS = 10000


def kernel():
    return require(artefact("arch", "arm", "kernel", "kavro_direct.bin"))


def boot_to_threads(q):
    """Waits for the first task listing; skips while the interrupt and time
    services that the start-up needs before PID 1 are not in the build."""
    idx = q.expect([r"start_kernel: the interrupt descriptors are not built yet",
                    r"sched self-test: task 0 swapper/0\r*\n"])
    if idx == 0:
        out = q.output()
        # The scheduler and the early workqueues are past.
        assert "the scheduler is not built yet" not in out
        assert "workqueues are not built yet" not in out
        pytest.skip("the interrupt and time services are not in this build")


@pytest.mark.parametrize("smp", [1, 4])
def test_first_threads_run_and_ping_pong(qemu_factory, smp):
    q = qemu_factory(kernel(), smp=smp, mem="256M", append=APPEND + " kavro.sched_selftest", timeout=180)
    boot_to_threads(q)
    q.expect_exact("sched self-test: task 1 swapper/0")
    q.expect_exact("sched self-test: task 2 kthreadd")
    # The per-CPU pools of the boot CPU (normal and high priority) and the
    # unbound pools each start one worker.
    q.expect(r"sched self-test: task \d+ kworker/0:0\r*\n")
    q.expect(r"sched self-test: task \d+ kworker/0:0H\r*\n")
    q.expect(r"sched self-test: task \d+ kworker/u\d+:0\r*\n")
    q.expect(r"sched self-test: task \d+ ksoftirqd/0\r*\n")
    q.expect(r"sched self-test: (\d+) completion round trips, (\d+) context switches, thread result 0")
    assert int(q.match.group(1)) == ROUNDS
    # Each round trip blocks both threads once.
    assert int(q.match.group(2)) >= 2 * ROUNDS
    q.expect_exact("sched self-test: workqueue ok")
    # PID 1 goes on to the next start-up step that is not built yet.
    q.expect(FIRST_TASK_STOP)
    out = q.output()
    assert "BUG: scheduling while atomic" not in out
    assert "corrupted stack end" not in out
    assert "Oops" not in out


def test_pids_are_in_creation_order(qemu_factory):
    q = qemu_factory(kernel(), smp=1, mem="128M", append=APPEND + " kavro.sched_selftest", timeout=180)
    boot_to_threads(q)
    q.expect_exact("sched self-test: 1")
    tasks = re.findall(r"sched self-test: task (\d+) (\S+)", q.output())
    pids = [int(p) for p, _ in tasks]
    assert pids == sorted(pids) and pids[:3] == [0, 1, 2]
    assert len(set(name for _, name in tasks if name.startswith("ksoftirqd/"))) == 1
