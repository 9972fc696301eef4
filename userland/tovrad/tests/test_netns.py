"""tovrad as a real process: root in a fresh network and mount namespace with a tmpfs on /run,
a real qobid, veth pairs, and the kernel state read back with `ip -j`."""
import ctypes
import fcntl
import json
import shutil
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

import pytest

QOBID = os.environ.get("QOBID")
QOBI = os.environ.get("QOBI")
TOVRAD = os.environ.get("TOVRAD")
INNER = os.environ.get("TOVRAD_IN_NETNS") == "1"
FILES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "files")
IFUP = os.path.join(FILES, "ifup")
WEXL_SH = os.environ.get("WEXL_SH")
WEXL = os.environ.get("WEXL")

STUB = """#!/bin/sh
. ../tovrad-proto.sh
init_proto "$@"

proto_stub_init_config() {
	proto_config_add_string "addr:ipaddr"
	proto_config_add_defaults
}

proto_stub_setup() {
	local config="$1" iface="$2" addr
	json_get_var addr addr
	proto_export "STUB_IFACE=$config"
	proto_run_command "$config" /bin/sh -c 'echo "$STUB_IFACE $0 $$" > "$STUB_LOG"; exec sleep 1000' task
	proto_init_update "*" 1
	proto_add_ipv4_address "$addr" 24
	proto_add_ipv4_route "0.0.0.0" 0 10.70.0.254
	proto_add_dns_server "10.70.0.53"
	proto_add_dns_search "stub.lan"
	proto_add_ipv6_prefix "fd00:1::/48" 600
	proto_send_update "$config"
}

proto_stub_teardown() {
	proto_kill_command "$1" 15
}

add_protocol stub
"""

# A protocol that never comes up, with a check-up interval of one second.
SLOW = """#!/bin/sh
. ../tovrad-proto.sh
init_proto "$@"

proto_slow_init_config() {
	checkup_interval=1
}

proto_slow_setup() {
	echo setup >> "$SLOW_LOG"
}

proto_slow_teardown() {
	:
}

add_protocol slow
"""

# A protocol torn down with its device's link.
LINKED = """#!/bin/sh
. ../tovrad-proto.sh
init_proto "$@"

proto_linked_init_config() {
	teardown_on_l3_link_down=1
}

proto_linked_setup() {
	proto_init_update "*" 1
	proto_add_ipv4_address 10.95.0.1 24
	proto_send_update "$1"
}

proto_linked_teardown() {
	:
}

add_protocol linked
"""

# A protocol without a device that waits until it is said to be available.
WAITER = """#!/bin/sh
. ../tovrad-proto.sh
init_proto "$@"

proto_waiter_init_config() {
	no_device=1
}

proto_waiter_setup() {
	proto_init_update "*" 1
	proto_send_update "$1"
}

proto_waiter_teardown() {
	:
}

add_protocol waiter
"""

# A protocol whose teardown takes a while before it stops the task.
LAZY = """#!/bin/sh
. ../tovrad-proto.sh
init_proto "$@"

proto_lazy_setup() {
	proto_run_command "$1" /bin/sh -c 'echo "task $$" >> "$SLOW_LOG"; exec sleep 1000'
	proto_init_update "*" 1
	proto_add_ipv4_address 10.96.0.1 24
	proto_send_update "$1"
}

proto_lazy_teardown() {
	sleep 1
	proto_kill_command "$1"
	echo "teardown done" >> "$SLOW_LOG"
}

add_protocol lazy
"""

pytestmark = pytest.mark.skipif(not (QOBID and QOBI and TOVRAD and WEXL and WEXL_SH), reason="built programs not given")


def test_in_fresh_namespaces():
    """Runs the tests below inside `unshare -n -m`; skipped where that is not allowed."""
    if INNER:
        pytest.skip("already inside")
    probe = subprocess.run(["unshare", "-n", "-m", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("unshare -n -m needs root: " + probe.stderr.decode().strip())
    env = dict(os.environ, TOVRAD_IN_NETNS="1")
    r = subprocess.run(["unshare", "-n", "-m", "--propagation", "private", sys.executable, "-m",
                        "pytest", "-q", "-rs", "-p", "no:cacheprovider", __file__],
                       env=env, capture_output=True, text=True, timeout=240)
    sys.stdout.write(r.stdout + r.stderr)
    assert r.returncode == 0


inner = pytest.mark.skipif(not INNER, reason="runs inside the namespaces only")

CONFIG = """
config interface 'loopback'
	option device 'lo'
	option proto 'static'
	option ipaddr '127.0.0.1'
	option netmask '255.0.0.0'

config interface 'lan'
	option device 'v0'
	option proto 'static'
	list ipaddr '192.168.50.1'
	list ipaddr '10.50.0.1/16'
	option netmask '255.255.255.0'
	option gateway '192.168.50.254'
	option metric '10'
	list dns '192.168.50.53'
	list dns_search 'lan'

config device
	option name 'br-t'
	option type 'bridge'
	list ports 'p0'
	list ports 'q0'

config interface 'br'
	option device 'br-t'
	option proto 'static'
	option ipaddr '10.9.0.1'
	option netmask '255.255.255.0'
	option ip4table '100'
	option gateway '10.9.0.254'
	option broadcast '10.9.0.127'

config interface 'off'
	option device 'v1'
	option proto 'static'
	option ipaddr '10.60.0.1'
	option netmask '255.255.255.0'
	option auto '0'

config interface 'bad'
	option device 'q1'
	option proto 'static'
	option ipaddr '300.1.1.1'

config interface 'bare'
	option device 'p1'
	option proto 'none'

config interface 'st'
	option device 's0'
	option proto 'stub'
	option addr '10.70.0.1'
	option metric '30'
"""


def sh(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def addrs(dev):
    out = json.loads(sh("ip", "-j", "addr", "show", "dev", dev))
    return sorted(f"{a['local']}/{a['prefixlen']}" for i in out for a in i.get("addr_info", [])
                  if a["family"] == "inet")


def broadcasts(dev):
    """Each IPv4 address of the device with its broadcast address (None without one)."""
    out = json.loads(sh("ip", "-j", "addr", "show", "dev", dev))
    return {a["local"]: a.get("broadcast") for i in out for a in i.get("addr_info", [])
            if a["family"] == "inet"}


def link(dev):
    return json.loads(sh("ip", "-j", "-d", "link", "show", "dev", dev))[0]


def wait_for(cond, what, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)


class Env:
    def __init__(self, root, hanging_script=False):
        self.root = root
        self.sock = os.path.join(root, "qobi.sock")
        self.conf = os.path.join(root, "config")
        self.resolv = os.path.join(root, "resolv.conf.auto")
        self.hotlog = os.path.join(root, "hotplug.log")
        self.hotplug = os.path.join(root, "hotplug-call")
        self.log = os.path.join(root, "tovrad.log")
        self.main = os.path.join(root, "lib/tovrad")
        self.stublog = os.path.join(root, "stub.log")
        self.slowlog = os.path.join(root, "slow.log")
        self.cleanup = []  # directories outside the root, removed after the daemon
        self.envlog = os.path.join(root, "hotplug.env")
        os.makedirs(self.conf)
        os.makedirs(os.path.join(self.main, "proto"))
        # An external device handler, and one that repeats a built-in type.
        os.makedirs(os.path.join(self.main, "extdev-config"))
        for name, desc in (("ext.json", {"name": "exttype", "qobi_name": "ext"}),
                           ("dup.json", {"name": "bridge", "qobi_name": "dup"}),
                           ("bad.json", {"name": "x", "qobi_name": "a/b"})):
            with open(os.path.join(self.main, "extdev-config", name), "w") as f:
                json.dump(desc, f)
        # The script library with the JSON helper taken from the source tree.
        with open(os.path.join(FILES, "tovrad-proto.sh")) as f:
            lib = f.read().replace("/usr/share/vadudevud/wexl.sh", WEXL_SH)
        with open(os.path.join(self.main, "tovrad-proto.sh"), "w") as f:
            f.write(lib)
        shutil.copy(os.path.join(FILES, "dhcp.script"), os.path.join(self.main, "dhcp.script"))
        os.chmod(os.path.join(self.main, "dhcp.script"), 0o755)
        scripts = [("stub.sh", STUB), ("slow.sh", SLOW), ("linked.sh", LINKED), ("waiter.sh", WAITER), ("lazy.sh", LAZY),
                   ("junk.sh", "echo '{not json'; echo '[1,2]'\n"),
                   ("dhcp.sh", open(os.path.join(FILES, "dhcp.sh")).read())]
        # A script that hangs at dump costs its time-out at every start: one test has it.
        if hanging_script:
            scripts.append(("hang.sh", "exec sleep 100\n"))
        for name, text in scripts:
            with open(os.path.join(self.main, "proto", name), "w") as f:
                f.write(text)
        self.bindir = os.path.join(root, "bin")
        os.makedirs(self.bindir)
        with open(os.path.join(self.bindir, "qobi"), "w") as f:
            f.write(f'#!/bin/sh\nexec {QOBI} -s {self.sock} "$@"\n')
        os.chmod(os.path.join(self.bindir, "qobi"), 0o755)
        os.symlink(WEXL, os.path.join(self.bindir, "wexl"))
        self.env = dict(os.environ, PATH=self.bindir + ":" + os.environ["PATH"],
                        STUB_LOG=self.stublog, SLOW_LOG=self.slowlog)
        # The event's update variables go to a log of their own.
        with open(self.hotplug, "w") as f:
            f.write(f'#!/bin/sh\necho "$1 $ACTION $INTERFACE" >> {self.hotlog}\n'
                    f'[ "$ACTION" = ifupdate ] && echo "$INTERFACE A=$IFUPDATE_ADDRESSES '
                    f'R=$IFUPDATE_ROUTES P=$IFUPDATE_PREFIXES D=$IFUPDATE_DATA" >> {self.envlog}\n'
                    'exit 0\n')
        os.chmod(self.hotplug, 0o755)
        open(self.hotlog, "w").close()
        self.write(CONFIG)
        # An access list that lets the unprivileged user reach notify_proto.
        acl = os.path.join(root, "acl")
        os.makedirs(acl)
        with open(os.path.join(acl, "nobody.json"), "w") as f:
            json.dump({"user": "nobody",
                       "access": {"network.interface": {"methods": ["notify_proto"]}}}, f)
        os.chmod(os.path.join(acl, "nobody.json"), 0o644)
        os.chmod(root, 0o755)
        self.qobid = subprocess.Popen([QOBID, "-s", self.sock, "-A", acl])
        wait_for(lambda: os.path.exists(self.sock), "the bus socket")
        self.tovrad = subprocess.Popen([TOVRAD, "-S", "-d", "1", "-s", self.sock, "-c", self.conf, "-h",
                                        self.hotplug, "-r", self.resolv, "-p", self.main],
                                       env=self.env,
                                       stdout=open(self.log, "a"), stderr=subprocess.STDOUT)
        wait_for(lambda: self.call("network.interface.lan", "status")[0] == 0, "tovrad")

    def write(self, text):
        with open(os.path.join(self.conf, "network"), "w") as f:
            f.write(text)

    def call(self, obj, method, msg=None):
        args = [QOBI, "-s", self.sock, "call", obj, method]
        if msg is not None:
            args.append(json.dumps(msg))
        r = subprocess.run(args, capture_output=True, text=True, timeout=20)
        data = json.loads(r.stdout) if r.returncode == 0 and r.stdout.strip() else None
        return r.returncode, data

    def events(self):
        with open(self.hotlog) as f:
            return f.read().splitlines()

    def logtext(self):
        with open(self.log) as f:
            return f.read()

    def close(self):
        for p in (self.tovrad, self.qobid):
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


@pytest.fixture
def env(request):
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    # A sysfs of this network namespace: /sys/class/net shows its devices.
    subprocess.run(["mount", "-t", "sysfs", "sysfs", "/sys"], check=True)
    # Scripts run under the appliance's shell: busybox sh stands in for /bin/sh here.
    subprocess.run(["mount", "--bind", "/usr/bin/busybox", "/bin/sh"], check=True)
    for a, b in (("v0", "v0p"), ("v1", "v1p"), ("p0", "p0p"), ("q0", "q0p"), ("p1", "p1p"),
                 ("q1", "q1p"), ("s0", "s0p")):
        sh("ip", "link", "add", a, "type", "veth", "peer", "name", b)
    with tempfile.TemporaryDirectory(dir="/run") as root:
        e = Env(root, hanging_script="protocol_script" in request.node.name)
        try:
            yield e
        except Exception:
            raise
        finally:
            if os.environ.get("TOVRAD_SHOW_LOG"):
                sys.stderr.write(e.logtext())
            e.close()
            for path in e.cleanup:
                shutil.rmtree(path, ignore_errors=True)
            for dev in ("v0", "v1", "p0", "q0", "p1", "q1", "s0", "br-t", "mv0", "ve0", "ve1", "d0"):
                subprocess.run(["ip", "link", "del", dev], capture_output=True)
            subprocess.run(["umount", "-l", "/run"], capture_output=True)
            subprocess.run(["umount", "-l", "/sys"], capture_output=True)
            subprocess.run(["umount", "/bin/sh"], capture_output=True)


@inner
def test_static_interfaces_reach_the_kernel(env):
    wait_for(lambda: addrs("v0") == ["10.50.0.1/16", "192.168.50.1/24"], "lan addresses")
    assert link("v0")["flags"].count("UP") == 1
    routes = json.loads(sh("ip", "-j", "route", "show", "table", "all"))
    default = [r for r in routes if r["dst"] == "default" and r.get("dev") == "v0"]
    assert default and default[0]["gateway"] == "192.168.50.254" and default[0]["metric"] == 10
    # The bridge holds both ports and its default route sits in table 100.
    wait_for(lambda: addrs("br-t") == ["10.9.0.1/24"], "bridge address")
    assert link("p0").get("master") == "br-t" and link("q0").get("master") == "br-t"
    assert link("br-t")["linkinfo"]["info_kind"] == "bridge"
    t100 = [r for r in routes if r.get("table") == "100" and r["dst"] == "default"]
    assert t100 and t100[0]["gateway"] == "10.9.0.254"
    # Broadcast addresses: computed from the prefix, or the `broadcast` option.
    assert broadcasts("v0") == {"192.168.50.1": "192.168.50.255", "10.50.0.1": "10.50.255.255"}
    assert broadcasts("br-t") == {"10.9.0.1": "10.9.0.127"}
    # auto 0 stays down, a bad address is refused and never comes up.
    assert addrs("v1") == [] and addrs("q1") == []
    st = env.call("network.interface.bad", "status")[1]
    assert st["up"] is False and st["errors"][0]["code"] == "INVALID_ADDRESS"
    assert env.call("network.interface.off", "status")[1]["autostart"] is False
    bare = env.call("network.interface.bare", "status")[1]
    assert bare["up"] is True and bare["proto"] == "none"

    st = env.call("network.interface.lan", "status")[1]
    keys = list(st)
    order = ["up", "pending", "available", "autostart", "dynamic", "uptime", "l3_device", "proto",
             "device", "updated", "metric", "dns_metric", "delegation", "ipv4-address",
             "ipv6-address", "ipv6-prefix", "ipv6-prefix-assignment", "route", "dns-server",
             "dns-search", "neighbors", "inactive", "data"]
    assert keys == order
    assert {"address": "192.168.50.1", "mask": 24} in st["ipv4-address"]
    assert st["route"] == [{"target": "0.0.0.0", "mask": 0, "nexthop": "192.168.50.254",
                            "metric": 10}]
    dump = env.call("network.interface", "dump")[1]
    names = sorted(i["interface"] for i in dump["interface"])
    assert names == ["bad", "bare", "br", "lan", "loopback", "off", "st"]

    with open(env.resolv) as f:
        text = f.read()
    assert "# Interface lan\nnameserver 192.168.50.53\nsearch lan\n" in text
    wait_for(lambda: "iface ifup lan" in env.events(), "the ifup hotplug event")


@inner
def test_down_stays_down_and_reload_applies_changes(env):
    wait_for(lambda: "192.168.50.1/24" in addrs("v0"), "lan address")
    wait_for(lambda: "iface ifup st" in env.events(), "the script interface to settle")
    assert env.call("network.interface.lan", "down")[0] == 0
    assert addrs("v0") == []
    wait_for(lambda: "iface ifdown lan" in env.events(), "the ifdown event")
    # An identical reload sends nothing to the kernel and does not undo the down.
    wait_for(lambda: "iface ifdown lan" in env.events(), "the ifdown event")
    before = env.logtext().count("netlink request")
    assert env.call("network", "reload")[0] == 0
    assert env.call("network.interface.lan", "status")[0] == 0
    assert env.logtext().count("netlink request") == before
    assert "Device 'br-t': no configuration change" in env.logtext()
    assert addrs("v0") == []
    assert env.call("network.interface.lan", "up")[0] == 0
    wait_for(lambda: "192.168.50.1/24" in addrs("v0"), "lan address again")

    # A changed address replaces the old one; a removed interface is freed.
    env.write(CONFIG.replace("192.168.50.1", "192.168.50.2").replace("config interface 'bare'", "config dropped 'bare'"))
    assert env.call("network", "reload")[0] == 0
    wait_for(lambda: addrs("v0") == ["10.50.0.1/16", "192.168.50.2/24"], "changed address")
    wait_for(lambda: "iface free bare" in env.events(), "the free event")
    assert env.call("network.interface.bare", "status")[0] != 0


def brport(dev, name):
    with open(f"/sys/class/net/{dev}/brport/{name}") as f:
        return f.read().strip()


def set_brport(dev, name, value):
    with open(f"/sys/class/net/{dev}/brport/{name}", "w") as f:
        f.write(value)


@inner
def test_bridge_port_files(env):
    wait_for(lambda: link("p0").get("master") == "br-t" and link("q0").get("master") == "br-t",
             "the bridge's ports")
    # Proxy ARP for wireless stations starts off on a new port; a value set
    # by hand goes at the port's next settings.
    assert brport("p0", "proxyarp_wifi") == "0"
    set_brport("p0", "proxyarp_wifi", "1")
    set_brport("q0", "hairpin_mode", "1")
    ports = """
config device
	option name 'p0'
	option multicast_to_unicast '%s'

config device
	option name 'q0'
	option multicast_to_unicast '1'
	option isolate '1'
"""
    env.write(CONFIG + ports % "1")
    assert env.call("network", "reload")[0] == 0
    # Multicast to unicast takes hairpin mode with it, except on an
    # isolated port.
    wait_for(lambda: brport("p0", "hairpin_mode") == "1", "hairpin mode on p0")
    assert brport("p0", "multicast_to_unicast") == "1" and brport("p0", "proxyarp_wifi") == "0"
    assert brport("q0", "multicast_to_unicast") == "1" and brport("q0", "isolated") == "1"
    assert brport("q0", "hairpin_mode") == "0"
    # BPDU filtering, where this kernel has the flag, is off as well.
    if os.path.exists("/sys/class/net/p0/brport/bpdu_filter"):
        assert brport("p0", "bpdu_filter") == "0"
    else:
        assert "bpdu_filter" not in env.logtext()
    env.write(CONFIG + ports % "0")
    assert env.call("network", "reload")[0] == 0
    wait_for(lambda: brport("p0", "hairpin_mode") == "0", "hairpin mode off with it")
    assert brport("p0", "multicast_to_unicast") == "0"


@inner
def test_bad_bus_input(env):
    for msg in ({"action": 8}, {"action": -1}, {"action": "x"}, {"interface": "nosuch", "action": 0}):
        rc, _ = env.call("network.interface", "notify_proto", msg)
        assert rc != 0
    assert env.call("network", "add_dynamic", {"name": "a-b"})[0] != 0
    assert env.call("network", "netns_updown", {"jail": "..", "start": True})[0] != 0
    # Large junk (as large as one command-line argument carries): routes as
    # strings, addresses and servers that do not parse, wrong types.
    wait_for(lambda: "iface ifup st" in env.events(), "the stub's ifup")
    junk = {"interface": "st", "action": 0, "link-up": True, "routes": ["0.0.0.0"] * 1500,
            "ipaddr": [{"ipaddr": "x" * 40, "mask": "99"}] * 300, "dns": ["y" * 900] * 60,
            "neighbor": [{"ipaddr": 5}] * 200, "ip6prefix": ["z" * 30] * 100, "data": {"k": "v" * 2000}}
    assert env.call("network.interface", "notify_proto", junk)[0] == 0
    assert "yyyy" not in open(env.resolv).read()
    assert env.call("network.interface.st", "status")[0] == 0
    assert env.tovrad.poll() is None


@inner
def test_ifup_and_ifdown_commands(env):
    wait_for(lambda: "192.168.50.1/24" in addrs("v0"), "lan address")
    bindir = env.bindir
    os.symlink(os.path.abspath(IFUP), os.path.join(bindir, "ifdown"))
    path = dict(os.environ, PATH=bindir + ":" + os.environ["PATH"])
    run = lambda *a: subprocess.run(list(a), env=path, capture_output=True, text=True, timeout=30)
    assert run(os.path.join(bindir, "ifdown"), "lan").returncode == 0
    assert addrs("v0") == []
    assert run(IFUP, "lan").returncode == 0
    wait_for(lambda: "192.168.50.1/24" in addrs("v0"), "lan address after ifup")
    r = run(IFUP, "nosuch")
    assert r.returncode == 1 and "Interface 'nosuch' not found" in r.stderr
    # "bad" cannot come up, so -a reports a failure after trying every interface.
    assert run(IFUP, "-a").returncode == 1
    wait_for(lambda: "192.168.50.1/24" in addrs("v0"), "lan address after ifup -a")
    assert "10.60.0.1/24" in addrs("v1"), "ifup -a brings up auto 0 interfaces too"


@inner
def test_protocol_script_drives_the_interface(env):
    wait_for(lambda: addrs("s0") == ["10.70.0.1/24"], "the stub's address")
    wait_for(lambda: os.path.exists(env.stublog) and open(env.stublog).read().startswith("st task "),
             "the stub's task with its exported variable")
    task = int(open(env.stublog).read().split()[2])
    routes = json.loads(sh("ip", "-j", "route", "show", "table", "all"))
    assert [r for r in routes if r["dst"] == "default" and r.get("dev") == "s0"
            and r["gateway"] == "10.70.0.254" and r["metric"] == 30]
    st = env.call("network.interface.st", "status")[1]
    assert st["up"] is True and st["proto"] == "stub"
    assert st["dns-server"] == ["10.70.0.53"] and st["dns-search"] == ["stub.lan"]
    handlers = env.call("network", "get_proto_handlers")[1]
    assert "stub" in handlers and "static" in handlers
    assert "junk" not in handlers and "hang" not in handlers
    assert "Protocol script hang.sh did not finish its dump in time, skipped" in env.logtext()
    assert handlers["dhcp"]["config"]["defaultroute"] == 7
    assert handlers["dhcp"]["config"]["hostname"] == 3
    assert handlers["stub"]["config"] == {"addr": 3, "defaultroute": 7, "peerdns": 7, "metric": 5}
    assert "Add handler for script stub.sh: stub" in env.logtext()
    wait_for(lambda: "iface ifup st" in env.events(), "the stub's ifup")

    # A newline in a learnt domain or server never reaches the resolver file.
    rc, _ = env.call("network.interface", "notify_proto", {
        "interface": "st", "action": 0, "link-up": True,
        "ipaddr": [{"ipaddr": "10.70.0.1", "mask": "24"}],
        "routes": ["not a table", {"target": "0.0.0.0", "netmask": "0", "gateway": "10.70.0.254"}],
        "dns": ["10.70.0.53", "1.1.1.1\nnameserver 6.6.6.6", "10.70.0.54"],
        "dns_search": ["evil\nnameserver 6.6.6.6", "stub.lan"]})
    assert rc == 0
    wait_for(lambda: "iface ifupdate st" in env.events(), "ifupdate after a change")
    with open(env.resolv) as f:
        text = f.read()
    assert "6.6.6.6" not in text and "evil" not in text
    assert "# Interface st\nnameserver 10.70.0.53\nnameserver 10.70.0.54\nsearch stub.lan\n" in text
    assert "Ignore wrong route type" in env.logtext()
    # The same update again changes nothing and emits nothing.
    n = env.events().count("iface ifupdate st")
    rc, _ = env.call("network.interface", "notify_proto", {
        "interface": "st", "action": 0, "link-up": True,
        "ipaddr": [{"ipaddr": "10.70.0.1", "mask": "24"}],
        "routes": [{"target": "0.0.0.0", "netmask": "0", "gateway": "10.70.0.254"}],
        "dns": ["10.70.0.53", "10.70.0.54"], "dns_search": ["stub.lan"]})
    assert rc == 0
    time.sleep(0.3)
    assert env.events().count("iface ifupdate st") == n

    # A task for a static interface is refused; down tears the stub down and kills its task.
    rc, _ = env.call("network.interface", "notify_proto",
                     {"interface": "lan", "action": 1, "command": ["/bin/true"]})
    assert rc != 0
    assert env.call("network.interface.st", "down")[0] == 0
    assert addrs("s0") == []
    wait_for(lambda: not os.path.exists(f"/proc/{task}"), "the task to end")
    assert env.call("network.interface.st", "status")[1]["up"] is False


@inner
def test_removing_an_interface_whose_task_still_runs(env):
    # The task ends after its interface is gone: the daemon reaps it
    # without the freed record.
    wait_for(lambda: os.path.exists(env.stublog) and open(env.stublog).read().startswith("st task "),
             "the stub's task")
    task = int(open(env.stublog).read().split()[2])
    env.write(CONFIG.replace("config interface 'st'", "config dropped 'st'"))
    assert env.call("network", "reload")[0] == 0
    wait_for(lambda: "iface free st" in env.events(), "the free event")
    wait_for(lambda: not os.path.exists(f"/proc/{task}"), "the task to end")
    assert env.call("network.interface.lan", "status")[0] == 0
    assert env.tovrad.poll() is None


@inner
def test_notify_proto_from_an_unprivileged_caller_is_refused(env):
    wait_for(lambda: "iface ifup st" in env.events(), "the script interface")
    os.chmod(env.sock, 0o666)

    def as_nobody():
        os.setgid(65534)
        os.setuid(65534)

    msgs = ({"interface": "st", "action": 0, "link-up": True,
             "ipaddr": [{"ipaddr": "10.70.9.9", "mask": "24"}]},
            {"interface": "st", "action": 1, "command": ["/bin/sh", "-c", "touch /tmp/owned"]},
            {"interface": "st", "action": 5, "available": False})
    for msg in msgs:
        r = subprocess.run([QOBI, "-s", env.sock, "call", "network.interface", "notify_proto",
                            json.dumps(msg)], preexec_fn=as_nobody, capture_output=True, text=True,
                           timeout=20)
        assert r.returncode == 6, (msg, r.returncode, r.stderr)
    assert addrs("s0") == ["10.70.0.1/24"]
    assert env.call("network.interface.st", "status")[1]["available"] is True


@inner
def test_vlan_shorthand_creates_a_vlan_device(env):
    probe = subprocess.run(["ip", "link", "add", "link", "s0p", "name", "probe.9", "type", "vlan",
                            "id", "9"], capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("this host kernel has no 802.1Q VLAN devices: " + probe.stderr.strip())
    sh("ip", "link", "del", "probe.9")
    env.write(CONFIG + """
config interface 'vl'
	option device 'v1.5'
	option proto 'static'
	option ipaddr '10.5.0.1/24'
""")
    assert env.call("network", "reload")[0] == 0
    wait_for(lambda: subprocess.run(["ip", "link", "show", "v1.5"], capture_output=True).returncode == 0
             and addrs("v1.5") == ["10.5.0.1/24"], "the VLAN device and its address")
    info = link("v1.5")["linkinfo"]
    assert info["info_kind"] == "vlan" and info["info_data"]["id"] == 5
    assert env.call("network.interface.vl", "down")[0] == 0
    wait_for(lambda: subprocess.run(["ip", "link", "show", "v1.5"], capture_output=True).returncode != 0,
             "the VLAN device to go with its last user")


@inner
def test_bus_daemon_restart_reconnects(env):
    wait_for(lambda: "192.168.50.1/24" in addrs("v0"), "lan address")
    env.qobid.terminate()
    env.qobid.wait(timeout=10)
    os.unlink(env.sock) if os.path.exists(env.sock) else None
    env.qobid = subprocess.Popen([QOBID, "-s", env.sock])
    wait_for(lambda: env.call("network.interface.lan", "status")[0] == 0, "tovrad back on the bus",
             timeout=20)
    assert env.tovrad.poll() is None
    assert "reconnected to qobi, new id:" in env.logtext()
    assert addrs("v0") == ["10.50.0.1/16", "192.168.50.1/24"]


def sysctl(path):
    with open("/proc/sys/net/" + path) as f:
        return f.read().strip()


def sysfs(path):
    with open("/sys/class/net/" + path) as f:
        return f.read().strip()


DEVICES = """
config device
	option name 'v0'
	option mtu '1400'
	option macaddr '02:00:00:00:50:01'
	option txqueuelen '500'
	option ipv6 '0'
	option rpfilter 'strict'
	option sendredirects '0'
	option arp_accept '1'
	option neighreachabletime '12000'

config device
	option name 'p0'
	option learning '0'
	option multicast_router '5'

config device
	option name 'p1'
	option rpfilter 'bogus'
"""


@inner
def test_device_settings_reach_the_kernel_and_status(env):
    env.write(CONFIG + DEVICES)
    assert env.call("network", "reload")[0] == 0
    wait_for(lambda: link("v0")["mtu"] == 1400, "the MTU")
    l = link("v0")
    assert l["address"] == "02:00:00:00:50:01" and l["txqlen"] == 500
    assert sysctl("ipv6/conf/v0/disable_ipv6") == "1"
    assert sysctl("ipv4/conf/v0/rp_filter") == "1"
    assert sysctl("ipv4/conf/v0/send_redirects") == "0"
    assert sysctl("ipv4/conf/v0/arp_accept") == "1"
    assert sysctl("ipv4/neigh/v0/base_reachable_time_ms") == "12000"
    assert sysctl("ipv6/neigh/v0/base_reachable_time_ms") == "12000"
    # p0 is a port of br-t: its port settings; a bad value is refused, logged.
    wait_for(lambda: sysfs("p0/brport/learning") == "0", "the port's learning")
    log = env.logtext()
    assert "Invalid value: 5 - (Use 0: never, 1: learn, 2: always)" in log
    assert "Failed to resolve rpfilter: bogus" in log
    assert "Device 'v0': config applied" in log

    sh("ip", "link", "set", "v0p", "up")
    wait_for(lambda: env.call("network.device", "status", {"name": "v0"})[1]["carrier"], "carrier")
    st = env.call("network.device", "status", {"name": "v0"})[1]
    keys = list(st)
    assert keys[:5] == ["external", "present", "type", "carrier", "auth_status"]
    want = ["mtu", "macaddr", "txqueuelen", "ipv6", "promisc", "rpfilter", "sendredirects",
            "arp_accept", "auth", "speed", "statistics"]
    assert [k for k in keys if k in want] == want
    assert st["type"] == "Network device" and st["present"] is True and st["carrier"] is True
    assert st["mtu"] == 1400 and st["macaddr"] == "02:00:00:00:50:01" and st["txqueuelen"] == 500
    assert st["ipv6"] is False and st["rpfilter"] == "strict" and st["sendredirects"] is False
    assert st["speed"].endswith("F") and st["speed"][:-1].isdigit()
    assert {"rx_packets", "tx_packets", "rx_bytes", "tx_bytes"} <= set(st["statistics"])
    port = env.call("network.device", "status", {"name": "p0"})[1]
    assert port["learning"] is False
    assert env.call("network.device", "status", {"name": "nosuch"})[0] == 4
    every = env.call("network.device", "status")[1]
    assert {"v0", "p0", "br-t"} <= set(every) and every["br-t"]["type"] == "bridge"

    # Changes: in place for a plain device, and bridge diffs by policy slot.
    before = env.logtext()
    env.write(CONFIG.replace("list ports 'q0'", "list ports 'q0'\n\toption stp '1'\n\toption mtu '1450'")
              + DEVICES.replace("'1400'", "'1300'"))
    assert env.call("network", "reload")[0] == 0
    wait_for(lambda: link("v0")["mtu"] == 1300, "the changed MTU")
    log = env.logtext()[len(before):]
    assert "Device 'v0': config applied" in log
    # mtu is slot 1 of the device policy, stp slot 1 of the bridge's.
    assert "Bridge br-t device attributes have changed, diff=[2 0]" in log
    assert "Bridge br-t attributes have changed, diff=[2 0]" in log
    assert sysfs("br-t/bridge/stp_state") != "0"
    assert link("br-t")["mtu"] == 1450
    assert addrs("br-t") == ["10.9.0.1/24"], "the bridge kept its interface"
    assert env.call("network.device", "stp_init")[0] == 0


@inner
def test_created_devices_macvlan_and_veth(env):
    probe = subprocess.run(["ip", "link", "add", "link", "q1p", "name", "probemv", "type", "macvlan"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("this host kernel has no MAC-VLAN devices: " + probe.stderr.strip())
    sh("ip", "link", "del", "probemv")
    extra = """
config device
	option name 'mv0'
	option type 'macvlan'
	option ifname 'q1p'
	option mode 'bridge'
	option macaddr '02:00:00:00:77:01'

config interface 'mv'
	option device 'mv0'
	option proto 'static'
	option ipaddr '10.77.0.1/24'

config device
	option name 've0'
	option type 'veth'
	option peer_name 've1'
	option peer_macaddr '02:00:00:00:78:02'

config interface 've'
	option device 've0'
	option proto 'static'
	option ipaddr '10.78.0.1/24'
"""
    env.write(CONFIG + extra)
    assert env.call("network", "reload")[0] == 0
    wait_for(lambda: subprocess.run(["ip", "link", "show", "mv0"], capture_output=True).returncode == 0
             and addrs("mv0") == ["10.77.0.1/24"], "the MAC-VLAN device with its address")
    info = link("mv0")
    assert info["linkinfo"]["info_kind"] == "macvlan" and info["linkinfo"]["info_data"]["mode"] == "bridge"
    assert info["address"] == "02:00:00:00:77:01" and info["link"] == "q1p"
    wait_for(lambda: addrs("ve0") == ["10.78.0.1/24"], "the veth end's address")
    assert link("ve1")["address"] == "02:00:00:00:78:02"
    st = env.call("network.device", "status", {"name": "mv0"})[1]
    assert st["type"] == "macvlan" and st["external"] is False

    # The mode is fixed at creation: the device is made anew and its
    # interface comes back on it.
    env.write(CONFIG + extra.replace("option mode 'bridge'", "option mode 'private'"))
    assert env.call("network", "reload")[0] == 0
    wait_for(lambda: subprocess.run(["ip", "link", "show", "mv0"], capture_output=True).returncode == 0
             and link("mv0")["linkinfo"]["info_data"]["mode"] == "private"
             and addrs("mv0") == ["10.77.0.1/24"], "the recreated device")
    log = env.logtext()
    assert "Device 'mv0': recreate device" in log and "Create new device 'mv0' (macvlan)" in log
    # The last user's down deletes a created device and its peer.
    assert env.call("network.interface.ve", "down")[0] == 0
    wait_for(lambda: subprocess.run(["ip", "link", "show", "ve1"], capture_output=True).returncode != 0,
             "the veth pair to go")


@inner
def test_presence_and_carrier_of_the_main_device(env):
    wait_for(lambda: "192.168.50.1/24" in addrs("v0"), "lan address")
    sh("ip", "link", "set", "v0p", "up")
    wait_for(lambda: "Network device 'v0' link is up" in env.logtext(), "the carrier")
    sh("ip", "link", "set", "v0p", "down")
    wait_for(lambda: "Network device 'v0' link is down" in env.logtext(), "the carrier loss")
    assert "Interface 'lan' has link connectivity loss" in env.logtext()
    n = env.events().count("iface iflink lan")
    sh("ip", "link", "set", "v0p", "up")
    wait_for(lambda: env.events().count("iface iflink lan") > n, "the iflink event")

    # The device vanishes: the interface goes down and waits for it.
    sh("ip", "link", "del", "v0")
    wait_for(lambda: "Network device 'v0' is no longer present" in env.logtext(), "the device to go")
    wait_for(lambda: env.call("network.interface.lan", "status")[1]["up"] is False, "lan down")
    assert "iface ifdown lan" in env.events()
    assert env.call("network.device", "status", {"name": "v0"})[1]["present"] is False
    sh("ip", "link", "add", "v0", "type", "veth", "peer", "name", "v0p")
    sh("ip", "link", "set", "v0p", "up")
    wait_for(lambda: addrs("v0") == ["10.50.0.1/16", "192.168.50.1/24"], "lan back on the new device")
    assert "Network device 'v0' is now present" in env.logtext()
    assert env.tovrad.poll() is None


@inner
def test_network_and_device_methods(env):
    wait_for(lambda: "192.168.50.1/24" in addrs("v0"), "lan address")
    # A dynamic interface from the message's options.
    rc, _ = env.call("network", "add_dynamic", {"name": "dyn", "proto": "static", "device": "p1",
                                                "ipaddr": "10.91.0.1/24", "metric": 7})
    assert rc == 0
    wait_for(lambda: addrs("p1") == ["10.91.0.1/24"], "the dynamic interface's address")
    st = env.call("network.interface.dyn", "status")[1]
    assert st["dynamic"] is True and st["up"] is True and st["metric"] == 7
    rc, _ = env.call("network", "add_dynamic", {"name": "dyn6", "proto": "none", "device": "p1",
                                                "ip6table": "main", "dns_metric": 20, "delegate": False,
                                                "ip6weight": 3, "ip6ifaceid": "bogus"})
    assert rc == 0
    st = env.call("network.interface.dyn6", "status")[1]
    keys = list(st)
    assert keys[keys.index("ip6table"):keys.index("ip6weight") + 1] == [
        "ip6table", "metric", "dns_metric", "delegation", "ip6weight"]
    assert (st["ip6table"], st["dns_metric"], st["delegation"], st["ip6weight"]) == ("main", 20, False, 3)
    assert ("Failed to parse ip6ifaceid for interface 'dyn6', " + "\t" * 7 +
            "falling back to iface id 1.") in env.logtext()
    assert env.call("network.interface.dyn6", "remove")[0] == 0
    for bad in ({"name": "d2", "bogus": 1}, {"name": "d2", "metric": "seven"},
                {"name": "d2", "proto": "static", "device": "p1", "ipaddr": "300.1.1.1"},
                {"name": "lan", "proto": "none"}, {"name": "a b"}):
        assert env.call("network", "add_dynamic", bad)[0] == 2, bad
    assert env.call("network.interface.d2", "status")[0] == 4
    assert env.call("network.interface.dyn", "remove")[0] == 0
    assert addrs("p1") == []
    wait_for(lambda: "iface free dyn" in env.events(), "the dynamic interface freed")

    # "@lan": the layer-3 device of lan, following lan up and down.
    rc, _ = env.call("network", "add_dynamic", {"name": "lan_6", "device": "@lan", "proto": "static",
                                                "ipaddr": "10.92.0.1/24"})
    assert rc == 0
    wait_for(lambda: "10.92.0.1/24" in addrs("v0"), "the address on lan's device")
    st = env.call("network.interface.lan_6", "status")[1]
    assert st["device"] == "@lan" and st["l3_device"] == "v0"
    assert env.call("network.interface.lan", "down")[0] == 0
    wait_for(lambda: env.call("network.interface.lan_6", "status")[1]["up"] is False, "lan_6 down with lan")
    assert env.call("network.interface.lan", "up")[0] == 0
    wait_for(lambda: "10.92.0.1/24" in addrs("v0"), "lan_6 up again with lan")
    assert env.call("network.interface.lan_6", "remove")[0] == 0

    # Ports join and leave an interface's bridge.
    wait_for(lambda: link("p0").get("master") == "br-t", "the bridge")
    assert env.call("network.interface.br", "remove_device", {"name": "q0"})[0] == 0
    assert link("q0").get("master") is None
    assert env.call("network.interface.br", "add_device", {"name": "q0"})[0] == 0
    assert link("q0").get("master") == "br-t"
    assert env.call("network.interface.br", "remove_device", {"name": "nosuch"})[0] == 4
    assert env.call("network.interface.lan", "add_device", {"name": "q0"})[0] == 8
    assert env.call("network.interface.br", "add_device", {"name": "a/b"})[0] == 2

    # set_data merges into the data table and tells of the change.
    assert env.call("network.interface.lan", "set_data", {"zone": "lan", "n": 1})[0] == 0
    assert env.call("network.interface.lan", "set_data", {"n": 2})[0] == 0
    assert env.call("network.interface.lan", "status")[1]["data"] == {"zone": "lan", "n": 2}
    wait_for(lambda: os.path.exists(env.envlog) and "lan A= R= P= D=1" in open(env.envlog).read(),
             "an ifupdate for the data")

    # Host routes: through the connected subnet, or the interface's gateway.
    assert env.call("network", "add_host_route", {"target": "192.168.50.77"})[0] == 0
    assert env.call("network", "add_host_route", {"target": "198.51.100.7", "interface": "lan"})[0] == 0
    routes = json.loads(sh("ip", "-j", "route", "show", "table", "main"))
    assert [r for r in routes if r["dst"] == "192.168.50.77" and r["dev"] == "v0" and "gateway" not in r]
    assert [r for r in routes if r["dst"] == "198.51.100.7" and r.get("gateway") == "192.168.50.254"]
    assert env.call("network", "add_host_route", {"target": "300.1.1.1"})[0] == 2
    assert env.call("network", "add_host_route", {"target": "1.2.3.4", "interface": "nosuch"})[0] == 4
    # Withdrawn with the interface's other settings.
    assert env.call("network.interface.lan", "down")[0] == 0
    routes = json.loads(sh("ip", "-j", "route", "show", "table", "main"))
    assert not [r for r in routes if r["dst"] in ("192.168.50.77", "198.51.100.7")]
    assert env.call("network.interface.lan", "up")[0] == 0
    wait_for(lambda: "192.168.50.1/24" in addrs("v0"), "lan address again")

    # set_state holds a claimed device down while deferred.
    assert env.call("network.device", "set_state", {"name": "v0", "defer": True, "auth_status": True})[0] == 0
    assert "UP" not in link("v0")["flags"]
    assert env.call("network.device", "status", {"name": "v0"})[1]["auth_status"] is True
    assert env.call("network.device", "set_state", {"name": "v0", "defer": False})[0] == 0
    assert "UP" in link("v0")["flags"]
    assert env.call("network.device", "set_state", {"name": "nosuch", "defer": True})[0] == 4
    # An alias names the device it was given.
    assert env.call("network.device", "set_alias", {"alias": ["wan0"], "device": "v0"})[0] == 0
    st = env.call("network.device", "status", {"name": "wan0"})[1]
    assert st["macaddr"] == link("v0")["address"]
    assert env.call("network.device", "set_alias", {"alias": ["a/b"], "device": "v0"})[0] == 2
    assert env.call("network.device", "set_alias", {"alias": ["wan0"]})[0] == 0
    assert env.call("network.device", "status", {"name": "wan0"})[0] == 4


@inner
def test_jail_interfaces_follow_netns_updown(env):
    # The jail's resolver file lives below /tmp: a jail name of this run's own.
    jail = "j%d" % os.getpid()
    env.cleanup.append("/tmp/resolv.conf-%s.d" % jail)
    jail_interfaces(env, jail)


def jail_interfaces(env, jail):
    env.write(CONFIG.replace("'j1'", "") + """
config interface 'jailed'
	option device 'q1'
	option proto 'static'
	option ipaddr '10.93.0.1/24'
	option jail '%s'
	list dns '10.93.0.53'
""" % jail)
    assert env.call("network", "reload")[0] == 0
    wait_for(lambda: addrs("q1") == ["10.93.0.1/24"], "the jail's interface")
    jail_resolv = "/tmp/resolv.conf-%s.d/resolv.conf.auto" % jail
    wait_for(lambda: os.path.exists(jail_resolv), "the jail's resolver file")
    assert open(jail_resolv).read() == "# Interface jailed\nnameserver 10.93.0.53\n"
    assert "jailed" not in open(env.resolv).read()
    assert env.call("network.interface.jailed", "status")[1]["jail"] == jail
    assert env.call("network", "netns_updown", {"jail": jail, "start": False})[0] == 0
    assert addrs("q1") == []
    assert open(jail_resolv).read() == ""
    assert env.call("network", "netns_updown", {"jail": jail, "start": True})[0] == 0
    wait_for(lambda: addrs("q1") == ["10.93.0.1/24"], "the jail's interface again")
    for bad in ("", "/", ".", "..", "a/b"):
        assert env.call("network", "netns_updown", {"jail": bad, "start": True})[0] == 2, bad


@inner
def test_a_jail_with_a_network_namespace_takes_the_device(env):
    jail = "n%d" % os.getpid()
    env.cleanup.append("/tmp/resolv.conf-%s.d" % jail)
    sh("ip", "netns", "add", jail)
    inside = lambda: json.loads(sh("ip", "-n", jail, "-j", "addr", "show"))
    jailed = lambda: sorted(f"{i['ifname']} {a['local']}/{a['prefixlen']}" for i in inside()
                            for a in i.get("addr_info", []) if a["family"] == "inet")
    in_host = lambda: subprocess.run(["ip", "link", "show", "q1"], capture_output=True).returncode == 0
    try:
        env.write(CONFIG + """
config interface 'jailed'
	option device 'q1'
	option proto 'static'
	option ipaddr '10.93.0.1/24'
	option jail '%s'
	option jail_ifname 'eth9'
""" % jail)
        assert env.call("network", "reload")[0] == 0
        wait_for(lambda: addrs("q1") == ["10.93.0.1/24"], "the interface before its jail runs")
        for _ in range(2):
            assert env.call("network", "netns_updown", {"jail": jail, "start": True})[0] == 0
            wait_for(lambda: not in_host() and jailed() == ["eth9 10.93.0.1/24"], "the device in the jail")
            st = env.call("network.interface.jailed", "status")[1]
            assert st["up"] is True and st["l3_device"] == "eth9"
            assert [i for i in inside() if i["ifname"] == "eth9" and "UP" in i["flags"]]
            # The jail stops: the device is back under its own name, down,
            # without the jail's address, and stays down.
            assert env.call("network", "netns_updown", {"jail": jail, "start": False})[0] == 0
            wait_for(lambda: in_host() and jailed() == [], "the device back")
            assert addrs("q1") == [] and "UP" not in link("q1")["flags"]
            assert env.call("network.interface.jailed", "status")[1]["up"] is False
        assert "Device 'q1' moved into jail '%s' as 'eth9'" % jail in env.logtext()
    finally:
        subprocess.run(["ip", "netns", "del", jail], capture_output=True)


@inner
def test_neighbours_prefixes_and_host_dependency(env):
    wait_for(lambda: "iface ifup st" in env.events(), "the stub's ifup")
    st = env.call("network.interface.st", "status")[1]
    # The stub sent its prefix with a valid lifetime only: preferred is the same.
    assert st["ipv6-prefix"] == [{"address": "fd00:1::", "mask": 48, "preferred": 600, "valid": 600}]
    base = {"interface": "st", "action": 0, "link-up": True,
            "ipaddr": [{"ipaddr": "10.70.0.1", "mask": "24"}],
            "routes": [{"target": "0.0.0.0", "netmask": "0", "gateway": "10.70.0.254"}],
            "dns": ["10.70.0.53"], "dns_search": ["stub.lan"], "ip6prefix": ["fd00:1::/48,600,600"]}
    msg = dict(base, neighbor=[{"ipaddr": "10.70.0.9", "mac": "02:00:00:00:70:09"},
                                {"ipaddr": "10.70.0.10", "proxy": True}, "junk"],
               ip6prefix=["fd00:2::/56,700,300"])
    assert env.call("network.interface", "notify_proto", msg)[0] == 0
    wait_for(lambda: os.path.exists(env.envlog) and "st A= R= P=1 D=" in open(env.envlog).read(),
             "an ifupdate naming the prefixes")
    neigh = json.loads(sh("ip", "-j", "neigh", "show", "dev", "s0"))
    assert [n for n in neigh if n["dst"] == "10.70.0.9" and n["lladdr"] == "02:00:00:00:70:09"
            and "PERMANENT" in n["state"]]
    proxy = json.loads(sh("ip", "-j", "neigh", "show", "proxy", "dev", "s0"))
    assert [n for n in proxy if n["dst"] == "10.70.0.10"]
    assert "Ignore wrong neighbor type" in env.logtext()
    st = env.call("network.interface.st", "status")[1]
    assert st["updated"] == ["prefixes"]
    assert st["ipv6-prefix"] == [{"address": "fd00:2::", "mask": 56, "preferred": 300, "valid": 700}]
    assert {"address": "10.70.0.9", "mac": "02:00:00:00:70:09", "proxy": False} in st["neighbors"]

    # Action 6: a host route to the far end through another interface.
    rc, _ = env.call("network.interface", "notify_proto",
                     {"interface": "st", "action": 6, "host": "192.168.50.99"})
    assert rc == 0
    routes = json.loads(sh("ip", "-j", "route", "show", "table", "main"))
    assert [r for r in routes if r["dst"] == "192.168.50.99" and r["dev"] == "v0"]
    assert env.call("network.interface", "notify_proto",
                    {"interface": "st", "action": 6, "host": "not-an-address"})[0] == 2

    # Down withdraws the neighbours with the rest.
    assert env.call("network.interface.st", "down")[0] == 0
    neigh = json.loads(sh("ip", "-j", "neigh", "show", "dev", "s0"))
    assert not [n for n in neigh if n["dst"] == "10.70.0.9"]


@inner
def test_checkup_timer_restarts_a_protocol_that_does_not_come_up(env):
    env.write(CONFIG + """
config interface 'sl'
	option device 'q1'
	option proto 'slow'
""")
    assert env.call("network", "reload")[0] == 0
    wait_for(lambda: "Interface 'sl' is not up after 1 sec" in env.logtext(), "the check-up")
    wait_for(lambda: os.path.exists(env.slowlog) and open(env.slowlog).read().count("setup") >= 2,
             "the setup to run again")
    handlers = env.call("network", "get_proto_handlers")[1]
    assert "slow" in handlers


DNSMASQ = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"


def client_pids(dev):
    """The DHCP clients running on the device of that name."""
    pids = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if b"udhcpc" in argv[:2] and dev in argv:
            pids.append(int(p))
    return pids


def udhcpc_pids():
    return client_pids(b"d0")


DHCP_NS = ["ip", "netns", "exec", "dhcpsrv"]


def dhcp_setup(env):
    """The DHCP server's side: the name space "dhcpsrv" holding d0p, the peer
    of d0, and udhcpc on the PATH. Returns the function that starts a
    server with a search domain; the caller ends them and the name space."""
    if not os.path.exists(DNSMASQ):
        pytest.skip("no DHCP server: Debian's dnsmasq-base is not installed")
    if subprocess.run(["busybox", "udhcpc", "--help"], capture_output=True).returncode not in (0, 1):
        pytest.skip("this busybox has no udhcpc")
    os.symlink(shutil.which("busybox"), os.path.join(env.bindir, "udhcpc"))
    sh("ip", "netns", "add", "dhcpsrv")
    servers = []

    # Without --no-ping the server probes every new address for about 3 s
    # before it offers it: the first lease would wait for that.
    def serve(domain):
        p = subprocess.Popen(DHCP_NS + [DNSMASQ, "-k", "--conf-file=/dev/null", "--port=0", "--no-resolv",
                                        "--no-hosts", "--user=root", "--pid-file=", "--bind-interfaces",
                                        "--interface=d0p", "--dhcp-authoritative", "--no-ping",
                                        "--dhcp-leasefile=" + os.path.join(env.root, "leases"),
                                        "--dhcp-range=10.80.0.100,10.80.0.150,255.255.255.0,10m",
                                        "--dhcp-option=3,10.80.0.1", "--dhcp-option=6,10.80.0.53",
                                        "--dhcp-option=15," + domain, "--dhcp-option=42,10.80.0.123"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        servers.append(p)
        return p

    serve.servers = servers
    sh("ip", "link", "add", "d0", "type", "veth", "peer", "name", "d0p")
    sh("ip", "link", "set", "d0p", "netns", "dhcpsrv")
    sh(*DHCP_NS, "ip", "addr", "add", "10.80.0.1/24", "dev", "d0p")
    sh(*DHCP_NS, "ip", "link", "set", "d0p", "up")
    return serve


def dhcp_cleanup(serve):
    for p in serve.servers:
        p.kill()
        p.wait()
    for pid in udhcpc_pids():
        os.kill(pid, 9)
    subprocess.run(["ip", "netns", "del", "dhcpsrv"], capture_output=True)


@inner
def test_dhcp_lease_from_a_server_in_another_namespace(env):
    serve = dhcp_setup(env)
    try:
        server = serve("test.lan")
        env.write(CONFIG + """
config interface 'wan'
	option device 'd0'
	option proto 'dhcp'
""")
        assert env.call("network", "reload")[0] == 0
        lease = lambda: [a for a in addrs("d0") if a.startswith("10.80.0.1") and a.endswith("/24")]
        wait_for(lambda: lease(), "the lease", timeout=30)
        routes = json.loads(sh("ip", "-j", "route", "show", "table", "all"))
        assert [r for r in routes if r["dst"] == "default" and r.get("dev") == "d0"
                and r.get("gateway") == "10.80.0.1"]
        wait_for(lambda: "# Interface wan\n" in open(env.resolv).read(), "the resolver lines")
        assert "# Interface wan\nnameserver 10.80.0.53\nsearch test.lan\n" in open(env.resolv).read()
        st = env.call("network.interface.wan", "status")[1]
        assert st["up"] is True and st["proto"] == "dhcp"
        assert st["data"]["ntpserver"] == ["10.80.0.123"]

        # The client task dies: the interface starts it again and it gets a
        # lease from the next server, whose domain carries a newline.
        server.terminate()
        server.wait(timeout=10)
        serve("65:76:69:6c:0a:6e:61:6d:65:73:65:72:76:65:72:20:36:2e:36:2e:36:2e:36")
        old = udhcpc_pids()
        assert len(old) == 1
        os.kill(old[0], 9)
        wait_for(lambda: udhcpc_pids() and udhcpc_pids() != old, "a new client task", timeout=20)
        wait_for(lambda: lease() and env.call("network.interface.wan", "status")[1]["up"],
                 "the lease again", timeout=30)
        wait_for(lambda: "# Interface wan\nnameserver 10.80.0.53\n" in open(env.resolv).read(),
                 "the resolver lines again")
        text = open(env.resolv).read()
        assert "6.6.6.6" not in text and "evil" not in text
    finally:
        dhcp_cleanup(serve)


def netns_inode(path):
    return os.stat(path).st_ino


@inner
def test_a_jailed_dhcp_interface_runs_its_client_in_the_jail(env):
    # The interface comes up only with its jail: the device goes into the
    # jail's name space as eth7, and the client runs there and comes back.
    jail = "d%d" % os.getpid()
    env.cleanup.append("/tmp/resolv.conf-%s.d" % jail)
    serve = dhcp_setup(env)
    sh("ip", "netns", "add", jail)
    in_jail = lambda *cmd: sh("ip", "netns", "exec", jail, *cmd)
    lease = lambda: [f"{a['local']}/{a['prefixlen']} {a.get('broadcast')}"
                     for i in json.loads(in_jail("ip", "-j", "addr", "show"))
                     if i["ifname"] == "eth7" for a in i.get("addr_info", []) if a["family"] == "inet"]
    in_host = lambda: subprocess.run(["ip", "link", "show", "d0"], capture_output=True).returncode == 0
    try:
        serve("jail.lan")
        env.write(CONFIG + """
config interface 'jw'
	option device 'd0'
	option proto 'dhcp'
	option auto '0'
	option jail '%s'
	option jail_ifname 'eth7'
""" % jail)
        assert env.call("network", "reload")[0] == 0
        for _ in range(2):
            assert env.call("network", "netns_updown", {"jail": jail, "start": True})[0] == 0
            wait_for(lambda: not in_host() and lease(), "the lease in the jail", timeout=30)
            [addr] = lease()
            assert addr.startswith("10.80.0.1") and addr.endswith("/24 10.80.0.255"), addr
            routes = json.loads(in_jail("ip", "-j", "route", "show"))
            assert [r for r in routes if r["dst"] == "default" and r.get("dev") == "eth7"
                    and r.get("gateway") == "10.80.0.1"]
            # The client is told the device's name in the jail, and runs there.
            clients = client_pids(b"eth7")
            assert len(clients) == 1 and udhcpc_pids() == []
            assert netns_inode(f"/proc/{clients[0]}/ns/net") == netns_inode("/var/run/netns/" + jail)
            jail_resolv = "/tmp/resolv.conf-%s.d/resolv.conf.auto" % jail
            wait_for(lambda: os.path.exists(jail_resolv) and "nameserver" in open(jail_resolv).read(),
                     "the jail's resolver file")
            assert open(jail_resolv).read() == "# Interface jw\nnameserver 10.80.0.53\nsearch jail.lan\n"
            assert "jw" not in open(env.resolv).read()
            st = env.call("network.interface.jw", "status")[1]
            assert st["up"] is True and st["l3_device"] == "eth7"
            # The jail stops: the client ends, the device is back, bare and down.
            assert env.call("network", "netns_updown", {"jail": jail, "start": False})[0] == 0
            wait_for(lambda: in_host() and not client_pids(b"eth7"), "the device back and the client gone",
                     timeout=20)
            assert addrs("d0") == [] and "UP" not in link("d0")["flags"]
            assert env.call("network.interface.jw", "status")[1]["up"] is False
    finally:
        for p in client_pids(b"eth7"):
            os.kill(p, 9)
        subprocess.run(["ip", "netns", "del", jail], capture_output=True)
        dhcp_cleanup(serve)


@inner
def test_device_handlers_and_an_absent_external_one(env):
    log = env.logtext()
    for t in ("Network device", "bridge", "VLAN", "macvlan", "veth", "exttype"):
        assert "Added device handler type: %s" % t in log, t
    assert "Device handler 'bridge' already exists" in log
    assert "Invalid external device handler description" in log
    env.write(CONFIG + """
config device
	option name 'x0'
	option type 'exttype'

config interface 'ex'
	option device 'x0'
	option proto 'static'
	option ipaddr '10.94.0.1/24'
""")
    assert env.call("network", "reload")[0] == 0
    st = env.call("network.interface.ex", "status")[1]
    assert st["up"] is False and st["errors"][0]["code"] == "DEVICE_CLAIM_FAILED"
    # Asked to come up, it says that it could not.
    assert env.call("network.interface.ex", "up")[0] == 9
    assert "Failed to create 'x0' device for interface 'ex'" in env.logtext()
    assert env.call("network.device", "status", {"name": "x0"})[1]["type"] == "exttype"


@inner
def test_a_protocol_torn_down_with_the_link(env):
    sh("ip", "link", "set", "q1p", "up")
    env.write(CONFIG + """
config interface 'ln'
	option device 'q1'
	option proto 'linked'
""")
    assert env.call("network", "reload")[0] == 0
    wait_for(lambda: addrs("q1") == ["10.95.0.1/24"], "the protocol's address")
    wait_for(lambda: "Network device 'q1' link is up" in env.logtext(), "the carrier")
    sh("ip", "link", "set", "q1p", "down")
    wait_for(lambda: "iface ifdown ln" in env.events(), "the teardown with the link")
    assert addrs("q1") == []
    sh("ip", "link", "set", "q1p", "up")
    wait_for(lambda: addrs("q1") == ["10.95.0.1/24"], "the protocol up again with the link")
    # Others keep their settings through a carrier loss.
    assert "iface ifdown lan" not in env.events()


@inner
def test_a_setup_waits_for_the_teardown_before_it(env):
    # ifup is a down and an up: the setup starts only once the teardown has
    # ended, so the teardown's request to stop the task never reaches the
    # task of the new setup (which would restart the interface, again and
    # again).
    env.write(CONFIG + """
config interface 'lz'
	option device 'q1'
	option proto 'lazy'
""")
    assert env.call("network", "reload")[0] == 0
    wait_for(lambda: addrs("q1") == ["10.96.0.1/24"], "the protocol up")
    log = lambda: open(env.slowlog).read().splitlines() if os.path.exists(env.slowlog) else []
    wait_for(lambda: len(log()) == 1, "the first task")
    r = subprocess.run([IFUP, "lz"], env=env.env, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    wait_for(lambda: len(log()) >= 3, "the teardown and the next task")
    assert [x.split()[0] for x in log()[:3]] == ["task", "teardown", "task"], log()
    wait_for(lambda: addrs("q1") == ["10.96.0.1/24"], "the protocol up again")
    pid = int(log()[2].split()[1])
    os.kill(pid, 0)  # the new task still runs
    assert env.call("network.interface.lz", "status")[1]["up"] is True


@inner
def test_a_protocol_without_device_waits_to_be_available(env):
    env.write(CONFIG + """
config interface 'wt'
	option proto 'waiter'
""")
    assert env.call("network", "reload")[0] == 0
    time.sleep(0.5)
    st = env.call("network.interface.wt", "status")[1]
    assert st["available"] is False and st["up"] is False
    assert env.call("network.interface", "notify_proto",
                    {"interface": "wt", "action": 5, "available": True})[0] == 0
    wait_for(lambda: env.call("network.interface.wt", "status")[1]["up"], "wt up once available")
    assert "Interface 'wt', available=1" in env.logtext()
    assert env.call("network.interface", "notify_proto",
                    {"interface": "wt", "action": 5, "available": False})[0] == 0
    wait_for(lambda: env.call("network.interface.wt", "status")[1]["up"] is False, "wt down again")


def gro_of(dev):
    """The device's receive offload as its driver reports it, asked
    directly (the device-control request's "get GRO" command)."""
    cmd = ctypes.create_string_buffer(struct.pack("II", 0x2b, 0))
    ifr = struct.pack("16sP", dev.encode(), ctypes.addressof(cmd))
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        fcntl.ioctl(s.fileno(), 0x8946, ifr)
    return struct.unpack("II", cmd.raw[:8])[1] == 1


@inner
def test_driver_settings_reach_the_driver(env):
    wait_for(lambda: "192.168.50.1/24" in addrs("v0"), "lan address")
    for gro in (False, True):
        env.write(CONFIG + """
config device
	option name 'v0'
	option gro '%d'
	option speed '100'
	option duplex '0'
	option pause '1'
	option eee '1'
""" % gro)
        assert env.call("network", "reload")[0] == 0
        wait_for(lambda: gro_of("v0") is gro, "gro %s in the driver" % gro)
        assert env.call("network.device", "status", {"name": "v0"})[1]["gro"] is gro
    # veth keeps its link, flow control and energy settings fixed: each
    # refusal is logged, and the interface stays up with its address.
    log = env.logtext()
    for what in ("link settings", "pause", "eee"):
        assert "Failed to set %s on device 'v0': Operation not supported" % what in log, what
    assert "Failed to set gro" not in log
    assert env.call("network.interface.lan", "status")[1]["up"] is True
    assert "192.168.50.1/24" in addrs("v0")
    st = env.call("network.device", "status", {"name": "v0"})[1]
    assert st["autoneg"] is False and st["speed"].endswith("F")
