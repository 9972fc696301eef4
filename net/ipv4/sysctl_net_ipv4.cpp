// The IPv4 state of each network name space with its defaults, the
// net.ipv4 settings and the per-interface settings under net.ipv4.conf
// ("all", "default" and one directory per device), with the rule that a
// write to "all" or "default" spreads to the devices that have not set the
// entry themselves.
#include <kavro/errno.h>
#include <kavro/inetdevice.h>
#include <kavro/jiffies.h>
#include <kavro/kernel.h>
#include <kavro/mm.h>
#include <kavro/net/ip.h>
#include <kavro/net/netns_ipv4.h>
#include <kavro/net_namespace.h>
#include <kavro/netdevice.h>
#include <kavro/printk.h>
#include <kavro/rtnetlink.h>
#include <kavro/slab.h>
#include <kavro/sysctl.h>
#include <string.h>

#include "ipv4_internal.h"

namespace {

// Index of this file's record in a name space's generic storage. It means nothing before
// registration, which is why net_ipv4 tests the flag below first.
unsigned int ipv4_net_id; // handed out at registration
bool net_ops_registered;

// The per-interface entries in file order, with the "all" and "default"
// start values.
struct conf_row {
    // Also the file name under net/ipv4/conf/<device>; the tables borrow the pointer, so it must
    // be a string that stays in place.
    const char *name;
    int all;
    int dflt;
    unsigned short mode;
};
// A row's position is the index of its int in ipv4_devconf, its bit in state and the i passed to
// ipv4_devconf_write. Rows must therefore keep the order of the fields, and forwarding must stay
// at 0, which the code uses as a literal.
const conf_row conf_rows[IPV4_DEVCONF_MAX] = {
    {"forwarding", 0, 0, 0644},
    {"mc_forwarding", 0, 0, 0444},
    {"bc_forwarding", 0, 0, 0644},
    {"accept_redirects", 1, 1, 0644},
    {"secure_redirects", 1, 1, 0644},
    {"shared_media", 1, 1, 0644},
    {"rp_filter", 0, 0, 0644},
    {"send_redirects", 1, 1, 0644},
    {"accept_source_route", 0, 1, 0644},
    {"accept_local", 0, 0, 0644},
    {"src_valid_mark", 0, 0, 0644},
    {"proxy_arp", 0, 0, 0644},
    {"medium_id", 0, 0, 0644},
    {"bootp_relay", 0, 0, 0644},
    {"log_martians", 0, 0, 0644},
    {"tag", 0, 0, 0644},
    {"arp_filter", 0, 0, 0644},
    {"arp_announce", 0, 0, 0644},
    {"arp_ignore", 0, 0, 0644},
    {"arp_accept", 0, 0, 0644},
    {"arp_notify", 0, 0, 0644},
    {"proxy_arp_pvlan", 0, 0, 0644},
    {"force_igmp_version", 0, 0, 0644},
    {"igmpv2_unsolicited_report_interval", 10000, 10000, 0644},
    {"igmpv3_unsolicited_report_interval", 1000, 1000, 0644},
    {"ignore_routes_with_linkdown", 0, 0, 0644},
    {"drop_gratuitous_arp", 0, 0, 0644},
    {"disable_xfrm", 0, 0, 0644},
    {"disable_policy", 0, 0, 0644},
    {"promote_secondaries", 0, 0, 0644},
    {"route_localnet", 0, 0, 0644},
    {"drop_unicast_in_l2_multicast", 0, 0, 0644},
};

} // namespace

// ---------------------------------------------------------------------------
// Defaults of a new name space.

void ipv4_net_set_defaults(netns_ipv4 *v)
{
    // Times stored here in multiples of HZ are jiffies; the secs and msecs handlers convert them
    // for the files. Fields that are not named keep what the record held before.
    v->sysctl_ip_default_ttl = IPDEFTTL;
    spin_lock_init(&v->ip_local_ports_lock);
    v->ip_local_ports[0] = 32768;
    v->ip_local_ports[1] = 60999;
    spin_lock_init(&v->ping_group_range_lock);
    // Low above high is an empty range: no gid is both at least 1 and at most 0, so
    // ping_group_allowed refuses everyone until an administrator sets a range.
    v->ping_group_range[0] = 1;
    v->ping_group_range[1] = 0;
    // High must stay at or above low, the rule that frag_thresh_handler applies to later writes.
    v->sysctl_ipfrag_high_thresh = 4 * 1024 * 1024;
    v->sysctl_ipfrag_low_thresh = 3 * 1024 * 1024;
    v->sysctl_ipfrag_time = 30 * HZ;
    v->sysctl_ipfrag_max_dist = 64;

    v->sysctl_tcp_max_orphans = 4096;
    v->sysctl_inet_peer_threshold = 4096;
    v->sysctl_inet_peer_minttl = 120 * HZ;
    v->sysctl_inet_peer_maxttl = 600 * HZ;
    v->sysctl_icmp_msgs_per_sec = 1000;
    v->sysctl_icmp_msgs_burst = 50;
    v->sysctl_fib_sync_mem = 512 * 1024;
    v->sysctl_icmp_echo_ignore_broadcasts = 1;
    v->sysctl_icmp_ignore_bogus_error_responses = 1;
    v->sysctl_icmp_ratelimit = 1 * HZ;
    v->sysctl_icmp_ratemask = 0x1818;
    v->sysctl_raw_l3mdev_accept = 1;
    v->sysctl_tcp_ecn = 2;
    v->sysctl_tcp_ecn_fallback = 1;
    v->sysctl_ip_early_demux = 1;
    v->sysctl_udp_early_demux = 1;
    v->sysctl_tcp_early_demux = 1;
    v->sysctl_nexthop_compat_mode = 1;
    v->sysctl_ip_fwd_update_priority = 1;
    v->sysctl_tcp_base_mss = 1024;
    v->sysctl_tcp_min_snd_mss = 48;
    v->sysctl_tcp_mtu_probe_floor = 48;
    v->sysctl_tcp_probe_threshold = 8;
    v->sysctl_tcp_probe_interval = 600;
    v->sysctl_igmp_link_local_mcast_reports = 1;
    v->sysctl_igmp_max_memberships = 20;
    v->sysctl_igmp_max_msf = 10;
    v->sysctl_igmp_qrv = 2;
    // strcpy does not check the size, so a longer default needs a look at the length of the array
    // in netns_ipv4.
    strcpy(v->sysctl_tcp_congestion_control, "cubic");
    strcpy(v->sysctl_tcp_allowed_congestion_control, "reno cubic");
    v->sysctl_tcp_keepalive_time = 7200 * HZ;
    v->sysctl_tcp_keepalive_probes = 9;
    v->sysctl_tcp_keepalive_intvl = 75 * HZ;
    v->sysctl_tcp_syn_retries = 6;
    v->sysctl_tcp_synack_retries = 5;
    v->sysctl_tcp_syncookies = 1;
    v->sysctl_tcp_reordering = 3;
    v->sysctl_tcp_retries1 = 3;
    v->sysctl_tcp_retries2 = 15;
    v->sysctl_tcp_fin_timeout = 60 * HZ;
    v->sysctl_tcp_notsent_lowat = 0xffffffffu;
    v->sysctl_tcp_tw_reuse = 2;
    v->sysctl_tcp_max_tw_buckets = 4096;
    v->sysctl_tcp_max_syn_backlog = 128;
    v->sysctl_tcp_fastopen = 1;
    v->sysctl_fib_multipath_hash_fields = 7;
    v->sysctl_ip_prot_sock = 1024;
    v->sysctl_tcp_sack = 1;
    v->sysctl_tcp_window_scaling = 1;
    v->sysctl_tcp_timestamps = 1;
    v->sysctl_tcp_early_retrans = 3;
    v->sysctl_tcp_recovery = 1;
    v->sysctl_tcp_slow_start_after_idle = 1;
    v->sysctl_tcp_retrans_collapse = 1;
    v->sysctl_tcp_max_reordering = 300;
    v->sysctl_tcp_dsack = 1;
    v->sysctl_tcp_app_win = 31;
    v->sysctl_tcp_adv_win_scale = 1;
    v->sysctl_tcp_frto = 2;
    v->sysctl_tcp_no_ssthresh_metrics_save = 1;
    v->sysctl_tcp_moderate_rcvbuf = 1;
    v->sysctl_tcp_tso_win_divisor = 3;
    v->sysctl_tcp_limit_output_bytes = 1048576;
    v->sysctl_tcp_challenge_ack_limit = 1000;
    v->sysctl_tcp_min_tso_segs = 2;
    v->sysctl_tcp_min_rtt_wlen = 300;
    v->sysctl_tcp_autocorking = 1;
    // Half a second in jiffies; msecs_handler shows it as 500.
    v->sysctl_tcp_invalid_ratelimit = HZ / 2;
    v->sysctl_tcp_pacing_ss_ratio = 200;
    v->sysctl_tcp_pacing_ca_ratio = 120;
    // Memory limits from the pages free for buffers: TCP and UDP take
    // 3/4 L, L and 3/2 L pages (L a sixteenth or an eighth of them, at
    // least 128); the largest socket buffers 32 bytes a page, bounded.
    long pages = (long)nr_free_buffer_pages();
    // With 1000000 pages tcp_l is 62500 and tcp_mem becomes 46875, 62500 and 93750. With 1000
    // pages the sixteenth is 62, so the floor of 128 applies and gives 96, 128 and 192.
    long tcp_l = pages / 16 > 128 ? pages / 16 : 128;
    long udp_l = pages / 8 > 128 ? pages / 8 : 128;
    // Divides before it multiplies, so the result rounds down to a multiple of 3: a tcp_l of 130
    // gives 96, not 97.
    v->sysctl_tcp_mem[0] = tcp_l / 4 * 3;
    v->sysctl_tcp_mem[1] = tcp_l;
    v->sysctl_tcp_mem[2] = tcp_l / 2 * 3;
    v->sysctl_udp_mem[0] = udp_l / 4 * 3;
    v->sysctl_udp_mem[1] = udp_l;
    v->sysctl_udp_mem[2] = udp_l / 2 * 3;
    // 65536 pages give 2097152 bytes, within both bounds below. 1000 pages give 32000, which is
    // raised to 65536 for sending and 131072 for receiving.
    long share = pages * 32;
    v->sysctl_tcp_wmem[0] = 4096;
    v->sysctl_tcp_wmem[1] = 16384;
    // The bounds are applied while the value is still a long; the cast to int comes last, so a
    // large page count cannot overflow it.
    v->sysctl_tcp_wmem[2] = (int)(share < 4194304 ? (share > 65536 ? share : 65536) : 4194304);
    v->sysctl_tcp_rmem[0] = 4096;
    v->sysctl_tcp_rmem[1] = 131072;
    v->sysctl_tcp_rmem[2] = (int)(share < 6291456 ? (share > 131072 ? share : 131072) : 6291456);
    v->sysctl_tcp_comp_sack_delay_ns = 1000000;
    v->sysctl_tcp_comp_sack_slack_ns = 100000;
    v->sysctl_tcp_comp_sack_nr = 44;
    v->sysctl_udp_rmem_min = 4096;
    v->sysctl_udp_wmem_min = 4096;
}

// Fills a whole settings block from conf_rows, from the "all" or the "default" column.
void ipv4_devconf_set_defaults(ipv4_devconf *c, bool all)
{
    int *d = ipv4_devconf_data(c);
    for (int i = 0; i < IPV4_DEVCONF_MAX; i++)
        d[i] = all ? conf_rows[i].all : conf_rows[i].dflt;
    // No bit set means that no entry counts as the block's own, so later writes to "all" or
    // "default" reach it.
    c->state = 0;
}

// ---------------------------------------------------------------------------
// Lookups.

netns_ipv4 *net_ipv4(const net *n)
{
    // Gives nullptr before registration as well as for a null name space. Callers must allow for
    // that, and the lookups below fall back to fixed values.
    if (!n || !net_ops_registered)
        return nullptr;
    return (netns_ipv4 *)net_generic(n, ipv4_net_id);
}

// Address of the counters inside the name space's record, or nullptr as long as there is no
// record.
netns_mib *net_mib(const net *n)
{
    netns_ipv4 *v = net_ipv4(n);
    return v ? &v->mib : nullptr;
}

const ipv4_devconf *ipv4_devconf_all(const net *n)
{
    // Lets callers read settings without a null test, even before registration. It is shared and
    // must not be written, hence the const return type.
    static ipv4_devconf fallback; // all zero: "all" adds nothing
    netns_ipv4 *v = net_ipv4(n);
    return v && v->devconf_all ? v->devconf_all : &fallback;
}

bool ipv4_forwarding(const net *n) { return ipv4_devconf_all(n)->forwarding != 0; }

// Hands out both ends as one consistent pair. The fallback numbers repeat those in
// ipv4_net_set_defaults and have to be changed together with them.
void inet_get_local_port_range(const net *n, int *low, int *high)
{
    netns_ipv4 *v = net_ipv4(n);
    if (!v) {
        *low = 32768;
        *high = 60999;
        return;
    }
    // Under the lock both ends come from the same write; without it a reader could pair a new low
    // with an old high.
    spin_lock(&v->ip_local_ports_lock);
    *low = v->ip_local_ports[0];
    *high = v->ip_local_ports[1];
    spin_unlock(&v->ip_local_ports_lock);
}

bool inet_is_local_reserved_port(const net *n, unsigned short port)
{
    netns_ipv4 *v = net_ipv4(n);
    if (!v || !v->sysctl_local_reserved_ports)
        return false;
    const unsigned long bits = 8 * sizeof(unsigned long);
    // One bit per port. With 64-bit words port 1025 is bit 1 of word 16. An unsigned short cannot
    // index past the 65536 bits.
    return (v->sysctl_local_reserved_ports[port / bits] >> (port % bits)) & 1;
}

bool ping_group_allowed(const net *n, u32 gid)
{
    netns_ipv4 *v = net_ipv4(n);
    if (!v)
        return false;
    spin_lock(&v->ping_group_range_lock);
    // Both ends are included, and a range whose low is above its high matches nobody.
    bool ok = v->ping_group_range[0] <= gid && gid <= v->ping_group_range[1];
    spin_unlock(&v->ping_group_range_lock);
    return ok;
}

// ---------------------------------------------------------------------------
// Per-interface settings: a new device copies "default".

namespace {

// Gives a device its starting settings and its directory. It runs as the hook for new devices and
// once from ipv4_net_state_init for those that already exist.
void conf_init(in_device *in_dev)
{
    netns_ipv4 *v = net_ipv4(dev_net(in_dev->dev));
    if (v && v->devconf_dflt) {
        // Copies the integers alone. Copying the whole structure would also take over the sysctl
        // pointer of "default", and the device would then unregister a directory that is not its
        // own.
        memcpy(ipv4_devconf_data(&in_dev->cnf), ipv4_devconf_data(v->devconf_dflt), IPV4_DEVCONF_MAX * sizeof(int));
    } else {
        ipv4_devconf_set_defaults(&in_dev->cnf, false);
    }
    // The device has set nothing itself yet, so it goes on following "all" and "default".
    in_dev->cnf.state = 0;
    ipv4_conf_register(in_dev);
}

void conf_destroy(in_device *in_dev) { ipv4_conf_unregister(in_dev); }

// The directory path contains the device's name and is fixed at registration, so a rename takes
// the old directory down and puts up one under the current name. The settings and their state bits
// are kept.
void conf_rename(in_device *in_dev)
{
    ipv4_conf_unregister(in_dev);
    ipv4_conf_register(in_dev);
}

// Installed as inetdev_conf_hooks; the three calls are for a new device, a device going away and a
// renamed one.
const inetdev_conf_ops conf_ops = {conf_init, conf_destroy, conf_rename};

// Sets up one name space: plain defaults, then the allocated blocks, then the fragment state, and
// the files last, since they point into what was built before.
int ipv4_net_init(net *n)
{
    netns_ipv4 *v = (netns_ipv4 *)net_generic(n, ipv4_net_id);
    // The way back from the record to its name space; the handlers get only the record and need
    // the net for port lookups and device walks.
    v->owner = n;
    ipv4_net_set_defaults(v);
    v->devconf_all = (ipv4_devconf *)kzalloc(sizeof(ipv4_devconf), GFP_KERNEL);
    v->devconf_dflt = (ipv4_devconf *)kzalloc(sizeof(ipv4_devconf), GFP_KERNEL);
    // One bit for each of 65536 ports makes 8192 bytes. Zeroed memory means that no port is
    // reserved.
    v->sysctl_local_reserved_ports = (unsigned long *)kzalloc(65536 / 8, GFP_KERNEL);
    if (!v->devconf_all || !v->devconf_dflt || !v->sysctl_local_reserved_ports) {
        // kfree accepts nullptr, so whichever of the three allocations succeeded is released
        // without separate tests.
        kfree(v->devconf_all);
        kfree(v->devconf_dflt);
        kfree(v->sysctl_local_reserved_ports);
        return -ENOMEM;
    }
    // Must come after the allocation check and before the files are registered, as the conf files
    // read these blocks directly.
    ipv4_devconf_set_defaults(v->devconf_all, true);
    ipv4_devconf_set_defaults(v->devconf_dflt, false);
    int err = ipfrag_net_init(n);
    if (!err)
        err = ipv4_sysctl_net_register(n, v);
    if (err) {
        ipfrag_net_exit(n);
        kfree(v->devconf_all);
        kfree(v->devconf_dflt);
        kfree(v->sysctl_local_reserved_ports);
    }
    return err;
}

void ipv4_net_exit(net *n)
{
    netns_ipv4 *v = (netns_ipv4 *)net_generic(n, ipv4_net_id);
    // The files go first: their entries point into the record and into the two blocks freed below,
    // and a read must not find them gone.
    ipv4_sysctl_net_unregister(v);
    ipfrag_net_exit(n);
    kfree(v->devconf_all);
    kfree(v->devconf_dflt);
    kfree(v->sysctl_local_reserved_ports);
    v->devconf_all = v->devconf_dflt = nullptr;
}

// Ties the init and exit calls to each name space. The id is written to ipv4_net_id, and the size
// asks for one netns_ipv4 per name space.
pernet_ops_record ipv4_net_ops = {
    {}, ipv4_net_init, nullptr, ipv4_net_exit, nullptr, &ipv4_net_id, sizeof(netns_ipv4),
};

} // namespace

// Call once at start-up; a repeated call returns 0 and does nothing. On success new devices pass
// through conf_ops and existing ones have been given their settings.
int ipv4_net_state_init(void)
{
    if (net_ops_registered)
        return 0;
    // The state is reachable while the name spaces' records are set up.
    net_ops_registered = true;
    int err = register_pernet_subsys(&ipv4_net_ops);
    if (err) {
        // Taking the flag back makes net_ipv4 answer nullptr again and lets a later call retry.
        net_ops_registered = false;
        return err;
    }
    // Set only after registration succeeded, because conf_init copies from the "default" block
    // that ipv4_net_init creates.
    inetdev_conf_hooks = &conf_ops;
    // Devices that got their IPv4 state before: their settings start from
    // "default" now.
    rtnl_lock();
    // The routing lock keeps the device list and the in_device pointers steady during the walk.
    // Devices without IPv4 state are skipped.
    net_device *dev;
    for_each_netdev(&init_net, dev) {
        in_device *in_dev = __in_dev_get_rtnl(dev);
        if (in_dev)
            conf_init(in_dev);
    }
    rtnl_unlock();
    return 0;
}

const char *ipv4_devconf_name(int i) { return i >= 0 && i < IPV4_DEVCONF_MAX ? conf_rows[i].name : nullptr; }
// Does not check the index, unlike ipv4_devconf_name: i must be from 0 to IPV4_DEVCONF_MAX - 1.
unsigned short ipv4_devconf_mode(int i) { return conf_rows[i].mode; }

// ---------------------------------------------------------------------------
// The net.ipv4 files.

namespace {

// The order matters: make_entry gives the kinds after H_STRING the name space's record in extra1.
// A new kind whose handler calls row_owner belongs after H_STRING, one that uses row bounds before
// it.
enum handler_kind {
    H_INT, H_UINT, H_LONGVEC, H_SECS, H_MSECS, H_STRING, H_FORWARD, H_ULP, H_PING_GROUP, H_PORT_RANGE,
    H_RESERVED, H_CC_AVAIL, H_FO_KEY, H_PROT_SOCK, H_FRAG_HIGH, H_FRAG_LOW,
};

struct ipv4_row {
    const char *name;
    // 0 stands for no field, and make_entry then leaves data null. A field at the very start of
    // netns_ipv4 could therefore not be offered through a row.
    size_t offset; // in netns_ipv4
    // Number of integers or longs, from which make_entry works out maxlen. Rows whose handler sets
    // its own size carry 0.
    int count;     // values (vectors)
    unsigned short mode;
    handler_kind kind;
    // A separate flag because 0 is a usual minimum and cannot also mean that there is none.
    bool has_min;
    int min;
    bool has_max;
    int max;
};

// One row per file. The table size and the registration loop follow from the array, so a new
// setting needs a row and a field, with a kind that fits the field's type: H_INT on a long would
// touch only part of it.
const ipv4_row ipv4_rows[] = {
    {"ip_forward", 0, 0, 0644, H_FORWARD, false, 0, false, 0},
    {"tcp_max_orphans", offsetof(netns_ipv4, sysctl_tcp_max_orphans), 1, 0644, H_INT, false, 0, false, 0},
    {"inet_peer_threshold", offsetof(netns_ipv4, sysctl_inet_peer_threshold), 1, 0644, H_INT, false, 0, false, 0},
    {"inet_peer_minttl", offsetof(netns_ipv4, sysctl_inet_peer_minttl), 1, 0644, H_SECS, false, 0, false, 0},
    {"inet_peer_maxttl", offsetof(netns_ipv4, sysctl_inet_peer_maxttl), 1, 0644, H_SECS, false, 0, false, 0},
    {"tcp_mem", offsetof(netns_ipv4, sysctl_tcp_mem), 3, 0644, H_LONGVEC, false, 0, false, 0},
    {"tcp_low_latency", offsetof(netns_ipv4, sysctl_tcp_low_latency), 1, 0644, H_INT, false, 0, false, 0},
    {"tcp_available_ulp", 0, 0, 0444, H_ULP, false, 0, false, 0},
    {"icmp_msgs_per_sec", offsetof(netns_ipv4, sysctl_icmp_msgs_per_sec), 1, 0644, H_INT, true, 0, false, 0},
    {"icmp_msgs_burst", offsetof(netns_ipv4, sysctl_icmp_msgs_burst), 1, 0644, H_INT, true, 0, false, 0},
    {"udp_mem", offsetof(netns_ipv4, sysctl_udp_mem), 3, 0644, H_LONGVEC, false, 0, false, 0},
    {"fib_sync_mem", offsetof(netns_ipv4, sysctl_fib_sync_mem), 1, 0644, H_UINT, true, 65536, true, 67108864},
    {"tcp_rx_skb_cache", offsetof(netns_ipv4, sysctl_tcp_rx_skb_cache), 1, 0644, H_INT, true, 0, true, 1},
    {"tcp_tx_skb_cache", offsetof(netns_ipv4, sysctl_tcp_tx_skb_cache), 1, 0644, H_INT, true, 0, true, 1},
    {"icmp_echo_ignore_all", offsetof(netns_ipv4, sysctl_icmp_echo_ignore_all), 1, 0644, H_INT, true, 0, true, 255},
    {"icmp_echo_enable_probe", offsetof(netns_ipv4, sysctl_icmp_echo_enable_probe), 1, 0644, H_INT, true, 0, true, 1},
    {"icmp_echo_ignore_broadcasts", offsetof(netns_ipv4, sysctl_icmp_echo_ignore_broadcasts), 1, 0644, H_INT, true, 0, true, 255},
    {"icmp_ignore_bogus_error_responses", offsetof(netns_ipv4, sysctl_icmp_ignore_bogus_error_responses), 1, 0644, H_INT, true, 0, true, 1},
    {"icmp_errors_use_inbound_ifaddr", offsetof(netns_ipv4, sysctl_icmp_errors_use_inbound_ifaddr), 1, 0644, H_INT, true, 0, true, 1},
    {"icmp_ratelimit", offsetof(netns_ipv4, sysctl_icmp_ratelimit), 1, 0644, H_MSECS, false, 0, false, 0},
    {"icmp_ratemask", offsetof(netns_ipv4, sysctl_icmp_ratemask), 1, 0644, H_INT, false, 0, false, 0},
    {"ping_group_range", offsetof(netns_ipv4, ping_group_range), 0, 0644, H_PING_GROUP, false, 0, false, 0},
    {"raw_l3mdev_accept", offsetof(netns_ipv4, sysctl_raw_l3mdev_accept), 1, 0644, H_INT, true, 0, true, 1},
    {"tcp_ecn", offsetof(netns_ipv4, sysctl_tcp_ecn), 1, 0644, H_INT, true, 0, true, 2},
    {"tcp_ecn_fallback", offsetof(netns_ipv4, sysctl_tcp_ecn_fallback), 1, 0644, H_INT, true, 0, true, 1},
    {"ip_dynaddr", offsetof(netns_ipv4, sysctl_ip_dynaddr), 1, 0644, H_INT, true, 0, true, 255},
    {"ip_early_demux", offsetof(netns_ipv4, sysctl_ip_early_demux), 1, 0644, H_INT, true, 0, true, 255},
    {"udp_early_demux", offsetof(netns_ipv4, sysctl_udp_early_demux), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_early_demux", offsetof(netns_ipv4, sysctl_tcp_early_demux), 1, 0644, H_INT, true, 0, true, 255},
    {"nexthop_compat_mode", offsetof(netns_ipv4, sysctl_nexthop_compat_mode), 1, 0644, H_INT, true, 0, true, 1},
    {"ip_default_ttl", offsetof(netns_ipv4, sysctl_ip_default_ttl), 1, 0644, H_INT, true, 1, true, 255},
    {"ip_local_port_range", offsetof(netns_ipv4, ip_local_ports), 0, 0644, H_PORT_RANGE, false, 0, false, 0},
    {"ip_local_reserved_ports", offsetof(netns_ipv4, sysctl_local_reserved_ports), 0, 0644, H_RESERVED, false, 0, false, 0},
    {"ip_no_pmtu_disc", offsetof(netns_ipv4, sysctl_ip_no_pmtu_disc), 1, 0644, H_INT, true, 0, true, 255},
    {"ip_forward_use_pmtu", offsetof(netns_ipv4, sysctl_ip_forward_use_pmtu), 1, 0644, H_INT, true, 0, true, 255},
    {"ip_forward_update_priority", offsetof(netns_ipv4, sysctl_ip_fwd_update_priority), 1, 0644, H_INT, true, 0, true, 1},
    {"ip_nonlocal_bind", offsetof(netns_ipv4, sysctl_ip_nonlocal_bind), 1, 0644, H_INT, true, 0, true, 255},
    {"ip_autobind_reuse", offsetof(netns_ipv4, sysctl_ip_autobind_reuse), 1, 0644, H_INT, true, 0, true, 1},
    {"fwmark_reflect", offsetof(netns_ipv4, sysctl_fwmark_reflect), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_fwmark_accept", offsetof(netns_ipv4, sysctl_tcp_fwmark_accept), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_l3mdev_accept", offsetof(netns_ipv4, sysctl_tcp_l3mdev_accept), 1, 0644, H_INT, true, 0, true, 1},
    {"tcp_mtu_probing", offsetof(netns_ipv4, sysctl_tcp_mtu_probing), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_base_mss", offsetof(netns_ipv4, sysctl_tcp_base_mss), 1, 0644, H_INT, false, 0, false, 0},
    {"tcp_min_snd_mss", offsetof(netns_ipv4, sysctl_tcp_min_snd_mss), 1, 0644, H_INT, true, 48, true, 65535},
    {"tcp_mtu_probe_floor", offsetof(netns_ipv4, sysctl_tcp_mtu_probe_floor), 1, 0644, H_INT, true, 48, true, 65535},
    {"tcp_probe_threshold", offsetof(netns_ipv4, sysctl_tcp_probe_threshold), 1, 0644, H_INT, false, 0, false, 0},
    {"tcp_probe_interval", offsetof(netns_ipv4, sysctl_tcp_probe_interval), 1, 0644, H_UINT, false, 0, true, 42949672},
    {"igmp_link_local_mcast_reports", offsetof(netns_ipv4, sysctl_igmp_link_local_mcast_reports), 1, 0644, H_INT, true, 0, true, 255},
    {"igmp_max_memberships", offsetof(netns_ipv4, sysctl_igmp_max_memberships), 1, 0644, H_INT, false, 0, false, 0},
    {"igmp_max_msf", offsetof(netns_ipv4, sysctl_igmp_max_msf), 1, 0644, H_INT, false, 0, false, 0},
    {"igmp_qrv", offsetof(netns_ipv4, sysctl_igmp_qrv), 1, 0644, H_INT, true, 1, false, 0},
    {"tcp_congestion_control", offsetof(netns_ipv4, sysctl_tcp_congestion_control), 0, 0644, H_STRING, false, 0, false, 0},
    {"tcp_available_congestion_control", 0, 0, 0444, H_CC_AVAIL, false, 0, false, 0},
    {"tcp_allowed_congestion_control", offsetof(netns_ipv4, sysctl_tcp_allowed_congestion_control), 0, 0644, H_STRING, false, 0, false, 0},
    {"tcp_keepalive_time", offsetof(netns_ipv4, sysctl_tcp_keepalive_time), 1, 0644, H_SECS, false, 0, false, 0},
    {"tcp_keepalive_probes", offsetof(netns_ipv4, sysctl_tcp_keepalive_probes), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_keepalive_intvl", offsetof(netns_ipv4, sysctl_tcp_keepalive_intvl), 1, 0644, H_SECS, false, 0, false, 0},
    {"tcp_syn_retries", offsetof(netns_ipv4, sysctl_tcp_syn_retries), 1, 0644, H_INT, true, 1, true, 127},
    {"tcp_synack_retries", offsetof(netns_ipv4, sysctl_tcp_synack_retries), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_syncookies", offsetof(netns_ipv4, sysctl_tcp_syncookies), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_migrate_req", offsetof(netns_ipv4, sysctl_tcp_migrate_req), 1, 0644, H_INT, true, 0, true, 1},
    {"tcp_reordering", offsetof(netns_ipv4, sysctl_tcp_reordering), 1, 0644, H_INT, false, 0, false, 0},
    {"tcp_retries1", offsetof(netns_ipv4, sysctl_tcp_retries1), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_retries2", offsetof(netns_ipv4, sysctl_tcp_retries2), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_orphan_retries", offsetof(netns_ipv4, sysctl_tcp_orphan_retries), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_fin_timeout", offsetof(netns_ipv4, sysctl_tcp_fin_timeout), 1, 0644, H_SECS, false, 0, false, 0},
    {"tcp_notsent_lowat", offsetof(netns_ipv4, sysctl_tcp_notsent_lowat), 1, 0644, H_UINT, false, 0, false, 0},
    {"tcp_tw_reuse", offsetof(netns_ipv4, sysctl_tcp_tw_reuse), 1, 0644, H_INT, true, 0, true, 2},
    {"tcp_max_tw_buckets", offsetof(netns_ipv4, sysctl_tcp_max_tw_buckets), 1, 0644, H_INT, false, 0, false, 0},
    {"tcp_max_syn_backlog", offsetof(netns_ipv4, sysctl_tcp_max_syn_backlog), 1, 0644, H_INT, false, 0, false, 0},
    {"tcp_fastopen", offsetof(netns_ipv4, sysctl_tcp_fastopen), 1, 0644, H_INT, false, 0, false, 0},
    {"tcp_fastopen_key", offsetof(netns_ipv4, sysctl_tcp_fastopen_key), 0, 0600, H_FO_KEY, false, 0, false, 0},
    {"tcp_fastopen_blackhole_timeout_sec", offsetof(netns_ipv4, sysctl_tcp_fastopen_blackhole_timeout), 1, 0644, H_INT, true, 0, false, 0},
    {"fib_multipath_use_neigh", offsetof(netns_ipv4, sysctl_fib_multipath_use_neigh), 1, 0644, H_INT, true, 0, true, 1},
    {"fib_multipath_hash_policy", offsetof(netns_ipv4, sysctl_fib_multipath_hash_policy), 1, 0644, H_INT, true, 0, true, 3},
    {"fib_multipath_hash_fields", offsetof(netns_ipv4, sysctl_fib_multipath_hash_fields), 1, 0644, H_INT, true, 1, true, 4095},
    {"ip_unprivileged_port_start", offsetof(netns_ipv4, sysctl_ip_prot_sock), 0, 0644, H_PROT_SOCK, false, 0, false, 0},
    {"udp_l3mdev_accept", offsetof(netns_ipv4, sysctl_udp_l3mdev_accept), 1, 0644, H_INT, true, 0, true, 1},
    {"tcp_sack", offsetof(netns_ipv4, sysctl_tcp_sack), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_window_scaling", offsetof(netns_ipv4, sysctl_tcp_window_scaling), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_timestamps", offsetof(netns_ipv4, sysctl_tcp_timestamps), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_early_retrans", offsetof(netns_ipv4, sysctl_tcp_early_retrans), 1, 0644, H_INT, true, 0, true, 4},
    {"tcp_recovery", offsetof(netns_ipv4, sysctl_tcp_recovery), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_thin_linear_timeouts", offsetof(netns_ipv4, sysctl_tcp_thin_linear_timeouts), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_slow_start_after_idle", offsetof(netns_ipv4, sysctl_tcp_slow_start_after_idle), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_retrans_collapse", offsetof(netns_ipv4, sysctl_tcp_retrans_collapse), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_stdurg", offsetof(netns_ipv4, sysctl_tcp_stdurg), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_rfc1337", offsetof(netns_ipv4, sysctl_tcp_rfc1337), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_abort_on_overflow", offsetof(netns_ipv4, sysctl_tcp_abort_on_overflow), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_fack", offsetof(netns_ipv4, sysctl_tcp_fack), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_max_reordering", offsetof(netns_ipv4, sysctl_tcp_max_reordering), 1, 0644, H_INT, false, 0, false, 0},
    {"tcp_dsack", offsetof(netns_ipv4, sysctl_tcp_dsack), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_app_win", offsetof(netns_ipv4, sysctl_tcp_app_win), 1, 0644, H_INT, true, 0, true, 31},
    {"tcp_adv_win_scale", offsetof(netns_ipv4, sysctl_tcp_adv_win_scale), 1, 0644, H_INT, true, -31, true, 31},
    {"tcp_frto", offsetof(netns_ipv4, sysctl_tcp_frto), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_no_metrics_save", offsetof(netns_ipv4, sysctl_tcp_no_metrics_save), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_no_ssthresh_metrics_save", offsetof(netns_ipv4, sysctl_tcp_no_ssthresh_metrics_save), 1, 0644, H_INT, true, 0, true, 1},
    {"tcp_moderate_rcvbuf", offsetof(netns_ipv4, sysctl_tcp_moderate_rcvbuf), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_tso_win_divisor", offsetof(netns_ipv4, sysctl_tcp_tso_win_divisor), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_workaround_signed_windows", offsetof(netns_ipv4, sysctl_tcp_workaround_signed_windows), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_limit_output_bytes", offsetof(netns_ipv4, sysctl_tcp_limit_output_bytes), 1, 0644, H_INT, false, 0, false, 0},
    {"tcp_challenge_ack_limit", offsetof(netns_ipv4, sysctl_tcp_challenge_ack_limit), 1, 0644, H_INT, false, 0, false, 0},
    {"tcp_min_tso_segs", offsetof(netns_ipv4, sysctl_tcp_min_tso_segs), 1, 0644, H_INT, true, 1, true, 255},
    {"tcp_min_rtt_wlen", offsetof(netns_ipv4, sysctl_tcp_min_rtt_wlen), 1, 0644, H_INT, true, 0, true, 86400},
    {"tcp_autocorking", offsetof(netns_ipv4, sysctl_tcp_autocorking), 1, 0644, H_INT, true, 0, true, 1},
    {"tcp_invalid_ratelimit", offsetof(netns_ipv4, sysctl_tcp_invalid_ratelimit), 1, 0644, H_MSECS, false, 0, false, 0},
    {"tcp_pacing_ss_ratio", offsetof(netns_ipv4, sysctl_tcp_pacing_ss_ratio), 1, 0644, H_INT, true, 0, true, 1000},
    {"tcp_pacing_ca_ratio", offsetof(netns_ipv4, sysctl_tcp_pacing_ca_ratio), 1, 0644, H_INT, true, 0, true, 1000},
    {"tcp_wmem", offsetof(netns_ipv4, sysctl_tcp_wmem), 3, 0644, H_INT, true, 1, false, 0},
    {"tcp_rmem", offsetof(netns_ipv4, sysctl_tcp_rmem), 3, 0644, H_INT, true, 1, false, 0},
    {"tcp_comp_sack_delay_ns", offsetof(netns_ipv4, sysctl_tcp_comp_sack_delay_ns), 1, 0644, H_LONGVEC, false, 0, false, 0},
    {"tcp_comp_sack_slack_ns", offsetof(netns_ipv4, sysctl_tcp_comp_sack_slack_ns), 1, 0644, H_LONGVEC, false, 0, false, 0},
    {"tcp_comp_sack_nr", offsetof(netns_ipv4, sysctl_tcp_comp_sack_nr), 1, 0644, H_INT, true, 0, true, 255},
    {"tcp_reflect_tos", offsetof(netns_ipv4, sysctl_tcp_reflect_tos), 1, 0644, H_INT, true, 0, true, 1},
    {"udp_rmem_min", offsetof(netns_ipv4, sysctl_udp_rmem_min), 1, 0644, H_INT, true, 1, false, 0},
    {"udp_wmem_min", offsetof(netns_ipv4, sysctl_udp_wmem_min), 1, 0644, H_INT, true, 1, false, 0},
    {"fib_notify_on_flag_change", offsetof(netns_ipv4, sysctl_fib_notify_on_flag_change), 1, 0644, H_INT, true, 0, true, 2},
    {"ipfrag_high_thresh", offsetof(netns_ipv4, sysctl_ipfrag_high_thresh), 1, 0644, H_FRAG_HIGH, false, 0, false, 0},
    {"ipfrag_low_thresh", offsetof(netns_ipv4, sysctl_ipfrag_low_thresh), 1, 0644, H_FRAG_LOW, false, 0, false, 0},
    {"ipfrag_time", offsetof(netns_ipv4, sysctl_ipfrag_time), 1, 0644, H_SECS, false, 0, false, 0},
    {"ipfrag_max_dist", offsetof(netns_ipv4, sysctl_ipfrag_max_dist), 1, 0644, H_INT, true, 0, false, 0},
};
// Counts the rows without a terminator; ipv4_net_tables adds one for the registered table.
constexpr size_t kRows = sizeof ipv4_rows / sizeof ipv4_rows[0];

// The global fragment secret interval (not per name space).
int sysctl_ipfrag_secret_interval = 600 * HZ;

// Valid only for entries whose kind comes after H_STRING. In the others extra1 is a bound or null.
netns_ipv4 *row_owner(const ctl_table *t) { return (netns_ipv4 *)t->extra1; }

// Seconds or milliseconds shown, jiffies kept.
int jiffies_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos, int unit)
{
    // unit is how many shown units make a second: 1 for seconds, 1000 for milliseconds. The field
    // itself must be an int holding jiffies.
    int *store = (int *)t->data;
    // Computed in long long, because jiffies times 1000 can exceed an int. HZ / 2 with unit 1000
    // shows 500.
    long long shown = (long long)__atomic_load_n(store, __ATOMIC_RELAXED) * unit / HZ;
    int val = (int)shown;
    // The generic handler works on a copy of the entry that points at a local value, so the stored
    // field changes only after the text was parsed and the result checked.
    ctl_table copy = *t;
    copy.data = &val;
    copy.maxlen = sizeof val;
    // Sets its own bounds, so it needs nothing from the entry's extra1 and also serves the global
    // table. Negative times are not accepted.
    copy.extra1 = SYSCTL_ZERO;
    copy.extra2 = nullptr;
    int err = proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
    if (err || !write)
        return err;
    // Rounds up so that a short but nonzero time does not turn into 0 jiffies: with HZ 100, 5 ms
    // gives (500 + 999) / 1000 = 1, which then reads back as 10.
    long long j = ((long long)val * HZ + unit - 1) / unit;
    // The field is an int. With HZ 1000, 2147483 seconds still fit, while 2147484 give 2147484000
    // jiffies and are refused.
    if (j > 0x7fffffffll)
        return -EINVAL;
    __atomic_store_n(store, (int)j, __ATOMIC_RELAXED);
    return 0;
}
int secs_handler(const ctl_table *t, int write, char *b, size_t *l, loff_t_k *p) { return jiffies_handler(t, write, b, l, p, 1); }
int msecs_handler(const ctl_table *t, int write, char *b, size_t *l, loff_t_k *p)
{
    return jiffies_handler(t, write, b, l, p, 1000);
}

// Shows a fixed text as a read-only file. The text is cut at 63 characters, since the local buffer
// holds 64 with the end mark.
int text_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos, const char *text)
{
    if (write)
        return -EPERM;
    char copytext[64];
    strncpy(copytext, text, sizeof copytext - 1);
    copytext[sizeof copytext - 1] = 0;
    ctl_table copy = *t;
    copy.data = copytext;
    copy.maxlen = sizeof copytext;
    return proc_dostring(&copy, 0, buffer, lenp, ppos);
}
int ulp_handler(const ctl_table *t, int write, char *b, size_t *l, loff_t_k *p) { return text_handler(t, write, b, l, p, ""); }
int cc_avail_handler(const ctl_table *t, int write, char *b, size_t *l, loff_t_k *p)
{
    // A constant list, equal to the default of tcp_allowed_congestion_control; it is not worked
    // out from what is registered, so the two have to be kept in step by hand.
    return text_handler(t, write, b, l, p, "reno cubic");
}

// ip_forward has no field of its own: it reads and writes forwarding of "all", so this file and
// conf/all/forwarding agree.
int forward_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    netns_ipv4 *v = row_owner(t);
    int val = v->devconf_all->forwarding;
    ctl_table copy = *t;
    copy.data = &val;
    copy.maxlen = sizeof val;
    copy.extra1 = SYSCTL_ZERO;
    copy.extra2 = SYSCTL_ONE;
    int err = proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
    if (err || !write)
        return err;
    // Taken only after the text is parsed, so the routing lock is not held during the copy from
    // the caller.
    rtnl_lock();
    // Index 0 is forwarding. Going through ipv4_devconf_write rather than storing the value is
    // what carries it to "default" and to the devices.
    ipv4_devconf_write(v->owner, v->devconf_all, 0, val);
    rtnl_unlock();
    return 0;
}

// Reads up to two integers from a written text.
int parse_pair(const ctl_table *t, char *buffer, size_t *lenp, loff_t_k *ppos, int vals[2], int lo, int hi)
{
    // The bounds are the by-value parameters lo and hi. Their addresses are good only until the
    // return, as is the copy that holds them.
    ctl_table copy = *t;
    copy.data = vals;
    copy.maxlen = 2 * sizeof(int);
    copy.extra1 = &lo;
    copy.extra2 = &hi;
    return proc_dointvec_minmax(&copy, 1, buffer, lenp, ppos);
}

// Reads and writes the range as two numbers. A write is parsed and checked in full before the live
// pair is touched.
int port_range_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    netns_ipv4 *v = row_owner(t);
    int range[2];
    inet_get_local_port_range(v->owner, &range[0], &range[1]);
    if (!write) {
        ctl_table copy = *t;
        copy.data = range;
        copy.maxlen = sizeof range;
        return proc_dointvec(&copy, 0, buffer, lenp, ppos);
    }
    // Seeded with the current range, so a text with a single number changes the low end and leaves
    // the high end as it is.
    int vals[2] = {range[0], range[1]};
    int err = parse_pair(t, buffer, lenp, ppos, vals, 1, 65535);
    if (err)
        return err;
    // Automatic ports are never privileged ones: the range starts at or
    // above ip_unprivileged_port_start.
    if (vals[1] < vals[0] || vals[0] < v->sysctl_ip_prot_sock)
        return -EINVAL;
    // Ends of equal parity, such as 32768 and 61000, are accepted but draw a warning; the default
    // 32768 to 60999 does not. The flag limits this to one attempt per name space.
    if ((vals[0] & 1) == (vals[1] & 1) && !v->ip_local_ports_warned) {
        v->ip_local_ports_warned = true;
        if (net_ratelimit())
            printk(KERN_ERR "ip_local_port_range: prefer different parity for start/end values.\n");
    }
    // Pairs with the lock in inet_get_local_port_range, so that readers get both new ends or both
    // old ones.
    spin_lock(&v->ip_local_ports_lock);
    v->ip_local_ports[0] = vals[0];
    v->ip_local_ports[1] = vals[1];
    spin_unlock(&v->ip_local_ports_lock);
    return 0;
}

// The other half of the rule in port_range_handler: the start of the unprivileged ports may not
// pass the low end of the automatic range.
int prot_sock_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    netns_ipv4 *v = row_owner(t);
    int val = v->sysctl_ip_prot_sock;
    ctl_table copy = *t;
    copy.data = &val;
    copy.maxlen = sizeof val;
    int lo = 0, hi = 65535;
    copy.extra1 = &lo;
    copy.extra2 = &hi;
    int err = proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
    if (err || !write)
        return err;
    int low, high;
    inet_get_local_port_range(v->owner, &low, &high);
    // With the range starting at 32768, a value of 32768 is accepted and 40000 refused. To go
    // higher, ip_local_port_range has to be raised first.
    if (val > low)
        return -EINVAL;
    v->sysctl_ip_prot_sock = val;
    return 0;
}

int ping_group_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    netns_ipv4 *v = row_owner(t);
    unsigned int range[2];
    // Takes a consistent copy for showing, and for a write the values to start from. The lock is
    // dropped before parsing, which touches the caller's buffer.
    spin_lock(&v->ping_group_range_lock);
    range[0] = v->ping_group_range[0];
    range[1] = v->ping_group_range[1];
    spin_unlock(&v->ping_group_range_lock);
    ctl_table copy = *t;
    copy.data = range;
    copy.maxlen = sizeof range;
    // Upper bound for both ends; there is no lower bound because the values are unsigned.
    static const unsigned int gid_max = 0x7fffffffu;
    copy.extra1 = nullptr;
    copy.extra2 = (void *)&gid_max;
    int err = proc_douintvec_minmax(&copy, write, buffer, lenp, ppos);
    if (err || !write)
        return err;
    // The ends are not compared with each other: a low above the high is stored as it is and
    // closes the range for everyone, like the default 1 and 0.
    spin_lock(&v->ping_group_range_lock);
    v->ping_group_range[0] = range[0];
    v->ping_group_range[1] = range[1];
    spin_unlock(&v->ping_group_range_lock);
    return 0;
}

// ip_local_reserved_ports: "a,b-c,..." both ways.
int reserved_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    netns_ipv4 *v = row_owner(t);
    unsigned long *map = v->sysctl_local_reserved_ports;
    const unsigned long bits = 8 * sizeof(unsigned long);
    // Port p is bit p % bits of word p / bits, the same layout that inet_is_local_reserved_port
    // reads.
    auto test = [&](unsigned int p) { return (map[p / bits] >> (p % bits)) & 1; };
    if (!write) {
        static char text[4096];
        size_t n = 0;
        // The longest piece is ",65535-65535", 12 characters and the end mark, so 16 spare bytes
        // are enough. A list that outgrows the buffer stops after a whole piece, not in the middle
        // of a number.
        for (unsigned int p = 0; p < 65536 && n + 16 < sizeof text;) {
            if (!test(p)) {
                p++;
                continue;
            }
            unsigned int e = p;
            // Neighbouring ports are joined: 8080, 9000, 9001 and 9002 come out as
            // "8080,9000-9002".
            while (e + 1 < 65536 && test(e + 1))
                e++;
            n += KAVRO_PRINTFN(scnprintf)(text + n, sizeof text - n, n ? ",%u" : "%u", p);
            if (e != p)
                n += KAVRO_PRINTFN(scnprintf)(text + n, sizeof text - n, "-%u", e);
            // Port e + 1 is known to be free or past the end, so the scan goes on behind the whole
            // run.
            p = e + 1;
        }
        ctl_table copy = *t;
        copy.data = text;
        copy.maxlen = sizeof text;
        return proc_dostring(&copy, 0, buffer, lenp, ppos);
    }
    // A write replaces the whole list and is taken from position 0 only. A later piece of the same
    // write is ignored, or it would wipe out what the first one set.
    if (*ppos)
        return 0;
    // The new list is built in a separate map, so a mistake late in the text leaves the live one
    // as it was.
    unsigned long *fresh = (unsigned long *)kzalloc(65536 / 8, GFP_KERNEL);
    if (!fresh)
        return -ENOMEM;
    const char *p = buffer, *end = buffer + *lenp;
    // An empty text or a lone line end skips the loop, and the empty map then clears the
    // reservations.
    while (p < end && *p && *p != '\n') {
        unsigned long a = 0, b;
        const char *s = p;
        while (p < end && *p >= '0' && *p <= '9')
            a = a * 10 + (unsigned long)(*p++ - '0');
        // p == s means that no digit was read, which catches stray characters and doubled commas
        // such as "80,,81".
        if (p == s || a > 65535)
            goto bad;
        b = a;
        if (p < end && *p == '-') {
            s = ++p;
            b = 0;
            while (p < end && *p >= '0' && *p <= '9')
                b = b * 10 + (unsigned long)(*p++ - '0');
            // The end needs digits too, and must not lie below the start: "90-80" is refused,
            // while "80-80" is the single port 80.
            if (p == s || b > 65535 || b < a)
                goto bad;
        }
        // q is wider than 16 bits, so the loop also ends when b is 65535. Overlapping ranges
        // merely set a bit again.
        for (unsigned long q = a; q <= b; q++)
            fresh[q / bits] |= 1ul << (q % bits);
        // A comma is stepped over without asking for more, so "80," is accepted. Anything else but
        // the end of the text is an error.
        if (p < end && *p == ',')
            p++;
        else if (p < end && *p && *p != '\n')
            goto bad;
    }
    // Copies into the existing map instead of swapping pointers: map keeps its address, so a
    // lookup that has already read the pointer stays on valid memory.
    memcpy(map, fresh, 65536 / 8);
    kfree(fresh);
    *ppos += (loff_t_k)*lenp;
    return 0;
bad:
    kfree(fresh);
    return -EINVAL;
}

// tcp_fastopen_key: "%08x-%08x-%08x-%08x", a backup key after a comma.
int fo_key_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    netns_ipv4 *v = row_owner(t);
    // Two keys take 35 + 1 + 35 = 71 characters and the end mark, so 80 bytes hold the longest
    // text shown.
    char text[80];
    if (!write) {
        const u32 *k = v->sysctl_tcp_fastopen_key;
        size_t n = KAVRO_PRINTFN(scnprintf)(text, sizeof text, "%08x-%08x-%08x-%08x", k[0], k[1], k[2], k[3]);
        // The backup key is shown only if one was set; with a single key the second half of the
        // array is unused.
        if (v->sysctl_tcp_fastopen_nkeys > 1)
            KAVRO_PRINTFN(scnprintf)(text + n, sizeof text - n, ",%08x-%08x-%08x-%08x", k[4], k[5], k[6], k[7]);
        ctl_table copy = *t;
        copy.data = text;
        copy.maxlen = sizeof text;
        return proc_dostring(&copy, 0, buffer, lenp, ppos);
    }
    // Zeroed so that the parser below finds an end mark behind whatever the copy puts there.
    memset(text, 0, sizeof text);
    ctl_table copy = *t;
    copy.data = text;
    copy.maxlen = sizeof text;
    int err = proc_dostring(&copy, 1, buffer, lenp, ppos);
    if (err)
        return err;
    // Parsed into a local array, so a malformed text returns before the live key is touched. Words
    // that are not given stay 0.
    u32 key[8] = {};
    int nkeys = 0;
    const char *p = text;
    while (nkeys < 2) {
        for (int w = 0; w < 4; w++) {
            u32 val = 0;
            int digits = 0;
            // A word takes 1 to 8 hex digits in either case, so "1-2-3-4" is a complete key.
            // Setting bit 0x20 turns an upper-case letter into its lower-case form.
            for (; *p && ((*p >= '0' && *p <= '9') || ((*p | 0x20) >= 'a' && (*p | 0x20) <= 'f')); p++, digits++) {
                int d = *p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10;
                // A ninth digit is refused before the shift, which would otherwise push the first
                // one out of the 32 bits.
                if (digits >= 8)
                    return -EINVAL;
                val = val << 4 | (u32)d;
            }
            if (!digits)
                return -EINVAL;
            key[nkeys * 4 + w] = val;
            if (w < 3) {
                if (*p != '-')
                    return -EINVAL;
                p++;
            }
        }
        nkeys++;
        // A comma asks for another key. After the first key four more words must follow; after the
        // second the loop ends by its own condition.
        if (*p == ',') {
            p++;
            continue;
        }
        break;
    }
    // Catches what is left over, for example a third key or letters behind the last word. A line
    // end is accepted.
    if (*p && *p != '\n')
        return -EINVAL;
    // Copies all eight words, so writing a single key also clears the backup of an earlier pair.
    memcpy(v->sysctl_tcp_fastopen_key, key, sizeof key);
    v->sysctl_tcp_fastopen_nkeys = nkeys;
    return 0;
}

// Fragment memory thresholds: low never above high.
int frag_thresh_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos, bool high)
{
    netns_ipv4 *v = row_owner(t);
    unsigned long val = (unsigned long)*(long *)t->data;
    // Each threshold is bounded by the current value of the other. With low at 3 MiB, high cannot
    // go to 2 MiB: to lower both, write low first; to raise both, write high first.
    unsigned long lo = high ? (unsigned long)v->sysctl_ipfrag_low_thresh : 0;
    unsigned long hi = high ? 0x7fffffffUL : (unsigned long)v->sysctl_ipfrag_high_thresh;
    // The generic handler works on unsigned longs through the local copy; the live threshold is
    // stored only after it reports success.
    ctl_table copy = *t;
    copy.data = &val;
    copy.maxlen = sizeof val;
    copy.extra1 = &lo;
    copy.extra2 = &hi;
    int err = proc_doulongvec_minmax(&copy, write, buffer, lenp, ppos);
    if (!err && write)
        *(long *)t->data = (long)val;
    return err;
}
int frag_high_handler(const ctl_table *t, int w, char *b, size_t *l, loff_t_k *p) { return frag_thresh_handler(t, w, b, l, p, true); }
int frag_low_handler(const ctl_table *t, int w, char *b, size_t *l, loff_t_k *p) { return frag_thresh_handler(t, w, b, l, p, false); }

struct ipv4_net_tables {
    // The extra entry stays zero from kzalloc and ends the table. The registered files use this
    // memory, so it may be freed only after unregistering.
    ctl_table net_table[kRows + 1];
    ctl_table_header *hdr;
};

// Bounds live with the rows: the rows are constant and outlive tables.
ctl_table make_entry(const ipv4_row &r, netns_ipv4 *v)
{
    // Builds one table entry from a row for the given record. Used both for the registered table
    // and for each access, where ns_row_handler makes it again over the caller's record.
    ctl_table e{};
    e.procname = r.name;
    e.data = r.offset ? (char *)v + r.offset : nullptr;
    e.mode = r.mode;
    // Bounded rows point at their bounds; the special handlers find
    // the name space's state in extra1 instead.
    e.extra1 = r.has_min ? (void *)&r.min : nullptr;
    // An int pointer into the row, so r must be an element of ipv4_rows and not a temporary copy.
    e.extra2 = r.has_max ? (void *)&r.max : nullptr;
    // True for the kinds listed after H_STRING. Their handlers set bounds of their own, so the
    // slots are free to carry the record.
    if (r.kind >= H_STRING && r.kind != H_STRING) {
        e.extra1 = v;
        e.extra2 = nullptr;
    }
    switch (r.kind) {
    case H_INT:
        // maxlen counts bytes: tcp_wmem with three values gives 12 when an int has 4.
        e.maxlen = r.count * (int)sizeof(int);
        // The minmax variant is taken as soon as one side is bounded; the other side's null
        // pointer then means no limit.
        e.proc_handler = (r.has_min || r.has_max) ? proc_dointvec_minmax : proc_dointvec;
        break;
    case H_UINT:
        e.maxlen = r.count * (int)sizeof(unsigned int);
        e.proc_handler = proc_douintvec_minmax;
        break;
    case H_LONGVEC:
        e.maxlen = r.count * (int)sizeof(long);
        e.proc_handler = proc_doulongvec_minmax;
        // The rows keep bounds as ints, but this handler would read them as unsigned longs, so a
        // pointer to one must not get through. The H_LONGVEC rows carry none.
        e.extra1 = e.extra2 = nullptr;
        break;
    case H_SECS: e.maxlen = sizeof(int); e.proc_handler = secs_handler; break;
    case H_MSECS: e.maxlen = sizeof(int); e.proc_handler = msecs_handler; break;
    case H_STRING:
        // The two text fields have their own array sizes, and the offset tells which one this is.
        // Another H_STRING row would get the second size and needs a case here.
        e.maxlen = r.offset == offsetof(netns_ipv4, sysctl_tcp_congestion_control)
                       ? (int)sizeof(v->sysctl_tcp_congestion_control)
                       : (int)sizeof(v->sysctl_tcp_allowed_congestion_control);
        e.proc_handler = proc_dostring;
        break;
    case H_FORWARD: e.proc_handler = forward_handler; break;
    case H_ULP: e.proc_handler = ulp_handler; break;
    case H_CC_AVAIL: e.proc_handler = cc_avail_handler; break;
    case H_PING_GROUP: e.proc_handler = ping_group_handler; break;
    case H_PORT_RANGE: e.proc_handler = port_range_handler; break;
    case H_RESERVED: e.proc_handler = reserved_handler; break;
    case H_FO_KEY: e.proc_handler = fo_key_handler; break;
    case H_PROT_SOCK: e.proc_handler = prot_sock_handler; break;
    case H_FRAG_HIGH: e.proc_handler = frag_high_handler; break;
    case H_FRAG_LOW: e.proc_handler = frag_low_handler; break;
    }
    return e;
}

// The files are registered once; a read or write acts on the settings of
// the caller's name space: the row is made again over that name space's
// state and its own handler runs on it.
int ns_row_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    // sysctl_net names the caller's name space. The data in t belongs to the initial one, so of t
    // only the name is used here.
    netns_ipv4 *v = net_ipv4(sysctl_net(t));
    for (size_t i = 0; i < kRows; i++) {
        // The name is the key, so the names in ipv4_rows must be unique; of two equal ones the
        // first would serve both files.
        if (strcmp(ipv4_rows[i].name, t->procname))
            continue;
        if (!v)
            return -ENOENT;
        // The entry lives on the stack for this one call. That is enough because the handler is
        // called directly and the entry is not registered.
        ctl_table e = make_entry(ipv4_rows[i], v);
        return e.proc_handler(&e, write, buffer, lenp, ppos);
    }
    return -ENOENT;
}

// Settings shared by the name spaces. These entries keep their own handler and do not pass through
// ns_row_handler.
ctl_table global_table[] = {
    {"ipfrag_secret_interval", &sysctl_ipfrag_secret_interval, sizeof(int), 0644, nullptr, secs_handler, nullptr,
     nullptr, nullptr},
    {},
};
bool global_registered;

// A device's (or "all"/"default") settings files.
struct conf_tables {
    // The last entry stays zero and ends the table. Names and modes come from conf_rows, while
    // data points into the settings block given at registration.
    ctl_table table[IPV4_DEVCONF_MAX + 1];
    // Needed to unregister the table; the block's sysctl field holds the address of the whole
    // conf_tables instead.
    ctl_table_header *hdr;
    net *owner;
};

// The settings a conf file names in the caller's name space: its "all" or
// "default", or the device of that name there (nullptr when it has none).
ipv4_devconf *conf_of_caller(const ctl_table *t, net **n)
{
    // conf_tables_register stores the settings block in extra1 and its name space in extra2; this
    // function depends on that pairing.
    ipv4_devconf *conf = (ipv4_devconf *)t->extra1;
    net *owner = (net *)t->extra2;
    net *cur = sysctl_net(t);
    *n = owner;
    // The usual case: the file belongs to the caller's name space, or the caller has none, and the
    // registered block is used.
    if (!cur || cur == owner)
        return conf;
    netns_ipv4 *from = net_ipv4(owner), *to = net_ipv4(cur);
    if (!from || !to)
        return nullptr;
    *n = cur;
    // "all" and "default" are told by address, since the entry holds no directory name.
    if (conf == from->devconf_all)
        return to->devconf_all;
    if (conf == from->devconf_dflt)
        return to->devconf_dflt;
    // Valid only because "all" and "default" were dealt with above: those are allocated on their
    // own, whereas a device's block is the cnf member of its in_device.
    const in_device *in_dev = container_of(conf, in_device, cnf);
    net_device *dev = __dev_get_by_name(cur, in_dev->dev->name);
    // The device lookup and __in_dev_get_rtnl need the routing lock, which conf_handler holds
    // around the call. The result may be nullptr if no such device exists or if it has no IPv4
    // state.
    in_device *mine = dev ? __in_dev_get_rtnl(dev) : nullptr;
    return mine ? &mine->cnf : nullptr;
}

int conf_handler(const ctl_table *t, int write, char *buffer, size_t *lenp, loff_t_k *ppos)
{
    // The distance from the start of the registered block is the entry's index. It is the same in
    // each block, so it also fits the one that conf_of_caller picks.
    int i = (int)((int *)t->data - ipv4_devconf_data((ipv4_devconf *)t->extra1));
    net *n;
    rtnl_lock();
    ipv4_devconf *conf = conf_of_caller(t, &n);
    // The value is copied while the lock is held. The text is then handled without it, on the
    // local val.
    int val = conf ? ipv4_devconf_data(conf)[i] : 0;
    rtnl_unlock();
    if (!conf)
        return -ENODEV;
    ctl_table copy = *t;
    copy.data = &val;
    copy.maxlen = sizeof val;
    int err = proc_dointvec(&copy, write, buffer, lenp, ppos);
    if (err || !write)
        return err;
    rtnl_lock();
    // Not a plain store: this is where a device's entry is marked as its own, or a value for "all"
    // or "default" is spread.
    ipv4_devconf_write(n, conf, i, val);
    rtnl_unlock();
    return 0;
}

// A device's directory (owned: only its name space sees it, and each
// name space its own device of a name), or "all"/"default" (one for every
// name space: the handler finds the caller's).
conf_tables *conf_tables_register(net *n, ipv4_devconf *conf, const char *name, const void *owner)
{
    // Zeroed memory supplies the closing table entry. The block is freed here on failure and by
    // conf_tables_unregister later on.
    conf_tables *ct = (conf_tables *)kzalloc(sizeof *ct, GFP_KERNEL);
    if (!ct)
        return nullptr;
    ct->owner = n;
    int *data = ipv4_devconf_data(conf);
    for (int i = 0; i < IPV4_DEVCONF_MAX; i++) {
        ctl_table &e = ct->table[i];
        e.procname = conf_rows[i].name;
        e.data = &data[i];
        e.maxlen = sizeof(int);
        e.mode = conf_rows[i].mode;
        e.proc_handler = conf_handler;
        e.extra1 = conf;
        e.extra2 = n;
    }
    char path[64];
    // The fixed part takes 14 characters, which leaves 49 for the name and one for the end mark.
    KAVRO_PRINTFN(snprintf)(path, sizeof path, "net/ipv4/conf/%s", name);
    ct->hdr = register_sysctl_owned(path, ct->table, owner);
    if (!ct->hdr) {
        kfree(ct);
        return nullptr;
    }
    // sysctl holds the conf_tables, not a header, in spite of its type. conf_tables_unregister
    // casts it back, and other code must not use it as a header.
    conf->sysctl = (ctl_table_header *)(void *)ct;
    return ct;
}

void conf_tables_unregister(ipv4_devconf *conf)
{
    conf_tables *ct = (conf_tables *)(void *)conf->sysctl;
    // Covers blocks that have no directory, such as "all" in other than the initial name space,
    // and a second call for the same block.
    if (!ct)
        return;
    // Must come before the kfree, because the registered table is part of the block being freed.
    unregister_sysctl_table(ct->hdr);
    kfree(ct);
    conf->sysctl = nullptr;
}

} // namespace

int ipv4_sysctl_net_register(net *n, netns_ipv4 *v)
{
    // The files exist once: for the initial name space.
    if (n != &init_net)
        return 0;
    // The flag is set once and not cleared, so a second pass through here does not register the
    // shared table twice.
    if (!global_registered) {
        register_sysctl("net/ipv4", global_table);
        global_registered = true;
    }
    ipv4_net_tables *t = (ipv4_net_tables *)kzalloc(sizeof *t, GFP_KERNEL);
    if (!t)
        return -ENOMEM;
    for (size_t i = 0; i < kRows; i++) {
        // The entries are made over the initial name space's record to give each file its name,
        // mode and size. On access the handler set next leads to the caller's record.
        t->net_table[i] = make_entry(ipv4_rows[i], v);
        t->net_table[i].proc_handler = ns_row_handler;
    }
    t->hdr = register_sysctl("net/ipv4", t->net_table);
    if (!t->hdr) {
        kfree(t);
        return -ENOMEM;
    }
    // Holds the ipv4_net_tables behind a header type, like the sysctl field of a settings block;
    // ipv4_sysctl_net_unregister casts it back.
    v->sysctl_hdr = (ctl_table_header *)(void *)t;
    // The null owner makes these two directories common to the name spaces; conf_of_caller finds
    // the right block for each caller.
    conf_tables_register(n, v->devconf_all, "all", nullptr);
    conf_tables_register(n, v->devconf_dflt, "default", nullptr);
    return 0;
}

void ipv4_sysctl_net_unregister(netns_ipv4 *v)
{
    // Null for name spaces other than the initial one, since ipv4_sysctl_net_register returned
    // before it set anything; the calls below then find nothing to do either.
    ipv4_net_tables *t = (ipv4_net_tables *)(void *)v->sysctl_hdr;
    if (t) {
        unregister_sysctl_table(t->hdr);
        kfree(t);
        v->sysctl_hdr = nullptr;
    }
    // Has to run while the two blocks still exist, because it reads their sysctl field;
    // ipv4_net_exit frees them afterwards.
    conf_tables_unregister(v->devconf_all);
    conf_tables_unregister(v->devconf_dflt);
}

void ipv4_conf_register(in_device *in_dev)
{
    net *n = dev_net(in_dev->dev);
    // A directory that is already there is left alone, so a second conf_init does not register it
    // again. Passing n as the owner shows the directory in the device's own name space only.
    if (net_ipv4(n) && !in_dev->cnf.sysctl)
        conf_tables_register(n, &in_dev->cnf, in_dev->dev->name, n);
}

void ipv4_conf_unregister(in_device *in_dev) { conf_tables_unregister(&in_dev->cnf); }

// Under the routing lock.
void ipv4_devconf_write(net *n, ipv4_devconf *conf, int i, int value)
{
    // May be null before registration; the value is then treated as a device's own and spreads
    // nowhere.
    netns_ipv4 *v = net_ipv4(n);
    int *data = ipv4_devconf_data(conf);
    // Stored first and in each case, so the block written to holds the value whether or not it
    // spreads.
    data[i] = value;
    if (!v || (conf != v->devconf_all && conf != v->devconf_dflt)) {
        // A device's own value: "all" and "default" no longer change it.
        conf->state |= 1ull << i;
        return;
    }
    // forwarding under "all" (ip_forward) is set on every device and on
    // "default"; other entries spread to the devices that kept theirs.
    bool forwarding_all = i == 0 && conf == v->devconf_all;
    // Stored in "default" too, so devices created later start with the same forwarding value.
    if (forwarding_all)
        ipv4_devconf_data(v->devconf_dflt)[0] = value;
    net_device *dev;
    for_each_netdev(n, dev) {
        in_device *in_dev = __in_dev_get_rtnl(dev);
        // Devices without IPv4 state have no settings to change.
        if (!in_dev)
            continue;
        if (forwarding_all) {
            // Set regardless of the state bits, so a device that chose its own forwarding value
            // loses it here. The bit itself is left as it was.
            in_dev->cnf.forwarding = value;
            continue;
        }
        // rp_filter has index 6: a device that had it written directly has bit 6 set and keeps its
        // value when 2 is written to "all", while the others change to 2.
        if (!(in_dev->cnf.state & (1ull << i)))
            ipv4_devconf_data(&in_dev->cnf)[i] = value;
    }
}
