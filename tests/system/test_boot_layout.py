"""The firmware file's byte layout, checked by the layout inspector
(tools/fwinspect.py) on the built files, and the inspector itself caught
on files with one field broken."""
import os
import struct
import subprocess
import sys

import pytest

from conftest import require
from qemu import ROOT, artefact

INSPECT = os.path.join(ROOT, "tools", "fwinspect.py")
FIXTURES = ("bootprobe_small", "bootprobe_big")


def inspect(path, *args):
    return subprocess.run([sys.executable, INSPECT, "-q", path, *args],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


@pytest.mark.parametrize("name", FIXTURES)
def test_built_firmware_files_pass_every_check(name):
    img = require(artefact("tests", "fixtures", "bootprobe", name + ".img"))
    r = inspect(img, "--kernel-bin", artefact("tests", "fixtures", "bootprobe", name + ".bin"),
                "--kernel-elf", artefact("tests", "fixtures", "bootprobe", name + ".elf"))
    assert r.returncode == 0, r.stdout


def test_real_firmware_file_passes_every_check():
    img = artefact("image", "quenday.img")
    if not os.path.exists(img):
        pytest.skip("the kernel is not part of this build yet")
    kernel = artefact("arch", "arm", "kernel")
    r = inspect(img, "--kernel-bin", os.path.join(kernel, "kavro.bin"),
                "--kernel-elf", os.path.join(kernel, "kavro.elf"))
    assert r.returncode == 0, r.stdout


def ext_table(data):
    return struct.unpack_from("<I", data, 0x38)[0]


def size_word(data):
    return struct.unpack_from("<I", data, ext_table(data) + 8)[0]


def put32(off_fn, value):
    def f(d):
        struct.pack_into("<I", d, off_fn(d), value(d) if callable(value) else value)
    return f


def xor_byte(off_fn, mask):
    def f(d):
        d[off_fn(d)] ^= mask
    return f


def payload(d):
    # The last magic before the size word: the decoder's own code holds
    # the magic bytes too.
    return d.rfind(b"\xfd7zXZ\0", 0x1000, size_word(d))


# (name, change, a check that must then fail)
BREAKS = [
    ("zImage magic", put32(lambda d: 0x24, 0x016F2819), "zImage magic"),
    ("branch", put32(lambda d: 0x20, 0xEA0003F7), "branch to the code"),
    ("end word", put32(lambda d: 0x2C, lambda d: len(d) - 0x200), "end of the stored image"),
    ("machine", put32(lambda d: 0x44, 0x000201C0), "Machine"),
    ("entry outside the code", put32(lambda d: 0x68, 0x10), "entry point inside .text"),
    ("image size", put32(lambda d: 0x90, lambda d: struct.unpack_from("<I", d, 0x90)[0] - 0x200),
     "SizeOfImage"),
    ("data raw size", put32(lambda d: 0x120, 0x400), ".data SizeOfRawData"),
    ("text flags", put32(lambda d: 0x10C, 0x60000040), ".text Characteristics"),
    ("filler", xor_byte(lambda d: 0x800, 1), "filler zero"),
    ("extension tag", put32(lambda d: ext_table(d) + 4, 0x5A534C4C), "extension tag KLSZ"),
    ("record length", put32(lambda d: ext_table(d), 7), "extension record length"),
    ("heap size", put32(lambda d: ext_table(d) + 20, 0x8000), "unpacking heap"),
    ("kernel bss", put32(lambda d: ext_table(d) + 12, 0x38ECC), "zero-initialised size from the kernel ELF"),
    ("size word", put32(size_word, lambda d: struct.unpack_from("<I", d, size_word(d))[0] + 1),
     "size word = the stream's uncompressed size"),
    ("stream flags", xor_byte(lambda d: payload(d) + 7, 0x0B), "stream flags"),
    ("branch filter", xor_byte(lambda d: payload(d) + 14, 0x0F), "filter 1"),
    ("dictionary", xor_byte(lambda d: payload(d) + 18, 0x01), "filter 2"),
    ("footer magic", xor_byte(lambda d: size_word(d) - 1, 0x20), "footer magic"),
    ("payload byte", xor_byte(lambda d: payload(d) + 100, 0x40), "xz unpacks the payload"),
]


@pytest.mark.parametrize("name,change,check", BREAKS, ids=[b[0] for b in BREAKS])
def test_inspector_names_the_broken_field(tmp_path, name, change, check):
    base = "bootprobe_small"
    src = require(artefact("tests", "fixtures", "bootprobe", base + ".img"))
    data = bytearray(open(src, "rb").read())
    change(data)
    bad = tmp_path / "bad.img"
    bad.write_bytes(data)
    r = inspect(str(bad), "--kernel-bin", artefact("tests", "fixtures", "bootprobe", base + ".bin"),
                "--kernel-elf", artefact("tests", "fixtures", "bootprobe", base + ".elf"))
    assert r.returncode == 1
    failed = [l for l in r.stdout.splitlines() if "BAD" in l or "failed" in l]
    assert any(check in l for l in failed), r.stdout


def test_header_instructions_change_nothing_on_the_way_to_the_code():
    """Disassembled by objdump: a loader executing from offset 0 meets two
    identical exclusive-ors of r5 (no flags set, so they cancel), six no-ops
    and a branch to 0x1000."""
    img = require(artefact("tests", "fixtures", "bootprobe", "bootprobe_small.img"))
    head = open(img, "rb").read()[:0x24]
    tmp = os.path.join(os.path.dirname(img), "head.bin")
    with open(tmp, "wb") as f:
        f.write(head)
    out = subprocess.run(["arm-linux-gnueabihf-objdump", "-D", "-b", "binary", "-marm", tmp],
                         stdout=subprocess.PIPE, text=True, check=True).stdout
    os.remove(tmp)
    insns = [l.split("\t", 2)[2].strip() for l in out.splitlines() if l.strip()[:2] in
             ("0:", "4:", "8:", "c:", "10", "14", "18", "1c", "20") and "\t" in l]
    assert insns[0] == insns[1] and insns[0].startswith("eor\tr5, r5, #")
    assert all(i.split()[0] == "nop" or i.startswith("mov\tr0, r0") for i in insns[2:8]), insns
    assert insns[8].startswith("b\t0x1000")
    assert head[:2] == b"MZ"
