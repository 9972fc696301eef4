"""The build's checks. The VFP/NEON check must refuse a freestanding image
with a VFP instruction outside the VFP support code, and accept one inside
it. The header check must find no freestanding object of the ARM build that
depends on a header of the cross sysroot or /usr/include, and must name an
object that does. The weak-symbol check must refuse an unresolved weak
reference or a weak default definition that is not on its allow-list."""
import os
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "tools", "check_no_vfp.py")
HEADER_CHECK = os.path.join(ROOT, "tools", "check_freestanding_headers.py")
ARM_BUILD = os.environ.get("QUENDAY_ARM_BUILD", os.path.join(ROOT, "build", "arm"))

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


def test_freestanding_objects_include_no_system_header():
    if not os.path.exists(os.path.join(ARM_BUILD, "build.ninja")):
        pytest.fail(f"no ARM build in {ARM_BUILD} (run make first)")
    r = subprocess.run([sys.executable, HEADER_CHECK, ARM_BUILD], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert "no system header" in r.stdout


def test_header_check_names_an_object_with_a_sysroot_header(tmp_path):
    cc_include = subprocess.run(["arm-linux-gnueabihf-gcc", "-print-file-name=include"], capture_output=True,
                                text=True, check=True).stdout.strip()
    (tmp_path / "limits.c").write_text("#include <limits.h>\nint m = INT_MAX;\n")
    (tmp_path / "user.c").write_text("#include <stdio.h>\nint u;\n")
    # The kernel side's flags: no system directory, ours and the compiler's.
    kernel = f"-nostdinc -isystem {cc_include} -I{ROOT}/include/klibc -ffreestanding"

    def build(bad):
        lines = ["rule cc", "  command = arm-linux-gnueabihf-gcc $flags -MD -MF $out.d -c $in -o $out",
                 "  depfile = $out.d", "  deps = gcc",
                 "build good.o: cc limits.c", f"  flags = {kernel}",
                 # Hosted user space may use the C library.
                 "build user.o: cc user.c", "  flags = -O2"]
        if bad:
            lines += ["build bad.o: cc limits.c", "  flags = -ffreestanding"]
        (tmp_path / "build.ninja").write_text("\n".join(lines) + "\n")
        subprocess.run(["ninja", "-C", str(tmp_path)], check=True, capture_output=True)
        return subprocess.run([sys.executable, HEADER_CHECK, str(tmp_path)], capture_output=True, text=True)

    r = build(True)
    assert r.returncode == 1
    assert "bad.o: includes /usr/arm-linux-gnueabihf/include/limits.h" in r.stderr, r.stderr
    assert "good.o" not in r.stderr and "user.o" not in r.stderr
    assert "1 freestanding object(s) include system headers" in r.stderr
    (tmp_path / "bad.o").unlink()
    r = build(False)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("1 freestanding objects, 0 not built yet")
WEAK_CHECK = os.path.join(ROOT, "tools", "check_weak_refs.py")

WEAK_CASES = [
    # (C sources linked into the image, split at "//--", accepted, name
    # reported)
    # A weak reference nothing defines links as 0: refused.
    ("void missing(void) __attribute__((weak));\n"
     "void _start(void) { if (missing) missing(); for (;;); }\n", False, "missing"),
    # The same reference with its definition in another object: accepted.
    ("void present(void) __attribute__((weak));\n"
     "void _start(void) { if (present) present(); for (;;); }\n"
     "//--\n"
     "void present(void) {}\n", True, None),
    # A reference whose only caller the link drops as unused still counts.
    ("void missing(void) __attribute__((weak));\n"
     "void unused(void) { if (missing) missing(); }\n"
     "void _start(void) { for (;;); }\n", False, "missing"),
    # A weak default that stands in for a missing definition: refused.
    ("__attribute__((weak)) void hook(void) {}\n"
     "void _start(void) { hook(); for (;;); }\n", False, "hook"),
    # An unimplemented system call aliased to the -ENOSYS entry: allowed.
    ("long sys_ni_syscall(void) { return -38; }\n"
     "long sys_frob(void) __attribute__((weak, alias(\"sys_ni_syscall\")));\n"
     "void _start(void) { sys_frob(); for (;;); }\n", True, None),
]


@pytest.mark.parametrize("source,accepted,name", WEAK_CASES)
def test_weak_reference_check(tmp_path, source, accepted, name):
    objs = []
    for i, text in enumerate(source.split("//--\n")):
        src = tmp_path / f"t{i}.c"
        src.write_text(text)
        objs.append(str(tmp_path / f"t{i}.o"))
        subprocess.run(["arm-linux-gnueabihf-gcc", "-O2", "-ffunction-sections", "-c", "-o", objs[-1],
                        str(src)], check=True)
    elf = tmp_path / "t.elf"
    subprocess.run(["arm-linux-gnueabihf-gcc", "-nostdlib", "-static", "-Wl,--gc-sections", "-o", str(elf)]
                   + objs, check=True)
    r = subprocess.run([sys.executable, WEAK_CHECK, str(elf)] + objs, capture_output=True, text=True)
    assert (r.returncode == 0) == accepted, r.stderr
    if name:
        assert f"  {name}" in r.stderr
