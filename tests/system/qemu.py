"""Starts qemu-system-arm on QEMU's virt machine with the serial console on a
pipe, for the system tests and for `make run`.

Every start passes -nic none unless the caller builds its own network, and
-no-reboot so that a reset ends the run. Every wait is bounded, its
time-out stretched for the host's load; the whole console output is saved
under build/logs/."""
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pexpect

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("QUENDAY_ARM_BUILD", os.path.join(ROOT, "build", "arm"))
LOGS = os.path.join(ROOT, "build", "logs")
UEFI_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
UEFI_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"


# The most a time-out is stretched for the host's load: a guest that never
# prints what is awaited still ends its test in bounded time.
MAX_LOAD_FACTOR = 10.0
# How often a wait looks at the load again, in seconds.
WAIT_SLICE = 5.0


def load_factor():
    """How many times slower than on an idle host a guest may run now: the
    host's runnable tasks per CPU, the larger of the one-minute load
    average and the tasks running at this moment (the average lags behind
    a suite that has just started its runs), at least 1. The suite at -n 8
    on a loaded 8-core machine reaches a load of 60 and more."""
    try:
        with open("/proc/loadavg") as f:
            fields = f.read().split()
        load = max(float(fields[0]), float(fields[3].split("/")[0]))
    except (OSError, ValueError, IndexError):
        return 1.0
    return min(MAX_LOAD_FACTOR, max(1.0, load / (os.cpu_count() or 1)))


def artefact(*parts):
    """Path of a build output of the ARM build."""
    return os.path.join(BUILD, *parts)


def qemu_initrd_props(dtb):
    """(ours, QEMU's) names of the RAM disk's start and end in /chosen:
    QEMU's are its own vendor's "...,initrd-start" and "...,initrd-end"."""
    props = subprocess.run(["fdtget", "-p", dtb, "/chosen"], check=True, capture_output=True,
                           text=True).stdout.split()
    pairs = []
    for end in ("initrd-start", "initrd-end"):
        qemus = [p for p in props if p.endswith("," + end) and not p.startswith("kavro,")]
        if len(qemus) != 1:
            raise RuntimeError(f"{dtb}: no single /chosen *,{end} property: {props}")
        pairs.append(("kavro," + end, qemus[0]))
    return pairs


def add_initrd_props(args, tmp):
    """QEMU's -initrd loads the file but names it in /chosen with its own
    properties only: dump the tree QEMU would give this command line, add
    the kernel's "kavro,initrd-start"/"kavro,initrd-end" with the same
    values, and return the command line booting with that tree."""
    dtb = os.path.join(tmp, "initrd.dtb")
    dump = list(args)
    m = dump.index("-M") + 1
    dump[m] += f",dumpdtb={dtb}"
    subprocess.run(dump, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    for ours, qemus in qemu_initrd_props(dtb):
        cells = subprocess.run(["fdtget", "-t", "x", dtb, "/chosen", qemus], check=True,
                               capture_output=True, text=True).stdout.split()
        subprocess.run(["fdtput", "-t", "x", dtb, "/chosen", ours] + cells, check=True)
    out = list(args)
    if "-dtb" in out:
        out[out.index("-dtb") + 1] = dtb
    else:
        out += ["-dtb", dtb]
    return out


class Qemu:
    """One QEMU run. Use as a context manager, or call close() yourself.

    image:   file for -kernel (a raw image or the firmware file).
    uefi:    boot `image` as BOOTARM.EFI from a virtual FAT disk under the
             32-bit ARM UEFI firmware instead of -kernel.
    append:  kernel command line (-append), dtb: device tree file (-dtb),
    initrd:  -initrd file (with -kernel, the tree names it with the kernel's
             own /chosen properties too: add_initrd_props; initrd_props=False
             leaves QEMU's tree as it is).
    netdev:  list of extra network arguments; without it, -nic none.
    extra:   further QEMU arguments (devices, -machine options...).
    efi_files: {path on the FAT disk: host file} copied next to the image.
    no_kernel: neither -kernel nor UEFI: the caller loads `image` itself
             (e.g. with QEMU's generic loader in `extra`).
    serial_mux: the serial line through a multiplexed character device
             without signals: ^C reaches the guest instead of ending QEMU,
             and Ctrl-A b sends a break (Ctrl-A Ctrl-A a plain Ctrl-A).
    uefi_shell: with uefi=True, put the image at the disk's root as
             "quenday.efi" instead of the removable-media boot path, so
             that the firmware falls back to its shell, and run this
             command line from startup.nsh (e.g. "quenday.efi dtb=x.dtb").
    """

    def __init__(self, image, name="qemu", smp=1, mem="256M", machine="virt",
                 cpu="cortex-a15", uefi=False, append=None, dtb=None, initrd=None,
                 netdev=None, extra=(), efi_files=None, timeout=60, uefi_shell=None,
                 no_kernel=False, initrd_props=True, serial_mux=False):
        self.name = name
        self.timeout = timeout
        self.tmp = tempfile.mkdtemp(prefix="quenday-qemu-")
        serial = (["-chardev", "stdio,id=ser0,mux=on,signal=off", "-serial", "chardev:ser0"]
                  if serial_mux else ["-serial", "stdio"])
        args = ["qemu-system-arm", "-M", machine, "-cpu", cpu, "-smp", str(smp),
                "-m", mem, "-nographic", "-monitor", "none"] + serial + ["-no-reboot"]
        if uefi:
            fat = os.path.join(self.tmp, "fat")
            boot = os.path.join(fat, "EFI", "BOOT")
            os.makedirs(boot)
            if uefi_shell is None:
                shutil.copy(image, os.path.join(boot, "BOOTARM.EFI"))
            else:
                shutil.copy(image, os.path.join(fat, "quenday.efi"))
                with open(os.path.join(fat, "startup.nsh"), "w") as f:
                    f.write("fs0:\r\n" + uefi_shell + "\r\n")
            for rel, src in (efi_files or {}).items():
                dst = os.path.join(fat, rel)
                os.makedirs(os.path.dirname(dst), exist_ok=True)
                shutil.copy(src, dst)
            vars_copy = os.path.join(self.tmp, "vars.fd")
            shutil.copy(UEFI_VARS, vars_copy)
            args += ["-drive", f"if=pflash,format=raw,readonly=on,file={UEFI_CODE}",
                     "-drive", f"if=pflash,format=raw,file={vars_copy}",
                     "-drive", f"file=fat:rw:{fat},format=raw,if=virtio"]
        elif not no_kernel:
            args += ["-kernel", image]
        if append is not None:
            args += ["-append", append]
        if dtb:
            args += ["-dtb", dtb]
        if initrd:
            args += ["-initrd", initrd]
        args += list(netdev) if netdev else ["-nic", "none"]
        args += list(extra)
        if initrd and initrd_props and not uefi and not no_kernel:
            args = add_initrd_props(args, self.tmp)
        self.args = args
        os.makedirs(LOGS, exist_ok=True)
        self.log_path = os.path.join(LOGS, f"{name}.log")
        self.log = open(self.log_path, "w", encoding="utf-8", errors="replace")
        self.log.write("# " + " ".join(args) + "\n")
        self.log.flush()
        self.child = pexpect.spawn(args[0], args[1:], encoding="utf-8",
                                   codec_errors="replace", timeout=timeout,
                                   echo=False, maxread=65536)
        self.child.logfile_read = self.log

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _wait(self, wait, what, timeout):
        """Runs a pexpect wait with a time-out counted in idle-host seconds:
        the wait goes on in short slices, each charged its wall time divided
        by the host's load factor at its start, until the budget is spent.
        Output that arrives meanwhile stays in the buffer."""
        budget = timeout or self.timeout
        used = 0.0
        while True:
            factor = load_factor()
            step = max(0.1, min(WAIT_SLICE, (budget - used) * factor))
            start = time.monotonic()
            try:
                return wait(what, timeout=step)
            except pexpect.TIMEOUT:
                used += (time.monotonic() - start) / factor
                if used >= budget:
                    raise

    def expect(self, pattern, timeout=None):
        """Waits for a regular expression (or a list of them) on the console
        and returns the index of the one that matched. The time-out is for
        an idle host and stretches with the host's load (_wait)."""
        return self._wait(self.child.expect, pattern, timeout)

    def expect_exact(self, text, timeout=None):
        return self._wait(self.child.expect_exact, text, timeout)

    def send(self, text):
        self.child.send(text)

    def sendline(self, text=""):
        self.child.send(text + "\r")

    @property
    def before(self):
        return self.child.before

    @property
    def match(self):
        return self.child.match

    def wait_exit(self, timeout=None):
        """Waits for QEMU to end by itself; returns its exit status."""
        self._wait(self.child.expect, pexpect.EOF, timeout)
        self.child.close()
        return self.child.exitstatus

    def output(self):
        """Everything the console printed so far."""
        self.log.flush()
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def close(self):
        if self.child.isalive():
            self.child.kill(signal.SIGTERM)
            deadline = time.time() + 5
            while self.child.isalive() and time.time() < deadline:
                time.sleep(0.05)
            if self.child.isalive():
                self.child.kill(signal.SIGKILL)
        try:
            self.child.close(force=True)
        except Exception:
            pass
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)
