"""Non-coherent DMA on ARM: the generic mapping code calls the architecture's
cache maintenance through ordinary references (a missing definition fails
the link instead of becoming a silent no-op), and the ARM definitions clean,
invalidate, or clean and invalidate with the v7 routines."""
import re
import subprocess

import pytest

from conftest import require
from qemu import artefact

HOOKS = ("arch_sync_dma_for_device", "arch_sync_dma_for_cpu")
CLEAN, INV, FLUSH = "v7_clean_dcache_area", "v7_inv_dcache_area", "v7_flush_kern_dcache_area"


def symbols(lib):
    """{name: set of nm types} of a static library, names demangled without
    their parameter lists."""
    out = subprocess.run(["arm-linux-gnueabihf-nm", "-C", lib], capture_output=True, text=True,
                         check=True).stdout
    found = {}
    for line in out.splitlines():
        m = re.match(r"^\s*(?:[0-9a-f]+\s+)?([A-Za-z])\s+([^(\s]+)", line)
        if m:
            found.setdefault(m.group(2), set()).add(m.group(1))
    return found


def calls_by_function(lib):
    """{function: set of symbols it calls or jumps to}, from the relocations
    of the library's code."""
    out = subprocess.run(["arm-linux-gnueabihf-objdump", "-dr", "-C", lib], capture_output=True, text=True,
                         check=True).stdout
    calls, current = {}, None
    for line in out.splitlines():
        m = re.match(r"^[0-9a-f]+ <([^(>]+)", line)
        if m:
            current = calls.setdefault(m.group(1), set())
            continue
        m = re.search(r"R_ARM_(?:CALL|JUMP24|THM_CALL)\s+([^(\s]+)", line)
        if m and current is not None:
            current.add(m.group(1))
    return calls


def test_generic_dma_code_needs_the_hooks():
    syms = symbols(require(artefact("kernel", "dma", "libkavro_dma.a")))
    for hook in HOOKS:
        assert syms.get(hook) == {"U"}, (hook, syms.get(hook))


def test_arm_defines_the_hooks_with_the_v7_routines():
    lib = require(artefact("arch", "arm", "kernel", "libarm_mm.a"))
    syms = symbols(lib)
    for hook in HOOKS:
        assert "T" in syms.get(hook, set()), (hook, syms.get(hook))
    calls = calls_by_function(lib)
    # To the device: clean, invalidate or both, by direction.
    assert {CLEAN, INV, FLUSH} <= calls["arch_sync_dma_for_device"]
    # Back to the CPU: only invalidation (a clean would write stale lines
    # over what the device wrote).
    assert calls["arch_sync_dma_for_cpu"] & {CLEAN, INV, FLUSH} == {INV}
