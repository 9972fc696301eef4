"""tovrad as a real process: root in a fresh network and mount namespace with a tmpfs on /run,
a real qobid, veth pairs, and the kernel state read back with `ip -j`."""
import json
import os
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
        os.makedirs(self.conf)
        os.makedirs(os.path.join(self.main, "proto"))
        # The script library with the JSON helper taken from the source tree.
        with open(os.path.join(FILES, "tovrad-proto.sh")) as f:
            lib = f.read().replace("/usr/share/vadudevud/wexl.sh", WEXL_SH)
        with open(os.path.join(self.main, "tovrad-proto.sh"), "w") as f:
            f.write(lib)
        scripts = [("stub.sh", STUB), ("junk.sh", "echo '{not json'; echo '[1,2]'\n"),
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
                        STUB_LOG=self.stublog)
        with open(self.hotplug, "w") as f:
            f.write(f'#!/bin/sh\necho "$1 $ACTION $INTERFACE" >> {self.hotlog}\n')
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
            for dev in ("v0", "v1", "p0", "q0", "p1", "q1", "s0", "br-t"):
                subprocess.run(["ip", "link", "del", dev], capture_output=True)
            subprocess.run(["umount", "-l", "/run"], capture_output=True)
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


@inner
def test_bad_bus_input(env):
    for msg in ({"action": 8}, {"action": -1}, {"action": "x"}, {"interface": "nosuch", "action": 0}):
        rc, _ = env.call("network.interface", "notify_proto", msg)
        assert rc != 0
    assert env.call("network", "add_dynamic", {"name": "a-b"})[0] != 0
    assert env.call("network", "netns_updown", {"jail": "..", "start": True})[0] != 0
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
