#!/usr/bin/env python3
"""Fails when a freestanding object of an ARM build (one compiled with
-ffreestanding: the kernel, the boot wrapper, the test images) depends on a
header of the cross sysroot or of the build machine (/usr/arm-linux-gnueabihf/
include, /usr/include): those are the C library's and the kernel-interface
headers, which the kernel side must not see. Reads the compile commands and
the recorded header dependencies of a Ninja build directory."""
import argparse
import json
import shlex
import subprocess
import sys

FORBIDDEN = ("/usr/arm-linux-gnueabihf/include/", "/usr/include/")


def freestanding_objects(build):
    out = subprocess.run(["ninja", "-C", build, "-t", "compdb"], capture_output=True, text=True,
                         check=True).stdout
    objs = set()
    for entry in json.loads(out):
        args = entry.get("arguments") or shlex.split(entry["command"])
        if "-ffreestanding" in args and "-o" in args:
            objs.add(entry.get("output") or args[args.index("-o") + 1])
    return objs


def dependencies(build):
    """{object: [header, ...]} from Ninja's dependency log."""
    out = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True,
                         check=True).stdout
    deps = {}
    obj = None
    for line in out.splitlines():
        if not line.strip():
            continue
        if not line.startswith(" "):
            obj = line.split(":", 1)[0]
            deps[obj] = []
        elif obj is not None:
            deps[obj].append(line.strip())
    return deps


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", help="the Ninja build directory")
    args = ap.parse_args()
    objs = freestanding_objects(args.build)
    deps = dependencies(args.build)
    bad = 0
    for obj in sorted(objs):
        headers = [h for h in deps.get(obj, []) if h.startswith(FORBIDDEN)]
        for h in headers:
            print(f"{obj}: includes {h}", file=sys.stderr)
        bad += bool(headers)
    if bad:
        print(f"{bad} freestanding object(s) include system headers", file=sys.stderr)
        return 1
    missing = [o for o in objs if o not in deps]
    print(f"{len(objs)} freestanding objects, {len(missing)} not built yet, no system header")
    return 0


if __name__ == "__main__":
    sys.exit(main())
