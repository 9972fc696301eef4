"""The boot benchmark "kavro.sched_bench=N": context switches between two
kernel threads and null system calls through the real entry, with their
ratio. Checks the lines and that the numbers hold together, not the speed."""
import pytest

from conftest import FIRST_TASK_STOP, require
from qemu import artefact

APPEND = "console=ttyAMA0"
ROUNDS = 5000
EOL = r"\r*\n"


def kernel():
    return require(artefact("arch", "arm", "kernel", "kavro_direct.bin"))


def test_bench_lines_and_numbers(qemu_factory):
    q = qemu_factory(kernel(), smp=1, append=f"{APPEND} kavro.sched_bench={ROUNDS}", timeout=60)
    q.expect(r"sched bench: (\d+) round trips between two kernel threads on CPU (\d+)" + EOL)
    assert int(q.match.group(1)) == ROUNDS
    q.expect(r"sched bench: (\d+) context switches in (\d+) us \((\d+) per second\)" + EOL)
    switches, switch_us, per_second = (int(g) for g in q.match.groups())
    # Each round trip blocks both threads once; little else runs then.
    assert 2 * ROUNDS <= switches < 3 * ROUNDS
    assert switch_us > 0
    # The rate agrees with the count and the time (the time is in whole us).
    assert per_second == pytest.approx(switches * 1e6 / switch_us, rel=0.01)
    q.expect(r"sched bench: (\d+) null system calls in (\d+) us \((\d+) ns each\)" + EOL)
    calls, call_us, call_ns = (int(g) for g in q.match.groups())
    assert calls == ROUNDS
    assert call_us > 0 and call_ns > 0
    assert call_ns == pytest.approx(call_us * 1000 / calls, abs=1, rel=0.01)
    q.expect(r"sched bench: context switch / null system call = (\d+)\.(\d\d)" + EOL)
    ratio = int(q.match.group(1)) + int(q.match.group(2)) / 100
    assert ratio > 0
    assert ratio == pytest.approx((switch_us / switches) / (call_us / calls), rel=0.05)
    # The start-up goes on to its next step that is not built yet.
    q.expect(FIRST_TASK_STOP)
    out = q.output()
    for bad in ("did not answer -ENOSYS", "BUG: scheduling while atomic", "corrupted stack end", "Oops"):
        assert bad not in out


@pytest.mark.parametrize("param", ["kavro.sched_bench=0", "kavro.sched_bench=x12", "kavro.sched_bench=1000001"])
def test_bad_round_count_falls_back_to_default(qemu_factory, param):
    q = qemu_factory(kernel(), smp=1, append=f"{APPEND} {param}", timeout=60)
    q.expect(r"sched bench: bad round count \"[^\"]*\" \(1\.\.1000000\), using (\d+)" + EOL)
    default = int(q.match.group(1))
    q.expect(r"sched bench: (\d+) round trips between")
    assert int(q.match.group(1)) == default
    q.expect(r"sched bench: context switch / null system call = \d+\.\d\d" + EOL)


def test_off_without_the_parameter(qemu_factory):
    q = qemu_factory(kernel(), smp=1, append=APPEND + " kavro.sched_benchmark", timeout=60)
    q.expect(FIRST_TASK_STOP)
    assert "sched bench:" not in q.output()
