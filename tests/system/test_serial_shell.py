"""BusyBox's shell on ttyAMA0, driven over the serial line: the line
discipline's erase and end of file in `cat`, ^C ending `sleep` (status
130), `stty -a` and `tty`, and a break followed by a key as a system
request. The line is QEMU's serial port on a multiplexed character device
without signals, so that ^C reaches the guest and Ctrl-A b sends a break."""
import os
import re
import tempfile

import pexpect
import pytest

from conftest import require
from qemu import ROOT, artefact
from test_exec import cpio

NL = r"\r*\n"

pytestmark = pytest.mark.skipif(
    os.path.exists(os.path.join(ROOT, "drivers", "tty", "serial", "stand_ins_serial.cpp")),
    reason="the serial drivers still build against the terminal core's and the device model's stand-ins")

# The archive's /etc/rc: a shell of its own session on ttyAMA0, which
# becomes its controlling terminal (job control on).
RC = r"""#!/bin/sh
echo "rc: a shell on ttyAMA0"
exec setsid sh -c 'exec sh -i </dev/ttyAMA0 >/dev/ttyAMA0 2>&1'
"""
PROMPT = "serial$ "


def image():
    return require(artefact("image", "quenday.img"))


@pytest.fixture
def shell(qemu_factory):
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(os.path.join(root, "etc"))
        with open(os.path.join(root, "etc", "rc"), "w") as f:
            f.write(RC)
        os.chmod(os.path.join(root, "etc", "rc"), 0o755)
        initrd = os.path.join(tmp, "initrd.cpio")
        with open(initrd, "wb") as f:
            f.write(cpio(root))
        q = qemu_factory(image(), append="console=ttyAMA0", initrd=initrd, serial_mux=True, timeout=60)
        q.expect_exact("rc: a shell on ttyAMA0", timeout=90)
        q.sendline("PS1='%s'" % PROMPT)
        q.expect_exact(PROMPT)
        yield q


def run(q, line, timeout=None):
    """Sends one command line and returns what it printed before the next
    prompt (the echoed line left out)."""
    q.sendline(line)
    q.expect_exact(line)
    q.expect_exact(PROMPT, timeout=timeout)
    return q.before.replace("\r", "").strip("\n")


def test_tty_and_settings(shell):
    assert run(shell, "tty") == "/dev/ttyAMA0"
    out = run(shell, "stty -a")
    assert re.search(r"speed \d+ baud", out), out
    for word in ("intr = ^C", "erase = ^?", "eof = ^D", "icanon", "echo", "isig", "icrnl", "onlcr"):
        assert word in out, (word, out)
    assert "-icanon" not in out and "-isig" not in out


def test_erase_and_end_of_file_in_cat(shell):
    shell.sendline("cat")
    shell.expect_exact("cat")
    # "abc", erase, "d": the echo rubs the "c" out, cat gets the edited line.
    shell.send("abc\x7fd\r")
    shell.expect_exact("abc\b \bd")
    shell.expect(NL + r"abd" + NL)
    # ^D at the start of a line is the end of file.
    shell.send("\x04")
    shell.expect_exact(PROMPT)
    assert run(shell, "echo status $?") == "status 0"


def test_interrupt_ends_sleep_with_130(shell):
    shell.sendline("sleep 30")
    shell.expect_exact("sleep 30")
    shell.send("\x03")
    shell.expect_exact(PROMPT, timeout=10)
    assert run(shell, "echo status $?") == "status 130"


def test_break_then_key_is_a_system_request(shell):
    run(shell, "echo 1 > /proc/sys/kernel/sysrq")
    # Ctrl-A b: QEMU sends a break on the line; the next key is the request.
    shell.send("\x01b")
    shell.send("h")
    shell.expect(r"sysrq: HELP : [^\r\n]*loglevel\(0-9\)", timeout=10)


def test_the_console_shell_has_the_serial_line_as_its_terminal(qemu_factory):
    """The image's own console login, as a user boots it: the console
    device's "active" is ttyAMA0, the login shell's controlling terminal
    after Enter at the console prompt, so job control is on and ^C ends a
    command."""
    q = qemu_factory(image(), append="console=ttyAMA0", serial_mux=True, timeout=60)
    q.expect_exact("Please press Enter to activate this console.", timeout=90)
    q.sendline()
    q.expect_exact("There is no root password defined on this device!")
    # The profile's prompt first: what is typed before it may be taken for
    # the terminal's answer to the line editor's cursor query.
    q.expect(r"root@[^\r\n]*# ")
    # A line that still comes too early is lost: sent again until it takes.
    for _ in range(5):
        q.sendline("PS1='%s'" % PROMPT)
        try:
            q.expect_exact(PROMPT, timeout=5)
            break
        except pexpect.TIMEOUT:
            pass
    else:
        q.expect_exact(PROMPT)
    assert "can't access tty" not in q.output()
    assert run(q, "cat /sys/class/tty/console/active") == "ttyAMA0"
    assert run(q, "tty") == "/dev/ttyAMA0"
    q.sendline("sleep 30")
    q.expect_exact("sleep 30")
    q.send("\x03")
    q.expect_exact(PROMPT, timeout=10)
    assert run(q, "echo status $?") == "status 130"
