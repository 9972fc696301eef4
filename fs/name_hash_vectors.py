#!/usr/bin/env python3
"""Independent model of the name hash: prints "salt name hash" vectors."""
M = 0xFFFFFFFF


def rol(w, s):
    return ((w << s) | (w >> (32 - s))) & M


def full_name_hash(salt, name):
    x, y = 0, salt & M
    i = 0
    while len(name) - i >= 4:
        a = int.from_bytes(name[i:i + 4], "little")
        x ^= a
        y ^= x
        x = rol(x, 7)
        x = (x + y) & M
        y = rol(y, 20)
        y = (y * 9) & M
        i += 4
    x ^= int.from_bytes(name[i:] + b"\0" * 4, "little") & M
    return ((y ^ ((x * 0x61C88647) & M)) * 0x61C88647) & M


# Names as hex ("-" for the empty one): bytes at and above 0x80 among them.
for salt in (0, 0x12345678, 0xDEADBEEF):
    for name in (b"", b"a", b"ab", b"abc", b"abcd", b"abcde", b"bin", b"sbin/init", b"a" * 35, b"0123456789" * 4,
                 b"\xff", b"\x80\xfe\x7f", b"caf\xc3\xa9", b"\xff" * 8 + b"z"):
        print("%d %s %d" % (salt, name.hex() or "-", full_name_hash(salt, name)))
