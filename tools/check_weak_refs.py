#!/usr/bin/env python3
"""Fails when a freestanding ARM image links an unresolved weak reference,
or keeps a weak default definition, that is not on the allow-list below.

An unresolved weak reference links as address 0: a call site that tests it
quietly skips the work, one that does not jumps to 0; a weak default
definition quietly stands in for a missing real one. Services that are
always part of the kernel are referenced strongly, so that a missing one is
a link error; services that plug in later register themselves at run time.

The static link leaves no trace of an unresolved weak reference in the
image's symbol table, so the references are read from the objects that went
into it (the archives linked whole) and matched against what the image
defines."""
import argparse
import fnmatch
import subprocess
import sys

# Weak symbols an image may keep (unresolved references and weak default
# definitions), with the reason for each.
ALLOWED = {
    # The system-call table: a call that is not implemented yet is an alias
    # of sys_ni_syscall, whose -ENOSYS is the defined answer for it.
    "sys_*": "unimplemented system calls answer -ENOSYS",
}


def nm_lines(nm, path):
    out = subprocess.run([nm, path], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) in (2, 3) and len(parts[-2]) == 1:
            yield parts[-2], parts[-1], len(parts) == 3


def allowed(name):
    return any(fnmatch.fnmatchcase(name, pat) for pat in ALLOWED)


def weak_symbols(nm, elf, inputs):
    """(unresolved weak references, weak definitions) of the image, whose
    inputs are linked whole."""
    defined = set()
    weak_defs = set()
    for kind, name, has_value in nm_lines(nm, elf):
        if has_value and kind not in ("U", "w", "v"):
            defined.add(name)
            if kind in ("W", "V"):
                weak_defs.add(name)
    refs = set()
    for path in inputs:
        for kind, name, has_value in nm_lines(nm, path):
            if kind in ("w", "v") and not has_value:
                refs.add(name)
            elif has_value and kind not in ("U", "w", "v"):
                # Linked whole: defined, even where the section holding it
                # was collected as unused together with its callers.
                defined.add(name)
    return sorted(refs - defined), sorted(weak_defs)


def demangle(names):
    if not names:
        return []
    try:
        out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True,
                             text=True, check=True).stdout.splitlines()
        return out if len(out) == len(names) else names
    except OSError:
        return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", default="arm-linux-gnueabihf-nm")
    ap.add_argument("--list", action="store_true",
                    help="print every weak symbol found, allowed or not")
    ap.add_argument("elf")
    ap.add_argument("inputs", nargs="*", help="the objects and archives linked into the image")
    args = ap.parse_args()
    refs, defs = weak_symbols(args.nm, args.elf, args.inputs)
    if args.list:
        for what, names in (("unresolved weak reference", refs), ("weak definition", defs)):
            for n, d in zip(names, demangle(names)):
                print(f"{what}: {d}{'' if allowed(n) else '  (not allowed)'}")
    status = 0
    for what, names in (("unresolved weak references (a silent no-op when called)", refs),
                        ("weak default definitions (a silent stand-in for a missing one)", defs)):
        bad = [n for n in names if not allowed(n)]
        if bad:
            print(f"{args.elf}: {what}:", file=sys.stderr)
            for n, d in zip(bad, demangle(bad)):
                print("  " + (d if d == n else f"{d} ({n})"), file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
