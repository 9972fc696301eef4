#!/usr/bin/python3
"""The web interface's host run for the browser tests: stages a root from the
host build (the shared staging of the server's tests), adds the test
stand-ins for the device's `system`, `network`, radio and DSL objects, a
LAN/WAN network configuration with a switch and a radio, the board's switch
layout, a stand-in switch tool, the bandwidth collector with the kernel
files it samples (a network device whose counters grow, the load average,
tracked connections) and a few programs the views run, starts the bus
daemon, mirrad and hastrel on 127.0.0.1, prints one JSON line with the URL,
root and password, and runs until its standard input closes.

  tests/browser/host/run.py ROOT"""
import json
import os
import shutil
import struct
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
sys.path.insert(0, os.path.join(REPO, "userland/velmor-server/tests"))
import velmor_host  # noqa: E402

PASSWORD = "secret"

NETWORK = """
config interface 'loopback'
	option device 'lo'
	option proto 'static'
	option ipaddr '127.0.0.1'
	option netmask '255.0.0.0'

config globals 'globals'
	option ula_prefix 'fd00:ab:cd::/48'

config device
	option name 'br-lan'
	option type 'bridge'
	list ports 'eth0'

config interface 'lan'
	option device 'br-lan'
	option proto 'static'
	option ipaddr '192.168.1.1'
	option netmask '255.255.255.0'

config interface 'wan'
	option device 'eth1'
	option proto 'dhcp'

config switch
	option name 'switch0'
	option reset '1'
	option enable_vlan '1'

config switch_vlan 'vl1'
	option device 'switch0'
	option vlan '1'
	option ports '0 1 2 6t'

config switch_vlan 'vl2'
	option device 'switch0'
	option vlan '2'
	option ports '3 6t'

config dsl 'dsl'
	option annex 'b'
	option tone 'av'
"""

# A radio with one access point, its SSID device text.
WIRELESS = """
config wifi-device 'radio0'
	option type 'mac80211'
	option band '2g'
	option channel '11'

config wifi-iface 'default_radio0'
	option device 'radio0'
	option mode 'ap'
	option ssid '<img src=x onerror=alert(1)>'
	option encryption 'psk2'
	option key 'secret123'
	option network 'lan'
"""

# The switch's ports as the board describes them.
BOARD = {
    "model": {"id": "test,board", "name": "Test board"},
    "network": {"lan": {"device": "eth0"}, "wan": {"device": "eth1"}},
    "switch": {"switch0": {"enable": True, "reset": True, "ports": [
        {"num": 0, "role": "lan", "index": 1}, {"num": 1, "role": "lan", "index": 2},
        {"num": 2, "role": "lan", "index": 3}, {"num": 3, "role": "wan"},
        {"num": 6, "device": "eth0", "need_tag": False}]}},
}

# The switch tool's help and port states, as the RPC back end parses them.
ZURARUVI = r"""#!/bin/sh
[ "$1" = dev ] && [ "$2" = switch0 ] || exit 1
case "$3" in
help)
	printf '%s\n' 'switch0: Test <b>switch</b>, ports: 7 (cpu @ 6), vlans: 16' \
		'     --switch' \
		'	Attribute 1 (int): enable_vlan (Enable VLAN mode)' \
		'     --vlan' \
		'     --port'
	;;
show)
	for p in 0 1 2 3 6; do
		state='link:up speed:1000baseT full-duplex auto'
		[ $p = 2 ] && state='link:down'
		printf 'Port %s:\n\tlink: port:%s %s\n' $p $p "$state"
	done
	printf 'VLAN 1:\n\tports: 0 1 2 6t\n'
	;;
*) exit 1 ;;
esac
"""

# The nft tool's JSON listing of a small rule set (device text in a
# comment); only the status page's command is answered.
NFT_RULESET = {"nftables": [
    {"metainfo": {"version": "1.0.6", "json_schema_version": 1}},
    {"table": {"family": "inet", "name": "kesm4", "handle": 1}},
    {"chain": {"family": "inet", "table": "kesm4", "name": "input", "handle": 1, "type": "filter", "hook": "input",
               "prio": 0, "policy": "drop"}},
    {"chain": {"family": "inet", "table": "kesm4", "name": "input_lan", "handle": 2}},
    {"rule": {"family": "inet", "table": "kesm4", "chain": "input", "handle": 3, "comment": "<img src=x onerror=alert(1)>",
              "expr": [{"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "br-lan"}},
                       {"counter": {"packets": 12, "bytes": 3400}}, {"jump": {"target": "input_lan"}}]}},
    {"rule": {"family": "inet", "table": "kesm4", "chain": "input_lan", "handle": 4,
              "expr": [{"match": {"op": "==", "left": {"payload": {"protocol": "tcp", "field": "dport"}},
                                  "right": 22}}, {"accept": None}]}},
    {"set": {"family": "inet", "table": "kesm4", "name": "blocked", "type": "ipv4_addr", "handle": 5,
             "elem": ["192.0.2.1", {"prefix": {"addr": "198.51.100.0", "len": 24}}]}},
]}

NFT = """#!/bin/sh
[ "$*" = "--terse --json list ruleset" ] || exit 1
cat <<'RULESET'
%s
RULESET
""" % json.dumps(NFT_RULESET)

# The legacy listing of the filter table; -Z is recorded in the root.
IPTABLES = r"""#!/bin/sh
case "$*" in
"--line-numbers -w -nvxL -t filter")
	cat <<'LISTING'
Chain INPUT (policy DROP 5 packets, 300 bytes)
num      pkts      bytes target     prot opt in     out     source               destination
1          10      840 ACCEPT     all  --  lo     *       0.0.0.0/0            0.0.0.0/0
2           3      180 zone_lan   all  --  br-lan *       0.0.0.0/0            0.0.0.0/0            /* <img src=x onerror=alert(1)> */

Chain zone_lan (1 references)
num      pkts      bytes target     prot opt in     out     source               destination
LISTING
	;;
"--line-numbers -w -nvxL -t "*) ;;
-Z) touch "$QUENDAY_ROOT/tmp/iptables-zeroed" ;;
*) exit 1 ;;
esac
"""

DMESG = r"""#!/bin/sh
[ "$*" = -r ] || exit 1
printf '%s\n' '<6>[    0.000000] Booting Kavro <img src=x onerror=alert(1)>' '<4>[    1.500000] second line'
"""

LOGREAD = r"""#!/bin/sh
[ "$*" = "-e ^" ] || exit 1
printf '%s\n' 'Fri Jan  1 00:00:00 2027 daemon.info test: <img src=x onerror=alert(1)> café'
"""

CALLED = """#!/bin/sh
echo "$*" >> "$QUENDAY_ROOT/tmp/%s.calls"
"""

CONNTRACK = (
    "ipv4     2 tcp      6 7440 ESTABLISHED src=192.168.1.100 dst=10.0.0.1 sport=40000 dport=80 "
    "packets=10 bytes=5000 src=10.0.0.1 dst=192.168.1.100 sport=80 dport=40000 packets=8 bytes=4000 mark=0 use=1\n"
    "ipv4     2 udp      17 30 src=192.168.1.100 dst=10.0.0.53 sport=5353 dport=53 "
    "packets=1 bytes=60 src=10.0.0.53 dst=192.168.1.100 sport=53 dport=5353 packets=1 bytes=90 mark=0 use=1\n")


def grow_counters(root, stop):
    """eth9's counters as a live device's: 1000 bytes and 10 packets in,
    twice that out, per second; each file replaced whole."""
    stats = os.path.join(root, "sys/class/net/eth9/statistics")
    start = time.monotonic()
    while not stop.wait(0.1):
        # by the clock, not by the wake-ups, which come late under load
        n = (time.monotonic() - start) * 10
        for name, value in (("rx_bytes", 100 * n), ("rx_packets", n), ("tx_bytes", 200 * n), ("tx_packets", 2 * n)):
            tmp = os.path.join(stats, "." + name)
            with open(tmp, "w") as f:
                f.write("%d\n" % int(value))
            os.replace(tmp, os.path.join(stats, name))

FIREWALL = """
config defaults
	option input 'REJECT'
	option output 'ACCEPT'
	option forward 'REJECT'

config zone
	option name 'lan'
	list network 'lan'
	option input 'ACCEPT'
	option output 'ACCEPT'
	option forward 'ACCEPT'

config zone
	option name 'wan'
	list network 'wan'
	option input 'REJECT'
	option output 'ACCEPT'
	option forward 'REJECT'
	option masq '1'

config forwarding
	option src 'lan'
	option dest 'wan'

config redirect
	option name 'Web <b>server</b>'
	option target 'DNAT'
	option src 'wan'
	option proto 'tcp'
	option src_dport '8080'
	option dest_ip '192.168.1.10'
	option dest_port '80'
"""

SYSTEM = """
config system
	option hostname 'Quenday'
	option timezone 'UTC'

config timeserver 'ntp'
	option enabled '1'
	list server '0.quenday.pool.ntp.org'
	list server '1.quenday.pool.ntp.org'

config led 'led_test'
	option name 'Status'
	option sysfs 'test:green:status'
	option trigger 'timer'
	option delayon '500'
"""

DHCP = """
config dnsmasq
	option domainneeded '1'
	option local '/lan/'
	option domain 'lan'

config dhcp 'lan'
	option interface 'lan'
	option start '100'
	option limit '150'
	option leasetime '12h'

config host
	option name 'printer'
	option mac '52:54:00:aa:bb:cc'
	option ip '192.168.1.50'
"""

DROPBEAR = """
config dropbear
	option PasswordAuth 'on'
	option Port '22'
"""

FSTAB = """
config global
	option anon_swap '0'
	option anon_mount '0'
	option auto_swap '1'
	option auto_mount '1'
	option check_fs '0'

config mount
	option target '/mnt/usb'
	option uuid '1234-ABCD'
	option enabled '0'
"""

# Programs the views run through the file object, linked from the host:
# the process list's top and kill; ping for the diagnostics page.
PROGRAMS = {"bin/busybox": "busybox", "bin/kill": "kill", "bin/ping": "ping", "bin/sleep": "sleep"}


def write(root, rel, text, mode=0o644):
    velmor_host.write(os.path.join(root, rel), text, mode)


def main():
    root = os.path.abspath(sys.argv[1])
    progs = velmor_host.Programs()
    missing = progs.missing()
    if missing:
        print(json.dumps({"error": "not built: " + ", ".join(missing)}), flush=True)
        sys.exit(2)
    os.makedirs(root, exist_ok=True)
    velmor_host.stage(root, progs, password=PASSWORD, www=os.path.join(REPO, "userland/velmor/www"))
    for rel, text in (("etc/config/network", NETWORK), ("etc/config/firewall", FIREWALL),
                      ("etc/config/system", SYSTEM), ("etc/config/dhcp", DHCP),
                      ("etc/config/dropbear", DROPBEAR), ("etc/config/fstab", FSTAB),
                      ("etc/config/wireless", WIRELESS), ("etc/sysupgrade.conf", "/etc/example.conf\n"),
                      ("etc/board.json", json.dumps(BOARD)),
                      ("proc/loadavg", "0.25 0.35 0.40 1/100 1234\n"), ("proc/net/nf_conntrack", CONNTRACK),
                      ("etc/dropbear/authorized_keys", ""),
                      ("etc/iproute2/rt_tables", "255\tlocal\n254\tmain\n253\tdefault\n0\tunspec\n"),
                      ("proc/filesystems", "nodev\tproc\n\text4\n\tvfat\n")):
        write(root, rel, text)
    # The theme links of the image's install step.
    for v in ("bootstrap-dark", "bootstrap-light"):
        velmor_host.link("bootstrap", os.path.join(root, "www/velmor-static", v))
    # An LED the LED page lists.
    led = os.path.join(root, "sys/class/leds/test:green:status")
    write(root, os.path.relpath(os.path.join(led, "trigger"), root), "none [timer] heartbeat netdev default-on\n")
    write(root, os.path.relpath(os.path.join(led, "brightness"), root), "0\n")
    write(root, os.path.relpath(os.path.join(led, "max_brightness"), root), "255\n")
    # The DHCP and firewall pages are offered where their programs are
    # installed; these never run.
    for prog in ("usr/sbin/dnsmasq", "sbin/kesm3", "usr/sbin/dropbear", "usr/sbin/hastrel", "sbin/block"):
        write(root, prog, "#!/bin/sh\nexit 0\n", 0o755)
    # The time client's service script: the system page offers its servers.
    write(root, "etc/init.d/sysntpd", "#!/bin/sh\nSTART=98\nexit 0\n", 0o755)
    # The log readers (device text in their lines) and the services the
    # text pages restart after a save, which note how they were called.
    write(root, "bin/dmesg", DMESG, 0o755)
    write(root, "sbin/logread", LOGREAD, 0o755)
    for name in ("cron", "firewall"):
        write(root, "etc/init.d/" + name, CALLED % name, 0o755)
    write(root, "etc/crontabs/root", "# m h dom mon dow command\n")
    write(root, "etc/firewall.user", "# custom rules <b>here</b>\n")
    # The firewall's helper list (the custom rules page is offered with it).
    write(root, "usr/share/kesm3/helpers.conf",
          "config helper\n\toption name 'ftp'\n\toption description 'FTP passive connection tracking'\n"
          "\toption module 'nf_conntrack_ftp'\n\toption family 'any'\n\toption proto 'tcp'\n\toption port '21'\n")
    write(root, "sbin/zuraruvi", ZURARUVI, 0o755)
    write(root, "usr/sbin/nft", NFT, 0o755)
    write(root, "usr/sbin/iptables", IPTABLES, 0o755)
    # The bandwidth collector of the build, sampling the root's files.
    bwc = os.path.join(os.path.dirname(progs.velmor_moddir), "velmor-bwc")
    if os.path.exists(bwc):
        velmor_host.link(bwc, os.path.join(root, "usr/bin/velmor-bwc"))
    dev = os.path.join(root, "sys/class/net/eth9")
    for name, text in (("address", "52:54:00:12:34:56\n"), ("mtu", "1500\n"), ("operstate", "up\n"),
                       ("carrier", "1\n"), ("flags", "0x1003\n"), ("type", "1\n"), ("ifindex", "2\n")):
        write(root, os.path.relpath(os.path.join(dev, name), root), text)
    for name in ("rx_bytes", "rx_packets", "tx_bytes", "tx_packets"):
        write(root, os.path.relpath(os.path.join(dev, "statistics", name), root), "0\n")
    # The radio's access point interface, up (the network daemon's
    # wireless status names it wlan0).
    wlan = os.path.join(root, "sys/class/net/wlan0")
    for name, text in (("address", "52:54:00:00:00:01\n"), ("mtu", "1500\n"), ("operstate", "up\n"),
                       ("carrier", "1\n"), ("flags", "0x1003\n"), ("type", "1\n"), ("ifindex", "3\n"),
                       ("uevent", "DEVTYPE=wlan\nINTERFACE=wlan0\n"), ("phy80211/index", "0\n")):
        write(root, os.path.relpath(os.path.join(wlan, name), root), text)
    # The collector's last minute of load averages (times 100), as if it had
    # been running: a full graph of 60 samples from the first poll.
    db = os.path.join(root, "var/lib/velmor-bwc")
    os.makedirs(db, mode=0o700, exist_ok=True)
    now = int(time.time())
    with open(os.path.join(db, "load"), "wb") as f:
        for t in range(now - 60, now):
            f.write(struct.pack(">IIII", t, 25, 35, 40))
    os.chmod(os.path.join(db, "load"), 0o600)
    stop = threading.Event()
    threading.Thread(target=grow_counters, args=(root, stop), daemon=True).start()
    shutil.copy(os.path.join(HERE, "stub-objects.qm"), os.path.join(root, "usr/share/mirrad/quorm/test-stubs"))
    for rel, name in PROGRAMS.items():
        found = shutil.which(name)
        if found:
            velmor_host.link(found, os.path.join(root, rel))
    host = velmor_host.Host(root, progs)
    try:
        host.start("127.0.0.1:0")
        print(json.dumps({"url": "http://127.0.0.1:%d" % host.port, "root": root, "password": PASSWORD,
                          "log": host.log}), flush=True)
        sys.stdin.read()
    except Exception as e:  # the caller reads the reason from the line
        print(json.dumps({"error": str(e)}), flush=True)
    finally:
        stop.set()
        host.stop()


if __name__ == "__main__":
    main()
