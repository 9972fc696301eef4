// The network daemon's portable logic: policies, names, addresses, the
// static protocol, routing tables, the resolver file, notify_proto admission
// and the interface state machine.
#include "core.h"
#include "policy.h"

#include <qobi/qobi_msg.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace tovrad;

// Guards the tables against drifting from their index constants. Each row gives a table, its size
// twice, once from the constant and once as a number, and one entry that must sit at a given
// position. An entry inserted before position 22 of the device table would push "neighlocktime" to
// 23 and fail its row.
TEST(Policy, TablesKeepTheirOrderAndSize)
{
    struct {
        const blobmsg_policy *p;
        int n, want_n;
        int idx;
        const char *name;
        int type;
    } cases[] = {
        {device_attrs, DEV_ATTR_MAX, 43, 0, "type", BLOBMSG_TYPE_STRING},
        {device_attrs, DEV_ATTR_MAX, 43, 22, "neighlocktime", BLOBMSG_TYPE_INT32},
        {device_attrs, DEV_ATTR_MAX, 43, 31, "auth_vlan", BLOBMSG_TYPE_ARRAY},
        {device_attrs, DEV_ATTR_MAX, 43, 42, "eee", BLOBMSG_TYPE_BOOL},
        {bridge_attrs, BRIDGE_ATTR_MAX, 19, 16, "__has_vlans", BLOBMSG_TYPE_BOOL},
        {bridge_attrs, BRIDGE_ATTR_MAX, 19, 18, "stp_proto", BLOBMSG_TYPE_STRING},
        {bond_attrs, BOND_ATTR_MAX, 25, 0, "ports", BLOBMSG_TYPE_ARRAY},
        {bond_attrs, BOND_ATTR_MAX, 25, 24, "downdelay", BLOBMSG_TYPE_INT32},
        {iface_attrs, IFACE_ATTR_MAX, 25, 3, "auto", BLOBMSG_TYPE_BOOL},
        {iface_attrs, IFACE_ATTR_MAX, 25, 18, "ip4table", BLOBMSG_TYPE_STRING},
        {iface_attrs, IFACE_ATTR_MAX, 25, 24, "ip6weight", BLOBMSG_TYPE_INT32},
        {notify_attrs, NOTIFY_MAX, 19, 0, "action", BLOBMSG_TYPE_INT32},
        {notify_attrs, NOTIFY_MAX, 19, 6, "link-up", BLOBMSG_TYPE_BOOL},
        {notify_attrs, NOTIFY_MAX, 19, 18, "neighbor6", BLOBMSG_TYPE_ARRAY},
        {static_attrs, STATIC_ATTR_MAX, 9, 8, "ip6deprecated", BLOBMSG_TYPE_BOOL},
    };
    for (auto &c : cases) {
        // A constant raised without a new entry fails here, and so does an entry added with its
        // constant until the number in the row is updated.
        EXPECT_EQ(c.n, c.want_n) << c.name;
        EXPECT_STREQ(c.p[c.idx].name, c.name);
        EXPECT_EQ(c.p[c.idx].type, c.type) << c.name;
    }
    // No name twice within one table.
    for (auto &c : cases)
        for (int a = 0; a < c.n; a++)
            for (int b = a + 1; b < c.n; b++)
                EXPECT_STRNE(c.p[a].name, c.p[b].name);
}

// The part after the dot must be a whole decimal number that is a valid VLAN id. 4094 is accepted
// while 0, 5000 and -1 are not, and neither is an empty base, an empty id or trailing text. The
// full name must also fit a device name: "abcdefghijkl.100" has 12 + 4 = 16 bytes, one too many.
TEST(Names, VlanShorthand)
{
    struct {
        const char *name;
        bool ok;
        const char *base;
        int vid;
    } cases[] = {
        {"eth0.5", true, "eth0", 5},     {"a.5", true, "a", 5},
        {"eth0.4094", true, "eth0", 4094}, {"eth0.0", false, "", 0},
        {"eth0.5000", false, "", 0},     {"eth0.-1", false, "", 0},
        {"eth0.", false, "", 0},         {".5", false, "", 0},
        {"eth0.5x", false, "", 0},       {"abcdefghijkl.100", false, "", 0}, // 16 bytes
        {"eth0", false, "", 0},
    };
    for (auto &c : cases) {
        std::string base;
        // A value no row expects, so a parse that reports success without setting the id is
        // caught.
        int vid = -7;
        EXPECT_EQ(parse_vlan_name(c.name, &base, &vid), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(base, c.base);
            EXPECT_EQ(vid, c.vid);
        }
    }
}

// Four name checks with their edges: device names, dynamic interface names, jail names and search
// domains.
TEST(Names, DevicesDynamicInterfacesJailsDomains)
{
    // Fifteen bytes pass and sixteen fail, as the kernel's 16-byte name field includes the
    // terminating zero.
    EXPECT_TRUE(device_name_ok("abcdefghijklmno"));
    EXPECT_FALSE(device_name_ok("abcdefghijklmnop"));
    EXPECT_FALSE(device_name_ok("a/b"));
    EXPECT_FALSE(device_name_ok(".."));
    EXPECT_FALSE(device_name_ok(""));

    // Dynamic names take letters, digits and the underscore in these rows; hyphen, dot, space,
    // slash, line break and semicolon are each refused.
    EXPECT_TRUE(dynamic_name_ok("wan_6"));
    for (const char *bad : {"", "a-b", "a.b", "a b", "a/b", "l\nan", "a;b"})
        EXPECT_FALSE(dynamic_name_ok(bad)) << bad;

    EXPECT_TRUE(jail_name_ok("box1"));
    for (const char *bad : {"", "/", ".", "..", "a/b", "/etc"})
        EXPECT_FALSE(jail_name_ok(bad)) << bad;

    // Domains may contain dots, hyphens and underscores. A line break is refused because the name
    // ends up in a line of the resolver file. The length limit lies between 253, accepted, and
    // 254.
    EXPECT_TRUE(domain_ok("lan.example-1_x"));
    EXPECT_FALSE(domain_ok("lan\nnameserver 6.6.6.6"));
    EXPECT_FALSE(domain_ok("a b"));
    EXPECT_FALSE(domain_ok(std::string(254, 'a')));
    EXPECT_TRUE(domain_ok(std::string(253, 'a')));
}

TEST(Address, Netmasks)
{
    struct {
        const char *mask;
        int len;
    } cases[] = {
        {"255.255.255.0", 24}, {"255.255.255.255", 32}, {"0.0.0.0", 0}, {"255.255.254.0", 23},
        {"255.0.255.0", -1},   {"255.255.255.1", -1},   {"300.1.1.1", -1}, {"", -1},
    };
    for (auto &c : cases)
        EXPECT_EQ(netmask_to_prefix(c.mask), c.len) << c.mask;
    EXPECT_EQ(prefix_to_netmask(24), "255.255.255.0");
    EXPECT_EQ(prefix_to_netmask(0), "0.0.0.0");
}

TEST(Address, Prefixes)
{
    ip_addr a;
    int len;
    EXPECT_TRUE(parse_ip_prefix(AF_INET, "10.0.0.1/8", &a, &len));
    EXPECT_EQ(len, 8);
    EXPECT_EQ(format_ip(a), "10.0.0.1");
    // Without a slash the length is -1, which callers can tell from an explicit /0. A slash with
    // nothing after it is an error instead.
    EXPECT_TRUE(parse_ip_prefix(AF_INET, "10.0.0.1", &a, &len));
    EXPECT_EQ(len, -1);
    for (const char *bad : {"300.1.1.1", "10.0.0.1/33", "10.0.0.1/", "10.0.0.1/-1", "10.0.0.1/8x", "fe80::1"})
        EXPECT_FALSE(parse_ip_prefix(AF_INET, bad, &a, &len)) << bad;
    // The family argument sets the longest length, 32 or 128, and text of the other family is
    // refused.
    EXPECT_TRUE(parse_ip_prefix(AF_INET6, "fd00::1/64", &a, &len));
    EXPECT_FALSE(parse_ip_prefix(AF_INET6, "fd00::1/129", &a, &len));
}

TEST(Address, Ipv4Broadcast)
{
    struct {
        const char *addr;
        int mask;
        const char *given, *ptp; // options of the address, or null
        const char *want;        // null: no broadcast
    } cases[] = {
        {"192.168.1.1", 24, nullptr, nullptr, "192.168.1.255"},
        {"10.50.0.1", 16, nullptr, nullptr, "10.50.255.255"},
        {"10.1.2.3", 23, nullptr, nullptr, "10.1.3.255"},
        {"10.1.2.3", 0, nullptr, nullptr, "255.255.255.255"},
        {"10.1.2.4", 30, nullptr, nullptr, "10.1.2.7"},
        {"10.1.2.4", 31, nullptr, nullptr, nullptr},
        {"10.1.2.4", 32, nullptr, nullptr, nullptr},
        // The option wins over the computed address, also for a /32.
        {"192.168.1.1", 24, "192.168.1.127", nullptr, "192.168.1.127"},
        {"192.168.1.1", 32, "192.168.1.255", nullptr, "192.168.1.255"},
        {"10.0.0.1", 24, nullptr, "10.0.0.2", nullptr},
    };
    for (auto &c : cases) {
        addr_entry e;
        ASSERT_TRUE(parse_ip(AF_INET, c.addr, &e.addr));
        e.mask = c.mask;
        // The flag takes the parser's result, so it is set just when the address was really
        // stored.
        if (c.given)
            e.has_broadcast = parse_ip(AF_INET, c.given, &e.broadcast);
        if (c.ptp)
            e.has_ptp = parse_ip(AF_INET, c.ptp, &e.ptp);
        ip_addr b;
        bool has = ipv4_broadcast(e, &b);
        EXPECT_EQ(has, c.want != nullptr) << c.addr << "/" << c.mask;
        if (has && c.want) {
            EXPECT_EQ(format_ip(b), c.want) << c.addr << "/" << c.mask;
        }
    }
    // An IPv6 address has no broadcast, whatever its length.
    addr_entry v6;
    ASSERT_TRUE(parse_ip(AF_INET6, "fd00::1", &v6.addr));
    v6.mask = 64;
    ip_addr b;
    EXPECT_FALSE(ipv4_broadcast(v6, &b));
}

namespace {

// A static section as the configuration layer hands it over.
struct static_section {
    // The zeroes matter: blobmsg_buf_init takes over the fields it finds and would use garbage as
    // an existing buffer.
    blob_buf b = {};
    blob_attr *tb[STATIC_ATTR_MAX];
    static_section(std::vector<const char *> addrs, const char *mask, const char *gw,
                   const char *bcast = nullptr)
    {
        blobmsg_buf_init(&b);
        void *a = blobmsg_open_array(&b, "ipaddr");
        for (const char *x : addrs)
            blobmsg_add_string(&b, nullptr, x);
        blobmsg_close_array(&b, a);
        // A null argument leaves the attribute out altogether, which is how a row says that the
        // option is not set.
        if (mask)
            blobmsg_add_string(&b, "netmask", mask);
        if (gw)
            blobmsg_add_string(&b, "gateway", gw);
        if (bcast)
            blobmsg_add_string(&b, "broadcast", bcast);
        // Parsing comes last, because adding an attribute may move the buffer and leave the slots
        // pointing at the old one.
        blobmsg_parse(static_attrs, STATIC_ATTR_MAX, tb, blob_data(b.head), unsigned(blob_len(b.head)));
    }
    ~static_section() { blob_buf_free(&b); }
};

} // namespace

// Every failing row has one bad option, so the code names that option; an empty text means
// success. The rows without a netmask show that a bare address alone is no error.
TEST(StaticProto, ErrorCodes)
{
    struct {
        std::vector<const char *> addrs;
        const char *mask, *gw, *bcast, *err;
    } cases[] = {
        {{"192.168.1.1"}, "255.255.255.0", "192.168.1.254", nullptr, ""},
        {{"300.1.1.1"}, "255.255.255.0", nullptr, nullptr, "INVALID_ADDRESS"},
        {{"192.168.1.1"}, "255.0.255.0", nullptr, nullptr, "INVALID_NETMASK"},
        {{"192.168.1.1"}, nullptr, "1.2.3", nullptr, "INVALID_GATEWAY"},
        {{"192.168.1.1"}, nullptr, nullptr, "x", "INVALID_BROADCAST"},
    };
    for (auto &c : cases) {
        static_section s(c.addrs, c.mask, c.gw, c.bcast);
        ip_settings out;
        EXPECT_EQ(static_settings(s.tb, 0, 0, &out), c.err) << c.addrs[0];
    }
}

TEST(StaticProto, TwoAddressesMaskAndGatewayRoute)
{
    static_section s({"192.168.1.1", "10.1.0.1/16"}, "255.255.255.0", "192.168.1.254");
    ip_settings out;
    ASSERT_EQ(static_settings(s.tb, 20, 100, &out), "");
    ASSERT_EQ(out.addrs.size(), 2u);
    EXPECT_EQ(out.addrs[0].mask, 24);
    EXPECT_EQ(out.addrs[1].mask, 16);
    EXPECT_EQ(format_ip(out.addrs[1].addr), "10.1.0.1");
    ASSERT_EQ(out.routes.size(), 1u);
    EXPECT_EQ(out.routes[0].mask, 0);
    EXPECT_TRUE(out.routes[0].has_nexthop);
    EXPECT_EQ(format_ip(out.routes[0].nexthop), "192.168.1.254");
    EXPECT_EQ(out.routes[0].metric, 20);
    EXPECT_EQ(out.routes[0].table, 100u);
    // Changing one address makes the sets differ; the same input makes them equal.
    static_section same({"192.168.1.1", "10.1.0.1/16"}, "255.255.255.0", "192.168.1.254");
    static_section other({"192.168.1.2", "10.1.0.1/16"}, "255.255.255.0", "192.168.1.254");
    ip_settings o1, o2;
    static_settings(same.tb, 20, 100, &o1);
    static_settings(other.tb, 20, 100, &o2);
    // Equality is by content: a separate section with the same text compares equal, and one
    // different address is enough to break it.
    EXPECT_TRUE(out == o1);
    EXPECT_FALSE(out == o2);
}

// A number is taken as it is, a known name needs no file, and other names are looked up in the
// text. "main" and "default" resolve although the file does not list them.
TEST(RoutingTables, NumbersBuiltinsAndFile)
{
    // The text covers a comment, tab and space as separators, blanks around an entry, and a line
    // whose number is no number. That last line is passed over, so "bad" is not found.
    const std::string file = "# comment\n255\tlocal\n100 vpn\n  200   guest  \nxx bad\n";
    struct {
        const char *name;
        bool ok;
        uint32_t id;
    } cases[] = {
        {"100", true, 100}, {"main", true, 254}, {"default", true, 253}, {"local", true, 255},
        {"vpn", true, 100}, {"guest", true, 200}, {"bad", false, 0}, {"nosuch", false, 0},
        {"", false, 0}, {"99999999999", false, 0},
    };
    for (auto &c : cases) {
        uint32_t id = 0;
        // 99999999999 is refused because a table id has 32 bits, with 4294967295 as the highest.
        EXPECT_EQ(resolve_rt_table(c.name, file, &id), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(id, c.id) << c.name;
        }
    }
}

// An interface id is the low 64 bits of an address: "::1:2" has 1 and 2 in its last two groups, so
// the id is 0x10002. The words "random" and "eui64" pick a mode instead.
TEST(Ip6IfaceId, FallbackTextHasSevenTabs)
{
    uint64_t id = 0;
    std::string warn;
    EXPECT_EQ(parse_ip6ifaceid("lan", "::1:2", &id, &warn), IFACEID_FIXED);
    EXPECT_EQ(id, 0x10002u);
    EXPECT_TRUE(warn.empty());
    EXPECT_EQ(parse_ip6ifaceid("lan", "random", &id, &warn), IFACEID_RANDOM);
    EXPECT_EQ(parse_ip6ifaceid("lan", "eui64", &id, &warn), IFACEID_EUI64);
    // Text that cannot be parsed is not fatal: the mode is still the fixed one, the id is 1 and a
    // warning is filled in. The warning is compared to the byte, tabs included.
    EXPECT_EQ(parse_ip6ifaceid("lan", "zz", &id, &warn), IFACEID_FIXED);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(warn, "Failed to parse ip6ifaceid for interface 'lan', \t\t\t\t\t\t\tfalling back to iface id 1.");
}

// Checks the file's exact text for two interfaces. The link-local server gets its device as scope,
// fe80::1%br-lan, since such an address means nothing without one; the global address does not.
TEST(Resolver, TextByteForByteAndBadEntriesSkipped)
{
    std::vector<resolv_iface> in = {
        {"lan", "br-lan", {"192.168.1.1", "fe80::1", "2001:db8::53"}, {"lan"}},
        {"wan", "eth1", {"8.8.8.8\nnameserver 6.6.6.6", "not-an-address"},
         {"evil\nnameserver 6.6.6.6", "example.com"}},
    };
    // The callback receives what was left out. An entry with a line break is dropped whole,
    // because written as it stands it would start a second line.
    std::vector<std::string> skipped;
    std::string text = resolv_text(in, [&](const char *kind, const std::string &v) {
        skipped.push_back(std::string(kind) + ":" + v);
    });
    EXPECT_EQ(text, "# Interface lan\n"
                    "nameserver 192.168.1.1\n"
                    "nameserver fe80::1%br-lan\n"
                    "nameserver 2001:db8::53\n"
                    "search lan\n"
                    "# Interface wan\n"
                    "search example.com\n");
    // Two servers and one domain of "wan" are dropped. Its heading and the good domain are still
    // written, so one bad entry does not cost the others.
    EXPECT_EQ(skipped.size(), 3u);
}

// Each row is a caller, an action, whether a script protocol is running, and the interface state.
// Action 1 needs the script and an interface that is not down; action 3 passes without either. An
// action outside the range, 8 or -1, is an invalid argument rather than a refusal.
TEST(NotifyProto, Admission)
{
    struct {
        const char *user;
        int action;
        bool script;
        int state, want;
    } cases[] = {
        {"root", 0, true, IFS_SETUP, 0},
        {"root", 3, false, IFS_DOWN, 0},
        {"root", 1, true, IFS_SETUP, 0},
        {"root", 1, true, IFS_UP, 0},
        {"root", 1, true, IFS_DOWN, QOBI_STATUS_PERMISSION_DENIED},
        {"root", 1, false, IFS_SETUP, QOBI_STATUS_PERMISSION_DENIED},
        {"nobody", 0, true, IFS_SETUP, QOBI_STATUS_PERMISSION_DENIED},
        {"", 5, true, IFS_SETUP, QOBI_STATUS_PERMISSION_DENIED},
        {nullptr, 5, true, IFS_SETUP, QOBI_STATUS_PERMISSION_DENIED},
        {"root", 8, true, IFS_SETUP, QOBI_STATUS_INVALID_ARGUMENT},
        {"root", -1, true, IFS_SETUP, QOBI_STATUS_INVALID_ARGUMENT},
    };
    // The user may be null, which must be refused like an empty name; the output swaps in a text
    // because a null string cannot be streamed.
    for (auto &c : cases)
        EXPECT_EQ(notify_admission(c.user, c.action, c.script, c.state), c.want)
            << (c.user ? c.user : "(null)") << " action " << c.action;
}

// Each row starts in `from`, feeds one event and checks the new state, the event to announce (-1
// for none) and whether settings are to be applied or withdrawn. An "up" while already up matters
// only if the settings changed, and then it is an update with neither flag set. An "up" that
// reaches an interface that is down is ignored.
TEST(StateMachine, ProtocolEvents)
{
    struct {
        iface_state from;
        proto_event ev;
        bool changed;
        iface_state to;
        int event;
        bool apply, withdraw;
    } cases[] = {
        {IFS_SETUP, PROTO_EV_UP, false, IFS_UP, IFEV_UP, true, false},
        {IFS_UP, PROTO_EV_UP, false, IFS_UP, -1, false, false},
        {IFS_UP, PROTO_EV_UP, true, IFS_UP, IFEV_UPDATE, false, false},
        {IFS_DOWN, PROTO_EV_DOWN, false, IFS_DOWN, -1, false, false},
        {IFS_UP, PROTO_EV_DOWN, false, IFS_DOWN, IFEV_DOWN, false, true},
        {IFS_SETUP, PROTO_EV_LINK_LOST, false, IFS_SETUP, -1, false, false},
        {IFS_UP, PROTO_EV_LINK_LOST, false, IFS_SETUP, -1, false, true},
        {IFS_DOWN, PROTO_EV_UP, false, IFS_DOWN, -1, false, false},
    };
    for (auto &c : cases) {
        iface_state s = c.from;
        // The step changes the state through its pointer, so `s` is a copy and `c.from` stays
        // available for the messages.
        sm_result r = iface_step(&s, c.ev, c.changed);
        EXPECT_EQ(s, c.to) << c.from << "/" << c.ev;
        EXPECT_EQ(r.event, c.event) << c.from << "/" << c.ev;
        EXPECT_EQ(r.apply, c.apply);
        EXPECT_EQ(r.withdraw, c.withdraw);
        // A real no-op has no event and no change of state. Losing the link while up also has no
        // event, but it moves to setup and withdraws the settings, so it is left out of this
        // check.
        if (c.event < 0 && c.from == c.to) {
            EXPECT_EQ(r.log, nullptr) << "a no-op logs nothing";
        }
    }
    // The names are looked up by event number, so the array has to follow the order of the
    // constants.
    EXPECT_STREQ(iface_event_names[IFEV_LINK_UP], "iflink");
    EXPECT_STREQ(iface_event_names[IFEV_CREATE], "create");
}

// The form is prefix/length, then optionally the valid and the preferred lifetime in seconds; -1
// in the result means none was given. Lifetimes run up to 4294967295, the largest 32-bit value,
// and one more is refused. So are an empty field, a third lifetime, a missing length and an IPv4
// prefix.
TEST(Address, Ipv6PrefixEntries)
{
    struct {
        const char *text;
        bool ok;
        const char *addr;
        int mask;
        long long valid, preferred;
    } cases[] = {
        {"fd00:1::/48", true, "fd00:1::", 48, -1, -1},
        // A valid lifetime alone is the preferred one too.
        {"fd00:1::/48,600", true, "fd00:1::", 48, 600, 600},
        {"fd00:1::/56,600,300", true, "fd00:1::", 56, 600, 300},
        {"fd00:1::/48,4294967295", true, "fd00:1::", 48, 4294967295LL, 4294967295LL},
        {"fd00:1::", false, "", 0, 0, 0},          // no length
        {"fd00:1::/129", false, "", 0, 0, 0},
        {"fd00:1::/48,-1", false, "", 0, 0, 0},
        {"fd00:1::/48,4294967296", false, "", 0, 0, 0},
        {"fd00:1::/48,600,300,1", false, "", 0, 0, 0},
        {"fd00:1::/48,,300", false, "", 0, 0, 0},
        {"10.0.0.0/8", false, "", 0, 0, 0},
    };
    for (auto &c : cases) {
        prefix_entry p;
        ASSERT_EQ(parse_prefix_entry(c.text, &p), c.ok) << c.text;
        // A refused text promises nothing about the contents of `p`, so the fields are not
        // compared.
        if (!c.ok)
            continue;
        EXPECT_EQ(format_ip(p.addr), c.addr) << c.text;
        EXPECT_EQ(p.mask, c.mask) << c.text;
        EXPECT_EQ(p.valid, c.valid) << c.text;
        EXPECT_EQ(p.preferred, c.preferred) << c.text;
    }
}

// Changes one thing at a time in a copy of `base` and expects exactly the bit of that kind; `s =
// base` in between keeps an earlier change from adding its bit.
TEST(Settings, ChangedKindsForTheUpdateVariables)
{
    ip_settings base;
    addr_entry a;
    parse_ip(AF_INET, "10.0.0.1", &a.addr);
    a.mask = 24;
    base.addrs.push_back(a);
    route_entry r;
    r.target.family = AF_INET;
    parse_ip(AF_INET, "10.0.0.254", &r.nexthop);
    r.has_nexthop = true;
    base.routes.push_back(r);
    prefix_entry p;
    ASSERT_TRUE(parse_prefix_entry("fd00::/48,600", &p));
    base.prefixes.push_back(p);

    EXPECT_EQ(settings_diff(base, base), 0u);
    ip_settings s = base;
    s.addrs[0].mask = 16;
    EXPECT_EQ(settings_diff(s, base), unsigned(UPDATED_ADDRESSES));
    s = base;
    s.routes[0].metric = 5;
    EXPECT_EQ(settings_diff(s, base), unsigned(UPDATED_ROUTES));
    s = base;
    // The entry was read from "fd00::/48,600", so its preferred lifetime was 600; a change of
    // lifetime alone counts as a changed prefix.
    s.prefixes[0].preferred = 0;
    EXPECT_EQ(settings_diff(s, base), unsigned(UPDATED_PREFIXES));
    s = base;
    // Removing entries counts as a change as well, and two kinds give both bits in one result.
    s.routes.clear();
    s.prefixes.clear();
    EXPECT_EQ(settings_diff(s, base), unsigned(UPDATED_ROUTES | UPDATED_PREFIXES));
    // Neighbours and DNS take part in the comparison that decides on an
    // update, though no update variable names them.
    s = base;
    neigh_entry n;
    parse_ip(AF_INET, "10.0.0.9", &n.addr);
    s.neighbors.push_back(n);
    EXPECT_FALSE(s == base);
    EXPECT_EQ(settings_diff(s, base), 0u);
}

// Six groups of exactly two hex digits in either case, joined by colons. The rows with a leading
// blank and with "0x" are texts that strtoul would take as numbers, so they check that each digit
// is tested on its own.
TEST(Address, MacAddresses)
{
    struct {
        const char *text;
        bool ok;
        uint8_t want[6];
    } cases[] = {
        {"02:00:00:00:50:01", true, {2, 0, 0, 0, 0x50, 1}},
        {"AA:bb:Cc:dD:ee:FF", true, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}},
        {"02:00:00:00:50", false, {}},
        {"02:00:00:00:50:011", false, {}},
        {"02-00-00-00-50-01", false, {}},
        {" 2:00:00:00:50:01", false, {}},
        {"0x:00:00:00:50:01", false, {}},
        {"02:00:00:00:50:0g", false, {}},
        {"", false, {}},
    };
    for (auto &c : cases) {
        uint8_t mac[6] = {};
        ASSERT_EQ(parse_mac(c.text, mac), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(memcmp(mac, c.want, 6), 0) << c.text;
        }
    }
}
