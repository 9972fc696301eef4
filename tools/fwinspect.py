#!/usr/bin/env python3
"""Prints and checks the layout of a firmware file: the zImage header, the
PE/COFF headers and section table, the filler, the extension table, the XZ
payload (stream header, block header and filters, LZMA2 chunks, index and
footer) and the size word after it.

Every fixed field is checked against its value and every layout-dependent
field against the rule that derives it. With --kernel-bin the payload is
also unpacked with xz and compared with the kernel image; with --kernel-elf
the zero-initialised size is checked against the kernel's ELF file.

Exit status 0 when every check passes, 1 otherwise."""
import argparse
import os
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fwlayout  # noqa: E402


class Report:
    def __init__(self, quiet):
        self.quiet = quiet
        self.bad = []

    def check(self, name, got, want, fmt="{:#x}"):
        ok = got == want
        show = (lambda v: fmt.format(v)) if isinstance(got, int) and isinstance(want, int) else repr
        line = f"{name:44s} {show(got)}" + ("" if ok else f"  BAD (want {show(want)})")
        if not ok:
            self.bad.append(name)
        if not self.quiet or not ok:
            print(line)
        return ok

    def info(self, text):
        if not self.quiet:
            print(text)


def varint(buf, pos):
    v = shift = 0
    for i in range(9):
        b = buf[pos + i]
        v |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return v, pos + i + 1
    raise ValueError("variable-length integer too long")


def lzma2_chunks(buf, pos, end):
    """Counts LZMA2 chunks from pos; returns (count, position after the end
    marker)."""
    n = 0
    while pos < end:
        c = buf[pos]
        if c == 0:
            return n, pos + 1
        if c in (1, 2):
            size = (buf[pos + 1] << 8 | buf[pos + 2]) + 1
            pos += 3 + size
        elif c >= 0x80:
            packed = (buf[pos + 3] << 8 | buf[pos + 4]) + 1
            pos += 5 + (1 if c >= 0xC0 else 0) + packed
        else:
            raise ValueError(f"bad LZMA2 control byte {c:#x} at {pos:#x}")
        n += 1
    raise ValueError("LZMA2 data runs past the stream")


def inspect_payload(buf, r, start, end):
    """Checks the XZ stream buf[start:end]; returns its uncompressed size as
    the index records it."""
    s = buf[start:end]
    r.check("payload: stream magic", bytes(s[:6]), b"\xfd7zXZ\0")
    r.check("payload: stream flags (CRC32 check)", bytes(s[6:8]), b"\x00\x01")
    r.check("payload: stream header CRC32", struct.unpack_from("<I", s, 8)[0],
            zlib.crc32(s[6:8]))
    hsize = (s[12] + 1) * 4
    r.check("payload: block header size byte", s[12], 0x02)
    r.check("payload: block flags (2 filters, no sizes)", s[13], 0x01)
    r.check("payload: filter 1 (ARM branch converter)", bytes(s[14:16]), b"\x07\x00")
    r.check("payload: filter 2 (LZMA2, 32 MiB dictionary)", bytes(s[16:19]), b"\x21\x01\x1a")
    r.check("payload: block header padding", bytes(s[19:20]), b"\x00")
    r.check("payload: block header CRC32", struct.unpack_from("<I", s, 12 + hsize - 4)[0],
            zlib.crc32(s[12:12 + hsize - 4]))
    footer = s[-12:]
    r.check("payload: footer magic", bytes(footer[10:12]), b"YZ")
    r.check("payload: footer flags", bytes(footer[8:10]), b"\x00\x01")
    backward = struct.unpack_from("<I", footer, 4)[0]
    r.check("payload: footer CRC32", struct.unpack_from("<I", footer, 0)[0],
            zlib.crc32(footer[4:10]))
    index_size = (backward + 1) * 4
    ipos = len(s) - 12 - index_size
    r.check("payload: index indicator", s[ipos], 0)
    nrec, p = varint(s, ipos + 1)
    r.check("payload: index records (one block)", nrec, 1)
    unpadded, p = varint(s, p)
    usize, p = varint(s, p)
    # The index is the indicator, the count and one record, padded to 4
    # bytes, then its CRC32 (16 bytes for a kernel of some MiB).
    want_index = ((p - ipos + 3) & ~3) + 4
    r.check("payload: footer backward size = index size", backward, want_index // 4 - 1)
    r.check("payload: index CRC32", struct.unpack_from("<I", s, ipos + want_index - 4)[0],
            zlib.crc32(s[ipos:ipos + want_index - 4]))
    try:
        chunks, after = lzma2_chunks(s, 12 + hsize, ipos)
        r.info(f"{'payload: LZMA2 chunks':44s} {chunks}")
        block_end = 12 + hsize + ((after - 12 - hsize + 3) & ~3)
        r.check("payload: block ends at the CRC32 before the index", block_end + 4, ipos)
        r.check("payload: index unpadded size", unpadded, after - 12 + 4)
    except (ValueError, IndexError) as e:
        r.check("payload: LZMA2 chunk walk", str(e), "ok")
    r.info(f"{'payload: uncompressed size (index)':44s} {usize:#x}")
    return usize


def inspect(path, kernel_bin=None, kernel_elf=None, quiet=False, xz="xz"):
    with open(path, "rb") as f:
        buf = bytearray(f.read())
    r = Report(quiet)
    if len(buf) < 0x1000:
        r.check("file length", len(buf), 0x1000)
        return r
    p = fwlayout.pieces_from_file(buf)
    for off, fmt, want, name in fwlayout.expected_fields(p):
        got = fwlayout.read_field(buf, off, fmt)
        r.check(f"{off:#07x} {name}", got, want)

    # Rules that tie the fields to the file itself.
    r.check(".data virtual size holds the stored data and a 4 KiB stack",
            p.data_vsize >= p.data_end - p.data_start + fwlayout.STACK_SIZE, True)
    r.check("filler zero from 0x140 to 0x1000", any(buf[0x140:0x1000]), False)
    r.check("initialised data on a 4 KiB boundary", p.data_start % 0x1000, 0)
    r.check("stored .data is whole 512-byte blocks", (p.data_end - p.data_start) % 0x200, 0)
    r.check("entry point inside .text", fwlayout.CODE_START <= p.efi_entry < p.data_start, True)
    r.check("extension table inside .text", fwlayout.CODE_START <= p.ext_table < p.data_start, True)
    r.check("size word before the initialised data", p.size_word + 4 <= p.data_start, True)
    try:
        recs = [t for t, _ in fwlayout.parse_ext_table(buf, p.ext_table)]
    except ValueError as e:
        recs = str(e)
    r.check("extension records (one KLSZ)", recs, [fwlayout.KLSZ])

    # The payload ends where the size word begins; find its start.
    start = buf.rfind(b"\xfd7zXZ\0", 0x1000, p.size_word)
    if start < 0:
        r.check("payload found", False, True)
        return r
    r.info(f"{'payload: offset':44s} {start:#x}")
    r.info(f"{'payload: length':44s} {p.size_word - start:#x}")
    usize = inspect_payload(buf, r, start, p.size_word)
    stored = struct.unpack_from("<I", buf, p.size_word)[0]
    r.check("size word = the stream's uncompressed size", stored, usize)
    r.check("zeros from the size word to the data", any(buf[p.size_word + 4:p.data_start]), False)

    if kernel_bin or kernel_elf:
        out = subprocess.run([xz, "-dc", "--format=xz", "--single-stream"],
                             input=bytes(buf[start:p.size_word]), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        r.check("xz unpacks the payload", out.returncode, 0, "{}")
        if kernel_bin:
            with open(kernel_bin, "rb") as f:
                kernel = f.read()
            r.check("payload equals the kernel image", out.stdout == kernel, True)
            r.check("size word = kernel image length", stored, len(kernel))
        if kernel_elf:
            from elfread import Elf
            r.check("zero-initialised size from the kernel ELF", p.kernel_bss,
                    Elf(kernel_elf).zero_initialised_size())
    return r


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("file")
    ap.add_argument("--kernel-bin")
    ap.add_argument("--kernel-elf")
    ap.add_argument("-q", "--quiet", action="store_true", help="print only failures")
    a = ap.parse_args()
    r = inspect(a.file, a.kernel_bin, a.kernel_elf, a.quiet)
    if r.bad:
        print(f"{a.file}: {len(r.bad)} check(s) failed: {', '.join(r.bad)}")
        return 1
    if not a.quiet:
        print(f"{a.file}: layout ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
