"""The kesm4 command in a network namespace: start, reload, check, restart,
stop, flush, the lookups, reload-sets and script includes."""

import os
import subprocess

import pytest

from conftest import KESM4, run, userns_works
from test_render import LANWAN, SHIPPED, sec


@pytest.fixture
def ns(tree, tmp_path):
    """Runs a shell script with the command in one fresh namespace."""
    if not userns_works():
        pytest.skip("no user namespaces here: nft cannot be run unprivileged")

    def go(script, config=SHIPPED, **extra):
        tree.reset(config)
        body = "K=" + KESM4 + "\n" + script
        return run(["unshare", "-rn", "/usr/bin/busybox", "sh", "-c", body], env=tree.env(**extra))
    return go


def test_start_twice_and_stop(ns, tree):
    r = ns("""
$K start; echo "start=$?"
$K start; echo "again=$?"
nft list tables
$K stop; echo "stop=$?"
nft list tables
$K stop; echo "stop2=$?"
""")
    out = r.stdout
    assert "start=0" in out and "again=1" in out and "stop=0" in out and "stop2=1" in out, out + r.stderr
    assert "The kesm4 firewall appears to be already loaded.\n" in r.stderr
    assert "The kesm4 firewall does not appear to be loaded, try kesm4 flush to delete all rules.\n" in r.stderr
    assert out.count("table inet kesm4") == 1


def test_stop_keeps_other_tables_flush_removes_them(ns):
    r = ns("""
nft add table ip other
$K start
$K stop
nft list tables; echo ---
$K start
$K flush; echo "flush=$?"
nft list tables
[ -f "$KESM4_ROOT/var/run/kesm4.state" ] && echo state-left
""")
    before, after = r.stdout.split("---")
    assert "table ip other" in before and "kesm4" not in before, r.stdout + r.stderr
    assert "flush=0" in after and "table" not in after.replace("flush=0", "") and "state-left" not in after


def test_reload_and_check(ns):
    r = ns("""
$K reload; echo "reload-unloaded=$?"
$K start
$K reload; echo "reload=$?"
$K check; echo "check=$?"
$K -q check; echo "quiet=$?"
""")
    assert "reload-unloaded=1" in r.stdout and "reload=0" in r.stdout, r.stdout + r.stderr
    assert "The kesm4 firewall does not appear to be loaded.\n" in r.stderr
    assert "Ruleset passes nftables check.\ncheck=0\nquiet=0\n" in r.stdout


def test_failed_start_leaves_no_state(ns, tree):
    # nft refuses the include; the state must not claim a loaded firewall.
    bad = tree.write("inc/bad.nft", "this is not nft\n")
    cfg = SHIPPED + sec("include", type="nftables", path=bad[len(tree.root):])
    r = ns("""
$K start; echo "start=$?"
[ -f "$KESM4_ROOT/var/run/kesm4.state" ] && echo state-left
$K start 2>/dev/null; echo "again=$?"
""", config=cfg)
    assert "start=1" in r.stdout and "state-left" not in r.stdout and "again=1" in r.stdout, r.stdout + r.stderr
    assert "already loaded" not in r.stderr


def test_restart_with_broken_include_keeps_old_table(ns, tree):
    bad = tree.write("inc/bad.nft", "this is not nft\n")
    path = bad[len(tree.root):]
    r = ns(f"""
$K start
cat >> "$KESM4_ROOT/etc/config/firewall" <<EOF
config include
	option type nftables
	option path '{path}'
EOF
$K restart; echo "restart=$?"
nft list chain inet kesm4 input >/dev/null && echo old-table
""")
    assert "restart=1" in r.stdout and "old-table" in r.stdout, r.stdout + r.stderr
    assert "The rendered ruleset contains errors, not doing firewall restart.\n" in r.stderr


def test_lookups(ns):
    r = ns("""
$K network lan; echo "rc=$?"
$K start
$K network lan; echo "rc=$?"
$K network nowhere; echo "rc=$?"
$K device eth1; echo "rc=$?"
$K device eth9; echo "rc=$?"
$K zone lan; echo "rc=$?"
$K zone lan br-lan; echo "rc=$?"
$K zone lan eth1; echo "rc=$?"
$K zone nowhere; echo "rc=$?"
""")
    assert r.stdout.split("\n") == [
        "rc=1", "lan", "rc=0", "rc=1", "wan", "rc=0", "rc=1", "br-lan", "rc=0", "br-lan", "rc=0", "rc=1", "rc=1", ""], r.stdout + r.stderr
    assert "Unable to read firewall state - do you need to start the firewall?\n" in r.stderr


def test_reload_sets(ns, tree):
    load = tree.write("sets/list.txt", "# comment\n\n10.5.5.5\nnot-an-address\n")
    cfg = LANWAN + sec("ipset", name="dyn", match="src_ip", entry="10.4.4.4", loadfile=load[len(tree.root):])
    r = ns("""
$K start
nft list set inet kesm4 dyn | grep -c 10.5.5.5
nft delete set inet kesm4 svcset
$K reload-sets; echo "rc=$?"
nft add set inet kesm4 svcset '{ type ipv6_addr; }'
$K reload-sets; echo "rc=$?"
""", config=cfg)
    assert r.stdout.startswith("1\n"), r.stdout + r.stderr
    assert "Skipping invalid entry 'not-an-address' in file '/sets/list.txt' for set 'dyn'" in r.stderr
    assert "[!] Named set 'svcset' does not exist - do you need to restart the firewall?\n" in r.stderr
    assert ("[!] Named set 'svcset' has a different type - want 'ipv4_addr' but is 'ipv6_addr' - "
            "do you need to restart the firewall?\n") in r.stderr
    assert r.stdout.count("rc=0") == 2


def test_script_includes(ns, tree):
    ok = tree.write("inc/ok.sh", 'echo "included $1" > "$KESM4_ROOT/ran"; ls /proc/self/fd > "$KESM4_ROOT/fds"\n')
    vek = tree.write("inc/vek.sh", "config get x\n")
    # Hangs in the shell itself, reading a FIFO that nobody writes.
    fifo = os.path.join(tree.root, "inc/hang.fifo")
    if not os.path.exists(fifo):
        os.mkfifo(fifo)
    hang = tree.write("inc/hang.sh", f'exec 3<> "{fifo}"; read x <&3\n')
    cfg = SHIPPED + "".join(sec("include", path=p[len(tree.root):]) for p in (ok, vek, hang))
    r = ns("""
start=$(date +%s)
$K start; echo "rc=$?"
echo "took=$(( $(date +%s) - start ))"
""", config=cfg)
    assert "rc=0" in r.stdout, r.stdout + r.stderr
    took = int(r.stdout.split("took=")[1])
    assert 25 <= took < 58, took
    ran = open(os.path.join(tree.root, "ran")).read()
    assert ran == f"included {tree.root}/inc/ok.sh\n"
    assert "1000" not in open(os.path.join(tree.root, "fds")).read().split()
    assert "You cannot use VEK in firewall includes!\n" in r.stderr
    assert f"[!] Include '{tree.root}/inc/vek.sh' failed with exit code 1\n" in r.stderr
    assert f"[!] Include '{tree.root}/inc/hang.sh' failed with exit code" in r.stderr


def test_bad_state(ns, tree):
    r = ns("""
$K start
echo '{ broken' > "$KESM4_ROOT/var/run/kesm4.state"
$K network lan; echo "rc=$?"
""")
    assert f"[!] Unable to parse '{tree.root}/var/run/kesm4.state': " in r.stderr
    assert "rc=1" in r.stdout


def test_usage_and_quiet(ns):
    r = ns("$K bogus; echo rc=$?; $K -q start; $K -q start; echo rc=$?")
    assert "Usage:" in r.stdout and "rc=1" in r.stdout
    assert "already loaded" not in r.stderr and "[!]" not in r.stderr


def test_service_stop_keeps_other_tables(ns, tree, tmp_path):
    # The service script's stop, with the command found on PATH.
    bindir = tmp_path / "bin"
    bindir.mkdir()
    (bindir / "kesm4").symlink_to(KESM4)
    init = os.path.join(os.environ.get("FW_SRC", ""), "firewall.init")
    r = ns(f"""
export PATH="{bindir}:$PATH"
nft add table ip other
$K start
. "{init}"
stop_service; echo "rc=$?"
nft list tables
[ -f "$KESM4_ROOT/var/run/kesm4.state" ] && echo state-left
stop_service; echo "again=$?"
""")
    assert "rc=0" in r.stdout and "again=0" in r.stdout, r.stdout + r.stderr
    assert "table ip other" in r.stdout and "kesm4" not in r.stdout and "state-left" not in r.stdout


@pytest.mark.parametrize("script", ["firewall.init", "20-firewall"])
def test_shell_scripts_parse(script):
    path = os.path.join(os.environ.get("FW_SRC", ""), script)
    r = run(["/usr/bin/busybox", "sh", "-n", path])
    assert r.returncode == 0, r.stderr


def test_stop_with_date_and_hour_rule(ns):
    # nft aborts when it lists such a rule; stop and restart must not list it.
    cfg = LANWAN + sec("rule", name="tm", src="wan", proto="tcp", dest_port="22", start_date="2024-01-02",
                       stop_time="18:30", target="ACCEPT")
    r = ns("""
$K start; echo "start=$?"
$K restart; echo "restart=$?"
$K stop; echo "stop=$?"
nft list tables
""", config=cfg)
    assert "start=0" in r.stdout and "restart=0" in r.stdout and "stop=0" in r.stdout, r.stdout + r.stderr
    assert "kesm4" not in r.stdout.split("stop=0")[1]
