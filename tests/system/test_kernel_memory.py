"""The kernel boots past its memory set-up on QEMU's virt machine: memory
banks, zones, the linear map and vmalloc window, the page and object
allocators; and its exception paths report kernel faults as oopses."""
import re

import pytest

from conftest import require
from qemu import artefact

APPEND = "console=ttyAMA0"
# The boot stops at the first start-up service that is not part of the
# kernel yet, or at the first program.
NEXT_MISSING = (r"(start_kernel|first_task_main|start_thread): [^\n]* not built yet"
                r"|No working init found\.|Attempted to kill init! exitcode=0x0*4|init: Console is alive")
LOWMEM_MAX_MIB = 768  # 0xC0000000 .. VMALLOC_END - 240 MiB - 8 MiB


def kernel():
    return require(artefact("arch", "arm", "kernel", "kavro_direct.bin"))


@pytest.mark.parametrize("mem_mib", [128, 512, 2048, 4096])
def test_boot_reports_memory_layout(qemu_factory, mem_mib):
    q = qemu_factory(kernel(), mem=f"{mem_mib}M", append=APPEND, timeout=30)
    usable = min(mem_mib, LOWMEM_MAX_MIB)
    if mem_mib > LOWMEM_MAX_MIB:
        q.expect_exact("Ignoring RAM at 0x%016x-0x%016x" % (
            0x40000000 + (usable << 20), 0x40000000 + (mem_mib << 20) - 1))
    q.expect_exact("Memory policy: Data cache writealloc")
    q.expect_exact("Zone ranges:")
    q.expect_exact("  Normal   [mem 0x0000000040000000-0x%016x]" % (0x40000000 + (usable << 20) - 1))
    q.expect_exact("Early memory node ranges")
    q.expect(r"Built 1 zonelists, mobility grouping on\.  Total pages: (\d+)\s")
    # Present pages less the page records' share.
    total_pages = int(q.match.group(1))
    assert usable * 256 * 0.98 < total_pages < usable * 256
    q.expect(r"Memory: (\d+)K/(\d+)K available \((\d+)K kernel code, (\d+)K rwdata, (\d+)K rodata, "
             r"(\d+)K init, (\d+)K bss, (\d+)K reserved, 0K cma-reserved\)")
    avail, total, code, rwdata, rodata, init, bss, reserved = (int(x) for x in q.match.groups())
    assert total == usable * 1024
    assert avail + reserved == total
    # Beyond the kernel image itself (its init section carries the built-in
    # archive), the reservations are the page records and tables: about
    # 8 MiB at 768 MiB of low memory.
    image_k = code + rwdata + rodata + init + bss
    assert code > 0 and image_k <= reserved
    assert reserved - image_k < 12 * 1024
    q.expect_exact("SLUB: HWalign=64, Order=0-3, MinObjects=0, CPUs=1, Nodes=1")
    q.expect(r"vmalloc : 0x([0-9a-f]{8}) - 0xff800000")
    vstart = int(q.match.group(1), 16)
    q.expect(r"lowmem  : 0xc0000000 - 0x([0-9a-f]{8})   \(\s*(\d+) MB\)")
    lowend = int(q.match.group(1), 16)
    assert lowend == 0xc0000000 + (usable << 20)
    assert int(q.match.group(2)) == usable
    assert vstart == lowend + (8 << 20)
    # The boot goes on until the next service that is not built yet.
    q.expect(NEXT_MISSING)


@pytest.mark.parametrize("mem", ["128M", "2G"])
def test_kernel_mappings_selftest(qemu_factory, mem):
    q = qemu_factory(kernel(), mem=mem, append=APPEND + " kavro.mm_selftest", timeout=30)
    q.expect_exact("mm self-test: vmalloc ok, ioremap ok (uart id 0x11), kmalloc ok")
    q.expect(NEXT_MISSING)


@pytest.mark.parametrize("param,warning", [
    ("cachepolicy=writeback", "Only cachepolicy=writealloc supported on ARMv6 and later"),
    ("cachepolicy=bogus", "ERROR: unknown or unsupported cache policy"),
    ("nocache", "nocache is deprecated; use cachepolicy=uncached"),
    ("nowb", "nowb is deprecated; use cachepolicy=buffered"),
])
def test_cache_policy_parameters(qemu_factory, param, warning):
    q = qemu_factory(kernel(), mem="128M", append=APPEND + " " + param, timeout=30)
    q.expect_exact(warning)
    q.expect_exact("Memory policy: Data cache writealloc")
    q.expect(NEXT_MISSING)


def test_vmalloc_parameter_is_limited(qemu_factory):
    q = qemu_factory(kernel(), mem="256M", append=APPEND + " vmalloc=8M", timeout=30)
    q.expect_exact("vmalloc area is too small, limiting to 16MiB")
    q.expect(r"vmalloc : 0x([0-9a-f]{8}) - 0xff800000   \(\s*(\d+) MB\)")
    q.expect(NEXT_MISSING)


def test_smp_brings_up_secondaries_through_psci(qemu_factory):
    q = qemu_factory(kernel(), smp=4, mem="256M", append=APPEND, timeout=30)
    q.expect_exact("SLUB: HWalign=64, Order=0-3, MinObjects=0, CPUs=4, Nodes=1")
    # Cortex-A15 under QEMU: the firmware leaves ACTLR.IBE clear; the loop
    # is installed for branch-history injection.
    q.expect_exact("CPU0: Spectre v2: firmware did not set auxiliary control register IBE bit, system vulnerable")
    q.expect_exact("CPU0: Spectre BHB: enabling loop workaround for all CPUs")
    for cpu in (1, 2, 3):
        q.expect_exact("CPU%d: thread -1, cpu %d, socket 0, mpidr 8000000%d" % (cpu, cpu, cpu))
    q.expect_exact("SMP: Total of 4 processors activated (500.00 BogoMIPS).")
    q.expect_exact("smp: Brought up 1 node, 4 CPUs")
    q.expect(NEXT_MISSING)
    out = q.output()
    # PID 1 brings them up, once, and they run the scheduler's idle loop.
    assert out.count("smp: Brought up") == 1
    assert out.index("NR_IRQS:") < out.index("CPU1: thread -1")
    assert "parked" not in out
    assert "failed to come online" not in out and "failed to boot" not in out
    assert "method disagreement" not in out


@pytest.mark.parametrize("smp", [1, 4])
def test_syscall_entry_through_every_vector_variant(qemu_factory, smp):
    q = qemu_factory(kernel(), smp=smp, mem="128M", append=APPEND + " kavro.exception_selftest=syscall",
                     timeout=30)
    for variant in range(3):
        # getpid runs in the initial task (PID 0) at this point of the start;
        # 451 is not implemented; 452 is beyond the table; the TLS register
        # round-trips.
        q.expect_exact("syscall self-test: variant %d: getpid=0 451=-38 452=-38 get_tls=0x12345678 "
                       "last=0xf0006" % variant)
    q.expect_exact("syscall self-test: all variants agree")
    q.expect_exact("syscall self-test: traced: cancelled call returned 0x22222222, tls 0x11111111 (call skipped)")
    q.expect(NEXT_MISSING)


@pytest.mark.parametrize("smp", [1, 4])
@pytest.mark.parametrize("kind,lines", [
    ("undef", ["exception self-test: undefined instruction",
               "Internal error: Oops - undefined instruction: 0 [#1] SMP ARM"]),
    ("dabt", ["exception self-test: kernel data abort", "8<--- cut here ---",
              "Unable to handle kernel NULL pointer dereference at virtual address 00000010",
              "[00000010] *pgd=", "Internal error: Oops: 206 [#1] SMP ARM"]),
    ("paging", ["Unable to handle kernel paging request at virtual address 00002000",
                "Internal error: Oops: 206 [#1] SMP ARM"]),
])
def test_exception_selftest_prints_oops(qemu_factory, kind, lines, smp):
    # With 4 CPUs the exceptions go through the hardened (loop) vectors.
    # The oops comes before the serial driver: the early console prints it.
    q = qemu_factory(kernel(), smp=smp, mem="128M",
                     append="earlycon=pl011,0x9000000 " + APPEND + " kavro.exception_selftest=" + kind,
                     timeout=30)
    for line in lines:
        q.expect_exact(line)
    q.expect(r"pc : \[<(c0[0-9a-f]{6})>\]    lr : \[<[0-9a-f]{8}>\]    psr: ([0-9a-f]{8})")
    # The fault happened in SVC mode.
    assert int(q.match.group(2), 16) & 0x1f == 0x13
    q.expect_exact("Kernel panic - not syncing: Fatal exception")
    assert "not built yet" not in q.output()


def test_warning_reports_taints_counts_and_goes_on(qemu_factory):
    q = qemu_factory(kernel(), smp=4, mem="128M", append=APPEND + " kavro.exception_selftest=warn", timeout=30)
    q.expect_exact("------------[ cut here ]------------")
    q.expect(r"WARNING: CPU: 0 PID: 0 at arch/arm/kernel/traps\.cpp:\d+ 0xc0[0-9a-f]{6}\r*\n")
    q.expect_exact("exception self-test: warning")
    q.expect_exact("CPU: 0 PID: 0 Comm: swapper Not tainted 6.1.0 #1")
    q.expect_exact("---[ end trace 0000000000000000 ]---")
    # Bit 9 alone: G, eight blanks, W, eight blanks.
    q.expect_exact("exception self-test: after the warning (1): Tainted: G        W        , warn_count 1")
    q.expect(NEXT_MISSING)
    assert q.output().count("cut here") == 1
