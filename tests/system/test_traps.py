"""Faults, alignment fix-up, SWP emulation and the VFP unit at boot: the
unit's probe and the SWP handler are announced; the traps self-test makes
misaligned kernel double-word and multiple transfers (fixed up and counted
as the kernel's), sets the user mode through the alignment file's write
(modes 0 and 1 gain fix-up with the warning, a bad digit is refused),
and takes a task's VFP registers through the unit, across a switch and a
move between CPUs. The capability bits are those this processor has."""
from conftest import FIRST_TASK_STOP, require
from qemu import artefact

APPEND = "console=ttyAMA0 kavro.traps_selftest"
NL = r"\r*\n"
UNSAFE = r"alignment: ignoring faults is unsafe on this CPU\.  Defaulting to fixup mode\." + NL
BAD = ("Oops", "BUG", "WARNING", "Unhandled", "WRONG", "MOVED", "Alignment trap")

# swp half thumb fastmult vfp edsp neon vfpv3 tls vfpv4 idiva idivt vfpd32 lpae evtstrm
HWCAP = {"swp": 0, "half": 1, "thumb": 2, "fastmult": 4, "vfp": 6, "edsp": 7, "neon": 12, "vfpv3": 13,
         "tls": 15, "vfpv4": 16, "idiva": 17, "idivt": 18, "vfpd32": 19, "lpae": 20, "evtstrm": 21}


def kernel():
    return require(artefact("arch", "arm", "kernel", "kavro_direct.bin"))


def test_traps_at_boot(qemu_factory):
    q = qemu_factory(kernel(), smp=4, mem="256M", append=APPEND, timeout=60)
    q.expect(r"VFP support v0\.3: implementor 41 architecture 4 part 30 variant f rev 0" + NL)
    q.expect(r"Registering SWP/SWPB emulation handler" + NL)
    q.expect(r"traps self-test: misaligned ldrd ok, strd ok, ldm ok, stm ok; system 4, dword 2, multi 2" + NL)
    q.expect(r"traps self-test: wrote 4: 2, mode 4 \(signal\)" + NL)
    q.expect(UNSAFE)
    q.expect(r"traps self-test: wrote 0: 2, mode 2 \(fixup\)" + NL)
    q.expect(UNSAFE)
    q.expect(r"traps self-test: wrote 1: 1, mode 3 \(fixup\+warn\)" + NL)
    q.expect(r"traps self-test: wrote 5: 1, mode 5 \(signal\+warn\)" + NL)
    q.expect(r"traps self-test: wrote 9: -22, mode 5 \(signal\+warn\)" + NL)
    q.expect(r"traps self-test: wrote 2: 1, mode 2 \(fixup\)" + NL)
    q.expect(r"traps self-test: cpu/alignment:" + NL + r"User:\t\t0" + NL + r"System:\t\t4 \(0x[0-9a-f]{8}\)" + NL +
             r"Skipped:\t0" + NL + r"Half:\t\t0" + NL + r"Word:\t\t0" + NL + r"DWord:\t\t2" + NL +
             r"Multi:\t\t2" + NL + r"User faults:\t2 \(fixup\)" + NL)
    q.expect(r"traps self-test: cpu/swp_emulation:" + NL + r"Emulated SWP:\t\t0" + NL + r"Emulated SWPB:\t\t0" + NL +
             r"Aborted SWP\{B\}:\t\t0" + NL + r"Last process:\t\t0" + NL)
    q.expect(r"traps self-test: vfp: through the unit ok, unit on ok, off after a switch ok, saved at the switch "
             r"ok, moved between CPUs ok" + NL)
    q.expect(r"traps self-test: vfp bounce: sum ok, skipped ok, exception cleared ok" + NL)
    q.expect(r"VFP: Error: unhandled bounce" + NL)
    q.expect(r"VFP: EXC 0xe0000000 SCR 0x[0-9a-f]{8} INST 0xeeb70a00" + NL)
    for i in range(0, 32, 2):
        q.expect(r"VFP: s%2u: 0x[0-9a-f]{8} s%2u: 0x[0-9a-f]{8}" % (i, i + 1) + NL)
    q.expect(r"traps self-test: vfp unhandled bounce: pc kept, exception cleared ok" + NL)
    q.expect(r"traps self-test: hwcap (0x[0-9a-f]+) hwcap2 0x0" + NL)
    assert int(q.match.group(1), 16) == sum(1 << b for b in HWCAP.values()), q.match.group(1)
    q.expect(FIRST_TASK_STOP + NL)
    out = q.output()
    for bad in BAD:
        assert bad not in out, bad


def test_noalign_and_one_cpu(qemu_factory):
    q = qemu_factory(kernel(), smp=1, mem="256M", append=APPEND + " noalign", timeout=60)
    q.expect(r"traps self-test: misaligned ldrd ok, strd ok, ldm ok, stm ok; system 4, dword 2, multi 2" + NL)
    q.expect(r"traps self-test: vfp: through the unit ok, unit on ok, off after a switch ok, saved at the switch "
             r"ok, moved between CPUs not tried \(one CPU\)" + NL)
    q.expect(FIRST_TASK_STOP + NL)


def test_unhandled_alignment_fault_is_an_oops(qemu_factory):
    q = qemu_factory(kernel(), smp=1, mem="256M",
                     append=APPEND + "=oops", timeout=60)
    q.expect(r"traps self-test: misaligned exclusive load" + NL)
    q.expect(r"Alignment trap: not handling instruction e19[0-9a-f]{5} at \[<(c0[0-9a-f]{6})>\]" + NL)
    pc = q.match.group(1)
    q.expect(r"8<--- cut here ---" + NL)
    q.expect(r"Unhandled fault: alignment fault \(0x221\) at 0x[0-9a-f]{7}[13579bdf]" + NL)
    q.expect(r"Internal error: Oops: 221 \[#1\] SMP ARM" + NL)
    q.expect(r"pc : \[<" + pc + r">\]")
