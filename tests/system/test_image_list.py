"""The built-in archive's contents. tools/mkimage_list.py adds the shared
libraries that the installed programs need (and what those need), lets a
later entry replace an earlier one under the same path, and stops when a
library is found nowhere. The ARM build's archive holds /init, the early
init and halvo, every library any of its programs names, one entry per
path, /etc/shadow readable by root only, and only entries owned by root."""
import os
import shutil
import subprocess
import sys

import pytest

from conftest import require
from qemu import ROOT, artefact

sys.path.insert(0, os.path.join(ROOT, "tools"))
from elfread import Elf  # noqa: E402

MKLIST = os.path.join(ROOT, "tools", "mkimage_list.py")
# An armhf shared library that needs the C library and nothing of ours.
JSON_LIB = "/usr/lib/arm-linux-gnueabihf/libjson-c.so.5"
CROSS_LIBS = "/usr/arm-linux-gnueabihf/lib"
LIB_DIRS = ("lib/arm-linux-gnueabihf", "usr/lib/arm-linux-gnueabihf", "lib", "usr/lib")


def entries(path):
    out = []
    with open(path) as f:
        for line in f:
            words = line.split()
            if words and not words[0].startswith("#"):
                out.append(words)
    return out


def mklist(tmp_path, root, lib_dirs, base="d etc 0755\n"):
    (tmp_path / "base.list").write_text(base)
    out = tmp_path / "out.list"
    args = [sys.executable, MKLIST, "--base", str(tmp_path / "base.list"), "--out", str(out), "--root", str(root)]
    for d in lib_dirs:
        args += ["--lib-dir", str(d)]
    return subprocess.run(args, capture_output=True, text=True), out


def test_needed_libraries_are_added_with_what_they_need(tmp_path):
    root = tmp_path / "root"
    (root / "sbin").mkdir(parents=True)
    shutil.copyfile(require(JSON_LIB), root / "sbin" / "prog")
    os.chmod(root / "sbin" / "prog", 0o755)
    res, out = mklist(tmp_path, root, [tmp_path / "nothing-here", CROSS_LIBS])
    assert res.returncode == 0, res.stderr
    files = {w[1]: w[3] for w in entries(out) if w[0] == "f"}
    assert "sbin/prog" in files
    # libc.so.6 for the program, and the loader libc itself names.
    libc = files.get("lib/arm-linux-gnueabihf/libc.so.6")
    assert libc and os.path.realpath(libc) == libc
    for name in Elf(libc).needed():
        assert "lib/arm-linux-gnueabihf/" + name in files, name


def test_a_library_found_nowhere_stops_the_list(tmp_path):
    root = tmp_path / "root"
    (root / "sbin").mkdir(parents=True)
    shutil.copyfile(require(JSON_LIB), root / "sbin" / "prog")
    res, out = mklist(tmp_path, root, [tmp_path / "nothing-here"])
    assert res.returncode != 0
    assert "libc.so.6 (needed by " in res.stderr and "sbin/prog" in res.stderr
    assert not out.exists()


def test_an_installed_file_replaces_a_listed_link(tmp_path):
    root = tmp_path / "root"
    (root / "bin").mkdir(parents=True)
    (root / "bin" / "tool").write_text("#!/bin/sh\n")
    res, out = mklist(tmp_path, root, [], base="d bin 0755\nl bin/tool busybox\nl bin/other busybox\n")
    assert res.returncode == 0, res.stderr
    listed = entries(out)
    tool = [w for w in listed if w[1] == "bin/tool"]
    assert len(tool) == 1 and tool[0][0] == "f"
    assert ["l", "bin/other", "busybox"] in listed


def cpio_owners(path):
    """(name, uid, gid, mode) of every member of a "newc" archive."""
    data = open(path, "rb").read()
    pos, members = 0, []
    while True:
        assert data[pos:pos + 6] == b"070701", pos
        fields = [int(data[pos + 6 + 8 * i:pos + 14 + 8 * i], 16) for i in range(13)]
        namesize, filesize = fields[11], fields[6]
        name = data[pos + 110:pos + 110 + namesize - 1].decode()
        pos += 110 + namesize
        pos += -pos % 4
        pos += filesize
        pos += -pos % 4
        if name == "TRAILER!!!":
            return members
        members.append((name, fields[2], fields[3], fields[1]))


@pytest.fixture(scope="module")
def built():
    return entries(require(artefact("init", "initramfs.list")))


def test_the_archive_has_the_boot_programs_once_each(built):
    paths = [w[1] for w in built]
    assert len(paths) == len(set(paths)), sorted(p for p in set(paths) if paths.count(p) > 1)
    kinds = {w[1]: w for w in built}
    for path in ("init", "sbin/init", "sbin/halvo", "sbin/askfirst", "sbin/udevtrigger", "sbin/qobid",
                 "bin/qobi", "sbin/vek", "etc/preinit", "etc/inittab", "usr/libexec/login.sh",
                 "bin/busybox", "bin/ash"):
        assert path in kinds, path
    assert kinds["init"][0] == "f" and kinds["sbin/init"][0] == "f"
    assert kinds["etc/shadow"][2] == "0600"
    assert kinds["var"] == ["l", "var", "/tmp"]


def test_every_program_finds_its_libraries(built):
    present = {os.path.basename(w[1]) for w in built if os.path.dirname(w[1]) in LIB_DIRS}
    for w in built:
        if w[0] != "f":
            continue
        with open(w[3], "rb") as f:
            if f.read(4) != b"\x7fELF":
                continue
        missing = [n for n in Elf(w[3]).needed() if n not in present]
        assert not missing, (w[1], missing)


def test_every_member_is_owned_by_root():
    members = cpio_owners(require(artefact("init", "initramfs.cpio")))
    assert len(members) > 100
    assert [m for m in members if m[1] or m[2]] == []
