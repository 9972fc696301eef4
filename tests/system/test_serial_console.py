"""The serial console: the PL011 driver's console "ttyAMA0" takes over from
the boot console, or, booted without an early console (console=ttyAMA0
alone, or no command line at all: the device tree's stdout-path), prints
the whole log from its first line once the driver registers, and the boot
reaches the console prompt of the image's own boot."""
import os
import re

import pytest

from conftest import require
from qemu import ROOT, artefact

NL = r"\r*\n"
UP = "Please press Enter to activate this console."
BANNER = re.compile(r"^\[ *\d+\.\d{6}\] Kavro version ", re.M)

# The console needs the terminal core and the device model's AMBA bus;
# until they are in, the serial drivers build against stand-ins.
needs_console = pytest.mark.skipif(
    os.path.exists(os.path.join(ROOT, "drivers", "tty", "serial", "stand_ins_serial.cpp")),
    reason="the serial drivers still build against the terminal core's and the device model's stand-ins")


def image():
    return require(artefact("image", "quenday.img"))


def kernel_lines(out):
    """The log lines of the console output (time-stamped lines only)."""
    return [l.rstrip("\r") for l in out.split("\n") if re.match(r"^\[ *\d+\.\d{6}\] ", l)]


def check_whole_log(q, cmdline):
    q.expect_exact("printk: console [ttyAMA0] enabled")
    q.expect_exact(UP, timeout=90)
    out = q.output()
    lines = kernel_lines(out)
    # The log is replayed from its first record: the banner is the first
    # line on the wire, and appears once.
    assert lines and BANNER.match(lines[0]), lines[:3]
    assert len(BANNER.findall(out)) == 1
    enabled = next(i for i, l in enumerate(lines) if "printk: console [ttyAMA0] enabled" in l)
    before = "\n".join(lines[:enabled])
    assert "Kernel command line: " + cmdline in before or (not cmdline and "Kernel command line:" in before)
    assert "Serial: AMBA PL011 UART driver" in before
    assert re.search(r"ttyAMA0 at MMIO 0x9000000 \(irq = \d+, base_baud = \d+\) is a PL011 rev\d", out)
    # No boot console was there to hand over.
    assert "bootconsole" not in out
    assert "Run /init as init process" in out
    assert "Oops" not in out and "BUG" not in out


@needs_console
def test_console_alone_shows_the_whole_log(qemu_factory):
    q = qemu_factory(image(), append="console=ttyAMA0", timeout=90)
    check_whole_log(q, "console=ttyAMA0")


@needs_console
def test_no_command_line_uses_the_stdout_path(qemu_factory):
    q = qemu_factory(image(), append=None, timeout=90)
    check_whole_log(q, "")


@needs_console
def test_boot_console_hands_over(qemu_factory):
    q = qemu_factory(image(), append="earlycon console=ttyAMA0", timeout=90)
    q.expect_exact("printk: bootconsole [pl11] enabled")
    q.expect_exact("printk: console [ttyAMA0] enabled")
    q.expect_exact("printk: bootconsole [pl11] disabled")
    q.expect_exact(UP, timeout=90)
    out = q.output()
    # The real console goes on where the boot console was: nothing twice.
    assert len(BANNER.findall(out)) == 1
    assert out.count("Kernel command line: earlycon console=ttyAMA0") == 1
    assert out.count("Serial: AMBA PL011 UART driver") == 1


def test_driver_banners_follow_the_parameters(qemu_factory):
    q = qemu_factory(image(), append="earlycon console=ttyAMA0 8250.nr_uarts=4 8250.share_irqs=0", timeout=60)
    q.expect_exact("Serial: AMBA PL011 UART driver")
    q.expect_exact("Serial: 8250/16550 driver, 4 ports, IRQ sharing disabled")
    q = qemu_factory(image(), append="earlycon console=ttyAMA0", name="banners_default", timeout=60)
    q.expect_exact("Serial: 8250/16550 driver, 16 ports, IRQ sharing enabled")
