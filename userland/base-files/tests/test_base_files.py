# The base system's scripts under BusyBox sh on the host: the configuration
# functions over the real configuration store, list helpers, preinit hooks,
# the failsafe key wait, the address calculator, MAC helpers, calibration
# patching, account helpers and the shipped account files.
import os
import pty
import re
import select
import shutil
import subprocess
import tempfile
import time

import pytest

FILES = os.environ["BASE_FILES"]
GENERATED = os.environ["BASE_GENERATED"]
LOCK = os.environ["LOCK"]
VEK = os.environ["VEK"]
BUSYBOX = shutil.which("busybox") or "/bin/busybox"


@pytest.fixture
def lib(tmp_path):
    """The shell library with the configuration store at its build path and
    /tmp replaced by a scratch directory; returns a runner of scripts."""
    root = tmp_path / "lib"
    shutil.copytree(os.path.join(FILES, "lib"), root)
    for rel in ("functions.sh", "config/vek.sh"):
        p = root / rel
        text = p.read_text()
        text = text.replace("/sbin/vek", VEK).replace("/lib/config/vek.sh", str(root / "config/vek.sh"))
        text = text.replace("/tmp/sysinfo", str(tmp_path / "sysinfo"))
        p.write_text(text)
    system_sh = root / "functions/system.sh"
    system_sh.write_text(system_sh.read_text().replace(". /lib/functions.sh", ". %s" % (root / "functions.sh")))
    caldata = root / "functions/caldata.sh"
    caldata.write_text(caldata.read_text()
                       .replace(". /lib/functions.sh", ". %s" % (root / "functions.sh"))
                       .replace(". /lib/functions/system.sh", ". %s" % system_sh))
    bindir = tmp_path / "bin"
    bindir.mkdir()
    os.symlink(LOCK, bindir / "lock")
    env = {"PATH": "%s:/usr/bin:/bin:/usr/sbin:/sbin" % bindir, "HOME": str(tmp_path)}

    def run(script, check=True, extra_env=None, timeout=30):
        full = ". %s\n%s" % (root / "functions.sh", script)
        e = dict(env)
        e.update(extra_env or {})
        r = subprocess.run([BUSYBOX, "sh", "-c", full], capture_output=True, text=True, env=e,
                           timeout=timeout, cwd=tmp_path)
        if check:
            assert r.returncode == 0, r.stderr
        return r
    run.root = root
    run.tmp = tmp_path
    return run


CONFIG = """
config system
\toption hostname 'Box'
\toption empty ''
\toption injected 'a$(touch INJECTED)`touch INJECTED2`'
\toption quoted "it's \\"q\\""
\tlist ntp 'pool one'
\tlist ntp 'two'

config iface 'lan'
\toption proto 'static'
\toption enabled 'yes'

config iface 'wan'
\toption proto 'dhcp'
\toption enabled 'off'

config other
\toption x '1'
"""


def test_config_functions_over_the_store(lib):
    confdir = lib.tmp / "config"
    confdir.mkdir()
    (confdir / "test").write_text(CONFIG)
    r = lib(r"""
VEK_CONFIG_DIR=%s
seen=""
config_cb() { [ -n "$1" ] && seen="$seen $1:$2"; }
config_load test
echo "sections=$CONFIG_SECTIONS"
echo "seen=$seen"
first=${CONFIG_SECTIONS%%%% *}
config_get v "$first" hostname; echo "hostname=$v"
config_get v "$first" missing default1; echo "missing=$v"
config_get v "$first" empty default2; echo "empty=$v"
config_get v "$first" ntp; echo "ntp=$v"
config_get v "$first" injected; echo "injected=$v"
config_get v "$first" quoted; echo "quoted=$v"
echo "printed=$(config_get lan proto)"
config_get_bool b lan enabled 0; echo "lan_enabled=$b"
config_get_bool b wan enabled 1; echo "wan_enabled=$b"
config_get_bool b lan proto 7; echo "proto_bool=$b"
each() { echo "item=[$1] $2"; }
config_list_foreach "$first" ntp each extra
config_list_foreach "$first" hostname each
per() { echo "iface=$1 $2"; }
config_foreach per iface arg
config_set lan proto none; config_get v lan proto; echo "set=$v"
config_unset lan proto; config_get v lan proto dflt; echo "unset=$v"
config_get v 'lan;touch BAD' proto; echo "badname=[$v]"
""" % confdir)
    out = r.stdout
    secs = re.search(r"sections=(.*)", out).group(1).split()
    assert secs[1:3] == ["lan", "wan"] and len(secs) == 4
    assert re.fullmatch(r"cfg[0-9a-f]{6}", secs[0]) and re.fullmatch(r"cfg[0-9a-f]{6}", secs[3])
    assert "seen= system:%s iface:lan iface:wan other:%s" % (secs[0], secs[3]) in out
    for line in ("hostname=Box", "missing=default1", "empty=default2", "ntp=pool one two",
                 "injected=a$(touch INJECTED)`touch INJECTED2`", 'quoted=it\'s "q"', "printed=static",
                 "lan_enabled=1", "wan_enabled=0", "proto_bool=7", "item=[pool one] extra",
                 "item=[two] extra", "iface=lan arg", "iface=wan arg", "set=none", "unset=dflt",
                 "badname=[]"):
        assert line in out.splitlines(), (line, out)
    assert "item=[Box]" not in out
    assert not (lib.tmp / "INJECTED").exists() and not (lib.tmp / "INJECTED2").exists()
    assert not (lib.tmp / "BAD").exists()


def test_a_second_load_forgets_the_first(lib):
    confdir = lib.tmp / "config"
    confdir.mkdir()
    (confdir / "one").write_text("config a 'x'\n\tlist l 'p'\n\tlist l 'q'\n")
    (confdir / "two").write_text("config b 'x'\n\tlist l 'r'\n")
    r = lib("""
VEK_CONFIG_DIR=%s
config_load one
config_load two
echo "sections=$CONFIG_SECTIONS"
config_get v x l; echo "l=$v"
config_get n x l_LENGTH; echo "len=$n"
""" % confdir)
    assert "sections=x" in r.stdout
    assert "l=r" in r.stdout and "len=1" in r.stdout


@pytest.mark.parametrize("script,want", [
    ('v=""; append v ""; echo "[$v]"', "[]"),
    ('v=""; append v a ","; echo "[$v]"', "[a]"),
    ('v=a; append v b ","; append v "" ","; echo "[$v]"', "[a,b]"),
    ('v="a b"; append v c; echo "[$v]"', "[a b c]"),
    ('v="ab c"; list_contains v a && echo yes || echo no', "no"),
    ('v="ab c"; list_contains v c && echo yes || echo no', "yes"),
    ('xor 00ff 0f0f', "0ff0"),
    ('xor 0001 0002 0004', "0007"),
    ('xor ABCD 0000', "abcd"),
    ('get_bool enabled; echo; get_bool maybe x', "1\nx"),
])
def test_list_helpers(lib, script, want):
    assert lib(script).stdout.strip() == want


def test_preinit_hooks_run_each_function_once_and_splices_first(lib):
    r = lib("""
. %s/functions/preinit.sh
a() { echo "a $1 $2"; }
b() { echo "b $1"; }
c() { echo "c"; }
d() { echo "d"; }
boot_hook_init one
boot_hook_init two
boot_hook_add one a
boot_hook_add one b
boot_hook_add one a
boot_hook_add two b
boot_hook_add one ""
boot_hook_splice_start
boot_hook_add one c
boot_hook_add two d
boot_hook_splice_finish
echo "stack=$PI_STACK_LIST"
boot_run_hook one arg
echo ---
boot_run_hook two
boot_hook_shift two f || echo empty
""" % lib.root)
    assert r.stdout == ("stack=one_hook two_hook\nc\na one arg\nb one\n---\nd\nempty\n")


def test_ipcalc_networks_and_ranges(tmp_path):
    calc = os.path.join(FILES, "bin/ipcalc.sh")

    def run(*args):
        return subprocess.run([BUSYBOX, "awk", "-f", calc] + list(args), capture_output=True, text=True)
    r = run("192.168.1.1/24", "100", "149")
    assert r.stdout.splitlines() == ["IP=192.168.1.1", "NETMASK=255.255.255.0", "BROADCAST=192.168.1.255",
                                     "NETWORK=192.168.1.0", "PREFIX=24", "START=192.168.1.100",
                                     "END=192.168.1.249"]
    assert run("192.168.1.1/24", "100", "200").stdout.splitlines()[-1] == "END=192.168.1.254"
    # A netmask or a prefix as the second argument; a start given as an
    # address counts only with its host part.
    r = run("10.1.2.3", "255.255.0.0", "0.0.0.10", "5")
    assert "PREFIX=16" in r.stdout and "START=10.1.0.10" in r.stdout and "END=10.1.0.15" in r.stdout
    assert run("10.1.2.3", "16").stdout == run("10.1.2.3", "255.255.0.0").stdout
    # The interface's own address is skipped at either end.
    r = run("192.168.1.100/24", "100", "10")
    assert "START=192.168.1.101" in r.stdout
    r = run("192.168.1.50/24", "10", "100")
    assert "warning: ipaddr inside range" in r.stderr and "START=192.168.1.10" in r.stdout
    r = run("192.168.1.1/31", "0", "1")
    assert r.returncode == 1 and "network (192.168.1.0/31) too small" in r.stderr


@pytest.mark.parametrize("call,want", [
    ("macaddr_add 00:11:22:ff:ff:ff 1", "00:11:22:00:00:00"),
    ("macaddr_add 00:11:22:00:00:00 -1", "00:11:22:ff:ff:ff"),
    ("macaddr_add 00:11:22:33:44:55 16777216", "00:11:22:33:44:55"),
    ("macaddr_add 02:00:00:00:00:fe 3", "02:00:00:00:01:01"),
    ("macaddr_setbit_la 00:11:22:33:44:55", "02:11:22:33:44:55"),
    ("macaddr_unsetbit_mc 03:11:22:33:44:55", "02:11:22:33:44:55"),
    ("macaddr_setbit 00:00:00:00:00:00 48", "00:00:00:00:00:01"),
    ("macaddr_setbit 00:00:00:00:00:00 1", "80:00:00:00:00:00"),
    ("macaddr_unsetbit ff:ff:ff:ff:ff:ff 8", "fe:ff:ff:ff:ff:ff"),
    ("macaddr_setbit 00:00:00:00:00:00 49", ""),
    ("macaddr_setbit 00:00:00:00:00:00 0", ""),
    ("macaddr_geteui 00:11:22:33:44:55 -", "33-44-55"),
    ("macaddr_canonicalize 0:1:A:bb:c:DD", "00:01:0a:bb:0c:dd"),
    ("macaddr_canonicalize 00-11-22-33-44-55", "00:11:22:33:44:55"),
    ("macaddr_canonicalize 0011.2233.4455", "00:11:22:33:44:55"),
    ("macaddr_canonicalize 001122334455", "00:11:22:33:44:55"),
    ('macaddr_canonicalize \'"00:11:22:33:44:55"\'', "00:11:22:33:44:55"),
    ("macaddr_canonicalize 00:11:22:33:44", ""),
    ("macaddr_canonicalize 00:11:22:33:44:5g", ""),
    ("macaddr_canonicalize 000:11:22:33:44:55", ""),
    ("macaddr_canonicalize 'x; touch PWNED'", ""),
])
def test_mac_helpers(lib, call, want):
    r = lib(". %s/functions/system.sh\n%s" % (lib.root, call), check=False)
    assert r.stdout.strip() == want
    assert not (lib.tmp / "PWNED").exists()


def test_mac_from_a_binary_file_and_random_ones(lib):
    blob = lib.tmp / "eeprom"
    blob.write_bytes(b"\0" * 8 + bytes([0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5]) + b"\0" * 2)
    r = lib(". %s/functions/system.sh\nget_mac_binary %s 8\nget_mac_binary %s 0x8\n"
            "get_mac_binary %s/missing 0\nmacaddr_random" % (lib.root, blob, blob, lib.tmp))
    lines = r.stdout.split()
    assert lines[0] == lines[1] == "a0:b1:c2:d3:e4:f5"
    assert "get_mac_binary: file %s/missing not found!" % lib.tmp in r.stderr
    first = int(lines[2][:2], 16)
    assert re.fullmatch(r"([0-9a-f]{2}:){5}[0-9a-f]{2}", lines[2]) and first & 2 and not first & 1


def xor_words(data):
    v = 0
    for i in range(0, len(data) - 1, 2):
        v ^= (data[i] << 8) | data[i + 1]
    return v


def test_calibration_mac_patch_keeps_the_xor_checksum(lib):
    cal = bytearray(os.urandom(64))
    cal[0:2] = b"\x5a\xa5"
    # The checksum word at 2 makes the words' exclusive-or zero.
    cal[2:4] = b"\0\0"
    c = xor_words(cal)
    cal[2:4] = bytes([c >> 8, c & 0xff])
    assert xor_words(cal) == 0
    target = lib.tmp / "cal.bin"
    target.write_bytes(bytes(cal))
    lib(". %s/functions/caldata.sh\ncaldata_patch_mac 02:aa:bb:cc:dd:ee 10 2 %s\n"
        "caldata_valid 5aa5 %s" % (lib.root, target, target))
    data = target.read_bytes()
    assert data[10:16] == bytes([0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0xee])
    assert xor_words(data) == 0, "checksum recomputed"
    assert data[16:] == bytes(cal[16:]) and len(data) == 64
    r = lib(". %s/functions/caldata.sh\ncaldata_valid ffff %s" % (lib.root, target), check=False)
    assert r.returncode != 0


def test_calibration_to_the_kernel_request_aborts_on_a_failed_copy(lib):
    dev = lib.tmp / "sys/devices/radio"
    dev.mkdir(parents=True)
    (dev / "loading").write_text("")
    (dev / "data").write_text("")
    src = lib.tmp / "src.bin"
    src.write_bytes(bytes(range(32)))
    caldata = lib.root / "functions/caldata.sh"
    caldata.write_text(caldata.read_text().replace('"/sys/$DEVPATH"', '"%s/sys/$DEVPATH"' % lib.tmp))
    lib(". %s\ncaldata_sysfsload_from_file %s 4 8" % (caldata, src), extra_env={"DEVPATH": "/devices/radio"})
    assert (dev / "data").read_bytes() == bytes(range(4, 12))
    assert (dev / "loading").read_text() == "0\n"
    r = lib(". %s\ncaldata_sysfsload_from_file %s/missing 0 8" % (caldata, lib.tmp),
            extra_env={"DEVPATH": "/devices/radio"}, check=False)
    assert r.returncode == 1 and "caldata:  failed to extract calibration data from" in r.stdout
    assert (dev / "loading").read_text() == "-1\n"


def test_accounts(lib):
    root = lib.tmp / "root"
    (root / "etc").mkdir(parents=True)
    (root / "etc/group").write_text("root:x:0:\ndnsmasq:x:453:dnsmasq\nbig:x:40000:\n")
    (root / "etc/passwd").write_text("root:x:0:0:root:/root:/bin/ash\n")
    (root / "etc/shadow").write_text("root::0:0:99999:7:::\n")
    info = root / "usr/lib/zaru/info"
    info.mkdir(parents=True)
    (info / "pkg.control").write_text("Package: pkg\nRequire-User: svc=300:svcgrp=300:dialout=20,extra\n")
    r = lib("""
group_add_next newgrp
group_add_next newgrp
group_add_next second
group_add_user dnsmasq dns
group_add_user dnsmasq dnsmasq
group_add_user root svc
user_add plain
user_exists plain && echo exists
add_group_and_user pkg
""", extra_env={"IPKG_INSTROOT": str(root)})
    assert r.stdout.split() == ["32768", "32768", "32769", "exists"]
    group = (root / "etc/group").read_text().splitlines()
    # "dns" is a name of its own, though "dnsmasq" contains it.
    assert "dnsmasq:x:453:dnsmasq,dns" in group
    assert "root:x:0:svc" in group
    assert "newgrp:x:32768:" in group and "second:x:32769:" in group
    assert "svcgrp:x:300:svc" in group and "dialout:x:20:svc" in group
    assert any(re.fullmatch(r"extra:x:3277\d:svc", g) for g in group), group
    passwd = (root / "etc/passwd").read_text().splitlines()
    assert "plain:x:32768:32768:plain:/var/run/plain:/bin/false" in passwd
    assert "svc:x:300:300:svc:/var/run/svc:/bin/false" in passwd
    assert "plain:x:0:0:99999:7:::" in (root / "etc/shadow").read_text()
    # A second run finds everything and adds nothing.
    before = [(root / f).read_text() for f in ("etc/group", "etc/passwd", "etc/shadow")]
    lib("add_group_and_user pkg", extra_env={"IPKG_INSTROOT": str(root)})
    assert [(root / f).read_text() for f in ("etc/group", "etc/passwd", "etc/shadow")] == before


def test_shipped_accounts_pass_the_checkers(tmp_path):
    if os.geteuid() != 0:
        pytest.skip("the checkers' -R needs root")
    etc = tmp_path / "etc"
    etc.mkdir()
    for f in ("passwd", "group", "shadow"):
        shutil.copy(os.path.join(FILES, "etc", f), etc / f)
    # gshadow is not shipped; the group checker wants one to compare with.
    groups = (etc / "group").read_text().splitlines()
    (etc / "gshadow").write_text("".join("%s:!::%s\n" % (g.split(":")[0], g.split(":")[3]) for g in groups))
    r = subprocess.run(["pwck", "-r", "-R", str(tmp_path)], capture_output=True, text=True)
    # Home directories and shells do not exist in this scratch root, and the
    # accounts locked with "*" keep "*" in both files.
    allowed = ("directory", "program", "no changes", "is not set to 'x'")
    bad = [l for l in (r.stdout + r.stderr).splitlines() if l and not any(a in l for a in allowed)]
    assert not bad, r.stdout + r.stderr
    r = subprocess.run(["grpck", "-r", "-R", str(tmp_path)], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
    shadow = (etc / "shadow").read_text().splitlines()
    assert shadow[0] == "root::0:0:99999:7:::"
    assert all(l.split(":")[2:] == ["0", "0", "99999", "7", "", "", ""] for l in shadow)


def test_fsck_hook_reports_an_incomplete_check_as_failure(lib, tmp_path):
    bindir = tmp_path / "bin"
    logs = tmp_path / "logs"
    for name, body in (("e2fsck", 'exit "$E2FSCK_STATUS"'), ("logger", 'cat >> %s' % logs),
                       ("reboot", "echo REBOOT >> %s" % logs)):
        (bindir / name).write_text("#!/bin/sh\n%s\n" % body)
        (bindir / name).chmod(0o755)
    for status, want_rc, want_log in ((0, 0, ""), (1, 0, ""), (4, 1, "Warning! Uncorrected errors."),
                                      (8, 1, "Error 8. Check not complete.")):
        if logs.exists():
            logs.unlink()
        r = lib(". %s/functions/fsck/e2fsck.sh\nfsck_ext4 /dev/sda1" % lib.root, check=False,
                extra_env={"E2FSCK_STATUS": str(status)})
        assert r.returncode == want_rc, (status, r.stderr)
        text = logs.read_text() if logs.exists() else ""
        assert want_log in text
    r = lib(". %s/functions/fsck/e2fsck.sh\necho $libmount_known_fsck" % lib.root)
    assert r.stdout.split() == ["ext2", "ext3", "ext4"]


def test_lock_take_release_and_wait(tmp_path):
    f = str(tmp_path / "l")
    assert subprocess.run([LOCK, f]).returncode == 0
    assert subprocess.run([LOCK, "-n", f]).returncode == 1, "held"
    waiter = subprocess.Popen([LOCK, "-w", f])
    time.sleep(0.3)
    assert waiter.poll() is None, "waits while held"
    assert subprocess.run([LOCK, "-u", f]).returncode == 0
    assert waiter.wait(timeout=10) == 0
    assert subprocess.run([LOCK, "-n", f]).returncode == 0
    subprocess.run([LOCK, "-u", f])
    assert subprocess.run([LOCK, "-w", str(tmp_path / "none")]).returncode == 0
    assert subprocess.run([LOCK, "-x", f]).returncode == 1


def test_lock_on_an_open_descriptor_lasts_while_the_shell_keeps_it(tmp_path):
    f = tmp_path / "svc.lock"
    script = ('exec 1000>%s; %s -n -d 1000 || exit 3; echo locked; sleep 2' % (f, LOCK))
    holder = subprocess.Popen([BUSYBOX, "sh", "-c", script], stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "locked\n"
    # Another shell cannot take it at once; waiting, it gets it when the
    # first one ends.
    r = subprocess.run([BUSYBOX, "sh", "-c", "exec 1000>%s; %s -n -d 1000" % (f, LOCK)])
    assert r.returncode == 1
    start = time.monotonic()
    r = subprocess.run([BUSYBOX, "sh", "-c", "exec 1000>%s; %s -d 1000" % (f, LOCK)], timeout=20)
    assert r.returncode == 0 and time.monotonic() - start > 1
    holder.wait(timeout=10)
    assert subprocess.run([LOCK, "-d", "999"]).returncode == 1


def key_wait(lib, keys, timeout=2, no_failsafe=False):
    """fs_wait_for_key on a pseudo terminal standing in for the console."""
    master, slave = pty.openpty()
    tty = os.ttyname(slave)[len("/dev/"):]
    script = """
. %s/functions/preinit.sh
for f in %s/preinit/*; do . $f; done
fs_consoles() { echo %s; }
%s
fs_wait_for_key f 'to enter failsafe mode' %d && echo RESULT=failsafe || echo RESULT=normal
""" % (lib.root, lib.root, tty, "pi_preinit_no_failsafe=y" if no_failsafe else "", timeout)
    script = script.replace("/tmp/debug_level", str(lib.tmp / "debug_level"))
    e = {"PATH": "%s:/usr/bin:/bin" % (lib.tmp / "bin"), "HOME": str(lib.tmp)}
    full = ". %s\n%s" % (lib.root / "functions.sh", script)
    # The preinit files write the debug level below /tmp: use a copy that
    # points into the scratch directory.
    wait_file = lib.root / "preinit/30_failsafe_wait"
    wait_file.write_text(wait_file.read_text().replace("/tmp/debug_level", str(lib.tmp / "debug_level")))
    p = subprocess.Popen([BUSYBOX, "sh", "-c", full], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True, env=e, cwd=lib.tmp)
    seen = b""
    deadline = time.monotonic() + 5
    while b"debug level" not in seen and time.monotonic() < deadline:
        import select
        r, _, _ = select.select([master], [], [], 0.2)
        if r:
            seen += os.read(master, 4096)
    if keys is not None:
        os.write(master, keys)
    out, err = p.communicate(timeout=20)
    os.close(master)
    os.close(slave)
    return out, seen.decode(), err


def test_key_wait_failsafe_key(lib):
    out, console, err = key_wait(lib, b"f\n", timeout=5)
    assert "RESULT=failsafe" in out, err
    assert "Press the [f] key and hit [enter] to enter failsafe mode" in console
    assert "Press the [1], [2], [3] or [4] key and hit [enter] to select the debug level" in console


def test_key_wait_debug_level_ends_the_wait_without_failsafe(lib):
    start = time.monotonic()
    out, console, err = key_wait(lib, b"2\n", timeout=10)
    assert "RESULT=normal" in out, err
    assert (lib.tmp / "debug_level").read_text().strip() == "2"
    assert time.monotonic() - start < 8, "the digit released the wait"


def test_key_wait_times_out_and_without_failsafe_only_the_level_prompt(lib):
    start = time.monotonic()
    out, console, err = key_wait(lib, None, timeout=1, no_failsafe=True)
    assert "RESULT=normal" in out, err
    assert "to enter failsafe mode" not in console
    assert "to select the debug level" in console
    assert time.monotonic() - start < 6


@pytest.mark.parametrize("cmdline,button,keys,failsafe,flag,prompt", [
    # failsafe= on the command line: no prompt, no flag file.
    ("console=ttyAMA0 failsafe=1", None, None, True, False, False),
    # The button handler's file: failsafe after the wait, with its message.
    ("console=ttyAMA0", "reset", None, True, True, True),
    # The key on the console.
    ("console=ttyAMA0", None, b"f\n", True, True, True),
    # Nothing: a normal boot.
    ("console=ttyAMA0", None, None, False, False, True),
])
def test_failsafe_decision(lib, cmdline, button, keys, failsafe, flag, prompt):
    """failsafe_wait with the command line, the button file and the flag
    file moved into the scratch directory; the console is a pty."""
    scratch = lib.tmp
    (scratch / "cmdline").write_text(cmdline + "\n")
    if button:
        (scratch / "failsafe_button").write_text(button)
    wait_file = lib.root / "preinit/30_failsafe_wait"
    wait_file.write_text(wait_file.read_text()
                         .replace("/proc/cmdline", str(scratch / "cmdline"))
                         .replace("/tmp/failsafe_button", str(scratch / "failsafe_button"))
                         .replace("/tmp/failsafe", str(scratch / "failsafe"))
                         .replace("/tmp/debug_level", str(scratch / "debug_level")))
    master, slave = pty.openpty()
    tty = os.ttyname(slave)[len("/dev/"):]
    script = """
. %s/functions/preinit.sh
for f in %s/preinit/*; do . $f; done
fs_consoles() { echo %s; }
fs_failsafe_wait_timeout=1
failsafe_wait
echo "RESULT=[$FAILSAFE] exported=[$(sh -c 'echo $FAILSAFE')]"
""" % (lib.root, lib.root, tty)
    e = {"PATH": "%s:/usr/bin:/bin" % (scratch / "bin"), "HOME": str(scratch)}
    p = subprocess.Popen([BUSYBOX, "sh", "-c", ". %s\n%s" % (lib.root / "functions.sh", script)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=e, cwd=scratch)
    seen = b""
    if prompt:
        deadline = time.monotonic() + 5
        while b"debug level" not in seen and time.monotonic() < deadline:
            r, _, _ = select.select([master], [], [], 0.2)
            if r:
                seen += os.read(master, 4096)
        if keys:
            os.write(master, keys)
    out, err = p.communicate(timeout=20)
    os.close(master)
    os.close(slave)
    want = "true" if failsafe else ""
    assert "RESULT=[%s] exported=[%s]" % (want, want) in out, (out, err)
    assert (scratch / "failsafe").exists() == flag
    assert ("to enter failsafe mode" in seen.decode()) == prompt
    assert ("- failsafe button reset was pressed -" in out) == bool(button)


def test_profile_banners_and_password_warning(tmp_path):
    etc = tmp_path / "etc"
    etc.mkdir()
    shutil.copy(os.path.join(GENERATED, "banner"), etc / "banner")
    shutil.copy(os.path.join(FILES, "etc/banner.failsafe"), etc / "banner.failsafe")
    shutil.copy(os.path.join(FILES, "etc/passwd"), etc / "passwd")
    shutil.copy(os.path.join(FILES, "etc/shadow"), etc / "shadow")
    profile = (open(os.path.join(FILES, "etc/profile")).read()
               .replace("/etc/", str(etc) + "/").replace("/tmp/.failsafe", str(tmp_path / ".failsafe")))
    (tmp_path / "profile").write_text(profile)

    def login(env=None):
        e = {"PATH": "/usr/bin:/bin", "USER": "root"}
        e.update(env or {})
        return subprocess.run([BUSYBOX, "sh", "-c", ". %s; echo HOME=$HOME" % (tmp_path / "profile")],
                              capture_output=True, text=True, env=e).stdout
    out = login()
    assert "Quenday 1.0, r1" in out
    assert "There is no root password defined on this device!" in out
    assert "FAILSAFE MODE" not in out and "HOME=/root" in out
    # In failsafe: the failsafe banner after the normal one, no warning.
    (tmp_path / ".failsafe").write_text("")
    out = login()
    assert out.index("Quenday 1.0, r1") < out.index("FAILSAFE MODE active")
    assert "no root password" not in out
    (tmp_path / ".failsafe").unlink()
    # A password set: no warning.
    shadow = (etc / "shadow").read_text().replace("root::", "root:$5$abc$def:")
    (etc / "shadow").write_text(shadow)
    assert "no root password" not in login()


def test_release_files():
    rel = open(os.path.join(GENERATED, "quenday_release")).read()
    assert "DISTRIB_ID='Quenday'\n" in rel and "DISTRIB_TARGET='pemlo/armv7'\n" in rel
    osr = open(os.path.join(GENERATED, "os-release")).read()
    assert 'ID="quenday"\n' in osr and 'QUENDAY_BOARD="pemlo/armv7"\n' in osr
    banner = open(os.path.join(GENERATED, "banner")).read().splitlines()
    assert banner[-3] == " " + "-" * 53 and banner[-1] == " " + "-" * 53
    assert banner[-2] == " Quenday 1.0, r1"
    failsafe = open(os.path.join(FILES, "etc/banner.failsafe")).read().splitlines()
    assert failsafe[0] == "================= FAILSAFE MODE active ================"
    assert failsafe[-1] == "=" * 55


# --- the init-script driver and the service shell API -------------------------------

WEXL = os.environ.get("WEXL", "")
WEXL_SH = os.environ.get("WEXL_SH", "")
HALVO_SH = os.environ.get("HALVO_SH", "")


@pytest.fixture
def rc(tmp_path):
    """A root with the driver, the libraries and stand-ins for the bus and
    configuration commands (they record their calls); returns a runner of
    `/etc/init.d/<name> <args>`."""
    root = tmp_path / "root"
    for d in ("etc/init.d", "etc/rc.d", "lib/functions", "usr/share/vadudevud", "bin", "var/lock"):
        (root / d).mkdir(parents=True)
    shutil.copy(os.path.join(FILES, "etc/rc.common"), root / "etc/rc.common")
    lib_text = open(os.path.join(FILES, "lib/functions.sh")).read()
    (root / "lib/functions.sh").write_text(lib_text.replace("/lib/config/vek.sh", "/nonexistent"))
    shutil.copy(os.path.join(FILES, "lib/functions/service.sh"), root / "lib/functions/service.sh")
    shutil.copy(WEXL_SH, root / "usr/share/vadudevud/wexl.sh")
    halvo = open(HALVO_SH).read().replace("/usr/share/vadudevud/wexl.sh", str(root / "usr/share/vadudevud/wexl.sh"))
    (root / "lib/functions/halvo.sh").write_text(halvo)
    calls = tmp_path / "calls"
    for name, body in (("qobi", 'printf "%%s\\n" "$*" >> %s' % calls), ("vek", "exit 1"), ("logger", "true")):
        (root / "bin" / name).write_text("#!/bin/sh\n%s\n" % body)
        (root / "bin" / name).chmod(0o755)
    os.symlink(WEXL, root / "bin/wexl")
    os.symlink(LOCK, root / "bin/lock")

    def run(name, *args, env=None):
        e = {"PATH": "%s:/usr/bin:/bin" % (root / "bin"), "IPKG_INSTROOT": str(root)}
        e.update(env or {})
        script = root / "etc/init.d" / name
        return subprocess.run([BUSYBOX, "sh", str(root / "etc/rc.common"), str(script)] + list(args),
                              capture_output=True, text=True, env=e, timeout=30, cwd=root)
    run.root = root
    run.calls = calls

    def write(name, body):
        p = root / "etc/init.d" / name
        p.write_text("#!/bin/sh /etc/rc.common\n" + body)
        p.chmod(0o755)
        return p
    run.write = write
    return run


def test_rc_help_enable_disable(rc):
    rc.write("svc", "START=19\nSTOP=50\n")
    r = rc("svc", "frobnicate")
    assert r.stdout == ("Syntax: %s [command]\n\nAvailable commands:\n"
                        "\tstart           Start the service\n"
                        "\tstop            Stop the service\n"
                        "\trestart         Restart the service\n"
                        "\treload          Reload configuration files (or restart if service does not implement reload)\n"
                        "\tenable          Enable service autostart\n"
                        "\tdisable         Disable service autostart\n"
                        "\tenabled         Check if service is started on boot\n" % (rc.root / "etc/init.d/svc"))
    assert rc("svc", "enabled").returncode == 1
    assert rc("svc", "enable").returncode == 0
    links = sorted(os.listdir(rc.root / "etc/rc.d"))
    assert links == ["K50svc", "S19svc"]
    assert os.readlink(rc.root / "etc/rc.d/S19svc") == "../init.d/svc"
    assert rc("svc", "enabled").returncode == 0
    # Links with other numbers go too.
    os.symlink("../init.d/svc", rc.root / "etc/rc.d/S99svc")
    assert rc("svc", "disable").returncode == 0
    assert os.listdir(rc.root / "etc/rc.d") == []
    # Called through its rc.d link, the script is known by its own name.
    rc("svc", "enable")
    r = subprocess.run([BUSYBOX, "sh", str(rc.root / "etc/rc.common"), str(rc.root / "etc/rc.d/S19svc"), "enabled"],
                       env={"PATH": "/usr/bin:/bin", "IPKG_INSTROOT": str(rc.root)}, cwd=rc.root)
    assert r.returncode == 0
    # Without positions: enable fails, enabled holds.
    rc.write("plain", "")
    assert rc("plain", "enable").returncode == 1
    assert rc("plain", "enabled").returncode == 0


def test_rc_start_sends_a_service_description(rc):
    import json
    rc.write("svc", """USE_HALVO=1
START=19
start_service() {
	halvo_open_instance
	halvo_set_param command /bin/sleep 1000
	halvo_set_param respawn
	halvo_set_param reload_signal HUP
	halvo_set_param env A=1 B
	halvo_close_instance
	halvo_open_instance
	halvo_set_param command /bin/true
	halvo_set_param term_timeout 2
	halvo_close_instance
}
service_triggers() {
	halvo_add_reload_trigger svc
}
""")
    r = rc("svc", "start", env={"HALVO_DEBUG": "1"})
    msg = json.loads(r.stderr.strip().splitlines()[-1])
    assert msg["name"] == "svc" and msg["script"].endswith("etc/init.d/svc")
    assert msg["instances"]["instance1"] == {"command": ["/bin/sleep", "1000"], "reload_signal": 1,
                                             "env": {"A": "1", "B": ""}, "respawn": ["3600", "5", "5"]}
    assert msg["instances"]["instance2"] == {"command": ["/bin/true"], "term_timeout": 2}
    assert msg["triggers"] == [["config.change",
                                ["if", ["eq", "package", "svc"], ["run_script", "/etc/init.d/svc", "reload"]],
                                1000]]
    assert rc.calls.read_text().splitlines()[-1].startswith("call service set ")
    # A start naming an instance adds; no delay with HALVO_RELOAD_DELAY 0.
    r = rc("svc", "start", "instance1", env={"HALVO_DEBUG": "1", "HALVO_RELOAD_DELAY": "0"})
    assert rc.calls.read_text().splitlines()[-1].startswith("call service add ")
    msg = json.loads(r.stderr.strip().splitlines()[-1])
    assert msg["triggers"] == [["config.change",
                                ["if", ["eq", "package", "svc"], ["run_script", "/etc/init.d/svc", "reload"]]]]
    # Stop removes the service through the bus.
    rc("svc", "stop")
    last = rc.calls.read_text().splitlines()[-1]
    assert last.startswith("call service delete ")
    assert json.loads(last[len("call service delete "):]) == {"name": "svc"}


def test_rc_append_param_starts_and_extends_a_list_quietly(rc):
    import json
    rc.write("svc", """USE_HALVO=1
start_service() {
	halvo_open_instance
	halvo_append_param command /bin/sleep
	halvo_append_param command 1000
	halvo_append_param file /etc/a
	halvo_append_param file /etc/b
	halvo_close_instance
}
""")
    r = rc("svc", "start", env={"HALVO_DEBUG": "1"})
    # The first value of a parameter is not an error to report.
    assert "WARNING" not in r.stdout, r.stdout
    msg = json.loads(r.stderr.strip().splitlines()[-1])
    inst = msg["instances"]["instance1"]
    assert inst["command"] == ["/bin/sleep", "1000"]
    assert list(inst["file"]) == ["/etc/a", "/etc/b"], inst


def test_legacy_service_helper_builds_its_command(rc):
    def svc(args, env):
        e = {"SERVICE_DEBUG": "1"}
        e.update(env)
        script = ". %s/lib/functions/service.sh\n%s" % (rc.root, args)
        return subprocess.run([BUSYBOX, "sh", "-c", script], capture_output=True, text=True,
                              env=dict(e, PATH="/usr/bin:/bin"))
    r = svc("service -S /bin/sleep 100", {"SERVICE_DAEMONIZE": "1", "SERVICE_WRITE_PID": "1"})
    assert r.stdout.strip() == "start-stop-daemon -q -S -b -m -p /var/run/sleep.pid -x /bin/sleep -- 100"
    r = svc("service -K /bin/sleep", {"SERVICE_SIG": "HUP", "SERVICE_MATCH_NAME": "1", "SERVICE_UID": "5",
                                      "SERVICE_GID": "6"})
    assert r.stdout.strip() == "start-stop-daemon -q -K -s HUP -n sleep -c 5:6 -x /bin/sleep"
    r = svc("service -C /bin/sleep", {})
    assert r.stdout.strip() == "start-stop-daemon -q -K -t -x /bin/sleep"
    assert "service: unknown ACTION '-X'" in svc("service -X /bin/sleep", {}).stderr
    assert "service: missing argument" in svc("service -S", {}).stderr
    assert "service: file '/nonexistent' is not executable" in svc("service -S /nonexistent", {}).stderr


def test_reload_config_names_each_changed_package_once(tmp_path):
    confdir = tmp_path / "config"
    confdir.mkdir()
    run = tmp_path / "run"
    bindir = tmp_path / "bin"
    bindir.mkdir()
    calls = tmp_path / "calls"
    (bindir / "vek").write_text("#!/bin/sh\ncat %s/$2\n" % confdir)
    (bindir / "qobi").write_text('#!/bin/sh\nprintf "%%s\\n" "$*" >> %s\n' % calls)
    for b in ("vek", "qobi"):
        (bindir / b).chmod(0o755)
    text = (open(os.path.join(FILES, "sbin/reload_config")).read()
            .replace("/etc/config", str(confdir)).replace("/var/run", str(run)))
    script = tmp_path / "reload_config"
    script.write_text(text)
    run.mkdir()
    (confdir / "network").write_text("config a\n")
    (confdir / "system").write_text("config b\n")

    def go():
        subprocess.run([BUSYBOX, "sh", str(script)], env={"PATH": "%s:/usr/bin:/bin" % bindir}, check=True)
    go()
    go()
    assert not calls.exists(), "no events on the first run or without edits"
    (confdir / "network").write_text("config a\n\toption x 1\n")
    (confdir / "new").write_text("config c\n")
    go()
    assert calls.read_text().splitlines() == [
        'call service event { "type": "config.change", "data": { "package": "network" }}']
    go()
    assert len(calls.read_text().splitlines()) == 1
