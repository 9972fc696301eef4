"""The firmware file's layout: the fixed fields of its zImage and PE/COFF
headers and of its extension table, and the rules that derive the others
from the sizes of the pieces. Shared by the packer (mkfirmware.py) and the
inspector (fwinspect.py)."""
import struct

ZIMAGE_MAGIC = 0x016F2818
MZ_INSN = 0xE2255A4D          # eor r5, r5, #0x4d000: bytes "MZ" first
NOP = 0xE1A00000              # mov r0, r0
HINT_NOP = 0xE320F000         # nop
BYTE_ORDER = 0x04030201
EXT_MARK = 0x45454545         # "EEEE"
PE_OFFSET = 0x40
KLSZ = 0x5A534C4B             # "KLSZ"
KERNEL_OFFSET = 0x8000
UNPACK_HEAP = 0x10000
STACK_SIZE = 0x1000
CODE_START = 0x1000
EXT_WORDS = 6

IMAGE_FILE_MACHINE_ARMNT = 0x01C2
TEXT_FLAGS = 0x60000020
DATA_FLAGS = 0xC0000040


def align_up(v, a):
    return (v + a - 1) & ~(a - 1)


def branch_to(src, dst):
    """ARM B instruction at src jumping to dst."""
    return 0xEA000000 | (((dst - src - 8) >> 2) & 0xFFFFFF)


class Pieces:
    """Offsets of the pieces, as the linked wrapper places them."""

    def __init__(self, code_start, efi_entry, ext_table, size_word, data_start,
                 data_end, stack_top, kernel_bss):
        self.code_start = code_start
        self.efi_entry = efi_entry
        self.ext_table = ext_table
        self.size_word = size_word
        self.data_start = data_start
        self.data_end = data_end        # end of the stored file
        self.stack_top = stack_top
        self.kernel_bss = kernel_bss

    @property
    def text_size(self):
        return self.data_start - CODE_START

    @property
    def data_vsize(self):
        return align_up(self.stack_top - self.data_start, 0x200)

    @property
    def image_size(self):
        return align_up(self.stack_top, 0x200)


def expected_fields(p):
    """(offset, struct format, value, name) of every header field."""
    f = []

    def add(off, fmt, val, name):
        f.append((off, fmt, val, name))

    add(0x00, "<I", MZ_INSN, "MZ instruction")
    add(0x04, "<I", MZ_INSN, "MZ instruction, cancelling")
    for i in range(6):
        add(0x08 + 4 * i, "<I", NOP, f"no-op {i}")
    add(0x20, "<I", branch_to(0x20, p.code_start), "branch to the code")
    add(0x24, "<I", ZIMAGE_MAGIC, "zImage magic")
    add(0x28, "<I", 0, "load address")
    add(0x2C, "<I", p.data_end, "end of the stored image")
    add(0x30, "<I", BYTE_ORDER, "byte-order mark")
    add(0x34, "<I", EXT_MARK, "extension marker")
    add(0x38, "<I", p.ext_table, "extension table offset")
    add(0x3C, "<I", PE_OFFSET, "PE header offset")
    add(0x40, "<4s", b"PE\0\0", "PE signature")
    add(0x44, "<H", IMAGE_FILE_MACHINE_ARMNT, "Machine")
    add(0x46, "<H", 2, "NumberOfSections")
    add(0x48, "<I", 0, "TimeDateStamp")
    add(0x4C, "<I", 0, "PointerToSymbolTable")
    add(0x50, "<I", 0, "NumberOfSymbols")
    add(0x54, "<H", 0x90, "SizeOfOptionalHeader")
    add(0x56, "<H", 0x0306, "Characteristics")
    add(0x58, "<H", 0x010B, "Magic")
    add(0x5A, "<B", 0x02, "MajorLinkerVersion")
    add(0x5B, "<B", 0x14, "MinorLinkerVersion")
    add(0x5C, "<I", p.text_size, "SizeOfCode")
    add(0x60, "<I", p.data_vsize, "SizeOfInitializedData")
    add(0x64, "<I", 0, "SizeOfUninitializedData")
    add(0x68, "<I", p.efi_entry, "AddressOfEntryPoint")
    add(0x6C, "<I", CODE_START, "BaseOfCode")
    add(0x70, "<I", p.data_start, "BaseOfData")
    add(0x74, "<I", 0, "ImageBase")
    add(0x78, "<I", 0x1000, "SectionAlignment")
    add(0x7C, "<I", 0x200, "FileAlignment")
    add(0x80, "<HH", (0, 0), "OperatingSystemVersion")
    add(0x84, "<HH", (1, 0), "ImageVersion")
    add(0x88, "<HH", (0, 0), "SubsystemVersion")
    add(0x8C, "<I", 0, "Win32VersionValue")
    add(0x90, "<I", p.image_size, "SizeOfImage")
    add(0x94, "<I", 0x1000, "SizeOfHeaders")
    add(0x98, "<I", 0, "CheckSum")
    add(0x9C, "<H", 0x000A, "Subsystem")
    add(0x9E, "<H", 0, "DllCharacteristics")
    add(0xA0, "<4I", (0, 0, 0, 0), "stack and heap reserve/commit")
    add(0xB0, "<I", 0, "LoaderFlags")
    add(0xB4, "<I", 6, "NumberOfRvaAndSizes")
    add(0xB8, "<12I", (0,) * 12, "data directories")
    for base, name, vsize, va, raw, ptr, flags in (
            (0xE8, b".text", p.text_size, CODE_START, p.text_size, CODE_START, TEXT_FLAGS),
            (0x110, b".data", p.data_vsize, p.data_start, p.data_end - p.data_start,
             p.data_start, DATA_FLAGS)):
        n = name.decode()
        add(base, "<8s", name.ljust(8, b"\0"), f"{n} Name")
        add(base + 8, "<I", vsize, f"{n} VirtualSize")
        add(base + 12, "<I", va, f"{n} VirtualAddress")
        add(base + 16, "<I", raw, f"{n} SizeOfRawData")
        add(base + 20, "<I", ptr, f"{n} PointerToRawData")
        add(base + 24, "<II", (0, 0), f"{n} relocations, line numbers")
        add(base + 32, "<HH", (0, 0), f"{n} relocation and line-number counts")
        add(base + 36, "<I", flags, f"{n} Characteristics")
    add(0x138, "<I", HINT_NOP, "filler no-op 0")
    add(0x13C, "<I", HINT_NOP, "filler no-op 1")
    e = p.ext_table
    add(e, "<I", EXT_WORDS, "extension record length")
    add(e + 4, "<I", KLSZ, "extension tag KLSZ")
    add(e + 8, "<I", p.size_word, "offset of the size word")
    add(e + 12, "<I", p.kernel_bss, "kernel zero-initialised size")
    add(e + 16, "<I", KERNEL_OFFSET, "kernel offset in RAM")
    add(e + 20, "<I", UNPACK_HEAP, "unpacking heap")
    add(e + 24, "<I", 0, "end of the extension table")
    return f


def write_fields(buf, fields):
    for off, fmt, val, _ in fields:
        vals = val if isinstance(val, tuple) else (val,)
        struct.pack_into(fmt, buf, off, *vals)


def read_field(buf, off, fmt):
    vals = struct.unpack_from(fmt, buf, off)
    return vals if len(vals) > 1 else vals[0]


def parse_ext_table(buf, off):
    """Records of the extension table: list of (tag, [values])."""
    recs = []
    while off + 4 <= len(buf):
        n = read_field(buf, off, "<I")
        if n == 0:
            break
        if n < 2 or off + 4 * n > len(buf):
            raise ValueError(f"bad extension record length {n} at {off:#x}")
        words = struct.unpack_from(f"<{n}I", buf, off)
        recs.append((words[1], list(words[2:])))
        off += 4 * n
    return recs


def pieces_from_file(buf):
    """Reads the layout back from a firmware file's own fields (for the
    inspector); the rules are then checked against these."""
    ext = read_field(buf, 0x38, "<I")
    try:
        recs = dict(parse_ext_table(buf, ext))
    except ValueError:
        recs = {}
    klsz = recs.get(KLSZ)
    if not klsz or len(klsz) < 2:
        # Without a readable record, the size word is found behind the
        # stream's footer magic.
        yz = buf.rfind(b"YZ", 0, read_field(buf, 0x70, "<I"))
        klsz = [yz + 2 if yz >= 0 else 0, 0]
    data_start = read_field(buf, 0x70, "<I")
    vsize = read_field(buf, 0x118, "<I")
    # The stack top is not stored; the image size bounds it from above.
    return Pieces(
        code_start=CODE_START + 0,
        efi_entry=read_field(buf, 0x68, "<I"),
        ext_table=ext,
        size_word=klsz[0],
        data_start=data_start,
        data_end=len(buf),
        stack_top=data_start + vsize,
        kernel_bss=klsz[1])
