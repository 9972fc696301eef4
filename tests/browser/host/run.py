#!/usr/bin/python3
"""The web interface's host run for the browser tests: stages a root from the
host build (the shared staging of the server's tests), adds the test
stand-ins for the device's `system` and `network` objects, a LAN/WAN network
configuration and a few programs the views run, starts the bus daemon,
mirrad and hastrel on 127.0.0.1, prints one JSON line with the URL, root and
password, and runs until its standard input closes.

  tests/browser/host/run.py ROOT"""
import json
import os
import shutil
import sys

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
"""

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
                      ("etc/config/wireless", ""), ("etc/sysupgrade.conf", "/etc/example.conf\n"),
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
        host.stop()


if __name__ == "__main__":
    main()
