"""The firmware file on the plain road: QEMU's -kernel loader jumps to its
first byte; the wrapper unpacks the boot probe to RAM base + 0x8000 and
enters it with r0 = 0, r1 = the machine number and r2 = the device tree."""
import os
import re
import struct

import pytest

from conftest import require
from qemu import artefact
import bootprobe

RAM_BASE = 0x40000000
KERNEL = RAM_BASE + 0x8000
SVC, HYP = 0x13, 0x1A


def fixture(name):
    return require(artefact("tests", "fixtures", "bootprobe", name))


@pytest.mark.parametrize("image,mem,machine,mode", [
    ("bootprobe_small.img", "256M", "virt", SVC),
    ("bootprobe_small.img", "1G", "virt", SVC),
    ("bootprobe_big.img", "256M", "virt", SVC),
    ("bootprobe_small.img", "256M", "virt,virtualization=on", HYP),
    ("bootprobe_big.img", "512M", "virt,virtualization=on", HYP),
])
def test_plain_road_enters_the_kernel(qemu_factory, image, mem, machine, mode):
    q = qemu_factory(fixture(image), mem=mem, machine=machine, timeout=60)
    q.expect_exact("probe: done")
    assert q.wait_exit() == 0
    out = q.output()
    assert "Uncompressing Kavro... done, booting the kernel.\n" in out.replace("\r\n", "\n")
    r = bootprobe.parse(out)
    assert r["r0"] == 0
    assert r["r1"] == 0xFFFFFFFF          # what QEMU hands over as machine number
    assert r["load"] == KERNEL
    assert r["mode"] == mode              # entered in HYP: the kernel gets HYP
    assert r["fdt_ok"], "r2 is not a device tree"
    # QEMU puts the tree at RAM + min(RAM / 2, 128 MiB).
    size = int(mem[:-1]) << (30 if mem.endswith("G") else 20)
    assert r["r2"] == RAM_BASE + min(size // 2, 128 << 20)
    assert r["chosen"].get("stdout-path") == "/pl011@9000000"
    assert r["intact"], "the unpacked image differs from the kernel"


def executed_addresses(log_path):
    with open(log_path, errors="replace") as f:
        return {int(m.group(1), 16) for m in re.finditer(r"^0x([0-9a-f]{8}):", f.read(), re.M)}


@pytest.mark.parametrize("image,moves", [("bootprobe_small.img", False), ("bootprobe_big.img", True)])
def test_wrapper_moves_above_a_kernel_that_would_overwrite_it(qemu_factory, tmp_path, image, moves):
    """QEMU loads the file at RAM + 0x10000, only 32 KiB above the kernel
    address: the big probe would overwrite the wrapper, the small one not.
    The instruction log shows whether code ran above the unpacked kernel."""
    log = tmp_path / "in_asm.log"
    q = qemu_factory(fixture(image), timeout=60, extra=["-d", "in_asm", "-D", str(log)])
    q.expect_exact("probe: done")
    assert q.wait_exit() == 0
    kernel_end = KERNEL + os.path.getsize(artefact("tests", "fixtures", "bootprobe", image.replace(".img", ".bin")))
    image_end = RAM_BASE + 0x10000 + os.path.getsize(artefact("tests", "fixtures", "bootprobe", image))
    above = [a for a in executed_addresses(log) if a >= max(kernel_end, image_end) and a < 0x48000000]
    assert bool(above) == moves, [hex(a) for a in sorted(above)[:8]]
    if moves:
        # The copy starts just above the kernel: within 0x900 plus the
        # restart code's offset from its page.
        assert min(above) < kernel_end + 0x2000


def test_corrupt_payload_halts_before_the_kernel(qemu_factory, tmp_path):
    """A damaged payload never reaches the kernel (the halt message itself
    is checked on the host build of the run time)."""
    src = fixture("bootprobe_small.img")
    data = bytearray(open(src, "rb").read())
    ext = struct.unpack_from("<I", data, 0x38)[0]
    size_word = struct.unpack_from("<I", data, ext + 8)[0]
    start = data.rfind(b"\xfd7zXZ\0", 0x1000, size_word)
    data[start + 200] ^= 0x55
    bad = tmp_path / "bad.img"
    bad.write_bytes(data)
    q = qemu_factory(str(bad), timeout=20)
    q.expect_exact("Uncompressing Kavro...\r\n\r\nXZ-compressed data is corrupt\r\n\r\n -- System halted")
    assert "probe: entered" not in q.output()


def test_without_a_tree_ram_starts_at_the_128_mib_boundary_below(qemu_factory, tmp_path):
    """Placed by QEMU's generic loader at 0x48000000 and started there with
    no device tree, the wrapper takes 0x48000000 as RAM start: the kernel
    lands at 0x48008000, right above the wrapper itself, so the wrapper
    waits with its caches, moves above the kernel and keeps r1 as given."""
    for image in ("bootprobe_small.img", "bootprobe_big.img"):
        log = tmp_path / f"{image}.log"
        args = ["-device", f"loader,file={fixture(image)},addr=0x48000000,force-raw=on",
                "-device", "loader,addr=0x48000000,cpu-num=0", "-d", "in_asm", "-D", str(log)]
        q = qemu_factory(fixture(image), timeout=60, extra=args, name=f"notree_{image}",
                         no_kernel=True)
        q.expect_exact("probe: done")
        assert q.wait_exit() == 0
        r = bootprobe.parse(q.output())
        assert (r["r0"], r["r1"], r["r2"]) == (0, 0, 0)
        assert r["load"] == 0x48008000
        assert r["intact"]
        kernel_end = 0x48008000 + os.path.getsize(fixture(image.replace(".img", ".bin")))
        assert any(kernel_end <= a < kernel_end + 0x100000 for a in executed_addresses(log)), \
            "the wrapper never ran above the kernel"
