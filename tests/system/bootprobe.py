"""Reading the boot probe's report (tests/fixtures/bootprobe) from a QEMU
console log."""
import re


def parse(text):
    """Returns a dict: the entry fields (mode, r0, r1, r2, load as ints),
    'fdt_ok', 'chosen' (name -> str or int), 'intact', 'mmap_entries',
    'probe_region_type', 'reserved'."""
    r = {"chosen": {}}
    m = re.search(r"probe: entered mode=0x(\w+) r0=0x(\w+) r1=0x(\w+) r2=0x(\w+) load=0x(\w+)", text)
    if m:
        for k, v in zip(("mode", "r0", "r1", "r2", "load"), m.groups()):
            r[k] = int(v, 16)
    r["fdt_ok"] = "probe: fdt ok" in text
    for m in re.finditer(r'probe: chosen ([^=\s]+)(?:="(.*)"|=0x(\w+)| bytes=0x(\w+))\r?\n', text):
        name, s, num, blen = m.groups()
        r["chosen"][name] = s if s is not None else int(num, 16) if num else ("bytes", int(blen, 16))
    m = re.search(r"probe: uefi-mmap entries=0x(\w+) probe-region-type=0x(\w+)", text)
    if m:
        r["mmap_entries"], r["probe_region_type"] = int(m.group(1), 16), int(m.group(2), 16)
    m = re.search(r"probe: reserved entries=0x(\w+)", text)
    if m:
        r["reserved"] = int(m.group(1), 16)
    r["intact"] = "probe: image intact" in text
    return r
