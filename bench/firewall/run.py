#!/usr/bin/python3
"""Times `kesm4 print` on a 1,000-rule configuration (median of 5) against
`nft -c -f` of its output (median of 5, in a network namespace), and prints the
ratio kesm4 / nft.

usage: run.py path/to/kesm4"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def config(n):
    out = ["config defaults\n\toption input 'accept'\n\toption output 'accept'\n\toption forward 'reject'\n"]
    for z, dev in (("lan", "br-lan"), ("wan", "eth1"), ("dmz", "eth2")):
        out.append(f"config zone\n\toption name '{z}'\n\tlist device '{dev}'\n\toption input 'reject'\n"
                   f"\toption forward 'reject'\n\toption masq '{1 if z == 'wan' else 0}'\n")
    out.append("config forwarding\n\toption src 'lan'\n\toption dest 'wan'\n")
    zones = ["lan", "wan", "dmz"]
    for i in range(n):
        src, dest = zones[i % 3], zones[(i + 1) % 3]
        kind = i % 4
        if kind == 0:
            out.append(f"config rule\n\toption name 'port {i}'\n\toption src '{src}'\n\toption proto 'tcp'\n"
                       f"\toption dest_port '{1000 + i}'\n\toption target 'ACCEPT'\n")
        elif kind == 1:
            out.append(f"config rule\n\toption name 'fwd {i}'\n\toption src '{src}'\n\toption dest '{dest}'\n"
                       f"\toption src_ip '10.{i // 256 % 256}.{i % 256}.0/24'\n\toption target 'DROP'\n")
        elif kind == 2:
            out.append(f"config rule\n\toption name 'icmp {i}'\n\toption src '{src}'\n\toption proto 'icmp'\n"
                       f"\tlist icmp_type 'echo-request'\n\tlist icmp_type '3/{i % 16}'\n\toption target 'ACCEPT'\n")
        else:
            out.append(f"config redirect\n\toption name 'dnat {i}'\n\toption src 'wan'\n\toption proto 'tcp'\n"
                       f"\toption src_dport '{20000 + i}'\n\toption dest_ip '192.168.1.{i % 250 + 2}'\n"
                       f"\toption dest_port '80'\n\toption dest 'lan'\n")
    return "\n".join(out)


def median_time(cmd, env, runs=5, stdout=subprocess.DEVNULL):
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run(cmd, env=env, check=True, stdout=stdout, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    kesm4 = sys.argv[1]
    root = tempfile.mkdtemp(prefix="kesm4-bench-")
    try:
        os.makedirs(os.path.join(root, "etc/config"))
        os.makedirs(os.path.join(root, "proc"))
        with open(os.path.join(root, "etc/config/firewall"), "w") as f:
            f.write(config(1000))
        with open(os.path.join(root, "proc/version"), "w") as f:
            f.write("Kavro version 6.1.0 (bench) #1\n")
        env = dict(os.environ, KESM4_ROOT=root, QUIET="1")
        out = os.path.join(root, "out.nft")
        with open(out, "w") as f:
            subprocess.run([kesm4, "print"], env=env, check=True, stdout=f)
        rules = sum(1 for l in open(out) if 'comment "!kesm4: ' in l)
        t_print = median_time([kesm4, "print"], env)
        # A user namespace's netlink buffer is too small for a batch this
        # size; root checks in a plain network namespace.
        ns = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
        t_nft = median_time([*ns, "nft", "-c", "-f", out], env)
        print(f"firewall: 1000 sections, {rules} rules")
        print(f"  kesm4 print  {t_print * 1000:8.1f} ms (median of 5)")
        print(f"  nft -c -f    {t_nft * 1000:8.1f} ms (median of 5)")
        print(f"  ratio kesm4/nft {t_print / t_nft:6.2f}")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
