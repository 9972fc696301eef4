#!/usr/bin/env python3
"""Builds the firmware file in two steps around the wrapper's link.

  mkfirmware.py payload --kernel-bin K.bin --out-xz P.xz --out-asm P.S
      compresses the kernel image into one XZ stream (ARM branch converter,
      LZMA2 with a 32 MiB dictionary, CRC32) and writes the assembler file
      that places the stream and its size word in the wrapper.

  mkfirmware.py pack --wrapper W.elf --kernel-elf K.elf --kernel-bin K.bin
                     --objcopy OBJCOPY -o FILE
      lays the linked wrapper out as the firmware file and fills every
      header, PE/COFF and extension-table field by its rule.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fwlayout  # noqa: E402
from elfread import Elf  # noqa: E402

# One block without size fields in its header (single-threaded), filters ARM
# then LZMA2 with a 32 MiB dictionary, CRC32 check.
XZ_OPTIONS = ["--format=xz", "--check=crc32", "--arm", "--lzma2=preset=6,dict=32MiB",
              "--threads=1"]


def fail(msg):
    sys.stderr.write(f"mkfirmware: {msg}\n")
    sys.exit(1)


def cmd_payload(a):
    with open(a.kernel_bin, "rb") as f:
        kernel = f.read()
    if len(kernel) > 0xFFFFFFFF:
        fail("kernel image too large for the size word")
    xz = subprocess.run([a.xz] + XZ_OPTIONS + ["-c"],
                        input=kernel, stdout=subprocess.PIPE, check=True).stdout
    with open(a.out_xz, "wb") as f:
        f.write(xz)
    size = struct.pack("<I", len(kernel))
    with open(a.out_asm, "w") as f:
        f.write("@ Generated: the kernel image as one XZ stream, then its size.\n")
        f.write('    .section .piggydata, "a"\n')
        f.write(f'    .incbin "{os.path.abspath(a.out_xz)}"\n')
        f.write("    .byte " + ", ".join(f"0x{b:02x}" for b in size) + "\n")


def cmd_pack(a):
    w = Elf(a.wrapper)
    sym = w.symbols()
    need = ["wrapper_start", "efi_pe_entry", "ext_table", "input_data", "input_data_end",
            "_data_start", "_edata", "wrapper_stack_top", "_got_start", "_got_end"]
    missing = [n for n in need if n not in sym]
    if missing:
        fail(f"{a.wrapper}: symbols missing: {' '.join(missing)}")
    with open(a.kernel_bin, "rb") as f:
        kernel_len = len(f.read())
    kernel_bss = Elf(a.kernel_elf).zero_initialised_size() if a.kernel_elf else 0

    with tempfile.TemporaryDirectory() as tmp:
        raw_path = os.path.join(tmp, "raw")
        subprocess.run([a.objcopy, "-O", "binary", a.wrapper, raw_path], check=True)
        with open(raw_path, "rb") as f:
            buf = bytearray(f.read())

    if sym["wrapper_start"] != fwlayout.CODE_START:
        fail(f"the code must start at {fwlayout.CODE_START:#x}, not {sym['wrapper_start']:#x}")
    if len(buf) != sym["_edata"]:
        fail(f"stored image is {len(buf):#x} bytes, its initialised data ends at {sym['_edata']:#x}")
    if sym["_data_start"] % 0x1000 or sym["_edata"] % 0x200:
        fail("initialised data misaligned")
    if sym["_got_start"] != sym["_data_start"]:
        fail("the global-offset table must open the initialised data")
    size_word = sym["input_data_end"] - 4
    (stored,) = struct.unpack_from("<I", buf, size_word)
    if stored != kernel_len:
        fail(f"size word {stored} differs from the kernel image's {kernel_len} bytes")
    if buf[sym["input_data"]:sym["input_data"] + 6] != b"\xfd7zXZ\0":
        fail("the payload is not an XZ stream")
    if any(buf[0x138:0x1000]):
        fail("header room is not empty")

    p = fwlayout.Pieces(code_start=sym["wrapper_start"], efi_entry=sym["efi_pe_entry"],
                        ext_table=sym["ext_table"], size_word=size_word,
                        data_start=sym["_data_start"], data_end=sym["_edata"],
                        stack_top=sym["wrapper_stack_top"], kernel_bss=kernel_bss)
    fwlayout.write_fields(buf, fwlayout.expected_fields(p))
    tmp_out = a.output + ".tmp"
    with open(tmp_out, "wb") as f:
        f.write(buf)
    os.replace(tmp_out, a.output)


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    pp = sub.add_parser("payload")
    pp.add_argument("--kernel-bin", required=True)
    pp.add_argument("--out-xz", required=True)
    pp.add_argument("--out-asm", required=True)
    pp.add_argument("--xz", default="xz")
    pk = sub.add_parser("pack")
    pk.add_argument("--wrapper", required=True)
    pk.add_argument("--kernel-elf")
    pk.add_argument("--kernel-bin", required=True)
    pk.add_argument("--objcopy", default="arm-linux-gnueabihf-objcopy")
    pk.add_argument("-o", "--output", required=True)
    a = ap.parse_args()
    {"payload": cmd_payload, "pack": cmd_pack}[a.cmd](a)


if __name__ == "__main__":
    main()
