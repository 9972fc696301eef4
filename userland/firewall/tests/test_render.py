"""Rendering: a golden table of configurations, the repaired faults, the
warnings, and seeded random configurations; every output passes nft -c and
loads in a namespace."""

import os
import random
import re

import pytest

from conftest import blocks, netns_as_root_works, nft_check, nft_load, run, userns_works

SHIPPED = open(os.path.join(os.environ.get("FW_SRC", os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                            "firewall.config")).read()

LANWAN = """
config defaults
	option input 'accept'
	option output 'accept'
	option forward 'reject'

config zone
	option name 'lan'
	list network 'lan'
	option input 'accept'
	option output 'accept'
	option forward 'accept'

config zone
	option name 'wan'
	list network 'wan'
	list network 'wan6'
	option input 'reject'
	option output 'accept'
	option forward 'reject'
	option masq '1'
"""


def sec(kind, **opts):
    """A configuration section; list values become list lines."""
    lines = [f"\nconfig {kind}"]
    for k, v in opts.items():
        for item in (v if isinstance(v, list) else [v]):
            word = "list" if isinstance(v, list) else "option"
            lines.append(f"\t{word} {k} '{item}'")
    return "\n".join(lines) + "\n"


def need_nft():
    if not userns_works():
        pytest.skip("no user namespaces here: nft cannot be run unprivileged")


def render_ok(tree, config, tmp_path, load=True, check=True):
    r, warnings = tree.render(config)
    assert r.returncode == 0, r.stderr
    path = tmp_path / "out.nft"
    path.write_text(r.stdout)
    if not check:
        return r.stdout, warnings
    c = nft_check(str(path))
    assert c.returncode == 0, c.stderr + "\n" + r.stdout
    if load:
        l = nft_load(str(path))
        assert l.returncode == 0, l.stderr + "\n" + r.stdout
        assert "table inet kesm4" in l.stdout
    return r.stdout, warnings


def expect(out, frags):
    b = blocks(out)
    for scope, regexes in frags.items():
        if scope == "-":
            for rx in regexes:
                assert not re.search(rx, out, re.M), f"unexpected {rx!r}\n{out}"
            continue
        assert scope in b, f"no {scope}\n{out}"
        body = "\n".join(b[scope])
        for rx in regexes:
            if rx.startswith("!"):
                assert not re.search(rx[1:], body, re.M), f"{scope}: unexpected {rx[1:]!r}\n{body}"
            else:
                assert re.search(rx, body, re.M), f"{scope}: no {rx!r}\n{body}"


# One row per case: configuration, fragments per chain or set (a leading "!"
# means absent; scope "-" is the whole output, absent), expected warnings.
GOLDEN = [
    ("shipped", SHIPPED, {
        "chain accept_to_wan": [r'^meta nfproto ipv4 oifname "eth1" ct state invalid counter drop comment "!kesm4: Prevent NAT leakage"$',
                                r'^oifname "eth1" counter accept'],
        "chain reject_from_wan": [r'iifname "eth1" counter jump handle_reject comment "!kesm4: reject wan IPv4/IPv6 traffic"'],
        "chain reject_to_wan": [r"jump handle_reject"],
        "chain srcnat_wan": [r'^meta nfproto ipv4 masquerade comment "!kesm4: Masquerade IPv4 wan traffic"$'],
        "chain dstnat": [r"!jump"],
        "chain forward_lan": [r'jump accept_to_wan comment "!kesm4: Accept lan to wan forwarding"'],
        "chain forward": [r"type filter hook forward priority filter; policy drop;", r"^jump handle_reject$"],
        "chain mangle_forward": [r'iifname "eth1" tcp flags syn tcp option maxseg size set rt mtu comment "!kesm4: Zone wan IPv4/IPv6 ingress MTU fixing"',
                                 r'oifname "eth1" .*egress MTU fixing'],
        "chain mangle_output": [r"type route hook output priority mangle"],
    }, []),
    ("input reject policy", LANWAN.replace("option input 'accept'\n\toption output 'accept'\n\toption forward 'reject'",
                                           "option input 'reject'"), {
        "chain input": [r"policy drop;", r"^jump handle_reject$"],
        "chain output": [r"policy drop;"],
    }, []),
    ("output reject policy", LANWAN.replace("option output 'accept'\n\toption forward 'reject'",
                                            "option output 'reject'\n\toption forward 'reject'", 1), {
        "chain output": [r"policy drop;", r"^jump handle_reject$"],
    }, []),
    ("wildcards and plus", LANWAN + sec("zone", name="dmz", device=["eth2+", "+", "!eth3", "!eth4+"]) +
     sec("zone", name="none", device="!+"), {
        "chain input": [r'iifname "eth2\*" iifname != "eth3" iifname != "eth4\*" jump input_dmz',
                        r'iifname != "/never/" jump input_none'],
    }, []),
    ("both families and masks", LANWAN + sec("zone", name="nets", subnet=["10.0.0.0/8", "!10.1.0.0/16", "2001:db8:1::/48",
                                                                        "10.0.0.1/255.0.255.255"]), {
        "chain input": [r"meta nfproto ipv4 ip saddr 10\.0\.0\.0/8 ip saddr != 10\.1\.0\.0/16 jump input_nets",
                        r"meta nfproto ipv4 ip saddr != 10\.1\.0\.0/16 ip saddr & 255\.0\.255\.255 == 10\.0\.0\.1 jump input_nets",
                        r"meta nfproto ipv6 ip6 saddr 2001:db8:1::/48 jump input_nets"],
    }, []),
    ("digit-led zone", LANWAN + sec("zone", name="1st", device="eth5"), {
        "chain input": [r'iifname "eth5" jump input_1st'],
        "-": [r"define 1st_"],
    }, []),
    ("hex-only device quoted", LANWAN + sec("zone", name="hex", device="0a-1b"), {
        "chain input": [r'iifname "0a-1b" jump input_hex'],
    }, []),
    ("forwarding wildcard", LANWAN + sec("forwarding", src="lan", dest="*") + sec("forwarding", src="*", dest="wan"), {
        "chain forward_lan": [r'counter accept comment "!kesm4: Accept lan to any forwarding"'],
        "chain forward": [r'counter jump accept_to_wan comment "!kesm4: Accept any to wan forwarding"'],
    }, []),
    ("dnat redirect reflection", LANWAN + sec("redirect", name="web", src="wan", src_dport="8080", dest="lan",
                                               dest_ip="192.168.1.10", dest_port="80", proto="tcp") +
     sec("redirect", name="dns", src="lan", src_dport="53", proto="udp"), {
        "chain dstnat_wan": [r'meta nfproto ipv4 tcp dport 8080 counter dnat ip to 192\.168\.1\.10:80 comment "!kesm4: web"'],
        "chain dstnat_lan": [r'udp dport 53 counter redirect to :53 comment "!kesm4: dns"',
                             r"ip saddr 192\.168\.1\.0/24 ip daddr 203\.0\.113\.5 tcp dport 8080 counter dnat ip to 192\.168\.1\.10:80 comment \"!kesm4: web \(reflection\)\""],
        "chain srcnat_lan": [r"ip saddr 192\.168\.1\.0/24 ip daddr 192\.168\.1\.10 tcp dport 80 counter snat ip to 192\.168\.1\.1"],
        "chain dstnat": [r"jump dstnat_wan", r"jump dstnat_lan"],
        "chain input_wan": [r"ct status dnat accept"],
    }, []),
    ("snat and masq src/dest", LANWAN.replace("option masq '1'", "option masq '1'\n\tlist masq_src '192.168.1.0/24'\n\tlist masq_dest '!10.0.0.0/8'") +
     sec("redirect", name="sn", target="SNAT", src="lan", dest="wan", src_dip="203.0.113.9", proto="all") +
     sec("nat", name="nm", src="wan", src_ip="192.168.2.0/24", target="MASQUERADE"), {
        "chain srcnat_wan": [r"ip saddr 192\.168\.1\.0/24 ip daddr != 10\.0\.0\.0/8 masquerade",
                             r'meta nfproto ipv4 counter snat ip to 203\.0\.113\.9 comment "!kesm4: sn"',
                             r'ip saddr 192\.168\.2\.0/24 counter masquerade comment "!kesm4: nm"'],
    }, []),
    ("logging NAT-leak guard", LANWAN.replace("option masq '1'", "option masq '1'\n\toption log '1'"), {
        "chain accept_to_wan": [r'ct state invalid counter log prefix "drop wan invalid ct state: " drop'],
        "chain reject_from_wan": [r'log prefix "reject wan in: " jump handle_reject'],
    }, []),
    ("icmp names and pairs", LANWAN + sec("rule", name="icmp", src="wan", proto="icmp",
                                         icmp_type=["echo-request", "time-exceeded", "port-unreachable", "3/4"], target="ACCEPT") +
     sec("rule", name="nd", src="wan", proto="icmp", icmp_type="neighbour-solicitation", target="ACCEPT"), {
        "chain input_wan": [r"icmp type \{ 8, 11 \} counter accept",
                            r"icmp type \. icmp code \{ 3 \. 3, 3 \. 4 \} counter accept",
                            r"icmpv6 type \{ 128, 3 \} counter accept",
                            r"icmpv6 type \. icmpv6 code \{ 1 \. 4, 3 \. 4 \} counter accept",
                            r'meta nfproto ipv6 icmpv6 type 135 counter accept comment "!kesm4: nd"'],
    }, []),
    ("icmp without family", LANWAN + sec("rule", name="p", src="wan", proto="icmp", target="ACCEPT"), {
        "chain input_wan": [r"meta l4proto \{ icmp, ipv6-icmp \} counter accept"],
    }, []),
    ("tcpudp two rules", LANWAN + sec("rule", name="two", src="wan", src_port="68", target="ACCEPT"), {
        "chain input_wan": [r"^tcp sport 68 counter accept", r"^udp sport 68 counter accept"],
    }, []),
    ("mark cases", LANWAN + sec("rule", name="m1", src="lan", dest="wan", set_mark="0x10", target="MARK", proto="all") +
     sec("rule", name="m2", src="lan", dest="wan", set_xmark="0x0/0x10", target="MARK", proto="all") +
     sec("rule", name="m3", src="lan", dest="wan", set_xmark="0x10/0x10", target="MARK", proto="all") +
     sec("rule", name="m4", src="lan", dest="wan", set_xmark="0x10/0x0", target="MARK", proto="all") +
     sec("rule", name="m5", src="lan", dest="wan", set_xmark="0x1/0x11", mark="!0x4/0xf", target="MARK", proto="all"), {
        "chain mangle_forward": [r'iifname "br-lan" oifname "eth1" counter meta mark set 0x10 comment "!kesm4: m1"',
                                 r"meta mark set mark and 0xffffffef comment \"!kesm4: m2\"",
                                 r"meta mark set mark or 0x10 comment \"!kesm4: m3\"",
                                 r"meta mark set mark xor 0x10 comment \"!kesm4: m4\"",
                                 r"meta mark and 0xf != 0x4 counter meta mark set mark and 0xffffffee xor 0x1"],
        "-": [r"~"],
    }, []),
    ("dscp", LANWAN + sec("rule", name="d", src="lan", set_dscp="EF", target="DSCP", proto="udp", dscp="!CS1"), {
        "chain mangle_input": [r'meta nfproto ipv4 meta l4proto udp iifname "br-lan" ip dscp != 0x8 counter ip dscp set 0x2e',
                               r"ip6 dscp set 0x2e"],
    }, []),
    ("sets", LANWAN + sec("ipset", name="blk", match="src_net", entry=["10.0.0.0/8", "192.168.0.1/32"], maxelem="100", timeout="60",
                         comment="block") +
     sec("ipset", name="plain", match=["ip", "port"], entry=["10.1.1.1 80"]) +
     sec("ipset", name="zero", match="ip", maxelem="0") +
     sec("ipset", name="fromfile", match="src_ip", loadfile="/sets/golden.txt") +
     sec("rule", name="useset", src="wan", ipset="blk", target="DROP", proto="all") +
     sec("rule", name="useport", src="wan", ipset="plain", target="ACCEPT"), {
        "set blk": [r'comment "block"', r"type ipv4_addr", r"size 100", r"timeout 60s", r"auto-merge",
                    r"flags interval,timeout", r"10\.0\.0\.0/8,", r"192\.168\.0\.1,"],
        "set plain": [r"type ipv4_addr \. inet_service", r"10\.1\.1\.1 \. 80,"],
        "set zero": [r"!size", r"!timeout"],
        "set fromfile": [r"10\.7\.7\.7,", r"10\.7\.7\.8,"],
        "chain input_wan": [r"ip saddr @blk counter drop", r"ip saddr \. tcp sport @plain",
                            r"ip saddr \. udp sport @plain"],
    }, []),
    ("digit and punctuation devices", LANWAN + sec("zone", name="a-b_c", device="wl0.1"), {
        "chain input": [r'iifname "wl0\.1" jump input_a-b_c'],
    }, []),
    ("time and limits", LANWAN + sec("rule", name="t", src="wan", proto="tcp", dest_port="22", limit="10/minute",
                                    limit_burst="5", start_date="2024-01-02", weekdays="Mon Fri",
                                    target="ACCEPT"), {
        "chain input_wan": [r'tcp dport 22 limit rate 10/minute burst 5 packets meta time >= "2024-01-02 00:00:00" '
                            r'meta day \{ "Monday", "Friday" \} counter accept'],
    }, []),
    ("synflood and invalid", LANWAN.replace("option forward 'reject'", "option forward 'reject'\n\toption syn_flood '1'\n\toption drop_invalid '1'", 1), {
        "chain input": [r"tcp flags & \(fin \| syn \| rst \| ack\) == syn jump syn_flood", r"ct state invalid drop"],
        "chain syn_flood": [r"limit rate 25/second burst 50 packets return"],
    }, []),
    ("bus facts", LANWAN + sec("zone", name="guest", device="br-guest2"), {
        "chain input_wan": [r'tcp dport 8443 counter accept comment "!kesm4: qobi:svc rule 0"'],
        "set svcset": [r"10\.9\.9\.9,"],
        "chain input": [r'iifname \{ "br-guest", "br-guest2" \} jump input_guest'],
    }, []),
]


@pytest.mark.parametrize("name,config,frags,warns", GOLDEN, ids=[g[0] for g in GOLDEN])
def test_golden(tree, tmp_path, name, config, frags, warns):
    need_nft()
    tree.write("sets/golden.txt", "# load file\n10.7.7.7\n\n10.7.7.8\n")
    # A user namespace refuses "dscp set", even with -c: that row is checked
    # and loaded in test_set_dscp_loads_as_root.
    out, warnings = render_ok(tree, config, tmp_path, check=(name != "dscp"))
    expect(out, frags)
    for w in warns:
        assert any(re.search(w, x) for x in warnings), (w, warnings)
    # Every generated rule carries a comment; bare jumps to a zone's policy
    # chain or to handle_reject are the chains' endings.
    for scope, body in blocks(out).items():
        if not scope.startswith("chain "):
            continue
        for s in body:
            if s.startswith(("type ", "include ")) or re.match(r"^jump [a-z_]+\w*$", s) or re.match(r"^jump \S+$", s):
                continue
            assert 'comment "!kesm4: ' in s, (scope, s)


# A helper needs its kernel module; the host's may be missing, so only -c.
def test_helper(tree, tmp_path):
    need_nft()
    os.makedirs(os.path.join(tree.root, "sys/module/nf_conntrack_ftp"), exist_ok=True)
    try:
        out, _ = render_ok(tree, LANWAN + sec("rule", name="h", src="lan", proto="tcp", dest_port="21",
                                              set_helper="ftp", target="HELPER"), tmp_path, load=False)
    finally:
        os.rmdir(os.path.join(tree.root, "sys/module/nf_conntrack_ftp"))
    b = blocks(out)
    assert any('type "ftp" protocol tcp;' in l for l in out.splitlines())
    assert any('ct helper set "ftp"' in l for l in b["chain helper_lan"])
    assert any("jump helper_lan" in l for l in b["chain prerouting"])


def test_includes_every_position(tree, tmp_path):
    need_nft()
    inc = ""
    for pos, chain, text in [("ruleset-prepend", None, "table inet extra_pre {\n}\n"),
                             ("ruleset-append", None, "table inet extra_post {\n}\n"),
                             ("table-prepend", None, "set tp { type ipv4_addr; }\n"),
                             ("table-append", None, "set ta { type ipv4_addr; }\n"),
                             ("chain-prepend", "input_wan", "counter comment \"cp\"\n"),
                             ("chain-append", "forward", "counter comment \"ca\"\n")]:
        path = tree.write(f"inc/{pos}.nft", text)
        inc += sec("include", type="nftables", path=path[len(tree.root):], position=pos, **({"chain": chain} if chain else {}))
    auto = tree.write("usr/share/nftables.d/chain-post/input/auto.nft", "counter comment \"auto\"\n")
    try:
        out, warnings = render_ok(tree, LANWAN + inc, tmp_path)
    finally:
        os.unlink(auto)
    root = tree.root
    lines = out.splitlines()
    assert lines.index(f'include "{root}/inc/ruleset-prepend.nft"') < lines.index("table inet kesm4 {")
    assert f'include "{root}/inc/ruleset-append.nft"' in lines[-3:]
    assert f'\tinclude "{root}/inc/table-prepend.nft"' in lines
    assert f'\tinclude "{root}/inc/table-append.nft"' in lines
    b = blocks(out)
    assert b["chain input_wan"][0] == f'include "{root}/inc/chain-prepend.nft"'
    assert f'include "{root}/inc/chain-append.nft"' in b["chain forward"]
    assert b["chain input"][-1] == f'include "{auto}"'
    assert f"Automatically including '{auto}'" in warnings


# ------------------------------------------------------------ the mends

MENDS = [
    # Names that nft would refuse.
    ("zone name with blank", sec("zone", name="a b", device="eth5"), r"option 'name' specifies invalid value 'a b'", "input_a"),
    ("zone name with $", sec("zone", name="a$", device="eth5"), r"option 'name' specifies invalid value 'a\$'", "input_a"),
    ("set name digit-led", sec("ipset", name="1set", match="ip"), r"option 'name' specifies invalid value '1set'", "set 1set"),
    ("set name keyword", sec("ipset", name="accept", match="ip"), r"option 'name' specifies invalid value 'accept'", "set accept"),
    # Values nft cannot carry.
    ("quote in name", sec("rule", name='a"b', src="wan", target="ACCEPT"), r"option 'name' specifies invalid value 'a\"b'", 'a\\"b'),
    ("long comment", sec("rule", name="x" * 130, src="wan", target="ACCEPT"), r"option 'name' specifies invalid value", "x" * 121),
    ("long device", sec("zone", name="dev", device="abcdefghijklmnop"), r"option 'device' specifies invalid value", "abcdefghijklmnop"),
    ("long log prefix", sec("rule", name="lp", src="wan", log="y" * 128, target="ACCEPT"), r"option 'log' specifies invalid value", "y" * 128),
    # Ports without a port protocol.
    ("ports with icmp", sec("rule", name="pi", src="wan", proto="icmp", dest_port="22", target="ACCEPT"),
     r"specifies ports but no UDP/TCP protocol, ignoring section", "!kesm4: pi"),
    # A network without addresses.
    ("empty network", sec("rule", name="en", src="wan", src_ip="empty", target="ACCEPT"),
     r"references network 'empty' without addresses, skipping", "!kesm4: en"),
]


@pytest.mark.parametrize("name,extra,warning,absent", MENDS, ids=[m[0] for m in MENDS])
def test_mends(tree, tmp_path, name, extra, warning, absent):
    need_nft()
    out, warnings = render_ok(tree, LANWAN + extra, tmp_path)
    assert any(re.search(warning, w) for w in warnings), warnings
    assert absent not in out


def test_reflection_comment_fits(tree, tmp_path):
    need_nft()
    name = "r" * 120
    out, _ = render_ok(tree, LANWAN + sec("redirect", name=name, src="wan", src_dport="8080", dest="lan",
                                          dest_ip="192.168.1.10", proto="tcp"), tmp_path)
    assert f'comment "!kesm4: {name}"' in out
    assert f'comment "!kesm4: {name[:107]} (reflection)"' in out


def test_ports_with_any_protocol(tree, tmp_path):
    need_nft()
    out, _ = render_ok(tree, LANWAN + sec("rule", name="pa", src="wan", proto="all", dest_port="22", target="ACCEPT"), tmp_path)
    rules = [l for l in blocks(out)["chain input_wan"] if "pa" in l]
    assert len(rules) == 2 and rules[0].startswith("tcp dport 22") and rules[1].startswith("udp dport 22"), rules


# ------------------------------------------------------------ warnings

WARNINGS = [
    ("unknown option", sec("rule", name="u", src="wan", bogus="1", target="ACCEPT"), r"^Section @rule\[0\] \(u\) specifies unknown option 'bogus'$"),
    ("invalid value", sec("rule", name="iv", src="wan", dest_port="99999", target="ACCEPT"),
     r"^Section @rule\[0\] \(iv\) option 'dest_port' specifies invalid value '99999'$"),
    ("skipped", sec("rule", name="iv", src="wan", dest_port="99999", target="ACCEPT"), r"^Section @rule\[0\] \(iv\) skipped due to invalid options$"),
    ("list for single", sec("rule", name="ls", src=["wan", "lan"], target="ACCEPT"), r"option 'src' must not be a list"),
    ("negated no-invert", sec("rule", name="ni", src="wan", device="!eth1", target="ACCEPT"), r"option 'device' must not be negated"),
    ("mandatory", sec("zone", device="eth9"), r"^Section @zone\[2\] option 'name' is mandatory but not set$"),
    ("duplicate defaults", sec("defaults", input="drop"), r"ignoring duplicate defaults section"),
    ("unknown zone", sec("rule", name="uz", src="nowhere", target="ACCEPT"), r"option 'src' specifies invalid value 'nowhere'"),
    ("unknown set", sec("rule", name="us", src="wan", ipset="nope", target="ACCEPT"), r"references unknown set 'nope'"),
    ("family conflict", sec("rule", name="fc", src="wan", family="ipv6", src_ip="10.0.0.1", target="ACCEPT"),
     r"is restricted to IPv6 but referenced source address is IPv4 only, skipping"),
    ("bad set entry", sec("ipset", name="s6", family="ipv6", match="ip", entry="1.2.3.4"), r"ignoring invalid ipset entry '1\.2\.3\.4'"),
    ("set family any", sec("ipset", name="sa", family="any", match="ip"), r"must not specify family 'any'"),
    ("set no types", sec("ipset", name="sn"), r"has no datatypes assigned"),
    ("unreachable include", sec("include", path="/nonexistent.nft", type="nftables"), r"specifies unreachable path '/nonexistent\.nft', ignoring section"),
    ("incompatible include", sec("include", path="/etc/firewall.user"), r"is not marked as compatible with kesm4, ignoring section"),
    ("deprecated", sec("rule", name="dp", _name="x", src="wan", target="ACCEPT"), r"option '_name' is deprecated by kesm4"),
    ("unsupported", sec("zone", name="us", device="eth8", extra="-j X"), r"option 'extra' is not supported by kesm4"),
    ("disabled", sec("rule", name="ds", enabled="0", src="wan", target="ACCEPT"), r"^Section @rule\[0\] \(ds\) is disabled, ignoring section$"),
    ("target prefix", sec("rule", name="tp", src="wan", dest="lan", target="acc", proto="all"), None),
    ("dscp without set", sec("rule", name="dw", src="lan", target="DSCP"), r"must specify option 'set_dscp' for target 'dscp'"),
    ("notrack without src", sec("rule", name="nt", target="NOTRACK"), r"must specify a source zone for target 'notrack'"),
    ("mtu_fix old kernel", None, r"option 'mtu_fix' requires kernel 4\.10 or later"),
]


@pytest.mark.parametrize("name,extra,warning", WARNINGS, ids=[w[0] for w in WARNINGS])
def test_warnings(tree, tmp_path, name, extra, warning):
    need_nft()
    if extra is None:
        tree.write("proc/version", "Kavro version 4.9.0 (x) #1\n")
        try:
            out, warnings = render_ok(tree, SHIPPED, tmp_path)
        finally:
            tree.write("proc/version", "Kavro version 6.1.0 (builder) #1 SMP\n")
        assert "chain input_wan" not in out
    else:
        out, warnings = render_ok(tree, LANWAN + extra, tmp_path)
    if warning is None:
        assert any("tp" in l and "jump accept_to_lan" in l for l in blocks(out)["chain forward_wan"])
    else:
        assert any(re.search(warning, w) for w in warnings), warnings


def test_net_sets_need_kernel_5_6(tree, tmp_path):
    need_nft()
    cfg = LANWAN + sec("ipset", name="nets", match="src_net", entry="10.0.0.0/8")
    tree.write("proc/version", "Kavro version 5.5.0 (x) #1\n")
    try:
        out, warnings = render_ok(tree, cfg, tmp_path)
    finally:
        tree.write("proc/version", "Kavro version 6.1.0 (builder) #1 SMP\n")
    assert "Section @ipset[0] (nets) match type 'net' requires kernel 5.6 or later" in warnings
    assert "set nets" not in out
    out, warnings = render_ok(tree, cfg, tmp_path)
    assert "set nets" in out


def test_warning_forms(tree):
    cfg = LANWAN + sec("rule", name="u", src="wan", bogus="1", target="ACCEPT")
    tree.reset(cfg)
    plain = tree.kesm4("print")
    assert "[!] Section @rule[0] (u) specifies unknown option 'bogus'\n" in plain.stderr
    tty = tree.kesm4("print", TTY="1")
    assert "\033[33mSection @rule[0] (u) specifies unknown option 'bogus'\033[m\n" in tty.stderr
    quiet = tree.kesm4("print", QUIET="1")
    assert quiet.stderr == ""


def test_no_bus(tree, tmp_path):
    tree.reset(SHIPPED)
    r = tree.kesm4("print", KESM4_ROOT=str(tmp_path))
    assert "[!] Unable to connect to qobi: " in r.stderr
    assert "table inet kesm4 {" in r.stdout


# ------------------------------------------------------------ random configurations

def random_config(rng):
    zones = ["lan", "wan"]
    cfg = [sec("defaults", input=rng.choice(["accept", "drop", "reject"]), output=rng.choice(["accept", "reject"]),
               forward=rng.choice(["accept", "drop", "reject"]), syn_flood=rng.choice(["0", "1"]),
               drop_invalid=rng.choice(["0", "1"]))]
    cfg.append(sec("zone", name="lan", network="lan", input="accept", forward=rng.choice(["accept", "reject"]),
                   log=str(rng.randint(0, 3))))
    cfg.append(sec("zone", name="wan", network=["wan", "wan6"], input="reject", masq=rng.choice(["0", "1"]),
                   masq6=rng.choice(["0", "1"]), mtu_fix=rng.choice(["0", "1"]), log=str(rng.randint(0, 3))))
    for i in range(rng.randint(0, 3)):
        name = rng.choice(["dmz", "iot", "9z", "x_y"]) + str(i)
        zones.append(name)
        opts = {"name": name, "input": rng.choice(["accept", "drop", "reject"])}
        if rng.random() < 0.7:
            opts["device"] = rng.sample(["eth2", "eth3+", "!eth4", "wl0", "0a-1b", "+", "!+"], rng.randint(1, 3))
        if rng.random() < 0.5:
            opts["subnet"] = rng.sample(["10.0.0.0/8", "!10.1.0.0/16", "2001:db8::/32", "10.2.0.1/255.255.0.255", "fd00::1"], rng.randint(1, 3))
        if rng.random() < 0.3:
            opts["family"] = rng.choice(["ipv4", "ipv6"])
        cfg.append(sec("zone", **opts))
    cfg.append(sec("ipset", name="rset", match=rng.choice(["src_ip", "dest_net", "src_mac"]),
                   entry=rng.choice(["10.0.0.1", "10.0.0.0/8", "00:11:22:33:44:55"])))
    for i in range(rng.randint(0, 4)):
        cfg.append(sec("forwarding", src=rng.choice(zones + ["*"]), dest=rng.choice(zones + ["*"])))
    # No DSCP: a user namespace refuses "dscp set" (see test_set_dscp_loads_as_root).
    targets = ["ACCEPT", "REJECT", "DROP", "NOTRACK", "MARK"]
    for i in range(rng.randint(1, 8)):
        t = rng.choice(targets)
        opts = {"name": f"r{i}", "target": t}
        if rng.random() < 0.8:
            opts["src"] = rng.choice(zones + ["*"])
        if rng.random() < 0.4:
            opts["dest"] = rng.choice(zones + ["*"])
        opts["proto"] = rng.choice(["tcp", "udp", "tcpudp", "icmp", "all", "esp", "!udp"])
        if rng.random() < 0.4:
            opts["dest_port"] = rng.choice(["22", "1000-2000", "!80"])
        if rng.random() < 0.3:
            opts["src_ip"] = rng.choice(["10.0.0.1", "lan", "!192.168.0.0/16", "2001:db8::1", "10.0.0.0/255.0.0.255"])
        if rng.random() < 0.2 and opts["proto"] == "icmp":
            opts["icmp_type"] = rng.sample(["echo-request", "ping", "3/4", "neighbour-advertisement", "redirect"], 2)
        if t == "MARK":
            opts["set_" + rng.choice(["mark", "xmark"])] = rng.choice(["0x1", "0x10/0x10", "0/0xff", "0x3/0x0"])
        if t == "DSCP":
            opts["set_dscp"] = rng.choice(["EF", "CS1", "0x10"])
        if rng.random() < 0.2:
            opts["ipset"] = "rset"
        if rng.random() < 0.2:
            opts["limit"] = rng.choice(["5/second", "10/minute"])
        if rng.random() < 0.2:
            opts["log"] = rng.choice(["1", "custom: "])
        cfg.append(sec("rule", **opts))
    for i in range(rng.randint(0, 3)):
        opts = {"name": f"fw{i}", "src": "wan", "src_dport": str(rng.randint(1, 65535)), "dest": "lan",
                "proto": rng.choice(["tcp", "udp", "tcpudp"])}
        if rng.random() < 0.7:
            opts["dest_ip"] = rng.choice(["192.168.1.10", "192.168.1.20"])
        if rng.random() < 0.3:
            opts["target"] = "SNAT"
            opts["src_dip"] = "203.0.113.7"
            opts["src"] = "lan"
            opts["dest"] = "wan"
            del opts["src_dport"]
        cfg.append(sec("redirect", **opts))
    if rng.random() < 0.5:
        cfg.append(sec("nat", name="n", src="wan", target=rng.choice(["MASQUERADE", "ACCEPT", "SNAT"]),
                       snat_ip="203.0.113.8", src_ip="192.168.5.0/24"))
    return "".join(cfg)


def test_random_configurations(tree, tmp_path):
    need_nft()
    rng = random.Random(26)
    for n in range(300):
        cfg = random_config(rng)
        r, warnings = tree.render(cfg)
        assert r.returncode == 0, (n, r.stderr, cfg)
        path = tmp_path / "rand.nft"
        path.write_text(r.stdout)
        l = nft_load(str(path))
        assert l.returncode == 0, (n, l.stderr, cfg, r.stdout)


def test_set_dscp_loads_as_root(tree, tmp_path):
    """A user namespace refuses "ip dscp set"; root loads it in a plain network namespace."""
    if not netns_as_root_works():
        pytest.skip("needs root for a network namespace without a user namespace (ip dscp set)")
    r, _ = tree.render(LANWAN + sec("rule", name="d", src="lan", dest="wan", set_dscp="AF11", target="DSCP", proto="all"))
    path = tmp_path / "dscp.nft"
    path.write_text(r.stdout)
    l = run(["unshare", "-n", "sh", "-c", 'nft -c -f "$1" && nft -f "$1" && nft list ruleset', "sh", str(path)])
    assert l.returncode == 0, l.stderr
    assert "dscp set af11" in l.stdout or "dscp set 0x0a" in l.stdout


def test_offload_fragments(tree, tmp_path):
    """The host kernel has no flow tables: only the fragments are checked."""
    os.makedirs(os.path.join(tree.root, "sys/class/net/eth1"), exist_ok=True)
    os.makedirs(os.path.join(tree.root, "sys/class/net/br-lan"), exist_ok=True)
    os.makedirs(os.path.join(tree.root, "sys/class/net/eth0"), exist_ok=True)
    os.symlink("../eth0", os.path.join(tree.root, "sys/class/net/br-lan/lower_eth0"))
    try:
        r, _ = tree.render(SHIPPED.replace("option forward 'reject'", "option forward 'reject'\n\toption flow_offloading '1'", 1))
    finally:
        import shutil
        shutil.rmtree(os.path.join(tree.root, "sys"))
    b = blocks(r.stdout)
    assert b["flowtable ft"] == ["hook ingress priority 0;", 'devices = { "eth0", "eth1" };', "counter;"]
    assert b["chain forward"][1].startswith("meta l4proto { tcp, udp } flow offload @ft")
