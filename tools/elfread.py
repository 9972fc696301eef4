"""Just enough of 32-bit little-endian ELF for the firmware tools: section
headers and the symbol table."""
import struct

SHT_SYMTAB = 2
SHT_DYNAMIC = 6
SHT_NOBITS = 8
DT_NEEDED = 1
SHF_ALLOC = 2


class Elf:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 1 or d[5] != 1:
            raise ValueError(f"{path}: not a 32-bit little-endian ELF file")
        (self.e_shoff,) = struct.unpack_from("<I", d, 0x20)
        self.e_shentsize, self.e_shnum, self.e_shstrndx = struct.unpack_from("<HHH", d, 0x2E)
        self.sections = []
        for i in range(self.e_shnum):
            off = self.e_shoff + i * self.e_shentsize
            name, typ, flags, addr, offset, size, link, info, align, entsize = \
                struct.unpack_from("<10I", d, off)
            self.sections.append(dict(name_off=name, type=typ, flags=flags, addr=addr,
                                      offset=offset, size=size, link=link, entsize=entsize))
        strtab = self.sections[self.e_shstrndx]
        for s in self.sections:
            s["name"] = self._str(strtab["offset"], s["name_off"])

    def _str(self, base, off):
        end = self.data.index(b"\0", base + off)
        return self.data[base + off:end].decode()

    def symbols(self):
        syms = {}
        for s in self.sections:
            if s["type"] != SHT_SYMTAB:
                continue
            strtab = self.sections[s["link"]]
            for i in range(s["size"] // 16):
                name, value, size, info, other, shndx = struct.unpack_from(
                    "<IIIBBH", self.data, s["offset"] + 16 * i)
                if name:
                    syms[self._str(strtab["offset"], name)] = value
        return syms

    def needed(self):
        """The shared libraries the file names in its dynamic section, in
        order (none for a static program or an object file)."""
        names = []
        for s in self.sections:
            if s["type"] != SHT_DYNAMIC:
                continue
            strtab = self.sections[s["link"]]
            for i in range(s["size"] // 8):
                tag, value = struct.unpack_from("<iI", self.data, s["offset"] + 8 * i)
                if tag == 0:
                    break
                if tag == DT_NEEDED:
                    names.append(self._str(strtab["offset"], value))
        return names

    def section(self, name):
        for s in self.sections:
            if s["name"] == name:
                return s
        return None

    def zero_initialised_size(self):
        """Bytes of zero-initialised memory the loaded image occupies beyond
        its stored contents: from the end of the last stored allocated
        section to the end of the last allocated one."""
        alloc = [s for s in self.sections if s["flags"] & SHF_ALLOC and s["size"]]
        stored = [s for s in alloc if s["type"] != SHT_NOBITS]
        if not alloc:
            return 0
        end_all = max(s["addr"] + s["size"] for s in alloc)
        end_stored = max((s["addr"] + s["size"] for s in stored), default=0)
        return max(0, end_all - end_stored)
