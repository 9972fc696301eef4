#!/usr/bin/env python3
"""Writes a cpio "newc" archive from an entry list (see image/initramfs.list):
    mkcpio.py LIST OUTPUT"""
import os
import sys


def entry(ino, name, mode, nlink=1, data=b"", rmajor=0, rminor=0):
    nb = name.encode() + b"\0"
    fields = [ino, mode, 0, 0, nlink, 0, len(data), 0, 0, rmajor, rminor, len(nb), 0]
    out = b"070701" + b"".join(b"%08X" % f for f in fields) + nb
    out += b"\0" * (-len(out) % 4)
    return out + data + b"\0" * (-len(data) % 4)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    base = os.path.dirname(os.path.abspath(sys.argv[1]))
    out = b""
    ino = 0
    with open(sys.argv[1]) as f:
        for number, line in enumerate(f, start=1):
            words = line.split()
            if not words or words[0].startswith("#"):
                continue
            ino += 1
            kind, name = words[0], words[1]
            if kind == "d":
                out += entry(ino, name, 0o040000 | int(words[2], 8), nlink=2)
            elif kind in ("c", "b"):
                mode = (0o020000 if kind == "c" else 0o060000) | int(words[2], 8)
                out += entry(ino, name, mode, rmajor=int(words[3]), rminor=int(words[4]))
            elif kind == "f":
                with open(os.path.join(base, words[3]), "rb") as data:
                    out += entry(ino, name, 0o100000 | int(words[2], 8), data=data.read())
            elif kind == "l":
                out += entry(ino, name, 0o120777, data=words[2].encode())
            else:
                print(f"{sys.argv[1]}:{number}: unknown entry kind {kind!r}", file=sys.stderr)
                return 1
    out += entry(0, "TRAILER!!!", 0)
    out += b"\0" * (-len(out) % 512)
    with open(sys.argv[2], "wb") as f:
        f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
