#!/usr/bin/env python3
"""Independent model of the futex key hash: prints "w0 w1 w2 w3 hash" vectors
(the Jenkins lookup3 word hash of w0..w2 seeded with w3)."""
M = 0xFFFFFFFF


def rot(x, k):
    return ((x << k) | (x >> (32 - k))) & M


def hashword(words, initval):
    n = len(words)
    a = b = c = (0xDEADBEEF + (n << 2) + initval) & M
    i = 0
    while n > 3:
        a = (a + words[i]) & M
        b = (b + words[i + 1]) & M
        c = (c + words[i + 2]) & M
        a = (a - c) & M; a ^= rot(c, 4); c = (c + b) & M
        b = (b - a) & M; b ^= rot(a, 6); a = (a + c) & M
        c = (c - b) & M; c ^= rot(b, 8); b = (b + a) & M
        a = (a - c) & M; a ^= rot(c, 16); c = (c + b) & M
        b = (b - a) & M; b ^= rot(a, 19); a = (a + c) & M
        c = (c - b) & M; c ^= rot(b, 4); b = (b + a) & M
        n -= 3
        i += 3
    if n == 0:
        return c
    if n >= 3:
        c = (c + words[i + 2]) & M
    if n >= 2:
        b = (b + words[i + 1]) & M
    a = (a + words[i]) & M
    c ^= b; c = (c - rot(b, 14)) & M
    a ^= c; a = (a - rot(c, 11)) & M
    b ^= a; b = (b - rot(a, 25)) & M
    c ^= b; c = (c - rot(b, 16)) & M
    a ^= c; a = (a - rot(c, 4)) & M
    b ^= a; b = (b - rot(a, 14)) & M
    c ^= b; c = (c - rot(b, 24)) & M
    return c


keys = [
    (0, 0, 0, 0),
    (0xC0DE1000, 0, 0x00010000, 0x4),
    (0xC0DE1000, 0, 0x00010000, 0x6),   # the same word as a shared anonymous key
    (7, 0, 3, 0x11),                     # inode sequence 7, page 3, offset 16, file key
    (0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFF000, 0xFFC),
    (0x12345678, 0x9ABCDEF0, 0x0BADF000, 0x7F8),
]
for k in keys:
    print("%d %d %d %d %d" % (k[0], k[1], k[2], k[3], hashword(list(k[:3]), k[3])))
