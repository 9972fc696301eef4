"""The build's VFP/NEON check: it must refuse a freestanding image with a
VFP instruction outside the VFP support code, and accept one inside it."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "tools", "check_no_vfp.py")

CASES = [
    # (function name, instruction, accepted)
    ("plain_code", "add r0, r0, #1", True),
    ("plain_code", "vadd.f32 s0, s0, s1", False),
    ("plain_code", "vldr d0, [r0]", False),
    ("plain_code", "vmrs r0, fpscr", False),
    ("plain_code", "vld1.8 {d0}, [r0]", False),
    ("vfp_save_state", "vstmia r0, {d0-d15}", True),
    ("__vfp_support_entry", "vmrs r1, fpexc", True),
]


@pytest.mark.parametrize("func,insn,accepted", CASES)
def test_vfp_check(tmp_path, func, insn, accepted):
    src = tmp_path / "t.S"
    src.write_text(f"""
    .syntax unified
    .arm
    .fpu neon-vfpv4
    .text
    .global _start
_start:
    b {func}
    .type {func},%function
{func}:
    {insn}
    bx lr
    .size {func}, .-{func}
""")
    elf = tmp_path / "t.elf"
    subprocess.run(["arm-linux-gnueabihf-gcc", "-nostdlib", "-static", "-o", str(elf), str(src)],
                   check=True)
    r = subprocess.run([sys.executable, CHECK, str(elf)], capture_output=True, text=True)
    assert (r.returncode == 0) == accepted, r.stderr
    if not accepted:
        assert f"{func}:" in r.stderr
