// tovrad: the network daemon. Reads the `network` configuration, keeps its
// devices and interfaces, applies their addresses and routes through route
// netlink and publishes "network", "network.device", "network.interface"
// (with one object per interface) and "network.wireless" on the bus.
#include "core.h"
#include "ethtool.h"
#include "netlink.h"
#include "policy.h"

#include <qobi/libqobi.h>
#include <vadudevud/blobmsg.h>
#include <vadudevud/blobmsg_json.h>
#include <vadudevud/ulog.h>
#include <vadudevud/uloop.h>
#include <vek/vek.h>
#include <vek/vek_blob.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace tovrad;

namespace {

// Settings that hold until the option loop in main replaces them. The command line can change
// every path here except rt_tables. The socket stays null unless -s is given and is passed on as
// it is. A debug value above 0 turns on nl_debug, and from 2 up each interface start is logged as
// well.
struct options {
    const char *socket = nullptr;
    std::string config_dir = "/etc/config";
    std::string main_path = "/lib/tovrad";
    std::string hotplug = "/sbin/hotplug-call";
    std::string resolv = "/tmp/resolv.conf.d/resolv.conf.auto";
    std::string rt_tables = "/etc/iproute2/rt_tables";
    int debug = 0;
} g_opt;

// The one bus connection, made in main before any handler runs and used by every call that
// publishes, notifies or invokes.
qobi_context *g_ctx;
// Shared reply buffer of the bus methods. Each handler starts it afresh with blob_buf_init just
// before filling it. Code that may run in the middle of other work, such as iface_event, builds
// its message in a local buffer instead, so that it cannot overwrite a reply.
blob_buf g_b;

// ---- devices ----

struct blob_free {
    // The sections held this way come from blob_memdup, which allocates with malloc, so they need
    // free and not delete.
    void operator()(blob_attr *a) const { free(a); }
};
using blob_ptr = std::unique_ptr<blob_attr, blob_free>;

// Device kinds: what the daemon creates in the kernel for a section's `type`.
enum dev_kind { DK_PLAIN, DK_BRIDGE, DK_VLAN, DK_MACVLAN, DK_VETH, DK_BOND, DK_TUNNEL, DK_EXTERNAL };

// Device handlers by type name: the built-in ones and the external ones
// that a JSON file of "<main dir>/extdev-config" describes, each served by
// the bus object "network.device.<qobi_name>" of another program.
struct device_handler {
    // The key of the table: device_handler_add refuses a second handler with the same type, and
    // external_handler looks a section's type up by it.
    std::string type;
    bool external = false;
    // Full bus name, such as "network.device.foo" for a qobi_name of "foo". object_event compares
    // it with the path of objects that appear and vanish.
    std::string object;
    uint32_t obj_id = 0; // 0 while the object is not on the bus
};
// Filled at startup only. external_handler hands out pointers into this vector, so a handler added
// later could move the elements and leave such a pointer dangling.
std::vector<device_handler> g_dev_handlers;

// The first handler of a type wins. device_handlers_init adds the built-in names before it reads
// the JSON files, so a description that reuses a name like "bridge" is refused here and the
// built-in one stays.
bool device_handler_add(const device_handler &h)
{
    for (const device_handler &o : g_dev_handlers)
        if (o.type == h.type) {
            ULOG_ERR("Device handler '%s' already exists\n", h.type.c_str());
            return false;
        }
    g_dev_handlers.push_back(h);
    ULOG_INFO("Added device handler type: %s\n", h.type.c_str());
    return true;
}

// Finds the handler of a device that another program makes. Built-in entries are skipped even when
// the name matches, so null means either a built-in or an unknown type; kind_of relies on that
// after its own table found nothing.
device_handler *external_handler(const std::string &type)
{
    for (device_handler &h : g_dev_handlers)
        if (h.external && h.type == type)
            return &h;
    return nullptr;
}

// Each list ties a policy table to its length, so that reading a section (vek_to_blob), parsing
// the stored copy (device_parse) and comparing two versions (vek_blob_diff) walk the same
// attributes in the same order. The indexes in the diff bitmaps are indexes into these tables.
const vek_blob_param_list bridge_params = {BRIDGE_ATTR_MAX, bridge_attrs, nullptr, 0, nullptr};
const vek_blob_param_list vlan_params = {VLAN_ATTR_MAX, vlan_attrs, nullptr, 0, nullptr};
const vek_blob_param_list macvlan_params = {MACVLAN_ATTR_MAX, macvlan_attrs, nullptr, 0, nullptr};
const vek_blob_param_list veth_params = {VETH_ATTR_MAX, veth_attrs, nullptr, 0, nullptr};
const vek_blob_param_list bond_params = {BOND_ATTR_MAX, bond_attrs, nullptr, 0, nullptr};
const vek_blob_param_list device_params = {DEV_ATTR_MAX, device_attrs, nullptr, 0, nullptr};

// Null means the kind has no options beyond the common device ones, which holds for plain, tunnel
// and external devices. Callers have to test for it before they parse or compare.
const vek_blob_param_list *kind_params(dev_kind k)
{
    switch (k) {
    case DK_BRIDGE: return &bridge_params;
    case DK_VLAN: return &vlan_params;
    case DK_MACVLAN: return &macvlan_params;
    case DK_VETH: return &veth_params;
    case DK_BOND: return &bond_params;
    default: return nullptr;
    }
}

// What the daemon knows of one device name. The record is separate from the kernel's link: it may
// exist before the link does and stays after the link is gone, with created, present and active
// telling how the two stand.
struct device {
    std::string name;
    std::string type = "Network device"; // the handler's type name
    dev_kind kind = DK_PLAIN;
    blob_ptr config; // the section under device_params and the kind's policy
    // The wanted ports of a bridge, from its section and from add_device. Being listed does not
    // mean being attached: a port that could not be claimed stays in the list, and its own master
    // field tells whether it joined.
    std::vector<std::string> ports;
    std::string base; // lower device of VLAN and MAC-VLAN devices
    int vid = 0;
    // Set after the bridge has claimed this device and cleared just before that claim is given
    // back. A name here therefore means that the bridge holds one claim, which is what
    // bridge_remove_port tests.
    std::string master; // the bridge this device is a port of
    int users = 0;
    // Number of claims held by interfaces, by bridges on their ports and by VLAN or MAC-VLAN
    // devices on their lower device. The first claim creates and configures the device, the last
    // release takes it down.
    int active = 0;
    bool created = false;  // made by us in the kernel
    // Follows the link monitor. device_create also sets it at once, so the monitor's later record
    // of our own new link shows no change and raises no event.
    bool present = false;  // the kernel has it
    bool carrier = false;
    bool deferred = false; // set_state: held down
    bool auth_status = false;
    // Further names under which device_get finds this device. set_alias takes a name away from
    // every device before it gives it to one, so a name leads to a single device.
    std::vector<std::string> aliases;
};
// Entries are added by device_get and not erased, so a device pointer kept by an interface or
// found through a name stays valid while the daemon runs.
std::map<std::string, std::unique_ptr<device>> g_devices;

// Parses the stored section with the device policy (tb) and the kind's own
// (kt, which must hold at least the largest kind policy).
void device_parse(const device *d, blob_attr **tb, blob_attr **kt)
{
    // Cleared first, so that a device without a section reads as one where no option is set and
    // callers need no special case.
    std::fill(tb, tb + DEV_ATTR_MAX, nullptr);
    // The whole of BOND_ATTR_MAX is cleared whatever the kind is, so a caller's array must have
    // that size even for a bridge or a VLAN.
    if (kt)
        std::fill(kt, kt + BOND_ATTR_MAX, nullptr);
    if (!d->config)
        return;
    // The parsed entries point into the stored section. They are valid until device_take_config
    // replaces it, so they must not be kept across a configuration change.
    blob_attr *c = d->config.get();
    blobmsg_parse(device_attrs, DEV_ATTR_MAX, tb, blob_data(c), unsigned(blob_len(c)));
    if (const vek_blob_param_list *kp = kind_params(d->kind); kp && kt)
        blobmsg_parse(kp->params, kp->n_params, kt, blob_data(c), unsigned(blob_len(c)));
}

extern std::map<std::string, uint32_t> g_link_flags;

// Tells an option that is missing from one set to false: the default counts only when the
// attribute is absent.
bool tb_bool(blob_attr *a, bool def) { return a ? blobmsg_get_bool(a) : def; }

// Looks a device up and, when asked, makes its record. Null comes back for an unknown name without
// create and for a name that device_name_ok refuses, so even callers that pass true have to check.
device *device_get(const std::string &name, bool create)
{
    // Real names are tried before aliases, so an alias cannot hide a device that has a record
    // under that name.
    auto it = g_devices.find(name);
    if (it != g_devices.end())
        return it->second.get();
    for (auto &e : g_devices)
        for (const std::string &a : e.second->aliases)
            if (a == name)
                return e.second.get();
    if (!create || !device_name_ok(name))
        return nullptr;
    auto d = std::make_unique<device>();
    d->name = name;
    std::string base;
    int vid;
    // Index 0 stands for a name the kernel does not know. The record therefore starts with the
    // true presence, without waiting for a monitor record.
    d->present = nl_link_index(name) != 0;
    // The flags come from the last monitor record for this name. When there is none the lookup
    // yields 0 and the carrier starts as false; the monitor corrects it later.
    d->carrier = d->present && (g_link_flags[name] & LINK_FLAG_LOWER_UP);
    // A name that reads as a VLAN is taken for one only while the kernel has no such link. A link
    // that already exists stays a plain device, so the daemon neither creates nor deletes it.
    if (!d->present && parse_vlan_name(name, &base, &vid)) {
        ULOG_INFO("%s(%d): Create vlan device '%s'\n", __func__, __LINE__, name.c_str());
        d->type = "VLAN";
        d->kind = DK_VLAN;
        d->base = base;
        d->vid = vid;
    } else {
        ULOG_INFO("%s(%d): Create simple device '%s'\n", __func__, __LINE__, name.c_str());
    }
    // Taken before the move, because the unique pointer is empty afterwards. The object itself
    // does not move, so the address stays good.
    device *p = d.get();
    g_devices[name] = std::move(d);
    return p;
}

int device_claim(device *d);
void device_release(device *d);

// Per-device system controls: "<proc>/sys/net/<family>/<dev>/<name>".
bool write_sysctl(const char *table, const std::string &dev, const char *name, long value)
{
    // With table "ipv6/conf", device "eth0" and name "mtu" this gives
    // "/proc/sys/net/ipv6/conf/eth0/mtu". The table carries the family and the directory in one
    // string.
    char path[256];
    snprintf(path, sizeof path, "%s/sys/net/%s/%s/%s", "/proc", table, dev.c_str(), name);
    FILE *f = fopen(path, "w");
    if (!f)
        return false;
    bool ok = fprintf(f, "%ld", value) > 0;
    // The value sits in the stdio buffer until the close, so a kernel that refuses it is noticed
    // here and not at fprintf. The close comes first in the condition so that it runs even when
    // the print failed.
    return fclose(f) == 0 && ok;
}

// Reads one decimal number from the start of a file, so "1500" and a newline give 1500. A missing
// file or text that is no number returns false and leaves *v as it was; device_status then leaves
// the key out.
bool read_long(const std::string &path, long *v)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return false;
    bool ok = fscanf(f, "%ld", v) == 1;
    fclose(f);
    return ok;
}

// The reading side of write_sysctl, built on the same path layout.
bool read_sysctl(const char *table, const std::string &dev, const char *name, long *v)
{
    char path[256];
    snprintf(path, sizeof path, "%s/sys/net/%s/%s/%s", "/proc", table, dev.c_str(), name);
    return read_long(path, v);
}

// Bridge-port settings: "<sys>/class/net/<dev>/brport/<name>".
std::string sysfs_path(const std::string &dev, const char *name)
{
    // The name brings its own subdirectory: "brport/learning" on lan1 gives
    // "/sys/class/net/lan1/brport/learning". Bridge options use the same function with names under
    // "bridge/".
    char path[256];
    snprintf(path, sizeof path, "%s/class/net/%s/%s", "/sys", dev.c_str(), name);
    return path;
}

bool write_sysfs(const std::string &dev, const char *name, long value)
{
    FILE *f = fopen(sysfs_path(dev, name).c_str(), "w");
    if (!f)
        return false;
    // As in write_sysctl, the kernel's answer to the value arrives with the close, so both results
    // count.
    bool ok = fprintf(f, "%ld", value) > 0;
    return fclose(f) == 0 && ok;
}

// Turns the option's word into the kernel's rp_filter number, strict to 1 and loose to 2. Any
// other word is logged and returns false with *v unset, so the caller must not use the number
// then.
bool rpfilter_value(const std::string &dev, const char *text, long *v)
{
    if (!strcmp(text, "strict"))
        *v = 1;
    else if (!strcmp(text, "loose"))
        *v = 2;
    else {
        ULOG_ERR("%s(%d): Failed to resolve rpfilter: %s\n", __func__, __LINE__, text);
        (void)dev;
        return false;
    }
    return true;
}

// The settings the driver keeps (offload, link, flow control, energy
// saving), through its control requests. A driver without one logs why and
// the rest still applies.
void driver_apply(device *d, blob_attr **tb)
{
    const std::string &n = d->name;
    // The control requests answer 0 or a negative errno, hence the sign change for strerror. A
    // failure ends in a log line, and the settings after it are still tried.
    auto check = [&](const char *what, int r) {
        if (r)
            ULOG_WARN("%s(%d): Failed to set %s on device '%s': %s\n", __func__, __LINE__, what, n.c_str(),
                      strerror(-r));
    };
    // Three-way value: -1 for an option that is not in the section, else 0 or 1. The -1 marks what
    // the driver request should leave alone, so it must not be folded into false.
    auto flag = [&](int attr) { return tb[attr] ? int(blobmsg_get_bool(tb[attr])) : -1; };
    if (tb[DEV_ATTR_GRO])
        check("gro", eth_set_gro(n, blobmsg_get_bool(tb[DEV_ATTR_GRO])));
    eth_link l;
    if (tb[DEV_ATTR_SPEED]) {
        // The option is unsigned but is read as signed, so 4294967295 becomes -1 and is refused
        // together with 0 instead of being sent as a huge speed.
        int32_t speed = int32_t(blobmsg_get_u32(tb[DEV_ATTR_SPEED]));
        if (speed > 0)
            l.speed = speed;
        else
            ULOG_ERR("%s(%d): Invalid speed %d for device '%s'\n", __func__, __LINE__, speed, n.c_str());
    }
    l.duplex = flag(DEV_ATTR_DUPLEX);
    l.autoneg = flag(DEV_ATTR_AUTONEG);
    l.asym_pause = flag(DEV_ATTR_ASYM_PAUSE);
    // Without any of the four options no request is made, so a driver that lacks link settings
    // causes no warning on devices that never asked for them.
    if (l.speed >= 0 || l.duplex >= 0 || l.autoneg >= 0 || l.asym_pause >= 0)
        check("link settings", eth_set_link(n, l));
    // `pause` sets both directions; `rxpause` and `txpause` each one.
    eth_pause p;
    // Start both directions from pause, then let the single options override. With pause 1 and
    // txpause 0 the result is rx 1 and tx 0; with rxpause alone tx stays -1, which means not
    // configured.
    p.rx = p.tx = flag(DEV_ATTR_PAUSE);
    if (tb[DEV_ATTR_RXPAUSE])
        p.rx = flag(DEV_ATTR_RXPAUSE);
    if (tb[DEV_ATTR_TXPAUSE])
        p.tx = flag(DEV_ATTR_TXPAUSE);
    if (p.rx >= 0 || p.tx >= 0) {
        // Pause negotiation follows the link's autoneg option and stays -1 when the section does
        // not have it.
        p.autoneg = l.autoneg;
        check("pause", eth_set_pause(n, p));
    }
    if (tb[DEV_ATTR_EEE])
        check("eee", eth_set_eee(n, blobmsg_get_bool(tb[DEV_ATTR_EEE])));
}

// Writes the section's settings to the kernel: link attributes, driver
// settings, system controls and, for a bridge port, its port settings.
void device_apply(device *d)
{
    // Writes what the section names and nothing else: an option that is absent leaves the kernel's
    // present value, also after it was removed from the configuration. Runs at the first claim,
    // once more when the device becomes a bridge port, and on a reload that needs no new device.
    blob_attr *tb[DEV_ATTR_MAX];
    device_parse(d, tb, nullptr);
    link_settings ls;
    if (tb[DEV_ATTR_MTU])
        ls.mtu = int(blobmsg_get_u32(tb[DEV_ATTR_MTU]));
    if (tb[DEV_ATTR_TXQUEUELEN])
        ls.txqueuelen = int(blobmsg_get_u32(tb[DEV_ATTR_TXQUEUELEN]));
    // A MAC-VLAN device is left out because device_create already gives it its address when the
    // link is made, from the kind's own policy.
    if (tb[DEV_ATTR_MACADDR] && d->kind != DK_MACVLAN) {
        // Parsed only to check the text; the request takes the address as a string. A bad address
        // is logged and the other attributes are still set.
        uint8_t mac[6];
        if (parse_mac(blobmsg_get_string(tb[DEV_ATTR_MACADDR]), mac))
            ls.macaddr = blobmsg_get_string(tb[DEV_ATTR_MACADDR]);
        else
            ULOG_ERR("%s(%d): Invalid MAC address '%s' for device '%s'\n", __func__, __LINE__,
                     blobmsg_get_string(tb[DEV_ATTR_MACADDR]), d->name.c_str());
    }
    if (tb[DEV_ATTR_PROMISC])
        ls.promisc = blobmsg_get_bool(tb[DEV_ATTR_PROMISC]);
    if (tb[DEV_ATTR_MULTICAST])
        ls.multicast = blobmsg_get_bool(tb[DEV_ATTR_MULTICAST]);
    nl_set_link(d->name, ls);
    driver_apply(d, tb);

    const std::string &n = d->name;
    // Writes one system control and logs a failure. It returns nothing, so a kernel without one of
    // the files does not stop the settings that follow.
    auto put = [&](const char *table, const char *name, long v) {
        if (!write_sysctl(table, n, name, v))
            ULOG_WARN("%s(%d): Failed to write %s/%s on device '%s'\n", __func__, __LINE__, table,
                      name, n.c_str());
    };
    // The kernel's switch has the opposite sense: ipv6 set to 1 writes 0 to disable_ipv6.
    if (tb[DEV_ATTR_IPV6])
        put("ipv6/conf", "disable_ipv6", !blobmsg_get_bool(tb[DEV_ATTR_IPV6]));
    if (tb[DEV_ATTR_IP6SEGMENTROUTING])
        put("ipv6/conf", "seg6_enabled", blobmsg_get_bool(tb[DEV_ATTR_IP6SEGMENTROUTING]));
    if (tb[DEV_ATTR_MTU6] && !write_sysctl("ipv6/conf", n, "mtu", long(blobmsg_get_u32(tb[DEV_ATTR_MTU6]))))
        ULOG_ERR("Failed to set IPv6 mtu to %d on interface '%s'\n",
                 int(blobmsg_get_u32(tb[DEV_ATTR_MTU6])), n.c_str());
    long v;
    // The order of the conditions matters: v is written only when rpfilter_value returns true, and
    // the block is entered in that case alone.
    if (tb[DEV_ATTR_RPFILTER] && rpfilter_value(n, blobmsg_get_string(tb[DEV_ATTR_RPFILTER]), &v))
        put("ipv4/conf", "rp_filter", v);
    if (tb[DEV_ATTR_ACCEPTLOCAL])
        put("ipv4/conf", "accept_local", blobmsg_get_bool(tb[DEV_ATTR_ACCEPTLOCAL]));
    if (tb[DEV_ATTR_IGMPVERSION]) {
        int iv = int(blobmsg_get_u32(tb[DEV_ATTR_IGMPVERSION]));
        // The kernel control also takes 0, for no forced version, but the option stands for a real
        // IGMP version. So 0 and 4 are both logged and not written.
        if (iv >= 1 && iv <= 3)
            put("ipv4/conf", "force_igmp_version", iv);
        else
            ULOG_ERR("%s(%d): Failed to resolve igmpversion: %d\n", __func__, __LINE__, iv);
    }
    if (tb[DEV_ATTR_MLDVERSION]) {
        int mv = int(blobmsg_get_u32(tb[DEV_ATTR_MLDVERSION]));
        // MLD has the versions 1 and 2, so the upper bound is one lower than for IGMP above.
        if (mv >= 1 && mv <= 2)
            put("ipv6/conf", "force_mld_version", mv);
        else
            ULOG_ERR("%s(%d): Failed to resolve mldversion: %d\n", __func__, __LINE__, mv);
    }
    // One option serves both address families: the same number goes to the IPv4 and the IPv6
    // neighbour tables, and device_status reads them back as two separate keys.
    if (tb[DEV_ATTR_NEIGHREACHABLETIME]) {
        long t = long(blobmsg_get_u32(tb[DEV_ATTR_NEIGHREACHABLETIME]));
        put("ipv4/neigh", "base_reachable_time_ms", t);
        put("ipv6/neigh", "base_reachable_time_ms", t);
    }
    if (tb[DEV_ATTR_NEIGHGCSTALETIME]) {
        long t = long(blobmsg_get_u32(tb[DEV_ATTR_NEIGHGCSTALETIME]));
        put("ipv4/neigh", "gc_stale_time", t);
        put("ipv6/neigh", "gc_stale_time", t);
    }
    if (tb[DEV_ATTR_NEIGHLOCKTIME])
        put("ipv4/neigh", "locktime", long(blobmsg_get_u32(tb[DEV_ATTR_NEIGHLOCKTIME])));
    if (tb[DEV_ATTR_DADTRANSMITS])
        put("ipv6/conf", "dad_transmits", long(blobmsg_get_u32(tb[DEV_ATTR_DADTRANSMITS])));
    if (tb[DEV_ATTR_SENDREDIRECTS])
        put("ipv4/conf", "send_redirects", blobmsg_get_bool(tb[DEV_ATTR_SENDREDIRECTS]));
    if (tb[DEV_ATTR_DROP_V4_UNICAST_IN_L2_MULTICAST])
        put("ipv4/conf", "drop_unicast_in_l2_multicast",
            blobmsg_get_bool(tb[DEV_ATTR_DROP_V4_UNICAST_IN_L2_MULTICAST]));
    if (tb[DEV_ATTR_DROP_V6_UNICAST_IN_L2_MULTICAST])
        put("ipv6/conf", "drop_unicast_in_l2_multicast",
            blobmsg_get_bool(tb[DEV_ATTR_DROP_V6_UNICAST_IN_L2_MULTICAST]));
    if (tb[DEV_ATTR_DROP_GRATUITOUS_ARP])
        put("ipv4/conf", "drop_gratuitous_arp", blobmsg_get_bool(tb[DEV_ATTR_DROP_GRATUITOUS_ARP]));
    if (tb[DEV_ATTR_DROP_UNSOLICITED_NA])
        put("ipv6/conf", "drop_unsolicited_na", blobmsg_get_bool(tb[DEV_ATTR_DROP_UNSOLICITED_NA]));
    if (tb[DEV_ATTR_ARP_ACCEPT])
        put("ipv4/conf", "arp_accept", blobmsg_get_bool(tb[DEV_ATTR_ARP_ACCEPT]));

    // The settings below live under brport, which the kernel provides for a bridge port only.
    // During the port's own claim the master is still empty and this returns; bridge_add_port sets
    // the master and calls again, and that second call gets past here.
    if (d->master.empty())
        return;
    // Same as put above but for the port's sysfs files: a failed write is logged and the rest goes
    // on.
    auto port = [&](const char *name, long pv) {
        if (!write_sysfs(n, name, pv))
            ULOG_WARN("%s(%d): Failed to write %s on device '%s'\n", __func__, __LINE__, name, n.c_str());
    };
    if (tb[DEV_ATTR_MULTICAST_TO_UNICAST])
        port("brport/multicast_to_unicast", blobmsg_get_bool(tb[DEV_ATTR_MULTICAST_TO_UNICAST]));
    if (tb[DEV_ATTR_MULTICAST_ROUTER]) {
        int mr = int(blobmsg_get_u32(tb[DEV_ATTR_MULTICAST_ROUTER]));
        // Checked here so that a value like 3 gives a message with the valid choices and is not
        // written.
        if (mr >= 0 && mr <= 2)
            port("brport/multicast_router", mr);
        else
            ULOG_ERR("%s(%d): Invalid value: %d - (Use 0: never, 1: learn, 2: always)\n", __func__,
                     __LINE__, mr);
    }
    if (tb[DEV_ATTR_MULTICAST_FAST_LEAVE])
        port("brport/multicast_fast_leave", blobmsg_get_bool(tb[DEV_ATTR_MULTICAST_FAST_LEAVE]));
    if (tb[DEV_ATTR_LEARNING])
        port("brport/learning", blobmsg_get_bool(tb[DEV_ATTR_LEARNING]));
    if (tb[DEV_ATTR_UNICAST_FLOOD])
        port("brport/unicast_flood", blobmsg_get_bool(tb[DEV_ATTR_UNICAST_FLOOD]));
    if (tb[DEV_ATTR_ISOLATE])
        port("brport/isolated", blobmsg_get_bool(tb[DEV_ATTR_ISOLATE]));
    // Multicast turned into unicast reaches the other stations behind the
    // port it came in on only with hairpin mode; an isolated port sends
    // nothing back the way it came.
    if (tb[DEV_ATTR_MULTICAST_TO_UNICAST] || tb[DEV_ATTR_ISOLATE])
        port("brport/hairpin_mode", tb_bool(tb[DEV_ATTR_MULTICAST_TO_UNICAST], false) &&
                                        !tb_bool(tb[DEV_ATTR_ISOLATE], false));
    // Proxy ARP for wireless stations and BPDU filtering have no settings
    // of their own (no port here is a wireless one): a port starts with
    // them off. A kernel without the flag has nothing to switch off.
    for (const char *name : {"brport/proxyarp_wifi", "brport/bpdu_filter"})
        if (access(sysfs_path(n, name).c_str(), F_OK) == 0 && !write_sysfs(n, name, 0))
            ULOG_WARN("%s(%d): Failed to write %s on device '%s'\n", __func__, __LINE__, name, n.c_str());
}

// The bridge's own settings, in the units of its sysfs files (times in
// hundredths of a second).
void bridge_apply(device *d)
{
    // Bridge options come out of the kind's table kt. The common device options are applied
    // separately by device_apply.
    blob_attr *tb[DEV_ATTR_MAX], *kt[BOND_ATTR_MAX];
    device_parse(d, tb, kt);
    static const struct {
        int attr;
        const char *file;
        // Factor and type in one: 0 marks an on/off option, 1 a number written as it is, 100 a
        // time in seconds. A forward delay of 15 is written as 1500.
        long scale;
    } map[] = {
        {BRIDGE_ATTR_STP, "bridge/stp_state", 0},
        {BRIDGE_ATTR_FORWARD_DELAY, "bridge/forward_delay", 100},
        {BRIDGE_ATTR_PRIORITY, "bridge/priority", 1},
        {BRIDGE_ATTR_AGEING_TIME, "bridge/ageing_time", 100},
        {BRIDGE_ATTR_HELLO_TIME, "bridge/hello_time", 100},
        {BRIDGE_ATTR_MAX_AGE, "bridge/max_age", 100},
        {BRIDGE_ATTR_IGMP_SNOOP, "bridge/multicast_snooping", 0},
        {BRIDGE_ATTR_MULTICAST_QUERIER, "bridge/multicast_querier", 0},
        {BRIDGE_ATTR_HASH_MAX, "bridge/hash_max", 1},
        {BRIDGE_ATTR_VLAN_FILTERING, "bridge/vlan_filtering", 0},
    };
    for (const auto &m : map) {
        blob_attr *a = kt[m.attr];
        if (!a)
            continue;
        // The scale also decides how the attribute is read, because a boolean and a 32-bit number
        // are stored with different types. An entry in the table above with the wrong scale would
        // read the wrong one.
        long v = m.scale ? long(blobmsg_get_u32(a)) * m.scale : long(blobmsg_get_bool(a));
        if (!write_sysfs(d->name, m.file, v))
            ULOG_WARN("%s(%d): Failed to write %s on device '%s'\n", __func__, __LINE__, m.file,
                      d->name.c_str());
    }
}

// Brings one port into a bridge. The claim comes first, since it creates the port's device if
// needed and brings it up. A port that cannot be claimed is left out, with device_claim's message,
// and the bridge goes on without it.
void bridge_add_port(device *br, const std::string &p)
{
    device *pd = device_get(p, true);
    if (!pd || device_claim(pd))
        return;
    // The master is recorded before device_apply runs, because that function writes the port
    // settings only for a device with a master, and the kernel offers them once nl_set_master has
    // attached it.
    pd->master = br->name;
    nl_set_master(p, br->name);
    device_apply(pd);
}

// Undoes bridge_add_port. A listed port that never joined has no master and returns early, so the
// bridge gives back only a claim that it took.
void bridge_remove_port(const std::string &p)
{
    device *pd = device_get(p, false);
    if (!pd || pd->master.empty())
        return;
    // Detach first, release last: the release may delete the port's kernel device when the bridge
    // held the last claim.
    nl_set_master(p, "");
    pd->master.clear();
    device_release(pd);
}

// The link kind the kernel is asked for. Kinds without a name return "", but device_create leaves
// its switch for those before any link request is made.
const char *kind_name(dev_kind k)
{
    switch (k) {
    case DK_BRIDGE: return "bridge";
    case DK_VLAN: return "vlan";
    case DK_MACVLAN: return "macvlan";
    case DK_VETH: return "veth";
    default: return "";
    }
}

// Maps the word to the kernel's mode bit. A missing mode counts as vepa. No mode has the value 0,
// so device_create can take 0 as an unknown word and refuse the device with -EINVAL.
uint32_t macvlan_mode(const char *mode)
{
    if (!mode || !strcmp(mode, "vepa"))
        return 2;
    if (!strcmp(mode, "private"))
        return 1;
    if (!strcmp(mode, "bridge"))
        return 4;
    if (!strcmp(mode, "passthru"))
        return 8;
    return 0;
}

// Creates the kernel device of a created kind. A lower device is claimed
// for as long as the device exists.
int device_create(device *d)
{
    // The switch collects what the kernel request needs, then the common part below claims the
    // lower device and makes the link. Returns 0 or a negative errno, which device_claim hands on
    // to its caller.
    blob_attr *tb[DEV_ATTR_MAX], *kt[BOND_ATTR_MAX];
    device_parse(d, tb, kt);
    link_spec spec;
    spec.kind = kind_name(d->kind);
    switch (d->kind) {
    case DK_BRIDGE:
        break;
    case DK_VLAN:
        spec.link = d->base;
        spec.vid = d->vid;
        // Only a section of type 8021ad sets this. A VLAN device made from its name alone has the
        // type "VLAN" and gets false.
        spec.ad = d->type == "8021ad";
        break;
    case DK_MACVLAN:
        spec.link = d->base;
        spec.macvlan_mode = macvlan_mode(kt[MACVLAN_ATTR_MODE] ? blobmsg_get_string(kt[MACVLAN_ATTR_MODE]) : nullptr);
        if (!spec.macvlan_mode)
            return -EINVAL;
        if (kt[MACVLAN_ATTR_MACADDR])
            spec.macaddr = blobmsg_get_string(kt[MACVLAN_ATTR_MACADDR]);
        break;
    case DK_VETH:
        if (kt[VETH_ATTR_MACADDR])
            spec.macaddr = blobmsg_get_string(kt[VETH_ATTR_MACADDR]);
        if (kt[VETH_ATTR_PEER_NAME])
            spec.peer_name = blobmsg_get_string(kt[VETH_ATTR_PEER_NAME]);
        if (kt[VETH_ATTR_PEER_MACADDR])
            spec.peer_macaddr = blobmsg_get_string(kt[VETH_ATTR_PEER_MACADDR]);
        // A veth pair needs a name for its other end, so a missing or refused peer name stops here
        // before the kernel is asked.
        if (!device_name_ok(spec.peer_name))
            return -EINVAL;
        break;
    case DK_EXTERNAL: {
        // The handler's program makes the device; it shows up as present.
        device_handler *h = external_handler(d->type);
        // The handler is known from its JSON file, but its program is not on the bus yet. The
        // claim fails now, and object_event starts the waiting interfaces when the object appears.
        if (!h || !h->obj_id)
            return -ENODEV;
        blob_buf b = {};
        blobmsg_buf_init(&b);
        blobmsg_add_string(&b, "name", d->name.c_str());
        if (d->config)
            blobmsg_add_field(&b, BLOBMSG_TYPE_TABLE, "config", blob_data(d->config.get()),
                              unsigned(blob_len(d->config.get())));
        // A blocking call: the daemon waits up to two seconds for the program's answer and serves
        // nothing else meanwhile.
        int r = qobi_invoke(g_ctx, h->obj_id, "create", b.head, nullptr, nullptr, 2000);
        blob_buf_free(&b);
        if (r)
            return -EIO;
        // A successful answer is not enough, the link must be there as well. Without it the claim
        // fails with -EAGAIN. With it, created records that device_release has to send "free"
        // later.
        d->created = nl_link_index(d->name) != 0;
        return d->created ? 0 : -EAGAIN;
    }
    default:
        // Bonds and tunnels: their policies are read, the kernel has no such
        // devices to create yet.
        return -EOPNOTSUPP;
    }
    device *lower = nullptr;
    if (!spec.link.empty()) {
        // The lower device is claimed before the link is made on top of it, and that claim stays
        // for as long as this device exists. device_release gives it back by the base name when it
        // deletes the link.
        lower = device_get(spec.link, true);
        if (!lower || device_claim(lower))
            return -ENODEV;
    }
    int ret = nl_create_link(d->name, spec);
    if (ret) {
        // No device was made, so nothing would give the lower device's claim back later; do it
        // here.
        if (lower)
            device_release(lower);
        return ret;
    }
    d->created = true;
    // Set now and not left to the monitor, whose record for this link then finds presence
    // unchanged and does not start the interfaces a second time.
    d->present = true;
    return 0;
}

int device_claim(device *d)
{
    const char *type = d->type.c_str();
    // Already in use: the device is configured and up, so another user only adds to the count.
    // Section settings are not written again.
    if (d->active) {
        d->active++;
        ULOG_INFO("%s(%d): Claim %s %s, new active count: %d\n", __func__, __LINE__, type,
                  d->name.c_str(), d->active);
        return 0;
    }
    blob_attr *tb[DEV_ATTR_MAX];
    device_parse(d, tb, nullptr);
    int ret = 0;
    // An option enabled set to false refuses every first claim with -ENETDOWN; a section without
    // the option counts as enabled.
    if (!tb_bool(tb[DEV_ATTR_ENABLED], true))
        ret = -ENETDOWN;
    else if (d->kind != DK_PLAIN && !nl_link_index(d->name))
        ret = device_create(d);
    // Holds for all kinds: a plain device must exist already, and a created one must have become
    // visible under its name.
    if (!ret && !nl_link_index(d->name))
        ret = -ENODEV;
    // The bridge gets its options and ports before its link goes up. A port that fails does not
    // make the bridge fail, because bridge_add_port returns nothing.
    if (!ret && d->kind == DK_BRIDGE) {
        bridge_apply(d);
        for (const std::string &p : d->ports)
            bridge_add_port(d, p);
    }
    if (!ret) {
        device_apply(d);
        // A device held down by set_state is claimed and configured all the same. Its link comes
        // up when set_state ends the deferral, which works because the claim is counted.
        if (!d->deferred)
            ret = nl_set_link_up(d->name, true);
    }
    // The count stays at 0 after a failure, so a caller whose claim failed must not call
    // device_release.
    if (ret) {
        ULOG_ERR("%s(%d): claim %s %s failed: %d\n", __func__, __LINE__, type, d->name.c_str(), ret);
        return ret;
    }
    d->active++;
    ULOG_INFO("%s(%d): Claim %s %s, new active count: %d\n", __func__, __LINE__, type,
              d->name.c_str(), d->active);
    return 0;
}

// Gives back one claim. With claims left only the count changes; the last one takes the link down,
// detaches the ports and removes what the daemon had made, in that order.
void device_release(device *d)
{
    // A release without a claim is ignored, so the count cannot go below 0.
    if (d->active <= 0)
        return;
    d->active--;
    ULOG_INFO("%s(%d): Release %s %s, new active count: %d\n", __func__, __LINE__, d->type.c_str(),
              d->name.c_str(), d->active);
    if (d->active)
        return;
    nl_set_link_up(d->name, false);
    if (d->kind == DK_BRIDGE)
        for (const std::string &p : d->ports)
            bridge_remove_port(p);
    // An external device was made by its program, so that program is told to remove it. If its
    // object is not on the bus the message is left out, and the record still forgets the device.
    if (d->created && d->kind == DK_EXTERNAL) {
        device_handler *h = external_handler(d->type);
        if (h && h->obj_id) {
            blob_buf b = {};
            blobmsg_buf_init(&b);
            blobmsg_add_string(&b, "name", d->name.c_str());
            qobi_invoke(g_ctx, h->obj_id, "free", b.head, nullptr, nullptr, 2000);
            blob_buf_free(&b);
        }
        d->created = false;
    } else if (d->created) {
        // Only links the daemon made are deleted; a VLAN that was there before stays. The lower
        // device is released after the delete, to match the claim in device_create. It is found by
        // d->base, so the base must not change while the device exists.
        nl_delete_link(d->name);
        d->created = false;
        if (!d->base.empty())
            if (device *b = device_get(d->base, false))
                device_release(b);
    }
}

void iface_device_event(device *d, bool presence_changed, bool carrier_changed);

// A link record from the monitor (dump answer or notification).
std::map<int, std::string> g_link_names;
// Last known flags by link name, also for links without a device record, so that device_get can
// give a new record the right carrier.
std::map<std::string, uint32_t> g_link_flags;

// Turns one link record into a state change of the device with that name. The monitor's records
// all come through here, in the startup loop in main and later from monitor_cb.
void link_event(int index, const std::string &name, uint32_t flags, bool exists)
{
    auto old = g_link_names.find(index);
    if (old != g_link_names.end() && old->second != name) {
        // Renamed: the old name is gone.
        std::string gone = old->second;
        g_link_names.erase(old);
        link_event(index, gone, 0, false);
    }
    // Records queue up behind the daemon's own changes: one that the kernel
    // has since overtaken (a device deleted and made again) is skipped.
    if (exists != (nl_link_index(name) != 0))
        return;
    if (exists) {
        g_link_names[index] = name;
        g_link_flags[name] = flags;
    } else {
        g_link_names.erase(index);
        g_link_flags.erase(name);
    }
    device *d = device_get(name, false);
    // device_get also finds devices by alias. A link that merely bears an alias as its name says
    // nothing about the aliased device, so the real name has to match.
    if (!d || d->name != name)
        return;
    // A link that is gone counts as one without carrier, whatever flags the record carries.
    bool carrier = exists && (flags & LINK_FLAG_LOWER_UP);
    // Compared with the stored state, so a repeated record, or one where only other flags changed,
    // raises no event.
    bool pchange = d->present != exists, cchange = d->carrier != carrier;
    d->present = exists;
    d->carrier = carrier;
    if (pchange)
        ULOG_INFO("%s(%d): %s '%s' %s present\n", __func__, __LINE__, d->type.c_str(),
                  d->name.c_str(), exists ? "is now" : "is no longer");
    if (cchange)
        ULOG_INFO("%s '%s' link is %s\n", d->type.c_str(), d->name.c_str(), carrier ? "up" : "down");
    if (!exists && pchange && d->created)
        d->created = false; // deleted from outside, or by our own last release
    // Called after present and carrier are stored, because the interfaces read both from the
    // device and may claim it again right away.
    if (pchange || cchange)
        iface_device_event(d, pchange, cchange);
}

uloop_fd g_monitor;

// The loop's entry for netlink notifications; link_event does the work for each record read.
void monitor_cb(uloop_fd *u, unsigned int)
{
    nl_monitor_read(u->fd, link_event);
}

// ---- protocol scripts ----

struct script_handler {
    // The protocol name as interface sections use it. It comes from the script's dump and can
    // differ from the file name kept in the next field.
    std::string name;
    std::string script; // file name in the proto directory
    // A deque on purpose: config below points at the characters of these strings, and adding to
    // the end of a deque does not move the elements already there. In a vector, short strings
    // would move with it and the pointers would break.
    std::deque<std::string> option_names;
    std::vector<blobmsg_policy> config;
    bool no_device = false, renew = false;
    int checkup = 0; // seconds, from the dump's "checkup-interval"
    bool teardown_on_link_down = false;
    bool available = false; // a protocol without a device starts out available
};
// Filled once by scan_proto_scripts before the configuration is loaded. "static" and "none" are
// not in here, so finding a name in this map means that a script runs the protocol.
std::map<std::string, script_handler> g_handlers;

std::string proto_dir() { return g_opt.main_path + "/proto"; }

// Runs argv in the proto directory with stdout to `out_fd` (or /dev/null),
// in the network namespace of `netns` when that is a descriptor: the
// protocol of an interface whose device is in its jail runs there.
pid_t spawn_script(const std::vector<std::string> &args, const std::vector<std::string> &env,
                   int out_fd, int netns = -1)
{
    // The parent gets the child's pid, or -1 when the fork failed, and must arrange for the child
    // to be reaped. Everything below runs in the child and ends in exec or _exit.
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    // Entered before the exec, so that the script and everything it starts see the jail's devices.
    if (netns >= 0 && setns(netns, CLONE_NEWNET)) {
        fprintf(stderr, "Failed to enter the jail's network namespace: %s\n", strerror(errno));
        _exit(126);
    }
    // The scripts are named "./file" by the callers, which resolves against this directory.
    if (chdir(proto_dir().c_str())) {
        fprintf(stderr, "chdir(main path)\n");
        _exit(126);
    }
    int null = open("/dev/null", O_RDWR);
    // Input comes from /dev/null and output goes to the given descriptor or also to /dev/null.
    // Standard error stays the daemon's own, so script errors appear where the daemon's do.
    dup2(null, 0);
    dup2(out_fd >= 0 ? out_fd : null, 1);
    // Only pointers are collected. The strings belong to args and live until the exec replaces the
    // process.
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : env)
        putenv(const_cast<char *>(e.c_str()));
    // A name without a slash is searched in PATH, so a protocol task may be given as a bare
    // command.
    execvp(argv[0], argv.data());
    // Reached when the exec failed. _exit skips the exit handlers and stdio buffers that the child
    // inherited from the daemon.
    _exit(127);
}

// Reads the dump output of one script; a script that does not finish in
// time is killed and what it printed is used no further.
std::string dump_script(const std::string &file)
{
    int fds[2];
    // Close-on-exec keeps the pipe out of the script except as its standard output: the copy made
    // by dup2 does not have that flag.
    if (pipe2(fds, O_CLOEXEC))
        return "";
    pid_t pid = spawn_script({"/bin/sh", "./" + file, "", "dump"}, {}, fds[1]);
    // The parent must drop its writing end, else the read below would not see the end of the
    // output when the script finishes.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return "";
    }
    std::string out;
    bool timed_out = false;
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        // One budget of 3000 ms for the whole dump, worked out again on each turn, so a script
        // that prints slowly cannot stretch it. Start at 10.9 s and now at 12.1 s gives 3000 -
        // 2000 + 800 = 1800 ms left.
        long left = 3000 - (now.tv_sec - start.tv_sec) * 1000 - (now.tv_nsec - start.tv_nsec) / 1000000;
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd p = {fds[0], POLLIN, 0};
        // A timeout and an interrupted poll are treated alike: back to the top, where the clock
        // decides whether time is left.
        if (poll(&p, 1, int(left)) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0)
            break;
        // About 1 MiB is kept. Output beyond that is still read and dropped, so that the script
        // does not block on a full pipe.
        if (out.size() < (1u << 20))
            out.append(buf, size_t(n));
    }
    close(fds[0]);
    if (timed_out) {
        kill(pid, SIGKILL);
        ULOG_ERR("Protocol script %s did not finish its dump in time, skipped\n", file.c_str());
        out.clear();
    }
    // Waits for the child in place, as the event loop is not running yet when the scripts are
    // scanned.
    waitpid(pid, nullptr, 0);
    return out;
}

// Registers the protocol that one line of a script's dump describes. What is needed gets copied,
// since the caller frees the document afterwards.
void add_script_handler(const std::string &file, blob_attr *doc)
{
    enum { H_NAME, H_CONFIG, H_NODEV, H_RENEW, H_CHECKUP, H_TEARDOWN, H_AVAILABLE, H_MAX };
    static const blobmsg_policy hp[H_MAX] = {{"name", BLOBMSG_TYPE_STRING}, {"config", BLOBMSG_TYPE_ARRAY},
                                             {"no-device", BLOBMSG_TYPE_BOOL}, {"renew-handler", BLOBMSG_TYPE_BOOL},
                                             {"checkup-interval", BLOBMSG_TYPE_INT32},
                                             {"teardown-on-l3-link-down", BLOBMSG_TYPE_BOOL},
                                             {"available", BLOBMSG_TYPE_BOOL}};
    blob_attr *tb[H_MAX];
    blobmsg_parse(hp, H_MAX, tb, blob_data(doc), unsigned(blob_len(doc)));
    if (!tb[H_NAME] || !dynamic_name_ok(blobmsg_get_string(tb[H_NAME])))
        return;
    std::string name = blobmsg_get_string(tb[H_NAME]);
    // The built-in protocols cannot be replaced, and among scripts the first to declare a name
    // keeps it. glob returns the files sorted, so that is the one first in name order.
    if (name == "static" || name == "none" || g_handlers.count(name))
        return;
    script_handler &h = g_handlers[name];
    h.name = name;
    h.script = file;
    h.no_device = tb[H_NODEV] && blobmsg_get_bool(tb[H_NODEV]);
    h.available = tb[H_AVAILABLE] && blobmsg_get_bool(tb[H_AVAILABLE]);
    h.renew = tb[H_RENEW] && blobmsg_get_bool(tb[H_RENEW]);
    h.teardown_on_link_down = tb[H_TEARDOWN] && blobmsg_get_bool(tb[H_TEARDOWN]);
    // Limited to a day, which keeps the later conversion to milliseconds within an int: 86400 *
    // 1000 is 86400000. A value too big for a signed int turns negative and ends as 0, which means
    // no check-up.
    h.checkup = tb[H_CHECKUP] ? std::clamp(int(blobmsg_get_u32(tb[H_CHECKUP])), 0, 86400) : 0;
    if (tb[H_CONFIG]) {
        blob_attr *cur;
        size_t rem;
        blobmsg_for_each_attr(cur, tb[H_CONFIG], rem) {
            if (blobmsg_type(cur) != BLOBMSG_TYPE_ARRAY)
                continue;
            // Each entry of config is an array of an option name and a number for its type. An
            // entry that lacks either is passed over and the others are still read.
            blob_attr *pair[2] = {};
            static const blobmsg_policy pp[2] = {{nullptr, BLOBMSG_TYPE_STRING}, {nullptr, BLOBMSG_TYPE_INT32}};
            blobmsg_parse_array(pp, 2, pair, blobmsg_data(cur), unsigned(blobmsg_data_len(cur)));
            if (!pair[0] || !pair[1])
                continue;
            std::string opt = blobmsg_get_string(pair[0]);
            // Only the part before a colon is the option's name, so "server:host" gives "server".
            // Without a colon find returns npos and the whole string is kept.
            opt = opt.substr(0, opt.find(':'));
            int type = int(blobmsg_get_u32(pair[1]));
            // The number is used directly as a blobmsg type, so only the four types that sections
            // are converted to get through; this includes lists but not tables.
            if (opt.empty() || (type != BLOBMSG_TYPE_ARRAY && type != BLOBMSG_TYPE_STRING &&
                                type != BLOBMSG_TYPE_INT32 && type != BLOBMSG_TYPE_BOOL))
                continue;
            // The string has to be stored first, because the policy entry keeps a pointer to the
            // stored copy and not to the local one.
            h.option_names.push_back(opt);
            h.config.push_back({h.option_names.back().c_str(), static_cast<enum blobmsg_type>(type)});
        }
    }
    ULOG_INFO("%s(%d): Add handler for script %s: %s\n", __func__, __LINE__, file.c_str(), name.c_str());
}

// Asks each script in turn for its protocols, each with its own time limit, so slow scripts delay
// the start one after another. A missing directory or one without scripts leaves just the built-in
// protocols.
void scan_proto_scripts()
{
    glob_t g;
    std::string pat = proto_dir() + "/*.sh";
    if (glob(pat.c_str(), 0, nullptr, &g))
        return;
    for (size_t k = 0; k < g.gl_pathc; k++) {
        std::string path = g.gl_pathv[k];
        std::string file = path.substr(path.rfind('/') + 1);
        std::istringstream in(dump_script(file));
        std::string line;
        while (std::getline(in, line)) {
            // A script may print one JSON object per line for several protocols. Lines that do not
            // begin with a brace are taken as other output.
            if (line.empty() || line[0] != '{')
                continue;
            blob_buf b = {};
            blob_buf_init(&b, 0);
            if (blobmsg_add_json_from_string(&b, line.c_str()))
                add_script_handler(file, b.head);
            blob_buf_free(&b);
        }
    }
    globfree(&g);
}

// ---- interfaces ----

struct interface {
    std::string name;
    std::string config; // the section's options as text, for reload comparison
    std::string proto = "none";
    // Kernel name of the main device in the daemon's own namespace. For an interface on a parent
    // it is empty until the parent is up and iface_set_up copies the parent's device name.
    std::string device_name;
    // Set while this interface holds a claim on the device and null otherwise, also while the
    // device is in a jail.
    device *dev = nullptr;
    bool claimed = false;
    iface_state state = IFS_DOWN;
    // Starts as the auto option and is then changed by the bus: down clears it and up sets it.
    // With it cleared, events, reloads of an identical section and timers leave the interface
    // down.
    bool autostart = true;
    bool available = true;
    bool available_set = false; // by the protocol (action 5)
    bool dynamic = false;
    bool peerdns = true;
    bool config_ok = true; // the section parsed; runtime errors do not block a later start
    // Default metric, taken for routes of the protocol that bring none and handed to
    // static_settings for the static ones.
    int metric = 0;
    // Routing table for IPv4 routes, 0 when no ip4table was given or its name could not be
    // resolved. table6 is the same for IPv6.
    uint32_t table = 0;
    std::string ip4table, ip6table;
    uint32_t table6 = 0;
    int dns_metric = 0;
    bool delegate = true;
    bool has_ip6weight = false;
    int ip6weight = 0;
    std::string jail, jail_device, jail_ifname;
    // While the jail runs with a network namespace of its own: that
    // namespace and the main device's name in it.
    int netns = -1;
    std::string netns_device;
    std::string parent; // "@<parent>": the layer-3 device of that interface
    ip_settings cfg;   // from the configuration
    ip_settings proto_set; // from the protocol
    // Copy of cfg made when the interface went up. It does not hold the protocol's part, which is
    // why taking down and status both add proto_set and host_routes to it.
    ip_settings applied;
    // Codes shown by status. They are cleared at each start and each configuration, so they tell
    // about the latest attempt.
    std::vector<std::string> errors;
    std::string script_config; // the section as JSON under the handler's options
    // One complete attribute with its header and padding, not just the fields, because status and
    // set_data cast the bytes back to an attribute and walk it.
    std::vector<uint8_t> data; // the protocol's `data` table as received
    std::vector<route_entry> host_routes; // add_host_route and action 6, withdrawn at down
    bool hold_claim = false;   // a down that keeps the main device claimed
    // Bits of UPDATED_*, used in the hotplug environment of an update event and shown by status
    // until the next update replaces them.
    unsigned updated = 0;      // kinds changed by the protocol's last update
    int checkup = 0;           // seconds until the protocol must be up, 0: none
    // The loop and the callbacks know this timer, like the other timer and the process watchers
    // below, by its address. The record must therefore stay in place, and iface_free has to unhook
    // them before it is destroyed.
    uloop_timeout checkup_timer = {};
    pid_t task = 0;            // the protocol's task (action 1)
    // The last teardown run, until it ends: a setup waits for it, so that
    // what the teardown asks (stop the task) never reaches the next setup.
    uloop_process teardown_proc = {};
    uloop_timeout teardown_timer = {};
    // A start that was asked for while the last teardown script still ran. teardown_finished
    // carries it out; any further down cancels it.
    bool start_after_teardown = false;
    // Says that the end of the task is expected, so task_exited leaves the interface alone. Set by
    // every scripted down and by notify action 4, cleared at the next scripted setup.
    bool restart_blocked = false;
    uloop_process task_proc = {};
    // Taken from the monotonic clock, so the uptime in status does not jump when the system time
    // is set.
    struct timespec up_since = {};
    qobi_object_type obj_type = {};
    // This object and its type hold plain pointers to obj_name and to each other, one more reason
    // why interfaces live behind unique pointers and are not copied.
    qobi_object obj = {};
    std::string obj_name;
};
// Ordered by name, which the resolver files use as the second sort key.
std::map<std::string, std::unique_ptr<interface>> g_ifaces;

// Hotplug calls run one at a time in order.
struct hotplug_job {
    std::string iface, action;
    unsigned updated = 0; // for "ifupdate": the kinds that changed
};
// The job at the front is the one that runs. It is taken off when its process ends, not when it
// starts, so that hotplug_done can still name it.
std::deque<hotplug_job> g_hotplug;
uloop_process g_hotplug_proc;
bool g_hotplug_running;

void hotplug_next();

// Runs when the hotplug process ended, whatever its status was: a failed handler does not hold the
// queue up.
void hotplug_done(uloop_process *, int)
{
    if (!g_hotplug.empty()) {
        ULOG_INFO("%s(%d): Complete hotplug handler for interface '%s'\n", __func__, __LINE__,
                  g_hotplug.front().iface.c_str());
        g_hotplug.pop_front();
    }
    g_hotplug_running = false;
    hotplug_next();
}

// Starts the front job if none is running, so callers may call it after every push. Jobs hold
// copies of the names, so they can outlive the interface they tell about.
void hotplug_next()
{
    if (g_hotplug_running || g_hotplug.empty())
        return;
    const hotplug_job &j = g_hotplug.front();
    ULOG_INFO("%s(%d): Call hotplug handler for interface '%s', event '%s' (%s)\n", __func__,
              __LINE__, j.iface.c_str(), j.action.c_str(), g_opt.hotplug.c_str());
    pid_t pid = fork();
    if (pid == 0) {
        setenv("ACTION", j.action.c_str(), 1);
        setenv("INTERFACE", j.iface.c_str(), 1);
        static const struct {
            unsigned bit;
            const char *var;
        } kinds[] = {{UPDATED_ADDRESSES, "IFUPDATE_ADDRESSES"}, {UPDATED_ROUTES, "IFUPDATE_ROUTES"},
                     {UPDATED_PREFIXES, "IFUPDATE_PREFIXES"}, {UPDATED_DATA, "IFUPDATE_DATA"}};
        // The variables are set in the child only, and only for kinds that changed. Events other
        // than an update are queued with no bits and set none of them.
        for (const auto &k : kinds)
            if (j.updated & k.bit)
                setenv(k.var, "1", 1);
        char *argv[] = {const_cast<char *>(g_opt.hotplug.c_str()), const_cast<char *>("iface"), nullptr};
        execv(argv[0], argv);
        _exit(127);
    }
    if (pid < 0) {
        // Without a process there will be no hotplug_done for this job, so it is dropped here. The
        // jobs behind it are tried when the next event calls this function.
        g_hotplug.pop_front();
        return;
    }
    g_hotplug_running = true;
    g_hotplug_proc.pid = pid;
    g_hotplug_proc.cb = hotplug_done;
    uloop_process_add(&g_hotplug_proc);
}

void iface_set_up(interface *i);
void iface_set_down(interface *i);
bool iface_can_start(interface *i);

// Tells the world about a change in three steps: a queued hotplug call, a notification on the
// interface's own object, and for up and down the interfaces that depend on this one. The third
// step can come back into this function for each dependent.
void iface_event(interface *i, int ev)
{
    const char *name = iface_event_names[ev];
    ULOG_INFO("%s(%d): Queue hotplug handler for interface '%s', event '%s'\n", __func__, __LINE__,
              i->name.c_str(), name);
    g_hotplug.push_back({i->name, name, ev == IFEV_UPDATE ? i->updated : 0});
    hotplug_next();
    blob_buf b = {};
    blobmsg_buf_init(&b);
    blobmsg_add_string(&b, "action", name);
    blobmsg_add_string(&b, "interface", i->name.c_str());
    // Down is the only event with a notification name of its own. All others arrive as
    // interface.update and differ in the action field.
    qobi_notify(g_ctx, &i->obj, ev == IFEV_DOWN ? "interface.down" : "interface.update", b.head, -1);
    blob_buf_free(&b);
    if (ev != IFEV_UP && ev != IFEV_DOWN)
        return;
    // Interfaces on "@<name>" follow this one up and down.
    std::vector<interface *> deps;
    // Collected before any of them is touched, because each start or stop below runs through the
    // state machine and back into this function.
    for (auto &e : g_ifaces)
        if (e.second->parent == i->name)
            deps.push_back(e.second.get());
    for (interface *d : deps) {
        // A dependent follows up only if it is meant to start by itself, but it goes down in any
        // case, since its device belongs to the parent.
        if (ev == IFEV_UP && d->state == IFS_DOWN && d->autostart && iface_can_start(d))
            iface_set_up(d);
        else if (ev == IFEV_DOWN && d->state != IFS_DOWN)
            iface_set_down(d);
    }
}

// Gives the whole file, or an empty string when it cannot be opened. Callers cannot tell the two
// apart and treat both as no content.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Writes one resolver file through "<file>.tmp" and a rename; the temporary
// file is never followed through a link.
void write_resolv_file(const std::string &path, const std::string &text)
{
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        // When fdopen failed, the descriptor still belongs to this function and has to be closed
        // by hand; after a successful fdopen the stream owns it.
        if (fd >= 0)
            close(fd);
        ULOG_ERR("%s(%d): Failed to open %s for writing\n", __func__, __LINE__, tmp.c_str());
        return;
    }
    fwrite(text.data(), 1, text.size(), f);
    // The close writes out the buffer, so it is checked before the rename: if it fails, the old
    // file stays in place. The rename swaps the file in one step, and readers see either the old
    // text or the new one.
    if (fclose(f) || rename(tmp.c_str(), path.c_str())) {
        ULOG_ERR("%s(%d): Failed to replace %s\n", __func__, __LINE__, path.c_str());
        unlink(tmp.c_str());
    }
}

const std::string &l3_name(const interface *i);

// The jails whose resolver file was written: an empty one replaces it
// when their last interface goes.
std::set<std::string> g_resolv_jails;

// The resolver files: the main one, and one per jail for the interfaces
// that belong to a jail. Interfaces contribute in the order of their
// dns_metric, then of their names.
void write_resolv()
{
    std::map<std::string, std::vector<std::pair<int, resolv_iface>>> by_jail;
    // The empty name stands for the main file. Entering it here means that file is written even
    // with no interface up, so old servers disappear from it.
    by_jail[""];
    for (const std::string &j : g_resolv_jails)
        by_jail[j];
    for (auto &p : g_ifaces) {
        interface *i = p.second.get();
        if (i->state != IFS_UP)
            continue;
        resolv_iface r;
        r.name = i->name;
        r.device = l3_name(i);
        // Configured servers come first and do not depend on peerdns; that option only decides
        // whether those learned by the protocol are added behind them.
        r.dns = i->cfg.dns;
        r.dns_search = i->cfg.dns_search;
        if (i->peerdns) {
            r.dns.insert(r.dns.end(), i->proto_set.dns.begin(), i->proto_set.dns.end());
            r.dns_search.insert(r.dns_search.end(), i->proto_set.dns_search.begin(),
                                i->proto_set.dns_search.end());
        }
        by_jail[i->jail].push_back({i->dns_metric, r});
    }
    for (auto &e : by_jail) {
        auto &v = e.second;
        // The sort must be stable: equal metrics keep the map's name order. With lan at 10 and wan
        // and wan6 at 0, the order is wan, wan6, lan.
        std::stable_sort(v.begin(), v.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
        std::vector<resolv_iface> list;
        for (auto &x : v)
            list.push_back(x.second);
        std::string text = resolv_text(list, [](const char *kind, const std::string &val) {
            ULOG_WARN("Ignoring DNS %s that is not valid: '%s'\n", kind, val.c_str());
        });
        if (e.first.empty()) {
            write_resolv_file(g_opt.resolv, text);
            continue;
        }
        // The jail's name comes from the configuration and becomes part of a path, so a name that
        // is not well formed gets no file.
        if (!jail_name_ok(e.first))
            continue;
        std::string dir = "/tmp/resolv.conf-" + e.first + ".d";
        // The result is not looked at, since the directory often exists already. The lstat that
        // follows decides: it must be a real directory, not a link, and belong to the user the
        // daemon runs as.
        mkdir(dir.c_str(), 0755);
        struct stat st;
        if (lstat(dir.c_str(), &st) || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
            ULOG_ERR("%s(%d): Failed to open %s for writing\n", __func__, __LINE__, dir.c_str());
            continue;
        }
        // Remembered only once the directory was accepted. From then on the jail is entered above
        // even without interfaces, which gives it an empty file when its last one goes down.
        g_resolv_jails.insert(e.first);
        write_resolv_file(dir + "/resolv.conf.auto", text);
    }
}

// Makes the kernel drop cached routes after an interface came up, so that traffic uses the new
// routes at once. A file that is missing is skipped.
void flush_route_caches()
{
    for (const char *fam : {"ipv4", "ipv6"}) {
        char path[96];
        snprintf(path, sizeof path, "%s/sys/net/%s/route/flush", "/proc", fam);
        if (FILE *f = fopen(path, "w")) {
            fputs("-1", f);
            fclose(f);
        }
    }
}

// The kernel requests of an interface whose device is in its jail go to
// the jail's network namespace, for as long as this lives.
struct iface_netns {
    // False both for an interface outside any jail and for one whose namespace could not be
    // entered. Callers tell them apart by i->netns and must send nothing in the second case.
    bool entered = false;
    explicit iface_netns(const interface *i) { entered = i->netns >= 0 && !nl_enter(i->netns); }
    // Returning in the destructor covers every way out of a block. The object must live exactly as
    // long as the requests meant for the jail, because all netlink calls in between go there.
    ~iface_netns()
    {
        if (entered)
            nl_leave();
    }
};

void reap_later(pid_t pid);

// The interface's layer-3 device by the name its namespace knows.
const std::string &l3_name(const interface *i) { return i->netns >= 0 ? i->netns_device : i->device_name; }

// Runs the interface's protocol script with a command: in the jail's
// network namespace, on the device's name there, while the device is in
// its jail.
pid_t run_proto_script(interface *i, const script_handler &h, const char *cmd, bool reap = true)
{
    // The script gets its arguments in a fixed order: protocol, command, interface name, the
    // section as JSON, device name. It reports its results later through notify_proto, so a
    // returned pid says only that it was started.
    ULOG_INFO("%s(%d): run %s for interface '%s'\n", __func__, __LINE__, cmd, i->name.c_str());
    pid_t pid = spawn_script({"/bin/sh", "./" + h.script, i->proto, cmd, i->name, i->script_config, l3_name(i)},
                             {}, -1, i->netns);
    // The teardown passes reap as false, because it attaches its own watcher to the pid; two
    // watchers for one child would be wrong.
    if (pid > 0 && reap)
        reap_later(pid);
    return pid;
}

// Adds or removes one set of settings on the interface's device. Results of the single requests
// are not checked, so an entry the kernel refuses does not keep the others out.
void apply_settings(interface *i, const ip_settings &s, bool add)
{
    iface_netns in(i);
    if (i->netns >= 0 && !in.entered)
        return; // never onto a device of the same name out here
    const std::string &dev = l3_name(i);
    // Addresses go in before the routes: the kernel accepts a next hop or a source address only
    // when the matching address is already there.
    for (const addr_entry &a : s.addrs)
        nl_address(dev, a, add);
    for (const route_entry &r : s.routes)
        nl_route(dev, r, add);
    for (const neigh_entry &n : s.neighbors)
        nl_neigh(dev, n, add);
}

void iface_handle(interface *i, proto_event ev, bool changed);

// Scripts run without waiting for them: they call back into this daemon.
void reap_later(pid_t pid)
{
    // The watcher owns itself: it is deleted in its own callback once the child has ended. Without
    // a watcher the child would remain as a zombie.
    auto *p = new uloop_process();
    p->pid = pid;
    p->cb = [](uloop_process *self, int) { delete self; };
    uloop_process_add(p);
}

void iface_set_down(interface *i);
void iface_set_up(interface *i);
bool iface_can_start(interface *i);
int add_host_route(const ip_addr &target, interface *only, bool exclude);

// A script protocol that declared a check-up interval and is not up by
// then is started again.
void checkup_expired(uloop_timeout *t)
{
    // The loop hands over only the timer, so the interface is found by comparing addresses. One
    // that came up in the meantime is left alone.
    for (auto &e : g_ifaces) {
        interface *i = e.second.get();
        if (&i->checkup_timer != t || i->state == IFS_UP)
            continue;
        ULOG_WARN("%s(%d): Interface '%s' is not up after %d sec\n", __func__, __LINE__,
                  i->name.c_str(), i->checkup);
        // For a script protocol this starts a teardown that is still running when iface_set_up is
        // called next. That call then only sets start_after_teardown, and the setup follows when
        // the teardown script has ended.
        iface_set_down(i);
        if (i->autostart && iface_can_start(i))
            iface_set_up(i);
        return;
    }
}

// Takes an interface from down into setup: waits for an old teardown, finds and claims the device,
// then starts the protocol. A failure before the protocol step puts the state back to down by
// hand, with an error code but without an event, because no one was told of a start.
void iface_set_up(interface *i)
{
    // Calling this for an interface that is already starting, up or going down does nothing, so
    // the many callers need not coordinate.
    if (i->state != IFS_DOWN)
        return;
    if (i->teardown_proc.pending && g_handlers.count(i->proto)) {
        i->start_after_teardown = true;
        return;
    }
    i->errors.clear();
    if (g_opt.debug >= 2)
        ULOG_INFO("Interface '%s' is setting up now\n", i->name.c_str());
    i->state = IFS_SETUP;
    if (!i->parent.empty()) {
        auto p = g_ifaces.find(i->parent);
        // The parent must be fully up, not just starting. If it is not, the attempt ends here and
        // iface_event starts this interface again when the parent comes up.
        if (p == g_ifaces.end() || p->second->state != IFS_UP || p->second->device_name.empty()) {
            i->errors.push_back("NO_DEVICE");
            i->state = IFS_DOWN;
            return;
        }
        // Copied, so the rest of the function treats this interface like any other. The shared
        // device is claimed once more and stays up until both have released it.
        i->device_name = p->second->device_name;
    }
    if (i->netns >= 0) {
        // The device is in the jail's namespace, out of the daemon's
        // device list: up there.
        iface_netns in(i);
        if (!in.entered || nl_set_link_up(i->netns_device, true)) {
            i->errors.push_back("DEVICE_CLAIM_FAILED");
            i->state = IFS_DOWN;
            return;
        }
    } else if (i->claimed) {
        // The device stayed claimed through the last down.
    } else if (!i->device_name.empty()) {
        i->dev = device_get(i->device_name, true);
        if (!i->dev) {
            i->errors.push_back("NO_DEVICE");
            i->state = IFS_DOWN;
            return;
        }
        i->dev->users++;
        if (device_claim(i->dev)) {
            // A device of a created kind that the kernel could not make
            // (a kind it lacks, a missing lower device).
            if (i->dev->kind != DK_PLAIN && !i->dev->created && !nl_link_index(i->device_name))
                ULOG_ERR("%s(%d): Failed to create '%s' device for interface '%s'\n", __func__, __LINE__,
                         i->device_name.c_str(), i->name.c_str());
            // The claim was not counted, so there is nothing to release; only this interface's
            // link to the device is undone.
            i->errors.push_back(nl_link_index(i->device_name) || i->dev->type.size() ? "DEVICE_CLAIM_FAILED" : "NO_DEVICE");
            i->dev->users--;
            i->dev = nullptr;
            i->state = IFS_DOWN;
            return;
        }
        i->claimed = true;
    } else if (i->proto == "static" || (g_handlers.count(i->proto) && !g_handlers[i->proto].no_device)) {
        // Static and script protocols that need a device cannot go on without one. The protocol
        // "none", and scripts that declared no-device, pass through with no claim.
        i->errors.push_back("NO_DEVICE");
        i->state = IFS_DOWN;
        return;
    }
    if (i->proto == "static" || i->proto == "none") {
        // These two have nothing to wait for, so the state machine hears at once that the protocol
        // is up.
        iface_handle(i, PROTO_EV_UP, false);
        return;
    }
    auto h = g_handlers.find(i->proto);
    if (h != g_handlers.end()) {
        i->restart_blocked = false;
        // Results of the last run are dropped before the new one starts, so that old addresses or
        // data are not applied together with what the script reports now.
        i->proto_set = {};
        i->data.clear();
        // The function ends with the interface still in setup. The script's message reaches
        // proto_update, which brings it up; if none comes, the check-up timer below starts it
        // again, provided the protocol set an interval.
        if (run_proto_script(i, h->second, "setup") > 0) {
            i->checkup = h->second.checkup;
            if (i->checkup > 0) {
                i->checkup_timer.cb = checkup_expired;
                uloop_timeout_set(&i->checkup_timer, i->checkup * 1000);
            }
            return;
        }
    }
    // Reached when the script could not be started or the protocol has no handler. Going through
    // the state machine lets it release the device claimed above.
    i->errors.push_back("SETUP_FAILED");
    iface_handle(i, PROTO_EV_DOWN, false);
}

// The one place where state changes have effects. iface_step decides the new state and what has to
// be done; this function carries that out in a fixed order, from kernel settings through the
// resolver files and the device claim to the event.
void iface_handle(interface *i, proto_event ev, bool changed)
{
    sm_result r = iface_step(&i->state, ev, changed);
    if (r.log) {
        // One record: the state machine's text with the name, and its end.
        char line[160];
        // r.log is a format with one place for the interface's name; a longer result is cut at 159
        // characters.
        snprintf(line, sizeof line, r.log, i->name.c_str());
        ULOG_NOTE("%s\n", line);
    }
    if (r.apply) {
        // The configured part and the protocol's part are applied separately, because they are
        // also kept apart: only cfg is copied to applied, while proto_set can be exchanged by
        // later updates.
        apply_settings(i, i->cfg, true);
        apply_settings(i, i->proto_set, true);
        i->applied = i->cfg;
        flush_route_caches();
        clock_gettime(CLOCK_MONOTONIC, &i->up_since);
    }
    if (r.withdraw) {
        // Gathers what may be in the kernel from all three sources: the copy made at the last up,
        // the protocol's settings and the host routes added on behalf of others.
        ip_settings both = i->applied;
        both.routes.insert(both.routes.end(), i->proto_set.routes.begin(), i->proto_set.routes.end());
        both.routes.insert(both.routes.end(), i->host_routes.begin(), i->host_routes.end());
        both.addrs.insert(both.addrs.end(), i->proto_set.addrs.begin(), i->proto_set.addrs.end());
        both.neighbors.insert(both.neighbors.end(), i->proto_set.neighbors.begin(),
                              i->proto_set.neighbors.end());
        iface_netns in(i);
        const std::string &dev = l3_name(i);
        // If the jail's namespace could not be entered nothing is removed, because a device of the
        // same name out here could lose its settings instead.
        if (i->netns < 0 || in.entered) {
            // Reverse order of adding: a route through a gateway is removed before the route that
            // makes the gateway reachable. Addresses go last, since the kernel drops routes that
            // rest on them.
            for (auto it = both.routes.rbegin(); it != both.routes.rend(); ++it)
                nl_route(dev, *it, false);
            for (const neigh_entry &n : both.neighbors)
                nl_neigh(dev, n, false);
            for (const addr_entry &a : both.addrs)
                nl_address(dev, a, false);
        }
        // proto_set is left as it is. Whoever caused the change clears it: proto_update after a
        // lost link, iface_set_up before the next script run.
        i->applied = {};
        i->host_routes.clear();
    }
    // Every way out of setup, whether up or down, ends the wait for the protocol.
    if (i->state != IFS_SETUP)
        uloop_timeout_cancel(&i->checkup_timer);
    // After the state change on purpose: write_resolv looks at interfaces that are up, so it has
    // to see this one's new state.
    if (r.resolv)
        write_resolv();
    if (r.release && i->claimed && i->dev && !i->hold_claim) {
        // Gives the device back, unless hold_claim asks to keep it through this down. The count in
        // the device is lowered while the pointer is still set.
        device_release(i->dev);
        i->dev->users--;
        i->claimed = false;
        i->dev = nullptr;
    }
    // Comes last, since it may start or stop dependents, and these read this interface's state and
    // device name.
    if (r.event >= 0)
        iface_event(i, r.event);
}

// The teardown ended (or took too long): a setup asked for meanwhile runs.
void teardown_finished(interface *i)
{
    uloop_timeout_cancel(&i->teardown_timer);
    // Still pending only when the time ran out. The watcher in the record has to be free for the
    // next teardown, so the script is handed to reap_later and may end whenever it does.
    if (i->teardown_proc.pending) {
        uloop_process_delete(&i->teardown_proc);
        reap_later(i->teardown_proc.pid);
    }
    if (!i->start_after_teardown)
        return;
    // Cleared before the start so that the request is used once. The conditions are tested again
    // because a down or a new configuration may have come in while the script ran.
    i->start_after_teardown = false;
    if (i->state == IFS_DOWN && i->autostart && iface_can_start(i))
        iface_set_up(i);
}

void teardown_done(uloop_process *p, int)
{
    for (auto &e : g_ifaces)
        if (&e.second->teardown_proc == p) {
            teardown_finished(e.second.get());
            return;
        }
}

void teardown_expired(uloop_timeout *t)
{
    for (auto &e : g_ifaces)
        if (&e.second->teardown_timer == t) {
            teardown_finished(e.second.get());
            return;
        }
}

// Takes an interface down from any state. The settings are withdrawn right away, while the
// teardown script runs on by itself; only the next setup waits for it.
void iface_set_down(interface *i)
{
    // A down also cancels a start that waits for the teardown, even when the state is already
    // down.
    i->start_after_teardown = false;
    if (i->state == IFS_DOWN) {
        // Down with its device still claimed (waiting for the link).
        if (i->claimed && i->dev) {
            device_release(i->dev);
            i->dev->users--;
            i->claimed = false;
            i->dev = nullptr;
        }
        return;
    }
    auto h = g_handlers.find(i->proto);
    if (h != g_handlers.end()) {
        i->state = IFS_TEARDOWN;
        // Set before the task is stopped, so that its end is not taken for a crash that needs a
        // restart.
        i->restart_blocked = true;
        pid_t pid = run_proto_script(i, h->second, "teardown", false);
        if (pid > 0) {
            // A second teardown while the first has not ended: the record has a single watcher, so
            // the old script is passed on and the new one is watched.
            if (i->teardown_proc.pending) {
                uloop_process_delete(&i->teardown_proc);
                reap_later(i->teardown_proc.pid);
            }
            i->teardown_proc.pid = pid;
            i->teardown_proc.cb = teardown_done;
            uloop_process_add(&i->teardown_proc);
            // A teardown that hangs holds the next setup back this long.
            i->teardown_timer.cb = teardown_expired;
            uloop_timeout_set(&i->teardown_timer, 10000);
        }
        // The task ends without its watcher: a setup that follows at once
        // starts a task of its own, which the old one's end leaves alone.
        if (i->task > 0) {
            // SIGTERM is sent without waiting. The pid goes to reap_later and task becomes 0, so
            // the next setup can start a task while the old one is still ending.
            kill(i->task, SIGTERM);
            uloop_process_delete(&i->task_proc);
            reap_later(i->task);
            i->task = 0;
        }
    }
    // The state machine now withdraws the settings, releases the device and raises the down event.
    iface_handle(i, PROTO_EV_DOWN, false);
}

// A device's presence or carrier changed: its interfaces start when it
// appears, go down when it goes, and hear of its link.
void iface_device_event(device *d, bool presence_changed, bool carrier_changed)
{
    // Chosen by name and not by claim, because an interface that waits for a missing device has no
    // claim. Interfaces in a jail are left out, since their device is no longer the one with this
    // name here.
    std::vector<interface *> users;
    for (auto &p : g_ifaces)
        if (p.second->device_name == d->name && p.second->netns < 0)
            users.push_back(p.second.get());
    for (interface *i : users) {
        if (carrier_changed && i->state != IFS_DOWN) {
            ULOG_NOTE("Interface '%s' has link connectivity %s\n", i->name.c_str(), d->carrier ? "" : "loss");
            if (d->carrier)
                iface_event(i, IFEV_LINK_UP);
            // A protocol that asks for it is torn down with the link and
            // starts again when the link is back.
            auto h = g_handlers.find(i->proto);
            if (!d->carrier && h != g_handlers.end() && h->second.teardown_on_link_down) {
                // The device stays claimed (and up) so that its link can return.
                i->hold_claim = true;
                iface_set_down(i);
                i->hold_claim = false;
                // This interface is done for this event. It stays down with its claim until the
                // carrier branch below starts it again.
                continue;
            }
        } else if (carrier_changed && d->carrier && i->state == IFS_DOWN && i->autostart &&
                   iface_can_start(i)) {
            // Needed only for protocols that were torn down with the link. Others did not go down
            // with it, so one that is down is down for another reason.
            auto h = g_handlers.find(i->proto);
            if (h != g_handlers.end() && h->second.teardown_on_link_down)
                iface_set_up(i);
        }
        if (!presence_changed)
            continue;
        // A new device starts its waiting interfaces and a vanished one stops those that use it.
        // Both follow the presence alone, so a device without carrier still gets its settings.
        if (d->present && i->state == IFS_DOWN && i->autostart && iface_can_start(i))
            iface_set_up(i);
        else if (!d->present && i->state != IFS_DOWN)
            iface_set_down(i);
    }
}

// ---- configuration ----

const vek_blob_param_list iface_params = {IFACE_ATTR_MAX, iface_attrs, nullptr, 0, nullptr};
const vek_blob_param_list static_params = {STATIC_ATTR_MAX, static_attrs, nullptr, 0, nullptr};

// Flattens a section into text that config_load compares on a reload. It keeps the options in file
// order, so moving a line counts as a change. List items are set apart by \x1f, which keeps one
// item "a b" different from the two items "a" and "b".
std::string section_text(vek_section *s)
{
    std::string t = s->type_name + "\n";
    for (vek_option *o : vek_each<vek_option>(s->options)) {
        t += o->name + "=" + o->value;
        for (const std::string &x : o->items)
            t += "\x1f" + x;
        t += "\n";
    }
    return t;
}

// Value of a single option before the section has been converted. A list gives its first item; a
// missing option and an empty one both give "".
std::string option_value(vek_section *s, const char *name)
{
    for (vek_option *o : vek_each<vek_option>(s->options))
        if (o->name == name)
            return o->kind == VEK_TYPE_LIST ? (o->items.empty() ? "" : o->items[0]) : o->value;
    return "";
}

int iface_method(qobi_context *, qobi_object *, qobi_request_data *, const char *, blob_attr *);
int notify_proto(qobi_context *, qobi_object *, qobi_request_data *, const char *, blob_attr *);

const blobmsg_policy dev_name_attrs[3] = {
    {"name", BLOBMSG_TYPE_STRING}, {"link-ext", BLOBMSG_TYPE_BOOL}, {"vlan", BLOBMSG_TYPE_ARRAY}};
// The table serves two kinds of objects: each interface's own and the common "network.interface".
// The handlers tell them apart with iface_of, which finds no interface for the common one.
const qobi_method iface_methods[] = {
    {"up", iface_method, 0, 0, nullptr, 0},
    {"down", iface_method, 0, 0, nullptr, 0},
    {"renew", iface_method, 0, 0, nullptr, 0},
    {"status", iface_method, 0, 0, nullptr, 0},
    {"prepare", iface_method, 0, 0, nullptr, 0},
    {"dump", iface_method, 0, 0, nullptr, 0},
    {"add_device", iface_method, 0, 0, dev_name_attrs, 3},
    {"remove_device", iface_method, 0, 0, dev_name_attrs, 3},
    {"notify_proto", notify_proto, 0, 0, nullptr, 0},
    {"remove", iface_method, 0, 0, nullptr, 0},
    {"set_data", iface_method, 0, 0, nullptr, 0},
};
constexpr int N_IFACE_METHODS = int(sizeof iface_methods / sizeof iface_methods[0]);

// The strings of an array attribute, or the words of a string one.
std::vector<std::string> attr_strings(blob_attr *a)
{
    std::vector<std::string> out;
    if (!a)
        return out;
    // A string is split at white space, so "a b" gives two entries, while the items of an array
    // are taken whole, blanks included. A null attribute gives an empty list, so callers need not
    // check.
    if (blobmsg_type(a) == BLOBMSG_TYPE_STRING) {
        std::istringstream in(blobmsg_get_string(a));
        std::string w;
        while (in >> w)
            out.push_back(w);
        return out;
    }
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, a, rem) {
        if (blobmsg_type(cur) == BLOBMSG_TYPE_STRING)
            out.push_back(blobmsg_get_string(cur));
    }
    return out;
}

// Applies an interface's options (a table's attributes, from a section or
// from add_dynamic) to i; a configuration error is recorded and keeps the
// interface from starting.
void iface_configure(interface *i, blob_attr *opts, const std::string &text)
{
    // The callers bring the interface down first, because the settings that a down would have to
    // remove are replaced here. Strings are copied out of the message, which the caller frees
    // afterwards.
    void *data = blob_data(opts);
    unsigned len = unsigned(blob_len(opts));
    blob_attr *tb[IFACE_ATTR_MAX];
    blobmsg_parse(iface_attrs, IFACE_ATTR_MAX, tb, data, len);
    i->config = text;
    i->proto = tb[IFACE_ATTR_PROTO] ? blobmsg_get_string(tb[IFACE_ATTR_PROTO]) : "none";
    // device wins over ifname when a section has both.
    i->device_name = tb[IFACE_ATTR_DEVICE] ? blobmsg_get_string(tb[IFACE_ATTR_DEVICE])
                     : tb[IFACE_ATTR_IFNAME] ? blobmsg_get_string(tb[IFACE_ATTR_IFNAME]) : "";
    i->parent.clear();
    if (!i->device_name.empty() && i->device_name[0] == '@') {
        // Resolved when the interface starts.
        i->parent = i->device_name.substr(1);
        i->device_name.clear();
    }
    // This option, like peerdns and delegate, counts as on when it is missing, hence the test for
    // absence first.
    i->autostart = !tb[IFACE_ATTR_AUTO] || blobmsg_get_bool(tb[IFACE_ATTR_AUTO]);
    i->peerdns = !tb[IFACE_ATTR_PEERDNS] || blobmsg_get_bool(tb[IFACE_ATTR_PEERDNS]);
    i->metric = tb[IFACE_ATTR_METRIC] ? int(blobmsg_get_u32(tb[IFACE_ATTR_METRIC])) : 0;
    i->jail = tb[IFACE_ATTR_JAIL] ? blobmsg_get_string(tb[IFACE_ATTR_JAIL]) : "";
    i->jail_device = tb[IFACE_ATTR_JAIL_DEVICE] ? blobmsg_get_string(tb[IFACE_ATTR_JAIL_DEVICE]) : "";
    i->jail_ifname = tb[IFACE_ATTR_JAIL_IFNAME] ? blobmsg_get_string(tb[IFACE_ATTR_JAIL_IFNAME]) : "";
    // Tables are reset before the lookups below, so a name that no longer resolves leaves 0 and
    // not the table of the previous configuration.
    i->table = 0;
    i->ip4table.clear();
    i->table6 = 0;
    i->ip6table.clear();
    i->dns_metric = tb[IFACE_ATTR_DNS_METRIC] ? int(blobmsg_get_u32(tb[IFACE_ATTR_DNS_METRIC])) : 0;
    i->delegate = !tb[IFACE_ATTR_DELEGATE] || blobmsg_get_bool(tb[IFACE_ATTR_DELEGATE]);
    i->has_ip6weight = tb[IFACE_ATTR_IP6WEIGHT] != nullptr;
    i->ip6weight = i->has_ip6weight ? int(blobmsg_get_u32(tb[IFACE_ATTR_IP6WEIGHT])) : 0;
    i->errors.clear();
    i->config_ok = true;
    if (tb[IFACE_ATTR_IP6TABLE]) {
        uint32_t id;
        const char *t = blobmsg_get_string(tb[IFACE_ATTR_IP6TABLE]);
        // The names file is read anew each time, so a table added to it is found at the next
        // reload. A failed lookup is logged but does not keep the interface from starting.
        if (resolve_rt_table(t, read_file(g_opt.rt_tables), &id)) {
            i->table6 = id;
            i->ip6table = t;
        } else {
            ULOG_ERR("%s(%d): Failed to resolve routing table: %s\n", __func__, __LINE__, t);
        }
    }
    if (tb[IFACE_ATTR_IP6IFACEID]) {
        uint64_t id;
        std::string warning;
        parse_ip6ifaceid(i->name, blobmsg_get_string(tb[IFACE_ATTR_IP6IFACEID]), &id, &warning);
        if (!warning.empty())
            ULOG_WARN("%s\n", warning.c_str());
    }
    if (tb[IFACE_ATTR_IP4TABLE]) {
        uint32_t id;
        const char *t = blobmsg_get_string(tb[IFACE_ATTR_IP4TABLE]);
        if (resolve_rt_table(t, read_file(g_opt.rt_tables), &id)) {
            i->table = id;
            i->ip4table = t;
        } else {
            ULOG_ERR("%s(%d): Failed to resolve routing table: %s\n", __func__, __LINE__, t);
        }
    }
    i->cfg = {};
    i->cfg.dns = attr_strings(tb[IFACE_ATTR_DNS]);
    i->cfg.dns_search = attr_strings(tb[IFACE_ATTR_DNS_SEARCH]);
    i->script_config.clear();
    if (i->proto == "static") {
        blob_attr *st[STATIC_ATTR_MAX];
        blobmsg_parse(static_attrs, STATIC_ATTR_MAX, st, data, len);
        ip_settings set;
        // Returns an error code for status, or an empty string with the addresses and routes
        // filled in. It gets only the IPv4 table, so IPv6 routes are corrected below.
        std::string err = static_settings(st, i->metric, i->table, &set);
        // Options that parse but contain neither an IPv4 nor an IPv6 address count as an error
        // too, and the interface cannot start until its section changes.
        if (!err.empty() || (!st[STATIC_ATTR_IPADDR] && !st[STATIC_ATTR_IP6ADDR])) {
            i->errors.push_back(err.empty() ? "INVALID_ADDRESS" : err);
            i->config_ok = false;
        } else {
            for (route_entry &r : set.routes)
                if (r.target.family == AF_INET6)
                    r.table = i->table6;
            // cfg is replaced as a whole at the end, so the DNS entries read above have to be
            // carried over into the new set.
            set.dns = i->cfg.dns;
            set.dns_search = i->cfg.dns_search;
            for (const std::string &p : attr_strings(st[STATIC_ATTR_IP6PREFIX])) {
                prefix_entry pe;
                if (parse_prefix_entry(p, &pe))
                    set.prefixes.push_back(pe);
            }
            i->cfg = set;
        }
    } else if (g_handlers.count(i->proto)) {
        script_handler &h = g_handlers[i->proto];
        // Without a device to wait for, the protocol says when the
        // interface can start (action 5) unless it starts out available.
        if (h.no_device && !i->available_set)
            i->available = h.available;
        // One more than needed, so that a protocol without options still gives a valid array.
        std::vector<blob_attr *> ht(h.config.size() + 1);
        blobmsg_parse(h.config.data(), int(h.config.size()), ht.data(), data, len);
        blob_buf sb = {};
        blobmsg_buf_init(&sb);
        // Only options the script declared are passed on, in the order of its declaration. General
        // ones such as metric or auto reach it only if it listed them.
        for (size_t k = 0; k < h.config.size(); k++)
            if (ht[k])
                blobmsg_add_blob(&sb, ht[k]);
        char *json = blobmsg_format_json(sb.head, true);
        i->script_config = json ? json : "{}";
        free(json);
        blob_buf_free(&sb);
    } else if (i->proto != "none") {
        // No handler has this name, so the section is kept and shown with an error but not
        // started.
        i->errors.push_back("INVALID_PROTO");
        i->config_ok = false;
    }
}

// The option tables an interface section is read with: the interface's,
// the static protocol's and those of the script protocols.
void section_blob(blob_buf *b, vek_section *s)
{
    // The tables are applied one after another to the same buffer, since each covers only its own
    // options. An option outside all of them is left out here, though section_text still counts it
    // as a change.
    blobmsg_buf_init(b);
    vek_to_blob(b, s, &iface_params);
    std::string proto = option_value(s, "proto");
    if (proto == "static")
        vek_to_blob(b, s, &static_params);
    auto h = g_handlers.find(proto);
    if (h != g_handlers.end()) {
        vek_blob_param_list pl = {int(h->second.config.size()), h->second.config.data(), nullptr, 0, nullptr};
        vek_to_blob(b, s, &pl);
    }
}

// Makes the record with default values and publishes its bus object. The caller has to configure
// it next, as until then its protocol is "none".
interface *iface_create(const std::string &name)
{
    auto i = std::make_unique<interface>();
    i->name = name;
    i->obj_name = "network.interface." + name;
    i->obj_type = {i->obj_name.c_str(), 0, iface_methods, N_IFACE_METHODS};
    i->obj.name = i->obj_name.c_str();
    i->obj.type = &i->obj_type;
    i->obj.methods = iface_methods;
    i->obj.n_methods = N_IFACE_METHODS;
    // Taken before the move into the map; the object stays where it is, so the pointers set up
    // above remain right.
    interface *p = i.get();
    g_ifaces[name] = std::move(i);
    // A failed publish is only logged. The interface still works from the configuration, it just
    // cannot be reached under its own object.
    if (int r = qobi_add_object(g_ctx, &p->obj))
        ULOG_ERR("%s(%d): failed to publish qobi object for interface '%s' (%d)\n", __func__,
                 __LINE__, name.c_str(), r);
    return p;
}

void iface_leave_jail(interface *i);

// Removes an interface for good. The callers take it down first; here its device comes back from a
// jail and the timers and watchers are unhooked. After the call the pointer must not be used.
void iface_free(interface *i)
{
    iface_leave_jail(i);
    // The check-up timer and the task's watcher live in the record: a task
    // still ending is reaped without it.
    uloop_timeout_cancel(&i->checkup_timer);
    uloop_timeout_cancel(&i->teardown_timer);
    for (uloop_process *p : {&i->task_proc, &i->teardown_proc})
        if (p->pending) {
            uloop_process_delete(p);
            reap_later(p->pid);
        }
    // Before the object is removed, because the notification is sent from it.
    iface_event(i, IFEV_FREE);
    qobi_remove_object(g_ctx, &i->obj);
    g_ifaces.erase(i->name);
}

// autostart is not part of this, so that an explicit up on the bus can start an interface that
// does not start by itself. Automatic starts test both.
bool iface_can_start(interface *i) { return i->config_ok && i->available; }

// Reads a `device` section into the device of that name and decides, on
// a reload, whether the change needs nothing, applies in place or needs a
// new kernel device.
dev_kind kind_of(const std::string &type, std::string *tname)
{
    // Built-in types are looked up first, then the external handlers. A section without a type is
    // a plain device. tname is set in every case, as the record's type is used in messages and in
    // the VLAN check.
    static const struct {
        const char *type;
        dev_kind kind;
        const char *name;
    } kinds[] = {
        {"", DK_PLAIN, "Network device"}, {"bridge", DK_BRIDGE, "bridge"},
        {"8021q", DK_VLAN, "8021q"},      {"8021ad", DK_VLAN, "8021ad"},
        {"macvlan", DK_MACVLAN, "macvlan"}, {"veth", DK_VETH, "veth"},
        {"bonding", DK_BOND, "bonding"},  {"tunnel", DK_TUNNEL, "tunnel"},
    };
    for (const auto &k : kinds)
        if (type == k.type) {
            *tname = k.name;
            return k.kind;
        }
    if (external_handler(type)) {
        *tname = type;
        return DK_EXTERNAL;
    }
    *tname = "tunnel";
    // An unknown type ends up here as well. Such a device can be configured and shown, but
    // device_create refuses it with -EOPNOTSUPP.
    return DK_TUNNEL;
}

// Replaces a device's section and works out the fields derived from it. The old section is freed
// by the move, which ends the life of anything parsed from it earlier.
void device_take_config(device *d, dev_kind kind, const std::string &tname, blob_ptr cfg)
{
    // The kind must be stored before device_parse runs, because it selects the second policy.
    d->kind = kind;
    d->type = tname;
    d->config = std::move(cfg);
    blob_attr *tb[DEV_ATTR_MAX], *kt[BOND_ATTR_MAX];
    device_parse(d, tb, kt);
    d->ports.clear();
    if (kind == DK_BRIDGE)
        d->ports = attr_strings(kt[BRIDGE_ATTR_PORTS]);
    // Both kinds are read through the VLAN index, so the lower device's option has to sit at the
    // same place in the two policy tables.
    if (kind == DK_VLAN || kind == DK_MACVLAN)
        d->base = kt[VLAN_ATTR_IFNAME] ? blobmsg_get_string(kt[VLAN_ATTR_IFNAME]) : "";
    if (kind == DK_VLAN)
        d->vid = kt[VLAN_ATTR_VID] ? atoi(blobmsg_get_string(kt[VLAN_ATTR_VID])) : 0;
}

void device_configure(const std::string &name, vek_section *s)
{
    std::string tname;
    dev_kind kind = kind_of(option_value(s, "type"), &tname);
    blob_buf b = {};
    blobmsg_buf_init(&b);
    vek_to_blob(&b, s, &device_params);
    if (const vek_blob_param_list *kp = kind_params(kind))
        vek_to_blob(&b, s, kp);
    // The record needs a copy of its own, as the buffer is freed on the next line.
    blob_ptr cfg(blob_memdup(b.head));
    blob_buf_free(&b);
    if (!cfg)
        return;
    device *d = device_get(name, false);
    if (!d)
        d = device_get(name, true);
    if (!d)
        return;
    // No earlier section means there is nothing to compare. If an interface or a bridge already
    // uses the device, the settings are written at once.
    if (!d->config) {
        // A device known so far by its users only takes its first section.
        device_take_config(d, kind, tname, std::move(cfg));
        if (d->active) {
            device_apply(d);
            ULOG_INFO("%s(%d): Device '%s': config applied\n", __func__, __LINE__, name.c_str());
        }
        return;
    }
    // A scratch record, so that the new section can be parsed and compared while the device still
    // has its old one. Its section is moved into the device once the decision is made.
    device probe;
    probe.kind = kind;
    probe.config = std::move(cfg);
    blob_attr *otb[DEV_ATTR_MAX], *okt[BOND_ATTR_MAX], *ntb[DEV_ATTR_MAX], *nkt[BOND_ATTR_MAX];
    device_parse(d, otb, okt);
    device_parse(&probe, ntb, nkt);
    // Bitmaps with one bit for each attribute that differs, in the order of the policy tables; the
    // log lines below print them.
    unsigned long ddiff[2] = {0, 0}, kdiff[2] = {0, 0};
    bool recreate = kind != d->kind || tname != d->type;
    bool dch = vek_blob_diff(otb, ntb, &device_params, ddiff);
    const vek_blob_param_list *kp = kind_params(kind);
    // Kind options are compared only when the kind is the same. With different kinds the two
    // arrays follow different policies, and an index would mean two different options.
    bool kch = !recreate && kp && vek_blob_diff(okt, nkt, kp, kdiff);
    if (!recreate && !dch && !kch) {
        ULOG_INFO("%s(%d): Device '%s': no configuration change\n", __func__, __LINE__, name.c_str());
        return;
    }
    auto bit = [](unsigned long *m, int i) {
        constexpr int bits = int(sizeof(unsigned long) * 8);
        // Picks one attribute's bit. With 64-bit words, attribute 70 is bit 6 of the second word:
        // 70 / 64 is 1 and 70 % 64 is 6.
        return (m[i / bits] >> (i % bits)) & 1;
    };
    if (kind == DK_BRIDGE && !recreate) {
        if (dch)
            ULOG_INFO("%s(%d): Bridge %s device attributes have changed, diff=[%lx %lx]\n", __func__,
                      __LINE__, name.c_str(), ddiff[0], ddiff[1]);
        if (kch)
            ULOG_INFO("%s(%d): Bridge %s attributes have changed, diff=[%lx %lx]\n", __func__,
                      __LINE__, name.c_str(), kdiff[0], kdiff[1]);
    }
    // The lower device, the VLAN id, the MAC-VLAN mode and address and the
    // veth peer are fixed at creation.
    if (kind == DK_VLAN)
        recreate |= bit(kdiff, VLAN_ATTR_IFNAME) || bit(kdiff, VLAN_ATTR_VID);
    if (kind == DK_MACVLAN)
        recreate |= bit(kdiff, MACVLAN_ATTR_IFNAME) || bit(kdiff, MACVLAN_ATTR_MODE) ||
                    bit(kdiff, MACVLAN_ATTR_MACADDR);
    // The pair is made in one request from all of the kind's options, so any change among them
    // needs a new pair.
    if (kind == DK_VETH)
        recreate |= kch;
    if (!recreate) {
        // Copied before device_take_config overwrites the list, since the old and the new ports
        // are compared below. Ports in both lists stay attached, so traffic through them is not
        // interrupted.
        std::vector<std::string> old_ports = d->ports;
        device_take_config(d, kind, tname, std::move(probe.config));
        if (d->active) {
            device_apply(d);
            if (kind == DK_BRIDGE) {
                bridge_apply(d);
                for (const std::string &p : old_ports)
                    if (std::find(d->ports.begin(), d->ports.end(), p) == d->ports.end())
                        bridge_remove_port(p);
                for (const std::string &p : d->ports)
                    if (std::find(old_ports.begin(), old_ports.end(), p) == old_ports.end())
                        bridge_add_port(d, p);
            }
        }
        ULOG_INFO("%s(%d): Device '%s': config applied\n", __func__, __LINE__, name.c_str());
        return;
    }
    ULOG_INFO("%s(%d): Device '%s': recreate device\n", __func__, __LINE__, name.c_str());
    // The users go down with the old device and come up again on the new
    // one: the start pass at the end of the reload claims it afresh.
    for (auto &p : g_ifaces)
        if (p.second->dev == d)
            iface_set_down(p.second.get());
    // A link that the daemon made and no one holds any longer. With a claim left, for instance a
    // bridge's claim on this port, it is not deleted here.
    if (d->created && !d->active) {
        nl_delete_link(d->name);
        d->created = false;
    }
    device_take_config(d, kind, tname, std::move(probe.config));
    ULOG_INFO("%s(%d): Create new device '%s' (%s)\n", __func__, __LINE__, name.c_str(), d->type.c_str());
}

void config_load(bool reload)
{
    vek_context *vc = vek_alloc_context();
    if (!vc)
        return;
    vek_set_confdir(vc, g_opt.config_dir.c_str());
    vek_package *pkg = nullptr;
    // A file that cannot be read changes nothing: devices and interfaces go on with what they
    // have.
    if (vek_load(vc, "network", &pkg) || !pkg) {
        ULOG_ERR("Failed to load the network configuration\n");
        vek_free_context(vc);
        return;
    }
    // Devices first: bridges and their ports.
    for (vek_section *s : vek_each<vek_section>(pkg->sections)) {
        if (s->type_name != "device")
            continue;
        std::string name = option_value(s, "name");
        if (name.size() > IFNAME_MAX) {
            ULOG_ERR("Cannot set device name: '%s' is longer than max size %zd\n", name.c_str(),
                     IFNAME_MAX);
            continue;
        }
        if (!device_name_ok(name)) {
            ULOG_ERR("Failed to initalize device '%s'\n", name.c_str());
            continue;
        }
        device_configure(name, s);
    }
    // Names found in this pass. Interfaces missing from it are removed below, except dynamic ones,
    // which do not come from the file.
    std::map<std::string, bool> seen;
    for (vek_section *s : vek_each<vek_section>(pkg->sections)) {
        // The section's name becomes part of a bus object's name, so it has to pass the same check
        // as a dynamic interface's. Unnamed or odd sections are passed over.
        if (s->type_name != "interface" || !dynamic_name_ok(s->name))
            continue;
        seen[s->name] = true;
        auto it = g_ifaces.find(s->name);
        blob_buf b = {};
        section_blob(&b, s);
        std::string text = section_text(s);
        if (it == g_ifaces.end()) {
            // New interfaces are not started here but in the last loop, when all sections have
            // been read and parents exist.
            interface *i = iface_create(s->name);
            iface_configure(i, b.head, text);
            iface_event(i, IFEV_CREATE);
            blob_buf_free(&b);
            continue;
        }
        interface *i = it->second.get();
        // An identical section changes nothing, not even a bus `down`; a
        // changed one takes its autostart from `auto` again.
        if (i->config != text) {
            // First down, then the new options: the down still needs the old protocol, script
            // options and settings to undo what was set up.
            iface_set_down(i);
            iface_configure(i, b.head, text);
            iface_event(i, IFEV_RELOAD);
        }
        blob_buf_free(&b);
    }
    // Collected first, because iface_free erases from the map that is being walked.
    std::vector<interface *> gone;
    for (auto &p : g_ifaces)
        if (!seen.count(p.first) && !p.second->dynamic)
            gone.push_back(p.second.get());
    for (interface *i : gone) {
        iface_set_down(i);
        iface_free(i);
    }
    // Runs in name order. An interface on a parent that sorts behind it fails here with NO_DEVICE
    // and is started by the parent's up event a moment later.
    for (auto &p : g_ifaces) {
        interface *i = p.second.get();
        if (i->autostart && i->state == IFS_DOWN && iface_can_start(i))
            iface_set_up(i);
    }
    vek_unload(vc, pkg);
    vek_free_context(vc);
}

// ---- status ----

void put_settings_arrays(blob_buf *b, const ip_settings &s, bool with_routes)
{
    // Every array is written even when empty, so readers of the status can count on the keys. Used
    // twice per interface, for the active settings and for the inactive table.
    void *a = blobmsg_open_array(b, "ipv4-address");
    for (const addr_entry &e : s.addrs)
        if (e.addr.family == AF_INET) {
            void *t = blobmsg_open_table(b, nullptr);
            blobmsg_add_string(b, "address", format_ip(e.addr).c_str());
            blobmsg_add_u32(b, "mask", uint32_t(e.mask));
            blobmsg_close_table(b, t);
        }
    blobmsg_close_array(b, a);
    a = blobmsg_open_array(b, "ipv6-address");
    for (const addr_entry &e : s.addrs)
        if (e.addr.family == AF_INET6) {
            void *t = blobmsg_open_table(b, nullptr);
            blobmsg_add_string(b, "address", format_ip(e.addr).c_str());
            blobmsg_add_u32(b, "mask", uint32_t(e.mask));
            // A negative lifetime means that none was given, so the key is left out. The same rule
            // holds for the prefixes below.
            if (e.preferred >= 0)
                blobmsg_add_u32(b, "preferred", uint32_t(e.preferred));
            if (e.valid >= 0)
                blobmsg_add_u32(b, "valid", uint32_t(e.valid));
            blobmsg_close_table(b, t);
        }
    blobmsg_close_array(b, a);
    a = blobmsg_open_array(b, "ipv6-prefix");
    for (const prefix_entry &p : s.prefixes) {
        void *t = blobmsg_open_table(b, nullptr);
        blobmsg_add_string(b, "address", format_ip(p.addr).c_str());
        blobmsg_add_u32(b, "mask", uint32_t(p.mask));
        if (p.preferred >= 0)
            blobmsg_add_u32(b, "preferred", uint32_t(p.preferred));
        if (p.valid >= 0)
            blobmsg_add_u32(b, "valid", uint32_t(p.valid));
        blobmsg_close_table(b, t);
    }
    blobmsg_close_array(b, a);
    blobmsg_close_array(b, blobmsg_open_array(b, "ipv6-prefix-assignment"));
    a = blobmsg_open_array(b, "route");
    if (with_routes)
        for (const route_entry &r : s.routes) {
            void *t = blobmsg_open_table(b, nullptr);
            blobmsg_add_string(b, "target", format_ip(r.target).c_str());
            blobmsg_add_u32(b, "mask", uint32_t(r.mask));
            // A route without a gateway still reports a next hop: an ip_addr left at its defaults
            // with the route's family, put through the same formatter.
            ip_addr none;
            none.family = r.target.family;
            blobmsg_add_string(b, "nexthop", format_ip(r.has_nexthop ? r.nexthop : none).c_str());
            blobmsg_add_u32(b, "metric", uint32_t(r.metric));
            if (r.has_source)
                blobmsg_add_string(b, "source", format_ip(r.source).c_str());
            // Table 0 means that no table was chosen and is not shown.
            if (r.table)
                blobmsg_add_u32(b, "table", r.table);
            blobmsg_close_table(b, t);
        }
    blobmsg_close_array(b, a);
    a = blobmsg_open_array(b, "dns-server");
    for (const std::string &d : s.dns)
        blobmsg_add_string(b, nullptr, d.c_str());
    blobmsg_close_array(b, a);
    a = blobmsg_open_array(b, "dns-search");
    for (const std::string &d : s.dns_search)
        blobmsg_add_string(b, nullptr, d.c_str());
    blobmsg_close_array(b, a);
    a = blobmsg_open_array(b, "neighbors");
    for (const neigh_entry &n : s.neighbors) {
        void *t = blobmsg_open_table(b, nullptr);
        blobmsg_add_string(b, "address", format_ip(n.addr).c_str());
        if (n.has_mac) {
            // Six pairs of hex digits and five colons make 17 characters, plus the end of the
            // string.
            char mac[18];
            snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", n.mac[0], n.mac[1], n.mac[2],
                     n.mac[3], n.mac[4], n.mac[5]);
            blobmsg_add_string(b, "mac", mac);
        }
        blobmsg_add_bool(b, "proxy", n.proxy);
        if (n.addr.family == AF_INET6)
            blobmsg_add_bool(b, "router", n.router);
        blobmsg_close_table(b, t);
    }
    blobmsg_close_array(b, a);
}

// Writes the fields of one interface into an open table, for status and for each entry of dump. It
// changes nothing, so it can be called in any state.
void iface_status(blob_buf *b, interface *i)
{
    blobmsg_add_bool(b, "up", i->state == IFS_UP);
    blobmsg_add_bool(b, "pending", i->state == IFS_SETUP);
    blobmsg_add_bool(b, "available", i->available);
    blobmsg_add_bool(b, "autostart", i->autostart);
    blobmsg_add_bool(b, "dynamic", i->dynamic);
    if (i->state == IFS_UP) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        blobmsg_add_u32(b, "uptime", uint32_t(now.tv_sec - i->up_since.tv_sec));
        blobmsg_add_string(b, "l3_device", l3_name(i).c_str());
    }
    blobmsg_add_string(b, "proto", i->proto.c_str());
    // An interface on a parent is shown with the name it was configured with, like "@wan", and not
    // with the device it got from the parent.
    if (!i->device_name.empty() || !i->parent.empty())
        blobmsg_add_string(b, "device", i->parent.empty() ? i->device_name.c_str() : ("@" + i->parent).c_str());
    if (!i->jail.empty())
        blobmsg_add_string(b, "jail", i->jail.c_str());
    if (!i->jail_device.empty())
        blobmsg_add_string(b, "jail_device", i->jail_device.c_str());
    void *upd = blobmsg_open_array(b, "updated");
    static const struct {
        unsigned bit;
        const char *name;
    } kinds[] = {{UPDATED_ADDRESSES, "addresses"}, {UPDATED_ROUTES, "routes"},
                 {UPDATED_PREFIXES, "prefixes"}, {UPDATED_DATA, "data"}};
    for (const auto &k : kinds)
        if (i->updated & k.bit)
            blobmsg_add_string(b, nullptr, k.name);
    blobmsg_close_array(b, upd);
    if (!i->ip4table.empty())
        blobmsg_add_string(b, "ip4table", i->ip4table.c_str());
    if (!i->ip6table.empty())
        blobmsg_add_string(b, "ip6table", i->ip6table.c_str());
    blobmsg_add_u32(b, "metric", uint32_t(i->metric));
    blobmsg_add_u32(b, "dns_metric", uint32_t(i->dns_metric));
    blobmsg_add_bool(b, "delegation", i->delegate);
    if (i->has_ip6weight)
        blobmsg_add_u32(b, "ip6weight", uint32_t(i->ip6weight));
    // applied holds the configured part alone, so the protocol's entries and the host routes are
    // added to the copy below. When the interface is not up, the main arrays are empty and the
    // configured settings appear under "inactive".
    ip_settings shown = i->state == IFS_UP ? i->applied : ip_settings{};
    if (i->state == IFS_UP) {
        shown.dns = i->cfg.dns;
        shown.dns_search = i->cfg.dns_search;
        if (i->peerdns) {
            shown.dns.insert(shown.dns.end(), i->proto_set.dns.begin(), i->proto_set.dns.end());
            shown.dns_search.insert(shown.dns_search.end(), i->proto_set.dns_search.begin(),
                                    i->proto_set.dns_search.end());
        }
        shown.addrs.insert(shown.addrs.end(), i->proto_set.addrs.begin(), i->proto_set.addrs.end());
        shown.routes.insert(shown.routes.end(), i->proto_set.routes.begin(), i->proto_set.routes.end());
        shown.routes.insert(shown.routes.end(), i->host_routes.begin(), i->host_routes.end());
        shown.neighbors.insert(shown.neighbors.end(), i->proto_set.neighbors.begin(),
                               i->proto_set.neighbors.end());
        shown.prefixes.insert(shown.prefixes.end(), i->proto_set.prefixes.begin(),
                              i->proto_set.prefixes.end());
    }
    put_settings_arrays(b, shown, true);
    void *t = blobmsg_open_table(b, "inactive");
    put_settings_arrays(b, i->state == IFS_UP ? ip_settings{} : i->cfg, true);
    blobmsg_close_table(b, t);
    void *dt = blobmsg_open_table(b, "data");
    if (!i->data.empty()) {
        // The bytes were stored as one whole attribute, so they can be read as one again. Its
        // fields are copied into the open table one by one.
        blob_attr *d = reinterpret_cast<blob_attr *>(i->data.data());
        blob_attr *cur;
        size_t rem;
        blobmsg_for_each_attr(cur, d, rem) blobmsg_add_blob(b, cur);
    }
    blobmsg_close_table(b, dt);
    if (!i->errors.empty()) {
        void *a = blobmsg_open_array(b, "errors");
        for (const std::string &e : i->errors) {
            void *et = blobmsg_open_table(b, nullptr);
            blobmsg_add_string(b, "subsystem", i->proto.c_str());
            blobmsg_add_string(b, "code", e.c_str());
            blobmsg_close_table(b, et);
        }
        blobmsg_close_array(b, a);
    }
}

// Finds the interface whose object received a call, by the object's address. Null means that the
// call came in on the common "network.interface" object.
interface *iface_of(qobi_object *obj)
{
    for (auto &p : g_ifaces)
        if (&p.second->obj == obj)
            return p.second.get();
    return nullptr;
}

int iface_method(qobi_context *ctx, qobi_object *obj, qobi_request_data *req, const char *method,
                 blob_attr *msg)
{
    interface *i = iface_of(obj);
    // dump belongs to the common object. On an interface's own object it falls through to the end
    // and is answered as not supported, while any other method on the common object is answered as
    // not found.
    if (!strcmp(method, "dump") && !i) {
        blob_buf_init(&g_b, 0);
        void *a = blobmsg_open_array(&g_b, "interface");
        for (auto &p : g_ifaces) {
            void *t = blobmsg_open_table(&g_b, nullptr);
            blobmsg_add_string(&g_b, "interface", p.first.c_str());
            iface_status(&g_b, p.second.get());
            blobmsg_close_table(&g_b, t);
        }
        blobmsg_close_array(&g_b, a);
        return qobi_send_reply(ctx, req, g_b.head);
    }
    if (!i)
        return QOBI_STATUS_NOT_FOUND;
    if (!strcmp(method, "status")) {
        blob_buf_init(&g_b, 0);
        iface_status(&g_b, i);
        return qobi_send_reply(ctx, req, g_b.head);
    }
    if (!strcmp(method, "up")) {
        // Set before the test, so the request is remembered: an interface that is not available
        // yet starts by itself when its protocol reports it available.
        i->autostart = true;
        if (!iface_can_start(i))
            return QOBI_STATUS_UNKNOWN_ERROR;
        iface_set_up(i);
        // A start that failed at once (no device, a device that could not
        // be claimed) is not reported as done; its errors are in `status`.
        if (i->state == IFS_DOWN && !i->errors.empty())
            return QOBI_STATUS_UNKNOWN_ERROR;
        return 0;
    }
    if (!strcmp(method, "down")) {
        // Keeps the interface down through carrier changes and through reloads of an unchanged
        // section, until up is called or its section changes.
        i->autostart = false;
        iface_set_down(i);
        return 0;
    }
    if (!strcmp(method, "renew")) {
        // A script protocol with a renew handler renews; others have nothing to do.
        auto h = g_handlers.find(i->proto);
        if (h == g_handlers.end() || !h->second.renew || (i->state != IFS_UP && i->state != IFS_SETUP))
            return 0;
        run_proto_script(i, h->second, "renew");
        return 0;
    }
    if (!strcmp(method, "set_data")) {
        // The message's fields join the interface's data table, replacing
        // those of the same name.
        blob_buf b = {};
        blobmsg_buf_init(&b);
        blob_attr *cur;
        size_t rem;
        if (!i->data.empty()) {
            blob_attr *d = reinterpret_cast<blob_attr *>(i->data.data());
            blobmsg_for_each_attr(cur, d, rem) {
                bool replaced = false;
                blob_attr *m;
                size_t mrem;
                // Names in the message win: a stored field with the same name is dropped here and
                // the new one is added after the loop.
                blob_for_each_attr(m, msg, mrem) replaced |= !strcmp(blobmsg_name(m), blobmsg_name(cur));
                if (!replaced)
                    blobmsg_add_blob(&b, cur);
            }
        }
        blob_for_each_attr(cur, msg, rem) blobmsg_add_blob(&b, cur);
        blob_buf tb = {};
        blobmsg_buf_init(&tb);
        // Wrapped in a table named "data", which gives the stored bytes the shape they have when a
        // protocol sends them. Readers of i->data then need to know one form only.
        blobmsg_add_field(&tb, BLOBMSG_TYPE_TABLE, "data", blob_data(b.head), unsigned(blob_len(b.head)));
        blob_attr *field = static_cast<blob_attr *>(blob_data(tb.head));
        const uint8_t *raw = reinterpret_cast<const uint8_t *>(field);
        // The padded length is stored, as proto_update does it too, so that both ways of setting
        // the data compare byte for byte.
        i->data.assign(raw, raw + blob_pad_len(field));
        blob_buf_free(&tb);
        blob_buf_free(&b);
        if (i->state == IFS_UP) {
            i->updated = UPDATED_DATA;
            iface_event(i, IFEV_UPDATE);
        }
        return 0;
    }
    if (!strcmp(method, "add_device") || !strcmp(method, "remove_device")) {
        // Ports of an interface's bridge, for as long as the daemon runs.
        blob_attr *tb[3];
        blobmsg_parse(dev_name_attrs, 3, tb, blob_data(msg), unsigned(blob_len(msg)));
        if (!tb[0] || !device_name_ok(blobmsg_get_string(tb[0])))
            return QOBI_STATUS_INVALID_ARGUMENT;
        // The main device has to be a bridge; no record is made for a name that is not known yet.
        device *br = device_get(i->device_name, false);
        if (!br || br->kind != DK_BRIDGE)
            return QOBI_STATUS_NOT_SUPPORTED;
        std::string port = blobmsg_get_string(tb[0]);
        auto at = std::find(br->ports.begin(), br->ports.end(), port);
        if (!strcmp(method, "add_device")) {
            if (at != br->ports.end())
                return 0;
            // Listed even when the bridge is not in use. The next claim of the bridge adds all
            // listed ports, this one included.
            br->ports.push_back(port);
            if (br->active)
                bridge_add_port(br, port);
        } else {
            if (at == br->ports.end())
                return QOBI_STATUS_NOT_FOUND;
            // Off the list first, then detached. For a port that never joined, bridge_remove_port
            // does nothing.
            br->ports.erase(at);
            bridge_remove_port(port);
        }
        return 0;
    }
    if (!strcmp(method, "prepare"))
        return 0;
    if (!strcmp(method, "remove")) {
        // Interfaces from the configuration are removed by deleting their section and reloading.
        // Only those made by add_dynamic can go this way.
        if (!i->dynamic)
            return QOBI_STATUS_INVALID_COMMAND;
        iface_set_down(i);
        // Frees the record together with the object this call came in on, so neither is used after
        // it.
        iface_free(i);
        return 0;
    }
    return QOBI_STATUS_NOT_SUPPORTED;
}

// Action 0: the protocol's addresses, routes and DNS, and its link state.
bool parse_proto_settings(interface *i, blob_attr **tb, blob_attr *msg, ip_settings *out)
{
    // Reads what a script reported into out. Entries are taken one by one: one that is incomplete
    // or does not parse is left out and the others count, so the result may hold less than the
    // message did.
    static const blobmsg_policy extra[2] = {{"ipaddr", BLOBMSG_TYPE_ARRAY}, {"ip6addr", BLOBMSG_TYPE_ARRAY}};
    blob_attr *ex[2];
    blobmsg_parse(extra, 2, ex, blob_data(msg), unsigned(blob_len(msg)));
    for (int k = 0; k < 2; k++) {
        if (!ex[k])
            continue;
        int family = k ? AF_INET6 : AF_INET;
        blob_attr *cur;
        size_t rem;
        blobmsg_for_each_attr(cur, ex[k], rem) {
            if (blobmsg_type(cur) != BLOBMSG_TYPE_TABLE)
                continue;
            enum { A_IP, A_MASK, A_BCAST, A_PTP, A_PREF, A_VALID, A_MAX };
            static const blobmsg_policy ap[A_MAX] = {
                {"ipaddr", BLOBMSG_TYPE_STRING}, {"mask", BLOBMSG_TYPE_STRING},
                {"broadcast", BLOBMSG_TYPE_STRING}, {"ptp", BLOBMSG_TYPE_STRING},
                {"preferred", BLOBMSG_TYPE_INT32}, {"valid", BLOBMSG_TYPE_INT32}};
            blob_attr *at[A_MAX];
            blobmsg_parse(ap, A_MAX, at, blobmsg_data(cur), unsigned(blobmsg_data_len(cur)));
            addr_entry e;
            if (!at[A_IP] || !parse_ip(family, blobmsg_get_string(at[A_IP]), &e.addr))
                continue;
            // Without a mask the address stands alone, with 32 or 128 bits. The value also serves
            // as the upper limit for the mask given below.
            e.mask = family == AF_INET ? 32 : 128;
            if (at[A_MASK]) {
                const char *mt = blobmsg_get_string(at[A_MASK]);
                int m = strchr(mt, '.') ? netmask_to_prefix(mt) : atoi(mt);
                if (m < 0 || m > e.mask)
                    continue;
                e.mask = m;
            }
            if (at[A_BCAST])
                e.has_broadcast = parse_ip(AF_INET, blobmsg_get_string(at[A_BCAST]), &e.broadcast);
            if (at[A_PTP])
                e.has_ptp = parse_ip(family, blobmsg_get_string(at[A_PTP]), &e.ptp);
            if (at[A_PREF])
                e.preferred = blobmsg_get_u32(at[A_PREF]);
            if (at[A_VALID])
                e.valid = blobmsg_get_u32(at[A_VALID]);
            out->addrs.push_back(e);
        }
    }
    for (int k = 0; k < 2; k++) {
        blob_attr *routes = tb[k ? NOTIFY_ROUTES6 : NOTIFY_ROUTES];
        if (!routes)
            continue;
        int family = k ? AF_INET6 : AF_INET;
        blob_attr *cur;
        size_t rem;
        blobmsg_for_each_attr(cur, routes, rem) {
            if (blobmsg_type(cur) != BLOBMSG_TYPE_TABLE) {
                ULOG_ERR("%s(%d): Ignore wrong route type: %d\n", __func__, __LINE__, blobmsg_type(cur));
                continue;
            }
            enum { R_TARGET, R_MASK, R_GW, R_METRIC, R_SOURCE, R_TABLE, R_MAX };
            static const blobmsg_policy rp[R_MAX] = {
                {"target", BLOBMSG_TYPE_STRING}, {"netmask", BLOBMSG_TYPE_STRING},
                {"gateway", BLOBMSG_TYPE_STRING}, {"metric", BLOBMSG_TYPE_INT32},
                {"source", BLOBMSG_TYPE_STRING}, {"table", BLOBMSG_TYPE_STRING}};
            blob_attr *rt[R_MAX];
            blobmsg_parse(rp, R_MAX, rt, blobmsg_data(cur), unsigned(blobmsg_data_len(cur)));
            route_entry r;
            if (!rt[R_TARGET] || !parse_ip(family, blobmsg_get_string(rt[R_TARGET]), &r.target)) {
                ULOG_ERR("%s(%d): Failed to parse route target: %s\n", __func__, __LINE__,
                         rt[R_TARGET] ? blobmsg_get_string(rt[R_TARGET]) : "");
                continue;
            }
            // A route without a netmask leads to a single host.
            r.mask = rt[R_MASK] ? atoi(blobmsg_get_string(rt[R_MASK])) : (family == AF_INET ? 32 : 128);
            if (r.mask < 0 || r.mask > (family == AF_INET ? 32 : 128))
                continue;
            if (rt[R_GW]) {
                if (!parse_ip(family, blobmsg_get_string(rt[R_GW]), &r.nexthop)) {
                    ULOG_ERR("%s(%d): Failed to parse route gateway: %s\n", __func__, __LINE__,
                             blobmsg_get_string(rt[R_GW]));
                    continue;
                }
                r.has_nexthop = true;
            }
            if (rt[R_SOURCE]) {
                std::string src = blobmsg_get_string(rt[R_SOURCE]);
                // The source may carry a prefix length, which is cut off: only the address before
                // the slash is used.
                src = src.substr(0, src.find('/'));
                if (!parse_ip(family, src, &r.source)) {
                    ULOG_ERR("%s(%d): Failed to parse route source: %s\n", __func__, __LINE__, src.c_str());
                    continue;
                }
                r.has_source = true;
            }
            // A route without a metric of its own takes the interface's, so that ip routes of two
            // interfaces rank the way the configuration says.
            r.metric = rt[R_METRIC] ? int(blobmsg_get_u32(rt[R_METRIC])) : i->metric;
            // The interface's table is the default; a table named in the route replaces it, and a
            // name that does not resolve drops the route instead of putting it into the wrong
            // table.
            r.table = family == AF_INET6 ? i->table6 : i->table;
            if (rt[R_TABLE] && !resolve_rt_table(blobmsg_get_string(rt[R_TABLE]), read_file(g_opt.rt_tables), &r.table)) {
                ULOG_ERR("%s(%d): Failed to resolve routing table: %s\n", __func__, __LINE__,
                         blobmsg_get_string(rt[R_TABLE]));
                continue;
            }
            out->routes.push_back(r);
        }
    }
    for (int k = 0; k < 2; k++) {
        blob_attr *list = tb[k ? NOTIFY_DNS_SEARCH : NOTIFY_DNS];
        if (!list)
            continue;
        blob_attr *cur;
        size_t rem;
        blobmsg_for_each_attr(cur, list, rem) {
            if (blobmsg_type(cur) != BLOBMSG_TYPE_STRING)
                continue;
            std::string v = blobmsg_get_string(cur);
            ip_addr a;
            // In the first round (k is 0) an entry must be an IPv4 or IPv6 address, in the second
            // a domain name. What fits neither is logged and not stored.
            if (!k && parse_ip(AF_INET, v, &a))
                ULOG_INFO("%s(%d): Add IPv%c DNS server: %s\n", __func__, __LINE__, '4', v.c_str());
            else if (!k && parse_ip(AF_INET6, v, &a))
                ULOG_INFO("%s(%d): Add IPv%c DNS server: %s\n", __func__, __LINE__, '6', v.c_str());
            else if (k && domain_ok(v))
                ULOG_INFO("%s(%d): Add DNS search domain: %s\n", __func__, __LINE__, v.c_str());
            else {
                ULOG_WARN("Ignoring DNS %s that is not valid: '%s'\n", k ? "domain" : "server", v.c_str());
                continue;
            }
            (k ? out->dns_search : out->dns).push_back(v);
        }
    }
    for (int k = 0; k < 2; k++) {
        blob_attr *list = tb[k ? NOTIFY_NEIGHBOR6 : NOTIFY_NEIGHBOR];
        if (!list)
            continue;
        int family = k ? AF_INET6 : AF_INET;
        blob_attr *cur;
        size_t rem;
        blobmsg_for_each_attr(cur, list, rem) {
            if (blobmsg_type(cur) != BLOBMSG_TYPE_TABLE) {
                ULOG_ERR("%s(%d): Ignore wrong neighbor type: %d\n", __func__, __LINE__, blobmsg_type(cur));
                continue;
            }
            enum { N_IP, N_MAC, N_PROXY, N_ROUTER, N_MAX };
            static const blobmsg_policy np[N_MAX] = {
                {"ipaddr", BLOBMSG_TYPE_STRING}, {"mac", BLOBMSG_TYPE_STRING},
                {"proxy", BLOBMSG_TYPE_BOOL}, {"router", BLOBMSG_TYPE_BOOL}};
            blob_attr *nt[N_MAX];
            blobmsg_parse(np, N_MAX, nt, blobmsg_data(cur), unsigned(blobmsg_data_len(cur)));
            neigh_entry n;
            if (!nt[N_IP] || !parse_ip(family, blobmsg_get_string(nt[N_IP]), &n.addr))
                continue;
            if (nt[N_MAC]) {
                if (!parse_mac(blobmsg_get_string(nt[N_MAC]), n.mac))
                    continue;
                n.has_mac = true;
            }
            n.proxy = nt[N_PROXY] && blobmsg_get_bool(nt[N_PROXY]);
            // The router flag exists for IPv6 neighbours only, so it is ignored in the IPv4 list.
            n.router = k && nt[N_ROUTER] && blobmsg_get_bool(nt[N_ROUTER]);
            out->neighbors.push_back(n);
        }
    }
    static const blobmsg_policy pp = {"ip6prefix", BLOBMSG_TYPE_ARRAY};
    blob_attr *prefixes;
    blobmsg_parse(&pp, 1, &prefixes, blob_data(msg), unsigned(blob_len(msg)));
    for (const std::string &t : attr_strings(prefixes)) {
        prefix_entry pe;
        if (parse_prefix_entry(t, &pe))
            out->prefixes.push_back(pe);
        else
            ULOG_ERR("%s(%d): Failed to parse IPv6 prefix: %s\n", __func__, __LINE__, t.c_str());
    }
    return true;
}

// Handles a protocol's report. Link down withdraws its settings; link up either finishes a setup
// or, when already up, replaces the old settings with the new ones. In any other state a link-up
// report changes no settings.
int proto_update(interface *i, blob_attr **tb, blob_attr *msg)
{
    // A message without link-up counts as link down.
    bool link_up = tb[NOTIFY_LINK_UP] && blobmsg_get_bool(tb[NOTIFY_LINK_UP]);
    if (!link_up) {
        if (i->state == IFS_UP) {
            iface_handle(i, PROTO_EV_LINK_LOST, false);
            // Cleared after the state machine ran, because that still needs the old settings to
            // remove them from the kernel.
            i->proto_set = {};
        }
        return 0;
    }
    ip_settings next;
    parse_proto_settings(i, tb, msg, &next);
    bool data_changed = false;
    if (tb[NOTIFY_DATA]) {
        const uint8_t *d = static_cast<const uint8_t *>(static_cast<const void *>(tb[NOTIFY_DATA]));
        // A copy of the whole attribute, header and padding included. The comparison is byte by
        // byte, so the same fields in another order count as changed data.
        std::vector<uint8_t> nd(d, d + blob_pad_len(tb[NOTIFY_DATA]));
        data_changed = nd != i->data;
        i->data = std::move(nd);
    }
    // With keep set, a report that brings neither addresses nor routes leaves the current settings
    // as they are. DNS, neighbours and prefixes of such a message are dropped with it.
    if (tb[NOTIFY_KEEP] && blobmsg_get_bool(tb[NOTIFY_KEEP]) && next.addrs.empty() && next.routes.empty())
        next = i->proto_set;
    if (i->state == IFS_SETUP) {
        // Stored before the event, as the state machine's up step applies proto_set.
        i->proto_set = next;
        i->updated = 0;
        iface_handle(i, PROTO_EV_UP, false);
        return 0;
    }
    if (i->state != IFS_UP)
        return 0;
    // Worked out before proto_set is replaced, since both versions are needed. The bits go to the
    // hotplug call and to status.
    i->updated = settings_diff(next, i->proto_set) | (data_changed ? UPDATED_DATA : 0);
    bool changed = !(next == i->proto_set) || data_changed;
    if (changed) {
        iface_netns in(i);
        if (i->netns < 0 || in.entered) {
            const std::string &dev = l3_name(i);
            // Old routes are all removed and set again by apply_settings. Addresses and neighbours
            // are removed only if the new settings lack them, so an address that stays is not
            // taken away and connections on it survive.
            for (auto it = i->proto_set.routes.rbegin(); it != i->proto_set.routes.rend(); ++it)
                nl_route(dev, *it, false);
            for (const neigh_entry &n : i->proto_set.neighbors)
                if (std::find(next.neighbors.begin(), next.neighbors.end(), n) == next.neighbors.end())
                    nl_neigh(dev, n, false);
            for (const addr_entry &a : i->proto_set.addrs)
                if (std::find(next.addrs.begin(), next.addrs.end(), a) == next.addrs.end())
                    nl_address(dev, a, false);
        }
        i->proto_set = next;
        apply_settings(i, next, true);
        // The interface was up before and stays up, and the DNS servers may have changed, so the
        // resolver files are rewritten here directly.
        write_resolv();
    }
    iface_handle(i, PROTO_EV_UP, changed);
    return 0;
}

// Runs when a protocol's task ends. If that was expected, or the interface is already on its way
// down, only the record is updated.
void task_exited(uloop_process *p, int status)
{
    for (auto &e : g_ifaces) {
        interface *i = e.second.get();
        if (&i->task_proc != p)
            continue;
        i->task = 0;
        ULOG_INFO("%s(%d): Protocol task of interface '%s' ended (%d)\n", __func__, __LINE__,
                  i->name.c_str(), status);
        if (i->restart_blocked || i->state == IFS_DOWN || i->state == IFS_TEARDOWN)
            return;
        // The task is the protocol: take the interface down and start it again.
        iface_set_down(i);
        if (i->autostart && iface_can_start(i))
            iface_set_up(i);
        return;
    }
}

int proto_run_task(interface *i, blob_attr **tb)
{
    // One task per interface: a protocol has to stop the running one before it may start another.
    if (!tb[NOTIFY_COMMAND] || i->task > 0)
        return QOBI_STATUS_INVALID_ARGUMENT;
    std::vector<std::string> argv, env;
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, tb[NOTIFY_COMMAND], rem) {
        // A command is refused as a whole if any part is not a string, since running it with an
        // argument missing could mean something else.
        if (blobmsg_type(cur) != BLOBMSG_TYPE_STRING)
            return QOBI_STATUS_INVALID_ARGUMENT;
        argv.push_back(blobmsg_get_string(cur));
    }
    if (argv.empty() || argv[0].empty())
        return QOBI_STATUS_INVALID_ARGUMENT;
    if (tb[NOTIFY_ENV]) {
        blobmsg_for_each_attr(cur, tb[NOTIFY_ENV], rem) {
            // Entries must have the form NAME=value; anything else is passed over. Given to
            // putenv, a name without an equals sign would remove the variable instead.
            if (blobmsg_type(cur) == BLOBMSG_TYPE_STRING && strchr(blobmsg_get_string(cur), '='))
                env.push_back(blobmsg_get_string(cur));
        }
    }
    pid_t pid = spawn_script(argv, env, -1, i->netns);
    if (pid < 0)
        return QOBI_STATUS_UNKNOWN_ERROR;
    // Kept twice: task tells the rest of the code that a task is running, while the watcher
    // reports its end to task_exited.
    i->task = pid;
    i->task_proc.pid = pid;
    i->task_proc.cb = task_exited;
    uloop_process_add(&i->task_proc);
    return 0;
}

int notify_proto(qobi_context *, qobi_object *obj, qobi_request_data *req, const char *,
                 blob_attr *msg)
{
    interface *i = iface_of(obj);
    // The call may come in on the common object. Then the message's interface field names the one
    // it is meant for.
    if (!i) {
        static const blobmsg_policy p = {"interface", BLOBMSG_TYPE_STRING};
        blob_attr *a;
        blobmsg_parse(&p, 1, &a, blob_data(msg), unsigned(blob_len(msg)));
        if (a) {
            auto it = g_ifaces.find(blobmsg_get_string(a));
            if (it != g_ifaces.end())
                i = it->second.get();
        }
    }
    if (!i)
        return QOBI_STATUS_NOT_FOUND;
    blob_attr *tb[NOTIFY_MAX];
    blobmsg_parse(notify_attrs, NOTIFY_MAX, tb, blob_data(msg), unsigned(blob_len(msg)));
    if (!tb[NOTIFY_ACTION])
        return QOBI_STATUS_INVALID_ARGUMENT;
    int action = int(blobmsg_get_u32(tb[NOTIFY_ACTION]));
    bool script = i->proto != "static" && i->proto != "none";
    // Decides by the caller's user, the action, the kind of protocol and the present state whether
    // the action may go on. It comes before the switch, so no action has an effect without it.
    if (int st = notify_admission(req->acl_user, action, script, i->state))
        return st;
    switch (action) {
    // Errors are added to those already recorded; the next start clears them. Entries that are not
    // strings are ignored.
    case 3:
        if (tb[NOTIFY_ERROR]) {
            blob_attr *cur;
            size_t rem;
            blobmsg_for_each_attr(cur, tb[NOTIFY_ERROR], rem) {
                if (blobmsg_type(cur) == BLOBMSG_TYPE_STRING)
                    i->errors.push_back(blobmsg_get_string(cur));
            }
        }
        return 0;
    case 5:
        if (!tb[NOTIFY_AVAILABLE])
            return QOBI_STATUS_INVALID_ARGUMENT;
        i->available = blobmsg_get_bool(tb[NOTIFY_AVAILABLE]);
        // From now on the protocol's word counts: a later configuration does not put the default
        // back.
        i->available_set = true;
        ULOG_INFO("%s(%d): Interface '%s', available=%d\n", __func__, __LINE__, i->name.c_str(),
                  int(i->available));
        if (i->available && i->state == IFS_DOWN && i->autostart && iface_can_start(i))
            iface_set_up(i);
        else if (!i->available && i->state != IFS_DOWN)
            iface_set_down(i);
        return 0;
    case 7:
        // The code goes in before the down. A down does not clear errors, so status still shows it
        // afterwards.
        i->errors.push_back("SETUP_FAILED");
        iface_set_down(i);
        return 0;
    case 0:
        return proto_update(i, tb, msg);
    case 1:
        return proto_run_task(i, tb);
    case 2:
        // The number is cut to the range 0 to 63, so 79 becomes 15. Without a number the task gets
        // SIGTERM.
        if (i->task > 0)
            kill(i->task, tb[NOTIFY_SIGNAL] ? int(blobmsg_get_u32(tb[NOTIFY_SIGNAL])) & 0x3f : SIGTERM);
        return 0;
    case 4:
        // The protocol announces that its task's end is no failure, so task_exited will not
        // restart the interface.
        i->restart_blocked = true;
        return 0;
    case 6: {
        // The interface depends on the route to `host` (a tunnel's far
        // end): a host route through another interface keeps it reachable.
        if (!tb[NOTIFY_HOST] || !*blobmsg_get_string(tb[NOTIFY_HOST]))
            return tb[NOTIFY_IFNAME] ? 0 : QOBI_STATUS_INVALID_ARGUMENT;
        ip_addr host;
        const char *h = blobmsg_get_string(tb[NOTIFY_HOST]);
        if (!parse_ip(AF_INET, h, &host) && !parse_ip(AF_INET6, h, &host))
            return QOBI_STATUS_INVALID_ARGUMENT;
        // exclude is true here, so the route is looked for on every interface but this one. A
        // tunnel's own route must not carry the traffic to the tunnel's far end. A failure is
        // logged and the protocol goes on.
        int r = add_host_route(host, i, true);
        if (r)
            ULOG_WARN("%s(%d): No route to host %s for interface '%s'\n", __func__, __LINE__, h,
                      i->name.c_str());
        return 0;
    }
    default:
        return QOBI_STATUS_NOT_SUPPORTED;
    }
}

extern const blobmsg_policy host_route_attrs[4];
extern const blobmsg_policy alias_attrs[2];
extern const blobmsg_policy state_attrs[4];

// ---- host routes ----

bool prefix_contains(const ip_addr &net, int mask, const ip_addr &a)
{
    if (net.family != a.family)
        return false;
    // Whole bytes are compared first, then the bits that remain. A mask of 20 gives two full bytes
    // and 4 bits, and m below becomes 0xf0. A mask of 0 compares nothing and matches every
    // address, as a default route should.
    int full = mask / 8, rest = mask % 8;
    if (memcmp(net.bytes, a.bytes, size_t(full)))
        return false;
    // Also keeps the code from reading past the address: with a full mask such as 128 there is no
    // next byte to look at.
    if (!rest)
        return true;
    uint8_t m = uint8_t(0xff << (8 - rest));
    return (net.bytes[full] & m) == (a.bytes[full] & m);
}

// Adds a host route to `target` through the up interface that reaches it
// best: its connected subnets and its routes, longest prefix first. With
// `only`, that interface alone is looked at; with `exclude`, every other.
// The route goes with its interface's settings at the next down.
int add_host_route(const ip_addr &target, interface *only, bool exclude)
{
    interface *best = nullptr;
    route_entry r;
    // Starts below 0, so that even a default route with mask 0 can win when nothing better is
    // found.
    int best_len = -1;
    for (auto &p : g_ifaces) {
        interface *i = p.second.get();
        // One comparison covers both modes. Without exclude every interface other than only is
        // skipped; with it only itself is skipped. If only is null, no interface is skipped for
        // this reason.
        if (i->state != IFS_UP || (only && exclude == (i == only)))
            continue;
        std::vector<addr_entry> addrs = i->applied.addrs;
        addrs.insert(addrs.end(), i->proto_set.addrs.begin(), i->proto_set.addrs.end());
        // Connected subnets come before routes, and only a longer prefix replaces the best so far.
        // With equal lengths on one interface the direct way wins, with no gateway and in the
        // interface's table.
        for (const addr_entry &a : addrs)
            if (a.mask > best_len && prefix_contains(a.addr, a.mask, target)) {
                best = i;
                best_len = a.mask;
                r = {};
                r.table = i->table;
            }
        std::vector<route_entry> routes = i->applied.routes;
        routes.insert(routes.end(), i->proto_set.routes.begin(), i->proto_set.routes.end());
        for (const route_entry &rt : routes)
            if (rt.mask > best_len && prefix_contains(rt.target, rt.mask, target)) {
                best = i;
                best_len = rt.mask;
                // Takes over the gateway, metric and table of the matching route; the target and
                // mask are overwritten below.
                r = rt;
            }
    }
    if (!best)
        return QOBI_STATUS_NOT_FOUND;
    r.target = target;
    r.mask = target.family == AF_INET ? 32 : 128;
    r.has_source = false;
    // Asking twice for the same host is a success and sends no second request.
    if (std::find(best->host_routes.begin(), best->host_routes.end(), r) != best->host_routes.end())
        return 0;
    iface_netns in(best);
    if ((best->netns >= 0 && !in.entered) || nl_route(l3_name(best), r, true))
        return QOBI_STATUS_UNKNOWN_ERROR;
    // Recorded only after the kernel took the route. The down of that interface removes every
    // route in this list.
    best->host_routes.push_back(r);
    return 0;
}

// ---- dynamic interfaces ----

// Every key of an add_dynamic message must be an option of the interface
// or of its protocol, with the option's type (a string for a list too, as
// in a section: its words become the list).
bool dynamic_options(blob_attr *msg, const std::string &proto, blob_buf *out)
{
    // The interface's own options are searched first, then the protocol's, so a name found in both
    // is checked against the interface's type.
    std::vector<std::pair<const blobmsg_policy *, int>> pols = {{iface_attrs, IFACE_ATTR_MAX}};
    if (proto == "static")
        pols.push_back({static_attrs, STATIC_ATTR_MAX});
    auto h = g_handlers.find(proto);
    if (h != g_handlers.end())
        pols.push_back({h->second.config.data(), int(h->second.config.size())});
    blob_attr *cur;
    size_t rem;
    blobmsg_for_each_attr(cur, msg, rem) {
        const char *name = blobmsg_name(cur);
        // The interface's name is part of the message but not an option.
        if (!strcmp(name, "name"))
            continue;
        const blobmsg_policy *found = nullptr;
        for (auto &p : pols)
            for (int k = 0; k < p.second && !found; k++)
                if (!strcmp(p.first[k].name, name))
                    found = &p.first[k];
        // One unknown key refuses the whole message. In a configuration section, by contrast, such
        // an option is merely left out.
        if (!found)
            return false;
        int t = blobmsg_type(cur);
        if (t == found->type) {
            blobmsg_add_blob(out, cur);
        } else if (found->type == BLOBMSG_TYPE_ARRAY && t == BLOBMSG_TYPE_STRING) {
            // "a b" given for a list option becomes the two items "a" and "b".
            void *a = blobmsg_open_array(out, name);
            for (const std::string &w : attr_strings(cur))
                blobmsg_add_string(out, nullptr, w.c_str());
            blobmsg_close_array(out, a);
        } else {
            return false;
        }
    }
    return true;
}

int add_dynamic_iface(const std::string &name, blob_attr *opts, const std::string &text);

int add_dynamic(blob_attr *msg)
{
    static const blobmsg_policy p[2] = {{"name", BLOBMSG_TYPE_STRING}, {"proto", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[2];
    blobmsg_parse(p, 2, tb, blob_data(msg), unsigned(blob_len(msg)));
    if (!tb[0] || !dynamic_name_ok(blobmsg_get_string(tb[0])))
        return QOBI_STATUS_INVALID_ARGUMENT;
    std::string name = blobmsg_get_string(tb[0]);
    std::string proto = tb[1] ? blobmsg_get_string(tb[1]) : "none";
    blob_buf ob = {};
    blobmsg_buf_init(&ob);
    if (!dynamic_options(msg, proto, &ob)) {
        blob_buf_free(&ob);
        return QOBI_STATUS_INVALID_ARGUMENT;
    }
    // The checked options as text take the place that section_text has for configured interfaces:
    // the same call made again is recognised as no change.
    char *json = blobmsg_format_json(ob.head, true);
    std::string text = json ? json : "";
    free(json);
    int ret = add_dynamic_iface(name, ob.head, text);
    blob_buf_free(&ob);
    return ret;
}

int add_dynamic_iface(const std::string &name, blob_attr *opts, const std::string &text)
{
    interface *i;
    auto it = g_ifaces.find(name);
    if (it != g_ifaces.end()) {
        i = it->second.get();
        // An interface from the configuration cannot be taken over under the same name.
        if (!i->dynamic)
            return QOBI_STATUS_INVALID_ARGUMENT;
        if (i->config == text)
            return 0;
        // Same order as on a reload: down with the old options, then the new ones.
        iface_set_down(i);
        iface_configure(i, opts, text);
        iface_event(i, IFEV_RELOAD);
    } else {
        i = iface_create(name);
        // Marks it as not coming from the file, so that reloads keep it and remove is allowed.
        i->dynamic = true;
        iface_configure(i, opts, text);
        if (!i->config_ok) {
            // Refused: the new interface goes again without a trace.
            qobi_remove_object(g_ctx, &i->obj);
            g_ifaces.erase(name);
            return QOBI_STATUS_INVALID_ARGUMENT;
        }
        iface_event(i, IFEV_CREATE);
    }
    // An existing dynamic interface that got bad options stays, down and with its error in status,
    // but the caller is told.
    if (!i->config_ok)
        return QOBI_STATUS_INVALID_ARGUMENT;
    if (i->autostart && iface_can_start(i))
        iface_set_up(i);
    return 0;
}

// ---- the other objects ----

// Moves the interface's main device into the jail's network namespace,
// named there by `jail_ifname` (else `jail_device`, else its own name).
// The interface's requests follow it there, and so do its protocol
// script's runs and its task.
void iface_enter_jail(interface *i, int nsfd)
{
    if (i->netns >= 0 || i->device_name.empty())
        return;
    if (i->claimed && i->dev) {
        // The claim is given up before the move, because the device leaves the namespace in which
        // the daemon tracks it.
        device_release(i->dev);
        i->dev->users--;
        i->claimed = false;
        i->dev = nullptr;
    }
    std::string inside = !i->jail_ifname.empty() ? i->jail_ifname
                         : !i->jail_device.empty() ? i->jail_device : i->device_name;
    if (!device_name_ok(inside)) {
        ULOG_ERR("%s(%d): Invalid device name '%s' for jail '%s'\n", __func__, __LINE__, inside.c_str(),
                 i->jail.c_str());
        return;
    }
    // The caller closes its descriptor when it is done, so the interface keeps a duplicate for as
    // long as the device is inside. Starting at 3 keeps off the standard descriptors, and
    // close-on-exec keeps it out of the scripts.
    int fd = fcntl(nsfd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0)
        return;
    if (nl_move_link(i->device_name, nsfd, inside)) {
        ULOG_ERR("%s(%d): Failed to move device '%s' into jail '%s'\n", __func__, __LINE__,
                 i->device_name.c_str(), i->jail.c_str());
        close(fd);
        return;
    }
    ULOG_INFO("%s(%d): Device '%s' moved into jail '%s' as '%s'\n", __func__, __LINE__,
              i->device_name.c_str(), i->jail.c_str(), inside.c_str());
    // Set only after the move worked. From here on l3_name returns the inside name, and the
    // netlink requests, script runs and task all go to the jail.
    i->netns = fd;
    i->netns_device = inside;
}

// Brings a moved device back under its own name; the interface stays down
// until its jail starts again.
void iface_leave_jail(interface *i)
{
    if (i->netns < 0)
        return;
    i->autostart = false;
    // The daemon's own namespace, opened before the jail's is entered. The link is sent back
    // through this descriptor and gets its old name on the way.
    int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    bool moved = false;
    if (home >= 0) {
        iface_netns in(i);
        if (in.entered) {
            nl_set_link_up(i->netns_device, false);
            moved = !nl_move_link(i->netns_device, home, i->device_name);
        }
        close(home);
    }
    if (!moved)
        ULOG_ERR("%s(%d): Failed to move device '%s' back from jail '%s'\n", __func__, __LINE__,
                 i->netns_device.c_str(), i->jail.c_str());
    // Done even when the move back failed: the jail is over for this interface, and its requests
    // go to the daemon's namespace again.
    close(i->netns);
    i->netns = -1;
    i->netns_device.clear();
}

int network_method(qobi_context *ctx, qobi_object *, qobi_request_data *req, const char *method,
                   blob_attr *msg)
{
    if (!strcmp(method, "reload")) {
        config_load(true);
        return 0;
    }
    if (!strcmp(method, "restart")) {
        // Everything goes down first, and the load afterwards starts what has autostart set. An
        // interface stopped by a bus down stays down unless its section has changed.
        for (auto &p : g_ifaces)
            iface_set_down(p.second.get());
        config_load(true);
        return 0;
    }
    if (!strcmp(method, "get_proto_handlers")) {
        blob_buf_init(&g_b, 0);
        // These two have no entry in the handler map, so they are described by hand in the same
        // form as the script protocols below.
        for (const char *name : {"static", "none"}) {
            void *t = blobmsg_open_table(&g_b, name);
            blobmsg_add_bool(&g_b, "no_device", !strcmp(name, "none"));
            void *c = blobmsg_open_table(&g_b, "config");
            if (!strcmp(name, "static"))
                for (const blobmsg_policy &p : static_attrs)
                    blobmsg_add_u32(&g_b, p.name, uint32_t(p.type));
            blobmsg_close_table(&g_b, c);
            blobmsg_close_table(&g_b, t);
        }
        for (auto &h : g_handlers) {
            void *t = blobmsg_open_table(&g_b, h.first.c_str());
            blobmsg_add_bool(&g_b, "no_device", h.second.no_device);
            void *c = blobmsg_open_table(&g_b, "config");
            for (const blobmsg_policy &p : h.second.config)
                blobmsg_add_u32(&g_b, p.name, uint32_t(p.type));
            blobmsg_close_table(&g_b, c);
            blobmsg_close_table(&g_b, t);
        }
        return qobi_send_reply(ctx, req, g_b.head);
    }
    if (!strcmp(method, "netns_updown")) {
        static const blobmsg_policy p[2] = {{"jail", BLOBMSG_TYPE_STRING}, {"start", BLOBMSG_TYPE_BOOL}};
        blob_attr *tb[2];
        blobmsg_parse(p, 2, tb, blob_data(msg), unsigned(blob_len(msg)));
        if (!tb[0] || !jail_name_ok(blobmsg_get_string(tb[0])))
            return QOBI_STATUS_INVALID_ARGUMENT;
        // The interfaces that belong to the jail come up with it and go
        // down when it stops.
        std::string jail = blobmsg_get_string(tb[0]);
        // A message without start counts as a stop.
        bool start = tb[1] && blobmsg_get_bool(tb[1]);
        std::vector<interface *> list;
        for (auto &e : g_ifaces)
            if (e.second->jail == jail)
                list.push_back(e.second.get());
        // A jail with a network namespace of its own (bound where `ip
        // netns` keeps them) takes their devices with it.
        int nsfd = open(("/var/run/netns/" + jail).c_str(), O_RDONLY | O_CLOEXEC);
        for (interface *i : list) {
            // Moving a device needs its interface down. The next condition then finds it down and
            // starts it inside the jail.
            if (start && nsfd >= 0 && i->netns < 0 && i->state != IFS_DOWN)
                iface_set_down(i); // to come up again in the jail
            if (start && i->state == IFS_DOWN && iface_can_start(i)) {
                i->autostart = true;
                if (nsfd >= 0)
                    iface_enter_jail(i, nsfd);
                iface_set_up(i);
            } else if (!start) {
                // Down before leaving: the settings have to be removed while requests still go to
                // the jail's namespace.
                iface_set_down(i);
                iface_leave_jail(i);
            }
        }
        if (nsfd >= 0)
            close(nsfd);
        return 0;
    }
    if (!strcmp(method, "add_dynamic"))
        return add_dynamic(msg);
    if (!strcmp(method, "add_host_route")) {
        blob_attr *tb[4];
        blobmsg_parse(host_route_attrs, 4, tb, blob_data(msg), unsigned(blob_len(msg)));
        ip_addr target;
        bool v6 = tb[1] && blobmsg_get_bool(tb[1]);
        if (!tb[0] || !parse_ip(v6 ? AF_INET6 : AF_INET, blobmsg_get_string(tb[0]), &target))
            return QOBI_STATUS_INVALID_ARGUMENT;
        interface *only = nullptr;
        if (tb[2]) {
            auto it = g_ifaces.find(blobmsg_get_string(tb[2]));
            // An unknown interface is an error, not a search among all of them, which is what a
            // null only would mean.
            if (it == g_ifaces.end())
                return QOBI_STATUS_NOT_FOUND;
            only = it->second.get();
        }
        return add_host_route(target, only, tb[3] && blobmsg_get_bool(tb[3]));
    }
    return QOBI_STATUS_NOT_SUPPORTED;
}

// Cuts newlines and blanks off the end, so that values from sysfs can be compared and shown. A
// file that cannot be read gives "".
std::string read_line(const std::string &path)
{
    std::string s = read_file(path);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// The device state: what the daemon knows, then the kernel's values where
// the kernel has the device.
void device_status(blob_buf *b, device *d)
{
    blob_attr *tb[DEV_ATTR_MAX];
    device_parse(d, tb, nullptr);
    blobmsg_add_bool(b, "external", d->kind == DK_PLAIN);
    blobmsg_add_bool(b, "present", d->present);
    blobmsg_add_string(b, "type", d->type.c_str());
    blobmsg_add_bool(b, "carrier", d->carrier);
    blobmsg_add_bool(b, "auth_status", d->auth_status);
    if (tb[DEV_ATTR_CONDUIT])
        blobmsg_add_string(b, "conduit", blobmsg_get_string(tb[DEV_ATTR_CONDUIT]));
    // Without a link there is nothing to read from the kernel, so the answer ends with what the
    // daemon knows itself.
    if (!d->present)
        return;
    const std::string sys = "/sys/class/net/" + d->name + "/";
    const std::string &n = d->name;
    long v, flags = 0;
    std::string fl = read_line(sys + "flags");
    // The file has hexadecimal text with a prefix, which base 16 accepts: "0x1003" gives 4099.
    if (!fl.empty())
        flags = strtol(fl.c_str(), nullptr, 16);
    // The pattern of this function: a value that cannot be read leaves its key out, and no default
    // is reported in its place.
    if (read_long(sys + "mtu", &v))
        blobmsg_add_u32(b, "mtu", uint32_t(v));
    if (read_sysctl("ipv6/conf", n, "mtu", &v))
        blobmsg_add_u32(b, "mtu6", uint32_t(v));
    std::string mac = read_line(sys + "address");
    if (!mac.empty())
        blobmsg_add_string(b, "macaddr", mac.c_str());
    if (read_long(sys + "tx_queue_len", &v))
        blobmsg_add_u32(b, "txqueuelen", uint32_t(v));
    if (read_sysctl("ipv6/conf", n, "disable_ipv6", &v))
        blobmsg_add_bool(b, "ipv6", !v);
    if (read_sysctl("ipv6/conf", n, "seg6_enabled", &v))
        blobmsg_add_bool(b, "ip6segmentrouting", v);
    blobmsg_add_bool(b, "promisc", flags & LINK_FLAG_PROMISC);
    // 0 means no filtering and has no word in the option, so nothing is shown for it.
    if (read_sysctl("ipv4/conf", n, "rp_filter", &v) && (v == 1 || v == 2))
        blobmsg_add_string(b, "rpfilter", v == 1 ? "strict" : "loose");
    if (read_sysctl("ipv4/conf", n, "accept_local", &v))
        blobmsg_add_bool(b, "acceptlocal", v);
    if (read_sysctl("ipv4/conf", n, "force_igmp_version", &v))
        blobmsg_add_u32(b, "igmpversion", uint32_t(v));
    if (read_sysctl("ipv6/conf", n, "force_mld_version", &v))
        blobmsg_add_u32(b, "mldversion", uint32_t(v));
    static const struct {
        const char *key, *table, *file;
    } neigh[] = {
        {"neigh4reachabletime", "ipv4/neigh", "base_reachable_time_ms"},
        {"neigh6reachabletime", "ipv6/neigh", "base_reachable_time_ms"},
        {"neigh4gcstaletime", "ipv4/neigh", "gc_stale_time"},
        {"neigh6gcstaletime", "ipv6/neigh", "gc_stale_time"},
        {"neigh4locktime", "ipv4/neigh", "locktime"},
    };
    for (const auto &e : neigh)
        if (read_sysctl(e.table, n, e.file, &v))
            blobmsg_add_u32(b, e.key, uint32_t(v));
    if (read_sysctl("ipv6/conf", n, "dad_transmits", &v))
        blobmsg_add_u32(b, "dadtransmits", uint32_t(v));
    auto brport = [&](const char *key, const char *file, bool is_bool) {
        // The brport files exist for bridge ports only; for other devices the read is not even
        // tried.
        if (!d->master.empty() && read_long(sys + "brport/" + file, &v)) {
            if (is_bool)
                blobmsg_add_bool(b, key, v);
            else
                blobmsg_add_u32(b, key, uint32_t(v));
        }
    };
    brport("multicast_to_unicast", "multicast_to_unicast", true);
    brport("multicast_router", "multicast_router", false);
    brport("multicast_fast_leave", "multicast_fast_leave", true);
    blobmsg_add_bool(b, "multicast", flags & LINK_FLAG_MULTICAST);
    brport("learning", "learning", true);
    brport("unicast_flood", "unicast_flood", true);
    static const struct {
        const char *key, *table, *file;
    } bools[] = {
        {"sendredirects", "ipv4/conf", "send_redirects"},
        {"drop_v4_unicast_in_l2_multicast", "ipv4/conf", "drop_unicast_in_l2_multicast"},
        {"drop_v6_unicast_in_l2_multicast", "ipv6/conf", "drop_unicast_in_l2_multicast"},
        {"drop_gratuitous_arp", "ipv4/conf", "drop_gratuitous_arp"},
        {"drop_unsolicited_na", "ipv6/conf", "drop_unsolicited_na"},
        {"arp_accept", "ipv4/conf", "arp_accept"},
    };
    for (const auto &e : bools)
        if (read_sysctl(e.table, n, e.file, &v))
            blobmsg_add_bool(b, e.key, v);
    blobmsg_add_bool(b, "auth", tb_bool(tb[DEV_ATTR_AUTH], false));
    // The driver's own values where it has them.
    bool on;
    if (!eth_get_gro(n, &on))
        blobmsg_add_bool(b, "gro", on);
    else if (tb[DEV_ATTR_GRO])
        blobmsg_add_bool(b, "gro", blobmsg_get_bool(tb[DEV_ATTR_GRO]));
    if (!eth_get_eee(n, &on))
        blobmsg_add_bool(b, "eee", on);
    else if (tb[DEV_ATTR_EEE])
        blobmsg_add_bool(b, "eee", blobmsg_get_bool(tb[DEV_ATTR_EEE]));
    // The link-mode lists stay empty: the daemon keeps no names for the
    // driver's mode bits.
    for (const char *k : {"link-advertising", "link-partner-advertising", "link-supported"})
        blobmsg_close_array(b, blobmsg_open_array(b, k));
    // The file may be unreadable or hold -1 while there is no link, and the key is then left out.
    // 1000 at full duplex is shown as "1000F", an unknown duplex as "1000?".
    if (read_long(sys + "speed", &v) && v > 0) {
        std::string duplex = read_line(sys + "duplex");
        char buf[24];
        snprintf(buf, sizeof buf, "%d%c", int(v), duplex == "full" ? 'F' : duplex == "half" ? 'H' : '?');
        blobmsg_add_string(b, "speed", buf);
    }
    eth_link link;
    if (!eth_get_link(n, &link))
        blobmsg_add_bool(b, "autoneg", link.autoneg == 1);
    void *st = blobmsg_open_table(b, "statistics");
    static const char *const counters[] = {
        "rx_packets", "tx_packets", "rx_bytes", "tx_bytes", "rx_errors", "tx_errors",
        "rx_dropped", "tx_dropped", "multicast", "collisions", "rx_length_errors",
        "rx_over_errors", "rx_crc_errors", "rx_frame_errors", "rx_fifo_errors",
        "rx_missed_errors", "tx_aborted_errors", "tx_carrier_errors", "tx_fifo_errors",
        "tx_heartbeat_errors", "tx_window_errors", "rx_compressed", "tx_compressed",
        "rx_nohandler",
    };
    for (const char *c : counters) {
        std::string t = read_line(sys + "statistics/" + c);
        if (!t.empty())
            blobmsg_add_u64(b, c, strtoull(t.c_str(), nullptr, 10));
    }
    blobmsg_close_table(b, st);
}

int device_method(qobi_context *ctx, qobi_object *, qobi_request_data *req, const char *method,
                  blob_attr *msg)
{
    if (!strcmp(method, "status")) {
        static const blobmsg_policy p = {"name", BLOBMSG_TYPE_STRING};
        blob_attr *n;
        blobmsg_parse(&p, 1, &n, blob_data(msg), unsigned(blob_len(msg)));
        blob_buf_init(&g_b, 0);
        if (n) {
            device *d = device_get(blobmsg_get_string(n), false);
            if (!d)
                return QOBI_STATUS_NOT_FOUND;
            device_status(&g_b, d);
        } else {
            // Without a name every known device is listed under its own name; aliases do not
            // appear.
            for (auto &d : g_devices) {
                void *t = blobmsg_open_table(&g_b, d.first.c_str());
                device_status(&g_b, d.second.get());
                blobmsg_close_table(&g_b, t);
            }
        }
        return qobi_send_reply(ctx, req, g_b.head);
    }
    if (!strcmp(method, "set_alias")) {
        blob_attr *tb[2];
        blobmsg_parse(alias_attrs, 2, tb, blob_data(msg), unsigned(blob_len(msg)));
        if (!tb[0])
            return QOBI_STATUS_INVALID_ARGUMENT;
        std::vector<std::string> names;
        blob_attr *cur;
        size_t rem;
        // All names are checked before anything is changed, so a bad one leaves the aliases as
        // they were.
        blobmsg_for_each_attr(cur, tb[0], rem) {
            if (blobmsg_type(cur) != BLOBMSG_TYPE_STRING || !device_name_ok(blobmsg_get_string(cur)))
                return QOBI_STATUS_INVALID_ARGUMENT;
            names.push_back(blobmsg_get_string(cur));
        }
        device *d = nullptr;
        if (tb[1]) {
            // With create set, so that an alias can be given to a device that is not there yet.
            d = device_get(blobmsg_get_string(tb[1]), true);
            if (!d)
                return QOBI_STATUS_INVALID_ARGUMENT;
        }
        // An alias names one device at a time; without `device` the names
        // are dropped.
        for (auto &e : g_devices) {
            auto &al = e.second->aliases;
            for (const std::string &a : names)
                al.erase(std::remove(al.begin(), al.end(), a), al.end());
        }
        if (d)
            for (const std::string &a : names)
                if (a != d->name && !g_devices.count(a))
                    d->aliases.push_back(a);
        return 0;
    }
    if (!strcmp(method, "set_state")) {
        blob_attr *tb[4];
        blobmsg_parse(state_attrs, 4, tb, blob_data(msg), unsigned(blob_len(msg)));
        if (!tb[0])
            return QOBI_STATUS_INVALID_ARGUMENT;
        device *d = device_get(blobmsg_get_string(tb[0]), false);
        if (!d)
            return QOBI_STATUS_NOT_FOUND;
        if (tb[2])
            d->auth_status = blobmsg_get_bool(tb[2]);
        if (tb[1]) {
            bool defer = blobmsg_get_bool(tb[1]);
            // A deferred device is held down while claimed and comes up
            // when the deferral ends.
            if (defer != d->deferred && d->active)
                nl_set_link_up(d->name, !defer);
            // Stored also for a device that is not claimed; device_claim looks at it and leaves
            // the link down.
            d->deferred = defer;
        }
        return 0;
    }
    if (!strcmp(method, "stp_init")) {
        // Spanning tree starts again on every active bridge that has it on.
        for (auto &e : g_devices) {
            device *d = e.second.get();
            if (d->kind != DK_BRIDGE || !d->active)
                continue;
            blob_attr *tb[DEV_ATTR_MAX], *kt[BOND_ATTR_MAX];
            device_parse(d, tb, kt);
            if (kt[BRIDGE_ATTR_STP] && blobmsg_get_bool(kt[BRIDGE_ATTR_STP])) {
                // Switching off and on makes the kernel begin the spanning tree anew. Bridges
                // without the option are not touched.
                write_sysfs(d->name, "bridge/stp_state", 0);
                write_sysfs(d->name, "bridge/stp_state", 1);
            }
        }
        return 0;
    }
    return QOBI_STATUS_NOT_SUPPORTED;
}

// Answers status with an empty table and accepts every other call without doing anything, so that
// programs expecting the object get a proper reply.
int wireless_method(qobi_context *ctx, qobi_object *, qobi_request_data *req, const char *method,
                    blob_attr *)
{
    if (!strcmp(method, "status")) {
        blob_buf_init(&g_b, 0);
        return qobi_send_reply(ctx, req, g_b.head);
    }
    return 0;
}

const blobmsg_policy host_route_attrs[4] = {
    {"target", BLOBMSG_TYPE_STRING}, {"v6", BLOBMSG_TYPE_BOOL},
    {"interface", BLOBMSG_TYPE_STRING}, {"exclude", BLOBMSG_TYPE_BOOL}};
const blobmsg_policy dynamic_attrs[1] = {{"name", BLOBMSG_TYPE_STRING}};
const blobmsg_policy netns_attrs[2] = {{"jail", BLOBMSG_TYPE_STRING}, {"start", BLOBMSG_TYPE_BOOL}};
const qobi_method network_methods[] = {
    {"restart", network_method, 0, 0, nullptr, 0},
    {"reload", network_method, 0, 0, nullptr, 0},
    {"add_host_route", network_method, 0, 0, host_route_attrs, 4},
    {"get_proto_handlers", network_method, 0, 0, nullptr, 0},
    {"add_dynamic", network_method, 0, 0, dynamic_attrs, 1},
    {"netns_updown", network_method, 0, 0, netns_attrs, 2},
};
const blobmsg_policy dev_status_attrs[1] = {{"name", BLOBMSG_TYPE_STRING}};
const blobmsg_policy alias_attrs[2] = {{"alias", BLOBMSG_TYPE_ARRAY}, {"device", BLOBMSG_TYPE_STRING}};
const blobmsg_policy state_attrs[4] = {{"name", BLOBMSG_TYPE_STRING}, {"defer", BLOBMSG_TYPE_BOOL},
                                       {"auth_status", BLOBMSG_TYPE_BOOL}, {"auth_vlans", BLOBMSG_TYPE_ARRAY}};
const qobi_method device_methods[] = {
    {"status", device_method, 0, 0, dev_status_attrs, 1},
    {"set_alias", device_method, 0, 0, alias_attrs, 2},
    {"set_state", device_method, 0, 0, state_attrs, 4},
    {"stp_init", device_method, 0, 0, nullptr, 0},
};
const qobi_method wireless_methods[] = {
    {"up", wireless_method, 0, 0, nullptr, 0},      {"down", wireless_method, 0, 0, nullptr, 0},
    {"reconf", wireless_method, 0, 0, nullptr, 0},  {"status", wireless_method, 0, 0, nullptr, 0},
    {"notify", wireless_method, 0, 0, nullptr, 0},  {"get_validate", wireless_method, 0, 0, nullptr, 0},
};

// Makes an object and its type from one method table. The count is taken with sizeof, so the
// argument must be the array itself and not a pointer to it.
#define OBJ(var, objname, methods)                                                                  \
    qobi_object_type var##_type = {objname, 0, methods, int(sizeof methods / sizeof methods[0])};   \
    qobi_object var = {objname, 0, nullptr, &var##_type, nullptr, false, methods,                   \
                       int(sizeof methods / sizeof methods[0])}

OBJ(g_network_obj, "network", network_methods);
OBJ(g_device_obj, "network.device", device_methods);
// Shares the method table of the single interfaces; calls on this object reach the handlers with
// an object that iface_of does not find.
OBJ(g_iface_obj, "network.interface", iface_methods);
OBJ(g_wireless_obj, "network.wireless", wireless_methods);

void device_handlers_init()
{
    // Registered first and with the display names as well, so that no external description can
    // take one of them.
    for (const char *t : {"Network device", "bridge", "VLAN", "8021q", "8021ad", "macvlan", "veth",
                          "bonding", "tunnel", "Network alias"})
        device_handler_add({t, false, "", 0});
    glob_t g;
    std::string pat = g_opt.main_path + "/extdev-config/*.json";
    if (glob(pat.c_str(), 0, nullptr, &g))
        return;
    for (size_t k = 0; k < g.gl_pathc; k++) {
        blob_buf b = {};
        blob_buf_init(&b, 0);
        enum { E_NAME, E_QOBI_NAME, E_MAX };
        static const blobmsg_policy ep[E_MAX] = {{"name", BLOBMSG_TYPE_STRING},
                                                 {"qobi_name", BLOBMSG_TYPE_STRING}};
        // Cleared here because the parse is skipped when the JSON is bad; the check below then
        // sees missing fields and logs the file.
        blob_attr *tb[E_MAX] = {};
        if (blobmsg_add_json_from_string(&b, read_file(g.gl_pathv[k]).c_str()))
            blobmsg_parse(ep, E_MAX, tb, blob_data(b.head), unsigned(blob_len(b.head)));
        if (!tb[E_NAME] || !tb[E_QOBI_NAME] || !dynamic_name_ok(blobmsg_get_string(tb[E_QOBI_NAME])) ||
            !*blobmsg_get_string(tb[E_NAME])) {
            ULOG_ERR("Invalid external device handler description %s\n", g.gl_pathv[k]);
        } else {
            device_handler h = {blobmsg_get_string(tb[E_NAME]), true,
                                std::string("network.device.") + blobmsg_get_string(tb[E_QOBI_NAME]), 0};
            // The result is not checked: if the program is not running yet the id stays 0, and
            // object_event fills it in later.
            qobi_lookup_id(g_ctx, h.object.c_str(), &h.obj_id);
            device_handler_add(h);
        }
        blob_buf_free(&b);
    }
    globfree(&g);
}

// External handlers come and go with their objects.
qobi_event_handler g_object_events;

void object_event(qobi_context *, qobi_event_handler *, const char *type, blob_attr *msg)
{
    static const blobmsg_policy p[2] = {{"id", BLOBMSG_TYPE_INT32}, {"path", BLOBMSG_TYPE_STRING}};
    blob_attr *tb[2];
    blobmsg_parse(p, 2, tb, blob_data(msg), unsigned(blob_len(msg)));
    if (!tb[0] || !tb[1])
        return;
    // The handler is registered for two events, added and removed, so anything that is not the
    // first is the second.
    bool add = !strcmp(type, "qobi.object.add");
    for (device_handler &h : g_dev_handlers) {
        if (!h.external || h.object != blobmsg_get_string(tb[1]))
            continue;
        if (add) {
            h.obj_id = blobmsg_get_u32(tb[0]);
            ULOG_INFO("%s: external device handler '%s' is available\n", __func__, h.object.c_str());
            // Its devices' users try again.
            for (auto &e : g_ifaces) {
                interface *i = e.second.get();
                device *d = device_get(i->device_name, false);
                if (d && d->kind == DK_EXTERNAL && d->type == h.type && i->state == IFS_DOWN &&
                    i->autostart && iface_can_start(i))
                    iface_set_up(i);
            }
        } else if (h.obj_id == blobmsg_get_u32(tb[0])) {
            // Cleared only when the id matches, so a late message about an earlier instance does
            // not switch off one that has since registered anew.
            h.obj_id = 0;
            ULOG_WARN("%s: external device handler '%s' disappeared. Waiting for it to re-appear.\n",
                      __func__, h.object.c_str());
        }
    }
}

void usage()
{
    fprintf(stderr,
            "Usage: tovrad [options]\n"
            "Options:\n"
            " -d <mask>:\t\tEnable debug messages\n"
            " -s <path>:\t\tPath to the qobi socket\n"
            " -p <path>:\t\tPath to the main directory (default: /lib/tovrad)\n"
            " -c <path>:\t\tPath to the configuration directory\n"
            " -h <path>:\t\tPath to the hotplug script\n"
            " -r <path>:\t\tPath to resolv.conf\n"
            " -S:\t\t\tUse stderr instead of syslog for log messages\n");
}

// Ends the loop and does nothing more; the interfaces are taken down in main after the loop has
// returned.
void on_signal(int) { uloop_end(); }

// After losing the bus the daemon keeps running and reconnects on a timer;
// the library publishes every object again.
uloop_timeout g_reconnect_timer;
constexpr int RECONNECT_SECONDS = 2;

void reconnect_cb(uloop_timeout *t)
{
    if (qobi_reconnect(g_ctx, g_opt.socket) != 0) {
        ULOG_INFO("%s(%d): failed to reconnect, trying again in %d seconds\n", __func__, __LINE__,
                  RECONNECT_SECONDS);
        // The timer fires once, so each failed attempt has to set it again.
        uloop_timeout_set(t, RECONNECT_SECONDS * 1000);
        return;
    }
    ULOG_INFO("%s(%d): reconnected to qobi, new id: %08x\n", __func__, __LINE__, g_ctx->local_id);
    // The new connection must be added to the loop again, else the calls arriving on it would not
    // be read.
    qobi_add_uloop(g_ctx);
}

// Only starts the timer, so the first attempt comes after two seconds. Interfaces and devices keep
// running without the bus.
void connection_lost(qobi_context *)
{
    g_reconnect_timer.cb = reconnect_cb;
    uloop_timeout_set(&g_reconnect_timer, RECONNECT_SECONDS * 1000);
}

} // namespace

int main(int argc, char **argv)
{
    int ch;
    bool use_stderr = false;
    while ((ch = getopt(argc, argv, "d:s:p:c:h:r:S")) != -1) {
        switch (ch) {
        case 'd': g_opt.debug = atoi(optarg); break;
        case 's': g_opt.socket = optarg; break;
        case 'p': g_opt.main_path = optarg; break;
        case 'c': g_opt.config_dir = optarg; break;
        case 'h': g_opt.hotplug = optarg; break;
        case 'r': g_opt.resolv = optarg; break;
        case 'S': use_stderr = true; break;
        default:
            usage();
            return 1;
        }
    }
    nl_debug = g_opt.debug > 0;
    ulog_open(use_stderr ? ULOG_STDIO : ULOG_SYSLOG, LOG_DAEMON, "tovrad");
    // Writing to a closed socket then returns an error instead of ending the daemon, which is what
    // lets it survive the loss of the bus.
    signal(SIGPIPE, SIG_IGN);
    if (uloop_init() < 0)
        return 1;
    // Needed before anything else looks at links: device_get, the claims and the settings all go
    // through this connection.
    if (nl_open() < 0)
        return 1;
    g_ctx = qobi_connect_timeout(g_opt.socket, 5000);
    if (!g_ctx) {
        ULOG_ERR("Failed to connect to qobi\n");
        return 1;
    }
    g_ctx->connection_lost = connection_lost;
    qobi_add_uloop(g_ctx);
    // A failed publish is logged and the daemon goes on with the objects it could publish.
    for (qobi_object *o : {&g_network_obj, &g_device_obj, &g_iface_obj, &g_wireless_obj})
        if (int r = qobi_add_object(g_ctx, o))
            ULOG_ERR("Failed to publish object '%s': %s\n", o->name, qobi_strerror(r));
    // Presence and carrier: every link now, then each change as it comes.
    int mon = nl_monitor_open();
    if (mon >= 0) {
        nl_monitor_dump(mon);
        // Reads the dump before the configuration is loaded, so that flags and carrier are known
        // when devices get their records. It stops after 100 ms of silence, or after 20 reads so
        // that a steady stream of changes cannot hold up the start.
        for (int k = 0; k < 20; k++) {
            pollfd p = {mon, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                break;
            nl_monitor_read(mon, link_event);
        }
        g_monitor.fd = mon;
        g_monitor.cb = monitor_cb;
        uloop_fd_add(&g_monitor, ULOOP_READ);
    }
    // The order from here on matters: device types and protocols must be known before config_load,
    // because sections that name an unknown type or protocol are set up as ones that cannot start.
    device_handlers_init();
    g_object_events.cb = object_event;
    qobi_register_event_handler(g_ctx, &g_object_events, "qobi.object.add");
    qobi_register_event_handler(g_ctx, &g_object_events, "qobi.object.remove");
    scan_proto_scripts();
    config_load(false);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    uloop_run();
    // After the loop: settings are withdrawn and devices released through netlink, so this has to
    // come before nl_close. The teardown scripts are started but no longer waited for.
    for (auto &p : g_ifaces)
        iface_set_down(p.second.get());
    qobi_free(g_ctx);
    nl_close();
    uloop_done();
    return 0;
}
