"""The host's side of the comparison runs: armhf programs run on the host
kernel through qemu-arm-static, handed over by a binfmt_misc instance that
belongs to a user namespace of the test's own, so nothing outside changes."""
import shutil

# The ELF header of a 32-bit little-endian ARM executable and the mask of
# its compared bytes, in the escapes binfmt_misc's register file takes.
ARM_ELF_MAGIC = r"\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00"
ARM_ELF_MASK = r"\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff"


def emulator():
    """qemu-arm-static's path, or None."""
    return shutil.which("qemu-arm-static")


def binfmt_lines(qemu):
    """Shell lines that mount a fresh binfmt_misc in the namespace and hand
    every ARM program to qemu: F opens the emulator now, so it works in a
    chroot; P keeps the program's own argv[0], which multi-call programs
    and execs from emulated programs need."""
    return ("mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc\n"
            "printf '%%s' ':quenday-arm:M::%s:%s:%s:FP' > /proc/sys/fs/binfmt_misc/register\n"
            % (ARM_ELF_MAGIC, ARM_ELF_MASK, qemu))
