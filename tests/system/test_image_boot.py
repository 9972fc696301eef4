"""The image's own boot, as `make run` starts it (console=ttyAMA0 alone):
/init copies the RAM root into a tmpfs and switches to it, the early init
runs preinit with its failsafe prompt, halvo becomes PID 1 with a fresh
/dev refilled by the device events, starts the bus daemon, and the console
asks for Enter before the login shell, which warns that root has no
password. The shell sees the bus's system object, the device nodes' modes
and groups, and `kill -TERM 1` ends the machine. A digit at the failsafe
prompt sets the debug level; a kernel command line with "failsafe=" enters
failsafe mode without the prompt."""
import re

import pexpect

from conftest import require
from qemu import artefact

NL = r"\r*\n"
ASK = "Please press Enter to activate this console."
FAILSAFE_KEY = "Press the [f] key and hit [enter] to enter failsafe mode"
DEBUG_KEY = "Press the [1], [2], [3] or [4] key and hit [enter] to select the debug level"
WARNING = "There is no root password defined on this device!"
PROMPT = "image$ "


def image():
    return require(artefact("image", "quenday.img"))


def value(q, command, timeout=30):
    """The one-line output of a shell command, framed so that kernel log
    lines on the same console and the echoed command cannot be mistaken
    for it."""
    q.sendline("printf '%s\\n' \"=[$(" + command + " 2>&1 | tr '\\n' ' ')]=\"")
    q.expect(r"=\[([^\]$]*)\]=" + NL, timeout=timeout)
    return q.match.group(1).strip()


def wait_for(q, command, want, tries=60):
    """Runs command once a second until its output is want; the last output."""
    got = None
    for _ in range(tries):
        got = value(q, command)
        if got == want:
            return got
        q.sendline("sleep 1")
    return got


def login(q):
    q.expect_exact(ASK, timeout=120)
    q.sendline()
    q.expect_exact(WARNING, timeout=30)
    # The profile's prompt first: what is typed before it may be taken for
    # the terminal's answer to the line editor's cursor query.
    q.expect(r"root@[^\r\n]*# ", timeout=30)
    # A line that still comes too early is lost: sent again until it takes.
    for _ in range(5):
        q.sendline("PS1='%s'" % PROMPT)
        try:
            q.expect_exact(PROMPT, timeout=5)
            return
        except pexpect.TIMEOUT:
            pass
    q.expect_exact(PROMPT, timeout=30)


def test_first_boot_to_the_console_prompt_and_shell(qemu_factory):
    # The machine `make run` starts (tests/system/run.py), less its network.
    q = qemu_factory(image(), append="console=ttyAMA0", smp=2, mem="512M", timeout=120)
    q.expect_exact("Run /init as init process", timeout=60)
    q.expect_exact(FAILSAFE_KEY, timeout=60)
    q.expect_exact(DEBUG_KEY, timeout=30)
    login(q)
    out = q.output()
    # Without a level chosen, halvo's debug lines stay out.
    assert "Create service qobi" not in out
    # The key wait and the console prompt come in this order, once each.
    assert out.index(FAILSAFE_KEY) < out.index(DEBUG_KEY) < out.index(ASK)
    assert out.count(ASK) == 1 and "- failsafe -" not in out

    assert value(q, "cat /proc/1/comm") == "halvo"
    # halvo hands its children an environment without INITRAMFS.
    assert value(q, "echo ${INITRAMFS-unset}") == "unset"
    # The system runs from the tmpfs copy: / is a tmpfs, the early init's
    # fresh /dev another.
    assert value(q, "awk '$2 == \"/\" { print $3 }' /proc/mounts") == "tmpfs"
    assert value(q, "awk '$2 == \"/dev\" { print $3 }' /proc/mounts") == "tmpfs"
    assert value(q, "test -e /new_root && echo left || echo gone") == "gone"
    assert value(q, "stat -c '%a %U %G' /dev/null") == "666 root root"
    assert value(q, "stat -c '%a %U %G' /dev/ttyAMA0") == "660 root dialout"
    assert value(q, "tty") == "/dev/ttyAMA0"
    assert "system" in value(q, "qobi list").split()
    assert '"Quenday"' in value(q, "qobi call system board")
    # qobid runs as its own user, started by halvo.
    assert value(q, "ps -o user,comm | awk '$2 == \"qobid\" { print $1 }'") == "qobi"

    # PID 1 takes the signal as a reboot request: the shutdown path ends in
    # the restart, which ends QEMU (-no-reboot).
    q.sendline("kill -TERM 1")
    q.wait_exit(timeout=90)
    out = q.output()
    assert "Oops" not in out and "Kernel panic" not in out
    assert not re.search(r"Failed to (?:execute|redirect)|failed to set stdio", out)


def test_a_digit_at_the_key_wait_sets_the_debug_level(qemu_factory):
    # "2" and Enter end the wait without failsafe; the early init hands
    # the level on to halvo, whose level-2 lines then show.
    q = qemu_factory(image(), append="console=ttyAMA0", mem="256M", timeout=120)
    q.expect_exact(DEBUG_KEY, timeout=120)
    q.sendline("2")
    q.expect_exact("halvo: Create service qobi", timeout=60)
    login(q)
    assert value(q, "tr '\\0' '\\n' </proc/1/environ | grep '^DBGLVL='") == "DBGLVL=2"
    assert value(q, "test -e /tmp/debug_level && echo left || echo gone") == "gone"
    assert "- failsafe -" not in q.output()


def test_failsafe_on_the_command_line_skips_the_prompt(qemu_factory):
    q = qemu_factory(image(), append="console=ttyAMA0 failsafe=1", mem="256M", timeout=120)
    q.expect_exact("- failsafe -", timeout=120)
    # The failsafe shell runs on the console: no Enter needed.
    q.sendline("PS1='%s'" % PROMPT)
    q.expect_exact(PROMPT, timeout=30)
    assert value(q, "test -e /tmp/failsafe && echo made || echo none") == "none"
    # Preinit holds the failsafe lock and waits; halvo has not started.
    assert value(q, "test -e /tmp/.failsafe && echo held || echo none") == "held"
    assert value(q, "cat /proc/1/comm") == "init"
    out = q.output()
    assert FAILSAFE_KEY not in out and ASK not in out
