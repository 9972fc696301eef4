/*
 * Turns configuration text such as device names, addresses, netmasks and routing table names into
 * checked values, and decides what a protocol event means for an interface. Parsers like parse_ip
 * and parse_ip_prefix report bad input through their return value, and larger functions build on
 * them: static_settings gathers addresses and gateways into an ip_settings, which settings_diff
 * can compare with another set. resolv_text renders DNS lists as resolver lines, and iface_step
 * answers an event with a set of actions that the caller must carry out. No state is kept here
 * between calls; the interface state belongs to the caller and is updated through a pointer.
 */
#include "core.h"
#include "policy.h"

#include <qobi/qobi_msg.h>

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace tovrad {

bool device_name_ok(const std::string &name)
{
    if (name.empty() || name.size() > IFNAME_MAX || name == "." || name == "..")
        return false;
    // The casts matter: passing a negative char to the ctype functions is undefined, and bytes
    // above 127 are negative where char is signed.
    for (char c : name)
        if (c == '/' || c == ':' || isspace(static_cast<unsigned char>(c)) || !isprint(static_cast<unsigned char>(c)))
            return false;
    return true;
}

// Splits at the last dot, so "eth0.1.20" gives base "eth0.1" and id 20. The length limit applies
// to the whole name, suffix included. The outputs are written only on success.
bool parse_vlan_name(const std::string &name, std::string *base, int *vid)
{
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 >= name.size() || !device_name_ok(name))
        return false;
    std::string num = name.substr(dot + 1);
    // Four digits are enough for 4094 and keep atoi far from overflow. Leading zeros pass, so
    // "0010" is id 10.
    if (num.size() > 4)
        return false;
    for (char c : num)
        if (!isdigit(static_cast<unsigned char>(c)))
            return false;
    int v = atoi(num.c_str());
    // Ids 0 and 4095 are reserved by 802.1Q.
    if (v < 1 || v > 4094)
        return false;
    *base = name.substr(0, dot);
    *vid = v;
    return true;
}

bool dynamic_name_ok(const std::string &name)
{
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_')
            return false;
    return true;
}

bool jail_name_ok(const std::string &name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.size() <= 64;
}

// Refusing whitespace and line breaks keeps each accepted name on its own "search" line in
// resolv_text.
bool domain_ok(const std::string &name)
{
    if (name.empty() || name.size() > 253)
        return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            return false;
    return true;
}

bool parse_mac(const std::string &text, uint8_t out[6])
{
    // Exactly "xx:xx:xx:xx:xx:xx" in hexadecimal digits.
    if (text.size() != 17)
        return false;
    // Every third character, at positions 2, 5, 8, 11 and 14, must be a colon and the rest hex
    // digits. Checking this first means strtoul below sees exactly two hex digits per byte.
    for (size_t k = 0; k < 17; k++)
        if (k % 3 == 2 ? text[k] != ':' : !isxdigit(static_cast<unsigned char>(text[k])))
            return false;
    // Byte k starts at character 3k, so byte 2 is read from characters 6 and 7.
    for (int k = 0; k < 6; k++)
        out[k] = uint8_t(strtoul(text.substr(size_t(k) * 3, 2).c_str(), nullptr, 16));
    return true;
}

bool ip_addr::operator==(const ip_addr &o) const
{
    // An IPv4 address uses only the first 4 bytes; the remaining 12 do not take part in the
    // comparison.
    return family == o.family && !memcmp(bytes, o.bytes, family == AF_INET ? 4 : 16);
}

// The caller chooses the family; nothing is detected from the text. Parsing into a local leaves
// *out untouched on failure and the unused bytes of an IPv4 address zero.
bool parse_ip(int family, const std::string &text, ip_addr *out)
{
    ip_addr a;
    a.family = family;
    if (inet_pton(family, text.c_str(), a.bytes) != 1)
        return false;
    *out = a;
    return true;
}

std::string format_ip(const ip_addr &a)
{
    char buf[INET6_ADDRSTRLEN];
    if (!inet_ntop(a.family, a.bytes, buf, sizeof buf))
        return "";
    return buf;
}

// A true result with *len at -1 means the text had no "/len", and the caller picks the default.
// *len is also -1 after a failure, so the return value must be checked first.
bool parse_ip_prefix(int family, const std::string &text, ip_addr *out, int *len)
{
    size_t slash = text.find('/');
    *len = -1;
    if (slash == std::string::npos)
        return parse_ip(family, text, out);
    std::string n = text.substr(slash + 1);
    int max = family == AF_INET ? 32 : 128;
    if (n.empty() || n.size() > 3)
        return false;
    for (char c : n)
        if (!isdigit(static_cast<unsigned char>(c)))
            return false;
    int l = atoi(n.c_str());
    if (l > max || !parse_ip(family, text.substr(0, slash), out))
        return false;
    *len = l;
    return true;
}

int netmask_to_prefix(const std::string &mask)
{
    ip_addr a;
    if (!parse_ip(AF_INET, mask, &a))
        return -1;
    uint32_t m = (uint32_t(a.bytes[0]) << 24) | (uint32_t(a.bytes[1]) << 16) |
                 (uint32_t(a.bytes[2]) << 8) | a.bytes[3];
    int len = 0;
    while (len < 32 && (m & (0x80000000u >> len)))
        len++;
    uint32_t want = len ? ~0u << (32 - len) : 0;
    return m == want ? len : -1;
}

std::string prefix_to_netmask(int len)
{
    uint32_t m = len <= 0 ? 0 : ~0u << (32 - len);
    char buf[20];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", m >> 24, (m >> 16) & 255, (m >> 8) & 255, m & 255);
    return buf;
}

// Tries the three built-in names, then a number, then the table text, so a line in the text cannot
// redefine "main". *id is written only on success.
bool resolve_rt_table(const std::string &name, const std::string &rt_tables_text, uint32_t *id)
{
    if (name.empty())
        return false;
    if (name == "default") {
        *id = 253;
        return true;
    }
    if (name == "main") {
        *id = 254;
        return true;
    }
    if (name == "local") {
        *id = 255;
        return true;
    }
    char *end;
    errno = 0;
    unsigned long v = strtoul(name.c_str(), &end, 0);
    // Base 0 accepts "100", "0x64" and octal "0144", all table 100. The digit test refuses the
    // sign or leading space that strtoul would take. A name such as "10a" is not fully consumed
    // and is looked up in the text instead.
    if (!*end && isdigit(static_cast<unsigned char>(name[0]))) {
        if (errno || v > 0xffffffffUL)
            return false;
        *id = uint32_t(v);
        return true;
    }
    std::istringstream in(rt_tables_text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string num, word;
        // Skips blank lines, lines with a single word, comments and other names. Words after the
        // second are ignored.
        if (!(ls >> num >> word) || num[0] == '#' || word != name)
            continue;
        v = strtoul(num.c_str(), &end, 0);
        if (*end || !isdigit(static_cast<unsigned char>(num[0])))
            continue;
        *id = uint32_t(v);
        return true;
    }
    return false;
}

ifaceid_kind parse_ip6ifaceid(const std::string &iface, const std::string &value, uint64_t *id,
                              std::string *warning)
{
    *id = 1;
    if (value == "random")
        return IFACEID_RANDOM;
    if (value == "eui64")
        return IFACEID_EUI64;
    ip_addr a;
    if (parse_ip(AF_INET6, value, &a)) {
        uint64_t v = 0;
        // Folds the low 64 bits, bytes 8 to 15, in network order: "::1:2" gives 0x10002. The upper
        // half of the address is ignored.
        for (int i = 8; i < 16; i++)
            v = (v << 8) | a.bytes[i];
        *id = v;
        return IFACEID_FIXED;
    }
    *warning = "Failed to parse ip6ifaceid for interface '" + iface + "', " +
               "\t\t\t\t\t\t\tfalling back to iface id 1.";
    return IFACEID_FIXED;
}

bool addr_entry::operator==(const addr_entry &o) const
{
    // Optional values count only when their flag is set, so a leftover broadcast or peer address
    // behind a cleared flag does not make two entries differ. The route and neighbour comparisons
    // follow the same rule.
    return addr == o.addr && mask == o.mask && has_broadcast == o.has_broadcast &&
           (!has_broadcast || broadcast == o.broadcast) && has_ptp == o.has_ptp &&
           (!has_ptp || ptp == o.ptp) && preferred == o.preferred && valid == o.valid;
}

bool route_entry::operator==(const route_entry &o) const
{
    return target == o.target && mask == o.mask && has_nexthop == o.has_nexthop &&
           (!has_nexthop || nexthop == o.nexthop) && metric == o.metric &&
           has_source == o.has_source && (!has_source || source == o.source) && table == o.table;
}

bool neigh_entry::operator==(const neigh_entry &o) const
{
    return addr == o.addr && has_mac == o.has_mac && (!has_mac || !memcmp(mac, o.mac, 6)) &&
           proxy == o.proxy && router == o.router;
}

bool prefix_entry::operator==(const prefix_entry &o) const
{
    return addr == o.addr && mask == o.mask && valid == o.valid && preferred == o.preferred;
}

bool parse_prefix_entry(const std::string &text, prefix_entry *out)
{
    std::vector<std::string> f;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, ','))
        f.push_back(part);
    // An empty text yields no fields at all, which is why f[0] needs this guard.
    if (f.empty() || f.size() > 3)
        return false;
    prefix_entry p;
    int len;
    // The length is mandatory here, so a bare address, which parse_ip_prefix accepts with -1, is
    // refused.
    if (!parse_ip_prefix(AF_INET6, f[0], &p.addr, &len) || len < 0)
        return false;
    p.mask = len;
    for (size_t k = 1; k < f.size(); k++) {
        // Ten digits hold the largest 32-bit lifetime, 4294967295, and cannot overflow strtoll.
        if (f[k].empty() || f[k].size() > 10 || f[k].find_first_not_of("0123456789") != std::string::npos)
            return false;
        int64_t v = strtoll(f[k].c_str(), nullptr, 10);
        if (v > 0xffffffffLL)
            return false;
        (k == 1 ? p.valid : p.preferred) = v;
    }
    // "2001:db8::/48,3600" gets 3600 for both lifetimes. With no lifetimes given, both stay -1,
    // meaning forever.
    if (p.preferred < 0)
        p.preferred = p.valid;
    *out = p;
    return true;
}

bool ip_settings::operator==(const ip_settings &o) const
{
    return addrs == o.addrs && routes == o.routes && dns == o.dns && dns_search == o.dns_search &&
           neighbors == o.neighbors && prefixes == o.prefixes;
}

// Differences in DNS servers, search domains or neighbours set no bit, so 0 does not prove the
// sets equal; operator== compares those too. List order matters, since the vectors are compared
// element by element.
unsigned settings_diff(const ip_settings &a, const ip_settings &b)
{
    unsigned d = 0;
    if (!(a.addrs == b.addrs))
        d |= UPDATED_ADDRESSES;
    if (!(a.routes == b.routes))
        d |= UPDATED_ROUTES;
    if (!(a.prefixes == b.prefixes))
        d |= UPDATED_PREFIXES;
    return d;
}

bool ipv4_broadcast(const addr_entry &a, ip_addr *out)
{
    if (a.addr.family != AF_INET || a.has_ptp)
        return false;
    if (a.has_broadcast) {
        *out = a.broadcast;
        return true;
    }
    if (a.mask < 0 || a.mask >= 31)
        return false;
    uint32_t host = a.mask ? 0xffffffffu >> a.mask : 0xffffffffu;
    *out = a.addr;
    for (int k = 0; k < 4; k++)
        out->bytes[k] = uint8_t(out->bytes[k] | (host >> (24 - 8 * k)));
    return true;
}

namespace {

// The strings of an array (or a single string) attribute.
std::vector<std::string> strings_of(blob_attr *a)
{
    std::vector<std::string> out;
    // A missing attribute counts as an empty list, so callers can pass a null table slot.
    if (!a)
        return out;
    // A single string is split at whitespace, while array elements are taken whole and those that
    // are not strings are dropped.
    if (blobmsg_type(a) == BLOBMSG_TYPE_STRING) {
        std::istringstream in(blobmsg_get_string(a));
        std::string w;
        while (in >> w)
            out.push_back(w);
        return out;
    }
    if (blobmsg_type(a) != BLOBMSG_TYPE_ARRAY)
        return out;
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, a, rem) {
        if (blobmsg_type(cur) == BLOBMSG_TYPE_STRING)
            out.push_back(blobmsg_get_string(cur));
    }
    return out;
}

} // namespace

// Stops at the first error and fills *out only at the end, so a failed call leaves the caller's
// settings as they were. An absent option is a null slot in tb.
std::string static_settings(blob_attr **tb, int metric, uint32_t table, ip_settings *out)
{
    ip_settings s;
    int mask = 32;
    if (tb[STATIC_ATTR_NETMASK]) {
        mask = netmask_to_prefix(blobmsg_get_string(tb[STATIC_ATTR_NETMASK]));
        if (mask < 0)
            return "INVALID_NETMASK";
    }
    ip_addr bcast, ptp;
    bool has_bcast = false, has_ptp = false;
    if (tb[STATIC_ATTR_BROADCAST]) {
        if (!parse_ip(AF_INET, blobmsg_get_string(tb[STATIC_ATTR_BROADCAST]), &bcast))
            return "INVALID_BROADCAST";
        has_bcast = true;
    }
    if (tb[STATIC_ATTR_PTPADDR]) {
        if (!parse_ip(AF_INET, blobmsg_get_string(tb[STATIC_ATTR_PTPADDR]), &ptp))
            return "INVALID_PTPADDR";
        has_ptp = true;
    }
    for (const std::string &t : strings_of(tb[STATIC_ATTR_IPADDR])) {
        addr_entry e;
        int len;
        if (!parse_ip_prefix(AF_INET, t, &e.addr, &len))
            return "INVALID_ADDRESS";
        e.mask = len >= 0 ? len : mask;
        e.has_broadcast = has_bcast;
        e.broadcast = bcast;
        e.has_ptp = has_ptp;
        e.ptp = ptp;
        s.addrs.push_back(e);
    }
    for (const std::string &t : strings_of(tb[STATIC_ATTR_IP6ADDR])) {
        addr_entry e;
        int len;
        if (!parse_ip_prefix(AF_INET6, t, &e.addr, &len))
            return "INVALID_ADDRESS";
        e.mask = len >= 0 ? len : 128;
        // A preferred lifetime of 0 marks the address deprecated while its valid lifetime stays at
        // forever.
        if (tb[STATIC_ATTR_IP6DEPRECATED] && blobmsg_get_bool(tb[STATIC_ATTR_IP6DEPRECATED]))
            e.preferred = 0;
        s.addrs.push_back(e);
    }
    if (tb[STATIC_ATTR_GATEWAY]) {
        route_entry r;
        // Target bytes and mask keep their zero defaults, which makes this the default route; only
        // the family has to be set.
        r.target.family = AF_INET;
        if (!parse_ip(AF_INET, blobmsg_get_string(tb[STATIC_ATTR_GATEWAY]), &r.nexthop))
            return "INVALID_GATEWAY";
        r.has_nexthop = true;
        r.metric = metric;
        r.table = table;
        s.routes.push_back(r);
    }
    if (tb[STATIC_ATTR_IP6GW]) {
        route_entry r;
        r.target.family = AF_INET6;
        if (!parse_ip(AF_INET6, blobmsg_get_string(tb[STATIC_ATTR_IP6GW]), &r.nexthop))
            return "INVALID_GATEWAY";
        r.has_nexthop = true;
        r.metric = metric;
        r.table = table;
        s.routes.push_back(r);
    }
    *out = s;
    return "";
}

// The skipped callback is called without a check, so it must hold a function; an empty
// std::function would throw.
std::string resolv_text(const std::vector<resolv_iface> &ifaces,
                        const std::function<void(const char *, const std::string &)> &skipped)
{
    std::string out;
    for (const resolv_iface &i : ifaces) {
        out += "# Interface " + i.name + "\n";
        for (const std::string &d : i.dns) {
            ip_addr a;
            if (parse_ip(AF_INET, d, &a)) {
                out += "nameserver " + d + "\n";
            } else if (parse_ip(AF_INET6, d, &a)) {
                // Tests for fe80::/10: the first byte is 0xfe and the top two bits of the second
                // are 10, which covers fe80 to febf. Such addresses are ambiguous without a device
                // scope.
                bool link_local = a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80;
                if (link_local && device_name_ok(i.device))
                    out += "nameserver " + d + "%" + i.device + "\n";
                else
                    out += "nameserver " + d + "\n";
            } else {
                skipped("server", d);
            }
        }
        for (const std::string &s : i.dns_search) {
            if (domain_ok(s))
                out += "search " + s + "\n";
            else
                skipped("domain", s);
        }
    }
    return out;
}

int notify_admission(const char *user, int action, bool script_proto, int state)
{
    // The caller is checked before the arguments, so a non-root user is denied whatever the
    // action. A null user is denied too.
    if (!user || strcmp(user, "root") != 0)
        return QOBI_STATUS_PERMISSION_DENIED;
    if (action < 0 || action > 7)
        return QOBI_STATUS_INVALID_ARGUMENT;
    if (action == 1 && (!script_proto || (state != IFS_SETUP && state != IFS_UP)))
        return QOBI_STATUS_PERMISSION_DENIED;
    return 0;
}

// Indexed by iface_event, so the order must follow that enum; IFEV_UPDATE is 3 and selects
// "ifupdate".
const char *const iface_event_names[IFEV_MAX] = {
    "ifdown", "ifup", "ifup-failed", "ifupdate", "free", "reload", "iflink", "create",
};

// Updates *state and returns the matching actions; a default result means nothing to do. An UP
// event while down or tearing down is ignored and does not revive the interface. The log text is a
// format whose %s the caller fills with the interface name.
sm_result iface_step(iface_state *state, proto_event ev, bool settings_changed)
{
    sm_result r;
    switch (ev) {
    case PROTO_EV_UP:
        if (*state == IFS_SETUP) {
            r.apply = true;
            r.resolv = true;
            r.event = IFEV_UP;
            r.log = "Interface '%s' is now up";
            *state = IFS_UP;
        } else if (*state == IFS_UP && settings_changed) {
            // Already up: only an update event is reported, and apply and resolv stay false.
            r.event = IFEV_UPDATE;
        }
        break;
    case PROTO_EV_DOWN:
        // A repeated DOWN does nothing, so the claim is not released twice and no second event is
        // emitted.
        if (*state == IFS_DOWN)
            break;
        r.log = "Interface '%s' is now down";
        r.withdraw = true;
        r.resolv = true;
        r.release = true;
        r.take_pending = true;
        r.event = IFEV_DOWN;
        *state = IFS_DOWN;
        break;
    case PROTO_EV_LINK_LOST:
        if (*state != IFS_UP)
            break;
        r.log = "Interface '%s' has lost the connection";
        r.withdraw = true;
        r.resolv = true;
        *state = IFS_SETUP;
        break;
    }
    return r;
}

} // namespace tovrad
