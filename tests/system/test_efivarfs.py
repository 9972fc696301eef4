"""efivarfs on the UEFI road: the image started by the 32-bit ARM UEFI
firmware (the stub leaves the runtime regions mapped for the kernel) shows
the firmware's variables under /sys/firmware/efi/efivars, where the boot
mounts efivarfs; a variable reads as its 4-byte attribute word and data; a
new variable written there is in the firmware (still there after the
file system is mounted again) and goes with its file; files are 0644 and
only root writes. Started directly by QEMU, without UEFI, there is no
efivarfs."""
import re

from test_image_boot import image, login, value
from rc_archive import boot_with_rc
from test_exec import NL

DIR = "/sys/firmware/efi/efivars"
# The global variables' GUID and a vendor GUID of the test's own.
GLOBAL = "8be4df61-93ca-11d2-aa0d-00e098032b8c"
TEST = "KleftTest-3d1c5e2a-7b4f-4c61-9e0a-5b2d8f6a1c37"


def test_efivarfs_on_the_uefi_road(qemu_factory):
    q = qemu_factory(image(), uefi=True, mem="512M", timeout=240)
    login(q)
    mounts = value(q, "grep efivarfs /proc/mounts")
    assert mounts.split()[1:3] == [DIR, "efivarfs"], mounts
    names = value(q, "ls %s" % DIR).split()
    assert "BootOrder-" + GLOBAL in names, names
    assert any(re.fullmatch(r"Boot[0-9A-F]{4}-" + GLOBAL, n) for n in names), names
    # BootOrder: non-volatile, boot-service and runtime access (7), then
    # 16-bit entries.
    head = value(q, "od -An -tx1 -N4 %s/BootOrder-%s" % (DIR, GLOBAL))
    assert head.split() == ["07", "00", "00", "00"], head
    size = int(value(q, "stat -c %%s %s/BootOrder-%s" % (DIR, GLOBAL)))
    assert size >= 6 and size % 2 == 0, size
    assert value(q, "stat -c %%a %s/BootOrder-%s" % (DIR, GLOBAL)) == "644"
    # The store's size and room, as the firmware counts them.
    blocks, free = (int(x) for x in value(q, "stat -f -c '%%b %%f' %s" % DIR).split())
    assert 0 < free <= blocks, (blocks, free)
    # A variable of our own: written, read back, kept by the firmware.
    value(q, r"printf '\007\000\000\000kleft-value' > %s/%s" % (DIR, TEST))
    assert value(q, "od -An -tx1 -N4 %s/%s" % (DIR, TEST)).split() == ["07", "00", "00", "00"]
    assert value(q, "tail -c 11 %s/%s" % (DIR, TEST)) == "kleft-value"
    assert value(q, "stat -c %%s %s/%s" % (DIR, TEST)) == "15"
    value(q, "umount %s && mount -t efivarfs efivars %s" % (DIR, DIR))
    assert value(q, "tail -c 11 %s/%s" % (DIR, TEST)) == "kleft-value"
    # Others may read, not write.
    assert value(q, "su -s /bin/sh nobody -c 'tail -c 11 %s/%s'" % (DIR, TEST)) == "kleft-value"
    got = value(q, r"su -s /bin/sh nobody -c 'printf \"\007\000\000\000x\" > %s/%s' 2>&1; echo $?" % (DIR, TEST))
    assert got.endswith("1"), got
    # Removing the file deletes the variable.
    value(q, "rm %s/%s" % (DIR, TEST))
    value(q, "umount %s && mount -t efivarfs efivars %s" % (DIR, DIR))
    assert value(q, "ls %s | grep -c KleftTest" % DIR) == "0"
    assert "BootOrder-" + GLOBAL in value(q, "ls %s" % DIR).split()
    out = q.output()
    assert "efi: runtime services at 0x" in out, out[:4000]
    assert "Oops" not in out and "Unable to handle" not in out


RC = """#!/bin/sh
mkdir -p /mnt/ev
mount -t efivarfs efivars /mnt/ev 2>/dev/null
echo "rc: mount status $?"
echo "rc: firmware dir $(ls -d /sys/firmware/efi 2>/dev/null | wc -l)"
echo "rc: done"
"""


def test_no_efivarfs_without_uefi(qemu_factory):
    q = boot_with_rc(qemu_factory, RC, timeout=120)
    q.expect(r"rc: mount status (\d+)" + NL, timeout=60)
    assert q.match.group(1) != "0"
    q.expect(r"rc: firmware dir (\d+)" + NL, timeout=30)
    assert q.match.group(1) == "0"
    q.expect_exact("rc: done")
    assert "efi: runtime services" not in q.output()
