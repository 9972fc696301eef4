"""The kernel starts under QEMU: the entry code, the early console, the
version banner, the command line and its two passes, and the clear stop at
the first service that is not part of the kernel yet."""
import os
import re
import subprocess
import tempfile

import pytest

from conftest import require
from qemu import artefact

# The boot goes as far as the services that exist and stops at the first
# missing one; which one that is moves as the kernel grows.
# Once the start-up is through, the boot ends at the first program: running
# it (the early init's first line, then the console prompt), or finding none
# that runs.
NO_INIT = (r"No working init found\.  Try passing init= option to kernel\. [^\r\n]*guidance\."
           r"|Attempted to kill init! exitcode=0x0*4")
STOP = re.compile(r"Kernel panic - not syncing: (?:(?:start_kernel|first_task_main|start_thread): [^\r\n]* not built yet|"
                  + NO_INIT + r")|init: Console is alive")
END = re.compile(r"---\[ end Kernel panic - not syncing: (?:(?:start_kernel|first_task_main|start_thread): [^\r\n]* not built yet|"
                 + NO_INIT + r") \]---|Please press Enter to activate this console\.")
BANNER = "Kavro version "


def kernel_image():
    """The firmware file: the boot wrapper with the kernel as its payload."""
    return require(artefact("image", "quenday.img"))


def direct_image():
    """The kernel alone, started by QEMU's -kernel through a small loader."""
    return require(artefact("arch", "arm", "kernel", "kavro_direct.bin"))


@pytest.mark.parametrize("image,road", [("firmware", "svc"), ("firmware", "hyp"),
                                        ("direct", "svc"), ("direct", "hyp")])
def test_boot_reaches_the_parameter_passes_and_stops_clearly(qemu_factory, image, road):
    cmdline = "earlycon foo=bar single rootxyz ro mod.opt=1 TERM=vt100 -- -s extra=1"
    path = kernel_image() if image == "firmware" else direct_image()
    q = qemu_factory(path, append=cmdline, timeout=30,
                     machine="virt,virtualization=on" if road == "hyp" else "virt")
    q.expect_exact("] " + BANNER + "6.1.0 ")
    q.expect_exact("] earlycon: pl11 at MMIO 0x0000000009000000 (options '')")
    q.expect_exact("] printk: bootconsole [pl11] enabled")
    q.expect_exact("] Kernel command line: " + cmdline + "\r")
    # Unknown words go to the first program: plain ones as arguments,
    # name=value ones as environment; a dotted name and a word a
    # parameter owns are not passed on, nor is what follows "--".
    q.expect_exact('] Unknown kernel command line parameters "single rootxyz foo=bar", '
                   "will be passed to user space.")
    q.expect(STOP)
    q.expect(END)
    out = q.output()
    assert out.index(BANNER) < out.index("Kernel command line") < STOP.search(out).start()
    assert "Malformed" not in out


def test_early_pass_reports_a_malformed_option(qemu_factory):
    q = qemu_factory(kernel_image(), append="earlycon loglevel=abc", timeout=30)
    q.expect_exact("] Malformed early option 'loglevel'")
    q.expect_exact("] Kernel command line: earlycon loglevel=abc\r")
    q.expect(STOP)


def test_console_level_hides_lower_priority_lines(qemu_factory):
    # "quiet" before "earlycon": the console replays the log at level 4.
    q = qemu_factory(kernel_image(), append="quiet earlycon", timeout=30)
    q.expect(END)
    out = q.output()
    # The banner and the command line are notices, the console lines
    # information: all below the quiet level.
    assert BANNER not in out
    assert "Kernel command line" not in out
    assert "bootconsole" not in out


@pytest.mark.parametrize("spec,line", [
    ("earlycon=pl011,0x9000000", "earlycon: pl11 at MMIO 0x0000000009000000 (options '')"),
    ("earlycon=pl011,mmio32,0x09000000,115200n8",
     "earlycon: pl11 at MMIO32 0x0000000009000000 (options '115200n8')"),
])
def test_earlycon_by_name_and_address(qemu_factory, spec, line):
    q = qemu_factory(kernel_image(), append=spec, timeout=30)
    q.expect_exact("] " + line)
    q.expect_exact("] Kernel command line: " + spec + "\r")
    q.expect(STOP)


def test_without_early_console_the_log_waits_for_the_serial_console(qemu_factory):
    # Nothing reaches the wire before the PL011 driver's console registers;
    # then the whole log does, from the banner on.
    q = qemu_factory(kernel_image(), append="console=ttyAMA0", timeout=30)
    q.expect(END)
    out = q.output()
    first = out.index(BANNER)
    assert out.index("printk: console [ttyAMA0] enabled") > first
    assert "earlycon:" not in out and "bootconsole" not in out


@pytest.mark.parametrize("mem,smp", [("128M", 1), ("2G", 2)])
def test_boot_with_other_memory_sizes(qemu_factory, mem, smp):
    q = qemu_factory(kernel_image(), append="earlycon", mem=mem, smp=smp, timeout=30)
    q.expect_exact(BANNER)
    q.expect_exact("] Kernel command line: earlycon\r")
    q.expect(STOP)


def qemu_dtb(tmp, mem="256M"):
    """QEMU's own device tree for the virt machine, as source."""
    dtb = os.path.join(tmp, "virt.dtb")
    subprocess.run(["qemu-system-arm", "-M", f"virt,dumpdtb={dtb}", "-cpu", "cortex-a15",
                    "-m", mem, "-nographic", "-nic", "none"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", dtb], check=True,
                          capture_output=True, text=True).stdout


def compile_dts(tmp, source):
    path = os.path.join(tmp, "custom.dtb")
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", path, "-"], input=source,
                   check=True, text=True)
    return path


def test_bootargs_append_is_joined_without_a_separator(qemu_factory):
    with tempfile.TemporaryDirectory() as tmp:
        source = qemu_dtb(tmp)
        # QEMU fills /chosen "bootargs" from -append; the tree adds the rest.
        source = source.replace("chosen {", 'chosen {\n\t\tbootargs-append = " appended=1 tail";', 1)
        dtb = compile_dts(tmp, source)
        q = qemu_factory(kernel_image(), append="earlycon first=0", dtb=dtb, timeout=30)
        q.expect_exact("] Kernel command line: earlycon first=0 appended=1 tail\r")
        q.expect_exact('] Unknown kernel command line parameters "tail first=0 appended=1", '
                       "will be passed to user space.")
        q.expect(STOP)


def test_no_hash_pointers_warns_with_its_banner(qemu_factory):
    q = qemu_factory(kernel_image(), append="earlycon no_hash_pointers", timeout=30)
    q.expect_exact("] **   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **")
    q.expect_exact("] ** This system shows unhashed kernel memory addresses   **")
    q.expect_exact("] Kernel command line: earlycon no_hash_pointers\r")
    q.expect(STOP)
    # The option is the kernel's: not passed on to the first program.
    assert "Unknown kernel command line parameters" not in q.output()


@pytest.mark.parametrize("cpu", ["cortex-a15", "cortex-a7"])
def test_processors_with_long_descriptors_boot(qemu_factory, cpu):
    q = qemu_factory(kernel_image(), append="earlycon", cpu=cpu, timeout=30)
    q.expect_exact(BANNER)
    q.expect(STOP)


def test_processor_without_long_descriptors_stops_silently(qemu_factory):
    # The entry code refuses it before anything can print.
    q = qemu_factory(kernel_image(), append="earlycon", cpu="cortex-a9", timeout=10)
    with pytest.raises(Exception):
        q.expect_exact("Kavro", timeout=4)


def test_device_tree_reaching_into_the_second_block(qemu_factory):
    with tempfile.TemporaryDirectory() as tmp:
        source = qemu_dtb(tmp)
        path = os.path.join(tmp, "big.dtb")
        # QEMU doubles the room of a tree it is given before it adds the
        # command line: 1.1 MB here becomes a tree of about 2.2 MB, whose
        # check and CRC then read both 2 MiB blocks.
        subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-S", str(1100 * 1024), "-o", path, "-"],
                       input=source, check=True, text=True)
        final = os.path.join(tmp, "final.dtb")
        subprocess.run(["qemu-system-arm", "-M", f"virt,dumpdtb={final}", "-cpu", "cortex-a15",
                        "-m", "256M", "-nographic", "-nic", "none", "-kernel", kernel_image(),
                        "-dtb", path, "-append", "earlycon big=1"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert os.path.getsize(final) > 2 * 1024 * 1024
        q = qemu_factory(kernel_image(), append="earlycon big=1", dtb=path, timeout=30)
        q.expect_exact("] Kernel command line: earlycon big=1\r")
        q.expect(STOP)


def test_firmware_file_uefi_road(qemu_factory):
    q = qemu_factory(kernel_image(), uefi=True, timeout=180,
                     uefi_shell="quenday.efi earlycon road=uefi")
    q.expect_exact("] " + BANNER)
    # The shell hands over its whole command line, the program's own name
    # first; that word has a dot and so is not passed on to user space.
    q.expect(r"\] Kernel command line: (\S+ )?earlycon road=uefi\r")
    q.expect_exact('] Unknown kernel command line parameters "road=uefi", will be passed to user space.')
    q.expect(STOP)
