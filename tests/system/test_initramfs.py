"""The initial RAM file system: the built-in archive is unpacked into
"rootfs", and an external archive given with QEMU's -initrd (named in /chosen
by "kavro,initrd-start"/"kavro,initrd-end", which qemu.py adds to QEMU's
tree) is unpacked after it; a broken external archive is reported and the
boot goes on."""
import os
import re
import subprocess
import tempfile

import pytest

from conftest import require
from qemu import artefact, qemu_initrd_props

NL = r"\r*\n"
# The built-in archive brings /init, so that every boot hands over to it (or
# to the /init of an external archive, which replaces it).
RUN_INIT = r"Run /init as init process"


def image():
    return require(artefact("image", "quenday.img"))


def make_tree(root, with_init):
    os.makedirs(os.path.join(root, "etc", "deep", "er"))
    with open(os.path.join(root, "etc", "motd"), "w") as f:
        f.write("hello\n")
    os.link(os.path.join(root, "etc", "motd"), os.path.join(root, "etc", "motd.hard"))
    os.symlink("motd", os.path.join(root, "etc", "motd.link"))
    os.symlink("/etc/deep", os.path.join(root, "deep"))
    os.mkfifo(os.path.join(root, "etc", "fifo"))
    try:
        os.mknod(os.path.join(root, "etc", "null"), 0o20666, os.makedev(1, 3))
    except PermissionError:
        pass  # device nodes need root; the FIFO still is a node
    if with_init:
        with open(os.path.join(root, "init"), "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(os.path.join(root, "init"), 0o755)


def cpio(root, fmt="newc"):
    names = subprocess.run("find . -mindepth 1 | sed 's|^\\./||'", shell=True, cwd=root, check=True,
                           capture_output=True).stdout
    return subprocess.run(["cpio", "-o", "-H", fmt, "--quiet", "-R", "0:0"], input=names, cwd=root,
                          check=True, capture_output=True).stdout


def boot(qemu_factory, tmp, data, name):
    initrd = os.path.join(tmp, name)
    with open(initrd, "wb") as f:
        f.write(data)
    # The runner adds the kernel's /chosen properties for the -initrd.
    return qemu_factory(image(), append="console=ttyAMA0", initrd=initrd, timeout=30)


def test_builtin_archive_only(qemu_factory):
    q = qemu_factory(image(), append="console=ttyAMA0", timeout=30)
    q.expect(RUN_INIT + NL)
    out = q.output()
    assert "Unpacking initramfs" not in out
    assert "Initramfs unpacking failed" not in out


def test_external_archives_with_links_nodes_and_symlinks(qemu_factory):
    with tempfile.TemporaryDirectory() as tmp:
        one, two = os.path.join(tmp, "one"), os.path.join(tmp, "two")
        make_tree(one, with_init=False)
        os.makedirs(two)
        make_tree(os.path.join(two, "second"), with_init=True)
        # Two archives joined with padding: the second brings /init, which
        # the start-up then finds and tries to run.
        first = cpio(one)
        data = first + b"\0" * (-len(first) % 512) + cpio(os.path.join(two, "second"))
        q = boot(qemu_factory, tmp, data, "initrd.cpio")
        q.expect_exact("Unpacking initramfs...")
        q.expect(RUN_INIT + NL)
        assert "Initramfs unpacking failed" not in q.output()


def test_external_archive_xz_compressed(qemu_factory):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        make_tree(root, with_init=True)
        data = subprocess.run(["xz", "--check=crc32", "-c"], input=cpio(root), check=True,
                              capture_output=True).stdout
        q = boot(qemu_factory, tmp, data, "initrd.cpio.xz")
        q.expect_exact("Unpacking initramfs...")
        q.expect(RUN_INIT + NL)


@pytest.mark.parametrize("kind,reason", [
    ("odc", "incorrect cpio method used: use -H newc option"),
    ("truncated", "malformed archive"),
    ("garbage", "no cpio magic"),
])
def test_broken_external_archive_is_reported_and_the_boot_goes_on(qemu_factory, kind, reason):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        make_tree(root, with_init=False)
        if kind == "odc":
            data = cpio(root, "odc")
        elif kind == "truncated":
            full = cpio(root)
            data = full[:len(full) // 2]
        else:
            data = b"not an archive at all\n" * 8
        q = boot(qemu_factory, tmp, data, "initrd.bad")
        q.expect_exact("Unpacking initramfs...")
        q.expect(r"Initramfs unpacking failed: " + re.escape(reason) + NL)
        q.expect(RUN_INIT + NL)


def qemu_initrd_range(initrd):
    """Where QEMU loads an -initrd for this kernel: its own /chosen pair."""
    with tempfile.TemporaryDirectory() as tmp:
        dtb = os.path.join(tmp, "q.dtb")
        subprocess.run(["qemu-system-arm", "-M", f"virt,dumpdtb={dtb}", "-cpu", "cortex-a15", "-m", "256M",
                        "-nographic", "-nic", "none", "-kernel", image(), "-initrd", initrd],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        values = []
        for _, qemus in qemu_initrd_props(dtb):
            cells = subprocess.run(["fdtget", "-t", "x", dtb, "/chosen", qemus], check=True,
                                   capture_output=True, text=True).stdout.split()
            value = 0
            for cell in cells:  # one or two 32-bit cells
                value = value << 32 | int(cell, 16)
            values.append(value)
        start, end = values
    return start, end - start


@pytest.mark.parametrize("param", ["initrd", "initrdmem"])
def test_initrd_from_the_command_line(qemu_factory, param):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        make_tree(root, with_init=True)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        start, size = qemu_initrd_range(initrd)
        q = qemu_factory(image(), append=f"console=ttyAMA0 {param}=0x{start:x},{size}", initrd=initrd,
                         initrd_props=False, timeout=30)
        q.expect_exact("Unpacking initramfs...")
        q.expect(RUN_INIT + NL)


def test_noinitrd_ignores_the_external_archive(qemu_factory):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        make_tree(root, with_init=True)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        q = qemu_factory(image(), append="console=ttyAMA0 noinitrd", initrd=initrd, timeout=30)
        q.expect(RUN_INIT + NL)
        assert "Unpacking initramfs" not in q.output()


@pytest.mark.parametrize("where,size,reason", [
    # Below RAM (the flash), and running past its end.
    (0x10000000, 0x1000, "is not a memory region"),
    (0x4ff00000, 0x200000, "is not a memory region"),
    # The kernel's own pages.
    (0x40200000, 0x1000, "overlaps in-use memory region"),
])
def test_initrd_outside_usable_memory_is_disabled(qemu_factory, where, size, reason):
    q = qemu_factory(image(), append=f"console=ttyAMA0 initrd=0x{where:x},0x{size:x}", timeout=30)
    q.expect(re.escape(f"INITRD: 0x{where:08x}+0x{size:08x} {reason} - disabling initrd") + NL)
    q.expect(RUN_INIT + NL)
    out = q.output()
    assert "Unpacking initramfs" not in out
    for bad in ("Oops", "Unable to handle", "Internal error"):
        assert bad not in out, bad


def test_archive_root_entry_and_later_entries(qemu_factory):
    """GNU cpio's "." entry gives the root its mode, owner and time; a later
    archive replaces a file, a symbolic link and a node of the same name
    (each by the entry's own type) and keeps an existing directory with
    what is in it."""
    from test_exec import boot_to_init, rc_archive
    with tempfile.TemporaryDirectory() as tmp:
        rc = ("#!/bin/sh\n"
              "echo \"rc: root $(stat -c '%a %u:%g %Y' /)\"\n"
              "echo \"rc: file $(cat /x/file) link $(stat -c %F /x/link) $(cat /x/link) node $(readlink /x/node)\"\n"
              "echo \"rc: dir $(ls /x/dir | tr '\\n' ' ')\"\n")
        first = rc_archive(tmp, rc)
        with open(first, "rb") as f:
            data = f.read()
        # The "." entry alone, as `find . | cpio` writes it first.
        dot = os.path.join(tmp, "dot")
        os.makedirs(dot)
        os.chmod(dot, 0o711)
        os.utime(dot, (981173106, 981173106))
        dot_archive = subprocess.run(["cpio", "-o", "-H", "newc", "--quiet", "-R", "0:0"], input=b".\n", cwd=dot,
                                     check=True, capture_output=True).stdout
        # Two trees with the same names of other types.
        one, two = os.path.join(tmp, "one"), os.path.join(tmp, "two")
        for root in (one, two):
            os.makedirs(os.path.join(root, "x", "dir"))
        with open(os.path.join(one, "x", "file"), "w") as f:
            f.write("old\n")
        os.symlink("old-target", os.path.join(one, "x", "link"))
        os.mkfifo(os.path.join(one, "x", "node"))
        with open(os.path.join(one, "x", "dir", "first"), "w") as f:
            f.write("1\n")
        os.symlink("file", os.path.join(two, "x", "file.tmp"))
        with open(os.path.join(two, "x", "link"), "w") as f:
            f.write("now a file\n")
        os.symlink("new-target", os.path.join(two, "x", "node"))
        with open(os.path.join(two, "x", "file"), "w") as f:
            f.write("new\n")
        with open(os.path.join(two, "x", "dir", "second"), "w") as f:
            f.write("2\n")

        def plain(root):
            names = subprocess.run("find . -mindepth 1 | sed 's|^\\./||'", shell=True, cwd=root, check=True,
                                   capture_output=True).stdout
            return subprocess.run(["cpio", "-o", "-H", "newc", "--quiet", "-R", "0:0"], input=names, cwd=root,
                                  check=True, capture_output=True).stdout

        parts = [dot_archive, plain(one), plain(two), data]
        joined = b""
        for part in parts:
            joined += part + b"\0" * (-len(part) % 4)
        initrd = os.path.join(tmp, "joined.cpio")
        with open(initrd, "wb") as f:
            f.write(joined)
        q = qemu_factory(image(), append="console=ttyAMA0", initrd=initrd, timeout=60)
        boot_to_init(q)
        q.expect_exact("rc: root 711 0:0 981173106")
        q.expect_exact("rc: file new link regular file now a file node new-target")
        q.expect_exact("rc: dir first second ")
        assert "Initramfs unpacking failed" not in q.output()


def newc(entries):
    """A newc archive written by hand: (name, mode, data, ino, nlink, uid, gid,
    mtime, rdevmajor, rdevminor) rows, then the trailer."""
    out = b""
    for name, mode, data, ino, nlink, uid, gid, mtime, rmaj, rmin in entries + [
            ("TRAILER!!!", 0, b"", 0, 1, 0, 0, 0, 0, 0)]:
        raw = name.encode() + b"\0"
        fields = [ino, mode, uid, gid, nlink, mtime, len(data), 0, 0, rmaj, rmin, len(raw), 0]
        out += b"070701" + b"".join(b"%08X" % v for v in fields) + raw
        out += b"\0" * (-len(out) % 4) + data
        out += b"\0" * (-len(out) % 4)
    return out


def test_unpacker_rules_on_hand_made_archives(qemu_factory):
    """Hard links by (inode, device, mode) within one archive only (the
    trailer forgets them), link targets with and without a final zero,
    owners and set-ID modes kept through the owner change, device numbers,
    and directory times applied after what is put in them."""
    from test_exec import boot_to_init, rc_archive
    t = 981173106
    first = newc([
        ("h", 0o40755, b"", 1, 2, 0, 0, t, 0, 0),
        ("h/a1", 0o100644, b"", 5, 2, 0, 0, t, 0, 0),
        ("h/a2", 0o100644, b"from A\n", 5, 2, 0, 0, t, 0, 0),
        ("h/zero", 0o120777, b"a1\0", 6, 1, 0, 0, t, 0, 0),
        ("h/plain", 0o120777, b"a2", 7, 1, 0, 0, t, 0, 0),
        ("h/suid", 0o104755, b"#!/bin/sh\n", 8, 1, 1000, 1000, t, 0, 0),
        ("h/tty", 0o20620, b"", 9, 1, 0, 5, t, 4, 65),
    ])
    # The same inode number and mode again, in a second archive.
    second = newc([
        ("h/b1", 0o100644, b"", 5, 2, 0, 0, t, 0, 0),
        ("h/b2", 0o100644, b"from B\n", 5, 2, 0, 0, t, 0, 0),
    ])
    with tempfile.TemporaryDirectory() as tmp:
        rc = ("#!/bin/sh\n"
              "cd /h\n"
              "echo \"rc: links $(cat a1) $(stat -c %h a1) $(cat b1) $(stat -c %h b1)\"\n"
              "[ $(stat -c %i a1) = $(stat -c %i a2) ] && [ $(stat -c %i b1) = $(stat -c %i b2) ] && "
              "[ $(stat -c %i a1) != $(stat -c %i b1) ] && echo \"rc: inodes ok\"\n"
              "echo \"rc: targets $(readlink zero) $(readlink plain)\"\n"
              "echo \"rc: suid $(stat -c '%a %u:%g' suid)\"\n"
              "echo \"rc: tty $(stat -c '%F %t:%T %a %g' tty)\"\n"
              "echo \"rc: times $(stat -c %Y /h) $(stat -c %Y a1)\"\n")
        base = rc_archive(tmp, rc)
        with open(base, "rb") as f:
            data = f.read()
        joined = data + first + b"\0" * 8 + second
        initrd = os.path.join(tmp, "hand.cpio")
        with open(initrd, "wb") as f:
            f.write(joined)
        q = qemu_factory(image(), append="console=ttyAMA0", initrd=initrd, timeout=60)
        boot_to_init(q)
        q.expect_exact("rc: links from A 2 from B 2")
        q.expect_exact("rc: inodes ok")
        q.expect_exact("rc: targets a1 a2")
        q.expect_exact("rc: suid 4755 1000:1000")
        q.expect_exact("rc: tty character special file 4:41 620 5")
        q.expect_exact("rc: times %d %d" % (t, t))
        assert "Initramfs unpacking failed" not in q.output()
