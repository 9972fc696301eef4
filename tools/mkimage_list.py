#!/usr/bin/env python3
"""Writes the full entry list of the built-in archive (the format of
image/initramfs.list, file paths absolute) from the base list, BusyBox from
its armhf package with a link in /bin for each of its programs, the armhf C
library files the host's package manager lists, and a directory of extra
files:
    mkimage_list.py --base LIST --out LIST [--busybox-deb DEB --stage DIR]
                    [--libc-package NAME] [--extra DIR]
The package's binary is only unpacked and read, never run."""
import argparse
import os
import subprocess
import sys

# Programs whose link would shadow what the image provides itself.
SKIPPED_APPLETS = {"linuxrc"}


def applet_names(binary):
    """The program names BusyBox carries: its sorted, NUL-separated name
    table, which starts with "[" and "[["."""
    with open(binary, "rb") as f:
        data = f.read()
    start = data.find(b"[\0[[\0")
    if start < 0:
        raise SystemExit(f"{binary}: no program name table found")
    names = []
    pos = start
    while True:
        end = data.index(b"\0", pos)
        name = data[pos:end]
        if not name:
            break
        names.append(name.decode("ascii"))
        pos = end + 1
    if len(names) < 10 or names != sorted(names):
        raise SystemExit(f"{binary}: the program name table is not what was expected")
    return names


class Entries:
    def __init__(self):
        self.lines = []
        self.dirs = set()

    def add_dirs(self, path):
        parts = path.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            d = "/".join(parts[:i])
            if d and d not in self.dirs:
                self.dirs.add(d)
                self.lines.append(f"d {d} 0755")

    def dir(self, path, mode):
        self.add_dirs(path)
        if path not in self.dirs:
            self.dirs.add(path)
            self.lines.append(f"d {path} {mode:04o}")

    def file(self, path, mode, src):
        self.add_dirs(path)
        self.lines.append(f"f {path} {mode:04o} {os.path.abspath(src)}")

    def link(self, path, target):
        self.add_dirs(path)
        self.lines.append(f"l {path} {target}")


def add_busybox(ent, deb, stage):
    os.makedirs(stage, exist_ok=True)
    subprocess.run(["dpkg-deb", "-x", deb, stage], check=True)
    binary = os.path.join(stage, "bin", "busybox")
    ent.file("bin/busybox", 0o755, binary)
    for name in applet_names(binary):
        if name in SKIPPED_APPLETS or name == "busybox":
            continue
        ent.link(f"bin/{name}", "busybox")
    # Scripts name their interpreter through env.
    ent.link("usr/bin/env", "/bin/busybox")


def add_libc(ent, package):
    out = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True, check=True).stdout
    for path in sorted(out.split()):
        rel = path.lstrip("/")
        base = os.path.basename(path)
        if ".so" not in base or "/gconv/" in path or not (rel.startswith("lib/") or rel.startswith("usr/lib/")):
            continue
        if os.path.islink(path):
            ent.link(rel, os.readlink(path))
        elif os.path.isfile(path):
            ent.file(rel, 0o755, path)


def add_extra(ent, top):
    for root, dirs, files in os.walk(top):
        dirs.sort()
        rel_root = os.path.relpath(root, top)
        for d in dirs:
            rel = os.path.normpath(os.path.join(rel_root, d))
            st = os.lstat(os.path.join(root, d))
            if os.path.islink(os.path.join(root, d)):
                ent.link(rel, os.readlink(os.path.join(root, d)))
            else:
                ent.dir(rel, st.st_mode & 0o7777)
        for name in sorted(files):
            src = os.path.join(root, name)
            rel = os.path.normpath(os.path.join(rel_root, name))
            if os.path.islink(src):
                ent.link(rel, os.readlink(src))
            else:
                ent.file(rel, os.stat(src).st_mode & 0o7777, src)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--base", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--busybox-deb")
    ap.add_argument("--stage")
    ap.add_argument("--libc-package")
    ap.add_argument("--extra")
    args = ap.parse_args()

    ent = Entries()
    base_dir = os.path.dirname(os.path.abspath(args.base))
    with open(args.base) as f:
        for line in f:
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            if words[0] == "d":
                ent.dirs.add(words[1])
            if words[0] == "f":
                words[3] = os.path.join(base_dir, words[3])
            ent.lines.append(" ".join(words))
    if args.busybox_deb:
        add_busybox(ent, args.busybox_deb, args.stage)
    if args.libc_package:
        add_libc(ent, args.libc_package)
    if args.extra:
        if not os.path.isdir(args.extra):
            print(f"mkimage_list: {args.extra}: not a directory", file=sys.stderr)
            return 1
        add_extra(ent, args.extra)
    text = "\n".join(ent.lines) + "\n"
    # Written again only when the list or one of its files changed, so that
    # the archive is rebuilt only then.
    try:
        with open(args.out) as f:
            same = f.read() == text
        listed = [line.split()[3] for line in ent.lines if line.startswith("f ")]
        newest = max((os.stat(p).st_mtime for p in listed), default=0)
        if same and newest <= os.stat(args.out).st_mtime:
            return 0
    except OSError:
        pass
    with open(args.out, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
