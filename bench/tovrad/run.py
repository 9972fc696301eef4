#!/usr/bin/python3
"""The network daemon against plain `ip` commands, in the same run, as root in
fresh network and mount namespaces (veth pairs, a real qobid):

- `ifup lan` until the static address is in the kernel, against an `ip`
  script that sets the device up and adds the address;
- `ifup wan` of a DHCP interface until the leased address is in the kernel
  (dnsmasq serving in a second namespace over a veth pair, BusyBox udhcpc
  as the protocol's task), against udhcpc run by hand with an event script
  that adds the address with `ip`;
- `network reload` of 50 interfaces whose addresses all changed until every
  new address is in the kernel, against 50 `ip addr replace` commands.

Prints both sides and their ratios. Run after `make bench-build`:

    /usr/bin/python3 bench/tovrad/run.py [--rounds 10]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.join(HERE, "..", "..")
BUILD = os.environ.get("BENCH_BUILD", os.path.join(TOP, "build", "bench"))
QOBID = os.path.join(BUILD, "userland", "qobi", "qobid")
QOBI = os.path.join(BUILD, "userland", "qobi", "qobi")
TOVRAD = os.path.join(BUILD, "userland", "tovrad", "tovrad")
WEXL = os.path.join(BUILD, "userland", "vadudevud", "wexl")
FILES = os.path.join(TOP, "userland", "tovrad", "files")
WEXL_SH = os.path.join(TOP, "userland", "vadudevud", "share", "wexl.sh")
IFUP = os.path.join(FILES, "ifup")
DNSMASQ = shutil.which("dnsmasq") or "/usr/sbin/dnsmasq"
BUSYBOX = shutil.which("busybox")
# The reference's event script: the lease's address, nothing else.
LEASE_SCRIPT = """#!/bin/sh
[ "$1" = bound ] || [ "$1" = renew ] || exit 0
ip addr add "$ip/$mask" dev "$interface"
"""
N = 50


def sh(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def addresses():
    out = json.loads(sh("ip", "-j", "-4", "addr", "show"))
    return {(i["ifname"], a["local"]) for i in out for a in i.get("addr_info", [])}


def wait(cond, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.002)
    sys.exit("timed out")


def dhcp_ready():
    """Whether the DHCP round can run: dnsmasq, a BusyBox with udhcpc."""
    return (os.path.exists(DNSMASQ) and BUSYBOX is not None and os.path.exists(WEXL)
            and subprocess.run([BUSYBOX, "udhcpc", "--help"], capture_output=True).returncode in (0, 1))


def config(n, third):
    text = ""
    for k in range(n):
        text += (f"config interface 'i{k}'\n\toption device 'b{k}'\n\toption proto 'static'\n"
                 f"\toption ipaddr '10.{100 + k}.{third}.1/24'\n\n")
    return text


def dhcp_setup(root, main, bindir):
    """dnsmasq in the namespace "dhcpsrv" behind d0/d0p (tovrad's) and
    e0/e0p (the reference's); the protocol script and its library in the
    daemon's directory; udhcpc and wexl on the PATH; BusyBox as /bin/sh,
    the appliance's shell. Returns the server processes."""
    # Scripts run under the appliance's shell.
    subprocess.run(["mount", "--bind", BUSYBOX, "/bin/sh"], check=True)
    with open(os.path.join(FILES, "tovrad-proto.sh")) as f:
        lib = f.read().replace("/usr/share/vadudevud/wexl.sh", WEXL_SH)
    with open(os.path.join(main, "tovrad-proto.sh"), "w") as f:
        f.write(lib)
    shutil.copy(os.path.join(FILES, "dhcp.sh"), os.path.join(main, "proto", "dhcp.sh"))
    shutil.copy(os.path.join(FILES, "dhcp.script"), os.path.join(main, "dhcp.script"))
    os.chmod(os.path.join(main, "dhcp.script"), 0o755)
    os.symlink(BUSYBOX, os.path.join(bindir, "udhcpc"))
    os.symlink(WEXL, os.path.join(bindir, "wexl"))
    with open(os.path.join(root, "lease.sh"), "w") as f:
        f.write(LEASE_SCRIPT)
    os.chmod(os.path.join(root, "lease.sh"), 0o755)
    ns = ["ip", "netns", "exec", "dhcpsrv"]
    sh("ip", "netns", "add", "dhcpsrv")
    servers = []
    for dev, net in (("d0", "10.80.0"), ("e0", "10.81.0")):
        sh("ip", "link", "add", dev, "type", "veth", "peer", "name", dev + "p")
        sh("ip", "link", "set", dev + "p", "netns", "dhcpsrv")
        sh(*ns, "ip", "addr", "add", net + ".1/24", "dev", dev + "p")
        sh(*ns, "ip", "link", "set", dev + "p", "up")
        servers.append(subprocess.Popen(ns + [
            DNSMASQ, "-k", "--conf-file=/dev/null", "--port=0", "--no-resolv", "--no-hosts", "--user=root",
            "--pid-file=", "--bind-interfaces", "--interface=" + dev + "p", "--dhcp-authoritative",
            "--no-ping", "--dhcp-leasefile=" + os.path.join(root, dev + ".leases"),
            f"--dhcp-range={net}.100,{net}.150,255.255.255.0,10m"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    return servers


def udhcpc_pids(dev):
    """The DHCP clients of the device that this run's daemon started."""
    pids = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if b"udhcpc" in argv[:2] and dev.encode() in argv:
            pids.append(int(p))
    return pids


def leased(dev, net):
    return any(d == dev and a.startswith(net + ".1") and a != net + ".1" for d, a in addresses())


def inner(rounds):
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    for k in range(N):
        sh("ip", "link", "add", f"b{k}", "type", "veth", "peer", "name", f"b{k}p")
    with tempfile.TemporaryDirectory(dir="/run") as root:
        sock = os.path.join(root, "qobi.sock")
        conf = os.path.join(root, "config")
        os.makedirs(conf)
        os.makedirs(os.path.join(root, "main", "proto"))
        dhcp = dhcp_ready()
        wan = "config interface 'wan'\n\toption device 'd0'\n\toption proto 'dhcp'\n" if dhcp else ""
        with open(os.path.join(conf, "network"), "w") as f:
            f.write(config(N, 1) + wan)
        bindir = os.path.join(root, "bin")
        os.makedirs(bindir)
        servers = dhcp_setup(root, os.path.join(root, "main"), bindir) if dhcp else []
        with open(os.path.join(bindir, "qobi"), "w") as f:
            f.write(f'#!/bin/sh\nexec {QOBI} -s {sock} "$@"\n')
        os.chmod(os.path.join(bindir, "qobi"), 0o755)
        env = dict(os.environ, PATH=bindir + ":" + os.environ["PATH"])
        qobid = subprocess.Popen([QOBID, "-s", sock])
        wait(lambda: os.path.exists(sock))
        tovrad = subprocess.Popen([TOVRAD, "-s", sock, "-c", conf, "-p", os.path.join(root, "main"),
                                   "-h", "/bin/true", "-r", os.path.join(root, "resolv")],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait(lambda: ("b0", "10.100.1.1") in addresses())
            # ifup of one interface against the ip commands doing the same.
            t_ifup = t_ip = 0.0
            for _ in range(rounds):
                if not os.path.exists(os.path.join(bindir, "ifdown")):
                    os.symlink(IFUP, os.path.join(bindir, "ifdown"))
                subprocess.run([os.path.join(bindir, "ifdown"), "i0"], env=env, check=True,
                               capture_output=True)
                wait(lambda: ("b0", "10.100.1.1") not in addresses())
                start = time.monotonic()
                subprocess.run([IFUP, "i0"], env=env, check=True, capture_output=True)
                wait(lambda: ("b0", "10.100.1.1") in addresses())
                t_ifup += time.monotonic() - start
                start = time.monotonic()
                subprocess.run(["sh", "-c", "ip link set dev b1p up && ip link set dev b1 up && "
                                "ip addr add 10.200.0.1/24 dev b1"], check=True)
                wait(lambda: ("b1", "10.200.0.1") in addresses())
                t_ip += time.monotonic() - start
                sh("ip", "addr", "del", "10.200.0.1/24", "dev", "b1")
            # A reload of 50 changed addresses against 50 replaces.
            t_reload = t_replace = 0.0
            for r in range(rounds):
                third = 2 + r
                with open(os.path.join(conf, "network"), "w") as f:
                    f.write(config(N, third) + wan)
                want = {(f"b{k}", f"10.{100 + k}.{third}.1") for k in range(N)}
                start = time.monotonic()
                subprocess.run([QOBI, "-s", sock, "call", "network", "reload"], check=True,
                               capture_output=True)
                wait(lambda: want <= addresses())
                t_reload += time.monotonic() - start
                start = time.monotonic()
                for k in range(N):
                    subprocess.run(["ip", "addr", "replace", f"10.{150 + k}.{third}.1/24", "dev", f"b{k}"],
                                   check=True)
                wait(lambda: {(f"b{k}", f"10.{150 + k}.{third}.1") for k in range(N)} <= addresses())
                t_replace += time.monotonic() - start
            # DHCP: ifup until the lease's address is in, against udhcpc by
            # hand with the address-only event script; both leave the
            # lease with the server, so each round after the first renews.
            t_dhcp = t_udhcpc = 0.0
            if dhcp:
                wait(lambda: leased("d0", "10.80.0"))
                for _ in range(rounds):
                    subprocess.run([os.path.join(bindir, "ifdown"), "wan"], env=env, check=True,
                                   capture_output=True)
                    wait(lambda: not leased("d0", "10.80.0"))
                    start = time.monotonic()
                    subprocess.run([IFUP, "wan"], env=env, check=True, capture_output=True)
                    wait(lambda: leased("d0", "10.80.0"))
                    t_dhcp += time.monotonic() - start
                    sh("ip", "link", "set", "e0", "up")
                    start = time.monotonic()
                    subprocess.run([BUSYBOX, "udhcpc", "-q", "-n", "-i", "e0", "-s",
                                    os.path.join(root, "lease.sh")], check=True, capture_output=True)
                    wait(lambda: leased("e0", "10.81.0"))
                    t_udhcpc += time.monotonic() - start
                    sh("ip", "addr", "flush", "dev", "e0")
                    sh("ip", "link", "set", "e0", "down")
        finally:
            if dhcp:
                # The protocol's task goes with the interface.
                subprocess.run([os.path.join(bindir, "ifdown"), "wan"], env=env, capture_output=True)
            tovrad.terminate()
            qobid.terminate()
            tovrad.wait()
            qobid.wait()
            for p in servers:
                p.kill()
                p.wait()
            for pid in udhcpc_pids("d0"):
                os.kill(pid, 9)
            if dhcp:
                subprocess.run(["ip", "netns", "del", "dhcpsrv"], capture_output=True)
    print(f"tovrad ifup lan: {t_ifup / rounds * 1000:.1f} ms; ip script: {t_ip / rounds * 1000:.1f} ms; "
          f"ratio {t_ifup / t_ip:.2f}")
    if dhcp:
        print(f"tovrad ifup wan (DHCP): {t_dhcp / rounds * 1000:.1f} ms; udhcpc with an ip script: "
              f"{t_udhcpc / rounds * 1000:.1f} ms; ratio {t_dhcp / t_udhcpc:.2f}")
    else:
        print("DHCP round skipped: needs dnsmasq, a BusyBox with udhcpc and the built wexl")
    print(f"tovrad reload of {N} changed interfaces: {t_reload / rounds * 1000:.1f} ms; "
          f"{N} ip addr replace: {t_replace / rounds * 1000:.1f} ms; ratio {t_reload / t_replace:.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.inner:
        inner(a.rounds)
        return
    for p in (QOBID, QOBI, TOVRAD, WEXL):
        if not os.path.exists(p):
            sys.exit(f"{p} is missing: run make bench-build first")
    if not shutil.which("unshare") or os.geteuid() != 0:
        sys.exit("needs root and unshare for fresh network and mount namespaces")
    sys.exit(subprocess.run(["unshare", "-n", "-m", "--propagation", "private", sys.executable,
                             os.path.abspath(__file__), "--inner", "--rounds", str(a.rounds)]).returncode)


if __name__ == "__main__":
    main()
