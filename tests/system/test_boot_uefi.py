"""The firmware file on the UEFI road: the 32-bit ARM UEFI firmware starts
it as an EFI application from a FAT disk; the stub builds the device tree's
/chosen node, leaves boot services and the plain path enters the boot probe
with r1 = 0xFFFFFFFF."""
import re
import subprocess

import pytest

from conftest import require
from qemu import artefact
import bootprobe

EFI_LOADER_DATA = 2


def image():
    return require(artefact("tests", "fixtures", "bootprobe", "bootprobe_small.img"))


def console_text(q):
    """The console log with the firmware's and the terminal's line ends made
    plain newlines."""
    q.output()  # flushes the log
    with open(q.log_path, encoding="utf-8", errors="replace", newline="") as f:
        return re.sub(r"\r+\n", "\n", f.read())


def boot(qemu_factory, **kw):
    q = qemu_factory(image(), uefi=True, timeout=180, **kw)
    q.expect_exact("probe: done")
    assert q.wait_exit() == 0
    out = console_text(q)
    return out, bootprobe.parse(out)


def check_common(out, r):
    assert "EFI stub: Booting Kavro Kernel...\n" in out
    assert "EFI stub: Exiting boot services...\n" in out
    assert "Uncompressing Kavro... done, booting the kernel.\n" in out
    assert r["r0"] == 0 and r["r1"] == 0xFFFFFFFF
    assert r["fdt_ok"] and r["intact"]
    # The kernel goes 0x8000 above a 2 MiB boundary, into memory the stub
    # allocated for it.
    assert r["load"] & 0x1FFFFF == 0x8000
    assert r.get("probe_region_type") == EFI_LOADER_DATA
    c = r["chosen"]
    assert 0 < c["kavro,uefi-system-table"] < 1 << 32
    assert 0 < c["kavro,uefi-mmap-start"] < 1 << 32
    assert c["kavro,uefi-mmap-desc-size"] >= 40
    assert c["kavro,uefi-mmap-desc-ver"] == 1
    assert c["kavro,uefi-mmap-size"] == r["mmap_entries"] * c["kavro,uefi-mmap-desc-size"]
    assert r["reserved"] == 0   # every memory reservation entry deleted


def test_uefi_boot_with_the_firmware_tree(qemu_factory):
    out, r = boot(qemu_factory)
    check_common(out, r)
    assert "EFI stub: Using DTB from configuration table\n" in out
    # No load options: no boot arguments, no initrd.
    assert "bootargs" not in r["chosen"]
    assert "kavro,initrd-start" not in r["chosen"]
    assert r["chosen"]["stdout-path"] == "/pl011@9000000"


@pytest.fixture(scope="module")
def marked_dtb(tmp_path_factory):
    """QEMU's own tree with a marker property in /chosen."""
    d = tmp_path_factory.mktemp("dtb")
    raw = d / "virt.dtb"
    subprocess.run(["qemu-system-arm", "-M", f"virt,dumpdtb={raw}", "-cpu", "cortex-a15",
                    "-m", "256M", "-nographic", "-nic", "none"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    dts = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", str(raw)], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    dts = dts.replace("chosen {", 'chosen {\n\t\tprobe-marker = "from-file";', 1)
    out = d / "marked.dtb"
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", str(out), "-"], input=dts,
                   text=True, check=True)
    return str(out)


def test_uefi_dtb_option_and_command_line(qemu_factory, marked_dtb):
    line = "quenday.efi dtb=dt/marked.dtb console=ttyAMA0 quenday.probe=1"
    out, r = boot(qemu_factory, uefi_shell=line, efi_files={"dt/marked.dtb": marked_dtb})
    check_common(out, r)
    assert "EFI stub: Using DTB from command line\n" in out
    assert r["chosen"]["probe-marker"] == "from-file"
    assert r["chosen"]["bootargs"] == line


def test_uefi_missing_dtb_file_returns_to_the_firmware(qemu_factory):
    q = qemu_factory(image(), uefi=True, timeout=180, uefi_shell="quenday.efi dtb=none.dtb")
    q.expect_exact("EFI stub: ERROR: Failed to open file: none.dtb")
    q.expect_exact("EFI stub: ERROR: Failed to load device tree!")
    q.expect_exact("FS0:\\>")           # the shell has control again
    assert "Exiting boot services" not in q.output()


def test_uefi_graphics_mode_list_waits_for_a_key(qemu_factory):
    """With a display (ramfb), "video=efifb:list" lists the firmware's modes
    and waits for a key before going on."""
    q = qemu_factory(image(), uefi=True, timeout=180, uefi_shell="quenday.efi video=efifb:list",
                     extra=["-device", "ramfb"])
    q.expect(r"EFI stub: Available graphics modes are 0-(\d+)")
    last = int(q.match.group(1))
    q.expect_exact("Press any key to continue (or wait 10 seconds)")
    q.send("x")
    q.expect_exact("probe: done", timeout=8)   # well before the 10 seconds
    out = console_text(q)
    assert "  * = current mode\n  - = unusable mode\n" in out
    modes = [int(m) for m in re.findall(r"EFI stub: Mode +(\d+) [* ][- ]: Resolution \d+x\d+-", out)]
    assert modes == list(range(last + 1))
    assert len([l for l in out.splitlines() if l.startswith("EFI stub: Mode ") and " * :" in l]) == 1
