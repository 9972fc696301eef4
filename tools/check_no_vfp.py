#!/usr/bin/env python3
"""Fails when a freestanding ARM image contains a VFP or NEON instruction
outside the VFP support code (functions named vfp_* or __vfp_*).

The kernel side is built with -mgeneral-regs-only, but archives linked as they
are (libfdt, libgcc) and hand-written assembly are not covered by that flag;
this check looks at what was actually linked."""
import argparse
import re
import subprocess
import sys

# Mnemonics of the VFP/Advanced SIMD instruction classes in the ARM state,
# plus the old pre-UAL names. Every VFP/NEON mnemonic begins with "v" in UAL;
# the ARM state has no integer instruction that does.
VFP_RE = re.compile(r"^(v[a-z0-9]+|fmrx|fmxr|fmstat|fld[a-z]*|fst[a-z]*|fcpy[a-z]*|fmdrr|fmrrd)(\.|\s|$)")
FUNC_RE = re.compile(r"^[0-9a-f]+ <([^>]+)>:$")
INSN_RE = re.compile(r"^\s*[0-9a-f]+:\s+(?:[0-9a-f]{8}|[0-9a-f]{4}(?: [0-9a-f]{4})?)\s+(\S+)")
ALLOWED = ("vfp_", "__vfp_")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--objdump", default="arm-linux-gnueabihf-objdump")
    ap.add_argument("elf")
    args = ap.parse_args()
    out = subprocess.run([args.objdump, "-d", args.elf], capture_output=True,
                         text=True, check=True).stdout
    func = "?"
    bad = []
    for line in out.splitlines():
        m = FUNC_RE.match(line)
        if m:
            func = m.group(1)
            continue
        m = INSN_RE.match(line)
        if not m:
            continue
        insn = m.group(1)
        if VFP_RE.match(insn) and not func.startswith(ALLOWED):
            bad.append(f"{func}: {line.strip()}")
    if bad:
        print(f"{args.elf}: VFP/NEON instructions outside the VFP support code:",
              file=sys.stderr)
        for b in bad[:50]:
            print("  " + b, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
