"""Shared set-up of the firewall tests: a rooted tree (KESM4_ROOT) with the
configuration, /proc/version and a bus served by a quorm fixture, and
helpers that render, check and load rule sets with nft in a namespace."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import time

import pytest

KESM4 = os.environ.get("KESM4", "")
QUORM = os.environ.get("QUORM", "")
QUORM_MODDIR = os.environ.get("QUORM_MODDIR", "")
QOBID = os.environ.get("QOBID", "")
FW_SRC = os.environ.get("FW_SRC", os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The interfaces most cases use: lan on br-lan with IPv4 and a ULA prefix,
# wan on eth1 with IPv4, wan6 on eth1 with IPv6.
FACTS = {
    "interface": [
        {"interface": "lan", "up": True, "proto": "static", "device": "br-lan", "l3_device": "br-lan",
         "ipv4-address": [{"address": "192.168.1.1", "mask": 24}],
         "ipv6-prefix-assignment": [{"address": "fd00:1::", "mask": 60,
                                     "local-address": {"address": "fd00:1::1", "mask": 60}}],
         "data": {}},
        {"interface": "wan", "up": True, "proto": "dhcp", "device": "eth1", "l3_device": "eth1",
         "ipv4-address": [{"address": "203.0.113.5", "mask": 24}], "data": {}},
        {"interface": "wan6", "up": True, "proto": "dhcpv6", "device": "eth1", "l3_device": "eth1",
         "ipv6-address": [{"address": "2001:db8::5", "mask": 64}], "data": {}},
        {"interface": "guest", "up": False, "proto": "static", "device": "br-guest", "data": {"zone": "guest"}},
        {"interface": "empty", "up": True, "proto": "none", "device": "eth7", "data": {}},
    ],
    "service": {
        "svc": {
            "firewall": [{"type": "rule", "name": "svc-open", "src": "wan", "proto": "tcp",
                          "dest_port": "8443", "target": "ACCEPT"}],
            "main": {"firewall": [{"type": "ipset", "name": "svcset", "match": ["src_ip"],
                                   "entry": ["10.9.9.9"]}]},
        }
    },
}


def run(cmd, env=None, input=None, timeout=120):
    return subprocess.run(cmd, env=env, input=input, capture_output=True, text=True, timeout=timeout)


def userns_works():
    return run(["unshare", "-rn", "true"]).returncode == 0


def netns_as_root_works():
    return os.geteuid() == 0 and run(["unshare", "-n", "true"]).returncode == 0


class Tree:
    """A rooted tree for the firewall and its bus."""

    def __init__(self, base, facts):
        self.root = base
        for d in ("etc/config", "proc", "var/run/qobi", "tmp", "acl", "etc/nftables.d"):
            os.makedirs(os.path.join(base, d), exist_ok=True)
        self.write("proc/version", "Kavro version 6.1.0 (builder) #1 SMP\n")
        self.sock = os.path.join(base, "var/run/qobi/qobi.sock")
        self.procs = []
        self.facts_file = os.path.join(base, "facts.json")
        with open(self.facts_file, "w") as f:
            json.dump(facts, f)

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return path

    def start_bus(self):
        # The daemon lets only root publish and call without access lists,
        # and those must belong to root: a plain user runs it as root of a
        # user namespace, where the user's own clients are root too.
        prefix = [] if os.geteuid() == 0 or not userns_works() else ["unshare", "-r"]
        self.procs.append(subprocess.Popen([*prefix, QOBID, "-s", self.sock, "-A", os.path.join(self.root, "acl")],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for _ in range(500):
            if os.path.exists(self.sock):
                break
            time.sleep(0.01)
        ready = os.path.join(self.root, "ready")
        self.procs.append(subprocess.Popen([QUORM, "-L", QUORM_MODDIR, os.path.join(FW_SRC, "tests/bus_fixture.qm"),
                                            self.sock, self.facts_file, ready],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for _ in range(500):
            if os.path.exists(ready):
                return
            time.sleep(0.01)
        raise RuntimeError("the bus fixture did not come up")

    def stop_bus(self):
        for p in reversed(self.procs):
            p.kill()
            p.wait(timeout=10)
        self.procs = []

    def reset(self, config):
        for rel in ("var/run/kesm4.state", "var/run/kesm4.lock"):
            try:
                os.unlink(os.path.join(self.root, rel))
            except FileNotFoundError:
                pass
        self.write("etc/config/firewall", config)

    def env(self, **extra):
        e = dict(os.environ)
        for k in ("QUIET", "TTY", "VERBOSE", "ACTION", "OBJECT", "DEVICE"):
            e.pop(k, None)
        e["KESM4_ROOT"] = self.root
        e.update(extra)
        return e

    def kesm4(self, *args, ns=False, **extra):
        cmd = [KESM4, *args]
        if ns:
            cmd = ["unshare", "-rn", *cmd]
        return run(cmd, env=self.env(**extra))

    def render(self, config):
        self.reset(config)
        r = self.kesm4("print")
        warnings = [l[4:] for l in r.stderr.splitlines() if l.startswith("[!] ")]
        return r, warnings


@pytest.fixture(scope="session")
def tree():
    if not KESM4:
        pytest.skip("KESM4 is not set: run through ctest")
    base = tempfile.mkdtemp(prefix="kesm4-")
    t = Tree(base, FACTS)
    t.start_bus()
    yield t
    t.stop_bus()
    shutil.rmtree(base, ignore_errors=True)


def nft_check(path):
    """nft -c in a user namespace; returns the result."""
    return run(["unshare", "-rn", "nft", "-c", "-f", path])


def nft_load(path):
    """Loads for real in a fresh namespace, where -c skips the commit checks."""
    return run(["unshare", "-rn", "sh", "-c", 'nft -f "$1" && nft list ruleset', "sh", path])


def blocks(text):
    """Maps "chain NAME" / "set NAME" to the lines inside its braces."""
    out = {}
    cur = None
    depth = 0
    for line in text.splitlines():
        s = line.strip()
        m = re.match(r"^(chain|set|flowtable) (\S+) \{$", s)
        if m and cur is None:
            cur = f"{m.group(1)} {m.group(2)}"
            out[cur] = []
            depth = 1
            continue
        if cur is not None:
            depth += s.count("{") - s.count("}")
            if depth <= 0:
                cur = None
                continue
            if s:
                out[cur].append(s)
    return out
