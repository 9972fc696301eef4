"""Interrupts and time on QEMU's virt machine with GICv2 and GICv3: the
controller and timer messages of the start-up, timer interrupts arriving
through the root domain, jiffies and the clock source advancing together,
wheel and high-resolution timers firing after (and close to) their expiry.
The test kernel runs the start-up's interrupt and time steps without the
scheduler and powers off."""
import re

import pytest

from conftest import check_hrtimer_lateness, require
from qemu import artefact

APPEND = "earlycon=pl011,0x9000000 console=ttyAMA0"


def kernel():
    return require(artefact("tests", "fixtures", "irqtime", "irqtime_direct.bin"))


GICV3_LINES = [
    "GICv3: 224 SPIs implemented",
    "GICv3: 0 Extended SPIs implemented",
    "GICv3: Distributor has no Range Selector support",
    "GICv3: 16 PPIs implemented",
]


@pytest.mark.parametrize("machine,chip", [("virt", "GICv2"), ("virt,gic-version=3", "GICv3")])
@pytest.mark.parametrize("smp", [1, 4])
def test_timer_interrupts_and_clocks(qemu_factory, machine, chip, smp):
    q = qemu_factory(kernel(), machine=machine, smp=smp, mem="256M", append=APPEND, timeout=40)
    q.expect_exact("NR_IRQS: 16, nr_irqs: 16, preallocated irqs: 16")
    if chip == "GICv3":
        for line in GICV3_LINES:
            q.expect_exact(line)
    # QEMU's counter runs at 62.5 MHz.
    q.expect(r"clocksource: arch_sys_counter: mask: 0xffffffffffffff max_cycles: 0x([0-9a-f]+), "
             r"max_idle_ns: (\d+) ns")
    max_cycles, max_idle = int(q.match.group(1), 16), int(q.match.group(2))
    # max_idle_ns is seven eighths of max_cycles at (mult - 11%).
    assert abs(max_idle - max_cycles * 16 * 0.89 * 7 / 8) / max_idle < 0.01
    q.expect_exact("sched_clock: 56 bits at 63MHz, resolution 16ns, wraps every 8796093022192ns")
    q.expect_exact("clocksource: refined-jiffies: mask: 0xffffffff max_cycles: 0xffffffff, "
                   "max_idle_ns: 33447057809812500 ns")
    q.expect_exact("clocksource: jiffies: mask: 0xffffffff max_cycles: 0xffffffff, "
                   "max_idle_ns: 33447057809812500 ns")
    q.expect_exact("clocksource: Switched to clocksource arch_sys_counter")
    q.expect(r"irqtime: 100 ticks took (\d+) ms \(jiffies (\d+)\)\s")
    ms, ticks = int(q.match.group(1)), int(q.match.group(2))
    assert ticks == 100
    # 100 Hz: the tick and the counter agree. Ticks never come early; a busy
    # host can hold QEMU back before the last one is handled, so the upper
    # bound leaves room for that while a wrong rate (90 or 128 Hz) still fails.
    print("100 ticks: %d ms" % ms)
    assert 990 <= ms <= 1050, ms
    q.expect_exact("irqtime: clocksource arch_sys_counter, high resolution on")
    q.expect(r"irqtime: wheel timer fired (-?\d+) ticks after arming for 20")
    assert int(q.match.group(1)) == 21  # level 0: the first tick after the expiry
    q.expect(r"irqtime: hrtimer fired (-?\d+) us after its expiry \(slack 200 us\)")
    check_hrtimer_lateness(int(q.match.group(1)), "hrtimer")
    # The timer's PPI 11 (hardware 27) through the root domain, per CPU.
    q.expect(r"irqtime: irq (\d+) hwirq 27 %s arch_timer: (\d+)\s" % chip)
    count = int(q.match.group(2))
    assert count >= 140, count
    # Log time stamps come from sched_clock: the checks took over a second.
    q.expect(r"\[\s*(\d+)\.(\d{6})\] irqtime: done")
    assert int(q.match.group(1)) >= 1
    q.wait_exit(timeout=10)
    out = q.output()
    for bad in ("Oops", "Spurious", "nobody cared", "WARNING", "RWP timeout", "no re-distributor"):
        assert bad not in out
