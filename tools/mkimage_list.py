#!/usr/bin/env python3
"""Writes the full entry list of the built-in archive (the format of
image/initramfs.list, file paths absolute) from the base list, BusyBox from
its armhf package with a link in /bin for each of its programs, the armhf C
library files the host's package manager lists, the installed tree of the
user space, the shared libraries its programs need beyond the C library
(looked up in the --lib-dir directories, in order), and a directory of extra
files:
    mkimage_list.py --base LIST --out LIST [--busybox-deb DEB --stage DIR]
                    [--libc-package NAME] [--root DIR [--lib-dir DIR...]]
                    [--extra DIR]
A path listed twice keeps its last entry: the installed tree's programs
replace BusyBox links of the same name, the extra files replace both.
The package's binary is only unpacked and read, never run."""
import argparse
import hashlib
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from elfread import Elf  # noqa: E402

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


# Where the image's loader finds shared libraries.
LIB_DIRS = ("lib/arm-linux-gnueabihf", "usr/lib/arm-linux-gnueabihf", "lib", "usr/lib")
RUNTIME_LIB_DIR = "lib/arm-linux-gnueabihf"


class Entries:
    def __init__(self):
        self.lines = []
        self.dirs = set()
        # path -> index in lines of its non-directory entry
        self.index = {}

    def put(self, path, line):
        """Adds a file, link or node; one already listed under the path is
        replaced where it stands."""
        if path in self.index:
            self.lines[self.index[path]] = line
        else:
            self.index[path] = len(self.lines)
            self.lines.append(line)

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
        self.put(path, f"f {path} {mode:04o} {os.path.abspath(src)}")

    def link(self, path, target):
        self.add_dirs(path)
        self.put(path, f"l {path} {target}")

    def files(self):
        """(path, source) of every regular file listed."""
        for line in self.lines:
            words = line.split()
            if words[0] == "f":
                yield words[1], words[3]


def add_busybox(ent, deb, stage):
    os.makedirs(stage, exist_ok=True)
    subprocess.run(["dpkg-deb", "-x", deb, stage], check=True)
    binary = os.path.join(stage, "bin", "busybox")
    ent.file("bin/busybox", 0o755, binary)
    for name in applet_names(binary):
        if name in SKIPPED_APPLETS or name == "busybox":
            continue
        ent.link(f"bin/{name}", "busybox")
    # BusyBox's own install places too (/usr/sbin/crond, /sbin/ip...), which
    # scripts name by their full paths; the program itself tells them, so
    # it runs under the user-mode emulator when the build machine has one.
    for path in applet_paths(binary):
        name = os.path.basename(path)
        if os.path.dirname(path) != "bin" and name not in SKIPPED_APPLETS and name != "busybox":
            ent.link(path, "/bin/busybox")
    # Scripts name their interpreter through env.
    ent.link("usr/bin/env", "/bin/busybox")


def applet_paths(binary):
    """The programs' install paths as BusyBox lists them (empty without
    the user-mode emulator)."""
    emulator = shutil.which("qemu-arm-static") or shutil.which("qemu-arm")
    if not emulator:
        print("mkimage_list: no qemu-arm: BusyBox's programs are linked in /bin only", file=sys.stderr)
        return []
    out = subprocess.run([emulator, binary, "--list-full"], capture_output=True, text=True, check=True).stdout
    return [line.strip() for line in out.splitlines() if line.strip()]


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


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def add_runtime_libs(ent, lib_dirs):
    """Adds, to the loader's directory, every shared library that a program
    or library of the list needs and the list does not have yet, and what
    those need in turn. A library found nowhere stops the build."""
    present = {os.path.basename(p) for p in ent.index if os.path.dirname(p) in LIB_DIRS}
    todo = [src for _, src in ent.files() if is_elf(src)]
    missing = []
    while todo:
        src = todo.pop()
        for name in Elf(src).needed():
            if name in present:
                continue
            found = next((os.path.join(d, name) for d in lib_dirs if os.path.exists(os.path.join(d, name))),
                         None)
            if not found:
                missing.append(f"{name} (needed by {src})")
                present.add(name)
                continue
            real = os.path.realpath(found)
            ent.file(f"{RUNTIME_LIB_DIR}/{name}", 0o755, real)
            present.add(name)
            todo.append(real)
    if missing:
        raise SystemExit("mkimage_list: shared libraries not found in " + ":".join(lib_dirs) + ": "
                         + ", ".join(missing))


def add_tree(ent, top):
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
    ap.add_argument("--root")
    ap.add_argument("--lib-dir", action="append", default=[])
    ap.add_argument("--extra")
    args = ap.parse_args()

    ent = Entries()
    base_dir = os.path.dirname(os.path.abspath(args.base))
    with open(args.base) as f:
        for line in f:
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            if words[0] == "f":
                words[3] = os.path.join(base_dir, words[3])
            if words[0] == "d":
                ent.dirs.add(words[1])
                ent.lines.append(" ".join(words))
            else:
                ent.put(words[1], " ".join(words))
    if args.busybox_deb:
        add_busybox(ent, args.busybox_deb, args.stage)
    if args.libc_package:
        add_libc(ent, args.libc_package)
    for top in (args.root, args.extra):
        if top and not os.path.isdir(top):
            print(f"mkimage_list: {top}: not a directory", file=sys.stderr)
            return 1
    if args.root:
        add_tree(ent, args.root)
        add_runtime_libs(ent, args.lib_dir)
    if args.extra:
        add_tree(ent, args.extra)
    text = "\n".join(ent.lines) + "\n"
    # Written again only when the list or the contents of one of its files
    # changed (installing again renews the files' times), so that the
    # archive is rebuilt only then; the digest of the contents is kept
    # beside the list.
    digest = hashlib.sha256()
    for _, src in ent.files():
        with open(src, "rb") as f:
            digest.update(hashlib.sha256(f.read()).digest())
    digest = digest.hexdigest() + "\n"
    try:
        with open(args.out) as f, open(args.out + ".digest") as d:
            if f.read() == text and d.read() == digest:
                return 0
    except OSError:
        pass
    with open(args.out, "w") as f:
        f.write(text)
    with open(args.out + ".digest", "w") as f:
        f.write(digest)
    return 0

if __name__ == "__main__":
    sys.exit(main())
