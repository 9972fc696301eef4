// The network daemon's portable logic: names, addresses, routing tables,
// the static protocol, the resolver file, notify_proto admission and the
// interface state machine. Nothing here touches the kernel or the bus.
#pragma once
#include <vadudevud/blobmsg.h>

#include <cstdint>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <vector>

namespace tovrad {

// Kernel device names hold at most 15 characters.
constexpr size_t IFNAME_MAX = 15;

bool device_name_ok(const std::string &name);
// "<base>.<vid>" with a VLAN id 1..4094 and a valid base name.
bool parse_vlan_name(const std::string &name, std::string *base, int *vid);
// Names of dynamic interfaces: letters, digits and "_".
bool dynamic_name_ok(const std::string &name);
// Jail names become path components.
bool jail_name_ok(const std::string &name);
// Search domains written to the resolver file: letters, digits, "-", "_",
// "." and at most 253 characters.
bool domain_ok(const std::string &name);

// "aa:bb:cc:dd:ee:ff" (hexadecimal digits, either case) to six bytes.
bool parse_mac(const std::string &text, uint8_t out[6]);

struct ip_addr {
    int family = AF_INET;
    uint8_t bytes[16] = {};
    bool operator==(const ip_addr &o) const;
};
bool parse_ip(int family, const std::string &text, ip_addr *out);
std::string format_ip(const ip_addr &a);
// "a.b.c.d/len" or "a.b.c.d" (len stays -1); IPv6 likewise.
bool parse_ip_prefix(int family, const std::string &text, ip_addr *out, int *len);
// A dotted mask with contiguous ones; -1 otherwise.
int netmask_to_prefix(const std::string &mask);
std::string prefix_to_netmask(int len);

// Routing-table names: numbers, "default", "main", "local" and the lines of
// the rt_tables file text.
bool resolve_rt_table(const std::string &name, const std::string &rt_tables_text, uint32_t *id);

// ip6ifaceid: an interface identifier, "random" or "eui64". On a value that
// does not parse, *warning gets the message and the identifier is ::1.
enum ifaceid_kind { IFACEID_FIXED, IFACEID_RANDOM, IFACEID_EUI64 };
ifaceid_kind parse_ip6ifaceid(const std::string &iface, const std::string &value, uint64_t *id,
                              std::string *warning);

struct addr_entry {
    ip_addr addr;
    int mask = 32;
    bool has_broadcast = false;
    ip_addr broadcast;
    bool has_ptp = false;
    ip_addr ptp;
    int64_t preferred = -1, valid = -1; // IPv6 lifetimes, -1: forever
    bool operator==(const addr_entry &o) const;
};
// The broadcast address an IPv4 address is given: its own `broadcast`,
// else the subnet's highest address; none for a point-to-point address or
// a /31 and /32, which have no broadcast.
bool ipv4_broadcast(const addr_entry &a, ip_addr *out);
struct route_entry {
    ip_addr target;
    int mask = 0;
    bool has_nexthop = false;
    ip_addr nexthop;
    int metric = 0;
    bool has_source = false;
    ip_addr source;
    uint32_t table = 0; // 0: main
    bool operator==(const route_entry &o) const;
};

struct neigh_entry {
    ip_addr addr;
    bool has_mac = false;
    uint8_t mac[6] = {};
    bool proxy = false, router = false;
    bool operator==(const neigh_entry &o) const;
};
// An IPv6 prefix: "prefix/len" alone or with its valid and preferred
// lifetimes joined by commas (preferred defaults to valid).
struct prefix_entry {
    ip_addr addr;
    int mask = 64;
    int64_t valid = -1, preferred = -1;
    bool operator==(const prefix_entry &o) const;
};
bool parse_prefix_entry(const std::string &text, prefix_entry *out);

// One set of IP settings: from the configuration or from the protocol.
struct ip_settings {
    std::vector<addr_entry> addrs;
    std::vector<route_entry> routes;
    std::vector<std::string> dns;
    std::vector<std::string> dns_search;
    std::vector<neigh_entry> neighbors;
    std::vector<prefix_entry> prefixes;
    bool operator==(const ip_settings &o) const;
};
// The kinds that differ between two settings sets, as the bits below.
enum { UPDATED_ADDRESSES = 1, UPDATED_ROUTES = 2, UPDATED_PREFIXES = 4, UPDATED_DATA = 8 };
unsigned settings_diff(const ip_settings &a, const ip_settings &b);

// The static protocol: builds the settings from a section parsed with
// static_attrs; returns "" or the first error code ("INVALID_ADDRESS"...).
std::string static_settings(blob_attr **tb, int metric, uint32_t table, ip_settings *out);

// The resolver file. Servers must parse as IPv4 or IPv6 addresses; a
// link-local IPv6 server carries the device as its scope. Entries that fail
// are skipped and passed to `skipped` (kind, value).
struct resolv_iface {
    std::string name;
    std::string device;
    std::vector<std::string> dns;
    std::vector<std::string> dns_search;
};
std::string resolv_text(const std::vector<resolv_iface> &ifaces,
                        const std::function<void(const char *, const std::string &)> &skipped);

// notify_proto admission: only a root caller may drive an interface, and
// action 1 (start a task) only for script protocols while setting up or up.
// Returns 0 or a bus status code.
int notify_admission(const char *user, int action, bool script_proto, int state);

// Interface states and events, numbered as stored.
enum iface_state { IFS_SETUP, IFS_UP, IFS_TEARDOWN, IFS_DOWN };
enum iface_event { IFEV_DOWN, IFEV_UP, IFEV_UP_FAILED, IFEV_UPDATE, IFEV_FREE, IFEV_RELOAD,
                   IFEV_LINK_UP, IFEV_CREATE, IFEV_MAX };
extern const char *const iface_event_names[IFEV_MAX];
enum proto_event { PROTO_EV_UP, PROTO_EV_DOWN, PROTO_EV_LINK_LOST };

// What one protocol event asks of the daemon, in order.
struct sm_result {
    bool apply = false;    // enable both settings sets, flush route caches
    bool withdraw = false; // withdraw the applied settings
    bool resolv = false;   // rewrite the resolver file
    bool release = false;  // release the main device claim
    bool take_pending = false; // run the pending reload/remove, then restart checks
    int event = -1;        // event to emit, -1 none
    const char *log = nullptr; // "Interface '%s' is now up" and the like
};
sm_result iface_step(iface_state *state, proto_event ev, bool settings_changed);

} // namespace tovrad
