#!/usr/bin/env python3
"""Writes the built-in initial RAM file system: a cpio "newc" archive of the
directory skeleton and the console node."""
import sys

ENTRIES = [
    # name, mode, major, minor
    ("dev", 0o040755, 0, 0),
    ("dev/console", 0o020600, 5, 1),
    ("proc", 0o040555, 0, 0),
    ("sys", 0o040555, 0, 0),
    ("tmp", 0o041777, 0, 0),
    ("root", 0o040700, 0, 0),
]


def entry(ino, name, mode, rmajor, rminor, data=b""):
    nb = name.encode() + b"\0"
    fields = [ino, mode, 0, 0, 2 if mode & 0o040000 else 1, 0, len(data), 0, 0, rmajor, rminor, len(nb), 0]
    hdr = b"070701" + b"".join(b"%08X" % f for f in fields)
    out = hdr + nb
    out += b"\0" * (-len(out) % 4)
    out += data + b"\0" * (-len(data) % 4)
    return out


def main():
    out = b""
    for i, (name, mode, ma, mi) in enumerate(ENTRIES, start=1):
        out += entry(i, name, mode, ma, mi)
    out += entry(0, "TRAILER!!!", 0, 0, 0)
    out += b"\0" * (-len(out) % 512)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
