#!/usr/bin/python3
"""The network daemon against plain `ip` commands, in the same run, as root in
fresh network and mount namespaces (veth pairs, a real qobid):

- `ifup lan` until the static address is in the kernel, against an `ip`
  script that sets the device up and adds the address;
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
IFUP = os.path.join(TOP, "userland", "tovrad", "files", "ifup")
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


def config(n, third):
    text = ""
    for k in range(n):
        text += (f"config interface 'i{k}'\n\toption device 'b{k}'\n\toption proto 'static'\n"
                 f"\toption ipaddr '10.{100 + k}.{third}.1/24'\n\n")
    return text


def inner(rounds):
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
    for k in range(N):
        sh("ip", "link", "add", f"b{k}", "type", "veth", "peer", "name", f"b{k}p")
    with tempfile.TemporaryDirectory(dir="/run") as root:
        sock = os.path.join(root, "qobi.sock")
        conf = os.path.join(root, "config")
        os.makedirs(conf)
        os.makedirs(os.path.join(root, "main", "proto"))
        with open(os.path.join(conf, "network"), "w") as f:
            f.write(config(N, 1))
        bindir = os.path.join(root, "bin")
        os.makedirs(bindir)
        with open(os.path.join(bindir, "qobi"), "w") as f:
            f.write(f'#!/bin/sh\nexec {QOBI} -s {sock} "$@"\n')
        os.chmod(os.path.join(bindir, "qobi"), 0o755)
        env = dict(os.environ, PATH=bindir + ":" + os.environ["PATH"])
        qobid = subprocess.Popen([QOBID, "-s", sock])
        wait(lambda: os.path.exists(sock))
        tovrad = subprocess.Popen([TOVRAD, "-s", sock, "-c", conf, "-p", os.path.join(root, "main"),
                                   "-h", "/bin/true", "-r", os.path.join(root, "resolv")],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
                    f.write(config(N, third))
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
        finally:
            tovrad.terminate()
            qobid.terminate()
            tovrad.wait()
            qobid.wait()
    print(f"tovrad ifup lan: {t_ifup / rounds * 1000:.1f} ms; ip script: {t_ip / rounds * 1000:.1f} ms; "
          f"ratio {t_ifup / t_ip:.2f}")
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
    for p in (QOBID, QOBI, TOVRAD):
        if not os.path.exists(p):
            sys.exit(f"{p} is missing: run make bench-build first")
    if not shutil.which("unshare") or os.geteuid() != 0:
        sys.exit("needs root and unshare for fresh network and mount namespaces")
    sys.exit(subprocess.run(["unshare", "-n", "-m", "--propagation", "private", sys.executable,
                             os.path.abspath(__file__), "--inner", "--rounds", str(a.rounds)]).returncode)


if __name__ == "__main__":
    main()
