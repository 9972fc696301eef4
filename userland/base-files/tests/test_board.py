# Board description, first configuration and the base service scripts in a
# scratch root under BusyBox: the writers and config_generate against golden
# files, the boot script's order, the first-boot scripts, kernel tunables,
# system settings, LEDs, cron, the data validator and the module loader.
import json
import os
import struct
import subprocess

import pytest

from rootfs import Root

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
VALIDATE_DATA = os.environ["VALIDATE_DATA"]
DOZOZIRERA = os.environ["DOZOZIRERA"]


@pytest.fixture
def root(tmp_path):
    r = Root(tmp_path / "root")
    os.symlink(VALIDATE_DATA, os.path.join(r.path, "sbin/validate_data.bin"))
    # The validator reads the scratch root's configuration.
    r.wrapper("sbin/validate_data", 'VEK_CONFIG_DIR=%s/etc/config exec %s "$@"' % (r.path, VALIDATE_DATA))
    return r


# --- board description and config_generate --------------------------------------

BOARDS = {
    # lan on eth0 only, as the default network script makes it.
    "eth0": "",
    "static3": """
vekdef_set_interface_lan eth0
vekdef_set_interface guest device eth2 protocol static
vekdef_set_interface iot device eth3 protocol static
""",
    "bridge": """
vekdef_set_bridge_device
vekdef_set_bridge_mac 02:00:00:00:00:01
vekdef_set_interfaces_lan_wan "eth0 eth1" eth2
""",
    "switch": """
vekdef_add_switch switch0 0@eth0 1:lan 2:lan 3:wan
vekdef_add_switch_port_attr switch0 3 speed 100
""",
}


def generate(root, board, ipv6=True):
    if ipv6:
        os.makedirs(os.path.join(root.path, "proc/sys/net/ipv6"), exist_ok=True)
    if BOARDS[board]:
        root.write("etc/board.d/05_test", root.localize(". /lib/functions/vek-defaults.sh\nboard_config_update\n%s"
                   "board_config_flush\n" % BOARDS[board]))
    return root.run("bin/config_generate")


@pytest.mark.parametrize("board", sorted(BOARDS))
def test_config_generate_golden(root, board):
    r = generate(root, board)
    assert r.returncode == 0, r.stderr
    for name in ("network", "system"):
        with open(os.path.join(GOLDEN, board, name)) as f:
            assert root.read("etc/config/" + name) == f.read(), name
        assert os.stat(os.path.join(root.path, "etc/config", name)).st_mode & 0o077 == 0
    with open(os.path.join(GOLDEN, board, "board.json")) as f:
        assert json.loads(root.read("etc/board.json")) == json.load(f)

    # A rerun changes nothing; a deleted package alone is made again.
    before = {n: root.read("etc/config/" + n) for n in ("network", "system")}
    root.write("etc/config/system", root.read("etc/config/system") + "\nconfig extra 'mine'\n")
    assert generate(root, board).returncode == 0
    assert root.read("etc/config/network") == before["network"]
    assert root.read("etc/config/system").endswith("config extra 'mine'\n")
    os.unlink(os.path.join(root.path, "etc/config/network"))
    assert generate(root, board).returncode == 0
    assert root.read("etc/config/network") == before["network"]


def test_config_generate_without_ipv6_and_with_wan(root):
    os.makedirs(os.path.join(root.path, "sys/class/net/eth1"))
    assert generate(root, "eth0", ipv6=False).returncode == 0
    net = root.read("etc/config/network")
    assert "globals" not in net and "ip6assign" not in net and "wan6" not in net
    assert "config interface 'wan'\n\toption device 'eth1'\n\toption proto 'dhcp'\n" in net


def test_config_generate_protocols_and_description_values(root):
    os.makedirs(os.path.join(root.path, "proc/sys/net/ipv6"))
    root.write("etc/board.json", json.dumps({
        "network": {
            "wan": {"device": "eth1", "protocol": "pppoe"},
            "lte": {"device": "wwan0", "protocol": "qmi"},
            "lan": {"ports": ["eth0", "eth2"], "protocol": "static", "macaddr": "02:00:00:00:00:09", "ipaddr": "10.0.0.1",
                    "netmask": "255.0.0.0"},
        },
        "system": {"hostname": "it's $(touch RAN)\nhost", "ntpserver": ["a b", "c"]},
        "led": {"wan": {"name": "WAN", "sysfs": "green:wan", "type": "netdev", "device": "eth1",
                        "mode": "link tx rx"},
                "usb": {"name": "USB", "sysfs": "green:usb", "type": "usbport", "ports": ["usb1-port1",
                                                                                          "usb2-port1"]}},
        "gpioswitch": {"poe": {"name": "PoE", "pin": "12", "default": 1}},
        "rssimon": {"wlan0": {"refresh": 200000, "threshold": 1}},
    }))
    r = root.run("bin/config_generate")
    assert r.returncode == 0, r.stderr
    assert not root.exists("RAN")
    exported = subprocess.run([os.path.join(root.path, "sbin/vek"), "export"], capture_output=True,
                              text=True).stdout
    net = root.read("etc/config/network")
    assert ("config interface 'wan'\n\toption device 'eth1'\n\toption proto 'pppoe'\n"
            "\toption username 'username'\n\toption password 'password'\n\toption ipv6 '1'\n") in net
    assert "config interface 'wan6'\n\toption device '@wan'\n\toption proto 'dhcpv6'\n" in net
    assert "config interface 'lte'\n\toption device 'wwan0'\n\toption proto 'qmi'\n\toption pdptype 'ipv4'\n" in net
    # The MAC goes to each bridge port, not again to the bridge.
    assert net.count("option macaddr '02:00:00:00:00:09'") == 2
    assert "option ipaddr '10.0.0.1'\n\toption netmask '255.0.0.0'\n" in net
    sysconf = root.read("etc/config/system")
    assert "option hostname 'it'\\''s $(touch RAN)\nhost'" in sysconf
    assert "list server 'a b'\n\tlist server 'c'\n" in sysconf
    assert ("config led 'led_wan'\n\toption name 'WAN'\n\toption sysfs 'green:wan'\n\toption trigger 'netdev'\n"
            "\toption mode 'link tx rx'\n\toption dev 'eth1'\n") in sysconf
    assert "\toption trigger 'usbport'\n\tlist port 'usb1-port1'\n\tlist port 'usb2-port1'\n" in sysconf
    assert "config gpio_switch 'poe'\n\toption name 'PoE'\n\toption gpio_pin '12'\n\toption value '1'\n" in sysconf
    assert "config rssid 'rssid_wlan0'\n\toption dev 'wlan0'\n\toption refresh '200000'\n" in sysconf
    assert "package system" in exported


@pytest.mark.parametrize("content", ['{"network": {"lan": {"device": "eth', "\x00\x01garbage"])
def test_config_generate_refuses_a_broken_description(root, content):
    root.write("etc/board.json", content)
    r = root.run("bin/config_generate")
    assert r.returncode == 1
    assert "board.json" in r.stderr
    assert not root.exists("etc/config/network") and not root.exists("etc/config/system")


def test_board_detect_fails_without_a_description(root):
    for f in os.listdir(os.path.join(root.path, "etc/board.d")):
        os.unlink(os.path.join(root.path, "etc/board.d", f))
    root.write("etc/board.d/01_fails", "exit 3\n")
    assert root.run("bin/board_detect").returncode == 1
    assert root.run("bin/config_generate").returncode == 1


def test_board_scripts_of_a_known_board(root):
    root.write("tmp/sysinfo/board_name", "traverse,ten64\n")
    root.write("tmp/sysinfo/model", "Traverse Ten64\n")
    assert root.run("bin/board_detect").returncode == 0
    board = json.loads(root.read("etc/board.json"))
    assert board["model"] == {"id": "traverse,ten64", "name": "Traverse Ten64"}
    assert board["network"] == {"lan": {"ports": ["eth0", "eth1", "eth2", "eth3"], "protocol": "static"},
                                "wan": {"device": "eth6", "protocol": "dhcp"}}
    assert board["led"]["sfp2"] == {"name": "SFP 2", "sysfs": "ten64:green:sfp2:up", "type": "netdev",
                                    "device": "eth9", "mode": "link tx rx"}
    assert board["gpioswitch"]["lte_disable"] == {"name": "Cell Modem Airplane mode", "pin": "378", "default": 0}
    assert len(board["gpioswitch"]) == 6


def test_switch_writer_with_two_cpu_ports_and_tags(root):
    root.write("etc/board.d/05_test", root.localize(""". /lib/functions/vek-defaults.sh
board_config_update
vekdef_add_switch switch0 0u@eth0 5t@eth1 1:lan 2:lan:2 3:wan 4:dmz bad 6@ x:lan
board_config_flush
"""))
    assert root.run("bin/board_detect").returncode == 0
    board = json.loads(root.read("etc/board.json"))
    sw = board["switch"]["switch0"]
    assert sw["enable"] is True and sw["reset"] is True
    assert [p["num"] for p in sw["ports"]] == [0, 5, 1, 2, 3, 4]
    assert sw["ports"][0] == {"num": 0, "device": "eth0", "need_tag": False, "want_untag": True}
    assert sw["ports"][3] == {"num": 2, "role": "lan", "index": 2}
    assert sw["roles"] == [{"role": "lan", "ports": "1 2 0", "device": "eth0"},
                           {"role": "wan", "ports": "3 5t", "device": "eth1.2"},
                           {"role": "dmz", "ports": "4 0", "device": "eth0"}]
    assert board["network"]["wan"] == {"device": "eth1.2", "protocol": "dhcp"}
    assert board["network"]["dmz"] == {"device": "eth0", "protocol": "none"}


# --- boot --------------------------------------------------------------------------

def boot_root(root, filesystems, wireless=False):
    root.write("proc/filesystems", filesystems)
    root.write("proc/mounts", "")
    for cmd in ("mount", "sleep", "sync"):
        root.stub("bin/" + cmd)
    for cmd in ("sbin/dozozirera", "sbin/reload_config", "sbin/mount_root"):
        root.stub(cmd)
    if wireless:
        root.write("etc/config/wireless", "config wifi-device 'radio0'\n")


@pytest.mark.parametrize("listed,wireless", [
    ("nodev\tsysfs\nnodev\tdebugfs\nnodev\tbpf\nnodev\tpstore\n", False),
    ("nodev\tsysfs\nnodev\tdebugfsx\n\text4\n", True),
])
def test_boot_steps_in_order(root, listed, wireless):
    boot_root(root, listed, wireless)
    root.stub("bin/config_generate")
    r = root.init("boot", "boot")
    assert r.returncode == 0, r.stderr
    want = []
    if "\tdebugfs\n" in listed:
        want += ["mount -o noatime -t debugfs debugfs %s/sys/kernel/debug" % root.path,
                 "mount -t bpf -o nosuid,nodev,noexec,noatime,mode=0700 bpffs %s/sys/fs/bpf" % root.path,
                 "mount -o noatime -t pstore pstore %s/sys/fs/pstore" % root.path]
    want += ["dozozirera %s/etc/modules.d" % root.path]
    if not wireless:
        want += ["sleep 1"]
    want += ["config_generate ", "sync ", "reload_config "]
    assert root.recorded() == want
    assert os.stat(os.path.join(root.path, "var/lock")).st_mode & 0o7777 == 0o1777
    assert os.stat(os.path.join(root.path, "tmp/.vek")).st_mode & 0o777 == 0o700
    for f in ("var/log/wtmp", "var/log/lastlog", "tmp/resolv.conf.d/resolv.conf.auto"):
        assert root.exists(f)
    assert os.readlink(os.path.join(root.path, "tmp/resolv.conf")).endswith("/tmp/resolv.conf.d/resolv.conf.auto")
    assert not root.exists("tmp/.failsafe")


def test_boot_in_failsafe_and_without_mounts(root):
    boot_root(root, "nodev\tsysfs\n", wireless=True)
    os.unlink(os.path.join(root.path, "proc/mounts"))
    root.stub("bin/config_generate")
    assert root.init("boot", "boot", env={"FAILSAFE": "true"}).returncode == 0
    assert root.recorded()[0] == "mount_root "
    assert root.exists("tmp/.failsafe")


def test_first_boot_defaults_once_and_a_failing_script_kept(root):
    boot_root(root, "nodev\tsysfs\n", wireless=True)
    os.makedirs(os.path.join(root.path, "proc/sys/net/ipv6"))
    root.write("etc/vek-defaults/20_fails", "touch %s/ran20\nexit 1\n" % root.path)
    root.write("etc/vek-defaults/30_later", "touch %s/ran30\n" % root.path)
    r = root.init("boot", "boot")
    assert r.returncode == 0, r.stderr
    left = sorted(os.listdir(os.path.join(root.path, "etc/vek-defaults")))
    assert left == ["20_fails"]
    assert root.exists("ran20") and root.exists("ran30")
    ula = subprocess.run([os.path.join(root.path, "sbin/vek"), "get", "network.globals.ula_prefix"],
                         capture_output=True, text=True).stdout.strip()
    assert __import__("re").fullmatch(r"fd[0-9a-f]{2}:[0-9a-f]{4}:[0-9a-f]{4}::/48", ula), ula
    # The next boot keeps the prefix and runs the failing script again.
    os.unlink(os.path.join(root.path, "ran20"))
    root.install_file(os.path.join(os.environ["BASE_FILES"], "etc/vek-defaults/12_network-generate-ula"),
                      "etc/vek-defaults/12_network-generate-ula")
    assert root.init("boot", "boot").returncode == 0
    assert root.exists("ran20")
    again = subprocess.run([os.path.join(root.path, "sbin/vek"), "get", "network.globals.ula_prefix"],
                           capture_output=True, text=True).stdout.strip()
    assert again == ula


def test_truncated_board_description_does_not_stop_the_boot(root):
    boot_root(root, "nodev\tsysfs\n", wireless=True)
    root.write("etc/board.json", '{"network": {"lan"')
    r = root.init("boot", "boot")
    assert r.returncode == 0
    assert root.recorded()[-1] == "reload_config "
    assert not root.exists("etc/config/network")


def test_root_password_moves_into_shadow(root):
    root.write("etc/passwd", "root:$1$a\\b$c/d.e:0:0:root:/root:/bin/ash\nx:x:1:1::/:/bin/false\n")
    root.write("etc/shadow", "root::0:0:99999:7:::\nx:*:0:0:99999:7:::\n", 0o600)
    r = root.sh("cd /etc/vek-defaults && . ./10_migrate-shadow")
    assert r.returncode == 0, r.stderr
    assert root.read("etc/passwd").splitlines()[0] == "root:x:0:0:root:/root:/bin/ash"
    assert root.read("etc/shadow").splitlines() == ["root:$1$a\\b$c/d.e:0:0:99999:7:::", "x:*:0:0:99999:7:::"]
    assert root.recorded() == ["logger -t migrate-shadow Moving root password hash into shadow database"]


# --- kernel tunables ------------------------------------------------------------------

@pytest.mark.parametrize("kb,want", [
    (61440, ["vm.min_free_kbytes=8192"]),
    (30720, ["vm.min_free_kbytes=1024",
             "net.ipv4.ipfrag_low_thresh=393216", "net.ipv6.ip6frag_low_thresh=393216",
             "net.netfilter.nf_conntrack_frag6_low_thresh=393216",
             "net.ipv4.ipfrag_high_thresh=524288", "net.ipv6.ip6frag_high_thresh=524288",
             "net.netfilter.nf_conntrack_frag6_high_thresh=524288"]),
    (131072, ["vm.min_free_kbytes=16384"]),
])
def test_sysctl_memory_thresholds(root, kb, want):
    root.write("proc/meminfo", "MemTotal:       %d kB\nMemFree:        1000 kB\n" % kb)
    root.stub("bin/sysctl")
    for conf in ("default", "all", "eth0"):
        root.write("proc/sys/net/ipv6/conf/%s/accept_ra" % conf, "1\n")
    assert root.init("sysctl", "start").returncode == 0
    calls = root.recorded()
    assert [c.split()[-1] for c in calls if c.startswith("sysctl -qw")] == want
    assert [c for c in calls if not c.startswith("sysctl -qw")] == [
        "sysctl -e -p %s/etc/sysctl.d/%s" % (root.path, f)
        for f in sorted(os.listdir(os.path.join(root.path, "etc/sysctl.d")))] + [
        "sysctl -e -p %s/etc/sysctl.conf" % root.path]
    for conf in ("default", "all", "eth0"):
        assert root.read("proc/sys/net/ipv6/conf/%s/accept_ra" % conf) == "0\n"


# --- system settings ---------------------------------------------------------------------

def test_system_settings_applied(root):
    root.stub("bin/dmesg")
    root.stub("bin/hwclock")
    root.write("usr/share/zoneinfo/America/Port_of_Spain", "TZif")
    root.write("etc/config/system", """
config system
\toption hostname 'it'\\''s $(touch RAN)
`touch RAN2`'
\toption conloglevel '7'
\toption timezone 'AST4'
\toption zonename 'America/Port of Spain'
""")
    r = root.init("system", "start", env={"HALVO_DEBUG": "1"})
    assert r.returncode == 0, r.stderr
    assert root.read("proc/sys/kernel/hostname") == "it's $(touch RAN)\n`touch RAN2`\n"
    assert not root.exists("RAN") and not root.exists("RAN2")
    assert "dmesg -n 7" in root.recorded() and "hwclock -u --systz" in root.recorded()
    assert os.readlink(os.path.join(root.path, "tmp/localtime")).endswith("/usr/share/zoneinfo/America/Port_of_Spain")
    assert not root.exists("tmp/TZ")
    msg = json.loads(r.stderr.strip().splitlines()[-1])
    assert msg["name"] == "system" and msg["instances"] == {}
    assert ["config.change", ["if", ["eq", "package", "system"],
                              ["run_script", "%s/etc/init.d/system" % root.path, "reload"]], 1000] \
        in msg["triggers"]
    # The rules are published beside the triggers.
    assert all(isinstance(t, list) and t[0] == "config.change" for t in msg["triggers"])
    assert msg["validate"] == [{"package": "system", "type": "system",
                                "rules": {"hostname": "string", "conloglevel": "uinteger", "buffersize": "uinteger",
                                          "timezone": "string", "zonename": "string"}}]


def test_system_defaults_and_validation_failure(root):
    root.stub("bin/dmesg")
    root.stub("bin/hwclock")
    root.write("etc/config/system", "\nconfig system\n\toption zonename 'Nowhere/None'\n")
    assert root.init("system", "start").returncode == 0
    assert root.read("proc/sys/kernel/hostname") == "Quenday\n"
    assert root.read("tmp/TZ") == "UTC\n"
    assert not [c for c in root.recorded() if c.startswith("dmesg")]
    root.write("etc/config/system", "\nconfig system\n\toption hostname 'x'\n\toption conloglevel 'loud'\n")
    r = root.init("system", "reload")
    assert "validation failed" in r.stdout
    assert root.read("proc/sys/kernel/hostname") == "Quenday\n"


# --- LEDs -------------------------------------------------------------------------------

def test_led_state_after_two_starts(root):
    for led, trig, bright in (("green:wan", "none [heartbeat] timer", "1"), ("red:sys", "[none] timer", "0")):
        base = "sys/class/leds/%s/" % led
        root.write(base + "trigger", trig + "\n")
        root.write(base + "brightness", bright + "\n")
        root.write(base + "max_brightness", "255\n")
    root.write("etc/config/system", """
config led
\toption name 'WAN'
\toption sysfs 'green:wan'
\toption trigger 'timer'
\toption delayon '100'
\toption delayoff '400'
\toption default '1'

config led
\toption sysfs 'red:sys'
\toption trigger 'none'

config led
\toption sysfs '../../../../etc/evil'
\toption trigger 'none'
""")
    r = root.init("led", "start")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["setting up led WAN", "setting up led red:sys"]
    assert root.read("var/run/led.state") == "green:wan heartbeat 1\nred:sys none 0\n"
    assert root.read("sys/class/leds/green:wan/trigger") == "timer\n"
    assert root.read("sys/class/leds/green:wan/brightness") == "255\n"
    assert root.read("sys/class/leds/green:wan/delay_on") == "100\n"
    assert root.read("sys/class/leds/red:sys/brightness") == "0\n"
    # The second start restores the pre-boot state first, so the state
    # file has the lines of this start only.
    r = root.init("led", "start")
    assert r.returncode == 0, r.stderr
    state = root.read("var/run/led.state").splitlines()
    assert [line.split()[0] for line in state] == ["green:wan", "red:sys"]
    assert state[1] == "red:sys none 0" and state[0].endswith(" 1")
    assert root.read("sys/class/leds/green:wan/trigger") == "timer\n"
    assert root.read("sys/class/leds/green:wan/brightness") == "255\n"


# --- cron ---------------------------------------------------------------------------------

def test_cron_needs_crontabs_and_a_valid_level(root):
    r = root.init("cron", "start", env={"HALVO_DEBUG": "1"})
    assert r.returncode != 0
    msg = json.loads(r.stderr.strip().splitlines()[-1])
    assert msg["instances"] == {}
    assert msg["validate"] == [{"package": "system", "type": "system", "rules": {"cronloglevel": "uinteger"}}]
    root.write("etc/crontabs/root", "* * * * * true\n")
    r = root.init("cron", "start", env={"HALVO_DEBUG": "1"})
    assert r.returncode == 0, r.stderr
    inst = json.loads(r.stderr.strip().splitlines()[-1])["instances"]["instance1"]
    assert inst["command"] == [root.path + "/usr/sbin/crond", "-f", "-c", root.path + "/etc/crontabs", "-l", "5"]
    assert inst["file"] == [root.path + "/etc/crontabs/root"]
    assert inst["respawn"] == ["3600", "5", "5"]
    assert os.path.islink(os.path.join(root.path, "var/spool/cron/crontabs"))
    root.write("etc/config/system", "\nconfig system\n\toption cronloglevel '9'\n")
    r = root.init("cron", "start", env={"HALVO_DEBUG": "1"})
    assert json.loads(r.stderr.strip().splitlines()[-1])["instances"]["instance1"]["command"][-1] == "9"
    root.write("etc/config/system", "\nconfig system\n\toption cronloglevel '$(touch RAN)'\n")
    r = root.init("cron", "start", env={"HALVO_DEBUG": "1"})
    assert "validation failed" in r.stdout and not root.exists("RAN")
    assert json.loads(r.stderr.strip().splitlines()[-1])["instances"] == {}


# --- rc.d links and the service list --------------------------------------------------------

def test_shipped_scripts_enable_to_their_positions(root):
    want = {"sysfixtime": ["K90", "S00"], "boot": ["K90", "S10"], "system": ["S10"], "sysctl": ["S11"],
            "cron": ["S50"], "gpio_switch": ["K10", "S94"], "done": ["S95"], "led": ["S96"], "umount": ["K90"]}
    for name in want:
        assert root.init(name, "enable").returncode == 0
    links = sorted(os.listdir(os.path.join(root.path, "etc/rc.d")))
    assert links == sorted(p + n for n, ps in want.items() for p in ps)


# --- the data validator ----------------------------------------------------------------------

@pytest.mark.parametrize("datatype,value,ok", [
    ("string", "", True), ("string", "any 'thing'", True),
    ("uinteger", "5", True), ("uinteger", "-5", False), ("uinteger", "5x", False), ("uinteger", "", False),
    ("integer", "-5", True), ("integer", "+", False),
    ("bool", "yes", True), ("bool", "disabled", True), ("bool", "maybe", False),
    ("port", "65535", True), ("port", "65536", False), ("portrange", "10-20", True), ("portrange", "20-10", False),
    ("ipaddr", "192.168.1.1", True), ("ipaddr", "fd00::1", True), ("ipaddr", "10.0.0.0/8", True),
    ("ip4addr", "fd00::1", False), ("ip4addr", "256.1.1.1", False),
    ("host", "example.org", True), ("host", "::1", True), ("host", "bad host", False), ("host", "-x", False),
    ("hostname", "a" * 64, False),
    ("macaddr", "02:00:00:00:00:0a", True), ("macaddr", "02:00:00:00:00", False),
    ('or("tcp", "udp")', "udp", True), ('or("tcp", "udp")', "icmp", False),
    ("or(port, 'any')", "any", True),
    ("list(port)", "22 80", True), ("list(port)", "22 http", False),
    ("range(1, 10)", "10", True), ("range(1, 10)", "11", False),
    ("and(uinteger, max(7))", "7", True), ("and(uinteger, max(7))", "8", False),
    ("maxlength(3)", "abcd", False), ("neg(ipaddr)", "!10.0.0.1", True),
])
def test_validate_data_types(datatype, value, ok):
    r = subprocess.run([VALIDATE_DATA, datatype, value], capture_output=True, text=True)
    assert r.returncode == (0 if ok else 1), (datatype, value, r.stderr)


@pytest.mark.parametrize("datatype", ["nonsense", "or(", "range(1)", "list(port", "uinteger(3)"])
def test_validate_data_refuses_bad_expressions(datatype):
    assert subprocess.run([VALIDATE_DATA, datatype, "1"], capture_output=True).returncode == 2


def test_validate_data_section_output_is_quoted_like_the_export(root):
    root.write("etc/config/svc", """
config main 'main'
\toption name 'it'\\''s $(touch RAN)
line two'
\toption port '99999'
\tlist server 'a'
\tlist server 'b'

config other 'o'
""")
    vd = os.path.join(root.path, "sbin/validate_data")
    r = subprocess.run([vd, "svc", "main", "main", "name:string", "port:port:22", "server:list(host)",
                        "proto:or(\"tcp\",\"udp\"):tcp", "missing:uinteger"], capture_output=True, text=True)
    assert r.returncode == 1
    assert r.stdout == ("name='it'\\''s $(touch RAN)\nline two';\nport='22';\nserver='a b';\nproto='tcp';\n"
                        "missing='';\n")
    assert "port" in r.stderr
    # The assignments give the shell the text unchanged, and run nothing.
    sh = root.sh('eval "$(%s svc main main name:string 2>/dev/null)"; printf "%%s" "$name" > out' % vd,
                 localize=False)
    assert sh.returncode == 0 and root.read("out") == "it's $(touch RAN)\nline two"
    assert not root.exists("RAN")
    assert subprocess.run([vd, "svc", "main", "@main[0]", "port:port"], capture_output=True).returncode == 1
    assert subprocess.run([vd, "svc", "main", "o", "x:string"], capture_output=True).returncode == 1
    assert subprocess.run([vd, "svc", "main", "nosuch", "x:string"], capture_output=True).returncode == 1
    # An option name that is no shell name is refused before any output.
    r = subprocess.run([vd, "svc", "main", "main", "a;b:string"], capture_output=True, text=True)
    assert r.returncode == 2 and r.stdout == ""


# --- the module loader ---------------------------------------------------------------------------

def elf_module(path, modinfo):
    """A 32-bit relocatable ELF file with only a .modinfo section."""
    info = b"".join(f.encode() + b"\0" for f in modinfo)
    shstr = b"\0.modinfo\0.shstrtab\0"
    off_info = 52
    off_shstr = off_info + len(info)
    shoff = (off_shstr + len(shstr) + 3) & ~3
    header = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9) + struct.pack(
        "<HHIIIIIHHHHHH", 1, 40, 1, 0, 0, shoff, 0, 52, 0, 0, 40, 3, 2)
    data = header + info + shstr
    data += bytes(shoff - len(data))
    data += bytes(40)
    data += struct.pack("<IIIIIIIIII", 1, 1, 0, 0, off_info, len(info), 0, 0, 1, 0)
    data += struct.pack("<IIIIIIIIII", 10, 3, 0, 0, off_shstr, len(shstr), 0, 0, 1, 0)
    with open(path, "wb") as f:
        f.write(data)


def test_dozozirera_loads_in_dependency_order(tmp_path):
    mods = tmp_path / "modules"
    mods.mkdir()
    elf_module(mods / "nf_nat.ko", ["license=GPL", "depends=nf_conntrack,nf-defrag-ipv4"])
    elf_module(mods / "nf_conntrack.ko", ["depends=nf_defrag_ipv4,libcrc32c"])
    elf_module(mods / "nf_defrag_ipv4.ko", ["depends="])
    elf_module(mods / "libcrc32c.ko", [])
    elf_module(mods / "ppp_generic.ko", ["depends=slhc"])
    elf_module(mods / "blocked.ko", [])
    (mods / "broken.ko").write_bytes(b"not an object")
    lists = tmp_path / "modules.d"
    lists.mkdir()
    (lists / "30-nat").write_text("nf-nat\n# comment\n\nnot_shipped x=1\n")
    (lists / "10-crc").write_text("libcrc32c\n")
    (lists / "40-ppp").write_text("ppp_generic\nblocked\n")
    (lists / "20-ct").write_text("nf_conntrack hashsize=1024 expect=2\n")
    conf = tmp_path / "modules.conf"
    conf.write_text("options nf_conntrack nf_conntrack_helper=0\nblacklist blocked\n")
    r = subprocess.run([DOZOZIRERA, "-n", "-m", str(mods), "-c", str(conf), str(lists)], capture_output=True,
                       text=True)
    assert r.stdout.splitlines() == [
        "insmod %s/libcrc32c.ko" % mods,
        "insmod %s/nf_defrag_ipv4.ko" % mods,
        "insmod %s/nf_conntrack.ko nf_conntrack_helper=0 hashsize=1024 expect=2" % mods,
        "insmod %s/nf_nat.ko" % mods,
    ]
    # ppp_generic needs a module that is not installed.
    assert r.returncode == 1 and "ppp_generic needs slhc" in r.stderr

    # No list directory, or no module directory: nothing to do.
    assert subprocess.run([DOZOZIRERA, "-m", str(mods), str(tmp_path / "nosuch")]).returncode == 0
    r = subprocess.run([DOZOZIRERA, "-n", "-m", str(tmp_path / "nosuch"), str(lists)], capture_output=True, text=True)
    assert r.returncode == 0 and r.stdout == ""
    os.symlink(DOZOZIRERA, tmp_path / "modinfo")
    info = subprocess.run([str(tmp_path / "modinfo"), "-m", str(mods), "nf-nat"], capture_output=True, text=True)
    assert info.returncode == 0
    assert info.stdout.splitlines()[1:] == ["license:        GPL",
                                            "depends:        nf_conntrack,nf-defrag-ipv4"]
    assert subprocess.run([str(tmp_path / "modinfo"), "-m", str(mods), "broken"],
                          capture_output=True).returncode == 1


# --- clock, GPIO switches, shutdown, the service list ----------------------------------------------

def test_sysfixtime_moves_an_old_clock_to_the_newest_file(root):
    root.write("dev/rtc0", "")
    root.stub("sbin/hwclock")
    root.stub("bin/date", '[ "$1" = "+%s" ] && echo 1000\nexit 0')
    newest = os.path.join(root.path, "etc/config/newest")
    root.write("etc/config/newest", "x")
    os.utime(newest, (2000000000, 2000000000))
    assert root.init("sysfixtime", "boot").returncode == 0
    rtc = root.path + "/dev/rtc0"
    assert root.recorded() == ["hwclock -s -u -f " + rtc, "date +%s", "date -s @2000000000",
                               "hwclock -w -u -f " + rtc]
    # Without a real-time clock only the forward move is left.
    os.unlink(root.calls)
    os.unlink(os.path.join(root.path, "dev/rtc0"))
    assert root.init("sysfixtime", "stop").returncode == 0
    assert root.init("sysfixtime", "boot").returncode == 0
    assert root.recorded() == ["date +%s", "date -s @2000000000"]


def test_gpio_switches(root):
    gpio = "sys/class/gpio/"
    root.write(gpio + "export", "")
    root.write(gpio + "gpio5/direction", "in\n")
    root.write(gpio + "gpio6/value", "0\n")
    root.write(gpio + "modem_power/value", "0\n")
    root.write("etc/config/system", """
config gpio_switch 'a'
\toption gpio_pin '5'
\toption value '1'

config gpio_switch 'b'
\toption gpio_pin '6'
\toption value '2'

config gpio_switch 'c'
\toption gpio_pin 'modem_power'
\toption value '1'

config gpio_switch 'd'
\toption name 'No pin'

config gpio_switch 'e'
\toption gpio_pin '../../../../etc/config/system'
\toption value '0'
""")
    r = root.init("gpio_switch", "start", env={"HALVO_DEBUG": "1"})
    assert r.returncode == 0, r.stderr
    assert root.read(gpio + "gpio5/direction") == "high\n"
    assert root.read(gpio + "gpio6/value") == "1\n"
    assert root.read(gpio + "modem_power/value") == "1\n"
    assert "Skipping gpio_switch 'No pin' due to missing gpio_pin" in r.stderr
    assert "config gpio_switch 'e'" in root.read("etc/config/system")


def test_umount_at_shutdown(root):
    root.stub("bin/sync")
    root.stub("bin/umount")
    assert root.init("umount", "stop").returncode == 0
    assert root.init("umount", "restart").returncode == 0
    assert root.recorded() == ["sync ", "umount -a -d -r"]


def test_service_lists_the_scripts(root):
    root.write("etc/init.d/aaa", root.localize("#!/bin/sh /etc/rc.common\nSTART=30\n"), 0o755)
    root.init("aaa", "enable")
    r = root.run("sbin/service")
    lines = r.stdout.splitlines()
    assert lines[0] == "Usage: service <service> [command]"
    assert "%-30s\t%10s\t%10s" % (root.path + "/etc/init.d/aaa", "enabled", "stopped") in lines
    assert "%-30s\t%10s\t%10s" % (root.path + "/etc/init.d/led", "disabled", "stopped") in lines
    r = root.run("sbin/service", "nosuch")
    assert r.returncode == 1 and r.stdout == 'Service "nosuch" not found:\n'
    assert root.run("sbin/service", "aaa", "enabled").returncode == 0


def test_mount_root_on_a_ram_root_and_done(root):
    root.write("proc/mounts", "rootfs / rootfs rw 0 0\n")
    root.stub("bin/mount")
    assert root.run("sbin/mount_root").returncode == 0
    assert root.run("sbin/mount_root", "done").returncode == 0
    assert root.recorded() == []
    os.unlink(os.path.join(root.path, "proc/mounts"))
    assert root.run("sbin/mount_root").returncode == 0
    assert root.recorded() == ["mount -t proc proc %s/proc" % root.path]
    assert root.run("sbin/mount_root", "frob").returncode == 1


def test_done_runs_rc_local(root):
    root.stub("sbin/mount_root")
    root.stub("bin/sync")
    root.write("sysupgrade.tgz", "x")
    root.write("etc/rc.local", "echo local > %s/ran\nexit 0\n" % root.path)
    assert root.init("done", "boot").returncode == 0
    assert root.recorded() == ["mount_root done", "sync "]
    assert root.read("ran") == "local\n" and not root.exists("sysupgrade.tgz")


# --- the writers ---------------------------------------------------------------------------------

WRITERS = [
    ("vekdef_set_compat_version", {"system": {"compat_version": "1.0"}}),
    ("vekdef_set_compat_version 2.1; vekdef_set_hostname gw; vekdef_set_label_macaddr 02:00:00:00:00:01",
     {"system": {"compat_version": "2.1", "hostname": "gw", "label_macaddr": "02:00:00:00:00:01"}}),
    ("vekdef_set_ntpserver a.example 'b c'", {"system": {"ntpserver": ["a.example", "b c"]}}),
    ("vekdef_set_interface lan device eth0 '' x ipaddr 10.0.0.1",
     {"network": {"lan": {"device": "eth0", "protocol": "static"}}}),
    ("vekdef_set_interface lan device eth0 protocol dhcp; vekdef_set_interface_macaddr lan 02:00:00:00:00:02",
     {"network": {"lan": {"device": "eth0", "protocol": "dhcp", "macaddr": "02:00:00:00:00:02"}}}),
    ("vekdef_set_interface dmz device 'eth4 eth5' vlan 5",
     {"network": {"dmz": {"ports": ["eth4", "eth5"], "vlan": "5", "protocol": "none"}}}),
    ("vekdef_set_network_device_mac eth0 02:00:00:00:00:03; vekdef_set_network_device_path eth0 platform/x",
     {"network_device": {"eth0": {"macaddr": "02:00:00:00:00:03", "path": "platform/x"}}}),
    ("vekdef_add_switch s 0@eth0 1:lan; vekdef_add_switch_attr s blinkrate 2; vekdef_add_switch_attr s x true;"
     "vekdef_set_ar8xxx_switch_mib s 1 500",
     {"switch": {"s": {"blinkrate": 2, "x": True, "ar8xxx_mib_type": 1, "ar8xxx_mib_poll_interval": 500}}}),
    ("vekdef_set_led_gpio k K red:k 12 1",
     {"led": {"k": {"name": "K", "sysfs": "red:k", "trigger": "", "type": "gpio", "gpio": 12, "inverted": True}}}),
    ("vekdef_set_led_timer k K red:k 100 200",
     {"led": {"k": {"name": "K", "sysfs": "red:k", "type": "timer", "trigger": "timer", "delayon": 100,
                    "delayoff": 200}}}),
    ("vekdef_set_led_usbport k K red:k usb1-port1 usb2-port1",
     {"led": {"k": {"name": "K", "sysfs": "red:k", "type": "usbport", "ports": ["usb1-port1", "usb2-port1"]}}}),
    ("vekdef_set_led_rssi k K red:k wlan0 1 40",
     {"led": {"k": {"name": "K", "sysfs": "red:k", "type": "rssi", "iface": "wlan0", "minq": "1", "maxq": "40",
                    "offset": "0", "factor": "1"}}}),
    ("vekdef_add_atm_bridge 1 32 llc bridged dsl; vekdef_add_vdsl_modem b 'a43' auto",
     {"dsl": {"atmbridge": {"vpi": 1, "vci": 32, "encaps": "llc", "payload": "bridged", "nameprefix": "dsl"},
              "modem": {"type": "vdsl", "annex": "b", "tone": "a43", "xfer_mode": "auto"}}}),
    ("vekdef_set_rssimon wlan0; vekdef_set_rssimon wlan1 100000 2",
     {"rssimon": {"wlan0": {}, "wlan1": {"refresh": 100000, "threshold": 2}}}),
    ("vekdef_add_wlan pci0/a name=x n:int=3 b:boolean=1; vekdef_add_wlan pci0/b",
     {"wlan": {"wl0": {"path": "pci0/a", "name": "x", "n": 3, "b": True}, "wl1": {"path": "pci0/b"}}}),
]


@pytest.mark.parametrize("calls,want", WRITERS)
def test_writers(root, calls, want):
    root.write("cfg.json", "")
    r = root.sh(root.localize(". /lib/functions/vek-defaults.sh\n") + "CFG=%s/cfg.json\nboard_config_update\n%s\n"
                "board_config_flush\n" % (root.path, calls), localize=False)
    assert r.returncode == 0, r.stderr
    got = json.loads(root.read("cfg.json"))
    for key, value in want.items():
        if key == "switch":
            assert {k: got[key]["s"][k] for k in value["s"]} == value["s"]
        else:
            assert got[key] == value


def test_led_sh_by_name_or_sysfs(root):
    for led in ("green:wan", "red:sys"):
        root.write("sys/class/leds/%s/brightness" % led, "0\n")
    root.write("etc/config/system", """
config system
\toption hostname 'x'

config led
\toption name 'WAN'
\toption sysfs 'green:wan'

config led
\toption name 'SYS'
\toption sysfs 'red:sys'
""")
    assert root.run("sbin/led.sh", "set", "WAN").returncode == 0
    assert root.read("sys/class/leds/green:wan/brightness") == "1\n"
    assert root.run("sbin/led.sh", "set", "red:sys").returncode == 0
    assert root.run("sbin/led.sh", "clear", "WAN").returncode == 0
    assert root.read("sys/class/leds/green:wan/brightness") == "0\n"
    assert root.read("sys/class/leds/red:sys/brightness") == "1\n"
    assert root.run("sbin/led.sh", "set", "nothing").returncode == 1
    assert root.run("sbin/led.sh", "toggle", "WAN").returncode == 0
    assert root.read("sys/class/leds/green:wan/brightness") == "0\n"


def test_led_migrations(root):
    root.write("etc/config/system", """
config led 'a'
\toption name 'A'
\toption sysfs 'board:green:wan'

config led 'b'
\toption name 'B'
\toption sysfs 'keep:red:power'

config led 'c'
\toption name 'C'
\toption sysfs 'amber:usb'
""")
    r = root.sh(". /lib/functions/migrations.sh\nmigrate_leds 'green:=blue:' 'wan=internet' 'none=x'\n"
                "migrations_apply system\nremove_devicename_leds keep\nmigrations_apply system\n")
    assert r.returncode == 0, r.stderr
    sysconf = root.read("etc/config/system")
    # The last pair that changes the loaded name wins; then the device part goes.
    assert "option sysfs 'green:internet'" in sysconf
    assert "option sysfs 'keep:red:power'" in sysconf and "option sysfs 'amber:usb'" in sysconf
    assert root.recorded() == [
        'logger -t led-migration sysfs option of LED "A" updated to board:green:internet',
        'logger -t led-migration sysfs option of LED "A" updated to green:internet']
