"""Debian's armhf programs, unmodified, doing real work on our kernel: the
C library's loader, coreutils, findutils, tar with gzip and xz, sed, grep,
mawk, diffutils, perl, python, bash, procps and strace, from an
external archive of the unpacked packages. debian_programs.sh prints what
the programs produce; the same script runs in the same tree under
qemu-arm-static on the host (chrooted, with a binfmt_misc entry private to
a user namespace), and the two outputs must match section by section. What
only a kernel of its own shows (process lists, mounts, name spaces,
locks, sessions) the script checks in the guest itself."""
import difflib
import os
import re
import shutil
import subprocess
import tempfile
import time

import pytest

from conftest import require
from qemu import artefact
from arm_host import binfmt_lines, emulator
from test_exec import boot_to_init, cpio
from test_rtnetlink import debs, unpack_debs

NL = r"\r*\n"
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "debian_programs.sh")

# The programs' packages and every library they load.
PACKAGES = ["libc6", "libgcc-s1", "libcrypt1", "coreutils", "libacl1", "libattr1", "libgmp10", "libselinux1",
            "libpcre2-8-0", "findutils", "tar", "gzip", "xz-utils", "liblzma5", "sed", "grep", "mawk",
            "diffutils", "perl-base", "bash", "libtinfo6", "libblkid1", "libcap-ng0", "libmount1",
            "libpam0g", "libaudit1", "libsmartcols1", "mount", "libsystemd0", "libcap2", "libgcrypt20", "libgpg-error0",
            "liblz4-1", "libzstd1", "libudev1", "libuuid1", "zlib1g", "procps", "libproc2-0", "libncursesw6",
            "strace", "python3.11-minimal", "libpython3.11-minimal", "libexpat1", "libssl3"]

# The host's runner: a user namespace of its own with qemu-arm-static
# behind binfmt_misc, the tree's /dev, /proc and /tmp mounted over its empty
# directories, and the script run chrooted.
HOST_RUN = r"""
set -e
{binfmt}R=$1
mount -t tmpfs tmpfs "$R/dev"
for n in null zero full urandom; do touch "$R/dev/$n"; mount --bind "/dev/$n" "$R/dev/$n"; done
ln -s /proc/self/fd "$R/dev/fd"
for n in 0:stdin 1:stdout 2:stderr; do ln -s "/proc/self/fd/${n%:*}" "$R/dev/${n#*:}"; done
mount -t tmpfs tmpfs "$R/tmp"
mount -t proc proc "$R/proc"
exec chroot "$R" /usr/bin/env -i PATH=/dbin LC_ALL=C TZ=UTC HOME=/ /bin/bash /etc/debian_programs.sh compare 2>&1
"""

# The guest's clock starts at 0 without a real-time clock: the host's time
# first, so that files made now are newer than the archive's.
RC = r"""#!/bin/sh
echo "rc: start"
/dbin/date -u -s @{now} > /dev/null
mount -t tmpfs tmpfs /tmp
/usr/bin/env -i PATH=/dbin LC_ALL=C TZ=UTC HOME=/ /bin/bash /etc/debian_programs.sh compare > /run/compare 2>&1
echo "rc: compare $(wc -l < /run/compare) lines"
echo "rc: guest checks"
umount /tmp; mount -t tmpfs tmpfs /tmp
/usr/bin/env -i PATH=/dbin LC_ALL=C TZ=UTC HOME=/ /bin/bash /etc/debian_programs.sh guest 2>&1
echo "rc: the compared output"
cat /run/compare
echo "rc: done"
"""


def make_root(root):
    """The packages unpacked with /dbin holding a link to each of their
    programs (the script's PATH, so BusyBox's applets never stand in for
    them), /bin/sh as bash and the script."""
    unpack_debs(root, debs(PACKAGES))
    for d in ("dbin", "dev", "proc", "tmp", "run", "sys"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    for d in ("usr/sbin", "usr/bin", "sbin", "bin"):
        for name in sorted(os.listdir(os.path.join(root, d))):
            path = os.path.join(root, d, name)
            if os.access(path, os.X_OK) and not os.path.isdir(path):
                link = os.path.join(root, "dbin", name)
                if os.path.lexists(link):
                    os.remove(link)
                os.symlink("/" + d + "/" + name, link)
    # The names Debian's maintainer scripts would add.
    os.symlink("/bin/sh", os.path.join(root, "dbin", "sh"))
    os.symlink("/usr/bin/mawk", os.path.join(root, "dbin", "awk"))
    # bash as /bin/sh: the image's BusyBox shell would run its own applets
    # for the commands programs hand to "sh -c" (tar's compressors, awk's
    # pipes).
    os.symlink("bash", os.path.join(root, "bin", "sh"))
    # bash's process substitution opens /dev/fd/N.
    os.symlink("/proc/self/fd", os.path.join(root, "dev", "fd"))
    for fd, name in enumerate(("stdin", "stdout", "stderr")):
        os.symlink("/proc/self/fd/%d" % fd, os.path.join(root, "dev", name))
    shutil.copy(SCRIPT, os.path.join(root, "etc", "debian_programs.sh"))
    with open(os.path.join(root, "etc", "passwd"), "w") as f:
        f.write("root:x:0:0:root:/:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/sh\n")
    with open(os.path.join(root, "etc", "group"), "w") as f:
        f.write("root:x:0:\nnogroup:x:65534:\n")


def host_compare(root):
    """The script's compared part under qemu-arm-static on the host."""
    qemu = emulator()
    if not qemu:
        pytest.skip("no qemu-arm-static on the host")
    run = HOST_RUN.replace("{binfmt}", binfmt_lines(qemu))
    r = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "--pid", "--fork", "sh", "-c", run,
                        "sh", root], capture_output=True, timeout=600)
    out = r.stdout.decode("utf-8", "replace")
    if "== end" not in out:
        err = r.stderr.decode("utf-8", "replace")
        if "binfmt_misc" in err or "register" in err or "unshare" in err:
            pytest.skip("the host cannot run armhf programs in a private binfmt_misc: " + err.strip()[-300:])
        raise AssertionError("the host run stopped: " + (out + err)[-2000:])
    return out


def sections(text):
    """{name: body} of the script's "== name" sections."""
    found = {}
    for m in re.finditer(r"^== (\S+)\n(.*?)(?=^== )", text, re.M | re.S):
        found[m.group(1)] = m.group(2)
    return found


def test_debian_programs(qemu_factory):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        make_root(root)
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(RC.replace("{now}", str(int(time.time()))))
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        q = qemu_factory(require(artefact("image", "quenday.img")), append="console=ttyAMA0", smp=2, mem="512M",
                         initrd=initrd, timeout=600)
        # The host's run goes on while the guest boots and works.
        expected = host_compare(root)
        boot_to_init(q)
        q.expect_exact("rc: start", timeout=120)
        q.expect(r"rc: compare (\d+) lines" + NL, timeout=600)
        q.expect_exact("rc: done", timeout=300)
        q.log.flush()
        with open(q.log_path, newline="", encoding="utf-8", errors="replace") as f:
            out = re.sub(r"\r+\n", "\n", f.read())
    assert "Oops" not in out and "BUG" not in out, out[-3000:]
    # Kernel messages on the console are not the programs' output.
    out = re.sub(r"^\[ *\d+\.\d+\] [^\n]*\n", "", out, flags=re.M)

    guest = out[out.index("rc: guest checks"):out.index("rc: the compared output")]
    failed = re.findall(r"^FAIL [^\n]*", guest, re.M)
    passed = re.findall(r"^ok [^\n]*", guest, re.M)

    got = out[out.index("rc: the compared output\n") + len("rc: the compared output\n"):out.index("rc: done")]
    want, have = sections(expected), sections(got)
    differ = []
    for name, body in want.items():
        if have.get(name) != body:
            diff = difflib.unified_diff(body.splitlines(), have.get(name, "(missing)\n").splitlines(),
                                        "qemu-arm-static", "kernel", lineterm="", n=1)
            differ.append(f"== {name}\n" + "\n".join(list(diff)[:40]))
    assert len(want) > 15 and not differ, "\n".join(differ)
    assert passed and not failed, "\n".join(failed)
