/*
 * Holds the attribute tables that blobmsg_parse uses to sort a message into an array of pointers.
 * Position is the contract: the entry at index i fills slot i, so each table must follow the order
 * of the index constants whose maximum gives its size. An entry too many does not compile, while a
 * missing one leaves a null name at the end. Names are matched as written, and an attribute of
 * another type than the table states leaves its slot null, as if it had not been sent.
 */
#include "policy.h"

namespace tovrad {

namespace {
// One-letter aliases that keep the rows short; they are local to this file.
constexpr enum blobmsg_type S = BLOBMSG_TYPE_STRING;
constexpr enum blobmsg_type I = BLOBMSG_TYPE_INT32;
constexpr enum blobmsg_type B = BLOBMSG_TYPE_BOOL;
constexpr enum blobmsg_type A = BLOBMSG_TYPE_ARRAY;
constexpr enum blobmsg_type T = BLOBMSG_TYPE_TABLE;
} // namespace

// The test pins "type" at 0, "neighlocktime" at 22, "auth_vlan" at 31 and "eee" at 42, so an entry
// put in the middle must move its constant as well.
const blobmsg_policy device_attrs[DEV_ATTR_MAX] = {
    {"type", S}, {"mtu", I}, {"mtu6", I}, {"macaddr", S}, {"txqueuelen", I}, {"enabled", B},
    {"ipv6", B}, {"promisc", B}, {"rpfilter", S}, {"acceptlocal", B}, {"igmpversion", I},
    {"mldversion", I}, {"neighreachabletime", I}, {"dadtransmits", I},
    {"multicast_to_unicast", B}, {"multicast_router", I}, {"multicast_fast_leave", B},
    {"multicast", B}, {"learning", B}, {"unicast_flood", B}, {"neighgcstaletime", I},
    {"sendredirects", B}, {"neighlocktime", I}, {"isolate", B}, {"ip6segmentrouting", B},
    {"drop_v4_unicast_in_l2_multicast", B}, {"drop_v6_unicast_in_l2_multicast", B},
    {"drop_gratuitous_arp", B}, {"drop_unsolicited_na", B}, {"arp_accept", B}, {"auth", B},
    {"auth_vlan", A}, {"speed", I}, {"duplex", B}, {"vlan", A}, {"pause", B}, {"asym_pause", B},
    {"rxpause", B}, {"txpause", B}, {"autoneg", B}, {"gro", B}, {"conduit", S}, {"eee", B},
};

const blobmsg_policy bridge_attrs[BRIDGE_ATTR_MAX] = {
    {"ports", A}, {"stp", B}, {"forward_delay", I}, {"priority", I}, {"igmp_snooping", B},
    {"ageing_time", I}, {"hello_time", I}, {"max_age", I}, {"bridge_empty", B},
    {"multicast_querier", B}, {"hash_max", I}, {"robustness", I}, {"query_interval", I},
    {"query_response_interval", I}, {"last_member_interval", I}, {"vlan_filtering", B},
    {"__has_vlans", B}, {"stp_kernel", B}, {"stp_proto", S},
};

// The VLAN id is taken as a string here, so a message with an integer `vid` does not fill the
// slot.
const blobmsg_policy vlan_attrs[VLAN_ATTR_MAX] = {
    {"ifname", S}, {"vid", S}, {"ingress_qos_mapping", A}, {"egress_qos_mapping", A},
};

const blobmsg_policy macvlan_attrs[MACVLAN_ATTR_MAX] = {
    {"ifname", S}, {"macaddr", S}, {"mode", S},
};

const blobmsg_policy veth_attrs[VETH_ATTR_MAX] = {
    {"macaddr", S}, {"peer_name", S}, {"peer_macaddr", S},
};

const blobmsg_policy bond_attrs[BOND_ATTR_MAX] = {
    {"ports", A}, {"policy", S}, {"xmit_hash_policy", S}, {"all_ports_active", B},
    {"min_links", I}, {"ad_actor_system", S}, {"ad_actor_sys_prio", I}, {"ad_select", S},
    {"lacp_rate", S}, {"packets_per_port", I}, {"lp_interval", I}, {"dynamic_lb", B},
    {"resend_igmp", I}, {"num_peer_notif", I}, {"primary", S}, {"primary_reselect", S},
    {"failover_mac", S}, {"monitor_mode", S}, {"monitor_interval", I}, {"arp_target", A},
    {"arp_all_targets", B}, {"arp_validate", S}, {"use_carrier", B}, {"updelay", I},
    {"downdelay", I},
};

const blobmsg_policy iface_attrs[IFACE_ATTR_MAX] = {
    {"device", S}, {"ifname", S}, {"proto", S}, {"auto", B}, {"zone", S}, {"jail", S},
    {"jail_device", S}, {"jail_ifname", S}, {"host_device", S}, {"defaultroute", B},
    {"peerdns", B}, {"dns", A}, {"dns_search", A}, {"dns_metric", I}, {"metric", I},
    {"interface", S}, {"ip6assign", I}, {"ip6hint", S}, {"ip4table", S}, {"ip6table", S},
    {"ip6class", A}, {"delegate", B}, {"ip6ifaceid", S}, {"force_link", B}, {"ip6weight", I},
};

// "ipaddr" is a list whose elements may carry their own prefix length; the single "netmask" serves
// those that do not.
const blobmsg_policy static_attrs[STATIC_ATTR_MAX] = {
    {"ipaddr", A}, {"ip6addr", A}, {"netmask", S}, {"broadcast", S}, {"ptpaddr", S},
    {"gateway", S}, {"ip6gw", S}, {"ip6prefix", A}, {"ip6deprecated", B},
};

// The one table with nested tables, "tunnel" and "data". Hyphens in "link-up" and
// "address-external" belong to the names.
const blobmsg_policy notify_attrs[NOTIFY_MAX] = {
    {"action", I}, {"error", A}, {"command", A}, {"env", A}, {"signal", I}, {"available", B},
    {"link-up", B}, {"ifname", S}, {"address-external", B}, {"routes", A}, {"routes6", A},
    {"tunnel", T}, {"data", T}, {"keep", B}, {"host", S}, {"dns", A}, {"dns_search", A},
    {"neighbor", A}, {"neighbor6", A},
};

} // namespace tovrad
