"""mirrad's plug-ins: the script objects it runs itself and the native
objects network.rrdns and velmor-rpc, in a temporary root, driven by the
qobi command. The reverse lookups go to a name server of the test's own,
inside a network name space of their own (fake_dns.py); the interface
addresses velmor-rpc reports are those of such a name space too."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

QOBID = os.environ.get("QOBID")
QOBI = os.environ.get("QOBI")
MIRRAD = os.environ.get("MIRRAD")
QUORM_MODDIR = os.path.abspath(os.environ.get("QUORM_MODDIR", ""))
PLUGINDIR = os.path.abspath(os.environ.get("MIRRAD_PLUGINDIR", ""))
HERE = os.path.dirname(os.path.abspath(__file__))

pytestmark = pytest.mark.skipif(not (QOBID and QOBI and MIRRAD and os.environ.get("QUORM_MODDIR") and os.environ.get("MIRRAD_PLUGINDIR")),
                                reason="built programs not given")

OK, INVALID, NOT_FOUND, UNKNOWN = 0, 2, 4, 9

ECHO = r"""
let fs = require("fs");
const ROOT = rtrim(getenv("QUENDAY_ROOT") ?? "/", "/");
let calls = 0;
return {
	"test.echo": {
		echo: { args: { text: "", n: 0 }, call: function(req) {
			calls++;
			return { text: req.args.text, n: req.args.n, calls: calls };
		} },
		motd: { args: {}, call: () => ({ data: fs.readfile(ROOT + "/etc/motd") }) },
		status: { args: {}, call: () => 4 },
		nothing: { args: {}, call: () => null },
		fail: { args: {}, call: () => die("broken on purpose") },
		quit: { args: {}, call: () => exit(3) },
	},
	"test.second": {
		ping: { call: () => ({ pong: true }) },
	},
};
"""

SCRIPTS = {
    "echo": ECHO,
    "other": 'return { "test.other": { ping: { args: {}, call: () => ({ other: 1 }) } } };\n',
    "syntax": 'return { "test.syntax": {\n',
    "number": "return 42;\n",
    "raises": 'die("load failure");\n',
    "badmethod": 'return { "test.badmethod": { m: { args: {}, call: 1 } } };\n',
}


class Env:
    def __init__(self, root):
        self.root = root
        self.sock = os.path.join(root, "var/run/qobi.sock")
        self.log = os.path.join(root, "mirrad.log")
        self.procs = []
        self.mirrad = None

    def run(self, *args, timeout=30):
        return subprocess.run([QOBI, "-s", self.sock, *args], capture_output=True, text=True,
                              timeout=timeout)

    def call(self, obj, method, msg=None):
        args = ["-S", "call", obj, method]
        if msg is not None:
            args.append(json.dumps(msg))
        r = self.run(*args)
        data = json.loads(r.stdout.splitlines()[0]) if r.returncode == 0 and r.stdout.strip() else None
        return r.returncode, data

    def objects(self):
        r = self.run("list")
        return set(r.stdout.split())

    def start(self, argv):
        log = open(self.log, "a")
        self.mirrad = subprocess.Popen(argv, stdout=log, stderr=log)
        log.close()
        for _ in range(1000):
            if "session" in self.objects():
                return
            assert self.mirrad.poll() is None, open(self.log).read()
            time.sleep(0.01)
        raise AssertionError("mirrad did not publish its objects")

    def logtext(self):
        with open(self.log) as f:
            return f.read()


def stage(root):
    for d in ("etc/config", "usr/share/mirrad/acl.d", "usr/share/mirrad/quorm", "usr/lib/quorm",
              "usr/lib/mirrad", "var/run", "dev", "acl"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    with open(os.path.join(root, "etc/config/mirrad"), "w") as f:
        f.write("config mirrad\n\toption timeout 30\n")
    with open(os.path.join(root, "etc/motd"), "w") as f:
        f.write("below the root\n")
    os.symlink("/dev/urandom", os.path.join(root, "dev/urandom"))
    os.symlink(os.path.join(QUORM_MODDIR, "fs.so"), os.path.join(root, "usr/lib/quorm/fs.so"))
    for name, text in SCRIPTS.items():
        with open(os.path.join(root, "usr/share/mirrad/quorm", name), "w") as f:
            f.write(text)
    plugins = os.path.join(root, "usr/lib/mirrad")
    for name in ("rrdns.so", "velmor.so"):
        os.symlink(os.path.join(PLUGINDIR, name), os.path.join(plugins, name))
    # Files that are no plug-ins: a shared object without the entry, and text.
    shutil.copy(os.path.join(QUORM_MODDIR, "math.so"), os.path.join(plugins, "math.so"))
    with open(os.path.join(plugins, "text.so"), "w") as f:
        f.write("not an object file\n")


@pytest.fixture
def root():
    with tempfile.TemporaryDirectory() as d:
        stage(d)
        yield d


def bus(root, wrap=()):
    e = Env(root)
    qobid = subprocess.Popen([QOBID, "-s", e.sock, "-A", os.path.join(root, "acl")])
    e.procs.append(qobid)
    for _ in range(1000):
        if os.path.exists(e.sock):
            break
        time.sleep(0.01)
    e.start([*wrap, MIRRAD, "-s", e.sock, "-R", root])
    return e


def stop(e):
    if e.mirrad.poll() is None:
        e.mirrad.send_signal(signal.SIGTERM)
        try:
            e.mirrad.wait(timeout=20)
        except subprocess.TimeoutExpired:
            e.mirrad.kill()
            e.mirrad.wait()
    for p in e.procs:
        p.kill()
        p.wait()


@pytest.fixture
def env(root):
    e = bus(root)
    yield e
    stop(e)
    assert e.mirrad.returncode == 0, e.logtext()


def test_scripts_publish_their_objects(env):
    objs = env.objects()
    assert {"session", "file", "vek", "test.echo", "test.second", "test.other", "network.rrdns",
            "velmor-rpc"} <= objs
    # Scripts that fail to load, return no objects or describe a method
    # badly publish nothing; the rest load all the same.
    assert not {"test.syntax", "test.badmethod"} & objs
    log = env.logtext()
    for text in ("load failure", "returns no object", "test.badmethod", "math.so is no mirrad plug-in",
                 "Failed to load plug-in"):
        assert text in log, log


def test_script_calls(env):
    cases = [
        ("echo", {"text": "a b;'\"", "n": 7}, OK, {"text": "a b;'\"", "n": 7, "calls": 1}),
        ("echo", {"text": "again"}, OK, {"text": "again", "n": None, "calls": 2}),
        ("motd", None, OK, {"data": "below the root\n"}),
        ("status", None, NOT_FOUND, None),
        ("nothing", None, OK, None),
        ("fail", None, UNKNOWN, None),
        ("quit", None, UNKNOWN, None),
        # The script keeps its state across failed calls.
        ("echo", {"text": "after"}, OK, {"text": "after", "n": None, "calls": 3}),
    ]
    for method, msg, status, data in cases:
        assert env.call("test.echo", method, msg) == (status, data), method
    assert env.call("test.second", "ping") == (OK, {"pong": True})
    assert env.call("test.other", "ping") == (OK, {"other": 1})
    assert "broken on purpose" in env.logtext()
    r = env.run("-v", "list", "test.echo")
    assert '"text":"String"' in r.stdout.replace(" ", "") and '"n":"Integer"' in r.stdout.replace(" ", "")


# Reverse names the name server knows; the table's keys are the query names.
DNS_TABLE = {
    "1.0.0.127.in-addr.arpa": "localhost.example",
    "7.2.0.192.in-addr.arpa": "host7.example",
    "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa": "v6.example",
    "9.100.51.198.in-addr.arpa": "nxdomain",
    "5.113.0.203.in-addr.arpa": "silent",
    "forged": ["7.2.0.192.in-addr.arpa"],
}


@pytest.fixture
def dns_env(root):
    if not shutil.which("unshare") or not shutil.which("ip") or subprocess.run(
            ["unshare", "-rn", "true"], capture_output=True).returncode:
        pytest.skip("no network name spaces for a private name server")
    with open(os.path.join(root, "etc/resolv.conf"), "w") as f:
        f.write("# local\nsearch example\nnameserver 127.0.0.1\nnameserver bogus\n")
    table = os.path.join(root, "dns.json")
    with open(table, "w") as f:
        json.dump(DNS_TABLE, f)
    e = bus(root, wrap=("unshare", "-rn", "/usr/bin/python3", os.path.join(HERE, "fake_dns.py"), table))
    yield e
    stop(e)


def test_rrdns_lookup(dns_env):
    known = ["127.0.0.1", "192.0.2.7", "::1", "198.51.100.9", "no address", 42]
    t = time.monotonic()
    status, data = dns_env.call("network.rrdns", "lookup", {"addrs": known, "timeout": 10000})
    # Every address was answered (one with an error): no waiting for the time-out.
    assert time.monotonic() - t < 5
    # The forged answer from another port is not taken.
    assert (status, data) == (OK, {"127.0.0.1": "localhost.example", "192.0.2.7": "host7.example",
                                   "::1": "v6.example"}), dns_env.logtext()

    # An address nobody answers: the lookup ends at its time-out with what it has.
    t = time.monotonic()
    status, data = dns_env.call("network.rrdns", "lookup",
                                {"addrs": ["203.0.113.5", "127.0.0.1"], "timeout": 700})
    elapsed = time.monotonic() - t
    assert (status, data) == (OK, {"127.0.0.1": "localhost.example"})
    assert 0.6 <= elapsed < 5

    cases = [
        ({"addrs": ["127.0.0.1", "192.0.2.7"], "limit": 1}, OK, {"127.0.0.1": "localhost.example"}),
        ({"addrs": []}, OK, {}),
        ({"addrs": ["198.51.100.9"]}, OK, {}),
        ({}, INVALID, None),
        ({"addrs": ["127.0.0.1"], "timeout": 0}, INVALID, None),
        ({"addrs": ["127.0.0.1"], "limit": -1}, INVALID, None),
    ]
    for msg, st, result in cases:
        assert dns_env.call("network.rrdns", "lookup", msg) == (st, result), msg

    # The daemon served other calls while a lookup waited.
    slow = subprocess.Popen([QOBI, "-s", dns_env.sock, "call", "network.rrdns", "lookup",
                             json.dumps({"addrs": ["203.0.113.5"], "timeout": 3000})],
                            stdout=subprocess.PIPE, text=True)
    time.sleep(0.3)
    t = time.monotonic()
    assert dns_env.call("session", "list", {"qobi_rpc_session": "0" * 32})[0] == OK
    assert time.monotonic() - t < 2
    assert slow.poll() is None
    slow.wait(timeout=20)


def write(root, path, text):
    path = os.path.join(root, path.lstrip("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def netns_wrap(commands):
    """mirrad in a network name space of its own, set up by `commands`."""
    if not shutil.which("unshare") or not shutil.which("ip") or subprocess.run(
            ["unshare", "-rn", "true"], capture_output=True).returncode:
        pytest.skip("no network name spaces")
    return ("unshare", "-rn", "sh", "-c", "set -e; %s; exec \"$@\"" % "; ".join(commands), "mirrad")


def test_velmor_rpc_network_devices(root):
    # The devices as sysfs shows them: a bridge with a port, and a port
    # with its master, its lower device and a radio; lo is the kernel's own.
    for name, value in (("lo/flags", "0x9"), ("lo/ifindex", "1"), ("lo/mtu", "65536"), ("lo/type", "772"),
                        ("lo/address", "00:00:00:00:00:00"), ("lo/carrier", "1"),
                        ("br-lan/flags", "0x1003"), ("br-lan/ifindex", "5"), ("br-lan/bridge/bridge_id",
                                                                                 "8000.525400123456"),
                        ("br-lan/bridge/stp_state", "1"), ("br-lan/brif/eth1/state", "3"),
                        ("br-lan/address", "52:54:00:12:34:56"), ("br-lan/operstate", "up"),
                        ("eth1/flags", "0x1103"), ("eth1/ifindex", "3"), ("eth1/speed", "1000"),
                        ("eth1/duplex", "full"), ("eth1/carrier", "0"), ("eth1/carrier_changes", "4"),
                        ("eth1/uevent", "INTERFACE=eth1\nIFINDEX=3\nDEVTYPE=wlan\n"),
                        ("eth1/phy80211/index", "2"), ("eth1/statistics/rx_bytes", "123456789012"),
                        ("eth1/statistics/tx_errors", "3"), ("eth1/lower_eth0/x", ""),
                        ("eth1/statistics/collisions", "x")):
        write(root, "sys/class/net/" + name, value + "\n")
    os.symlink("../br-lan", os.path.join(root, "sys/class/net/eth1/master"))
    e = bus(root, wrap=netns_wrap([
        "ip link set lo up",
        "ip addr add 10.9.0.1/24 brd 10.9.0.255 dev lo",
        "ip addr add 10.9.1.1/16 dev lo",
        "ip addr add 10.9.2.1 peer 10.9.2.2/32 dev lo",
    ]))
    try:
        status, devs = e.call("velmor-rpc", "getNetworkDevices")
        assert status == OK and sorted(devs) == ["br-lan", "eth1", "lo"], devs
        lo = devs["lo"]
        assert (lo["up"], lo["flags"]["loopback"], lo["mtu"], lo["type"]) == (True, True, 65536, 772)
        addrs = {a["address"]: a for a in lo["ipaddrs"]}
        # A broadcast and a peer only where the address has one.
        assert addrs["127.0.0.1"] == {"address": "127.0.0.1", "netmask": 8}
        assert addrs["10.9.0.1"] == {"address": "10.9.0.1", "netmask": 24, "broadcast": "10.9.0.255"}
        assert addrs["10.9.1.1"] == {"address": "10.9.1.1", "netmask": 16}
        assert addrs["10.9.2.1"] == {"address": "10.9.2.1", "netmask": 32, "remote": "10.9.2.2"}
        assert {"address": "::1", "netmask": 128} in lo["ip6addrs"], lo["ip6addrs"]
        br = devs["br-lan"]
        assert br["devtype"] == "bridge" and br["ports"] == ["eth1"], br
        assert br["bridge"] == {"name": "br-lan", "id": "8000.525400123456", "stp": True}
        assert (br["ipaddrs"], br["ip6addrs"], br["mtu"], br["link"]["speed"]) == ([], [], None, None)
        eth = devs["eth1"]
        assert (eth["master"], eth["parent"], eth["devtype"], eth["wireless"]) == ("br-lan", "eth0", "wlan",
                                                                                  {"phy": 2})
        assert eth["flags"] == {"promisc": True, "loopback": False, "noarp": False, "multicast": True,
                                "pointtopoint": False}
        assert eth["link"] == {"speed": 1000, "duplex": "full", "carrier": False, "changes": 4,
                               "up_count": None, "down_count": None}
        # Counters past 32 bits stay whole; an unreadable one counts 0.
        assert eth["stats"]["rx_bytes"] == 123456789012 and eth["stats"]["tx_errors"] == 3
        assert eth["stats"]["collisions"] == 0 and eth["stats"]["tx_packets"] == 0
        assert e.call("velmor-rpc", "getWirelessDevices") == (OK, {})
    finally:
        stop(e)


# The network daemon's wireless status and the wireless information
# object, as scripts: two radios, the first with an interface the
# information object knows, one it refuses and one without a kernel name.
WIRELESS = r"""
let asked = [];
return {
	"network.wireless": {
		status: { args: {}, call: () => ({
			radio0: { up: true, pending: false, disabled: false, config: { channel: "11", band: "2g" },
				interfaces: [
					{ section: "default_radio0", ifname: "wlan0", config: { mode: "ap", ssid: "<b>x</b>" } },
					{ section: "guest", ifname: "wlan1", config: { mode: "ap", ssid: "guest" } },
					{ section: "down", config: { mode: "sta" } },
				] },
			radio1: { up: false, pending: false, disabled: true, config: {}, interfaces: [] },
		}) },
	},
	"plenko": {
		info: { args: { device: "" }, call: function(req) {
			push(asked, req.args.device);
			if (req.args.device != "wlan0")
				return 4;
			return { mode: "Master", ssid: "<b>x</b>", bssid: "52:54:00:00:00:01", channel: 11, frequency: 2462,
				signal: -40, noise: -95, quality: 50, quality_max: 70, bitrate: 65000,
				hwmodes: [ "b", "g", "n" ], htmodes: [ "HT20" ], hardware: { name: "Generic" },
				encryption: { enabled: true, authentication: [ "psk" ], ciphers: [ "ccmp" ] } };
		} },
		asked: { args: {}, call: () => ({ asked: asked }) },
	},
};
"""


def test_velmor_rpc_wireless_devices(root):
    """getWirelessDevices is the network daemon's wireless status with
    each named interface's live values from the information object; the
    radio carries those of its first; a refused or missing part is left
    out, and without the status there are no radios."""
    e = bus(root)
    try:
        # Neither object on the bus.
        assert e.call("velmor-rpc", "getWirelessDevices") == (OK, {})
    finally:
        stop(e)
    os.unlink(e.sock)  # the next bus's own, once it listens
    write(root, "usr/share/mirrad/quorm/wireless", WIRELESS)
    e = bus(root)
    try:
        status, radios = e.call("velmor-rpc", "getWirelessDevices")
        assert status == OK and sorted(radios) == ["radio0", "radio1"], radios
        r0 = radios["radio0"]
        assert (r0["up"], r0["disabled"], r0["config"]) == (True, False, {"channel": "11", "band": "2g"})
        wlan0, wlan1, down = r0["interfaces"]
        assert wlan0["section"] == "default_radio0" and wlan0["config"]["ssid"] == "<b>x</b>"
        info = wlan0["info"]
        assert (info["signal"], info["noise"], info["bitrate"], info["bssid"], info["channel"]) == \
            (-40, -95, 65000, "52:54:00:00:00:01", 11)
        assert info["encryption"] == {"enabled": True, "authentication": ["psk"], "ciphers": ["ccmp"]}
        assert r0["info"] == info
        assert "info" not in wlan1 and wlan1["ifname"] == "wlan1"
        assert down == {"section": "down", "config": {"mode": "sta"}}
        assert radios["radio1"] == {"up": False, "pending": False, "disabled": True, "config": {},
                                    "interfaces": []}
        # Each named interface asked once, in order.
        assert e.call("plenko", "asked") == (OK, {"asked": ["wlan0", "wlan1"]})
        # Several at once, each answered whole.
        procs = [subprocess.Popen([QOBI, "-s", e.sock, "call", "velmor-rpc", "getWirelessDevices"],
                                  stdout=subprocess.PIPE, text=True) for _ in range(4)]
        for p in procs:
            out, _ = p.communicate(timeout=30)
            assert p.returncode == 0 and json.loads(out) == radios, out
    finally:
        stop(e)
    assert e.mirrad.returncode == 0, e.logtext()


def test_velmor_rpc_leases_hints_board(root):
    now = int(time.time())
    write(root, "etc/config/dhcp", "config dnsmasq\n\toption leasefile '/var/dhcp.leases'\n")
    write(root, "var/dhcp.leases",
          "%d aa:bb:cc:dd:ee:ff 192.168.1.20 laptop 01:aa\n"
          "0 11:22:33:44:55:66 192.168.1.21 * *\n"
          "garbage line\n"
          "soon 11:22:33:44:55:77 192.168.1.22 x *\n" % (now + 600))
    # Not the configured file: ignored.
    write(root, "tmp/dhcp.leases", "0 00:00:00:00:00:01 10.0.0.1 other *\n")
    write(root, "tmp/hosts/fennicd",
          "# br-lan 000100011 1a2b phone %d 3 64 fd00::20/128 fd00::21/128\n"
          "# br-lan 0003000152 0c - 0 3 64 fd00::30/128\n"
          "# br-lan 000100011 1a2c phone2 %d 3 64 fd00::22/128\n"
          "# broken line\n" % (now + 300, now + 900))
    write(root, "proc/net/arp",
          "IP address       HW type     Flags       HW address            Mask     Device\n"
          "192.168.1.30     0x1         0x2         aa:bb:cc:dd:ee:ff     *        br-lan\n"
          "192.168.1.31     0x1         0x0         00:00:00:00:00:00     *        br-lan\n")
    write(root, "etc/ethers", "11:22:33:44:55:66 printer\n11:22:33:44:55:66 192.168.1.99\nbogus name\n")
    e = bus(root)
    try:
        status, leases = e.call("velmor-rpc", "getDHCPLeases", {"family": 4})
        assert status == OK and set(leases) == {"dhcp_leases"}, leases
        v4 = leases["dhcp_leases"]
        assert len(v4) == 2, v4
        assert v4[0]["hostname"] == "laptop" and 500 < v4[0]["expires"] <= 600, v4[0]
        assert v4[1] == {"expires": False, "macaddr": "11:22:33:44:55:66", "ipaddr": "192.168.1.21"}
        status, leases = e.call("velmor-rpc", "getDHCPLeases", {"family": 6})
        v6 = leases["dhcp6_leases"]
        assert status == OK and set(leases) == {"dhcp6_leases"} and len(v6) == 3, leases
        assert v6[0]["duid"] == "000100011" and v6[0]["iaid"] == "1a2b" and v6[0]["hostname"] == "phone"
        assert v6[0]["ip6addrs"] == ["fd00::20", "fd00::21"] and v6[0]["ip6addr"] == "fd00::20"
        assert v6[1]["hostname"] is None and v6[1]["expires"] is False
        status, both = e.call("velmor-rpc", "getDHCPLeases")
        assert status == OK and set(both) == {"dhcp_leases", "dhcp6_leases"}
        assert e.call("velmor-rpc", "getDHCPLeases", {"family": 5}) == (INVALID, None)

        # The last lease of a DUID names it.
        assert e.call("velmor-rpc", "getDUIDHints") == (OK, {
            "000100011": {"ip6addr": "fd00::22", "hostname": "phone2"},
            "0003000152": {"ip6addr": "fd00::30", "hostname": None}})

        status, hints = e.call("velmor-rpc", "getHostHints")
        assert status == OK
        assert hints["AA:BB:CC:DD:EE:FF"] == {"ipaddrs": ["192.168.1.30", "192.168.1.20"], "ip6addrs": [],
                                              "name": "laptop"}
        assert hints["11:22:33:44:55:66"] == {"ipaddrs": ["192.168.1.21", "192.168.1.99"], "ip6addrs": [],
                                              "name": "printer"}
        assert "00:00:00:00:00:00" not in hints and "bogus" not in json.dumps(hints)

        cases = [
            (None, {"error": "No board description"}),
            ('{"model": {"id": "qemu", "name": "QEMU virt"}, "network": {"lan": {"ports": ["eth0"]}}}',
             {"model": {"id": "qemu", "name": "QEMU virt"}, "network": {"lan": {"ports": ["eth0"]}}}),
            ('{"model": ', {"error": "No board description"}),
            ('["eth0"]', {"error": "Invalid board description"}),
            ("", {"error": "Invalid board description"}),
        ]
        for text, want in cases:
            board = os.path.join(root, "etc/board.json")
            if text is None:
                if os.path.exists(board):
                    os.unlink(board)
            else:
                write(root, "etc/board.json", text)
            assert e.call("velmor-rpc", "getBoardJSON") == (OK, want), text
    finally:
        stop(e)
